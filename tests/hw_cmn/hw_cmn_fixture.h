// A small machine for the common controller layer: the core fixture (pools, timers, fake
// services), the platform on a simulated machine (processor interrupts, stalls, prints), and a
// fake controller family whose controllers hold in-memory drives. The fake plays the AHCI
// family's part of the contract: a few commands in flight per port, the rest parked in the
// port's start queue, completions when the test says so and in the order it says, and a
// parked IOC restarted through the deferred list.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmn/kx_hw_cmn.h"
#include "core_fixture.h"
#include "hw_doubles.h"
#include "platform/machine_glue.h"

namespace hwtest {

constexpr uint32_t kFamilyCode = 15;
constexpr uint32_t kIocAreaOffset = 16;

struct FakeDrive {
    uint64_t id = 0;
    uint32_t sectorSize = 512;
    uint64_t sectors = 0;
    bool optical = false;
    bool present = true;
    std::vector<uint8_t> bytes;
    std::string model = "FAKE DISK";
    std::string serial;
};

// One controller of the fake family, found again from its private area.
struct FakeHba {
    uint16_t vendor = 0x8086;
    uint16_t device = 0xA256;
    uint32_t bus = 0;
    uint32_t slot = 0;
    uint64_t identity = 0; // what ReadSerialNumber answers; 0: no identity
    bool initFails = false;
    uint32_t slotsPerPort = 2; // commands in flight per port before IOCs are parked
    std::array<FakeDrive, 16> drives{};
    uint32_t ports = 4;

    // Set by the fake routines.
    void* priv = nullptr;
    uint32_t initializeCalls = 0;
    uint32_t initializeWithMemory = 0;
    uint64_t dmaBase = 0;
    uint32_t disables = 0;
    uint32_t enables = 0;
    bool masked = false;
    bool interruptPending = false;
    uint32_t isOurCalls = 0;
    uint32_t processCalls = 0;
    uint32_t started = 0;
    uint32_t reinitializes = 0;
    std::vector<uint32_t> timerTicks; // housekeeping ticks at which DeviceTimer ran
    std::array<std::vector<KX_IOC*>, 16> inFlight{};
    std::vector<std::pair<uint32_t, KX_IOC*>> startOrder; // (port, ioc) as the drive saw them
    std::vector<std::array<uint32_t, 5>> ataCommands; // port, code/command, feature, count, lbaLow
    std::vector<std::array<uint32_t, 5>> ledCalls;    // port, set, clear, w2, sub-code
    std::array<uint32_t, 16> portState{};
    std::array<uint32_t, 16> capability{};
    std::array<uint32_t, 16> capability2{};
    std::array<std::array<uint8_t, 512>, 16> thresholds{};
    uint32_t portCount = 4;
    std::vector<uint8_t> firmwareBuffer;
    std::vector<KX_IOC*> firmwareIocs;

    KX_HW_CommonCtrlInfo common{};
    KX_HW_ADAPTER_DESC desc{};
};

// Private area of a fake controller.
struct FakePrivate {
    KX_HW_PRIVATE_HEADER header;
    FakeHba* hba;
    uint32_t portNumbers[16]; // port records: drive record's PortRecord points at one
};

class HwFixture : public ::testing::Test {
  public:
    std::vector<std::unique_ptr<FakeHba>>& hbasForFake()
    {
        return hbas;
    }

    void SetUp() override;
    void TearDown() override;

    // Registers the fake family (codes 15) as DriverEntry would.
    void RegisterFamily();
    FakeHba& AddHba(uint16_t device, uint32_t slot, uint64_t identity, uint32_t drives);
    // Discovery of every HBA in the given order (indices into hbas), then final init.
    void Discover(const std::vector<size_t>& order);
    void DiscoverAll();
    void FinalInit();

    // A physical I/O IOC of the pool on drive number dev, with a flat buffer of its own.
    KX_IOC* Io(uint16_t dev, uint64_t lba, uint32_t sectors, uint32_t flags, uint8_t seed = 0);
    // A management IOC carrying the packet.
    KX_IOC* Mgmt(const std::vector<uint8_t>& request, uint32_t flags, uint64_t lba = 0);
    // Completes count commands in flight on the port, in the given order of their index
    // (0 = oldest); each completion may start a parked IOC through the deferred list.
    void Complete(FakeHba& hba, uint32_t port, const std::vector<size_t>& which,
                  uint32_t status = KX_STATUS_SUCCESS);
    void CompleteAll(uint32_t status = KX_STATUS_SUCCESS);

    // The core's NVMe pools, for tests of NVMe pool IOCs and buffers (none by default).
    uint32_t nvmeIocs = 0;
    uint32_t nvmeBuffers = 0;
    std::unique_ptr<kxtest::CoreFixture> core;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<platform::Platform> platform;
    std::vector<std::unique_ptr<FakeHba>> hbas;
    // Completions seen, in order, with their status.
    std::vector<std::pair<KX_IOC*, uint32_t>> done;
    std::map<KX_IOC*, std::vector<uint8_t>> buffers;
    std::vector<KX_IOC*> taken;
};

// Completion routine of the fixture's IOCs: records the completion.
void RecordDone(KX_IOC* ioc);
// The housekeeping tick the fake device timer records.
void SetTick(uint32_t t);
// The fake family's private record of a private area.
FakePrivate* Fake(void* priv);

} // namespace hwtest
