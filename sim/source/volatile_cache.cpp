/*
 * Holds a drive's writes in memory in front of a block store, so that a power loss can drop or
 * tear them. Held writes live in two maps under one lock: by_offset_ owns the bytes and by_order_
 * keeps their age. They never overlap, because newer data first removes what it covers. Reads lay
 * them over the medium, and they reach it oldest first on a flush, on overflow, when the cache is
 * disabled or on destruction. A process-wide counter can declare a cut after a chosen change; from
 * then on changes report success but do nothing, and RunDueCut runs the callback.
 */
#include "sim/volatile_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

// Allocated once and not deleted, so it stays usable while static objects are destroyed at exit.
MediaChanges& MediaChanges::Instance() {
  static MediaChanges* changes = new MediaChanges();
  return *changes;
}

// Starts a new count from zero. The change numbered cut_after is the last to take effect; with 0
// no cut comes, since the count is raised before it is compared.
void MediaChanges::Start(uint64_t cut_after, std::function<void()> cut) {
  std::lock_guard<std::mutex> guard(lock_);
  counting_ = true;
  cut_ = false;
  cut_run_ = false;
  count_ = 0;
  cut_after_ = cut_after;
  on_cut_ = std::move(cut);
}

// Ends the cut as well, so changes take effect again. The count stays readable until the next
// Start.
void MediaChanges::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  counting_ = false;
  cut_ = false;
  on_cut_ = nullptr;
}

uint64_t MediaChanges::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

bool MediaChanges::cut() const { return cut_.load(std::memory_order_acquire); }

void MediaChanges::Counted() {
  if (!counting_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Checked again under the lock, because Stop or another thread's cut may have come after the
  // unlocked test.
  if (!counting_ || cut_) return;
  ++count_;
  if (count_ == cut_after_) cut_ = true;
}

// The callback runs with the lock released, so it may itself call Start, Stop or count. cut_run_
// limits it to one run for each Start, even with several threads here.
void MediaChanges::RunDueCut() {
  if (!cut_.load(std::memory_order_acquire)) return;
  std::function<void()> cut;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!cut_ || cut_run_) return;
    cut_run_ = true;
    cut = on_cut_;
  }
  if (cut) cut();
}

// A sector size of zero becomes 512, which keeps the divisions in PowerLoss valid. The capacity is
// in bytes.
VolatileCache::VolatileCache(std::shared_ptr<BlockStore> medium, uint32_t sector, bool enabled,
                             uint64_t capacity)
    : medium_(std::move(medium)),
      sector_(sector == 0 ? 512 : sector),
      capacity_(capacity),
      enabled_(enabled) {}

VolatileCache::~VolatileCache() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!lost_) DestageLocked(by_order_.size());
}

bool VolatileCache::Read(uint64_t offset, void* dst, uint64_t length) {
  Span span{static_cast<uint8_t*>(dst), length};
  return ReadSpans(offset, &span, 1);
}

bool VolatileCache::ReadSpans(uint64_t offset, const Span* spans, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!medium_->ReadSpans(offset, spans, count)) return false;
  const uint64_t length = SpansLength(spans, count);
  // The held writes over the range (they do not overlap: the newest data of each byte).
  const uint64_t last = offset + length;
  // lower_bound skips a write that starts before the range but reaches into it. As held writes do
  // not overlap, only the one just before can do so.
  auto it = by_offset_.lower_bound(offset);
  if (it != by_offset_.begin() &&
      std::prev(it)->first + std::prev(it)->second.bytes.size() > offset)
    --it;
  for (; it != by_offset_.end() && it->first < last; ++it) {
    const uint64_t e_offset = it->first;
    const std::vector<uint8_t>& bytes = it->second.bytes;
    uint64_t begin = std::max(offset, e_offset);
    uint64_t end = std::min(last, e_offset + bytes.size());
    if (begin >= end) continue;
    uint64_t at = offset;  // where span i starts
    // Take a read at 1000 into spans of 100 and 200 bytes, with a held write over 1050 to 1149.
    // Its first 50 bytes go to the end of span 0, the other 50 to the start of span 1. The step
    // adds the current span's length before i moves on.
    for (size_t i = 0; i < count && at < end; at += spans[i].length, ++i) {
      uint64_t from = std::max(begin, at);
      uint64_t to = std::min(end, at + spans[i].length);
      if (from < to) std::memcpy(spans[i].data + (from - at), &bytes[from - e_offset], to - from);
    }
  }
  return true;
}

bool VolatileCache::Write(uint64_t offset, const void* src, uint64_t length) {
  Span span{static_cast<uint8_t*>(const_cast<void*>(src)), length};
  return WriteSpans(offset, &span, 1);
}

bool VolatileCache::WriteSpans(uint64_t offset, const Span* spans, size_t count) {
  const uint64_t length = SpansLength(spans, count);
  bool done = WriteHeld(offset, spans, count, length);
  // Counted after WriteHeld has released the cache lock, and also when the write failed. An empty
  // write does not count.
  if (length != 0) Changed();
  return done;
}

bool VolatileCache::WriteHeld(uint64_t offset, const Span* spans, size_t count, uint64_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  // The drive has no power (or the count cut it): nothing it does lasts.
  if (lost_ || length == 0 || MediaChanges::Instance().cut()) return true;
  if (!enabled_) {
    ForgetLocked(offset, length);
    return medium_->WriteSpans(offset, spans, count);
  }
  // Checked before ForgetLocked, so a write outside the store fails without costing any held data.
  if (!InStore(*medium_, offset, length)) return false;
  ForgetLocked(offset, length);
  std::vector<uint8_t> copy(length);
  uint64_t at = 0;
  for (size_t i = 0; i < count; at += spans[i].length, ++i) {
    if (spans[i].length != 0) std::memcpy(copy.data() + at, spans[i].data, spans[i].length);
  }
  const uint64_t order = next_order_++;
  // ForgetLocked has just removed anything at this offset; emplace would otherwise keep the old
  // entry.
  by_offset_.emplace(offset, Entry{order, std::move(copy)});
  by_order_.emplace(order, offset);
  held_bytes_ += length;
  // A full cache writes its oldest data back to make room.
  size_t oldest = 0;
  uint64_t bytes = held_bytes_;
  // With a capacity of 1000 and writes of 600, 300 and 400 bytes held, dropping the first leaves
  // 700, so one is written back. The newest write stays held even if it alone exceeds the
  // capacity.
  for (auto at = by_order_.begin(); bytes > capacity_ && oldest + 1 < by_order_.size(); ++at) {
    bytes -= by_offset_.find(at->second)->second.bytes.size();
    ++oldest;
  }
  return DestageLocked(oldest);
}

bool VolatileCache::WriteThrough(uint64_t offset, const void* src, uint64_t length) {
  Span span{static_cast<uint8_t*>(const_cast<void*>(src)), length};
  return WriteThroughSpans(offset, &span, 1);
}

bool VolatileCache::WriteThroughSpans(uint64_t offset, const Span* spans, size_t count) {
  bool done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_ || MediaChanges::Instance().cut()) return true;
    // Older held data must go first, or a later write-back would put it on top of this write. Held
    // writes elsewhere stay in the cache.
    ForgetLocked(offset, SpansLength(spans, count));
    done = medium_->WriteSpans(offset, spans, count) && medium_->Flush();
  }
  Changed();
  return done;
}

bool VolatileCache::Discard(uint64_t offset, uint64_t length) {
  bool done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_ || MediaChanges::Instance().cut()) return true;
    // Without this, a later write-back would bring the discarded data back.
    ForgetLocked(offset, length);
    done = medium_->Discard(offset, length);
  }
  Changed();
  return done;
}

bool VolatileCache::Flush() {
  bool done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_ || MediaChanges::Instance().cut()) return true;
    // The medium is flushed only if each held write reached it.
    done = DestageLocked(by_order_.size()) && medium_->Flush();
  }
  Changed();
  return done;
}

void VolatileCache::Changed() { MediaChanges::Instance().Counted(); }

bool VolatileCache::SetEnabled(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  // Turning the cache off empties it first. The setting changes even if that fails, and the result
  // tells the caller.
  bool ok = on || lost_ || DestageLocked(by_order_.size());
  enabled_ = on;
  return ok;
}

bool VolatileCache::enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return enabled_;
}

size_t VolatileCache::Held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return by_order_.size();
}

// Asks the plan, oldest write first and numbered from one, how many leading sectors survive. With
// 512-byte sectors, a held write of 4096 bytes and an answer of 3, the first 1536 bytes reach the
// medium and the rest is gone. A larger answer is capped at the write's size.
void VolatileCache::PowerLoss(const FaultPlan& plan) {
  std::lock_guard<std::mutex> guard(lock_);
  if (lost_) return;
  uint64_t nth = 0;
  for (const Key& key : by_order_) {
    const uint64_t e_offset = key.second;
    const std::vector<uint8_t>& bytes = by_offset_.find(e_offset)->second.bytes;
    uint64_t sectors = bytes.size() / sector_;
    uint64_t kept = std::min(plan.PowerLossSurvivors(++nth, e_offset / sector_, sectors), sectors);
    if (kept != 0) medium_->Write(e_offset, bytes.data(), kept * sector_);
  }
  by_offset_.clear();
  by_order_.clear();
  held_bytes_ = 0;
  lost_ = true;
}

void VolatileCache::PowerOn() {
  std::lock_guard<std::mutex> guard(lock_);
  lost_ = false;
}

// Newer data over [offset, offset + length) supersedes what is held there: the held writes
// give up that part (a write cut in the middle becomes two), so that none can later land on
// top of the newer data.
void VolatileCache::ForgetLocked(uint64_t offset, uint64_t length) {
  // Forgetting 40 to 59 of a held write over 0 to 99 leaves pieces over 0 to 39 and 60 to 99, both
  // with the old order number, and held_bytes_ falls by 20.
  const uint64_t end = offset + length;
  auto it = by_offset_.lower_bound(offset);
  if (it != by_offset_.begin() &&
      std::prev(it)->first + std::prev(it)->second.bytes.size() > offset)
    --it;
  while (it != by_offset_.end() && it->first < end) {
    const uint64_t e_offset = it->first;
    Entry& e = it->second;
    const uint64_t e_end = e_offset + e.bytes.size();
    if (e_end <= offset) {
      ++it;
      continue;
    }
    held_bytes_ -= e.bytes.size();
    // The part after the range: a piece of its own, in the same place of the write order.
    if (e_end > end) {
      // Copied before the head is cut, since that swap replaces e.bytes. The new entry starts at
      // end, so the loop stops before it.
      std::vector<uint8_t> tail(e.bytes.begin() + (end - e_offset), e.bytes.end());
      held_bytes_ += tail.size();
      by_order_.emplace(e.order, end);
      by_offset_.emplace(end, Entry{e.order, std::move(tail)});
    }
    // The part before it keeps its key.
    if (e_offset < offset) {
      std::vector<uint8_t> head(e.bytes.begin(), e.bytes.begin() + (offset - e_offset));
      e.bytes.swap(head);
      held_bytes_ += e.bytes.size();
      ++it;
      continue;
    }
    // Erased first, because e is gone once its by_offset_ entry is.
    by_order_.erase(Key{e.order, e_offset});
    it = by_offset_.erase(it);
  }
}

bool VolatileCache::DestageLocked(size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count && !by_order_.empty(); ++i) {
    auto first = by_order_.begin();
    auto it = by_offset_.find(first->second);
    // Write stands before && so that it runs even after an earlier failure. The entry is dropped
    // whether or not its write succeeded.
    ok = medium_->Write(it->first, it->second.bytes.data(), it->second.bytes.size()) && ok;
    held_bytes_ -= it->second.bytes.size();
    by_offset_.erase(it);
    by_order_.erase(first);
  }
  return ok;
}

}  // namespace sim
