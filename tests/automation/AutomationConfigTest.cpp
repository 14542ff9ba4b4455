#include <gtest/gtest.h>

#include "automation/AutomationConfig.h"
#include "tests/util/ScratchDir.h"

TEST(AutomationConfig, OnlyTheStringOneCountsAsTrue)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        const char* content;  // null: no file
        bool robotModel, modbus, eip;
    } cases[] = {
        {"no file", nullptr, false, true, true},
        {"unparsable", "{\"modbusEnabled\": ", false, true, true},
        {"empty file", "", false, true, true},
        {"modbus only, model 1", R"({"modbusEnabled":"1","eipEnabled":"0","robotModel":"1"})", true, true, false},
        {"number is no string", R"({"modbusEnabled":1})", false, false, false},
        {"JSON true is no string", R"({"modbusEnabled":true,"eipEnabled":"1"})", false, false, true},
        {"other text", R"({"modbusEnabled":"yes","eipEnabled":"1 "})", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? dir.Write("config.json", c.content) : dir.File("missing.json");
        testing::internal::CaptureStdout();
        const AutomationConfig config = LoadAutomationConfig(path);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(config.robotModel, c.robotModel);
        EXPECT_EQ(config.modbusEnabled, c.modbus);
        EXPECT_EQ(config.eipEnabled, c.eip);
    }
}
