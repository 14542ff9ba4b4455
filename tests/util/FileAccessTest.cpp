/*
 * Exercises reading and replacing files against a real file system, with a scratch directory for
 * the files each test creates. The read tests go through file kinds, sizes and failures and
 * compare content, message and errno. The replace tests check the path from temporary file to
 * rename: what is left after success, after a process killed between the two steps, and after a
 * failure. Expected messages contain the system's English error texts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "tests/util/ScratchDir.h"
#include "util/FileAccess.h"

namespace {

// Small enough that /proc/self/maps outgrows it, which the case for a file growing during the read
// relies on.
constexpr std::size_t kCap = 1024;

// A Unix socket bound at path, for as long as the object lives.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : m_Fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // string::copy adds no terminator. The address starts zeroed and the last byte is left out
        // of the copy, so the path stays terminated even when it is cut short.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Closing the descriptor does not remove the name that bind created in the directory.
    ~BoundSocket() { ::close(m_Fd); }

private:
    int m_Fd;
};

}  // namespace

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheCap)
{
    ScratchDir dir;
    dir.Write("at-cap", std::string(kCap, 'a'));
    dir.Write("over-cap", std::string(kCap + 1, 'o'));
    dir.Write("file", "x");
    std::filesystem::create_directory(dir.File("dir"));
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    BoundSocket socket(dir.File("socket"));
    // Refusals decided by file kind or size carry errnum 0; only a failed system call sets it. A
    // file of exactly 1024 bytes is accepted and one of 1025 is refused. The size reported
    // beforehand is not enough, since a procfs file reports 0, so the cap must also hold while
    // reading.
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> content;  // nullopt: refused
        std::string error;
        int errnum;
    } cases[] = {
        {"regular", dir.Write("ok.json", "{\"a\":1}"), "{\"a\":1}", "", 0},
        {"empty", dir.Write("empty", ""), "", "", 0},
        {"exactly at the cap", dir.File("at-cap"), std::string(kCap, 'a'), "", 0},
        {"directory", dir.File("dir"), std::nullopt, "is a directory, not a regular file", 0},
        // Opened for reading, a FIFO without a writer blocks until one comes.
        {"FIFO", dir.File("fifo"), std::nullopt, "is a FIFO, not a regular file", 0},
        {"socket", dir.File("socket"), std::nullopt, "is a socket, not a regular file", 0},
        {"character device", "/dev/null", std::nullopt, "is a character device, not a regular file", 0},
        {"over the cap", dir.File("over-cap"), std::nullopt, "is 1025 bytes, over the limit of 1024", 0},
        // procfs files give their size as 0 and still have content.
        {"grows past the cap", "/proc/self/maps", std::nullopt,
         "grew over the limit of 1024 bytes while being read", 0},
        {"missing", dir.File("missing"), std::nullopt, "cannot be read: No such file or directory", ENOENT},
        {"path through a file", dir.File("file/x"), std::nullopt, "cannot be read: Not a directory", ENOTDIR},
        // A regular file whose read fails (address 0 is not mapped).
        {"unreadable", "/proc/self/mem", std::nullopt, "cannot be read: Input/output error", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRead read = ReadRegularFile(c.path, kCap);
        EXPECT_EQ(read.ok, c.content.has_value());
        // A refused read must hand back no partial content, even when it stopped midway.
        EXPECT_EQ(read.content, c.content.value_or(""));
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.errnum, c.errnum);
        // Missing means ENOENT alone: a path that runs through a regular file gives ENOTDIR and
        // counts as an error, not as an absent file.
        EXPECT_EQ(read.Missing(), c.errnum == ENOENT);
    }
}

TEST(ReadRegularFile, PermissionDenied)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    ScratchDir dir;
    const std::string path = dir.Write("secret", "x");
    ::chmod(path.c_str(), 0);
    const FileRead read = ReadRegularFile(path, kCap);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.errnum, EACCES);
    EXPECT_EQ(read.error, "cannot be read: Permission denied");
}

TEST(ReplaceFile, ReplacesTheFileAndLeavesNoTemporaryFile)
{
    ScratchDir dir;
    // The old text is longer than the new, so overwriting in place without truncating would leave
    // a visible tail.
    const std::string path = dir.Write("web.json", "old content, longer than the new one");
    std::string error;
    EXPECT_EQ(ReplaceFile(path, "{\"new\":1}", error), FileReplace::Done);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ScratchDir::Read(path), "{\"new\":1}");
    // The target need not exist beforehand.
    EXPECT_EQ(ReplaceFile(dir.File("created.json"), "c", error), FileReplace::Done);
    EXPECT_EQ(ScratchDir::Read(dir.File("created.json")), "c");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing. A
    // leftover temporary file would show up as an extra name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"created.json", "web.json"}));
}

// A power cut between writing and renaming: the process dies there, and the
// old file must still be whole. The next write recovers.
TEST(ReplaceFile, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole)
{
    ScratchDir dir;
    const std::string old = "{\"old\":\"" + std::string(4000, 'o') + "\"}";
    const std::string path = dir.Write("web.json", old);
    const std::string next = "{\"new\":\"" + std::string(8000, 'n') + "\"}";

    // The kill has to hit a separate process, or it would end the test run itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        // The callback runs once the temporary file is written and before the rename. SIGKILL
        // cannot be caught, so no cleanup code gets to run, as in a real power cut.
        ReplaceFile(path, next, error, [] { std::raise(SIGKILL); });
        ::_exit(0);  // not reached when the seam ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean the callback never ran, and the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const std::string after = ScratchDir::Read(path);
    // Comparing inside EXPECT_TRUE keeps a failure message to the size and first 20 characters
    // instead of thousands.
    EXPECT_TRUE(after == old) << after.size() << " bytes: " << after.substr(0, 20);
    // The new content was complete on the disk when the process died.
    EXPECT_TRUE(ScratchDir::Read(dir.File(".web.json.tmp")) == next);

    std::string error;
    // The dead process left its temporary file behind, so this call must cope with a name that is
    // already taken and end with it gone.
    EXPECT_EQ(ReplaceFile(path, "{}", error), FileReplace::Done) << error;
    EXPECT_EQ(ScratchDir::Read(path), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir.File(".web.json.tmp")));
}

TEST(ReplaceFile, FailuresLeaveWhatWasThere)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.File("a-directory"));
    dir.Write("a-directory/inside", "kept");
    dir.Write("victim", "kept");
    // A stale temporary name that points elsewhere is not written through.
    std::filesystem::create_symlink(dir.File("victim"), dir.File(".linked.json.tmp"));
    // The error names the step and the temporary path, which is the target's name with a leading
    // dot and .tmp added, in the same folder. With a directory at the target, the temporary file
    // can still be created and only the rename fails, hence CannotWrite rather than CannotCreate.
    struct Case {
        const char* name;
        std::string path;
        FileReplace result;
        std::string error;
    } cases[] = {
        {"folder missing", dir.File("no-such-folder/out.json"), FileReplace::CannotCreate,
         "creating " + dir.File("no-such-folder/.out.json.tmp") + ": No such file or directory"},
        {"a directory at the path", dir.File("a-directory"), FileReplace::CannotWrite,
         "renaming " + dir.File(".a-directory.tmp") + ": Is a directory"},
        {"stale temporary symlink", dir.File("linked.json"), FileReplace::Done, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(ReplaceFile(c.path, "new", error), c.result);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(ScratchDir::Read(dir.File("a-directory/inside")), "kept");
    // After a failed rename the temporary file is removed again.
    EXPECT_FALSE(std::filesystem::exists(dir.File(".a-directory.tmp")));
    // Writing through the stale link would have put the new text here instead of leaving it
    // unchanged.
    EXPECT_EQ(ScratchDir::Read(dir.File("victim")), "kept");
    EXPECT_EQ(ScratchDir::Read(dir.File("linked.json")), "new");
}
