// Command slots and I/O start of the AHCI family: the per-port slot pools, the decision to start
// or park a request, the PRD table from the request's scatter-gather chunks, and the command
// header and FIS of every command kind. The request (KX_IOC) is not the slot: a parked or
// retried request holds no slot, and a slot is taken only when the command goes to the HBA.
#include <cstring>

#include "ich6/kx_hw_ich6.h"
#include "kx_miniport_services.h"
#include "kx_status.h"

// Takes requests one at a time and gives each one of three outcomes: ended at once through its
// callback, parked in the port's start queue, or placed in a slot and issued to the HBA. StartIo
// makes that choice. On the issue path it takes a slot, fills the PRD table, raises the in-flight
// counters and has the command built, in that order. The port's AloneCount, OrderedCount and
// OrderedActive, together with the issued masks, decide who must wait, so each path out of StartIo
// has to leave them balanced. A parked request comes back through TakeNextStart and passes all of
// StartIo's checks again.
static KX_IOC* const KX_HW_ICH6_FreeIocTag =
    reinterpret_cast<KX_IOC*>(static_cast<uintptr_t>(KX_HW_ICH6_FREE_TAG));

bool KX_HW_ICH6_IsPassThrough(const KX_IOC* ioc)
{
    return KX_HW_CMN_CarriesOwnCommand(ioc);
}

bool KX_HW_ICH6_IsFirmware(const KX_IOC* ioc)
{
    return ioc->HwCommandKind == KX_ICH6_HW_KIND_FIRMWARE;
}

static uint32_t KX_HW_ICH6_SectorSize(const KX_HW_ICH6_PORT* port)
{
    return (port->DeviceFlags & KX_ICH6_DEV_4K) ? 4096 : 512;
}

// Bytes the request moves: a pass-through or packet command counts bytes itself, an UNMAP
// its TRIM list in 512-byte blocks (kx_hw_services.h), a firmware download its image in the
// 512-byte blocks of DOWNLOAD MICROCODE, whatever the drive's sector size.
static uint64_t KX_HW_ICH6_TransferBytes(const KX_HW_ICH6_PORT* port, const KX_IOC* ioc)
{
    if (ioc->Flags & KX_IOC_FLAG_PASS_THROUGH) {
        return ioc->SectorCount;
    }
    if ((ioc->Flags & KX_IOC_FLAG_UNMAP) != 0 && (port->DeviceFlags & KX_ICH6_DEV_ATAPI) == 0) {
        return static_cast<uint64_t>(ioc->SectorCount) * KX_TRIM_LIST_BLOCK;
    }
    if (KX_HW_ICH6_IsFirmware(ioc)) {
        return static_cast<uint64_t>(ioc->SectorCount) * KX_HW_FIRMWARE_BLOCK;
    }
    if (port->DeviceFlags & KX_ICH6_DEV_ATAPI) {
        return static_cast<uint64_t>(ioc->SectorCount) * 2048;
    }
    // Ordinary I/O is the one kind that scales with the drive: 8 sectors are 4096 bytes on a
    // 512-byte drive and 32768 on a 4K drive.
    return static_cast<uint64_t>(ioc->SectorCount) * KX_HW_ICH6_SectorSize(port);
}

// Gives back one run-alone count but leaves the flag on the request, so a caller that will not
// pass it to StartIo again must also clear KX_ICH6_IOC_ALONE, or the next call would take off a
// second count. The zero test keeps the unsigned counter from wrapping.
void KX_HW_ICH6_DropAlone(KX_HW_ICH6_PORT* port, const KX_IOC* ioc)
{
    if ((ioc->Flags & KX_ICH6_IOC_ALONE) != 0 && port->AloneCount != 0) {
        port->AloneCount--;
    }
}

// Clears the run-alone flag without touching AloneCount, so DropAlone has to run first; after this
// call it would no longer see the flag. The ordered flag marks a request that was counted in
// OrderedCount, which makes a second call harmless to that counter.
void KX_HW_ICH6_ReleaseHolds(KX_HW_ICH6_PORT* port, KX_IOC* ioc)
{
    ioc->Flags &= ~KX_ICH6_IOC_ALONE;
    if ((ioc->Flags & KX_ICH6_IOC_ORDERED) == 0) {
        return;
    }
    ioc->Flags &= ~KX_ICH6_IOC_ORDERED;
    if (port->OrderedCount != 0) {
        port->OrderedCount--;
    }
    if (port->OrderedCount == 0) {
        port->OrderedActive = 0;
    }
}

// Ends a request that StartIo does not start: the ordered and run-alone counts it holds go
// back first, so that the commands queued behind it are not held for ever.
static void KX_HW_ICH6_EndAtStart(KX_HW_ICH6_PORT* port, KX_IOC* ioc, uint32_t status)
{
    // Zero means that the caller has already settled ioc->Status and it must be kept.
    if (status != 0) {
        ioc->Status = status;
    }
    KX_HW_ICH6_DropAlone(port, ioc);
    KX_HW_ICH6_ReleaseHolds(port, ioc);
    // The callback comes last because the request belongs to its owner again from here on; nothing
    // may touch ioc afterwards.
    ioc->Callback(ioc);
}

// ---------------------------------------------------------------------------------------
// Slot pool

KX_HW_ICH6_SLOT* KX_HW_ICH6_GetSlot(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t reserved)
{
    // Stack[0] is the reserved slot and lies outside the free stack, so Top equal to 0 means that
    // no ordinary slot is left. With Top at 5, an ordinary call hands out Stack[5] and leaves Top
    // at 4; the next FreeSlot writes its slot back at index 5. A null return covers a missing
    // pool, an empty stack and a busy reserved slot alike.
    KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    if (pool == nullptr || pool->Count == 0) {
        return nullptr;
    }
    ctrl->StartQueue[p].CompletionCount++;
    KX_HW_ICH6_SLOT* slot;
    if (reserved) {
        slot = pool->Stack[0];
    } else {
        if (pool->Top == 0) {
            return nullptr;
        }
        slot = pool->Stack[pool->Top];
        // The entry is checked before Top moves, so a slot that is not really free leaves the
        // stack as it was.
        if ((slot->SlotFlags & KX_ICH6_SLOT_BUSY) || slot->Ioc != KX_HW_ICH6_FreeIocTag) {
            return nullptr;
        }
        pool->Top--;
    }
    if (slot->SlotFlags & KX_ICH6_SLOT_BUSY) {
        return nullptr; // the reserved slot is still running a polled command
    }
    slot->SlotFlags |= KX_ICH6_SLOT_BUSY;
    // A busy slot with a null Ioc has no request attached yet, which differs from the free tag.
    // Code that walks the slots must test for both values before following the pointer, as
    // RecountAlone does.
    slot->Ioc = nullptr;
    slot->StartSecond = 0;
    return slot;
}

void KX_HW_ICH6_FreeSlot(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, KX_HW_ICH6_SLOT* slot)
{
    KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    // The busy bit guards against a double free: a second push of the same slot would let two
    // requests share one tag and one command table.
    if (pool == nullptr || (slot->SlotFlags & KX_ICH6_SLOT_BUSY) == 0) {
        return;
    }
    slot->SlotFlags &= ~KX_ICH6_SLOT_BUSY;
    slot->PrdCount = 0;
    slot->Ioc = KX_HW_ICH6_FreeIocTag;
    // The reserved slot is not pushed, since GetSlot finds it at Stack[0] without Top. The bound
    // keeps the push inside the Count entries of the stack.
    if (slot != pool->Stack[0] && pool->Top + 1 < pool->Count) {
        pool->Top++;
        pool->Stack[pool->Top] = slot;
    }
}

// ---------------------------------------------------------------------------------------
// Scatter-gather and PRD table

uint8_t* KX_GetSgEntry(KX_IOC* ioc, uint32_t byteOffset, uint32_t* length)
{
    // Finds the virtual address that lies byteOffset bytes past the request's cursor, and how many
    // bytes follow it in the same entry. With ChunkOffset 512, byteOffset 4096 and entries of 4096
    // bytes, skip is 4608: the first entry is used up, the result lies 512 bytes into the second
    // and *length is 3584. The cursor in the request is only read, so calls may use any offset in
    // any order. Past the end of the list the result is null with length 0.
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    uint32_t index = ioc->ChunkIndex;
    uint64_t skip = static_cast<uint64_t>(ioc->ChunkOffset) + byteOffset;
    // Bounded by the chunk chain: every step consumes one entry.
    for (uint32_t steps = 0; chunk != nullptr && steps < 4096; steps++) {
        // The cursor may stand just past the last entry of a chunk, so the index is checked before
        // the entry is read, and the chain is followed from there.
        if (index >= chunk->EntryCount || index >= KX_SG_CHUNK_ENTRIES) {
            chunk = chunk->pNext;
            index = 0;
            continue;
        }
        const KX_SG_ENTRY& entry = chunk->Entry[index];
        if (skip < entry.Length) {
            *length = static_cast<uint32_t>(entry.Length - skip);
            return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry.Address)) + skip;
        }
        skip -= entry.Length;
        index++;
    }
    *length = 0;
    return nullptr;
}

// Turns the request's virtual scatter-gather entries into physical PRD entries, starting at its
// cursor and working on local copies, so a retry can build the table again from the same place.
// Returns 0 if the list ends early, an address does not translate or the table is full; PrdCount
// may then be partly advanced, and the slot must not be issued.
uint32_t KX_BuildPRDTable(KX_IOC* ioc, KX_HW_ICH6_SLOT* slot, uint32_t sectorSize)
{
    uint64_t bytes = (ioc->Flags & KX_IOC_FLAG_PASS_THROUGH)
                         ? ioc->SectorCount
                         : static_cast<uint64_t>(ioc->SectorCount) * sectorSize;
    slot->PrdCount = 0;
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    uint32_t index = ioc->ChunkIndex;
    uint32_t offset = ioc->ChunkOffset;
    while (bytes > 0) {
        const KX_SG_ENTRY* at = KX_CursorEntry(&chunk, &index, offset);
        if (at == nullptr) {
            return 0;
        }
        const KX_SG_ENTRY& entry = *at;
        uint8_t* address =
            reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(entry.Address)) + offset;
        uint64_t left = entry.Length - offset;
        while (left > 0 && bytes > 0) {
            // One step covers no more than the rest of this entry and the rest of the request, so
            // a list longer than the transfer is not mapped beyond it.
            uint32_t want = static_cast<uint32_t>(left < bytes ? left : bytes);
            uint32_t contiguous = 0;
            // GetPhysAddr reports how far the memory stays physically contiguous, so one virtual
            // entry can need several PRD entries. A contiguous run of 10 MiB gives three: 4, 4 and
            // 2 MiB.
            const uint64_t phys = GetPhysAddr(ioc, address, &contiguous, want);
            if (phys == 0 || contiguous == 0) {
                return 0;
            }
            uint32_t piece = contiguous < want ? contiguous : want;
            // A PRD entry carries at most 4 MiB (a 22-bit count).
            if (piece > KX_AHCI_PRD_MAX_BYTES) {
                piece = KX_AHCI_PRD_MAX_BYTES;
            }
            if (slot->PrdCount >= KX_AHCI_PRD_ENTRIES) {
                return 0;
            }
            KX_AHCI_PRD* prd = &slot->Prd[slot->PrdCount];
            prd->Dba = static_cast<uint32_t>(phys);
            prd->Dbau = static_cast<uint32_t>(phys >> 32);
            prd->Reserved = 0;
            // AHCI stores the byte count minus one and requires bit 0 to be set, which means an
            // even count. A piece of 512 bytes gives 0x1FF and one of 4 MiB gives 0x3FFFFF, the
            // largest value the field holds.
            prd->Dbc = (piece - 1) | 1;
            slot->PrdPointers[slot->PrdCount] = reinterpret_cast<uint64_t>(address);
            slot->PrdCount++;
            address += piece;
            left -= piece;
            bytes -= piece;
        }
        index++;
        offset = 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Command build

static void KX_HW_ICH6_SetLba(KX_AHCI_H2D_FIS* fis, uint64_t lba, bool wide)
{
    fis->Lba0 = static_cast<uint8_t>(lba);
    fis->Lba1 = static_cast<uint8_t>(lba >> 8);
    fis->Lba2 = static_cast<uint8_t>(lba >> 16);
    // A 28-bit command leaves the upper three bytes untouched; LBA bits 24 to 27 then travel in
    // the Device register, which the caller fills.
    if (wide) {
        fis->Lba3 = static_cast<uint8_t>(lba >> 24);
        fis->Lba4 = static_cast<uint8_t>(lba >> 32);
        fis->Lba5 = static_cast<uint8_t>(lba >> 40);
    }
}

static void KX_HW_ICH6_SetHeader(KX_HW_ICH6_PORT* port, KX_HW_ICH6_SLOT* slot, uint32_t bits)
{
    KX_AHCI_COMMAND_HEADER* header = &port->CommandList[slot->Tag];
    // Each tag owns 1024 bytes of the port's command table area, so tag 3 has its table at offset
    // 3072. This stride has to match the layout that slot->Table points into.
    const uint64_t table = port->CommandTablesPhys + 1024ull * slot->Tag;
    // The PRD count is read here, so PrdCount must be final before the header is built. The header
    // in turn must be complete before the tag's bit is written to PxCI, because the HBA may fetch
    // it at once.
    header->Dw0 = KX_AHCI_HEADER_CFL5 | bits |
                  static_cast<uint32_t>(slot->PrdCount) << KX_AHCI_HEADER_PRDTL_SHIFT;
    header->Prdbc = 0;
    header->Ctba = static_cast<uint32_t>(table);
    header->Ctbau = static_cast<uint32_t>(table >> 32);
}

// Writes the FIS, header and issue registers for a slot whose PRD table is ready; only the
// firmware branch fills its own. Returns 1 when the command was issued, 0 when the port cannot
// take it and 2 when a firmware download is refused. Both failures return before a register is
// written, so the slot can still be freed or kept by the caller.
uint32_t KX_HW_ICH6_BuildCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_SLOT* slot, uint32_t p,
                                 KX_IOC* ioc, uint32_t countField)
{
    if (ctrl->PortState[p] != KX_ICH6_PORT_READY || !KX_HW_ICH6_PortImplemented(ctrl, p)) {
        return 0;
    }
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    KX_HW_ICH6_DEVICE* device = &ctrl->Device[p];
    const bool wide = (device->FeatureFlags & KX_ICH6_FEAT_48BIT) != 0;
    const bool ncq =
        (ctrl->Capabilities & KX_ICH6_CAP_SNCQ) && (device->FeatureFlags & KX_ICH6_FEAT_NCQ);
    // An UNMAP counts as a write because its TRIM list travels from memory to the drive.
    const bool write = (ioc->Flags & (KX_IOC_FLAG_WRITE | KX_IOC_FLAG_UNMAP)) != 0;
    uint32_t bits = write ? KX_AHCI_HEADER_W : 0;
    KX_AHCI_H2D_FIS* fis = reinterpret_cast<KX_AHCI_H2D_FIS*>(slot->Table->CommandFis);
    std::memset(slot->Table->CommandFis, 0, sizeof(slot->Table->CommandFis));
    fis->Type = KX_AHCI_FIS_H2D;
    fis->Flags = KX_AHCI_FIS_C;
    fis->Device = 0x40;
    bool queued = false;
    // Packet devices are tested first, so whatever the request's kind, they receive a PACKET
    // command with the CDB in the command table. The CDB is cut to the size of that area, and a
    // shorter one is followed by zeros.
    if (port->DeviceFlags & KX_ICH6_DEV_ATAPI) {
        bits |= KX_AHCI_HEADER_A | KX_AHCI_HEADER_P;
        fis->Command = KX_ATA_PACKET;
        fis->Features = 0x01; // DMA
        std::memset(slot->Table->AtapiCommand, 0, sizeof(slot->Table->AtapiCommand));
        uint32_t length = ioc->RawCommandWord;
        if (length > sizeof(slot->Table->AtapiCommand)) {
            length = sizeof(slot->Table->AtapiCommand);
        }
        if (ioc->pRawCommand != nullptr) {
            std::memcpy(slot->Table->AtapiCommand, ioc->pRawCommand, length);
        }
    } else if (KX_HW_ICH6_IsPassThrough(ioc)) {
        uint32_t length = ioc->RawCommandWord < sizeof(KX_AHCI_H2D_FIS) ? ioc->RawCommandWord
                                                                        : sizeof(KX_AHCI_H2D_FIS);
        std::memcpy(fis, ioc->pRawCommand, length);
        // The type and the C bit are set again after the copy, so that the caller's bytes cannot
        // turn this into anything but a command FIS.
        fis->Type = KX_AHCI_FIS_H2D;
        fis->Flags |= KX_AHCI_FIS_C;
    } else if (KX_HW_ICH6_IsFirmware(ioc)) {
        if (ctrl->FirmwareBuffer == nullptr || ctrl->FirmwareBufferPhys == 0) {
            return 2;
        }
        const uint64_t bytes = KX_HW_ICH6_TransferBytes(port, ioc);
        // An empty image would make bytes - 1 wrap, and a larger one would have the HBA read past
        // the end of the buffer.
        if (bytes == 0 || bytes > KX_HW_ICH6_FIRMWARE_BUFFER_SIZE) {
            return 2;
        }
        // The drive reads the image from the controller's own buffer, not from the request's
        // scatter-gather list, so a single PRD entry is enough and the image must already be in
        // that buffer when the command is issued.
        slot->PrdCount = 1;
        slot->Prd[0].Dba = static_cast<uint32_t>(ctrl->FirmwareBufferPhys);
        slot->Prd[0].Dbau = static_cast<uint32_t>(ctrl->FirmwareBufferPhys >> 32);
        slot->Prd[0].Reserved = 0;
        slot->Prd[0].Dbc = static_cast<uint32_t>(bytes - 1) | 1;
        // Assigned rather than added, because the direction is always towards the drive whatever
        // the request's read and write flags say.
        bits = KX_AHCI_HEADER_W;
        fis->Command = KX_ATA_DOWNLOAD_MICROCODE;
        fis->Features = 0x07; // the whole image in one transfer
        // The block count of DOWNLOAD MICROCODE is in 512-byte units.
        fis->Count = static_cast<uint8_t>(countField);
        // The 16-bit block count is split between two registers: a 1 MiB image is 2048 blocks,
        // 0x800, which gives Count 0x00 and Lba0 0x08.
        fis->Lba0 = static_cast<uint8_t>(countField >> 8);
    } else if (ioc->Flags & KX_IOC_FLAG_UNMAP) {
        fis->Command = KX_ATA_DSM;
        fis->Features = 0x01; // TRIM
        fis->FeaturesExp = 0;
        fis->Count = static_cast<uint8_t>(countField);
        fis->CountExp = static_cast<uint8_t>(countField >> 8);
        fis->Device = 0xE0;
    } else {
        const bool read = (ioc->Flags & KX_IOC_FLAG_READ) != 0;
        // The driver's own records are ordered by their completions: the configuration's
        // packets and commits, the dirty-region bitmap, the task record, the scan checkpoint
        // and the transform staging area must each be on the medium when their write
        // completes, not in the drive's volatile cache, or a power failure can leave disks
        // whose generations disagree, or data written past a bitmap mark that was lost.
        // So must the write-back flusher's writes, after which the cache no longer holds them.
        const bool forced =
            !read &&
            ((ioc->Flags & KX_IOC_FLAG_METADATA) != 0 ||
             (ioc->Flags2 & KX_IOC_FLAG2_FORCED_WRITE) != 0 ||
             (ioc->Flags3 & (KX_IOC_FLAG3_BITMAP_AREA | KX_IOC_FLAG3_TASK_RECORD |
                             KX_IOC_FLAG3_METADATA_AREA | KX_IOC_FLAG3_STAGING_AREA)) != 0);
        if (wide && ncq) {
            queued = true;
            fis->Command = read ? KX_ATA_READ_FPDMA : KX_ATA_WRITE_FPDMA;
            // In an FPDMA command the Count field carries the tag in bits 3 to 7, so tag 5 becomes
            // 0x28, and the sector count moves to the two Features fields. The prefetch bit stays
            // clear here because AHCI does not allow it with native queued commands.
            fis->Count = static_cast<uint8_t>(slot->Tag << 3);
            fis->Features = static_cast<uint8_t>(countField);
            fis->FeaturesExp = static_cast<uint8_t>(countField >> 8);
            if (forced) {
                fis->Device |= 0x80; // FUA
            }
        } else if (wide) {
            bits |= KX_AHCI_HEADER_P;
            fis->Command = read ? KX_ATA_READ_DMA_EXT
                           : forced && (device->FeatureFlags & KX_ICH6_FEAT_FUA) != 0
                               ? KX_ATA_WRITE_DMA_FUA_EXT
                               : KX_ATA_WRITE_DMA_EXT;
            fis->Count = static_cast<uint8_t>(countField);
            fis->CountExp = static_cast<uint8_t>(countField >> 8);
        } else {
            bits |= KX_AHCI_HEADER_P;
            fis->Command = read ? KX_ATA_READ_DMA : KX_ATA_WRITE_DMA;
            fis->Count = static_cast<uint8_t>(countField);
            // The low four bits of Device take LBA bits 24 to 27. LBA 0x0ABCDEF0 gives Device
            // 0x4A, Lba2 0xBC, Lba1 0xDE and Lba0 0xF0.
            fis->Device = static_cast<uint8_t>(0x40 | ((ioc->Lba >> 24) & 0xF));
        }
        KX_HW_ICH6_SetLba(fis, ioc->Lba, wide);
    }
    if ((port->DeviceFlags & KX_ICH6_DEV_ATAPI) == 0 && ioc->Flags & KX_IOC_FLAG_UNMAP) {
        KX_HW_ICH6_SetLba(fis, 0, false);
    }
    KX_HW_ICH6_SetHeader(port, slot, bits);
    const uint32_t bit = 1u << slot->Tag;
    // The software masks are updated before the registers, since the HBA may finish the command
    // right after the write to PxCI.
    port->Issued |= bit;
    if (queued) {
        ctrl->PortNcqIssued[p] |= bit;
        // AHCI requires the tag's PxSACT bit to be set before its PxCI bit for a native queued
        // command.
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxSACT, bit);
    }
    KX_HW_ICH6_WritePort(port, KX_AHCI_PxCI, bit);
    return 1;
}

// Runs the whole request synchronously, one piece after another, through the port's bounce buffer
// and a single slot. Returns 1 only when every piece completed. After a 0, earlier pieces may
// already have been transferred.
uint32_t KX_HW_ICH6_BuildPioCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_SLOT* slot, uint32_t p,
                                    KX_IOC* ioc)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    if (ctrl->PortState[p] != KX_ICH6_PORT_READY || !KX_HW_ICH6_PortImplemented(ctrl, p) ||
        (port->DeviceFlags & KX_ICH6_DEV_ATAPI) || KX_HW_ICH6_IsPassThrough(ioc)) {
        return 0;
    }
    const uint32_t sectorSize = KX_HW_ICH6_SectorSize(port);
    const bool wide = (ctrl->Device[p].FeatureFlags & KX_ICH6_FEAT_48BIT) != 0;
    const bool write = (ioc->Flags & KX_IOC_FLAG_WRITE) != 0;
    const uint64_t total = static_cast<uint64_t>(ioc->SectorCount) * sectorSize;
    uint64_t done = 0;
    while (done < total) {
        uint32_t length = 0;
        uint8_t* data = KX_GetSgEntry(ioc, static_cast<uint32_t>(done), &length);
        // A sector has to lie within one scatter-gather entry, because each piece is copied from
        // or to a single address; one split across two entries ends the request here.
        if (data == nullptr || length < sectorSize) {
            return 0;
        }
        uint64_t piece = total - done;
        if (piece > KX_HW_ICH6_DUMP_SCRATCH_SIZE) {
            piece = KX_HW_ICH6_DUMP_SCRATCH_SIZE;
        }
        // A piece that runs past the entry is cut to whole sectors, so done stays on a sector
        // boundary and the LBA below stays exact. With 12288 bytes left in the entry and 512-byte
        // sectors, the piece is 24 sectors.
        if (piece > length) {
            piece = length / sectorSize * sectorSize;
        }
        const uint32_t sectors = static_cast<uint32_t>(piece / sectorSize);
        if (write) {
            std::memcpy(port->DataBuffer, data, piece);
        }
        slot->PrdCount = 1;
        slot->Prd[0].Dba = static_cast<uint32_t>(port->DataBufferPhys);
        slot->Prd[0].Dbau = static_cast<uint32_t>(port->DataBufferPhys >> 32);
        slot->Prd[0].Reserved = 0;
        slot->Prd[0].Dbc = static_cast<uint32_t>(piece - 1) | 1;
        KX_AHCI_H2D_FIS* fis = reinterpret_cast<KX_AHCI_H2D_FIS*>(slot->Table->CommandFis);
        std::memset(slot->Table->CommandFis, 0, sizeof(slot->Table->CommandFis));
        fis->Type = KX_AHCI_FIS_H2D;
        fis->Flags = KX_AHCI_FIS_C;
        const uint64_t lba = ioc->Lba + done / sectorSize;
        if (wide) {
            fis->Command = write ? KX_ATA_WRITE_DMA_EXT : KX_ATA_READ_DMA_EXT;
            fis->Device = 0x40;
        } else {
            fis->Command = write ? KX_ATA_WRITE_DMA : KX_ATA_READ_DMA;
            fis->Device = static_cast<uint8_t>(0x40 | ((lba >> 24) & 0xF));
        }
        // Only the low eight bits of the count are sent, so the scratch buffer size must keep a
        // piece within 255 sectors.
        fis->Count = static_cast<uint8_t>(sectors);
        fis->CountExp = 0;
        KX_HW_ICH6_SetLba(fis, lba, wide);
        KX_HW_ICH6_SetHeader(port, slot, KX_AHCI_HEADER_P | (write ? KX_AHCI_HEADER_W : 0));
        port->Issued |= 1u << slot->Tag;
        const uint32_t ok = KX_HW_ICH6_WaitCommandComplete(ctrl, port, slot, 5000, 1);
        // The bit is cleared whether the wait succeeded or not, because the same tag is used again
        // for the next piece.
        port->Issued &= ~(1u << slot->Tag);
        if (ok == 0) {
            return 0; // the caller fails the request: a piece that did not land is no success
        }
        if (!write) {
            std::memcpy(data, port->DataBuffer, piece);
        }
        done += piece;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// StartIo

// Controllers whose ports take as many commands as there are slots.
static const uint16_t KX_HW_ICH6_FullQueueDevices[] = {
    0x1D04, 0x8C04, 0x2823, 0x8D06, 0x8D66, 0xA106, 0xA206, 0xA256, 0xA186, 0xA1D6, 0x7916, 0xA356,
};

static uint32_t KX_HW_ICH6_InFlightLimit(KX_HW_ICH6_CONTROLLER* ctrl)
{
    // The device table is consulted only for this vendor ID; controllers with another one get a
    // fixed limit of 16. Since one slot of the pool is reserved, even the full limit can meet an
    // empty stack, which StartIo handles by parking the request.
    if (ctrl->Adapter.VendorId != 0x8086) {
        return 16;
    }
    for (uint16_t id : KX_HW_ICH6_FullQueueDevices) {
        if (id == ctrl->Adapter.DeviceId) {
            return KX_HW_ICH6_MAX_SLOTS;
        }
    }
    return 2;
}

// The request either ends through its callback, waits in the start queue or occupies a slot when
// this returns. A parked request enters here again from the top, so the holds taken below must
// tolerate a second pass. Checks that end the request come before the parking decision, so that
// one which can never run does not sit in the queue.
void KX_HW_ICH6_StartIo(void* context, void* portRecord, KX_IOC* ioc)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    auto* port = static_cast<KX_HW_ICH6_PORT*>(portRecord);
    const uint32_t p = port->PortNumber;
    // No hold has been counted at this point, so the request ends directly, and the per-port
    // arrays are not indexed with a bad number.
    if (p >= ctrl->PortCount) {
        ioc->Status = KX_STATUS_NO_DEVICE;
        ioc->Callback(ioc);
        return;
    }
    if (ioc->Flags & KX_ICH6_IOC_ALONE) {
        port->AloneCount++; // the port holds it from here until it leaves a slot or the queue
    }
    const bool atapi = (port->DeviceFlags & KX_ICH6_DEV_ATAPI) != 0;
    const bool passThrough = KX_HW_ICH6_IsPassThrough(ioc);
    const bool firmware = KX_HW_ICH6_IsFirmware(ioc);
    const bool unmap = (ioc->Flags & KX_IOC_FLAG_UNMAP) != 0;
    const bool wide = (ctrl->Device[p].FeatureFlags & KX_ICH6_FEAT_48BIT) != 0;

    // A request counted in the other sector size would reach the wrong sectors.
    if (!atapi && !passThrough && !firmware && ctrl->PortState[p] == KX_ICH6_PORT_READY) {
        const bool drive4k = (port->DeviceFlags & KX_ICH6_DEV_4K) != 0;
        const bool ioc4k = (ioc->Flags & KX_IOC_FLAG_4K) != 0;
        if (drive4k != ioc4k) {
            KX_HW_ICH6_Print(
                drive4k ? "\n############# Error found wrong io for 4K disk ##############\n\n"
                        : "\n############# Error found wrong io for 512 disk ##############\n\n");
            KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_INVALID_PARAMETER);
            return;
        }
    }
    if (ioc->Flags & KX_IOC_FLAG_INJECT_UNREADABLE) {
        uint32_t status = KX_STATUS_ERROR;
        if (ctrl->Device[p].FeatureFlags & KX_ICH6_FEAT_WRITE_UNC) {
            uint8_t lba[6];
            for (uint32_t i = 0; i < 6; i++) {
                // The LBA is passed with the low byte first: 0x12345678 becomes 78 56 34 12 00 00.
                lba[i] = static_cast<uint8_t>(ioc->Lba >> (8 * i));
            }
            if (KX_HW_ICH6_PolledCommand(ctrl, p, KX_ATA_WRITE_UNCORRECTABLE, 0xAA, 1, lba, 0x40,
                                         0) == KX_STATUS_SUCCESS) {
                status = KX_STATUS_SUCCESS;
            }
        }
        KX_HW_ICH6_EndAtStart(port, ioc, status);
        return;
    }
    // This depends on the order of the port states: below SPINUP the request fails, while from
    // SPINUP up to READY it is parked until the port is usable.
    if (ctrl->PortState[p] < KX_ICH6_PORT_SPINUP) {
        KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_IO_ERROR);
        return;
    }
    bool mustWait;
    if (passThrough || firmware || unmap) {
        if (KX_DumpMode != 0 && (passThrough || unmap)) {
            KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_UNSUPPORTED);
            return;
        }
        // These commands are not sent as native queued ones, and a SATA drive does not accept the
        // two kinds mixed, so every queued command must have drained first.
        mustWait = ctrl->PortNcqIssued[p] != 0 || port->OrderedActive != 0 ||
                   ctrl->PortState[p] != KX_ICH6_PORT_READY ||
                   (port->AloneCount != 0 && port->Issued != 0);
        // The request is counted even if it has to wait: a non-zero OrderedCount holds back
        // ordinary commands, which lets the queued ones drain. The flag keeps a parked request
        // from being counted again on its next pass.
        if ((ioc->Flags & KX_ICH6_IOC_ORDERED) == 0) {
            ioc->Flags |= KX_ICH6_IOC_ORDERED;
            port->OrderedCount++;
        }
    } else {
        if (KX_DumpMode != 0 && atapi) {
            KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_UNSUPPORTED);
            return;
        }
        // While retried requests wait to run alone, every command does: each one that
        // completes starts the next, and nothing waits for a turn that never comes.
        mustWait = ctrl->PortState[p] != KX_ICH6_PORT_READY || port->OrderedCount != 0 ||
                   (port->AloneCount != 0 && port->Issued != 0);
    }
    if (ioc->BusRetry >= 4) {
        // Both limits are the same distance into the disk: 0x20000 sectors of 4096 bytes and
        // 0x100000 of 512 bytes are each 512 MiB. Only a metadata request below it, on a disk and
        // not an UNMAP, takes the whole port down with FatalPortError.
        const uint64_t metadataEnd = (port->DeviceFlags & KX_ICH6_DEV_4K) ? 0x20000 : 0x100000;
        if ((ioc->Flags & KX_IOC_FLAG_METADATA) && !passThrough && ioc->Lba < metadataEnd) {
            if (atapi) {
                ioc->Status = KX_STATUS_TIMEOUT;
            } else if (unmap) {
                KX_HW_ICH6_LogIocError(ioc, p, KX_HW_ICH6_ControllerIndex(ctrl));
            } else {
                KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_StartIo", __LINE__);
                KX_HW_ICH6_LogIocError(ioc, p, KX_HW_ICH6_ControllerIndex(ctrl));
            }
        } else if (atapi || passThrough) {
            ioc->Status = KX_STATUS_TIMEOUT;
        } else {
            KX_HW_ICH6_LogIocError(ioc, p, KX_HW_ICH6_ControllerIndex(ctrl));
        }
        // The zero status keeps whatever the branches above left in the request.
        KX_HW_ICH6_EndAtStart(port, ioc, 0);
        return;
    }

    // Count field in the units of the command.
    uint32_t countField = 0;
    if (!atapi) {
        const uint64_t bytes = KX_HW_ICH6_TransferBytes(port, ioc);
        uint64_t count;
        if (firmware || unmap || passThrough) {
            // DOWNLOAD MICROCODE and DATA SET MANAGEMENT count 512-byte blocks on every disk.
            count = (bytes + 511) / 512;
        } else {
            count = ioc->SectorCount;
        }
        const uint64_t limit = wide ? 65536 : 256;
        // A 28-bit command cannot address past sector 2^28, so the end of the range counts, not
        // just its start: LBA 0x0FFFFFF8 with 8 sectors still fits, with 9 it does not.
        const bool lbaFits =
            wide || passThrough || firmware || unmap || ioc->Lba + ioc->SectorCount <= (1ull << 28);
        if (count > limit || !lbaFits) {
            KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_TRANSFER_TOO_LARGE);
            return;
        }
        // ATA reads a count of zero as the maximum, so 256 sectors on a 28-bit drive, or 65536 on
        // a 48-bit one, are sent as 0.
        countField = count == limit ? 0 : static_cast<uint32_t>(count);
        if (firmware || unmap) {
            // Firmware and TRIM keep the plain number, because BuildCommand sends its high byte as
            // well. On a drive without 48-bit support 256 blocks would otherwise become 0, instead
            // of low byte 0 and high byte 1.
            countField = static_cast<uint32_t>(count);
        }
    }

    // A parked request keeps its ordered and run-alone holds, so it goes on influencing the
    // commands that arrive after it.
    if (ctrl->PortInFlight[p] >= KX_HW_ICH6_InFlightLimit(ctrl) || mustWait) {
        KX_HW_CMN_StartQueueInsert(&ctrl->StartQueue[p], ioc);
        return;
    }
    KX_HW_ICH6_SLOT* slot = KX_HW_ICH6_GetSlot(ctrl, p, 0);
    if (slot == nullptr) {
        KX_HW_CMN_StartQueueInsert(&ctrl->StartQueue[p], ioc);
        return;
    }
    // Set only once a slot is held. An ordered request that set it before being parked would find
    // it on its next pass and wait for itself.
    if (ioc->Flags & KX_ICH6_IOC_ORDERED) {
        port->OrderedActive = 1;
    }
    slot->Ioc = ioc;
    // Firmware uses the controller's buffer and dump mode the port's bounce buffer, and both fill
    // the PRD entry themselves.
    if (KX_DumpMode == 0 && !firmware) {
        const uint32_t unitBytes = unmap ? KX_TRIM_LIST_BLOCK : KX_HW_ICH6_SectorSize(port);
        if (KX_BuildPRDTable(ioc, slot, unitBytes) == 0) {
            KX_HW_ICH6_FreeSlot(ctrl, p, slot);
            KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_IO_ERROR);
            return;
        }
    }
    if (ctrl->InterruptsStarted == 0) {
        ctrl->InterruptsStarted = 1;
        KX_HW_ICH6_EnableInterrupts(ctrl, -1);
    }
    KX_HW_ICH6_IOC_AREA* area = KX_HW_ICH6_IocArea(ioc);
    area->pController = ctrl;
    area->pSlot = slot;
    ctrl->StartQueue[p].LastStarted = ioc;
    ioc->Status = KX_STATUS_BUSY;
    // The counters, the slot link and the BUSY status are in place before the command is issued,
    // since it may complete as soon as PxCI is written.
    ctrl->InFlight++;
    ctrl->PortInFlight[p]++;
    if (KX_DumpMode != 0) {
        // The dump instance polls each piece; the request ends here, with what really landed.
        const uint32_t ok = KX_HW_ICH6_BuildPioCommand(ctrl, slot, p, ioc);
        ctrl->InFlight--;
        ctrl->PortInFlight[p]--;
        KX_HW_ICH6_FreeSlot(ctrl, p, slot);
        if (ok == 0) {
            KX_HW_ICH6_LogIocError(ioc, p, KX_HW_ICH6_ControllerIndex(ctrl));
            // BUSY was set just above, so finding it here means that nothing recorded a more
            // precise error.
            if (ioc->Status == KX_STATUS_BUSY) {
                ioc->Status = KX_STATUS_IO_ERROR;
            }
        } else {
            ioc->Status = KX_STATUS_SUCCESS;
        }
        KX_HW_ICH6_EndAtStart(port, ioc, 0);
        return;
    }
    // After a return of 1 the request may already have completed, so ioc and slot must not be
    // touched below in that case.
    const uint32_t built = KX_HW_ICH6_BuildCommand(ctrl, slot, p, ioc, countField);
    if (built == 2) {
        // No firmware buffer: drive firmware download is refused.
        ctrl->InFlight--;
        ctrl->PortInFlight[p]--;
        KX_HW_ICH6_FreeSlot(ctrl, p, slot);
        KX_HW_ICH6_EndAtStart(port, ioc, KX_STATUS_ERROR);
        return;
    }
    if (built == 0) {
        // The request stays in its slot; the reconnect's flush starts it again.
        ctrl->PortState[p] = KX_ICH6_PORT_RECONNECT;
    }
}

// ---------------------------------------------------------------------------------------
// Start queue

KX_IOC* KX_HW_ICH6_TakeNextStart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    KX_IOC* next = KX_HW_CMN_StartQueueNext(&ctrl->StartQueue[p]);
    if (next != nullptr) {
        // Without this, a run-alone request that is parked and restarted would be counted twice
        // and AloneCount would not get back to zero.
        KX_HW_ICH6_DropAlone(&ctrl->Port[p], next); // StartIo counts it again
    }
    return next;
}

// Calls `visit` for every request waiting in the port's start queue.
template <typename Visit>
static void KX_HW_ICH6_ForEachQueued(KX_HW_START_QUEUE* q, Visit visit)
{
    for (uint32_t l = 0; l < KX_HW_START_LISTS; l++) {
        KX_IOC* ioc = q->Head[l];
        for (uint32_t n = q->Count[l]; ioc != nullptr && n != 0; n--) {
            // The link is read before the visit, so the visitor may change the request. The count
            // bounds the walk as well as the null link.
            KX_IOC* next = KX_HW_CMN_IocArea(ioc)->pNext;
            visit(ioc);
            ioc = next;
        }
    }
}

void KX_HW_ICH6_FlushStartQueue(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p, uint32_t status)
{
    KX_HW_ICH6_PORT* port = &ctrl->Port[p];
    // The common layer ends them with their callbacks and knows nothing of the port's holds.
    KX_HW_ICH6_ForEachQueued(&ctrl->StartQueue[p], [port](KX_IOC* ioc) {
        KX_HW_ICH6_DropAlone(port, ioc);
        // With the flag gone, a later DropAlone for the same request cannot give back the count a
        // second time. This has to happen before the flush below, after which the requests belong
        // to their owners.
        ioc->Flags &= ~KX_ICH6_IOC_ALONE;
    });
    KX_FlushQueueList(&ctrl->StartQueue[p], status);
}

// Rebuilds AloneCount from the requests that really hold it, in busy slots and in the start queue,
// instead of adjusting the old value. A request taken from the queue but not yet passed to StartIo
// is in neither place and is not counted; StartIo adds it.
void KX_HW_ICH6_RecountAlone(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t p)
{
    uint32_t count = 0;
    KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    for (uint32_t tag = 0; pool != nullptr && tag < pool->Count; tag++) {
        const KX_HW_ICH6_SLOT* slot = &pool->Slot[tag];
        // The free tag is a marker, not an address, so it must be ruled out along with null before
        // the request's flags are read.
        if ((slot->SlotFlags & KX_ICH6_SLOT_BUSY) != 0 && slot->Ioc != nullptr &&
            slot->Ioc != KX_HW_ICH6_FreeIocTag && (slot->Ioc->Flags & KX_ICH6_IOC_ALONE) != 0) {
            count++;
        }
    }
    KX_HW_ICH6_ForEachQueued(&ctrl->StartQueue[p], [&count](KX_IOC* ioc) {
        if (ioc->Flags & KX_ICH6_IOC_ALONE) {
            count++;
        }
    });
    ctrl->Port[p].AloneCount = count;
}
