// The simulation side of our Storport: what the port driver (host/), the tests and the tools
// use to run a miniport on a sim::Machine. The miniport itself sees only storport.h,
// ntkernel.h, hal.h and scsi.h.
//
// Execution model. Deterministic by default: one simulated processor, run on the thread that
// created the Platform; the caller drives it with RunOne/RunFor/RunUntil, which deliver
// interrupts, run queued DPCs and posted work in order, fire timers in clock order and jump
// the virtual clock to the next event when nothing is runnable. A machine of several
// processors stays deterministic by having its processors take turns (below) in the schedule
// of the machine's seed: the miniport is told of as many processors as really run. Multi-processor mode: one
// thread per simulated processor (StartProcessors), real spin locks, DPCs on the processor
// that issued them, MSI messages on the processor the machine routes them to. There the clock
// jumps only while a host thread waits for the machine (RunUntil, RunFor, a stall at
// PASSIVE_LEVEL), every processor is idle and no host thread is inside the miniport; it jumps
// to the next event, never past the earliest deadline of those waiting, and no processor
// starts work until the jump is done.
//
// Taking turns (Options::take_turns, with multiprocessor): the N processors have their own
// stacks, levels and queues, but only one runs at a time, and only while a host thread waits
// for the machine (RunUntil, RunFor, a stall at PASSIVE_LEVEL). The waiting host thread is the
// scheduler, and the processors' turns run on it, each on its processor's stack (a switch of
// stacks, not of threads): it gives the turn to one of the processors that have work, a
// deliverable interrupt, or a routine they were stopped in, chosen by a draw from the turn
// seed; when none has, it fires due timers, runs due device events or moves the clock as the
// one-processor loop does. A turn ends when the work item ends, or at a meeting point where
// the draw says so: spin lock and DPC lock acquires, DPC issue, register accesses, lock-free
// list operations; a processor that waits for another (a held lock, YieldProcessor) always
// ends its turn. The same seed and inputs replay the same interleaving, so a race between
// processors shows again; other seeds show others.
//
// Locks and levels of the miniport's routines, as Storport calls them:
//
//   routine                 level            lock the port holds while it runs
//   HwFindAdapter           PASSIVE_LEVEL    none
//   HwInitialize            DEVICE_LEVEL     the interrupt lock
//   HwPassiveInitialize     PASSIVE_LEVEL    none
//   HwBuildIo               DISPATCH_LEVEL   none
//   HwStartIo               DISPATCH_LEVEL   the StartIo lock (full duplex)
//                           DEVICE_LEVEL     the interrupt lock (half duplex)
//   HwResetBus              as HwStartIo     as HwStartIo
//   HwTimer                 as HwStartIo     as HwStartIo
//   HwInterrupt             DEVICE_LEVEL     the interrupt lock
//   HwMSInterruptRoutine    DEVICE_LEVEL     the interrupt lock, or in per-message mode the
//                                            message's own lock
//   DPC routine             DISPATCH_LEVEL   none; it takes its DPC lock itself, and one DPC
//                                            object may run on two processors at once
//   HwAdapterControl        DISPATCH_LEVEL   none
//
// StorPortAcquireSpinLock of a lock the caller holds already (the port's, taken for the
// routine, or one it took itself) would deadlock on Windows: here it is recorded as a fault,
// the handle holds nothing, and its release does nothing.
//
// Register accesses through the accessors cost virtual time (a read 500 ns, a posted write
// 50 ns) and run the device events that fall due meanwhile, so a poll loop sees the device
// move. An unaligned access, or one outside the ranges the driver mapped, is a fault naming
// the adapter, BAR and offset; it reads all ones and writes nothing.
//
// Interrupt delivery points: between work items, when a processor lowers its level below
// DEVICE_LEVEL (releasing an interrupt lock), when processor interrupts are enabled again, and
// during stalls at PASSIVE_LEVEL. A stall at DISPATCH_LEVEL or above only advances the clock
// and lets devices progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "storport.h"

namespace platform {

using Nanoseconds = sim::Nanoseconds;

struct Options {
  bool multiprocessor = false;  // one thread per processor of the machine
  // Multi-processor mode: the processors take turns, one at a time, in a schedule drawn from
  // `turn_seed`: the same seed replays the same interleaving (see the top of this file).
  bool take_turns = false;
  uint64_t turn_seed = 1;
  // Real seconds one turn may last before the run ends with a diagnostic: a processor spinning
  // on a flag without YieldProcessor while the flag's holder waits for its turn.
  uint32_t turn_real_time_limit_s = 60;
  uint32_t numa_nodes = 1;             // processors are split evenly over the nodes
  uint64_t uncached_limit = ~0ull;     // StorPortGetUncachedExtension fails for larger sizes
  uint64_t pool_limit = ~0ull;         // bytes of pool available to the driver in all
  uint32_t msi_message_limit = 64;     // messages granted at most per function
  std::string nv_dir;                  // NV memory files; empty keeps NV memory in the process only
  bool nv_uncached_extension = false;  // back each adapter's uncached extension by an NV file
  std::string firmware_file;           // firmware variable store; empty: <nv_dir>/firmware.vars
  bool echo_log = false;               // copy debugger prints to stderr
  // How long the machine ran (firmware, boot loader) before the clock's zero: the performance
  // counter reads this much more than the clock, so that it differs from one boot to the next
  // as on hardware.
  Nanoseconds uptime_at_start = 0;
};

struct RegistryValue {
  uint32_t type = REG_DWORD;
  std::vector<uint8_t> data;
};

struct LogLine {
  Nanoseconds time;
  std::string text;
};

struct ErrorLogEntry {
  Nanoseconds time;
  int adapter;
  uint8_t path, target, lun;
  uint32_t error_code, unique_id;
};

// Misuse the platform noticed (double completion, a deadlock avoided by a recursive acquire,
// an interrupt storm, a breakpoint, a bad parameter). Tests fail on faults they did not expect.
struct Fault {
  Nanoseconds time;
  std::string what;
};

struct SpinLock {
  std::atomic<int32_t> owner{-1};  // processor index, -1 when free
  std::string name;
};

class Platform;
class PortHooks;

// One adapter: a PCI function that the port offers to the miniport's HwFindAdapter.
struct Adapter {
  int index = 0;
  // The driver instance whose routines serve it: 0 the normal one, 1 the crash-dump copy.
  int instance = 0;
  // Where its notifications go; null: the platform's port hooks.
  PortHooks* hooks = nullptr;
  std::shared_ptr<sim::PciFunction> function;
  uint32_t slot = 0;  // PCI device number on bus 0
  uint64_t bar_address[6] = {};
  ACCESS_RANGE ranges[6] = {};
  PORT_CONFIGURATION_INFORMATION config = {};
  PORT_CONFIGURATION_INFORMATION offered = {};  // as the port fills it, for every start
  std::vector<uint8_t> extension_storage;
  void* extension = nullptr;  // 16-byte aligned, DeviceExtensionSize bytes
  bool found = false;         // HwFindAdapter answered SP_RETURN_FOUND
  bool connected = false;     // interrupts are delivered
  std::atomic<bool> removed{false};
  std::recursive_mutex* lock = nullptr;  // the platform's; guards the state below

  SpinLock interrupt_lock, startio_lock;
  // What serialises HwStartIo: its own lock in full duplex; in half duplex the interrupt lock.
  bool FullDuplex() const { return config.SynchronizationModel == StorSynchronizeFullDuplex; }
  SpinLock& StartIoSerialisation() { return FullDuplex() ? startio_lock : interrupt_lock; }
  KIRQL StartIoLevel() const { return FullDuplex() ? DISPATCH_LEVEL : DEVICE_LEVEL; }
  // A miniport that did not declare 64-bit addressing (Dma64BitAddresses) gets its DMA memory,
  // and the port maps its requests' buffers, below 4 GiB.
  static bool Dma32(const PORT_CONFIGURATION_INFORMATION& c) {
    return (c.Dma64BitAddresses &
            (SCSI_DMA64_MINIPORT_SUPPORTED | SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED)) == 0;
  }
  bool Dma32() const { return Dma32(config); }
  std::vector<std::unique_ptr<SpinLock>> message_locks;

  // Interrupt state.
  bool level_asserted = false;
  uint32_t storm_count = 0;
  bool storm = false;
  std::set<uint32_t> pending_messages;
  uint32_t messages_granted = 0;
  bool msix = false;
  std::vector<MESSAGE_INTERRUPT_INFORMATION> messages;

  // Timer: one per adapter; arming again replaces it.
  PHW_TIMER timer_routine = nullptr;
  uint64_t timer_generation = 0;
  uint64_t timer_id = 0;

  // Pausing and queue state, read by the port driver. A pause is a state, not a count: pausing
  // what is paused keeps the later of the two deadlines, and one resume ends it.
  struct Pause {
    uint64_t timer = 0;  // the expiry; 0 when not paused
    uint64_t serial =
        0;  // of the expiry armed last: an older one that was already due ends nothing
    Nanoseconds until = 0;
  };
  Pause pause;
  std::map<uint32_t, Pause> device_pauses;  // address key -> pause of that unit
  uint64_t pause_serials = 0;
  std::map<uint32_t, uint32_t> queue_depth;  // address key -> depth set by the miniport
  std::map<uint32_t, std::vector<uint8_t>> lu_extensions;

  PHW_PASSIVE_INITIALIZE_ROUTINE passive_routine = nullptr;
  bool in_initialize = false;
  uint32_t perf_flags = 0;

  // The dump buffer that HwFindAdapter asked for (RequestedDumpBufferSize), for the dump
  // instance; DMA-capable and physically contiguous.
  MEMORY_REGION dump_buffer = {};

  // Memory the platform gave this adapter.
  void* uncached = nullptr;
  uint64_t uncached_size = 0;
  uint32_t starts = 0;          // HwFindAdapter calls: a stopped adapter may be started again
  uint32_t uncached_start = 0;  // the start that obtained `uncached`
  std::vector<std::pair<uint64_t, uint64_t>> mapped;  // (virtual, size) of register ranges

  static uint32_t Key(uint8_t path, uint8_t target, uint8_t lun) {
    return static_cast<uint32_t>(lun) << 16 | static_cast<uint32_t>(path) << 8 | target;
  }
  bool Paused() const {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    return pause.timer != 0;
  }
  bool DevicePaused(uint8_t path, uint8_t target, uint8_t lun) const {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    return device_pauses.count(Key(path, target, lun)) != 0;
  }
  // 0 when the miniport has not set one.
  uint32_t QueueDepth(uint8_t path, uint8_t target, uint8_t lun) const {
    std::lock_guard<std::recursive_mutex> guard(*lock);
    auto it = queue_depth.find(Key(path, target, lun));
    return it == queue_depth.end() ? 0 : it->second;
  }
};

// What the platform tells the port driver. Called on the miniport's context (inside the
// notification); the port driver must not call back into the miniport from here.
class PortHooks {
 public:
  virtual ~PortHooks() = default;
  virtual void RequestCompleted(Adapter& adapter, SCSI_REQUEST_BLOCK* srb) = 0;
  virtual void BusChanged(Adapter& adapter, uint8_t path) = 0;
  virtual void ResetDetected(Adapter& adapter) = 0;
  // A pause ended or began, a unit was paused or resumed, or a queue depth changed.
  virtual void QueueStateChanged(Adapter& adapter) = 0;
};

class Platform {
 public:
  Platform(sim::Machine& machine, Options options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform the miniport's calls reach (one at a time per process).
  static Platform* Current();
  // For programs that boot a machine per input (the fuzz targets): memory a platform mapped
  // for the driver is kept when the platform goes and handed, cleared as a fresh mapping, to
  // the next one that asks for the same size; its page faults and unmapping were a third of
  // such a boot. Off by default, so that a stray access after a platform went faults. Off again
  // unmaps what is kept.
  static void ReuseMemory(bool on);

  sim::Machine& machine() { return machine_; }
  const Options& options() const { return options_; }
  void SetPortHooks(PortHooks* hooks) { hooks_ = hooks; }
  PortHooks* hooks() const { return hooks_; }

  // ---- Driver load and the miniport's entry points ----

  // Calls DriverEntry (with two null arguments for the dump instance); returns its status.
  // The normal instance and the dump instance are two loads of the driver, each with its own
  // globals and its own HW_INITIALIZATION_DATA; adapters added afterwards belong to the one
  // loaded last.
  ULONG CallDriverEntry(PDRIVER_INITIALIZE entry, bool dump_mode);
  // The instance loaded last.
  const HW_INITIALIZATION_DATA* InitData() const { return InitDataOf(loading_); }
  const HW_INITIALIZATION_DATA* InitData(const Adapter* adapter) const {
    return InitDataOf(adapter->instance);
  }
  bool DumpMode() const { return loading_ == 1; }
  // What the normal instance hands to the dump instance: the MiniportPrivateDumpData of its
  // dump pointers and its adapter's dump buffer. Adapters added in dump mode find them in
  // their port configuration (MiniportDumpData, DumpRegion).
  void SetDumpHandover(PVOID miniport_dump_data, const MEMORY_REGION& region) {
    dump_data_ = miniport_dump_data;
    dump_region_ = region;
  }
  void AcceptInitData(const HW_INITIALIZATION_DATA& data, PVOID hw_context);

  // Offers a function: assigns its BARs, enables memory and bus mastering, grants MSI messages
  // and prepares the port configuration and the device extension.
  Adapter* AddAdapter(std::shared_ptr<sim::PciFunction> function, uint32_t slot);
  // The crash: the system stops where it is. No interrupt, DPC, timer or posted work runs any
  // more; what was queued is dropped. Only what is started afterwards (the dump instance, driven
  // polled by its caller) runs. On a multi-processor machine the other processors are frozen
  // as the bug check freezes them (each where it is: a free-running one at the end of the
  // routine it runs, one that takes turns wherever its turn ended) and the calling host thread
  // becomes the one processor that runs; the platform is deterministic from then on. False
  // when a free-running processor does not come to a stop.
  bool StopForDump();
  // The boot controller offered to the dump instance (loaded with CallDriverEntry(entry, true)):
  // a new device extension over the same function, its BARs as the system left them, no
  // interrupts (the dump stack polls), and the normal instance's handover in the port
  // configuration (MiniportDumpData, and `boot`'s dump buffer as DumpRegion).
  Adapter* AddDumpAdapter(Adapter* boot);
  // The dump stack's poll: the instance's HwInterrupt under the adapter's interrupt lock.
  BOOLEAN PollInterrupt(Adapter* adapter);
  ULONG FindAdapter(Adapter* adapter);   // PASSIVE_LEVEL
  BOOLEAN Initialize(Adapter* adapter);  // under the interrupt lock
  bool HasPassiveInitialization(Adapter* adapter) const {
    return adapter->passive_routine != nullptr;
  }
  BOOLEAN RunPassiveInitialization(Adapter* adapter);  // PASSIVE_LEVEL, on the caller's thread
  BOOLEAN BuildIo(Adapter* adapter, SCSI_REQUEST_BLOCK* srb);  // DISPATCH_LEVEL, no lock
  BOOLEAN StartIo(Adapter* adapter, SCSI_REQUEST_BLOCK* srb);  // under the StartIo lock
  // The locks of these and the other routines: see the table at the top.
  SCSI_ADAPTER_CONTROL_STATUS AdapterControl(Adapter* adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                             PVOID parameters);
  BOOLEAN ResetBus(Adapter* adapter, ULONG path);
  // Disconnects interrupts, cancels the timer and queued DPCs, gives back its memory.
  void RemoveAdapter(Adapter* adapter);
  const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }
  Adapter* AdapterOf(const void* extension) const;

  // ---- Execution ----

  Nanoseconds Now() const { return machine_.events().Now(); }
  // Deterministic mode: one step; false when nothing is runnable and no event is pending, or
  // the machine is powered off. `limit`: the clock is not advanced beyond it.
  bool RunOne(Nanoseconds limit = ~0ull);
  void RunFor(Nanoseconds duration);
  // Runs until `done` holds (true) or `timeout` of virtual time has passed (false). Also
  // returns false when the machine goes idle without `done`.
  bool RunUntil(const std::function<bool()>& done, Nanoseconds timeout);
  // Work for a processor (-1: the current one, or 0), run at DISPATCH_LEVEL in queue order.
  void Post(std::function<void()> work, int processor = -1);
  // Runs `work` as posted work after `delay`; returns an id for Cancel.
  uint64_t ScheduleAfter(Nanoseconds delay, std::function<void()> work);
  bool Cancel(uint64_t id);

  // Multi-processor mode.
  void StartProcessors();
  void StopProcessors();
  // For a program that runs the miniport's routines on threads of its own, one per processor,
  // instead of the processors' threads (a benchmark): the calling thread is processor `index`
  // from now on, for the processor number and the levels. Only on a multi-processor machine
  // whose processors are not started; false otherwise.
  bool RunAsProcessor(uint32_t index);
  bool multiprocessor() const { return options_.multiprocessor; }
  // Stopped for a dump on a multi-processor machine.
  bool frozen_for_dump() const;
  // How often a processor's turn ended at a meeting point (taking turns).
  uint64_t TurnSwitches() const;

  // Power fails now: NV memory keeps what it holds at this instant and device models stop
  // (sim::Machine::PowerOff). Nothing more runs.
  void PowerFail();
  bool PoweredOff() const { return powered_off_.load(); }

  // ---- Memory ----

  // Battery-backed memory of the machine, kept in <nv_dir>/<name>.nv across crashes and warm
  // restarts. *existed tells whether the file was there before.
  void* NvArea(const std::string& name, uint64_t size, bool* existed = nullptr);

  // ---- Registry, firmware, logs ----

  // Adapter -1: the driver's parameters (Global TRUE); otherwise the adapter's own.
  void SetRegistryValue(int adapter, const std::string& name, RegistryValue value);
  // Firmware variables, kept in the store file (non-volatile ones) across warm restarts.
  void SetFirmwareVariable(const std::u16string& name, const GUID& guid, uint32_t attributes,
                           const std::vector<uint8_t>& value, bool only_if_absent);
  bool GetFirmwareVariable(const std::u16string& name, const GUID& guid, uint32_t* attributes,
                           std::vector<uint8_t>* value);
  std::vector<LogLine> Log() const;
  std::vector<ErrorLogEntry> ErrorLog() const;
  // Reading or clearing the faults counts as looking at them; a fault nobody looked at fails
  // the test in which it happened when the platform goes (sim/checks.h).
  std::vector<Fault> Faults() const;
  void ReportFault(const std::string& what);
  // The data buffers of the requests the port has handed out, by request: as on Windows, the
  // physical address of such a buffer is given only with its request
  // (StorPortGetPhysicalAddress).
  void NoteRequestBuffer(const void* request, const void* data, uint64_t length);
  void ForgetRequestBuffer(const void* request);
  bool InRequestBuffer(const void* address) const;
  // Saves of the extended processor state that were restored as Windows demands.
  uint64_t ExtendedStatePairs() const;
  // Gives an address the unit extension the miniport asked for (SpecificLuExtensionSize).
  void PrepareUnit(Adapter* adapter, uint8_t path, uint8_t target, uint8_t lun);
  void ClearFaults();
  // Timestamped record of what happened (timers, DPCs, interrupts, requests); the same run
  // with the same seed gives the same trace.
  std::vector<std::string> Trace() const;
  void TraceEvent(const std::string& what);

  // Test hooks: the next n StorPortPause or StorPortResume calls fail.
  void FailPauses(int n) { fail_pauses_ = n; }
  void FailResumes(int n) { fail_resumes_ = n; }

  // ---- For the platform's own services (not for the port driver) ----
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend struct Impl;
  sim::Machine& machine_;
  Options options_;
  PortHooks* hooks_ = nullptr;
  struct Instance {
    HW_INITIALIZATION_DATA init = {};
    bool valid = false;
    PVOID hw_context = nullptr;
  };
  const HW_INITIALIZATION_DATA* InitDataOf(int instance) const {
    return instances_[instance].valid ? &instances_[instance].init : nullptr;
  }
  void PrepareConfiguration(Adapter* a, uint32_t ranges);
  Instance instances_[2];
  int loading_ = 0;
  PVOID dump_data_ = nullptr;
  MEMORY_REGION dump_region_ = {};
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::atomic<bool> powered_off_{false};
  int fail_pauses_ = 0;
  int fail_resumes_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
