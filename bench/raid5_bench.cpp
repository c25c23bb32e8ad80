// RAID5 data rates through the core over zero-latency in-memory disks: full-stripe writes and
// stripe reads on 4- and 8-member sets, each as a ratio to memcpy of the same bytes, and the CPU
// time of a 4 KB read-modify-write. Each case runs over disks that move no bytes (a drive's DMA
// costs the processor nothing, so the driver's own work shows alone: the copy of the host data
// into the core's buffers and the parity; the goal is judged here) and over disks that copy the
// data as the DMA would, where each rate also pays one copy per member transfer.
//
// The reference is memcpy of the request's own host bytes into a buffer of that size (the
// data, not its parity), timed three ways. Apart: the requests over and over, and memcpy over
// and over in a run of its own, each with its buffers warm and the caches to itself. Alone:
// batches of requests and batches of memcpys in turn, each batch warm in its own caches and
// timed moments after the other, so that the shared machine's changing load weighs on the two
// alike. Paired: every request followed by one memcpy, so that each one's cache footprint
// weighs on the other too. The goal is judged against the fastest of the three. Run with
// --benchmark_repetitions=N (and --benchmark_enable_random_interleaving=true) for medians.
//
// Goal: full-stripe writes at 50% or more of the memcpy rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_array.h"
#include "core_fixture.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"

namespace {

using kxbench::kHandle;

constexpr uint64_t kElementSectors = 65536;  // 32 MiB a member

// Nanoseconds per request by benchmark name: CPU time, or for the rate cases the wall time of
// the requests alone; and the memcpy reference timed with a rate case (alone or paired).
std::map<std::string, double> results;
std::map<std::string, double> references;

class Bench {
 public:
  Bench(uint32_t members, bool critical, bool moveData) : fx({.iocs = 512, .buffers = 160}) {
    KX_InitDone = 1;
    KX_CoreRunning = 1;
    // The core's own list engines, as the miniport installs them.
    fx.services.XorList = KX_OsXorList;
    fx.services.MemMoveList = KX_OsMemMoveList;
    device = KX_AllocLogicalDevice(1, members, 1, 0);
    device->State = critical ? KX_LD_STATE_CRITICAL : KX_LD_STATE_NORMAL;
    device->base_type = KX_LEVEL_PARITY;
    device->first_count = 1;
    device->second_count = members;
    device->ElementCount = members;
    device->Id.DeviceHandle.Internal = kHandle;
    device->Capacity = kElementSectors * (members - 1);
    KX_SetRaidClass(device);
    for (uint32_t column = 0; column < members; ++column) {
      const uint16_t disk = static_cast<uint16_t>(10 + column);
      kxbench::AddMember(fx, device, 0, column, disk, kElementSectors, moveData);
    }
    block = kxbench::InstallArray(fx, device, &request);
    data = std::make_unique<kxtest::HostData>(1u << 20, 65536);
    data->FillPattern(7);
  }

  ~Bench() { kxbench::RemoveArray(device); }

  bool Run(uint32_t flags, uint64_t lba, uint32_t sectors) {
    return kxbench::RunRequest(fx, request, *data, flags, lba, sectors);
  }

  kxtest::CoreFixture fx;
  KX_CORE_LOGICAL_DEVICE* device = nullptr;
  std::unique_ptr<uint64_t[]> block;
  KX_IOC* request = nullptr;
  std::unique_ptr<kxtest::HostData> data;
};

// Whole data stripes closest to (and at most) the wanted size, so that a write is all full
// stripes.
uint32_t StripeSectors(uint32_t members, uint32_t bytes, bool whole) {
  const uint32_t sectors = bytes / 512;
  if (!whole) {
    return sectors;
  }
  const uint32_t stripe = (members - 1) * 128;
  return sectors < stripe ? stripe : sectors / stripe * stripe;
}

// How a rate case is timed against its memcpy reference.
enum class Timing {
  kPaired,  // each request followed by one memcpy
  kAlone,   // batches of requests and of memcpys in turn
  kApart,   // requests only; the memcpy runs in a benchmark of its own
};

// Alone, an iteration is a batch of requests and then a batch of memcpys of their bytes: each
// batch's first runs warm its own caches again and are not timed, and the two are timed by the
// same clock within moments of each other, so the machine's changing load weighs on both alike.
constexpr uint32_t kBatchWarm = 2;
constexpr uint32_t kBatchTimed = 6;

void BM_Raid5(benchmark::State& state, uint32_t members, bool write, uint32_t bytes, bool rmw,
              bool moveData, Timing timing) {
  using Clock = std::chrono::steady_clock;
  // A CRITICAL set reads across units through the stripe read.
  Bench bench(members, !write, moveData);
  const uint32_t sectors = StripeSectors(members, bytes, write && !rmw);
  const uint64_t stripe = (members - 1) * 128;
  const uint64_t window = 32768 / stripe * stripe;
  std::vector<uint8_t> copy(sectors * 512);
  uint64_t lba = rmw ? 8 : 0;
  uint64_t requests = 0;
  uint64_t references = 0;
  Clock::duration reference{};
  const auto request = [&]() {
    if (!bench.Run(write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ, lba, sectors)) {
      state.SkipWithError("a request did not complete with success");
      return false;
    }
    lba = (lba + (rmw ? 7 * 128 : sectors)) % (window - sectors);
    if (!rmw) {
      lba -= lba % stripe;
    }
    requests += 1;
    return true;
  };
  const auto memcpyOnce = [&]() {
    std::memcpy(copy.data(), bench.data->data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  };
  for (auto _ : state) {
    if (rmw) {
      if (!request()) {
        break;
      }
      continue;
    }
    if (timing == Timing::kApart) {
      const Clock::time_point start = Clock::now();
      if (!request()) {
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      continue;
    }
    if (timing == Timing::kPaired) {
      const Clock::time_point start = Clock::now();
      if (!request()) {
        break;
      }
      const Clock::time_point ran = Clock::now();
      memcpyOnce();
      reference += Clock::now() - ran;
      references += 1;
      state.SetIterationTime(std::chrono::duration<double>(ran - start).count());
      continue;
    }
    bool ok = true;
    for (uint32_t i = 0; i < kBatchWarm && ok; ++i) {
      ok = request();
    }
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < kBatchTimed && ok; ++i) {
      ok = request();
    }
    const Clock::time_point ran = Clock::now();
    if (!ok) {
      break;
    }
    for (uint32_t i = 0; i < kBatchWarm; ++i) {
      memcpyOnce();
    }
    const Clock::time_point copied = Clock::now();
    for (uint32_t i = 0; i < kBatchTimed; ++i) {
      memcpyOnce();
    }
    reference += Clock::now() - copied;
    references += kBatchTimed;
    state.SetIterationTime(std::chrono::duration<double>(ran - start).count() / kBatchTimed);
  }
  // The time of an iteration is that of one request.
  const uint64_t timed = timing == Timing::kAlone && !rmw ? state.iterations() : requests;
  state.SetItemsProcessed(static_cast<int64_t>(timed));
  state.SetBytesProcessed(static_cast<int64_t>(timed * sectors * 512));
  state.counters["bytes"] = sectors * 512.0;
  if (!rmw) {
    state.counters["memcpy_ns"] =
        references == 0 ? 0.0
                        : std::chrono::duration<double, std::nano>(reference).count() /
                              static_cast<double>(references);
  }
}

// The reference run apart: the bytes a request writes, from host data made as the requests' own.
void BM_Memcpy(benchmark::State& state, uint32_t bytes) {
  kxtest::HostData from(1u << 20, 65536);
  from.FillPattern(7);
  std::vector<uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// Keeps each benchmark's time per request (and a rate case's paired reference): the median of
// the repetitions when there are several, else the one run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) {
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.function_name;
      if ((run.run_type == Run::RT_Aggregate && !median) || (!median && medians.count(name))) {
        continue;
      }
      if (median) {
        medians[name] = true;
      }
      auto it = run.counters.find("memcpy_ns");
      if (it != run.counters.end()) {
        // A rate case: its manual time is the requests' own wall time.
        const double scale = run.time_unit == benchmark::kNanosecond    ? 1.0
                             : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                        : 1e6;
        results[name] = run.GetAdjustedRealTime() * scale;
        references[name] = it->second.value;
      } else {
        results[name] = kxbench::CpuNanoseconds(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> medians;
};

struct Case {
  uint32_t members;
  bool write;
  uint32_t bytes;
};

// A write of 64 KB is rounded up to one whole data stripe (192 KB on 4 members, 448 KB on 8)
// and one of 1 MB down to whole stripes (960 KB, 896 KB); each is named by what it writes.
const Case kCases[] = {
    {4, true, 65536},  {8, true, 65536},     {4, true, 1u << 20}, {8, true, 1u << 20},
    {4, false, 65536}, {4, false, 1u << 20}, {8, false, 65536},   {8, false, 1u << 20},
};

std::string Name(const Case& c, bool moveData, Timing timing = Timing::kPaired) {
  const uint32_t bytes = StripeSectors(c.members, c.bytes, c.write) * 512;
  return "RAID5x" + std::to_string(c.members) + (c.write ? "/full-stripe-write/" : "/read/") +
         std::to_string(bytes / 1024) + "KB" + (moveData ? "/disk-copy" : "") +
         (timing == Timing::kAlone   ? "/alone"
          : timing == Timing::kApart ? "/apart"
                                     : "");
}

std::string RmwName(uint32_t members, bool moveData) {
  return "RAID5x" + std::to_string(members) + "/rmw/4KB" + (moveData ? "/disk-copy" : "");
}

void Register() {
  for (bool moveData : {false, true}) {
    for (const Case& c : kCases) {
      // The driver's own work is also timed alone, as its memcpy reference is.
      for (Timing timing : {Timing::kPaired, Timing::kAlone, Timing::kApart}) {
        if (timing != Timing::kPaired && moveData) {
          continue;
        }
        benchmark::RegisterBenchmark(Name(c, moveData, timing).c_str(), BM_Raid5, c.members,
                                     c.write, c.bytes, false, moveData, timing)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
    for (uint32_t members : {4u, 8u}) {
      benchmark::RegisterBenchmark(RmwName(members, moveData).c_str(), BM_Raid5, members, true,
                                   4096u, true, moveData, Timing::kApart)
          ->Unit(benchmark::kNanosecond);
    }
  }
  std::vector<uint32_t> done;
  for (const Case& c : kCases) {
    const uint32_t bytes = StripeSectors(c.members, c.bytes, c.write) * 512;
    if (std::find(done.begin(), done.end(), bytes) != done.end()) {
      continue;
    }
    done.push_back(bytes);
    benchmark::RegisterBenchmark(("memcpy/" + std::to_string(bytes)).c_str(), BM_Memcpy, bytes)
        ->Unit(benchmark::kMicrosecond);
  }
}

void PrintSummary() {
  std::printf(
      "\nSummary: data rate as a share of memcpy of the same host bytes, three ways. apart: the\n"
      "requests over and over, and memcpy over and over in a run of its own; alone: batches of\n"
      "requests and batches of memcpys in turn, each warm in its own caches (its first runs\n"
      "untimed), timed moments apart; paired: each request followed by a memcpy of its own host\n"
      "buffer. The goal is judged on the driver's own work (disks that move no bytes) against the\n"
      "fastest reference, the lowest of the three ratios.\n");
  std::printf("%-34s %8s %7s %7s %5s %7s %7s %5s %7s %7s %5s  %-16s %8s %5s\n", "case", "bytes",
              "us", "memcpy", "apart", "us", "memcpy", "alone", "us", "memcpy", "pair", "goal",
              "us(copy)", "ratio");
  const auto us = [](const std::string& name) {
    return results.count(name) != 0 ? results[name] / 1e3 : 0.0;
  };
  const auto reference = [](const std::string& name) {
    return references.count(name) != 0 ? references[name] / 1e3 : 0.0;
  };
  const auto ratio = [](double memcpyUs, double driverUs) {
    return driverUs > 0 ? memcpyUs / driverUs : 0.0;
  };
  for (const Case& c : kCases) {
    const uint32_t bytes = StripeSectors(c.members, c.bytes, c.write) * 512;
    const std::string memcpyApart = "memcpy/" + std::to_string(bytes);
    const std::string apart = Name(c, false, Timing::kApart);
    const std::string alone = Name(c, false, Timing::kAlone);
    const std::string paired = Name(c, false);
    const std::string copying = Name(c, true);
    if (us(apart) == 0 && us(alone) == 0 && us(paired) == 0) {
      continue;
    }
    const double ratios[3] = {ratio(us(memcpyApart), us(apart)), ratio(reference(alone), us(alone)),
                              ratio(reference(paired), us(paired))};
    std::string goal;
    if (c.write) {
      double judged = 0;
      bool first = true;
      for (double r : ratios) {
        if (r != 0 && (first || r < judged)) {
          judged = r;
          first = false;
        }
      }
      goal = judged >= 0.5 ? ">= 0.50: met" : ">= 0.50: NOT MET";
    }
    std::printf(
        "%-34s %8u %7.1f %7.1f %5.2f %7.1f %7.1f %5.2f %7.1f %7.1f %5.2f  %-16s %8.1f %5.2f\n",
        paired.c_str(), bytes, us(apart), us(memcpyApart), ratios[0], us(alone), reference(alone),
        ratios[1], us(paired), reference(paired), ratios[2], goal.c_str(), us(copying),
        ratio(reference(copying), us(copying)));
  }
  for (uint32_t members : {4u, 8u}) {
    const std::string name = RmwName(members, false);
    const std::string copying = RmwName(members, true);
    if (results.count(name) != 0) {
      std::printf("%-34s %8u %8.2f us CPU per request (%.2f us with copying disks)\n", name.c_str(),
                  4096u, results[name] / 1e3,
                  results.count(copying) != 0 ? results[copying] / 1e3 : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Collector collector;
  return kxbench::RunBenchmarks(argc, argv, Register, &collector, PrintSummary);
}
