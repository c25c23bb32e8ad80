// A small PCI disk controller for platform and host tests: one command at a time, a
// descriptor list in host memory, a level interrupt or an MSI-X message on completion.
//
// BAR0 registers (32-bit):
//   0x00 ID (0x4B584644)    0x04 CONTROL (bit 0 interrupt enable)
//   0x08 STATUS (bit 0 done; write 1 to clear)
//   0x0C CAPACITY low, 0x10 CAPACITY high (blocks)   0x14 BLOCK SIZE
//   0x18/0x1C descriptor list physical address   0x20 descriptor count
//   0x24/0x28 LBA   0x2C blocks   0x30 operation (1 read, 2 write)
//   0x34 DOORBELL (write 1)   0x38 RESULT (0 ok, 1 DMA fault, 2 range, 3 busy)
//   0x800 MSI-X table (2 vectors)
// A descriptor is {u64 physical address, u32 bytes, u32 reserved}.
#pragma once

#include <memory>
#include <mutex>

#include "sim/block_store.h"
#include "sim/machine.h"

namespace fake {

constexpr uint16_t kVendor = 0xFA4E;
constexpr uint16_t kDevice = 0x0001;

namespace reg {
constexpr uint32_t kId = 0x00, kControl = 0x04, kStatus = 0x08, kCapacityLow = 0x0C,
                   kCapacityHigh = 0x10, kBlockSize = 0x14, kListLow = 0x18, kListHigh = 0x1C,
                   kCount = 0x20, kLbaLow = 0x24, kLbaHigh = 0x28, kBlocks = 0x2C,
                   kOperation = 0x30, kDoorbell = 0x34, kResult = 0x38;
}
constexpr uint32_t kIdValue = 0x4B584644;

struct Descriptor {
  uint64_t address;
  uint32_t bytes;
  uint32_t reserved;
};
static_assert(sizeof(Descriptor) == 16);

class FakeDisk : public sim::PciFunction {
 public:
  // `latency_ns` per command, plus up to `jitter_ns` drawn from the machine's seed.
  FakeDisk(std::string name, std::shared_ptr<sim::BlockStore> store, bool msix,
           uint64_t latency_ns = 20000, uint64_t jitter_ns = 0);
  uint64_t MmioRead(uint32_t bar, uint64_t offset, uint32_t width) override;
  void MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) override;

  uint64_t commands() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return commands_;
  }
  sim::BlockStore& store() { return *store_; }

 private:
  void Start();
  void Finish(uint32_t result);
  void UpdateInterrupt();
  bool MsixEnabled();

  std::shared_ptr<sim::BlockStore> store_;
  bool msix_;
  uint64_t latency_, jitter_;
  uint64_t random_ = 0;
  uint32_t regs_[16] = {};
  uint32_t table_[8] = {};  // two MSI-X entries
  bool busy_ = false;
  uint64_t commands_ = 0;
  std::recursive_mutex lock_;  // multi-processor runs reach the registers from several threads
};

}  // namespace fake
