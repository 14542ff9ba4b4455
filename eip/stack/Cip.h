#pragma once
// Message Router and the common part of every CIP object: request dispatch,
// reply layout, class attributes, Get/Set_Attribute_Single and
// Get_Attribute_List. Internal to the stack.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/ByteBuffer.h"
#include "eip/stack/CipCodes.h"
#include "eip/stack/EipStack.h"
#include "eip/stack/Epath.h"

namespace Eip {

// Where a request came from and what it asks the caller to do afterwards.
struct RequestContext {
    Micros now{};
    TcpId tcp = 0;
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    uint16_t tToOPort = kIoPort;    // from a T->O sockaddr item of the request
    std::optional<uint8_t> reset;   // set by an accepted Identity Reset
    unsigned depth = 0;             // Unconnected_Send nesting
};

struct CipStatus {
    uint8_t general = General::kSuccess;
    uint8_t extraCount = 0;
    uint16_t extra[2] = {0, 0};
    // The service wrote a whole reply of its own in place of the data
    // (Unconnected_Send answers with the embedded service's reply).
    bool replaced = false;

    static CipStatus Of(uint8_t general) { return CipStatus{general, 0, {0, 0}, false}; }
    static CipStatus With(uint8_t general, uint16_t word) { return CipStatus{general, 1, {word, 0}, false}; }
    static CipStatus With(uint8_t general, uint16_t word, uint16_t word2)
    {
        return CipStatus{general, 2, {word, word2}, false};
    }
    bool Ok() const { return general == General::kSuccess; }
};

struct CipRequest {
    uint8_t service = 0;
    RequestPath path;
    std::span<const uint8_t> data;
};

class CipObject {
public:
    virtual ~CipObject() = default;

    virtual uint32_t ClassId() const = 0;
    virtual uint16_t Revision() const = 0;
    // Instance numbers the object has (instance 0, the class, always exists).
    virtual std::vector<uint32_t> Instances() const = 0;
    bool HasInstance(uint32_t instance) const;

    // Whether the class or instance takes the service at all (0x08 if not).
    virtual bool Supports(uint8_t service, uint32_t instance) const;

    // Runs a request whose path has been checked down to an existing
    // instance; writes the reply data (none on error unless the service's
    // error reply carries data).
    CipStatus Handle(const CipRequest& request, ByteWriter& out, RequestContext& context);

protected:
    // Instance 0 answers attributes 1-3; derived objects call this for it.
    virtual bool HasAttribute(uint32_t instance, uint32_t attribute) const;
    virtual CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out,
                                   RequestContext& context);
    // Default: 0x0E for an attribute that exists, 0x14 otherwise.
    virtual CipStatus SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t> data,
                                   RequestContext& context);
    virtual CipStatus GetAttributesAll(uint32_t instance, ByteWriter& out, RequestContext& context);
    // Any other service that Supports admitted.
    virtual CipStatus OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context);

private:
    CipStatus GetAttributeList(uint32_t instance, std::span<const uint8_t> data, ByteWriter& out,
                               RequestContext& context);
};

class MessageRouter {
public:
    void Add(CipObject& object) { m_Objects.push_back(&object); }
    CipObject* Find(uint32_t classId) const;
    std::vector<uint16_t> ClassIds() const;

    // Handles one Message Router request (at least the service byte) and
    // writes the whole reply (header, status, data) to out. Returns false
    // only when not even a 4-byte error reply fits.
    bool Handle(std::span<const uint8_t> request, ByteWriter& out, RequestContext& context) const;

private:
    std::vector<CipObject*> m_Objects;
};

// Encoders shared by the objects.
bool PutShortString(ByteWriter& out, std::string_view text);
// UINT length, characters, and a pad byte after an odd length when padded.
bool PutString(ByteWriter& out, std::string_view text, bool padded);
// One English ISO-8859-1 SHORT_STRING.
bool PutStringI(ByteWriter& out, std::string_view text);
// Exactly `size` bytes or the status for too little / too much.
CipStatus CheckDataSize(std::span<const uint8_t> data, std::size_t size);

}  // namespace Eip
