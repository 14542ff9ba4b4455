/*
 * Runs raw variable values through ParseEnvironment and checks the resulting settings, the
 * defaults and the rejected ports, then checks how ShellQuote escapes a path.
 */
#include <gtest/gtest.h>

#include "util/Environment.h"

TEST(Environment, ParsesVariables)
{
    // A null pointer means the variable is unset. An empty interface or port also gives the
    // default, and trailing slashes are cut from the root. A rejected port leaves 502 in place, so
    // 65536 must not wrap to 0.
    struct Case {
        const char *root, *iface, *port, *sim;
        bool ok;
        std::string expectRoot, expectIface;
        uint16_t expectPort;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, true, "", "eth0", 502},
        {"/tmp/r", "lo", "1502", "s.json", true, "/tmp/r", "lo", 1502},
        {"/tmp/r//", "", "", nullptr, true, "/tmp/r", "eth0", 502},
        {nullptr, nullptr, "0", nullptr, false, "", "eth0", 502},
        {nullptr, nullptr, "65536", nullptr, false, "", "eth0", 502},
        {nullptr, nullptr, "50x", nullptr, false, "", "eth0", 502},
        {nullptr, nullptr, "-1", nullptr, false, "", "eth0", 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port ? c.port : "(unset)");
        Environment env;
        std::string error;
        EXPECT_EQ(ParseEnvironment(c.root, c.iface, c.port, c.sim, env, error), c.ok);
        EXPECT_EQ(env.root, c.expectRoot);
        EXPECT_EQ(env.interface, c.expectIface);
        EXPECT_EQ(env.modbusPort, c.expectPort);
        if (!c.ok) {
            EXPECT_NE(error.find("AUTOMATION_MODBUS_PORT"), std::string::npos);
        }
    }
}

TEST(Environment, ShellQuoteKeepsTextLiteral)
{
    const std::string tricky = "/tmp/a b/$(touch x)/'q'";
    // Each inner quote becomes '\'' in the result: close the quoting, add an escaped quote,
    // reopen. The backslashes are doubled only for the C++ literal.
    EXPECT_EQ(ShellQuote(tricky), "'/tmp/a b/$(touch x)/'\\''q'\\'''");
}
