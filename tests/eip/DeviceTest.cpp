// The device without sockets: assembly buffers, identity values, link
// flags, the embedded EDS, and a device on an interface that does not exist.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "eip/device/Device.h"
#include "eip/device/EipDevice.h"
#include "eip/device/EdsFile.h"
#include "tests/eip/DeviceTestSupport.h"
#include "util/Environment.h"
#include "util/SystemHelpers.h"

using DeviceTest::LoopbackOptions;

namespace {

// Text made only of blanks, tabs and line ends gives an empty string. The early return is needed
// because substr with npos as its start would throw. For " ab " the bounds are 1 and 2, so 2
// characters are kept.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The EDS without comments: each "Key = v1, v2, ...;" entry as its fields.
std::map<std::string, std::vector<std::string>> EdsEntries(const std::string& text)
{
    std::string plain;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The quote state starts afresh on each line, so an unpaired quote affects no line after
        // its own.
        bool quoted = false;
        for (char c : line) {
            // The quote characters themselves are kept, which is why the product name is compared
            // with its quotes further down.
            if (c == '"') quoted = !quoted;
            if (c == '$' && !quoted) break;
            plain += c;
        }
        // The space stands for the line break, so words on neighbouring lines do not run together.
        plain += ' ';
    }
    std::map<std::string, std::vector<std::string>> entries;
    std::size_t at = 0;
    while (at < plain.size()) {
        const std::size_t equals = plain.find('=', at);
        const std::size_t end = plain.find(';', equals);
        if (equals == std::string::npos || end == std::string::npos) break;
        std::string key = Trim(plain.substr(at, equals - at));
        // A section header has no ';' of its own and so lands in front of the next key: "[Device]
        // VendCode" is cut after the last ']' and becomes "VendCode".
        if (const auto bracket = key.rfind(']'); bracket != std::string::npos) key = Trim(key.substr(bracket + 1));
        std::vector<std::string> fields;
        std::istringstream values(plain.substr(equals + 1, end - equals - 1));
        for (std::string field; std::getline(values, field, ',');) fields.push_back(Trim(field));
        // A key that occurs again replaces the fields stored before.
        entries[key] = fields;
        at = end + 1;
    }
    return entries;
}

// Goes through two scratch files: the bytes are written to one, the shell redirects gzip's output
// into the other, and that one is read back as text.
std::string Gunzip(const ScratchDir& dir, std::span<const uint8_t> bytes)
{
    dir.Write("eds.gz", std::string(bytes.begin(), bytes.end()));
    ExecuteCommand("gzip -dc " + ShellQuote(dir.File("eds.gz")) + " > " + ShellQuote(dir.File("eds")));
    return ScratchDir::Read(dir.File("eds"));
}

}  // namespace

TEST(EipDeviceAssemblies, BufferSizesAreCorrected)
{
    ScratchDir dir;
    Eip::Device device(LoopbackOptions(dir.File("eip_nvram.bin")));
    struct Case {
        uint32_t instance;
        uint32_t requested;
        bool found;
        uint32_t size;
    };
    // A request of 0, or one above the full size, is answered with the full size (23 becomes 22
    // for 101), while a smaller one stands (10 of 24 for 112). An instance without a buffer gives
    // null and sets the size to 0.
    const Case cases[] = {
        {100, 18, true, 18}, {100, 0, true, 18},   {101, 0, true, 22},  {101, 23, true, 22}, {112, 100, true, 24},
        {112, 10, true, 10}, {113, 0, true, 10},   {7, 10, false, 0},   {0, 0, false, 0},    {128, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.instance) + " asked " + std::to_string(c.requested));
        uint32_t size = c.requested;
        const uint8_t* buffer = device.GetAssemblyBuffer(c.instance, size);
        EXPECT_EQ(buffer != nullptr, c.found);
        EXPECT_EQ(size, c.size);
    }
}

TEST(EipDeviceAssemblies, BuffersAreSeparateAndZeroAtStart)
{
    ScratchDir dir;
    Eip::Device device(LoopbackOptions(dir.File("eip_nvram.bin")));
    // The four buffers get the values 1 to 4. All are filled before the second loop reads any, so
    // memory shared by two instances would show the later value in the earlier one.
    uint8_t marker = 1;
    for (uint32_t instance : {100u, 101u, 112u, 113u}) {
        uint32_t size = 0;
        uint8_t* buffer = device.GetAssemblyBuffer(instance, size);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::count(buffer, buffer + size, 0), static_cast<std::ptrdiff_t>(size)) << instance;
        std::fill(buffer, buffer + size, marker++);
    }
    marker = 1;
    for (uint32_t instance : {100u, 101u, 112u, 113u}) {
        uint32_t size = 0;
        const uint8_t* buffer = device.GetAssemblyBuffer(instance, size);
        EXPECT_EQ(std::count(buffer, buffer + size, marker++), static_cast<std::ptrdiff_t>(size)) << instance;
    }
}

TEST(EipDeviceAssemblies, ProcessWideDeviceServesItsBuffersBeforeInit)
{
    uint32_t size = 0;
    uint8_t* first = GetAssemblyBuffer(101, size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(size, 22u);
    // Back to 0, so that the second call again asks for the full size.
    size = 0;
    EXPECT_EQ(GetAssemblyBuffer(101, size), first) << "one instance";
    // A non-zero request shows that the size is overwritten with 0 for an unknown instance, not
    // just left as it was.
    size = 5;
    EXPECT_EQ(GetAssemblyBuffer(7, size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(IsAssemblyRunning(112));
}

TEST(EipDeviceIdentity, SerialIsMacBytesTwoToFiveBigEndian)
{
    EXPECT_EQ(Eip::SerialFromMac({0x02, 0x00, 0x11, 0x22, 0x33, 0x44}), 0x11223344u);
    // The top byte 0xFE sets bit 31, so this case also covers a serial above the signed 32-bit
    // range.
    EXPECT_EQ(Eip::SerialFromMac({0x00, 0x00, 0xFE, 0xDC, 0xBA, 0x98}), 0xFEDCBA98u);
}

TEST(EipDeviceIdentity, LinkFlagsFromStateAndDuplex)
{
    // The link state contributes 13 and duplex contributes 2, combined as 13 | 2 = 15. The duplex
    // bit stays when the link is down.
    EXPECT_EQ(Eip::LinkFlags(true, true), 15u);
    EXPECT_EQ(Eip::LinkFlags(true, false), 13u);
    EXPECT_EQ(Eip::LinkFlags(false, true), 2u);
    EXPECT_EQ(Eip::LinkFlags(false, false), 0u);
}

TEST(EipDeviceEds, EmbeddedFileIsTheDataSheetOfThisDevice)
{
    const std::span<const uint8_t> gz = Eip::EdsGz();
    // A gzip member has a 10-byte header and an 8-byte trailer, so a file with content is longer
    // than 18 bytes. The assertion also guards the indexing below.
    ASSERT_GT(gz.size(), 18u);
    EXPECT_EQ(gz[0], 0x1F);
    EXPECT_EQ(gz[1], 0x8B);
    // No time stamp, so the bytes depend on the text only.
    EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0);

    ScratchDir dir;
    const std::string text = Gunzip(dir, gz);
    EXPECT_EQ(text, ScratchDir::Read(AM_EIP_EDS_TEXT));
    const auto entries = EdsEntries(text);
    // Gives the first field of an entry, or a marker text when the key is absent or has no fields,
    // so a failed comparison names the reason.
    auto value = [&](const std::string& key) {
        const auto it = entries.find(key);
        return it == entries.end() || it->second.empty() ? std::string("<missing>") : it->second[0];
    };
    const Eip::IdentityValues identity = Eip::DeviceIdentity(0);
    EXPECT_EQ(value("VendCode"), std::to_string(identity.vendorId));
    EXPECT_EQ(value("ProdType"), "43");
    EXPECT_EQ(value("ProdCode"), "1");
    EXPECT_EQ(value("MajRev"), "2");
    EXPECT_EQ(value("MinRev"), "90");
    EXPECT_EQ(value("ProdName"), "\"Auto Trellan\"");
    EXPECT_EQ(value("Class1"), "EtherNetIP");

    // The same full sizes that GetAssemblyBuffer reports above. Assembly 128 has size 0 here and
    // no buffer there.
    const std::map<std::string, std::string> sizes = {
        {"Assem100", "18"}, {"Assem101", "22"}, {"Assem112", "24"}, {"Assem113", "10"}, {"Assem128", "0"}};
    for (const auto& [assembly, size] : sizes) {
        SCOPED_TRACE(assembly);
        const auto it = entries.find(assembly);
        ASSERT_NE(it, entries.end());
        ASSERT_GE(it->second.size(), 3u);
        EXPECT_EQ(it->second[2], size);
    }
    // Every connection's O->T and T->O sizes are those of the assemblies it names.
    int connections = 0;
    for (const auto& [key, fields] : entries) {
        // rfind with position 0 tests for a prefix. The loop below reads up to field 7, hence at
        // least 8 fields.
        if (key.rfind("Connection", 0) != 0 || fields.size() < 8) continue;
        SCOPED_TRACE(key);
        ++connections;
        // Fields 3 and 6 are the sizes, and the field after each names the assembly. Without a
        // named assembly the size has to be 0.
        for (std::size_t at : {3u, 6u}) {
            if (fields[at + 1].empty()) {
                EXPECT_EQ(fields[at], "0");
                continue;
            }
            // Stops the test with the unknown name before at() would throw on it.
            ASSERT_TRUE(sizes.count(fields[at + 1])) << fields[at + 1];
            EXPECT_EQ(fields[at], sizes.at(fields[at + 1]));
        }
    }
    // Entries that do not match are skipped silently, so the count proves that the loop really
    // checked the connections.
    EXPECT_EQ(connections, 4);
}

TEST(EipDeviceEds, FileChecksumIsTwosComplementOfByteSum)
{
    struct Case {
        EipTest::Bytes bytes;
        uint16_t checksum;
    };
    // The last case carries past 16 bits: 258 * 255 = 65790 = 0x100FE, cut to 0x00FE, whose two's
    // complement is 0xFF02.
    const Case cases[] = {{{}, 0x0000}, {{0x01}, 0xFFFF}, {{0xFF, 0xFF, 0x02}, 0xFE00}, {EipTest::Bytes(258, 0xFF), 0xFF02}};
    for (const Case& c : cases) EXPECT_EQ(Eip::FileChecksum(c.bytes), c.checksum) << EipTest::ToHex(c.bytes);

    const std::span<const uint8_t> gz = Eip::EdsGz();
    // The sum starts with the checksum, so adding all the bytes must bring the low 16 bits back to
    // 0.
    uint32_t sum = Eip::FileChecksum(gz);
    for (uint8_t byte : gz) sum += byte;
    EXPECT_EQ(sum & 0xFFFF, 0u);
}

TEST(EipDeviceInterface, AMissingInterfaceIsWaitedFor)
{
    ScratchDir dir;
    Eip::DeviceOptions options = LoopbackOptions(dir.File("eip_nvram.bin"));
    options.interfaceName = "am-absent0";
    Eip::Device device(options);
    // Capturing spans both Init and the pass, so the expected text also proves that the message
    // appears once and not again in the pass.
    testing::internal::CaptureStdout();
    device.Init();
    device.Process(1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Automation: EIP adapter - waiting for an IPv4 address on am-absent0 (no such interface)\n");
    EXPECT_EQ(device.TcpPort(), 0);
}
