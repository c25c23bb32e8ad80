// Completions of the NVMe fast path: the twins of the generic completion stages. They run on
// whichever processor completes an NVMe command, so every count is interlocked and only the
// completion that reaches the expected count goes on; what changes the configuration (marking
// a member failed) goes to the serialised context through the NVMe array callback DPC.

#include <atomic>

#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_runtime.h"

uint32_t KX_NVMeMemberReportsLost;

namespace {

void KX_SelectMember(KX_IOC* ioc, uint32_t member)
{
    ioc->Flags3 = (ioc->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | (member & KX_IOC_FLAG3_MEMBER_MASK);
}

void KX_ResumeNVMe(KX_IOC* child)
{
    child->Flags &= ~KX_IOC_FLAG_REMAPPING;
    child->Callback = child->pRemapCallback;
    child->Callback(child);
}

// A failed mirror read tries the other copies in turn, each once; after a medium error the
// copy that reads back good data is written over the bad sectors. True when the child went on.
bool KX_MirrorRetryReadNVMe(KX_IOC* child, KX_IOC_CALLBACK stage)
{
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const uint32_t copies = device->second_count != 0 ? device->second_count : 1;
    const bool medium = KX_IsMedium(child->Status);
    uint32_t member = child->Flags3 & KX_IOC_FLAG3_MEMBER_MASK;
    if (child->BbrRetries == 0) {
        child->FailedUnit = static_cast<uint16_t>(member);
    }
    if (child->BbrRetries + 1u >= copies) {
        return false;
    }
    for (uint32_t i = 1; i < copies; ++i) {
        member = (member + 1) % copies;
        if (member == child->FailedUnit) {
            break;
        }
        KX_SelectMember(child, member);
        if (KX_MapPieceAgain(child, stage) != 0) {
            continue;
        }
        child->BbrRetries += 1;
        child->Status = KX_STATUS_SUCCESS;
        if (medium) {
            child->pRemapCallback = stage;
            child->Flags |= KX_IOC_FLAG_REMAPPING;
            child->Callback = KX_GenericIoAttemptBBRFinishReadNVMe;
        } else {
            child->Callback = stage;
        }
        KX_DoBusIoNVMe(child);
        return true;
    }
    return false;
}

} // namespace

namespace {

// What KX_ReportMemberError needs of a failing child, kept while no carrier can be had.
struct KX_PENDING_MEMBER_REPORT {
    uint16_t Device;
    uint16_t Route;
    KX_DEVICE_HANDLE DeviceKey;
    uint64_t Lba;
    uint64_t WorkLba;
    uint32_t SectorCount;
    uint32_t ChildrenExpectedIo;
    uint32_t ChildrenCompletedIo;
    uint32_t Flags;
    uint32_t Flags3;
    uint32_t State;
    uint32_t Status;
    KX_CORE_LOGICAL_DEVICE* pLogicalDevice;
};

// Reports waiting for a carrier, oldest first: every failing child reports at most once a
// stage, and the NVMe pool's IOCs bound the children in flight.
constexpr uint32_t KX_PENDING_REPORTS = 512;
KX_PENDING_MEMBER_REPORT KX_PendingReports[KX_PENDING_REPORTS];
uint32_t KX_PendingReportHead;
uint32_t KX_PendingReportCount;
uint32_t KX_PendingReportLock;

template <typename Source>
void KX_FillCarrier(KX_IOC* carrier, const Source& from)
{
    carrier->Device = from.Device;
    carrier->Route = from.Route;
    carrier->DeviceKey = from.DeviceKey;
    carrier->Lba = from.Lba;
    carrier->SectorCount = from.SectorCount;
    carrier->WorkLba = from.WorkLba;
    carrier->ChildrenExpectedIo = from.ChildrenExpectedIo;
    carrier->ChildrenCompletedIo = from.ChildrenCompletedIo;
    carrier->Flags = from.Flags;
    carrier->Flags3 = from.Flags3;
    carrier->State = from.State;
    carrier->Status = from.Status;
    carrier->pLogicalDevice = from.pLogicalDevice;
    carrier->Callback = KX_ReportMemberError;
}

void KX_SendCarrier(KX_IOC* carrier)
{
    KX_QueueCallback2(carrier, KX_ReportMemberError);
    KX_IssueDpc2();
}

} // namespace

// The report of a failing member: a carrier IOC takes what KX_ReportMemberError needs of the
// child (which maps the carrier again to find the element: the child's route word was split
// by the bus start) and is run from the NVMe array callback DPC, which takes the interrupt lock
// itself. The carrier may come from below the pool's reserve: it is part of finishing a request
// in flight. With every NVMe IOC held, the report waits for the next one given back: a member
// left unmarked would go on serving reads it failed.
void KX_ReportMemberErrorNVMe(const KX_IOC* child)
{
    KX_SpinFlagAcquire(&KX_PendingReportLock);
    const bool queued = KX_PendingReportCount != 0;
    KX_SpinFlagRelease(&KX_PendingReportLock);
    KX_IOC* carrier = queued ? nullptr : KX_PopNVMeCarrierIoc();
    if (carrier != nullptr) {
        KX_FillCarrier(carrier, *child);
        KX_SendCarrier(carrier);
        return;
    }
    KX_SpinFlagAcquire(&KX_PendingReportLock);
    if (KX_PendingReportCount == KX_PENDING_REPORTS) {
        KX_SpinFlagRelease(&KX_PendingReportLock);
        std::atomic_ref<uint32_t>(KX_NVMeMemberReportsLost).fetch_add(1);
        KX_Trace("KX_ReportMemberErrorNVMe: no room for the report dev:%d\n", child->Device);
        return;
    }
    KX_PENDING_MEMBER_REPORT& r =
        KX_PendingReports[(KX_PendingReportHead + KX_PendingReportCount) % KX_PENDING_REPORTS];
    r = {child->Device,
         child->Route,
         child->DeviceKey,
         child->Lba,
         child->WorkLba,
         child->SectorCount,
         child->ChildrenExpectedIo,
         child->ChildrenCompletedIo,
         child->Flags,
         child->Flags3,
         child->State,
         child->Status,
         child->pLogicalDevice};
    KX_PendingReportCount += 1;
    KX_SpinFlagRelease(&KX_PendingReportLock);
    KX_Trace("KX_ReportMemberErrorNVMe: report of dev:%d waits for an IOC\n", child->Device);
    // An IOC given back meanwhile found the queue empty.
    KX_SendPendingMemberReports();
}

void KX_SendPendingMemberReports(void)
{
    // Read without the lock only as a hint: every IOC given back passes here.
    if (std::atomic_ref<uint32_t>(KX_PendingReportCount).load(std::memory_order_relaxed) == 0) {
        return;
    }
    for (;;) {
        KX_SpinFlagAcquire(&KX_PendingReportLock);
        if (KX_PendingReportCount == 0) {
            KX_SpinFlagRelease(&KX_PendingReportLock);
            return;
        }
        KX_IOC* carrier = KX_PopNVMeCarrierIoc();
        if (carrier == nullptr) {
            KX_SpinFlagRelease(&KX_PendingReportLock);
            return;
        }
        const KX_PENDING_MEMBER_REPORT r = KX_PendingReports[KX_PendingReportHead];
        KX_PendingReportHead = (KX_PendingReportHead + 1) % KX_PENDING_REPORTS;
        KX_PendingReportCount -= 1;
        KX_SpinFlagRelease(&KX_PendingReportLock);
        KX_FillCarrier(carrier, r);
        KX_SendCarrier(carrier);
    }
}

uint32_t KX_PendingMemberReports(void)
{
    KX_SpinFlagAcquire(&KX_PendingReportLock);
    const uint32_t count = KX_PendingReportCount;
    KX_SpinFlagRelease(&KX_PendingReportLock);
    return count;
}

// ---------------------------------------------------------------------------------------
// Bus I/O

void KX_DoBusIoNVMe(KX_IOC* ioc)
{
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_DoBusIoDoCallbackNVMe;
    ioc->StartTick = KX_TicksNow();
    KX_CallBusStartIo(ioc);
}

void KX_DoBusIoDoCallbackNVMe(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    ioc->Callback(ioc);
}

void KX_BusIoDoneNVMeQueued(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    KX_QueueCompletion(ioc);
    while (KX_RunNextCompletion()) {
    }
}

// ---------------------------------------------------------------------------------------
// Routes of a piece

void KX_GenericIoGetLockDoneReadNVMe(KX_IOC* record)
{
    record->SavedCount = record->SectorCount;
    record->pSavedChunk = record->pCurrentChunk;
    record->SavedIndex = record->ChunkIndex;
    record->SavedOffset = record->ChunkOffset;
    record->Callback = KX_GenericIoFinishIoUnbufferedNVMe;
    // Without a cache an absent piece has nothing to read: the direct completion reports it.
    if ((record->Flags & KX_IOC_FLAG_ABSENT) != 0 || record->Status != KX_STATUS_SUCCESS) {
        record->Flags |= KX_IOC_FLAG_ABSENT;
        record->Callback(record);
        return;
    }
    record->Chunk.EntryCount =
        static_cast<uint8_t>(KX_PiecesOf(record->SectorCount, record->Flags));
    KX_DoBusIoNVMe(record);
}

void KX_GenericIoGetLockDoneWriteNVMe(KX_IOC* record)
{
    if ((record->CachePolicy & KX_CACHE_POLICY_BYPASS) == 0) {
        KX_Trace("No Strategy\n");
        return;
    }
    // Taken first: the last child to complete frees the record and its children.
    KX_IOC* children[KX_IOC_MAX_CHILDREN];
    const uint32_t count = record->ChildrenExpectedIo;
    for (uint32_t j = 0; j < count; ++j) {
        KX_IOC* child = record->Children[j];
        children[j] = child;
        child->Callback = KX_GenericIoFinishIoUnbufferedNVMe;
        if (j != 0) {
            child->pCurrentChunk = record->pCurrentChunk;
            child->ChunkIndex = record->ChunkIndex;
            child->ChunkOffset = record->ChunkOffset;
        }
        child->SavedCount = child->SectorCount;
    }
    for (uint32_t j = 0; j < count; ++j) {
        KX_IOC* child = children[j];
        if ((child->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            child->Callback(child);
        } else {
            KX_DoBusIoNVMe(child);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Completion

void KX_GenericIoFinishIoUnbufferedNVMe(KX_IOC* child)
{
    KX_IOC* record = child->Children[0] != nullptr ? child->Children[0] : child;
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    const bool absent = (child->Flags & KX_IOC_FLAG_ABSENT) != 0;
    if (absent && child->Status == KX_STATUS_SUCCESS) {
        child->Status = KX_STATUS_IO_ERROR;
    }
    const bool read = (child->Flags & KX_IOC_FLAG_READ) != 0;
    if (child->Status != KX_STATUS_SUCCESS && !absent && child->BbrState == 0) {
        const bool medium = KX_IsMedium(child->Status);
        KX_Trace("FAIL at KX_GenericIoFinishIoUnbufferedNVMe() dev:%d blk:%d size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
        if (!(medium && KX_IsRedundantClass(device)) && child->Status != KX_STATUS_ABORTED) {
            KX_ReportMemberErrorNVMe(child);
        }
        if (read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
            if (KX_MirrorRetryReadNVMe(child, KX_GenericIoFinishIoUnbufferedNVMe)) {
                return;
            }
            if (device->State == KX_LD_STATE_OFFLINE) {
                // No copy is left to repair from: the read fails as one of a device gone.
                child->Status = KX_STATUS_DEVICE_OFFLINE;
            } else if (record == child && device->second_count > 1) {
                // No copy served the whole range: the sector loop, from the bad-block DPC.
                child->pRemapCallback = KX_GenericIoFinishIoUnbufferedNVMe;
                KX_QueueCallback3(child);
                KX_IssueDpc3();
                return;
            }
        }
    }
    // Read before the count: once this child is counted, another may end the record and free
    // it.
    const uint32_t expected = record->ChildrenExpectedIo;
    const uint32_t done = std::atomic_ref<uint32_t>(record->ChildrenCompletedIo).fetch_add(1) + 1;
    if (done < expected) {
        return;
    }
    KX_IOC* parent = record->pParent;
    if (!read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
        KX_FailCopiesThatMissedWrite(record->Children, record->ChildrenExpectedIo, true);
    }
    uint32_t failure = KX_STATUS_SUCCESS;
    const bool anyGood = KX_PieceChildrenOutcome(record, &failure);
    if (!anyGood) {
        const uint32_t status =
            read && KX_IsMedium(failure) ? KX_STATUS_MEDIUM_ERROR : KX_STATUS_IO_ERROR;
        std::atomic_ref<uint32_t>(parent->Status).store(status);
    }
    // A mirror write held its row's stripe lock: the next write over the row goes on.
    const bool locked = !read && device->RaidClass == KX_RAID_CLASS_MIRROR;
    KX_IOC* waiter = locked ? KX_NVMeReleaseStripeLock(record) : nullptr;
    const uint32_t flags2 = record->Flags2;
    KX_FreeNVMeIocFamily(record);
    // The PARENT's expected count is the pieces not yet ended, one more while pieces are still
    // being made: the one completion that takes it to 0 ends the PARENT, and nobody reads the
    // PARENT after counting it out.
    if (std::atomic_ref<uint32_t>(parent->ChildrenExpectedIo).fetch_sub(1) == 1) {
        parent->Callback(parent);
    }
    KX_NVMeRunStripeLockWaiter(waiter, flags2);
}

void KX_GenericIoParentDoneNVMe(KX_IOC* parent)
{
    if (!KX_NVMeUnlogWrite(parent)) {
        return;
    }
    KX_IOC* request = parent->pParent;
    const uint32_t status = std::atomic_ref<uint32_t>(parent->Status).load();
    if (request->Status == KX_STATUS_SUCCESS) {
        request->Status = status;
    }
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    KX_FreeNVMeCoreIoc(parent);
    if (request->Status != KX_STATUS_SUCCESS) {
        KX_Trace(">>>>>>> ERROR ReturnStatus:%d\n", request->Status);
    }
    KX_FastExitRoute (&KX_RouteTable[request->Device & 0xFF])(request);
}

// ---------------------------------------------------------------------------------------
// Medium-error repair of a mirror read

void KX_GenericIoAttemptBBRFinishReadNVMe(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_Trace("FAIL but continue rebuild KX_GenericIoAttemptBBRFinishReadNVMe() dev:%d blk:%d "
                 "size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba), child->SectorCount);
        // The next copy is tried by the completion stage (it counts the retries).
        child->Flags &= ~KX_IOC_FLAG_REMAPPING;
        child->Callback = child->pRemapCallback;
        if (KX_IsMedium(child->Status) && KX_MirrorRetryReadNVMe(child, child->pRemapCallback)) {
            return;
        }
        child->Callback(child);
        return;
    }
    KX_SelectMember(child, child->FailedUnit);
    if (KX_MapPieceAgain(child, child->pRemapCallback) != 0) {
        KX_ReportMemberErrorNVMe(child);
        child->Status = KX_STATUS_SUCCESS;
        KX_ResumeNVMe(child);
        return;
    }
    child->Flags &= ~KX_IOC_FLAG_READ;
    child->Flags |= KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE;
    child->Callback = KX_GenericIoAttemptBBRFinishWriteNVMe;
    KX_Trace("KX_GenericIoAttemptBBRFinishReadNVMe(WRITING) dev:%x lblk:%x pblk:%x size:%x\n",
             child->Device, static_cast<uint32_t>(child->WorkLba),
             static_cast<uint32_t>(child->Lba), child->SectorCount);
    KX_DoBusIoNVMe(child);
}

void KX_GenericIoAttemptBBRFinishWriteNVMe(KX_IOC* child)
{
    child->Flags &= ~(KX_IOC_FLAG_WRITE | KX_IOC_FLAG_REMAP_WRITE);
    child->Flags |= KX_IOC_FLAG_READ;
    // The data the request gets was read good from another copy: a failed write-back is the
    // failing copy's matter, reported as a member error, and not the request's.
    const uint32_t written = child->Status;
    child->Status = KX_STATUS_SUCCESS;
    if (written == KX_STATUS_SUCCESS) {
        KX_Trace("KX_GenericIoAttemptBBRFinishWriteNVMe() BBR Success dev:%d Lblk:%d Pblk:%d "
                 "size:%d\n",
                 child->Device, static_cast<uint32_t>(child->WorkLba),
                 static_cast<uint32_t>(child->Lba), child->SectorCount);
    } else {
        KX_Trace("KX_GenericIoAttemptBBRFinishWriteNVMe() BBR Failed\n");
        child->BbrState |= KX_BBR_STATE_TRIED;
        child->Status = written;
        KX_ReportMemberErrorNVMe(child);
        child->Status = KX_STATUS_SUCCESS;
    }
    KX_ResumeNVMe(child);
}
