/*
 * Answers Modbus register and bit requests by translating a table address into a block of
 * AutomationData and an index inside it. The layout tables hold the address geometry and the block
 * arrays hold the storage; the window number joins the two, so their order must agree. A handler
 * decodes the range, refuses it with kInvalidRange if it does not fit, marks the link as active,
 * then wraps the caller's buffer in a view and passes that to the block's Get or Set.
 * DescribeTable reports the same geometry to other code.
 */
#include "modbus/ModbusApplication.h"

#include <array>
#include <span>
#include <string>
#include <type_traits>

#include "containers/AutomationData.h"
#include "containers/RobotLink.h"
#include "containers/WireInterfaces.h"
#include "util/Console.h"
#include "util/LatencyTrace.h"

namespace Modbus {
namespace {

namespace AD = AutomationData;

// Window k must start at k x windowWidth, because DecodeAddress finds the window by division but
// the index by subtracting bases[k]. The addresses between the end of a block and the next base
// belong to nothing and are refused.
struct TableLayout {
    uint16_t windowWidth;
    uint16_t limit;  // addresses accepted: below this
    std::span<const uint16_t> bases;
    std::span<const uint16_t> sizes;
};

constexpr std::array<uint16_t, 5> kHoldingBase{0, 500, 1000, 1500, 2000};
constexpr std::array<uint16_t, 5> kHoldingSize{5, 22, 4, 1, 3};
constexpr std::array<uint16_t, 4> kInputBase{0, 500, 1000, 1500};
constexpr std::array<uint16_t, 4> kInputSize{17, 22, 3, 3};
constexpr std::array<uint16_t, 2> kCoilBase{0, 3000};
constexpr std::array<uint16_t, 2> kCoilSize{6, 6};
constexpr std::array<uint16_t, 2> kDiscreteBase{0, 3000};
constexpr std::array<uint16_t, 2> kDiscreteSize{12, 3};

// Rows are picked by the numeric value of Table, so they must stand in the order of its
// enumerators.
constexpr TableLayout kLayouts[] = {
    {500, 2500, kHoldingBase, kHoldingSize},
    {500, 2000, kInputBase, kInputSize},
    {3000, 6000, kCoilBase, kCoilSize},
    {3000, 6000, kDiscreteBase, kDiscreteSize},
};

// The blocks behind each table, in window order.
ContainerProtected<uint16_t>* const kHoldingBlocks[] = {&AD::WeldCommandValues, &AD::SequenceCommandValues,
                                                        &AD::ProgramCommandValues, &AD::RobotFeedbackValues,
                                                        &AD::CPCommandValues};
ContainerProtected<uint16_t>* const kInputBlocks[] = {&AD::WeldFbValues, &AD::SequenceFbValues,
                                                      &AD::ATLConfigFbValues, &AD::CPFbValues};
ContainerProtected<bool>* const kCoilBlocks[] = {&AD::WeldCommandFlags, &AD::CPCommandFlags};
ContainerProtected<bool>* const kDiscreteBlocks[] = {&AD::WeldOutputFlags, &AD::CPOutputFlags};

// The size tables must describe the blocks they address.
template <typename Block, typename T, std::size_t N>
constexpr bool Holds(uint16_t size)
{
    // N has to match both the array the block derives from and the size entry, so changing one
    // without the other stops the build. The asserts below name the block types by hand; they do
    // not check the order of the pointer arrays above.
    return std::is_base_of_v<ArrayProtected<T, N>, Block> && size == N;
}
static_assert(Holds<AD::WeldCommandValuesBlock, uint16_t, 5>(kHoldingSize[0]));
static_assert(Holds<AD::SequenceCommandValuesBlock, uint16_t, 22>(kHoldingSize[1]));
static_assert(Holds<AD::ProgramCommandValuesBlock, uint16_t, 4>(kHoldingSize[2]));
static_assert(Holds<AD::RobotFeedbackValuesBlock, uint16_t, 1>(kHoldingSize[3]));
static_assert(Holds<AD::CPCommandValuesBlock, uint16_t, 3>(kHoldingSize[4]));
static_assert(Holds<AD::WeldFbValuesBlock, uint16_t, 17>(kInputSize[0]));
static_assert(Holds<AD::SequenceFbValuesBlock, uint16_t, 22>(kInputSize[1]));
static_assert(Holds<AD::ATLConfigFbValuesBlock, uint16_t, 3>(kInputSize[2]));
static_assert(Holds<AD::CPFbValuesBlock, uint16_t, 3>(kInputSize[3]));
static_assert(Holds<AD::WeldCommandFlagsBlock, bool, 6>(kCoilSize[0]));
static_assert(Holds<AD::CPCommandFlagsBlock, bool, 6>(kCoilSize[1]));
static_assert(Holds<AD::WeldOutputFlagsBlock, bool, 12>(kDiscreteSize[0]));
static_assert(Holds<AD::CPOutputFlagsBlock, bool, 3>(kDiscreteSize[1]));

std::string Num(unsigned value) { return std::to_string(value); }
const char* Bit(bool value) { return value ? "1" : "0"; }

template <typename T, std::size_t N>
ContainerProtected<T>* BlockAt(ContainerProtected<T>* const (&blocks)[N], uint16_t block)
{
    // N is deduced from the array, so the bound follows the table. The handlers turn a null result
    // into kFailure.
    return block < N ? blocks[block] : nullptr;
}

unsigned ReadRegisters(ContainerProtected<uint16_t>* block, const DecodedAddress& at, uint8_t* data)
{
    // Activity is marked before the null check but after the callers' range check, so a request
    // with a refused address does not count as activity.
    RobotLink::Modbus.MarkActivity();
    if (block == nullptr) return ModbusApplicationInterface::kFailure;
    // A register takes two bytes, so data must have room for 2 x count: 3 registers need 6 bytes.
    RegisterInterfaceU16 view(data, 2u * at.count);
    return block->Get(at.index, view.Size(), view) ? ModbusApplicationInterface::kOk
                                                   : ModbusApplicationInterface::kFailure;
}

const AD::BlockInfo* BlockInfoAt(Table table, std::size_t window)
{
    // Equal lengths let one window number index both the layout and the block array. The switch
    // does no bounds check of its own; its caller keeps window below bases.size().
    static_assert(std::size(kHoldingBlocks) == kHoldingBase.size() && std::size(kInputBlocks) == kInputBase.size() &&
                  std::size(kCoilBlocks) == kCoilBase.size() && std::size(kDiscreteBlocks) == kDiscreteBase.size());
    switch (table) {
    case Table::HoldingRegisters: return AD::FindBlock(kHoldingBlocks[window]);
    case Table::InputRegisters: return AD::FindBlock(kInputBlocks[window]);
    case Table::Coils: return AD::FindBlock(kCoilBlocks[window]);
    case Table::DiscreteInputs: return AD::FindBlock(kDiscreteBlocks[window]);
    }
    return nullptr;
}

}  // namespace

TableDescription DescribeTable(Table table)
{
    // The table value is used as an index without a check, so it must correspond to a row of
    // kLayouts.
    const TableLayout& layout = kLayouts[static_cast<int>(table)];
    TableDescription description{layout.windowWidth, layout.limit, {}};
    for (std::size_t k = 0; k < layout.bases.size(); ++k)
        description.windows.push_back({layout.bases[k], layout.sizes[k], BlockInfoAt(table, k)});
    return description;
}

// Input registers from 1001 with count 2 give block 2 (1001 / 500), index 1, and fit because 1 + 2
// <= 3; a count of 3 would not. A range has to lie within one block, so no request can span two
// windows. Block and index are filled in even when the range does not fit, and the handlers log
// them.
DecodedAddress DecodeAddress(Table table, uint16_t start, uint16_t count)
{
    const TableLayout& layout = kLayouts[static_cast<int>(table)];
    DecodedAddress at;
    at.count = count;
    if (count == 0 || start >= layout.limit) return at;
    at.block = static_cast<uint16_t>(start / layout.windowWidth);
    // In the present layouts limit equals windowWidth times the number of windows, so this cannot
    // trigger. It protects the array accesses below should a limit be raised without adding a
    // window.
    if (at.block >= layout.bases.size()) return at;
    at.index = static_cast<uint16_t>(start - layout.bases[at.block]);
    const unsigned size = layout.sizes[at.block];
    // The sum is formed in unsigned rather than in 16 bits, so index 1 with count 65535 gives
    // 65536 and not 0.
    at.valid = size >= count && at.index + unsigned{count} <= size;
    return at;
}

}  // namespace Modbus

// The member functions use the helpers above.
using namespace Modbus;

// The flags are shared data outside this object, so constructing another ModbusApplication resets
// them again.
ModbusApplication::ModbusApplication() { AutomationData::ResetWeldCommandFlags(); }

unsigned ModbusApplication::GetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::HoldingRegisters, start, count);
    // Logged before the range check, so that refused requests show up as well, with Valid: 0.
    if (Verbose(2))
        Console("GetHoldingRegisters config: Blk#: " + Num(at.block) + " Count: " + Num(at.count) +
                " Index: " + Num(at.index) + " Valid: " + Bit(at.valid));
    if (!at.valid) return kInvalidRange;
    return ReadRegisters(BlockAt(kHoldingBlocks, at.block), at, data);
}

unsigned ModbusApplication::GetInputRegisters(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::InputRegisters, start, count);
    if (Verbose(2))
        Console("GetInputRegisters config: Blk#" + Num(at.block) + " Count: " + Num(at.count) + " Index:" +
                Num(at.index) + " Valid:" + Bit(at.valid));
    if (!at.valid) return kInvalidRange;
    return ReadRegisters(BlockAt(kInputBlocks, at.block), at, data);
}

// Every holding window can be written through here, including RobotFeedbackValues at address 1500.
// The range is checked as a whole before the block is touched: registers 4 and 5 together are
// refused, although 4 alone is valid.
unsigned ModbusApplication::SetHoldingRegisters(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::HoldingRegisters, start, count);
    if (Verbose(2))
        Console("SetHoldingRegisters config: Blk#: " + Num(at.block) + " Count: " + Num(at.count) +
                " Index: " + Num(at.index) + " Valid: " + Bit(at.valid));
    if (!at.valid) return kInvalidRange;
    ContainerProtected<uint16_t>* block = BlockAt(kHoldingBlocks, at.block);
    RobotLink::Modbus.MarkActivity();
    if (block == nullptr) return kFailure;
    RegisterInterfaceU16 view(data, 2u * count);
    const bool ok = block->Set(at.index, view.Size(), view);
    // Only a successful write to the weld command block is stamped. The WFS value is read back
    // from the block, so it is reported even when the request wrote other registers of that block.
    if (ok && block == &AD::WeldCommandValues && LatencyTraceOn())
        LatencyStamp("modbus", AD::WeldCommandValues.Get(AD::WeldCommandValues_e::WFS));
    return ok ? kOk : kFailure;
}

unsigned ModbusApplication::GetCoils(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::Coils, start, count);
    if (Verbose(2))
        Console("GetCoils - Blk#: " + Num(at.block) + " Count:" + Num(at.count) + " Index:" + Num(at.index) +
                " Valid: " + Bit(at.valid));
    if (!at.valid) return kInvalidRange;
    ContainerProtected<bool>* block = BlockAt(kCoilBlocks, at.block);
    RobotLink::Modbus.MarkActivity();
    if (block == nullptr) return kFailure;
    // The bit view is given count itself, whereas the register view is given a length in bytes.
    // Coils from 3002 with count 3 reach CPCommandFlags at index 2 to 4.
    DiscreteInterfaceBool view(data, count);
    const bool ok = block->Get(at.index, view.Size(), view);
    if (Verbose(4))
        Console(std::string("GetCoils - success?: ") + Bit(ok) + " Count:" + Num(count) +
                " disc list size:" + Num(static_cast<unsigned>(view.Size())));
    return ok ? kOk : kFailure;
}

unsigned ModbusApplication::GetInputDisc(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::DiscreteInputs, start, count);
    if (Verbose(2))
        Console("GetInputDisc - Blk#: " + Num(at.block) + " Count:" + Num(at.count) + " Index:" + Num(at.index) +
                " Valid: " + Bit(at.valid));
    // The second window holds 3 flags: from 3001 a count of 2 fits (1 + 2 <= 3), a count of 3 is
    // refused.
    if (!at.valid) return kInvalidRange;
    ContainerProtected<bool>* block = BlockAt(kDiscreteBlocks, at.block);
    RobotLink::Modbus.MarkActivity();
    if (block == nullptr) return kFailure;
    DiscreteInterfaceBool view(data, count);
    const bool ok = block->Get(at.index, view.Size(), view);
    if (Verbose(2))
        Console(std::string("GetInputDisc - success?: ") + Bit(ok) + " Count:" + Num(count) +
                " disc list size:" + Num(static_cast<unsigned>(view.Size())));
    return ok ? kOk : kFailure;
}

unsigned ModbusApplication::SetCoils(uint16_t start, uint16_t count, uint8_t* data)
{
    const auto at = DecodeAddress(Table::Coils, start, count);
    if (Verbose(2)) {
        // data points into a request packet, which always holds two bytes here.
        const std::string bytes = data != nullptr ? Num(data[0]) + Num(data[1]) : std::string();
        Console("SetCoils - Blk#: " + Num(at.block) + " Count:" + Num(at.count) + " Index:" + Num(at.index) +
                " Valid: " + Bit(at.valid) + " Data: " + bytes);
    }
    // Coils from 4 with count 3 end here, since 4 + 3 exceeds the 6 flags of the block; none of
    // the three is written.
    if (!at.valid) return kInvalidRange;
    ContainerProtected<bool>* block = BlockAt(kCoilBlocks, at.block);
    RobotLink::Modbus.MarkActivity();
    if (block == nullptr) return kFailure;
    DiscreteInterfaceBool view(data, count);
    const bool ok = block->Set(at.index, view.Size(), view);
    if (Verbose(4))
        Console(std::string("SetCoils - success?: ") + Bit(ok) + " Count:" + Num(count) +
                " disc list size:" + Num(static_cast<unsigned>(view.Size())));
    return ok ? kOk : kFailure;
}
