// Disk scan readers: the metadata sector and the boot record of every disk the bus scan
// found, which decide whether a disk is a member, a disk with a foreign partition table or an
// empty one, and its usable capacity; with the small fan-outs over every disk (readability
// test, drive cache flush, drive settings) and the raw transfer into the reserved area.
#include <cstring>

#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_store.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"

// Runs asynchronous passes over a list of disks. KX_StartReader saves the request's callback and
// state, builds a work record and asks for child blocks; KX_ReaderSend starts the per-disk work,
// and KX_ReaderDone picks the classifier once the children are back. The classifiers write their
// verdicts into the disk records, then KX_EndReader frees the work record and hands the request
// back. The metadata pass has to come before the boot record pass, which builds on the Type,
// BootRecordChecksum and metadata count it leaves. The flush and settings passes send a limited
// number of children from disk to disk, and the reserved area transfer uses one child and no work
// record.
uint16_t KX_PhysicalDiskCount;
uint16_t KX_PhysicalHostCount;
uint16_t KX_RescanDiskCount;
uint16_t KX_RescanHostCount;
uint16_t KX_PhysicalMetadataCount;
uint16_t KX_RescanMetadataCount;

namespace {

constexpr uint32_t KX_READER_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_READ_METADATA_STATE_READ_DONE = 209;
constexpr uint32_t KX_READ_METADATA_STATE_WRITE_DONE = 324;
constexpr uint32_t KX_READ_MBR_STATE_READ_DONE = 273;
// Same value as the metadata reader's read state, so State alone cannot tell the two apart; the
// next step is chosen by Callback and by the kind kept in the work record.
constexpr uint32_t KX_SCAN_DISK_STATE_READ_DONE = 209;
constexpr uint32_t KX_FLUSH_DISKS_STATE_DONE = 275;
constexpr uint32_t KX_FEATURES_STATE_DONE = 269;
constexpr uint32_t KX_RESERVED_IO_STATE_DONE = 309;

constexpr uint32_t KX_READER_READ_FLAGS = KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ;
constexpr uint32_t KX_READER_WRITE_FLAGS = KX_IOC_FLAG_METADATA | KX_IOC_FLAG_WRITE;
// The partition table of a boot record starts at byte 446 and the type is byte 4 of an entry, so
// the first entry's type is at 446 + 4 = 450.
constexpr uint32_t KX_PARTITION_TYPE_OFFSET = 450;
constexpr uint32_t KX_BOOT_SIGNATURE_OFFSET = 510;

// First partition types that mark a disk another system uses.
constexpr uint8_t KX_LegacyPartitionTypes[] = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F,
                                               0x12, 0x42, 0x82, 0x83, 0x86, 0x87, 0x8B, 0x8C};

// What one fan-out over the disks does.
enum KX_READER_KIND {
    // The values index KX_ReaderSpecs, so the order here and the order of that table must stay the
    // same.
    KX_READER_METADATA,
    KX_READER_MBR,
    KX_READER_SCAN_DISK,
    KX_READER_FLUSH_DISKS,
    KX_READER_FEATURES,
};

// Sizes the slots in KX_StartReader, moves the slot cursor in KX_ForEachDisk and sets the transfer
// length. These must agree, or one disk's sector would land in another disk's slot.
uint32_t KX_SectorBytesOf(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return disk->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
}

// The list also carries a record of type CORE, which gets no I/O from the readers. It still counts
// in DeviceCount and keeps its slot and its index.
bool KX_IsHostRecord(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return disk->Type == KX_PD_TYPE_CORE;
}

KX_READ_CONFIG_STRUCT* KX_Record(KX_IOC* ioc)
{
    return static_cast<KX_READ_CONFIG_STRUCT*>(ioc->pReadConfigStruct);
}

void KX_ResumeCaller(KX_IOC* ioc)
{
    // State and Callback go back before the call because the caller's callback may continue its
    // own sequence from them. From the call on the request is the caller's again, so nothing here
    // touches it afterwards.
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_FreeReaderRecord(KX_IOC* ioc)
{
    // Also runs on a half-built record when an allocation in KX_StartReader failed, hence the null
    // test on each part.
    KX_READ_CONFIG_STRUCT* record = KX_Record(ioc);
    ioc->pReadConfigStruct = nullptr;
    if (record == nullptr) {
        return;
    }
    if (record->pDeviceIocList != nullptr) {
        for (uint32_t i = 0; i < record->DeviceCount; ++i) {
            KX_IOC* child = record->pDeviceIocList[i];
            if (child != nullptr) {
                // The child's chunk still points into SectorBuffer, which is freed below. Emptying
                // it first keeps that address out of the block returned to the pool.
                child->Chunk.Entry[0].Address = 0;
                child->Chunk.EntryCount = 0;
                KX_FreeIoc(child);
            }
        }
        KX_FREE(record->pDeviceIocList);
    }
    if (record->PacketBuffer != nullptr) {
        KX_FREE(record->PacketBuffer);
    }
    if (record->SectorBuffer != nullptr) {
        KX_FREE(record->SectorBuffer);
    }
    KX_FREE(record);
}

void KX_EndReader(KX_IOC* ioc)
{
    // The record goes first: the resumed caller may start another reader on the same request,
    // which would overwrite pReadConfigStruct.
    KX_FreeReaderRecord(ioc);
    KX_ResumeCaller(ioc);
}

// One sector of the disk into (or out of) its slot, through simple I/O on the child.
void KX_StartSectorIo(KX_IOC* parent, KX_IOC* child, const KX_CORE_PHYSICAL_DEVICE* disk,
                      uint8_t* slot, uint64_t lba, uint32_t flags)
{
    child->pParent = parent;
    child->Device = disk->Id.DeviceHandle.Internal;
    child->Route = disk->Id.DeviceHandle.Route;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_ChildDone;
    child->Lba = lba;
    child->SectorCount = 1;
    child->Flags = flags | (disk->Is4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = 0;
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = 0;
    child->Chunk.MemoryId = static_cast<uint16_t>(KX_CpuMemoryId);
    child->Chunk.pNext = nullptr;
    child->Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(slot);
    child->Chunk.Entry[0].Length = KX_SectorBytesOf(disk);
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->State = parent->State;
    KX_StartSimpleIo(child);
}

// A failed read: the disk is offline, unless the hardware layer is rescanning or lost an
// NVMe controller, when its state is not known yet.
void KX_MarkReadFailed(KX_CORE_PHYSICAL_DEVICE* disk)
{
    disk->Type = KX_PD_TYPE_NONE;
    // State 0 stands for not known yet. Type is cleared in either case, so the disk no longer
    // counts as a member.
    disk->State = KX_NvmeRemovalPending != 0 || KX_HW_RescanActive != 0 ? 0 : KX_PD_STATE_OFFLINE;
}

void KX_MarkOnline(KX_CORE_PHYSICAL_DEVICE* disk)
{
    // A SMART error or the other reported state outlives a successful read: answering one sector
    // does not take back the warning.
    if (disk->State != KX_PD_STATE_SMART_ERROR && disk->State != KX_PD_STATE_REPORTED_3004) {
        disk->State = KX_PD_STATE_ONLINE;
    }
}

void KX_MarkDamagedMember(KX_CORE_PHYSICAL_DEVICE* disk)
{
    disk->Type = KX_PD_TYPE_UNKNOWN;
    // The flag makes the event a one-time report per damage. KX_ReadMetaDataClassify clears it
    // when the disk's metadata checks out again, so later damage is reported anew.
    if ((disk->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER) == 0) {
        disk->ConfigFlags |= KX_PD_CONFIG_DAMAGED_MEMBER;
        KX_PostConfigDiskEvent(KX_EVENT_DISK_METADATA_DAMAGED, disk);
    }
}

bool KX_IdInList(KX_PD_LIST list, uint64_t id)
{
    KX_CORE_PHYSICAL_DEVICE* d = *list.Head;
    // Bounded by the count as well as by the null link, so the walk ends at whichever comes first.
    for (uint32_t n = 0; d != nullptr && n < *list.Count; ++n, d = d->Next) {
        if (d->Id.DeviceID == id) {
            return true;
        }
    }
    return false;
}

uint64_t KX_FreshDiskId()
{
    uint64_t id;
    do {
        const uint64_t low = KX_Random();
        const uint64_t high = KX_Random();
        // Two random values form the halves of the id: high 1 and low 2 give 0x100000002. The draw
        // repeats while a disk of the current list already has that id.
        id = high << 32 | low;
    } while (KX_IdInList(KX_CurrentList(), id));
    return id;
}

void KX_MarkDuplicates(KX_PD_LIST list, KX_CORE_PHYSICAL_DEVICE* disk, uint64_t id)
{
    // Outside a rescan, another disk with the same id counts only if its Type marks it as a
    // member. During a rescan the id alone is enough.
    const bool rescan = KX_RescanInProgress != 0;
    KX_CORE_PHYSICAL_DEVICE* other = *list.Head;
    for (uint32_t n = 0; other != nullptr && n < *list.Count; ++n, other = other->Next) {
        if (other == disk || other->Id.DeviceID != id ||
            (!rescan && other->Type != KX_PD_TYPE_INITIALIZE)) {
            continue;
        }
        // A record with the same handle is the same disk, not a copy. With different handles both
        // records get the flag, so neither passes as the sole owner of the id.
        if (!KX_SameHandle(other->Id, disk->Id)) {
            other->ConfigFlags |= KX_PD_CONFIG_DUPLICATE_ID;
            disk->ConfigFlags |= KX_PD_CONFIG_DUPLICATE_ID;
        }
    }
}

// Takes a valid metadata sector into the disk's record; true when the sector needs to be
// written back (bit 2 of its flags was missing).
bool KX_TakeMetadata(KX_PD_LIST list, KX_CORE_PHYSICAL_DEVICE* disk, uint8_t* slot)
{
    // Works on a copy of the sector; the slot changes only when the flag has to be added, and then
    // it must be sealed before it is written.
    KX_METADATA_SECTOR sector = KX_ReadRecord<KX_METADATA_SECTOR>(slot);
    disk->Type = KX_PD_TYPE_INITIALIZE;
    if (sector.DeviceID == 0) {
        // A fresh id in memory only; the disk gets it with its next metadata write.
        disk->Id.DeviceID = KX_FreshDiskId();
        return false;
    }
    bool writeBack = false;
    if ((sector.DiskFlags & KX_DISK_FLAG_READ_BY_THIS_VERSION) == 0) {
        sector.DiskFlags |= KX_DISK_FLAG_READ_BY_THIS_VERSION;
        // The changed flag makes the old checksum stale. KX_SealMetadataSlot stores the new one
        // over this zero before the write starts.
        sector.Checksum = 0;
        std::memcpy(slot, &sector, sizeof(sector));
        writeBack = true;
    }
    // Replaces just the bits that are kept on disk. With a mask of 0x0F, memory flags 0x35 and
    // sector flags 0x0A give 0x30 | 0x0A = 0x3A.
    disk->DiskFlags = (disk->DiskFlags & ~KX_METADATA_DISK_FLAGS_STORED) |
                      (sector.DiskFlags & KX_METADATA_DISK_FLAGS_STORED);
    disk->SpareFlags = sector.SpareFlags;
    disk->BootRecordChecksum = sector.BootRecordChecksum;
    KX_MarkOnline(disk);
    // The id is passed in because the disk's own record does not hold it until the next line.
    KX_MarkDuplicates(list, disk, sector.DeviceID);
    disk->Id.DeviceID = sector.DeviceID;
    return writeBack;
}

// The checksum covers the stored 512 bytes whatever the sector size, as the check and every
// other writer take it: a 4K sector's bytes past them are not the metadata's.
void KX_SealMetadataSlot(uint8_t* slot)
{
    // The sum starts behind the checksum field, so storing the result at the front of the slot
    // does not alter the bytes it covers.
    KX_StoreLe64(slot, KX_MetaChecksum(slot + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES));
}

bool KX_IsLegacyPartition(const uint8_t* sector)
{
    // Without the boot signature the type byte is just data, and a chance match must not turn an
    // empty disk into a foreign one.
    if (KX_LoadLe16(sector + KX_BOOT_SIGNATURE_OFFSET) != KX_BOOT_SIGNATURE) {
        return false;
    }
    for (uint8_t type : KX_LegacyPartitionTypes) {
        if (sector[KX_PARTITION_TYPE_OFFSET] == type) {
            return true;
        }
    }
    return false;
}

bool KX_BootRecordIsOwn(const KX_CORE_PHYSICAL_DEVICE* disk, const uint8_t* sector)
{
    // A checksum stored with the metadata must match the whole sector, 4096 bytes on a 4K disk.
    // With zero stored there is nothing to compare, and the partition type alone decides.
    if (disk->BootRecordChecksum != 0) {
        return KX_MetaChecksum(sector, KX_SectorBytesOf(disk)) == disk->BootRecordChecksum;
    }
    return sector[KX_PARTITION_TYPE_OFFSET] == KX_BOOT_PARTITION_TYPE;
}

void KX_ClassifyBootRecord(KX_PD_LIST list, KX_CORE_PHYSICAL_DEVICE* disk, const uint8_t* sector)
{
    // Type still holds the metadata pass's verdict here. A member needs both valid metadata and
    // its own boot record; otherwise it leaves the member count and is classed like any other
    // disk.
    if (disk->Type == KX_PD_TYPE_INITIALIZE) {
        if (KX_BootRecordIsOwn(disk, sector)) {
            // Strictly greater: a disk exactly as large as the reserved area has no sector left
            // for data. Capacity is then replaced by the usable figure, so the value on entry has
            // to be the full one.
            if (disk->Capacity > KX_DiskLayout(disk->Is4K).ReservedSectors) {
                disk->Capacity = KX_UsableCapacity(disk->Capacity, disk->Is4K);
                return;
            }
            // Too small for any array data: not a member, and not handed to the host.
            KX_Trace("KX_ReadMBR: disk %d below the reserved area, capacity 0x% I64 x\n",
                     disk->Id.DeviceHandle.Internal, disk->Capacity);
            KX_MarkDamagedMember(disk);
            if (*list.Metadata != 0) {
                *list.Metadata -= 1;
            }
            disk->CommitSerialNumber = KX_OsServices->HostSerialNumber;
            return;
        }
        disk->Type = KX_PD_TYPE_NONE;
        // The metadata pass counted this disk. The zero test keeps the unsigned counter from
        // wrapping to 65535.
        if (*list.Metadata != 0) {
            *list.Metadata -= 1;
        }
    }
    // A damaged member stays UNKNOWN even with a foreign-looking partition table, as LEGACY would
    // hide that it may hold array data.
    if ((disk->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER) != 0) {
        disk->Type = KX_PD_TYPE_UNKNOWN;
    } else {
        disk->Type = KX_IsLegacyPartition(sector) ? KX_PD_TYPE_LEGACY : KX_PD_TYPE_UNKNOWN;
    }
    disk->CommitSerialNumber = KX_OsServices->HostSerialNumber;
}

// ---------------------------------------------------------------------------------------
// The fan-out machinery shared by the readers

void KX_ReaderSend(KX_IOC* ioc);

// Describes one reader: the state while its children run, whether it needs sector slots, which
// list it walks and how its work is sent.
struct KX_READER_SPEC {
    KX_READER_KIND Kind;
    uint32_t DoneState;
    bool UsesSectors;
    bool OnScanList; // the rescan list while a rescan runs
    bool Forwards;   // each disk's work goes through the management forwarding path
};

// Looked up by kind, so a row must sit at the position of its enum value.
const KX_READER_SPEC KX_ReaderSpecs[] = {
    {KX_READER_METADATA, KX_READ_METADATA_STATE_READ_DONE, true, true, false},
    {KX_READER_MBR, KX_READ_MBR_STATE_READ_DONE, true, true, false},
    {KX_READER_SCAN_DISK, KX_SCAN_DISK_STATE_READ_DONE, true, false, false},
    {KX_READER_FLUSH_DISKS, KX_FLUSH_DISKS_STATE_DONE, false, false, true},
    {KX_READER_FEATURES, KX_FEATURES_STATE_DONE, false, false, true},
};

// A disk's forwarded work takes three more blocks while its own is held (the worker, the
// worker's bus command and that command's simple I/O). Every disk at once can leave each
// holding blocks and waiting for more with the pool empty; a window of disks at a time, a
// sixteenth of the pool, never takes more than a quarter of it.
constexpr uint32_t KX_FORWARD_POOL_SHARE = 16;

uint32_t KX_ForwardWindow(uint32_t disks)
{
    // With 1024 blocks the window is 1024 / 16 = 64: 100 disks share 64 children, while 20 disks
    // get 20. A pool below 16 blocks divides to 0 and is raised to 1, or no disk would be started.
    const uint32_t window = KX_IocPoolSize / KX_FORWARD_POOL_SHARE;
    if (window == 0) {
        return 1;
    }
    return window < disks ? window : disks;
}

// The reader a block runs is kept in its record's ConfigKind.
const KX_READER_SPEC& KX_SpecOf(KX_IOC* ioc)
{
    return KX_ReaderSpecs[KX_Record(ioc)->ConfigKind];
}

KX_PD_LIST KX_ListOf(const KX_READER_SPEC& spec)
{
    // Evaluated afresh at each stage of a pass. The rescan flag therefore must not change while a
    // reader with OnScanList is under way, or its children and slots would be matched to the disks
    // of the other list.
    return spec.OnScanList ? KX_ScanList() : KX_CurrentList();
}

void KX_StartReader(KX_IOC* ioc, KX_READER_KIND kind)
{
    const KX_READER_SPEC& spec = KX_ReaderSpecs[kind];
    const KX_PD_LIST list = KX_ListOf(spec);
    // Saved before the first early exit, since KX_ResumeCaller takes both from here. The callback
    // may thus run before the function that started the reader returns.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    if (*list.Disks == 0 || *list.Count == 0) {
        KX_ResumeCaller(ioc);
        return;
    }
    KX_READ_CONFIG_STRUCT* record =
        static_cast<KX_READ_CONFIG_STRUCT*>(KX_MALLOC(sizeof(KX_READ_CONFIG_STRUCT)));
    if (record == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ResumeCaller(ioc);
        return;
    }
    // Zeroing matters beyond the pointers: NextDisk starts at the first disk, and parts not yet
    // allocated read as null in KX_FreeReaderRecord.
    std::memset(record, 0, sizeof(*record));
    ioc->pReadConfigStruct = record;
    record->ConfigKind = kind;
    record->DeviceCount = *list.Count;
    uint32_t sectorBytes = 0;
    KX_CORE_PHYSICAL_DEVICE* disk = *list.Head;
    for (uint32_t n = 0; disk != nullptr && n < record->DeviceCount; ++n, disk = disk->Next) {
        // One slot per record, the host's included. Disks of 512, 4096 and 512 bytes need 5120
        // bytes, with slots at 0, 512 and 4608.
        sectorBytes += KX_SectorBytesOf(disk);
    }
    record->pDeviceIocList =
        static_cast<KX_IOC**>(KX_MALLOC(record->DeviceCount * sizeof(KX_IOC*)));
    if (record->pDeviceIocList != nullptr) {
        // Null marks an entry without a child. A forwarding reader fills just its window, and both
        // KX_ForwardReaderSend and the cleanup rely on the rest being null.
        std::memset(record->pDeviceIocList, 0, record->DeviceCount * sizeof(KX_IOC*));
    }
    if (spec.UsesSectors) {
        record->SectorBuffer = static_cast<uint8_t*>(KX_MALLOC(sectorBytes));
    }
    if (record->pDeviceIocList == nullptr ||
        (spec.UsesSectors && record->SectorBuffer == nullptr)) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_EndReader(ioc);
        return;
    }
    ioc->State = KX_READER_STATE_GET_IOC_DONE;
    // Set before the request for blocks, as KX_ReaderSend continues from there once they have been
    // handed out.
    ioc->Callback = KX_ReaderSend;
    KX_AllocIocs(ioc, record->pDeviceIocList,
                 spec.Forwards ? KX_ForwardWindow(record->DeviceCount) : record->DeviceCount);
}

// Walks the list with its slot cursor; the callback gets each record, its slot and child.
template <typename VISIT>
void KX_ForEachDisk(KX_IOC* ioc, VISIT visit)
{
    KX_READ_CONFIG_STRUCT* record = KX_Record(ioc);
    const KX_PD_LIST list = KX_ListOf(KX_SpecOf(ioc));
    uint8_t* slot = record->SectorBuffer;
    KX_CORE_PHYSICAL_DEVICE* disk = *list.Head;
    for (uint32_t i = 0; disk != nullptr && i < record->DeviceCount; ++i, disk = disk->Next) {
        visit(disk, slot, record->pDeviceIocList[i]);
        // Moves on for skipped disks too, which keeps send and classify on the same slots. Readers
        // without sectors have no buffer, and their visitors get null.
        if (slot != nullptr) {
            slot += KX_SectorBytesOf(disk);
        }
    }
}

void KX_ReaderDone(KX_IOC* ioc);
void KX_ForwardChildDone(KX_IOC* child);

// Starts the child on the next disk of the list that is not the host's record; false when
// the list is done.
bool KX_ForwardNextDisk(KX_IOC* ioc, KX_IOC* child)
{
    KX_READ_CONFIG_STRUCT* record = KX_Record(ioc);
    const KX_READER_SPEC& spec = KX_SpecOf(ioc);
    KX_CORE_PHYSICAL_DEVICE* disk = *KX_ListOf(spec).Head;
    // The record keeps a position rather than a pointer, so the walk starts from the head. With
    // NextDisk at 3 it passes three records and looks at the fourth.
    for (uint32_t i = 0; disk != nullptr && i < record->NextDisk; ++i) {
        disk = disk->Next;
    }
    for (; disk != nullptr && record->NextDisk < record->DeviceCount; disk = disk->Next) {
        // Advanced before the child starts: a child that finishes inside the start call comes back
        // here through KX_ForwardChildDone and must find the next disk, not this one again.
        record->NextDisk += 1;
        if (KX_IsHostRecord(disk)) {
            continue;
        }
        child->pParent = ioc;
        child->Device = disk->Id.DeviceHandle.Internal;
        child->Route = disk->Id.DeviceHandle.Route;
        child->Callback = KX_ForwardChildDone;
        child->State = spec.DoneState;
        if (spec.Kind == KX_READER_FLUSH_DISKS) {
            child->Flags = KX_IOC_FLAG_RAW;
            KX_IssuePdSubcommand(child, KX_FEATURE_FLUSH_CACHE);
            return true;
        }
        // Non-members keep the drive's own cache and look-ahead settings.
        if (disk->Type == KX_PD_TYPE_UNKNOWN || disk->Type == KX_PD_TYPE_LEGACY) {
            disk->DiskFlags |= KX_DISK_FLAG_CACHE_DEFAULT | KX_DISK_FLAG_LOOKAHEAD_DEFAULT;
        }
        KX_RestorePhysicalDeviceSettings(child);
        return true;
    }
    return false;
}

void KX_ForwardChildDone(KX_IOC* child)
{
    // A finished child takes the next waiting disk and reports to the parent only when none is
    // left. It therefore counts once in the fan-out however many disks it served.
    if (!KX_ForwardNextDisk(child->pParent, child)) {
        KX_ChildDone(child);
    }
}

void KX_ForwardReaderSend(KX_IOC* ioc)
{
    KX_READ_CONFIG_STRUCT* record = KX_Record(ioc);
    KX_FanOutBegin(ioc);
    uint32_t started = 0;
    // Ends at the first null entry, which is the end of the window. If the disks run out earlier,
    // the children left over are never started and not counted.
    for (uint32_t i = 0; i < record->DeviceCount && record->pDeviceIocList[i] != nullptr; ++i) {
        if (!KX_ForwardNextDisk(ioc, record->pDeviceIocList[i])) {
            break;
        }
        // Counts children, not disks: 100 disks in a window of 64 give 64 here.
        started += 1;
    }
    KX_FanOutEnd(ioc, started);
}

void KX_ReaderSend(KX_IOC* ioc)
{
    KX_READ_CONFIG_STRUCT* record = KX_Record(ioc);
    // An empty first entry means there are no blocks to work with. The reader ends before any I/O
    // and leaves the disk records as they were.
    if (record->pDeviceIocList[0] == nullptr) {
        KX_EndReader(ioc);
        return;
    }
    const KX_READER_SPEC& spec = KX_SpecOf(ioc);
    // Both are set before sending: children copy the parent's state when they start, and
    // KX_FanOutEnd may call the callback at once.
    ioc->State = spec.DoneState;
    ioc->Callback = KX_ReaderDone;
    if (spec.Forwards) {
        KX_ForwardReaderSend(ioc);
        return;
    }
    KX_FanOutBegin(ioc);
    uint32_t started = 0;
    KX_ForEachDisk(ioc, [&](KX_CORE_PHYSICAL_DEVICE* disk, uint8_t* slot, KX_IOC* child) {
        if (KX_IsHostRecord(disk)) {
            return;
        }
        started += 1;
        switch (spec.Kind) {
        case KX_READER_METADATA:
            KX_StartSectorIo(ioc, child, disk, slot, KX_DiskLayout(disk->Is4K).MetadataLba,
                             KX_READER_READ_FLAGS);
            return;
        case KX_READER_MBR:
            KX_StartSectorIo(ioc, child, disk, slot, KX_BOOT_RECORD_LBA, KX_READER_READ_FLAGS);
            return;
        case KX_READER_SCAN_DISK:
            KX_StartSectorIo(ioc, child, disk, slot,
                             disk->Is4K != 0 ? KX_SCAN_DISK_LBA_4K : KX_SCAN_DISK_LBA_512,
                             KX_READER_READ_FLAGS);
            return;
        case KX_READER_FLUSH_DISKS:
        case KX_READER_FEATURES:
            return; // sent by KX_ForwardReaderSend
        }
    });
    KX_FanOutEnd(ioc, started);
}

void KX_ReadMetaDataWriteDone(KX_IOC* ioc)
{
    KX_EndReader(ioc);
}

void KX_ReadMetaDataClassify(KX_IOC* ioc)
{
    // The classifiers run after the last read is back, so child statuses and slots are final, and
    // each child is free to be used again for a write.
    const KX_PD_LIST list = KX_ListOf(KX_SpecOf(ioc));
    *list.Metadata = 0;
    // The callback changes before the second fan-out. With no sector to write back, KX_FanOutEnd
    // calls it directly and the reader ends through the same path.
    ioc->State = KX_READ_METADATA_STATE_WRITE_DONE;
    ioc->Callback = KX_ReadMetaDataWriteDone;
    KX_FanOutBegin(ioc);
    uint32_t writes = 0;
    KX_ForEachDisk(ioc, [&](KX_CORE_PHYSICAL_DEVICE* disk, uint8_t* slot, KX_IOC* child) {
        if (KX_IsHostRecord(disk)) {
            return;
        }
        if (child->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_ReadMetaData io error - status %d\n", child->Status);
            KX_MarkReadFailed(disk);
            return;
        }
        if (KX_CheckMetaData(slot) == 0) {
            disk->DiskFlags |= KX_DISK_FLAG_READ_BY_THIS_VERSION;
            if (KX_LoadLe64(slot + KX_METADATA_SIGNATURE_OFFSET) == KX_METADATA_SIGNATURE) {
                // Ours, but damaged: it may hold array data, so it is never a pass-through
                // disk; it stays out of the arrays until it is initialised again.
                KX_MarkDamagedMember(disk);
            } else {
                disk->Type = KX_PD_TYPE_UNKNOWN;
            }
            return;
        }
        // The sector is valid now, so an earlier damage mark no longer holds. The boot record pass
        // would otherwise keep treating the disk as damaged if its boot record turned out foreign.
        disk->ConfigFlags &= ~KX_PD_CONFIG_DAMAGED_MEMBER;
        const bool writeBack = KX_TakeMetadata(list, disk, slot);
        *list.Metadata += 1;
        if (writeBack) {
            KX_SealMetadataSlot(slot);
            writes += 1;
            // The write reuses the child and slot of this disk's read. The slot stays allocated
            // until KX_ReadMetaDataWriteDone ends the reader.
            KX_StartSectorIo(ioc, child, disk, slot, KX_DiskLayout(disk->Is4K).MetadataLba,
                             KX_READER_WRITE_FLAGS);
        }
    });
    KX_FanOutEnd(ioc, writes);
}

void KX_ReadMBRClassify(KX_IOC* ioc)
{
    const KX_PD_LIST list = KX_ListOf(KX_SpecOf(ioc));
    KX_ForEachDisk(ioc, [&](KX_CORE_PHYSICAL_DEVICE* disk, uint8_t* slot, KX_IOC* child) {
        if (KX_IsHostRecord(disk)) {
            return;
        }
        if (child->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_ReadMBR io error - status %d\n", child->Status);
            // Tested before KX_MarkReadFailed clears Type, because only a disk the metadata pass
            // counted may be taken off the count.
            if (disk->Type == KX_PD_TYPE_INITIALIZE && *list.Metadata != 0) {
                *list.Metadata -= 1;
            }
            KX_MarkReadFailed(disk);
            return;
        }
        KX_ClassifyBootRecord(list, disk, slot);
    });
    KX_EndReader(ioc);
}

void KX_ScanDiskClassify(KX_IOC* ioc)
{
    KX_ForEachDisk(ioc, [&](KX_CORE_PHYSICAL_DEVICE* disk, uint8_t*, KX_IOC* child) {
        if (KX_IsHostRecord(disk)) {
            return;
        }
        // Readability changes State alone; Type and with it membership stay as the earlier passes
        // left them.
        if (child->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_ScanDisk io error - status %d\n", child->Status);
            disk->State = KX_PD_STATE_OFFLINE;
        } else {
            KX_MarkOnline(disk);
        }
    });
    KX_EndReader(ioc);
}

void KX_ReaderDone(KX_IOC* ioc)
{
    switch (KX_SpecOf(ioc).Kind) {
    case KX_READER_METADATA:
        KX_ReadMetaDataClassify(ioc);
        return;
    case KX_READER_MBR:
        KX_ReadMBRClassify(ioc);
        return;
    case KX_READER_SCAN_DISK:
        KX_ScanDiskClassify(ioc);
        return;
    case KX_READER_FLUSH_DISKS:
    // Flush and settings passes have nothing to classify, so no child status is read here.
    case KX_READER_FEATURES:
        KX_EndReader(ioc);
        return;
    }
}

void KX_ReservedAreaIoDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    // Status is taken before the child is freed. The caller then resumes through the scheduler
    // rather than by a direct call from inside the child's completion.
    ioc->Status = child->Status;
    KX_FreeIoc(child);
    ioc->Callback = ioc->pSavedCallback;
    ioc->State = ioc->ReturnState;
    KX_ScheduleCallback(ioc);
}

void KX_ReservedAreaIoGetIocDone(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    // Cleared at once: from here the child is tracked through its own callback, and the slot must
    // not keep pointing at a block that is freed later.
    ioc->pChildSlot = nullptr;
    if (child == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ResumeCaller(ioc);
        return;
    }
    child->pParent = ioc;
    child->Device = ioc->Device;
    child->Route = ioc->Route;
    child->Lba = ioc->Lba;
    child->Flags = ioc->Flags;
    child->SectorCount = ioc->SectorCount;
    child->Chunk = ioc->Chunk;
    // A cursor into the parent's embedded chunk must move to the child's copy, while one into a
    // further linked chunk stays valid, as those are shared. Index and offset carry over, so the
    // transfer begins where the parent stood.
    child->pCurrentChunk = ioc->pCurrentChunk == &ioc->Chunk ? &child->Chunk : ioc->pCurrentChunk;
    child->ChunkIndex = ioc->ChunkIndex;
    child->ChunkOffset = ioc->ChunkOffset;
    child->Flags3 = ioc->Flags3 & KX_IOC_FLAG3_CORE_MEMORY;
    child->State = KX_RESERVED_IO_STATE_DONE;
    child->Callback = KX_ReservedAreaIoDone;
    KX_StartSimpleIo(child);
}

} // namespace

KX_PD_LIST KX_CurrentList(void)
{
    // Hands out the addresses of the globals, so changes to a count through the list are seen by
    // its other users.
    return {&KX_PhysicalDevices, &KX_PhysicalDeviceCount, &KX_PhysicalDiskCount,
            &KX_PhysicalHostCount, &KX_PhysicalMetadataCount};
}

KX_PD_LIST KX_ScanList(void)
{
    // Outside a rescan this is the current list, which lets the metadata and boot record passes
    // serve both cases with the same code.
    if (KX_RescanInProgress != 0) {
        return {&KX_RescanPhysicalDevices, &KX_RescanPhysicalDeviceCount, &KX_RescanDiskCount,
                &KX_RescanHostCount, &KX_RescanMetadataCount};
    }
    return KX_CurrentList();
}

void KX_StartDiskTransfer(KX_IOC* parent, KX_IOC* child, const KX_CORE_PHYSICAL_DEVICE* disk,
                          uint8_t* buffer, uint64_t lba, uint32_t sectors, uint32_t flags)
{
    // Completion goes to KX_ChildDone, so the parent must have called KX_FanOutBegin first and
    // must count this child in KX_FanOutEnd. The buffer has to stay allocated until then.
    child->pParent = parent;
    child->Device = disk->Id.DeviceHandle.Internal;
    child->Route = disk->Id.DeviceHandle.Route;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_ChildDone;
    child->Lba = lba;
    child->SectorCount = sectors;
    child->Flags = flags | (disk->Is4K != 0 ? KX_IOC_FLAG_4K : 0);
    // The buffer is in the core's own memory, which a controller cannot reach by DMA (it is
    // no part of the areas the port translates): the transfer bounces through data buffers.
    child->Flags3 = 0;
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = 0;
    child->Chunk.MemoryId = static_cast<uint16_t>(KX_CpuMemoryId);
    child->Chunk.pNext = nullptr;
    child->Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(buffer);
    // The length follows the disk's sector size: 8 sectors are 4096 bytes on a 512-byte disk and
    // 32768 on a 4K one.
    child->Chunk.Entry[0].Length = sectors * KX_SectorBytesOf(disk);
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->State = parent->State;
    KX_StartSimpleIo(child);
}

void KX_FanOutBegin(KX_IOC* parent)
{
    parent->ChildrenCompletedIo = 0;
    // Unreachable while children are still being sent, so children that finish early cannot
    // complete the parent before the final number is known.
    parent->ChildrenExpectedIo = UINT32_MAX;
}

void KX_FanOutEnd(KX_IOC* parent, uint32_t started)
{
    // The extra one is the sender's own share. With 3 children of which 2 are back, the count
    // becomes 3 of 4 and the last child completes it. If all 3 are back, or none was started, the
    // counts match here and the callback runs now, possibly freeing the work record; callers touch
    // nothing after this call.
    parent->ChildrenExpectedIo = started + 1;
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        parent->Callback(parent);
    }
}

bool KX_HasOwnSignature(const void* metadataSector)
{
    // Looks at the signature alone, not the checksum, so it is also true for a damaged sector that
    // still carries it.
    return KX_LoadLe64(static_cast<const uint8_t*>(metadataSector) +
                       KX_METADATA_SIGNATURE_OFFSET) == KX_METADATA_SIGNATURE;
}

void KX_ReadMetaData(KX_IOC* ioc)
{
    KX_StartReader(ioc, KX_READER_METADATA);
}

void KX_ReadMBR(KX_IOC* ioc)
{
    KX_StartReader(ioc, KX_READER_MBR);
}

void KX_ScanDisk(KX_IOC* ioc)
{
    KX_StartReader(ioc, KX_READER_SCAN_DISK);
}

void KX_FlushCacheAllPhysicalDevice(KX_IOC* ioc)
{
    KX_StartReader(ioc, KX_READER_FLUSH_DISKS);
}

void KX_UpdateAllPhysicalDeviceFeatures(KX_IOC* ioc)
{
    KX_StartReader(ioc, KX_READER_FEATURES);
}

void KX_ReservedAreaIo(KX_IOC* ioc)
{
    // The limit is in sectors of the size the request's 4K flag selects, the same unit as Lba and
    // SectorCount.
    const uint64_t limit =
        (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? KX_RESERVED_SECTORS_4K : KX_RESERVED_SECTORS_512;
    if (KX_PhysicalDevices == nullptr || KX_PhysicalDeviceCount == 0) {
        ioc->Status = KX_STATUS_NO_DEVICE;
        ioc->Callback(ioc);
        return;
    }
    // Lba is tested by itself first, so a value near the top of 64 bits is refused before the sum
    // could wrap to a small number.
    if (ioc->Lba >= limit || ioc->Lba + ioc->SectorCount >= limit || ioc->Device == 0) {
        ioc->Status = KX_STATUS_INVALID_PARAMETER;
        ioc->Callback(ioc);
        return;
    }
    // The refusals above call back with State and Callback untouched. From here both are borrowed,
    // and KX_ReservedAreaIoDone or a failed block request puts them back.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = KX_READER_STATE_GET_IOC_DONE;
    ioc->Callback = KX_ReservedAreaIoGetIocDone;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
