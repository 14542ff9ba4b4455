#pragma once
// The automation core's view of the machine API object: the slot actions of
// the command server, the program list of the program library, and a latched
// "power source ready" query for the command server and the shim.
//
// The slot operations are serialised by the command server. IsReady and
// ResetReady may be called from the command-server and the main thread; the
// latch is atomic.

#include <atomic>

#include "platform/machine/KavenorMachineTrellanDas.h"

class IMachineInterface {
public:
    using ActionEnum = KavenorApi::KavenorMachineCommon::ActionEnum;
    using ActionResultEnum = KavenorApi::KavenorMachineCommon::ActionResultEnum;

    // Start an asynchronous action; the handle to poll, 0 when refused.
    virtual unsigned int RequestAction(ActionEnum action, const KavenorApi::KavenorMachineSlotList& slots) = 0;
    virtual unsigned int RequestAction(ActionEnum action, unsigned int slotId, unsigned int option) = 0;
    // Slots of the last action that finished with data.
    virtual KavenorApi::KavenorMachineSlot GetConstSlot(unsigned int index, bool fromResult) = 0;
    virtual unsigned int GetSlotCount() = 0;
    // Progress of the action with this handle (0: whatever action is held);
    // release frees a finished action.
    virtual ActionResultEnum GetRequestedActionResult(unsigned int handle, unsigned int& code,
                                                      unsigned int& value, bool release) = 0;
    virtual ~IMachineInterface() = default;
    // Connected with valid, counted status data; latched until a
    // disconnection or ResetReady.
    virtual bool IsReady() = 0;
    // Machine slot id of the active memory slot (64513..64520), 0 if unknown.
    virtual unsigned int GetActiveSlot() = 0;
    // Called before and after a memory-slot selection.
    virtual void PrepareSlotAction() = 0;
    virtual void FinishSlotAction() = 0;
    // The machine's program list from the first program on.
    virtual bool GetProgramList(KavenorApi::KavenorMachineProgramList& programs) = 0;
};

class MachineInterface : public IMachineInterface {
public:
    // Timing setting written by PrepareSlotAction and FinishSlotAction.
    static constexpr uint32_t kSlotActionTimeoutMs = 3000;

    explicit MachineInterface(KavenorApi::KavenorMachineTrellanDas& machine);
    ~MachineInterface() override = default;

    unsigned int RequestAction(ActionEnum action, const KavenorApi::KavenorMachineSlotList& slots) override;
    unsigned int RequestAction(ActionEnum action, unsigned int slotId, unsigned int option) override;
    KavenorApi::KavenorMachineSlot GetConstSlot(unsigned int index, bool fromResult) override;
    unsigned int GetSlotCount() override;
    ActionResultEnum GetRequestedActionResult(unsigned int handle, unsigned int& code, unsigned int& value,
                                              bool release) override;
    bool IsReady() override;
    unsigned int GetActiveSlot() override;
    void PrepareSlotAction() override;
    void FinishSlotAction() override;
    bool GetProgramList(KavenorApi::KavenorMachineProgramList& programs) override;

    // Clears the ready latch; the shim calls it when a connection is initialised.
    void ResetReady();

private:
    KavenorApi::KavenorMachineTrellanDas& m_Machine;
    std::atomic<bool> m_Ready{false};
};
