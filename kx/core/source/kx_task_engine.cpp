// The task machine: one background task walks its device region by region. Each region is
// chosen and logged and its host I/O drained under the configuration write lock; the lock is
// dropped, the region is flushed out of the cache, paced, and handed to the region driver of
// the task's kind. At the end the pair is resolved and the configuration written.
//
// Two blocks take part: the starter's block (KX_StartTransform's), parked from the task's
// start to its end, and the task block, its child, on which the machine runs.
#include <cstring>

#include "kx_config_discovery_neighbours.h"
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"

namespace {

// A Check Bitmap passes over clean regions without I/O; after this many it yields the
// processor (keeping its lock) and goes on from the ready queue.
constexpr uint32_t KX_CLEAN_REGION_BURST = 4096;
// While the core is stopped, a region marked as delayed looks again at this interval instead of
// starting its driver.
constexpr uint32_t KX_RESTART_DELAY_STEP_MS = 1000;
// Wait before a removed parity task gives up its partner while an NVMe removal is pending.
constexpr uint32_t KX_REMOVE_SETTLE_MS = 300;
// Poll period of a region waiting for an UNMAP's hold over it to end.
constexpr uint32_t KX_UNMAP_HOLD_WAIT_MS = 1;
// The disk flags a legacy disk takes when its Transform has made it a member.
constexpr uint32_t KX_LEGACY_MEMBER_DISK_FLAGS = 28;

void KX_TransformStage(KX_IOC* task);

// The handle comes from the starter's key because the task block's own key is pointed elsewhere
// during some steps, such as at the target of a Copy. The parent must be set, so this cannot be
// used on a block that has none.
uint32_t KX_TaskHandle(const KX_IOC* task)
{
    return task->pParent->DeviceKey.Internal & 0xFF;
}

// Looks the slot up afresh on every call. KX_TransformUpdateDriver puts the partner into the slot
// and frees the old device, so a pointer kept from before that step must not be used after it. The
// result is null for an empty slot.
KX_CORE_LOGICAL_DEVICE* KX_TaskDevice(const KX_IOC* task)
{
    return KX_LogicalDevices[KX_TaskHandle(task)];
}

// The task block addresses the device again: its number for the cache flush, its key for
// the locks and the I/O of the drivers.
void KX_PointAtDevice(KX_IOC* task, uint32_t handle)
{
    task->Device = static_cast<uint16_t>(handle);
    task->Route = 0;
    task->DeviceKey = {static_cast<uint16_t>(handle), 0};
}

// The next stage is picked from State when the callback runs, so State has to be set before the
// block is scheduled. After this call the caller should return without touching the task.
void KX_ContinueAt(KX_IOC* task, uint32_t state)
{
    task->State = state;
    task->Callback = KX_TransformStage;
    KX_ScheduleCallback(task);
}

// A code of 0 means the task kind has no event for that moment, and nothing is posted.
void KX_PostTaskEvent(uint16_t code, uint32_t handle)
{
    if (code != 0) {
        KX_PostEvent(KX_CurrentAlarmLevel(), code, handle, 0, 0, 0, 0, 0, 0, 0);
    }
}

KX_CORE_LOGICAL_DEVICE* KX_CopyLinkDevice(const KX_CORE_LOGICAL_DEVICE* device)
{
    // The saved kind is looked at too, because the active kind may already be cleared when the end
    // of the task still has to reach the other side of the copy.
    return device->TaskKind == KX_TASK_COPY || device->SavedTaskKind == KX_TASK_COPY
               ? device->CopyPartner
               : nullptr;
}

// The value goes to the device, its partner and the copy's other side, so every device the task
// works on shows the same activity. KX_RunningTaskCount reads this field to decide the pace of
// NVMe arrays.
void KX_SetActivity(KX_CORE_LOGICAL_DEVICE* device, uint32_t activity)
{
    device->Activity = activity;
    if (device->Partner != nullptr) {
        device->Partner->Activity = activity;
    }
    KX_CORE_LOGICAL_DEVICE* link = KX_CopyLinkDevice(device);
    if (link != nullptr) {
        link->Activity = activity;
    }
}

// The region chosen becomes the protect zone of the router and the drain region.
void KX_SetCurrentRegion(KX_CORE_LOGICAL_DEVICE* device, KX_TRANSFORM_STRUCT* transform,
                         uint64_t start, uint32_t sectors)
{
    // The same range is kept three times: in the transform structure, as the range to drain and as
    // the router's protect zone. They have to change together, or host I/O would be held for one
    // range while another is being worked on.
    transform->ProtectRegionStart = start;
    transform->ProtectRegionSectorCount = sectors;
    device->DrainRegionStart = start;
    device->DrainRegionSectors = sectors;
    device->ProtectFirstSector = start;
    device->ProtectSectorCount = sectors;
}

bool KX_SameLevelAndUnit(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b)
{
    return a->base_type == b->base_type && a->SectorIs4K == b->SectorIs4K;
}

// Whether the region ahead moves no data: the partner keeps the device's layout there, or it
// lies past everything the device holds.
bool KX_RegionMovesNoData(const KX_CORE_LOGICAL_DEVICE* device,
                          const KX_CORE_LOGICAL_DEVICE* partner,
                          const KX_TRANSFORM_STRUCT* transform)
{
    const uint32_t flags = partner->TransformFlags;
    const uint64_t start = transform->ProtectRegionStart;
    const bool partnerPlain = partner->base_type == KX_LEVEL_VOLUME || KX_IsRaid0(partner);
    if ((flags & (KX_TRANSFORM_KEEP_LAYOUT_ALL | KX_TRANSFORM_KEEP_LAYOUT_TARGET)) != 0) {
        return true;
    }
    // With the source's layout kept, a plain partner of the same level and sector unit needs no
    // move at all. Other levels need a NORMAL device and a region that ends below its capacity:
    // with a capacity of 1000 and a start of 800, 100 sectors end at 900 and pass, while 200 end
    // at 1000 and do not.
    if ((flags & KX_TRANSFORM_KEEP_LAYOUT_SOURCE) != 0) {
        if (KX_SameLevelAndUnit(device, partner)) {
            if (partnerPlain) {
                return true;
            }
            return device->State == KX_LD_STATE_NORMAL && start < device->Capacity &&
                   start + transform->NextRegionSectors < device->Capacity;
        }
        // Turning a mirror into a volume needs no move, since one copy already holds the data in
        // the volume's order.
        return KX_IsRaid1(device) && partner->base_type == KX_LEVEL_VOLUME;
    }
    // Without a layout flag, just a plain partner qualifies, and then from the sector where the
    // old device ends. A level with redundancy still needs its driver there.
    return partnerPlain && start >= device->Capacity;
}

// ---------------------------------------------------------------------------------------
// Start

void KX_TransformGranted(KX_IOC* starter)
{
    // Takes the block allocated for the starter and makes it the task block. From here the starter
    // stays parked, and KX_TransformEnd wakes it.
    KX_IOC* task = starter->pChildSlot;
    starter->pChildSlot = nullptr;
    if (task == nullptr) {
        // No block at all: the task never ran, so the start is undone as an end would be.
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[starter->DeviceKey.Internal & 0xFF];
        if (device != nullptr) {
            KX_FreeLogicalTransformStruct(device);
            KX_SetActivity(device, 0);
        }
        starter->Status = KX_STATUS_NO_MEMORY;
        // The caller's state and callback were parked by KX_TransformLogicalDevice. They are put
        // back before scheduling so that the caller sees the failure, not another stage of the
        // machine.
        starter->State = starter->ReturnState;
        starter->Callback = starter->pSavedCallback;
        KX_ScheduleCallback(starter);
        return;
    }
    // The parent link comes first, because KX_TaskHandle and all stages that use it find the
    // device through it.
    task->pParent = starter;
    KX_PointAtDevice(task, starter->DeviceKey.Internal & 0xFF);
    task->Flags = starter->Flags & KX_IOC_FLAG_4K;
    if ((starter->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) != 0) {
        // The task outlives the request that started it: the lock the request holds through
        // its parent is given up now rather than held across every region.
        KX_ReleaseConfigWriteLock(starter, __LINE__);
    }
    // The buffer fetched below stays with the task block for the whole task. Each region's disk
    // log is built in it, and KX_TransformEnd gives it back.
    task->Flags3 |= KX_IOC_FLAG3_OWNS_BUFFERS;
    task->State = KX_TRANSFORM_STATE_ALLOC_BUFFER_DONE;
    task->Callback = KX_TransformStage;
    KX_GetDataMemoryBlocking(task, &task->Chunk, 1, 0, nullptr);
}

// Entered once when the buffer request returns and again directly from KX_TransformBetween for
// each later region. It takes the lock under which the next region is selected, logged and
// drained.
void KX_TransformLock(KX_IOC* task)
{
    // The status alone is not enough: an empty chunk shows that it was this buffer that could not
    // be had.
    if (task->Status == KX_STATUS_NO_MEMORY && task->Chunk.EntryCount == 0) {
        // The task-log buffer could not be had: end before the first region.
        KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
        if (device != nullptr) {
            device->TaskStatus = KX_TASK_STATUS_FAILED;
        }
        // KX_TransformDone takes the lock itself, so the stage can be entered from here, where no
        // lock is held yet.
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
        return;
    }
    task->Chunk.Kind = KX_SG_KIND_POOL;
    task->Flags2 |= KX_IOC_FLAG2_PAUSE_DEVICE;
    task->State = KX_TRANSFORM_STATE_SELECT;
    task->Callback = KX_TransformStage;
    KX_GetConfigWriteLock(task, 1);
}

// ---------------------------------------------------------------------------------------
// Region selection (lock held)

void KX_TransformSelect(KX_IOC* task)
{
    // Chooses the next region under the lock. It leaves either for the memory log with the lock
    // still held, or for the end of the task with the lock released.
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    KX_TRANSFORM_STRUCT* transform = device != nullptr ? device->TransformStruct : nullptr;
    // The pair or its structure is gone, so there is nothing to walk. The lock is released first
    // because KX_TransformDone asks for it again.
    if (transform == nullptr || device->Partner == nullptr) {
        KX_ReleaseConfigWriteLock(task, __LINE__);
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
        return;
    }
    KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    const uint32_t kind = transform->Kind;
    for (uint32_t skipped = 0;; ++skipped) {
        if (skipped == KX_CLEAN_REGION_BURST) {
            KX_ContinueAt(task, KX_TRANSFORM_STATE_SELECT);
            return;
        }
        KX_TransformNextRegion(task);
        // The mark belongs to one region. Left set, it would make the next region count as one
        // that moves nothing.
        task->Flags3 &= ~KX_IOC_FLAG3_NO_MOVE;
        if (partner->Bitmap != nullptr && kind == KX_TASK_CHECK_BITMAP) {
            // The end is reached when the end bit stands alone in TaskControl and no sectors
            // remain in the zone. It has to be tested before the range, or the loop would look at
            // a region that does not exist.
            if (device->TaskControl == KX_TASK_CONTROL_AT_END && device->ProtectSectorCount == 0) {
                device->TaskStatus = KX_TASK_STATUS_COMPLETED;
                KX_ReleaseConfigWriteLock(task, __LINE__);
                KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
                return;
            }
            // KX_BitmapTestRange takes its device and range from the block. The partner is named
            // because its bitmap is the one tested.
            task->pLogicalDevice = partner;
            task->WorkLba = transform->NextRegionStart;
            task->SectorCount = transform->NextRegionSectors;
            if (KX_BitmapTestRange(task) == 0) {
                // Nothing was written there since the last check: pass it by.
                KX_SetCurrentRegion(device, transform, transform->NextRegionStart,
                                    transform->NextRegionSectors);
                // The position moves over the clean region as if its driver had run: a start of
                // 8192 with 2048 sectors leaves it at 10240. The next turn of the loop then
                // chooses from there.
                transform->Position = transform->NextRegionStart + transform->NextRegionSectors;
                continue;
            }
            break;
        }
        // With a bitmap on the partner, each flush region is marked before the logs are written.
        // The layout test below is not needed for it.
        if (partner->Bitmap != nullptr && kind == KX_TASK_FLUSH_BITMAP) {
            task->Flags3 |= KX_IOC_FLAG3_NO_MOVE;
            task->Lba = transform->ProtectRegionStart;
            KX_ContinueAt(task, KX_TRANSFORM_STATE_MEMORY_LOG);
            return;
        }
        break;
    }
    // The mark alone does not skip the driver. KX_TransformPace skips it when the partner also
    // carries a keep-layout flag; otherwise the driver still runs with the mark set.
    if (KX_RegionMovesNoData(device, partner, transform)) {
        task->Flags3 |= KX_IOC_FLAG3_NO_MOVE;
        task->Lba = transform->ProtectRegionStart;
    }
    KX_ContinueAt(task, KX_TRANSFORM_STATE_MEMORY_LOG);
}

// Host I/O in flight inside the region is counted; the regional routes hold new I/O that
// overlaps it and count the old down, and the last one calls the task block back.
void KX_TransformDrain(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // A new region first releases the I/O held for the one before. A resumed task takes the second
    // branch once and sets its zone up without that release. In any other case the zone is already
    // in place, so the stage neither drains nor paces again.
    if (transform->NewRegion == 1) {
        KX_ResumeHeldRegionIo(task);
    } else if (transform->Resumed == 1) {
        transform->Resumed = 0;
    } else {
        transform->PaceState = KX_PACE_NONE;
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DRAINED);
        return;
    }
    // Tells KX_TransformPace that this region still has its delay to come.
    transform->PaceState = KX_PACE_WAITING;
    KX_SetCurrentRegion(device, transform, transform->NextRegionStart,
                        transform->NextRegionSectors);
    transform->NewRegion = 0;

    uint64_t sectors = transform->ProtectRegionSectorCount;
    // A region marked as the whole device is turned into a real count up to the partner's end: a
    // capacity of 1000 and a start of 200 give 800. The count is kept below the marker so that it
    // is not taken for the whole device again, and a start past the end gives 0.
    if (sectors == KX_IOC_WHOLE_DEVICE) {
        const uint64_t end = device->Partner != nullptr ? device->Partner->Capacity : 0;
        sectors = end > transform->ProtectRegionStart ? end - transform->ProtectRegionStart : 0;
        sectors = sectors < KX_IOC_WHOLE_DEVICE ? sectors : KX_IOC_WHOLE_DEVICE - 1;
    }
    const KX_DEVICE_HANDLE key = {static_cast<uint16_t>(handle), 0};
    // An empty range has nothing in flight, so the count is not asked for.
    const uint32_t inFlight = sectors == 0
                                  ? 0
                                  : KX_CountOverlappingIos(&key, transform->ProtectRegionStart,
                                                           static_cast<uint32_t>(sectors));
    KX_RouteThroughRegionHold(handle);
    device->RegionStartedIo = inFlight;
    // The block that the last counted I/O will call back. Its state and callback are set before
    // KX_FinishRegionDrainStart, since the drain may end at once when nothing was in flight.
    device->drainIoc = task;
    task->StartTick = KX_Ticks;
    task->State = KX_TRANSFORM_STATE_DRAINED;
    task->Callback = KX_TransformStage;
    KX_FinishRegionDrainStart(task, device, handle);
}

// ---------------------------------------------------------------------------------------
// Between drain and driver (lock given up)

bool KX_IsLegacyDiskStill(const KX_CORE_LOGICAL_DEVICE* device, KX_CORE_PHYSICAL_DEVICE** disk)
{
    // The empty-device test comes before the first element is read. The disk pointer may be filled
    // in even when the answer is false, so it is to be used just when the answer is true.
    if (device->base_type != KX_LEVEL_LEGACY || device->first_count == 0 ||
        device->second_count == 0) {
        return false;
    }
    const KX_CORE_LOGICAL_ELEMENT* first = KX_Element(device, 0, 0);
    *disk = KX_FindPhysicalDeviceByHandle(first->Disk.DeviceHandle.Internal,
                                          first->Disk.DeviceHandle.Route);
    return *disk != nullptr && (*disk)->Type == KX_PD_TYPE_LEGACY;
}

// Leaves the locked part of the region's path. What follows, the flush, the pacing and the driver,
// runs without the configuration lock.
void KX_TransformDrained(KX_IOC* task)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // A drain that timed out is traced and the task goes on. The bit is cleared so that the next
    // region does not report it again.
    if ((device->TaskControl & KX_TASK_CONTROL_TIMED_OUT) != 0) {
        device->TaskControl &= ~KX_TASK_CONTROL_TIMED_OUT;
        KX_Trace("KX_TransformLogicalDevice: KX_DrainLogicalNextRegion timeout, logical sector "
                 "start % I64 x, sector start % I64 x, sector count %d\n",
                 transform->Position, transform->ProtectRegionStart,
                 transform->ProtectRegionSectorCount);
    }
    KX_ReleaseConfigWriteLock(task, __LINE__);
    if (KX_TransformAtEnd(task)) {
        device->TaskStatus = KX_TASK_STATUS_COMPLETED;
        KX_CORE_PHYSICAL_DEVICE* disk = nullptr;
        if (transform->Kind == KX_TASK_TRANSFORM && KX_IsLegacyDiskStill(device, &disk)) {
            // The passed-through disk becomes a member disk: it gets our boot record and
            // metadata before the new layout is written into the configuration.
            disk->DiskFlags = KX_LEGACY_MEMBER_DISK_FLAGS;
            disk->Flags = 0;
            // The boot record is written to the disk itself, so the block is aimed at it for this
            // one step. KX_TransformDone points it back at the device.
            task->Device = disk->Id.DeviceHandle.Internal;
            task->Route = disk->Id.DeviceHandle.Route;
            task->State = KX_TRANSFORM_STATE_DONE;
            task->Callback = KX_TransformStage;
            KX_WriteKestraneBootRecord(task);
            return;
        }
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
        return;
    }
    // When a region is worked in rows, the flush is done at stripe 0. Later stripes go straight to
    // pacing, since they lie in the region already flushed.
    if ((device->TransformFlags & KX_TRANSFORM_BY_ROWS) != 0 && transform->CurrentStripe != 0) {
        KX_ContinueAt(task, KX_TRANSFORM_STATE_PACE);
        return;
    }
    // The flush takes its range from the block, so the region is copied there first.
    task->WorkLba = transform->ProtectRegionStart;
    task->Lba = transform->ProtectRegionStart;
    task->SectorCount = transform->ProtectRegionSectorCount;
    task->State = KX_TRANSFORM_STATE_PACE;
    task->Callback = KX_TransformStage;
    KX_CacheFlushLogicalDevice(task);
}

// Counts the slots whose device shows a running activity, from handle 1 on. A Copy between two
// devices with slots of their own sets the activity on both, so it adds two.
uint32_t KX_RunningTaskCount(void)
{
    uint8_t running = 0; // counted in 8 bits
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && device->Activity == KX_TASK_STATUS_RUNNING) {
            running = static_cast<uint8_t>(running + 1);
        }
    }
    return running;
}

// Decides whether the region needs a driver at all and, if so, how long it waits first. Both
// shortcuts set DriverStatus themselves: no driver runs, so KX_TransformDriverDone would otherwise
// read the value of an earlier region.
void KX_TransformPace(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // Kept in seconds; its counterpart is taken when the driver returns.
    transform->RegionStartTick = KX_SecondsCount;
    const bool noMove = (task->Flags3 & KX_IOC_FLAG3_NO_MOVE) != 0;
    if (noMove && (device->Partner->TransformFlags & KX_TRANSFORM_KEEP_LAYOUT_MASK) != 0) {
        // The position moves past the region here because no driver will do it.
        transform->Position = transform->ProtectRegionStart + transform->ProtectRegionSectorCount;
        transform->DriverStatus = KX_STATUS_SUCCESS;
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DRIVER_DONE);
        return;
    }
    // The whole task moves no data, so a single step carries the position to the device's capacity
    // instead of walking the regions.
    if ((device->TransformFlags & KX_TRANSFORM_NO_DATA_MOVE) != 0) {
        task->Flags3 |= KX_IOC_FLAG3_NO_MOVE;
        transform->Position = device->Capacity;
        transform->DriverStatus = KX_STATUS_SUCCESS;
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DRIVER_DONE);
        return;
    }
    // The delay applies once for a freshly drained region. It is left out when the core is
    // stopped, and when this region has already had it.
    if (transform->PaceState != KX_PACE_WAITING || KX_CoreStopped != 0) {
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DRIVER);
        return;
    }
    transform->PaceState = KX_PACE_DELAYED;
    task->State = KX_TRANSFORM_STATE_DRIVER;
    task->Callback = KX_TransformStage;
    // An NVMe array waits longer the more tasks are running, while other devices go by their own
    // priority.
    const uint32_t delay = KX_IsNvmeArray(handle) ? KX_NvmeTaskDelay(KX_RunningTaskCount())
                                                  : KX_PriorityDelay(device->Priority);
    KX_DelayIoc(task, delay);
}

void KX_TransformRunDriver(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // A task marked as delayed does not start its region until the core runs again. The block
    // comes back to this same stage after each step, and the mark is dropped once the wait is
    // over.
    if ((device->TaskControl & KX_TASK_CONTROL_IN_DELAY) != 0) {
        if (KX_CoreStopped != 0) {
            KX_Trace("KX_TransformLogicalDevice: Logical Device %d - restart not complete yet, "
                     "continue delay\n",
                     handle);
            transform->PaceState = KX_PACE_DELAYED;
            task->State = KX_TRANSFORM_STATE_DRIVER;
            task->Callback = KX_TransformStage;
            KX_DelayIoc(task, KX_RESTART_DELAY_STEP_MS);
            return;
        }
        KX_Trace("KX_TransformLogicalDevice: Logical Device %d - continue transform\n", handle);
        device->TaskControl &= ~KX_TASK_CONTROL_IN_DELAY;
    }
    // An UNMAP trimming a mirror's copies one after another holds its range: rows read from
    // one copy and written to another across its TRIMs would leave the copies different. The
    // region starts once the hold ends; the UNMAP waits only for a region already running.
    if (KX_UnmapHoldsTaskRegion(handle, transform->ProtectRegionStart,
                                transform->ProtectRegionSectorCount)) {
        task->State = KX_TRANSFORM_STATE_DRIVER;
        task->Callback = KX_TransformStage;
        KX_DelayIoc(task, KX_UNMAP_HOLD_WAIT_MS);
        return;
    }
    transform->PaceState = KX_PACE_DRIVER;
    // Tells KX_TransformDriverDone that a driver really ran and that the block's status is its
    // result. The shortcuts in KX_TransformPace leave this bit alone.
    device->TaskControl |= KX_TASK_CONTROL_REGION_RUNNING;
    task->State = KX_TRANSFORM_STATE_DRIVER_DONE;
    task->Callback = KX_TransformStage;
    // Clears what the log, the flush or the delay left behind, so that an old error is not read as
    // the driver's. The next state is set before the call because the driver finishes by
    // scheduling the block.
    task->Status = KX_STATUS_SUCCESS;
    const bool parity = device->base_type == KX_LEVEL_PARITY;
    // Parity uses one driver for creating and checking, which tells the kinds apart itself. Other
    // levels have a driver for each, and the kinds that carry data from one layout to another
    // share the move driver.
    switch (transform->Kind) {
    case KX_TASK_ZERO:
        KX_ZeroNextRegion(task);
        return;
    case KX_TASK_CREATE:
        if (parity) {
            KX_Raid5NextRegion(task);
        } else {
            KX_CreateRaid10NextRegion(task);
        }
        return;
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        if (parity) {
            KX_Raid5NextRegion(task);
        } else {
            KX_CheckNextRegion(task);
        }
        return;
    case KX_TASK_TRANSFORM:
    case KX_TASK_COPY:
    case KX_TASK_RESTORE:
    case KX_TASK_FLUSH_BITMAP:
        KX_MoveDataNextRegion(task);
        return;
    default:
        // A kind with no driver ends as a failed region, through the same stage as a driver's
        // error.
        task->Status = KX_STATUS_ERROR;
        KX_ScheduleCallback(task);
        return;
    }
}

// ---------------------------------------------------------------------------------------
// After the driver

struct KX_STOP_TEXT {
    // A format with one %d, which takes the device's handle.
    const char* Text;
    uint32_t Status;
};

// A failed check ends as REMOVED and the other kinds as STOPPED. The difference matters at the
// end: KX_KeepsTaskLog holds on to the log and the pair of a stopped task, while a removed one
// loses both.
KX_STOP_TEXT KX_DriverFailureOf(uint32_t kind)
{
    switch (kind) {
    case KX_TASK_CREATE:
    case KX_TASK_ZERO:
        return {"KX_TransformLogicalDevice: Logical device %d - stop create task\n",
                KX_TASK_STATUS_STOPPED};
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        return {"KX_TransformLogicalDevice: Logical device %d - remove check task\n",
                KX_TASK_STATUS_REMOVED};
    case KX_TASK_COPY:
        return {"KX_TransformLogicalDevice: Logical device %d - stop copy task\n",
                KX_TASK_STATUS_STOPPED};
    case KX_TASK_RESTORE:
        return {"KX_TransformLogicalDevice: Logical device %d - stop restore task\n",
                KX_TASK_STATUS_STOPPED};
    default:
        return {"KX_TransformLogicalDevice: Logical device %d - stop transform task\n",
                KX_TASK_STATUS_STOPPED};
    }
}

// Lost data has an event of its own for a Transform and a Restore. Other kinds and other errors,
// and a stop asked for while the driver succeeded, use the general failed event of the kind.
uint16_t KX_RegionFailedEvent(uint32_t kind, uint32_t driverStatus)
{
    const bool lost =
        driverStatus == KX_STATUS_MEDIUM_ERROR || driverStatus == KX_STATUS_UNRECOVERABLE;
    if (kind == KX_TASK_TRANSFORM && lost) {
        return KX_EVENT_TASK_FAILED_MEDIUM_TRANSFORM;
    }
    if (kind == KX_TASK_RESTORE && lost) {
        return KX_EVENT_TASK_FAILED_MEDIUM_RESTORE;
    }
    return KX_TaskEvents(kind).Failed;
}

// Judges the region once the driver is done or was skipped. For a Copy this stage runs twice
// around the signature update, so the driver's result is saved on the first pass and taken from
// the structure afterwards.
void KX_TransformDriverDone(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint32_t kind = transform->Kind;
    // The status and control bits of a Copy are kept on the owner of the pair, which may be
    // another device than the one the task was started on. Without an owner the task's own device
    // stands in.
    KX_CORE_LOGICAL_DEVICE* owner = kind == KX_TASK_COPY ? KX_GetTransformOwner(handle) : device;
    if (owner == nullptr) {
        owner = device;
    }
    // The bit is cleared together with saving the status. On the second pass of a Copy, the status
    // is that of the signature update and must not replace the driver's.
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_RUNNING) != 0) {
        device->TaskControl &= ~KX_TASK_CONTROL_REGION_RUNNING;
        transform->RegionEndTick = KX_SecondsCount;
        transform->DriverStatus = task->Status;
    }
    if (kind == KX_TASK_COPY) {
        const uint32_t ownerHandle = owner->Id.DeviceHandle.Internal & 0xFF;
        if (transform->CopySignatureDone == 0 && transform->CopyTargetHandle != 0) {
            // A copied disk must not show the source's disk signature to the host.
            transform->CopySignatureDone = 1;
            task->DeviceKey = {static_cast<uint16_t>(transform->CopyTargetHandle), 0};
            task->State = KX_TRANSFORM_STATE_DRIVER_DONE;
            task->Callback = KX_TransformStage;
            KX_UpdateBootSectorSignature(task);
            return;
        }
        KX_PointAtDevice(task, ownerHandle);
    }
    const uint32_t driverStatus = transform->DriverStatus;
    // No driver counted sectors for such a region, so it is marked as wholly completed.
    if ((task->Flags3 & KX_IOC_FLAG3_NO_MOVE) != 0) {
        transform->ProtectRegionSectorCompleted = transform->ProtectRegionSectorCount;
    }
    // A request to remove or stop is looked at before the driver's result, so a region that fails
    // just as the task is removed ends as REMOVED and not with the text of a failure.
    const uint32_t verdict = KX_TransformStopCode(owner);
    if (verdict == KX_TASK_VERDICT_REMOVE) {
        KX_Trace("KX_TransformLogicalDevice: Logical device %d - remove task\n", handle);
        owner->TaskStatus = KX_TASK_STATUS_REMOVED;
    } else if (verdict == KX_TASK_VERDICT_STOP) {
        KX_Trace("KX_TransformLogicalDevice: Logical device %d - stop task\n", handle);
        owner->TaskStatus = KX_TASK_STATUS_STOPPED;
    } else if (driverStatus != KX_STATUS_SUCCESS) {
        // A check interrupted by a shutdown may return an error for the cut-off region. That is
        // not a failed check: KX_TransformBetween records the shutdown instead, and the log is
        // kept.
        if (kind == KX_TASK_CHECK && owner->TaskStatus == KX_TASK_STATUS_SHUTDOWN &&
            (owner->TaskControl & KX_TASK_CONTROL_SHUTDOWN) != 0) {
            KX_ContinueAt(task, KX_TRANSFORM_STATE_BETWEEN);
            return;
        }
        const KX_STOP_TEXT stop = KX_DriverFailureOf(kind);
        KX_Trace(stop.Text, handle);
        owner->TaskStatus = stop.Status;
    }
    if (owner->TaskStatus == KX_TASK_STATUS_REMOVED ||
        owner->TaskStatus == KX_TASK_STATUS_STOPPED) {
        KX_PostTaskEvent(KX_RegionFailedEvent(kind, driverStatus), handle);
        // The parent's status tells the starter that the task did not finish. The block keeps the
        // driver's status, by which KX_ReportTaskEnd later chooses its report; it is SUCCESS when
        // a request and not an error ended the task.
        task->pParent->Status = KX_STATUS_ERROR;
        task->Status = driverStatus;
        KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
        return;
    }
    KX_ContinueAt(task, KX_TRANSFORM_STATE_BETWEEN);
}

// Decides between two regions whether the walk goes on. Shutdown comes before pause, pause before
// remove, and all three before the normal end, so a request on the last region is still honoured
// as such.
void KX_TransformBetween(KX_IOC* task)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    const uint32_t control = device->TaskControl;
    if ((control & KX_TASK_CONTROL_SHUTDOWN) != 0) {
        device->TaskStatus = KX_TASK_STATUS_SHUTDOWN;
    } else if ((control & KX_TASK_CONTROL_PAUSE) != 0) {
        device->TaskStatus = KX_TASK_STATUS_PAUSED;
    } else if ((control & KX_TASK_CONTROL_REMOVE) != 0) {
        device->TaskStatus = KX_TASK_STATUS_REMOVED;
        if (device->TransformStruct->Kind == KX_TASK_TRANSFORM) {
            // A Transform can only be undone when the partner still describes the device;
            // once data has moved into another shape it can only pause.
            const uint32_t same = KX_CompareLogicalDevices(device, device->Partner);
            // A difference in the member's handle alone still counts as the same device. Anything
            // else turns the removal into a pause, which keeps the pair and the log.
            if (same != KX_LD_COMPARE_SAME && same != KX_LD_COMPARE_MEMBER_HANDLE) {
                device->TaskStatus = KX_TASK_STATUS_PAUSED;
            }
        }
    } else if (KX_TransformAtEnd(task)) {
        device->TaskStatus = KX_TASK_STATUS_COMPLETED;
    } else {
        // KX_TransformLock looks for a failed allocation in the status, so it is cleared before
        // the next round.
        task->Status = KX_STATUS_SUCCESS;
        task->State = KX_TRANSFORM_STATE_ALLOC_BUFFER_DONE;
        KX_TransformLock(task);
        return;
    }
    task->Status = KX_STATUS_SUCCESS;
    KX_ContinueAt(task, KX_TRANSFORM_STATE_DONE);
}

// ---------------------------------------------------------------------------------------
// End of the task (lock held from here to the last stage)

bool KX_KeepsTaskLog(uint32_t status)
{
    // These tasks may go on later and need their record. Completed, removed and failed ones have
    // it erased.
    return status == KX_TASK_STATUS_PAUSED || status == KX_TASK_STATUS_SHUTDOWN ||
           status == KX_TASK_STATUS_STOPPED;
}

// First stage of the end. It is entered without the lock from every path and takes it again; the
// lock is then held until KX_TransformEnd.
void KX_TransformDone(KX_IOC* task)
{
    // The block may still be aimed at a legacy disk or at the target of a copy.
    KX_PointAtDevice(task, KX_TaskHandle(task));
    KX_UnitRefreshPending = 1;
    task->Flags2 |= KX_IOC_FLAG2_PAUSE_ADAPTER;
    task->State = KX_TRANSFORM_STATE_END_UPDATE;
    task->Callback = KX_TransformStage;
    KX_GetConfigWriteLock(task, 1);
}

void KX_TransformEndUpdate(KX_IOC* task)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    task->State = KX_TRANSFORM_STATE_END_LOG;
    task->Callback = KX_TransformStage;
    // A completed task has its configuration written while the task log still exists, and the log
    // is erased in the stage after. Other outcomes skip this write.
    if (device != nullptr && device->TaskStatus == KX_TASK_STATUS_COMPLETED) {
        KX_UpdateConfig(task);
        return;
    }
    KX_ScheduleCallback(task);
}

// The region in progress is given back: the router's zone closes and held I/O goes out.
void KX_CloseRegion(KX_IOC* task, KX_CORE_LOGICAL_DEVICE* device)
{
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if ((device->TransformFlags & KX_TRANSFORM_BACKWARD) != 0) {
        // In a backward walk the boundary moves above the region given back: a start of 5000 with
        // 1000 sectors becomes 6000. It must happen before the count is set to 0 below.
        device->ProtectFirstSector += device->ProtectSectorCount;
    }
    if (transform != nullptr) {
        transform->ProtectRegionSectorCount = 0;
    }
    device->DrainRegionSectors = 0;
    device->ProtectSectorCount = 0;
    if (device->Partner != nullptr) {
        device->Partner->DrainRegionSectors = 0;
    }
    // Comes last, after the zone is closed, or the released I/O would meet the same zone and be
    // held again.
    KX_ResumeHeldRegionIo(task);
}

void KX_TransformEndLog(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // With no structure there is neither a log nor a pair to settle, so the task goes straight to
    // its last stage.
    if (device == nullptr || device->TransformStruct == nullptr) {
        KX_ContinueAt(task, KX_TRANSFORM_STATE_END);
        return;
    }
    const uint32_t status = device->TaskStatus;
    // The pair is left standing: just the open region is given back, and the stages that erase the
    // log and resolve the pair are passed over.
    if (KX_KeepsTaskLog(status)) {
        KX_CloseRegion(task, device);
        KX_ContinueAt(task, KX_TRANSFORM_STATE_END);
        return;
    }
    // A removed task gives its region back at once. For other outcomes it stays closed until the
    // drain of the whole device replaces it.
    if (status == KX_TASK_STATUS_REMOVED) {
        KX_CloseRegion(task, device);
    }
    KX_ClearTaskLog(handle, 0);
    // Makes the disk log write a zeroed sector instead of a record, which erases the copy on disk.
    // KX_TransformEndDrain clears the flag again.
    task->Flags3 |= KX_IOC_FLAG3_CLEAR_TASK_RECORD;
    task->State = KX_TRANSFORM_STATE_END_DRAIN;
    task->Callback = KX_TransformStage;
    KX_TransformDiskLogNextRegion(task);
}

void KX_TransformEndDrain(KX_IOC* task)
{
    task->Flags3 &= ~KX_IOC_FLAG3_CLEAR_TASK_RECORD;
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // The drain now covers everything from sector 0, on the device and on the partner, because
    // either of them is about to be freed or to take over the handle.
    transform->ProtectRegionStart = 0;
    transform->ProtectRegionSectorCount = KX_IOC_WHOLE_DEVICE;
    device->DrainRegionStart = 0;
    device->DrainRegionSectors = KX_IOC_WHOLE_DEVICE;
    if (device->Partner != nullptr) {
        device->Partner->DrainRegionStart = 0;
        device->Partner->DrainRegionSectors = KX_IOC_WHOLE_DEVICE;
    }
    task->State = KX_TRANSFORM_STATE_END_FLUSH;
    task->Callback = KX_TransformStage;
    KX_StartRegionDrain(task);
}

// Flushes the cache for the whole device after the drain. The block is pointed at the device again
// first, since the flush takes its target and range from it.
void KX_TransformEndFlush(KX_IOC* task)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_TaskDevice(task);
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if ((device->TaskControl & KX_TASK_CONTROL_TIMED_OUT) != 0) {
        device->TaskControl &= ~KX_TASK_CONTROL_TIMED_OUT;
        KX_Trace("KX_TransformLogicalDevice: KX_DrainFlushLogicalNextDeviceRegion timeout, "
                 "logical sector start % I64 x, sector start % I64 x, sector count %d\n",
                 transform->Position, transform->ProtectRegionStart,
                 transform->ProtectRegionSectorCount);
    }
    KX_PointAtDevice(task, KX_TaskHandle(task));
    task->WorkLba = 0;
    task->Lba = 0;
    task->SectorCount = KX_IOC_WHOLE_DEVICE;
    task->State = KX_TRANSFORM_STATE_END_TOUCHED;
    task->Callback = KX_TransformStage;
    KX_CacheFlushLogicalDevice(task);
}

// Runs while both halves of the pair still exist; the next stage lets one of them go.
void KX_TransformEndTouched(KX_IOC* task)
{
    task->State = KX_TRANSFORM_STATE_END_PAIR;
    task->Callback = KX_TransformStage;
    KX_ClearTouchedMapsOfTransform(task);
}

// Resolves the pair by kind and outcome: a Copy has a stage of its own, a removed task keeps the
// old device, and the rest hand the slot to the partner.
void KX_TransformEndPair(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    const uint32_t kind = transform->Kind;
    if (kind == KX_TASK_TRANSFORM || kind == KX_TASK_CREATE || kind == KX_TASK_ZERO) {
        // The configuration write that follows rebuilds the units.
        task->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
    }
    if (kind == KX_TASK_COPY) {
        task->State = KX_TRANSFORM_STATE_END_COPY;
        task->Callback = KX_TransformStage;
        // The signature may not have been changed during the walk, for example when the task ended
        // before its first driver. It is caught up here, and KX_TransformEndCopy points the block
        // back.
        if (transform->CopySignatureDone == 0 && transform->CopyTargetHandle != 0) {
            transform->CopySignatureDone = 1;
            task->DeviceKey = {static_cast<uint16_t>(transform->CopyTargetHandle), 0};
            KX_UpdateBootSectorSignature(task);
            return;
        }
        KX_ScheduleCallback(task);
        return;
    }
    if (device->TaskStatus == KX_TASK_STATUS_REMOVED) {
        if (kind == KX_TASK_RESTORE &&
            (device->TaskControl & KX_TASK_CONTROL_RESTORE_REMOVED) != 0) {
            KX_PostTaskEvent(KX_EVENT_RESTORE_SPARE_GONE, handle);
        }
        task->State = KX_TRANSFORM_STATE_END_CONFIG;
        task->Callback = KX_TransformStage;
        if (KX_NvmeRemovalPending != 0 && device->RaidClass == KX_RAID_CLASS_PARITY) {
            // Let the hardware layer finish failing the removed drives before the pair goes.
            task->pSavedCallback = task->Callback;
            task->Callback = KX_TransformRemoveCallback;
            KX_DelayIoc(task, KX_REMOVE_SETTLE_MS);
            return;
        }
        KX_RemoveTransformUpdateDriver(task);
        return;
    }
    // This frees the old device and its transform structure, so neither pointer may be used after
    // it. It does not schedule the block, which is why the next stage is started here, unlike
    // after the removal above.
    KX_TransformUpdateDriver(handle, task->Status);
    KX_ContinueAt(task, KX_TRANSFORM_STATE_END_CONFIG);
}

void KX_TransformEndCopy(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    // The owner has the structure with the link flags. They are read before the cleanup below,
    // which frees it.
    KX_CORE_LOGICAL_DEVICE* owner = KX_GetTransformOwner(handle);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (owner == nullptr) {
        owner = device;
    }
    KX_TRANSFORM_STRUCT* transform = owner->TransformStruct;
    const uint32_t linkFlags = transform != nullptr ? transform->CopyLinkFlags : 0;
    if (transform != nullptr) {
        transform->CopySignatureDone = 1;
    }
    KX_PointAtDevice(task, owner->Id.DeviceHandle.Internal & 0xFF);
    // The link goes when the task was removed or when it was set up to end with the copy.
    // KX_TransformFailCleanup then schedules the block, and the configuration is written without
    // the pair.
    if (owner->TaskStatus == KX_TASK_STATUS_REMOVED || (linkFlags & KX_COPY_LINK_REMOVE) != 0) {
        task->State = KX_TRANSFORM_STATE_END_CONFIG;
        task->Callback = KX_TransformStage;
        KX_TransformFailCleanup(task);
        return;
    }
    // The link stays, so both sides are marked as completed and the target now counts as
    // initialised. The structure is left for KX_TransformEnd to free.
    owner->TaskStatus = KX_TASK_STATUS_COMPLETED;
    if (owner->SavedTaskKind == KX_TASK_COPY && owner->CopyPartner != nullptr) {
        owner->CopyPartner->TaskStatus = KX_TASK_STATUS_COMPLETED;
        owner->CopyPartner->Options &= ~KX_OPTION_NOT_INITIALISED;
    }
    KX_ContinueAt(task, KX_TRANSFORM_STATE_END);
}

// Writes the configuration after the pair has been resolved. For a completed task this is a second
// write, as the first was made while the pair still stood.
void KX_TransformEndConfig(KX_IOC* task)
{
    task->State = KX_TRANSFORM_STATE_END;
    task->Callback = KX_TransformStage;
    KX_UpdateConfig(task);
}

// Texts and events of the task's end, by the task block's status and the device's.
void KX_ReportTaskEnd(KX_CORE_LOGICAL_DEVICE* device, uint32_t handle, uint32_t taskStatus)
{
    // The active kind has been cleared by the time the pair is resolved, so the saved one chooses
    // the texts and events.
    const uint32_t kind = device->SavedTaskKind;
    const KX_TASK_EVENTS events = KX_TaskEvents(kind);
    bool changed = false;
    if (taskStatus == KX_STATUS_SUCCESS) {
        switch (device->TaskStatus) {
        case KX_TASK_STATUS_COMPLETED:
            KX_Trace("KX_TransformLogicalDevice: completed\n");
            if (kind == KX_TASK_TRANSFORM || kind == KX_TASK_RESTORE || kind == KX_TASK_CREATE ||
                kind == KX_TASK_ZERO) {
                KX_ValidateLogicalDevice(device, 0, 0, 0);
            }
            KX_PostTaskEvent(events.Completed, handle);
            // A finished Create does not post the general change event, while the other completed
            // kinds and every removal do.
            changed = kind != KX_TASK_CREATE;
            break;
        case KX_TASK_STATUS_SHUTDOWN:
            KX_Trace("KX_TransformLogicalDevice: shutdown\n");
            // The shutdown is turned into NOT_COMPLETED once it has been reported, so the device
            // is left showing a task that still has work to do.
            device->TaskStatus = KX_TASK_STATUS_NOT_COMPLETED;
            KX_PostTaskEvent(events.Shutdown, handle);
            break;
        case KX_TASK_STATUS_REMOVED:
            KX_Trace("KX_TransformLogicalDevice: removed\n");
            KX_PostTaskEvent(events.Removed, handle);
            changed = true;
            break;
        case KX_TASK_STATUS_PAUSED:
            KX_Trace("KX_TransformLogicalDevice: paused\n");
            KX_PostTaskEvent(events.Paused, handle);
            break;
        default:
            KX_Trace("KX_TransformLogicalDevice: Logical Device %d not completed\n", handle);
            device->TaskStatus = KX_TASK_STATUS_NOT_COMPLETED;
            break;
        }
    } else if ((kind == KX_TASK_CHECK || kind == KX_TASK_CHECK_BITMAP) &&
               device->TaskStatus == KX_TASK_STATUS_SHUTDOWN) {
        KX_Trace("KX_TransformLogicalDevice: shutdown\n");
        device->TaskStatus = KX_TASK_STATUS_NOT_COMPLETED;
        KX_PostTaskEvent(events.Shutdown, handle);
    } else {
        KX_Trace("KX_TransformLogicalDevice: failed\n");
        device->TaskStatus = KX_TASK_STATUS_FAILED;
        KX_PostTaskEvent(events.Failed, handle);
    }
    // A device with the no-scan option is left out of the change event.
    if (changed && (device->Options & KX_OPTION_NO_SCAN) == 0) {
        KX_PostTaskEvent(KX_EVENT_TASK_CHANGED, handle);
    }
}

// Last stage. The routes are registered and the structure freed under the lock, the lock is
// released, and then the held I/O goes out. The starter is woken at the very end, when the
// device's status is final.
void KX_TransformEnd(KX_IOC* task)
{
    const uint32_t handle = KX_TaskHandle(task);
    KX_IOC* starter = task->pParent;
    KX_RegisterLogicalDeviceRoutes(handle);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device != nullptr && device->TransformStruct != nullptr) {
        // A paused or stopped task loses its structure too. KX_CreateTransformStruct builds a new
        // one when the task is started again.
        KX_FreeLogicalTransformStruct(device);
    }
    KX_ReleaseConfigWriteLock(task, __LINE__);
    KX_ReleaseHeldIo(handle);
    // Undoes the parking done in KX_TransformLogicalDevice, so the starter goes on where its
    // caller left it.
    starter->State = starter->ReturnState;
    starter->Callback = starter->pSavedCallback;
    // Read before the task block is freed, because the report needs it afterwards.
    const uint32_t taskStatus = task->Status;
    KX_FreeIocBuffers(task);
    task->pParent = nullptr;
    KX_FreeIoc(task);
    // The slot is read again: the lock has been given up and held I/O released since the last
    // look.
    device = KX_LogicalDevices[handle];
    if (device != nullptr) {
        KX_ReportTaskEnd(device, handle, taskStatus);
        // Comes after the report, which still needs the final task status, and drops the device
        // from the count of running tasks.
        KX_SetActivity(device, 0);
        if (device->Partner != nullptr) {
            // The report may have changed the status, so the final value is copied to the partner
            // and to the other side of a copy that kept its link.
            device->Partner->TaskStatus = device->TaskStatus;
        }
        KX_CORE_LOGICAL_DEVICE* link = KX_CopyLinkDevice(device);
        if (link != nullptr) {
            link->TaskStatus = device->TaskStatus;
        }
    }
    KX_ScheduleCallback(starter);
}

// Runs the stage named by the block's State. The starter's block comes here in the GRANTED state
// alone; the other stages run on the task block. Each stage sets the next state and callback
// itself before it hands the block on.
void KX_TransformStage(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_TRANSFORM_STATE_GRANTED:
        KX_TransformGranted(ioc);
        return;
    case KX_TRANSFORM_STATE_ALLOC_BUFFER_DONE:
        KX_TransformLock(ioc);
        return;
    case KX_TRANSFORM_STATE_SELECT:
        KX_TransformSelect(ioc);
        return;
    case KX_TRANSFORM_STATE_MEMORY_LOG:
        // The log routines schedule the block without setting a state, so the next one is set
        // before the call. The same holds for the disk log below.
        ioc->State = KX_TRANSFORM_STATE_DISK_LOG;
        KX_TransformMemoryLogNextRegion(ioc);
        return;
    case KX_TRANSFORM_STATE_DISK_LOG:
        ioc->State = KX_TRANSFORM_STATE_DRAIN;
        KX_TransformDiskLogNextRegion(ioc);
        return;
    case KX_TRANSFORM_STATE_DRAIN:
        KX_TransformDrain(ioc);
        return;
    case KX_TRANSFORM_STATE_DRAINED:
        KX_TransformDrained(ioc);
        return;
    case KX_TRANSFORM_STATE_PACE:
        KX_TransformPace(ioc);
        return;
    case KX_TRANSFORM_STATE_DRIVER:
        KX_TransformRunDriver(ioc);
        return;
    case KX_TRANSFORM_STATE_DRIVER_DONE:
        KX_TransformDriverDone(ioc);
        return;
    case KX_TRANSFORM_STATE_BETWEEN:
        KX_TransformBetween(ioc);
        return;
    case KX_TRANSFORM_STATE_DONE:
        KX_TransformDone(ioc);
        return;
    case KX_TRANSFORM_STATE_END_UPDATE:
        KX_TransformEndUpdate(ioc);
        return;
    case KX_TRANSFORM_STATE_END_LOG:
        KX_TransformEndLog(ioc);
        return;
    case KX_TRANSFORM_STATE_END_DRAIN:
        KX_TransformEndDrain(ioc);
        return;
    case KX_TRANSFORM_STATE_END_FLUSH:
        KX_TransformEndFlush(ioc);
        return;
    case KX_TRANSFORM_STATE_END_TOUCHED:
        KX_TransformEndTouched(ioc);
        return;
    case KX_TRANSFORM_STATE_END_PAIR:
        KX_TransformEndPair(ioc);
        return;
    case KX_TRANSFORM_STATE_END_COPY:
        KX_TransformEndCopy(ioc);
        return;
    case KX_TRANSFORM_STATE_END_CONFIG:
        KX_TransformEndConfig(ioc);
        return;
    case KX_TRANSFORM_STATE_END:
        KX_TransformEnd(ioc);
        return;
    default:
        KX_Trace("KX_TransformLogicalDevice: unknown state %d\n", ioc->State);
        return;
    }
}

} // namespace

// Gives a block back its parked callback and state and schedules it. The status stays as it is, so
// the caller sees the result.
void KX_ResumeTaskCaller(KX_IOC* ioc)
{
    ioc->Callback = ioc->pSavedCallback;
    ioc->State = ioc->ReturnState;
    KX_ScheduleCallback(ioc);
}

// ---------------------------------------------------------------------------------------
// Entry and the small rules

void KX_TransformLogicalDevice(KX_IOC* ioc)
{
    const uint32_t handle = ioc->DeviceKey.Internal & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device != nullptr && device->Partner != nullptr) {
        // The partner takes over the sector unit before the geometry is set up from the pair.
        device->Partner->SectorIs4K = device->SectorIs4K;
    }
    const uint32_t status =
        device != nullptr ? KX_CreateTransformStruct(device) : KX_STATUS_NO_PARTNER;
    ioc->Status = status;
    if (device != nullptr && device->SectorIs4K != 0) {
        ioc->Flags |= KX_IOC_FLAG_4K;
    }
    // On failure the block's own state and callback have not been touched, so scheduling it
    // returns straight to the caller with the status.
    if (status != KX_STATUS_SUCCESS) {
        KX_Trace("KX_TransformLogicalDevice: logical device %d start FAILED\n", handle);
        KX_ScheduleCallback(ioc);
        return;
    }
    // Set once the structure exists, so a failed start does not count as a running task.
    KX_SetActivity(device, KX_TASK_STATUS_RUNNING);
    const uint32_t kind = device->TaskKind;
    if (kind == KX_TASK_RESTORE) {
        KX_MarkElementsOfDevice(ioc);
    }
    KX_Trace("KX_TransformLogicalDevice: logical device %d started, ", handle);
    KX_Trace("type =");
    KX_Trace(KX_TaskKindText(kind));
    if (kind == KX_TASK_COPY) {
        if ((device->TransformStruct->CopyLinkFlags & KX_COPY_LINK_REMOVE) != 0) {
            KX_Trace("KX_TransformLogicalDevice: remove copy link when completed\n");
        } else {
            KX_Trace("KX_TransformLogicalDevice: keep copy link when completed\n");
        }
    }
    KX_PostTaskEvent(KX_TaskEvents(kind).Started, handle);
    // The caller's place is parked in the block until KX_TransformEnd or a failed allocation
    // restores it. This block is then reused as the starter of the machine.
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->pRequest = nullptr;
    ioc->State = KX_TRANSFORM_STATE_GRANTED;
    ioc->Callback = KX_TransformStage;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// Builds the structure the walk runs on and sets the fields of both halves of the pair to match.
// It needs a partner, and on failure it changes nothing: the new structure is allocated before an
// old one is freed.
uint32_t KX_CreateTransformStruct(KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CORE_LOGICAL_DEVICE* partner = device != nullptr ? device->Partner : nullptr;
    if (partner == nullptr) {
        return KX_STATUS_NO_PARTNER;
    }
    KX_TRANSFORM_STRUCT* transform =
        static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(sizeof(KX_TRANSFORM_STRUCT)));
    if (transform == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    // Zeroed so that the counters, flags and handles not set below start from 0.
    std::memset(transform, 0, sizeof(*transform));
    if (device->TransformStruct != nullptr) {
        // A structure left from an earlier run of the task is replaced, not leaked.
        KX_FreeLogicalTransformStruct(device);
    }
    device->TransformStruct = transform;
    transform->Partner = partner;
    transform->Kind = device->TaskKind;
    device->TaskStatus = KX_TASK_STATUS_RUNNING;
    partner->TaskStatus = KX_TASK_STATUS_RUNNING;
    partner->TaskKind = device->TaskKind;

    const uint32_t partnerFlags = partner->TransformFlags;
    const bool partnerPlain = partner->base_type == KX_LEVEL_VOLUME || KX_IsRaid0(partner);
    // Here the layout flags cover the whole Transform, not a single region. With the mark set,
    // KX_TransformPace finishes in one step instead of asking KX_RegionMovesNoData region by
    // region.
    if (device->TaskKind == KX_TASK_TRANSFORM &&
        ((partnerFlags & (KX_TRANSFORM_KEEP_LAYOUT_ALL | KX_TRANSFORM_KEEP_LAYOUT_TARGET)) != 0 ||
         ((partnerFlags & KX_TRANSFORM_KEEP_LAYOUT_SOURCE) != 0 && partnerPlain))) {
        device->TransformFlags |= KX_TRANSFORM_NO_DATA_MOVE;
        partner->TransformFlags |= KX_TRANSFORM_NO_DATA_MOVE;
    }

    // Comes before the copy branch, which reads the target's handle from the structure that was
    // zeroed above.
    KX_SetupTransformGeometry(device);
    if (device->TaskKind == KX_TASK_COPY) {
        // The device, its partner and the target of a Copy share one structure. It may be freed
        // through one of them, and the others must then drop their pointers, as
        // KX_FreeTransformPair does.
        partner->TransformStruct = transform;
        partner->Priority = device->Priority;
        KX_CORE_LOGICAL_DEVICE* target = KX_LogicalDevices[transform->CopyTargetHandle & 0xFF];
        if (target != nullptr && target != device) {
            target->TransformStruct = transform;
            target->TaskKind = device->TaskKind;
            target->TaskStatus = device->TaskStatus;
            target->Priority = device->Priority;
        }
    }
    // A task resumed from its log already has its position, and setting the first region up anew
    // would start it from the beginning.
    if ((device->TaskControl & KX_TASK_CONTROL_RESUME_FROM_LOG) == 0) {
        KX_InitProtectRegion(device);
    }
    if (device->TaskKind == KX_TASK_CHECK) {
        device->TaskCounter = 0;
    }
    // With a fixed region size the structure decides, and both devices follow it, so that the
    // router's zone matches the region the driver will work on.
    if ((device->TransformFlags & KX_TRANSFORM_FIXED_REGION_MASK) != 0 &&
        transform->ProtectRegionSectorCount != device->ProtectSectorCount) {
        device->ProtectSectorCount = transform->ProtectRegionSectorCount;
        partner->ProtectSectorCount = transform->ProtectRegionSectorCount;
    }
    return KX_STATUS_SUCCESS;
}

// Also answers for a block without a parent, through its own key. A missing device counts as the
// end, so a walk over it stops.
bool KX_TransformAtEnd(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device =
        KX_LogicalDevices[ioc->pParent != nullptr ? KX_TaskHandle(ioc)
                                                  : ioc->DeviceKey.Internal & 0xFF];
    if (device == nullptr) {
        return true;
    }
    if ((device->TaskControl & KX_TASK_CONTROL_AT_END) != 0 && device->ProtectSectorCount == 0) {
        return true;
    }
    const KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
    const KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    if (device->TaskKind != KX_TASK_TRANSFORM || partner == nullptr || transform == nullptr) {
        return false;
    }
    // A Transform to a volume, or to a parity or mirror device with one column, needs no work past
    // the old data. If the old device holds 1000 sectors and the partner 4000, the walk ends when
    // a region starts at 1000.
    const bool oneMemberRedundantFamily =
        (partner->base_type == KX_LEVEL_PARITY || partner->base_type == KX_LEVEL_MIRROR) &&
        partner->second_count == 1;
    return (oneMemberRedundantFamily || partner->base_type == KX_LEVEL_VOLUME) &&
           transform->ProtectRegionStart >= device->Capacity;
}

// Milliseconds before a region, in steps of ten from 11 to 100. A priority of 50 gives (50 - 11) /
// 10 = 3 and so 135; 11 gives 20 and 100 gives 540. Anything outside the range, 0 included, waits
// 10.
uint32_t KX_PriorityDelay(uint32_t priority)
{
    static const uint32_t delays[] = {20, 45, 90, 135, 180, 240, 300, 420, 540};
    if (priority < 11 || priority > 100) {
        return 10;
    }
    return delays[(priority - 11) / 10];
}

// The factor grows with the number of tasks and is then multiplied by it, so the wait rises faster
// than the count: 5 tasks give 5 * 20 = 100 ms, 6 give 240 and 30 give 4800. Above 30 the factor
// stays at 200.
uint32_t KX_NvmeTaskDelay(uint32_t runningTasks)
{
    uint32_t factor = 200;
    if (runningTasks <= 5) {
        factor = 20;
    } else if (runningTasks <= 10) {
        factor = 40;
    } else if (runningTasks <= 15) {
        factor = 60;
    } else if (runningTasks <= 20) {
        factor = 100;
    } else if (runningTasks <= 25) {
        factor = 130;
    } else if (runningTasks <= 30) {
        factor = 160;
    }
    return runningTasks * factor;
}

// ---------------------------------------------------------------------------------------
// Task logs of the machine

namespace {

// The record both copies of the task log carry: identity, kind and flags; past the task's
// first region also where it stands.
void KX_BuildTaskLog(KX_TASK_LOG* record, KX_IOC* task, const KX_CORE_LOGICAL_DEVICE* device)
{
    // Fields left out below must read as 0, and the checksum must not depend on what was on the
    // stack.
    std::memset(record, 0, sizeof(*record));
    record->DeviceId = device->Id.DeviceID;
    record->DeviceHandle = device->Id.DeviceHandle.Internal;
    record->DeviceRoute = device->Id.DeviceHandle.Route;
    // Takes raw bytes from the Flags field onward, as many as the target holds, so it depends on
    // the order of the fields in the device id.
    std::memcpy(&record->DeviceKeyTail, &device->Id.Flags, sizeof(record->DeviceKeyTail));
    record->IdentityBytes[0] = device->Id.Flags;
    record->IdentityBytes[1] = device->Id.SubFlags;
    record->Kind = device->TaskKind;
    record->TransformFlags = device->TransformFlags;
    const KX_TRANSFORM_STRUCT* transform = device->TransformStruct;
    // While the task is in its first region, the position fields and the marker stay 0.
    if ((device->TaskControl & KX_TASK_CONTROL_REGION_STATE_A) == 0 && transform != nullptr) {
        record->NextRegionStart = transform->NextRegionStart;
        record->Position = transform->Position;
        record->ChunkSectors = transform->ChunkSectors;
        record->NextRegionSectors = transform->NextRegionSectors;
        record->CurrentStripe = transform->CurrentStripe;
        record->StripePeriodA = transform->StripePeriodA;
        record->StripePeriodB = transform->StripePeriodB;
        record->CopyRangeStart = transform->CopyRangeStart;
        record->CopyRangeSectors = transform->CopyRangeSectors;
        record->Marker =
            KX_TransformAtEnd(task) ? KX_TASK_LOG_MARKER_AT_END : KX_TASK_LOG_MARKER_RUNNING;
    }
    // Must stay the last step, since a field changed after it would no longer match the sum.
    record->Checksum = KX_TaskLogChecksum(record);
}

// The log routines are also open to a block without a parent, which KX_TaskHandle could not serve.
// Such a block names the device by its own key.
uint32_t KX_TaskDeviceHandle(const KX_IOC* task)
{
    return task->pParent != nullptr ? KX_TaskHandle(task) : task->DeviceKey.Internal & 0xFF;
}

// Ends the disk log: the child's status passes to the task block, the child is freed, and the task
// resumes at the stage parked by KX_TransformDiskLogNextRegion.
void KX_DiskLogWritten(KX_IOC* child)
{
    KX_IOC* task = child->pParent;
    task->Status = child->Status;
    child->pParent = nullptr;
    KX_FreeIoc(child);
    task->State = task->ReturnState;
    task->Callback = task->pSavedCallback;
    KX_ScheduleCallback(task);
}

void KX_DiskLogGranted(KX_IOC* task)
{
    KX_IOC* child = task->pChildSlot;
    task->pChildSlot = nullptr;
    // Without a child block nothing is written, and the task goes on with its status unchanged.
    if (child == nullptr) {
        task->State = task->ReturnState;
        task->Callback = task->pSavedCallback;
        KX_ScheduleCallback(task);
        return;
    }
    const uint32_t handle = KX_TaskDeviceHandle(task);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    const bool copy = device != nullptr && device->TaskKind == KX_TASK_COPY;
    KX_CORE_LOGICAL_DEVICE* carrier = nullptr;
    uint64_t lba = 0;
    if (device != nullptr) {
        carrier = copy ? KX_GetTransformVisibleDevice(handle) : device->Partner;
        // The record goes to the sector right behind the usable capacity: with 1000 sectors,
        // numbered 0 to 999, it lies at 1000. A Copy uses the capacity of the device itself, other
        // kinds that of the partner.
        lba =
            copy ? device->Capacity : (device->Partner != nullptr ? device->Partner->Capacity : 0);
    }
    const uint32_t is4K = device != nullptr && device->SectorIs4K != 0 ? 1 : 0;
    KX_AimChildAt(child, task, {static_cast<uint16_t>(handle), 0}, nullptr);
    child->Lba = lba;
    child->WorkLba = lba;
    child->SectorCount = 1;
    child->Flags = KX_IOC_FLAG_WRITE | (is4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = KX_IOC_FLAG3_TASK_RECORD | KX_IOC_FLAG3_TASK_INTERNAL;
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = 0; // the task block's buffer: not the child's to give back
    child->Chunk.MemoryId = task->Chunk.MemoryId;
    child->Chunk.pNext = nullptr;
    // The child writes from the task block's buffer, which must stay untouched until
    // KX_DiskLogWritten runs.
    child->Chunk.Entry[0].Address = task->Chunk.Entry[0].Address;
    child->Chunk.Entry[0].Length = is4K != 0 ? 4096 : 512;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Callback = KX_DiskLogWritten;
    // With no device to carry the write, the child is completed with an error through its normal
    // callback, so it is freed and the task resumed in the one usual place.
    if (carrier == nullptr || carrier->StartIo == nullptr) {
        child->Status = KX_STATUS_NO_DEVICE;
        KX_ScheduleCallback(child);
        return;
    }
    carrier->StartIo(child);
}

} // namespace

void KX_TransformMemoryLogNextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_TaskDeviceHandle(ioc)];
    if (device != nullptr && device->TaskLog != nullptr) {
        KX_TASK_LOG record;
        KX_BuildTaskLog(&record, ioc, device);
        // The record is built and checked on the stack first. If it does not pass, the log in
        // memory keeps its last valid content.
        if (KX_ValidateTaskLog(&record)) {
            KX_OsServices->CopyMemory(device->TaskLog, &record,
                                      KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId,
                                      KX_OsServices->GlobalMemoryId, sizeof(record));
        } else {
            KX_Trace("KX_TransformMemoryLogNextRegion: Logical device %d - invalid task log\n",
                     device->Id.DeviceHandle.Internal);
        }
    }
    // Reached on every path, so the walk goes on even when the device has no log in memory.
    KX_ScheduleCallback(ioc);
}

void KX_TransformDiskLogNextRegion(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[KX_TaskDeviceHandle(ioc)];
    // The sector is built in the block's own buffer, so an empty chunk ends the step with an error
    // before anything is touched.
    if (device == nullptr || ioc->Chunk.EntryCount == 0 || ioc->Chunk.Entry[0].Address == 0) {
        ioc->Status = device == nullptr ? KX_STATUS_NO_DEVICE : KX_STATUS_NO_MEMORY;
        KX_ScheduleCallback(ioc);
        return;
    }
    void* sector = reinterpret_cast<void*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address));
    const uint32_t bytes = device->SectorIs4K != 0 ? 4096 : 512;
    // The whole sector is cleared, 4096 or 512 bytes, so that nothing old is left behind the
    // record. For a clear request this zeroed sector is itself what gets written.
    KX_OsServices->ZeroMemory(sector, ioc->Chunk.MemoryId, bytes);
    if ((ioc->Flags3 & KX_IOC_FLAG3_CLEAR_TASK_RECORD) == 0) {
        KX_TASK_LOG record;
        KX_PACKED_TASK_LOG packed;
        KX_BuildTaskLog(&record, ioc, device);
        // The disk copy uses the packed form, while the memory log keeps the record as built.
        KX_ConvertTaskLogToDisk(&packed, &record);
        KX_OsServices->CopyMemory(sector, &packed, ioc->Chunk.MemoryId,
                                  KX_OsServices->GlobalMemoryId, sizeof(packed));
    }
    // Parks the next stage, which KX_TransformStage has already set, until the write is done.
    // These are the task block's own fields, apart from those the starter keeps for its caller.
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->Callback = KX_DiskLogGranted;
    ioc->pChildSlot = nullptr;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
