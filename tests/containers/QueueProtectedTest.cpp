// The bounded command queue: capacity, order, and refusals that leave
// everything as it was.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "containers/QueueProtected.h"

namespace {

// Stands in for the power-source command: a type and owned data.
struct Command {
    uint32_t type = 0;
    std::vector<std::string> values;
};

Command Make(uint32_t type) { return Command{type, {std::to_string(type), "label"}}; }

TEST(QueueProtected, CapacityOfFifteen)
{
    QueueProtected<Command> queue;
    for (uint32_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(queue.Push(Make(i))) << i;
    EXPECT_EQ(queue.Size(), 15);
    EXPECT_FALSE(queue.Push(Make(99)));
    EXPECT_EQ(queue.Size(), 15);

    Command out;
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(out.type, 0u);
    EXPECT_TRUE(queue.Push(Make(15)));
    EXPECT_FALSE(queue.Push(Make(16)));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(queue.Size(), 12);

    // The refused elements never entered: what is left is 4..15 in order.
    for (uint32_t expected = 4; expected <= 15; ++expected) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(out.type, expected);
        EXPECT_EQ(out.values.front(), std::to_string(expected));
    }
    EXPECT_EQ(queue.Size(), 0);
}

TEST(QueueProtected, PopOnEmptyLeavesTheArgument)
{
    QueueProtected<Command> queue;
    Command out = Make(7);
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(out.type, 7u);
    EXPECT_EQ(out.values.size(), 2u);

    ASSERT_TRUE(queue.Push(Make(1)));
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(out.type, 1u);
}

TEST(QueueProtected, OtherCapacities)
{
    QueueProtected<int> none(0);
    EXPECT_FALSE(none.Push(1));
    EXPECT_EQ(none.Size(), 0);

    QueueProtected<int> one(1);
    EXPECT_TRUE(one.Push(1));
    EXPECT_FALSE(one.Push(2));
}

// The listener hears of each element taken in, and of no refused one.
TEST(QueueProtected, PushListenerHearsOfEachElementTakenIn)
{
    QueueProtected<int> queue(2);
    int heard = 0;
    queue.SetPushListener([&heard] { ++heard; });
    EXPECT_TRUE(queue.Push(1));
    EXPECT_TRUE(queue.Push(2));
    EXPECT_FALSE(queue.Push(3));
    EXPECT_EQ(heard, 2);

    int out = 0;
    EXPECT_TRUE(queue.Pop(out));
    queue.SetPushListener(nullptr);
    EXPECT_TRUE(queue.Push(4));
    EXPECT_EQ(heard, 2);
}

// Destroying the queue through its interface destroys the queued elements.
TEST(QueueProtected, DestroyedThroughTheInterface)
{
    auto tracker = std::make_shared<int>(0);
    {
        std::unique_ptr<IQueueProtected<std::shared_ptr<int>>> queue =
            std::make_unique<QueueProtected<std::shared_ptr<int>>>();
        ASSERT_TRUE(queue->Push(tracker));
        ASSERT_TRUE(queue->Push(tracker));
        EXPECT_EQ(tracker.use_count(), 3);
    }
    EXPECT_EQ(tracker.use_count(), 1);
}

}  // namespace
