// Plain definitions of the miniport services the hardware layer calls, and of the few core
// services on its paths that no component defines yet. Each goes when its owner lands.
#include "hw_doubles.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "kx_config_services.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

// The keyed buffer table as the miniport keeps it: capacity, sequence, last id and 16-byte
// entries {key, sequence, stored command}.
struct KX_KEYED_BUFFER_ENTRY {
    // Zero marks a free entry, so a key of 0 can be neither stored nor found.
    uint32_t Key;
    uint32_t Sequence;
    void* Command;
};
struct KX_KEYED_BUFFER_TABLE {
    uint32_t Capacity;
    uint32_t Sequence;
    uint32_t LastId;
    KX_KEYED_BUFFER_ENTRY* Entries;
};

namespace {
// The 32 entries here must match the capacity given to KX_HwChannelTable, which bounds every scan.
KX_KEYED_BUFFER_ENTRY hwChannelEntries[32];
// One record shared by every slot MarkNvmeArray fills, so a change to it shows in all of them.
KX_HW_DRIVE_INFO nvmeDrive;
} // namespace

KX_KEYED_BUFFER_TABLE KX_HwChannelTable{32, 1, 0, hwChannelEntries};
uint32_t KX_PauseHeld;
uint32_t KX_AdapterPaused;
uint32_t KX_ResumeRetry;
uint32_t KX_ResumeRetryFlag;
uint32_t KX_Vendor1022ControllerPresent;

namespace kxtest {

HwDoubles hwDoubles;

void ResetHwDoubles()
{
    hwDoubles = HwDoubles{};
    // Entries are dropped without KX_FREE; ClearHwChannelTable is the routine that gives the
    // command copies back to the pool.
    for (KX_KEYED_BUFFER_ENTRY& e : hwChannelEntries) {
        e = KX_KEYED_BUFFER_ENTRY{};
    }
    KX_HwChannelTable = KX_KEYED_BUFFER_TABLE{32, 1, 0, hwChannelEntries};
    KX_PauseHeld = 0;
    KX_AdapterPaused = 0;
    KX_ResumeRetry = 0;
    KX_ResumeRetryFlag = 0;
    KX_HW_CMN_ResetLayer();
}

void ClearHwChannelTable()
{
    // Frees the copies KX_KeyedBufferAdd made, so it must run while the pool they came from is
    // still in place. Capacity and the running sequence stay as they are.
    for (KX_KEYED_BUFFER_ENTRY& e : hwChannelEntries) {
        if (e.Key != 0) {
            KX_FREE(e.Command);
        }
        e = KX_KEYED_BUFFER_ENTRY{};
    }
}

void MarkNvmeArray(uint32_t handle)
{
    // Only the low byte of the handle selects the device: 0x0103 looks up entry 3.
    const KX_CORE_LOGICAL_DEVICE* ld = KX_LogicalDevices[handle & 0xFF];
    if (ld == nullptr || ld->SpanMembers == nullptr) {
        return;
    }
    nvmeDrive.DriveFlags = KX_HW_DRIVE_FLAG_NVME;
    bool marked = false;
    for (uint32_t s = 0; s < ld->first_count; ++s) {
        for (uint32_t m = 0; m < ld->second_count; ++m) {
            uint32_t number = KX_Element(ld, s, m)->Disk.DeviceHandle.Internal;
            if (number > KX_HW_MAX_DRIVE_SLOTS) {
                continue;
            }
            // Drive numbers count from 1 and rows from 0, with number 0 sharing row 0: number 5
            // fills row 4 and raises the slot count to at least 5.
            uint32_t row = number <= 1 ? 0 : number - 1;
            KX_HW_DeviceSlotTable[row].Drive = &nvmeDrive;
            marked = true;
            if (KX_HW_DeviceSlotCount < row + 1) {
                KX_HW_DeviceSlotCount = row + 1;
            }
        }
    }
    // Fails the test when every member was skipped, since the array would then not pass for NVMe.
    EXPECT_TRUE(marked) << "no member of device " << handle << " names a drive slot";
}

void ClearNvmeArrays()
{
    // Empties the whole slot table, including rows that MarkNvmeArray did not fill.
    std::memset(KX_HW_DeviceSlotTable, 0, sizeof(KX_HW_DeviceSlotTable));
    KX_HW_DeviceSlotCount = 0;
}

} // namespace kxtest

bool KX_IssueControllerDpc(uint32_t slot)
{
    // Every request is recorded, even a refused one. The queued flag is shared by all slots: after
    // slot 0 is accepted, slot 1 gets false until the flag is cleared.
    kxtest::hwDoubles.controllerDpcs.push_back(slot);
    if (kxtest::hwDoubles.controllerDpcQueued) {
        return false;
    }
    kxtest::hwDoubles.controllerDpcQueued = true;
    return true;
}

bool KX_CompleteParkedSrb(KX_DEVICE_EXTENSION*)
{
    // Each call uses up one parked request, so a caller looping until false ends after parkedSrbs
    // rounds.
    if (kxtest::hwDoubles.parkedSrbs == 0) {
        return false;
    }
    kxtest::hwDoubles.parkedSrbs -= 1;
    kxtest::hwDoubles.parkedCompletions += 1;
    return true;
}

bool KX_IssueGlobalDpc(uint32_t which)
{
    kxtest::hwDoubles.globalDpcs.push_back(which);
    return true;
}

void KX_RunUnderInterruptLock(void (*routine)(void* context), void* context)
{
    // The routine runs at once on the caller's thread and no lock is taken; the count lets a test
    // see that this path was used.
    kxtest::hwDoubles.underInterruptLock += 1;
    routine(context);
}

const void* KX_KeyedBufferFind(KX_KEYED_BUFFER_TABLE* table, uint32_t key)
{
    for (uint32_t i = 0; key != 0 && i < table->Capacity; ++i) {
        if (table->Entries[i].Key == key) {
            // This is the table's own copy, valid only until the entry is removed or the table
            // cleared.
            return table->Entries[i].Command;
        }
    }
    return nullptr;
}

uint32_t KX_KeyedBufferAdd(KX_KEYED_BUFFER_TABLE* table, uint32_t key, const void* command,
                           uint32_t received, uint16_t sourceMemoryId)
{
    // As the miniport's: no more is taken than was received.
    if (received < 172) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    if (table->Capacity == 0) {
        return KX_STATUS_NO_MEMORY;
    }
    KX_KEYED_BUFFER_ENTRY* free = nullptr;
    // The scan goes on past a free entry because a duplicate may sit further along. The last free
    // entry wins, so the first add to an empty table of 32 lands at index 31.
    for (uint32_t i = 0; i < table->Capacity; ++i) {
        if (table->Entries[i].Key == key) {
            return KX_STATUS_DUPLICATE_KEY;
        }
        if (table->Entries[i].Key == 0) {
            free = &table->Entries[i];
        }
    }
    if (free == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    void* copy = KX_MALLOC(172);
    if (copy == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    // The entry is filled only after allocation and copy, so a failed add leaves the table
    // unchanged.
    KX_OsServices->CopyMemory(copy, command, KX_MEMORY_ID_CPU, sourceMemoryId, 172);
    free->Key = key;
    free->Sequence = table->Sequence++;
    free->Command = copy;
    return KX_STATUS_SUCCESS;
}

void KX_KeyedBufferRemove(KX_KEYED_BUFFER_TABLE* table, uint32_t key)
{
    for (uint32_t i = 0; i < table->Capacity; ++i) {
        // The test for 0 keeps a removal with key 0 from matching a free entry.
        if (table->Entries[i].Key == key && key != 0) {
            table->Entries[i].Key = 0;
            KX_FREE(table->Entries[i].Command);
            table->Entries[i].Command = nullptr;
            return;
        }
    }
}

// Miniport flags the AHCI family reads and sets.
uint32_t KX_UnitsValid;
uint32_t KX_UnmapAllowMask;
uint32_t KX_ClaimAllInterrupts;
