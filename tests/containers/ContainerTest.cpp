// Index-based operations: argument checks of the range, scatter/gather and
// buffer transfers (shared by the plain arrays and the protected blocks, which
// run their own copy of the write checks), and the single-element accessors.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "containers/Container.h"
#include "containers/ContainerProtected.h"

namespace {

using Values5 = std::array<uint16_t, 5>;
// Tables of cases drive the containers through the IContainerBase interface, so the same arguments
// run against a plain array and a protected block. Each transfer case starts from known contents
// and compares both the returned result and everything the call could have touched, so a refused
// call must leave no partial write behind. The later tests cover single elements, where the plain
// Get falls back to another element instead of refusing, and containers built on storage that the
// caller can reach directly.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
// Each value is 10 plus its index, so an element that ends up in the wrong place shows in the
// comparison.
constexpr Values5 kStart{10, 11, 12, 13, 14};

// Holds one container of the type under test. Reset and Contents go through the buffer overloads
// of Set and Get, so if those break, the other cases fail with them.
template <typename Target>
class TransferChecks : public ::testing::Test {
protected:
    void Reset() { ASSERT_TRUE(target.Set(0, kStart.size(), kStart.data())); }

    // Uses EXPECT because the fatal assertions need a function returning void; after a failed read
    // the caller gets zeros, which do not match kStart.
    Values5 Contents()
    {
        Values5 out{};
        EXPECT_TRUE(target.Get(0, out.size(), out.data()));
        return out;
    }

    Target target;
};

using Targets = ::testing::Types<ArrayContainer<uint16_t, 5>, ArrayProtected<uint16_t, 5>>;
TYPED_TEST_SUITE(TransferChecks, Targets);

// Covers the three forms of bulk write and the single-element Set. A bad range or bad lists refuse
// the whole call, whereas a scatter with one index out of range still succeeds and drops just that
// element.
TYPED_TEST(TransferChecks, WritesRefuseBadArgumentsAndWriteNothing)
{
    ArrayContainer<uint16_t, 3> three(std::array<uint16_t, 3>{1, 2, 3});
    ArrayContainer<uint16_t, 2> two(std::array<uint16_t, 2>{1, 2});
    VectorContainer<uint16_t> empty;
    // Paired with values by position: element 4 gets 7, element 0 gets 8, and the 9 meant for
    // index 9 is dropped, which leaves {8, 11, 12, 13, 7}.
    VectorContainer<uint16_t> indices{4, 0, 9};  // 9 lies beyond the block
    VectorContainer<uint16_t> values{7, 8, 9};
    const uint16_t buffer[] = {20, 21};

    struct Case {
        const char* what;
        // Takes the interface type, so the generic lambdas are instantiated for IContainerBase and
        // reach the concrete container through it.
        std::function<bool(IContainerBase<uint16_t>&)> write;
        bool result;
        Values5 after;
    };
    // The wrapping rows guard the bounds check: kHuge + 2 overflows to 1 and 1 + kHuge to 0, and
    // both would pass a plain test of pos + count against 5. A count of 0 is no free pass either:
    // an empty source, a null buffer or a start beyond the end is still refused.
    const Case cases[] = {
        {"range inside", [&](auto& t) { return t.Set(1, 3, three); }, true, {10, 1, 2, 3, 14}},
        {"range ending at the end", [&](auto& t) { return t.Set(2, 3, three); }, true, {10, 11, 1, 2, 3}},
        {"range count 0, non-empty source", [&](auto& t) { return t.Set(2, 0, three); }, true, kStart},
        {"range count 0, empty source", [&](auto& t) { return t.Set(0, 0, empty); }, false, kStart},
        {"range count beyond the source", [&](auto& t) { return t.Set(0, 4, three); }, false, kStart},
        {"range past the end", [&](auto& t) { return t.Set(3, 3, three); }, false, kStart},
        {"range start beyond the end", [&](auto& t) { return t.Set(6, 0, three); }, false, kStart},
        {"range pos + count wraps", [&](auto& t) { return t.Set(kHuge, 2, three); }, false, kStart},
        {"scatter skips an index beyond the block", [&](auto& t) { return t.Set(indices, values); }, true,
         {8, 11, 12, 13, 7}},
        {"scatter with lists of different sizes", [&](auto& t) { return t.Set(indices, two); }, false, kStart},
        {"scatter with empty lists", [&](auto& t) { return t.Set(empty, empty); }, false, kStart},
        {"buffer inside", [&](auto& t) { return t.Set(3, 2, buffer); }, true, {10, 11, 12, 20, 21}},
        {"buffer count 0", [&](auto& t) { return t.Set(1, 0, buffer); }, true, kStart},
        {"buffer null", [&](auto& t) { return t.Set(0, 2, static_cast<const uint16_t*>(nullptr)); }, false, kStart},
        {"buffer null, count 0", [&](auto& t) { return t.Set(0, 0, static_cast<const uint16_t*>(nullptr)); }, false,
         kStart},
        {"buffer past the end", [&](auto& t) { return t.Set(4, 2, buffer); }, false, kStart},
        {"buffer pos + count wraps", [&](auto& t) { return t.Set(1, kHuge, buffer); }, false, kStart},
        {"single element at the end", [&](auto& t) { return t.Set(4, uint16_t{99}); }, true, {10, 11, 12, 13, 99}},
        {"single element past the end", [&](auto& t) { return t.Set(5, uint16_t{99}); }, false, kStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, since the successful ones change the target. The this-> is
        // required because the members come from a base class that depends on the template
        // parameter.
        this->Reset();
        EXPECT_EQ(c.write(this->target), c.result);
        EXPECT_EQ(this->Contents(), c.after);
    }
}

// Each case offers both a container and a raw buffer as destination and checks both, so a read
// that writes to the wrong one or runs past its count is caught.
TYPED_TEST(TransferChecks, ReadsRefuseBadArgumentsAndNeverOverrunTheCaller)
{
    this->Reset();
    // Does not occur in kStart, so a slot that still holds it was not written.
    constexpr uint16_t kUntouched = 0xEEEE;
    using Dest = std::array<uint16_t, 3>;
    using Buffer = std::array<uint16_t, 4>;
    constexpr Dest kDest{kUntouched, kUntouched, kUntouched};
    constexpr Buffer kBuffer{kUntouched, kUntouched, kUntouched, kUntouched};
    VectorContainer<uint16_t> empty;
    // A skipped index keeps its place in the destination: slot 0 gets element 4, slot 1 stays
    // untouched and slot 2 gets element 0, giving {14, untouched, 10}. The results do not close
    // up.
    VectorContainer<uint16_t> indices{4, 9, 0};  // 9 lies beyond the block
    VectorContainer<uint16_t> twoIndices{0, 1};

    struct Case {
        const char* what;
        std::function<bool(IContainerBase<uint16_t>&, IContainerBase<uint16_t>&, uint16_t*)> read;
        bool result;
        Dest dest;
        Buffer buffer;
    };
    // A start equal to the size is accepted with a count of 0, as 5 + 0 stays within 5, while a
    // start of 6 is refused even though nothing would be copied. The row with a count of 4 fits
    // the source but not the destination of 3, so both ends have to be checked.
    const Case cases[] = {
        {"range inside", [](auto& t, auto& d, auto*) { return t.Get(1, 3, d); }, true, {11, 12, 13}, kBuffer},
        {"range count beyond the destination", [](auto& t, auto& d, auto*) { return t.Get(0, 4, d); }, false, kDest,
         kBuffer},
        {"range past the end", [](auto& t, auto& d, auto*) { return t.Get(3, 3, d); }, false, kDest, kBuffer},
        {"range pos + count wraps", [](auto& t, auto& d, auto*) { return t.Get(kHuge, 2, d); }, false, kDest,
         kBuffer},
        {"range count 0", [](auto& t, auto& d, auto*) { return t.Get(0, 0, d); }, true, kDest, kBuffer},
        {"range into an empty destination", [&](auto& t, auto&, auto*) { return t.Get(0, 0, empty); }, false, kDest,
         kBuffer},
        {"gather skips an index beyond the block", [&](auto& t, auto& d, auto*) { return t.Get(indices, d); }, true,
         {14, kUntouched, 10}, kBuffer},
        {"gather with lists of different sizes", [&](auto& t, auto& d, auto*) { return t.Get(twoIndices, d); },
         false, kDest, kBuffer},
        {"buffer at the end", [](auto& t, auto&, auto* b) { return t.Get(3, 2, b); }, true, kDest,
         {13, 14, kUntouched, kUntouched}},
        {"buffer past the end", [](auto& t, auto&, auto* b) { return t.Get(3, 3, b); }, false, kDest, kBuffer},
        {"buffer pos + count wraps", [](auto& t, auto&, auto* b) { return t.Get(1, kHuge, b); }, false, kDest,
         kBuffer},
        {"buffer start at the end, count 0", [](auto& t, auto&, auto* b) { return t.Get(5, 0, b); }, true, kDest,
         kBuffer},
        {"buffer start beyond the end", [](auto& t, auto&, auto* b) { return t.Get(6, 0, b); }, false, kDest,
         kBuffer},
        {"buffer null", [](auto& t, auto&, auto*) { return t.Get(0, 1, static_cast<uint16_t*>(nullptr)); }, false,
         kDest, kBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Destination and buffer are made anew for each case, so values from an earlier successful
        // read cannot pass for a result.
        ArrayContainer<uint16_t, 3> dest(kDest);
        Buffer buffer = kBuffer;
        EXPECT_EQ(c.read(this->target, dest, buffer.data()), c.result);
        Dest destOut{};
        ASSERT_TRUE(dest.Get(0, destOut.size(), destOut.data()));
        EXPECT_EQ(destOut, c.dest);
        EXPECT_EQ(buffer, c.buffer);
        // Reading must leave the source alone, which is also why one Reset before the loop is
        // enough.
        EXPECT_EQ(this->Contents(), kStart);
    }
}

// Get(pos) past the end reports on stderr and falls back to element 0;
// Get(pos, out) and Set(pos, value) refuse silently.
TEST(SingleElementAccess, OutOfRangeFallsBackToElementZero)
{
    // Shared by the owning array and the view, which both report under the name ArrayContainer.
    const std::string arrayMessage =
        "ArrayContainer error 'Get(std::size_t const pos)' pos argument out of bound, 0th element returned - pos:5\n";
    std::array<uint16_t, 5> callerArray{30, 31, 32, 33, 34};
    ArrayContainer<uint16_t, 5> array(callerArray);
    ArrayContainerInterface<uint16_t, 5> view(callerArray);
    VectorContainer<uint16_t> vector{30, 31, 32, 33, 34};

    struct Case {
        const char* what;
        // A reference, so the containers declared above must outlive the table.
        IContainerBase<uint16_t>& container;
        std::string message;
    };
    const Case cases[] = {
        {"ArrayContainer", array, arrayMessage},
        {"ArrayContainerInterface", view, arrayMessage},
        {"VectorContainer", vector,
         "VectorContainer error 'Get(std::size_t const pos)' pos argument out of bound, 0th element returned - "
         "pos:5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.container.Size(), 5u);
        testing::internal::CaptureStderr();
        // Element 0 holds 30, which tells the fallback apart from a plain zero. 5 is the first
        // position past the end.
        EXPECT_EQ(c.container.Get(5), 30);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);

        // A value found in none of the containers; it must survive the refused Get below.
        uint16_t out = 77;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.container.Get(5, out));
        EXPECT_FALSE(c.container.Set(5, uint16_t{1}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out, 77);

        // Position 4 is the last valid one, so an upper bound that is one too strict would fail
        // here.
        EXPECT_TRUE(c.container.Set(4, uint16_t{44}));
        EXPECT_TRUE(c.container.Get(4, out));
        EXPECT_EQ(out, 44);
        EXPECT_EQ(c.container.Get(4), 44);
    }
}

// With no element 0 to fall back on, Get returns zero instead of reading from an empty vector, and
// still reports the error.
TEST(SingleElementAccess, EmptyVectorReturnsZero)
{
    VectorContainer<uint16_t> empty;
    testing::internal::CaptureStderr();
    EXPECT_EQ(empty.Get(0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("VectorContainer error"), std::string::npos);
}

TEST(ArrayContainerInterface, ReadsAndWritesTheCallersArray)
{
    bool flags[8] = {};
    ArrayContainerInterface<bool, 8> view(flags);
    const bool source[] = {true, false, true};
    // Ends exactly at the last element, as 5 + 3 is 8. The flags are then read from the array
    // itself, which shows that the view writes through and keeps no copy.
    ASSERT_TRUE(view.Set(5, 3, source));
    EXPECT_TRUE(flags[5]);
    EXPECT_FALSE(flags[6]);
    EXPECT_TRUE(flags[7]);
    // The other direction: a change made behind the view's back is visible through it. The array
    // must therefore outlive the view.
    flags[0] = true;
    EXPECT_TRUE(view.Get(0));
}

TEST(VectorContainer, ListBuiltThroughTheVectorDrivesAScatter)
{
    VectorContainer<uint16_t> indices;
    VectorContainer<uint16_t> values;
    // Reserves capacity but adds no elements, so both lists still start empty and grow in step; a
    // scatter refuses lists of different sizes.
    indices.Vector().reserve(3);
    values.Vector().reserve(3);
    for (uint16_t i : {2, 0, 4}) {
        indices.Vector().push_back(i);
        // The value encodes its index, so the pairs (2, 102), (0, 100) and (4, 104) must land as
        // {100, 0, 102, 0, 104}, whatever order they were pushed in. Elements 1 and 3 keep the
        // zero of a new container.
        values.Vector().push_back(static_cast<uint16_t>(100 + i));
    }
    ArrayContainer<uint16_t, 5> target;
    ASSERT_TRUE(target.Set(indices, values));
    uint16_t out[5] = {};
    ASSERT_TRUE(target.Get(0, 5, out));
    EXPECT_EQ((std::array<uint16_t, 5>{out[0], out[1], out[2], out[3], out[4]}),
              (std::array<uint16_t, 5>{100, 0, 102, 0, 104}));
}

TEST(ArrayContainer, FillWritesEveryElement)
{
    ArrayContainer<bool, 3> flags;
    flags.Fill(true);
    EXPECT_TRUE(flags.Get(0) && flags.Get(1) && flags.Get(2));
}

}  // namespace
