#include "util/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Console.h"

namespace {

const char* TypeName(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "an unknown kind of file";
}

bool Refuse(FileRead& read, int errnum, const std::string& error)
{
    read.errnum = errnum;
    read.error = error;
    return false;
}

// False with the reason when st is not a regular file of at most maxBytes.
bool Acceptable(FileRead& read, const struct stat& st, std::size_t maxBytes)
{
    if (!S_ISREG(st.st_mode))
        return Refuse(read, 0, std::string("is ") + TypeName(st.st_mode) + ", not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return Refuse(read, 0,
                      "is " + std::to_string(st.st_size) + " bytes, over the limit of " + std::to_string(maxBytes));
    return true;
}

bool CannotRead(FileRead& read, int errnum)
{
    return Refuse(read, errnum, "cannot be read: " + SystemErrorText(errnum));
}

// Reads fd to its end, at most maxBytes.
bool ReadAll(FileRead& read, int fd, std::size_t maxBytes)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CannotRead(read, errno);
        if (n == 0) return true;
        if (read.content.size() + static_cast<std::size_t>(n) > maxBytes)
            return Refuse(read, 0, "grew over the limit of " + std::to_string(maxBytes) + " bytes while being read");
        read.content.append(buffer, static_cast<std::size_t>(n));
    }
}

// 0, or the system error that stopped the write.
int WriteAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

FileReplace Fail(std::string& error, FileReplace result, const std::string& step, int errnum)
{
    error = step + ": " + SystemErrorText(errnum);
    return result;
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes)
{
    FileRead read;
    // Looked at before opening, so that a device is never opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        CannotRead(read, errno);
        return read;
    }
    if (!Acceptable(read, st, maxBytes)) return read;
    // Non-blocking: a FIFO swapped in since the stat does not block the
    // open, and the check of the descriptor refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        CannotRead(read, errno);
        return read;
    }
    read.ok = (::fstat(fd, &st) == 0 ? Acceptable(read, st, maxBytes) : CannotRead(read, errno)) &&
              ReadAll(read, fd, maxBytes);
    ::close(fd);
    if (!read.ok) read.content.clear();
    return read;
}

FileReplace ReplaceFile(const std::string& path, std::string_view content, std::string& error,
                        const std::function<void()>& beforeRename)
{
    error.clear();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string temporary = folder + "." + path.substr(folder.size()) + ".tmp";

    // One fixed name per file: a crash leaves at most one behind, and the
    // next write clears it. Created afresh (O_EXCL), so a stale name that
    // is a symbolic link is never written through.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(error, FileReplace::CannotCreate, "creating " + temporary, errno);
    const char* failed = nullptr;
    int errnum = WriteAll(fd, content);
    if (errnum != 0) {
        failed = "writing ";
    } else if (::fsync(fd) != 0) {
        failed = "syncing ";
        errnum = errno;
    }
    if (::close(fd) != 0 && !failed) {
        failed = "closing ";
        errnum = errno;
    }
    if (failed) {
        ::unlink(temporary.c_str());
        return Fail(error, FileReplace::CannotWrite, failed + temporary, errnum);
    }
    if (beforeRename) beforeRename();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        errnum = errno;
        ::unlink(temporary.c_str());
        return Fail(error, FileReplace::CannotWrite, "renaming " + temporary, errnum);
    }
    // Syncing the folder makes the rename itself last. Should that fail, a
    // power cut brings back the old file, still whole.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return FileReplace::Done;
}
