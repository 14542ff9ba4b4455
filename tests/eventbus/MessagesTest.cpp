// Message classes: JSON both ways, text dump, accessors, decoding rules.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>

#include "platform/eventbus/BusProtocol.h"
#include "platform/eventbus/KavenorMessages.h"

using namespace Kavenor;

namespace {

// Collects the member names Describe lists.
class NameCollector : public MemberVisitor {
public:
    // Describe passes each member by reference, but the overloads below store the name alone, so
    // collecting names leaves the message's values untouched. An array or vector member adds one
    // name for the whole member, not one per element.
    std::vector<std::string> names;
    void Member(const char* n, bool&) override { names.push_back(n); }
    void Member(const char* n, uint8_t&) override { names.push_back(n); }
    void Member(const char* n, uint16_t&) override { names.push_back(n); }
    void Member(const char* n, int32_t&) override { names.push_back(n); }
    void Member(const char* n, uint32_t&) override { names.push_back(n); }
    void Member(const char* n, std::string&) override { names.push_back(n); }
    void Member(const char* n, std::span<int32_t>, const char* const*) override { names.push_back(n); }
    void Member(const char* n, std::span<bool>, const char* const*) override { names.push_back(n); }
    void Member(const char* n, std::span<PSWeldFlagEntry>, const char* const*) override { names.push_back(n); }
    void Member(const char* n, std::vector<PSCommandItem>&) override { names.push_back(n); }
    void Member(const char* n, std::vector<ProgramType>&) override { names.push_back(n); }
};

// Pairs an owned message with the leaf paths that may equal the default. The paths must be spelled
// the way ExpectLeavesDiffer builds them, with a dot before a nested member and an index in
// brackets, such as values[0].label, or the exemption does not match.
struct Filled {
    std::unique_ptr<KavenorDataTypeBase> message;
    // Leaves the class itself fixes at construction, so they match the default.
    std::set<std::string> fixedLeaves;
};

// T has to be named at the call, because it cannot be deduced from a lambda passed as
// std::function. The fill runs on the concrete type, before the pointer is converted to the base
// class, so it can reach the fields of T.
template <typename T>
Filled Make(const std::function<void(T&)>& fill, std::set<std::string> fixed = {})
{
    auto message = std::make_unique<T>();
    fill(*message);
    return {std::move(message), std::move(fixed)};
}

template <typename T>
void FillFeedback(T& m)
{
    m.m_Connected = true;
    // Gives each element its own nonzero number: index 0 gets 1000, index 1 gets 2000 - 13 = 1987,
    // index 2 gets 3000 - 26 = 2974. Elements decoded into the wrong position would therefore
    // change the re-encoded text.
    for (std::size_t i = 0; i < m.m_Values.size(); ++i) m.m_Values[i] = static_cast<int32_t>((i + 1) * 1000 - 13 * i);
    // These overrides must follow the loop, which would otherwise overwrite them. They put both
    // int32_t limits at the ends of the array and a negative value in between, so the JSON number
    // handling is checked at its extremes.
    m.m_Values[0] = INT32_MIN;
    m.m_Values[23] = INT32_MAX;
    m.m_Values[5] = -7;
    m.m_WeldFlags.fill(true);
}

template <typename T>
void FillCommand(T& m)
{
    m.SetCommandType(PSCommandType_e::Write);
    // Two items with different labels, keys and signs, so a mix-up of order or a lost minus sign
    // shows after the round trip.
    m.m_Values = {{"Voltage", 1, 245, true}, {"Market", 34, -1, true}};
    m.m_Modes = {{"CraterMode", 16, 2, true}};
    m.m_ResponseValid = true;
    m.m_PublishResponse = true;
}

template <typename T>
void FillWeld(T& m)
{
    m.m_CommandType = 2;
    // Sets both fields of every entry, since each is compared with the default as a leaf of its
    // own.
    m.m_Flags.fill({true, true});
    m.m_ResponseReady = true;
}

template <typename T>
void FillSlot(T& m)
{
    m.m_Memory = 8;
    m.m_Programs.assign(8, ProgramType{4, 8, 7, 18});
}

// Builds one filled message per class. The round-trip test compares the set of types here with
// MessageTypeNames, so registering a new class requires an entry here too. A field left at its
// default makes ExpectLeavesDiffer report it, unless its path is listed as fixed.
std::vector<Filled> FilledMessages()
{
    std::vector<Filled> all;
    all.push_back(Make<PowerDownStatus>([](auto& m) {
        m.m_PowerDown = true;
        m.m_Source = "Automation";
        m.m_Description = "Carrier indicated a power fail";
    }));
    all.push_back(Make<USBDetection>([](auto& m) {
        m.m_Present = true;
        m.m_Done = true;
        // The embedded quotation marks and slashes make the encoder escape the text and the
        // decoder restore it.
        m.m_Path = "/media/usb \"0\"";
    }));
    // The largest uint32_t lies above INT32_MAX, so a conversion through a signed 32-bit integer
    // would not bring it back.
    all.push_back(Make<CanKavenorUpdateCode>([](auto& m) { m.m_Code = UINT32_MAX; }));
    all.push_back(Make<PowerSourceConnection>([](auto& m) { m.m_Connected = true; }));
    all.push_back(Make<ApiErrorMessage>([](auto& m) {
        m.m_Code = 13;
        m.m_Text = "Shim Error - Kavenor is updating.";
    }));
    all.push_back(Make<AutomationStatus>([](auto& m) {
        m.m_PSReady = m.m_ModbusConnected = m.m_ModbusCommActive = m.m_EipConnected = true;
        m.m_Counter = 255;
        m.m_TouchEnableOn = m.m_CarrierLinkActive = true;
    }));
    all.push_back(Make<SystemHealth>([](auto& m) {
        m.m_Index = 768;
        m.m_ModuleName = "Automation";
    }));
    all.push_back(Make<HALStatus>([](auto& m) { m.m_LinkActive = true; }));
    all.push_back(Make<PSFeedbackBase>(FillFeedback<PSFeedbackBase>));
    all.push_back(Make<PSFeedback>(FillFeedback<PSFeedback>));
    all.push_back(Make<PSCommandBase>(FillCommand<PSCommandBase>));
    all.push_back(Make<PSCommand>(FillCommand<PSCommand>));
    all.push_back(Make<PSProgramCommand>(
        [](auto& m) {
            // This class holds its four items from construction on, so label and key match the
            // default and are listed as fixed below, together with commandType. The values 1 to 4
            // differ from the initial 0.
            m.Set(ProgramCommand_e::Proc, 1);
            m.Set(ProgramCommand_e::WT, 2);
            m.Set(ProgramCommand_e::WS, 3);
            m.Set(ProgramCommand_e::GT, 4);
            // The default items have the same count, so they are compared field by field, and
            // valid has to be switched away from its initial true to count as filled.
            for (auto& item : m.m_Values) item.valid = false;
            m.m_Modes = {{"CraterMode", 16, 2, true}};
            m.m_ResponseValid = m.m_PublishResponse = true;
        },
        {"commandType", "values[0].label", "values[0].key", "values[1].label", "values[1].key", "values[2].label",
         "values[2].key", "values[3].label", "values[3].key"}));
    all.push_back(Make<PSWeldCommandBase>(FillWeld<PSWeldCommandBase>));
    all.push_back(Make<PSWeldCommand>(FillWeld<PSWeldCommand>));
    all.push_back(Make<PSMemorySlotBase>(FillSlot<PSMemorySlotBase>));
    all.push_back(Make<PSMemorySlot>(FillSlot<PSMemorySlot>));
    // For this class the payload is itself the JSON object, here with a nested array to show that
    // structure survives and not just flat members.
    all.push_back(Make<JsonMessage>([](auto& m) { m.m_Json = R"({"mode":"busy","steps":[1,2]})"; }));
    return all;
}

// The caller owns the returned tree and must release it with cJSON_Delete. EXPECT_NE records a
// failure but does not stop the test, so a null pointer can still be returned.
cJSON* Parse(const std::string& text)
{
    cJSON* tree = cJSON_Parse(text.c_str());
    EXPECT_NE(tree, nullptr) << text;
    return tree;
}

// Every leaf of filled that the default also has must differ from it.
void ExpectLeavesDiffer(const cJSON* filled, const cJSON* fallback, const std::string& path,
                        const std::set<std::string>& fixed)
{
    if (cJSON_IsObject(filled) && cJSON_IsObject(fallback)) {
        for (const cJSON* c = filled->child; c; c = c->next) {
            // A member found in the filled tree but not in the default one has nothing to be
            // compared with and is skipped.
            const cJSON* d = cJSON_GetObjectItemCaseSensitive(fallback, c->string);
            // The root has an empty path, so top-level names get no leading dot. The path grows
            // from "" to "values", then "values[0]", then "values[0].label".
            if (d) ExpectLeavesDiffer(c, d, path.empty() ? c->string : path + "." + c->string, fixed);
        }
    } else if (cJSON_IsArray(filled) && cJSON_IsArray(fallback)) {
        // A different length already proves that the array was changed. A filled PSCommand has two
        // values against none in a fresh one, so its items are not compared one by one.
        if (cJSON_GetArraySize(filled) != cJSON_GetArraySize(fallback)) return;
        int i = 0;
        for (const cJSON* c = filled->child; c; c = c->next, ++i) {
            ExpectLeavesDiffer(c, cJSON_GetArrayItem(fallback, i), path + "[" + std::to_string(i) + "]", fixed);
        }
    } else if (!fixed.count(path)) {
        // Reached for scalars and also when the two sides differ in kind. The last argument makes
        // the comparison case-sensitive.
        EXPECT_FALSE(cJSON_Compare(filled, fallback, true)) << path << " keeps its default value in the fixture";
    }
}

}  // namespace

TEST(Messages, EveryClassRoundTripsThroughJsonAndDumpsItsMembers)
{
    std::set<std::string> covered;
    // Taken by non-const reference because Describe is called through entry.message further down,
    // while the alias below gives const access for encoding, cloning and dumping.
    for (Filled& entry : FilledMessages()) {
        const KavenorDataTypeBase& message = *entry.message;
        const std::string type = message.TypeName();
        SCOPED_TRACE(type);
        covered.insert(type);

        std::string json;
        message.ToJson(json);
        std::string defaultJson;
        message.NewEmpty()->ToJson(defaultJson);
        cJSON* filledTree = Parse(json);
        cJSON* defaultTree = Parse(defaultJson);
        // Without this check the round trip proves little: a member the decoder forgot would stay
        // at its default and, if the fixture held that default too, the two texts would still
        // match.
        ExpectLeavesDiffer(filledTree, defaultTree, "", entry.fixedLeaves);

        // The JSON object has exactly the members Describe lists.
        NameCollector collector;
        entry.message->Describe(collector);
        std::set<std::string> jsonNames;
        // JsonMessage encodes its payload directly, so the top-level names are those of the
        // payload, such as mode and steps, and not the names Describe lists.
        if (type != JsonMessage::kTypeName) {
            for (const cJSON* c = filledTree->child; c; c = c->next) jsonNames.insert(c->string);
            EXPECT_EQ(jsonNames, std::set<std::string>(collector.names.begin(), collector.names.end()));
        }
        // Both trees are released before the ASSERT lines below, which return from the test on
        // failure. The names were copied into strings, so the later dump check does not need the
        // trees.
        cJSON_Delete(filledTree);
        cJSON_Delete(defaultTree);

        // Decode into a fresh object of the class named by the type, encode again.
        std::unique_ptr<KavenorDataTypeBase> decoded = CreateMessage(type);
        ASSERT_NE(decoded, nullptr);
        std::string error;
        ASSERT_TRUE(decoded->FromJson(json, error)) << error;
        std::string again;
        decoded->ToJson(again);
        // Compares text, not trees, so member order and number formatting must come out the same
        // on both passes as well.
        EXPECT_EQ(again, json);
        EXPECT_EQ(decoded->TypeName(), type);

        // The copy keeps the class and the data.
        std::string cloned;
        message.Clone()->ToJson(cloned);
        EXPECT_EQ(cloned, json);

        const std::string dump = message.GetString();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // dump begins with the type name.
        EXPECT_EQ(dump.rfind(type, 0), 0u) << dump;
        for (const std::string& name : collector.names) EXPECT_NE(dump.find("  " + name + ": "), std::string::npos) << name;
        if (type == JsonMessage::kTypeName) {
            EXPECT_NE(dump.find(R"("mode":"busy")"), std::string::npos) << dump;
        }
    }
    const std::vector<std::string> registered = MessageTypeNames();
    // Set equality works in both directions: it fails for a registered class without a fixture and
    // for a fixture whose class is not registered.
    EXPECT_EQ(covered, std::set<std::string>(registered.begin(), registered.end()));
}

TEST(Messages, DumpLabelsFeedbackValuesAndCommandItems)
{
    PSFeedback feedback;
    feedback.Set(PSFeedback_e::PresetVoltage, 245);
    feedback.Set(PSWeldFlags_e::Gas, true);
    const std::string dump = feedback.GetString();
    EXPECT_NE(dump.find("PresetVoltage=245"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Gas=true"), std::string::npos) << dump;

    PSCommand command(PSCommandType_e::Write);
    command.InsertValue(PSValues_e::StartWFS, 250);
    // InsertValue received just the enumerator and 250. The label StartWFS and key 10 are derived
    // from the enumerator, and the item is marked valid.
    EXPECT_NE(command.GetString().find("{label: StartWFS, key: 10, value: 250, valid: true}"), std::string::npos)
        << command.GetString();
}

TEST(Messages, RefusedJsonNamesTheMemberAndLeavesTheObjectUnchanged)
{
    // Holds 23 numbers and no closing bracket. A case appends one more element, which makes the
    // length the required 24 and moves the refusal to the element itself, reported as values[23].
    const std::string ints23 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23";
    // Several cases sit one step outside a range: 4294967296 is UINT32_MAX + 1, 2147483648 is
    // INT32_MAX + 1, and 256 and 65536 are just past 8 and 16 unsigned bits.
    struct Case {
        const char* type;
        std::string json;
        const char* error;  // expected part of the error text
    } cases[] = {
        {"PowerDownStatus", R"({"bogus":1})", "member 'bogus': unknown member"},
        {"PowerDownStatus", R"({"powerDown":1})", "member 'powerDown': expected true or false"},
        {"PowerDownStatus", R"({"source":null})", "member 'source': expected a string"},
        {"CanKavenorUpdateCode", R"({"code":-1})", "member 'code': expected an integer from 0 to 4294967295"},
        {"CanKavenorUpdateCode", R"({"code":4294967296})", "member 'code'"},
        {"CanKavenorUpdateCode", R"({"code":1.5})", "member 'code'"},
        {"CanKavenorUpdateCode", R"({"code":"1"})", "member 'code'"},
        {"CanKavenorUpdateCode", R"({"code":1,"code":2})", "member 'code': appears more than once"},
        {"AutomationStatus", R"({"counter":true})", "member 'counter'"},
        {"ApiErrorMessage", R"({"Code":1})", "member 'Code': unknown member"},
        {"PSFeedback", R"({"values":[1,2]})", "member 'values': expected an array of 24 elements"},
        {"PSFeedback", R"({"values":)" + ints23 + R"(,"x"]})", "member 'values[23]'"},
        {"PSFeedback", R"({"values":)" + ints23 + R"(,2147483648]})", "member 'values[23]'"},
        {"PSFeedback", R"({"weldFlags":[true,false,0,true]})", "member 'weldFlags[2]': expected true or false"},
        {"PSCommand", R"({"values":{}})", "member 'values': expected an array"},
        {"PSCommand", R"({"values":[{"key":0},7]})", "member 'values[1]': expected an object"},
        {"PSCommand", R"({"modes":[{"key":0,"bogus":1}]})", "member 'modes[0].bogus': unknown member"},
        {"PSCommandBase", R"({"flags":[]})", "member 'flags': unknown member"},
        {"PSWeldCommand", R"({"flags":[{},{},{},{"valid":"yes"}]})", "member 'flags[3].valid'"},
        {"PSMemorySlot", R"({"memory":256})", "member 'memory': expected an integer from 0 to 255"},
        {"PSMemorySlot", R"({"programs":[{"process":65536}]})", "member 'programs[0].process'"},
        {"HALStatus", "[true]", "expected a JSON object"},
        {"HALStatus", "{", "not valid JSON"},
        {"HALStatus", R"({"linkActive":true} x)", "not valid JSON"},
        {"JsonMessage", "[]", "expected a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.json);
        std::unique_ptr<KavenorDataTypeBase> message = CreateMessage(c.type);
        ASSERT_NE(message, nullptr);
        std::string before, after, error;
        message->ToJson(before);
        EXPECT_FALSE(message->FromJson(c.json, error));
        // A substring match, so entries that give just the member name leave the rest of the
        // wording open.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        message->ToJson(after);
        // The encoded text stands in for the whole state, so a change to any encoded member is
        // noticed, not just to the one named in the error.
        EXPECT_EQ(after, before);
    }

    // A valid member beside a refused one is not applied either.
    ApiErrorMessage partial;
    std::string error;
    // The code member is valid and comes first, yet it must not be stored once text is refused.
    // Decoding is all or nothing, whatever the order of the members.
    EXPECT_FALSE(partial.FromJson(R"({"code":5,"text":7})", error));
    EXPECT_EQ(partial.m_Code, 0u);
}

TEST(Messages, AbsentMembersKeepTheirValues)
{
    ApiErrorMessage message;
    message.m_Code = 13;
    std::string error;
    ASSERT_TRUE(message.FromJson(R"({"text":"x"})", error)) << error;
    EXPECT_EQ(message.m_Code, 13u);
    EXPECT_EQ(message.m_Text, "x");

    PSFeedback feedback;
    // An empty object is valid input and changes nothing. It is not treated as a request to reset
    // the message.
    ASSERT_TRUE(feedback.FromJson("{}", error)) << error;
    EXPECT_FALSE(feedback.m_Connected);
}

TEST(Messages, JsonMessageCarriesAnyObject)
{
    // The type name belongs to the instance here, so a name without a class of its own can be
    // carried together with its payload.
    JsonMessage message("SimPowerSourceState", R"({"connected":false,"slot":3})");
    EXPECT_EQ(message.TypeName(), "SimPowerSourceState");
    std::string json;
    message.ToJson(json);
    EXPECT_EQ(json, R"({"connected":false,"slot":3})");
    message.m_Json = "[1]";  // not an object: cannot be encoded
    EXPECT_EQ(message.ToJsonObject(), nullptr);
}

TEST(Messages, FeedbackAccessors)
{
    PSFeedback feedback;
    feedback.Set(PSFeedback_e::MemoryNumber, 3);
    feedback.Set(PSWeldFlags_e::WireRetract, true);
    feedback.m_Connected = true;
    EXPECT_EQ(feedback.Get(PSFeedback_e::MemoryNumber), 3);
    // The enumerator's number is the index into m_Values, here 7 for MemoryNumber, so renumbering
    // the enum would move the values on the wire.
    EXPECT_EQ(feedback.m_Values[7], 3);
    EXPECT_TRUE(feedback.Get(PSWeldFlags_e::WireRetract));
    EXPECT_FALSE(feedback.Get(PSWeldFlags_e::Gas));
    // Out-of-range keys read 0 / false and write nothing.
    feedback.Set(static_cast<PSFeedback_e>(24), 9);
    EXPECT_EQ(feedback.Get(static_cast<PSFeedback_e>(24)), 0);
    EXPECT_FALSE(feedback.Get(static_cast<PSWeldFlags_e>(4)));

    // Copied before Initialize so that the checks at the end show the copy has its own storage and
    // is not reset with the original.
    PSFeedback copy = feedback;
    feedback.Initialize();
    EXPECT_EQ(feedback.Get(PSFeedback_e::MemoryNumber), 0);
    EXPECT_FALSE(feedback.Get(PSWeldFlags_e::WireRetract));
    EXPECT_FALSE(feedback.m_Connected);
    EXPECT_EQ(copy.Get(PSFeedback_e::MemoryNumber), 3);
    EXPECT_TRUE(copy.m_Connected);
}

TEST(Messages, CommandItemsAndTypes)
{
    PSCommand command;
    command.SetCommandType(PSCommandType_e::ReadInit);
    command.InsertValue(PSValues_e::PreflowTime, 12);
    command.InsertMode(PSValues_e::PreflowEnable, 1);
    EXPECT_EQ(command.GetCommandType(), PSCommandType_e::ReadInit);
    EXPECT_EQ(command.m_CommandType, 1u);
    ASSERT_EQ(command.m_Values.size(), 1u);
    // The label is the enumerator's name and the key its number, so PreflowTime with 12 becomes
    // label "PreflowTime", key 6, value 12. InsertMode builds its item the same way but adds it to
    // m_Modes.
    EXPECT_EQ(command.m_Values[0], (PSCommandItem{"PreflowTime", 6, 12, true}));
    ASSERT_EQ(command.m_Modes.size(), 1u);
    EXPECT_EQ(command.m_Modes[0], (PSCommandItem{"PreflowEnable", 5, 1, true}));

    PSProgramCommand program;
    EXPECT_EQ(program.GetCommandType(), PSCommandType_e::SetProgram);
    // Set out of order on purpose: GT is last and Proc first in the item list, and the checks
    // below expect that order to hold.
    program.Set(ProgramCommand_e::GT, 18);
    program.Set(ProgramCommand_e::Proc, 2);
    const std::vector<PSCommandItem>& items = program.GetItems();
    ASSERT_EQ(items.size(), 4u);  // Proc, WT, WS, GT in that order whatever the Set order
    const char* labels[] = {"Proc", "WT", "WS", "GT"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].key, i);
        EXPECT_EQ(items[i].label, labels[i]);
    }
    EXPECT_EQ(program.Get(ProgramCommand_e::Proc), 2);
    EXPECT_EQ(program.Get(ProgramCommand_e::GT), 18);
    EXPECT_EQ(program.Get(ProgramCommand_e::WT), 0);
    // With the items gone, Get finds no entry for the key and reads 0. The following Set then adds
    // the missing item alone and does not rebuild all four, hence the expected size of 1.
    program.m_Values.clear();
    EXPECT_EQ(program.Get(ProgramCommand_e::WS), 0);
    program.Set(ProgramCommand_e::WS, 5);
    ASSERT_EQ(program.GetItems().size(), 1u);
    EXPECT_EQ(program.Get(ProgramCommand_e::WS), 5);
}

TEST(Messages, CommandCopiesKeepClassAndData)
{
    PSProgramCommand program;
    program.Set(ProgramCommand_e::WT, 7);
    program.m_PublishResponse = true;

    // A queue of shared pointers: the copy keeps the class.
    std::shared_ptr<PSCommandBase> queued = program.CloneCommand();
    auto* asProgram = dynamic_cast<PSProgramCommand*>(queued.get());
    ASSERT_NE(asProgram, nullptr);
    EXPECT_EQ(asProgram->Get(ProgramCommand_e::WT), 7);

    // A queue held by value keeps the data, and the class converts back.
    PSCommandBase byValue = program;
    PSProgramCommand restored(byValue);
    std::string a, b;
    program.ToJson(a);
    restored.ToJson(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(restored.GetCommandType(), PSCommandType_e::SetProgram);
}

TEST(Messages, WeldCommandHoldsReplyOnlyWhenResponseReady)
{
    PSWeldCommand command(PSCommandType_e::Write);
    EXPECT_EQ(command.GetCommandType(), PSCommandType_e::Write);
    command.SetFlag(PSWeldFlags_e::Gas, true);
    // Writing false still marks the flag as valid, so "set to off" stays distinct from "not set".
    // WireRetract is not touched and therefore remains invalid.
    command.SetFlag(PSWeldFlags_e::Contactor, false);
    EXPECT_TRUE(command.GetFlag(PSWeldFlags_e::Gas));
    EXPECT_TRUE(command.IsFlagValid(PSWeldFlags_e::Contactor));
    EXPECT_FALSE(command.IsFlagValid(PSWeldFlags_e::WireRetract));
    EXPECT_FALSE(command.HoldsReply());
    command.SetResponseReady(true);
    EXPECT_TRUE(command.HoldsReply());
    // Asked through a const base reference, as code that handles messages generically would do,
    // and the answer must still come from the weld command.
    EXPECT_TRUE(static_cast<const KavenorDataTypeBase&>(command).HoldsReply());
    EXPECT_FALSE(PowerDownStatus().HoldsReply());
}

TEST(Messages, MemorySlotPrograms)
{
    PSMemorySlot slot;
    slot.SetMemory(5);
    // The list has to be grown before index 7 is written. GetPrograms returns a reference to the
    // stored list, which is why the change appears in m_Programs below.
    slot.GetPrograms().resize(8);
    slot.GetPrograms()[7] = {4, 8, 8, 18};
    EXPECT_EQ(slot.GetMemory(), 5);
    EXPECT_EQ(slot.m_Programs[7], (ProgramType{4, 8, 8, 18}));
}

TEST(Messages, DecodeChoosesTheClass)
{
    const PSCommandBase commandPrototype;
    const PSMemorySlot slotPrototype;
    const JsonMessage anyPrototype;
    // With a command prototype, a command class named on the wire is created, an unknown name
    // falls back to the prototype's class, and PSWeldCommand is refused. The slot prototype keeps
    // its own class for the base name. JsonMessage takes any name and payload. With no prototype,
    // a registered name is decoded by its class's rules, so a connected value of 3 fails for
    // PSFeedback, while an unregistered name is carried as plain JSON.
    struct Case {
        const KavenorDataTypeBase* prototype;
        const char* wireType;
        const char* data;
        const char* expectedType;  // null: refused
    } cases[] = {
        {&commandPrototype, "PSProgramCommand", R"({"commandType":4})", "PSProgramCommand"},
        {&commandPrototype, "PSCommand", R"({"values":[{"key":4,"value":3,"valid":true}]})", "PSCommand"},
        {&commandPrototype, "PSCommandBase", R"({"commandType":3})", "PSCommandBase"},
        {&commandPrototype, "SomethingElse", R"({"commandType":3})", "PSCommandBase"},
        {&commandPrototype, "PSWeldCommand", R"({"flags":[{},{},{},{}]})", nullptr},
        {&slotPrototype, "PSMemorySlotBase", R"({"memory":2})", "PSMemorySlot"},
        {&anyPrototype, "PowerDownStatus", R"({"anything":[1]})", "PowerDownStatus"},
        {nullptr, "PSFeedback", R"({"connected":true})", "PSFeedback"},
        {nullptr, "PSFeedback", R"({"connected":3})", nullptr},
        {nullptr, "SimPowerSourceState", R"({"connected":3})", "SimPowerSourceState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wireType) + " " + c.data);
        cJSON* data = cJSON_Parse(c.data);
        std::string error;
        auto message = DecodeMessage(c.prototype, c.wireType, data, error);
        // The tree stays with the caller and is released before the message is examined, so the
        // decoded message must not depend on it. Deleting here also covers the refused cases,
        // which leave the loop body early.
        cJSON_Delete(data);
        if (!c.expectedType) {
            EXPECT_EQ(message, nullptr);
            // A refusal must come with a reason, not just a null result.
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_NE(message, nullptr) << error;
        EXPECT_EQ(message->TypeName(), c.expectedType);
        if (c.prototype) {
            // What was decoded for a prototype must also be accepted by that prototype, so
            // DecodeMessage and CanHold have to follow the same class rules.
            EXPECT_TRUE(c.prototype->CanHold(*message));
        }
    }
}
