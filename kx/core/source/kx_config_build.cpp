// Building arrays from packets: the devices one configuration packet describes are imported
// into free handles, or merged with the version already in memory when they differ only in
// member state or member handles; every disk that is not a member gets its one-disk device.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_store.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace {

bool KX_SameElementWords(const KX_CORE_LOGICAL_ELEMENT* a, const KX_CORE_LOGICAL_ELEMENT* b)
{
    return a->ExtentStart == b->ExtentStart && a->ExtentSectors == b->ExtentSectors &&
           a->DataStart == b->DataStart && a->DataSectors == b->DataSectors;
}

// The comparison of two versions of one device, first difference first.
uint32_t KX_CompareVersions(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    if (a->Id.DeviceID != b->Id.DeviceID) {
        return KX_LD_COMPARE_ID;
    }
    if (a->base_type != b->base_type) {
        return KX_LD_COMPARE_TYPE;
    }
    if (a->Capacity != b->Capacity) {
        return KX_LD_COMPARE_CAPACITY;
    }
    if (a->ElementCount != b->ElementCount || a->first_count != b->first_count ||
        a->second_count != b->second_count) {
        return KX_LD_COMPARE_GEOMETRY;
    }
    for (uint32_t span = 0; span < a->first_count; ++span) {
        for (uint32_t column = 0; column < a->second_count; ++column) {
            if (KX_Element(a, span, column)->Disk.DeviceID !=
                KX_Element(b, span, column)->Disk.DeviceID) {
                return KX_LD_COMPARE_MEMBER_ID;
            }
        }
    }
    for (uint32_t span = 0; span < a->first_count; ++span) {
        for (uint32_t column = 0; column < a->second_count; ++column) {
            if (!KX_SameElementWords(KX_Element(a, span, column), KX_Element(b, span, column))) {
                return KX_LD_COMPARE_MEMBER_EXTENT;
            }
        }
    }
    for (uint32_t span = 0; span < a->first_count; ++span) {
        for (uint32_t column = 0; column < a->second_count; ++column) {
            if (!KX_SameHandle(KX_Element(a, span, column)->Disk,
                               KX_Element(b, span, column)->Disk)) {
                return KX_LD_COMPARE_MEMBER_HANDLE;
            }
        }
    }
    return KX_LD_COMPARE_SAME;
}

// Merges the member state of the packet's version into the one in memory; SAME when merged.
uint32_t KX_MergeElements(KX_CORE_LOGICAL_DEVICE* inMemory, const KX_CORE_LOGICAL_DEVICE* fresh,
                          uint32_t compare, uint32_t kind)
{
    if (compare != KX_LD_COMPARE_SAME && compare != KX_LD_COMPARE_MEMBER_HANDLE) {
        return compare;
    }
    if (!KX_IsLogicalDeviceFailed(inMemory) && !KX_IsLogicalDeviceFailed(fresh)) {
        for (uint32_t span = 0; span < inMemory->first_count; ++span) {
            for (uint32_t column = 0; column < inMemory->second_count; ++column) {
                const uint32_t a = KX_Element(inMemory, span, column)->Flags;
                const uint32_t b = KX_Element(fresh, span, column)->Flags;
                if (((a | b) & (KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED)) != 0) {
                    return KX_LD_COMPARE_MEMBER_FAILED;
                }
            }
        }
    }
    for (uint32_t span = 0; span < inMemory->first_count; ++span) {
        for (uint32_t column = 0; column < inMemory->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(inMemory, span, column);
            const KX_CORE_LOGICAL_ELEMENT* n = KX_Element(fresh, span, column);
            // Only this host's newest packet brings a missing member back.
            if (kind == KX_CONFIG_LOCAL && (e->Flags & KX_ELEMENT_OFFLINE) != 0 &&
                (n->Flags & KX_ELEMENT_OFFLINE) == 0) {
                e->Flags &= ~KX_ELEMENT_OFFLINE;
                e->Disk.DeviceHandle = n->Disk.DeviceHandle;
            } else if (compare == KX_LD_COMPARE_MEMBER_HANDLE) {
                e->Disk.DeviceHandle = n->Disk.DeviceHandle;
            }
        }
    }
    return KX_LD_COMPARE_SAME;
}

uint32_t KX_FreeHandle()
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] == nullptr) {
            return handle;
        }
    }
    return 0;
}

KX_CORE_LOGICAL_DEVICE* KX_CopyOf(const KX_CORE_LOGICAL_DEVICE* source)
{
    KX_CORE_LOGICAL_DEVICE* copy = KX_AllocLogicalDevice(source->first_count, source->second_count,
                                                         source->ParentCount, source->SpareCount);
    if (copy != nullptr) {
        KX_CopyLogicalDevice(copy, source);
        // A fresh copy has no sector form of its own to keep: it takes the source's, or a
        // 4096-byte array would be addressed in 512-byte sectors.
        copy->SectorIs4K = source->SectorIs4K;
        copy->Partner = nullptr;
        copy->HeldDevice = nullptr;
        copy->CopyPartner = nullptr;
        copy->Bitmap = nullptr;
        copy->TaskLog = nullptr;
        copy->TransformStruct = nullptr;
        copy->NvmeStripeLocks = nullptr;
        copy->HoldQueue = KX_IOC_QUEUE{};
        copy->RawCommandQueue = KX_IOC_QUEUE{};
        copy->drainIoc = nullptr;
        copy->ShutdownIoc = nullptr;
    }
    return copy;
}

bool KX_UniqueIdInUse(uint64_t id)
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] != nullptr && KX_LogicalDevices[handle]->Id.DeviceID == id) {
            return true;
        }
    }
    return false;
}

// The packet's setting of a disk's write cache: explicit settings are applied, and a disk
// without one follows its drive's default.
void KX_ApplyWriteCacheOfRecord(const KX_CORE_PHYSICAL_DEVICE* record)
{
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(record->Id.DeviceID);
    if (disk == nullptr || disk->Type == KX_PD_TYPE_NONE) {
        return;
    }
    const uint8_t wanted = record->DiskWriteCacheFlag & 0x7;
    uint32_t status = KX_STATUS_SUCCESS;
    if ((wanted & KX_WCF_APPLIED) != 0) {
        if ((disk->DiskWriteCacheFlag & 0x7) == wanted) {
            KX_Trace("%s: No difference in DiskWriteCacheFlag for metadata and in-memory "
                     "structure. Not issuing SET FEATURES\n",
                     "KX_BuildConfigArrays");
            return;
        }
        status = KX_UpdateDiskWriteCachePolicy(
            disk->Id.DeviceHandle.Internal, disk->Id.DeviceHandle.Route,
            (wanted & KX_WCF_ON) != 0 ? KX_FEATURE_WRITE_CACHE_ON : KX_FEATURE_WRITE_CACHE_OFF,
            (wanted & KX_WCF_DEFAULT) != 0 ? 1 : 0);
    } else {
        const uint32_t policy = KX_GetDiskWriteCacheDefault(disk->Id.DeviceHandle.Internal,
                                                            disk->Id.DeviceHandle.Route);
        if (policy != KX_WRITE_CACHE_DEFAULT_ON && policy != KX_WRITE_CACHE_DEFAULT_OFF) {
            return;
        }
        status = KX_UpdateDiskWriteCachePolicy(
            disk->Id.DeviceHandle.Internal, disk->Id.DeviceHandle.Route,
            policy == KX_WRITE_CACHE_DEFAULT_ON ? KX_FEATURE_WRITE_CACHE_ON
                                                : KX_FEATURE_WRITE_CACHE_OFF,
            1);
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_Trace("%s: KX_UpdateDiskWriteCachePolicy method returned Failure. Failure Code = %d\n",
                 "KX_BuildConfigArrays", status);
    }
}

} // namespace

uint32_t KX_ImportLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, uint32_t kind)
{
    (void)kind;
    const uint32_t handle = KX_FreeHandle();
    if (!KX_IsGeometryValid(device) || handle == 0 || KX_UniqueIdInUse(device->Id.DeviceID)) {
        return 0;
    }
    if (KX_ValidateLogicalElementSpace(device) == 0 && KX_RepairLogicalElementSpace(device) == 0) {
        KX_RemoveConflictSpaceElement(device);
        KX_ValidateLogicalDevice(device, 1, 1, 0);
    }
    KX_CORE_LOGICAL_DEVICE* copy = KX_CopyOf(device);
    if (copy == nullptr) {
        return 0;
    }
    copy->TaskControl &= ~(KX_TASK_CONTROL_PARTNER_LINKED | 0x200 | KX_TASK_CONTROL_REGION_RUNNING);
    copy->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    copy->Id.DeviceHandle.Route = 0;
    copy->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    KX_LogicalDevices[handle] = copy;
    KX_ValidateLogicalDevice(copy, 1, 1, 0);
    KX_SetLogicalDeviceIoRoutines(copy);
    KX_RegisterLogicalDeviceRoutes(handle);
    return 1;
}

uint32_t KX_BuildConfigArrays(const void* packet, uint32_t bytesRead, uint32_t kind,
                              const KX_CORE_DEVICE_ID* source, uint32_t applyWriteCache)
{
    if (KX_VerifyConfigPacket(packet, bytesRead) != KX_STATUS_SUCCESS) {
        KX_Trace("KX_CheckConfigPacket: Checksum not match! read 0x% I64 x, calculate 0x% I64 x\n",
                 KX_LoadLe64(packet), 0);
        return 0;
    }
    uint32_t physicalBytes = 0;
    uint32_t logicalBytes = 0;
    uint32_t physicalCount = 0;
    uint32_t logicalCount = 0;
    if (KX_CalculateInMemoryConfigPacketSize(packet, bytesRead, &physicalBytes, &logicalBytes,
                                             &physicalCount, &logicalCount) == 0) {
        return 0;
    }
    KX_CORE_PHYSICAL_DEVICE* disks = static_cast<KX_CORE_PHYSICAL_DEVICE*>(
        KX_MALLOC(physicalBytes != 0 ? physicalBytes : sizeof(KX_CORE_PHYSICAL_DEVICE)));
    uint8_t* area = static_cast<uint8_t*>(KX_MALLOC(logicalBytes != 0 ? logicalBytes : 64));
    KX_CORE_LOGICAL_DEVICE** table = static_cast<KX_CORE_LOGICAL_DEVICE**>(
        KX_MALLOC(KX_LOGICAL_DEVICE_SLOTS * sizeof(KX_CORE_LOGICAL_DEVICE*)));
    uint32_t changed = 0;
    if (disks != nullptr && area != nullptr && table != nullptr) {
        std::memset(static_cast<void*>(disks), 0, physicalBytes);
        std::memset(area, 0, logicalBytes);
        std::memset(table, 0, KX_LOGICAL_DEVICE_SLOTS * sizeof(KX_CORE_LOGICAL_DEVICE*));
        KX_CONFIG_PACKET_TABLES tables{};
        tables.Disks = disks;
        tables.DiskSlots = physicalBytes / sizeof(KX_CORE_PHYSICAL_DEVICE);
        tables.DeviceArea = area;
        tables.DeviceAreaBytes = logicalBytes;
        tables.Devices = table;
        tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
        if (KX_BuildConfigMetadataFromRing(packet, bytesRead, &tables, nullptr, source) ==
            KX_STATUS_SUCCESS) {
            for (uint32_t i = 0; applyWriteCache != 0 && i < tables.DiskCount; ++i) {
                if (disks[i].Type == KX_PD_TYPE_INITIALIZE) {
                    KX_ApplyWriteCacheOfRecord(&disks[i]);
                }
            }
            for (uint32_t i = 1; i <= tables.DeviceCount && i < KX_LOGICAL_DEVICE_SLOTS; ++i) {
                KX_CORE_LOGICAL_DEVICE* fresh = table[i];
                const uint32_t handle = KX_FindLogicalDeviceById(fresh->Id.DeviceID);
                if (handle == 0) {
                    KX_ImportLogicalDevice(fresh, kind);
                    continue;
                }
                KX_CORE_LOGICAL_DEVICE* inMemory = KX_LogicalDevices[handle];
                const uint32_t compare = KX_CompareVersions(inMemory, fresh);
                if (compare == KX_LD_COMPARE_MEMBER_HANDLE) {
                    changed = 1;
                }
                const uint32_t merged = KX_MergeElements(inMemory, fresh, compare, kind);
                if (merged != KX_LD_COMPARE_SAME) {
                    // Another version of this device: the one in memory is kept.
                    KX_Trace("KX_BuildConfigArrays: Device 0x% I64 x merge_status = 0x%x\n",
                             fresh->Id.DeviceID, merged);
                    continue;
                }
                // Only this host's newest configuration brings members back: a member that
                // an older or another host's packet still lists may have missed writes.
                if (kind == KX_CONFIG_LOCAL) {
                    KX_ValidateLogicalDevice(inMemory, 1, 1, 0);
                } else {
                    KX_ValidateLogicalDevice(inMemory, 0, 0, 0);
                }
            }
        }
    }
    if (table != nullptr) {
        KX_FREE(table);
    }
    if (area != nullptr) {
        KX_FREE(area);
    }
    if (disks != nullptr) {
        KX_FREE(disks);
    }
    return changed;
}

void KX_AllocDeviceLogicalDevice(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    // A disk that carries this system's signature is never handed to the host whole.
    if ((disk->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER) != 0) {
        return;
    }
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
        if (d == nullptr) {
            continue;
        }
        if (disk->Id.DeviceID != 0 && d->Id.DeviceID == disk->Id.DeviceID) {
            return;
        }
        if (d->base_type == KX_LEVEL_LEGACY && d->first_count != 0 && d->second_count != 0 &&
            KX_SameHandle(KX_Element(d, 0, 0)->Disk, disk->Id) &&
            KX_Element(d, 0, 0)->Disk.DeviceID == disk->Id.DeviceID) {
            return;
        }
    }
    const uint32_t handle = KX_FreeHandle();
    if (handle == 0) {
        return;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(1, 1, 1, 0);
    if (device == nullptr) {
        return;
    }
    KX_Trace("KX_AllocLogicalDevice: ALLOCATE Logical Device - 0x%x\n", device);
    device->base_type = KX_LEVEL_LEGACY;
    device->RaidClass = KX_RAID_CLASS_NONE;
    device->Capacity = disk->Capacity;
    device->ElementCount = 1;
    device->State = KX_LD_STATE_NORMAL;
    device->Id.DeviceID = disk->Id.DeviceID;
    device->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    device->SectorIs4K = disk->Is4K;
    KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, 0);
    e->Disk = disk->Id;
    e->ExtentSectors = disk->Capacity;
    e->DataSectors = disk->Capacity;
    device->Parents[0].DeviceID = KX_OsServices->HostSerialNumber;
    device->Parents[0].DeviceHandle.Internal = KX_IOC_DEVICE_MANAGEMENT;
    device->UpdateMarks = KX_UPDATE_MARK_SELECTED;
    while (device->Id.DeviceID == 0 || KX_UniqueIdInUse(device->Id.DeviceID)) {
        device->Id.DeviceID = static_cast<uint64_t>(KX_Random()) << 32 | KX_Random();
    }
    KX_LogicalDevices[handle] = device;
    KX_SetLogicalDeviceIoRoutines(device);
    KX_RegisterLogicalDeviceRoutes(handle);
}
