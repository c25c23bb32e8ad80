// Task logs: the 112-byte progress records of region B and their packed disk form, the pointer
// stack through which entries are taken and given back, and the machines that read and erase a
// device's task-log sector.
#include <cstddef>
#include <cstring>

#include "kx_checksum.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"
#include "kx_task_services.h"

// Hands out fixed-size progress records in persistent memory, checks them, and converts them
// between their memory and disk forms. At start-up, records with a nonzero Kind are packed into
// the low slots and neighbouring duplicates removed; the slots above them form a stack that is
// taken from and pushed to at its top. Log memory is written through the OS services with its own
// memory id. The disk side is a chain of callbacks that takes an IOC, takes a buffer, runs one
// sector of I/O and resumes the caller. Reading and erasing share that chain and differ by the
// IOC's State.
KX_TASK_LOG** KX_TaskLogStackPtr;
uint32_t KX_TaskLogMemoryMaxStackEntries;
// Number of slots at the bottom holding restored records. KX_GetTaskLog does not go below it, so
// they stay intact until they are dealt with.
uint32_t KX_TaskLogFreeBase;
// Index of the top free slot. When the base is 0 and the last entry is taken, it wraps to
// 0xFFFFFFFF, and the tests on it allow for that.
uint32_t KX_TaskLogMemoryStackPtr;
uint32_t KX_TaskLogFreeCount;

namespace {

// Earlier layouts covered fewer bytes of the memory form; records they wrote still resume.
constexpr uint32_t kAcceptedChecksumBytes[] = {96, 104, 68, 64};

uint16_t LoggingMemoryId()
{
    return KX_MemoryRegion[KX_MEMCID_LOGGING].MemoryId;
}

void ZeroRecord(KX_TASK_LOG* entry)
{
    KX_OsServices->ZeroMemory(entry, LoggingMemoryId(), sizeof(KX_TASK_LOG));
}

// Writes only the Kind field; zero marks the record as free and makes the next pack drop it.
void SetKind(KX_TASK_LOG* entry, uint32_t kind)
{
    KX_OsServices->CopyMemory(&entry->Kind, &kind, LoggingMemoryId(), KX_OsServices->StackMemoryId,
                              sizeof(kind));
}

// Handle 0 means no device, and the bound protects the table from handles read out of persistent
// memory.
KX_CORE_LOGICAL_DEVICE* DeviceOfHandle(uint32_t handle)
{
    return handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

// The device key wins if any of its low 15 bits are set, otherwise the Device field is used; the
// low byte is the handle. A key of 0x8003 gives 3, while 0x8000 falls back to Device.
uint32_t HandleOfIoc(const KX_IOC* ioc)
{
    const uint32_t key = ioc->DeviceKey.Internal & 0x7FFF;
    return (key != 0 ? key : ioc->Device) & 0xFF;
}

// The bytes both forms agree on, as one comparable view.
struct KX_TASK_LOG_KEY {
    uint64_t Checksum, DeviceId;
    uint16_t DeviceHandle, DeviceRoute;
    uint32_t Kind;
    uint64_t NextRegionStart, Position;
    uint32_t Words[7];
    uint64_t Reserved76;
    uint16_t Reserved84, Reserved86;
    uint64_t CopyRangeStart, CopyRangeSectors;
};

// IdentityBytes, Reserved92 and Reserved93 are left out, so records that differ only there compare
// as equal.
KX_TASK_LOG_KEY KeyOf(const KX_TASK_LOG* r)
{
    return {r->Checksum,
            r->DeviceId,
            r->DeviceHandle,
            r->DeviceRoute,
            r->Kind,
            r->NextRegionStart,
            r->Position,
            {r->ChunkSectors, r->TransformFlags, r->NextRegionSectors, r->CurrentStripe,
             r->StripePeriodA, r->StripePeriodB, r->Marker},
            r->Reserved76,
            r->Reserved84,
            r->Reserved86,
            r->CopyRangeStart,
            r->CopyRangeSectors};
}

// Compares field by field so that padding cannot make equal records differ; memcmp is used only on
// the array of words, which has none.
bool SameKey(const KX_TASK_LOG_KEY& a, const KX_TASK_LOG_KEY& b)
{
    return a.Checksum == b.Checksum && a.DeviceId == b.DeviceId &&
           a.DeviceHandle == b.DeviceHandle && a.DeviceRoute == b.DeviceRoute && a.Kind == b.Kind &&
           a.NextRegionStart == b.NextRegionStart && a.Position == b.Position &&
           std::memcmp(a.Words, b.Words, sizeof(a.Words)) == 0 && a.Reserved76 == b.Reserved76 &&
           a.Reserved84 == b.Reserved84 && a.Reserved86 == b.Reserved86 &&
           a.CopyRangeStart == b.CopyRangeStart && a.CopyRangeSectors == b.CopyRangeSectors;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Stack

void KX_InitTaskLogStack(KX_LOG_REGION_DESCRIPTOR* regionB)
{
    const uint32_t count = regionB->Count;
    KX_TaskLogMemoryMaxStackEntries = count;
    KX_TaskLogFreeBase = 0;
    KX_TaskLogFreeCount = count;
    KX_TaskLogMemoryStackPtr = count - 1;
    for (uint32_t i = 0; i < count; ++i) {
        KX_TaskLogStackPtr[i] =
            reinterpret_cast<KX_TASK_LOG*>(regionB->Address + uint64_t{i} * sizeof(KX_TASK_LOG));
    }
    const uint32_t bytes = count * uint32_t(sizeof(KX_TASK_LOG));
    KX_TASK_LOG* snapshot = static_cast<KX_TASK_LOG*>(KX_MALLOC(bytes));
    if (snapshot == nullptr) {
        KX_Trace("KX_InitTaskLogStack: no memory to pack %d task logs\n", count);
        return;
    }
    // The slots were just filled in address order, so one copy from slot 0 takes in the whole
    // region before packing overwrites it.
    KX_OsServices->CopyMemory(snapshot, KX_TaskLogStackPtr[0], KX_OsServices->GlobalMemoryId,
                              LoggingMemoryId(), bytes);
    const uint32_t used = KX_PackTaskLogs(count, snapshot);
    KX_FREE(snapshot);
    // With 16 entries and 2 in use, slots 0 and 1 lie below the base, and slots 2 to 15 make up
    // the 14 free ones.
    KX_TaskLogFreeBase = used;
    KX_TaskLogFreeCount = count - used;
}

// Packs records with a nonzero Kind into the lowest slots, clears the rest, then removes adjacent
// duplicates and returns the number left. Both the count and the slots are bounded by the size of
// the stack.
uint32_t KX_PackTaskLogs(uint32_t count, const KX_TASK_LOG* snapshot)
{
    if (count > KX_TaskLogMemoryMaxStackEntries) {
        count = KX_TaskLogMemoryMaxStackEntries;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const KX_TASK_LOG* entry = &snapshot[i];
        if (entry->Kind == 0) {
            continue;
        }
        KX_OsServices->CopyMemory(KX_TaskLogStackPtr[n], entry, LoggingMemoryId(),
                                  KX_OsServices->GlobalMemoryId, sizeof(KX_TASK_LOG));
        n += 1;
        // The handle comes from persistent memory: only a handle of the table is looked up.
        KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(entry->DeviceHandle);
        if (device != nullptr && device->TaskLog != nullptr &&
            device->TaskStatus == KX_TASK_STATUS_FAILED) {
            // Packing may have put another record in the slot this pointer names, so a device
            // whose task failed lets go of it.
            device->TaskLog = nullptr;
        }
    }
    for (uint32_t i = n; i < count; ++i) {
        ZeroRecord(KX_TaskLogStackPtr[i]);
    }
    // Only neighbours are compared: a record rewritten twice in a row before a crash leaves
    // two copies side by side.
    uint32_t i = 1;
    while (n > 1 && i < n) {
        if (!KX_CompareTaskLog(KX_TaskLogStackPtr[i - 1], KX_TaskLogStackPtr[i])) {
            i += 1;
            continue;
        }
        // Closes the gap by moving later records down one slot, then clears the last. For A, A, B
        // this leaves A, B and a cleared slot, with n going from 3 to 2.
        for (uint32_t j = i; j + 1 < n; ++j) {
            KX_OsServices->CopyMemory(KX_TaskLogStackPtr[j], KX_TaskLogStackPtr[j + 1],
                                      LoggingMemoryId(), LoggingMemoryId(), sizeof(KX_TASK_LOG));
        }
        ZeroRecord(KX_TaskLogStackPtr[n - 1]);
        n -= 1;
        // The scan starts over at the first pair. It still ends, because n drops by one each time.
        i = 1;
    }
    return n;
}

// The free part can only run dry with far more devices than the table holds; the caller then
// fails the task start rather than share an entry.
KX_TASK_LOG* KX_GetTaskLog(void)
{
    // The stack is empty once the top has fallen just below the base. With base 0 the top has
    // wrapped, top + 1 is 0, and the same comparison still holds.
    if (KX_TaskLogStackPtr == nullptr || KX_TaskLogFreeCount == 0 ||
        KX_TaskLogMemoryStackPtr + 1 <= KX_TaskLogFreeBase ||
        KX_TaskLogMemoryStackPtr >= KX_TaskLogMemoryMaxStackEntries) {
        KX_Trace("KX_GetTaskLog: no free task log\n");
        return nullptr;
    }
    KX_TASK_LOG* entry = KX_TaskLogStackPtr[KX_TaskLogMemoryStackPtr];
    // Freeing clears only Kind, so the previous user's fields are wiped here, before the entry is
    // handed out.
    ZeroRecord(entry);
    // Marked in use at once, so that a pack after a crash does not count the entry as free before
    // its owner has filled it in.
    SetKind(entry, KX_TASK_LOG_KIND_TAKEN);
    KX_TaskLogMemoryStackPtr -= 1;
    KX_TaskLogFreeCount -= 1;
    return entry;
}

// Searches slots from up to but not including to. A zero stands for the matching edge of the free
// part, so 0, 0 searches all free slots and nothing when none are free.
bool KX_IsTaskLogOnFreeStack(const KX_TASK_LOG* entry, uint32_t from, uint32_t to)
{
    if (KX_TaskLogStackPtr == nullptr) {
        return false;
    }
    if (from == 0) {
        from = KX_TaskLogFreeBase;
    }
    if (to == 0) {
        to = KX_TaskLogMemoryStackPtr + 1;
    }
    if (to > KX_TaskLogMemoryMaxStackEntries) {
        to = KX_TaskLogMemoryMaxStackEntries;
    }
    for (uint32_t i = from; i < to; ++i) {
        if (KX_TaskLogStackPtr[i] == entry) {
            return true;
        }
    }
    return false;
}

// Giving back an entry twice has no effect the second time, because it is then found among the
// free slots. Otherwise one entry could be handed to two devices.
void KX_FreeTaskLog(KX_TASK_LOG* entry)
{
    if (entry == nullptr || KX_TaskLogStackPtr == nullptr || KX_IsTaskLogOnFreeStack(entry, 0, 0)) {
        return;
    }
    // A push past the array would overrun it: an entry that is not out is refused.
    if (KX_TaskLogMemoryStackPtr + 1 >= KX_TaskLogMemoryMaxStackEntries) {
        KX_Trace("KX_FreeTaskLog: task log 0x%x is not out\n", entry);
        return;
    }
    KX_TaskLogMemoryStackPtr += 1;
    KX_TaskLogFreeCount += 1;
    KX_TaskLogStackPtr[KX_TaskLogMemoryStackPtr] = entry;
    SetKind(entry, 0);
}

// Clears the record's Kind in either case. Only a release value of 1 also returns the entry; with
// any other value the device keeps its pointer and can go on using the same entry.
void KX_ClearTaskLog(uint32_t handle, uint32_t release)
{
    KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(handle);
    if (device == nullptr || device->TaskLog == nullptr) {
        return;
    }
    SetKind(device->TaskLog, 0);
    if (release == 1) {
        KX_FreeTaskLog(device->TaskLog);
        // The entry can be handed to another device from now on, so this device must no longer
        // reach it.
        device->TaskLog = nullptr;
    }
}

// Wipes whole records of the device, passing over the free part. The stack counters do not change,
// so a wiped slot below the base is not handed out by this.
void KX_ZeroTaskLogsOfDevice(uint32_t handle)
{
    if (KX_TaskLogStackPtr == nullptr) {
        return;
    }
    const uint32_t top = KX_TaskLogMemoryStackPtr + 1;
    for (uint32_t i = 0; i < KX_TaskLogMemoryMaxStackEntries; ++i) {
        const bool restored = i < KX_TaskLogFreeBase;
        const bool inUse = i >= top;
        if ((restored || inUse) && KX_TaskLogStackPtr[i]->DeviceHandle == handle) {
            ZeroRecord(KX_TaskLogStackPtr[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Records

bool KX_IsTaskLogEmpty(const KX_TASK_LOG* record)
{
    // Emptiness is judged by the compared fields alone; a record with only its identity bytes set
    // still counts as empty.
    static const KX_TASK_LOG zero = {};
    return SameKey(KeyOf(record), KeyOf(&zero));
}

bool KX_CompareTaskLog(const KX_TASK_LOG* a, const KX_TASK_LOG* b)
{
    return SameKey(KeyOf(a), KeyOf(b));
}

// The checksum is copied, not computed, so a caller that changes a record must set it before
// converting.
void KX_ConvertTaskLogToDisk(KX_PACKED_TASK_LOG* p, const KX_TASK_LOG* r)
{
    // Clearing first gives any byte not assigned below a fixed value, so equal records yield the
    // same packed bytes and the same checksum.
    std::memset(p, 0, sizeof(*p));
    p->Checksum = r->Checksum;
    p->DeviceId = r->DeviceId;
    p->DeviceHandle = r->DeviceHandle;
    p->DeviceRoute = r->DeviceRoute;
    p->IdentityBytes[0] = r->IdentityBytes[0];
    p->IdentityBytes[1] = r->IdentityBytes[1];
    p->Kind = r->Kind;
    p->NextRegionStart = r->NextRegionStart;
    p->Position = r->Position;
    p->ChunkSectors = r->ChunkSectors;
    p->TransformFlags = r->TransformFlags;
    p->NextRegionSectors = r->NextRegionSectors;
    p->CurrentStripe = r->CurrentStripe;
    p->StripePeriodA = r->StripePeriodA;
    p->StripePeriodB = r->StripePeriodB;
    p->Marker = r->Marker;
    // Field names do not line up from here on: the number in the memory form is 4 higher up to
    // Reserved86, then 8 higher. Reserved84 on disk therefore pairs with Reserved92 in memory, not
    // with the memory form's Reserved84.
    p->Reserved72 = r->Reserved76;
    p->Reserved80 = r->Reserved84;
    p->Reserved82 = r->Reserved86;
    p->Reserved84 = r->Reserved92;
    p->Reserved85 = r->Reserved93;
    p->CopyRangeStart = r->CopyRangeStart;
    p->CopyRangeSectors = r->CopyRangeSectors;
}

// The inverse of KX_ConvertTaskLogToDisk; a field added to one must be added to the other or it is
// lost in a round trip.
void KX_ConvertTaskLogFromDisk(KX_TASK_LOG* r, const KX_PACKED_TASK_LOG* p)
{
    std::memset(r, 0, sizeof(*r));
    r->Checksum = p->Checksum;
    r->DeviceId = p->DeviceId;
    r->DeviceHandle = p->DeviceHandle;
    r->DeviceRoute = p->DeviceRoute;
    r->IdentityBytes[0] = p->IdentityBytes[0];
    r->IdentityBytes[1] = p->IdentityBytes[1];
    r->Kind = p->Kind;
    r->NextRegionStart = p->NextRegionStart;
    r->Position = p->Position;
    r->ChunkSectors = p->ChunkSectors;
    r->TransformFlags = p->TransformFlags;
    r->NextRegionSectors = p->NextRegionSectors;
    r->CurrentStripe = p->CurrentStripe;
    r->StripePeriodA = p->StripePeriodA;
    r->StripePeriodB = p->StripePeriodB;
    r->Marker = p->Marker;
    r->Reserved76 = p->Reserved72;
    r->Reserved84 = p->Reserved80;
    r->Reserved86 = p->Reserved82;
    r->Reserved92 = p->Reserved84;
    r->Reserved93 = p->Reserved85;
    r->CopyRangeStart = p->CopyRangeStart;
    r->CopyRangeSectors = p->CopyRangeSectors;
}

// Sums the packed form, so padding in the memory form has no influence. The first 8 bytes are
// skipped because they hold the checksum itself.
uint64_t KX_TaskLogChecksum(const KX_TASK_LOG* record)
{
    KX_PACKED_TASK_LOG packed;
    KX_ConvertTaskLogToDisk(&packed, record);
    return KX_MetaChecksum(reinterpret_cast<const uint8_t*>(&packed) + 8,
                           KX_TASK_LOG_CHECKSUM_BYTES);
}

// A zero checksum is refused even if it would match, as are records without a device id, Kind or
// transform flags. The sum is computed only for records that pass these tests.
bool KX_ValidateTaskLog(const KX_TASK_LOG* record)
{
    if (KX_IsTaskLogEmpty(record) || record->Checksum == 0 || record->DeviceId == 0 ||
        record->Kind == 0 || record->TransformFlags == 0) {
        return false;
    }
    return KX_TaskLogChecksum(record) == record->Checksum;
}

// Unlike KX_ValidateTaskLog, this sums the memory form directly and tests nothing but the
// checksum. A match at any accepted length is enough: 96 covers bytes 8 to 103, and 104 runs to
// the end of the 112-byte record.
bool KX_CheckTaskLogChecksum(const KX_TASK_LOG* record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record) + 8;
    for (uint32_t length : kAcceptedChecksumBytes) {
        if (KX_MetaChecksum(bytes, length) == record->Checksum) {
            return true;
        }
    }
    return false;
}

// Chooses whose capacity locates the sector: the device itself for a copy task or when it has no
// partner, otherwise the partner.
KX_CORE_LOGICAL_DEVICE* KX_TaskLogSectorDevice(KX_CORE_LOGICAL_DEVICE* device)
{
    if (device->TaskKind == KX_TASK_COPY || device->Partner == nullptr) {
        return device;
    }
    return device->Partner;
}

// ---------------------------------------------------------------------------------------
// Task-log sector: read and erase

namespace {

void KX_DiskTaskLogDoneGetIoc(KX_IOC* ioc);
void KX_DiskTaskLogDoneGetBuffer(KX_IOC* child);
void KX_DiskTaskLogDoneIo(KX_IOC* child);

// Reads (write 0) or erases (write 1) the task-log sector of the IOC's device.
void KX_DiskTaskLogStart(KX_IOC* ioc, bool write)
{
    // The caller's callback and state are set aside first, because State is then reused to tell
    // the later steps whether to read or erase.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = write ? 1 : 0;
    ioc->Callback = KX_DiskTaskLogDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

void KX_DiskTaskLogDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    child->pParent = ioc;
    child->Chunk.EntryCount = 1;
    child->Chunk.pNext = nullptr;
    child->Callback = KX_DiskTaskLogDoneGetBuffer;
    KX_GetDataMemoryBlocking(child, &child->Chunk, 1, 0, nullptr);
}

// Ends the chain once the child holds a buffer: the buffer is returned before the child that
// describes it, and the caller resumes last.
void KX_DiskTaskLogFinish(KX_IOC* child, uint32_t status)
{
    KX_IOC* ioc = child->pParent;
    ioc->Status = status;
    KX_FreeIocBuffers(child);
    KX_FreeIoc(child);
    KX_ResumeTaskCaller(ioc);
}

void KX_DiskTaskLogDoneGetBuffer(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    // No buffer was obtained, so only the child is freed here instead of going through
    // KX_DiskTaskLogFinish.
    if (child->Status != KX_STATUS_SUCCESS) {
        ioc->Status = child->Status;
        KX_FreeIoc(child);
        KX_ResumeTaskCaller(ioc);
        return;
    }
    child->Chunk.Kind = KX_SG_KIND_POOL;
    child->Chunk.MemoryId = KX_DataMemoryId;
    const bool write = ioc->State == 1;
    KX_CORE_LOGICAL_DEVICE* device = DeviceOfHandle(HandleOfIoc(ioc));
    KX_CORE_LOGICAL_DEVICE* visible =
        device != nullptr ? KX_GetTransformVisibleDevice(device->Id.DeviceHandle.Internal)
                          : nullptr;
    if (device == nullptr || visible == nullptr) {
        // Nothing carries the sector: nothing to read or erase.
        KX_DiskTaskLogFinish(child, KX_STATUS_SUCCESS);
        return;
    }
    const KX_CORE_LOGICAL_DEVICE* owner = KX_TaskLogSectorDevice(device);
    const uint32_t sectorBytes = device->SectorIs4K != 0 ? 4096 : 512;
    child->Chunk.Entry[0].Length = sectorBytes;
    if (write) {
        KX_OsServices->ZeroMemory(reinterpret_cast<void*>(child->Chunk.Entry[0].Address),
                                  child->Chunk.MemoryId, KX_DATA_BUFFER_SIZE);
    }
    const uint32_t handle = visible->Id.DeviceHandle.Internal & 0xFF;
    child->pRequest = child;
    child->Device = static_cast<uint16_t>(handle);
    child->Route = 0;
    child->DeviceKey = visible->Id.DeviceHandle;
    // The sector lies just past the last data sector. With a capacity of 1000, data uses 0 to 999
    // and the record is at 1000. The address comes from the owner, but the I/O goes to the visible
    // device.
    child->Lba = owner->Capacity;
    child->WorkLba = owner->Capacity;
    child->SectorCount = 1;
    child->Flags = (write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ) |
                   (device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = KX_IOC_FLAG3_TASK_RECORD | (write ? KX_IOC_FLAG3_TASK_INTERNAL : 0);
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Status = KX_STATUS_SUCCESS;
    child->Callback = KX_DiskTaskLogDoneIo;
    // The device's own entry point is preferred over the route table's; with neither, the chain
    // ends here, as no completion would ever come.
    if (visible->StartIo != nullptr) {
        visible->StartIo(child);
    } else if (KX_RouteTable[handle].StartIo != nullptr) {
        KX_RouteTable[handle].StartIo(child, visible, child->Lba + 1, child->Lba);
    } else {
        KX_DiskTaskLogFinish(child, KX_STATUS_NO_DEVICE);
    }
}

// Hands the record to the caller before the finish step returns the buffer. The bytes are copied
// as they lie in the sector, without conversion or checksum test, so the caller has to validate
// them.
void KX_DiskTaskLogDoneIo(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (ioc->State == 0 && child->Status == KX_STATUS_SUCCESS) {
        KX_SG_CHUNK* caller = &ioc->Chunk;
        // A caller's buffer that is absent or shorter than a whole record receives nothing, and
        // the status does not show it.
        if (caller->EntryCount != 0 && caller->Entry[0].Address != 0 &&
            caller->Entry[0].Length >= sizeof(KX_TASK_LOG)) {
            KX_OsServices->CopyMemory(reinterpret_cast<void*>(caller->Entry[0].Address),
                                      reinterpret_cast<void*>(child->Chunk.Entry[0].Address),
                                      caller->MemoryId, child->Chunk.MemoryId, sizeof(KX_TASK_LOG));
        }
    }
    KX_DiskTaskLogFinish(child, child->Status);
}

} // namespace

// The IOC's first chunk entry must describe a buffer of at least one memory-form record, and it
// must stay valid until the callback runs.
void KX_ReadDiskTaskLog(KX_IOC* ioc)
{
    KX_DiskTaskLogStart(ioc, false);
}

// Erasing writes a zeroed sector, which reads back as an empty record; the IOC's own buffer is not
// used.
void KX_ClearDiskTaskLog(KX_IOC* ioc)
{
    KX_DiskTaskLogStart(ioc, true);
}
