// Simple internal I/O: the configuration machines read and write a range of one physical device
// through a block that carries the physical address and the caller's data chain. KX_SimpleIO
// does it with one child, KX_MultipleIO with 128 KB children that run at once. Both bounce the
// data through pool buffers unless the caller's buffers already are data memory, so that the bus
// always sees pool memory.
#include "kx_io_services.h"
#include "kx_runtime.h"

uint32_t KX_SimpleIoOutstanding;
uint32_t KX_SimpleIoLatencyMax;
uint32_t KX_SimpleIoChildLatencyMax;

// States, kept in the blocks for dumps and traces.
static const uint32_t KX_SIMPLE_IO_STATE_START = 1;
static const uint32_t KX_SIMPLE_IO_STATE_GET_IOC = 2;
static const uint32_t KX_SIMPLE_IO_STATE_GET_BUFFERS = 4;
static const uint32_t KX_SIMPLE_IO_STATE_IO_DONE = 6;
static const uint32_t KX_SIMPLE_IO_STATE_END = 17;
static const uint32_t KX_SIMPLE_IO_STATE_ISSUE = 18;

// A child of KX_MultipleIO covers 128 KB in 8 pool buffers.
static const uint32_t KX_MULTIPLE_IO_CHILD_SECTORS = 256;
static const uint32_t KX_MULTIPLE_IO_CHILD_SECTORS_4K = 32;
static const uint32_t KX_MULTIPLE_IO_CHILD_BUFFERS = 8;

static bool KX_Is4K(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_4K) != 0;
}

static uint32_t KX_SectorBytes(const KX_IOC* ioc)
{
    return KX_Is4K(ioc) ? 4096u : 512u;
}

static uint32_t KX_SimpleIoChildSectors(const KX_IOC* ioc)
{
    return KX_Is4K(ioc) ? KX_MULTIPLE_IO_CHILD_SECTORS_4K : KX_MULTIPLE_IO_CHILD_SECTORS;
}

static uint32_t KX_BounceBufferCount(const KX_IOC* ioc)
{
    uint64_t sectors = ioc->SectorCount;
    uint64_t n = KX_Is4K(ioc) ? (sectors + 3) / 4 : (sectors + 31) / 32;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

static bool KX_CallerDataIsDataMemory(const KX_IOC* ioc)
{
    return ioc->Chunk.MemoryId == KX_DataMemoryId || (ioc->Flags3 & KX_IOC_FLAG3_CORE_MEMORY) != 0;
}

static void KX_ResumeSimpleIoCaller(KX_IOC* ioc)
{
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_ChildDone(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        parent->Callback(parent);
    }
}

void KX_StartSimpleIo(KX_IOC* ioc)
{
    ioc->ReturnState = ioc->State;
    ioc->State = KX_SIMPLE_IO_STATE_START;
    if (ioc->SectorCount <= KX_SimpleIoChildSectors(ioc)) {
        KX_SimpleIO(ioc);
    } else {
        KX_MultipleIO(ioc);
    }
}

// ---------------------------------------------------------------------------------------
// One child

static void KX_SimpleIODoneGetIoc(KX_IOC* ioc);
static void KX_SimpleIODoneGetBuffers(KX_IOC* child);
static void KX_SimpleIOIssue(KX_IOC* child);
static void KX_SimpleIODoneIo(KX_IOC* child);
static void KX_SimpleIODone(KX_IOC* child);

static void KX_SimpleIOTrace(KX_IOC* ioc)
{
    KX_Trace("%s:%d: In:STATE:%d FLAG:0x%x IOC:0x%x\n", "KX_SimpleIO", __LINE__, ioc->State,
             ioc->Flags, ioc);
}

static bool KX_SimpleIOBounces(const KX_IOC* child)
{
    return (child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0;
}

void KX_SimpleIO(KX_IOC* ioc)
{
    KX_SimpleIOTrace(ioc);
    ioc->StartTick = KX_Ticks;
    ioc->pSavedCallback = ioc->Callback;
    // A bounce beyond what one block's chain can carry would never be served: refused before
    // anything is taken.
    if (!KX_CallerDataIsDataMemory(ioc) && KX_BounceBufferCount(ioc) > KX_LARGE_SG_LIST_ENTRIES) {
        KX_Trace("KX_SimpleIO: IoSize too large, not supported yet!\n");
        ioc->Status = KX_STATUS_TRANSFER_TOO_LARGE;
        KX_ResumeSimpleIoCaller(ioc);
        return;
    }
    ioc->State = KX_SIMPLE_IO_STATE_GET_IOC;
    ioc->Callback = KX_SimpleIODoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

static void KX_SimpleIODoneGetIoc(KX_IOC* ioc)
{
    KX_SimpleIOTrace(ioc);
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_ResumeSimpleIoCaller(ioc);
        return;
    }
    child->Callback = KX_SimpleIODoneGetBuffers;
    child->State = KX_SIMPLE_IO_STATE_GET_BUFFERS;
    child->pParent = ioc;
    child->Flags3 = 0;
    if (KX_CallerDataIsDataMemory(ioc)) {
        // The bus works on the caller's own buffers, from the caller's cursor.
        child->Chunk = ioc->Chunk;
        child->pCurrentChunk =
            ioc->pCurrentChunk == &ioc->Chunk ? &child->Chunk : ioc->pCurrentChunk;
        child->ChunkIndex = ioc->ChunkIndex;
        child->ChunkOffset = ioc->ChunkOffset;
        KX_ScheduleCallback(child);
        return;
    }
    uint32_t n = KX_BounceBufferCount(ioc);
    if (n <= KX_SG_CHUNK_ENTRIES) {
        child->Chunk.EntryCount = static_cast<uint8_t>(n);
        child->Chunk.pNext = nullptr;
        child->Flags3 = KX_IOC_FLAG3_OWNS_BUFFERS;
    } else {
        KX_LARGE_SG_LIST* list = static_cast<KX_LARGE_SG_LIST*>(KX_MALLOC(KX_LARGE_SG_LIST_SIZE));
        if (list == nullptr) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            KX_FreeIoc(child);
            KX_ResumeSimpleIoCaller(ioc);
            return;
        }
        KX_InitLargeList(child, list, n);
        child->pLargeList = list;
        child->Flags3 = KX_IOC_FLAG3_LARGE_LIST | KX_IOC_FLAG3_OWNS_BUFFERS;
    }
    KX_GetDataMemoryBlocking(child, &child->Chunk, n, 0, nullptr);
}

// Ends the child without an I/O (the pool could not give its buffers): nothing was taken but
// the large list.
static void KX_SimpleIOAbandon(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    ioc->Status = child->Status;
    if ((child->Flags3 & KX_IOC_FLAG3_LARGE_LIST) != 0) {
        KX_FREE(child->pLargeList);
    }
    KX_FreeIoc(child);
    KX_ResumeSimpleIoCaller(ioc);
}

static void KX_SimpleIODoneGetBuffers(KX_IOC* child)
{
    KX_SimpleIOTrace(child);
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_SimpleIOAbandon(child);
        return;
    }
    KX_IOC* ioc = child->pParent;
    child->State = KX_SIMPLE_IO_STATE_ISSUE;
    child->Callback = KX_SimpleIOIssue;
    if (KX_SimpleIOBounces(child) && (ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        child->UnitSequence = 1;
        child->Flags |= KX_IOC_FLAG_LAST_UNIT;
        KX_MemMoveList(child, &child->Chunk, 0, 0, ioc->pCurrentChunk, ioc->ChunkIndex,
                       ioc->ChunkOffset, ioc->SectorCount);
        return;
    }
    KX_ScheduleCallback(child);
}

static void KX_SimpleIOFinish(KX_IOC* child, bool issued);

// A bounced write whose copy failed is not written: the disk would get whatever the buffers
// held. The caller gets the copy's status.
static void KX_SimpleIOIssue(KX_IOC* child)
{
    KX_SimpleIOTrace(child);
    KX_IOC* ioc = child->pParent;
    if (child->Status != KX_STATUS_SUCCESS) {
        ioc->Status = child->Status;
        child->State = KX_SIMPLE_IO_STATE_END;
        KX_SimpleIOFinish(child, false);
        return;
    }
    child->State = KX_SIMPLE_IO_STATE_IO_DONE;
    child->Route = ioc->Route;
    child->Device = ioc->Device;
    child->Lba = ioc->Lba;
    child->Flags = ioc->Flags;
    child->SectorCount = ioc->SectorCount;
    child->Status = KX_STATUS_SUCCESS;
    if (KX_SimpleIOBounces(child)) {
        child->Chunk.Kind = KX_SG_KIND_POOL;
        child->Chunk.MemoryId = KX_DataMemoryId;
    }
    child->pParkedCallback = KX_SimpleIODoneIo;
    child->Callback = KX_BusIoDone;
    child->StartTick = KX_Ticks;
    KX_SimpleIoOutstanding += 1;
    KX_CallBusStartIo(child);
}

static void KX_SimpleIODoneIo(KX_IOC* child)
{
    KX_SimpleIOTrace(child);
    KX_IOC* ioc = child->pParent;
    child->State = KX_SIMPLE_IO_STATE_END;
    child->Callback = KX_SimpleIODone;
    if (child->Status == KX_STATUS_SUCCESS) {
        KX_RaiseLatencyMax(&KX_SimpleIoChildLatencyMax, child->StartTick);
        ioc->Status = KX_STATUS_SUCCESS;
        if (KX_SimpleIOBounces(child) && (ioc->Flags & KX_IOC_FLAG_READ) != 0) {
            child->UnitSequence = 1;
            child->Flags |= KX_IOC_FLAG_LAST_UNIT;
            KX_MemMoveList(child, ioc->pCurrentChunk, ioc->ChunkIndex, ioc->ChunkOffset,
                           &child->Chunk, 0, 0, ioc->SectorCount);
            return;
        }
    } else {
        ioc->Status = ioc->Device == KX_IOC_DEVICE_MANAGEMENT ? child->Status : KX_STATUS_IO_ERROR;
    }
    KX_ScheduleCallback(child);
}

// A bounced read whose copy back failed has not delivered its data: the caller gets the
// copy's status.
static void KX_SimpleIODone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (ioc->Status == KX_STATUS_SUCCESS && child->Status != KX_STATUS_SUCCESS) {
        ioc->Status = child->Status;
    }
    KX_SimpleIOFinish(child, true);
}

static void KX_SimpleIOFinish(KX_IOC* child, bool issued)
{
    KX_IOC* ioc = child->pParent;
    KX_RaiseLatencyMax(&KX_SimpleIoLatencyMax, ioc->StartTick);
    if (KX_SimpleIOBounces(child)) {
        KX_FreeIocBuffers(child);
    } else {
        child->Chunk.Entry[0].Address = 0;
    }
    if ((child->Flags3 & KX_IOC_FLAG3_LARGE_LIST) != 0) {
        KX_FREE(child->pLargeList);
    }
    KX_Trace("%s:%d: In:STATE:%d FLAG:0x%x, freeing IOC: 0x%x\n", "KX_SimpleIO", __LINE__,
             child->State, child->Flags, child);
    KX_FreeIoc(child);
    if (issued) {
        KX_SimpleIoOutstanding -= 1;
    }
    KX_ResumeSimpleIoCaller(ioc);
}

// ---------------------------------------------------------------------------------------
// Several children at once

static void KX_MultipleIODoneGetIocs(KX_IOC* ioc);
static void KX_MultipleIOTakeBuffers(KX_IOC* ioc);
static void KX_MultipleIODoneGetBuffers(KX_IOC* ioc);
static void KX_MultipleIOIssue(KX_IOC* ioc);
static void KX_MultipleIODoneIo(KX_IOC* ioc);
static void KX_MultipleIODone(KX_IOC* ioc);

static void KX_MultipleIOTrace(KX_IOC* ioc)
{
    KX_Trace("KX_MultipleIO:STATE:%d FLAG:0x%x\n", ioc->State, ioc->Flags);
}

static void KX_MultipleIOResetCounts(KX_IOC* ioc)
{
    ioc->ChildrenExpectedIo = ioc->ChildCount;
    ioc->ChildrenCompletedIo = 0;
}

// Where child i's data lies in the caller's chain.
static uint32_t KX_MultipleIOLocate(KX_IOC* ioc, uint32_t i, KX_SG_CURSOR* at)
{
    uint64_t distance =
        static_cast<uint64_t>(i) * KX_SimpleIoChildSectors(ioc) * KX_SectorBytes(ioc);
    if (distance > UINT32_MAX) {
        return 0;
    }
    return KX_SliceBufferList(ioc->pCurrentChunk, static_cast<uint32_t>(distance), ioc->ChunkIndex,
                              ioc->ChunkOffset, at);
}

// Gives back the children (with their buffers when they took some) and the array, and resumes
// the caller. issued says whether the children went to the bus.
static void KX_MultipleIOFinish(KX_IOC* ioc, bool buffersTaken, bool issued)
{
    KX_RaiseLatencyMax(&KX_SimpleIoLatencyMax, ioc->StartTick);
    uint32_t n = ioc->ChildCount;
    KX_IOC** children = ioc->pChildArray;
    for (uint32_t i = 0; i < n; ++i) {
        if (children[i] == nullptr) {
            continue;
        }
        if (buffersTaken) {
            KX_FreeIocBuffers(children[i]);
        }
        KX_FreeIoc(children[i]);
    }
    KX_FREE(children);
    ioc->pChildArray = nullptr;
    ioc->ChildCount = 0;
    if (issued) {
        KX_SimpleIoOutstanding -= n;
    }
    KX_ResumeSimpleIoCaller(ioc);
}

void KX_MultipleIO(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    ioc->StartTick = KX_Ticks;
    uint32_t per = KX_SimpleIoChildSectors(ioc);
    uint32_t n = ioc->SectorCount / per + (ioc->SectorCount % per != 0 ? 1 : 0);
    if (n == 0) {
        n = 1;
    }
    KX_IOC** children =
        static_cast<KX_IOC**>(KX_MALLOC(n * static_cast<uint32_t>(sizeof(KX_IOC*))));
    if (children == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        ioc->State = ioc->ReturnState;
        ioc->Callback(ioc);
        return;
    }
    ioc->pChildArray = children;
    ioc->ChildCount = n;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->pSavedCallback = ioc->Callback;
    ioc->Callback = KX_MultipleIODoneGetIocs;
    ioc->State = KX_SIMPLE_IO_STATE_GET_IOC;
    KX_AllocIocs(ioc, children, n);
}

// All the children's buffers are asked for in one request, granted all at once: children that
// took their buffers one by one could hold part of a small pool while the rest waits for ever.
// The first child asks for the whole family and waits if it must; a family larger than the pool
// can ever hold is refused with 48 at once.
static void KX_MultipleIODoneGetIocs(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    uint32_t n = ioc->ChildCount;
    KX_IOC** children = ioc->pChildArray;
    if (children[0] == nullptr) {
        KX_MultipleIOFinish(ioc, false, false);
        return;
    }
    uint32_t per = KX_SimpleIoChildSectors(ioc);
    ioc->ChildrenExpectedIo = 1;
    ioc->ChildrenCompletedIo = 0;
    ioc->State = KX_SIMPLE_IO_STATE_GET_BUFFERS;
    for (uint32_t i = 0; i < n; ++i) {
        KX_IOC* child = children[i];
        child->State = KX_SIMPLE_IO_STATE_GET_BUFFERS;
        child->pParent = ioc;
        child->Callback = KX_ChildDone;
        child->Flags3 = KX_IOC_FLAG3_OWNS_BUFFERS;
        child->Lba = ioc->Lba + static_cast<uint64_t>(per) * i;
        child->SectorCount = i + 1 < n ? per : ioc->SectorCount - per * i;
        child->Chunk.EntryCount = KX_MULTIPLE_IO_CHILD_BUFFERS;
        child->Chunk.pNext = nullptr;
    }
    ioc->Callback = KX_MultipleIODoneGetBuffers;
    KX_GetDataMemoryBlocking(children[0], &children[0]->Chunk, n * KX_MULTIPLE_IO_CHILD_BUFFERS, 0,
                             KX_MultipleIOTakeBuffers);
}

// Runs on the first child when the pool can give the family its buffers.
static void KX_MultipleIOTakeBuffers(KX_IOC* first)
{
    KX_IOC* ioc = first->pParent;
    for (uint32_t i = 0; i < ioc->ChildCount; ++i) {
        KX_SG_CHUNK* chunk = &ioc->pChildArray[i]->Chunk;
        chunk->Kind = KX_SG_KIND_POOL;
        if (KX_FillBufferList(chunk, KX_MULTIPLE_IO_CHILD_BUFFERS, 0) == 0) {
            first->Status = KX_STATUS_BUFFER_TOO_SMALL;
        }
    }
    KX_ScheduleCallback(first);
}

static void KX_MultipleIODoneGetBuffers(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    uint32_t granted = ioc->pChildArray[0]->Status;
    if (granted != KX_STATUS_SUCCESS) {
        ioc->Status = granted;
        // A fill that came up short gave back what it took; the others hold theirs.
        KX_MultipleIOFinish(ioc, granted == KX_STATUS_BUFFER_TOO_SMALL, false);
        return;
    }
    ioc->State = KX_SIMPLE_IO_STATE_ISSUE;
    ioc->Callback = KX_MultipleIOIssue;
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) == 0) {
        KX_ScheduleCallback(ioc);
        return;
    }
    // The last copy to finish resumes the caller. When a part of the data is missing from the
    // caller's chain, or a copy fails, nothing is written (see KX_MultipleIOIssue).
    uint32_t n = ioc->ChildCount;
    KX_IOC** children = ioc->pChildArray;
    KX_MultipleIOResetCounts(ioc);
    for (uint32_t i = 0; i < n; ++i) {
        KX_IOC* child = children[i];
        KX_SG_CURSOR at;
        child->Callback = KX_ChildDone;
        if (KX_MultipleIOLocate(ioc, i, &at) == 0) {
            child->Status = KX_STATUS_BUFFER_TOO_SMALL;
            KX_ScheduleCallback(child);
            continue;
        }
        child->UnitSequence = 1;
        child->Flags |= KX_IOC_FLAG_LAST_UNIT;
        KX_MemMoveList(child, &child->Chunk, 0, 0, at.pChunk, at.Index, at.Offset,
                       child->SectorCount);
    }
}

static void KX_MultipleIOIssue(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    uint32_t n = ioc->ChildCount;
    KX_IOC** children = ioc->pChildArray;
    for (uint32_t i = 0; i < n; ++i) {
        if (children[i]->Status != KX_STATUS_SUCCESS) {
            ioc->Status = children[i]->Status;
            KX_MultipleIOFinish(ioc, true, false);
            return;
        }
    }
    ioc->State = KX_SIMPLE_IO_STATE_IO_DONE;
    ioc->Callback = KX_MultipleIODoneIo;
    KX_MultipleIOResetCounts(ioc);
    for (uint32_t i = 0; i < n; ++i) {
        KX_IOC* child = children[i];
        child->pParkedCallback = KX_ChildDone;
        child->Callback = KX_BusIoDone;
        child->Flags3 = KX_IOC_FLAG3_OWNS_BUFFERS;
        child->Chunk.Kind = KX_SG_KIND_POOL;
        child->Chunk.MemoryId = KX_DataMemoryId;
        child->Route = ioc->Route;
        child->Device = ioc->Device;
        child->Flags = ioc->Flags;
        child->Status = KX_STATUS_SUCCESS;
        child->StartTick = KX_Ticks;
        KX_SimpleIoOutstanding += 1;
        KX_CallBusStartIo(child);
    }
}

static void KX_MultipleIODoneIo(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    uint32_t n = ioc->ChildCount;
    KX_IOC** children = ioc->pChildArray;
    bool read = (ioc->Flags & KX_IOC_FLAG_READ) != 0;
    ioc->State = KX_SIMPLE_IO_STATE_END;
    ioc->Callback = KX_MultipleIODone;
    KX_MultipleIOResetCounts(ioc);
    for (uint32_t i = 0; i < n; ++i) {
        KX_IOC* child = children[i];
        child->Callback = KX_ChildDone;
        if (child->Status != KX_STATUS_SUCCESS) {
            ioc->Status = KX_STATUS_IO_ERROR;
            KX_ScheduleCallback(child);
            continue;
        }
        KX_RaiseLatencyMax(&KX_SimpleIoChildLatencyMax, child->StartTick);
        KX_SG_CURSOR at;
        if (!read) {
            KX_ScheduleCallback(child);
        } else if (KX_MultipleIOLocate(ioc, i, &at) == 0) {
            ioc->Status = KX_STATUS_BUFFER_TOO_SMALL;
            KX_ScheduleCallback(child);
        } else {
            child->UnitSequence = 1;
            child->Flags |= KX_IOC_FLAG_LAST_UNIT;
            KX_MemMoveList(child, at.pChunk, at.Index, at.Offset, &child->Chunk, 0, 0,
                           child->SectorCount);
        }
    }
}

// A read whose copy back failed has not delivered its data.
static void KX_MultipleIODone(KX_IOC* ioc)
{
    KX_MultipleIOTrace(ioc);
    for (uint32_t i = 0; i < ioc->ChildCount && ioc->Status == KX_STATUS_SUCCESS; ++i) {
        if (ioc->pChildArray[i]->Status != KX_STATUS_SUCCESS) {
            ioc->Status = ioc->pChildArray[i]->Status;
        }
    }
    KX_MultipleIOFinish(ioc, true, true);
}
