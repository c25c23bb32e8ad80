// Mechanics the region drivers share.

#include "kx_task_region_common.h"

#include <atomic>

#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"

namespace {

// Both counts give the same 16 KB: 32 x 512 = 16384 bytes and 4 x 4096 = 16384 bytes.
constexpr uint32_t KX_BUFFER_SECTORS_512 = 32;
constexpr uint32_t KX_BUFFER_SECTORS_4K = 4;

} // namespace

// There is one slot for the return point, so a second save before KX_RegionReturnToCaller would
// overwrite the first. Drivers save before setting their own State and Callback.
void KX_RegionSaveCaller(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
}

void KX_RegionReturnToCaller(KX_IOC* ioc)
{
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    // State and callback must be restored first, since the queued IOC resumes with them.
    KX_ScheduleCallback(ioc);
}

uint32_t KX_RegionBufferSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_BUFFER_SECTORS_4K : KX_BUFFER_SECTORS_512;
}

uint32_t KX_RegionBufferCount(const KX_CORE_LOGICAL_DEVICE* device, uint32_t sectors)
{
    const uint32_t u = KX_RegionBufferSectors(device);
    // Rounds up without dividing zero sectors down to none: with 32 per buffer, 32 sectors give 63
    // / 32 = 1, 33 give 64 / 32 = 2, and 0 gives 1.
    return sectors == 0 ? 1 : (sectors - 1 + u) / u;
}

bool KX_RegionChainBuffers(KX_IOC* child, KX_SG_CHUNK* chain, uint32_t chainChunks,
                           uint32_t* nextChunk, uint32_t buffers)
{
    KX_SG_CHUNK* previous = &child->Chunk;
    previous->EntryCount = 0;
    previous->pNext = nullptr;
    // The embedded chunk takes the first KX_SG_CHUNK_ENTRIES; the test keeps the unsigned
    // subtraction from wrapping. With N entries per chunk, 2N + 1 buffers leave N + 1, then 1,
    // then 0, so two chunks are chained.
    uint32_t rest = buffers > KX_SG_CHUNK_ENTRIES ? buffers - KX_SG_CHUNK_ENTRIES : 0;
    while (rest != 0) {
        if (*nextChunk >= chainChunks) {
            // Chunks linked so far stay linked and *nextChunk stays advanced; the mirror drivers
            // end the region on this result.
            return false;
        }
        KX_SG_CHUNK* chunk = &chain[*nextChunk];
        *nextChunk += 1;
        chunk->EntryCount = 0;
        chunk->Kind = 0;
        chunk->pNext = nullptr;
        previous->pNext = chunk;
        previous = chunk;
        rest = rest > KX_SG_CHUNK_ENTRIES ? rest - KX_SG_CHUNK_ENTRIES : 0;
    }
    return true;
}

void KX_RegionResetCursor(KX_IOC* child)
{
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
}

void KX_RegionSetupChild(KX_IOC* child, KX_IOC* parent, uint16_t deviceKey, uint64_t lba,
                         uint32_t flags, uint32_t flags3, uint32_t sectors)
{
    child->pParent = parent;
    child->Device = deviceKey & 0xFF;
    child->Route = 0;
    child->DeviceKey.Internal = deviceKey;
    child->DeviceKey.Route = 0;
    child->Lba = lba;
    child->WorkLba = lba;
    child->Flags = flags;
    // Ownership of the buffers outlasts each new request, because KX_RegionFreeChildren relies on
    // this bit; the other bits are replaced.
    child->Flags3 = (child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) | flags3;
    child->SectorCount = sectors;
    // The previous result is lost here, so a caller that still needs it must save it first, as
    // KX_CheckRemapped does.
    child->Status = KX_STATUS_SUCCESS;
    child->StartTick = 0;
    child->Callback = KX_ChildDone;
    KX_RegionResetCursor(child);
}

void KX_RegionExpect(KX_IOC* parent, uint32_t count)
{
    // For two children this is 3: both completions and KX_RegionSendDone. With a count of 0,
    // KX_RegionSendDone alone runs the callback.
    parent->ChildrenExpectedIo = count + 1;
    parent->ChildrenCompletedIo = 0;
}

void KX_RegionSendDone(KX_IOC* parent)
{
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        // The next stage may run inside this call and even free the children, so the parent's
        // State must be set beforehand and callers return straight afterwards.
        parent->Callback(parent);
    }
}

void KX_RegionCompleteChild(KX_IOC* child, uint32_t status)
{
    child->Status = status;
    child->Callback = KX_ChildDone;
    KX_ScheduleCallback(child);
}

void KX_RegionPostRowEvents(uint16_t code, const KX_CORE_LOGICAL_DEVICE* device, uint64_t sector)
{
    const uint32_t alarm = KX_OsServices != nullptr ? KX_OsServices->AlarmState : 0;
    KX_PostEvent(alarm, code, device->Id.DeviceHandle.Internal, 0, 0, 0, 0, 0, 0, 0);
    KX_PostEvent(alarm, KX_EVENT_REGION_ROW_SECTOR, static_cast<uint32_t>(sector),
                 static_cast<uint32_t>(sector >> 32), 0, 0, 0, 0, 0, 0);
}

// Entries up to count must be initialised: KX_MirrorEnter passes 0 when an array allocation fails,
// as the pointers are not yet cleared.
void KX_RegionFreeChildren(KX_TRANSFORM_STRUCT* transform, uint32_t count)
{
    if (transform->Children != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            KX_IOC* child = transform->Children[i];
            if (child == nullptr) {
                continue;
            }
            // Create's writers borrow the reader's chunk with this bit cleared, so shared buffers
            // are freed once, through their owner.
            if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
                KX_FreeIocBuffers(child);
            }
            KX_FreeIoc(child);
            transform->Children[i] = nullptr;
        }
        KX_FREE(transform->Children);
        transform->Children = nullptr;
    }
    if (transform->ChildLists != nullptr) {
        KX_FREE(transform->ChildLists);
        transform->ChildLists = nullptr;
    }
}

bool KX_RegionPartnerRangeDirty(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* partner, uint64_t lba,
                                uint32_t sectors)
{
    // The bitmap test reads the range from WorkLba and the device from the cached pointer.
    KX_CORE_LOGICAL_DEVICE* carried = ioc->pLogicalDevice;
    const uint64_t workWas = ioc->WorkLba;
    const uint32_t countWas = ioc->SectorCount;
    ioc->pLogicalDevice = partner;
    ioc->WorkLba = lba;
    ioc->SectorCount = sectors;
    const uint32_t dirty = KX_BitmapTestRange(ioc);
    ioc->pLogicalDevice = carried;
    ioc->WorkLba = workWas;
    ioc->SectorCount = countWas;
    return dirty != 0;
}

KX_CORE_LOGICAL_DEVICE* KX_RegionDevice(const KX_IOC* ioc)
{
    return KX_LogicalDevices[ioc->Device & 0xFF];
}

namespace {

// Per device: the write count when the row's reads went out, and whether anything covered it.
uint32_t KX_ScanWriteMark[KX_LOGICAL_DEVICE_SLOTS];
// Each device has one slot, so noting another row replaces the previous note.
bool KX_ScanRowOverlapped[KX_LOGICAL_DEVICE_SLOTS];

// A line of the range holds data newer than the members (dirty sectors) or is held by a
// request or a flush at work on it.
bool KX_ScanRowBusyInCache(KX_CORE_LOGICAL_DEVICE* device, uint64_t position, uint64_t sectors)
{
    const uint32_t flags = device->SectorIs4K ? KX_IOC_FLAG_4K : 0;
    // A line spans 64 KB on either sector size: 16 x 4096 or 128 x 512 bytes.
    const uint64_t line = flags != 0 ? 16 : 128;
    const uint64_t end = position + sectors;
    for (uint64_t lba = position - position % line; lba < end; lba += line) {
        const KX_CACHE_TAG* tag = KX_FindLineTag(device->Id.DeviceHandle, lba, flags);
        if (tag != nullptr && tag->Owner != nullptr) {
            return true;
        }
        for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
            // Dirty sectors anywhere in the line count, even outside the range, so the answer errs
            // towards busy.
            if (tag->Image.DirtyMask[i] != 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void KX_ScanNoteRowReads(KX_CORE_LOGICAL_DEVICE* device, uint64_t position, uint64_t sectors,
                         bool overlapped)
{
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    // The count is taken before the checks below: a write starting while they run then shows up as
    // a changed count in KX_ScanRowUnchanged.
    KX_ScanWriteMark[handle] =
        std::atomic_ref<uint32_t>(KX_DeviceWriteStarts[handle]).load(std::memory_order_relaxed);
    KX_ScanRowOverlapped[handle] = overlapped || KX_WriteInFlightOver(handle, position, sectors) ||
                                   KX_ScanRowBusyInCache(device, position, sectors);
}

bool KX_ScanRowUnchanged(KX_CORE_LOGICAL_DEVICE* device, uint64_t position, uint64_t sectors)
{
    const uint32_t handle = device->Id.DeviceHandle.Internal & 0xFF;
    // The answer holds only for the moment of the call, so KX_MirrorRewriteRow holds back the NVMe
    // fast path before asking.
    return !KX_ScanRowOverlapped[handle] &&
           std::atomic_ref<uint32_t>(KX_DeviceWriteStarts[handle]).load() ==
               KX_ScanWriteMark[handle] &&
           !KX_ScanRowBusyInCache(device, position, sectors);
}
