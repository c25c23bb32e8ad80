// NVMe command submission and completion: command entries, the submission queue and its
// doorbell, the completion DPC that walks completion queues and hands each owner to its
// completion, and the SCSI form of NVMe statuses.
#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "hal.h"
#include "kx_miniport_services.h"
#include "kx_status.h"
#include "nvme/kx_nvme.h"

namespace {

volatile uint32_t* SubFlag(NVME_DEVICE_EXTENSION* nvme, uint32_t qid)
{
    return &nvme->SubLocks[qid % NVME_SPIN_FLAGS];
}

volatile uint32_t* CplFlag(NVME_DEVICE_EXTENSION* nvme, uint32_t qid)
{
    return &nvme->CplLocks[qid % NVME_SPIN_FLAGS];
}

bool CurrentProcessor(NVME_DEVICE_EXTENSION* nvme, PROCESSOR_NUMBER* processor)
{
    std::memset(processor, 0, sizeof(*processor));
    if (nvme->DumpMode != 0) {
        return true;
    }
    return StorPortGetCurrentProcessorNumber(nvme->HwDeviceExtension, processor) ==
           STOR_STATUS_SUCCESS;
}

// The queue a command of this processor goes to.
bool ChooseQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t ioQueue, uint32_t* qid)
{
    if (ioQueue == 0) {
        *qid = 0;
        return true;
    }
    PROCESSOR_NUMBER processor;
    if (!CurrentProcessor(nvme, &processor)) {
        return false;
    }
    uint16_t sq = 0;
    uint16_t cq = 0;
    if (NVMeMapCore2Queue(nvme, &processor, &sq, &cq) != STOR_STATUS_SUCCESS) {
        return false;
    }
    *qid = sq;
    return true;
}

void CompleteSrb(NVME_DEVICE_EXTENSION* nvme, PSCSI_REQUEST_BLOCK srb, uint8_t status)
{
    if (srb != nullptr) {
        srb->SrbStatus = status;
        StorPortNotification(RequestComplete, nvme->HwDeviceExtension, srb);
    }
}

} // namespace

uint32_t NVMeGetCmdEntry(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, void* owner,
                         NVME_CMD_ENTRY** out, uint32_t track)
{
    if (out == nullptr || qid > NVMeLoadFlag(&nvme->SubQueuesCreated) ||
        nvme->pSubQueueInfo == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    NVME_CMD_ENTRY* entry = NVMeCmdEntryPop(nvme, sq);
    if (entry == nullptr) {
        StorPortDebugPrint(2, "NVMeGetCmdEntry: <Error> Queue#%d is full!\n", qid);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->pOwner = owner;
    entry->Pending = 1;
    entry->IsIoc = 0;
    *out = entry;
    if (track != 0) {
        NVMeAgeAppend(nvme, sq, static_cast<KX_IOC*>(owner));
    }
    return STOR_STATUS_SUCCESS;
}

uint32_t NVMeIssueCmd(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, const NVME_COMMAND* command)
{
    if (command == nullptr || qid > NVMeLoadFlag(&nvme->SubQueuesCreated)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    NVMeLock(SubFlag(nvme, qid));
    uint16_t next = static_cast<uint16_t>(sq->Tail + 1 == sq->Entries ? 0 : sq->Tail + 1);
    if (next == sq->Head) {
        NVMeUnlock(SubFlag(nvme, qid));
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(&sq->pSubQStart[sq->Tail], command, sizeof(*command));
    sq->Submitted += 1;
    sq->Tail = next;
    // The entry must be in memory before the controller learns of it from the doorbell.
    MemoryBarrier();
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(sq->pSubTDBL), next);
    NVMeUnlock(SubFlag(nvme, qid));
    return STOR_STATUS_SUCCESS;
}

// Caller holds the queue's submission flag.
BOOLEAN NVMeCompleteCmd(NVME_DEVICE_EXTENSION* nvme, uint32_t qid, uint32_t newHead, uint32_t cid,
                        void** owner)
{
    SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[qid];
    if (newHead != 0xFFFF && newHead < sq->Entries) {
        sq->Head = static_cast<uint16_t>(newHead);
    }
    NVME_CMD_ENTRY* entry = cid < sq->Entries ? &sq->pCmdEntry[cid] : nullptr;
    if (entry == nullptr || entry->Pending == 0 || entry->pOwner == nullptr) {
        // The controller completed what it was not given: stop the queue and reset.
        sq->Head = static_cast<uint16_t>((sq->Tail + 1) % sq->Entries);
        NVMeResetController(nvme, 1);
        return FALSE;
    }
    if (entry->IsIoc != 0) {
        NVMeAgeRemove(nvme, sq, static_cast<KX_IOC*>(entry->pOwner));
    }
    if (owner != nullptr) {
        *owner = entry->pOwner;
    }
    entry->Pending = 0;
    entry->pOwner = nullptr;
    entry->IsIoc = 0;
    InterlockedNVMeCMDEntryPush(nvme, sq, entry);
    return TRUE;
}

BOOLEAN ProcessIo(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, uint32_t ioQueue)
{
    uint32_t result = 0;
    uint32_t qid = 0;
    NVME_CMD_ENTRY* entry = nullptr;
    if (nvme->ShutdownSet != 0) {
        StorPortDebugPrint(2,
                           "%s:%d: error - IO happened when shutdown is set for this NVMe "
                           "controller (HwDeviceExt:0x%X) \n",
                           "ProcessIo", __LINE__, 0);
    } else if (!ChooseQueue(nvme, ioQueue, &qid)) {
        result = 0;
    } else if (NVMeGetCmdEntry(nvme, qid, ctx, &entry, 0) != STOR_STATUS_SUCCESS) {
        result = 2;
    } else {
        ctx->Command.CID = entry->CmdId;
        if (ctx->PrpCount > 2) {
            // Internal commands describe at most two pages.
            ctx->PrpCount = 2;
        }
        if (NVMeIssueCmd(nvme, qid, &ctx->Command) != STOR_STATUS_SUCCESS) {
            NVMeLock(SubFlag(nvme, qid));
            result = NVMeCompleteCmd(nvme, qid, 0xFFFF, entry->CmdId, nullptr) ? 2 : 0;
            NVMeUnlock(SubFlag(nvme, qid));
        } else {
            result = 1;
            // The dump instance drives the machine itself: each command is polled to its end.
            if (nvme->DumpMode != 0 && qid == 0 && nvme->DriverState != NVME_STATE_START_COMPLETE &&
                nvme->DriverState != NVME_STATE_FAILED && !NVMeDumpPoll(nvme)) {
                result = 0;
            }
        }
    }
    if (result == 2) {
        CompleteSrb(nvme, ctx->pSrb, SRB_STATUS_BUSY);
    } else if (result == 0) {
        CompleteSrb(nvme, ctx->pSrb, SRB_STATUS_ERROR);
    }
    return result == 1 ? TRUE : FALSE;
}

uint32_t KXProcessIo(NVME_DEVICE_EXTENSION* nvme, NVME_COMMAND* command, KX_IOC* ioc,
                     const uint64_t* prpList, uint32_t prpCount, uint32_t ioQueue)
{
    if (NVMeLoadFlag(&nvme->ShutdownSet) != 0) {
        StorPortDebugPrint(2,
                           "%s:%d: error - IO happened when shutdown is set for this NVMe "
                           "controller (HwDeviceExt:0x%X) \n",
                           "KXProcessIo", __LINE__, 0);
        return 0;
    }
    // A dump-instance controller that stopped answering takes nothing more: no poll would
    // ever complete it.
    if (nvme->DumpMode != 0 && NVMeLoadFlag(&nvme->DriverState) == NVME_STATE_FAILED) {
        return 0;
    }
    // The command entry's list holds PrpListSize / 8 entries; a longer list would run into
    // the next entry's list.
    if (prpCount > 2 && prpCount - 1 > nvme->PrpListSize / sizeof(uint64_t)) {
        return 0;
    }
    uint32_t qid = 0;
    if (!ChooseQueue(nvme, ioQueue, &qid) || qid > NVMeLoadFlag(&nvme->SubQueuesCreated)) {
        return 0;
    }
    NVME_CMD_ENTRY* entry = nullptr;
    NVMeLock(SubFlag(nvme, qid));
    uint32_t status = NVMeGetCmdEntry(nvme, qid, ioc, &entry, 1);
    if (status == STOR_STATUS_SUCCESS) {
        entry->IsIoc = 1;
    }
    NVMeUnlock(SubFlag(nvme, qid));
    if (status != STOR_STATUS_SUCCESS) {
        return 0;
    }
    command->CID = entry->CmdId;
    if (prpCount > 2) {
        command->PRP2 = entry->PrpListPhys;
        std::memcpy(entry->pPrpList, prpList, (prpCount - 1) * sizeof(uint64_t));
    }
    if (NVMeIssueCmd(nvme, qid, command) != STOR_STATUS_SUCCESS) {
        NVMeLock(SubFlag(nvme, qid));
        NVMeCompleteCmd(nvme, qid, 0xFFFF, entry->CmdId, nullptr);
        NVMeUnlock(SubFlag(nvme, qid));
        return 0;
    }
    if (nvme->DumpMode != 0 && qid == 1 && !NVMeDumpPoll(nvme)) {
        // Given up: the entry is taken back, so that a completion coming after all finds
        // nothing to complete a second time.
        NVMeLock(SubFlag(nvme, qid));
        NVMeCompleteCmd(nvme, qid, 0xFFFF, entry->CmdId, nullptr);
        NVMeUnlock(SubFlag(nvme, qid));
        return 0;
    }
    return 1;
}

BOOLEAN NVMeIssueCompletionDpc(NVME_DEVICE_EXTENSION* nvme, uint32_t message)
{
    if (nvme->DumpMode != 0 && nvme->PollingPowerUp == 0) {
        // No DPC runs in the dump instance: the queues are walked here, and the caller learns
        // whether anything had completed.
        const uint64_t before = NVMeDumpProcessed(nvme);
        NVMeProcessCompletions(nvme, message);
        return NVMeDumpProcessed(nvme) != before ? TRUE : FALSE;
    }
    if (nvme->PollingPowerUp != 0 || nvme->pCompletionDpcs == nullptr) {
        return TRUE;
    }
    if (nvme->InterruptMode == NVME_INT_LEGACY && nvme->LegacyMasked == 0) {
        NVMeWriteReg32(nvme, NVME_REG_INTMS, 1);
        nvme->LegacyMasked = 1;
    }
    uint32_t index = 0;
    if (!NVMeSharedMode(nvme) && message < nvme->ActiveCores) {
        index = nvme->pMsiTable[message].CplQueue;
    }
    if (index >= nvme->DpcCount) {
        index = 0;
    }
    StorPortIssueDpc(nvme->HwDeviceExtension, &nvme->pCompletionDpcs[index],
                     reinterpret_cast<PVOID>(static_cast<uintptr_t>(message)), nvme);
    return TRUE;
}

namespace {

// An IOC's command ended: retry, record the error, or complete.
void CompleteIocCommand(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, uint16_t status)
{
    const uint16_t code = status & 0xFFFE;
    if (code != 0 && !NVME_STATUS_DNR(status)) {
        KX_NVMe_RequeueFailedIoc(nvme, ioc, status);
        return;
    }
    if (ioc->Callback == nullptr) {
        return;
    }
    if (code != 0) {
        KX_HW_CMN_NVMe_Set_Data_Error(ioc);
    } else {
        ioc->Status = KX_STATUS_SUCCESS;
    }
    KX_NVMe_CompleteIoc(ioc);
}

void CompleteContext(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx,
                     const NVME_COMPLETION* cqe, uint32_t message)
{
    ctx->CplEntry = *cqe;
    ctx->pCplEntry = &ctx->CplEntry;
    if (ctx->pLearnBuffer != nullptr) {
        NVMeLearnCompletion(nvme, ctx, message);
        return;
    }
    if (ctx->pCallback != nullptr) {
        if (ctx->pCallback(nvme, ctx) && ctx->pSrb != nullptr) {
            StorPortNotification(RequestComplete, nvme->HwDeviceExtension, ctx->pSrb);
        }
        return;
    }
    if (NVMeMapError(ctx)) {
        StorPortNotification(RequestComplete, nvme->HwDeviceExtension, ctx->pSrb);
    }
}

struct NVME_DONE {
    void* Owner;
    uint8_t IsIoc;
    NVME_COMPLETION Entry;
};

// Walks CQ q, for message `message` (NVME_NO_MESSAGE when polled). Owners are handed to their
// completions after both flags are dropped, so that no completion (which may submit again on
// this queue) runs under them.
void WalkQueue(NVME_DEVICE_EXTENSION* nvme, uint32_t q, uint32_t message = NVME_NO_MESSAGE)
{
    constexpr uint32_t kBatch = 32;
    NVME_DONE done[kBatch];
    for (;;) {
        uint32_t count = 0;
        bool stop = false;
        NVMeLock(CplFlag(nvme, q));
        if (q > nvme->CplQueuesCreated || nvme->pCplQueueInfo == nullptr) {
            NVMeUnlock(CplFlag(nvme, q));
            return;
        }
        CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[q];
        SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
        bool any = false;
        while (count < kBatch) {
            volatile NVME_COMPLETION* slot = &cq->pCplQStart[cq->Head];
            // The record is packed, but the queue is page aligned, so the status word of every
            // entry sits on its natural boundary and can be loaded as one atomic word.
            const volatile uint16_t* statusWord = reinterpret_cast<const volatile uint16_t*>(
                reinterpret_cast<const volatile uint8_t*>(slot) +
                offsetof(NVME_COMPLETION, Status));
            const uint16_t status = __atomic_load_n(statusWord, __ATOMIC_ACQUIRE);
            if ((status & 1) == (cq->Phase & 1) || status == 0xFFFF) {
                stop = true;
                break;
            }
            NVME_COMPLETION cqe;
            // The phase was read with acquire: the rest of the entry is read after it.
            std::memcpy(&cqe, const_cast<NVME_COMPLETION*>(slot), sizeof(cqe));
            cqe.Status = status;
            any = true;
            cq->Processed += 1;
            cq->Head = static_cast<uint16_t>(cq->Head + 1);
            if (cq->Head == cq->Entries) {
                cq->Head = 0;
                cq->Phase ^= 1;
            }
            if (cqe.CID >= sq->Entries || cqe.SQID != q) {
                NVMeLock(SubFlag(nvme, q));
                sq->Head = static_cast<uint16_t>((sq->Tail + 1) % sq->Entries);
                NVMeUnlock(SubFlag(nvme, q));
                NVMeResetController(nvme, 2);
                stop = true;
                break;
            }
            NVME_DONE& d = done[count];
            d.IsIoc = sq->pCmdEntry[cqe.CID].IsIoc;
            d.Entry = cqe;
            NVMeLock(SubFlag(nvme, q));
            const BOOLEAN pending = NVMeCompleteCmd(nvme, q, cqe.SQHD, cqe.CID, &d.Owner);
            NVMeUnlock(SubFlag(nvme, q));
            if (!pending) {
                stop = true;
                break;
            }
            ++count;
        }
        if (any) {
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(cq->pCplHDBL), cq->Head);
        }
        NVMeUnlock(CplFlag(nvme, q));
        for (uint32_t i = 0; i < count; ++i) {
            if (done[i].IsIoc != 0) {
                CompleteIocCommand(nvme, static_cast<KX_IOC*>(done[i].Owner), done[i].Entry.Status);
            } else {
                CompleteContext(nvme, static_cast<NVME_SRB_EXTENSION*>(done[i].Owner),
                                &done[i].Entry, message);
            }
        }
        if (stop) {
            return;
        }
    }
}

} // namespace

void NVMeProcessCompletions(NVME_DEVICE_EXTENSION* nvme, uint32_t message)
{
    if (nvme->pCplQueueInfo == nullptr) {
        return;
    }
    const bool shared =
        nvme->DumpMode != 0 || NVMeSharedMode(nvme) || nvme->InterruptMode == NVME_INT_LEGACY;
    const uint8_t state = NVMeLoadFlag(&nvme->DriverState);
    if (shared) {
        for (uint32_t q = 0; q <= nvme->CplQueuesCreated; ++q) {
            WalkQueue(nvme, q);
        }
    } else if (state == NVME_STATE_LEARN_MSI_MAP && message < nvme->ActiveCores) {
        // While the map is learned, message c serves CQ c + 1, whose learning read tells which
        // processor the message reaches.
        WalkQueue(nvme, message + 1, message);
        if (message == 0) {
            WalkQueue(nvme, 0);
        }
    } else if (state == NVME_STATE_START_COMPLETE && message < nvme->ActiveCores) {
        const uint32_t q = nvme->pMsiTable[message].CplQueue;
        if (q != 0) {
            WalkQueue(nvme, q);
        }
        if (message == 0) {
            WalkQueue(nvme, 0);
        }
    } else {
        WalkQueue(nvme, 0);
    }
    if (nvme->LegacyMasked != 0) {
        nvme->LegacyMasked = 0;
        NVMeWriteReg32(nvme, NVME_REG_INTMC, 1);
    }
}

// Every completion queue, whichever vector it is bound to: for a caller that waits where the
// completion DPCs cannot run.
void NVMePollCompletions(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->pCplQueueInfo == nullptr || NVMeLoadFlag(&nvme->DeviceRemoved) != 0) {
        return;
    }
    for (uint32_t q = 0; q <= nvme->CplQueuesCreated; ++q) {
        WalkQueue(nvme, q);
    }
}

void NTAPI IoCompletionRoutine(PSTOR_DPC, PVOID, PVOID message, PVOID controller)
{
    NVMeProcessCompletions(static_cast<NVME_DEVICE_EXTENSION*>(controller),
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(message)));
}

namespace {

struct NVME_ERROR_MAP_ROW {
    uint8_t Sct;
    uint8_t ScFirst;
    uint8_t ScLast;
    NVME_ERROR_ROW Row;
};

constexpr uint8_t kOk = SRB_STATUS_SUCCESS;
constexpr uint8_t kAborted = SRB_STATUS_ABORTED;
constexpr uint8_t kError = SRB_STATUS_ERROR;

// The SCSI form of each NVMe status (NVM Express 1.4 section 4.6.1.2).
const NVME_ERROR_MAP_ROW NVMeErrorMap[] = {
    {0, 0x00, 0x00, {kOk, 0x00, 0x00, 0x00, 0x00}},
    {0, 0x01, 0x01, {kError, 0x02, 0x05, 0x20, 0x00}},
    {0, 0x02, 0x03, {kError, 0x02, 0x05, 0x24, 0x00}},
    {0, 0x04, 0x04, {kError, 0x02, 0x03, 0x00, 0x00}},
    {0, 0x05, 0x05, {kAborted, 0x40, 0x0B, 0x00, 0x00}},
    {0, 0x06, 0x06, {kError, 0x02, 0x04, 0x44, 0x00}},
    {0, 0x07, 0x0A, {kAborted, 0x40, 0x0B, 0x00, 0x00}},
    {0, 0x0B, 0x0B, {kError, 0x02, 0x05, 0x20, 0x09}},
    {0, 0x80, 0x80, {kError, 0x02, 0x05, 0x21, 0x00}},
    {0, 0x81, 0x81, {kError, 0x02, 0x03, 0x00, 0x00}},
    {0, 0x82, 0x82, {kError, 0x02, 0x02, 0x04, 0x01}},
    {1, 0x00, 0x00, {kError, 0x02, 0x05, 0x00, 0x00}},
    {1, 0x03, 0x03, {kError, 0x02, 0x05, 0x00, 0x00}},
    {1, 0x01, 0x02, {kError, 0x02, 0x06, 0x44, 0x00}},
    {1, 0x04, 0x09, {kError, 0x02, 0x06, 0x44, 0x00}},
    {1, 0x0A, 0x0A, {kError, 0x02, 0x05, 0x31, 0x01}},
    {1, 0x0B, 0x0B, {kError, 0x02, 0x05, 0x24, 0x00}},
    {1, 0x80, 0x80, {kError, 0x02, 0x05, 0x24, 0x00}},
    {2, 0x80, 0x80, {kError, 0x02, 0x03, 0x03, 0x00}},
    {2, 0x81, 0x81, {kError, 0x02, 0x03, 0x11, 0x00}},
    {2, 0x82, 0x82, {kError, 0x02, 0x03, 0x10, 0x01}},
    {2, 0x83, 0x83, {kError, 0x02, 0x03, 0x10, 0x02}},
    {2, 0x84, 0x84, {kError, 0x02, 0x03, 0x10, 0x03}},
    {2, 0x85, 0x85, {kError, 0x02, 0x0E, 0x1D, 0x00}},
    {2, 0x86, 0x86, {kError, 0x02, 0x05, 0x20, 0x09}},
    // Deallocated or Unwritten Logical Block is a media error, not a success with a good
    // status: reporting it as success would hand unwritten data to the reader.
    {2, 0x87, 0x87, {kError, 0x02, 0x03, 0x11, 0x00}},
};

} // namespace

bool NVMeMapStatus(uint32_t sct, uint32_t sc, NVME_ERROR_ROW* row)
{
    for (const NVME_ERROR_MAP_ROW& r : NVMeErrorMap) {
        if (r.Sct == sct && sc >= r.ScFirst && sc <= r.ScLast) {
            *row = r.Row;
            return true;
        }
    }
    return false;
}

NVME_SENSE_WRITER NVMeSenseWriter;

BOOLEAN NVMeMapError(NVME_SRB_EXTENSION* ctx)
{
    NVME_ERROR_ROW row;
    const uint16_t status =
        ctx->pCplEntry != nullptr ? ctx->pCplEntry->Status : ctx->CplEntry.Status;
    if (ctx->pSrb == nullptr ||
        !NVMeMapStatus(NVME_STATUS_SCT(status), NVME_STATUS_SC(status), &row)) {
        return FALSE;
    }
    if (NVMeSenseWriter != nullptr) {
        NVMeSenseWriter(ctx->pSrb, row.ScsiStatus, row.SenseKey, row.Asc, row.Ascq);
    }
    ctx->pSrb->SrbStatus |= row.SrbStatus;
    return TRUE;
}

BOOLEAN NVMeExtensionStatusCheck(NVME_DEVICE_EXTENSION* nvme, uint8_t pathId, uint8_t targetId,
                                 uint8_t lun, PSCSI_REQUEST_BLOCK srb)
{
    uint32_t function = srb->Function;
    if (function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        function = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb)->SrbFunction;
    }
    const uint8_t state = __atomic_load_n(&nvme->DriverState, __ATOMIC_ACQUIRE);
    uint32_t namespaces = 0;
    std::memcpy(&namespaces, nvme->pIdenCtrl + NVME_IDC_NN, sizeof(namespaces));
    // A failed or not yet identified controller: the caller answers for it.
    if (state == NVME_STATE_FAILED || namespaces == 0 || nvme->SubQueuesAllowed == 0) {
        return TRUE;
    }
    const NVME_LUN_EXTENSION* slot = lun < NVME_MAX_NAMESPACES ? nvme->pLunExtension[lun] : nullptr;
    const bool idle = __atomic_load_n(&nvme->ResetIdle, __ATOMIC_ACQUIRE) != 0;
    if (pathId != 0 || targetId != 0 || nvme->pLunExtension[0] == nullptr ||
        (!idle && (slot == nullptr || slot->Valid == 0) && function != SRB_FUNCTION_IO_CONTROL)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        StorPortNotification(RequestComplete, nvme->HwDeviceExtension, srb);
        StorPortDebugPrint(2, "%s:%d: Exit, devExt:0x%x, error - Not supported P/T/L \n",
                           "NVMeExtensionStatusCheck", __LINE__, nvme);
        return FALSE;
    }
    // Power requests go on in any state, and so do plug-and-play ones: a removal must reach a
    // controller that is recovering or starting.
    if (function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP ||
        state == NVME_STATE_START_COMPLETE) {
        return TRUE;
    }
    srb->SrbStatus = SRB_STATUS_BUSY;
    StorPortNotification(RequestComplete, nvme->HwDeviceExtension, srb);
    StorPortDebugPrint(2, "%s:%d: Exit, devExt:0x%x, error - BUSY \n", "NVMeExtensionStatusCheck",
                       __LINE__, nvme);
    return FALSE;
}
