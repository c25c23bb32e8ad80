// Shared inside the platform: processors, work queues, timers, memory bookkeeping.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/machine_glue.h"

namespace platform {

struct Work {
  STOR_DPC* dpc = nullptr;   // a miniport DPC, or
  std::function<void()> fn;  // posted work
  Adapter* adapter = nullptr;
};

// A stack of its own for a processor that takes turns (platform_fiber.cpp): entered from the
// scheduling host thread, left at the end of the processor's turn.
struct Fiber {
  void* mapping = nullptr;
  void* stack = nullptr;  // lowest usable byte
  size_t size = 0;
  void* sp = nullptr;       // where the fiber stopped
  void* back_sp = nullptr;  // where the host thread that entered it stopped
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
  void* tsan = nullptr;  // ThreadSanitizer's record of the fiber, and of the host thread's
  void* back_tsan = nullptr;
  void* asan_fake = nullptr;  // AddressSanitizer's records of the two stacks
  const void* back_bottom = nullptr;
  size_t back_size = 0;
};
bool FiberCreate(Fiber& fiber, size_t size, void (*entry)(void*), void* argument);
void FiberDestroy(Fiber& fiber);
void FiberEnter(Fiber& fiber);  // returns when the fiber leaves
void FiberLeave(Fiber& fiber);  // returns when the fiber is entered again

struct Processor {
  ~Processor() { FiberDestroy(fiber); }
  uint32_t index = 0;
  KIRQL level = PASSIVE_LEVEL;
  bool interrupts_enabled = true;
  bool delivering = false;
  bool draining = false;
  bool foreign = false;  // a thread that is not a simulated processor (host, passive context)
  std::deque<Work> queue;
  uint64_t spins = 0;
  std::thread thread;
  Fiber fiber;  // taking turns
  bool idle = false;
  bool preempted = false;  // taking turns: stopped inside a routine until its next turn
  // Taking turns: the lock a preempted processor spins for, by its owner word (a spin lock's,
  // free at -1) or its lock word (a DPC lock or an exclusive spin lock, free at 0). While the
  // lock stays held the processor gets no turn: its spin could only fail again, and each
  // failed spin cost a turn of its own.
  const std::atomic<int32_t>* spins_on_owner = nullptr;
  const volatile LONG* spins_on_word = nullptr;
  // Taking turns: the queue's first work, taken by the step that gave this processor its
  // turn under the lock it already held (the turn need not take it again).
  Work handed;
  bool has_handed = false;
  bool working = false;  // multi-processor: running work or interrupts outside `mu`
  // Saves of the extended processor state not yet restored, innermost last.
  std::vector<const XSTATE_SAVE*> xstate_saves;
};

// A trace line kept as its parts, so that the events of every request (interrupts, messages,
// DPC issues, timers) cost no formatting; the text is made when the trace is read.
enum class TraceKind : uint8_t {
  Text,
  DpcIssue,   // number: the DPC's own
  Interrupt,  // claimed or not
  Message,    // number: the message; claimed or not
  TimerArm,   // number: microseconds
  TimerCancel,
  TimerFire,
};
struct TraceRecord {
  Nanoseconds when = 0;
  int adapter = 0;
  uint32_t number = 0;
  TraceKind kind = TraceKind::Text;
  bool claimed = false;
};

struct TimerEntry {
  Nanoseconds when;
  std::function<void()> work;
};

// A block of memory given to the driver: pool, contiguous, uncached, NV. Each is given back
// only by the service of its own kind.
enum class BlockKind { Pool, Contiguous, Uncached, Registry, Nv, DumpBuffer };

struct Block {
  void* base = nullptr;
  uint64_t size = 0;
  BlockKind kind = BlockKind::Pool;
  bool mapped = false;  // in the DMA map
  bool mmapped = false;
  bool guest = false;  // carved from guest RAM (the machine has an emulator's controllers)
  int fd = -1;
  std::string nv_name;
};

struct Platform::Impl {
  explicit Impl(Platform& p) : self(p) {}
  Platform& self;

  // Everything below is guarded by `mu` (uncontended in deterministic mode).
  mutable std::recursive_mutex mu;
  std::condition_variable_any cv;
  // With `mu` held: wakes the threads that wait on `cv`. Only free-running processors, and
  // host threads while such processors run, ever wait on it; on one processor and when taking
  // turns nobody does, and a notify of nobody still costs the condition's own lock.
  void Wake() {
    if (running && !taking_turns()) cv.notify_all();
  }
  // Data buffers of requests out with the miniport, in no order: as many as requests are in
  // flight, noted and forgotten with every request and looked up only for a fault, so a flat
  // list whose room stays beats a map's node per request.
  struct RequestBuffer {
    const uint8_t* start;
    const uint8_t* end;
    const void* request;
  };
  std::vector<RequestBuffer> request_buffers;
  std::vector<std::unique_ptr<Processor>> processors;
  std::atomic<uint64_t> xstate_pairs{0};  // saves of the extended state restored in order
  std::map<std::pair<Nanoseconds, uint64_t>, TimerEntry> timers;
  std::unordered_map<uint64_t, Nanoseconds> timer_when;
  uint64_t next_timer = 1;
  std::atomic<bool> interrupts_pending{false};
  bool running = false;  // multi-processor threads
  uint32_t idle_count = 0;
  // Stopped for a dump on a multi-processor machine (the bug check's freeze): the machine's
  // processors stay where they are, parked or stopped inside a routine, and the host thread
  // that stopped the system alone runs, as the one processor of a deterministic machine.
  bool freezing = false;  // free-running processors park at the top of their loop
  uint32_t parked = 0;
  bool frozen = false;
  bool frozen_took_turns = false;
  std::vector<std::unique_ptr<Processor>> frozen_processors;
  std::unique_ptr<Processor> dump_processor;  // kept until the platform goes
  void Thaw();
  // Multi-processor mode. Host threads waiting for the machine (RunUntil, a stall at
  // PASSIVE_LEVEL): what they wait for, and until when. Only while one waits, every processor
  // is idle and no host thread runs the miniport may the clock leap; during a leap
  // (`advancing`) no processor starts anything.
  struct Waiter {
    const std::function<bool()>* done;  // null: only the deadline
    Nanoseconds deadline;
  };
  std::vector<Waiter*> waiting;
  bool advancing = false;
  uint32_t foreign_busy = 0;  // host threads inside a miniport entry point
  // Host threads inside an entry point, not waiting at PASSIVE_LEVEL. Such a thread runs as
  // processor 0 (its processor number, its DPCs and interrupts), so processor 0 starts nothing
  // while one does: two contexts at once on one processor would break what a driver may rely
  // on, such as finding a lock's owner by the processor number.
  uint32_t processor0_lent = 0;
  void BorrowProcessor0(std::unique_lock<std::recursive_mutex>& lock);
  void ReturnProcessor0();
  uint32_t dpc_serials = 0;

  // Taking turns (multi-processor mode with Options::take_turns). One context runs at a time:
  // the processor whose turn it is, on its own stack (`Processor::fiber`) but on the host
  // thread that schedules, or that scheduler (`turn` -1), which picks the next processor by a
  // draw from the turn seed. A processor gives the turn back when its work item ends, and at
  // meeting points (TurnPoint) when the draw says so. A processor stopped at a meeting point
  // holds no mutex of the platform's.
  std::mutex schedule_mu;  // one scheduler at a time, whichever host thread waits
  std::atomic<int32_t> turn{-1};
  bool turns_running = false;
  uint64_t turn_state = 0;
  std::atomic<uint64_t> turn_switches{0};
  // A turn that never reaches a meeting point cannot be taken back from a stack on the
  // scheduler's own thread: a watchdog ends the run instead of letting it hang.
  std::atomic<uint64_t> turn_serial{0};
  std::mutex watchdog_mu;
  std::condition_variable watchdog_cv;
  bool watchdog_stop = false;
  std::thread watchdog;
  void TurnWatchdog();
  void RunTurn(Processor& p);
  static void TurnFiber(void* platform);
  bool taking_turns() const { return self.options().take_turns && self.multiprocessor(); }
  uint64_t TurnDraw(uint64_t bound);
  // A meeting point on a processor: its turn may end here. `forced`: it waits for another
  // processor (a held lock, a spin), so the turn always ends. Inline, so that a machine that
  // does not take turns pays two loads at the hot meeting points (the lock-free lists).
  void TurnPoint(bool forced) {
    if (taking_turns()) TakeTurnPoint(forced);
  }
  void TakeTurnPoint(bool forced);
  // The scheduler, on a host thread: one processor's turn, else due timers, due device
  // events or the clock's move to the next (not past `limit`); false when nothing moved.
  bool TurnStep(Nanoseconds limit, bool only_preempted = false);
  void WaitForOtherProcessor(Processor& p, const std::string& what);
  // WaitForOtherProcessor for a lock that another context holds: by its owner word (a spin
  // lock's) or its lock word (free at 0).
  void WaitForLock(Processor& p, const std::atomic<int32_t>& owner, const std::string& what);
  void WaitForLock(Processor& p, const volatile LONG* word, const char* what);
  // Taking turns, with `mu` held: whether `p`, preempted, waits for a lock still held.
  static bool SpinsInVain(const Processor& p) {
    if (p.spins_on_owner != nullptr) return p.spins_on_owner->load(std::memory_order_relaxed) != -1;
    return p.spins_on_word != nullptr && __atomic_load_n(p.spins_on_word, __ATOMIC_RELAXED) != 0;
  }
  void RunTurns(const std::function<bool()>& stop, Nanoseconds deadline);

  std::vector<LogLine> log;
  std::vector<ErrorLogEntry> error_log;
  std::vector<Fault> faults;
  std::vector<TraceRecord> trace;
  std::deque<std::string> trace_texts;  // of the TraceKind::Text records, in their order
  // With `mu` held: keeps the newest lines only.
  void AddTrace(const TraceRecord& record, std::string* text);
  // With or without `mu` held: a trace line of one of the frequent kinds.
  void TraceCompact(TraceKind kind, int adapter, uint32_t number = 0, bool claimed = false);
  std::map<std::string, RegistryValue> registry_global;
  std::map<std::pair<int, std::string>, RegistryValue> registry_adapter;

  // Memory.
  std::map<uintptr_t, Block> blocks;  // by base address
  uint64_t pool_used = 0;
  std::map<std::string, Block> nv_areas;
  uint8_t* register_space = nullptr;  // reserved, inaccessible
  uint64_t register_space_size = 0;
  uint64_t register_next = 0;
  struct Mapping {
    uintptr_t base;
    uint64_t size;
    Adapter* adapter;
    uint32_t bar;
    uint64_t bar_offset;
  };
  std::map<uintptr_t, Mapping> mappings;
  // Changed (under `mu`, to a value no platform had before) whenever `mappings` or the register
  // space changes: a register access finds its range in a cache of its own thread, without
  // `mu`, while the generation it was found in is current.
  std::atomic<uint64_t> mappings_generation{0};
  void MappingsChanged();
  uint64_t next_bar_address = 0xF000'0000ull;

  // Firmware variables: (guid text, name) -> (attributes, bytes).
  std::map<std::pair<std::string, std::u16string>, std::pair<uint32_t, std::vector<uint8_t>>>
      firmware;
  bool firmware_loaded = false;

  // ---- Processors and levels ----
  Processor& Self();
  void Raise(Processor& p, KIRQL level, KIRQL* old);
  void Lower(Processor& p, KIRQL level);
  void Acquire(SpinLock& lock, KIRQL level, KIRQL* old);
  void Release(SpinLock& lock, KIRQL old);
  // Whether the running processor (or host thread) holds the lock already.
  bool HeldByCaller(const SpinLock& lock);
  bool DpcLockHeldByCaller(const STOR_DPC* dpc);
  void AcquireDpcLock(STOR_DPC* dpc, KIRQL* old);
  void ReleaseDpcLock(STOR_DPC* dpc, KIRQL old);
  [[noreturn]] void Fatal(const std::string& what);
  void AddFault(const std::string& what);

  // ---- Work, DPCs, timers ----
  void Enqueue(uint32_t processor, Work work);
  void RunWork(Processor& p, Work& work);
  bool RunQueued(Processor& p);
  BOOLEAN IssueDpc(STOR_DPC* dpc, PVOID arg1, PVOID arg2);
  void DropAdapterWork(Adapter* adapter);
  uint64_t AddTimer(Nanoseconds when, std::function<void()> work);
  bool CancelTimer(uint64_t id);
  bool FireDueTimers();
  void SetMiniportTimer(Adapter* adapter, PHW_TIMER routine, ULONG microseconds);
  void Stall(uint64_t microseconds);
  void StallWithoutPower(Nanoseconds target);
  std::atomic<Nanoseconds> dead_time{0};  // stalled after the power failed
  void ProcessorLoop(Processor* p);
  bool AdvanceClock(Nanoseconds limit);
  bool LeapWhenIdle(std::unique_lock<std::recursive_mutex>& lock);
  void Wait(Waiter& waiter, const std::function<bool()>& stop);
  bool AnyInterruptDeliverable();

  // ---- Interrupts ----
  bool DeliverInterrupts(Processor& p);
  bool InterruptDeliverable(uint32_t processor);
  // InterruptDeliverable of processors 0 to count - 1, at once.
  void DeliverableProcessors(bool* deliverable, uint32_t count);

  // ---- Memory and registers ----
  void* AllocateBlock(uint64_t size, uint64_t alignment, bool dma, const std::string& nv_name,
                      BlockKind kind, bool below_4g = false);
  bool FreeBlock(void* base);
  // The block of `kind` that starts at `base`, or null.
  const Block* FindBlock(const void* base, BlockKind kind) const;
  void* MapRegisters(Adapter* adapter, uint32_t bar, uint64_t offset, uint64_t size);
  const Mapping* FindMapping(uintptr_t address, uint32_t width) const;
  // False (and a fault naming adapter, BAR and offset) for an access to the register space
  // that is unaligned or outside every mapped range.
  // `*found`: the device range the access falls in, or none for plain memory.
  bool RegisterAccessValid(uintptr_t address, uint32_t width, bool write, const Mapping** found);
  // Where a register accessor's access goes: a device's range (`*m`), plain memory, or nowhere
  // (refused, and recorded as a fault). The map's answer, under `mu`, for an access the
  // thread's cache of ranges did not answer; a device range found joins that cache.
  enum class RegisterTarget { Device, Memory, Refused };
  RegisterTarget ResolveInMap(uintptr_t address, uint32_t width, bool write, Mapping* m);
  uint64_t RegisterRead(const volatile void* reg, uint32_t width);
  void RegisterAccessTime(Nanoseconds cost);
  void RegisterWrite(volatile void* reg, uint32_t width, uint64_t value);
  void ReleaseAllMemory();
  void SnapshotNv();

  // ---- Firmware ----
  void LoadFirmware();
  void SaveFirmware();
  std::string FirmwarePath() const;

  // ---- Logs and test hooks ----
  void AddLog(const std::string& text);
  bool FailPause() {
    std::lock_guard<std::recursive_mutex> guard(mu);
    if (self.fail_pauses_ <= 0) return false;
    --self.fail_pauses_;
    return true;
  }
  bool FailResume() {
    std::lock_guard<std::recursive_mutex> guard(mu);
    if (self.fail_resumes_ <= 0) return false;
    --self.fail_resumes_;
    return true;
  }
};

// printf with the kernel's conventions (%I64x, %l = 32 bits, %ws, %wZ).
std::string FormatKernel(const char* format, NT_VA_LIST args);

// The platform a driver's call reaches. A call with none has no machine to act on: the
// program stops at once, naming the kind of call.
inline Platform& CurrentOrStop(const char* kind) {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "platform: a %s call with no platform\n", kind);
    std::abort();
  }
  return *p;
}

}  // namespace platform
