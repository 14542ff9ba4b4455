// JSON writer, JSON reader and text dump, all driven by Describe().

#include "platform/eventbus/KavenorDataTypeBase.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/eventbus/JsonText.h"
#include "platform/eventbus/PSCommand.h"
#include "platform/eventbus/PSMemorySlot.h"
#include "platform/eventbus/PSWeldCommand.h"

namespace Kavenor {

namespace {

// Members of the structures inside lists, described like message members.
void DescribeItem(MemberVisitor& v, PSCommandItem& item)
{
    // These strings are the member names in both the JSON text and the dump. Because the reader
    // refuses names that are not described here, renaming or removing one makes text written with
    // the old name fail to decode. Text that merely lacks a member still reads.
    v.Member("label", item.label);
    v.Member("key", item.key);
    v.Member("value", item.value);
    v.Member("valid", item.valid);
}

void DescribeItem(MemberVisitor& v, PSWeldFlagEntry& entry)
{
    v.Member("value", entry.value);
    v.Member("valid", entry.valid);
}

// The order of the calls sets the order of the members in written JSON and in the dump. The reader
// looks members up by name, so it accepts them in whatever order they arrive.
void DescribeItem(MemberVisitor& v, ProgramType& program)
{
    v.Member("process", program.process);
    v.Member("wireType", program.wireType);
    v.Member("wireSize", program.wireSize);
    v.Member("gasType", program.gasType);
}

// ---------------------------------------------------------------- writer

class JsonWriter : public MemberVisitor {
public:
    // The object is borrowed: the writer only hangs items on it, and whoever created it passes it
    // on or deletes it.
    explicit JsonWriter(cJSON* object) : m_Object(object) {}

    void Member(const char* name, bool& v) override { cJSON_AddItemToObject(m_Object, name, cJSON_CreateBool(v)); }
    void Member(const char* name, uint8_t& v) override { AddNumber(name, v); }
    void Member(const char* name, uint16_t& v) override { AddNumber(name, v); }
    void Member(const char* name, int32_t& v) override { AddNumber(name, v); }
    void Member(const char* name, uint32_t& v) override { AddNumber(name, v); }
    void Member(const char* name, std::string& v) override
    {
        cJSON_AddItemToObject(m_Object, name, cJSON_CreateString(v.c_str()));
    }
    // The names are ignored because elements go out by position. The reader matches them by index,
    // so reordering the entries changes the meaning of text already written.
    void Member(const char* name, std::span<int32_t> values, const char* const*) override
    {
        cJSON* array = cJSON_AddArrayToObject(m_Object, name);
        for (int32_t v : values) cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
    }
    void Member(const char* name, std::span<bool> values, const char* const*) override
    {
        cJSON* array = cJSON_AddArrayToObject(m_Object, name);
        for (bool v : values) cJSON_AddItemToArray(array, cJSON_CreateBool(v));
    }
    void Member(const char* name, std::span<PSWeldFlagEntry> values, const char* const*) override
    {
        AddObjects(name, values);
    }
    void Member(const char* name, std::vector<PSCommandItem>& items) override { AddObjects(name, std::span(items)); }
    void Member(const char* name, std::vector<ProgramType>& items) override { AddObjects(name, std::span(items)); }

private:
    // The integer overloads above widen to double without loss, since their values have at most 32
    // bits and a double holds 53 bits exactly; 4294967295 stays 4294967295.
    void AddNumber(const char* name, double v) { cJSON_AddItemToObject(m_Object, name, cJSON_CreateNumber(v)); }

    // Each element gets its own JSON object, filled by a nested writer through the DescribeItem
    // overload for T. Adding the object to the array hands over its ownership, so deleting the
    // outermost object frees it too. An empty span still writes [], which lets a reader tell an
    // emptied list from an absent one.
    template <typename T>
    void AddObjects(const char* name, std::span<T> items)
    {
        cJSON* array = cJSON_AddArrayToObject(m_Object, name);
        for (T& item : items) {
            cJSON* element = cJSON_CreateObject();
            JsonWriter inner(element);
            DescribeItem(inner, item);
            cJSON_AddItemToArray(array, element);
        }
    }

    cJSON* m_Object;
};

// ---------------------------------------------------------------- reader

// Reads the members present in a JSON object. The first error stops it;
// Finish() then refuses members that Describe did not name.
class JsonReader : public MemberVisitor {
public:
    // The prefix is put before member names in error messages. It is empty for the message itself
    // and, for example, "list[2]." for the third element of a list.
    JsonReader(const cJSON* object, std::string prefix) : m_Object(object), m_Prefix(std::move(prefix)) {}

    // A member that is absent from the JSON leaves v as it was; this holds for the other overloads
    // as well.
    void Member(const char* name, bool& v) override
    {
        if (const cJSON* item = Find(name)) ReadBool(item, Path(name), v);
    }
    void Member(const char* name, uint8_t& v) override { ReadNumberMember(name, v); }
    void Member(const char* name, uint16_t& v) override { ReadNumberMember(name, v); }
    void Member(const char* name, int32_t& v) override { ReadNumberMember(name, v); }
    void Member(const char* name, uint32_t& v) override { ReadNumberMember(name, v); }
    void Member(const char* name, std::string& v) override
    {
        const cJSON* item = Find(name);
        if (!item) return;
        if (!cJSON_IsString(item)) return Fail(Path(name), "expected a string");
        // The text is copied, so the value stays usable after the JSON tree is deleted.
        v = item->valuestring;
    }
    void Member(const char* name, std::span<int32_t> values, const char* const*) override
    {
        ReadFixedArray(name, values, [this](const cJSON* e, const std::string& p, int32_t& v) { ReadInteger(e, p, v); });
    }
    void Member(const char* name, std::span<bool> values, const char* const*) override
    {
        ReadFixedArray(name, values, [this](const cJSON* e, const std::string& p, bool& v) { ReadBool(e, p, v); });
    }
    void Member(const char* name, std::span<PSWeldFlagEntry> values, const char* const*) override
    {
        ReadFixedArray(name, values,
                       [this](const cJSON* e, const std::string& p, PSWeldFlagEntry& v) { ReadObject(e, p, v); });
    }
    void Member(const char* name, std::vector<PSCommandItem>& items) override { ReadList(name, items); }
    void Member(const char* name, std::vector<ProgramType>& items) override { ReadList(name, items); }

    // Unknown and repeated members; true when everything was accepted.
    bool Finish()
    {
        // Must run after Describe, because the known names are collected by the lookups that
        // Describe causes. A lookup by name yields just the first match, so without the check for
        // repeats {"a":1,"a":2} would read as 1 and silently lose the 2. If a member has already
        // failed, the loop is skipped and that first error stands.
        std::set<std::string> seen;
        for (const cJSON* child = m_Object->child; child && m_Error.empty(); child = child->next) {
            const std::string name = child->string ? child->string : "";
            if (!m_Known.count(name)) Fail(Path(name.c_str()), "unknown member");
            else if (!seen.insert(name).second) Fail(Path(name.c_str()), "appears more than once");
        }
        return m_Error.empty();
    }
    const std::string& Error() const { return m_Error; }

private:
    std::string Path(const char* name) const { return m_Prefix + name; }

    // Keeps the first error; later ones are discarded, so the message names the place where
    // reading actually stopped.
    void Fail(const std::string& path, const std::string& what)
    {
        if (m_Error.empty()) m_Error = "member '" + path + "': " + what;
    }

    // Records the name even when the member is absent, for Finish to compare against. After an
    // error it returns null just as for an absent member, which makes the remaining Member calls
    // do nothing. An explicit JSON null is found as an item, so it fails the type check instead of
    // counting as absent.
    const cJSON* Find(const char* name)
    {
        m_Known.insert(name);
        if (!m_Error.empty()) return nullptr;
        return cJSON_GetObjectItemCaseSensitive(m_Object, name);
    }

    void ReadBool(const cJSON* item, const std::string& path, bool& v)
    {
        if (!cJSON_IsBool(item)) return Fail(path, "expected true or false");
        v = cJSON_IsTrue(item);
    }

    // Anything that is not a number becomes NAN and fails the finite check. The range test must
    // come before the cast, since converting an out-of-range double to an integer is undefined.
    // For uint8_t, 255 passes, 256 exceeds hi, and 3.5 differs from its truncation 3. The limits
    // are exact in a double for types up to 32 bits; a 64-bit maximum would round up and let a
    // value just past it through.
    template <typename T>
    void ReadInteger(const cJSON* item, const std::string& path, T& v)
    {
        constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
        constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
        const double d = cJSON_IsNumber(item) ? item->valuedouble : NAN;
        if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi) {
            return Fail(path, "expected an integer from " + std::to_string(std::numeric_limits<T>::min()) +
                                  " to " + std::to_string(std::numeric_limits<T>::max()));
        }
        v = static_cast<T>(d);
    }

    template <typename T>
    void ReadNumberMember(const char* name, T& v)
    {
        if (const cJSON* item = Find(name)) ReadInteger(item, Path(name), v);
    }

    template <typename T>
    void ReadObject(const cJSON* element, const std::string& path, T& out)
    {
        if (!cJSON_IsObject(element)) return Fail(path, "expected an object");
        // Starting from the present value lets members missing in the JSON keep it, and working on
        // a copy leaves out untouched when the element is refused.
        T value = out;
        JsonReader inner(element, path + ".");
        DescribeItem(inner, value);
        // The nested reader already worked with the full path, so its message is taken over
        // unchanged; passing it through Fail would add the path a second time.
        if (inner.Finish()) out = value;
        else if (m_Error.empty()) m_Error = inner.Error();
    }

    // The storage cannot grow, so the JSON array must have exactly as many elements as the span.
    // Elements are written in place: if the third fails, the first two have already changed.
    // FromJsonObject hides this by reading into a clone first.
    template <typename T, typename ReadElement>
    void ReadFixedArray(const char* name, std::span<T> values, ReadElement read)
    {
        const cJSON* item = Find(name);
        if (!item) return;
        const std::string path = Path(name);
        if (!cJSON_IsArray(item) || static_cast<std::size_t>(cJSON_GetArraySize(item)) != values.size()) {
            return Fail(path, "expected an array of " + std::to_string(values.size()) + " elements");
        }
        std::size_t i = 0;
        for (const cJSON* e = item->child; e && m_Error.empty(); e = e->next, ++i) {
            read(e, path + "[" + std::to_string(i) + "]", values[i]);
        }
    }

    // Replaces the whole list instead of merging: an empty array clears it and an absent member
    // keeps it. Elements start default-constructed, and items is assigned only once each of them
    // has been read without error.
    template <typename T>
    void ReadList(const char* name, std::vector<T>& items)
    {
        const cJSON* item = Find(name);
        if (!item) return;
        const std::string path = Path(name);
        if (!cJSON_IsArray(item)) return Fail(path, "expected an array");
        std::vector<T> result;
        std::size_t i = 0;
        for (const cJSON* e = item->child; e && m_Error.empty(); e = e->next, ++i) {
            ReadObject(e, path + "[" + std::to_string(i) + "]", result.emplace_back());
        }
        if (m_Error.empty()) items = std::move(result);
    }

    const cJSON* m_Object;
    std::string m_Prefix;
    // Names that Describe asked for, whether present in the JSON or not.
    std::set<std::string> m_Known;
    // Empty as long as nothing has failed; the reader uses this as its success state.
    std::string m_Error;
};

// ---------------------------------------------------------------- text dump

class TextDumper : public MemberVisitor {
public:
    // Members as "  name: value" lines, or inline "name: value, ..." for list elements.
    explicit TextDumper(bool inlineForm) : m_Inline(inlineForm) {}

    void Member(const char* name, bool& v) override { Add(name, v ? "true" : "false"); }
    void Member(const char* name, uint8_t& v) override { Add(name, std::to_string(v)); }
    void Member(const char* name, uint16_t& v) override { Add(name, std::to_string(v)); }
    void Member(const char* name, int32_t& v) override { Add(name, std::to_string(v)); }
    void Member(const char* name, uint32_t& v) override { Add(name, std::to_string(v)); }
    void Member(const char* name, std::string& v) override { Add(name, v); }
    // Unlike the writer and the reader, the dump uses the names, to label the elements.
    void Member(const char* name, std::span<int32_t> values, const char* const* names) override
    {
        AddArray(name, values, names, [](int32_t v) { return std::to_string(v); });
    }
    void Member(const char* name, std::span<bool> values, const char* const* names) override
    {
        AddArray(name, values, names, [](bool v) { return std::string(v ? "true" : "false"); });
    }
    void Member(const char* name, std::span<PSWeldFlagEntry> values, const char* const* names) override
    {
        AddArray(name, values, names, [](PSWeldFlagEntry& v) { return Inline(v); });
    }
    void Member(const char* name, std::vector<PSCommandItem>& items) override
    {
        AddArray(name, std::span(items), nullptr, [](PSCommandItem& v) { return Inline(v); });
    }
    void Member(const char* name, std::vector<ProgramType>& items) override
    {
        AddArray(name, std::span(items), nullptr, [](ProgramType& v) { return Inline(v); });
    }

    const std::string& Text() const { return m_Text; }

private:
    // Dumps one list element on a single line, such as "{value: 3, valid: true}", using a nested
    // dumper in inline form.
    template <typename T>
    static std::string Inline(T& item)
    {
        TextDumper inner(true);
        DescribeItem(inner, item);
        return "{" + inner.Text() + "}";
    }

    // When names is given it must have at least as many entries as values, since it is indexed
    // without a check. Values 1 and 2 with names a and b give "[a=1, b=2]", without names "[1,
    // 2]", and an empty span gives "[]".
    template <typename T, typename Format>
    void AddArray(const char* name, std::span<T> values, const char* const* names, Format format)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) text += ", ";
            if (names) text += std::string(names[i]) + "=";
            text += format(values[i]);
        }
        Add(name, text + "]");
    }

    void Add(const char* name, const std::string& value)
    {
        if (m_Inline) {
            if (!m_Text.empty()) m_Text += ", ";
            m_Text += std::string(name) + ": " + value;
        } else {
            // The line break comes before each member, so the type name that GetString puts in
            // front ends up on a line of its own and the text has no trailing newline.
            m_Text += std::string("\n  ") + name + ": " + value;
        }
    }

    bool m_Inline;
    std::string m_Text;
};

}  // namespace

// Describe is not const because the reader fills the members; the writer
// and the dumper only read through it.

cJSON* KavenorDataTypeBase::ToJsonObject() const
{
    // The caller owns the returned object and must delete it or attach it to another one.
    cJSON* object = cJSON_CreateObject();
    JsonWriter writer(object);
    const_cast<KavenorDataTypeBase*>(this)->Describe(writer);
    return object;
}

void KavenorDataTypeBase::ToJson(std::string& out) const
{
    cJSON* object = ToJsonObject();
    // If the object or its text cannot be created, out becomes "{}". The text comes from cJSON's
    // allocator and so has to go back through cJSON_free.
    char* text = object ? cJSON_PrintUnformatted(object) : nullptr;
    out = text ? text : "{}";
    cJSON_free(text);
    cJSON_Delete(object);
}

bool KavenorDataTypeBase::FromJsonObject(const cJSON* object, std::string& error)
{
    // Also catches a null pointer, for which cJSON_IsObject returns false.
    if (!cJSON_IsObject(object)) {
        error = "expected a JSON object";
        return false;
    }
    // Check on a copy first, so a refused text leaves this object unchanged.
    std::unique_ptr<KavenorDataTypeBase> trial = Clone();
    JsonReader reader(object, "");
    trial->Describe(reader);
    if (!reader.Finish()) {
        error = reader.Error();
        return false;
    }
    // The second pass reads the same JSON into the real object. It starts from the same values as
    // the clone, so the checks that just passed pass again and Finish is not repeated. This relies
    // on Describe visiting the same members on the clone as on this object.
    JsonReader apply(object, "");
    Describe(apply);
    return true;
}

bool KavenorDataTypeBase::FromJson(const std::string& json, std::string& error)
{
    // On failure the parser has already filled error. On success the tree belongs to this
    // function, which deletes it whether or not the members were accepted.
    cJSON* object = ParseJsonText(json.data(), json.size(), error);
    if (!object) return false;
    const bool ok = FromJsonObject(object, error);
    cJSON_Delete(object);
    return ok;
}

std::string KavenorDataTypeBase::GetString() const
{
    TextDumper dumper(false);
    const_cast<KavenorDataTypeBase*>(this)->Describe(dumper);
    return TypeName() + dumper.Text();
}

}  // namespace Kavenor
