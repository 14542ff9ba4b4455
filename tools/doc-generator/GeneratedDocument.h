#pragma once
// The command line shared by the document generators: without arguments
// print the generated part, with --update FILE replace the part of FILE
// between its begin and end marker lines (inclusive) by it.

#include <string>
#include <string_view>

struct GeneratedDocument {
    const char* tool;        // program name for messages
    std::string_view begin;  // the begin marker's text
    std::string_view end;    // the end marker line
};

// `generated` is the part from the begin marker line to the end marker line;
// `ok` is false when the generator found the code's tables inconsistent.
// Returns the exit status.
int RunDocumentGenerator(const GeneratedDocument& document, int argc, char** argv, const std::string& generated,
                         bool ok);
