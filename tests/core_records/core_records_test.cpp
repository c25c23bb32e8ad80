// Sizes and offsets that the pools, the large-list carve and the stored formats rely on,
// and the status numbers every layer shares.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kx_device_id.h"
#include "kx_ioc.h"
#include "kx_os_services.h"
#include "kx_status.h"

namespace {

// Pins the fixed cost of a block before any platform extension: the core struct plus the tail must
// come to 1704 bytes, the figure the next test builds its expected block sizes on.
TEST(IocBlock, CorePartAndTailMakeTheFixedBlockSize)
{
    EXPECT_EQ(sizeof(KX_IOC) + KX_IOC_TAIL_SIZE, 1704u);
    EXPECT_EQ(KX_IOC_FIXED_SIZE, 1704u);
    // With GuardHead at offset 0, the first word after a block's tail is the next block's head
    // guard, which the pool check below relies on.
    EXPECT_EQ(offsetof(KX_IOC, GuardHead), 0u);
}

// A pool lays blocks out back to back; every block must keep its platform area, its
// 8-byte alignment and its tail guard in its own last 8 bytes.
TEST(IocBlock, PlatformAreaAndTailGuardPerExtensionSize)
{
    // Pairs a requested extension size with the whole block size it must produce.
    struct Case {
        uint32_t extension;
        uint32_t blockSize;
    };
    // The extension is rounded up to a multiple of 8 before the fixed 1704 bytes are added: 28
    // becomes 32, 32 and 40 stay as they are, and 41 becomes 48, giving a block of 1752.
    const Case cases[] = {{28, 1704 + 32}, {32, 1704 + 32}, {40, 1704 + 40}, {41, 1704 + 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const uint32_t block = KX_IocBlockSize(c.extension);
        EXPECT_EQ(block, c.blockSize);
        EXPECT_EQ(block % 8, 0u);
        // Taking the core and the tail off the block leaves the room for the platform area, which
        // may exceed the request by padding: 32 bytes for a request of 28.
        EXPECT_GE(block - sizeof(KX_IOC) - KX_IOC_TAIL_SIZE, c.extension);

        // Using uint64_t elements gives the buffer 8-byte alignment, and the vector fills it with
        // zeros, which the last check in this loop depends on. The division is exact because the
        // block size is a multiple of 8: 2 * 1736 / 8 is 434 words.
        std::vector<uint64_t> pool(2 * block / sizeof(uint64_t));
        auto* first = reinterpret_cast<KX_IOC*>(pool.data());
        auto* second = reinterpret_cast<KX_IOC*>(reinterpret_cast<uint8_t*>(pool.data()) + block);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % alignof(KX_IOC), 0u);

        auto* area = static_cast<uint8_t*>(KX_IocPlatformArea(first));
        auto* tail = reinterpret_cast<uint8_t*>(KX_IocTailGuard(first, c.extension));
        EXPECT_EQ(area, reinterpret_cast<uint8_t*>(first) + sizeof(KX_IOC));
        // The tail guard follows the rounded area, so for a request of 28 it lies 32 bytes past
        // the start of the area, not 28.
        EXPECT_GE(tail, area + c.extension);
        EXPECT_EQ(tail + KX_IOC_TAIL_SIZE, reinterpret_cast<uint8_t*>(second));
        *KX_IocTailGuard(first, c.extension) = KX_IOC_GUARD_TAIL;
        // The second block's head guard still holds the zero from the vector, which shows that
        // writing the first block's tail guard did not spill over the boundary.
        EXPECT_EQ(second->GuardHead, 0u);
    }
}

TEST(IocBlock, GuardAndSignatureValues)
{
    EXPECT_EQ(KX_IOC_GUARD_HEAD, 0x7c2f3478u);
    EXPECT_EQ(KX_IOC_GUARD_TAIL, 0xce2d42fau);
    EXPECT_EQ(KX_IOC_SIGNATURE, 0x2773e694u);
}

// The setter must aim pServiceArgs at the argument area embedded in the same block and put the
// delay there, where the getter finds it again.
TEST(IocBlock, DelayTravelsInTheFirstWordOfTheArgumentArea)
{
    KX_IOC ioc{};
    KX_SetServiceDelay(&ioc, 2000);
    EXPECT_EQ(ioc.pServiceArgs, &ioc.ServiceArgs);
    uint32_t first;
    // Copying the bytes reads the first 32-bit word without relying on the declared type of
    // ServiceArgs.
    std::memcpy(&first, &ioc.ServiceArgs, sizeof(first));
    EXPECT_EQ(first, 2000u);
    EXPECT_EQ(KX_GetServiceDelay(&ioc), 2000u);
}

TEST(ScatterGather, ChunkLayoutAndLargeList)
{
    EXPECT_EQ(sizeof(KX_SG_ENTRY), 12u);
    EXPECT_EQ(offsetof(KX_SG_CHUNK, EntryCount), 0u);
    EXPECT_EQ(offsetof(KX_SG_CHUNK, Kind), 1u);
    EXPECT_EQ(offsetof(KX_SG_CHUNK, MemoryId), 2u);
    EXPECT_EQ(offsetof(KX_SG_CHUNK, pNext), 8u);
    EXPECT_EQ(offsetof(KX_SG_CHUNK, Entry), 16u);
    // Entry[16] starts at 16 + 16 * 12 = 208 and its Length lies 8 bytes in, at 216. This proves
    // the 12-byte stride holds inside the chunk with no padding between entries.
    EXPECT_EQ(offsetof(KX_SG_CHUNK, Entry[16].Length), 16u + 16 * 12 + 8);
    EXPECT_EQ(sizeof(KX_SG_CHUNK), 232u);
    // An upper bound is enough here: a list may be smaller than its 1856-byte slot, but a larger
    // one would overlap the next. Eight chunks of 232 bytes fill the slot exactly.
    EXPECT_LE(sizeof(KX_LARGE_SG_LIST), 1856u);
    EXPECT_EQ(KX_LARGE_SG_LIST_ENTRIES, 153u);
}

// Lists carved from one region at 1856-byte steps keep every chunk pointer 8-aligned.
TEST(ScatterGather, CarvedLargeListsStayAligned)
{
    std::vector<uint64_t> region(4 * KX_LARGE_SG_LIST_SIZE / sizeof(uint64_t));
    for (uint32_t i = 0; i < 4; ++i) {
        // Each start is a multiple of the carve step, so the fourth list begins at 3 * 1856 =
        // 5568, which is still divisible by 8.
        auto* list = reinterpret_cast<KX_LARGE_SG_LIST*>(reinterpret_cast<uint8_t*>(region.data()) +
                                                         i * KX_LARGE_SG_LIST_SIZE);
        for (const KX_SG_CHUNK& chunk : list->Chunk) {
            // pNext is 8 bytes into a chunk and chunks are 232 = 29 * 8 bytes apart, so alignment
            // at the start of a list carries through to its last chunk. Only addresses are taken;
            // no list contents are read.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(&chunk.pNext) % alignof(KX_SG_CHUNK*), 0u);
        }
    }
}

TEST(DeviceIds, StoredLayouts)
{
    EXPECT_EQ(sizeof(KX_CORE_DEVICE_ID), 20u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, DeviceID), 0u);
    // The handle is a nested struct, so its own offset and the member's offset are added to get
    // the position within the whole id.
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, DeviceHandle) + offsetof(KX_DEVICE_HANDLE, Internal), 8u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, DeviceHandle) + offsetof(KX_DEVICE_HANDLE, Route), 10u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, Reserved), 12u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, Flags), 16u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, SubFlags), 17u);
    EXPECT_EQ(offsetof(KX_CORE_DEVICE_ID, Carried), 18u);

    // The handle is at 8 in both id forms, but Flags, SubFlags and Carried come 4 bytes earlier
    // here than in the core form, so one form cannot be copied over the other as raw bytes.
    EXPECT_EQ(sizeof(KX_MGMT_DEVICE_ID), 16u);
    EXPECT_EQ(offsetof(KX_MGMT_DEVICE_ID, DeviceHandle), 8u);
    EXPECT_EQ(offsetof(KX_MGMT_DEVICE_ID, Flags), 12u);
    EXPECT_EQ(offsetof(KX_MGMT_DEVICE_ID, SubFlags), 13u);
    EXPECT_EQ(offsetof(KX_MGMT_DEVICE_ID, Carried), 14u);

    // Arrays of ids are packed back to back, as in the configuration records.
    KX_CORE_DEVICE_ID ids[2];
    // The second id starts at 20, which is not a multiple of 8. A struct with 8-byte alignment
    // would be padded to 24 and shift every id after the first.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&ids[1]) - reinterpret_cast<uint8_t*>(&ids[0]), 20);
}

// The expected numbers are written out as literals, so renumbering a constant fails here.
// KX_STATUS_KEY_EXISTS and KX_STATUS_DUPLICATE_KEY share 23, so they cannot both be case labels in
// one switch.
TEST(Status, NumbersMatchTheSharedTable)
{
    struct Case {
        uint32_t value;
        uint32_t number;
    };
    const Case cases[] = {
        {KX_STATUS_SUCCESS, 1},
        {KX_STATUS_ERROR, 3},
        {KX_STATUS_ZERO_LENGTH, 6},
        {KX_STATUS_INVALID_PARAMETER, 7},
        {KX_STATUS_DEVICE_MISSING, 10},
        {KX_STATUS_UNSUPPORTED, 11},
        {KX_STATUS_UNKNOWN_COMMAND, 20},
        {KX_STATUS_NO_BUFFER, 21},
        {KX_STATUS_BAD_OFFSET, 22},
        {KX_STATUS_KEY_EXISTS, 23},
        {KX_STATUS_DUPLICATE_KEY, 23},
        {KX_STATUS_NOT_FOUND, 24},
        {KX_STATUS_IO_ERROR, 25},
        {KX_STATUS_BUFFER_TOO_SMALL, 26},
        {KX_STATUS_OUT_OF_RANGE, 27},
        {KX_STATUS_NO_DEVICE, 29},
        {KX_STATUS_XOR_ERROR, 32},
        {KX_STATUS_COMPARE_MISMATCH, 33},
        {KX_STATUS_TIMEOUT, 35},
        {KX_STATUS_BAD_ROUTE, 36},
        {KX_STATUS_MEDIUM_ERROR, 37},
        {KX_STATUS_WRONG_GENERATION, 38},
        {KX_STATUS_UPDATE_PENDING, 39},
        {KX_STATUS_BUSY, 40},
        {KX_STATUS_DEGRADED, 41},
        {KX_STATUS_DEVICE_OFFLINE, 42},
        {KX_STATUS_NOT_ALLOWED, 43},
        {KX_STATUS_DUPLICATE_DEVICE, 44},
        {KX_STATUS_NO_SPACE, 45},
        {KX_STATUS_NO_FREE_HANDLE, 46},
        {KX_STATUS_NO_MEMORY, 48},
        {KX_STATUS_NO_CHANGE, 49},
        {KX_STATUS_NOT_INITIALIZED, 55},
        {KX_STATUS_INVALID_SUBCODE, 56},
        {KX_STATUS_ABORTED, 58},
        {KX_STATUS_ONE_SHOT, 59},
        {KX_STATUS_SHUTDOWN, 60},
        {KX_STATUS_WRONG_API_VERSION, 61},
        {KX_STATUS_CONTROLLER_NOT_FOUND, 65},
        {KX_STATUS_FW_CRC_MISMATCH, 66},
        {KX_STATUS_FW_BAD_SEQUENCE, 67},
        {KX_STATUS_FW_UNALIGNED_OFFSET, 68},
        {KX_STATUS_FW_IMAGE_TOO_SMALL, 69},
        {KX_STATUS_FW_WRITE_FAILED, 71},
        {KX_STATUS_TRANSFER_TOO_LARGE, 72},
        {KX_STATUS_FW_ID_MISMATCH, 74},
        {KX_STATUS_STATE_UNKNOWN, 75},
        {KX_STATUS_SMART_ERROR, 76},
        {KX_STATUS_FW_UNALIGNED_SIZE, 77},
        {KX_STATUS_UNRECOVERABLE, 80},
        {KX_STATUS_MEDIUM_ERROR_BBR, 81},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every mismatch. The message shows the
    // two numbers rather than the constant's name; look up the expected number in the table.
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, c.number);
    }
}

TEST(OsServices, MemoryIdsAndKinds)
{
    EXPECT_EQ(KX_MEMORY_ID_STACK, 10);
    EXPECT_EQ(KX_MEMORY_ID_GLOBAL, 20);
    EXPECT_EQ(KX_MEMORY_ID_OTHER, 30);
    EXPECT_EQ(KX_MEMORY_ID_CPU, 40);
    EXPECT_EQ(KX_MEMORY_ID_DATA, 50);
    EXPECT_EQ(KX_MEMORY_KIND_FLASH, 2u);
    EXPECT_EQ(KX_MEMORY_KIND_STATIC, 3u);
    // The core reads the record in place; the field order is the miniport's contract.
    EXPECT_LT(offsetof(KX_OS_SERVICES, DataMemory), offsetof(KX_OS_SERVICES, DeferWriteFlush));
    // These comparisons fix the relative order of the named fields, not their exact offsets:
    // DataMemory, then DeferWriteFlush, then FlashMemory.
    EXPECT_LT(offsetof(KX_OS_SERVICES, DeferWriteFlush), offsetof(KX_OS_SERVICES, FlashMemory));
    EXPECT_LT(offsetof(KX_OS_SERVICES, BusStartIo), offsetof(KX_OS_SERVICES, BusValue));
    EXPECT_LT(offsetof(KX_OS_SERVICES, TunableOverrides),
              offsetof(KX_OS_SERVICES, LogicalDeviceSummaryList));
}

} // namespace
