// SCSI command set values the miniport and the port driver use: operation codes (SPC, SBC,
// MMC), status bytes, sense keys, additional sense codes, VPD and mode pages, and the
// standard INQUIRY and READ CAPACITY records. Multi-byte fields in CDBs and SCSI data are
// big-endian.
#pragma once

#include "ntkernel.h"

// ---- Operation codes ----
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_UNMAP 0x42
#define SCSIOP_READ_TOC 0x43
#define SCSIOP_GET_CONFIGURATION 0x46
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_ATA_PASSTHROUGH16 0x85
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_ATA_PASSTHROUGH12 0xA1
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA

#define SERVICE_ACTION_READ_CAPACITY16 0x10

// ---- Status byte ----
#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_QUEUE_FULL 0x28

// ---- Sense keys ----
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_ABORTED_COMMAND 0x0B

// ---- Additional sense codes ----
#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_UNRECOVERED_ERROR 0x11
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A

// ---- Peripheral device types ----
#define DIRECT_ACCESS_DEVICE 0x00
#define SEQUENTIAL_ACCESS_DEVICE 0x01
#define PROCESSOR_DEVICE 0x03
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03  // peripheral qualifier (bits 5-7 of byte 0)

// ---- Vital product data pages ----
#define VPD_SUPPORTED_PAGES 0x00
#define VPD_SERIAL_NUMBER 0x80
#define VPD_DEVICE_IDENTIFIERS 0x83
#define VPD_BLOCK_LIMITS 0xB0
#define VPD_BLOCK_DEVICE_CHARACTERISTICS 0xB1
#define VPD_LOGICAL_BLOCK_PROVISIONING 0xB2

// ---- Mode pages ----
#define MODE_PAGE_CACHING 0x08
#define MODE_PAGE_FAULT_REPORTING 0x1C  // informational exceptions control
#define MODE_SENSE_RETURN_ALL 0x3F
#define MODE_SENSE_CHANGEABLE_VALUES 0x40  // page control field in CDB byte 2
#define MODE_DSP_FUA_SUPPORTED 0x10        // device-specific parameter of the header

// ---- Fixed-format sense data (SPC-4 4.5.3) ----
#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
#pragma pack(push, 1)
typedef struct _SENSE_DATA {
  UCHAR ErrorCode;  // 0x70 current, 0x71 deferred; bit 7 valid
  UCHAR SegmentNumber;
  UCHAR SenseKey;  // low nibble
  UCHAR Information[4];
  UCHAR AdditionalSenseLength;
  UCHAR CommandSpecificInformation[4];
  UCHAR AdditionalSenseCode;
  UCHAR AdditionalSenseCodeQualifier;
  UCHAR FieldReplaceableUnitCode;
  UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
static_assert(sizeof(SENSE_DATA) == 18, "fixed-format sense is 18 bytes");

// Standard INQUIRY data (SPC-4 6.4.2), first 36 bytes.
typedef struct _INQUIRYDATA {
  UCHAR DeviceType;      // bits 0-4 type, bits 5-7 qualifier
  UCHAR RemovableMedia;  // bit 7
  UCHAR Versions;
  UCHAR ResponseDataFormat;
  UCHAR AdditionalLength;
  UCHAR Flags5;
  UCHAR Flags6;
  UCHAR Flags7;  // bit 1 CmdQue
  UCHAR VendorId[8];
  UCHAR ProductId[16];
  UCHAR ProductRevisionLevel[4];
} INQUIRYDATA, *PINQUIRYDATA;
static_assert(sizeof(INQUIRYDATA) == 36, "standard INQUIRY data is 36 bytes");
static_assert(offsetof(INQUIRYDATA, VendorId) == 8, "vendor at byte 8");

// READ CAPACITY(10) and (16) parameter data (SBC-3 5.15, 5.16).
typedef struct _READ_CAPACITY_DATA {
  UCHAR LogicalBlockAddress[4];  // last LBA
  UCHAR BytesPerBlock[4];
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;
typedef struct _READ_CAPACITY16_DATA {
  UCHAR LogicalBlockAddress[8];
  UCHAR BytesPerBlock[4];
  UCHAR Flags12;
  UCHAR Exponents13;
  UCHAR LowestAlignedBlock[2];  // byte 14 bit 6 LBPRZ, bit 7 LBPME
  UCHAR Reserved[16];
} READ_CAPACITY16_DATA, *PREAD_CAPACITY16_DATA;
static_assert(sizeof(READ_CAPACITY_DATA) == 8, "READ CAPACITY(10) data is 8 bytes");
static_assert(sizeof(READ_CAPACITY16_DATA) == 32, "READ CAPACITY(16) data is 32 bytes");

// UNMAP parameter list (SBC-3 5.28): an 8-byte header, then 16-byte block descriptors.
typedef struct _UNMAP_BLOCK_DESCRIPTOR {
  UCHAR StartingLba[8];
  UCHAR LbaCount[4];
  UCHAR Reserved[4];
} UNMAP_BLOCK_DESCRIPTOR, *PUNMAP_BLOCK_DESCRIPTOR;
typedef struct _UNMAP_LIST_HEADER {
  UCHAR DataLength[2];
  UCHAR BlockDescrDataLength[2];
  UCHAR Reserved[4];
} UNMAP_LIST_HEADER, *PUNMAP_LIST_HEADER;
static_assert(sizeof(UNMAP_BLOCK_DESCRIPTOR) == 16, "UNMAP descriptor is 16 bytes");
static_assert(sizeof(UNMAP_LIST_HEADER) == 8, "UNMAP header is 8 bytes");
#pragma pack(pop)
