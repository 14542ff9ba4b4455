// Several writers and a reader on one block and on the command queue. Run
// under ThreadSanitizer; the checks here catch torn blocks and lost or
// reordered queue elements.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "containers/ContainerProtected.h"
#include "containers/QueueProtected.h"

namespace {

constexpr std::size_t kCount = 22;
using Block = ArrayProtected<uint16_t, kCount>;

bool AllEqual(const std::array<uint16_t, kCount>& values)
{
    for (uint16_t v : values)
        if (v != values[0]) return false;
    return true;
}

// Each writer writes the whole block with one value in one operation (each
// through a different write path); a reader must never see a mix.
TEST(Concurrency, WholeBlockWritesAreNeverTorn)
{
    Block block;
    constexpr int kWriters = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                const auto value = static_cast<uint16_t>(w * kRounds + round + 1);
                std::array<uint16_t, kCount> values;
                values.fill(value);
                switch (w) {
                case 0:
                    block.Set(0, kCount, values.data());
                    break;
                case 1: {
                    ArrayContainer<uint16_t, kCount> source(values);
                    block.Set(0, kCount, source);
                    break;
                }
                case 2: {
                    VectorContainer<uint16_t> indices;
                    VectorContainer<uint16_t> source;
                    for (std::size_t i = 0; i < kCount; ++i) {
                        indices.Vector().push_back(static_cast<uint16_t>(i));
                        source.Vector().push_back(value);
                    }
                    block.Set(indices, source);
                    break;
                }
                default:
                    block.Fill(value);
                    block.MarkChanged();
                    break;
                }
            }
            --writersLeft;
        });
    }

    int torn = 0;
    int snapshots = 0;
    while (writersLeft.load() > 0) {
        // The consumer pattern: take the values when changed, else read them.
        const auto taken = block.TakeIfChanged();
        const std::array<uint16_t, kCount> seen = taken ? *taken : block.Snapshot();
        ++snapshots;
        if (!AllEqual(seen)) ++torn;
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(torn, 0) << "of " << snapshots << " snapshots";
    std::array<uint16_t, kCount> last{};
    ASSERT_TRUE(block.Get(0, kCount, last.data()));
    EXPECT_TRUE(AllEqual(last));
    EXPECT_NE(last[0], 0);
}

// Producers retry on a full queue; the consumer sees every element exactly
// once and each producer's elements in the order they were pushed.
TEST(Concurrency, QueueKeepsEveryElementAndEachProducersOrder)
{
    struct Item {
        uint32_t producer = 0;
        uint32_t sequence = 0;
    };
    QueueProtected<Item> queue;
    constexpr uint32_t kProducers = 3;
    constexpr uint32_t kPerProducer = 3000;
    std::atomic<bool> overfull{false};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t s = 0; s < kPerProducer; ++s) {
                while (!queue.Push(Item{p, s})) std::this_thread::yield();
                if (queue.Size() > kCommandQueueCapacity) overfull = true;
            }
        });
    }

    std::array<uint32_t, kProducers> next{};
    uint32_t received = 0;
    bool outOfOrder = false;
    while (received < kProducers * kPerProducer) {
        Item item;
        if (!queue.Pop(item)) {
            std::this_thread::yield();
            continue;
        }
        if (item.producer >= kProducers || item.sequence != next[item.producer]) outOfOrder = true;
        if (item.producer < kProducers) next[item.producer] = item.sequence + 1;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(outOfOrder);
    EXPECT_FALSE(overfull.load());
    EXPECT_EQ(queue.Size(), 0);
    for (uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << p;
}

}  // namespace
