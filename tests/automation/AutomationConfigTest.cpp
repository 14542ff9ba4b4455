/*
 * Checks how the automation configuration is loaded, from a table of file contents and kinds of
 * path. Each case sets up the path in its own scratch directory, loads it while standard output is
 * captured, and compares both the settings and the exact text printed. The cases separate two
 * outcomes: a file that cannot be used as a whole gives the defaults, while parsed JSON that lacks
 * a key leaves that switch off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "automation/AutomationConfig.h"
#include "tests/util/ScratchDir.h"

namespace {

// What stands at the configuration path.
enum class Kind { Text, Missing, Directory, Fifo };

struct Case {
    const char* name;
    Kind kind;
    std::string content;
    bool robotModel, modbus, eip;
    std::string report;  // what the loader prints, with PATH for the path
    // Rows that leave this out expect the 60 s default.
    int idleS = 60;
};

// These strings must stay above kCases, which copies them while the file's globals are initialized
// in order of definition.
const std::string kIdleDefault = ", not a whole number of seconds from 0 to 86400: the default 60 s applies\n";

const std::string kOneMiB(1 << 20, ' ');
const std::string kDefaultsLine = "Automation: Configuration PATH not used: the defaults apply "
                                  "(Modbus on, EtherNet/IP on, robot model 0)\n";

// The three flags stand in the order robot model, Modbus, EtherNet/IP, which differs from the key
// order in the JSON texts. Reports are compared whole, so their line order counts too. In the
// oversized case 45 characters precede the padding and 2 follow it: 45 + 1048576 + 2 = 1048623
// bytes.
const Case kCases[] = {
    {"modbus only, model 1", Kind::Text, R"({"modbusEnabled":"1","eipEnabled":"0","robotModel":"1"})", true, true,
     false, ""},
    {"other text is off, silently", Kind::Text, R"({"modbusEnabled":"yes","eipEnabled":"1 "})", false, false, false,
     ""},
    {"no file", Kind::Missing, "", false, true, true,
     "LoadFromAJSONFile() - File doesn't exist PATH\n" + kDefaultsLine},
    {"empty file", Kind::Text, "", false, true, true, "LoadFromAJSONFile() - File size is 0: PATH\n" + kDefaultsLine},
    {"unparsable", Kind::Text, "{\"modbusEnabled\": ", false, true, true,
     "LoadFromAJSONFile() - Unable to Parse JSON buffer: PATH: near line 1, column 18: {\"modbusEnabled\": \n" +
         kDefaultsLine},
    {"directory", Kind::Directory, "", false, true, true,
     "LoadFromAJSONFile() - PATH is a directory, not a regular file\n" + kDefaultsLine},
    {"FIFO", Kind::Fifo, "", false, true, true,
     "LoadFromAJSONFile() - PATH is a FIFO, not a regular file\n" + kDefaultsLine},
    // It would turn both fieldbuses off, but it is not read.
    {"over 1 MiB", Kind::Text, R"({"modbusEnabled":"0","eipEnabled":"0","pad":")" + kOneMiB + "\"}", false, true,
     true, "LoadFromAJSONFile() - PATH is 1048623 bytes, over the limit of 1048576\n" + kDefaultsLine},
    {"number, true and null are no strings", Kind::Text, R"({"modbusEnabled":1,"eipEnabled":true,"robotModel":null})",
     false, false, false,
     "Automation: Configuration PATH: \"robotModel\" is null, not a string: counts as off\n"
     "Automation: Configuration PATH: \"modbusEnabled\" is a number, not a string: counts as off\n"
     "Automation: Configuration PATH: \"eipEnabled\" is true, not a string: counts as off\n"},
    {"an object is no string", Kind::Text, R"({"modbusEnabled":"1","eipEnabled":{"on":"1"}})", false, true, false,
     "Automation: Configuration PATH: \"eipEnabled\" is an object, not a string: counts as off\n"},
    {"idle time 0 is never", Kind::Text, R"({"modbusIdleTimeoutS":0})", false, false, false, "", 0},
    {"idle time 86400", Kind::Text, R"({"modbusIdleTimeoutS":86400})", false, false, false, "", 86400},
    {"idle time as text", Kind::Text, R"({"modbusIdleTimeoutS":"30"})", false, false, false,
     "Automation: Configuration PATH: \"modbusIdleTimeoutS\" is a string" + kIdleDefault},
    {"idle time fraction", Kind::Text, R"({"modbusIdleTimeoutS":1.5})", false, false, false,
     "Automation: Configuration PATH: \"modbusIdleTimeoutS\" is 1.5" + kIdleDefault},
    {"idle time below 0", Kind::Text, R"({"modbusIdleTimeoutS":-1})", false, false, false,
     "Automation: Configuration PATH: \"modbusIdleTimeoutS\" is -1" + kIdleDefault},
    {"idle time over a day", Kind::Text, R"({"modbusIdleTimeoutS":86401})", false, false, false,
     "Automation: Configuration PATH: \"modbusIdleTimeoutS\" is 86401" + kIdleDefault},
    {"not an object", Kind::Text, R"(["1","1","1"])", false, false, false,
     "Automation: Configuration PATH is an array, not a JSON object: every key counts as off\n"},
};

std::string WithPath(std::string text, const std::string& path)
{
    // The search resumes behind the inserted path, so a path that itself contains the placeholder
    // is not replaced again.
    for (std::size_t at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at + path.size()))
        text.replace(at, 4, path);
    return text;
}

}  // namespace

// A key is on only when its value is the string "1"; what the loader could
// not use is reported once, with the key or the reason.
TEST(AutomationConfig, OnlyTheStringOneCountsAsTrueAndTheRestIsReported)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's file from being found by the next. The
        // missing-file case relies on this, as it creates nothing.
        ScratchDir dir;
        const std::string path = dir.File("automationConfig.json");
        if (c.kind == Kind::Text) dir.Write("automationConfig.json", c.content);
        if (c.kind == Kind::Directory) std::filesystem::create_directory(path);
        if (c.kind == Kind::Fifo) {
            // Nothing ever writes to this FIFO, so a loader that opened it with a plain blocking
            // read would hang here.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        testing::internal::CaptureStdout();
        const AutomationConfig config = LoadAutomationConfig(path);
        // Full equality also proves the silent cases: an empty report means that nothing at all
        // was printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), WithPath(c.report, path));
        EXPECT_EQ(config.robotModel, c.robotModel);
        EXPECT_EQ(config.modbusEnabled, c.modbus);
        EXPECT_EQ(config.eipEnabled, c.eip);
        EXPECT_EQ(config.modbusIdleTimeoutS, c.idleS);
    }
}
