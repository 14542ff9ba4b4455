/*
 * Drives the JSON file helpers against real files in a ScratchDir and compares their printed text
 * byte for byte. Load tests check the result, the message and what became of the caller's pointer;
 * save tests read the file back or expect a refusal. Where output matters, capture starts just
 * before the call under test and ends right after it, because any other print in between would
 * break the comparison.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/util/ScratchDir.h"
#include "util/JsonFile.h"

namespace {
// cJSON_Delete frees the whole tree with its children, which the default deleter of unique_ptr
// would not do.
struct TreeDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;
}  // namespace

TEST(LoadFromAJSONFile, Failures)
{
    ScratchDir dir;
    const std::string empty = dir.Write("empty.json", "");
    const std::string bad = dir.Write("bad.json", "{\"a\": ");
    const std::string folder = dir.File("folder.json");
    std::filesystem::create_directory(folder);
    const std::string fifo = dir.File("fifo.json");
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did not
    // look at the file type first could hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The text around the blanks adds 8 + 2 bytes to 1048576, which gives the 1048586 in the
    // message. It is valid JSON, so size is the sole reason to refuse it.
    const std::string big = dir.Write("big.json", "{\"pad\":\"" + std::string(kMaxJsonFileBytes, ' ') + "\"}");
    struct Case {
        std::string path;
        std::string message;
        // True when the loader must set the caller's pointer to null. That happens once parsing
        // was tried, as for the bad text, whose 6 bytes break off at column 6; the refusals before
        // parsing leave the pointer at the sentinel.
        bool outNulled;
    } cases[] = {
        {dir.File("missing.json"), "LoadFromAJSONFile() - File doesn't exist " + dir.File("missing.json"), false},
        {empty, "LoadFromAJSONFile() - File size is 0: " + empty, false},
        {bad, "LoadFromAJSONFile() - Unable to Parse JSON buffer: " + bad + ": near line 1, column 6: {\"a\": ", true},
        {folder, "LoadFromAJSONFile() - " + folder + " is a directory, not a regular file", false},
        {fifo, "LoadFromAJSONFile() - " + fifo + " is a FIFO, not a regular file", false},
        {big, "LoadFromAJSONFile() - " + big + " is 1048586 bytes, over the limit of 1048576", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cJSON sentinel{};
        cJSON* out = &sentinel;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LoadFromAJSONFile(&out, c.path));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message + "\n");
        if (c.outNulled)
            EXPECT_EQ(out, nullptr);
        else
            EXPECT_EQ(out, &sentinel);
    }
}

// The parse message shows where it failed, at most 200 bytes of the text,
// on one line.
TEST(LoadFromAJSONFile, ParseErrorEchoesABoundedExcerpt)
{
    ScratchDir dir;
    // Fails at the first z, after a long string and a line break.
    const std::string text = "{\"a\":\"1\",\n\"b\":\"" + std::string(500000, 'x') + "\"\n" + std::string(1000, 'z');
    const std::string path = dir.Write("corrupt.json", text);
    cJSON* out = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LoadFromAJSONFile(&out, path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "LoadFromAJSONFile() - Unable to Parse JSON buffer: " + path +
                                                          ": near line 3, column 1: " + std::string(98, 'x') + "\" " +
                                                          std::string(100, 'z') + "\n");
}

TEST(LoadFromAJSONFile, UnterminatedObjectWithoutNewline)
{
    ScratchDir dir;
    const std::string path = dir.Write("ok.json", "{\"Model\":\"x\",\"n\":1}");
    cJSON* out = nullptr;
    ASSERT_TRUE(LoadFromAJSONFile(&out, path));
    Tree tree(out);
    std::string model;
    EXPECT_TRUE(ReadStringFromJSON(out, "Model", &model));
    EXPECT_EQ(model, "x");
}

TEST(SaveAJSONFile, WritesIndentedTextAndReplacesTheFile)
{
    ScratchDir dir;
    // Longer than the 19 bytes that replace it, so overwriting in place without truncating would
    // leave a visible tail.
    const std::string path = dir.Write("out.json", "old content that is longer than the new one .......");
    Tree tree(cJSON_CreateObject());
    cJSON_AddStringToObject(tree.get(), "key", "value");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(SaveAJSONFile(tree.get(), path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SaveAJSONFile() - Writing to:" + path + "\n");
    EXPECT_EQ(ScratchDir::Read(path), "{\n\t\"key\":\t\"value\"\n}");
}

TEST(SaveAJSONFile, NullTreeLeavesTheFileAlone)
{
    ScratchDir dir;
    const std::string path = dir.Write("keep.json", "{}");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SaveAJSONFile(nullptr, path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SaveAJSONFile() - Writing to:" + path + "\nSaveAJSONFile() - Unable to save config.  Invalid cJson.\n");
    EXPECT_EQ(ScratchDir::Read(path), "{}");
}

TEST(SaveAJSONFile, UnwritableDirectory)
{
    ScratchDir dir;
    const std::string path = dir.File("no-such-dir/out.json");
    Tree tree(cJSON_CreateObject());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SaveAJSONFile(tree.get(), path));
    // The name in parentheses shows that the new text first goes to .out.json.tmp beside the
    // target, so a missing directory already fails there.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SaveAJSONFile() - Writing to:" + path + "\nSaveAJSONFile() - Unable to open file:" + path +
                  " (creating " + dir.File("no-such-dir/.out.json.tmp") + ": No such file or directory)\n");
}

TEST(ReadStringFromJSON, OnlyStringMembersWithTheExactName)
{
    Tree tree(cJSON_Parse(R"({"Num": 1, "Str": "1", "Null": null})"));
    // Str and str differ in case alone, which cJSON_GetObjectItem would ignore. Num holds the
    // number 1, which must not be converted to text.
    struct Case {
        const char* key;
        bool found;
    } cases[] = {{"Num", false}, {"Str", true}, {"str", false}, {"Null", false}, {"Missing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string out = "unchanged";
        EXPECT_EQ(ReadStringFromJSON(tree.get(), c.key, &out), c.found);
        EXPECT_EQ(out, c.found ? "1" : "unchanged");
    }
}

TEST(ReadStringFromJSON, NullArguments)
{
    Tree tree(cJSON_CreateObject());
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadStringFromJSON(nullptr, "k", &out));
    EXPECT_FALSE(ReadStringFromJSON(tree.get(), "k", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid arguments\nInvalid arguments\n");
}
