#pragma once
// The event log: what an integrator wants to see happen, one readable line
// per event on the console and in the log, and the same event as one JSON
// object on "automation_event".
//
//   EventLog::Process().Post(Event{"robot_connected", "Modbus client 127.0.0.1:40112 connected"}
//                                .With("fieldbus", "modbus").With("peer", "127.0.0.1:40112"));
//
// Post may be called from any thread and never waits for the bus: it takes a
// short lock, stamps the event and appends it to a bounded queue (events
// beyond kCapacity are dropped and counted; the count is written with the
// next event that fits). Drain, called periodically by one publishing thread
// (the automation thread), writes and publishes what was queued.
//
// Folding: an event whose text equals the last written one is not written
// again but counted, for kFoldWindow from the first one; the count goes
// out as one event of kind "repeated" ("… repeated N times in T s") when a
// different event comes or the window is over. The next identical event
// after that is written again and starts a new window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Kavenor {
class EventClient;
class PSCommandBase;
}  // namespace Kavenor

// "2026-12-19T11:20:01.123Z"
std::string IsoTime(std::chrono::system_clock::time_point time);

struct Event {
    using Value = std::variant<std::string, int64_t, bool>;

    Event(std::string eventKind, std::string eventText) : kind(std::move(eventKind)), text(std::move(eventText)) {}

    std::string kind;
    std::string text;
    std::vector<std::pair<std::string, Value>> members;  // kind-specific members

    Event With(std::string name, std::string value) &&;
    Event With(std::string name, const char* value) &&;
    Event With(std::string name, int64_t value) &&;
    Event With(std::string name, bool value) &&;
};

// A command the queue had no room for, and one the command server could not
// carry out; members command (its type name) and commandType.
Event CommandDropped(const Kavenor::PSCommandBase& command);
Event CommandRefused(const Kavenor::PSCommandBase& command);

class EventLog {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* kChannel = "automation_event";
    static constexpr const char* kTypeName = "AutomationEvent";
    static constexpr std::size_t kCapacity = 256;
    static constexpr Clock::duration kFoldWindow = std::chrono::seconds(5);

    // What Drain does with each event; production writes the line and
    // publishes the JSON object.
    using Sink = std::function<void(const std::string& json, const std::string& line)>;

    explicit EventLog(std::function<Clock::time_point()> clock = Clock::now);

    // The daemon's event log.
    static EventLog& Process();

    void Post(Event event);
    // Hands every queued event, in order, to sink (and closes a fold that is
    // due). One thread at a time.
    void Drain(const Sink& sink);
    // Drain into the console, the log and, when client is not null, the bus.
    void Drain(Kavenor::EventClient* client);

private:
    struct Queued {
        Event event;
        std::chrono::system_clock::time_point time;
    };
    struct Fold {
        std::string text;  // of the last event written; "" = none
        uint32_t count = 0;
        Clock::time_point first{};  // of the first event of the series
        Clock::time_point last{};   // of the last repeat
    };

    // m_Mutex held. False when the queue was full (the event is counted).
    bool Push(Event event);
    void CloseFold();
    void CloseFoldIfOver(Clock::time_point now);

    const std::function<Clock::time_point()> m_Clock;
    std::mutex m_Mutex;
    std::deque<Queued> m_Queue;
    Fold m_Fold;
    uint64_t m_Dropped = 0;  // since the last event that fit
    uint64_t m_Seq = 0;      // Drain's thread only
};
