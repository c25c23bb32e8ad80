// Member failures and medium errors under I/O: a mirror keeps every acknowledged write when a
// copy fails or vanishes, marks the element, posts the event and commits the new state once;
// a second failure in the span fails the array cleanly. Medium errors are repaired from a good
// copy; without one they are reported as medium errors, never as success.

#include <cstring>

#include "admin_doubles.h"
#include "cmn/kx_hw_cmn.h"
#include "hw_doubles.h"
#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_route.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_task_services.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

constexpr uint16_t kEventMemberFailed = 1013;
constexpr uint16_t kEventRewritten = 1130;
constexpr uint16_t kEventMediumLba = 1052;
constexpr uint16_t kEventMediumDevice = 1056;

class MemberError : public iotest::IoTest {
  protected:
    // The commit's configuration writes are not under test here: the update holds them.
    // A global spare stands by, so the commit's rebuild check starts a Restore on a degraded
    // redundant array: the starts count the commits that found the array degraded.
    MemberError() : IoTest({.iocs = 120, .buffers = 16})
    {
        fx.services.ConfigWritesEnabled = 0;
        KX_GlobalSpareCount = 1;
    }

    ~MemberError() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
        KX_GlobalSpareCount = 0;
    }

    // Rebuilds asked of the task start: each one looks for a spare, dedicated ones first.
    size_t RebuildStarts() const
    {
        size_t n = 0;
        for (const std::string& print : fx.prints) {
            n += print == "KX_SetupTransform: Checking for Dedicated Spare\n" ? 1 : 0;
        }
        return n;
    }

    // A fresh array for the next round, with no member records, events or prints left over.
    void NextRound()
    {
        NextArray();
        fx.events.clear();
        fx.prints.clear();
        memberRecords.clear();
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
        KX_RegisterLogicalDeviceRoutes(3);
    }

    void ReturnCommitBlock()
    {
        ASSERT_EQ(KX_ErrorCommitIoc, commitBlock) << "the commit block came back";
        KX_FreeIoc(commitBlock);
        KX_ErrorCommitIoc = nullptr;
    }

    size_t EventCount(uint16_t code) const
    {
        size_t n = 0;
        for (const auto& event : fx.events) {
            n += event.code == code ? 1 : 0;
        }
        return n;
    }

    // Writes count sectors at lba from a fresh pattern into the reference too.
    HostRequest* Write(uint64_t lba, uint32_t count, std::vector<uint8_t>& reference)
    {
        HostRequest* request = NewRequest(3, KX_IOC_FLAG_WRITE, lba, count, 4096);
        // Through a plain pointer: a debug build pays for every smart-pointer step.
        uint8_t* const bytes = request->data->data();
        const uint32_t size = request->data->size();
        for (uint32_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<uint8_t>(random());
        }
        std::memcpy(&reference[lba * 512], request->data->data(), count * 512);
        return request;
    }

    void ExpectReadsBack(uint64_t lba, uint32_t count, const std::vector<uint8_t>& reference)
    {
        HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, lba, count, 4096);
        Issue(read);
        RunUntilIdle();
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(read->data->data(), &reference[lba * 512], count * 512), 0)
            << "read of " << count << " at " << lba;
    }

    std::mt19937 random{99};
};

// One copy fails under a batch of writes (per-LBA errors, or the whole disk gone): every write
// is acknowledged, the other copy holds it, the element is marked and committed once.
TEST_F(MemberError, AMirrorCopyThatFailsUnderIoLosesNoAcknowledgedWrite)
{
    for (int vanish = 0; vanish < 2; ++vanish) {
        SCOPED_TRACE(vanish != 0 ? "disk vanishes" : "per-LBA errors");
        KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 2, 2, 512, {}, 2048});
        AddMemberRecords();
        ReserveCommitBlock();
        std::vector<uint8_t> reference(device->Capacity * 512, 0);
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = 1;
        }
        // Span 1's copy 1 fails.
        kxtest::FakeDisk& failing = Member(1, 1);
        if (vanish != 0) {
            failing.SetOffline();
        } else {
            failing.InjectError(256 + 100, 50, KX_STATUS_IO_ERROR);
        }
        std::vector<HostRequest*> batch;
        for (uint32_t i = 0; i < 8; ++i) {
            batch.push_back(Write(i * 512, 300, reference));
        }
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        for (HostRequest* request : batch) {
            EXPECT_EQ(request->completions, 1u);
            EXPECT_EQ(request->status, KX_STATUS_SUCCESS) << "one good copy is enough";
        }
        EXPECT_EQ(Element(1, 1)->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
        EXPECT_EQ(Element(1, 0)->Flags, 0u);
        EXPECT_EQ(Element(0, 1)->Flags, 0u);
        EXPECT_EQ(RebuildStarts(), 1u)
            << "the new state is committed once, and a rebuild asked for";
        EXPECT_EQ(EventCount(kEventMemberFailed), 1u);
        EXPECT_EQ(device->State, KX_LD_STATE_CRITICAL);
        // Reads go on from the copies left, and every acknowledged write is there.
        for (uint32_t i = 0; i < 8; ++i) {
            ExpectReadsBack(i * 512, 300, reference);
        }
        ReturnCommitBlock();
        Finish();
        // The next round on a fresh array.
        NextRound();
    }
}

TEST_F(MemberError, ASecondFailureInTheSpanFailsTheArrayAndEveryRequestEnds)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    AddMemberRecords();
    ReserveCommitBlock();
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    Member(0, 1).SetOffline();
    HostRequest* first = Write(0, 64, reference);
    Issue(first);
    RunUntilIdle();
    EXPECT_EQ(first->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(RebuildStarts(), 1u);

    // Now the last copy goes too, with requests in flight.
    for (kxtest::FakeDisk* disk : memberDisks[0]) {
        disk->delayMs = 2;
    }
    Member(0, 0).SetOffline();
    std::vector<HostRequest*> batch;
    for (uint32_t i = 0; i < 6; ++i) {
        batch.push_back(
            NewRequest(3, i % 2 ? KX_IOC_FLAG_READ : KX_IOC_FLAG_WRITE, i * 200, 100, 4096));
    }
    for (HostRequest* request : batch) {
        Issue(request);
    }
    RunUntilIdle();
    for (HostRequest* request : batch) {
        EXPECT_EQ(request->completions, 1u);
        EXPECT_NE(request->status, KX_STATUS_SUCCESS) << "no copy is left to serve it";
    }
    EXPECT_NE(Element(0, 0)->Flags & KX_ELEMENT_FAILED_TRANSIENT, 0u);
    EXPECT_EQ(device->State, KX_LD_STATE_OFFLINE);
    EXPECT_EQ(RebuildStarts(), 1u) << "a loss of data is not committed, nor rebuilt";
    // Further requests fail at once.
    HostRequest* later = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    Issue(later);
    RunUntilIdle();
    EXPECT_EQ(later->status, KX_STATUS_IO_ERROR);
    ReturnCommitBlock();
    Finish();
}

// A direct read of a device without redundancy reports what happened: a medium error as one,
// a device that failed the read as an I/O error.
TEST_F(MemberError, AStripeReadReportsMediumAndDeviceErrorsApart)
{
    MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096});
    Member(0, 0).InjectError(256 + 10, 1, KX_STATUS_MEDIUM_ERROR);
    Member(1, 0).InjectError(256 + 10, 1, KX_STATUS_DEVICE_OFFLINE);
    HostRequest* medium = NewRequest(3, KX_IOC_FLAG_READ, 0, 64, 4096);
    HostRequest* device = NewRequest(3, KX_IOC_FLAG_READ, 128, 64, 4096);
    Issue(medium);
    Issue(device);
    RunUntilIdle();
    EXPECT_EQ(medium->status, KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(device->status, KX_STATUS_IO_ERROR);
    EXPECT_EQ(EventCount(kEventMediumDevice), 1u);
    Finish();
}

// The first copy returns a medium error: the range is read from the other copy, written back
// over the bad sectors, and the caller gets the data with success; on a RAID1 and on the
// second span of a RAID10, where the model puts the sector.
TEST_F(MemberError, AMediumErrorOnOneCopyIsRepairedFromTheOther)
{
    struct RepairCase {
        const char* name;
        ArrayShape shape;
        uint64_t lba; // the request's first sector; the bad one is 8 further
    };
    const RepairCase cases[] = {
        {"RAID1", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 32},
        {"RAID10 span 1", {KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}, 128 * 3 + 32},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        KX_CORE_LOGICAL_DEVICE* device = MakeArray(c.shape);
        device->PreferredElement = 1; // reads start on copy 0
        const std::vector<iotest::Place> places = iotest::ModelPlaces(c.shape, c.lba + 8);
        ASSERT_EQ(places.size(), 2u);
        const uint32_t span = places[0].span;
        const uint64_t bad = 256 + places[0].memberSector;
        for (uint32_t column = 0; column < 2; ++column) {
            Member(span, column).FillPattern(256, 4096, 0x11);
        }
        Member(span, 0).healOnWrite = true;
        Member(span, 0).InjectError(bad, 1, KX_STATUS_MEDIUM_ERROR);
        std::memset(Member(span, 0).Sector(bad), 0xEE, 512); // what the bad sector would hold
        HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, c.lba, 32, 4096);
        Issue(read);
        RunUntilIdle();
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(read->data->data(), Member(span, 1).Sector(bad - 8), 32 * 512), 0);
        EXPECT_TRUE(Member(span, 0).HasPattern(bad, 1, 0x11)) << "the bad sector was rewritten";
        EXPECT_TRUE(Member(span, 0).errors.empty());
        EXPECT_EQ(EventCount(kEventRewritten), 1u);
        EXPECT_EQ(EventCount(kEventMediumLba), 1u);
        EXPECT_EQ(Element(span, 0)->Flags, 0u)
            << "a repaired medium error does not fail the member";
        Finish();
        // The next case on a fresh array.
        NextArray();
        fx.events.clear();
        KX_RegisterLogicalDeviceRoutes(3);
    }
}

// The bad sector cannot be written back either (a drive that fails every access there): the
// caller still gets the good copy's data, on this read and the next.
TEST_F(MemberError, ACopyThatRefusesTheRepairLeavesTheReadServed)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->PreferredElement = 1; // reads start on copy 0
    AddMemberRecords();
    ReserveCommitBlock();
    Member(0, 0).FillPattern(256, 4096, 0x12);
    Member(0, 1).FillPattern(256, 4096, 0x12);
    Member(0, 0).InjectError(256 + 40, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(Member(0, 0).Sector(256 + 40), 0xEE, 512);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 32, 32, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), Member(0, 1).Sector(256 + 32), 32 * 512), 0);
    EXPECT_EQ(Element(0, 1)->Flags, 0u);
    std::vector<uint8_t> reference(4096 * 512);
    std::memcpy(reference.data(), Member(0, 1).Sector(256), reference.size());
    ExpectReadsBack(32, 32, reference);
    ReturnCommitBlock();
    Finish();
}

// Both copies fail the whole range, in different sectors: the sector loop repairs each bad
// sector from the copy that has it. A sector that one copy fails with a device error still
// reaches the caller from the good copy.
TEST_F(MemberError, TheSectorLoopRepairsEachSectorAndFillsTheCallersData)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->PreferredElement = 1;
    Member(0, 0).FillPattern(256, 64, 0x33);
    Member(0, 1).FillPattern(256, 64, 0x33);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).healOnWrite = true;
    }
    Member(0, 0).InjectError(256 + 3, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 1).InjectError(256 + 6, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 1).InjectError(256 + 8, 1, KX_STATUS_IO_ERROR);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 16, 512);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read->data->data(), Member(0, 0).Sector(256), 16 * 512), 0);
    EXPECT_TRUE(Member(0, 0).HasPattern(256, 16, 0x33));
    EXPECT_TRUE(Member(0, 1).HasPattern(256 + 6, 1, 0x33)) << "copy 1's medium error repaired";
    EXPECT_EQ(Member(0, 1).errors.size(), 1u) << "the device error is not written over";
    Finish();
}

TEST_F(MemberError, ASectorNoCopyCanDeliverEndsAsAMediumError)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->PreferredElement = 1;
    Member(0, 0).FillPattern(256, 64, 0x44);
    Member(0, 1).FillPattern(256, 64, 0x44);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).healOnWrite = true;
        Member(0, column).InjectError(256 + 5, 1, KX_STATUS_MEDIUM_ERROR);
    }
    Member(0, 0).InjectError(256 + 2, 1, KX_STATUS_MEDIUM_ERROR);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 512);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_MEDIUM_ERROR) << "never success";
    EXPECT_TRUE(Member(0, 0).HasPattern(256 + 2, 1, 0x44)) << "the readable sector was repaired";
    EXPECT_EQ(Element(0, 0)->Flags, 0u);
    EXPECT_EQ(Element(0, 1)->Flags, 0u);
    Finish();
}

// Three copies, none of which can deliver the whole range, and one sector bad on two of
// them: the sector loop gives both bad copies the good copy's data, and the caller gets it
// with success.
TEST_F(MemberError, TwoBadCopiesOfThreeAreBothRepairedFromTheGoodOne)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 3, 512, {}, 4096});
    device->PreferredElement = 2; // reads start on copy 1
    for (uint32_t column = 0; column < 3; ++column) {
        Member(0, column).FillPattern(256, 64, 0x55);
        Member(0, column).healOnWrite = true;
    }
    for (uint32_t column : {1u, 2u}) {
        Member(0, column).InjectError(256 + 4, 1, KX_STATUS_MEDIUM_ERROR);
        std::memset(Member(0, column).Sector(256 + 4), 0xEE, 512);
    }
    Member(0, 0).InjectError(256 + 9, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(Member(0, 0).Sector(256 + 9), 0xEE, 512);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 16, 512);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    for (uint32_t column = 0; column < 3; ++column) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(Member(0, column).HasPattern(256, 16, 0x55));
        EXPECT_TRUE(Member(0, column).errors.empty());
        EXPECT_EQ(Element(0, column)->Flags, 0u);
    }
    EXPECT_EQ(std::memcmp(read->data->data(), Member(0, 0).Sector(256), 16 * 512), 0);
    Finish();
}

// A read that fails on a line holding write-back data: the read fails, and the line's dirty
// sectors stay as they were acknowledged, for later reads and for the flush.
TEST_F(MemberError, AFailedReadOfADirtyLineKeepsItsWriteBackData)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096});
    device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
    KX_BatteryIsOk = 1;
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    // A line's worth of other traffic first, so the pool's buffers hold stale data.
    HostRequest* other = Write(1024, 128, reference);
    Issue(other);
    RunUntilIdle();
    KX_ConfigStarted = 1;
    KX_FlushDirtyTags();
    RunUntilIdle();
    KX_ConfigStarted = 0;
    ASSERT_EQ(KX_DirtyLru.Entries, 0u);

    HostRequest* write = Write(100, 8, reference);
    Issue(write);
    RunUntilIdle();
    ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
    ASSERT_EQ(KX_DirtyLru.Entries, 1u);
    // Sector 120 of the same line is unreadable on its member; the write-back data is not
    // on the member yet.
    Member(0, 0).InjectError(256 + 120, 1, KX_STATUS_MEDIUM_ERROR);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 96, 32, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->completions, 1u);
    EXPECT_EQ(read->status, KX_STATUS_MEDIUM_ERROR) << "never success";
    EXPECT_EQ(KX_DirtyLru.Entries, 1u) << "the line is still dirty";
    ExpectReadsBack(100, 8, reference);

    KX_ConfigStarted = 1;
    KX_FlushDirtyTags();
    RunUntilIdle();
    EXPECT_EQ(KX_DirtyLru.Entries, 0u);
    EXPECT_EQ(std::memcmp(Member(0, 0).Sector(256 + 100), &reference[100 * 512], 8 * 512), 0)
        << "the flush wrote what was acknowledged";
    KX_ConfigStarted = 0;
    KX_BatteryIsOk = 0;
    Finish();
}

// A write one copy missed ends only once that copy's failure is committed: a crash before the
// commit would bring the copy back as current, with what it held before the write. Written
// through to the members, or flushed from a write-back line (which stays dirty until then).
// Either copy may miss it: the flush's copy 0 is its head as well.
TEST_F(MemberError, AWriteACopyMissedEndsOnlyOnceItsFailureIsCommitted)
{
    for (const bool writeBack : {false, true}) {
        for (const uint32_t missing : {1u, 0u}) {
            SCOPED_TRACE(std::string(writeBack ? "write-back flush" : "write-through") + ", copy " +
                         std::to_string(missing) + " fails");
            const uint32_t other = 1 - missing;
            KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
            AddMemberRecords();
            if (writeBack) {
                device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
                KX_BatteryIsOk = 1;
            }
            std::vector<uint8_t> reference(device->Capacity * 512, 0);
            HostRequest* write = Write(64, 16, reference);
            if (writeBack) {
                Issue(write);
                RunUntilIdle();
                ASSERT_EQ(write->completions, 1u) << "acknowledged from the line";
                ASSERT_EQ(KX_DirtyLru.Entries, 1u);
            }
            // One copy refuses the write. No commit block is free yet: the commit waits.
            Member(0, missing)
                .InjectError(Element(0, missing)->DataStart + 64, 16, KX_STATUS_IO_ERROR);
            if (writeBack) {
                KX_ConfigStarted = 1;
                KX_FlushDirtyTags();
            } else {
                Issue(write);
            }
            RunUntilIdle();
            EXPECT_EQ(Element(0, missing)->Flags, KX_ELEMENT_FAILED) << "failed, not yet committed";
            EXPECT_EQ(std::memcmp(Member(0, other).Sector(Element(0, other)->DataStart + 64),
                                  &reference[64 * 512], 16 * 512),
                      0)
                << "the other copy has the data";
            if (writeBack) {
                EXPECT_EQ(KX_DirtyLru.Entries + KX_ActiveFlushCount, 1u) << "the line is not clean";
            } else {
                EXPECT_EQ(write->completions, 0u) << "the write waits for the commit";
            }

            ReserveCommitBlock();
            KX_ErrorCommitNext(commitBlock);
            RunUntilIdle();
            EXPECT_EQ(Element(0, missing)->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
            EXPECT_EQ(write->completions, 1u);
            EXPECT_EQ(write->status, KX_STATUS_SUCCESS) << "one good copy is enough";
            if (writeBack) {
                EXPECT_EQ(KX_DirtyLru.Entries + KX_ActiveFlushCount, 0u) << "clean once committed";
            }
            ExpectReadsBack(64, 16, reference);
            KX_ConfigStarted = 0;
            KX_BatteryIsOk = 0;
            Member(0, missing).errors.clear();
            ReturnCommitBlock();
            Finish();
            NextRound();
        }
    }
}

// The write-intent bitmap lives on the first copy alone. When that copy dies and the bitmap's
// image cannot be written, a write must not reach the other copy before the failure is
// committed: a crash meanwhile brings the first copy back as current, with a bitmap that calls
// the region clean, and the boot never brings the parted copies together again (reads then
// return either copy).
TEST_F(MemberError, AWriteWhoseBitmapImageFailedWaitsForTheFailureBeforeTheCopiesPart)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    AddMemberRecords();
    std::vector<uint8_t> bits(512, 0);
    device->Bitmap = bits.data();
    device->BitmapBytes = 512;
    device->BitmapRegionSectors = 0x1000;
    device->Options |= KX_OPTION_BITMAP_VALID;
    std::vector<uint8_t> reference(device->Capacity * 512, 0);
    // Copy 0 is dead: its bitmap area (one unit into its extent) and its data refuse writes.
    const uint64_t bitmapAt = Element(0, 0)->ExtentStart + 128;
    Member(0, 0).InjectError(bitmapAt, Element(0, 0)->DataStart + 256 - bitmapAt,
                             KX_STATUS_IO_ERROR);
    // No commit block is free yet: the failure's commit waits.
    HostRequest* write = Write(64, 16, reference);
    Issue(write);
    RunUntilIdle();
    EXPECT_NE(bits[0], 0) << "the region is marked in memory";
    EXPECT_EQ(Element(0, 0)->Flags, KX_ELEMENT_FAILED) << "failed, not yet committed";
    EXPECT_EQ(write->completions, 0u) << "the write waits for the commit";
    const std::vector<uint8_t> zero(16 * 512, 0);
    EXPECT_EQ(
        std::memcmp(Member(0, 1).Sector(Element(0, 1)->DataStart + 64), zero.data(), zero.size()),
        0)
        << "the other copy took the write while the bitmap on the disks calls it clean";

    ReserveCommitBlock();
    KX_ErrorCommitNext(commitBlock);
    RunUntilIdle();
    EXPECT_EQ(Element(0, 0)->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
    EXPECT_EQ(write->completions, 1u);
    EXPECT_EQ(write->status, KX_STATUS_SUCCESS) << "one good copy is enough";
    ExpectReadsBack(64, 16, reference);
    Member(0, 0).errors.clear();
    ReturnCommitBlock();
    device->Bitmap = nullptr;
    device->BitmapBytes = 0;
    device->Options &= ~KX_OPTION_BITMAP_VALID;
    Finish();
}

// The NVMe report pauses the adapter for the failure it posted, and not again for a later
// error of a member already marked.
TEST_F(MemberError, TheNvmePauseIsOwedOnlyToAFreshFailure)
{
    MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    AddMemberRecords();
    uint8_t extension[64] = {};
    KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(extension);
    for (int report = 0; report < 2; ++report) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->DeviceKey = {3, 0};
        ioc->WorkLba = 0;
        ioc->Flags3 = 1; // copy 1
        ioc->Status = KX_STATUS_IO_ERROR;
        KX_ReportMemberError(ioc);
    }
    KX_GlobalDeviceExtension = nullptr;
    EXPECT_EQ(kxtest::doubles.pauseCalls.size(), 1u);
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u);
    // The reports went back to the NVMe pool, where the carriers come from.
    for (KX_IOC* ioc = KX_PopNVMeCarrierIoc(); ioc != nullptr; ioc = KX_PopNVMeCarrierIoc()) {
        ioc->Flags2 = 0;
        KX_FreeIoc(ioc);
    }
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

// With every NVMe IOC held, a member-error report waits for the next IOC given back instead
// of being dropped: the member is marked once one is.
TEST_F(MemberError, AnNvmeMemberReportWaitsForAnIocAndIsNeverDropped)
{
    MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    AddMemberRecords();
    ASSERT_EQ(KX_PopNVMeCarrierIoc(), nullptr) << "no NVMe IOC is free";
    const uint32_t lost = KX_NVMeMemberReportsLost;
    KX_IOC* child = fx.GetIoc();
    child->DeviceKey = {3, 0};
    child->Device = 3;
    child->WorkLba = 0;
    child->Flags = KX_IOC_FLAG_READ;
    child->Flags3 = 1; // copy 1
    child->Status = KX_STATUS_IO_ERROR;
    KX_ReportMemberErrorNVMe(child);
    KX_FreeIoc(child); // the child ends; the report must not need it
    RunUntilIdle();
    EXPECT_EQ(KX_PendingMemberReports(), 1u) << "the report waits";
    EXPECT_EQ(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u);
    KX_FreeNVMeCoreIoc(fx.GetIoc());    // one comes back
    while (KX_RunNvmeArrayCallback()) { // the array callback DPC
    }
    RunUntilIdle();
    EXPECT_EQ(KX_PendingMemberReports(), 0u);
    EXPECT_EQ(KX_NVMeMemberReportsLost, lost) << "nothing dropped";
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "the member is marked";
    for (KX_IOC* ioc = KX_PopNVMeCarrierIoc(); ioc != nullptr; ioc = KX_PopNVMeCarrierIoc()) {
        ioc->Flags2 = 0;
        KX_FreeIoc(ioc);
    }
    KX_ErrorCommitPending[3] = 0;
    Finish();
}

TEST_F(MemberError, ADeviceThatStopsBeingAnNvmeArrayLosesItsFastRoute)
{
    MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    kxtest::MarkNvmeArray(3);
    KX_RegisterLogicalDeviceRoutes(3);
    EXPECT_EQ(KX_RouteTable[3].StartIoNVMe, &KX_StartGenericIoNVMe);
    kxtest::ClearNvmeArrays();
    KX_RegisterLogicalDeviceRoutes(3);
    EXPECT_EQ(KX_RouteTable[3].StartIoNVMe, &KX_RouteFailNVMe);
    EXPECT_EQ(KX_RouteTable[3].StartIo, &KX_StartGenericIo);
    Finish();
}

} // namespace
