/*
 * Serves one read-only byte blob, both as attributes and as numbered packets, with at most one
 * initiated upload at a time. InitiateUpload records the owner and packet size, UploadTransfer
 * advances through the packets, and PutPacket cuts each one out of the contents. There is no
 * timer: an idle upload expires only when State is called, so both services call it before they
 * look at m_Uploading. The contents are reached through a reference to FileValues, which must
 * outlive the object.
 */
#include "eip/stack/FileObject.h"

#include <algorithm>

namespace Eip {

namespace {

enum : uint8_t { kFirst = 0, kMiddle = 1, kLast = 2, kFirstAndLast = 4 };
constexpr uint16_t kDirectoryAttribute = 32;
// Additional status words of the refusals.
constexpr uint16_t kZeroTransferSize = 0x0008;
constexpr uint16_t kBadTransferNumber = 0x0006;
constexpr uint8_t kNotApplicable = 255;
constexpr uint8_t kReadOnly = 1;

}  // namespace

bool FileObject::Supports(uint8_t service, uint32_t instance) const
{
    // The upload services exist on instances only; for instance 0 the base class decides.
    if (instance != 0 && (service == Service::kInitiateUpload || service == Service::kUploadTransfer)) return true;
    return CipObject::Supports(service, instance);
}

// Both flags are cleared, so neither the upload nor the repeat of its final packet carries over to
// a later connection with the same id. m_Owner keeps its old value, which has no effect while both
// flags are false.
void FileObject::TcpClosed(TcpId tcp)
{
    if (m_Owner != tcp) return;
    m_Uploading = false;
    m_FinalRepeatable = false;
}

// Two's complement of the 16-bit byte sum: bytes 01 and 02 add up to 3 and give 0xFFFD. Empty
// contents give 0, because the outer mask cuts 0x10000 down.
uint16_t FileObject::Checksum() const
{
    uint32_t sum = 0;
    for (uint8_t byte : m_Values.contents) sum += byte;
    return static_cast<uint16_t>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

uint8_t FileObject::State(Micros now)
{
    // An upload idle for exactly the timeout is still alive; only a longer gap ends it. Merely
    // reading attribute 1 can therefore end an upload.
    if (m_Uploading && now - m_LastActivity > std::chrono::seconds(kTransferTimeoutSeconds)) m_Uploading = false;
    if (m_Values.contents.empty()) return kEmpty;
    if (!m_Uploading) return kLoaded;
    return m_Started ? kUploadInProgress : kUploadInitiated;
}

bool FileObject::HasAttribute(uint32_t instance, uint32_t attribute) const
{
    if (instance == 0) return CipObject::HasAttribute(instance, attribute) || attribute == kDirectoryAttribute;
    return attribute >= 1 && attribute <= 12;
}

CipStatus FileObject::GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context)
{
    if (instance == 0) {
        if (attribute != kDirectoryAttribute) return CipObject::GetAttribute(instance, attribute, out, context);
        // Directory: instance number, instance name, file name.
        out.U16(static_cast<uint16_t>(m_Values.instance));
        PutStringI(out, m_Values.instanceName);
        PutStringI(out, m_Values.fileName);
        return CipStatus{};
    }
    switch (attribute) {
    case 1:
        out.U8(State(context.now));
        break;
    case 2:
        PutStringI(out, m_Values.instanceName);
        break;
    case 3:
        out.U16(1);  // instance format version
        break;
    case 4:
        PutStringI(out, m_Values.fileName);
        break;
    case 5:
        out.U8(m_Values.revisionMajor);
        out.U8(m_Values.revisionMinor);
        break;
    case 6:
        out.U32(static_cast<uint32_t>(m_Values.contents.size()));
        break;
    case 7:
        out.U16(Checksum());
        break;
    case 8:
        out.U8(kNotApplicable);  // invocation method
        break;
    case 9:
        out.U8(0);  // file save parameters
        break;
    case 10:
        out.U8(kReadOnly);
        break;
    case 11:
        out.U8(m_Values.encodingFormat);
        break;
    case 12:
        out.U8(kTransferTimeoutSeconds);
        break;
    default:
        return CipStatus::Of(General::kAttributeNotSupported);
    }
    return CipStatus{};
}

CipStatus FileObject::OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context)
{
    if (request.service == Service::kInitiateUpload) return InitiateUpload(request.data, out, context);
    if (request.service == Service::kUploadTransfer) return UploadTransfer(request.data, out, context);
    return CipObject::OtherService(request, out, context);
}

CipStatus FileObject::InitiateUpload(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context)
{
    const CipStatus size = CheckDataSize(data, 1);
    if (!size.Ok()) return size;
    const uint8_t state = State(context.now);
    // The owner is refused as well, so it cannot restart its own upload before that has finished
    // or timed out. The additional status word carries the current state, 3 or 5.
    if (state == kUploadInitiated || state == kUploadInProgress)
        return CipStatus::With(General::kObjectStateConflict, state);
    if (state != kLoaded) return CipStatus::Of(General::kObjectStateConflict);
    const uint8_t maximum = data[0];
    if (maximum == 0) return CipStatus::With(General::kInvalidParameter, kZeroTransferSize);
    out.U32(static_cast<uint32_t>(m_Values.contents.size()));
    out.U8(maximum);
    // The upload fields are set only once the reply fits, so a failed reply leaves no upload
    // behind.
    if (!out.Ok()) return CipStatus::Of(General::kReplyDataTooLarge);
    m_Uploading = true;
    m_FinalRepeatable = false;
    m_Owner = context.tcp;
    m_TransferSize = maximum;
    m_Started = false;
    m_LastActivity = context.now;
    return CipStatus{};
}

CipStatus FileObject::UploadTransfer(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context)
{
    const CipStatus size = CheckDataSize(data, 1);
    if (!size.Ok()) return size;
    const uint8_t number = data[0];
    const uint8_t state = State(context.now);
    if (state == kEmpty) return CipStatus::Of(General::kObjectStateConflict);

    // The final packet has already cleared m_Uploading, so a repeat of it needs its own test. It
    // uses the stored index and size; any other number from the former owner is served as a bare
    // transfer.
    if (!m_Uploading && m_FinalRepeatable && m_Owner == context.tcp && number == m_LastNumber) {
        PutPacket(out, number, m_LastIndex, m_TransferSize);
        return CipStatus{};
    }
    if (!m_Uploading || m_Owner != context.tcp) {
        // Here the number is itself the packet index, so this way reaches no further than packet
        // 255.
        if (!PutPacket(out, number, number, AdapterStack::kBareTransferSize))
            return CipStatus::With(General::kInvalidParameter, kBadTransferNumber);
        return CipStatus{};
    }

    std::size_t index = 0;
    if (m_Started && number == m_LastNumber) {
        index = m_LastIndex;
    } else if (!m_Started && number == 0) {
        // The number is one byte and wraps, while the index keeps counting: after number 255 comes
        // number 0 with index 256. That is why m_LastIndex is kept beside m_LastNumber.
        index = 0;
    } else if (m_Started && number == static_cast<uint8_t>(m_LastNumber + 1)) {
        index = m_LastIndex + 1;
    } else {
        return CipStatus::With(General::kInvalidParameter, kBadTransferNumber);
    }
    const std::size_t start = out.Size();
    if (!PutPacket(out, number, index, m_TransferSize))
        return CipStatus::With(General::kInvalidParameter, kBadTransferNumber);
    // Returning before the fields below are updated keeps the upload at its previous packet. The
    // check also has to come before the type byte is read back from the output.
    if (!out.Ok()) return CipStatus::Of(General::kReplyDataTooLarge);
    m_Started = true;
    m_LastNumber = number;
    m_LastIndex = index;
    m_LastActivity = context.now;
    // After the last packet the file is "loaded" again.
    const uint8_t type = out.Written()[start + 1];
    if (type == kLast || type == kFirstAndLast) {
        m_Uploading = false;
        m_FinalRepeatable = true;
    }
    return CipStatus{};
}

bool FileObject::PutPacket(ByteWriter& out, uint8_t number, std::size_t index, std::size_t transferSize) const
{
    const std::size_t total = m_Values.contents.size();
    // The division rounds up: 250 bytes in packets of 100 make 3 packets, and index 2 carries the
    // last 50 bytes plus the checksum. 200 bytes make exactly 2, with no empty packet after them,
    // and empty contents make none. The zero test must come first, as it prevents a division by
    // zero.
    if (transferSize == 0 || index >= (total + transferSize - 1) / transferSize) return false;
    const std::size_t offset = index * transferSize;
    const std::size_t length = std::min(transferSize, total - offset);
    const bool last = offset + length == total;
    const uint8_t type = index == 0 ? (last ? kFirstAndLast : kFirst) : (last ? kLast : kMiddle);
    out.U8(number);
    out.U8(type);
    out.Bytes(m_Values.contents.subspan(offset, length));
    if (last) out.U16(Checksum());
    // True means that the packet exists, not that it fitted; the caller learns that from out.Ok().
    return true;
}

}  // namespace Eip
