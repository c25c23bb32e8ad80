// The background array scan over arrays of fake disks: one step per device and run, the pass
// and progress events, a seeded mismatch found and mended, the checkpoint sector and its
// read-back (with a mutator over the record), and the wait of a shutdown for a running step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "io_fixture.h"
#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_io_services.h"
#include "kx_runtime.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

using iotest::ArrayShape;

uint32_t gRunEnded;

void RunEnded(KX_IOC*)
{
    gRunEnded += 1;
}

class Scan : public iotest::IoTest {
  protected:
    Scan() : IoTest({.iocs = 64, .buffers = 96})
    {
        gRunEnded = 0;
        KX_ScansOutstanding = 0;
    }

    KX_IOC* Run()
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = RunEnded;
        KX_ArrayScan(ioc);
        RunUntilIdle();
        return ioc;
    }

    // Until the scan's read of member sector `lba` is out (at most 20 ms).
    bool ScanReadOut(uint64_t lba)
    {
        const auto out = [&] {
            return std::any_of(fx.busIssues.begin(), fx.busIssues.end(), [&](const auto& b) {
                return (b.flags & KX_IOC_FLAG_READ) != 0 && b.lba == lba && !b.completed;
            });
        };
        for (int ms = 0; ms < 20 && !out(); ++ms) {
            fx.Drain();
            fx.AdvanceMs(1);
        }
        return out();
    }

    // The write-back lines go to the members.
    void FlushDirtyLines()
    {
        KX_ConfigStarted = 1;
        KX_FlushDirtyTags();
        RunUntilIdle();
        KX_ConfigStarted = 0;
    }

    // The host reads the 0xA5 its write put at sectors 8 to 15 of array `handle`.
    void ExpectTheWriteReadsBack(uint16_t handle)
    {
        iotest::HostRequest* read = NewRequest(handle, KX_IOC_FLAG_READ, 8, 8, 4096);
        Issue(read);
        RunUntilIdle();
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        EXPECT_TRUE(std::all_of(read->data->data(), read->data->data() + 8 * 512,
                                [](uint8_t b) { return b == 0xA5; }));
    }

    // Ends one case of a table: the scan's IOC back, the next array ready.
    void EndCase(KX_IOC* ioc)
    {
        KX_FreeIoc(ioc);
        KX_BatteryIsOk = 0;
        Finish();
        NextArray();
        gRunEnded = 0;
        KX_ScansOutstanding = 0;
    }

    size_t Events(uint16_t code) const
    {
        size_t n = 0;
        for (const auto& e : fx.events) {
            n += e.code == code ? 1 : 0;
        }
        return n;
    }

    // The checkpoint's place on disk: two sectors into the reserved head of the first
    // element (first span, first member), whatever the sector size.
    uint64_t CheckpointLba(uint16_t handle)
    {
        return Element(0, 0, handle)->ExtentStart + 2;
    }
};

TEST_F(Scan, OneRunChecksOneStepOfTheDevice)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    KX_IOC* ioc = Run();
    EXPECT_EQ(gRunEnded, 1u);
    EXPECT_EQ(KX_ScansOutstanding, 0u);
    EXPECT_EQ(KX_ScanStepCount, 1u) << "one device: one visit";
    EXPECT_GT(device->ArrayScanStart, 0u);
    EXPECT_LT(device->ArrayScanStart, device->Capacity);
    EXPECT_EQ(device->ScanPasses, 1u);
    EXPECT_EQ(Events(KX_EVENT_SCAN_PASS_START), 1u);
    EXPECT_EQ(device->Activity, 0u) << "the step has ended";
    EXPECT_EQ(device->TransformStruct, nullptr);
    EXPECT_EQ(device->Partner, nullptr);
    // Progress is posted only when its hundredths change.
    const uint64_t step = device->ArrayScanStart;
    const size_t progress = Events(KX_EVENT_SCAN_PROGRESS);
    for (int n = 0; n < 3; ++n) {
        KX_FreeIoc(ioc);
        ioc = Run();
    }
    EXPECT_EQ(device->ArrayScanStart, 4 * step);
    const uint32_t expected = static_cast<uint32_t>(4 * step * 100 / device->Capacity);
    EXPECT_EQ(device->ScanProgress, expected);
    EXPECT_LE(Events(KX_EVENT_SCAN_PROGRESS) - progress, 3u);
    KX_FreeIoc(ioc);
    Finish();
}

// The end of a pass starts the next at 0, posts its end and writes the checkpoint there; a
// restarted device that reads the sector continues where the scan stood.
TEST_F(Scan, APassEndsAtTheCapacityAndTheCheckpointSurvives)
{
    for (uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const uint16_t handle = sectorSize == 512 ? 3 : 4;
        KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, sectorSize, {}, 8192},
                                                   handle, uint16_t(handle * 10), 4096);
        KX_IOC* ioc = Run();
        const uint64_t step = device->ArrayScanStart;
        KX_FreeIoc(ioc);
        device->ArrayScanStart = device->Capacity - step;
        device->ScanPasses = 7;
        const size_t ends = Events(KX_EVENT_SCAN_PASS_DONE);
        const uint64_t lba = CheckpointLba(handle);
        kxtest::FakeDisk& first = Member(0, 0, handle);
        std::memset(first.Sector(lba), 0xEE, sectorSize);
        ioc = Run();
        EXPECT_EQ(device->ArrayScanStart, 0u);
        EXPECT_EQ(Events(KX_EVENT_SCAN_PASS_DONE), ends + 1);
        KX_SCAN_CHECKPOINT record;
        std::memcpy(&record, first.Sector(lba), sizeof(record));
        EXPECT_EQ(uint64_t{record.DeviceId}, uint64_t{device->Id.DeviceID});
        EXPECT_EQ(uint64_t{record.ScanPosition}, 0u);
        EXPECT_EQ(uint32_t{record.Passes}, 7u);
        EXPECT_EQ(uint32_t{record.One}, 1u);
        EXPECT_EQ(uint64_t{record.Checksum},
                  KX_MetaChecksum(first.Sector(lba) + 8, sizeof(KX_SCAN_CHECKPOINT) - 8));
        EXPECT_EQ(first.Sector(lba)[sizeof(KX_SCAN_CHECKPOINT)], 0) << "the rest is zeroed";
        KX_FreeIoc(ioc);

        // A checkpoint written in mid-pass is read back by a device that starts afresh.
        device->ArrayScanStart = 12345;
        device->ScanPasses = 9;
        KX_IOC* write = fx.GetIoc();
        write->DeviceKey = {handle, 0};
        write->Flags = KX_IOC_FLAG_WRITE;
        write->Callback = [](KX_IOC*) {};
        KX_ArrayScanCheckpointIo(write);
        RunUntilIdle();
        KX_FreeIoc(write);
        device->ArrayScanStart = 0;
        device->ScanPasses = 0;
        EXPECT_TRUE(KX_AcceptScanCheckpoint(device, first.Sector(lba), sectorSize));
        EXPECT_EQ(device->ArrayScanStart, 12345u);
        EXPECT_EQ(device->ScanPasses, 9u);
        // A record of another device, or a damaged one, is ignored.
        std::vector<uint8_t> copy(first.Sector(lba), first.Sector(lba) + sectorSize);
        device->Id.DeviceID += 1;
        EXPECT_FALSE(KX_AcceptScanCheckpoint(device, copy.data(), sectorSize));
        device->Id.DeviceID -= 1;
        copy[30] ^= 1;
        EXPECT_FALSE(KX_AcceptScanCheckpoint(device, copy.data(), sectorSize));
        EXPECT_FALSE(KX_AcceptScanCheckpoint(device, first.Sector(lba), 43)) << "short";
        device->ArrayScanStart = device->Capacity; // out of this loop's way
        device->Options |= KX_OPTION_NO_SCAN;
    }
    Finish();
}

// Mutated checkpoint sectors: accepted only when the checksum still holds and the id is the
// device's, and then the fields are taken as they are.
TEST_F(Scan, MutatedCheckpointsAreRefused)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    device->ArrayScanStart = 999;
    device->ScanPasses = 4;
    KX_SCAN_CHECKPOINT good;
    KX_BuildScanCheckpoint(device, &good);
    std::mt19937 random(11);
    uint32_t accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        uint8_t sector[512] = {};
        std::memcpy(sector, &good, sizeof(good));
        const int flips = 1 + random() % 4;
        for (int f = 0; f < flips; ++f) {
            sector[random() % sizeof(good)] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        device->ArrayScanStart = 0;
        if (KX_AcceptScanCheckpoint(device, sector, sizeof(sector))) {
            accepted += 1;
            KX_SCAN_CHECKPOINT taken;
            std::memcpy(&taken, sector, sizeof(taken));
            EXPECT_EQ(uint64_t{taken.DeviceId}, uint64_t{device->Id.DeviceID});
            EXPECT_EQ(uint64_t{taken.Checksum}, KX_MetaChecksum(sector + 8, 36));
        }
    }
    // Bytes the checksum does not reach (the constant word at 40) may change unseen; every
    // record taken names the device and carries the position it was read with.
    EXPECT_GT(accepted, 0u);
    Finish();
}

// A latent medium error is found by the step that covers it and mended from the redundancy:
// one copy of a mirror, one member of a parity row.
TEST_F(Scan, SeededFaultsAreFoundAndMended)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, 3, 10);
    const uint64_t dataStart = Element(0, 0, 3)->DataStart;
    Member(0, 0, 3).FillPattern(dataStart, 256, 5);
    Member(0, 1, 3).FillPattern(dataStart, 256, 5);
    Member(0, 1, 3).healOnWrite = true;
    Member(0, 1, 3).InjectError(dataStart + 3, 1, KX_STATUS_MEDIUM_ERROR);
    KX_IOC* ioc = Run();
    EXPECT_GT(mirror->ArrayScanStart, 3u) << "the first step covers sector 3";
    EXPECT_TRUE(Member(0, 1, 3).errors.empty()) << "the bad sector was written again";
    EXPECT_TRUE(Member(0, 1, 3).HasPattern(dataStart, 256, 5));
    EXPECT_GE(Events(1130), 1u) << "the repair is in the event log";
    KX_FreeIoc(ioc);
    mirror->Options |= KX_OPTION_NO_SCAN;

    KX_CORE_LOGICAL_DEVICE* parity = MakeArray({KX_LEVEL_PARITY, 1, 3, 512, {}, 8192}, 4, 20);
    // Zeroed members are consistent; a sector of row 0 on one member cannot be read.
    const uint64_t start = Element(0, 1, 4)->DataStart;
    Member(0, 1, 4).healOnWrite = true;
    Member(0, 1, 4).InjectError(start + 5, 1, KX_STATUS_MEDIUM_ERROR);
    const size_t repairs = Events(1130);
    ioc = Run();
    EXPECT_GT(parity->ArrayScanStart, 0u);
    EXPECT_TRUE(Member(0, 1, 4).errors.empty()) << "rebuilt from the others and written again";
    EXPECT_GE(Events(1130) + Events(1056), repairs + 1) << "reported";
    KX_FreeIoc(ioc);
    Finish();
}

// A scan finds a copy unreadable in its row, but a host write over the row went out while the
// scan's reads were on their way (landing after them, on a write-through array, or into the
// cache of a write-back one): the scan's copy of the row is older than the write and must not
// be written back over it. The write's data is what the members and the host see afterwards.
TEST_F(Scan, ARowWrittenWhileTheScanReadItIsNotRewrittenWithOlderData)
{
    fx.services.ConfigWritesEnabled = 0; // the write's bitmap step does not hold it back
    for (const bool writeBack : {false, true}) {
        SCOPED_TRACE(writeBack ? "write-back" : "write-through");
        KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, 3, 10);
        if (writeBack) {
            mirror->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
            KX_BatteryIsOk = 1;
        }
        const uint64_t dataStart = Element(0, 0, 3)->DataStart;
        for (uint32_t column = 0; column < 2; ++column) {
            Member(0, column, 3).FillPattern(dataStart, 256, 5);
            Member(0, column, 3).delayMs = 4;
        }
        Member(0, 1, 3).healOnWrite = true;
        Member(0, 1, 3).InjectError(dataStart + 3, 1, KX_STATUS_MEDIUM_ERROR);
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = RunEnded;
        KX_ArrayScan(ioc);
        ASSERT_TRUE(ScanReadOut(dataStart));
        iotest::HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, 8, 8, 4096);
        std::memset(write->data->data(), 0xA5, write->data->size());
        Issue(write);
        RunUntilIdle();
        ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(gRunEnded, 1u);
        if (writeBack) {
            FlushDirtyLines();
        }
        for (uint32_t column = 0; column < 2; ++column) {
            SCOPED_TRACE(column);
            const uint8_t* sector = Member(0, column, 3).Sector(dataStart + 8);
            EXPECT_TRUE(std::all_of(sector, sector + 8 * 512, [](uint8_t b) { return b == 0xA5; }))
                << "the write is on the copy";
            EXPECT_TRUE(Member(0, column, 3).HasPattern(dataStart + 16, 240, 5));
        }
        ExpectTheWriteReadsBack(3);
        EndCase(ioc);
    }
}

// The same on a parity array: the scan reads row 0's data through the array and its parity
// straight from the member, and the parity cannot be read, so the scan would write the row's
// data back (parity computed afresh). A host write over the row that went out while the reads
// were on their way is newer than what the scan holds, and must stay.
TEST_F(Scan, AParityRowWrittenWhileTheScanReadItIsNotRewrittenWithOlderData)
{
    fx.services.ConfigWritesEnabled = 0; // the write's bitmap step does not hold it back
    for (const bool writeBack : {false, true}) {
        SCOPED_TRACE(writeBack ? "write-back" : "write-through");
        const ArrayShape shape{KX_LEVEL_PARITY, 1, 3, 512, {}, 8192};
        KX_CORE_LOGICAL_DEVICE* parity = MakeArray(shape, 4, 20);
        if (writeBack) {
            parity->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
            KX_BatteryIsOk = 1;
        }
        // Zeroed members are consistent. Row 0: parity on column 0, logical 0..127 on column 1.
        const uint64_t dataStart = Element(0, 0, 4)->DataStart;
        for (uint32_t column = 0; column < 3; ++column) {
            Member(0, column, 4).delayMs = 4;
        }
        Member(0, 0, 4).healOnWrite = true;
        Member(0, 0, 4).InjectError(dataStart + 3, 1, KX_STATUS_MEDIUM_ERROR);
        KX_IOC* ioc = fx.GetIoc();
        ioc->Callback = RunEnded;
        KX_ArrayScan(ioc);
        ASSERT_TRUE(ScanReadOut(dataStart));
        std::vector<uint8_t> reference(parity->Capacity * 512, 0);
        iotest::HostRequest* write = NewRequest(4, KX_IOC_FLAG_WRITE, 8, 8, 4096);
        std::memset(write->data->data(), 0xA5, write->data->size());
        std::memset(&reference[8 * 512], 0xA5, 8 * 512);
        Issue(write);
        RunUntilIdle();
        ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(gRunEnded, 1u);
        if (writeBack) {
            FlushDirtyLines();
        }
        CheckParityMembers(shape, 4, parity->Capacity, reference);
        ExpectTheWriteReadsBack(4);
        EndCase(ioc);
    }
}

// A scan's row that neither copy can read whole (copy 1 fails sector 3, copy 0 sector 20) goes
// sector by sector, and a sector a copy could not read is written back to every copy. A host
// write over such a sector that goes out while the walk reads it must not be written over with
// the row's older data: afterwards both copies and the host see the write.
TEST_F(Scan, ARowWrittenWhileItsSectorsAreRepairedKeepsTheWrite)
{
    fx.services.ConfigWritesEnabled = 0; // the write's bitmap step does not hold it back
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192}, 3, 10);
    (void)mirror;
    const uint64_t dataStart = Element(0, 0, 3)->DataStart;
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column, 3).FillPattern(dataStart, 256, 5);
        Member(0, column, 3).delayMs = 4;
        Member(0, column, 3).healOnWrite = true;
    }
    Member(0, 1, 3).InjectError(dataStart + 3, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 0, 3).InjectError(dataStart + 20, 1, KX_STATUS_MEDIUM_ERROR);
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = RunEnded;
    KX_ArrayScan(ioc);
    // Until a one-sector read of sector 3 is out: the walk has reached it.
    const auto walkAtThree = [&] {
        return std::any_of(fx.busIssues.begin(), fx.busIssues.end(), [&](const auto& b) {
            return (b.flags & KX_IOC_FLAG_READ) != 0 && b.lba == dataStart + 3 && b.sectors == 1 &&
                   !b.completed;
        });
    };
    for (int ms = 0; ms < 400 && !walkAtThree(); ++ms) {
        fx.Drain();
        fx.AdvanceMs(1);
    }
    ASSERT_TRUE(walkAtThree());
    iotest::HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, 0, 8, 4096);
    std::memset(write->data->data(), 0xA5, write->data->size());
    Issue(write);
    RunUntilIdle();
    ASSERT_EQ(write->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(gRunEnded, 1u);
    for (uint32_t column = 0; column < 2; ++column) {
        SCOPED_TRACE(column);
        const uint8_t* sector = Member(0, column, 3).Sector(dataStart);
        EXPECT_TRUE(std::all_of(sector, sector + 8 * 512, [](uint8_t b) { return b == 0xA5; }))
            << "the write is on the copy";
        EXPECT_TRUE(Member(0, column, 3).HasPattern(dataStart + 8, 12, 5));
        EXPECT_TRUE(Member(0, column, 3).HasPattern(dataStart + 21, 235, 5));
        EXPECT_TRUE(Member(0, column, 3).errors.empty()) << "the bad sectors were rewritten";
    }
    iotest::HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 8, 4096);
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(read->data->data(), read->data->data() + 8 * 512,
                            [](uint8_t b) { return b == 0xA5; }));
    KX_FreeIoc(ioc);
    Finish();
}

// What a run leaves alone: devices with a task or a paused scan are passed over, and a run
// beyond the limit of runs is refused at once.
TEST_F(Scan, ExclusionsAndTheRunLimit)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    device->TaskControl |= KX_TASK_CONTROL_SCAN_PAUSED;
    KX_IOC* ioc = Run();
    EXPECT_EQ(device->ArrayScanStart, 0u) << "paused";
    KX_FreeIoc(ioc);
    device->TaskControl &= ~KX_TASK_CONTROL_SCAN_PAUSED;
    device->Activity = KX_TASK_STATUS_RUNNING;
    ioc = Run();
    EXPECT_EQ(device->ArrayScanStart, 0u) << "a task runs";
    KX_FreeIoc(ioc);
    device->Activity = 0;

    KX_ScansOutstanding = KX_ScansMax + 1;
    ioc = Run();
    EXPECT_EQ(gRunEnded, 3u);
    EXPECT_EQ(device->ArrayScanStart, 0u);
    KX_ScansOutstanding = 0;
    KX_FreeIoc(ioc);
    Finish();
}

// Runs overlap when a step waits on its disks: a later run passes over the device the earlier
// one is stepping and leaves that step's state alone.
TEST_F(Scan, ALaterRunPassesOverADeviceInAnEarlierRunsStep)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    for (uint32_t c = 0; c < 2; ++c) {
        Member(0, c).delayMs = 5;
    }
    KX_IOC* first = fx.GetIoc();
    first->Callback = RunEnded;
    KX_ArrayScan(first);
    fx.Drain();
    ASSERT_EQ(device->Activity, KX_TASK_STATUS_SCANNING);
    const KX_TRANSFORM_STRUCT* step = device->TransformStruct;
    ASSERT_NE(step, nullptr);
    const uint64_t next = device->ArrayScanStart;

    KX_IOC* second = fx.GetIoc();
    second->Callback = RunEnded;
    KX_ArrayScan(second);
    fx.Drain();
    EXPECT_EQ(gRunEnded, 1u) << "the later run found nothing to do";
    EXPECT_EQ(device->Activity, KX_TASK_STATUS_SCANNING) << "the earlier step goes on";
    EXPECT_EQ(device->TransformStruct, step);
    EXPECT_EQ(device->ArrayScanStart, next);

    RunUntilIdle();
    EXPECT_EQ(gRunEnded, 2u);
    EXPECT_EQ(KX_ScansOutstanding, 0u);
    EXPECT_EQ(device->Activity, 0u);
    EXPECT_EQ(device->TransformStruct, nullptr);
    KX_FreeIoc(second);
    KX_FreeIoc(first);
    Finish();
}

// A shutdown that arrives while a step runs waits for its end.
TEST_F(Scan, AShutdownDuringAStepWaitsForIt)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 8192});
    for (uint32_t c = 0; c < 2; ++c) {
        Member(0, c).delayMs = 5;
    }
    KX_IOC* ioc = fx.GetIoc();
    ioc->Callback = RunEnded;
    KX_ArrayScan(ioc);
    fx.Drain();
    ASSERT_EQ(device->Activity, KX_TASK_STATUS_SCANNING) << "the step reads its row";
    uint32_t called = 0;
    KX_IOC* stop = fx.GetIoc();
    stop->DeviceKey = {3, 0};
    stop->pOperationRecord = &called;
    stop->Callback = [](KX_IOC* i) { *static_cast<uint32_t*>(i->pOperationRecord) += 1; };
    KX_ShutdownLogicalDeviceTask(stop, 0);
    fx.Drain();
    EXPECT_EQ(called, 0u);
    RunUntilIdle();
    EXPECT_EQ(called, 1u);
    EXPECT_EQ(gRunEnded, 1u);
    EXPECT_EQ(device->Activity, 0u);
    KX_FreeIoc(stop);
    KX_FreeIoc(ioc);
    Finish();
}

} // namespace
