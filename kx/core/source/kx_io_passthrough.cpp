// Pass-through I/O of requests that name a physical path (cut at 64 KB units and carried
// through bounce buffers), the forwarding of handle 0xFFFF requests as device commands, the
// active-IOC list, and the merge of a tag's dirty sectors over freshly read data.

#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "kx_runtime.h"

// A pass-through request runs on its reserved IOC as parent: it waits out a throttle if flagged,
// then one unit is cut for each allocated child, and the child moves its data between its own
// buffers and the caller's around the bus I/O. The last completion hands the status back and calls
// the request. A device command uses the reserved IOC as its single child instead. Both ways take
// the request off the active list before its callback. Counters and links are plain words changed
// without interlock, so these calls must not overlap.
KX_IOC* KX_ActiveIocHead;
uint32_t KX_ActiveIocCount;

namespace {

// The Most counters keep peaks and are not lowered here; the in-flight ones are lowered only when
// not zero, since an unsigned count would wrap.
uint32_t KX_PhysicalChildrenInFlight;
uint32_t KX_MostPhysicalChildrenInFlight;
uint32_t KX_PhysicalChildrenIssued;
uint32_t KX_CopiesInFlight;
uint32_t KX_MostCopiesInFlight;

void KX_RaiseMax(uint32_t* max, uint32_t value)
{
    if (value > *max) {
        *max = value;
    }
}

// KX_BusIoDone takes the Callback slot for the bus I/O, so the step that follows is parked beside
// it.
void KX_IssuePhysicalChild(KX_IOC* child, KX_IOC_CALLBACK done)
{
    KX_PhysicalChildrenInFlight += 1;
    KX_RaiseMax(&KX_MostPhysicalChildrenInFlight, KX_PhysicalChildrenInFlight);
    KX_PhysicalChildrenIssued += 1;
    child->pParkedCallback = done;
    child->Callback = KX_BusIoDone;
    KX_CallBusStartIo(child);
}

} // namespace

uint32_t KX_IocBufferCount(KX_IOC* ioc)
{
    if (ioc->SectorCount == KX_IOC_WHOLE_DEVICE) {
        return 1;
    }
    return KX_PiecesOf(ioc->SectorCount, ioc->Flags);
}

// ---------------------------------------------------------------------------------------
// Active-IOC list

void KX_AddActiveIoc(KX_IOC* ioc, uint32_t kind)
{
    // The relation doubles as the on-list mark: kind must not be KX_IOC_RELATION_UNKNOWN, or the
    // removal would return early and leave the IOC linked.
    ioc->Relation = kind;
    ioc->pTrackPrev = nullptr;
    ioc->pTrackNext = KX_ActiveIocHead;
    if (KX_ActiveIocHead != nullptr) {
        KX_ActiveIocHead->pTrackPrev = ioc;
    }
    KX_ActiveIocHead = ioc;
    KX_ActiveIocCount += 1;
}

void KX_RemoveActiveIoc(KX_IOC* ioc)
{
    // An IOC already removed returns here, which keeps the count from being lowered twice.
    if (ioc->Relation == KX_IOC_RELATION_UNKNOWN) {
        return;
    }
    KX_ActiveIocCount -= 1;
    ioc->Relation = KX_IOC_RELATION_UNKNOWN;
    if (ioc->pTrackPrev != nullptr) {
        ioc->pTrackPrev->pTrackNext = ioc->pTrackNext;
    } else if (KX_ActiveIocHead == ioc) {
        KX_ActiveIocHead = ioc->pTrackNext;
    }
    if (ioc->pTrackNext != nullptr) {
        ioc->pTrackNext->pTrackPrev = ioc->pTrackPrev;
    }
    ioc->pTrackPrev = nullptr;
    ioc->pTrackNext = nullptr;
    if (KX_ActiveIocCount == 0) {
        KX_ActiveIocHead = nullptr;
    }
}

uint32_t KX_CountOverlappingIos(const KX_DEVICE_HANDLE* key, uint64_t firstLba, uint32_t sectors)
{
    if (sectors == 0) {
        return 0;
    }
    // Both ends are inclusive: 8 sectors from LBA 100 end at 107, so an I/O starting at 107
    // overlaps and one starting at 108 does not. A zero length has no last sector and is turned
    // away first.
    const uint64_t last = firstLba + sectors - 1;
    uint32_t count = 0;
    for (KX_IOC* ioc = KX_ActiveIocHead; ioc != nullptr; ioc = ioc->pTrackNext) {
        if (ioc->Relation != KX_IOC_RELATION_EXTERNAL || ioc->SectorCount == 0 ||
            (ioc->Device & KX_DEVICE_KEY_HANDLE_MASK) !=
                (key->Internal & KX_DEVICE_KEY_HANDLE_MASK)) {
            continue;
        }
        const uint64_t first = ioc->Lba;
        const uint64_t end = ioc->Lba + ioc->SectorCount - 1;
        if (first <= last && firstLba <= end) {
            count += 1;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------
// Pass-through

void KX_StartPhysicalIo(KX_IOC* request)
{
    KX_IOC* parent = request->pReservedIoc;
    if ((request->Flags & KX_IOC_FLAG_THROTTLE) != 0) {
        parent->pRequest = request;
        parent->pSavedCallback = parent->Callback;
        parent->Callback = KX_StartPhysicalIoAfterThrottle;
        KX_DoThrottle(parent);
        return;
    }
    KX_StartSplitPhysicalIo(request);
}

void KX_StartPhysicalIoAfterThrottle(KX_IOC* parent)
{
    parent->Callback = parent->pSavedCallback;
    KX_StartSplitPhysicalIo(parent->pRequest);
}

void KX_StartSplitPhysicalIo(KX_IOC* request)
{
    KX_IOC* parent = request->pReservedIoc;
    KX_StartParentFromRequest(parent, request);
    parent->Callback = KX_SplitPhysicalIo;
    KX_AllocIocs(parent, &parent->pChildSlot, 1);
}

void KX_SplitPhysicalIo(KX_IOC* parent)
{
    KX_IOC* child = parent->pChildSlot;
    parent->pChildSlot = nullptr;
    // Without a child no further unit is cut. Giving up the splitter's own expected count lets the
    // children under way finish the parent, or finishes it here when none is left; a child that
    // succeeds does not overwrite the error.
    if (child == nullptr) {
        parent->Status = KX_STATUS_NO_MEMORY;
        parent->Callback = KX_PhysicalIoDone;
        parent->ChildrenExpectedIo -= 1;
        if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
            KX_PhysicalIoDone(parent);
        }
        return;
    }
    // Both units are 64 KB, and the first cut runs only to the next unit boundary. For 300 sectors
    // of 512 bytes from LBA 100, within is 100 and room is 28, so the cuts are 28, 128, 128 and 16
    // sectors.
    const uint32_t unit = (parent->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint32_t within = static_cast<uint32_t>(parent->Lba) & (unit - 1);
    const uint32_t room = within == 0 ? unit : unit - within;
    const uint32_t count = parent->SectorCount < room ? parent->SectorCount : room;
    parent->SectorCount -= count;
    parent->ChildrenExpectedIo += 1;
    child->Device = parent->Device;
    child->Route = parent->Route;
    child->Flags = parent->Flags;
    child->Lba = parent->Lba;
    child->WorkLba = parent->Lba;
    child->SectorCount = count;
    child->pSavedChunk = parent->pCurrentChunk;
    child->SavedIndex = parent->ChunkIndex;
    child->SavedOffset = parent->ChunkOffset;
    child->pCallerChunk = parent->pCurrentChunk;
    child->Status = KX_STATUS_SUCCESS;
    child->pParent = parent;
    const bool more = parent->SectorCount != 0;
    // While units remain, the expected count stays one above the children cut, so early
    // completions cannot finish the parent. The last cut takes that one away and puts the final
    // callback in place.
    if (!more) {
        parent->Callback = KX_PhysicalIoDone;
        parent->ChildrenExpectedIo -= 1;
        child->Flags |= KX_IOC_FLAG_LAST_UNIT;
    } else {
        parent->Lba += count;
        KX_AdvanceCursor(&parent->pCurrentChunk, &parent->ChunkIndex, &parent->ChunkOffset,
                         static_cast<uint64_t>(count) * KX_SectorBytes(parent->Flags));
    }
    const uint32_t pieces = KX_PiecesOf(count, child->Flags);
    child->Chunk.EntryCount = static_cast<uint8_t>(pieces);
    child->Callback = (child->Flags & KX_IOC_FLAG_READ) != 0 ? KX_StartPhysicalChildRead
                                                             : KX_StartPhysicalChildWrite;
    // After the last cut the child may complete and free the parent during this call, so the
    // parent is touched afterwards only when more is set.
    KX_GetDataMemoryBlocking(child, &child->Chunk, pieces, 0, nullptr);
    if (more) {
        KX_AllocIocs(parent, &parent->pChildSlot, 1);
    }
}

void KX_StartPhysicalChildRead(KX_IOC* child)
{
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_PhysicalChildIoDone(child);
        return;
    }
    KX_IssuePhysicalChild(child, KX_PhysicalChildReadDone);
}

// The caller's buffer is filled only after a good bus read. The callback is changed before the
// copy starts, so that the copy ends in the common completion.
void KX_PhysicalChildReadDone(KX_IOC* child)
{
    child->Callback = KX_PhysicalChildIoDone;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_PhysicalChildIoDone(child);
        return;
    }
    KX_CopiesInFlight += 1;
    KX_RaiseMax(&KX_MostCopiesInFlight, KX_CopiesInFlight);
    KX_SetStripeSpan(child);
    KX_MemMoveListOrdered(child, child->pSavedChunk, child->SavedIndex, child->SavedOffset,
                          &child->Chunk, 0, 0, child->SectorCount);
}

void KX_StartPhysicalChildWrite(KX_IOC* child)
{
    child->Callback = KX_PhysicalChildDoBusIo;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_PhysicalChildDoBusIo(child);
        return;
    }
    KX_CopiesInFlight += 1;
    KX_RaiseMax(&KX_MostCopiesInFlight, KX_CopiesInFlight);
    KX_SetStripeSpan(child);
    KX_MemMoveList(child, &child->Chunk, 0, 0, child->pSavedChunk, child->SavedIndex,
                   child->SavedOffset, child->SectorCount);
}

void KX_PhysicalChildDoBusIo(KX_IOC* child)
{
    if (KX_CopiesInFlight != 0) {
        KX_CopiesInFlight -= 1;
    }
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_PhysicalChildrenInFlight += 1;
        KX_PhysicalChildIoDone(child);
        return;
    }
    KX_IssuePhysicalChild(child, KX_PhysicalChildIoDone);
}

void KX_PhysicalChildIoDone(KX_IOC* child)
{
    // A read counts its copy only after a good bus read, so one that failed on the bus has none to
    // give back.
    if ((child->Flags & KX_IOC_FLAG_READ) != 0 && KX_CopiesInFlight != 0 &&
        child->Status == KX_STATUS_SUCCESS) {
        KX_CopiesInFlight -= 1;
    }
    if (KX_PhysicalChildrenInFlight != 0) {
        KX_PhysicalChildrenInFlight -= 1;
    }
    // The buffers and the parent pointer are taken from the child before it is freed. A failure is
    // stored before the completion is counted, because reaching the expected count runs the
    // parent's callback; if several children fail, the last to complete gives the status.
    KX_ReturnBufferList(&child->Chunk);
    KX_IOC* parent = child->pParent;
    if (child->Status != KX_STATUS_SUCCESS) {
        parent->Status = child->Status;
    }
    KX_FreeIoc(child);
    parent->ChildrenCompletedIo += 1;
    if (parent->ChildrenCompletedIo == parent->ChildrenExpectedIo) {
        parent->Callback(parent);
    }
}

void KX_PhysicalIoDone(KX_IOC* parent)
{
    KX_IOC* request = parent->pParent;
    request->Status = parent->Status;
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    KX_ActiveBuffers -= KX_IocBufferCount(request);
    // The pass-through parent never joined the in-flight parent list, nor added its count to
    // the sectors there: the admission's count is what goes.
    KX_SectorsInFlight -= request->SectorCount;
    request->pReservedIoc = nullptr;
    KX_FreeIocRaw(parent);
    KX_RemoveActiveIoc(request);
    // Comes last because the callback may reuse the request, which must by then be off the list
    // and separated from its parent.
    request->Callback(request);
}

// ---------------------------------------------------------------------------------------
// Device command forwarding

void KX_StartDeviceCommandIo(KX_IOC* request)
{
    KX_IOC* child = request->pReservedIoc;
    child->ChildrenExpectedIo = 1;
    child->ChildrenCompletedIo = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Device = request->Device;
    child->Route = request->Route;
    child->Flags = request->Flags;
    child->SectorCount = request->SectorCount;
    child->Lba = request->Lba;
    // Only the first chunk is copied; chunks linked behind it stay the request's, and the
    // completion returns no buffers.
    child->Chunk = request->Chunk;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = request->ChunkIndex;
    child->ChunkOffset = request->ChunkOffset;
    child->Callback = KX_DeviceCommandIoDone;
    child->pParent = request;
    KX_ForwardDataCommand(child);
}

void KX_DeviceCommandIoDone(KX_IOC* child)
{
    KX_IOC* request = child->pParent;
    request->Callback = request->pSavedCallback;
    request->Flags = request->SavedFlags;
    request->Status = child->Status;
    KX_RemoveActiveIoc(request);
    request->pReservedIoc = nullptr;
    // The child is freed only after its status has been carried over to the request.
    KX_FreeIocRaw(child);
    KX_ScheduleCallback(request);
}
