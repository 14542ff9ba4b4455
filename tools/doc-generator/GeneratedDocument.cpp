#include "tools/doc-generator/GeneratedDocument.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

int Update(const GeneratedDocument& document, const std::string& path, const std::string& generated)
{
    std::string text;
    if (!ReadFile(path, text)) {
        std::fprintf(stderr, "%s: cannot read %s\n", document.tool, path.c_str());
        return 1;
    }
    const auto begin = text.find(document.begin);
    const auto endMarker = begin == std::string::npos ? std::string::npos : text.find(document.end, begin);
    if (begin == std::string::npos || endMarker == std::string::npos) {
        std::fprintf(stderr, "%s: %s has no generated part (the begin and end marker lines)\n", document.tool,
                     path.c_str());
        return 1;
    }
    auto end = endMarker + document.end.size();
    if (end < text.size() && text[end] == '\n') ++end;
    const std::string updated = text.substr(0, begin) + generated + text.substr(end);
    if (updated == text) return 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << updated;
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", document.tool, path.c_str());
        return 1;
    }
    std::printf("%s: updated %s\n", document.tool, path.c_str());
    return 0;
}

}  // namespace

int RunDocumentGenerator(const GeneratedDocument& document, int argc, char** argv, const std::string& generated,
                         bool ok)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!(args.empty() || (args.size() == 2 && args[0] == "--update"))) {
        std::fprintf(stderr, "usage: %s [--update FILE]\n", document.tool);
        return 2;
    }
    if (!ok) return 1;
    if (args.empty()) {
        std::fputs(generated.c_str(), stdout);
        return 0;
    }
    return Update(document, args[1], generated);
}
