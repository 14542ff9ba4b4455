/*
 * Turns the bytes of one request into the bytes of one reply. MessageRouter::Handle writes a
 * four-byte reply header, parses the path, finds the object among those registered with Add, and
 * passes the request to CipObject::Handle, which calls the virtual method for the service. The
 * objects append their data straight to the shared ByteWriter and report a CipStatus; the router
 * patches that status into the header afterwards. Positions noted before a step let its output be
 * cut off again if it fails.
 */
#include "eip/stack/Cip.h"

#include <algorithm>

namespace Eip {

namespace {

// Every service some object takes; anything else is refused before its path
// is looked at.
constexpr uint8_t kKnownServices[] = {
    Service::kGetAttributesAll, Service::kGetAttributeList, Service::kReset,
    Service::kGetAttributeSingle, Service::kSetAttributeSingle, Service::kInitiateUpload,
    Service::kForwardClose, Service::kUploadTransfer, Service::kUnconnectedSend,
    Service::kForwardOpen, Service::kLargeForwardOpen,
};

bool IsKnownService(uint8_t service)
{
    return std::find(std::begin(kKnownServices), std::end(kKnownServices), service) != std::end(kKnownServices);
}

}  // namespace

// Instance 0 is the class itself and needs no entry in Instances(); other numbers are looked up in
// the list.
bool CipObject::HasInstance(uint32_t instance) const
{
    if (instance == 0) return true;
    const auto instances = Instances();
    return std::find(instances.begin(), instances.end(), instance) != instances.end();
}

bool CipObject::Supports(uint8_t service, uint32_t) const
{
    return service == Service::kGetAttributeSingle || service == Service::kSetAttributeSingle ||
           service == Service::kGetAttributeList;
}

bool CipObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    return instance == 0 && attribute >= 1 && attribute <= 3;
}

// The base answers only for the class: with instances 1, 100 and 101, attribute 2 gives 101 and
// attribute 3 gives 3. A class without instances gives 0 for both, and larger values are capped at
// 0xFFFF to fit the 16-bit field.
CipStatus CipObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext&)
{
    if (instance != 0) return CipStatus::Of(General::kAttributeNotSupported);
    const auto instances = Instances();
    const uint32_t highest = instances.empty() ? 0 : *std::max_element(instances.begin(), instances.end());
    switch (attribute) {
    case 1:
        out.U16(Revision());
        break;
    case 2:
        out.U16(static_cast<uint16_t>(std::min<uint32_t>(highest, 0xFFFF)));
        break;
    case 3:
        out.U16(static_cast<uint16_t>(std::min<std::size_t>(instances.size(), 0xFFFF)));
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

CipStatus CipObject::SetAttribute(uint32_t instance, uint32_t attribute, std::span<const uint8_t>, RequestContext&)
{
    return CipStatus::Of(HasAttribute(instance, attribute) ? General::kAttributeNotSettable
                                                           : General::kAttributeNotSupported);
}

CipStatus CipObject::GetAttributesAll(uint32_t, ByteWriter&, RequestContext&)
{
    return CipStatus::Of(General::kServiceNotSupported);
}

CipStatus CipObject::OtherService(const CipRequest&, ByteWriter&, RequestContext&)
{
    return CipStatus::Of(General::kServiceNotSupported);
}

CipStatus CipObject::Handle(const CipRequest& request, ByteWriter& out, RequestContext& context)
{
    // Marks where this object's data begins, so that the data of a failed attribute service can be
    // removed without touching the router's header.
    const std::size_t start = out.Size();
    const uint32_t instance = request.path.instance;
    CipStatus status;
    switch (request.service) {
    case Service::kGetAttributeSingle:
        if (!request.path.attribute) return CipStatus::Of(General::kAttributeNotSupported);
        if (!request.data.empty()) return CipStatus::Of(General::kTooMuchData);
        status = GetAttribute(instance, *request.path.attribute, out, context);
        break;
    case Service::kSetAttributeSingle:
        if (!request.path.attribute) return CipStatus::Of(General::kAttributeNotSupported);
        status = SetAttribute(instance, *request.path.attribute, request.data, context);
        break;
    case Service::kGetAttributeList:
        status = GetAttributeList(instance, request.data, out, context);
        break;
    case Service::kGetAttributesAll:
        if (!request.data.empty()) return CipStatus::Of(General::kTooMuchData);
        status = GetAttributesAll(instance, out, context);
        break;
    default:
        // These replies skip the clean-up below, so a service may fail and still send data, as a
        // refused Forward_Open does with its connection triad.
        return OtherService(request, out, context);
    }
    // Attribute replies: a reply that did not fit is refused whole.
    if (!out.Ok()) status = CipStatus::Of(General::kReplyDataTooLarge);
    // A list with some failed attributes still carries an entry for each one, so its data stays;
    // other failures send no data.
    if (!status.Ok() && status.general != General::kAttributeListError) out.Truncate(start);
    return status;
}

CipStatus CipObject::GetAttributeList(uint32_t instance, std::span<const uint8_t> data, ByteWriter& out,
                                      RequestContext& context)
{
    ByteReader in(data);
    uint16_t count = 0;
    if (!in.U16(count)) return CipStatus::Of(General::kNotEnoughData);
    // The list must fill the data exactly: a count of 3 needs 6 more bytes.
    if (in.Remaining() < 2u * count) return CipStatus::Of(General::kNotEnoughData);
    if (in.Remaining() > 2u * count) return CipStatus::Of(General::kTooMuchData);
    out.U16(count);
    bool anyFailed = false;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t attribute = 0;
        if (!in.U16(attribute)) return CipStatus::Of(General::kNotEnoughData);
        const std::size_t entry = out.Size();
        // An entry is the attribute number, a status word and, on success, the value. The status
        // goes in as 0 first because it is known only after GetAttribute has appended the value
        // behind it.
        out.U16(attribute);
        out.U16(0);
        if (!out.Ok()) return CipStatus::Of(General::kReplyDataTooLarge);
        const CipStatus one = GetAttribute(instance, attribute, out, context);
        if (!out.Ok() || one.general == General::kReplyDataTooLarge)
            return CipStatus::Of(General::kReplyDataTooLarge);
        if (!one.Ok()) {
            // Keeps the four bytes of number and status and drops whatever part of a value was
            // written before the failure.
            out.Truncate(entry + 4);
            anyFailed = true;
        }
        out.PatchU16(entry + 2, one.general);
    }
    return CipStatus::Of(anyFailed ? General::kAttributeListError : General::kSuccess);
}

// Searches in the order of Add, so the first object wins if two share a class number.
CipObject* MessageRouter::Find(uint32_t classId) const
{
    for (CipObject* object : m_Objects)
        if (object->ClassId() == classId) return object;
    return nullptr;
}

std::vector<uint16_t> MessageRouter::ClassIds() const
{
    std::vector<uint16_t> ids;
    for (const CipObject* object : m_Objects) ids.push_back(static_cast<uint16_t>(object->ClassId()));
    return ids;
}

bool MessageRouter::Handle(std::span<const uint8_t> request, ByteWriter& out, RequestContext& context) const
{
    // out may already hold other bytes, such as the outer reply's header during Unconnected_Send,
    // so positions here are relative to this one.
    const std::size_t start = out.Size();
    ByteReader in(request);
    uint8_t service = 0;
    if (!in.U8(service)) return false;
    out.U8(static_cast<uint8_t>(service | Service::kReplyFlag));
    out.U8(0);
    out.U8(0);  // general status
    out.U8(0);  // additional status words
    if (!out.Ok()) {
        out.Truncate(start);
        return false;
    }
    const std::size_t dataStart = out.Size();

    CipStatus status;
    uint8_t pathWords = 0;
    std::span<const uint8_t> pathBytes;
    RequestPath path;
    CipObject* object = nullptr;
    // The first check that fails sets the status, and each one relies on those before it: object
    // is not null once Supports is called.
    if (!IsKnownService(service)) {
        status = CipStatus::Of(General::kServiceNotSupported);
    } else if (!in.U8(pathWords) || !in.Take(2u * pathWords, pathBytes)) {
        status = CipStatus::Of(General::kPathSizeInvalid);
    } else if (const uint8_t pathStatus = ParseRequestPath(pathBytes, path); pathStatus != General::kSuccess) {
        status = CipStatus::Of(pathStatus);
    } else if ((object = Find(path.classId)) == nullptr || !object->HasInstance(path.instance)) {
        status = CipStatus::Of(General::kPathDestinationUnknown);
    } else if (!object->Supports(service, path.instance)) {
        status = CipStatus::Of(General::kServiceNotSupported);
    } else {
        status = object->Handle(CipRequest{service, path, in.Rest()}, out, context);
        // OtherService replies get their overflow check only here: the data is dropped and the
        // header kept for the error status.
        if (!out.Ok()) {
            out.Truncate(dataStart);
            status = CipStatus::Of(General::kReplyDataTooLarge);
        } else if (status.replaced) {
            // The embedded reply already has its own header, so the one written above is removed.
            out.Erase(start, dataStart - start);
            return true;
        }
    }

    // One little-endian word covers both status bytes: status 0x01 with one extra word is 0x0101,
    // with two it is 0x0201.
    out.PatchU16(start + 2, static_cast<uint16_t>(status.general | (status.extraCount << 8)));
    if (status.extraCount > 0) {
        // The additional status words go between the header and the data.
        const std::size_t words = 2u * status.extraCount;
        if (!out.InsertZeros(dataStart, words)) {
            // With no room for the words, the data is given up first; if they still do not fit,
            // the reply goes out with the general status alone and a word count of 0.
            out.Truncate(dataStart);
            if (!out.InsertZeros(dataStart, words)) {
                out.Truncate(dataStart);
                out.PatchU16(start + 2, status.general);
                return true;
            }
        }
        for (uint8_t i = 0; i < status.extraCount; ++i) out.PatchU16(dataStart + 2u * i, status.extra[i]);
    }
    return true;
}

bool PutShortString(ByteWriter& out, std::string_view text)
{
    // Longer text is cut to 255 characters, the most the one-byte length can state.
    const std::size_t n = std::min<std::size_t>(text.size(), 0xFF);
    out.U8(static_cast<uint8_t>(n));
    return out.Bytes({reinterpret_cast<const uint8_t*>(text.data()), n});
}

bool PutString(ByteWriter& out, std::string_view text, bool padded)
{
    const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
    out.U16(static_cast<uint16_t>(n));
    out.Bytes({reinterpret_cast<const uint8_t*>(text.data()), n});
    // The pad is not counted in the length: "abc" takes 2 + 3 + 1 bytes.
    if (padded && n % 2 != 0) out.U8(0);
    return out.Ok();
}

bool PutStringI(ByteWriter& out, std::string_view text)
{
    constexpr uint8_t kShortStringType = 0xDA;
    constexpr uint16_t kIso8859_1 = 4;
    out.U8(1);
    out.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("eng"), 3));
    out.U8(kShortStringType);
    out.U16(kIso8859_1);
    return PutShortString(out, text);
}

CipStatus CheckDataSize(std::span<const uint8_t> data, std::size_t size)
{
    if (data.size() < size) return CipStatus::Of(General::kNotEnoughData);
    if (data.size() > size) return CipStatus::Of(General::kTooMuchData);
    return CipStatus{};
}

}  // namespace Eip
