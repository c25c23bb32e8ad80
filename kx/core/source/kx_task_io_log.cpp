// The write-hole log (region A of the persistent log area): its pointer stack, the replay of the
// ranges still logged after a crash, and the read-and-rewrite machine that makes a range's
// copies or parity agree again. Region C's stack is built here too; nothing writes it.
#include <cstring>

#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"
#include "kx_tunables.h"

// Keeps a stack of pointers into persistent memory: restored entries fill the low slots, free ones
// lie above them, and writers hold what was taken off the top. Building the stack and ending a
// replay both pack the records still in use down to slot 0. The replay walks the restored slots
// with one child IOC, hands each range to the resync machine and clears a slot's count only after
// a successful rewrite. The resync takes an IOC of its own and alternates reads and writes over
// one set of buffers. The steps run as completion callbacks, so their state lives in IOCs and
// globals.
KX_IO_LOG_ENTRY** KX_IoLogStack;
// Index of the highest free slot, not a count: with 8 entries, none restored and none out, it is
// 7.
uint32_t KX_IoLogStackTop;
uint32_t KX_IoLogFreeCount;
uint32_t KX_IoLogEntryCount;
// Slots below this count hold records found at start-up and are not free. This plus
// KX_IoLogFreeCount falls short of KX_IoLogEntryCount by the number of entries writers hold.
uint32_t KX_IoLogRestoredCount;

void** KX_RegionCStack;
uint32_t KX_RegionCEntryCount;
uint32_t KX_RegionCInUse;

// Slot the replay is working on, kept global because the replay returns between callbacks. It has
// to be 0 at the start for the replay to visit each restored slot, and two replays cannot share
// it.
uint32_t KX_IoLogReplayCursor;

namespace {

// Chunks one pass may use beyond the first: a quotient above 7 means the range needs at least 8
// full chunks, and it is then split.
constexpr uint32_t kResyncFurtherChunks = 7;

uint16_t LoggingMemoryId()
{
    return KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId;
}

// A zero SectorCount alone marks an entry as unused, so the device id and Lba may stay behind.
void ZeroIoLogCount(KX_IO_LOG_ENTRY* entry)
{
    KX_OsServices->ZeroMemory(&entry->SectorCount, LoggingMemoryId(), sizeof(entry->SectorCount));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Stack

void KX_InitIoLogStack(KX_LOG_REGION_DESCRIPTOR* regionA)
{
    const uint32_t count = regionA->Count;
    KX_IoLogEntryCount = count;
    KX_IoLogStackTop = count - 1;
    KX_IoLogFreeCount = count;
    KX_IoLogRestoredCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        KX_IoLogStack[i] = reinterpret_cast<KX_IO_LOG_ENTRY*>(
            regionA->Address + uint64_t{i} * sizeof(KX_IO_LOG_ENTRY));
    }
    const uint32_t bytes = count * uint32_t(sizeof(KX_IO_LOG_ENTRY));
    KX_IO_LOG_ENTRY* snapshot = static_cast<KX_IO_LOG_ENTRY*>(KX_MALLOC(bytes));
    if (snapshot == nullptr) {
        KX_Trace("KX_InitIoLogStack: no memory to pack %d entries\n", count);
        return;
    }
    // One copy covers the whole region because the slots were just filled in address order, so
    // slot 0 is its start. KX_PackIoLog writes into these same entries and therefore reads from
    // the copy.
    KX_OsServices->CopyMemory(snapshot, KX_IoLogStack[0], KX_OsServices->GlobalMemoryId,
                              LoggingMemoryId(), bytes);
    const uint32_t used = KX_PackIoLog(count, snapshot);
    KX_FREE(snapshot);
    // With 8 entries of which 3 are in use, slots 0 to 2 are restored, slots 3 to 7 are free, the
    // top stays 7 and the free count becomes 5.
    KX_IoLogRestoredCount = used;
    KX_IoLogFreeCount = count - used;
}

// Moves the used records to the lowest slots in their old order and returns how many there are.
// Counts of 8, 0, 16, 0 leave 8 and 16 in slots 0 and 1, clear slots 2 and 3 and return 2.
uint32_t KX_PackIoLog(uint32_t count, const KX_IO_LOG_ENTRY* snapshot)
{
    if (count > KX_IoLogEntryCount) {
        count = KX_IoLogEntryCount;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (snapshot[i].SectorCount == 0) {
            continue;
        }
        KX_OsServices->CopyMemory(KX_IoLogStack[n], &snapshot[i], LoggingMemoryId(),
                                  KX_OsServices->GlobalMemoryId, sizeof(KX_IO_LOG_ENTRY));
        n += 1;
    }
    // The tail is cleared only after the records have moved down, so a crash between two steps can
    // leave a record twice but does not lose it.
    for (uint32_t i = n; i < count; ++i) {
        KX_OsServices->ZeroMemory(KX_IoLogStack[i], LoggingMemoryId(), sizeof(KX_IO_LOG_ENTRY));
    }
    return n;
}

// An entry whose count is already 0 was given back before: pushing it again would hand one
// entry to two writes, and the first to end would unlog the other.
void KX_ClearIoLogEntry(KX_IO_LOG_ENTRY* entry)
{
    // Free plus restored reaching the total means no entry is out, so a push would run past the
    // end of the array. With 8 entries, 3 restored and 5 free, any push is refused.
    if (entry == nullptr || KX_IoLogStack == nullptr || entry->SectorCount == 0 ||
        KX_IoLogFreeCount + KX_IoLogRestoredCount >= KX_IoLogEntryCount) {
        return;
    }
    KX_IoLogStackTop += 1;
    KX_IoLogFreeCount += 1;
    KX_IoLogStack[KX_IoLogStackTop] = entry;
    // Until this write the range still counts as logged and would be replayed after a crash, so
    // callers must have finished the write that the entry covers.
    ZeroIoLogCount(entry);
}

// ---------------------------------------------------------------------------------------
// Region C

void KX_InitRegionCStack(KX_LOG_REGION_DESCRIPTOR* regionC)
{
    const uint32_t count = regionC->Count;
    KX_RegionCEntryCount = count;
    KX_RegionCInUse = 0;
    for (uint32_t i = 0; i < count; ++i) {
        KX_RegionCStack[i] =
            reinterpret_cast<void*>(regionC->Address + uint64_t{i} * KX_REGION_C_ENTRY_SIZE);
    }
    const uint32_t bytes = count * KX_REGION_C_ENTRY_SIZE;
    void* snapshot = KX_MALLOC(bytes);
    if (snapshot == nullptr) {
        return;
    }
    // As with the write-hole log, slot 0 is the region's start, so a single copy takes in all
    // entries. Without memory for it the in-use count stays 0.
    KX_OsServices->CopyMemory(snapshot, KX_RegionCStack[0], KX_OsServices->GlobalMemoryId,
                              LoggingMemoryId(), bytes);
    KX_RegionCInUse = KX_PackRegionC(snapshot);
    KX_FREE(snapshot);
}

// Same packing as KX_PackIoLog, but an entry is unused when its first four bytes are zero. They
// are read with memcpy because the snapshot is untyped bytes.
uint32_t KX_PackRegionC(const void* snapshot)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(snapshot);
    uint32_t n = 0;
    for (uint32_t i = 0; i < KX_RegionCEntryCount; ++i) {
        const uint8_t* entry = bytes + uint64_t{i} * KX_REGION_C_ENTRY_SIZE;
        uint32_t first;
        std::memcpy(&first, entry, sizeof(first));
        if (first == 0) {
            continue;
        }
        KX_OsServices->CopyMemory(KX_RegionCStack[n], entry, LoggingMemoryId(),
                                  KX_OsServices->GlobalMemoryId, KX_REGION_C_ENTRY_SIZE);
        n += 1;
    }
    for (uint32_t i = n; i < KX_RegionCEntryCount; ++i) {
        KX_OsServices->ZeroMemory(KX_RegionCStack[i], LoggingMemoryId(), KX_REGION_C_ENTRY_SIZE);
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Log reset

void KX_ResetPersistentLogs(void)
{
    // Each of the three logs is reset only if its stack was built and has entries, so a reset with
    // some regions absent leaves those alone.
    if (KX_IoLogStack != nullptr && KX_IoLogEntryCount != 0) {
        // Pushes and pops leave the pointers in any order. They are rebuilt in address order
        // first, because the single clear below starts at slot 0 and must cover the whole region.
        for (uint32_t i = 0; i < KX_IoLogEntryCount; ++i) {
            KX_IoLogStack[i] = reinterpret_cast<KX_IO_LOG_ENTRY*>(
                KX_LogAreaHeader.IoLog.Address + uint64_t{i} * sizeof(KX_IO_LOG_ENTRY));
        }
        KX_OsServices->ZeroMemory(KX_IoLogStack[0], LoggingMemoryId(),
                                  KX_IoLogEntryCount * uint32_t(sizeof(KX_IO_LOG_ENTRY)));
        KX_IoLogRestoredCount = 0;
        KX_IoLogStackTop = KX_IoLogEntryCount - 1;
        KX_IoLogFreeCount = KX_IoLogEntryCount;
    }
    if (KX_TaskLogStackPtr != nullptr && KX_TaskLogMemoryMaxStackEntries != 0) {
        for (uint32_t i = 0; i < KX_TaskLogMemoryMaxStackEntries; ++i) {
            KX_TaskLogStackPtr[i] = reinterpret_cast<KX_TASK_LOG*>(
                KX_LogAreaHeader.TaskLog.Address + uint64_t{i} * sizeof(KX_TASK_LOG));
        }
        KX_OsServices->ZeroMemory(KX_TaskLogStackPtr[0], LoggingMemoryId(),
                                  KX_TaskLogMemoryMaxStackEntries * uint32_t(sizeof(KX_TASK_LOG)));
        KX_TaskLogFreeBase = 0;
        KX_TaskLogMemoryStackPtr = KX_TaskLogMemoryMaxStackEntries - 1;
        KX_TaskLogFreeCount = KX_TaskLogMemoryMaxStackEntries;
        // Every entry is free again: a device must not go on writing into one.
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (KX_LogicalDevices[handle] != nullptr) {
                KX_LogicalDevices[handle]->TaskLog = nullptr;
            }
        }
    }
    if (KX_RegionCStack != nullptr && KX_RegionCEntryCount != 0) {
        // No push or pop reorders these pointers, so slot 0 is still the start of the region and
        // no rebuild is needed.
        KX_OsServices->ZeroMemory(KX_RegionCStack[0], LoggingMemoryId(),
                                  KX_RegionCEntryCount * KX_REGION_C_ENTRY_SIZE);
        KX_RegionCInUse = 0;
    }
}

// ---------------------------------------------------------------------------------------
// Replay

namespace {

void KX_ReplayIoLogDoneGetIoc(KX_IOC* ioc);
void KX_ReplayIoLogNext(KX_IOC* child);
void KX_ReplayIoLogDoneResync(KX_IOC* child);

// A logged range is persistent memory: it is replayed only when it lies inside its device.
bool KX_IoLogEntryFits(const KX_IO_LOG_ENTRY& entry, const KX_CORE_LOGICAL_DEVICE* device)
{
    // Subtracting instead of adding Lba and count avoids overflow, and the first test keeps the
    // subtraction from wrapping. With a capacity of 1000, Lba 990 fits with 10 sectors but not
    // with 11.
    return entry.Lba < device->Capacity && entry.SectorCount <= device->Capacity - entry.Lba;
}

// Repacks the restored part so that the entries kept for another try are contiguous again, then
// frees the child and resumes the caller. During a rescan the slots and counts are left as they
// are.
void KX_ReplayIoLogEnd(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (KX_RescanActive == 0 && KX_IoLogStack != nullptr) {
        const uint32_t restored = KX_IoLogRestoredCount;
        const uint32_t bytes = restored * uint32_t(sizeof(KX_IO_LOG_ENTRY));
        KX_IO_LOG_ENTRY* snapshot =
            restored != 0 ? static_cast<KX_IO_LOG_ENTRY*>(KX_MALLOC(bytes)) : nullptr;
        uint32_t kept = 0;
        if (snapshot != nullptr) {
            // Copied slot by slot through the pointers, so this does not depend on the entries
            // being neighbours in memory.
            for (uint32_t i = 0; i < restored; ++i) {
                KX_OsServices->CopyMemory(&snapshot[i], KX_IoLogStack[i],
                                          KX_OsServices->GlobalMemoryId, LoggingMemoryId(),
                                          sizeof(KX_IO_LOG_ENTRY));
            }
            kept = KX_PackIoLog(restored, snapshot);
            KX_FREE(snapshot);
        }
        // The slots the replay settled join the free part, next to it; what writers hold now
        // stays theirs.
        KX_IoLogRestoredCount = kept;
        // Of 8 entries, 3 were restored, 1 is kept and writers hold 2: the top is 5, so 5 + 1 - 1
        // gives 5 free slots, 1 to 5.
        KX_IoLogFreeCount = KX_IoLogStackTop + 1 - kept;
    }
    KX_FreeIoc(child);
    KX_ResumeTaskCaller(ioc);
}

void KX_ReplayIoLogDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    child->pParent = ioc;
    KX_ReplayIoLogNext(child);
}

// Skips slots that need no I/O within the loop and returns as soon as a resync is started; its
// completion enters here again. The restored count is read anew on each turn, so a log reset in
// between, which sets it to 0, ends the walk.
void KX_ReplayIoLogNext(KX_IOC* child)
{
    while (KX_IoLogStack != nullptr && KX_IoLogReplayCursor < KX_IoLogRestoredCount) {
        KX_IO_LOG_ENTRY* slot = KX_IoLogStack[KX_IoLogReplayCursor];
        KX_IO_LOG_ENTRY entry;
        KX_OsServices->CopyMemory(&entry, slot, KX_OsServices->StackMemoryId, LoggingMemoryId(),
                                  sizeof(entry));
        if (entry.SectorCount == 0) {
            KX_IoLogReplayCursor += 1;
            continue;
        }
        const uint32_t handle = KX_FindLogicalDeviceById(entry.DeviceId);
        KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
        if (device == nullptr) {
            // The array may come back at a later start-up.
            KX_IoLogReplayCursor += 1;
            continue;
        }
        if (!KX_IoLogEntryFits(entry, device)) {
            KX_Trace("KX_ReplayIoLog: entry %d of device %d out of range blk:%d size:%d\n",
                     KX_IoLogReplayCursor, handle, static_cast<uint32_t>(entry.Lba),
                     entry.SectorCount);
            KX_PostEvent(KX_OsServices->AlarmState, KX_EVENT_IO_LOG_ENTRY_REFUSED, handle,
                         static_cast<uint32_t>(entry.Lba), static_cast<uint32_t>(entry.Lba >> 32),
                         entry.SectorCount, 0, 0, 0, 0);
            // Cleared so that the refused range is not met again at the next start-up, unlike the
            // entry of an absent device, which is kept.
            ZeroIoLogCount(slot);
            KX_IoLogReplayCursor += 1;
            continue;
        }
        child->Device = static_cast<uint16_t>(handle);
        child->Route = 0;
        child->DeviceKey = device->Id.DeviceHandle;
        child->Lba = entry.Lba;
        child->SectorCount = entry.SectorCount;
        child->Status = KX_STATUS_SUCCESS;
        // The child is the caller's IOC for the resync, which saves this callback on entry, so it
        // must be set before the call.
        child->Callback = KX_ReplayIoLogDoneResync;
        KX_ResyncRegion(child);
        return;
    }
    KX_ReplayIoLogEnd(child);
}

// The count is cleared only after the rewrite succeeded, so a crash during the resync replays the
// range again. The cursor moves on after a failure too, or one bad range would hold up the rest.
void KX_ReplayIoLogDoneResync(KX_IOC* child)
{
    if (child->Status == KX_STATUS_SUCCESS) {
        ZeroIoLogCount(KX_IoLogStack[KX_IoLogReplayCursor]);
    } else {
        KX_Trace("KX_ReplayIoLog: entry %d kept, status %d\n", KX_IoLogReplayCursor, child->Status);
    }
    KX_IoLogReplayCursor += 1;
    KX_ReplayIoLogNext(child);
}

} // namespace

// The caller's callback and state are saved in the IOC itself, one level deep. An IOC already
// inside such a machine must not enter a second one, as the saved values would be overwritten.
void KX_ReplayIoLog(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->Callback = KX_ReplayIoLogDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

// ---------------------------------------------------------------------------------------
// Resync: read a range and write it back through the normal path

namespace {

void KX_ResyncRegionDoneGetIoc(KX_IOC* ioc);
void KX_ResyncRegionPass(KX_IOC* child);
void KX_ResyncRegionDoneBuffers(KX_IOC* child);
void KX_ResyncRegionDoneRead(KX_IOC* child);
void KX_ResyncRegionDoneWrite(KX_IOC* child);

// Resync bookkeeping, kept in the IOC's per-use fields while the machine owns it: the pass
// size (FlushRunCount), the range end (FlushRunLba), the passes done (PieceCount) and their
// count (ChildCount); its status holds the first failed pass.
uint32_t SectorsPerBuffer(const KX_CORE_LOGICAL_DEVICE* device)
{
    // Both cases come to 16384 bytes: 4 sectors of 4096 or 32 of 512.
    return device->SectorIs4K != 0 ? 4 : 32;
}

void KX_ResyncRegionResume(KX_IOC* ioc)
{
    KX_ResumeTaskCaller(ioc);
}

// The common end once buffers have been asked for. Buffers go first, then the list that describes
// them, and the child last because its flags and list pointer are still read here.
void KX_ResyncRegionFinish(KX_IOC* child, uint32_t status)
{
    KX_IOC* ioc = child->pParent;
    ioc->Status = status;
    KX_FreeIocBuffers(child);
    if ((child->Flags3 & KX_IOC_FLAG3_LARGE_LIST) != 0) {
        KX_FREE(child->pLargeList);
    }
    KX_FreeIoc(child);
    KX_ResyncRegionResume(ioc);
}

// Checks the device, widens the range, chooses the pass size and takes buffers for one pass. Exits
// before the buffer request free only the child, since it holds no buffers yet.
void KX_ResyncRegionDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_ResyncRegionResume(ioc);
        return;
    }
    const uint32_t handle = ioc->DeviceKey.Internal & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    if (device == nullptr || ioc->SectorCount == 0) {
        KX_FreeIoc(child);
        ioc->Status = device == nullptr ? KX_STATUS_NO_DEVICE : KX_STATUS_SUCCESS;
        KX_ResyncRegionResume(ioc);
        return;
    }
    KX_AimChildAt(child, ioc, ioc->DeviceKey, nullptr);
    child->Device = static_cast<uint16_t>(handle);
    child->pRequest = child;
    child->Flags = device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0;
    // Whole stripe rows: the rewrite of a parity row then recomputes its parity from the data.
    ioc->Device = static_cast<uint16_t>(handle);
    KX_AlignToStripe(ioc);
    uint64_t end = ioc->Lba + ioc->SectorCount;
    // Widening to whole rows can reach past the end of the device, so the range is cut back to the
    // capacity.
    if (end > device->Capacity) {
        end = device->Capacity;
    }
    const uint64_t range = end > ioc->Lba ? end - ioc->Lba : 0;
    const uint32_t perBuffer = SectorsPerBuffer(device);
    const uint64_t buffers = (range + perBuffer - 1) / perBuffer;
    uint64_t pass = range;
    if (buffers / KX_SG_CHUNK_ENTRIES > kResyncFurtherChunks) {
        const uint64_t unit = KX_UnitSectors(device);
        const uint32_t members = device->second_count;
        // A parity pass is one row of data: 5 members with units of 128 sectors give 4 * 128 =
        // 512. Elsewhere a pass is 1 MiB, as 256 * 4096 and 2048 * 512 are equal.
        pass = device->RaidClass == KX_RAID_CLASS_PARITY
                   ? (members > 2 ? (members - 1) * unit : unit)
                   : (device->SectorIs4K != 0 ? 256 : 2048);
    }
    // A zero pass would divide by zero in the pass count below.
    if (range == 0 || pass == 0) {
        KX_FreeIoc(child);
        ioc->Status = KX_STATUS_SUCCESS;
        KX_ResyncRegionResume(ioc);
        return;
    }
    const uint32_t passBuffers = static_cast<uint32_t>((pass + perBuffer - 1) / perBuffer);
    child->Flags3 = KX_IOC_FLAG3_OWNS_BUFFERS;
    if (passBuffers > KX_SG_CHUNK_ENTRIES) {
        KX_LARGE_SG_LIST* list = static_cast<KX_LARGE_SG_LIST*>(KX_MALLOC(KX_LARGE_SG_LIST_SIZE));
        if (list == nullptr) {
            KX_FreeIoc(child);
            ioc->Status = KX_STATUS_NO_MEMORY;
            KX_ResyncRegionResume(ioc);
            return;
        }
        KX_InitLargeList(child, list, passBuffers);
        child->pLargeList = list;
        child->Flags3 |= KX_IOC_FLAG3_LARGE_LIST;
    } else {
        child->Chunk.EntryCount = static_cast<uint8_t>(passBuffers);
        child->Chunk.pNext = nullptr;
    }
    ioc->FlushRunCount = static_cast<uint32_t>(pass);
    ioc->FlushRunLba = end;
    ioc->PieceCount = 0;
    ioc->Status = KX_STATUS_SUCCESS;
    // Rounded up to take in a short last pass: 5000 sectors in passes of 2048 make 3, the last of
    // 904.
    ioc->ChildCount = static_cast<uint32_t>((range + pass - 1) / pass);
    child->Lba = ioc->Lba;
    child->Callback = KX_ResyncRegionDoneBuffers;
    KX_GetDataMemoryBlocking(child, &child->Chunk, passBuffers, 0, nullptr);
}

void KX_ResyncRegionDoneBuffers(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_ResyncRegionFinish(child, child->Status);
        return;
    }
    child->Chunk.Kind = KX_SG_KIND_POOL;
    child->Chunk.MemoryId = KX_DataMemoryId;
    KX_ResyncRegionPass(child);
}

// Starts one read or write from the beginning of the buffers. The position fields are reset each
// time because the write must send the same buffers the read filled, and only the 4K flag
// survives, so a read flag cannot leak into the write. The device is looked up again since it may
// have gone between steps, which ends the whole range.
void KX_ResyncRegionIssue(KX_IOC* child, uint32_t flag, KX_IOC_CALLBACK next)
{
    const uint32_t handle = child->Device & 0xFF;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    if (device == nullptr) {
        KX_ResyncRegionFinish(child, KX_STATUS_NO_DEVICE);
        return;
    }
    child->Flags = (child->Flags & KX_IOC_FLAG_4K) | flag;
    child->WorkLba = child->Lba;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->StartTick = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = next;
    KX_RouteTable[handle].StartIo(child, device, child->Lba + child->SectorCount, child->Lba);
}

void KX_ResyncRegionPass(KX_IOC* child)
{
    const KX_IOC* ioc = child->pParent;
    const uint64_t left = ioc->FlushRunLba - child->Lba;
    child->SectorCount =
        static_cast<uint32_t>(left < ioc->FlushRunCount ? left : ioc->FlushRunCount);
    KX_ResyncRegionIssue(child, KX_IOC_FLAG_READ, KX_ResyncRegionDoneRead);
}

// A failed read goes straight to the write's completion with its bad status, so buffers that were
// not properly filled are not written back and the pass counts as failed.
void KX_ResyncRegionDoneRead(KX_IOC* child)
{
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_ResyncRegionDoneWrite(child);
        return;
    }
    KX_ResyncRegionIssue(child, KX_IOC_FLAG_WRITE, KX_ResyncRegionDoneWrite);
}

void KX_ResyncRegionDoneWrite(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    // A failed pass leaves its rows unsettled: the later passes still run, but the range ends
    // with the first failure, so its log entry or stale range is kept for another try.
    if (child->Status != KX_STATUS_SUCCESS && ioc->Status == KX_STATUS_SUCCESS) {
        ioc->Status = child->Status;
    }
    ioc->PieceCount += 1;
    if (ioc->PieceCount >= ioc->ChildCount) {
        KX_ResyncRegionFinish(child, ioc->Status);
        return;
    }
    // Stepping by the full pass size is right even if the last pass is shorter, because the last
    // pass has already finished above.
    child->Lba += ioc->FlushRunCount;
    KX_ResyncRegionPass(child);
}

} // namespace

void KX_ResyncRegion(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->Callback = KX_ResyncRegionDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
