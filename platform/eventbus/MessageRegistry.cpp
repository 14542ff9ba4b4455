// Message classes by type name, for decoding frames and for kavenor-bus.

#include <map>
#include <mutex>

#include "platform/eventbus/KavenorMessages.h"

namespace Kavenor {

namespace {

// Each stored object serves only as a factory: CreateMessage asks it for NewEmpty and never hands
// it out. The free functions below take mutex before they touch the map; the constructor needs no
// lock because it runs inside the static initialisation in TheRegistry.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<KavenorDataTypeBase>> prototypes;

    Registry()
    {
        Add<PowerDownStatus>();
        Add<USBDetection>();
        Add<CanKavenorUpdateCode>();
        Add<PowerSourceConnection>();
        Add<ApiErrorMessage>();
        Add<AutomationStatus>();
        Add<SystemHealth>();
        Add<HALStatus>();
        Add<PSFeedbackBase>();
        Add<PSFeedback>();
        Add<PSCommandBase>();
        Add<PSCommand>();
        Add<PSProgramCommand>();
        Add<PSWeldCommandBase>();
        Add<PSWeldCommand>();
        Add<PSMemorySlotBase>();
        Add<PSMemorySlot>();
        Add<JsonMessage>();
    }

    template <typename T>
    void Add()
    {
        prototypes.emplace(T::kTypeName, std::make_unique<T>());
    }
};

Registry& TheRegistry()
{
    // Built on first use, so a registration made during static initialisation of another source
    // file still finds the built-in names taken. C++ runs this initialisation once even when
    // threads arrive together.
    static Registry s_Registry;
    return s_Registry;
}

}  // namespace

std::unique_ptr<KavenorDataTypeBase> CreateMessage(const std::string& typeName)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.prototypes.find(typeName);
    return it == registry.prototypes.end() ? nullptr : it->second->NewEmpty();
}

bool RegisterMessageType(const KavenorDataTypeBase& prototype)
{
    const std::string name = prototype.TypeName();
    if (name.empty()) return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Stores a fresh empty object, so the caller's prototype may be a temporary. emplace leaves an
    // existing entry alone and then reports false, so a built-in class cannot be replaced.
    return registry.prototypes.emplace(name, prototype.NewEmpty()).second;
}

std::vector<std::string> MessageTypeNames()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<std::string> names;
    for (const auto& entry : registry.prototypes) names.push_back(entry.first);
    return names;
}

}  // namespace Kavenor
