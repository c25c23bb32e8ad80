// The configuration write lock, a first-in first-out queue of blocks whose head holds it and
// which every block sharing the holder's handle (its own or an ancestor's) passes at once; and
// the core lock that orders STOP and SHUTDOWN requests.
#include "kx_miniport_services.h"
#include "kx_runtime.h"

KX_IOC* pConfigWriteLockQueueHead;
KX_IOC* pConfigWriteLockQueueTail;
KX_IOC* pCoreLockQueueHead;
KX_IOC* pCoreLockQueueTail;
uint32_t KX_CoreLockHeld;

static const uint32_t KX_ADAPTER_PAUSE_SETTLE_MS = 1500;
static const uint32_t KX_DEVICE_PAUSE_SETTLE_MS = 100;

// A handle identifies the lock owner, so two live blocks must never carry the same one. Every
// non-zero handle in use sits on the queue (a holder gives its handle up when it releases, and
// sharers keep theirs), and KX_Random never returns 0, which a fresh block carries: a draw that
// matches no queued handle is unique. The queue holds a handful of blocks and successive draws
// differ (the generator's step has no fixed point), so a redraw is rare and short.
static uint32_t KX_UniqueLockHandle(uint32_t h)
{
    for (;;) {
        bool inUse = false;
        for (KX_IOC* q = pConfigWriteLockQueueHead; q != nullptr;
             q = q == pConfigWriteLockQueueTail ? nullptr : q->pLockNext) {
            if (q->LockHandle == h) {
                inUse = true;
                break;
            }
        }
        if (!inUse) {
            return h;
        }
        h = KX_Random();
    }
}

static bool KX_SharesHolderHandle(KX_IOC* ioc, uint32_t holderHandle)
{
    for (KX_IOC* b = ioc; b != nullptr && b->Signature == KX_IOC_SIGNATURE; b = b->pParent) {
        if (b->LockHandle == holderHandle) {
            return true;
        }
    }
    return false;
}

// The adapter pause is a shared one (not held): the lock's own release ends it, and a held
// pause another path took is left alone. The miniport retries the pause and stalls between
// tries; the holder runs after the settle delay either way.
void KX_ConfigLockPauseAdapter(KX_IOC* ioc)
{
    KX_PauseGlobalAdapter(1);
    KX_DelayIoc(ioc, KX_ADAPTER_PAUSE_SETTLE_MS);
}

void KX_ConfigLockPauseDevice(KX_IOC* ioc)
{
    KX_PauseUnitOfHandle(ioc->DeviceKey.Internal);
    KX_DelayIoc(ioc, KX_DEVICE_PAUSE_SETTLE_MS);
}

// While a late adapter's chain has the core stopped for its rescan, the adapter stays paused.
static void KX_ConfigLockResumeAdapter()
{
    if (KX_GlobalDeviceExtension != nullptr && KX_StoppedForUpdate == 0) {
        KX_ResumeGlobalAdapter(1);
    }
}

bool KX_OwnsConfigWriteLock(KX_IOC* ioc)
{
    if (pConfigWriteLockQueueHead == nullptr) {
        return false;
    }
    return KX_SharesHolderHandle(ioc, pConfigWriteLockQueueHead->LockHandle);
}

// The new holder runs once what it asked to have paused is paused; an adapter pause wins over a
// device pause.
static void KX_GrantConfigWriteLock(KX_IOC* ioc)
{
    if ((ioc->Flags2 & KX_IOC_FLAG2_PAUSE_ADAPTER) != 0) {
        ioc->Flags2 = (ioc->Flags2 & ~KX_IOC_FLAG2_PAUSE_ADAPTER) | KX_IOC_FLAG2_ADAPTER_PAUSED;
        KX_ConfigLockPauseAdapter(ioc);
    } else if ((ioc->Flags2 & KX_IOC_FLAG2_PAUSE_DEVICE) != 0) {
        ioc->Flags2 = (ioc->Flags2 & ~KX_IOC_FLAG2_PAUSE_DEVICE) | KX_IOC_FLAG2_DEVICE_PAUSED;
        KX_ConfigLockPauseDevice(ioc);
    } else {
        KX_ScheduleCallback(ioc);
    }
}

// Every request draws a handle, a sharer too (it keeps its own and the draw goes unused), so
// that the generator's sequence is the same whoever shares.
void KX_GetConfigWriteLock(KX_IOC* ioc, uint32_t queueAlways)
{
    uint32_t h = KX_Random();
    if (pConfigWriteLockQueueHead == nullptr) {
        ioc->LockHandle = h;
        KX_IocQueueAppend(&pConfigWriteLockQueueHead, &pConfigWriteLockQueueTail, ioc,
                          &KX_IOC::pLockNext);
        KX_Trace("KX_GetConfigWriteLock: Queue empty, got lock 0x%x, handle %d, state %d, "
                 "lockCode 0x%x, lockLine %d\n",
                 ioc, ioc->DeviceKey.Internal, ioc->State, ioc->LockHandle, ioc->LockLine);
        KX_GrantConfigWriteLock(ioc);
        return;
    }
    if (queueAlways == 0 && KX_SharesHolderHandle(ioc, pConfigWriteLockQueueHead->LockHandle)) {
        KX_Trace("KX_GetConfigWriteLock: parent owns lock 0x%x, handle %d, state %d, "
                 "lockCode 0x%x, lockLine %d\n",
                 ioc, ioc->DeviceKey.Internal, ioc->State, ioc->LockHandle, ioc->LockLine);
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->LockHandle = KX_UniqueLockHandle(h);
    KX_IocQueueAppend(&pConfigWriteLockQueueHead, &pConfigWriteLockQueueTail, ioc,
                      &KX_IOC::pLockNext);
    KX_Trace("KX_GetConfigWriteLock: Queue not empty, queue 0x%x, handle %d, state %d, "
             "lockCode 0x%x, lockLine %d\n",
             ioc, ioc->DeviceKey.Internal, ioc->State, ioc->LockHandle, ioc->LockLine);
}

void KX_ReleaseConfigWriteLock(KX_IOC* ioc, uint32_t releaseLine)
{
    KX_Trace("KX_ReleaseConfigWriteLock: release item 0x%x, handle %d, state %d, lockCode "
             "0x%x, lockLine %d, releaseLine %d Head 0x%x\n",
             ioc, ioc->DeviceKey.Internal, ioc->State, ioc->LockHandle, ioc->LockLine, releaseLine,
             pConfigWriteLockQueueHead);
    if ((ioc->Flags2 & KX_IOC_FLAG2_ADAPTER_PAUSED) != 0) {
        ioc->Flags2 &= ~KX_IOC_FLAG2_ADAPTER_PAUSED;
        KX_ConfigLockResumeAdapter();
    }
    if ((ioc->Flags2 & KX_IOC_FLAG2_DEVICE_PAUSED) != 0) {
        ioc->Flags2 &= ~KX_IOC_FLAG2_DEVICE_PAUSED;
        KX_ResumeUnitOfHandle(ioc->DeviceKey.Internal);
    }
    KX_IOC* head = pConfigWriteLockQueueHead;
    if (head == nullptr || head->LockHandle != ioc->LockHandle || ioc->LockHandle == 0) {
        return;
    }
    uint32_t handle = ioc->LockHandle;
    ioc->LockHandle = 0;
    KX_IocQueueTake(&pConfigWriteLockQueueHead, &pConfigWriteLockQueueTail, &KX_IOC::pLockNext);
    KX_IOC* next = pConfigWriteLockQueueHead;
    if (next == nullptr) {
        KX_Trace("KX_ReleaseConfigWriteLock: release last item 0x%x, handle %d, state %d, "
                 "lockCode 0x%x, lockLine %d, releaseLine %d\n",
                 ioc, ioc->DeviceKey.Internal, ioc->State, handle, ioc->LockLine, releaseLine);
        return;
    }
    KX_Trace("KX_ReleaseConfigWriteLock: schedule next item 0x%x, handle %d, state %d, "
             "lockCode 0x%x, lockLine %d\n",
             next, next->DeviceKey.Internal, next->State, next->LockHandle, next->LockLine);
    KX_GrantConfigWriteLock(next);
}

// ---------------------------------------------------------------------------------------
// Core lock

void KX_ReleaseCoreLock()
{
    if (pCoreLockQueueHead == nullptr || KX_CoreLockHeld != 0) {
        KX_Trace("KX_ReleaseCoreLock Head Null \n");
        return;
    }
    KX_Trace("KX_ReleaseCoreLock Head:%x Tail:%x\n", pCoreLockQueueHead, pCoreLockQueueTail);
    KX_IOC* ioc = KX_IocQueueTake(&pCoreLockQueueHead, &pCoreLockQueueTail, &KX_IOC::pNext);
    KX_CoreLockHeld = 1;
    KX_ScheduleCallback(ioc);
}
