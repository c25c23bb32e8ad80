// Fixture of the array-management tests: member disks that start-up finds, create, delete and
// split packets built as the management client sends them, the machines run to their end, and
// a power cycle that keeps only what the disks hold.
#pragma once

#include <cstdint>
#include <vector>

#include "admin_doubles.h"
#include "core_config_discovery/discovery_fixture.h"
#include "kx_config_admin.h"
#include "kx_task_log.h"

namespace admin {

using discovery::MiB512;

constexpr uint64_t kMiB4K = 256;
constexpr uint64_t kReserve512 = 10 * MiB512;
constexpr uint64_t kFirstData512 = 0x100000; // 512 MiB
// Member disks of the tests: 4 GiB, so 3584 MiB lie past the first data sector.
constexpr uint64_t kDiskSectors512 = 4096 * MiB512;
constexpr uint64_t kDiskSectors4K = 4096 * kMiB4K;
constexpr uint64_t kFreeMiB = 3584;

struct CreateSpec {
    uint32_t level;
    uint32_t spans;
    uint32_t members;
    uint64_t sizeMiB;
    std::vector<uint64_t> disks; // disk ids, span by span
    // The fixture's disks hold the metadata areas only: there is no data region to zero.
    uint32_t flags = KX_CREATE_FLAG_NO_TASK | KX_CREATE_FLAG_NO_ZERO;
    uint32_t protect = 0;
    std::vector<uint64_t> spares = {};
    uint32_t option = 0;
    uint64_t requestedId = 0;
    uint32_t memberCountOverride = UINT32_MAX; // the packet's count when it lies
};

// The disk ids first, first + 1, ... (n of them).
inline std::vector<uint64_t> Ids(uint64_t first, uint32_t n)
{
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < n; ++i) {
        ids.push_back(first + i);
    }
    return ids;
}

class AdminTest : public discovery::DiscoveryTest {
  public:
    // Twenty disks' records and packets: more allocation pool than discovery needs; and the
    // blocks and buffers of the region drivers of the tasks the machines start.
    AdminTest() : DiscoveryTest(PoolOptions()) {}
    static kxtest::CoreFixtureOptions PoolOptions()
    {
        kxtest::CoreFixtureOptions o = Options();
        o.mallocBytes = 8 << 20;
        o.iocs = 400;
        o.buffers = 200;
        return o;
    }
    void SetUp() override;
    void TearDown() override;

    // A member disk (metadata written, reported by bus 1) of disk id id.
    void Member(uint16_t device, uint64_t id, bool is4K = false,
                uint64_t capacity = 0 /* default size */);
    // Member disks 10, 11, ... of ids 0xD00, 0xD01, ...
    void Members(uint16_t count)
    {
        for (uint16_t i = 0; i < count; ++i) {
            Member(10 + i, 0xD00 + i);
        }
    }
    void Boot();

    KX_MGMT_DEVICE_ID WireId(uint64_t id);

    // The command as the client writes it: header, parameters, ids.
    std::vector<uint8_t> CreatePacket(const CreateSpec& spec);
    std::vector<uint8_t> DeletePacket(const std::vector<KX_CORE_LOGICAL_DEVICE*>& devices);
    // Runs a command machine on a command block over the bytes; the block's status.
    uint32_t RunCommand(void (*machine)(KX_IOC*), std::vector<uint8_t>& command,
                        uint32_t received = UINT32_MAX, void* queryReply = nullptr,
                        uint32_t queryBytes = 0);
    // Creates and answers the status and the new array (null on failure).
    uint32_t Create(const CreateSpec& spec, KX_CORE_LOGICAL_DEVICE** created = nullptr);

    std::vector<discovery::ReportDisk> table;

  private:
    // Region B of the persistent log area and its stack: the tasks the machines start take
    // their task logs here.
    static constexpr uint32_t kTaskLogs = 16;
    std::vector<KX_TASK_LOG> taskLogRegion_ = std::vector<KX_TASK_LOG>(kTaskLogs);
    std::vector<KX_TASK_LOG*> taskLogStack_ = std::vector<KX_TASK_LOG*>(kTaskLogs);
};

} // namespace admin
