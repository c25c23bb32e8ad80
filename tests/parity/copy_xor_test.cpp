// The copy-and-XOR kernels of every instruction set the machine supports, and the list engine
// over them, against a model written byte by byte: every destination holds its source's bytes,
// the parity holds their XOR, and nothing outside the job's ranges moves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_parity.h"
#include "kx_status.h"
#include "kx_xor_copy_kernels.h"
#include "parity/sg_lists.h"

namespace {

using parity_test::Layout;
using parity_test::SgList;

class CopyXor : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!KX_XorKernelSupported(GetParam())) {
      GTEST_SKIP() << KX_XorKernelName(GetParam()) << " is not supported by this processor";
    }
    ASSERT_EQ(KX_XorSelectKernel(GetParam()), 1u);
    ASSERT_EQ(KX_XorCopyKernel(), KX_XorCopyKernelOf(GetParam()));
  }
  void TearDown() override { KX_XorSelectKernel(KX_XOR_KERNEL_AUTO); }
  kxtest::CoreFixture fx;
};

// One arena holding 16 sources, 16 destinations and the parity, each followed by a guard zone,
// all at one misalignment; filled with noise so that a missed or extra store shows.
struct Arena {
  Arena(size_t bytes, size_t misalign, uint32_t seed) : bytes(bytes) {
    const size_t stride = bytes + 192;
    storage.resize(33 * stride + 128);
    std::mt19937 rng(seed);
    for (auto& b : storage) b = static_cast<uint8_t>(rng());
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) &
                                               ~uintptr_t(63));
    base += misalign;
    for (int k = 0; k < 16; ++k) {
      sources[k] = base + k * stride;
      destinations[k] = base + (16 + k) * stride;
    }
    parity = base + 32 * stride;
  }
  size_t bytes;
  std::vector<uint8_t> storage;
  uint8_t* sources[16];
  uint8_t* destinations[16];
  uint8_t* parity;
};

// Every length that ends inside or after a whole strip of each kernel, every source count,
// aligned and odd addresses.
TEST_P(CopyXor, KernelMatchesTheByteModelForEveryShape) {
  const KX_XOR_COPY_KERNEL kernel = KX_XorCopyKernel();
  const size_t lengths[] = {64,  128, 192,  256,  320,  448,        512,
                            576, 960, 1024, 1088, 1984, 4096 + 448, 8192 + 960};
  uint32_t seed = 1;
  for (size_t bytes : lengths) {
    for (size_t misalign : {size_t(0), size_t(8), size_t(1), size_t(37)}) {
      for (uint32_t n = 1; n <= 16; ++n) {
        Arena a(bytes, misalign, seed++);
        std::vector<uint8_t> expected = a.storage;
        const ptrdiff_t base = a.sources[0] - a.storage.data();
        const size_t stride = a.sources[1] - a.sources[0];
        for (uint32_t k = 0; k < n; ++k) {
          for (size_t i = 0; i < bytes; ++i) {
            const uint8_t v = a.storage[base + k * stride + i];
            expected[base + (16 + k) * stride + i] = v;
            expected[base + 32 * stride + i] = k == 0 ? v : expected[base + 32 * stride + i] ^ v;
          }
        }
        kernel(a.parity, a.destinations, const_cast<const uint8_t* const*>(a.sources),
               static_cast<uint32_t>(bytes), n);
        ASSERT_EQ(a.storage, expected)
            << "bytes " << bytes << " misalign " << misalign << " n " << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The list engine

struct Place {
  SgList* list;
  uint32_t index;
  uint32_t offset;
};

struct ListJob {
  Place parity;
  std::vector<Place> sources;
  std::vector<Place> destinations;
  uint64_t bytes;
};

KX_COPY_XOR_JOB MakeJob(const ListJob& j) {
  KX_COPY_XOR_JOB job;
  std::memset(&job, 0, sizeof(job));
  job.Parity = {j.parity.list->head(), j.parity.index, j.parity.offset};
  job.Count = static_cast<uint32_t>(j.sources.size());
  job.Bytes = j.bytes;
  for (size_t k = 0; k < j.sources.size(); ++k) {
    job.Source[k] = {j.sources[k].list->head(), j.sources[k].index, j.sources[k].offset};
    job.Destination[k] = {j.destinations[k].list->head(), j.destinations[k].index,
                          j.destinations[k].offset};
  }
  return job;
}

// Entry lengths of any size, odd ones among them, that add up to at least `bytes`.
std::vector<uint32_t> OddSplit(std::mt19937& rng, size_t bytes) {
  std::vector<uint32_t> lengths;
  size_t total = 0;
  while (total < bytes) {
    const uint32_t choice = rng() % 5;
    const uint32_t length = choice == 0 ? 16384 : choice == 1 ? 1 + rng() % 63 : 1 + rng() % 9000;
    lengths.push_back(length);
    total += length;
  }
  return lengths;
}

// The (index, offset) of flat position `at` in the list.
Place PlaceAt(SgList* list, const std::vector<uint32_t>& lengths, size_t at) {
  uint32_t index = 0;
  while (at >= lengths[index]) at -= lengths[index++];
  return {list, index, static_cast<uint32_t>(at)};
}

// A random place from which the list still holds `needed` bytes.
Place SomePlace(std::mt19937& rng, SgList* list, const std::vector<uint32_t>& lengths,
                size_t needed) {
  const size_t slack = list->Size() - needed;
  return PlaceAt(list, lengths, rng() % (slack + 1));
}

// Jobs over chains of every shape: host units back to back in one scattered list (as a
// stripe's are), each destination and the parity in lists of their own whose entries the job
// straddles, entries each in an allocation of their own or carved one after another (so that
// the engine joins them), lengths with odd tails.
TEST_P(CopyXor, ListEngineMatchesTheModelOverScatteredChains) {
  std::mt19937 rng(GetParam() * 977);
  for (int trial = 0; trial < 120; ++trial) {
    SCOPED_TRACE(trial);
    const uint32_t n = 1 + rng() % KX_IOC_MAX_SOURCE_LISTS;
    const uint64_t bytes = trial % 4 == 0 ? 65536 : 1 + rng() % 40000;
    const Layout layout{rng() % 2 == 0, static_cast<uint32_t>(rng() % 4)};
    const uint32_t misalign = rng() % 3 == 0 ? 0 : rng() % 64;
    std::vector<std::unique_ptr<SgList>> lists;
    std::vector<std::vector<uint32_t>> lengths;
    auto add = [&](size_t atLeast) {
      lengths.push_back(OddSplit(rng, atLeast));
      lists.push_back(std::make_unique<SgList>(lengths.back(), rng(), misalign, layout));
      return lists.back().get();
    };
    ListJob j;
    j.bytes = bytes;
    // The host list: the units one after another from a place near its start.
    SgList* host = add((n + 1) * bytes);
    const Place start = SomePlace(rng, host, lengths[0], n * bytes);
    const size_t first = host->Position(start.index, start.offset);
    for (uint32_t k = 0; k < n; ++k) {
      j.sources.push_back(PlaceAt(host, lengths[0], first + k * bytes));
    }
    for (uint32_t k = 0; k < n; ++k) {
      SgList* d = add(2 * bytes);
      j.destinations.push_back(SomePlace(rng, d, lengths.back(), bytes));
    }
    SgList* p = add(2 * bytes);
    j.parity = SomePlace(rng, p, lengths.back(), bytes);

    std::vector<std::vector<uint8_t>> before;
    for (auto& l : lists) before.push_back(l->All());
    // The model: each destination range := its source range, the parity range := their XOR.
    std::vector<std::vector<uint8_t>> want = before;
    std::vector<uint8_t> sum(bytes, 0);
    for (uint32_t k = 0; k < n; ++k) {
      const size_t from = host->Position(j.sources[k].index, j.sources[k].offset);
      const size_t to =
          j.destinations[k].list->Position(j.destinations[k].index, j.destinations[k].offset);
      for (uint64_t i = 0; i < bytes; ++i) {
        want[1 + k][to + i] = before[0][from + i];
        sum[i] ^= before[0][from + i];
      }
    }
    const size_t at = p->Position(j.parity.index, j.parity.offset);
    std::copy(sum.begin(), sum.end(), want[1 + n].begin() + at);

    const KX_COPY_XOR_JOB job = MakeJob(j);
    ASSERT_EQ(KX_CopyXorLists(&job), KX_STATUS_SUCCESS);
    for (size_t l = 0; l < lists.size(); ++l) {
      ASSERT_EQ(lists[l]->All(), want[l])
          << "list " << l << " of " << n << " units, " << bytes << " bytes";
    }
  }
}

// A chain that ends before the job (the host list, a destination, the parity), a chain that
// names no memory, or a count out of range fails the job whole: not one byte moves.
TEST_P(CopyXor, ListEngineRefusesChainsThatEndEarlyAndMovesNothing) {
  std::mt19937 rng(5);
  const uint64_t bytes = 3000;
  enum Short { kNone, kHost, kDestination, kParity, kNoMemory, kNoCount, kTooMany };
  for (Short which : {kHost, kDestination, kParity, kNoMemory, kNoCount, kTooMany, kNone}) {
    SCOPED_TRACE(which);
    // Three units from entry 1 of the host list; the last holds one byte too few when cut.
    SgList host({100, 2000, 4000, which == kHost ? 2999u : 3000u}, 1, 3);
    std::vector<std::unique_ptr<SgList>> destinations;
    const Place units[3] = {{&host, 1, 0}, {&host, 2, 1000}, {&host, 3, 0}};
    ListJob j;
    j.bytes = bytes;
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t last = which == kDestination && k == 1 ? 999 : 1000;
      destinations.push_back(
          std::make_unique<SgList>(std::vector<uint32_t>{1000, 700, 300, 1000, last}, 10 + k, 5));
      j.destinations.push_back({destinations.back().get(), 1, 0});
      j.sources.push_back(units[k]);
    }
    SgList parity({which == kParity ? 2999u : 3000u}, 20, 7);
    j.parity = {&parity, 0, 0};
    KX_COPY_XOR_JOB job = MakeJob(j);
    if (which == kNoCount) job.Count = 0;
    if (which == kTooMany) job.Count = KX_IOC_MAX_SOURCE_LISTS + 1;
    KX_SG_ENTRY* hole = &job.Destination[2].pChunk->Entry[3];
    const uint64_t address = hole->Address;
    std::vector<std::vector<uint8_t>> before;
    before.push_back(host.All());
    before.push_back(parity.All());
    for (auto& d : destinations) before.push_back(d->All());
    if (which == kNoMemory) hole->Address = 0;
    const uint32_t status = KX_CopyXorLists(&job);
    hole->Address = address;
    if (which == kNone) {
      EXPECT_EQ(status, KX_STATUS_SUCCESS);
      continue;
    }
    EXPECT_EQ(status, KX_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(host.All(), before[0]);
    EXPECT_EQ(parity.All(), before[1]);
    for (size_t k = 0; k < destinations.size(); ++k) {
      EXPECT_EQ(destinations[k]->All(), before[2 + k]) << "destination " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, CopyXor,
                         ::testing::Values(KX_XOR_KERNEL_SSE2, KX_XOR_KERNEL_AVX2,
                                           KX_XOR_KERNEL_AVX512),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(KX_XorKernelName(info.param));
                         });

}  // namespace
