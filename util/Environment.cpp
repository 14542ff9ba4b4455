/*
 * Turns the environment variables into one Environment shared by the whole process. The first call
 * to ResolveEnvironment, GetEnvironment or ResolvePath runs the parser, and its result, error text
 * included, is kept for later calls. ParseEnvironment takes the raw values as arguments and
 * touches no shared state.
 */
#include "util/Environment.h"

#include <charconv>
#include <cstdlib>

namespace {
struct Resolved {
    Environment env;
    std::string error;
    bool ok = false;
};

// Never destroyed: detached threads may resolve paths while the process exits.
const Resolved& Resolve()
{
    // Initialisation of a function-local static is serialised, so the lambda runs once even when
    // several threads arrive together; the others wait for it.
    static const Resolved& resolved = *[] {
        auto* r = new Resolved;
        r->ok = ParseEnvironment(std::getenv("AUTOMATION_ROOT"), std::getenv("AUTOMATION_IFACE"),
                                 std::getenv("AUTOMATION_MODBUS_PORT"), std::getenv("AUTOMATION_SIM"),
                                 r->env, r->error);
        return r;
    }();
    return resolved;
}
}  // namespace

bool ParseEnvironment(const char* root, const char* iface, const char* port, const char* sim,
                      Environment& out, std::string& error)
{
    Environment env;
    env.interface = "eth0";
    bool ok = true;
    if (root) {
        env.root = root;
        // "/x/" + "/Kavenor" would give "/x//Kavenor": drop trailing slashes.
        while (!env.root.empty() && env.root.back() == '/') env.root.pop_back();
    }
    if (iface && *iface) env.interface = iface;
    if (port && *port) {
        std::string_view text(port);
        unsigned value = 0;
        // from_chars stops at the first non-digit, so the end check refuses "502x"; a sign or
        // leading blank fails outright, and 70000 parses but is over the range.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
            error = "AUTOMATION_MODBUS_PORT must be a port number 1..65535, got '" + std::string(text) + "'";
            ok = false;
        } else {
            env.modbusPort = static_cast<uint16_t>(value);
        }
    }
    if (sim) env.simScenario = sim;
    // Copied out even after a bad port: modbusPort then keeps its default while the other
    // variables still apply.
    out = env;
    return ok;
}

bool ResolveEnvironment(std::string& error)
{
    const Resolved& r = Resolve();
    error = r.error;
    return r.ok;
}

const Environment& GetEnvironment() { return Resolve().env; }

std::string ResolvePath(std::string_view builtinAbsolutePath)
{
    return GetEnvironment().root + std::string(builtinAbsolutePath);
}

std::string ShellQuote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        // A quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close,
        // escaped quote, reopen.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
