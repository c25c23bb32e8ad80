// Splitting of long requests into children that stay inside one transform region and end on a
// full data row, at most 64 of them in flight per request; the throttle that holds requests
// back; and the unit numbering of ordered copies.

#include "kx_config_discovery.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

KX_IOC* KX_SplitWaitHead;
KX_IOC* KX_SplitWaitTail;
KX_IOC* KX_ThrottleIoc;

namespace {

constexpr uint32_t KX_THROTTLE_WRITE_MS = 400;
constexpr uint32_t KX_THROTTLE_READ_MS = 100;

void KX_QueueSplitParent(KX_IOC* parent)
{
    parent->pSplitNext = nullptr;
    if (KX_SplitWaitHead == nullptr) {
        KX_SplitWaitHead = parent;
    } else {
        KX_SplitWaitTail->pSplitNext = parent;
    }
    KX_SplitWaitTail = parent;
}

KX_IOC* KX_TakeSplitParent(void)
{
    KX_IOC* parent = KX_SplitWaitHead;
    if (parent != nullptr) {
        KX_SplitWaitHead = parent->pSplitNext;
        if (KX_SplitWaitHead == nullptr) {
            KX_SplitWaitTail = nullptr;
        }
        parent->pSplitNext = nullptr;
    }
    return parent;
}

// A parent that goes on cutting leaves the queue, so that it is never found there once it has
// completed and its block may be in use again.
void KX_RemoveSplitWaiting(KX_IOC* parent)
{
    KX_IOC* previous = nullptr;
    for (KX_IOC* p = KX_SplitWaitHead; p != nullptr; previous = p, p = p->pSplitNext) {
        if (p != parent) {
            continue;
        }
        if (previous == nullptr) {
            KX_SplitWaitHead = p->pSplitNext;
        } else {
            previous->pSplitNext = p->pSplitNext;
        }
        if (KX_SplitWaitTail == p) {
            KX_SplitWaitTail = previous;
        }
        p->pSplitNext = nullptr;
        return;
    }
}

// Sectors of one data row of the target over all its spans.
uint64_t KX_SplitRowSectors(const KX_CORE_LOGICAL_DEVICE* target)
{
    const uint64_t unit = target->SectorIs4K ? 16 : 128;
    const uint64_t columns =
        target->RaidClass == KX_RAID_CLASS_PARITY ? target->second_count - 1 : target->first_count;
    const uint64_t row = unit * (columns != 0 ? columns : 1);
    return row;
}

void KX_FinishSplitParent(KX_IOC* parent)
{
    parent->Status = parent->SplitStatus;
    parent->Callback(parent);
}

// Cuts and issues children of parent while it has sectors left, children to take and fewer
// than 64 in flight. Returns false when the parent waits for a child.
bool KX_CutChildren(KX_IOC* parent)
{
    KX_RemoveSplitWaiting(parent);
    while (parent->SplitRemaining != 0 && parent->SplitChildrenInFlight < KX_SPLIT_MAX_IN_FLIGHT) {
        if (KX_SplitChildCount == 0) {
            KX_QueueSplitParent(parent);
            return false;
        }
        KX_SplitChildCount -= 1;
        KX_IOC* child = KX_SplitChildStack[KX_SplitChildCount];
        KX_InitIoc(child);
        child->InUse = 1;
        child->Status = KX_STATUS_SUCCESS;
        child->pCurrentChunk = parent->pSplitChunk;
        child->ChunkIndex = parent->SplitIndex;
        child->ChunkOffset = parent->SplitOffset;
        child->Device = parent->Device;
        child->Route = parent->Route;
        child->Flags = parent->Flags;
        child->Callback = KX_SplitIo;
        child->pSplitParent = parent;
        child->pRequest = parent;
        child->Lba = parent->SplitNextLba;
        child->Timeout = parent->Timeout;
        KX_CORE_LOGICAL_DEVICE* target = KX_GetIoTargetDevice(child);
        // Every child issued counts in flight, so that its completion balances it; one without
        // a target ends the split through that completion.
        parent->SplitChildrenInFlight += 1;
        if (target == nullptr) {
            parent->SplitRemaining = 0;
            child->SectorCount = 0;
            child->Status = KX_STATUS_ERROR;
            KX_ScheduleCallback(child);
            return true;
        }
        target->RequestsThisSecond += 1;
        const uint64_t row = KX_SplitRowSectors(target);
        uint64_t max = KX_SPLIT_MAX_SECTORS - KX_SPLIT_MAX_SECTORS % row;
        if (max < row) {
            max = row;
        }
        const uint64_t next = parent->SplitNextLba;
        uint64_t n = max - next % row;
        if (child->BoundaryLba > next && child->BoundaryLba - next < n) {
            n = child->BoundaryLba - next;
        }
        if (n > parent->SplitRemaining) {
            n = parent->SplitRemaining;
        }
        child->SectorCount = static_cast<uint32_t>(n);
        parent->SplitRemaining -= static_cast<uint32_t>(n);
        parent->SplitNextLba += n;
        if (parent->SplitRemaining != 0) {
            KX_AdvanceCursor(&parent->pSplitChunk, &parent->SplitIndex, &parent->SplitOffset,
                             n * KX_SectorBytes(parent->Flags));
        }
        KX_InCallbackLoop += 1;
        child->StartTick = KX_Ticks;
        KX_RouteTable[child->Device & 0xFF].StartIo(child, target, child->Lba + n, child->Lba);
        KX_InCallbackLoop -= 1;
    }
    return true;
}

} // namespace

void KX_SplitIo(KX_IOC* ioc)
{
    KX_IOC* parent = ioc->pSplitParent;
    if (parent != ioc) {
        if (ioc->Status != KX_STATUS_SUCCESS) {
            parent->SplitStatus = ioc->Status;
        }
        parent->SplitChildrenInFlight -= 1;
        ioc->InUse = 0;
        KX_SplitChildStack[KX_SplitChildCount] = ioc;
        KX_SplitChildCount += 1;
        if (parent->SplitRemaining == 0) {
            if (parent->SplitChildrenInFlight == 0) {
                KX_FinishSplitParent(parent);
            }
            parent = nullptr;
        }
    }
    for (;;) {
        if (parent == nullptr) {
            parent = KX_TakeSplitParent();
            if (parent == nullptr) {
                return;
            }
            if (parent->SplitRemaining == 0) {
                parent = nullptr;
                continue;
            }
        }
        if (!KX_CutChildren(parent)) {
            return;
        }
        // This parent has what it can take now; a child returned may serve a waiting one.
        if (KX_SplitChildCount == 0 || KX_SplitWaitHead == nullptr) {
            return;
        }
        parent = nullptr;
    }
}

void KX_SetStripeSpan(KX_IOC* ioc)
{
    const uint32_t shift = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4 : 7;
    const KX_IOC* request = ioc->pRequest;
    const uint64_t first = request->Lba >> shift;
    ioc->UnitSequence = static_cast<uint32_t>((ioc->WorkLba >> shift) - first + 1);
    const uint64_t last = (ioc->WorkLba + ioc->SectorCount - 1) >> shift;
    const uint64_t requestLast = (request->Lba + request->SectorCount - 1) >> shift;
    if (last == requestLast) {
        ioc->Flags |= KX_IOC_FLAG_LAST_UNIT;
    } else {
        ioc->Flags &= ~KX_IOC_FLAG_LAST_UNIT;
    }
}

void KX_DoThrottle(KX_IOC* ioc)
{
    if (KX_CoreStopping != 0) {
        ioc->Status = KX_STATUS_SHUTDOWN;
        return;
    }
    KX_ActiveIoCount = 0;
    KX_WakeDataMemoryWaiters();
    const KX_IOC* request = ioc->pRequest;
    const bool write = request != nullptr && (request->Flags & KX_IOC_FLAG_WRITE) != 0;
    KX_DelayIoc(ioc, write ? KX_THROTTLE_WRITE_MS : KX_THROTTLE_READ_MS);
}

// A periodic block that a STOP or RESTART ended with 60 runs again.
static void KX_RestartPeriodicBlock(KX_IOC* block, KX_IOC_CALLBACK routine)
{
    if (block != nullptr && block->Status == KX_STATUS_SHUTDOWN) {
        block->Status = KX_STATUS_SUCCESS;
        block->Callback = routine;
        routine(block);
    }
}

void KX_RestartPeriodicBlocks(void)
{
    KX_RestartPeriodicBlock(KX_DataRatesIoc, KX_DoDataRates);
    KX_RestartPeriodicBlock(KX_ThrottleIoc, KX_DoThrottle);
    KX_RestartPeriodicBlock(KX_PeriodicTaskIoc, KX_ClearTouchedMapsStart);
}
