// Speed of the parity engines against the references a user would pick instead.
//
// For 2, 3, 4, 8 and 15 data sources over 16 KB scatter entries, on 64 KiB jobs (in cache) and
// 16 MiB jobs (memory bound), it measures in the same run:
//   - kx's XOR generate (KX_OsXorList, operation 1) over chunk chains whose entries are taken
//     from a shuffled pool of 16 KB buffers, as the driver's pools give them (the main table),
//     and over chains of adjacent entries in flat buffers (the flat table),
//   - ISA-L's xor_gen over the same bytes as flat buffers (when the library is installed),
//   - kx's XOR on its AVX2 kernel, where the processor has a wider one, so that the table shows
//     whether the wider kernel is the better choice at every point,
//   - on the scattered table, ISA-L again, once per entry of the lists kx walks, so that what
//     the pool's layout costs shows apart from what the kernels cost,
//   - memcpy of the same source bytes, the memory-bandwidth reference; each XOR rate is also
//     printed as a share of it, so that a point bound by the memory (or cache) shows as such.
//     It copies from buffers of its own: copying from ISA-L's flat buffers kept them fresher
//     in the shared last-level cache than the pool kx walks, which at 64 KiB with 15 sources
//     (a whole mid-level cache of lists) was worth a fifteenth to ISA-L,
// and kx's copy and compare engines against memcpy and memcmp of the same job. Flat buffers
// start at varied offsets, not all on one boundary, so no point turns into a cache-set
// conflict test.
//
// On memory-bound (16 MiB) points every batch of every contender starts with the last-level
// cache evicted, by reading a buffer of twice its size, so that each measures memory alike: a
// job of 2 sources reads 32 MiB, about the whole shared cache, and what a contender would find
// of its data still cached hinged on which contender ran before it and which buffers that one
// touched (the flat buffers ISA-L shares with kx's flat walk, the pool kx shares with ISA-L's
// per-entry calls), not on the contender. Measured here, 16 MiB read again at once ran 1.7
// times as fast as after the eviction; in the tables the eviction moved no point beyond the
// run-to-run spread (the contenders' own traffic already evicts most of it).
//
// Contenders of one point run in alternating batches, and each reports the median of its
// batches, so that a slow patch of the machine hits all of them alike. Every figure is GB/s of
// source data. A summary table with the ratios closes the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_parity.h"
#include "kx_status.h"
#include "kx_xor_kernels.h"

#if KX_BENCH_HAVE_ISAL
#include <isa-l/raid.h>
// ISA-L's own forms for processors without AVX-512, which its xor_gen picks there.
extern "C" int xor_gen_avx(int vects, int len, void** array);
extern "C" int xor_gen_sse(int vects, int len, void** array);
#endif

// The event log's alarm, which the kernels raise only for a bad source count, is not part of
// this program.
void KX_SignalAlarm(uint32_t, uint32_t) {}

// The benchmark runs on one thread, pinned: processor 0 of one, whose scratch main carves.
uint32_t KX_CurrentProcessorIndex(void) { return 0; }
uint32_t KX_ProcessorIndexCount(void) { return 1; }

namespace {

constexpr size_t kEntryBytes = 16 * 1024;
constexpr size_t kInCache = 64 * 1024;
constexpr size_t kMemoryBound = 16 * 1024 * 1024;
const int kSourceCounts[] = {2, 3, 4, 8, 15};

struct Free {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Free>;

// Buffers sit in huge pages where the system grants them: physically contiguous memory fills
// every set of the caches alike, so a run does not hinge on where the pages happened to land.
// A flat buffer of `bytes` at a distance of `skew` from the start of its block (a multiple of
// 64 bytes, so that the destination can still be streamed).
struct Flat {
  Buffer block;
  uint8_t* data;
};

Flat NewBuffer(size_t bytes, uint8_t seed, size_t skew = 0) {
  constexpr size_t kHugePage = 2 * 1024 * 1024;
  const size_t rounded = (bytes + skew + kHugePage - 1) / kHugePage * kHugePage;
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, rounded) != 0) std::abort();
  madvise(p, rounded, MADV_HUGEPAGE);
  auto* b = static_cast<uint8_t*>(p) + skew;
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed * 7 + (i >> 12));
  return Flat{Buffer(static_cast<uint8_t*>(p)), b};
}

// Varied starts for the flat buffers: k * 4 KB + k * 320 bytes.
size_t Skew(int k) { return static_cast<size_t>(k) * (4096 + 320); }

// A chain of 16 KB entries, over a flat buffer or over separate buffers.
class Chain {
 public:
  Chain(uint8_t* flat, size_t bytes) {
    std::vector<uint8_t*> entries;
    for (size_t i = 0; i < bytes / kEntryBytes; ++i) entries.push_back(flat + i * kEntryBytes);
    Build(entries);
  }
  explicit Chain(const std::vector<uint8_t*>& entries) { Build(entries); }

  void Build(const std::vector<uint8_t*>& entries) {
    chunks_.resize((entries.size() + KX_SG_CHUNK_ENTRIES - 1) / KX_SG_CHUNK_ENTRIES);
    std::memset(chunks_.data(), 0, chunks_.size() * sizeof(KX_SG_CHUNK));
    for (size_t i = 0; i < entries.size(); ++i) {
      KX_SG_CHUNK& chunk = chunks_[i / KX_SG_CHUNK_ENTRIES];
      chunk.Entry[i % KX_SG_CHUNK_ENTRIES].Address = reinterpret_cast<uintptr_t>(entries[i]);
      chunk.Entry[i % KX_SG_CHUNK_ENTRIES].Length = kEntryBytes;
      chunk.EntryCount = static_cast<uint8_t>(i % KX_SG_CHUNK_ENTRIES + 1);
    }
    for (size_t c = 1; c < chunks_.size(); ++c) chunks_[c - 1].pNext = &chunks_[c];
  }
  KX_SG_CHUNK* head() { return chunks_.data(); }

 private:
  std::vector<KX_SG_CHUNK> chunks_;
};

void Done(KX_IOC*) {}

// The kernel choice kx runs under: automatic, or the one KX_BENCH_KERNEL names.
uint32_t KernelChoice = KX_XOR_KERNEL_AUTO;
// 1 when the start-up timing decided the in-cache kernels, 0 when the fixed rule did.
uint32_t KernelsTimed = 0;
// The in-cache family by source count right after that timing, as the in-cache races ran
// under it: the narrow races describe the processor again, which forgets the times.
std::string TimedChoice;

std::unique_ptr<KX_IOC> NewIoc() {
  auto ioc = std::make_unique<KX_IOC>();
  std::memset(ioc.get(), 0, sizeof(KX_IOC));
  ioc->pServiceArgs = &ioc->ServiceArgs;
  ioc->Callback = Done;
  return ioc;
}

// The buffers of one job size: 15 flat sources, a twin of source 0, a destination, a copy
// target for the memcpy reference, and their chains; and the same 15 sources and a destination
// again in a pool of 16 KB buffers handed out in shuffled order.
struct JobData {
  explicit JobData(size_t bytes) : bytes(bytes) {
    const size_t perList = bytes / kEntryBytes;
    pool = NewBuffer(16 * bytes, 50);
    std::vector<size_t> order(16 * perList);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    auto poolEntries = [&](size_t list) {
      std::vector<uint8_t*> entries;
      for (size_t i = 0; i < perList; ++i)
        entries.push_back(pool.data + order[list * perList + i] * kEntryBytes);
      return entries;
    };
    for (int k = 0; k < 15; ++k) {
      sources.push_back(NewBuffer(bytes, static_cast<uint8_t>(k), Skew(k)));
      sourceChains.push_back(std::make_unique<Chain>(sources.back().data, bytes));
      heads.push_back(sourceChains.back()->head());
      std::vector<uint8_t*> entries = poolEntries(k);
      for (size_t i = 0; i < perList; ++i)
        std::memcpy(entries[i], sources.back().data + i * kEntryBytes, kEntryBytes);
      scatteredChains.push_back(std::make_unique<Chain>(entries));
      scatteredHeads.push_back(scatteredChains.back()->head());
    }
    twin = NewBuffer(bytes, 0, Skew(15));
    std::memcpy(twin.data, sources[0].data, bytes);
    twinChain = std::make_unique<Chain>(twin.data, bytes);
    dest = NewBuffer(bytes, 99, Skew(16));
    destChain = std::make_unique<Chain>(dest.data, bytes);
    scatteredDest = std::make_unique<Chain>(poolEntries(15));
    scratch = NewBuffer(bytes, 98, Skew(17));
    // At the sources' own offsets: memcpy's speed hinges on where its source lies from the copy
    // target (other offsets made it a third as fast).
    for (int k = 0; k < 15; ++k) {
      copySources.push_back(NewBuffer(bytes, static_cast<uint8_t>(k), Skew(k)));
      std::memcpy(copySources.back().data, sources[k].data, bytes);
    }
  }
  size_t bytes;
  Flat pool;
  std::vector<Flat> sources;
  std::vector<std::unique_ptr<Chain>> sourceChains;
  std::vector<KX_SG_CHUNK*> heads;
  std::vector<std::unique_ptr<Chain>> scatteredChains;
  std::vector<KX_SG_CHUNK*> scatteredHeads;
  std::unique_ptr<Chain> scatteredDest;
  Flat twin;
  std::unique_ptr<Chain> twinChain;
  Flat dest;
  std::unique_ptr<Chain> destChain;
  Flat scratch;
  std::vector<Flat> copySources;  // the sources' bytes again, for the memcpy reference alone
};

JobData& Job(size_t bytes) {
  static std::map<size_t, std::unique_ptr<JobData>> jobs;
  auto& job = jobs[bytes];
  if (!job) job = std::make_unique<JobData>(bytes);
  return *job;
}

// Reads a buffer of twice the last-level cache (at least 64 MiB) through the caches, so that
// none of a job's data is left in them; outside the timed batches.
void EvictCaches() {
  static const size_t bytes = std::max<size_t>(64u << 20, 2 * KX_XorLastCacheBytes());
  static const Flat evict = NewBuffer(bytes, 77);
  uint64_t sum = 0;
  const auto* p = reinterpret_cast<const uint64_t*>(evict.data);
  for (size_t i = 0; i < bytes / 8; i += 8) sum += p[i];
  benchmark::DoNotOptimize(sum);
}

struct Contender {
  std::string name;
  std::function<void()> run;
};

// Medians of GB/s per contender, kept for the summary; the last run of a benchmark wins.
std::map<std::string, std::map<std::string, double>>& Results() {
  static std::map<std::string, std::map<std::string, double>> results;
  return results;
}

// Runs the contenders in alternating batches, one round per benchmark iteration; the first
// contender's batches are the benchmark's time, and every contender's median GB/s is a counter.
// memoryBound: each batch starts with the caches evicted.
void Race(benchmark::State& state, const std::string& point, size_t sourceBytes,
          const std::vector<Contender>& contenders, bool memoryBound) {
  const size_t batch = std::max<size_t>(1, (32u << 20) / sourceBytes);
  std::vector<std::vector<double>> seconds(contenders.size());
  size_t round = 0;
  for (auto _ : state) {
    // Each round starts with the next contender, so that none always follows the same one.
    for (size_t i = 0; i < contenders.size(); ++i) {
      const size_t c = (round + i) % contenders.size();
      if (memoryBound) EvictCaches();
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < batch; ++i) {
        contenders[c].run();
        benchmark::ClobberMemory();
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      seconds[c].push_back(took.count() / batch);
      if (c == 0) state.SetIterationTime(took.count());
    }
    ++round;
  }
  // The ratio is the median of the rounds' own ratios: both contenders of a round ran within
  // milliseconds of each other, so a slow patch of the machine cancels out.
  std::map<std::string, double>& row = Results()[point];
  if (contenders.size() > 1) {
    std::vector<double> ratios;
    for (size_t r = 0; r < seconds[0].size(); ++r) ratios.push_back(seconds[1][r] / seconds[0][r]);
    std::sort(ratios.begin(), ratios.end());
    row["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio"] = row["ratio"];
  }
  for (size_t c = 2; c < contenders.size(); ++c) {
    const std::string& name = contenders[c].name;
    if (name != "kx_xor_avx2" && name != "isal_entries" && name != "isal_xor_gen_sse") continue;
    std::vector<double> ratios;
    for (size_t r = 0; r < seconds[0].size(); ++r) ratios.push_back(seconds[c][r] / seconds[0][r]);
    std::sort(ratios.begin(), ratios.end());
    const std::string key = name == "kx_xor_avx2"    ? "ratio_avx2"
                            : name == "isal_entries" ? "ratio_entries"
                                                     : "ratio_sse";
    row[key] = ratios[ratios.size() / 2];
    state.counters[key] = row[key];
  }
  for (size_t c = 0; c < contenders.size(); ++c) {
    std::vector<double>& s = seconds[c];
    std::sort(s.begin(), s.end());
    const double gbps = sourceBytes / s[s.size() / 2] / 1e9;
    row[contenders[c].name] = gbps;
    state.counters[contenders[c].name + "_GBps"] = gbps;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * sourceBytes));
}

std::string Point(const char* what, size_t bytes, int sources) {
  std::string p = what;
  p += bytes == kInCache ? "/64KiB" : "/16MiB";
  if (sources > 0) {
    p += '/';
    p += std::to_string(sources);
  }
  return p;
}

void XorBenchmark(benchmark::State& state, size_t bytes, int n, bool scattered) {
  JobData& job = Job(bytes);
  auto ioc = NewIoc();
  KX_SG_CHUNK* destination = scattered ? job.scatteredDest->head() : job.destChain->head();
  KX_SG_CHUNK** sourceHeads = scattered ? job.scatteredHeads.data() : job.heads.data();
  std::vector<Contender> contenders;
  contenders.push_back({"kx_xor", [&] {
                          ioc->ServiceArgs = {destination,
                                              0,
                                              0,
                                              sourceHeads,
                                              0,
                                              0,
                                              static_cast<uint32_t>(n),
                                              static_cast<uint32_t>(bytes / 512),
                                              KX_XOR_OP_GENERATE};
                          KX_OsXorList(ioc.get());
                        }});
#if KX_BENCH_HAVE_ISAL
  std::vector<void*> flat;
  for (int k = 0; k < n; ++k) flat.push_back(job.sources[k].data);
  flat.push_back(job.dest.data);
  contenders.push_back(
      {"isal_xor_gen", [&] { xor_gen(n + 1, static_cast<int>(bytes), flat.data()); }});
  // ISA-L over the very entries kx walks, one call per entry: what the layout of the pool
  // costs either contender (a flat buffer fills the cache sets evenly, 16 KB entries on 16 KB
  // boundaries do not).
  std::vector<std::vector<void*>> perEntry;
  if (scattered) {
    for (size_t i = 0; i < bytes / kEntryBytes; ++i) {
      std::vector<void*> entry;
      for (int k = 0; k <= n; ++k) {
        const KX_SG_CHUNK* chunk = k < n ? sourceHeads[k] : destination;
        const KX_SG_ENTRY& e = chunk[i / KX_SG_CHUNK_ENTRIES].Entry[i % KX_SG_CHUNK_ENTRIES];
        entry.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(e.Address)));
      }
      perEntry.push_back(entry);
    }
    contenders.push_back({"isal_entries", [&] {
                            for (auto& entry : perEntry)
                              xor_gen(n + 1, static_cast<int>(kEntryBytes), entry.data());
                          }});
  }
#endif
  // kx on its AVX2 kernel, where the processor picks a wider one: the wider kernel must not
  // be the slower choice.
  if (KX_XorActiveKernel() != KX_XOR_KERNEL_AVX2 && KX_XorKernelSupported(KX_XOR_KERNEL_AVX2)) {
    contenders.push_back({"kx_xor_avx2", [&] {
                            KX_XorSelectKernel(KX_XOR_KERNEL_AVX2);
                            contenders[0].run();
                            KX_XorSelectKernel(KernelChoice);
                          }});
  }
  contenders.push_back({"memcpy", [&] {
                          for (int k = 0; k < n; ++k) {
                            std::memcpy(job.scratch.data, job.copySources[k].data, bytes);
                          }
                        }});
  Race(state, Point(scattered ? "xor" : "xorflat", bytes, n), bytes * n, contenders,
       bytes == kMemoryBound);
  if (ioc->Status != KX_STATUS_SUCCESS) state.SkipWithError("XOR failed");
}

// The engines as they choose on a processor without AVX-512 (this processor described without
// it, so with its own caches), against ISA-L's own forms for such a processor, on the scattered
// lists: xor_gen_avx, the one ISA-L's dispatch picks there, and xor_gen_sse.
void NarrowXorBenchmark(benchmark::State& state, size_t bytes, int n) {
  JobData& job = Job(bytes);
  auto ioc = NewIoc();
  KX_XOR_PROCESSOR narrow;
  KX_XorDescribeProcessor(&KX_XorCpuProbe, &narrow);
  narrow.Supported &= ~(1u << KX_XOR_KERNEL_AVX512);
  KX_XorAdoptProcessor(&narrow);
  std::vector<Contender> contenders;
  contenders.push_back({"kx_xor", [&] {
                          ioc->ServiceArgs = {job.scatteredDest->head(),
                                              0,
                                              0,
                                              job.scatteredHeads.data(),
                                              0,
                                              0,
                                              static_cast<uint32_t>(n),
                                              static_cast<uint32_t>(bytes / 512),
                                              KX_XOR_OP_GENERATE};
                          KX_OsXorList(ioc.get());
                        }});
  int failed = 0;
#if KX_BENCH_HAVE_ISAL
  std::vector<void*> flat;
  for (int k = 0; k < n; ++k) flat.push_back(job.sources[k].data);
  flat.push_back(job.dest.data);
  contenders.push_back({"isal_xor_gen_avx", [&] {
                          failed |= xor_gen_avx(n + 1, static_cast<int>(bytes), flat.data());
                        }});
  contenders.push_back({"isal_xor_gen_sse", [&] {
                          failed |= xor_gen_sse(n + 1, static_cast<int>(bytes), flat.data());
                        }});
#endif
  contenders.push_back({"memcpy", [&] {
                          for (int k = 0; k < n; ++k) {
                            std::memcpy(job.scratch.data, job.copySources[k].data, bytes);
                          }
                        }});
  const char* kernel = KX_XorKernelName(KX_XorActiveKernel());
  Race(state, Point("xornarrow", bytes, n), bytes * n, contenders, bytes == kMemoryBound);
  KX_XorAdoptProcessor(nullptr);
  KX_XorSelectKernel(KernelChoice);
  if (std::strcmp(kernel, "avx2") != 0) state.SkipWithError("kx did not choose its AVX2 kernel");
  if (ioc->Status != KX_STATUS_SUCCESS || failed != 0) state.SkipWithError("XOR failed");
}

void CopyBenchmark(benchmark::State& state, size_t bytes) {
  JobData& job = Job(bytes);
  auto ioc = NewIoc();
  Race(state, Point("copy", bytes, 0), bytes,
       {{"kx_copy",
         [&] {
           ioc->ServiceArgs = {job.destChain->head(),
                               0,
                               0,
                               job.heads[0],
                               0,
                               0,
                               0,
                               static_cast<uint32_t>(bytes / 512),
                               0};
           KX_OsMemMoveList(ioc.get());
         }},
        {"memcpy", [&] { std::memcpy(job.dest.data, job.sources[0].data, bytes); }}},
       bytes == kMemoryBound);
}

void CompareBenchmark(benchmark::State& state, size_t bytes) {
  JobData& job = Job(bytes);
  auto ioc = NewIoc();
  KX_SG_CHUNK* lists[2] = {job.heads[0], job.twinChain->head()};
  int same = 0;
  Race(state, Point("compare", bytes, 0), bytes,
       {{"kx_compare",
         [&] {
           ioc->ServiceArgs = {nullptr, 0, 0, lists, 0, 0, 2, static_cast<uint32_t>(bytes / 512),
                               0};
           KX_OsCompareList(ioc.get());
         }},
        {"memcmp", [&] { same += std::memcmp(job.sources[0].data, job.twin.data, bytes) == 0; }}},
       bytes == kMemoryBound);
  if (ioc->Status != KX_STATUS_SUCCESS || same == 0) state.SkipWithError("lists differ");
}

void Register() {
  for (size_t bytes : {kInCache, kMemoryBound}) {
    const double minTime = bytes == kInCache ? 0.3 : 1.0;
    for (bool scattered : {true, false}) {
      for (int n : kSourceCounts) {
        benchmark::RegisterBenchmark(Point(scattered ? "xor" : "xorflat", bytes, n).c_str(),
                                     XorBenchmark, bytes, n, scattered)
            ->UseManualTime()
            ->MinTime(minTime);
      }
    }
    if (KX_XorKernelSupported(KX_XOR_KERNEL_AVX2)) {
      for (int n : kSourceCounts) {
        benchmark::RegisterBenchmark(Point("xornarrow", bytes, n).c_str(), NarrowXorBenchmark,
                                     bytes, n)
            ->UseManualTime()
            ->MinTime(minTime);
      }
    }
    benchmark::RegisterBenchmark(Point("copy", bytes, 0).c_str(), CopyBenchmark, bytes)
        ->UseManualTime()
        ->MinTime(minTime);
    benchmark::RegisterBenchmark(Point("compare", bytes, 0).c_str(), CompareBenchmark, bytes)
        ->UseManualTime()
        ->MinTime(minTime);
  }
}

// A figure with a few digits, or a dash where the contender did not run.
std::string Figure(std::map<std::string, double>& row, const char* key, int width) {
  if (row.count(key) == 0) return "-";
  return std::to_string(row[key]).substr(0, width);
}

// A contender's rate as a share of the copy rate of the same bytes, or a dash where it did
// not run: two contenders at one share sit at the same bound.
std::string Share(std::map<std::string, double>& row, const char* key) {
  if (row.count(key) == 0 || row["memcpy"] <= 0) return "-";
  return std::to_string(row[key] / row["memcpy"]).substr(0, 4);
}

void PrintXorTable(const char* what, const char* title) {
  auto& results = Results();
  std::printf("\n%s\n", title);
  std::printf("%-8s %7s %8s %8s %6s %8s %9s %9s %8s %8s %8s %8s %8s  %s\n", "job", "sources",
              "kx xor", "isal", "ratio", "memcpy", "kx/memcpy", "isal/mcpy", "kx avx2", "kx/avx2",
              "isal/ent", "kx/ent", "ent/mcpy", "goal: ratio >= 1.0");
  for (size_t bytes : {kInCache, kMemoryBound}) {
    for (int n : kSourceCounts) {
      auto it = results.find(Point(what, bytes, n));
      if (it == results.end()) continue;
      auto& row = it->second;
      const bool haveIsal = row.count("isal_xor_gen") != 0;
      const double ratio = haveIsal ? row["ratio"] : 0;
      std::printf("%-8s %7d %8.2f %8s %6s %8.2f %9.2f %9s %8s %8s %8s %8s %8s  %s\n",
                  bytes == kInCache ? "64 KiB" : "16 MiB", n, row["kx_xor"],
                  Figure(row, "isal_xor_gen", 5).c_str(),
                  haveIsal ? Figure(row, "ratio", 5).c_str() : "n/a", row["memcpy"],
                  row["kx_xor"] / row["memcpy"], Share(row, "isal_xor_gen").c_str(),
                  Figure(row, "kx_xor_avx2", 5).c_str(), Figure(row, "ratio_avx2", 5).c_str(),
                  Figure(row, "isal_entries", 5).c_str(), Figure(row, "ratio_entries", 5).c_str(),
                  Share(row, "isal_entries").c_str(),
                  !haveIsal      ? "no ISA-L"
                  : ratio >= 1.0 ? "met"
                                 : "NOT MET");
    }
  }
}

void PrintNarrowTable() {
  auto& results = Results();
  std::printf(
      "\nXOR over scattered lists as on a processor without AVX-512 (kx's own choice there,\n"
      "against ISA-L's xor_gen_avx and xor_gen_sse on flat buffers); x/memcpy = rate as a share\n"
      "of copying the same source bytes:\n");
  std::printf("%-8s %7s %8s %8s %6s %8s %6s %8s %9s %9s  %s\n", "job", "sources", "kx xor",
              "isal avx", "ratio", "isal sse", "ratio", "memcpy", "kx/memcpy", "avx/memcpy",
              "goal: ratio >= 1.0");
  for (size_t bytes : {kInCache, kMemoryBound}) {
    for (int n : kSourceCounts) {
      auto it = results.find(Point("xornarrow", bytes, n));
      if (it == results.end()) continue;
      auto& row = it->second;
      const bool haveIsal = row.count("isal_xor_gen_avx") != 0;
      std::printf("%-8s %7d %8.2f %8s %6s %8s %6s %8.2f %9.2f %9s  %s\n",
                  bytes == kInCache ? "64 KiB" : "16 MiB", n, row["kx_xor"],
                  Figure(row, "isal_xor_gen_avx", 5).c_str(),
                  haveIsal ? Figure(row, "ratio", 5).c_str() : "n/a",
                  Figure(row, "isal_xor_gen_sse", 5).c_str(), Figure(row, "ratio_sse", 5).c_str(),
                  row["memcpy"], row["kx_xor"] / row["memcpy"],
                  haveIsal
                      ? std::to_string(row["isal_xor_gen_avx"] / row["memcpy"]).substr(0, 4).c_str()
                      : "-",
                  !haveIsal             ? "no ISA-L"
                  : row["ratio"] >= 1.0 ? "met"
                                        : "NOT MET");
    }
  }
}

void PrintSummary() {
  auto& results = Results();
  std::printf(
      "\nSummary, GB/s of source data (median of alternating batches), ratio = median of the\n"
      "rounds' kx / reference speed ratios, kx/memcpy = kx's rate as a share of copying the same\n"
      "source bytes, kx/avx2 = the same median ratio against kx forced onto its AVX2 kernel,\n"
      "isal/ent = ISA-L called once per 16 KB entry of the very lists kx walks and kx/ent the\n"
      "ratio against it (what the pool's layout costs, apart from the kernels); isal/mcpy and\n"
      "ent/mcpy = ISA-L's rates, flat and per entry, as shares of the same copy rate;\n"
      "kernel: %s%s, mid-level cache %llu KiB\n",
      KX_XorKernelName(KX_XorActiveKernel()),
      KX_XorKernelForJob(KX_XOR_MEMORY_NARROW_MIN_SOURCES, 1) != KX_XorKernel()
          ? " (avx2 for memory-bound jobs)"
          : "",
      static_cast<unsigned long long>(KX_XorMidCacheBytes() / 1024));
  std::printf("in-cache kernel by source count (%s):",
              KernelsTimed != 0 ? "start-up timing" : "fixed rule, the timing was not trusted");
  std::printf("%s\n", TimedChoice.c_str());
  PrintXorTable("xor", "XOR over scattered lists (16 KB entries from a shuffled buffer pool):");
  PrintXorTable("xorflat", "XOR over flat buffers (adjacent 16 KB entries):");
  PrintNarrowTable();
  std::printf("\n%-8s %-8s %10s %10s %8s  %s\n", "job", "engine", "kx", "reference", "ratio",
              "goal: ratio >= 0.90");
  for (size_t bytes : {kInCache, kMemoryBound}) {
    for (const char* what : {"copy", "compare"}) {
      auto it = results.find(Point(what, bytes, 0));
      if (it == results.end()) continue;
      auto& row = it->second;
      const bool copy = std::strcmp(what, "copy") == 0;
      const double kx = row[copy ? "kx_copy" : "kx_compare"];
      const double ref = row[copy ? "memcpy" : "memcmp"];
      const double ratio = row["ratio"];
      std::printf("%-8s %-8s %10.2f %10.2f %8.3f  %s\n", bytes == kInCache ? "64 KiB" : "16 MiB",
                  what, kx, ref, ratio, ratio >= 0.9 ? "met" : "NOT MET");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // KX_BENCH_KERNEL=sse2|avx2|avx512 runs kx on that kernel instead of the one it picks.
  if (const char* name = std::getenv("KX_BENCH_KERNEL")) {
    for (uint32_t id = KX_XOR_KERNEL_SSE2; id < KX_XOR_KERNEL_COUNT; ++id) {
      if (std::strcmp(name, KX_XorKernelName(id)) != 0) continue;
      if (KX_XorSelectKernel(id) == 0) {
        std::fprintf(stderr, "kernel %s is not supported here\n", name);
        return 1;
      }
      KernelChoice = id;
    }
  }
  // The scratch the driver carves at start-up for this processor.
  static std::vector<uint8_t> scratch(KX_XorScratchBytes(1));
  if (KX_XorScratchAttach(scratch.data(), static_cast<uint32_t>(scratch.size()), 1) != 1) return 1;
  // The timing the core's start runs, so that kx races under the choice it makes here.
  std::vector<uint8_t> area(KX_XorMeasureAreaBytes());
  KernelsTimed = KX_XorMeasureKernels(area.data(), area.size(), KX_XorTimeStampClock());
  for (int sources : kSourceCounts) {
    TimedChoice += " " + std::to_string(sources) + ": " + KX_XorKernelForJob(sources, 0)->Name;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  return 0;
}
