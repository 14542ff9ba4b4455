#pragma once
// Base of every event-bus message.
//
// Each message class lists its members once, in Describe(); JSON in both
// directions and the text dump are driven by that one list, so they cannot
// drift apart. JSON form: one object, one member per data member, enumerated
// keys as numbers. FromJson takes any subset of the members (absent members
// keep their values) and refuses unknown members and wrong types with a text
// that names the member; a refused text leaves the object unchanged.
//
// A new message class derives from KavenorDataTypeBase (or a message class),
// puts KAVENOR_MESSAGE_TYPE(ClassName) in its body, implements Describe, and,
// to be decodable by name, is registered with RegisterMessageType.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct cJSON;

namespace Kavenor {

struct PSCommandItem;
struct PSWeldFlagEntry;
struct ProgramType;

// Visits the members of a message (see Describe).
class MemberVisitor {
public:
    virtual ~MemberVisitor() = default;
    virtual void Member(const char* name, bool& value) = 0;
    virtual void Member(const char* name, uint8_t& value) = 0;
    virtual void Member(const char* name, uint16_t& value) = 0;
    virtual void Member(const char* name, int32_t& value) = 0;
    virtual void Member(const char* name, uint32_t& value) = 0;
    virtual void Member(const char* name, std::string& value) = 0;
    // Fixed-length arrays; names (null or one per element) label the dump.
    virtual void Member(const char* name, std::span<int32_t> values, const char* const* names) = 0;
    virtual void Member(const char* name, std::span<bool> values, const char* const* names) = 0;
    virtual void Member(const char* name, std::span<PSWeldFlagEntry> values, const char* const* names) = 0;
    // Variable-length lists.
    virtual void Member(const char* name, std::vector<PSCommandItem>& items) = 0;
    virtual void Member(const char* name, std::vector<ProgramType>& items) = 0;
};

class KavenorDataTypeBase {
public:
    virtual ~KavenorDataTypeBase() = default;

    // Class name; used on the wire and by kavenor-bus.
    virtual std::string TypeName() const = 0;
    virtual std::unique_ptr<KavenorDataTypeBase> Clone() const = 0;
    // A default-constructed object of the same class.
    virtual std::unique_ptr<KavenorDataTypeBase> NewEmpty() const = 0;
    // True when message is of this object's class or of a class derived from it.
    virtual bool CanHold(const KavenorDataTypeBase& message) const = 0;
    // Calls visitor.Member once per data member, in declaration order.
    virtual void Describe(MemberVisitor& visitor) = 0;

    // Compact JSON object text of all members.
    virtual void ToJson(std::string& out) const;
    // Reads a JSON object text; false with error naming the offending member.
    virtual bool FromJson(const std::string& json, std::string& error);
    // The same on a parsed tree. ToJsonObject's result belongs to the caller;
    // null when the object cannot be encoded (a JsonMessage holding no object).
    virtual cJSON* ToJsonObject() const;
    virtual bool FromJsonObject(const cJSON* object, std::string& error);

    // Readable multi-line dump: the type name, then "  member: value" lines.
    virtual std::string GetString() const;

    // True when a received object holds an answer for the sender of a
    // request; the event client then returns it (see EventClient::Request).
    virtual bool HoldsReply() const { return false; }
};

// A message of the registered class named typeName, or null.
std::unique_ptr<KavenorDataTypeBase> CreateMessage(const std::string& typeName);
// Adds a class to the registry (all built-in classes are registered already).
// False when the name is empty or already taken.
bool RegisterMessageType(const KavenorDataTypeBase& prototype);
// Registered type names, sorted.
std::vector<std::string> MessageTypeNames();

}  // namespace Kavenor

// Class boilerplate: type name, Clone, NewEmpty, CanHold.
#define KAVENOR_MESSAGE_TYPE(Class)                                                         \
public:                                                                                     \
    static constexpr const char* kTypeName = #Class;                                        \
    std::string TypeName() const override { return kTypeName; }                            \
    std::unique_ptr<::Kavenor::KavenorDataTypeBase> Clone() const override                 \
    {                                                                                       \
        return std::make_unique<Class>(*this);                                              \
    }                                                                                       \
    std::unique_ptr<::Kavenor::KavenorDataTypeBase> NewEmpty() const override              \
    {                                                                                       \
        return std::make_unique<Class>();                                                   \
    }                                                                                       \
    bool CanHold(const ::Kavenor::KavenorDataTypeBase& message) const override             \
    {                                                                                       \
        return dynamic_cast<const Class*>(&message) != nullptr;                             \
    }
