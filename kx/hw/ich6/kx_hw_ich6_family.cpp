// The AHCI family's registration and controller start: the family record, the PCI match list,
// the HBA set-up and the layout of every port's command list, command tables, received-FIS
// area and internal data buffer in the DMA memory the common layer hands over.
#include "ich6/kx_hw_ich6.h"

#include <cstring>

#include "kx_miniport_services.h"
#include "storport.h"

// Registers the AHCI controller routines and takes one controller from PCI match to running ports.
// Registration fixes how much memory is asked for; controller start then reads the HBA's
// capabilities, takes the identity, carves the DMA memory into port regions and brings the ports
// up. The slot count below sizes both the request and the layout, so neither it nor KX_DumpMode
// may change between the two. A restart repeats the HBA set-up and port start but keeps the memory
// layout. The other routines abort requests and give access to port fields.
uint32_t KX_HW_ICH6_SlotsPerPort = KX_HW_ICH6_MAX_SLOTS;
// Indexed by the private area's number, then by port. The pools lie outside the DMA memory, but
// their slots point into it.
KX_HW_ICH6_SLOT_POOL KX_HW_ICH6_SlotPools[67][KX_HW_ICH6_MAX_PORTS];
uint8_t KX_HW_ICH6_DumpScratch[KX_HW_ICH6_DUMP_SCRATCH_SIZE];

struct KX_HW_ICH6_SUPPORTED {
    uint16_t VendorId;
    uint16_t DeviceId;
    const char* Model;
};

// The scan stops at the row whose VendorId is 0, so new rows go above it.
static const KX_HW_ICH6_SUPPORTED KX_HW_ICH6_SupportedControllers[] = {
    {0x8086, 0xA256, "T260"}, {0x8086, 0xA206, "T260"}, {0x8086, 0xA186, "T260"},
    {0x8086, 0xA1D6, "T260"}, {0x8086, 0xA356, "T260"}, {0x1022, 0x7916, "T260"},
    {0, 0, nullptr},
};

// Rounds up to a multiple of a non-zero step: with 1024, 1025 becomes 2048 and 2048 stays as it
// is.
static uint32_t KX_HW_ICH6_RoundUp(uint32_t value, uint32_t to)
{
    return (value + to - 1) / to * to;
}

static uint64_t KX_HW_ICH6_RoundUp64(uint64_t value, uint64_t to)
{
    return (value + to - 1) / to * to;
}

// Each slot takes 1504 bytes: a 32-byte command header, a 1024-byte command table and 56
// eight-byte PRD pointers (448). The 256 bytes are the received-FIS area and the 1024 the data
// buffer, which dump mode replaces with a shared scratch. 32 slots outside dump mode give 49408
// bytes.
uint32_t KX_HW_ICH6_PortRegionSize(uint32_t slots, uint32_t dumpMode)
{
    return slots * 1504 + 256 + (dumpMode ? 0 : 1024);
}

// The part of a region the HBA must reach, without the PRD pointers: 1056 bytes a slot, or 35072
// for 32 slots outside dump mode. SetupMemory asks for one physical run of this length.
static uint32_t KX_HW_ICH6_PortDmaSize(uint32_t slots, uint32_t dumpMode)
{
    return slots * 1056 + 256 + (dumpMode ? 0 : 1024);
}

uint32_t KX_HW_ICH6_ControllerMemorySize(uint32_t slots, uint32_t dumpMode)
{
    // Regions are spaced at 1024-byte steps, as SetupMemory lays them out: 49408 bytes take 50176.
    const uint32_t region = KX_HW_ICH6_RoundUp(KX_HW_ICH6_PortRegionSize(slots, dumpMode), 1024);
    return (dumpMode ? 0 : KX_HW_ICH6_FIRMWARE_BUFFER_SIZE) + KX_HW_ICH6_PORTS_HANDLED * region +
           (dumpMode ? KX_HW_ICH6_DUMP_SCRATCH_SIZE : 0);
}

// Empty routines for FlashAccessDone, SetStarted and DriveCommand400D, so that these entries hold
// a callable address, unlike those set to nullptr.
static void KX_HW_ICH6_NothingRow(void*, uint32_t) {}
static void KX_HW_ICH6_NothingPort(void*, uint32_t) {}

void* KX_HW_ICH6_GetDeviceHandle(void* ctrl)
{
    return ctrl;
}

// Touches no hardware, so the memory is sized for SlotsPerPort, the most slots a port can get; the
// HBA may turn out to have fewer. The identity is built here because TakeIdentity copies it during
// controller start.
void KX_HW_ICH6_Register(KX_HW_CONTROLLER_FAMILY* family)
{
    const uint32_t slots = KX_HW_ICH6_SlotsPerPort;
    family->ControllerMemorySize = KX_HW_ICH6_ControllerMemorySize(slots, KX_DumpMode);
    std::memset(family->FamilyCodes, 0, sizeof(family->FamilyCodes));
    std::memset(family->CodeList2, 0, sizeof(family->CodeList2));
    std::memset(family->CodeList3, 0, sizeof(family->CodeList3));
    family->FamilyCodes[0] = 15;
    family->CodeList2[0] = 6;
    family->CodeList3[0] = 8;
    family->ControllerExtensionSize = sizeof(KX_HW_ICH6_CONTROLLER);
    family->TimerPeriod = 100000;
    family->IocAreaOffset = sizeof(KX_HW_ICH6_IOC_AREA);
    family->Initialize = KX_HW_ICH6_InitController;
    family->ReportDrives = KX_HW_ICH6_ReportDrives;
    family->StartIo = KX_HW_ICH6_StartIo;
    family->ProcessInterrupt = KX_HW_ICH6_ProcessInterrupt;
    family->IsOurInterrupt = KX_HW_ICH6_IsOurInterrupt;
    family->AbortAll = KX_HW_ICH6_AbortAll;
    family->DisableInterrupts = KX_HW_ICH6_DisableInterrupts;
    family->EnableInterrupts = KX_HW_ICH6_EnableInterrupts;
    family->DeviceTimer = KX_HW_ICH6_CheckDeviceTimer;
    family->AtaCommand = KX_HW_ICH6_AtaCommand;
    family->flashRdByte = reinterpret_cast<void*>(KX_HW_ICH6_FlashReadByte);
    family->flashWrByte = reinterpret_cast<void*>(KX_HW_ICH6_FlashWriteByte);
    family->SpiflashIdentify = nullptr;
    family->SpiflashSecErase = nullptr;
    family->flashSpiReadBuf = nullptr;
    family->flashSpiWriteBuf = nullptr;
    family->FlashAccessDone = KX_HW_ICH6_NothingRow;
    family->SetStarted = KX_HW_ICH6_NothingRow;
    family->Reinitialize = KX_HW_ICH6_Reinitialize;
    family->DriveCommand400D = KX_HW_ICH6_NothingPort;
    family->OneWireRead = KX_HW_ICH6_OneWireRead;
    family->OneWireWrite = KX_HW_ICH6_OneWireWrite;
    family->ReadSerialNumber = KX_HW_ICH6_ReadSerialNumber;
    family->AtaDataCommand = KX_HW_ICH6_AtaCommandData;
    family->ReadLogExt = KX_HW_ICH6_ReadLogExtSlot;
    family->BroadcastHook = nullptr;
    family->PortWord = KX_HW_ICH6_PortWord;
    family->DriveCommand401D = nullptr;
    family->DriveCommand401E = nullptr;
    family->SmartThresholds = KX_HW_ICH6_SmartThresholdsOf;
    family->SetPortLeds = KX_HW_ICH6_PortQueryEntry;
    family->GetDeviceHandle = KX_HW_ICH6_GetDeviceHandle;
    family->QueryInfo = KX_HW_ICH6_QueryInfo;
    family->ReadIdentity = KX_HW_ICH6_GetIdentity;
    family->ControllerQuery = nullptr;
    KX_HW_ICH6_BuildIdentity();
}

// Returns 0 only when there is no private area or the HBA set-up fails. An unsupported controller,
// or one whose DMA memory was refused, still returns 1 with its identity filled in, but its ports
// are not brought up.
uint32_t KX_HW_ICH6_InitController(KX_HW_ADAPTER_DESC* adapter)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(adapter->PrivateArea);
    if (ctrl == nullptr) {
        return 0;
    }
    // Clears only the fields declared before Port; Port and everything after it keep their
    // contents.
    std::memset(ctrl, 0, offsetof(KX_HW_ICH6_CONTROLLER, Port));
    // This copy is made before TakeIdentity fills in the descriptor, which is why that routine
    // writes the controller id and flags to both.
    ctrl->Adapter = *adapter;
    ctrl->RegisterBar = adapter->VendorId == 0x1022 ? 0 : 5;
    for (const KX_HW_ICH6_SUPPORTED* row = KX_HW_ICH6_SupportedControllers; row->VendorId != 0;
         row++) {
        if (row->VendorId == adapter->VendorId && row->DeviceId == adapter->DeviceId) {
            std::memset(KX_HW_ICH6_ModelName, 0, sizeof(KX_HW_ICH6_ModelName));
            // Copying at most one byte less than the cleared buffer keeps the name terminated.
            std::strncpy(KX_HW_ICH6_ModelName, row->Model, sizeof(KX_HW_ICH6_ModelName) - 1);
            ctrl->PortCount = KX_HW_ICH6_PORTS_HANDLED;
            ctrl->HangCheck = KX_HW_ICH6_HangTimer;
            ctrl->DisableInterruptsRoutine = KX_HW_ICH6_DisableInterrupts;
            break;
        }
    }
    const uint32_t supported = ctrl->PortCount;
    if (KX_HW_ICH6_ReInitDevHandle(ctrl) == 0) {
        return 0;
    }
    if (supported == 0) {
        ctrl->PortCount = 0; // not ours to drive; the identity is still read
    }
    KX_HW_ICH6_TakeIdentity(ctrl, adapter);
    // The ports need the list and FIS addresses that SetupMemory stores, so they are brought up
    // only after it succeeds.
    if (adapter->DmaBase != 0 && ctrl->PortCount != 0 && KX_HW_ICH6_SetupMemory(ctrl)) {
        KX_HW_ICH6_BringUpPorts(ctrl);
    }
    return 1;
}

// Runs at first start and again from Reinitialize, so it resets the per-port start state but
// leaves pools and DMA addresses alone. It returns 0 when the registers are not mapped, the
// dump-mode reset does not finish or a register reads all ones. A port that fails its own reset is
// reported and skipped, and the rest go on.
uint32_t KX_HW_ICH6_ReInitDevHandle(KX_HW_ICH6_CONTROLLER* ctrl)
{
    ctrl->InFlight = 0;
    ctrl->Hba = static_cast<volatile uint32_t*>(ctrl->Adapter.RangeAddress[ctrl->RegisterBar]);
    if (ctrl->Hba == nullptr) {
        return 0;
    }
    if (KX_DumpMode != 0) {
        // The HBA clears HR itself once its reset is done. The loop allows 1000 polls of 1000
        // microseconds, about one second.
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, KX_AHCI_GHC_HR);
        bool reset = false;
        for (uint32_t i = 0; i < 1000; i++) {
            const uint32_t ghc = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_GHC);
            if (ghc == KX_AHCI_ALL_ONES) {
                return 0;
            }
            if ((ghc & KX_AHCI_GHC_HR) == 0) {
                reset = true;
                break;
            }
            StorPortStallExecution(1000);
        }
        if (!reset) {
            return 0;
        }
        // A reset can drop AHCI mode, so it is enabled again before the other registers are used.
        KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, KX_AHCI_GHC_AE);
    }
    const uint32_t pi = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_PI);
    const uint32_t cap = KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_CAP);
    if (pi == KX_AHCI_ALL_ONES || cap == KX_AHCI_ALL_ONES) {
        KX_HW_ICH6_GlobalPciError(ctrl, "KX_HW_ICH6_ReInitDevHandle", __LINE__);
        return 0;
    }
    ctrl->PortsImplemented = pi;
    if (KX_SataVendorId == 0x8086) {
        // CAP.NP is zero-based: a field of 5 means 6 ports. The result is capped at the number the
        // memory was sized for.
        const uint32_t ports = (cap & KX_AHCI_CAP_NP_MASK) + 1;
        // A count of 0 marks a controller that matched no row and has to stay 0.
        if (ctrl->PortCount != 0) {
            ctrl->PortCount = ports < KX_HW_ICH6_PORTS_HANDLED ? ports : KX_HW_ICH6_PORTS_HANDLED;
        }
    }
    // The pool never holds more slots than the HBA has (CAP.NCS + 1); the reserved slot for
    // polled commands is the last of them.
    const uint32_t hbaSlots = ((cap >> KX_AHCI_CAP_NCS_SHIFT) & KX_AHCI_CAP_NCS_MASK) + 1;
    ctrl->SlotCount = hbaSlots < KX_HW_ICH6_SlotsPerPort ? hbaSlots : KX_HW_ICH6_SlotsPerPort;
    // Maps CAP bit positions to the family's own flags: CAP bit 31 becomes 0x1000 and bit 6
    // becomes 0x2000. Capabilities must therefore be tested with the family's flags, not with CAP
    // masks.
    static const struct {
        uint32_t bit;
        uint32_t flag;
    } capBits[] = {{13, 0x1},   {14, 0x2},   {15, 0x4},    {16, 0x8},   {18, 0x10},
                   {19, 0x20},  {24, 0x40},  {25, 0x80},   {26, 0x100}, {27, 0x200},
                   {28, 0x400}, {30, 0x800}, {31, 0x1000}, {6, 0x2000}, {29, 0x4000}};
    ctrl->Capabilities = 0;
    for (const auto& c : capBits) {
        if (cap >> c.bit & 1) {
            ctrl->Capabilities |= c.flag;
        }
    }
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        // Hba points to 32-bit words, so the byte offset is divided by 4. In the AHCI layout port
        // 2 starts at byte 0x200, which is word 128.
        port->Regs = ctrl->Hba + (KX_AHCI_PORT_BASE + KX_AHCI_PORT_STRIDE * p) / 4;
        port->PortNumber = p;
        ctrl->PortCountdown[p] = 0;
        port->PortFlags = 0;
        if (!KX_HW_ICH6_PortImplemented(ctrl, p)) {
            continue;
        }
        uint32_t cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        if (cmd == KX_AHCI_ALL_ONES) {
            KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ReInitDevHandle", __LINE__);
            return 0;
        }
        // CR or FR still set means the port's command or FIS engine is running, perhaps on lists
        // set up earlier. It has to stop before the port gets new addresses.
        if (cmd & (KX_AHCI_CMD_CR | KX_AHCI_CMD_FR)) {
            if (KX_HW_ICH6_ResetPort(ctrl, p) == 4) {
                KX_HW_ICH6_FatalPortError(ctrl, p, "KX_HW_ICH6_ReInitDevHandle", __LINE__);
                continue;
            }
        }
        // Read again because the reset may have changed it. Clearing ALPE and ASP stops the HBA
        // from putting the link into a low-power state by itself, and the ICC value asks for an
        // active link.
        cmd = KX_HW_ICH6_ReadPort(port, KX_AHCI_PxCMD);
        cmd &= ~(KX_AHCI_CMD_ASP | KX_AHCI_CMD_ALPE | KX_AHCI_CMD_ICC_MASK);
        KX_HW_ICH6_WritePort(port, KX_AHCI_PxCMD, cmd | KX_AHCI_CMD_ICC_ACTIVE);
    }
    KX_HW_ICH6_DisableInterrupts(ctrl, -1);
    KX_HW_ICH6_ClearPortErrors(ctrl, -1);
    KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_GHC, KX_HW_ICH6_ReadHba(ctrl, KX_AHCI_GHC) | KX_AHCI_GHC_AE);
    // Turns command completion coalescing off, so that completions are not held back to be
    // reported in groups.
    KX_HW_ICH6_WriteHba(ctrl, KX_AHCI_CCC_CTL, 0);
    // Outside dump mode the interrupts are still disabled when this returns.
    if (KX_DumpMode != 0) {
        KX_HW_ICH6_EnableInterrupts(ctrl, -1);
    }
    return 1;
}

// Carves the DMA memory into one region per port and fills the slot pools. Success is remembered
// in MemoryReady and later calls return at once; after a failure the next call lays everything out
// again. One refused port makes the whole call return 0, though the loop still visits the others.
uint32_t KX_HW_ICH6_SetupMemory(KX_HW_ICH6_CONTROLLER* ctrl)
{
    if (ctrl->MemoryReady == 1) {
        return 1;
    }
    ctrl->Tick = 1;
    ctrl->Seconds = 1;
    const uint32_t slots = ctrl->SlotCount;
    const uint32_t dump = KX_DumpMode != 0 ? 1 : 0;
    // Regions are spaced for SlotsPerPort, as in the size asked for at registration, even when the
    // HBA offers fewer slots; only the pools use the smaller count.
    const uint32_t regionSize = KX_HW_ICH6_PortRegionSize(KX_HW_ICH6_SlotsPerPort, dump);
    const uint32_t dmaSize = KX_HW_ICH6_PortDmaSize(KX_HW_ICH6_SlotsPerPort, dump);
    // Pools belong to the private area, whose number never changes while slots move.
    uint32_t index = ctrl->Adapter.Common != nullptr ? ctrl->Adapter.Common->AreaIndex : 0;
    if (index >= KX_HW_MAX_CONTROLLERS) {
        index = KX_HW_MAX_CONTROLLERS - 1;
    }
    uint8_t* base = reinterpret_cast<uint8_t*>(ctrl->Adapter.DmaBase);
    uint8_t* scratch = nullptr;
    uint64_t scratchPhys = 0;
    uint8_t* start =
        reinterpret_cast<uint8_t*>(KX_HW_ICH6_RoundUp64(reinterpret_cast<uint64_t>(base), 1024));
    if (dump) {
        scratch = start;
        uint32_t length = 0;
        // All ports share this scratch as their data buffer in dump mode. If its physical run is
        // too short, scratchPhys becomes 0 and every port is refused below.
        scratchPhys = GetPhysAddr(nullptr, scratch, &length, KX_HW_ICH6_DUMP_SCRATCH_SIZE);
        if (length < KX_HW_ICH6_DUMP_SCRATCH_SIZE) {
            scratchPhys = 0;
        }
        start = reinterpret_cast<uint8_t*>(KX_HW_ICH6_RoundUp64(
            reinterpret_cast<uint64_t>(scratch + KX_HW_ICH6_DUMP_SCRATCH_SIZE), 1024));
    }
    const bool wide = (ctrl->Capabilities & KX_ICH6_CAP_S64A) != 0;
    uint32_t result = 1;
    uint8_t* region = start;
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        KX_HW_ICH6_PORT* port = &ctrl->Port[p];
        KX_HW_ICH6_SLOT_POOL* pool = &KX_HW_ICH6_SlotPools[index][p];
        ctrl->SlotPool[p] = pool;
        port->PortNumber = p;
        std::memset(region, 0, regionSize);
        // With 32 slots the command list takes bytes 0 to 1023, the tables start at 1024, the FIS
        // area at 33792, the data buffer at 34048 and, outside dump mode, the PRD pointers at
        // 35072. The steps to 256 add nothing while the slot count is a multiple of 8;
        // PortRegionSize has no term for such padding.
        const uint32_t tablesOffset = KX_HW_ICH6_RoundUp(KX_HW_ICH6_SlotsPerPort * 32, 256);
        const uint32_t fisOffset =
            KX_HW_ICH6_RoundUp(tablesOffset + KX_HW_ICH6_SlotsPerPort * 1024, 256);
        port->CommandList = reinterpret_cast<KX_AHCI_COMMAND_HEADER*>(region);
        port->CommandTables = reinterpret_cast<KX_AHCI_COMMAND_TABLE*>(region + tablesOffset);
        port->ReceivedFis = reinterpret_cast<KX_AHCI_RECEIVED_FIS*>(region + fisOffset);
        port->DataBuffer = dump ? scratch : region + fisOffset + 256;
        port->PrdPointers =
            reinterpret_cast<uint64_t*>(region + fisOffset + 256 + (dump ? 0 : 1024));
        uint32_t length = 0;
        const uint64_t phys = GetPhysAddr(nullptr, region, &length, dmaSize);
        // The HBA needs the area in one physical run and, without 64-bit addressing, wholly below
        // 4 GB. A run of 35072 bytes at 0xFFFF8000 would end at 0x100000900 and is refused then.
        const bool accepted = phys != 0 && (wide || phys + dmaSize <= (1ull << 32)) &&
                              length >= dmaSize && (!dump || scratchPhys != 0);
        if (accepted) {
            port->CommandListPhys = phys;
            port->CommandTablesPhys = phys + tablesOffset;
            port->ReceivedFisPhys = phys + fisOffset;
            port->DataBufferPhys = dump ? scratchPhys : port->ReceivedFisPhys + 256;
            std::memset(pool, 0, sizeof(*pool));
            pool->Count = slots;
            pool->Top = slots - 1;
            for (uint32_t j = 0; j < slots; j++) {
                KX_HW_ICH6_SLOT* slot = &pool->Slot[j];
                // Filled in reverse, so Stack[Top] is slot 0 and the last slot lies at the bottom:
                // with 32 slots, Stack[31] holds tag 0 and Stack[0] tag 31.
                pool->Stack[slots - 1 - j] = slot;
                slot->SlotFlags = 0;
                slot->Table = &port->CommandTables[j];
                slot->Prd = slot->Table->Prd;
                // The PRD table starts 0x80 bytes into each 1024-byte command table, so slot 3 has
                // it at 3 * 1024 + 128 = 3200 bytes from the first table.
                const uint64_t prdPhys = port->CommandTablesPhys + 1024ull * j + 0x80;
                slot->PrdPhysLow = static_cast<uint32_t>(prdPhys);
                slot->PrdPhysHigh = static_cast<uint32_t>(prdPhys >> 32);
                slot->PrdPointers = port->PrdPointers + 56 * j;
                slot->Tag = j;
                // A free slot carries this marker rather than null, because a busy slot with a
                // null Ioc belongs to a polled command.
                slot->Ioc = reinterpret_cast<KX_IOC*>(static_cast<uintptr_t>(KX_HW_ICH6_FREE_TAG));
            }
        } else {
            port->CommandListPhys = 0;
            port->ReceivedFisPhys = 0;
            port->DataBufferPhys = 0;
            ctrl->PortState[p] = KX_ICH6_PORT_EMPTY;
            KX_HW_ICH6_Event(1060, KX_HW_ICH6_ControllerIndex(ctrl), p);
            result = 0;
        }
        region = reinterpret_cast<uint8_t*>(
            KX_HW_ICH6_RoundUp64(reinterpret_cast<uint64_t>(region + regionSize), 1024));
    }
    ctrl->FirmwareBuffer = nullptr;
    ctrl->FirmwareBufferPhys = 0;
    if (result == 1 && !dump) {
        // Placed after PORTS_HANDLED regions rather than PortCount, which matches
        // ControllerMemorySize. Dump mode reserves no room for it.
        uint8_t* firmware = reinterpret_cast<uint8_t*>(KX_HW_ICH6_RoundUp64(
            reinterpret_cast<uint64_t>(start + KX_HW_ICH6_PORTS_HANDLED *
                                                   KX_HW_ICH6_RoundUp(regionSize, 1024)),
            1024));
        ctrl->FirmwareBuffer = firmware;
        uint32_t length = 0;
        const uint64_t phys =
            GetPhysAddr(nullptr, firmware, &length, KX_HW_ICH6_FIRMWARE_BUFFER_SIZE);
        if (phys != 0 && (wide || phys + KX_HW_ICH6_FIRMWARE_BUFFER_SIZE <= (1ull << 32)) &&
            length >= KX_HW_ICH6_FIRMWARE_BUFFER_SIZE) {
            // Refusal leaves the physical address 0 and does not change the result: the ports can
            // still start.
            ctrl->FirmwareBufferPhys = phys;
        }
    }
    // The common layer stages drive images straight into this buffer: it is registered where
    // it is made, and only when the drive can reach it.
    if (ctrl->Adapter.Common != nullptr) {
        const bool usable = ctrl->FirmwareBuffer != nullptr && ctrl->FirmwareBufferPhys != 0;
        ctrl->Adapter.Common->DriveFirmwareBuffer = usable ? ctrl->FirmwareBuffer : nullptr;
        ctrl->Adapter.Common->DriveFirmwareSize = usable ? KX_HW_ICH6_FIRMWARE_BUFFER_SIZE : 0;
    }
    ctrl->MemoryReady = result;
    return result;
}

// Returns null until the port's thresholds have been read. The pointer leads into the controller's
// own storage, so the caller must not free it.
const uint8_t* KX_HW_ICH6_SmartThresholdsOf(void* context, uint32_t port)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (port >= KX_HW_ICH6_MAX_PORTS || ctrl->SmartThresholdsRead[port] == 0) {
        return nullptr;
    }
    return ctrl->SmartThresholds[port];
}

// Hands out the address of the live field, so a write through it changes the controller's state.
// The port count is answered before the range check and ignores port; an unknown selector gives
// null.
uint32_t* KX_HW_ICH6_PortWord(void* context, uint32_t port, uint32_t which)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    if (which == KX_HW_PORT_WORD_PORT_COUNT) {
        return &ctrl->PortCount;
    }
    if (port >= KX_HW_ICH6_MAX_PORTS) {
        return nullptr;
    }
    switch (which) {
    case KX_HW_PORT_WORD_STATE:
        return &ctrl->PortState[port];
    case KX_HW_PORT_WORD_CAPABILITY:
        return &ctrl->Device[port].FeatureFlags;
    case KX_HW_PORT_WORD_CAPABILITY2:
        return &ctrl->Device[port].SmartFlags;
    case KX_HW_PORT_WORD_POLLED_NOT_SENT:
        return &ctrl->PolledNotSent[port];
    }
    return nullptr;
}

void KX_HW_ICH6_AbortAll(void* context, uint32_t status)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        // Requests already in a slot end with KX_STATUS_IO_ERROR whatever status says, as the
        // retry argument is 0. The status passed in goes to the start queue flush.
        KX_FlushCommandQueue(ctrl, p, 0, ctrl->SlotCount);
        KX_HW_ICH6_FlushStartQueue(ctrl, p, status);
        // Cleared after the flush, which uses these fields as it takes each slot. This also drops
        // the bits of polled commands, whose slots the flush leaves to their pollers.
        ctrl->Port[p].Issued = 0;
        ctrl->PortNcqIssued[p] = 0;
        ctrl->Port[p].OrderedCount = 0;
        ctrl->Port[p].OrderedActive = 0;
        ctrl->Port[p].AloneCount = 0;
    }
}

// SetupMemory is not called: the pools and DMA addresses from the first start are used again.
void KX_HW_ICH6_Reinitialize(void* context)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    KX_HW_ICH6_ReInitDevHandle(ctrl);
    KX_HW_ICH6_BringUpPorts(ctrl);
    for (uint32_t p = 0; p < ctrl->PortCount; p++) {
        if (KX_HW_ICH6_PortImplemented(ctrl, p)) {
            // Bringing a link up can itself set error bits, so they are cleared once more
            // afterwards.
            KX_HW_ICH6_ClearPortErrors(ctrl, static_cast<int32_t>(p));
        }
    }
}
