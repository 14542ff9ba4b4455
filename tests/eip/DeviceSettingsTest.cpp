// The settings file: its CRC, and what a load does with a missing, short,
// corrupt or valid file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "eip/device/SettingsFile.h"
#include "tests/eip/DeviceTestSupport.h"

using DeviceTest::FileBytes;
using EipTest::Hex;
using EipTest::ToHex;

namespace {

// Records as computed by an independent CRC-16/MODBUS implementation.
const std::string kDefaults = "0c 00 00 00 01 00 00 00 78 00 93 e9";          // 12 / 1 / 120
const std::string kCounter7Hour = "0c 00 00 00 07 00 00 00 10 0e 3d 8b";      // 12 / 7 / 3600
const std::string kTimeoutTooLong = "0c 00 00 00 01 00 00 00 11 0e 3c 7d";     // 12 / 1 / 3601, CRC right

void WriteBytes(const ScratchDir& dir, const std::string& name, const EipTest::Bytes& bytes)
{
    dir.Write(name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(EipSettingsCrc, MatchesCatalogueValues)
{
    const std::string digits = "123456789";
    EXPECT_EQ(Eip::Crc16Modbus(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0x4B37);
    EXPECT_EQ(Eip::Crc16Modbus({}), 0xFFFF);
}

TEST(EipSettingsFile, LoadByFileState)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        Eip::SettingsLoad result;
        uint32_t counter;
        uint16_t timeout;
        std::string fileAfter;
    };
    const Case cases[] = {
        {"missing", std::nullopt, Eip::SettingsLoad::Created, 1, 120, kDefaults},
        {"valid", kCounter7Hour, Eip::SettingsLoad::Loaded, 7, 3600, kCounter7Hour},
        {"wrong CRC", "0c 00 00 00 07 00 00 00 10 0e 3d 8c", Eip::SettingsLoad::Rewritten, 1, 120, kDefaults},
        // Its missing last byte is the 00 of a right CRC: the length decides.
        {"short", "0c 00 00 00 3c 00 00 00 10 0e 39", Eip::SettingsLoad::Rewritten, 1, 120, kDefaults},
        {"empty", "", Eip::SettingsLoad::Rewritten, 1, 120, kDefaults},
        // Only the first 12 bytes count, as they always did.
        {"longer than a record", kCounter7Hour + " ff ff", Eip::SettingsLoad::Loaded, 7, 3600,
         kCounter7Hour + " ff ff"},
        {"time-out above 3600", kTimeoutTooLong, Eip::SettingsLoad::Rewritten, 1, 120, kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The folder of the file does not exist when there is no file.
        const std::string path = c.content ? dir.File("eip_nvram.bin") : dir.File("usr/sbin/pellam/eip_nvram.bin");
        if (c.content) WriteBytes(dir, "eip_nvram.bin", Hex(*c.content));
        Eip::Settings settings;
        settings.counter = 99;
        std::string error = "unchanged";
        EXPECT_EQ(Eip::LoadSettings(path, settings, error), c.result);
        EXPECT_EQ(error, "");
        EXPECT_EQ(settings.recordSize, 12u);
        EXPECT_EQ(settings.counter, c.counter);
        EXPECT_EQ(settings.inactivityTimeout, c.timeout);
        EXPECT_EQ(ToHex(FileBytes(path)), ToHex(Hex(c.fileAfter)));
    }
}

// Nothing is written over what cannot be read: a FIFO would block the
// writer as it would the reader.
TEST(EipSettingsFile, WhatCannotBeReadGivesDefaultsWithoutWriting)
{
    ScratchDir dir;
    dir.Write("plain", "x");
    std::filesystem::create_directory(dir.File("folder"));
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    dir.Write("long", std::string(5000, 'x'));
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"path through a file", dir.File("plain/eip_nvram.bin"), "cannot be read: Not a directory"},
        {"directory", dir.File("folder"), "is a directory, not a regular file"},
        {"FIFO", dir.File("fifo"), "is a FIFO, not a regular file"},
        {"over 4096 bytes", dir.File("long"), "is 5000 bytes, over the limit of 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eip::Settings settings;
        settings.counter = 5;
        std::string error;
        EXPECT_EQ(Eip::LoadSettings(c.path, settings, error), Eip::SettingsLoad::Unreadable);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(settings, Eip::Settings{});
    }
    EXPECT_EQ(ScratchDir::Read(dir.File("plain")), "x");
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo")));
    EXPECT_EQ(ScratchDir::Read(dir.File("long")), std::string(5000, 'x'));
}

TEST(EipSettingsFile, CounterIncrementIsWrittenAndGivesLowHalf)
{
    ScratchDir dir;
    const std::string path = dir.File("eip_nvram.bin");
    Eip::Settings settings;
    settings.counter = 0x0001FFFF;
    EXPECT_EQ(Eip::IncrementCounter(path, settings), 0x0000);
    EXPECT_EQ(settings.counter, 0x00020000u);
    Eip::Settings reread;
    std::string error;
    ASSERT_EQ(Eip::LoadSettings(path, reread, error), Eip::SettingsLoad::Loaded);
    EXPECT_EQ(reread.counter, 0x00020000u);
}

TEST(EipSettingsFile, WriteReportsFailure)
{
    ScratchDir dir;
    EXPECT_FALSE(Eip::WriteSettings(dir.File("no/such/folder/eip_nvram.bin"), Eip::Settings{}));
    // Without a reader, opening a FIFO for writing would wait for one.
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(Eip::WriteSettings(dir.File("fifo"), Eip::Settings{}));
    EXPECT_TRUE(Eip::WriteSettings(dir.File("eip_nvram.bin"), Eip::Settings{}));
    EXPECT_EQ(ToHex(FileBytes(dir.File("eip_nvram.bin"))), ToHex(Hex(kDefaults)));
}
