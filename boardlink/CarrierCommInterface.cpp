/*
 * Answers the packets the carrier board sends on its own and builds the status-indicator command
 * sent to it. HandleCommand sorts a packet by its command number and acknowledges it, passes it to
 * a handler or only reports it. A heartbeat marks communication as established, even with unusable
 * contents, while a power failure is published on the event bus before it is acknowledged.
 * Everything that goes out passes through SendCommand with one shared timeout.
 */
#include "boardlink/CarrierCommInterface.h"

#include "platform/eventbus/StatusMessages.h"
#include "util/ByteBuffer.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"

// An empty busSocketPath selects the built-in bus socket. The path is kept because HandlePowerFail
// connects a fresh client with it.
CarrierCommInterface::CarrierCommInterface(IBufferedSerial& port, Kavenor::EventClient& client,
                                           CarrierCommOptions options)
    : KavenorNetMaster(port, options),
      m_Client(client),
      m_BusSocketPath(options.busSocketPath.empty() ? ResolvePath(BuiltinPath::kBusSocket) : options.busSocketPath)
{
}

// The result of SendCommand is dropped, so the handlers carry on the same way whether or not the
// Ack got through.
void CarrierCommInterface::SendAck(std::span<const uint8_t> payload)
{
    SendCommand(CarrierCommand::kAck, payload, kCommandTimeoutMs);
}

void CarrierCommInterface::HandleCommand(const Packet& packet)
{
    switch (packet.Command()) {
    case CarrierCommand::kNack:
        Console("Received Nack but not expecting one");
        LogWarning("Received Nack but not expecting one");
        break;
    case CarrierCommand::kAck:
        // The log gets each unexpected Ack; the console gets it only when Verbose(2) holds.
        if (Verbose(2)) Console("Received Ack but not expecting one");
        LogWarning("Received Ack but not expecting one");
        break;
    case CarrierCommand::kHeartbeat: HandleHeartbeat(packet); break;
    case CarrierCommand::kPowerFail: HandlePowerFail(); break;
    case CarrierCommand::kCommsTest: SendAck(packet.Payload()); break;
    case CarrierCommand::kGetSbcPartNumber: SendAck(kSbcPartNumber); break;
    default: LogError("Unknown packet received 0d{}", packet.Command()); break;
    }
}

void CarrierCommInterface::HandleHeartbeat(const Packet& packet)
{
    const auto payload = packet.Payload();
    ByteReader fields(payload);
    uint16_t version = 0, commType = 0;
    // The length is tested first, so nothing is read from a payload of the wrong size. Such a
    // heartbeat still counts as contact and gets one Ack, but the stored HAL version stays as it
    // was.
    if (payload.size() != kHeartbeatLength || !fields.U16(version) || !fields.U16(commType)) {
        SendAck();
        SetCommsEstablished();
        return;
    }
    SetCarrierHalVersion(version);
    if (Verbose(0)) PlainOut("CarrierCommInterface::HAL version received: " + std::to_string(version));
    SendAck();
    // A mismatch is only reported; the second Ack and SetCommsEstablished follow regardless.
    if (version != kHalVersion || commType != kCommType) {
        LogWarning("Carrier comm settings do not match those of SBC");
        LogWarning("Carrier: HAL {}, Comm {}; SBC: HAL {}, Comm {}", version, commType, kHalVersion, kCommType);
        Console("Carrier comm settings do not match those of SBC - Rcvd Ver: " + std::to_string(version) +
                " Rcvd Comm Type: " + std::to_string(commType));
    }
    SendAck();
    SetCommsEstablished();
}

void CarrierCommInterface::HandlePowerFail()
{
    Kavenor::PowerDownStatus message;
    message.m_PowerDown = true;
    message.m_Source = "Automation";
    message.m_Description = "Carrier indicated a power fail";
    Kavenor::EventClient client;
    client.Connect(m_BusSocketPath);
    const int published = client.Publish(kPowerDownChannel, message);
    client.Disconnect();
    // Nothing else stops the daemon on a power failure: make a lost notice
    // visible.
    if (published != 0) {
        ErrorLine(published, "AutomationModule/CarrierSerialComm/CarrierCommInterface", __LINE__,
                  "Could not publish the carrier's power fail on " + m_BusSocketPath + ".");
        // The helpers take the positive error number, so a result of -2 is looked up as 2.
        SystemErrorLine(-published);
        LogError("Could not publish the carrier's power fail on {}. {}", m_BusSocketPath,
                 SystemErrorText(-published));
    }
    // The Ack goes out after the attempt to publish, and also when that failed.
    SendAck();
}

uint8_t CarrierCommInterface::IndicatorByte(const std::array<bool, 8>& f)
{
    // f[4] and f[5] trade places: f[4] alone gives 0x20 and f[5] alone 0x10, while f[0] with f[3]
    // gives 0x09.
    return static_cast<uint8_t>(f[0] | f[1] << 1 | f[2] << 2 | f[3] << 3 | f[5] << 4 | f[4] << 5 | f[6] << 6 |
                                f[7] << 7);
}

int CarrierCommInterface::SetStatusIndicators(const std::array<bool, 8>& flags)
{
    // The command carries three bytes, of which only the first holds flags.
    const std::array<uint8_t, 3> payload{IndicatorByte(flags), 0, 0};
    return SendCommand(CarrierCommand::kSetStatusIndicators, payload, kCommandTimeoutMs);
}
