// The global adapter's interrupt lock, which serialises the core.
//
// Storport holds this lock itself around HwInitialize and HwInterrupt, while the core's
// hand-overs (HwStartIo, the DPCs, the start-up sequence) take it explicitly, and the
// start-up sequence runs inside HwInitialize. A spin lock taken twice on one processor never
// returns, so the lock records the processor holding it: a caller that finds its own
// processor there already runs under the lock and takes nothing.
#include "kx_win.h"

#include "kx_config_discovery_neighbours.h"

KX_INTERRUPT_LOCK_STATE KX_InterruptLock = {{}, -1, 0};

namespace {

int32_t KX_CurrentProcessor(void)
{
    PROCESSOR_NUMBER number = {};
    if (StorPortGetCurrentProcessorNumber(KX_GlobalDeviceExtension, &number) !=
        STOR_STATUS_SUCCESS) {
        return 0;
    }
    return static_cast<int32_t>(number.Group) * 64 + number.Number;
}

} // namespace

uint32_t KX_CurrentProcessorIndex(void)
{
    return static_cast<uint32_t>(KX_CurrentProcessor());
}

uint32_t KX_ProcessorIndexCount(void)
{
    USHORT groups = 0;
    if (StorPortGetActiveGroupCount(KX_GlobalDeviceExtension, &groups) != STOR_STATUS_SUCCESS) {
        return 1;
    }
    uint32_t count = 1;
    for (USHORT group = 0; group < groups; group++) {
        KAFFINITY mask = 0;
        if (StorPortGetGroupAffinity(KX_GlobalDeviceExtension, group, &mask) !=
                STOR_STATUS_SUCCESS ||
            mask == 0) {
            continue;
        }
        const uint32_t highest = 63 - static_cast<uint32_t>(__builtin_clzll(mask));
        const uint32_t end = uint32_t(group) * 64 + highest + 1;
        count = end > count ? end : count;
    }
    return count;
}

bool KX_InterruptLockHeldHere(void)
{
    return __atomic_load_n(&KX_InterruptLock.Owner, __ATOMIC_ACQUIRE) == KX_CurrentProcessor();
}

bool KX_AcquireInterruptLock(void)
{
    if (KX_GlobalDeviceExtension == nullptr || KX_InterruptLockHeldHere()) {
        return false;
    }
    STOR_LOCK_HANDLE handle = {};
    StorPortAcquireSpinLock(KX_GlobalDeviceExtension, InterruptLock, nullptr, &handle);
    KX_InterruptLock.Handle = handle;
    KX_InterruptLock.Taken = 1;
    __atomic_store_n(&KX_InterruptLock.Owner, KX_CurrentProcessor(), __ATOMIC_RELEASE);
    return true;
}

void KX_ReleaseInterruptLock(void)
{
    STOR_LOCK_HANDLE handle = KX_InterruptLock.Handle;
    KX_InterruptLock.Taken = 0;
    __atomic_store_n(&KX_InterruptLock.Owner, -1, __ATOMIC_RELEASE);
    StorPortReleaseSpinLock(KX_GlobalDeviceExtension, &handle);
}

void KX_EnterStorportInterruptLock(void)
{
    KX_InterruptLock.Taken = 0;
    __atomic_store_n(&KX_InterruptLock.Owner, KX_CurrentProcessor(), __ATOMIC_RELEASE);
}

void KX_LeaveStorportInterruptLock(void)
{
    __atomic_store_n(&KX_InterruptLock.Owner, -1, __ATOMIC_RELEASE);
}

// The core's hand-overs (the configuration start-up and rescan machines) take the lock through
// this pair. They run both from contexts that hold nothing and from HwInitialize and the DPCs,
// which already hold it; each level remembers whether it took the lock, so that only a level
// that took it gives it back. The record is changed only under the lock.
namespace {

uint32_t KX_GlobalLockDepth;
uint32_t KX_GlobalLockTakenMask;

} // namespace

void KX_AcquireGlobalInterruptLock(void)
{
    const bool taken = KX_AcquireInterruptLock();
    if (KX_GlobalLockDepth < 32 && taken) {
        KX_GlobalLockTakenMask |= 1u << KX_GlobalLockDepth;
    }
    KX_GlobalLockDepth += 1;
}

void KX_ReleaseGlobalInterruptLock(void)
{
    if (KX_GlobalLockDepth == 0) {
        return;
    }
    KX_GlobalLockDepth -= 1;
    if (KX_GlobalLockDepth < 32 && (KX_GlobalLockTakenMask & (1u << KX_GlobalLockDepth)) != 0) {
        KX_GlobalLockTakenMask &= ~(1u << KX_GlobalLockDepth);
        KX_ReleaseInterruptLock();
    }
}
