// Mirror create and check region drivers. Create reads the first copy of every row and writes
// it to the other copies, reading the next row while the current one is written. Check reads
// every copy of a row; a task compares them and rewrites the row from a good copy when they
// differ or a copy cannot be read; the array scan only rewrites rows a usable copy could not
// read. Rows that more than one usable copy could not read go to bad-block remapping.

#include <atomic>

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_region_common.h"
#include "kx_task_services.h"

namespace {

// A scan reads the copies straight from the members, outside the cache tags host writes
// lock: a row it rewrites must not have been written since (KX_ScanRowUnchanged). Per
// device: the rewrites given up in a row.
uint32_t KX_ScanRewritesPassed[KX_LOGICAL_DEVICE_SLOTS];
// A row written over again and again is passed over (left to the next pass, or to a host
// read, whose repair is ordered with the writes) rather than read without end.
constexpr uint32_t KX_SCAN_REWRITE_TRIES = 4;

// States of both drivers.
constexpr uint32_t KX_MIRROR_STATE_CHILDREN = 2;
constexpr uint32_t KX_MIRROR_STATE_NEXT_ROW = 22;
constexpr uint32_t KX_MIRROR_STATE_START_ROW = 23;
constexpr uint32_t KX_MIRROR_STATE_READS_DONE = 32;
constexpr uint32_t KX_MIRROR_STATE_COMPARED = 35;
constexpr uint32_t KX_MIRROR_STATE_ROW_DONE = 36;
constexpr uint32_t KX_MIRROR_STATE_REPAIR = 37;
constexpr uint32_t KX_MIRROR_STATE_END = 38;
constexpr uint32_t KX_MIRROR_STATE_ROW_READ = 82;
constexpr uint32_t KX_MIRROR_STATE_WRITES_DONE = 83;
constexpr uint32_t KX_MIRROR_STATE_REMAPPED = 319;

bool KX_MirrorIsScan(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->Activity == KX_TASK_STATUS_SCANNING;
}

uint32_t KX_MirrorFlag4k(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_IOC_FLAG_4K : 0;
}

uint32_t KX_MirrorRowCount(const KX_TRANSFORM_STRUCT* transform)
{
    return transform->WriteSectors < transform->ChunkSectors ? transform->WriteSectors
                                                             : transform->ChunkSectors;
}

uint32_t KX_MirrorCopies(const KX_TRANSFORM_STRUCT* transform)
{
    return transform->TargetMembers > 0 ? transform->TargetMembers : 1;
}

// Entry of both drivers: the caller's return point and the two arrays.
bool KX_MirrorEnter(KX_IOC* ioc, uint32_t children, uint32_t lists, KX_IOC_CALLBACK run)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_RegionSaveCaller(ioc);
    ioc->Flags = (ioc->Flags & ~KX_IOC_FLAG_4K) | KX_MirrorFlag4k(device);
    ioc->PieceChildren = 1;
    ioc->FailedUnit = 0;
    transform->Children = static_cast<KX_IOC**>(KX_MALLOC(children * sizeof(KX_IOC*)));
    transform->ChildLists = static_cast<KX_SG_CHUNK**>(KX_MALLOC(lists * sizeof(KX_SG_CHUNK*)));
    if (transform->Children == nullptr || transform->ChildLists == nullptr) {
        KX_RegionFreeChildren(transform, 0);
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_RegionReturnToCaller(ioc);
        return false;
    }
    for (uint32_t i = 0; i < children; ++i) {
        transform->Children[i] = nullptr;
    }
    transform->ProtectRegionSectorCompleted = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_MIRROR_STATE_CHILDREN;
    ioc->Callback = run;
    KX_AllocIocs(ioc, transform->Children, children);
    return true;
}

// State 2 of both drivers: the first `owners` children get n buffers each.
bool KX_MirrorGetBuffers(KX_IOC* ioc, uint32_t owners, uint32_t children, uint32_t next)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    for (uint32_t i = 0; i < children; ++i) {
        if (transform->Children[i] == nullptr) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_MIRROR_STATE_END;
            return true;
        }
    }
    for (uint32_t k = 0; k < KX_TRANSFORM_CHUNK_CHAIN; ++k) {
        transform->ChunkChain[k] = KX_SG_CHUNK{};
    }
    const uint32_t n = KX_RegionBufferCount(device, transform->ChunkSectors);
    uint32_t nextChunk = 0;
    for (uint32_t i = 0; i < owners; ++i) {
        if (!KX_RegionChainBuffers(transform->Children[i], transform->ChunkChain,
                                   KX_TRANSFORM_CHUNK_CHAIN, &nextChunk, n)) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_MIRROR_STATE_END;
            return true;
        }
    }
    ioc->State = next;
    KX_RegionExpect(ioc, owners);
    for (uint32_t i = 0; i < owners; ++i) {
        KX_IOC* child = transform->Children[i];
        transform->ChildLists[i] = &child->Chunk;
        KX_RegionSetupChild(child, ioc, ioc->Device, transform->Position, KX_MirrorFlag4k(device),
                            0, 0);
        child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
        KX_GetDataMemoryBlocking(child, &child->Chunk, n, 0, nullptr);
    }
    KX_RegionSendDone(ioc);
    return false;
}

bool KX_MirrorBuffersGranted(KX_IOC* ioc, uint32_t owners)
{
    KX_TRANSFORM_STRUCT* transform = KX_RegionDevice(ioc)->TransformStruct;
    for (uint32_t i = 0; i < owners; ++i) {
        if (transform->Children[i]->Status != KX_STATUS_SUCCESS) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_MIRROR_STATE_END;
            return false;
        }
    }
    return true;
}

// A direct read or write of one copy of the row at Position.
void KX_MirrorSetupCopyIo(KX_IOC* child, KX_IOC* ioc, uint32_t copy, uint32_t rw)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_RegionSetupChild(child, ioc, ioc->Device, transform->Position, rw | KX_MirrorFlag4k(device),
                        KX_REGION_DIRECT_IO | (copy & KX_IOC_FLAG3_MEMBER_MASK),
                        KX_MirrorRowCount(transform));
}

// The span of the row at Position has a failed or missing member.
bool KX_MirrorRowSpanDegraded(KX_IOC* ioc, KX_IOC* child)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    const uint64_t lba = child->WorkLba;
    const uint32_t span = device->SelectGroup != nullptr ? device->SelectGroup(child) : 0;
    child->WorkLba = lba;
    return KX_IsSpanDegraded(device, span);
}

// The scan's own request through the device's path has ended: the NVMe fast path it held back
// goes on.
void KX_ScanSerialChildDone(KX_IOC* child)
{
    KX_NVMeReleaseFastPath(child->Device);
    KX_ChildDone(child);
}

// On an NVMe array the fast path runs beside the scan, ordered with the scan's requests
// through the device's serialised path by nothing: it is held back while one is out. False
// (nothing held) while fast-path requests are in flight.
bool KX_ScanHoldFastPath(const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    return !KX_IsNvmeArray(handle) || KX_NVMeHoldFastPath(handle);
}

void KX_ScanSend(KX_CORE_LOGICAL_DEVICE* device, KX_IOC* source, bool scan)
{
    if (scan && KX_IsNvmeArray(device->Id.DeviceHandle.Internal)) {
        source->Callback = KX_ScanSerialChildDone;
    }
    if (device->StartIo != nullptr) {
        device->StartIo(source);
    } else {
        KX_RegionCompleteChild(source, KX_STATUS_IO_ERROR);
    }
}

// The row is rewritten through the device's write path, which writes every copy. True when
// the driver goes straight on instead (a scan's row written since it was read).
bool KX_MirrorRewriteRow(KX_IOC* ioc, KX_IOC* source, uint64_t firstBad)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const bool scan = KX_MirrorIsScan(device);
    if (scan) {
        const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
        const bool held = KX_ScanHoldFastPath(device);
        if (!held ||
            !KX_ScanRowUnchanged(device, transform->Position, KX_MirrorRowCount(transform))) {
            if (held && KX_IsNvmeArray(handle)) {
                KX_NVMeReleaseFastPath(handle);
            }
            // What was read may be older than what the host wrote since: read the row again,
            // or leave it once it keeps being written.
            KX_ScanRewritesPassed[handle] += 1;
            ioc->PieceChildren += 1;
            ioc->State = KX_ScanRewritesPassed[handle] < KX_SCAN_REWRITE_TRIES
                             ? KX_MIRROR_STATE_NEXT_ROW
                             : KX_MIRROR_STATE_END;
            if (ioc->State == KX_MIRROR_STATE_END) {
                KX_ScanRewritesPassed[handle] = 0;
            }
            return true;
        }
        KX_ScanRewritesPassed[handle] = 0;
    }
    KX_RegionSetupChild(source, ioc, ioc->Device, transform->Position,
                        KX_IOC_FLAG_WRITE | KX_MirrorFlag4k(device), KX_REGION_SOURCE_IO,
                        KX_MirrorRowCount(transform));
    device->TaskCounter += 1;
    KX_RegionPostRowEvents(scan ? KX_EVENT_REGION_ROW_SCAN_REPAIRED : KX_EVENT_REGION_ROW_REPAIRED,
                           device, transform->Position + firstBad);
    ioc->State = KX_MIRROR_STATE_NEXT_ROW;
    KX_RegionExpect(ioc, 1);
    KX_ScanSend(device, source, scan);
    KX_RegionSendDone(ioc);
    return false;
}

// The next row, the shorter last row or the region's end: true when a row follows.
bool KX_MirrorNextRowFits(KX_IOC* ioc, bool* error)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint64_t start = transform->ProtectRegionStart;
    const uint64_t end = start + transform->ProtectRegionSectorCount;
    const uint64_t position = transform->Position;
    *error = false;
    if (position >= end) {
        return false;
    }
    if (start < position && position < device->Capacity &&
        position + transform->WriteSectors <= end) {
        return true;
    }
    if (start < position && position < device->Capacity) {
        transform->WriteSectors = static_cast<uint32_t>(end - position);
        return true;
    }
    KX_Trace("%s - %s:ERROR\n", "KX_MirrorRegion", __FILE__);
    *error = true;
    return false;
}

void KX_MirrorEnd(KX_IOC* ioc, uint32_t children)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        device->TaskStatus = KX_TASK_STATUS_SHUTDOWN;
    }
    KX_RegionFreeChildren(device->TransformStruct, children);
    KX_RegionReturnToCaller(ioc);
}

// ---------------------------------------------------------------------------------------
// Create

void KX_CreateRaid10NextRegionRun(KX_IOC* ioc);

constexpr uint32_t KX_CREATE_BUFFER_OWNERS = 2;

uint32_t KX_CreateChildren(const KX_TRANSFORM_STRUCT* transform)
{
    return KX_MirrorCopies(transform) + 1;
}

KX_IOC* KX_CreateActive(const KX_TRANSFORM_STRUCT* transform)
{
    return transform->Children[transform->ActiveBuffer & 1];
}

// Reads copy 0 of the row at Position into the active buffer; a row on a degraded span is not
// read (the writes are skipped for it).
void KX_CreateReadRow(KX_IOC* ioc)
{
    KX_TRANSFORM_STRUCT* transform = KX_RegionDevice(ioc)->TransformStruct;
    KX_IOC* reader = KX_CreateActive(transform);
    KX_MirrorSetupCopyIo(reader, ioc, 0, KX_IOC_FLAG_READ);
    reader->BbrRetries = 1;
    if (KX_MirrorRowSpanDegraded(ioc, reader)) {
        KX_Trace("KX_CreateRaid10NextRegion: Skip - R: % I64 x, %d, element %d, active_buffer "
                 "%d, p_ioc = 0x%x\n",
                 transform->Position, reader->SectorCount, 0, transform->ActiveBuffer, ioc);
        KX_RegionCompleteChild(reader, KX_STATUS_SUCCESS);
        return;
    }
    KX_StartDirectIo(reader);
}

// State 22: the first row of the region.
bool KX_CreateFirstRow(KX_IOC* ioc)
{
    ioc->State = KX_MIRROR_STATE_ROW_READ;
    KX_RegionExpect(ioc, 1);
    KX_CreateReadRow(ioc);
    KX_RegionSendDone(ioc);
    return false;
}

// State 82: the active row has been read; its copies are written while the next row is read.
bool KX_CreateRowRead(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        ioc->State = KX_MIRROR_STATE_END;
        return true;
    }
    KX_IOC* active = KX_CreateActive(transform);
    // Direct I/O reports a member's medium error as an I/O error (25); either is answered by
    // writing the range back, so that the drive reallocates the sector and the copies the row
    // is then copied to agree with the first copy.
    if ((active->Status == KX_STATUS_MEDIUM_ERROR || active->Status == KX_STATUS_IO_ERROR) &&
        active->BbrRetries != 0) {
        const uint8_t retries = active->BbrRetries;
        KX_MirrorSetupCopyIo(active, ioc, 0, KX_IOC_FLAG_WRITE);
        active->BbrRetries = static_cast<uint8_t>(retries - 1);
        active->Callback = KX_ChildDone;
        ioc->State = KX_MIRROR_STATE_ROW_READ;
        KX_RegionExpect(ioc, 1);
        KX_StartDirectIo(active);
        KX_RegionSendDone(ioc);
        return false;
    }
    const bool failed =
        active->Status != KX_STATUS_SUCCESS || KX_MirrorRowSpanDegraded(ioc, active);
    const uint32_t copies = KX_MirrorCopies(transform);
    bool error = false;
    const uint64_t position = transform->Position;
    const uint32_t count = KX_MirrorRowCount(transform);
    // Where the next row lies decides whether it is read alongside the writes.
    transform->Position += transform->WriteSectors;
    const bool nextRow = KX_MirrorNextRowFits(ioc, &error);
    const uint64_t nextPosition = transform->Position;
    transform->Position = position;
    ioc->FailedUnit = error ? 1 : 0;
    ioc->State = KX_MIRROR_STATE_WRITES_DONE;
    KX_RegionExpect(ioc, (copies - 1) + (nextRow ? 1 : 0));
    for (uint32_t copy = 1; copy < copies; ++copy) {
        KX_IOC* writer = transform->Children[copy + 1];
        writer->Chunk = active->Chunk;
        writer->Chunk.Kind = 0;
        writer->Flags3 &= ~KX_IOC_FLAG3_OWNS_BUFFERS;
        KX_MirrorSetupCopyIo(writer, ioc, copy, KX_IOC_FLAG_WRITE);
        writer->SectorCount = count;
        if (failed) {
            KX_Trace("KX_CreateRaid10NextRegion: Skip - W: % I64 x, %d, element %d, "
                     "active_buffer %d, p_ioc = 0x%x\n",
                     position, count, copy, transform->ActiveBuffer, ioc);
            KX_RegionCompleteChild(writer, KX_STATUS_SUCCESS);
            continue;
        }
        KX_StartDirectIo(writer);
    }
    transform->ActiveBuffer ^= 1;
    transform->Position = nextPosition;
    transform->ProtectRegionSectorCompleted += count;
    if (nextRow) {
        KX_CreateReadRow(ioc);
    }
    KX_RegionSendDone(ioc);
    return false;
}

// State 83: writes of the row and the read of the next are done.
bool KX_CreateWritesDone(KX_IOC* ioc)
{
    KX_TRANSFORM_STRUCT* transform = KX_RegionDevice(ioc)->TransformStruct;
    const uint64_t end = transform->ProtectRegionStart + transform->ProtectRegionSectorCount;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = transform->Position < end && ioc->FailedUnit == 0 ? KX_MIRROR_STATE_ROW_READ
                                                                   : KX_MIRROR_STATE_END;
    return true;
}

void KX_CreateRaid10NextRegionRun(KX_IOC* ioc)
{
    for (;;) {
        KX_TRANSFORM_STRUCT* transform = KX_RegionDevice(ioc)->TransformStruct;
        bool next = false;
        switch (ioc->State) {
        case KX_MIRROR_STATE_CHILDREN:
            next = KX_MirrorGetBuffers(ioc, KX_CREATE_BUFFER_OWNERS, KX_CreateChildren(transform),
                                       KX_MIRROR_STATE_NEXT_ROW);
            break;
        case KX_MIRROR_STATE_NEXT_ROW:
            next = !KX_MirrorBuffersGranted(ioc, KX_CREATE_BUFFER_OWNERS) || KX_CreateFirstRow(ioc);
            break;
        case KX_MIRROR_STATE_ROW_READ:
            next = KX_CreateRowRead(ioc);
            break;
        case KX_MIRROR_STATE_WRITES_DONE:
            next = KX_CreateWritesDone(ioc);
            break;
        case KX_MIRROR_STATE_END:
            KX_MirrorEnd(ioc, KX_CreateChildren(transform));
            return;
        }
        if (!next) {
            return;
        }
    }
}

} // namespace

void KX_CreateRaid10NextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    transform->ActiveBuffer = 0;
    KX_MirrorEnter(ioc, KX_CreateChildren(transform), KX_MirrorCopies(transform),
                   KX_CreateRaid10NextRegionRun);
}

namespace {

// ---------------------------------------------------------------------------------------
// Check

constexpr uint32_t KX_CHECK_STATE_BUFFERS = 4;

void KX_CheckNextRegionRun(KX_IOC* ioc);

// A failed read of a copy whose element is present and usable: its row can be repaired.
bool KX_CheckCopyUsable(KX_IOC* child)
{
    const uint64_t lba = child->WorkLba;
    const uint32_t flags = child->Flags;
    const KX_CORE_LOGICAL_ELEMENT* element = KX_FindFailedElement(child);
    child->WorkLba = lba;
    child->Flags = flags;
    return element != nullptr &&
           (element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0) &&
           element->Disk.DeviceID != 0 && (element->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0;
}

void KX_CheckSwapIntoFirst(KX_TRANSFORM_STRUCT* transform, uint32_t copy)
{
    KX_IOC* child = transform->Children[copy];
    transform->Children[copy] = transform->Children[0];
    transform->Children[0] = child;
    KX_SG_CHUNK* list = transform->ChildLists[copy];
    transform->ChildLists[copy] = transform->ChildLists[0];
    transform->ChildLists[0] = list;
}

// State 23: every copy of the row is read.
bool KX_CheckStartRow(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (!KX_MirrorIsScan(device) && device->TaskKind == KX_TASK_CHECK_BITMAP &&
        partner != nullptr && partner->Bitmap != nullptr) {
        if (!KX_RegionPartnerRangeDirty(ioc, device->Partner, transform->Position,
                                        transform->WriteSectors)) {
            ioc->Status = KX_STATUS_SUCCESS;
            ioc->State = KX_MIRROR_STATE_COMPARED;
            return true;
        }
    }
    const uint32_t copies = KX_MirrorCopies(transform);
    if (KX_MirrorIsScan(device)) {
        // A fast-path write of an NVMe array counts as started before it is in flight here:
        // one on its way now could land between the reads of the copies.
        KX_ScanNoteRowReads(device, transform->Position, KX_MirrorRowCount(transform),
                            KX_NVMeFastIosInFlight(device->Id.DeviceHandle.Internal & 0xFF) != 0);
    }
    ioc->State = KX_MIRROR_STATE_READS_DONE;
    KX_RegionExpect(ioc, copies);
    for (uint32_t copy = 0; copy < copies; ++copy) {
        KX_IOC* child = transform->Children[copy];
        KX_MirrorSetupCopyIo(child, ioc, copy, KX_IOC_FLAG_READ);
        // The lists may have been swapped: the child at place k reads copy k.
        transform->ChildLists[copy] = &child->Chunk;
        KX_StartDirectIo(child);
    }
    KX_RegionSendDone(ioc);
    return false;
}

// The failed reads go to bad-block remapping, which returns to state 319.
void KX_CheckRemapDone(KX_IOC* first)
{
    KX_IOC* ioc = first->pParent;
    ioc->Status = first->Status;
    ioc->State = KX_MIRROR_STATE_REMAPPED;
    KX_ScheduleCallback(ioc);
}

// Each child goes to the remapping on its own copy, at the row's start in its buffer, so
// that the remapping can read the row sector by sector from every copy and write the sectors
// a copy could not read from one that could.
void KX_CheckStartRemap(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint32_t copies = KX_MirrorCopies(transform);
    KX_IOC* first = transform->Children[0];
    first->ChildCount = copies;
    for (uint32_t copy = 0; copy < copies && copy < KX_IOC_MAX_CHILDREN; ++copy) {
        KX_IOC* child = transform->Children[copy];
        KX_MirrorSetupCopyIo(child, ioc, copy, KX_IOC_FLAG_READ);
        first->Children[copy] = child;
    }
    first->pLogicalDevice = device;
    first->pRemapCallback = KX_CheckRemapDone;
    ioc->RewriteUnit = 1;
    KX_GenericIoAttemptBBR(first);
}

// The scan's reads and rewrites go to the members outside the cache-tag locks, which order the
// host's writes: the sector loop, which writes every copy of every sector it reads, would write
// the row's older data over a host write landing between its read and its write of a sector.
// A scan's row that more than one copy cannot read is read through the device's own read path
// instead, whose repair of every copy holds the row's lines.
// True when the driver goes straight on (the row left).
bool KX_ScanReadRowThroughDevice(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_IOC* source = transform->Children[0];
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_MIRROR_STATE_END;
    if (!KX_ScanHoldFastPath(device)) {
        // Left to the next pass, or to a read of the host's, which repairs it in its order.
        return true;
    }
    KX_RegionSetupChild(source, ioc, ioc->Device, transform->Position,
                        KX_IOC_FLAG_READ | KX_MirrorFlag4k(device), KX_REGION_SOURCE_IO,
                        KX_MirrorRowCount(transform));
    transform->ChildLists[0] = &source->Chunk;
    KX_RegionExpect(ioc, 1);
    KX_ScanSend(device, source, true);
    KX_RegionSendDone(ioc);
    return false;
}

// State 32: every copy has been read.
bool KX_CheckReadsDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint32_t copies = KX_MirrorCopies(transform);
    const bool scan = KX_MirrorIsScan(device);
    uint32_t failed = 0;
    uint32_t usableFailed = 0;
    uint32_t good = copies;
    for (uint32_t copy = 0; copy < copies; ++copy) {
        KX_IOC* child = transform->Children[copy];
        if (child->Status == KX_STATUS_SUCCESS) {
            good = copy;
            continue;
        }
        failed += 1;
        usableFailed += KX_CheckCopyUsable(child) ? 1 : 0;
    }
    const bool noneGood = good == copies;
    if (noneGood || failed - usableFailed + 1 >= copies) {
        if (usableFailed > 1 && ioc->RewriteUnit == 0) {
            if (scan) {
                return KX_ScanReadRowThroughDevice(ioc);
            }
            KX_CheckStartRemap(ioc);
            return false;
        }
        if (usableFailed >= 1) {
            KX_RegionPostRowEvents(KX_EVENT_REGION_ROW_UNRECOVERABLE, device, transform->Position);
        }
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->State = scan ? KX_MIRROR_STATE_END : KX_MIRROR_STATE_COMPARED;
        return true;
    }
    if (usableFailed != 0) {
        if (ioc->PieceChildren == 0) {
            // The rewrite did not make the copy readable: the row is reported and passed over
            // rather than rewritten without end.
            KX_RegionPostRowEvents(KX_EVENT_REGION_ROW_UNRECOVERABLE, device, transform->Position);
            ioc->Status = KX_STATUS_SUCCESS;
            ioc->State = scan ? KX_MIRROR_STATE_END : KX_MIRROR_STATE_COMPARED;
            return true;
        }
        KX_CheckSwapIntoFirst(transform, good);
        ioc->PieceChildren -= 1;
        ioc->IocsWanted = 0;
        ioc->State = KX_MIRROR_STATE_REPAIR;
        return true;
    }
    if (scan) {
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->State = KX_MIRROR_STATE_END;
        return true;
    }
    KX_CheckSwapIntoFirst(transform, good);
    ioc->State = KX_MIRROR_STATE_COMPARED;
    KX_XOR_REQUEST* args = &ioc->ServiceArgs;
    args->pDestination = transform->ChildLists[0];
    args->Index = 0;
    args->Offset = 0;
    args->pSources = transform->ChildLists;
    args->Count = copies;
    args->Sectors = transform->Children[copies - 1]->SectorCount;
    args->Operation = 0;
    ioc->pServiceArgs = args;
    ioc->IocsWanted = 0;
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_BusIoDone;
    KX_OsServices->CompareList(ioc);
    return false;
}

// State 35: the copies agree (or the row is passed over), or they differ.
bool KX_CheckCompared(KX_IOC* ioc)
{
    KX_TRANSFORM_STRUCT* transform = KX_RegionDevice(ioc)->TransformStruct;
    if (ioc->Status == KX_STATUS_COMPARE_MISMATCH && ioc->PieceChildren != 0) {
        ioc->PieceChildren -= 1;
        ioc->State = KX_MIRROR_STATE_REPAIR;
        return true;
    }
    transform->Position += transform->WriteSectors;
    transform->ProtectRegionSectorCompleted += transform->WriteSectors;
    ioc->PieceChildren = 1;
    ioc->RewriteUnit = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_MIRROR_STATE_ROW_DONE;
    return true;
}

// State 36.
bool KX_CheckRowDone(KX_IOC* ioc)
{
    bool error = false;
    ioc->State = KX_MirrorNextRowFits(ioc, &error) ? KX_MIRROR_STATE_NEXT_ROW : KX_MIRROR_STATE_END;
    return true;
}

// State 319: the remapping has run; the row is judged again from the children's statuses.
bool KX_CheckRemapped(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_IOC* first = transform->Children[0];
    first->ChildCount = 0;
    // The remapping left its children on the last sector it tried: back to the whole row.
    const uint32_t copies = KX_MirrorCopies(transform);
    for (uint32_t copy = 0; copy < copies; ++copy) {
        KX_IOC* child = transform->Children[copy];
        const uint32_t status = child->Status;
        KX_MirrorSetupCopyIo(child, ioc, copy, KX_IOC_FLAG_READ);
        child->Status = status;
    }
    if (ioc->Status == KX_STATUS_SUCCESS) {
        ioc->State = KX_MIRROR_STATE_READS_DONE;
        return true;
    }
    KX_RegionPostRowEvents(KX_EVENT_REGION_ROW_UNRECOVERABLE, device, transform->Position);
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_MirrorIsScan(device) ? KX_MIRROR_STATE_END : KX_MIRROR_STATE_COMPARED;
    return true;
}

void KX_CheckNextRegionRun(KX_IOC* ioc)
{
    for (;;) {
        KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
        KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
        const uint32_t copies = KX_MirrorCopies(transform);
        bool next = false;
        switch (ioc->State) {
        case KX_MIRROR_STATE_CHILDREN:
            next = KX_MirrorGetBuffers(ioc, copies, copies, KX_CHECK_STATE_BUFFERS);
            break;
        case KX_CHECK_STATE_BUFFERS:
            if (KX_MirrorBuffersGranted(ioc, copies)) {
                ioc->State = KX_MIRROR_STATE_NEXT_ROW;
            }
            next = true;
            break;
        case KX_MIRROR_STATE_NEXT_ROW:
            ioc->State = (device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0
                             ? KX_MIRROR_STATE_END
                             : KX_MIRROR_STATE_START_ROW;
            next = true;
            break;
        case KX_MIRROR_STATE_START_ROW:
            next = KX_CheckStartRow(ioc);
            break;
        case KX_MIRROR_STATE_READS_DONE:
            next = KX_CheckReadsDone(ioc);
            break;
        case KX_MIRROR_STATE_COMPARED:
            next = KX_CheckCompared(ioc);
            break;
        case KX_MIRROR_STATE_ROW_DONE:
            next = KX_CheckRowDone(ioc);
            break;
        case KX_MIRROR_STATE_REPAIR:
            next = KX_MirrorRewriteRow(ioc, transform->Children[0], ioc->IocsWanted);
            break;
        case KX_MIRROR_STATE_REMAPPED:
            next = KX_CheckRemapped(ioc);
            break;
        case KX_MIRROR_STATE_END:
            KX_MirrorEnd(ioc, copies);
            return;
        }
        if (!next) {
            return;
        }
    }
}

} // namespace

void KX_CheckNextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint32_t copies = KX_MirrorCopies(transform);
    if (KX_MirrorEnter(ioc, copies, copies, KX_CheckNextRegionRun)) {
        ioc->RewriteUnit = 0;
    }
}
