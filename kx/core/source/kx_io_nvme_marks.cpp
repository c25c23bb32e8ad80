// What a write of the NVMe fast path leaves behind for the boot after a crash, as the
// serialised path's writes leave it: a write to a redundant array marks the dirty-region
// bitmap over the stretch it touches and goes out only once that mark is on disk; a write to a
// degraded one holds a write-hole log entry instead, from before its members are written until
// it ends.
//
// Marks. The common case is a stretch already marked in memory and on disk: its bits are
// tested without a lock and the write goes on. Otherwise the write sets the bits under the
// device's marks flag and waits on the device's queue (link pWaitNext). One write of the bitmap
// is under way per device at a time. It is carried through the serialised context (the bitmap
// machine takes core IOCs and buffers and sends direct I/O, all under the interrupt lock) by
// the first waiter it serves, and it serves the waiters queued when it started: their bits were
// set before, so the image it copies holds them. When it ends they go on through the
// fast-callback DPC, and the first of those queued meanwhile carries the next write.
//
// "On disk" is known per device rather than per bit: Unsettled is 1 from the moment a bit is
// set here until a write that started after the last such bit has ended. A tester that sees a
// bit set also sees the Unsettled store made before it (the bit is set with release order after
// that store and read with acquire order before Unsettled is read), so a bit still on its way to
// disk is never taken as on disk. A failed bitmap write does not hold the writes back, as on
// the serialised path.
//
// Clearing. Bits are cleared only while the device's fast path is drained and closed (the
// touched-map clearing drains the device first, shutdown drains every device, a task's end runs
// while the task keeps the path closed), and a clear that finds a fast-path write in flight is
// not made (kx_task_bitmap.cpp). A write is counted in flight from its entry to its end, so no
// clear takes its marks away between its test and its last member write.
//
// Write-hole log. Its stack belongs to the serialised context: a degraded array's write takes
// its entry there (through the ready-queue DPC) before its children are made, and gives it back
// there when it has ended.

#include <atomic>

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

struct KX_NVME_MARKS {
    uint32_t Flag;      // spin flag over everything below, and over bits set from here
    uint32_t Unsettled; // read without the flag
    uint32_t Writing;   // a bitmap write is under way or handed to the serialised context
    uint32_t Waiting;   // PARENTs on the queue
    uint32_t Served;    // the first of them, which the write under way serves
    KX_IOC* pHead;
    KX_IOC* pTail;
};

KX_NVME_MARKS KX_NVMeMarks[KX_ROUTE_TABLE_ENTRIES];

KX_NVME_MARKS& KX_MarksOf(const KX_CORE_LOGICAL_DEVICE* device)
{
    return KX_NVMeMarks[device->Id.DeviceHandle.Internal & 0xFF];
}

std::atomic_ref<uint32_t> Atomic(uint32_t& word)
{
    return std::atomic_ref<uint32_t>(word);
}

void KX_NVMeMarksWrite(KX_IOC* parent);
void KX_NVMeMarksWritten(KX_IOC* parent);
void KX_NVMeMarkedGo(KX_IOC* parent);
void KX_NVMeLogWrite(KX_IOC* parent);
void KX_NVMeLogCleared(KX_IOC* parent);

// Queued under the flag; true when the caller is to carry the write because none is under way.
bool KX_QueueForMarks(KX_NVME_MARKS& marks, KX_IOC* parent)
{
    parent->pWaitNext = nullptr;
    KX_IocQueueAppend(&marks.pHead, &marks.pTail, parent, &KX_IOC::pWaitNext);
    marks.Waiting += 1;
    const bool carry = marks.Writing == 0;
    marks.Writing = 1;
    return carry;
}

// Runs in the serialised context.
void KX_NVMeMarksWrite(KX_IOC* parent)
{
    KX_NVME_MARKS& marks = KX_MarksOf(parent->pLogicalDevice);
    KX_SpinFlagAcquire(&marks.Flag);
    marks.Served = marks.Waiting;
    KX_SpinFlagRelease(&marks.Flag);
    parent->Callback = KX_NVMeMarksWritten;
    KX_WriteLogicalBitmap(parent);
}

// Runs in the serialised context, once the write has ended.
void KX_NVMeMarksWritten(KX_IOC* parent)
{
    // A failed bitmap write does not stop the writes it was for.
    parent->Status = KX_STATUS_SUCCESS;
    KX_NVME_MARKS& marks = KX_MarksOf(parent->pLogicalDevice);
    KX_SpinFlagAcquire(&marks.Flag);
    KX_IOC* served = marks.pHead;
    KX_IOC* last = served;
    for (uint32_t n = 1; n < marks.Served; ++n) {
        last = last->pWaitNext;
    }
    marks.pHead = last->pWaitNext;
    if (marks.pHead == nullptr) {
        marks.pTail = nullptr;
    }
    last->pWaitNext = nullptr;
    marks.Waiting -= marks.Served;
    marks.Served = 0;
    KX_IOC* next = marks.pHead;
    if (next == nullptr) {
        marks.Writing = 0;
        Atomic(marks.Unsettled).store(0, std::memory_order_release);
    }
    KX_SpinFlagRelease(&marks.Flag);
    while (served != nullptr) {
        // Read before the hand-over: another processor may run the PARENT at once.
        KX_IOC* following = served->pWaitNext;
        served->pWaitNext = nullptr;
        served->Callback = KX_NVMeMarkedGo;
        KX_NVMeHandToFastPath(served);
        served = following;
    }
    if (next != nullptr) {
        next->Callback = KX_NVMeMarksWrite;
        KX_ScheduleCallback(next);
    }
}

void KX_NVMeMarkedGo(KX_IOC* parent)
{
    parent->Callback = KX_GenericIoGenChildNVMe;
    KX_GetNVMeCoreIocs(parent, parent->Children, parent->PieceChildren);
}

// Runs in the serialised context: the entry is taken as the serialised path takes it.
void KX_NVMeLogWrite(KX_IOC* parent)
{
    KX_LogRedundantWrite(parent, parent->pLogicalDevice);
    parent->Callback = KX_NVMeMarkedGo;
    KX_NVMeHandToFastPath(parent);
}

// Runs in the serialised context; the PARENT's end goes on on the fast path.
void KX_NVMeLogCleared(KX_IOC* parent)
{
    if (KX_DoLogIos != 0) {
        KX_ClearIoLogEntry(parent->pIoLogEntry);
    }
    parent->pIoLogEntry = nullptr;
    parent->Callback = KX_GenericIoParentDoneNVMe;
    KX_NVMeHandToFastPath(parent);
}

} // namespace

bool KX_NVMeMarkWrite(KX_IOC* parent)
{
    KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
    if ((parent->Flags3 & KX_IOC_FLAG3_INTERNAL_REQUEST) != 0 || !KX_IsRedundantClass(device)) {
        return true;
    }
    if (KX_IsLogicalDeviceDegraded(device)) {
        if (KX_DoLogIos == 0 || KX_IoLogStack == nullptr) {
            return true;
        }
        parent->Callback = KX_NVMeLogWrite;
        KX_NVMeHandToSerialised(parent);
        return false;
    }
    uint64_t first = 0;
    uint64_t sectors = 0;
    KX_WriteIntentRange(parent->WorkLba, parent->SectorCount, &first, &sectors);
    KX_NVME_MARKS& marks = KX_MarksOf(device);
    if (KX_BitmapRangeSet(device, first, sectors) &&
        Atomic(marks.Unsettled).load(std::memory_order_acquire) == 0) {
        return true;
    }
    KX_SpinFlagAcquire(&marks.Flag);
    if (KX_BitmapRangeSet(device, first, sectors) && Atomic(marks.Unsettled).load() == 0) {
        KX_SpinFlagRelease(&marks.Flag);
        return true;
    }
    Atomic(marks.Unsettled).store(1, std::memory_order_relaxed);
    KX_BitmapMarkRange(device, first, sectors);
    const bool carry = KX_QueueForMarks(marks, parent);
    KX_SpinFlagRelease(&marks.Flag);
    if (carry) {
        parent->Callback = KX_NVMeMarksWrite;
        KX_NVMeHandToSerialised(parent);
    }
    return false;
}

bool KX_NVMeUnlogWrite(KX_IOC* parent)
{
    if (parent->pIoLogEntry == nullptr) {
        return true;
    }
    parent->Callback = KX_NVMeLogCleared;
    KX_NVMeHandToSerialised(parent);
    return false;
}

void KX_NVMeLockMarks(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device != nullptr) {
        KX_SpinFlagAcquire(&KX_MarksOf(device).Flag);
    }
}

void KX_NVMeUnlockMarks(const KX_CORE_LOGICAL_DEVICE* device)
{
    if (device != nullptr) {
        KX_SpinFlagRelease(&KX_MarksOf(device).Flag);
    }
}

void KX_ResetNVMeMarks(void)
{
    for (KX_NVME_MARKS& marks : KX_NVMeMarks) {
        marks = {};
    }
}
