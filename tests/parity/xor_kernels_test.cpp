// The block kernels of every instruction set the machine supports, against a reference written
// block by block the plain way.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kx_event_log.h"
#include "kx_miniport_services.h"
#include "kx_parity.h"
#include "kx_xor_kernels.h"

namespace {

constexpr size_t kBlock = 64;

void ReferenceXor(uint8_t* d, const std::vector<const uint8_t*>& s, size_t bytes, bool fromDest) {
  for (size_t off = 0; off < bytes; off += kBlock) {
    uint8_t acc[kBlock];
    if (fromDest) {
      std::memcpy(acc, d + off, kBlock);
    } else {
      std::memset(acc, 0, kBlock);
    }
    for (const uint8_t* src : s) {
      for (size_t i = 0; i < kBlock; ++i) acc[i] ^= src[off + i];
    }
    std::memcpy(d + off, acc, kBlock);
  }
}

uint32_t ReferenceCheck(uint8_t* d, const std::vector<const uint8_t*>& s, size_t bytes,
                        bool fromDest) {
  for (size_t off = 0; off < bytes; off += kBlock) {
    uint8_t acc[kBlock];
    if (fromDest) {
      std::memcpy(acc, d + off, kBlock);
    } else {
      std::memset(acc, 0, kBlock);
    }
    for (size_t k = 1; k < s.size(); ++k) {
      for (size_t i = 0; i < kBlock; ++i) acc[i] ^= s[k][off + i];
    }
    if (std::memcmp(acc, s[0] + off, kBlock) != 0) return 1;
    std::memset(d + off, 0, kBlock);
  }
  return 0;
}

// Sixteen sources and a destination with a guard zone after it, at a chosen misalignment.
struct Buffers {
  Buffers(size_t bytes, size_t misalign, uint32_t seed) : bytes(bytes) {
    std::mt19937 rng(seed);
    storage.resize(17 * (bytes + 256) + 64);
    uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
    base = (base + 63) & ~uintptr_t(63);
    uint8_t* p = reinterpret_cast<uint8_t*>(base) + misalign;
    uint64_t x = rng() | (uint64_t(rng()) << 32) | 1;
    for (auto& b : storage) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x >> 24);
    }
    dest = p;
    for (int k = 0; k < 16; ++k) sources[k] = p + (k + 1) * (bytes + 256);
  }
  std::vector<const uint8_t*> First(uint32_t n) const {
    return std::vector<const uint8_t*>(sources, sources + n);
  }
  size_t bytes;
  std::vector<uint8_t> storage;
  uint8_t* dest;
  uint8_t* sources[16];
};

class XorKernels : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!KX_XorKernelSupported(GetParam())) {
      GTEST_SKIP() << KX_XorKernelName(GetParam()) << " is not supported by this processor";
    }
    ASSERT_EQ(KX_XorSelectKernel(GetParam()), 1u);
    set = KX_XorKernel();
    ASSERT_EQ(set->Id, GetParam());
  }
  void TearDown() override { KX_XorSelectKernel(KX_XOR_KERNEL_AUTO); }
  const KX_XOR_KERNEL_SET* set = nullptr;
};

// Lengths that end inside and after whole strips of every kernel, for aligned and unaligned
// destinations, in every store mode (cached, streamed, streamed from memory), with and without
// the lists' continuations to fetch ahead into (here other buffers, whose bytes must not leak
// into the result).
TEST_P(XorKernels, XorMatchesReferenceForEveryShape) {
  const size_t lengths[] = {64, 128, 192, 256, 320, 448, 512, 576, 960, 4096 + 448};
  uint32_t seed = 1;
  for (size_t bytes : lengths) {
    for (size_t misalign : {size_t(0), size_t(8)}) {
      for (uint32_t n = 1; n <= 16; ++n) {
        for (uint32_t fromDest = 0; fromDest < 2; ++fromDest) {
          for (uint32_t mode :
               {KX_XOR_STORE_CACHED, KX_XOR_STORE_STREAM, KX_XOR_STORE_STREAM_MEMORY}) {
            for (bool withAhead : {false, true}) {
              Buffers b(bytes, misalign, seed++);
              Buffers next(bytes, 0, seed++);
              const uint8_t* ahead[17];
              ahead[0] = next.dest;
              for (uint32_t k = 0; k < 16; ++k) ahead[1 + k] = next.sources[15 - k];
              std::vector<uint8_t> expected(b.dest, b.dest + bytes + 64);
              ReferenceXor(expected.data(), b.First(n), bytes, fromDest != 0);
              set->Xor(b.dest, b.sources, static_cast<uint32_t>(bytes), n, fromDest, mode,
                       withAhead ? ahead : nullptr);
              _mm_sfence();
              ASSERT_EQ(0, std::memcmp(expected.data(), b.dest, bytes + 64))
                  << "bytes " << bytes << " misalign " << misalign << " n " << n << " fromDest "
                  << fromDest << " store mode " << mode << " ahead " << withAhead;
            }
          }
        }
      }
    }
  }
}

// A batch of rows, each list's piece of each row in a buffer of its own with a guard zone after
// it, the destination's pieces aligned or not: row by row the result is the reference's, no
// byte after a piece moves, and what lies where the lists go on after the last row (other
// buffers here) never leaks in. Rows of 0 bytes, as a batch that ends in a short tail has, do
// nothing.
TEST_P(XorKernels, RowsMatchTheReferenceRowByRow) {
  std::mt19937 rng(4242 + GetParam());
  for (uint32_t n = 1; n <= 16; ++n) {
    for (uint32_t fromDest = 0; fromDest < 2; ++fromDest) {
      for (uint32_t mode : {KX_XOR_STORE_CACHED, KX_XOR_STORE_STREAM, KX_XOR_STORE_STREAM_MEMORY}) {
        for (uint32_t fetch = 0; fetch < 2; ++fetch) {
          KX_XOR_ROWS rows;
          rows.Rows = 1 + rng() % KX_XOR_ROWS_MAX;
          rows.Lists = n + 1;
          std::vector<std::unique_ptr<Buffers>> pieces;
          std::vector<std::vector<uint8_t>> expected;
          for (uint32_t r = 0; r <= rows.Rows; ++r) {
            const size_t bytes = r == rows.Rows || rng() % 8 == 0 ? 0 : 64 * (1 + rng() % 24);
            pieces.push_back(std::make_unique<Buffers>(bytes, rng() % 2 ? 0 : 8, rng()));
            Buffers& b = *pieces.back();
            rows.Address[r * rows.Lists] = b.dest;
            for (uint32_t k = 0; k < n; ++k) rows.Address[r * rows.Lists + 1 + k] = b.sources[k];
            if (r == rows.Rows) break;
            rows.Bytes[r] = static_cast<uint32_t>(bytes);
            expected.emplace_back(b.dest, b.dest + bytes + 64);
            ReferenceXor(expected.back().data(), b.First(n), bytes, fromDest != 0);
          }
          set->XorRows(&rows, fromDest, mode, fetch);
          _mm_sfence();
          for (uint32_t r = 0; r < rows.Rows; ++r) {
            ASSERT_EQ(0, std::memcmp(expected[r].data(), pieces[r]->dest, rows.Bytes[r] + 64))
                << "row " << r << " of " << rows.Rows << " bytes " << rows.Bytes[r] << " n " << n
                << " fromDest " << fromDest << " store mode " << mode << " fetch " << fetch;
          }
        }
      }
    }
  }
}

TEST_P(XorKernels, PartialLastBlockIsWorkedWhole) {
  Buffers b(256, 0, 7);
  std::vector<uint8_t> expected(b.dest, b.dest + 256);
  ReferenceXor(expected.data(), b.First(3), 128, false);
  KX_XorBlocks(b.dest, reinterpret_cast<void* const*>(b.sources), 100, 3, 0);
  EXPECT_EQ(0, std::memcmp(expected.data(), b.dest, 256));
}

// A destination made consistent with its sources passes and is zeroed; one bad byte stops the
// check at its block, which keeps its content with everything after it.
TEST_P(XorKernels, CheckZeroesPassingBlocksAndStopsAtTheFirstBadOne) {
  const size_t bytes = 1024 + 192;  // whole strips of every kernel and a tail
  const size_t blocks = bytes / kBlock;
  uint32_t seed = 100;
  for (uint32_t n : {1u, 2u, 3u, 5u, 16u}) {
    for (uint32_t fromDest = 0; fromDest < 2; ++fromDest) {
      for (size_t bad :
           {size_t(0), size_t(1), size_t(3), size_t(4), size_t(9), blocks - 1, blocks}) {
        Buffers b(bytes, 0, seed++);
        std::vector<const uint8_t*> s = b.First(n);
        // Make the XOR zero: the destination (or the first source) takes the XOR of the rest.
        if (fromDest) {
          std::memset(b.dest, 0, bytes);
          ReferenceXor(b.dest, s, bytes, false);
        } else {
          std::vector<const uint8_t*> rest(s.begin() + 1, s.end());
          std::memset(b.sources[0], 0, bytes);
          if (!rest.empty()) ReferenceXor(b.sources[0], rest, bytes, false);
        }
        if (bad < blocks) b.sources[n - 1][bad * kBlock + 37] ^= 0x40;
        std::vector<uint8_t> expected(b.dest, b.dest + bytes + 64);
        const uint32_t want = ReferenceCheck(expected.data(), s, bytes, fromDest != 0);
        ASSERT_EQ(want, bad < blocks ? 1u : 0u);
        EXPECT_EQ(set->Check(b.dest, b.sources, static_cast<uint32_t>(bytes), n, fromDest), want);
        ASSERT_EQ(0, std::memcmp(expected.data(), b.dest, bytes + 64))
            << "n " << n << " fromDest " << fromDest << " bad block " << bad;
      }
    }
  }
}

// The copy kernel behind large copies: pieces of whole blocks that are not whole pages, at
// aligned destinations; not a byte after the piece is touched.
TEST_P(XorKernels, StreamCopyMovesEveryLengthExactly) {
  const size_t lengths[] = {64, 128, 448, 512, 576, 960, 4096 - 64, 4096 + 448, 3 * 4096 + 192};
  uint32_t seed = 100;
  for (size_t bytes : lengths) {
    Buffers b(bytes, 0, seed++);
    std::vector<uint8_t> expected(b.dest, b.dest + bytes + 64);
    std::memcpy(expected.data(), b.sources[0], bytes);
    set->StreamCopy(b.dest, b.sources[0], static_cast<uint32_t>(bytes));
    _mm_sfence();
    ASSERT_EQ(0, std::memcmp(expected.data(), b.dest, bytes + 64)) << "bytes " << bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, XorKernels,
                         ::testing::Values(KX_XOR_KERNEL_SSE2, KX_XOR_KERNEL_AVX2,
                                           KX_XOR_KERNEL_AVX512),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(KX_XorKernelName(info.param));
                         });

TEST(XorKernelChoice, AutoTakesTheWidestSupportedAndUnsupportedIsRefused) {
  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AUTO), 1u);
  uint32_t best = KX_XOR_KERNEL_SSE2;
  for (uint32_t id = KX_XOR_KERNEL_SSE2; id < KX_XOR_KERNEL_COUNT; ++id) {
    if (KX_XorKernelSupported(id)) best = id;
  }
  EXPECT_EQ(KX_XorActiveKernel(), best);
  EXPECT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_COUNT), 0u);
  EXPECT_EQ(KX_XorActiveKernel(), best);
  if (!KX_XorKernelSupported(KX_XOR_KERNEL_AVX512)) {
    EXPECT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AVX512), 0u);
    EXPECT_EQ(KX_XorActiveKernel(), best);
  }
}

// Under the automatic choice on a processor with AVX-512, memory-bound groups of 4 to 9 sources
// go to the AVX2 kernel and every other shape to the widest; a kernel named on purpose serves
// every shape.
TEST(XorKernelChoice, MemoryBoundJobsOfAFewSourcesTakeTheNarrowerKernelOnlyUnderAuto) {
  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AUTO), 1u);
  const KX_XOR_KERNEL_SET* widest = KX_XorKernel();
  const bool narrows = KX_XorKernelSupported(KX_XOR_KERNEL_AVX512) != 0;
  for (uint32_t n = 1; n <= 16; ++n) {
    const bool narrow = narrows && n >= 4 && n <= 9;
    EXPECT_EQ(KX_XorKernelForJob(n, 1)->Id, narrow ? uint32_t(KX_XOR_KERNEL_AVX2) : widest->Id)
        << n;
    EXPECT_EQ(KX_XorKernelForJob(n, 0), widest) << n;
  }
  for (uint32_t id = KX_XOR_KERNEL_SSE2; id < KX_XOR_KERNEL_COUNT; ++id) {
    if (!KX_XorKernelSupported(id)) continue;
    ASSERT_EQ(KX_XorSelectKernel(id), 1u);
    for (uint32_t n = 1; n <= 16; ++n) {
      EXPECT_EQ(KX_XorKernelForJob(n, 1)->Id, id) << n;
      EXPECT_EQ(KX_XorKernelForJob(n, 0)->Id, id) << n;
    }
  }
  KX_XorSelectKernel(KX_XOR_KERNEL_AUTO);
}

// The size of the first processor's data or unified cache of `wanted` level, as the system
// describes it; 0 where it does not.
uint64_t SystemCacheBytes(int wanted) {
  for (int index = 0; index < 8; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    std::ifstream level(dir + "/level"), type(dir + "/type"), size(dir + "/size");
    int l = 0;
    std::string t, z;
    if (!(level >> l) || !(type >> t) || !(size >> z)) break;
    if (l != wanted || t == "Instruction") continue;
    return std::stoull(z) * (z.back() == 'K' ? 1024 : z.back() == 'M' ? 1024 * 1024 : 1);
  }
  return 0;
}

// The streaming decision uses the processor's own mid-level cache; the system's description of
// the same cache is the independent witness where it exists.
TEST(XorKernelChoice, MidCacheSizeIsTheProcessors) {
  const uint64_t seen = SystemCacheBytes(2);
  if (seen == 0) GTEST_SKIP() << "the system does not describe its caches";
  EXPECT_EQ(KX_XorMidCacheBytes(), seen);
}

// The copy engine's streaming decision uses the last-level cache, witnessed the same way.
TEST(XorKernelChoice, LastCacheSizeIsTheProcessors) {
  const uint64_t seen = SystemCacheBytes(3);
  if (seen == 0) GTEST_SKIP() << "the system does not describe its last-level cache";
  EXPECT_EQ(KX_XorLastCacheBytes(), seen);
}

// Source counts the kernels cannot take raise alarm kind 3 at level 0 (the platform hears the
// alert bit) and touch nothing; the check reports the data as bad rather than clean.
TEST(XorKernelChoice, SourceCountOutsideOneToSixteenRaisesTheAlarm) {
  kxtest::CoreFixture fx;
  KX_AlarmNotifyEnabled = 1;
  for (uint32_t n : {0u, 17u}) {
    Buffers b(256, 0, 9);
    std::vector<uint8_t> before(b.dest, b.dest + 256);
    fx.notifications.clear();
    void* sources[17];
    for (int k = 0; k < 16; ++k) sources[k] = b.sources[k];
    sources[16] = b.sources[15];
    KX_XorBlocks(b.dest, sources, 256, n, 0);
    EXPECT_EQ(KX_XorCheckBlocks(b.dest, sources, 256, n, 1), 1u);
    EXPECT_EQ(fx.notifications, (std::vector<uint32_t>{KX_ALARM_BIT_ALERT, KX_ALARM_BIT_ALERT}));
    EXPECT_EQ(0, std::memcmp(before.data(), b.dest, 256));
  }
  KX_AlarmNotifyEnabled = 0;
}

}  // namespace
