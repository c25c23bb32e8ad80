// The NVMe command-age watchdog and the queue locks of an NVMe controller, as the device timer
// of the NVMe family uses them.
#include "cmn/kx_hw_cmn_internal.h"
#include "nvme/kx_nvme.h"

volatile uint32_t* KX_LockQueueSlot(NVME_DEVICE_EXTENSION* nvme, uint32_t queue)
{
    volatile uint32_t* flag = &nvme->SubLocks[queue % NVME_SPIN_FLAGS];
    NVMeLock(flag);
    return flag;
}

// The command-age watchdog of one NVMe controller, from its device timer. Whatever is already
// changing the controllers or their drives (a removal, an arrival, a rescan, a bring-up or a
// recovery, a reset asked for) owns the commands in flight, and a drive that is offline or
// unsupported has none worth a reset.
void KX_HW_CMN_CheckTimeouts(void* priv)
{
    const uint32_t index = KX_HW_CMN_FindControllerIndex(priv);
    if (index >= KX_HW_MAX_CONTROLLERS || KX_AllControllerInfo[index] == nullptr) {
        return;
    }
    auto* nvme =
        static_cast<NVME_DEVICE_EXTENSION*>(KX_AllControllerInfo[index]->Adapter.NvmeController);
    if (nvme == nullptr) {
        return;
    }
    auto load = [](const volatile uint32_t* word) {
        return __atomic_load_n(word, __ATOMIC_ACQUIRE);
    };
    if (load(&KX_NvmeRemovalPending) != 0 || load(&KX_HotPlugRemovalPending) != 0 ||
        load(&KX_HotPlugArrivalPending) != 0 || load(&KX_ControllerRescanPending) != 0 ||
        load(&KX_NvmeRecoveryActive) != 0 || load(&nvme->RecoveryInProgress) != 0 ||
        __atomic_load_n(&nvme->ResetIdle, __ATOMIC_ACQUIRE) == 0 ||
        __atomic_load_n(&nvme->DriverState, __ATOMIC_ACQUIRE) != NVME_STATE_START_COMPLETE) {
        return;
    }
    for (uint32_t slot = 0; slot < KX_HW_DeviceSlotCount; ++slot) {
        const KX_HW_DEVICE_SLOT& row = KX_HW_DeviceSlotTable[slot];
        if (row.Controller == index && row.Drive != nullptr &&
            (row.Drive->DriveState == KX_HW_DRIVE_OFFLINE ||
             row.Drive->DriveState == KX_HW_DRIVE_UNSUPPORTED)) {
            return;
        }
    }
    NVMeCheckCommandAges(nvme);
}
