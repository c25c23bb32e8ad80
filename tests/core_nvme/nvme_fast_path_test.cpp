// The NVMe fast path on one processor: every level's reads checked against a flat reference
// and the member images against the layout model, the split, the entry's refusals, the mirror
// read choice, member failures and medium errors, and the stripe lock's order.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "cmn/kx_hw_cmn.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_runtime.h"
#include "kx_task.h"
#include "kx_task_control.h"
#include "kx_task_services.h"
#include "kx_tunables.h"
#include "nvme_fast_rig.h"

// The mark the fast path's last end takes.
extern uint32_t KX_NVMeFastDrain[KX_ROUTE_TABLE_ENTRIES];

namespace {

using iotest::ArrayShape;
using nvmetest::FastRequest;

class FastPath : public nvmetest::NvmeTest {};

struct LevelCase {
    const char* name;
    ArrayShape shape;
};

class FastPathLevels : public nvmetest::NvmeTest,
                       public ::testing::WithParamInterface<LevelCase> {};

// Random reads and writes of every length up to past two split pieces, in entries of several
// sizes; every read matches the reference, and the members hold what the model says.
TEST_P(FastPathLevels, ReadsMatchTheReferenceAndMembersTheModel)
{
    const ArrayShape& shape = GetParam().shape;
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray(shape);
    const uint32_t size = shape.sectorSize;
    const uint64_t capacity = device->Capacity;
    ASSERT_EQ(capacity, iotest::ModelCapacity(shape));
    std::vector<uint8_t> reference(capacity * size, 0);
    std::mt19937 random(7);
    const uint32_t entries[] = {4096, 512 * 3, 65536, 1u << 20};
    for (int step = 0; step < 60; ++step) {
        const uint32_t most = step % 10 == 9 ? 17000 : 600;
        const uint32_t sectors =
            1 + static_cast<uint32_t>(random() % std::min<uint64_t>(most, capacity));
        const uint64_t lba = random() % (capacity - sectors + 1);
        const bool write = random() % 2 == 0;
        FastRequest* r = NewFast(3, write, lba, sectors, entries[random() % 4]);
        if (write) {
            // Through a plain pointer: a debug build pays for every smart-pointer step.
            uint8_t* const bytes = r->data->data();
            const uint32_t size = r->data->size();
            for (uint32_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<uint8_t>(random());
            }
        }
        Issue(r);
        ASSERT_EQ(r->completions.load(), 1u) << "step " << step;
        ASSERT_EQ(r->status.load(), KX_STATUS_SUCCESS) << "step " << step;
        uint8_t* at = &reference[lba * size];
        if (write) {
            std::memcpy(at, r->data->data(), r->data->size());
        } else {
            ASSERT_EQ(std::memcmp(at, r->data->data(), r->data->size()), 0) << "step " << step;
        }
    }
    ExpectLayout(0, reference);
    FinishNvme();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FastPathLevels,
    ::testing::Values(LevelCase{"Raid0x4", {KX_LEVEL_MIRROR, 4, 1, 512, {}, 8192}},
                      LevelCase{"Raid0x4_4K", {KX_LEVEL_MIRROR, 4, 1, 4096, {}, 2048}},
                      LevelCase{"Raid1", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384}},
                      LevelCase{"Raid1x3_4K", {KX_LEVEL_MIRROR, 1, 3, 4096, {}, 2048}},
                      LevelCase{"Raid10_2x2", {KX_LEVEL_MIRROR, 2, 2, 512, {}, 8192}},
                      LevelCase{"Raid10_3x2", {KX_LEVEL_MIRROR, 3, 2, 512, {}, 8192}},
                      LevelCase{"Volume", {KX_LEVEL_VOLUME, 3, 1, 512, {3072, 9216, 4096}, 9216}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// 8193 sectors on a stripe of two: one piece of 8192 and one of 1; the split pieces go back.
TEST_F(FastPath, ARequestPastTheSplitSizeIsCutAtTheRow)
{
    MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 8192});
    FastRequest* r = NewFast(3, true, 0, 8193);
    r->data->FillPattern(0x21);
    std::vector<uint32_t> counts;
    bus->afterTransfer = [&](KX_IOC* ioc) { counts.push_back(ioc->SectorCount); };
    Issue(r);
    EXPECT_EQ(r->completions.load(), 1u);
    EXPECT_EQ(r->status.load(), KX_STATUS_SUCCESS);
    // 64 unit pieces of 128 for the first split piece, then the single sector.
    ASSERT_EQ(counts.size(), 65u);
    EXPECT_EQ(counts.back(), 1u);
    EXPECT_EQ(KX_NVMeSplitCount, 100u);
    FinishNvme();
}

TEST_F(FastPath, TheEntryRefusesWhatItCannotServe)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096});
    struct Case {
        const char* what;
        uint16_t handle;
        uint64_t lba;
        uint32_t sectors;
        uint32_t status;
    };
    const Case cases[] = {
        {"no device number", 0, 0, 8, KX_STATUS_NO_DEVICE},
        {"a handle past the table", 300, 0, 8, KX_STATUS_NO_DEVICE},
        {"no device at the handle", 9, 0, 8, KX_STATUS_OUT_OF_RANGE},
        {"past the capacity", 3, device->Capacity - 4, 8, KX_STATUS_OUT_OF_RANGE},
        {"wrapping past 2^64", 3, ~0ull - 2, 8, KX_STATUS_OUT_OF_RANGE},
        {"zero length", 3, 0, 0, KX_STATUS_ZERO_LENGTH},
    };
    for (const Case& c : cases) {
        FastRequest* r = NewFast(3, false, c.lba, c.sectors == 0 ? 1 : c.sectors);
        r->ioc->Device = c.handle;
        r->ioc->SectorCount = c.sectors;
        Issue(r);
        EXPECT_EQ(r->completions.load(), 1u) << c.what;
        EXPECT_EQ(r->status.load(), c.status) << c.what;
    }
    device->OneShotFailure = 1;
    FastRequest* first = NewFast(3, false, 0, 8);
    FastRequest* second = NewFast(3, false, 0, 8);
    Issue(first);
    Issue(second);
    EXPECT_EQ(first->status.load(), KX_STATUS_ONE_SHOT);
    EXPECT_EQ(second->status.load(), KX_STATUS_SUCCESS) << "the one-shot failure fires once";

    // Before the core is up the request is refused as busy, so that the port sends it again;
    // it is never parked on the serialised context's hold queue from another processor.
    KX_InitDone = 0;
    FastRequest* early = NewFast(3, false, 0, 8);
    Issue(early);
    EXPECT_EQ(early->status.load(), KX_STATUS_BUSY);
    EXPECT_EQ(KX_HoldQueueHead, nullptr);
    KX_InitDone = 1;

    device->State = KX_LD_STATE_OFFLINE;
    FastRequest* offline = NewFast(3, true, 0, 8);
    Issue(offline);
    EXPECT_EQ(offline->status.load(), KX_STATUS_IO_ERROR);
    device->State = KX_LD_STATE_NORMAL;
    FinishNvme();
}

// Successive mirror reads start on successive copies; a preferred copy is always first.
TEST_F(FastPath, MirrorReadsGoRoundTheCopies)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 3, 512, {}, 4096});
    for (int i = 0; i < 6; ++i) {
        Issue(NewFast(3, false, 0, 8));
    }
    EXPECT_EQ(bus->devices, (std::vector<uint16_t>{11, 12, 10, 11, 12, 10}));
    bus->devices.clear();
    device->PreferredElement = 3;
    Issue(NewFast(3, false, 0, 8));
    Issue(NewFast(3, false, 0, 8));
    EXPECT_EQ(bus->devices, (std::vector<uint16_t>{12, 12}));
    FinishNvme();
}

// Reads entering on several processors in turn, at random units of a 2-span mirror: every
// usable copy serves its share and a failed copy none. Each processor's reads go round the
// copies, so with every copy usable a copy's reads are within one per processor of an even
// share; a failed copy's turn passes to the next copy.
TEST_F(FastPath, MirrorReadsOnManyProcessorsReadEveryUsableCopy)
{
    struct Case {
        const char* name;
        uint32_t copies;
        int failed; // column failed on both spans, or -1
    };
    const Case cases[] = {
        {"two_copies", 2, -1},
        {"three_copies", 3, -1},
        {"two_copies_one_failed", 2, 1},
        {"three_copies_one_failed", 3, 0},
    };
    constexpr uint32_t kProcessors = 5;
    constexpr uint32_t kReads = 300;
    uint16_t handle = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t firstDisk = uint16_t(10 + 10 * (handle - 3));
        KX_CORE_LOGICAL_DEVICE* device =
            MakeNvmeArray({KX_LEVEL_MIRROR, 2, c.copies, 512, {}, 4096}, handle, firstDisk);
        std::map<uint16_t, std::pair<uint32_t, uint32_t>> where; // disk: span, column
        for (uint32_t span = 0; span < 2; ++span) {
            for (uint32_t column = 0; column < c.copies; ++column) {
                where[Member(span, column, handle).device] = {span, column};
                Member(span, column, handle).FillPattern(256, 4096, uint8_t(0x30 + span));
                if (int(column) == c.failed) {
                    Element(span, column, handle)->Flags |= KX_ELEMENT_FAILED;
                }
            }
        }
        bus->devices.clear();
        std::mt19937 random(11);
        for (uint32_t i = 0; i < kReads; ++i) {
            kxtest::currentProcessor = random() % kProcessors;
            const uint64_t unit = random() % (device->Capacity / 128);
            FastRequest* r = NewFast(handle, false, unit * 128 + 8, 8);
            Issue(r);
            ASSERT_EQ(r->status.load(), KX_STATUS_SUCCESS) << i;
            // Unit u lies on span u mod 2, at the same place of every copy.
            EXPECT_EQ(
                std::memcmp(r->data->data(),
                            Member(uint32_t(unit % 2), 0, handle).Sector(256 + unit / 2 * 128 + 8),
                            8 * 512),
                0)
                << i;
        }
        kxtest::currentProcessor = 0;
        ASSERT_EQ(bus->devices.size(), kReads);
        std::vector<uint32_t> perColumn(c.copies, 0);
        uint32_t perSpan[2][3] = {};
        for (const uint16_t disk : bus->devices) {
            ASSERT_EQ(where.count(disk), 1u) << disk;
            perColumn[where[disk].second] += 1;
            perSpan[where[disk].first][where[disk].second] += 1;
        }
        for (uint32_t column = 0; column < c.copies; ++column) {
            SCOPED_TRACE(column);
            if (int(column) == c.failed) {
                EXPECT_EQ(perColumn[column], 0u) << "a failed copy was read";
                continue;
            }
            if (c.failed < 0) {
                EXPECT_LE(std::abs(int(perColumn[column]) - int(kReads / c.copies)),
                          int(kProcessors));
            } else {
                EXPECT_GE(perColumn[column], kReads / 4);
            }
            for (uint32_t span = 0; span < 2; ++span) {
                EXPECT_GE(perSpan[span][column], kReads / 10) << "span " << span;
            }
        }
        handle += 1;
    }
    FinishNvme();
}

// A copy that fails a write is reported through the array callback DPC and marked failed; the
// request succeeds on the other copy. A medium error is no exception: the copy missed the
// write and holds older data (unreadable sectors the write covers in part stay unreadable).
TEST_F(FastPath, AFailedCopyIsReportedAndTheOtherServes)
{
    struct Case {
        uint32_t status;
        uint16_t handle;
        uint16_t firstDisk;
    };
    const Case cases[] = {{KX_STATUS_IO_ERROR, 3, 10}, {KX_STATUS_MEDIUM_ERROR, 4, 20}};
    for (const Case& c : cases) {
        MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, c.handle, c.firstDisk);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Member(0, 1, c.handle).healOnWrite = true;
        Member(0, 1, c.handle).InjectError(256, 64, c.status);
        FastRequest* w = NewFast(c.handle, true, 0, 16);
        w->data->FillPattern(0x5A);
        Issue(w);
        EXPECT_EQ(w->status.load(), KX_STATUS_SUCCESS);
        EXPECT_EQ(Element(0, 1, c.handle)->Flags & KX_ELEMENT_FAILED, 0u)
            << "marked only from the DPC";
        RunArrayCallbacks();
        EXPECT_NE(Element(0, 1, c.handle)->Flags & KX_ELEMENT_FAILED, 0u);
        EXPECT_EQ(std::memcmp(Member(0, 0, c.handle).Sector(256), w->data->data(), 16 * 512), 0);
    }
    FinishNvme();
}

TEST_F(FastPath, AMediumErrorOnACopyIsReadFromTheNextAndRewritten)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->PreferredElement = 1;
    Member(0, 0).FillPattern(256, 32, 0x10);
    Member(0, 1).FillPattern(256, 32, 0x10);
    Member(0, 0).healOnWrite = true;
    Member(0, 0).InjectError(256 + 8, 8, KX_STATUS_MEDIUM_ERROR);
    FastRequest* r = NewFast(3, false, 0, 32);
    Issue(r);
    EXPECT_EQ(r->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r->data->data(), Member(0, 1).Sector(256), 32 * 512), 0);
    EXPECT_TRUE(Member(0, 0).HasPattern(256, 32, 0x10)) << "the bad copy was rewritten";
    RunArrayCallbacks();
    EXPECT_EQ(Element(0, 0)->Flags, 0u) << "a repaired medium error fails no member";

    // Both copies bad: the read fails as a medium error and nothing is reported done.
    Member(0, 0).InjectError(256 + 100, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 1).InjectError(256 + 100, 1, KX_STATUS_MEDIUM_ERROR);
    FastRequest* bad = NewFast(3, false, 96, 8);
    Issue(bad);
    EXPECT_EQ(bad->completions.load(), 0u) << "the sector loop runs from the bad-block DPC";
    do {
    } while (KX_RunNvmeBbr());
    EXPECT_EQ(bad->completions.load(), 1u);
    EXPECT_EQ(bad->status.load(), KX_STATUS_MEDIUM_ERROR);
    FinishNvme();
}

// A mirror whose last usable copy fails a read while the device is offline: no copy is left
// to repair from, so the read fails at once (nothing goes to the sector loop) and is reported
// as an I/O error.
TEST_F(FastPath, AReadOfAnOfflineMirrorThatFailsEndsWithoutRepair)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Element(0, 1)->Flags |= KX_ELEMENT_FAILED;
    device->State = KX_LD_STATE_CRITICAL;
    Member(0, 0).InjectError(256, 64, KX_STATUS_IO_ERROR);
    // The last copy's failure is committed while its read is on the way back.
    bus->afterTransfer = [device](KX_IOC*) { device->State = KX_LD_STATE_OFFLINE; };
    FastRequest* r = NewFast(3, false, 0, 16);
    Issue(r);
    bus->afterTransfer = nullptr;
    EXPECT_EQ(r->completions.load(), 1u) << "ended without the bad-block DPC";
    EXPECT_EQ(r->status.load(), KX_STATUS_IO_ERROR);
    EXPECT_FALSE(KX_RunNvmeBbr()) << "nothing queued for the sector loop";
    do {
    } while (KX_RunNvmeBbr());
    RunArrayCallbacks();
    FinishNvme();
}

// A CRITICAL mirror whose failing span has one usable copy left: the bad-block DPC refuses
// the sector loop (nothing to repair from), so no copy is read sector by sector, and the read
// fails as the medium error it met.
TEST_F(FastPath, TheSectorLoopIsRefusedOnASpanWithOneUsableCopy)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Element(0, 1)->Flags |= KX_ELEMENT_FAILED;
    device->State = KX_LD_STATE_CRITICAL;
    Member(0, 0).InjectError(256 + 4, 1, KX_STATUS_MEDIUM_ERROR);
    FastRequest* r = NewFast(3, false, 0, 16);
    Issue(r);
    const size_t issued = bus->transfers.load();
    do {
    } while (KX_RunNvmeBbr());
    EXPECT_EQ(r->completions.load(), 1u);
    EXPECT_EQ(r->status.load(), KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(bus->transfers.load(), issued) << "no sector was read again";
    RunArrayCallbacks();
    FinishNvme();
}

// Medium errors on every copy, on different sectors: the sector loop gives the request every
// sector from a copy that reads it and writes it over the copies that did not; a sector bad on
// every copy fails the read and nothing else of it.
TEST_F(FastPath, TheSectorLoopServesWhatSomeCopyReads)
{
    struct Bad {
        uint32_t column;
        uint64_t sector; // of the element's data
        uint32_t count;
    };
    struct Case {
        const char* name;
        uint32_t copies;
        std::vector<Bad> bad;
        uint32_t status;
    };
    const Case cases[] = {
        {"two_copies", 2, {{0, 8, 1}, {0, 9, 1}, {1, 20, 1}, {1, 63, 1}}, KX_STATUS_SUCCESS},
        {"three_copies", 3, {{0, 3, 1}, {1, 3, 1}, {2, 30, 1}}, KX_STATUS_SUCCESS},
        {"a_sector_bad_everywhere", 2, {{0, 5, 1}, {1, 5, 1}, {1, 9, 1}}, KX_STATUS_MEDIUM_ERROR},
    };
    uint16_t handle = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KX_CORE_LOGICAL_DEVICE* device =
            MakeNvmeArray({KX_LEVEL_MIRROR, 1, c.copies, 512, {}, 4096}, handle,
                          uint16_t(10 + 10 * (handle - 3)));
        device->PreferredElement = 1;
        for (uint32_t column = 0; column < c.copies; ++column) {
            Member(0, column, handle).FillPattern(256, 64, 0x40);
            Member(0, column, handle).healOnWrite = true;
        }
        for (const Bad& b : c.bad) {
            Member(0, b.column, handle)
                .InjectError(256 + b.sector, b.count, KX_STATUS_MEDIUM_ERROR);
        }
        FastRequest* r = NewFast(handle, false, 0, 64);
        Issue(r);
        do {
        } while (KX_RunNvmeBbr());
        ASSERT_EQ(r->completions.load(), 1u);
        EXPECT_EQ(r->status.load(), c.status);
        RunArrayCallbacks();
        if (c.status == KX_STATUS_SUCCESS) {
            EXPECT_EQ(
                std::memcmp(r->data->data(), Member(0, c.copies - 1, handle).Sector(256), 64 * 512),
                0);
            for (uint32_t column = 0; column < c.copies; ++column) {
                EXPECT_TRUE(Member(0, column, handle).HasPattern(256, 64, 0x40)) << column;
                for (const auto& e : Member(0, column, handle).errors) {
                    EXPECT_EQ(e.count, 0u) << "copy " << column << " was rewritten";
                }
                EXPECT_EQ(Element(0, column, handle)->Flags, 0u) << "no member failed";
            }
        } else {
            // The sector good on no copy stays bad; the one bad on copy 1 alone was rewritten.
            EXPECT_EQ(Member(0, 1, handle).errors[1].count, 0u);
            EXPECT_NE(Member(0, 1, handle).errors[0].count, 0u);
        }
        handle += 1;
    }
    FinishNvme();
}

// The device goes between two split pieces: the rest is not issued, and the request ends
// with 3 once the pieces in flight are in.
TEST_F(FastPath, ADeviceThatGoesBetweenPiecesEndsTheRequestWithThree)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 16384});
    FastRequest* r = NewFast(3, false, 0, 20000);
    uint32_t seen = 0;
    bus->afterTransfer = [&](KX_IOC*) {
        if (++seen == 64) {
            KX_LogicalDevices[3] = nullptr;
        }
    };
    Issue(r);
    KX_LogicalDevices[3] = device;
    EXPECT_EQ(r->completions.load(), 1u);
    EXPECT_EQ(r->status.load(), KX_STATUS_ERROR);
    EXPECT_EQ(seen, 64u) << "only the first piece was issued";
    FinishNvme();
}

// A write-back NVMe mirror whose write was handed to the serialised path (a task held the
// array) while the fast path reads and writes the same sectors once it is open again: every
// read returns the last write, and after the flush both copies hold it.
TEST_F(FastPath, AWriteBackMirrorsSerialisedAndFastWritesLandInOneOrder)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
    KX_BatteryIsOk = 1;
    KX_ConfigStarted = 0; // the flusher waits until the end
    auto handOver = [&](FastRequest* r) {
        device->TaskKind = KX_TASK_CHECK;
        Issue(r);
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        while (KX_IOC* ioc = KX_TakeReadyHandOver()) {
            KX_ScheduleCallback(ioc);
        }
        RunUntilIdle();
    };
    FastRequest* first = NewFast(3, true, 8, 40);
    std::memset(first->data->data(), 0x11, first->data->size());
    handOver(first);
    ASSERT_EQ(first->completions.load(), 1u);
    ASSERT_EQ(first->status.load(), KX_STATUS_SUCCESS);

    FastRequest* read = NewFast(3, false, 8, 40);
    Issue(read);
    RunUntilIdle();
    ASSERT_EQ(read->completions.load(), 1u);
    EXPECT_EQ(std::memcmp(read->data->data(), first->data->data(), 40 * 512), 0)
        << "a fast-path read after a write the serialised path acknowledged";

    FastRequest* second = NewFast(3, true, 0, 24);
    std::memset(second->data->data(), 0x22, second->data->size());
    Issue(second);
    RunUntilIdle();
    ASSERT_EQ(second->completions.load(), 1u);
    EXPECT_EQ(second->status.load(), KX_STATUS_SUCCESS);

    KX_ConfigStarted = 1;
    for (int pass = 0; pass < 10; ++pass) {
        KX_FlushDirtyTags();
        RunUntilIdle();
    }
    // Sectors 0-23 hold the second write, 24-47 the first, on both copies.
    for (uint32_t column = 0; column < 2; ++column) {
        SCOPED_TRACE(column);
        const uint8_t* member = Member(0, column).Sector(Element(0, column)->DataStart);
        for (uint32_t sector = 0; sector < 48; ++sector) {
            const uint8_t want = sector < 24 ? 0x22 : 0x11;
            ASSERT_EQ(member[sector * 512], want) << "sector " << sector;
            ASSERT_EQ(member[sector * 512 + 511], want) << "sector " << sector;
        }
    }
    KX_BatteryIsOk = 0;
    KX_ConfigStarted = 0;
    FinishNvme();
}

// The stripe lock: reads share a stripe, a write is alone, and each release lets one waiter go
// in arrival order.
TEST_F(FastPath, TheStripeLockOrdersWritersAndReaders)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_PARITY, 1, 4, 512, {}, 4096});
    ASSERT_EQ(KX_NVMeAllocStripeLocks(device), 1u);
    auto record = [&](uint32_t flags, uint64_t lba) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->DeviceKey = {3, 0};
        ioc->WorkLba = lba;
        ioc->Flags = flags;
        return ioc;
    };
    KX_IOC* w1 = record(KX_IOC_FLAG_WRITE, 10);
    KX_IOC* r1 = record(KX_IOC_FLAG_READ, 20);
    KX_IOC* r2 = record(KX_IOC_FLAG_READ, 383);
    KX_IOC* other = record(KX_IOC_FLAG_WRITE, 384); // the next stripe (3 x 128)
    EXPECT_EQ(KX_NVMeGetStripeLock(w1), 1u);
    EXPECT_EQ(KX_NVMeGetStripeLock(r1), 0u);
    EXPECT_EQ(KX_NVMeGetStripeLock(r2), 0u);
    EXPECT_EQ(KX_NVMeGetStripeLock(other), 1u) << "another stripe";
    EXPECT_EQ(KX_NVMeReleaseStripeLock(w1), r1) << "one waiter per release";
    EXPECT_EQ(r2->StripeGranted, 0u);
    EXPECT_EQ(KX_NVMeReleaseStripeLock(r1), r2);
    // A write behind a granted read waits, and goes when the read leaves.
    EXPECT_EQ(KX_NVMeGetStripeLock(w1), 0u);
    KX_IOC* r3 = record(KX_IOC_FLAG_READ, 0);
    EXPECT_EQ(KX_NVMeGetStripeLock(r3), 0u) << "behind the waiting write";
    EXPECT_EQ(KX_NVMeReleaseStripeLock(r2), w1);
    EXPECT_EQ(KX_NVMeReleaseStripeLock(w1), r3);
    EXPECT_EQ(KX_NVMeReleaseStripeLock(r3), nullptr);
    EXPECT_EQ(KX_NVMeReleaseStripeLock(other), nullptr);

    // A core IOC released by an NVMe pool IOC goes to the serialised context through the
    // ready-queue hand-over, and the other way round through the fast-callback hand-over.
    KX_NVMeRunStripeLockWaiter(r1, KX_IOC_FLAG2_NVME_POOL);
    EXPECT_EQ(kxtest::doubles.readyQueueDpcs, 1u);
    EXPECT_EQ(KX_TakeReadyHandOver(), r1);
    r2->Flags2 = KX_IOC_FLAG2_NVME_POOL;
    KX_NVMeRunStripeLockWaiter(r2, 0);
    EXPECT_EQ(kxtest::doubles.fastCallbackDpcs, 1u);
    EXPECT_EQ(KX_TakeFastHandOver(), r2);
    EXPECT_EQ(KX_TakeFastHandOver(), nullptr);
    r2->Flags2 = 0;
    for (KX_IOC* ioc : {w1, r1, r2, r3, other}) {
        KX_FreeIoc(ioc);
    }
    KX_FREE(device->NvmeStripeLocks);
    device->NvmeStripeLocks = nullptr;
    FinishNvme();
}

} // namespace

namespace {

// A write to a copy that is present but offline: the mapper starts the member-error handling,
// which on the fast path goes to the array callback DPC instead of changing the configuration
// on the processor that maps.
TEST_F(FastPath, AnOfflineCopyIsReportedThroughTheArrayDpc)
{
    MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    Element(0, 1)->Flags |= KX_ELEMENT_OFFLINE;
    FastRequest* w = NewFast(3, true, 0, 8);
    w->data->FillPattern(0x33);
    Issue(w);
    EXPECT_EQ(w->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u) << "not from the mapping processor";
    RunArrayCallbacks();
    EXPECT_NE(Element(0, 1)->Flags & KX_ELEMENT_FAILED, 0u);
    FinishNvme();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Drains and the fast path's requests in flight

namespace {

uint32_t gDrainCalls;
std::vector<KX_IOC*> gParked;

void DrainCalled(KX_IOC*)
{
    gDrainCalls += 1;
}

void ParkTransfer(KX_IOC* ioc)
{
    gParked.push_back(ioc);
}

class FastPathDrain : public nvmetest::NvmeTest {
  protected:
    FastPathDrain()
    {
        gDrainCalls = 0;
        gParked.clear();
        fx.services.BusStartIo[0] = ParkTransfer;
    }

    // Sends the parked member transfers on one at a time (a transfer's end may park more);
    // `check` runs after each.
    void ReleaseOneByOne(const std::function<void()>& check)
    {
        while (!gParked.empty()) {
            KX_IOC* ioc = gParked.front();
            gParked.erase(gParked.begin());
            nvmetest::FastBusStartIo(ioc);
            fx.Drain();
            check();
        }
    }

    KX_IOC* DrainBlock()
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Device = 3;
        ioc->DeviceKey = {3, 0};
        ioc->Callback = DrainCalled;
        return ioc;
    }
};

// A split request ends through its pieces, but it is one request: the drain of the device,
// which counted it once, ends with its last piece and not with its first.
TEST_F(FastPathDrain, TheDeviceDrainEndsWithTheLastPieceOfASplitRequest)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 16384});
    FastRequest* r = NewFast(3, true, 0, 8192 + 300);
    r->data->FillPattern(0x5A);
    Issue(r);
    ASSERT_EQ(r->completions.load(), 0u);
    ASSERT_EQ(KX_NVMeFastIosInFlight(3), 1u);
    KX_IOC* drain = DrainBlock();
    KX_DrainLogicalDevice(drain);
    fx.Drain();
    EXPECT_EQ(gDrainCalls, 0u) << "the write is in flight";
    EXPECT_EQ(device->StartedIo, 1u);
    ReleaseOneByOne([&] {
        if (r->completions.load() == 0) {
            EXPECT_EQ(gDrainCalls, 0u) << "a piece ended, not the request";
        }
    });
    EXPECT_EQ(r->completions.load(), 1u);
    EXPECT_EQ(r->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_EQ(device->StartedIo, 0u);
    EXPECT_EQ(device->TaskControl & (KX_TASK_CONTROL_DRAINING | KX_TASK_CONTROL_DRAINED),
              KX_TASK_CONTROL_DRAINED);
    KX_FreeIoc(drain);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    KX_ReleaseHeldIo(3);
    FinishNvme();
}

// The fast path counts its requests per processor, on the processor each entered on. Requests
// that entered on four processors and end on others, in any order, leave the device's drain
// waiting until the last of them, and it ends once; the host request count goes back to 0.
TEST_F(FastPathDrain, TheDrainWaitsForRequestsOfEveryProcessorWhereverTheyEnd)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 16384});
    std::vector<FastRequest*> requests;
    for (uint32_t p = 0; p < 4; ++p) {
        kxtest::currentProcessor = 3 + p * 17; // 3, 20, 37, 54
        FastRequest* r = NewFast(3, p % 2 == 0, 64 * p, 8);
        r->data->FillPattern(uint8_t(p));
        Issue(r);
        requests.push_back(r);
    }
    kxtest::currentProcessor = 0;
    ASSERT_EQ(KX_NVMeFastIosInFlight(3), 4u);
    ASSERT_EQ(KX_HostRequestsInCore(), 4u);
    KX_IOC* drain = DrainBlock();
    KX_DrainLogicalDevice(drain);
    fx.Drain();
    EXPECT_EQ(gDrainCalls, 0u);
    // Ended last to first, each on a processor none of them entered on.
    uint32_t ended = 0;
    while (!gParked.empty()) {
        KX_IOC* ioc = gParked.back();
        gParked.pop_back();
        kxtest::currentProcessor = 60 - ended;
        nvmetest::FastBusStartIo(ioc);
        fx.Drain();
        ended += 1;
        const uint32_t done = static_cast<uint32_t>(std::count_if(
            requests.begin(), requests.end(), [](FastRequest* r) { return r->completions == 1; }));
        EXPECT_EQ(KX_NVMeFastIosInFlight(3), 4 - done);
        EXPECT_EQ(gDrainCalls, done == 4 ? 1u : 0u) << done << " of 4 ended";
    }
    kxtest::currentProcessor = 0;
    for (FastRequest* r : requests) {
        EXPECT_EQ(r->completions.load(), 1u);
        EXPECT_EQ(r->status.load(), KX_STATUS_SUCCESS);
    }
    EXPECT_EQ(gDrainCalls, 1u);
    EXPECT_EQ(KX_HostRequestsInCore(), 0u);
    EXPECT_EQ(device->TaskControl & (KX_TASK_CONTROL_DRAINING | KX_TASK_CONTROL_DRAINED),
              KX_TASK_CONTROL_DRAINED);
    KX_FreeIoc(drain);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    KX_ReleaseHeldIo(3);
    FinishNvme();
}

// The array scan runs beside an NVMe mirror's fast path. A fast-path write of a row is in
// flight when the scan reads it, and lands only after the scan's reads (copy 1 cannot read a
// sector of the row): the scan's copy of the row is older than the write and must not be
// written over it. Afterwards both copies hold the write.
TEST_F(FastPathDrain, AScanDoesNotRewriteARowOverAFastPathWriteInFlight)
{
    MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    KX_ScansOutstanding = 0;
    const uint64_t dataStart = Element(0, 0)->DataStart;
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).FillPattern(dataStart, 256, 5);
    }
    Member(0, 1).healOnWrite = true;
    Member(0, 1).InjectError(dataStart + 3, 1, KX_STATUS_MEDIUM_ERROR);
    FastRequest* w = NewFast(3, true, 8, 8);
    std::memset(w->data->data(), 0xA5, w->data->size());
    Issue(w);
    ASSERT_EQ(w->completions.load(), 0u);
    const std::vector<KX_IOC*> writes = gParked;
    gParked.clear();
    KX_IOC* scan = fx.GetIoc();
    scan->Callback = DrainCalled;
    KX_ArrayScan(scan);
    fx.Drain();
    ASSERT_FALSE(gParked.empty()) << "the scan's reads are out";
    // The scan's reads end first (the row as it was), then the write lands on both copies,
    // and only then does what the scan sent next go out.
    const std::vector<KX_IOC*> reads = gParked;
    gParked.clear();
    for (KX_IOC* ioc : reads) {
        nvmetest::FastBusStartIo(ioc);
        fx.Drain();
    }
    for (KX_IOC* ioc : writes) {
        nvmetest::FastBusStartIo(ioc);
        fx.Drain();
    }
    ReleaseOneByOne([] {});
    for (int pass = 0; pass < 8 && gDrainCalls == 0; ++pass) {
        fx.AdvanceMs(10);
        fx.Drain();
        ReleaseOneByOne([] {});
    }
    ASSERT_EQ(w->completions.load(), 1u);
    EXPECT_EQ(w->status.load(), KX_STATUS_SUCCESS);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    for (uint32_t column = 0; column < 2; ++column) {
        SCOPED_TRACE(column);
        const uint8_t* sector = Member(0, column).Sector(dataStart + 8);
        EXPECT_TRUE(std::all_of(sector, sector + 8 * 512, [](uint8_t b) { return b == 0xA5; }))
            << "the write is on the copy";
        EXPECT_TRUE(Member(0, column).HasPattern(dataStart + 16, 240, 5));
    }
    KX_FreeIoc(scan);
    KX_ScansOutstanding = 0;
    FinishNvme();
}

// A fast-path write in flight when a task begins is on no active list; the task's first
// regional drain still waits for it. A fast-path request that meets the regional route while
// the drain counts the fast path goes on rather than wait for the drain it belongs to.
TEST_F(FastPathDrain, ARegionWaitsForTheFastPathsRequestsInFlightWhenTheTaskBegan)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384});
    FastRequest* w = NewFast(3, true, 1100, 8);
    w->data->FillPattern(0x21);
    Issue(w);
    ASSERT_EQ(w->completions.load(), 0u);

    KX_TRANSFORM_STRUCT transform{};
    transform.ProtectRegionStart = 1024;
    transform.ProtectRegionSectorCount = 1024;
    device->TransformStruct = &transform;
    device->DrainRegionStart = 1024;
    device->DrainRegionSectors = 1024;
    device->TaskKind = KX_TASK_CHECK_BITMAP;
    KX_IOC* task = DrainBlock();
    KX_StartRegionDrain(task);
    fx.Drain();
    EXPECT_EQ(gDrainCalls, 0u) << "the write is in flight inside the region";
    EXPECT_EQ(device->RegionStartedIo, 1u);

    FastRequest* piece = NewFast(3, false, 1500, 8);
    KX_RouteTable[3].StartIoNVMe(piece->ioc, device, 1508, 1500);
    EXPECT_EQ(KX_NvmeHeldCount(3), 0u) << "counted with the fast path: not held";

    ReleaseOneByOne([&] {
        if (w->completions.load() == 0) {
            EXPECT_EQ(gDrainCalls, 0u);
        }
    });
    EXPECT_EQ(w->completions.load(), 1u);
    EXPECT_EQ(piece->completions.load(), 1u);
    EXPECT_EQ(gDrainCalls, 1u) << "the last fast-path end calls the task back";
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_REGION_DRAINED, 0u);
    EXPECT_EQ(device->drainIoc, nullptr);
    EXPECT_EQ(device->RegionStartedIo, 0u);

    device->TransformStruct = nullptr;
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    device->DrainRegionSectors = 0;
    KX_FreeIoc(task);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    KX_RegisterLogicalDeviceRoutes(3);
    FinishNvme();
}

// The fast path's last end takes the drain's mark; before it counts down, the drain times out
// and the next drain counts a request still in flight. The late end belongs to the drain that
// timed out: the next drain ends with its own request, not with that end.
TEST_F(FastPathDrain, AnEndLateForADrainThatTimedOutDoesNotCountDownTheNext)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 1, 512, {}, 16384});
    FastRequest* w = NewFast(3, true, 0, 8);
    w->data->FillPattern(0x33);
    Issue(w);
    ASSERT_EQ(w->completions.load(), 0u);
    KX_IOC* first = DrainBlock();
    KX_DrainLogicalDevice(first);
    fx.Drain();
    ASSERT_EQ(device->StartedIo, 1u);
    const uint32_t lateMark = __atomic_exchange_n(&KX_NVMeFastDrain[3], 0, __ATOMIC_ACQ_REL);
    ASSERT_NE(lateMark, 0u);

    // One cycle of the periodic machine ends the wait (during a rescan it clears nothing).
    first->StartTick = KX_Ticks - 10 * (KX_TASK_WAIT_TIMEOUT + 1);
    KX_RescanActive = 1;
    KX_IOC* machine = fx.GetIoc();
    machine->Callback = KX_ClearTouchedMapsDone;
    KX_ClearTouchedMapsDone(machine);
    fx.Drain();
    KX_RescanActive = 0;
    // The machine now sleeps until its next cycle, which this test does not want.
    machine->Callback = [](KX_IOC* ioc) { KX_FreeIoc(ioc); };
    EXPECT_EQ(gDrainCalls, 1u) << "the first drain timed out";
    EXPECT_NE(device->TaskControl & KX_TASK_CONTROL_TIMED_OUT, 0u);

    KX_IOC* second = DrainBlock();
    KX_DrainLogicalDevice(second);
    fx.Drain();
    ASSERT_EQ(device->StartedIo, 1u) << "the write is still in flight";
    KX_NVMeFastPathEnded(3, lateMark);
    fx.Drain();
    EXPECT_EQ(gDrainCalls, 1u) << "the late end counted down the second drain";
    EXPECT_EQ(device->StartedIo, 1u);

    ReleaseOneByOne([] {});
    EXPECT_EQ(w->completions.load(), 1u);
    EXPECT_EQ(w->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(gDrainCalls, 2u) << "the write's own end ends the second drain";
    EXPECT_EQ(device->StartedIo, 0u);
    EXPECT_EQ(device->drainIoc, nullptr);
    KX_FreeIoc(first);
    KX_FreeIoc(second);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    KX_ReleaseHeldIo(3);
    FinishNvme();
}

} // namespace
