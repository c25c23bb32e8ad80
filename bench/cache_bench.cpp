// CPU cost of the write-back cache against the uncached path of the same array, over
// zero-latency fake disks: a 4 KB read hit against an uncached 4 KB read, a 4 KB write
// acknowledged from the cache against an uncached 4 KB write, and the flush of a cache full of
// dirty 64 KB lines against writing the same lines uncached. A summary closes the run.
//
// Like is compared with like: every request moves its bytes once. A hit copies 4 KB from the
// cache's buffers with the product's list copy; the uncached reference's disks copy the same
// 4 KB into the host buffer (standing in for the controller's DMA, which on a real machine
// costs the processor nothing, while the hardware layer's per-command work, absent here, does
// cost it). Flushes and uncached writes both have their bytes copied by the disks, from as much
// memory on either side.
//
// Each case is measured five times, the repetitions of all cases in a shuffled order, and the
// least cost is kept: other work on a shared machine only ever adds time, and a busy moment
// falls on a few repetitions of several cases rather than on every repetition of one.
//
// The tag lookup of a hit is also measured alone at 1,024 and 16,384 lines, the hash sized for
// each, and at 16,384 lines in the fixed 1,024 buckets the hash had before it was sized.
//
// Goals: a read hit costs at most half of an uncached read; flushing keeps the disks at least
// 80% as busy as uncached 64 KB writes do (flush rate / uncached write rate >= 0.8); 16,384
// lines add at most 5% of a hit's cost to its lookup.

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
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_io_services.h"
#include "kx_tunables.h"

namespace {

using kxbench::kHandle;

struct Level {
  const char* name;
  uint32_t spans;
  uint32_t members;
};

const Level kLevels[] = {{"RAID0", 4, 1}, {"RAID1", 1, 2}, {"RAID10", 2, 2}};

constexpr int kRepetitions = 5;
constexpr uint64_t kElementSectors = 32768;
constexpr uint32_t kLines = 256;  // cache lines (and 16 KB buffers: four a line at most)

std::map<std::string, double> results;

class Bench {
 public:
  Bench(const Level& level, bool cached) : fx({.iocs = 512, .buffers = kLines * 4}) {
    KX_InitDone = 1;
    KX_CoreRunning = 1;
    KX_BatteryIsOk = 1;
    KX_ConfigStarted = 0;
    device = KX_AllocLogicalDevice(level.spans, level.members, 1, 0);
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = KX_LEVEL_MIRROR;
    device->first_count = level.spans;
    device->second_count = level.members;
    device->ElementCount = level.spans * level.members;
    device->Id.DeviceHandle.Internal = kHandle;
    device->Id.DeviceID = 0xCAC4E;
    device->Capacity = kElementSectors * level.spans;
    device->CachePolicy = cached ? KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD : 0;
    KX_SetRaidClass(device);
    uint16_t disk = 10;
    for (uint32_t span = 0; span < level.spans; ++span) {
      for (uint32_t column = 0; column < level.members; ++column) {
        kxbench::AddMember(fx, device, span, column, disk, kElementSectors, true);
        disk += 1;
      }
    }
    // The product's list copy, as the miniport hands it to the core (the fixture's own copies
    // through a scratch vector, a cost no platform has).
    fx.services.MemMoveList = KX_OsMemMoveList;
    block = kxbench::InstallArray(fx, device, &request);
    data = std::make_unique<kxtest::HostData>(65536, 65536);
    KX_ReadAheadEnabled = 0;
  }

  ~Bench() {
    KX_ConfigStarted = 1;
    while (KX_DirtyLru.Entries != 0) {
      KX_FlushDirtyTags();
      fx.Drain();
    }
    KX_ConfigStarted = 0;
    KX_BatteryIsOk = 0;
    KX_ReadAheadEnabled = 1;
    kxbench::RemoveArray(device);
  }

  bool Run(uint32_t flags, uint64_t lba, uint32_t sectors) {
    return Run(flags, lba, sectors, *data);
  }
  bool Run(uint32_t flags, uint64_t lba, uint32_t sectors, kxtest::HostData& from) {
    const bool ok = kxbench::RunRequest(fx, request, from, flags, lba, sectors);
    return ok;
  }

  kxtest::CoreFixture fx;
  KX_CORE_LOGICAL_DEVICE* device = nullptr;
  std::unique_ptr<uint64_t[]> block;
  KX_IOC* request = nullptr;
  std::unique_ptr<kxtest::HostData> data;
};

// 4 KB requests over a window of 64 lines, which the cache holds whole.
void BM_Small(benchmark::State& state, const Level* level, bool write, bool cached) {
  Bench bench(*level, cached);
  const uint64_t window = 64 * 128;
  if (cached) {
    for (uint64_t lba = 0; lba < window; lba += 128) {
      bench.Run(write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ, lba, 128);
    }
  }
  uint64_t lba = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    if (!bench.Run(write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ, lba, 8)) {
      state.SkipWithError("a request did not complete with success");
      break;
    }
    lba = (lba + 7 * 8 + 128) % window;
    lba -= lba % 8;
    requests += 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// Uncached 64 KB writes of whole lines: the rate the disks can be kept at. The lines come from
// as many host buffers as the flush below writes lines, so that the disks read as much memory
// as they do from the cache's buffers (one buffer written over and over stays in the
// processor's cache and flatters the reference).
void BM_LineWrites(benchmark::State& state, const Level* level) {
  Bench bench(*level, false);
  std::vector<std::unique_ptr<kxtest::HostData>> lines;
  for (uint32_t i = 0; i < kLines / 2; ++i) {
    lines.push_back(std::make_unique<kxtest::HostData>(65536, 16384));
  }
  uint64_t lba = 0;
  uint32_t line = 0;
  for (auto _ : state) {
    if (!bench.Run(KX_IOC_FLAG_WRITE, lba, 128, *lines[line])) {
      state.SkipWithError("a request did not complete with success");
      break;
    }
    line = (line + 1) % (kLines / 2);
    lba = (lba + 128) % (kLines * 128);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The flusher writes a cache full of dirty 64 KB lines; the time counted is the flush alone.
void BM_Flush(benchmark::State& state, const Level* level) {
  Bench bench(*level, true);
  const uint32_t lines = kLines / 2;
  uint64_t flushed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KX_ConfigStarted = 0;
    for (uint64_t lba = 0; lba < lines * 128; lba += 128) {
      bench.Run(KX_IOC_FLAG_WRITE, lba, 128);
    }
    KX_ConfigStarted = 1;
    state.ResumeTiming();
    while (KX_DirtyLru.Entries != 0) {
      KX_FlushDirtyTags();
      bench.fx.Drain();
    }
    flushed += lines;
  }
  state.SetItemsProcessed(static_cast<int64_t>(flushed));
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(flushed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The tag lookup of a hit, alone, with `lines` lines of one device hashed into `buckets`
// buckets: 1,024 and 16,384 lines in the buckets the start-up sizes for them, and 16,384 lines
// in a fixed table of 1,024 (the hash before it was sized), the reference that shows what the
// sizing saves. The lines are adjacent, as a cache filled by one device's reads holds them, and
// are looked up in a shuffled order. The hash's own table is set aside while this runs.
void BM_Lookup(benchmark::State& state, uint32_t lines, uint32_t buckets) {
  std::vector<KX_CACHE_TAG*> saved(KX_CacheTagHash, KX_CacheTagHash + KX_CACHE_TAG_HASH_BUCKETS);
  std::fill(KX_CacheTagHash, KX_CacheTagHash + KX_CACHE_TAG_HASH_BUCKETS, nullptr);
  const uint32_t savedBuckets = KX_CacheTagHashBuckets;
  KX_SizeCacheTagHash(buckets);
  std::vector<KX_CACHE_TAG> tags(lines);
  std::memset(static_cast<void*>(tags.data()), 0, tags.size() * sizeof(KX_CACHE_TAG));
  for (uint32_t i = 0; i < lines; ++i) {
    tags[i].Image.Handle = kHandle;
    tags[i].Image.Lba = uint64_t(i) * 128;
    KX_HashInsert(&tags[i]);
  }
  std::vector<uint64_t> order(4096);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t& lba : order) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    lba = (x % lines) * 128 + (x >> 40) % 120;
  }
  size_t next = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    KX_CACHE_TAG* tag = KX_FindLineTag(KX_DEVICE_HANDLE{kHandle, 0}, order[next], 0);
    benchmark::DoNotOptimize(tag);
    found += tag != nullptr ? 1 : 0;
    next = (next + 1) % order.size();
  }
  if (found != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a hashed line was not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (KX_CACHE_TAG& tag : tags) {
    KX_UnhashTag(&tag);
  }
  std::copy(saved.begin(), saved.end(), KX_CacheTagHash);
  KX_CacheTagHashBuckets = savedBuckets;
}

std::string LookupName(uint32_t lines, uint32_t buckets) {
  return "lookup/" + std::to_string(lines) + "lines/" + std::to_string(buckets) + "buckets";
}

constexpr uint32_t kLookupShapes[][2] = {{1024, 1024}, {16384, 16384}, {16384, 1024}};

std::string Name(const Level& level, const char* what) {
  return std::string(level.name) + "/" + what;
}

void Register() {
  for (const auto& shape : kLookupShapes) {
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(LookupName(shape[0], shape[1]).c_str(),
                                                         BM_Lookup, shape[0], shape[1]),
                            benchmark::kNanosecond, kRepetitions);
  }
  for (const Level& level : kLevels) {
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(Name(level, "read4K/uncached").c_str(),
                                                         BM_Small, &level, false, false),
                            benchmark::kNanosecond, kRepetitions);
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(Name(level, "read4K/hit").c_str(),
                                                         BM_Small, &level, false, true),
                            benchmark::kNanosecond, kRepetitions);
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(Name(level, "write4K/uncached").c_str(),
                                                         BM_Small, &level, true, false),
                            benchmark::kNanosecond, kRepetitions);
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(Name(level, "write4K/write-back").c_str(),
                                                         BM_Small, &level, true, true),
                            benchmark::kNanosecond, kRepetitions);
    kxbench::RepeatForLeast(benchmark::RegisterBenchmark(Name(level, "write64K/uncached").c_str(),
                                                         BM_LineWrites, &level),
                            benchmark::kNanosecond, kRepetitions);
    kxbench::RepeatForLeast(
        benchmark::RegisterBenchmark(Name(level, "flush64K").c_str(), BM_Flush, &level),
        benchmark::kMicrosecond, kRepetitions);
  }
}

void PrintSummary() {
  std::printf(
      "\nSummary: CPU ns per request (per line for the flush) and the ratio to the\n"
      "uncached path of the same array\n");
  std::printf("%-8s %-22s %10s %10s %8s  %s\n", "level", "case", "ns", "uncached", "ratio", "goal");
  for (const Level& level : kLevels) {
    struct Row {
      const char* what;
      const char* reference;
      bool flush;
    };
    const Row rows[] = {{"read4K/hit", "read4K/uncached", false},
                        {"write4K/write-back", "write4K/uncached", false},
                        {"flush64K", "write64K/uncached", true}};
    for (const Row& row : rows) {
      const std::string name = Name(level, row.what);
      const std::string reference = Name(level, row.reference);
      if (results.count(name) == 0 || results.count(reference) == 0) {
        continue;
      }
      const double ratio = results[name] / results[reference];
      std::string goal;
      if (std::string(row.what) == "read4K/hit") {
        goal = ratio <= 0.5 ? "<= 0.5: met" : "<= 0.5: NOT MET";
      } else if (row.flush) {
        // The disks are as busy as the flush rate is to the rate of uncached line writes.
        const double busy = results[reference] / results[name];
        goal = std::string("disks busy ") + std::to_string(busy).substr(0, 4) +
               (busy >= 0.8 ? " >= 0.8: met" : " >= 0.8: NOT MET");
      }
      std::printf("%-8s %-22s %10.0f %10.0f %8.2f  %s\n", level.name, row.what, results[name],
                  results[reference], ratio, goal.c_str());
    }
  }
  // The lookup at 16,384 lines against 1,024, each in its sized table, and the old fixed table
  // of 1,024 buckets at 16,384 lines. What more lines add to a lookup is judged against the
  // whole hit it is part of: a tag that no longer stays in the processor's mid-level cache
  // costs a miss whatever the hash, so the lookup alone cannot stay flat, but the hit must.
  const std::string small = LookupName(1024, 1024);
  const std::string hit = Name(kLevels[0], "read4K/hit");
  if (results.count(small) != 0) {
    std::printf(
        "\nTag lookup of a hit, ns; its ratio to 1,024 lines in 1,024 buckets, and what it adds\n"
        "to a %s 4 KB read hit (%.0f ns) over the 1,024-line lookup\n",
        kLevels[0].name, results.count(hit) != 0 ? results[hit] : 0.0);
    std::printf("%-8s %-10s %10s %8s %10s  %s\n", "lines", "buckets", "ns", "ratio", "of a hit",
                "goal: adds <= 5% to a hit");
    for (const auto& shape : kLookupShapes) {
      const std::string name = LookupName(shape[0], shape[1]);
      if (results.count(name) == 0) {
        continue;
      }
      const double ratio = results[name] / results[small];
      const double added =
          results.count(hit) != 0 ? (results[name] - results[small]) / results[hit] : 0.0;
      const bool sized = shape[1] == shape[0];
      std::printf("%-8u %-10u %10.1f %8.2f %9.1f%%  %s\n", shape[0], shape[1], results[name], ratio,
                  100 * added,
                  shape[0] == 1024          ? "reference"
                  : !sized                  ? "the fixed table, for comparison"
                  : results.count(hit) == 0 ? "no hit measured"
                  : added <= 0.05           ? "met"
                                            : "NOT MET");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Per request, and per line for the flush, which counts its lines as items.
  kxbench::LeastTimeCollector collector(&results, true);
  return kxbench::RunInterleaved(argc, argv, Register, &collector, PrintSummary);
}
