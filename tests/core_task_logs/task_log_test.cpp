// Task logs: the two record forms against the byte table they are stored by, the checksum
// rules, the entry stack across a reboot, and the restart's choice between the memory and the
// disk copy, including damaged and foreign logs (with a seeded mutator over the disk sector).
#include <algorithm>
#include <random>

#include "io_doubles.h"
#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_runtime_services.h"
#include "task_log_fixture.h"

namespace tasklog_test {
namespace {

using kxtest::adminDoubles;

template <typename T>
void Put(uint8_t* bytes, uint32_t offset, T value)
{
    std::memcpy(bytes + offset, &value, sizeof(value));
}

template <typename T>
T Get(const uint8_t* bytes, uint32_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

// A memory-form record written byte by byte from the stored layout: every field a distinct
// value, the fields the disk form drops included.
std::vector<uint8_t> MemoryBytes()
{
    std::vector<uint8_t> m(112, 0);
    Put<uint64_t>(m.data(), 8, 0x1122334455667788ull);
    Put<uint16_t>(m.data(), 16, 0x0005);
    Put<uint16_t>(m.data(), 18, 0x0A0B);
    Put<uint32_t>(m.data(), 20, 0xDEADBEEF); // not kept on disk
    m[24] = 0x81;
    m[25] = 0x42;
    m[26] = 0x77; // not kept on disk
    m[27] = 0x66;
    Put<uint32_t>(m.data(), 28, 0x5354);
    Put<uint64_t>(m.data(), 32, 0x1000);
    Put<uint64_t>(m.data(), 40, 0x1234);
    for (uint32_t i = 0; i < 7; ++i) {
        Put<uint32_t>(m.data(), 48 + 4 * i, 0x100 + i);
    }
    Put<uint64_t>(m.data(), 76, 0x0102030405060708ull);
    Put<uint16_t>(m.data(), 84, 0x1516);
    Put<uint16_t>(m.data(), 86, 0x1718);
    Put<uint32_t>(m.data(), 88, 0xCAFEF00D); // not kept on disk
    m[92] = 0x5C;
    m[93] = 0x5D;
    Put<uint16_t>(m.data(), 94, 0xABCD); // not kept on disk
    Put<uint64_t>(m.data(), 96, 0x2000);
    Put<uint64_t>(m.data(), 104, 0x3000);
    return m;
}

TEST(TaskLogFormat, PackingFollowsTheStoredTable)
{
    kxtest::CoreFixture fx;
    std::vector<uint8_t> m = MemoryBytes();
    KX_TASK_LOG record;
    std::memcpy(&record, m.data(), sizeof(record));
    record.Checksum = KX_TaskLogChecksum(&record);
    Put<uint64_t>(m.data(), 0, record.Checksum);
    KX_PACKED_TASK_LOG packed;
    KX_ConvertTaskLogToDisk(&packed, &record);
    uint8_t p[104];
    std::memcpy(p, &packed, sizeof(p));
    // (disk offset, memory offset, length) of the table.
    const struct {
        uint32_t disk, memory, length;
    } rows[] = {{0, 0, 8},   {8, 8, 8},   {16, 16, 2}, {18, 18, 2},  {20, 24, 1}, {21, 25, 1},
                {24, 28, 4}, {28, 32, 8}, {36, 40, 8}, {44, 48, 28}, {72, 76, 8}, {80, 84, 2},
                {82, 86, 2}, {84, 92, 1}, {85, 93, 1}, {88, 96, 8},  {96, 104, 8}};
    for (const auto& row : rows) {
        EXPECT_EQ(std::memcmp(p + row.disk, m.data() + row.memory, row.length), 0)
            << "disk offset " << row.disk;
    }
    EXPECT_EQ(Get<uint16_t>(p, 22), 0);
    EXPECT_EQ(Get<uint16_t>(p, 86), 0);
    // The checksum covers packed bytes 8..103.
    EXPECT_EQ(record.Checksum, KX_MetaChecksum(p + 8, 96));

    // Unpacking is the inverse; what the disk lacks comes back zero.
    KX_TASK_LOG back;
    KX_ConvertTaskLogFromDisk(&back, &packed);
    uint8_t b[112];
    std::memcpy(b, &back, sizeof(b));
    for (uint32_t i = 0; i < 112; ++i) {
        const bool dropped =
            (i >= 20 && i < 24) || i == 26 || i == 27 || (i >= 88 && i < 92) || i == 94 || i == 95;
        EXPECT_EQ(b[i], dropped ? 0 : m[i]) << "memory offset " << i;
    }
    // The identity's upper bytes are lost on disk; the restart's match does not look at them.
    EXPECT_TRUE(KX_CompareTaskLog(&record, &back));
    EXPECT_TRUE(KX_ValidateTaskLog(&back));
}

TEST(TaskLogFormat, ChecksumRules)
{
    kxtest::CoreFixture fx;
    std::vector<uint8_t> m = MemoryBytes();
    KX_TASK_LOG r;
    std::memcpy(&r, m.data(), sizeof(r));
    r.Checksum = KX_TaskLogChecksum(&r);
    EXPECT_TRUE(KX_ValidateTaskLog(&r));

    const KX_TASK_LOG empty = {};
    EXPECT_TRUE(KX_IsTaskLogEmpty(&empty));
    EXPECT_FALSE(KX_ValidateTaskLog(&empty));

    // A zero id, kind or flags word is refused even with a matching checksum.
    for (uint32_t field : {8u, 28u, 52u}) {
        KX_TASK_LOG z = r;
        std::memset(reinterpret_cast<uint8_t*>(&z) + field, 0, field == 8 ? 8 : 4);
        z.Checksum = KX_TaskLogChecksum(&z);
        EXPECT_FALSE(KX_ValidateTaskLog(&z)) << "field at " << field;
    }
    // Earlier layouts: the checksum over 64 or 68 bytes of the memory form is accepted by the
    // lenient check only.
    for (uint32_t length : {64u, 68u, 104u}) {
        KX_TASK_LOG old = r;
        old.Checksum = KX_MetaChecksum(reinterpret_cast<uint8_t*>(&old) + 8, length);
        EXPECT_FALSE(KX_ValidateTaskLog(&old)) << length;
        EXPECT_TRUE(KX_CheckTaskLogChecksum(&old)) << length;
    }
    KX_TASK_LOG flipped = r;
    flipped.Position ^= 1;
    EXPECT_FALSE(KX_ValidateTaskLog(&flipped));
    EXPECT_FALSE(KX_CheckTaskLogChecksum(&flipped));
}

// ---------------------------------------------------------------------------------------
// The stack across a reboot

using TaskLogStack = TaskLogTest;

KX_TASK_LOG RecordOf(uint64_t id, uint16_t handle, uint32_t kind, uint64_t position)
{
    KX_TASK_LOG r = {};
    r.DeviceId = id;
    r.DeviceHandle = handle;
    r.Kind = kind;
    r.TransformFlags = 0x241;
    r.Position = position;
    r.Marker = 1;
    r.Checksum = KX_TaskLogChecksum(&r);
    return r;
}

TEST_F(TaskLogStack, RebootPacksEntriesInUseAndDropsAdjacentTwins)
{
    // Entries as a crash may leave them: in use, taken but never written (kind 1), twins side
    // by side, twins apart, free ones between.
    const KX_TASK_LOG a = RecordOf(0xA, 1, KX_TASK_CHECK, 10);
    const KX_TASK_LOG b = RecordOf(0xB, 2, KX_TASK_CREATE, 20);
    KX_TASK_LOG taken = {};
    taken.Kind = KX_TASK_LOG_KIND_TAKEN;
    const KX_TASK_LOG layout[] = {{}, a, a, {}, b, taken, {}, a, b};
    std::fill(region.begin(), region.end(), 0xEE);
    for (uint32_t i = 0; i < kEntries; ++i) {
        const KX_TASK_LOG free = {};
        std::memcpy(region.data() + i * 112, i < std::size(layout) ? &layout[i] : &free, 112);
    }
    OpenRegion();
    // a, b, taken, a, b: the twin of the first a went, the later ones are apart.
    const KX_TASK_LOG want[] = {a, b, taken, a, b};
    ASSERT_EQ(KX_TaskLogFreeBase, std::size(want));
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries - std::size(want));
    for (uint32_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(std::memcmp(region.data() + i * 112, &want[i], 112), 0) << "entry " << i;
    }
    for (uint32_t i = std::size(want); i < kEntries; ++i) {
        const KX_TASK_LOG* e = reinterpret_cast<const KX_TASK_LOG*>(region.data() + i * 112);
        EXPECT_TRUE(KX_IsTaskLogEmpty(e)) << "entry " << i;
    }
    // Restored entries are never handed out.
    for (uint32_t n = 0; n < kEntries - std::size(want); ++n) {
        KX_TASK_LOG* e = KX_GetTaskLog();
        ASSERT_NE(e, nullptr);
        EXPECT_GE(e, reinterpret_cast<KX_TASK_LOG*>(region.data()) + std::size(want));
        EXPECT_EQ(e->Kind, KX_TASK_LOG_KIND_TAKEN);
    }
    EXPECT_EQ(KX_GetTaskLog(), nullptr) << "an empty free part gives no entry";
}

TEST_F(TaskLogStack, TakeFreeAndClear)
{
    KX_TASK_LOG* e = KX_GetTaskLog();
    ASSERT_NE(e, nullptr);
    const uint32_t top = KX_TaskLogMemoryStackPtr;
    KX_FreeTaskLog(e);
    EXPECT_EQ(KX_TaskLogMemoryStackPtr, top + 1);
    // Freeing it again, or freeing null, leaves the stack as it is.
    KX_FreeTaskLog(e);
    KX_FreeTaskLog(nullptr);
    EXPECT_EQ(KX_TaskLogMemoryStackPtr, top + 1);
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries);

    device->TaskLog = KX_GetTaskLog();
    *device->TaskLog = RecordOf(device->Id.DeviceID, kHandle, KX_TASK_CHECK, 5);
    KX_ClearTaskLog(kHandle, 0);
    EXPECT_NE(device->TaskLog, nullptr) << "with free 0 the device keeps the entry";
    EXPECT_EQ(device->TaskLog->Kind, 0u);
    EXPECT_EQ(device->TaskLog->Position, 5u) << "only the kind is cleared";
    KX_ClearTaskLog(kHandle, 1);
    EXPECT_EQ(device->TaskLog, nullptr);
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries);

    // Zeroing a device's logs: restored ones and those in use, not pushed.
    KX_TASK_LOG* mine = KX_GetTaskLog();
    KX_TASK_LOG* other = KX_GetTaskLog();
    *mine = RecordOf(1, kHandle, KX_TASK_CHECK, 1);
    *other = RecordOf(2, 9, KX_TASK_CHECK, 1);
    KX_ZeroTaskLogsOfDevice(kHandle);
    EXPECT_TRUE(KX_IsTaskLogEmpty(mine));
    EXPECT_FALSE(KX_IsTaskLogEmpty(other));
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries - 2);
}

// The log reset (write command 18): every entry zeroed, the whole stack free again, and no
// device left pointing into an entry that may be handed to another.
TEST_F(TaskLogStack, ResetEmptiesTheStackAndDropsReferences)
{
    const KX_TASK_LOG kept = RecordOf(0xA, 1, KX_TASK_CHECK, 10);
    std::memcpy(region.data(), &kept, sizeof(kept));
    OpenRegion();
    ASSERT_EQ(KX_TaskLogFreeBase, 1u);
    device->TaskLog = KX_GetTaskLog();
    *device->TaskLog = RecordOf(device->Id.DeviceID, kHandle, KX_TASK_CHECK, 5);

    KX_ResetPersistentLogs();

    EXPECT_TRUE(std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(KX_TaskLogFreeBase, 0u);
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries);
    EXPECT_EQ(KX_TaskLogMemoryStackPtr, kEntries - 1);
    EXPECT_EQ(device->TaskLog, nullptr);
    std::vector<KX_TASK_LOG*> handedOut;
    for (uint32_t n = 0; n < kEntries; ++n) {
        handedOut.push_back(KX_GetTaskLog());
        ASSERT_NE(handedOut.back(), nullptr);
    }
    std::sort(handedOut.begin(), handedOut.end());
    EXPECT_EQ(std::adjacent_find(handedOut.begin(), handedOut.end()), handedOut.end())
        << "no entry handed out twice";
}

// ---------------------------------------------------------------------------------------
// Restart

using Restart = TaskLogTest;

// A task logged in the middle of its work resumes from the region it had entered: not before
// (finished regions stay done) and not past it (the unfinished region is done again).
TEST_F(Restart, TaskResumesFromTheLoggedRegionAfterACrash)
{
    RunningTask(40960, 40960, 4096);
    WriteLogs();
    EXPECT_EQ(sector.lastLba, kPartnerCapacity) << "the sector past the partner's data";
    EXPECT_EQ(sector.lastFlags3, KX_IOC_FLAG3_TASK_RECORD | KX_IOC_FLAG3_TASK_INTERNAL);
    const KX_TASK_LOG logged = DiskRecord();
    EXPECT_TRUE(KX_ValidateTaskLog(&logged));
    EXPECT_EQ(logged.Marker, KX_TASK_LOG_MARKER_RUNNING);
    EXPECT_EQ(std::memcmp(device->TaskLog, &logged, 20), 0);

    Crash();
    ASSERT_EQ(KX_TaskLogFreeBase, 1u) << "the entry survived the crash";
    ASSERT_EQ(Run(KX_FlushLogs, fx.GetIoc()), KX_STATUS_SUCCESS);

    // The task runs again, its transform loaded from the log: it goes on from the region it
    // had entered.
    ASSERT_EQ(device->Activity, KX_TASK_STATUS_RUNNING);
    ASSERT_NE(device->TransformStruct, nullptr);
    EXPECT_EQ(device->TransformStruct->Resumed, 1u);
    EXPECT_EQ(device->TransformStruct->Position, 40960u);
    EXPECT_EQ(device->TransformStruct->NextRegionStart, 40960u);
    EXPECT_EQ(device->TaskPosition, 40960u);
    ASSERT_NE(device->TaskLog, nullptr);
    EXPECT_TRUE(KX_CompareTaskLog(device->TaskLog, &logged));
    EXPECT_EQ(KX_TaskLogFreeBase, 0u) << "the restored entry was given back";
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries - 1);
}

// At a rescan the chain rebuilds the stack from region B: the task that was shut down for the
// rescan (keeping its log) gets its record back in a fresh entry and resumes from it; the
// cache flush and the replay, done once at start-up, do nothing.
TEST_F(Restart, RescanRestartsATaskFromItsKeptLog)
{
    RunningTask(16384, 16384, 2048);
    WriteLogs();
    const KX_TASK_LOG logged = DiskRecord();
    // The task stopped for the rescan; the device still points at its entry.
    device->TransformStruct = nullptr;
    device->TaskControl = 0;
    KX_StartupRestartDone = 1;
    KX_RestartFlushCursor = 256;
    KX_RescanInProgress = 1;
    const uint32_t reads = sector.reads;

    ASSERT_EQ(Run(KX_FlushLogs, fx.GetIoc()), KX_STATUS_SUCCESS);
    KX_RescanInProgress = 0;

    ASSERT_EQ(device->Activity, KX_TASK_STATUS_RUNNING);
    ASSERT_NE(device->TransformStruct, nullptr);
    EXPECT_EQ(device->TransformStruct->Resumed, 1u);
    EXPECT_EQ(device->TransformStruct->Position, 16384u);
    EXPECT_GE(sector.reads, reads + 1) << "the disk copy was compared";
    ASSERT_NE(device->TaskLog, nullptr);
    EXPECT_TRUE(KX_CompareTaskLog(device->TaskLog, &logged));
    EXPECT_EQ(KX_TaskLogFreeBase, 0u);
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries - 1) << "one entry, the device's";
    EXPECT_EQ(KX_RestartFlushCursor, 256u);
}

// A Check Bitmap begins again at the first region after a power failure: it clears the whole
// bitmap when it ends, and the bitmap cannot tell which rows behind the logged position were
// written since the check passed them. Every other task resumes from its log, and so does every
// task a rescan restarts (stopped with the I/O drained).
struct ResumeRow {
    const char* name;
    uint32_t kind;
    bool rescan;
    bool fromStart;
};

class ResumePoint : public TaskLogTest, public ::testing::WithParamInterface<ResumeRow> {};

TEST_P(ResumePoint, AfterACrashOrARescan)
{
    const ResumeRow& c = GetParam();
    RunningTask(40960, 40960, 4096);
    device->TaskKind = c.kind;
    device->SavedTaskKind = c.kind;
    WriteLogs();
    if (c.rescan) {
        device->TransformStruct = nullptr;
        device->TaskControl = 0;
        KX_StartupRestartDone = 1;
        KX_RestartFlushCursor = 256;
        KX_RescanInProgress = 1;
    } else {
        Crash();
    }
    ASSERT_EQ(Run(KX_FlushLogs, fx.GetIoc()), KX_STATUS_SUCCESS);
    KX_RescanInProgress = 0;

    ASSERT_EQ(device->Activity, KX_TASK_STATUS_RUNNING);
    ASSERT_NE(device->TransformStruct, nullptr);
    EXPECT_EQ(device->TransformStruct->Resumed, c.fromStart ? 0u : 1u);
    EXPECT_EQ(device->TransformStruct->Position, c.fromStart ? 0u : 40960u);
    EXPECT_EQ(device->TaskPosition, c.fromStart ? 0u : 40960u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ResumePoint,
    ::testing::Values(ResumeRow{"Transform", KX_TASK_TRANSFORM, false, false},
                      ResumeRow{"CheckBitmap", KX_TASK_CHECK_BITMAP, false, true},
                      ResumeRow{"Check", KX_TASK_CHECK, false, false},
                      ResumeRow{"Create", KX_TASK_CREATE, false, false},
                      ResumeRow{"CheckBitmapAtARescan", KX_TASK_CHECK_BITMAP, true, false}),
    [](const ::testing::TestParamInfo<ResumeRow>& info) { return std::string(info.param.name); });

// A device that lost its data gives its restored log up and its task is stopped; a log whose
// device is gone is released; neither is restarted.
TEST_F(Restart, RestoredLogsOfLostOrMissingDevicesAreGivenUp)
{
    RunningTask(4096, 4096, 1024);
    WriteLogs();
    // A second record, of a device that is not there any more.
    KX_TASK_LOG stranger = DiskRecord();
    stranger.DeviceId = 0x7777;
    stranger.Checksum = KX_TaskLogChecksum(&stranger);
    std::memcpy(region.data() + 112, &stranger, sizeof(stranger));
    Crash();
    ASSERT_EQ(KX_TaskLogFreeBase, 2u);
    KX_Element(device, 0, 0)->Flags |= KX_ELEMENT_FAILED;
    KX_Element(device, 0, 1)->Flags |= KX_ELEMENT_FAILED;

    ASSERT_EQ(Run(KX_FlushLogs, fx.GetIoc()), KX_STATUS_SUCCESS);

    EXPECT_NE(device->Activity, KX_TASK_STATUS_RUNNING);
    // The stop is asked for, but a Transform that does not run keeps its half-moved data and
    // its partner: only its log is given up.
    EXPECT_EQ(device->TaskKind, KX_TASK_TRANSFORM);
    EXPECT_NE(device->Partner, nullptr);
    EXPECT_EQ(device->TaskLog, nullptr);
    EXPECT_EQ(KX_TaskLogFreeBase, 0u);
    EXPECT_EQ(KX_TaskLogFreeCount, kEntries);
}

struct Choice {
    const char* name;
    // What the memory and disk copies hold.
    enum Copy { Same, Foreign, Empty, BadChecksum, AtEnd, Fresh } memory, disk;
    bool paused;
    bool managementResume;
    // What the restart did.
    bool started;
    uint32_t controlBits; // TaskControl & 0xA30 when started
    bool finished;        // the pair was completed
    bool givenUp;         // log freed, sector cleared, configuration to be written
    bool refusedEvent;
};

void PrintTo(const Choice& c, std::ostream* os)
{
    *os << c.name;
}

class RestartChoice : public TaskLogTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(RestartChoice, OfMemoryAndDiskLogs)
{
    const Choice& c = GetParam();
    RunningTask(8192, 8192, 1024);
    WriteLogs();
    const KX_TASK_LOG good = DiskRecord();
    auto make = [&](Choice::Copy copy) {
        KX_TASK_LOG r = good;
        switch (copy) {
        case Choice::Same:
            break;
        case Choice::Foreign:
            r.DeviceId = 0x999;
            r.Checksum = KX_TaskLogChecksum(&r);
            break;
        case Choice::Empty:
            r = {};
            break;
        case Choice::BadChecksum:
            r.Position += 128;
            break;
        case Choice::AtEnd:
            r.Marker = KX_TASK_LOG_MARKER_AT_END;
            r.Checksum = KX_TaskLogChecksum(&r);
            break;
        case Choice::Fresh:
            r.Marker = KX_TASK_LOG_MARKER_NONE;
            r.Position = r.NextRegionStart = 0;
            r.NextRegionSectors = 0;
            r.Checksum = KX_TaskLogChecksum(&r);
            break;
        }
        return r;
    };
    Crash();
    device->TaskLog = KX_GetTaskLog();
    const KX_TASK_LOG m = make(c.memory);
    *device->TaskLog = m;
    const KX_TASK_LOG d = make(c.disk);
    KX_PACKED_TASK_LOG packed;
    KX_ConvertTaskLogToDisk(&packed, &d);
    std::fill(sector.bytes.begin(), sector.bytes.end(), 0);
    std::memcpy(sector.bytes.data(), &packed, sizeof(packed));
    if (c.paused) {
        device->TaskControl |= KX_TASK_CONTROL_PAUSE;
    }
    KX_StartupRestartDone = c.managementResume ? 1 : 0;
    KX_TASK_LOG* entry = device->TaskLog;

    EXPECT_EQ(Run(KX_RestartTask, DeviceIoc()), KX_STATUS_SUCCESS);

    EXPECT_EQ(device->Activity == KX_TASK_STATUS_RUNNING, c.started);
    if (c.started) {
        ASSERT_NE(device->TransformStruct, nullptr);
        // A log with progress resumes; one with nothing recorded starts its region afresh.
        EXPECT_EQ(device->TransformStruct->Resumed, c.controlBits == 0xA20 ? 1u : 0u);
        EXPECT_EQ(device->TaskControl & KX_TASK_CONTROL_PAUSE, 0u);
        ASSERT_NE(device->TaskLog, nullptr);
        const KX_TASK_LOG& used =
            c.memory == Choice::Same || c.memory == Choice::Fresh || c.memory == Choice::AtEnd ? m
                                                                                               : d;
        EXPECT_EQ(uint64_t{device->TaskLog->DeviceId}, uint64_t{used.DeviceId});
        EXPECT_EQ(device->TaskPosition, used.Position);
        EXPECT_LE(device->TaskPosition, kPartnerCapacity);
    }
    if (c.paused && !c.managementResume) {
        EXPECT_EQ(device->TaskStatus, KX_TASK_STATUS_PAUSED);
        EXPECT_EQ(partner->TaskStatus, KX_TASK_STATUS_PAUSED);
    }
    const bool sectorErased =
        std::all_of(sector.bytes.begin(), sector.bytes.end(), [](uint8_t b) { return b == 0; });
    if (c.finished || c.givenUp) {
        EXPECT_TRUE(sectorErased);
        EXPECT_EQ(KX_ConfigWritePending, 1u);
    }
    if (c.givenUp) {
        EXPECT_EQ(device->TaskLog, nullptr);
        EXPECT_EQ(device->TaskControl, 0u);
        EXPECT_TRUE(KX_IsTaskLogOnFreeStack(entry, 0, 0)) << "the entry is free again";
    }
    bool refused = false;
    for (const auto& e : fx.events) {
        refused = refused || e.code == KX_EVENT_TASK_LOG_REFUSED;
    }
    EXPECT_EQ(refused, c.refusedEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartChoice,
    ::testing::Values(
        Choice{"Equal", Choice::Same, Choice::Same, false, false, true, 0xA20, false, false, false},
        // A foreign memory log gives way to a valid disk log, which becomes the entry.
        Choice{"ForeignMemory", Choice::Foreign, Choice::Same, false, false, true, 0xA20, false,
               false, false},
        Choice{"DamagedMemory", Choice::BadChecksum, Choice::Same, false, false, true, 0xA20, false,
               false, true},
        Choice{"MemoryOnly", Choice::Same, Choice::Empty, false, false, true, 0xA20, false, false,
               false},
        // Nothing recorded yet: the region starts afresh.
        Choice{"MarkerZero", Choice::Fresh, Choice::Empty, false, false, true, 0x210, false, false,
               false},
        // A finished task is recognised only when the copies differ.
        Choice{"AtEndDiffers", Choice::AtEnd, Choice::Empty, false, false, false, 0, true, false,
               false},
        Choice{"AtEndEqual", Choice::AtEnd, Choice::AtEnd, false, false, true, 0xA20, false, false,
               false},
        // A transform whose logs are both unusable is given up.
        Choice{"BothDamaged", Choice::BadChecksum, Choice::Foreign, false, false, false, 0, false,
               true, true},
        Choice{"BothForeign", Choice::Foreign, Choice::Empty, false, false, false, 0, false, true,
               false},
        // Found paused at start-up it stays paused; a management resume clears the pause.
        Choice{"PausedAtStartUp", Choice::Same, Choice::Same, true, false, false, 0, false, false,
               false},
        Choice{"PausedManagementResume", Choice::Same, Choice::Same, true, true, true, 0xA20, false,
               false, false}),
    [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.name); });

// The disk sector is outside input: whatever it holds, the restart never resumes from a record
// that fails its checks, never positions the task outside the pair, and never crashes.
TEST_F(Restart, MutatedDiskLogsNeverResumeFromGarbage)
{
    RunningTask(8192, 8192, 1024);
    WriteLogs();
    const std::vector<uint8_t> original = sector.bytes;
    std::mt19937 rng(20261219);
    uint32_t resumed = 0;
    uint32_t refused = 0;
    for (uint32_t round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        kxtest::ResetAdminDoubles();
        Crash();
        fx.events.clear();
        device->TaskKind = KX_TASK_TRANSFORM;
        // As the disk-log restart sets it up: an entry with nothing in it.
        device->TaskLog = KX_GetTaskLog();
        std::memset(device->TaskLog, 0, sizeof(KX_TASK_LOG));
        sector.bytes = original;
        const uint32_t flips = 1 + rng() % 4;
        for (uint32_t f = 0; f < flips; ++f) {
            const uint32_t at = rng() % 112;
            sector.bytes[at] =
                round % 3 == 0 ? uint8_t(rng()) : sector.bytes[at] ^ (1u << (rng() % 8));
        }
        KX_PACKED_TASK_LOG packed;
        std::memcpy(&packed, sector.bytes.data(), sizeof(packed));
        KX_TASK_LOG seen;
        KX_ConvertTaskLogFromDisk(&seen, &packed);
        const bool intact = std::memcmp(sector.bytes.data(), original.data(), 104) == 0;
        // The array refuses the start itself (its members are failed), so the choice is seen
        // in what the restart took from the record, not in a running task.
        KX_Element(device, 0, 0)->Flags |= KX_ELEMENT_FAILED;
        KX_Element(device, 0, 1)->Flags |= KX_ELEMENT_FAILED;
        device->TaskPosition = ~0ull;
        Run(KX_RestartTask, DeviceIoc());
        if (device->TaskPosition != ~0ull) {
            resumed += 1;
            EXPECT_TRUE(intact || KX_ValidateTaskLog(&seen) || KX_CheckTaskLogChecksum(&seen))
                << "resumed from a record that fails its checksum";
            EXPECT_LE(device->TaskPosition, kPartnerCapacity);
            EXPECT_LE(device->ProtectFirstSector, kPartnerCapacity);
        }
        for (const auto& e : fx.events) {
            refused += e.code == KX_EVENT_TASK_LOG_REFUSED ? 1 : 0;
        }
        device->TaskControl = 0;
        if (device->TaskLog != nullptr) {
            KX_FreeTaskLog(device->TaskLog);
            device->TaskLog = nullptr;
        }
    }
    EXPECT_GT(resumed, 0u) << "flips outside the record leave it usable";
    EXPECT_GT(refused, 100u) << "damaged records were refused with an event";
}

// A record is taken only when what it positions lies inside the pair: up to the larger of the
// two capacities (here the partner's), every edge included and one past it refused, and only
// for the task kinds there are.
TEST_F(Restart, ARecordIsTakenUpToThePairsEndAndNotOnePast)
{
    struct Case {
        const char* name;
        void (*change)(KX_TASK_LOG&);
        bool taken;
    };
    constexpr uint64_t kEnd = kPartnerCapacity;
    static_assert(kPartnerCapacity > kCapacity);
    const Case cases[] = {
        {"as written", [](KX_TASK_LOG&) {}, true},
        {"position past the device, inside the partner",
         [](KX_TASK_LOG& r) { r.Position = kCapacity + 1; }, true},
        {"position at the pair's end", [](KX_TASK_LOG& r) { r.Position = kEnd; }, true},
        {"position one past the pair's end", [](KX_TASK_LOG& r) { r.Position = kEnd + 1; }, false},
        {"copy range ending at the pair's end",
         [](KX_TASK_LOG& r) {
             r.CopyRangeStart = kCapacity;
             r.CopyRangeSectors = kEnd - kCapacity;
         },
         true},
        {"copy range one past the pair's end",
         [](KX_TASK_LOG& r) {
             r.CopyRangeStart = kCapacity;
             r.CopyRangeSectors = kEnd - kCapacity + 1;
         },
         false},
        {"the last task kind", [](KX_TASK_LOG& r) { r.Kind = KX_TASK_ZERO; }, true},
        {"a kind past the last", [](KX_TASK_LOG& r) { r.Kind = KX_TASK_ZERO + 1; }, false},
    };
    RunningTask(8192, 8192, 1024);
    WriteLogs();
    const KX_TASK_LOG good = DiskRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::ResetAdminDoubles();
        Crash();
        fx.events.clear();
        device->TaskKind = KX_TASK_TRANSFORM;
        device->TaskLog = KX_GetTaskLog();
        std::memset(device->TaskLog, 0, sizeof(KX_TASK_LOG));
        KX_TASK_LOG r = good;
        c.change(r);
        r.Checksum = KX_TaskLogChecksum(&r);
        KX_PACKED_TASK_LOG packed;
        KX_ConvertTaskLogToDisk(&packed, &r);
        std::fill(sector.bytes.begin(), sector.bytes.end(), 0);
        std::memcpy(sector.bytes.data(), &packed, sizeof(packed));
        // The members are failed so nothing starts: what the restart took from the record is
        // seen in the position it set.
        KX_Element(device, 0, 0)->Flags |= KX_ELEMENT_FAILED;
        KX_Element(device, 0, 1)->Flags |= KX_ELEMENT_FAILED;
        device->TaskPosition = ~0ull;
        Run(KX_RestartTask, DeviceIoc());
        EXPECT_EQ(device->TaskPosition, c.taken ? r.Position : ~0ull);
        bool refused = false;
        for (const auto& e : fx.events) {
            refused = refused || e.code == KX_EVENT_TASK_LOG_REFUSED;
        }
        EXPECT_EQ(refused, !c.taken);
        device->TaskControl = 0;
        if (device->TaskLog != nullptr) {
            KX_FreeTaskLog(device->TaskLog);
            device->TaskLog = nullptr;
        }
    }
}

} // namespace
} // namespace tasklog_test

namespace tasklog_test {
namespace {

// A Restore resumes against its partner only when the partner has every member the device
// has, in the same slots, and holds at least one the device lacks; a device grown by one
// member (parity) or one span (mirror) is told apart.
TEST(ComparePartnerForRestore, Cases)
{
    kxtest::CoreFixture fx;
    struct Member {
        uint64_t id;
        uint32_t flags;
    };
    auto make = [](uint32_t level, uint32_t spans, uint32_t members,
                   const std::vector<Member>& slots) {
        KX_CORE_LOGICAL_DEVICE* d = KX_AllocLogicalDevice(spans, members, 1, 0);
        d->base_type = level;
        d->first_count = spans;
        d->second_count = members;
        d->ElementCount = spans * members;
        d->Capacity = 4096;
        KX_SetRaidClass(d);
        for (uint32_t i = 0; i < spans * members && i < slots.size(); ++i) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, i / members, i % members);
            e->Disk.DeviceID = slots[i].id;
            e->Disk.DeviceHandle = {uint16_t(slots[i].id & 0xFF), 1};
            e->Flags = slots[i].flags;
        }
        return d;
    };
    const uint32_t gone = KX_ELEMENT_FAILED;
    const struct {
        const char* name;
        uint32_t level, spans, members;
        std::vector<Member> device;
        uint32_t partnerSpans, partnerMembers;
        std::vector<Member> partner;
        uint32_t kind;
        uint32_t expected;
    } cases[] = {
        {"partner holds the missing member",
         KX_LEVEL_PARITY,
         1,
         3,
         {{1, 0}, {2, 0}, {0, gone}},
         1,
         3,
         {{1, 0}, {2, 0}, {3, 0}},
         KX_TASK_RESTORE,
         1},
        {"both lack it",
         KX_LEVEL_PARITY,
         1,
         3,
         {{1, 0}, {2, 0}, {0, gone}},
         1,
         3,
         {{1, 0}, {2, 0}, {0, gone}},
         KX_TASK_RESTORE,
         0},
        {"a usable member differs",
         KX_LEVEL_PARITY,
         1,
         3,
         {{1, 0}, {2, 0}, {0, gone}},
         1,
         3,
         {{1, 0}, {9, 0}, {3, 0}},
         KX_TASK_RESTORE,
         0},
        {"not a Restore",
         KX_LEVEL_PARITY,
         1,
         3,
         {{1, 0}, {2, 0}, {0, gone}},
         1,
         3,
         {{1, 0}, {2, 0}, {3, 0}},
         KX_TASK_CHECK,
         0},
        {"parity grew by a member",
         KX_LEVEL_PARITY,
         1,
         4,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
         1,
         3,
         {{1, 0}, {2, 0}, {3, 0}},
         KX_TASK_RESTORE,
         2},
        {"mirror grew by a span",
         KX_LEVEL_MIRROR,
         3,
         2,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}},
         2,
         2,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
         KX_TASK_RESTORE,
         2},
        {"mirror of one span grew",
         KX_LEVEL_MIRROR,
         2,
         2,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
         1,
         2,
         {{1, 0}, {2, 0}},
         KX_TASK_RESTORE,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KX_CORE_LOGICAL_DEVICE* device = make(c.level, c.spans, c.members, c.device);
        KX_CORE_LOGICAL_DEVICE* partner =
            make(c.level, c.partnerSpans, c.partnerMembers, c.partner);
        device->TaskKind = c.kind;
        device->Partner = partner;
        device->Id.DeviceHandle.Internal = 7;
        KX_LogicalDevices[7] = device;
        EXPECT_EQ(KX_ComparePartnerForRestore(7), c.expected);
        KX_LogicalDevices[7] = nullptr;
        KX_FREE(device);
        KX_FREE(partner);
    }
    EXPECT_EQ(KX_ComparePartnerForRestore(7), 0u) << "no device";
}

} // namespace
} // namespace tasklog_test
