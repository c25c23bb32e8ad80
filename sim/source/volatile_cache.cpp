#include "sim/volatile_cache.h"

#include <algorithm>
#include <cstring>

namespace sim {

MediaChanges& MediaChanges::Instance() {
  static MediaChanges* changes = new MediaChanges();
  return *changes;
}

void MediaChanges::Start(uint64_t cut_after, std::function<void()> cut) {
  std::lock_guard<std::mutex> guard(lock_);
  counting_ = true;
  cut_ = false;
  cut_run_ = false;
  count_ = 0;
  cut_after_ = cut_after;
  on_cut_ = std::move(cut);
}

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

bool MediaChanges::cut() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cut_;
}

void MediaChanges::Counted() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!counting_ || cut_) return;
  ++count_;
  if (count_ == cut_after_) cut_ = true;
}

void MediaChanges::RunDueCut() {
  std::function<void()> cut;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!cut_ || cut_run_) return;
    cut_run_ = true;
    cut = on_cut_;
  }
  if (cut) cut();
}

VolatileCache::VolatileCache(std::shared_ptr<BlockStore> medium, uint32_t sector, bool enabled,
                             uint64_t capacity)
    : medium_(std::move(medium)),
      sector_(sector == 0 ? 512 : sector),
      capacity_(capacity),
      enabled_(enabled) {}

VolatileCache::~VolatileCache() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!lost_) DestageLocked(held_.size());
}

bool VolatileCache::Read(uint64_t offset, void* dst, uint64_t length) {
  Span span{static_cast<uint8_t*>(dst), length};
  return ReadSpans(offset, &span, 1);
}

bool VolatileCache::ReadSpans(uint64_t offset, const Span* spans, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!medium_->ReadSpans(offset, spans, count)) return false;
  const uint64_t length = SpansLength(spans, count);
  // Later writes lie over earlier ones.
  for (const Entry& e : held_) {
    uint64_t begin = std::max(offset, e.offset);
    uint64_t end = std::min(offset + length, e.offset + e.bytes.size());
    if (begin >= end) continue;
    uint64_t at = offset;  // where span i starts
    for (size_t i = 0; i < count && at < end; at += spans[i].length, ++i) {
      uint64_t from = std::max(begin, at);
      uint64_t to = std::min(end, at + spans[i].length);
      if (from < to) std::memcpy(spans[i].data + (from - at), &e.bytes[from - e.offset], to - from);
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
  if (!InStore(*medium_, offset, length)) return false;
  ForgetLocked(offset, length);
  std::vector<uint8_t> copy(length);
  uint64_t at = 0;
  for (size_t i = 0; i < count; at += spans[i].length, ++i) {
    if (spans[i].length != 0) std::memcpy(copy.data() + at, spans[i].data, spans[i].length);
  }
  held_.push_back(Entry{offset, std::move(copy)});
  held_bytes_ += length;
  // A full cache writes its oldest data back to make room.
  size_t oldest = 0;
  uint64_t bytes = held_bytes_;
  while (bytes > capacity_ && oldest + 1 < held_.size()) bytes -= held_[oldest++].bytes.size();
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
    done = DestageLocked(held_.size()) && medium_->Flush();
  }
  Changed();
  return done;
}

void VolatileCache::Changed() { MediaChanges::Instance().Counted(); }

bool VolatileCache::SetEnabled(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  bool ok = on || lost_ || DestageLocked(held_.size());
  enabled_ = on;
  return ok;
}

bool VolatileCache::enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return enabled_;
}

size_t VolatileCache::Held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

void VolatileCache::PowerLoss(const FaultPlan& plan) {
  std::lock_guard<std::mutex> guard(lock_);
  if (lost_) return;
  uint64_t nth = 0;
  for (const Entry& e : held_) {
    uint64_t sectors = e.bytes.size() / sector_;
    uint64_t kept = std::min(plan.PowerLossSurvivors(++nth, e.offset / sector_, sectors), sectors);
    if (kept != 0) medium_->Write(e.offset, e.bytes.data(), kept * sector_);
  }
  held_.clear();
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
  uint64_t end = offset + length;
  std::deque<Entry> kept;
  for (Entry& e : held_) {
    uint64_t e_end = e.offset + e.bytes.size();
    if (e_end <= offset || e.offset >= end) {
      kept.push_back(std::move(e));
      continue;
    }
    if (e.offset < offset)
      kept.push_back(Entry{
          e.offset, std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + (offset - e.offset))});
    if (e_end > end)
      kept.push_back(
          Entry{end, std::vector<uint8_t>(e.bytes.begin() + (end - e.offset), e.bytes.end())});
  }
  held_.swap(kept);
  held_bytes_ = 0;
  for (const Entry& e : held_) held_bytes_ += e.bytes.size();
}

bool VolatileCache::DestageLocked(size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count && !held_.empty(); ++i) {
    Entry& e = held_.front();
    ok = medium_->Write(e.offset, e.bytes.data(), e.bytes.size()) && ok;
    held_bytes_ -= e.bytes.size();
    held_.pop_front();
  }
  return ok;
}

}  // namespace sim
