// The AHCI family: chipset SATA controllers driven through their AHCI registers, command lists,
// FIS areas and PRD tables. Records of the hardware (pinned to the standards' layouts) and of
// the driver (controller, port, slot, device), and the routines every file of the family uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmn/kx_hw_cmn.h"
#include "kx_ioc.h"
#include "kx_miniport_services.h"

// ---------------------------------------------------------------------------------------
// HBA registers (AHCI 1.3 section 3.1, generic host control)

constexpr uint32_t KX_AHCI_CAP = 0x00;
constexpr uint32_t KX_AHCI_GHC = 0x04;
constexpr uint32_t KX_AHCI_IS = 0x08;
constexpr uint32_t KX_AHCI_PI = 0x0C;
constexpr uint32_t KX_AHCI_CCC_CTL = 0x14;
// Enclosure management (AHCI 1.3 section 12.2): where the message buffer lies, and its control.
constexpr uint32_t KX_AHCI_EM_LOC = 0x1C;
constexpr uint32_t KX_AHCI_EM_CTL = 0x20;
constexpr uint32_t KX_AHCI_EM_CTL_TM = 0x100; // transmit message
constexpr uint32_t KX_AHCI_EM_CTL_SUPP_LED = 0x10000;
constexpr uint32_t KX_AHCI_EM_LED_MESSAGE = 4 << 8; // header: a 4-byte LED message (12.2.1)
constexpr uint32_t KX_AHCI_PORT_BASE = 0x100;
constexpr uint32_t KX_AHCI_PORT_STRIDE = 0x80;

constexpr uint32_t KX_AHCI_GHC_HR = 0x1;
constexpr uint32_t KX_AHCI_GHC_IE = 0x2;
constexpr uint32_t KX_AHCI_GHC_AE = 0x80000000;

constexpr uint32_t KX_AHCI_CAP_NP_MASK = 0x1F;
constexpr uint32_t KX_AHCI_CAP_NCS_SHIFT = 8;
constexpr uint32_t KX_AHCI_CAP_NCS_MASK = 0x1F;

// Port registers (AHCI 1.3 section 3.3), as offsets into the port's block.
constexpr uint32_t KX_AHCI_PxCLB = 0x00;
constexpr uint32_t KX_AHCI_PxCLBU = 0x04;
constexpr uint32_t KX_AHCI_PxFB = 0x08;
constexpr uint32_t KX_AHCI_PxFBU = 0x0C;
constexpr uint32_t KX_AHCI_PxIS = 0x10;
constexpr uint32_t KX_AHCI_PxIE = 0x14;
constexpr uint32_t KX_AHCI_PxCMD = 0x18;
constexpr uint32_t KX_AHCI_PxTFD = 0x20;
constexpr uint32_t KX_AHCI_PxSIG = 0x24;
constexpr uint32_t KX_AHCI_PxSSTS = 0x28;
constexpr uint32_t KX_AHCI_PxSCTL = 0x2C;
constexpr uint32_t KX_AHCI_PxSERR = 0x30;
constexpr uint32_t KX_AHCI_PxSACT = 0x34;
constexpr uint32_t KX_AHCI_PxCI = 0x38;

// PxCMD (section 3.3.7).
constexpr uint32_t KX_AHCI_CMD_ST = 0x1;
constexpr uint32_t KX_AHCI_CMD_SUD = 0x2;
constexpr uint32_t KX_AHCI_CMD_FRE = 0x10;
constexpr uint32_t KX_AHCI_CMD_CCS_SHIFT = 8;
constexpr uint32_t KX_AHCI_CMD_CCS_MASK = 0x1F;
constexpr uint32_t KX_AHCI_CMD_FR = 0x4000;
constexpr uint32_t KX_AHCI_CMD_CR = 0x8000;
constexpr uint32_t KX_AHCI_CMD_ESP = 0x200000;
constexpr uint32_t KX_AHCI_CMD_ALPE = 0x4000000;
constexpr uint32_t KX_AHCI_CMD_ASP = 0x8000000;
constexpr uint32_t KX_AHCI_CMD_ICC_MASK = 0xF0000000;
constexpr uint32_t KX_AHCI_CMD_ICC_ACTIVE = 0x10000000;

// PxIS (section 3.3.5).
constexpr uint32_t KX_AHCI_IS_DHRS = 0x1;
constexpr uint32_t KX_AHCI_IS_PSS = 0x2;
constexpr uint32_t KX_AHCI_IS_SDBS = 0x8;
constexpr uint32_t KX_AHCI_IS_UFS = 0x10;
constexpr uint32_t KX_AHCI_IS_PCS = 0x40;
constexpr uint32_t KX_AHCI_IS_PRCS = 0x400000;
constexpr uint32_t KX_AHCI_IS_INFS = 0x4000000;
constexpr uint32_t KX_AHCI_IS_IFS = 0x8000000;
constexpr uint32_t KX_AHCI_IS_HBDS = 0x10000000;
constexpr uint32_t KX_AHCI_IS_HBFS = 0x20000000;
constexpr uint32_t KX_AHCI_IS_TFES = 0x40000000;
constexpr uint32_t KX_AHCI_IS_OFS = 0x1000000;

// Interrupts the driver enables on a port.
constexpr uint32_t KX_AHCI_PORT_INTERRUPTS = 0x7D40005B;
// Write-one-to-clear of every defined SError bit.
constexpr uint32_t KX_AHCI_SERR_ALL = 0x07FF0F03;
constexpr uint32_t KX_AHCI_SERR_ERR_M = 0x2;
constexpr uint32_t KX_AHCI_SERR_ERR_P = 0x400;
constexpr uint32_t KX_AHCI_SERR_DIAG_N_X = 0x04010000;
// SError C and P errors, CRC and handshake diagnostics: the link is marginal.
constexpr uint32_t KX_AHCI_SERR_LINK_ERRORS = 0x00600600;

// PxTFD (section 3.3.8).
constexpr uint32_t KX_AHCI_TFD_ERR = 0x01;
constexpr uint32_t KX_AHCI_TFD_ERR_SHIFT = 8; // PxTFD.ERR: the latest error register
constexpr uint32_t KX_AHCI_TFD_DRQ = 0x08;
constexpr uint32_t KX_AHCI_TFD_BSY = 0x80;

constexpr uint32_t KX_AHCI_ALL_ONES = 0xFFFFFFFF;
// PxSIG of a packet device.
constexpr uint32_t KX_AHCI_SIG_ATAPI = 0xEB14;

// ---------------------------------------------------------------------------------------
// Memory records the HBA reads and writes

// Command header (AHCI 1.3 section 4.2.2).
struct KX_AHCI_COMMAND_HEADER {
    uint32_t Dw0;   // CFL 4:0, A 5, W 6, P 7, R 8, B 9, C 10, PMP 15:12, PRDTL 31:16
    uint32_t Prdbc; // bytes transferred, written by the HBA
    uint32_t Ctba;  // command table base, 128-byte aligned
    uint32_t Ctbau;
    uint32_t Reserved[4];
};
static_assert(sizeof(KX_AHCI_COMMAND_HEADER) == 32);
static_assert(offsetof(KX_AHCI_COMMAND_HEADER, Prdbc) == 4);
static_assert(offsetof(KX_AHCI_COMMAND_HEADER, Ctba) == 8);

constexpr uint32_t KX_AHCI_HEADER_CFL5 = 5;
constexpr uint32_t KX_AHCI_HEADER_A = 0x20;
constexpr uint32_t KX_AHCI_HEADER_W = 0x40;
constexpr uint32_t KX_AHCI_HEADER_P = 0x80;
constexpr uint32_t KX_AHCI_HEADER_PRDTL_SHIFT = 16;

// Physical region descriptor (section 4.2.3.3): byte count is 22 bits, minus one, bit 0 set.
struct KX_AHCI_PRD {
    uint32_t Dba;
    uint32_t Dbau;
    uint32_t Reserved;
    uint32_t Dbc; // 21:0 byte count - 1, 31 interrupt on completion
};
static_assert(sizeof(KX_AHCI_PRD) == 16);
static_assert(offsetof(KX_AHCI_PRD, Dbc) == 12);

constexpr uint32_t KX_AHCI_PRD_MAX_BYTES = 0x400000; // 4 MiB, the 22-bit count
constexpr uint32_t KX_AHCI_PRD_ENTRIES = 56;
static_assert(KX_AHCI_PRD_ENTRIES == KX_HW_MAX_SG_ELEMENTS, "the core joins units within it");

// Host-to-device register FIS (SATA 3.x section 10.5.5).
struct KX_AHCI_H2D_FIS {
    uint8_t Type;  // 0x27
    uint8_t Flags; // bit 7 C: command
    uint8_t Command;
    uint8_t Features;
    uint8_t Lba0;
    uint8_t Lba1;
    uint8_t Lba2;
    uint8_t Device;
    uint8_t Lba3;
    uint8_t Lba4;
    uint8_t Lba5;
    uint8_t FeaturesExp;
    uint8_t Count;
    uint8_t CountExp;
    uint8_t Icc;
    uint8_t Control;
    uint32_t Auxiliary;
};
static_assert(sizeof(KX_AHCI_H2D_FIS) == 20);
static_assert(offsetof(KX_AHCI_H2D_FIS, Count) == 12);

constexpr uint8_t KX_AHCI_FIS_H2D = 0x27;
constexpr uint8_t KX_AHCI_FIS_C = 0x80;

// Device-to-host register FIS (section 10.5.6).
struct KX_AHCI_D2H_FIS {
    uint8_t Type; // 0x34
    uint8_t Flags;
    uint8_t Status;
    uint8_t Error;
    uint8_t Lba0;
    uint8_t Lba1; // LBA mid
    uint8_t Lba2; // LBA high
    uint8_t Device;
    uint8_t Lba3;
    uint8_t Lba4;
    uint8_t Lba5;
    uint8_t Reserved0;
    uint8_t Count;
    uint8_t CountExp;
    uint8_t Reserved1[6];
};
static_assert(sizeof(KX_AHCI_D2H_FIS) == 20);

// Received-FIS area (AHCI 1.3 section 4.2.1).
struct KX_AHCI_RECEIVED_FIS {
    uint8_t DmaSetup[28];
    uint8_t Reserved0[4];
    uint8_t PioSetup[20];
    uint8_t Reserved1[12];
    KX_AHCI_D2H_FIS Register;
    uint8_t Reserved2[4];
    uint8_t SetDeviceBits[8];
    uint8_t Unknown[64];
    uint8_t Reserved3[96];
};
static_assert(sizeof(KX_AHCI_RECEIVED_FIS) == 256);
static_assert(offsetof(KX_AHCI_RECEIVED_FIS, PioSetup) == 0x20);
static_assert(offsetof(KX_AHCI_RECEIVED_FIS, Register) == 0x40);
static_assert(offsetof(KX_AHCI_RECEIVED_FIS, SetDeviceBits) == 0x58);
static_assert(offsetof(KX_AHCI_RECEIVED_FIS, Unknown) == 0x60);

// Command table (section 4.2.3), sized for the driver's 56 PRD entries.
struct KX_AHCI_COMMAND_TABLE {
    uint8_t CommandFis[64];
    uint8_t AtapiCommand[16];
    uint8_t Reserved[48];
    KX_AHCI_PRD Prd[KX_AHCI_PRD_ENTRIES];
};
static_assert(sizeof(KX_AHCI_COMMAND_TABLE) == 1024);
static_assert(offsetof(KX_AHCI_COMMAND_TABLE, AtapiCommand) == 0x40);
static_assert(offsetof(KX_AHCI_COMMAND_TABLE, Prd) == 0x80);

// ATA commands the family sends.
constexpr uint8_t KX_ATA_READ_DMA_EXT = 0x25;
constexpr uint8_t KX_ATA_READ_LOG_EXT = 0x2F;
constexpr uint8_t KX_ATA_WRITE_DMA_EXT = 0x35;
constexpr uint8_t KX_ATA_WRITE_DMA_FUA_EXT = 0x3D;
constexpr uint8_t KX_ATA_READ_FPDMA = 0x60;
constexpr uint8_t KX_ATA_WRITE_FPDMA = 0x61;
constexpr uint8_t KX_ATA_DSM = 0x06;
constexpr uint8_t KX_ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t KX_ATA_PACKET = 0xA0;
constexpr uint8_t KX_ATA_IDENTIFY_PACKET = 0xA1;
constexpr uint8_t KX_ATA_SMART = 0xB0;
constexpr uint8_t KX_ATA_READ_DMA = 0xC8;
constexpr uint8_t KX_ATA_WRITE_DMA = 0xCA;
constexpr uint8_t KX_ATA_IDENTIFY = 0xEC;
constexpr uint8_t KX_ATA_SET_FEATURES = 0xEF;
constexpr uint8_t KX_ATA_WRITE_LOG_EXT = 0x3F;
constexpr uint8_t KX_ATA_WRITE_UNCORRECTABLE = 0x45;
constexpr uint8_t KX_ATA_ERROR_UNC = 0x40;

// ---------------------------------------------------------------------------------------
// Driver records

constexpr uint32_t KX_HW_ICH6_MAX_PORTS = 16;
constexpr uint32_t KX_HW_ICH6_PORTS_HANDLED = 8;
constexpr uint32_t KX_HW_ICH6_MAX_SLOTS = 32;
constexpr uint32_t KX_HW_ICH6_FREE_TAG = 0x0F2EE10C;

// Port states.
constexpr uint32_t KX_ICH6_PORT_EMPTY = 0;
constexpr uint32_t KX_ICH6_PORT_OTHER_DRIVE = 1;
constexpr uint32_t KX_ICH6_PORT_SPINUP = 2;
constexpr uint32_t KX_ICH6_PORT_READY = 3;
constexpr uint32_t KX_ICH6_PORT_INIT = 4;
constexpr uint32_t KX_ICH6_PORT_RECONNECT = 5;
constexpr uint32_t KX_ICH6_PORT_LINK_WAIT = 7;
constexpr uint32_t KX_ICH6_PORT_LINK_PRESENT = 8;
constexpr uint32_t KX_ICH6_PORT_IDENTIFY = 9;
constexpr uint32_t KX_ICH6_PORT_COMRESET_HELD = 10;
constexpr uint32_t KX_ICH6_PORT_COMRESET_RELEASED = 11;

// PortFlags.
constexpr uint32_t KX_ICH6_PORT_NEW_DEVICE = 0x1;
constexpr uint32_t KX_ICH6_PORT_INTERRUPTS_ON = 0x2;
constexpr uint32_t KX_ICH6_PORT_LINK_UP = 0x4;

// DeviceFlags.
constexpr uint32_t KX_ICH6_DEV_GEN1 = 0x1;
constexpr uint32_t KX_ICH6_DEV_GEN2 = 0x2;
constexpr uint32_t KX_ICH6_DEV_GEN3 = 0x4;
constexpr uint32_t KX_ICH6_DEV_PROBED = 0x100;
constexpr uint32_t KX_ICH6_DEV_NCQ = 0x200;
constexpr uint32_t KX_ICH6_DEV_ATAPI = 0x400;
constexpr uint32_t KX_ICH6_DEV_NON_ROTATING = 0x800;
constexpr uint32_t KX_ICH6_DEV_EXTERNAL = 0x1000;
constexpr uint32_t KX_ICH6_DEV_ATAPI_SIGNATURE = 0x40000;
constexpr uint32_t KX_ICH6_DEV_4K = 0x1000000;
constexpr uint32_t KX_ICH6_DEV_LOG99_MARK = 0x2000000;
constexpr uint32_t KX_ICH6_DEV_KNOWN = 0x07671F0F;

// FeatureFlags.
constexpr uint32_t KX_ICH6_FEAT_48BIT = 0x1;
constexpr uint32_t KX_ICH6_FEAT_NCQ = 0x4;
constexpr uint32_t KX_ICH6_FEAT_WRITE_CACHE = 0x20;
constexpr uint32_t KX_ICH6_FEAT_WRITE_CACHE_ON = 0x40;
constexpr uint32_t KX_ICH6_FEAT_LOOK_AHEAD = 0x80;
constexpr uint32_t KX_ICH6_FEAT_LOOK_AHEAD_ON = 0x100;
constexpr uint32_t KX_ICH6_FEAT_APM = 0x200;
constexpr uint32_t KX_ICH6_FEAT_APM_ON = 0x400;
constexpr uint32_t KX_ICH6_FEAT_AAM = 0x800;
constexpr uint32_t KX_ICH6_FEAT_AAM_ADJUSTED = 0x1000;
constexpr uint32_t KX_ICH6_FEAT_SMART = 0x4000;
constexpr uint32_t KX_ICH6_FEAT_WRITE_UNC = 0x8000;
constexpr uint32_t KX_ICH6_FEAT_6G = 0x10000;
// WRITE DMA FUA EXT is supported (IDENTIFY word 84 bit 6); above the reported 16 bits.
constexpr uint32_t KX_ICH6_FEAT_FUA = 0x20000;

// SmartFlags.
constexpr uint32_t KX_ICH6_SMART_SUPPORTED = 0x1;
constexpr uint32_t KX_ICH6_SMART_ENABLED = 0x2;
constexpr uint32_t KX_ICH6_SMART_ERROR_LOG = 0x4;
constexpr uint32_t KX_ICH6_SMART_SELF_TEST = 0x8;
constexpr uint32_t KX_ICH6_SMART_GP_LOG = 0x10;
constexpr uint32_t KX_ICH6_SMART_DATA_READ = 0x20;
constexpr uint32_t KX_ICH6_SMART_LOG_DIR = 0x40;
constexpr uint32_t KX_ICH6_SMART_AUTOSAVE = 0x800;
constexpr uint32_t KX_ICH6_SMART_POLL = 0x20000;
constexpr uint32_t KX_ICH6_SMART_EXCEEDED = 0x80000000;

// IOC flags the family reads (the core's names where it has them).
constexpr uint32_t KX_ICH6_IOC_ORDERED = KX_IOC_FLAG_HIGH_PRIORITY; // 0x200000
// Retried after a queued command failed that nothing could name: runs alone until it ends.
constexpr uint32_t KX_ICH6_IOC_ALONE = KX_IOC_FLAG_HW_ALONE;
constexpr uint32_t KX_ICH6_IOC_PASS_THROUGH_READ = KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_READ;
constexpr uint32_t KX_ICH6_HW_KIND_FIRMWARE = 3;

// Per-port device settings learnt from IDENTIFY and SMART.
struct KX_HW_ICH6_DEVICE {
    uint16_t AamLevel;
    uint16_t AamRecommended;
    uint16_t ApmLevel;
    uint16_t QueueDepth;
    uint32_t FeatureFlags;
    uint32_t SmartFlags;
    uint32_t SmartTried;
    uint16_t ShortSelfTestTime;
    uint16_t ExtendedSelfTestTime;
    uint16_t ConveyanceSelfTestTime;
    uint16_t OfflineCollectionTime;
};

struct KX_HW_ICH6_PORT {
    volatile uint32_t* Regs;
    uint32_t PortNumber;
    KX_AHCI_COMMAND_HEADER* CommandList;
    uint64_t CommandListPhys;
    uint32_t SpinupStartTick;
    uint32_t PhyResetTick;
    KX_AHCI_COMMAND_TABLE* CommandTables;
    uint64_t CommandTablesPhys;
    KX_AHCI_RECEIVED_FIS* ReceivedFis;
    uint64_t ReceivedFisPhys;
    uint32_t Issued;
    uint8_t* DataBuffer;
    uint64_t DataBufferPhys;
    uint64_t* PrdPointers;
    uint32_t OrderedCount;
    uint32_t OrderedActive;
    // Requests marked KX_ICH6_IOC_ALONE the port holds: in a slot or in its start queue. Counted
    // as StartIo takes one and dropped as it leaves either, whatever the route; one on its way
    // between (deferred, refused by the common layer) is not counted. While there are any, the
    // port runs one command at a time, so that a failure names its command even without the
    // NCQ error log.
    uint32_t AloneCount;
    uint32_t LedCode;
    uint32_t LedCounters[4];
    uint32_t LedSecond;
    uint64_t Capacity;
    uint64_t DriveId;
    char Model[40];
    char Serial[20];
    char Firmware[8];
    uint32_t PortFlags;
    uint32_t DeviceFlags;
    char Kind[8];
};

constexpr uint16_t KX_ICH6_SLOT_BUSY = 0x8000;

struct KX_HW_ICH6_SLOT {
    KX_AHCI_PRD* Prd;
    uint64_t* PrdPointers;
    uint32_t PrdPhysHigh;
    uint32_t PrdPhysLow;
    KX_IOC* Ioc; // null: internal command; KX_HW_ICH6_FREE_TAG while free
    uint32_t Tag;
    uint16_t PrdCount;
    uint16_t SlotFlags; // KX_ICH6_SLOT_BUSY
    uint32_t StartSecond;
    KX_AHCI_COMMAND_TABLE* Table;
};

struct KX_HW_ICH6_SLOT_POOL {
    KX_HW_ICH6_SLOT Slot[KX_HW_ICH6_MAX_SLOTS];
    KX_HW_ICH6_SLOT* Stack[KX_HW_ICH6_MAX_SLOTS];
    uint32_t Top;
    uint32_t Count; // slots this pool was built with (the HBA's command slots, at most S)
};

struct KX_HW_ICH6_CONTROLLER;
typedef void (*KX_HW_ICH6_CTRL_ROUTINE)(KX_HW_ICH6_CONTROLLER* ctrl);
typedef void (*KX_HW_ICH6_PORT_ROUTINE)(void* ctrl, int32_t port);

struct KX_HW_ICH6_CONTROLLER {
    KX_HW_START_QUEUE StartQueue[KX_HW_ICH6_MAX_PORTS];
    KX_HW_ICH6_SLOT_POOL* SlotPool[KX_HW_ICH6_MAX_PORTS];
    uint32_t PortState[KX_HW_ICH6_MAX_PORTS];
    uint32_t PortInFlight[KX_HW_ICH6_MAX_PORTS];
    uint32_t PortCountdown[KX_HW_ICH6_MAX_PORTS];
    uint32_t PortNcqIssued[KX_HW_ICH6_MAX_PORTS];
    // Set when the port's last polled command was not sent: its queued commands did not end
    // in time (a queued error waits for the port's recovery, which the polled command holds
    // off). Worth sending again later, unlike a command the drive failed.
    uint32_t PolledNotSent[KX_HW_ICH6_MAX_PORTS];
    KX_HW_ICH6_DEVICE Device[KX_HW_ICH6_MAX_PORTS];
    uint8_t SmartData[KX_HW_ICH6_MAX_PORTS][512];
    // The SMART attribute thresholds each port's drive gave at identification (READ
    // ATTRIBUTE THRESHOLDS), and whether it gave them.
    uint8_t SmartThresholds[KX_HW_ICH6_MAX_PORTS][512];
    uint8_t SmartThresholdsRead[KX_HW_ICH6_MAX_PORTS];
    // The first 256 bytes of each port's SMART log directory (log address 0), kept once read.
    uint8_t LogDirectory[KX_HW_ICH6_MAX_PORTS][256];
    uint32_t Tick;
    uint32_t Seconds;
    uint32_t InFlight;
    uint32_t PortCount;
    uint32_t MemoryReady;
    KX_HW_ADAPTER_DESC Adapter;
    KX_HW_ICH6_CTRL_ROUTINE HangCheck;
    KX_HW_ICH6_PORT_ROUTINE DisableInterruptsRoutine;
    // The number of command slots the HBA has (CAP.NCS + 1), bounded by S.
    uint32_t SlotCount;
    // The first start of an I/O has enabled the controller's interrupts.
    uint32_t InterruptsStarted;
    KX_HW_ICH6_PORT Port[KX_HW_ICH6_MAX_PORTS];
    volatile uint32_t* Hba;
    uint32_t RegisterBar;
    uint32_t Capabilities;
    uint32_t PortsImplemented;
    uint32_t LastInterruptStatus;
    // Set by a whole-controller disable once every port's PxIE and GHC.IE are clear, cleared
    // by whatever writes PxIE again: while set, disabling again has nothing to write.
    uint32_t InterruptsAllDisabled;
    uint8_t* FirmwareBuffer;
    uint64_t FirmwareBufferPhys;
};

// The common layer's static private areas hold the controller record.
static_assert(sizeof(KX_HW_ICH6_CONTROLLER) <= KX_HW_PRIVATE_AREA_SIZE);
static_assert(offsetof(KX_HW_ICH6_CONTROLLER, StartQueue) == 0);

// Capabilities bits (from CAP).
constexpr uint32_t KX_ICH6_CAP_SNCQ = 0x800;
constexpr uint32_t KX_ICH6_CAP_S64A = 0x1000;
constexpr uint32_t KX_ICH6_CAP_EMS = 0x2000;

// Where the family keeps its two pointers in an IOC's hardware area.
struct KX_HW_ICH6_IOC_AREA {
    KX_HW_ICH6_CONTROLLER* pController;
    KX_HW_ICH6_SLOT* pSlot;
};
static_assert(sizeof(KX_HW_ICH6_IOC_AREA) == 16);

inline KX_HW_ICH6_IOC_AREA* KX_HW_ICH6_IocArea(KX_IOC* ioc)
{
    return static_cast<KX_HW_ICH6_IOC_AREA*>(ioc->pExtension);
}

// ---------------------------------------------------------------------------------------
// Globals

// S: command slots per port, 32 normally and 2 in dump mode; fixed before registration.
extern uint32_t KX_HW_ICH6_SlotsPerPort;
extern KX_HW_ICH6_SLOT_POOL KX_HW_ICH6_SlotPools[67][KX_HW_ICH6_MAX_PORTS];
extern uint32_t KX_HW_ICH6_HangRecovery;
extern uint16_t KX_HW_ICH6_LastVendorId;
extern uint32_t KX_HW_ICH6_PrimaryClaimed;
extern uint8_t KX_HW_ICH6_DumpScratch[0x4000];

constexpr uint32_t KX_HW_ICH6_FIRMWARE_BUFFER_SIZE = 3u << 20;
constexpr uint32_t KX_HW_ICH6_DUMP_SCRATCH_SIZE = 0x4000;

// ---------------------------------------------------------------------------------------
// Family (registration and controller start)

void KX_HW_ICH6_Register(KX_HW_CONTROLLER_FAMILY* family);
uint32_t KX_HW_ICH6_InitController(KX_HW_ADAPTER_DESC* adapter);
void KX_HW_ICH6_AbortAll(void* ctrl, uint32_t status);
uint32_t* KX_HW_ICH6_PortWord(void* ctrl, uint32_t port, uint32_t which);
// The port's SMART threshold sector, or null when its drive gave none.
const uint8_t* KX_HW_ICH6_SmartThresholdsOf(void* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_ReInitDevHandle(KX_HW_ICH6_CONTROLLER* ctrl);
uint32_t KX_HW_ICH6_SetupMemory(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_Reinitialize(void* ctrl);
void* KX_HW_ICH6_GetDeviceHandle(void* ctrl);
// Port region sizes for S slots (outside and inside dump mode).
uint32_t KX_HW_ICH6_PortRegionSize(uint32_t slots, uint32_t dumpMode);
uint32_t KX_HW_ICH6_ControllerMemorySize(uint32_t slots, uint32_t dumpMode);

// Identity.
void KX_HW_ICH6_BuildIdentity(void);
void KX_HW_ICH6_TakeIdentity(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ADAPTER_DESC* adapter);
uint8_t KX_HW_ICH6_FlashReadByte(void* ctrl, uint32_t position);
void KX_HW_ICH6_FlashWriteByte(void* ctrl, uint32_t position, uint8_t value);
uint32_t KX_HW_ICH6_OneWireRead(void* ctrl);
void KX_HW_ICH6_OneWireWrite(void* ctrl, uint32_t level);
uint32_t KX_HW_ICH6_ReadSerialNumber(KX_HW_CommonCtrlInfo* controller, uint8_t* out8);
void KX_HW_ICH6_GetIdentity(void* ctrl, void* out);
void KX_HW_ICH6_QueryInfo(void* ctrl, uint32_t type, uint8_t* out);
extern char KX_HW_ICH6_ModelName[32];

// Port control.
uint32_t KX_HW_ICH6_ReadPort(KX_HW_ICH6_PORT* port, uint32_t reg);
void KX_HW_ICH6_WritePort(KX_HW_ICH6_PORT* port, uint32_t reg, uint32_t value);
uint32_t KX_HW_ICH6_ReadHba(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t reg);
void KX_HW_ICH6_WriteHba(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t reg, uint32_t value);
bool KX_HW_ICH6_PortImplemented(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
bool KX_HW_ICH6_LinkPresent(KX_HW_ICH6_PORT* port);
void KX_HW_ICH6_DisableInterrupts(void* ctrl, int32_t port);
void KX_HW_ICH6_EnableInterrupts(void* ctrl, int32_t port);
uint32_t KX_HW_ICH6_IsOurInterrupt(void* ctrl, uint32_t claimedSoFar);
uint32_t KX_HW_ICH6_StopAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_StopCommandEngine(KX_HW_ICH6_PORT* port);
uint32_t KX_HW_ICH6_RestartAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_ComReset(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_ResetPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_HardReset(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_CheckPortPresence(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_RestartPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_ClearPortErrors(KX_HW_ICH6_CONTROLLER* ctrl, int32_t port);
uint32_t KX_HW_ICH6_BringUpPorts(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_ReconnectAndReInitPort(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_ReinitPortFlush(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_StartAHCI(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_GlobalPciError(KX_HW_ICH6_CONTROLLER* ctrl, const char* name, uint32_t line);
void KX_HW_ICH6_FatalPortError(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, const char* name,
                               uint32_t line);
uint32_t KX_HW_ICH6_ControllerIndex(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_Event(uint16_t code, uint32_t argument1, uint32_t argument2);
// Through the core's print slot (which prints nothing), when the core is there.
void KX_HW_ICH6_Print(const char* text);

// Device identification and polled commands.
void KX_HW_ICH6_InitAndSpinup(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_IdentifyCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint32_t timeout);
void KX_HW_ICH6_IdentifyDevice(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
uint32_t KX_HW_ICH6_ReadLogExt(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint8_t logAddress);
uint32_t KX_HW_ICH6_PolledCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint8_t command,
                                  uint16_t features, uint16_t count, const uint8_t lba[6],
                                  uint8_t device, uint32_t useBuffer);
uint32_t KX_HW_ICH6_PolledSimpleCommand(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port,
                                        uint8_t features, uint8_t count, uint8_t lbaLow,
                                        uint8_t lbaMid, uint8_t lbaHigh);
uint32_t KX_HW_ICH6_AtaCommand(void* ctrl, void* port, uint32_t code, uint32_t count,
                               uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
uint32_t KX_HW_ICH6_AtaCommandData(void* ctrl, void* port, uint32_t code, uint32_t features,
                                   uint32_t count, uint32_t lbaLow, uint32_t lbaMid,
                                   uint32_t lbaHigh);
uint32_t KX_HW_ICH6_ReadLogExtSlot(void* ctrl, void* port, uint32_t pages, uint32_t logAddress,
                                   uint32_t zero, void* buffer);
void KX_HW_ICH6_ReportDrives(void* ctrl, KX_HW_DRIVE_INFO* drives, void* otherDevices);
bool KX_HW_ICH6_WaitNotBusy(KX_HW_ICH6_PORT* port, uint32_t polls, uint32_t interval);
// IDENTIFY data checks: the integrity word and the sizes a drive reports.
bool KX_HW_ICH6_IdentifyDataValid(const uint16_t* words, bool atapi);

// Device timer.
void KX_HW_ICH6_CheckDeviceTimer(void* ctrl);
void KX_HW_ICH6_CheckDeviceSpinupDone(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_ReconnectPort(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_SmartPoll(KX_HW_ICH6_CONTROLLER* ctrl);
void KX_HW_ICH6_HangTimer(KX_HW_ICH6_CONTROLLER* ctrl);

// Command slots and I/O start.
KX_HW_ICH6_SLOT* KX_HW_ICH6_GetSlot(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint32_t reserved);
void KX_HW_ICH6_FreeSlot(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, KX_HW_ICH6_SLOT* slot);
void KX_HW_ICH6_StartIo(void* ctrl, void* port, KX_IOC* ioc);
uint32_t KX_HW_ICH6_BuildCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_SLOT* slot, uint32_t port,
                                 KX_IOC* ioc, uint32_t countField);
uint32_t KX_HW_ICH6_BuildPioCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_SLOT* slot,
                                    uint32_t port, KX_IOC* ioc);
uint32_t KX_BuildPRDTable(KX_IOC* ioc, KX_HW_ICH6_SLOT* slot, uint32_t sectorSize);
uint8_t* KX_GetSgEntry(KX_IOC* ioc, uint32_t byteOffset, uint32_t* length);
// A request ending in the family gives back the port's ordered hold and its run-alone mark
// (its AloneCount share went as it left its slot or the start queue).
void KX_HW_ICH6_ReleaseHolds(KX_HW_ICH6_PORT* port, KX_IOC* ioc);
// A run-alone request leaving the port's slot or start queue: its share of AloneCount goes.
void KX_HW_ICH6_DropAlone(KX_HW_ICH6_PORT* port, const KX_IOC* ioc);
// The next request of the port's start queue, taken off to be started again (or null).
KX_IOC* KX_HW_ICH6_TakeNextStart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
// Ends every request of the port's start queue with the status.
void KX_HW_ICH6_FlushStartQueue(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint32_t status);
// Counts again the run-alone requests the port holds, after its bookkeeping was reset.
void KX_HW_ICH6_RecountAlone(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
bool KX_HW_ICH6_IsPassThrough(const KX_IOC* ioc);
bool KX_HW_ICH6_IsFirmware(const KX_IOC* ioc);

// Interrupts, completion and recovery.
void KX_HW_ICH6_ProcessInterrupt(void* ctrl);
uint32_t KX_HW_ICH6_WaitCommandComplete(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port,
                                        KX_HW_ICH6_SLOT* slot, uint32_t timeout, uint32_t issue);
void KX_HW_ICH6_CompleteDone(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t ci,
                             uint32_t sact);
void KX_HW_ICH6_CompleteFailedAtapi(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port,
                                    uint32_t ci);
void KX_HW_ICH6_RecoverPort(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, int32_t slot);
void KX_HW_ICH6_RetryCommands(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t mask);
void KX_HW_ICH6_AbortCommand(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, uint32_t mask,
                             uint32_t countEveryRetry);
void KX_HW_ICH6_FailSlot(KX_HW_ICH6_CONTROLLER* ctrl, KX_HW_ICH6_PORT* port, KX_HW_ICH6_SLOT* slot);
void KX_HW_ICH6_LogIocError(KX_IOC* ioc, uint32_t port, uint32_t controllerIndex);
void KX_FlushCommandQueue(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port, uint32_t retry,
                          uint32_t slots);
void KX_CompleteNextStart(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
void KX_HW_ICH6_PortQueryEntry(void* ctrl, void* port, const uint32_t* led, uint32_t subCode);

// Drive events.
void KX_HW_ICH6_InjectError(KX_IOC* ioc, uint32_t port, uint32_t controllerIndex);
void KX_LogEvent1166(uint32_t driveSlot);
void KX_LogIocEvent(uint16_t eventCode, KX_IOC* ioc);
// The common layer's drive record of a port (null before the common layer knows the controller).
KX_HW_DRIVE_INFO* KX_HW_ICH6_DriveInfo(KX_HW_ICH6_CONTROLLER* ctrl, uint32_t port);
