// NVMe model: the admin command set (Identify, features, queue creation and deletion, log
// pages, Abort, Asynchronous Event Request, firmware download and commit). Runs with the
// controller's state held exclusively.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nvme_defs.h"
#include "sim/nvme_controller.h"

namespace sim {

using namespace nvme;

namespace {

// FNV-style hash whose start value is mixed with the salt, so one string yields a different
// identifier for each salt. IdentifyNamespace salts with the namespace index plus one. The result
// depends on nothing but the text and the salt, so identifiers stay the same as long as serial,
// model and namespace order do.
uint64_t Fnv(const std::string& text, uint64_t salt) {
  uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Smallest n with 2^n >= v, found by counting up from 0: 512 gives 9 and 4096 gives 12, the two
// sizes IdentifyNamespace passes in.
uint8_t Log2(uint32_t v) {
  uint8_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

}  // namespace

// Pushes the stored feature value down to the caches, so the map entry must be written before this
// is called. Namespaces without a store have no cache and are skipped.
void NvmeController::ApplyCacheFeature() {
  bool on = (features_[kVolatileWriteCache] & 1) != 0;
  for (Namespace& ns : namespaces_) {
    if (ns.cache) ns.cache->SetEnabled(on);
  }
}

// Called by the constructor and by Reset. The constructor must build namespaces_ first: it creates
// the caches disabled, and the ApplyCacheFeature call here is what turns them on when the setting
// asks for it.
void NvmeController::ResetFeatures() {
  // The map's keys double as the list of features that the default branch of GetFeatures accepts,
  // so a feature left out below would be answered with Invalid Field there.
  features_.clear();
  features_[kArbitration] = 0;
  features_[kPowerManagement] = 0;
  features_[kTemperatureThreshold] = 0x0157;  // 343 K, the warning temperature
  features_[kErrorRecovery] = 0;
  features_[kVolatileWriteCache] = settings_.volatile_write_cache ? 1 : 0;
  ApplyCacheFeature();
  features_[kInterruptCoalescing] = 0;
  features_[kWriteAtomicity] = 0;
  features_[kAsyncEventConfiguration] = 0;
  // Queue counts are kept 0-based, as the Number of Queues feature reports them: 8 queues are
  // stored as 7. Sanitize keeps max_io_queues at 1 or more, so the subtraction cannot wrap.
  sqs_allocated_ = static_cast<uint16_t>(settings_.max_io_queues - 1);
  cqs_allocated_ = static_cast<uint16_t>(settings_.max_io_queues - 1);
  // LBA Range Type is the one feature that persists across a reset: it describes the data.
}

// Runs one fetched admin command for FetchAdmin, which posts the returned outcome unless its hold
// flag is set. Only DeleteCq needs the deliveries, because it can change the interrupt pin's level
// directly; the other handlers that produce extra completions go through Schedule.
NvmeController::Outcome NvmeController::Admin(const Command& command, Deliveries& out) {
  // Fused operations and SGLs are not offered (FUSES and SGLS are 0).
  if (command.Fuse() != 0 || command.Psdt() != 0) return {kInvalidField};
  switch (command.Opcode()) {
    case kDeleteSq:
      return DeleteSq(command);
    case kCreateSq:
      return CreateSq(command);
    case kGetLogPage:
      return GetLogPage(command);
    case kDeleteCq:
      return DeleteCq(command, out);
    case kCreateCq:
      return CreateCq(command);
    case kIdentify:
      return Identify(command);
    case kAbort:
      return Abort(command);
    case kSetFeatures:
      return SetFeatures(command);
    case kGetFeatures:
      return GetFeatures(command);
    case kAsyncEventRequest:
      return EventRequest(command);
    case kFirmwareCommit:
      return FirmwareCommit(command);
    case kFirmwareDownload:
      return FirmwareDownload(command);
    default:
      return {kInvalidOpcode};
  }
}

// ---- Identify ----

NvmeController::Outcome NvmeController::Identify(const Command& command) {
  uint8_t cns = command.Dword(10) & 0xFF;
  uint32_t nsid = command.Nsid();
  // Zero-filled at the full 4096 bytes, so reserved fields, inactive namespaces and the unused
  // tail of a list read as zeros without further code.
  std::vector<uint8_t> data(4096, 0);
  switch (cns) {
    case 0x00:
      if (nsid == 0 || nsid > namespaces_.size()) return {kInvalidNamespace};
      // An allocated but inactive namespace answers zeros.
      if (namespaces_[nsid - 1].active) IdentifyNamespace(namespaces_[nsid - 1], data.data());
      break;
    case 0x01:
      IdentifyController(data.data());
      break;
    // Lists active namespace IDs greater than the given one. Index i holds ID i + 1, so starting
    // at i = nsid already skips the given ID: with four active namespaces and nsid 2 the list is
    // 3, 4. The cap of 1024 four-byte IDs exactly fills the 4096-byte page.
    case 0x02: {
      if (nsid >= 0xFFFFFFFE) return {kInvalidNamespace};
      size_t n = 0;
      for (size_t i = nsid; i < namespaces_.size() && n < 1024; ++i) {
        if (namespaces_[i].active) PutLe32(data.data() + 4 * n++, static_cast<uint32_t>(i + 1));
      }
      break;
    }
    case 0x03: {
      // Namespace identification descriptors: the EUI64 and NGUID that Identify Namespace
      // reports, as type, length, two reserved bytes and the identifier.
      if (nsid == 0 || nsid > namespaces_.size()) return {kInvalidNamespace};
      if (!namespaces_[nsid - 1].active) break;
      // The identifiers are taken from a scratch Identify Namespace page instead of being computed
      // again, so both answers agree.
      std::vector<uint8_t> ns(4096, 0);
      IdentifyNamespace(namespaces_[nsid - 1], ns.data());
      data[0] = 0x01;
      data[1] = 8;
      std::memcpy(data.data() + 4, ns.data() + 120, 8);
      // The first descriptor takes 4 header bytes and 8 identifier bytes, so the second header
      // starts at 12 and its 16-byte identifier at 16. The zeros from byte 32 on end the list.
      data[12] = 0x02;
      data[13] = 16;
      std::memcpy(data.data() + 16, ns.data() + 104, 16);
      break;
    }
    default:
      return {kInvalidField};
  }
  return {ToHost(command, data.data(), data.size())};
}

// Fills the controller page in place. The buffer must hold 4096 zeroed bytes, since fields that
// are not written here are meant to read as zero.
void NvmeController::IdentifyController(uint8_t* d) {
  PutLe16(d, settings_.vendor_id);
  PutLe16(d + 2, settings_.subsystem_vendor_id);
  PutText(d, 4, 20, settings_.serial);
  PutText(d, 24, 40, settings_.model);
  // The revision of the firmware that is running, not of one waiting in a slot; Reset is what
  // updates it.
  PutText(d, 64, 8, firmware_running_);
  d[72] = 0;  // RAB
  d[76] = 0;  // CMIC: one port, one controller
  d[77] = settings_.mdts;
  PutLe16(d + 78, settings_.controller_id);
  PutLe32(d + 80, version_.load());
  d[111] = 1;                // CNTRLTYPE: I/O controller
  PutLe16(d + 256, 0x0004);  // OACS: firmware download and commit
  d[258] = kAbortLimit;
  d[259] = kEventRequestLimit;
  // Bit 0 marks slot 1 read-only and the slot count starts at bit 1: three slots with a read-only
  // first one give 0x07. FirmwareCommit enforces the same two settings.
  d[260] = static_cast<uint8_t>((settings_.firmware_slot1_read_only ? 1 : 0) |
                                settings_.firmware_slots << 1);
  d[261] = 0x05;  // LPA: health log per namespace, extended Get Log Page data
  // A 0-based count, matching the number of entries RecordError keeps.
  d[262] = kErrorLogEntries - 1;
  d[263] = 0;                // NPSS: one power state
  PutLe16(d + 266, 0x0157);  // WCTEMP
  PutLe16(d + 268, 0x0175);  // CCTEMP
  uint64_t capacity = 0;
  for (const NvmeNamespaceConfig& nc : settings_.namespaces)
    capacity += nc.store ? nc.store->Size() : 0;
  Put128(d + 280, capacity);                                    // TNVMCAP
  d[512] = 0x66;                                                // SQES: 64-byte entries
  d[513] = 0x44;                                                // CQES: 16-byte entries
  PutLe32(d + 516, static_cast<uint32_t>(namespaces_.size()));  // NN
  PutLe16(d + 520, 0x000C);  // ONCS: Dataset Management, Write Zeroes
  PutLe16(d + 522, 0);       // FUSES
  // VWC: present, and Flush accepts the all-namespaces NSID.
  d[525] = settings_.volatile_write_cache ? 0x07 : 0x00;
  d[530] = 1;           // NVSCC
  PutLe32(d + 536, 0);  // SGLS: none
  // Eight hex digits for the two IDs plus the terminating zero.
  char vendor[9];
  std::snprintf(vendor, sizeof(vendor), "%04x%04x", settings_.vendor_id,
                settings_.subsystem_vendor_id);
  std::string nqn =
      "nqn.2014-08.org.nvmexpress:" + std::string(vendor) + settings_.serial + settings_.model;
  // Copies at most 255 bytes, so the 256-byte field keeps at least one zero at its end from the
  // cleared page.
  std::memcpy(d + 768, nqn.data(), std::min<size_t>(nqn.size(), 255));
  // Maximum power in units of 0.01 W: 2500 * 0.01 = 25 W.
  PutLe16(d + 2048, 2500);  // power state 0: 25 W
}

// The argument must be a reference to an element of namespaces_, not to a copy, because its index
// is worked out from its address. That index also selects the configuration, as the constructor
// adds one namespace per configured entry in the same order.
void NvmeController::IdentifyNamespace(const Namespace& ns, uint8_t* d) {
  size_t index = static_cast<size_t>(&ns - namespaces_.data());
  const NvmeNamespaceConfig& nc = settings_.namespaces[index];
  PutLe64(d, ns.blocks);       // NSZE
  PutLe64(d + 8, ns.blocks);   // NCAP
  PutLe64(d + 16, ns.blocks);  // NUSE
  // At least one format is reported even when none is configured, with a default NvmeLbaFormat
  // standing for it, and no more than 16 because the format index below has four bits.
  size_t formats = std::min<size_t>(std::max<size_t>(nc.formats.size(), 1), 16);
  d[25] = static_cast<uint8_t>(formats - 1);                                         // NLBAF
  d[26] = static_cast<uint8_t>((nc.format_index & 0xF) | (ns.extended ? 0x10 : 0));  // FLBAS
  bool metadata = false;
  for (size_t i = 0; i < formats; ++i) {
    NvmeLbaFormat f = i < nc.formats.size() ? nc.formats[i] : NvmeLbaFormat{};
    // Data sizes other than 4096 count as 512, the same rule by which the constructor sets
    // block_size; the two must stay in step or the host would compute wrong block addresses.
    uint32_t size = f.data_size == 4096 ? 4096 : 512;
    // Metadata bytes sit in the low 16 bits and the data size exponent in the bits from 16 up:
    // 4096-byte blocks with 8 metadata bytes give 0x000C0008.
    PutLe32(d + 128 + 4 * i, f.metadata_size | static_cast<uint32_t>(Log2(size)) << 16);
    metadata = metadata || f.metadata_size != 0;
  }
  d[27] = metadata ? 0x03 : 0x00;  // MC: extended and separate metadata
  d[33] = 0x09;  // DLFEAT: deallocated blocks read zeros; Write Zeroes may deallocate
  Put128(d + 48, ns.blocks * ns.block_size);  // NVMCAP
  // The first half of the NGUID equals the EUI64; the second half comes from the model string. The
  // index in the salt keeps namespaces of one controller apart.
  uint64_t id = Fnv(settings_.serial, index + 1);
  PutLe64(d + 104, id);  // NGUID
  PutLe64(d + 112, Fnv(settings_.model, index + 1));
  PutLe64(d + 120, id);  // EUI64
}

// ---- Features ----

NvmeController::Outcome NvmeController::SetFeatures(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint8_t fid = cdw10 & 0xFF;
  uint32_t value = command.Dword(11);
  // Bit 31 asks for the value to survive a reset. It is refused before anything changes, in line
  // with GetFeatures reporting no feature as saveable.
  if ((cdw10 >> 31) != 0) return {kFeatureNotSaveable};
  switch (fid) {
    case kNumberOfQueues: {
      // Once an I/O queue has been created, the allocation stays fixed until a controller reset,
      // even if the queues are deleted again, because only Reset clears this flag.
      if (io_queues_created_) return {kCommandSequenceError};
      uint16_t nsqr = value & 0xFFFF;
      uint16_t ncqr = value >> 16;
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) return {kInvalidField};
      // Both requests are cut to what the controller has, and the host learns the result from
      // dword 0. With four queues configured, a request for eight of each (7 and 7) stores 3 and 3
      // and answers 0x00030003.
      uint16_t most = static_cast<uint16_t>(settings_.max_io_queues - 1);
      sqs_allocated_ = std::min(nsqr, most);
      cqs_allocated_ = std::min(ncqr, most);
      return {kSuccess,
              static_cast<uint32_t>(sqs_allocated_) | static_cast<uint32_t>(cqs_allocated_) << 16};
    }
    case kInterruptCoalescing: {
      // Notify reads these values under irq_ while I/O completions run, so the state lock alone
      // would not cover them. The time counts units of 100 microseconds: 0x0A05 means threshold 5
      // and 1 ms.
      std::lock_guard<std::mutex> guard(irq_);
      coalescing_threshold_ = value & 0xFF;
      coalescing_time_ = (value >> 8) & 0xFF;
      features_[fid] = value & 0xFFFF;
      return {kSuccess};
    }
    case kInterruptVectorConfiguration: {
      uint32_t vector = value & 0xFFFF;
      if (vector >= vectors_.size()) return {kInvalidField};
      // This setting lives in the vector's state and not in features_, which is why GetFeatures
      // has a case of its own for it. Reset clears it.
      std::lock_guard<std::mutex> guard(irq_);
      vectors_[vector].coalescing_disabled = ((value >> 16) & 1) != 0;
      return {kSuccess};
    }
    case kVolatileWriteCache:
      if (!settings_.volatile_write_cache) return {kInvalidField};
      features_[fid] = value & 1;
      ApplyCacheFeature();  // turned off, the cache writes back what it holds
      return {kSuccess};
    case kLbaRangeType: {
      Namespace* ns = FindNamespace(command.Nsid());
      if (ns == nullptr) return {kInvalidNamespace};
      if (!settings_.namespaces[ns - namespaces_.data()].lba_range_type) return {kInvalidField};
      // The count is 0-based in six bits, so 1 to 64 ranges of 64 bytes arrive, at most 4096
      // bytes. GetFeatures relies on that bound when it copies the ranges into its 4096-byte page.
      uint32_t entries = (value & 0x3F) + 1;
      std::vector<uint8_t> ranges(64 * entries);
      uint16_t status = FromHost(command, ranges.data(), ranges.size());
      // The data lands in a local buffer first, so a failed transfer leaves the previous ranges
      // untouched.
      if (status == kSuccess) ns->lba_ranges = std::move(ranges);
      return {status};
    }
    case kPowerManagement:
      if ((value & 0x1F) != 0) return {kInvalidField};  // only power state 0 exists
      features_[fid] = value & 0xFF;
      return {kSuccess};
    case kTemperatureThreshold:
      // Only the composite sensor's over-temperature threshold is kept.
      if (((value >> 16) & 0x3F) == 0) features_[fid] = value & 0xFFFF;
      return {kSuccess};
    case kArbitration:
    case kErrorRecovery:
    case kWriteAtomicity:
    case kAsyncEventConfiguration:
      features_[fid] = value;
      return {kSuccess};
    default:
      return {kInvalidField};
  }
}

NvmeController::Outcome NvmeController::GetFeatures(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint8_t fid = cdw10 & 0xFF;
  // Selects which value is wanted: 0 current, 1 default, 2 saved, 3 capabilities.
  uint8_t select = (cdw10 >> 8) & 0x7;
  if (select == 3) {
    // Capabilities: every feature is changeable, none saveable; LBA Range Type is per namespace.
    if (features_.count(fid) == 0 && fid != kNumberOfQueues && fid != kLbaRangeType &&
        fid != kInterruptVectorConfiguration) {
      return {kInvalidField};
    }
    // Bit 2 means changeable and bit 1 namespace-specific, so LBA Range Type answers 6 and the
    // others 4.
    return {kSuccess, 0x4u | (fid == kLbaRangeType ? 0x2u : 0u)};
  }
  switch (fid) {
    case kNumberOfQueues:
      return {kSuccess,
              static_cast<uint32_t>(sqs_allocated_) | static_cast<uint32_t>(cqs_allocated_) << 16};
    case kLbaRangeType: {
      Namespace* ns = FindNamespace(command.Nsid());
      if (ns == nullptr) return {kInvalidNamespace};
      const NvmeNamespaceConfig& nc = settings_.namespaces[ns - namespaces_.data()];
      if (!nc.lba_range_type) return {kInvalidField};
      std::vector<uint8_t> data(4096, 0);
      uint32_t entries = 1;
      // The host's ranges are returned only as the current value. For the other selections, or
      // when none were set, a single range built from the configuration covers the whole
      // namespace.
      if (!ns->lba_ranges.empty() && select == 0) {
        std::memcpy(data.data(), ns->lba_ranges.data(), ns->lba_ranges.size());
        entries = static_cast<uint32_t>(ns->lba_ranges.size() / 64);
      } else {
        data[0] = nc.lba_range_kind;
        data[1] = nc.lba_range_attributes;
        PutLe64(data.data() + 16, 0);
        PutLe64(data.data() + 24, ns->blocks - 1);  // 0-based
      }
      uint16_t status = ToHost(command, data.data(), data.size());
      // Dword 0 carries the number of ranges 0-based, the same form SetFeatures takes.
      return {status, entries - 1};
    }
    case kVolatileWriteCache:
      if (!settings_.volatile_write_cache) return {kInvalidField};
      return {kSuccess, select == 0 ? features_[fid] : 1u};
    case kInterruptVectorConfiguration: {
      uint32_t vector = command.Dword(11) & 0xFFFF;
      if (vector >= vectors_.size()) return {kInvalidField};
      std::lock_guard<std::mutex> guard(irq_);
      return {kSuccess,
              vector | (vectors_[vector].coalescing_disabled && select == 0 ? 1u << 16 : 0u)};
    }
    default: {
      auto it = features_.find(fid);
      if (it == features_.end()) return {kInvalidField};
      if (select != 0) {
        // Default and saved values are the reset values; nothing is saveable.
        if (fid == kTemperatureThreshold) return {kSuccess, 0x0157};
        return {kSuccess, fid == kVolatileWriteCache ? 1u : 0u};
      }
      return {kSuccess, it->second};
    }
  }
}

// ---- Queues ----

bool NvmeController::MapQueueMemory(const Command& command, uint32_t entries, uint32_t entry_size,
                                    QueueMemory& memory, uint16_t& status) {
  uint32_t page = PageSize();
  memory.page_size = page;
  // PRP1 is the queue's base when it is physically contiguous (PC), else a PRP list pointer to
  // the queue's pages; either way it has no offset into its page.
  uint64_t prp1 = command.Prp1();
  if (prp1 % page != 0) {
    status = kInvalidPrpOffset;
    return false;
  }
  if ((command.Dword(11) & 1) != 0) {
    memory.base = prp1;
    return true;
  }
  // Rounded up to whole pages: 65 entries of 64 bytes are 4160 bytes, which takes two pages of
  // 4096.
  uint64_t pages = (static_cast<uint64_t>(entries) * entry_size + page - 1) / page;
  status = ReadPrpList(prp1, pages, memory.pages);
  if (status != kSuccess) return false;
  for (uint64_t address : memory.pages) {
    if (address % page != 0) {
      status = kInvalidPrpOffset;
      return false;
    }
  }
  return true;
}

NvmeController::Outcome NvmeController::CreateCq(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint32_t cdw11 = command.Dword(11);
  auto qid = static_cast<uint16_t>(cdw10 & 0xFFFF);
  uint32_t qsize = cdw10 >> 16;
  bool contiguous = (cdw11 & 1) != 0;
  bool interrupts = (cdw11 & 2) != 0;
  auto vector = static_cast<uint16_t>(cdw11 >> 16);
  // The allocation is 0-based and I/O queue IDs start at 1, so an allocation of 3 permits IDs 1 to
  // 4. ID 0 is the admin queue, which is set up by Enable instead, and an ID still in use is
  // refused.
  if (qid == 0 || qid > cqs_allocated_ + 1u || qid >= cqs_.size() || cqs_[qid])
    return {kInvalidQueueIdentifier};
  // The size is 0-based. Zero would mean one entry, and a ring with one entry can never hold
  // anything, because Post keeps one slot free to tell full from empty.
  if (qsize == 0 || qsize > settings_.mqes) return {kInvalidQueueSize};
  // The entry size in CC is a power of two: 4 means the 16 bytes that Post writes.
  if (CcIocqes(cc_) != 4 || (!contiguous && settings_.cqr)) return {kInvalidField};
  if (vector >= vectors_.size()) {
    if (machine() != nullptr)
      machine()->ReportViolation(Name(), "completion queue " + std::to_string(qid) +
                                             " created with interrupt vector " +
                                             std::to_string(vector) + ", beyond the " +
                                             std::to_string(vectors_.size()) + " MSI-X provides");
    return {kInvalidInterruptVector};
  }
  auto cq = std::make_shared<CompletionQueue>();
  cq->id = qid;
  cq->entries = qsize + 1;
  cq->interrupts = interrupts;
  cq->vector = vector;
  uint16_t status = kSuccess;
  if (!MapQueueMemory(command, cq->entries, 16, cq->memory, status)) return {status};
  // Published only after the memory is mapped, so a failed creation leaves the ID free for another
  // try.
  cqs_[qid] = cq;
  io_queues_created_ = true;
  return {kSuccess};
}

NvmeController::Outcome NvmeController::CreateSq(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint32_t cdw11 = command.Dword(11);
  auto qid = static_cast<uint16_t>(cdw10 & 0xFFFF);
  uint32_t qsize = cdw10 >> 16;
  bool contiguous = (cdw11 & 1) != 0;
  auto cqid = static_cast<uint16_t>(cdw11 >> 16);
  if (qid == 0 || qid > sqs_allocated_ + 1u || qid >= sqs_.size() || sqs_[qid])
    return {kInvalidQueueIdentifier};
  if (qsize == 0 || qsize > settings_.mqes) return {kInvalidQueueSize};
  // 6 means 2^6 = 64 bytes, the size ReadEntry fetches.
  if (CcIosqes(cc_) != 6 || (!contiguous && settings_.cqr)) return {kInvalidField};
  // The completion queue must exist first. The admin completion queue, ID 0, is refused for I/O
  // submission queues.
  std::shared_ptr<CompletionQueue> cq = cqid == 0 ? nullptr : FindCq(cqid);
  if (!cq) return {kCompletionQueueInvalid};
  auto sq = std::make_shared<SubmissionQueue>();
  sq->id = qid;
  sq->cqid = cqid;
  sq->entries = qsize + 1;
  uint16_t status = kSuccess;
  if (!MapQueueMemory(command, sq->entries, 64, sq->memory, status)) return {status};
  // Counted after the last check that can fail. DeleteCq refuses while the count is nonzero, so an
  // increment left behind by a failed creation would make the completion queue impossible to
  // delete.
  ++cq->submission_queues;
  sqs_[qid] = sq;
  io_queues_created_ = true;
  return {kSuccess};
}

NvmeController::Outcome NvmeController::DeleteSq(const Command& command) {
  auto qid = static_cast<uint16_t>(command.Dword(10) & 0xFFFF);
  // The local pointer keeps the queue alive past the reset of its slot below.
  std::shared_ptr<SubmissionQueue> sq = qid == 0 ? nullptr : FindSq(qid);
  if (!sq) return {kInvalidQueueIdentifier};
  // Every command of the queue completes before the deletion does: decided completions are
  // posted now, ahead of this command's own, and held ones end as aborted.
  std::vector<Completion> now;
  {
    std::lock_guard<std::mutex> guard(flight_);
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->second.entry.sqid == qid) {
        machine()->events().Cancel(it->second.event);
        now.push_back(it->second.entry);
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = held_.begin(); it != held_.end();) {
      // Asynchronous event requests are stored in the same list but belong to no I/O queue, so
      // they stay.
      if (!it->event_request && it->sqid == qid) {
        Completion entry;
        entry.sqid = qid;
        entry.cid = it->cid;
        entry.status = kAbortSqDeleted;
        // Recorded now because the queue is gone by the time the entry is posted; Post then falls
        // back on this value for the submission queue head.
        entry.sqhd = sq->head.load();
        now.push_back(entry);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after the block above has released flight_, since Schedule locks that same mutex and
  // would deadlock inside it.
  for (const Completion& entry : now) Schedule(sq->cqid, entry, 0);
  if (std::shared_ptr<CompletionQueue> cq = FindCq(sq->cqid)) --cq->submission_queues;
  sqs_[qid].reset();
  return {kSuccess};
}

NvmeController::Outcome NvmeController::DeleteCq(const Command& command, Deliveries& out) {
  auto qid = static_cast<uint16_t>(command.Dword(10) & 0xFFFF);
  std::shared_ptr<CompletionQueue> cq = qid == 0 ? nullptr : FindCq(qid);
  if (!cq) return {kInvalidQueueIdentifier};
  // Submission queues have to be deleted first; otherwise their completions would have nowhere to
  // go.
  if (cq->submission_queues != 0) return {kInvalidQueueDeletion};
  {
    std::lock_guard<std::mutex> guard(cq->lock);
    // Entries the host never consumed are treated as consumed. Without this the queue would stay
    // in the count of unconsumed queues after it is gone and hold the interrupt pin asserted.
    cq->head = cq->tail;
    NoteUnconsumed(*cq, out);
  }
  cqs_[qid].reset();
  return {kSuccess};
}

// ---- Log pages ----

void NvmeController::RecordError(uint16_t sqid, uint16_t cid, uint16_t status, uint64_t lba,
                                 uint32_t nsid) {
  // I/O completions record errors while holding the controller's state only shared, so the log and
  // its counter need their own lock.
  std::lock_guard<std::mutex> guard(counters_lock_);
  std::vector<uint8_t> entry(64, 0);
  PutLe64(entry.data(), ++error_count_);
  PutLe16(entry.data() + 8, sqid);
  PutLe16(entry.data() + 10, cid);
  // Shifted by one because bit 0 of the field is the phase tag's place, as in a completion entry.
  PutLe16(entry.data() + 12, static_cast<uint16_t>(status << 1));
  PutLe16(entry.data() + 14, 0xFFFF);  // parameter error location: not given
  PutLe64(entry.data() + 16, lba);
  PutLe32(entry.data() + 24, nsid);
  // Newest first, the order in which ErrorLog copies them out. Dropping the oldest keeps the list
  // within kErrorLogEntries, which is what makes it fit the page GetLogPage allocates.
  error_log_.push_front(std::move(entry));
  if (error_log_.size() > kErrorLogEntries) error_log_.pop_back();
}

void NvmeController::ErrorLog(uint8_t* d) {
  std::lock_guard<std::mutex> guard(counters_lock_);
  size_t i = 0;
  for (const std::vector<uint8_t>& entry : error_log_) std::memcpy(d + 64 * i++, entry.data(), 64);
}

void NvmeController::HealthLog(uint32_t nsid, uint8_t* d) {
  std::lock_guard<std::mutex> guard(counters_lock_);
  // NSID 0 and the all-namespaces value give controller totals. Other values index the array
  // directly, so GetLogPage checks them beforehand.
  const Counters& c = nsid == 0 || nsid == 0xFFFFFFFF ? totals_ : ns_counters_[nsid - 1];
  d[0] = critical_warning_.load();
  PutLe16(d + 1, 313);  // composite temperature, kelvin
  d[3] = 100;           // available spare
  d[4] = 10;            // available spare threshold
  d[5] = 0;             // percentage used
  // Data units are thousands of 512-byte units, rounded up.
  Put128(d + 32, (c.read_bytes + 511'999) / 512'000);
  Put128(d + 48, (c.write_bytes + 511'999) / 512'000);
  Put128(d + 64, c.read_commands);
  Put128(d + 80, c.write_commands);
  Put128(d + 112, 1);  // power cycles
  Put128(d + 160, c.media_errors);
  Put128(d + 176, error_count_);
}

void NvmeController::FirmwareLog(uint8_t* d) {
  // The active slot is in the low bits and the slot for the next reset starts at bit 4: slot 1
  // running with slot 2 to follow gives 0x21.
  d[0] = static_cast<uint8_t>(firmware_active_ | firmware_next_ << 4);  // AFI
  for (size_t slot = 0; slot < firmware_slots_.size(); ++slot) {
    const std::vector<uint8_t>& image = firmware_slots_[slot];
    if (image.empty()) continue;
    std::string revision(image.begin(), image.begin() + std::min<size_t>(8, image.size()));
    // A commit may replace the image in the active slot while the old firmware keeps running, so
    // this slot reports the running revision instead of the one in its image.
    if (slot + 1 == firmware_active_) revision = firmware_running_;
    PutText(d, 8 + 8 * slot, 8, revision);
  }
}

NvmeController::Outcome NvmeController::GetLogPage(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint8_t lid = cdw10 & 0xFF;
  bool retain = ((cdw10 >> 15) & 1) != 0;
  // The dword count is 0-based and split over two command dwords. A low half of 127 with a high
  // half of 0 means 128 dwords, or 512 bytes.
  uint64_t dwords = ((static_cast<uint64_t>(command.Dword(11) & 0xFFFF) << 16) | (cdw10 >> 16)) + 1;
  uint64_t offset = command.Qword(12);
  uint64_t length = dwords * 4;
  // The transfer limit from MDTS, counted in minimum-size pages: mpsmin 0 and mdts 5 give 4096 <<
  // 5 = 128 KiB. With no limit declared, 1 MiB bounds the buffer allocated below.
  uint64_t limit =
      settings_.mdts == 0 ? (1ull << 20) : (4096ull << settings_.mpsmin) << settings_.mdts;
  if (offset % 4 != 0 || length > limit) return {kInvalidField};
  std::vector<uint8_t> page;
  // 0xFF marks a page that is tied to no event type, such as the firmware log.
  uint8_t event_type = 0xFF;
  switch (lid) {
    case kLogError:
      page.assign(64 * kErrorLogEntries, 0);
      ErrorLog(page.data());
      event_type = kEventError;
      break;
    case kLogHealth: {
      uint32_t nsid = command.Nsid();
      if (nsid != 0 && nsid != 0xFFFFFFFF && FindNamespace(nsid) == nullptr)
        return {kInvalidNamespace};
      page.assign(512, 0);
      HealthLog(nsid, page.data());
      event_type = kEventHealth;
      break;
    }
    case kLogFirmware:
      page.assign(512, 0);
      FirmwareLog(page.data());
      break;
    default:
      return {kInvalidLogPage};
  }
  // An offset equal to the size passes and yields zeros only. A larger one must stop here, because
  // the subtraction in the copy below would wrap.
  if (offset > page.size()) return {kInvalidField};
  // Reading past the end of a log returns zeros.
  std::vector<uint8_t> data(length, 0);
  std::memcpy(data.data(), page.data() + offset, std::min<uint64_t>(length, page.size() - offset));
  uint16_t status = ToHost(command, data.data(), data.size());
  // Reading the log re-arms its event type, but only if the data reached the host and it did not
  // ask to retain the event. CompleteEvents then reports an event of that type that was waiting
  // behind the mask; it locks flight_ itself, hence the inner scope.
  if (status == kSuccess && !retain && event_type != 0xFF) {
    {
      std::lock_guard<std::mutex> guard(flight_);
      events_masked_ &= static_cast<uint8_t>(~(1u << event_type));
    }
    CompleteEvents();
  }
  return {status};
}

// ---- Abort and asynchronous events ----

NvmeController::Outcome NvmeController::Abort(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  auto sqid = static_cast<uint16_t>(cdw10 & 0xFFFF);
  auto cid = static_cast<uint16_t>(cdw10 >> 16);
  Completion aborted;
  uint16_t cqid = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(flight_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (!it->event_request && it->sqid == sqid && it->cid == cid) {
        aborted.sqid = sqid;
        aborted.cid = cid;
        aborted.status = kAbortRequested;
        cqid = it->cqid;
        found = true;
        held_.erase(it);
        break;
      }
    }
  }
  if (!found) return {kSuccess, 1};  // dword 0 bit 0: the command was not aborted
  std::shared_ptr<SubmissionQueue> sq = FindSq(sqid);
  aborted.sqhd = sq ? sq->head.load() : 0;
  // The aborted command gets its own completion, separate from the one FetchAdmin posts for the
  // Abort. Scheduling takes flight_, so it waits until the search has released it.
  Schedule(cqid, aborted, 0);
  return {kSuccess, 0};
}

NvmeController::Outcome NvmeController::EventRequest(const Command& command) {
  std::lock_guard<std::mutex> guard(flight_);
  size_t outstanding =
      std::count_if(held_.begin(), held_.end(), [](const Held& h) { return h.event_request; });
  // The limit is 0-based like the value in Identify Controller, so limit + 1 requests may be
  // outstanding; the comparison sees the count before this one is added.
  if (outstanding > kEventRequestLimit) return {kEventLimitExceeded};
  held_.push_back(Held{0, 0, command.Cid(), true});
  Outcome outcome;
  // Keeps FetchAdmin from completing the request now. CompleteEvents uses it up when an event
  // arrives, and FetchAdmin calls that after its loop, so an event already waiting is answered at
  // once.
  outcome.hold = true;
  return outcome;
}

void NvmeController::SetCriticalWarning(uint8_t warning) {
  uint32_t enabled = 0;
  {
    std::shared_lock<std::shared_mutex> guard(state_);
    critical_warning_ = warning;
    auto it = features_.find(kAsyncEventConfiguration);
    if (it != features_.end()) enabled = it->second;
  }
  // Only warnings the host enabled raise an event, though the health log shows the full value
  // either way. Setting the same warning again raises another event.
  uint8_t raised = warning & enabled & 0xFF;
  if (raised == 0) return;
  // Information: 00h reliability, 01h temperature above threshold, 02h spare below threshold.
  uint8_t info = (raised & 0x02) != 0 ? 0x01 : (raised & 0x01) != 0 ? 0x02 : 0x00;
  AsyncEvent(kEventHealth, info, kLogHealth);
}

// ---- Firmware ----

NvmeController::Outcome NvmeController::FirmwareDownload(const Command& command) {
  uint64_t length = (static_cast<uint64_t>(command.Dword(10)) + 1) * 4;
  uint64_t offset = static_cast<uint64_t>(command.Dword(11)) * 4;
  uint64_t limit =
      settings_.mdts == 0 ? (1ull << 20) : (4096ull << settings_.mpsmin) << settings_.mdts;
  // The offset is compared first so that the subtraction after it cannot go below zero.
  if (length > limit || offset > settings_.max_firmware_bytes ||
      length > settings_.max_firmware_bytes - offset) {
    return {kInvalidField};
  }
  // Pieces come in order; offset 0 starts a new image.
  if (offset != 0 && offset < firmware_image_.size()) return {kOverlappingRange};
  // Cleared before the transfer: if the first piece fails to arrive, no image is left to commit.
  if (offset == 0) firmware_image_.clear();
  std::vector<uint8_t> piece(length);
  uint16_t status = FromHost(command, piece.data(), length);
  if (status != kSuccess) return {status};
  // A piece that starts beyond the current end is accepted, and the gap before it is filled with
  // zeros.
  if (firmware_image_.size() < offset + length) firmware_image_.resize(offset + length, 0);
  std::memcpy(firmware_image_.data() + offset, piece.data(), length);
  return {kSuccess};
}

NvmeController::Outcome NvmeController::FirmwareCommit(const Command& command) {
  uint32_t cdw10 = command.Dword(10);
  uint8_t slot = cdw10 & 0x7;
  uint8_t action = (cdw10 >> 3) & 0x7;
  uint8_t slots = static_cast<uint8_t>(firmware_slots_.size());
  // Takes the slot after the active one and wraps at the end: with three slots, active 1 gives 2
  // and active 3 gives 1. Sanitize guarantees at least one slot, so the modulus is not zero.
  if (slot == 0) slot = static_cast<uint8_t>(firmware_active_ % slots + 1);  // controller's choice
  if (slot > slots) return {kInvalidFirmwareSlot};
  switch (action) {
    case 0:  // replace the image in the slot
    case 1:  // replace, and activate at the next reset
      if (slot == 1 && settings_.firmware_slot1_read_only) return {kInvalidFirmwareSlot};
      if (firmware_image_.empty()) return {kInvalidFirmwareImage};
      firmware_slots_[slot - 1] = firmware_image_;
      // Slot and commit history each take their copy before the download buffer is cleared. A
      // further commit then needs a new download.
      commits_.push_back(NvmeFirmwareCommit{slot, action, firmware_image_});
      firmware_image_.clear();
      // Only notes the choice; Reset switches the active slot and the running revision.
      if (action == 1) firmware_next_ = slot;
      return {kSuccess};
    case 2:  // activate the slot's image at the next reset
      if (firmware_slots_[slot - 1].empty()) return {kInvalidFirmwareImage};
      commits_.push_back(NvmeFirmwareCommit{slot, action, {}});
      firmware_next_ = slot;
      return {kSuccess};
    default:  // activation without reset is not offered (FRMW bit 4 is 0)
      return {kInvalidField};
  }
}

}  // namespace sim
