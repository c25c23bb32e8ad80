// The SATA disk's SMART feature set, its logs (SMART and general-purpose) and SCT commands.
#include <algorithm>
#include <cstring>

#include "ata_common.h"
#include "sim/ata_drive.h"

namespace sim {

namespace {

using namespace ata_common;

// The host-written range runs from 80h to 9Fh, 32 addresses, and LogPage and WriteLog turn an
// address into an index of host_logs_ by subtracting kLogHostFirst.
enum LogAddress : uint8_t {
  kLogDirectory = 0x00,
  kLogSummaryError = 0x01,
  kLogComprehensiveErrorExt = 0x03,
  kLogSelfTest = 0x06,
  kLogSelfTestExt = 0x07,
  kLogSelectiveSelfTest = 0x09,
  kLogNcqError = 0x10,
  kLogHostFirst = 0x80,
  kLogHostLast = 0x9F,
  kLogSct = 0xE0,
};

// Each host log must hold 16 * 512 = 8192 bytes: the page checks in ReadLog and WriteLog use this
// count, and the copies that follow rely on them.
constexpr uint32_t kHostLogPages = 16;
constexpr uint16_t kSmartSignature = 0xC24F;  // LBA high:mid of every SMART command
constexpr uint8_t kSmartExceededMid = 0xF4;
constexpr uint8_t kSmartExceededHigh = 0x2C;

}  // namespace

// An attribute counts when bit 0 of its flags is set and its threshold is not zero. Reaching the
// threshold is enough: with a threshold of 36, a value of 36 trips it and 37 does not.
bool SataDisk::ThresholdExceeded() const {
  for (const SmartAttribute& a : attributes_) {
    if ((a.flags & 0x0001) != 0 && a.threshold != 0 && a.value <= a.threshold) return true;
  }
  return false;
}

std::array<uint8_t, 512> SataDisk::SmartData() const {
  std::array<uint8_t, 512> d{};
  PutLe16(&d[0], 0x0010);
  // Thirty entries of 12 bytes from offset 2 end at byte 361, right before the off-line status at
  // 362, so attributes past the thirtieth are left out.
  for (size_t i = 0; i < attributes_.size() && i < 30; ++i) {
    uint8_t* e = &d[2 + 12 * i];
    const SmartAttribute& a = attributes_[i];
    e[0] = a.id;
    PutLe16(e + 1, a.flags);
    e[3] = a.value;
    e[4] = a.worst;
    // The low 48 bits of the raw value, least significant byte first, at bytes 5 to 10 of the
    // entry; byte 11 stays zero.
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<uint8_t>(a.raw >> (8 * b));
  }
  d[362] = offline_status_;
  d[363] = self_test_status_;
  PutLe16(&d[364], config_.offline_collection_seconds);
  d[367] = 0x7B;             // off-line immediate, read scanning, self-tests, conveyance, selective
  PutLe16(&d[368], 0x0003);  // saves before power saving; attribute autosave
  d[370] = 0x01;             // error logging
  d[372] = config_.short_self_test_minutes;
  d[373] = config_.extended_self_test_minutes;
  d[374] = config_.conveyance_self_test_minutes;
  PutLe16(&d[375], config_.extended_self_test_minutes);
  SealPage(d.data());
  return d;
}

// Keeps the entry order of SmartData, so entry i describes the same attribute in both pages.
std::array<uint8_t, 512> SataDisk::SmartThresholds() const {
  std::array<uint8_t, 512> d{};
  PutLe16(&d[0], 0x0010);
  for (size_t i = 0; i < attributes_.size() && i < 30; ++i) {
    d[2 + 12 * i] = attributes_[i].id;
    d[3 + 12 * i] = attributes_[i].threshold;
  }
  SealPage(d.data());
  return d;
}

// Every SMART subcommand comes in through FEATURES with the signature in LBA bits 23:8. That
// leaves LBA bits 7:0 free to carry the off-line function or the log address.
AtaResult SataDisk::Smart(const AtaCommand& command, AtaTransfer& transfer) {
  const AtaResult abort{AtaProtocol::kNonData, Error(ata::kErrorAbrt)};
  if (!config_.smart || ((command.lba >> 8) & 0xFFFF) != kSmartSignature) return abort;
  const uint8_t subcommand = static_cast<uint8_t>(command.features);
  // While SMART is off only ENABLE (D8h) gets through; otherwise the host could not turn it on
  // again.
  if (!settings_.smart && subcommand != 0xD8) return abort;
  switch (subcommand) {
    case 0xD0:    // READ DATA
    case 0xD1: {  // READ ATTRIBUTE THRESHOLDS
      auto data = subcommand == 0xD0 ? SmartData() : SmartThresholds();
      if (!transfer.ToHost(data.data(), data.size())) return abort;
      return {AtaProtocol::kPioIn, Good()};
    }
    case 0xD2:  // ENABLE/DISABLE ATTRIBUTE AUTOSAVE
      // Any count other than F1h or 00h aborts and leaves the setting as it was.
      if ((command.count & 0xFF) == 0xF1) {
        settings_.autosave = true;
      } else if ((command.count & 0xFF) == 0x00) {
        settings_.autosave = false;
      } else {
        return abort;
      }
      return {AtaProtocol::kNonData, Good()};
    case 0xD4:
      return ExecuteOffline(static_cast<uint8_t>(command.lba));
    case 0xD5:
      // This path has no page number, so it starts at page 0, and the page count is the low byte
      // of COUNT. A count of zero is rejected by ReadLog.
      return ReadLog(static_cast<uint8_t>(command.lba), 0, command.count & 0xFF, false, transfer);
    case 0xD6:
      return WriteLog(static_cast<uint8_t>(command.lba), 0, command.count & 0xFF, false, transfer);
    case 0xD8:
    case 0xD9:
      settings_.smart = subcommand == 0xD8;
      return {AtaProtocol::kNonData, Good()};
    case 0xDA: {  // RETURN STATUS: the verdict is in LBA mid and high
      AtaTaskFile out = Good();
      bool exceeded = ThresholdExceeded();
      uint64_t mid = exceeded ? kSmartExceededMid : (kSmartSignature & 0xFF);
      uint64_t high = exceeded ? kSmartExceededHigh : (kSmartSignature >> 8);
      // The low LBA byte is echoed. With 00h there, a healthy disk answers LBA C24F00h and one
      // past a threshold answers 2CF400h.
      out.lba = (command.lba & 0xFF) | mid << 8 | high << 16;
      return {AtaProtocol::kNonData, out};
    }
    default:
      return abort;
  }
}

// Whichever self-test is asked for, the check covers the whole medium and is over before the
// command returns. The outcome is kept in self_test_status_ for SmartData and in self_tests_ for
// the self-test logs.
AtaResult SataDisk::ExecuteOffline(uint8_t subcommand) {
  const AtaProtocol protocol = AtaProtocol::kNonData;
  switch (subcommand) {
    case 0x00:                 // off-line data collection
      offline_status_ = 0x02;  // completed without error
      return {protocol, Good()};
    case 0x7F:  // abort a self-test: none runs on, since tests finish at once
      return {protocol, Good()};
    case 0x01:  // short, extended, conveyance, selective; off-line (0x0n) or captive (0x8n)
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
      break;
    default:
      return {protocol, Error(ata::kErrorAbrt)};
  }
  // Self-tests run to completion at once; a read scan finds the medium faults of the plan.
  auto bad = faults_.CheckRange(0, capacity_, false);
  // The low nibble is the share of the test still to run, zero here because the test has ended.
  self_test_status_ = bad ? 0x70 : 0x00;  // 7 = completed, read element failed
  uint16_t hours = 0;
  for (const SmartAttribute& a : attributes_) {
    // Attribute 9 is the power-on hours. The log entry has 16 bits for it, so a raw value of 70000
    // is stored as 4464; without the attribute the entry says 0.
    if (a.id == 9) hours = static_cast<uint16_t>(a.raw);
  }
  // Appending keeps the results oldest first, the order PutSelfTests relies on to pick the newest
  // ones.
  self_tests_.push_back({subcommand, self_test_status_, hours, bad ? bad->first : 0});
  // Bit 7 of the subcommand marks a captive test. An off-line test that fails still returns good
  // status, and the host learns of the failure from the status byte or the log.
  if (bad && (subcommand & 0x80) != 0) {
    // A captive self-test that failed ends with the threshold-exceeded signature.
    AtaTaskFile out = Error(ata::kErrorAbrt);
    // For the captive short test (81h) this gives LBA 2CF481h.
    out.lba = static_cast<uint64_t>(kSmartExceededHigh) << 16 | kSmartExceededMid << 8 | subcommand;
    return {protocol, out};
  }
  return {protocol, Good()};
}

// Decides which logs exist for SMART access (general false) and for general-purpose access
// (general true). Zero means absent: ReadLog and WriteLog then abort, and the directory shows the
// same number.
uint32_t SataDisk::LogPages(uint8_t address, bool general) const {
  switch (address) {
    case kLogDirectory:
    case kLogSelectiveSelfTest:
    case kLogSct:
      return 1;
    case kLogSummaryError:
    case kLogSelfTest:
      return general ? 0 : 1;
    case kLogComprehensiveErrorExt:
    case kLogSelfTestExt:
      return general ? 1 : 0;
    case kLogNcqError:
      // The whole && chain is the condition of the ?: here, so the log needs general-purpose
      // access, a queue and the configuration switch together.
      return general && config_.ncq_depth > 0 && config_.ncq_error_log ? 1 : 0;
    default:
      return address >= kLogHostFirst && address <= kLogHostLast ? kHostLogPages : 0;
  }
}

// The newest self-test results, `room` descriptors of `stride` bytes at most, the failing LBA in
// `lba_bytes` bytes; returns how many were written.
size_t SataDisk::PutSelfTests(uint8_t* at, size_t room, size_t stride, int lba_bytes) const {
  // With 25 results and room for 21, first is 4 and results 4 to 24 are written. The newest is
  // thus the last descriptor, and the returned count doubles as its number counted from one.
  size_t first = self_tests_.size() > room ? self_tests_.size() - room : 0;
  for (size_t i = first; i < self_tests_.size(); ++i) {
    uint8_t* e = at + stride * (i - first);
    e[0] = self_tests_[i].subcommand;
    e[1] = self_tests_[i].status;
    PutLe16(e + 2, self_tests_[i].hours);
    // Byte 4 is skipped and stays zero. With four bytes the low 32 bits of the failing LBA are
    // kept; the extended log passes six.
    for (int b = 0; b < lba_bytes; ++b)
      e[5 + b] = static_cast<uint8_t>(self_tests_[i].failing_lba >> (8 * b));
  }
  return self_tests_.size() - first;
}

// Does no range check of its own: ReadLog must have compared the page with LogPages first. The
// page number matters for host logs alone, as the others have a single page.
std::vector<uint8_t> SataDisk::LogPage(uint8_t address, uint32_t page, bool general) const {
  std::vector<uint8_t> d(512, 0);
  if (address >= kLogHostFirst && address <= kLogHostLast) {
    const auto& log = host_logs_[address - kLogHostFirst];
    std::memcpy(d.data(), log.data() + page * 512, 512);
    return d;
  }
  switch (address) {
    case kLogDirectory:
      PutLe16(&d[0], 0x0001);
      // Entry 0 holds the version word, so the loop starts at address 1. Entry a sits at byte 2 *
      // a: log 80h is at offset 256 and reads 16 pages.
      for (uint32_t a = 1; a < 256; ++a) {
        uint32_t pages = LogPages(static_cast<uint8_t>(a), general);
        if (general) {
          PutLe16(&d[2 * a], static_cast<uint16_t>(pages));
        } else {
          d[2 * a] = static_cast<uint8_t>(pages);
        }
      }
      return d;
    case kLogSummaryError:
    case kLogComprehensiveErrorExt:
      d[0] = 1;  // version; no errors recorded
      break;
    case kLogSelfTest:
      PutLe16(&d[0], 0x0001);
      // 21 descriptors of 24 bytes from offset 2 end at byte 505, short of the index at 508. The
      // index is zero when no test has run.
      d[508] = static_cast<uint8_t>(PutSelfTests(&d[2], 21, 24, 4));
      break;
    case kLogSelfTestExt:
      d[0] = 1;
      PutLe16(&d[2], static_cast<uint16_t>(PutSelfTests(&d[4], 19, 26, 6)));
      break;
    case kLogSelectiveSelfTest:
      // Goes back as stored, without SealPage: WriteLog takes this page only if its bytes already
      // sum to zero.
      std::memcpy(d.data(), selective_log_.data(), 512);
      return d;
    case kLogNcqError:
      if (ncq_error_.pending) {
        const AtaTaskFile& out = ncq_error_.output;
        // Bit 7 says the failed command was not a queued one, and then no tag is given; otherwise
        // the tag fills bits 4:0.
        d[0] = ncq_error_.non_queued ? 0x80 : (ncq_error_.tag & 0x1F);
        d[2] = out.status;
        d[3] = out.error;
        // The LBA is split around the device byte at 7: for 123456789ABCh, bytes 4 to 6 are BC 9A
        // 78 and bytes 8 to 10 are 56 34 12.
        d[4] = static_cast<uint8_t>(out.lba);
        d[5] = static_cast<uint8_t>(out.lba >> 8);
        d[6] = static_cast<uint8_t>(out.lba >> 16);
        d[7] = 0x40;
        d[8] = static_cast<uint8_t>(out.lba >> 24);
        d[9] = static_cast<uint8_t>(out.lba >> 32);
        d[10] = static_cast<uint8_t>(out.lba >> 40);
        PutLe16(&d[12], ncq_error_.count);
      }
      break;
    case kLogSct: {  // SCT status
      PutLe16(&d[0], 0x0003);
      PutLe16(&d[2], 0x0001);
      PutLe16(&d[4], 0x0001);
      // These three words repeat the outcome of the latest SctCommand, including one that was
      // rejected.
      PutLe16(&d[14], sct_status_code_);
      PutLe16(&d[16], sct_last_action_);
      PutLe16(&d[18], sct_last_function_);
      for (const SmartAttribute& a : attributes_) {
        // Attribute 194 is the temperature; the low byte of its raw value is the current reading.
        if (a.id == 194) d[200] = static_cast<uint8_t>(a.raw);
      }
      return d;
    }
    default:
      break;
  }
  SealPage(d.data());
  return d;
}

AtaResult SataDisk::ReadLog(uint8_t address, uint32_t page, uint32_t count, bool general,
                            AtaTransfer& transfer) {
  uint32_t pages = LogPages(address, general);
  // Testing page >= pages first keeps pages - page from wrapping below zero. Of 16 pages, page 14
  // with count 2 passes and count 3 aborts.
  if (count == 0 || page >= pages || count > pages - page) {
    return {AtaProtocol::kNonData, Error(ata::kErrorAbrt)};
  }
  for (uint32_t p = page; p < page + count; ++p) {
    std::vector<uint8_t> data = LogPage(address, p, general);
    if (!transfer.ToHost(data.data(), data.size())) {
      return {AtaProtocol::kNonData, Error(ata::kErrorAbrt)};
    }
  }
  // Reading the NCQ command error log is what lets the device take queued commands again.
  if (address == kLogNcqError) ncq_error_ = NcqError{};
  return {AtaProtocol::kPioIn, Good()};
}

// The host may write its own logs, the selective self-test log and the SCT command page. The data
// is fetched whole into a buffer first, so a failed transfer changes no log.
AtaResult SataDisk::WriteLog(uint8_t address, uint32_t page, uint32_t count, bool general,
                             AtaTransfer& transfer) {
  const AtaResult abort{AtaProtocol::kNonData, Error(ata::kErrorAbrt)};
  bool host = address >= kLogHostFirst && address <= kLogHostLast;
  if (!host && address != kLogSelectiveSelfTest && address != kLogSct) return abort;
  uint32_t pages = LogPages(address, general);
  if (count == 0 || page >= pages || count > pages - page) return abort;
  std::vector<uint8_t> data(static_cast<size_t>(count) * 512);
  if (!transfer.FromHost(data.data(), data.size())) return abort;
  // LogPages gives this log one page, so the request is exactly 512 bytes, enough for the fixed
  // offsets SctCommand reads.
  if (address == kLogSct) return SctCommand(data, AtaProtocol::kPioOut);
  if (address == kLogSelectiveSelfTest) {
    // The sum is taken modulo 256: bytes adding up to 200h pass, and 1FFh aborts with the old log
    // kept.
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) return abort;
    std::memcpy(selective_log_.data(), data.data(), 512);
  } else {
    std::memcpy(host_logs_[address - kLogHostFirst].data() + page * 512, data.data(), data.size());
  }
  return {AtaProtocol::kPioOut, Good()};
}

// SCT command transport (the key page written to log E0h). Only error recovery control is
// offered; the outcome is also kept for the SCT status page.
AtaResult SataDisk::SctCommand(const std::vector<uint8_t>& request, AtaProtocol protocol) {
  // The request must hold at least 8 bytes. Action and function are recorded before any check, so
  // the status page also names a command that was refused.
  const uint16_t action = GetLe16(&request[0]);
  const uint16_t function = GetLe16(&request[2]);
  sct_last_action_ = action;
  sct_last_function_ = function;
  constexpr uint16_t kErrorRecoveryControl = 3;
  if (action != kErrorRecoveryControl) {
    sct_status_code_ = 0x0004;  // unsupported action code
    return {protocol, Error(ata::kErrorAbrt)};
  }
  const uint16_t selection = GetLe16(&request[4]);
  if (selection != 1 && selection != 2) {
    sct_status_code_ = 0x0003;  // invalid selection
    return {protocol, Error(ata::kErrorAbrt)};
  }
  // A reference, so that setting a new value stores straight into the member the selection picked:
  // 1 for reads, 2 for writes.
  uint16_t& timer = selection == 1 ? erc_read_ : erc_write_;
  AtaTaskFile out = Good();
  if (function == 1) {  // set new value
    timer = GetLe16(&request[6]);
  } else if (function == 2) {  // return current value: bits 7:0 in COUNT, 15:8 in LBA 7:0
    // A timer of 1234h comes back as 34h in COUNT and 12h in the LBA.
    out.count = static_cast<uint8_t>(timer);
    out.lba = timer >> 8;
  } else {
    sct_status_code_ = 0x0002;  // invalid function code
    return {protocol, Error(ata::kErrorAbrt)};
  }
  sct_status_code_ = 0;
  return {protocol, out};
}

}  // namespace sim
