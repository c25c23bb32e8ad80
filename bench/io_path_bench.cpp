// CPU cost of host requests through the core's I/O path: the entry, splitting, routing, the
// generic machines and their completions, over zero-latency in-memory disks that complete
// inside the bus call. Each level (LEGACY, RAID0, RAID1, RAID10) runs 4 KB and 64 KB reads and
// writes; a summary closes the run with each level's cost per request and its ratio to LEGACY.
// Each case is measured five times and the least cost is kept, which is the run that other
// work on the machine disturbed least. Each case runs twice: over disks that move no bytes (a drive's DMA costs the processor
// nothing, so the driver's own work shows alone; the goals are judged here) and over disks that
// copy the data as the DMA would, where a mirrored write also pays one copy per member.
//
// Goals: RAID0 and RAID10 reads within 1.3x of LEGACY's cost per request, mirrored writes
// (RAID1, RAID10) within 2.2x.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_array.h"
#include "core_fixture.h"
#include "io_doubles.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"

namespace {

struct Level {
  const char* name;
  uint32_t level;
  uint32_t spans;
  uint32_t members;
};

const Level kLevels[] = {
    {"LEGACY", KX_LEVEL_LEGACY, 1, 1},
    {"RAID0", KX_LEVEL_MIRROR, 4, 1},
    {"RAID1", KX_LEVEL_MIRROR, 1, 2},
    {"RAID10", KX_LEVEL_MIRROR, 2, 2},
};

using kxbench::kHandle;

constexpr uint64_t kElementSectors = 32768;  // 16 MiB a member
constexpr int kRepetitions = 5;

// Nanoseconds per request, by "level op size".
std::map<std::string, double> results;

// One core with one array over fake disks, and a request block as the miniport hands it.
class Bench {
 public:
  Bench(const Level& level, bool moveData) : fx({.iocs = 256, .buffers = 16}) {
    KX_InitDone = 1;
    KX_CoreRunning = 1;
    device = KX_AllocLogicalDevice(level.spans, level.members, 1, 0);
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = level.level;
    device->first_count = level.spans;
    device->second_count = level.members;
    device->ElementCount = level.spans * level.members;
    device->Id.DeviceHandle.Internal = kHandle;
    device->Capacity = kElementSectors * level.spans;
    KX_SetRaidClass(device);
    uint16_t disk = 10;
    for (uint32_t span = 0; span < level.spans; ++span) {
      for (uint32_t column = 0; column < level.members; ++column) {
        kxbench::AddMember(fx, device, span, column, disk, kElementSectors, moveData);
        disk += 1;
      }
    }
    block = kxbench::InstallArray(fx, device, &request);
    data = std::make_unique<kxtest::HostData>(65536, 4096);
  }

  ~Bench() { kxbench::RemoveArray(device); }

  bool Run(uint32_t flags, uint64_t lba, uint32_t sectors) {
    const bool ok = kxbench::RunRequest(fx, request, *data, flags, lba, sectors);
    return ok;
  }

  kxtest::CoreFixture fx;
  KX_CORE_LOGICAL_DEVICE* device = nullptr;
  std::unique_ptr<uint64_t[]> block;
  KX_IOC* request = nullptr;
  std::unique_ptr<kxtest::HostData> data;
};

void BM_Request(benchmark::State& state, const Level* level, bool write, uint32_t bytes,
                bool moveData) {
  Bench bench(*level, moveData);
  const uint32_t sectors = bytes / 512;
  // The same 4 MiB window of logical data on every level, so that each level's data stays in
  // the caches alike and the path's own cost shows.
  const uint64_t span = 8192 - sectors;
  uint64_t lba = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    if (!bench.Run(write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ, lba, sectors)) {
      state.SkipWithError("a request did not complete with success");
      break;
    }
    // Aligned requests spread over the window, so that every member takes its share.
    lba = (lba + 7 * sectors) % span;
    lba -= lba % sectors;
    requests += 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(requests * bytes));
}

std::string Name(const Level& level, bool write, uint32_t bytes, bool moveData) {
  return std::string(level.name) + (write ? "/write/" : "/read/") + std::to_string(bytes / 1024) +
         "KB" + (moveData ? "/disk-copy" : "");
}

// Each level beside its LEGACY reference, so that a change of the machine's load between them
// weighs little on the ratio.
void Register() {
  for (bool write : {false, true}) {
    for (uint32_t bytes : {4096u, 65536u}) {
      for (bool moveData : {false, true}) {
        for (const Level& level : kLevels) {
          kxbench::RepeatForLeast(
              benchmark::RegisterBenchmark(Name(level, write, bytes, moveData).c_str(), BM_Request,
                                           &level, write, bytes, moveData),
              benchmark::kNanosecond, kRepetitions);
        }
      }
    }
  }
}

void PrintSummary() {
  std::printf(
      "\nSummary: CPU ns per host request, and the ratio to LEGACY's cost; the goals are\n"
      "judged on the driver's own work (disks that move no bytes)\n");
  std::printf("%-8s %-6s %6s %10s %8s  %-18s %12s %8s\n", "level", "op", "size", "ns", "ratio",
              "goal", "ns(copying)", "ratio");
  for (const Level& level : kLevels) {
    for (bool write : {false, true}) {
      for (uint32_t bytes : {4096u, 65536u}) {
        double ratio[2] = {0, 0};
        double ns[2] = {0, 0};
        for (bool moveData : {false, true}) {
          const std::string name = Name(level, write, bytes, moveData);
          const std::string reference = Name(kLevels[0], write, bytes, moveData);
          if (results.count(name) != 0 && results.count(reference) != 0) {
            ns[moveData] = results[name];
            ratio[moveData] = results[name] / results[reference];
          }
        }
        if (ns[0] == 0) {
          continue;
        }
        const bool mirrored = level.members > 1;
        std::string goal = "";
        if (!write && (level.level == KX_LEVEL_MIRROR) && level.spans > 1) {
          goal = ratio[0] <= 1.3 ? "<= 1.3: met" : "<= 1.3: NOT MET";
        } else if (write && mirrored) {
          goal = ratio[0] <= 2.2 ? "<= 2.2: met" : "<= 2.2: NOT MET";
        }
        std::printf("%-8s %-6s %4uKB %10.0f %8.2f  %-18s %12.0f %8.2f\n", level.name,
                    write ? "write" : "read", bytes / 1024, ns[0], ratio[0], goal.c_str(), ns[1],
                    ratio[1]);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kxbench::LeastTimeCollector collector(&results, false);
  return kxbench::RunInterleaved(argc, argv, Register, &collector, PrintSummary);
}
