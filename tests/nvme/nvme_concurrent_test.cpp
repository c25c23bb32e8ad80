/*
 * Stresses one simulated NVMe controller from five host threads and checks that no data is lost or
 * mixed up. Setup runs on one thread: enable, queue count, MSI-X, then queue pairs 1 to 4. Each
 * worker then writes and reads back random extents of its own region and keeps a shadow copy of
 * it, while a fifth thread reads the health log. After the joins and a flush, the backing store
 * must equal the shadows and each vector's message count must match its queue's commands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvme/nvme_test_driver.h"
#include "sim/block_store.h"
#include "sim/machine.h"
#include "sim/nvme_controller.h"

namespace {

using namespace nvmetest;

// Several processors submit on their own queue pairs at once, while another issues admin
// commands; every thread runs the machine's events while it waits, as processors of the
// multi-processor machine do. Each thread checks what it reads, and the image at the end.
TEST(NvmeConcurrent, ThreadsSubmitOnTheirOwnQueues) {
  constexpr uint16_t kThreads = 4;
  constexpr int kRounds = 120;
  constexpr uint64_t kRegion = 4096;  // blocks per thread
  sim::Machine machine(kThreads + 1);
  RecordingSink sink;
  machine.SetInterruptSink(&sink);
  sim::NvmeControllerConfig config;
  config.max_io_queues = kThreads;
  config.msix_vectors = kThreads + 1;
  config.ready_delay = 0;
  config.latency = {0, 2'000, 1'000, 0};
  sim::NvmeNamespaceConfig ns;
  ns.store = std::make_shared<sim::MemoryStore>(kThreads * kRegion * 512);
  config.namespaces = {ns};
  auto ctrl = std::make_shared<sim::NvmeController>(config);
  machine.Plug(ctrl);
  Driver drv(machine, *ctrl);
  ASSERT_TRUE(drv.Enable());
  // Both counts are zero-based: four queues of each kind are asked for as 3 << 16 | 3.
  ASSERT_TRUE(drv.SetFeatures(0x07, (kThreads - 1u) << 16 | (kThreads - 1u)).ok());
  drv.EnableMsix(kThreads + 1);
  for (uint16_t q = 1; q <= kThreads; ++q) ASSERT_TRUE(drv.CreateQueuePair(q, 32, q).ok());

  drv.SetConcurrent(true);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // Each worker touches only its own element, so no lock is needed. Blocks never written stay zero
  // here and must read as zero from the store.
  std::vector<std::vector<uint8_t>> last(kThreads, std::vector<uint8_t>(kRegion * 512, 0));
  std::vector<std::thread> threads;
  for (uint16_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint16_t qid = t + 1;
      DmaBuffer out(machine, 16 * 512 + 4096, false), in(machine, 16 * 512 + 4096, false);
      uint32_t seed = 12345u * (t + 1);
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        uint32_t blocks = 1 + (seed >> 8) % 16;
        // The extent stays inside the region: with 16 blocks, lba is at most 4079 and the last
        // block 4094.
        uint64_t lba = (seed >> 12) % (kRegion - blocks);
        // A multiple of 4, since PRP1 must be dword aligned. At most 1020, so 8192 bytes still fit
        // in the 12288-byte buffer.
        size_t offset = 4 * ((seed >> 4) % 256);
        uint64_t length = blocks * 512ull;
        for (uint64_t i = 0; i < length; ++i)
          out.data()[offset + i] = static_cast<uint8_t>(seed + i * 7 + t);
        uint64_t slba = t * kRegion + lba;
        auto w =
            drv.Io(qid, kWrite, 1, slba, blocks, out.data() + offset, length, 1'000'000'000, true);
        auto r =
            drv.Io(qid, kRead, 1, slba, blocks, in.data() + offset, length, 1'000'000'000, true);
        if (!w || !w->ok() || !r || !r->ok() ||
            std::memcmp(in.data() + offset, out.data() + offset, length) != 0) {
          ++failures;
          continue;
        }
        std::memcpy(last[t].data() + lba * 512, out.data() + offset, length);
      }
    });
  }
  std::thread admin([&] {
    DmaBuffer log(machine, 4096);
    while (!done.load()) {
      if (!drv.GetLogPage(0x02, 0xFFFFFFFF, log, 512).ok()) ++failures;
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set only after the workers have joined, so admin commands overlap all their I/O.
  done = true;
  admin.join();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(drv.Run(1, Sqe(0x00, 0xFFFFFFFF))->ok());  // flush every namespace's cache
  EXPECT_TRUE(machine.memory().Faults().empty());
  for (uint16_t t = 0; t < kThreads; ++t) {
    std::vector<uint8_t> image(kRegion * 512);
    ASSERT_TRUE(ns.store->Read(t * kRegion * 512, image.data(), image.size()));
    EXPECT_EQ(image, last[t]) << "thread " << t;
    // Each round's write and read, and on queue 1 the flush.
    EXPECT_EQ(sink.Messages(t + 1), 2u * kRounds + (t == 0 ? 1 : 0)) << "vector " << t + 1;
  }
}

}  // namespace
