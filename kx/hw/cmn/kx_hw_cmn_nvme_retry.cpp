// The three NVMe retry lists: IOCs requeued after a controller reset (A), after a retryable
// error (B) and after a refused first submission (C), sent again from the 30 ms timer work.
#include "cmn/kx_hw_cmn_internal.h"
#include "ntkernel.h"

void KX_LogIocEvent(uint16_t eventCode, KX_IOC* ioc);

namespace {

KX_HW_LIST KX_NvmeRetry[3] = {{nullptr, nullptr, 0, KX_HW_LINK_QUEUE},
                              {nullptr, nullptr, 0, KX_HW_LINK_QUEUE},
                              {nullptr, nullptr, 0, KX_HW_LINK_QUEUE}};

} // namespace

namespace {

constexpr uint16_t KX_EVENT_NVME_RETRY_GIVEN_UP = 1167;
// Sends of an IOC whose first submission was refused. Lists A and B are bounded where the NVMe
// driver parks on them (its reset-resend and error-retry counts in NvmeRetry[1] and [0]), so
// the drain counts list C only, in the slot the driver leaves free.
constexpr uint32_t KX_NVME_REFUSED_LIMIT = 30;
constexpr uint32_t KX_NVME_REFUSED_COUNTER = 2;

// The drive of the IOC's device number is gone when its controller is, when the controller
// was removed or reads all ones, or when the drive is offline.
bool KX_NvmeRetryDriveGone(KX_IOC* ioc)
{
    const uint32_t slot = ioc->Device <= 1 ? 0 : ioc->Device - 1u;
    if (slot >= KX_HW_DeviceSlotCount) {
        return true;
    }
    const KX_HW_DEVICE_SLOT& row = KX_HW_DeviceSlotTable[slot];
    KX_HW_CommonCtrlInfo* controller =
        row.Controller < KX_HW_MAX_CONTROLLERS ? KX_AllControllerInfo[row.Controller] : nullptr;
    if (controller == nullptr || controller->Adapter.NvmeController == nullptr ||
        controller->NvmeRemoved != 0) {
        return true;
    }
    if (row.Drive != nullptr && row.Drive->DriveState == KX_HW_DRIVE_OFFLINE) {
        return true;
    }
    if (KX_HW_NvmeOps.ReadVersion != nullptr &&
        KX_HW_NvmeOps.ReadVersion(controller->Adapter.NvmeController) == 0xFFFFFFFFu) {
        controller->NvmeRemoved = 1;
        KX_NvmeRemovalPending = 1;
        return true;
    }
    return false;
}

void KX_NvmeRetryEnd(KX_IOC* ioc, uint32_t status)
{
    if (KX_HW_NvmeOps.FreeCopies != nullptr) {
        KX_HW_NvmeOps.FreeCopies(ioc);
    }
    ioc->Status = status;
    KX_HW_NvmeOps.Complete(ioc);
}

// One pass over what is on the list now; what the pass puts back waits for the next tick.
void KX_DrainNvmeRetry(uint32_t list)
{
    // Only the NVMe driver parks IOCs here, and it registers these routines first.
    if (KX_HW_NvmeOps.Resubmit == nullptr || KX_HW_NvmeOps.Complete == nullptr) {
        return;
    }
    KX_HW_Lock(&KX_NvmeRetry[list]);
    KX_IOC* head = KX_NvmeRetry[list].pHead;
    KX_HW_SetHead(&KX_NvmeRetry[list], nullptr);
    KX_NvmeRetry[list].pTail = nullptr;
    KX_HW_Unlock(&KX_NvmeRetry[list]);
    while (head != nullptr) {
        KX_IOC* ioc = head;
        head = ioc->pNext;
        ioc->pNext = nullptr;
        if (KX_NvmeRetryDriveGone(ioc)) {
            if (list == 0) {
                DbgPrint("%s:%d: KX_IsDeviceBeingRemoved\n", __FILE__, __LINE__);
            }
            KX_NvmeRetryEnd(ioc, KX_STATUS_DEVICE_OFFLINE);
            continue;
        }
        const bool recovering =
            KX_HW_NvmeOps.Recovering != nullptr && KX_HW_NvmeOps.Recovering(ioc) != 0;
        if (list == 2 && !recovering) {
            if (ioc->NvmeRetry[KX_NVME_REFUSED_COUNTER] >= KX_NVME_REFUSED_LIMIT) {
                KX_LogIocEvent(KX_EVENT_NVME_RETRY_GIVEN_UP, ioc);
                KX_NvmeRetryEnd(ioc, KX_STATUS_IO_ERROR);
                continue;
            }
            ioc->NvmeRetry[KX_NVME_REFUSED_COUNTER] += 1;
        }
        KX_HW_NvmeOps.Resubmit(ioc);
    }
}

} // namespace

void KX_TimedoutIoActivateCallback(void)
{
    KX_DrainNvmeRetry(0);
}

void KX_TimedoutIoActivateB(void)
{
    KX_DrainNvmeRetry(1);
}

void KX_TimedoutIoActivateC(void)
{
    KX_DrainNvmeRetry(2);
}

void KX_NvmeRetryPushA(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[0], ioc);
}

void KX_NvmeRetryPushB(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[1], ioc);
}

void KX_NvmeRetryPushC(KX_IOC* ioc)
{
    KX_HW_Append(&KX_NvmeRetry[2], ioc);
}

void KX_HW_CMN_ResetNvmeRetryLists(void)
{
    for (KX_HW_LIST& list : KX_NvmeRetry) {
        list.pHead = nullptr;
        list.pTail = nullptr;
        list.Flag = 0;
    }
}
