# Writes a C++ source that holds the bytes of a file:
#   cmake -DINPUT=file -DOUTPUT=source.cpp -DFUNCTION=Name -P EmbedFile.cmake
# defines std::span<const uint8_t> Eip::Name() over them.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} by EmbedFile.cmake; do not edit.\n"
"#include <cstdint>\n#include <span>\n\n"
"namespace Eip {\nnamespace {\nconst uint8_t kBytes[] = {\n    ${bytes}\n};\n}  // namespace\n\n"
"std::span<const uint8_t> ${FUNCTION}() { return kBytes; }\n\n}  // namespace Eip\n")
# Only a changed source is rewritten, so nothing rebuilds needlessly.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
