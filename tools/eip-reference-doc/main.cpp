// eip-reference-doc: prints the generated part of docs/eip-reference.md from
// the EtherNet/IP code's own tables: the device identity and limits
// (eip/device), the assembly instances and sizes as the device layer holds
// them, and the word layouts, bit tables and p-code lists of the application
// (eip/EipAssemblyLayout.h, which EIPApplication.cpp uses). What the code
// does not hold (what a bit means) comes from the tables in this file; a bit
// without an entry, or an entry without a bit, is an error.
//
//   eip-reference-doc                the generated part, markers included, on stdout
//   eip-reference-doc --update FILE  replaces the generated part of FILE in place
//
// Exit status 0, 1 on an inconsistency or a file error, 2 on bad usage.

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "containers/AutomationData.h"
#include "eip/EipAssemblyLayout.h"
#include "eip/device/Device.h"
#include "eip/device/SettingsFile.h"
#include "eip/stack/CipCodes.h"
#include "eip/stack/ConnectionManager.h"
#include "eip/stack/EipStack.h"
#include "util/Environment.h"
#include "tools/doc-generator/GeneratedDocument.h"

namespace AD = AutomationData;
namespace WCF = AD::WeldCommandFlags_e;
namespace WCV = AD::WeldCommandValues_e;
namespace WOF = AD::WeldOutputFlags_e;
namespace WFB = AD::WeldFbValues_e;
namespace SEQ = AD::SequenceValues_e;
namespace PCV = AD::ProgramCommandValues_e;
namespace L = EipLayout;

namespace {

constexpr std::string_view kBegin =
    "<!-- BEGIN generated EtherNet/IP tables: edit tools/eip-reference-doc and run eip-reference-doc --update -->";
constexpr std::string_view kEnd = "<!-- END generated EtherNet/IP tables -->";

// Sizes the connection manager adds to an assembly's data in a connection
// (eip/stack/ConnectionManager.cpp): the 16-bit sequence count of every
// class-1 datagram and the 32-bit run/idle header of the O->T direction.
constexpr unsigned kSequenceCountBytes = 2;
constexpr unsigned kRunIdleHeaderBytes = 4;

// What each command bit asks for (assembly 112 word 0).
const std::map<std::size_t, std::string_view> kCommandBitMeanings = {
    {WCF::SimulationMode, "Weld without arc: the contactor stays off and `ArcDetect` echoes `WeldStart`."},
    {WCF::WeldStart, "Contactor on (weld); not passed on while `SimulationMode` is on or the power source reports an "
                     "error. Holds the touch-sense output off."},
    {WCF::GasPurge, "Gas valve on."},
    {WCF::FeedForward, "Wire feed forward."},
    {WCF::FeedRetract, "Wire retract."},
    {WCF::TouchSenseEnable, "Touch-sense output on (only while `WeldStart` is off)."},
};

// What each status bit reports (assemblies 100 and 101 word 0).
const std::map<std::size_t, std::string_view> kStatusBitMeanings = {
    {WOF::ArcDetect, "Arc detected; with `SimulationMode` on, a copy of `WeldStart`."},
    {WOF::FeedRetractStatus, "Wire retracting, as the power source reports it."},
    {WOF::FeedForwardStatus, "Wire feeding forward, as the power source reports it."},
    {WOF::GasStatus, "Gas valve on, as the power source reports it."},
    {WOF::TouchDetected, "Touch detected; always off while the touch-sense output is off."},
    {WOF::Error, "The power source reports an error (its code is in word 4)."},
    {WOF::ContactorStatus, "Contactor on, as the power source reports it."},
    {WOF::OutputFlag7, "Power-source status flag (feedback item 3)."},
    {WOF::TouchSenseEnabled, "The touch-sense output is on."},
};

// Unit and scaling of each weld value a word carries, as in docs/modbus-register-map.md.
constexpr std::string_view kWireSpeedUnit = "in/min with English units, cm/min with metric units";
const std::map<std::size_t, std::string_view> kCommandValueUnits = {
    {WCV::WFS, kWireSpeedUnit},
    {WCV::Voltage, "0.1 V"},
    {WCV::ArcControl, "arc control + 25: 0..50, 25 = 0"},
    {WCV::MemoryNumber, "slot 1..8; any other value selects nothing"},
};
const std::map<std::size_t, std::string_view> kActualValueUnits = {
    {WFB::ActualWFS, kWireSpeedUnit},
    {WFB::ActualArcCurrent, "A"},
    {WFB::ActualArcVoltage, "0.1 V"},
    {WFB::ErrorCode, "as the power source reports it"},
    {WFB::ScaledFbValue4, "`FbValue4` scaled by `ScaleDivisor`, see the register map"},
};

template <typename Elements>
std::string Name(const Elements& elements, std::size_t index)
{
    return index < elements.size() ? std::string(elements[index].name) : "element " + std::to_string(index);
}

std::string Code(const std::string& text) { return "`" + text + "`"; }

std::string Hex(unsigned value, int digits = 4)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The bit number of a one-bit mask, or -1.
int BitNumber(unsigned mask)
{
    for (int bit = 0; bit < 16; ++bit)
        if (mask == (1u << bit)) return bit;
    return -1;
}

// "bits 12-8" or "bit 10" of a mask shifted into place.
std::string BitRange(unsigned mask, unsigned shift)
{
    int high = -1;
    for (int bit = 15; bit >= 0; --bit)
        if ((mask << shift) & (1u << bit)) {
            high = bit;
            break;
        }
    if (high < 0) return "no bits";
    if (high == static_cast<int>(shift)) return "bit " + std::to_string(shift);
    return "bits " + std::to_string(high) + "-" + std::to_string(shift);
}

template <std::size_t N>
std::string List(const uint16_t (&ids)[N])
{
    std::string text;
    for (uint16_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

class Generator {
public:
    bool ok = true;
    std::ostringstream out;

    void Error(const std::string& text)
    {
        std::fprintf(stderr, "eip-reference-doc: %s\n", text.c_str());
        ok = false;
    }

    // " (unit)" of a word's element; a word without one fails the run.
    std::string Unit(const std::map<std::size_t, std::string_view>& units, const std::string& name,
                     std::size_t element)
    {
        const auto it = units.find(element);
        if (it == units.end()) {
            Error("no unit for " + name);
            return {};
        }
        return " (" + std::string(it->second) + ")";
    }

    void Generate()
    {
        ReadDeviceSizes();
        out << kBegin << "\n\n";
        Identity();
        Limits();
        Assemblies();
        ConnectionPoints();
        CommandAssembly();
        CommandBits();
        StatusAssemblies();
        StatusBits();
        ProgramStatusWord();
        SetPCodes();
        GetPCodes();
        out << kEnd << "\n";
    }

private:
    struct Assembly {
        uint32_t instance;
        std::string_view direction;
        std::string_view role;
        uint32_t bytes = 0;
    };
    std::vector<Assembly> m_Assemblies;

    uint32_t Words(uint32_t instance) const
    {
        for (const Assembly& a : m_Assemblies)
            if (a.instance == instance) return a.bytes / 2;
        return 0;
    }

    // The sizes the device layer holds, checked against the application's.
    void ReadDeviceSizes()
    {
        Eip::Device device{Eip::DeviceOptions{}};
        auto size = [&](uint32_t instance) {
            uint32_t bytes = 0;
            if (device.GetAssemblyBuffer(instance, bytes) == nullptr)
                Error("the device layer has no assembly " + std::to_string(instance));
            return bytes;
        };
        m_Assemblies = {
            {Eip::kOutputAssembly112, "O->T (scanner output)", "Weld command: command bits, weld values, one p-code request", 0},
            {Eip::kOutputAssembly113, "O->T (scanner output)", "Auxiliary output: counts as a connection, its data are not used", 0},
            {Eip::kInputAssembly100, "T->O (scanner input)", "Weld status: status bits, actual values, p-code answer", 0},
            {Eip::kInputAssembly101, "T->O (scanner input)",
             "Weld status with program: as 100, plus memory number and program status word", 0},
        };
        for (Assembly& a : m_Assemblies) a.bytes = size(a.instance);

        const struct {
            uint32_t application, device, bytes;
        } pairs[] = {
            {EipAssembly::kCommand, Eip::kOutputAssembly112, EipAssembly::kCommandBytes},
            {EipAssembly::kStatus, Eip::kInputAssembly100, EipAssembly::kStatusBytes},
            {EipAssembly::kStatusExt, Eip::kInputAssembly101, EipAssembly::kStatusExtBytes},
        };
        for (const auto& p : pairs) {
            if (p.application != p.device)
                Error("the application's assembly " + std::to_string(p.application) + " is the device's " +
                      std::to_string(p.device));
            if (Words(p.device) * 2 != p.bytes)
                Error("assembly " + std::to_string(p.device) + ": the application expects " + std::to_string(p.bytes) +
                      " bytes, the device layer holds " + std::to_string(Words(p.device) * 2));
        }
        if (EipAssembly::kCommandAux != Eip::kOutputAssembly113) Error("the auxiliary output assembly differs");
    }

    void Identity()
    {
        const Eip::IdentityValues id = Eip::DeviceIdentity(0);
        const std::array<uint8_t, 6> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        out << "## Identity\n\n";
        out << "Identity object (class " << Hex(Eip::ClassId::kIdentity, 2) << ") instance 1, also answered in ListIdentity.\n\n";
        out << "| Attribute | Value |\n|---|---|\n";
        out << "| Vendor id | the build setting `AM_EIP_VENDOR_ID` (1..65535) |\n";
        out << "| Device type | " << id.deviceType << " |\n";
        out << "| Product code | " << id.productCode << " |\n";
        out << "| Revision | " << unsigned{id.majorRevision} << "." << unsigned{id.minorRevision} << " |\n";
        out << "| Status | " << Hex(id.status) << " |\n";
        out << "| Serial number | bytes 2..5 of the interface's MAC address, read big-endian (00:11:22:33:44:55 gives "
            << Hex(Eip::SerialFromMac(mac), 8) << ") |\n";
        out << "| Product name | \"" << id.productName << "\" |\n";
        out << "| State | " << unsigned{id.state} << " |\n\n";
    }

    void Limits()
    {
        const Eip::DeviceOptions options;
        const Eip::StackConfig defaults;
        out << "## Ports and limits\n\n";
        out << "| Item | Value |\n|---|---|\n";
        out << "| Encapsulation | TCP " << options.tcpPort << "; UDP " << options.udpPort
            << " on the interface address, its subnet broadcast address and 255.255.255.255 |\n";
        out << "| Class-1 I/O | UDP " << options.ioPort << " |\n";
        out << "| TCP connections, sessions | " << Eip::Device::kMaxSessions << " each; a further connection is closed "
            << "at once (console line `Out of sockets!`) |\n";
        out << "| I/O connections | " << defaults.maxIoConnections << " (a further Forward_Open: extended status "
            << Hex(Eip::Extended::kOutOfConnections) << ") |\n";
        out << "| Explicit (class 3) connections | " << defaults.maxExplicitConnections << " |\n";
        out << "| RPI | " << Eip::ConnectionManager::kMinRpi.count() << ".." << Eip::ConnectionManager::kMaxRpi.count()
            << " µs (outside: extended status " << Hex(Eip::Extended::kRpiNotSupported) << ") |\n";
        out << "| O->T sequence number | at most " << Eip::ConnectionManager::kMaxSequenceJump
            << " ahead of the last accepted one; a datagram further ahead is ignored |\n";
        out << "| Broadcast ListIdentity | answered within the requested delay; one reply pending per requester "
            << "(address and port), at most " << Eip::DelayedReplies::kMaxRequesters
            << " requesters at a time, further ones answered at once |\n";
        out << "| Encapsulation inactivity time-out | TCP/IP object (class " << Hex(Eip::ClassId::kTcpIp, 2) << ") attribute 13: 0.."
            << Eip::kMaxInactivityTimeout << " s, default " << Eip::kDefaultInactivityTimeout << " s, kept in `"
            << BuiltinPath::kEipSettings << "` |\n";
        out << "| EDS | File object (class " << Hex(Eip::ClassId::kFile, 2) << ") instance " << Eip::kEdsFileInstance << ", gzip-compressed |\n\n";
    }

    void Assemblies()
    {
        out << "## Assemblies\n\n";
        out << "Words are 16 bits, little-endian: word n is bytes 2n and 2n+1.\n\n";
        out << "| Instance | Direction | Bytes | Words | Content |\n|---|---|---|---|---|\n";
        for (const Assembly& a : m_Assemblies)
            out << "| " << a.instance << " | " << a.direction << " | " << a.bytes << " | " << a.bytes / 2 << " | "
                << a.role << " |\n";
        out << "\nThe EtherNet/IP thread makes a pass whenever a socket has something to read or a timer is due (a "
               "production, a time-out, a delayed ListIdentity reply, the look at the address once a second), and at "
               "least every 100 ms. The application writes 100 and 101 from the daemon's state just before every "
               "T->O datagram and every explicit read of them, and after every pass, whatever consumes 112, so every "
               "connection that produces them and every explicit read gets live values. It reads 112 in every pass "
               "only while a run-mode exclusive-owner connection consumes it; otherwise 112 reads as zeros and "
               "nothing of it is used. After a stall of the thread the T->O datagrams missed (at most 16 per "
               "connection) go out at once and the next ones keep their time line.\n\n";
    }

    void ConnectionPoints()
    {
        const uint32_t out112 = Words(Eip::kOutputAssembly112) * 2;
        const uint32_t out113 = Words(Eip::kOutputAssembly113) * 2;
        const uint32_t in100 = Words(Eip::kInputAssembly100) * 2;
        const uint32_t in101 = Words(Eip::kInputAssembly101) * 2;
        out << "## Connection points\n\n";
        out << "A class-1 Forward_Open names configuration point, consumed point and produced point, in that order.\n\n";
        out << "| Point | Use |\n|---|---|\n";
        out << "| " << Eip::kConfigPoint << " | Configuration point. Configuration data are accepted only with point "
            << Eip::kConfigPoint << " in a three-point path (otherwise extended status "
            << Hex(Eip::Extended::kInvalidConfigurationPath) << "); they are not used. |\n";
        out << "| " << Eip::kOutputAssembly112 << " or " << Eip::kOutputAssembly113
            << " | Consumed point of an exclusive-owner connection; the produced point is " << Eip::kInputAssembly100
            << " or " << Eip::kInputAssembly101 << ". |\n";
        out << "| " << Eip::kListenOnlyPoint << " | Listen-only: consumed point without data. Accepted only while "
            << "another connection produces the same input assembly (otherwise extended status "
            << Hex(Eip::Extended::kNoOwnerForListenOnly) << "); closed when the last such connection ends. |\n";
        out << "| " << Eip::kInputOnlyPoint << " | Input-only: consumed point without data. |\n\n";

        out << "Connection sizes the Forward_Open must name (data + " << kSequenceCountBytes
            << "-byte sequence count, O->T also + " << kRunIdleHeaderBytes << "-byte run/idle header):\n\n";
        out << "| Connection | O->T size | T->O size |\n|---|---|---|\n";
        auto row = [&](const std::string& name, const std::string& oToT, uint32_t input) {
            out << "| " << name << " | " << oToT << " | " << input + kSequenceCountBytes << " |\n";
        };
        const std::string heartbeat = std::to_string(kSequenceCountBytes) + " or " +
                                      std::to_string(kSequenceCountBytes + kRunIdleHeaderBytes);
        row("112 -> 100", std::to_string(out112 + kSequenceCountBytes + kRunIdleHeaderBytes), in100);
        row("112 -> 101", std::to_string(out112 + kSequenceCountBytes + kRunIdleHeaderBytes), in101);
        row("113 -> 100", std::to_string(out113 + kSequenceCountBytes + kRunIdleHeaderBytes), in100);
        row(std::to_string(Eip::kInputOnlyPoint) + " or " + std::to_string(Eip::kListenOnlyPoint) + " -> 100",
            heartbeat, in100);
        row(std::to_string(Eip::kInputOnlyPoint) + " or " + std::to_string(Eip::kListenOnlyPoint) + " -> 101",
            heartbeat, in101);
        out << "\nAnother O->T size is refused with extended status " << Hex(Eip::Extended::kInvalidOToTSize)
            << ", another T->O size with " << Hex(Eip::Extended::kInvalidTToOSize)
            << ". A second exclusive owner of the same output assembly from another originator is refused with "
            << Hex(Eip::Extended::kOwnershipConflict)
            << "; from the same originator (vendor id and originator serial number) it replaces the first.\n\n";
    }

    void CommandAssembly()
    {
        const uint32_t words = Words(Eip::kOutputAssembly112);
        std::vector<std::string> content(words);
        auto set = [&](std::size_t word, const std::string& text) {
            if (word >= words) {
                Error("assembly 112 has no word " + std::to_string(word));
                return;
            }
            content[word] += (content[word].empty() ? "" : "; ") + text;
        };
        set(L::kCommandBitsWord, "Command bits (next table); the other bits are ignored");
        for (const L::WordElement& w : L::kCommandValueWords)
            set(w.word, "`WeldCommandValues` " + Code(Name(WCV::kElements, w.element)) +
                            Unit(kCommandValueUnits, Name(WCV::kElements, w.element), w.element));
        set(L::kArcLengthSourceWord,
            "also `WeldCommandValues` " + Code(Name(WCV::kElements, WCV::ArcLength)) + " = word " +
                std::to_string(L::kArcLengthSourceWord) + " × " + std::to_string(L::kArcLengthFactor) + " ÷ " +
                std::to_string(L::kArcLengthDivisorModel0) + " (robot model 0) or ÷ " +
                std::to_string(L::kArcLengthDivisorModel1) + " (robot model 1), cut to 16 bits");
        set(L::kGetPCodeWord, "Get p-code id (read only when word " + std::to_string(L::kSetPCodeWord) + " is 0)");
        set(L::kSetPCodeWord, "Set p-code id; 0 makes the request a get");
        set(L::kSetValueWord, "Set p-code value");

        out << "## Assembly 112, word by word\n\n";
        out << "Every handled assembly 112 writes `WeldCommandFlags` and `WeldCommandValues` (the elements are the ones "
               "of `docs/modbus-register-map.md`), carries out its p-code request, and sets these "
               "`SequenceCommandValues` elements to 0: ";
        std::string unused;
        for (std::size_t e : L::kUnusedSequenceFields) unused += (unused.empty() ? "" : ", ") + Code(Name(SEQ::kElements, e));
        out << unused << ". The request is carried out again in every pass while the words hold it.\n\n";
        out << "| Word | Bytes | Content |\n|---|---|---|\n";
        for (uint32_t w = 0; w < words; ++w)
            out << "| " << w << " | " << 2 * w << "-" << 2 * w + 1 << " | "
                << (content[w].empty() ? std::string("Not used") : content[w]) << " |\n";
        out << "\nThe robot model is `robotModel` of the configuration file (see `docs/files.md`).\n\n";
    }

    void BitTable(const char* heading, const char* note, const L::BitElement* bits, std::size_t count,
                  const std::map<std::size_t, std::string_view>& meanings, std::string_view block,
                  std::span<const AD::ElementName> elements)
    {
        out << "## " << heading << "\n\n" << note << "\n\n";
        out << "| Bit | Mask | `" << block << "` element | Meaning |\n|---|---|---|---|\n";
        std::set<std::size_t> used;
        std::set<unsigned> masks;
        for (std::size_t i = 0; i < count; ++i) {
            const L::BitElement& b = bits[i];
            const int number = BitNumber(b.bit);
            if (number < 0) Error(std::string(heading) + ": mask " + Hex(b.bit) + " is not a single bit");
            if (!masks.insert(b.bit).second) Error(std::string(heading) + ": mask " + Hex(b.bit) + " used twice");
            if (!used.insert(b.element).second)
                Error(std::string(heading) + ": element " + Name(elements, b.element) + " has two bits");
            const auto meaning = meanings.find(b.element);
            if (meaning == meanings.end()) Error(std::string(heading) + ": no meaning for " + Name(elements, b.element));
            out << "| " << number << " | " << Hex(b.bit) << " | " << Code(Name(elements, b.element)) << " | "
                << (meaning == meanings.end() ? std::string_view("-") : meaning->second) << " |\n";
        }
        for (const auto& [element, text] : meanings)
            if (!used.contains(element))
                Error(std::string(heading) + ": meaning for " + Name(elements, element) + ", which has no bit");
        std::string without;
        for (const AD::ElementName& e : elements)
            if (!used.contains(e.index)) without += (without.empty() ? "" : ", ") + Code(std::string(e.name));
        out << "\n`" << block << "` elements without a bit: " << (without.empty() ? "none" : without) << ".\n\n";
    }

    void CommandBits()
    {
        BitTable("Command bits: assembly 112 word 0",
                 "Each bit sets its element on, a clear bit sets it off; the other bits are ignored.", L::kCommandBits,
                 std::size(L::kCommandBits), kCommandBitMeanings, "WeldCommandFlags", WCF::kElements);
    }

    void StatusBits()
    {
        BitTable("Status bits: assemblies 100 and 101 word 0",
                 "Written from `WeldOutputFlags` on every cycle; the other bits are always 0.", L::kStatusBits,
                 std::size(L::kStatusBits), kStatusBitMeanings, "WeldOutputFlags", WOF::kElements);
    }

    void StatusAssemblies()
    {
        const uint32_t words100 = Words(Eip::kInputAssembly100);
        const uint32_t words101 = Words(Eip::kInputAssembly101);
        std::vector<std::string> content(words101);
        std::vector<bool> only101(words101, false);
        auto set = [&](std::size_t word, const std::string& text, bool extended) {
            if (word >= (extended ? words101 : words100)) {
                Error("assembly " + std::to_string(extended ? 101 : 100) + " has no word " + std::to_string(word));
                return;
            }
            if (extended && word < words100) Error("word " + std::to_string(word) + " of 101 lies inside 100");
            content[word] += (content[word].empty() ? "" : "; ") + text;
            only101[word] = extended;
        };
        set(L::kStatusBitsWord, "Status bits (table below)", false);
        for (const L::WordElement& w : L::kActualValueWords)
            set(w.word, "`WeldFbValues` " + Code(Name(WFB::kElements, w.element)) +
                            Unit(kActualValueUnits, Name(WFB::kElements, w.element), w.element), false);
        set(L::kPCodeIdWord, "P-code answer: the id of the last request that was recognised, 0 otherwise", false);
        set(L::kPCodeValueWord, "P-code answer: its value (p-code tables below)", false);
        set(L::kMemoryWord, "`WeldFbValues` " + Code(Name(WFB::kElements, WFB::MemoryNumber)) + " (active memory slot)",
            true);
        set(L::kProgramWord, "Program status word of the active program (table below)", true);

        out << "## Assemblies 100 and 101, word by word\n\n";
        out << "Assembly 101 repeats 100 in its first " << words100 << " words.\n\n";
        out << "| Word | Bytes | In | Content |\n|---|---|---|---|\n";
        for (uint32_t w = 0; w < words101; ++w)
            out << "| " << w << " | " << 2 * w << "-" << 2 * w + 1 << " | "
                << (only101[w] ? "101" : (w < words100 ? "100, 101" : "101")) << " | "
                << (content[w].empty() ? std::string("Not used: always 0") : content[w]) << " |\n";
        out << "\n";
    }

    void ProgramStatusWord()
    {
        out << "## Program status word\n\n";
        out << "Word " << L::kProgramWord << " of assembly 101 and the answer of p-code " << L::kPCodeProgram
            << ". The set p-code " << L::kPCodeProgram << " takes its value in the same layout.\n\n";
        out << "| Bits | Field | Set p-code " << L::kPCodeProgram << " writes `ProgramCommandValues` | Read from "
            << "`WeldFbValues` |\n|---|---|---|---|\n";
        unsigned covered = 0;
        for (const L::ProgramField& f : L::kProgramFields) {
            const unsigned bits = unsigned{f.mask} << f.shift;
            if (bits & covered) Error("program status word: fields overlap at " + Hex(bits & covered));
            if (bits > 0xFFFF) Error("program status word: a field lies beyond bit 15");
            covered |= bits;
            out << "| " << BitRange(f.mask, f.shift) << " | " << Name(PCV::kElements, f.command) << " | "
                << Code(Name(PCV::kElements, f.command)) << " | " << Code(Name(WFB::kElements, f.feedback)) << " |\n";
        }
        out << "\nThe values are the robot-side indices of the program tables (`/Kavenor/programs_lib.json`, see "
               "`docs/files.md`).\n\n";
    }

    void SetPCodes()
    {
        const std::string valueMask = Hex(L::kSequenceValueMask);
        const std::string amount = BitRange(L::kSequenceValueMask, 0);
        out << "## Set p-codes\n\n";
        out << "A set request has the id in word " << L::kSetPCodeWord << " and the value in word "
            << L::kSetValueWord << ". The answer (words " << L::kPCodeIdWord << " and " << L::kPCodeValueWord
            << " of 100 and 101) is the id and, for " << L::kPCodeProgram << "-" << L::kPCodeProfilePulse
            << ", what the power source reports back (as for the get of the same id), computed when assembly 101 is "
               "built: assembly 100 shows that value the next time the inputs are built (before every T->O datagram "
               "and read).\n\n";
        out << "| Id | Effect |\n|---|---|\n";
        out << "| " << L::kPCodeProgram << " | Program selection: `ProgramCommandValues` from the value's fields as in "
            << "the program status word. |\n";
        out << "| " << L::kPCodeRunIn << " | Run-in: " << BitRange(L::kRunInModeMask, L::kSequenceModeShift)
            << " → `SequenceCommandValues` " << Code(Name(SEQ::kElements, SEQ::RunInMode)) << " (" << L::kRunInModeInvalid
            << " counts as " << L::kRunInModeOff << "); " << amount << " → "
            << Code(Name(SEQ::kElements, SEQ::RunInWFS)) << ", raised to " << L::kRunInTimeMin << " and cut to "
            << L::kRunInTimeMax << " in mode " << L::kRunInModeTimed << ", 0 in every other mode. |\n";
        out << "| " << L::kPCodeRetract << " | Wire retract: " << BitRange(L::kRetractEnableMask, L::kSequenceModeShift)
            << " → `SequenceCommandValues` " << Code(Name(SEQ::kElements, SEQ::RetractEnable)) << "; " << amount
            << " → " << Code(Name(SEQ::kElements, SEQ::RetractDistance)) << ", raised to " << L::kRetractDistanceMin
            << " and cut to " << L::kRetractDistanceMax << " while enabled, 0 otherwise. |\n";
        out << "| " << L::kPCodeProfilePulse << " | Profile pulse: " << BitRange(L::kProfilePulseMask, 0)
            << " → `SequenceCommandValues` " << Code(Name(SEQ::kElements, SEQ::ProfilePulseMode)) << ". |\n";
        out << "| " << List(L::kEchoSetPCodes) << " | Echoed: word " << L::kPCodeIdWord << " = id, word "
            << L::kPCodeValueWord << " = value; nothing else happens. |\n";
        out << "| any other | Refused: words " << L::kPCodeIdWord << " and " << L::kPCodeValueWord << " read 0. |\n\n";
    }

    void GetPCodes()
    {
        const std::string amount = BitRange(L::kSequenceValueMask, 0);
        out << "## Get p-codes\n\n";
        out << "A get request has word " << L::kSetPCodeWord << " = 0 and the id in word " << L::kGetPCodeWord
            << ". The answer is word " << L::kPCodeIdWord << " = id and word " << L::kPCodeValueWord << " = value.\n\n";
        out << "| Id | Answer in word " << L::kPCodeValueWord << " |\n|---|---|\n";
        out << "| " << L::kPCodeProgram << " | The program status word. |\n";
        out << "| " << L::kPCodeRunIn << " | `SequenceFbValues` " << Code(Name(SEQ::kElements, SEQ::RunInWFS)) << " in "
            << amount << ", " << Code(Name(SEQ::kElements, SEQ::RunInMode)) << " in "
            << BitRange(L::kRunInModeMask, L::kSequenceModeShift) << ". |\n";
        out << "| " << L::kPCodeRetract << " | `SequenceFbValues` " << Code(Name(SEQ::kElements, SEQ::RetractDistance))
            << " in " << amount << ", " << Code(Name(SEQ::kElements, SEQ::RetractEnable)) << " in "
            << BitRange(L::kRetractEnableMask, L::kSequenceModeShift) << ". |\n";
        out << "| " << L::kPCodeProfilePulse << " | `SequenceFbValues` "
            << Code(Name(SEQ::kElements, SEQ::ProfilePulseMode)) << " in " << BitRange(L::kProfilePulseMask, 0)
            << ". |\n";
        out << "| " << List(L::kGetPCodesZero) << " | 0 |\n";
        out << "| " << List(L::kGetPCodesOne) << " | 1 |\n";
        out << "| any other (also 0: no request) | Words " << L::kPCodeIdWord << " and " << L::kPCodeValueWord
            << " read 0. |\n\n";
        out << "The answers of " << L::kPCodeProgram << "-" << L::kPCodeProfilePulse
            << " are computed when assembly 101 is built: assembly 100 shows them the next time the inputs are "
               "built.\n\n";
    }
};

}  // namespace

int main(int argc, char** argv)
{
    Generator generator;
    generator.Generate();
    return RunDocumentGenerator({"eip-reference-doc", kBegin, kEnd}, argc, argv, generator.out.str(), generator.ok);
}
