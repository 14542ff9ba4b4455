/*
 * Turns events posted by other threads into one readable line and one JSON object each. Post folds
 * repeats and appends to a bounded queue under m_Mutex; Drain swaps the whole queue out under the
 * same lock, then formats and hands over the entries with the lock released. Fold times come from
 * the injectable m_Clock, while the time stamps written out come from the system clock.
 */
#include "automation/EventLog.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>
#include <iterator>

#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/PSCommand.h"
#include "platform/eventbus/StatusMessages.h"
#include "util/Console.h"
#include "util/Log.h"

std::string IsoTime(std::chrono::system_clock::time_point time)
{
    // Seconds and milliseconds are split from one count so they cannot disagree: 1500 ms gives
    // second 1 and "500", written 1970-01-01T00:00:01.500Z.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

namespace {

void AddMember(cJSON* object, const std::string& name, const Event::Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        cJSON_AddStringToObject(object, name.c_str(), text->c_str());
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
        // cJSON stores numbers as double, so integers beyond 2^53 lose their lowest digits.
        cJSON_AddNumberToObject(object, name.c_str(), static_cast<double>(*number));
    } else {
        cJSON_AddBoolToObject(object, name.c_str(), std::get<bool>(value));
    }
}

std::string Tenths(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

namespace {

// The text names the type but not the values, so two Write commands with different values have
// equal text and fold together in Post. A type beyond the table, say 9, becomes "type 9".
Event CommandEvent(const char* kind, const Kavenor::PSCommandBase& command, const char* what)
{
    static constexpr const char* kNames[] = {"Read",       "ReadInit",  "Write",
                                             "FeedbackRequest", "SetProgram", "SetMemory",
                                             "ConnectionStatusRequest", "Reserved"};
    const uint32_t type = command.m_CommandType;
    const std::string name = type < std::size(kNames) ? kNames[type] : "type " + std::to_string(type);
    return Event{kind, name + " command " + what}.With("command", name).With("commandType", int64_t{type});
}

}  // namespace

Event CommandDropped(const Kavenor::PSCommandBase& command)
{
    return CommandEvent("command_dropped", command, "dropped: the command queue is full");
}

Event CommandRefused(const Kavenor::PSCommandBase& command)
{
    return CommandEvent("command_refused", command, "refused: not carried out by the power source");
}

Event Event::With(std::string name, std::string value) &&
{
    members.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}
// Without this overload a string literal would pick the bool overload, because pointer to bool is
// a built-in conversion and is preferred over constructing a std::string.
Event Event::With(std::string name, const char* value) && { return std::move(*this).With(std::move(name), std::string(value)); }
Event Event::With(std::string name, int64_t value) &&
{
    members.emplace_back(std::move(name), value);
    return std::move(*this);
}
Event Event::With(std::string name, bool value) &&
{
    members.emplace_back(std::move(name), value);
    return std::move(*this);
}

EventLog::EventLog(std::function<Clock::time_point()> clock) : m_Clock(std::move(clock)) {}

EventLog& EventLog::Process()
{
    static EventLog log;
    return log;
}

// With A at 0, 1 and 2 s and B at 3 s, the queue receives A, then "… repeated 2 times in 2.0 s
// (A)", then B.
void EventLog::Post(Event event)
{
    const Clock::time_point now = m_Clock();
    std::lock_guard lock(m_Mutex);
    // Before the comparison: an equal event that comes after the window must be written as a new
    // one, not counted.
    CloseFoldIfOver(now);
    if (!m_Fold.text.empty() && event.text == m_Fold.text) {
        ++m_Fold.count;
        m_Fold.last = now;
        return;
    }
    CloseFold();
    std::string text = event.text;
    // A dropped event starts no series: its repeats are not known to be written.
    if (Push(std::move(event))) m_Fold = {std::move(text), 0, now, now};
}

// Capacity 256: after a drop, 255 queued entries still refuse an event, while 254 leave room for
// both the notice and the event.
bool EventLog::Push(Event event)
{
    // With events dropped, one slot more is needed for the notice.
    if (m_Queue.size() + (m_Dropped != 0 ? 1 : 0) >= kCapacity) {
        ++m_Dropped;
        return false;
    }
    if (m_Dropped != 0) {
        const auto dropped = static_cast<int64_t>(m_Dropped);
        m_Queue.push_back({Event{"events_dropped", std::to_string(dropped) + " events dropped: the event queue was full"}
                               .With("count", dropped),
                           std::chrono::system_clock::now()});
        m_Dropped = 0;
    }
    m_Queue.push_back({std::move(event), std::chrono::system_clock::now()});
    return true;
}

void EventLog::CloseFold()
{
    if (m_Fold.count != 0) {
        const double seconds = std::chrono::duration<double>(m_Fold.last - m_Fold.first).count();
        const auto count = static_cast<int64_t>(m_Fold.count);
        Push(Event{"repeated", "… repeated " + std::to_string(count) + (count == 1 ? " time" : " times") + " in " +
                                   Tenths(seconds) + " s (" + m_Fold.text + ")"}
                 .With("repeatedText", m_Fold.text)
                 .With("count", count)
                 .With("seconds", Tenths(seconds)));
    }
    m_Fold = {};
}

// The window runs from the first event, so a steady stream still yields a summary and a fresh line
// about every 5 s.
void EventLog::CloseFoldIfOver(Clock::time_point now)
{
    if (!m_Fold.text.empty() && now - m_Fold.first >= kFoldWindow) CloseFold();
}

void EventLog::Drain(const Sink& sink)
{
    std::unique_lock lock(m_Mutex);
    CloseFoldIfOver(m_Clock());
    // Most cycles find nothing and allocate nothing (a deque allocates on
    // construction).
    if (m_Queue.empty()) return;
    std::deque<Queued> queued;
    queued.swap(m_Queue);
    // Released before the sink runs, so posting threads do not wait for output and a sink that
    // posts does not deadlock; its event goes to the next Drain.
    lock.unlock();
    for (const Queued& entry : queued) {
        cJSON* object = cJSON_CreateObject();
        cJSON_AddNumberToObject(object, "seq", static_cast<double>(++m_Seq));
        cJSON_AddStringToObject(object, "time", IsoTime(entry.time).c_str());
        cJSON_AddStringToObject(object, "kind", entry.event.kind.c_str());
        cJSON_AddStringToObject(object, "text", entry.event.text.c_str());
        for (const auto& [name, value] : entry.event.members) AddMember(object, name, value);
        char* json = cJSON_PrintUnformatted(object);
        cJSON_Delete(object);
        // cJSON_PrintUnformatted gives null when out of memory; the readable line still goes out.
        sink(json ? json : "{}", "Event " + entry.event.kind + ": " + entry.event.text);
        cJSON_free(json);
    }
}

void EventLog::Drain(Kavenor::EventClient* client)
{
    Drain([client](const std::string& json, const std::string& line) {
        Console(line);
        LogInfo("{}", line);
        // A lost event message is only lost on the bus: the line is in the log.
        if (client) client->Publish(kChannel, Kavenor::JsonMessage(kTypeName, json));
    });
}
