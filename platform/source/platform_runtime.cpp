// The platform's execution: processors and their levels, spin locks, DPCs and posted work,
// timers, interrupt delivery, stalls, the deterministic run loop and the multi-processor
// threads, and the calls into the miniport's entry points.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform_internal.h"
#include "sim/checks.h"

namespace platform {

namespace {

std::atomic<Platform*> g_current{nullptr};
thread_local Processor* t_processor = nullptr;
thread_local const Platform* t_owner = nullptr;
thread_local std::unique_ptr<Processor> t_foreign;
thread_local const Platform* t_foreign_owner = nullptr;
std::atomic<int32_t> g_foreign_ids{1000};
thread_local int32_t t_foreign_id = 0;

thread_local int t_foreign_calls = 0;         // miniport entry points this host thread is inside
thread_local bool t_processor0_lent = false;  // this host thread runs as processor 0 now

constexpr uint32_t kStormLimit = 10000;
constexpr Nanoseconds kDeadTimeLimit = 600'000'000'000ull;  // stalled after the power failed
constexpr size_t kRecordLimit = 200000;                     // trace and log lines kept (the newest)

int32_t OwnerId(const Processor& p) {
  if (!p.foreign) return static_cast<int32_t>(p.index);
  if (t_foreign_id == 0) t_foreign_id = g_foreign_ids.fetch_add(1);
  return t_foreign_id;
}

// A wait on the simulated machine gives up when simulated time has stood still for two minutes
// of real time: then nothing moves any more and the wait would never end. A run that moves
// simulated time on ends at its own deadline however slow the host is (a loaded machine, a
// sanitizer build).
class StallWatch {
 public:
  bool Stalled(Nanoseconds now) {
    if (now != seen_) {
      seen_ = now;
      still_ = 0;
      return false;
    }
    // A run takes many quick steps at one moment of simulated time: the real clock is read
    // the first time the moment is seen again and then at every 64th step, not at each one.
    if ((still_++ & 63) != 0) return false;
    const auto real = std::chrono::steady_clock::now();
    if (still_ == 1) {
      since_ = real;
      return false;
    }
    return real - since_ > std::chrono::seconds(120);
  }

 private:
  Nanoseconds seen_ = ~0ull;
  uint64_t still_ = 0;  // steps seen at `seen_` since it came
  std::chrono::steady_clock::time_point since_;
};

template <typename T>
void Bounded(std::vector<T>& records, T record) {
  if (records.size() >= kRecordLimit)
    records.erase(records.begin(), records.begin() + kRecordLimit / 10);
  records.push_back(std::move(record));
}

// Routes the machine's interrupt lines and messages to the adapters.
class Sink : public sim::InterruptSink {
 public:
  explicit Sink(Platform::Impl& impl) : impl_(impl) {}
  void SetLevel(sim::PciFunction* function, bool asserted) override {
    if (impl_.self.PoweredOff()) return;
    std::lock_guard<std::recursive_mutex> guard(impl_.mu);
    for (auto& adapter : impl_.self.adapters()) {
      if (adapter->function.get() != function) continue;
      if (adapter->level_asserted != asserted) {
        adapter->storm_count = 0;
        adapter->storm = false;
      }
      adapter->level_asserted = asserted;
    }
    if (asserted) impl_.interrupts_pending = true;
    impl_.Wake();
  }
  void SignalMessage(sim::PciFunction* function, uint32_t message) override {
    if (impl_.self.PoweredOff()) return;
    std::lock_guard<std::recursive_mutex> guard(impl_.mu);
    for (auto& adapter : impl_.self.adapters()) {
      if (adapter->function.get() != function) continue;
      if (message < adapter->messages_granted) adapter->pending_messages.insert(message);
    }
    impl_.interrupts_pending = true;
    impl_.Wake();
  }

 private:
  Platform::Impl& impl_;
};

}  // namespace

// ---- Construction ----

static std::map<const Platform*, std::unique_ptr<Sink>>& Sinks() {
  static std::map<const Platform*, std::unique_ptr<Sink>> sinks;
  return sinks;
}

Platform::Platform(sim::Machine& machine, Options options)
    : machine_(machine), options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (options_.numa_nodes == 0) options_.numa_nodes = 1;
  // Deterministic with several processors: they take turns in the schedule of the machine's
  // seed, so that what the miniport is told of the processors is what runs.
  bool deterministic_turns = !options_.multiprocessor && machine_.processors() > 1;
  if (deterministic_turns) {
    options_.multiprocessor = true;
    options_.take_turns = true;
    options_.turn_seed = machine_.seed();
  }
  if (options_.numa_nodes > machine_.processors()) options_.numa_nodes = machine_.processors();
  uint32_t count = options_.multiprocessor ? machine_.processors() : 1;
  for (uint32_t i = 0; i < count; ++i) {
    auto p = std::make_unique<Processor>();
    p->index = i;
    impl_->processors.push_back(std::move(p));
  }
  if (!options_.multiprocessor) {
    t_processor = impl_->processors[0].get();
    t_owner = this;
  }
  impl_->turn_state = options_.turn_seed;
  {
    auto sink = std::make_unique<Sink>(*impl_);
    machine_.SetInterruptSink(sink.get());
    Sinks()[this] = std::move(sink);
  }
  Platform* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "platform: a second Platform while one is current\n");
    std::abort();
  }
  // Processors that take turns run nothing until a host thread waits for the machine.
  if (deterministic_turns) StartProcessors();
}

Platform::~Platform() {
  StopProcessors();
  machine_.SetInterruptSink(nullptr);
  Sinks().erase(this);
  impl_->ReleaseAllMemory();
  if (t_owner == this) {
    t_owner = nullptr;
    t_processor = nullptr;
  }
  g_current.store(nullptr);
  sim::Checks::Release(this);
}

Platform* Platform::Current() { return g_current.load(); }

// ---- Records ----

void Platform::Impl::AddLog(const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  Bounded(log, LogLine{self.Now(), text});
  if (self.options().echo_log) std::fprintf(stderr, "[%12" PRIu64 "] %s", self.Now(), text.c_str());
}

void Platform::Impl::AddFault(const std::string& what) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  faults.push_back(Fault{self.Now(), what});
  sim::Checks::Record(&self, "platform fault: " + what);
  std::fprintf(stderr, "platform fault at %" PRIu64 " ns: %s\n", self.Now(), what.c_str());
}

void Platform::Impl::Fatal(const std::string& what) {
  std::fprintf(stderr, "platform: fatal at %" PRIu64 " ns: %s\n", self.Now(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Platform::Impl::AddTrace(const TraceRecord& record, std::string* text) {
  if (trace.size() >= kRecordLimit) {
    const auto end = trace.begin() + kRecordLimit / 10;
    const auto texts = std::count_if(
        trace.begin(), end, [](const TraceRecord& r) { return r.kind == TraceKind::Text; });
    trace.erase(trace.begin(), end);
    trace_texts.erase(trace_texts.begin(), trace_texts.begin() + texts);
  }
  trace.push_back(record);
  if (text != nullptr) trace_texts.push_back(std::move(*text));
}

void Platform::TraceEvent(const std::string& what) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  TraceRecord record;
  record.when = Now();
  std::string text = what;
  impl_->AddTrace(record, &text);
}

void Platform::Impl::TraceCompact(TraceKind kind, int adapter, uint32_t number, bool claimed) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  TraceRecord record;
  record.when = self.Now();
  record.kind = kind;
  record.claimed = claimed;
  record.adapter = adapter;
  record.number = number;
  AddTrace(record, nullptr);
}

namespace {

// `text`: a TraceKind::Text record's own.
std::string TraceText(const TraceRecord& r, const std::string* text) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%12" PRIu64 " ", r.when);
  std::string line(stamp);
  const std::string adapter = std::to_string(r.adapter);
  const char* claimed = r.claimed ? " claimed" : " unclaimed";
  switch (r.kind) {
    case TraceKind::Text:
      return text != nullptr ? line + *text : line;
    case TraceKind::DpcIssue:
      return line + "dpc issue adapter " + adapter + " #" + std::to_string(r.number);
    case TraceKind::Interrupt:
      return line + "interrupt adapter " + adapter + claimed;
    case TraceKind::Message:
      return line + "msi adapter " + adapter + " message " + std::to_string(r.number) + claimed;
    case TraceKind::TimerArm:
      return line + "timer adapter " + adapter + " arm " + std::to_string(r.number) + " us";
    case TraceKind::TimerCancel:
      return line + "timer adapter " + adapter + " cancel";
    case TraceKind::TimerFire:
      return line + "timer fire adapter " + adapter;
  }
  return line;
}

}  // namespace

std::vector<LogLine> Platform::Log() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  return impl_->log;
}
std::vector<ErrorLogEntry> Platform::ErrorLog() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  return impl_->error_log;
}
std::vector<Fault> Platform::Faults() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  sim::Checks::Seen(this);
  return impl_->faults;
}
void Platform::ReportFault(const std::string& what) { impl_->AddFault(what); }
uint64_t Platform::ExtendedStatePairs() const { return impl_->xstate_pairs.load(); }

void Platform::NoteRequestBuffer(const void* request, const void* data, uint64_t length) {
  if (data == nullptr || length == 0) return;
  const auto* start = static_cast<const uint8_t*>(data);
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->request_buffers.push_back({start, start + length, request});
}

void Platform::ForgetRequestBuffer(const void* request) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  auto& buffers = impl_->request_buffers;
  for (size_t i = 0; i < buffers.size();) {
    if (buffers[i].request == request) {
      buffers[i] = buffers.back();
      buffers.pop_back();
    } else {
      ++i;
    }
  }
}

bool Platform::InRequestBuffer(const void* address) const {
  const auto* at = static_cast<const uint8_t*>(address);
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  for (const auto& buffer : impl_->request_buffers)
    if (at >= buffer.start && at < buffer.end) return true;
  return false;
}

void Platform::PrepareUnit(Adapter* adapter, uint8_t path, uint8_t target, uint8_t lun) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  uint32_t size = adapter->config.SpecificLuExtensionSize;
  auto& lu = adapter->lu_extensions[Adapter::Key(path, target, lun)];
  if (size != 0 && lu.size() != size) lu.assign(size, 0);
}

void Platform::ClearFaults() {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  sim::Checks::Seen(this);
  impl_->faults.clear();
}
std::vector<std::string> Platform::Trace() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  std::vector<std::string> lines;
  lines.reserve(impl_->trace.size());
  size_t text = 0;
  for (const TraceRecord& record : impl_->trace) {
    const bool own = record.kind == TraceKind::Text && text < impl_->trace_texts.size();
    lines.push_back(TraceText(record, own ? &impl_->trace_texts[text++] : nullptr));
  }
  return lines;
}

void Platform::SetRegistryValue(int adapter, const std::string& name, RegistryValue value) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (adapter < 0) {
    impl_->registry_global[name] = std::move(value);
  } else {
    impl_->registry_adapter[{adapter, name}] = std::move(value);
  }
}

// ---- Processors, levels and locks ----

Processor& Platform::Impl::Self() {
  if (t_owner == &self && t_processor != nullptr) return *t_processor;
  if (!t_foreign || t_foreign_owner != &self) {
    t_foreign = std::make_unique<Processor>();
    t_foreign->foreign = true;
    t_foreign_owner = &self;
  }
  return *t_foreign;
}

void Platform::Impl::Raise(Processor& p, KIRQL level, KIRQL* old) {
  *old = p.level;
  if (level > p.level) p.level = level;
}

void Platform::Impl::Lower(Processor& p, KIRQL level) {
  while (!p.xstate_saves.empty() && level < p.xstate_saves.back()->Level) {
    AddFault("extended processor state saved at IRQL " +
             std::to_string(p.xstate_saves.back()->Level) +
             " not restored before the IRQL fell to " + std::to_string(level));
    p.xstate_saves.pop_back();
  }
  p.level = level;
  if (level < DEVICE_LEVEL && p.interrupts_enabled && !p.delivering && interrupts_pending.load()) {
    DeliverInterrupts(p);
  }
  if (level < DISPATCH_LEVEL && !p.foreign && !self.multiprocessor() && !p.draining &&
      !p.delivering) {
    // Back at PASSIVE_LEVEL: queued DPCs run now, as the software interrupt would run them.
    p.draining = true;
    while (RunQueued(p)) {
    }
    p.draining = false;
  }
}

void Platform::Impl::Acquire(SpinLock& lock, KIRQL level, KIRQL* old) {
  Processor& p = Self();
  int32_t me = OwnerId(p);
  if (lock.owner.load(std::memory_order_relaxed) == me) Fatal("recursive acquire of " + lock.name);
  Raise(p, level, old);
  int32_t expected = -1;
  if (self.multiprocessor()) {
    TurnPoint(false);
    while (!lock.owner.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
      expected = -1;
      WaitForLock(p, lock.owner, lock.name);
    }
    return;
  }
  if (!lock.owner.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
    Fatal("deadlock: " + lock.name + " is held by " + std::to_string(expected));
  }
}

void Platform::Impl::Release(SpinLock& lock, KIRQL old) {
  Processor& p = Self();
  if (lock.owner.load(std::memory_order_relaxed) != OwnerId(p)) {
    AddFault("release of " + lock.name + " that the caller does not hold");
    return;
  }
  lock.owner.store(-1, std::memory_order_release);
  Lower(p, old);
}

bool Platform::Impl::HeldByCaller(const SpinLock& lock) {
  return lock.owner.load(std::memory_order_relaxed) == OwnerId(Self());
}

bool Platform::Impl::DpcLockHeldByCaller(const STOR_DPC* dpc) {
  return __atomic_load_n(&dpc->Lock, __ATOMIC_RELAXED) == OwnerId(Self()) + 1;
}

void Platform::Impl::AcquireDpcLock(STOR_DPC* dpc, KIRQL* old) {
  Processor& p = Self();
  LONG me = OwnerId(p) + 1;
  if (__atomic_load_n(&dpc->Lock, __ATOMIC_RELAXED) == me) Fatal("recursive acquire of a DPC lock");
  Raise(p, DISPATCH_LEVEL, old);
  LONG expected = 0;
  TurnPoint(false);
  while (!__atomic_compare_exchange_n(&dpc->Lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    if (!self.multiprocessor()) Fatal("deadlock: DPC lock held by " + std::to_string(expected - 1));
    expected = 0;
    WaitForLock(p, &dpc->Lock, "a DPC lock");
  }
}

void Platform::Impl::ReleaseDpcLock(STOR_DPC* dpc, KIRQL old) {
  __atomic_store_n(&dpc->Lock, 0, __ATOMIC_RELEASE);
  Lower(Self(), old);
}

// ---- Work and DPCs ----

void Platform::Impl::Enqueue(uint32_t processor, Work work) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (processor >= processors.size()) processor = 0;
  processors[processor]->queue.push_back(std::move(work));
  Wake();
}

void Platform::Impl::RunWork(Processor& p, Work& work) {
  if (work.dpc != nullptr) {
    STOR_DPC* dpc = work.dpc;
    // The arguments are taken before the DPC can be queued again: an issue that comes while
    // the routine runs queues a new run with its own arguments and leaves this one's alone.
    PVOID argument1 = dpc->SystemArgument1, argument2 = dpc->SystemArgument2;
    __atomic_store_n(&dpc->Queued, 0, __ATOMIC_SEQ_CST);
    // The routine runs under no lock: it takes its DPC lock itself where it needs it, and an
    // issue that comes meanwhile may run it on another processor at the same time.
    KIRQL old;
    Raise(p, DISPATCH_LEVEL, &old);
    dpc->Routine(dpc, dpc->DeviceExtension, argument1, argument2);
    Lower(p, old);
    return;
  }
  KIRQL old;
  Raise(p, DISPATCH_LEVEL, &old);
  work.fn();
  Lower(p, old);
}

bool Platform::Impl::RunQueued(Processor& p) {
  Work work;
  {
    std::lock_guard<std::recursive_mutex> guard(mu);
    if (p.queue.empty() || self.PoweredOff()) return false;
    work = std::move(p.queue.front());
    p.queue.pop_front();
  }
  RunWork(p, work);
  return true;
}

BOOLEAN Platform::Impl::IssueDpc(STOR_DPC* dpc, PVOID arg1, PVOID arg2) {
  if (dpc == nullptr || dpc->Routine == nullptr) {
    AddFault("issue of a DPC that was not initialised");
    return FALSE;
  }
  if (InterlockedCompareExchange(&dpc->Queued, 1, 0) != 0) return FALSE;
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  Processor& p = Self();
  uint32_t target = p.foreign ? 0 : p.index;
  dpc->Processor = target;
  {
    // The adapter's lookup, the trace and the queue in one pass over `mu`.
    std::lock_guard<std::recursive_mutex> guard(mu);
    Adapter* adapter = self.AdapterOf(dpc->DeviceExtension);
    if (adapter != nullptr) TraceCompact(TraceKind::DpcIssue, adapter->index, dpc->Reserved);
    Enqueue(target, Work{dpc, {}, adapter});
  }
  if (p.level < DISPATCH_LEVEL && !p.foreign && !self.multiprocessor() && !p.draining &&
      !p.delivering) {
    p.draining = true;
    while (RunQueued(p)) {
    }
    p.draining = false;
  }
  TurnPoint(false);
  return TRUE;
}

void Platform::Impl::DropAdapterWork(Adapter* adapter) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  for (auto& p : processors) {
    std::deque<Work> kept;
    for (Work& w : p->queue) {
      if (w.adapter == adapter && w.dpc != nullptr) {
        __atomic_store_n(&w.dpc->Queued, 0, __ATOMIC_SEQ_CST);
        continue;
      }
      kept.push_back(std::move(w));
    }
    p->queue.swap(kept);
  }
}

void Platform::Post(std::function<void()> work, int processor) {
  Processor& p = impl_->Self();
  uint32_t target = processor >= 0 ? static_cast<uint32_t>(processor) : (p.foreign ? 0 : p.index);
  impl_->Enqueue(target, Work{nullptr, std::move(work), nullptr});
}

// ---- Timers ----

uint64_t Platform::Impl::AddTimer(Nanoseconds when, std::function<void()> work) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  uint64_t id = next_timer++;
  timers.emplace(std::make_pair(when, id), TimerEntry{when, std::move(work)});
  timer_when[id] = when;
  Wake();
  return id;
}

bool Platform::Impl::CancelTimer(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  auto it = timer_when.find(id);
  if (it == timer_when.end()) return false;
  timers.erase({it->second, id});
  timer_when.erase(it);
  return true;
}

bool Platform::Impl::FireDueTimers() {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (self.PoweredOff()) return false;
  bool fired = false;
  Nanoseconds now = self.Now();
  while (!timers.empty() && timers.begin()->first.first <= now) {
    auto it = timers.begin();
    timer_when.erase(it->first.second);
    Enqueue(0, Work{nullptr, std::move(it->second.work), nullptr});
    timers.erase(it);
    fired = true;
  }
  return fired;
}

uint64_t Platform::ScheduleAfter(Nanoseconds delay, std::function<void()> work) {
  return impl_->AddTimer(Now() + delay, std::move(work));
}

bool Platform::Cancel(uint64_t id) { return impl_->CancelTimer(id); }

void Platform::Impl::SetMiniportTimer(Adapter* adapter, PHW_TIMER routine, ULONG microseconds) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (adapter->timer_id != 0) CancelTimer(adapter->timer_id);
  adapter->timer_id = 0;
  uint64_t generation = ++adapter->timer_generation;
  adapter->timer_routine = microseconds == 0 ? nullptr : routine;
  if (microseconds == 0) {
    TraceCompact(TraceKind::TimerCancel, adapter->index);
  } else {
    TraceCompact(TraceKind::TimerArm, adapter->index, microseconds);
  }
  if (microseconds == 0 || routine == nullptr) return;
  const Nanoseconds when = self.Now() + static_cast<Nanoseconds>(microseconds) * 1000;
  adapter->timer_id = AddTimer(when, [this, adapter, generation] {
    PHW_TIMER fire = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(mu);
      // A timer armed again (or cancelled) after this one was due replaces it.
      if (adapter->timer_generation != generation || adapter->removed) return;
      adapter->timer_id = 0;
      fire = adapter->timer_routine;
      adapter->timer_routine = nullptr;
    }
    TraceCompact(TraceKind::TimerFire, adapter->index);
    if (fire == nullptr) return;
    SpinLock& lock = adapter->StartIoSerialisation();
    KIRQL old;
    Acquire(lock, adapter->StartIoLevel(), &old);
    fire(adapter->extension);
    Release(lock, old);
  });
}

// ---- Interrupts ----

void Platform::Impl::DeliverableProcessors(bool* deliverable, uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  for (uint32_t i = 0; i < count; ++i) deliverable[i] = false;
  for (auto& a : self.adapters()) {
    if (!a->connected || a->removed) continue;
    if (count != 0 && a->level_asserted && !a->storm) deliverable[0] = true;
    for (uint32_t m : a->pending_messages) {
      uint32_t target =
          self.multiprocessor() ? self.machine().MessageProcessor(a->function.get(), m) : 0;
      if (target < count) deliverable[target] = true;
    }
  }
}

bool Platform::Impl::InterruptDeliverable(uint32_t processor) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  for (auto& a : self.adapters()) {
    if (!a->connected || a->removed) continue;
    if (processor == 0 && a->level_asserted && !a->storm) return true;
    for (uint32_t m : a->pending_messages) {
      uint32_t target =
          self.multiprocessor() ? self.machine().MessageProcessor(a->function.get(), m) : 0;
      if (target == processor) return true;
    }
  }
  return false;
}

bool Platform::Impl::DeliverInterrupts(Processor& p) {
  if (p.delivering || !p.interrupts_enabled || p.level >= DEVICE_LEVEL) return false;
  if (self.PoweredOff()) return false;
  p.delivering = true;
  bool any = false;
  uint32_t me = p.foreign ? 0 : p.index;
  for (;;) {
    // The power can fail while an interrupt routine runs (a device event it waited for): then
    // nothing more is delivered.
    if (self.PoweredOff()) break;
    Adapter* adapter = nullptr;
    bool message = false;
    uint32_t id = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(mu);
      bool still = false;
      for (auto& a : self.adapters()) {
        if (!a->connected || a->removed) continue;
        for (uint32_t m : a->pending_messages) {
          uint32_t target =
              self.multiprocessor() ? self.machine().MessageProcessor(a->function.get(), m) : 0;
          still = true;
          if (target == me && adapter == nullptr) {
            adapter = a.get();
            message = true;
            id = m;
          }
        }
        if (a->level_asserted && !a->storm) {
          still = true;
          if (adapter == nullptr && me == 0) adapter = a.get();
        }
        if (adapter != nullptr) break;
      }
      if (adapter == nullptr) {
        if (!still) interrupts_pending = false;
        break;
      }
      if (message) adapter->pending_messages.erase(id);
    }
    any = true;
    const HW_INITIALIZATION_DATA* init = self.InitData(adapter);
    KIRQL old;
    BOOLEAN claimed = FALSE;
    if (message) {
      bool per_message =
          adapter->config.InterruptSynchronizationMode == InterruptSynchronizePerMessage &&
          id < adapter->message_locks.size();
      SpinLock& lock = per_message ? *adapter->message_locks[id] : adapter->interrupt_lock;
      Acquire(lock, DEVICE_LEVEL, &old);
      if (adapter->config.HwMSInterruptRoutine != nullptr) {
        claimed = adapter->config.HwMSInterruptRoutine(adapter->extension, id);
      } else if (init != nullptr && init->HwInterrupt != nullptr) {
        claimed = init->HwInterrupt(adapter->extension);
      }
      Release(lock, old);
      TraceCompact(TraceKind::Message, adapter->index, id, claimed != FALSE);
    } else {
      Acquire(adapter->interrupt_lock, DEVICE_LEVEL, &old);
      if (init != nullptr && init->HwInterrupt != nullptr)
        claimed = init->HwInterrupt(adapter->extension);
      Release(adapter->interrupt_lock, old);
      std::lock_guard<std::recursive_mutex> guard(mu);
      TraceCompact(TraceKind::Interrupt, adapter->index, 0, claimed != FALSE);
      // A level that stays up however often the routine runs would hang the machine.
      if (adapter->level_asserted && ++adapter->storm_count > kStormLimit) {
        adapter->storm = true;
        AddFault("interrupt storm on adapter " + std::to_string(adapter->index) +
                 (claimed ? " (claimed but not cleared)" : " (not claimed)"));
      }
    }
  }
  p.delivering = false;
  if (any && p.level < DISPATCH_LEVEL) Lower(p, p.level);
  return any;
}

// ---- Stalls and the run loop ----

bool Platform::Impl::AdvanceClock(Nanoseconds limit) {
  sim::EventQueue& events = self.machine().events();
  Nanoseconds event_time = 0;
  bool have_event = events.NextEvent(&event_time);
  bool have_timer;
  Nanoseconds timer_time = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mu);
    have_timer = !timers.empty();
    if (have_timer) timer_time = timers.begin()->first.first;
  }
  if (!have_event && !have_timer) return false;
  Nanoseconds next = !have_event   ? timer_time
                     : !have_timer ? event_time
                                   : std::min(event_time, timer_time);
  if (next > limit) return false;
  if (have_event && event_time <= next) {
    events.RunNext();
  } else {
    events.RunUntil(next);
  }
  return true;
}

bool Platform::RunOne(Nanoseconds limit) {
  if (PoweredOff()) return false;
  if (impl_->taking_turns()) return impl_->TurnStep(limit);
  if (multiprocessor()) impl_->Fatal("RunOne in multi-processor mode");
  Processor& p = impl_->Self();
  if (p.foreign) impl_->Fatal("RunOne from a thread that does not own the platform");
  if (p.level != PASSIVE_LEVEL) impl_->Fatal("RunOne above PASSIVE_LEVEL");
  p.spins = 0;
  if (impl_->interrupts_pending.load() && p.interrupts_enabled && impl_->DeliverInterrupts(p))
    return true;
  p.draining = true;
  bool ran = impl_->RunQueued(p);
  p.draining = false;
  if (ran) return true;
  if (impl_->FireDueTimers()) return true;
  sim::EventQueue& events = machine_.events();
  Nanoseconds when = 0;
  if (events.NextEvent(&when) && when <= Now()) {
    events.RunNext();
    return true;
  }
  return impl_->AdvanceClock(limit);
}

void Platform::RunFor(Nanoseconds duration) {
  Nanoseconds target = Now() + duration;
  if (impl_->taking_turns()) {
    impl_->RunTurns([&] { return Now() >= target; }, target);
    if (!PoweredOff() && Now() < target) machine_.events().RunUntil(target);
    return;
  }
  if (multiprocessor()) {
    RunUntil([&] { return Now() >= target; }, duration);
    return;
  }
  while (RunOne(target)) {
  }
  if (!PoweredOff()) machine_.events().RunUntil(target);
}

bool Platform::RunUntil(const std::function<bool()>& done, Nanoseconds timeout) {
  Nanoseconds deadline = Now() + timeout;
  if (impl_->taking_turns()) {
    impl_->RunTurns(done, deadline);
    return done();
  }
  if (multiprocessor()) {
    // `done` is evaluated without the platform's lock: it may take locks of its own.
    Impl::Waiter waiter{&done, deadline};
    impl_->Wait(waiter, [&] { return done() || Now() >= deadline; });
    return done();
  }
  while (!done()) {
    if (!RunOne(deadline)) return done();
  }
  return true;
}

void Platform::Impl::Wait(Waiter& waiter, const std::function<bool()>& stop) {
  // Real time is bounded too: a run that makes no progress must not hang the test.
  StallWatch watch;
  std::unique_lock<std::recursive_mutex> lock(mu);
  waiting.push_back(&waiter);
  cv.notify_all();
  for (;;) {
    lock.unlock();
    bool finished = stop() || self.PoweredOff() || watch.Stalled(self.Now());
    lock.lock();
    if (finished) break;
    if (!running) {
      // No processor runs: only the devices go on, up to what the waiter wants.
      lock.unlock();
      self.machine().events().RunUntil(waiter.deadline);
      lock.lock();
      continue;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // A processor that is leaping may still evaluate this waiter: leave only after it is done.
  while (advancing) cv.wait(lock);
  waiting.erase(std::find(waiting.begin(), waiting.end(), &waiter));
}

void Platform::Impl::Stall(uint64_t microseconds) {
  Processor& p = Self();
  sim::EventQueue& events = self.machine().events();
  if (!self.multiprocessor() && !self.PoweredOff() &&
      (p.foreign || p.level != PASSIVE_LEVEL || p.draining || p.delivering)) {
    // One processor, busy: only the devices go on (the last case below, in one step).
    events.RunFor(microseconds * 1000);
    return;
  }
  Nanoseconds target = self.Now() + microseconds * 1000;
  if (self.PoweredOff()) {
    StallWithoutPower(target);
    return;
  }
  if (!self.multiprocessor() && !p.foreign && p.level == PASSIVE_LEVEL && !p.draining &&
      !p.delivering) {
    // At PASSIVE_LEVEL the processor is free: DPCs, timers and interrupts run meanwhile.
    while (self.RunOne(target)) {
    }
    if (self.PoweredOff()) {
      StallWithoutPower(target);
    } else {
      events.RunUntil(target);
    }
    return;
  }
  if (taking_turns() && p.foreign && p.level == PASSIVE_LEVEL) {
    RunTurns([&] { return self.Now() >= target; }, target);
    if (!self.PoweredOff() && self.Now() < target) events.RunUntil(target);
    return;
  }
  if (self.multiprocessor() && p.foreign && p.level == PASSIVE_LEVEL) {
    // A host thread at PASSIVE_LEVEL waits like RunUntil; while it waits it runs nothing of
    // the miniport, so the processors may move the clock for it, and processor 0 may run.
    Waiter waiter{nullptr, target};
    bool inside = t_foreign_calls > 0;
    bool lent = t_processor0_lent;
    {
      std::lock_guard<std::recursive_mutex> guard(mu);
      if (inside) --foreign_busy;
      ReturnProcessor0();
    }
    Wait(waiter, [&] { return self.Now() >= target; });
    std::unique_lock<std::recursive_mutex> lock(mu);
    if (lent) BorrowProcessor0(lock);
    if (inside) ++foreign_busy;
    return;
  }
  events.RunUntil(target);
  TurnPoint(false);
}

// The entry point that was running when the power failed runs on to its end, as it would on a
// processor that kept going a moment longer; nothing it does leaves the machine (registers read
// all ones and take no writes, no device moves, completions reach no issuer, NV memory keeps
// what it held). Unwinding it instead would leave the driver's spin flags held by a frame that
// never returns, and any other processor spinning on them would spin for ever. Its waits on
// time still end: the clock goes on without running anything. A driver that is still waiting
// long after the power failed waits for something that will never come.
void Platform::Impl::StallWithoutPower(Nanoseconds target) {
  sim::EventQueue& events = self.machine().events();
  Nanoseconds now = self.Now();
  if (target > now) {
    Nanoseconds dead = dead_time.fetch_add(target - now) + (target - now);
    if (dead > kDeadTimeLimit)
      Fatal("the driver still waits " + std::to_string(dead / 1'000'000'000) +
            " s after the power failed");
  }
  events.SkipTo(target);
}

// ---- Multi-processor mode ----

void Platform::Impl::ProcessorLoop(Processor* p) {
  t_processor = p;
  t_owner = &self;
  sim::EventQueue& events = self.machine().events();
  std::unique_lock<std::recursive_mutex> lock(mu);
  while (running) {
    if (freezing) {
      // Frozen for the dump: the processor does nothing more until the platform goes.
      ++parked;
      cv.notify_all();
      while (freezing && running) cv.wait_for(lock, std::chrono::milliseconds(2));
      --parked;
      continue;
    }
    if (advancing || self.PoweredOff()) {
      // After a power failure nothing more starts: the processor only waits to be stopped.
      cv.wait_for(lock, std::chrono::milliseconds(2));
      continue;
    }
    if (p->index == 0 && processor0_lent != 0) {
      cv.wait_for(lock, std::chrono::milliseconds(2));
      continue;
    }
    if (!p->queue.empty()) {
      Work work = std::move(p->queue.front());
      p->queue.pop_front();
      p->working = true;
      lock.unlock();
      RunWork(*p, work);
      lock.lock();
      p->working = false;
      cv.notify_all();
      continue;
    }
    if (interrupts_pending.load() && InterruptDeliverable(p->index)) {
      p->working = true;
      lock.unlock();
      DeliverInterrupts(*p);
      lock.lock();
      p->working = false;
      cv.notify_all();
      continue;
    }
    if (p->index == 0 && FireDueTimers()) continue;
    if (!self.PoweredOff() && !events.Empty() && events.NextTime() <= self.Now()) {
      lock.unlock();
      events.RunNext();
      lock.lock();
      continue;
    }
    p->idle = true;
    ++idle_count;
    bool advanced = LeapWhenIdle(lock);
    if (!advanced) cv.wait_for(lock, std::chrono::milliseconds(2));
    --idle_count;
    p->idle = false;
  }
  t_processor = nullptr;
  t_owner = nullptr;
}

bool Platform::Impl::AnyInterruptDeliverable() {
  for (auto& p : processors) {
    if (InterruptDeliverable(p->index)) return true;
  }
  return false;
}

// Called with `lock` held by an idle processor. When nothing can run anywhere and someone
// waits, the clock moves to the next event or timer (not past the earliest deadline of those
// waiting), exactly as the deterministic run loop moves it. The decision and the move are one
// step: until the move is done no processor starts work, so no work ever sees time leap
// under it. Returns whether the clock moved.
bool Platform::Impl::LeapWhenIdle(std::unique_lock<std::recursive_mutex>& lock) {
  if (advancing || waiting.empty() || idle_count != processors.size() || foreign_busy != 0 ||
      self.PoweredOff()) {
    return false;
  }
  for (auto& other : processors) {
    if (!other->queue.empty()) return false;
  }
  if (AnyInterruptDeliverable()) return false;
  Nanoseconds now = self.Now();
  if (!timers.empty() && timers.begin()->first.first <= now)
    return false;  // processor 0 fires them
  sim::EventQueue& events = self.machine().events();
  if (!events.Empty() && events.NextTime() <= now) return false;
  advancing = true;
  std::vector<Waiter*> waiters = waiting;
  lock.unlock();
  bool satisfied = false;
  Nanoseconds limit = ~0ull;
  for (Waiter* w : waiters) {
    if (w->done != nullptr && (*w->done)()) satisfied = true;
    limit = std::min(limit, w->deadline);
  }
  bool advanced = false;
  if (!satisfied && limit > now) {
    advanced = AdvanceClock(limit);
    if (!advanced) {
      events.RunUntil(limit);
      advanced = true;
    }
  }
  lock.lock();
  advancing = false;
  cv.notify_all();
  return advanced;
}

bool Platform::RunAsProcessor(uint32_t index) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (!multiprocessor() || impl_->running || impl_->taking_turns() ||
      index >= impl_->processors.size()) {
    return false;
  }
  t_processor = impl_->processors[index].get();
  t_owner = this;
  return true;
}

// A processor that takes turns runs the driver on a stack of this size, as a thread would.
constexpr size_t kTurnStackBytes = 8u << 20;

void Platform::StartProcessors() {
  if (!multiprocessor()) return;
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (impl_->running) return;
  impl_->running = true;
  if (impl_->taking_turns()) {
    for (auto& p : impl_->processors) {
      FiberDestroy(p->fiber);
      if (!FiberCreate(p->fiber, kTurnStackBytes, &Impl::TurnFiber, impl_.get()))
        impl_->Fatal("no memory for processor " + std::to_string(p->index) + "'s stack");
    }
    impl_->turns_running = true;
    std::lock_guard<std::mutex> watch(impl_->watchdog_mu);
    impl_->watchdog_stop = false;
    impl_->watchdog = std::thread([this] { impl_->TurnWatchdog(); });
    return;
  }
  for (auto& p : impl_->processors) {
    Processor* raw = p.get();
    p->thread = std::thread([this, raw] { impl_->ProcessorLoop(raw); });
  }
}

// The machine's processors come back so that they can be stopped (the platform goes): the
// host thread is a host thread again, and what was stopped inside a routine may end it.
void Platform::Impl::Thaw() {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (!frozen) return;
  if (!processors.empty() && t_processor == processors[0].get()) {
    t_processor = nullptr;
    t_owner = nullptr;
  }
  dump_processor = std::move(processors[0]);
  processors = std::move(frozen_processors);
  frozen_processors.clear();
  self.options_.multiprocessor = true;
  self.options_.take_turns = frozen_took_turns;
  frozen = false;
  freezing = false;
  cv.notify_all();
}

void Platform::StopProcessors() {
  impl_->Thaw();
  {
    std::lock_guard<std::recursive_mutex> guard(impl_->mu);
    if (!impl_->running) return;
  }
  if (impl_->taking_turns()) {
    // Routines stopped at a meeting point run to their end first, still taking turns.
    while (impl_->TurnStep(0, true)) {
    }
    {
      std::lock_guard<std::mutex> scheduling(impl_->schedule_mu);
      impl_->turns_running = false;
    }
    {
      std::lock_guard<std::mutex> watch(impl_->watchdog_mu);
      impl_->watchdog_stop = true;
      impl_->watchdog_cv.notify_all();
    }
    if (impl_->watchdog.joinable()) impl_->watchdog.join();
    // Each fiber waits at the end of a turn, holding nothing: its stack can go.
    for (auto& p : impl_->processors) FiberDestroy(p->fiber);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(impl_->mu);
    impl_->running = false;
    impl_->cv.notify_all();
  }
  for (auto& p : impl_->processors) {
    if (p->thread.joinable()) p->thread.join();
  }
}

void Platform::PowerFail() {
  if (powered_off_.load()) return;
  impl_->SnapshotNv();
  TraceEvent("power fail");
  powered_off_.store(true);
  machine_.PowerOff();
  impl_->cv.notify_all();
}

// ---- Entry points ----

namespace {

// A host thread (not a simulated processor) inside a miniport entry point in multi-processor
// mode: the clock does not leap until it has returned.
class ForeignCall {
 public:
  explicit ForeignCall(Platform::Impl& impl) : impl_(impl) {
    // Taking turns, a host thread runs the miniport only while no processor has the turn, and
    // the clock moves only under the scheduler: there is nothing to count or to wait for.
    if (!impl_.self.multiprocessor() || impl_.taking_turns() || !impl_.Self().foreign) return;
    counted_ = true;
    outermost_ = t_foreign_calls++ == 0;
    std::unique_lock<std::recursive_mutex> lock(impl_.mu);
    ++impl_.foreign_busy;
    // A leap decided before this call began finishes first.
    while (impl_.advancing) impl_.cv.wait(lock);
    if (outermost_) impl_.BorrowProcessor0(lock);
  }
  ~ForeignCall() {
    if (!counted_) return;
    --t_foreign_calls;
    std::lock_guard<std::recursive_mutex> guard(impl_.mu);
    --impl_.foreign_busy;
    if (outermost_) impl_.ReturnProcessor0();
    impl_.cv.notify_all();
  }
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;

 private:
  Platform::Impl& impl_;
  bool counted_ = false;
  bool outermost_ = false;
};

}  // namespace

// With `lock` (of `mu`) held. Processor 0 ends what it runs first; taking turns, the turns
// already keep one context at a time.
void Platform::Impl::BorrowProcessor0(std::unique_lock<std::recursive_mutex>& lock) {
  if (t_processor0_lent || taking_turns() || processors.empty()) return;
  while (processors[0]->working && running) cv.wait_for(lock, std::chrono::milliseconds(1));
  ++processor0_lent;
  t_processor0_lent = true;
}

// With `mu` held.
void Platform::Impl::ReturnProcessor0() {
  if (!t_processor0_lent) return;
  t_processor0_lent = false;
  if (processor0_lent != 0) --processor0_lent;
  cv.notify_all();
}

ULONG Platform::CallDriverEntry(PDRIVER_INITIALIZE entry, bool dump_mode) {
  ForeignCall call(*impl_);
  static UCHAR driver_object[64];
  static UNICODE_STRING registry_path{0, 0, nullptr};
  loading_ = dump_mode ? 1 : 0;
  instances_[loading_].valid = false;
  TraceEvent(dump_mode ? "driver entry (dump)" : "driver entry");
  return entry(dump_mode ? nullptr : driver_object, dump_mode ? nullptr : &registry_path);
}

void Platform::AcceptInitData(const HW_INITIALIZATION_DATA& data, PVOID hw_context) {
  instances_[loading_].init = data;
  instances_[loading_].valid = true;
  instances_[loading_].hw_context = hw_context;
}

Adapter* Platform::AdapterOf(const void* extension) const {
  if (extension == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  for (auto& a : adapters_) {
    if (a->extension == extension && !a->removed) return a.get();
  }
  // The miniport may pass an address inside its extension.
  for (auto& a : adapters_) {
    auto* base = static_cast<const uint8_t*>(a->extension);
    auto* at = static_cast<const uint8_t*>(extension);
    if (!a->removed && base != nullptr && at >= base && at < base + a->config.DeviceExtensionSize)
      return a.get();
  }
  return nullptr;
}

ULONG Platform::FindAdapter(Adapter* adapter) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return SP_RETURN_NOT_FOUND;
  const Instance& instance = instances_[adapter->instance];
  if (!instance.valid || instance.init.HwFindAdapter == nullptr) return SP_RETURN_NOT_FOUND;
  BOOLEAN reserved = FALSE;
  char argument[] = "";
  if (adapter->starts++ != 0)
    adapter->config = adapter->offered;  // a new start sees the port's values
  ULONG result = instance.init.HwFindAdapter(adapter->extension, instance.hw_context, nullptr,
                                             argument, &adapter->config, &reserved);
  TraceEvent("find adapter " + std::to_string(adapter->index) + " -> " + std::to_string(result));
  const bool dump = adapter->instance == 1;
  if (result == SP_RETURN_FOUND && !dump && adapter->config.RequestedDumpBufferSize != 0 &&
      adapter->dump_buffer.VirtualBase == nullptr) {
    // The port sets the dump buffer aside now, while memory is plentiful.
    ULONG size = adapter->config.RequestedDumpBufferSize;
    auto* base = static_cast<PUCHAR>(
        impl_->AllocateBlock(size, 4096, true, "", BlockKind::DumpBuffer, adapter->Dma32()));
    if (base != nullptr) {
      adapter->dump_buffer.VirtualBase = base;
      adapter->dump_buffer.PhysicalBase.QuadPart =
          static_cast<LONGLONG>(machine_.memory().PhysicalOf(base));
      adapter->dump_buffer.Length = size;
      TraceEvent("dump buffer adapter " + std::to_string(adapter->index) + " of " +
                 std::to_string(size) + " bytes");
    }
  }
  if (result == SP_RETURN_FOUND) {
    std::lock_guard<std::recursive_mutex> guard(impl_->mu);
    adapter->found = true;
    adapter->connected = !dump;  // the dump stack runs with interrupts off and polls
    if (adapter->level_asserted) impl_->interrupts_pending = true;
  }
  return result;
}

BOOLEAN Platform::Initialize(Adapter* adapter) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  KIRQL old;
  impl_->Acquire(adapter->interrupt_lock, DEVICE_LEVEL, &old);
  adapter->in_initialize = true;
  BOOLEAN result = instances_[adapter->instance].init.HwInitialize(adapter->extension);
  adapter->in_initialize = false;
  TraceEvent("initialize adapter " + std::to_string(adapter->index) + " -> " +
             std::to_string(result));
  impl_->Release(adapter->interrupt_lock, old);
  return result;
}

BOOLEAN Platform::RunPassiveInitialization(Adapter* adapter) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  if (adapter->passive_routine == nullptr) return TRUE;
  TraceEvent("passive initialization adapter " + std::to_string(adapter->index));
  BOOLEAN result = adapter->passive_routine(adapter->extension);
  TraceEvent("passive initialization adapter " + std::to_string(adapter->index) + " -> " +
             std::to_string(result));
  return result;
}

BOOLEAN Platform::BuildIo(Adapter* adapter, SCSI_REQUEST_BLOCK* srb) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  if (instances_[adapter->instance].init.HwBuildIo == nullptr) return TRUE;
  Processor& p = impl_->Self();
  KIRQL old;
  impl_->Raise(p, DISPATCH_LEVEL, &old);
  BOOLEAN result = instances_[adapter->instance].init.HwBuildIo(adapter->extension, srb);
  impl_->Lower(p, old);
  return result;
}

BOOLEAN Platform::StartIo(Adapter* adapter, SCSI_REQUEST_BLOCK* srb) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  SpinLock& lock = adapter->StartIoSerialisation();
  KIRQL old;
  impl_->Acquire(lock, adapter->StartIoLevel(), &old);
  BOOLEAN result = instances_[adapter->instance].init.HwStartIo(adapter->extension, srb);
  impl_->Release(lock, old);
  return result;
}

SCSI_ADAPTER_CONTROL_STATUS Platform::AdapterControl(Adapter* adapter,
                                                     SCSI_ADAPTER_CONTROL_TYPE type,
                                                     PVOID parameters) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return ScsiAdapterControlUnsuccessful;
  if (instances_[adapter->instance].init.HwAdapterControl == nullptr)
    return ScsiAdapterControlUnsuccessful;
  Processor& p = impl_->Self();
  KIRQL old;
  impl_->Raise(p, DISPATCH_LEVEL, &old);
  SCSI_ADAPTER_CONTROL_STATUS status =
      instances_[adapter->instance].init.HwAdapterControl(adapter->extension, type, parameters);
  TraceEvent("adapter control " + std::to_string(adapter->index) + " type " + std::to_string(type) +
             " -> " + std::to_string(status));
  impl_->Lower(p, old);
  return status;
}

BOOLEAN Platform::ResetBus(Adapter* adapter, ULONG path) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  if (instances_[adapter->instance].init.HwResetBus == nullptr) return FALSE;
  KIRQL old;
  SpinLock& lock = adapter->StartIoSerialisation();
  impl_->Acquire(lock, adapter->StartIoLevel(), &old);
  BOOLEAN result = instances_[adapter->instance].init.HwResetBus(adapter->extension, path);
  impl_->Release(lock, old);
  TraceEvent("reset bus adapter " + std::to_string(adapter->index));
  return result;
}

bool Platform::frozen_for_dump() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  return impl_->frozen;
}

bool Platform::StopForDump() {
  if (multiprocessor()) {
    if (impl_->Self().foreign == false) return false;  // only a host thread stops the machine
    if (!impl_->taking_turns()) {
      // Free-running processors finish the routine they are in and park.
      std::unique_lock<std::recursive_mutex> lock(impl_->mu);
      impl_->freezing = true;
      impl_->cv.notify_all();
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (impl_->running && impl_->parked != impl_->processors.size()) {
        if (std::chrono::steady_clock::now() > give_up) {
          impl_->freezing = false;
          impl_->cv.notify_all();
          return false;
        }
        impl_->cv.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
    // Processors that take turns run only when the host's scheduler gives them one, which it
    // does no more: they stay parked, or stopped inside the routine whose turn ended.
    std::lock_guard<std::recursive_mutex> guard(impl_->mu);
    impl_->frozen = true;
    impl_->frozen_took_turns = options_.take_turns;
    impl_->frozen_processors = std::move(impl_->processors);
    impl_->processors.clear();
    auto crashing = std::make_unique<Processor>();
    crashing->index = 0;
    t_processor = crashing.get();
    t_owner = this;
    impl_->processors.push_back(std::move(crashing));
    options_.multiprocessor = false;
    options_.take_turns = false;
    for (auto& p : impl_->frozen_processors) {
      for (Work& w : p->queue) {
        if (w.dpc != nullptr) __atomic_store_n(&w.dpc->Queued, 0, __ATOMIC_SEQ_CST);
      }
      p->queue.clear();
    }
  }
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  for (auto& a : adapters_) {
    a->connected = false;
    a->timer_id = 0;
    ++a->timer_generation;
    a->pending_messages.clear();
  }
  for (auto& p : impl_->processors) {
    for (Work& w : p->queue) {
      if (w.dpc != nullptr) __atomic_store_n(&w.dpc->Queued, 0, __ATOMIC_SEQ_CST);
    }
    p->queue.clear();
  }
  impl_->timers.clear();
  impl_->timer_when.clear();
  impl_->interrupts_pending = false;
  TraceEvent("system stopped for the dump");
  return true;
}

BOOLEAN Platform::PollInterrupt(Adapter* adapter) {
  ForeignCall call(*impl_);
  if (PoweredOff()) return FALSE;
  const HW_INITIALIZATION_DATA* init = InitData(adapter);
  if (init == nullptr || init->HwInterrupt == nullptr) return FALSE;
  KIRQL old;
  impl_->Acquire(adapter->interrupt_lock, DEVICE_LEVEL, &old);
  BOOLEAN claimed = init->HwInterrupt(adapter->extension);
  impl_->Release(adapter->interrupt_lock, old);
  return claimed;
}

void Platform::RemoveAdapter(Adapter* adapter) {
  {
    std::lock_guard<std::recursive_mutex> guard(impl_->mu);
    if (adapter->removed) return;
    if (adapter->timer_id != 0) impl_->CancelTimer(adapter->timer_id);
    adapter->timer_id = 0;
    ++adapter->timer_generation;
    if (adapter->pause.timer != 0) impl_->CancelTimer(adapter->pause.timer);
    adapter->pause.timer = 0;
    for (auto& [key, pause] : adapter->device_pauses) impl_->CancelTimer(pause.timer);
    adapter->device_pauses.clear();
    adapter->connected = false;
    adapter->pending_messages.clear();
  }
  impl_->DropAdapterWork(adapter);
  TraceEvent("remove adapter " + std::to_string(adapter->index));
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  adapter->removed = true;
}

// ---- Taking turns ----

namespace {
// At a meeting point that does not wait for anyone, one turn in this many ends.
constexpr uint64_t kTurnOdds = 4;
}  // namespace

uint64_t Platform::TurnSwitches() const { return impl_->turn_switches.load(); }

// splitmix64: small, and the same on every machine.
uint64_t Platform::Impl::TurnDraw(uint64_t bound) {
  uint64_t z = (turn_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  if (bound == 0) return 0;
  // The same value as the remainder, without a division at every meeting point: the bounds
  // are the odds of a turn's end and a count of processors, mostly powers of two.
  if ((bound & (bound - 1)) == 0) return z & (bound - 1);
  return z % bound;
}

void Platform::Impl::TakeTurnPoint(bool forced) {
  Processor& p = Self();
  if (p.foreign) return;  // a host thread runs only while every processor waits
  if (turn.load(std::memory_order_relaxed) != static_cast<int32_t>(p.index)) return;
  if (!forced && TurnDraw(kTurnOdds) != 0) return;
  // One context at a time writes it (turns are taken under `schedule_mu`): no locked add.
  turn_switches.store(turn_switches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  p.preempted = true;
  FiberLeave(p.fiber);
  p.preempted = false;
}

// A lock or flag another context holds: on processors that take turns the holder must get
// one; a host thread runs the schedule itself until the holder lets go.
void Platform::Impl::WaitForOtherProcessor(Processor& p, const std::string& what) {
  if (!taking_turns()) {
    __builtin_ia32_pause();
    return;
  }
  if (!p.foreign) return TurnPoint(true);
  if (!TurnStep(~0ull)) Fatal("deadlock: " + what + " is held and no processor can run");
}

void Platform::Impl::WaitForLock(Processor& p, const std::atomic<int32_t>& owner,
                                 const std::string& what) {
  if (!taking_turns() || p.foreign) return WaitForOtherProcessor(p, what);
  p.spins_on_owner = &owner;
  TurnPoint(true);
  p.spins_on_owner = nullptr;
}

void Platform::Impl::WaitForLock(Processor& p, const volatile LONG* word, const char* what) {
  if (!taking_turns() || p.foreign) return WaitForOtherProcessor(p, what);
  p.spins_on_word = word;
  TurnPoint(true);
  p.spins_on_word = nullptr;
}

// A processor's stack: one work item, or the interrupts it can take, per turn.
void Platform::Impl::TurnFiber(void* platform) {
  Impl& impl = *static_cast<Impl*>(platform);
  Processor* p = t_processor;  // RunTurn's, read once: a later turn may come from another thread
  for (;;) {
    if (p->has_handed) {
      // Run where it was handed: no step hands this processor more until the work has ended
      // (a processor stopped inside it is handed nothing).
      p->has_handed = false;
      impl.RunWork(*p, p->handed);
      p->handed = Work();
    } else {
      Work work;
      bool have = false;
      {
        std::lock_guard<std::recursive_mutex> guard(impl.mu);
        if (!p->queue.empty() && !impl.self.PoweredOff()) {
          work = std::move(p->queue.front());
          p->queue.pop_front();
          have = true;
        }
      }
      if (have) {
        impl.RunWork(*p, work);
      } else if (impl.interrupts_pending.load() && impl.InterruptDeliverable(p->index)) {
        impl.DeliverInterrupts(*p);
      }
    }
    FiberLeave(p->fiber);
  }
}

// With `schedule_mu` held: processor `p` runs on this thread until its turn ends, as itself.
void Platform::Impl::RunTurn(Processor& p) {
  Processor* host_processor = t_processor;
  const Platform* host_owner = t_owner;
  t_processor = &p;
  t_owner = &self;
  turn.store(static_cast<int32_t>(p.index), std::memory_order_relaxed);
  turn_serial.store(turn_serial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  FiberEnter(p.fiber);
  turn.store(-1, std::memory_order_relaxed);
  t_processor = host_processor;
  t_owner = host_owner;
}

// A turn ends only at a meeting point: a processor that spins on a flag without the spin-wait
// hint, while the holder waits for its own turn, would hold it for ever.
void Platform::Impl::TurnWatchdog() {
  const uint32_t limit_s = self.options().turn_real_time_limit_s;
  const auto tick = std::chrono::milliseconds(limit_s >= 4 ? 1000 : 250);
  std::unique_lock<std::mutex> lock(watchdog_mu);
  uint64_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  while (!watchdog_stop) {
    watchdog_cv.wait_for(lock, tick);
    const int32_t running = turn.load(std::memory_order_relaxed);
    const uint64_t serial = turn_serial.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (running < 0 || serial != seen) {
      seen = serial;
      since = now;
      continue;
    }
    if (now - since >= std::chrono::seconds(limit_s)) {
      Fatal("processor " + std::to_string(running) + " kept its turn for " +
            std::to_string(limit_s) +
            " s of real time without a meeting point: a spin that never calls "
            "YieldProcessor, or a loop that never ends");
    }
  }
}

bool Platform::Impl::TurnStep(Nanoseconds limit, bool only_preempted) {
  std::lock_guard<std::mutex> scheduling(schedule_mu);
  if (!turns_running) return false;
  // At most a machine's processors; no allocation per step.
  uint32_t ready[64];
  uint32_t count = 0;
  uint32_t next = 0;
  bool off = self.PoweredOff();
  bool timer_due = false;
  {
    std::lock_guard<std::recursive_mutex> guard(mu);
    const uint32_t n = processors.size() < 64 ? static_cast<uint32_t>(processors.size()) : 64;
    // Which processors can take an interrupt, in one pass over the adapters for them all.
    bool deliverable[64];
    bool interrupts = !off && !only_preempted && interrupts_pending.load();
    if (interrupts) DeliverableProcessors(deliverable, n);
    for (uint32_t i = 0; i < n; ++i) {
      const Processor& q = *processors[i];
      bool has_work =
          !off && !only_preempted && (!q.queue.empty() || (interrupts && deliverable[i]));
      // A processor that spins for a lock still held would only fail again.
      if (q.preempted ? !SpinsInVain(q) : has_work) ready[count++] = i;
    }
    if (count != 0) {
      // Drawn even when one is ready, so that a seed's schedule does not depend on how many
      // were ready before.
      next = ready[TurnDraw(count)];
      Processor& p = *processors[next];
      if (!p.preempted && !p.queue.empty()) {
        p.handed = std::move(p.queue.front());
        p.queue.pop_front();
        p.has_handed = true;
      }
    } else {
      // Seen under the lock already held: most steps have no timer due, and need not take it
      // again to find out.
      timer_due = !timers.empty() && timers.begin()->first.first <= self.Now();
    }
  }
  if (count != 0) {
    RunTurn(*processors[next]);
    return true;
  }
  if (only_preempted || off) return false;
  if (timer_due && FireDueTimers()) return true;
  sim::EventQueue& events = self.machine().events();
  Nanoseconds when = 0;
  if (events.NextEvent(&when) && when <= self.Now()) {
    events.RunNext();
    return true;
  }
  return AdvanceClock(limit);
}

void Platform::Impl::RunTurns(const std::function<bool()>& stop, Nanoseconds deadline) {
  // Real time is bounded too: a run that makes no progress must not hang the test.
  StallWatch watch;
  while (!stop() && !self.PoweredOff() && !watch.Stalled(self.Now())) {
    if (!TurnStep(deadline)) break;
  }
}

}  // namespace platform
