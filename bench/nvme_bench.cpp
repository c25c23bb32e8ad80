// Requests per second through the NVMe fast path on 1, 2, 4 and 8 processors at once: 4 KB
// random reads and writes on a RAID0 and a RAID10 of four namespaces and on one namespace
// passed through, all in the same run. The namespaces are zero-latency: every command completes
// inside the bus call and moves no bytes, so what is measured is the driver's own work and its
// sharing between processors (pools, counts, mirror choice). The summary gives each array's
// rate as a ratio to the pass-through namespace at the same number of processors, and the
// scaling from one processor.
//
// Goals: RAID0 at 80% or more of pass-through per processor, and scaling of at least
// 0.7 x processors up to 8.
//
// The core fixture's platform lists (under the NVMe pools) are a locked stack standing in for
// the platform's lock-free lists: on many processors that lock is shared by every request of
// every array, pass-through included.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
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
    KX_LogicalDevices[shape.handle] = device;
    KX_SetLogicalDeviceIoRoutines(device);
    device->LevelMapIo = device->MapIo;
    kxtest::MarkNvmeArray(shape.handle);
    KX_RegisterLogicalDeviceRoutes(shape.handle);
    g_devices.push_back(device);
  }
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
  uint64_t requests = 0;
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
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// Requests per second, by "shape op threads".
std::map<std::string, double> rates;

std::string Key(const char* shape, bool write, uint32_t threads) {
  return std::string(shape) + (write ? " write " : " read ") + std::to_string(threads);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) {
        continue;
      }
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) {
        rates[run.run_name.function_name + " " + std::to_string(run.threads)] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void RegisterAll() {
  for (const Shape& shape : kShapes) {
    for (const bool write : {false, true}) {
      const std::string name = std::string(shape.name) + (write ? " write" : " read");
      auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Nvme, &shape, write);
      for (const uint32_t threads : kThreadCounts) {
        b->Threads(static_cast<int>(threads));
      }
      b->UseRealTime()->MinTime(0.2);
    }
  }
}

void PrintSummary() {
  std::printf(
      "\nSummary: 4 KB requests per second over zero-latency namespaces; ratio = the array's "
      "rate / pass-through's at the same processors; scaling = the rate / the rate on one "
      "processor.\nGoals: RAID0 ratio >= 0.80, scaling >= 0.7 x processors.\n");
  std::printf("%-8s %-6s %4s %12s %7s %8s  %s\n", "array", "op", "cpus", "req/s", "ratio",
              "scaling", "goal");
  for (const char* array : {"RAID0", "RAID10"}) {
    for (const bool write : {false, true}) {
      const double one = rates[Key(array, write, 1)];
      for (const uint32_t threads : kThreadCounts) {
        const double rate = rates[Key(array, write, threads)];
        const double reference = rates[Key("pass-through", write, threads)];
        const double ratio = reference > 0 ? rate / reference : 0;
        const double scaling = one > 0 ? rate / one : 0;
        std::string goal = "-";
        if (std::string(array) == "RAID0") {
          const bool met = ratio >= 0.8 && scaling >= 0.7 * threads;
          goal = met ? "met" : "NOT MET";
        }
        std::printf("%-8s %-6s %4u %12.0f %7.2f %8.2f  %s\n", array, write ? "write" : "read",
                    threads, rate, ratio, scaling, goal.c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  BuildArrays();
  return kxbench::RunBenchmarks(argc, argv, RegisterAll, new Collector, PrintSummary);
}
