// The configuration store: the writers of a member disk's fixed sectors, the configuration
// packet's builder and parser, the update that writes a packet to every member disk and
// commits it, the copies in the configuration NV region, and the bitmap and scan
// checkpoint pass at configuration load. The stored formats are in kx_config_format.h.
#pragma once

#include <cstdint>

#include "kx_config_format.h"
#include "kx_device_id.h"
#include "kx_ioc.h"

struct KX_CORE_PHYSICAL_DEVICE;
struct KX_CORE_LOGICAL_DEVICE;

// ---------------------------------------------------------------------------------------
// Metadata writers (sub-machines over the caller's IOC; its Device and Route name the disk)

// Rebuilds and writes the metadata sector of the disk. Status 1 or the write's failure.
void KX_UpdateMetaData(KX_IOC* ioc);
// Zeroes 20 MiB from the metadata sector; status of the last write issued.
void KX_ClearMetaData(KX_IOC* ioc);
// KX_WriteKestraneBootRecord is declared with the configuration services.

// Points the child's transfer at one buffer of `bytes` from the global memory pool, with the
// cursor at its start.
void KX_PointChildAt(KX_IOC* child, void* buffer, uint32_t bytes);

// Usable capacity of a member disk: the space above the reserved area in whole 128 MiB.
uint64_t KX_UsableCapacity(uint64_t capacity, uint32_t is4K);
// A fresh 64-bit disk id that no disk of the list carries.
uint64_t KX_DrawDiskId(void);

// ---------------------------------------------------------------------------------------
// Packet builder and parser

// Fills a zeroed buffer of totalSize bytes. KX_BUILD_PACKET_HEADER writes the header (the
// result is then the packet checksum, also at offset 0); without it the result is the end
// of the content. KX_BUILD_PACKET_COMPACT writes compact disk records. 0 when the content
// does not fit in totalSize (nothing is written past it).
uint64_t KX_BuildConfigPacket(void* buffer, uint32_t totalSize, uint32_t unused, uint32_t flags);
// Writes one logical-device record (compact or full by the device's TaskControl bit 28);
// returns its bytes (KX_LogicalDeviceConfigSize).
uint32_t KX_LogicalDeviceToConfigRecord(void* record, const KX_CORE_LOGICAL_DEVICE* device);
// Fills a device whose element, parent and spare arrays are laid out for the record's
// geometry. The record must have passed the parser's checks.
void KX_ConfigRecordToLogicalDevice(KX_CORE_LOGICAL_DEVICE* device, const void* record);
// One disk record of the compact (full 0) or full (full 1) form; the full form's free
// space and controller fields are left to the builder.
void KX_PhysicalDeviceToConfigRecord(void* record, const KX_CORE_PHYSICAL_DEVICE* disk,
                                     uint32_t full);
// Fills a disk record of the core from the first 128 bytes of a disk record (both forms
// start alike): identity, capacity, type, presence, spare, disk and drive flags, the 4K
// flag, write-cache bits and the report words; state, commit fields and flags 0.
void KX_ConfigRecordToPhysicalDevice(KX_CORE_PHYSICAL_DEVICE* disk, const void* record);

// Where one pass of the parser puts what it reads. The caller owns every buffer and sizes
// them with KX_CalculateInMemoryConfigPacketSize.
struct KX_CONFIG_PACKET_TABLES {
    KX_CORE_PHYSICAL_DEVICE* Disks; // null: the disk records are not read
    uint32_t DiskSlots;
    uint32_t DiskCount; // out; the entries are chained through Next
    uint8_t* DeviceArea;
    uint32_t DeviceAreaBytes;
    uint32_t DeviceAreaUsed;          // out
    KX_CORE_LOGICAL_DEVICE** Devices; // entry j (from 1) gets the j-th device
    uint32_t DeviceSlots;             // entries of Devices, entry 0 included
    uint32_t DeviceCount;             // out
};

// Header checks of a packet read from a ring or the NV region: at least a header read,
// the magic, a total size of at least a header and no more than was read (a short read
// is damage), disk records at 512. 1, or KX_STATUS_BAD_OFFSET / KX_STATUS_OUT_OF_RANGE.
uint32_t KX_CheckConfigPacketHeader(const void* packet, uint32_t bytesRead);
// The header checks and the checksum over bytes 12 up to the total size: 1, or a status.
uint32_t KX_VerifyConfigPacket(const void* packet, uint32_t bytesRead);
// Parses the disk and logical-device records into main (and, when given, a second copy of
// the devices into partner). Every walk is bounded by the total size and by bytesRead; a
// record that fails its checks ends its run, the records before it are kept. Status 1, or
// the header check's status (nothing parsed).
uint32_t KX_BuildConfigMetadataFromRing(const void* packet, uint32_t bytesRead,
                                        KX_CONFIG_PACKET_TABLES* main,
                                        KX_CONFIG_PACKET_TABLES* partner,
                                        const KX_CORE_DEVICE_ID* readerId);
// KX_CopyLogicalDevice is declared with the configuration services.

// ---------------------------------------------------------------------------------------
// Update, commit and NV copies

// The configuration NV region, as start-up found it.
struct KX_CONFIG_NV_REGION {
    uint32_t Size;
    uint64_t Base;
    uint16_t MemoryId;
};
extern KX_CONFIG_NV_REGION KX_ConfigNvRegion;
extern uint32_t KX_NvPacketSize;

extern uint32_t KX_ConfigReleaseMode;
extern uint64_t KX_ConfigReleaseSerial;
extern uint32_t KX_ConfigPacketSize512;
extern uint32_t KX_ConfigPacketSize4K;
extern uint64_t KX_CommittedChecksum512;
extern uint64_t KX_CommittedChecksum4K;
extern uint32_t KX_NvPacketPosition; // NV sectors of the last update's form

// Results of KX_UpdateConfig in the caller's Status (the caller's status is left alone when
// nothing was to be done: writes disabled or an update pending):
//   KX_STATUS_SUCCESS   every selected disk holds the new packet and its commit;
//   KX_STATUS_DEGRADED  committed on some disks; the disks that failed are offline;
//   KX_STATUS_IO_ERROR  no selected disk was committed;
//   KX_STATUS_NO_SPACE  the packet cannot be placed in some disk's ring without
//                       overwriting the packet its commit points at: nothing written;
//   KX_STATUS_NO_MEMORY no buffer or request record: nothing written.
// KX_UpdateConfig itself is declared with the configuration services.

// Ring sector for a packet of packetBytes on the disk, by the ring rule; 0 when it cannot
// be placed without overlapping the disk's committed packet or passing the ring end.
uint32_t KX_PlaceConfigPacket(const KX_CORE_PHYSICAL_DEVICE* disk, uint32_t packetBytes);

// NV copies (synchronous). KX_WriteNvConfigPacket returns 1 when the packet was copied, 0
// when the NV ring cannot take it without overwriting the committed NV packet.
uint32_t KX_WriteNvConfigPacket(const void* packet, uint32_t bytes, uint32_t is4K);
void KX_WriteNvCommitCopy(KX_IOC* ioc);
void KX_ReadNvCommitCopy(void* buffer, uint32_t is4K);

// ---------------------------------------------------------------------------------------
// Bitmaps and scan checkpoints at load

// 0 the partner needs no bitmap, 1 it reads its own, 2 it shares the device's.
uint32_t KX_CheckTransformPair(KX_CORE_LOGICAL_DEVICE* device);
// KX_ConfigBitmap and KX_ConfigBitmapIo are declared with the configuration services.
extern uint32_t KX_CacheColdStart;
extern uint32_t KX_IoLogColdStart;
