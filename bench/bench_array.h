// What the core benchmarks share: an array installed over the test fixture's fake disks, and
// one host request run through the core's entry to its completion.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_engine.h"
#include "kx_logical_device.h"

namespace kxbench {

constexpr uint64_t kDataStart = 2048;
constexpr uint16_t kHandle = 3;

inline bool completed;
inline uint32_t lastStatus;

inline void Done(KX_IOC* ioc) {
  completed = true;
  lastStatus = ioc->Status;
}

// Places a member of `sectors` data sectors on a fresh fake disk. With `moveData` false the
// disk moves no bytes: a drive's DMA costs the processor nothing, so the driver's own work
// shows alone.
inline void AddMember(kxtest::CoreFixture& fx, KX_CORE_LOGICAL_DEVICE* device, uint32_t span,
                      uint32_t column, uint16_t disk, uint64_t sectors, bool moveData = true) {
  KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
  element->Disk.DeviceID = 0x5000 + disk;
  element->Disk.DeviceHandle = {disk, 1};
  element->DataStart = kDataStart;
  element->DataSectors = sectors;
  fx.AddDisk(disk, 512, kDataStart + sectors).moveData = moveData;
}

// Enters the array under kHandle with its I/O routines and routes, and returns the request
// block as the miniport hands it.
inline std::unique_ptr<uint64_t[]> InstallArray(kxtest::CoreFixture& fx,
                                                KX_CORE_LOGICAL_DEVICE* device, KX_IOC** request) {
  KX_LogicalDevices[kHandle] = device;
  KX_SetLogicalDeviceIoRoutines(device);
  device->LevelMapIo = device->MapIo;
  KX_RegisterLogicalDeviceRoutes(kHandle);
  const uint32_t blockSize = KX_IocBlockSize(fx.services.IocExtensionSize);
  auto block = std::make_unique<uint64_t[]>(blockSize / 8 + 1);
  *request = reinterpret_cast<KX_IOC*>(block.get());
  return block;
}

// A run's CPU time per iteration in nanoseconds; the benchmarks here are timed in ns, us or ms.
inline double CpuNanoseconds(const benchmark::BenchmarkReporter::Run& run) {
  const double scale = run.time_unit == benchmark::kNanosecond    ? 1.0
                       : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                  : 1e6;
  return run.GetAdjustedCPUTime() * scale;
}

inline void RemoveArray(KX_CORE_LOGICAL_DEVICE* device) {
  KX_LogicalDevices[kHandle] = nullptr;
  KX_FREE(device);
  KX_InitDone = 0;
  KX_CoreRunning = 0;
}

// One request over the host data; true when it completed with success.
inline bool RunRequest(kxtest::CoreFixture& fx, KX_IOC* request, kxtest::HostData& data,
                       uint32_t flags, uint64_t lba, uint32_t sectors) {
  std::memset(static_cast<void*>(request), 0, sizeof(KX_IOC));
  request->pExtension = KX_IocPlatformArea(request);
  request->Device = kHandle;
  request->Flags = flags;
  request->Lba = lba;
  request->SectorCount = sectors;
  request->Status = KX_STATUS_SUCCESS;
  request->Timeout = KX_IOC_DEFAULT_TIMEOUT;
  request->Callback = Done;
  data.AttachTo(request, kxtest::kHostMemoryId);
  completed = false;
  // The housekeeping timer opens admission again every 100 ms; here no clock runs.
  KX_ActiveIoCount = 0;
  KX_PerformIo(request);
  // The fakes keep a record of every call; the benchmark has no use for it.
  fx.busIssues.clear();
  fx.prints.clear();
  return completed && lastStatus == KX_STATUS_SUCCESS;
}

// A benchmark program's main: registers the benchmarks, runs them through `reporter` and
// prints the closing summary.
inline int RunBenchmarks(int argc, char** argv, void (*registerAll)(),
                         benchmark::BenchmarkReporter* reporter, void (*printSummary)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerAll();
  benchmark::RunSpecifiedBenchmarks(reporter);
  printSummary();
  benchmark::Shutdown();
  return 0;
}

// The least of a case's repetitions: other work on a shared machine only ever adds time.
inline double Least(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// The case run `repetitions` times and timed in `unit`, the least repetition reported as "min".
inline void RepeatForLeast(benchmark::internal::Benchmark* b, benchmark::TimeUnit unit,
                           int repetitions) {
  b->Unit(unit)->Repetitions(repetitions)->ComputeStatistics("min", Least);
}

// Keeps in `results` the least time of each case's repetitions (other work on a shared machine
// only ever adds time), and shows that least repetition. The time is the CPU time per iteration,
// or with `perItem` the time per item where the case counts items.
class LeastTimeCollector : public benchmark::ConsoleReporter {
 public:
  LeastTimeCollector(std::map<std::string, double>* results, bool perItem)
      : results_(*results), perItem_(perItem) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "min") {
          shown.push_back(run);
        }
        continue;
      }
      if (run.iterations > 0 && !run.error_occurred) {
        double ns = CpuNanoseconds(run);
        const auto items = run.counters.find("items_per_second");
        if (perItem_ && items != run.counters.end() && items->second.value > 0) {
          ns = 1e9 / items->second.value;
        }
        const std::string& name = run.run_name.function_name;
        if (results_.count(name) == 0 || ns < results_[name]) {
          results_[name] = ns;
        }
      }
    }
    ConsoleReporter::ReportRuns(shown);
  }

 private:
  std::map<std::string, double>& results_;
  const bool perItem_;
};

// RunBenchmarks with the repetitions of all cases in a shuffled order, so that a busy moment of
// the machine falls on a few repetitions of several cases rather than on every repetition of
// one; a later flag on the command line still decides.
inline int RunInterleaved(int argc, char** argv, void (*registerAll)(),
                          benchmark::BenchmarkReporter* reporter, void (*printSummary)()) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  return RunBenchmarks(static_cast<int>(args.size()), args.data(), registerAll, reporter,
                       printSummary);
}

}  // namespace kxbench
