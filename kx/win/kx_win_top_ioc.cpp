// Top IOCs: the blocks that carry host requests (reads, writes, UNMAP, flushes, shutdown,
// optical-drive commands, management traffic) and the core's control requests into the
// core, and the completion that turns the core's status into an SRB status with sense.
#include <cstring>

#include "kx_io_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_win.h"
#include "kx_win_hw.h"

KX_TOP_IOC KX_TopIocs[KX_TOP_IOC_STACK_SIZE];
uint32_t KX_TopIocStackTop;
KX_TOP_IOC KX_TopIocFast[KX_TOP_IOC_SLIST_SIZE];
uint32_t KX_TopIocSListDepth;

namespace {

KX_TOP_IOC* KX_TopIocStack[KX_TOP_IOC_STACK_SIZE];
uint32_t KX_ControlSequence;

// Entry k of the fast path's lock-free list stands for KX_TopIocFast[k].
SLIST_HEADER KX_TopIocSListHead;
SLIST_ENTRY KX_TopIocSListEntries[KX_TOP_IOC_SLIST_SIZE];

KX_TOP_IOC* KX_TopOf(KX_IOC* ioc)
{
    return reinterpret_cast<KX_TOP_IOC*>(ioc);
}

KX_TOP_IOC* KX_TopIocPop(void)
{
    if (KX_TopIocStackTop >= KX_TOP_IOC_STACK_SIZE) {
        return nullptr;
    }
    return KX_TopIocStack[KX_TopIocStackTop++];
}

void KX_TopIocPush(KX_TOP_IOC* top)
{
    KX_TopIocStack[--KX_TopIocStackTop] = top;
}

void KX_TopIocClear(KX_TOP_IOC* top)
{
    std::memset(&top->Ioc, 0, sizeof(top->Ioc));
    std::memset(&top->Top, 0, sizeof(top->Top));
    KX_IOC* ioc = &top->Ioc;
    // No core signature: the core tells a host request from its own blocks by its absence.
    ioc->GuardHead = KX_IOC_GUARD_HEAD;
    ioc->pExtension = top->PlatformArea;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_REQUEST_BLOCK;
    ioc->Status = KX_TOP_IOC_IN_FLIGHT;
    ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
}

uint64_t KX_GetBe64(const uint8_t* p)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

uint32_t KX_GetBe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t KX_GetBe16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

void KX_ReleaseTrimBuffer(KX_TOP_IOC* top)
{
    if (top->Top.OwnsTrimBuffer) {
        KX_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(top->Ioc.Chunk.Entry[0].Address)));
        top->Ioc.Chunk.Entry[0].Address = 0;
        top->Ioc.Chunk.Entry[0].Length = 0;
        top->Top.OwnsTrimBuffer = 0;
    }
}

// The in-flight counters of the unit fall when the top IOC that raised them is done.
void KX_TopIocGiveBackCounters(KX_TOP_IOC* top)
{
    KX_LUN_ENTRY* entry = &KX_LunTable[top->Top.UnitIndex];
    __atomic_fetch_sub(&entry->IoInFlight, 1, __ATOMIC_SEQ_CST);
    if (top->Top.Opcode == SCSIOP_UNMAP) {
        entry->UnmapsInFlight -= 1;
    }
}

uint8_t KX_SrbStatusOf(KX_TOP_IOC* top, KX_SRB_VIEW* view)
{
    uint32_t status = top->Ioc.Status;
    bool raw = (top->Ioc.Flags & KX_IOC_FLAG_RAW_PATH) != 0;
    if (status == KX_STATUS_SUCCESS) {
        return SRB_STATUS_SUCCESS;
    }
    // The core turned the request away for now (starting or restarting): Storport sends it
    // again.
    if (status == KX_STATUS_BUSY) {
        return SRB_STATUS_BUSY;
    }
    if (status == KX_STATUS_TIMEOUT && raw) {
        return SRB_STATUS_COMMAND_TIMEOUT;
    }
    if ((status == KX_STATUS_UNRECOVERABLE || status == KX_STATUS_MEDIUM_ERROR) && !raw &&
        view->SenseBuffer != nullptr && view->SenseLength >= 18 && view->ScsiStatus != nullptr) {
        std::memset(view->SenseBuffer, 0, 18);
        view->SenseBuffer[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        view->SenseBuffer[2] = SCSI_SENSE_MEDIUM_ERROR;
        view->SenseBuffer[7] = 10;
        view->SenseBuffer[12] = SCSI_ADSENSE_UNRECOVERED_ERROR;
        *view->SenseLengthField = 18;
        *view->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    }
    return SRB_STATUS_ERROR;
}

void KX_ApplyRawResults(KX_TOP_IOC* top, KX_SRB_VIEW* view, uint8_t* srbStatus)
{
    if ((top->Ioc.Flags & KX_IOC_FLAG_RAW_PATH) == 0) {
        return;
    }
    if (top->Ioc.Status == KX_STATUS_SUCCESS) {
        if ((top->Ioc.Flags & KX_IOC_FLAG_READ) != 0) {
            // The bytes the device moved, never more than the buffer holds.
            uint32_t moved = top->Ioc.SectorCount;
            KX_SrbSetDataTransferLength(
                view->Srb, moved < view->DataTransferLength ? moved : view->DataTransferLength);
        }
        if (view->SenseLengthField != nullptr) {
            *view->SenseLengthField = 0;
        }
        return;
    }
    KX_SrbSetDataTransferLength(view->Srb, 0);
    if (view->SenseLengthField == nullptr || view->SenseLength == 0) {
        return;
    }
    if ((top->Ioc.Flags & KX_IOC_FLAG_SENSE_VALID) != 0) {
        *srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        if (view->ScsiStatus != nullptr) {
            *view->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        }
        uint32_t captured = top->Ioc.RawResultLength;
        *view->SenseLengthField =
            static_cast<uint8_t>(captured < view->SenseLength ? captured : view->SenseLength);
    } else {
        *view->SenseLengthField = 0;
    }
}

// A forced-unit-access write is durable only once the unit's cache is flushed: the same
// block goes into the core again as a flush before the request completes.
bool KX_TopIocFuaFlush(KX_TOP_IOC* top)
{
    if (top->Top.Step != KX_TOP_STEP_FUA_WRITE || top->Ioc.Status != KX_STATUS_SUCCESS) {
        return false;
    }
    if (KX_OsServicesRecord.PerformIo == nullptr) {
        // The core's start failed while it held the write: no flush can follow, so the write
        // is not reported durable.
        top->Ioc.Status = KX_STATUS_ERROR;
        return false;
    }
    KX_IOC* ioc = &top->Ioc;
    top->Top.Step = KX_TOP_STEP_FUA_FLUSH;
    ioc->Flags = KX_IOC_FLAG_RAW | (ioc->Flags & KX_IOC_FLAG_4K);
    ioc->Lba = 0;
    ioc->SectorCount = KX_IOC_WHOLE_DEVICE;
    ioc->Chunk.EntryCount = 0;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->ChunkIndex = 0;
    ioc->ChunkOffset = 0;
    ioc->Status = KX_TOP_IOC_IN_FLIGHT;
    ioc->Callback = KX_TopIocSrbDone;
    KX_OsServicesRecord.PerformIo(ioc);
    return true;
}

void KX_TopIocFinish(KX_TOP_IOC* top, uint8_t srbStatus)
{
    PSCSI_REQUEST_BLOCK srb = top->Top.Srb;
    KX_SrbSetStatus(srb, srbStatus);
    KX_ReleaseTrimBuffer(top);
    KX_TopIocGiveBackCounters(top);
}

} // namespace

void KX_InterlockedNVMeTopIocPush(KX_TOP_IOC* top)
{
    const uint32_t index = static_cast<uint32_t>(top - KX_TopIocFast);
    if (index >= KX_TOP_IOC_SLIST_SIZE) {
        return;
    }
    PSLIST_ENTRY previous = nullptr;
    const uint32_t status = StorPortInterlockedPushEntrySList(
        KX_GlobalDeviceExtension, &KX_TopIocSListHead, &KX_TopIocSListEntries[index], &previous);
    if (status != STOR_STATUS_SUCCESS) {
        KX_LogFormatLevel(1,
                          "void KX_InterlockedNVMeTopIocPush(): error returned by "
                          "StorPortInterlockedPushEntrySList, error code: %d\n",
                          status);
        return;
    }
    __atomic_fetch_add(&KX_TopIocSListDepth, 1, __ATOMIC_SEQ_CST);
}

namespace {

KX_TOP_IOC* KX_InterlockedNVMeTopIocPop(void)
{
    __atomic_fetch_sub(&KX_TopIocSListDepth, 1, __ATOMIC_SEQ_CST);
    PSLIST_ENTRY entry = nullptr;
    if (StorPortInterlockedPopEntrySList(KX_GlobalDeviceExtension, &KX_TopIocSListHead, &entry) !=
            STOR_STATUS_SUCCESS ||
        entry == nullptr) {
        __atomic_fetch_add(&KX_TopIocSListDepth, 1, __ATOMIC_SEQ_CST);
        return nullptr;
    }
    const uint32_t index = static_cast<uint32_t>(entry - KX_TopIocSListEntries);
    return index < KX_TOP_IOC_SLIST_SIZE ? &KX_TopIocFast[index] : nullptr;
}

// Clears a popped top IOC and ties it to the request and the unit that carries it.
KX_IOC* KX_TopIocBind(KX_TOP_IOC* top, KX_DEVICE_EXTENSION* extension, uint32_t unitIndex,
                      PSCSI_REQUEST_BLOCK srb, uint8_t opcode, const KX_LUN_ENTRY* entry,
                      const KX_SRB_VIEW& view)
{
    KX_TopIocClear(top);
    KX_IOC* ioc = &top->Ioc;
    top->Top.Extension = extension;
    top->Top.UnitIndex = unitIndex;
    top->Top.Srb = srb;
    top->Top.Opcode = opcode;
    ioc->Device = entry->Handle;
    ioc->Route = entry->Route;
    ioc->Timeout = view.TimeOutValue;
    if (entry->Uses4K) {
        ioc->Flags |= KX_IOC_FLAG_4K;
    }
    return ioc;
}

} // namespace

void KX_TopIocSlistInitialize(void)
{
    for (uint32_t i = 0; i < KX_TOP_IOC_STACK_SIZE; ++i) {
        KX_TopIocClear(&KX_TopIocs[i]);
        KX_TopIocStack[i] = &KX_TopIocs[i];
    }
    KX_TopIocStackTop = 0;
    const uint32_t status =
        StorPortInitializeSListHead(KX_GlobalDeviceExtension, &KX_TopIocSListHead);
    if (status != STOR_STATUS_SUCCESS) {
        KX_LogFormatLevel(1,
                          "void KX_TopIocSlistInitialize(): error returned by "
                          "StorPortInitializeSListHead, error code: %d\n",
                          status);
    }
    KX_TopIocSListDepth = 0;
    for (uint32_t i = 0; i < KX_TOP_IOC_SLIST_SIZE; ++i) {
        KX_TopIocClear(&KX_TopIocFast[i]);
        KX_InterlockedNVMeTopIocPush(&KX_TopIocFast[i]);
    }
}

uint32_t KX_StartFastNvmeIo(void* deviceExtension, void* request, uint32_t unitIndex)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(request);
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    const uint8_t opcode = view.Cdb != nullptr ? view.Cdb[0] : 0xFF;
    if (unitIndex >= KX_LUN_NONE) {
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        return KX_SUBMIT_COMPLETE;
    }
    KX_LUN_ENTRY* entry = &KX_LunTable[unitIndex];
    if (entry->Handle == 0 || entry->Handle > KX_LUN_ARRAYS_LAST) {
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        return KX_SUBMIT_COMPLETE;
    }
    const uint32_t blockSize = KX_LunBlockSize(entry);
    if (view.DataTransferLength % blockSize != 0) {
        KX_SrbSetStatus(srb, SRB_STATUS_ERROR);
        return KX_SUBMIT_COMPLETE;
    }
    KX_TOP_IOC* top = KX_InterlockedNVMeTopIocPop();
    if (top == nullptr) {
        // HwBuildIo's throttle leaves entries to spare; should they run out, Storport sends
        // the request again.
        KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
        return KX_SUBMIT_COMPLETE;
    }
    KX_IOC* ioc = KX_TopIocBind(top, extension, unitIndex, srb, opcode, entry, view);
    // As on the serialised path, the operation code decides the direction.
    const bool write = opcode == SCSIOP_WRITE || opcode == SCSIOP_WRITE16;
    ioc->Flags |= write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    ioc->SectorCount = view.DataTransferLength / blockSize;
    const bool sixteen = opcode == SCSIOP_READ16 || opcode == SCSIOP_WRITE16;
    ioc->Lba = sixteen ? KX_GetBe64(view.Cdb + 2) : KX_GetBe32(view.Cdb + 2);
    if (write && (view.Cdb[1] & 0x08) != 0) {
        top->Top.Step = KX_TOP_STEP_FUA_WRITE;
    }
    const auto* own = static_cast<const KX_SRB_EXTENSION*>(view.SrbExtension);
    if (own != nullptr && own->SystemAddress != 0) {
        ioc->Chunk.Entry[0].Address = own->SystemAddress;
        ioc->Chunk.Entry[0].Length = own->DataLength;
        ioc->Chunk.EntryCount = 1;
    }
    __atomic_fetch_add(&entry->IoInFlight, 1, __ATOMIC_SEQ_CST);
    ioc->Callback = KX_TopIocFastDone;
    KX_PerformIoNVMe(ioc);
    if (__atomic_fetch_add(&top->Top.Handshake, 1, __ATOMIC_ACQ_REL) == 0) {
        return KX_SUBMIT_PENDING;
    }
    // The completion ran inside the call and set the status; the submitter finishes.
    __atomic_fetch_sub(&entry->IoInFlight, 1, __ATOMIC_SEQ_CST);
    KX_InterlockedNVMeTopIocPush(top);
    return KX_SUBMIT_COMPLETE;
}

void KX_TopIocFastDone(KX_IOC* ioc)
{
    KX_TOP_IOC* top = KX_TopOf(ioc);
    if (top->Top.Step == KX_TOP_STEP_FUA_WRITE && ioc->Status == KX_STATUS_SUCCESS) {
        // The fast path has no flush: it goes through the serialised path, which touches no
        // data and so never meets the fast path's stripe locks.
        top->Top.Step = KX_TOP_STEP_FUA_FLUSH;
        ioc->Flags = KX_IOC_FLAG_RAW | (ioc->Flags & KX_IOC_FLAG_4K);
        ioc->Lba = 0;
        ioc->SectorCount = KX_IOC_WHOLE_DEVICE;
        ioc->Chunk.EntryCount = 0;
        ioc->pCurrentChunk = &ioc->Chunk;
        ioc->ChunkIndex = 0;
        ioc->ChunkOffset = 0;
        ioc->Status = KX_TOP_IOC_IN_FLIGHT;
        bool taken = KX_AcquireInterruptLock();
        KX_OsServicesRecord.PerformIo(ioc);
        if (taken) {
            KX_ReleaseInterruptLock();
        }
        return;
    }
    PSCSI_REQUEST_BLOCK srb = top->Top.Srb;
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    KX_SrbSetStatus(srb, KX_SrbStatusOf(top, &view));
    if (__atomic_fetch_add(&top->Top.Handshake, 1, __ATOMIC_ACQ_REL) == 0) {
        return; // the submitter has not returned yet: it finishes
    }
    KX_DEVICE_EXTENSION* extension = top->Top.Extension;
    __atomic_fetch_sub(&KX_LunTable[top->Top.UnitIndex].IoInFlight, 1, __ATOMIC_SEQ_CST);
    KX_InterlockedNVMeTopIocPush(top);
    KX_CompleteSrb(extension, srb);
}

void* KX_SrbSystemAddress(void* deviceExtension, PSCSI_REQUEST_BLOCK srb)
{
    void* address = nullptr;
    if (StorPortGetSystemAddress(deviceExtension, srb, &address) == STOR_STATUS_SUCCESS &&
        address != nullptr) {
        return address;
    }
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    return view.DataBuffer;
}

uint32_t KX_UnmapToTrimRanges(uint64_t lba, uint32_t blocks, uint64_t* output, uint32_t room)
{
    return KX_TrimRangesOf(lba, blocks, output, room);
}

uint32_t KX_BuildTrimList(KX_SRB_VIEW* view, uint32_t unitIndex, KX_TOP_IOC* top)
{
    const KX_LUN_ENTRY* entry = &KX_LunTable[unitIndex];
    const uint8_t* list = static_cast<const uint8_t*>(view->DataBuffer);
    auto refuse = [view](uint8_t asc) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_INVALID_REQUEST);
        NVMeSetSenseData(view->Srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, asc, 0);
        return 0u;
    };
    if ((entry->ProvisioningFlags & KX_PROVISIONING_UNMAP) == 0 || list == nullptr ||
        view->DataTransferLength < 8) {
        return refuse(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    }
    uint32_t descriptorBytes = KX_GetBe16(list + 2);
    if (descriptorBytes + 8 > view->DataTransferLength || descriptorBytes % 16 != 0) {
        return refuse(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    }
    uint32_t descriptors = descriptorBytes / 16;
    uint32_t ranges = 0;
    for (uint32_t d = 0; d < descriptors; ++d) {
        const uint8_t* descriptor = list + 8 + 16 * d;
        uint64_t lba = KX_GetBe64(descriptor);
        uint32_t blocks = KX_GetBe32(descriptor + 8);
        // Every range lies inside the unit, so no TRIM reaches a block past its end (and the
        // 48-bit LBA of a TRIM entry never wraps).
        if (lba > entry->Capacity || blocks > entry->Capacity - lba) {
            KX_SrbSetStatus(view->Srb, SRB_STATUS_ERROR);
            NVMeSetSenseData(view->Srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST,
                             SCSI_ADSENSE_ILLEGAL_BLOCK, 0);
            return 0;
        }
        ranges += (blocks + KX_TRIM_RANGE_BLOCKS - 1) / KX_TRIM_RANGE_BLOCKS;
    }
    if (ranges == 0) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_SUCCESS);
        return 0;
    }
    if (ranges >= KX_TRIM_MAX_RANGES) {
        return refuse(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    }
    uint32_t bytes = (ranges * 8 + KX_TRIM_LIST_BLOCK - 1) & ~(KX_TRIM_LIST_BLOCK - 1);
    auto* buffer = static_cast<uint64_t*>(KX_MALLOC(bytes));
    if (buffer == nullptr) {
        KX_SrbSetStatus(view->Srb, SRB_STATUS_ERROR);
        return 0;
    }
    std::memset(buffer, 0, bytes);
    uint32_t written = 0;
    for (uint32_t d = 0; d < descriptors && written < ranges; ++d) {
        const uint8_t* descriptor = list + 8 + 16 * d;
        written += KX_UnmapToTrimRanges(KX_GetBe64(descriptor), KX_GetBe32(descriptor + 8),
                                        buffer + written, ranges - written);
    }
    top->Ioc.Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
    top->Ioc.Chunk.Entry[0].Length = bytes;
    top->Ioc.Chunk.EntryCount = 1;
    top->Top.OwnsTrimBuffer = 1;
    return bytes / KX_TRIM_LIST_BLOCK;
}

uint32_t KX_SubmitSrbIo(KX_DEVICE_EXTENSION* extension, PSCSI_REQUEST_BLOCK srb, uint32_t unitIndex,
                        uint32_t kind)
{
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    uint8_t opcode = view.Cdb != nullptr ? view.Cdb[0] : 0xFF;
    bool raw = view.PathId == KX_PATH_OPTICAL;
    bool unmap = kind == KX_SUBMIT_KIND_IO && opcode == SCSIOP_UNMAP && !raw;
    if (unitIndex >= KX_LUN_NONE) {
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        return KX_SUBMIT_COMPLETE;
    }
    KX_LUN_ENTRY* entry = &KX_LunTable[unitIndex];
    if (entry->Handle > KX_LUN_ARRAYS_LAST && entry->Handle != KX_CONFIG_UNIT_HANDLE && !raw) {
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        return KX_SUBMIT_COMPLETE;
    }
    uint32_t blockSize = KX_LunBlockSize(entry);
    bool data = kind == KX_SUBMIT_KIND_IO && !unmap && !raw;
    if (data && view.DataTransferLength % blockSize != 0) {
        KX_SrbSetStatus(srb, SRB_STATUS_ERROR);
        return KX_SUBMIT_COMPLETE;
    }
    if (KX_OsServicesRecord.PerformIo == nullptr) {
        // The core did not start: nothing can carry the request.
        KX_SrbSetStatus(srb, SRB_STATUS_ERROR);
        return KX_SUBMIT_COMPLETE;
    }
    KX_TOP_IOC* top = KX_TopIocPop();
    if (top == nullptr) {
        KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
        return KX_SUBMIT_COMPLETE;
    }
    KX_IOC* ioc = KX_TopIocBind(top, extension, unitIndex, srb,
                                kind == KX_SUBMIT_KIND_IO ? opcode : 0, entry, view);
    void* address = nullptr;
    if (view.DataTransferLength != 0 && view.DataBuffer != nullptr) {
        address = KX_SrbSystemAddress(extension, srb);
    }
    switch (kind) {
    case KX_SUBMIT_KIND_SHUTDOWN:
        ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
        ioc->Flags |= KX_IOC_FLAG_SHUTDOWN;
        break;
    case KX_SUBMIT_KIND_FLUSH:
        ioc->Flags |= KX_IOC_FLAG_RAW;
        ioc->SectorCount = KX_IOC_WHOLE_DEVICE;
        break;
    default:
        if (raw) {
            ioc->Flags |= KX_IOC_FLAG_RAW_PATH;
            bool in = (view.SrbFlags & SRB_FLAGS_DATA_IN) != 0;
            bool out = (view.SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
            ioc->Flags |= (out && !in) ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
            ioc->SectorCount = view.DataTransferLength;
            ioc->pRawCommand = const_cast<uint8_t*>(view.Cdb);
            ioc->RawCommandWord = view.CdbLength + 1;
            ioc->pRawResult = view.SenseBuffer;
            ioc->RawResultLength = view.SenseLength;
        } else if (unmap) {
            ioc->Flags |= KX_IOC_FLAG_UNMAP;
            if (KX_LunIsLegacy(entry)) {
                ioc->UnmapUnitId = entry->Id;
                uint32_t sectors = KX_BuildTrimList(&view, unitIndex, top);
                if (sectors == 0) {
                    KX_TopIocPush(top);
                    return KX_SUBMIT_COMPLETE;
                }
                ioc->SectorCount = sectors;
                address = nullptr; // the range buffer is in entry 0 already
            }
        } else {
            // The operation code decides the direction of a disk transfer, whatever the
            // direction bits claim.
            bool write = opcode == SCSIOP_WRITE || opcode == SCSIOP_WRITE16;
            ioc->Flags |= write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
            ioc->SectorCount = view.DataTransferLength / blockSize;
            bool sixteen = opcode == SCSIOP_READ16 || opcode == SCSIOP_WRITE16;
            ioc->Lba = sixteen ? KX_GetBe64(view.Cdb + 2) : KX_GetBe32(view.Cdb + 2);
            if (write && (view.Cdb[1] & 0x08) != 0) {
                top->Top.Step = KX_TOP_STEP_FUA_WRITE;
            }
        }
        break;
    }
    if (address != nullptr && !top->Top.OwnsTrimBuffer) {
        ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(address);
        ioc->Chunk.Entry[0].Length = view.DataTransferLength;
        ioc->Chunk.EntryCount = 1;
    }
    __atomic_fetch_add(&entry->IoInFlight, 1, __ATOMIC_SEQ_CST);
    if (top->Top.Opcode == SCSIOP_UNMAP) {
        entry->UnmapsInFlight += 1;
    }
    ioc->Callback = KX_TopIocSrbDone;
    top->Top.Done = 0;
    // Pending while the request is still ours: once the core has it, only its completion
    // writes the status.
    KX_SrbSetStatus(srb, SRB_STATUS_PENDING);
    KX_OsServicesRecord.PerformIo(ioc);
    if (top->Top.Done == 0) {
        top->Top.Done = 1;
        return KX_SUBMIT_PENDING;
    }
    // The core completed inside the call: the status is set, the submitter completes.
    KX_TopIocPush(top);
    return KX_SUBMIT_COMPLETE;
}

void KX_TopIocSrbDone(KX_IOC* ioc)
{
    KX_TOP_IOC* top = KX_TopOf(ioc);
    if (KX_TopIocFuaFlush(top)) {
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_SHUTDOWN) != 0 && ioc->Status == KX_STATUS_SUCCESS) {
        KX_CoreShutDown = 1;
    }
    KX_SRB_VIEW view;
    KX_SrbDecode(top->Top.Srb, &view);
    uint8_t srbStatus = KX_SrbStatusOf(top, &view);
    KX_ApplyRawResults(top, &view, &srbStatus);
    PSCSI_REQUEST_BLOCK srb = top->Top.Srb;
    KX_DEVICE_EXTENSION* extension = top->Top.Extension;
    KX_TopIocFinish(top, srbStatus);
    if (top->Top.Done == 1) {
        KX_TopIocPush(top);
        KX_CompleteSrb(extension, srb);
        return;
    }
    top->Top.Done = 1;
}

void KX_TopIocRelease(KX_IOC* ioc)
{
    KX_TOP_IOC* top = KX_TopOf(ioc);
    if (top->Top.Done == 1) {
        KX_TopIocPush(top);
        return;
    }
    top->Top.Done = 1;
}

namespace {

bool KX_TopIocPending(void* context)
{
    return static_cast<const KX_TOP_IOC*>(context)->Top.Done == 0;
}

} // namespace

uint32_t KX_IssueCoreControl(KX_DEVICE_EXTENSION* extension, uint32_t kind)
{
    if (KX_OsServicesRecord.PerformIo == nullptr) {
        return 0;
    }
    bool taken = !KX_DumpMode && KX_AcquireInterruptLock();
    KX_TOP_IOC* top = KX_TopIocPop();
    if (top == nullptr) {
        if (taken) {
            KX_ReleaseInterruptLock();
        }
        return 0;
    }
    KX_TopIocClear(top);
    KX_IOC* ioc = &top->Ioc;
    top->Top.UnitIndex = ++KX_ControlSequence;
    top->Top.Extension = extension;
    ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
    ioc->Flags = kind == KX_CORE_CONTROL_STOP      ? (KX_IOC_FLAG_STOP | KX_IOC_FLAG_WRITE)
                 : kind == KX_CORE_CONTROL_RESTART ? (KX_IOC_FLAG_RESTART | KX_IOC_FLAG_WRITE)
                                                   : KX_IOC_FLAG_WRITE;
    ioc->Callback = KX_TopIocRelease;
    KX_OsServicesRecord.PerformIo(ioc);
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    // Polled. Adapter control runs where no DPC does, so the work the DPCs and the
    // housekeeping tick would do runs in the wait: a STOP waits for the background tasks to
    // park, and their I/O, NVMe and SATA, must still complete.
    KX_PollDeferredWorkWhile(KX_TopIocPending, top, extension);
    taken = !KX_DumpMode && KX_AcquireInterruptLock();
    if (top->Top.Done == 0) {
        // Not answered in time: the completion gives the block back when it comes.
        top->Top.Done = 1;
        if (taken) {
            KX_ReleaseInterruptLock();
        }
        return 0;
    }
    KX_TopIocPush(top);
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    return 1;
}

namespace {

constexpr uint32_t KX_NVME_THROTTLE_IOCS = 600;
constexpr uint32_t KX_NVME_THROTTLE_PARITY_BUFFERS = 500;
constexpr uint32_t KX_NVME_THROTTLE_LARGE_R5_LISTS = 100;
constexpr uint32_t KX_UNIT_STATE_GONE = 0x202;

uint32_t KX_LoadCount(const uint32_t& count)
{
    return __atomic_load_n(&count, __ATOMIC_RELAXED);
}

// The fast path's admission: a request is sent back BUSY while the NVMe pools are short of what
// one more request may need, so that none of them runs dry under it. A parity write also takes
// data buffers (read-modify-write) and, once the pool is there, a large RAID5 list.
bool KX_NvmeThrottled(const KX_CORE_LOGICAL_DEVICE* device)
{
    // The list's count leaves out the IOCs free in the processors' caches: they are counted
    // only when the list alone looks short.
    if (KX_LoadCount(KX_NvmeFreeIocCount) < KX_NVME_THROTTLE_IOCS &&
        KX_NVMeFreeIocs() < KX_NVME_THROTTLE_IOCS) {
        return true;
    }
    if (device->RaidClass != KX_RAID_CLASS_PARITY) {
        return false;
    }
    return KX_LoadCount(KX_NvmeFreeBufferCount) < KX_NVME_THROTTLE_PARITY_BUFFERS ||
           (KX_NvmePoolReady != 0 &&
            KX_LoadCount(KX_NvmeFreeLargeR5Count) < KX_NVME_THROTTLE_LARGE_R5_LISTS);
}

// READ and WRITE of the global adapter's units: those of NVMe arrays run the fast path here,
// without the interrupt lock; everything else goes on to HwStartIo.
BOOLEAN KX_BuildIoNvme(KX_DEVICE_EXTENSION* extension, KX_SRB_VIEW* view, uint8_t opcode)
{
    PSCSI_REQUEST_BLOCK srb = view->Srb;
    // Until the core runs and the units reflect it, HwStartIo parks or answers BUSY.
    if (KX_DumpMode || !KX_UnitsValid || !extension->Ready || !extension->InitDone ||
        __atomic_load_n(&KX_ReportLunsSeen, __ATOMIC_ACQUIRE) == 0 ||
        KX_OsServicesRecord.PerformIo == nullptr || view->PathId != KX_PATH_ARRAYS) {
        KX_CountSubmitted(extension);
        return TRUE;
    }
    uint32_t index = KX_LunLookup(view->PathId, view->TargetId, view->Lun, nullptr);
    if (index == KX_LUN_NONE) {
        KX_CountSubmitted(extension);
        return TRUE;
    }
    const KX_LUN_ENTRY* entry = &KX_LunTable[index];
    if (entry->State == KX_UNIT_STATE_GONE) {
        KX_SrbSetStatus(srb, SRB_STATUS_NO_DEVICE);
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    // Parity arrays take the fast route too: the core keeps their stripes under its NVMe
    // stripe locks, and hands a request to the serialised path while that path holds the array.
    const KX_CORE_LOGICAL_DEVICE* device = entry->Handle != 0 && entry->Handle <= KX_LUN_ARRAYS_LAST
                                               ? KX_LogicalDevices[entry->Handle]
                                               : nullptr;
    if (device == nullptr || !KX_IsNvmeArray(entry->Handle)) {
        KX_CountSubmitted(extension);
        return TRUE;
    }
    if (KX_NvmeThrottled(device)) {
        KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
    if (!KX_CheckReadWrite(view, entry, opcode) || view->DataTransferLength == 0) {
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    if (KX_StartFastNvmeIo(extension, srb, index) == KX_SUBMIT_COMPLETE) {
        auto* own = static_cast<KX_SRB_EXTENSION*>(view->SrbExtension);
        own->BuildIoCompleted = 1;
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    KX_CountSubmitted(extension);
    return FALSE;
}

} // namespace

BOOLEAN NTAPI KX_MiniportBuildIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    KX_SRB_VIEW view;
    KX_SrbDecode(srb, &view);
    auto* own = static_cast<KX_SRB_EXTENSION*>(view.SrbExtension);
    uint8_t opcode =
        view.Function == SRB_FUNCTION_EXECUTE_SCSI && view.Cdb != nullptr ? view.Cdb[0] : 0xFF;
    bool readWrite = opcode == SCSIOP_READ || opcode == SCSIOP_WRITE || opcode == SCSIOP_READ16 ||
                     opcode == SCSIOP_WRITE16;
    if (view.Function == SRB_FUNCTION_DUMP_POINTERS) {
        auto* pointers = static_cast<MINIPORT_DUMP_POINTERS*>(view.DataBuffer);
        if (pointers == nullptr || view.DataTransferLength < 72) {
            KX_SrbSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
        } else {
            std::memset(pointers, 0,
                        view.DataTransferLength < sizeof(*pointers) ? view.DataTransferLength
                                                                    : sizeof(*pointers));
            pointers->Version = DUMP_MINIPORT_VERSION_1;
            pointers->Size = sizeof(MINIPORT_DUMP_POINTERS);
            pointers->MiniportPrivateDumpData = KX_DumpDataBlock;
            if (KX_DumpDataBlock != nullptr && KX_CoreStarted && !KX_CoreStartFailed) {
                auto* block = static_cast<uint8_t*>(KX_DumpDataBlock);
                KX_DescribeCoreForDump(
                    reinterpret_cast<KX_CORE_DUMP_HANDOVER*>(block + KX_DUMP_CORE_AT));
            }
            KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
        }
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    if (own == nullptr ||
        !(view.PathId == KX_PATH_OPTICAL || readWrite || opcode == SCSIOP_UNMAP)) {
        return TRUE;
    }
    if (readWrite && (KX_ControllerRescanPending || KX_NvmeRemovalPending)) {
        // Controllers come or go: nothing new starts until the rescan has rebuilt the drives.
        KX_PauseGlobalAdapter(0);
        KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
        KX_CompleteSrb(extension, srb);
        return FALSE;
    }
    std::memset(own, 0, sizeof(*own));
    own->Described = 1;
    if (view.DataTransferLength != 0 && view.DataBuffer != nullptr) {
        void* address = KX_SrbSystemAddress(extension, srb);
        if (address == nullptr) {
            KX_SrbSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
            KX_CompleteSrb(extension, srb);
            return FALSE;
        }
        own->SystemAddress = reinterpret_cast<uintptr_t>(address);
        own->DataLength = view.DataTransferLength;
    }
    if (readWrite && extension == KX_GlobalDeviceExtension) {
        return KX_BuildIoNvme(extension, &view, opcode);
    }
    KX_CountSubmitted(extension);
    return TRUE;
}

void* KX_HostRequestSrb(const KX_IOC* ioc)
{
    constexpr uint32_t kRequestDepth = 8;
    // A host request's tree is rooted in a top IOC (whose own pRequest is null), the core IOC
    // being the top IOC's first member; a split of a split names its parent's request.
    const KX_IOC* root = ioc;
    for (uint32_t depth = 0;
         depth < kRequestDepth && root->pRequest != nullptr && root->pRequest != root; ++depth) {
        root = root->pRequest;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(root);
    auto within = [at](const KX_TOP_IOC* table, uint32_t count) {
        const uintptr_t first = reinterpret_cast<uintptr_t>(table);
        return at >= first && at < first + sizeof(KX_TOP_IOC) * count &&
               (at - first) % sizeof(KX_TOP_IOC) == 0;
    };
    if (!within(KX_TopIocs, KX_TOP_IOC_STACK_SIZE) &&
        !within(KX_TopIocFast, KX_TOP_IOC_SLIST_SIZE)) {
        return nullptr;
    }
    return reinterpret_cast<const KX_TOP_IOC*>(root)->Top.Srb;
}
