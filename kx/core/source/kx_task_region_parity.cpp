// Parity create and check region driver: walks a region of a parity device row by row (one
// unit on every member of a span). Create reads the row's data and writes fresh parity; Check
// reads data and parity and lets the parity engine check them, rewriting the row's data once
// through the device's write path (which computes the parity anew) when the parity is wrong.
// The array scan runs the same driver and only reads each row.

#include <atomic>

#include "kx_cache_tag.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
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

// States of KX_Raid5NextRegion.
constexpr uint32_t KX_R5REGION_STATE_CHILDREN = 2;
constexpr uint32_t KX_R5REGION_STATE_BUFFERS = 4;
constexpr uint32_t KX_R5REGION_STATE_NEXT_ROW = 22;
constexpr uint32_t KX_R5REGION_STATE_START_ROW = 23;
constexpr uint32_t KX_R5REGION_STATE_READS_DONE = 32;
constexpr uint32_t KX_R5REGION_STATE_PARITY_DONE = 35;
constexpr uint32_t KX_R5REGION_STATE_ROW_DONE = 36;
constexpr uint32_t KX_R5REGION_STATE_REPAIR = 37;
constexpr uint32_t KX_R5REGION_STATE_END = 38;

constexpr uint32_t KX_R5REGION_DATA = 0;
constexpr uint32_t KX_R5REGION_PARITY = 1;
constexpr uint32_t KX_R5REGION_CHILDREN = 2;

constexpr uint32_t KX_XOR_LIST_CHUNKS = KX_TRANSFORM_XOR_LISTS;
constexpr uint32_t KX_CHUNK_CHAIN_CHUNKS = KX_TRANSFORM_CHUNK_CHAIN;

void KX_Raid5NextRegionRun(KX_IOC* ioc);

// The scan reads a row's data through the array and its parity straight from the member,
// holding none of the row's cache lines, and may then write the data it read back: only while
// KX_ScanRowUnchanged. Per device: the rewrites given up in a row.
uint32_t KX_R5ScanRewritesPassed[KX_LOGICAL_DEVICE_SLOTS];
// A row written over again and again is left to the next pass rather than read without end.
constexpr uint32_t KX_R5SCAN_REWRITE_TRIES = 4;

bool KX_R5IsScan(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->Activity == KX_TASK_STATUS_SCANNING;
}

bool KX_R5IsCreate(const KX_CORE_LOGICAL_DEVICE* device)
{
    return !KX_R5IsScan(device) && device->TaskKind == KX_TASK_CREATE;
}

// Data members of one span: the sources of the row's parity.
uint32_t KX_R5DataColumns(const KX_TRANSFORM_STRUCT* transform)
{
    return transform->TargetMembers > 1 ? transform->TargetMembers - 1 : 1;
}

uint32_t KX_R5RowCount(const KX_TRANSFORM_STRUCT* transform)
{
    return transform->WriteSectors < transform->ChunkSectors ? transform->WriteSectors
                                                             : transform->ChunkSectors;
}

uint32_t KX_R5Flag4k(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_IOC_FLAG_4K : 0;
}

// Sectors one row of a span covers in the device's address space.
uint64_t KX_R5RowSectors(const KX_TRANSFORM_STRUCT* transform)
{
    return uint64_t{transform->WriteSectors} * KX_R5DataColumns(transform);
}

// Entry: the caller's return point, the child arrays, two children.
void KX_R5Enter(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    KX_RegionSaveCaller(ioc);
    ioc->PieceChildren = 1;
    ioc->Flags = (ioc->Flags & ~KX_IOC_FLAG_4K) | KX_R5Flag4k(device);
    transform->Children = static_cast<KX_IOC**>(KX_MALLOC(KX_R5REGION_CHILDREN * sizeof(KX_IOC*)));
    const uint32_t lists = transform->TargetMembers > 0 ? transform->TargetMembers : 1;
    transform->ChildLists = static_cast<KX_SG_CHUNK**>(KX_MALLOC(lists * sizeof(KX_SG_CHUNK*)));
    if (transform->Children == nullptr || transform->ChildLists == nullptr) {
        KX_RegionFreeChildren(transform, 0);
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_RegionReturnToCaller(ioc);
        return;
    }
    transform->Children[KX_R5REGION_DATA] = nullptr;
    transform->Children[KX_R5REGION_PARITY] = nullptr;
    transform->ProtectRegionSectorCompleted = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_R5REGION_STATE_CHILDREN;
    ioc->Callback = KX_Raid5NextRegionRun;
    KX_AllocIocs(ioc, transform->Children, KX_R5REGION_CHILDREN);
}

// State 2: each child gets its buffers, chained through the structure's chunks.
bool KX_R5Children(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (ioc->Status != KX_STATUS_SUCCESS || transform->Children[KX_R5REGION_DATA] == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = KX_R5REGION_STATE_END;
        return true;
    }
    for (uint32_t k = 0; k < KX_XOR_LIST_CHUNKS; ++k) {
        transform->XorLists[k] = KX_SG_CHUNK{};
    }
    for (uint32_t k = 0; k < KX_CHUNK_CHAIN_CHUNKS; ++k) {
        transform->ChunkChain[k] = KX_SG_CHUNK{};
    }
    const uint32_t n = KX_RegionBufferCount(device, transform->ChunkSectors);
    const uint32_t counts[KX_R5REGION_CHILDREN] = {n * KX_R5DataColumns(transform), n};
    uint32_t nextChunk = 0;
    for (uint32_t i = 0; i < KX_R5REGION_CHILDREN; ++i) {
        if (!KX_RegionChainBuffers(transform->Children[i], transform->ChunkChain,
                                   KX_CHUNK_CHAIN_CHUNKS, &nextChunk, counts[i])) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_R5REGION_STATE_END;
            return true;
        }
    }
    ioc->State = KX_R5REGION_STATE_BUFFERS;
    KX_RegionExpect(ioc, KX_R5REGION_CHILDREN);
    for (uint32_t i = 0; i < KX_R5REGION_CHILDREN; ++i) {
        KX_IOC* child = transform->Children[i];
        KX_RegionSetupChild(child, ioc, ioc->Device, transform->Position, KX_R5Flag4k(device), 0,
                            0);
        child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
        KX_GetDataMemoryBlocking(child, &child->Chunk, counts[i], 0, nullptr);
    }
    KX_RegionSendDone(ioc);
    return false;
}

// Re-cuts the data child's list into one list per data member, n entries each.
bool KX_R5BuildSourceLists(KX_TRANSFORM_STRUCT* transform, KX_IOC* data, uint32_t n)
{
    const uint32_t columns = KX_R5DataColumns(transform);
    const uint32_t perList = (n + KX_SG_CHUNK_ENTRIES - 1) / KX_SG_CHUNK_ENTRIES;
    if (perList * columns > KX_XOR_LIST_CHUNKS) {
        return false;
    }
    KX_SG_CHUNK* chunk = &data->Chunk;
    uint32_t index = 0;
    for (uint32_t j = 0; j < columns; ++j) {
        KX_SG_CHUNK* list = &transform->XorLists[j * perList];
        transform->ChildLists[j] = list;
        KX_SG_CHUNK* out = list;
        out->EntryCount = 0;
        out->Kind = 0;
        out->MemoryId = data->Chunk.MemoryId;
        out->pNext = nullptr;
        for (uint32_t e = 0; e < n; ++e) {
            if (chunk == nullptr || index >= KX_ChunkEntries(chunk)) {
                return false;
            }
            if (out->EntryCount == KX_SG_CHUNK_ENTRIES) {
                KX_SG_CHUNK* next = out + 1;
                next->EntryCount = 0;
                next->Kind = 0;
                next->MemoryId = out->MemoryId;
                next->pNext = nullptr;
                out->pNext = next;
                out = next;
            }
            out->Entry[out->EntryCount] = chunk->Entry[index];
            out->EntryCount += 1;
            KX_ChunkNextEntry(&chunk, &index);
        }
    }
    return true;
}

// State 4: the buffers are there.
bool KX_R5Buffers(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    for (uint32_t i = 0; i < KX_R5REGION_CHILDREN; ++i) {
        if (transform->Children[i]->Status != KX_STATUS_SUCCESS) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_R5REGION_STATE_END;
            return true;
        }
    }
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (KX_R5IsScan(device) || (partner != nullptr && partner->RaidClass == KX_RAID_CLASS_PARITY)) {
        const uint32_t n = KX_RegionBufferCount(device, transform->ChunkSectors);
        if (!KX_R5BuildSourceLists(transform, transform->Children[KX_R5REGION_DATA], n)) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            ioc->State = KX_R5REGION_STATE_END;
            return true;
        }
    }
    ioc->State = KX_R5REGION_STATE_NEXT_ROW;
    return true;
}

// State 22.
bool KX_R5NextRow(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    ioc->State = (device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0
                     ? KX_R5REGION_STATE_END
                     : KX_R5REGION_STATE_START_ROW;
    return true;
}

// The bitmap says whether the row was written since the last check.
bool KX_R5RowIsClean(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device,
                     const KX_TRANSFORM_STRUCT* transform)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (KX_R5IsScan(device) || device->TaskKind != KX_TASK_CHECK_BITMAP || partner == nullptr ||
        partner->Bitmap == nullptr) {
        return false;
    }
    return !KX_RegionPartnerRangeDirty(ioc, device->Partner, transform->Position,
                                       static_cast<uint32_t>(KX_R5RowSectors(transform)));
}

// State 23: one row.
bool KX_R5StartRow(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const bool create = KX_R5IsCreate(device);
    if (KX_R5RowIsClean(ioc, device, transform)) {
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->State = KX_R5REGION_STATE_PARITY_DONE;
        return true;
    }
    const uint32_t count = KX_R5RowCount(transform);
    KX_IOC* data = transform->Children[KX_R5REGION_DATA];
    KX_IOC* parity = transform->Children[KX_R5REGION_PARITY];
    const uint32_t read = KX_IOC_FLAG_READ | KX_R5Flag4k(device);
    KX_RegionSetupChild(data, ioc, ioc->Device, transform->Position, read,
                        KX_REGION_DIRECT_IO | KX_REGION_SOURCE_IO,
                        count * KX_R5DataColumns(transform));
    KX_RegionSetupChild(parity, ioc, ioc->Device | KX_DEVICE_KEY_PARITY, transform->Position, read,
                        KX_REGION_DIRECT_IO, count);
    if (create) {
        // A row on a span with a failed or missing member has no parity to generate.
        const uint64_t lba = data->WorkLba;
        const uint32_t span = device->SelectGroup != nullptr ? device->SelectGroup(data) : 0;
        data->WorkLba = lba;
        if (span >= device->first_count || KX_IsSpanDegraded(device, span)) {
            ioc->Status = KX_STATUS_SUCCESS;
            ioc->State = KX_R5REGION_STATE_ROW_DONE;
            return true;
        }
    }
    if (KX_R5IsScan(device)) {
        KX_ScanNoteRowReads(device, transform->Position, KX_R5RowSectors(transform), false);
    }
    ioc->State = KX_R5REGION_STATE_READS_DONE;
    KX_RegionExpect(ioc, create ? 1 : 2);
    device->StartIo(data);
    if (!create) {
        KX_StartDirectIo(parity);
    }
    KX_RegionSendDone(ioc);
    return false;
}

// A Check on a degraded device (or partner) cannot prove parity: its reads count as failed.
uint32_t KX_R5AdjustStatus(const KX_CORE_LOGICAL_DEVICE* device, uint32_t status)
{
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (KX_R5IsScan(device)) {
        if (!KX_IsLogicalDeviceDegraded(device)) {
            return status;
        }
        if (status == KX_STATUS_MEDIUM_ERROR) {
            return KX_STATUS_UNRECOVERABLE;
        }
        return status == KX_STATUS_UNRECOVERABLE ? status : KX_STATUS_ERROR;
    }
    if (KX_IsLogicalDeviceDegraded(device) ||
        (partner != nullptr && KX_IsLogicalDeviceDegraded(partner))) {
        return KX_STATUS_ERROR;
    }
    return status;
}

// State 32: the reads are done.
bool KX_R5ReadsDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const bool create = KX_R5IsCreate(device);
    const bool scan = KX_R5IsScan(device);
    KX_IOC* data = transform->Children[KX_R5REGION_DATA];
    KX_IOC* parity = transform->Children[KX_R5REGION_PARITY];
    if (!create) {
        data->Status = KX_R5AdjustStatus(device, data->Status);
        parity->Status = KX_R5AdjustStatus(device, parity->Status);
    }
    bool failed = false;
    for (uint32_t i = 0; i < KX_R5REGION_CHILDREN; ++i) {
        const uint32_t status = transform->Children[i]->Status;
        if (status == KX_STATUS_SUCCESS) {
            continue;
        }
        failed = true;
        if (status == KX_STATUS_UNRECOVERABLE) {
            ioc->Status = KX_STATUS_SUCCESS;
            KX_RegionPostRowEvents(KX_EVENT_REGION_ROW_UNRECOVERABLE, device, transform->Position);
            ioc->PieceChildren = 0;
            // The row is passed over. A Create has no parity generated for it, so it writes
            // none rather than whatever its parity buffer holds.
            ioc->State = scan     ? KX_R5REGION_STATE_END
                         : create ? KX_R5REGION_STATE_ROW_DONE
                                  : KX_R5REGION_STATE_PARITY_DONE;
            return true;
        }
        if (status == KX_STATUS_ERROR || ioc->PieceChildren == 0) {
            ioc->Status = status;
            ioc->State = KX_R5REGION_STATE_END;
            return true;
        }
    }
    if (failed) {
        ioc->PieceChildren = 0;
        if (data->Status != KX_STATUS_SUCCESS) {
            // Writing the row back would put down whatever the failed read left in the
            // buffers: read it once more instead.
            ioc->State = KX_R5REGION_STATE_NEXT_ROW;
        } else {
            ioc->State = KX_R5REGION_STATE_REPAIR;
        }
        return true;
    }
    if (scan) {
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->State = KX_R5REGION_STATE_END;
        return true;
    }
    ioc->State = KX_R5REGION_STATE_PARITY_DONE;
    KX_XorList(ioc, &parity->Chunk, 0, 0, transform->ChildLists, KX_R5DataColumns(transform),
               parity->SectorCount, create ? KX_XOR_OP_GENERATE : KX_XOR_OP_CHECK);
    return false;
}

void KX_R5Advance(KX_TRANSFORM_STRUCT* transform)
{
    const uint64_t row = KX_R5RowSectors(transform);
    transform->Position += row;
    transform->ProtectRegionSectorCompleted += static_cast<uint32_t>(row);
}

// State 35: parity generated (Create) or checked (Check).
bool KX_R5ParityDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (KX_R5IsCreate(device)) {
        KX_IOC* parity = transform->Children[KX_R5REGION_PARITY];
        KX_RegionSetupChild(parity, ioc, ioc->Device | KX_DEVICE_KEY_PARITY, transform->Position,
                            KX_IOC_FLAG_WRITE | KX_R5Flag4k(device), KX_REGION_DIRECT_IO,
                            KX_R5RowCount(transform));
        ioc->State = KX_R5REGION_STATE_ROW_DONE;
        KX_RegionExpect(ioc, 1);
        KX_StartDirectIo(parity);
        KX_RegionSendDone(ioc);
        return false;
    }
    if (ioc->Status == KX_STATUS_XOR_ERROR && ioc->PieceChildren != 0) {
        ioc->PieceChildren -= 1;
        ioc->State = KX_R5REGION_STATE_REPAIR;
        return true;
    }
    KX_R5Advance(transform);
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->PieceChildren = 1;
    ioc->State = KX_R5REGION_STATE_ROW_DONE;
    return true;
}

// State 37: the row's data is written back through the write path, which puts down fresh
// parity; the row is then read and checked again.
bool KX_R5Repair(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (KX_R5IsScan(device)) {
        const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
        if (!KX_ScanRowUnchanged(device, transform->Position, KX_R5RowSectors(transform))) {
            // What was read may be older than what the host wrote since: read the row again,
            // or leave it once it keeps being written.
            KX_R5ScanRewritesPassed[handle] += 1;
            ioc->PieceChildren = 1;
            ioc->State = KX_R5ScanRewritesPassed[handle] < KX_R5SCAN_REWRITE_TRIES
                             ? KX_R5REGION_STATE_NEXT_ROW
                             : KX_R5REGION_STATE_END;
            if (ioc->State == KX_R5REGION_STATE_END) {
                KX_R5ScanRewritesPassed[handle] = 0;
            }
            return true;
        }
        KX_R5ScanRewritesPassed[handle] = 0;
    }
    KX_IOC* data = transform->Children[KX_R5REGION_DATA];
    KX_RegionSetupChild(data, ioc, ioc->Device, transform->Position,
                        KX_IOC_FLAG_WRITE | KX_R5Flag4k(device), KX_REGION_SOURCE_IO,
                        KX_R5RowCount(transform) * KX_R5DataColumns(transform));
    device->TaskCounter += 1;
    KX_RegionPostRowEvents(KX_EVENT_REGION_ROW_REPAIRED, device, transform->Position);
    ioc->State = KX_R5REGION_STATE_NEXT_ROW;
    KX_RegionExpect(ioc, 1);
    device->StartIo(data);
    KX_RegionSendDone(ioc);
    return false;
}

// State 36: the next row, or the region's end.
bool KX_R5RowDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (KX_R5IsCreate(device)) {
        KX_R5Advance(transform);
    }
    ioc->Status = KX_STATUS_SUCCESS;
    const uint64_t start = transform->ProtectRegionStart;
    const uint64_t end = start + transform->ProtectRegionSectorCount;
    const uint64_t position = transform->Position;
    const uint64_t row = KX_R5RowSectors(transform);
    if (start < position && position < end && position < device->Capacity &&
        position + row <= end) {
        ioc->State = KX_R5REGION_STATE_NEXT_ROW;
    } else if (position >= end) {
        // Only the array's last row runs past the region's end; the caller counts the region.
        const uint64_t past = position - end;
        transform->Position = end;
        transform->ProtectRegionSectorCompleted -= static_cast<uint32_t>(past);
        ioc->State = KX_R5REGION_STATE_END;
    } else if (start < position && end >= device->Capacity && position < device->Capacity) {
        // The array's capacity ends inside its last row (a size in MiB that is not a multiple
        // of the row), and that row's first units hold data. Parity covers the whole row, which
        // the members hold whole and no host write reaches past the capacity: the row is
        // given parity or checked whole, as every other row.
        ioc->State = KX_R5REGION_STATE_NEXT_ROW;
    } else {
        // The geometry cuts regions into whole rows: a shorter tail inside the array is a
        // region this driver cannot serve, and a row checked past it could meet host writes
        // the region does not hold back.
        KX_Trace("%s - %s:ERROR\n", "KX_Raid5NextRegion", __FILE__);
        transform->Position = end;
        ioc->State = KX_R5REGION_STATE_END;
    }
    return true;
}

// State 38: the children go back and the caller continues.
void KX_R5End(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        device->TaskStatus = KX_TASK_STATUS_SHUTDOWN;
    }
    KX_RegionFreeChildren(device->TransformStruct, KX_R5REGION_CHILDREN);
    KX_RegionReturnToCaller(ioc);
}

void KX_Raid5NextRegionRun(KX_IOC* ioc)
{
    for (;;) {
        bool next = false;
        switch (ioc->State) {
        case KX_R5REGION_STATE_CHILDREN:
            next = KX_R5Children(ioc);
            break;
        case KX_R5REGION_STATE_BUFFERS:
            next = KX_R5Buffers(ioc);
            break;
        case KX_R5REGION_STATE_NEXT_ROW:
            next = KX_R5NextRow(ioc);
            break;
        case KX_R5REGION_STATE_START_ROW:
            next = KX_R5StartRow(ioc);
            break;
        case KX_R5REGION_STATE_READS_DONE:
            next = KX_R5ReadsDone(ioc);
            break;
        case KX_R5REGION_STATE_PARITY_DONE:
            next = KX_R5ParityDone(ioc);
            break;
        case KX_R5REGION_STATE_ROW_DONE:
            next = KX_R5RowDone(ioc);
            break;
        case KX_R5REGION_STATE_REPAIR:
            next = KX_R5Repair(ioc);
            break;
        case KX_R5REGION_STATE_END:
            KX_R5End(ioc);
            return;
        }
        if (!next) {
            return;
        }
    }
}

} // namespace

void KX_Raid5NextRegion(KX_IOC* ioc)
{
    KX_R5Enter(ioc);
}
