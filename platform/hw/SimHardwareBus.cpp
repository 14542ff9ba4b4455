/*
 * Connects the simulated GPIO lines and coprocessor to the event bus. An incoming control message
 * is parsed whole into a Control, and only a fully valid one is applied through the simulation's
 * setters. Those setters fire observers, which take a snapshot of the hardware, turn it into JSON
 * and send it when the text differs from the last one sent. One Bus object holds the client and
 * two mutexes: lifeMutex orders connecting and leaving, publishMutex guards the last published
 * text and last error. Where both are needed, lifeMutex is taken first.
 */
#include "platform/hw/SimHardwareBus.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/KavenorMessages.h"
#include "util/Console.h"
#include "util/Environment.h"
#include "util/Log.h"

namespace SimHardwareBus {

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Ties a member name of the control object to the fault it injects. These names differ from the
// ones FaultName gives in the published state: "failRequest" comes in, "request" goes out.
struct FaultKey {
    const char* name;
    SimGpio::Fault fault;
};
// ParseControl walks this table rather than the message, so the parsed line faults come out in
// table order whatever order the sender wrote them in.
constexpr FaultKey kFaultKeys[] = {
    {"failRequest", SimGpio::Fault::Request},
    {"failSetValue", SimGpio::Fault::SetValue},
    {"failStartInterrupt", SimGpio::Fault::StartInterrupt},
    {"failStopInterrupt", SimGpio::Fault::StopInterrupt},
    {"failFree", SimGpio::Fault::Free},
};

struct SpiFaultKey {
    const char* name;
    SimCoprocessor::Fault fault;
};
// Names looked up inside the "spi" object. "measure" is missing here because its value is an
// object or null, not a bool, and ReadSpi handles it before searching this table.
constexpr SpiFaultKey kSpiFaultKeys[] = {
    {"missing", SimCoprocessor::Fault::Missing},
    {"failConfigure", SimCoprocessor::Fault::Configure},
    {"failTransfer", SimCoprocessor::Fault::Transfer},
    {"badCrc", SimCoprocessor::Fault::BadCrc},
    {"failFree", SimCoprocessor::Fault::Free},
};

bool IsFaultKey(const char* name)
{
    // Wrapping the key in std::string compares the text; a plain == on two char pointers would
    // compare addresses.
    for (const FaultKey& key : kFaultKeys)
        if (std::string(key.name) == name) return true;
    return false;
}

// Reads one object such as {"line": 113, "fail": false} into out. Every check comes before the
// assignment to out, so a refusal leaves it as it was.
bool ReadLineFault(const cJSON* item, const FaultKey& key, LineFault& out, std::string& error)
{
    const std::string name = key.name;
    if (!cJSON_IsObject(item)) {
        error = name + ": expected an object {\"line\": n, \"fail\": bool}";
        return false;
    }
    // Unknown members are refused before the known ones are read, so a misspelt "fial" is reported
    // instead of silently leaving "fail" at its default of true.
    for (const cJSON* member = item->child; member; member = member->next) {
        const std::string memberName = member->string ? member->string : "";
        if (memberName != "line" && memberName != "fail") {
            error = name + ": unknown member \"" + memberName + "\"";
            return false;
        }
    }
    const cJSON* line = cJSON_GetObjectItemCaseSensitive(item, "line");
    if (!line) {
        error = name + ".line: missing";
        return false;
    }
    // Comparing with the truncated value refuses fractions: 113.5 truncates to 113 and differs.
    // 1023 passes and 1024 does not. The range has to be settled before the cast below, since
    // converting a double that does not fit an unsigned int is undefined.
    if (!cJSON_IsNumber(line) || line->valuedouble != std::trunc(line->valuedouble) || line->valuedouble < 0 ||
        line->valuedouble >= SimGpio::kLineCount) {
        error = name + ".line: expected a whole number 0.." + std::to_string(SimGpio::kLineCount - 1);
        return false;
    }
    bool fail = true;
    if (const cJSON* flag = cJSON_GetObjectItemCaseSensitive(item, "fail")) {
        if (!cJSON_IsBool(flag)) {
            error = name + ".fail: expected true or false";
            return false;
        }
        fail = cJSON_IsTrue(flag);
    }
    out = {static_cast<unsigned int>(line->valuedouble), key.fault, fail};
    return true;
}

// A whole number 0..65535.
bool ReadWord(const cJSON* item, uint16_t& out)
{
    // 65535 passes, while 65536, -1 and 12.5 are refused. As with the line number, the check
    // precedes the narrowing cast.
    if (!cJSON_IsNumber(item) || item->valuedouble != std::trunc(item->valuedouble) || item->valuedouble < 0 ||
        item->valuedouble > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(item->valuedouble);
    return true;
}

// Accepts null or an object with both members. It writes into control even when it later fails,
// which is harmless because ParseControl drops its local Control on any error.
bool ReadMeasure(const cJSON* item, Control& control, std::string& error)
{
    // Tells "measure": null apart from no "measure" at all: both leave spiMeasure empty, but only
    // the first makes ApplyControl call SetMeasurement, with an empty value.
    control.setSpiMeasure = true;
    if (cJSON_IsNull(item)) {
        control.spiMeasure.reset();
        return true;
    }
    if (!cJSON_IsObject(item)) {
        error = "spi.measure: expected {\"voltage\": n, \"current\": n} or null";
        return false;
    }
    for (const cJSON* member = item->child; member; member = member->next) {
        const std::string name = member->string ? member->string : "";
        if (name != "voltage" && name != "current") {
            error = "spi.measure: unknown member \"" + name + "\"";
            return false;
        }
    }
    SimCoprocessor::Measurement measurement;
    // Pairs each name with the field it fills. Both are required, so {"voltage": 200} alone fails
    // with "spi.measure.current: missing".
    for (const auto& [name, target] : {std::pair{"voltage", &measurement.voltage},
                                       std::pair{"current", &measurement.current}}) {
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, name);
        if (!value) {
            error = std::string("spi.measure.") + name + ": missing";
            return false;
        }
        if (!ReadWord(value, *target)) {
            error = std::string("spi.measure.") + name + ": expected a whole number 0..65535";
            return false;
        }
    }
    control.spiMeasure = measurement;
    return true;
}

// Goes through the members in message order, so the faults are queued in that order, and a name
// given twice yields two entries that ApplyControl carries out one after the other.
bool ReadSpi(const cJSON* item, Control& control, std::string& error)
{
    if (!cJSON_IsObject(item)) {
        error = "spi: expected an object";
        return false;
    }
    for (const cJSON* member = item->child; member; member = member->next) {
        const std::string name = member->string ? member->string : "";
        if (name == "measure") {
            if (!ReadMeasure(member, control, error)) return false;
            continue;
        }
        const SpiFaultKey* key = nullptr;
        for (const SpiFaultKey& candidate : kSpiFaultKeys)
            if (name == candidate.name) key = &candidate;
        if (!key) {
            error = "spi: unknown member \"" + name + "\"";
            return false;
        }
        if (!cJSON_IsBool(member)) {
            error = "spi." + name + ": expected true or false";
            return false;
        }
        // False is queued as well as true, because it is the request to clear that fault; a member
        // left out leaves its fault as it stands.
        control.spiFaults.push_back({key->fault, static_cast<bool>(cJSON_IsTrue(member))});
    }
    return true;
}

// The bus side's own state. Never destroyed, like the lines it reports.
struct Bus {
    std::mutex lifeMutex;  // Start / Stop / StartOnFirstUse
    // Means that no automatic attempt is due, not that a connection exists: it stays true after a
    // failed connect and after Stop.
    bool started = false;
    bool autoConnect = true;
    Kavenor::EventClient client;

    std::mutex publishMutex;  // taken after lifeMutex, never before it
    // Text of the last state that was sent successfully; empty after a reconnect or Stop, so it
    // matches no state.
    std::string lastPublished;
    // Stays through later accepted commands. Another refusal replaces it and Stop clears it.
    std::string lastControlError;
};

Bus& TheBus()
{
    // The lines and the coprocessor exist before the bus, whatever touches the bus first.
    SimGpio::RunningInterruptThreads();
    SimCoprocessor::GetState();
    static Bus* const bus = new Bus;
    return *bus;
}

// Takes the error text as an argument because the caller holds publishMutex, which guards it. The
// lines and the coprocessor are read one after another, not as one atomic snapshot; a change that
// slips in between fires the observer, which leads to another publish.
State CurrentState(const std::string& lastControlError)
{
    const SimGpio::LineState enable = SimGpio::GetLine(kTouchEnableLine);
    const SimGpio::LineState touched = SimGpio::GetLine(kTouchedLine);
    State state;
    // The enable line is an output, so its own driven level counts; the touched line is an input,
    // so the level driven from outside counts.
    state.touchEnable = enable.outputHigh;
    state.touchEnableHeld = enable.held;
    state.touched = touched.inputHigh;
    state.touchedHeld = touched.held;
    state.touchedInterrupt = touched.interruptWaiting;
    state.faultyLines = SimGpio::FaultyLines();
    state.lastControlError = lastControlError;
    SimCoprocessor::State spi = SimCoprocessor::GetState();
    if (spi.used) state.spi = std::move(spi);
    return state;
}

// Publishes the current state when it differs from the last one sent, or
// always when forced. Holding publishMutex over the snapshot and the send
// keeps the published states in the order of the changes.
void PublishState(bool force)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.publishMutex);
    if (!bus.client.IsConnected()) return;
    const std::string json = StateJson(CurrentState(bus.lastControlError));
    // Comparing text works as a state comparison because StateJson writes its members in a fixed
    // order.
    if (!force && json == bus.lastPublished) return;
    const int rc = bus.client.Publish(kStateChannel, Kavenor::JsonMessage(kStateType, json));
    // On failure lastPublished keeps the older text, so the next call tries again even if the
    // state has not changed since.
    if (rc != 0) {
        LogWarning("SimHardware: publishing {} failed: {}", kStateChannel, SystemErrorText(-rc));
        return;
    }
    bus.lastPublished = json;
}

// Runs one control message from text to effect. A refused command changes no hardware, only
// lastControlError, which is then published like any other state change.
void ReceiveControl(const std::string& json)
{
    Control control;
    std::string error;
    if (!ParseControl(json, control, error)) {
        PlainErr("SimHardware: " + std::string(kControlChannel) + " refused: " + error);
        {
            // The inner scope releases publishMutex before PublishState locks it again; the mutex
            // is not recursive, so holding it across that call would deadlock.
            Bus& bus = TheBus();
            std::lock_guard lock(bus.publishMutex);
            bus.lastControlError = error;
        }
        PublishState(false);
        return;
    }
    ApplyControl(control);  // the observer publishes what changed
    // Forces a publish after the changes are applied, so the sender gets an answer even when the
    // command altered nothing.
    if (control.report) PublishState(true);
}

void receiveHardwareControl(void*, Kavenor::KavenorDataTypeBase* message, int, void*)
{
    // A JsonMessage already carries its text, which is used as it is; any other message type is
    // first converted to JSON. The type name is not checked.
    if (const auto* untyped = dynamic_cast<const Kavenor::JsonMessage*>(message)) {
        ReceiveControl(untyped->m_Json);
    } else {
        std::string json;
        message->ToJson(json);
        ReceiveControl(json);
    }
}

// With lifeMutex held.
int ConnectLocked(Bus& bus, const std::string& socketPath)
{
    // Observers come off first, so that line changes during the reconnect start no new publish. If
    // Connect fails they stay off.
    SimGpio::SetObserver({});
    SimCoprocessor::SetObserver({});
    bus.client.Disconnect();
    {
        std::lock_guard lock(bus.publishMutex);
        bus.lastPublished.clear();
    }
    const int rc = bus.client.Connect(socketPath);
    if (rc != 0) return rc;
    const int sub = bus.client.Subscribe(kControlChannel, receiveHardwareControl, Kavenor::JsonMessage());
    // A failed subscription is reported but not returned: the state is still published, and the
    // caller sees 0.
    if (sub != 0) {
        LogWarning("SimHardware: subscribing {} failed: {}", kControlChannel, SystemErrorText(-sub));
        PlainErr("SimHardware: subscribing " + std::string(kControlChannel) + " failed: " + SystemErrorText(-sub));
    }
    SimGpio::SetObserver([] { PublishState(false); });
    SimCoprocessor::SetObserver([] { PublishState(false); });
    // The observers are already set here, so a change made before this snapshot is in it, and a
    // later one is published by its own observer call.
    PublishState(true);
    LogInfo("SimHardware: on the event bus at {}", socketPath);
    return 0;
}

cJSON* MeasurementObject(const SimCoprocessor::Measurement& m)
{
    cJSON* object = cJSON_CreateObject();
    if (!object) return nullptr;
    cJSON_AddNumberToObject(object, "voltage", m.voltage);
    cJSON_AddNumberToObject(object, "current", m.current);
    return object;
}

void AddSpiState(cJSON* root, const SimCoprocessor::State& spi)
{
    cJSON* object = cJSON_AddObjectToObject(root, "spi");
    if (!object) return;
    cJSON_AddBoolToObject(object, "open", spi.open);
    cJSON_AddBoolToObject(object, "understood", spi.understood);
    cJSON_AddNumberToObject(object, "speedHz", spi.speedHz);
    cJSON_AddBoolToObject(object, "arc", spi.arc);
    if (cJSON* command = cJSON_AddObjectToObject(object, "command")) {
        cJSON_AddNumberToObject(command, "flags", spi.command.flags);
        cJSON_AddNumberToObject(command, "voltage", spi.command.voltage);
        cJSON_AddNumberToObject(command, "wfs", spi.command.wfs);
        cJSON_AddNumberToObject(command, "arcLength", spi.command.arcLength);
    }
    // MeasurementObject gives null when memory runs out; cJSON then refuses to add the item and
    // the member is left out.
    cJSON_AddItemToObject(object, "answer", MeasurementObject(spi.answer));
    cJSON_AddItemToObject(object, "measure", spi.measure ? MeasurementObject(*spi.measure) : cJSON_CreateNull());
    if (cJSON* faults = cJSON_AddArrayToObject(object, "faults")) {
        for (SimCoprocessor::Fault fault : spi.faults)
            cJSON_AddItemToArray(faults, cJSON_CreateString(SimCoprocessor::FaultName(fault)));
    }
}

}  // namespace

bool ParseControl(const std::string& json, Control& out, std::string& error)
{
    JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()), &cJSON_Delete);
    if (!root) {
        error = "not valid JSON";
        return false;
    }
    if (!cJSON_IsObject(root.get())) {
        error = "expected a JSON object";
        return false;
    }
    // Names are checked before any value is, and the match is case-sensitive, so "Touched" is
    // unknown.
    for (const cJSON* member = root->child; member; member = member->next) {
        const char* name = member->string ? member->string : "";
        if (std::string(name) != "touched" && std::string(name) != "report" && std::string(name) != "spi" &&
            !IsFaultKey(name)) {
            error = "unknown member \"" + std::string(name) + "\"";
            return false;
        }
    }
    Control control;
    if (const cJSON* touched = cJSON_GetObjectItemCaseSensitive(root.get(), "touched")) {
        if (!cJSON_IsBool(touched)) {
            error = "touched: expected true or false";
            return false;
        }
        control.touched = cJSON_IsTrue(touched);
    }
    for (const FaultKey& key : kFaultKeys) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key.name);
        if (!item) continue;
        LineFault fault;
        if (!ReadLineFault(item, key, fault, error)) return false;
        control.faults.push_back(fault);
    }
    if (const cJSON* spi = cJSON_GetObjectItemCaseSensitive(root.get(), "spi")) {
        if (!ReadSpi(spi, control, error)) return false;
    }
    if (const cJSON* report = cJSON_GetObjectItemCaseSensitive(root.get(), "report")) {
        // False is refused rather than ignored: {"report": false} fails the whole command.
        if (!cJSON_IsTrue(report)) {
            error = "report: only true is meaningful";
            return false;
        }
        control.report = true;
    }
    // The only write to out, reached once every member has passed.
    out = std::move(control);
    return true;
}

// Each setter may fire an observer, so one command can publish several intermediate states on its
// way to the final one.
void ApplyControl(const Control& control)
{
    for (const LineFault& fault : control.faults) SimGpio::SetFault(fault.line, fault.fault, fault.on);
    for (const SpiFault& fault : control.spiFaults) SimCoprocessor::SetFault(fault.fault, fault.on);
    if (control.setSpiMeasure) SimCoprocessor::SetMeasurement(control.spiMeasure);
    if (control.touched) SimGpio::SetInput(kTouchedLine, *control.touched);
}

std::string StateJson(const State& s)
{
    JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
    cJSON* r = root.get();
    // Running out of memory here or while printing gives "{}", which is still valid JSON for the
    // receiver.
    if (!r) return "{}";
    cJSON_AddBoolToObject(r, "touchEnable", s.touchEnable);
    cJSON_AddBoolToObject(r, "touchEnableHeld", s.touchEnableHeld);
    cJSON_AddBoolToObject(r, "touched", s.touched);
    cJSON_AddBoolToObject(r, "touchedHeld", s.touchedHeld);
    cJSON_AddBoolToObject(r, "touchedInterrupt", s.touchedInterrupt);
    if (cJSON* faults = cJSON_AddArrayToObject(r, "faults")) {
        for (const SimGpio::LineState& line : s.faultyLines) {
            cJSON* entry = cJSON_CreateObject();
            if (!entry) continue;
            cJSON_AddNumberToObject(entry, "line", line.line);
            if (cJSON* names = cJSON_AddArrayToObject(entry, "faults")) {
                for (SimGpio::Fault fault : line.faults)
                    cJSON_AddItemToArray(names, cJSON_CreateString(SimGpio::FaultName(fault)));
            }
            cJSON_AddItemToArray(faults, entry);
        }
    }
    cJSON_AddStringToObject(r, "lastControlError", s.lastControlError.c_str());
    if (s.spi) AddSpiState(r, *s.spi);
    char* text = cJSON_PrintUnformatted(r);
    if (!text) return "{}";
    // Copies the text because cJSON allocated the buffer, which has to go back through cJSON_free.
    std::string out = text;
    cJSON_free(text);
    return out;
}

void StartOnFirstUse()
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.lifeMutex);
    if (bus.started || !bus.autoConnect) return;
    // Set before the attempt, so a failed connect is not repeated on every request. lifeMutex is
    // held throughout, so a second caller waits until the attempt has ended.
    bus.started = true;
    const std::string path = ResolvePath(BuiltinPath::kBusSocket);
    const int rc = ConnectLocked(bus, path);
    if (rc != 0) {
        const std::string text = "SimHardware: no event bus at " + path + " (" + SystemErrorText(-rc) +
                                 "); running without " + kControlChannel + " and " + kStateChannel;
        PlainErr(text);
        LogWarning("{}", text);
    }
}

int Start(const std::string& socketPath)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.lifeMutex);
    // Keeps a later StartOnFirstUse from replacing this connection with one to the default socket,
    // even if connecting here fails.
    bus.started = true;
    return ConnectLocked(bus, socketPath);
}

void Stop()
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.lifeMutex);
    // Marks the automatic attempt as spent, so the next GPIO or SPI request does not bring the bus
    // back; SetAutoConnect(true) undoes this.
    bus.started = true;
    SimGpio::SetObserver({});
    SimCoprocessor::SetObserver({});
    bus.client.Disconnect();
    std::lock_guard publish(bus.publishMutex);
    bus.lastPublished.clear();
    bus.lastControlError.clear();
}

void SetAutoConnect(bool on)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.lifeMutex);
    bus.autoConnect = on;
    // Only re-arms the attempt and leaves a current connection alone. The next StartOnFirstUse
    // then goes through ConnectLocked, which drops that connection before making a new one.
    if (on) bus.started = false;
}

bool IsConnected() { return TheBus().client.IsConnected(); }

}  // namespace SimHardwareBus
