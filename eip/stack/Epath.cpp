/*
 * Decodes padded EPATH bytes in one forward pass over a ByteReader, checking the order of segments
 * as it goes. Both parsers split the first byte of a segment with IsLogical and LogicalType and
 * leave the width of the value to ReadLogicalValue. Each fills a local result and assigns it to
 * out only after the whole path has been accepted, so on an error the caller's object stays as it
 * was. The data of a ConnectionPath are a non-owning span, so the bytes behind it must outlive
 * that object.
 */
#include "eip/stack/Epath.h"

#include "util/ByteBuffer.h"
#include "eip/stack/CipCodes.h"

namespace Eip {

namespace {

// Logical types (bits 4-2 of a logical segment byte).
enum : uint8_t {
    kLogicalClass = 0,
    kLogicalInstance = 1,
    kLogicalMember = 2,
    kLogicalPoint = 3,
    kLogicalAttribute = 4,
    kLogicalSpecial = 5,
};

constexpr uint8_t kSegmentTypeMask = 0xE0;
constexpr uint8_t kLogicalSegment = 0x20;
// Under the mask this byte also looks logical (0x34 & 0xE0 = 0x20, type 5), so ParseConnectionPath
// has to compare for it before it asks IsLogical.
constexpr uint8_t kElectronicKeySegment = 0x34;
constexpr uint8_t kSimpleDataSegment = 0x80;
constexpr uint8_t kKeyFormat = 4;

bool IsLogical(uint8_t segment) { return (segment & kSegmentTypeMask) == kLogicalSegment; }
uint8_t LogicalType(uint8_t segment) { return static_cast<uint8_t>((segment >> 2) & 0x07); }

// Reads the value of a logical segment whose first byte was already read:
// 8-bit [v], 16-bit [pad][UINT], 32-bit [pad][UDINT].
bool ReadLogicalValue(ByteReader& in, uint8_t segment, uint32_t& value)
{
    // The low two bits give the width: 0x24 is followed by one value byte, 0x25 by a pad byte and
    // two value bytes. The content of the pad byte is not looked at.
    switch (segment & 0x03) {
    case 0: {
        uint8_t v = 0;
        if (!in.U8(v)) return false;
        value = v;
        return true;
    }
    case 1: {
        uint16_t v = 0;
        if (!in.Skip(1) || !in.U16(v)) return false;
        value = v;
        return true;
    }
    case 2:
        return in.Skip(1) && in.U32(value);
    default:
        return false;
    }
}

}  // namespace

// For 20 04 24 01 30 03 the stage runs 1, 2, 3 and gives class 4, instance 1, attribute 3. An
// attribute may also follow the class directly, which leaves instance at 0. No branch accepts a
// segment once stage is 3.
uint8_t ParseRequestPath(std::span<const uint8_t> path, RequestPath& out)
{
    ByteReader in(path);
    RequestPath result;
    // Class, then optionally instance, then optionally attribute.
    int stage = 0;
    while (!in.AtEnd()) {
        uint8_t segment = 0;
        uint32_t value = 0;
        if (!in.U8(segment) || !IsLogical(segment)) return General::kPathSegmentError;
        const uint8_t type = LogicalType(segment);
        if (type == kLogicalSpecial || !ReadLogicalValue(in, segment, value)) return General::kPathSegmentError;
        if (type == kLogicalClass && stage == 0) {
            result.classId = value;
            stage = 1;
        } else if (type == kLogicalInstance && stage == 1) {
            result.instance = value;
            stage = 2;
        } else if (type == kLogicalAttribute && (stage == 1 || stage == 2)) {
            result.attribute = value;
            stage = 3;
        } else {
            return General::kPathSegmentError;
        }
    }
    // An empty path ends here, since the loop never ran.
    if (stage == 0) return General::kPathSegmentError;
    out = result;
    return General::kSuccess;
}

uint16_t ParseConnectionPath(std::span<const uint8_t> path, ConnectionPath& out)
{
    ByteReader in(path);
    ConnectionPath result;
    bool haveClass = false;
    bool first = true;
    while (!in.AtEnd()) {
        uint8_t segment = 0;
        if (!in.U8(segment)) return Extended::kInvalidSegment;
        if (segment == kElectronicKeySegment) {
            // Only as the first segment, only key format 4.
            uint8_t format = 0;
            ElectronicKey key;
            // Any earlier segment has cleared first, so a second key is refused too.
            if (!first || !in.U8(format) || format != kKeyFormat || !in.U16(key.vendorId) ||
                !in.U16(key.deviceType) || !in.U16(key.productCode) || !in.U8(key.majorRevision) ||
                !in.U8(key.minorRevision))
                return Extended::kInvalidSegment;
            result.key = key;
        } else if (segment == kSimpleDataSegment) {
            // Length in words; the data end the path.
            uint8_t words = 0;
            // A length of 3 words takes 6 bytes, after which the reader must be at its end.
            if (!haveClass || result.pointCount == 0 || !in.U8(words) ||
                !in.Take(2u * words, result.data) || !in.AtEnd())
                return Extended::kInvalidSegment;
            result.hasData = true;
        } else if (IsLogical(segment)) {
            const uint8_t type = LogicalType(segment);
            uint32_t value = 0;
            if (type != kLogicalClass && type != kLogicalInstance && type != kLogicalPoint)
                return Extended::kInvalidSegment;
            if (!ReadLogicalValue(in, segment, value)) return Extended::kInvalidSegment;
            if (type == kLogicalClass) {
                if (haveClass) return Extended::kInvalidSegment;
                result.classId = value;
                haveClass = true;
            } else {
                // Instances and connection points share one list and are not told apart
                // afterwards. The count is tested before the write, which keeps the index inside
                // points[3].
                if (!haveClass || result.pointCount == 3) return Extended::kInvalidSegment;
                result.points[result.pointCount++] = value;
            }
        } else {
            // Port, network, symbolic and data-type segments are not taken.
            return Extended::kInvalidSegment;
        }
        first = false;
    }
    if (!haveClass || result.pointCount == 0) return Extended::kInvalidSegment;
    out = result;
    return 0;
}

}  // namespace Eip
