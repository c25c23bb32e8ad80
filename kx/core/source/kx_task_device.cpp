// Small device routines of the task engine and the configuration commands: the update marks
// of a release, element extents carried to a replacing device, the transform structure that
// devices of a pair share, zeroing the head of a new array and renewing an array's disk
// signature.

#include <cstring>

#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

// Boot record fields (the published MBR layout).
constexpr uint32_t KX_MBR_DISK_SIGNATURE_OFFSET = 440;
// The two mark bytes end the 512-byte record, at offsets 510 and 511. Read as a little-endian
// 16-bit value, the bytes 55 AA compare equal to 0xAA55.
constexpr uint32_t KX_MBR_BOOT_SIGNATURE_OFFSET = 510;
constexpr uint16_t KX_MBR_BOOT_SIGNATURE = 0xAA55;
constexpr uint32_t KX_MBR_BYTES = 512;

// Stages of the two asynchronous routines below. The parent takes the first while it waits for its
// child, and the child takes the others; the callback stored beside each stage decides what runs
// next.
constexpr uint32_t KX_TASK_DEVICE_STATE_GET_IOC = 1;
constexpr uint32_t KX_TASK_DEVICE_STATE_GET_BUFFERS = 2;
constexpr uint32_t KX_TASK_DEVICE_STATE_READ = 3;
constexpr uint32_t KX_TASK_DEVICE_STATE_WRITE = 4;

// The handle in the device key wins, and a key whose handle bits are zero falls back to the IOC's
// Device field. The final mask keeps the result within 0 to 255 for use as a table index.
uint32_t KX_HandleOfIoc(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

// A DeviceID of 0 marks an element with no disk, so it is ruled out first; otherwise it would
// compare equal to a disk whose own ID is 0. Both the ID and the handle must agree.
bool KX_ElementOnDisk(const KX_CORE_LOGICAL_ELEMENT* element, const KX_CORE_PHYSICAL_DEVICE* disk)
{
    return element->Disk.DeviceID != 0 && element->Disk.DeviceID == disk->Id.DeviceID &&
           KX_SameHandle(element->Disk, disk->Id);
}

void KX_SetUpdateMark(KX_CORE_LOGICAL_DEVICE* device, bool mark)
{
    if (mark) {
        device->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    } else {
        device->UpdateMarks &= ~KX_UPDATE_MARK_SELECTED;
    }
}

void KX_SetDiskMark(KX_CORE_PHYSICAL_DEVICE* disk, bool mark)
{
    if (mark) {
        disk->Flags |= KX_PD_FLAG_SELECTED;
    } else {
        disk->Flags &= ~KX_PD_FLAG_SELECTED;
    }
}

// The device and every disk behind one of its elements.
void KX_MarkDeviceAndDisks(KX_CORE_LOGICAL_DEVICE* device, bool mark)
{
    KX_SetUpdateMark(device, mark);
    KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
    // The walk ends at the list's end or after the recorded number of disks, whichever comes
    // first.
    for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount; ++n, disk = disk->Next) {
        // One matching element is enough, so both element loops stop at the first hit. A disk that
        // backs no element of this device keeps the mark it had.
        bool backs = false;
        for (uint32_t span = 0; span < device->first_count && !backs; ++span) {
            for (uint32_t column = 0; column < device->second_count && !backs; ++column) {
                backs = KX_ElementOnDisk(KX_Element(device, span, column), disk);
            }
        }
        if (backs) {
            KX_SetDiskMark(disk, mark);
        }
    }
}

// Setting and clearing share this one path, so both reach the same devices and disks. Only the
// value 1 in `all` selects everything; with other values the handle decides.
void KX_ChangeUpdateMarks(uint32_t handle, uint32_t all, bool mark)
{
    if (all == 1) {
        for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
            if (KX_LogicalDevices[h] != nullptr) {
                KX_SetUpdateMark(KX_LogicalDevices[h], mark);
            }
        }
        // Disks are walked on their own here, so one that belongs to no logical device is marked
        // as well.
        KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
        for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount;
             ++n, disk = disk->Next) {
            KX_SetDiskMark(disk, mark);
        }
        return;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle & 0xFF];
    if (device == nullptr) {
        return;
    }
    KX_MarkDeviceAndDisks(device, mark);
    // The partner is followed one step, together with the disks behind it, so that both halves of
    // a pair carry the same mark.
    if (device->Partner != nullptr) {
        KX_MarkDeviceAndDisks(device->Partner, mark);
    }
}

// References to the pointer among the devices' own fields and their three links.
template <typename Field>
uint32_t KX_CountReferences(const void* pointer, Field field)
{
    uint32_t count = 0;
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[h];
        if (device == nullptr) {
            continue;
        }
        // Counts paths to the pointer, not distinct devices: a device that sits in the table and
        // is also its partner's Partner is seen twice. The links also reach devices that have no
        // table slot of their own.
        KX_CORE_LOGICAL_DEVICE* links[] = {device, device->Partner, device->CopyPartner,
                                           device->HeldDevice};
        for (KX_CORE_LOGICAL_DEVICE* link : links) {
            if (link != nullptr && link->*field == pointer) {
                count += 1;
            }
        }
    }
    return count;
}

} // namespace

void KX_MarkDevicesForUpdate(uint32_t handle, uint32_t all)
{
    KX_ChangeUpdateMarks(handle, all, true);
}

void KX_UnmarkDevicesForUpdate(uint32_t handle, uint32_t all)
{
    KX_ChangeUpdateMarks(handle, all, false);
}

// Does nothing for a null device or one without a structure, so a repeated call is harmless.
// Otherwise the structure is freed for everyone who shares it, not just for this device.
void KX_FreeLogicalTransformStruct(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_TRANSFORM_STRUCT* transform = device != nullptr ? device->TransformStruct : nullptr;
    if (transform == nullptr) {
        return;
    }
    const uint32_t handle = device->Id.DeviceHandle.Internal;
    // A count of 1 is the device's own table slot, and 0 means no table path leads to it; either
    // way one pointer needs clearing. Two paired devices that share a structure give 4: each is
    // found once by its slot and once through the other's Partner link.
    if (KX_CountReferences(transform, &KX_CORE_LOGICAL_DEVICE::TransformStruct) <= 1) {
        KX_Trace("KX_FreeLogicalTransformStruct: Logical Device %d Free old TransformStruct 0x%x\n",
                 handle, transform);
        KX_FREE(transform);
        device->TransformStruct = nullptr;
        return;
    }
    // Devices of a pair share one structure: it is freed once and no reference outlives it.
    KX_Trace("KX_FreeLogicalDeviceTransformStructInstance: Logical Device %d Free old "
             "TransformStruct 0x%x\n",
             handle, transform);
    KX_FREE(transform);
    device->TransformStruct = nullptr;
    // Visits the same four links that were counted, so each path found there is cleared. The freed
    // address is now just a value to compare and print and must not be dereferenced.
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[h];
        if (other == nullptr) {
            continue;
        }
        KX_CORE_LOGICAL_DEVICE* links[] = {other, other->Partner, other->CopyPartner,
                                           other->HeldDevice};
        for (KX_CORE_LOGICAL_DEVICE* link : links) {
            if (link != nullptr && link->TransformStruct == transform) {
                KX_Trace("KX_FreeLogicalDeviceTransformStructInstance: Logical Device %d CLEAR "
                         "old TransformStruct 0x%x\n",
                         link->Id.DeviceHandle.Internal, transform);
                link->TransformStruct = nullptr;
            }
        }
    }
}

// Elements are matched by the disk they sit on, not by position, so a disk may change span or
// column between source and target. Target elements whose disk is not in the source are left
// untouched.
void KX_CopyElementState(const KX_CORE_LOGICAL_DEVICE* source, KX_CORE_LOGICAL_DEVICE* target,
                         uint64_t extentSectors, uint64_t dataSectors, uint32_t keepDataStart,
                         uint32_t correspondingSpans, uint32_t layoutMode)
{
    const bool volumes =
        source->base_type == KX_LEVEL_VOLUME && target->base_type == KX_LEVEL_VOLUME;
    // Distance from the extent's start to its data, in sectors of the source's size. Both sector
    // sizes give the same byte distance: 256 x 4096 and 2048 x 512 are 1 MiB, 2560 x 4096 and
    // 20480 x 512 are 10 MiB.
    const uint64_t head = layoutMode == KX_ELEMENT_MARK_EXTENT_HELD
                              ? (source->SectorIs4K != 0 ? 256u : 2048u)
                              : (source->SectorIs4K != 0 ? 2560u : 20480u);
    for (uint32_t s = 0; s < source->first_count; ++s) {
        for (uint32_t c = 0; c < source->second_count; ++c) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(source, s, c);
            if (e->Disk.DeviceID == 0) {
                continue;
            }
            for (uint32_t ts = 0; ts < target->first_count; ++ts) {
                for (uint32_t tc = 0; tc < target->second_count; ++tc) {
                    KX_CORE_LOGICAL_ELEMENT* f = KX_Element(target, ts, tc);
                    if (f->Disk.DeviceID != e->Disk.DeviceID || !KX_SameHandle(f->Disk, e->Disk)) {
                        continue;
                    }
                    // Between two volumes, the leading spans take over the source layout
                    // unchanged. With correspondingSpans 3 these are target spans 0 and 1; span 2
                    // and later get the new sizes below, as does every span when the value is 0 or
                    // 1.
                    if (volumes && correspondingSpans != 0 && ts + 1 < correspondingSpans) {
                        f->ExtentStart = e->ExtentStart;
                        f->ExtentSectors = e->ExtentSectors;
                        f->DataStart = e->DataStart;
                        f->DataSectors = e->DataSectors;
                        f->Flags |= KX_ELEMENT_MARK_EXTENT_HELD;
                        continue;
                    }
                    // The mark compares the old extent with the requested one: 1000 sectors held
                    // against 1200 wanted gives SHORT, 1200 or more gives HELD. The requested size
                    // is stored in both cases, so the flag is what tells that the old extent was
                    // smaller.
                    f->Flags |= e->ExtentSectors < extentSectors ? KX_ELEMENT_MARK_EXTENT_SHORT
                                                                 : KX_ELEMENT_MARK_EXTENT_HELD;
                    f->ExtentStart = e->ExtentStart;
                    f->ExtentSectors = extentSectors;
                    f->DataSectors = dataSectors;
                    // Keeping the data start leaves existing data where it is. Otherwise it is
                    // placed at the fixed distance from the extent's start: an extent at 4096 with
                    // a head of 2048 puts data at 6144.
                    f->DataStart = keepDataStart == 1 ? e->DataStart : e->ExtentStart + head;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Zeroing the head of a new array

namespace {

void KX_ZeroRegionDoneGetIoc(KX_IOC* ioc);
void KX_ZeroRegionDoneGetBuffers(KX_IOC* child);
void KX_ZeroRegionDoneWrite(KX_IOC* child);

// Rounds up to whole buffers of 16 KiB, which is 32 sectors of 512 bytes or 4 of 4096. For 33
// small sectors (33 + 31) / 32 gives 2; zero sectors give 0, which the zeroing routine refuses.
uint32_t KX_BuffersFor(uint32_t sectors, bool is4K)
{
    const uint32_t perBuffer = is4K ? 4 : 32;
    return (sectors + perBuffer - 1) / perBuffer;
}

// Points a child at the device of the IOC as a request of the handle's start route.
void KX_AimChild(KX_IOC* child, KX_IOC* ioc, uint32_t handle, uint64_t lba, uint32_t sectors,
                 uint32_t flags)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_AimChildAt(child, ioc, {static_cast<uint16_t>(handle), ioc->DeviceKey.Route}, nullptr);
    // These fields are set after KX_AimChildAt so that they hold whatever that call stored. The
    // chunk starts empty with its cursor at the beginning, and the caller must set EntryCount
    // afterwards.
    child->Lba = lba;
    child->WorkLba = lba;
    child->SectorCount = sectors;
    child->Flags = flags | (device != nullptr && device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = KX_IOC_FLAG3_OWNS_BUFFERS;
    child->Chunk.pNext = nullptr;
    child->Chunk.EntryCount = 0;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
}

// Sends the child through the handle's start route, as a host request would go.
void KX_StartThroughRoute(KX_IOC* child)
{
    const uint32_t handle = child->Device & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // The device is looked up again because it may have gone while the child waited for buffers.
    // The child's own callback then receives the error, so cleanup takes the same way as after a
    // failed transfer.
    if (device == nullptr) {
        child->Status = KX_STATUS_NO_DEVICE;
        child->Callback(child);
        return;
    }
    child->StartTick = KX_Ticks;
    // The route takes the last sector, inclusive, before the first: LBA 0 with a count of 1 passes
    // 0 and 0. A count of zero would put the last sector before the first.
    KX_RouteTable[handle].StartIo(child, device, child->Lba + child->SectorCount - 1, child->Lba);
}

// Undoes what KX_StartOnChild saved and hands over the result. The caller's callback is scheduled,
// not called from here.
void KX_ResumeCaller(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

void KX_EndChild(KX_IOC* child)
{
    // Parent and status are read out before the child is released, since it may not be touched
    // afterwards. Its buffers go back first because the child's chunk is what describes them.
    KX_IOC* ioc = child->pParent;
    const uint32_t status = child->Status;
    KX_FreeIocBuffers(child);
    KX_FreeIoc(child);
    KX_ResumeCaller(ioc, status);
}

// Saves the caller's stage and asks for the one child the routine works through.
void KX_StartOnChild(KX_IOC* ioc, KX_IOC_CALLBACK firstStage)
{
    // The IOC has one place to save its stage, so a second routine of this kind must not start on
    // it before the first has resumed the caller. State and callback are replaced before the
    // allocation, which continues through them.
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_TASK_DEVICE_STATE_GET_IOC;
    ioc->Callback = firstStage;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// Ends a child whose buffers never came: it has none to give back.
void KX_EndChildWithoutBuffers(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    const uint32_t status = child->Status;
    KX_FreeIoc(child);
    KX_ResumeCaller(ioc, status);
}

void KX_ZeroRegionDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    // The child is taken out of the slot at once; from here this routine owns it, and each path
    // must free it or pass it on.
    ioc->pChildSlot = nullptr;
    const uint32_t handle = KX_HandleOfIoc(ioc);
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // A missing device counts as 512-byte sectors here just so the buffer count can be computed;
    // the check below then ends the request.
    const bool is4K = device != nullptr && device->SectorIs4K != 0;
    const uint32_t buffers = KX_BuffersFor(ioc->SectorCount, is4K);
    if (device == nullptr || buffers == 0 || buffers > KX_SG_CHUNK_ENTRIES) {
        // The head this routine zeroes fits one chunk; anything else is a caller's error.
        KX_FreeIoc(child);
        KX_ResumeCaller(ioc, device == nullptr ? KX_STATUS_NO_DEVICE : KX_STATUS_INVALID_PARAMETER);
        return;
    }
    // The range begins at the caller's WorkLba, not its Lba, and covers its SectorCount.
    KX_AimChild(child, ioc, handle, ioc->WorkLba, ioc->SectorCount, KX_IOC_FLAG_WRITE);
    // Has to follow KX_AimChild, which resets the count to 0. The bound tested above also limits
    // what is narrowed to 8 bits.
    child->Chunk.EntryCount = static_cast<uint8_t>(buffers);
    child->State = KX_TASK_DEVICE_STATE_GET_BUFFERS;
    child->Callback = KX_ZeroRegionDoneGetBuffers;
    KX_GetDataMemoryBlocking(child, &child->Chunk, buffers, 0, nullptr);
}

void KX_ZeroRegionDoneGetBuffers(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_EndChildWithoutBuffers(child);
        return;
    }
    // Pool buffers come with whatever they held last; the whole range is written, so every
    // byte of it must be zero (the start-at-0 rule of the callers is the only use).
    for (uint32_t n = 0; n < KX_ChunkEntries(&child->Chunk); ++n) {
        KX_OsServices->ZeroMemory(reinterpret_cast<void*>(child->Chunk.Entry[n].Address),
                                  child->Chunk.MemoryId, child->Chunk.Entry[n].Length);
    }
    child->State = KX_TASK_DEVICE_STATE_WRITE;
    child->Callback = KX_ZeroRegionDoneWrite;
    KX_StartThroughRoute(child);
}

// Success and failure end alike: the write's status becomes the caller's status.
void KX_ZeroRegionDoneWrite(KX_IOC* child)
{
    KX_EndChild(child);
}

} // namespace

// The caller sets WorkLba, SectorCount and the device beforehand, and gets its own state and
// callback back with the result in Status.
void KX_ZeroRegion(KX_IOC* ioc)
{
    KX_StartOnChild(ioc, KX_ZeroRegionDoneGetIoc);
}

// ---------------------------------------------------------------------------------------
// Renewing the disk signature of an array's boot sector

namespace {

void KX_BootSignatureDoneGetIoc(KX_IOC* ioc);
void KX_BootSignatureDoneGetBuffer(KX_IOC* child);
void KX_BootSignatureDoneRead(KX_IOC* child);
void KX_BootSignatureDoneWrite(KX_IOC* child);

void KX_BootSignatureDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    const uint32_t handle = KX_HandleOfIoc(ioc);
    if (KX_LogicalDevices[handle] == nullptr) {
        KX_FreeIoc(child);
        KX_ResumeCaller(ioc, KX_STATUS_NO_DEVICE);
        return;
    }
    // The boot record is sector 0 of the array, so one sector and one buffer are enough for either
    // sector size.
    KX_AimChild(child, ioc, handle, 0, 1, KX_IOC_FLAG_READ);
    child->Chunk.EntryCount = 1;
    child->State = KX_TASK_DEVICE_STATE_GET_BUFFERS;
    child->Callback = KX_BootSignatureDoneGetBuffer;
    KX_GetDataMemoryBlocking(child, &child->Chunk, 1, 0, nullptr);
}

void KX_BootSignatureDoneGetBuffer(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_EndChildWithoutBuffers(child);
        return;
    }
    child->State = KX_TASK_DEVICE_STATE_READ;
    child->Callback = KX_BootSignatureDoneRead;
    KX_StartThroughRoute(child);
}

// One child serves both the read and the write-back, so the sector returns to where it came from
// through the same buffer.
void KX_BootSignatureDoneRead(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_EndChild(child);
        return;
    }
    uint8_t* sector = static_cast<uint8_t*>(KX_MALLOC(KX_MBR_BYTES));
    if (sector == nullptr) {
        KX_EndChild(child);
        return;
    }
    uint8_t* buffer = reinterpret_cast<uint8_t*>(child->Chunk.Entry[0].Address);
    // Only the first 512 bytes are copied out and back. On a 4K array the rest of the sector stays
    // in the buffer as it was read and is written back unchanged.
    std::memcpy(sector, buffer, KX_MBR_BYTES);
    uint16_t boot;
    std::memcpy(&boot, sector + KX_MBR_BOOT_SIGNATURE_OFFSET, sizeof(boot));
    // A sector without the boot mark holds no record to renew. It is not written, and the caller
    // sees the successful status of the read.
    if (boot != KX_MBR_BOOT_SIGNATURE) {
        KX_FREE(sector);
        KX_EndChild(child);
        return;
    }
    uint32_t signature;
    std::memcpy(&signature, sector + KX_MBR_DISK_SIGNATURE_OFFSET, sizeof(signature));
    // For example, 0xFFFFFFF0 plus 0x20 becomes 0x10.
    signature += KX_Random(); // wraps in 32 bits
    std::memcpy(sector + KX_MBR_DISK_SIGNATURE_OFFSET, &signature, sizeof(signature));
    std::memcpy(buffer, sector, KX_MBR_BYTES);
    KX_FREE(sector);
    // Only the direction changes; the 4K flag, the address and the sector count carry over from
    // the read.
    child->Flags = (child->Flags & ~KX_IOC_FLAG_READ) | KX_IOC_FLAG_WRITE;
    child->Status = KX_STATUS_SUCCESS;
    // The chunk cursor is rewound so that the write starts at the buffer's first byte, wherever
    // the read left it.
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->State = KX_TASK_DEVICE_STATE_WRITE;
    child->Callback = KX_BootSignatureDoneWrite;
    KX_StartThroughRoute(child);
}

void KX_BootSignatureDoneWrite(KX_IOC* child)
{
    KX_EndChild(child);
}

} // namespace

// Works on the array named by the IOC and ignores its LBA and sector count, since the target is
// fixed at sector 0.
void KX_UpdateBootSectorSignature(KX_IOC* ioc)
{
    KX_StartOnChild(ioc, KX_BootSignatureDoneGetIoc);
}
