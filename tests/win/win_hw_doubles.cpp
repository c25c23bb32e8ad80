// Plain definitions of the hardware-layer symbols the miniport uses, for tests that do not
// link the layer itself.
#include <cstring>

#include "kx_hw_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"
#include "win_doubles.h"

using wintest::doubles;

// ---- Hardware layer ----

KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
KX_HW_CONTROLLER_FAMILY KX_HW_FamilyTable[KX_HW_FAMILY_RECORDS];
uint32_t KX_HW_SwapRequested;
uint64_t KX_ReportMaxValue;
uint32_t KX_HW_PrimaryIndex;
uint32_t KX_HW_ControllerCount;
uint64_t KX_ControllerDmaBase;
uint64_t KX_ControllerDmaEnd;
uint32_t KX_SataVendorId;
uint32_t KX_NvmeRemovalPending;
uint32_t KX_ControllerRescanPending;
uint32_t KX_HW_InterruptPending;
uint32_t KX_HW_ICH6_SlotsPerPort;

void KX_HW_CMN_DeviceIO(KX_IOC*) {}

// LED commands of events: no event names a drive here.
bool AENToCfgWrite(uint32_t, uint32_t, uint32_t, KX_LED_REQUEST* request)
{
    // The output is zeroed even though the answer is false, so a caller that reads the request
    // finds no leftover bytes in it.
    std::memset(request, 0, sizeof(*request));
    return false;
}
bool KX_LedCommandQueue(const KX_LED_REQUEST*, bool)
{
    return false;
}
void KX_LedCommandDone(KX_LED_REQUEST*) {}

bool KX_HW_CMN_InterruptAll(KX_HW_CommonCtrlInfo*)
{
    ++doubles.interruptAllCalls;
    // With no hook set the interrupt is reported as not the layer's; calling an empty
    // std::function would throw instead. The count above is raised either way, so unclaimed
    // interrupts are counted too.
    return doubles.onInterrupt ? doubles.onInterrupt() : false;
}

void KX_HW_CMN_FinalInitialization(void) {}

bool KX_IsNvmeArray(uint32_t handle)
{
    return doubles.nvmeArrays.count(handle) != 0;
}

uint32_t KX_ListOpticalDevices(KX_HW_OPTICAL_ENTRY* records, uint32_t room)
{
    // The list is cut to the caller's room: with opticalCount 3 and room 2, two records are
    // written and 2 is returned.
    uint32_t n = doubles.opticalCount < room ? doubles.opticalCount : room;
    for (uint32_t i = 0; i < n; ++i) {
        // Each record gets its own numbers from its index: the second one has DeviceId 0x5001,
        // DeviceNumber 0x11 and Port 1.
        records[i].DeviceId = 0x5000 + i;
        records[i].DeviceNumber = static_cast<uint16_t>(0x10 + i);
        records[i].One = 1;
        records[i].Port = static_cast<uint16_t>(i);
        // These are fixed-width fields padded with spaces and copied without a terminator, so each
        // literal must keep its full length of 8, 16 or 4 characters.
        std::memcpy(records[i].Vendor, "OPTICAL ", 8);
        std::memcpy(records[i].Product, "DVD DRIVE       ", 16);
        std::memcpy(records[i].Revision, "1.00", 4);
    }
    return n;
}

void KX_HW_CMN_DeleteController(KX_HW_CommonCtrlInfo* controller)
{
    // Counted before the primary check, so a delete that leaves the table as it was still shows in
    // the count.
    ++doubles.deletedControllers;
    // As the layer does: the primary stays in the table, stopped; any other leaves it.
    if (controller != nullptr && controller->Index == KX_HW_PrimaryIndex &&
        KX_AllControllerInfo[KX_HW_PrimaryIndex] == controller) {
        return;
    }
    // A null controller matches only slots that are already empty, and one that was never entered
    // matches none, so either way the table stays the same.
    for (auto& entry : KX_AllControllerInfo) {
        if (entry == controller) {
            entry = nullptr;
        }
    }
}

void KX_HW_CMN_MaskInterrupts(void)
{
    // Masks and unmasks are counted apart rather than netted, so a test can tell two claims served
    // by one DPC (2 masks, 1 unmask) from a single balanced pair.
    wintest::doubles.interruptMasks += 1;
}
void KX_HW_CMN_UnmaskInterrupts(uint32_t)
{
    wintest::doubles.interruptUnmasks += 1;
}
void KX_HW_CMN_RunCompletions(uint32_t) {}
void KX_LogEvent1166(uint32_t) {}
void KX_DrainCompletionList(void) {}
void KX_RunNvmeSubmitList(void) {}
bool KX_RunNvmeCompletion(void)
{
    return false;
}
bool KX_RunNvmeArrayCallback(void)
{
    return false;
}
bool KX_RunNvmeBbr(void)
{
    return false;
}
void KX_RunInternalCompletions(void) {}
void KX_HW_CMN_RunDeviceTimers(uint32_t, uint32_t) {}
void KX_TimedoutIoActivateCallback(void) {}
void KX_TimedoutIoActivateB(void) {}
void KX_TimedoutIoActivateC(void) {}
uint8_t KX_HW_InlineInterrupts;
void KX_HW_CMN_PowerCycleController(uint32_t)
{
    ++doubles.powerCycles;
}
void KX_HW_CMN_SetInterruptsAll(uint32_t, KX_HW_CommonCtrlInfo*) {}

// Enters the controller in the first free slot; the first one is the primary.
uint32_t KX_HW_CMN_DiscoverAdapter(KX_HW_ADAPTER_DESC* desc)
{
    ++doubles.discoveries;
    if (!doubles.discoverAccepts) {
        // Zero means the controller was not taken. The descriptor and the table are untouched, but
        // the attempt has been counted.
        return 0;
    }
    uint32_t slot = 0;
    while (slot < KX_HW_MAX_CONTROLLERS && KX_AllControllerInfo[slot] != nullptr) {
        ++slot;
    }
    if (slot == 0) {
        // The flag must be set before the descriptor is copied into the common block below, or the
        // stored copy would not name the controller as primary.
        desc->Flags |= KX_HW_ADAPTER_FLAG_PRIMARY;
        KX_HW_PrimaryIndex = 0;
    }
    // The id follows the slot, so controllers present together differ: slot 0 gets an id ending in
    // 01, slot 2 one ending in 03.
    desc->ControllerId = 0x0000C0FFEE000001ull + slot;
    desc->DmaSize = 0xD0000;
    desc->Common->Index = slot;
    // Copied only after the flags, id and DMA size are filled in; a field set on the descriptor
    // later would not reach this copy.
    desc->Common->Adapter = *desc;
    // The table keeps a pointer to the caller's block, not a copy, so the block must outlive its
    // entry. KX_HW_CMN_DeleteController clears it for any controller but the primary, and
    // ResetDoubles clears every slot.
    KX_AllControllerInfo[slot] = desc->Common;
    return desc->DmaSize;
}

void KX_HW_ICH6_Register(KX_HW_CONTROLLER_FAMILY* family)
{
    family->FamilyCodes[0] = 15;
    family->ControllerMemorySize = 0xD0000;
}

// ---- NVMe driver: no NVMe controller is taken here ----

void KX_NVMe_Register(void) {}
uint32_t NVMeDiscoverAdapter(NVME_DEVICE_EXTENSION*, void*, PPORT_CONFIGURATION_INFORMATION,
                             uint32_t)
{
    return 0;
}
uint32_t NVMeInitialize(NVME_DEVICE_EXTENSION*, PHW_PASSIVE_INITIALIZE_ROUTINE)
{
    return 0;
}
void NVMeDumpSetRegisters(NVME_DEVICE_EXTENSION* nvme, void* registers)
{
    // Only the mapping and the mode are recorded; no register is touched.
    nvme->pRegisters = static_cast<uint8_t*>(registers);
    nvme->DumpMode = 1;
}
uint32_t NVMeDumpBringUp(NVME_DEVICE_EXTENSION*, PPORT_CONFIGURATION_INFORMATION, uint8_t*)
{
    return 0;
}
BOOLEAN NVMePassiveInitialize(NVME_DEVICE_EXTENSION*)
{
    return FALSE;
}
void NVMeRunning(NVME_DEVICE_EXTENSION*) {}
NVME_SENSE_WRITER NVMeSenseWriter;
BOOLEAN NVMeExtensionStatusCheck(NVME_DEVICE_EXTENSION*, uint8_t, uint8_t, uint8_t,
                                 PSCSI_REQUEST_BLOCK)
{
    return TRUE;
}
void NVMePollCompletions(NVME_DEVICE_EXTENSION*) {}
BOOLEAN NVMeIssueCompletionDpc(NVME_DEVICE_EXTENSION*, uint32_t)
{
    return TRUE;
}
uint32_t NVMeReadReg32(NVME_DEVICE_EXTENSION*, uint32_t)
{
    return 0;
}
void KX_NVME_RemoveDrive(KX_DEVICE_EXTENSION*) {}
BOOLEAN NvmeAdapterControlPowerUp(NVME_DEVICE_EXTENSION*)
{
    return TRUE;
}
void NVMeLock(volatile uint32_t*) {}
void NVMeUnlock(volatile uint32_t*) {}
BOOLEAN NVMeDetectPendingCmds(NVME_DEVICE_EXTENSION*, uint32_t, uint32_t)
{
    return FALSE;
}
BOOLEAN NVMeResetAdapter(NVME_DEVICE_EXTENSION*)
{
    return TRUE;
}
void NVMeFreeBuffers(NVME_DEVICE_EXTENSION*) {}
