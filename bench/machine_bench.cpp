// CPU cost of 4 KB random reads through the whole simulated machine: the host's port driver,
// the miniport, the core, the hardware layer and the AHCI and drive models over image files, on
// a RAID0 of four disks, at one simulated processor and at four that take turns (the example
// machine's setting), one request at a time and 32 in flight. The time is the process's CPU
// time per request, every thread of it, so that what the turns cost shows beside what one
// processor costs. A summary closes the run with each case's cost and the ratio of four
// processors to one.
//
// The machine's cost is measured, not the driver's alone (bench/io_path_bench has that), so the
// images are sparse and their reads cost little: what grows with the processors is the turns.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "array_writer.h"
#include "host/computer.h"
#include "host/driver_image.h"
#include "host/port_driver.h"
#include "host/settings.h"

namespace {

constexpr uint32_t kDisks = 4;
constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr uint64_t kMemberSectors = 0x40000;  // 128 MiB a member
constexpr uint64_t kSecond = 1'000'000'000ull;

std::map<std::string, double> results;

// A scratch folder for the images, removed with its files at the end.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/kx_machine_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~Folder() {
    if (path_.empty()) return;
    for (uint32_t i = 0; i < kDisks; ++i)
      unlink((path_ + "/d" + std::to_string(i) + ".img").c_str());
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A booted machine of `processors` with the RAID0 unit; null unit when it could not be built.
struct Machine {
  Folder folder;
  std::unique_ptr<host::Computer> pc;
  std::shared_ptr<host::Unit> unit;
  std::string error;

  explicit Machine(uint32_t processors) {
    std::vector<kxsys::ImageDisk> disks;
    std::string text = "processors " + std::to_string(processors) + "\nseed 1\n" +
                       "controller sata0 ahci ports=" + std::to_string(kDisks) + "\n";
    for (uint32_t i = 0; i < kDisks; ++i) {
      const std::string name = "d" + std::to_string(i) + ".img";
      disks.push_back({folder.path() + "/" + name, 512u, kDiskBytes});
      text += "drive sata0 port=" + std::to_string(i) + " image=" + name + " size=1G\n";
    }
    std::vector<uint32_t> members;
    for (uint32_t i = 0; i < kDisks; ++i) members.push_back(i);
    if (!kxsys::WriteArrayImages(disks, {{kxsys::Level::Raid0, members, kMemberSectors}}, nullptr,
                                 &error)) {
      return;
    }
    host::MachineSettings settings;
    if (!host::ParseSettings(text, folder.path(), &settings, &error)) return;
    pc = std::make_unique<host::Computer>(std::move(settings),
                                          host::OpenDriverImage(KX_DRIVER_IMAGE));
    if (!pc->Boot(&error)) return;
    // The core's units come with the bus change it reports once started, the configuration
    // unit (a processor device) with them.
    pc->RunUntil([&] { return !pc->port().Enumerating() && pc->port().HasUnitOfType(0x03); },
                 60 * kSecond);
    for (const auto& u : pc->Units()) {
      if (u->info().device_type == 0 && u->info().blocks >= kMemberSectors * kDisks / 2) unit = u;
    }
    if (unit == nullptr) error = "no RAID0 unit";
  }
  ~Machine() {
    if (pc != nullptr && pc->running()) pc->Shutdown();
  }
};

// One batch of `depth` reads at random aligned places, all in flight together; false when one
// did not complete with success. Apart, so that a profiler can count the batches alone.
__attribute__((noinline)) bool ReadBatch(Machine& machine, std::mt19937_64& random,
                                         std::vector<std::vector<uint8_t>>& buffers) {
  host::Unit& unit = *machine.unit;
  const uint64_t blocks = unit.info().blocks - 8;
  const uint32_t depth = static_cast<uint32_t>(buffers.size());
  uint32_t done = 0;
  bool failed = false;
  for (uint32_t i = 0; i < depth; ++i) {
    const uint64_t lba = random() % blocks / 8 * 8;
    unit.StartTransfer(false, lba, 8, buffers[i].data(), [&](const host::ScsiResult& r) {
      failed = failed || !r.ok();
      done += 1;
    });
  }
  machine.pc->RunUntil([&] { return done == depth; }, 60 * kSecond);
  return !failed && done == depth;
}

void BM_Reads(benchmark::State& state, uint32_t processors, uint32_t depth) {
  Machine machine(processors);
  if (machine.unit == nullptr) {
    state.SkipWithError(machine.error.c_str());
    return;
  }
  std::mt19937_64 random(7);
  std::vector<std::vector<uint8_t>> buffers(depth, std::vector<uint8_t>(4096));
  uint64_t requests = 0;
  for (auto _ : state) {
    if (!ReadBatch(machine, random, buffers)) {
      state.SkipWithError("a read did not complete with success");
      break;
    }
    requests += depth;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

std::string Name(uint32_t processors, uint32_t depth) {
  return "RAID0/read4K/p" + std::to_string(processors) + "/depth" + std::to_string(depth);
}

void Register() {
  for (uint32_t depth : {1u, 32u}) {
    for (uint32_t processors : {1u, 4u}) {
      benchmark::RegisterBenchmark(Name(processors, depth).c_str(), BM_Reads, processors, depth)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMicrosecond)
          ->Repetitions(3)
          ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
          });
    }
  }
}

// Keeps the least CPU time per request of each case's repetitions.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred || run.iterations == 0) continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end() || items->second.value <= 0) continue;
      const double us = 1e6 / items->second.value;
      const std::string& name = run.run_name.function_name;
      if (results.count(name) == 0 || us < results[name]) results[name] = us;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintSummary() {
  std::printf("\nSummary: process CPU us per 4 KB read through the machine (RAID0 of 4)\n");
  std::printf("%-6s %10s %10s %8s\n", "depth", "p1 us", "p4 us", "p4/p1");
  for (uint32_t depth : {1u, 32u}) {
    const std::string one = Name(1, depth), four = Name(4, depth);
    if (results.count(one) == 0 || results.count(four) == 0) continue;
    std::printf("%-6u %10.2f %10.2f %8.3f\n", depth, results[one], results[four],
                results[four] / results[one]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A second thread from the start, as a served machine has (the NBD server's): the C library
  // takes its single-threaded short cuts (plain, not atomic, mutex operations) only while a
  // program has one thread, and the watchdog of processors that take turns is a thread, so
  // without this the one-processor cases alone would run with them.
  std::mutex idle;
  idle.lock();
  std::thread second([&] { std::lock_guard<std::mutex> wait(idle); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintSummary();
  benchmark::Shutdown();
  idle.unlock();
  second.join();
  return 0;
}
