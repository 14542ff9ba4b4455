#pragma once
// Reading a file whole without blocking or unbounded allocation, and
// replacing a file so that nobody ever sees half of it.
//
//   FileRead config = ReadRegularFile(path, 1 << 20);
//   if (!config.ok) Console(path + " " + config.error);   // "PATH is a FIFO, not a regular file"
//
//   std::string error;
//   if (ReplaceFile(path, text, error) != FileReplace::Done) ...

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct FileRead {
    bool ok = false;
    std::string content;  // the whole file when ok
    int errnum = 0;       // the system error when opening or reading failed, else 0
    // What was wrong, worded to follow the path: "is a directory, not a
    // regular file", "is 2000000 bytes, over the limit of 1048576",
    // "cannot be read: Permission denied".
    std::string error;

    bool Missing() const { return errnum == ENOENT; }
};

// Reads the regular file at path, at most maxBytes. Anything else (a
// directory, a FIFO, a device, a socket) is refused without being opened,
// and the descriptor is checked again after a non-blocking open, so a FIFO
// or a device swapped in meanwhile never blocks the caller. A file over
// maxBytes is refused, also one that grows past it while being read.
FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes);

enum class FileReplace : uint8_t {
    Done,
    CannotCreate,  // the temporary file could not be created (its folder is missing, say)
    CannotWrite,   // writing, syncing or renaming failed; the old file is untouched
};

// Replaces the file at path with content: writes a temporary file in the
// same folder (".NAME.tmp"), syncs it to the disk and renames it over path,
// so a reader, a crash or a power loss finds the old file or the new one,
// each whole. On failure error says which step failed and why, and the
// temporary file is removed. beforeRename runs between the synced write and
// the rename; tests kill the process there.
FileReplace ReplaceFile(const std::string& path, std::string_view content, std::string& error,
                        const std::function<void()>& beforeRename = {});
