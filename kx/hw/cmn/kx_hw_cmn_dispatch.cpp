// Physical I/O dispatch: the core's bus start routine checks each IOC, finds the drive slot
// and its controller, and hands the IOC to the AHCI family's StartIo or to the NVMe driver.
// Also the NVMe data-error accounting the NVMe driver calls.
#include <cinttypes>
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "kx_runtime_services.h"

uint32_t KX_HW_DeviceIoCount;
uint32_t KX_HW_NvmeReadErrors;
uint32_t KX_HW_NvmeWriteErrors;

namespace {

struct KX_NVME_SUBMIT_LIST {
    KX_IOC* pHead;
    KX_IOC* pTail;
    volatile uint32_t Flag;
};
KX_NVME_SUBMIT_LIST KX_NvmeSubmitList;

void KX_HW_TakeFlag(volatile uint32_t* flag)
{
    while (__atomic_exchange_n(flag, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(flag, __ATOMIC_RELAXED) != 0) {
        }
    }
}

void KX_HW_DropFlag(volatile uint32_t* flag)
{
    __atomic_store_n(flag, 0u, __ATOMIC_RELEASE);
}

bool KX_HW_IsHostOrNvmePool(KX_IOC* ioc)
{
    const KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    return chunk->MemoryId == KX_MEMORY_ID_REQUEST_BLOCK ||
           (ioc->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0;
}

bool KX_HW_IsPassThrough(const KX_IOC* ioc)
{
    return (ioc->Flags & (KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_RAW_PATH)) != 0;
}

void KX_HW_Refuse(KX_IOC* ioc, uint32_t status, const char* text)
{
    KX_HW_Print("%s", text);
    KX_HW_Complete(ioc, status);
}

// A drive's controller and port as one word, never 0.
uint32_t KX_HW_DrivePlace(const KX_HW_DEVICE_SLOT* slot)
{
    return 0x80000000u | (slot->Controller & 0xFF) << 16 | (slot->Drive->Port & 0xFFFF);
}

// Row whose drive carries the id at the place, or KX_HW_MAX_DRIVE_SLOTS.
uint32_t KX_HW_RowOfDispatchedDrive(uint64_t id, uint32_t place)
{
    for (uint32_t r = 0; r < KX_HW_DeviceSlotCount; ++r) {
        const KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[r];
        if (slot->Drive != nullptr && id != 0 && slot->Drive->DeviceId == id &&
            KX_HW_DrivePlace(slot) == place) {
            return r;
        }
    }
    return KX_HW_MAX_DRIVE_SLOTS;
}

bool KX_HW_InjectionFires(KX_HW_DEVICE_SLOT* slot, const KX_IOC* ioc)
{
    if (slot->InjectMode == 0 || slot->InjectLba == 0) {
        return false;
    }
    uint64_t lba = slot->InjectLba;
    if (lba < ioc->Lba || lba >= ioc->Lba + ioc->SectorCount) {
        return false;
    }
    switch (slot->InjectMode) {
    case 1:
        return true;
    case 2:
        return (ioc->Flags & KX_IOC_FLAG_READ) != 0;
    case 3:
        return (ioc->Flags & KX_IOC_FLAG_WRITE) != 0;
    }
    return false;
}

// The length of a raw command for an NVMe drive: a whole submission entry, nothing less (a
// shorter one would leave the host's dwords zero) and nothing past what the caller holds.
constexpr uint32_t KX_HW_NVME_ENTRY_BYTES = 64;

// A raw command from the core names its entry by the raw-command fields (bytes, their length in
// the command word, the queue in the option word: 0 admin, 1 I/O); the NVMe driver reads its
// own fields. Anything else is refused before the drive sees it.
bool KX_HW_TakeNvmeRawCommand(KX_IOC* ioc)
{
    if (!KX_HW_CMN_CarriesOwnCommand(ioc)) {
        return true;
    }
    if (ioc->pRawCommand == nullptr || ioc->RawCommandWord != KX_HW_NVME_ENTRY_BYTES ||
        ioc->RawOptionWord > 1) {
        KX_HW_Refuse(ioc, KX_STATUS_INVALID_PARAMETER,
                     "KX_HW_CMN_DeviceIO(ERROR) bad NVMe raw command\n");
        return false;
    }
    ioc->pPassThroughCommand = ioc->pRawCommand;
    ioc->PassThroughLength = KX_HW_NVME_ENTRY_BYTES;
    ioc->NvmeQueueSelect = ioc->RawOptionWord;
    return true;
}

void KX_HW_DeviceIoNvme(KX_IOC* ioc, KX_HW_DEVICE_SLOT* slot, KX_HW_CommonCtrlInfo* c)
{
    if (!KX_HW_IsStarted(c) || KX_HW_CMN_NvmeDeviceGone(slot, c) ||
        KX_HW_NvmeOps.StartIo == nullptr) {
        KX_HW_Print("KX_HW_CMN_DeviceIO(ERROR) NVMe device offline. pIoc=0x%08X, Dev=%d\n",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Device);
        ioc->Status = KX_STATUS_DEVICE_OFFLINE;
        // A fast-path IOC ends from the internal completion list. Any other IOC, one that
        // carries a host request's buffer included, belongs to the serialised machine that
        // called here, under the interrupt lock; the list runs without it.
        if ((ioc->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0) {
            KX_QueueInternalCompletion(ioc);
        } else {
            KX_HW_Complete(ioc, KX_STATUS_DEVICE_OFFLINE);
        }
        return;
    }
    if (!KX_HW_TakeNvmeRawCommand(ioc)) {
        return;
    }
    if (KX_DumpMode != 0 || KX_HW_IsHostOrNvmePool(ioc)) {
        KX_HW_NvmeOps.StartIo(ioc);
        return;
    }
    KX_HW_Print("%s:%d: scheduling & submitting to KX_HW_NVMe_Internal_StartIo using DPC\n",
                "KX_HW_CMN_DeviceIO", __LINE__);
    ioc->pNvmeSubmitNext = nullptr;
    ioc->pNvmeController = c->Adapter.NvmeController;
    KX_HW_TakeFlag(&KX_NvmeSubmitList.Flag);
    if (KX_NvmeSubmitList.pTail != nullptr) {
        KX_NvmeSubmitList.pTail->pNvmeSubmitNext = ioc;
    } else {
        KX_NvmeSubmitList.pHead = ioc;
    }
    KX_NvmeSubmitList.pTail = ioc;
    KX_HW_DropFlag(&KX_NvmeSubmitList.Flag);
    KX_IssueGlobalDpc(KX_HW_DPC_NVME_SUBMIT);
}

} // namespace

KX_HW_IOC_AREA* KX_HW_CMN_IocArea(KX_IOC* ioc)
{
    return reinterpret_cast<KX_HW_IOC_AREA*>(static_cast<uint8_t*>(ioc->pExtension) +
                                             KX_HW_IocAreaOffset);
}

KX_HW_REQUEST_BUFFER KX_HW_RequestBuffer(KX_IOC* ioc)
{
    KX_HW_REQUEST_BUFFER b{};
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    b.EntryCount = chunk->EntryCount;
    b.MemoryId = chunk->MemoryId;
    if (chunk->EntryCount != 0) {
        b.Address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(chunk->Entry[0].Address));
        b.Length = chunk->Entry[0].Length;
    }
    return b;
}

void KX_HW_Complete(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->Callback(ioc);
}

void KX_HW_CMN_DeviceIO(KX_IOC* ioc)
{
    // The NVMe fast path dispatches on every processor at once.
    __atomic_fetch_add(&KX_HW_DeviceIoCount, 1, __ATOMIC_RELAXED);
    // A restart of an IOC the family had parked must reach the drive it was meant for; the
    // flag is taken here so that it never outlives this pass.
    KX_HW_IOC_AREA* area = ioc->pExtension != nullptr ? KX_HW_CMN_IocArea(ioc) : nullptr;
    bool restart = area != nullptr && area->CheckDispatched != 0;
    if (area != nullptr) {
        area->CheckDispatched = 0;
    }
    // No sectors and no direction: the core asks for the drive's volatile cache to be written
    // to its medium, which an NVMe drive does with a Flush (SATA drives are flushed through
    // their drive command instead).
    const bool cacheFlush =
        ioc->SectorCount == 0 &&
        (ioc->Flags & (KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE | KX_IOC_FLAG_UNMAP)) == 0;
    if (ioc->SectorCount == 0 && !KX_HW_IsPassThrough(ioc) && !cacheFlush) {
        KX_HW_Refuse(ioc, KX_STATUS_ZERO_LENGTH, "KX_HW_CMN_DeviceIO(ERROR) SectorCount==0\n");
        return;
    }
    if (ioc->Route != 0) {
        KX_HW_Refuse(ioc, KX_STATUS_BAD_ROUTE, "KX_HW_CMN_DeviceIO(ERROR) bad routing path\n");
        return;
    }
    if (ioc->Device == KX_IOC_DEVICE_MANAGEMENT) {
        KX_HW_CMN_ManagementCommand(ioc);
        return;
    }
    uint32_t row = KX_HW_SlotOfDriveNumber(ioc->Device);
    if (row >= KX_HW_DeviceSlotCount) {
        KX_HW_Refuse(ioc, KX_STATUS_NO_DEVICE, "KX_HW_CMN_DeviceIO(ERROR) bad device\n");
        return;
    }
    // An UNMAP names its drive by number as every other I/O does (the format of
    // kx_hw_services.h): the core knows its members by the metadata's ids, not by the ids
    // this layer derives from the serial numbers.
    if (restart) {
        // The slot table may have been rebuilt while the IOC waited: follow the drive.
        row = KX_HW_RowOfDispatchedDrive(area->DispatchedId, area->DispatchedPlace);
        if (row == KX_HW_MAX_DRIVE_SLOTS) {
            KX_HW_Refuse(ioc, KX_STATUS_NO_DEVICE,
                         "KX_HW_CMN_DeviceIO(ERROR) device gone before restart\n");
            return;
        }
    }
    KX_HW_DEVICE_SLOT* slot = &KX_HW_DeviceSlotTable[row];
    if (slot->Drive == nullptr) {
        // The row's drive has gone: the number names no drive until a new one takes it.
        KX_HW_Refuse(ioc, KX_STATUS_NO_DEVICE, "KX_HW_CMN_DeviceIO(ERROR) bad device\n");
        return;
    }
    KX_HW_CommonCtrlInfo* c = KX_HW_Controller(slot->Controller);
    if (c == nullptr) {
        KX_HW_Complete(ioc, KX_STATUS_DEVICE_OFFLINE);
        return;
    }
    if (KX_HW_IsNvme(c)) {
        KX_HW_DeviceIoNvme(ioc, slot, c);
        return;
    }
    if (cacheFlush && !KX_HW_IsPassThrough(ioc)) {
        KX_HW_Refuse(ioc, KX_STATUS_ZERO_LENGTH, "KX_HW_CMN_DeviceIO(ERROR) SectorCount==0\n");
        return;
    }
    if (!KX_HW_IsStarted(c)) {
        KX_HW_Refuse(ioc, KX_STATUS_DEVICE_OFFLINE,
                     "KX_HW_CMN_DeviceIO(ERROR): SATA Controller not started\n");
        return;
    }
    if (slot->Drive->DriveState == KX_HW_DRIVE_OFFLINE) {
        KX_HW_Print("KX_HW_CMN_DeviceIO(ERROR) SATA device offline. pIoc=0x%08X, Dev=%d\n",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Device);
        KX_HW_Complete(ioc, KX_STATUS_DEVICE_OFFLINE);
        return;
    }
    if (KX_HW_InjectionFires(slot, ioc)) {
        // A window armed with a count of 0 fires once, never wraps the counter.
        if (slot->InjectLeft <= 1) {
            slot->InjectLeft = 0;
            slot->InjectMode = 0;
            slot->InjectLba = 0;
        } else {
            slot->InjectLeft -= 1;
        }
        KX_HW_Print("KX_HW_CMN_DeviceIO: injected error dev %u lba 0x%" PRIx64 "\n", ioc->Device,
                    ioc->Lba);
        KX_HW_ICH6_InjectError(ioc, slot->Drive->Port, slot->Controller);
        KX_HW_Complete(ioc, KX_STATUS_IO_ERROR);
        return;
    }
    if (area != nullptr) {
        area->DispatchedId = slot->Drive->DeviceId;
        area->DispatchedPlace = KX_HW_DrivePlace(slot);
    }
    c->Family.StartIo(c->PrivateArea, slot->Drive->PortRecord, ioc);
}

void KX_RunNvmeSubmitList(void)
{
    for (;;) {
        KX_HW_TakeFlag(&KX_NvmeSubmitList.Flag);
        KX_IOC* ioc = KX_NvmeSubmitList.pHead;
        if (ioc != nullptr) {
            KX_NvmeSubmitList.pHead = ioc->pNvmeSubmitNext;
            if (KX_NvmeSubmitList.pHead == nullptr) {
                KX_NvmeSubmitList.pTail = nullptr;
            }
            ioc->pNvmeSubmitNext = nullptr;
        }
        KX_HW_DropFlag(&KX_NvmeSubmitList.Flag);
        if (ioc == nullptr) {
            return;
        }
        if (KX_HW_NvmeOps.StartIo != nullptr) {
            KX_HW_NvmeOps.StartIo(ioc);
        } else {
            KX_HW_Complete(ioc, KX_STATUS_DEVICE_OFFLINE);
        }
    }
}

void KX_HW_CMN_NVMe_Set_Data_Error(KX_IOC* ioc)
{
    int16_t device = static_cast<int16_t>(ioc->Device);
    uint32_t controller = 0;
    if (ioc->Device >= 2) {
        if (device < 0 || device > static_cast<int16_t>(KX_HW_MAX_DRIVE_SLOTS)) {
            ioc->Status = KX_STATUS_IO_ERROR;
            return;
        }
    }
    uint32_t row = KX_HW_SlotOfDriveNumber(ioc->Device);
    if (row < KX_HW_DeviceSlotCount && KX_HW_DeviceSlotTable[row].Drive != nullptr) {
        controller = KX_HW_DeviceSlotTable[row].Controller;
    }
    if ((ioc->Flags & KX_IOC_FLAG_NO_DATA) != 0) {
        ioc->Status = KX_STATUS_ERROR;
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        KX_HW_PostEvent(1047, controller, 0);
        // Completions of several processors' queues count here at once.
        __atomic_fetch_add(&KX_HW_NvmeReadErrors, 1, __ATOMIC_RELAXED);
        ioc->Status = KX_STATUS_MEDIUM_ERROR;
        KX_HW_Print("%s:%d:Controller:%d - Read Media ERROR pIoc = 0x%x, sec=%" PRIx64 "\n",
                    "KX_HW_CMN_NVMe_Set_Data_Error", __LINE__, controller,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Lba);
    } else {
        KX_HW_PostEvent(1041, controller, 0);
        if (ioc->Status == KX_STATUS_SUCCESS) {
            ioc->Status = KX_STATUS_IO_ERROR;
        }
        __atomic_fetch_add(&KX_HW_NvmeWriteErrors, 1, __ATOMIC_RELAXED);
        KX_HW_Print("%s:%d:Controller:%d -Write IO ERROR  pIoc = 0x%x, sec=%" PRIx64 "\n",
                    "KX_HW_CMN_NVMe_Set_Data_Error", __LINE__, controller,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), ioc->Lba);
    }
    KX_HW_PostEvent(1052, static_cast<uint32_t>(ioc->Lba), static_cast<uint32_t>(ioc->Lba >> 32));
}

void KX_HW_CMN_ResetDispatchState(void)
{
    KX_HW_DeviceIoCount = 0;
    KX_HW_NvmeReadErrors = 0;
    KX_HW_NvmeWriteErrors = 0;
    KX_NvmeSubmitList = KX_NVME_SUBMIT_LIST{};
}
