// NVMe model: PCI configuration space, BAR0 registers, controller enable and reset, queue
// doorbells, completion posting and interrupts (MSI-X, pin). Admin commands are in
// nvme_admin.cpp, NVM commands and PRP handling in nvme_io.cpp.
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>

#include "nvme_defs.h"

namespace sim {

using namespace nvme;

namespace {

uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

uint64_t AllOnes(uint32_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

NvmeControllerConfig Sanitize(NvmeControllerConfig config) {
  config.mqes = std::max<uint16_t>(config.mqes, 1);
  config.dstrd = std::min<uint8_t>(config.dstrd, 8);
  config.mpsmin = std::min<uint8_t>(config.mpsmin, 15);
  config.mpsmax = std::clamp<uint8_t>(config.mpsmax, config.mpsmin, 15);
  config.max_io_queues = std::max<uint16_t>(config.max_io_queues, 1);
  config.msix_vectors = std::clamp<uint16_t>(config.msix_vectors, 1, 2048);
  config.firmware_slots = std::clamp<uint8_t>(config.firmware_slots, 1, 7);
  if (config.namespaces.size() > 1024) config.namespaces.resize(1024);
  // RDY must follow EN within CAP.TO, or a driver that trusts CAP.TO gives up on a good device.
  Nanoseconds limit =
      static_cast<Nanoseconds>(std::max<uint8_t>(config.timeout, 1)) * 500'000'000ull;
  config.ready_delay = std::min(config.ready_delay, limit);
  return config;
}

}  // namespace

uint32_t NvmeController::Command::Dword(int index) const { return GetLe32(bytes + 4 * index); }

uint64_t NvmeController::QueueMemory::EntryAddress(uint32_t index, uint32_t entry_size) const {
  uint64_t offset = static_cast<uint64_t>(index) * entry_size;
  if (pages.empty()) return base + offset;
  return pages[offset / page_size] + offset % page_size;
}

NvmeController::NvmeController(NvmeControllerConfig config)
    : PciFunction(config.name, config.vendor_id, config.device_id, config.subsystem_vendor_id,
                  config.subsystem_id, kClassCode),
      settings_(Sanitize(std::move(config))),
      version_(settings_.version),
      latency_(settings_.latency),
      fetched_(new std::atomic<uint64_t>[settings_.max_io_queues + 1] {}) {
  // BAR0: registers, then the doorbells of every queue the controller can create, then the
  // MSI-X table and pending-bit array, each on its own page.
  uint64_t stride = 4ull << settings_.dstrd;
  uint64_t doorbells_end = kDoorbells + 2ull * (settings_.max_io_queues + 1) * stride;
  msix_table_offset_ = RoundUp(doorbells_end, 4096);
  msix_pba_offset_ = msix_table_offset_ + RoundUp(16ull * settings_.msix_vectors, 4096);
  uint64_t end = msix_pba_offset_ + RoundUp((settings_.msix_vectors + 63) / 64 * 8, 4096);
  uint64_t size = 16384;
  while (size < end) size <<= 1;
  bar_size_ = static_cast<uint32_t>(size);
  DeclareBar(0, size, true);
  BuildConfigSpace();

  vectors_.resize(settings_.msix_vectors);
  sqs_.resize(settings_.max_io_queues + 1);
  cqs_.resize(settings_.max_io_queues + 1);
  firmware_slots_.resize(settings_.firmware_slots);
  firmware_running_ = settings_.firmware;
  firmware_slots_[0].assign(settings_.firmware.begin(), settings_.firmware.end());
  ns_counters_.resize(settings_.namespaces.size());
  for (size_t i = 0; i < settings_.namespaces.size(); ++i)
    ns_faults_.push_back(std::make_unique<FaultPlan>());
  for (const NvmeNamespaceConfig& nc : settings_.namespaces) {
    Namespace ns;
    const NvmeLbaFormat format =
        nc.format_index < nc.formats.size() ? nc.formats[nc.format_index] : NvmeLbaFormat{};
    ns.block_size = format.data_size == 4096 ? 4096 : 512;
    ns.metadata_size = format.metadata_size;
    ns.extended = nc.extended_metadata && format.metadata_size != 0;
    ns.active = nc.store != nullptr;
    ns.blocks = ns.active ? nc.store->Size() / ns.block_size : 0;
    if (ns.active && ns.metadata_size != 0) {
      ns.metadata = std::make_unique<MemoryStore>(ns.blocks * ns.metadata_size);
    }
    if (ns.active) ns.cache = std::make_shared<VolatileCache>(nc.store, ns.block_size, false);
    namespaces_.push_back(std::move(ns));
  }
  ResetFeatures();
}

NvmeController::~NvmeController() {
  // Events still queued for this model find their token gone and do nothing.
  life_.reset();
}

void NvmeController::BuildConfigSpace() {
  SetConfig16(0x06, 0x0010);  // status: capability list
  SetConfig8(0x34, kPcieCapability);

  // PCI Express capability, version 2, endpoint.
  const uint32_t e = kPcieCapability;
  SetConfig8(e + 0x00, 0x10);
  SetConfig8(e + 0x01, kMsixCapability);
  SetConfig16(e + 0x02, 0x0002);
  SetConfig32(e + 0x04, 0x00008001);  // device capabilities: 256-byte payload, role-based errors
  SetConfig16(e + 0x08, 0x2810);      // device control: relaxed ordering, no snoop, 512-byte reads
  SetConfig32(e + 0x0C, 0x00000043);  // link capabilities: 8 GT/s, x4
  SetConfig16(e + 0x12, 0x0043);      // link status: 8 GT/s, x4
  SetConfig32(e + 0x24, 0x0000001F);  // device capabilities 2: completion time-out ranges
  SetConfig32(e + 0x2C, 0x0000000E);  // link capabilities 2: 2.5, 5 and 8 GT/s
  SetConfig16(e + 0x30, 0x0003);      // link control 2: target 8 GT/s

  // MSI-X: table and PBA in BAR0.
  const uint32_t m = kMsixCapability;
  SetConfig8(m + 0x00, 0x11);
  SetConfig8(m + 0x01, 0x00);
  SetConfig16(m + 0x02, static_cast<uint16_t>(settings_.msix_vectors - 1));
  SetConfig32(m + 0x04, static_cast<uint32_t>(msix_table_offset_));  // BIR 0
  SetConfig32(m + 0x08, static_cast<uint32_t>(msix_pba_offset_));
}

void NvmeController::ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) {
  if (Removed() || offset >= sizeof(config_) || width == 0 || width > 4 || width > 4096 - offset)
    return;
  Deliveries out;
  for (uint32_t i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    auto byte = static_cast<uint8_t>(value >> (8 * i));
    const uint32_t e = kPcieCapability;
    if (at == 0x04 || at == 0x05) {
      // Command register through the base, which keeps only its writable bits.
      uint16_t command = static_cast<uint16_t>(Config32(0x04));
      command = at == 0x04 ? static_cast<uint16_t>((command & 0xFF00) | byte)
                           : static_cast<uint16_t>((command & 0x00FF) | byte << 8);
      PciFunction::ConfigWrite(0x04, 2, command);
      std::lock_guard<std::mutex> guard(irq_);
      intx_disabled_ = (Config32(0x04) & 0x0400) != 0;
      out.level = true;
    } else if (at == 0x0C || at == 0x0D || at == 0x3C) {
      SetConfig8(at, byte);  // cache line, latency timer, interrupt line
    } else if (at == kMsixCapability + 3) {
      // Message control, upper byte: MSI-X enable (bit 15) and function mask (bit 14).
      SetConfig8(at, static_cast<uint8_t>((config_[at] & 0x07) | (byte & 0xC0)));
      std::lock_guard<std::mutex> guard(irq_);
      msix_enabled_ = (byte & 0x80) != 0;
      msix_function_mask_ = (byte & 0x40) != 0;
      ReleasePending(out);
      out.level = true;
    } else if (at == e + 0x08 || at == e + 0x10 || at == e + 0x11 || at == e + 0x28 ||
               at == e + 0x29 || at == e + 0x30 || at == e + 0x31) {
      SetConfig8(at, byte);  // device, link, device 2 and link 2 control
    } else if (at == e + 0x09) {
      SetConfig8(at, byte & 0x7F);  // function-level reset is not offered
    }
  }
  // BARs are sized and placed by the base.
  if (offset >= 0x10 && offset < 0x28 && width == 4) PciFunction::ConfigWrite(offset, width, value);
  Deliver(out);
}

// ---- Register access ----

uint64_t NvmeController::MmioRead(uint32_t bar, uint64_t offset, uint32_t width) {
  if (Removed()) return AllOnes(width);
  if (bar != 0 || machine() == nullptr || (width != 1 && width != 2 && width != 4 && width != 8) ||
      offset % width != 0 || offset + width > bar_size_) {
    return 0;
  }
  auto dword = [&](uint64_t at) -> uint32_t {
    if (at >= msix_table_offset_) return MsixRead(at);
    if (at >= kDoorbells) return 0;  // doorbells are write-only
    return ReadRegister(at);
  };
  if (width == 8) return dword(offset) | static_cast<uint64_t>(dword(offset + 4)) << 32;
  uint64_t v = dword(offset & ~3ull) >> (8 * (offset & 3));
  return v & AllOnes(width);
}

uint32_t NvmeController::ReadRegister(uint64_t offset) {
  std::shared_lock<std::shared_mutex> guard(state_);
  switch (offset) {
    case kCap:
      return settings_.mqes | (settings_.cqr ? 1u << 16 : 0u) |
             static_cast<uint32_t>(settings_.timeout) << 24;
    case kCap + 4:
      // DSTRD, CSS = NVM command set, MPSMIN, MPSMAX.
      return settings_.dstrd | 1u << 5 | static_cast<uint32_t>(settings_.mpsmin) << 16 |
             static_cast<uint32_t>(settings_.mpsmax) << 20;
    case kVs:
      return version_.load();
    case kIntms:
    case kIntmc: {
      std::lock_guard<std::mutex> irq(irq_);
      return intms_;
    }
    case kCc:
      return cc_;
    case kCsts:
      return csts_ | (fatal_.load() ? kCstsFatal : 0);
    case kAqa:
      return aqa_;
    case kAsq:
      return static_cast<uint32_t>(asq_);
    case kAsq + 4:
      return static_cast<uint32_t>(asq_ >> 32);
    case kAcq:
      return static_cast<uint32_t>(acq_);
    case kAcq + 4:
      return static_cast<uint32_t>(acq_ >> 32);
    default:
      return 0;
  }
}

void NvmeController::MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) {
  if (Removed() || bar != 0 || machine() == nullptr || (width != 4 && width != 8) ||
      offset % width != 0 || offset + width > bar_size_) {
    return;
  }
  Deliveries out;
  for (uint32_t half = 0; half < width / 4; ++half) {
    uint64_t at = offset + 4 * half;
    auto v = static_cast<uint32_t>(value >> (32 * half));
    if (at >= msix_table_offset_) {
      MsixWrite(at, v, out);
    } else if (at >= kDoorbells) {
      uint64_t stride = 4ull << settings_.dstrd;
      if ((at - kDoorbells) % stride == 0) {
        Doorbell(static_cast<uint32_t>((at - kDoorbells) / stride), v, out);
      }
    } else {
      std::unique_lock<std::shared_mutex> guard(state_);
      WriteRegister(at, v, out);
    }
  }
  Deliver(out);
}

void NvmeController::WriteRegister(uint64_t offset, uint32_t value, Deliveries& out) {
  switch (offset) {
    case kIntms: {
      std::lock_guard<std::mutex> irq(irq_);
      intms_ |= value;
      out.level = true;
      break;
    }
    case kIntmc: {
      std::lock_guard<std::mutex> irq(irq_);
      intms_ &= ~value;
      out.level = true;
      break;
    }
    case kCc:
      WriteController(value, out);
      break;
    case kAqa:
      aqa_ = value & 0x0FFF0FFF;
      break;
    case kAsq:
      asq_ = (asq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      break;
    case kAsq + 4:
      asq_ = (asq_ & 0xFFFFFFFFull) | static_cast<uint64_t>(value) << 32;
      break;
    case kAcq:
      acq_ = (acq_ & ~0xFFFFFFFFull) | (value & ~0xFFFu);
      break;
    case kAcq + 4:
      acq_ = (acq_ & 0xFFFFFFFFull) | static_cast<uint64_t>(value) << 32;
      break;
    default:
      break;  // read-only, reserved, or NSSR (subsystem reset is not offered)
  }
}

// ---- Enable, reset, shutdown ----

void NvmeController::WriteController(uint32_t value, Deliveries& out) {
  uint32_t old = cc_;
  bool was = (old & kCcEnable) != 0;
  bool now = (value & kCcEnable) != 0;
  // NVMe base 2.0 section 3.5.1 (controller reset) and figure 41 (CC): the host waits for
  // CSTS.RDY to clear before it enables again, and CSS, MPS and AMS change only while CC.EN
  // is clear.
  constexpr uint32_t kCcFixedWhileEnabled = 0x3FF0;  // CSS, MPS, AMS
  if (!was && now && (csts_ & kCstsReady) != 0 && machine() != nullptr)
    machine()->ReportViolation(Name(), "CC.EN set again before CSTS.RDY cleared");
  if (was && now && ((old ^ value) & kCcFixedWhileEnabled) != 0 && machine() != nullptr)
    machine()->ReportViolation(Name(), "CC.CSS, CC.MPS or CC.AMS changed while CC.EN is set");
  cc_ = value & kCcWritable;
  if (!was && now) {
    Enable();
  } else if (was && !now) {
    resets_.fetch_add(1);
    Reset(out);
  }
  if (now && CcShn(cc_) != 0 && CcShn(old) == 0) {
    // Shutdown: everything written is made durable, then SHST reports completion.
    csts_ = (csts_ & ~kCstsShstMask) | kShstOccurring;
    std::weak_ptr<int> life = life_;
    uint64_t generation = ++shutdown_generation_;
    machine()->events().Schedule(settings_.shutdown_delay, [this, life, generation] {
      if (life.expired()) return;
      std::unique_lock<std::shared_mutex> guard(state_);
      if (generation != shutdown_generation_ || (csts_ & kCstsShstMask) != kShstOccurring) return;
      for (const Namespace& ns : namespaces_) {
        if (ns.cache) ns.cache->Flush();
      }
      csts_ = (csts_ & ~kCstsShstMask) | kShstComplete;
    });
  }
}

void NvmeController::Enable() {
  csts_ &= ~kCstsShstMask;
  uint32_t css = (cc_ >> 4) & 7;
  uint32_t mps = (cc_ >> 7) & 0xF;
  uint32_t ams = (cc_ >> 11) & 7;  // only round robin is offered (CAP.AMS is 0)
  uint32_t asqs = aqa_ & 0xFFF;
  uint32_t acqs = (aqa_ >> 16) & 0xFFF;
  if (css != 0 || ams != 0 || mps < settings_.mpsmin || mps > settings_.mpsmax || asqs == 0 ||
      acqs == 0 || asq_ == 0 || acq_ == 0 || fatal_.load()) {
    // The standard leaves such an enable undefined; a controller that cannot start reports
    // a fatal status rather than pretending to be ready.
    fatal_ = true;
    return;
  }
  auto sq = std::make_shared<SubmissionQueue>();
  sq->id = 0;
  sq->cqid = 0;
  sq->entries = asqs + 1;
  sq->memory.base = asq_;
  sq->memory.page_size = PageSize();
  auto cq = std::make_shared<CompletionQueue>();
  cq->id = 0;
  cq->entries = acqs + 1;
  cq->interrupts = true;
  cq->vector = 0;
  cq->submission_queues = 1;
  cq->memory.base = acq_;
  cq->memory.page_size = PageSize();
  sqs_[0] = sq;
  cqs_[0] = cq;

  if (ready_pending_) machine()->events().Cancel(ready_event_);
  ready_pending_ = false;
  if (ready_fault_ == NvmeReadyFault::kNeverSets) return;
  std::weak_ptr<int> life = life_;
  ready_pending_ = true;
  ready_event_ = machine()->events().Schedule(settings_.ready_delay, [this, life] {
    if (life.expired()) return;
    std::unique_lock<std::shared_mutex> guard(state_);
    ready_pending_ = false;
    if ((cc_ & kCcEnable) != 0 && !fatal_.load()) csts_ |= kCstsReady;
  });
}

void NvmeController::Reset(Deliveries& out) {
  // Every queue goes, and every command in the controller is dropped without a completion.
  {
    std::lock_guard<std::mutex> guard(flight_);
    for (auto& [token, flight] : in_flight_) machine()->events().Cancel(flight.event);
    in_flight_.clear();
    held_.clear();
    events_waiting_.clear();
    events_masked_ = 0;
  }
  for (auto& sq : sqs_) sq.reset();
  for (auto& cq : cqs_) cq.reset();
  io_queues_created_ = false;
  ResetFeatures();
  fatal_ = false;
  if (firmware_next_ != 0) {
    firmware_active_ = firmware_next_;
    const std::vector<uint8_t>& image = firmware_slots_[firmware_active_ - 1];
    firmware_running_.assign(image.begin(), image.begin() + std::min<size_t>(8, image.size()));
    firmware_next_ = 0;
  }
  {
    std::lock_guard<std::mutex> guard(irq_);
    intms_ = 0;
    unconsumed_cqs_ = 0;
    for (VectorState& v : vectors_) {
      if (v.timer_armed) machine()->events().Cancel(v.timer);
      v.timer_armed = false;
      v.aggregated = 0;
      v.pending = false;
      v.coalescing_disabled = false;
    }
    coalescing_threshold_ = 0;
    coalescing_time_ = 0;
    out.level = true;
  }

  // A reset returns the shutdown status to its reset value; a shutdown still in progress is
  // abandoned, so its end cannot mark a later shutdown complete early.
  ++shutdown_generation_;
  csts_ &= ~kCstsShstMask;

  if (ready_pending_) machine()->events().Cancel(ready_event_);
  ready_pending_ = false;
  if ((csts_ & kCstsReady) == 0) return;
  if (ready_fault_ == NvmeReadyFault::kNeverClears) return;
  std::weak_ptr<int> life = life_;
  ready_pending_ = true;
  ready_event_ = machine()->events().Schedule(settings_.ready_delay, [this, life] {
    if (life.expired()) return;
    std::unique_lock<std::shared_mutex> guard(state_);
    ready_pending_ = false;
    if ((cc_ & kCcEnable) == 0) csts_ &= ~kCstsReady;
  });
}

void NvmeController::Fatal() { fatal_ = true; }

// ---- Doorbells and fetching ----

std::shared_ptr<NvmeController::SubmissionQueue> NvmeController::FindSq(uint16_t qid) const {
  return qid < sqs_.size() ? sqs_[qid] : nullptr;
}

std::shared_ptr<NvmeController::CompletionQueue> NvmeController::FindCq(uint16_t qid) const {
  return qid < cqs_.size() ? cqs_[qid] : nullptr;
}

void NvmeController::Doorbell(uint32_t index, uint32_t value, Deliveries& out) {
  auto qid = static_cast<uint16_t>(index / 2);
  bool completion = (index & 1) != 0;
  // A controller being reset (CC.EN clear, CSTS.RDY not yet clear) has no queues left and
  // takes no doorbell, not even as an error to report after the next enable.
  auto running = [this] {
    return (cc_ & kCcEnable) != 0 && (csts_ & kCstsReady) != 0 && !fatal_.load();
  };
  if (qid == 0 && !completion) {
    // The admin queue changes the controller's state: its commands run exclusively.
    std::unique_lock<std::shared_mutex> guard(state_);
    if (!running() || !sqs_[0]) return;
    RingSubmission(0, value, out);
    return;
  }
  std::shared_lock<std::shared_mutex> guard(state_);
  if (!running()) return;
  if (completion) {
    RingCompletion(qid, value, out);
  } else {
    RingSubmission(qid, value, out);
  }
}

void NvmeController::RingSubmission(uint16_t qid, uint32_t tail, Deliveries& out) {
  std::shared_ptr<SubmissionQueue> sq = FindSq(qid);
  if (!sq) {
    AsyncEvent(kEventError, kEventInvalidDoorbellRegister, kLogError);
    return;
  }
  if (tail >= sq->entries) {
    AsyncEvent(kEventError, kEventInvalidDoorbellValue, kLogError);
    return;
  }
  std::lock_guard<std::mutex> guard(sq->lock);
  sq->tail = tail;
  if (qid == 0) {
    FetchAdmin(out);
  } else {
    FetchIo(*sq);
  }
}

bool NvmeController::ReadEntry(const QueueMemory& memory, uint32_t index, Command& command) {
  return machine()->memory().Read(memory.EntryAddress(index, 64), command.bytes, 64, Name());
}

NvmeObservedCommand NvmeController::Seen(const Command& command, uint16_t sqid) {
  NvmeObservedCommand seen;
  seen.opcode = command.Opcode();
  seen.nsid = command.Nsid();
  seen.slba = command.Qword(10);
  seen.blocks = (command.Dword(12) & 0xFFFF) + 1ull;
  seen.sqid = sqid;
  for (int i = 0; i < 16; ++i) seen.dwords[i] = command.Dword(i);
  return seen;
}

void NvmeController::FetchAdmin(Deliveries& out) {
  // Called with state_ held exclusively; the admin SQ cannot go away under it.
  SubmissionQueue& sq = *sqs_[0];
  while (sq.head.load() != sq.tail && !fatal_.load()) {
    Command command;
    if (!ReadEntry(sq.memory, sq.head.load(), command)) {
      Fatal();  // a controller that cannot fetch its commands has failed
      return;
    }
    sq.head = (sq.head.load() + 1) % sq.entries;
    ObserveAdmin(Seen(command, 0));
    Outcome outcome;
    auto [action, code] = admin_faults_.OnCommand();
    if (action == FaultAction::kFail) {
      outcome.status = code != 0 ? code : kInternalError;
    } else if (action == FaultAction::kHang) {
      outcome.hold = true;
    } else {
      outcome = Admin(command, out);
    }
    if (outcome.hold && action == FaultAction::kHang) {
      std::lock_guard<std::mutex> guard(flight_);
      held_.push_back(Held{0, 0, command.Cid(), false});
    }
    if (!outcome.hold) Finish(sq, command.Cid(), outcome, latency_.admin);
  }
  CompleteEvents();
}

void NvmeController::FetchIo(SubmissionQueue& sq) {
  while (sq.head.load() != sq.tail && !fatal_.load()) {
    Command command;
    if (!ReadEntry(sq.memory, sq.head.load(), command)) {
      Fatal();
      return;
    }
    sq.head = (sq.head.load() + 1) % sq.entries;
    fetched_[sq.id].fetch_add(1);
    if (Observing()) Observe(Seen(command, sq.id));
    Outcome outcome;
    auto [action, code] = io_faults_.OnCommand();
    Nanoseconds delay = latency_.write;
    if (command.Opcode() == kRead) delay = latency_.read;
    if (command.Opcode() == kFlush) delay = latency_.flush;
    delay += machine()->Draw(latency_.jitter + 1);  // so completions pass one another
    if (action == FaultAction::kFail) {
      outcome.status = code != 0 ? code : kInternalError;
      Finish(sq, command.Cid(), outcome, delay);
    } else if (action == FaultAction::kHang) {
      std::lock_guard<std::mutex> guard(flight_);
      held_.push_back(Held{sq.id, sq.cqid, command.Cid(), false});
    } else {
      // The command runs when its time comes: its data moves then, so a host that touches
      // the buffer before the completion sees what a real controller would give it.
      ScheduleExecution(sq, command, delay);
    }
  }
}

void NvmeController::Finish(const SubmissionQueue& sq, uint16_t cid, const Outcome& outcome,
                            Nanoseconds delay) {
  if (outcome.status != kSuccess)
    RecordError(sq.id, cid, outcome.status, outcome.lba, outcome.nsid);
  Completion entry;
  entry.dw0 = outcome.dw0;
  entry.sqid = sq.id;
  entry.cid = cid;
  entry.status = outcome.status;
  entry.sqhd = sq.head.load();
  Schedule(sq.cqid, entry, delay);
}

void NvmeController::Schedule(uint16_t cqid, const Completion& entry, Nanoseconds delay) {
  std::lock_guard<std::mutex> guard(flight_);
  uint64_t token = next_token_++;
  InFlight& flight = in_flight_[token];
  flight.cqid = cqid;
  flight.entry = entry;
  std::weak_ptr<int> life = life_;
  // The handler takes flight_ before it looks for its token, so it cannot miss the event id
  // stored here even when another thread runs it at once.
  flight.event = machine()->events().Schedule(delay, [this, life, token] {
    if (life.expired()) return;
    OnCompletionEvent(token);
  });
}

void NvmeController::ScheduleExecution(const SubmissionQueue& sq, const Command& command,
                                       Nanoseconds delay) {
  std::lock_guard<std::mutex> guard(flight_);
  uint64_t token = next_token_++;
  InFlight& flight = in_flight_[token];
  flight.cqid = sq.cqid;
  flight.execute = true;
  flight.sqid = sq.id;
  flight.command = command;
  flight.entry.sqid = sq.id;
  flight.entry.cid = command.Cid();
  std::weak_ptr<int> life = life_;
  flight.event = machine()->events().Schedule(delay, [this, life, token] {
    if (life.expired()) return;
    OnCompletionEvent(token);
  });
}

void NvmeController::PowerLoss() {
  for (Namespace& ns : namespaces_) {
    if (ns.cache) ns.cache->PowerLoss(io_faults_);
  }
}

size_t NvmeController::UnflushedWrites(uint32_t nsid) const {
  if (nsid == 0 || nsid > namespaces_.size() || !namespaces_[nsid - 1].cache) return 0;
  return namespaces_[nsid - 1].cache->Held();
}

// ---- Completions ----

void NvmeController::OnCompletionEvent(uint64_t token) {
  Deliveries out;
  {
    std::shared_lock<std::shared_mutex> guard(state_);
    InFlight flight;
    {
      std::lock_guard<std::mutex> lock(flight_);
      auto it = in_flight_.find(token);
      if (it == in_flight_.end()) return;
      flight = it->second;
      in_flight_.erase(it);
    }
    if (Removed() || fatal_.load()) return;
    if (flight.execute) {
      Outcome outcome = Io(flight.command, flight.sqid);
      if (outcome.status != kSuccess)
        RecordError(flight.sqid, flight.entry.cid, outcome.status, outcome.lba, outcome.nsid);
      flight.entry.dw0 = outcome.dw0;
      flight.entry.status = outcome.status;
    }
    std::shared_ptr<CompletionQueue> cq = FindCq(flight.cqid);
    if (!cq) return;
    std::lock_guard<std::mutex> lock(cq->lock);
    Post(*cq, flight.entry, out);
  }
  Deliver(out);
}

void NvmeController::Post(CompletionQueue& cq, const Completion& entry, Deliveries& out) {
  if ((cq.tail + 1) % cq.entries == cq.head) {
    cq.waiting.push_back(entry);  // full: held until the host releases entries
    return;
  }
  std::shared_ptr<SubmissionQueue> sq = FindSq(entry.sqid);
  uint32_t sqhd = sq ? sq->head.load() : entry.sqhd;
  uint8_t bytes[16];
  PutLe32(bytes, entry.dw0);
  PutLe32(bytes + 4, 0);
  PutLe32(bytes + 8, sqhd | static_cast<uint32_t>(entry.sqid) << 16);
  PutLe32(bytes + 12,
          entry.cid | (cq.phase ? 1u << 16 : 0u) | static_cast<uint32_t>(entry.status) << 17);
  // One write, so the host never sees the new phase with the old status.
  if (!machine()->memory().Write(cq.memory.EntryAddress(cq.tail, 16), bytes, sizeof(bytes),
                                 Name())) {
    Fatal();
    return;
  }
  cq.tail = (cq.tail + 1) % cq.entries;
  if (cq.tail == 0) cq.phase = !cq.phase;
  completed_.fetch_add(1);
  NoteUnconsumed(cq, out);
  Notify(cq, out);
}

void NvmeController::DrainWaiting(CompletionQueue& cq, Deliveries& out) {
  while (!cq.waiting.empty() && (cq.tail + 1) % cq.entries != cq.head && !fatal_.load()) {
    Completion entry = cq.waiting.front();
    cq.waiting.pop_front();
    Post(cq, entry, out);
  }
}

void NvmeController::RingCompletion(uint16_t qid, uint32_t head, Deliveries& out) {
  std::shared_ptr<CompletionQueue> cq = FindCq(qid);
  if (!cq) {
    AsyncEvent(kEventError, kEventInvalidDoorbellRegister, kLogError);
    return;
  }
  std::lock_guard<std::mutex> guard(cq->lock);
  // The new head must lie between the old head and the tail: the host can only release
  // entries that were posted.
  uint32_t released = (head + cq->entries - cq->head) % cq->entries;
  uint32_t posted = (cq->tail + cq->entries - cq->head) % cq->entries;
  if (head >= cq->entries || released > posted) {
    AsyncEvent(kEventError, kEventInvalidDoorbellValue, kLogError);
    return;
  }
  cq->head = head;
  NoteUnconsumed(*cq, out);
  if (!cq->waiting.empty()) {
    std::weak_ptr<int> life = life_;
    std::weak_ptr<CompletionQueue> weak = cq;
    machine()->events().Schedule(0, [this, life, weak] {
      if (life.expired()) return;
      Deliveries later;
      {
        std::shared_lock<std::shared_mutex> state(state_);
        std::shared_ptr<CompletionQueue> queue = weak.lock();
        if (!queue || FindCq(queue->id) != queue || Removed()) return;
        std::lock_guard<std::mutex> lock(queue->lock);
        DrainWaiting(*queue, later);
      }
      Deliver(later);
    });
  }
}

// ---- Asynchronous events ----

void NvmeController::AsyncEvent(uint8_t type, uint8_t info, uint8_t log_page) {
  {
    std::lock_guard<std::mutex> guard(flight_);
    if (events_waiting_.size() < 16) {
      events_waiting_.push_back(type | static_cast<uint32_t>(info) << 8 |
                                static_cast<uint32_t>(log_page) << 16);
    }
  }
  CompleteEvents();
}

void NvmeController::CompleteEvents() {
  std::vector<Completion> ready;
  {
    std::lock_guard<std::mutex> guard(flight_);
    for (auto event = events_waiting_.begin(); event != events_waiting_.end();) {
      uint8_t type = *event & 7;
      auto request =
          std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.event_request; });
      if (request == held_.end()) break;
      if ((events_masked_ & (1u << type)) != 0) {
        ++event;
        continue;
      }
      // A reported type stays masked until the host reads its log page.
      events_masked_ |= static_cast<uint8_t>(1u << type);
      Completion entry;
      entry.dw0 = *event;
      entry.sqid = 0;
      entry.cid = request->cid;
      ready.push_back(entry);
      held_.erase(request);
      event = events_waiting_.erase(event);
    }
  }
  for (const Completion& entry : ready) Schedule(0, entry, 0);
}

// ---- Interrupts ----

void NvmeController::NoteUnconsumed(CompletionQueue& cq, Deliveries& out) {
  bool now = cq.interrupts && cq.head != cq.tail;
  if (now == cq.unconsumed) return;
  cq.unconsumed = now;
  std::lock_guard<std::mutex> guard(irq_);
  if (now) {
    ++unconsumed_cqs_;
  } else if (unconsumed_cqs_ > 0) {
    --unconsumed_cqs_;
  }
  out.level = true;
}

void NvmeController::Notify(CompletionQueue& cq, Deliveries& out) {
  if (!cq.interrupts) return;
  std::lock_guard<std::mutex> guard(irq_);
  if (!msix_enabled_ || cq.vector >= vectors_.size()) return;  // the pin follows NoteUnconsumed
  VectorState& v = vectors_[cq.vector];
  // Coalescing never delays the admin queue's vector, nor a vector that opted out. An
  // aggregation time of 0 means no delay at all, whatever the threshold says: an interrupt
  // held for entries that may never come would hang the queue.
  bool coalesce = cq.vector != 0 && !v.coalescing_disabled && coalescing_time_ != 0;
  if (coalesce) {
    ++v.aggregated;
    if (v.aggregated <= coalescing_threshold_) {
      if (!v.timer_armed) {
        std::weak_ptr<int> life = life_;
        uint16_t vector = cq.vector;
        v.timer_armed = true;
        v.timer = machine()->events().Schedule(coalescing_time_ * 100'000ull, [this, life, vector] {
          if (life.expired()) return;
          CoalescingTimer(vector);
        });
      }
      return;
    }
  }
  v.aggregated = 0;
  if (v.timer_armed) machine()->events().Cancel(v.timer);
  v.timer_armed = false;
  if (v.masked || msix_function_mask_) {
    v.pending = true;
  } else {
    out.messages.push_back(cq.vector);
  }
}

void NvmeController::CoalescingTimer(uint16_t vector) {
  Deliveries out;
  {
    std::lock_guard<std::mutex> guard(irq_);
    VectorState& v = vectors_[vector];
    v.timer_armed = false;
    if (v.aggregated == 0 || !msix_enabled_) return;
    v.aggregated = 0;
    if (v.masked || msix_function_mask_) {
      v.pending = true;
    } else {
      out.messages.push_back(vector);
    }
  }
  Deliver(out);
}

void NvmeController::ReleasePending(Deliveries& out) {
  if (!msix_enabled_ || msix_function_mask_) return;
  for (size_t i = 0; i < vectors_.size(); ++i) {
    if (vectors_[i].pending && !vectors_[i].masked) {
      vectors_[i].pending = false;
      out.messages.push_back(static_cast<uint32_t>(i));
    }
  }
}

bool NvmeController::PinLevel() const {
  return !msix_enabled_ && !intx_disabled_ && (intms_ & 1) == 0 && unconsumed_cqs_ > 0;
}

void NvmeController::Deliver(Deliveries& out) {
  if (Removed()) return;
  for (uint32_t message : out.messages) SignalMessage(message);
  if (out.level) UpdateLevel();
}

void NvmeController::UpdateLevel() {
  // Only one thread drives the line at a time; the others leave a note, so the line always
  // ends at the level of the latest state even when threads race to update it.
  {
    std::lock_guard<std::mutex> guard(irq_);
    level_dirty_ = true;
    if (level_busy_) return;
    level_busy_ = true;
  }
  for (;;) {
    bool want;
    {
      std::lock_guard<std::mutex> guard(irq_);
      if (!level_dirty_) {
        level_busy_ = false;
        return;
      }
      level_dirty_ = false;
      want = PinLevel();
      if (want == level_) continue;
      level_ = want;
    }
    RaiseLevel(want);
  }
}

uint32_t NvmeController::MsixRead(uint64_t offset) {
  std::lock_guard<std::mutex> guard(irq_);
  if (offset < msix_pba_offset_) {
    uint64_t index = (offset - msix_table_offset_) / 16;
    if (index >= vectors_.size()) return 0;
    const VectorState& v = vectors_[index];
    switch ((offset - msix_table_offset_) % 16 / 4) {
      case 0:
        return v.address_low;
      case 1:
        return v.address_high;
      case 2:
        return v.data;
      default:
        return v.masked ? 1u : 0u;
    }
  }
  uint64_t first = (offset - msix_pba_offset_) / 4 * 32;
  uint32_t bits = 0;
  for (uint64_t i = 0; i < 32 && first + i < vectors_.size(); ++i) {
    if (vectors_[first + i].pending) bits |= 1u << i;
  }
  return bits;
}

void NvmeController::MsixWrite(uint64_t offset, uint32_t value, Deliveries& out) {
  if (offset >= msix_pba_offset_) return;  // the PBA is read-only
  std::lock_guard<std::mutex> guard(irq_);
  uint64_t index = (offset - msix_table_offset_) / 16;
  if (index >= vectors_.size()) return;
  VectorState& v = vectors_[index];
  switch ((offset - msix_table_offset_) % 16 / 4) {
    case 0:
      v.address_low = value & ~3u;
      break;
    case 1:
      v.address_high = value;
      break;
    case 2:
      v.data = value;
      break;
    default:
      v.masked = (value & 1) != 0;
      ReleasePending(out);
      break;
  }
}

// ---- Faults and observations ----

void NvmeController::SetReadyFault(NvmeReadyFault fault) {
  std::unique_lock<std::shared_mutex> guard(state_);
  ready_fault_ = fault;
}

void NvmeController::SetFatalStatus() { fatal_ = true; }

void NvmeController::SetVersion(uint32_t version) { version_ = version; }

void NvmeController::SetLatency(const NvmeLatency& latency) {
  std::unique_lock<std::shared_mutex> guard(state_);
  latency_ = latency;
}

std::vector<NvmeFirmwareCommit> NvmeController::FirmwareCommits() const {
  std::shared_lock<std::shared_mutex> guard(state_);
  return commits_;
}

size_t NvmeController::HeldCommands() const {
  std::lock_guard<std::mutex> guard(flight_);
  return held_.size();
}

}  // namespace sim
