// Plain definitions of the services the I/O path needs of components not built yet.
#include "io_doubles.h"

#include "kx_init_services.h"
#include "kx_io_neighbours.h"
#include "kx_task_services.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace kxtest {

IoDoubles ioDoubles;

namespace {

std::map<std::pair<uint32_t, uint64_t>, std::unique_ptr<KX_CACHE_TAG>> tags;
std::vector<std::unique_ptr<KX_CACHE_TAG>> freedTags;

void UnlinkFromList(KX_CACHE_TAG* tag)
{
    KX_LRU_LIST* list = tag->List;
    if (list == nullptr) {
        return;
    }
    if (tag->LruPrev != nullptr) {
        tag->LruPrev->LruNext = tag->LruNext;
    } else {
        list->Head = tag->LruNext;
    }
    if (tag->LruNext != nullptr) {
        tag->LruNext->LruPrev = tag->LruPrev;
    } else {
        list->Tail = tag->LruPrev;
    }
    list->Entries -= 1;
    tag->List = nullptr;
    tag->LruPrev = nullptr;
    tag->LruNext = nullptr;
}

void Grant(KX_CACHE_TAG* tag, KX_IOC* ioc)
{
    tag->Owner = ioc;
    tag->LastHolder = ioc;
    ioc->pTag = tag;
    ioc->pTagChainNext = nullptr;
    KX_ScheduleCallback(ioc);
}

} // namespace

void ResetIoDoubles()
{
    ioDoubles = IoDoubles{};
    tags.clear();
    freedTags.clear();
    KX_GhostLru = KX_LRU_LIST{};
    // The I/O engine's own state, which no core start-up resets in a unit test.
    KX_IoStats = KX_IO_STATISTICS{};
    KX_GenericStats = KX_GENERIC_IO_STATISTICS{};
    KX_HoldQueueHead = nullptr;
    KX_HoldQueueTail = nullptr;
    KX_RestartIoc = nullptr;
    KX_ThrottleIoc = nullptr;
    KX_SplitWaitHead = nullptr;
    KX_SplitWaitTail = nullptr;
    KX_GenericStartHead = nullptr;
    KX_GenericStartTail = nullptr;
    KX_InFlightParentHead = nullptr;
    KX_InFlightParentTail = nullptr;
    KX_ActiveIocHead = nullptr;
    KX_ActiveIocCount = 0;
    KX_MirrorNextMember = 0;
    KX_DeferredFlushSwitch = 1;
    KX_SeqWriteSectors = 0;
    KX_MemberFailurePosted = 0;
    std::fill(std::begin(KX_MirrorLastLba), std::end(KX_MirrorLastLba), 0u);
    std::fill(std::begin(KX_ErrorCommitPending), std::end(KX_ErrorCommitPending), uint16_t{0});
    std::fill(std::begin(KX_RouteTable), std::end(KX_RouteTable), KX_ROUTE_ENTRY{});
    KX_InjectionPoints = KX_ERROR_INJECTION_TABLE{};
    KX_InjectionBbr = KX_ERROR_INJECTION_TABLE{};
    KX_InjectionMem = KX_ERROR_INJECTION_TABLE{};
    KX_CoreStopped = 0;
    KX_HostShutdownSeen = 0;
    KX_DataRatesIoc = nullptr;
    KX_ReadBypass = 0;
    KX_WriteBypass = 0;
    KX_ReadLoadProduct = 0;
    KX_HousekeepingSeconds = 0;
    KX_DataMemoryReducedEvents = 0;
    KX_HW_ControllerBusy = 0;
    KX_NvmeRecoveryActive = 0;
    KX_DataMemoryReduced = 0;
}

uint32_t HeldTags()
{
    uint32_t held = 0;
    for (auto& entry : tags) {
        held += entry.second->Owner != nullptr ? 1 : 0;
    }
    return held;
}

} // namespace kxtest

using kxtest::ioDoubles;

uint32_t KX_CoreStopped;
uint8_t KX_HostShutdownSeen;
uint32_t KX_HW_ControllerBusy;
volatile uint32_t KX_NvmeRecoveryActive;
uint32_t KX_DataMemoryReduced;

uint32_t KX_CacheReadHitSamples(void)
{
    return ioDoubles.readHitSamples;
}

uint32_t KX_CacheWriteHitSamples(void)
{
    return ioDoubles.writeHitSamples;
}

uint32_t KX_CacheCleanLineBuffers(void)
{
    return ioDoubles.cleanLineBuffers;
}

uint32_t KX_CacheDirtyListEmpty(void)
{
    return ioDoubles.dirtyListEmpty ? 1 : 0;
}

void KX_ArrayScan(KX_IOC* ioc)
{
    ioDoubles.arrayScans.push_back(ioc);
    KX_ScheduleCallback(ioc);
}

void KX_ClearTouchedMapOfDevice(KX_IOC* ioc)
{
    ioDoubles.touchedMapClears.push_back(ioc);
    KX_ScheduleCallback(ioc);
}

// ---------------------------------------------------------------------------------------
// Cache: absent. Every request bypasses it; a line's tag is an exclusive lock.

uint32_t KX_SetIocCachePolicy(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) == 0 || device == nullptr) {
        device = KX_GetRoutedDevice(ioc);
        ioc->pLogicalDevice = device;
    }
    if (device == nullptr || device->State == KX_LD_STATE_OFFLINE) {
        return KX_LD_STATE_OFFLINE;
    }
    const bool rows =
        device->RaidClass == KX_RAID_CLASS_PARITY || device->RaidClass == KX_RAID_CLASS_MIRROR;
    ioc->RowMembers = static_cast<uint8_t>(rows ? device->second_count : 1);
    ioc->CachePolicy = ioDoubles.cachePolicy;
    const bool write = (ioc->Flags & KX_IOC_FLAG_READ) == 0;
    const bool perCopy = write && device->RaidClass == KX_RAID_CLASS_MIRROR &&
                         (ioc->CachePolicy & KX_CACHE_POLICY_WRITE_BACK) == 0;
    ioc->PieceChildren = static_cast<uint8_t>(perCopy ? ioc->RowMembers : 1);
    return device->State;
}

void KX_LockCacheTag(KX_IOC* ioc)
{
    ioDoubles.tagLocks += 1;
    const uint64_t unit = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    auto key = std::make_pair(static_cast<uint32_t>(ioc->DeviceKey.Internal),
                              ioc->WorkLba - ioc->WorkLba % unit);
    auto& slot = kxtest::tags[key];
    if (!slot) {
        slot = std::make_unique<KX_CACHE_TAG>();
        slot->Image.Handle = ioc->DeviceKey.Internal;
        slot->Image.Lba = key.second;
    }
    KX_CACHE_TAG* tag = slot.get();
    kxtest::UnlinkFromList(tag);
    if (tag->Owner == nullptr) {
        kxtest::Grant(tag, ioc);
        return;
    }
    ioc->pTagChainNext = nullptr;
    if (tag->FirstWaiter == nullptr) {
        tag->FirstWaiter = ioc;
    } else {
        tag->LastWaiter->pTagChainNext = ioc;
    }
    tag->LastWaiter = ioc;
}

void KX_UnlockCacheTag(KX_IOC* ioc)
{
    KX_CACHE_TAG* tag = ioc->pTag;
    ioc->pTag = nullptr;
    if (tag == nullptr || tag->Owner != ioc) {
        return;
    }
    KX_IOC* next = tag->FirstWaiter;
    if (next == nullptr) {
        tag->Owner = nullptr;
        tag->LastHolder = nullptr;
        return;
    }
    tag->FirstWaiter = next->pTagChainNext;
    if (tag->FirstWaiter == nullptr) {
        tag->LastWaiter = nullptr;
    }
    kxtest::Grant(tag, next);
}

void KX_UnhashTag(KX_CACHE_TAG* tag)
{
    for (auto it = kxtest::tags.begin(); it != kxtest::tags.end(); ++it) {
        if (it->second.get() == tag) {
            kxtest::freedTags.push_back(std::move(it->second));
            kxtest::tags.erase(it);
            return;
        }
    }
}

void KX_FreeTag(KX_CACHE_TAG*) {}

// ---------------------------------------------------------------------------------------
// Configuration

void KX_CheckRebuild(KX_IOC* ioc)
{
    ioDoubles.checkRebuilds += 1;
    KX_ScheduleCallback(ioc);
}

// A flush request has nothing to flush without a cache: it ends at once.
void KX_RawIoGetIoc(KX_IOC* ioc)
{
    ioc->Callback = ioc->pSavedCallback;
    KX_ScheduleCallback(ioc);
}

void KX_RawIoDataDone(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[ioc->Device & 0xFF];
    if (device != nullptr && device->RawCommandQueue.pHead == ioc) {
        device->RawCommandQueue.pHead = ioc->pNext;
        if (device->RawCommandQueue.pHead == nullptr) {
            device->RawCommandQueue.pTail = nullptr;
        } else {
            KX_ScheduleCallback(device->RawCommandQueue.pHead);
        }
    }
    KX_FreeIocRaw(ioc->pReservedIoc);
    ioc->pReservedIoc = nullptr;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Flags = ioc->SavedFlags;
    ioc->Callback(ioc);
}

// ---------------------------------------------------------------------------------------
// Background tasks

void KX_SetLogicalBitmap(KX_IOC* ioc)
{
    ioDoubles.bitmapMarks.push_back({ioc->WorkLba, ioc->SectorCount});
    KX_ScheduleCallback(ioc);
}

// The release of the I/O-log stack: the entry goes back on top with its count zeroed.
void KX_ClearIoLogEntry(KX_IO_LOG_ENTRY* entry)
{
    KX_IoLogStackTop += 1;
    KX_IoLogFreeCount += 1;
    KX_IoLogStack[KX_IoLogStackTop] = entry;
    entry->SectorCount = 0;
}

void KX_StopTask(KX_IOC* ioc)
{
    ioDoubles.stopTasks += 1;
    KX_ScheduleCallback(ioc);
}

uint32_t KX_GetTransformSourceHandle(const KX_CORE_LOGICAL_DEVICE*)
{
    return 0;
}

KX_CORE_LOGICAL_DEVICE* KX_GetTransformVisibleDevice(uint32_t handle)
{
    return KX_LogicalDevices[handle & 0xFF];
}

// ---------------------------------------------------------------------------------------
// The NVMe start route and the stripe pre-read: not built.

void KX_StartStripePreRead(KX_IOC*) {}

void KX_StartGenericIoNVMe(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE*, uint64_t, uint64_t)
{
    ioc->Status = KX_STATUS_IO_ERROR;
    ioc->Callback(ioc);
}
