#pragma once
// The carrier board's protocol: what this daemon answers to the packets the
// carrier sends on its own, and the status-indicator command.
//
//   Heartbeat (9)          stores the carrier's HAL version, checks it and
//                          the comm type against ours (8, 1), two Acks
//   PowerFail (12)         publishes PowerDownStatus on "power_down_status"
//                          through a client of its own, then Ack
//   CommsTest (40)         Ack carrying the received payload
//   GetSbcPartNumber (44)  Ack carrying "604817Q" and a zero byte
//   Ack / Nack             not expected outside a command: reported
//
// The serial link thread owns the object: it calls ServiceReceive every
// pass, SetStatusIndicators while the link is alive and the carrier's HAL
// version is 8 or higher, and counts the alive timer down (KavenorNetMaster).

#include <array>
#include <cstdint>
#include <string>

#include "boardlink/KavenorNetMaster.h"
#include "platform/eventbus/EventClient.h"

class CarrierCommInterface : public KavenorNetMaster {
public:
    static constexpr uint16_t kHalVersion = 8;
    static constexpr uint16_t kCommType = 1;
    static constexpr std::size_t kHeartbeatLength = 6;
    // "604817Q" with its terminating zero byte.
    static constexpr std::array<uint8_t, 8> kSbcPartNumber{'6', '0', '4', '8', '1', '7', 'Q', 0};
    static constexpr const char* kPowerDownChannel = "power_down_status";

    // client: the serial link thread's event-bus client, kept for the
    // lifetime of the object (the power-fail notice uses a client of its own).
    CarrierCommInterface(IBufferedSerial& port, Kavenor::EventClient& client, CarrierCommOptions options = {});

    void HandleCommand(const Packet& packet) override;

    // Indicator flags f0..f7 in their wire order: f4 goes to bit 5 and f5 to
    // bit 4. Sends SetStatusIndicators and waits up to 50 ms for the Ack
    // (two attempts); CarrierResult.
    int SetStatusIndicators(const std::array<bool, 8>& flags);
    static uint8_t IndicatorByte(const std::array<bool, 8>& flags);

    Kavenor::EventClient& Client() const { return m_Client; }

private:
    void HandleHeartbeat(const Packet& packet);
    void HandlePowerFail();
    void SendAck(std::span<const uint8_t> payload = {});

    Kavenor::EventClient& m_Client;
    std::string m_BusSocketPath;
};
