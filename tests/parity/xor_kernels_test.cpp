// The block kernels of every instruction set the machine supports, against a reference written
// block by block the plain way.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <array>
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

// A scratch strip as a processor's slot gives it, with guard zones on both sides.
class GuardedStrip {
 public:
  static constexpr size_t kGuard = 256;
  static constexpr uint8_t kFill = 0xA5;
  GuardedStrip() : storage_(KX_XOR_STRIP_BYTES + 2 * kGuard + 64, kFill) {}
  uint8_t* strip() {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data()) + kGuard;
    return reinterpret_cast<uint8_t*>((base + 63) & ~uintptr_t(63));
  }
  bool GuardsIntact() {
    const uint8_t* begin = storage_.data();
    const uint8_t* end = storage_.data() + storage_.size();
    for (const uint8_t* p = begin; p < strip(); ++p)
      if (*p != kFill) return false;
    for (const uint8_t* p = strip() + KX_XOR_STRIP_BYTES; p < end; ++p)
      if (*p != kFill) return false;
    return true;
  }
  bool Untouched() {
    for (size_t i = 0; i < KX_XOR_STRIP_BYTES; ++i)
      if (strip()[i] != kFill) return false;
    return GuardsIntact();
  }

 private:
  std::vector<uint8_t> storage_;
};

// A batch of rows, each list's piece of each row in a buffer of its own with a guard zone after
// it, the destination's pieces aligned or not: row by row the result is the reference's, no
// byte after a piece moves, and what lies where the lists go on after the last row (other
// buffers here) never leaks in. Rows of 0 bytes, as a batch that ends in a short tail has, do
// nothing. Half the batches carry a scratch strip, which the kernels keep inside.
TEST_P(XorKernels, RowsMatchTheReferenceRowByRow) {
  std::mt19937 rng(4242 + GetParam());
  for (uint32_t n = 1; n <= 16; ++n) {
    for (uint32_t fromDest = 0; fromDest < 2; ++fromDest) {
      for (uint32_t mode : {KX_XOR_STORE_CACHED, KX_XOR_STORE_STREAM, KX_XOR_STORE_STREAM_MEMORY}) {
        for (uint32_t fetch = 0; fetch < 2; ++fetch) {
          GuardedStrip strip;
          KX_XOR_ROWS rows;
          rows.Rows = 1 + rng() % KX_XOR_ROWS_MAX;
          rows.Lists = n + 1;
          rows.pStrip = fetch != 0 ? strip.strip() : nullptr;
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
          ASSERT_TRUE(strip.GuardsIntact()) << "n " << n << " store mode " << mode;
        }
      }
    }
  }
}

// A generate of many sources from memory goes through the strip: rows shorter and longer than
// it, ending inside and just past a strip, at aligned destinations (the strip is walked) and
// unaligned ones (it is not); row by row the reference's bytes, nothing moved after a row, and
// nothing written outside the strip.
TEST_P(XorKernels, StripWalkMatchesTheReferenceAndKeepsInsideItsStrip) {
  const uint32_t strip = KX_XOR_STRIP_BYTES;
  const uint32_t lengths[] = {
      64, strip - 64, strip, strip + 64, 2 * strip + 448, 3 * strip - 192, 4096 + 320};
  std::mt19937 rng(77 + GetParam());
  for (uint32_t n = KX_XOR_STRIP_MIN_SOURCES; n <= 16; ++n) {
    for (size_t misalign : {size_t(0), size_t(8)}) {
      GuardedStrip guarded;
      KX_XOR_ROWS rows;
      rows.Lists = n + 1;
      rows.Rows = KX_XOR_ROWS_MAX - 1;
      rows.pStrip = guarded.strip();
      std::vector<std::unique_ptr<Buffers>> pieces;
      std::vector<std::vector<uint8_t>> expected;
      for (uint32_t r = 0; r <= rows.Rows; ++r) {
        const size_t bytes = r < rows.Rows ? lengths[r] : 0;
        pieces.push_back(std::make_unique<Buffers>(bytes, misalign, rng()));
        Buffers& b = *pieces.back();
        rows.Address[r * rows.Lists] = b.dest;
        for (uint32_t k = 0; k < n; ++k) rows.Address[r * rows.Lists + 1 + k] = b.sources[k];
        if (r == rows.Rows) break;
        rows.Bytes[r] = static_cast<uint32_t>(bytes);
        expected.emplace_back(b.dest, b.dest + bytes + 64);
        ReferenceXor(expected.back().data(), b.First(n), bytes, false);
      }
      set->XorRows(&rows, 0, KX_XOR_STORE_STREAM_MEMORY, 0);
      _mm_sfence();
      for (uint32_t r = 0; r < rows.Rows; ++r) {
        ASSERT_EQ(0, std::memcmp(expected[r].data(), pieces[r]->dest, rows.Bytes[r] + 64))
            << "row " << r << " bytes " << rows.Bytes[r] << " n " << n << " misalign " << misalign;
      }
      ASSERT_TRUE(guarded.GuardsIntact()) << "n " << n << " misalign " << misalign;
      // The wide kernels walk an aligned generate through the strip; this case is the one
      // that shows they do it right.
      if (set->Id != KX_XOR_KERNEL_SSE2) {
        EXPECT_EQ(guarded.Untouched(), misalign != 0) << "n " << n << " misalign " << misalign;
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

// Under the automatic choice on a processor with AVX-512, memory-bound groups of any count go
// to the AVX2 kernel and groups in the caches to the widest; a kernel named on purpose serves
// every shape.
TEST(XorKernelChoice, MemoryBoundJobsTakeTheNarrowerKernelOnlyUnderAuto) {
  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AUTO), 1u);
  const KX_XOR_KERNEL_SET* widest = KX_XorKernel();
  const bool narrows = KX_XorKernelSupported(KX_XOR_KERNEL_AVX512) != 0;
  for (uint32_t n = 1; n <= 16; ++n) {
    const bool narrow = narrows;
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

// A processor as CPUID and XCR0 describe it, for the choice's probe.
struct FakeProcessor {
  const char* name;
  uint32_t vendorEbx;  // leaf 0 EBX: 0x756E6547 "Genu", 0x68747541 "Auth"
  uint32_t maxLeaf;
  uint32_t leaf1Ecx;
  uint32_t leaf7Ebx;
  uint64_t xcr0;
  uint32_t maxExtendedLeaf;
  // Leaf 4 (or 0x8000001D) subleaves: {eax, ebx, ecx}; a zero eax ends the list.
  std::vector<std::array<uint32_t, 3>> caches;
};

const FakeProcessor* fakeProcessor = nullptr;
uint32_t fakeXcr0Reads = 0;

void FakeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t* r) {
  const FakeProcessor& p = *fakeProcessor;
  r[0] = r[1] = r[2] = r[3] = 0;
  const bool extended = leaf >= 0x80000000;
  if (extended ? leaf > p.maxExtendedLeaf : leaf > p.maxLeaf) return;  // as the hardware: zeros
  if (leaf == 0) {
    r[0] = p.maxLeaf;
    r[1] = p.vendorEbx;
  } else if (leaf == 1) {
    r[2] = p.leaf1Ecx;
  } else if (leaf == 7 && subleaf == 0) {
    r[1] = p.leaf7Ebx;
  } else if (leaf == 0x80000000) {
    r[0] = p.maxExtendedLeaf;
  } else if ((leaf == 4 && p.vendorEbx != 0x68747541) ||
             (leaf == 0x8000001D && p.vendorEbx == 0x68747541)) {
    if (subleaf < p.caches.size()) {
      r[0] = p.caches[subleaf][0];
      r[1] = p.caches[subleaf][1];
      r[2] = p.caches[subleaf][2];
    }
  }
}

uint64_t FakeXcr0() {
  ++fakeXcr0Reads;
  return fakeProcessor->xcr0;
}

const KX_XOR_CPU_PROBE kFakeProbe = {FakeCpuid, FakeXcr0};

constexpr uint32_t kOsxsaveAvx = (1u << 27) | (1u << 28);
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512f = 1u << 16;
constexpr uint32_t kIntel = 0x756E6547;
constexpr uint32_t kAmd = 0x68747541;

// A cache description subleaf: type (1 data, 2 instruction, 3 unified), level, and the size
// as ways x line x sets (one partition).
std::array<uint32_t, 3> Cache(uint32_t type, uint32_t level, uint32_t ways, uint32_t sets) {
  return {type | (level << 5), ((ways - 1) << 22) | (64 - 1), sets - 1};
}

// An AVX-512 server part: 32 KB first-level, 1 MiB mid-level, 24.75 MiB last-level.
const std::vector<std::array<uint32_t, 3>> kServerCaches = {
    Cache(1, 1, 8, 64), Cache(2, 1, 8, 64), Cache(3, 2, 16, 1024), Cache(3, 3, 11, 36864)};
// A desktop part without AVX-512: 256 KiB mid-level, 8 MiB last-level.
const std::vector<std::array<uint32_t, 3>> kDesktopCaches = {
    Cache(1, 1, 8, 64), Cache(2, 1, 8, 64), Cache(3, 2, 4, 1024), Cache(3, 3, 16, 8192)};

// What the choice makes of each kind of processor: the families it may run, the one the
// automatic choice takes, whether memory-bound jobs of a few sources get the AVX2 kernel, and
// the cache sizes the streaming decisions read, falling back to the smallest of the machines
// this runs on where the processor does not describe its caches.
TEST(XorKernelChoice, EachKindOfProcessorGetsItsKernelAndItsCaches) {
  struct Case {
    FakeProcessor processor;
    uint32_t widest;
    uint64_t mid;
    uint64_t last;
  };
  const uint64_t kDefaultMid = KX_XOR_DEFAULT_MID_CACHE_BYTES;
  const uint64_t kDefaultLast = KX_XOR_DEFAULT_LAST_CACHE_BYTES;
  const Case cases[] = {
      {{"avx512 server", kIntel, 0x16, kOsxsaveAvx, kAvx2 | kAvx512f, 0xE7, 0x80000008,
        kServerCaches},
       KX_XOR_KERNEL_AVX512,
       1u << 20,
       11ull * 36864 * 64},
      {{"avx2 desktop", kIntel, 0x16, kOsxsaveAvx, kAvx2, 0x7, 0x80000008, kDesktopCaches},
       KX_XOR_KERNEL_AVX2,
       256u << 10,
       8u << 20},
      {{"avx512 with the ZMM state off in XCR0", kIntel, 0x16, kOsxsaveAvx, kAvx2 | kAvx512f, 0x7,
        0x80000008, kServerCaches},
       KX_XOR_KERNEL_AVX2,
       1u << 20,
       11ull * 36864 * 64},
      {{"avx512 with only the opmask state on", kIntel, 0x16, kOsxsaveAvx, kAvx2 | kAvx512f, 0x27,
        0x80000008, kServerCaches},
       KX_XOR_KERNEL_AVX2,
       1u << 20,
       11ull * 36864 * 64},
      {{"avx2 with the YMM state off in XCR0", kIntel, 0x16, kOsxsaveAvx, kAvx2 | kAvx512f, 0x3,
        0x80000008, kDesktopCaches},
       KX_XOR_KERNEL_SSE2,
       256u << 10,
       8u << 20},
      {{"avx2 without OSXSAVE", kIntel, 0x16, 1u << 28, kAvx2 | kAvx512f, 0xE7, 0x80000008,
        kDesktopCaches},
       KX_XOR_KERNEL_SSE2,
       256u << 10,
       8u << 20},
      {{"sse2 only, no cache description", kIntel, 0x2, 0, 0, 0x3, 0x80000008, {}},
       KX_XOR_KERNEL_SSE2,
       kDefaultMid,
       kDefaultLast},
      {{"avx2 with an empty cache description",
        kIntel,
        0x16,
        kOsxsaveAvx,
        kAvx2,
        0x7,
        0x80000008,
        {}},
       KX_XOR_KERNEL_AVX2,
       kDefaultMid,
       kDefaultLast},
      {{"avx2 describing only its first-level caches",
        kIntel,
        0x16,
        kOsxsaveAvx,
        kAvx2,
        0x7,
        0x80000008,
        {Cache(1, 1, 8, 64), Cache(2, 1, 8, 64)}},
       KX_XOR_KERNEL_AVX2,
       kDefaultMid,
       kDefaultLast},
      {{"amd avx2",
        kAmd,
        0x10,
        kOsxsaveAvx,
        kAvx2,
        0x7,
        0x80000020,
        {Cache(1, 1, 8, 64), Cache(2, 1, 8, 64), Cache(3, 2, 8, 1024), Cache(3, 3, 16, 32768)}},
       KX_XOR_KERNEL_AVX2,
       512u << 10,
       32u << 20},
      {{"amd without the extended cache leaf", kAmd, 0x10, kOsxsaveAvx, kAvx2, 0x7, 0x80000008,
        kDesktopCaches},
       KX_XOR_KERNEL_AVX2,
       kDefaultMid,
       kDefaultLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processor.name);
    fakeProcessor = &c.processor;
    fakeXcr0Reads = 0;
    KX_XOR_PROCESSOR described;
    KX_XorDescribeProcessor(&kFakeProbe, &described);
    // XCR0 exists only where the system enables XSAVE: reading it elsewhere faults.
    if ((c.processor.leaf1Ecx & (1u << 27)) == 0) {
      EXPECT_EQ(fakeXcr0Reads, 0u);
    }
    EXPECT_EQ(described.MidCacheBytes, c.mid);
    EXPECT_EQ(described.LastCacheBytes, c.last);
    KX_XorAdoptProcessor(&described);
    for (uint32_t id = KX_XOR_KERNEL_SSE2; id < KX_XOR_KERNEL_COUNT; ++id) {
      EXPECT_EQ(KX_XorKernelSupported(id), id <= c.widest ? 1u : 0u) << KX_XorKernelName(id);
      EXPECT_EQ(KX_XorSelectKernel(id), id <= c.widest ? 1u : 0u) << KX_XorKernelName(id);
    }
    ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AUTO), 1u);
    EXPECT_EQ(KX_XorActiveKernel(), c.widest);
    for (uint32_t n = 1; n <= 16; ++n) {
      const bool narrow = c.widest == KX_XOR_KERNEL_AVX512;
      EXPECT_EQ(KX_XorKernelForJob(n, 1)->Id, narrow ? uint32_t(KX_XOR_KERNEL_AVX2) : c.widest);
      EXPECT_EQ(KX_XorKernelForJob(n, 0)->Id, c.widest);
    }
    EXPECT_EQ(KX_XorMidCacheBytes(), c.mid);
    EXPECT_EQ(KX_XorLastCacheBytes(), c.last);
  }
  KX_XorAdoptProcessor(nullptr);
  fakeProcessor = nullptr;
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
// The in-cache choice follows the start-up times, described here as a processor of all three
// families, judged round against round: a narrower family takes a shape only when clearly
// faster in most rounds, a slow patch of the machine or one fast round of either side decides
// nothing, rounds that disagree or stuck readings leave the widest everywhere, a kernel named
// on purpose overrides the times, and memory-bound jobs keep their own rule.
TEST(XorKernelChoice, InCacheJobsFollowTheTimesOnlyWhenTheyAreSteadyAndClear) {
  const KX_XOR_PROCESSOR all = {(1u << KX_XOR_KERNEL_AUTO) | (1u << KX_XOR_KERNEL_SSE2) |
                                    (1u << KX_XOR_KERNEL_AVX2) | (1u << KX_XOR_KERNEL_AVX512),
                                KX_XOR_DEFAULT_MID_CACHE_BYTES, KX_XOR_DEFAULT_LAST_CACHE_BYTES};
  constexpr uint32_t kWide = KX_XOR_KERNEL_AVX512;
  constexpr uint32_t kNarrow = KX_XOR_KERNEL_AVX2;
  struct Case {
    const char* name;
    uint64_t wide[KX_XOR_TIMED_SHAPES];    // the widest family's round, by shape
    uint64_t narrow[KX_XOR_TIMED_SHAPES];  // AVX2's round
    bool busy;           // the first four rounds of both families three times as slow
    bool fastWideRound;  // one round of the widest three tenths faster than its others
    bool swing;          // AVX2's rounds alternately half and twice as long
    uint32_t decided;
    uint32_t want[17];  // in-cache family by source count 1..16
  };
  const uint32_t W = kWide, N = kNarrow;
  const Case cases[] = {
      {"avx2 a tenth faster with 2 and 3 sources",
       {1000, 1000, 1000, 1000},
       {900, 900, 1000, 1000},
       false,
       false,
       false,
       1,
       {0, N, N, N, W, W, W, W, W, W, W, W, W, W, W, W, W}},
      {"avx2 faster by less than a twentieth",
       {1000, 1000, 1000, 1000},
       {960, 960, 960, 960},
       false,
       false,
       false,
       1,
       {0, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W}},
      {"avx2 faster with 8 sources serves 8 to 16",
       {1000, 1000, 1000, 1000},
       {1000, 1000, 1000, 800},
       false,
       false,
       false,
       1,
       {0, W, W, W, W, W, W, W, N, N, N, N, N, N, N, N, N}},
      {"a slow patch of the machine slows both sides of its rounds alike",
       {1000, 1000, 1000, 1000},
       {900, 900, 1000, 1000},
       true,
       false,
       false,
       1,
       {0, N, N, N, W, W, W, W, W, W, W, W, W, W, W, W, W}},
      {"the widest family's one fast round does not outweigh its others",
       {1000, 1000, 1000, 1000},
       {900, 900, 1000, 1000},
       false,
       true,
       false,
       1,
       {0, N, N, N, W, W, W, W, W, W, W, W, W, W, W, W, W}},
      {"rounds that disagree are not trusted",
       {1000, 1000, 1000, 1000},
       {500, 500, 500, 500},
       false,
       false,
       true,
       0,
       {0, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W}},
      {"a counter that does not move",
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       false,
       false,
       false,
       0,
       {0, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W}},
  };
  KX_XorAdoptProcessor(&all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A choice left by the case before must not survive this one.
    KX_XOR_KERNEL_TIMES times = {};
    times.Timed = (1u << kNarrow) | (1u << kWide);
    for (uint32_t shape = 0; shape < KX_XOR_TIMED_SHAPES; ++shape) {
      for (uint32_t r = 0; r < KX_XOR_TIMING_ROUNDS; ++r) {
        uint64_t wide = c.wide[shape];
        uint64_t narrow = c.narrow[shape];
        if (wide != 0) {
          // A little jitter, so that no two rounds read alike.
          wide += r;
          narrow += r;
        }
        if (c.busy && r < 4) {
          wide *= 3;
          narrow *= 3;
        }
        if (c.fastWideRound && r == 2) wide = wide * 7 / 10;
        if (c.swing) narrow = r % 2 == 0 ? narrow / 2 : narrow * 2;
        times.Ticks[kWide][shape][r] = wide;
        times.Ticks[kNarrow][shape][r] = narrow;
      }
    }
    EXPECT_EQ(KX_XorChooseFromTimes(&times), c.decided);
    for (uint32_t n = 1; n <= 16; ++n) {
      EXPECT_EQ(KX_XorKernelForJob(n, 0)->Id, c.want[n]) << n << " sources";
      EXPECT_EQ(KX_XorKernelForJob(n, 1)->Id, kNarrow) << n << " sources from memory";
    }
  }
  // Under a kernel named on purpose the times are set aside, and come back under AUTO.
  KX_XOR_KERNEL_TIMES times = {};
  times.Timed = (1u << kNarrow) | (1u << kWide);
  for (uint32_t shape = 0; shape < KX_XOR_TIMED_SHAPES; ++shape) {
    for (uint32_t r = 0; r < KX_XOR_TIMING_ROUNDS; ++r) {
      times.Ticks[kWide][shape][r] = 1000;
      times.Ticks[kNarrow][shape][r] = 800;
    }
  }
  ASSERT_EQ(KX_XorChooseFromTimes(&times), 1u);
  ASSERT_EQ(KX_XorSelectKernel(kWide), 1u);
  EXPECT_EQ(KX_XorKernelForJob(2, 0)->Id, kWide);
  ASSERT_EQ(KX_XorSelectKernel(KX_XOR_KERNEL_AUTO), 1u);
  EXPECT_EQ(KX_XorKernelForJob(2, 0)->Id, kNarrow);
  // Describing a processor again forgets the times.
  KX_XorAdoptProcessor(&all);
  EXPECT_EQ(KX_XorKernelForJob(2, 0)->Id, kWide);
  KX_XorAdoptProcessor(nullptr);
}

uint64_t stuckTicks() { return 42; }
uint64_t countingTicks() {
  static uint64_t ticks;
  return ticks += 1;
}

// The measurement itself on this processor: without a clock or an area, or with a counter that
// stands still, the fixed rule stands; a counter that moves the same for every job times every
// family alike, which decides for the widest.
TEST(XorKernelChoice, TheStartUpMeasurementFallsBackToTheRuleWhenItCannotTime) {
  KX_XorAdoptProcessor(nullptr);
  const bool races = KX_XorKernelSupported(KX_XOR_KERNEL_AVX2) != 0 &&
                     KX_XorKernelSupported(KX_XOR_KERNEL_AVX512) != 0;
  const uint64_t bytes = KX_XorMeasureAreaBytes();
  std::vector<uint8_t> area(bytes);
  const KX_XOR_KERNEL_SET* widest = KX_XorKernel();
  EXPECT_EQ(KX_XorMeasureKernels(area.data(), bytes, nullptr), 0u);
  EXPECT_EQ(KX_XorMeasureKernels(nullptr, bytes, countingTicks), 0u);
  EXPECT_EQ(KX_XorMeasureKernels(area.data(), bytes - 1, countingTicks), 0u);
  EXPECT_EQ(KX_XorMeasureKernels(area.data(), bytes, stuckTicks), 0u);
  EXPECT_EQ(KX_XorMeasureKernels(area.data(), bytes, countingTicks), races ? 1u : 0u);
  for (uint32_t n = 1; n <= 16; ++n) {
    EXPECT_EQ(KX_XorKernelForJob(n, 0), widest) << n;
  }
  // The processor's own counter: whatever it decides, each in-cache job gets a family the
  // processor runs.
  KX_XorMeasureKernels(area.data(), bytes, KX_XorTimeStampClock());
  for (uint32_t n = 1; n <= 16; ++n) {
    EXPECT_EQ(KX_XorKernelSupported(KX_XorKernelForJob(n, 0)->Id), 1u) << n;
  }
  KX_XorAdoptProcessor(nullptr);
}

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
