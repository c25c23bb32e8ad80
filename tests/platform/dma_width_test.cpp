// The DMA width the miniport declares: without 64-bit addressing every address the port hands
// the adapter lies below 4 GiB.
#include <gtest/gtest.h>

#include <vector>

#include "fake/fake_disk.h"
#include "fake/test_miniport.h"
#include "platform/machine_glue.h"

namespace {

constexpr uint64_t k4G = 1ull << 32;

// Members initialise in declaration order before the constructor body runs, so machine must stay
// declared ahead of platform, which is built from it. The body then sets g_tm.dma64 after TmReset
// and before FindAdapter, and reads the extension pointer last.
struct Booted {
  explicit Booted(bool dma64) {
    machine.Plug(disk);
    TmReset();
    EXPECT_EQ(platform.CallDriverEntry(TmDriverEntry, false), 0u);
    g_tm.dma64 = dma64;
    adapter = platform.AddAdapter(disk, 0);
    EXPECT_EQ(platform.FindAdapter(adapter), SP_RETURN_FOUND);
    ext = static_cast<TM_EXTENSION*>(adapter->extension);
  }
  sim::Machine machine{1, 7};
  std::shared_ptr<fake::FakeDisk> disk =
      std::make_shared<fake::FakeDisk>("disk0", std::make_shared<sim::MemoryStore>(1 << 20), false);
  platform::Platform platform{machine, platform::Options{}};
  platform::Adapter* adapter = nullptr;
  TM_EXTENSION* ext = nullptr;
};

TEST(DmaWidth, A32BitAdapterGetsMemoryBelow4GiB) {
  for (bool dma64 : {false, true}) {
    SCOPED_TRACE(dma64 ? "64-bit" : "32-bit");
    Booted run(dma64);
    EXPECT_EQ(run.adapter->Dma32(), !dma64);
    // Both directions are tested: with dma64 set, the address must be at or above 4 GiB, so a run
    // that ignored the flag and always stayed low would fail too.
    EXPECT_EQ(run.ext->list_physical < k4G, !dma64);
    // Request buffers as the port maps them for this adapter.
    std::vector<uint8_t> buffer(3 * 4096);
    uint64_t physical =
        run.machine.memory().MapPages(buffer.data(), buffer.size(), run.adapter->Dma32());
    EXPECT_EQ(physical < k4G, !dma64);
    run.machine.memory().Unmap(buffer.data());
  }
}

TEST(DmaWidth, ContiguousMemoryHonoursTheHighestAcceptableAddress) {
  Booted run(true);
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  // As an unsigned address, -1 is all ones and sets no practical limit; 0xFFFFFFFF is the last
  // byte below 4 GiB.
  for (int64_t highest : {int64_t{-1}, int64_t{0xFFFFFFFF}}) {
    high.QuadPart = highest;
    PVOID block = nullptr;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(run.ext, 2 * 4096, low, high,
                                                               boundary, MmCached, 0, &block),
              STOR_STATUS_SUCCESS);
    ULONG length = 0;
    uint64_t physical = static_cast<uint64_t>(
        StorPortGetPhysicalAddress(run.ext, nullptr, block, &length).QuadPart);
    // The sum is the exclusive end of the two pages, hence <=: a block at 0xFFFFE000 ends exactly
    // at 4 GiB and still fits.
    EXPECT_EQ(physical + 2 * 4096 <= k4G, highest != -1);
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(run.ext, block, 2 * 4096, MmCached),
              STOR_STATUS_SUCCESS);
  }
  EXPECT_TRUE(run.platform.Faults().empty());
}

}  // namespace
