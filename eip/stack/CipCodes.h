/*
 * Holds only compile-time constants, so including it adds no code or state. The nested namespaces
 * keep equal names apart, such as kSuccess in EncapStatus and General, or kListServices in Command
 * and Item. The status constants have the width of the field they are written to, which matters
 * where a reply is built from them: a general status is one byte and an extended status word two.
 */
#pragma once
// Numbers of the wire protocol: encapsulation commands and status codes, CIP
// services, general and Connection Manager extended status codes, classes and
// common packet format item types.

#include <cstddef>
#include <cstdint>

namespace Eip {

namespace Command {
inline constexpr uint16_t kNop = 0x0000;
inline constexpr uint16_t kListServices = 0x0004;
inline constexpr uint16_t kListIdentity = 0x0063;
inline constexpr uint16_t kListInterfaces = 0x0064;
inline constexpr uint16_t kRegisterSession = 0x0065;
inline constexpr uint16_t kUnRegisterSession = 0x0066;
inline constexpr uint16_t kSendRRData = 0x006F;
inline constexpr uint16_t kSendUnitData = 0x0070;
}  // namespace Command

namespace EncapStatus {
inline constexpr uint32_t kSuccess = 0x0000;
inline constexpr uint32_t kInvalidCommand = 0x0001;
inline constexpr uint32_t kNoResources = 0x0002;
inline constexpr uint32_t kIncorrectData = 0x0003;
inline constexpr uint32_t kInvalidSession = 0x0064;
inline constexpr uint32_t kInvalidLength = 0x0065;
inline constexpr uint32_t kUnsupportedProtocol = 0x0069;
}  // namespace EncapStatus

namespace Item {
inline constexpr uint16_t kNullAddress = 0x0000;
inline constexpr uint16_t kIdentity = 0x000C;
inline constexpr uint16_t kConnectedAddress = 0x00A1;
inline constexpr uint16_t kConnectedData = 0x00B1;
inline constexpr uint16_t kUnconnectedData = 0x00B2;
inline constexpr uint16_t kListServices = 0x0100;
inline constexpr uint16_t kSockaddrOToT = 0x8000;
// The two sockaddr item types differ only in direction; the T->O one in a request can set the UDP
// port that produced data is sent to.
inline constexpr uint16_t kSockaddrTToO = 0x8001;
// Type of the address item in class 1 datagrams: the connection id followed by a 32-bit sequence
// number, 8 bytes in all.
inline constexpr uint16_t kSequencedAddress = 0x8002;
}  // namespace Item

namespace Service {
inline constexpr uint8_t kGetAttributesAll = 0x01;
inline constexpr uint8_t kGetAttributeList = 0x03;
inline constexpr uint8_t kReset = 0x05;
inline constexpr uint8_t kGetAttributeSingle = 0x0E;
inline constexpr uint8_t kSetAttributeSingle = 0x10;
inline constexpr uint8_t kInitiateUpload = 0x4B;
inline constexpr uint8_t kForwardClose = 0x4E;
inline constexpr uint8_t kUploadTransfer = 0x4F;
inline constexpr uint8_t kUnconnectedSend = 0x52;
inline constexpr uint8_t kForwardOpen = 0x54;
inline constexpr uint8_t kLargeForwardOpen = 0x5B;
// Set in the request's service number to form the reply's: 0x0E is answered as 0x8E.
inline constexpr uint8_t kReplyFlag = 0x80;
}  // namespace Service

namespace General {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kConnectionFailure = 0x01;
inline constexpr uint8_t kResourceUnavailable = 0x02;
inline constexpr uint8_t kPathSegmentError = 0x04;
// Used both for a class that is not registered and for an instance that the class does not have.
inline constexpr uint8_t kPathDestinationUnknown = 0x05;
inline constexpr uint8_t kServiceNotSupported = 0x08;
inline constexpr uint8_t kInvalidAttributeValue = 0x09;
// The one failure after which CipObject::Handle keeps the data of an attribute service, since each
// entry of the list has its own status.
inline constexpr uint8_t kAttributeListError = 0x0A;
inline constexpr uint8_t kObjectStateConflict = 0x0C;
// Says that the attribute exists but cannot be written; kAttributeNotSupported says that there is
// no such attribute.
inline constexpr uint8_t kAttributeNotSettable = 0x0E;
inline constexpr uint8_t kDeviceStateConflict = 0x10;
inline constexpr uint8_t kReplyDataTooLarge = 0x11;
inline constexpr uint8_t kNotEnoughData = 0x13;
inline constexpr uint8_t kAttributeNotSupported = 0x14;
inline constexpr uint8_t kTooMuchData = 0x15;
inline constexpr uint8_t kObjectDoesNotExist = 0x16;
inline constexpr uint8_t kStoreOperationFailure = 0x19;
inline constexpr uint8_t kInvalidParameter = 0x20;
inline constexpr uint8_t kPathSizeInvalid = 0x26;
}  // namespace General

// Extended status words that follow general status 0x01.
namespace Extended {
// Sent when the connection serial, vendor and originator serial of a request all match a
// connection that is still open.
inline constexpr uint16_t kDuplicateForwardOpen = 0x0100;
inline constexpr uint16_t kTransportNotSupported = 0x0103;
inline constexpr uint16_t kOwnershipConflict = 0x0106;
inline constexpr uint16_t kConnectionNotFound = 0x0107;
inline constexpr uint16_t kInvalidNetworkParameter = 0x0108;
inline constexpr uint16_t kRpiNotSupported = 0x0111;
inline constexpr uint16_t kOutOfConnections = 0x0113;
inline constexpr uint16_t kVendorOrProductMismatch = 0x0114;
inline constexpr uint16_t kDeviceTypeMismatch = 0x0115;
inline constexpr uint16_t kRevisionMismatch = 0x0116;
inline constexpr uint16_t kInvalidApplicationPath = 0x0117;
inline constexpr uint16_t kNoOwnerForListenOnly = 0x0119;
// This status and the T->O one below are followed by a second word with a size that would have
// been accepted.
inline constexpr uint16_t kInvalidOToTSize = 0x0127;
inline constexpr uint16_t kInvalidTToOSize = 0x0128;
inline constexpr uint16_t kInvalidConfigurationPath = 0x0129;
inline constexpr uint16_t kInvalidConsumingPath = 0x012A;
inline constexpr uint16_t kInvalidProducingPath = 0x012B;
inline constexpr uint16_t kNullForwardOpen = 0x0132;
inline constexpr uint16_t kInvalidSegment = 0x0315;
}  // namespace Extended

namespace ClassId {
inline constexpr uint32_t kIdentity = 0x01;
inline constexpr uint32_t kMessageRouter = 0x02;
inline constexpr uint32_t kAssembly = 0x04;
inline constexpr uint32_t kConnectionManager = 0x06;
inline constexpr uint32_t kFile = 0x37;
inline constexpr uint32_t kTcpIp = 0xF5;
inline constexpr uint32_t kEthernetLink = 0xF6;
}  // namespace ClassId

inline constexpr uint16_t kEncapsulationVersion = 1;
inline constexpr uint16_t kEncapsulationPort = 44818;
inline constexpr uint16_t kIoPort = 2222;
// Command 2, length 2, session 4, status 4, sender context 8 and options 4 bytes.
inline constexpr std::size_t kEncapHeaderSize = 24;

}  // namespace Eip
