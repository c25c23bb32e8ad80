// What the dump instance learns of the crashed system's core, and what it leaves for the next
// boot there. The running instance describes where its battery-backed regions lie (the cache's
// DATA region and the persistent log area); the dump instance, a second load of the same
// driver with globals of its own, writes through its own cache-less path and keeps the crashed
// system's NV state true to what it wrote:
// - a dump write over sectors that are dirty in the crashed system's cache also goes into
//   those lines' buffers, so that the next boot's restore and flush bring back the dump's
//   data, not the older data the line held;
// - a dump write to a redundant array with members the dump cannot reach is recorded in
//   region C of the log area, and the next boot reads those ranges only from the members the
//   dump wrote until it has written them back to every member.
#pragma once

#include <cstddef>
#include <cstdint>

struct KX_IOC;
struct KX_CORE_LOGICAL_DEVICE;

// The description, kept in the dump-data block the running instance hands over. Both sides are
// the same build; the block lies in the crashed system's memory and is checked before use.
constexpr uint32_t KX_CORE_DUMP_HANDOVER_MAGIC = 0x4B58484F;
#pragma pack(push, 1)
struct KX_CORE_DUMP_HANDOVER {
    uint32_t Magic;
    uint32_t Size;        // of this record
    uint64_t CacheRegion; // DATA region: header, tag images, buffers
    uint32_t CacheRegionSize;
    uint32_t CacheTags;    // tag images after the header
    uint64_t CacheBuffers; // the first 16 KB data buffer
    uint32_t CacheBufferCount;
    uint32_t LogAreaSize;
    uint64_t LogArea; // LOGGING region: the persistent log area and its header
    uint32_t Reserved;
    uint32_t Check; // CRC-32 of the bytes before it
};
#pragma pack(pop)
static_assert(sizeof(KX_CORE_DUMP_HANDOVER) == 56);
static_assert(offsetof(KX_CORE_DUMP_HANDOVER, CacheRegion) == 8);
static_assert(offsetof(KX_CORE_DUMP_HANDOVER, CacheBuffers) == 24);
static_assert(offsetof(KX_CORE_DUMP_HANDOVER, LogArea) == 40);
static_assert(offsetof(KX_CORE_DUMP_HANDOVER, Check) == 52);

// A dump range: an entry of region C (32 bytes, little-endian, persistent). An entry whose
// first word is 0 is free; entries of other kinds are left alone.
constexpr uint32_t KX_DUMP_RANGE_MAGIC = 0x44554D50;
#pragma pack(push, 1)
struct KX_DUMP_RANGE_RECORD {
    uint32_t Magic;         // written last: until then the entry is free
    uint32_t StaleElements; // bit span x members + column: elements the dump did not write
    uint64_t DeviceId;      // KX_CORE_LOGICAL_DEVICE.Id.DeviceID
    uint64_t Lba;
    uint32_t SectorCount;
    uint32_t Check; // CRC-32 of bytes 0..27
};
#pragma pack(pop)
static_assert(sizeof(KX_DUMP_RANGE_RECORD) == 32);
static_assert(offsetof(KX_DUMP_RANGE_RECORD, StaleElements) == 4);
static_assert(offsetof(KX_DUMP_RANGE_RECORD, DeviceId) == 8);
static_assert(offsetof(KX_DUMP_RANGE_RECORD, Lba) == 16);
static_assert(offsetof(KX_DUMP_RANGE_RECORD, SectorCount) == 24);
static_assert(offsetof(KX_DUMP_RANGE_RECORD, Check) == 28);

constexpr uint16_t KX_EVENT_DUMP_RANGE_REFUSED = 1192; // a dump range failed its checks

// Running instance: the description of this core's regions (zeroed before start-up).
void KX_DescribeCoreForDump(KX_CORE_DUMP_HANDOVER* out);

// Dump instance: takes the crashed system's description; parts that do not check out are not
// used. Returns 1 when the cache can be kept true, 2 when the dump ranges can be recorded
// (both bits when both).
uint32_t KX_AdoptCrashedCore(const KX_CORE_DUMP_HANDOVER* in);
// Dump instance, before a host write of `device` goes to its members.
void KX_DumpWriteStarting(KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device);
// The two halves of it.
void KX_DumpWriteOverCrashedCache(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device);
void KX_DumpRecordStaleRange(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device);
void KX_DumpForgetCrashedCore(void);
// The log-area half of the adoption: true when region C of the area at `address` can be
// written (0 forgets it).
bool KX_AdoptCrashedLogArea(uint64_t address, uint32_t size);

// Next boot: the dump ranges region C holds (after the log area and the arrays are known),
// their replay (each range read from the members the dump wrote and written back to all), and
// the mappers' question whether a read of an element must go elsewhere.
void KX_LoadDumpRanges(void);
void KX_ReplayDumpRanges(KX_IOC* ioc);
extern uint32_t KX_DumpStaleCount;
bool KX_DumpStaleElement(uint32_t handle, uint32_t element, uint64_t lba, uint32_t count);
