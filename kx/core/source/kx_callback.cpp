// The callback scheduler: the ready queue and its drain loop, the spin-locked completion queue
// for completions from other contexts, delays, and the trampolines that park a block's callback
// while a platform service works on it.
#include "kx_io_services.h"
#include "kx_runtime.h"

KX_IOC* pCallbackReadyQueueHead;
KX_IOC* pCallbackReadyQueueTail;
uint32_t KX_InCallbackLoop;

KX_IOC* pCompletionQueueHead;
KX_IOC* pCompletionQueueTail;
uint32_t KX_CompletionQueueLock;

void KX_ScheduleCallback(KX_IOC* ioc)
{
    KX_IocQueueAppend(&pCallbackReadyQueueHead, &pCallbackReadyQueueTail, ioc, &KX_IOC::pNext);
}

void KX_RunNextCallback()
{
    KX_IOC* ioc =
        KX_IocQueueTake(&pCallbackReadyQueueHead, &pCallbackReadyQueueTail, &KX_IOC::pNext);
    ioc->Callback(ioc);
}

// Only the outermost drainer loops, so callbacks never nest through the queue and the stack
// stays flat however many stages a chain runs.
// Bus runs held while it ran a callback leave when the queue is empty; their completions may
// fill it again.
void KX_RunCallbackQueue()
{
    for (;;) {
        while (pCallbackReadyQueueHead != nullptr) {
            if (KX_InCallbackLoop != 0) {
                return;
            }
            KX_InCallbackLoop += 1;
            KX_BusRunsOpen = 1;
            KX_RunNextCallback();
            KX_BusRunsOpen = 0;
            KX_InCallbackLoop -= 1;
        }
        if (!KX_SendBusRunsAtDrainEnd()) {
            return;
        }
    }
}

bool KX_SendBusRunsAtDrainEnd(void)
{
    if (KX_InCallbackLoop != 0) {
        return false;
    }
    // Counted as a callback: a run that completes inline queues its units' callbacks for the
    // drain to run instead of draining from inside the start.
    KX_InCallbackLoop += 1;
    const bool sent = KX_IssueBusRuns();
    KX_InCallbackLoop -= 1;
    return sent;
}

void KX_BusIoDone(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    KX_ScheduleCallback(ioc);
    KX_RunCallbackQueue();
}

// The NVMe services are synchronous: the caller continues inline.
void KX_BusIoDoneNVMe(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
}

void KX_SpinFlagAcquire(uint32_t* flag)
{
    std::atomic_ref<uint32_t> f(*flag);
    while (f.exchange(1, std::memory_order_acquire) == 1) {
        while (f.load(std::memory_order_relaxed) == 1) {
        }
    }
}

void KX_SpinFlagRelease(uint32_t* flag)
{
    std::atomic_ref<uint32_t>(*flag).exchange(0, std::memory_order_release);
}

void KX_QueueCompletion(KX_IOC* ioc)
{
    KX_SpinFlagAcquire(&KX_CompletionQueueLock);
    KX_IocQueueAppend(&pCompletionQueueHead, &pCompletionQueueTail, ioc, &KX_IOC::pNext);
    KX_SpinFlagRelease(&KX_CompletionQueueLock);
}

// The flag is never held while a callback runs.
bool KX_RunNextCompletion()
{
    KX_SpinFlagAcquire(&KX_CompletionQueueLock);
    bool wasTail = pCompletionQueueHead == pCompletionQueueTail;
    KX_IOC* ioc = KX_IocQueueTake(&pCompletionQueueHead, &pCompletionQueueTail, &KX_IOC::pNext);
    KX_SpinFlagRelease(&KX_CompletionQueueLock);
    if (ioc == nullptr) {
        return false;
    }
    ioc->Callback(ioc);
    return !wasTail;
}

void KX_BusIoDoneNVMeQueued2(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    KX_QueueCompletion(ioc);
    while (KX_RunNextCompletion()) {
    }
}

void KX_ScheduleCallbackShutdownIoc(KX_IOC* ioc)
{
    KX_Trace("%s:%d: Enter \n", __func__, __LINE__);
    if (ioc == nullptr) {
        KX_Trace("%s:%d: Exit, error - NULL pIoc \n", __func__, __LINE__);
        return;
    }
    while (ioc != nullptr) {
        KX_IOC* next = ioc->pWaitNext;
        ioc->pWaitNext = nullptr;
        KX_ScheduleCallback(ioc);
        ioc = next;
    }
    KX_Trace("%s:%d: Exit \n", __func__, __LINE__);
}

void KX_DelayIoc(KX_IOC* ioc, uint32_t milliseconds)
{
    if (KX_CoreStopping != 0 || milliseconds == 0) {
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_SetServiceDelay(ioc, milliseconds);
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = KX_BusIoDone;
    KX_OsServices->StartTimer(ioc, milliseconds);
}

// ---------------------------------------------------------------------------------------
// List-service trampolines

static void KX_SetCopyArgs(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                           KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                           uint32_t sectors)
{
    KX_XOR_REQUEST* args = &ioc->ServiceArgs;
    args->pDestination = destination;
    args->Index = index;
    args->Offset = offset;
    args->pSources = source;
    args->SourceIndex = sourceIndex;
    args->SourceOffset = sourceOffset;
    args->Sectors = sectors;
    ioc->pServiceArgs = args;
}

static void KX_CallListService(KX_IOC* ioc, KX_OS_IOC_SERVICE service, KX_IOC_CALLBACK completion)
{
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = completion;
    service(ioc);
}

void KX_MemMoveList(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                    KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                    uint32_t sectors)
{
    KX_SetCopyArgs(ioc, destination, index, offset, source, sourceIndex, sourceOffset, sectors);
    KX_CallListService(ioc, KX_OsServices->MemMoveList, KX_BusIoDone);
}

void KX_MemMoveList2(KX_IOC* ioc, KX_SG_CHUNK* destination, KX_SG_CHUNK* source, uint32_t sectors)
{
    KX_SetCopyArgs(ioc, destination, 0, 0, source, 0, 0, sectors);
    KX_CallListService(ioc, KX_OsServices->MemMoveList, KX_BusIoDoneNVMe);
}

// A unit of the NVMe path whose ordered copy was held: its caller saw the copy pending
// (Callback still KX_BusIoDoneNVMe) and left it, so the copy's end resumes it.
static void KX_BusIoDoneNVMeResume(KX_IOC* ioc)
{
    ioc->Callback = ioc->pParkedCallback;
    ioc->Callback(ioc);
}

// Ordered copies: the units of one request are copied in UnitSequence order. Each block is
// taken off the list and the next sequence is due before its copy is issued, so that a copy
// that completes inline and starts the next unit's copy finds the list consistent. arriving is
// the unit whose own call issues the copies: its caller continues inline, every other unit
// issued here was held and is resumed by its copy's end.
static void KX_IssueOrderedCopies(KX_IOC* request, KX_IOC* arriving)
{
    while (request->pOrderNext != nullptr &&
           request->pOrderNext->UnitSequence == request->NextSequence) {
        KX_IOC* ioc = request->pOrderNext;
        request->pOrderNext = ioc->pOrderNext;
        ioc->pOrderNext = nullptr;
        bool last = (ioc->Flags & KX_IOC_FLAG_LAST_UNIT) != 0;
        if (!last) {
            request->NextSequence += 1;
        }
        if (ioc != arriving && ioc->Callback == KX_BusIoDoneNVMe) {
            ioc->Callback = KX_BusIoDoneNVMeResume;
        }
        KX_OsServices->MemMoveList(ioc);
        if (last) {
            return;
        }
    }
}

static void KX_QueueOrderedCopy(KX_IOC* ioc)
{
    KX_IOC* request = ioc->pRequest;
    if (request == nullptr || request == ioc) {
        KX_OsServices->MemMoveList(ioc);
        return;
    }
    KX_IOC* head = request->pOrderNext;
    if (head == nullptr || ioc->UnitSequence < head->UnitSequence) {
        ioc->pOrderNext = head;
        request->pOrderNext = ioc;
        KX_IssueOrderedCopies(request, ioc);
        return;
    }
    KX_IOC* after = head;
    while (after->pOrderNext != nullptr && after->pOrderNext->UnitSequence <= ioc->UnitSequence) {
        after = after->pOrderNext;
    }
    ioc->pOrderNext = after->pOrderNext;
    after->pOrderNext = ioc;
}

static void KX_MemMoveListOrderedWith(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index,
                                      uint32_t offset, KX_SG_CHUNK* source, uint32_t sourceIndex,
                                      uint32_t sourceOffset, uint32_t sectors,
                                      KX_IOC_CALLBACK completion)
{
    KX_SetCopyArgs(ioc, destination, index, offset, source, sourceIndex, sourceOffset, sectors);
    ioc->pParkedCallback = ioc->Callback;
    ioc->Callback = completion;
    if (KX_OsServices->OrderedMemMove == 0) {
        KX_OsServices->MemMoveList(ioc);
    } else {
        KX_QueueOrderedCopy(ioc);
    }
}

void KX_MemMoveListOrdered(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                           KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                           uint32_t sectors)
{
    KX_MemMoveListOrderedWith(ioc, destination, index, offset, source, sourceIndex, sourceOffset,
                              sectors, KX_BusIoDone);
}

// The NVMe caller reads Callback when this returns: the copy is done when it is no longer
// KX_BusIoDoneNVMe, and the caller runs its stage; otherwise the copy is held for its turn,
// the caller leaves the unit, and the copy's end runs the stage (KX_BusIoDoneNVMeResume).
void KX_MemMoveListOrdered2(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                            KX_SG_CHUNK* source, uint32_t sourceIndex, uint32_t sourceOffset,
                            uint32_t sectors)
{
    KX_MemMoveListOrderedWith(ioc, destination, index, offset, source, sourceIndex, sourceOffset,
                              sectors, KX_BusIoDoneNVMe);
}

static void KX_SetXorArgs(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                          KX_SG_CHUNK** sources, uint32_t count, uint32_t sectors,
                          uint32_t operation)
{
    KX_XOR_REQUEST* args = &ioc->ServiceArgs;
    args->pDestination = destination;
    args->Index = index;
    args->Offset = offset;
    args->pSources = sources;
    args->Count = count;
    args->Sectors = sectors;
    args->Operation = operation;
    ioc->pServiceArgs = args;
}

void KX_XorList(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t index, uint32_t offset,
                KX_SG_CHUNK** sources, uint32_t count, uint32_t sectors, uint32_t operation)
{
    KX_SetXorArgs(ioc, destination, index, offset, sources, count, sectors, operation);
    KX_CallListService(ioc, KX_OsServices->XorList, KX_BusIoDone);
}

void KX_NVMeMove(KX_IOC* ioc, KX_SG_CHUNK* destination, uint32_t offset, KX_SG_CHUNK** sources,
                 uint32_t count, uint32_t sectors, uint32_t operation)
{
    KX_SetXorArgs(ioc, destination, 0, offset, sources, count, sectors, operation);
    KX_CallListService(ioc, KX_OsXorListNVMe, KX_BusIoDoneNVMe);
}
