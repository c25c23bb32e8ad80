// A simulated machine with NVMe controllers run by the NVMe driver, and a small stand-in for
// the miniport and the common controller layer around it: a Storport miniport per controller
// that maps BAR0 and calls the driver's three bring-up entry points, the state-machine timer,
// the message interrupt routine, the 100 ms device timer, the retry lists and their 30 ms
// drain, and the completion list the global adapter's DPC runs. Tests check what the
// namespace images hold.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dma_buffer.h"
#include "nvme/kx_nvme.h"
#include "platform/machine_glue.h"
#include "sim/block_store.h"
#include "sim/machine.h"
#include "sim/nvme_controller.h"
#include "sim/qemu_function.h"

namespace nvme_rig {

constexpr sim::Nanoseconds kMs = 1'000'000;
constexpr sim::Nanoseconds kSecond = 1'000'000'000;

struct TestIoc {
    KX_IOC ioc;
    alignas(8) uint8_t extension[64];
    std::atomic<uint32_t> completions{0};
    std::atomic<uint32_t> finalStatus{0};
    std::atomic<uint32_t> fromCompletionList{0};      // the last completion ran from that list
    std::atomic<int32_t> completedOn{-1};             // processor of the completion DPC
    std::vector<std::unique_ptr<KX_SG_CHUNK>> chunks; // chained behind the embedded one
};

// Page-aligned memory mapped page by page (on a machine with guest RAM, carved from it).
using Buffer = testrig::DmaBuffer;

// The core's NVMe IOC and data-buffer pools as far as the health-log poll uses them, and what
// each health-log read delivered to the common layer's completion.
struct HealthPool {
    std::vector<std::unique_ptr<TestIoc>> iocs;
    std::vector<KX_IOC*> freeIocs;
    std::unique_ptr<Buffer> memory;
    std::vector<uint64_t> freeBuffers;
    struct Read {
        uint16_t device;
        uint64_t driveId;
        uint32_t status;
        uint8_t warning; // byte 0 of the log
    };
    std::vector<Read> reads;
};

struct RigOptions {
    uint32_t processors = 1;
    bool multiprocessor = false;
    std::vector<sim::NvmeControllerConfig> controllers; // one adapter each
    std::map<std::string, uint32_t> registry;           // the driver's parameters
    uint32_t msiLimit = 64;
    bool neverReady = false; // CSTS.RDY never follows CC.EN
    // Per controller: the processor each message m reaches (set before the adapter is found),
    // and messages whose MSI-X table entry is masked once the port has programmed it, so that
    // they never arrive.
    std::vector<std::vector<uint32_t>> messageProcessors;
    std::vector<std::vector<uint32_t>> maskedMessages;
    // Controllers of the emulator instead of `controllers` (each with one namespace of
    // 512-byte blocks over an image file).
    std::vector<sim::QemuConfig> qemu;
};

// A controller config with `namespaces` namespaces of `bytes` each.
sim::NvmeControllerConfig Controller(uint32_t namespaces = 1, uint64_t bytes = 64ull << 20,
                                     uint32_t blockSize = 512);

class Rig {
  public:
    explicit Rig(RigOptions options);
    ~Rig();

    bool RunUntil(const std::function<bool()>& done, sim::Nanoseconds timeout = 5 * kSecond);
    void RunFor(sim::Nanoseconds time);

    // A read or write on controller c's first namespace, one scatter-gather entry per page
    // (the first starting `offset` bytes into `data`).
    TestIoc* MakeIo(uint32_t c, bool write, uint64_t lba, uint32_t sectors, uint8_t* data);
    // Starts it as the common layer's dispatch does (from posted work at DISPATCH_LEVEL), on
    // `processor` (-1: the current one).
    void Start(TestIoc* t, int processor = -1);
    bool AllDone(const std::vector<TestIoc*>& iocs) const;
    std::vector<uint8_t> Image(uint32_t c, uint64_t lba, uint32_t sectors);
    uint32_t BlockSize(uint32_t c) const;

    NVME_DEVICE_EXTENSION* nvme(uint32_t c);
    sim::NvmeController& ctrl(uint32_t c)
    {
        return *controllers_[c];
    }
    sim::Machine& machine()
    {
        return *machine_;
    }
    platform::Platform& platform()
    {
        return *platform_;
    }
    sim::QemuFunction& emulated(uint32_t c)
    {
        return *emulated_[c];
    }
    bool passiveResult(uint32_t c) const
    {
        return passive_[c];
    }

    // `iocs` pool IOCs and `buffers` 16 KB data buffers for the health-log poll.
    void ProvideHealthPool(uint32_t iocs, uint32_t buffers);
    HealthPool health;

    std::vector<std::unique_ptr<TestIoc>> iocs;
    std::atomic<uint32_t> doubleCompletions{0};
    std::atomic<uint32_t> rescanResumes{0};
    std::atomic<uint32_t> globalPauses{0};
    std::atomic<uint32_t> taskShutdowns{0};
    std::vector<uint16_t> events;

  private:
    std::unique_ptr<sim::Machine> machine_;
    std::vector<std::shared_ptr<sim::NvmeController>> controllers_;
    std::vector<std::shared_ptr<sim::QemuFunction>> emulated_;
    std::unique_ptr<platform::Platform> platform_;
    std::vector<platform::Adapter*> adapters_;
    std::vector<bool> passive_;
    RigOptions options_;
};

extern Rig* g_rig;

inline void Fill(uint8_t* data, size_t bytes, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
}

} // namespace nvme_rig
