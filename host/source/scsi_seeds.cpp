/*
 * Packs SCSI requests into bytes and saves them as seed files of up to 16 records. Add packs a
 * request with ScsiSeedRecord, appends it to the run held in memory and rewrites that run's file
 * whole, so the file follows each call. FromEnvironment gives null when its environment variable
 * is unset.
 */
#include "host/scsi_seeds.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace host {

std::vector<uint8_t> ScsiSeedRecord(const Request& r, uint8_t core_status) {
  // This cap of 262144 bytes bounds both the stored length and the data copied below.
  const uint32_t length = std::min<uint32_t>(r.length, 256 * 1024);
  const uint8_t direction = uint8_t(((r.flags & SRB_FLAGS_DATA_IN) != 0 ? 1 : 0) |
                                    ((r.flags & SRB_FLAGS_DATA_OUT) != 0 ? 2 : 0));
  const uint8_t cdb_length = uint8_t(std::min<size_t>(r.cdb.size(), 32));
  std::vector<uint8_t> record;
  record.reserve(10 + cdb_length + 2 + length);
  // Path 1 and LUN 2 pack to 1 | 2 << 2 = 9.
  record.push_back(uint8_t((r.address.path & 3) | (r.address.lun & 7) << 2));
  record.push_back(r.address.target);
  record.push_back(r.function);
  record.push_back(direction);
  record.push_back(core_status);
  // Least significant byte first on every host: 512 becomes 0, 2, 0, 0.
  for (int i = 0; i < 4; ++i) record.push_back(uint8_t(length >> (8 * i)));
  record.push_back(cdb_length);
  record.insert(record.end(), r.cdb.begin(), r.cdb.begin() + cdb_length);
  if (r.function == SRB_FUNCTION_POWER) {
    record.push_back(uint8_t(r.power_action));
    record.push_back(uint8_t(r.device_power));
  } else if (r.function == SRB_FUNCTION_PNP) {
    record.push_back(uint8_t(r.pnp_action));
    record.push_back((r.pnp_flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0 ? 1 : 0);
  }
  if ((r.flags & SRB_FLAGS_DATA_OUT) != 0 && r.data != nullptr)
    record.insert(record.end(), r.data, r.data + length);
  return record;
}

ScsiSeedWriter* ScsiSeedWriter::FromEnvironment() {
  static ScsiSeedWriter* writer = [] {
    // Read once, at the first call; later changes to the environment have no effect.
    const char* dir = std::getenv("KX_SCSI_SEED_DIR");
    return dir != nullptr ? new ScsiSeedWriter(dir) : nullptr;
  }();
  return writer;
}

void ScsiSeedWriter::Add(const Request& request) {
  std::vector<uint8_t> record = ScsiSeedRecord(request, 0);
  std::lock_guard<std::mutex> guard(lock_);
  // A run opens with one zero byte, and the number in the file name moves on only when an earlier
  // run exists.
  if (in_run_ == 16 || run_.empty()) {
    runs_ += run_.empty() ? 0 : 1;
    run_ = {0};
    in_run_ = 0;
  }
  run_.insert(run_.end(), record.begin(), record.end());
  in_run_ += 1;
  const std::string path = dir_ + "/host-" + std::to_string(getpid()) + "-" + std::to_string(runs_);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(run_.data(), 1, run_.size(), f);
    std::fclose(f);
  }
}

}  // namespace host
