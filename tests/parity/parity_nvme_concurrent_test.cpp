// The NVMe XOR engine runs on many processors at once without a lock: several threads, each
// with its own block and destination, XOR the same shared source lists over and over, with
// generate, accumulate and check, and every result is checked. Jobs on one processor (an
// interrupt's on top of a DPC's) never share its scratch strip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_parity.h"
#include "kx_status.h"
#include "kx_xor_kernels.h"
#include "parity/sg_lists.h"

namespace {

using parity_test::SgList;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kSources = 5;
constexpr size_t kBytes = 64 * 1024;

thread_local uint32_t callbackCalls = 0;
void CountCallback(KX_IOC*) { ++callbackCalls; }

TEST(XorListNVMe, ManyThreadsAtOnce) {
  kxtest::CoreFixture fx;
  // Shared, read-only sources in differently split lists.
  std::vector<std::unique_ptr<SgList>> sources;
  std::vector<KX_SG_CHUNK*> heads;
  std::vector<uint8_t> parity(kBytes, 0);
  for (uint32_t k = 0; k < kSources; ++k) {
    sources.push_back(std::make_unique<SgList>(
        SgList::Even(kBytes / (4096u << (k % 3)), 4096u << (k % 3)), 100 + k));
    heads.push_back(sources.back()->head());
    const std::vector<uint8_t> data = sources.back()->All();
    for (size_t i = 0; i < kBytes; ++i) parity[i] ^= data[i];
  }

  std::atomic<uint32_t> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SgList dest(SgList::Even(kBytes / 16384, 16384), 200 + t);
      auto ioc = std::make_unique<KX_IOC>();
      std::memset(ioc.get(), 0, sizeof(KX_IOC));
      ioc->pServiceArgs = &ioc->ServiceArgs;
      ioc->Callback = CountCallback;
      std::mt19937 rng(t);
      uint32_t calls = 0;
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 40; ++round) {
        const uint32_t sources = 1 + rng() % kSources;
        // Generate from the first `sources` lists, then accumulate the rest: the parity of all.
        ioc->ServiceArgs = {dest.head(),       0, 0, heads.data(), 0, 0, sources, kBytes / 512,
                            KX_XOR_OP_GENERATE};
        KX_OsXorListNVMe(ioc.get());
        calls++;
        if (sources < kSources) {
          ioc->ServiceArgs = {dest.head(),
                              0,
                              0,
                              heads.data() + sources,
                              0,
                              0,
                              kSources - sources,
                              kBytes / 512,
                              KX_XOR_OP_ACCUMULATE};
          KX_OsXorListNVMe(ioc.get());
          calls++;
        }
        if (dest.All() != parity || ioc->Status != KX_STATUS_SUCCESS) failures++;
        // The parity checks clean against all sources and leaves zeros.
        ioc->ServiceArgs = {dest.head(),    0, 0, heads.data(), 0, 0, kSources, kBytes / 512,
                            KX_XOR_OP_CHECK};
        KX_OsXorListNVMe(ioc.get());
        calls++;
        if (ioc->Status != KX_STATUS_SUCCESS || dest.All() != std::vector<uint8_t>(kBytes, 0)) {
          failures++;
        }
      }
      if (callbackCalls != calls) failures++;
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
}

// Threads that all run as one processor take and give its scratch slot over and over: never do
// two hold it at once (each writes the strip whole and reads it back while it holds it, which
// ThreadSanitizer also watches), and each one holds it many times over.
TEST(XorScratchGuard, JobsOnOneProcessorNeverHoldItsStripAtOnce) {
  kxtest::CoreFixture fx;
  std::vector<uint8_t> area(KX_XorScratchBytes(1));
  ASSERT_EQ(KX_XorScratchAttach(area.data(), static_cast<uint32_t>(area.size()), 1), 1u);
  std::atomic<uint32_t> holders{0};
  std::atomic<uint32_t> failures{0};
  std::atomic<bool> go{false};
  std::vector<uint32_t> takes(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 1000000 && takes[t] < 200; ++round) {
        uint32_t slot = UINT32_MAX;
        uint8_t* strip = KX_XorScratchTake(&slot);
        if (strip == nullptr) continue;
        takes[t]++;
        if (holders.fetch_add(1) != 0 || slot != 0) failures++;
        std::memset(strip, static_cast<int>(t + 1), KX_XOR_STRIP_BYTES);
        for (uint32_t i = 0; i < KX_XOR_STRIP_BYTES; i += 512) {
          if (strip[i] != t + 1) failures++;
        }
        holders.fetch_sub(1);
        KX_XorScratchGive(slot);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  KX_XorScratchAttach(nullptr, 0, 0);
  EXPECT_EQ(failures.load(), 0u);
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(takes[t], 200u) << "thread " << t;
}

}  // namespace
