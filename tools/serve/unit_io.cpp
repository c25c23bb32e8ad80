#include "unit_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace kxtool {
namespace {

// Blocks of one UNMAP descriptor and descriptors of one request, within what the driver takes.
constexpr uint32_t kTrimBlocks = 65535;
constexpr size_t kTrimDescriptors = 32;

int Fail(const char* what, uint64_t lba, const host::ScsiResult& r, std::string* error) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s at block %llu: SRB status 0x%02x", what,
                static_cast<unsigned long long>(lba), r.srb_status);
  *error = text;
  return EIO;
}

}  // namespace

int UnitTransfer(host::Unit& unit, bool write, uint8_t* buffer, uint32_t count, uint64_t offset,
                 std::string* error) {
  const uint32_t block = unit.info().block_size;
  while (count != 0) {
    const uint64_t lba = offset / block;
    const uint32_t within = static_cast<uint32_t>(offset % block);
    if (within == 0 && count >= block) {
      const uint32_t blocks = count / block;
      host::ScsiResult r = write ? unit.Write(lba, blocks, buffer) : unit.Read(lba, blocks, buffer);
      if (!r.ok()) return Fail(write ? "write" : "read", lba, r, error);
      buffer += static_cast<size_t>(blocks) * block;
      offset += static_cast<uint64_t>(blocks) * block;
      count -= blocks * block;
      continue;
    }
    std::vector<uint8_t> bounce(block);
    host::ScsiResult r = unit.Read(lba, 1, bounce.data());
    if (!r.ok()) return Fail("read", lba, r, error);
    const uint32_t n = std::min(count, block - within);
    if (write) {
      std::memcpy(bounce.data() + within, buffer, n);
      r = unit.Write(lba, 1, bounce.data());
      if (!r.ok()) return Fail("write", lba, r, error);
    } else {
      std::memcpy(buffer, bounce.data() + within, n);
    }
    buffer += n;
    offset += n;
    count -= n;
  }
  return 0;
}

int UnitTrim(host::Unit& unit, uint32_t count, uint64_t offset, std::string* error) {
  const uint32_t block = unit.info().block_size;
  uint64_t first = (offset + block - 1) / block;
  const uint64_t end = (offset + count) / block;
  while (first < end) {
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
    while (first < end && ranges.size() < kTrimDescriptors) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - first, kTrimBlocks));
      ranges.emplace_back(first, n);
      first += n;
    }
    host::ScsiResult r = unit.Unmap(ranges);
    if (!r.ok()) return Fail("unmap", ranges.front().first, r, error);
  }
  return 0;
}

int UnitFlush(host::Unit& unit, std::string* error) {
  host::ScsiResult r = unit.Flush();
  return r.ok() ? 0 : Fail("flush", 0, r, error);
}

void MachineThread::Start(std::function<void()> idle) {
  idle_ = std::move(idle);
  thread_ = std::thread([this] { Loop(); });
}

void MachineThread::Run(const std::function<void()>& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One job at a time: a second caller waits for the first's to be taken and done.
  free_.wait(lock, [this] { return job_ == nullptr && !busy_; });
  job_ = &job;
  busy_ = true;
  changed_.notify_all();
  done_.wait(lock, [this] { return !busy_; });
  free_.notify_all();
}

void MachineThread::Submit(std::shared_ptr<UnitRequest> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The machine's thread takes the whole queue at once: only the first request of a batch
  // wakes it (or ends the run it is in), the rest join that batch.
  const bool first = waiting_.empty();
  waiting_.push_back(std::move(request));
  if (!first) return;
  work_ = true;
  changed_.notify_all();
}

struct MachineThread::Caller {
  std::mutex lock;
  std::condition_variable answered;
  bool ended = false;  // under lock
  int error = 0;
  std::string what;
};

void MachineThread::WakeCallers(std::vector<Caller*>* callers) {
  for (Caller* caller : *callers) {
    // The caller may return and take its record with it as soon as it sees `ended`.
    std::lock_guard<std::mutex> guard(caller->lock);
    caller->ended = true;
    caller->answered.notify_one();
  }
  callers->clear();
}

int MachineThread::Call(UnitRequest request, std::string* what) {
  std::call_once(waker_started_, [this] {
    wake_callers_ = [this] {
      if (!Flying()) {
        WakeCallers(&ended_callers_);
        return;
      }
      std::lock_guard<std::mutex> guard(waker_mutex_);
      const bool idle = to_wake_.empty();
      for (Caller* caller : ended_callers_) to_wake_.push_back(caller);
      ended_callers_.clear();
      if (idle) waker_wake_.notify_one();
    };
    waker_ = std::thread([this] {
      std::vector<Caller*> batch;
      std::unique_lock<std::mutex> guard(waker_mutex_);
      for (;;) {
        waker_wake_.wait(guard, [this] { return waker_stop_ || !to_wake_.empty(); });
        if (to_wake_.empty()) return;
        batch.swap(to_wake_);
        guard.unlock();
        WakeCallers(&batch);
        guard.lock();
      }
    });
  });
  Caller caller;
  auto r = std::make_shared<UnitRequest>(std::move(request));
  r->done = [this, &caller](int e, const std::string& w) {
    caller.error = e;
    caller.what = w;
    ended_callers_.push_back(&caller);
  };
  r->answered = &wake_callers_;
  Submit(r);
  std::unique_lock<std::mutex> guard(caller.lock);
  caller.answered.wait(guard, [&] { return caller.ended; });
  *what = std::move(caller.what);
  return caller.error;
}

void MachineThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  thread_.join();
  if (waker_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(waker_mutex_);
      waker_stop_ = true;
      waker_wake_.notify_one();
    }
    waker_.join();
  }
}

void MachineThread::Rest(std::chrono::nanoseconds most) {
  // A client that waits for one answer sends its next request within microseconds: watch for
  // it a little before sleeping, so that it finds this thread awake. Clients with many in
  // flight send the next ones as a batch, which pays for one wake-up; watching for it would
  // take a processor from the threads that bring it.
  constexpr auto kWatch = std::chrono::microseconds(250);
  const bool one_by_one = most_flying_ <= 1;
  const auto until =
      std::chrono::steady_clock::now() +
      (one_by_one ? std::min<std::chrono::nanoseconds>(most, kWatch) : std::chrono::nanoseconds(0));
  // The clock is read once in a while: reading it cost more than the watching itself.
  for (uint32_t spins = 0; !work_.load(std::memory_order_acquire); ++spins) {
    if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    __builtin_ia32_pause();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, most, [this] { return stop_ || job_ != nullptr || !waiting_.empty(); });
}

void MachineThread::Attach(host::Computer* computer) {
  computer_ = computer;
  if (computer != nullptr) return;
  // The machine is gone: what was in flight will never end.
  {
    std::lock_guard<std::mutex> guard(ended_lock_);
    ended_.clear();
    ended_any_.store(false, std::memory_order_relaxed);
  }
  while (flying_ != nullptr) Finish(flying_, ESHUTDOWN, "the machine has stopped");
  SendAnswers();
}

void MachineThread::Finish(Flight* flight, int error, const std::string& what) {
  if (flight->previous != nullptr) flight->previous->next = flight->next;
  if (flight->next != nullptr) flight->next->previous = flight->previous;
  if (flying_ == flight) flying_ = flight->next;
  --flying_count_;
  std::shared_ptr<UnitRequest> request = std::move(flight->request);
  flight->previous = flight->next = nullptr;
  spare_flights_.push_back(flight);
  const std::function<void()>* answered = request->answered;
  request->done(error, what);
  if (answered != nullptr &&
      std::find(answered_.begin(), answered_.end(), answered) == answered_.end())
    answered_.push_back(answered);
}

// A request's SRB has ended (on whichever processor completed it).
void MachineThread::Ended(Flight* flight, int failed) {
  std::lock_guard<std::mutex> guard(ended_lock_);
  ended_.emplace_back(flight, failed);
  ended_any_.store(true, std::memory_order_release);
}

// SYNCHRONIZE CACHE for a flush, or after a FUA write has ended.
void MachineThread::Flush(Flight* flight) {
  flight->flushing = true;
  host::Request sync;
  sync.cdb = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  sync.done = [this, flight](const host::ScsiResult& result) {
    Ended(flight, result.ok() ? 0 : 1);
  };
  flight->request->unit->Submit(std::move(sync));
}

void MachineThread::SendAnswers() {
  if (answered_.empty()) return;
  // Swapped with a kept list, so that no batch allocates.
  std::vector<const std::function<void()>*>& clients = answering_;
  clients.swap(answered_);
  for (const auto* client : clients) (*client)();
  clients.clear();
}

void MachineThread::Begin(Flight* flight) {
  UnitRequest& r = *flight->request;
  if (computer_ == nullptr || !computer_->running()) {
    Finish(flight, ESHUTDOWN, "the machine has stopped");
    return;
  }
  // Two pointers: held in the function itself, not on the heap.
  auto ended = [this, flight](const host::ScsiResult& result) {
    Ended(flight, result.ok() ? 0 : 1);
  };
  const uint32_t block = r.unit->info().block_size;
  if (r.kind == UnitRequest::kFlush) {
    Flush(flight);
    return;
  }
  if (r.kind != UnitRequest::kTrim && r.count != 0 && r.offset % block == 0 &&
      r.count % block == 0) {
    r.unit->StartTransfer(r.kind == UnitRequest::kWrite, r.offset / block, r.count / block,
                          r.buffer, ended);
    return;
  }
  // Trims and partial blocks (rare: clients send whole blocks) run here, whole.
  std::string what;
  int error = r.kind == UnitRequest::kTrim ? UnitTrim(*r.unit, r.count, r.offset, &what)
                                           : UnitTransfer(*r.unit, r.kind == UnitRequest::kWrite,
                                                          r.buffer, r.count, r.offset, &what);
  if (error == 0 && r.fua) error = UnitFlush(*r.unit, &what);
  Finish(flight, error, what);
}

// Runs the machine until a request ends or another comes, then moves each ended one on.
void MachineThread::RunInFlight() {
  constexpr uint64_t kSlice = 1'000'000'000ull;  // virtual time between looks at the world
  auto moved = [this] { return work_.load() || ended_any_.load(std::memory_order_acquire); };
  if (!moved()) computer_->RunUntil(moved, kSlice);
  std::vector<std::pair<Flight*, int>>& ended = ended_batch_;
  {
    std::lock_guard<std::mutex> guard(ended_lock_);
    ended.swap(ended_);
    ended_any_.store(false, std::memory_order_relaxed);
  }
  for (auto& one : ended) {
    Flight* flight = one.first;
    const int failed = one.second;
    UnitRequest& r = *flight->request;
    std::string what;
    int error = 0;
    if (failed != 0) {
      // Again as the synchronous path sends it, with the class driver's retries; its error
      // is the answer.
      if (!flight->flushing)
        error = UnitTransfer(*r.unit, r.kind == UnitRequest::kWrite, r.buffer, r.count, r.offset,
                             &what);
      if (error == 0 && (flight->flushing || r.fua)) error = UnitFlush(*r.unit, &what);
      Finish(flight, error, what);
      continue;
    }
    if (!flight->flushing && r.fua) {
      // Durable before it is answered: the cache is flushed after the write has ended.
      Flush(flight);
      continue;
    }
    Finish(flight, 0, what);
  }
  ended.clear();
}

void MachineThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) {
      lock.unlock();
      Attach(nullptr);
      return;
    }
    // A job waits for the requests in flight to end, and requests that come meanwhile wait
    // for the job.
    if (job_ != nullptr && flying_ == nullptr) {
      const std::function<void()>* job = job_;
      job_ = nullptr;
      lock.unlock();
      (*job)();
      lock.lock();
      busy_ = false;
      done_.notify_all();
      continue;
    }
    std::deque<std::shared_ptr<UnitRequest>>& come = come_;
    if (job_ == nullptr) come.swap(waiting_);
    // Requests that wait for a job are none the run in flight can take: it runs the machine
    // until the requests in flight end (a set work_ would end each run before it began, and
    // the job would wait for them for ever).
    work_ = false;
    lock.unlock();
    // A burst of requests starts: how many it has in flight together decides how the
    // machine's thread rests after it.
    if (flying_ == nullptr && !come.empty()) most_flying_ = 0;
    for (auto& request : come) {
      if (spare_flights_.empty()) {
        flights_.push_back(std::make_unique<Flight>());
        spare_flights_.push_back(flights_.back().get());
      }
      Flight* flight = spare_flights_.back();
      spare_flights_.pop_back();
      flight->request = std::move(request);
      flight->flushing = false;
      flight->next = flying_;
      if (flying_ != nullptr) flying_->previous = flight;
      flying_ = flight;
      most_flying_ = std::max(most_flying_, ++flying_count_);
      Begin(flight);
    }
    come.clear();
    SendAnswers();
    if (flying_ != nullptr) {
      if (computer_ == nullptr || !computer_->running())
        Attach(nullptr);
      else
        RunInFlight();
      SendAnswers();
      lock.lock();
      continue;
    }
    if (idle_ != nullptr) {
      idle_();
      lock.lock();
      continue;
    }
    lock.lock();
    changed_.wait(lock, [this] { return stop_ || job_ != nullptr || !waiting_.empty(); });
  }
}

uint64_t UnitArrayId(const host::UnitInfo& info) {
  if (info.identifiers.size() < 20) return 0;
  uint64_t id = 0;
  for (int b = 7; b >= 0; --b) id = id << 8 | info.identifiers[12 + b];
  return id;
}

}  // namespace kxtool
