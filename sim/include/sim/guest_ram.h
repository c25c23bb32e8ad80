// Guest RAM shared with an outside device model: a file that the emulator maps as its memory
// and we map too, so that a guest-physical address is an offset in the file and the device's
// DMA lands in our memory. DMA memory is carved from it here.
//
// Nothing can stop the emulator's DMA from reaching RAM that was never handed out, so unused
// RAM holds a canary pattern, and a scan (at the latest when the RAM goes) reports every
// stretch that changed as a fault (sim/checks.h), which fails the test in which it happened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class GuestRam {
 public:
  // Below 1 MiB lie the legacy ROM windows; RAM above the 2 GiB split is not contiguous.
  static constexpr uint64_t kFirstUsable = 1ull << 20;
  static constexpr uint64_t kLimit = 2ull << 30;

  // Creates a sparse file of `size` bytes in a fresh temporary folder (both removed when the
  // RAM goes) and maps it shared. Null, with the reason in *error, when that fails.
  static std::shared_ptr<GuestRam> Create(uint64_t size, std::string* error);
  ~GuestRam();
  GuestRam(const GuestRam&) = delete;
  GuestRam& operator=(const GuestRam&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  uint8_t* base() const { return base_; }
  bool Contains(const uint8_t* host, uint64_t length) const {
    return host >= base_ && length <= size_ && host - base_ <= static_cast<int64_t>(size_ - length);
  }
  uint64_t PhysicalOf(const uint8_t* host) const { return static_cast<uint64_t>(host - base_); }
  uint8_t* HostOf(uint64_t physical) const { return base_ + physical; }

  // `length` bytes (rounded up to pages), zeroed, aligned to `alignment` (a power of two of at
  // least a page). Null when no room is left.
  void* Allocate(uint64_t length, uint64_t alignment);
  // Gives back what Allocate returned; the bytes get the canary again.
  void Free(void* host);
  uint64_t BytesInUse() const;

  // Looks for changed canary bytes in unused RAM; records each damaged stretch as a fault and
  // restores the canary there. Returns the number of damaged stretches.
  size_t ScanCanary();
  // Reading or clearing the faults counts as looking at them.
  std::vector<std::string> Faults() const;
  void ClearFaults();

 private:
  GuestRam() = default;
  void FillCanary(uint64_t offset, uint64_t length);

  std::string dir_;
  std::string path_;
  uint64_t size_ = 0;
  uint8_t* base_ = nullptr;
  mutable std::mutex lock_;
  std::map<uint64_t, uint64_t> free_;  // offset -> length
  std::map<uint64_t, uint64_t> used_;  // offset -> length
  std::vector<std::string> faults_;
};

}  // namespace sim
