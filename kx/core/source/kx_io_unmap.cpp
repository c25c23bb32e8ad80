// UNMAP of a logical device: the host's parameter list (a SCSI list for an array, the
// miniport's TRIM list for a LEGACY unit) is checked against what was received and against the
// device's capacity, and every range is mapped onto the members that hold its sectors (every
// copy of a mirror); each member range goes to the hardware layer as one TRIM list of its own
// (the format of kx_hw_services.h), one after another. A parity array is not unmapped: its
// parity must stay consistent with data the drives might no longer return.
//
// A mirror's copies are trimmed one after another, so anything written to the members over a
// range between two of its TRIMs reaches some copies before their TRIM and others after it,
// and the copies would differ from then on. While a range's copies are trimmed the range is
// held: writes that would lock its lines wait, the flusher leaves its dirty lines, and the
// trimming starts only once nothing is writing there any more.

#include <cstddef>
#include <cstring>

#include "kx_cache_tag.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace {

// SCSI UNMAP parameter list: an 8-byte header, then 16-byte block descriptors (big-endian).
constexpr uint32_t KX_UNMAP_HEADER_BYTES = 8;
constexpr uint32_t KX_UNMAP_DESCRIPTOR_BYTES = 16;

uint64_t KX_BigEndian(const uint8_t* p, uint32_t bytes)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Member sectors one member UNMAP carries: one block of TRIM entries, each at its largest.
constexpr uint64_t KX_UNMAP_MEMBER_SECTORS =
    static_cast<uint64_t>(KX_TRIM_RANGES_PER_BLOCK) * KX_TRIM_RANGE_BLOCKS;

// The walk's position, kept in the internal block: descriptor, element (span, column), and
// how much of the element's share of the descriptor has been sent.
struct KX_UNMAP_WALK {
    uint32_t Delay; // where KX_DelayIoc keeps its period while the UNMAP waits
    uint32_t Descriptors;
    const uint8_t* pList;
    uint32_t Descriptor;
    uint32_t Element;  // span x columns + column
    uint16_t TrimList; // the list holds TRIM entries (a LEGACY unit), not SCSI descriptors
    uint16_t Trimming; // the held range is quiet: its copies are being trimmed
    uint32_t Flushed;  // descriptors whose cache lines have been written and let go
    uint64_t Done;     // sectors of the element's range already sent
    KX_IOC* pNextHold; // the next UNMAP holding a range (KX_UnmapHolds)
};
static_assert(sizeof(KX_UNMAP_WALK) <= sizeof(KX_XOR_REQUEST));
static_assert(offsetof(KX_UNMAP_WALK, Descriptors) == sizeof(uint32_t));

KX_UNMAP_WALK* KX_Walk(KX_IOC* internal)
{
    return reinterpret_cast<KX_UNMAP_WALK*>(&internal->ServiceArgs);
}

// UNMAPs holding the range of their current descriptor, linked through their walks; and the
// lock requests that wait for a hold to end, linked through pWaitNext.
KX_IOC* KX_UnmapHolds;
KX_IOC* KX_UnmapParkedHead;
KX_IOC* KX_UnmapParkedTail;
// Poll period of an UNMAP waiting for an overlapping hold to end or for its range to go quiet.
constexpr uint32_t KX_UNMAP_HOLD_RETRY_MS = 1;

// Range `i` of the list: a SCSI block descriptor, or a TRIM entry.
void KX_UnmapRange(const KX_UNMAP_WALK* walk, uint32_t i, uint64_t* first, uint64_t* count)
{
    if (walk->TrimList != 0) {
        uint64_t entry = 0;
        std::memcpy(&entry, walk->pList + 8ull * i, sizeof(entry));
        *first = KX_TrimRangeLba(entry);
        *count = KX_TrimRangeBlocks(entry);
        return;
    }
    const uint8_t* descriptor = walk->pList + KX_UNMAP_HEADER_BYTES + i * KX_UNMAP_DESCRIPTOR_BYTES;
    *first = KX_BigEndian(descriptor, 8);
    *count = KX_BigEndian(descriptor + 8, 4);
}

// The lines over the current descriptor: [*from, *to), whole lines of the device.
void KX_HeldLines(KX_IOC* internal, uint64_t* from, uint64_t* to)
{
    const KX_UNMAP_WALK* walk = KX_Walk(internal);
    const uint64_t line = internal->pLogicalDevice->SectorIs4K != 0 ? 16 : 128;
    uint64_t first = 0;
    uint64_t count = 0;
    KX_UnmapRange(walk, walk->Descriptor, &first, &count);
    const uint64_t end = first + count;
    *from = first - first % line;
    *to = end + (line - end % line) % line;
}

// Whether the UNMAP's device is the one keyed (handle, route): the handle's top bit is not
// part of the key.
bool KX_UnmapOn(const KX_IOC* internal, uint16_t handle, uint16_t route)
{
    return (internal->DeviceKey.Internal & 0x7FFF) == (handle & 0x7FFF) &&
           internal->DeviceKey.Route == route;
}

// The hold that covers the line of `lba` on the device keyed (handle, route), or null.
KX_IOC* KX_HoldOver(uint16_t handle, uint16_t route, uint64_t lba)
{
    for (KX_IOC* hold = KX_UnmapHolds; hold != nullptr; hold = KX_Walk(hold)->pNextHold) {
        if (!KX_UnmapOn(hold, handle, route)) {
            continue;
        }
        uint64_t from = 0;
        uint64_t to = 0;
        KX_HeldLines(hold, &from, &to);
        if (lba >= from && lba < to) {
            return hold;
        }
    }
    return nullptr;
}

// Only a device with several copies is held: one copy cannot disagree with itself.
bool KX_HoldsCopies(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->RaidClass == KX_RAID_CLASS_MIRROR && device->second_count > 1;
}

// Sectors of a striped element (span a of units u over s spans) below logical sector x.
uint64_t KX_StripedBelow(uint64_t x, uint64_t unit, uint64_t spans, uint64_t span)
{
    const uint64_t row = unit * spans;
    const uint64_t inRow = x % row;
    uint64_t within = 0;
    if (inRow > span * unit) {
        within = inRow - span * unit;
        if (within > unit) {
            within = unit;
        }
    }
    return (x / row) * unit + within;
}

// The member range of element (span, column) for the logical range [first, end); false when
// the element holds none of it.
bool KX_MemberRange(const KX_CORE_LOGICAL_DEVICE* device, uint32_t span, uint64_t first,
                    uint64_t end, uint64_t* memberLba, uint64_t* count)
{
    const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, 0);
    uint64_t from = 0;
    uint64_t to = 0;
    switch (device->base_type) {
    case KX_LEVEL_MIRROR:
    case KX_LEVEL_PARITY: {
        const uint64_t unit = device->SectorIs4K ? 16 : 128;
        from = KX_StripedBelow(first, unit, device->first_count, span);
        to = KX_StripedBelow(end, unit, device->first_count, span);
        break;
    }
    case KX_LEVEL_VOLUME: {
        uint64_t before = 0;
        for (uint32_t i = 0; i < span; ++i) {
            before += KX_Element(device, i, 0)->DataSectors;
        }
        const uint64_t last = before + element->DataSectors;
        from = first > before ? first - before : 0;
        to = end < last ? end - before : element->DataSectors;
        if (end <= before || first >= last) {
            return false;
        }
        break;
    }
    case KX_LEVEL_LEGACY:
        from = first;
        to = end;
        break;
    }
    if (to <= from) {
        return false;
    }
    *memberLba = from;
    *count = to - from;
    return true;
}

void KX_UnmapFinish(KX_IOC* internal, uint32_t status);
void KX_UnmapNext(KX_IOC* internal);

void KX_UnmapMemberDone(KX_IOC* member)
{
    KX_IOC* internal = member->pParent;
    KX_BusIoOutstanding -= 1;
    const uint32_t status = member->Status;
    KX_FreeIocBuffers(member);
    KX_FreeIoc(member);
    if (status != KX_STATUS_SUCCESS) {
        internal->Status = status;
    }
    KX_UnmapNext(internal);
}

// The member's list is in a data buffer, which the controllers can reach: the range
// [internal Lba, + SectorCount) as TRIM entries in its first block.
void KX_UnmapMemberSend(KX_IOC* member)
{
    KX_IOC* internal = member->pParent;
    uint64_t* list =
        reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(member->Chunk.Entry[0].Address));
    if (member->Status != KX_STATUS_SUCCESS || member->Chunk.EntryCount == 0 || list == nullptr ||
        member->Chunk.Entry[0].Length < KX_TRIM_LIST_BLOCK) {
        KX_FreeIocBuffers(member);
        KX_FreeIoc(member);
        KX_UnmapFinish(internal, KX_STATUS_NO_MEMORY);
        return;
    }
    std::memset(list, 0, KX_TRIM_LIST_BLOCK);
    KX_TrimRangesOf(internal->Lba, internal->SectorCount, list, KX_TRIM_RANGES_PER_BLOCK);
    member->Chunk.MemoryId = KX_DataMemoryId;
    member->pCurrentChunk = &member->Chunk;
    member->ChunkIndex = 0;
    member->ChunkOffset = 0;
    KX_BusIoOutstanding += 1;
    if (KX_BusIoOutstanding > KX_BusIoOutstandingMax) {
        KX_BusIoOutstandingMax = KX_BusIoOutstanding;
    }
    KX_BusIoCount += 1;
    KX_Trace("UNMAP : RoutingPath : %d SectorStart : 0x%x SectorCount : %d \n",
             member->Route >> KX_ROUTE_PATH_SHIFT, static_cast<uint32_t>(internal->Lba),
             internal->SectorCount);
    member->pParkedCallback = KX_UnmapMemberDone;
    member->Callback = KX_BusIoDone;
    KX_CallBusStartIo(member);
}

// Issues the UNMAP of one member range (internal Lba and SectorCount) on a block of its own,
// with a one-block TRIM list (the format of kx_hw_services.h).
void KX_UnmapMember(KX_IOC* internal)
{
    KX_IOC* member = internal->pChildSlot;
    internal->pChildSlot = nullptr;
    if (member == nullptr || internal->Status != KX_STATUS_SUCCESS) {
        KX_UnmapFinish(internal, internal->Status != KX_STATUS_SUCCESS ? internal->Status
                                                                       : KX_STATUS_NO_MEMORY);
        return;
    }
    member->Device = internal->Device;
    member->Route = internal->Route;
    member->Lba = 0;
    member->SectorCount = 1;
    member->Flags = KX_IOC_FLAG_UNMAP | (internal->Flags & KX_IOC_FLAG_4K);
    member->UnmapUnitId = internal->UnmapUnitId;
    member->DeviceKey = internal->DeviceKey;
    member->Timeout = KX_IOC_UNMAP_TIMEOUT;
    member->Status = KX_STATUS_SUCCESS;
    member->pParent = internal;
    member->BusRetry = 2;
    member->Callback = KX_UnmapMemberSend;
    KX_GetDataMemoryBlocking(member, &member->Chunk, 1, 0, nullptr);
}

// A write holds the line, shares it or waits for it.
bool KX_LineWritten(const KX_CACHE_TAG* tag)
{
    for (KX_IOC* holder = tag->Owner; holder != nullptr; holder = holder->pTagChainNext) {
        if ((holder->Flags & KX_IOC_FLAG_WRITE) != 0) {
            return true;
        }
    }
    for (KX_IOC* waiter = tag->FirstWaiter; waiter != nullptr; waiter = waiter->pTagChainNext) {
        if ((waiter->Flags & KX_IOC_FLAG_WRITE) != 0) {
            return true;
        }
    }
    return false;
}

// Whether a background task's region over [from, to) of the UNMAP's device is in progress.
// Its rows are read from one copy and written to others straight on the members, past the
// lines: a row read before one TRIM and written after another would put the old data back
// on one copy. A Copy task's region is counted in its own device's sectors, so any region of
// a Copy the device owns counts.
bool KX_TaskRegionOver(const KX_IOC* internal, uint64_t from, uint64_t to)
{
    const uint32_t own = internal->DeviceKey.Internal & 0xFF;
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr || (device->TaskControl & KX_TASK_CONTROL_REGION_RUNNING) == 0) {
            continue;
        }
        if (handle != own) {
            const KX_CORE_LOGICAL_DEVICE* owner = KX_GetTransformOwner(handle);
            if (owner != nullptr && owner != device &&
                (owner->Id.DeviceHandle.Internal & 0xFF) == own) {
                return true;
            }
            continue;
        }
        const uint64_t start = device->ProtectFirstSector;
        const uint64_t end = device->ProtectSectorCount == KX_IOC_WHOLE_DEVICE
                                 ? UINT64_MAX
                                 : start + device->ProtectSectorCount;
        if (start < to && from < end) {
            return true;
        }
    }
    return false;
}

// The held range is quiet once no line there is being written or waited for by a write: a
// flush already under way (the retry of a line whose flush failed, which the range flush
// leaves) or a write that took its line before the hold; and no task's region over it is in
// progress (a region that starts later waits for the hold, KX_UnmapHoldsTaskRegion). A read
// repairing a medium error holds its line, which the range flush waits for; one that comes
// later gives up its write over the range. From then on the flusher leaves the range too,
// and the copies are trimmed.
void KX_UnmapWaitQuiet(KX_IOC* internal)
{
    uint64_t from = 0;
    uint64_t to = 0;
    KX_HeldLines(internal, &from, &to);
    if (KX_TaskRegionOver(internal, from, to)) {
        internal->Callback = KX_UnmapWaitQuiet;
        KX_DelayIoc(internal, KX_UNMAP_HOLD_RETRY_MS);
        return;
    }
    for (uint32_t b = 0; b < KX_CacheTagHashBuckets; ++b) {
        for (KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
            if (KX_UnmapOn(internal, tag->Image.Handle, tag->Image.Route) &&
                tag->Image.Lba >= from && tag->Image.Lba < to && KX_LineWritten(tag)) {
                internal->Callback = KX_UnmapWaitQuiet;
                KX_DelayIoc(internal, KX_UNMAP_HOLD_RETRY_MS);
                return;
            }
        }
    }
    KX_Walk(internal)->Trimming = 1;
    KX_UnmapNext(internal);
}

// The lines of the range are flushed: the UNMAP's own status is its TRIMs'. A line whose
// flush failed stays dirty for the flusher's retries, which wait until the copies are trimmed.
void KX_UnmapLinesFlushed(KX_IOC* internal)
{
    internal->Status = KX_STATUS_SUCCESS;
    if (KX_HoldsCopies(internal->pLogicalDevice)) {
        KX_UnmapWaitQuiet(internal);
        return;
    }
    KX_UnmapNext(internal);
}

// Writes and lets go of the cache lines over the current descriptor before any member is
// trimmed: a clean line would go on returning what the TRIM took away. The range flush waits
// for a flush already under way on a line.
void KX_UnmapFlushLines(KX_IOC* internal)
{
    uint64_t from = 0;
    uint64_t to = 0;
    KX_HeldLines(internal, &from, &to);
    internal->Device = internal->DeviceKey.Internal;
    internal->Route = internal->DeviceKey.Route;
    internal->Lba = from;
    internal->SectorCount =
        to - from >= KX_IOC_WHOLE_DEVICE ? KX_IOC_WHOLE_DEVICE : static_cast<uint32_t>(to - from);
    internal->Callback = KX_UnmapLinesFlushed;
    KX_CacheFlushLogicalDevice(internal);
}

// Holds the current descriptor's range of a device with copies, then flushes its lines. An
// UNMAP whose range meets another's hold waits for that one to end: overlapping UNMAPs take
// their turns, so that each one's own range flush is the only one its hold lets through.
void KX_UnmapHoldRange(KX_IOC* internal)
{
    if (!KX_HoldsCopies(internal->pLogicalDevice)) {
        KX_UnmapFlushLines(internal);
        return;
    }
    uint64_t from = 0;
    uint64_t to = 0;
    KX_HeldLines(internal, &from, &to);
    for (KX_IOC* hold = KX_UnmapHolds; hold != nullptr; hold = KX_Walk(hold)->pNextHold) {
        uint64_t holdFrom = 0;
        uint64_t holdTo = 0;
        KX_HeldLines(hold, &holdFrom, &holdTo);
        if (KX_UnmapOn(hold, internal->DeviceKey.Internal, internal->DeviceKey.Route) &&
            holdFrom < to && from < holdTo) {
            internal->Callback = KX_UnmapHoldRange;
            KX_DelayIoc(internal, KX_UNMAP_HOLD_RETRY_MS);
            return;
        }
    }
    KX_Walk(internal)->pNextHold = KX_UnmapHolds;
    KX_UnmapHolds = internal;
    KX_UnmapFlushLines(internal);
}

// Ends the hold of the current descriptor, if it has one: the lock requests parked on it try
// again, and the flusher comes back for the lines it left.
void KX_UnmapEndHold(KX_IOC* internal)
{
    KX_Walk(internal)->Trimming = 0;
    KX_IOC** link = &KX_UnmapHolds;
    while (*link != nullptr && *link != internal) {
        link = &KX_Walk(*link)->pNextHold;
    }
    if (*link == nullptr) {
        return;
    }
    *link = KX_Walk(internal)->pNextHold;
    KX_Walk(internal)->pNextHold = nullptr;
    KX_IOC* head = KX_UnmapParkedHead;
    KX_UnmapParkedHead = nullptr;
    KX_UnmapParkedTail = nullptr;
    while (head != nullptr) {
        KX_IOC* next = head->pWaitNext;
        head->pWaitNext = nullptr;
        KX_LockCacheTagPastUnmap(head);
        head = next;
    }
    if (KX_DirtyLru.Entries != 0) {
        KX_StartFlushData();
    }
}

// Finds the next element that holds part of the current range and asks for its block; a
// share longer than one member UNMAP carries goes in several.
void KX_UnmapNext(KX_IOC* internal)
{
    KX_UNMAP_WALK* walk = KX_Walk(internal);
    const KX_CORE_LOGICAL_DEVICE* device = internal->pLogicalDevice;
    const uint32_t columns = device->second_count;
    const uint32_t elements = device->first_count * columns;
    while (walk->Descriptor < walk->Descriptors && internal->Status == KX_STATUS_SUCCESS) {
        uint64_t first = 0;
        uint64_t blocks = 0;
        KX_UnmapRange(walk, walk->Descriptor, &first, &blocks);
        const uint64_t end = first + blocks;
        if (walk->Flushed == walk->Descriptor) {
            walk->Flushed += 1;
            if (blocks != 0) {
                KX_UnmapHoldRange(internal);
                return;
            }
        }
        while (walk->Element < elements) {
            const uint32_t span = walk->Element / columns;
            const uint32_t column = walk->Element % columns;
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            uint64_t lba = 0;
            uint64_t count = 0;
            if (!KX_IsElementUsable(element) ||
                !KX_MemberRange(device, span, first, end, &lba, &count) || walk->Done >= count) {
                walk->Element += 1;
                walk->Done = 0;
                continue;
            }
            uint64_t piece = count - walk->Done;
            if (piece > KX_UNMAP_MEMBER_SECTORS) {
                piece = KX_UNMAP_MEMBER_SECTORS;
            }
            internal->Device = element->Disk.DeviceHandle.Internal;
            internal->Route = element->Disk.DeviceHandle.Route;
            internal->Lba = element->DataStart + lba + walk->Done;
            internal->SectorCount = static_cast<uint32_t>(piece);
            walk->Done += piece;
            internal->Callback = KX_UnmapMember;
            KX_AllocIocs(internal, &internal->pChildSlot, 1);
            return;
        }
        KX_UnmapEndHold(internal);
        walk->Descriptor += 1;
        walk->Element = 0;
        walk->Done = 0;
    }
    KX_UnmapFinish(internal, internal->Status);
}

void KX_UnmapFinish(KX_IOC* internal, uint32_t status)
{
    KX_UnmapEndHold(internal);
    internal->Status = status;
    internal->Callback = KX_PassThroughUNMAPIoTransferDone;
    KX_ScheduleCallback(internal);
}

// Every range of the list inside the device.
bool KX_UnmapRangesFit(KX_IOC* internal, const KX_CORE_LOGICAL_DEVICE* device,
                       const KX_UNMAP_WALK* walk)
{
    for (uint32_t i = 0; i < walk->Descriptors; ++i) {
        uint64_t first = 0;
        uint64_t count = 0;
        KX_UnmapRange(walk, i, &first, &count);
        if (first + count < first || first + count > device->Capacity) {
            internal->Status = KX_STATUS_OUT_OF_RANGE;
            return false;
        }
    }
    return true;
}

// Checks the parameter list: its lengths against the bytes received. A SCSI list counts its
// own descriptors; a TRIM list is SectorCount blocks of entries. Answers the number of ranges,
// or sets the status.
uint32_t KX_CheckUnmapList(KX_IOC* internal, const KX_UNMAP_WALK* walk, const KX_SG_ENTRY& entry,
                           uint32_t trimBlocks)
{
    const uint8_t* list = walk->pList;
    if (walk->TrimList != 0) {
        if (list == nullptr || trimBlocks == 0 ||
            static_cast<uint64_t>(trimBlocks) * KX_TRIM_LIST_BLOCK > entry.Length) {
            internal->Status = KX_STATUS_INVALID_PARAMETER;
            return 0;
        }
        return trimBlocks * KX_TRIM_RANGES_PER_BLOCK;
    }
    if (list == nullptr || entry.Length < KX_UNMAP_HEADER_BYTES) {
        internal->Status = KX_STATUS_INVALID_PARAMETER;
        return 0;
    }
    const uint64_t dataLength = KX_BigEndian(list, 2);
    const uint64_t descriptorLength = KX_BigEndian(list + 2, 2);
    if (dataLength + 2 > entry.Length || descriptorLength + KX_UNMAP_HEADER_BYTES > entry.Length ||
        descriptorLength % KX_UNMAP_DESCRIPTOR_BYTES != 0) {
        internal->Status = KX_STATUS_INVALID_PARAMETER;
        return 0;
    }
    return static_cast<uint32_t>(descriptorLength / KX_UNMAP_DESCRIPTOR_BYTES);
}

} // namespace

void KX_PassThroughUNMAPIoInternalIOC(KX_IOC* request)
{
    KX_IOC* internal = request->pReservedIoc;
    KX_GenericStats.HostRequestsInFlight += 1;
    if (KX_GenericStats.HostRequestsInFlight > KX_GenericStats.MostHostRequestsInFlight) {
        KX_GenericStats.MostHostRequestsInFlight = KX_GenericStats.HostRequestsInFlight;
    }
    KX_GenericStats.RequestsInFlight += 1;
    internal->DeviceKey.Internal = request->Device;
    internal->DeviceKey.Route = 0;
    internal->UnmapUnitId = request->UnmapUnitId;
    internal->Flags = request->Flags | KX_IOC_FLAG_UNMAP;
    internal->Lba = request->Lba;
    internal->SectorCount = request->SectorCount;
    internal->Timeout = request->Timeout;
    internal->Status = KX_STATUS_SUCCESS;
    internal->Flags3 = 0;
    internal->pParent = request;
    internal->pRequest = request;
    internal->BusRetry = 2;
    KX_Trace("%s: UNMAP command recieved in IOC layer handle.Internal : %d\n",
             "KX_PassThroughUNMAPIoInternalIOC", request->Device);
    KX_CORE_LOGICAL_DEVICE* device = KX_GetIoTargetDevice(request);
    internal->pLogicalDevice = device;
    KX_UNMAP_WALK* walk = KX_Walk(internal);
    std::memset(walk, 0, sizeof(*walk));
    KX_SG_CHUNK* chunk =
        request->pCurrentChunk != nullptr ? request->pCurrentChunk : &request->Chunk;
    if (device == nullptr || chunk->EntryCount == 0) {
        KX_UnmapFinish(internal,
                       device == nullptr ? KX_STATUS_NO_DEVICE : KX_STATUS_INVALID_PARAMETER);
        return;
    }
    walk->pList = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(chunk->Entry[0].Address));
    walk->TrimList = device->base_type == KX_LEVEL_LEGACY ? 1 : 0;
    walk->Descriptors = KX_CheckUnmapList(internal, walk, chunk->Entry[0], request->SectorCount);
    if (internal->Status == KX_STATUS_SUCCESS) {
        KX_UnmapRangesFit(internal, device, walk);
    }
    if (internal->Status != KX_STATUS_SUCCESS || device->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_UnmapFinish(internal, internal->Status);
        return;
    }
    KX_UnmapNext(internal);
}

void KX_PassThroughUNMAPIoTransferDone(KX_IOC* internal)
{
    KX_IOC* request = internal->pParent;
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    request->Status = internal->Status;
    // The parameter list stays with the request: it is the host's own buffer, or the range
    // buffer the miniport made and gives back when the request completes.
    request->pReservedIoc = nullptr;
    KX_FreeIocRaw(internal);
    KX_GenericStats.HostRequestsInFlight -= 1;
    KX_GenericStats.RequestsInFlight -= 1;
    KX_IoStats.UnmapsInFlight -= 1;
    KX_Trace("%s: UNMAP command processed in IOC layer status : %d \n",
             "KX_PassThroughUNMAPIoTransferDone", request->Status);
    request->Callback(request);
}

void KX_LockCacheTagPastUnmap(KX_IOC* ioc)
{
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        KX_IOC* hold = KX_HoldOver(ioc->DeviceKey.Internal, ioc->DeviceKey.Route, ioc->WorkLba);
        // The holding UNMAP's own range flush goes through: it is what empties the range. So
        // does a background task's write until the copies are being trimmed: the UNMAP waits
        // for a task's region in progress (KX_TaskRegionOver), whose rewrites come this way,
        // and a region that starts later waits for the hold to end.
        if (hold != nullptr && ioc->pParent != hold &&
            ((ioc->Flags3 & KX_IOC_FLAG3_TASK_INTERNAL) == 0 || KX_Walk(hold)->Trimming != 0)) {
            KX_IocQueueAppend(&KX_UnmapParkedHead, &KX_UnmapParkedTail, ioc, &KX_IOC::pWaitNext);
            return;
        }
    }
    KX_LockCacheTag(ioc);
}

bool KX_UnmapTrimmingLine(const KX_CACHE_TAG* tag)
{
    KX_IOC* hold = KX_HoldOver(tag->Image.Handle, tag->Image.Route, tag->Image.Lba);
    return hold != nullptr && KX_Walk(hold)->Trimming != 0;
}

bool KX_UnmapHoldsTaskRegion(uint32_t handle, uint64_t start, uint64_t sectors)
{
    if (KX_UnmapHolds == nullptr) {
        return false;
    }
    handle &= 0xFF;
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    const KX_CORE_LOGICAL_DEVICE* owner = KX_GetTransformOwner(handle);
    const bool copy = device != nullptr && owner != nullptr && owner != device;
    const uint32_t held = copy ? owner->Id.DeviceHandle.Internal & 0xFF : handle;
    const uint64_t end = sectors == KX_IOC_WHOLE_DEVICE ? UINT64_MAX : start + sectors;
    for (KX_IOC* hold = KX_UnmapHolds; hold != nullptr; hold = KX_Walk(hold)->pNextHold) {
        if ((hold->DeviceKey.Internal & 0xFF) != held) {
            continue;
        }
        uint64_t from = 0;
        uint64_t to = 0;
        KX_HeldLines(hold, &from, &to);
        if (copy || (from < end && start < to)) {
            return true;
        }
    }
    return false;
}

bool KX_UnmapHoldsSectors(KX_DEVICE_HANDLE key, uint64_t lba, uint32_t sectors)
{
    if (KX_UnmapHolds == nullptr) {
        return false;
    }
    const uint64_t last = lba + (sectors != 0 ? sectors - 1 : 0);
    return KX_HoldOver(key.Internal, key.Route, lba) != nullptr ||
           KX_HoldOver(key.Internal, key.Route, last) != nullptr;
}
