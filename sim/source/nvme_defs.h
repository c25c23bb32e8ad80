// Private to the NVMe model: register offsets, opcodes and statuses of NVM Express 1.4, and the
// few field helpers its data structures need beyond sim/bytes.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/bytes.h"
#include "sim/nvme_controller.h"

namespace sim::nvme {

// Controller registers (section 3.1).
constexpr uint64_t kCap = 0x00;
constexpr uint64_t kVs = 0x08;
constexpr uint64_t kIntms = 0x0C;
constexpr uint64_t kIntmc = 0x10;
constexpr uint64_t kCc = 0x14;
constexpr uint64_t kCsts = 0x1C;
constexpr uint64_t kNssr = 0x20;
constexpr uint64_t kAqa = 0x24;
constexpr uint64_t kAsq = 0x28;
constexpr uint64_t kAcq = 0x30;
constexpr uint64_t kDoorbells = 0x1000;

constexpr uint32_t kCcEnable = 1u << 0;
constexpr uint32_t kCcWritable = 0x00FFFFF1u;  // EN, CSS, MPS, AMS, SHN, IOSQES, IOCQES
constexpr uint32_t kCstsReady = 1u << 0;
constexpr uint32_t kCstsFatal = 1u << 1;
constexpr uint32_t kCstsShstMask = 3u << 2;
constexpr uint32_t kShstOccurring = 1u << 2;
constexpr uint32_t kShstComplete = 2u << 2;

inline uint32_t CcShn(uint32_t cc) { return (cc >> 14) & 3; }
inline uint32_t CcIosqes(uint32_t cc) { return (cc >> 16) & 0xF; }
inline uint32_t CcIocqes(uint32_t cc) { return (cc >> 20) & 0xF; }

// Admin opcodes (section 5).
enum AdminOpcode : uint8_t {
  kDeleteSq = 0x00,
  kCreateSq = 0x01,
  kGetLogPage = 0x02,
  kDeleteCq = 0x04,
  kCreateCq = 0x05,
  kIdentify = 0x06,
  kAbort = 0x08,
  kSetFeatures = 0x09,
  kGetFeatures = 0x0A,
  kAsyncEventRequest = 0x0C,
  kFirmwareCommit = 0x10,
  kFirmwareDownload = 0x11,
};

// NVM command set opcodes (section 6).
enum IoOpcode : uint8_t {
  kFlush = 0x00,
  kWrite = 0x01,
  kRead = 0x02,
  kWriteZeroes = 0x08,
  kDatasetManagement = 0x09,
};

// Feature identifiers (section 5.21.1).
enum Feature : uint8_t {
  kArbitration = 0x01,
  kPowerManagement = 0x02,
  kLbaRangeType = 0x03,
  kTemperatureThreshold = 0x04,
  kErrorRecovery = 0x05,
  kVolatileWriteCache = 0x06,
  kNumberOfQueues = 0x07,
  kInterruptCoalescing = 0x08,
  kInterruptVectorConfiguration = 0x09,
  kWriteAtomicity = 0x0A,
  kAsyncEventConfiguration = 0x0B,
};

// Log pages (section 5.14.1).
constexpr uint8_t kLogError = 0x01;
constexpr uint8_t kLogHealth = 0x02;
constexpr uint8_t kLogFirmware = 0x03;

// Asynchronous event types (section 5.2).
constexpr uint8_t kEventError = 0;
constexpr uint8_t kEventHealth = 1;
constexpr uint8_t kEventInvalidDoorbellRegister = 0x00;
constexpr uint8_t kEventInvalidDoorbellValue = 0x01;

// Statuses (section 4.6.1.2). A command that would fail again if resubmitted as it stands (a bad
// field, opcode, namespace, range or queue argument, or a medium defect, which stays until the
// blocks are rewritten) carries DNR, so a driver does not retry it; transfer, internal and abort
// errors leave a retry open.
constexpr uint16_t kSuccess = 0;
constexpr uint16_t kInvalidOpcode = NvmeStatus(0, 0x01, true);
constexpr uint16_t kInvalidField = NvmeStatus(0, 0x02, true);
constexpr uint16_t kDataTransferError = NvmeStatus(0, 0x04);
constexpr uint16_t kInternalError = NvmeStatus(0, 0x06);
constexpr uint16_t kAbortRequested = NvmeStatus(0, 0x07);
constexpr uint16_t kAbortSqDeleted = NvmeStatus(0, 0x08);
constexpr uint16_t kInvalidNamespace = NvmeStatus(0, 0x0B, true);
constexpr uint16_t kCommandSequenceError = NvmeStatus(0, 0x0C, true);
constexpr uint16_t kInvalidPrpOffset = NvmeStatus(0, 0x13, true);
constexpr uint16_t kLbaOutOfRange = NvmeStatus(0, 0x80, true);
constexpr uint16_t kCompletionQueueInvalid = NvmeStatus(1, 0x00, true);
constexpr uint16_t kInvalidQueueIdentifier = NvmeStatus(1, 0x01, true);
constexpr uint16_t kInvalidQueueSize = NvmeStatus(1, 0x02, true);
constexpr uint16_t kEventLimitExceeded = NvmeStatus(1, 0x05, true);
constexpr uint16_t kInvalidFirmwareSlot = NvmeStatus(1, 0x06, true);
constexpr uint16_t kInvalidFirmwareImage = NvmeStatus(1, 0x07, true);
constexpr uint16_t kInvalidInterruptVector = NvmeStatus(1, 0x08, true);
constexpr uint16_t kInvalidLogPage = NvmeStatus(1, 0x09, true);
constexpr uint16_t kInvalidQueueDeletion = NvmeStatus(1, 0x0C, true);
constexpr uint16_t kFeatureNotSaveable = NvmeStatus(1, 0x0D, true);
constexpr uint16_t kOverlappingRange = NvmeStatus(1, 0x14, true);
constexpr uint16_t kWriteFault = NvmeStatus(2, 0x80, true);
constexpr uint16_t kUnrecoveredReadError = NvmeStatus(2, 0x81, true);

constexpr uint8_t kAbortLimit = 3;         // ACL, 0-based
constexpr uint8_t kEventRequestLimit = 3;  // AERL, 0-based
constexpr uint32_t kErrorLogEntries = 64;  // ELPE + 1

// A 128-bit counter of the health log from a 64-bit value.
inline void Put128(uint8_t* at, uint64_t v) {
  PutLe64(at, v);
  PutLe64(at + 8, 0);
}
// ASCII fields of identify data: left-justified, padded with spaces, never terminated.
inline void PutText(uint8_t* at, size_t offset, size_t length, const std::string& text) {
  std::memset(at + offset, ' ', length);
  std::memcpy(at + offset, text.data(), std::min(length, text.size()));
}

}  // namespace sim::nvme
