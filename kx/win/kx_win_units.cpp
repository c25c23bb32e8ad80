// The unit table: what the host may address on the global adapter. Entry 0 is the
// configuration unit, entries 1 to 60 the presented arrays by index, entries 61 to 68 the
// optical drives; entry 69 stays empty and answers every address that matches nothing.
#include <cstddef>
#include <cstring>

#include "kx_summary.h"
#include "kx_win.h"
#include "kx_win_hw.h"

KX_LUN_ENTRY KX_LunTable[KX_LUN_TABLE_ENTRIES];

static_assert(KX_PROVISIONING_UNMAP == KX_SUMMARY_PROVISIONING_UNMAP &&
              KX_PROVISIONING_ZEROES == KX_SUMMARY_PROVISIONING_ZEROES);

namespace {

void KX_LunEntryClear(KX_LUN_ENTRY* entry)
{
    std::memset(entry, 0, sizeof(*entry));
    entry->Key = KX_LUN_FREE_KEY;
}

// A rebuild of the table clears an entry but for its in-flight counters: they count requests
// still with the core, whose completions give them back to this entry (the top IOC keeps its
// index). Cleared, the first completion after the rebuild would take them below zero, and the
// unit's UNMAP admission would see requests in flight for ever.
static_assert(offsetof(KX_LUN_ENTRY, IoInFlight) == offsetof(KX_LUN_ENTRY, UnmapsInFlight) + 4 &&
              offsetof(KX_LUN_ENTRY, Uses4K) == offsetof(KX_LUN_ENTRY, IoInFlight) + 4 &&
              offsetof(KX_LUN_ENTRY, DepthHint) == offsetof(KX_LUN_ENTRY, Uses4K) + 1 &&
              sizeof(KX_LUN_ENTRY) == (offsetof(KX_LUN_ENTRY, DepthHint) + 1 + 7) / 8 * 8);
void KX_LunEntryRebuild(KX_LUN_ENTRY* entry)
{
    std::memset(entry, 0, offsetof(KX_LUN_ENTRY, UnmapsInFlight));
    entry->Uses4K = 0;
    entry->DepthHint = 0;
    entry->Key = KX_LUN_FREE_KEY;
}

void KX_CopyText(char* destination, const char* source, uint32_t size)
{
    std::memcpy(destination, source, size);
}

void KX_LunFillArray(const KX_LOGICAL_DEVICE_SUMMARY* summary, uint32_t index)
{
    KX_LUN_ENTRY* entry = &KX_LunTable[index];
    entry->DeviceType = KX_DEVICE_TYPE_DISK;
    entry->Key = index + 1;
    entry->Id = summary->DeviceID;
    entry->Capacity = summary->Capacity;
    entry->State = summary->State;
    entry->CacheFlags = summary->CachePolicy;
    entry->Index = static_cast<uint16_t>(index);
    entry->Handle = static_cast<uint16_t>(index);
    entry->Route = 0;
    entry->RotationRate = summary->RotationRate;
    entry->ProvisioningFlags = summary->ProvisioningFlags;
    entry->Uses4K = summary->SectorIs4K != 0 ? 1 : 0;
    if (summary->Level == KX_LEVEL_LEGACY) {
        std::memcpy(entry->Kind, "LEGACY", 7);
        // The disk's model is "VENDOR PRODUCT..." in one 40-character field.
        const char* model = summary->Model;
        uint32_t split = 0;
        while (split < sizeof(summary->Model) && model[split] != ' ' && model[split] != 0) {
            ++split;
        }
        std::memset(entry->Vendor, ' ', sizeof(entry->Vendor));
        std::memset(entry->Product, ' ', sizeof(entry->Product));
        std::memset(entry->Revision, ' ', sizeof(entry->Revision));
        std::memset(entry->Serial, ' ', sizeof(entry->Serial));
        if (split >= sizeof(summary->Model) || split > sizeof(entry->Vendor)) {
            split = 0; // one word, or a long first word: all of it is the product
        }
        std::memcpy(entry->Vendor, model, split);
        uint32_t start = split == 0 ? 0 : split + 1;
        for (uint32_t i = 0; i < sizeof(entry->Product) && start + i < sizeof(summary->Model) &&
                             model[start + i] != 0;
             ++i) {
            entry->Product[i] = model[start + i];
        }
        KX_CopyText(entry->Revision, summary->FirmwareRevision, sizeof(entry->Revision));
        KX_CopyText(entry->Serial, summary->SerialNumber, sizeof(entry->Serial));
    } else {
        std::memcpy(entry->Kind, "RAID", 5);
    }
}

void KX_LunFillOptical(void)
{
    KX_HW_OPTICAL_ENTRY records[KX_LUN_OPTICAL_MAX];
    std::memset(records, 0, sizeof(records));
    uint32_t count = KX_ListOpticalDevices(records, KX_LUN_OPTICAL_MAX);
    if (count > KX_LUN_OPTICAL_MAX) {
        count = KX_LUN_OPTICAL_MAX;
    }
    for (uint32_t n = 0; n < count; ++n) {
        KX_LUN_ENTRY* entry = &KX_LunTable[KX_LUN_OPTICAL_FIRST + n];
        const KX_HW_OPTICAL_ENTRY* record = &records[n];
        // The drive is addressed by its port on PathId 2 and reached through its device
        // number and route.
        entry->Key = (record->Port & 0xFF) | (static_cast<uint32_t>(KX_PATH_OPTICAL) << 8);
        entry->Id = record->DeviceId;
        entry->Route = record->One;
        entry->Handle = record->DeviceNumber;
        KX_CopyText(entry->Vendor, record->Vendor, sizeof(entry->Vendor));
        KX_CopyText(entry->Product, record->Product, sizeof(entry->Product));
        KX_CopyText(entry->Revision, record->Revision, sizeof(entry->Revision));
        KX_CopyText(entry->Serial, record->Serial, sizeof(entry->Serial));
        entry->DeviceType = KX_DEVICE_TYPE_CDROM;
        entry->Index = record->Port;
    }
}

} // namespace

void KX_LunTableInit(void)
{
    for (uint32_t i = 0; i < KX_LUN_TABLE_ENTRIES; ++i) {
        KX_LunEntryClear(&KX_LunTable[i]);
    }
    KX_LUN_ENTRY* config = &KX_LunTable[KX_LUN_CONFIG];
    config->Id = KX_CONFIG_UNIT_ID;
    config->Capacity = KX_CONFIG_UNIT_CAPACITY;
    config->Key = KX_CONFIG_UNIT_KEY;
    config->Index = 0xFFFF;
    config->Handle = KX_CONFIG_UNIT_HANDLE;
    config->DeviceType = KX_DEVICE_TYPE_PROCESSOR;
}

void KXInitLogicalArrays(void)
{
    for (uint32_t i = 1; i < KX_LUN_TABLE_ENTRIES; ++i) {
        KX_LunEntryRebuild(&KX_LunTable[i]);
    }
    if (!KX_OsServicesBuilt) {
        return;
    }
    // The summaries are the core's; their links are addresses of further summaries.
    const KX_LOGICAL_DEVICE_SUMMARY* summary = KX_OsServicesRecord.LogicalDeviceSummaryList;
    while (summary != nullptr) {
        uint32_t index = summary->Internal;
        if (index > KX_LUN_ARRAYS_LAST) {
            break;
        }
        if ((summary->Options & KX_SUMMARY_NOT_PRESENTED) == 0 && index != 0) {
            KX_LunFillArray(summary, index);
        }
        summary = reinterpret_cast<const KX_LOGICAL_DEVICE_SUMMARY*>(
            static_cast<uintptr_t>(summary->Next));
    }
    KX_LunFillOptical();
}

uint32_t KX_LunLookup(uint8_t pathId, uint8_t targetId, uint8_t lun, uint32_t* sameTarget)
{
    uint32_t key = static_cast<uint32_t>(lun) << 16 | static_cast<uint32_t>(pathId) << 8 | targetId;
    uint32_t found = KX_LUN_NONE;
    uint32_t same = 0;
    for (uint32_t i = 0; i < KX_LUN_NONE; ++i) {
        const KX_LUN_ENTRY* entry = &KX_LunTable[i];
        if (entry->Handle == 0 || entry->Key == KX_LUN_FREE_KEY) {
            continue;
        }
        if ((entry->Key & 0x7F) == targetId && ((entry->Key >> 8) & 0xFF) == pathId) {
            ++same;
        }
        if (found == KX_LUN_NONE && entry->Key == key) {
            found = i;
        }
    }
    if (sameTarget != nullptr) {
        *sameTarget = same;
    }
    return found;
}

uint32_t KX_LunBlockSize(const KX_LUN_ENTRY* entry)
{
    return entry->Uses4K ? 4096 : 512;
}

bool KX_LunIsLegacy(const KX_LUN_ENTRY* entry)
{
    return std::memcmp(entry->Kind, "LEGACY", 7) == 0;
}
