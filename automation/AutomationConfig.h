#pragma once
// The automation configuration file: which fieldbus servers run, and the
// robot model the EtherNet/IP application scales for.

#include <atomic>
#include <string>

// Robot model of the configuration file; written before any fieldbus thread starts.
extern std::atomic<bool> g_RobotModel;

struct AutomationConfig {
    bool robotModel = false;
    bool modbusEnabled = true;
    bool eipEnabled = true;
};

// Reads the file at path. A key counts as true only when its value is the
// string "1". A file that cannot be loaded gives the defaults above; a file
// that loads turns every missing key off.
AutomationConfig LoadAutomationConfig(const std::string& path);
