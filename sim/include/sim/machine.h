// The simulated PC that kx's platform and device models share: a virtual clock with an event
// queue, a map of DMA-capable physical memory, PCI functions with configuration space and BARs,
// and interrupt delivery (level lines and MSI/MSI-X messages).
//
// Device models see only this file. The platform (our Storport) owns the processors and decides
// when interrupts and timers are delivered; see platform/include.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

using Nanoseconds = uint64_t;

// What an event runs: any callable, kept in place when it is small (a device's closure of a
// few pointers and numbers), so that scheduling an event allocates nothing. Move-only.
class EventHandler {
 public:
  static constexpr size_t kInline = 64;

  EventHandler() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventHandler>>>
  EventHandler(F&& f) {  // NOLINT: converts from any callable, as std::function does
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (storage_) T(std::forward<F>(f));
      ops_ = &kInlineOps<T>;
    } else {
      *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
      ops_ = &kHeapOps<T>;
    }
  }
  EventHandler(EventHandler&& other) noexcept { Take(other); }
  EventHandler& operator=(EventHandler&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;
  ~EventHandler() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->invoke(storage_); }
  void Reset() {
    if (ops_ != nullptr) ops_->destroy(storage_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*invoke)(void*);
    void (*move)(void* to, void* from);  // constructs `to` from `from` and ends `from`
    void (*destroy)(void*);
  };
  template <class T>
  static constexpr Ops kInlineOps = {[](void* p) { (*static_cast<T*>(p))(); },
                                     [](void* to, void* from) {
                                       new (to) T(std::move(*static_cast<T*>(from)));
                                       static_cast<T*>(from)->~T();
                                     },
                                     [](void* p) { static_cast<T*>(p)->~T(); }};
  template <class T>
  static constexpr Ops kHeapOps = {
      [](void* p) { (**static_cast<T**>(p))(); },
      [](void* to, void* from) { *static_cast<T**>(to) = *static_cast<T**>(from); },
      [](void* p) { delete *static_cast<T**>(p); }};
  void Take(EventHandler& other) {
    if (other.ops_ == nullptr) return;
    other.ops_->move(storage_, other.storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

// Virtual time. Nothing advances it but the machine: a stall, or a jump to the next event when
// nothing else is runnable. Events with equal times run in the order they were scheduled, so the
// same inputs always give the same run.
class EventQueue {
 public:
  using Handler = EventHandler;
  // Opaque: names one scheduled event (never 0), and no later one.
  using EventId = uint64_t;

  Nanoseconds Now() const;
  EventId Schedule(Nanoseconds delay, Handler handler);
  EventId ScheduleAt(Nanoseconds when, Handler handler);
  bool Cancel(EventId id);
  bool Empty() const;
  // Time of the earliest pending event; only meaningful when !Empty().
  Nanoseconds NextTime() const;
  // Both at once: false when no event is pending, else true with the earliest one's time.
  bool NextEvent(Nanoseconds* when) const;
  // Runs every event due at or before `until`, advancing the clock to each; then sets the clock
  // to `until`. Returns the number of events run.
  size_t RunUntil(Nanoseconds until);
  // RunUntil(Now() + duration), reading the clock under the same lock: a processor's busy wait
  // that nothing falls due in costs one lock, not two (the miniport's polled waits make tens of
  // thousands of them).
  size_t RunFor(Nanoseconds duration);
  // Runs the earliest event (advancing the clock to it). Returns false when none is pending.
  bool RunNext();
  // Sets the clock to `until` (when later) without running what falls due meanwhile: time on
  // a machine that has lost its power.
  void SkipTo(Nanoseconds until);

  // Wall-clock mode, for devices that answer in real time (an outside emulator): from now on
  // the clock is real time, continuing from where virtual time stood, and an event runs when
  // its time has really come, so waiting for it takes that long. Runs in this mode are not
  // repeatable; they are for behaviour, not for replay. There is no way back.
  void UseWallClock();
  bool WallClock() const { return wall_.load(); }

 private:
  // The pending events are a binary heap of these, earliest (then first scheduled) on top; the
  // handlers sit in numbered slots that later events reuse. A cancelled event's heap entry
  // stays behind, known by its slot's newer generation, until it reaches the top.
  struct Entry {
    Nanoseconds when;
    uint64_t order;  // scheduling order, for events of equal time
    uint32_t slot;
    uint32_t generation;
  };
  struct Slot {
    Handler handler;
    uint32_t generation = 1;
    bool pending = false;
  };
  static bool Later(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when > b.when : a.order > b.order;
  }
  bool Stale(const Entry& e) const { return slots_[e.slot].generation != e.generation; }
  // Drops cancelled entries from the top, so that the top is always a pending event.
  void PruneLocked();
  // Takes the top event off the heap and its slot back; its handler moves to `handler`.
  void PopLocked(Handler* handler);
  // Waits until the real clock reaches `until` (wall-clock mode only).
  void WaitFor(Nanoseconds until) const;
  Nanoseconds WallNow() const;

  // `relative`: `when` is a delay from the clock.
  EventId ScheduleAtLocked(Nanoseconds when, bool relative, Handler handler);
  // Stores the earliest pending time in next_due_, after every change to the heap.
  void PublishNextLocked();
  // Under lock_: raises the clock to `until` when it is earlier; never lowers it.
  void AdvanceTo(Nanoseconds until);

  // Not recursive: no handler runs, and none is destroyed, while it is held.
  mutable std::mutex lock_;
  // The clock, with kScheduled: set by every schedule as it reads the clock, cleared only when
  // the clock rises under lock_ (so the word never comes back to a value it had). RunUntil moves
  // an unmarked clock without the lock, by an exchange that a schedule's mark makes fail; all
  // else writes it under lock_. Read without it, since every register access asks the time.
  static constexpr Nanoseconds kScheduled = 1ull << 63;
  std::atomic<Nanoseconds> now_{0};
  std::atomic<bool> wall_{false};
  // Steady-clock nanoseconds at which real time took over from now_. Written under lock_; read
  // without it, as now_ is.
  std::atomic<int64_t> wall_origin_{0};
  // The earliest pending event's time (all ones when none), so that RunUntil can tell that
  // nothing is due without taking lock_, as every register access asks. Written under lock_.
  std::atomic<Nanoseconds> next_due_{~0ull};
  uint64_t next_order_ = 1;
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  size_t stale_ = 0;  // cancelled entries still in the heap
};

// A DMA access that touched memory outside the map. Recorded, never fatal to the simulation: the
// device model reports it to its driver as the hardware standard says (host bus error and so on)
// and tests fail on any recorded fault they did not expect.
struct DmaFault {
  uint64_t physical;
  uint64_t length;
  bool write;
  std::string device;
};

class GuestRam;

// DMA-capable memory. Physical addresses are handed out here and are never equal to the host
// virtual address of the same bytes. Host buffers are mapped page by page, so a buffer that is
// virtually contiguous need not be physically contiguous.
//
// With guest RAM (a file that an outside device model maps as its own memory, physical address
// = file offset; sim/guest_ram.h), DMA memory must lie inside that file: AllocateDma carves it
// there, and a host buffer mapped from outside it gets a bounce copy in guest RAM, copied in
// when mapped and copied back (the bytes the device changed) when unmapped.
class PhysicalMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr uint64_t kLowLimit = 0x1'0000'0000ull;  // 4 GiB
  PhysicalMemory() = default;
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // Maps [host, host + length) at a fresh, physically contiguous range; returns its base.
  // `below_4g`: in the first 4 GiB, for a device without 64-bit addressing (0 when that
  // space is used up). Otherwise memory lies above 4 GiB.
  uint64_t MapContiguous(void* host, uint64_t length, bool below_4g = false);
  // Maps each page of [host, host + length) separately (pages get non-adjacent physical
  // addresses). Returns the physical address of `host`.
  uint64_t MapPages(void* host, uint64_t length, bool below_4g = false);
  // The same bytes may be mapped more than once (one buffer in several requests); each mapping
  // stays until it is unmapped. Unmap(host) takes every mapping made from `host` away;
  // Unmap(host, physical) only the one whose Map call returned `physical`.
  void Unmap(void* host);
  void Unmap(void* host, uint64_t physical);
  // The physical address of a mapped host byte, or 0 when the byte is not mapped. With
  // `contiguous`, also the bytes mapped physically contiguous from there.
  uint64_t PhysicalOf(const void* host) const;
  uint64_t PhysicalOf(const void* host, uint64_t* contiguous) const;
  // Reads or writes through the map; an access that leaves mapped memory copies nothing, records
  // a DmaFault and returns false.
  bool Read(uint64_t physical, void* dst, uint64_t length, const std::string& device);
  bool Write(uint64_t physical, const void* src, uint64_t length, const std::string& device);
  // Where [physical, physical + length) lies, for a device that moves its data itself (a
  // vectored read of an image file straight into the buffer); null, with no fault recorded,
  // when the range is not all in one mapped region (Read and Write then tell the fault).
  uint8_t* HostOf(uint64_t physical, uint64_t length);
  // HostOf for a walk of many pieces (a PRD table's entries and pages) under one hold of the
  // map's lock, trying the last piece's region before searching the map. Nothing else of the
  // memory's may be called while one lives.
  class Lookups;
  // Reading or clearing the faults counts as looking at them (see sim/checks.h).
  std::vector<DmaFault> Faults() const;
  void ClearFaults();

  // Guest RAM: set once, before anything is mapped.
  void UseGuestRam(std::shared_ptr<GuestRam> ram);
  GuestRam* guest_ram() const { return guest_ram_.get(); }
  std::shared_ptr<GuestRam> shared_guest_ram() const { return guest_ram_; }
  // Physically contiguous DMA memory of `length` bytes, zeroed, aligned to `alignment` (a power
  // of two, at least a page): in guest RAM when there is one, else host memory mapped at a fresh
  // range. Null when no memory is left. Give it back with FreeDma.
  void* AllocateDma(uint64_t length, uint64_t alignment = kPageSize, bool below_4g = false);
  void FreeDma(void* host);

 private:
  struct Region {
    uint64_t physical;
    uint64_t length;
    uint8_t* host;     // where the bytes are
    uint8_t* origin;   // the virtual address the region stands for (a bounce copy's source)
    uint64_t mapping;  // what the Map call that made this region returned (for Unmap)
    // 0: physically contiguous. Else a buffer mapped page by page in one region: its page k
    // (counted from the page that holds `host`) lies at `physical` rounded down to its page
    // plus k strides, so no two of its pages are physically adjacent.
    uint64_t stride = 0;
  };
  struct Bounce {
    uint8_t* copy;  // in guest RAM
    std::vector<uint8_t> as_mapped;
  };
  uint64_t MapBounceLocked(uint8_t* host, uint64_t length);
  // Drops a region and its link (`link`, or the one found when that is the end).
  void EraseRegionLocked(std::map<uint64_t, Region>::iterator region, bool copy_back,
                         std::multimap<const uint8_t*, uint64_t>::iterator link);
  // Where [physical, physical + length) lies in host memory, when all of it is in one mapped
  // region (inside one page of a region mapped page by page); else null.
  uint8_t* Find(uint64_t physical, uint64_t length) const;
  // The part of Find past the map search: the host bytes of the range in `region`.
  static uint8_t* FindIn(const Region& region, uint64_t physical, uint64_t length);
  bool Access(uint64_t physical, uint8_t* buffer, uint64_t length, bool write,
              const std::string& device);
  void UnmapLocked(void* host, bool all, uint64_t mapping);
  // The map's state changes with every region and link made or dropped: PhysicalOf's hints
  // hold only for the state they were taken in.
  static uint64_t NextVersion();
  void MapChangedLocked();
  // The physical address of the byte `offset` into a region, and what follows it contiguously.
  static uint64_t Translate(uint64_t region_physical, uint64_t region_length, uint64_t stride,
                            uint64_t offset, uint64_t* contiguous);
  // The maps' entries are made and dropped with every request's buffers: their nodes are kept
  // for the next ones instead of going back to the allocator.
  using HostLinks = std::multimap<const uint8_t*, uint64_t>;
  void AddRegionLocked(const Region& region);
  void AddLinkLocked(const uint8_t* host, uint64_t physical);
  void EraseLinkLocked(HostLinks::iterator at);

  mutable std::mutex lock_;
  std::atomic<uint64_t> version_{NextVersion()};  // changed under the lock only
  uint64_t next_physical_ = 0x1'0000'0000ull;     // above 4 GiB, so 64-bit addressing is exercised
  uint64_t next_low_ = 0x10'0000ull;              // from 1 MiB, for 32-bit devices
  std::map<uint64_t, Region> by_physical_;
  HostLinks by_host_;  // a region's host start (its Map call's host base) -> its physical
  std::vector<std::map<uint64_t, Region>::node_type> spare_regions_;
  std::vector<HostLinks::node_type> spare_links_;
  std::vector<DmaFault> faults_;
  std::shared_ptr<GuestRam> guest_ram_;
  std::map<uint64_t, Bounce> bounces_;  // by region physical
  std::map<void*, bool> dma_blocks_;    // AllocateDma's blocks: true when in guest RAM
};

class PhysicalMemory::Lookups {
 public:
  explicit Lookups(PhysicalMemory& memory)
      : memory_(memory), guard_(memory.lock_), region_(memory.by_physical_.end()) {}
  uint8_t* HostOf(uint64_t physical, uint64_t length);

 private:
  PhysicalMemory& memory_;
  std::lock_guard<std::mutex> guard_;
  std::map<uint64_t, Region>::const_iterator region_;  // the last piece's
  uint64_t limit_ = 0;  // where the region after it starts (all ones: none does)
};

// Where a function's interrupts go. The machine implements it; device models only call it.
class InterruptSink {
 public:
  virtual ~InterruptSink() = default;
  // Level-triggered INTx line of `function`: asserted while `asserted` is true.
  virtual void SetLevel(class PciFunction* function, bool asserted) = 0;
  // An MSI or MSI-X message (the vector index the function's table or capability gives).
  virtual void SignalMessage(class PciFunction* function, uint32_t message) = 0;
};

// A PCI function: 4 KiB of configuration space and up to six memory BARs, served by the model.
class PciFunction {
 public:
  PciFunction(std::string name, uint16_t vendor, uint16_t device, uint16_t subsystem_vendor,
              uint16_t subsystem_device, uint32_t class_code);
  virtual ~PciFunction() = default;

  const std::string& Name() const { return name_; }

  // Configuration space. A surprise-removed function reads all ones and ignores writes.
  virtual uint32_t ConfigRead(uint32_t offset, uint32_t width);
  virtual void ConfigWrite(uint32_t offset, uint32_t width, uint32_t value);

  // Memory BAR accesses, offset relative to the BAR. Width is 1, 2, 4 or 8 bytes.
  virtual uint64_t MmioRead(uint32_t bar, uint64_t offset, uint32_t width) = 0;
  virtual void MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) = 0;
  uint64_t BarSize(uint32_t bar) const { return bar < 6 ? bar_size_[bar] : 0; }

  // The machine's power failed: what the function (and its drives) held only in volatile
  // memory is lost. Called once, by the machine.
  virtual void PowerLoss() {}

  // Surprise removal: every register and configuration read returns all ones from now on.
  void SurpriseRemove() { removed_ = true; }
  bool Removed() const { return removed_; }

  // Set by the machine when the function is plugged in.
  void Attach(class Machine* machine, InterruptSink* sink) {
    machine_ = machine;
    sink_ = sink;
    Plugged();
  }
  Machine* machine() const { return machine_; }

 protected:
  // The function is in its slot (machine() and the sink are set).
  virtual void Plugged() {}
  // Declares a 32-bit (or 64-bit) memory BAR of `size` bytes (a power of two).
  void DeclareBar(uint32_t bar, uint64_t size, bool is64);
  void SetConfig8(uint32_t offset, uint8_t v) { config_[offset] = v; }
  void SetConfig16(uint32_t offset, uint16_t v);
  void SetConfig32(uint32_t offset, uint32_t v);
  uint32_t Config32(uint32_t offset) const;
  void RaiseLevel(bool asserted);
  void SignalMessage(uint32_t message);

  std::string name_;
  uint8_t config_[4096] = {};
  uint64_t bar_size_[6] = {};
  bool bar_is64_[6] = {};
  bool removed_ = false;
  Machine* machine_ = nullptr;
  InterruptSink* sink_ = nullptr;
};

// The machine: clock and events, memory, and the PCI functions in slot order. Interrupt delivery
// policy (when HwInterrupt runs) belongs to the platform, which installs itself as the sink.
class Machine : public InterruptSink {
 public:
  explicit Machine(uint32_t processors = 1, uint64_t seed = 1);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  EventQueue& events() { return events_; }
  PhysicalMemory& memory() { return memory_; }
  uint32_t processors() const { return processors_; }
  uint64_t seed() const { return seed_; }
  // A number in [0, bound) (0 when bound is 0) drawn from the seed: latencies, completion
  // order and message targets vary with it, and the same seed replays the same draws.
  uint64_t Draw(uint64_t bound);

  // Plugs a function in at the next slot (bus 0, device = slot, function 0).
  void Plug(std::shared_ptr<PciFunction> function);
  const std::vector<std::shared_ptr<PciFunction>>& functions() const { return functions_; }

  // The platform's view of interrupts. By default the machine records line levels and pending
  // messages; the platform sets a forwarder to deliver them.
  void SetInterruptSink(InterruptSink* sink) { sink_ = sink; }
  void SetLevel(PciFunction* function, bool asserted) override;
  void SignalMessage(PciFunction* function, uint32_t message) override;
  bool LevelAsserted(const PciFunction* function) const;

  // Power loss: from now on device models change nothing (no store writes, no DMA, no
  // interrupts) and the platform runs nothing more. Disks and NV files keep what they hold.
  // Each function hears of it once (PciFunction::PowerLoss), so that volatile caches lose
  // what they hold.
  void PowerOff();
  bool PoweredOff() const { return powered_off_.load(); }

  // Strict mode (on unless turned off): device models record a driver's breach of their
  // register protocol (an engine started without FIS receive, a base moved under a running
  // engine, a controller enabled again before it was ready) as a violation. The breach still
  // has the effect the standard gives it. Reading or clearing the violations counts as
  // looking at them (see sim/checks.h).
  void SetStrict(bool strict) { strict_.store(strict); }
  bool strict() const { return strict_.load(); }
  void ReportViolation(const std::string& device, const std::string& what);
  std::vector<std::string> Violations() const;
  void ClearViolations();

  // Which processor an MSI message is delivered to: spread over the processors by the seed
  // unless set.
  uint32_t MessageProcessor(const PciFunction* function, uint32_t message) const;
  void SetMessageProcessor(const PciFunction* function, uint32_t message, uint32_t processor);

 private:
  uint32_t processors_;
  uint64_t seed_;
  EventQueue events_;
  PhysicalMemory memory_;
  std::vector<std::shared_ptr<PciFunction>> functions_;
  InterruptSink* sink_ = nullptr;
  std::atomic<bool> powered_off_{false};
  std::atomic<bool> strict_{true};
  std::atomic<uint64_t> draws_{0};
  mutable std::mutex lock_;
  std::vector<std::string> violations_;
  std::map<const PciFunction*, bool> levels_;
  std::map<std::pair<const PciFunction*, uint32_t>, uint32_t> message_cpu_;
};

}  // namespace sim
