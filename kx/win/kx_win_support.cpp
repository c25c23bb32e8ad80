// Small services of the miniport layer: the keyed buffer tables of the management channels,
// the log-line formatter, zeroing, and the NVMe data pool with its large RAID5 buffers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal.h"
#include "kx_io_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_win.h"

// Starts with capacity 0: until KX_HwChannelTableInit runs, lookups find nothing and
// KX_KeyedBufferAdd answers KX_STATUS_NO_MEMORY.
KX_KEYED_BUFFER_TABLE KX_HwChannelTable;
void* KX_NvmePoolBase;
// First the size to ask for (10 MiB), then the size KX_AllocNvmePool obtained, or 0 if it failed.
uint32_t KX_NvmePoolSize = 0xA00000;
// While this is zero, KX_NvmeThrottled leaves the count of large RAID5 lists out of its decision.
uint32_t KX_NvmePoolReady;

namespace {

KX_KEYED_BUFFER_ENTRY KX_HwChannelEntries[KX_HW_CHANNEL_TABLE_CAPACITY];
constexpr uint32_t KX_NVME_POOL_TAG = 0x6C70564E; // "NVpl"
constexpr uint32_t KX_NVME_POOL_STEP = 0x100000;
constexpr uint32_t KX_NVME_POOL_FLOOR = 0x500000;
constexpr uint32_t KX_LOG_LINE_BYTES = 256;
constexpr uint32_t KX_LOG_SCRATCH_BYTES = 1024;

char KX_LogScratch[KX_LOG_SCRATCH_BYTES];
// The longest line is 10 digits, 2 spaces, the 11-character dump prefix, 256 characters of text
// and the terminator: 280 of 320 bytes.
char KX_LogLine[KX_LOG_LINE_BYTES + 64];
uint64_t KX_LogTimeBase;

// Copied bytewise because the command may not be aligned. The caller must have checked that four
// bytes exist at offset.
uint32_t KX_ReadWord(const void* command, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(command) + offset, sizeof(v));
    return v;
}

void KX_LogFormatV(const char* format, va_list arguments)
{
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    // Time since the previous log line, not since start, because the base moves on with each call.
    // At 10,000,000 ticks per second, 25,000 ticks print as 2500 microseconds.
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart) - KX_LogTimeBase;
    uint64_t perSecond = frequency.QuadPart > 0 ? static_cast<uint64_t>(frequency.QuadPart) : 1;
    uint32_t micros = static_cast<uint32_t>(ticks * 1000000 / perSecond);
    KX_LogTimeBase = static_cast<uint64_t>(now.QuadPart);
    // Bounded by the scratch buffer: a long message is cut, never written past its end.
    std::vsnprintf(KX_LogScratch, sizeof(KX_LogScratch), format, arguments);
    std::snprintf(KX_LogLine, sizeof(KX_LogLine),
                  KX_DumpMode ? "%10.0u  HIBERDUMP: %.256s" : "%10.0u  %.256s", micros,
                  KX_LogScratch);
}

} // namespace

void KX_ZeroMemory(void* address, uint32_t length)
{
    std::memset(address, 0, length);
}

// Clears the keys without freeing stored commands, so it belongs before the first add.
void KX_HwChannelTableInit(void)
{
    KX_HwChannelTable.Capacity = KX_HW_CHANNEL_TABLE_CAPACITY;
    KX_HwChannelTable.Sequence = 1;
    KX_HwChannelTable.LastId = 0;
    KX_HwChannelTable.Entries = KX_HwChannelEntries;
    for (uint32_t i = 0; i < KX_HW_CHANNEL_TABLE_CAPACITY; ++i) {
        KX_HwChannelEntries[i].Key = 0;
        KX_HwChannelEntries[i].Sequence = 0;
    }
}

// Gives the number of bytes to keep, or 0 when the command does not lie wholly inside what was
// received.
uint32_t KX_StoredCommandSize(const void* command, uint32_t received)
{
    if (received < 4) {
        return 0;
    }
    // The member counts are the sender's: the size they give must lie inside what was received.
    uint64_t size = 172;
    switch (KX_ReadWord(command, 0)) {
    case 0x100C:
        // Three members give 172 + 48 = 220 bytes. The 64-bit product matters: in 32 bits a count
        // of 0x10000000 would wrap to 0 and pass. If the count word itself was not received,
        // UINT64_MAX makes the final comparison fail.
        size = received < 28 ? UINT64_MAX : 172 + 16ull * KX_ReadWord(command, 24);
        break;
    case 0x100D:
        size = received < 12 ? UINT64_MAX : 172 + 16ull * KX_ReadWord(command, 8);
        break;
    case 0x1014:
        size = 16556;
        break;
    default:
        break;
    }
    return size <= received ? static_cast<uint32_t>(size) : 0;
}

// Stores a private copy of the command under key. The scan covers the whole table before a slot is
// used, so a duplicate behind a free slot is still found.
uint32_t KX_KeyedBufferAdd(KX_KEYED_BUFFER_TABLE* table, uint32_t key, const void* command,
                           uint32_t received, uint16_t sourceMemoryId)
{
    if (table->Capacity == 0) {
        return KX_STATUS_NO_MEMORY;
    }
    KX_KEYED_BUFFER_ENTRY* free = nullptr;
    for (uint32_t i = 0; i < table->Capacity; ++i) {
        KX_KEYED_BUFFER_ENTRY* entry = &table->Entries[i];
        // Free entries hold key 0, so a key of 0 matches one here and is refused.
        if (entry->Key == key) {
            return KX_STATUS_DUPLICATE_KEY;
        }
        if (entry->Key == 0) {
            free = entry;
        }
    }
    if (free == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    uint32_t size = KX_StoredCommandSize(command, received);
    if (size == 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    void* buffer = KX_MALLOC(size);
    if (buffer == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    KX_OsServicesRecord.CopyMemory(buffer, command, KX_OsServicesRecord.GlobalMemoryId,
                                   sourceMemoryId, size);
    // Filled in after the size check, allocation and copy, so an add that fails earlier leaves the
    // table and its sequence unchanged.
    free->Key = key;
    free->Sequence = table->Sequence++;
    free->Command = buffer;
    return KX_STATUS_SUCCESS;
}

void KX_KeyedBufferRemove(KX_KEYED_BUFFER_TABLE* table, uint32_t key)
{
    for (uint32_t i = 0; i < table->Capacity; ++i) {
        KX_KEYED_BUFFER_ENTRY* entry = &table->Entries[i];
        // Without the test for 0, a key of 0 would match a free entry.
        if (entry->Key == key && key != 0) {
            entry->Key = 0;
            KX_FREE(entry->Command);
            entry->Command = nullptr;
            return;
        }
    }
}

void KX_LogFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    KX_LogFormatV(format, arguments);
    va_end(arguments);
}

void KX_LogFormatLevel(uint32_t level, const char* format, ...)
{
    // Just the low byte counts: 0x201 is logged, 0x102 is dropped.
    if ((level & 0xFF) > 1) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    KX_LogFormatV(format, arguments);
    va_end(arguments);
}

// Tries 10, 9, 8, 7 and 6 MiB; the floor of 5 MiB is itself not tried. On success KX_NvmePoolSize
// keeps the size that worked.
uint32_t KX_AllocNvmePool(void)
{
    while (KX_NvmePoolSize > KX_NVME_POOL_FLOOR) {
        void* block = nullptr;
        if (StorPortAllocatePool(KX_GlobalDeviceExtension, KX_NvmePoolSize, KX_NVME_POOL_TAG,
                                 &block) == STOR_STATUS_SUCCESS &&
            block != nullptr) {
            KX_NvmePoolBase = block;
            return 1;
        }
        KX_NvmePoolSize -= KX_NVME_POOL_STEP;
    }
    // Makes the large-buffer setup carve nothing out of a pool that does not exist.
    KX_NvmePoolSize = 0;
    return 0;
}

// Cuts the pool into equal lists and pushes them on the free list; a remainder too small for a
// list is left unused. Must follow KX_AllocNvmePool, and run once per pool, or the same lists
// would be pushed twice.
void KX_NVMeLargeR5BufferSlistInitialize(void)
{
    uint8_t* base = static_cast<uint8_t*>(KX_NvmePoolBase);
    uint32_t count = KX_NvmePoolSize / KX_LARGE_SG_LIST_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        KX_InterlockedNVMeLargeR5BufferPush(
            reinterpret_cast<KX_LARGE_SG_LIST*>(base + i * KX_LARGE_SG_LIST_SIZE));
    }
}

// Returns the table's own copy, which is valid until KX_KeyedBufferRemove frees it. Key 0 marks
// free entries and so finds nothing.
const void* KX_KeyedBufferFind(KX_KEYED_BUFFER_TABLE* table, uint32_t key)
{
    for (uint32_t i = 0; key != 0 && i < table->Capacity; ++i) {
        if (table->Entries[i].Key == key) {
            return table->Entries[i].Command;
        }
    }
    return nullptr;
}
