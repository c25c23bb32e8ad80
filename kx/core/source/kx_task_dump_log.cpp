// Dump ranges: what a crash dump wrote to a mirror or parity array while some of its members
// were out of the dump's reach (a controller the dump instance could not use). The dump
// instance never commits configuration, so the next boot would take those members for current
// and could read the pre-dump data from them. Instead the dump instance records each such
// range in region C of the crashed system's persistent log area before the members are
// written; the next boot reads those ranges only from the members the dump wrote (a mirror's
// other copies; a parity array rebuilds the member's data from the others), writes them back
// to every member (whole rows: parity is computed afresh) and then frees the record.
//
// Records are written whole with the first word last, so that a record cut short by a crash
// stays a free entry: it was cut short before its write was sent. A range that grows is
// written as a new record before the one it replaces is freed: for a moment both describe it.
#include <cstring>

#include "kx_dump_handover.h"
#include "kx_event_log.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_log.h"

uint32_t KX_DumpStaleCount;

namespace {

// Dump instance: region C of the crashed system, and the record the last write extended.
struct KX_CRASHED_LOG {
    uint64_t Entries;
    uint32_t Count;
    uint32_t Valid;
    uint32_t Last; // entry index + 1, 0 when none
};

KX_CRASHED_LOG KX_CrashedLog;

// Next boot: the ranges loaded from region C, the entry each came from, and the replay cursor.
struct KX_STALE_RANGE {
    uint32_t Handle; // 0 once written back
    uint32_t Elements;
    uint64_t Lba;
    uint64_t End;
    void* Entry;
};

KX_STALE_RANGE* KX_DumpStaleRanges;
uint32_t KX_DumpStaleTotal;
uint32_t KX_DumpReplayCursor;

uint32_t KX_RangeCheck(const KX_DUMP_RANGE_RECORD& r)
{
    return KX_Crc32(&r, offsetof(KX_DUMP_RANGE_RECORD, Check));
}

KX_DUMP_RANGE_RECORD* KX_CrashedEntry(uint32_t i)
{
    return reinterpret_cast<KX_DUMP_RANGE_RECORD*>(KX_CrashedLog.Entries +
                                                   uint64_t(i) * sizeof(KX_DUMP_RANGE_RECORD));
}

KX_DUMP_RANGE_RECORD KX_ReadEntry(const void* entry)
{
    KX_DUMP_RANGE_RECORD r;
    std::memcpy(&r, entry, sizeof(r));
    return r;
}

// The body first, the first word last (see above).
void KX_WriteRecord(KX_DUMP_RANGE_RECORD* slot, KX_DUMP_RANGE_RECORD r)
{
    r.Magic = KX_DUMP_RANGE_MAGIC;
    r.Check = KX_RangeCheck(r);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    auto* to = reinterpret_cast<uint8_t*>(slot);
    KX_OsServices->CopyMemory(to + sizeof(uint32_t), bytes + sizeof(uint32_t), KX_MEMORY_ID_DATA,
                              KX_OsServices->StackMemoryId, sizeof(r) - sizeof(uint32_t));
    KX_OsServices->CopyMemory(to, bytes, KX_MEMORY_ID_DATA, KX_OsServices->StackMemoryId,
                              sizeof(uint32_t));
}

void KX_FreeEntry(void* entry)
{
    KX_OsServices->ZeroMemory(entry, KX_MEMORY_ID_DATA, sizeof(uint32_t));
}

// The elements of `device` the dump cannot write; an element past bit 31 cannot be named, and
// the device then counts as wholly written (nothing better can be recorded for it).
uint32_t KX_UnreachableElements(const KX_CORE_LOGICAL_DEVICE* device)
{
    uint32_t mask = 0;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint32_t index = span * device->second_count + column;
            if (index >= 32) {
                return 0;
            }
            if (!KX_IsElementUsable(KX_Element(device, span, column))) {
                mask |= 1u << index;
            }
        }
    }
    return mask;
}

} // namespace

bool KX_AdoptCrashedLogArea(uint64_t address, uint32_t size)
{
    KX_CrashedLog = KX_CRASHED_LOG{};
    if (address == 0 || size < sizeof(KX_LOG_AREA_HEADER)) {
        return false;
    }
    KX_LOG_AREA_HEADER h;
    std::memcpy(&h, reinterpret_cast<const void*>(address), sizeof(h));
    const KX_LOG_REGION_DESCRIPTOR& c = h.RegionC;
    if (h.Magic != KX_LOG_AREA_MAGIC || c.Magic != KX_REGION_C_MAGIC ||
        c.EntrySize != KX_REGION_C_ENTRY_SIZE || c.Count == 0 ||
        uint64_t(c.Count) * c.EntrySize > c.Bytes || c.Offset < sizeof(h) ||
        uint64_t(c.Offset) + c.Bytes > size) {
        return false;
    }
    KX_CrashedLog.Entries = address + c.Offset;
    KX_CrashedLog.Count = c.Count;
    KX_CrashedLog.Valid = 1;
    return true;
}

void KX_DumpRecordStaleRange(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    KX_CRASHED_LOG& log = KX_CrashedLog;
    if (log.Valid == 0 || device == nullptr || !KX_IsRedundantClass(device) ||
        device->second_count < 2 || ioc->SectorCount == 0) {
        return;
    }
    const uint32_t stale = KX_UnreachableElements(device);
    if (stale == 0) {
        return;
    }
    KX_DUMP_RANGE_RECORD want{};
    want.StaleElements = stale;
    want.DeviceId = device->Id.DeviceID;
    want.Lba = ioc->Lba;
    uint64_t end = ioc->Lba + ioc->SectorCount;
    // A write that meets or touches the last range widens it.
    KX_DUMP_RANGE_RECORD* last = log.Last != 0 ? KX_CrashedEntry(log.Last - 1) : nullptr;
    if (last != nullptr) {
        const KX_DUMP_RANGE_RECORD r = KX_ReadEntry(last);
        const uint64_t lastEnd = r.Lba + r.SectorCount;
        if (r.Magic == KX_DUMP_RANGE_MAGIC && r.DeviceId == want.DeviceId &&
            r.StaleElements == stale && want.Lba <= lastEnd && end >= r.Lba) {
            if (want.Lba >= r.Lba && end <= lastEnd) {
                return;
            }
            const uint64_t first = want.Lba < r.Lba ? want.Lba : r.Lba;
            const uint64_t widened = (end > lastEnd ? end : lastEnd) - first;
            if (widened <= 0xFFFFFFFFull) {
                want.Lba = first;
                end = first + widened;
            } else {
                last = nullptr;
            }
        } else {
            last = nullptr;
        }
    }
    want.SectorCount = static_cast<uint32_t>(end - want.Lba);
    uint32_t free = 0;
    while (free < log.Count && KX_ReadEntry(KX_CrashedEntry(free)).Magic != 0) {
        ++free;
    }
    if (free == log.Count) {
        KX_Trace("KX_DumpRecordStaleRange: no room for dev:%d blk:%d size:%d\n",
                 device->Id.DeviceHandle.Internal, static_cast<uint32_t>(ioc->Lba),
                 ioc->SectorCount);
        return;
    }
    KX_WriteRecord(KX_CrashedEntry(free), want);
    if (last != nullptr) {
        KX_FreeEntry(last);
    }
    log.Last = free + 1;
}

// ---------------------------------------------------------------------------------------
// Next boot

void KX_LoadDumpRanges(void)
{
    if (KX_DumpStaleRanges != nullptr) {
        KX_FREE(KX_DumpStaleRanges);
        KX_DumpStaleRanges = nullptr;
    }
    KX_DumpStaleTotal = 0;
    KX_DumpStaleCount = 0;
    KX_DumpReplayCursor = 0;
    if (KX_DumpMode != 0 || KX_RegionCStack == nullptr || KX_RegionCInUse == 0) {
        return;
    }
    const uint32_t inUse =
        KX_RegionCInUse < KX_RegionCEntryCount ? KX_RegionCInUse : KX_RegionCEntryCount;
    KX_DumpStaleRanges =
        static_cast<KX_STALE_RANGE*>(KX_MALLOC(inUse * uint32_t(sizeof(KX_STALE_RANGE))));
    if (KX_DumpStaleRanges == nullptr) {
        KX_Trace("KX_LoadDumpRanges: no memory for %d entries\n", inUse);
        return;
    }
    for (uint32_t i = 0; i < inUse; ++i) {
        void* entry = KX_RegionCStack[i];
        const KX_DUMP_RANGE_RECORD r = KX_ReadEntry(entry);
        if (r.Magic != KX_DUMP_RANGE_MAGIC) {
            continue;
        }
        const bool sound = r.Check == KX_RangeCheck(r) && r.SectorCount != 0;
        const uint32_t handle = sound ? KX_FindLogicalDeviceById(r.DeviceId) : 0;
        const KX_CORE_LOGICAL_DEVICE* device = handle != 0 ? KX_LogicalDevices[handle] : nullptr;
        if (sound && device == nullptr) {
            // The array may come back at a later start-up.
            continue;
        }
        if (!sound || r.Lba >= device->Capacity || r.SectorCount > device->Capacity - r.Lba) {
            KX_Trace("KX_LoadDumpRanges: entry %d refused\n", i);
            KX_PostEvent(KX_OsServices->AlarmState, KX_EVENT_DUMP_RANGE_REFUSED, handle,
                         static_cast<uint32_t>(r.Lba), static_cast<uint32_t>(r.Lba >> 32),
                         r.SectorCount, 0, 0, 0, 0);
            KX_FreeEntry(entry);
            continue;
        }
        KX_DumpStaleRanges[KX_DumpStaleTotal] = {handle, r.StaleElements, r.Lba,
                                                 r.Lba + r.SectorCount, entry};
        KX_DumpStaleTotal += 1;
    }
    KX_DumpStaleCount = KX_DumpStaleTotal;
}

bool KX_DumpStaleElement(uint32_t handle, uint32_t element, uint64_t lba, uint32_t count)
{
    if (element >= 32) {
        return false;
    }
    for (uint32_t i = 0; i < KX_DumpStaleTotal; ++i) {
        const KX_STALE_RANGE& r = KX_DumpStaleRanges[i];
        if (r.Handle == handle && (r.Elements & (1u << element)) != 0 && lba < r.End &&
            lba + count > r.Lba) {
            return true;
        }
    }
    return false;
}

namespace {

void KX_ReplayDumpRangesNext(KX_IOC* child);

void KX_ReplayDumpRangesEnd(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_FreeIoc(child);
    // Ranges that could not be written back stay in the table: their reads still go elsewhere.
    if (KX_DumpStaleCount == 0 && KX_DumpStaleRanges != nullptr) {
        KX_FREE(KX_DumpStaleRanges);
        KX_DumpStaleRanges = nullptr;
        KX_DumpStaleTotal = 0;
    }
    KX_ResumeTaskCaller(ioc);
}

void KX_ReplayDumpRangesDoneResync(KX_IOC* child)
{
    KX_STALE_RANGE& r = KX_DumpStaleRanges[KX_DumpReplayCursor];
    if (child->Status == KX_STATUS_SUCCESS) {
        // Every copy holds the range now: reads may go anywhere again.
        KX_FreeEntry(r.Entry);
        r.Handle = 0;
        KX_DumpStaleCount -= 1;
    } else {
        KX_Trace("KX_ReplayDumpRanges: range %d kept, status %d\n", KX_DumpReplayCursor,
                 child->Status);
    }
    KX_DumpReplayCursor += 1;
    KX_ReplayDumpRangesNext(child);
}

void KX_ReplayDumpRangesNext(KX_IOC* child)
{
    while (KX_DumpReplayCursor < KX_DumpStaleTotal) {
        const KX_STALE_RANGE& r = KX_DumpStaleRanges[KX_DumpReplayCursor];
        KX_CORE_LOGICAL_DEVICE* device = r.Handle != 0 ? KX_LogicalDevices[r.Handle] : nullptr;
        if (device == nullptr) {
            KX_DumpReplayCursor += 1;
            continue;
        }
        child->Device = static_cast<uint16_t>(r.Handle);
        child->Route = 0;
        child->DeviceKey = device->Id.DeviceHandle;
        child->Lba = r.Lba;
        child->SectorCount = static_cast<uint32_t>(r.End - r.Lba);
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_ReplayDumpRangesDoneResync;
        KX_ResyncRegion(child);
        return;
    }
    KX_ReplayDumpRangesEnd(child);
}

void KX_ReplayDumpRangesDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_ResumeTaskCaller(ioc);
        return;
    }
    child->pParent = ioc;
    KX_ReplayDumpRangesNext(child);
}

} // namespace

void KX_ReplayDumpRanges(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    KX_DumpReplayCursor = 0;
    if (KX_DumpStaleCount == 0) {
        KX_ScheduleCallback(ioc);
        return;
    }
    ioc->Callback = KX_ReplayDumpRangesDoneGetIoc;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}
