// The short path of the generic read machine. A host read that stays inside one cache line,
// every sector of it valid in an unlocked tag, is served from the line's buffers at once: the
// request stands for its own PARENT and piece, holds the tag's lock while its data is copied
// out (a copy in place from a clean line, over before anything else runs, needs none), and
// completes through its device's exit route like every other request. It takes no
// block and no buffer, so it needs no admission; it still runs only where admission would take
// it now and nothing waits before it, so it overtakes no request and no limit. Its copy ends
// through the ready queue, so its request completes where the machine's would.
//
// Everything a pure hit does in the machine is done here too, in the same order: the stream
// match and the read-ahead it may start, the policy and hit statistics, the hit-sample ring,
// the line's move to the head of its list, the in-flight counts and the flusher's kick. What is
// skipped is only bookkeeping of blocks a hit never needed (the PARENT, the piece's child and
// the mirror copy choice for a member that is not read).
#include <cstring>

#include "kx_cache_policy.h"
#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"

namespace {

// A plain host read: no write, throttle, read-ahead, absent-member or remap bit.
constexpr uint32_t KX_HIT_REQUEST_FLAGS = KX_IOC_FLAG_READ | KX_IOC_FLAG_4K;

// Sectors of a line and of a 16 KB sub-block, as shifts: no division on a hit.
uint32_t KX_LineShift(uint32_t flags)
{
    return (flags & KX_IOC_FLAG_4K) != 0 ? 4 : 7;
}

uint32_t KX_SubBlockShift(uint32_t flags)
{
    return (flags & KX_IOC_FLAG_4K) != 0 ? 2 : 5;
}

// Bytes of a hit's data asked of memory before its bookkeeping: a line's buffers are seldom in
// the processor's caches, and the misses of the first bytes then overlap that work instead of
// stalling the copy, whose later bytes the processor's own stream detection fetches ahead. More
// holds the copy back (measured: 1 KB of a 4 KB hit beats 2 KB and 4 KB).
constexpr uint32_t KX_HIT_PREFETCH_BYTES = 1024;
constexpr uint32_t KX_CPU_CACHE_LINE = 64;

// The tag whose buffers hold every sector of the request, locked by nobody, under a cached
// policy and an open admission; null when the request must take the machine. Has no effect.
KX_CACHE_TAG* KX_HitTag(const KX_IOC* request, const KX_CORE_LOGICAL_DEVICE* device,
                        uint32_t deviceBits, uint32_t flags, uint32_t* policy)
{
    const uint64_t unit = uint64_t(1) << KX_LineShift(flags);
    const uint64_t lba = request->Lba;
    if ((lba & (unit - 1)) + request->SectorCount > unit || lba < KX_CachedStartsAt) {
        return nullptr;
    }
    // The policy first: a device whose reads bypass the cache pays for no lookup.
    *policy = KX_PolicyWordOfBits(device, deviceBits, flags, 0, lba);
    if ((*policy & KX_CACHE_POLICY_CACHED) == 0) {
        return nullptr;
    }
    KX_CACHE_TAG* tag =
        KX_LookUpLineTag(KX_DEVICE_HANDLE{request->Device, request->Route}, lba, flags);
    if (tag == nullptr || tag->Owner != nullptr || tag->FirstWaiter != nullptr ||
        !KX_TagHoldsRange(tag, lba, request->SectorCount, flags)) {
        return nullptr;
    }
    // Here and not in a helper of its own: a function that only prefetches looks free of
    // effects to the compiler, which then drops its calls.
    const uint32_t shift = KX_SubBlockShift(flags);
    const uint32_t sectorShift = (flags & KX_IOC_FLAG_4K) != 0 ? 12 : 9;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(
                              tag->Image.Buffer[(lba >> shift) & (KX_TAG_SUB_BLOCKS - 1)])) +
                          ((static_cast<uint32_t>(lba) & ((1u << shift) - 1)) << sectorShift);
    // Whole sectors: the first 512 bytes always, the next ones when the request has them.
#pragma GCC unroll 8
    for (uint32_t line = 0; line < 8; ++line) {
        __builtin_prefetch(data + line * KX_CPU_CACHE_LINE);
    }
    if ((request->SectorCount << sectorShift) > KX_HIT_PREFETCH_BYTES / 2) {
#pragma GCC unroll 8
        for (uint32_t line = 8; line < 16; ++line) {
            __builtin_prefetch(data + line * KX_CPU_CACHE_LINE);
        }
    }
    if (KX_DataMisaligned(request) || !KX_AdmissionOpen()) {
        return nullptr;
    }
    return tag;
}

// The line's buffers of the sub-blocks the request touches, as the copy's source.
void KX_ChunkOfLine(KX_SG_CHUNK* chunk, const KX_CACHE_TAG* tag, uint64_t lba, uint32_t count,
                    uint32_t flags)
{
    const uint32_t shift = KX_SubBlockShift(flags);
    const uint32_t first = static_cast<uint32_t>(lba >> shift) & (KX_TAG_SUB_BLOCKS - 1);
    const uint32_t last =
        static_cast<uint32_t>((lba + count - 1) >> shift) & (KX_TAG_SUB_BLOCKS - 1);
    for (uint32_t j = 0; first + j <= last; ++j) {
        chunk->Entry[j].Address = tag->Image.Buffer[first + j];
        chunk->Entry[j].Length = KX_DATA_BUFFER_SIZE;
    }
    chunk->EntryCount = static_cast<uint8_t>(last - first + 1);
    chunk->Kind = 0;
    chunk->MemoryId = KX_DataMemoryId;
    chunk->pNext = nullptr;
}

// Where the copy of a hit can be made in place: its range lies in one of the line's buffers,
// one host entry holds it whole and the list service is the core's own engine, whose flat case
// is one memcpy. The source, with the destination and length in `to` and `bytes`; null when the
// copy must take the list service. Has no effect.
const uint8_t* KX_InPlaceCopy(const KX_IOC* request, const KX_CACHE_TAG* tag, uint32_t flags,
                              uint8_t** to, uint64_t* bytes)
{
    if (KX_OsServices->MemMoveList != KX_OsMemMoveList) {
        return nullptr;
    }
    const uint32_t shift = KX_SubBlockShift(flags);
    const uint32_t sectorShift = (flags & KX_IOC_FLAG_4K) != 0 ? 12 : 9;
    const uint32_t offset = (static_cast<uint32_t>(request->Lba) & ((1u << shift) - 1))
                            << sectorShift;
    *bytes = uint64_t(request->SectorCount) << sectorShift;
    const uint64_t source = tag->Image.Buffer[(request->Lba >> shift) & (KX_TAG_SUB_BLOCKS - 1)];
    if (source == 0 || offset + *bytes > KX_DATA_BUFFER_SIZE) {
        return nullptr;
    }
    *to = KX_SgFlatRun(request->pCurrentChunk, request->ChunkIndex, request->ChunkOffset, *bytes);
    if (*to == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(source)) + offset;
}

// The in-place copy and the end of the core's engine (the block's callback through the ready
// queue, as KX_BusIoDone runs it), without the argument block and the trampolines.
void KX_CopyHitInPlace(KX_IOC* request, uint8_t* to, const uint8_t* from, uint64_t bytes)
{
    memcpy(to, from, bytes);
    request->Status = KX_STATUS_SUCCESS;
    // KX_BusIoDone's end: queued behind what is ready. Under a drainer (the entry starts every
    // request under one) the drain call would return at once, so it is made only without one.
    KX_ScheduleCallback(request);
    if (KX_InCallbackLoop == 0) {
        KX_RunCallbackQueue();
    }
}

// The counts of a hit's copy.
__attribute__((always_inline)) inline void KX_CountHitCopy(const KX_CACHE_TAG* tag)
{
    KX_GenericStats.ReadChildrenStarted += 1;
    if ((tag->Flags & KX_TAG_READ_AHEAD) != 0) {
        KX_CacheStats.ReadAheadTagHits += 1;
    } else {
        KX_CacheStats.BufferedReadHits += 1;
    }
    KX_GenericStats.BufferedCopies += 1;
    if (KX_GenericStats.BufferedCopies > KX_GenericStats.MostBufferedCopies) {
        KX_GenericStats.MostBufferedCopies = KX_GenericStats.BufferedCopies;
    }
}

} // namespace

namespace {
__attribute__((noinline)) bool KX_ServeReadHit(KX_IOC* request, KX_CORE_LOGICAL_DEVICE* device,
                                               uint32_t deviceBits);
} // namespace

bool KX_GenericIoReadHit(KX_IOC* request)
{
    // Only the caller's own block, at the root of its request and with no internal-request
    // bits, may stand for its PARENT: a block of the core's pools belongs to a machine that
    // waits on it (a split child, a task's read) and keeps its own fields.
    if ((request->Flags & ~KX_HIT_REQUEST_FLAGS) != 0 || (request->Flags & KX_IOC_FLAG_READ) == 0 ||
        request->InUse != 0 || request->pRequest != request || request->Flags3 != 0 ||
        KX_GenericStartHead != nullptr || KX_OsServices->OrderedMemMove != 0) {
        return false;
    }
    // The request's own device is the one its lines are cached for: a transform pair routes
    // between two devices and takes the machine.
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[request->Device & 0xFF];
    if (device == nullptr || device->Partner != nullptr || device->State == KX_LD_STATE_OFFLINE) {
        return false;
    }
    // A whole device that caches no reads gets the bypass policy while the I/O path mode is
    // on (KX_PolicyWordOfBits): its reads need no further look. This test only ever declines.
    // The device's bits are asked of the hardware layer once a hit: the policy word below and
    // the read-ahead test take them from here.
    const uint32_t deviceBits = KX_DeviceCachePolicy(device);
    if ((deviceBits & KX_CACHE_POLICY_READ_AHEAD) == 0 && device->State == KX_LD_STATE_NORMAL &&
        KX_OsServices->IoPathMode != 0) {
        return false;
    }
    return KX_ServeReadHit(request, device, deviceBits);
}

namespace {

// The hit itself, apart from the tests above: a read the cache does not serve pays for none of
// its registers.
bool KX_ServeReadHit(KX_IOC* request, KX_CORE_LOGICAL_DEVICE* device, uint32_t deviceBits)
{
    const uint32_t flags = request->Flags | (device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
    uint32_t policy = 0;
    KX_CACHE_TAG* tag = KX_HitTag(request, device, deviceBits, flags, &policy);
    if (tag == nullptr) {
        return false;
    }

    // The request is its own PARENT and piece from here: the saved flags come back at the end.
    request->Flags = flags;
    request->WorkLba = request->Lba;
    request->DeviceKey = KX_DEVICE_HANDLE{request->Device, request->Route};
    request->pLogicalDevice = device;
    request->CachePolicy = policy;
    request->pReadStream = nullptr;
    if (request->Signature != KX_IOC_SIGNATURE) {
        KX_GenericStats.HostRequestsInFlight += 1;
        if (KX_GenericStats.HostRequestsInFlight > KX_GenericStats.MostHostRequestsInFlight) {
            KX_GenericStats.MostHostRequestsInFlight = KX_GenericStats.HostRequestsInFlight;
        }
    }
    if (KX_ReadAheadEnabled != 0) {
        request->pReadStream = KX_MatchReadStream(request->Lba, request->SectorCount);
    }
    KX_CountPolicy(policy);
    // Read-ahead only queues its lines: the tag found above stays as it was.
    if (KX_ReadAheadEnabled != 0 && request->pReadStream != nullptr &&
        request->SectorCount < KX_ReadAheadMaxRequest &&
        (deviceBits & KX_CACHE_POLICY_READ_AHEAD) != 0) {
        KX_CacheReadAhead(request);
    }
    // The end of the copy runs through the ready queue, as every stage of the machine does.
    request->Callback = KX_GenericIoReadHitDone;
    uint8_t* to = nullptr;
    uint64_t bytes = 0;
    const uint8_t* from = KX_InPlaceCopy(request, tag, flags, &to, &bytes);
    // A copy in place ends before anything else runs, so a clean line needs no lock for it: it
    // goes to the head of its list at once, and the completion finds no tag to place. Another
    // request may then lock the line, or take it for other data, before that completion runs;
    // the data has been copied by then.
    if (from != nullptr && KX_TouchCleanLineForHit(tag)) {
        request->pTag = nullptr;
        KX_CountHitCopy(tag);
        KX_CopyHitInPlace(request, to, from, bytes);
        return true;
    }
    KX_LockCacheTagForHit(request, tag);
    KX_CountHitCopy(tag);
    if (from != nullptr) {
        KX_CopyHitInPlace(request, to, from, bytes);
        return true;
    }
    // The request's second embedded chunk is free on this path: it describes the line.
    KX_ChunkOfLine(&request->NvmeChunk, tag, request->Lba, request->SectorCount, flags);
    const uint32_t within =
        static_cast<uint32_t>(request->Lba) & ((1u << KX_SubBlockShift(flags)) - 1);
    KX_MemMoveList(request, request->pCurrentChunk, request->ChunkIndex, request->ChunkOffset,
                   &request->NvmeChunk, 0, within * KX_SectorBytes(flags), request->SectorCount);
    return true;
}

} // namespace

void KX_GenericIoReadHitDone(KX_IOC* request)
{
    KX_GenericStats.BufferedCopies -= 1;
    // A copy made in place held no lock: there is no line to place.
    KX_CACHE_TAG* tag = request->pTag;
    if (tag != nullptr) {
        if (request->Status != KX_STATUS_SUCCESS) {
            // As any failed read of a piece: the line keeps only its dirty sectors.
            for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
                tag->ValidMask[i] = tag->Image.DirtyMask[i];
            }
        }
        KX_PlaceLine(request, false);
    }
    request->NvmeChunk.EntryCount = 0;
    request->pReadStream = nullptr;
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    KX_GenericIoEndRequest(request);
}
