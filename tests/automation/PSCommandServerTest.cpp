// The power-source command server against a mocked machine interface.
//
// FakeApi models the machine API's asynchronous actions (a request is held,
// runs for a few polls, finishes, and is freed by a release query), so the
// tests check what reaches the machine and what comes back into the command,
// the data image and the event bus. Every wait of the server goes through a
// virtual clock, so nothing here sleeps for the real durations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "automation/PSCommandServer.h"
#include "containers/AutomationData.h"
#include "platform/eventbus/BusBroker.h"
#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "tests/util/ScratchDir.h"
#include "util/ProcessGlobals.h"

namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using KavenorApi::KavenorMachineCommon;
using KavenorApi::KavenorMachineProgramList;
using KavenorApi::KavenorMachineSlot;
using KavenorApi::KavenorMachineSlotList;
using KavenorApi::PSCommandServer;
using KavenorApi::PSCommandServerOptions;
using Kavenor::PSCommand;
using Kavenor::PSCommandBase;
using Kavenor::PSCommandType_e;
using Kavenor::PSValues_e;
using Result = IMachineInterface::ActionResultEnum;
using Field = KavenorMachineSlot::FieldStruct;

constexpr Result kNone = KavenorMachineCommon::eActionResultNone;
// Reported by the fake while an action still has polls left. The server logs these results as
// numbers: the stuck test below expects 3 for this one and 0 for kNone.
constexpr Result kRunning = KavenorMachineCommon::eActionResultRunning;
constexpr Result kDone = KavenorMachineCommon::eActionResultDone;
constexpr Result kData = KavenorMachineCommon::eActionResultData;
constexpr Result kFailed = KavenorMachineCommon::eActionResultFailed;
// Slot id of memory 1. Memory n is slot kSlot1 + n - 1, so memory 3 is 64515, which the tests
// write as kSlot1 + 2.
constexpr unsigned kSlot1 = 64513;
constexpr auto kWait = 20s;  // upper bound of every real wait; normally met in milliseconds

// Virtual time: every wait of the server adds its duration. A short real
// pause keeps a worker from spinning a core.
class VirtualClock {
public:
    std::function<void(std::chrono::milliseconds)> Sleep()
    {
        // The callback captures this, so the clock must outlive the server that holds the
        // callback. The fixture declares the clock ahead of the server for that reason.
        return [this](std::chrono::milliseconds d) {
            // Time moves here and nowhere else, so code that does not wait takes zero virtual
            // milliseconds. This lets the tests put tight limits on how long the server waited.
            m_Ms += d.count();
            std::this_thread::sleep_for(20us);
        };
    }
    int64_t Now() const { return m_Ms.load(); }

private:
    // Atomic because the worker thread adds to it while the test thread reads it.
    std::atomic<int64_t> m_Ms{0};
};

// The machine API's action model.
class FakeApi {
public:
    explicit FakeApi(const VirtualClock& clock) : m_Clock(clock) {}

    // ---- configuration (before the server uses it) ----
    int runningPolls = 2;          // polls of a new action that answer "running"
    Result listResult = kData;     // how a slot-list action ends
    Result selectResult = kDone;   // how a slot selection ends
    bool rejectRequests = false;   // RequestAction answers 0
    bool releaseCancels = false;   // a release frees an unfinished action too
    bool reverseAnswer = false;    // answered fields come back in reverse order
    // Counted down by RequestList for each unit read refused this way. The refused reads are still
    // recorded in m_Requests, so a test can see the retries.
    int unitReadFailures = 0;      // so many reads of the units are refused
    // A token without an entry keeps the value it was sent, so an empty map makes the machine echo
    // a write unchanged.
    std::map<uint16_t, uint16_t> answers;  // token -> value the machine reads back
    // Atomic, as are the active slot's accesses below, because a test changes it while the worker
    // may be reading it without the mutex.
    std::atomic<bool> ready{true};
    std::atomic<unsigned> activeSlot{kSlot1};

    // A foreign action is held and stays running; it lets go after
    // releasesNeeded forced releases (0: never).
    void Stick(int releasesNeeded)
    {
        // From here on Busy() is true, so new requests are refused, and Query answers for the
        // foreign action whatever handle it is given.
        std::lock_guard lock(m_Mutex);
        m_Stuck = true;
        m_ReleasesNeeded = releasesNeeded;
    }

    // ---- the machine interface ----
    unsigned RequestList(const KavenorMachineSlotList& list)
    {
        std::lock_guard lock(m_Mutex);
        // Recorded before any refusal, so Requests() lists what the server tried, not just what
        // the machine accepted. Tests that expect an empty list therefore prove that nothing was
        // even attempted.
        m_Requests.push_back(list);
        m_RequestTimes.push_back(m_Clock.Now());
        // A handle of 0 means the request was refused. A busy API is checked first, so a refusal
        // for that reason does not use up one of the unitReadFailures.
        if (rejectRequests || Busy()) return 0;
        if (IsUnitRead(list) && unitReadFailures > 0) {
            --unitReadFailures;
            return 0;
        }
        // The answer starts as a copy of the request, with the same slots, fields and units; only
        // the values of tokens found in answers are replaced.
        m_Answer = list;
        for (auto& slot : m_Answer.slots)
            for (uint32_t i = 0; i < slot.field_count; ++i)
                if (const auto it = answers.find(slot.fields[i].token); it != answers.end())
                    slot.fields[i].value = it->second;
        // Only the first field_count entries are reversed, as the rest of the array is not in use.
        // With two fields, position 0 then carries the token requested at position 1.
        if (reverseAnswer)
            for (auto& slot : m_Answer.slots) std::reverse(slot.fields, slot.fields + slot.field_count);
        // The target 0 tells Query that finishing this action must not change the active slot.
        return Hold(listResult, 0);
    }
    unsigned RequestSelect(unsigned slotId)
    {
        std::lock_guard lock(m_Mutex);
        m_Selections.push_back(slotId);
        // The selection is already recorded above, so a refused one still shows up in
        // Selections().
        if (rejectRequests || Busy()) return 0;
        return Hold(selectResult, slotId);
    }
    Result Query(unsigned handle, unsigned& code, unsigned& value, bool release)
    {
        // One lock covers the whole state change, so a poll from the worker and an observation
        // from the test never see a half-updated action.
        std::lock_guard lock(m_Mutex);
        ++m_Queries;
        code = 0;
        value = 0;
        // The stuck state comes before the normal one and ignores the handle. Polls without
        // release answer running for ever; only release queries can bring it to an end.
        if (m_Stuck) {
            if (!release) {
                // Keeps the first time only. Together with m_FirstReleaseMs it gives the span
                // between the first busy answer and the first forced release.
                if (m_FirstBusyMs < 0) m_FirstBusyMs = m_Clock.Now();
                return kRunning;
            }
            if (m_FirstReleaseMs < 0) m_FirstReleaseMs = m_Clock.Now();
            ++m_ForcedReleases;
            // With releasesNeeded 0 the first condition is false, so the API never comes free.
            // With 2, the first release still answers running and the second answers none.
            if (m_ReleasesNeeded > 0 && m_ForcedReleases >= m_ReleasesNeeded) {
                m_Stuck = false;
                return kNone;
            }
            return kRunning;
        }
        // Handle 0 asks about whatever action is held, while a handle that is not the held one
        // gets the same answer as a free API.
        if (m_Held == 0 || (handle != 0 && handle != m_Held)) return kNone;
        // With runningPolls 2, two polls answer running and the third gives the result. The result
        // is then repeated until a release query frees the action.
        if (m_PollsLeft > 0) {
            if (release && releaseCancels) {
                m_Held = 0;
                return kNone;
            }
            // A release query does not count as a poll. Releasing an unfinished action therefore
            // neither advances nor frees it, unless releaseCancels is set.
            if (!release) --m_PollsLeft;
            return kRunning;
        }
        if (release) {
            m_Held = 0;  // freed; the answer is still reported this once
            // The slot changes at the release, not when the polls run out. A server that stopped
            // waiting early, or forgot to release, would leave activeSlot as it was, and the
            // memory tests would notice.
            if (m_HeldResult == kDone && m_SelectTarget != 0) activeSlot = m_SelectTarget;
        }
        return m_HeldResult;
    }
    // Counts the slots of the last accepted list. The answer stays readable after the action has
    // been released, until the next accepted list request replaces it.
    unsigned SlotCount()
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<unsigned>(m_Answer.slots.size());
    }
    KavenorMachineSlot Slot(unsigned index)
    {
        std::lock_guard lock(m_Mutex);
        // An index past the end gives an empty slot instead of reading outside the vector.
        return index < m_Answer.slots.size() ? m_Answer.slots[index] : KavenorMachineSlot{};
    }

    // ---- observations ----
    std::vector<KavenorMachineSlotList> Requests()
    {
        std::lock_guard lock(m_Mutex);
        // Returned by value, so a test can walk through the list while the worker goes on adding
        // requests.
        return m_Requests;
    }
    // Virtual time of each slot-list request.
    std::vector<int64_t> RequestTimes()
    {
        std::lock_guard lock(m_Mutex);
        return m_RequestTimes;
    }
    int64_t Queries()
    {
        std::lock_guard lock(m_Mutex);
        return m_Queries;
    }
    std::vector<unsigned> Selections()
    {
        std::lock_guard lock(m_Mutex);
        return m_Selections;
    }
    bool Free()
    {
        std::lock_guard lock(m_Mutex);
        // Free means that no action is held and none is stuck. A finished action that has not been
        // released still counts as held, which is how the tests catch a missing release.
        return m_Held == 0 && !m_Stuck;
    }
    int ForcedReleases()
    {
        std::lock_guard lock(m_Mutex);
        return m_ForcedReleases;
    }
    int64_t FirstBusyMs()
    {
        std::lock_guard lock(m_Mutex);
        // Stays -1 until a stuck API has been polled, because 0 is a valid virtual time.
        return m_FirstBusyMs;
    }
    int64_t FirstReleaseMs()
    {
        std::lock_guard lock(m_Mutex);
        return m_FirstReleaseMs;
    }

    static bool IsUnitRead(const KavenorMachineSlotList& list)
    {
        // A unit read is recognised by its first field alone, token 2365. The checks before it
        // keep an empty list or slot from being indexed.
        return !list.slots.empty() && list.slots[0].field_count > 0 && list.slots[0].fields[0].token == 2365;
    }

private:
    // Called with m_Mutex already held. It must not lock again or call a public method that does,
    // since std::mutex is not recursive and the thread would block itself.
    bool Busy() const { return m_Stuck || m_Held != 0; }
    unsigned Hold(Result result, unsigned selectTarget)
    {
        // Handles count up from 100, so an accepted request never returns 0, the value that stands
        // for a refusal. As with Busy(), the caller holds the mutex.
        m_Held = m_NextHandle++;
        // Copied when the action starts, so a later change of runningPolls affects the next action
        // and not the one being polled.
        m_PollsLeft = runningPolls;
        m_HeldResult = result;
        m_SelectTarget = selectTarget;
        return m_Held;
    }

    const VirtualClock& m_Clock;
    std::mutex m_Mutex;
    std::vector<KavenorMachineSlotList> m_Requests;
    std::vector<int64_t> m_RequestTimes;
    int64_t m_Queries = 0;
    std::vector<unsigned> m_Selections;
    KavenorMachineSlotList m_Answer;
    unsigned m_NextHandle = 100;
    unsigned m_Held = 0;
    int m_PollsLeft = 0;
    Result m_HeldResult = kNone;
    unsigned m_SelectTarget = 0;
    bool m_Stuck = false;
    int m_ReleasesNeeded = 0;
    int m_ForcedReleases = 0;
    int64_t m_FirstBusyMs = -1;
    int64_t m_FirstReleaseMs = -1;
};

// Stands between the server and FakeApi: the model supplies the behaviour, while gmock lets single
// tests count, forbid or replace calls. It keeps a reference to the model it delegates to, so that
// model must live as long as calls can arrive.
class MockMachine : public IMachineInterface {
public:
    MOCK_METHOD(unsigned int, RequestAction, (ActionEnum, const KavenorMachineSlotList&), (override));
    MOCK_METHOD(unsigned int, RequestAction, (ActionEnum, unsigned int, unsigned int), (override));
    MOCK_METHOD(KavenorMachineSlot, GetConstSlot, (unsigned int, bool), (override));
    MOCK_METHOD(unsigned int, GetSlotCount, (), (override));
    MOCK_METHOD(ActionResultEnum, GetRequestedActionResult, (unsigned int, unsigned int&, unsigned int&, bool),
                (override));
    MOCK_METHOD(bool, IsReady, (), (override));
    MOCK_METHOD(unsigned int, GetActiveSlot, (), (override));
    MOCK_METHOD(void, PrepareSlotAction, (), (override));
    MOCK_METHOD(void, FinishSlotAction, (), (override));
    MOCK_METHOD(bool, GetProgramList, (KavenorMachineProgramList&), (override));

    // Every call goes to the model unless a test says otherwise.
    void DelegateTo(FakeApi& api)
    {
        // gmock uses the latest matching ON_CALL. Calling DelegateTo again thus moves the mock to
        // another model, and a test can override a single method after SetUp. The typed matcher
        // names the overload that takes a slot list.
        ON_CALL(*this, RequestAction(_, ::testing::A<const KavenorMachineSlotList&>()))
            .WillByDefault([&api](ActionEnum, const KavenorMachineSlotList& list) { return api.RequestList(list); });
        ON_CALL(*this, RequestAction(_, _, _)).WillByDefault([&api](ActionEnum, unsigned slotId, unsigned) {
            return api.RequestSelect(slotId);
        });
        ON_CALL(*this, GetRequestedActionResult(_, _, _, _))
            .WillByDefault([&api](unsigned handle, unsigned& code, unsigned& value, bool release) {
                return api.Query(handle, code, value, release);
            });
        ON_CALL(*this, GetSlotCount()).WillByDefault([&api] { return api.SlotCount(); });
        ON_CALL(*this, GetConstSlot(_, _)).WillByDefault([&api](unsigned index, bool) { return api.Slot(index); });
        ON_CALL(*this, IsReady()).WillByDefault([&api] { return api.ready.load(); });
        ON_CALL(*this, GetActiveSlot()).WillByDefault([&api] { return api.activeSlot.load(); });
        // By default there is no program list. The test that needs a library replaces this action
        // with its own.
        ON_CALL(*this, GetProgramList(_)).WillByDefault(::testing::Return(false));
    }
};

// The data image is global and outlives a single test, so it is emptied before and after each one.
// The changed marks are cleared after the fill, so that a later IsChanged() speaks only of what
// the server did. The unit flag goes back to English.
void ResetImage()
{
    using namespace AutomationData;
    WeldFbValues.Fill(0);
    WeldFbValues.ClearChanged();
    SequenceFbValues.Fill(0);
    SequenceFbValues.ClearChanged();
    SequenceCommandValues.Fill(0);
    SequenceCommandValues.ClearChanged();
    ATLConfigFbValues.Fill(0);
    ATLConfigFbValues.ClearChanged();
    gMetricUnits = false;
}

bool SameField(const Field& a, const Field& b)
{
    return a.token == b.token && a.unit == b.unit && a.value == b.value && a.extra == b.extra;
}

// Compares the first field_count entries in order, so the sequence of the fields is checked as
// well as their content.
void ExpectFields(const KavenorMachineSlot& slot, std::initializer_list<Field> expected)
{
    // A failed ASSERT leaves only this helper and the calling test goes on. It also keeps the loop
    // from comparing fields beyond those the slot reports.
    ASSERT_EQ(slot.field_count, expected.size());
    std::size_t i = 0;
    for (const Field& f : expected) {
        const Field& got = slot.fields[i];
        EXPECT_TRUE(SameField(got, f)) << "field " << i << ": got {" << got.token << ", " << got.unit << ", "
                                       << got.value << ", " << got.extra << "}, expected {" << f.token << ", "
                                       << f.unit << ", " << f.value << ", " << f.extra << "}";
        ++i;
    }
}

// Finds the first item with the key, or null if there is none. The pointer goes into the vector,
// so it must not be used after items are added. Callers that dereference it directly have inserted
// the key themselves.
const Kavenor::PSCommandItem* Item(const std::vector<Kavenor::PSCommandItem>& items, PSValues_e key)
{
    for (const auto& item : items)
        if (item.key == static_cast<uint32_t>(key)) return &item;
    return nullptr;
}

// ---- Handlers called directly (no worker thread) ----------------------------

class PSCommandServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetImage();
        machine.DelegateTo(api);
        queue = std::make_shared<QueueProtected<KavenorApi::QueuedCommand>>();
    }
    void TearDown() override
    {
        // The server goes first. In the worker tests this ends the thread, which could otherwise
        // still write to the image while it is being emptied.
        server.reset();
        ResetImage();
    }

    // Builds the server on first use, so a test can set up the model, the unit flag and its gmock
    // expectations beforehand. Later calls return the same server, which therefore carries over
    // from one table case to the next.
    PSCommandServer& Server()
    {
        if (!server) {
            PSCommandServerOptions options;
            options.busSocketPath = scratch.File("no-broker.sock");
            options.sleep = clock.Sleep();
            // Without the worker the handlers run on the test thread. Nothing happens between two
            // calls, and virtual time moves only inside a call.
            options.startWorker = false;
            server = std::make_unique<PSCommandServer>(&machine, queue, options);
        }
        return *server;
    }

    // The members are destroyed in reverse order: server, queue, machine, model, clock. Each of
    // them is thus gone before the things it points to.
    ScratchDir scratch;
    VirtualClock clock;
    FakeApi api{clock};
    NiceMock<MockMachine> machine;
    std::shared_ptr<QueueProtected<KavenorApi::QueuedCommand>> queue;
    std::unique_ptr<PSCommandServer> server;
};

TEST_F(PSCommandServerTest, WriteSendsModesThenValuesToTheActiveSlotAndAppliesTheAnswer)
{
    AutomationData::gMetricUnits = true;
    // A slot other than the first shows that the server asks for the active slot instead of
    // assuming memory 1.
    api.activeSlot = kSlot1 + 2;
    api.answers = {{1566, 100}, {1691, 49162}};  // the machine keeps what it was sent

    PSCommand command(PSCommandType_e::Write);
    command.InsertValue(PSValues_e::WFS, 254);  // metric: 254 / 2.54
    command.InsertValue(PSValues_e::Voltage, 235);
    command.InsertMode(PSValues_e::PreflowEnable, 1);
    command.InsertMode(PSValues_e::CraterMode, 1);
    // Preparing belongs to selecting a memory slot; sending a slot list must do without it.
    EXPECT_CALL(machine, PrepareSlotAction()).Times(0);

    ASSERT_TRUE(Server().HandlePSCommand(command));

    const auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The modes and the values travel as two entries of one request, modes first, and both address
    // the same slot.
    ASSERT_EQ(requests[0].slots.size(), 2u);
    EXPECT_EQ(requests[0].slots[0].slot_id, kSlot1 + 2);
    EXPECT_EQ(requests[0].slots[1].slot_id, kSlot1 + 2);
    // A mode's 1 is not sent as 1 but as a code that depends on the mode: 49158 for PreflowEnable
    // and 49162 for CraterMode.
    ExpectFields(requests[0].slots[0], {{1669, 513, 49158, 49157}, {1691, 513, 49162, 49157}});
    // In metric mode the wire speed 254 goes out as 254 / 2.54 = 100. The voltage has no length
    // unit and is sent as 235, unchanged.
    ExpectFields(requests[0].slots[1], {{1566, 552, 100, 100}, {1542, 533, 235, 100}});
    EXPECT_TRUE(api.Free()) << "the finished action was not released";

    // The answer, read-converted (100 in/min is 254 cm/min), is in the
    // command and in the image.
    EXPECT_TRUE(command.m_ResponseValid);
    EXPECT_EQ(Item(command.m_Values, PSValues_e::WFS)->value, 254);
    // Token 1669 has no entry in answers, so the model echoes the 49158 it was sent, and the read
    // conversion turns that back into 1.
    EXPECT_EQ(Item(command.m_Modes, PSValues_e::PreflowEnable)->value, 1);
    EXPECT_EQ(Item(command.m_Modes, PSValues_e::CraterMode)->value, 1);
    using namespace AutomationData;
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 254);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetVoltage), 235);
    EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::PreflowEnable), 1);
    EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::CraterMode), 1);
    // A write updates the feedback blocks only. If the robot's own command block were marked
    // changed, the answer would look like a new order from the robot.
    EXPECT_FALSE(SequenceCommandValues.IsChanged());
}

TEST_F(PSCommandServerTest, WriteWithAnInvalidItemSendsNothing)
{
    struct Case {
        const char* what;
        uint32_t key;
        bool valid;
        bool asMode;
    };
    // Each case adds one bad item to a command that is otherwise fine. A single bad item must stop
    // the whole command, including the valid wire speed and mode.
    const Case cases[] = {
        {"key 35", 35, true, false},
        {"item marked invalid", static_cast<uint32_t>(PSValues_e::Voltage), false, false},
        {"key without a slot field", static_cast<uint32_t>(PSValues_e::MemoryNumber), true, false},
        {"invalid mode", 40, true, true},
    };
    // Set before the loop, so it holds for all the cases: one slot-list request in any of them
    // fails the test.
    EXPECT_CALL(machine, RequestAction(_, ::testing::A<const KavenorMachineSlotList&>())).Times(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PSCommand command(PSCommandType_e::Write);
        command.InsertValue(PSValues_e::WFS, 200);
        command.InsertMode(PSValues_e::PreflowEnable, 1);
        auto& list = c.asMode ? command.m_Modes : command.m_Values;
        list.push_back({"bad", c.key, 5, c.valid});
        EXPECT_FALSE(Server().HandlePSCommand(command));
        EXPECT_FALSE(command.m_ResponseValid);
    }
    EXPECT_EQ(AutomationData::WeldFbValues.Get(AutomationData::WeldFbValues_e::PresetWFS), 0);
}

TEST_F(PSCommandServerTest, ReadAsksForEachReadableFieldAndConvertsTheAnswer)
{
    // The raw values differ from the expected ones by a scale that depends on the field: 500 reads
    // as arc length 100, 500 as arc control 25, and 250 as start arc length 50. Code 49158 reads
    // as 1.
    api.answers = {{1575, 500}, {1649, 500}, {1669, 49158}, {1597, 250}};
    PSCommand command(PSCommandType_e::Read);
    command.InsertValue(PSValues_e::ArcLength, 0);
    command.InsertValue(PSValues_e::MemoryNumber, 7);  // no slot field: skipped
    command.InsertValue(PSValues_e::ArcControl, 0);
    command.InsertValue(PSValues_e::PreflowEnable, 0);
    command.InsertValue(PSValues_e::StartArcLength, 0);
    command.m_Values.push_back({"beyond", 60, 9, true});

    ASSERT_TRUE(Server().HandlePSCommand(command));

    const auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Five items are inserted through keys and lists, but only the four with a slot field are
    // asked for, in the order of the command and without gaps for those skipped.
    ASSERT_EQ(requests[0].slots.size(), 1u);
    EXPECT_EQ(requests[0].slots[0].slot_id, kSlot1);
    ExpectFields(requests[0].slots[0],
                 {{1575, 1023, 0, 0}, {1649, 1023, 0, 0}, {1669, 1023, 49157, 49157}, {1597, 1023, 0, 0}});

    EXPECT_TRUE(command.m_ResponseValid);
    EXPECT_EQ(Item(command.m_Values, PSValues_e::ArcLength)->value, 100);
    EXPECT_EQ(Item(command.m_Values, PSValues_e::ArcControl)->value, 25);
    EXPECT_EQ(Item(command.m_Values, PSValues_e::PreflowEnable)->value, 1);
    EXPECT_EQ(Item(command.m_Values, PSValues_e::StartArcLength)->value, 50);
    const auto* skipped = Item(command.m_Values, PSValues_e::MemoryNumber);
    // An item that cannot be read does not fail the command. It is marked invalid and its old
    // value, here 7, is cleared, so the sender cannot take its own number for an answer.
    EXPECT_FALSE(skipped->valid);
    EXPECT_EQ(skipped->value, 0);
    EXPECT_FALSE(command.m_Values.back().valid);
    EXPECT_EQ(command.m_Values.back().value, 0);

    using namespace AutomationData;
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetArcLen), 100);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetArcCon), 25);
    EXPECT_TRUE(WeldFbValues.IsChanged());
    EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::PreflowEnable), 1);
    EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::StartArcLength), 50);
    // A plain read leaves the robot's own sequence block alone.
    EXPECT_EQ(SequenceCommandValues.Get(SequenceCommandValues_e::StartArcLength), 0);
}

// The robot's block starts from the answer without being marked changed; an
// element the robot wrote and that is still on its way, or that it wrote
// after the read was asked for (and that is already sent), keeps the robot's
// value.
TEST_F(PSCommandServerTest, ReadInitAlsoLoadsTheRobotSequenceBlockWithoutMarkingItChanged)
{
    using namespace AutomationData;
    // The three ways a robot write can relate to the read: none, made and still marked changed, or
    // made after the request and already taken for sending, so that only the write mark still
    // tells of it.
    enum class Robot { Silent, WrotePending, WroteAfterRequestAndSent };
    const struct {
        const char* name;
        Robot robot;
        uint16_t preflowTime;
        bool changed;
    } cases[] = {
        {"no robot write", Robot::Silent, 30, false},
        {"robot write pending", Robot::WrotePending, 55, true},
        {"robot write after the request, sent", Robot::WroteAfterRequestAndSent, 55, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceCommandValues.Fill(0);
        SequenceCommandValues.ClearChanged();
        // Taken before the robot's write, as it would be when the read is queued. The handler
        // receives it and can tell that PreflowTime was written later than the request.
        const uint64_t requested = SequenceCommandValues.WriteMark();
        if (c.robot != Robot::Silent) {
            ASSERT_TRUE(SequenceCommandValues.Set(SequenceCommandValues_e::PreflowTime, uint16_t{55}));
        }
        // Taking the block clears its changed mark. In this case the changed flag alone would no
        // longer protect the robot's 55 from the answer's 30.
        if (c.robot == Robot::WroteAfterRequestAndSent) SequenceCommandValues.TakeIfChanged();
        api.answers = {{1588, 30}, {1693, 7}, {1566, 400}};
        PSCommand command(PSCommandType_e::ReadInit);
        command.InsertValue(PSValues_e::PreflowTime, 0);
        command.InsertValue(PSValues_e::SequenceValue21, 0);
        command.InsertValue(PSValues_e::WFS, 0);

        ASSERT_TRUE(Server().HandlePSCommand(command, requested));

        // The feedback block always shows what the power source reported, 30, even where the
        // robot's block keeps its 55.
        EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::PreflowTime), 30);
        EXPECT_EQ(SequenceCommandValues.Get(SequenceCommandValues_e::PreflowTime), c.preflowTime);
        // The protection is per element: the robot wrote PreflowTime only, so SequenceValue21
        // takes the answer 7 in every case.
        EXPECT_EQ(SequenceCommandValues.Get(SequenceCommandValues_e::SequenceValue21), 7);
        EXPECT_EQ(SequenceCommandValues.IsChanged(), c.changed);
        EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 400);
    }
}

// Wire speeds and the retract distance come back in the robot's unit, in
// the command (and so on the bus) and in the image; written back unchanged
// they reach the power source as the value it reported.
TEST_F(PSCommandServerTest, LengthReadBacksAreInTheRobotUnit)
{
    using namespace AutomationData;
    namespace SEQ = SequenceValues_e;
    struct Length {
        PSValues_e key;
        uint16_t token;
        uint16_t atPowerSource;
        int32_t english, metric;
        std::size_t element;  // in the sequence blocks; SIZE_MAX: a weld preset
    };
    // The metric column is the power source's value times 2.54, rounded: 301 gives 764.54, so 765,
    // and 13 gives 33.02, so 33. The way back needs rounding too: 33 / 2.54 is 12.99, which
    // truncation would turn into 12.
    const Length lengths[] = {
        {PSValues_e::WFS, 1566, 301, 301, 765, SIZE_MAX},
        {PSValues_e::RunInWFS, 1589, 301, 301, 765, SEQ::RunInWFS},
        {PSValues_e::StartWFS, 1595, 333, 333, 846, SEQ::StartWFS},
        {PSValues_e::RetractDistance, 1698, 13, 13, 33, SEQ::RetractDistance},
        {PSValues_e::ProfilePulseWFS, 1601, 307, 307, 780, SEQ::ProfilePulseWFS},
    };
    for (const bool metric : {false, true}) {
        SCOPED_TRACE(metric ? "metric" : "English");
        // Must come before the unit flag is set, because it puts the flag back to false.
        ResetImage();
        gMetricUnits = metric;
        api.answers.clear();
        PSCommand read(PSCommandType_e::ReadInit);
        for (const Length& l : lengths) {
            api.answers[l.token] = l.atPowerSource;
            read.InsertValue(l.key, 0);
        }
        ASSERT_TRUE(Server().HandlePSCommand(read));

        PSCommand write(PSCommandType_e::Write);
        for (const Length& l : lengths) {
            SCOPED_TRACE(l.token);
            // What the robot should see: the converted number in metric mode, the power source's
            // own number in English mode.
            const int32_t robot = metric ? l.metric : l.english;
            const auto* item = Item(read.m_Values, l.key);
            ASSERT_TRUE(item->valid);
            EXPECT_EQ(item->value, robot);
            if (l.element == SIZE_MAX) {
                EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), robot);
            } else {
                EXPECT_EQ(SequenceFbValues.Get(l.element), robot);
                EXPECT_EQ(SequenceCommandValues.Get(l.element), robot);
            }
            write.InsertValue(l.key, robot);
        }

        api.answers.clear();  // the machine answers what it was sent
        ASSERT_TRUE(Server().HandlePSCommand(write));
        // The command holds values and no modes, and the values are the last slot entry of a
        // request, so back() finds them.
        const KavenorMachineSlot sent = api.Requests().back().slots.back();
        ASSERT_EQ(sent.field_count, std::size(lengths));
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            EXPECT_EQ(sent.fields[i].value, lengths[i].atPowerSource) << lengths[i].token;
            // The echoed answer is converted again on its way into the written command, so a
            // metric 765 goes out as 301 and comes back as 765.
            EXPECT_EQ(write.m_Values[i].value, metric ? lengths[i].metric : lengths[i].english);
        }
    }
}

TEST_F(PSCommandServerTest, AnsweredFieldsThatAreNotTheRequestedOnesAreNotApplied)
{
    using namespace AutomationData;
    // Both tokens are present with good values, just in each other's place. The server must notice
    // that the token at a position is not the one it asked for there, or wire speed and voltage
    // would be swapped.
    api.reverseAnswer = true;
    api.answers = {{1566, 300}, {1542, 190}};
    PSCommand write(PSCommandType_e::Write);
    write.InsertValue(PSValues_e::WFS, 300);
    write.InsertValue(PSValues_e::Voltage, 190);
    PSCommand read(PSCommandType_e::Read);
    read.InsertValue(PSValues_e::WFS, 0);
    read.InsertValue(PSValues_e::Voltage, 0);

    // The action itself finished, so the command counts as carried out. That the answer does not
    // match shows only in m_ResponseValid and in the items.
    EXPECT_TRUE(Server().HandlePSCommand(write));
    EXPECT_FALSE(write.m_ResponseValid);
    EXPECT_TRUE(Server().HandlePSCommand(read));
    for (const auto* command : {&write, &read})
        for (const auto& item : command->m_Values) EXPECT_FALSE(item.valid) << item.label;
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 0);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetVoltage), 0);
}

TEST_F(PSCommandServerTest, UnitsAndMarketAnswerSetTheConfigurationAndMetricFlag)
{
    using namespace AutomationData;
    struct Case {
        uint16_t units, market;
        uint16_t expectUnits, expectMarket;
        bool metric;
    };
    // Code 49158 reads as 1 and 49157 as 0. The two cases use opposite values, so mixing up units
    // and market would fail, and the second one checks that the metric flag is also taken back.
    for (const Case c : {Case{49158, 49157, 1, 0, true}, Case{49157, 49158, 0, 1, false}}) {
        SCOPED_TRACE(c.units);
        api.answers = {{2365, c.units}, {2310, c.market}};
        PSCommand command(PSCommandType_e::Read);
        command.InsertValue(PSValues_e::Units, 0);
        command.InsertValue(PSValues_e::Market, 0);
        ASSERT_TRUE(Server().HandlePSCommand(command));
        EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::Units), c.expectUnits);
        EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::Market), c.expectMarket);
        EXPECT_EQ(gMetricUnits.load(), c.metric);
        // Configuration read from the power source is filled in without marking the block changed.
        EXPECT_FALSE(ATLConfigFbValues.IsChanged());
    }
}

TEST_F(PSCommandServerTest, FailedSlotActionFailsTheCommandAndFreesTheApi)
{
    struct Case {
        const char* what;
        Result ends;
        bool reject;
        int runningPolls;
        bool releaseCancels;
    };
    // With 1000 polls the action outlasts the server's bounded wait. The last two cases differ in
    // what the release then finds: an action that stays held, or one that is dropped and answers
    // none, which must not pass for success.
    const Case cases[] = {
        {"action fails", kFailed, false, 2, false},
        {"request rejected", kData, true, 2, false},
        {"action never finishes", kData, false, 1000, false},
        {"unfinished action dropped by the release", kData, false, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model per case, since an action left held by one case would make the API busy for
        // the next. The clock is shared and runs on, so waits are measured as differences.
        FakeApi model(clock);
        machine.DelegateTo(model);
        model.listResult = c.ends;
        model.rejectRequests = c.reject;
        model.runningPolls = c.runningPolls;
        model.releaseCancels = c.releaseCancels;
        model.answers = {{1542, 250}};
        PSCommand command(PSCommandType_e::Write);
        command.InsertValue(PSValues_e::Voltage, 250);
        command.m_PublishResponse = true;

        const int64_t start = clock.Now();
        EXPECT_FALSE(Server().HandlePSCommand(command));
        if (c.reject) {
            // The handle 0 already says that no action exists, so polling for its result would
            // only hold up the next command.
            EXPECT_LT(clock.Now() - start, 10) << "a refused request has nothing to wait for";
        }
        EXPECT_FALSE(command.m_ResponseValid);
        EXPECT_EQ(AutomationData::WeldFbValues.Get(AutomationData::WeldFbValues_e::PresetVoltage), 0);
        // The action that never finishes stays held in the model whatever the server does, so the
        // release is checked only for cases that can end.
        if (c.runningPolls < 1000) {
            EXPECT_TRUE(model.Free());
        }
    }
    // The last case's model is gone by now. The mock must point at the fixture's model again
    // before anything else calls it.
    machine.DelegateTo(api);
}

TEST_F(PSCommandServerTest, BusyApiIsGivenUpOnAfterTheBoundedWait)
{
    // Zero releases means the foreign action never lets go, so both calls below run into their
    // limits.
    api.Stick(0);
    PSCommand write(PSCommandType_e::Write);
    write.InsertValue(PSValues_e::Voltage, 200);
    const int64_t start = clock.Now();
    EXPECT_FALSE(Server().HandlePSCommand(write));
    const int64_t slotListWait = clock.Now() - start;
    EXPECT_FALSE(Server().HandleMemoryChange(2));
    // The elapsed time since start includes the first command, whose share is taken off to leave
    // the memory change alone.
    const int64_t memoryWait = clock.Now() - start - slotListWait;

    // The server waits for the API to come free before it asks for anything, so no request or
    // selection was even tried.
    EXPECT_TRUE(api.Requests().empty());
    EXPECT_TRUE(api.Selections().empty());
    // About 150 ms for a slot list, about 1 s for a memory selection.
    EXPECT_GE(slotListWait, 140);
    EXPECT_LE(slotListWait, 160);
    EXPECT_GE(memoryWait, 990);
    EXPECT_LE(memoryWait, 1010);
}

TEST_F(PSCommandServerTest, SetMemorySelectsTheSlotAndWaitsForTheAction)
{
    // More polls than the default. The active slot changes only if the server keeps polling until
    // the action is done and then releases it.
    api.runningPolls = 5;
    // A selection is enclosed by one prepare and one finish call.
    EXPECT_CALL(machine, PrepareSlotAction()).Times(1);
    EXPECT_CALL(machine, FinishSlotAction()).Times(1);
    PSCommand command(PSCommandType_e::SetMemory);
    command.InsertValue(PSValues_e::MemoryNumber, 3);

    EXPECT_TRUE(Server().HandlePSCommand(command));
    EXPECT_EQ(api.Selections(), std::vector<unsigned>{kSlot1 + 2});
    EXPECT_EQ(api.activeSlot.load(), kSlot1 + 2);
    EXPECT_TRUE(api.Free());
}

TEST_F(PSCommandServerTest, SetMemoryOutcomes)
{
    struct Case {
        const char* what;
        int32_t memory;
        PSValues_e key;
        Result ends;
        bool reject;
        int runningPolls;
        bool releaseCancels;
        bool expect;
        bool selects;
    };
    // Memory 1 is already active, so it succeeds without a selection. Memories 0 and 9 and a wrong
    // first key fail before the machine is asked, while the other failures come after a selection
    // was tried.
    const Case cases[] = {
        {"slot already active", 1, PSValues_e::MemoryNumber, kDone, false, 2, false, true, false},
        {"action fails", 4, PSValues_e::MemoryNumber, kFailed, false, 2, false, false, true},
        {"request rejected", 4, PSValues_e::MemoryNumber, kDone, true, 2, false, false, true},
        {"action never finishes", 4, PSValues_e::MemoryNumber, kDone, false, 5000, false, false, true},
        {"unfinished action dropped by the release", 4, PSValues_e::MemoryNumber, kDone, false, 5000, true, false,
         true},
        {"memory 0", 0, PSValues_e::MemoryNumber, kDone, false, 2, false, false, false},
        {"memory 9", 9, PSValues_e::MemoryNumber, kDone, false, 2, false, false, false},
        {"first key is not the memory number", 4, PSValues_e::WFS, kDone, false, 2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApi model(clock);
        machine.DelegateTo(model);
        model.selectResult = c.ends;
        model.rejectRequests = c.reject;
        model.runningPolls = c.runningPolls;
        model.releaseCancels = c.releaseCancels;
        PSCommand command(PSCommandType_e::SetMemory);
        command.InsertValue(c.key, c.memory);
        // This second item would be a valid selection of another slot. It shows that the server
        // does not fall back on it when the first item is unusable, nor act on it when the first
        // needs no work.
        command.InsertValue(PSValues_e::MemoryNumber, 2);  // only the first item counts

        const int64_t start = clock.Now();
        EXPECT_EQ(Server().HandlePSCommand(command), c.expect);
        if (c.reject) {
            EXPECT_LT(clock.Now() - start, 10) << "a refused request has nothing to wait for";
        }
        EXPECT_EQ(!model.Selections().empty(), c.selects);
        // Holds for the successful case too, since its slot was active from the start. The failed
        // ones never reach a released done result, so the model leaves the slot alone.
        EXPECT_EQ(model.activeSlot.load(), kSlot1);
    }
    machine.DelegateTo(api);
}

TEST_F(PSCommandServerTest, CommandsThatCannotBeCarriedOutTouchNothing)
{
    struct Case {
        const char* what;
        uint32_t type;
        bool ready;
    };
    const Case cases[] = {
        {"power source not ready", static_cast<uint32_t>(PSCommandType_e::Write), false},
        {"feedback request", static_cast<uint32_t>(PSCommandType_e::FeedbackRequest), true},
        {"unknown type", 42, true},
        {"empty set memory", static_cast<uint32_t>(PSCommandType_e::SetMemory), true},
        {"program not in the library", static_cast<uint32_t>(PSCommandType_e::SetProgram), true},
    };
    // Both overloads are forbidden, so neither a slot list nor a slot selection may go out in any
    // case.
    EXPECT_CALL(machine, RequestAction(_, ::testing::A<const KavenorMachineSlotList&>())).Times(0);
    EXPECT_CALL(machine, RequestAction(_, _, _)).Times(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        api.ready = c.ready;
        PSCommandBase command;
        command.m_CommandType = c.type;
        // The target is a base object, so only the base part of the program command is copied. It
        // carries no program that the library could find.
        if (c.type == static_cast<uint32_t>(PSCommandType_e::SetProgram)) command = Kavenor::PSProgramCommand();
        // The item is valid on purpose, so the missing readiness is the only thing that can stop
        // this write.
        if (c.type == static_cast<uint32_t>(PSCommandType_e::Write)) command.m_Values.push_back({"WFS", 0, 100, true});
        EXPECT_FALSE(Server().HandlePSCommand(command));
    }
}

TEST_F(PSCommandServerTest, OnlyThePowerSourcesAnswerReachesTheImage)
{
    using namespace AutomationData;
    PSCommand notAnswered(PSCommandType_e::Read);
    // InsertValue makes a valid item, so m_ResponseValid is the only sign that 300 came from the
    // sender and not from the power source.
    notAnswered.InsertValue(PSValues_e::WFS, 300);  // valid item, but no answer yet
    PSCommand setMemory(PSCommandType_e::SetMemory);
    setMemory.InsertValue(PSValues_e::WFS, 300);
    // Marked as answered, yet a memory command is not a read or write of presets, so its values
    // must not reach the image.
    setMemory.m_ResponseValid = true;

    Server().HandlePSCommandResponse(nullptr);
    Server().HandlePSCommandResponse(&notAnswered);
    Server().HandlePSCommandResponse(&setMemory);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 0);
    EXPECT_FALSE(WeldFbValues.IsChanged());

    // Negative or invalid items of an answered command are not applied.
    PSCommand answered(PSCommandType_e::Read);
    answered.m_ResponseValid = true;
    // The keys are given as plain numbers to set value and validity freely: 0 is WFS, 1 Voltage
    // and 2 ArcLength. Only the last item is both valid and not negative.
    answered.m_Values.push_back({"WFS", 0, -1, true});
    answered.m_Values.push_back({"Voltage", 1, 200, false});
    answered.m_Values.push_back({"ArcLength", 2, 80, true});
    Server().HandlePSCommandResponse(&answered);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 0);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetVoltage), 0);
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetArcLen), 80);

    // Items the power source did not answer stay out of the image, even when
    // the sender marked them valid and answered.
    PSCommand nothingReadable(PSCommandType_e::Read);
    nothingReadable.m_Values.push_back({"MemoryNumber", 4, 3, true});
    nothingReadable.m_Modes.push_back({"PreflowTime", 6, 99, true});
    PSCommand emptyWrite(PSCommandType_e::Write);
    for (PSCommand* preset : {&nothingReadable, &emptyWrite}) {
        SCOPED_TRACE(preset->m_CommandType);
        preset->m_ResponseValid = true;
        // With nothing to ask for, the command succeeds without a request, but the flag the sender
        // set must be cleared. Otherwise the sender's 99 would pass for an answer.
        EXPECT_TRUE(Server().HandlePSCommand(*preset));
        EXPECT_FALSE(preset->m_ResponseValid);
    }
    EXPECT_TRUE(api.Requests().empty());
    // A read carries out its values list only; its modes are no answer.
    api.answers = {{1566, 120}};
    PSCommand readWithModes(PSCommandType_e::Read);
    readWithModes.InsertValue(PSValues_e::WFS, 0);
    readWithModes.m_Modes.push_back({"PreflowTime", 6, 99, true});
    EXPECT_TRUE(Server().HandlePSCommand(readWithModes));
    EXPECT_EQ(WeldFbValues.Get(WeldFbValues_e::PresetWFS), 120);
    // The mode item came in as valid. The read marks it invalid, which keeps its 99 out of the
    // sequence block.
    EXPECT_FALSE(readWithModes.m_Modes[0].valid);
    EXPECT_EQ(SequenceFbValues.Get(SequenceFbValues_e::PreflowTime), 0);
}

// ---- The worker thread -------------------------------------------------------

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so one that already holds returns at once. The
    // timeout is real time, unlike the waits of the server.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the same server with its own thread. Tests now talk to it through the queue and watch the
// model, the image or the bus, and must wait for results instead of reading them straight after a
// call.
class PSCommandServerWorkerTest : public PSCommandServerTest {
protected:
    void StartWorker(const std::string& busPath = "")
    {
        PSCommandServerOptions options;
        // Without a bus path the server gets a socket name in the scratch directory on which no
        // broker was started.
        options.busSocketPath = busPath.empty() ? scratch.File("no-broker.sock") : busPath;
        options.sleep = clock.Sleep();
        options.programLibraryDirectory = scratch.File("lib");
        options.programWebDirectory = scratch.File("www");
        std::filesystem::create_directories(options.programLibraryDirectory);
        // The thread starts inside the constructor, so the plain configuration members of the
        // model must be set before this call. Afterwards only its atomic members are changed.
        server = std::make_unique<PSCommandServer>(&machine, queue, options);
    }
    // Configuration reads the worker has made (slot lists asking for Units).
    std::size_t ConfigReads()
    {
        std::size_t reads = 0;
        // Refused unit reads are counted too, because the model records a request before it
        // decides on it.
        for (const auto& request : api.Requests())
            if (!request.slots.empty() && request.slots[0].field_count > 0 && request.slots[0].fields[0].token == 2365)
                ++reads;
        return reads;
    }
};

TEST_F(PSCommandServerWorkerTest, ReadsConfigurationAndProgramsEachTimeThePowerSourceBecomesReady)
{
    using namespace AutomationData;
    api.answers = {{2365, 49158}, {2310, 49157}};
    std::atomic<int> programListCalls{0};
    // Set after SetUp, so it takes the place of the default that reports no list.
    ON_CALL(machine, GetProgramList(_)).WillByDefault([&](KavenorMachineProgramList& list) {
        ++programListCalls;
        list.record_count = 1;
        list.records[0] = {4367, 0, 100, 35, 120, 300, 0, 49157};  // Orlind, steel, 0.035, 100% CO2
        // One 32-bit number that has to be split for the 16-bit slot fields: the selection below
        // carries 0x0001 in token 1873 and 0x2345 in token 1872.
        list.part_number[0] = 0x00012345;
        return true;
    });
    // A leftover value, to show that the configuration pass sets the fault element back to 0.
    ATLConfigFbValues.Set(ATLConfigFbValues_e::BistFaults, 5);

    StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return programListCalls.load() == 1; }));
    EXPECT_GE(clock.Now(), 5000) << "first pass before the start delay";
    EXPECT_EQ(ConfigReads(), 1u);
    // Waits for the flag to be set before looking at the configuration block, which the worker
    // fills on its own thread.
    EXPECT_TRUE(WaitUntil([] { return gMetricUnits.load(); }));
    EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::Units), 1);
    EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::Market), 0);
    EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::BistFaults), 0);

    // The library is in place: a program command selects program 1.
    Kavenor::PSProgramCommand program;
    program.Set(Kavenor::ProgramCommand_e::Proc, 1);
    program.Set(Kavenor::ProgramCommand_e::WT, 0);
    program.Set(Kavenor::ProgramCommand_e::WS, 1);
    program.Set(Kavenor::ProgramCommand_e::GT, 7);
    ASSERT_TRUE(queue->Push({program}));
    // The configuration read was the first request, so the second one must be the program
    // selection.
    ASSERT_TRUE(WaitUntil([&] { return api.Requests().size() == 2; }));
    const auto selection = api.Requests()[1];
    ASSERT_EQ(selection.slots.size(), 1u);
    ExpectFields(selection.slots[0],
                 {{1060, 512, 1, 0}, {1873, 512, 0x0001, 0}, {1872, 512, 0x2345, 0}, {1537, 513, 4659, 0},
                  {1584, 512, 1, 0}});

    // Not ready, then ready again: the initialisation runs once more.
    api.ready = false;
    const int64_t notReadySince = clock.Now();
    // Leaves the worker time to notice the loss. If readiness came back between two looks, the
    // server would see no change and would not initialise again.
    ASSERT_TRUE(WaitUntil([&] { return clock.Now() > notReadySince + 60; }));
    // The program list is fetched when the source becomes ready, not while it is away.
    EXPECT_EQ(programListCalls.load(), 1);
    api.ready = true;
    ASSERT_TRUE(WaitUntil([&] { return programListCalls.load() == 2; }));
    EXPECT_EQ(ConfigReads(), 2u);
}

// A unit read that fails leaves the units undetermined: commands with wire
// speeds or lengths wait (others do not) while the read is tried again, and
// go out in the units the power source then reports.
TEST_F(PSCommandServerWorkerTest, LengthCommandsWaitForASuccessfulUnitRead)
{
    using namespace AutomationData;
    // The flag alone does not show whether the units are known. After a failed read the server
    // must not rely on this old value.
    gMetricUnits = true;  // as an earlier connection left it
    api.unitReadFailures = 2;
    api.answers = {{2365, 49158}, {2310, 49157}, {1589, 301}};
    PSCommand voltage(PSCommandType_e::Write);
    voltage.InsertValue(PSValues_e::Voltage, 190);
    PSCommand readInit(PSCommandType_e::ReadInit);
    readInit.InsertValue(PSValues_e::PreflowTime, 0);
    // One length among the items is enough to hold back the whole command, including the preflow
    // time, which would not need the units.
    readInit.InsertValue(PSValues_e::RunInWFS, 0);
    PSCommand wfs(PSCommandType_e::Write);
    wfs.InsertValue(PSValues_e::WFS, 846);
    // Queued before the worker exists, so the commands have a fixed order and the request sequence
    // below can be compared exactly.
    for (const PSCommand* command : {&voltage, &readInit, &wfs}) ASSERT_TRUE(queue->Push({*command}));

    StartWorker();
    const auto firstToken = [](const KavenorMachineSlotList& r) {
        // Looks at the last slot because the values come after any modes. An empty request gives
        // 0, which matches none of the expected tokens.
        return r.slots.empty() || r.slots.back().field_count == 0 ? 0 : r.slots.back().fields[0].token;
    };
    ASSERT_TRUE(WaitUntil([&] {
        const auto requests = api.Requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return firstToken(r) == 1566; });
    }));

    // In order: unit read (refused), voltage, unit read (refused), unit read,
    // the sequence read, the wire speed.
    std::vector<uint16_t> order;
    uint16_t sentWfs = 0;
    for (const auto& request : api.Requests()) {
        order.push_back(firstToken(request));
        if (order.back() == 1566) sentWfs = request.slots.back().fields[0].value;
    }
    // The voltage goes out between the two refused reads. The sequence read and the wire speed
    // follow only after the third unit read has been accepted, and they keep their queue order.
    EXPECT_EQ(order, (std::vector<uint16_t>{2365, 1542, 2365, 2365, 1588, 1566}));
    // The metric 846 becomes 846 / 2.54 = 333.07, sent as 333. In the other direction the run-in
    // speed 301 is loaded as 765.
    EXPECT_EQ(sentWfs, 333);
    EXPECT_EQ(SequenceCommandValues.Get(SequenceCommandValues_e::RunInWFS), 765);
    EXPECT_EQ(ATLConfigFbValues.Get(ATLConfigFbValues_e::Units), 1);
    EXPECT_TRUE(gMetricUnits.load());
}

TEST_F(PSCommandServerWorkerTest, StuckApiIsReleasedAfterAboutFiveSeconds)
{
    // The sink refers to the stream without owning it, so the stream is declared first and lives
    // until the log text has been read.
    auto stream = std::make_shared<std::ostringstream>();
    g_Logger =
        std::make_shared<spdlog::logger>("Automation", std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
    api.Stick(2);  // the second forced release frees it

    StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return api.Free(); }));
    // Both times are virtual and taken by the model itself, so the delay until the test thread
    // notices the release does not matter.
    const int64_t busyFor = api.FirstReleaseMs() - api.FirstBusyMs();
    EXPECT_EQ(api.ForcedReleases(), 2);

    // Once free, queued commands are carried out again.
    PSCommand write(PSCommandType_e::Write);
    write.InsertValue(PSValues_e::Voltage, 180);
    ASSERT_TRUE(queue->Push({write}));
    // Token 1542 is the voltage. Seeing it proves that the worker went back to its normal passes
    // after the recovery.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& r : api.Requests())
            if (!r.slots.empty() && r.slots[0].field_count > 0 && r.slots[0].fields[0].token == 1542) return true;
        return false;
    }));

    // Destroying the server first ends the worker, so nothing is logging any more when the logger
    // is dropped and the text is read.
    server.reset();
    g_Logger.reset();
    // The first busy answer comes from the configuration read, about 150 ms
    // before the busy count starts; the count itself covers about 5 s.
    EXPECT_GE(busyFor, 5000);
    EXPECT_LE(busyFor, 5300);
    const std::string log = stream->str();
    EXPECT_NE(log.find("PSCommandServer - API busy for more than 5s."), std::string::npos) << log;
    // The first release still finds the action running, 3, and the second finds nothing held, 0.
    // The attempts are numbered from 1.
    EXPECT_NE(log.find("PSCommandServer - API busy > 5s - Attempt 1 release - action_result: 3"), std::string::npos);
    EXPECT_NE(log.find("PSCommandServer - API busy > 5s - Attempt 2 release - action_result: 0"), std::string::npos);
    EXPECT_NE(log.find("PSCommandServer - API recovered!"), std::string::npos);
}

// With nothing queued the worker waits for a push, looking at the power
// source now and then, instead of a pass every cycle; queued commands still
// go out no closer together than one cycle.
TEST_F(PSCommandServerWorkerTest, IdleWorkerWaitsForCommandsAndPacesThem)
{
    // Keeps the configuration read from adding running polls, so the queries counted later belong
    // to the idle worker.
    api.runningPolls = 0;  // every action finishes at its first poll
    api.answers = {{2365, 49157}, {2310, 49157}};
    StartWorker();
    // Also waits for the release, so that no query of the configuration action falls into the idle
    // period.
    ASSERT_TRUE(WaitUntil([&] { return ConfigReads() == 1 && api.Free(); }));

    const int64_t idleFrom = clock.Now();
    const int64_t queriesBefore = api.Queries();
    ASSERT_TRUE(WaitUntil([&] { return clock.Now() >= idleFrom + 3000; }));
    const int64_t queries = api.Queries() - queriesBefore;
    const int64_t idleFor = clock.Now() - idleFrom;
    // At most one query per 50 ms of virtual time: for 3000 ms that is no more than 60. The
    // measured time is used because the clock may run past 3000 before the test thread looks.
    EXPECT_LE(queries * 50, idleFor) << queries << " queries of the machine API in " << idleFor << " ms idle";

    const std::size_t before = api.Requests().size();
    for (int16_t voltage : {180, 190, 200}) {
        PSCommand write(PSCommandType_e::Write);
        write.InsertValue(PSValues_e::Voltage, voltage);
        ASSERT_TRUE(queue->Push({write}));
    }
    ASSERT_TRUE(WaitUntil([&] { return api.Requests().size() == before + 3; }));
    const std::vector<int64_t> sent = api.RequestTimes();
    // Starts at the second voltage command, so the gap between the idle period and the first one
    // is not checked. Pushed together, the three must still leave at least one cycle apart.
    for (std::size_t i = before + 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i] - sent[i - 1], PSCommandServer::kCycle.count()) << "command " << i;
}

TEST_F(PSCommandServerWorkerTest, PublishesAnsweredCommandsThatAskForIt)
{
    Kavenor::BusBroker broker;
    const std::string busPath = scratch.File("bus.sock");
    ASSERT_EQ(broker.Start(busPath), 0);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> types;
    std::vector<PSCommand> received;
    // Declared after the mutex and the vectors its callback uses, so it is destroyed before them.
    Kavenor::EventClient subscriber;
    ASSERT_EQ(subscriber.Connect(busPath), 0);
    // The subscription is in place before the worker starts, so the first message published cannot
    // be missed.
    ASSERT_EQ(subscriber.Subscribe(
                  PSCommandServer::kResponseChannel,
                  [&](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
                      std::lock_guard lock(mutex);
                      types.push_back(message->TypeName());
                      // The callback runs outside the test's control, so it copies the command
                      // under the lock and the test never keeps the message pointer.
                      if (auto* command = dynamic_cast<PSCommandBase*>(message)) received.emplace_back(*command);
                      arrived.notify_all();
                  },
                  nullptr),
              0);
    api.answers = {{1566, 300}, {1542, 190}};

    // The first command does not ask to be published; the queue keeps the
    // order, so the first message must be the second command.
    PSCommand quiet(PSCommandType_e::Read);
    quiet.InsertValue(PSValues_e::WFS, 0);
    PSCommand asks(PSCommandType_e::Read);
    asks.InsertValue(PSValues_e::Voltage, 0);
    // This item cannot be read. It must still arrive with the message, marked invalid, so that the
    // receiver sees what was not answered.
    asks.InsertValue(PSValues_e::MemoryNumber, 0);
    asks.m_PublishResponse = true;
    ASSERT_TRUE(queue->Push({quiet}));
    ASSERT_TRUE(queue->Push({asks}));
    StartWorker(busPath);

    std::unique_lock lock(mutex);
    // The wait gives up the mutex, which lets the callback in, and holds it again for the checks
    // that follow.
    ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return !received.empty(); }));
    EXPECT_EQ(types[0], "PSCommand");
    const PSCommand& answer = received[0];
    EXPECT_TRUE(answer.m_ResponseValid);
    EXPECT_TRUE(answer.m_PublishResponse);
    ASSERT_EQ(answer.m_Values.size(), 2u);
    EXPECT_EQ(answer.m_Values[0].key, static_cast<uint32_t>(PSValues_e::Voltage));
    EXPECT_EQ(answer.m_Values[0].value, 190);
    EXPECT_TRUE(answer.m_Values[0].valid);
    EXPECT_FALSE(answer.m_Values[1].valid);
    // Needed before the shutdown below: a callback waiting for the mutex could otherwise block
    // while the subscriber is being disconnected.
    lock.unlock();
    // Both were carried out; only the second was published.
    EXPECT_EQ(AutomationData::WeldFbValues.Get(AutomationData::WeldFbValues_e::PresetWFS), 300);
    server.reset();
    subscriber.Disconnect();
    // Checked after the server is gone and the subscriber is disconnected, so the count is final
    // and can be read without the mutex.
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(PSCommandServerWorkerTest, WorkerEndsWhenTheProcessStopsOrTheQueueIsGone)
{
    for (const bool dropQueue : {false, true}) {
        SCOPED_TRACE(dropQueue ? "queue destroyed" : "running flag cleared");
        queue = std::make_shared<QueueProtected<KavenorApi::QueuedCommand>>();
        StartWorker();
        ASSERT_TRUE(WaitUntil([&] { return clock.Now() > 5100; }));  // past the start delay
        EXPECT_TRUE(server->IsWorkerRunning());
        if (dropQueue) {
            // Drops the test's reference. The worker can end this way only if the server does not
            // keep the queue alive through a lasting reference of its own.
            queue.reset();
        } else {
            g_Running = false;
        }
        EXPECT_TRUE(WaitUntil([&] { return !server->IsWorkerRunning(); }));
        // The running flag is global to the process. Left false, it would end the workers of the
        // next round and of later tests at once.
        g_Running = true;
        server.reset();
    }
}

TEST_F(PSCommandServerWorkerTest, DestroyingTheServerStopsTheWorkerDuringTheStartDelay)
{
    // The real clock: the destructor must cut the 5 s start delay short.
    PSCommandServerOptions options;
    // No sleep function is given here, so the server uses its own real waiting, which the virtual
    // clock replaces in the other tests.
    options.busSocketPath = scratch.File("no-broker.sock");
    const auto start = std::chrono::steady_clock::now();
    server = std::make_unique<PSCommandServer>(&machine, queue, options);
    EXPECT_TRUE(server->IsWorkerRunning());
    server.reset();
    // Well below the 5 s delay but with room for a slow machine: a destructor that waited the
    // delay out would fail, one that wakes the worker passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
