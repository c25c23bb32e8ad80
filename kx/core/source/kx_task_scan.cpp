// Background array scan: when the core is idle each run checks one step (a row of a parity
// array, a chunk otherwise) on every eligible device in turn, with the task engine's check
// drivers over a private transform structure. The position stays in the device, goes to a
// checkpoint sector on the first member every 100 MiB and is read back at load.

#include <cstring>

#include "kx_cache_tag.h"
#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

// Runs in flight: KX_ArrayScan raises it once a run is sure to start, and KX_ArrayScanStop lowers
// it when the run ends.
uint32_t KX_ScansOutstanding;
uint32_t KX_ScansMax = 8;
// The device a run began with. KX_ArrayScanEndVisit ends the run when the next pick comes back to
// it, so one run makes one round.
uint32_t KX_LastDataCheckDevice;
// Shared by all runs, so it only says which device is visited next. The device a run has in hand
// is kept in its own IOC's Device field.
uint32_t KX_ScanCurrentDevice;
uint32_t KX_ScanStepCount;

namespace {

constexpr uint32_t KX_SCAN_STATE_VISIT = 1;
constexpr uint32_t KX_SCAN_STATE_CHECKPOINT = 2;
constexpr uint32_t KX_SCAN_STATE_CHECKPOINT_IO = 3;
constexpr uint32_t KX_SCAN_MAX_VISITS = 256;
// A run stops once fewer data buffers than this are free or clean.
constexpr uint32_t KX_SCAN_MIN_BUFFERS = 64;
// Both sizes are 128 KiB: 256 sectors of 512 bytes, or 32 sectors of 4096 bytes.
constexpr uint32_t KX_SCAN_SECTORS = 256;
constexpr uint32_t KX_SCAN_SECTORS_4K = 32;
// Checkpoint interval: 100 MiB of the device.
constexpr uint64_t KX_SCAN_CHECKPOINT_EVERY = 204800;
// The same 100 MiB in 4K sectors: 25600 * 4096 = 204800 * 512 = 104857600 bytes.
constexpr uint64_t KX_SCAN_CHECKPOINT_EVERY_4K = 25600;

bool KX_SpareAtHand(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SpareCount != 0 || KX_GlobalSpareCount != 0 || device->DistributedSpares != 0;
}

// True means the device gets no step in this visit. A null device, from an empty slot or a handle
// out of range, counts as skipped, so the caller needs no check of its own.
bool KX_ScanSkips(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device == nullptr) {
        return true;
    }
    // A degraded array about to be rebuilt onto a spare is left to the rebuild.
    if (KX_IsLogicalDeviceDegraded(device) && KX_IsRedundant(device) && KX_SpareAtHand(device) &&
        device->SavedTaskKind == KX_TASK_TRANSFORM) {
        return true;
    }
    // Both devices of a Copy pair are left alone while they stay linked, also once the copy has
    // completed: the target's start slot takes the pair's forked writes, and a scan step's end
    // would point it at the failing route.
    if (device->SourceId != 0 && device->TargetId != 0) {
        return true;
    }
    // A step sets both TransformStruct and Activity for its duration, so these two tests also keep
    // a second run off a device that another run is still checking.
    return device->Partner != nullptr || device->TransformStruct != nullptr ||
           device->Activity != 0 || (device->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED) != 0 ||
           (device->TaskStatus == KX_TASK_STATUS_REMOVED && KX_SpareAtHand(device));
}

void KX_ScanPost(uint16_t code, uint32_t value, uint32_t handle)
{
    if (KX_OsServices != nullptr) {
        KX_PostEvent(KX_CurrentAlarmLevel(), code, value, handle, 0, 0, 0, 0, 0, 0);
    } else {
        KX_LogEventToRing(code, value, handle, 0);
    }
}

void KX_ArrayScanVisit(KX_IOC* scan);
void KX_ArrayScanDoneDriver(KX_IOC* scan);
void KX_ArrayScanDoneCheckpoint(KX_IOC* scan);
void KX_ArrayScanEndVisit(KX_IOC* scan);

// Runs when the IOC asked for by KX_ArrayScan has arrived. That one IOC serves all visits of the
// run, and its pParent keeps the caller's IOC to be resumed at the end.
void KX_ArrayScanDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* scan = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    scan->pParent = ioc;
    scan->Timeout = KX_IOC_DEFAULT_TIMEOUT;
    KX_ArrayScanVisit(scan);
}

// Undoes what KX_ArrayScan set up: the count goes down, the scan IOC is freed and the caller's
// saved State and Callback are put back before it is scheduled. The parent is fetched first
// because scan must not be touched after the free.
void KX_ArrayScanStop(KX_IOC* scan)
{
    KX_IOC* ioc = scan->pParent;
    KX_ScansOutstanding -= 1;
    KX_Trace("%s:%d: Decreased KX_ScansOutstanding:0x%X \n", "KX_ArrayScan", __LINE__,
             KX_ScansOutstanding);
    KX_FreeIoc(scan);
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// One step of one device.
void KX_ArrayScanVisit(KX_IOC* scan)
{
    KX_ScanStepCount += 1;
    const uint32_t handle = KX_ScanCurrentDevice;
    KX_CORE_LOGICAL_DEVICE* device =
        handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
    // The run owns a device's scan state only from here on; a skipped device may be in the
    // middle of another run's step, which its end of visit must leave alone.
    scan->Device = 0;
    // With Device still 0, the end of visit finds no device to release and just moves on to the
    // next one.
    if (KX_ScanSkips(device)) {
        KX_ArrayScanEndVisit(scan);
        return;
    }
    const bool is4K = device->SectorIs4K != 0;
    scan->Device = static_cast<uint16_t>(handle);
    scan->Route = 0;
    scan->DeviceKey = {static_cast<uint16_t>(handle), 0};
    scan->Flags = is4K ? KX_IOC_FLAG_4K : 0;
    scan->Flags3 = 0;
    scan->SectorCount = is4K ? KX_SCAN_SECTORS_4K : KX_SCAN_SECTORS;
    scan->Status = KX_STATUS_SUCCESS;
    // If this fails, the device is not yet marked as scanning, so KX_ArrayScanEndVisit releases
    // nothing and the run goes on without this step.
    auto* transform = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(sizeof(KX_TRANSFORM_STRUCT)));
    if (transform == nullptr) {
        KX_ArrayScanEndVisit(scan);
        return;
    }
    std::memset(static_cast<void*>(transform), 0, sizeof(KX_TRANSFORM_STRUCT));
    // The set-up takes the device as its own partner: the check reads and compares the
    // device against itself.
    transform->Kind = KX_TASK_CHECK;
    // From here the device is claimed: KX_ScanSkips turns other runs away until
    // KX_ArrayScanEndVisit clears Activity and TransformStruct again.
    KX_StoreActivity(device, KX_TASK_STATUS_SCANNING);
    device->TransformStruct = transform;
    transform->Partner = device;
    KX_InitProtectRegionWith(device, device);
    // Kind and Partner were needed only for the set-up call. Partner must not stay pointed at the
    // device itself while the check runs.
    transform->Kind = 0;
    transform->Partner = nullptr;
    device->StartIo = KX_StartGenericIoSlot;

    // A position loaded by KX_AcceptScanCheckpoint has not been compared with the capacity, so one
    // at or past the end restarts the pass here.
    if (device->ArrayScanStart >= device->Capacity) {
        device->ArrayScanStart = 0;
    }
    // A row of a parity array holds one chunk less of data than it has members. With 5 members and
    // 128-sector chunks the step is 128 * 4 = 512 sectors; other arrays advance by the single
    // chunk.
    uint64_t step = transform->ChunkSectors;
    if (device->RaidClass == KX_RAID_CLASS_PARITY && transform->TargetMembers > 1) {
        step *= transform->TargetMembers - 1;
    }
    // Either fallback is 64 KiB: 16 sectors of 4096 bytes or 128 of 512.
    if (step == 0) {
        // No geometry came out of the set-up: one unit keeps the scan moving.
        step = is4K ? 16 : 128;
    }
    // ArrayScanStart moves on before the check is started, so from now on it names the next step,
    // while Position keeps the one being checked. A checkpoint written after the check therefore
    // resumes behind it.
    transform->Position = device->ArrayScanStart;
    device->ArrayScanStart += step;
    // Only a step at sector 0 opens a new pass. A scan resumed from a checkpoint in mid-device
    // carries on with the pass number it loaded.
    if (transform->Position == 0) {
        device->ScanPasses += 1;
        device->ScanProgress = 0;
        KX_ScanPost(KX_EVENT_SCAN_PASS_START, device->ScanPasses, handle);
    }
    // The last step may reach past the end, so the value is capped to keep progress at 100 or
    // less. With capacity 1000 and the next start at 1024, the cap gives 1000 and thus 100
    // percent.
    const uint64_t at =
        device->ArrayScanStart < device->Capacity ? device->ArrayScanStart : device->Capacity;
    const uint32_t progress = static_cast<uint32_t>(at * 100 / device->Capacity);
    // An event is posted only when the whole percentage changes, not on each step.
    if (progress != device->ScanProgress) {
        device->ScanProgress = progress;
        KX_ScanPost(KX_EVENT_SCAN_PROGRESS, progress, handle);
    }
    scan->Lba = transform->Position;
    // State and Callback have to be in place before the driver starts, since its completion comes
    // back through them to KX_ArrayScanDoneDriver.
    scan->State = KX_TRANSFORM_STATE_DRIVER_DONE;
    scan->Callback = KX_ArrayScanDoneDriver;
    if (device->RaidClass == KX_RAID_CLASS_PARITY) {
        KX_Raid5NextRegion(scan);
    } else {
        KX_CheckNextRegion(scan);
    }
}

// Runs after the check of one step. It closes the pass if the end was reached, writes a checkpoint
// if one is due and then ends the visit.
void KX_ArrayScanDoneDriver(KX_IOC* scan)
{
    // The slot is read again because the device may have gone while the check was running. In that
    // case the end of visit also finds nothing to release.
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[scan->Device & 0xFF];
    if (device == nullptr) {
        KX_ArrayScanEndVisit(scan);
        return;
    }
    const uint32_t handle = device->Id.DeviceHandle.Internal;
    // Wrapping to 0 here makes the next visit of this device open a new pass.
    if (device->ArrayScanStart >= device->Capacity) {
        device->ArrayScanStart = 0;
        scan->Lba = 0;
        KX_ScanPost(KX_EVENT_SCAN_PASS_DONE, device->ScanPasses, handle);
    }
    const uint64_t every =
        device->SectorIs4K != 0 ? KX_SCAN_CHECKPOINT_EVERY_4K : KX_SCAN_CHECKPOINT_EVERY;
    // The position must be an exact multiple of the interval: with 128-sector steps that is every
    // 1600 steps. Position 0 also qualifies, so the wrap at the end of a pass is saved too.
    if (device->base_type != KX_LEVEL_LEGACY && device->ArrayScanStart % every == 0) {
        scan->State = KX_SCAN_STATE_CHECKPOINT;
        scan->Callback = KX_ArrayScanDoneCheckpoint;
        // KX_CheckpointDoneGetIoc takes the direction from these flags. Status is reset below so
        // that the result of the check is not carried into the checkpoint.
        scan->Flags = (scan->Flags & KX_IOC_FLAG_4K) | KX_IOC_FLAG_WRITE;
        scan->SectorCount = 1;
        scan->Status = KX_STATUS_SUCCESS;
        KX_ArrayScanCheckpointIo(scan);
        return;
    }
    KX_ArrayScanEndVisit(scan);
}

// The outcome of the write is not looked at: a lost checkpoint does not stop the scan, which goes
// on from the position held in the device.
void KX_ArrayScanDoneCheckpoint(KX_IOC* scan)
{
    KX_ArrayScanEndVisit(scan);
}

// Every visit ends here, whether it was skipped, failed to start or ran its step. It releases the
// device if this run claimed it, then picks the next device or stops the run.
void KX_ArrayScanEndVisit(KX_IOC* scan)
{
    // The device this run stepped, not the shared current device: several runs may be out.
    const uint32_t handle = scan->Device & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    // Device is 0 after a skip, and Activity is not SCANNING if the transform could not be
    // allocated. Both cases leave the device as it was.
    if (device != nullptr && device->Activity == KX_TASK_STATUS_SCANNING) {
        KX_Trace("%s:%d: BAS end: %d pIoc:%p p_core_logical_device:%p %u\n", "KX_ArrayScan",
                 __LINE__, handle, scan, device, static_cast<uint32_t>(device->ArrayScanStart));
        KX_FREE(device->TransformStruct);
        device->StartIo = KX_RouteFailSlot;
        device->TransformStruct = nullptr;
        KX_StoreActivity(device, 0);
        // A pause or shutdown that came in during the step waits on this chain. It is released
        // only now that the device is idle, and is detached from the device before it is
        // scheduled.
        if ((device->TaskControl & KX_TASK_CONTROL_SCAN_PAUSED) != 0 &&
            device->ShutdownIoc != nullptr) {
            KX_Trace("%s:%d: starting up waiting shutdown/pause IOCs\n", "KX_ArrayScan", __LINE__);
            KX_IOC* chain = device->ShutdownIoc;
            device->ShutdownIoc = nullptr;
            KX_ScheduleCallbackShutdownIoc(chain);
        }
    }
    // Clean cache lines count along with the free buffers. A sum of 63 ends the run, 64 lets it go
    // on.
    const uint32_t buffers = KX_FreeBufferCount + KX_CacheCleanLineBuffers();
    if (buffers < KX_SCAN_MIN_BUFFERS) {
        KX_Trace("%s:%d: Exit, warning - less free_buffers(0x%X), than required (0x%X) \n",
                 "KX_ArrayScan", __LINE__, buffers, KX_SCAN_MIN_BUFFERS);
        KX_ArrayScanStop(scan);
        return;
    }
    // The run ends when there is no eligible device, when the round is complete or when the visit
    // limit is passed. If it began with device 2 and the picks come as 3, 1, 2, it stops at the
    // second 2.
    KX_ScanCurrentDevice = KX_NextScanLogicalDevice();
    if (KX_ScanCurrentDevice != 0 && KX_ScanCurrentDevice != KX_LastDataCheckDevice &&
        KX_ScanStepCount <= KX_SCAN_MAX_VISITS) {
        KX_Trace("%s:%d: Exit, NOT KX_LastDataCheckDevice(%d) \n", "KX_ArrayScan", __LINE__,
                 KX_LastDataCheckDevice);
        scan->State = KX_SCAN_STATE_VISIT;
        scan->Callback = KX_ArrayScanVisit;
        KX_ScheduleCallback(scan);
        return;
    }
    KX_Trace("%s:%d: Exit, KX_LastDataCheckDevice(%d) \n", "KX_ArrayScan", __LINE__,
             KX_LastDataCheckDevice);
    KX_ArrayScanStop(scan);
}

// ---------------------------------------------------------------------------------------
// Checkpoint sector

void KX_CheckpointDoneGetIoc(KX_IOC* ioc);
void KX_CheckpointDoneGetBuffer(KX_IOC* child);
void KX_CheckpointDoneIo(KX_IOC* child);

// Counterpart of KX_ArrayScanCheckpointIo: gives the caller back the State and Callback saved
// there. All paths of the checkpoint I/O end here, after the child has been freed.
void KX_CheckpointResume(KX_IOC* ioc)
{
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

// Uses the pointer cached in the IOC if it is flagged as valid, otherwise looks the handle up.
// Returns null for handle 0, a handle out of range or an empty slot, which the caller has to
// handle.
KX_CORE_LOGICAL_DEVICE* KX_CheckpointDevice(const KX_IOC* ioc)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0 && ioc->pLogicalDevice != nullptr) {
        return ioc->pLogicalDevice;
    }
    const uint32_t handle = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

// Turns the new child into a one-sector transfer in the metadata area. A read goes straight out,
// while a write first needs a buffer of its own.
void KX_CheckpointDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    KX_CORE_LOGICAL_DEVICE* device = KX_CheckpointDevice(ioc);
    KX_AimChildAt(child, ioc, ioc->DeviceKey, device);
    child->WorkLba = 0;
    child->SectorCount = 1;
    child->Flags = (ioc->Flags & (KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE)) |
                   KX_IOC_FLAG_SCAN_CHECKPOINT |
                   (device != nullptr && device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 =
        KX_IOC_FLAG3_METADATA_AREA | (device != nullptr ? KX_IOC_FLAG3_CACHED_DEVICE : 0);
    // Without a device there is nothing to transfer, so the caller is resumed at once.
    if (device == nullptr) {
        KX_FreeIoc(child);
        KX_CheckpointResume(ioc);
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) == 0) {
        // A read lands in the caller's buffer, which the configuration load checks.
        child->Chunk = ioc->Chunk;
        // If the caller's current chunk is the one embedded in its IOC, the child must point at
        // its own copy instead. A chunk outside the IOC can be shared as it is.
        child->pCurrentChunk =
            ioc->pCurrentChunk == &ioc->Chunk ? &child->Chunk : ioc->pCurrentChunk;
        child->ChunkIndex = ioc->ChunkIndex;
        child->ChunkOffset = ioc->ChunkOffset;
        child->Callback = KX_CheckpointDoneIo;
        KX_StartDirectIo(child);
        return;
    }
    // Tells KX_CheckpointDoneIo to free the buffer. Reads go without this flag, because their
    // buffer belongs to the caller.
    child->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
    child->Chunk.EntryCount = 1;
    child->Chunk.pNext = nullptr;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Callback = KX_CheckpointDoneGetBuffer;
    KX_GetDataMemoryBlocking(child, &child->Chunk, 1, 0, nullptr);
}

// Fills the sector once the buffer has been granted. If the buffer or the record is not to be had,
// everything obtained so far is given back and the caller resumes without a write.
void KX_CheckpointDoneGetBuffer(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    auto* record = static_cast<KX_SCAN_CHECKPOINT*>(KX_MALLOC(sizeof(KX_SCAN_CHECKPOINT)));
    if (child->Status != KX_STATUS_SUCCESS || record == nullptr) {
        if (record != nullptr) {
            KX_FREE(record);
        }
        KX_FreeIocBuffers(child);
        KX_FreeIoc(child);
        KX_CheckpointResume(ioc);
        return;
    }
    KX_BuildScanCheckpoint(device, record);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(child->Chunk.Entry[0].Address);
    const uint32_t sector = device->SectorIs4K != 0 ? 4096u : 512u;
    // The whole sector is cleared first, as the record is copied only over its beginning and the
    // rest would otherwise carry old buffer contents to disk.
    KX_OsServices->ZeroMemory(buffer, child->Chunk.MemoryId, sector);
    KX_OsServices->CopyMemory(buffer, record, child->Chunk.MemoryId, KX_OsServices->GlobalMemoryId,
                              sizeof(KX_SCAN_CHECKPOINT));
    KX_FREE(record);
    child->Callback = KX_CheckpointDoneIo;
    KX_StartDirectIo(child);
}

void KX_CheckpointDoneIo(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    KX_FreeIoc(child);
    KX_CheckpointResume(ioc);
}

} // namespace

void KX_BuildScanCheckpoint(const KX_CORE_LOGICAL_DEVICE* device, KX_SCAN_CHECKPOINT* record)
{
    // The checksum runs over the whole structure past its first 8 bytes, so bytes not set below
    // must have a fixed value too.
    std::memset(record, 0, sizeof(*record));
    record->DeviceId = device->Id.DeviceID;
    record->DeviceHandle = device->Id.DeviceHandle.Internal;
    record->DeviceRoute = device->Id.DeviceHandle.Route;
    // The identity word follows the device key in the id: its first two bytes.
    record->IdentityBytes[0] = device->Id.Flags;
    record->IdentityBytes[1] = device->Id.SubFlags;
    record->ScanPosition = device->ArrayScanStart;
    record->Passes = device->ScanPasses;
    record->One = 1;
    // Has to come last, after all fields it covers. The first 8 bytes are left out because they
    // hold the checksum itself; KX_AcceptScanCheckpoint computes it over the same range.
    record->Checksum =
        KX_MetaChecksum(reinterpret_cast<const uint8_t*>(record) + 8, sizeof(*record) - 8);
}

// Takes over a saved position and pass count, and returns false with the device unchanged if the
// sector is missing, too short, damaged or written for another device id.
bool KX_AcceptScanCheckpoint(KX_CORE_LOGICAL_DEVICE* device, const void* sector, uint32_t bytes)
{
    if (device == nullptr || sector == nullptr || bytes < sizeof(KX_SCAN_CHECKPOINT)) {
        return false;
    }
    KX_SCAN_CHECKPOINT record;
    std::memcpy(&record, sector, sizeof(record));
    const uint64_t checksum =
        KX_MetaChecksum(reinterpret_cast<const uint8_t*>(&record) + 8, sizeof(record) - 8);
    if (checksum != record.Checksum || record.DeviceId != device->Id.DeviceID) {
        return false;
    }
    device->ArrayScanStart = record.ScanPosition;
    device->ScanPasses = record.Passes;
    return true;
}

// The caller sets State, Callback and the direction in Flags before calling, as the first two are
// saved here and restored at the end. The saved pair of the run itself is in the parent IOC, so it
// is not overwritten.
void KX_ArrayScanCheckpointIo(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_SCAN_STATE_CHECKPOINT_IO;
    ioc->Callback = KX_CheckpointDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// Starts one run on behalf of the caller's IOC. The caller's Callback is scheduled in every case,
// either at once when no run starts or from KX_ArrayScanStop when the run is over.
void KX_ArrayScan(KX_IOC* ioc)
{
    if (KX_ScansOutstanding > KX_ScansMax) {
        KX_Trace("%s:%d: Exit, error - KX_ScansOutstanding(0x%X) more than KX_ScansMax \n",
                 "KX_ArrayScan", __LINE__, KX_ScansOutstanding);
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_ScanStepCount = 0;
    KX_ScanCurrentDevice = KX_NextScanLogicalDevice();
    KX_LastDataCheckDevice = KX_ScanCurrentDevice;
    if (KX_ScanCurrentDevice == 0) {
        KX_Trace("%s:%d: Exit, KX_CORE_STATE_START \n", "KX_ArrayScan", __LINE__);
        KX_ScheduleCallback(ioc);
        return;
    }
    // Counted only after the early exits, since those do not pass through KX_ArrayScanStop, where
    // the count is taken back.
    KX_ScansOutstanding += 1;
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_SCAN_STATE_VISIT;
    ioc->Callback = KX_ArrayScanDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
