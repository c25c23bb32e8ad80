// Requests per second through the NVMe fast path on 1, 2, 4 and 8 processors at once: 4 KB
// random reads and writes on a RAID0 and a RAID10 of four namespaces and on one namespace
// passed through, all in the same run. The RAID10's dirty-region bitmap has every region
// marked already, so its writes cost the lock-free test of their marks and no bitmap write. The namespaces are zero-latency: every command completes
// inside the bus call and moves no bytes, so what is measured is the driver's own work and its
// sharing between processors (pools, counts, mirror choice). The summary gives each array's
// rate as a ratio to the pass-through namespace at the same number of processors, and the
// scaling from one processor.
//
// Goals: RAID0, and the reads of RAID10 (each goes to one copy, as a stripe's read goes to one
// member), at 80% or more of pass-through per processor, and scaling of at least 0.7 x
// processors up to 8.
//
// Beside them, the NVMe pool alone: the two IOCs a pass-through request takes and gives back,
// with nothing else, through the per-processor caches in front of the pool's list.
//
// Each processor is a thread that issues one request at a time. Two rates are kept per run:
// the wall-clock rate of all threads together, and the CPU-time rate, from the CPU time each
// thread itself spent (CLOCK_THREAD_CPUTIME_ID). On a machine shared with other work a thread
// that is not running costs wall time but no CPU time, so the CPU-time rate stays a measure of
// the driver's own cost per request, contention between processors included (a cache line
// moved between processors, a compare-and-swap retried). Each shape runs a few times and the
// best run counts. The load average at the start and the end is printed with the figures.
//
// The NVMe pools run on the platform's own interlocked lists, reached as the miniport reaches
// them (Storport's list services; one 16-byte compare-and-swap of first entry, sequence and
// depth per push or pop), each head on a cache line of its own. They are shared by every
// request of every array, pass-through included. Each benchmark thread runs as one processor
// of the platform, which answers the pools' question for the processor number. The rest of the
// platform is the core fixture's.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_array.h"
#include "core_fixture.h"
#include "hw_doubles.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "platform/machine_glue.h"
#include "sim/machine.h"
#include "storport.h"

// The pools' lists, on the platform's list services (these take the place of the core
// fixture's).
namespace {

struct alignas(64) PlatformListHead {
  SLIST_HEADER header;
};
PlatformListHead g_listHeads[KX_NVME_LISTS];
// The list services want an adapter's extension; they use nothing of it.
uint64_t g_listAdapter;

constexpr uint32_t kProcessors = 8;
platform::Platform* g_platform;

// A machine of as many processors as the most threads; its processors' own threads are not
// started: each benchmark thread runs as one of them (RunAsProcessor), so that the processor
// number the pools' caches go by comes from the platform, as in the miniport.
void StartPlatform() {
  static sim::Machine machine(kProcessors, 1);
  platform::Options options;
  options.multiprocessor = true;
  static platform::Platform platform(machine, options);
  g_platform = &platform;
}

void RunAsProcessor(benchmark::State& state) {
  if (!g_platform->RunAsProcessor(static_cast<uint32_t>(state.thread_index()))) {
    state.SkipWithError("no processor for the thread");
  }
}

}  // namespace

uint32_t KX_NvmeListInitialize(uint32_t list) {
  return StorPortInitializeSListHead(&g_listAdapter, &g_listHeads[list].header);
}

uint32_t KX_NvmeListPush(uint32_t list, KX_NVME_LIST_ENTRY* entry) {
  PSLIST_ENTRY previous = nullptr;
  return StorPortInterlockedPushEntrySList(&g_listAdapter, &g_listHeads[list].header,
                                           reinterpret_cast<PSLIST_ENTRY>(entry), &previous);
}

uint32_t KX_NvmeListPop(uint32_t list, KX_NVME_LIST_ENTRY** entry) {
  PSLIST_ENTRY popped = nullptr;
  const uint32_t status =
      StorPortInterlockedPopEntrySList(&g_listAdapter, &g_listHeads[list].header, &popped);
  *entry = reinterpret_cast<KX_NVME_LIST_ENTRY*>(popped);
  return status;
}

// As the miniport asks.
uint32_t KX_CurrentProcessorNumber() {
  PROCESSOR_NUMBER number = {};
  if (StorPortGetCurrentProcessorNumber(&g_listAdapter, &number) != STOR_STATUS_SUCCESS) {
    return 0;
  }
  return static_cast<uint32_t>(number.Group) * 64 + number.Number;
}

namespace {

struct Shape {
  const char* name;
  uint16_t handle;
  uint32_t level;
  uint32_t spans;
  uint32_t members;
};

const Shape kShapes[] = {
    {"pass-through", 3, KX_LEVEL_LEGACY, 1, 1},
    {"RAID0", 4, KX_LEVEL_MIRROR, 4, 1},
    {"RAID10", 5, KX_LEVEL_MIRROR, 2, 2},
};
const uint32_t kThreadCounts[] = {1, 2, 4, 8};
constexpr uint64_t kElementSectors = 1 << 18;  // 128 MiB a namespace

kxtest::CoreFixture* g_fx;
std::vector<KX_CORE_LOGICAL_DEVICE*> g_devices;

// The zero-latency namespace: the command completes before the submission returns.
void ZeroLatencyStartIo(KX_IOC* ioc) {
  ioc->Status = KX_STATUS_SUCCESS;
  ioc->Callback(ioc);
}

void Done(KX_IOC* ioc) {
  static_cast<std::atomic<uint32_t>*>(*static_cast<void**>(ioc->pExtension))
      ->store(ioc->Status == KX_STATUS_SUCCESS ? 1 : 2, std::memory_order_release);
}

void BuildArrays() {
  StartPlatform();
  static kxtest::CoreFixture fx({.iocs = 64, .buffers = 16, .nvmeIocs = 1200, .nvmeSplit = 100});
  g_fx = &fx;
  fx.services.BusStartIo[0] = ZeroLatencyStartIo;
  KX_InitDone = 1;
  KX_CoreRunning = 1;
  uint16_t disk = 10;
  for (const Shape& shape : kShapes) {
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(shape.spans, shape.members, 1, 0);
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = shape.level;
    device->first_count = shape.spans;
    device->second_count = shape.members;
    device->ElementCount = shape.spans * shape.members;
    device->Id.DeviceHandle.Internal = shape.handle;
    device->Capacity = kElementSectors * shape.spans;
    KX_SetRaidClass(device);
    for (uint32_t span = 0; span < shape.spans; ++span) {
      for (uint32_t column = 0; column < shape.members; ++column) {
        kxbench::AddMember(fx, device, span, column, disk, kElementSectors, false);
        disk += 1;
      }
    }
    if (KX_IsRedundantClass(device)) {
      KX_SetupLogicalBitmap(device, device->Capacity);
      KX_BitmapSetRange(device, 0, device->Capacity);
    }
    KX_LogicalDevices[shape.handle] = device;
    KX_SetLogicalDeviceIoRoutines(device);
    device->LevelMapIo = device->MapIo;
    kxtest::MarkNvmeArray(shape.handle);
    KX_RegisterLogicalDeviceRoutes(shape.handle);
    g_devices.push_back(device);
  }
}

uint64_t ThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The thread's requests, and its CPU nanoseconds per request averaged over the threads.
void ReportRequests(benchmark::State& state, uint64_t requests, uint64_t cpu) {
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["cpu_ns"] = benchmark::Counter(
      requests != 0 ? static_cast<double>(cpu) / static_cast<double>(requests) : 0,
      benchmark::Counter::kAvgThreads);
}

void BM_Nvme(benchmark::State& state, const Shape* shape, bool write) {
  if (KX_RouteTable[shape->handle].StartIoNVMe != KX_StartGenericIoNVMe) {
    state.SkipWithError("the array has no fast route");
    return;
  }
  const uint32_t blockSize = KX_IocBlockSize(g_fx->services.IocExtensionSize);
  auto block = std::make_unique<uint64_t[]>(blockSize / 8 + 1);
  KX_IOC* request = reinterpret_cast<KX_IOC*>(block.get());
  kxtest::HostData data(4096, 4096);
  std::atomic<uint32_t> outcome{0};
  void* outcomeAddress = &outcome;
  std::mt19937_64 random(1000 + static_cast<uint64_t>(state.thread_index()));
  const uint64_t slots = kElementSectors * shape->spans / 8;
  RunAsProcessor(state);
  uint64_t requests = 0;
  const uint64_t cpuStart = ThreadCpuNanoseconds();
  for (auto _ : state) {
    std::memset(static_cast<void*>(request), 0, sizeof(KX_IOC));
    request->pExtension = KX_IocPlatformArea(request);
    *static_cast<void**>(request->pExtension) = outcomeAddress;
    request->Device = shape->handle;
    request->Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    request->Lba = (random() % slots) * 8;
    request->SectorCount = 8;
    request->Status = KX_STATUS_SUCCESS;
    request->Timeout = KX_IOC_DEFAULT_TIMEOUT;
    request->Callback = Done;
    data.AttachTo(request, kxtest::kHostMemoryId);
    outcome.store(0, std::memory_order_relaxed);
    KX_PerformIoNVMe(request);
    uint32_t seen = 0;
    while ((seen = outcome.load(std::memory_order_acquire)) == 0) {
    }
    if (seen != 1) {
      state.SkipWithError("a request did not complete with success");
      break;
    }
    requests += 1;
  }
  ReportRequests(state, requests, ThreadCpuNanoseconds() - cpuStart);
}

// The NVMe pool alone, as a request of a pass-through namespace uses it: two IOCs taken (its
// PARENT and its member's) and given back. Its rate on all processors together is a ceiling
// for every request of the fast path, which takes and gives back as many.
void BM_PoolAlone(benchmark::State& state) {
  RunAsProcessor(state);
  uint64_t requests = 0;
  const uint64_t cpuStart = ThreadCpuNanoseconds();
  for (auto _ : state) {
    KX_IOC* parent = nullptr;
    KX_IOC* member = nullptr;
    if (KX_InterlockedNVMeCoreIocPop(nullptr, &parent, 1) == 0 ||
        KX_InterlockedNVMeCoreIocPop(nullptr, &member, 1) == 0) {
      state.SkipWithError("the pool ran dry");
      break;
    }
    KX_FreeNVMeCoreIoc(member);
    KX_FreeNVMeCoreIoc(parent);
    requests += 1;
  }
  ReportRequests(state, requests, ThreadCpuNanoseconds() - cpuStart);
}

// The best run of each "shape op threads": requests per second of all processors together
// (wall clock), and one processor's requests per CPU second.
std::map<std::string, double> rates;
std::map<std::string, double> cpuRates;

std::string Key(const char* shape, bool write, uint32_t threads) {
  return std::string(shape) + (write ? " write " : " read ") + std::to_string(threads);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred || run.run_type != Run::RT_Iteration) {
        continue;
      }
      const std::string key = run.run_name.function_name + " " + std::to_string(run.threads);
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && it->second > rates[key]) {
        rates[key] = it->second;
      }
      const auto cpu = run.counters.find("cpu_ns");
      if (cpu != run.counters.end() && cpu->second > 0 && 1e9 / cpu->second > cpuRates[key]) {
        cpuRates[key] = 1e9 / cpu->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The arrays and their pass-through reference run one after the other at each number of
// processors, so that what else the machine runs meanwhile weighs on them alike.
void RegisterAll() {
  for (const uint32_t threads : kThreadCounts) {
    benchmark::RegisterBenchmark("pool alone read", BM_PoolAlone)
        ->Threads(static_cast<int>(threads))
        ->UseRealTime()
        ->MinTime(0.2)
        ->Repetitions(3);
    for (const bool write : {false, true}) {
      for (const Shape& shape : kShapes) {
        const std::string name = std::string(shape.name) + (write ? " write" : " read");
        benchmark::RegisterBenchmark(name.c_str(), BM_Nvme, &shape, write)
            ->Threads(static_cast<int>(threads))
            ->UseRealTime()
            ->MinTime(0.2)
            ->Repetitions(3);
      }
    }
  }
}

double loadAtStart[3];

void PrintLoad(const char* when, const double* load) {
  std::printf("load average %s: %.2f %.2f %.2f on %ld processors\n", when, load[0], load[1],
              load[2], sysconf(_SC_NPROCESSORS_ONLN));
}

void PrintSummary() {
  double loadAtEnd[3] = {};
  getloadavg(loadAtEnd, 3);
  std::printf(
      "\nSummary: 4 KB requests over zero-latency namespaces, the best of 3 runs.\n"
      "  per cpu = requests per second of one processor: wall clock (all processors' rate / "
      "processors) and CPU time (requests per second of the thread's own CPU time).\n"
      "  ratio = the array's per-cpu rate / pass-through's at the same processors; scaling = "
      "the rate of all processors / the rate on one.\n"
      "  pool alone = the NVMe pool's share of one request (two IOCs taken and given back) and "
      "nothing else.\n"
      "Goals: RAID0, and RAID10 reads: ratio >= 0.80 and scaling >= 0.7 x processors.\n");
  PrintLoad("at the start", loadAtStart);
  PrintLoad("at the end", loadAtEnd);
  std::printf("%-12s %-5s %4s | %10s %6s %7s | %10s %6s %7s | %s\n", "array", "op", "cpus",
              "wall/cpu", "ratio", "scaling", "cpu-time", "ratio", "scaling",
              "goals: wall clock; CPU time");
  for (const char* array : {"pool alone", "pass-through", "RAID0", "RAID10"}) {
    for (const bool write : {false, true}) {
      if (write && std::string(array) == "pool alone") {
        continue;
      }
      const double one = rates[Key(array, write, 1)];
      const double cpuOne = cpuRates[Key(array, write, 1)];
      for (const uint32_t threads : kThreadCounts) {
        const double rate = rates[Key(array, write, threads)];
        const double cpuRate = cpuRates[Key(array, write, threads)];
        const double reference = rates[Key("pass-through", write, threads)];
        const double cpuReference = cpuRates[Key("pass-through", write, threads)];
        const double ratio = reference > 0 ? rate / reference : 0;
        const double cpuRatio = cpuReference > 0 ? cpuRate / cpuReference : 0;
        const double scaling = one > 0 ? rate / one : 0;
        const double cpuScaling = cpuOne > 0 ? threads * cpuRate / cpuOne : 0;
        std::string goal = "-";
        // A mirror's reads go to one copy each, as a stripe's do: they are held to RAID0's
        // goals.
        if (std::string(array) == "RAID0" || (std::string(array) == "RAID10" && !write)) {
          auto verdict = [&](double r, double x) {
            return std::string("ratio ") + (r >= 0.8 ? "met" : "NOT MET") + ", scaling " +
                   (x >= 0.7 * threads ? "met" : "NOT MET");
          };
          goal = verdict(ratio, scaling) + "; " + verdict(cpuRatio, cpuScaling);
        }
        std::printf("%-12s %-5s %4u | %10.0f %6.2f %7.2f | %10.0f %6.2f %7.2f | %s\n", array,
                    write ? "write" : "read", threads, rate / threads, ratio, scaling, cpuRate,
                    cpuRatio, cpuScaling, goal.c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  getloadavg(loadAtStart, 3);
  BuildArrays();
  return kxbench::RunBenchmarks(argc, argv, RegisterAll, new Collector, PrintSummary);
}
