// Configuration update: a new packet is written into the packet ring of every member disk,
// one disk after another, then every disk that took it gets its commit sector pointed at
// it; a copy of the packet and of the commit goes to the configuration NV region. A reader
// therefore finds on each disk either the previous committed packet or the new one, never
// a commit that names a slot the new packet did not reach.
//
// KX_UpdateConfig is a sub-machine over the caller's IOC; the disk writes run on one child
// IOC, strictly one at a time, through the simple I/O path. Nothing writes an older packet
// back as the current one: the arrays in memory would stay as they are while the disks
// named members and states of the past (management write 36 is refused).

#include <cstring>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_summary.h"
#include "kx_task_services.h"

uint64_t KX_ConfigGeneration;
uint32_t KX_ConfigUpdatePending;
uint32_t KX_UnitRefreshPending;
uint32_t KX_ConfigReleaseMode;
uint64_t KX_ConfigReleaseSerial;
uint32_t KX_ConfigPacketSize512;
uint32_t KX_ConfigPacketSize4K;
uint64_t KX_CommittedChecksum512;
uint64_t KX_CommittedChecksum4K;
uint32_t KX_UnitsChanged;
KX_CONFIG_NV_REGION KX_ConfigNvRegion;
uint32_t KX_NvPacketSize;
uint32_t KX_NvPacketPosition;

void KX_PointChildAt(KX_IOC* child, void* buffer, uint32_t bytes)
{
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = KX_SG_KIND_MALLOC;
    child->Chunk.MemoryId = KX_OsServices->GlobalMemoryId;
    child->Chunk.pNext = nullptr;
    child->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
    child->Chunk.Entry[0].Length = bytes;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
}

namespace {

// States, kept in the blocks for dumps and traces.
constexpr uint32_t KX_UPDATE_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_UPDATE_STATE_PACKETS_WRITTEN = 45;
constexpr uint32_t KX_UPDATE_STATE_DISK_WRITTEN = 130;
constexpr uint32_t KX_UPDATE_STATE_WRITE_ALL_DONE = 203;
constexpr uint32_t KX_UPDATE_STATE_COMMIT_ALL_DONE = 204;
constexpr uint32_t KX_UPDATE_STATE_COMMITS_WRITTEN = 225;

// The alarm a configuration change that the units see raises.
constexpr uint32_t KX_ALARM_CONFIG_CHANGED = KX_ALARM_KIND_LEVEL_UNITS;

// Byte position of the last NV packet copied by this update (a multiple of 4096, so both
// commit copy slots can name it), and whether this update's NV packet copy succeeded.
uint32_t KX_NvPacketByteOffset;
uint32_t KX_NvPacketCopied;

struct KX_UPDATE_DISK {
    KX_CORE_PHYSICAL_DEVICE* Disk;
    uint32_t PacketOffset; // ring sector this update's packet goes to
    uint8_t PacketAttempted;
    uint8_t PacketWritten;
    uint8_t CommitAttempted;
    uint8_t Committed;
};

// Request record of one update, hung on the child (pReadConfigStruct). Disks holds the
// device list as it stood when the update began, by position.
struct KX_UPDATE_RECORD {
    uint8_t* Packet;
    uint32_t PacketBytes; // bytes of the buffer; holds the larger of the two forms
    uint8_t* CommitSector;
    uint32_t Cursor;  // next list position the walk looks at
    uint32_t Commit;  // 1 while the commits are written
    uint32_t Refresh; // 0 for a previous packet: no summaries, no signal, no refresh
    uint32_t DiskCount;
    KX_UPDATE_DISK Disks[1];
};

const char* KX_WriterName(bool commit)
{
    return commit ? "KX_CommitAllConfigData" : "KX_WriteAllConfigData";
}

uint32_t KX_FormSize(uint32_t is4K)
{
    return is4K ? KX_ConfigPacketSize4K : KX_ConfigPacketSize512;
}

uint64_t KX_FormChecksum(uint32_t is4K)
{
    return is4K ? KX_CommittedChecksum4K : KX_CommittedChecksum512;
}

uint8_t* KX_NvBase()
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(KX_ConfigNvRegion.Base));
}

// One rule selects the disks of an update, for the count and the walk alike: a member disk
// that the last bus scan reported, in any state that can still take writes.
bool KX_DiskSelected(const KX_CORE_PHYSICAL_DEVICE* disk, bool trace, bool commit)
{
    const char* name = KX_WriterName(commit);
    if (disk->Type != KX_PD_TYPE_INITIALIZE) {
        if (trace) {
            KX_Trace("%s: Not Kestrane device 0x%x\n", name, disk->Id.DeviceHandle.Internal);
        }
        return false;
    }
    if (disk->State == KX_PD_STATE_OFFLINE) {
        if (trace) {
            KX_Trace("%s: device 0x%x not online\n", name, disk->Id.DeviceHandle.Internal);
        }
        return false;
    }
    if (disk->State == 0) {
        if (trace) {
            KX_Trace("%s: unknown device 0x%x\n", name, disk->Id.DeviceHandle.Internal);
        }
        return false;
    }
    if ((disk->Flags & KX_PD_FLAG_SELECTED) == 0) {
        if (trace) {
            KX_Trace("%s: device 0x%x not selected\n", name, disk->Id.DeviceHandle.Internal);
        }
        return false;
    }
    return true;
}

// The disk is still in the device list (a record can leave it while the update runs).
bool KX_DiskStillListed(const KX_CORE_PHYSICAL_DEVICE* wanted)
{
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < KX_PhysicalDeviceCount; ++i, disk = disk->Next) {
        if (disk == wanted) {
            return true;
        }
    }
    return false;
}

void KX_SetOtherFormChecksum(uint8_t* packet, uint32_t is4K)
{
    const uint32_t own = KX_FormSize(is4K);
    const uint32_t other = KX_FormSize(is4K ? 0 : 1);
    KX_StoreLe32(packet + offsetof(KX_CONFIG_PACKET, TotalSize), other);
    const uint64_t checksum = KX_MetaChecksum(packet + KX_CONFIG_PACKET_CHECKSUM_START,
                                              other - KX_CONFIG_PACKET_CHECKSUM_START);
    KX_StoreLe32(packet + offsetof(KX_CONFIG_PACKET, TotalSize), own);
    if (is4K) {
        KX_CommittedChecksum512 = checksum;
    } else {
        KX_CommittedChecksum4K = checksum;
    }
}

void KX_FreeUpdateRecord(KX_UPDATE_RECORD* record)
{
    if (record == nullptr) {
        return;
    }
    if (record->Packet != nullptr) {
        KX_FREE(record->Packet);
    }
    if (record->CommitSector != nullptr) {
        KX_FREE(record->CommitSector);
    }
    KX_FREE(record);
}

// Takes the record and both buffers; null when any is missing (nothing is kept).
KX_UPDATE_RECORD* KX_AllocUpdateRecord(uint32_t packetBytes)
{
    const uint32_t disks = KX_PhysicalDeviceCount;
    const uint32_t bytes =
        static_cast<uint32_t>(sizeof(KX_UPDATE_RECORD)) +
        (disks > 0 ? disks - 1 : 0) * static_cast<uint32_t>(sizeof(KX_UPDATE_DISK));
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(KX_MALLOC(bytes));
    if (record == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void*>(record), 0, bytes);
    record->Packet = static_cast<uint8_t*>(KX_MALLOC(packetBytes));
    record->CommitSector = static_cast<uint8_t*>(KX_MALLOC(KX_SECTOR_BYTES_4K));
    if (record->Packet == nullptr || record->CommitSector == nullptr) {
        KX_FreeUpdateRecord(record);
        return nullptr;
    }
    KX_OsServices->ZeroMemory(record->Packet, KX_OsServices->GlobalMemoryId, packetBytes);
    record->PacketBytes = packetBytes;
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    for (uint32_t i = 0; disk != nullptr && i < disks; ++i, disk = disk->Next) {
        record->Disks[record->DiskCount++].Disk = disk;
    }
    return record;
}

// Places the packet on every selected disk before anything is written: an update that
// one disk's ring cannot take without losing its committed packet is refused whole.
bool KX_PlaceOnAllDisks(KX_UPDATE_RECORD* record)
{
    for (uint32_t i = 0; i < record->DiskCount; ++i) {
        KX_UPDATE_DISK* entry = &record->Disks[i];
        if (!KX_DiskSelected(entry->Disk, false, false)) {
            continue;
        }
        entry->PacketOffset = KX_PlaceConfigPacket(entry->Disk, KX_FormSize(entry->Disk->Is4K));
        if (entry->PacketOffset == 0) {
            KX_Trace("KX_UpdateConfig: packet of %d bytes does not fit the ring of device 0x%x\n",
                     KX_FormSize(entry->Disk->Is4K), entry->Disk->Id.DeviceHandle.Internal);
            return false;
        }
    }
    return true;
}

void KX_ResumeCaller(KX_IOC* ioc)
{
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// Ends the update before anything reached a disk.
void KX_AbandonUpdate(KX_IOC* child, uint32_t status)
{
    KX_IOC* ioc = child->pParent;
    KX_FreeUpdateRecord(static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct));
    KX_FreeIoc(child);
    ioc->Status = status;
    KX_ResumeCaller(ioc);
}

void KX_RunDiskWriter(KX_IOC* child, bool commit);
void KX_UpdatePacketsWritten(KX_IOC* child);
void KX_UpdateCommitsWritten(KX_IOC* child);

void KX_FinishUpdate(KX_IOC* child, uint32_t status);

// The packet in the record is built for the caller's form and both checksums are set:
// copy it to the NV ring and write it to every disk.
void KX_StartPacketWrites(KX_IOC* child)
{
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    // The crash-dump and hibernation instance sees the machine as the crash left it, possibly
    // without controllers it could not bring up; what it concludes from that must never reach
    // the disks, whose configuration the next boot reads. It writes the dump and nothing else:
    // the update ends here as if written (the summary and units follow it), and the caller
    // goes on.
    if (KX_DumpMode != 0) {
        KX_FinishUpdate(child, KX_STATUS_SUCCESS);
        return;
    }
    const uint32_t is4K = (child->pParent->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    if (!KX_PlaceOnAllDisks(record)) {
        KX_AbandonUpdate(child, KX_STATUS_NO_SPACE);
        return;
    }
    KX_NvPacketCopied = 0;
    if (KX_ConfigReleaseMode != 1) {
        KX_NvPacketCopied = KX_WriteNvConfigPacket(record->Packet, KX_FormSize(is4K), is4K);
    }
    child->Status = KX_STATUS_SUCCESS;
    child->State = KX_UPDATE_STATE_PACKETS_WRITTEN;
    KX_RunDiskWriter(child, false);
}

// ---------------------------------------------------------------------------------------
// The disk writers: the packet into every selected ring, then the commits

void KX_DiskWritten(KX_IOC* child);

void KX_IssuePacketWrite(KX_IOC* child, KX_UPDATE_RECORD* record, KX_UPDATE_DISK* entry)
{
    KX_CORE_PHYSICAL_DEVICE* disk = entry->Disk;
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk->Is4K);
    const uint32_t size = KX_FormSize(disk->Is4K);
    // One write is in flight at a time and the simple I/O path copies the data out before
    // it issues, so the shared header can be set for each disk in turn.
    uint8_t* packet = record->Packet;
    KX_StoreLe32(packet + offsetof(KX_CONFIG_PACKET, PreviousConfigPacketOffset),
                 disk->PreviousConfigPacketOffset);
    KX_StoreLe32(packet + offsetof(KX_CONFIG_PACKET, TotalSize), size);
    KX_StoreLe64(packet, KX_FormChecksum(disk->Is4K));
    entry->PacketAttempted = 1;
    KX_PointChildAt(child, packet, size);
    child->Lba = entry->PacketOffset;
    child->SectorCount = size / layout.SectorBytes;
}

void KX_IssueCommitWrite(KX_IOC* child, KX_UPDATE_RECORD* record, KX_UPDATE_DISK* entry)
{
    KX_CORE_PHYSICAL_DEVICE* disk = entry->Disk;
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk->Is4K);
    KX_CONFIG_COMMIT commit{};
    commit.PacketOffset = entry->PacketOffset;
    commit.PacketSize = KX_FormSize(disk->Is4K);
    commit.CommittedChecksum = KX_FormChecksum(disk->Is4K);
    commit.LastOnlineGenerationNumber = KX_ConfigGeneration;
    commit.WriterSerialNumber =
        KX_ConfigReleaseMode == 1 ? KX_ConfigReleaseSerial : KX_OsServices->HostSerialNumber;
    commit.LastOnlineSerialNumber = commit.WriterSerialNumber;
    commit.CommitCount = disk->CommitCount + 1;
    uint8_t* sector = record->CommitSector;
    std::memset(sector, 0, KX_SECTOR_BYTES_4K);
    std::memcpy(sector, &commit, sizeof(commit));
    KX_StoreLe64(sector, KX_MetaChecksum(sector + KX_SECTOR_CHECKSUM_OFFSET,
                                         layout.SectorBytes - KX_SECTOR_CHECKSUM_OFFSET));
    entry->CommitAttempted = 1;
    KX_PointChildAt(child, sector, layout.SectorBytes);
    child->Lba = layout.CommitLba;
    child->SectorCount = 1;
}

// Offline for a disk whose write of this update failed; the other disks written keep a
// reported condition and are online otherwise.
void KX_SettleDiskStates(KX_UPDATE_RECORD* record, bool commit)
{
    for (uint32_t i = 0; i < record->DiskCount; ++i) {
        KX_UPDATE_DISK* entry = &record->Disks[i];
        const bool attempted = commit ? entry->CommitAttempted : entry->PacketAttempted;
        const bool written = commit ? entry->Committed : entry->PacketWritten;
        if (!attempted || !KX_DiskStillListed(entry->Disk)) {
            continue;
        }
        KX_CORE_PHYSICAL_DEVICE* disk = entry->Disk;
        if (!written) {
            disk->State = KX_PD_STATE_OFFLINE;
        } else if (disk->State != KX_PD_STATE_OFFLINE && disk->State != KX_PD_STATE_SMART_ERROR &&
                   disk->State != KX_PD_STATE_REPORTED) {
            disk->State = KX_PD_STATE_ONLINE;
        }
    }
}

// Walks the list by position from the cursor: a disk that drops out meanwhile is passed
// over and never makes the walk skip another one.
void KX_RunDiskWriter(KX_IOC* child, bool commit)
{
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    record->Commit = commit ? 1 : 0;
    while (record->Cursor < record->DiskCount) {
        KX_UPDATE_DISK* entry = &record->Disks[record->Cursor++];
        // The commit goes only where this update's packet went.
        if ((commit && !entry->PacketWritten) || !KX_DiskStillListed(entry->Disk) ||
            !KX_DiskSelected(entry->Disk, true, commit)) {
            continue;
        }
        if (entry->PacketOffset == 0) {
            // Selected only now: no slot was placed for it, so it is not written.
            KX_Trace("%s: device 0x%x not selected\n", KX_WriterName(commit),
                     entry->Disk->Id.DeviceHandle.Internal);
            continue;
        }
        if (commit) {
            KX_IssueCommitWrite(child, record, entry);
        } else {
            KX_IssuePacketWrite(child, record, entry);
        }
        child->Device = entry->Disk->Id.DeviceHandle.Internal;
        child->Route = entry->Disk->Id.DeviceHandle.Route;
        child->Flags =
            KX_IOC_FLAG_WRITE | KX_IOC_FLAG_METADATA | (entry->Disk->Is4K ? KX_IOC_FLAG_4K : 0);
        child->Status = KX_STATUS_SUCCESS;
        child->SavedCount = record->Cursor - 1;
        child->State = KX_UPDATE_STATE_DISK_WRITTEN;
        child->Callback = KX_DiskWritten;
        KX_StartSimpleIo(child);
        return;
    }
    KX_SettleDiskStates(record, commit);
    record->Cursor = 0;
    child->State = commit ? KX_UPDATE_STATE_COMMIT_ALL_DONE : KX_UPDATE_STATE_WRITE_ALL_DONE;
    if (commit) {
        KX_UpdateCommitsWritten(child);
    } else {
        KX_UpdatePacketsWritten(child);
    }
}

void KX_DiskWritten(KX_IOC* child)
{
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    KX_UPDATE_DISK* entry = &record->Disks[child->SavedCount];
    const bool commit = record->Commit != 0;
    const bool ok = child->Status == KX_STATUS_SUCCESS;
    if (!ok) {
        KX_Trace("%s: write to device 0x%x failed, status %d\n", KX_WriterName(commit),
                 entry->Disk->Id.DeviceHandle.Internal, child->Status);
    }
    if (commit) {
        entry->Committed = ok ? 1 : 0;
        if (ok && KX_DiskStillListed(entry->Disk)) {
            // The record follows what the disk's commit now names, and only that.
            KX_CORE_PHYSICAL_DEVICE* disk = entry->Disk;
            disk->CommitCount += 1;
            disk->PreviousConfigPacketOffset = entry->PacketOffset;
            disk->ConfigPacketSize = KX_FormSize(disk->Is4K);
        }
    } else {
        entry->PacketWritten = ok ? 1 : 0;
    }
    KX_RunDiskWriter(child, commit);
}

// ---------------------------------------------------------------------------------------
// The stages of an update on its child

uint32_t KX_CountUpdate(const KX_UPDATE_RECORD* record, bool committed)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < record->DiskCount; ++i) {
        count += committed ? record->Disks[i].Committed : record->Disks[i].PacketWritten;
    }
    return count;
}

uint32_t KX_CountAttempted(const KX_UPDATE_RECORD* record)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < record->DiskCount; ++i) {
        count += record->Disks[i].PacketAttempted;
    }
    return count;
}

void KX_FinishUpdate(KX_IOC* child, uint32_t status)
{
    KX_IOC* ioc = child->pParent;
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    if (record->Refresh) {
        KX_BuildLogicalDeviceSummary();
        if ((ioc->Flags3 & KX_IOC_FLAG3_CONFIG_CHANGED) != 0) {
            KX_SignalAlarm(KX_ALARM_CONFIG_CHANGED, KX_OsServices->AlarmState);
            KX_UnitsChanged = 0;
        } else if (KX_UnitsChanged != 0) {
            KX_UnitsChanged = 0;
            KX_RefreshUnits();
        }
    }
    KX_FreeUpdateRecord(record);
    child->pReadConfigStruct = nullptr;
    KX_FreeIoc(child);
    // Success leaves the caller's status alone (an error commit carries its I/O's status).
    if (status != KX_STATUS_SUCCESS) {
        ioc->Status = status;
    }
    KX_ResumeCaller(ioc);
}

void KX_UpdatePacketsWritten(KX_IOC* child)
{
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    child->State = KX_UPDATE_STATE_PACKETS_WRITTEN;
    if (KX_CountAttempted(record) != 0 && KX_CountUpdate(record, false) == 0) {
        // No disk holds the new packet: nothing is committed and the generation stays.
        KX_Trace("KX_UpdateConfig: no disk took the packet\n");
        KX_FinishUpdate(child, KX_STATUS_IO_ERROR);
        return;
    }
    KX_ConfigGeneration += 1;
    if (KX_ConfigReleaseMode != 1) {
        KX_WriteNvCommitCopy(child->pParent); // the caller's form chose the NV packet's form
    }
    child->State = KX_UPDATE_STATE_COMMITS_WRITTEN;
    KX_RunDiskWriter(child, true);
}

void KX_UpdateCommitsWritten(KX_IOC* child)
{
    KX_UPDATE_RECORD* record = static_cast<KX_UPDATE_RECORD*>(child->pReadConfigStruct);
    child->State = KX_UPDATE_STATE_COMMITS_WRITTEN;
    const uint32_t attempted = KX_CountAttempted(record);
    const uint32_t committed = KX_CountUpdate(record, true);
    uint32_t status = KX_STATUS_SUCCESS;
    if (committed == 0 && attempted != 0) {
        status = KX_STATUS_IO_ERROR;
    } else if (committed < attempted) {
        status = KX_STATUS_DEGRADED;
    }
    KX_FinishUpdate(child, status);
}

// State 2 of KX_UpdateConfig, on the caller: build the packet on the granted child.
void KX_UpdateConfigGranted(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    child->pParent = ioc;
    child->Flags = ioc->Flags & KX_IOC_FLAG_4K;
    const uint32_t is4K = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    KX_ConfigPacketSize512 = KX_ConfigSize(1, 0);
    KX_ConfigPacketSize4K = KX_ConfigSize(1, 1);
    const uint32_t own = KX_FormSize(is4K);
    KX_UPDATE_RECORD* record = KX_AllocUpdateRecord(KX_ConfigPacketSize4K);
    child->pReadConfigStruct = record;
    if (record == nullptr) {
        KX_AbandonUpdate(child, KX_STATUS_NO_MEMORY);
        return;
    }
    record->Refresh = 1;
    const uint64_t checksum = KX_BuildConfigPacket(
        record->Packet, own, 0, KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    if (KX_LoadLe64(record->Packet + offsetof(KX_CONFIG_PACKET, Magic)) != KX_CONFIG_PACKET_MAGIC) {
        KX_AbandonUpdate(child, KX_STATUS_BUFFER_TOO_SMALL);
        return;
    }
    if (is4K) {
        KX_CommittedChecksum4K = checksum;
    } else {
        KX_CommittedChecksum512 = checksum;
    }
    KX_SetOtherFormChecksum(record->Packet, is4K);
    KX_StartPacketWrites(child);
}

bool KX_ConfigWritesHeld()
{
    return KX_OsServices->ConfigWritesEnabled == 0 || KX_ConfigUpdatePending == 1;
}

void KX_EnterUpdate(KX_IOC* ioc, KX_IOC_CALLBACK granted)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->Callback = granted;
    ioc->State = KX_UPDATE_STATE_GET_IOC_DONE;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Entries

// The entry is this function alone: the stages are routines of their own, so no state a
// caller happens to be in can be taken for one of them.
void KX_UpdateConfig(KX_IOC* ioc)
{
    if (KX_ConfigWritesHeld()) {
        KX_ScheduleCallback(ioc);
        return;
    }
    if (KX_CoreInitDone == 0 && KX_PurgeLegacyOnce == 1) {
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
            if (device != nullptr && device->State == KX_LD_STATE_OFFLINE &&
                device->base_type == KX_LEVEL_LEGACY) {
                KX_FreeLogicalDevice(device);
                KX_LogicalDevices[handle] = nullptr;
            }
        }
        KX_PurgeLegacyOnce = 0;
    }
    KX_CountFlaggedPhysicalDevices();
    KX_EnterUpdate(ioc, KX_UpdateConfigGranted);
}

uint32_t KX_PlaceConfigPacket(const KX_CORE_PHYSICAL_DEVICE* disk, uint32_t packetBytes)
{
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk->Is4K);
    const uint64_t sectors =
        (static_cast<uint64_t>(packetBytes) + layout.SectorBytes - 1) / layout.SectorBytes;
    if (sectors == 0 || sectors > layout.RingSectors) {
        return 0;
    }
    const uint32_t position = KX_NextConfigPacketOffset(disk, packetBytes);
    // The packet the disk's commit names stays untouched until the new commit is written.
    if (disk->ConfigPacketSize != 0 && disk->PreviousConfigPacketOffset >= layout.RingStart &&
        disk->PreviousConfigPacketOffset < layout.RingEnd) {
        const uint64_t committedStart = disk->PreviousConfigPacketOffset;
        const uint64_t committedEnd =
            committedStart +
            (static_cast<uint64_t>(disk->ConfigPacketSize) + layout.SectorBytes - 1) /
                layout.SectorBytes;
        if (position < committedEnd && committedStart < position + sectors) {
            return 0;
        }
    }
    return position;
}

// ---------------------------------------------------------------------------------------
// NV copies

void KX_ReadNvCommitCopy(void* buffer, uint32_t is4K)
{
    const uint32_t slot = is4K ? KX_NV_COMMIT_COPY_OFFSET_4K : KX_NV_COMMIT_COPY_OFFSET_512;
    if (KX_ConfigNvRegion.Base == 0 || KX_ConfigNvRegion.Size < slot + sizeof(KX_NV_COMMIT_COPY)) {
        std::memset(buffer, 0, sizeof(KX_NV_COMMIT_COPY));
        return;
    }
    KX_OsServices->CopyMemory(buffer, KX_NvBase() + slot, KX_OsServices->StackMemoryId,
                              KX_ConfigNvRegion.MemoryId, sizeof(KX_NV_COMMIT_COPY));
}

uint32_t KX_WriteNvConfigPacket(const void* packet, uint32_t bytes, uint32_t is4K)
{
    const uint32_t region = KX_ConfigNvRegion.Size;
    if (KX_ConfigNvRegion.Base == 0 || region <= KX_NV_PACKET_RING_OFFSET ||
        bytes > region - KX_NV_PACKET_RING_OFFSET) {
        return 0;
    }
    // The slot at 512 is the one start-up reads, and every update writes both slots alike:
    // it always names the newest NV packet.
    KX_NV_COMMIT_COPY copy;
    KX_ReadNvCommitCopy(&copy, 0);
    uint64_t position = KX_NV_PACKET_RING_OFFSET;
    uint64_t committedStart = 0;
    uint64_t committedEnd = 0;
    if (KX_CheckConfigCommit(&copy)) {
        committedStart = static_cast<uint64_t>(copy.PacketOffset) * KX_SECTOR_BYTES_512;
        committedEnd = committedStart + copy.PacketSize;
        position =
            (committedEnd + KX_SECTOR_BYTES_4K - 1) / KX_SECTOR_BYTES_4K * KX_SECTOR_BYTES_4K;
        if (position < KX_NV_PACKET_RING_OFFSET || position + bytes > region) {
            position = KX_NV_PACKET_RING_OFFSET;
        }
    }
    if (position < committedEnd && committedStart < position + bytes) {
        KX_Trace("KX_WriteNvConfigPacket: packet of %d bytes would overwrite the committed one\n",
                 bytes);
        return 0;
    }
    KX_OsServices->CopyMemory(KX_NvBase() + position, packet, KX_ConfigNvRegion.MemoryId,
                              KX_OsServices->GlobalMemoryId, bytes);
    KX_NvPacketSize = bytes;
    KX_NvPacketByteOffset = static_cast<uint32_t>(position);
    KX_NvPacketPosition =
        static_cast<uint32_t>(position / (is4K ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512));
    return 1;
}

void KX_WriteNvCommitCopy(KX_IOC* ioc)
{
    // The copy may only name a packet this update put into the NV ring.
    if (!KX_NvPacketCopied || KX_ConfigNvRegion.Base == 0 ||
        KX_ConfigNvRegion.Size < KX_NV_COMMIT_COPY_OFFSET_4K + sizeof(KX_NV_COMMIT_COPY)) {
        return;
    }
    const uint32_t is4K = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    const uint32_t slots[2] = {KX_NV_COMMIT_COPY_OFFSET_512, KX_NV_COMMIT_COPY_OFFSET_4K};
    const uint32_t units[2] = {KX_SECTOR_BYTES_512, KX_SECTOR_BYTES_4K};
    for (uint32_t i = 0; i < 2; ++i) {
        KX_NV_COMMIT_COPY copy{};
        copy.PacketOffset = KX_NvPacketByteOffset / units[i];
        copy.PacketSize = KX_NvPacketSize;
        copy.CommittedChecksum = KX_FormChecksum(is4K);
        copy.LastOnlineGenerationNumber = KX_ConfigGeneration;
        copy.WriterSerialNumber = KX_OsServices->HostSerialNumber;
        copy.LastOnlineSerialNumber = KX_OsServices->HostSerialNumber;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&copy);
        copy.Checksum =
            KX_MetaChecksum(bytes + KX_SECTOR_CHECKSUM_OFFSET, KX_SECTOR_CHECKSUM_BYTES);
        KX_OsServices->CopyMemory(KX_NvBase() + slots[i], &copy, KX_ConfigNvRegion.MemoryId,
                                  KX_OsServices->StackMemoryId, sizeof(copy));
    }
}
