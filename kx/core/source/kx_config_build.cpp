// Building arrays from packets: the devices one configuration packet describes are imported
// into free handles, merged with the version already in memory when they differ only in
// member state or member handles, or held beside it when they conflict (the conflict check
// decides later); every disk that is not a member gets its one-disk device.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_store.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

uint32_t KX_LocalPacketSeen;

namespace {

// A LEGACY device's three builder bytes: the location word (little-endian) and byte the
// hardware layer keeps for its drive, zeros when it keeps none. The drive is the one its
// member names by number, as another drive may share its id.
void KX_SetLegacyLocation(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->base_type != KX_LEVEL_LEGACY) {
        return;
    }
    uint16_t word = 0;
    uint8_t byte = 0;
    const uint32_t driveNumber = device->first_count != 0 && device->second_count != 0
                                     ? KX_Element(device, 0, 0)->Disk.DeviceHandle.Internal
                                     : 0;
    KX_HW_DriveLocation(device->Id.DeviceID, driveNumber, &word, &byte);
    device->LegacyAddress[0] = static_cast<uint8_t>(word);
    device->LegacyAddress[1] = static_cast<uint8_t>(word >> 8);
    device->LegacyAddress[2] = byte;
}

// The saved disk records this file allocated, and how many records they hold; a table
// allocated elsewhere (start-up's empty one) counts as holding none.
KX_CORE_PHYSICAL_DEVICE* KX_SavedDiskRecordsOwn;
uint32_t KX_SavedDiskRecordSlots;

bool KX_SameElementWords(const KX_CORE_LOGICAL_ELEMENT* a, const KX_CORE_LOGICAL_ELEMENT* b)
{
    return a->ExtentStart == b->ExtentStart && a->ExtentSectors == b->ExtentSectors &&
           a->DataStart == b->DataStart && a->DataSectors == b->DataSectors;
}

// Merges the member state of the packet's version into the one in memory; SAME when merged.
uint32_t KX_MergeElements(KX_CORE_LOGICAL_DEVICE* inMemory, const KX_CORE_LOGICAL_DEVICE* fresh,
                          uint32_t kind)
{
    uint32_t compare = KX_CompareLogicalDevices(inMemory, fresh);
    if (compare == KX_LD_COMPARE_MEMBER_ID) {
        for (uint32_t span = 0; span < inMemory->first_count; ++span) {
            for (uint32_t column = 0; column < inMemory->second_count; ++column) {
                const KX_CORE_LOGICAL_ELEMENT* a = KX_Element(inMemory, span, column);
                const KX_CORE_LOGICAL_ELEMENT* b = KX_Element(fresh, span, column);
                if (a->Disk.DeviceID == b->Disk.DeviceID && !KX_SameElementWords(a, b)) {
                    return KX_LD_COMPARE_MEMBER_EXTENT;
                }
            }
        }
    }
    if (compare != KX_LD_COMPARE_SAME && compare != KX_LD_COMPARE_MEMBER_HANDLE &&
        compare != KX_LD_COMPARE_MEMBER_ID) {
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
    if (compare == KX_LD_COMPARE_MEMBER_ID) {
        return compare;
    }
    for (uint32_t span = 0; span < inMemory->first_count; ++span) {
        for (uint32_t column = 0; column < inMemory->second_count; ++column) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(inMemory, span, column);
            const KX_CORE_LOGICAL_ELEMENT* n = KX_Element(fresh, span, column);
            // Only this host's newest packet brings a missing member back: a member that an
            // older or another host's packet still lists may have missed writes.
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

// A copy of one device (not of its partner) in memory of its own, with no link, queue or
// task state of the original.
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

// A device with its transform partner, copied out of a packet's temporary area and validated;
// null when memory is short (nothing is kept then).
KX_CORE_LOGICAL_DEVICE* KX_CopyWithPartner(const KX_CORE_LOGICAL_DEVICE* source)
{
    KX_CORE_LOGICAL_DEVICE* copy = KX_CopyOf(source);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->UpdateMarks &= ~KX_UPDATE_MARK_HELD_VERSION;
    KX_ValidateLogicalDevice(copy, 1, 1, 0);
    if (source->Partner != nullptr) {
        KX_CORE_LOGICAL_DEVICE* partner = KX_CopyOf(source->Partner);
        if (partner == nullptr) {
            KX_FreeLogicalDevice(copy);
            return nullptr;
        }
        partner->SectorIs4K = copy->SectorIs4K;
        partner->Id.DeviceHandle = copy->Id.DeviceHandle;
        KX_ValidateLogicalDevice(partner, 1, 1, 0);
        copy->Partner = partner;
        copy->TaskControl |= KX_TASK_CONTROL_PARTNER_LINKED;
        KX_SetLogicalDeviceRoutes(copy);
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

// The disks a first packet of this load names are kept for the life of the core: the change
// report compares the disks found later with them. A table is (re)allocated only when the
// one there cannot hold the packet's disks, and filled only then.
void KX_SaveDiskRecords(const KX_CORE_PHYSICAL_DEVICE* disks, uint32_t count)
{
    const uint32_t slots =
        KX_SavedDiskRecords == KX_SavedDiskRecordsOwn ? KX_SavedDiskRecordSlots : 0;
    if (KX_SavedDiskRecords != nullptr && slots >= count + 1) {
        return;
    }
    const uint32_t bytes = (count + 1) * static_cast<uint32_t>(sizeof(KX_CORE_PHYSICAL_DEVICE));
    KX_CORE_PHYSICAL_DEVICE* table = static_cast<KX_CORE_PHYSICAL_DEVICE*>(KX_MALLOC(bytes));
    if (table == nullptr) {
        return;
    }
    if (KX_SavedDiskRecords != nullptr) {
        KX_FREE(KX_SavedDiskRecords);
    }
    std::memset(static_cast<void*>(table), 0, bytes);
    for (uint32_t i = 0; i < count; ++i) {
        table[i] = disks[i];
        table[i].Next = i + 1 < count ? &table[i + 1] : nullptr;
    }
    KX_SavedDiskRecords = table;
    KX_SavedDiskRecordsOwn = table;
    KX_SavedDiskRecordSlots = count + 1;
}

// The packet's devices as the packet holds them, for the change report of this read: one
// allocation, owned by the first slot (the report frees it).
void KX_SavePacketDevices(const void* packet, uint32_t bytesRead, uint32_t logicalBytes,
                          const KX_CORE_DEVICE_ID* source)
{
    for (uint32_t slot = 0; slot < KX_LOGICAL_DEVICE_SLOTS; ++slot) {
        if (KX_PacketLogicalDevices[slot] != nullptr) {
            KX_FREE(KX_PacketLogicalDevices[slot]);
            break;
        }
    }
    std::memset(KX_PacketLogicalDevices, 0, sizeof(KX_PacketLogicalDevices));
    uint8_t* area = static_cast<uint8_t*>(KX_MALLOC(logicalBytes != 0 ? logicalBytes : 64));
    if (area == nullptr) {
        return;
    }
    std::memset(area, 0, logicalBytes);
    KX_CONFIG_PACKET_TABLES none{};
    KX_CONFIG_PACKET_TABLES tables{};
    tables.DeviceArea = area;
    tables.DeviceAreaBytes = logicalBytes;
    tables.Devices = KX_PacketLogicalDevices;
    tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
    KX_BuildConfigMetadataFromRing(packet, bytesRead, &none, &tables, source);
    // The first device sits at the start of the area; without one the area is not needed.
    if (tables.DeviceCount == 0) {
        std::memset(KX_PacketLogicalDevices, 0, sizeof(KX_PacketLogicalDevices));
        KX_FREE(area);
    }
}

// A disk that lost a duplicate-id contest carries a new id: the packet read for its conflict
// group names it by its former one.
void KX_RenameConflictDisks(KX_CONFIG_PACKET_TABLES* tables, const KX_CONFLICT_GROUP* group)
{
    for (uint32_t g = 0; g < group->DiskCount; ++g) {
        const KX_CORE_PHYSICAL_DEVICE* disk = group->Disks[g];
        const uint64_t former = disk->FormerIdentity.DeviceID;
        for (uint32_t i = 0; i < tables->DiskCount; ++i) {
            if (tables->Disks[i].Id.DeviceID == former) {
                tables->Disks[i].Id = disk->Id;
            }
        }
        for (uint32_t d = 1; d <= tables->DeviceCount; ++d) {
            for (KX_CORE_LOGICAL_DEVICE* device = tables->Devices[d]; device != nullptr;
                 device = device == tables->Devices[d] ? device->Partner : nullptr) {
                for (uint32_t span = 0; span < device->first_count; ++span) {
                    for (uint32_t column = 0; column < device->second_count; ++column) {
                        KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
                        if (e->Disk.DeviceID == former) {
                            e->Disk = disk->Id;
                        }
                    }
                }
            }
        }
    }
}

// A conflicting version of a device in memory is held beside it for the conflict check;
// one version at a time.
void KX_HoldVersion(KX_CORE_LOGICAL_DEVICE* inMemory, const KX_CORE_LOGICAL_DEVICE* fresh)
{
    if (inMemory->HeldDevice != nullptr) {
        KX_Trace("KX_BuildConfigArrays: Device 0x% I64 x already holds a version\n",
                 inMemory->Id.DeviceID);
        return;
    }
    KX_CORE_LOGICAL_DEVICE* copy = KX_CopyWithPartner(fresh);
    if (copy == nullptr) {
        return;
    }
    inMemory->HeldDevice = copy;
    inMemory->UpdateMarks |= KX_UPDATE_MARK_HELD_VERSION;
}

void KX_ValidateWithPartner(KX_CORE_LOGICAL_DEVICE* device, uint32_t a, uint32_t b)
{
    KX_ValidateLogicalDevice(device, a, b, 0);
    if (device->Partner != nullptr) {
        KX_ValidateLogicalDevice(device->Partner, a, b, 0);
    }
}

// A mirror or volume that another packet names by an id in use but of another level: when it
// stands on its own it becomes a device of its own.
uint32_t KX_ImportUnderFreshId(KX_CORE_LOGICAL_DEVICE* inMemory, KX_CORE_LOGICAL_DEVICE* fresh,
                               uint32_t kind)
{
    if (fresh->base_type != KX_LEVEL_MIRROR && fresh->base_type != KX_LEVEL_VOLUME) {
        return 0;
    }
    if (KX_ValidateLogicalElementSpace(fresh) == 0) {
        KX_RemoveConflictSpaceElement(fresh);
    }
    KX_ValidateLogicalDevice(fresh, 1, 1, 0);
    if (fresh->State != KX_LD_STATE_NORMAL && fresh->State != KX_LD_STATE_CRITICAL) {
        return 0;
    }
    do {
        fresh->Id.DeviceID = static_cast<uint64_t>(KX_Random()) << 32 | KX_Random();
    } while (fresh->Id.DeviceID == 0 || KX_UniqueIdInUse(fresh->Id.DeviceID));
    if (KX_ImportLogicalDevice(fresh, kind) == 0) {
        return 0;
    }
    KX_ReleaseMembersOf(inMemory, fresh);
    return 1; // committed, so the new device keeps its id
}

// One new device of the packet against the version in memory with its id; 1 when the one
// in memory changed and the configuration must be committed again.
uint32_t KX_MergeVersion(KX_CORE_LOGICAL_DEVICE* inMemory, KX_CORE_LOGICAL_DEVICE* fresh,
                         uint32_t kind)
{
    KX_SetLegacyLocation(inMemory);
    const uint32_t r = KX_CompareLogicalDevices(inMemory, fresh);
    KX_Trace("KX_BuildConfigArrays: Device 0x% I64 x compare_status = 0x%x\n", fresh->Id.DeviceID,
             r);
    if (r == KX_LD_COMPARE_TYPE) {
        return KX_ImportUnderFreshId(inMemory, fresh, kind);
    }
    const bool sameHandle = inMemory->Id.DeviceHandle.Internal == fresh->Id.DeviceHandle.Internal;
    if (r == KX_LD_COMPARE_SAME && sameHandle) {
        if (inMemory->base_type == KX_LEVEL_LEGACY && inMemory->State == KX_LD_STATE_OFFLINE &&
            kind == KX_CONFIG_LOCAL) {
            KX_ValidateLogicalDevice(inMemory, 1, 0, 0);
            KX_ValidateWithPartner(inMemory, 1, 1);
        } else if (kind == KX_CONFIG_LOCAL) {
            KX_MergeElements(inMemory, fresh, kind);
            KX_ValidateWithPartner(inMemory, 1, 1);
        } else {
            KX_ValidateLogicalDevice(inMemory, 0, 0, 0);
        }
        return 0;
    }
    if (r == KX_LD_COMPARE_MEMBER_HANDLE || r == KX_LD_COMPARE_SAME) {
        if (kind == KX_CONFIG_NV) {
            return 1;
        }
        const uint32_t m = KX_MergeElements(inMemory, fresh, kind);
        if (m != KX_LD_COMPARE_SAME) {
            KX_Trace("KX_BuildConfigArrays: Device 0x% I64 x merge_status = 0x%x\n",
                     fresh->Id.DeviceID, m);
            if (r == KX_LD_COMPARE_SAME) {
                KX_HoldVersion(inMemory, fresh);
            }
            if (kind == KX_CONFIG_LOCAL) {
                KX_ValidateWithPartner(inMemory, 1, 1);
            }
            return 1;
        }
        // Only this host's newest configuration brings members back: a member that an older
        // or another host's packet still lists may have missed writes.
        if (kind == KX_CONFIG_LOCAL) {
            KX_ValidateWithPartner(inMemory, 1, 1);
        } else {
            KX_ValidateLogicalDevice(inMemory, 0, 0, 0);
        }
        return 1;
    }
    // Versions that differ beyond member state and handles (a split mirror whose halves went
    // separate ways, a member replaced elsewhere): the one in memory stays, the other is held
    // for the conflict check, which decides from the disks' histories.
    if (r == KX_LD_COMPARE_MEMBER_ID || r == KX_LD_COMPARE_MEMBER_EXTENT ||
        r == KX_LD_COMPARE_GEOMETRY || r == KX_LD_COMPARE_CAPACITY) {
        if (kind != KX_CONFIG_NV) {
            KX_HoldVersion(inMemory, fresh);
        }
    }
    return 0;
}

} // namespace

uint32_t KX_CompareLogicalDevices(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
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

uint32_t KX_CompareLogicalDeviceElements(KX_CORE_LOGICAL_DEVICE* inMemory,
                                         const KX_CORE_LOGICAL_DEVICE* fresh)
{
    return KX_MergeElements(inMemory, fresh, KX_CONFIG_LOCAL);
}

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
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    if (partner != nullptr) {
        partner->SectorIs4K = device->SectorIs4K;
        if (KX_ValidateLogicalElementSpace(partner) == 0 &&
            KX_RepairLogicalElementSpace(partner) == 0) {
            KX_RemoveConflictSpaceElement(partner);
            KX_ValidateLogicalDevice(partner, 1, 1, 0);
            if (partner->State == KX_LD_STATE_OFFLINE) {
                return 0;
            }
        }
    }
    KX_CORE_LOGICAL_DEVICE* copy = KX_CopyOf(device);
    if (copy == nullptr) {
        return 0;
    }
    copy->TaskControl &= ~(KX_TASK_CONTROL_PARTNER_LINKED | 0x200 | KX_TASK_CONTROL_REGION_RUNNING);
    copy->UpdateMarks &= ~KX_UPDATE_MARK_HELD_VERSION;
    copy->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    copy->Id.DeviceHandle.Route = 0;
    copy->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    KX_SetLegacyLocation(copy);
    KX_LogicalDevices[handle] = copy;
    KX_ValidateLogicalDevice(copy, 1, 1, 0);
    uint32_t result = 1;
    if (partner != nullptr) {
        KX_CORE_LOGICAL_DEVICE* partnerCopy = KX_CopyOf(partner);
        if (partnerCopy != nullptr) {
            partnerCopy->SectorIs4K = copy->SectorIs4K;
            partnerCopy->Id.DeviceHandle = copy->Id.DeviceHandle;
            partnerCopy->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
            KX_ValidateLogicalDevice(partnerCopy, 1, 1, 0);
            copy->Partner = partnerCopy;
            copy->TaskControl |= KX_TASK_CONTROL_PARTNER_LINKED;
            result = 2;
        }
    }
    KX_SetLogicalDeviceIoRoutines(copy);
    if (copy->Partner != nullptr) {
        KX_SetLogicalDeviceRoutes(copy);
    }
    KX_RegisterLogicalDeviceRoutes(handle);
    return result;
}

uint32_t KX_BuildConfigArrays(const void* packet, uint32_t bytesRead, uint32_t kind,
                              const KX_CORE_DEVICE_ID* source, uint32_t flag,
                              const KX_CONFLICT_GROUP* group)
{
    if (KX_VerifyConfigPacket(packet, bytesRead) != KX_STATUS_SUCCESS) {
        KX_Trace("KX_CheckConfigPacket: Checksum not match! read 0x% I64 x, calculate 0x% I64 x\n",
                 bytesRead >= 8 ? KX_LoadLe64(packet) : 0, 0);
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
            if (group != nullptr) {
                KX_RenameConflictDisks(&tables, group);
            }
            if (flag != 0) {
                KX_LocalPacketSeen = 1;
                KX_SaveDiskRecords(disks, tables.DiskCount);
                KX_SavePacketDevices(packet, bytesRead, logicalBytes, source);
            }
            // Drive settings come from this host's newest configuration only: an older or
            // another host's packet never overrides them.
            const bool newest = kind == KX_CONFIG_LOCAL || kind == KX_CONFIG_NV;
            for (uint32_t i = 0; newest && i < tables.DiskCount; ++i) {
                if (disks[i].Type == KX_PD_TYPE_INITIALIZE) {
                    KX_ApplyWriteCacheOfRecord(&disks[i]);
                }
            }
            for (uint32_t i = 1; i <= tables.DeviceCount && i < KX_LOGICAL_DEVICE_SLOTS; ++i) {
                KX_CORE_LOGICAL_DEVICE* fresh = table[i];
                // The sector form of a device is its members'.
                for (uint32_t n = 0; n < fresh->first_count * fresh->second_count; ++n) {
                    const KX_CORE_PHYSICAL_DEVICE* member = KX_FindPhysicalDeviceById(
                        KX_Element(fresh, n / fresh->second_count, n % fresh->second_count)
                            ->Disk.DeviceID);
                    if (member != nullptr) {
                        fresh->SectorIs4K = member->Is4K;
                        break;
                    }
                }
                const uint32_t handle = KX_FindLogicalDeviceById(fresh->Id.DeviceID);
                if (handle == 0) {
                    // Cached data restored from NV memory finds its device by id once the
                    // arrays are known, whatever handle the device lands in.
                    KX_ImportLogicalDevice(fresh, kind);
                    continue;
                }
                changed |= KX_MergeVersion(KX_LogicalDevices[handle], fresh, kind);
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
    KX_SetLegacyLocation(device);
    while (device->Id.DeviceID == 0 || KX_UniqueIdInUse(device->Id.DeviceID)) {
        device->Id.DeviceID = static_cast<uint64_t>(KX_Random()) << 32 | KX_Random();
    }
    KX_LogicalDevices[handle] = device;
    KX_SetLogicalDeviceIoRoutines(device);
    KX_RegisterLogicalDeviceRoutes(handle);
}
