#pragma once
// Padded EPATH decoding: Message Router request paths and Forward_Open
// connection paths. Both take exactly the bytes of the path; a segment that
// would run past them is an error.

#include <cstdint>
#include <optional>
#include <span>

namespace Eip {

struct RequestPath {
    uint32_t classId = 0;
    uint32_t instance = 0;  // 0 (or absent) addresses the class
    std::optional<uint32_t> attribute;
};

// 0 on success, else a general status (0x04 path segment error).
uint8_t ParseRequestPath(std::span<const uint8_t> path, RequestPath& out);

struct ElectronicKey {
    uint16_t vendorId = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t majorRevision = 0;  // bit 7 = compatibility
    uint8_t minorRevision = 0;
};

struct ConnectionPath {
    std::optional<ElectronicKey> key;
    uint32_t classId = 0;
    // Instance or connection-point segments after the class, in order.
    uint32_t points[3] = {0, 0, 0};
    std::size_t pointCount = 0;
    // A simple data segment at the end of the path.
    bool hasData = false;
    std::span<const uint8_t> data;
};

// 0 on success, else the extended status 0x0315 (a segment that is not one
// of: key first, class, 1 to 3 instances or points, data last; or a segment
// that does not fit).
uint16_t ParseConnectionPath(std::span<const uint8_t> path, ConnectionPath& out);

}  // namespace Eip
