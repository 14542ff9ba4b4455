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
// string "1". A file that cannot be loaded (missing, not a regular file,
// over 1 MiB, unparsable) gives the defaults above; a file that loads turns
// every missing key off. One console line each reports a file not used
// (after the loader's line with the reason), a value that is not a string
// and a file that is not a JSON object.
AutomationConfig LoadAutomationConfig(const std::string& path);
