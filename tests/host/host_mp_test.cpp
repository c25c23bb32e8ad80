// Multi-processor mode: one thread per simulated processor, real spin locks, DPCs on the
// processor that issued them; several issuers at once.
#include <atomic>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

using hosttest::ScratchDir;
using hosttest::Settings;
using hosttest::TestDriver;

TEST(MultiProcessor, ConcurrentIssuersGetTheirOwnData) {
  hosttest::RegisterFakeDisk();
  ScratchDir dir;
  host::Computer pc(Settings("processors 4\nmultiprocessor on\ncontroller d0 fakedisk msix=on\ndrive d0 size=4M\n"
                             "option busy_retry_us 5\noption busy_retry_limit 100000\n",
                             dir.path()),
                    TestDriver());
  std::string error;
  ASSERT_TRUE(pc.Boot(&error)) << error;
  auto unit = pc.Units().at(0);
  std::vector<std::thread> issuers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    issuers.emplace_back([&, t] {
      std::vector<uint8_t> out(8 * 512), in(8 * 512);
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(t * 50 + round + i);
        uint64_t lba = 64 * t + 8 * (round % 4);
        host::ScsiResult w = unit->Write(lba, 8, out.data());
        host::ScsiResult r = unit->Read(lba, 8, in.data());
        if (w.ok() && r.ok() && in == out) {
          ++good;
        } else {
          ADD_FAILURE() << "issuer " << t << " round " << round << ": write " << int(w.srb_status) << " read "
                        << int(r.srb_status) << (in == out ? "" : " data differ");
        }
      }
    });
  }
  for (auto& t : issuers) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_TRUE(pc.platform().Faults().empty());
  EXPECT_TRUE(pc.Shutdown());
}

TEST(MultiProcessor, LockFreeListsHoldUnderContention) {
  sim::Machine machine(4, 1);
  platform::Options options;
  options.multiprocessor = true;
  platform::Platform platform(machine, options);
  alignas(16) static SLIST_HEADER head;
  alignas(16) static SLIST_ENTRY entries[4][256];
  ASSERT_EQ(StorPortInitializeSListHead(nullptr, &head), STOR_STATUS_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> popped{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread pushes back what it popped: an entry is on the list at most once.
      std::vector<PSLIST_ENTRY> mine;
      for (auto& e : entries[t]) mine.push_back(&e);
      for (int round = 0; round < 50; ++round) {
        for (PSLIST_ENTRY e : mine) StorPortInterlockedPushEntrySList(nullptr, &head, e, nullptr);
        mine.clear();
        for (int i = 0; i < 256; ++i) {
          PSLIST_ENTRY e = nullptr;
          while (StorPortInterlockedPopEntrySList(nullptr, &head, &e) == STOR_STATUS_SUCCESS && e == nullptr) {
          }
          mine.push_back(e);
          ++popped;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(popped.load(), 4 * 50 * 256);
  PSLIST_ENTRY e = &entries[0][0];
  StorPortInterlockedPopEntrySList(nullptr, &head, &e);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
