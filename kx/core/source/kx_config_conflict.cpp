// Configuration conflict resolution: a device in memory that holds a second, conflicting
// version of itself (read from another group's packet) is checked against the packet
// histories in the rings of the two disks the versions came from. When the histories show
// that the held version went its own way legitimately (a transform or restore changed it
// after the last packet both disks took), or both versions came from one disk, the held
// version becomes a device of its own under a fresh id; otherwise it stays held.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_store.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

// Walks the logical device table and settles held versions, with one KX_CONFLICT_RECORD carrying
// the cursor, a single child and two ring buffers across the asynchronous steps. For each flagged
// device, KX_CheckAllConflictsNext picks the source disks, KX_CheckConflictReadPiece loads their
// rings, and KX_CheckConflictRingsRead hands them to KX_ResolveConfigConflict before moving on.
// That method finds the newest packet common to both histories, follows the device's versions from
// there, and calls KX_ReinstateLogicalDevice when the held version qualifies. Ring index 0 belongs
// to the device in memory and index 1 to its held version throughout.
uint32_t KX_ConflictsReinstated;

namespace {

constexpr uint32_t KX_CONFLICT_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_CONFLICT_STATE_RINGS_READ = 211;
constexpr uint32_t KX_RING_BYTES = KX_RING_SECTORS_512 * KX_SECTOR_BYTES_512; // both forms
// Rings are read in pieces one core-memory transfer carries, so no pool buffer is held.
constexpr uint32_t KX_RING_PIECE_BYTES = 0x20000;
// Whole pieces only: the ring size must stay a multiple of the piece size, or the tail of the ring
// would not be read.
constexpr uint32_t KX_RING_PIECES = KX_RING_BYTES / KX_RING_PIECE_BYTES;

// Lives from KX_CheckAllConflicts to KX_CheckAllConflictsEnd. The ring buffers and sources are set
// anew for each device checked, while the cursor, child and status last for the whole walk.
struct KX_CONFLICT_RECORD {
    uint32_t Cursor; // next handle to look at
    KX_IOC* Children[1];
    uint8_t* Rings[2];
    uint32_t RingIs4K[2];
    const KX_CORE_PHYSICAL_DEVICE* Sources[2];
    uint32_t Ring;  // ring being read
    uint32_t Piece; // next piece of it
    // The caller's callback and state are kept here because the request's own fields change with
    // every step of the walk.
    KX_IOC_CALLBACK CallerCallback;
    uint32_t CallerState;
    uint32_t Status;
    void* PreviousRecord;
};

KX_CONFLICT_RECORD* KX_ConflictRecordOf(KX_IOC* ioc)
{
    return static_cast<KX_CONFLICT_RECORD*>(ioc->pOperationRecord);
}

const KX_DISK_LAYOUT& KX_RingLayout(const KX_RING_IMAGE* ring)
{
    return KX_DiskLayout(ring->Is4K);
}

// Bytes of the ring image from a ring-relative sector to the ring's end.
uint32_t KX_RingBytesFrom(const KX_RING_IMAGE* ring, uint32_t sector)
{
    const KX_DISK_LAYOUT& layout = KX_RingLayout(ring);
    // A sector at or past the ring's end gives 0, which also keeps the unsigned subtraction from
    // wrapping.
    return sector >= layout.RingSectors ? 0 : (layout.RingSectors - sector) * layout.SectorBytes;
}

// The disk of the list with that id (a source disk no longer there gives none).
const KX_CORE_PHYSICAL_DEVICE* KX_SourceDisk(const KX_CORE_DEVICE_ID& source)
{
    return source.DeviceID != 0 ? KX_FindPhysicalDeviceById(source.DeviceID) : nullptr;
}

// Lists the packets of one source disk, newest first, starting at the disk's latest packet. A
// missing disk gives an empty history. The caller provides room for KX_CONFIG_HISTORY_MAX_512
// entries, so the 4K limit must not be larger than that.
uint32_t KX_SourceHistory(const KX_RING_IMAGE* ring, const KX_CORE_DEVICE_ID& source,
                          KX_CONFIG_HISTORY_ENTRY* entries)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_SourceDisk(source);
    if (disk == nullptr || ring->Bytes == nullptr) {
        return 0;
    }
    return KX_ReadConfigHistory(ring, disk->PreviousConfigPacketOffset, entries,
                                ring->Is4K ? KX_CONFIG_HISTORY_MAX_4K : KX_CONFIG_HISTORY_MAX_512);
}

// The sector is left out on purpose: two disks can hold the same packet at different places in
// their rings.
bool KX_SameEntry(const KX_CONFIG_HISTORY_ENTRY& a, const KX_CONFIG_HISTORY_ENTRY& b)
{
    return a.Generation == b.Generation && a.HostSerial == b.HostSerial &&
           a.Checksum == b.Checksum && a.Size == b.Size;
}

// The device's version in the packet of one history entry, or null.
KX_CORE_LOGICAL_DEVICE* KX_VersionAt(const KX_CONFIG_HISTORY_ENTRY& entry,
                                     const KX_RING_IMAGE* ring,
                                     const KX_CORE_LOGICAL_DEVICE* device)
{
    // The size was read from the disk and is checked before use. A packet that would run past the
    // end of the ring image counts as having no version. The returned device belongs to the
    // caller, who must free it.
    const uint32_t available = KX_RingBytesFrom(ring, entry.Sector);
    if (entry.Size > available) {
        return nullptr;
    }
    const uint8_t* packet = ring->Bytes + entry.Sector * KX_RingLayout(ring).SectorBytes;
    return KX_FindConfigRecord(packet, entry.Size, device);
}

uint64_t KX_FreshDeviceId()
{
    uint64_t id;
    // Draws again on 0, which stands for no device, and on an id that a device in memory already
    // uses.
    do {
        id = static_cast<uint64_t>(KX_Random()) << 32 | KX_Random();
    } while (id == 0 || KX_FindLogicalDeviceById(id) != 0);
    return id;
}

// True when the device has the disk as a member in at least one position and that element carries
// none of the unusable flags.
bool KX_HasPresentMember(const KX_CORE_LOGICAL_DEVICE* device, uint64_t diskId)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            if (e->Disk.DeviceID == diskId && (e->Flags & KX_ELEMENT_UNUSABLE_MAP) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Settles which device keeps a disk that both versions name. An element of the device that is
// offline gives up its disk if the held version has that disk as a usable member; elements that
// are not offline keep theirs. The emptied element gets a fresh missing handle in place of the
// disk's id, and the device is marked as changed.
void KX_ReleaseMembersOf(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_LOGICAL_DEVICE* held)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            if (e->Disk.DeviceID == 0 || (e->Flags & KX_ELEMENT_OFFLINE) == 0 ||
                !KX_HasPresentMember(held, e->Disk.DeviceID)) {
                continue;
            }
            e->Disk = KX_CORE_DEVICE_ID{};
            e->Disk.DeviceHandle.Internal = KX_NextMissingHandle();
            device->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
        }
    }
}

namespace {

// Accepts an empty slot. A device without a source route is passed over even when the mark is set.
bool KX_FlaggedForCheck(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && (device->UpdateMarks & KX_UPDATE_MARK_HELD_VERSION) != 0 &&
           device->PacketSourceId.DeviceHandle.Route != 0;
}

void KX_CheckAllConflictsNext(KX_IOC* ioc);
void KX_CheckConflictRingsRead(KX_IOC* ioc);

// Exit for success and failure alike: it releases the child and whichever rings are still
// allocated. The status comes from the record, so a piece that failed to read does not become the
// result of the check.
void KX_CheckAllConflictsEnd(KX_IOC* ioc)
{
    KX_CONFLICT_RECORD* record = KX_ConflictRecordOf(ioc);
    if (record->Children[0] != nullptr) {
        record->Children[0]->Chunk.Entry[0].Address = 0;
        KX_FreeIoc(record->Children[0]);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        if (record->Rings[i] != nullptr) {
            KX_FREE(record->Rings[i]);
        }
    }
    ioc->pOperationRecord = record->PreviousRecord;
    ioc->Status = record->Status;
    ioc->State = record->CallerState;
    ioc->Callback = record->CallerCallback;
    KX_FREE(record);
    ioc->Callback(ioc);
}

// Both rings, piece by piece; a piece that cannot be read stays zero, and the history walk
// stops there.
void KX_CheckConflictReadPiece(KX_IOC* ioc)
{
    KX_CONFLICT_RECORD* record = KX_ConflictRecordOf(ioc);
    // Serves as its own callback: each pass starts one transfer and returns, and its completion
    // enters here again. The loop itself turns only to step over a missing source or from a
    // finished ring to the next.
    while (record->Ring < 2) {
        const KX_CORE_PHYSICAL_DEVICE* source = record->Sources[record->Ring];
        if (source == nullptr || record->Piece >= KX_RING_PIECES) {
            record->Ring += 1;
            record->Piece = 0;
            continue;
        }
        const KX_DISK_LAYOUT& layout = KX_DiskLayout(source->Is4K);
        const uint32_t sectors = KX_RING_PIECE_BYTES / layout.SectorBytes;
        // The piece number is advanced before the transfer starts, so the next entry continues
        // with the following piece even if this one fails.
        const uint32_t piece = record->Piece++;
        ioc->State = KX_CONFLICT_STATE_RINGS_READ;
        ioc->Callback = KX_CheckConflictReadPiece;
        KX_FanOutBegin(ioc);
        // Memory moves by bytes and the disk by its own sectors. Piece 2 goes to byte 0x40000 of
        // the image and is read from RingStart + 512 on a 512-byte disk or RingStart + 64 on a
        // 4096-byte one.
        KX_StartDiskTransfer(ioc, record->Children[0], source,
                             record->Rings[record->Ring] + piece * KX_RING_PIECE_BYTES,
                             layout.RingStart + piece * sectors, sectors,
                             KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ);
        KX_FanOutEnd(ioc, 1);
        return;
    }
    KX_CheckConflictRingsRead(ioc);
}

void KX_CheckConflictRingsRead(KX_IOC* ioc)
{
    KX_CONFLICT_RECORD* record = KX_ConflictRecordOf(ioc);
    // The device is looked up again and tested afresh, because the ring reads ran asynchronously
    // since it was chosen.
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[record->Cursor];
    if (device != nullptr && device->HeldDevice != nullptr) {
        const KX_RING_IMAGE ring0 = {record->Rings[0], record->RingIs4K[0]};
        const KX_RING_IMAGE ring1 = {record->Rings[1], record->RingIs4K[1]};
        KX_ResolveConfigConflict(&ring0, &ring1, device);
    }
    // The mark says a version is held: once none is, the device needs no further check.
    if (device != nullptr && device->HeldDevice == nullptr) {
        device->UpdateMarks &= ~KX_UPDATE_MARK_HELD_VERSION;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        KX_FREE(record->Rings[i]);
        record->Rings[i] = nullptr;
    }
    // Advanced before the walk resumes, as a device that keeps its held version still carries the
    // mark and would otherwise be picked again without end.
    record->Cursor += 1;
    KX_CheckAllConflictsNext(ioc);
}

// Every flagged device is checked in one call, each once: the walk goes on past a device
// whose held version stays held.
void KX_CheckAllConflictsNext(KX_IOC* ioc)
{
    KX_CONFLICT_RECORD* record = KX_ConflictRecordOf(ioc);
    for (; record->Cursor < KX_LOGICAL_DEVICE_SLOTS; ++record->Cursor) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[record->Cursor];
        if (!KX_FlaggedForCheck(device)) {
            continue;
        }
        // A mark without a held version is stale and is cleared without reading any disk.
        if (device->HeldDevice == nullptr) {
            device->UpdateMarks &= ~KX_UPDATE_MARK_HELD_VERSION;
            continue;
        }
        record->Sources[0] = KX_SourceDisk(device->PacketSourceId);
        record->Sources[1] = KX_SourceDisk(device->HeldDevice->PacketSourceId);
        for (uint32_t i = 0; i < 2; ++i) {
            // If the second allocation fails, the first ring is already in the record and
            // KX_CheckAllConflictsEnd frees it.
            record->Rings[i] = static_cast<uint8_t*>(KX_MALLOC(KX_RING_BYTES));
            if (record->Rings[i] == nullptr) {
                record->Status = KX_STATUS_NO_MEMORY;
                KX_CheckAllConflictsEnd(ioc);
                return;
            }
            // Cleared so that a ring whose source disk is gone holds no packet magic and yields an
            // empty history.
            std::memset(record->Rings[i], 0, KX_RING_BYTES);
            record->RingIs4K[i] = record->Sources[i] != nullptr ? record->Sources[i]->Is4K : 0;
        }
        record->Ring = 0;
        record->Piece = 0;
        KX_CheckConflictReadPiece(ioc);
        return;
    }
    KX_CheckAllConflictsEnd(ioc);
}

void KX_CheckAllConflictsGetIocDone(KX_IOC* ioc)
{
    KX_CONFLICT_RECORD* record = KX_ConflictRecordOf(ioc);
    if (record->Children[0] == nullptr) {
        record->Status = KX_STATUS_NO_MEMORY;
        KX_CheckAllConflictsEnd(ioc);
        return;
    }
    KX_CheckAllConflictsNext(ioc);
}

} // namespace

void KX_CheckAllConflicts(KX_IOC* ioc)
{
    bool any = false;
    // Looks for work first, so the usual case without conflicts ends at once with success and
    // allocates nothing. Handles start at 1, and the walk's cursor does too.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS && !any; ++handle) {
        any = KX_FlaggedForCheck(KX_LogicalDevices[handle]);
    }
    const KX_IOC_CALLBACK callback = ioc->Callback;
    const uint32_t state = ioc->State;
    if (!any) {
        ioc->Status = KX_STATUS_SUCCESS;
        callback(ioc);
        return;
    }
    KX_CONFLICT_RECORD* record = KX_PushOperationRecord<KX_CONFLICT_RECORD>(ioc);
    if (record == nullptr) {
        return;
    }
    record->Cursor = 1;
    record->Status = KX_STATUS_SUCCESS;
    record->CallerCallback = callback;
    record->CallerState = state;
    ioc->State = KX_CONFLICT_STATE_GET_IOC_DONE;
    ioc->Callback = KX_CheckAllConflictsGetIocDone;
    KX_AllocIocs(ioc, record->Children, 1);
}

// Follows the links from each packet to the one before it and fills the entries newest first. It
// collects positions and identifying fields without verifying the packets; KX_FindConfigRecord
// does that when a version is needed.
uint32_t KX_ReadConfigHistory(const KX_RING_IMAGE* ring, uint32_t sector,
                              KX_CONFIG_HISTORY_ENTRY* entries, uint32_t maxEntries)
{
    const KX_DISK_LAYOUT& layout = KX_RingLayout(ring);
    uint32_t count = 0;
    uint32_t s = sector;
    // The entry limit also ends a damaged chain whose links run in a circle through several
    // packets.
    while (count < maxEntries) {
        // Accepts both disk sectors and ring-relative ones: with a ring starting at 1000, 1010 and
        // 10 both mean ring sector 10.
        const uint32_t relative = s >= layout.RingStart ? s - layout.RingStart : s;
        // Every offset comes from the disk: one outside the ring ends the history.
        if (relative >= layout.RingSectors) {
            break;
        }
        const uint8_t* header = ring->Bytes + relative * layout.SectorBytes;
        if (KX_LoadLe64(header + offsetof(KX_CONFIG_PACKET, Magic)) != KX_CONFIG_PACKET_MAGIC) {
            break;
        }
        KX_CONFIG_HISTORY_ENTRY& e = entries[count++];
        e.Sector = relative;
        e.Size = KX_LoadLe32(header + offsetof(KX_CONFIG_PACKET, TotalSize));
        e.Generation = KX_LoadLe64(header + offsetof(KX_CONFIG_PACKET, GenerationNumber));
        e.HostSerial = KX_LoadLe64(header + offsetof(KX_CONFIG_PACKET, HostSerialNumber));
        e.Checksum = KX_LoadLe64(header);
        s = KX_LoadLe32(header + offsetof(KX_CONFIG_PACKET, PreviousConfigPacketOffset));
        const uint32_t previous = s >= layout.RingStart ? s - layout.RingStart : s;
        // The first packet of a fresh ring names itself.
        if (previous == relative) {
            break;
        }
    }
    return count;
}

// Searches a packet for the record with the device's id and builds a separate device from it,
// which the caller must free. Null covers a bad packet, a malformed record, an absent device and
// lack of memory alike.
KX_CORE_LOGICAL_DEVICE* KX_FindConfigRecord(const void* packet, uint32_t bytes,
                                            const KX_CORE_LOGICAL_DEVICE* device)
{
    // The packet is outside input read from a ring: it must be whole and sealed.
    if (KX_VerifyConfigPacket(packet, bytes) != KX_STATUS_SUCCESS) {
        return nullptr;
    }
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    const uint32_t end = KX_LoadLe32(p + offsetof(KX_CONFIG_PACKET, TotalSize));
    // Kept in 64 bits so that adding a record size to an offset read from the packet cannot wrap
    // past the end test.
    uint64_t offset = KX_LoadLe32(p + offsetof(KX_CONFIG_PACKET, LogicalRecordOffset));
    while (offset + KX_CONFIG_LD_HEADER_BYTES <= end) {
        const KX_CONFIG_LOGICAL_DEVICE_RECORD h =
            KX_ReadRecord<KX_CONFIG_LOGICAL_DEVICE_RECORD>(p + offset);
        // The counts are checked before they are used for the record size and the allocation. A
        // malformed record ends the search, because the place of the next record depends on its
        // size.
        if (h.Kind != KX_CONFIG_RECORD_LOGICAL_DEVICE || h.Spans < 1 || h.Spans > KX_MAX_SPANS ||
            h.Members < 1 || h.Members > KX_MAX_MEMBERS || h.ParentCount < 1 ||
            h.ParentCount > KX_MAX_PARENTS || h.SpareCount > KX_MAX_SPARES) {
            return nullptr;
        }
        const uint64_t size =
            KX_ConfigLogicalRecordBytes(h.Spans, h.Members, h.ParentCount, h.SpareCount);
        // The stored size has to agree with the size computed from the counts, so a record cannot
        // claim room that its layout does not fill.
        if (h.RecordSize != size || offset + size > end) {
            return nullptr;
        }
        if (h.Id.DeviceID == device->Id.DeviceID) {
            KX_CORE_LOGICAL_DEVICE* found =
                KX_AllocLogicalDevice(h.Spans, h.Members, h.ParentCount, h.SpareCount);
            if (found != nullptr) {
                KX_ConfigRecordToLogicalDevice(found, p + offset);
            }
            return found;
        }
        offset += size;
    }
    return nullptr;
}

// Starts at entry k, the packet both disks share, and moves towards entry 0, the newest. It
// returns true at the first step where the device changed and the newer version records a
// transform or restore. With k = 2 it compares entry 2 with 1, then 1 with 0.
bool KX_CompareConfigHistory(const KX_CORE_LOGICAL_DEVICE* device, uint32_t k,
                             const KX_CONFIG_HISTORY_ENTRY* history, const KX_RING_IMAGE* ring)
{
    KX_CORE_LOGICAL_DEVICE* previous = KX_VersionAt(history[k], ring, device);
    bool changedByTask = false;
    for (uint32_t i = k; previous != nullptr && i-- > 0;) {
        KX_CORE_LOGICAL_DEVICE* next = KX_VersionAt(history[i], ring, device);
        // A packet without a readable version of the device ends the walk, so changes beyond that
        // gap are not considered.
        if (next == nullptr) {
            break;
        }
        const bool taskChange =
            KX_CompareLogicalDevices(previous, next) != KX_LD_COMPARE_SAME &&
            (next->SavedTaskKind == KX_TASK_TRANSFORM || next->SavedTaskKind == KX_TASK_RESTORE);
        // One version is kept at a time: the older is freed as the newer takes its place, and the
        // last one is freed after the loop.
        KX_FreeLogicalDevice(previous);
        previous = next;
        if (taskChange) {
            changedByTask = true;
            break;
        }
    }
    if (previous != nullptr) {
        KX_FreeLogicalDevice(previous);
    }
    return changedByTask;
}

void KX_ResolveConfigConflict(const KX_RING_IMAGE* ring0, const KX_RING_IMAGE* ring1,
                              KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* held = device->HeldDevice;
    if (held == nullptr) {
        return;
    }
    const uint32_t max = KX_CONFIG_HISTORY_MAX_512;
    // One allocation serves both histories, with b as its second half, so freeing a releases both.
    // Without memory the version simply stays held.
    KX_CONFIG_HISTORY_ENTRY* a =
        static_cast<KX_CONFIG_HISTORY_ENTRY*>(KX_MALLOC(2 * max * sizeof(KX_CONFIG_HISTORY_ENTRY)));
    if (a == nullptr) {
        return;
    }
    KX_CONFIG_HISTORY_ENTRY* b = a + max;
    const uint32_t na = KX_SourceHistory(ring0, device->PacketSourceId, a);
    const uint32_t nb = KX_SourceHistory(ring1, held->PacketSourceId, b);
    // The newest packet both disks took.
    uint32_t f = 0;
    uint32_t g = 0;
    bool common = false;
    // Both lists run from newest to oldest, so the first match is the latest shared packet. If a
    // holds P5, P4, P3 and b holds Q4, P3, the match gives f = 1 and g = 2.
    for (uint32_t i = 0; i < nb && !common; ++i) {
        for (uint32_t j = 0; j < na; ++j) {
            if (KX_SameEntry(b[i], a[j])) {
                f = i;
                g = j;
                common = true;
                break;
            }
        }
    }
    const bool sameSource = KX_SameHandle(held->PacketSourceId, device->PacketSourceId) &&
                            held->PacketSourceId.DeviceID == device->PacketSourceId.DeviceID;
    // The same source disk decides at once without looking at the histories. Otherwise an index
    // above 0 is needed, since at 0 the disk has taken no packet after the shared one and there is
    // nothing to compare.
    bool reinstate =
        sameSource || (common && g > 0 && KX_CompareConfigHistory(device, g, a, ring0));
    // The held version's ring is walked only if the device's own ring did not already settle the
    // matter.
    if (!reinstate && common && f > 0) {
        reinstate = KX_CompareConfigHistory(device, f, b, ring1);
    }
    KX_FREE(a);
    if (reinstate) {
        KX_ReinstateLogicalDevice(device);
    }
}

// Returns 1 when the held version has become a device in the table. A return of 0 means there was
// nothing held, the version was unusable and has been freed, or no slot was free and it stays
// held.
uint32_t KX_ReinstateLogicalDevice(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* held = device->HeldDevice;
    if (held == nullptr) {
        return 0;
    }
    // Repair is tried only when the element space does not validate as it stands.
    const bool space =
        KX_ValidateLogicalElementSpace(held) != 0 || KX_RepairLogicalElementSpace(held) != 0;
    if (!space || KX_IsLogicalDeviceFailed(held)) {
        device->HeldDevice = nullptr;
        // The partner belongs to the held version and is freed first, while the pointer to it can
        // still be read.
        if (held->Partner != nullptr) {
            KX_FreeLogicalDevice(held->Partner);
        }
        KX_FreeLogicalDevice(held);
        return 0;
    }
    uint32_t handle = 0;
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS && handle == 0; ++h) {
        handle = KX_LogicalDevices[h] == nullptr ? h : 0;
    }
    // Tested before anything is changed, so a full table leaves the device and its held version
    // intact for a later check.
    if (handle == 0) {
        return 0;
    }
    // Ownership passes from the device to the table; leaving the pointer in place would give the
    // version two owners.
    device->HeldDevice = nullptr;
    KX_ReleaseMembersOf(device, held);
    held->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    held->Id.DeviceHandle.Route = 0;
    KX_LogicalDevices[handle] = held;
    const uint64_t id = KX_FreshDeviceId();
    // The new id is set before validation and before the partner copies it, so that both halves
    // carry the same identity.
    held->Id.DeviceID = id;
    KX_ValidateLogicalDevice(held, 1, 1, 0);
    KX_SetLogicalDeviceIoRoutines(held);
    if (held->Partner != nullptr) {
        held->Partner->Id = held->Id;
        KX_ValidateLogicalDevice(held->Partner, 1, 1, 0);
        held->TaskControl |= KX_TASK_CONTROL_PARTNER_LINKED;
        KX_SetLogicalDeviceRoutes(held);
    }
    // The second device must reach its disks' packets, or it would be a conflict again at
    // the next read and come back under yet another id.
    held->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    KX_RegisterLogicalDeviceRoutes(handle);
    KX_ConflictsReinstated += 1;
    KX_Trace("KX_ReinstateLogicalDevice: held version of 0x% I64 x is device %d\n",
             device->Id.DeviceID, handle);
    return 1;
}
