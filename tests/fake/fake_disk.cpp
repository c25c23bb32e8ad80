/*
 * Plays the disk controller whose registers the header lists, as a PCI function over a block
 * store. A driver fills in the list, LBA, count and operation registers and then writes the
 * doorbell. The command runs later as an event of the machine, moves the data between its memory
 * and the store, and ends in Finish, which sets the done bit and updates the interrupt. One lock
 * guards the registers, the MSI-X table and the busy flag.
 */
#include "fake/fake_disk.h"

#include <vector>

namespace fake {

FakeDisk::FakeDisk(std::string name, std::shared_ptr<sim::BlockStore> store, bool msix,
                   uint64_t latency_ns, uint64_t jitter_ns)
    : PciFunction(std::move(name), kVendor, kDevice, kVendor, 0x0001, 0x018000),
      store_(std::move(store)),
      msix_(msix),
      latency_(latency_ns),
      jitter_(jitter_ns) {
  DeclareBar(0, 4096, false);
  if (msix_) {
    SetConfig16(0x06, 0x0010);  // capability list
    SetConfig8(0x34, 0x40);
    SetConfig8(0x40, 0x11);  // MSI-X, last capability
    SetConfig8(0x41, 0x00);
    SetConfig16(0x42, 0x0001);  // two vectors
    SetConfig32(0x44, 0x800);   // table in BAR0 at 0x800
    SetConfig32(0x48, 0xC00);   // pending bits
  }
  for (uint32_t i = 0; i < 2; ++i) table_[4 * i + 3] = 1;  // vectors start masked
}

// Bit 15 of the MSI-X message control word is the enable bit, which the system sets in config
// space; until then a completion uses the level interrupt.
bool FakeDisk::MsixEnabled() { return msix_ && (ConfigRead(0x42, 2) & 0x8000) != 0; }

uint64_t FakeDisk::MmioRead(uint32_t bar, uint64_t offset, uint32_t width) {
  if (bar != 0 || width != 4) return ~0ull;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (offset >= 0x800 && offset < 0x820) return table_[(offset - 0x800) / 4];
  switch (offset) {
    case reg::kId:
      return kIdValue;
    case reg::kCapacityLow:
      return static_cast<uint32_t>(store_->Size() / 512);
    case reg::kCapacityHigh:
      return static_cast<uint32_t>((store_->Size() / 512) >> 32);
    case reg::kBlockSize:
      return 512;
    default:
      return offset < 0x40 ? regs_[offset / 4] : 0;
  }
}

void FakeDisk::MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) {
  if (bar != 0 || width != 4 || (machine() != nullptr && machine()->PoweredOff())) return;
  auto v = static_cast<uint32_t>(value);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (offset >= 0x800 && offset < 0x820) {
    table_[(offset - 0x800) / 4] = v;
    return;
  }
  if (offset >= 0x40) return;
  switch (offset) {
    case reg::kStatus:
      // Writing 1 clears a status bit, so acknowledging a completion lets the level interrupt drop
      // in the update that follows.
      regs_[reg::kStatus / 4] &= ~v;
      UpdateInterrupt();
      return;
    case reg::kControl:
      regs_[reg::kControl / 4] = v;
      UpdateInterrupt();
      return;
    case reg::kDoorbell:
      if (v & 1) Start();
      return;
    default:
      regs_[offset / 4] = v;
  }
}

void FakeDisk::Start() {
  ++commands_;
  if (busy_) {
    regs_[reg::kResult / 4] = 3;
    return;
  }
  busy_ = true;
  uint64_t delay = latency_;
  if (jitter_ != 0) {
    // Zero marks a generator not yet seeded, so runs with the same machine seed draw the same
    // delays. With a jitter of 1000 the draw adds 0 to 999 ns.
    if (random_ == 0) random_ = machine()->seed() * 6364136223846793005ull + 1442695040888963407ull;
    random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
    delay += (random_ >> 33) % jitter_;
  }
  machine()->events().Schedule(delay, [this] {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (machine()->PoweredOff()) return;
    // The registers are read when the delay has passed, not at the doorbell, so the driver must
    // leave them alone until the command is done.
    uint64_t list = regs_[reg::kListLow / 4] | static_cast<uint64_t>(regs_[reg::kListHigh / 4])
                                                   << 32;
    uint64_t lba = regs_[reg::kLbaLow / 4] | static_cast<uint64_t>(regs_[reg::kLbaHigh / 4]) << 32;
    uint32_t count = regs_[reg::kCount / 4], blocks = regs_[reg::kBlocks / 4];
    bool write = regs_[reg::kOperation / 4] == 2;
    if (count > 64 || !sim::InStore(*store_, lba * 512, uint64_t(blocks) * 512)) return Finish(2);
    std::vector<Descriptor> descriptors(count);
    if (count != 0 &&
        !machine()->memory().Read(list, descriptors.data(), count * sizeof(Descriptor), Name())) {
      return Finish(1);
    }
    uint64_t at = lba * 512, left = uint64_t(blocks) * 512;
    std::vector<uint8_t> bytes;
    for (const Descriptor& d : descriptors) {
      // The last descriptor is cut to what the command still needs: 8 blocks are 4096 bytes, so
      // descriptors of 3000 and 2000 bytes move 3000 and 1096. A list that is too short ends with
      // result 2 after its bytes have moved.
      uint64_t n = d.bytes < left ? d.bytes : left;
      bytes.resize(n);
      if (write) {
        if (!machine()->memory().Read(d.address, bytes.data(), n, Name()) ||
            !store_->Write(at, bytes.data(), n)) {
          return Finish(1);
        }
      } else if (!store_->Read(at, bytes.data(), n) ||
                 !machine()->memory().Write(d.address, bytes.data(), n, Name())) {
        return Finish(1);
      }
      at += n;
      left -= n;
    }
    Finish(left == 0 ? 0 : 2);
  });
}

void FakeDisk::Finish(uint32_t result) {
  busy_ = false;
  regs_[reg::kResult / 4] = result;
  regs_[reg::kStatus / 4] |= 1;
  UpdateInterrupt();
}

void FakeDisk::UpdateInterrupt() {
  bool pending = (regs_[reg::kStatus / 4] & 1) && (regs_[reg::kControl / 4] & 1);
  if (MsixEnabled()) {
    RaiseLevel(false);
    if (pending && (table_[3] & 1) == 0) SignalMessage(0);
    return;
  }
  RaiseLevel(pending);
}

}  // namespace fake
