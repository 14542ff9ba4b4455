#pragma once
// The automation configuration file: which fieldbus servers run, the robot
// model the EtherNet/IP application scales for, and how long a Modbus
// connection may go without a whole request.

#include <string>

struct AutomationConfig {
    bool robotModel = false;
    bool modbusEnabled = true;
    bool eipEnabled = true;
    int modbusIdleTimeoutS = kDefaultModbusIdleTimeoutS;

    static constexpr int kDefaultModbusIdleTimeoutS = 60;
    static constexpr int kMaxModbusIdleTimeoutS = 86400;
};

// Reads the file at path. A key counts as true only when its value is the
// string "1". A file that cannot be loaded (missing, not a regular file,
// over 1 MiB, unparsable) gives the defaults above; a file that loads turns
// every missing key off. "modbusIdleTimeoutS" is a number instead: whole
// seconds from 0 (no limit) to kMaxModbusIdleTimeoutS; missing, it is the
// default. One console line each reports a file not used (after the
// loader's line with the reason), a value that is not a string (not such a
// number for the idle time) and a file that is not a JSON object.
AutomationConfig LoadAutomationConfig(const std::string& path);
