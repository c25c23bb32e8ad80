// A drive's volatile write cache in front of its medium. With the cache on, a write is held
// here, read back from here, and reaches the medium only when it is flushed, when a write
// with forced unit access covers it, when the cache is turned off, or when it is the oldest
// and the cache is full. A power failure loses what the cache holds, except what the device's
// fault plan lets through (whole writes, or the leading sectors of a torn one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "sim/block_store.h"
#include "sim/fault_plan.h"

namespace sim {

// The operations that change what the drives hold (writes, forced-unit-access writes,
// discards, flushes), counted over every drive cache of the process while a count runs. A
// crash test counts them over a scenario, then replays it with the count armed at k: from the
// k-th operation on, every drive cache changes nothing more (as if its power were gone), and
// the cut routine (the test fails the power there) runs once the device event in which the
// k-th operation happened has ended, where no device model holds its lock. Meant for
// single-processor machines: with several processors another drive could act between the k-th
// operation and the cut.
class MediaChanges {
 public:
  static MediaChanges& Instance();
  // Counts from 0; cut_after 0 never cuts.
  void Start(uint64_t cut_after, std::function<void()> cut);
  void Stop();
  uint64_t count() const;
  bool cut() const;
  // One operation done.
  void Counted();
  // Runs the cut routine if the cut is due and has not run (the machine's event loop calls it
  // after every event).
  void RunDueCut();

 private:
  mutable std::mutex lock_;
  // Read without the lock by every event and drive write (changed under it): nothing to do
  // while no count runs.
  std::atomic<bool> counting_{false};
  std::atomic<bool> cut_{false};
  bool cut_run_ = false;
  uint64_t count_ = 0;
  uint64_t cut_after_ = 0;
  std::function<void()> on_cut_;
};

class VolatileCache : public BlockStore {
 public:
  // `sector`: the unit a torn write keeps whole. `capacity`: bytes held at most.
  VolatileCache(std::shared_ptr<BlockStore> medium, uint32_t sector, bool enabled,
                uint64_t capacity = 16ull << 20);
  // Taken down without a power failure (the machine goes away): what it held is written, as
  // a clean shutdown of the drive would.
  ~VolatileCache() override;

  uint64_t Size() const override { return medium_->Size(); }
  bool Read(uint64_t offset, void* dst, uint64_t length) override;
  bool Write(uint64_t offset, const void* src, uint64_t length) override;
  // Forced unit access: this write is on the medium when the call returns.
  bool WriteThrough(uint64_t offset, const void* src, uint64_t length);
  bool ReadSpans(uint64_t offset, const Span* spans, size_t count) override;
  bool WriteSpans(uint64_t offset, const Span* spans, size_t count) override;
  bool WriteThroughSpans(uint64_t offset, const Span* spans, size_t count);
  // Held writes over the range are written first, so that none lands on it later.
  bool Discard(uint64_t offset, uint64_t length) override;
  // Everything held goes to the medium, and the medium makes it durable.
  bool Flush() override;

  // Off: what is held is written first, and later writes go straight to the medium.
  bool SetEnabled(bool on);
  bool enabled() const;
  // Writes held and not yet on the medium.
  size_t Held() const;
  // The power fails: `plan` says how many leading sectors of each held write survive (none
  // unless it says otherwise); the rest is gone.
  void PowerLoss(const FaultPlan& plan);
  // Power comes back (a pulled drive is inserted again): the cache starts empty.
  void PowerOn();

 private:
  // Held writes never overlap: a newer write takes its range from every older one. Each piece
  // keeps the place of the write it came from; pieces of one write follow each other in offset
  // order, so (order, offset) sorts them as they were written.
  struct Entry {
    uint64_t order;
    std::vector<uint8_t> bytes;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // (order, offset)
  bool WriteHeld(uint64_t offset, const Span* spans, size_t count, uint64_t length);
  // Counts the operation just done (MediaChanges); no lock held.
  void Changed();
  void ForgetLocked(uint64_t offset, uint64_t length);
  bool DestageLocked(size_t count);

  std::shared_ptr<BlockStore> medium_;
  const uint32_t sector_;
  const uint64_t capacity_;
  mutable std::mutex lock_;
  bool enabled_;
  bool lost_ = false;                    // the power failed: nothing more is written back
  std::map<uint64_t, Entry> by_offset_;  // the held writes, by the offset they start at
  std::set<Key> by_order_;               // the same, in the order written
  uint64_t next_order_ = 0;
  uint64_t held_bytes_ = 0;
};

}  // namespace sim
