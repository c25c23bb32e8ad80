// The stored configuration formats: the fixed sectors at the front of every member disk
// (boot record, metadata sector, commit sector), the configuration packet and its records,
// and the copies kept in the configuration NV region. Every reader and writer of these
// bytes uses the definitions here; all integers are little-endian.
//
// Each sector comes in a 512-byte and a 4096-byte form. The fields sit in the first 512
// bytes in both; the 4096-byte form only adds zeros, which leave KX_MetaChecksum unchanged,
// so a reader checks the first 512 bytes of either form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kx_device_id.h"

// ---------------------------------------------------------------------------------------
// Little-endian access to stored bytes (any alignment)

inline uint16_t KX_LoadLe16(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t KX_LoadLe32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline uint64_t KX_LoadLe64(const void* p)
{
    return static_cast<uint64_t>(KX_LoadLe32(p)) |
           static_cast<uint64_t>(KX_LoadLe32(static_cast<const uint8_t*>(p) + 4)) << 32;
}

inline void KX_StoreLe16(void* p, uint16_t value)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
}

inline void KX_StoreLe32(void* p, uint32_t value)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    for (uint32_t i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void KX_StoreLe64(void* p, uint64_t value)
{
    KX_StoreLe32(p, static_cast<uint32_t>(value));
    KX_StoreLe32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(value >> 32));
}

// ---------------------------------------------------------------------------------------
// Disk map, in the disk's own sectors

constexpr uint32_t KX_SECTOR_BYTES_512 = 512;
constexpr uint32_t KX_SECTOR_BYTES_4K = 4096;

constexpr uint64_t KX_BOOT_RECORD_LBA = 0;
constexpr uint64_t KX_METADATA_LBA_512 = 20480; // 10 MiB
constexpr uint64_t KX_METADATA_LBA_4K = 2560;
constexpr uint64_t KX_COMMIT_LBA_512 = 20481; // the sector after the metadata sector
constexpr uint64_t KX_COMMIT_LBA_4K = 2561;
constexpr uint32_t KX_RING_START_512 = 0x5800; // 11 MiB
constexpr uint32_t KX_RING_END_512 = 0x6000;   // 12 MiB, exclusive
constexpr uint32_t KX_RING_START_4K = 2816;
constexpr uint32_t KX_RING_END_4K = 3072;
constexpr uint32_t KX_RING_SECTORS_512 = KX_RING_END_512 - KX_RING_START_512; // 2048
constexpr uint32_t KX_RING_SECTORS_4K = KX_RING_END_4K - KX_RING_START_4K;    // 256
// Never given to arrays: 512 MiB.
constexpr uint64_t KX_RESERVED_SECTORS_512 = 0x100000;
constexpr uint64_t KX_RESERVED_SECTORS_4K = 0x20000;
// Space above the reserved area is used in whole units of this many bytes.
constexpr uint64_t KX_CAPACITY_GRANULE_BYTES = 128ull << 20;
// The metadata wipe: 20 MiB from the metadata sector, in writes of 64 KiB.
constexpr uint32_t KX_CLEAR_METADATA_WRITE_BYTES = 0x10000;
constexpr uint32_t KX_CLEAR_METADATA_WRITES = 320;

// One disk form's positions, so a reader or writer picks them once by sector size.
struct KX_DISK_LAYOUT {
    uint32_t SectorBytes;
    uint64_t MetadataLba;
    uint64_t CommitLba;
    uint32_t RingStart;
    uint32_t RingEnd; // exclusive
    uint32_t RingSectors;
    uint64_t ReservedSectors;
};

constexpr KX_DISK_LAYOUT KX_DiskLayout512 = {
    KX_SECTOR_BYTES_512, KX_METADATA_LBA_512, KX_COMMIT_LBA_512,      KX_RING_START_512,
    KX_RING_END_512,     KX_RING_SECTORS_512, KX_RESERVED_SECTORS_512};
constexpr KX_DISK_LAYOUT KX_DiskLayout4K = {
    KX_SECTOR_BYTES_4K, KX_METADATA_LBA_4K, KX_COMMIT_LBA_4K,      KX_RING_START_4K,
    KX_RING_END_4K,     KX_RING_SECTORS_4K, KX_RESERVED_SECTORS_4K};

inline const KX_DISK_LAYOUT& KX_DiskLayout(uint32_t is4K)
{
    return is4K ? KX_DiskLayout4K : KX_DiskLayout512;
}

// ---------------------------------------------------------------------------------------
// Fixed sectors

constexpr uint8_t KX_BOOT_PARTITION_TYPE = 0x82;
constexpr uint32_t KX_BOOT_PARTITION_FIRST_SECTOR = 63;
constexpr uint16_t KX_BOOT_SIGNATURE = 0xAA55;

// "Kestrane" read as a little-endian 64-bit value.
constexpr uint64_t KX_METADATA_SIGNATURE = 0x656E61727473654BULL;
constexpr uint32_t KX_METADATA_VERSION = 0x30000;
// Metadata and commit sectors: the checksum at 0 covers the rest of the sector; the
// trailing zeros of the 4096-byte form leave it unchanged, so 504 bytes are checked.
constexpr uint32_t KX_SECTOR_CHECKSUM_OFFSET = 8;
constexpr uint32_t KX_SECTOR_CHECKSUM_BYTES = 504;
constexpr uint32_t KX_COMMIT_MAX_PACKET_SIZE = 0x100000;
// Readers take only the low half of the stored disk flags; the high half is the drive
// state the hardware reported when the sector was written.
constexpr uint32_t KX_METADATA_DISK_FLAGS_STORED = 0xFFFF;

#pragma pack(push, 1)

struct KX_BOOT_PARTITION_ENTRY {
    uint8_t BootIndicator;
    uint8_t ChsStart[3];
    uint8_t Type;
    uint8_t ChsEnd[3];
    uint32_t FirstSector;
    uint32_t SectorCount; // low 32 bits of the capacity the bus scan reported
};

// Sector 0: a partition table that makes other systems leave the disk alone.
struct KX_BOOT_RECORD {
    uint8_t BootCode[440]; // zero
    uint32_t DiskSignature;
    uint16_t Zero0;
    KX_BOOT_PARTITION_ENTRY Partitions[4]; // only the first is used
    uint16_t Signature;                    // KX_BOOT_SIGNATURE
};

struct KX_BOOT_RECORD_4K {
    KX_BOOT_RECORD Sector;
    uint8_t Zero4K[3584];
};

struct KX_METADATA_SECTOR {
    uint64_t Checksum; // KX_MetaChecksum over bytes 8 to the end of the sector
    uint64_t KXIdent;  // KX_METADATA_SIGNATURE
    uint64_t DeviceID;
    uint64_t CommitSector;    // KX_COMMIT_LBA_
    uint64_t RingFirstSector; // KX_RING_START_
    uint32_t RingSectors;     // KX_RING_SECTORS_
    uint32_t Version;         // KX_METADATA_VERSION
    uint32_t DiskFlags;
    uint32_t SpareFlags;
    uint64_t BootRecordChecksum; // KX_MetaChecksum of the whole boot record sector
    uint8_t Zero[448];
};

struct KX_METADATA_SECTOR_4K {
    KX_METADATA_SECTOR Sector;
    uint8_t Zero4K[3584];
};

struct KX_CONFIG_COMMIT {
    uint64_t Checksum;     // KX_MetaChecksum over bytes 8 to the end of the sector
    uint32_t PacketOffset; // ring sector of the newest packet
    uint32_t PacketSize;   // bytes, in the disk's form
    uint64_t CommittedChecksum;
    uint64_t LastOnlineGenerationNumber; // the packet's GenerationNumber + 1
    uint64_t WriterSerialNumber;
    uint64_t LastOnlineSerialNumber; // equals WriterSerialNumber; readers use this one
    uint64_t CommitCount;
    uint32_t Zero0;
    uint8_t Zero[452];
};

struct KX_CONFIG_COMMIT_4K {
    KX_CONFIG_COMMIT Sector;
    uint8_t Zero4K[3584];
};

#pragma pack(pop)

static_assert(sizeof(KX_BOOT_PARTITION_ENTRY) == 16);
static_assert(offsetof(KX_BOOT_PARTITION_ENTRY, Type) == 4);
static_assert(offsetof(KX_BOOT_PARTITION_ENTRY, FirstSector) == 8);
static_assert(offsetof(KX_BOOT_PARTITION_ENTRY, SectorCount) == 12);
static_assert(sizeof(KX_BOOT_RECORD) == 512);
static_assert(offsetof(KX_BOOT_RECORD, DiskSignature) == 440);
static_assert(offsetof(KX_BOOT_RECORD, Partitions) == 446);
static_assert(offsetof(KX_BOOT_RECORD, Signature) == 510);
static_assert(sizeof(KX_BOOT_RECORD_4K) == 4096);

static_assert(sizeof(KX_METADATA_SECTOR) == 512);
static_assert(offsetof(KX_METADATA_SECTOR, KXIdent) == 8);
static_assert(offsetof(KX_METADATA_SECTOR, DeviceID) == 16);
static_assert(offsetof(KX_METADATA_SECTOR, CommitSector) == 24);
static_assert(offsetof(KX_METADATA_SECTOR, RingFirstSector) == 32);
static_assert(offsetof(KX_METADATA_SECTOR, RingSectors) == 40);
static_assert(offsetof(KX_METADATA_SECTOR, Version) == 44);
static_assert(offsetof(KX_METADATA_SECTOR, DiskFlags) == 48);
static_assert(offsetof(KX_METADATA_SECTOR, SpareFlags) == 52);
static_assert(offsetof(KX_METADATA_SECTOR, BootRecordChecksum) == 56);
static_assert(offsetof(KX_METADATA_SECTOR, Zero) == 64);
static_assert(sizeof(KX_METADATA_SECTOR_4K) == 4096);

static_assert(sizeof(KX_CONFIG_COMMIT) == 512);
static_assert(offsetof(KX_CONFIG_COMMIT, PacketOffset) == 8);
static_assert(offsetof(KX_CONFIG_COMMIT, PacketSize) == 12);
static_assert(offsetof(KX_CONFIG_COMMIT, CommittedChecksum) == 16);
static_assert(offsetof(KX_CONFIG_COMMIT, LastOnlineGenerationNumber) == 24);
static_assert(offsetof(KX_CONFIG_COMMIT, WriterSerialNumber) == 32);
static_assert(offsetof(KX_CONFIG_COMMIT, LastOnlineSerialNumber) == 40);
static_assert(offsetof(KX_CONFIG_COMMIT, CommitCount) == 48);
static_assert(offsetof(KX_CONFIG_COMMIT, Zero0) == 56);
static_assert(sizeof(KX_CONFIG_COMMIT_4K) == 4096);

// Field offsets read by byte-level readers (the checks of the checksum component).
constexpr uint32_t KX_METADATA_SIGNATURE_OFFSET = offsetof(KX_METADATA_SECTOR, KXIdent);
constexpr uint32_t KX_METADATA_VERSION_OFFSET = offsetof(KX_METADATA_SECTOR, Version);
constexpr uint32_t KX_COMMIT_PACKET_SIZE_OFFSET = offsetof(KX_CONFIG_COMMIT, PacketSize);

// ---------------------------------------------------------------------------------------
// Configuration NV region (byte offsets from its base; the header at 0 is
// KX_CONFIG_MEMORY_HEADER of the start-up code)

// The NV commit copy has the commit sector's layout; PacketOffset counts NV sectors of
// the slot's form (512 or 4096 bytes) and CommitCount is 0.
typedef KX_CONFIG_COMMIT KX_NV_COMMIT_COPY;
constexpr uint32_t KX_NV_COMMIT_COPY_OFFSET_512 = 512;
constexpr uint32_t KX_NV_COMMIT_COPY_OFFSET_4K = 4096;
constexpr uint32_t KX_NV_PACKET_RING_OFFSET = 0x10000; // 64 KiB

// ---------------------------------------------------------------------------------------
// Configuration packet

constexpr uint64_t KX_CONFIG_PACKET_MAGIC = 0xE1E10000; // compared as one 64-bit word
constexpr uint32_t KX_CONFIG_PACKET_FORMAT = 1;
constexpr uint32_t KX_CONFIG_PACKET_HEADER_BYTES = 512;
// The checksum at 0 covers bytes from here up to the total size, so the per-disk
// PreviousConfigPacketOffset at 8 stays outside it.
constexpr uint32_t KX_CONFIG_PACKET_CHECKSUM_START = 12;
// A disk-record offset beyond this is damage, whatever the total size says.
constexpr uint32_t KX_CONFIG_PACKET_MAX_DISK_OFFSET = 0x100000;

// Record kinds.
constexpr uint32_t KX_CONFIG_RECORD_PHYSICAL_DEVICE = 9660;
constexpr uint32_t KX_CONFIG_RECORD_LOGICAL_DEVICE = 9661;
constexpr uint32_t KX_CONFIG_RECORD_CONTROLLER = 9662;
constexpr uint32_t KX_CONFIG_RECORD_AUX = 9663;

constexpr uint32_t KX_CONFIG_DISK_RECORD_COMPACT_BYTES = 128; // ring and NV packets
constexpr uint32_t KX_CONFIG_DISK_RECORD_FULL_BYTES = 256;    // management reply, device report
constexpr uint32_t KX_CONFIG_LD_HEADER_BYTES = 512;
constexpr uint32_t KX_CONFIG_ELEMENT_BYTES = 64;
constexpr uint32_t KX_CONFIG_ID_BYTES = 16;
constexpr uint32_t KX_CONFIG_CONTROLLER_RECORD_BYTES = 128;
constexpr uint32_t KX_CONFIG_AUX_RECORD_BYTES = 64;
constexpr uint32_t KX_CONFIG_MAX_CONTROLLER_RECORDS = 67;
constexpr uint32_t KX_CONFIG_MAX_AUX_RECORDS = 12;

// Presence codes of a disk record (set in the hardware layer's report only).
constexpr uint32_t KX_CONFIG_PRESENCE_PRESENT = 8192;
constexpr uint32_t KX_CONFIG_PRESENCE_FAILED = 8193;

// Build flags of KX_BuildConfigPacket.
constexpr uint32_t KX_BUILD_PACKET_HEADER = 0x10;
constexpr uint32_t KX_BUILD_PACKET_COMPACT = 0x80;

// Compact element state words keep only the state bits.
constexpr uint32_t KX_CONFIG_COMPACT_ELEMENT_FLAGS = 0xFFF;

// The host's own record carries the driver version text in the model field.
constexpr char KX_CONFIG_DRIVER_VERSION_TEXT[] = "5.11.0-0003";

#pragma pack(push, 1)

struct KX_CONFIG_PACKET {
    uint64_t Checksum;                   // KX_MetaChecksum over bytes 12 up to TotalSize
    uint32_t PreviousConfigPacketOffset; // set per disk before the write; 0 when built
    uint64_t Magic;                      // KX_CONFIG_PACKET_MAGIC
    uint32_t Format;                     // KX_CONFIG_PACKET_FORMAT
    uint32_t TotalSize;                  // rounded up to the sector size of the form written
    uint64_t HostSerialNumber;
    uint32_t DiskRecordOffset; // 512
    uint32_t DiskRecordBytes;
    uint32_t LogicalRecordOffset;
    uint32_t LogicalRecordBytes;
    uint64_t GenerationNumber;
    uint32_t UpdatePending;
    uint32_t ControllerRecordOffset;
    uint32_t ControllerRecordBytes;
    uint32_t AuxRecordOffset;
    uint32_t AuxRecordBytes;
    uint8_t Zero[432];
};

// Disk record: the compact form is the first 128 bytes of the full form.
struct KX_CONFIG_PHYSICAL_DEVICE_RECORD {
    uint32_t Kind; // KX_CONFIG_RECORD_PHYSICAL_DEVICE
    uint64_t DeviceID;
    uint16_t HandleLow;  // drive number
    uint16_t HandleHigh; // route word; in the device report the path inside the bus
    uint8_t IdFlags;
    uint8_t IdSubFlags;
    uint16_t Zero0;
    uint16_t IdWord0; // the two words after the id (0 in the device report)
    uint16_t IdWord1;
    uint32_t Zero1;
    uint64_t Capacity; // sectors; 0 in the host's record
    uint32_t Type;     // KX_PD_TYPE_; 0 in the device report
    uint32_t PresenceCode;
    uint32_t State;
    uint32_t SpareFlags;
    uint8_t ReportWords[32];
    uint32_t DiskFlags;
    uint32_t DriveFlags;
    uint16_t Attribute;
    uint8_t AttributeByte;
    uint8_t Is4K;
    uint32_t WriteCacheFlags;
    uint32_t DriveWord; // device report only; not read by the core
    uint8_t Zero2[24];
};

struct KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL {
    KX_CONFIG_PHYSICAL_DEVICE_RECORD Compact;
    char FirmwareRevision[8];
    char Model[40]; // space padded; the driver version text in the host's record
    char SerialNumber[20];
    char ControllerDigit; // '1' for the first controller
    char PortDigit;
    char PortRole; // 'M' or 'S'
    uint8_t PortByte;
    uint64_t LargestFreeSectors; // member disks, rounded down to whole MiB
    uint64_t TotalFreeSectors;
    uint8_t DriveIdentity[8];
    uint8_t ControllerBytes[3];
    uint8_t Zero3;
    uint8_t DriveByte;
    uint8_t Zero4[27];
};

// One member extent of a logical-device record.
struct KX_CONFIG_ELEMENT_RECORD {
    KX_MGMT_DEVICE_ID Disk;
    uint64_t ExtentStart;
    uint64_t ExtentSectors;
    uint64_t DataStart;
    uint64_t DataSectors;
    uint32_t Flags;      // element state word (compact form: see the builder)
    uint32_t Carried[3]; // written 0, read back into the element
};

// Logical-device record header; element, parent and spare entries follow it.
struct KX_CONFIG_LOGICAL_DEVICE_RECORD {
    uint32_t Kind;       // KX_CONFIG_RECORD_LOGICAL_DEVICE
    uint32_t HeaderSize; // 512
    uint32_t State;
    uint32_t Level;
    uint32_t TaskKind;
    uint32_t SavedTaskKind;
    uint32_t TaskStatus;
    KX_MGMT_DEVICE_ID ReservedId1;
    KX_MGMT_DEVICE_ID Id;
    KX_MGMT_DEVICE_ID ReservedId2;
    KX_DEVICE_HANDLE ReservedHandle;
    uint64_t Capacity;
    uint64_t ProtectFirstSector;
    uint64_t CreationGeneration;
    uint32_t ElementCount;
    uint32_t Spans;   // first_count
    uint32_t Members; // second_count
    uint32_t ParentCount;
    uint32_t TransformFlags;
    uint32_t ProtectSectorCount;
    uint32_t CachePolicy;
    uint32_t TaskControl;
    uint32_t PartnerFollows; // 1: the transform partner's record comes next
    uint32_t SpareCount;
    uint32_t RecordSize;
    uint32_t Progress;
    uint32_t Options;
    uint32_t TaskCounter;
    uint32_t DistributedSpares;
    uint32_t PreferredElement;
    uint32_t Priority;
    uint32_t CarriedWord;
    char Label[32];
    uint32_t Zero0;
    uint64_t SourceId;
    uint64_t TargetId;
    uint32_t SectorSize; // 512 or 4096
    uint8_t Zero1[280];
};

struct KX_CONFIG_CONTROLLER_RECORD {
    uint32_t Kind; // KX_CONFIG_RECORD_CONTROLLER
    uint64_t ControllerId;
    uint16_t Index;
    uint16_t Route; // route word of the controller's management path
    uint8_t Data[112];
};

struct KX_CONFIG_AUX_RECORD {
    uint32_t Kind; // KX_CONFIG_RECORD_AUX
    uint64_t ItemId;
    uint16_t Index;
    uint16_t Three; // 3
    uint32_t Reserved;
    uint8_t Data[36];
    uint8_t Zero[8];
};

#pragma pack(pop)

static_assert(sizeof(KX_CONFIG_PACKET) == KX_CONFIG_PACKET_HEADER_BYTES);
static_assert(offsetof(KX_CONFIG_PACKET, PreviousConfigPacketOffset) == 8);
static_assert(offsetof(KX_CONFIG_PACKET, Magic) == 12);
static_assert(offsetof(KX_CONFIG_PACKET, Format) == 20);
static_assert(offsetof(KX_CONFIG_PACKET, TotalSize) == 24);
static_assert(offsetof(KX_CONFIG_PACKET, HostSerialNumber) == 28);
static_assert(offsetof(KX_CONFIG_PACKET, DiskRecordOffset) == 36);
static_assert(offsetof(KX_CONFIG_PACKET, DiskRecordBytes) == 40);
static_assert(offsetof(KX_CONFIG_PACKET, LogicalRecordOffset) == 44);
static_assert(offsetof(KX_CONFIG_PACKET, LogicalRecordBytes) == 48);
static_assert(offsetof(KX_CONFIG_PACKET, GenerationNumber) == 52);
static_assert(offsetof(KX_CONFIG_PACKET, UpdatePending) == 60);
static_assert(offsetof(KX_CONFIG_PACKET, ControllerRecordOffset) == 64);
static_assert(offsetof(KX_CONFIG_PACKET, ControllerRecordBytes) == 68);
static_assert(offsetof(KX_CONFIG_PACKET, AuxRecordOffset) == 72);
static_assert(offsetof(KX_CONFIG_PACKET, AuxRecordBytes) == 76);
static_assert(offsetof(KX_CONFIG_PACKET, Zero) == 80);

static_assert(sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD) == KX_CONFIG_DISK_RECORD_COMPACT_BYTES);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, DeviceID) == 4);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, HandleLow) == 12);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, HandleHigh) == 14);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, IdFlags) == 16);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, IdSubFlags) == 17);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, IdWord0) == 20);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, IdWord1) == 22);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, Capacity) == 28);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, Type) == 36);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, PresenceCode) == 40);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, State) == 44);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, SpareFlags) == 48);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, ReportWords) == 52);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, DiskFlags) == 84);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, DriveFlags) == 88);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, Attribute) == 92);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, AttributeByte) == 94);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, Is4K) == 95);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, WriteCacheFlags) == 96);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, DriveWord) == 100);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, Zero2) == 104);

static_assert(sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL) == KX_CONFIG_DISK_RECORD_FULL_BYTES);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, FirmwareRevision) == 128);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, Model) == 136);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, SerialNumber) == 176);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, ControllerDigit) == 196);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, PortDigit) == 197);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, PortRole) == 198);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, PortByte) == 199);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, LargestFreeSectors) == 200);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, TotalFreeSectors) == 208);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, DriveIdentity) == 216);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, ControllerBytes) == 224);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, DriveByte) == 228);
static_assert(offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, Zero4) == 229);

static_assert(sizeof(KX_CONFIG_ELEMENT_RECORD) == KX_CONFIG_ELEMENT_BYTES);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, ExtentStart) == 16);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, ExtentSectors) == 24);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, DataStart) == 32);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, DataSectors) == 40);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, Flags) == 48);
static_assert(offsetof(KX_CONFIG_ELEMENT_RECORD, Carried) == 52);
static_assert(sizeof(KX_MGMT_DEVICE_ID) == KX_CONFIG_ID_BYTES);

static_assert(sizeof(KX_CONFIG_LOGICAL_DEVICE_RECORD) == KX_CONFIG_LD_HEADER_BYTES);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, HeaderSize) == 4);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, State) == 8);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Level) == 12);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TaskKind) == 16);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SavedTaskKind) == 20);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TaskStatus) == 24);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ReservedId1) == 28);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Id) == 44);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ReservedId2) == 60);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ReservedHandle) == 76);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Capacity) == 80);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ProtectFirstSector) == 88);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, CreationGeneration) == 96);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ElementCount) == 104);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Spans) == 108);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Members) == 112);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ParentCount) == 116);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TransformFlags) == 120);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, ProtectSectorCount) == 124);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, CachePolicy) == 128);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TaskControl) == 132);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, PartnerFollows) == 136);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SpareCount) == 140);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, RecordSize) == 144);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Progress) == 148);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Options) == 152);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TaskCounter) == 156);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, DistributedSpares) == 160);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, PreferredElement) == 164);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Priority) == 168);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, CarriedWord) == 172);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Label) == 176);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Zero0) == 208);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SourceId) == 212);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, TargetId) == 220);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, SectorSize) == 228);
static_assert(offsetof(KX_CONFIG_LOGICAL_DEVICE_RECORD, Zero1) == 232);

static_assert(sizeof(KX_CONFIG_CONTROLLER_RECORD) == KX_CONFIG_CONTROLLER_RECORD_BYTES);
static_assert(offsetof(KX_CONFIG_CONTROLLER_RECORD, ControllerId) == 4);
static_assert(offsetof(KX_CONFIG_CONTROLLER_RECORD, Index) == 12);
static_assert(offsetof(KX_CONFIG_CONTROLLER_RECORD, Route) == 14);
static_assert(offsetof(KX_CONFIG_CONTROLLER_RECORD, Data) == 16);
static_assert(sizeof(KX_CONFIG_AUX_RECORD) == KX_CONFIG_AUX_RECORD_BYTES);
static_assert(offsetof(KX_CONFIG_AUX_RECORD, ItemId) == 4);
static_assert(offsetof(KX_CONFIG_AUX_RECORD, Index) == 12);
static_assert(offsetof(KX_CONFIG_AUX_RECORD, Three) == 14);
static_assert(offsetof(KX_CONFIG_AUX_RECORD, Data) == 20);
static_assert(offsetof(KX_CONFIG_AUX_RECORD, Zero) == 56);

// Bytes of one logical-device record of that geometry (the formula readers check the
// stored RecordSize against). 64-bit so a damaged count cannot wrap it.
inline uint64_t KX_ConfigLogicalRecordBytes(uint64_t spans, uint64_t members, uint64_t parents,
                                            uint64_t spares)
{
    return KX_CONFIG_LD_HEADER_BYTES + KX_CONFIG_ELEMENT_BYTES * spans * members +
           KX_CONFIG_ID_BYTES * (parents + spares);
}

// Copies a stored record out of a byte buffer, whatever its alignment.
template <typename RECORD>
inline RECORD KX_ReadRecord(const void* bytes)
{
    RECORD record;
    std::memcpy(&record, bytes, sizeof(record));
    return record;
}
