// Protected blocks: the changed flag follows real changes only, and
// transfers that involve a second block (or the block itself) do not deadlock.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "containers/ContainerProtected.h"

namespace {

constexpr std::size_t kCount = 22;
using Values = std::array<uint16_t, kCount>;
using Block = ArrayProtected<uint16_t, kCount>;

Values Stored()
{
    Values v{};
    for (std::size_t i = 0; i < kCount; ++i) v[i] = static_cast<uint16_t>(3 * i + 1);
    return v;
}

Values Read(Block& block)
{
    Values v{};
    EXPECT_TRUE(block.Get(0, kCount, v.data()));
    return v;
}

TEST(ChangeTracking, EveryWriteMarksChangedOnlyWhenAValueDiffers)
{
    struct Case {
        const char* what;
        std::function<bool(Block&, const Values&)> write;
    };
    const Case cases[] = {
        {"single elements",
         [](Block& b, const Values& v) {
             bool ok = true;
             for (std::size_t i = 0; i < kCount; ++i) ok = b.Set(i, v[i]) && ok;
             return ok;
         }},
        {"range from a container",
         [](Block& b, const Values& v) {
             ArrayContainer<uint16_t, kCount> source(v);
             return b.Set(0, kCount, source);
         }},
        {"scatter",
         [](Block& b, const Values& v) {
             VectorContainer<uint16_t> indices;
             VectorContainer<uint16_t> values;
             for (std::size_t i = kCount; i-- > 0;) {  // reverse order: positions come from the list
                 indices.Vector().push_back(static_cast<uint16_t>(i));
                 values.Vector().push_back(v[i]);
             }
             return b.Set(indices, values);
         }},
        {"range from a buffer", [](Block& b, const Values& v) { return b.Set(0, kCount, v.data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block block;
        ASSERT_TRUE(block.Set(0, kCount, Stored().data()));
        block.ClearChanged();

        EXPECT_TRUE(c.write(block, Stored()));
        EXPECT_FALSE(block.IsChanged()) << "equal values rewritten";
        EXPECT_EQ(Read(block), Stored());

        Values oneDiffers = Stored();
        oneDiffers[kCount - 1] = 999;
        EXPECT_TRUE(c.write(block, oneDiffers));
        EXPECT_TRUE(block.IsChanged());
        EXPECT_EQ(Read(block), oneDiffers);
    }
}

TEST(ChangeTracking, RefusedWriteAndFillLeaveTheFlag)
{
    Block block;
    ASSERT_FALSE(block.IsChanged());
    const uint16_t two[] = {5, 6};
    EXPECT_FALSE(block.Set(kCount - 1, 2, two));
    EXPECT_FALSE(block.Set(kCount, uint16_t{5}));
    EXPECT_FALSE(block.IsChanged());

    block.Fill(7);
    EXPECT_FALSE(block.IsChanged());
    EXPECT_EQ(block.Get(kCount - 1), 7);

    block.MarkChanged();
    EXPECT_TRUE(block.IsChanged());
    block.ClearChanged();
    EXPECT_FALSE(block.IsChanged());
}

TEST(ChangeTracking, FlagsBlock)
{
    ArrayProtected<bool, 6> flags;
    EXPECT_TRUE(flags.Set(1, false));
    EXPECT_FALSE(flags.IsChanged());
    EXPECT_TRUE(flags.Set(1, true));
    EXPECT_TRUE(flags.IsChanged());
    EXPECT_TRUE(flags.Get(1));
    EXPECT_FALSE(flags.Get(0));
}

TEST(ChangeTracking, StartValues)
{
    ArrayProtected<uint16_t, 3> filled(7);
    EXPECT_FALSE(filled.IsChanged());
    EXPECT_EQ(filled.Get(2), 7);

    ArrayProtected<uint16_t, 3> given(std::array<uint16_t, 3>{2, 2, 0}, true);
    EXPECT_TRUE(given.IsChanged());
    EXPECT_EQ(given.Get(0), 2);
    EXPECT_EQ(given.Get(2), 0);
}

// The consumer's operations: a take clears the flag in the same step, a
// write after it marks the block again.
TEST(BlockOperations, TakeIfChangedCopiesAndClearsInOneStep)
{
    Block block;
    EXPECT_FALSE(block.TakeIfChanged());
    ASSERT_TRUE(block.Set(3, uint16_t{9}));
    const auto taken = block.TakeIfChanged();
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)[3], 9);
    EXPECT_FALSE(block.IsChanged());
    EXPECT_FALSE(block.TakeIfChanged());
    ASSERT_TRUE(block.Set(3, uint16_t{10}));
    EXPECT_TRUE(block.IsChanged());
}

// A load (read-back, slot presets) never marks the block and never undoes a
// write that is newer than the request or not yet taken.
TEST(BlockOperations, LoadUnmarkedKeepsNewerAndPendingWrites)
{
    const std::array<uint16_t, 3> at{0, 1, 2};
    const std::array<uint16_t, 3> loaded{70, 71, 72};
    struct Case {
        const char* name;
        bool writeBeforeMark;  // element 1 written (and taken) before the request
        bool writeAfterMark;   // element 2 written after the request
        bool takeAfterWrite;
        std::array<uint16_t, 3> expected;
        bool changedAfter;
    };
    const Case cases[] = {
        {"no robot write", false, false, false, {70, 71, 72}, false},
        {"older write, taken", true, false, true, {70, 71, 72}, false},
        {"older write, still pending", true, false, false, {70, 5, 72}, true},
        {"newer write, taken", false, true, true, {70, 71, 6}, false},
        {"newer write, pending", false, true, false, {70, 71, 6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block;
        if (c.writeBeforeMark) {
            ASSERT_TRUE(block.Set(1, uint16_t{5}));
            if (c.takeAfterWrite) block.TakeIfChanged();
        }
        const uint64_t mark = block.WriteMark();
        if (c.writeAfterMark) {
            ASSERT_TRUE(block.Set(2, uint16_t{6}));
            if (c.takeAfterWrite) block.TakeIfChanged();
        }
        ASSERT_TRUE(block.LoadUnmarked(at, loaded, mark));
        for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(block.Get(i), c.expected[i]) << "element " << i;
        EXPECT_EQ(block.IsChanged(), c.changedAfter);
    }
    Block block;
    EXPECT_FALSE(block.LoadUnmarked(at, std::span<const uint16_t>(loaded).first(2)));
    const std::array<uint16_t, 1> outside{99};
    EXPECT_TRUE(block.LoadUnmarked(outside, std::span<const uint16_t>(loaded).first(1)));
}

// A take whose values could not be delivered is undone: the block is changed
// again, and a load keeps the undelivered values as it keeps pending writes.
TEST(BlockOperations, AnUndoneTakeIsPendingAgain)
{
    Block block;
    ASSERT_TRUE(block.Set(0, uint16_t{5}));
    ASSERT_TRUE(block.TakeIfChanged());
    ASSERT_TRUE(block.Set(1, uint16_t{6}));  // a write after the take
    block.UndoTake();
    EXPECT_TRUE(block.IsChanged());
    const std::array<uint16_t, 3> at{0, 1, 2};
    const std::array<uint16_t, 3> loaded{70, 71, 72};
    ASSERT_TRUE(block.LoadUnmarked(at, loaded));
    EXPECT_EQ(block.Get(0), 5);
    EXPECT_EQ(block.Get(1), 6);
    EXPECT_EQ(block.Get(2), 72);
    const auto again = block.TakeIfChanged();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], 5);
    EXPECT_EQ((*again)[1], 6);

    // Once delivered, the values are no longer protected.
    ASSERT_TRUE(block.LoadUnmarked(at, loaded));
    EXPECT_EQ(block.Get(0), 70);
}

// A dropped change counts as taken: a later load replaces the dropped value.
TEST(BlockOperations, ClearedChangeIsNotKeptByALoad)
{
    Block block;
    ASSERT_TRUE(block.Set(0, uint16_t{5}));
    block.ClearChanged();
    const std::array<uint16_t, 1> at{0};
    const std::array<uint16_t, 1> loaded{8};
    ASSERT_TRUE(block.LoadUnmarked(at, loaded));
    EXPECT_EQ(block.Get(0), 8);
}

TEST(BlockOperations, UpdateAndResetLeaveOrClearTheFlag)
{
    Block block;
    ASSERT_TRUE(block.UpdateUnmarked(3, [](uint16_t v) { return static_cast<uint16_t>(v | 4); }));
    EXPECT_FALSE(block.UpdateUnmarked(99, [](uint16_t v) { return v; }));
    EXPECT_EQ(block.Get(3), 4);
    EXPECT_FALSE(block.IsChanged());

    ASSERT_TRUE(block.Set(0, uint16_t{1}));
    auto request = block.Snapshot();
    ASSERT_TRUE(block.Set(1, uint16_t{2}));  // a newer request: not reset
    EXPECT_FALSE(block.ResetIfUnchanged(request, 65535));
    EXPECT_EQ(block.Get(1), 2);
    EXPECT_TRUE(block.IsChanged());
    request = block.Snapshot();
    EXPECT_TRUE(block.ResetIfUnchanged(request, 65535));
    EXPECT_EQ(block.Get(1), 65535);
    EXPECT_FALSE(block.IsChanged());
}

TEST(BlockToBlock, ProtectedSourceIsReadInsideTheDestinationsLock)
{
    ArrayProtected<uint16_t, 4> source(std::array<uint16_t, 4>{1, 2, 3, 4}, false);
    ArrayProtected<uint16_t, 4> destination;
    EXPECT_TRUE(destination.Set(1, 3, source));
    EXPECT_TRUE(destination.IsChanged());
    EXPECT_EQ(destination.Get(3), 3);

    ArrayProtected<uint16_t, 4> gathered;
    ArrayContainer<uint16_t, 2> indices(std::array<uint16_t, 2>{3, 0});
    ArrayContainer<uint16_t, 2> out;
    EXPECT_TRUE(source.Get(indices, out));
    EXPECT_EQ(out.Get(0), 4);
    EXPECT_EQ(out.Get(1), 1);
    EXPECT_TRUE(source.Get(0, 4, gathered));
    EXPECT_EQ(gathered.Get(3), 4);
}

// A block given itself as source, index list or destination must not lock
// its own (non-recursive) mutex twice.
TEST(BlockToBlock, BlockAsItsOwnArgument)
{
    ArrayProtected<uint16_t, 4> block(std::array<uint16_t, 4>{1, 2, 3, 4}, false);
    EXPECT_TRUE(block.Set(2, 2, block));
    EXPECT_TRUE(block.IsChanged());
    EXPECT_EQ(block.Get(2), 1);
    EXPECT_EQ(block.Get(3), 2);

    // Each index is read from the block before that element is written.
    ArrayContainer<uint16_t, 4> values(std::array<uint16_t, 4>{5, 6, 7, 8});
    ArrayProtected<uint16_t, 4> indices(std::array<uint16_t, 4>{0, 1, 2, 3}, false);
    EXPECT_TRUE(indices.Set(indices, values));
    EXPECT_EQ(indices.Get(0), 5);
    EXPECT_EQ(indices.Get(3), 8);

    ArrayContainer<uint16_t, 4> gathered;
    EXPECT_TRUE(block.Get(block, gathered));  // block is {1, 2, 1, 2}
    EXPECT_EQ(gathered.Get(0), 2);
    EXPECT_EQ(gathered.Get(1), 1);
    EXPECT_TRUE(block.Get(0, 4, block));
    EXPECT_EQ(block.Get(0), 1);
    EXPECT_EQ(block.Get(3), 2);
}

}  // namespace
