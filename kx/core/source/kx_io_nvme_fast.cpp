// The NVMe fast path: reads and writes of NVMe arrays enter here from HwBuildIo, on any
// processor and without the interrupt lock. A request is split into pieces (at most 64 in
// flight), each piece gets one PARENT from the NVMe pool and is cut into unit pieces whose
// members are read or written directly. Everything shared is interlocked or taken under its
// own spin flag; no flag is held across a callback.
//
// Counting rule of every fan-in here and in the completions: the count and the test of it
// are one interlocked operation, so that exactly one completion goes on.

#include <atomic>
#include <cstring>

#include "kx_config_services.h"
#include "kx_divisor.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

struct KX_NVME_STRIPE_BUCKET {
    KX_IOC* pHead;
    KX_IOC* pTail;
    uint32_t SpinFlag;
    uint32_t Count;
};

constexpr uint32_t KX_NVME_STRIPE_BUCKETS = 4096;
// Mirror reads go round the copies on each processor: every processor keeps its own rotation
// per device, in and out on the row of the processor the request entered on, so that reads on
// many processors at once do not take one line from each other on every read. Each processor's
// reads alternate over the copies, so all of them together spread over the copies as one shared
// rotation would, to within one read per processor. Rows are whole cache lines.
alignas(64) uint32_t KX_NVMeMirrorReadCounter[KX_PROCESSOR_SLOTS][KX_ROUTE_TABLE_ENTRIES];
uint32_t KX_NVMeSplitCount;
// Host requests of each device in flight on the fast path, and those the fast path handed to
// the serialised path: an array is on one path at a time (see KX_NVMeFastPathOpen). The fast
// path's are counted per processor, in and out on the row of the processor a request entered
// on (its HomeProcessor), so that the processors of one array do not take one line from each
// other on every request; rows are whole cache lines. Their sum is the count.
alignas(64) uint32_t KX_NVMeFastInFlight[KX_PROCESSOR_SLOTS][KX_ROUTE_TABLE_ENTRIES];
uint32_t KX_NVMeSerialInFlight[KX_ROUTE_TABLE_ENTRIES];
// The mark of the drain that waits for the device's fast path to empty, for its last end to
// take; 0 when none does.
uint32_t KX_NVMeFastDrain[KX_ROUTE_TABLE_ENTRIES];

namespace {

KX_IOC* KX_NVMeSplitWaitHead;
KX_IOC* KX_NVMeSplitWaitTail;
uint32_t KX_NVMeSplitFlag;

KX_IOC* KX_ReadyHandOverHead;
KX_IOC* KX_ReadyHandOverTail;
uint32_t KX_ReadyHandOverFlag;
KX_IOC* KX_FastHandOverHead;
KX_IOC* KX_FastHandOverTail;
uint32_t KX_FastHandOverFlag;

// The mark of the drain whose one is still owed (0: none), the device's drain flag that
// guards it, and the last generation given out; all per handle.
uint32_t KX_NVMeDrainOwner[KX_ROUTE_TABLE_ENTRIES];
uint32_t KX_NVMeDrainFlag[KX_ROUTE_TABLE_ENTRIES];
uint32_t KX_NVMeDrainGeneration[KX_ROUTE_TABLE_ENTRIES];

std::atomic_ref<uint32_t> Atomic(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

bool KX_IsRead(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_READ) != 0;
}

uint64_t KX_UnitOf(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
}

// The device a transform or a scan leaves to the fast path: the partner counts only while
// the device is not being scanned.
KX_CORE_LOGICAL_DEVICE* KX_WithoutScanPartner(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* ioc)
{
    if (device != nullptr && KX_LoadActivity(device) == KX_TASK_STATUS_SCANNING) {
        ioc->BoundaryLba = device->Capacity;
        return device;
    }
    return nullptr;
}

void KX_CompleteRequest(KX_IOC* request, uint32_t status)
{
    request->Status = status;
    request->Callback(request);
}

// Row of the split: the data sectors of one stripe row over every span.
uint64_t KX_SplitRow(const KX_CORE_LOGICAL_DEVICE* device, uint64_t unit)
{
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        const uint64_t members = device->second_count > 1 ? device->second_count : 2;
        return (members - 1) * unit;
    }
    return (device->first_count != 0 ? device->first_count : 1) * unit;
}

void KX_IssueSplitPiece(KX_IOC* request, KX_IOC* piece);

void KX_PushSplitStackLocked(KX_IOC* piece)
{
    KX_NVMeReserveIocs[KX_NVMeSplitCount] = piece;
    KX_NVMeSplitCount += 1;
}

} // namespace

KX_CORE_LOGICAL_DEVICE* KX_GetIoTargetDeviceNVMe(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* scanned =
        KX_WithoutScanPartner(KX_LogicalDevices[ioc->Device & 0xFF], ioc);
    return scanned != nullptr ? scanned : KX_GetIoTargetDevice(ioc);
}

KX_CORE_LOGICAL_DEVICE* KX_GetTransformTargetNVMe(KX_IOC* ioc, uint32_t handle)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0 && ioc->pLogicalDevice != nullptr) {
        return ioc->pLogicalDevice;
    }
    KX_CORE_LOGICAL_DEVICE* scanned = KX_WithoutScanPartner(KX_LogicalDevices[handle & 0xFF], ioc);
    return scanned != nullptr ? scanned : KX_GetTransformTarget(ioc, handle);
}

// ---------------------------------------------------------------------------------------
// One path at a time
//
// The serialised path keeps its stripes apart with cache-tag locks, the fast path with stripe
// locks; neither sees the other's. So an array is served by one path at a time: while a task
// runs on it (its I/O goes through the serialised engine), while it is drained or held, and
// while requests the fast path handed over are still in flight, every new request is handed
// over too; the fast path takes requests again only once those have ended. The drain counts
// the fast path's requests in flight, so that a task starts only after they have ended.
//
// The entry counts itself in before it looks at the device, and the serialised side changes
// the device before it counts: one of the two always sees the other.

namespace {

uint32_t& KX_FastInFlightSlot(uint32_t handle, uint32_t processor)
{
    return KX_NVMeFastInFlight[KX_ProcessorSlot(processor)][handle & 0xFF];
}

// A row is never below its requests in flight, so a sum that reads 0 saw no request that was
// in flight all the while it read: once a drain has closed the entry (see above), none.
uint32_t KX_FastInFlightSum(uint32_t handle)
{
    uint32_t sum = 0;
    for (uint32_t p = 0; p < KX_PROCESSOR_SLOTS; ++p) {
        sum += Atomic(KX_NVMeFastInFlight[p][handle & 0xFF]).load();
    }
    return sum;
}

// A request leaves the fast path (it ended, or the entry handed it over). The one that leaves
// it empty owes a waiting drain its count; an entry's brief count of a request it hands over
// can only delay that. Every end looks at the sum only while a drain waits; two ends that both
// find 0 race for the mark, and one takes it.
void KX_FastPathOut(uint32_t handle, uint32_t processor)
{
    Atomic(KX_FastInFlightSlot(handle, processor)).fetch_sub(1);
    if (Atomic(KX_NVMeFastDrain[handle]).load() == 0 || KX_FastInFlightSum(handle) != 0) {
        return;
    }
    const uint32_t mark = Atomic(KX_NVMeFastDrain[handle]).exchange(0);
    if (mark != 0) {
        KX_NVMeFastPathEnded(handle, mark);
    }
}

void KX_SerialisedDoneNVMe(KX_IOC* request)
{
    request->Callback = request->pRemapCallback;
    request->pRemapCallback = nullptr;
    Atomic(KX_NVMeSerialInFlight[request->Device & 0xFF]).fetch_sub(1);
    request->Callback(request);
}

// Runs from the ready queue, under the interrupt lock.
void KX_SerialisedEntryNVMe(KX_IOC* request)
{
    request->Callback = KX_SerialisedDoneNVMe;
    KX_PerformIo(request);
}

void KX_FastRequestDoneNVMe(KX_IOC* request)
{
    request->Callback = request->pRemapCallback;
    request->pRemapCallback = nullptr;
    KX_FastPathOut(request->Device & 0xFF, request->HomeProcessor);
    request->Callback(request);
}

bool KX_NVMeFastPathOpen(const KX_CORE_LOGICAL_DEVICE* device, uint32_t handle)
{
    const uint32_t task = std::atomic_ref<const uint32_t>(device->TaskKind).load();
    const uint32_t control = std::atomic_ref<const uint32_t>(device->TaskControl).load();
    return task == KX_TASK_NOT_ACTIVE && (control & KX_TASK_CONTROL_DRAINING) == 0 &&
           Atomic(KX_NVMeSerialInFlight[handle]).load() == 0 &&
           KX_FastStartRoute(&KX_RouteTable[handle]) == KX_StartGenericIoNVMe;
}

void KX_HandOverToSerialisedNVMe(KX_IOC* request)
{
    Atomic(KX_NVMeSerialInFlight[request->Device & 0xFF]).fetch_add(1);
    request->pRemapCallback = request->Callback;
    request->Callback = KX_SerialisedEntryNVMe;
    KX_SpinFlagAcquire(&KX_ReadyHandOverFlag);
    KX_IocQueueAppend(&KX_ReadyHandOverHead, &KX_ReadyHandOverTail, request, &KX_IOC::pNext);
    KX_SpinFlagRelease(&KX_ReadyHandOverFlag);
    KX_IssueReadyQueueDpc();
}

} // namespace

uint32_t KX_NVMeFastIosInFlight(uint32_t handle)
{
    return KX_FastInFlightSum(handle);
}

// The entry counts a request in flight before it looks at the serialised count, and this looks
// at the requests in flight after raising that count: of a request and a hold, at least one
// sees the other.
bool KX_NVMeHoldFastPath(uint32_t handle)
{
    handle &= 0xFF;
    Atomic(KX_NVMeSerialInFlight[handle]).fetch_add(1);
    if (KX_FastInFlightSum(handle) != 0) {
        Atomic(KX_NVMeSerialInFlight[handle]).fetch_sub(1);
        return false;
    }
    return true;
}

void KX_NVMeReleaseFastPath(uint32_t handle)
{
    Atomic(KX_NVMeSerialInFlight[handle & 0xFF]).fetch_sub(1);
}

// The counter, then the mark, then the look at the requests in flight: a last end that comes
// after the look finds the mark, and one that came before it leaves the count at 0 here.
bool KX_NVMeCountFastPath(uint32_t handle, uint32_t kind, uint32_t* counter)
{
    handle &= 0xFF;
    KX_NVMeLockFastDrain(handle);
    uint32_t generation = KX_NVMeDrainGeneration[handle] + 1;
    if ((generation << 2) == 0) {
        generation = 1;
    }
    KX_NVMeDrainGeneration[handle] = generation;
    const uint32_t mark = (generation << 2) | (kind & KX_NVME_DRAIN_KIND_MASK);
    Atomic(KX_NVMeDrainOwner[handle]).store(mark);
    KX_NVMeUnlockFastDrain(handle);
    Atomic(*counter).fetch_add(1);
    Atomic(KX_NVMeFastDrain[handle]).store(mark);
    if (KX_FastInFlightSum(handle) != 0) {
        return true;
    }
    if (Atomic(KX_NVMeFastDrain[handle]).exchange(0) != 0) {
        KX_NVMeLockFastDrain(handle);
        Atomic(KX_NVMeDrainOwner[handle]).store(0);
        KX_NVMeUnlockFastDrain(handle);
        Atomic(*counter).fetch_sub(1);
        return false;
    }
    // A last end took the mark meanwhile and counts the one down.
    return true;
}

bool KX_NVMeFastPathCounted(uint32_t handle)
{
    return Atomic(KX_NVMeFastDrain[handle & 0xFF]).load() != 0;
}

void KX_NVMeLockFastDrain(uint32_t handle)
{
    KX_SpinFlagAcquire(&KX_NVMeDrainFlag[handle & 0xFF]);
}

void KX_NVMeUnlockFastDrain(uint32_t handle)
{
    KX_SpinFlagRelease(&KX_NVMeDrainFlag[handle & 0xFF]);
}

void KX_NVMeForgetFastPath(uint32_t handle)
{
    Atomic(KX_NVMeFastDrain[handle & 0xFF]).store(0);
    Atomic(KX_NVMeDrainOwner[handle & 0xFF]).store(0);
}

bool KX_NVMeClaimFastDrainMark(uint32_t handle, uint32_t mark)
{
    handle &= 0xFF;
    if (mark == 0 || Atomic(KX_NVMeDrainOwner[handle]).load() != mark) {
        return false;
    }
    Atomic(KX_NVMeDrainOwner[handle]).store(0);
    return true;
}

// ---------------------------------------------------------------------------------------
// Entry and split

void KX_PerformIoNVMe(KX_IOC* request)
{
    request->pRequest = request;
    KX_CountHostRequestIn(request);
    // The miniport keeps fast-path requests back until the core is up (its init-done and
    // restart gates); the hold queue itself belongs to the serialised context.
    if (KX_InitDone == 0 || KX_CoreRunning == 0) {
        KX_Trace("KX_PerformIo: Init not done - queue IO 0x%x\n", request);
        KX_CompleteRequest(request, KX_STATUS_BUSY);
        return;
    }
    if (request->Device == 0 || request->Device > 0xFF) {
        KX_CompleteRequest(request, KX_STATUS_NO_DEVICE);
        return;
    }
    if (request->SectorCount == 0) {
        KX_CompleteRequest(request, KX_STATUS_ZERO_LENGTH);
        return;
    }
    request->pTrackPrev = nullptr;
    request->pTrackNext = nullptr;
    KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDeviceNVMe(request);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[request->Device];
    const uint64_t end = request->Lba + request->SectorCount;
    if (target == nullptr || device == nullptr || end < request->Lba || end > device->Capacity) {
        KX_CompleteRequest(request, KX_STATUS_OUT_OF_RANGE);
        return;
    }
    // One request takes the armed failure, however many processors race for it.
    if (target->OneShotFailure != 0 && Atomic(target->OneShotFailure).exchange(0) != 0) {
        KX_CompleteRequest(request, KX_STATUS_ONE_SHOT);
        return;
    }
    Atomic(KX_FastInFlightSlot(request->Device, request->HomeProcessor)).fetch_add(1);
    if (!KX_NVMeFastPathOpen(device, request->Device)) {
        KX_FastPathOut(request->Device, request->HomeProcessor);
        KX_HandOverToSerialisedNVMe(request);
        return;
    }
    request->pRemapCallback = request->Callback;
    request->Callback = KX_FastRequestDoneNVMe;
    if (KX_OsServices->IoPathMode != 0 &&
        (request->SectorCount > KX_SPLIT_MAX_SECTORS || end > request->BoundaryLba)) {
        request->pSplitChunk = request->pCurrentChunk;
        request->SplitIndex = request->ChunkIndex;
        request->SplitOffset = request->ChunkOffset;
        request->SplitNextLba = request->Lba;
        request->SplitRemaining = request->SectorCount;
        request->pSplitParent = request;
        request->SplitChildrenInFlight = 0;
        request->SplitStatus = KX_STATUS_SUCCESS;
        KX_SplitIoNVMe(request);
        return;
    }
    request->StartTick = KX_TicksNow();
    KX_FastStartRoute (&KX_RouteTable[request->Device])(request, target, end, request->Lba);
}

namespace {

// The request's end, taken once: by whoever brings the pieces in flight to 0 after the last
// piece was issued. In flight counts one extra while pieces are still being issued, so the
// two conditions are one count.
void KX_SplitPieceOut(KX_IOC* request)
{
    if (Atomic(request->SplitChildrenInFlight).fetch_sub(1) == 1) {
        request->Status = Atomic(request->SplitStatus).load();
        request->Callback(request);
    }
}

} // namespace

void KX_SplitIoNVMe(KX_IOC* ioc)
{
    KX_IOC* request = ioc;
    if (ioc->pSplitParent != ioc) {
        // A piece ended.
        request = ioc->pSplitParent;
        if (ioc->Status != KX_STATUS_SUCCESS) {
            Atomic(request->SplitStatus).store(ioc->Status);
        }
        KX_SpinFlagAcquire(&KX_NVMeSplitFlag);
        KX_PushSplitStackLocked(ioc);
        KX_SpinFlagRelease(&KX_NVMeSplitFlag);
        KX_SplitPieceOut(request);
        request = nullptr;
    } else {
        // The issuing hold: released when this request has nothing left to issue.
        Atomic(request->SplitChildrenInFlight).fetch_add(1);
    }
    for (;;) {
        KX_SpinFlagAcquire(&KX_NVMeSplitFlag);
        if (request == nullptr) {
            // Serve a waiting request with the piece just freed.
            request =
                KX_IocQueueTake(&KX_NVMeSplitWaitHead, &KX_NVMeSplitWaitTail, &KX_IOC::pSplitNext);
            if (request == nullptr) {
                KX_SpinFlagRelease(&KX_NVMeSplitFlag);
                return;
            }
        }
        if (request->SplitRemaining == 0) {
            KX_SpinFlagRelease(&KX_NVMeSplitFlag);
            KX_SplitPieceOut(request); // the issuing hold
            request = nullptr;
            continue;
        }
        if (KX_NVMeSplitCount == 0) {
            KX_IocQueueAppend(&KX_NVMeSplitWaitHead, &KX_NVMeSplitWaitTail, request,
                              &KX_IOC::pSplitNext);
            KX_SpinFlagRelease(&KX_NVMeSplitFlag);
            return;
        }
        KX_NVMeSplitCount -= 1;
        KX_IOC* piece = KX_NVMeReserveIocs[KX_NVMeSplitCount];
        KX_SpinFlagRelease(&KX_NVMeSplitFlag);
        KX_IssueSplitPiece(request, piece);
        if (request->SplitRemaining == 0) {
            KX_SplitPieceOut(request); // the issuing hold
            return;
        }
        if (Atomic(request->SplitChildrenInFlight).load() > KX_SPLIT_MAX_IN_FLIGHT) {
            // The end of a piece in flight issues the next one.
            KX_SpinFlagAcquire(&KX_NVMeSplitFlag);
            KX_IocQueueAppend(&KX_NVMeSplitWaitHead, &KX_NVMeSplitWaitTail, request,
                              &KX_IOC::pSplitNext);
            KX_SpinFlagRelease(&KX_NVMeSplitFlag);
            return;
        }
    }
}

namespace {

void KX_IssueSplitPiece(KX_IOC* request, KX_IOC* piece)
{
    KX_InitIoc(piece);
    piece->Flags2 = KX_IOC_FLAG2_NVME_POOL;
    piece->InUse = 1;
    piece->pCurrentChunk = request->pSplitChunk;
    piece->ChunkIndex = request->SplitIndex;
    piece->ChunkOffset = request->SplitOffset;
    piece->Device = request->Device;
    piece->Route = request->Route;
    piece->Flags = request->Flags;
    piece->Callback = KX_SplitIoNVMe;
    piece->pSplitParent = request;
    piece->pRequest = request;
    piece->Lba = request->SplitNextLba;
    piece->Timeout = request->Timeout;
    piece->Status = KX_STATUS_SUCCESS;
    piece->HomeProcessor = request->HomeProcessor;
    piece->Chunk.MemoryId = request->pCurrentChunk != nullptr ? request->pCurrentChunk->MemoryId
                                                              : request->Chunk.MemoryId;
    Atomic(request->SplitChildrenInFlight).fetch_add(1);
    KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDeviceNVMe(piece);
    if (target == nullptr) {
        // The device went between two pieces: the rest is not issued.
        request->SplitRemaining = 0;
        piece->Status = KX_STATUS_ERROR;
        piece->Callback(piece);
        return;
    }
    const uint64_t unit = target->SectorIs4K != 0 ? 16 : 128;
    const uint64_t row = KX_SplitRow(target, unit);
    const uint64_t most = KX_SPLIT_MAX_SECTORS - KX_SPLIT_MAX_SECTORS % row;
    const uint64_t cap = (most > row ? most : row) - piece->Lba % row;
    uint64_t count = request->SplitRemaining;
    if (cap < count) {
        count = cap;
    }
    if (piece->BoundaryLba > piece->Lba && piece->BoundaryLba - piece->Lba < count) {
        count = piece->BoundaryLba - piece->Lba;
    }
    piece->SectorCount = static_cast<uint32_t>(count);
    request->SplitRemaining -= static_cast<uint32_t>(count);
    request->SplitNextLba += count;
    KX_AdvanceCursor(&request->pSplitChunk, &request->SplitIndex, &request->SplitOffset,
                     count * KX_SectorBytes(request->Flags));
    piece->StartTick = KX_TicksNow();
    KX_FastStartRoute (&KX_RouteTable[piece->Device & 0xFF])(piece, target, piece->Lba + count,
                                                             piece->Lba);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Start route and PARENT

void KX_StartGenericIoNVMe(KX_IOC* request, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    if (request->StartTick == 0) {
        request->StartTick = KX_TicksNow();
    }
    if ((request->Flags & KX_IOC_FLAG_READ) == 0) {
        std::atomic_ref<uint32_t>(KX_DeviceWriteStarts[request->Device & 0xFF]).fetch_add(1);
    }
    request->pSavedCallback = request->Callback;
    request->SavedFlags = request->Flags;
    request->Callback = KX_GenericIoStartNVMe;
    request->Status = KX_STATUS_SUCCESS;
    request->pReservedIoc = nullptr;
    KX_GetNVMeCoreIoc(request, &request->pReservedIoc);
}

void KX_GenericIoStartNVMe(KX_IOC* request)
{
    KX_IOC* parent = request->pReservedIoc;
    request->pReservedIoc = nullptr;
    KX_StartParentFromRequest(parent, request);
    parent->DeviceKey.Internal = request->Device;
    parent->DeviceKey.Route = request->Route;
    parent->pRequest = request->pRequest;
    parent->WorkLba = request->Lba;
    parent->Chunk.MemoryId = request->pCurrentChunk != nullptr ? request->pCurrentChunk->MemoryId
                                                               : request->Chunk.MemoryId;
    KX_CORE_LOGICAL_DEVICE* own = KX_LogicalDevices[request->Device & 0xFF];
    if (own != nullptr && own->SectorIs4K != 0) {
        parent->Flags |= KX_IOC_FLAG_4K;
    }
    parent->Flags3 = request->Signature == KX_IOC_SIGNATURE ? request->Flags3 : 0;
    parent->CachePolicy = KX_CACHE_POLICY_BYPASS;
    parent->Callback = KX_GenericIoGenChildNVMe;
    parent->pIoLogEntry = nullptr;
    KX_CORE_LOGICAL_DEVICE* device = (parent->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0
                                         ? parent->pLogicalDevice
                                         : KX_GetTransformTargetNVMe(parent, request->Device);
    if (device == nullptr || device->State == KX_LD_STATE_OFFLINE) {
        KX_FreeNVMeCoreIoc(parent);
        request->Callback = request->pSavedCallback;
        request->Flags = request->SavedFlags;
        request->Status = KX_STATUS_IO_ERROR;
        KX_FastExitRoute (&KX_RouteTable[request->Device & 0xFF])(request);
        return;
    }
    parent->pLogicalDevice = device;
    const bool rows = KX_IsRedundantClass(device);
    parent->RowMembers = static_cast<uint8_t>(rows ? device->second_count : 1);
    const bool perCopy = !KX_IsRead(parent) && device->RaidClass == KX_RAID_CLASS_MIRROR;
    parent->PieceChildren = static_cast<uint8_t>(perCopy ? parent->RowMembers : 1);
    if (!KX_IsRead(parent) && !KX_NVMeMarkWrite(parent)) {
        return;
    }
    KX_GetNVMeCoreIocs(parent, parent->Children, parent->PieceChildren);
}

namespace {

// The copy a mirror read starts on: the preferred one, else the next of the device's rotation
// on the processor the request entered on, which its successive reads advance. The rotation is
// that processor's alone but for the rare piece generated elsewhere (a grant served by another
// processor's free): a plain load and store, without a locked add, and a step lost to such a
// race only starts one read on the same copy as the one before.
void KX_MirrorReadChoiceNVMe(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, bool* mapped)
{
    const uint32_t copies = device->second_count != 0 ? device->second_count : 1;
    uint32_t first;
    if (KX_MirrorReadsCheckedCopy(device, child->WorkLba, child->SectorCount)) {
        first = copies - 1;
    } else if (device->PreferredElement != 0 && device->PreferredElement <= copies) {
        first = device->PreferredElement - 1;
    } else {
        const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
        uint32_t& rotation =
            KX_NVMeMirrorReadCounter[KX_ProcessorSlot(child->HomeProcessor)][handle];
        first = Atomic(rotation).load(std::memory_order_relaxed) + 1;
        Atomic(rotation).store(first, std::memory_order_relaxed);
    }
    for (uint32_t k = 0; k < copies; ++k) {
        const uint32_t member = KX_RemainderByCount(first + k, copies);
        child->Flags3 = (child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | member;
        if (device->MapIo(child) == 0) {
            *mapped = true;
            return;
        }
    }
    child->Flags |= KX_IOC_FLAG_ABSENT;
}

// Unit pieces; on a parity device a write takes a whole data stripe when it starts on one
// and covers it (full-stripe write), else the rest of its stripe (read-modify-write) when that
// costs fewer member transfers than a partial-stripe write of each unit; a read across units
// of one data stripe may take the stripe read.
uint32_t KX_PieceSizeNVMe(const KX_IOC* parent, const KX_CORE_LOGICAL_DEVICE* device,
                          KX_IOC_CALLBACK* launch)
{
    const uint64_t unit = KX_UnitOf(parent);
    const uint64_t lba = parent->Lba;
    const uint64_t remaining = parent->SectorCount;
    *launch = nullptr;
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        const uint64_t members = parent->RowMembers > 1 ? parent->RowMembers : 2;
        const uint64_t stripe = (members - 1) * unit;
        if (!KX_IsRead(parent)) {
            if (lba % stripe == 0 && remaining >= stripe) {
                *launch = KX_StartUncachedStripeWriteNVMe;
                return static_cast<uint32_t>(stripe);
            }
            const uint64_t stripeEnd = lba - lba % stripe + stripe;
            const uint64_t end = stripeEnd < lba + remaining ? stripeEnd : lba + remaining;
            // Member transfers of the read-modify-write against the two reads and two writes
            // of a partial-stripe write per unit, as the serialised path weighs them.
            const uint64_t first = lba - lba % unit;
            const uint64_t endUp = (end + unit - 1) / unit * unit;
            const uint64_t m = (endUp - first) / unit;
            const uint64_t cost = (members - m) + 1 + (first != lba ? 1 : 0) +
                                  (endUp != lba + remaining ? 1 : 0) + (m > 1 ? 1 : 0);
            if (cost < 4 * m) {
                *launch = KX_StartUncachedRMWStripeNVMe;
                return static_cast<uint32_t>(end - lba);
            }
            *launch = KX_StartUncachedNonStripeWriteNVMe;
        } else {
            // A read across units of one data stripe on a degraded array, or with ordered
            // copies, reads the stripe once instead of rebuilding each unit on its own.
            const bool stripeRead =
                (KX_OsServices->OrderedMemMove != 0 || device->State == KX_LD_STATE_CRITICAL) &&
                (parent->Flags & KX_IOC_FLAG_READ_AHEAD) == 0;
            const uint64_t stripeEnd = lba - lba % stripe + stripe;
            const uint64_t end = stripeEnd < lba + remaining ? stripeEnd : lba + remaining;
            if (stripeRead && (end - 1) / unit != lba / unit) {
                *launch = KX_StartStripeReadNVMe;
                return static_cast<uint32_t>(end - lba);
            }
            *launch = KX_GenericIoStartReadChildNVMe;
        }
    }
    const uint64_t inUnit = unit - (lba & (unit - 1));
    return static_cast<uint32_t>(remaining < inUnit ? remaining : inUnit);
}

} // namespace

// One unit piece per run; the grant of the next piece's IOCs may run it in the same call.
void KX_GenericIoGenChildNVMe(KX_IOC* parent)
{
    for (;;) {
        KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
        const uint32_t perPiece = parent->PieceChildren != 0 ? parent->PieceChildren : 1;
        KX_IOC* record = parent->Children[0];
        KX_IOC_CALLBACK launch = nullptr;
        const uint32_t size = KX_PieceSizeNVMe(parent, device, &launch);
        const bool parity = launch != nullptr;
        parent->SectorCount -= size;
        const bool more = parent->SectorCount != 0;
        record->ChildCount = perPiece;
        record->Status = KX_STATUS_SUCCESS;
        for (uint32_t j = 0; j < perPiece; ++j) {
            record->Children[j] = parent->Children[j];
            parent->Children[j]->Children[0] = record;
        }
        record->PieceChildren = parent->PieceChildren;
        record->RowMembers = parent->RowMembers;
        record->ChildrenExpectedIo = perPiece;
        record->ChildrenCompletedIo = 0;
        bool mapped = false;
        const bool read = KX_IsRead(parent);
        for (uint32_t j = 0; j < perPiece; ++j) {
            KX_IOC* child = record->Children[j];
            KX_StartPieceChild(child, parent, device, KX_CACHE_POLICY_BYPASS, size);
            if (parity) {
                // The stripe machine maps its own members.
                mapped = true;
                continue;
            }
            if (read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
                KX_MirrorReadChoiceNVMe(child, device, &mapped);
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
        record->Chunk.MemoryId = parent->Chunk.MemoryId;
        if (!mapped) {
            record->Flags |= KX_IOC_FLAG_ABSENT;
            record->Status = KX_STATUS_IO_ERROR;
        }
        if (more) {
            // Raised for the next piece before this one is launched: the count cannot reach 0
            // while pieces are still to be made.
            Atomic(parent->ChildrenExpectedIo).fetch_add(1);
            parent->Lba += size;
            KX_AdvanceCursor(&parent->pCurrentChunk, &parent->ChunkIndex, &parent->ChunkOffset,
                             static_cast<uint64_t>(size) * KX_SectorBytes(parent->Flags));
        } else {
            parent->Callback = KX_GenericIoParentDoneNVMe;
            record->Flags |= KX_IOC_FLAG_LAST_UNIT;
        }
        if (parity) {
            // The machine runs once the record holds its stripe: now, or from the release of
            // the piece it waits behind.
            record->Callback = launch;
            if (KX_NVMeGetStripeLock(record) != 0) {
                record->Callback(record);
            }
        } else if (!read && device->RaidClass == KX_RAID_CLASS_MIRROR) {
            // Overlapping writes reach every copy in one order, that of their locks: two
            // writes in flight together could otherwise land in opposite orders on the copies.
            record->Callback = KX_GenericIoGetLockDoneWriteNVMe;
            if (KX_NVMeGetStripeLock(record) != 0) {
                record->Callback(record);
            }
        } else {
            record->Callback =
                read ? KX_GenericIoGetLockDoneReadNVMe : KX_GenericIoGetLockDoneWriteNVMe;
            record->Callback(record);
        }
        if (!more) {
            return;
        }
        // The next piece's IOCs: given now, the loop makes it; otherwise the grant runs this
        // stage again when a free serves the parent.
        if (KX_InterlockedNVMeCoreIocPop(parent, parent->Children, perPiece) == 0) {
            KX_GetNVMeCoreIocs(parent, parent->Children, perPiece);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Stripe lock

uint32_t KX_NVMeAllocStripeLocks(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->NvmeStripeLocks != nullptr) {
        return 1;
    }
    const uint32_t bytes = KX_NVME_STRIPE_BUCKETS * sizeof(KX_NVME_STRIPE_BUCKET);
    auto* table = static_cast<KX_NVME_STRIPE_BUCKET*>(KX_MALLOC(bytes));
    if (table == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < KX_NVME_STRIPE_BUCKETS; ++i) {
        table[i] = {nullptr, nullptr, 0, 0};
    }
    device->NvmeStripeLocks = table;
    return 1;
}

namespace {

KX_CORE_LOGICAL_DEVICE* KX_StripeDevice(const KX_IOC* record)
{
    return KX_LogicalDevices[record->DeviceKey.Internal & 0xFF];
}

KX_NVME_STRIPE_BUCKET* KX_StripeBucket(KX_IOC* record, KX_CORE_LOGICAL_DEVICE* device,
                                       uint64_t* stripe)
{
    const KX_CORE_LOGICAL_DEVICE* geometry = device;
    if (device->TaskKind == KX_TASK_TRANSFORM && device->Partner != nullptr &&
        record->WorkLba < device->DrainRegionStart) {
        geometry = device->Partner;
    }
    const uint64_t unit = geometry->SectorIs4K != 0 ? 16 : 128;
    const uint64_t width = geometry->second_count >= 3
                               ? (geometry->second_count - 1) * uint64_t(geometry->first_count)
                               : geometry->first_count;
    *stripe = record->WorkLba / (unit * (width != 0 ? width : 1));
    KX_NVME_STRIPE_BUCKET* table = device->NvmeStripeLocks;
    if (table == nullptr && device->Partner != nullptr) {
        table = device->Partner->NvmeStripeLocks;
    }
    return table != nullptr ? &table[*stripe & (KX_NVME_STRIPE_BUCKETS - 1)] : nullptr;
}

bool KX_IsWriteRecord(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_READ) == 0;
}

// Kept with the stripe number, under the bucket's flag: the Flags of a record in a bucket are
// its own machine's to change while other processors scan the bucket.
constexpr uint64_t KX_STRIPE_WRITER = uint64_t{1} << 63;

void KX_HandOver(KX_IOC** head, KX_IOC** tail, uint32_t* flag, KX_IOC* ioc)
{
    KX_SpinFlagAcquire(flag);
    KX_IocQueueAppend(head, tail, ioc, &KX_IOC::pNext);
    KX_SpinFlagRelease(flag);
}

KX_IOC* KX_TakeHandOver(KX_IOC** head, KX_IOC** tail, uint32_t* flag)
{
    KX_SpinFlagAcquire(flag);
    KX_IOC* ioc = KX_IocQueueTake(head, tail, &KX_IOC::pNext);
    KX_SpinFlagRelease(flag);
    return ioc;
}

} // namespace

uint32_t KX_NVMeGetStripeLock(KX_IOC* record)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_StripeDevice(record);
    if (KX_DumpMode != 0 || device == nullptr) {
        record->StripeGranted = 1;
        return 1;
    }
    uint64_t stripe = 0;
    KX_NVME_STRIPE_BUCKET* bucket = KX_StripeBucket(record, device, &stripe);
    if (bucket == nullptr) {
        // No table could be made for the device: nothing else can hold its stripes either.
        record->StripeGranted = 1;
        return 1;
    }
    const bool write = KX_IsWriteRecord(record);
    KX_SpinFlagAcquire(&bucket->SpinFlag);
    record->StripeNumber = stripe | (write ? KX_STRIPE_WRITER : 0);
    record->pStripeNext = nullptr;
    bool conflict = false;
    for (KX_IOC* other = bucket->pHead; other != nullptr; other = other->pStripeNext) {
        if ((other->StripeNumber & ~KX_STRIPE_WRITER) == stripe &&
            (write || (other->StripeNumber & KX_STRIPE_WRITER) != 0)) {
            conflict = true;
            break;
        }
    }
    if (bucket->pTail == nullptr) {
        bucket->pHead = record;
    } else {
        bucket->pTail->pStripeNext = record;
    }
    bucket->pTail = record;
    bucket->Count += 1;
    record->StripeGranted = conflict ? 0 : 1;
    KX_SpinFlagRelease(&bucket->SpinFlag);
    return conflict ? 0 : 1;
}

KX_IOC* KX_NVMeReleaseStripeLock(KX_IOC* record)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_StripeDevice(record);
    if (KX_DumpMode != 0 || device == nullptr) {
        return nullptr;
    }
    uint64_t stripe = 0;
    KX_NVME_STRIPE_BUCKET* bucket = KX_StripeBucket(record, device, &stripe);
    if (bucket == nullptr) {
        return nullptr;
    }
    KX_SpinFlagAcquire(&bucket->SpinFlag);
    KX_IOC* previous = nullptr;
    for (KX_IOC* at = bucket->pHead; at != nullptr; previous = at, at = at->pStripeNext) {
        if (at != record) {
            continue;
        }
        if (previous == nullptr) {
            bucket->pHead = at->pStripeNext;
        } else {
            previous->pStripeNext = at->pStripeNext;
        }
        if (bucket->pTail == at) {
            bucket->pTail = previous;
        }
        bucket->Count -= 1;
        break;
    }
    record->pStripeNext = nullptr;
    record->StripeGranted = 0;
    // Waiters run in arrival order, one per release: granted readers are passed; the first
    // waiter runs unless it is a write behind a granted reader (or anything behind a writer).
    KX_IOC* answer = nullptr;
    bool readerPassed = false;
    const uint64_t released = record->StripeNumber & ~KX_STRIPE_WRITER;
    for (KX_IOC* at = bucket->pHead; at != nullptr; at = at->pStripeNext) {
        if ((at->StripeNumber & ~KX_STRIPE_WRITER) != released) {
            continue;
        }
        const bool writer = (at->StripeNumber & KX_STRIPE_WRITER) != 0;
        if (at->StripeGranted != 0) {
            if (writer) {
                break;
            }
            readerPassed = true;
            continue;
        }
        if (!(writer && readerPassed)) {
            at->StripeGranted = 1;
            answer = at;
        }
        break;
    }
    KX_SpinFlagRelease(&bucket->SpinFlag);
    return answer;
}

void KX_NVMeRunStripeLockWaiter(KX_IOC* waiter, uint32_t callerFlags2)
{
    if (KX_DumpMode != 0 || waiter == nullptr) {
        return;
    }
    const bool waiterFast = (waiter->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0;
    const bool callerFast = (callerFlags2 & KX_IOC_FLAG2_NVME_POOL) != 0;
    if (waiterFast == callerFast) {
        if (waiterFast) {
            waiter->Callback(waiter);
        } else {
            KX_ScheduleCallback(waiter);
        }
        return;
    }
    if (waiterFast) {
        KX_NVMeHandToFastPath(waiter);
        return;
    }
    KX_NVMeHandToSerialised(waiter);
}

void KX_NVMeHandToSerialised(KX_IOC* ioc)
{
    KX_HandOver(&KX_ReadyHandOverHead, &KX_ReadyHandOverTail, &KX_ReadyHandOverFlag, ioc);
    KX_IssueReadyQueueDpc();
}

void KX_NVMeHandToFastPath(KX_IOC* ioc)
{
    KX_HandOver(&KX_FastHandOverHead, &KX_FastHandOverTail, &KX_FastHandOverFlag, ioc);
    KX_IssueFastCallbackDpc();
}

KX_IOC* KX_TakeReadyHandOver(void)
{
    return KX_TakeHandOver(&KX_ReadyHandOverHead, &KX_ReadyHandOverTail, &KX_ReadyHandOverFlag);
}

KX_IOC* KX_TakeFastHandOver(void)
{
    return KX_TakeHandOver(&KX_FastHandOverHead, &KX_FastHandOverTail, &KX_FastHandOverFlag);
}

void KX_ResetNVMeFastPath(void)
{
    KX_NVMeSplitWaitHead = nullptr;
    KX_NVMeSplitWaitTail = nullptr;
    KX_NVMeSplitFlag = 0;
    KX_ReadyHandOverHead = nullptr;
    KX_ReadyHandOverTail = nullptr;
    KX_ReadyHandOverFlag = 0;
    KX_FastHandOverHead = nullptr;
    KX_FastHandOverTail = nullptr;
    KX_FastHandOverFlag = 0;
    // Whole, not column by column: 128 KB of per-processor rows.
    std::memset(KX_NVMeMirrorReadCounter, 0, sizeof(KX_NVMeMirrorReadCounter));
    std::memset(KX_NVMeFastInFlight, 0, sizeof(KX_NVMeFastInFlight));
    for (uint32_t h = 0; h < KX_ROUTE_TABLE_ENTRIES; ++h) {
        KX_NVMeSerialInFlight[h] = 0;
        KX_NVMeFastDrain[h] = 0;
        KX_NVMeDrainOwner[h] = 0;
        KX_NVMeDrainFlag[h] = 0;
        KX_NVMeDrainGeneration[h] = 0;
    }
    KX_ResetNVMeMarks();
}
