// The core's first-fit allocators, KX_Random and KX_Crc32.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "crc_model.h"
#include "kx_hw_services.h"
#include "kx_miniport_services.h"

namespace {

// Exercises the pool allocators, the random generator and the checksum against rules worked out in
// the tests themselves. The allocator tests choose sizes that make block addresses predictable,
// read the header lying kHeader bytes before a returned pointer, and let CheckPool walk the whole
// chain after changes. The pools, clocks and interrupt counts are global, so tests that use them
// build a CoreFixture first, and those that end in ExpectQuiet first free what they took.
// Generator output is compared with Step, and checksums with fixed values and a bitwise model.
constexpr uint64_t kHeader = sizeof(KX_POOL_BLOCK_HEADER);

// Walks a pool and checks what must always hold: the blocks tile the region in address order
// with consistent links, no two free blocks touch, the first-free pointer names a block and
// no free block lies below it.
std::string CheckPool(const KX_MALLOC_POOL& pool)
{
    const uint8_t* end = pool.pBase + pool.Size;
    // The walk returns the first broken rule as text, or an empty string when all hold. It ends
    // even on a damaged chain: a link is followed only after it is found equal to the end of the
    // current block, so each step moves up by at least one header and stays inside the region.
    const KX_POOL_BLOCK_HEADER* h = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(pool.pBase);
    const KX_POOL_BLOCK_HEADER* prev = nullptr;
    bool firstFreeSeen = false;
    while (h != nullptr) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(h);
        // The order of the two tests matters: the header must be known to fit before its Size is
        // read.
        if (at + kHeader > end || at + kHeader + h->Size > end) {
            return "a block runs past the region";
        }
        if (h->pPrev != prev) {
            return "a previous link is wrong";
        }
        if (h->Free != 0 && h->Free != 1) {
            return "a free flag is neither 0 nor 1";
        }
        // Only allocated blocks are held to whole granules. A free block keeps whatever a split
        // left over, such as the 8 bytes in the first test below.
        if (h->Free == 0 && h->Size % 64 != 0) {
            return "an allocated data part is not whole granules";
        }
        if (prev != nullptr && prev->Free == 1 && h->Free == 1) {
            return "two free blocks touch";
        }
        // This must come before the next check, or a free block that is itself the first-free
        // block would be reported as lying below the pointer. The named block need not be free.
        if (h == pool.pFirstFree) {
            firstFreeSeen = true;
        }
        if (h->Free == 1 && !firstFreeSeen) {
            return "a free block lies below the first-free pointer";
        }
        const uint8_t* next = at + kHeader + h->Size;
        if (h->pNext == nullptr) {
            if (next != end) {
                return "the last block does not end at the region end";
            }
        } else if (reinterpret_cast<const uint8_t*>(h->pNext) != next) {
            return "a block does not end where the next begins";
        }
        prev = h;
        h = h->pNext;
    }
    return firstFreeSeen ? "" : "the first-free pointer names no block";
}

class Malloc : public ::testing::Test {
  protected:
    // The randomised run has to exhaust this pool, so a much larger size here could make its
    // failure count stay 0.
    kxtest::CoreFixture fx{{.iocs = 1, .buffers = 1, .mallocBytes = 64 * 1024}};
};

TEST_F(Malloc, ABlockMustBeStrictlyLargerThanTheRequestAndAHeader)
{
    // Words of 64 bits keep the headers aligned, and the 512 bytes are more than either pool size
    // used here.
    std::vector<uint64_t> region(64);
    KX_MALLOC_POOL pool{};
    // Free space of exactly 64 + 24 bytes cannot serve a 1-byte request.
    KX_PoolInit(&pool, region.data(), kHeader + 64 + kHeader);
    // The region is 112 bytes, so one free block of 88 remains after its header. A 1-byte request
    // takes 64 and needs more than 64 + 24 = 88, so it just fails.
    EXPECT_EQ(KX_PoolAlloc(&pool, 1), nullptr);
    // Eight bytes more give a free block of 96, which is split into 64 bytes of data, a 24-byte
    // header and a free rest of 8.
    KX_PoolInit(&pool, region.data(), kHeader + 64 + kHeader + 8);
    void* p = KX_PoolAlloc(&pool, 1);
    ASSERT_NE(p, nullptr);
    const KX_POOL_BLOCK_HEADER* h = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(region.data());
    EXPECT_EQ(p, region.data() + 3) << "the data part follows the 24-byte header";
    EXPECT_EQ(h->Size, 64u);
    EXPECT_EQ(h->pNext->Size, 8u);
    EXPECT_EQ(CheckPool(pool), "");
}

TEST_F(Malloc, SizesRoundUpToGranulesAndZeroStillTakesOne)
{
    struct Case {
        uint32_t size;
        uint32_t taken;
    };
    // Both sides of a granule edge are covered: 64 stays 64 while 65 becomes 128. 1856 is exactly
    // 29 granules and must not grow.
    for (Case c : {Case{0, 64}, Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{1856, 1856}}) {
        uint8_t* p = static_cast<uint8_t*>(KX_MALLOC(c.size));
        ASSERT_NE(p, nullptr);
        const KX_POOL_BLOCK_HEADER* h = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(p - kHeader);
        EXPECT_EQ(h->Size, c.taken) << c.size;
        std::memset(p, 0xEE, c.taken); // the whole data part is the caller's
        EXPECT_EQ(CheckPool(KX_MallocPool), "") << c.size;
        KX_FREE(p);
    }
    // Rounding this size up to a granule gives 2^32, which does not fit in 32 bits; a wrapped
    // result would look like a tiny request and succeed.
    EXPECT_EQ(KX_MALLOC(0xFFFFFFFF), nullptr);
    fx.ExpectQuiet();
}

TEST_F(Malloc, FreeingMiddleFirstLastLeavesOneBlockOfTheirSizeAndTwoHeaders)
{
    uint8_t* a = static_cast<uint8_t*>(KX_MALLOC(100));
    uint8_t* b = static_cast<uint8_t*>(KX_MALLOC(200));
    uint8_t* c = static_cast<uint8_t*>(KX_MALLOC(300));
    uint8_t* tail = static_cast<uint8_t*>(KX_MALLOC(64)); // keeps the rest apart
    // With both neighbours still allocated, b cannot join anything. Freeing a then joins forwards
    // to 128 + 24 + 256 = 408 bytes, and freeing c joins backwards to 408 + 24 + 320 = 752. Each
    // join turns one header into data, hence the two headers in the expected size.
    KX_FREE(b);
    KX_FREE(a);
    EXPECT_EQ(CheckPool(KX_MallocPool), "");
    KX_FREE(c);
    const KX_POOL_BLOCK_HEADER* h = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(a - kHeader);
    EXPECT_EQ(h->Free, 1u);
    EXPECT_EQ(h->Size, 128u + 256u + 320u + 2 * kHeader);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(h->pNext), tail - kHeader);
    EXPECT_EQ(KX_MallocPool.pFirstFree, h);
    EXPECT_EQ(CheckPool(KX_MallocPool), "");
    KX_FREE(tail);
    fx.ExpectQuiet();
}

TEST_F(Malloc, ABlockFreedBelowTheFirstFreePointerIsExaminedNext)
{
    uint8_t* a = static_cast<uint8_t*>(KX_MALLOC(64));
    uint8_t* b = static_cast<uint8_t*>(KX_MALLOC(64));
    uint8_t* c = static_cast<uint8_t*>(KX_MALLOC(64));
    const KX_POOL_BLOCK_HEADER* rest = KX_MallocPool.pFirstFree;
    // Three requests served in a row from a fresh pool lie side by side, so the free rest has its
    // header right after c's 64 bytes. The later address checks depend on this layout.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(rest), c + 64);
    KX_FREE(a);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(KX_MallocPool.pFirstFree), a - kHeader);
    // a's block holds 64 bytes: too small for 64 (strict fit), so the walk passes it.
    uint8_t* d = static_cast<uint8_t*>(KX_MALLOC(1));
    EXPECT_EQ(d, c + 64 + kHeader);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(KX_MallocPool.pFirstFree), a - kHeader)
        << "the pointer stays on the free block the walk passed";
    KX_FREE(b); // a and b join into a block that can serve 64
    // The joined block holds 64 + 24 + 64 = 152 bytes, more than the 88 needed, so the lowest
    // block wins and a's address comes back.
    uint8_t* e = static_cast<uint8_t*>(KX_MALLOC(64));
    EXPECT_EQ(e, a);
    EXPECT_EQ(CheckPool(KX_MallocPool), "");
    // b is left out because it is already free; e now occupies a's old place.
    for (uint8_t* p : {c, d, e}) {
        KX_FREE(p);
    }
    fx.ExpectQuiet();
}

TEST_F(Malloc, ASecondFreeOrAStrayPointerIsRefusedAndTheListStaysWhole)
{
    uint8_t* a = static_cast<uint8_t*>(KX_MALLOC(64));
    uint8_t* b = static_cast<uint8_t*>(KX_MALLOC(64));
    KX_FREE(a);
    // Earlier trace lines are dropped so that the count of 1 covers the refusal alone.
    fx.prints.clear();
    KX_FREE(a);
    EXPECT_EQ(fx.prints.size(), 1u) << "the refusal is traced";
    uint64_t local = 0;
    KX_FREE(&local);
    // This address lies within an allocated block but is not the start of its data part, so being
    // inside the pool is not enough to be accepted.
    KX_FREE(b + 8);
    KX_FREE(b + 64); // the next block's header
    EXPECT_EQ(CheckPool(KX_MallocPool), "");
    uint8_t* again = static_cast<uint8_t*>(KX_MALLOC(1));
    uint8_t* other = static_cast<uint8_t*>(KX_MALLOC(1));
    EXPECT_NE(again, other) << "a refused free must not hand one block out twice";
    KX_FREE(nullptr);
    for (uint8_t* p : {b, again, other}) {
        KX_FREE(p);
    }
    EXPECT_EQ(KX_PoolFree(&KX_MallocPoolLocked, b), 0u) << "a block of another pool";
    fx.ExpectQuiet();
}

TEST_F(Malloc, RandomisedRunKeepsThePoolWholeAndTheDataIntact)
{
    // A fixed seed makes the sequence repeatable, so a step number in a failure message can be
    // reached again.
    std::mt19937 random(1234);
    struct Live {
        uint32_t size;
        uint8_t fill;
    };
    std::map<uint8_t*, Live> live;
    uint32_t failures = 0;
    for (int step = 0; step < 20000; ++step) {
        // An empty map forces an allocation, which also keeps the modulo by live.size() below from
        // dividing by zero. At 55 percent, allocations outnumber frees, so the pool tends to fill
        // until requests fail.
        bool allocate = live.empty() || random() % 100 < 55;
        if (allocate) {
            uint32_t size = random() % 4 == 0 ? random() % 64 : random() % 3000;
            uint8_t* p = static_cast<uint8_t*>(KX_MALLOC(size));
            if (p == nullptr) {
                failures += 1;
            } else {
                uint8_t fill = static_cast<uint8_t>(random());
                std::memset(p, fill, size);
                // The map is keyed by address, so emplace reports false when the allocator returns
                // a block that is still live.
                ASSERT_TRUE(live.emplace(p, Live{size, fill}).second) << "handed out twice";
            }
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            // The fill is checked just before the block is freed, so damage done by any step
            // during its lifetime shows up here.
            for (uint32_t i = 0; i < it->second.size; ++i) {
                ASSERT_EQ(it->first[i], it->second.fill) << "live data was overwritten";
            }
            KX_FREE(it->first);
            live.erase(it);
        }
        std::string why = CheckPool(KX_MallocPool);
        ASSERT_EQ(why, "") << "after step " << step;
    }
    EXPECT_GT(failures, 0u) << "the run should also reach exhaustion";
    for (auto& [p, l] : live) {
        KX_FREE(p);
    }
    fx.ExpectQuiet();
}

TEST_F(Malloc, TheLockedPoolWorksAlike)
{
    void* p = KX_PoolAllocLocked(100);
    ASSERT_NE(p, nullptr);
    // Freeing through the wrong pool must return 0 and leave the block allocated, since the locked
    // free that follows is the real one.
    EXPECT_EQ(KX_PoolFree(&KX_MallocPool, p), 0u);
    KX_PoolFreeLocked(p);
    // The second free takes the refusal path, and the SpinFlag check below shows that this path
    // releases the lock too.
    KX_PoolFreeLocked(p);
    EXPECT_EQ(CheckPool(KX_MallocPoolLocked), "");
    EXPECT_EQ(KX_MallocPoolLocked.SpinFlag, 0u);
    fx.ExpectQuiet();
}

// ---------------------------------------------------------------------------------------
// Random numbers

uint32_t Step(uint32_t seed)
{
    // Unsigned arithmetic wraps modulo 2^32 and no correction follows. Seed 1 gives 16807, while
    // seed 127773 gives 2147480811 - 2147483647 = -2836, which is held as 4294964460.
    return 16807u * seed - 2147483647u * (seed / 127773u);
}

TEST(Random, TheFirstValueFollowsThePlatformSeed)
{
    for (uint32_t seed : {1u, 2u, 127773u, 987654321u, 0xFFFFFFF0u}) {
        kxtest::CoreFixture fx({.randomSeed = seed});
        uint32_t first = KX_Random();
        EXPECT_EQ(first, Step(seed)) << seed;
        // The value returned is also the state for the next draw, so the second result is one Step
        // from the first.
        EXPECT_EQ(KX_Random(), Step(first));
    }
    kxtest::CoreFixture fx({.randomSeed = 1});
    EXPECT_EQ(KX_Random(), 16807u);
}

TEST(Random, AZeroSeedOrStepTakesSeedMaterial)
{
    struct Case {
        uint32_t claimed, unclaimed, seconds, ticks;
        uint32_t material;
    };
    // Interrupt counts take precedence: 3 + 4 gives 7 and the clocks at 9 are ignored. Only when
    // both counts are 0 do the clocks serve, as 10 + 12345679 + 20 = 12345709.
    for (Case c : {Case{3, 4, 9, 9, 7}, Case{3, 0, 9, 9, 3}, Case{0, 4, 9, 9, 4},
                   Case{0, 0, 10, 20, 10 + 12345679 + 20}}) {
        // A platform seed of 0 is replaced by the material before the step.
        {
            kxtest::CoreFixture fx({.randomSeed = 0});
            KX_HW_InterruptClaimedCount = c.claimed;
            KX_HW_InterruptUnclaimedCount = c.unclaimed;
            KX_SecondsCount = c.seconds;
            KX_TimerTicks = c.ticks;
            EXPECT_EQ(KX_Random(), Step(c.material));
        }
        // A step that comes out 0 (seed 2^31 - 1 does) returns the material itself.
        {
            kxtest::CoreFixture fx({.randomSeed = 2147483647u});
            KX_HW_InterruptClaimedCount = c.claimed;
            KX_HW_InterruptUnclaimedCount = c.unclaimed;
            KX_SecondsCount = c.seconds;
            KX_TimerTicks = c.ticks;
            EXPECT_EQ(KX_Random(), c.material);
        }
    }
    // The counts and seconds are not set here, so the case relies on a new fixture leaving them at
    // 0. The sum then wraps to 0 and the last fallback value is expected.
    kxtest::CoreFixture fx({.randomSeed = 2147483647u});
    KX_TimerTicks = 0u - 12345679u; // the clocks add up to 0 as well
    EXPECT_EQ(KX_Random(), 0x7FFFFFFFu);
}

TEST(Random, NeverReturnsZero)
{
    // Two of these seeds step to 0 at once: 2147483647, and its double 4294967294, where the
    // quotient by 127773 is 33614 = 2 * 16807 and both products cancel. They reach the replacement
    // path on the first draw, as seed 0 does.
    for (uint32_t seed : {1u, 2147483647u, 4294967294u, 0u, 12345678u}) {
        kxtest::CoreFixture fx({.randomSeed = seed});
        for (int i = 0; i < 300000; ++i) {
            ASSERT_NE(KX_Random(), 0u) << "seed " << seed << " draw " << i;
        }
    }
}

TEST(Crc32, MatchesTheStandardCheckValues)
{
    EXPECT_EQ(KX_Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(KX_Crc32("", 0), 0u);
    const char* fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(KX_Crc32(fox, static_cast<uint32_t>(std::strlen(fox))), 0x414FA339u);
    std::vector<uint8_t> zeros(4096, 0);
    // A register that started at 0 would stay 0 over zero bytes, so this value also pins down the
    // starting value.
    EXPECT_EQ(KX_Crc32(zeros.data(), 4096), 0xC71C0011u);
}

// Every length up to a sector of 4096 bytes and every start within an 8-byte word, so that
// each head, body and tail split of the data is taken; the bytes are random.
TEST(Crc32, MatchesABitwiseModelAtEveryLengthAndAlignment)
{
    std::mt19937 random(3);
    // The 16 spare bytes cover the largest start below, 15, together with a full 4096-byte length.
    std::vector<uint8_t> bytes(4096 + 16);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    for (uint32_t length = 0; length <= 4096; ++length) {
        for (uint32_t start = 0; start < 8; ++start) {
            ASSERT_EQ(KX_Crc32(&bytes[start], length), kxtest::BitwiseCrc32(&bytes[start], length))
                << length << " bytes from offset " << start;
        }
    }
    // Fresh bytes in each round vary the data as well as the split, which the exhaustive loop
    // above tests on one fixed buffer only.
    for (int round = 0; round < 2000; ++round) {
        const uint32_t start = random() % 16;
        const uint32_t length = random() % (4096 + 1);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        ASSERT_EQ(KX_Crc32(&bytes[start], length), kxtest::BitwiseCrc32(&bytes[start], length))
            << length << " bytes from offset " << start;
    }
}

} // namespace
