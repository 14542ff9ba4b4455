#pragma once
// A simulated power source on a hand-moved clock, and the few steps tests
// take with it: connect, let time pass, run an action to its end the way
// the command server polls it, build slot lists.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "platform/machine/SimPowerSource.h"
#include "tests/machine/FakeClock.h"

namespace SimTest {

using namespace KavenorApi;
using C = KavenorMachineCommon;
using Field = KavenorMachineSlot::FieldStruct;

constexpr uint32_t SlotId(uint32_t number) { return kSlotIdBase + number; }

inline Field Write(uint16_t token, uint16_t unit, uint16_t value) { return {token, unit, value, 0}; }
inline Field Read(uint16_t token) { return {token, kUnitAny, 0, 0}; }

inline KavenorMachineSlotList List(uint32_t slotId, std::initializer_list<Field> fields)
{
    KavenorMachineSlotList list;
    list.slots.resize(1);
    list.slots[0].slot_id = slotId;
    for (const Field& f : fields) EXPECT_TRUE(list.slots[0].AddField(f));
    return list;
}

// What polling an action to its end saw.
struct Outcome {
    C::ActionResultEnum result = C::eActionResultNone;  // last result before the release
    uint32_t code = 0;
    uint32_t value = 0;
    C::ActionResultEnum released = C::eActionResultNone;  // answer of the second release
};

class SimFixture : public testing::Test {
protected:
    void Start() { sim = std::make_unique<SimPowerSource>(config, clock.Clock()); }
    void Connect()
    {
        Start();
        clock.Advance(config.connectDelay.count());
        sim->Update();
        ASSERT_TRUE(sim->IsConnected());
    }
    // Moves the clock in 1 ms steps, updating at every step like the main loop.
    void Run(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            clock.Advance(1);
            sim->Update();
        }
    }
    KavenorMachineStatus Status()
    {
        KavenorMachineStatus s;
        EXPECT_TRUE(sim->GetStatus(s));
        return s;
    }
    uint32_t StatusCounter() { return sim->Counter(C::eDataKindStatus); }

    // Polls every 3 ms until the action has finished (at most 334 polls),
    // then releases it twice, as the command server does.
    Outcome Finish(uint32_t handle)
    {
        Outcome out;
        for (int polls = 0; polls < 334; ++polls) {
            out.result = sim->ActionResultOf(handle, out.code, out.value, false);
            if (out.result >= C::eActionResultDone) break;
            Run(3);
        }
        uint32_t code = 0, value = 0;
        sim->ActionResultOf(handle, code, value, true);
        out.released = sim->ActionResultOf(handle, code, value, true);
        return out;
    }
    Outcome SlotList(const KavenorMachineSlotList& list)
    {
        const uint32_t handle = sim->RequestSlotList(list);
        EXPECT_NE(handle, 0u) << "slot list refused";
        return Finish(handle);
    }
    Outcome SelectSlot(uint32_t slotId)
    {
        const uint32_t handle = sim->RequestSelectSlot(slotId);
        EXPECT_NE(handle, 0u) << "select slot refused";
        return Finish(handle);
    }
    // Reads one field of a memory slot through a slot-list action.
    uint16_t ReadField(uint32_t slotId, uint16_t token)
    {
        const Outcome out = SlotList(List(slotId, {Read(token)}));
        EXPECT_EQ(out.result, C::eActionResultData);
        return sim->ResultSlot(0).fields[0].value;
    }

    FakeClock clock;
    SimConfig config;
    std::unique_ptr<SimPowerSource> sim;
};

}  // namespace SimTest
