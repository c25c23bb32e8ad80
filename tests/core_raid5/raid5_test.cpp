// RAID5 and RAID50 through the I/O entry: random reads and writes of every size and alignment
// against a flat copy of the logical data and a parity layout model written from the routing
// rules; members absent from the start or failing under I/O, medium errors, double failures
// and aborted copies.

#include <algorithm>
#include <cstring>

#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_parity.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

using iotest::ModelParityPlace;
using iotest::ParityPlace;

struct Raid5Case {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
    bool critical;   // a CRITICAL array reads across units through the stripe read
    bool cpuEngines; // the processor's own copy engine: a full stripe is copied in one pass
};

void PrintTo(const Raid5Case& c, std::ostream* os)
{
    *os << c.name;
}

class Raid5 : public iotest::IoTest {
  protected:
    Raid5() : IoTest({.iocs = 400, .buffers = 80})
    {
        fx.services.ConfigWritesEnabled = 0;
        fx.services.XorList = KX_OsXorList;
    }
    ~Raid5() override
    {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }

    KX_CORE_LOGICAL_DEVICE* Build(uint32_t members, uint32_t spans, uint32_t sectorSize)
    {
        shape = {KX_LEVEL_PARITY, spans, members,
                 sectorSize,      {},    sectorSize == 4096 ? 512u : 2048u};
        device = MakeArray(shape);
        // The whole parity layout: every member row of data, spans x (N - 1) units a row.
        const uint64_t u = sectorSize == 4096 ? 16 : 128;
        device->Capacity = shape.elementSectors / u * u * (members - 1) * spans;
        ReserveSplitChildren(100);
        reference.assign(device->Capacity * sectorSize, 0);
        ss = sectorSize;
        return device;
    }

    // A fresh array written whole, stripe by stripe, so that every row's parity is known.
    void BuildFilled(uint32_t members, uint32_t spans, uint32_t sectorSize)
    {
        Build(members, spans, sectorSize);
        const uint64_t stripe = (members - 1) * (sectorSize == 4096 ? 16 : 128);
        for (uint64_t lba = 0; lba < device->Capacity; lba += stripe) {
            ASSERT_EQ(Run(Write(lba, static_cast<uint32_t>(stripe))), KX_STATUS_SUCCESS);
        }
    }

    // Ends one case of a table and readies the fixture for the next array.
    void NextCase()
    {
        Done();
        NextArray();
    }

    struct BadSector {
        uint32_t column;
        uint32_t sector; // within the unit
    };
    struct TwoBadCase {
        const char* name;
        BadSector first;
        BadSector second;
        bool lost; // one sector bad on both: the write fails, nothing written
    };
    // A write of `count` sectors at `lba` over row 0 of a RAID5 of `members` filled members,
    // each case with two bad sectors that heal when written: each sector bad on one member is
    // rebuilt and rewritten once and the write lands; a sector bad on two fails it with
    // `lostStatus`.
    void WriteOverTwoMediumErrors(uint32_t members, uint64_t lba, uint32_t count,
                                  uint32_t lostStatus, const std::vector<TwoBadCase>& cases)
    {
        for (const TwoBadCase& c : cases) {
            SCOPED_TRACE(c.name);
            BuildFilled(members, 1, 512);
            if (HasFatalFailure()) {
                return;
            }
            fx.events.clear();
            for (const BadSector& b : {c.first, c.second}) {
                Member(0, b.column).healOnWrite = true;
                Member(0, b.column)
                    .InjectError(Element(0, b.column)->DataStart + b.sector, 1,
                                 KX_STATUS_MEDIUM_ERROR);
            }
            const std::vector<uint8_t> before = reference;
            HostRequest* write = Write(lba, count, !c.lost);
            const uint32_t status = Run(write);
            uint32_t rewrites = 0;
            for (const auto& event : fx.events) {
                rewrites += event.code == 1130 ? 1 : 0;
                EXPECT_NE(event.code, KX_EVENT_CACHE_DATA_LOST);
            }
            if (c.lost) {
                EXPECT_EQ(status, lostStatus);
                EXPECT_EQ(rewrites, 0u) << "nothing could be rebuilt";
                EXPECT_EQ(reference, before);
                // Nothing was written: the members still hold the stripe as it was.
                CheckMembers();
            } else {
                EXPECT_EQ(status, KX_STATUS_SUCCESS);
                EXPECT_EQ(rewrites, 2u) << "each bad sector rewritten once";
                for (const BadSector& b : {c.first, c.second}) {
                    EXPECT_TRUE(Member(0, b.column).errors.empty()) << "column " << b.column;
                    EXPECT_EQ(Element(0, b.column)->Flags & KX_ELEMENT_FAILED, 0u);
                }
                HostRequest* read = Read(0, (members - 1) * 128);
                ASSERT_EQ(Run(read), KX_STATUS_SUCCESS);
                EXPECT_TRUE(ReadsBack(read));
                CheckMembers();
            }
            if (HasFatalFailure()) {
                return;
            }
            for (const BadSector& b : {c.first, c.second}) {
                Member(0, b.column).errors.clear();
                Member(0, b.column).healOnWrite = false;
            }
            NextCase();
        }
    }

    // Ends a case whose member failure was marked: the commit, the events and the physical
    // records it left go with it.
    void NextFailureCase()
    {
        KX_ErrorCommitPending[3] = 0;
        NextCase();
        fx.events.clear();
        memberRecords.clear();
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }

    // Physical records and the commit block, so that a member failure can be marked.
    void PrepareMemberErrors()
    {
        AddMemberRecords();
        ReserveCommitBlock();
    }

    void ReturnCommitBlock()
    {
        if (commitBlock != nullptr) {
            ASSERT_EQ(KX_ErrorCommitIoc, commitBlock);
            KX_FreeIoc(commitBlock);
            KX_ErrorCommitIoc = nullptr;
            commitBlock = nullptr;
        }
    }

    uint32_t Flag4k() const
    {
        return ss == 4096 ? KX_IOC_FLAG_4K : 0;
    }

    HostRequest* Write(uint64_t lba, uint32_t count, bool keep = true)
    {
        HostRequest* request =
            NewRequest(3, KX_IOC_FLAG_WRITE | Flag4k(), lba, count, entrySizes[random() % 6]);
        // Through a plain pointer: a debug build pays for every smart-pointer step.
        uint8_t* const bytes = request->data->data();
        const uint32_t size = request->data->size();
        for (uint32_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<uint8_t>(random());
        }
        if (keep) {
            std::memcpy(&reference[lba * ss], request->data->data(), uint64_t{count} * ss);
        }
        return request;
    }

    // Moves the request's host data into pieces of odd lengths at odd addresses, none of which
    // continues the one before in memory, chained as the host's list.
    void ScatterHostData(HostRequest* request)
    {
        static const uint32_t lengths[] = {1000, 24, 4608, 3001, 512, 77, 16384, 9000, 1};
        const uint8_t* data = request->data->data();
        const uint32_t bytes = request->data->size();
        KX_SG_CHUNK* chunk = &request->ioc->Chunk;
        std::memset(chunk->Entry, 0, sizeof(chunk->Entry));
        chunk->EntryCount = 0;
        chunk->pNext = nullptr;
        uint32_t index = 0;
        for (uint32_t at = 0, i = 0; at < bytes; ++i) {
            const uint32_t length = std::min(lengths[i % 9], bytes - at);
            if (index == KX_SG_CHUNK_ENTRIES) {
                scatteredChunks.push_back(std::make_unique<KX_SG_CHUNK>());
                KX_SG_CHUNK* next = scatteredChunks.back().get();
                std::memset(next, 0, sizeof(*next));
                next->MemoryId = chunk->MemoryId;
                chunk->pNext = next;
                chunk = next;
                index = 0;
            }
            // A gap of 64 bytes and an odd start keep every piece apart from the last.
            scatteredPieces.push_back(std::make_unique<uint8_t[]>(length + 64 + 63));
            uint8_t* piece = scatteredPieces.back().get() + 1 + (i * 14) % 63;
            std::memcpy(piece, data + at, length);
            chunk->Entry[index].Address = reinterpret_cast<uintptr_t>(piece);
            chunk->Entry[index].Length = length;
            index += 1;
            chunk->EntryCount = static_cast<uint8_t>(index);
            at += length;
        }
        request->ioc->pCurrentChunk = &request->ioc->Chunk;
        request->ioc->ChunkIndex = 0;
        request->ioc->ChunkOffset = 0;
    }

    HostRequest* Read(uint64_t lba, uint32_t count)
    {
        return NewRequest(3, KX_IOC_FLAG_READ | Flag4k(), lba, count, entrySizes[random() % 6]);
    }

    uint32_t Run(HostRequest* request)
    {
        Issue(request);
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        return request->status;
    }

    bool ReadsBack(HostRequest* read)
    {
        return std::memcmp(read->data->data(), &reference[read->ioc->Lba * ss],
                           uint64_t{read->ioc->SectorCount} * ss) == 0;
    }

    void CheckMembers(int missingColumn = -1, uint32_t missingSpan = 0)
    {
        CheckParityMembers(shape, 3, device->Capacity, reference, missingColumn, missingSpan);
    }

    // One random batch of non-overlapping reads and writes; every read checked.
    void RandomBatch(bool expectSuccess = true)
    {
        const uint64_t u = ss == 4096 ? 16 : 128;
        std::vector<HostRequest*> batch;
        iotest::DrawParityBatch(random, device->Capacity, u, (shape.members - 1) * u, 3,
                                [&](uint64_t lba, uint32_t sectors, bool write) {
                                    batch.push_back(write ? Write(lba, sectors)
                                                          : Read(lba, sectors));
                                });
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        for (HostRequest* request : batch) {
            ASSERT_EQ(request->completions, 1u);
            if (!expectSuccess) {
                continue;
            }
            ASSERT_EQ(request->status, KX_STATUS_SUCCESS)
                << "LBA " << request->ioc->Lba << " count " << request->ioc->SectorCount;
            if ((request->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                ASSERT_TRUE(ReadsBack(request))
                    << "read of " << request->ioc->SectorCount << " at " << request->ioc->Lba;
            }
        }
    }

    // Plants a line of the array whose sectors [first, first + count) (inside one 16 KB piece)
    // are dirty with new data, also put in the flat copy: parity arrays take no cached writes
    // yet, so a dirty line of theirs is made by hand.
    KX_CACHE_TAG* PlantDirtyLine(uint64_t line, uint32_t first, uint32_t count)
    {
        static bool granted;
        granted = false;
        KX_IOC* w = KX_GetIoc(nullptr);
        w->DeviceKey.Internal = 3;
        w->DeviceKey.Route = 0;
        w->pLogicalDevice = device;
        w->WorkLba = line;
        w->SectorCount = static_cast<uint32_t>(ss == 4096 ? 16 : 128);
        w->Flags = KX_IOC_FLAG_WRITE | Flag4k();
        w->CachePolicy = KX_CACHE_POLICY_CACHED;
        w->Callback = [](KX_IOC*) { granted = true; };
        KX_LockCacheTag(w);
        RunUntilIdle();
        KX_CACHE_TAG* tag = w->pTag;
        if (!granted || tag == nullptr) {
            return nullptr;
        }
        w->Chunk.EntryCount = 0;
        w->Chunk.pNext = nullptr;
        KX_FillBufferList(&w->Chunk, 4, 0);
        for (uint32_t i = 0; i < 4; ++i) {
            tag->Image.Buffer[i] = w->Chunk.Entry[i].Address;
            w->Chunk.Entry[i].Address = 0;
        }
        const uint32_t perPiece = ss == 4096 ? 4 : 32;
        const uint32_t sub = (first % (perPiece * 4)) / perPiece;
        uint8_t* piece = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tag->Image.Buffer[sub]));
        const uint32_t at = first % perPiece * ss;
        for (uint32_t b = at; b < at + count * ss; ++b) {
            piece[b] = static_cast<uint8_t>(random());
        }
        std::memcpy(&reference[(line + first) * ss], piece + at, uint64_t{count} * ss);
        const uint32_t bitsPerSector = ss == 4096 ? 8 : 1;
        const uint32_t bits = count * bitsPerSector >= 32
                                  ? 0xFFFFFFFFu
                                  : ((1u << (count * bitsPerSector)) - 1)
                                        << (first % perPiece * bitsPerSector);
        tag->Image.DirtyMask[sub] = bits;
        tag->ValidMask[sub] = bits;
        KX_UnlockCacheTag(w);
        KX_AddTagToDirtyLru(tag);
        KX_FreeIoc(w);
        return tag;
    }

    // The line goes before the leak check: the parity flush that would write it is not here.
    static void DropLine(KX_CACHE_TAG* tag)
    {
        KX_RemoveTagFromLru(tag);
        KX_ReleaseTagBuffers(tag);
        KX_UnhashTag(tag);
        KX_FreeTag(tag);
    }

    void SetDelays(bool deferred)
    {
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = deferred ? 1 + random() % 3 : 0;
        }
    }

    void Done()
    {
        ReturnCommitBlock();
        Finish();
    }

    ArrayShape shape{};
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    std::vector<uint8_t> reference;
    uint32_t ss = 512;
    std::mt19937 random{5};
    std::vector<std::unique_ptr<KX_SG_CHUNK>> scatteredChunks;
    std::vector<std::unique_ptr<uint8_t[]>> scatteredPieces;
    const uint32_t entrySizes[6] = {512, 4096, 4608, 16384, 65536, 1u << 20};
};

class Raid5Layout : public Raid5, public ::testing::WithParamInterface<Raid5Case> {};

TEST_P(Raid5Layout, RandomIoKeepsParityAndMatchesTheFlatCopy)
{
    const Raid5Case& c = GetParam();
    Build(c.members, c.spans, c.sectorSize);
    if (c.critical) {
        device->State = KX_LD_STATE_CRITICAL;
    }
    if (c.cpuEngines) {
        fx.services.MemMoveList = KX_OsMemMoveList;
    }
    random.seed(c.members * 7 + c.spans * 131 + c.sectorSize);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        SetDelays(round % 3 != 0);
        RandomBatch();
        if (HasFatalFailure()) {
            return;
        }
    }
    CheckMembers();
    Done();
}

INSTANTIATE_TEST_SUITE_P(Shapes, Raid5Layout,
                         ::testing::Values(Raid5Case{"N3", 3, 1, 512, false, false},
                                           Raid5Case{"N4_Stripe", 4, 1, 512, true, false},
                                           Raid5Case{"N5_4K", 5, 1, 4096, false, false},
                                           Raid5Case{"N6_4K_Stripe", 6, 1, 4096, true, false},
                                           Raid5Case{"N16", 16, 1, 512, true, false},
                                           Raid5Case{"Raid50_2x3", 3, 2, 512, true, false},
                                           Raid5Case{"Raid50_3x4_4K", 4, 3, 4096, false, false},
                                           Raid5Case{"N4_CpuEngines", 4, 1, 512, false, true},
                                           Raid5Case{"N16_4K_CpuEngines", 16, 1, 4096, false, true},
                                           Raid5Case{"Raid50_2x5_CpuEngines", 5, 2, 512, true,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Full stripes written from host memory in pieces of odd lengths at odd addresses, on the
// processor's own engines, under every XOR kernel family: every row's parity, recomputed from
// the members, is the XOR of its data and every sector lies where the layout puts it.
class Raid5Scattered : public Raid5, public ::testing::WithParamInterface<Raid5Case> {};

TEST_P(Raid5Scattered, FullStripesFromScatteredHostMemoryKeepParity)
{
    const Raid5Case& c = GetParam();
    BuildFilled(c.members, c.spans, c.sectorSize);
    if (HasFatalFailure()) {
        return;
    }
    fx.services.MemMoveList = KX_OsMemMoveList;
    const uint64_t stripe = (c.members - 1) * (c.sectorSize == 4096 ? 16 : 128);
    const uint64_t stripes = device->Capacity / stripe;
    for (uint32_t kernel : {KX_XOR_KERNEL_SSE2, KX_XOR_KERNEL_AVX2, KX_XOR_KERNEL_AVX512}) {
        if (!KX_XorSelectKernel(kernel)) {
            continue;
        }
        SCOPED_TRACE(KX_XorKernelName(kernel));
        for (int w = 0; w < 6; ++w) {
            const uint64_t count = std::min<uint64_t>(1 + random() % 3, stripes) * stripe;
            const uint64_t lba = random() % (stripes - count / stripe + 1) * stripe;
            HostRequest* write = Write(lba, static_cast<uint32_t>(count));
            ScatterHostData(write);
            EXPECT_EQ(Run(write), KX_STATUS_SUCCESS) << "LBA " << lba << " count " << count;
        }
        CheckMembers();
        if (HasFatalFailure()) {
            break;
        }
    }
    KX_XorSelectKernel(KX_XOR_KERNEL_AUTO);
    Done();
}

INSTANTIATE_TEST_SUITE_P(Shapes, Raid5Scattered,
                         ::testing::Values(Raid5Case{"N3", 3, 1, 512, false, true},
                                           Raid5Case{"N4", 4, 1, 512, false, true},
                                           Raid5Case{"N8_4K", 8, 1, 4096, false, true},
                                           Raid5Case{"N16", 16, 1, 512, false, true},
                                           Raid5Case{"Raid50_2x4", 4, 2, 512, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host copy that fails ends the full-stripe write unwritten and reports the failure, never
// success: the members keep the old stripe and its parity. With a platform's own copy service
// the failure is that service's status; on the processor's engines it is a host list that ends
// before the request.
TEST_F(Raid5, AFailedHostCopyWritesNothingAndFails)
{
    static KX_OS_IOC_SERVICE real;
    static uint32_t calls;
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    real = fx.services.MemMoveList;
    calls = 0;
    fx.services.MemMoveList = [](KX_IOC* ioc) {
        calls += 1;
        if (calls == 2) {
            ioc->Status = KX_STATUS_ERROR;
            ioc->Callback(ioc);
            return;
        }
        real(ioc);
    };
    EXPECT_EQ(Run(Write(384, 384, false)), KX_STATUS_ERROR);
    fx.services.MemMoveList = real;
    CheckMembers();
    if (HasFatalFailure()) {
        return;
    }
    NextCase();

    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    fx.services.MemMoveList = KX_OsMemMoveList;
    HostRequest* write = Write(384, 384, false);
    ScatterHostData(write);
    // The list ends one sector before the request does.
    KX_SG_CHUNK* last = &write->ioc->Chunk;
    while (last->pNext != nullptr) {
        last = last->pNext;
    }
    KX_SG_ENTRY* entry = &last->Entry[last->EntryCount - 1];
    ASSERT_GT(entry->Length, 512u);
    entry->Length -= 512;
    EXPECT_EQ(Run(write), KX_STATUS_BUFFER_TOO_SMALL);
    CheckMembers();
    Done();
}

// ---------------------------------------------------------------------------------------
// Degraded arrays

struct DegradedCase {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
};

void PrintTo(const DegradedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Raid5Degraded : public Raid5, public ::testing::WithParamInterface<DegradedCase> {};

// Each member in turn is missing from the start: reads rebuild its units, writes keep the
// survivors and the parity such that its data, rebuilt from them, matches the flat copy.
TEST_P(Raid5Degraded, EachMemberAbsentFromTheStart)
{
    const DegradedCase& c = GetParam();
    for (uint32_t missing = 0; missing < c.members; ++missing) {
        SCOPED_TRACE(missing);
        Build(c.members, c.spans, c.sectorSize);
        random.seed(missing * 17 + c.members);
        // Fill the array while whole, then lose the member.
        for (uint64_t lba = 0; lba < device->Capacity; lba += 4096 / ss * 64) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(4096 / ss * 64, device->Capacity - lba));
            ASSERT_EQ(Run(Write(lba, n)), KX_STATUS_SUCCESS);
        }
        const uint32_t span = c.spans - 1;
        Element(span, missing)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
        device->State = KX_LD_STATE_CRITICAL;
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(round);
            SetDelays(round % 2 != 0);
            RandomBatch();
            if (HasFatalFailure()) {
                return;
            }
        }
        // Every sector reads back, the missing member's rebuilt.
        for (uint64_t lba = 0; lba < device->Capacity; lba += 300) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(300, device->Capacity - lba));
            HostRequest* read = Read(lba, n);
            ASSERT_EQ(Run(read), KX_STATUS_SUCCESS) << lba;
            ASSERT_TRUE(ReadsBack(read)) << lba;
        }
        CheckMembers(static_cast<int>(missing), span);
        if (HasFatalFailure()) {
            return;
        }
        NextCase();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Raid5Degraded,
                         ::testing::Values(DegradedCase{"N3", 3, 1, 512},
                                           DegradedCase{"N4_4K", 4, 1, 4096},
                                           DegradedCase{"N5", 5, 1, 512},
                                           DegradedCase{"Raid50_2x4", 4, 2, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member that fails under a running batch: every request still completes, the element is
// marked, and what was acknowledged is on the survivors and their parity.
TEST_F(Raid5, AMemberFailingMidRunLosesNoAcknowledgedWrite)
{
    Build(4, 1, 512);
    PrepareMemberErrors();
    for (int round = 0; round < 6; ++round) {
        SetDelays(true);
        RandomBatch();
    }
    // The disk goes away with a batch in flight; writes that ended in success must hold.
    SetDelays(true);
    Member(0, 2).SetOffline();
    std::vector<HostRequest*> batch;
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint64_t lba = (i * 997) % (device->Capacity - 700);
        batch.push_back(Write(lba, 200 + 90 * i));
    }
    for (HostRequest* request : batch) {
        Issue(request);
    }
    RunUntilIdle();
    for (HostRequest* request : batch) {
        EXPECT_EQ(request->completions, 1u);
        EXPECT_EQ(request->status, KX_STATUS_SUCCESS)
            << "one failed member is carried by parity " << request->ioc->Lba << " "
            << request->ioc->SectorCount;
    }
    EXPECT_NE(Element(0, 2)->Flags & KX_ELEMENT_FAILED, 0u);
    EXPECT_EQ(device->State, KX_LD_STATE_CRITICAL);
    for (int round = 0; round < 6; ++round) {
        SetDelays(round % 2 == 0);
        RandomBatch();
        if (HasFatalFailure()) {
            return;
        }
    }
    for (uint64_t lba = 0; lba < device->Capacity; lba += 500) {
        HostRequest* read =
            Read(lba, static_cast<uint32_t>(std::min<uint64_t>(500, device->Capacity - lba)));
        ASSERT_EQ(Run(read), KX_STATUS_SUCCESS);
        ASSERT_TRUE(ReadsBack(read)) << lba;
    }
    CheckMembers(2, 0);
    Done();
}

// A write that reached the span without a failed member ends only once that failure is
// committed: a crash before the commit would bring the member back as current, with what it
// held before the write. Each write machine in turn: the full-stripe write, the
// read-modify-write and the unit-by-unit partial write, each writing past member 2.
TEST_F(Raid5, AWriteAMemberMissedEndsOnlyOnceItsFailureIsCommitted)
{
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
    };
    // Row 0: parity on column 0, data units on columns 1, 2, 3; row 1's parity on column 1.
    const Case cases[] = {
        {"full stripe", 384, 384},
        {"read-modify-write", 100, 100},
        {"partial", 130, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, 512);
        if (HasFatalFailure()) {
            return;
        }
        // Records, but no commit block yet: the failure stays uncommitted.
        AddMemberRecords();
        Member(0, 2).SetOffline();
        HostRequest* write = Write(c.lba, c.count);
        Issue(write);
        RunUntilIdle();
        EXPECT_EQ(Element(0, 2)->Flags, KX_ELEMENT_FAILED) << "failed, not yet committed";
        EXPECT_EQ(write->completions, 0u) << "the write waits for the commit";

        ReserveCommitBlock();
        KX_ErrorCommitNext(commitBlock);
        RunUntilIdle();
        EXPECT_EQ(Element(0, 2)->Flags, KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED);
        EXPECT_EQ(write->completions, 1u);
        EXPECT_EQ(write->status, KX_STATUS_SUCCESS) << "one missing member is carried by parity";
        HostRequest* read = Read(c.lba, c.count);
        ASSERT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read));
        CheckMembers(2, 0);
        if (HasFatalFailure()) {
            return;
        }
        Member(0, 2).errors.clear();
        NextFailureCase();
    }
}

// A second member lost in the span: reads that need it and writes to its stripes fail with a
// clear status, nothing hangs or leaks; stripes untouched by the lost data still read.
TEST_F(Raid5, ASecondFailureFailsCleanly)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    Element(0, 3)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    device->State = KX_LD_STATE_CRITICAL;
    struct Probe {
        uint64_t lba;
        uint32_t count;
        bool write;
    };
    // Row 0: parity on column 0, data units on columns 1, 2, 3.
    const Probe probes[] = {
        {0, 8, false},     // unit on column 1: rebuild needs column 3
        {128, 8, false},   // unit on column 2 is present
        {100, 100, false}, // crosses two units, both lost or needing the other
        {0, 384, true},    // full stripe with two members gone
        {5, 4, true},      // partial write into a lost unit: its old data cannot be rebuilt
        {300, 4, true},    // the same into the other lost unit
        {100, 200, false}, // the stripe read over both lost units
        {0, 384, false},   // the whole stripe read
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.lba);
        HostRequest* r = p.write ? Write(p.lba, p.count, false) : Read(p.lba, p.count);
        const size_t issued = fx.busIssues.size();
        const uint32_t status = Run(r);
        if (!p.write && p.lba == 128) {
            EXPECT_EQ(status, KX_STATUS_SUCCESS);
            EXPECT_TRUE(ReadsBack(r));
        } else if (!p.write && p.count > 128) {
            // Two of the units it reads are lost: the read says so at once, with no member
            // read for a rebuild that cannot succeed.
            EXPECT_EQ(status, KX_STATUS_UNRECOVERABLE);
            EXPECT_EQ(fx.busIssues.size(), issued);
        } else {
            EXPECT_NE(status, KX_STATUS_SUCCESS);
        }
    }
    Done();
}

// A member that refuses the write itself (its reads went well): one refusal is carried by the
// parity and the write reads back; a second one in the same stripe loses the write, which must
// then fail, on every write machine. Row 0: parity on column 0, units 0, 1, 2 on columns 1, 2, 3.
TEST_F(Raid5, AWriteTwoMembersRefuseFailsAndOneRefusalIsCarried)
{
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
        std::vector<uint32_t> refusing; // columns whose writes fail
        bool succeeds;
    };
    const Case cases[] = {
        {"partial, data member", 130, 8, {2}, true},
        {"partial, parity member", 130, 8, {0}, true},
        {"partial, data and parity", 130, 8, {0, 2}, false},
        {"read-modify-write, one unit", 100, 100, {1}, true},
        {"read-modify-write, both units", 100, 100, {1, 2}, false},
        {"read-modify-write, unit and parity", 100, 100, {2, 0}, false},
        {"full stripe, one unit", 0, 384, {3}, true},
        {"full stripe, two units", 0, 384, {1, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, 512);
        if (HasFatalFailure()) {
            return;
        }
        PrepareMemberErrors();
        std::vector<uint16_t> refusing;
        for (uint32_t column : c.refusing) {
            refusing.push_back(Member(0, column).device);
        }
        fx.onIssue = [&](const kxtest::BusIssue& issue) {
            if ((issue.flags & KX_IOC_FLAG_WRITE) == 0 ||
                std::find(refusing.begin(), refusing.end(), issue.device) == refusing.end()) {
                return;
            }
            fx.Disk(issue.device)->InjectError(issue.lba, issue.sectors, KX_STATUS_IO_ERROR);
        };
        const std::vector<uint8_t> before = reference;
        HostRequest* write = Write(c.lba, c.count, c.succeeds);
        const uint32_t status = Run(write);
        fx.onIssue = nullptr;
        if (c.succeeds) {
            EXPECT_EQ(status, KX_STATUS_SUCCESS) << "one refusing member is carried by parity";
            EXPECT_NE(Element(0, c.refusing[0])->Flags & KX_ELEMENT_FAILED, 0u);
            HostRequest* read = Read(c.lba, c.count);
            ASSERT_EQ(Run(read), KX_STATUS_SUCCESS);
            EXPECT_TRUE(ReadsBack(read));
        } else {
            EXPECT_NE(status, KX_STATUS_SUCCESS) << "two refusals in one stripe lose the write";
        }
        for (uint32_t column : c.refusing) {
            Member(0, column).errors.clear();
        }
        NextFailureCase();
    }
}

// Writes inside one unit through the read-modify-write (an array that reconstructs its
// writes): the machine reads and writes only the 16 KB pieces the write touches, rounded out
// at both ends, so a write ending one sector into a piece still carries that piece, and one
// ending at the unit's end takes no more than its own pieces. Row 0: parity on column 0.
TEST_F(Raid5, AWriteInsideOneUnitMovesExactlyItsPieces)
{
    struct Case {
        uint64_t lba;
        uint32_t count;
        uint32_t window; // sectors of the parity write: the pieces the write touches
    };
    const Case cases[] = {
        {0, 33, 64},    // one sector into the second piece
        {1, 31, 32},    // ends exactly at the first piece's end
        {31, 2, 64},    // across the first piece's end
        {127, 1, 32},   // the unit's last sector
        {100, 28, 32},  // ends exactly at the unit's end, inside the last piece
        {64, 64, 64},   // the unit's second half, ending at its end
        {0, 128, 128},  // the whole unit
        {250, 6, 32},   // the second unit's last piece, ending at its end
        {257, 127, 128} // the third unit, from its second sector to its end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << "+" << c.count);
        BuildFilled(4, 1, 512);
        if (HasFatalFailure()) {
            return;
        }
        device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
        const uint16_t parityDisk = Member(0, 0).device;
        fx.busIssues.clear();
        ASSERT_EQ(Run(Write(c.lba, c.count)), KX_STATUS_SUCCESS);
        uint32_t parityWritten = 0;
        for (const kxtest::BusIssue& issue : fx.busIssues) {
            if (issue.device == parityDisk && (issue.flags & KX_IOC_FLAG_WRITE) != 0) {
                parityWritten += issue.sectors;
            }
        }
        EXPECT_EQ(parityWritten, c.window);
        // The neighbours of the window read back too.
        const uint64_t from = c.lba - c.lba % 128;
        HostRequest* read = Read(from, 128);
        ASSERT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read));
        CheckMembers();
        if (HasFatalFailure()) {
            return;
        }
        NextCase();
    }
}

// ---------------------------------------------------------------------------------------
// Medium errors

// A read-modify-write whose reads meet medium errors on two members: the stripe is repaired
// sector by sector before the merge. Sectors bad on one member each are rebuilt, rewritten
// (events 1130 and 1052) and the write lands; a sector bad on two members fails the write
// with 80 and nothing written. Write 100..199 on row 0 (parity on column 0; units 0, 1, 2 on
// columns 1, 2, 3): the window is whole units, units 0, 1 and 2 are read, the parity not.
TEST_F(Raid5, AReadModifyWriteRepairsMediumErrorsOnTwoMembers)
{
    WriteOverTwoMediumErrors(
        4, 100, 100, KX_STATUS_UNRECOVERABLE,
        {
            {"two unread units", {1, 50}, {3, 10}, false},
            {"an unread unit and the old parity under its rebuild", {3, 10}, {0, 20}, false},
            {"a unit the write covers in part and an unread one", {2, 90}, {3, 7}, false},
            {"one sector on two units", {1, 10}, {3, 10}, true},
        });
}

// A write inside one unit whose old data or old parity is unreadable rebuilds it from the other
// unit; when that read meets a medium error too, the rebuild is repaired sector by sector. A
// sector bad on both fails the write with 25 and nothing written: parity computed over it
// would later rebuild whatever the buffer held as good data. Write 10..29 on row 0 of three members
// (parity on column 0, the unit on column 1, the other unit on column 2).
TEST_F(Raid5, AWriteInsideOneUnitRepairsItsRebuildSectorBySector)
{
    WriteOverTwoMediumErrors(
        3, 10, 20, KX_STATUS_IO_ERROR,
        {
            {"the old parity and the other unit, other sectors", {0, 12}, {2, 20}, false},
            {"the old data and the other unit, other sectors", {1, 25}, {2, 11}, false},
            {"the old parity and the other unit, one sector", {0, 15}, {2, 15}, true},
            {"the old data and the other unit, one sector", {1, 15}, {2, 15}, true},
        });
}

// A medium error on one member: the read returns the right data, rebuilt from parity, and the
// rebuilt unit is written over the bad sectors (the drive reallocates them).
TEST_F(Raid5, MediumErrorsAreRepairedFromParity)
{
    struct Case {
        const char* name;
        bool critical; // the read crosses units through the stripe read
        uint64_t lba;
        uint32_t count;
    };
    const Case cases[] = {
        {"inside one unit", false, 140, 20},
        {"across units, stripe read", true, 100, 100},
        {"single sector", false, 140, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, 512);
        if (HasFatalFailure()) {
            return;
        }
        if (c.critical) {
            device->State = KX_LD_STATE_CRITICAL;
        }
        // Logical 128.. lies on row 0's data column 1: member column 2.
        kxtest::FakeDisk& bad = Member(0, 2);
        bad.healOnWrite = true;
        // Inside the 16 KB piece the reads touch: the rebuilt piece is written over it.
        bad.InjectError(Element(0, 2)->DataStart + 5, 25, KX_STATUS_MEDIUM_ERROR);
        HostRequest* read = Read(c.lba, c.count);
        EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read));
        EXPECT_TRUE(bad.errors.empty()) << "the bad sectors were rewritten";
        EXPECT_EQ(Element(0, 2)->Flags & KX_ELEMENT_FAILED, 0u)
            << "a medium error is no member failure";
        CheckMembers();
        NextCase();
    }
}

// A write whose old data has a medium error: the unit is rebuilt, the parity stays right.
TEST_F(Raid5, AWriteOverAMediumErrorKeepsParity)
{
    BuildFilled(3, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    // Row 0: parity on column 0, unit 0 on column 1, unit 1 on column 2. Unit 1 has the error;
    // the write goes to unit 0 and must read unit 1 for the parity.
    kxtest::FakeDisk& bad = Member(0, 2);
    bad.healOnWrite = true;
    bad.InjectError(Element(0, 2)->DataStart + 40, 2, KX_STATUS_MEDIUM_ERROR);
    for (const auto& w : {std::pair<uint64_t, uint32_t>{10, 50}, {0, 128}, {100, 60}}) {
        EXPECT_EQ(Run(Write(w.first, w.second)), KX_STATUS_SUCCESS);
    }
    CheckMembers();
    Done();
}

// ---------------------------------------------------------------------------------------
// Aborts

// A copy of host data that ends with 58 aborts the stripe before any member is written, so the
// members and their parity still hold what was there before.
TEST_F(Raid5, AnAbortedCopyWritesNothing)
{
    static uint32_t abortAt;
    static uint32_t calls;
    static KX_OS_IOC_SERVICE real;
    // Host copies of each write: a full stripe has three, the read-modify-writes one and two.
    for (const auto& [count, copies] : {std::pair<uint32_t, uint32_t>{384, 3}, {20, 1}, {200, 2}}) {
        for (uint32_t at = 1; at <= copies; ++at) {
            SCOPED_TRACE(count);
            SCOPED_TRACE(at);
            BuildFilled(4, 1, 512);
            if (HasFatalFailure()) {
                return;
            }
            real = fx.services.MemMoveList;
            calls = 0;
            abortAt = at;
            fx.services.MemMoveList = [](KX_IOC* ioc) {
                calls += 1;
                if (calls == abortAt) {
                    ioc->Status = KX_STATUS_ABORTED;
                    ioc->Callback(ioc);
                    return;
                }
                real(ioc);
            };
            SetDelays(at == 2);
            HostRequest* w = Write(384, count, false);
            EXPECT_EQ(Run(w), KX_STATUS_ABORTED);
            fx.services.MemMoveList = real;
            CheckMembers();
            if (HasFatalFailure()) {
                return;
            }
            NextCase();
        }
    }
}

// A full-stripe write aborted in its host copy writes nothing, and the dirty lines it would
// have replaced keep their data: what the cache acknowledged before is not lost with it.
TEST_F(Raid5, AnAbortedFullStripeWriteKeepsTheDirtyLinesItWouldHaveReplaced)
{
    static KX_OS_IOC_SERVICE real;
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    KX_CACHE_TAG* tag = PlantDirtyLine(384 + 128, 40, 8);
    ASSERT_NE(tag, nullptr);
    real = fx.services.MemMoveList;
    fx.services.MemMoveList = [](KX_IOC* ioc) {
        ioc->Status = KX_STATUS_ABORTED;
        ioc->Callback(ioc);
    };
    EXPECT_EQ(Run(Write(384, 384, false)), KX_STATUS_ABORTED);
    fx.services.MemMoveList = real;
    const uint32_t dirty = tag->Image.DirtyMask[1];
    EXPECT_EQ(dirty, 0xFF00u);
    HostRequest* read = Read(384 + 128 + 32, 32);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    DropLine(tag);
    Done();
}

// A medium error with a member absent loses exactly the sectors that were on both: reads of
// them fail with 80, never success; every other sector, in the same units, still reads.
TEST_F(Raid5, AMediumErrorWithAnAbsentMemberFailsExactlyTheLostSectors)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    // Row 0: parity on column 0; logical 0..127 on column 1 (absent), 128..255 on column 2,
    // whose member sectors 40 and 41 are bad: logical 40, 41 and 168, 169 are lost.
    Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    device->State = KX_LD_STATE_CRITICAL;
    Member(0, 2).InjectError(Element(0, 2)->DataStart + 40, 2, KX_STATUS_MEDIUM_ERROR);
    struct Probe {
        uint64_t lba;
        uint32_t count;
        bool lost;
    };
    const Probe probes[] = {
        {40, 2, true},    {30, 20, true},   {41, 1, true},     {168, 1, true},   {160, 40, true},
        {100, 100, true}, {0, 40, false},   {42, 86, false},   {128, 40, false}, {170, 86, false},
        {0, 8, false},    {120, 48, false}, {256, 128, false},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.lba);
        SCOPED_TRACE(p.count);
        HostRequest* read = Read(p.lba, p.count);
        const uint32_t status = Run(read);
        if (p.lost) {
            EXPECT_EQ(status, KX_STATUS_UNRECOVERABLE);
        } else {
            EXPECT_EQ(status, KX_STATUS_SUCCESS);
            EXPECT_TRUE(ReadsBack(read));
        }
    }
    Done();
}

// Medium errors on two members at different sectors of one stripe: the repair rebuilds each
// sector from the others, rewrites both and records each rewrite.
TEST_F(Raid5, MediumErrorsOnTwoMembersAreRepairedSectorBySector)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    for (uint32_t column : {1u, 2u}) {
        Member(0, column).healOnWrite = true;
    }
    Member(0, 1).InjectError(Element(0, 1)->DataStart + 10, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 2).InjectError(Element(0, 2)->DataStart + 20, 1, KX_STATUS_MEDIUM_ERROR);
    fx.events.clear();
    HostRequest* read = Read(0, 256);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    EXPECT_TRUE(Member(0, 1).errors.empty());
    EXPECT_TRUE(Member(0, 2).errors.empty());
    size_t rewrites = 0;
    for (const auto& event : fx.events) {
        rewrites += event.code == 1130 ? 1 : 0;
    }
    EXPECT_GE(rewrites, 2u);
    CheckMembers();
    Done();
}

// A sector-by-sector repair inside a degraded read hands the rebuilt pieces back to be written
// over exactly their range; the next partial-stripe write then keeps parity.
TEST_F(Raid5, ARepairedDegradedReadWritesBackOnlyItsPieces)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    for (uint32_t column = 0; column < 4; ++column) {
        Member(0, column).healOnWrite = true;
    }
    Member(0, 0).InjectError(Element(0, 0)->DataStart + 128 + 2, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 0).InjectError(Element(0, 0)->DataStart + 128 + 3, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 1).InjectError(Element(0, 1)->DataStart + 128 + 1, 1, KX_STATUS_MEDIUM_ERROR);
    HostRequest* read = Read(384 + 2, 2);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    CheckMembers();
    EXPECT_EQ(Run(Write(309, 268)), KX_STATUS_SUCCESS);
    CheckMembers();
    Done();
}

// The same two medium errors with the allocator exhausted: the repair cannot keep its save
// records, so it is refused and the read reports its data lost; nothing is rewritten and
// nothing is returned as if it had been read.
TEST_F(Raid5, ARepairWithoutItsSaveRecordsIsRefused)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    Member(0, 1).InjectError(Element(0, 1)->DataStart + 10, 1, KX_STATUS_MEDIUM_ERROR);
    Member(0, 2).InjectError(Element(0, 2)->DataStart + 20, 1, KX_STATUS_MEDIUM_ERROR);
    std::vector<void*> taken;
    for (void* p = KX_MALLOC(16); p != nullptr; p = KX_MALLOC(16)) {
        taken.push_back(p);
    }
    HostRequest* read = Read(0, 256);
    EXPECT_EQ(Run(read), KX_STATUS_UNRECOVERABLE);
    EXPECT_EQ(Member(0, 1).errors.size(), 1u) << "no rewrite without the repair";
    EXPECT_EQ(Member(0, 2).errors.size(), 1u);
    for (void* p : taken) {
        KX_FREE(p);
    }
    CheckMembers();
    Done();
}

// A surviving member that fails with an I/O error under a degraded read: the data it would
// have given cannot be rebuilt, so the read fails; it never returns unread buffers as data.
TEST_F(Raid5, ADegradedReadWithASurvivorFailingIsNeverSuccess)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    device->State = KX_LD_STATE_CRITICAL;
    Member(0, 3).InjectError(Element(0, 3)->DataStart, 128, KX_STATUS_IO_ERROR);
    for (const auto& r : {std::pair<uint64_t, uint32_t>{0, 8}, {40, 100}, {100, 200}}) {
        HostRequest* read = Read(r.first, r.second);
        EXPECT_NE(Run(read), KX_STATUS_SUCCESS) << r.first;
    }
    Done();
}

// A degraded read of a line that holds dirty sectors: the rebuilt data read from the span is
// overlaid with the line's newer sectors before it reaches the host, and the line keeps its
// dirty data. The dirty line is planted by hand (parity arrays take no cached writes yet).
TEST_F(Raid5, ADegradedReadMergesTheLinesDirtySectors)
{
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
    };
    const Case cases[] = {
        {"the dirty piece", 32, 32},
        {"the whole unit", 0, 128},
        {"beside them", 0, 20},
        {"across them", 44, 30},
        // From the piece before into the dirty one, ending short of the dirty sectors.
        {"into their piece", 30, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, 512);
        if (HasFatalFailure()) {
            return;
        }
        // Row 0: logical 0..127 on column 1, now missing.
        Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
        device->State = KX_LD_STATE_CRITICAL;
        KX_CACHE_TAG* tag = PlantDirtyLine(0, 40, 8);
        ASSERT_NE(tag, nullptr);
        HostRequest* read = Read(c.lba, c.count);
        EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read));
        const uint32_t dirty = tag->Image.DirtyMask[1];
        EXPECT_EQ(dirty, 0xFF00u) << "the line keeps its dirty sectors";
        const uint8_t* held =
            reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tag->Image.Buffer[1]));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(std::memcmp(held + 8 * 512, &reference[40 * 512], 8 * 512), 0);
        DropLine(tag);
        NextCase();
    }
}

// A read of a partly dirty line meets a medium error the rebuilt data cannot be written over
// (the drive refuses the rewrite too): the read still gets the rebuilt data with the line's
// dirty sectors over it, and the line keeps them dirty for the flush.
TEST_F(Raid5, AReadWhoseRewriteFailsStillMergesTheLinesDirtySectors)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    KX_CACHE_TAG* tag = PlantDirtyLine(0, 40, 8);
    ASSERT_NE(tag, nullptr);
    // Row 0: logical 0..127 on column 1; sector 50 unreadable and unwritable.
    Member(0, 1).InjectError(Element(0, 1)->DataStart + 50, 1, KX_STATUS_MEDIUM_ERROR);
    HostRequest* read = Read(32, 32);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    EXPECT_EQ(tag->Image.DirtyMask[1], 0xFF00u) << "the line keeps its dirty sectors";
    const uint8_t* held =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tag->Image.Buffer[1]));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::memcmp(held + 8 * 512, &reference[40 * 512], 8 * 512), 0);
    Member(0, 1).errors.clear();
    DropLine(tag);
    Done();
}

// A partial write into a unit whose line holds dirty sectors joins them in the cache: no
// member is written, the line takes the new sectors as dirty, and reads see both.
TEST_F(Raid5, APartialWriteIntoADirtyUnitJoinsTheCache)
{
    BuildFilled(4, 1, 512);
    if (HasFatalFailure()) {
        return;
    }
    KX_CACHE_TAG* tag = PlantDirtyLine(128, 40, 8);
    ASSERT_NE(tag, nullptr);
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t column = 0; column < 4; ++column) {
        before.push_back(Member(0, column).bytes);
    }
    EXPECT_EQ(Run(Write(128 + 70, 10)), KX_STATUS_SUCCESS);
    for (uint32_t column = 0; column < 4; ++column) {
        EXPECT_TRUE(Member(0, column).bytes == before[column]) << column;
    }
    const uint32_t dirty = tag->Image.DirtyMask[2];
    EXPECT_EQ(dirty, 0x3FFu << 6) << "sectors 70..79 of the line are dirty";
    HostRequest* read = Read(128 + 30, 60);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    DropLine(tag);
    Done();
}

// A partial write needs only its own unit's old data and the old parity of its sectors. With
// one member absent and a medium error on another, a write whose old data and parity read
// succeeds, and reads back; one whose old data is unreadable would need the absent unit to
// rebuild it, so it is refused whole: nothing reaches the members, which keep what they held.
TEST_F(Raid5, APartialWriteIsRefusedOnlyWhenItsStripeCannotBeRebuilt)
{
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
        bool succeeds;
    };
    // Row 0: parity on column 0, unit 0 on column 1 (absent), unit 1 on column 2 (member
    // sectors 10..13 bad, logical 138..141), unit 2 on column 3.
    const Case cases[] = {
        {"into the whole unit", 256 + 5, 20, true},
        {"beside the bad sectors", 128 + 40, 8, true},
        {"over the bad sectors", 128 + 8, 10, false},
        {"into the absent unit", 20, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, 512);
        PrepareMemberErrors();
        if (HasFatalFailure()) {
            return;
        }
        Element(0, 1)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
        device->State = KX_LD_STATE_CRITICAL;
        Member(0, 2).InjectError(Element(0, 2)->DataStart + 10, 4, KX_STATUS_MEDIUM_ERROR);
        std::vector<std::vector<uint8_t>> before;
        for (uint32_t column = 0; column < 4; ++column) {
            before.push_back(Member(0, column).bytes);
        }
        HostRequest* w = Write(c.lba, c.count, c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(Run(w), KX_STATUS_SUCCESS);
            HostRequest* read = Read(c.lba, c.count);
            EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
            EXPECT_TRUE(ReadsBack(read));
            CheckMembers(1, 0);
        } else {
            EXPECT_NE(Run(w), KX_STATUS_SUCCESS);
            for (uint32_t column = 0; column < 4; ++column) {
                EXPECT_TRUE(Member(0, column).bytes == before[column]) << column;
            }
        }
        EXPECT_EQ(Element(0, 2)->Flags & KX_ELEMENT_FAILED, 0u)
            << "a medium error is no member failure";
        Member(0, 2).errors.clear(); // the next case's disks are the same fakes
        NextCase();
    }
}

// A partial write whose old data or old parity cannot be read rebuilds it from the same
// sectors of the stripe's other units, then writes: the stripe stays consistent and the data
// reads back, in both sector sizes (one fixture per size: the fake disks keep theirs).
class Raid5PartialRebuild : public Raid5, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Raid5PartialRebuild, RebuildsTheOldDataOrParityItCannotRead)
{
    struct Case {
        const char* name;
        int absentColumn; // a member missing from the start, or -1
        int badColumn;    // a member with medium errors under the write, or -1
    };
    // Row 0 of 4 members: parity on column 0, unit 0 on column 1, unit 1 on column 2. The
    // write goes into unit 1.
    const Case cases[] = {
        {"old data unreadable", -1, 2},
        {"old parity unreadable", -1, 0},
        {"data member absent", 2, -1},
    };
    const uint32_t sectorSize = GetParam();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFilled(4, 1, sectorSize);
        PrepareMemberErrors();
        if (HasFatalFailure()) {
            return;
        }
        const uint64_t u = sectorSize == 4096 ? 16 : 128;
        if (c.absentColumn >= 0) {
            Element(0, c.absentColumn)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
            device->State = KX_LD_STATE_CRITICAL;
        }
        const uint64_t lba = u + u / 4 + 1; // inside unit 1, across a piece boundary
        const uint32_t count = static_cast<uint32_t>(u / 4);
        if (c.badColumn >= 0) {
            Member(0, c.badColumn).healOnWrite = true;
            Member(0, c.badColumn)
                .InjectError(Element(0, c.badColumn)->DataStart + u / 4 + 2, 2,
                             KX_STATUS_MEDIUM_ERROR);
        }
        EXPECT_EQ(Run(Write(lba, count)), KX_STATUS_SUCCESS);
        if (c.badColumn >= 0) {
            EXPECT_TRUE(Member(0, c.badColumn).errors.empty()) << "the write healed them";
            EXPECT_EQ(Element(0, c.badColumn)->Flags & KX_ELEMENT_FAILED, 0u);
        }
        HostRequest* read = Read(lba - 3, count + 6);
        EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read));
        CheckMembers(c.absentColumn, 0);
        if (HasFatalFailure()) {
            return;
        }
        NextCase();
    }
}

// The old data of a partial write is unreadable, and so are sectors of another unit that its
// rebuild needs: the rebuild repairs sector by sector. Sectors bad on one member only are
// rebuilt (and rewritten), so the write goes on and the stripe stays consistent; a sector bad
// on both members cannot be rebuilt, and then the write fails with nothing written.
TEST_P(Raid5PartialRebuild, RepairsSectorBySectorWhenTheRebuildMeetsAnotherMediumError)
{
    const uint32_t sectorSize = GetParam();
    const uint64_t u = sectorSize == 4096 ? 16 : 128;
    // Row 0 of 4 members: parity on column 0, unit 0 on column 1, unit 1 on column 2 (the
    // write's), unit 2 on column 3.
    const uint64_t lba = u + u / 4 + 1;
    const uint32_t count = static_cast<uint32_t>(u / 4);
    const uint64_t own = u / 4 + 2; // member sector of unit 1 under the write
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same ? "the same sector on both" : "different sectors");
        BuildFilled(4, 1, sectorSize);
        PrepareMemberErrors();
        if (HasFatalFailure()) {
            return;
        }
        for (uint32_t column : {2u, 3u}) {
            Member(0, column).healOnWrite = true;
        }
        Member(0, 2).InjectError(Element(0, 2)->DataStart + own, 1, KX_STATUS_MEDIUM_ERROR);
        Member(0, 3).InjectError(Element(0, 3)->DataStart + own + (same ? 0 : 1), 1,
                                 KX_STATUS_MEDIUM_ERROR);
        std::vector<std::vector<uint8_t>> before;
        for (uint32_t column = 0; column < 4; ++column) {
            before.push_back(Member(0, column).bytes);
        }
        HostRequest* w = Write(lba, count, !same);
        if (same) {
            EXPECT_NE(Run(w), KX_STATUS_SUCCESS);
            for (uint32_t column = 0; column < 4; ++column) {
                EXPECT_TRUE(Member(0, column).bytes == before[column]) << column;
            }
        } else {
            EXPECT_EQ(Run(w), KX_STATUS_SUCCESS);
            EXPECT_TRUE(Member(0, 3).errors.empty()) << "the repair rewrote the other unit";
            HostRequest* read = Read(lba - 3, count + 6);
            EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
            EXPECT_TRUE(ReadsBack(read));
            CheckMembers();
        }
        for (uint32_t column = 0; column < 4; ++column) {
            EXPECT_EQ(Element(0, column)->Flags & KX_ELEMENT_FAILED, 0u)
                << "a medium error is no member failure";
        }
        Member(0, 2).errors.clear();
        Member(0, 3).errors.clear();
        if (HasFatalFailure()) {
            return;
        }
        NextCase();
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Raid5PartialRebuild, ::testing::Values(512u, 4096u));

// With the parity member absent a partial write needs no old data: a medium error on the
// data member's other sectors does not stop it, and it is no member failure.
TEST_F(Raid5, APartialWriteWithParityAbsentWritesTheNewDataAlone)
{
    BuildFilled(4, 1, 512);
    PrepareMemberErrors();
    if (HasFatalFailure()) {
        return;
    }
    // Row 0: parity on column 0 (absent); logical 128..255 on column 2.
    Element(0, 0)->Flags |= KX_ELEMENT_FAILED | KX_ELEMENT_UPDATED;
    device->State = KX_LD_STATE_CRITICAL;
    Member(0, 2).InjectError(Element(0, 2)->DataStart + 3, 2, KX_STATUS_MEDIUM_ERROR);
    for (const auto& w : {std::pair<uint64_t, uint32_t>{140, 10}, {200, 100}, {129, 1}}) {
        EXPECT_EQ(Run(Write(w.first, w.second)), KX_STATUS_SUCCESS) << w.first;
        HostRequest* read = Read(w.first, w.second);
        EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(read)) << w.first;
    }
    EXPECT_EQ(Element(0, 2)->Flags & KX_ELEMENT_FAILED, 0u);
    CheckMembers(0, 0);
    Done();
}

} // namespace
