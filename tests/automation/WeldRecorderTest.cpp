// WeldRecorder fed sample sequences as the automation cycle feeds them (one
// every 5 ms): the record's duration, commanded values from the arc-on
// sample, mean/min/max over the samples with the arc on, the faults seen
// and how the weld ended, including a loss seen only after the arc went.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "automation/WeldRecorder.h"

namespace {

using namespace std::chrono_literals;

// One cycle's sample: arc, current, voltage, wire speed, faults, error, link lost.
struct S {
    bool arc;
    uint16_t current = 0;
    uint16_t voltage = 0;
    uint16_t wireSpeed = 0;
    uint32_t faults = 0;
    bool psError = false;
    bool linkLost = false;
};

struct Fed {
    int arcOns = 0;
    std::vector<std::chrono::milliseconds> arcOffs;
    std::vector<WeldRecord> records;
};

Fed Feed(const std::vector<S>& samples)
{
    WeldRecorder recorder;
    Fed fed;
    auto time = std::chrono::steady_clock::time_point{} + 1h;
    uint16_t commanded = 300;
    for (const S& s : samples) {
        WeldSample sample;
        sample.time = time;
        sample.arc = s.arc;
        sample.current = s.current;
        sample.voltage = s.voltage;
        sample.wireSpeed = s.wireSpeed;
        sample.faults = s.faults;
        sample.psError = s.psError;
        sample.linkLost = s.linkLost;
        // Commanded values and slot change every cycle: the record keeps the arc-on ones.
        sample.commandedWireSpeed = commanded++;
        sample.memorySlot = 3;
        const WeldRecorder::Step step = recorder.Sample(sample);
        fed.arcOns += step.arcOn ? 1 : 0;
        if (step.arcOff) fed.arcOffs.push_back(*step.arcOff);
        if (step.record) fed.records.push_back(*step.record);
        time += 5ms;
    }
    return fed;
}

// Samples with the arc off for the settle time and a little more.
std::vector<S> Off(std::size_t cycles = WeldRecorder::kEndSettle / 5ms + 1, S sample = {false})
{
    return std::vector<S>(cycles, sample);
}

std::vector<S> Join(std::initializer_list<std::vector<S>> parts)
{
    std::vector<S> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(WeldRecorder, TurnsEachArcIntoOneRecord)
{
    struct Case {
        const char* name;
        std::vector<S> samples;
        std::chrono::milliseconds duration;
        WeldStatistic current, voltage, wireSpeed;
        uint32_t faults;
        WeldEnd end;
    };
    const Case cases[] = {
        {"robot ends a steady weld",
         Join({{{false}, {true, 150, 180, 300}, {true, 150, 180, 300}, {true, 150, 180, 300}}, Off()}),
         15ms, {150, 150, 150}, {180, 180, 180}, {300, 300, 300}, 0, WeldEnd::Robot},
        {"mean, min and max over the arc samples only",
         Join({{{true, 140, 174, 298}, {true, 160, 186, 302}, {true, 150, 180, 300}, {false, 0, 0, 0}}, Off()}),
         15ms, {150, 140, 160}, {180, 174, 186}, {300, 298, 302}, 0, WeldEnd::Robot},
        {"a power-source error ends it",
         Join({{{true, 150, 180, 300}, {true, 150, 180, 300, 0b100, true}, {false, 0, 0, 0, 0b100, true}}, Off()}),
         10ms, {150, 150, 150}, {180, 180, 180}, {300, 300, 300}, 0b100, WeldEnd::Error},
        {"the robot's link lost with the arc",
         Join({{{true, 150, 180, 300}, {false, 0, 0, 0, 0, false, true}}, Off()}),
         5ms, {150, 150, 150}, {180, 180, 180}, {300, 300, 300}, 0, WeldEnd::LinkLoss},
        {"the power source's loss seen two cycles after the arc went",
         Join({{{true, 150, 180, 300}, {true, 150, 180, 300}, {false}, {false}, {false, 0, 0, 0, 0b1, false, true}},
               Off()}),
         10ms, {150, 150, 150}, {180, 180, 180}, {300, 300, 300}, 0b1, WeldEnd::LinkLoss},
    };
    for (const Case& c : cases) {
        const Fed fed = Feed(c.samples);
        ASSERT_EQ(fed.records.size(), 1u) << c.name;
        const WeldRecord& record = fed.records.front();
        EXPECT_EQ(fed.arcOns, 1) << c.name;
        EXPECT_EQ(fed.arcOffs, std::vector<std::chrono::milliseconds>{c.duration}) << c.name;
        EXPECT_EQ(record.duration, c.duration) << c.name;
        EXPECT_EQ(record.current, c.current) << c.name;
        EXPECT_EQ(record.voltage, c.voltage) << c.name;
        EXPECT_EQ(record.wireSpeed, c.wireSpeed) << c.name;
        EXPECT_EQ(record.faults, c.faults) << c.name;
        EXPECT_EQ(record.end, c.end) << c.name;
        EXPECT_EQ(record.first.memorySlot, 3) << c.name;
    }
}

TEST(WeldRecorder, KeepsTheArcOnCommandsAndHoldsTheRecordUntilTheEndIsSettled)
{
    // Commanded wire speed rises each cycle from 300: the arc came on with the second sample.
    const Fed before = Feed({{false}, {true, 1, 1, 1}, {false}});
    EXPECT_EQ(before.arcOffs.size(), 1u);
    EXPECT_TRUE(before.records.empty()) << "a record before the end is settled";

    const Fed fed = Feed(Join({{{false}, {true, 1, 1, 1}}, Off()}));
    ASSERT_EQ(fed.records.size(), 1u);
    EXPECT_EQ(fed.records[0].first.commandedWireSpeed, 301);
}

TEST(WeldRecorder, ANewArcWhileSettlingClosesThePendingRecordFirst)
{
    // The new arc's first sample, with a fault and an error, belongs to the new weld only.
    const Fed fed = Feed(Join({{{true, 100}, {false}, {true, 200, 0, 0, 0x4, true}, {true, 200}}, Off()}));
    ASSERT_EQ(fed.records.size(), 2u);
    EXPECT_EQ(fed.arcOns, 2);
    EXPECT_EQ(fed.records[0].current, (WeldStatistic{100, 100, 100}));
    EXPECT_EQ(fed.records[0].faults, 0u);
    EXPECT_EQ(fed.records[0].end, WeldEnd::Robot);
    EXPECT_EQ(fed.records[1].faults, 0x4u);
    EXPECT_EQ(fed.records[1].current, (WeldStatistic{200, 200, 200}));
    EXPECT_EQ(fed.records[1].duration, 10ms);
}

}  // namespace
