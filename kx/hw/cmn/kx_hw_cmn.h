// The common controller layer: the controller families and the controller table, the
// drive table the core addresses drives by, the per-port start queues of the families, the
// deferred-work lists, and the routines the miniport and the controller families call.
//
// Included as "cmn/kx_hw_cmn.h" by kx/hw/ich6, kx/hw/nvme and kx/win.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_hw_services.h"
#include "kx_ioc.h"
#include "kx_miniport_services.h"

struct KX_DEVICE_EXTENSION;
struct KX_HW_CommonCtrlInfo;
struct KX_HW_ADAPTER_DESC;
struct KX_HW_DRIVE_INFO;

// ---------------------------------------------------------------------------------------
// Sizes and codes

constexpr uint32_t KX_HW_FAMILY_RECORDS = 7;
constexpr uint32_t KX_HW_FAMILY_CODES = 8;
constexpr uint32_t KX_HW_PORTS_PER_CONTROLLER = 16;
constexpr uint32_t KX_HW_OTHER_DEVICES_PER_CONTROLLER = 4;
constexpr uint32_t KX_HW_OTHER_DEVICE_ROWS = 12;
constexpr uint32_t KX_HW_OPTICAL_ENTRIES = 8;
// Bytes of each static private area; a family whose controller record is larger is refused.
constexpr uint32_t KX_HW_PRIVATE_AREA_SIZE = 0x10000;
// KX_HW_CMN_FindControllerIndex's answer when no controller matches.
constexpr uint32_t KX_HW_NO_CONTROLLER = 255;
// Row number of KX_ControllerMatchTable meaning "no row".
constexpr uint32_t KX_HW_NO_MATCH_ROW = 90;
// The management packet of the controller layer and the drive command buffer.
constexpr uint32_t KX_HW_MGMT_PACKET_SIZE = 1024;
constexpr uint32_t KX_HW_MGMT_REQUEST_SIZE = 0x4000;
constexpr uint32_t KX_HW_DRIVE_COMMAND_BUFFER_SIZE = 0x4000;
// Firmware frames.
constexpr uint32_t KX_HW_FW_FRAME_SIZE = 4096;
// The AHCI family's drive firmware buffer.
constexpr uint32_t KX_HW_DRIVE_FIRMWARE_BUFFER_SIZE = 3u * 1024u * 1024u;
// A drive firmware IOC counts its image in the 512-byte blocks of DOWNLOAD MICROCODE, on drives
// of either sector size; an image is a whole number of them.
constexpr uint32_t KX_HW_FIRMWARE_BLOCK = 512;

// Adapter kinds; also the controller's bus type.
constexpr uint32_t KX_HW_ADAPTER_SATA = 1;
constexpr uint32_t KX_HW_ADAPTER_NVME = 2;

// Family codes of KX_ControllerMatchTable rows.
constexpr uint32_t KX_HW_FAMILY_CODE_AHCI = 15;
constexpr uint32_t KX_HW_FAMILY_CODE_NVME = 22;

// KX_HW_CommonCtrlInfo.State markers.
constexpr uint32_t KX_CTRL_ADDED = 0x22339A6B;
constexpr uint32_t KX_CTRL_STARTED = 0x33FC3EDA;
constexpr uint32_t KX_CTRL_REMOVED = 0x44554C9E;
constexpr uint32_t KX_CTRL_GONE = 0x66775D7C;

// KX_HW_ADAPTER_DESC.Flags.
constexpr uint32_t KX_HW_ADAPTER_FLAG_BIT0 = 0x1;
constexpr uint32_t KX_HW_ADAPTER_FLAG_PRIMARY = 0x2;
constexpr uint32_t KX_HW_ADAPTER_FLAG_4 = 0x4;
constexpr uint32_t KX_HW_ADAPTER_FLAG_NUMBERED = 0x80; // ControllerNumber holds the number
constexpr uint32_t KX_HW_ADAPTER_FLAG_DMA_ASSIGNED = 0x100;
constexpr uint32_t KX_HW_ADAPTER_FLAG_HOT_PLUGGED = 0x200;

// KX_HW_DRIVE_INFO.DriveState.
constexpr uint32_t KX_HW_DRIVE_ONLINE = 0x3000;
constexpr uint32_t KX_HW_DRIVE_OFFLINE = 0x3001;
constexpr uint32_t KX_HW_DRIVE_ATTENTION = 0x3002;
constexpr uint32_t KX_HW_DRIVE_UNSUPPORTED = 0x3004;

// KX_HW_DRIVE_INFO.DriveFlags.
constexpr uint32_t KX_HW_DRIVE_FLAG_SMART_LOGS = 0x10000; // the logs of 0x400F-0x4013 exist
constexpr uint32_t KX_HW_DRIVE_FLAG_OPTICAL = 0x40000;
constexpr uint32_t KX_HW_DRIVE_FLAG_NVME = 0x200000;
constexpr uint32_t KX_HW_DRIVE_FLAG_NAMESPACES = 0x400000;
constexpr uint32_t KX_HW_DRIVE_FLAG_MAKER = 0x2000000;
constexpr uint32_t KX_HW_DRIVE_FLAGS_NVME_SET = 0x4200010;

// Port capability word bits (the AHCI family's FeatureFlags; NVMe's first port word).
constexpr uint32_t KX_HW_CAP_48BIT = 0x1;
constexpr uint32_t KX_HW_CAP_WRITE_CACHE = 0x20;
constexpr uint32_t KX_HW_CAP_WRITE_CACHE_ON = 0x40;
constexpr uint32_t KX_HW_CAP_LOOK_AHEAD = 0x80;
constexpr uint32_t KX_HW_CAP_LOOK_AHEAD_ON = 0x100;
// Second capability word: the drive's attention was reported.
constexpr uint32_t KX_HW_CAP2_ATTENTION = 0x80000000;

// Port state words below this accept only LED commands.
constexpr uint32_t KX_HW_PORT_STATE_READY = 2;

// Most bytes a family's ReadIdentity writes (the record begins with the 32-byte name).
constexpr uint32_t KX_HW_IDENTITY_RECORD_SIZE = 256;

// Which word KX_HW_CONTROLLER_FAMILY.PortWord returns.
constexpr uint32_t KX_HW_PORT_WORD_STATE = 0;
constexpr uint32_t KX_HW_PORT_WORD_CAPABILITY = 1;
constexpr uint32_t KX_HW_PORT_WORD_CAPABILITY2 = 2;
constexpr uint32_t KX_HW_PORT_WORD_PORT_COUNT = 3; // port ignored
// Nonzero when the port's last polled command could not be sent for queued work; zero when
// the drive answered it.
constexpr uint32_t KX_HW_PORT_WORD_POLLED_NOT_SENT = 4;

// Start queue lists.
constexpr uint32_t KX_HW_START_LIST_HIGH = 2;
constexpr uint32_t KX_HW_START_LISTS = 3;
// A normal list holding more than this many IOCs makes new IOCs go to the other list.
constexpr uint32_t KX_HW_START_LIST_LIMIT = 12;

// ---------------------------------------------------------------------------------------
// The controller family record

typedef uint32_t (*KX_HW_INITIALIZE)(KX_HW_ADAPTER_DESC* adapter);
typedef void (*KX_HW_REPORT_DRIVES)(void* priv, KX_HW_DRIVE_INFO* drives, void* otherDevices);
typedef void (*KX_HW_START_IO)(void* priv, void* port, KX_IOC* ioc);
typedef void (*KX_HW_PRIVATE_ROUTINE)(void* priv);
typedef uint32_t (*KX_HW_IS_OUR_INTERRUPT)(void* priv, uint32_t claimedSoFar);
typedef void (*KX_HW_ABORT_ALL)(void* priv, uint32_t status);
typedef void (*KX_HW_PORT_INTERRUPTS)(void* priv, int32_t port); // -1: every port
typedef uint32_t (*KX_HW_ATA_COMMAND)(void* priv, void* port, uint32_t code, uint32_t a, uint32_t b,
                                      uint32_t c, uint32_t d);
typedef void* KX_HW_FLASH_ROUTINE;
typedef void (*KX_HW_FLASH_ACCESS_DONE)(void* priv, uint32_t row);
typedef void (*KX_HW_SET_STARTED)(void* priv, uint32_t started);
typedef void (*KX_HW_PORT_ROUTINE)(void* priv, uint32_t port);
typedef uint32_t (*KX_HW_ONE_WIRE_READ)(void* priv);
typedef void (*KX_HW_ONE_WIRE_WRITE)(void* priv, uint32_t level);
typedef uint32_t (*KX_HW_READ_SERIAL_NUMBER)(KX_HW_CommonCtrlInfo* controller, uint8_t* out8);
typedef uint32_t (*KX_HW_ATA_DATA_COMMAND)(void* priv, void* port, uint32_t command,
                                           uint32_t feature, uint32_t count, uint32_t lbaLow,
                                           uint32_t lbaMid, uint32_t lbaHigh);
typedef uint32_t (*KX_HW_READ_LOG_EXT)(void* priv, void* port, uint32_t pages, uint32_t logAddress,
                                       uint32_t zero, void* buffer);
typedef void (*KX_HW_BROADCAST_HOOK)(void* priv, uint32_t value);
typedef void (*KX_HW_SET_PORT_LEDS)(void* priv, void* port, const uint32_t* ledRecord,
                                    uint32_t subCode);
typedef void* (*KX_HW_GET_DEVICE_HANDLE)(void* priv);
typedef void (*KX_HW_QUERY_INFO)(void* priv, uint32_t type, uint8_t* out);
typedef void (*KX_HW_READ_IDENTITY)(void* priv, void* identityRecord);
typedef uint32_t* (*KX_HW_PORT_WORD)(void* priv, uint32_t port, uint32_t which);
typedef const uint8_t* (*KX_HW_SMART_THRESHOLDS)(void* priv, uint32_t port);
typedef uint32_t (*KX_HW_CONTROLLER_QUERY)(void* priv, uint32_t zero, void* inOut);

// VendorMode of the AHCI family on a vendor-0x8086 platform.
constexpr uint32_t KX_HW_VENDOR_MODE_8086 = 5;

// Registered by DriverEntry (the AHCI family) into KX_HW_FamilyTable. The slots are in the
// order the common layer's callers expect; a slot that may be empty is tested before use.
struct KX_HW_CONTROLLER_FAMILY {
    uint32_t FamilyCodes[KX_HW_FAMILY_CODES]; // 0 = empty entry
    uint32_t CodeList2[KX_HW_FAMILY_CODES];
    uint32_t CodeList3[KX_HW_FAMILY_CODES]; // the controller's Class
    uint32_t VendorMode;                    // KX_HW_VENDOR_MODE_8086, 0 vendor 0x1022
    uint32_t ControllerMemorySize;          // uncached DMA bytes per controller
    uint32_t ControllerExtensionSize;       // bytes of the family's private area
    uint32_t TimerPeriod;                   // DeviceTimer period in microseconds
    uint32_t IocAreaOffset;                 // offset of KX_HW_IOC_AREA in the platform area

    // 1. Builds the private area from the description; returns 1 when the controller
    //    answered and is usable, 0 when it is not (it is then not started).
    KX_HW_INITIALIZE Initialize;
    KX_HW_REPORT_DRIVES ReportDrives;       // 2
    KX_HW_START_IO StartIo;                 // 3
    KX_HW_PRIVATE_ROUTINE ProcessInterrupt; // 4
    KX_HW_IS_OUR_INTERRUPT IsOurInterrupt;  // 5
    // 6. Completes every command in flight and queued with the status (deletion, power
    //    cycle); may be empty when the family keeps nothing outstanding.
    KX_HW_ABORT_ALL AbortAll;
    KX_HW_PORT_INTERRUPTS DisableInterrupts; // 7
    KX_HW_PORT_INTERRUPTS EnableInterrupts;  // 8
    KX_HW_PRIVATE_ROUTINE DeviceTimer;       // 9, may be empty
    KX_HW_ATA_COMMAND AtaCommand;            // 10 (priv, port, code, 0, 0, 0, 0)
    KX_HW_FLASH_ROUTINE flashRdByte;         // 11-16: recorded, not called
    KX_HW_FLASH_ROUTINE flashWrByte;
    KX_HW_FLASH_ROUTINE SpiflashIdentify;
    KX_HW_FLASH_ROUTINE SpiflashSecErase;
    KX_HW_FLASH_ROUTINE flashSpiReadBuf;
    KX_HW_FLASH_ROUTINE flashSpiWriteBuf;
    KX_HW_FLASH_ACCESS_DONE FlashAccessDone;   // 17
    KX_HW_SET_STARTED SetStarted;              // 18
    KX_HW_PRIVATE_ROUTINE Reinitialize;        // 19
    KX_HW_PORT_ROUTINE DriveCommand400D;       // 20, may be empty
    KX_HW_ONE_WIRE_READ OneWireRead;           // 21
    KX_HW_ONE_WIRE_WRITE OneWireWrite;         // 22
    KX_HW_READ_SERIAL_NUMBER ReadSerialNumber; // 23, may be empty (identity 0)
    KX_HW_ATA_DATA_COMMAND AtaDataCommand;     // 24: data into KX_HW_DriveCommandBuffer
    KX_HW_READ_LOG_EXT ReadLogExt;             // 25, may be empty
    KX_HW_BROADCAST_HOOK BroadcastHook;        // 26, may be empty
    KX_HW_SET_PORT_LEDS SetPortLeds;           // 27, may be empty
    KX_HW_GET_DEVICE_HANDLE GetDeviceHandle;   // 28
    KX_HW_QUERY_INFO QueryInfo;                // 29
    KX_HW_READ_IDENTITY ReadIdentity;          // 30: record begins with the 32-byte name
    // 31. The port's state word, capability word, second capability word, or the port
    //     count (KX_HW_PORT_WORD_); null when the family has no such word.
    KX_HW_PORT_WORD PortWord;
    KX_HW_PORT_ROUTINE DriveCommand401D; // 32, may be empty
    KX_HW_PORT_ROUTINE DriveCommand401E; // 33, may be empty
    // 34. The port's 512-byte SMART threshold sector, or null.
    KX_HW_SMART_THRESHOLDS SmartThresholds;
    KX_HW_CONTROLLER_QUERY ControllerQuery; // 35, may be empty
};

// ---------------------------------------------------------------------------------------
// Adapter description (built by the miniport's discovery, copied into the controller)

struct KX_HW_ADAPTER_DESC {
    uint64_t DmaBase;    // controller's DMA share; 0 until final initialisation
    uint32_t FamilyCode; // 15 AHCI, 22 NVMe
    uint32_t SecondCode;
    void* PrivateArea;     // written by discovery
    uint64_t ControllerId; // written by discovery: 48-bit identity
    uint32_t Flags;        // KX_HW_ADAPTER_FLAG_
    char Name[32];
    uint8_t ControllerNumber; // with KX_HW_ADAPTER_FLAG_NUMBERED
    KX_DEVICE_EXTENSION* DeviceExtension;
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    KX_HW_CommonCtrlInfo* Common; // the adapter's record (inside the device extension)
    uint32_t MatchRow;            // KX_ControllerMatchTable row, 90 = none
    uint32_t DmaSize;             // written back by discovery
    uint32_t ExtensionSize;
    uint32_t IocAreaOffset;
    uint32_t AdapterKind; // KX_HW_ADAPTER_
    // The miniport's own fields.
    uint32_t BusNumber;
    uint32_t SlotNumber;
    uint32_t DeviceNumber;
    uint32_t FunctionNumber;
    uint32_t IdentityState;
    uint32_t FirmwareEligibility; // the match row's code; 9 = drive firmware allowed
    void* RangeAddress[6];        // mapped BARs
    uint32_t RangeFlags[6];       // bit 0 I/O space, bit 1 64-bit
    uint8_t PciConfig[256];
    void* NvmeController; // the NVMe driver's controller object (NVMe adapters)
};

// ---------------------------------------------------------------------------------------
// Drive records

// One per port of a controller (KX_HW_CommonCtrlInfo.Drives, index = port).
struct KX_HW_DRIVE_INFO {
    uint64_t DeviceId;
    uint64_t DriveCapacity; // sectors
    uint32_t Port;
    uint32_t DriveFlags; // KX_HW_DRIVE_FLAG_
    uint32_t Present;
    uint32_t Valid;
    uint32_t Reserved;
    uint32_t NeedsAttention;
    void* PortRecord;
    uint32_t DriveState; // KX_HW_DRIVE_
    char Model[40];
    char Serial[20];
    char Firmware[8];
    char Transport[8];
    uint16_t RotationRate;
    uint8_t TrimFlags;
    uint8_t Is4K;
    uint32_t NamespaceCount;
    uint32_t FormFactor;
};

// Other-device record of a controller: first word nonzero = present, 64-bit id at 8.
struct KX_HW_OTHER_DEVICE {
    uint8_t Bytes[64];
};
static_assert(sizeof(KX_HW_OTHER_DEVICE) == 64);

// ---------------------------------------------------------------------------------------
// The controller record (embedded in each adapter's KX_DEVICE_EXTENSION)

struct KX_HW_CommonCtrlInfo {
    uint32_t Index; // slot in KX_AllControllerInfo
    uint32_t State; // KX_CTRL_
    uint32_t Class;
    uint32_t TimerAccumulator; // microseconds towards the next DeviceTimer call
    KX_HW_CONTROLLER_FAMILY Family;
    KX_HW_ADAPTER_DESC Adapter;
    KX_HW_DRIVE_INFO Drives[KX_HW_PORTS_PER_CONTROLLER];
    KX_HW_OTHER_DEVICE OtherDevices[KX_HW_OTHER_DEVICES_PER_CONTROLLER];
    KX_HW_FLASH_ROUTINE FlashRoutines[6];
    uint16_t FlashDeviceRow; // row count when no flash device was identified
    uint64_t ControllerId;   // 48 bits
    void* DmaScratch;        // last 16 bytes of the DMA share
    uint8_t* FirmwareImage;  // staging buffer of a controller firmware update
    uint32_t FirmwareImageSize;
    void* PrivateArea;
    // The family's drive firmware buffer and its size (set by its Initialize through
    // KX_HW_ADAPTER_DESC.Common); null when there is none.
    uint8_t* DriveFirmwareBuffer;
    uint32_t DriveFirmwareSize;
    // Number of the private area this record holds for its whole life. Slots move when the
    // rescan orders the table; per-controller resources of a family (the AHCI slot pools)
    // are indexed by this number, never by Index.
    uint32_t AreaIndex;
    // Initialize reported the controller unusable: it is never started.
    uint8_t InitFailed;
    // NVMe: vector 0 masked by the common layer.
    uint8_t NvmeMasked;
    // NVMe: the controller vanished (registers read all ones or PCI vendor 0xFFFF).
    uint8_t NvmeRemoved;
};

// All controllers, slot = controller index; null = free (the array is in kx_hw_services.h).
extern uint32_t KX_HW_ControllerCount; // one more than the highest filled slot
extern uint32_t KX_HW_PrimaryIndex;
extern volatile uint32_t KX_HW_ControllerTableLock;
extern KX_HW_CONTROLLER_FAMILY KX_HW_FamilyTable[KX_HW_FAMILY_RECORDS];
extern uint32_t KX_HW_LayerStarted;
extern uint32_t KX_HW_DeviceTimerWanted;
// Set by the miniport's discovery for boards whose first two SATA controllers are swapped.
extern uint32_t KX_HW_SwapRequested;

struct KX_HW_FLASH_DEVICE {
    uint16_t ManufacturerId;
    uint16_t DeviceId;
    uint32_t Reserved;
    uint32_t SectorSize;
    char Name[16];
    uint16_t Kind;
};
extern const KX_HW_FLASH_DEVICE KX_HW_FlashDeviceTable[];
extern const uint16_t KX_HW_FlashDeviceRows;

// ---------------------------------------------------------------------------------------
// Start queues (one per port, at the start of the family's private area)

struct KX_HW_START_QUEUE {
    uint32_t SwitchPending;
    uint32_t CompletionCount; // raised by the family per completed command
    uint32_t StartList;       // 0 or 1
    uint32_t FillList;        // 0 or 1
    uint32_t Count[KX_HW_START_LISTS];
    KX_IOC* Head[KX_HW_START_LISTS];
    KX_IOC* Tail[KX_HW_START_LISTS];
    KX_IOC* LastStarted; // written by the family
    KX_IOC* NextStart;
    KX_IOC* HighPriorityNextStart;
};

// Every family's private area begins with its ports' start queues.
struct KX_HW_PRIVATE_HEADER {
    KX_HW_START_QUEUE StartQueue[KX_HW_PORTS_PER_CONTROLLER];
};

// The private area of an NVMe controller, kept by the common layer (NVMe has no family).
struct KX_HW_NVME_PORT {
    uint32_t Capability;  // KX_HW_CAP_ bits
    uint32_t Capability2; // KX_HW_CAP2_ bits
};
struct KX_HW_NVME_PRIVATE {
    KX_HW_START_QUEUE StartQueue[KX_HW_PORTS_PER_CONTROLLER];
    KX_HW_NVME_PORT Port[1];
    uint32_t PortState[1]; // 3 online, 0 none
    uint32_t PortCount;
};

// The hardware layer's area inside each IOC's platform area, at the family's IocAreaOffset.
// The miniport sizes the platform area as the largest IocAreaOffset + sizeof(KX_HW_IOC_AREA).
struct KX_HW_IOC_AREA {
    KX_IOC* pNext; // start queue and deferred links
    KX_IOC* pPrev;
    KX_IOC_CALLBACK Routine; // stored routine of the deferred lists
    // Drive the IOC was last handed to; a deferred restart must reach the same drive even
    // when a rescan renumbered the slots meanwhile. Its id alone does not name it: drives
    // that report one serial number share one id, so its place (KX_HW_DrivePlace) goes too.
    uint64_t DispatchedId;
    uint32_t CheckDispatched; // set by KX_DeferIoc for a restart through KX_HW_CMN_DeviceIO
    uint32_t DispatchedPlace;
};
static_assert(sizeof(KX_HW_IOC_AREA) == 40);

// The hardware area of an IOC (through the family's IocAreaOffset, or the largest one).
KX_HW_IOC_AREA* KX_HW_CMN_IocArea(KX_IOC* ioc);
// Offset every family's IOC area is at: the largest IocAreaOffset of the registered families.
extern uint32_t KX_HW_IocAreaOffset;

void KX_HW_CMN_StartQueueInsert(KX_HW_START_QUEUE* queue, KX_IOC* ioc);
KX_IOC* KX_HW_CMN_StartQueueNext(KX_HW_START_QUEUE* queue);
void KX_HW_CMN_StartQueueSwitch(KX_HW_START_QUEUE* queue);
// Completes every IOC of the queue with the status (the queue is reset).
void KX_FlushQueueList(KX_HW_START_QUEUE* queue, uint32_t status);

// ---------------------------------------------------------------------------------------
// Drive table

// Row + 1 is the drive number the core addresses. A drive keeps its row while it is present,
// whatever the rescan finds before it; a new drive takes a free row. An empty row has no
// drive and names no controller (KX_HW_MAX_CONTROLLERS).
struct KX_HW_DEVICE_SLOT {
    uint32_t Controller; // slot in KX_AllControllerInfo
    uint32_t InjectMode; // 0 off, 1 every I/O, 2 reads, 3 writes
    KX_HW_DRIVE_INFO* Drive;
    uint32_t InjectLba; // 0 = off
    uint32_t InjectLeft;
    uint64_t LastDeviceId; // the id of the row's drive, kept once it has gone
};
extern KX_HW_DEVICE_SLOT KX_HW_DeviceSlotTable[KX_HW_MAX_DRIVE_SLOTS];
extern uint32_t KX_HW_DeviceSlotCount;
extern uint32_t KX_HW_DeviceIoCount;

#pragma pack(push, 1)
// Rows the system information report fills (the core looks drives up in them).
struct KX_HW_DRIVE_SUMMARY {
    uint64_t DeviceId;
    uint16_t DeviceNumber;
    uint16_t Zero;
    uint16_t RotationRate;
    uint8_t TrimFlags;
    uint8_t Zero2;
    uint8_t Reserved[8];
};
struct KX_HW_DRIVE_LOCATION {
    uint64_t DeviceId;
    uint8_t Reserved[12];
    uint16_t LocationWord;
    uint8_t LocationByte;
    uint8_t Reserved2;
};
struct KX_HW_OPTICAL_ENTRY {
    uint64_t DeviceId;
    uint16_t DeviceNumber; // slot + 1
    uint16_t One;
    uint16_t Port;
    char Vendor[8];
    char Product[16];
    char Revision[4];
    char Serial[20];
};
#pragma pack(pop)
static_assert(sizeof(KX_HW_DRIVE_SUMMARY) == 24);
static_assert(sizeof(KX_HW_DRIVE_LOCATION) == 24);
static_assert(offsetof(KX_HW_DRIVE_LOCATION, LocationWord) == 20);
static_assert(sizeof(KX_HW_OPTICAL_ENTRY) == 62);

struct KX_HW_OTHER_DEVICE_ROW {
    uint32_t Controller;
    KX_HW_OTHER_DEVICE* Record;
};
extern KX_HW_OTHER_DEVICE_ROW KX_HW_OtherDeviceTable[KX_HW_OTHER_DEVICE_ROWS];
extern uint32_t KX_HW_OtherDeviceCount;

// The data of the last data-returning drive command.
extern uint8_t KX_HW_DriveCommandBuffer[KX_HW_DRIVE_COMMAND_BUFFER_SIZE];

// ---------------------------------------------------------------------------------------
// The NVMe driver's hooks. NVMe controllers have no family record; the NVMe driver fills
// this record at load. An empty hook makes the common layer treat the NVMe drive as absent.

struct KX_HW_NVME_IDENTITY {
    const uint8_t* IdentifyController; // 4096 bytes, or null
    const uint8_t* Namespace;          // Identify Namespace of the drive's namespace, or null
    uint32_t NamespaceCount;
};

struct KX_HW_NVME_OPS {
    void (*Running)(void* nvme);                  // one step of the initialisation machine
    void (*StartIo)(KX_IOC* ioc);                 // KX_HW_NVMe_Internal_StartIo
    uint32_t (*ReadVersion)(void* nvme);          // VS register (all ones when gone)
    void (*WriteMask)(void* nvme, uint32_t mask); // 1: INTMS bit 0, 0: INTMC bit 0
    uint32_t (*GetIdentity)(void* nvme, KX_HW_NVME_IDENTITY* out); // 1 when known
    void (*PowerUp)(void* nvme);                                   // NvmeAdapterControlPowerUp
    void (*DetectPendingCmds)(void* nvme, uint32_t a, uint32_t b); // NVMeDetectPendingCmds
    void (*CheckReady)(void* priv);                                // the controller's DeviceTimer
    // Retry drains: send a parked IOC again from its own copies (the driver keeps it on a
    // retry list or completes it when the queue refuses), free the copies, complete the IOC.
    void (*Resubmit)(KX_IOC* ioc);
    void (*FreeCopies)(KX_IOC* ioc);
    void (*Complete)(KX_IOC* ioc);
    // Nonzero while the controller the IOC waits for is being reset: such a wait is the
    // recovery's, which ends it either way, and is not a refused submission.
    uint32_t (*Recovering)(KX_IOC* ioc);
};
extern KX_HW_NVME_OPS KX_HW_NvmeOps;

// ---------------------------------------------------------------------------------------
// Controller table (kx_hw_cmn_family.cpp)

// Registers one controller; returns its DMA size (0 when it was not registered).
uint32_t KX_HW_CMN_DiscoverAdapter(KX_HW_ADAPTER_DESC* adapter);
uint32_t KX_HW_CMN_FindControllerIndex(const void* privateArea);
uint32_t KX_ReadOneWireSerialNumber(KX_HW_CommonCtrlInfo* controller, uint8_t* buffer8,
                                    uint32_t familyCode);
uint32_t KX_OneWireLine(uint32_t op);
uint8_t KX_OneWireReadByte(void);
void KX_OneWireCrc8(uint32_t bit);
// The miniport's 30 ms housekeeping: runs the DeviceTimer of each started controller whose
// period is due; sata selects SATA-family (1) or NVMe (0) controllers.
void KX_HW_CMN_RunDeviceTimers(uint32_t elapsedMicroseconds, uint32_t sata);
// Start and end of the controllers' DMA memory (set by the miniport's memory request); an
// end of 0 leaves the shares unbounded.
extern uint64_t KX_ControllerDmaBase;
extern uint64_t KX_ControllerDmaEnd;
// PCI vendor of the SATA-family controller matched last (set by the miniport's discovery).
extern uint32_t KX_SataVendorId;

// ---------------------------------------------------------------------------------------
// Dispatch (kx_hw_cmn_dispatch.cpp)

void KX_HW_CMN_NVMe_Set_Data_Error(KX_IOC* ioc);
// A pass-through that brings its own command (ATA FIS or NVMe entry) rather than one this
// layer builds from the IOC's fields. The dispatch checks that command, the drivers send it:
// both must agree on which IOCs carry one.
inline bool KX_HW_CMN_CarriesOwnCommand(const KX_IOC* ioc)
{
    return (ioc->Flags & (KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_METADATA)) ==
           (KX_IOC_FLAG_PASS_THROUGH | KX_IOC_FLAG_METADATA);
}

// ---------------------------------------------------------------------------------------
// Rescan (kx_hw_cmn_rescan.cpp)

void KX_HW_CMN_RescanDone(KX_IOC* ioc);
// The id this layer gives a drive, from its 20 serial characters (padded with 0x74 to 32
// bytes). Defined here, inline, because a management application names drives by it too
// (drive firmware frames).
inline uint64_t KX_HW_CMN_SerialToDeviceId(const char* serial20)
{
    uint8_t bytes[32];
    for (uint32_t i = 0; i < 32; ++i) {
        bytes[i] = i < 20 ? static_cast<uint8_t>(serial20[i]) : 0x74;
    }
    uint32_t a = 0x7FFFFFFF;
    uint32_t b = 0x7FFFFFFF;
    for (uint8_t byte : bytes) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            uint32_t in = (byte >> bit) & 1;
            uint32_t fa = ((a >> 2) ^ (a >> 30)) & 1;
            uint32_t fb = ((b >> 3) ^ (b >> 29)) & 1;
            if (in != fa) {
                a |= 0x80000000u;
            }
            if (in != fb) {
                b |= 0x80000000u;
            }
            a >>= 1;
            b >>= 1;
        }
    }
    return (static_cast<uint64_t>(b) << 32) | a;
}
uint32_t KX_ListOpticalDevices(KX_HW_OPTICAL_ENTRY* out, uint32_t capacity);
extern uint32_t KX_NvmeRemovalPending;
extern uint32_t KX_ControllerRescanPending;
// Nonzero while the layer rescans its controllers (the core reads it).
extern uint32_t KX_HW_RescanActive;

// ---------------------------------------------------------------------------------------
// Management, drive commands, firmware, system information (kx_hw_cmn_mgmt.cpp and others)

void KX_HW_CMN_CopyRequestBuffer(KX_IOC* ioc, void* destination, uint32_t length);
void KX_HW_CMN_ReadDriveCommandData(KX_IOC* ioc);
void KX_HW_CMN_PowerCycleController(uint32_t slot);
// Set by a power cycle of a SATA controller; the core's rescan reads and clears it.
extern uint32_t KX_HW_PowerCycleMark;
void KX_HW_CMN_ManagePhysicalDevice(const uint8_t* packet, KX_IOC* ioc);
void KX_HW_CMN_SetDriveLed(const uint8_t* packet, KX_HW_CommonCtrlInfo* controller,
                           KX_HW_DEVICE_SLOT* slot, uint32_t subCode);
// The ATA value of a cache sub-code (0 = nothing to send); changes the capability word.
uint32_t KX_HW_CMN_AtaFeatureCode(uint32_t subCode, uint32_t* capabilityWord);
// The stored message records of the management channel (a keyed buffer table of 32 entries
// that the miniport keeps).
extern KX_KEYED_BUFFER_TABLE KX_HwChannelTable;
extern uint32_t KX_HW_NextMessageKey;

// ---------------------------------------------------------------------------------------
// Removal, attention, LEDs, hot plug (kx_hw_cmn_remove.cpp, _led.cpp, _hotplug.cpp)

void KX_HW_CMN_DeleteController(KX_HW_CommonCtrlInfo* controller);
void KX_NVME_RemoveDrive(KX_DEVICE_EXTENSION* adapter);
void KX_HW_CMN_CheckRemovedControllers(void);
void KX_HotPlugPortRemoved(void* controllerRecord, uint32_t port);
void KX_ReportDriveAttention(uint32_t* capability2, uint32_t controllerSlot, uint32_t port);
// Completion of an NVMe drive's health-log read (its NVMe pool IOC and data buffer go back):
// a critical warning reports the drive for attention; none clears a standing report.
void KX_DeviceStateChanged(KX_IOC* ioc);
void KX_StartRescanResume(void);
void KX_RescanResumeDone(KX_IOC* ioc);
// True (do not send I/O) when the NVMe drive of the slot is gone.
bool KX_HW_CMN_NvmeDeviceGone(KX_HW_DEVICE_SLOT* slot, KX_HW_CommonCtrlInfo* controller);

void KX_HotPlugQueueConfig(void);
void KX_HotPlugStep(KX_IOC* ioc);
void KX_HotPlugWait(KX_IOC* ioc);
void KX_HotPlugConfigDone(KX_IOC* ioc);
// Arms the drain wait that ends an NVMe drive removal (owed until a core IOC is free).
void KX_HotPlugArmRemovalWait(uint32_t milliseconds);
void KX_HotPlugArmOwedWait(void);
extern uint32_t KX_NvmeRemovalWaitOwed;
extern uint32_t KX_HotPlugRescanWanted;
extern uint32_t KX_HotPlugRescanInFlight;
extern uint32_t KX_HotPlugRemovalPending;
extern uint32_t KX_HotPlugArrivalPending;
extern uint32_t KX_HotPlugDelayArmed;
extern uint32_t KX_HotPlugDelayElapsed;
extern uint32_t KX_NvmeRemovalDrained;
extern uint32_t KX_NvmeRemovalArraysHit;
extern uint32_t KX_HotPlugWaitCount;
// Redundant arrays that had a removed NVMe drive as member, with and without a spare
// (indexed by handle; entry 0 unused).
struct KX_CORE_LOGICAL_DEVICE;
extern KX_CORE_LOGICAL_DEVICE* KX_RemovalArraysSpare[256];
extern KX_CORE_LOGICAL_DEVICE* KX_RemovalArraysNoSpare[256];

struct KX_LED_EVENT_ROW {
    uint32_t SetFields;
    uint32_t ClearFields;
    uint32_t Control; // 0x2 drive event
    uint32_t EventCode;
};
struct KX_LED_REQUEST {
    KX_IOC* pIoc;
    uint8_t* pCommand; // 1024 bytes, null when none
    const KX_LED_EVENT_ROW* pRow;
    uint32_t EventCode;
    uint32_t ArrayIndex;
    uint32_t ControllerIndex;
    uint32_t PortIndex;
};
// Fills the request for a listed event; true when the event names drives or a port (the
// request then holds the command, or none when memory was short).
bool AENToCfgWrite(uint32_t eventCode, uint32_t argument1, uint32_t argument2,
                   KX_LED_REQUEST* request);
bool BuildManageLEDDevice(uint8_t* command, const KX_LED_EVENT_ROW* row, uint32_t arrayIndex,
                          uint32_t argument1, uint32_t argument2);
uint32_t CfgWriteToIOC(uint8_t* command, KX_LED_REQUEST* request);
void KX_CfgWriteIocDone(KX_IOC* ioc);
void KX_LedCommandDone(KX_LED_REQUEST* request);

// LED commands of posted events, first in first out: queued by the miniport's event hook
// (KX_OsEventToLed) on the core's paths, worked off by the AHCI timer on the housekeeping path,
// both under the global adapter's interrupt lock. An entry is the request with its IOC slot
// as the link (a waiting command has no IOC yet), from KX_MALLOC.
struct KX_LED_COMMAND_ENTRY {
    KX_LED_COMMAND_ENTRY* pNext;
    uint8_t* pCommand;
    const KX_LED_EVENT_ROW* pRow;
    uint32_t EventCode;
    uint32_t ArrayIndex;
    uint32_t ControllerIndex;
    uint32_t PortIndex;
};
static_assert(sizeof(KX_LED_COMMAND_ENTRY) == 40 && sizeof(KX_LED_REQUEST) == 40);
struct KX_LED_COMMAND_LIST {
    KX_LED_COMMAND_ENTRY* pHead;
    KX_LED_COMMAND_ENTRY* pTail;
};
extern KX_LED_COMMAND_LIST KX_LedCommandList;
// Queues the request's command in a new entry, at the tail or (a command that could not be
// sent yet) at the head; false when no entry could be allocated (nothing is queued).
bool KX_LedCommandQueue(const KX_LED_REQUEST* request, bool atHead);
// Takes the first entry's request off the list (the entry is freed); false when it is empty.
bool KX_LedCommandTake(KX_LED_REQUEST* request);

// ---------------------------------------------------------------------------------------
// Interrupts (kx_hw_cmn_interrupt.cpp)

void KX_HW_CMN_MaskInterrupts(void);
void KX_HW_CMN_UnmaskInterrupts(uint32_t slot);
void KX_HW_CMN_SetInterruptsAll(uint32_t flag, KX_HW_CommonCtrlInfo* controller);
void KX_HW_CMN_RunCompletions(uint32_t slot); // 0xFFFF: all
uint32_t KX_LockControllers(void);
void KX_UnlockControllers(uint32_t previous);
extern uint32_t KX_HW_InterruptsMasked;
extern uint32_t KX_HW_InterruptPending;
extern uint32_t KX_HW_SpuriousCount;
extern uint32_t KX_HW_SpuriousRecoveries;
extern uint8_t KX_HW_InlineInterrupts;

// ---------------------------------------------------------------------------------------
// Deferred-work lists (kx_hw_cmn_deferred.cpp)

void KX_DeferIoc(KX_IOC* ioc, KX_IOC_CALLBACK routine);
void KX_RunDeferredIocs(void);
void KX_QueueDeviceCompletion(KX_IOC* ioc);
void KX_DrainCompletionList(void);
void KX_QueueCallback(KX_IOC* ioc, KX_IOC_CALLBACK routine);
bool KX_RunNvmeCompletion(void); // one IOC of the NVMe completion list
bool KX_RunNvmeArrayCallback(void);
bool KX_RunNvmeBbr(void);
void KX_QueueInternalCompletion(KX_IOC* ioc);
void KX_RunInternalCompletions(void);
bool KX_InternalCompletionsEmpty(void);
void KX_NvmeRetryPushA(KX_IOC* ioc);
void KX_NvmeRetryPushB(KX_IOC* ioc);
void KX_NvmeRetryPushC(KX_IOC* ioc);
// The 30 ms drains of the three retry lists: A after a controller reset, B after a command
// error (once each), C after a refused first submission (30 times, then status 25).
void KX_TimedoutIoActivateCallback(void);
void KX_TimedoutIoActivateB(void);
void KX_TimedoutIoActivateC(void);
// The NVMe submit list that KX_HW_CMN_DeviceIO fills; drained by the submit DPC.
void KX_RunNvmeSubmitList(void);
bool KX_NvmeBbrListEmpty(void);
// Releases the flag KX_LockNvmePoolWaitQueue took.
void KX_UnlockNvmePoolWaitQueue(void);

// ---------------------------------------------------------------------------------------
// NVMe-array test and physical addresses (kx_hw_cmn_nvme.cpp)

uint64_t GetPhysAddr(KX_IOC* ioc, void* virtualAddress, uint32_t* outLength, uint32_t length);

// ---------------------------------------------------------------------------------------
// Services the miniport provides to this layer (kx/win)

// Queues the controller DPC for the slot and masks the controllers' interrupts until it runs;
// true when a DPC is queued (now or already), false without a global adapter.
bool KX_IssueControllerDpc(uint32_t slot);
// Completes the adapter's parked request with success; true when there was one.
bool KX_CompleteParkedSrb(KX_DEVICE_EXTENSION* adapter);
// Issues one of the global adapter's DPCs (KX_HW_DPC_); true when it was queued.
constexpr uint32_t KX_HW_DPC_NVME_SUBMIT = 1;
constexpr uint32_t KX_HW_DPC_NVME_COMPLETION = 2;
constexpr uint32_t KX_HW_DPC_NVME_ARRAY = 3;
constexpr uint32_t KX_HW_DPC_NVME_BBR = 4;
constexpr uint32_t KX_HW_DPC_DEVICE_COMPLETION = 5;
bool KX_IssueGlobalDpc(uint32_t which);
// The command stored under the key in a keyed buffer table, or null.
const void* KX_KeyedBufferFind(KX_KEYED_BUFFER_TABLE* table, uint32_t key);
// Runs the routine under the global adapter's interrupt lock.
void KX_RunUnderInterruptLock(void (*routine)(void* context), void* context);
// The miniport's pause bookkeeping.
extern uint32_t KX_PauseHeld;
extern uint32_t KX_AdapterPaused;
extern uint32_t KX_ResumeRetry;
extern uint32_t KX_ResumeRetryFlag;
// The report's maximum value (a controller record field of the system information).
extern uint64_t KX_ReportMaxValue;
constexpr uint64_t KX_REPORT_MAX_VALUE = 0x1FFFFFFFFFFFFFull;

// ---------------------------------------------------------------------------------------
// Clears every table, list and flag of the layer (driver load, and tests between runs).
void KX_HW_CMN_ResetLayer(void);
