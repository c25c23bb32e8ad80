// Seeds for the miniport's SCSI fuzz target (tests/fuzz/scsi_fuzz.cpp): requests written in the
// record form the target reads, by the tests that send them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/port_driver.h"

namespace host {

// One request as the target's record: u8 path and LUN, u8 target, u8 function, u8 direction,
// u8 the core's answer (0 success, else 1 + its index in the target's table), u32 length (at most
// 256 KiB), u8 CDB length and the CDB, the power or PnP action, then the bytes sent.
std::vector<uint8_t> ScsiSeedRecord(const Request& request, uint8_t core_status);

// With KX_SCSI_SEED_DIR set, every request a computer's port driver is given is written there:
// runs of up to 16 consecutive requests of the process (the most the target reads of one input),
// each run a file led by the target's machine choice 0, rewritten as it grows.
class ScsiSeedWriter {
 public:
  // The process's writer, or null when the variable is not set.
  static ScsiSeedWriter* FromEnvironment();
  void Add(const Request& request);

 private:
  explicit ScsiSeedWriter(std::string dir) : dir_(std::move(dir)) {}
  std::mutex lock_;
  std::string dir_;
  std::vector<uint8_t> run_;
  uint32_t in_run_ = 0;
  uint32_t runs_ = 0;
};

}  // namespace host
