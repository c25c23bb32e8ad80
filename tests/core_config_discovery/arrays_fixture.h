// Fixture of the tests that find arrays end to end: member disks behind one fake bus, arrays
// created in memory and committed by the configuration update, power-off (memory gone, disks
// and NV memory kept) and start-up again, with a model of what each array is.
#pragma once

#include <algorithm>
#include <map>

#include "discovery_fixture.h"
#include "kx_summary.h"

namespace discovery {

// What an array is, as the test created it.
struct ArrayModel {
    uint64_t id;
    uint32_t level;
    uint32_t spans;
    uint32_t members;
    std::vector<uint64_t> disks; // member disk ids, span by span
};

struct Arrays : DiscoveryTest {
    explicit Arrays(kxtest::CoreFixtureOptions options = Options()) : DiscoveryTest(options) {}
    std::vector<uint8_t> nv; // the configuration NV region, when a test gives one
    std::vector<ReportDisk> table;
    std::vector<ArrayModel> model;

    void SetUp() override
    {
        UseBuses(1);
        fx.services.ConfigWritesEnabled = 1;
        // The disks report far more than they keep; the tasks an imported array starts walk
        // all of it.
        fx.absorbBeyondDisk = true;
    }
    void TearDown() override
    {
        ExpectClean();
        KX_ConfigNvRegion = KX_CONFIG_NV_REGION{};
        KX_NvCommitValid = 0;
    }
    // The configuration NV region: 1 MiB of memory that survives power-off.
    void UseNv()
    {
        nv.assign(1u << 20, 0);
        KX_ConfigNvRegion.Size = static_cast<uint32_t>(nv.size());
        KX_ConfigNvRegion.Base = reinterpret_cast<uintptr_t>(nv.data());
        KX_ConfigNvRegion.MemoryId = 30;
    }
    // The region as the platform gives it: its first `size` bytes of what the test holds.
    void UseNvOf(uint32_t size)
    {
        KX_ConfigNvRegion.Size = size;
        KX_ConfigNvRegion.Base = reinterpret_cast<uintptr_t>(nv.data());
        KX_ConfigNvRegion.MemoryId = 30;
    }
    void Member(uint16_t device, uint64_t id, bool is4K = false)
    {
        table.push_back({.device = device,
                         .capacity = is4K ? 4096 * 256 : 4096 * MiB512,
                         .is4K = is4K,
                         .port = static_cast<char>('0' + device % 10)});
        WriteMember(Disk(device, is4K), {.diskId = id});
    }
    void Create(uint32_t handle, uint32_t level, uint32_t spans, uint32_t members,
                const std::vector<uint64_t>& ids)
    {
        std::vector<KX_CORE_PHYSICAL_DEVICE*> disks;
        for (uint64_t id : ids) {
            disks.push_back(ById(id));
            ASSERT_NE(disks.back(), nullptr) << std::hex << id;
        }
        const bool is4K = disks[0]->Is4K != 0;
        KX_CORE_LOGICAL_DEVICE* d = AddDevice(handle, level, spans, members, disks,
                                              is4K ? 0x20000 : 0x100000, is4K ? 0x10000 : 0x80000);
        MarkCreated(d);
        KX_ValidateLogicalDevice(d, 0, 0, 0);
        model.push_back({d->Id.DeviceID, level, spans, members, ids});
    }
    void Boot()
    {
        buses[0].report = BuildReport(table);
        ASSERT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);
    }
    void Commit()
    {
        ASSERT_EQ(Run(KX_UpdateConfig), KX_STATUS_SUCCESS);
    }
    // The machine stops: everything in memory is gone, the disks stay as written.
    // The machine stops: everything in memory is gone, the disks and NV memory stay as written.
    void PowerOff()
    {
        DiscoveryTest::PowerOff();
        // NV memory survives; start-up finds its commit copy valid when it checks.
        KX_NvCommitValid =
            !nv.empty() && KX_CheckConfigCommit(nv.data() + KX_NV_COMMIT_COPY_OFFSET_512) ? 1 : 0;
    }
    // The array of the model as start-up rebuilt it, or null.
    KX_CORE_LOGICAL_DEVICE* Found(const ArrayModel& m)
    {
        const uint32_t handle = KX_FindLogicalDeviceById(m.id);
        return handle != 0 ? KX_LogicalDevices[handle] : nullptr;
    }
    void ExpectArray(const ArrayModel& m, uint32_t state)
    {
        KX_CORE_LOGICAL_DEVICE* d = Found(m);
        ASSERT_NE(d, nullptr) << std::hex << m.id;
        EXPECT_EQ(d->base_type, m.level) << std::hex << m.id;
        EXPECT_EQ(d->first_count, m.spans);
        EXPECT_EQ(d->second_count, m.members);
        EXPECT_EQ(d->State, state) << std::hex << m.id;
        for (uint32_t s = 0; s < m.spans; ++s) {
            for (uint32_t c = 0; c < m.members; ++c) {
                const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, s, c);
                EXPECT_EQ(e->Disk.DeviceID, m.disks[s * m.members + c]);
                const KX_CORE_PHYSICAL_DEVICE* disk = ById(e->Disk.DeviceID);
                if (disk != nullptr && (e->Flags & KX_ELEMENT_OFFLINE) == 0) {
                    EXPECT_TRUE(KX_SameHandle(e->Disk, disk->Id)) << "member under its handle";
                }
            }
        }
    }
    uint32_t LegacyDevices()
    {
        uint32_t n = 0;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            n += KX_LogicalDevices[handle] != nullptr &&
                         KX_LogicalDevices[handle]->base_type == KX_LEVEL_LEGACY
                     ? 1
                     : 0;
        }
        return n;
    }

    // Arrays of every level over eleven disks, two of them of 4096-byte sectors.
    void CleanMachine()
    {
        for (uint16_t i = 0; i < 9; ++i) {
            Member(10 + i, 0xD10 + i);
        }
        Member(20, 0xD20, true);
        Member(21, 0xD21, true);
        Boot();
        Create(1, KX_LEVEL_MIRROR, 1, 2, {0xD10, 0xD11});        // RAID1
        Create(2, KX_LEVEL_PARITY, 1, 3, {0xD12, 0xD13, 0xD14}); // RAID5
        Create(3, KX_LEVEL_MIRROR, 2, 1, {0xD15, 0xD16});        // striping
        Create(4, KX_LEVEL_VOLUME, 2, 1, {0xD17, 0xD18});        // volume
        Create(5, KX_LEVEL_MIRROR, 1, 2, {0xD20, 0xD21});        // RAID1, 4K
        Commit();
    }
};

} // namespace discovery
