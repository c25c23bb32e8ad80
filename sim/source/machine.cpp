#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/bytes.h"
#include "sim/checks.h"
#include "sim/guest_ram.h"
#include "sim/volatile_cache.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace sim {

// ---- EventQueue ----

namespace {
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Nanoseconds EventQueue::Now() const {
  if (wall_.load()) return WallNow();
  return now_.load(std::memory_order_acquire) & ~kScheduled;
}

Nanoseconds EventQueue::WallNow() const {
  return static_cast<Nanoseconds>(SteadyNanoseconds() - wall_origin_.load());
}

void EventQueue::UseWallClock() {
  std::lock_guard<std::mutex> guard(lock_);
  if (wall_.load()) return;
  wall_origin_.store(SteadyNanoseconds() -
                     static_cast<int64_t>(now_.load(std::memory_order_relaxed) & ~kScheduled));
  wall_.store(true);
}

void EventQueue::WaitFor(Nanoseconds until) const {
  // Sleep while the wait is long, spin (yielding) over the last stretch: sleeps overshoot by
  // tens of microseconds, about what one register access to an emulator costs.
  constexpr Nanoseconds kSpinBelow = 200'000;
  for (;;) {
    Nanoseconds now = WallNow();
    if (now >= until) return;
    if (until - now > kSpinBelow) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(until - now - kSpinBelow / 2));
    } else {
      std::this_thread::yield();
    }
  }
}

EventQueue::EventId EventQueue::Schedule(Nanoseconds delay, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  return ScheduleAtLocked(delay, true, std::move(handler));
}

EventQueue::EventId EventQueue::ScheduleAt(Nanoseconds when, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  return ScheduleAtLocked(when, false, std::move(handler));
}

void EventQueue::PublishNextLocked() {
  next_due_.store(heap_.empty() ? ~0ull : heap_.front().when, std::memory_order_release);
}

void EventQueue::AdvanceTo(Nanoseconds until) {
  if (until >= kScheduled) until = kScheduled - 1;
  Nanoseconds word = now_.load(std::memory_order_relaxed);
  // A raise clears kScheduled; a clock that stays where it is keeps it (see now_).
  while ((word & ~kScheduled) < until &&
         !now_.compare_exchange_weak(word, until, std::memory_order_acq_rel)) {
  }
}

EventQueue::EventId EventQueue::ScheduleAtLocked(Nanoseconds when, bool relative, Handler handler) {
  // Marks the clock as it is read: a RunUntil that looked before now cannot move it (see now_).
  const Nanoseconds word = now_.fetch_or(kScheduled, std::memory_order_acq_rel);
  Nanoseconds now = wall_.load() ? WallNow() : word & ~kScheduled;
  if (relative) when += now;
  if (when < now) when = now;
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.handler = std::move(handler);
  s.pending = true;
  heap_.push_back(Entry{when, next_order_++, slot, s.generation});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  PublishNextLocked();
  return static_cast<EventId>(s.generation) << 32 | (slot + 1ull);
}

bool EventQueue::Cancel(EventId id) {
  // The handler goes after the lock: its closure's destructor may call back into the queue.
  Handler gone;
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t low = id & 0xFFFFFFFFull;
  if (low == 0 || low > slots_.size()) return false;
  const auto slot = static_cast<uint32_t>(low - 1);
  Slot& s = slots_[slot];
  if (!s.pending || s.generation != static_cast<uint32_t>(id >> 32)) return false;
  s.pending = false;
  ++s.generation;
  free_slots_.push_back(slot);
  ++stale_;
  gone = std::move(s.handler);
  PruneLocked();
  if (stale_ > 64 && stale_ > heap_.size() / 2) {
    // Many cancelled entries deep in the heap: rebuild it of the pending ones alone.
    std::erase_if(heap_, [this](const Entry& e) { return Stale(e); });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    stale_ = 0;
  }
  PublishNextLocked();
  return true;
}

void EventQueue::PruneLocked() {
  while (!heap_.empty() && Stale(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
    --stale_;
  }
}

void EventQueue::PopLocked(Handler* handler) {
  const Entry top = heap_.front();
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  heap_.pop_back();
  Slot& s = slots_[top.slot];
  *handler = std::move(s.handler);
  s.pending = false;
  ++s.generation;
  free_slots_.push_back(top.slot);
  PruneLocked();
  PublishNextLocked();
}

bool EventQueue::Empty() const {
  std::lock_guard<std::mutex> guard(lock_);
  return heap_.empty();
}

Nanoseconds EventQueue::NextTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return heap_.empty() ? now_.load(std::memory_order_relaxed) & ~kScheduled : heap_.front().when;
}

bool EventQueue::NextEvent(Nanoseconds* when) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (heap_.empty()) return false;
  *when = heap_.front().when;
  return true;
}

bool EventQueue::RunNext() {
  Handler handler;
  if (wall_.load()) {
    Nanoseconds when;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (heap_.empty()) return false;
      when = heap_.front().when;
    }
    WaitFor(when);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (heap_.empty()) return false;
    if (!wall_.load()) AdvanceTo(heap_.front().when);
    PopLocked(&handler);
  }
  // Run unlocked: a handler may schedule, cancel, or touch devices that take their own locks.
  handler();
  // A power cut due after one of the handler's drive operations happens here, where no device
  // holds its lock.
  MediaChanges::Instance().RunDueCut();
  return true;
}

size_t EventQueue::RunUntil(Nanoseconds until) {
  // Nothing due by `until`, and nothing scheduled since the clock last moved under the lock:
  // the clock moves without the lock. A schedule that starts meanwhile marks the clock, so the
  // exchange fails and the lock decides; one that starts after it reads the moved clock.
  Nanoseconds word = now_.load(std::memory_order_acquire);
  while (until < kScheduled && (word & kScheduled) == 0 && !wall_.load(std::memory_order_relaxed) &&
         next_due_.load(std::memory_order_acquire) > until) {
    if (word >= until) return 0;
    if (now_.compare_exchange_weak(word, until, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return 0;
    }
  }
  size_t ran = 0;
  for (;;) {
    Handler handler;
    bool taken = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (heap_.empty() || heap_.front().when > until) {
        if (wall_.load()) {
          // Events scheduled meanwhile come from this thread's handlers only, so nothing
          // can fall due before `until` while this waits.
          WaitFor(until);
          return ran;
        }
        AdvanceTo(until);
        return ran;
      }
      // On virtual time the event found due is taken under the same lock, as RunNext would.
      if (!wall_.load()) {
        AdvanceTo(heap_.front().when);
        PopLocked(&handler);
        taken = true;
      }
    }
    if (taken) {
      handler();
      MediaChanges::Instance().RunDueCut();
    } else {
      RunNext();
    }
    ++ran;
  }
}

size_t EventQueue::RunFor(Nanoseconds duration) {
  Nanoseconds until;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (wall_.load()) {
      until = WallNow() + duration;
    } else {
      until = (now_.load(std::memory_order_relaxed) & ~kScheduled) + duration;
      if (heap_.empty() || heap_.front().when > until) {
        AdvanceTo(until);
        return 0;
      }
    }
  }
  return RunUntil(until);
}

void EventQueue::SkipTo(Nanoseconds until) {
  std::lock_guard<std::mutex> guard(lock_);
  if (wall_.load()) {
    Nanoseconds now = WallNow();
    if (until > now) wall_origin_.fetch_sub(static_cast<int64_t>(until - now));
    return;
  }
  AdvanceTo(until);
}

// ---- PhysicalMemory ----

uint64_t PhysicalMemory::MapContiguous(void* host, uint64_t length, bool below_4g) {
  std::lock_guard<std::mutex> guard(lock_);
  auto* base = static_cast<uint8_t*>(host);
  if (guest_ram_ != nullptr) {
    // Guest RAM is mapped already, at its offsets; anything else goes through a bounce copy.
    if (guest_ram_->Contains(base, length)) return guest_ram_->PhysicalOf(base);
    return MapBounceLocked(base, length);
  }
  uint64_t& next = below_4g ? next_low_ : next_physical_;
  // Keep the in-page offset of the host address, as real page mappings do, and leave an unmapped
  // guard page after every range so that an overrun is a fault rather than a neighbour's bytes.
  uint64_t offset = reinterpret_cast<uintptr_t>(host) % kPageSize;
  uint64_t span = (offset + length + kPageSize - 1) / kPageSize * kPageSize;
  if (below_4g && next + span + kPageSize > kLowLimit) return 0;
  uint64_t physical = next + offset;
  next += span + kPageSize;
  AddRegionLocked(Region{physical, length, base, base, physical});
  AddLinkLocked(base, physical);
  return physical;
}

uint64_t PhysicalMemory::MapPages(void* host, uint64_t length, bool below_4g) {
  std::lock_guard<std::mutex> guard(lock_);
  auto* base = static_cast<uint8_t*>(host);
  if (guest_ram_ != nullptr) {
    if (guest_ram_->Contains(base, length)) return guest_ram_->PhysicalOf(base);
    return MapBounceLocked(base, length);
  }
  uint64_t& next = below_4g ? next_low_ : next_physical_;
  const uint64_t in_page = reinterpret_cast<uintptr_t>(base) % kPageSize;
  const uint64_t pages = (in_page + length + kPageSize - 1) / kPageSize;
  if (below_4g && next + 2 * kPageSize * pages > kLowLimit) return 0;
  // Each page is followed by a gap of a page, so neighbouring virtual pages are never
  // neighbouring physical pages; one region describes them all.
  const uint64_t first = next + in_page;
  if (length == 0) return first;
  next += 2 * kPageSize * pages;
  Region region{first, length, base, base, first};
  region.stride = 2 * kPageSize;
  AddRegionLocked(region);
  AddLinkLocked(base, first);
  return first;
}

void PhysicalMemory::Unmap(void* host) {
  std::lock_guard<std::mutex> guard(lock_);
  // Guest RAM stays mapped at its offsets; AllocateDma's blocks go with FreeDma.
  if (guest_ram_ != nullptr && guest_ram_->Contains(static_cast<uint8_t*>(host), 1)) return;
  UnmapLocked(host, true, 0);
}

void PhysicalMemory::Unmap(void* host, uint64_t physical) {
  std::lock_guard<std::mutex> guard(lock_);
  if (guest_ram_ != nullptr && guest_ram_->Contains(static_cast<uint8_t*>(host), 1)) return;
  UnmapLocked(host, false, physical);
}

void PhysicalMemory::UnmapLocked(void* host, bool all, uint64_t mapping) {
  auto range = by_host_.equal_range(static_cast<const uint8_t*>(host));
  for (auto it = range.first; it != range.second;) {
    auto region = by_physical_.find(it->second);
    if (region == by_physical_.end() || (!all && region->second.mapping != mapping)) {
      ++it;
      continue;
    }
    const auto next = std::next(it);
    EraseRegionLocked(region, true, it);
    it = next;
  }
}

namespace {
constexpr size_t kSpareNodes = 1024;
}  // namespace

void PhysicalMemory::AddRegionLocked(const Region& region) {
  MapChangedLocked();
  if (spare_regions_.empty()) {
    by_physical_[region.physical] = region;
    return;
  }
  auto node = std::move(spare_regions_.back());
  spare_regions_.pop_back();
  node.key() = region.physical;
  node.mapped() = region;
  auto put = by_physical_.insert(std::move(node));
  if (!put.inserted) {
    put.position->second = region;
    spare_regions_.push_back(std::move(put.node));
  }
}

void PhysicalMemory::AddLinkLocked(const uint8_t* host, uint64_t physical) {
  MapChangedLocked();
  if (spare_links_.empty()) {
    by_host_.emplace(host, physical);
    return;
  }
  auto node = std::move(spare_links_.back());
  spare_links_.pop_back();
  node.key() = host;
  node.mapped() = physical;
  by_host_.insert(std::move(node));
}

void PhysicalMemory::EraseLinkLocked(HostLinks::iterator at) {
  MapChangedLocked();
  if (spare_links_.size() >= kSpareNodes) {
    by_host_.erase(at);
  } else {
    spare_links_.push_back(by_host_.extract(at));
  }
}

void PhysicalMemory::EraseRegionLocked(std::map<uint64_t, Region>::iterator region, bool copy_back,
                                       HostLinks::iterator link) {
  MapChangedLocked();
  const Region& r = region->second;
  if (link == by_host_.end()) {
    auto starts = by_host_.equal_range(r.origin);
    for (auto at = starts.first; at != starts.second; ++at) {
      if (at->second == r.physical) {
        link = at;
        break;
      }
    }
  }
  if (link != by_host_.end()) EraseLinkLocked(link);
  auto bounce = bounces_.find(r.physical);
  if (bounce != bounces_.end()) {
    // Only the bytes the device changed go back: the driver may have written others through
    // the buffer's virtual address meanwhile, and those must stay.
    const std::vector<uint8_t>& before = bounce->second.as_mapped;
    for (uint64_t i = 0; copy_back && i < r.length; ++i) {
      if (r.host[i] != before[i]) r.origin[i] = r.host[i];
    }
    guest_ram_->Free(bounce->second.copy);
    bounces_.erase(bounce);
  }
  if (spare_regions_.size() < kSpareNodes) {
    spare_regions_.push_back(by_physical_.extract(region));
  } else {
    by_physical_.erase(region);
  }
}

uint64_t PhysicalMemory::MapBounceLocked(uint8_t* host, uint64_t length) {
  if (length == 0) return 0;
  // The copy keeps the buffer's offset in its page, so alignments the driver relies on hold.
  uint64_t in_page = reinterpret_cast<uintptr_t>(host) % kPageSize;
  auto* block = static_cast<uint8_t*>(guest_ram_->Allocate(in_page + length, kPageSize));
  if (block == nullptr) return 0;
  uint8_t* copy = block + in_page;
  std::memcpy(copy, host, length);
  uint64_t physical = guest_ram_->PhysicalOf(copy);
  AddRegionLocked(Region{physical, length, copy, host, physical});
  AddLinkLocked(host, physical);
  bounces_[physical] = Bounce{block, std::vector<uint8_t>(copy, copy + length)};
  return physical;
}

void PhysicalMemory::UseGuestRam(std::shared_ptr<GuestRam> ram) {
  std::lock_guard<std::mutex> guard(lock_);
  guest_ram_ = std::move(ram);
}

void* PhysicalMemory::AllocateDma(uint64_t length, uint64_t alignment, bool below_4g) {
  if (length == 0) return nullptr;
  if (alignment < kPageSize) alignment = kPageSize;
  uint64_t span = (length + kPageSize - 1) / kPageSize * kPageSize;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (guest_ram_ != nullptr) {
      auto* at = static_cast<uint8_t*>(guest_ram_->Allocate(span, alignment));
      if (at == nullptr) return nullptr;
      uint64_t physical = guest_ram_->PhysicalOf(at);
      AddRegionLocked(Region{physical, span, at, at, physical});
      AddLinkLocked(at, physical);
      dma_blocks_[at] = true;
      return at;
    }
  }
  void* at = std::aligned_alloc(alignment, span);
  if (at == nullptr) return nullptr;
  std::memset(at, 0, span);
  if (MapContiguous(at, span, below_4g) == 0) {
    std::free(at);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  dma_blocks_[at] = false;
  return at;
}

void PhysicalMemory::FreeDma(void* host) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = dma_blocks_.find(host);
  if (it == dma_blocks_.end()) return;
  bool guest = it->second;
  dma_blocks_.erase(it);
  UnmapLocked(host, true, 0);
  if (guest) {
    guest_ram_->Free(host);
  } else {
    std::free(host);
  }
}

uint64_t PhysicalMemory::PhysicalOf(const void* host) const { return PhysicalOf(host, nullptr); }

namespace {

// Every change of any memory's map takes a number never used before (as does every memory when
// it is made), so a number names one state of one memory's map for as long as the process runs.
std::atomic<uint64_t> g_map_versions{0};

// The last region PhysicalOf answered from on this thread, copied: a driver translates a buffer
// page by page, and while the map stays as it was the next page is in the same region.
struct TranslationHint {
  uint64_t version = 0;             // of the map the hint was taken from; 0: none
  const uint8_t* origin = nullptr;  // the region's
  const uint8_t* from = nullptr;    // the bytes the hint answers for: [from, end)
  const uint8_t* end = nullptr;
  uint64_t physical = 0;
  uint64_t length = 0;
  uint64_t stride = 0;
};
thread_local TranslationHint t_hint;

}  // namespace

uint64_t PhysicalMemory::NextVersion() {
  return g_map_versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

void PhysicalMemory::MapChangedLocked() {
  version_.store(NextVersion(), std::memory_order_release);
}

uint64_t PhysicalMemory::Translate(uint64_t region_physical, uint64_t region_length,
                                   uint64_t stride, uint64_t offset, uint64_t* contiguous) {
  if (stride == 0) {
    if (contiguous != nullptr) *contiguous = region_length - offset;
    return region_physical + offset;
  }
  const uint64_t in_page = region_physical % kPageSize;
  const uint64_t page = (in_page + offset) / kPageSize, within = (in_page + offset) % kPageSize;
  if (contiguous != nullptr) *contiguous = std::min(kPageSize - within, region_length - offset);
  return region_physical - in_page + page * stride + within;
}

uint64_t PhysicalMemory::PhysicalOf(const void* host, uint64_t* contiguous) const {
  auto* at = static_cast<const uint8_t*>(host);
  {
    // The hint answers only while the map is in the state it was taken from, and only for
    // bytes the search below would find in the same region first.
    const TranslationHint& hint = t_hint;
    if (hint.version == version_.load(std::memory_order_acquire) && at >= hint.from &&
        at < hint.end) {
      return Translate(hint.physical, hint.length, hint.stride,
                       static_cast<uint64_t>(at - hint.origin), contiguous);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (contiguous != nullptr) *contiguous = 0;
  // The region that starts nearest below `at` holds it, unless mappings of the same bytes
  // overlap; then one of the few before it does (the latest mapping first).
  constexpr int kOverlapScan = 16;
  const auto after = by_host_.upper_bound(at);
  auto it = after;
  for (int scanned = 0; scanned < kOverlapScan && it != by_host_.begin(); ++scanned) {
    --it;
    auto region = by_physical_.find(it->second);
    if (region == by_physical_.end()) continue;
    const Region& r = region->second;
    if (at < r.origin || at >= r.origin + r.length) continue;
    if (scanned == 0) {
      // The nearest start holds it: so it does every byte of the region before the next start.
      const uint8_t* end = r.origin + r.length;
      if (after != by_host_.end() && after->first < end) end = after->first;
      t_hint = {.version = version_.load(std::memory_order_relaxed),
                .origin = r.origin,
                .from = std::max<const uint8_t*>(r.origin, it->first),
                .end = end,
                .physical = r.physical,
                .length = r.length,
                .stride = r.stride};
    }
    return Translate(r.physical, r.length, r.stride, static_cast<uint64_t>(at - r.origin),
                     contiguous);
  }
  return 0;
}

uint8_t* PhysicalMemory::Find(uint64_t physical, uint64_t length) const {
  auto it = by_physical_.upper_bound(physical);
  if (it == by_physical_.begin()) return nullptr;
  --it;
  return FindIn(it->second, physical, length);
}

uint8_t* PhysicalMemory::FindIn(const Region& region, uint64_t physical, uint64_t length) {
  if (physical < region.physical) return nullptr;
  if (region.stride == 0) {
    if (physical - region.physical > region.length) return nullptr;
    if (length > region.length - (physical - region.physical)) return nullptr;
    return region.host + (physical - region.physical);
  }
  // Page by page: the access stays inside one page, and inside the buffer.
  const uint64_t in_page = region.physical % kPageSize;
  const uint64_t from = physical - (region.physical - in_page);
  const uint64_t page = from / region.stride, within = from % region.stride;
  if (within > kPageSize || length > kPageSize - within) return nullptr;
  const uint64_t offset = page * kPageSize + within - in_page;  // from the buffer's start
  if (offset > region.length || length > region.length - offset) return nullptr;
  return region.host + offset;
}

bool PhysicalMemory::Access(uint64_t physical, uint8_t* buffer, uint64_t length, bool write,
                            const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  // An access stays inside one region: a MapContiguous range, or one page of a MapPages
  // buffer (its pages are never physically adjacent).
  uint8_t* host = Find(physical, length);
  if (host == nullptr) {
    faults_.push_back(DmaFault{physical, length, write, device});
    char text[160];
    std::snprintf(text, sizeof(text),
                  "DMA fault: %s %s %" PRIu64 " bytes at physical 0x%" PRIx64
                  ", outside mapped memory",
                  device.c_str(), write ? "wrote" : "read", length, physical);
    Checks::Record(this, text);
    return false;
  }
#if defined(__SANITIZE_THREAD__)
  // A device's DMA is not a processor's access: the thread sanitizer leaves it out. What
  // orders it against the driver is the device's own protocol (an NVMe completion's phase bit,
  // a doorbell), which the sanitizer could not follow across a byte copy.
  __tsan_ignore_thread_begin();
#endif
  if (write) {
    std::memcpy(host, buffer, length);
  } else {
    std::memcpy(buffer, host, length);
  }
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
  return true;
}

uint8_t* PhysicalMemory::HostOf(uint64_t physical, uint64_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  return Find(physical, length);
}

uint8_t* PhysicalMemory::Lookups::HostOf(uint64_t physical, uint64_t length) {
  const auto& map = memory_.by_physical_;
  // A buffer's pages lie in one region: the last piece's region is the map's answer again
  // while it is the last to start at or below this piece (no region starts in between).
  if (region_ == map.end() || physical < region_->first || physical >= limit_) {
    auto after = map.upper_bound(physical);
    if (after == map.begin()) {
      region_ = map.end();
      return nullptr;
    }
    region_ = std::prev(after);
    limit_ = after == map.end() ? ~0ull : after->first;
  }
  return FindIn(region_->second, physical, length);
}

bool PhysicalMemory::Read(uint64_t physical, void* dst, uint64_t length,
                          const std::string& device) {
  return Access(physical, static_cast<uint8_t*>(dst), length, false, device);
}

bool PhysicalMemory::Write(uint64_t physical, const void* src, uint64_t length,
                           const std::string& device) {
  return Access(physical, static_cast<uint8_t*>(const_cast<void*>(src)), length, true, device);
}

PhysicalMemory::~PhysicalMemory() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = bounces_.begin(); it != bounces_.end(); it = bounces_.begin()) {
      auto region = by_physical_.find(it->first);
      if (region == by_physical_.end()) {
        bounces_.erase(it);
        continue;
      }
      EraseRegionLocked(region, false, by_host_.end());  // the buffers it copied from may be gone
    }
    for (auto& [host, guest] : dma_blocks_) {
      if (guest) {
        guest_ram_->Free(host);
      } else {
        std::free(host);
      }
    }
    dma_blocks_.clear();
  }
  Checks::Release(this);
}

std::vector<DmaFault> PhysicalMemory::Faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  return faults_;
}

void PhysicalMemory::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  faults_.clear();
}

// ---- PciFunction ----

PciFunction::PciFunction(std::string name, uint16_t vendor, uint16_t device,
                         uint16_t subsystem_vendor, uint16_t subsystem_device, uint32_t class_code)
    : name_(std::move(name)) {
  SetConfig16(0x00, vendor);
  SetConfig16(0x02, device);
  SetConfig32(0x08, class_code << 8);  // revision 0 in the low byte
  SetConfig16(0x2C, subsystem_vendor);
  SetConfig16(0x2E, subsystem_device);
  SetConfig8(0x3D, 1);  // INTA#
}

void PciFunction::SetConfig16(uint32_t offset, uint16_t v) { PutLe16(config_ + offset, v); }

void PciFunction::SetConfig32(uint32_t offset, uint32_t v) { PutLe32(config_ + offset, v); }

uint32_t PciFunction::Config32(uint32_t offset) const { return GetLe32(config_ + offset); }

uint32_t PciFunction::ConfigRead(uint32_t offset, uint32_t width) {
  if (removed_) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  if (offset >= sizeof(config_) || width > sizeof(config_) - offset) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
  return v;
}

void PciFunction::ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) {
  if (removed_ || offset >= sizeof(config_) || width > sizeof(config_) - offset) return;
  // BARs are sized the standard way: writing all ones reads back the size mask.
  if (offset >= 0x10 && offset < 0x28 && width == 4) {
    uint32_t bar = (offset - 0x10) / 4;
    uint32_t flags = Config32(offset) & 0xF;
    if (bar_size_[bar] != 0) {
      uint32_t mask = static_cast<uint32_t>(~(bar_size_[bar] - 1));
      SetConfig32(offset, (value & mask) | flags);
    } else if (bar > 0 && bar_is64_[bar - 1]) {
      SetConfig32(offset, value);  // upper half of a 64-bit BAR
    }
    return;
  }
  if (offset == 0x04 && width >= 2) {  // command register: memory, bus master, INTx disable
    SetConfig16(offset, static_cast<uint16_t>(value & 0x0546));
    return;
  }
  for (uint32_t i = 0; i < width; ++i) config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PciFunction::DeclareBar(uint32_t bar, uint64_t size, bool is64) {
  bar_size_[bar] = size;
  bar_is64_[bar] = is64;
  SetConfig32(0x10 + 4 * bar, is64 ? 0x4u : 0x0u);
}

void PciFunction::RaiseLevel(bool asserted) {
  if (sink_ != nullptr) sink_->SetLevel(this, asserted);
}

void PciFunction::SignalMessage(uint32_t message) {
  if (sink_ != nullptr) sink_->SignalMessage(this, message);
}

// ---- Machine ----

Machine::Machine(uint32_t processors, uint64_t seed)
    : processors_(processors == 0 ? 1 : processors), seed_(seed) {}

Machine::~Machine() { Checks::Release(this); }

namespace {
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
}  // namespace

uint64_t Machine::Draw(uint64_t bound) {
  if (bound == 0) return 0;
  return SplitMix(seed_ * 0x100000001B3ull + draws_.fetch_add(1)) % bound;
}

void Machine::ReportViolation(const std::string& device, const std::string& what) {
  if (!strict()) return;
  std::string text = "protocol violation: " + device + ": " + what;
  {
    std::lock_guard<std::mutex> guard(lock_);
    violations_.push_back(text);
  }
  Checks::Record(this, text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::vector<std::string> Machine::Violations() const {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  return violations_;
}

void Machine::ClearViolations() {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  violations_.clear();
}

void Machine::PowerOff() {
  if (powered_off_.exchange(true)) return;
  for (const auto& function : functions_) function->PowerLoss();
}

void Machine::Plug(std::shared_ptr<PciFunction> function) {
  function->Attach(this, this);
  functions_.push_back(std::move(function));
}

void Machine::SetLevel(PciFunction* function, bool asserted) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    levels_[function] = asserted;
  }
  if (sink_ != nullptr) sink_->SetLevel(function, asserted);
}

void Machine::SignalMessage(PciFunction* function, uint32_t message) {
  if (sink_ != nullptr) sink_->SignalMessage(function, message);
}

bool Machine::LevelAsserted(const PciFunction* function) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = levels_.find(function);
  return it != levels_.end() && it->second;
}

uint32_t Machine::MessageProcessor(const PciFunction* function, uint32_t message) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = message_cpu_.find({function, message});
  if (it != message_cpu_.end()) return it->second;
  // Where the system put the message: fixed for a run, different from seed to seed.
  return static_cast<uint32_t>((message + SplitMix(seed_) % processors_) % processors_);
}

void Machine::SetMessageProcessor(const PciFunction* function, uint32_t message,
                                  uint32_t processor) {
  std::lock_guard<std::mutex> guard(lock_);
  message_cpu_[{function, message}] = processor % processors_;
}

}  // namespace sim
