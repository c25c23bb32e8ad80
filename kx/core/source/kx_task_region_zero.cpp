// Zero region driver: writes zeros straight to every usable member element, all elements in
// parallel, one 128 KiB segment at a time (eight segments make a 1 MiB unit of an element). One
// zeroed buffer set serves every element. The driver keeps the task's progress itself and takes
// the priority pause only every 10 GiB of segments per element.

#include "kx_geometry.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_region_common.h"

namespace {

// Runs one region as a state machine on the caller's IOC. KX_ZeroNextRegion saves the caller and
// allocates the child IOCs, child 0 then obtains the buffers that are zeroed and shared, and after
// that pace, segment start and segment done repeat until the region ends, the device fails or a
// shutdown is asked for. ZeroUnitIndex and ZeroSegmentIndex hold the place on the elements, while
// Position counts sectors of the whole device. A step that starts other work returns false, and
// the IOC's callback enters the machine again with the state set beforehand.
constexpr uint32_t KX_ZERO_STATE_CHILDREN = 2;
constexpr uint32_t KX_ZERO_STATE_BUFFERS = 4;
constexpr uint32_t KX_ZERO_STATE_PACE = 22;
constexpr uint32_t KX_ZERO_STATE_SEGMENT = 23;
constexpr uint32_t KX_ZERO_STATE_SEGMENT_DONE = 152;
constexpr uint32_t KX_ZERO_STATE_END = 38;

constexpr uint32_t KX_ZERO_BUFFERS = 8; // 128 KiB
// Both lengths are 128 KiB in the device's own sectors: 256 x 512 bytes and 32 x 4096 bytes. A
// segment must not outgrow the buffer set, because each child writes it from that one list.
constexpr uint32_t KX_ZERO_SEGMENT_512 = 256;
constexpr uint32_t KX_ZERO_SEGMENT_4K = 32;
// KX_ZeroPace folds unit and segment index into one count with this, so it has to match ZeroUnit
// divided by the segment length: with a ZeroUnit of 2048 sectors, 2048 / 256 = 8.
constexpr uint32_t KX_ZERO_SEGMENTS_PER_UNIT = 8;
// The pause comes every 2 x 10 MiB-worth of segment counts: 81920 segments of 128 KiB.
constexpr uint32_t KX_ZERO_PACE_BYTES = 0xA00000;

void KX_ZeroNextRegionRun(KX_IOC* ioc);

uint32_t KX_ZeroSegment(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_ZERO_SEGMENT_4K : KX_ZERO_SEGMENT_512;
}

// Element offset of the current segment.
uint64_t KX_ZeroOffset(const KX_CORE_LOGICAL_DEVICE* device, const KX_TRANSFORM_STRUCT* t)
{
    // With 512-byte sectors, a ZeroUnit of 2048, unit 3 and segment 5 the result is 2048 x 3 + 256
    // x 5 = 7424. DataStart is not included; it is added when the write is built.
    return uint64_t{t->ZeroUnit} * t->ZeroUnitIndex +
           uint64_t{KX_ZeroSegment(device)} * t->ZeroSegmentIndex;
}

bool KX_ZeroElementUsable(const KX_CORE_LOGICAL_DEVICE* device,
                          const KX_CORE_LOGICAL_ELEMENT* element, uint64_t offset)
{
    // A handle counts as set when either half is nonzero, so an Internal of 0 is still good with a
    // Route. The id must be set too, and no unusable flag may be up.
    const bool present =
        (element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0) &&
        element->Disk.DeviceID != 0 && (element->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0;
    if (!present) {
        return false;
    }
    return device->base_type != KX_LEVEL_VOLUME || offset < element->DataSectors;
}

// Progress of device and partner from the segments done.
void KX_ZeroProgress(KX_CORE_LOGICAL_DEVICE* device, const KX_TRANSFORM_STRUCT* t, uint64_t done)
{
    // The total is divided before done is, which avoids a large product. The truncated divisor can
    // push the quotient past full, hence the caps. A small total goes by whole percents: 1250 of
    // 5000 is 1250 / 50 = 25, stored as 25000. A total below 100 reports full at once.
    const uint64_t total = t->TotalSectors;
    uint64_t progress = KX_PROGRESS_FULL;
    if (total / KX_PROGRESS_FULL != 0) {
        progress = done / (total / KX_PROGRESS_FULL);
        progress = progress > KX_PROGRESS_FULL ? KX_PROGRESS_FULL : progress;
    } else if (total >= 100) {
        progress = done / (total / 100);
        progress = (progress > 100 ? 100 : progress) * 1000;
    }
    device->Progress = static_cast<uint32_t>(progress);
    if (device->Partner != nullptr) {
        device->Partner->Progress = device->Progress;
    }
}

void KX_ZeroEnter(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    KX_RegionSaveCaller(ioc);
    ioc->PieceChildren = 1;
    const uint32_t children = t->ZeroChildren != 0 ? t->ZeroChildren : 1;
    t->Children = static_cast<KX_IOC**>(KX_MALLOC(children * sizeof(KX_IOC*)));
    if (t->Children == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_RegionReturnToCaller(ioc);
        return;
    }
    // Cleared first because KX_ZeroChildren recognises a failed allocation by a slot that is still
    // null.
    for (uint32_t i = 0; i < children; ++i) {
        t->Children[i] = nullptr;
    }
    t->ProtectRegionSectorCompleted = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_ZERO_STATE_CHILDREN;
    ioc->Callback = KX_ZeroNextRegionRun;
    KX_AllocIocs(ioc, t->Children, children);
}

// State 2: child 0 gets the eight buffers every child writes from.
bool KX_ZeroChildren(KX_IOC* ioc)
{
    KX_TRANSFORM_STRUCT* t = KX_RegionDevice(ioc)->TransformStruct;
    const uint32_t children = t->ZeroChildren != 0 ? t->ZeroChildren : 1;
    // One missing child gives up the region. The end state is used rather than a direct return, so
    // that the children that did arrive are freed with the array.
    for (uint32_t i = 0; i < children; ++i) {
        if (t->Children[i] == nullptr) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_ZERO_STATE_END;
            return true;
        }
    }
    for (uint32_t k = 0; k < KX_TRANSFORM_CHUNK_CHAIN; ++k) {
        t->ChunkChain[k] = KX_SG_CHUNK{};
    }
    KX_IOC* owner = t->Children[0];
    uint32_t nextChunk = 0;
    KX_RegionChainBuffers(owner, t->ChunkChain, KX_TRANSFORM_CHUNK_CHAIN, &nextChunk,
                          KX_ZERO_BUFFERS);
    KX_RegionSetupChild(owner, ioc, ioc->Device, 0, 0, 0, 0);
    owner->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
    ioc->State = KX_ZERO_STATE_BUFFERS;
    // The expected completion is announced before the request goes out and KX_RegionSendDone
    // closes the sending side afterwards, so the IOC cannot move on while this step is still using
    // it.
    KX_RegionExpect(ioc, 1);
    KX_GetDataMemoryBlocking(owner, &owner->Chunk, KX_ZERO_BUFFERS, 0, nullptr);
    KX_RegionSendDone(ioc);
    return false;
}

// State 4: the buffers are zeroed; every other child writes from the same list.
bool KX_ZeroBuffers(KX_IOC* ioc)
{
    KX_TRANSFORM_STRUCT* t = KX_RegionDevice(ioc)->TransformStruct;
    KX_IOC* owner = t->Children[0];
    if (owner->Status != KX_STATUS_SUCCESS) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = KX_ZERO_STATE_END;
        return true;
    }
    KX_SG_CHUNK* chunk = &owner->Chunk;
    // The list may run over several chained chunks; KX_ChunkNextEntry moves both chunk and index,
    // which is why the loop header has no increment. This must finish before the first write, as
    // these bytes are what lands on the disks.
    for (uint32_t index = 0; chunk != nullptr && index < KX_ChunkEntries(chunk);) {
        KX_OsServices->ZeroMemory(
            reinterpret_cast<void*>(static_cast<uintptr_t>(chunk->Entry[index].Address)),
            chunk->MemoryId, chunk->Entry[index].Length);
        if (!KX_ChunkNextEntry(&chunk, &index)) {
            break;
        }
    }
    const uint32_t children = t->ZeroChildren != 0 ? t->ZeroChildren : 1;
    for (uint32_t i = 1; i < children; ++i) {
        KX_IOC* child = t->Children[i];
        // The head chunk is copied by value and any further chunks are shared through its link.
        // Kind 0 and the cleared flag leave child 0 as the one owner of the buffers.
        child->Chunk = owner->Chunk;
        child->Chunk.Kind = 0;
        child->Flags3 &= ~KX_IOC_FLAG3_OWNS_BUFFERS;
    }
    ioc->State = KX_ZERO_STATE_PACE;
    return true;
}

// State 22: progress, and the priority pause every so many segments.
bool KX_ZeroPace(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    // Shutdown is looked at between segments, when no child write is outstanding.
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        ioc->State = KX_ZERO_STATE_END;
        return true;
    }
    const uint64_t segments =
        t->ZeroSegmentIndex + uint64_t{KX_ZERO_SEGMENTS_PER_UNIT} * t->ZeroUnitIndex;
    KX_ZeroProgress(device, t, uint64_t{KX_ZeroSegment(device)} * t->ZeroDataMembers * segments);
    ioc->State = KX_ZERO_STATE_SEGMENT;
    // With 512-byte sectors this is 2 x (10485760 / 256) = 81920 segments. Count 0 also divides
    // evenly, so a task at its very beginning starts with a pause. The next state is already set,
    // so the delay resumes at the write.
    const uint64_t period = 2 * (KX_ZERO_PACE_BYTES / KX_ZeroSegment(device));
    if (segments % period == 0) {
        KX_DelayIoc(ioc, KX_PriorityDelay(device->Priority));
        return false;
    }
    return true;
}

// State 23: one segment on every usable element, in row order.
bool KX_ZeroSegmentStart(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    const uint64_t offset = KX_ZeroOffset(device, t);
    const uint32_t segment = KX_ZeroSegment(device);
    const uint32_t children = t->ZeroChildren != 0 ? t->ZeroChildren : 1;
    uint32_t usable = 0;
    // The usable elements are counted before any write starts, because KX_RegionExpect needs the
    // final number first. The cap keeps the second pass inside the Children array.
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            usable += KX_ZeroElementUsable(device, KX_Element(device, span, column), offset);
        }
    }
    usable = usable < children ? usable : children;
    ioc->State = KX_ZERO_STATE_SEGMENT_DONE;
    // FailedUnit carries the number of children started here over to KX_ZeroSegmentDone, which
    // adds up just those.
    ioc->FailedUnit = static_cast<uint16_t>(usable);
    KX_RegionExpect(ioc, usable);
    uint32_t next = 0;
    for (uint32_t span = 0; span < device->first_count && next < usable; ++span) {
        for (uint32_t column = 0; column < device->second_count && next < usable; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            if (!KX_ZeroElementUsable(device, element, offset)) {
                continue;
            }
            KX_IOC* child = t->Children[next++];
            uint64_t count = segment;
            // The last piece of a volume element is cut to what is left: 1000 data sectors at
            // offset 768 leave 232 instead of 256. The usable test guarantees offset <
            // DataSectors, so the subtraction cannot wrap.
            if (device->base_type == KX_LEVEL_VOLUME && element->DataSectors - offset < count) {
                count = element->DataSectors - offset;
            }
            KX_RegionSetupChild(child, ioc, ioc->Device, element->DataStart + offset,
                                KX_IOC_FLAG_WRITE, KX_REGION_DIRECT_IO,
                                static_cast<uint32_t>(count));
            // Setup addressed the child to the logical device; these lines redirect it to the
            // member disk and so have to follow the setup call.
            child->Device = element->Disk.DeviceHandle.Internal;
            child->Route = element->Disk.DeviceHandle.Route;
            child->Lba = element->DataStart + offset;
            KX_StartDirectPhysicalIo(child);
        }
    }
    KX_RegionSendDone(ioc);
    return false;
}

// State 152: the segment is down on every element.
bool KX_ZeroSegmentDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    // A member lost on the way does not end the region while device and partner hold; the next
    // segment counts the usable elements afresh.
    if (KX_IsLogicalDeviceFailed(device) ||
        (device->Partner != nullptr && KX_IsLogicalDeviceFailed(device->Partner))) {
        ioc->Status = KX_STATUS_ERROR;
        ioc->State = KX_ZERO_STATE_END;
        return true;
    }
    const uint32_t segment = KX_ZeroSegment(device);
    // Position advances by data sectors, not by what all members wrote: 256 x 3 data members = 768
    // per segment. Volume elements may be cut short or already finished, so there the real child
    // lengths are added, such as 232 + 256 = 488.
    uint64_t step = uint64_t{segment} * t->ZeroDataMembers;
    if (device->base_type == KX_LEVEL_VOLUME) {
        step = 0;
        for (uint32_t i = 0; i < ioc->FailedUnit; ++i) {
            step += t->Children[i]->SectorCount;
        }
        if (ioc->FailedUnit != 0) {
            t->ZeroLimit += t->Children[ioc->FailedUnit - 1]->SectorCount;
        }
    }
    t->ZeroedSectors += step;
    t->ZeroSegmentIndex += 1;
    // The test is for equality, so ZeroUnit must be a multiple of the segment length; otherwise
    // the segment index would never wrap.
    if (t->ZeroUnit == segment * t->ZeroSegmentIndex) {
        t->ZeroUnitIndex += 1;
        t->ZeroSegmentIndex = 0;
    }
    t->Position += step;
    t->ProtectRegionSectorCompleted += static_cast<uint32_t>(step);
    const uint64_t start = t->ProtectRegionStart;
    const uint64_t end = start + t->ProtectRegionSectorCount;
    ioc->Status = KX_STATUS_SUCCESS;
    // Another segment starts when a whole further step still fits. With start 0, count 1536 and
    // step 768 the first pass leaves 768 and goes on, the second reaches 1536 and ends the region.
    if (start < t->Position && t->Position < end && t->Position < device->Capacity &&
        t->Position + step <= end) {
        ioc->State = KX_ZERO_STATE_PACE;
    } else if (t->Position >= end || step == 0) {
        ioc->State = KX_ZERO_STATE_END;
    } else {
        KX_Trace("%s - %s:ERROR\n", "KX_ZeroNextRegion", __FILE__);
        ioc->State = KX_ZERO_STATE_END;
    }
    return true;
}

void KX_ZeroEnd(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        device->TaskStatus = KX_TASK_STATUS_SHUTDOWN;
    }
    // The children go back before the caller resumes, since the caller may use the same transform
    // struct for its next region.
    KX_RegionFreeChildren(t, t->ZeroChildren != 0 ? t->ZeroChildren : 1);
    KX_RegionReturnToCaller(ioc);
}

void KX_ZeroNextRegionRun(KX_IOC* ioc)
{
    // True means the next state can run at once, in this loop rather than by recursion. After
    // false the IOC may already be in use by its callback, so it must not be touched here.
    for (;;) {
        bool next = false;
        switch (ioc->State) {
        case KX_ZERO_STATE_CHILDREN:
            next = KX_ZeroChildren(ioc);
            break;
        case KX_ZERO_STATE_BUFFERS:
            next = KX_ZeroBuffers(ioc);
            break;
        case KX_ZERO_STATE_PACE:
            next = KX_ZeroPace(ioc);
            break;
        case KX_ZERO_STATE_SEGMENT:
            next = KX_ZeroSegmentStart(ioc);
            break;
        case KX_ZERO_STATE_SEGMENT_DONE:
            next = KX_ZeroSegmentDone(ioc);
            break;
        case KX_ZERO_STATE_END:
            KX_ZeroEnd(ioc);
            return;
        }
        if (!next) {
            return;
        }
    }
}

} // namespace

void KX_ZeroNextRegion(KX_IOC* ioc)
{
    KX_ZeroEnter(ioc);
}
