// A simulated machine with one AHCI HBA run by the AHCI family, and a small stand-in for the
// common controller layer and the miniport around it: a Storport miniport that maps the HBA,
// hands the family its DMA share and calls Initialize twice (discovery, final start), an
// interrupt routine that runs the family's claim test and processing, the 100 ms device timer,
// and simple start queues and deferred lists. Tests check what the drives' images and the
// models' registers show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "dma_buffer.h"
#include "ich6/kx_hw_ich6.h"
#include "platform/machine_glue.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/atapi_drive.h"
#include "sim/block_store.h"
#include "sim/machine.h"
#include "sim/qemu_function.h"

namespace ahci_rig {

constexpr sim::Nanoseconds kMs = 1'000'000;
constexpr sim::Nanoseconds kSecond = 1'000'000'000;

struct Event {
    uint16_t code;
    uint32_t a1, a2;
};

// A request as the core would hand it down, with its platform area and its data buffer.
struct TestIoc {
    KX_IOC ioc;
    alignas(8) uint8_t extension[64];
    uint32_t completions = 0;
    uint32_t finalStatus = 0;
};

// Page-aligned memory mapped page by page, so that PRD tables see real fragmentation (on a
// machine with guest RAM, carved from it in one piece).
using Buffer = testrig::DmaBuffer;

struct RigOptions {
    sim::AhciHbaConfig hba;
    std::map<uint32_t, std::shared_ptr<sim::AtaDevice>> drives;
    uint32_t slotsPerPort = 32;
    uint32_t dumpMode = 0;
    // The emulator's HBA instead of ours (`hba` and `drives` are then not used).
    std::optional<sim::QemuConfig> qemu;
};

class Rig {
  public:
    explicit Rig(RigOptions options);
    ~Rig();

    // False when the machine could not be built (the emulator did not start).
    bool ok() const
    {
        return platform_ != nullptr;
    }
    // Runs `work` as the driver would: under the adapter's interrupt lock.
    void Locked(const std::function<void()>& work);
    bool RunUntil(const std::function<bool()>& done, sim::Nanoseconds timeout = 5 * kSecond);
    void RunFor(sim::Nanoseconds time);

    // A read or write of `sectors` sectors at `lba` from/to `data`, cut into scatter-gather
    // entries of `entryBytes` (0: one entry per page).
    TestIoc* MakeIo(uint32_t port, bool write, uint64_t lba, uint32_t sectors, uint8_t* data,
                    uint32_t entryBytes = 0);
    // Starts the request through the family's StartIo.
    void Start(TestIoc* t);
    // Starts the requests under one hold of the lock, as the core hands down a request's
    // children: none of them completes before the last is started, however fast the device.
    void Start(const std::vector<TestIoc*>& list);
    bool AllDone(const std::vector<TestIoc*>& iocs) const;
    // Reads what the drive's image holds.
    std::vector<uint8_t> Image(uint32_t port, uint64_t lba, uint32_t sectors);
    uint32_t SectorSize(uint32_t port) const;
    bool HasEvent(uint16_t code) const;

    KX_HW_ICH6_CONTROLLER* ctrl()
    {
        return ctrl_;
    }
    KX_HW_ICH6_PORT* port(uint32_t p)
    {
        return &ctrl_->Port[p];
    }
    sim::AhciHba& hba()
    {
        return *hba_;
    }
    sim::Machine& machine()
    {
        return *machine_;
    }
    platform::Platform& platform()
    {
        return *platform_;
    }
    KX_HW_CommonCtrlInfo& common()
    {
        return *common_;
    }
    uint32_t PortRegister(uint32_t p, uint32_t reg)
    {
        return static_cast<uint32_t>(function_->MmioRead(5, 0x100 + 0x80 * p + reg, 4));
    }

    std::vector<Event> events;
    std::vector<std::unique_ptr<TestIoc>> iocs;
    uint32_t maxPortInFlight = 0;
    uint32_t portRemovals = 0;
    uint32_t attentionReports = 0;
    uint32_t doubleCompletions = 0;
    // A restart the common layer refuses before the family sees it (an injected error, a drive
    // set offline): when this says so, the request ends here with KX_STATUS_IO_ERROR.
    std::function<bool(const KX_IOC*)> refuseRestart;
    // Starts after which a request marked to run alone was in flight beside another.
    uint32_t aloneBreaches = 0;
    // Starts after which the port's AloneCount was not the number of run-alone requests it
    // held in its slots and its start queue.
    uint32_t aloneMiscounts = 0;
    uint32_t pauses = 0;
    // LED re-sends: whether an IOC can be had for them, and what became of them.
    bool ledIocs = true;
    uint32_t ledResends = 0;
    uint32_t ledReleased = 0;
    // When the configuration rescan after a hot-plug event was queued.
    std::vector<sim::Nanoseconds> rescans;

  private:
    std::unique_ptr<sim::Machine> machine_;
    std::shared_ptr<sim::AhciHba> hba_;
    std::shared_ptr<sim::PciFunction> function_; // ours or the emulator's
    std::unique_ptr<platform::Platform> platform_;
    platform::Adapter* adapter_ = nullptr;
    KX_HW_ICH6_CONTROLLER* ctrl_ = nullptr;
    KX_HW_CommonCtrlInfo* common_ = nullptr;
    std::vector<std::unique_ptr<KX_SG_CHUNK>> chunks_;
    RigOptions options_;
};

// The rig the stand-ins of the common layer serve.
extern Rig* g_rig;

inline void Fill(uint8_t* data, size_t bytes, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
}

// The drives start with their volatile write cache off, so that what a test reads from the
// image is what the drive acknowledged; a test of the cache turns it on itself.
inline sim::SataDiskConfig WriteThrough()
{
    sim::SataDiskConfig config;
    config.write_cache_enabled = false;
    return config;
}

inline std::shared_ptr<sim::SataDisk> Disk(sim::SataDiskConfig config = WriteThrough(),
                                           uint64_t bytes = 64ull << 20)
{
    return std::make_shared<sim::SataDisk>(std::move(config),
                                           std::make_shared<sim::MemoryStore>(bytes));
}

} // namespace ahci_rig
