#pragma once
// Where the daemon runs: the four AUTOMATION_* variables, resolved once.
// Nothing else in the code base reads the environment.
//
//   AUTOMATION_ROOT         prefix of every built-in absolute path (default empty)
//   AUTOMATION_IFACE        interface of the Modbus and EtherNet/IP servers (default eth0)
//   AUTOMATION_MODBUS_PORT  Modbus TCP port (default 502)
//   AUTOMATION_SIM          scenario file of the simulated power source (default built in)

#include <cstdint>
#include <string>
#include <string_view>

// Built-in absolute paths; use them through ResolvePath.
namespace BuiltinPath {
inline constexpr std::string_view kBusSocket = "/var/kavenor.unix";
inline constexpr std::string_view kLogDirectory = "/Kavenor/log/";
inline constexpr std::string_view kLogFile = "/Kavenor/log/Automation.log";
inline constexpr std::string_view kConfigFile = "/Kavenor/automationConfig.json";
inline constexpr std::string_view kFirmwareInfo = "/Kavenor/firmware.info";
inline constexpr std::string_view kKavenorDirectory = "/Kavenor/";
inline constexpr std::string_view kWebDirectory = "/srv/www/";
inline constexpr std::string_view kEipSettings = "/usr/sbin/pellam/eip_nvram.bin";
inline constexpr std::string_view kSdCardMount = "/run/media/mmcblk1p1/";
inline constexpr std::string_view kRestartScript = "/Kavenor/Scripts/restart_TL_networks.sh";
inline constexpr std::string_view kCarrierUart = "/dev/ttymxc3";
}  // namespace BuiltinPath

struct Environment {
    std::string root;          // "" on the target
    std::string interface;     // "eth0"
    uint16_t modbusPort = 502;
    std::string simScenario;   // "" = built-in scenario
};

// Parses the variables; on a bad value returns false and sets error to a
// message naming the variable and what it holds. Called once by main; later
// calls return the first result.
bool ResolveEnvironment(std::string& error);

// The resolved environment (resolving it on first use, falling back to the
// built-in value of any variable that does not parse).
const Environment& GetEnvironment();

// root + a built-in absolute path.
std::string ResolvePath(std::string_view builtinAbsolutePath);

// Single-quotes text for /bin/sh so blanks and shell characters stay literal.
std::string ShellQuote(std::string_view text);

// Parses an environment snapshot; exposed for tests.
bool ParseEnvironment(const char* root, const char* iface, const char* port, const char* sim,
                      Environment& out, std::string& error);
