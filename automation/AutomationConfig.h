#pragma once
// The automation configuration file: which fieldbus servers run, and the
// robot model the EtherNet/IP application scales for.

#include <string>

struct AutomationConfig {
    bool robotModel = false;
    bool modbusEnabled = true;
    bool eipEnabled = true;
};

// Reads the file at path. A key counts as true only when its value is the
// string "1". A file that cannot be loaded gives the defaults above; a file
// that loads turns every missing key off.
AutomationConfig LoadAutomationConfig(const std::string& path);
