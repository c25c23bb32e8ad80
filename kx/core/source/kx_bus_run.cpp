// Bus runs: the units of one generic request that continue each other on one member (a
// mirror's copies, a pass-through disk, a volume) leave as one member command instead of one
// command a unit. The units are held while the outermost drain of the ready queue runs, and
// sent when it ends, so that a run never waits for anything beyond the drain that made it.
// Each unit keeps its own completion: a run that succeeds completes every unit with success;
// a run that fails names no part, so its units go again one by one and each sees what the
// drive says of its own sectors (the member error, retry and media-error repair paths then
// run exactly as for single units).
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"

uint32_t KX_BusRunsOpen;

namespace {

// Held runs; a unit that joins none starts one, the oldest leaving when all are taken.
constexpr uint32_t KX_BUS_RUN_SLOTS = 8;

struct KX_BUS_RUN {
    KX_IOC* pHead;
    KX_IOC* pTail;
    uint32_t Sectors;
    uint32_t Bytes;
    uint32_t Elements;      // pages of data the run touches: the PRD entries it may need at most
    KX_SG_CHUNK* pEndChunk; // cursor just past the run's data
    uint32_t EndIndex;
    uint32_t EndOffset;
};

KX_BUS_RUN KX_BusRuns[KX_BUS_RUN_SLOTS];
uint32_t KX_BusRunCount;

constexpr uint32_t KX_BUS_RUN_NO_FLAGS =
    KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_RAW_PATH | KX_IOC_FLAG_UNMAP | KX_IOC_FLAG_REMAPPING;

// Pages of data memory [cursor, cursor + bytes) touches, walked as the hardware layer walks the
// list for its PRD table; 0 when the list ends first or holds an empty entry.
uint32_t KX_BusRunElements(const KX_IOC* ioc, uint64_t bytes)
{
    const KX_SG_CHUNK* chunk = ioc->pCurrentChunk;
    uint32_t index = ioc->ChunkIndex;
    uint32_t offset = ioc->ChunkOffset;
    uint32_t pages = 0;
    while (bytes > 0) {
        const KX_SG_ENTRY* at = KX_CursorEntry(&chunk, &index, offset);
        if (at == nullptr) {
            return 0;
        }
        const KX_SG_ENTRY& entry = *at;
        const uint64_t left = entry.Length - offset;
        const uint64_t take = left < bytes ? left : bytes;
        const uint64_t first = entry.Address + offset;
        pages += static_cast<uint32_t>((first + take - 1) / KX_HW_SG_PAGE_BYTES -
                                       first / KX_HW_SG_PAGE_BYTES + 1);
        bytes -= take;
        index += 1;
        offset = 0;
    }
    return pages;
}

bool KX_BusRunCandidate(const KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = ioc->pLogicalDevice;
    return KX_BusRunsOpen != 0 && KX_DumpMode == 0 && ioc->pCurrentChunk != nullptr &&
           ioc->SectorCount != 0 && ioc->SectorCount != KX_IOC_WHOLE_DEVICE &&
           (ioc->Flags & (KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE)) != 0 &&
           (ioc->Flags & KX_BUS_RUN_NO_FLAGS) == 0 && ioc->BbrState == 0 && device != nullptr &&
           device->RaidClass != KX_RAID_CLASS_PARITY && !KX_IsNvmeArray(ioc->DeviceKey.Internal);
}

// The unit continues the run on the same drive, in the same direction and kind of command
// (the last-unit mark is the core's own, for its ordered copies; the drive never sees it).
bool KX_BusRunContinues(const KX_BUS_RUN* run, const KX_IOC* ioc)
{
    const KX_IOC* head = run->pHead;
    return head->pRequest == ioc->pRequest && head->Device == ioc->Device &&
           head->Route == ioc->Route &&
           ((head->Flags ^ ioc->Flags) & ~KX_IOC_FLAG_LAST_UNIT) == 0 &&
           head->Flags2 == ioc->Flags2 && head->Timeout == ioc->Timeout &&
           head->Lba + run->Sectors == ioc->Lba &&
           head->pCurrentChunk->MemoryId == ioc->pCurrentChunk->MemoryId &&
           run->pEndChunk == ioc->pCurrentChunk && run->EndIndex == ioc->ChunkIndex &&
           run->EndOffset == ioc->ChunkOffset;
}

void KX_StartBusRun(KX_BUS_RUN* run, KX_IOC* ioc, uint32_t bytes, uint32_t elements)
{
    ioc->pBusRunNext = nullptr;
    run->pHead = ioc;
    run->pTail = ioc;
    run->Sectors = ioc->SectorCount;
    run->Bytes = bytes;
    run->Elements = elements;
    run->pEndChunk = ioc->pCurrentChunk;
    run->EndIndex = ioc->ChunkIndex;
    run->EndOffset = ioc->ChunkOffset;
    KX_AdvanceCursor(&run->pEndChunk, &run->EndIndex, &run->EndOffset, bytes);
}

void KX_BusRunDone(KX_IOC* head);

void KX_SendBusRun(KX_IOC* head, uint32_t sectors)
{
    if (head->pBusRunNext == nullptr) {
        KX_DoBusIo(head);
        return;
    }
    // Every unit is counted and timed as a bus I/O of its own, so the statistics and the
    // burst and latency rules see what they saw before units were joined.
    for (KX_IOC* unit = head; unit != nullptr; unit = unit->pBusRunNext) {
        KX_CountBusIoStart(unit);
        unit->BusRunRoute = unit->Route;
    }
    head->BusRunSectors = head->SectorCount;
    head->SectorCount = sectors;
    head->Callback = KX_BusRunDone;
    KX_CallBusStartIo(head);
}

void KX_BusRunDone(KX_IOC* head)
{
    head->SectorCount = head->BusRunSectors;
    head->Callback = KX_DoBusIoDoCallback;
    const bool failed = head->Status != KX_STATUS_SUCCESS;
    KX_IOC* unit = head;
    while (unit != nullptr) {
        KX_IOC* next = unit->pBusRunNext;
        unit->pBusRunNext = nullptr;
        if (failed) {
            unit->Route = unit->BusRunRoute;
            unit->Callback = KX_DoBusIoDoCallback;
            unit->Status = KX_STATUS_SUCCESS;
            KX_CallBusStartIo(unit);
        } else {
            if (unit != head) {
                unit->Route = head->Route;
                unit->BusRetry = head->BusRetry;
                unit->Status = KX_STATUS_SUCCESS;
            }
            KX_DoBusIoDoCallback(unit);
        }
        unit = next;
    }
}

void KX_SendOldestBusRun()
{
    const KX_BUS_RUN run = KX_BusRuns[0];
    for (uint32_t i = 1; i < KX_BusRunCount; ++i) {
        KX_BusRuns[i - 1] = KX_BusRuns[i];
    }
    KX_BusRunCount -= 1;
    KX_SendBusRun(run.pHead, run.Sectors);
}

} // namespace

void KX_DoPieceBusIo(KX_IOC* ioc)
{
    // The last piece of a request with nothing held has nothing to join: a request of one unit
    // goes out as before, at no cost.
    const KX_IOC* record = ioc->Children[0] != nullptr ? ioc->Children[0] : ioc;
    if (KX_BusRunCount == 0 && (record->Flags & KX_IOC_FLAG_LAST_UNIT) != 0) {
        KX_DoBusIo(ioc);
        return;
    }
    if (!KX_BusRunCandidate(ioc)) {
        KX_DoBusIo(ioc);
        return;
    }
    const uint64_t bytes = static_cast<uint64_t>(ioc->SectorCount) * KX_SectorBytes(ioc->Flags);
    const uint32_t elements = bytes <= KX_HW_MAX_TRANSFER_BYTES ? KX_BusRunElements(ioc, bytes) : 0;
    if (elements == 0 || elements > KX_HW_MAX_SG_ELEMENTS) {
        KX_DoBusIo(ioc);
        return;
    }
    for (uint32_t i = 0; i < KX_BusRunCount; ++i) {
        KX_BUS_RUN* run = &KX_BusRuns[i];
        if (!KX_BusRunContinues(run, ioc)) {
            continue;
        }
        // A page the run's end shares with the unit inside one entry is one PRD entry, not two.
        uint32_t joined = run->Elements + elements;
        if (run->EndOffset != 0 &&
            (run->pEndChunk->Entry[run->EndIndex].Address + run->EndOffset) % KX_HW_SG_PAGE_BYTES !=
                0) {
            joined -= 1;
        }
        if (run->Bytes + bytes <= KX_HW_MAX_TRANSFER_BYTES && joined <= KX_HW_MAX_SG_ELEMENTS) {
            ioc->pBusRunNext = nullptr;
            run->pTail->pBusRunNext = ioc;
            run->pTail = ioc;
            run->Sectors += ioc->SectorCount;
            run->Bytes += static_cast<uint32_t>(bytes);
            run->Elements = joined;
            KX_AdvanceCursor(&run->pEndChunk, &run->EndIndex, &run->EndOffset, bytes);
            return;
        }
        // Full: the run leaves now and the unit starts the next one in its place.
        const KX_BUS_RUN full = *run;
        KX_StartBusRun(run, ioc, static_cast<uint32_t>(bytes), elements);
        KX_SendBusRun(full.pHead, full.Sectors);
        return;
    }
    if (KX_BusRunCount == KX_BUS_RUN_SLOTS) {
        KX_SendOldestBusRun();
    }
    KX_StartBusRun(&KX_BusRuns[KX_BusRunCount], ioc, static_cast<uint32_t>(bytes), elements);
    KX_BusRunCount += 1;
}

bool KX_IssueBusRuns(void)
{
    if (KX_BusRunCount == 0) {
        return false;
    }
    while (KX_BusRunCount != 0) {
        KX_SendOldestBusRun();
    }
    return true;
}
