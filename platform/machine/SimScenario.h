#pragma once
// Scenario files of the simulated power source (AUTOMATION_SIM): a JSON
// object whose members, all optional, override the built-in SimConfig.
//
// {
//   "timings": {"connectDelayMs", "statusPeriodMs", "arcDetectDelayMs",
//               "selectSlotMs", "slotListMs", "modeSwitchMs", "stuckReleaseMs"},
//   "connected": bool,          false: the link waits for the control channel
//   "neverReady": bool, "error": bool, "errorCode": n,
//   "metric": bool, "market": "EU" | "US",
//   "activeSlot": 1..8,
//   "programs": [{"processCode", "processMode", "wireType", "wireSize", "gas",
//                 "ampLimit", "packageSystem", "available", "synergic",
//                 "partNumber"}, ...],
//       replaces the built-in list (at least one record; processCode,
//       wireType, wireSize and gas are required, the rest default to mode 0,
//       amp limit 300, package system 0, available, synergic, part number 0)
//   "slots": [{"number": 1..8, "program": n, "wireSpeed", "voltage",
//              "arcLength", "arcControl", "fields": {"TOKEN": value, ...}}, ...],
//       program n is list position n - 1; "fields" sets weld-sequence fields
//       by token. A slot without "program" keeps its built-in program
//       number when the list is that long, else carries program 1.
//   "machineInfo": {"firmwarePart", "programSet", "programLibrary" (texts of
//                   at most 31 characters), "tokenRevision",
//                   "ampsClass", "maxOutputCurrent" (numbers, null = not available)},
//   "partList": {"entryCount": n, "parts": [{"partNumber", "revision", "type"}, ...]}
//       at most 32 parts; entryCount defaults to the number of parts and
//       may exceed it
// }
//
// Only a regular file of at most 1 MiB is read. An unknown member, a wrong
// type or a value out of range makes the whole file invalid. The daemon then writes one error line naming the file and
// the problem and runs the built-in scenario.

#include <string>

#include "platform/machine/SimConfig.h"

namespace KavenorApi {

// Reads the file over config (which holds the built-in values on entry).
// False with error naming the member and the problem; config is then
// unchanged.
bool LoadScenarioFile(const std::string& path, SimConfig& config, std::string& error);
// The same over JSON text.
bool ParseScenario(const std::string& text, SimConfig& config, std::string& error);

// The configuration the daemon runs: the built-in one for an empty path,
// else the file's; on a bad file the error line and the built-in one.
SimConfig ScenarioConfig(const std::string& path);

}  // namespace KavenorApi
