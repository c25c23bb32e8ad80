// The generic I/O machines: every host read and write and every internal request through a
// logical device's start route is admitted, given one PARENT, cut into pieces of one cache
// line (or one stripe for the RAID5 machines), each piece locked on its cache tag and sent to
// its members, and completed through the device's exit route when every piece has reported.
// The copy-pair fork is here too.

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_divisor.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "kx_tunables.h"

KX_GENERIC_IO_STATISTICS KX_GenericStats;
KX_IOC* KX_GenericStartHead;
KX_IOC* KX_GenericStartTail;
KX_IOC* KX_InFlightParentHead;
KX_IOC* KX_InFlightParentTail;
uint32_t KX_MirrorLastLba[KX_MIRROR_LAST_LBA_ENTRIES];
uint32_t KX_MirrorNextMember;
uint32_t KX_DeviceWriteStarts[KX_LOGICAL_DEVICE_SLOTS];
uint32_t KX_DeferredFlushSwitch = 1;

namespace {

constexpr uint32_t KX_FLAG3_INTERNAL = KX_IOC_FLAG3_INTERNAL_REQUEST;
constexpr uint32_t KX_MIRROR_ROUND_MASK = 0xF;

uint32_t KX_MirrorRoundCounter;
// Pieces of running streams sent to one copy since the last switch.
uint32_t KX_MirrorRunCounter;

bool KX_IsRead(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_READ) != 0;
}

void KX_RaiseMax(uint32_t* max, uint32_t value)
{
    if (value > *max) {
        *max = value;
    }
}

void KX_AddInFlightParent(KX_IOC* parent)
{
    parent->pInFlightNext = nullptr;
    parent->pInFlightPrev = KX_InFlightParentTail;
    if (KX_InFlightParentTail == nullptr) {
        KX_InFlightParentHead = parent;
    } else {
        KX_InFlightParentTail->pInFlightNext = parent;
    }
    KX_InFlightParentTail = parent;
}

void KX_CountRequestEnd(KX_IOC* request)
{
    if (request->Signature != KX_IOC_SIGNATURE) {
        KX_GenericStats.HostRequestsInFlight -= 1;
    }
    KX_GenericStats.RequestsInFlight -= 1;
    if (KX_IsRead(request)) {
        KX_GenericStats.ReadsInFlight -= 1;
    } else {
        KX_GenericStats.WritesInFlight -= 1;
    }
}

void KX_MarkWriteIntent(KX_IOC* parent)
{
    KX_GenericStats.BitmapUpdates += 1;
    parent->SavedWorkLba = parent->WorkLba;
    parent->SavedCount = parent->SectorCount;
    uint64_t first = 0;
    uint64_t sectors = 0;
    KX_WriteIntentRange(parent->WorkLba, parent->SectorCount, &first, &sectors);
    parent->WorkLba = first;
    parent->SectorCount = static_cast<uint32_t>(sectors);
    parent->Callback = KX_GenericIoSetLogicalBitmapDone;
    KX_SetLogicalBitmap(parent);
}

// The member a mirror read starts on (see the read choice below).
uint32_t KX_MirrorFirstChoice(KX_IOC* parent, KX_CORE_LOGICAL_DEVICE* device, uint32_t row,
                              uint32_t lba, uint32_t copies, uint32_t size)
{
    if (device->PreferredElement != 0 && device->PreferredElement <= copies) {
        return device->PreferredElement - 1;
    }
    KX_READ_STREAM* stream = parent->pReadStream;
    const bool streaming = stream != nullptr && stream->Hits > KX_MirrorStreamThreshold;
    if (!streaming && parent->ChildrenExpectedIo <= 2) {
        if (KX_MirrorReadBalance == 0) {
            return KX_RemainderByCount(KX_MirrorNextMember + 1u, copies);
        }
        KX_MirrorRoundCounter = (KX_MirrorRoundCounter + 1) & KX_MIRROR_ROUND_MASK;
        if (KX_MirrorRoundCounter == 0) {
            return KX_RemainderByCount(KX_MirrorNextMember + 1u, copies);
        }
        uint32_t best = 0;
        uint32_t bestDistance = UINT32_MAX;
        for (uint32_t k = 0; k < copies; ++k) {
            const int32_t difference = static_cast<int32_t>(KX_MirrorLastLba[row + k] - lba);
            const uint32_t distance = difference < 0 ? 0u - static_cast<uint32_t>(difference)
                                                     : static_cast<uint32_t>(difference);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = k;
            }
        }
        return best;
    }
    // A running stream stays on its copy while it is short or the read load is light; a long
    // one under load moves on to the next copy, so that the copies share it.
    KX_MirrorRunCounter += 1;
    const uint32_t spans = device->first_count != 0 ? device->first_count : 1;
    if (stream != nullptr &&
        uint64_t{size} * KX_MirrorRunCounter >= uint64_t{spans} * KX_MirrorSpanFactor &&
        KX_ReadLoadProduct > KX_MirrorLoadThreshold) {
        KX_MirrorRunCounter = 0;
        const uint32_t member = KX_RemainderByCount(KX_MirrorNextMember + 1u, copies);
        stream->MirrorMember = member;
        return member;
    }
    return KX_RemainderByCount(KX_MirrorNextMember, copies);
}

// Chooses the copy a mirror read child goes to; every copy is tried before the child is given
// up as absent.
void KX_MirrorReadChoice(KX_IOC* parent, KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device,
                         bool* mapped)
{
    const uint32_t copies = device->second_count != 0 ? device->second_count : 1;
    const uint32_t shift = device->SectorIs4K ? 4 : 7;
    const uint32_t spans = device->first_count != 0 ? device->first_count : 1;
    const uint32_t lba = static_cast<uint32_t>(child->WorkLba);
    const uint32_t row = KX_RemainderByCount(lba >> shift, spans) * copies;
    uint32_t member =
        KX_MirrorReadsCheckedCopy(device, child->WorkLba, child->SectorCount)
            ? copies - 1
            : KX_MirrorFirstChoice(parent, device, row, lba, copies, child->SectorCount);
    for (uint32_t attempt = 0; attempt < copies; ++attempt) {
        if (attempt != 0) {
            member = KX_RemainderByCount(KX_MirrorNextMember + 1u, copies);
        }
        KX_MirrorNextMember = member;
        child->Flags3 = (child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | member;
        KX_MirrorLastLba[row + member] = lba;
        if (device->MapIo(child) == 0) {
            *mapped = true;
            return;
        }
    }
    child->Flags |= KX_IOC_FLAG_ABSENT;
}

// A mirror write the write-back cache takes has one child: the line holds the data and the
// flush writes it to every copy. Any copy in service maps it, so that a failed first copy
// does not refuse writes the other copies take.
bool KX_MapHeldMirrorWrite(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t copies = device->second_count != 0 ? device->second_count : 1;
    for (uint32_t member = 0; member < copies; ++member) {
        child->Flags3 = (child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | member;
        if (device->MapIo(child) == 0) {
            return true;
        }
    }
    child->Flags |= KX_IOC_FLAG_ABSENT;
    return false;
}

// Piece size: one cache line, or the stripe pieces of a parity device.
uint32_t KX_PieceSize(KX_IOC* parent, KX_CORE_LOGICAL_DEVICE* device, KX_IOC_CALLBACK* launch)
{
    const uint64_t unit = (parent->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint64_t lba = parent->Lba;
    const uint64_t remaining = parent->SectorCount;
    *launch = nullptr;
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        const uint64_t members = parent->RowMembers;
        const uint64_t stripe = (members > 1 ? members - 1 : 1) * unit;
        if ((parent->Flags & KX_IOC_FLAG_WRITE) != 0) {
            const bool writeBack = (parent->CachePolicy & KX_CACHE_POLICY_WRITE_BACK) != 0;
            if (lba % stripe == 0 && remaining >= stripe && !writeBack) {
                KX_GenericStats.FullStripeWrites += 1;
                *launch = KX_UncachedStripeWriteDoneGetIocs;
                return static_cast<uint32_t>(stripe);
            }
            if (!writeBack) {
                const uint64_t k = lba - lba % unit;
                const uint64_t stripeEnd = k - k % stripe + stripe;
                const uint64_t j = stripeEnd < lba + remaining ? stripeEnd : lba + remaining;
                const uint64_t jUp = (j + unit - 1) / unit * unit;
                const uint64_t m = (jUp - k) / unit;
                const uint64_t cost = (members - m) + 1 + (k != lba ? 1 : 0) +
                                      (jUp != lba + remaining ? 1 : 0) + (m > 1 ? 1 : 0);
                const bool reconstruct = (device->Options & KX_OPTION_RECONSTRUCT_WRITES) != 0 &&
                                         (parent->Flags & KX_IOC_FLAG_PARTNER) == 0;
                if (reconstruct || cost < 4 * m) {
                    *launch = KX_UncachedRMWStripeDoneGetIocs;
                    return static_cast<uint32_t>(j - lba);
                }
                *launch = KX_UncachedNonStripeWriteDoneGetIocs;
            }
        } else if ((KX_OsServices->OrderedMemMove != 0 || device->State == KX_LD_STATE_CRITICAL) &&
                   (parent->Flags & KX_IOC_FLAG_READ_AHEAD) == 0) {
            const uint64_t stripeEnd = lba - lba % stripe + stripe;
            const uint64_t h = stripeEnd < lba + remaining ? stripeEnd : lba + remaining;
            if ((h - 1) / unit != lba / unit) {
                *launch = KX_StripeReadDoneGetIocs;
                return static_cast<uint32_t>(h - lba);
            }
        }
    }
    const uint64_t inUnit = unit - (lba & (unit - 1));
    return static_cast<uint32_t>(remaining < inUnit ? remaining : inUnit);
}

} // namespace

// The write-intent bitmap covers every region the write touches, the one its last sector
// lies in included.
void KX_WriteIntentRange(uint64_t lba, uint32_t count, uint64_t* first, uint64_t* sectors)
{
    const uint64_t start = lba - lba % KX_WRITE_INTENT_SECTORS;
    const uint64_t last = lba + (count == KX_IOC_WHOLE_DEVICE || count == 0 ? 1 : count) - 1;
    const uint64_t end = last - last % KX_WRITE_INTENT_SECTORS + KX_WRITE_INTENT_SECTORS;
    *first = start;
    *sectors = end - start;
}

// Write-hole log: a redundant write holds an entry naming its range until it ends, so that
// after a crash the rows it may have left inconsistent are known. Entries restored at start-up
// are not handed out, so the free part can run dry; the write then goes on unlogged rather than
// take an entry that is not free.
void KX_LogRedundantWrite(KX_IOC* parent, const KX_CORE_LOGICAL_DEVICE* device)
{
    parent->pIoLogEntry = nullptr;
    if (KX_DoLogIos == 0 || KX_IoLogStack == nullptr) {
        return;
    }
    if (KX_IoLogFreeCount == 0) {
        KX_GenericStats.UnloggedWrites += 1;
        KX_Trace("KX_GenericIoStart: no free I/O-log entry, write of blk:%d size:%d unlogged\n",
                 static_cast<uint32_t>(parent->Lba), parent->SectorCount);
        return;
    }
    KX_IO_LOG_ENTRY* slot = KX_IoLogStack[KX_IoLogStackTop];
    KX_IoLogStackTop -= 1;
    KX_IoLogFreeCount -= 1;
    KX_IO_LOG_ENTRY entry = {device->Id.DeviceID, parent->Lba, parent->SectorCount};
    KX_OsServices->CopyMemory(slot, &entry, KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                              KX_OsServices->StackMemoryId, sizeof(entry));
    parent->pIoLogEntry = slot;
}

void KX_StartPieceChild(KX_IOC* child, const KX_IOC* parent, KX_CORE_LOGICAL_DEVICE* device,
                        uint32_t policy, uint32_t size)
{
    child->pRequest = parent->pRequest;
    child->pLogicalDevice = device;
    child->CachePolicy = policy;
    child->Flags3 = parent->Flags3;
    child->ChildrenCompletedIo = 0;
    child->SectorCount = size;
    child->Status = KX_STATUS_SUCCESS;
    child->Flags = parent->Flags;
    child->Lba = parent->Lba;
    child->WorkLba = parent->Lba;
    child->DeviceKey = parent->DeviceKey;
    child->BbrState = 0;
    child->BbrRetries = 0;
    // A write-hole log entry in battery-backed memory is released when the write ends: the
    // member writes must be on the media by then, or a power failure leaves copies or parity
    // apart with nothing naming the range.
    if ((parent->Flags & KX_IOC_FLAG_WRITE) != 0 && parent->pIoLogEntry != nullptr &&
        KX_BatteryIsOk != 0) {
        child->Flags2 |= KX_IOC_FLAG2_FORCED_WRITE;
    }
}

bool KX_MapPieceChild(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, uint32_t member)
{
    child->Flags3 = (child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | member;
    if (device->MapIo(child) != 0) {
        child->Flags |= KX_IOC_FLAG_ABSENT;
        return false;
    }
    return true;
}

uint32_t KX_SectorBytes(uint32_t flags)
{
    return (flags & KX_IOC_FLAG_4K) != 0 ? 4096u : 512u;
}

uint32_t KX_PiecesOf(uint32_t sectors, uint32_t flags)
{
    const uint32_t shift = KX_PieceShift(flags);
    return static_cast<uint32_t>((static_cast<uint64_t>(sectors) + (1u << shift) - 1) >> shift);
}

void KX_AdvanceCursor(KX_SG_CHUNK** chunk, uint32_t* index, uint32_t* offset, uint64_t bytes)
{
    while (bytes != 0 && *chunk != nullptr) {
        const uint32_t length = (*chunk)->Entry[*index].Length;
        const uint64_t left = length > *offset ? length - *offset : 0;
        if (left > bytes) {
            *offset += static_cast<uint32_t>(bytes);
            return;
        }
        bytes -= left;
        *offset = 0;
        *index += 1;
        if (*index >= KX_SG_CHUNK_ENTRIES) {
            *index = 0;
            *chunk = (*chunk)->pNext;
        }
    }
}

bool KX_WriteInFlightOver(uint32_t handle, uint64_t lba, uint64_t count)
{
    for (const KX_IOC* parent = KX_InFlightParentHead; parent != nullptr;
         parent = parent->pInFlightNext) {
        const KX_IOC* request = parent->pParent;
        if (KX_IsRead(parent) || request == nullptr || (parent->Device & 0xFF) != handle) {
            continue;
        }
        if (request->Lba < lba + count && lba < request->Lba + request->SectorCount) {
            return true;
        }
    }
    return false;
}

void KX_RemoveInFlightParent(KX_IOC* parent)
{
    if (parent->pInFlightPrev == nullptr) {
        KX_InFlightParentHead = parent->pInFlightNext;
    } else {
        parent->pInFlightPrev->pInFlightNext = parent->pInFlightNext;
    }
    if (parent->pInFlightNext == nullptr) {
        KX_InFlightParentTail = parent->pInFlightPrev;
    } else {
        parent->pInFlightNext->pInFlightPrev = parent->pInFlightPrev;
    }
    parent->pInFlightPrev = nullptr;
    parent->pInFlightNext = nullptr;
    KX_SectorsInFlight -= parent->RequestCount;
}

// ---------------------------------------------------------------------------------------
// Start route, admission and the generic start

void KX_StartGenericIo(KX_IOC* request, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    KX_GenericStats.RequestsInFlight += 1;
    KX_RaiseMax(&KX_GenericStats.MostRequestsInFlight, KX_GenericStats.RequestsInFlight);
    if (request->StartTick == 0) {
        request->StartTick = KX_Ticks;
    }
    if (KX_IsRead(request)) {
        KX_GenericStats.ReadsInFlight += 1;
    } else {
        if (KX_SequentialBurstHoldOn != 0 && (request->Flags & KX_IOC_FLAG_SEQUENTIAL) != 0) {
            KX_SeqWriteSectors += request->SectorCount;
            if (KX_SeqWriteSectors > KX_SequentialBurstSectors && KX_BusIoOutstanding > 3) {
                KX_SeqWriteSectors = 0;
                KX_SequentialBurstHold = 1;
            }
        } else {
            KX_SequentialBurstHold = 0;
        }
        KX_GenericStats.WritesInFlight += 1;
        KX_DeviceWriteStarts[request->Device & 0xFF] += 1;
    }
    request->pSavedCallback = request->Callback;
    request->SavedFlags = request->Flags;
    request->Callback = KX_GenericIoSplit;
    KX_AddActiveIoc(request, KX_IOC_RELATION_EXTERNAL);
    request->Status = KX_STATUS_SUCCESS;
    // A plain read may be one that valid lines serve whole (kx_io_generic_hit.cpp); the test
    // of the flags here spares every other request the call.
    if ((request->Flags & ~KX_IOC_FLAG_4K) == KX_IOC_FLAG_READ && KX_GenericIoReadHit(request)) {
        return;
    }
    // Only the head of the generic start queue is admitted: a PARENT that waits for its turn
    // would hold a block that the head may need for its pieces, and with every block held so
    // nothing could move again. Requests still get blocks and tag locks in arrival order.
    request->pStartNext = nullptr;
    if (KX_GenericStartHead != nullptr) {
        KX_GenericStartTail->pStartNext = request;
        KX_GenericStartTail = request;
        return;
    }
    KX_GenericStartHead = request;
    KX_GenericStartTail = request;
    KX_GetIocReserved(request, &request->pReservedIoc);
}

void KX_GenericIoSplit(KX_IOC* request)
{
    if ((request->Flags & KX_IOC_FLAG_THROTTLE) == 0) {
        KX_GenericIoStart(request);
        return;
    }
    KX_IOC* admitted = request->pReservedIoc;
    admitted->pRequest = request;
    admitted->Callback = KX_GenericIoSplitResume;
    KX_DoThrottle(admitted);
}

void KX_GenericIoSplitResume(KX_IOC* admitted)
{
    KX_GenericIoStart(admitted->pRequest);
}

uint32_t KX_SeqWriteSectors;

void KX_StartParentFromRequest(KX_IOC* parent, KX_IOC* request)
{
    parent->ChildrenExpectedIo = 1;
    parent->ChildrenCompletedIo = 0;
    parent->Status = KX_STATUS_SUCCESS;
    parent->Device = request->Device;
    parent->Route = request->Route;
    parent->Flags = request->Flags;
    parent->SectorCount = request->SectorCount;
    parent->Lba = request->Lba;
    parent->pCurrentChunk = request->pCurrentChunk;
    parent->ChunkIndex = request->ChunkIndex;
    parent->ChunkOffset = request->ChunkOffset;
    parent->Timeout = request->Timeout;
    parent->pParent = request;
}

void KX_GenericIoStart(KX_IOC* request)
{
    KX_IOC* parent = request->pReservedIoc;
    KX_StartParentFromRequest(parent, request);
    parent->DeviceKey.Internal = request->Device;
    parent->DeviceKey.Route = request->Route;
    parent->pRequest = request;
    parent->WorkLba = request->Lba;
    parent->Chunk.MemoryId = request->pCurrentChunk != nullptr ? request->pCurrentChunk->MemoryId
                                                               : request->Chunk.MemoryId;
    KX_CORE_LOGICAL_DEVICE* own = KX_LogicalDevices[request->Device & 0xFF];
    const KX_IOC* owner = request->pRequest;
    if ((owner == nullptr || owner == request || owner->Device == KX_IOC_DEVICE_MANAGEMENT) &&
        own != nullptr && own->SectorIs4K != 0) {
        parent->Flags |= KX_IOC_FLAG_4K;
    }
    parent->RequestCount = parent->SectorCount;
    KX_AddInFlightParent(parent);
    if (request->Signature == KX_IOC_SIGNATURE) {
        parent->Flags3 = request->Flags3;
    } else {
        KX_GenericStats.HostRequestsInFlight += 1;
        KX_RaiseMax(&KX_GenericStats.MostHostRequestsInFlight,
                    KX_GenericStats.HostRequestsInFlight);
        parent->Flags3 = 0;
    }
    parent->Callback = KX_GenericIoGenChild;
    parent->pReadStream = nullptr;
    parent->pIoLogEntry = nullptr;
    const bool internal = (parent->Flags3 & KX_FLAG3_INTERNAL) != 0;
    // Streams steer read-ahead, a mirror's choice of copy and a parity array's pre-read; an
    // array with none of these has no use for one.
    if (!internal && KX_IsRead(parent) && KX_ReadAheadEnabled != 0 && own != nullptr &&
        own->Partner == nullptr &&
        (KX_IsRedundantClass(own) || (own->CachePolicy & KX_CACHE_POLICY_READ_AHEAD) != 0)) {
        parent->pReadStream = KX_MatchReadStream(request->Lba, request->SectorCount);
    }
    if (!internal && !KX_IsRead(parent)) {
        KX_GenericStats.NonReadsStarted += 1;
    }
    if (KX_SetIocCachePolicy(parent) == KX_LD_STATE_OFFLINE) {
        KX_RemoveInFlightParent(parent);
        KX_ActiveBuffers -= KX_IocBufferCount(request);
        request->pReservedIoc = nullptr;
        KX_FreeIocRaw(parent);
        request->Callback = request->pSavedCallback;
        request->Flags = request->SavedFlags;
        request->Status = KX_STATUS_IO_ERROR;
        KX_CountRequestEnd(request);
        KX_RemoveActiveIoc(request);
        KX_StartQueueNext();
        KX_RouteTable[request->Device & 0xFF].ExitIo(request);
        return;
    }
    KX_AddActiveIoc(parent, KX_IOC_RELATION_PARENT);
    KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
    if (!internal && !KX_IsRead(parent) && device != nullptr && KX_IsRedundantClass(device)) {
        if (!KX_IsLogicalDeviceDegraded(device)) {
            KX_MarkWriteIntent(parent);
            return;
        }
        KX_LogRedundantWrite(parent, device);
    }
    if (KX_ReadAheadEnabled != 0 && parent->pReadStream != nullptr && KX_IsRead(parent) &&
        parent->SectorCount < KX_ReadAheadMaxRequest && device != nullptr &&
        (KX_DeviceCachePolicy(device) & KX_CACHE_POLICY_READ_AHEAD) != 0 &&
        parent->WorkLba >= KX_CachedStartsAt) {
        KX_CacheReadAhead(parent);
    }
    KX_AllocIocs(parent, parent->Children, parent->PieceChildren);
}

uint32_t KX_GuardDataAlignment(const KX_IOC* ioc, uint32_t policy)
{
    if (!KX_DataMisaligned(ioc)) {
        return policy;
    }
    KX_GenericStats.MisalignedRequests += 1;
    return (policy & ~KX_CACHE_POLICY_BYPASS) | KX_CACHE_POLICY_CACHED;
}

namespace {

void KX_GenericIoBitmapSettled(KX_IOC* parent)
{
    parent->Callback = KX_GenericIoGenChild;
    KX_LogRedundantWrite(parent, parent->pLogicalDevice);
    KX_AllocIocs(parent, parent->Children, parent->PieceChildren);
}

} // namespace

void KX_GenericIoSetLogicalBitmapDone(KX_IOC* parent)
{
    parent->WorkLba = parent->SavedWorkLba;
    parent->SectorCount = parent->SavedCount;
    // A failed bitmap step does not stop the write.
    parent->Status = KX_STATUS_SUCCESS;
    // But the bitmap lives on the first member alone: when its image could not be written,
    // that member is failing, and a boot before its failure is committed takes it back as
    // current, with a bitmap that calls this region clean while the copies differ. The
    // copies may part only once the failure is on the disks.
    KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
    if (device != nullptr && KX_BitmapImageBehind(device)) {
        parent->Callback = KX_GenericIoBitmapSettled;
        if (KX_WaitForFailureCommit(parent)) {
            return;
        }
    }
    KX_GenericIoBitmapSettled(parent);
}

// ---------------------------------------------------------------------------------------
// Child generation

void KX_GenericIoGenChild(KX_IOC* parent)
{
    if (parent->ChildrenExpectedIo == 1) {
        parent->Status = KX_STATUS_SUCCESS;
    }
    KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
    const uint32_t perPiece = parent->PieceChildren != 0 ? parent->PieceChildren : 1;
    KX_IOC* record = parent->Children[0];
    if (device == nullptr || record == nullptr) {
        // The pool refused the children: the request ends with what it has.
        parent->Callback = KX_GenericIoParentDone;
        parent->ChildrenExpectedIo -= 1;
        if (parent->Status == KX_STATUS_SUCCESS) {
            parent->Status = KX_STATUS_NO_MEMORY;
        }
        if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
            KX_ScheduleCallback(parent);
        }
        if ((parent->Flags & KX_IOC_FLAG_READ_AHEAD) == 0) {
            KX_StartQueueNext();
        }
        return;
    }
    KX_IOC_CALLBACK launch = nullptr;
    const uint32_t size = KX_PieceSize(parent, device, &launch);
    parent->SectorCount -= size;
    record->ChildCount = perPiece;
    record->Status = KX_STATUS_SUCCESS;
    for (uint32_t j = 0; j < perPiece; ++j) {
        record->Children[j] = parent->Children[j];
        parent->Children[j]->Children[0] = record;
    }
    KX_AddActiveIoc(record, KX_IOC_RELATION_CHILD);
    parent->ChildrenExpectedIo += 1;
    record->PieceChildren = parent->PieceChildren;
    record->RowMembers = parent->RowMembers;
    record->ChildrenExpectedIo = perPiece;
    record->ChildrenCompletedIo = 0;
    bool mapped = false;
    const bool read = KX_IsRead(parent);
    for (uint32_t j = 0; j < perPiece; ++j) {
        KX_IOC* child = record->Children[j];
        KX_StartPieceChild(child, parent, device, parent->CachePolicy, size);
        if (read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
            KX_MirrorReadChoice(parent, child, device, &mapped);
            continue;
        }
        if (!read && perPiece == 1 && device->RaidClass == KX_RAID_CLASS_MIRROR) {
            mapped = KX_MapHeldMirrorWrite(child, device) || mapped;
            continue;
        }
        if (KX_MapPieceChild(child, device, read ? 0u : j)) {
            mapped = true;
        }
    }
    record->pCurrentChunk = parent->pCurrentChunk;
    record->ChunkIndex = parent->ChunkIndex;
    record->ChunkOffset = parent->ChunkOffset;
    record->pCallerChunk = parent->pCurrentChunk;
    record->pParent = parent;
    if (!mapped && device->RaidClass != KX_RAID_CLASS_PARITY) {
        record->Flags |= KX_IOC_FLAG_ABSENT;
        record->Status = KX_STATUS_IO_ERROR;
    }
    if (parent->SectorCount != 0) {
        parent->Lba += size;
        KX_AdvanceCursor(&parent->pCurrentChunk, &parent->ChunkIndex, &parent->ChunkOffset,
                         static_cast<uint64_t>(size) * KX_SectorBytes(parent->Flags));
    } else {
        parent->Callback = KX_GenericIoParentDone;
        parent->ChildrenExpectedIo -= 1;
        record->Flags |= KX_IOC_FLAG_LAST_UNIT;
    }
    if ((record->CachePolicy &
         (KX_CACHE_POLICY_CACHED | KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD)) != 0) {
        record->Chunk.MemoryId = KX_DataMemoryId;
        record->Chunk.EntryCount = static_cast<uint8_t>(KX_PiecesOf(size, record->Flags));
    } else {
        record->Chunk.MemoryId = parent->Chunk.MemoryId;
    }
    record->Callback = read ? KX_GenericIoGetLockDoneRead : KX_GenericIoGetLockDoneWrite;
    const bool more = parent->SectorCount != 0;
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        if (!read && launch == KX_UncachedStripeWriteDoneGetIocs) {
            record->Callback = launch;
            KX_AllocIocs(record, record->Children, parent->RowMembers);
        } else if (!read && launch == KX_UncachedRMWStripeDoneGetIocs) {
            record->Callback = launch;
            KX_AllocIocs(record, record->Children, parent->RowMembers);
        } else if (!read && launch == KX_UncachedNonStripeWriteDoneGetIocs) {
            record->Callback = launch;
            KX_AllocIocs(record, record->Children, 2);
        } else if (read && launch == KX_StripeReadDoneGetIocs) {
            if (parent->pReadStream != nullptr &&
                (record->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0) {
                KX_StartStripePreRead(record);
            }
            record->Callback = launch;
            KX_AllocIocs(record, record->Children, parent->RowMembers);
        } else {
            if (read && parent->pReadStream != nullptr &&
                (record->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0) {
                KX_StartStripePreRead(record);
            }
            KX_LockCacheTag(record);
        }
    } else {
        KX_LockCacheTagPastUnmap(record);
    }
    if (more) {
        KX_AllocIocs(parent, parent->Children, perPiece);
    } else if ((parent->Flags & KX_IOC_FLAG_READ_AHEAD) == 0) {
        // A read-ahead parent never stood in the generic start queue: it must not end the
        // turn of the request at its head.
        KX_StartQueueNext();
    }
}

// ---------------------------------------------------------------------------------------
// Routes of a locked piece

namespace {

// Sub-blocks [first, first + count) of the line a piece touches.
void KX_PieceSubBlocks(const KX_IOC* record, uint32_t* first, uint32_t* count)
{
    const uint32_t shift = KX_PieceShift(record->Flags);
    const uint64_t lba = record->WorkLba;
    *first = static_cast<uint32_t>((lba >> shift) % KX_TAG_SUB_BLOCKS);
    uint32_t e = static_cast<uint32_t>(((lba + record->SectorCount + (1u << shift) - 1) >> shift) %
                                       KX_TAG_SUB_BLOCKS);
    if (e == 0) {
        e = KX_TAG_SUB_BLOCKS;
    }
    *count = e > *first ? e - *first : 1;
}

bool KX_TagHasDirty(const KX_CACHE_TAG* tag)
{
    for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
        if (tag->Image.DirtyMask[i] != 0) {
            return true;
        }
    }
    return false;
}

// Points the piece's own chunk at the tag's buffers of its sub-blocks (null where the tag has
// none); answers how many of them are wholly valid.
uint32_t KX_ChunkFromTag(KX_IOC* record, const KX_CACHE_TAG* tag, uint32_t first, uint32_t count)
{
    uint32_t full = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint64_t address = tag != nullptr ? tag->Image.Buffer[first + j] : 0;
        record->Chunk.Entry[j].Address = address;
        record->Chunk.Entry[j].Length = address != 0 ? KX_DATA_BUFFER_SIZE : 0;
        if (address != 0 && tag->ValidMask[first + j] == KX_SubBlockFullMask) {
            full += 1;
        }
    }
    record->Chunk.MemoryId = KX_DataMemoryId;
    record->Chunk.EntryCount = static_cast<uint8_t>(count);
    record->Chunk.pNext = nullptr;
    return full;
}

bool KX_ChunkComplete(const KX_IOC* record, uint32_t count)
{
    for (uint32_t j = 0; j < count; ++j) {
        if (record->Chunk.Entry[j].Address == 0) {
            return false;
        }
    }
    return true;
}

void KX_SaveCursor(KX_IOC* record)
{
    record->SavedCount = record->SectorCount;
    record->pSavedChunk = record->pCurrentChunk;
    record->SavedIndex = record->ChunkIndex;
    record->SavedOffset = record->ChunkOffset;
}

} // namespace

void KX_GenericIoGetLockDoneRead(KX_IOC* record)
{
    KX_CACHE_TAG* tag = record->pTag;
    KX_CORE_LOGICAL_DEVICE* device = record->pLogicalDevice;
    if (device->RaidClass == KX_RAID_CLASS_PARITY && device->MapIo(record) != 0) {
        record->Flags |= KX_IOC_FLAG_ABSENT;
    }
    const bool dirty = KX_TagHasDirty(tag);
    const bool absent = (record->Flags & KX_IOC_FLAG_ABSENT) != 0;
    const bool readAheadTag = tag != nullptr && (tag->Flags & KX_TAG_READ_AHEAD) != 0;
    const bool readAhead = (record->Flags & KX_IOC_FLAG_READ_AHEAD) != 0;
    const bool cached =
        (record->CachePolicy & (KX_CACHE_POLICY_CACHED | KX_CACHE_POLICY_READ_AHEAD)) != 0;
    // A parity piece whose member is missing takes the buffered route: a line that holds its
    // sectors serves them, and otherwise the buffered stages rebuild it from the span.
    const bool direct = !cached && !absent && !readAhead && !dirty && !readAheadTag &&
                        record->Status == KX_STATUS_SUCCESS && KX_OsServices->OrderedMemMove == 0;
    if (direct || (absent && device->RaidClass != KX_RAID_CLASS_PARITY && !dirty &&
                   (record->CachePolicy & KX_CACHE_POLICY_BYPASS) != 0)) {
        if ((record->CachePolicy & (KX_CACHE_POLICY_BYPASS | KX_CACHE_POLICY_CACHED)) == 0) {
            KX_Trace("No Strategy\n");
            return;
        }
        KX_GenericStats.ReadChildrenStarted += 1;
        KX_SaveCursor(record);
        record->Chunk.EntryCount =
            static_cast<uint8_t>(KX_PiecesOf(record->SectorCount, record->Flags));
        if ((record->Flags & KX_IOC_FLAG_DROP_TAG_BUFFERS) != 0 && tag != nullptr) {
            KX_ReleaseTagBuffers(tag);
        }
        record->Callback = KX_GenericIoFinishIoUnbuffered;
        if (absent) {
            KX_ScheduleCallback(record);
            return;
        }
        KX_DoPieceBusIo(record);
        return;
    }
    // Buffered: the piece works on whole sub-blocks of the tag's buffers.
    uint32_t first = 0;
    uint32_t count = 0;
    KX_PieceSubBlocks(record, &first, &count);
    uint32_t full = KX_ChunkFromTag(record, tag, first, count);
    KX_SaveCursor(record);
    const bool served = record->WorkLba >= KX_CachedStartsAt;
    if (full != count && served && tag != nullptr && KX_TagRangeValid(record) != 0 &&
        KX_ChunkComplete(record, count)) {
        full = count;
    }
    const uint32_t spb = (record->Flags & KX_IOC_FLAG_4K) != 0 ? 4 : 32;
    record->SectorCount = count * spb;
    record->CachePolicy &= ~(KX_CACHE_POLICY_HIT | KX_CACHE_POLICY_MERGE_DIRTY);
    record->Lba &= ~static_cast<uint64_t>(spb - 1);
    record->Callback = KX_GenericIoBufferedReadGetBuffersDone;
    if (!readAhead) {
        KX_GenericStats.ReadChildrenStarted += 1;
    }
    if (full == count && served) {
        if (!readAhead) {
            if (readAheadTag) {
                KX_CacheStats.ReadAheadTagHits += 1;
            } else {
                KX_CacheStats.BufferedReadHits += 1;
            }
        }
        record->CachePolicy |= KX_CACHE_POLICY_HIT;
        record->Flags &= ~KX_IOC_FLAG_ABSENT;
        record->pCurrentChunk = &record->Chunk;
        record->ChunkIndex = 0;
        record->ChunkOffset = 0;
        record->Status = KX_STATUS_SUCCESS;
        KX_GenericIoTransferBufferedReadData(record);
        return;
    }
    if (dirty) {
        // The member read must not land in buffers that hold dirty sectors: fresh buffers, and
        // the dirty sectors merged over them afterwards.
        record->CachePolicy |= KX_CACHE_POLICY_MERGE_DIRTY;
        KX_GetDataMemoryBlocking(record, &record->Chunk, count, 0, nullptr);
        return;
    }
    if (KX_ChunkComplete(record, count)) {
        KX_ScheduleCallback(record);
        return;
    }
    KX_GetDataMemoryBlocking(record, &record->Chunk, count, 1, nullptr);
}

void KX_GenericIoGetLockDoneWrite(KX_IOC* record)
{
    if (record->pLogicalDevice->RaidClass == KX_RAID_CLASS_PARITY &&
        KX_R5WriteBackHoldForWriteHole(record)) {
        return;
    }
    KX_CACHE_TAG* tag = record->pTag;
    if (KX_TagHasDirty(tag)) {
        // The write joins the line's cached data; a line with dirty data is never bypassed.
        record->CachePolicy |= KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_CACHED;
    }
    if ((record->CachePolicy & (KX_CACHE_POLICY_CACHED | KX_CACHE_POLICY_WRITE_BACK)) != 0 &&
        tag != nullptr) {
        uint32_t first = 0;
        uint32_t count = 0;
        KX_PieceSubBlocks(record, &first, &count);
        KX_ChunkFromTag(record, tag, first, count);
        record->SavedCount = record->SectorCount;
        record->Callback = KX_GenericIoStartBufferedWrite;
        // A hit on a clean line takes no buffer, but it puts the line's buffers out of reach
        // until a flush as surely as new ones: both are held to the parity flushes' reserve.
        if (record->pLogicalDevice->RaidClass == KX_RAID_CLASS_PARITY &&
            KX_R5WriteBackWaitForBuffers(record, first, count)) {
            return;
        }
        if (KX_ChunkComplete(record, count)) {
            if ((record->CachePolicy & KX_CACHE_POLICY_WRITE_BACK) != 0) {
                KX_CacheStats.WriteBackHits += 1;
            }
            KX_ScheduleCallback(record);
            return;
        }
        KX_GetDataMemoryBlocking(record, &record->Chunk, count, 1, nullptr);
        return;
    }
    if ((record->CachePolicy & KX_CACHE_POLICY_BYPASS) == 0) {
        KX_Trace("No Strategy\n");
        return;
    }
    if ((record->Flags & KX_IOC_FLAG_DROP_TAG_BUFFERS) != 0 && tag != nullptr) {
        KX_ReleaseTagBuffers(tag);
    }
    const uint32_t children = record->ChildrenExpectedIo;
    for (uint32_t j = 0; j < children; ++j) {
        KX_IOC* child = record->Children[j];
        child->Callback = KX_GenericIoFinishIoUnbuffered;
        if (j != 0) {
            child->pCurrentChunk = record->pCurrentChunk;
            child->ChunkIndex = record->ChunkIndex;
            child->ChunkOffset = record->ChunkOffset;
        }
        child->SavedCount = child->SectorCount;
        if ((child->Flags & KX_IOC_FLAG_ABSENT) != 0) {
            KX_ScheduleCallback(child);
        } else {
            KX_DoPieceBusIo(child);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Completion

void KX_GenericIoParentDone(KX_IOC* parent)
{
    if ((parent->Flags & KX_IOC_FLAG_READ_AHEAD) != 0) {
        KX_ReadAheadHold = 0;
        KX_READ_STREAM* stream = parent->pReadStream;
        if (stream != nullptr) {
            // Lines complete out of order: the position only moves forward.
            if (stream->Step + parent->Lba > stream->ReadAheadLba) {
                stream->ReadAheadLba = stream->Step + parent->Lba;
            }
        }
        KX_RemoveActiveIoc(parent);
        KX_FreeIoc(parent);
        return;
    }
    KX_IOC* request = parent->pParent;
    if (request->Status == KX_STATUS_SUCCESS) {
        request->Status = parent->Status;
    }
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    KX_RemoveActiveIoc(parent);
    if (KX_DoLogIos != 0 && parent->pIoLogEntry != nullptr) {
        KX_ClearIoLogEntry(parent->pIoLogEntry);
        parent->pIoLogEntry = nullptr;
    }
    KX_RemoveInFlightParent(parent);
    KX_ActiveBuffers -= KX_IocBufferCount(request);
    request->pReservedIoc = nullptr;
    KX_FreeIocRaw(parent);
    KX_GenericIoEndRequest(request);
}

void KX_GenericIoEndRequest(KX_IOC* request)
{
    KX_RemoveActiveIoc(request);
    KX_CountRequestEnd(request);
    KX_RaiseMax(&KX_GenericStats.LargestLatency, KX_TickDistance(request->StartTick, KX_Ticks));
    KX_GenericStats.LastRoute = request->Route;
    KX_GenericStats.LastDevice = static_cast<uint16_t>(request->Device - 1);
    if (request->Status != KX_STATUS_SUCCESS) {
        KX_Trace(">>>>>>> ERROR ReturnStatus:%d\n", request->Status);
    }
    const bool write = !KX_IsRead(request);
    const bool sequential = (request->Flags & KX_IOC_FLAG_SEQUENTIAL) != 0;
    KX_RouteTable[request->Device & 0xFF].ExitIo(request);
    if (KX_HostShutdownSeen != 0) {
        KX_DeferredFlushSwitch = 0;
        KX_FlushDirtyTags();
    } else if (!write || sequential || KX_OsServices->DeferWriteFlush == 1) {
        KX_StartFlushData();
    } else if (KX_DeferredFlushSwitch == 0) {
        KX_FlushDirtyTags();
    } else {
        KX_StartFlushData();
    }
}

void KX_StartQueueNext(void)
{
    KX_IOC* head = KX_GenericStartHead;
    if (head == nullptr) {
        return;
    }
    if (head == KX_GenericStartTail) {
        KX_GenericStartHead = nullptr;
        KX_GenericStartTail = nullptr;
        return;
    }
    KX_GenericStartHead = head->pStartNext;
    head->pStartNext = nullptr;
    KX_GetIocReserved(KX_GenericStartHead, &KX_GenericStartHead->pReservedIoc);
}
