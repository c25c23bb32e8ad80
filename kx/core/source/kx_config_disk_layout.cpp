// Writers of a member disk's fixed sectors: the metadata sector (KX_UpdateMetaData), the
// wipe of the configuration area (KX_ClearMetaData) and the boot record followed by a fresh
// metadata sector that make a disk a member disk (KX_WriteKestraneBootRecord).
//
// Each is a sub-machine over the caller's IOC, whose Device and Route name the disk: it
// keeps the caller's state and callback, does its writes on one child through the simple
// I/O path, then gives the caller the last write's status and resumes it.

#include <cstring>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"

namespace {

// States, kept in the blocks for dumps and traces.
constexpr uint32_t KX_META_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_META_STATE_BOOT_RECORD_WRITTEN = 142;
constexpr uint32_t KX_META_STATE_BOOT_METADATA_WRITTEN = 205;
constexpr uint32_t KX_META_STATE_CLEAR_WRITTEN = 206;
constexpr uint32_t KX_META_STATE_METADATA_WRITTEN = 281;

// A draw collides with a present disk's id about never; the bound only keeps the loop finite.
constexpr uint32_t KX_DISK_ID_DRAWS = 64;

uint32_t KX_SectorBytesOf(uint32_t is4K)
{
    return is4K ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
}

void KX_MetaWriterEnter(KX_IOC* ioc, KX_IOC_CALLBACK granted)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->Callback = granted;
    ioc->State = KX_META_STATE_GET_IOC_DONE;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

void KX_MetaWriterResume(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

// Gives back the child and its buffer and resumes the caller with status.
void KX_MetaWriterFinish(KX_IOC* child, uint32_t status)
{
    KX_IOC* ioc = child->pParent;
    if (child->pOperationRecord != nullptr) {
        KX_FREE(child->pOperationRecord);
    }
    KX_FreeIoc(child);
    KX_MetaWriterResume(ioc, status);
}

// Prepares the granted child for the disk of the caller and takes a zeroed buffer; false
// (and the caller resumed with the status) when the disk or the buffer is missing.
bool KX_MetaWriterPrepare(KX_IOC* ioc, uint32_t bytes, uint32_t is4K,
                          KX_CORE_PHYSICAL_DEVICE** disk)
{
    KX_IOC* child = ioc->pChildSlot;
    child->pParent = ioc;
    child->Device = ioc->Device;
    child->Route = ioc->Route;
    child->DeviceKey = ioc->DeviceKey;
    child->Flags = KX_IOC_FLAG_WRITE | KX_IOC_FLAG_METADATA | (is4K ? KX_IOC_FLAG_4K : 0);
    child->pOperationRecord = nullptr;
    *disk = KX_FindPhysicalDeviceByHandle(ioc->Device, ioc->Route);
    if (*disk == nullptr) {
        KX_Trace("KX_MetaData: no disk 0x%x route 0x%x\n", ioc->Device, ioc->Route);
        KX_MetaWriterFinish(child, KX_STATUS_NO_DEVICE);
        return false;
    }
    void* buffer = KX_MALLOC(bytes);
    if (buffer == nullptr) {
        KX_MetaWriterFinish(child, KX_STATUS_NO_MEMORY);
        return false;
    }
    KX_OsServices->ZeroMemory(buffer, KX_OsServices->GlobalMemoryId, bytes);
    child->pOperationRecord = buffer;
    KX_PointChildAt(child, buffer, bytes);
    return true;
}

void KX_MetaWriterIssue(KX_IOC* child, uint64_t lba, uint32_t sectors, uint32_t returnState,
                        KX_IOC_CALLBACK done)
{
    child->Lba = lba;
    child->SectorCount = sectors;
    child->Status = KX_STATUS_SUCCESS;
    child->State = returnState;
    child->Callback = done;
    KX_StartSimpleIo(child);
}

// The id the disk keeps: its own, unless it has none or an earlier disk of the list
// carries the same one (then this disk lost the contest and takes a fresh id).
uint64_t KX_MetaDataDiskId(KX_CORE_PHYSICAL_DEVICE* disk)
{
    if (disk->Id.DeviceID != 0) {
        const KX_CORE_PHYSICAL_DEVICE* first = KX_FindPhysicalDeviceById(disk->Id.DeviceID);
        if (first == nullptr || KX_SameHandle(first->Id, disk->Id)) {
            return disk->Id.DeviceID;
        }
    }
    disk->Id.DeviceID = KX_DrawDiskId();
    return disk->Id.DeviceID;
}

void KX_FillMetaDataSector(uint8_t* sector, KX_CORE_PHYSICAL_DEVICE* disk, uint32_t is4K,
                           uint32_t spareFlags)
{
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
    KX_METADATA_SECTOR m{};
    m.KXIdent = KX_METADATA_SIGNATURE;
    m.CommitSector = layout.CommitLba;
    m.RingFirstSector = layout.RingStart;
    m.RingSectors = layout.RingSectors;
    m.Version = KX_METADATA_VERSION;
    m.DiskFlags = disk->DiskFlags;
    m.SpareFlags = spareFlags;
    m.DeviceID = KX_MetaDataDiskId(disk);
    m.BootRecordChecksum = disk->BootRecordChecksum;
    std::memcpy(sector, &m, sizeof(m));
    KX_StoreLe64(sector, KX_MetaChecksum(sector + KX_SECTOR_CHECKSUM_OFFSET,
                                         layout.SectorBytes - KX_SECTOR_CHECKSUM_OFFSET));
}

// ---------------------------------------------------------------------------------------
// KX_UpdateMetaData

void KX_UpdateMetaDataWritten(KX_IOC* child)
{
    KX_MetaWriterFinish(child, child->Status);
}

void KX_UpdateMetaDataGranted(KX_IOC* ioc)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(ioc->Device, ioc->Route);
    const uint32_t is4K = disk != nullptr ? disk->Is4K : 0;
    if (!KX_MetaWriterPrepare(ioc, KX_SectorBytesOf(is4K), is4K, &disk)) {
        return;
    }
    KX_IOC* child = ioc->pChildSlot;
    KX_FillMetaDataSector(static_cast<uint8_t*>(child->pOperationRecord), disk, is4K,
                          disk->SpareFlags);
    KX_MetaWriterIssue(child, KX_DiskLayout(is4K).MetadataLba, 1, KX_META_STATE_METADATA_WRITTEN,
                       KX_UpdateMetaDataWritten);
}

// ---------------------------------------------------------------------------------------
// KX_ClearMetaData

void KX_ClearMetaDataWritten(KX_IOC* child)
{
    child->ChildrenCompletedIo += 1;
    if (child->Status != KX_STATUS_SUCCESS ||
        child->ChildrenCompletedIo >= KX_CLEAR_METADATA_WRITES) {
        KX_MetaWriterFinish(child, child->Status);
        return;
    }
    KX_MetaWriterIssue(child, child->Lba + child->SectorCount, child->SectorCount,
                       KX_META_STATE_CLEAR_WRITTEN, KX_ClearMetaDataWritten);
}

void KX_ClearMetaDataGranted(KX_IOC* ioc)
{
    const uint32_t is4K = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    KX_CORE_PHYSICAL_DEVICE* disk = nullptr;
    if (!KX_MetaWriterPrepare(ioc, KX_CLEAR_METADATA_WRITE_BYTES, is4K, &disk)) {
        return;
    }
    KX_IOC* child = ioc->pChildSlot;
    child->ChildrenCompletedIo = 0;
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
    KX_MetaWriterIssue(child, layout.MetadataLba,
                       KX_CLEAR_METADATA_WRITE_BYTES / layout.SectorBytes,
                       KX_META_STATE_CLEAR_WRITTEN, KX_ClearMetaDataWritten);
}

// ---------------------------------------------------------------------------------------
// KX_WriteKestraneBootRecord

void KX_BootMetaDataWritten(KX_IOC* child)
{
    KX_MetaWriterFinish(child, child->Status);
}

void KX_BootRecordWritten(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    const uint32_t is4K = (child->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceByHandle(ioc->Device, ioc->Route);
    if (disk == nullptr) {
        KX_MetaWriterFinish(child, KX_STATUS_NO_DEVICE);
        return;
    }
    // Only a boot record that reached the disk may be named in the metadata: a checksum of
    // one that was not written would make the reader drop the disk from its arrays and
    // expose it whole. Without the write the disk keeps the checksum it had.
    if (child->Status == KX_STATUS_SUCCESS) {
        disk->BootRecordChecksum = child->SavedWorkLba;
    } else {
        KX_Trace("KX_WriteKestraneBootRecord: boot record write failed, status %d\n",
                 child->Status);
    }
    uint8_t* sector = static_cast<uint8_t*>(child->pOperationRecord);
    KX_OsServices->ZeroMemory(sector, KX_OsServices->GlobalMemoryId, layout.SectorBytes);
    KX_FillMetaDataSector(sector, disk, is4K, 0);
    disk->PreviousConfigPacketOffset = layout.RingStart;
    disk->CommitGeneration = KX_ConfigGeneration;
    disk->Type = KX_PD_TYPE_INITIALIZE;
    disk->ConfigPacketSize = 0;
    disk->CommitSerialNumber = KX_OsServices->HostSerialNumber;
    disk->ReadCommittedChecksum = is4K ? KX_CommittedChecksum4K : KX_CommittedChecksum512;
    disk->Capacity = KX_UsableCapacity(disk->Capacity, is4K);
    KX_MetaWriterIssue(child, layout.MetadataLba, 1, KX_META_STATE_BOOT_METADATA_WRITTEN,
                       KX_BootMetaDataWritten);
}

void KX_WriteKestraneBootRecordGranted(KX_IOC* ioc)
{
    const uint32_t is4K = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 1 : 0;
    const uint32_t bytes = KX_SectorBytesOf(is4K);
    KX_CORE_PHYSICAL_DEVICE* disk = nullptr;
    if (!KX_MetaWriterPrepare(ioc, bytes, is4K, &disk)) {
        return;
    }
    KX_IOC* child = ioc->pChildSlot;
    uint8_t* sector = static_cast<uint8_t*>(child->pOperationRecord);
    KX_BOOT_RECORD boot{};
    boot.DiskSignature = static_cast<uint32_t>(KX_DrawDiskId());
    boot.Partitions[0].Type = KX_BOOT_PARTITION_TYPE;
    boot.Partitions[0].FirstSector = KX_BOOT_PARTITION_FIRST_SECTOR;
    boot.Partitions[0].SectorCount = static_cast<uint32_t>(disk->Capacity);
    boot.Signature = KX_BOOT_SIGNATURE;
    std::memcpy(sector, &boot, sizeof(boot));
    // Kept on the child until the write is known to have succeeded.
    child->SavedWorkLba = KX_MetaChecksum(sector, bytes);
    KX_MetaWriterIssue(child, KX_BOOT_RECORD_LBA, 1, KX_META_STATE_BOOT_RECORD_WRITTEN,
                       KX_BootRecordWritten);
}

} // namespace

uint64_t KX_UsableCapacity(uint64_t capacity, uint32_t is4K)
{
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
    if (capacity <= layout.ReservedSectors) {
        return capacity;
    }
    const uint64_t above = (capacity - layout.ReservedSectors) * layout.SectorBytes;
    return layout.ReservedSectors +
           above / KX_CAPACITY_GRANULE_BYTES * KX_CAPACITY_GRANULE_BYTES / layout.SectorBytes;
}

uint64_t KX_DrawDiskId(void)
{
    uint64_t id = 0;
    for (uint32_t draw = 0; draw < KX_DISK_ID_DRAWS; ++draw) {
        const uint64_t low = KX_Random();
        const uint64_t high = KX_Random();
        id = high << 32 | low;
        if (KX_FindPhysicalDeviceById(id) == nullptr) {
            break;
        }
    }
    return id;
}

void KX_UpdateMetaData(KX_IOC* ioc)
{
    KX_MetaWriterEnter(ioc, KX_UpdateMetaDataGranted);
}

void KX_ClearMetaData(KX_IOC* ioc)
{
    KX_MetaWriterEnter(ioc, KX_ClearMetaDataGranted);
}

void KX_WriteKestraneBootRecord(KX_IOC* ioc)
{
    KX_MetaWriterEnter(ioc, KX_WriteKestraneBootRecordGranted);
}
