// register-map-doc: prints the register tables of docs/modbus-register-map.md
// from the register map's own constants (Modbus::DescribeTable,
// Modbus::DecodeAddress) and the data image's element tables. What the code
// does not hold (what an element means, its units) comes from the tables in
// this file; an element without an entry, or an entry without an element, is
// an error.
//
//   register-map-doc                the generated part, markers included, on stdout
//   register-map-doc --update FILE  replaces the generated part of FILE in place
//
// Exit status 0, 1 on an inconsistency or a file error, 2 on bad usage.

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/AutomationData.h"
#include "modbus/ModbusApplication.h"
#include "tools/doc-generator/GeneratedDocument.h"

namespace AD = AutomationData;
using Modbus::Table;

namespace {

// Generate writes this as the first line of its output, and main hands the same constant to
// RunDocumentGenerator as the start marker, so the two cannot drift apart.
constexpr std::string_view kBegin =
    "<!-- BEGIN generated register tables: edit tools/register-map-doc and run register-map-doc --update -->";
constexpr std::string_view kEnd = "<!-- END generated register tables -->";

// One row of kTables: the wording for a Modbus table plus two booleans that are also test values.
// Windows compares writable and flags with the blocks found in the table, so a wrong value here
// gives an error, not just wrong text.
struct TableDoc {
    Table table;
    std::string_view title;     // "Coils"
    std::string_view singular;  // "Coil"
    std::string_view unit;      // column head of an address: "Coil"
    std::string_view codes;     // function codes
    // Must equal "direction is RobotToDaemon" for the blocks of the table.
    bool writable;              // the robot may write it
    // Must equal "block->flags is not null" for the blocks of the table. It also picks the
    // three-column layout, which has no scaling column.
    bool flags;                 // bits rather than 16-bit registers
};

// In the usual Modbus order.
constexpr TableDoc kTables[] = {
    {Table::Coils, "Coils", "Coil", "Coil", "1 read; 5, 15 write", true, true},
    {Table::DiscreteInputs, "Discrete inputs", "Discrete input", "Input", "2 read", false, true},
    {Table::HoldingRegisters, "Holding registers", "Holding register", "Register", "3 read; 6, 16 write", true, false},
    {Table::InputRegisters, "Input registers", "Input register", "Register", "4 read", false, false},
};

// Both strings go into a Markdown table row unescaped, so a "|" or a line break in them would
// split the row.
struct Meaning {
    std::string meaning;
    // When empty, a register table prints "-" in this column; flag tables never print it.
    std::string scaling;  // registers only
};

using MeaningTable = std::map<std::pair<std::string, std::string>, Meaning>;

// The first address of a block in a table, or -1.
long BlockBase(Table table, std::string_view block)
{
    // Windows without a named block have a null pointer here and are passed over before the name
    // is read.
    for (const auto& w : Modbus::DescribeTable(table).windows)
        if (w.block != nullptr && w.block->name == block) return w.base;
    // Outside the range of a 16-bit address, so a caller can tell "not found" from a block that
    // starts at 0.
    return -1;
}

// Pads to four uppercase digits: 1 gives "0x0001". Larger values are not cut, they take more
// digits.
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// What each element means and how it is scaled. Addresses of other elements
// are named by element, so the text stays true when the map moves.
MeaningTable BuildMeanings()
{
    namespace ATL = AD::ATLConfigFbValues_e;
    namespace Seq = AD::SequenceValues_e;
    // Taken from the constant, like the other sentinels and bit masks below, so the printed text
    // follows a change in the code.
    const std::string noRequest = std::to_string(AD::ProgramCommandValues_e::kNoRequest);
    const std::string undetermined = std::to_string(ATL::kUndetermined);
    const std::string wfs = "in/min with English units, cm/min with metric units (see Units and scalings)";
    // Example: 150 stands for (150 - 100) / 10 = +5.0. Where the text adds "sent as 5 × value",
    // that same 150 goes out as 750.
    const std::string arcLength = "10 × arc length + 100 (100 = 0.0; 0..200 = −10.0..+10.0); above 200 counts as 200";

    MeaningTable t;
    // The key is block name plus element name, because one element name can occur in several
    // blocks (MemoryNumber is in WeldCommandValues and in WeldFbValues). A second call with the
    // same pair replaces the first text.
    auto add = [&t](std::string block, std::string element, std::string meaning, std::string scaling = {}) {
        t[{std::move(block), std::move(element)}] = {std::move(meaning), std::move(scaling)};
    };

    // The two names must match the data image's spelling exactly. A misspelt element name gives
    // two errors in Generate: one for the element left without a meaning, one for the entry that
    // no element used.
    add("WeldCommandFlags", "SimulationMode",
        "Weld without arc: the contactor is never switched on, and `ArcDetect` echoes `WeldStart`.");
    add("WeldCommandFlags", "WeldStart",
        "Contactor on (weld). Not passed on while `SimulationMode` is on or the power source reports `Error`. "
        "Holds the touch-sense output off.");
    add("WeldCommandFlags", "GasPurge", "Gas valve on.");
    add("WeldCommandFlags", "FeedForward", "Wire feed forward.");
    add("WeldCommandFlags", "FeedRetract", "Wire retract.");
    add("WeldCommandFlags", "TouchSenseEnable", "Touch-sense output on (only while `WeldStart` is off).");
    // Runs over the element table instead of listing names, so an element added to this reserved
    // block gets its text without an edit here.
    for (const auto& e : AD::CPCommandFlags_e::kElements)
        add("CPCommandFlags", std::string(e.name), "Reserved: stored and read back, no effect.");

    add("WeldOutputFlags", "ArcDetect", "Arc detected; with `SimulationMode` on, a copy of `WeldStart`.");
    add("WeldOutputFlags", "ContactorStatus", "Contactor on, as reported by the power source.");
    add("WeldOutputFlags", "GasStatus", "Gas valve on, as reported by the power source.");
    add("WeldOutputFlags", "FeedForwardStatus", "Wire feeding forward, as reported by the power source.");
    add("WeldOutputFlags", "FeedRetractStatus", "Wire retracting, as reported by the power source.");
    add("WeldOutputFlags", "TouchSenseEnabled", "Touch-sense output is on.");
    add("WeldOutputFlags", "TouchDetected", "Touch detected; always off while `TouchSenseEnabled` is off.");
    add("WeldOutputFlags", "OutputFlag7", "Power-source status flag (feedback item 3).");
    add("WeldOutputFlags", "Synergic", "Power source reports synergic operation.");
    add("WeldOutputFlags", "Error", "Power source reports an error; `WeldStart` is not passed on while it is set.");
    add("WeldOutputFlags", "PSConnected", "Power source connected and ready.");
    add("WeldOutputFlags", "Ready", "Ready for weld commands: `PSConnected` and the automation cycle running.");
    for (const auto& e : AD::CPOutputFlags_e::kElements)
        add("CPOutputFlags", std::string(e.name), "Reserved: always off.");

    add("WeldCommandValues", "WFS", "Wire feed speed preset.", wfs);
    add("WeldCommandValues", "Voltage", "Voltage preset.", "0.1 V");
    add("WeldCommandValues", "ArcLength", "Arc length preset.", arcLength + "; sent as 5 × value");
    // Example: 30 stands for 30 - 25 = +5 and is sent as 20 × 30 = 600; 60 counts as 50 and is
    // sent as 1000.
    add("WeldCommandValues", "ArcControl", "Arc control preset.",
        "arc control + 25 (25 = 0; 0..50 = −25..+25); above 50 counts as 50; sent as 20 × value");
    add("WeldCommandValues", "MemoryNumber",
        "Memory slot to select. A value other than the active slot (`WeldFbValues` `MemoryNumber`) starts a "
        "memory change, which loads the slot's presets into `WFS`, `Voltage`, `ArcLength` and `ArcControl`.",
        "1..8; any other value selects nothing");

    // One layout for the command block and the read-back block; the kind and
    // the value key come from the code.
    const std::map<std::string_view, std::pair<std::string, std::string>> sequence = {
        {"PreflowEnable", {"Preflow on/off", "1 = on, other = off"}},
        {"PreflowTime", {"Preflow time", "power-source unit; sent clamped to 1..300"}},
        {"RunInMode", {"Run-in mode", "0 = off, 1 or 2 = first or second setting"}},
        {"RunInWFS", {"Run-in wire feed speed", wfs}},
        {"StartMode", {"Start mode", "0 = off, 1 or 2 = first or second setting"}},
        {"StartWFS", {"Start wire feed speed", wfs}},
        {"StartVoltage", {"Start voltage", "0.1 V; sent clamped to 10..440 (1.0..44.0 V)"}},
        {"StartArcLength", {"Start arc length", arcLength + "; sent as 5 × value"}},
        {"StartDwellTime", {"Start dwell time", "power-source unit; sent clamped to 1..100"}},
        {"StartRampTime", {"Start ramp time", "power-source unit; sent clamped to 1..100"}},
        {"ProfilePulseMode", {"Profile pulse mode", "0 = off, 1 or 2 = first or second setting"}},
        {"CraterMode", {"Crater mode", "1 = on, other = off (read back as 0, 1 or 2)"}},
        {"BurnbackTime", {"Burnback time", "power-source unit"}},
        {"PostflowEnable", {"Postflow on/off", "1 = on, other = off"}},
        {"PostflowTime", {"Postflow time", "power-source unit; sent clamped to 1..300"}},
        {"RetractEnable", {"Wire retract at the end on/off", "1 = on, other = off"}},
        {"RetractDistance",
         {"Wire retract distance",
          "the power source's inch-based value with English units, the same in centimetres (× 2.54) with metric "
          "units (see Units and scalings)"}},
        {"ProfilePulseFrequency", {"Profile pulse frequency", "power-source unit"}},
        {"ProfilePulseVoltage", {"Profile pulse voltage", "0.1 V"}},
        {"ProfilePulseArcLength", {"Profile pulse arc length", arcLength + "; sent as 5 × value"}},
        {"ProfilePulseWFS", {"Profile pulse wire feed speed", wfs}},
        {"SequenceValue21", {"Power-source sequence value", "sent as min(value, 30)"}},
    };
    // Looked up from the map so that the read-back rows can point at the matching holding register
    // by number and stay right when the block moves.
    const long commandBase = BlockBase(Table::HoldingRegisters, "SequenceCommandValues");
    // Each element yields two entries, one for the command block and one for the read-back block,
    // built from the same wording. An element skipped here is therefore missing from both blocks.
    for (const auto& e : Seq::kElements) {
        const auto it = sequence.find(e.name);
        if (it == sequence.end()) continue;  // reported as undocumented
        // The key number is the element's index plus kValueKeyOffset, so it depends on the index
        // in kElements and not on the order of the wording table above.
        const std::string key =
            "power-source key " + std::to_string(e.index + Seq::kValueKeyOffset) + (Seq::IsMode(e.index) ? ", a mode" : "");
        add("SequenceCommandValues", std::string(e.name), it->second.first + " (" + key + ").", it->second.second);
        // Points to the command register instead of repeating its scaling: with a command base of
        // 100, the element with index 2 reads "as holding register 102". Without a base the text
        // falls back to the block's name, which avoids printing a number derived from -1.
        add("SequenceFbValues", std::string(e.name), "`" + std::string(e.name) + "` as the power source reports it (" + key + ").",
            commandBase < 0 ? std::string("as in `SequenceCommandValues`, without the sending limits")
                            : "as holding register " + std::to_string(commandBase + long(e.index)) +
                                  ", without the sending limits");
    }

    add("ProgramCommandValues", "Proc", "Process to select (see Program selection).",
        "process id; " + noRequest + " = no request");
    add("ProgramCommandValues", "WT", "Wire type to select.", "wire type id; " + noRequest + " = no request");
    add("ProgramCommandValues", "WS", "Wire size to select.", "wire size id; " + noRequest + " = no request");
    add("ProgramCommandValues", "GT", "Gas type to select.", "gas type id; " + noRequest + " = no request");
    // Example for FbValue4 = 250: divisor 0 gives 10 × 250 = 2500, divisor 50 gives 100 × 250 / 50
    // = 500. A divisor of 0 thus has the same result as 10.
    add("RobotFeedbackValues", "ScaleDivisor", "Divisor of `ScaledFbValue4`.",
        "0: `ScaledFbValue4` = 10 × `FbValue4`; otherwise 100 × `FbValue4` / value");
    // The explicit "-" prints the same cell as an empty scaling would.
    for (const auto& e : AD::CPCommandValues_e::kElements)
        add("CPCommandValues", std::string(e.name), "Reserved: stored and read back, no effect.", "-");

    add("WeldFbValues", "ActualWFS", "Actual wire feed speed.", wfs);
    add("WeldFbValues", "ActualArcVoltage", "Arc voltage measured by the coprocessor.",
        "0.1 V (the coprocessor's tenths of a volt, as received; 205 = 20.5 V); 0 while its link is down");
    // Example: 1234 tenths received reads as 123 A, the remainder is dropped.
    add("WeldFbValues", "ActualArcCurrent", "Arc current measured by the coprocessor.",
        "A, whole amperes (the coprocessor's tenths of an ampere ÷ 10, truncated); 0 while its link is down");
    add("WeldFbValues", "FbValue3", "Power-source feedback item 17.",
        "the power source's value in its own unit, truncated to a whole number");
    // Example: a power-source value of 12.37 reads as 123. FbValue3 above has no such factor and
    // would read 12.
    add("WeldFbValues", "FbValue4", "Power-source feedback item 15.",
        "tenths of the power source's own unit (its value × 10, truncated)");
    // The low 16 bits matter for large values: FbValue4 = 7000 with divisor 0 gives 70000, which
    // reads as 70000 - 65536 = 4464.
    add("WeldFbValues", "ScaledFbValue4", "`FbValue4` scaled with `ScaleDivisor`.",
        "100 × `FbValue4` / `ScaleDivisor`, or 10 × `FbValue4` when that is 0; low 16 bits");
    add("WeldFbValues", "PresetWFS", "Wire feed speed preset of the power source.", wfs);
    add("WeldFbValues", "PresetVoltage", "Voltage preset of the power source.", "0.1 V");
    add("WeldFbValues", "PresetArcLen", "Arc length preset of the power source.", "as `ArcLength`: 10 × arc length + 100");
    add("WeldFbValues", "PresetArcCon", "Arc control preset of the power source.", "as `ArcControl`: arc control + 25");
    add("WeldFbValues", "MemoryNumber", "Active memory slot.", "1..8 as reported; 0 before the first report");
    add("WeldFbValues", "ActiveProcess", "Active process.", "process id; 5 = a process outside the list");
    add("WeldFbValues", "ActiveWiretype", "Active wire type.", "wire type id; 9 = unknown");
    add("WeldFbValues", "ActiveWireSize_In", "Active wire size.", "wire size id; 9 = unknown");
    add("WeldFbValues", "ActiveGasType", "Active gas type.", "gas type id; 19 = unknown");
    add("WeldFbValues", "FbValue15", "Reserved.", "always 0");
    add("WeldFbValues", "ErrorCode", "Power-source error code.", "as reported by the power source");

    add("ATLConfigFbValues", "Units", "Units the power source works in.",
        "0 = English, 1 = metric, " + undetermined + " = not yet known");
    add("ATLConfigFbValues", "Market", "Market the power source is set up for.",
        "0 = US, 1 = EU (CE), " + undetermined + " = not yet known");
    add("ATLConfigFbValues", "BistFaults", "Self-test faults.",
        Hex(ATL::kBistInternalFault) + " internal fault, " + Hex(ATL::kBistSdCardFault) + " SD card check failed, " +
            Hex(ATL::kBistEnvironmentFault) + " boot environment check failed; other bits 0");
    for (const auto& e : AD::CPFbValues_e::kElements)
        add("CPFbValues", std::string(e.name), "Reserved.", "always 0");
    return t;
}

// A short note under a block's heading.
const std::map<std::string_view, std::string> kBlockNotes = {
    {"WeldCommandFlags",
     "All six turn off when a robot connects, and when it disconnects or sends no valid request for about a "
     "second."},
    {"CPCommandFlags", "No consumer; kept so the robot's map can cover it."},
    {"WeldOutputFlags", "Status of the power source and of the daemon, refreshed every automation cycle."},
    {"CPOutputFlags", "No producer; always off."},
    {"WeldCommandValues",
     "A change is sent to the power source as one weld-values command; writing the stored values again sends "
     "nothing."},
    {"SequenceCommandValues",
     "Loaded with the power source's own settings when it becomes ready and after each memory change, so the block "
     "starts from what the power source holds. Changes are sent with the limits below."},
    {"ProgramCommandValues",
     "A one-shot request: once handled (sent, or found already active) all four read back as " +
         std::to_string(AD::ProgramCommandValues_e::kNoRequest) +
         ". Write all four in one request (FC16), so the daemon never sees half of a new request."},
    {"RobotFeedbackValues", "Read by the daemon for `ScaledFbValue4`."},
    {"CPCommandValues", "No consumer; kept so the robot's map can cover it."},
    {"WeldFbValues", "Actual values and presets, from the power source and the coprocessor."},
    {"SequenceFbValues", "The sequence settings last read back from the power source."},
    {"ATLConfigFbValues", "Power-source configuration and self-test result."},
    {"CPFbValues", "No producer; always 0."},
};

// Both ends are inclusive: (0, 5) gives "0-5" and (5, 5) gives "5".
std::string Range(unsigned first, unsigned last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

std::string_view Direction(AD::BlockDirection direction)
{
    return direction == AD::BlockDirection::RobotToDaemon ? "robot → daemon" : "daemon → robot";
}

// A stretch of consecutive addresses that the decoder assigns to one block.
struct Run {
    // Both inclusive. They are wider than 16 bits, so last + 1 can reach 0x10000 without wrapping
    // to 0.
    unsigned first, last;
    // The block number returned by the decoder; Windows expects it to equal the window's position
    // in the description.
    uint16_t block;
};

// The valid single-element addresses of a table, as the decoder sees them.
std::vector<Run> ValidRuns(Table table)
{
    std::vector<Run> runs;
    // The counter must be wider than uint16_t: a 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned address = 0; address <= 0xFFFF; ++address) {
        // A count of 1 judges each address by itself, so the result shows what is mapped,
        // independent of the windows that DescribeTable reports.
        const auto at = Modbus::DecodeAddress(table, static_cast<uint16_t>(address), 1);
        if (!at.valid) continue;
        // The block number is compared too, so blocks that touch stay separate: 0-5 in block 0
        // followed by 6-7 in block 1 gives two runs, not 0-7.
        if (!runs.empty() && runs.back().last + 1 == address && runs.back().block == at.block)
            runs.back().last = address;
        else
            runs.push_back({address, address, at.block});
    }
    return runs;
}

// Lists what the runs leave uncovered in 0..65535. Runs 0-5 and 32-35 give "6-31, 36-65535". The
// runs must be ascending and must not overlap, as ValidRuns builds them.
std::string Gaps(const std::vector<Run>& runs)
{
    std::string text;
    // The lowest address not yet accounted for.
    unsigned next = 0;
    auto add = [&text](unsigned first, unsigned last) {
        if (!text.empty()) text += ", ";
        text += Range(first, last);
    };
    for (const Run& run : runs) {
        // Runs that touch have run.first equal to next and leave no gap between them.
        if (run.first > next) add(next, run.first - 1);
        next = run.last + 1;
    }
    // A last run ending at 0xFFFF makes next 0x10000, so no trailing gap is added. With no runs at
    // all, the whole range 0-65535 is the gap.
    if (next <= 0xFFFF) add(next, 0xFFFF);
    return text;
}

// Collects the document in out while checking it. An inconsistency is reported and the work goes
// on, so one run can show several of them; ok then tells main that the text must not count as
// good.
class Generator {
public:
    // Only Error changes this, and nothing sets it back to true.
    bool ok = true;
    std::ostringstream out;

    void Error(const std::string& text)
    {
        // Messages go to stderr because stdout is where the document itself is printed.
        std::fprintf(stderr, "register-map-doc: %s\n", text.c_str());
        ok = false;
    }

    // Prints the glance table, the windows and gaps, then one section per table, and last looks
    // for unused meanings. Windows runs in the first and third part, so a mismatch it finds is
    // reported twice.
    void Generate()
    {
        const MeaningTable meanings = BuildMeanings();
        // Keys of the meanings that were printed; compared with the full set at the end.
        std::set<std::pair<std::string, std::string>> used;

        out << kBegin << "\n\n";
        out << "## The map at a glance\n\n";
        out << "| Table | Function codes | Addresses | Block | Elements | Direction |\n";
        out << "|---|---|---|---|---|---|\n";
        // Windows leaves out entries without a named block, which is why the block pointer is used
        // here without a test.
        for (const TableDoc& doc : kTables)
            for (const Modbus::TableWindow& w : Windows(doc))
                out << "| " << doc.title << " | " << doc.codes << " | " << Range(w.base, w.base + w.size - 1u)
                    << " | `" << w.block->name << "` | " << w.size << " | " << Direction(w.block->direction)
                    << " |\n";

        out << "\n## Address windows and gaps\n\n";
        out << "Each table is cut into windows of a fixed width, window k holding one block from its base address. "
               "A request is served only when all the elements it names lie inside one block; any other request "
               "(a gap, a range running past the end of a block or across two blocks, an address beyond the table) "
               "answers exception 2, illegal data address.\n\n";
        out << "| Table | Window width | Window bases | Addresses accepted | Outside the map (exception 2) |\n";
        out << "|---|---|---|---|---|\n";
        // The bases come straight from the description, so a window without a named block is
        // listed as well. The gaps come from the decoder and so show what is really refused.
        for (const TableDoc& doc : kTables) {
            const auto description = Modbus::DescribeTable(doc.table);
            std::string bases;
            for (const auto& w : description.windows) bases += (bases.empty() ? "" : ", ") + std::to_string(w.base);
            out << "| " << doc.title << " | " << description.windowWidth << " | " << bases << " | below "
                << description.limit << " | " << Gaps(ValidRuns(doc.table)) << " |\n";
        }

        for (const TableDoc& doc : kTables) {
            out << "\n## " << doc.title << "\n";
            for (const Modbus::TableWindow& w : Windows(doc)) {
                const AD::BlockInfo& block = *w.block;
                // A window of one address gets the singular heading, as in "Coil 7" against "Coils
                // 0-5".
                out << "\n### " << (w.size == 1 ? doc.singular : doc.title) << " " << Range(w.base, w.base + w.size - 1u) << ": `" << block.name
                    << "`, " << Direction(block.direction) << "\n\n";
                const auto note = kBlockNotes.find(block.name);
                // A missing note does not stop the section: the element table still follows, but
                // the run counts as failed.
                if (note != kBlockNotes.end()) out << note->second << "\n\n";
                else Error("no note for block " + std::string(block.name));
                // The column count chosen here has to agree with the row code below, which leaves
                // out the scaling cell under the same condition.
                if (doc.flags) {
                    out << "| " << doc.unit << " | Element | Meaning |\n|---|---|---|\n";
                } else {
                    out << "| " << doc.unit << " | Element | Meaning | Scaling, units |\n|---|---|---|---|\n";
                }
                for (const AD::ElementName& e : block.elements) {
                    const std::pair<std::string, std::string> key{std::string(block.name), std::string(e.name)};
                    const auto it = meanings.find(key);
                    // The element's row is left out and the other rows are still printed.
                    if (it == meanings.end()) {
                        Error("no meaning for " + key.first + " " + key.second);
                        continue;
                    }
                    used.insert(key);
                    // The address uses the element's own index, not a loop count: base 32 and
                    // index 3 print 35.
                    out << "| " << w.base + e.index << " | `" << e.name << "` | " << it->second.meaning;
                    if (!doc.flags) out << " | " << (it->second.scaling.empty() ? "-" : it->second.scaling);
                    out << " |\n";
                }
            }
        }
        out << "\n" << kEnd << "\n";

        // The reverse check: an entry no table printed is stale or misspelt. It has to come after
        // all tables, since a key may be used by any of them.
        for (const auto& [key, meaning] : meanings)
            if (!used.contains(key)) Error("meaning for " + key.first + " " + key.second + ", which is not in the map");
    }

private:
    // The windows of a table, checked against what the decoder accepts and
    // against the blocks' directions.
    std::vector<Modbus::TableWindow> Windows(const TableDoc& doc)
    {
        // One source says how the windows are laid out, the other what the decoder accepts; the
        // checks below require them to agree.
        const auto description = Modbus::DescribeTable(doc.table);
        const auto runs = ValidRuns(doc.table);
        std::vector<Modbus::TableWindow> windows;
        // Not a reason to stop: the checks per window that follow help to show where the two
        // differ.
        if (runs.size() != description.windows.size())
            Error(std::string(doc.title) + ": " + std::to_string(description.windows.size()) +
                  " windows described, the decoder accepts " + std::to_string(runs.size()) + " address ranges");
        for (std::size_t k = 0; k < description.windows.size(); ++k) {
            const Modbus::TableWindow& w = description.windows[k];
            const std::string where = std::string(doc.title) + " window " + std::to_string(k);
            // The remaining checks and the loops in Generate read through this pointer, so such a
            // window is reported and dropped. It still uses up its k, which keeps later windows
            // paired with their runs.
            if (w.block == nullptr) {
                Error(where + ": not a named block of the data image");
                continue;
            }
            // The rows are printed from the block's elements but the heading from the window's
            // size, so a difference would make the two disagree.
            if (w.block->elements.size() != w.size)
                Error(where + ": size " + std::to_string(w.size) + ", block " + std::string(w.block->name) + " has " +
                      std::to_string(w.block->elements.size()) + " elements");
            if ((w.block->flags != nullptr) != doc.flags)
                Error(where + ": block " + std::string(w.block->name) + " has the wrong element type");
            // Ties the direction to the table: writable tables may hold only robot-to-daemon
            // blocks, and read-only tables only the opposite.
            if ((w.block->direction == AD::BlockDirection::RobotToDaemon) != doc.writable)
                Error(where + ": block " + std::string(w.block->name) + " has the wrong direction for the table");
            // Window k is compared with run k, so one run too few or too many can make later
            // windows fail as well. Base 32 with size 4 matches run 32-35, since 35 + 1 = 32 + 4.
            // The test on k comes first because there may be fewer runs than windows.
            if (k < runs.size() && (runs[k].first != w.base || runs[k].last + 1u != unsigned{w.base} + w.size ||
                                    runs[k].block != k))
                Error(where + ": described as " + Range(w.base, w.base + w.size - 1u) + ", the decoder accepts " +
                      Range(runs[k].first, runs[k].last) + " as block " + std::to_string(runs[k].block));
            // Reached also after a failed check; only windows without a block are missing from the
            // result.
            windows.push_back(w);
        }
        return windows;
    }
};

}  // namespace

// The document is generated and checked before the arguments are looked at, so inconsistencies
// appear on stderr whatever the command line says. The result of RunDocumentGenerator is the exit
// status.
int main(int argc, char** argv)
{
    Generator generator;
    generator.Generate();
    return RunDocumentGenerator({"register-map-doc", kBegin, kEnd}, argc, argv, generator.out.str(), generator.ok);
}
