// Core start-up: the memory regions carved from the platform's areas, the configuration
// memory header, KX_Initialize and its ends, teardown, and the late-adapter chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_os_services.h"
#include "kx_runtime_services.h"

// Memory kinds (KX_MEMORY_KIND_): which of the platform's areas a region is carved from.
constexpr uint32_t KX_MEMORY_KINDS = 4;

// Records of the region table.
constexpr uint32_t KX_MEMCID_LOGGING = 0;
constexpr uint32_t KX_MEMCID_USER_MESSAGE = 1;
constexpr uint32_t KX_MEMCID_CONFIGURATION = 2;
constexpr uint32_t KX_MEMCID_UNUSED = 3;
constexpr uint32_t KX_MEMCID_CACHE_TAG = 4;
constexpr uint32_t KX_MEMCID_IOC_POOL = 5;
constexpr uint32_t KX_MEMCID_IOC_POOL_NVMe = 6;
constexpr uint32_t KX_MEMCID_DATA = 7;
constexpr uint32_t KX_MEMCID_DATA_NVME = 8;
constexpr uint32_t KX_MEMCID_DATA_PTR_NVMe = 9;
constexpr uint32_t KX_MEMCID_MALLOC_POOL = 10;
constexpr uint32_t KX_MEMCID_MALLOC_POOL_NVMe = 11;
constexpr uint32_t KX_MEMCID_COUNT = 12;

struct KX_MEMORY_REGION {
    uint32_t Kind;
    uint32_t Size; // bytes, a multiple of 8
    uint64_t Address;
    uint16_t MemoryId;
};

extern KX_MEMORY_REGION KX_MemoryRegion[KX_MEMCID_COUNT];

// Failure codes of start-up, handed to the completion routine.
constexpr uint32_t KX_INIT_ERROR_LOGGING = 1;       // no kind holds the LOGGING region
constexpr uint32_t KX_INIT_ERROR_USER_MESSAGE = 2;  // no kind holds the USER_MESSAGE region
constexpr uint32_t KX_INIT_ERROR_CONFIGURATION = 3; // no kind holds the CONFIGURATION region
constexpr uint32_t KX_INIT_ERROR_MALLOC_POOL = 5;   // CPU memory cannot hold an allocation pool
constexpr uint32_t KX_INIT_ERROR_DATA_BUFFERS = 6;  // too few data buffers fit
constexpr uint32_t KX_INIT_ERROR_UNALIGNED = 7;     // a region would start unaligned
constexpr uint32_t KX_INIT_ERROR_UNKNOWN_KIND = 8;  // unknown memory kind
constexpr uint32_t KX_INIT_ERROR_NO_ROOM = 9;   // a region is larger than what its kind has left
constexpr uint32_t KX_INIT_ERROR_LOG_AREA = 10; // the LOGGING region cannot hold the log layout

// The data pool the cache set-up carves (stored format of the DATA region): the cache tags
// take 176 bytes each of the CACHE_TAG region (two are spare), the DATA region holds a header,
// one 64-byte tag image per tag from byte 32, and one 16 KB buffer per tag from the first 16 KB
// boundary after the images.
constexpr uint32_t KX_CACHE_TAG_REGION_BYTES_PER_TAG = 176;
constexpr uint32_t KX_CACHE_TAG_SPARE = 2;
constexpr uint32_t KX_DATA_REGION_IMAGES_OFFSET = 32;
constexpr uint32_t KX_DATA_REGION_IMAGE_BYTES = 64;

// Tags the CACHE_TAG region holds.
uint32_t KX_CacheTagCount(const KX_MEMORY_REGION* cacheTags);
// Address of the first data buffer of the DATA region for that many tags: page-aligned, at one
// offset from the region wherever a restart finds the region (at another page).
uint64_t KX_DataBufferBase(const KX_MEMORY_REGION* data, uint32_t tags);
// Data buffers the pool can ever hold: one per tag, as far as the DATA region has room.
uint32_t KX_DataBufferCapacity(const KX_MEMORY_REGION* data, const KX_MEMORY_REGION* cacheTags);

constexpr uint32_t KX_MIN_DATA_BUFFERS = 256;
constexpr uint32_t KX_MIN_DATA_BUFFERS_DUMP = 128;

// Sizes the regions and chooses their kinds. `remaining` holds, by memory kind, what is
// left of each area and shrinks as regions are taken. Returns 0 or a failure code.
uint32_t KX_ComputeMemoryLayout(KX_MEMORY_REGION* regions, uint32_t* remaining);
// Gives the region its kind, its size rounded up to 8 and the kind's memory id, and takes
// the size from what the kind has left.
uint32_t KX_InitSelectMemory(uint32_t kind, uint32_t size, KX_MEMORY_REGION* region,
                             uint32_t* remaining, const KX_OS_SERVICES* services);
// Places the region at the current base of its kind and advances that base.
uint32_t KX_InitUpdateAddress(KX_MEMORY_REGION* region, uint64_t* bases);

// ---- Configuration memory header: sector 0 of the CONFIGURATION region (stored format) ----

constexpr uint64_t KX_CONFIG_SIGNATURE = 0x656E61727473654Bull; // "Kestrane"
constexpr uint32_t KX_CONFIG_VERSION = 0x30000;
constexpr uint32_t KX_CONFIG_HEADER_SECTOR = 512;
constexpr uint64_t KX_CONFIG_NV_COMMIT_SECTOR = 1;
constexpr uint64_t KX_CONFIG_NV_RING_SECTOR = 128; // 64 KiB into the region

#pragma pack(push, 1)
struct KX_CONFIG_MEMORY_HEADER {
    uint64_t Checksum; // KX_MetaChecksum over bytes 8 to 511
    uint64_t Signature;
    uint64_t HostSerialNumber;
    uint64_t CommitSector;    // sector of the NV commit copy within the region
    uint64_t RingFirstSector; // first sector of the NV packet ring
    uint32_t RingSectors;
    uint32_t Version;
    uint8_t Unused[464];
};
#pragma pack(pop)
static_assert(sizeof(KX_CONFIG_MEMORY_HEADER) == 512);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, Signature) == 8);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, HostSerialNumber) == 16);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, CommitSector) == 24);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, RingFirstSector) == 32);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, RingSectors) == 40);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, Version) == 44);
static_assert(offsetof(KX_CONFIG_MEMORY_HEADER, Unused) == 48);

// ---- Start-up state ----

// The platform record, kept for the core's whole life from the start of KX_Initialize.
extern KX_OS_SERVICES* KX_OsServices;
// 0 from the start of KX_Initialize until the configuration machine has brought the core up.
extern uint32_t KX_InitDone;
extern KX_INIT_DONE_ROUTINE KX_InitCompletion; // 0 once it has been called
extern uint32_t KX_InitErrorCode;
extern uint32_t KX_CpuMemoryId;
extern uint64_t KX_HostSerialNumber;
extern uint32_t KX_MallocPoolsBuilt;
extern uint32_t KX_IocTotal;     // blocks of the pool less the split reserve (statistics)
extern uint32_t KX_IocTotalNVMe; // NVMe pool blocks less the NVMe reserve
extern KX_IOC* KX_ErrorCommitIoc;
// Blocks kept out of the pools at start-up.
constexpr uint32_t KX_SPLIT_CHILD_RESERVE = 100;
constexpr uint32_t KX_NVME_IOC_RESERVE_COUNT = 100;
extern KX_IOC* KX_SplitChildStack[KX_SPLIT_CHILD_RESERVE];
extern uint32_t KX_SplitChildCount;
extern KX_IOC* KX_NVMeReserveIocs[KX_NVME_IOC_RESERVE_COUNT];
// Set when the configuration region held a valid commit copy at start-up.
extern uint32_t KX_NvCommitValid;

constexpr uint32_t KX_LATE_ADAPTER_SHUTDOWN_DELAY_MS = 2000;
constexpr uint32_t KX_LATE_ADAPTER_RESCAN_DELAY_MS = 5000;

// KX_Initialize, the late-adapter chain (KX_DelayedStartCountdown and its stages) and
// KX_InitIoLogArea are declared with the runtime's services.
void KX_InitializeDone(KX_IOC* ioc);
void KX_InitializeFailed(void);
uint32_t KX_FreeCoreMemory(void);
void KX_InitHook(void);
