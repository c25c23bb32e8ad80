// Move-data region driver: moves the data of one region for Transform, Copy, Restore and Flush
// Bitmap tasks, one chunk at a time from the source side to the target side. Reads go through
// the source's start route and writes through the target's, so that the level mappers, the
// protect-zone router and the RAID5 write paths do the member I/O. One child owns the chunk
// buffer for the whole region.

#include "kx_event_log.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_region_common.h"

namespace {

constexpr uint32_t KX_MOVE_STATE_CHILD = 2;
constexpr uint32_t KX_MOVE_STATE_NEXT = 22;
constexpr uint32_t KX_MOVE_STATE_READ = 23;
constexpr uint32_t KX_MOVE_STATE_READ_DONE = 32;
constexpr uint32_t KX_MOVE_STATE_WRITE = 33;
constexpr uint32_t KX_MOVE_STATE_WRITE_DONE = 34;
constexpr uint32_t KX_MOVE_STATE_END = 38;
// The child's buffers are there (a state of this driver's own, before the first chunk).
constexpr uint32_t KX_MOVE_STATE_BUFFERS = 4;

// A write of the move goes into the new layout: inside the protect zone it is the target's.
constexpr uint32_t KX_MOVE_WRITE_FLAGS3 = KX_IOC_FLAG3_MOVE_DATA | KX_REGION_SOURCE_IO;
// The first write of a resumed region, and the writes of a write-once region, use the
// staging area of the partner.
constexpr uint32_t KX_MOVE_STAGING = KX_IOC_FLAG3_STAGING_AREA;

constexpr uint32_t KX_ZERO_BLOCK_BYTES = 0x4000;

void KX_MoveDataNextRegionRun(KX_IOC* ioc);

struct KX_MOVE_SIDES {
    KX_CORE_LOGICAL_DEVICE* Source;
    KX_CORE_LOGICAL_DEVICE* Target;
};

// Transform, Restore and Flush Bitmap move from the device to its partner; a Copy from its
// source to its target, named by handle.
KX_MOVE_SIDES KX_MoveSides(KX_CORE_LOGICAL_DEVICE* device, const KX_TRANSFORM_STRUCT* t)
{
    if (device->TaskKind == KX_TASK_COPY) {
        return {KX_LogicalDevices[t->CopySourceHandle & 0xFF],
                KX_LogicalDevices[t->CopyTargetHandle & 0xFF]};
    }
    return {device, device->Partner};
}

KX_IOC* KX_MoveChild(const KX_IOC* ioc)
{
    return ioc->pChildSlot;
}

uint32_t KX_MoveFlag4k(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_IOC_FLAG_4K : 0;
}

uint32_t KX_MoveMin(uint64_t a, uint64_t b)
{
    return static_cast<uint32_t>(a < b ? a : b);
}

void KX_MoveSend(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* side, KX_IOC* child)
{
    KX_RegionExpect(ioc, 1);
    if (side == nullptr || side->StartIo == nullptr) {
        KX_RegionCompleteChild(child, KX_STATUS_IO_ERROR);
    } else {
        side->StartIo(child);
    }
    KX_RegionSendDone(ioc);
}

void KX_MoveEnter(KX_IOC* ioc)
{
    KX_RegionSaveCaller(ioc);
    ioc->pChildSlot = nullptr;
    ioc->RewriteUnit = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->State = KX_MOVE_STATE_CHILD;
    ioc->Callback = KX_MoveDataNextRegionRun;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// State 2: the child and its chunk buffer.
bool KX_MoveChildGranted(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    KX_IOC* child = KX_MoveChild(ioc);
    if (child == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    child->BbrRetries = 1;
    t->WriteSectors = t->ChunkSectors;
    t->ProtectRegionSectorCompleted = 0;
    for (uint32_t k = 0; k < KX_TRANSFORM_CHUNK_CHAIN; ++k) {
        t->ChunkChain[k] = KX_SG_CHUNK{};
    }
    const uint32_t buffers = KX_RegionBufferCount(device, t->ChunkSectors);
    uint32_t nextChunk = 0;
    if (!KX_RegionChainBuffers(child, t->ChunkChain, KX_TRANSFORM_CHUNK_CHAIN, &nextChunk,
                               buffers)) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    KX_RegionSetupChild(child, ioc, ioc->Device, t->Position, KX_MoveFlag4k(device), 0, 0);
    child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
    ioc->State = KX_MOVE_STATE_BUFFERS;
    KX_RegionExpect(ioc, 1);
    KX_GetDataMemoryBlocking(child, &child->Chunk, buffers, 0, nullptr);
    KX_RegionSendDone(ioc);
    return false;
}

// State 23: the next chunk is read, or (past the source's end) nothing is.
bool KX_MoveRead(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    const KX_MOVE_SIDES sides = KX_MoveSides(device, t);
    KX_IOC* child = KX_MoveChild(ioc);
    const uint64_t lba = t->Position;
    uint32_t count = KX_MoveMin(t->ReadSectors, t->ChunkSectors);
    const uint64_t capacity = sides.Source != nullptr ? sides.Source->Capacity : 0;
    // Buffers that could not be zeroed hold stale data: the region ends unwritten and the task
    // fails, rather than put that data on the target.
    const auto notZeroed = [ioc] {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    };
    if (lba >= capacity || t->ReadSectors == 0) {
        if (t->CopyTailFill == 1 && t->CopyTailZeroed == 0) {
            if (!KX_ZeroFillIocBuffers(child)) {
                return notZeroed();
            }
            t->CopyTailZeroed = 1;
        } else if (device->TaskKind != KX_TASK_COPY && ioc->RewriteUnit == 0) {
            // Past the source's end the target gets zeros: the buffer still holds the last
            // chunk read, or whatever its pool buffers held before this region.
            if (!KX_ZeroFillIocBuffers(child)) {
                return notZeroed();
            }
            ioc->RewriteUnit = 1;
        }
        ioc->State = KX_MOVE_STATE_WRITE;
        return true;
    }
    if (lba + count > capacity) {
        // The rest of the chunk lies past the source: it is written as zeros.
        if (!KX_ZeroFillIocBuffers(child)) {
            return notZeroed();
        }
        count = static_cast<uint32_t>(capacity - lba);
        t->CopyTailShort = 1;
    }
    if (device->TaskKind == KX_TASK_COPY) {
        const uint64_t rangeEnd = t->CopyRangeStart + t->CopyRangeSectors;
        if (lba + count > rangeEnd && lba < rangeEnd) {
            count = static_cast<uint32_t>(rangeEnd - lba);
            t->WriteSectors = count;
        }
    }
    if (device->ProtectSectorCount != 0 && count > device->ProtectSectorCount) {
        count = device->ProtectSectorCount;
    }
    uint32_t flags3 = KX_REGION_SOURCE_IO;
    if ((device->TransformFlags & KX_TRANSFORM_RESUME_PARTNER) != 0) {
        flags3 |= KX_MOVE_STAGING;
    }
    // A Copy reads under the task IOC's key as well: the source's route forks it.
    ioc->RewriteUnit = 0;
    KX_RegionSetupChild(child, ioc, ioc->Device, lba, KX_IOC_FLAG_READ | KX_MoveFlag4k(device),
                        flags3, count);
    t->IoStartTick = KX_Ticks;
    ioc->State = KX_MOVE_STATE_READ_DONE;
    KX_MoveSend(ioc, sides.Source, child);
    return false;
}

void KX_MoveTrackTicks(KX_TRANSFORM_STRUCT* t)
{
    const uint32_t ticks = KX_Ticks - t->IoStartTick;
    t->IoMaxTicks = ticks > t->IoMaxTicks ? ticks : t->IoMaxTicks;
}

// State 32.
bool KX_MoveReadDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    KX_IOC* child = KX_MoveChild(ioc);
    KX_MoveTrackTicks(t);
    if (child->Status == KX_STATUS_SUCCESS) {
        child->BbrRetries = 1;
        ioc->State = KX_MOVE_STATE_WRITE;
        return true;
    }
    KX_Trace("%s: error %d, dev %d, block 0x%x, retr %d\n", "KX_MoveDataNextRegion", child->Status,
             ioc->Device, child->Lba, child->BbrRetries);
    if (child->Status == KX_STATUS_MEDIUM_ERROR || child->Status == KX_STATUS_UNRECOVERABLE ||
        child->BbrRetries == 0) {
        ioc->Status = child->Status;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    child->BbrRetries -= 1;
    ioc->State = KX_MOVE_STATE_NEXT;
    return true;
}

// State 33: the chunk is written to the target.
bool KX_MoveWrite(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    const KX_MOVE_SIDES sides = KX_MoveSides(device, t);
    KX_IOC* child = KX_MoveChild(ioc);
    const bool copy = device->TaskKind == KX_TASK_COPY;
    if (child->Status == KX_STATUS_SUCCESS) {
        child->BbrRetries = 1;
    }
    const uint64_t lba = t->Position;
    uint32_t count = KX_MoveMin(t->WriteSectors, t->ChunkSectors);
    if (copy) {
        const uint64_t rangeEnd = t->CopyRangeStart + t->CopyRangeSectors;
        if (lba + count > rangeEnd && lba < rangeEnd) {
            count = static_cast<uint32_t>(rangeEnd - lba);
            t->WriteSectors = count;
        }
        if (count < t->ChunkSectors && t->RedundantTarget != 0 && t->CopyTailShort != 0) {
            // The zeros behind the data complete the target's last row.
            t->CopyTailFill = 1;
            count = t->ChunkSectors;
            t->WriteSectors = count;
        }
    }
    uint32_t flags3 = KX_MOVE_WRITE_FLAGS3;
    if ((device->TransformFlags & KX_TRANSFORM_WRITE_ONCE) != 0) {
        flags3 |= KX_MOVE_STAGING;
    }
    const uint16_t key = copy ? static_cast<uint16_t>(t->CopyTargetHandle & 0xFF)
                              : static_cast<uint16_t>(ioc->Device);
    KX_RegionSetupChild(child, ioc, key, lba, KX_IOC_FLAG_WRITE | KX_MoveFlag4k(device), flags3,
                        count);
    device->TransformFlags &= ~KX_TRANSFORM_RESUME_PARTNER;
    t->IoStartTick = KX_Ticks;
    ioc->State = KX_MOVE_STATE_WRITE_DONE;
    // A Copy writes through the target's own route; a transform's write names the device, and
    // its move-data mark sends it to the partner.
    KX_MoveSend(ioc, copy ? sides.Target : device, child);
    return false;
}

// Where the next chunk starts, after a chunk was written.
bool KX_MoveChooseNext(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    const KX_MOVE_SIDES sides = KX_MoveSides(device, t);
    const uint64_t s = t->ProtectRegionStart;
    const uint64_t e = s + t->ProtectRegionSectorCount;
    const uint64_t p = t->Position;
    const uint64_t cs = sides.Source != nullptr ? sides.Source->Capacity : 0;
    const uint64_t ct = sides.Target != nullptr ? sides.Target->Capacity : 0;
    const uint64_t w = t->WriteSectors;
    if (p >= e) {
        ioc->State = KX_MOVE_STATE_END;
    } else if (s <= p && p < cs && p + w <= e) {
        if (t->ReadSectors == 0) {
            t->ReadSectors = t->ChunkSectors;
        }
        ioc->State = KX_MOVE_STATE_NEXT;
    } else if (p + w > e) {
        t->WriteSectors = static_cast<uint32_t>(e - p);
        t->ReadSectors = t->WriteSectors;
        ioc->State = KX_MOVE_STATE_NEXT;
    } else if (p < cs && cs < p + w && p + w < ct) {
        t->ReadSectors = static_cast<uint32_t>(cs - p);
        ioc->State = KX_MOVE_STATE_NEXT;
    } else if (s <= p && cs <= p && p < ct) {
        t->ReadSectors = 0;
        ioc->State = KX_MOVE_STATE_NEXT;
    } else {
        KX_Trace("ERROR: SectorStart % I64 x, ProtectRegionStart % I64 x, "
                 "ProtectRegionSectorCount %x\n",
                 p, s, t->ProtectRegionSectorCount);
        KX_Trace("ERROR: Src Capacity % I64 x, Dst Capacity % I64 x, IoSectorCount %x\n", cs, ct,
                 t->WriteSectors);
        KX_Trace("ERROR: ProtectRegionSectorCompleted %x, TransformFlags %x, CurrentStripe %x\n",
                 t->ProtectRegionSectorCompleted, device->TransformFlags, t->CurrentStripe);
        KX_SignalAlarm(KX_ALARM_KIND_LEVEL, 3);
        // The position lies where no chunk can be moved: the region ends failed, so that the
        // task stops instead of passing data over unmoved.
        ioc->Status = KX_STATUS_ERROR;
        ioc->State = KX_MOVE_STATE_END;
    }
    return true;
}

// State 34.
bool KX_MoveWriteDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    KX_IOC* child = KX_MoveChild(ioc);
    KX_MoveTrackTicks(t);
    if (child->Status != KX_STATUS_SUCCESS) {
        if (child->BbrRetries != 0) {
            child->BbrRetries -= 1;
            ioc->State = KX_MOVE_STATE_WRITE;
            return true;
        }
        KX_Trace("KX_MoveDataNextRegion: Write IO error\n");
        ioc->Status = child->Status;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    const uint32_t flags = device->TransformFlags;
    if ((flags & KX_TRANSFORM_WRITE_ONCE) != 0) {
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    const uint32_t backwardRows = KX_TRANSFORM_BACKWARD | KX_TRANSFORM_BY_ROWS;
    if ((flags & backwardRows) == backwardRows) {
        if (t->Position < t->WriteSectors) {
            t->WriteSectors = static_cast<uint32_t>(t->Position);
            t->Position = 0;
        } else {
            t->Position -= t->WriteSectors;
        }
    } else {
        t->Position += t->WriteSectors;
    }
    t->ProtectRegionSectorCompleted += t->WriteSectors;
    if ((flags & KX_TRANSFORM_COUNT_CHUNKS) != 0) {
        t->CurrentStripe += 1;
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    if ((flags & KX_TRANSFORM_BY_ROWS) != 0) {
        t->CurrentStripe += 1;
        if ((t->StripePeriodB != 0 && t->CurrentStripe % t->StripePeriodB == 0) ||
            (t->StripePeriodA != 0 && t->CurrentStripe % t->StripePeriodA == 0)) {
            ioc->State = KX_MOVE_STATE_END;
            return true;
        }
    }
    child->BbrRetries = 1;
    if (device->TaskKind == KX_TASK_COPY && t->RedundantTarget == 0 &&
        t->Position >= t->CopyRangeStart + t->CopyRangeSectors) {
        ioc->State = KX_MOVE_STATE_END;
        return true;
    }
    return KX_MoveChooseNext(ioc);
}

// State 38: the task IOC takes the region's status; the child goes back.
void KX_MoveEnd(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_RegionDevice(ioc);
    KX_TRANSFORM_STRUCT* t = device->TransformStruct;
    const uint32_t flags = device->TransformFlags;
    if ((device->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        device->TaskStatus = KX_TASK_STATUS_SHUTDOWN;
    } else if (device->TaskKind == KX_TASK_COPY && ioc->Status == KX_STATUS_SUCCESS &&
               (flags & (KX_TRANSFORM_WRITE_ONCE | KX_TRANSFORM_MULTI_PERIOD)) == 0 &&
               (flags & KX_TRANSFORM_BY_ROWS) == 0) {
        // The parts of the region outside the Copy range count as done.
        const uint64_t s = t->ProtectRegionStart;
        const uint64_t e = s + t->ProtectRegionSectorCount;
        const uint64_t rangeEnd = t->CopyRangeStart + t->CopyRangeSectors;
        if (s < t->CopyRangeStart) {
            t->ProtectRegionSectorCompleted += static_cast<uint32_t>(t->CopyRangeStart - s);
        }
        if (t->RedundantTarget == 0 && rangeEnd < e) {
            t->ProtectRegionSectorCompleted += static_cast<uint32_t>(e - rangeEnd);
        }
    }
    KX_IOC* child = KX_MoveChild(ioc);
    if (child != nullptr) {
        if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
            KX_FreeIocBuffers(child);
        }
        KX_FreeIoc(child);
        ioc->pChildSlot = nullptr;
    }
    KX_RegionReturnToCaller(ioc);
}

void KX_MoveDataNextRegionRun(KX_IOC* ioc)
{
    for (;;) {
        bool next = false;
        switch (ioc->State) {
        case KX_MOVE_STATE_CHILD:
            next = KX_MoveChildGranted(ioc);
            break;
        case KX_MOVE_STATE_BUFFERS:
            if (KX_MoveChild(ioc)->Status != KX_STATUS_SUCCESS) {
                ioc->Status = KX_STATUS_NO_MEMORY;
                ioc->State = KX_MOVE_STATE_END;
            } else {
                ioc->State = KX_MOVE_STATE_NEXT;
            }
            next = true;
            break;
        case KX_MOVE_STATE_NEXT:
            ioc->State = (KX_RegionDevice(ioc)->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0
                             ? KX_MOVE_STATE_END
                             : KX_MOVE_STATE_READ;
            next = true;
            break;
        case KX_MOVE_STATE_READ:
            next = KX_MoveRead(ioc);
            break;
        case KX_MOVE_STATE_READ_DONE:
            next = KX_MoveReadDone(ioc);
            break;
        case KX_MOVE_STATE_WRITE:
            next = KX_MoveWrite(ioc);
            break;
        case KX_MOVE_STATE_WRITE_DONE:
            next = KX_MoveWriteDone(ioc);
            break;
        case KX_MOVE_STATE_END:
            KX_MoveEnd(ioc);
            return;
        }
        if (!next) {
            return;
        }
    }
}

} // namespace

void KX_MoveDataNextRegion(KX_IOC* ioc)
{
    KX_MoveEnter(ioc);
}

bool KX_ZeroFillIocBuffers(KX_IOC* ioc)
{
    void* zeros = KX_MALLOC(KX_ZERO_BLOCK_BYTES);
    if (zeros == nullptr) {
        return false;
    }
    const uint16_t cpu = KX_OsServices->CpuMemory.MemoryId;
    KX_OsServices->ZeroMemory(zeros, cpu, KX_ZERO_BLOCK_BYTES);
    KX_SG_CHUNK* chunk = &ioc->Chunk;
    uint32_t index = 0;
    while (chunk != nullptr && index < KX_ChunkEntries(chunk)) {
        const KX_SG_ENTRY entry = chunk->Entry[index];
        const uint32_t length =
            entry.Length < KX_ZERO_BLOCK_BYTES ? entry.Length : KX_ZERO_BLOCK_BYTES;
        KX_OsServices->CopyMemory(reinterpret_cast<void*>(static_cast<uintptr_t>(entry.Address)),
                                  zeros, chunk->MemoryId, cpu, length);
        if (!KX_ChunkNextEntry(&chunk, &index)) {
            break;
        }
    }
    KX_FREE(zeros);
    return true;
}
