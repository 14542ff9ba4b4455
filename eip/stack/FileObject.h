#pragma once
// File object (class 0x37) with one read-only instance serving a byte blob
// (the EDS). Internal to the stack.
//
// Upload: Initiate_Upload (maximum transfer size) starts an upload owned by
// that TCP connection; its Upload_Transfer numbers then run 0, 1, 2, ...
// (a repeat of the previous number re-sends that packet). An
// Upload_Transfer from a connection without an upload of its own serves
// packet n at n x kBareTransferSize and changes no state.

#include <cstdint>
#include <vector>

#include "eip/stack/Cip.h"

namespace Eip {

class FileObject : public CipObject {
public:
    // State attribute values.
    enum : uint8_t { kEmpty = 1, kLoaded = 2, kUploadInitiated = 3, kUploadInProgress = 5 };
    static constexpr uint8_t kTransferTimeoutSeconds = 10;

    explicit FileObject(const FileValues& values) : m_Values(values) {}
    uint32_t ClassId() const override { return ClassId::kFile; }
    uint16_t Revision() const override { return 1; }
    std::vector<uint32_t> Instances() const override { return {m_Values.instance}; }
    bool Supports(uint8_t service, uint32_t instance) const override;
    // An upload owned by the connection ends with it.
    void TcpClosed(TcpId tcp);
    uint16_t Checksum() const;

protected:
    bool HasAttribute(uint32_t instance, uint32_t attribute) const override;
    CipStatus GetAttribute(uint32_t instance, uint32_t attribute, ByteWriter& out, RequestContext& context) override;
    CipStatus OtherService(const CipRequest& request, ByteWriter& out, RequestContext& context) override;

private:
    uint8_t State(Micros now);
    CipStatus InitiateUpload(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context);
    CipStatus UploadTransfer(std::span<const uint8_t> data, ByteWriter& out, RequestContext& context);
    // Writes transfer number, packet type, the packet's bytes and, for the
    // last packet, the checksum. False when the packet does not exist.
    bool PutPacket(ByteWriter& out, uint8_t number, std::size_t index, std::size_t transferSize) const;

    const FileValues& m_Values;
    // The initiated upload, if any.
    bool m_Uploading = false;
    // The owner may repeat the final packet after the upload has ended.
    bool m_FinalRepeatable = false;
    TcpId m_Owner = 0;
    std::size_t m_TransferSize = 0;
    bool m_Started = false;       // a packet has been sent
    uint8_t m_LastNumber = 0;     // transfer number of the last packet sent
    std::size_t m_LastIndex = 0;  // its packet index
    Micros m_LastActivity{};
};

}  // namespace Eip
