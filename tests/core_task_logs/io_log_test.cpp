// The write-hole log: its stack across a reboot, and the replay that makes the rows a crash left
// inconsistent agree again. The arrays run the real I/O paths over fake disks; consistency is
// checked on the member disks themselves (parity recomputed from the members, mirror copies
// compared), independently of the code under test.
#include <algorithm>
#include <cstring>
#include <random>

#include "../core_mgmt/mgmt_harness.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_mgmt_format.h"
#include "kx_runtime_services.h"
#include "kx_task_log.h"
#include "kx_tunables.h"
#include "log_area_fixture.h"

namespace {

using iotest::ArrayShape;

class IoLog : public logtest::LogAreaTest {
  protected:
    static constexpr uint32_t kEntries = 256;

    IoLog() : logtest::LogAreaTest(kEntries * sizeof(KX_IO_LOG_ENTRY))
    {
        KX_IoLogStack = stack.data();
    }
    ~IoLog() override
    {
        KX_DoLogIos = 0;
        KX_IoLogStack = nullptr;
        KX_IoLogEntryCount = 0;
        KX_LogAreaHeader = KX_LOG_AREA_HEADER{};
    }

    KX_IO_LOG_ENTRY* Entry(uint32_t i)
    {
        return reinterpret_cast<KX_IO_LOG_ENTRY*>(area.data()) + i;
    }
    // Start-up over the region as a crash left it.
    void Boot()
    {
        KX_LOG_REGION_DESCRIPTOR d{};
        d.Address = reinterpret_cast<uint64_t>(area.data());
        d.Count = kEntries;
        d.EntrySize = sizeof(KX_IO_LOG_ENTRY);
        d.Bytes = uint32_t(area.size());
        KX_LogAreaHeader.IoLog = d;
        KX_InitIoLogStack(&d);
        KX_DoLogIos = 1;
        KX_IoLogReplayCursor = 0;
    }

    // Fills every member's data area so that every row is consistent: random data on all but
    // the last column of each span, which gets their XOR (parity) or a copy (mirror).
    void FillConsistent(const KX_CORE_LOGICAL_DEVICE* device, const ArrayShape& shape,
                        uint32_t seed, uint16_t handle = 3)
    {
        std::mt19937 rng(seed);
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const uint64_t bytes = Element(0, 0, handle)->DataSectors * shape.sectorSize;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            std::vector<uint8_t> last(bytes, 0);
            for (uint32_t column = 0; column < shape.members; ++column) {
                uint8_t* p = Member(span, column, handle).Sector(dataStart);
                if (column + 1 < shape.members) {
                    for (uint64_t b = 0; b < bytes; ++b) {
                        p[b] = uint8_t(rng());
                        last[b] = device->RaidClass == KX_RAID_CLASS_PARITY ? last[b] ^ p[b] : p[b];
                    }
                } else {
                    std::memcpy(p, last.data(), bytes);
                }
            }
        }
    }

    // Member-row sectors (offsets from the data start) of a span whose copies or parity
    // disagree.
    std::vector<uint64_t> Inconsistent(const KX_CORE_LOGICAL_DEVICE* device,
                                       const ArrayShape& shape, uint32_t span, uint16_t handle = 3)
    {
        std::vector<uint64_t> bad;
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const uint64_t sectors = Element(0, 0, handle)->DataSectors;
        const uint32_t size = shape.sectorSize;
        for (uint64_t e = 0; e < sectors; ++e) {
            bool ok = true;
            if (device->RaidClass == KX_RAID_CLASS_PARITY) {
                std::vector<uint8_t> x(size, 0);
                for (uint32_t column = 0; column < shape.members; ++column) {
                    const uint8_t* p = Member(span, column, handle).Sector(dataStart + e);
                    for (uint32_t b = 0; b < size; ++b) {
                        x[b] ^= p[b];
                    }
                }
                ok = std::all_of(x.begin(), x.end(), [](uint8_t v) { return v == 0; });
            } else {
                for (uint32_t column = 1; column < shape.members; ++column) {
                    ok = ok &&
                         std::memcmp(Member(span, 0, handle).Sector(dataStart + e),
                                     Member(span, column, handle).Sector(dataStart + e), size) == 0;
                }
            }
            if (!ok) {
                bad.push_back(e);
            }
        }
        return bad;
    }

    // A write that reached one member and not the others: new bytes on that member only.
    void Tear(uint32_t span, uint32_t column, uint64_t memberSector, uint32_t count,
              uint16_t handle = 3)
    {
        kxtest::FakeDisk& disk = Member(span, column, handle);
        uint8_t* p = disk.Sector(Element(0, 0, handle)->DataStart + memberSector);
        for (uint64_t b = 0; b < uint64_t(count) * disk.sectorSize; ++b) {
            p[b] = uint8_t(~p[b] + 17);
        }
    }

    void Log(uint32_t i, uint64_t id, uint64_t lba, uint32_t count)
    {
        *Entry(i) = {id, lba, count};
    }

    std::vector<KX_IO_LOG_ENTRY*> stack = std::vector<KX_IO_LOG_ENTRY*>(kEntries, nullptr);
};

TEST_F(IoLog, RebootPacksTheEntriesInUseAndKeepsThemFromWriters)
{
    Log(3, 0xA1, 100, 8);
    Log(7, 0xA2, 200, 16);
    Log(200, 0xA3, 300, 1);
    Boot();
    EXPECT_EQ(KX_IoLogRestoredCount, 3u);
    EXPECT_EQ(KX_IoLogFreeCount, kEntries - 3);
    EXPECT_EQ(uint64_t{Entry(0)->Lba}, 100u);
    EXPECT_EQ(uint64_t{Entry(1)->Lba}, 200u);
    EXPECT_EQ(uint64_t{Entry(2)->Lba}, 300u);
    for (uint32_t i = 3; i < kEntries; ++i) {
        EXPECT_EQ(uint64_t{Entry(i)->SectorCount}, 0u) << i;
    }
    // Writers take from the top, down to the restored part and never into it.
    for (uint32_t n = 0; n < kEntries - 3; ++n) {
        EXPECT_GE(KX_IoLogStack[KX_IoLogStackTop], Entry(3));
        KX_IoLogStackTop -= 1;
        KX_IoLogFreeCount -= 1;
    }
    EXPECT_EQ(KX_IoLogStackTop, 2u);
    // Release: an entry given back twice is pushed once.
    KX_IO_LOG_ENTRY* e = Entry(9);
    *e = {0xA4, 1, 1};
    KX_ClearIoLogEntry(e);
    KX_ClearIoLogEntry(e);
    EXPECT_EQ(KX_IoLogFreeCount, 1u);
    EXPECT_EQ(e->SectorCount, 0u);
    Finish();
}

// The stack holds every entry once: an entry given back while the stack is already full (one a
// write held across a reset of the logs) is not pushed past its top.
TEST_F(IoLog, AnEntryGivenBackToAFullStackIsNotPushed)
{
    Boot();
    ASSERT_EQ(KX_IoLogFreeCount, kEntries);
    KX_IO_LOG_ENTRY* held = Entry(5);
    *held = {0xA6, 40, 8};
    KX_ClearIoLogEntry(held);
    EXPECT_EQ(KX_IoLogFreeCount, kEntries);
    EXPECT_EQ(KX_IoLogStackTop, kEntries - 1);
    Finish();
}

// A replay in passes whose first pass cannot be read (a sector neither copy can give) and whose
// later passes can: the failed pass is not settled, so the entry stays for a later start-up.
TEST_F(IoLog, AnEntryOneOfWhosePassesFailedStaysForALaterStartUp)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    ReserveSplitChildren(8);
    FillConsistent(device, shape, 7);
    // 8192 sectors: four passes of 1 MiB.
    Log(5, device->Id.DeviceID, 2048, 8192);
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).InjectError(Element(0, column)->DataStart + 2048 + 100, 1,
                                      KX_STATUS_MEDIUM_ERROR);
    }
    Boot();
    ASSERT_EQ(KX_IoLogRestoredCount, 1u);
    RunReplay(KX_ReplayIoLog);
    EXPECT_EQ(uint64_t{Entry(0)->SectorCount}, 8192u);
    EXPECT_EQ(KX_IoLogRestoredCount, 1u);
    Finish();
}

struct ReplayCase {
    const char* name;
    ArrayShape shape;
    uint64_t lba; // logged range
    uint32_t count;
    uint64_t tornRow;     // member sector of the torn write (data start relative)
    uint64_t unloggedRow; // member sector of a torn row the log does not name
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class Replay : public IoLog, public ::testing::WithParamInterface<ReplayCase> {};

// A crash with a redundant write in flight: the write reached one member only, so its row's
// parity (or the other copy) no longer matches. The replay rewrites the logged range through
// the normal path; every logged row is consistent again, the log is empty, and a torn row the
// log does not name is left alone (nothing is rewritten that was not in flight).
TEST_P(Replay, MakesEveryLoggedRowConsistent)
{
    const ReplayCase& c = GetParam();
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(c.shape);
    ReserveSplitChildren(8);
    FillConsistent(device, c.shape, 7);
    ASSERT_TRUE(Inconsistent(device, c.shape, 0).empty());
    Tear(0, 0, c.tornRow, 3);
    // A row away from the logged range, torn too but not logged.
    const uint64_t unloggedRow = c.unloggedRow;
    Tear(0, 1, unloggedRow, 1);
    ASSERT_FALSE(Inconsistent(device, c.shape, 0).empty());
    Log(5, device->Id.DeviceID, c.lba, c.count);
    Boot();
    ASSERT_EQ(KX_IoLogRestoredCount, 1u);

    RunReplay(KX_ReplayIoLog);

    const std::vector<uint64_t> bad = Inconsistent(device, c.shape, 0);
    ASSERT_EQ(bad.size(), 1u) << "first still inconsistent: " << (bad.empty() ? 0 : bad[0]);
    EXPECT_EQ(bad[0], unloggedRow);
    EXPECT_EQ(uint64_t{Entry(0)->SectorCount}, 0u);
    EXPECT_EQ(KX_IoLogRestoredCount, 0u);
    EXPECT_EQ(KX_IoLogFreeCount, kEntries);
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, Replay,
    ::testing::Values(
        // 3 sectors on a 3-member parity array: widened to the whole row (two units of data).
        ReplayCase{
            "Raid5ThreeSectors", {KX_LEVEL_PARITY, 1, 3, 512, {}, 4096}, 256 + 3, 3, 128, 2560},
        ReplayCase{
            "Raid5FourMembers4K", {KX_LEVEL_PARITY, 1, 4, 4096, {}, 512}, 48 * 2 + 5, 20, 32, 320},
        ReplayCase{"Raid1", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 1000, 8, 1002, 3000},
        // 8192 sectors need 256 buffers: rewritten in passes of 1 MiB.
        ReplayCase{
            "Raid1InPasses", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384}, 2048, 8192, 9000, 14000},
        // Four whole passes and a part one; the torn row lies in the part.
        ReplayCase{"Raid1EndingInAPartPass",
                   {KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384},
                   2048,
                   8192 + 100,
                   2048 + 8192 + 50,
                   14000},
        // Rows of a parity array beyond 136 buffers: passes of one row.
        ReplayCase{"Raid5InPasses", {KX_LEVEL_PARITY, 1, 3, 512, {}, 8192}, 0, 6000, 1280, 7680}),
    logtest::CaseName{});

// Entries the replay cannot settle stay for a later start-up, packed at the bottom; one that
// lies outside its array is damage and is refused with an event; a second run of the chain (a
// rescan) replays nothing.
TEST_F(IoLog, UnsettledEntriesStayAndDamagedOnesAreRefused)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    // An array whose data is lost: its range cannot be read back, so its entry is kept.
    KX_CORE_LOGICAL_DEVICE* lost = MakeArray(shape, 4, 20);
    lost->State = KX_LD_STATE_OFFLINE;
    ReserveSplitChildren(8);
    FillConsistent(device, shape, 3);
    Log(1, 0xBEEF, 0, 8);                                 // no such array: kept
    Log(2, lost->Id.DeviceID, 600, 8);                    // unreadable: kept
    Log(3, device->Id.DeviceID, device->Capacity - 4, 8); // past the end: refused
    Log(4, device->Id.DeviceID, ~0ull - 2, 8);            // wraps: refused
    Log(5, device->Id.DeviceID, 100, 8);                  // settles
    Boot();
    ASSERT_EQ(KX_IoLogRestoredCount, 5u);

    RunReplay(KX_ReplayIoLog);

    EXPECT_EQ(KX_IoLogRestoredCount, 2u);
    EXPECT_EQ(uint64_t{Entry(0)->DeviceId}, 0xBEEFu);
    EXPECT_EQ(uint64_t{Entry(1)->Lba}, 600u);
    EXPECT_EQ(uint64_t{Entry(2)->SectorCount}, 0u);
    uint32_t refusals = 0;
    for (const auto& e : fx.events) {
        refusals += e.code == KX_EVENT_IO_LOG_ENTRY_REFUSED ? 1 : 0;
    }
    EXPECT_EQ(refusals, 2u);
    EXPECT_EQ(KX_IoLogFreeCount, kEntries - 2);

    // The chain runs again at a rescan: nothing is replayed and nothing repacked.
    const auto issued = fx.busIssues.size();
    RunReplay(KX_ReplayIoLog);
    EXPECT_EQ(fx.busIssues.size(), issued);
    EXPECT_EQ(KX_IoLogRestoredCount, 2u);
    Finish();
}

// A logged range is replayed when it lies inside its array, to the last sector: one that ends
// exactly at the capacity, one of the last sector alone and one of the whole array settle
// their rows; one a sector past the end, or starting at the capacity, is refused with an event
// and touches nothing.
TEST_F(IoLog, RangesAtTheArraysEndAreReplayedAndOnePastIsRefused)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    struct Case {
        const char* name;
        uint16_t handle;
        int64_t fromEnd; // the entry's start, from the capacity
        uint32_t count;
        uint64_t tornFromEnd; // a torn row, from the capacity
        bool settles;
    };
    const Case cases[] = {
        {"ends at the last sector", 3, -8, 8, 1, true},
        {"the last sector alone", 4, -1, 1, 1, true},
        {"the whole array", 5, 0, 0, 4096, true},
        {"one sector past the end", 6, -7, 8, 3, false},
        {"starts at the capacity", 7, 0, 1, 1, false},
    };
    std::vector<KX_CORE_LOGICAL_DEVICE*> devices;
    for (const Case& c : cases) {
        devices.push_back(MakeArray(shape, c.handle, 10 * c.handle));
    }
    ReserveSplitChildren(8);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        KX_CORE_LOGICAL_DEVICE* d = devices[i];
        FillConsistent(d, shape, 11 + c.handle, c.handle);
        const uint64_t capacity = d->Capacity;
        Tear(0, 0, capacity - c.tornFromEnd, 1, c.handle);
        const bool whole = c.count == 0;
        Log(uint32_t(i), d->Id.DeviceID, whole ? 0 : uint64_t(int64_t(capacity) + c.fromEnd),
            whole ? uint32_t(capacity) : c.count);
    }
    Boot();
    ASSERT_EQ(KX_IoLogRestoredCount, std::size(cases));

    RunReplay(KX_ReplayIoLog);

    uint32_t refusals = 0;
    for (const auto& e : fx.events) {
        refusals += e.code == KX_EVENT_IO_LOG_ENTRY_REFUSED ? 1 : 0;
    }
    EXPECT_EQ(refusals, 2u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> bad = Inconsistent(devices[i], shape, 0, c.handle);
        if (c.settles) {
            EXPECT_TRUE(bad.empty()) << "row " << bad.front() << " still torn";
        } else {
            ASSERT_EQ(bad.size(), 1u) << "a refused range was written";
        }
    }
    EXPECT_EQ(KX_IoLogRestoredCount, 0u) << "settled and refused entries are all free";
    EXPECT_EQ(KX_IoLogFreeCount, kEntries);
    Finish();
}

// The region is outside input: whatever a crash or damage leaves in it, the replay touches
// only sectors inside the arrays and never loses an entry it could not settle.
TEST_F(IoLog, MutatedRegionsAreReplayedSafely)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    ReserveSplitChildren(8);
    std::mt19937_64 rng(4121);
    for (uint32_t round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::fill(area.begin(), area.end(), 0);
        for (uint32_t i = 0; i < 6; ++i) {
            Log(i, rng() % 2 ? device->Id.DeviceID : rng(), rng() % 2 ? rng() % 4096 : rng(),
                uint32_t(rng() % 3 ? rng() % 64 : rng()));
        }
        for (uint32_t f = 0; f < 10; ++f) {
            area[rng() % (6 * sizeof(KX_IO_LOG_ENTRY))] ^= uint8_t(1u << (rng() % 8));
        }
        fx.busIssues.clear();
        Boot();
        RunReplay(KX_ReplayIoLog);
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            EXPECT_LE(issue.lba + issue.sectors, Element(0, 0)->DataStart + device->Capacity);
        }
        for (uint32_t i = 0; i < KX_IoLogRestoredCount; ++i) {
            EXPECT_NE(uint64_t{Entry(i)->SectorCount}, 0u);
            EXPECT_NE(uint64_t{Entry(i)->DeviceId}, uint64_t{device->Id.DeviceID})
                << "an entry of the array stayed";
        }
    }
    Finish();
}

// Write command 18 through the management channel: with every device drained and flushed,
// the I/O log, the task logs and the third region end all zero and wholly free; a write in
// flight when it comes completes first. A command of another generation resets nothing.
TEST_F(IoLog, TheResetCommandFreesEveryPersistentLog)
{
    KX_CORE_LOGICAL_DEVICE* mirror = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096});
    ReserveSplitChildren(10);
    // What a crash left: two I/O-log entries, a task log of the mirror, two third-region
    // entries.
    Log(3, mirror->Id.DeviceID, 100, 8);
    Log(9, mirror->Id.DeviceID, 300, 16);
    Boot();
    ASSERT_EQ(KX_IoLogRestoredCount, 2u);
    constexpr uint32_t kTaskLogs = 8;
    std::vector<KX_TASK_LOG> taskRegion(kTaskLogs);
    std::vector<KX_TASK_LOG*> taskStack(kTaskLogs);
    KX_LOG_REGION_DESCRIPTOR b{};
    b.Address = reinterpret_cast<uint64_t>(taskRegion.data());
    b.Count = kTaskLogs;
    b.EntrySize = sizeof(KX_TASK_LOG);
    b.Bytes = kTaskLogs * sizeof(KX_TASK_LOG);
    KX_LogAreaHeader.TaskLog = b;
    KX_TaskLogStackPtr = taskStack.data();
    KX_InitTaskLogStack(&b);
    mirror->TaskLog = KX_GetTaskLog();
    ASSERT_NE(mirror->TaskLog, nullptr);
    mirror->TaskLog->DeviceId = mirror->Id.DeviceID;
    mirror->TaskLog->Kind = KX_TASK_CHECK;
    constexpr uint32_t kRegionC = 4;
    std::vector<uint8_t> regionC(kRegionC * KX_REGION_C_ENTRY_SIZE, 0);
    std::vector<void*> regionCStack(kRegionC);
    KX_RegionCStack = regionCStack.data();
    KX_LOG_REGION_DESCRIPTOR c{};
    c.Address = reinterpret_cast<uint64_t>(regionC.data());
    c.Count = kRegionC;
    c.EntrySize = KX_REGION_C_ENTRY_SIZE;
    c.Bytes = uint32_t(regionC.size());
    KX_InitRegionCStack(&c);
    std::memset(regionC.data(), 0x5A, 2 * KX_REGION_C_ENTRY_SIZE);
    KX_RegionCInUse = 2;
    const auto allZero = [](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
    };

    // Another generation: refused before the machine, nothing changes.
    kxtest::MgmtResult stale = kxtest::MgmtWrite(
        fx, kxtest::Packet(static_cast<int32_t>(KX_CMD_RESET_LOGS), KX_ConfigGeneration + 1));
    EXPECT_EQ(stale.status, KX_STATUS_WRONG_GENERATION);
    EXPECT_EQ(KX_IoLogRestoredCount, 2u);
    EXPECT_EQ(uint64_t{Entry(0)->Lba}, 100u);
    EXPECT_NE(mirror->TaskLog, nullptr);
    EXPECT_EQ(KX_RegionCInUse, 2u);

    // A host write still on its way to slow disks when the command comes.
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).delayMs = 20;
    }
    iotest::HostRequest* hostWrite = NewRequest(3, KX_IOC_FLAG_WRITE, 512, 8, 4096);
    std::memset(hostWrite->data->data(), 0xC3, 8 * 512);
    Issue(hostWrite);
    fx.Drain();
    ASSERT_EQ(hostWrite->completions, 0u);
    kxtest::MgmtResult reset = kxtest::MgmtWrite(
        fx, kxtest::Packet(static_cast<int32_t>(KX_CMD_RESET_LOGS), KX_ConfigGeneration));
    RunUntilIdle();
    EXPECT_EQ(reset.completions, 1u);
    EXPECT_EQ(reset.status, KX_STATUS_SUCCESS);
    EXPECT_EQ(hostWrite->completions, 1u);
    EXPECT_EQ(hostWrite->status, KX_STATUS_SUCCESS);
    for (uint32_t column = 0; column < 2; ++column) {
        const uint8_t* p = Member(0, column).Sector(Element(0, column)->DataStart + 512);
        EXPECT_TRUE(std::all_of(p, p + 8 * 512, [](uint8_t v) { return v == 0xC3; }))
            << "the write landed on copy " << column;
    }
    EXPECT_TRUE(allZero(area.data(), area.size())) << "I/O log";
    EXPECT_EQ(KX_IoLogRestoredCount, 0u);
    EXPECT_EQ(KX_IoLogFreeCount, kEntries);
    EXPECT_TRUE(allZero(taskRegion.data(), taskRegion.size() * sizeof(KX_TASK_LOG))) << "task logs";
    EXPECT_EQ(KX_TaskLogFreeCount, kTaskLogs);
    EXPECT_EQ(mirror->TaskLog, nullptr) << "no device keeps an entry that is free again";
    EXPECT_TRUE(allZero(regionC.data(), regionC.size())) << "third region";
    EXPECT_EQ(KX_RegionCInUse, 0u);
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << "the lock is free";
    EXPECT_EQ(mirror->HoldQueue.pHead, nullptr) << "no I/O left held";

    KX_MgmtChannelRelease();
    KX_TaskLogStackPtr = nullptr;
    KX_RegionCStack = nullptr;
    KX_RegionCEntryCount = 0;
    Finish();
}

} // namespace
