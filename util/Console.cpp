/*
 * Builds each console line completely and hands it to one helper, which adds the newline, writes
 * the buffer and flushes the stream. Console and ErrorLine put g_ModuleName in front; the system
 * error and plain lines go out without it.
 */
#include "util/Console.h"

#include <cstdio>
#include <cstring>

namespace {
void WriteLine(std::FILE* stream, const std::string& line)
{
    // The newline joins a copy of the text first: a second fwrite for it could let another
    // thread's line slip in between.
    std::string out = line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}
}  // namespace

void Console(const std::string& text) { WriteLine(stdout, g_ModuleName + ": " + text); }

void ErrorLine(long long code, const char* source, int line, const std::string& message)
{
    WriteLine(stderr, g_ModuleName + ": [ERROR (" + std::to_string(code) + ")] in " + source +
                          "@ line " + std::to_string(line) + ": " + message);
}

void SystemErrorLine(int errnum) { WriteLine(stderr, SystemErrorText(errnum)); }

std::string SystemErrorText(int errnum)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(errnum, buf, sizeof buf);
}

void PlainOut(const std::string& text) { WriteLine(stdout, text); }
void PlainErr(const std::string& text) { WriteLine(stderr, text); }
