// Driver entry, adapter discovery and start-up: every controller Storport offers is matched
// and registered with the controller layer, the first SATA-family controller becomes the
// global adapter, the core's memory is obtained, and once every adapter is present (or the
// wait ran out) the core is started exactly once.
#include <cstdio>
#include <cstring>

#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_runtime_services.h"
#include "kx_win.h"
#include "kx_win_hw.h"
#include "kxnv.h"

uint32_t KX_DumpMode;
KX_DEVICE_EXTENSION* KX_GlobalDeviceExtension;
uint32_t KX_AdapterFound;
uint32_t KX_SataAdaptersReady;
uint32_t KX_NVMeAdapterPresent = 255;
uint32_t KX_NvmeAdapterCount;
uint32_t KX_SataInitCount;
uint32_t KX_StartState;
uint32_t KX_StartTimerArmed;
uint32_t KX_StartTimerVoid;
uint8_t KX_CoreStarted;
uint8_t KX_CoreInitDone;
uint32_t KX_UnitsValid;
uint8_t KX_LateAdapterPending;
uint32_t KX_LateAdapterCount; // NVMe controllers found after init-done
uint8_t KX_HousekeepingEnabled = 1;
uint32_t KX_ControllerNameRow;
uint32_t KX_Vendor1022ControllerPresent;
// Set by DriverEntry; the discovery of the first SATA-family controller clears it.
uint32_t KX_FirstSataControllerPending;
uint32_t KX_DataMemoryShrunk;
uint8_t KX_DataMemoryNonVolatile;
uint32_t KX_NvmeModeOff;
uint8_t KX_PurgeLegacyOnce;
uint32_t KX_DataMemorySize;
uint32_t KX_IocExtensionSize;
uint64_t KX_PrimaryControllerId;
uint32_t KX_NvmeLegacyInterrupts;
// The core is running: started and not stopped since. A second start-once sequence on a
// live core would carve its memory again under running requests.
uint8_t KX_CoreLive;
uint8_t KX_CoreStartFailed;
void* KX_DumpDataBlock;

namespace {

constexpr uint32_t KX_START_WAIT_US = 5000000;
constexpr uint32_t KX_START_VOID_US = 120000000;
constexpr uint32_t KX_FIRST_TICK_US = 16000;
constexpr uint32_t KX_CPU_MEMORY_SIZE = 0x5000000;
constexpr uint32_t KX_DATA_MEMORY_SIZE = 0x10000000;
constexpr uint32_t KX_DATA_MEMORY_FLOOR = 0x10E00000;
constexpr uint32_t KX_DATA_MEMORY_STEP = 0x100000;
constexpr uint32_t KX_DUMP_BUFFER_SIZE = 0x26E8800;
constexpr uint32_t KX_ERROR_NO_MEMORY_ID = 0x700;
constexpr uint16_t KX_FAMILY_AHCI = 15;
constexpr uint16_t KX_FAMILY_NVME = 22;
constexpr uint32_t KX_DUMP_DATA_TAG = 0x64697257; // "Wrid"
// The dump region the normal instance's port set aside: the controllers' DMA memory, then the
// core's Data memory.
constexpr uint32_t KX_DUMP_CONTROLLER_DMA = 0xD0800;
constexpr uint32_t KX_DUMP_DATA_MEMORY = 0xC00000;
// After the core's memory and a 32 KiB gap: the NVMe controllers' slices.
constexpr uint32_t KX_DUMP_NVME_SLICES = 0xCD8800;
constexpr uint32_t KX_PCI_COMMAND_MEMORY_AND_MASTER = 0x6;

} // namespace

const KX_MATCH_ROW KX_ControllerMatchTable[] = {
    {0x0000, 0x0000, 0x0000, 0x0000, KX_FAMILY_NVME, 9, 2, 14, 0},
    {0x8086, 0xA356, 0x8086, 0x7270, KX_FAMILY_AHCI, 9, 0, 9, 1},
    {0x8086, 0xA256, 0x8086, 0x7270, KX_FAMILY_AHCI, 9, 0, 9, 1},
    {0x8086, 0xA206, 0x8086, 0x7270, KX_FAMILY_AHCI, 9, 1, 9, 1},
    {0x8086, 0xA1D6, 0x8086, 0x7270, KX_FAMILY_AHCI, 9, 0, 9, 2},
    {0x8086, 0xA186, 0x8086, 0x7270, KX_FAMILY_AHCI, 9, 1, 9, 2},
    {0x1022, 0x7916, 0x1022, 0x7916, KX_FAMILY_AHCI, 9, 4, 14, 1},
};
const uint32_t KX_MATCH_ROWS = sizeof(KX_ControllerMatchTable) / sizeof(KX_MATCH_ROW);

namespace {

const char* const KX_ControllerTypeNames[] = {"T260_PCH_A186", "T260_PCH_A1D6", "T260_NVMe",
                                              "T260_SOC_7901", "T260_SOC_7916"};

alignas(4096) uint8_t KX_CpuMemoryBlock[KX_CPU_MEMORY_SIZE];

uint16_t KX_Config16(const uint8_t* config, uint32_t at)
{
    return static_cast<uint16_t>(config[at] | config[at + 1] << 8);
}

uint32_t KX_Config32(const uint8_t* config, uint32_t at)
{
    return static_cast<uint32_t>(KX_Config16(config, at)) |
           static_cast<uint32_t>(KX_Config16(config, at + 2)) << 16;
}

bool KX_IsNvmeClass(const uint8_t* config)
{
    return config[0x0B] == 0x01 && config[0x0A] == 0x08 && config[0x09] == 0x02;
}

void KX_ArmTimer(KX_DEVICE_EXTENSION* extension, PHW_TIMER routine, uint32_t microseconds)
{
    StorPortNotification(RequestTimerCall, extension, routine, microseconds);
}

void KX_InitializeDpcs(KX_DEVICE_EXTENSION* extension, bool first)
{
    PHW_DPC_ROUTINE routines[KX_DPC_COUNT] = {};
    KX_WinDpcRoutines(routines);
    for (uint32_t i = 0; i < KX_DPC_COUNT; ++i) {
        bool controller = i >= KX_DPC_CONTROLLER_0 && i < KX_DPC_CONTROLLER_0 + KX_DPC_CONTROLLERS;
        if (controller && !first && i != KX_DPC_CONTROLLER_0) {
            continue;
        }
        StorPortInitializeDpc(extension, &extension->Dpc[i], routines[i]);
    }
}

void KX_SetPortConfiguration(PPORT_CONFIGURATION_INFORMATION config)
{
    config->MaximumTransferLength = KX_HW_MAX_TRANSFER_BYTES;
    config->NumberOfPhysicalBreaks = 16;
    config->AlignmentMask = 3;
    config->NumberOfBuses = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        config->InitiatorBusId[i] = 16;
    }
    config->ScatterGather = TRUE;
    config->CachesData = TRUE;
    config->TaggedQueuing = TRUE;
    config->AutoRequestSense = TRUE;
    config->MultipleRequestPerLu = TRUE;
    config->MaximumNumberOfTargets = 128;
    config->MaximumNumberOfLogicalUnits = 1;
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    if (config->Dma64BitAddresses == SCSI_DMA64_SYSTEM_SUPPORTED) {
        config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
    }
}

// The function of the slot that is one of ours: its row, or -1.
int32_t KX_MatchFunction(KX_DEVICE_EXTENSION* extension, PPORT_CONFIGURATION_INFORMATION info,
                         uint8_t* config, uint32_t* slot)
{
    uint32_t device = info->SlotNumber & 0x1F;
    for (uint32_t function = 0; function < 8; ++function) {
        uint32_t s = device | function << 5;
        std::memset(config, 0xFF, 256);
        if (StorPortGetBusData(extension, PCIConfiguration, info->SystemIoBusNumber, s, config,
                               256) < 256 ||
            KX_Config16(config, 0) == 0xFFFF) {
            continue;
        }
        for (uint32_t row = 0; row < KX_MATCH_ROWS; ++row) {
            const KX_MATCH_ROW* r = &KX_ControllerMatchTable[row];
            if (row != 0 && r->Vendor == KX_Config16(config, 0) &&
                r->Device == KX_Config16(config, 2) && r->Subsystem == KX_Config16(config, 0x2E)) {
                *slot = s;
                return static_cast<int32_t>(row);
            }
            if (KX_IsNvmeClass(config)) {
                *slot = s;
                return 0;
            }
        }
    }
    return -1;
}

void KX_TakeSataRow(KX_DEVICE_EXTENSION* extension, uint32_t row, const uint8_t* config)
{
    const KX_MATCH_ROW* r = &KX_ControllerMatchTable[row];
    extension->AdapterKind = KX_ADAPTER_KIND_SATA;
    extension->FamilyIndex = row;
    KX_SataAdaptersReady = r->ExpectedSata;
    KX_SataVendorId = KX_Config16(config, 0);
    if (r->TypeIndex > KX_ControllerMatchTable[KX_ControllerNameRow].TypeIndex) {
        KX_ControllerNameRow = row;
    }
    if (r->Vendor == 0x1022 && r->Device == 0x7916) {
        KX_Vendor1022ControllerPresent = 1;
    }
    // The AHCI family runs its controllers in the platform vendor's mode.
    if (KX_SataVendorId == 0x8086) {
        KX_HW_FamilyTable[0].VendorMode = KX_HW_VENDOR_MODE_8086;
    } else if (KX_SataVendorId == 0x1022) {
        KX_HW_FamilyTable[0].VendorMode = 0;
    }
    // On the boards whose first SATA controller is one of these, the firmware numbers the
    // controllers the other way round: the controller rescan swaps the first two.
    if (KX_FirstSataControllerPending != 0) {
        const uint16_t device = KX_Config16(config, 2);
        if (KX_SataVendorId == 0x8086 && (device == 0xA186 || device == 0xA206)) {
            KX_HW_SwapRequested = 1;
        }
        KX_FirstSataControllerPending = 0;
    }
}

constexpr uint32_t KX_AHCI_ABAR_INDEX = 5;

uint32_t KX_MapRanges(KX_DEVICE_EXTENSION* extension, PPORT_CONFIGURATION_INFORMATION info,
                      const uint8_t* config, KX_HW_ADAPTER_DESC* desc)
{
    uint32_t bar5 = KX_Config32(config, 0x24) & ~0xFu;
    uint32_t mapped = 0;
    for (uint32_t i = 0; i < info->NumberOfAccessRanges && i < 6; ++i) {
        ACCESS_RANGE* range = &(*info->AccessRanges)[i];
        if (range->RangeLength == 0 || static_cast<uint32_t>(range->RangeStart.QuadPart) != bar5) {
            continue;
        }
        void* base =
            StorPortGetDeviceBase(extension, PCIBus, info->SystemIoBusNumber, range->RangeStart,
                                  range->RangeLength, range->RangeInMemory ? FALSE : TRUE);
        if (base == nullptr) {
            continue;
        }
        // The hardware layer finds the registers by BAR number (the AHCI base is BAR5), not
        // by the position of the access range in Storport's list.
        desc->RangeAddress[KX_AHCI_ABAR_INDEX] = base;
        desc->RangeFlags[KX_AHCI_ABAR_INDEX] = range->RangeInMemory ? 0 : 0x1;
        ++mapped;
    }
    return mapped;
}

// The handover record of a controller whose registers are mapped at `registers`: the entry of
// the same PCI function again when it was found before (a restart), else the next free one;
// null when the block is full or absent, and in the dump instance, which only reads it.
KX_DUMP_CONTROLLER_ENTRY* KX_RecordDumpEntry(KX_DEVICE_EXTENSION* extension,
                                             const KX_HW_ADAPTER_DESC* desc, uint32_t slot,
                                             uint32_t bus, void* registers)
{
    if (KX_DumpMode || KX_DumpDataBlock == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(KX_DumpDataBlock);
    auto* entries = reinterpret_cast<KX_DUMP_CONTROLLER_ENTRY*>(block);
    uint8_t* count = block + KX_DUMP_COUNT_AT;
    uint32_t i = 0;
    while (i < *count && i < KX_DUMP_CONTROLLERS &&
           !(entries[i].BusNumber == bus && entries[i].SlotNumber == slot)) {
        ++i;
    }
    if (i >= KX_DUMP_CONTROLLERS) {
        return nullptr;
    }
    const bool again = i < *count;
    KX_DUMP_CONTROLLER_ENTRY* e = &entries[i];
    // A controller found again keeps its primary mark.
    const uint32_t primary = again ? e->Primary : 0;
    std::memset(e, 0, sizeof(*e));
    e->Primary = primary;
    if (!again) {
        *count = static_cast<uint8_t>(i + 1);
    }
    e->AdapterKind = extension->AdapterKind;
    e->RegisterAddress = reinterpret_cast<uintptr_t>(registers);
    e->FunctionNumber = static_cast<uint8_t>(slot >> 5);
    e->VendorId = KX_Config16(desc->PciConfig, 0);
    e->DeviceId = KX_Config16(desc->PciConfig, 2);
    e->SubsystemVendorId = KX_Config16(desc->PciConfig, 0x2C);
    e->SubsystemId = KX_Config16(desc->PciConfig, 0x2E);
    e->SlotNumber = slot;
    e->BusNumber = bus;
    if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
        e->BaseClass = desc->PciConfig[0x0B];
        e->SubClass = desc->PciConfig[0x0A];
        e->ProgrammingInterface = desc->PciConfig[0x09];
    }
    return e;
}

// NVMe: every memory range is mapped; the first one holds the controller's registers and
// must satisfy the NVMe driver.
uint32_t KX_MapNvmeRanges(KX_DEVICE_EXTENSION* extension, PPORT_CONFIGURATION_INFORMATION info,
                          KX_HW_ADAPTER_DESC* desc)
{
    bool registers = false;
    for (uint32_t i = 0; i < info->NumberOfAccessRanges && i < 6; ++i) {
        ACCESS_RANGE* range = &(*info->AccessRanges)[i];
        if (range->RangeLength == 0 || !range->RangeInMemory) {
            continue;
        }
        void* base = StorPortGetDeviceBase(extension, PCIBus, info->SystemIoBusNumber,
                                           range->RangeStart, range->RangeLength, FALSE);
        if (base == nullptr) {
            continue;
        }
        desc->RangeAddress[i] = base;
        desc->RangeFlags[i] = 0;
        if (!registers) {
            if (NVMeDiscoverAdapter(KX_NvmeOf(extension), base, info, i) == 0) {
                return 0;
            }
            registers = true;
        }
    }
    return registers ? 1 : 0;
}

uint32_t KX_WinMiniPortDiscoverAdapter(KX_DEVICE_EXTENSION* extension,
                                       PPORT_CONFIGURATION_INFORMATION info)
{
    if (extension == nullptr) {
        return 2;
    }
    extension->Ready = 0;
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_GlobalDeviceExtension->Ready = 0;
    }
    if (!KX_DumpMode && KX_DumpDataBlock == nullptr) {
        void* block = nullptr;
        if (StorPortAllocatePool(extension, KX_DUMP_DATA_SIZE, KX_DUMP_DATA_TAG, &block) ==
                STOR_STATUS_SUCCESS &&
            block != nullptr) {
            std::memset(block, 0, KX_DUMP_DATA_SIZE);
            KX_DumpDataBlock = block;
        }
    }
    KX_HW_ADAPTER_DESC desc;
    std::memset(&desc, 0, sizeof(desc));
    uint32_t slot = 0;
    int32_t row = KX_MatchFunction(extension, info, desc.PciConfig, &slot);
    if (row < 0) {
        return 0;
    }
    const KX_MATCH_ROW* match = &KX_ControllerMatchTable[row];
    void* registers = nullptr;
    if (row == 0) {
        // Declined before the controller layer knows it: an adapter that is not taken must
        // leave nothing pointing into an extension Storport discards.
        if (KX_NvmeModeOff) {
            return 0;
        }
        NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
        nvme->HwDeviceExtension = extension;
        extension->AdapterKind = KX_ADAPTER_KIND_NVME;
        extension->FamilyIndex = 0;
        if (KX_MapNvmeRanges(extension, info, &desc) == 0) {
            return 0;
        }
        registers = KX_NvmeOf(extension)->pRegisters;
        info->HwMSInterruptRoutine = KX_NvmeMsiInterrupt;
        desc.AdapterKind = KX_HW_ADAPTER_NVME;
        desc.NvmeController = nvme;
        if (KX_CoreInitDone && !KX_DumpMode) {
            KX_LateAdapterCount += 1;
            KX_ControllerRescanPending = 1;
        }
    } else {
        KX_TakeSataRow(extension, static_cast<uint32_t>(row), desc.PciConfig);
        if (KX_MapRanges(extension, info, desc.PciConfig, &desc) == 0) {
            return 0;
        }
        desc.AdapterKind = KX_HW_ADAPTER_SATA;
        registers = desc.RangeFlags[KX_AHCI_ABAR_INDEX] == 0 ? desc.RangeAddress[KX_AHCI_ABAR_INDEX]
                                                             : nullptr;
    }
    std::memset(&extension->ControllerContext, 0, sizeof(extension->ControllerContext));
    desc.DeviceExtension = extension;
    desc.Common = &extension->ControllerContext;
    desc.BusNumber = info->SystemIoBusNumber;
    desc.SlotNumber = slot;
    desc.DeviceNumber = slot & 0x1F;
    desc.FunctionNumber = slot >> 5;
    desc.VendorId = KX_Config16(desc.PciConfig, 0);
    desc.DeviceId = KX_Config16(desc.PciConfig, 2);
    desc.SubsystemVendorId = KX_Config16(desc.PciConfig, 0x2C);
    desc.SubsystemId = KX_Config16(desc.PciConfig, 0x2E);
    desc.MatchRow = static_cast<uint32_t>(row);
    desc.FamilyCode = match->FamilyCode;
    desc.SecondCode = match->SecondCode;
    desc.FirmwareEligibility = match->FirmwareCode;
    if (KX_AdapterFound + 1 > KX_SataAdaptersReady + KX_NVMeAdapterPresent || KX_UnitsValid) {
        desc.Flags |= KX_HW_ADAPTER_FLAG_HOT_PLUGGED;
    }
    if (KX_HW_CMN_DiscoverAdapter(&desc) == 0) {
        return 0;
    }
    KX_DUMP_CONTROLLER_ENTRY* dumpEntry =
        registers != nullptr
            ? KX_RecordDumpEntry(extension, &desc, slot, info->SystemIoBusNumber, registers)
            : nullptr;
    if ((desc.Flags & KX_HW_ADAPTER_FLAG_PRIMARY) != 0 &&
        KX_OsServicesRecord.HostSerialNumber == 0) {
        if (dumpEntry != nullptr) {
            dumpEntry->Primary = 1;
        }
        KX_OsServicesRecord.HostSerialNumber = desc.ControllerId;
        KX_PrimaryControllerId = desc.ControllerId;
    }
    if (extension->AdapterKind == KX_ADAPTER_KIND_SATA) {
        extension->SataSizes[0] = desc.DmaSize;
        extension->SataSizes[1] = desc.ExtensionSize;
        extension->SataSizes[2] = desc.IocAreaOffset;
    }
    return 1;
}

// A further controller from its handover record and the configuration space read now:
// 1 taken, 0 failed, 2 no extension.
uint32_t KX_WinMiniPortDiscoverAdapterSecondaryInDumpMode(KX_DEVICE_EXTENSION* extension,
                                                          const KX_DUMP_CONTROLLER_ENTRY* entry,
                                                          const uint8_t* config)
{
    if (extension == nullptr || entry == nullptr) {
        return 2;
    }
    KX_HW_ADAPTER_DESC desc;
    std::memset(&desc, 0, sizeof(desc));
    std::memcpy(desc.PciConfig, config, sizeof(desc.PciConfig));
    // The saved identity decides, as it did in the normal instance.
    int32_t row = -1;
    for (uint32_t i = 1; i < KX_MATCH_ROWS && row < 0; ++i) {
        const KX_MATCH_ROW* r = &KX_ControllerMatchTable[i];
        if (r->Vendor == entry->VendorId && r->Device == entry->DeviceId &&
            r->Subsystem == entry->SubsystemId) {
            row = static_cast<int32_t>(i);
        }
    }
    const bool nvme =
        entry->BaseClass == 0x01 && entry->SubClass == 0x08 && entry->ProgrammingInterface == 0x02;
    if (row < 0 && nvme) {
        row = 0;
    }
    if (row < 0 || entry->RegisterAddress == 0) {
        return 0;
    }
    auto* registers = reinterpret_cast<void*>(static_cast<uintptr_t>(entry->RegisterAddress));
    if (row == 0) {
        NVME_DEVICE_EXTENSION* nvme = KX_NvmeOf(extension);
        nvme->HwDeviceExtension = extension;
        extension->AdapterKind = KX_ADAPTER_KIND_NVME;
        extension->FamilyIndex = 0;
        NVMeDumpSetRegisters(nvme, registers);
        desc.AdapterKind = KX_HW_ADAPTER_NVME;
        desc.NvmeController = nvme;
        desc.RangeAddress[0] = registers;
    } else {
        KX_TakeSataRow(extension, static_cast<uint32_t>(row), config);
        desc.AdapterKind = KX_HW_ADAPTER_SATA;
        desc.RangeAddress[KX_AHCI_ABAR_INDEX] = registers;
        desc.RangeFlags[KX_AHCI_ABAR_INDEX] = 0;
    }
    const KX_MATCH_ROW* match = &KX_ControllerMatchTable[row];
    desc.DeviceExtension = extension;
    desc.Common = &extension->ControllerContext;
    desc.BusNumber = entry->BusNumber;
    desc.SlotNumber = entry->SlotNumber;
    desc.DeviceNumber = entry->SlotNumber & 0x1F;
    desc.FunctionNumber = entry->SlotNumber >> 5;
    desc.VendorId = entry->VendorId;
    desc.DeviceId = entry->DeviceId;
    desc.SubsystemVendorId = entry->SubsystemVendorId;
    desc.SubsystemId = entry->SubsystemId;
    desc.MatchRow = static_cast<uint32_t>(row);
    desc.FamilyCode = match->FamilyCode;
    desc.SecondCode = match->SecondCode;
    desc.FirmwareEligibility = match->FirmwareCode;
    std::memset(&extension->ControllerContext, 0, sizeof(extension->ControllerContext));
    if (KX_HW_CMN_DiscoverAdapter(&desc) == 0) {
        return 0;
    }
    if ((desc.Flags & KX_HW_ADAPTER_FLAG_PRIMARY) != 0 &&
        KX_OsServicesRecord.HostSerialNumber == 0) {
        KX_OsServicesRecord.HostSerialNumber = desc.ControllerId;
        KX_PrimaryControllerId = desc.ControllerId;
    }
    if (extension->AdapterKind == KX_ADAPTER_KIND_SATA) {
        extension->SataSizes[0] = desc.DmaSize;
        extension->SataSizes[1] = desc.ExtensionSize;
        extension->SataSizes[2] = desc.IocAreaOffset;
    }
    return 1;
}

// The dump instance has nothing to work with without the normal instance's handover.
bool KX_DumpHandoverPresent(PPORT_CONFIGURATION_INFORMATION info)
{
    if (info->MiniportDumpData == nullptr) {
        return false;
    }
    if (info->DumpRegion.VirtualBase == nullptr || info->DumpRegion.Length < KX_DUMP_BUFFER_SIZE) {
        DbgPrint("%s:%d:  Requested dump memory is not available \n", "KXMiniportFindAdapter",
                 2386);
        return false;
    }
    return true;
}

// Find-adapter's last step in the dump instance: the further controllers the normal instance
// listed come back from the dump-data block, each in an extension area of that block, without
// Storport offering them. The block and its count are the normal instance's: bounded here.
ULONG KX_FindDumpSecondaries(PPORT_CONFIGURATION_INFORMATION info, PBOOLEAN again)
{
    auto* block = static_cast<uint8_t*>(info->MiniportDumpData);
    const auto* entries = reinterpret_cast<const KX_DUMP_CONTROLLER_ENTRY*>(block);
    uint32_t count = block[KX_DUMP_COUNT_AT];
    if (count > KX_DUMP_CONTROLLERS) {
        count = KX_DUMP_CONTROLLERS;
    }
    // Each NVMe controller gets its own slice of the region, after the core's memory.
    auto* slice = static_cast<uint8_t*>(info->DumpRegion.VirtualBase) + KX_DUMP_NVME_SLICES;
    for (uint32_t i = 0; i < count; ++i) {
        const KX_DUMP_CONTROLLER_ENTRY* e = &entries[i];
        // The boot controller is this adapter's already, whether or not its entry says so.
        if (e->Primary != 0 || (e->BusNumber == info->SystemIoBusNumber &&
                                (e->SlotNumber & 0x1F) == info->SlotNumber)) {
            continue;
        }
        uint8_t config[256];
        std::memset(config, 0xFF, sizeof(config));
        ULONG got = StorPortGetBusData(KX_GlobalDeviceExtension, PCIConfiguration, e->BusNumber,
                                       e->SlotNumber, config, sizeof(config));
        if (got == 2 || got < sizeof(config) || KX_Config16(config, 0) == 0xFFFF ||
            (KX_Config16(config, 4) & KX_PCI_COMMAND_MEMORY_AND_MASTER) !=
                KX_PCI_COMMAND_MEMORY_AND_MASTER) {
            continue;
        }
        uintptr_t area =
            reinterpret_cast<uintptr_t>(block + KX_DUMP_EXTENSIONS_AT + i * KX_DUMP_EXTENSION_AREA);
        auto* extension = reinterpret_cast<KX_DEVICE_EXTENSION*>((area + 15) & ~uintptr_t(15));
        std::memset(extension, 0,
                    offsetof(KX_DEVICE_EXTENSION, ControllerContext) + sizeof(uint32_t));
        KX_NvmeOf(extension)->DumpMode = 1;
        uint32_t found = KX_WinMiniPortDiscoverAdapterSecondaryInDumpMode(extension, e, config);
        if (found != 1) {
            return SP_RETURN_NOT_FOUND;
        }
        KX_UnitsValid = 0;
        *again = TRUE;
        if (extension->AdapterKind != KX_ADAPTER_KIND_NVME) {
            continue;
        }
        // An NVMe controller that does not come up keeps the dump from starting: its arrays
        // would be written without their members on it, which the next boot would then read
        // as current.
        KX_NvmeAdapterCount += 1;
        if (KX_AdapterFound == 0 || NVMeDumpBringUp(KX_NvmeOf(extension), info, slice) != 1) {
            DbgPrint("%s:%d: NVMe controller %x:%x cannot be brought up in dump mode\n",
                     "KXMiniportFindAdapter", __LINE__, e->BusNumber, e->SlotNumber);
            return SP_RETURN_NOT_FOUND;
        }
        slice += NVME_DUMP_REGION_SIZE;
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_GlobalDeviceExtension->Ready = 1;
        }
        extension->Ready = 1;
    }
    return SP_RETURN_FOUND;
}

// The dump instance allocates nothing: all it uses is the region the normal instance's port
// set aside at boot, while memory was plentiful. The controllers' DMA memory comes first, the
// core's Data memory after it; the CPU memory is this image's own block.
uintptr_t KX_RequestDumpMemory(PPORT_CONFIGURATION_INFORMATION info, uintptr_t cpu)
{
    const MEMORY_REGION& region = info->DumpRegion;
    if (region.VirtualBase == nullptr || region.Length < KX_DUMP_BUFFER_SIZE) {
        KX_DataMemorySize = 0;
        return 0;
    }
    auto base = reinterpret_cast<uintptr_t>(region.VirtualBase);
    std::memset(region.VirtualBase, 0, KX_DUMP_CONTROLLER_DMA);
    KX_ControllerDmaBase = base;
    KX_ControllerDmaEnd = base + KX_DUMP_CONTROLLER_DMA;
    std::memset(KX_CpuMemoryBlock, 0, sizeof(KX_CpuMemoryBlock));
    KX_OsServicesRecord.CpuMemory.Address = (cpu + 0xFFF) & ~static_cast<uintptr_t>(0xFFF);
    KX_OsServicesRecord.CpuMemory.Size = KX_CPU_MEMORY_SIZE;
    uintptr_t data = base + KX_DUMP_CONTROLLER_DMA;
    std::memset(reinterpret_cast<void*>(data), 0, KX_DUMP_DATA_MEMORY);
    KX_DataMemorySize = KX_DUMP_DATA_MEMORY;
    KX_OsServicesRecord.DataMemory.Address = data;
    KX_OsServicesRecord.DataMemory.Size = KX_DUMP_DATA_MEMORY;
    // Nothing of the crashed system's cache is taken over: the dump writes through.
    KX_DataMemoryNonVolatile = 0;
    return data;
}

uintptr_t KX_RequestMemory(KX_DEVICE_EXTENSION* extension, PPORT_CONFIGURATION_INFORMATION info)
{
    uint32_t m = 0;
    for (uint32_t i = 0; i < KX_HW_FAMILY_RECORDS; ++i) {
        if (KX_HW_FamilyTable[i].ControllerMemorySize > m) {
            m = KX_HW_FamilyTable[i].ControllerMemorySize;
        }
    }
    uint32_t offset = 0;
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        const KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[i];
        if (c != nullptr && c->Family.IocAreaOffset > offset) {
            offset = c->Family.IocAreaOffset;
        }
    }
    // The platform area holds the hardware layer's record at that offset.
    KX_IocExtensionSize = offset + sizeof(KX_HW_IOC_AREA);
    uintptr_t cpu = reinterpret_cast<uintptr_t>(KX_CpuMemoryBlock);
    if (KX_DumpMode) {
        return KX_RequestDumpMemory(info, cpu);
    }
    uint64_t r = static_cast<uint64_t>(KX_DataMemorySize) + 35ull * m + 0x2000;
    void* uncached = nullptr;
    // The first size is always asked for: with little controller memory it may already lie
    // below the floor, and refusing it untried would fail a machine that has the memory.
    for (bool first = true; first || r > KX_DATA_MEMORY_FLOOR; first = false) {
        uncached = StorPortGetUncachedExtension(extension, info, static_cast<uint32_t>(r));
        if (uncached != nullptr) {
            break;
        }
        KX_DataMemorySize -= KX_DATA_MEMORY_STEP;
        KX_DataMemoryShrunk = 1;
        r = static_cast<uint64_t>(KX_DataMemorySize) + 35ull * m + 0x2000;
    }
    if (uncached == nullptr) {
        DbgPrint("RIDOZE Failed to Get Requested Memory!!!\n");
        KX_DataMemorySize = 0;
        return 0;
    }
    std::memset(KX_CpuMemoryBlock, 0, sizeof(KX_CpuMemoryBlock));
    uintptr_t data =
        (reinterpret_cast<uintptr_t>(uncached) + 0xFFF) & ~static_cast<uintptr_t>(0xFFF);
    KX_OsServicesRecord.CpuMemory.Address = (cpu + 0xFFF) & ~static_cast<uintptr_t>(0xFFF);
    KX_OsServicesRecord.CpuMemory.Size = KX_CPU_MEMORY_SIZE;
    KX_OsServicesRecord.DataMemory.Address = data;
    KX_OsServicesRecord.DataMemory.Size = KX_DataMemorySize;
    KX_ControllerDmaBase = (data + KX_DataMemorySize + 0xFFF) & ~static_cast<uint64_t>(0xFFF);
    KX_ControllerDmaEnd = reinterpret_cast<uintptr_t>(uncached) + r;
    // Battery-backed Data memory holds what the last run left in the core's NV regions (dirty
    // cache lines among them), which the core keeps when their headers are valid: only the
    // controllers' memory behind it must start fresh. Volatile memory is cleared whole.
    KX_DataMemoryNonVolatile = KxNvMemoryHolds(uncached, static_cast<SIZE_T>(r)) ? 1 : 0;
    if (KX_DataMemoryNonVolatile != 0) {
        std::memset(reinterpret_cast<void*>(KX_ControllerDmaBase), 0,
                    static_cast<size_t>(KX_ControllerDmaEnd - KX_ControllerDmaBase));
    } else {
        std::memset(uncached, 0, static_cast<size_t>(r));
    }
    return data;
}

void KX_StartOnce(void)
{
    if (KX_CoreLive && !KX_StopIssued) {
        // Already running: a late start decision becomes a rescan instead.
        KX_Rescan();
        return;
    }
    KX_LunTableInit();
    KX_HW_CMN_FinalInitialization();
    KX_TopIocSlistInitialize();
    KX_HwChannelTableInit();
    KX_CoreStarted = 1;
    KX_CoreLive = 1;
    KX_StopIssued = 0;
    const KX_MATCH_ROW* row = &KX_ControllerMatchTable[KX_ControllerNameRow];
    KX_BuildOsServices(KX_IocExtensionSize, KX_ControllerTypeNames[row->TypeIndex]);
    KX_ArmTimer(KX_GlobalDeviceExtension, KX_MiniportTimer, KX_FIRST_TICK_US);
}

// The start-once sequence enters the core, which runs under the global adapter's interrupt
// lock. From HwInitialize Storport already holds it, so it is only recorded; from the start
// timer it is taken here.
void KX_StartOnceLocked(KX_DEVICE_EXTENSION* caller, bool storportHoldsIt)
{
    bool marked = storportHoldsIt && caller == KX_GlobalDeviceExtension;
    if (marked) {
        KX_EnterStorportInterruptLock();
    }
    bool taken = KX_AcquireInterruptLock();
    KX_StartOnce();
    if (taken) {
        KX_ReleaseInterruptLock();
    }
    if (marked) {
        KX_LeaveStorportInterruptLock();
    }
}

// The NVMe data pool, once a global adapter exists to ask for it.
void KX_NvmePoolOnce(void)
{
    if (KX_GlobalDeviceExtension == nullptr || KX_NvmePoolReady) {
        return;
    }
    if (KX_AllocNvmePool() != 0) {
        KX_NvmePoolReady = 1;
        KX_NVMeLargeR5BufferSlistInitialize();
    }
}

void KX_Finish(KX_DEVICE_EXTENSION* extension)
{
    KX_LateAdapterPending = 0;
    if (KX_GlobalDeviceExtension != nullptr) {
        KX_GlobalDeviceExtension->Ready = 1;
    }
    extension->Ready = 1;
}

} // namespace

KX_DEVICE_EXTENSION* KX_HW_CMN_GetGlobalDeviceExtension(void)
{
    if (KX_HW_PrimaryIndex >= KX_HW_MAX_CONTROLLERS) {
        return nullptr;
    }
    const KX_HW_CommonCtrlInfo* c = KX_AllControllerInfo[KX_HW_PrimaryIndex];
    if (c == nullptr || (c->Adapter.Flags & KX_HW_ADAPTER_FLAG_PRIMARY) == 0) {
        return nullptr;
    }
    return c->Adapter.DeviceExtension;
}

namespace {

uint32_t KX_ControllersInTable(void)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < KX_HW_MAX_CONTROLLERS; ++i) {
        n += KX_AllControllerInfo[i] != nullptr ? 1 : 0;
    }
    return n;
}

} // namespace

void NTAPI KX_AllAdaptersFoundTimer(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    if (extension != KX_GlobalDeviceExtension || KX_StartTimerVoid) {
        return;
    }
    KX_NVMeAdapterPresent = KX_NvmeAdapterCount;
    if (KX_Vendor1022ControllerPresent) {
        KX_SataAdaptersReady = KX_SataInitCount;
    }
    DbgPrint("**** Found all adapters, SATA: %d, NVMe: %d ****\n",
             KX_AdapterFound - KX_NvmeAdapterCount, KX_NvmeAdapterCount);
    KX_StartOnceLocked(extension, false);
    KX_Finish(extension);
}

BOOLEAN KX_CheckAllAdaptersFound(KX_DEVICE_EXTENSION* extension)
{
    uint32_t f = KX_AdapterFound;
    uint32_t e = KX_SataAdaptersReady + KX_NVMeAdapterPresent;
    bool sata = extension->AdapterKind == KX_ADAPTER_KIND_SATA;
    if (sata) {
        KX_SataInitCount += 1;
    }
    if (!KX_DumpMode && f == 1) {
        KX_StartState = 1;
    } else if (KX_StartState == 1 && !KX_DumpMode && f < e) {
        KX_StartState = 2;
    } else if ((KX_StartState == 1 || KX_StartState == 2) && f == e) {
        KX_StartState = 3;
    } else if (f == 1 && KX_DumpMode) {
        KX_StartState = 3;
    } else if (KX_LateAdapterPending) {
        KX_StartState = 5;
    } else if (f < e) {
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_GlobalDeviceExtension->Ready = 1;
        }
    } else {
        if (!sata) {
            KX_NVMeAdapterPresent += 1;
        }
        KX_StartState = 5;
    }
    switch (KX_StartState) {
    case 1:
    case 2:
        KX_GlobalDeviceExtension = KX_HW_CMN_GetGlobalDeviceExtension();
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_GlobalDeviceExtension->Ready = 1;
            KX_ArmTimer(KX_GlobalDeviceExtension, KX_AllAdaptersFoundTimer, KX_START_WAIT_US);
            KX_StartTimerArmed = 1;
            KX_StartTimerVoid = 0;
        }
        return TRUE;
    case 3:
        KX_NVMeAdapterPresent = KX_NvmeAdapterCount;
        DbgPrint("%d, **** Found all adapters, SATA: %d, NVMe: %d ****\n", 2935,
                 f - KX_NvmeAdapterCount, KX_NvmeAdapterCount);
        KX_StartOnceLocked(extension, true);
        KX_Finish(extension);
        return TRUE;
    case 5:
        if (KX_CoreLive) {
            bool marked = extension == KX_GlobalDeviceExtension;
            if (marked) {
                KX_EnterStorportInterruptLock();
            }
            bool taken = KX_AcquireInterruptLock();
            // A late NVMe controller waits for the delayed chain; a SATA one, or one the
            // chain could not be started for, is taken in now.
            if (KX_LateAdapterCount == 0 || !KX_StartLateAdapterChain()) {
                KX_HW_CMN_FinalInitialization();
                KX_Rescan();
            }
            if (taken) {
                KX_ReleaseInterruptLock();
            }
            if (marked) {
                KX_LeaveStorportInterruptLock();
            }
        }
        KX_Finish(extension);
        return TRUE;
    default:
        return TRUE;
    }
}

BOOLEAN NTAPI KX_MiniportInitialize(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    if (KX_AdapterFound == 0) {
        return FALSE;
    }
    if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
        // The start decision comes from the passive initialisation, once the controller runs.
        uint32_t result = NVMeInitialize(KX_NvmeOf(extension), KX_NvmeInitThenCheck);
        if (KX_GlobalDeviceExtension != nullptr) {
            KX_GlobalDeviceExtension->Ready = 1;
        }
        extension->Ready = 1;
        return result != 0 ? TRUE : FALSE;
    }
    if (extension == KX_GlobalDeviceExtension) {
        PERF_CONFIGURATION_DATA perf = {};
        perf.Version = STOR_PERF_VERSION;
        perf.Size = sizeof(perf);
        if (StorPortInitializePerformanceOptimizations(extension, TRUE, &perf) ==
            STOR_STATUS_SUCCESS) {
            bool redirect = (perf.Flags & STOR_PERF_DPC_REDIRECTION) != 0;
            perf.Flags = redirect ? STOR_PERF_DPC_REDIRECTION : 0;
            StorPortInitializePerformanceOptimizations(extension, FALSE, &perf);
        }
    }
    return KX_CheckAllAdaptersFound(extension);
}

BOOLEAN NTAPI KX_NvmeInitThenCheck(PVOID deviceExtension)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    // A controller that did not come up stays without a drive; the start goes on without it.
    NVMePassiveInitialize(KX_NvmeOf(extension));
    return KX_CheckAllAdaptersFound(extension);
}

ULONG NTAPI KXMiniportFindAdapter(PVOID deviceExtension, PVOID, PVOID, PCHAR,
                                  PPORT_CONFIGURATION_INFORMATION info, PBOOLEAN again)
{
    auto* extension = static_cast<KX_DEVICE_EXTENSION*>(deviceExtension);
    KX_HousekeepingEnabled = 1;
    KX_CoreStarted = 0;
    std::memset(extension, 0, offsetof(KX_DEVICE_EXTENSION, ControllerContext) + sizeof(uint32_t));
    extension->NvmeDrivesRetired = 0;
    bool voided = false;
    // Discovery clears the global adapter's Ready; an adapter that is not taken gives it back,
    // or every unit would answer BUSY from now on.
    uint8_t globalReady = KX_GlobalDeviceExtension != nullptr ? KX_GlobalDeviceExtension->Ready : 0;
    if (KX_GlobalDeviceExtension != nullptr && KX_StartTimerArmed && !KX_CoreInitDone) {
        KX_ArmTimer(KX_GlobalDeviceExtension, KX_AllAdaptersFoundTimer, KX_START_VOID_US);
        KX_StartTimerVoid = 1;
        voided = true;
    }
    // Checked before discovery, so that a refused dump instance registers nothing.
    if (KX_DumpMode && !KX_DumpHandoverPresent(info)) {
        return SP_RETURN_NOT_FOUND;
    }
    if (KX_DumpMode) {
        auto* block = static_cast<const uint8_t*>(info->MiniportDumpData);
        KX_AdoptCrashedCore(
            reinterpret_cast<const KX_CORE_DUMP_HANDOVER*>(block + KX_DUMP_CORE_AT));
    }
    uint32_t result = KX_WinMiniPortDiscoverAdapter(extension, info);
    if (result != SP_RETURN_FOUND) {
        // The start waits for this adapter's HwInitialize, which never comes for one that is
        // not taken: the start timer runs again, or the core would never start.
        if (voided) {
            KX_StartTimerVoid = 0;
            KX_ArmTimer(KX_GlobalDeviceExtension, KX_AllAdaptersFoundTimer, KX_START_WAIT_US);
        }
        if (KX_GlobalDeviceExtension != nullptr && KX_GlobalDeviceExtension != extension) {
            KX_GlobalDeviceExtension->Ready = globalReady;
        }
        return SP_RETURN_NOT_FOUND;
    }
    KX_AdapterFound = KX_ControllersInTable();
    KX_UnitsValid = 0;
    extension->InitDone = 0;
    if (extension->AdapterKind == KX_ADAPTER_KIND_NVME) {
        // NVMe adapters present no units; their port configuration is the NVMe driver's.
        KX_NvmeAdapterCount += 1;
        KX_NvmePoolOnce();
        return SP_RETURN_FOUND;
    }
    bool first = KX_GlobalDeviceExtension == nullptr;
    KX_InitializeDpcs(extension, first);
    KX_SetPortConfiguration(info);
    KX_GlobalDeviceExtension = KX_HW_CMN_GetGlobalDeviceExtension();
    if (KX_GlobalDeviceExtension == nullptr || KX_GlobalDeviceExtension == extension) {
        info->RequestedDumpBufferSize = KX_DUMP_BUFFER_SIZE;
    }
    if (KX_NvmeAdapterCount != 0) {
        KX_NvmePoolOnce();
    }
    if (KX_DataMemorySize == 0) {
        KX_DataMemorySize = KX_DATA_MEMORY_SIZE;
        if (KX_RequestMemory(extension, info) == 0) {
            StorPortLogError(extension, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR,
                             KX_ERROR_NO_MEMORY_ID);
            // The adapter does not come up: its record must not stay in the controller table
            // pointing into an extension Storport discards.
            KX_HW_CMN_DeleteController(&extension->ControllerContext);
            // The layer keeps a deleted primary in its table, stopped; this one goes.
            uint32_t slot = extension->ControllerContext.Index;
            if (slot < KX_HW_MAX_CONTROLLERS &&
                KX_AllControllerInfo[slot] == &extension->ControllerContext) {
                KX_AllControllerInfo[slot] = nullptr;
            }
            if (KX_GlobalDeviceExtension == extension) {
                KX_GlobalDeviceExtension = nullptr;
            }
            KX_AdapterFound = KX_ControllersInTable();
            return SP_RETURN_ERROR;
        }
    }
    if (KX_DumpMode) {
        return KX_FindDumpSecondaries(info, again);
    }
    return SP_RETURN_FOUND;
}

void KX_MiniportInitDone(uint64_t result)
{
    KX_DEVICE_EXTENSION* global = KX_GlobalDeviceExtension;
    if (result != 0) {
        // The core did not come up: only the configuration unit is presented, and requests
        // that need the core fail instead of waiting for it.
        KX_CoreStartFailed = 1;
        KX_OsServicesRecord.PerformIo = nullptr;
        if (global != nullptr) {
            StorPortLogError(global, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR,
                             static_cast<uint32_t>(result));
        }
    }
    KXInitLogicalArrays();
    KX_UnitsValid = 1;
    if (global == nullptr) {
        return;
    }
    global->InitDone = 1;
    if (!KX_CoreInitDone) {
        KX_CoreInitDone = 1;
        StorPortNotification(BusChangeDetected, global, 0);
    }
    KX_ReleaseParkedSrb(global);
}

bool KX_CompleteParkedSrb(KX_DEVICE_EXTENSION* extension)
{
    if (extension == nullptr || extension->ParkedSrb == nullptr) {
        return false;
    }
    PSCSI_REQUEST_BLOCK srb = extension->ParkedSrb;
    extension->ParkedSrb = nullptr;
    KX_SrbSetStatus(srb, SRB_STATUS_SUCCESS);
    KX_CompleteSrb(extension, srb);
    return true;
}

// The parked request goes back to Storport as BUSY and comes again through HwStartIo, under
// the StartIo serialisation and without the interrupt lock that the caller (the core's
// init-done or rescan completion) holds.
void KX_ReleaseParkedSrb(KX_DEVICE_EXTENSION* extension)
{
    if (extension == nullptr || extension->ParkedSrb == nullptr) {
        return;
    }
    PSCSI_REQUEST_BLOCK srb = extension->ParkedSrb;
    extension->ParkedSrb = nullptr;
    KX_SrbSetStatus(srb, SRB_STATUS_BUSY);
    KX_CompleteSrb(extension, srb);
}

extern "C" ULONG NTAPI DriverEntry(PVOID driverObject, PVOID registryPath)
{
    DbgPrint("%s:%d:  Build date: '%s' '%s' \n", "DriverEntry", 1523, __DATE__, __TIME__);
    if (driverObject == nullptr && registryPath == nullptr) {
        KX_DumpMode = 1;
    } else {
        KX_ReadNvmeMode();
    }
    if (KX_DumpMode) {
        KX_HW_ICH6_SlotsPerPort = 2;
    }
    std::memset(KX_HW_FamilyTable, 0, sizeof(KX_HW_FamilyTable));
    KX_HW_ICH6_Register(&KX_HW_FamilyTable[0]);
    KX_FirstSataControllerPending = 1;
    KX_NVMe_Register();
    HW_INITIALIZATION_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.HwInitializationDataSize = sizeof(data);
    data.AdapterInterfaceType = PCIBus;
    data.HwInitialize = KX_MiniportInitialize;
    data.HwStartIo = KX_MiniportStartIo;
    data.HwInterrupt = KX_MiniportInterrupt;
    data.HwFindAdapter = KXMiniportFindAdapter;
    data.HwResetBus = KX_MiniportResetBus;
    data.HwAdapterControl = KX_MiniportAdapterControl;
    data.HwBuildIo = KX_MiniportBuildIo;
    data.DeviceExtensionSize = KX_DEVICE_EXTENSION_SIZE;
    data.SpecificLuExtensionSize = 8;
    data.SrbExtensionSize = KX_SRB_EXTENSION_SIZE;
    data.NumberOfAccessRanges = 6;
    data.MapBuffers = TRUE;
    data.NeedPhysicalAddresses = TRUE;
    data.TaggedQueuing = TRUE;
    data.AutoRequestSense = TRUE;
    data.MultipleRequestPerLu = TRUE;
    data.FeatureSupport = STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES | STOR_FEATURE_DUMP_POINTERS;
    data.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    return StorPortInitialize(driverObject, registryPath, &data, nullptr);
}

// The firmware's mode word: bit 1 NVMe RAID mode; bit 3 with bits 1:0 = 2 a one-shot purge of
// the pass-through devices, written back cleared.
void KX_ReadNvmeMode(void)
{
    static const GUID vendor = {
        0xA44DA20B, 0xADD4, 0x4DDF, {0xBD, 0x44, 0x20, 0x84, 0xA2, 0x25, 0xE1, 0x20}};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"NVMEModeRT");
    GUID guid = vendor;
    uint8_t value = 0xFF;
    ULONG length = 1;
    ULONG attributes = 0;
    uint32_t mode = 0xFFFFFFFF;
    if (NT_SUCCESS(ExGetFirmwareEnvironmentVariable(&name, &guid, &value, &length, &attributes)) &&
        length >= 1 && value != 0xFF) {
        mode = value;
    }
    if (mode == 0xFFFFFFFF) {
        return;
    }
    if ((mode & 0x2) == 0) {
        KX_NvmeModeOff = 1;
    }
    if ((mode & 0x8) != 0 && (mode & 0x3) == 0x2) {
        KX_PurgeLegacyOnce = 1;
        value = static_cast<uint8_t>(mode & ~0x8u);
        ExSetFirmwareEnvironmentVariable(&name, &guid, &value, 1, 5);
    }
}
