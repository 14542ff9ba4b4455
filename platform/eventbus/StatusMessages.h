#pragma once
// Small status and notice messages. Members are public and written directly;
// the JSON member name is given beside each.

#include <cstdint>
#include <string>

#include "platform/eventbus/KavenorDataTypeBase.h"

namespace Kavenor {

// "power_down_status": the process is to shut down.
class PowerDownStatus : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PowerDownStatus)
    bool m_PowerDown = false;   // "powerDown"
    std::string m_Source;       // "source"
    std::string m_Description;  // "description"
    void Describe(MemberVisitor& v) override;
};

// "usb_detction": USB stick state shown on the status indicators.
class USBDetection : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(USBDetection)
    bool m_Present = false;  // "present"
    bool m_Done = false;     // "done"
    std::string m_Path;      // "path"
    void Describe(MemberVisitor& v) override;
};

// Service-mode (firmware update) request code and reply code.
class CanKavenorUpdateCode : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(CanKavenorUpdateCode)
    uint32_t m_Code = 0;  // "code"
    void Describe(MemberVisitor& v) override;
};

// "power_source_connection".
class PowerSourceConnection : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(PowerSourceConnection)
    bool m_Connected = false;  // "connected"
    void Describe(MemberVisitor& v) override;
};

// "api_error": shim error code and its text.
class ApiErrorMessage : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(ApiErrorMessage)
    uint32_t m_Code = 0;  // "code"
    std::string m_Text;   // "text"
    void Describe(MemberVisitor& v) override;
};

// "automation_status", once a second. A new message's counter is 0.
class AutomationStatus : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(AutomationStatus)
    bool m_PSReady = false;             // "psReady"
    bool m_ModbusConnected = false;     // "modbusConnected"
    bool m_ModbusCommActive = false;    // "modbusCommActive"
    bool m_EipConnected = false;        // "eipConnected"
    uint32_t m_Counter = 0;             // "counter"
    bool m_TouchEnableOn = false;       // "touchEnableOn"
    bool m_CarrierLinkActive = false;   // "carrierLinkActive"
    void Describe(MemberVisitor& v) override;
};

// "system_health" heartbeat.
class SystemHealth : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(SystemHealth)
    uint32_t m_Index = 0;      // "index"
    std::string m_ModuleName;  // "moduleName"
    void Describe(MemberVisitor& v) override;
};

// "hal_status": carrier link state.
class HALStatus : public KavenorDataTypeBase {
    KAVENOR_MESSAGE_TYPE(HALStatus)
    bool m_LinkActive = false;  // "linkActive"
    void Describe(MemberVisitor& v) override;
};

// Untyped message: any JSON object under any type name. Used for channels
// without a class of their own (simulator control and state), and what a
// subscriber without a prototype receives for a type it does not know.
class JsonMessage : public KavenorDataTypeBase {
public:
    static constexpr const char* kTypeName = "JsonMessage";
    JsonMessage() = default;
    JsonMessage(std::string typeName, std::string json);

    std::string m_TypeName = kTypeName;  // type name on the wire
    std::string m_Json = "{}";           // the object's JSON text; Publish refuses anything but an object

    std::string TypeName() const override { return m_TypeName; }
    std::unique_ptr<KavenorDataTypeBase> Clone() const override;
    std::unique_ptr<KavenorDataTypeBase> NewEmpty() const override;
    bool CanHold(const KavenorDataTypeBase& message) const override;
    void Describe(MemberVisitor&) override {}
    cJSON* ToJsonObject() const override;
    bool FromJsonObject(const cJSON* object, std::string& error) override;
    std::string GetString() const override;
};

}  // namespace Kavenor
