// The configuration update over in-memory disks: round trips of every level in both sector
// forms, the ring over many updates, refusal of packets the ring cannot hold, failures on
// single disks and on all of them, disks that drop out mid-update, and the NV copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config_bench.h"
#include "kx_runtime.h"

namespace cfgtest {
namespace {

// Seven disks of 512 bytes and three of 4096, and an array of every level over them.
void BuildEveryLevel(ConfigBench& b)
{
    for (uint16_t d = 1; d <= 4; ++d) {
        b.AddMember(d, false, 0x7000 + d);
    }
    for (uint16_t d = 5; d <= 7; ++d) {
        b.AddMember(d, true, 0x7000 + d);
    }
    b.AddDevice({1, KX_LEVEL_PARITY, 2, 1, 1, 0, {1, 2}});             // stripe
    b.AddDevice({2, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});             // mirror
    b.AddDevice({3, KX_LEVEL_MIRROR, 2, 2, 2, 1, {1, 2, 3, 4}});       // mirrored stripes
    b.AddDevice({4, KX_LEVEL_PARITY, 1, 3, 1, 2, {1, 2, 3}});          // parity
    b.AddDevice({5, KX_LEVEL_PARITY, 2, 3, 1, 0, {1, 2, 3, 2, 3, 4}}); // striped parity
    b.AddDevice({6, KX_LEVEL_VOLUME, 1, 2, 1, 0, {3, 4}});             // volume
    b.AddDevice({7, KX_LEVEL_LEGACY, 1, 1, 1, 0, {4}});                // pass-through
    b.AddDevice({9, KX_LEVEL_PARITY, 1, 3, 1, 1, {5, 6, 7}, true});    // 4096-byte group
}

// The packet content with the per-disk fields (checksum, back-pointer, total size) blanked,
// cut at the content's end: what both forms must agree on.
std::vector<uint8_t> Content(const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> c(packet.begin(), packet.begin() + 512);
    const uint32_t end = Get32(packet.data(), 72) + Get32(packet.data(), 76);
    c.assign(packet.begin(), packet.begin() + end);
    std::fill(c.begin(), c.begin() + 12, 0);
    Put32(c.data(), 24, 0);
    return c;
}

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, EveryDiskHoldsTheConfigurationInItsOwnForm)
{
    const bool caller4K = GetParam();
    ConfigBench b;
    BuildEveryLevel(b);
    KX_ConfigGeneration = 5;
    ASSERT_EQ(b.Update(caller4K ? KX_IOC_FLAG_4K : 0), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_ConfigGeneration, 6u);

    std::vector<uint8_t> content;
    for (uint16_t d = 1; d <= 7; ++d) {
        SCOPED_TRACE(d);
        const bool is4K = d >= 5;
        const DiskView v = b.Read(d);
        ASSERT_TRUE(v.commitValid);
        ASSERT_TRUE(v.packetIntact);
        EXPECT_EQ(v.offset, FormOf(is4K).ringStart);
        EXPECT_EQ(v.size % FormOf(is4K).sector, 0u);
        EXPECT_EQ(v.generation, 6u);
        EXPECT_EQ(Get64(v.packet.data(), 52), 5u); // the packet carries the generation before
        EXPECT_EQ(v.commitCount, 1u);
        EXPECT_EQ(Get64(b.Disk(d).Sector(FormOf(is4K).commit), 32), 0x1122334455667788ull);
        EXPECT_EQ(Get64(b.Disk(d).Sector(FormOf(is4K).commit), 40), 0x1122334455667788ull);
        if (content.empty()) {
            content = Content(v.packet);
        }
        EXPECT_EQ(Content(v.packet), content) << "both forms carry one content";

        Parsed parsed;
        Parse(v.packet, &parsed);
        ASSERT_EQ(parsed.status, KX_STATUS_SUCCESS);
        ASSERT_EQ(parsed.tables.DiskCount, 8u);
        EXPECT_EQ(parsed.disks[0].Type, KX_PD_TYPE_CORE);
        for (uint32_t i = 1; i < 8; ++i) {
            const KX_CORE_PHYSICAL_DEVICE& want = *b.disks[i - 1];
            const KX_CORE_PHYSICAL_DEVICE& got = parsed.disks[i];
            EXPECT_EQ(uint64_t(got.Id.DeviceID), uint64_t(want.Id.DeviceID));
            EXPECT_EQ(got.Id.DeviceHandle.Internal, want.Id.DeviceHandle.Internal);
            EXPECT_EQ(got.Capacity, want.Capacity);
            EXPECT_EQ(got.Type, want.Type);
            EXPECT_EQ(got.Is4K, want.Is4K);
            EXPECT_EQ(got.DiskFlags, want.DiskFlags);
            EXPECT_EQ(got.DiskWriteCacheFlag, want.DiskWriteCacheFlag);
            EXPECT_EQ(std::memcmp(got.ReportWords, want.ReportWords, 32), 0);
            EXPECT_EQ(got.State, 0u);
        }
        ASSERT_EQ(parsed.tables.DeviceCount, b.devices.size());
        for (size_t j = 0; j < b.devices.size(); ++j) {
            ExpectSameDevice(b.devices[j], parsed.table[j + 1]);
        }
    }

    // The NV copy holds the caller's form, named by both commit copy slots.
    const uint8_t* nv = reinterpret_cast<const uint8_t*>(b.nv.data());
    for (uint32_t slot : {512u, 4096u}) {
        SCOPED_TRACE(slot);
        const uint8_t* copy = nv + slot;
        ASSERT_EQ(Get64(copy, 0), KX_MetaChecksum(copy + 8, 504));
        EXPECT_EQ(Get64(copy, 24), 6u);
        const uint64_t at = uint64_t(Get32(copy, 8)) * (slot == 512 ? 512 : 4096);
        const uint32_t size = Get32(copy, 12);
        ASSERT_GE(at, 0x10000u);
        std::vector<uint8_t> packet(nv + at, nv + at + size);
        EXPECT_EQ(Get32(packet.data(), 24), size);
        EXPECT_EQ(size % (caller4K ? 4096 : 512), 0u);
        EXPECT_EQ(KX_MetaChecksum(packet.data() + 12, size - 12), Get64(copy, 16));
        EXPECT_EQ(Content(packet), content);
    }
    b.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(CallerForm, RoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Caller4096" : "Caller512";
                         });

// The ring rule as the disk map gives it, kept by the test.
uint32_t ModelNext(uint32_t previous, uint32_t previousBytes, uint32_t bytes, const Form& f)
{
    const uint64_t n = (bytes + f.sector - 1) / f.sector;
    const uint64_t next = previous + previousBytes / f.sector;
    return next + n > f.ringEnd || next < f.ringStart ? uint32_t(f.ringStart) : uint32_t(next);
}

TEST(ConfigRing, ManyUpdatesFollowTheRingRuleAndKeepTheirHistory)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    b.AddMember(2, true, 0x72);
    b.AddDevice({1, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> model; // disk: offset, bytes
    model[1] = {0x5800, 0};
    model[2] = {2816, 0};
    uint32_t wraps[3] = {};
    uint32_t handle = 2;
    for (uint32_t round = 1; round <= 60; ++round) {
        SCOPED_TRACE(round);
        // Packets grow by an 8 x 16 device every few rounds, and shrink again past round 40.
        if (round % 3 == 0 && round < 40) {
            b.AddDevice({handle++, KX_LEVEL_PARITY, 8, 16, 1, 0, std::vector<uint16_t>(128, 1)});
        }
        if (round == 40) {
            for (uint32_t h = 2; h < handle; ++h) {
                KX_LogicalDevices[h] = nullptr;
            }
        }
        std::map<uint16_t, DiskView> before;
        for (uint16_t d : {1, 2}) {
            before[d] = b.Read(d);
        }
        ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
        for (uint16_t d : {1, 2}) {
            const Form& f = FormOf(d == 2);
            const DiskView v = b.Read(d);
            ASSERT_TRUE(v.commitValid && v.packetIntact);
            const uint32_t want = ModelNext(model[d].first, model[d].second, v.size, f);
            EXPECT_EQ(v.offset, want) << "disk " << d;
            wraps[d] += round > 1 && want == f.ringStart;
            EXPECT_EQ(Get32(v.packet.data(), 8), model[d].first) << "back-pointer, disk " << d;
            EXPECT_EQ(v.generation, round);
            model[d] = {v.offset, v.size};
            // The packet the previous commit named is still whole wherever the new one went.
            if (before[d].commitValid) {
                const uint8_t* old = b.Disk(d).Sector(before[d].offset);
                const bool overlaps = v.offset < before[d].offset + before[d].size / f.sector &&
                                      before[d].offset < v.offset + v.size / f.sector;
                EXPECT_FALSE(overlaps) << "disk " << d;
                EXPECT_EQ(std::memcmp(old, before[d].packet.data(), before[d].size), 0);
            }
        }
    }
    EXPECT_GT(wraps[1], 0u);
    EXPECT_GT(wraps[2], 0u);

    // The back-pointers walk the history: each older packet is whole, one generation older.
    for (uint16_t d : {1, 2}) {
        const Form& f = FormOf(d == 2);
        DiskView v = b.Read(d);
        uint32_t at = v.offset;
        uint64_t generation = Get64(v.packet.data(), 52);
        uint32_t steps = 0;
        while (steps < 10) {
            const uint32_t previous = Get32(b.Disk(d).Sector(at), 8);
            const uint8_t* p = b.Disk(d).Sector(previous);
            const uint32_t size = Get32(p, 24);
            if (previous < f.ringStart || size == 0 || previous + size / f.sector > f.ringEnd ||
                KX_MetaChecksum(p + 12, size - 12) != Get64(p, 0)) {
                break;
            }
            EXPECT_EQ(Get64(p, 52), generation - 1);
            generation -= 1;
            at = previous;
            ++steps;
        }
        EXPECT_GE(steps, 2u) << "disk " << d;
    }
    b.ExpectQuiet();
}

TEST(ConfigRing, APacketThatCannotBePlacedIsRefusedAndNothingIsWritten)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    b.AddMember(2, false, 0x72);
    b.AddDevice({1, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
    const DiskView first = b.Read(1);
    // Grow the packet past half the ring: after the committed packet it does not fit, and at
    // the ring start it would overwrite the committed one.
    uint32_t handle = 2;
    while (KX_ConfigSize(1, 0) <= 1024 * 512 + 4096) {
        std::vector<uint16_t> disks(16 * 16);
        for (size_t i = 0; i < disks.size(); ++i) {
            disks[i] = uint16_t(1 + i % 2);
        }
        b.AddDevice({handle++, KX_LEVEL_PARITY, 16, 16, 1, 0, disks});
    }
    // The first large packet fits behind the small one.
    ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
    const DiskView large = b.Read(1);
    ASSERT_EQ(large.offset, first.offset + first.size / 512);
    const std::vector<uint8_t> imageBefore = b.Disk(1).bytes;
    const uint64_t generation = KX_ConfigGeneration;
    const size_t issues = b.fx.busIssues.size();

    EXPECT_EQ(b.Update(), KX_STATUS_NO_SPACE);
    EXPECT_EQ(b.fx.busIssues.size(), issues) << "nothing may be written";
    EXPECT_EQ(b.Disk(1).bytes, imageBefore);
    EXPECT_EQ(KX_ConfigGeneration, generation);
    EXPECT_EQ(b.disks[0]->State, KX_PD_STATE_ONLINE);

    // A packet longer than the whole ring is refused the same way.
    while (KX_ConfigSize(1, 0) <= 2048 * 512) {
        std::vector<uint16_t> disks(16 * 16, 1);
        b.AddDevice({handle++, KX_LEVEL_PARITY, 16, 16, 1, 0, disks});
    }
    b.disks[0]->ConfigPacketSize = 0; // even with no committed packet to protect
    EXPECT_EQ(b.Update(), KX_STATUS_NO_SPACE);
    EXPECT_EQ(b.fx.busIssues.size(), issues);
    b.ExpectQuiet();
}

// A commit read from a disk may give a packet size that is not a whole number of sectors: the
// committed packet still owns its last, partly used sector, and the next packet, placed by the
// ring rule right behind the whole sectors, must not be written over it (the update is refused
// on that disk rather than leave a crash with neither packet whole).
TEST(ConfigRing, ACommittedPacketsPartSectorIsNeverWrittenOver)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    b.AddMember(2, false, 0x72);
    b.AddDevice({1, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
    KX_CORE_PHYSICAL_DEVICE* disk = b.disks[0].get();
    disk->ConfigPacketSize += 100;
    const uint64_t committedStart = disk->PreviousConfigPacketOffset;
    const uint64_t committedEnd = committedStart + (disk->ConfigPacketSize + 511) / 512;
    const size_t mark = b.fx.busIssues.size();
    b.Update();
    for (size_t i = mark; i < b.fx.busIssues.size(); ++i) {
        const kxtest::BusIssue& issue = b.fx.busIssues[i];
        if (issue.device == 1 && (issue.flags & KX_IOC_FLAG_WRITE) != 0) {
            EXPECT_FALSE(issue.lba < committedEnd && committedStart < issue.lba + issue.sectors)
                << "write at " << issue.lba << " over the committed packet [" << committedStart
                << ", " << committedEnd << ")";
        }
    }
    EXPECT_TRUE(b.Read(1).packetIntact) << "the committed packet is whole";
    b.ExpectQuiet();
}

// ---------------------------------------------------------------------------------------
// Failures

struct Three {
    ConfigBench b;
    Three()
    {
        for (uint16_t d = 1; d <= 3; ++d) {
            b.AddMember(d, false, 0x7100 + d);
        }
        b.AddDevice({1, KX_LEVEL_PARITY, 1, 3, 1, 0, {1, 2, 3}});
        EXPECT_EQ(b.Update(), KX_STATUS_SUCCESS); // generation 1 everywhere
        b.AddDevice({2, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 3}});
    }
    // Every disk gives a whole packet of generation 1 or 2, and the newest is the
    // configuration of two arrays.
    void ExpectOldOrNew(std::vector<uint64_t> generations)
    {
        for (uint16_t d = 1; d <= 3; ++d) {
            const DiskView v = b.Read(d);
            ASSERT_TRUE(v.commitValid) << d;
            ASSERT_TRUE(v.packetIntact) << d;
            EXPECT_EQ(v.generation, generations[d - 1]) << d;
            Parsed parsed;
            Parse(v.packet, &parsed);
            ASSERT_EQ(parsed.status, KX_STATUS_SUCCESS);
            EXPECT_EQ(parsed.tables.DeviceCount, v.generation == 2 ? 2u : 1u) << d;
        }
    }
};

TEST(ConfigFaults, APacketWriteFailureTakesOneDiskOfflineAndTheCallerIsTold)
{
    Three t;
    t.b.Disk(2).InjectError(0x5800, 0x800, KX_STATUS_MEDIUM_ERROR);
    const size_t mark = t.b.fx.busIssues.size();
    EXPECT_EQ(t.b.Update(), KX_STATUS_DEGRADED);
    EXPECT_EQ(KX_ConfigGeneration, 2u);
    EXPECT_EQ(t.b.disks[1]->State, KX_PD_STATE_OFFLINE);
    EXPECT_EQ(t.b.disks[0]->State, KX_PD_STATE_ONLINE);
    EXPECT_EQ(t.b.disks[2]->State, KX_PD_STATE_ONLINE);
    t.ExpectOldOrNew({2, 1, 2});
    // The third disk still took its packet, and no commit was tried on the failed disk.
    std::vector<std::pair<uint16_t, uint64_t>> writes;
    for (size_t i = mark; i < t.b.fx.busIssues.size(); ++i) {
        writes.emplace_back(t.b.fx.busIssues[i].device, t.b.fx.busIssues[i].lba);
    }
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].first, 1);
    EXPECT_EQ(writes[1].first, 2);
    EXPECT_EQ(writes[2].first, 3);
    EXPECT_EQ(writes[3], (std::pair<uint16_t, uint64_t>{1, 20481}));
    EXPECT_EQ(writes[4], (std::pair<uint16_t, uint64_t>{3, 20481}));
    t.b.ExpectQuiet();
}

TEST(ConfigFaults, WhenEveryPacketWriteFailsNothingIsCommittedAndTheGenerationStays)
{
    Three t;
    for (uint16_t d = 1; d <= 3; ++d) {
        t.b.Disk(d).InjectError(0x5800, 0x800, KX_STATUS_IO_ERROR);
    }
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(t.b.nv.data()) + 512;
    const std::vector<uint8_t> copyBefore(slot, slot + 512);
    EXPECT_EQ(t.b.Update(), KX_STATUS_IO_ERROR);
    EXPECT_EQ(KX_ConfigGeneration, 1u);
    t.ExpectOldOrNew({1, 1, 1});
    size_t commits = 0;
    for (size_t i = 0; i < t.b.fx.busIssues.size(); ++i) {
        commits += t.b.fx.busIssues[i].lba == 20481;
    }
    EXPECT_EQ(commits, 3u) << "only the first update's commits";
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + 512), copyBefore) << "NV commit copy kept";
    t.b.ExpectQuiet();
}

TEST(ConfigFaults, ADiskLostAtItsCommitStillGivesItsOldConfiguration)
{
    Three t;
    t.b.Disk(3).InjectError(20481, 1, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(t.b.Update(), KX_STATUS_DEGRADED);
    EXPECT_EQ(t.b.disks[2]->State, KX_PD_STATE_OFFLINE);
    t.ExpectOldOrNew({2, 2, 1});
    // Its record still names the packet its commit names.
    EXPECT_EQ(t.b.disks[2]->PreviousConfigPacketOffset, 0x5800u);
    EXPECT_EQ(t.b.disks[2]->CommitCount, 1u);
    t.b.ExpectQuiet();
}

TEST(ConfigFaults, WhenEveryCommitFailsTheCallerIsToldNoDiskWasCommitted)
{
    Three t;
    for (uint16_t d = 1; d <= 3; ++d) {
        t.b.Disk(d).InjectError(20481, 1, KX_STATUS_IO_ERROR);
    }
    EXPECT_EQ(t.b.Update(), KX_STATUS_IO_ERROR);
    t.ExpectOldOrNew({1, 1, 1});
    t.b.ExpectQuiet();
}

// Runs an update on disks that complete after 1 ms, calling step after each completion
// with the number of bus writes completed so far.
template <typename Step>
uint32_t SteppedUpdate(ConfigBench& b, Step step)
{
    for (auto& d : b.disks) {
        b.Disk(d->Id.DeviceHandle.Internal).delayMs = 1;
    }
    KX_IOC* ioc = b.fx.GetIoc();
    ioc->State = 77;
    ioc->Status = KX_STATUS_SUCCESS;
    static uint32_t resumed;
    resumed = 0;
    ioc->Callback = [](KX_IOC*) { resumed += 1; };
    const size_t first = b.fx.busIssues.size();
    KX_UpdateConfig(ioc);
    b.fx.Drain();
    for (uint32_t ms = 0; ms < 100 && resumed == 0; ++ms) {
        b.fx.AdvanceMs(1);
        b.fx.Drain();
        size_t done = 0;
        for (size_t i = first; i < b.fx.busIssues.size(); ++i) {
            done += b.fx.busIssues[i].completed;
        }
        step(done, b.fx.busIssues.size() - first);
    }
    EXPECT_EQ(resumed, 1u);
    const uint32_t status = ioc->Status;
    KX_FreeIoc(ioc);
    return status;
}

TEST(ConfigFaults, ADiskThatDropsOutBetweenPacketAndCommitKeepsItsOldCommit)
{
    Three t;
    bool dropped = false;
    const uint32_t status = SteppedUpdate(t.b, [&](size_t done, size_t) {
        if (done == 3 && !dropped) { // the three packets are written, no commit yet
            t.b.disks[2]->Flags &= ~KX_PD_FLAG_SELECTED;
            dropped = true;
        }
    });
    EXPECT_TRUE(dropped);
    EXPECT_EQ(status, KX_STATUS_DEGRADED);
    t.ExpectOldOrNew({2, 2, 1});
    t.b.ExpectQuiet();
}

TEST(ConfigFaults, ADiskThatGoesOfflineMidWalkDoesNotMakeTheWalkSkipAnother)
{
    Three t;
    bool dropped = false;
    SteppedUpdate(t.b, [&](size_t done, size_t) {
        if (done == 1 && !dropped) { // the first disk took its packet
            t.b.disks[0]->State = KX_PD_STATE_OFFLINE;
            dropped = true;
        }
    });
    // The second and third disks both got packet and commit.
    EXPECT_EQ(t.b.Read(2).generation, 2u);
    EXPECT_EQ(t.b.Read(3).generation, 2u);
    EXPECT_EQ(t.b.Read(1).generation, 1u);
    t.b.ExpectQuiet();
}

// A disk passed over by the packet walk (not selected at that moment) that is selected again
// before the commit walk reaches it gets no commit: the slot placed for it holds no packet of
// this update, and a commit naming it would leave the disk with nothing it could read.
TEST(ConfigFaults, ADiskThatMissedItsPacketWriteGetsNoCommit)
{
    Three t;
    const size_t mark = t.b.fx.busIssues.size();
    bool passedOver = false;
    bool back = false;
    SteppedUpdate(t.b, [&](size_t done, size_t) {
        if (done == 1 && !passedOver) { // the first packet is down: the third disk drops out
            t.b.disks[2]->Flags &= ~KX_PD_FLAG_SELECTED;
            passedOver = true;
        }
        if (done == 3 && !back) { // the first commit is down: it is selected again
            t.b.disks[2]->Flags |= KX_PD_FLAG_SELECTED;
            back = true;
        }
    });
    EXPECT_TRUE(back);
    for (size_t i = mark; i < t.b.fx.busIssues.size(); ++i) {
        EXPECT_NE(t.b.fx.busIssues[i].device, 3) << "nothing of this update on the third disk";
    }
    t.ExpectOldOrNew({2, 2, 1});
    t.b.ExpectQuiet();
}

// ---------------------------------------------------------------------------------------
// Entry, switches and NV copies

class CallerState : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CallerState, AnyCallerStateEntersTheUpdate)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    b.AddDevice({1, KX_LEVEL_LEGACY, 1, 1, 1, 0, {1}});
    KX_IOC* ioc = b.fx.GetIoc();
    ioc->State = GetParam();
    static uint32_t seenState;
    seenState = 0;
    ioc->Callback = [](KX_IOC* i) { seenState = i->State; };
    KX_UpdateConfig(ioc);
    b.fx.Drain();
    EXPECT_EQ(seenState, GetParam());
    EXPECT_EQ(b.Read(1).generation, 1u);
    KX_FreeIoc(ioc);
    b.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(States, CallerState, ::testing::Values(0u, 2u, 45u, 130u, 225u));

TEST(ConfigSwitches, HeldWritesLeaveEverythingAsItWas)
{
    for (int which = 0; which < 2; ++which) {
        ConfigBench b;
        b.AddMember(1, false, 0x71);
        if (which == 0) {
            b.fx.services.ConfigWritesEnabled = 0;
        } else {
            KX_ConfigUpdatePending = 1;
        }
        KX_ConfigGeneration = 3;
        KX_IOC* ioc = b.fx.GetIoc();
        ioc->State = 9;
        ioc->Status = 77;
        static uint32_t calls;
        calls = 0;
        ioc->Callback = [](KX_IOC*) { calls += 1; };
        KX_UpdateConfig(ioc);
        EXPECT_EQ(calls, 0u) << "resumed through the ready queue";
        b.fx.Drain();
        EXPECT_EQ(calls, 1u);
        EXPECT_EQ(ioc->State, 9u);
        EXPECT_EQ(ioc->Status, 77u);
        EXPECT_EQ(KX_ConfigGeneration, 3u);
        EXPECT_TRUE(b.fx.busIssues.empty());
        KX_FreeIoc(ioc);
        b.ExpectQuiet();
    }
}

TEST(ConfigSwitches, AnEmptyDeviceListStillRaisesTheGeneration)
{
    ConfigBench b;
    EXPECT_EQ(b.Update(), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_ConfigGeneration, 1u);
    EXPECT_TRUE(b.fx.busIssues.empty());
    b.ExpectQuiet();
}

TEST(ConfigSwitches, ReleaseModeCommitsUnderTheReleaseSerialAndLeavesNvAlone)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    KX_ConfigReleaseMode = 1;
    KX_ConfigReleaseSerial = 0xFEEDFACE;
    const std::vector<uint64_t> nvBefore = b.nv;
    EXPECT_EQ(b.Update(), KX_STATUS_SUCCESS);
    const uint8_t* commit = b.Disk(1).Sector(20481);
    EXPECT_EQ(Get64(commit, 32), 0xFEEDFACEu);
    EXPECT_EQ(Get64(commit, 40), 0xFEEDFACEu);
    EXPECT_EQ(b.nv, nvBefore);
    b.ExpectQuiet();
}

TEST(ConfigSwitches, DiskStatesAfterAnUpdate)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71)->State = KX_PD_STATE_SMART_ERROR;
    b.AddMember(2, false, 0x72)->State = KX_PD_STATE_OFFLINE;
    b.AddMember(3, false, 0x73)->Flags = 0;
    b.AddMember(4, false, 0x74)->State = KX_PD_STATE_REPORTED;
    EXPECT_EQ(b.Update(), KX_STATUS_SUCCESS);
    EXPECT_EQ(b.disks[0]->State, KX_PD_STATE_SMART_ERROR);
    EXPECT_EQ(b.Read(1).generation, 1u);
    EXPECT_EQ(b.disks[1]->State, KX_PD_STATE_OFFLINE);
    EXPECT_FALSE(b.Read(2).commitValid);
    EXPECT_FALSE(b.Read(3).commitValid);
    EXPECT_EQ(b.Read(4).generation, 1u);
    EXPECT_EQ(b.disks[3]->State, KX_PD_STATE_REPORTED);
    b.ExpectQuiet();
}

TEST(ConfigNv, TheSlotStartUpReadsNamesTheNewestCommitWhateverTheCallerForm)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    ASSERT_EQ(b.Update(0), KX_STATUS_SUCCESS);
    ASSERT_EQ(b.Update(KX_IOC_FLAG_4K), KX_STATUS_SUCCESS);
    ASSERT_EQ(b.Update(KX_IOC_FLAG_4K), KX_STATUS_SUCCESS);
    const uint8_t* nv = reinterpret_cast<const uint8_t*>(b.nv.data());
    for (uint32_t slot : {512u, 4096u}) {
        const uint8_t* copy = nv + slot;
        ASSERT_TRUE(KX_CheckConfigCommit(copy)) << slot;
        EXPECT_EQ(Get64(copy, 24), 3u) << slot;
        const uint64_t at = uint64_t(Get32(copy, 8)) * (slot == 512 ? 512 : 4096);
        EXPECT_EQ(KX_MetaChecksum(nv + at + 12, Get32(copy, 12) - 12), Get64(copy, 16));
        EXPECT_EQ(Get64(nv + at, 52), 2u);
    }
    b.ExpectQuiet();
}

TEST(ConfigNv, TheNvRingNeverOverwritesTheCommittedNvPacket)
{
    ConfigBench b;
    // A region just large enough for the header area and one and a half packets.
    b.AddMember(1, false, 0x71);
    uint32_t handle = 1;
    while (KX_ConfigSize(1, 0) < 24 * 1024) {
        std::vector<uint16_t> disks(16 * 16, 1);
        b.AddDevice({handle++, KX_LEVEL_PARITY, 16, 16, 1, 0, disks});
    }
    const uint32_t packet = KX_ConfigSize(1, 0);
    KX_ConfigNvRegion.Size = 0x10000 + packet + packet / 2;
    ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
    const uint8_t* nv = reinterpret_cast<const uint8_t*>(b.nv.data());
    const std::vector<uint8_t> copy(nv + 512, nv + 1024);
    const std::vector<uint8_t> held(nv + 0x10000, nv + 0x10000 + packet);
    // The next packet fits neither behind the committed one nor at the ring start.
    ASSERT_EQ(b.Update(), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(nv + 512, nv + 1024), copy) << "NV commit copy kept";
    EXPECT_EQ(std::vector<uint8_t>(nv + 0x10000, nv + 0x10000 + packet), held);
    EXPECT_EQ(b.Read(1).generation, 2u) << "the disks still take the update";
    b.ExpectQuiet();
}

} // namespace
} // namespace cfgtest
