// A register-level model of an NVM Express 1.4 controller on PCI Express: BAR0 registers and
// doorbells, admin and I/O queues in host memory, MSI-X and pin interrupts, PRP data transfers,
// and the NVM command set over one or more namespaces backed by block stores.
//
// Execution: a submission queue tail doorbell makes the controller fetch the new entries at
// once, on the writing thread; each I/O command executes (moves its data) and posts its
// completion from the machine's event queue after the modelled latency (at the current time
// when the latency is zero), never inside the doorbell write, so a host that reuses a buffer
// before the completion gets what a controller would give it. Admin commands execute at fetch. Doorbells may be written from several threads at once, each on its own
// queues; the model guards its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sim/block_store.h"
#include "sim/fault_plan.h"
#include "sim/machine.h"
#include "sim/volatile_cache.h"

namespace sim {

// The status field of a completion entry (dword 3 bits 31:17, shifted down to bit 0): SC in bits
// 7:0, SCT in bits 10:8, DNR in bit 14. Fault plans carry NVMe statuses in this form; a code of
// 0 asks for the model's default error.
constexpr uint16_t NvmeStatus(uint8_t sct, uint8_t sc, bool dnr = false) {
  return static_cast<uint16_t>(sc | ((sct & 0x7u) << 8) | (dnr ? 0x4000u : 0u));
}
constexpr uint8_t NvmeStatusSc(uint16_t status) { return static_cast<uint8_t>(status); }
constexpr uint8_t NvmeStatusSct(uint16_t status) { return (status >> 8) & 0x7; }
constexpr bool NvmeStatusDnr(uint16_t status) { return (status & 0x4000) != 0; }

struct NvmeLbaFormat {
  uint32_t data_size = 512;    // 512 or 4096
  uint16_t metadata_size = 0;  // bytes of metadata per block
};

struct NvmeNamespaceConfig {
  // The namespace's data. Null leaves the namespace id allocated but inactive (Identify answers
  // zeros for it). The capacity is the store's size in whole blocks.
  std::shared_ptr<BlockStore> store;
  std::vector<NvmeLbaFormat> formats = {NvmeLbaFormat{}};  // at most 16
  uint8_t format_index = 0;                                // the format in use
  bool extended_metadata = false;  // metadata follows each block's data instead of using MPTR
  // Get Features LBA Range Type: answered with one range over the whole namespace when set,
  // refused with Invalid Field in Command (feature not supported) otherwise.
  bool lba_range_type = false;
  uint8_t lba_range_kind = 0x00;        // range type (00h general purpose, 01h file system, ...)
  uint8_t lba_range_attributes = 0x01;  // bit 0 may be overwritten, bit 1 hidden
};

// Modelled time from fetch to completion, per kind of command.
struct NvmeLatency {
  Nanoseconds admin = 0;
  Nanoseconds read = 0;
  Nanoseconds write = 0;  // writes, write zeroes and dataset management
  Nanoseconds flush = 0;
  Nanoseconds jitter = 0;  // up to this much added to each I/O command, drawn from the seed
};

// Everything a settings file can say about one controller.
struct NvmeControllerConfig {
  std::string name = "nvme";
  uint16_t vendor_id = 0x7A78;
  uint16_t device_id = 0x0001;
  uint16_t subsystem_vendor_id = 0x7A78;
  uint16_t subsystem_id = 0x0001;
  uint32_t version = 0x00010400;  // VS: 1.4.0

  // CAP
  uint16_t mqes = 1023;  // largest queue, 0-based
  bool cqr = true;       // queues must be physically contiguous
  uint8_t dstrd = 0;     // doorbell stride 4 << dstrd
  uint8_t timeout = 20;  // CAP.TO, 500 ms units
  uint8_t mpsmin = 0;    // host page sizes 4 KiB << mpsmin .. 4 KiB << mpsmax
  uint8_t mpsmax = 0;

  // Time from a CC.EN change to CSTS.RDY following it (kept within CAP.TO).
  Nanoseconds ready_delay = 1'000'000;
  // Time from a shutdown request (CC.SHN) to CSTS.SHST reporting it complete.
  Nanoseconds shutdown_delay = 1'000'000;

  uint8_t mdts = 5;  // largest transfer 2^mdts pages of CAP.MPSMIN; 0 = no limit
  std::string serial = "SIM0000000001";
  std::string model = "Simulated NVMe Controller";
  std::string firmware = "1.0";
  bool volatile_write_cache = true;
  uint16_t controller_id = 1;

  uint16_t max_io_queues = 64;  // I/O SQs and CQs each (Number of Queues answers at most this)
  uint16_t msix_vectors = 65;   // MSI-X table size
  uint8_t firmware_slots = 2;   // 1..7
  bool firmware_slot1_read_only = false;
  uint32_t max_firmware_bytes = 16u << 20;

  std::vector<NvmeNamespaceConfig> namespaces;  // NSID = index + 1
  NvmeLatency latency;
};

enum class NvmeReadyFault : uint8_t {
  kNone,
  kNeverSets,    // CSTS.RDY stays 0 after CC.EN is set
  kNeverClears,  // CSTS.RDY stays 1 after CC.EN is cleared
};

// A Firmware Commit the controller accepted.
struct NvmeFirmwareCommit {
  uint8_t slot;
  uint8_t action;  // CA
  std::vector<uint8_t> image;
};

// An I/O command as the controller saw it, for tests that check the order in which a host's
// commands reached the controllers: taken from a submission queue (`executed` false), or a
// write whose data reached the namespace's store (`executed` true, with `data` its blocks, valid
// during the call only), or a Flush that ended well (`executed` true, no blocks).
struct NvmeObservedCommand {
  bool executed = false;
  uint8_t opcode = 0;
  uint32_t nsid = 0;
  uint64_t slba = 0;
  uint64_t blocks = 0;
  const uint8_t* data = nullptr;
  // Of a fetched command: the submission queue it came from (0 the admin queue) and its
  // dwords as fetched (PRP entries included).
  uint16_t sqid = 0;
  uint32_t dwords[16] = {};
};
// Called on whichever thread fetches or executes the command; the observer keeps its own order.
using NvmeCommandObserver = std::function<void(const NvmeObservedCommand&)>;

class NvmeController : public PciFunction {
 public:
  // Configuration-space layout (capability list: PCI Express, then MSI-X).
  static constexpr uint32_t kPcieCapability = 0x40;
  static constexpr uint32_t kMsixCapability = 0x80;
  static constexpr uint32_t kClassCode = 0x010802;  // mass storage, NVM, NVM Express

  explicit NvmeController(NvmeControllerConfig config);
  ~NvmeController() override;

  uint64_t MmioRead(uint32_t bar, uint64_t offset, uint32_t width) override;
  void MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) override;
  void ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) override;
  // The power failed: each namespace's volatile cache loses what it holds, except what the
  // I/O fault plan lets through (FaultPlan::SetPowerLossSurvivors).
  void PowerLoss() override;
  // Writes of namespace `nsid` in the volatile cache that the store does not hold yet.
  size_t UnflushedWrites(uint32_t nsid) const;

  const NvmeControllerConfig& config() const { return settings_; }
  // Where the MSI-X table and pending-bit array lie in BAR0.
  uint64_t MsixTableOffset() const { return msix_table_offset_; }
  uint64_t MsixPbaOffset() const { return msix_pba_offset_; }

  // Fault plans. I/O commands (Read, Write, Flush, Write Zeroes, Dataset Management) are counted
  // by io_faults(), whose medium faults apply to the LBAs of every namespace; admin commands by
  // admin_faults(). A kFail code of 0 means Internal Error (retry allowed); a medium fault code
  // of 0 means Unrecovered Read Error for reads and Write Fault for writes, both with DNR.
  FaultPlan& io_faults() { return io_faults_; }
  // Medium errors of one namespace only (1-based `nsid` of a configured namespace); its
  // command faults and power-loss choice are not used.
  FaultPlan& namespace_faults(uint32_t nsid) { return *ns_faults_.at(nsid - 1); }
  FaultPlan& admin_faults() { return admin_faults_; }
  void SetReadyFault(NvmeReadyFault fault);
  // CSTS.CFS: the controller stops fetching and completing commands until a reset.
  void SetFatalStatus();
  // A new VS value (firmware changed underneath, or a different device answered).
  void SetVersion(uint32_t version);
  void SetLatency(const NvmeLatency& latency);
  // SMART critical warning bits; raises a SMART/health asynchronous event where enabled.
  void SetCriticalWarning(uint8_t warning);

  // May be set while the controller runs; null removes it.
  void SetCommandObserver(NvmeCommandObserver observer) {
    std::lock_guard<std::mutex> guard(observer_lock_);
    observer_ = std::move(observer);
    observed_.store(observer_ != nullptr, std::memory_order_release);
  }

  // Admin commands as they are fetched (`executed` false, `sqid` 0), in order; null removes it.
  void SetAdminObserver(NvmeCommandObserver observer) {
    std::lock_guard<std::mutex> guard(observer_lock_);
    admin_observer_ = std::move(observer);
  }

  // Observations for tests and tools.
  std::vector<NvmeFirmwareCommit> FirmwareCommits() const;
  size_t HeldCommands() const;  // hung commands and outstanding Asynchronous Event Requests
  uint64_t CommandsCompleted() const { return completed_.load(); }
  // Controller resets the host made (CC.EN written from 1 to 0) since power-on.
  uint64_t ControllerResets() const { return resets_.load(); }
  // I/O commands fetched from submission queue `sqid` since power-on (over every queue of that
  // id the host created); 0 for an id the controller cannot have.
  uint64_t CommandsFetched(uint16_t sqid) const {
    return sqid >= 1 && sqid <= settings_.max_io_queues ? fetched_[sqid].load() : 0;
  }

 private:
  bool Observing() const { return observed_.load(std::memory_order_acquire); }
  void Observe(const NvmeObservedCommand& seen) {
    std::lock_guard<std::mutex> guard(observer_lock_);
    if (observer_) observer_(seen);
  }
  std::atomic<bool> observed_{false};
  std::mutex observer_lock_;
  NvmeCommandObserver observer_;
  NvmeCommandObserver admin_observer_;
  void ObserveAdmin(const NvmeObservedCommand& seen) {
    std::lock_guard<std::mutex> guard(observer_lock_);
    if (admin_observer_) admin_observer_(seen);
  }

  struct QueueMemory {
    uint64_t base = 0;            // contiguous queues
    std::vector<uint64_t> pages;  // queues described by a PRP list
    uint32_t page_size = 4096;
    uint64_t EntryAddress(uint32_t index, uint32_t entry_size) const;
  };
  struct SubmissionQueue {
    uint16_t id = 0;
    uint16_t cqid = 0;
    uint32_t entries = 0;
    std::atomic<uint32_t> head{0};
    uint32_t tail = 0;
    QueueMemory memory;
    std::mutex lock;  // fetching
  };
  struct Completion {
    uint32_t dw0 = 0;
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;
    uint32_t sqhd = 0;  // SQ head when decided; refreshed at posting while the SQ exists
  };
  struct CompletionQueue {
    uint16_t id = 0;
    uint32_t entries = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    bool phase = true;
    bool interrupts = false;  // IEN
    uint16_t vector = 0;
    uint32_t submission_queues = 0;  // SQs that complete here
    QueueMemory memory;
    std::deque<Completion> waiting;  // decided, but the queue was full
    bool unconsumed = false;         // entries posted that the host has not released
    std::mutex lock;
  };
  struct Namespace {
    bool active = false;
    uint64_t blocks = 0;
    uint32_t block_size = 512;
    uint16_t metadata_size = 0;
    bool extended = false;
    std::unique_ptr<MemoryStore> metadata;
    std::shared_ptr<VolatileCache> cache;  // the volatile write cache in front of the store
    std::vector<uint8_t> lba_ranges;       // Set Features LBA Range Type data, 64-byte entries
  };
  struct Counters {
    uint64_t read_bytes = 0, write_bytes = 0, read_commands = 0, write_commands = 0;
    uint64_t media_errors = 0;
  };

  // A command that will not complete by itself: a hung command or an event request.
  struct Held {
    uint16_t sqid = 0;
    uint16_t cqid = 0;
    uint16_t cid = 0;
    bool event_request = false;
  };
  struct Command {
    uint8_t bytes[64];
    uint8_t Opcode() const { return bytes[0]; }
    uint8_t Fuse() const { return bytes[1] & 0x3; }
    uint8_t Psdt() const { return bytes[1] >> 6; }
    uint16_t Cid() const { return static_cast<uint16_t>(bytes[2] | bytes[3] << 8); }
    uint32_t Dword(int index) const;
    uint64_t Qword(int index) const {
      return Dword(index) | static_cast<uint64_t>(Dword(index + 1)) << 32;
    }
    uint32_t Nsid() const { return Dword(1); }
    uint64_t Mptr() const { return Qword(4); }
    uint64_t Prp1() const { return Qword(6); }
    uint64_t Prp2() const { return Qword(8); }
  };  // A completion scheduled on the event queue and not yet posted.
  struct InFlight {
    EventQueue::EventId event = 0;
    uint16_t cqid = 0;
    Completion entry;
    // An I/O command that moves its data when the event comes, not when it was fetched.
    bool execute = false;
    uint16_t sqid = 0;
    Command command{};
  };
  // What a command's execution decided.
  struct Outcome {
    uint16_t status = 0;
    uint32_t dw0 = 0;
    bool hold = false;  // no completion now (hung, or an event request)
    uint64_t lba = 0;   // for the error log
    uint32_t nsid = 0;
  };
  struct Segment {
    uint64_t address;
    uint64_t length;
  };
  // Interrupts found while locks were held, delivered once they are released.
  struct Deliveries {
    std::vector<uint32_t> messages;
    bool level = false;
  };
  struct VectorState {
    uint32_t address_low = 0, address_high = 0, data = 0;
    bool masked = true;
    bool pending = false;     // PBA
    uint32_t aggregated = 0;  // completions since the last message, for coalescing
    bool timer_armed = false;
    EventQueue::EventId timer = 0;
    bool coalescing_disabled = false;
  };

  // nvme_controller.cpp: registers, reset, queues, interrupts.
  uint32_t ReadRegister(uint64_t offset);
  void WriteRegister(uint64_t offset, uint32_t value, Deliveries& out);
  void WriteController(uint32_t value, Deliveries& out);
  void Enable();
  void Reset(Deliveries& out);
  void Doorbell(uint32_t index, uint32_t value, Deliveries& out);
  void RingSubmission(uint16_t qid, uint32_t tail, Deliveries& out);
  void RingCompletion(uint16_t qid, uint32_t head, Deliveries& out);
  void FetchAdmin(Deliveries& out);
  void FetchIo(SubmissionQueue& sq);
  bool ReadEntry(const QueueMemory& memory, uint32_t index, Command& command);
  static NvmeObservedCommand Seen(const Command& command, uint16_t sqid);
  void Finish(const SubmissionQueue& sq, uint16_t cid, const Outcome& outcome, Nanoseconds delay);
  void Schedule(uint16_t cqid, const Completion& entry, Nanoseconds delay);
  void ScheduleExecution(const SubmissionQueue& sq, const Command& command, Nanoseconds delay);
  void OnCompletionEvent(uint64_t token);
  void Post(CompletionQueue& cq, const Completion& entry, Deliveries& out);
  void DrainWaiting(CompletionQueue& cq, Deliveries& out);
  void Fatal();
  void Notify(CompletionQueue& cq, Deliveries& out);
  void NoteUnconsumed(CompletionQueue& cq, Deliveries& out);
  void CoalescingTimer(uint16_t vector);
  bool PinLevel() const;
  void Deliver(Deliveries& out);
  void UpdateLevel();
  void MsixWrite(uint64_t offset, uint32_t value, Deliveries& out);
  uint32_t MsixRead(uint64_t offset);
  void ReleasePending(Deliveries& out);
  void BuildConfigSpace();
  uint32_t PageSize() const { return 4096u << ((cc_ >> 7) & 0xF); }
  std::shared_ptr<SubmissionQueue> FindSq(uint16_t qid) const;
  std::shared_ptr<CompletionQueue> FindCq(uint16_t qid) const;
  void AsyncEvent(uint8_t type, uint8_t info, uint8_t log_page);
  void CompleteEvents();

  // nvme_admin.cpp
  Outcome Admin(const Command& command, Deliveries& out);
  Outcome Identify(const Command& command);
  Outcome SetFeatures(const Command& command);
  Outcome GetFeatures(const Command& command);
  Outcome CreateCq(const Command& command);
  Outcome CreateSq(const Command& command);
  Outcome DeleteSq(const Command& command);
  Outcome DeleteCq(const Command& command, Deliveries& out);
  Outcome GetLogPage(const Command& command);
  Outcome Abort(const Command& command);
  Outcome EventRequest(const Command& command);
  Outcome FirmwareDownload(const Command& command);
  Outcome FirmwareCommit(const Command& command);
  bool MapQueueMemory(const Command& command, uint32_t entries, uint32_t entry_size,
                      QueueMemory& memory, uint16_t& status);
  void IdentifyController(uint8_t* data);
  void IdentifyNamespace(const Namespace& ns, uint8_t* data);
  void HealthLog(uint32_t nsid, uint8_t* data);
  void FirmwareLog(uint8_t* data);
  void ErrorLog(uint8_t* data);
  void RecordError(uint16_t sqid, uint16_t cid, uint16_t status, uint64_t lba, uint32_t nsid);
  void ResetFeatures();
  void ApplyCacheFeature();
  std::optional<std::pair<uint64_t, uint16_t>> MediumFault(uint32_t nsid, uint64_t slba,
                                                           uint64_t blocks, bool write);

  // nvme_io.cpp
  Outcome Io(const Command& command, uint16_t sqid);
  Outcome BlockRange(const Command& command, const Namespace& ns, uint64_t* slba,
                     uint64_t* blocks) const;
  Outcome ReadWrite(const Command& command, Namespace& ns, bool write);
  Outcome Flush(const Command& command);
  Outcome WriteZeroes(const Command& command, Namespace& ns);
  Outcome DatasetManagement(const Command& command, Namespace& ns);
  uint16_t MapPrps(uint64_t prp1, uint64_t prp2, uint64_t length, std::vector<Segment>& out);
  uint16_t ReadPrpList(uint64_t list, uint64_t count, std::vector<uint64_t>& entries);
  uint16_t ToHost(const Command& command, const void* data, uint64_t length);
  uint16_t FromHost(const Command& command, void* data, uint64_t length);
  bool Transfer(const std::vector<Segment>& segments, uint8_t* buffer, bool to_host);
  // The host memory of the segments, when all of it is mapped (nothing recorded otherwise).
  bool HostSpans(const std::vector<Segment>& segments, std::vector<Span>* spans);
  void CountTransfer(uint32_t nsid, uint64_t bytes, bool write);
  Namespace* FindNamespace(uint32_t nsid);

  const NvmeControllerConfig settings_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // events of a destroyed model do nothing
  uint32_t bar_size_ = 0;
  uint64_t msix_table_offset_ = 0;
  uint64_t msix_pba_offset_ = 0;

  // Lock order: state_ (shared for I/O doorbells and completion events, exclusive for registers
  // and admin commands), then a submission queue's lock, then a completion queue's, then
  // flight_, irq_ and counters_. Nothing calls into the machine's interrupt sink with any held.
  mutable std::shared_mutex state_;
  uint32_t cc_ = 0;
  uint32_t csts_ = 0;
  uint32_t intms_ = 0;
  uint32_t aqa_ = 0;
  uint64_t asq_ = 0;
  uint64_t acq_ = 0;
  std::atomic<uint32_t> version_;
  NvmeReadyFault ready_fault_ = NvmeReadyFault::kNone;
  std::atomic<bool> fatal_{false};
  EventQueue::EventId ready_event_ = 0;
  bool ready_pending_ = false;
  uint64_t shutdown_generation_ = 0;  // the shutdown whose end is awaited; a reset moves it on
  std::vector<std::shared_ptr<SubmissionQueue>> sqs_;
  std::vector<std::shared_ptr<CompletionQueue>> cqs_;
  uint16_t sqs_allocated_ = 0;  // Number of Queues, 0-based as the feature reports them
  uint16_t cqs_allocated_ = 0;
  bool io_queues_created_ = false;
  std::vector<Namespace> namespaces_;
  std::vector<Held> held_;
  NvmeLatency latency_;
  // Features.
  std::map<uint8_t, uint32_t> features_;
  std::atomic<uint8_t> critical_warning_{0};
  // Asynchronous events: waiting to be reported, and types masked until their log is read.
  std::deque<uint32_t> events_waiting_;
  uint8_t events_masked_ = 0;  // bit per event type
  std::vector<uint8_t> firmware_image_;
  std::vector<std::vector<uint8_t>> firmware_slots_;  // index slot - 1
  std::string firmware_running_;
  uint8_t firmware_active_ = 1;
  uint8_t firmware_next_ = 0;  // slot to activate at the next reset, 0 = none
  std::vector<NvmeFirmwareCommit> commits_;

  mutable std::mutex flight_;
  uint64_t next_token_ = 1;
  std::map<uint64_t, InFlight> in_flight_;

  mutable std::mutex irq_;
  bool msix_enabled_ = false;
  bool msix_function_mask_ = false;
  bool intx_disabled_ = false;
  uint32_t unconsumed_cqs_ = 0;  // CQs with interrupts enabled holding unreleased entries
  std::vector<VectorState> vectors_;
  uint8_t coalescing_threshold_ = 0;
  uint8_t coalescing_time_ = 0;  // 100 microsecond units
  bool level_busy_ = false;
  bool level_dirty_ = false;
  bool level_ = false;

  mutable std::mutex counters_lock_;
  Counters totals_;
  std::vector<Counters> ns_counters_;
  std::deque<std::vector<uint8_t>> error_log_;  // newest first
  uint64_t error_count_ = 0;
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> resets_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> fetched_;  // by queue id, 0 unused

  FaultPlan io_faults_;
  std::vector<std::unique_ptr<FaultPlan>> ns_faults_;
  FaultPlan admin_faults_;
};

}  // namespace sim
