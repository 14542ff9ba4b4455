// The automation thread: monitor and state machine every 5 ms, start of the
// fieldbus servers once the state machine is running.

#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "automation/AutomationConfig.h"
#include "automation/AutomationMonitor.h"
#include "automation/AutomationShim.h"
#include "automation/AutomationStateMachine.h"
#include "automation/Diagnostics.h"
#include "automation/EventLog.h"
#include "boardlink/CarrierSerialLink.h"
#include "containers/RobotLink.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/JsonFile.h"
#include "util/Log.h"
#include "util/SystemHelpers.h"

namespace {
// Loads the robot and fieldbus settings, then runs the monitor, the state machine and the
// diagnostics in one loop until g_Running clears. The settings go into shared variables before the
// loop, and the loop starts the enabled servers once, when the state machine allows it. A later
// Modbus connection ends EtherNet/IP. The period below goes to the monitor and the state machine
// as well as to the sleep, so changing it keeps their cycle counts in step.
constexpr uint32_t kCyclePeriodUs = 5000;
// Passes to wait for state Run before the fieldbus servers start anyway.
constexpr unsigned kMaxPassesBeforeStart = 8000;

// A value that is not a string counts as off, as any text but "1" does,
// and is reported: it is a mistake, not a choice.
bool IsOne(const cJSON* config, const char* key, const std::string& path)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config, key);
    if (item && !cJSON_IsString(item))
        Console("Configuration " + path + ": \"" + key + "\" is " + JsonTypeName(item) +
                ", not a string: counts as off");
    std::string value;
    // A missing key gives false without a report, and the comparison is exact: "1" is on, "true"
    // or "01" is off.
    return ReadStringFromJSON(config, key, &value) && value == "1";
}

// A whole number of seconds within the limits; anything else is reported and
// leaves the default.
int Seconds(const cJSON* config, const char* key, const std::string& path)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config, key);
    if (item == nullptr) return AutomationConfig::kDefaultModbusIdleTimeoutS;
    // The -1 only stands in for a non-number, which the type check below rejects as well.
    const double value = cJSON_IsNumber(item) ? item->valuedouble : -1;
    // The range test comes before the cast, so the value fits an int. 0 is accepted; 2.5 fails
    // because its floor is 2, and a quoted "30" fails as a string.
    if (cJSON_IsNumber(item) && value >= 0 && value <= AutomationConfig::kMaxModbusIdleTimeoutS &&
        value == std::floor(value))
        return static_cast<int>(value);
    std::ostringstream what;
    if (cJSON_IsNumber(item)) what << value;
    else what << JsonTypeName(item);
    Console("Configuration " + path + ": \"" + key + "\" is " + what.str() +
            ", not a whole number of seconds from 0 to " + std::to_string(AutomationConfig::kMaxModbusIdleTimeoutS) +
            ": the default " + std::to_string(AutomationConfig::kDefaultModbusIdleTimeoutS) + " s applies");
    return AutomationConfig::kDefaultModbusIdleTimeoutS;
}

}  // namespace

AutomationConfig LoadAutomationConfig(const std::string& path)
{
    AutomationConfig config;
    cJSON* tree = nullptr;
    if (!LoadFromAJSONFile(&tree, path)) {
        // cJSON_Delete accepts null, so this holds whether or not the failed load left a tree.
        cJSON_Delete(tree);
        Console("Configuration " + path +
                " not used: the defaults apply (Modbus on, EtherNet/IP on, robot model 0)");
        return config;
    }
    if (!cJSON_IsObject(tree))
        Console("Configuration " + path + " is " + JsonTypeName(tree) +
                ", not a JSON object: every key counts as off");
    // Only two models can be chosen: "2" gives the same result as a missing key. A file that loads
    // but lacks the enable keys turns both fieldbuses off, unlike a file that fails to load.
    config.robotModel = IsOne(tree, "robotModel", path);
    config.modbusEnabled = IsOne(tree, "modbusEnabled", path);
    config.eipEnabled = IsOne(tree, "eipEnabled", path);
    config.modbusIdleTimeoutS = Seconds(tree, "modbusIdleTimeoutS", path);
    cJSON_Delete(tree);
    return config;
}

namespace KavenorApi {

void AutomationShim::AutomationModuleRun()
{
    if (m_Client == nullptr) {
        Console("AutomationModuleRun thread init error - client pointer argument null! Exiting thread.");
        return;
    }
    {
        AutomationModule stateMachine(kCyclePeriodUs, this);

        const AutomationConfig config = LoadAutomationConfig(ResolvePath(BuiltinPath::kConfigFile));
        g_RobotModel = config.robotModel;
        s_ModbusEnabled = config.modbusEnabled;
        s_EipEnabled = config.eipEnabled;
        g_ModbusIdleTimeoutS = config.modbusIdleTimeoutS;

        g_WatchdogCounter = kWatchdogAlive;
        AutomationMonitor monitor(m_Client, kCyclePeriodUs);
        Diagnostics diagnostics(m_Client, EventLog::Process());

        bool started = false;
        unsigned passes = 0;
        while (g_Running) {
            // The sleep comes on top of the work, so a pass takes at least 5 ms and timeouts
            // counted in cycles run slightly long.
            std::this_thread::sleep_for(std::chrono::microseconds(kCyclePeriodUs));
            monitor.Tick();
            stateMachine.Run();
            CarrierSerialLink::WatchIndicators();
            diagnostics.Cycle(stateMachine.GetState());

            const AutomationState_e state = stateMachine.GetState();
            // 8000 passes are at least 40 s. After that NotConnected is enough to start, but a
            // running memory cycle still delays the servers until it ends.
            if (!started && (state == AutomationState_e::Run || passes >= kMaxPassesBeforeStart) &&
                state != AutomationState_e::CycleMemories) {
                if (s_EipEnabled && m_Fieldbus.startEip) m_Fieldbus.startEip();
                if (s_ModbusEnabled && m_Fieldbus.startModbus) m_Fieldbus.startModbus();
                started = true;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            // Counting stops at 8001, so the limit stays reached and the counter cannot wrap.
            if (passes <= kMaxPassesBeforeStart) ++passes;
            // A Modbus client takes over from EtherNet/IP for good.
            if (s_EipEnabled && s_ModbusEnabled && RobotLink::Modbus.IsConnected()) {
                if (m_Fieldbus.stopEip) m_Fieldbus.stopEip();
                // Clearing the flag makes the stop happen once; since started stays true,
                // EtherNet/IP does not return when the Modbus client leaves.
                s_EipEnabled = false;
            }
        }
        Console("AutomationModuleRun shutting down");
        LogInfo("AutomationModuleRun shutting down");
    }
}

}  // namespace KavenorApi
