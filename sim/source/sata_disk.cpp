// The SATA disk: ACS command set over a block store. SMART, logs and SCT live in
// sata_disk_logs.cpp.
#include <algorithm>
#include <cstring>

#include "ata_common.h"
#include "dma_access.h"
#include "sim/ata_drive.h"

namespace sim {

namespace {

using namespace ata_common;

// Runs ATA commands against a block store through a volatile cache, keeping the drive's settings,
// its NCQ queue and its injected faults. A command passes through twice. Arrive decides its fate
// on entry (tag, latency, injected failure, refusal) and hands back a ticket; Execute later
// carries it out with that ticket and dispatches to the handlers. Both hold lock_, which guards
// the shared settings, queue bits and error record, so the handlers and the methods ending in
// Locked expect it to be held already. SET FEATURES changes settings_, IDENTIFY reports it, and a
// power-on or reset rebuilds it from the configuration.
enum Command : uint8_t {
  kDataSetManagement = 0x06,
  kReadDmaExt = 0x25,
  kReadLogExt = 0x2F,
  kWriteDmaExt = 0x35,
  kWriteDmaFuaExt = 0x3D,
  kWriteLogExt = 0x3F,
  kWriteUncorrectableExt = 0x45,
  kReadFpdmaQueued = 0x60,
  kWriteFpdmaQueued = 0x61,
  kDownloadMicrocode = 0x92,
  kDownloadMicrocodeDma = 0x93,
  kSmart = 0xB0,
  kReadDma = 0xC8,
  kWriteDma = 0xCA,
  kFlushCache = 0xE7,
  kFlushCacheExt = 0xEA,
  kIdentifyDevice = 0xEC,
  kSetFeatures = 0xEF,
};

constexpr uint64_t kMax28 = 0x0FFFFFFF;
constexpr uint64_t kChunkBytes = 256 * 1024;
constexpr uint16_t kSataSettingsPreservation = 1u << 6;

bool IsQueuedOpcode(uint8_t command) {
  return command == kReadFpdmaQueued || command == kWriteFpdmaQueued;
}

// Logical sectors a read or write command moves (0 for other commands).
uint32_t SectorsOf(const AtaCommand& command) {
  switch (command.command) {
    case kReadDma:
    case kWriteDma:
      return (command.count & 0xFF) == 0 ? 256 : command.count & 0xFF;
    case kReadDmaExt:
    case kWriteDmaExt:
    case kWriteDmaFuaExt:
      return command.count == 0 ? 65536 : command.count;
    case kReadFpdmaQueued:
    case kWriteFpdmaQueued:
      return command.features == 0 ? 65536 : command.features;
    default:
      return 0;
  }
}

// EPC power condition identifiers, in the order of Settings::epc_timers.
int EpcIndex(uint8_t id) {
  switch (id) {
    case 0x00:
      return 0;  // Standby_z
    case 0x01:
      return 1;  // Standby_y
    case 0x81:
      return 2;  // Idle_a
    case 0x82:
      return 3;  // Idle_b
    case 0x83:
      return 4;  // Idle_c
    default:
      return -1;
  }
}

// Timers count tenths of a second, as the factor of 600 per minute in SetEpc shows, so 9000 is 15
// minutes and 1200 is 2 minutes. The order must match EpcIndex.
constexpr std::array<uint16_t, 5> kEpcDefaultTimers = {9000, 6000, 1, 1200, 6000};

// FNV-1a: xor in a byte, then multiply, wrapping modulo 2^64. The cast keeps a char above 0x7F
// from being sign-extended into the upper bits.
uint64_t Fnv(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}

}  // namespace

std::vector<SmartAttribute> DefaultSmartAttributes() {
  return {
      {1, 0x000F, 100, 100, 6, 0},    // raw read error rate
      {5, 0x0033, 100, 100, 10, 0},   // reallocated sectors
      {9, 0x0032, 99, 99, 0, 1000},   // power-on hours
      {12, 0x0032, 100, 100, 0, 10},  // power cycles
      {194, 0x0022, 64, 60, 0, 36},   // temperature
      {197, 0x0012, 100, 100, 0, 0},  // pending sectors
      {199, 0x003E, 200, 200, 0, 0},  // interface CRC errors
  };
}

SataDisk::SataDisk(SataDiskConfig config, std::shared_ptr<BlockStore> store)
    : config_(std::move(config)), store_(std::move(store)) {
  // The sector size must not be zero, since it divides the store size. A trailing partial sector
  // is dropped: 1,000,000 bytes at 512 give 1953 sectors. A configured capacity can shrink the
  // drive but never take it past the end of the store.
  uint32_t sector = config_.logical_sector_size;
  uint64_t fits = store_->Size() / sector;
  capacity_ = config_.capacity == 0 ? fits : std::min(config_.capacity, fits);
  // A derived name has 4 fixed top bits, 24 fixed bits from bit 36 up, and the low 36 bits of the
  // serial's hash, so the same serial gives the same name on every run.
  wwn_ = config_.wwn != 0
             ? config_.wwn
             : 0x5000000000000000ull | (0x0A1B2Cull << 36) | (Fnv(config_.serial) & 0xFFFFFFFFFull);
  host_logs_.assign(32, std::vector<uint8_t>(16 * 512, 0));
  attributes_ = config_.smart_attributes;
  firmware_ = config_.firmware;
  selective_log_[0] = 1;
  SealPage(selective_log_.data());
  // The cache must exist before PowerOnLocked runs: ApplyCacheSetting skips a null cache, so in
  // the reverse order the configured write cache setting would not reach it.
  cache_ = std::make_shared<VolatileCache>(store_, config_.logical_sector_size, false);
  PowerOnLocked();
}

// The cache follows the drive's write cache setting; turning it off writes back what it holds.
void SataDisk::ApplyCacheSetting() {
  if (cache_) cache_->SetEnabled(settings_.write_cache);
}

void SataDisk::PowerLoss() {
  std::lock_guard<std::mutex> guard(lock_);
  cache_->PowerLoss(faults_);
}

size_t SataDisk::UnflushedWrites() const { return cache_->Held(); }

// These are the values by which a host recognises a plain ATA device, as opposed to a packet
// device, after a reset.
AtaTaskFile SataDisk::Signature() const {
  AtaTaskFile signature;
  signature.status = ata::kStatusDrdy | ata::kStatusDsc;
  signature.error = 0x01;  // diagnostic code: no error
  signature.count = 1;
  signature.lba = 1;
  return signature;
}

void SataDisk::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  queued_ = 0;
  ncq_error_ = NcqError{};
  // Without software settings preservation a COMRESET takes the power-on settings back.
  if ((settings_.sata_enabled & kSataSettingsPreservation) == 0) PowerOnLocked();
}

// Drops the queue and any pending NCQ error but keeps the settings in every case, unlike Reset.
void SataDisk::SoftReset() {
  std::lock_guard<std::mutex> guard(lock_);
  queued_ = 0;
  ncq_error_ = NcqError{};
}

void SataDisk::PowerOn() {
  std::lock_guard<std::mutex> guard(lock_);
  cache_->PowerOn();
  PowerOnLocked();
}

// Builds a fresh Settings and replaces the old one whole, so a field not set here returns to its
// default. The caller holds lock_, except in the constructor, where no other thread can know the
// object yet.
void SataDisk::PowerOnLocked() {
  Settings s;
  s.write_cache = config_.write_cache && config_.write_cache_enabled;
  s.look_ahead = config_.look_ahead;
  // SMART and attribute autosave keep their state across power cycles; the rest is volatile.
  s.smart = powered_ ? settings_.smart : config_.smart && config_.smart_enabled;
  // Until powered_ is set, the values come from the configuration; afterwards they come from
  // settings_. A host that turned SMART off therefore still finds it off after a power cycle. This
  // must be read before settings_ is overwritten below.
  s.autosave = powered_ ? settings_.autosave : true;
  powered_ = true;
  s.apm_level = config_.apm ? config_.apm_level : 0;
  s.aam_level = !config_.aam             ? 0
                : config_.aam_level != 0 ? config_.aam_level
                                         : config_.aam_recommended;
  s.service_interrupt = config_.service_interrupt;
  // The mask keeps a feature from starting enabled when the drive does not report it as supported.
  s.sata_enabled = config_.sata_features_enabled & config_.sata_features;
  s.epc_timers = kEpcDefaultTimers;
  settings_ = s;
  queued_ = 0;
  ncq_error_ = NcqError{};
  // Has to follow the assignment to settings_, which is where ApplyCacheSetting reads the write
  // cache flag.
  ApplyCacheSetting();
}

AtaTaskFile SataDisk::Good() const {
  AtaTaskFile out;
  out.status = ata::kStatusDrdy | ata::kStatusDsc;
  return out;
}

AtaTaskFile SataDisk::Error(uint8_t error, uint64_t lba) {
  AtaTaskFile out;
  out.status = ata::kStatusDrdy | ata::kStatusDsc | ata::kStatusErr;
  out.error = error;
  out.lba = lba;
  return out;
}

// A fault's code carries the status in its high byte and the error register in its low byte;
// zero parts take the defaults.
AtaTaskFile SataDisk::FaultOutput(uint16_t code, uint8_t default_error, uint64_t lba) const {
  AtaTaskFile out = Error(default_error, lba);
  if ((code >> 8) != 0) out.status = static_cast<uint8_t>(code >> 8) | ata::kStatusErr;
  if ((code & 0xFF) != 0) out.error = static_cast<uint8_t>(code);
  return out;
}

// Records the failure and drops every held tag. While pending is set, ArriveLocked refuses further
// queued commands; Reset, SoftReset and PowerOnLocked clear the record. For queued commands the
// callers pass FEATURES as count, since that is where the sector count sits.
void SataDisk::EnterNcqError(bool non_queued, uint8_t tag, const AtaTaskFile& output,
                             uint16_t count) {
  ncq_error_.pending = true;
  ncq_error_.non_queued = non_queued;
  ncq_error_.tag = tag;
  ncq_error_.output = output;
  ncq_error_.count = count;
  queued_ = 0;
}

AtaTicket SataDisk::Arrive(const AtaCommand& command) {
  std::lock_guard<std::mutex> guard(lock_);
  return ArriveLocked(command);
}

AtaTicket SataDisk::ArriveLocked(const AtaCommand& command) {
  // The observer runs with lock_ held, so it must not call back into a method that takes the lock.
  // It sees every arriving command, including those refused further down.
  if (observer_) observer_(command);
  AtaTicket ticket;
  // Asked once for each arrival, before the queue checks, so a command that ends up refused still
  // counts towards the fault plan.
  auto [action, code] = faults_.OnCommand();
  ticket.hang = action == FaultAction::kHang;
  ticket.fail = action == FaultAction::kFail;
  ticket.fail_code = code;
  uint64_t sectors = SectorsOf(command);
  // Commands that move no sectors cost only the fixed part. The time is computed here but not
  // waited for.
  ticket.latency = config_.command_latency + sectors * config_.sector_latency;
  if (command.command == kReadFpdmaQueued || command.command == kReadDmaExt) {
    // The image's pages are fetched while the commands queued before this one run.
    const uint64_t lba = command.lba & 0xFFFFFFFFFFFFull;
    // Comparing against capacity_ - lba avoids the overflow that lba + sectors could cause, and
    // the test before it keeps the subtraction from wrapping. A range that does not fit gets no
    // hint; ReadWrite reports the error later.
    if (store_ != nullptr && lba < capacity_ && sectors <= capacity_ - lba)
      store_->WillRead(lba * config_.logical_sector_size, sectors * config_.logical_sector_size);
  }

  // With a queue depth of zero, the queued opcodes fall through as ordinary commands, and Execute
  // aborts them in its default case.
  if (IsQueuedOpcode(command.command) && config_.ncq_depth > 0) {
    // The tag is in COUNT bits 7:3, so a count of 0x28 is tag 5. The mask limits it to 31, which
    // keeps the shift into the 32 queue bits valid.
    uint8_t tag = static_cast<uint8_t>((command.count >> 3) & 0x1F);
    bool bad_tag = tag >= config_.ncq_depth || (queued_ & (1u << tag)) != 0;
    if (ncq_error_.pending || bad_tag) {
      // Queued commands are refused while an error is pending; a tag that is out of range or
      // already held is itself an error that drops the whole queue.
      ticket.reject = true;
      ticket.rejected = Error(ata::kErrorAbrt);
      if (!ncq_error_.pending) {
        // Must be read before EnterNcqError, which clears queued_. If an error is already pending,
        // this block is skipped, so the record keeps describing the first failure.
        ticket.abort_queued = queued_ != 0;
        EnterNcqError(false, tag, ticket.rejected, command.features);
      }
      return ticket;
    }
    queued_ |= 1u << tag;
    ticket.queued = true;
    return ticket;
  }
  // With nothing held, a non-queued command goes through even while an NCQ error is pending.
  if (queued_ != 0) {
    // A non-queued command while queued ones are held aborts them all and itself.
    ticket.reject = true;
    ticket.rejected = Error(ata::kErrorAbrt);
    ticket.abort_queued = true;
    EnterNcqError(true, 0, ticket.rejected, command.count);
  }
  return ticket;
}

// Acts on the ticket's queued and fail fields; hang, reject and latency are not looked at here and
// are left to the caller. The lock is held for the whole command, so commands run one at a time.
AtaResult SataDisk::Execute(const AtaCommand& command, const AtaTicket& ticket,
                            const uint8_t* /*packet*/, AtaTransfer& transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ticket.queued) {
    uint8_t tag = static_cast<uint8_t>((command.count >> 3) & 0x1F);
    // The tag is released whether the command succeeds or fails, so the host can use it again. If
    // an NCQ error has already emptied the queue, clearing the bit changes nothing.
    queued_ &= ~(1u << tag);
    if (ticket.fail) {
      AtaTaskFile out = FaultOutput(ticket.fail_code, ata::kErrorAbrt, command.lba);
      EnterNcqError(false, tag, out, command.features);
      return {AtaProtocol::kQueued, out};
    }
    AtaResult result = ReadWrite(command, ticket, transfer);
    if (result.output.status & ata::kStatusErr) {
      EnterNcqError(false, tag, result.output, command.features);
    }
    return result;
  }
  switch (command.command) {
    case kReadDma:
    case kWriteDma:
    case kReadDmaExt:
    case kWriteDmaExt:
    case kWriteDmaFuaExt:
      break;
    default:
      // Keeps the first 1024 commands other than reads and writes and ignores later ones. It comes
      // before the injected failure so that a command made to fail is still recorded; queued
      // commands have returned above.
      if (commands_.size() < 1024) commands_.push_back(command);
  }
  if (ticket.fail) {
    // An injected failure ends the command before any data moves, so it is reported as non-data
    // even for commands that would transfer some.
    return {AtaProtocol::kNonData, FaultOutput(ticket.fail_code, ata::kErrorAbrt, command.lba)};
  }
  switch (command.command) {
    case kIdentifyDevice:
      return IdentifyDevice(transfer);
    case kReadDma:
    case kWriteDma:
    case kReadDmaExt:
    case kWriteDmaExt:
    case kWriteDmaFuaExt:
      return ReadWrite(command, ticket, transfer);
    case kFlushCache:
    case kFlushCacheExt:
      // Counted before the result is known, so a flush that fails in the cache counts too, while
      // one ended by an injected failure does not.
      ++flushes_;
      return {AtaProtocol::kNonData, cache_->Flush() ? Good() : Error(ata::kErrorAbrt)};
    case kDataSetManagement:
      return Trim(command, transfer);
    case kSetFeatures:
      return SetFeatures(command);
    case kSmart:
      return Smart(command, transfer);
    case kReadLogExt:
    case kWriteLogExt: {
      // The log address is LBA bits 7:0. The page number is split, with its low byte in bits 15:8
      // and its high byte in bits 39:32: LBA 0x0100000230 is log 0x30, page 0x0102.
      uint8_t address = static_cast<uint8_t>(command.lba);
      uint32_t page = static_cast<uint32_t>((command.lba >> 8) & 0xFF) |
                      static_cast<uint32_t>((command.lba >> 32) & 0xFF) << 8;
      if (command.command == kReadLogExt) {
        return ReadLog(address, page, command.count, true, transfer);
      }
      return WriteLog(address, page, command.count, true, transfer);
    }
    case kWriteUncorrectableExt:
      return WriteUncorrectable(command);
    case kDownloadMicrocode:
    case kDownloadMicrocodeDma:
      return DownloadMicrocode(command, transfer);
    default:
      return {AtaProtocol::kNonData, Error(ata::kErrorAbrt)};
  }
}

namespace {

// The spans cut to their first `length` bytes.
void KeepSpans(std::vector<Span>* spans, uint64_t length) {
  size_t i = 0;
  for (; i < spans->size() && length > 0; ++i) {
    if ((*spans)[i].length > length) (*spans)[i].length = length;
    length -= (*spans)[i].length;
  }
  spans->resize(i);
}

}  // namespace

// Checks the whole range first, then moves it in chunks, stopping at the first failure. Chunks
// finished before a failure stay written or delivered. Each chunk goes directly between cache and
// host memory if the transfer can supply spans, and otherwise through a bounce buffer.
AtaResult SataDisk::ReadWrite(const AtaCommand& command, const AtaTicket& ticket,
                              AtaTransfer& transfer) {
  bool write = command.command == kWriteDma || command.command == kWriteDmaExt ||
               command.command == kWriteDmaFuaExt || command.command == kWriteFpdmaQueued;
  // Forced unit access (ACS-4 7.64, 13.6.10: the FUA bit of the device field of WRITE FPDMA
  // QUEUED): the data is on the medium before the command completes.
  bool fua = command.command == kWriteDmaFuaExt ||
             (command.command == kWriteFpdmaQueued && (command.device & 0x80) != 0);
  AtaProtocol protocol = ticket.queued ? AtaProtocol::kQueued : AtaProtocol::kDma;
  uint64_t lba = command.lba & 0xFFFFFFFFFFFFull;
  uint64_t limit = capacity_;
  if (command.command == kReadDma || command.command == kWriteDma) {
    // 28-bit commands address LBA only in LBA mode; CHS is not kept by this drive.
    if ((command.device & 0x40) == 0) return {protocol, Error(ata::kErrorAbrt)};
    // The top four address bits come from the device field: LBA 0x123456 with device 0x41
    // addresses sector 0x1123456.
    lba = (lba & 0xFFFFFF) | static_cast<uint64_t>(command.device & 0x0F) << 24;
    // Words 60-61 bound them: LBA 0FFFFFFFh itself is beyond their reach.
    limit = std::min<uint64_t>(limit, kMax28);
  }
  uint64_t count = SectorsOf(command);
  // Nothing has moved yet when this fails. With a limit of 1000, LBA 990 and 11 sectors are
  // refused because only 10 remain; testing lba first keeps the subtraction from wrapping.
  if (lba >= limit || count > limit - lba) return {protocol, Error(ata::kErrorIdnf, lba)};

  const uint64_t sector = config_.logical_sector_size;
  // 512 sectors of 512 bytes or 64 of 4096. The minimum of 1 keeps the loop advancing if a sector
  // is larger than a chunk. A transfer of 1200 sectors of 512 bytes runs as 512, 512 and 176.
  const uint64_t per_chunk = std::max<uint64_t>(1, kChunkBytes / sector);
  std::vector<uint8_t> buffer;
  // A member reused from command to command so its storage is not allocated each time; lock_ keeps
  // two commands from sharing it.
  std::vector<Span>& spans = spans_;
  uint64_t done = 0;
  while (done < count) {
    uint64_t n = std::min(count - done, per_chunk);
    uint64_t at = lba + done;
    uint64_t bytes = n * sector;
    // Straight between the image and the host's buffers where they lie in mapped memory; a
    // write's data is taken from the host before the faults it heals are looked at, as below.
    std::optional<std::pair<uint64_t, uint16_t>> bad;
    uint64_t good = n;
    bool direct;
    spans.clear();
    if (write) {
      direct = transfer.TakeSpans(bytes, false, &spans);
      if (direct) {
        bad = faults_.CheckRange(at, n, true);
        // Sectors ahead of the faulty one are still stored: with a chunk at 1000 and a fault at
        // 1003, good is 3, the spans are cut to three sectors, and the fault is then reported at
        // 1003.
        good = bad ? bad->first - at : n;
        KeepSpans(&spans, good * sector);
      }
    } else {
      bad = faults_.CheckRange(at, n, false);
      good = bad ? bad->first - at : n;
      // Spans are requested only for the sectors before a fault, so the host's memory past that
      // point is not touched.
      direct = good > 0 && transfer.TakeSpans(good * sector, true, &spans);
    }
    if (direct) {
      bool moved = true;
      DmaBegin();
      // An empty chunk part implies that bad is set, because n is at least 1, so the fault is
      // returned below without calling the cache.
      if (good == 0)
        moved = true;
      else if (!write)
        moved = cache_->ReadSpans(at * sector, spans.data(), spans.size());
      else if (fua)
        moved = cache_->WriteThroughSpans(at * sector, spans.data(), spans.size());
      else
        moved = cache_->WriteSpans(at * sector, spans.data(), spans.size());
      // No return may come between DmaBegin and this call, so the outcome is kept in moved and
      // tested afterwards.
      DmaEnd();
      // The cache reports only success or failure, so the address given is the start of the chunk
      // rather than the exact sector.
      if (!moved) return {protocol, Error(write ? ata::kErrorAbrt : ata::kErrorUnc, at)};
      if (bad)
        return {protocol,
                FaultOutput(bad->second, write ? ata::kErrorAbrt : ata::kErrorUnc, bad->first)};
      done += n;
      continue;
    }
    // Allocated at the first chunk that needs it and sized for the largest chunk of the command,
    // so later chunks fit without resizing.
    if (buffer.empty()) buffer.resize(std::min(count, per_chunk) * sector);
    if (write) {
      // Data is fetched before the fault check, so a failed transfer leaves the faults of this
      // range unhealed and the medium unchanged.
      if (!transfer.FromHost(buffer.data(), bytes)) return {protocol, Error(ata::kErrorAbrt, at)};
      auto bad = faults_.CheckRange(at, n, true);
      uint64_t good = bad ? bad->first - at : n;
      bool stored =
          good == 0 || (fua ? cache_->WriteThrough(at * sector, buffer.data(), good * sector)
                            : cache_->Write(at * sector, buffer.data(), good * sector));
      if (!stored) {
        return {protocol, Error(ata::kErrorAbrt, at)};
      }
      if (bad) return {protocol, FaultOutput(bad->second, ata::kErrorAbrt, bad->first)};
    } else {
      auto bad = faults_.CheckRange(at, n, false);
      uint64_t good = bad ? bad->first - at : n;
      if (good > 0) {
        if (!cache_->Read(at * sector, buffer.data(), good * sector)) {
          return {protocol, Error(ata::kErrorUnc, at)};
        }
        if (!transfer.ToHost(buffer.data(), good * sector)) {
          return {protocol, Error(ata::kErrorAbrt, at)};
        }
      }
      if (bad) return {protocol, FaultOutput(bad->second, ata::kErrorUnc, bad->first)};
    }
    done += n;
  }
  return {protocol, Good()};
}

// Takes the lock for outside callers. Code already running under Execute must use IdentifyLocked,
// because lock_ cannot be taken twice by one thread.
std::array<uint16_t, 256> SataDisk::Identify() const {
  std::lock_guard<std::mutex> guard(lock_);
  return IdentifyLocked();
}

std::array<uint16_t, 256> SataDisk::IdentifyLocked() const {
  std::array<uint16_t, 256> w{};
  const Settings& s = settings_;
  const bool ncq = config_.ncq_depth > 0;
  w[0] = 0x0040;
  w[1] = 16383;
  w[2] = 0xC837;  // no SET FEATURES spin-up needed, IDENTIFY complete
  w[3] = 16;
  w[6] = 63;
  PutString(w, 10, 10, config_.serial);
  PutString(w, 23, 4, firmware_);
  PutString(w, 27, 20, config_.model);
  w[47] = 0x8000;
  w[48] = 0x4000;
  w[49] = 0x2F00;  // standby timer, IORDY, LBA, DMA
  w[50] = 0x4000;
  w[53] = 0x0006;  // words 64-70 and 88 valid
  // A drive beyond the 28-bit range reports 0x0FFFFFFF here, the same bound ReadWrite applies to
  // the 28-bit commands; words 100-103 carry the full capacity.
  uint64_t cap28 = std::min(capacity_, kMax28);
  w[60] = static_cast<uint16_t>(cap28);
  w[61] = static_cast<uint16_t>(cap28 >> 16);
  // The low bits list the supported modes and the high byte marks the selected one: mode 2 gives
  // 0x0407. A mode of 0xFF marks none, which is how SetFeatures deselects this family when an
  // Ultra DMA mode is chosen, and the reverse for word 88.
  w[63] = 0x0007 | (s.mwdma_mode <= 2 ? 0x0100 << s.mwdma_mode : 0);
  w[64] = 0x0003;
  w[65] = w[66] = w[67] = w[68] = 0x0078;
  w[69] = 0x0100 | (config_.trim ? 0x4020 : 0);  // DOWNLOAD MICROCODE DMA; trimmed reads zero
  // Stored as depth minus one, so 32 tags are reported as 31.
  w[75] = ncq ? static_cast<uint16_t>(config_.ncq_depth - 1) : 0;
  uint16_t gens = 0;
  // Sets one bit for each generation up to the configured one, with 3 as the ceiling: generation 3
  // gives 0x0E.
  for (uint8_t g = 1; g <= config_.sata_generation && g <= 3; ++g) gens |= 1u << g;
  w[76] = static_cast<uint16_t>(gens | (ncq ? 0x0100 : 0) | 0x0200);
  w[77] = static_cast<uint16_t>((std::min<uint8_t>(config_.sata_generation, 3) & 7) << 1);
  w[78] = config_.sata_features;
  w[79] = s.sata_enabled;
  w[80] = 0x07F0;
  // Words 82-84 say what the drive supports and come from the configuration; words 85-86 say what
  // is enabled now and come from the settings. A new feature that can be switched needs both.
  w[82] = 0x0008 | (config_.smart ? 0x0001 : 0) | (config_.write_cache ? 0x0020 : 0) |
          (config_.look_ahead ? 0x0040 : 0) |
          (config_.service_interrupt ? 0x0100 : 0);  // power management is mandatory
  w[83] =
      0x7401 | (config_.aam ? 0x0200 : 0) | (config_.apm ? 0x0008 : 0) | (config_.cfa ? 0x0004 : 0);
  w[84] = 0x4160 | (config_.smart ? 0x0003 : 0);  // bit 6: WRITE DMA FUA EXT
  w[85] = 0x0008 | (s.smart ? 0x0001 : 0) | (s.write_cache ? 0x0020 : 0) |
          (s.look_ahead ? 0x0040 : 0) | (s.service_interrupt ? 0x0100 : 0);
  // Word 86 bit 2 copies word 83 bit 2: the CFA feature set is enabled whenever supported.
  w[86] = 0xB401 | (s.aam_level != 0 ? 0x0200 : 0) | (s.apm_level != 0 ? 0x0008 : 0) |
          (config_.cfa ? 0x0004 : 0);
  w[87] = w[84];
  w[88] = 0x007F | (s.udma_mode <= 6 ? 0x0100 << s.udma_mode : 0);
  w[91] = s.apm_level;
  w[94] = static_cast<uint16_t>(config_.aam ? (config_.aam_recommended << 8 | s.aam_level) : 0);
  for (int i = 0; i < 4; ++i) w[100 + i] = static_cast<uint16_t>(capacity_ >> (16 * i));
  w[105] = config_.trim ? config_.trim_max_blocks : 0;
  uint32_t logical = config_.logical_sector_size;
  uint32_t physical = config_.physical_sector_size == 0 ? logical : config_.physical_sector_size;
  w[106] = 0x4000;
  if (logical > 512) w[106] |= 0x1000;
  // Bits 3:0 hold the power of two of logical sectors per physical sector. With 512 and 4096 bytes
  // the ratio is 8, log2 is 3 and the word becomes 0x6003.
  if (physical > logical) {
    uint32_t ratio = physical / logical;
    uint16_t log2 = 0;
    while ((1u << log2) < ratio) ++log2;
    w[106] |= 0x2000 | log2;
  }
  // The name is stored with its most significant word first, unlike the capacity in words 100-103,
  // which starts with the least significant.
  for (int i = 0; i < 4; ++i) w[108 + i] = static_cast<uint16_t>(wwn_ >> (48 - 16 * i));
  if (logical > 512) {
    // The sector size is given in 16-bit words, low half first: 4096 bytes are reported as 2048.
    w[117] = static_cast<uint16_t>(logical / 2);
    w[118] = static_cast<uint16_t>((logical / 2) >> 16);
  }
  w[119] = 0x4004 | (config_.epc ? 0x0080 : 0);  // WRITE UNCORRECTABLE EXT, EPC
  w[120] = 0x4004 | (s.epc ? 0x0080 : 0);
  w[168] = config_.form_factor & 0x0F;
  w[169] = config_.trim ? 0x0001 : 0;
  w[206] = 0x0009;  // SCT command transport with error recovery control
  w[209] = 0x4000;
  w[217] = config_.rotation_rate;
  w[222] = 0x103F;
  SealIdentify(w);
  // Runs last, after the page is sealed, so whatever it writes goes to the host unchanged. It also
  // runs under lock_.
  if (config_.identify_override) config_.identify_override(w);
  return w;
}

AtaResult SataDisk::IdentifyDevice(AtaTransfer& transfer) {
  auto bytes = ToBytes(IdentifyLocked());
  if (!transfer.ToHost(bytes.data(), bytes.size())) {
    return {AtaProtocol::kPioIn, Error(ata::kErrorAbrt)};
  }
  return {AtaProtocol::kPioIn, Good()};
}

AtaResult SataDisk::Trim(const AtaCommand& command, AtaTransfer& transfer) {
  const AtaProtocol protocol = AtaProtocol::kDma;
  if (!config_.trim || (command.features & 0x01) == 0 || command.count == 0 ||
      command.count > config_.trim_max_blocks) {
    return {protocol, Error(ata::kErrorAbrt)};
  }
  // COUNT is in 512-byte blocks whatever the logical sector size, and each block holds 64 entries
  // of 8 bytes.
  std::vector<uint8_t> ranges(static_cast<size_t>(command.count) * 512);
  if (!transfer.FromHost(ranges.data(), ranges.size())) return {protocol, Error(ata::kErrorAbrt)};
  // Every entry is checked before any range is dropped, so a bad list changes nothing.
  struct Range {
    uint64_t lba;
    uint64_t length;
  };
  std::vector<Range> list;
  for (size_t at = 0; at + 8 <= ranges.size(); at += 8) {
    // The low 48 bits are the first sector and the high 16 the length: 0x0008000000001000 drops 8
    // sectors from 0x1000. Entries of length zero are unused slots and are skipped, whatever their
    // address.
    uint64_t entry = GetLe64(&ranges[at]);
    uint64_t lba = entry & 0xFFFFFFFFFFFFull;
    uint64_t length = entry >> 48;
    if (length == 0) continue;
    if (lba >= capacity_ || length > capacity_ - lba)
      return {protocol, Error(ata::kErrorAbrt, lba)};
    list.push_back({lba, length});
  }
  const uint64_t sector = config_.logical_sector_size;
  for (const Range& range : list) {
    faults_.CheckRange(range.lba, range.length, true);  // a trimmed sector is no longer pending
    // A failure here ends the command, but ranges already discarded stay discarded.
    if (!cache_->Discard(range.lba * sector, range.length * sector)) {
      return {protocol, Error(ata::kErrorAbrt, range.lba)};
    }
  }
  return {protocol, Good()};
}

// Enable and disable codes share a case, and the code itself then gives the new state. Each
// feature is refused if the configuration lacks it, so IDENTIFY cannot show something enabled that
// it does not report as supported.
AtaResult SataDisk::SetFeatures(const AtaCommand& command) {
  const AtaProtocol protocol = AtaProtocol::kNonData;
  const AtaResult abort{protocol, Error(ata::kErrorAbrt)};
  const uint8_t value = static_cast<uint8_t>(command.count);
  Settings& s = settings_;
  switch (command.features & 0xFF) {
    case 0x02:
    case 0x82:
      if (!config_.write_cache) return abort;
      s.write_cache = (command.features & 0xFF) == 0x02;
      ApplyCacheSetting();
      break;
    case 0xAA:
    case 0x55:
      if (!config_.look_ahead) return abort;
      s.look_ahead = (command.features & 0xFF) == 0xAA;
      break;
    case 0x03:  // transfer mode
      if (value <= 0x01) {
        s.pio_mode = 2;
      } else if (value >= 0x08 && value <= 0x0C) {
        s.pio_mode = value - 0x08;
      } else if (value >= 0x20 && value <= 0x22) {
        s.mwdma_mode = value - 0x20;
        // One DMA mode is selected at a time, so choosing a multiword mode clears the Ultra one
        // and the reverse. Value 0x45 selects Ultra DMA mode 5.
        s.udma_mode = 0xFF;
      } else if (value >= 0x40 && value <= 0x46) {
        s.udma_mode = value - 0x40;
        s.mwdma_mode = 0xFF;
      } else {
        return abort;
      }
      break;
    case 0x05:
      // Zero is refused because an apm_level of 0 means off in the settings and in IDENTIFY word
      // 86; code 0x85 is the way to turn it off.
      if (!config_.apm || value == 0x00 || value == 0xFF) return abort;
      s.apm_level = value;
      s.epc = false;  // APM and EPC exclude each other
      break;
    case 0x85:
      if (!config_.apm) return abort;
      s.apm_level = 0;
      break;
    case 0x42:
      if (!config_.aam || value < 0x80 || value == 0xFF) return abort;
      s.aam_level = value;
      break;
    case 0xC2:
      if (!config_.aam) return abort;
      s.aam_level = 0;
      break;
    case 0x10:
    case 0x90: {
      // SATA features: 1 non-zero buffer offsets, 2 DMA setup auto-activate, 3 device-initiated
      // power management, 4 in-order data delivery, 6 software settings preservation.
      if (value == 0 || value > 15) return abort;
      uint16_t bit = static_cast<uint16_t>(1u << value);
      if ((config_.sata_features & bit) == 0) return abort;
      if ((command.features & 0xFF) == 0x10) {
        s.sata_enabled |= bit;
      } else {
        s.sata_enabled &= static_cast<uint16_t>(~bit);
      }
      break;
    }
    case 0x4A:
      return SetEpc(command);
    case 0x01:
    case 0x81:
      // 8-bit PIO transfers, which only the CFA feature set defines.
      if (!config_.cfa) return abort;
      s.cfa_8bit = (command.features & 0xFF) == 0x01;
      break;
    case 0x5E:
    case 0xDE:
      if (!config_.service_interrupt) return abort;
      s.service_interrupt = (command.features & 0xFF) == 0x5E;
      break;
    default:
      return abort;
  }
  return {protocol, Good()};
}

// Extended power conditions: the subcommand is in LBA bits 3:0, the power condition in COUNT.
AtaResult SataDisk::SetEpc(const AtaCommand& command) {
  const AtaProtocol protocol = AtaProtocol::kNonData;
  const AtaResult abort{protocol, Error(ata::kErrorAbrt)};
  if (!config_.epc) return abort;
  Settings& s = settings_;
  const uint8_t subcommand = command.lba & 0x0F;
  const uint8_t id = static_cast<uint8_t>(command.count);
  // Enabling is the one subcommand accepted while EPC is off. It clears the APM level, just as
  // setting an APM level switches EPC off.
  if (subcommand == 4) {
    s.epc = true;
    s.apm_level = 0;
    return {protocol, Good()};
  }
  if (!s.epc) return abort;
  std::vector<int> targets;
  if (subcommand <= 3) {
    // 0xFF addresses all five power conditions at once. The numbers are positions in the timer
    // arrays, as returned by EpcIndex.
    if (id == 0xFF) {
      targets = {0, 1, 2, 3, 4};
    } else if (EpcIndex(id) >= 0) {
      targets = {EpcIndex(id)};
    } else if (subcommand != 0) {
      return abort;
    }
  }
  switch (subcommand) {
    case 0:  // restore the default settings
      s.epc_timers = kEpcDefaultTimers;
      s.epc_timer_enabled = {};
      break;
    case 1:  // go to a power condition: nothing to model beyond accepting it
      if (targets.size() != 1) return abort;
      break;
    case 2: {  // set power condition timer: bits 23:8 timer, bit 7 minutes, bit 5 enable
      uint32_t timer = static_cast<uint32_t>((command.lba >> 8) & 0xFFFF);
      // Minutes become tenths of a second: 5 gives 3000. The product fits in 32 bits, but the
      // stored timer has 16, so 109 minutes (65400) is accepted and 110 (66000) is refused before
      // any timer changes.
      if (command.lba & 0x80) timer *= 600;
      if (timer > 0xFFFF) return abort;
      for (int i : targets) {
        s.epc_timers[i] = static_cast<uint16_t>(timer);
        s.epc_timer_enabled[i] = (command.lba & 0x20) != 0;
      }
      break;
    }
    case 3:  // set power condition state
      for (int i : targets) s.epc_timer_enabled[i] = (command.lba & 0x20) != 0;
      break;
    case 5:
      s.epc = false;
      break;
    default:
      return abort;
  }
  return {protocol, Good()};
}

// Stores no data: the range is added to faults_, which ReadWrite consults through CheckRange. The
// four accepted variants are treated alike here.
AtaResult SataDisk::WriteUncorrectable(const AtaCommand& command) {
  const AtaProtocol protocol = AtaProtocol::kNonData;
  switch (command.features & 0xFF) {
    case 0x55:  // pseudo-uncorrectable, logged
    case 0x5A:  // pseudo-uncorrectable, not logged
    case 0xA5:  // flagged, logged
    case 0xAA:  // flagged, not logged
      break;
    default:
      return {protocol, Error(ata::kErrorAbrt)};
  }
  uint64_t lba = command.lba & 0xFFFFFFFFFFFFull;
  uint64_t count = command.count == 0 ? 65536 : command.count;
  if (lba >= capacity_ || count > capacity_ - lba) return {protocol, Error(ata::kErrorIdnf, lba)};
  faults_.AddMedium({lba, count, true, 0});
  return {protocol, Good()};
}

AtaResult SataDisk::DownloadMicrocode(const AtaCommand& command, AtaTransfer& transfer) {
  AtaProtocol protocol =
      command.command == kDownloadMicrocode ? AtaProtocol::kPioOut : AtaProtocol::kDma;
  // Only the whole-image subcommand (7, download and save) is offered (IDENTIFY word 119 bit 4
  // stays clear).
  uint32_t blocks = (command.count & 0xFF) | static_cast<uint32_t>(command.lba & 0xFF) << 8;
  if ((command.features & 0xFF) != 0x07 || blocks == 0) return {protocol, Error(ata::kErrorAbrt)};
  std::vector<uint8_t> image(static_cast<size_t>(blocks) * 512);
  if (!transfer.FromHost(image.data(), image.size())) return {protocol, Error(ata::kErrorAbrt)};
  // The image is kept as received and not interpreted. A configured replacement revision takes
  // effect at once and appears in the next IDENTIFY, without a reset.
  downloads_.push_back(std::move(image));
  if (!config_.firmware_after_download.empty()) firmware_ = config_.firmware_after_download;
  return {protocol, Good()};
}

// Updates the first attribute with this id; worst can only fall, so going from 100 to 90 and back
// to 100 leaves it at 90. An unknown id is appended with zero flags and threshold, and its worst
// starts at the given value.
void SataDisk::SetSmartAttribute(uint8_t id, uint8_t value, uint64_t raw) {
  std::lock_guard<std::mutex> guard(lock_);
  for (SmartAttribute& attribute : attributes_) {
    if (attribute.id == id) {
      attribute.value = value;
      attribute.worst = std::min(attribute.worst, value);
      attribute.raw = raw;
      return;
    }
  }
  attributes_.push_back({id, 0x0000, value, value, 0, raw});
}

std::vector<std::vector<uint8_t>> SataDisk::MicrocodeDownloads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return downloads_;
}

bool SataDisk::WriteCacheEnabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return settings_.write_cache;
}

uint16_t SataDisk::ReadRecoveryTimer() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erc_read_;
}

uint16_t SataDisk::WriteRecoveryTimer() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erc_write_;
}

// Returns a copy made under the lock, so the caller can read it while the drive goes on running
// commands.
std::vector<AtaCommand> SataDisk::Commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

void SataDisk::SetCommandObserver(CommandObserver observer) {
  std::lock_guard<std::mutex> guard(lock_);
  observer_ = std::move(observer);
}

uint64_t SataDisk::FlushCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flushes_;
}

}  // namespace sim
