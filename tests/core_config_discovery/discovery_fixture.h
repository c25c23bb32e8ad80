// Fixture of the array-discovery tests: the core fixture, a fake controller layer behind each
// bus that answers the management channel with a device report built from a table, disk
// images written in the stored formats, and builders of disk records and logical devices.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_format.h"
#include "kx_devmodel_neighbours.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"

namespace discovery {

constexpr uint64_t MiB512 = 2048; // sectors of 512 bytes in a MiB
constexpr uint64_t kHostSerial = 0x5E51A1;

// One drive of a bus's device report.
struct ReportDisk {
    uint16_t device;       // drive number (handle low)
    uint16_t path = 0;     // path inside the bus (the route word before the scan)
    uint64_t capacity = 0; // sectors the drive reports
    bool is4K = false;
    uint32_t presence = KX_CONFIG_PRESENCE_PRESENT;
    uint32_t state = 0;
    uint32_t driveFlags = 0;
    uint32_t diskFlags = 0; // the reported high half only
    char controller = '1';
    char port = '0';
    const char* firmware = "FW01";
    uint32_t type = 0; // KX_PD_TYPE_CORE for the host's record
    uint64_t id = 0;   // the drive id the controller layer gives it (0: none)
};

// The controller layer of one bus, answering the channel protocol.
struct FakeBus {
    uint32_t channelId = 0;  // handed out on the channel-id request
    uint32_t storedRead = 0; // read code stored by command 1
    uint32_t rescans = 0;    // command 16 seen
    std::vector<uint32_t> commands;
    std::vector<uint8_t> report; // the answer to read code 0x1000
    std::vector<uint8_t> lastPacket;
    // Command 29 packets: sub-code, drive handle, drive route.
    std::vector<std::array<uint32_t, 3>> pdCommands;
    std::set<uint16_t> settingsUnderWay;
    // Hostile knobs: answer "too small" with this total size whatever the buffer (0: honest).
    uint32_t claimTotalSize = 0;
    // Or answer "too small" with a total size one byte past whatever buffer it was given.
    bool claimMore = false;
    uint32_t failReads = 0;              // status of every answer read (0: none)
    uint32_t answerReads = 0;            // answer reads served
    std::vector<uint32_t> answerLengths; // bytes each answer read asked for
};

// Builds a full-form device report: the header, one 256-byte record per drive, then the
// given numbers of controller and auxiliary records.
std::vector<uint8_t> BuildReport(const std::vector<ReportDisk>& disks, uint32_t controllers = 0,
                                 uint32_t auxes = 0, uint32_t auxTag = 0);

// The stored sectors of a member disk, written into an in-memory disk.
struct MemberImage {
    uint64_t diskId = 0;
    uint32_t diskFlags = KX_DISK_FLAG_READ_BY_THIS_VERSION;
    uint32_t spareFlags = 0;
    bool ownBootRecord = true; // boot record of this system; its checksum in the metadata
    bool zeroBootChecksum = false;
    uint64_t commitSerial = kHostSerial;
    uint64_t commitGeneration = 5;
    uint64_t committedChecksum = 0xC0FFEE;
    uint32_t packetOffset = KX_RING_START_512;
    uint32_t packetSize = 4096;
};

void WriteMember(kxtest::FakeDisk& disk, const MemberImage& image);
// A foreign partition table of the given type in sector 0.
void WritePartitionTable(kxtest::FakeDisk& disk, uint8_t type);
KX_METADATA_SECTOR ReadMetadata(kxtest::FakeDisk& disk);

class DiscoveryTest : public ::testing::Test {
  public:
    explicit DiscoveryTest(kxtest::CoreFixtureOptions options = Options());
    ~DiscoveryTest() override;
    static kxtest::CoreFixtureOptions Options()
    {
        kxtest::CoreFixtureOptions o;
        o.iocs = 48;
        o.buffers = 32;
        o.mallocBytes = 4 << 20;
        return o;
    }

    kxtest::CoreFixture fx;
    std::vector<FakeBus> buses;

    // Buses 1..n answer through the fake controller layer; disks go to the fixture's bus.
    void UseBuses(uint32_t n);
    // A disk behind the fixture: 12 MiB of sectors is all the readers touch.
    kxtest::FakeDisk& Disk(uint16_t device, bool is4K = false);

    // Runs a machine on a fresh block and drains; returns the block's status (the block is
    // given back).
    uint32_t Run(void (*machine)(KX_IOC*), KX_IOC* prepared = nullptr);
    bool done = false;

    // Records of the current list, in order.
    std::vector<KX_CORE_PHYSICAL_DEVICE*> Current() const;
    std::vector<KX_CORE_PHYSICAL_DEVICE*> Rescanned() const;
    KX_CORE_PHYSICAL_DEVICE* AddRecord(uint64_t id, uint16_t device, uint16_t route,
                                       uint64_t capacity = 0x1000000, bool is4K = false);
    // A device of one span per row in the table at handle; element (s, c) on disk record
    // disks[s * members + c] with a 10 MiB head.
    KX_CORE_LOGICAL_DEVICE* AddDevice(uint32_t handle, uint32_t level, uint32_t spans,
                                      uint32_t members,
                                      const std::vector<KX_CORE_PHYSICAL_DEVICE*>& disks,
                                      uint64_t extentStart = 0x100000,
                                      uint64_t dataSectors = 0x100000);
    // The disk of the current list with this id, or null.
    KX_CORE_PHYSICAL_DEVICE* ById(uint64_t id) const;
    // The machine stops: every device and disk record in memory is gone, and the core's
    // configuration state with them; the disks stay as written (NV memory is the caller's).
    void PowerOff();
    uint32_t EventCount(uint16_t code) const;
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
    // Frees both lists and every device, then checks that nothing was left behind.
    void ExpectClean();
};

// ATA commands the hardware layer issued to drives, as (drive number, sub-code), and what the
// drive answers (non-zero: done). Every drive number 1..64 is a SATA drive of one started
// controller whose family records the commands.
extern std::vector<std::pair<uint32_t, uint32_t>> gDriveCommands;
extern uint32_t gDriveCommandAnswer;

// Frees every logical device with its partner (a held version goes with its device), and
// empties the table.
void FreeAllDevices();

// As array creation leaves a new device: marked for the next update, with the host as parent.
void MarkCreated(KX_CORE_LOGICAL_DEVICE* device);

// Current fixture's buses, for the bus start routines.
extern DiscoveryTest* gCurrent;

} // namespace discovery
