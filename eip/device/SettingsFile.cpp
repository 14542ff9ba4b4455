#include "eip/device/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/ByteBuffer.h"
#include "util/FileAccess.h"

namespace Eip {

namespace {

// A record is 12 bytes; a file much longer than that is not read at all.
constexpr std::size_t kMaxSettingsFileBytes = 4096;

// Creates every missing folder above the file (mode 0755).
void CreateParentFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

}  // namespace

uint16_t Crc16Modbus(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::array<uint8_t, kSettingsFileSize> EncodeSettings(const Settings& settings)
{
    std::array<uint8_t, kSettingsFileSize> bytes{};
    ByteWriter out(bytes);
    out.U32(settings.recordSize);
    out.U32(settings.counter);
    out.U16(settings.inactivityTimeout);
    out.U16(Crc16Modbus(out.Written()));
    return bytes;
}

bool DecodeSettings(std::span<const uint8_t, kSettingsFileSize> bytes, Settings& settings)
{
    Settings read;
    uint16_t crc = 0;
    ByteReader in(bytes);
    // Twelve bytes always hold the four fields.
    if (!in.U32(read.recordSize) || !in.U32(read.counter) || !in.U16(read.inactivityTimeout) || !in.U16(crc))
        return false;
    if (Crc16Modbus(bytes.first(10)) != crc) return false;
    // The stack refuses a time-out above 3600 s, so such a record counts as corrupt.
    if (read.inactivityTimeout > kMaxInactivityTimeout) return false;
    settings = read;
    return true;
}

SettingsLoad LoadSettings(const std::string& path, Settings& settings, std::string& error)
{
    error.clear();
    settings = Settings{};
    const FileRead file = ReadRegularFile(path, kMaxSettingsFileBytes);
    if (file.Missing()) {
        // Off the target the settings folder may not exist either.
        CreateParentFolders(path);
        WriteSettings(path, settings);
        return SettingsLoad::Created;
    }
    if (!file.ok) {
        error = file.error;
        return SettingsLoad::Unreadable;
    }
    Settings read;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.content.data()), file.content.size());
    if (bytes.size() >= kSettingsFileSize && DecodeSettings(bytes.first<kSettingsFileSize>(), read)) {
        settings = read;
        return SettingsLoad::Loaded;
    }
    WriteSettings(path, settings);
    return SettingsLoad::Rewritten;
}

bool WriteSettings(const std::string& path, const Settings& settings)
{
    const std::array<uint8_t, kSettingsFileSize> bytes = EncodeSettings(settings);
    // Non-blocking: a FIFO at the path fails at once instead of waiting for a reader.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return n == static_cast<ssize_t>(bytes.size()) && closed;
}

uint16_t IncrementCounter(const std::string& path, Settings& settings)
{
    ++settings.counter;
    WriteSettings(path, settings);
    return static_cast<uint16_t>(settings.counter);
}

}  // namespace Eip
