#pragma once
// Shared by the tests of the simulated hardware on the event bus.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"

namespace HwBusTest {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // upper bound of every wait; normally met in milliseconds

// The scratch root of this process, set as AUTOMATION_ROOT before anything
// resolves the environment, so that the default bus socket lies inside it.
// Made on first use, removed at exit.
class ScratchRoot {
public:
    static const std::string& Path()
    {
        static const ScratchRoot root;
        return root.m_Path;
    }
    ~ScratchRoot()
    {
        if (m_Path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }

private:
    ScratchRoot()
    {
        char pattern[] = "/tmp/am-hw-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        m_Path = made;
        std::filesystem::create_directories(m_Path + "/var");
        setenv("AUTOMATION_ROOT", m_Path.c_str(), 1);
    }
    std::string m_Path;
};

// The state messages a subscriber receives, in order: their JSON text,
// after the type name when withType is set.
class StateInbox {
public:
    explicit StateInbox(bool withType) : m_WithType(withType) {}
    Kavenor::EventClient::Callback Callback()
    {
        return [this](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
            auto* json = dynamic_cast<Kavenor::JsonMessage*>(message);
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(!json ? "not a JsonMessage" : m_WithType ? json->m_TypeName + " " + json->m_Json : json->m_Json);
            m_Arrived.notify_all();
        };
    }
    // The next message; "" when none came in time.
    std::string Next()
    {
        std::unique_lock lock(m_Mutex);
        if (!m_Arrived.wait_for(lock, kWait, [&] { return !m_Items.empty(); })) return "";
        std::string item = m_Items.front();
        m_Items.pop_front();
        return item;
    }

private:
    const bool m_WithType;
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::deque<std::string> m_Items;
};

}  // namespace HwBusTest
