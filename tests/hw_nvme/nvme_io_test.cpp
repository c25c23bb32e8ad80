// I/O of core IOCs through the NVMe driver: every transfer length the global adapter hands a
// member, PRP lists up to the largest, errors of the model with and without DNR, a hung
// command that ends in a controller reset, and a controller that disappears under I/O. Each
// read is checked against the namespace image and against what was written.
#include <algorithm>

#include "cmn/kx_hw_cmn.h"
#include "hw_nvme/nvme_rig.h"
#include "kx_io_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

using namespace nvme_rig;

// Writes `sectors` at `lba` from a buffer starting `offset` bytes into a page, reads them
// back into another buffer, and checks both against the image.
void WriteReadCheck(Rig& rig, uint64_t lba, uint32_t sectors, uint32_t offset, uint32_t block,
                    uint32_t seed)
{
    const size_t bytes = static_cast<size_t>(sectors) * block;
    Buffer out(rig.machine(), bytes + offset);
    Buffer in(rig.machine(), bytes + offset);
    Fill(out.data() + offset, bytes, seed);
    TestIoc* w = rig.MakeIo(0, true, lba, sectors, out.data() + offset);
    rig.Start(w);
    ASSERT_TRUE(rig.RunUntil([&] { return w->completions != 0; }));
    ASSERT_EQ(w->finalStatus, KX_STATUS_SUCCESS);
    std::vector<uint8_t> image = rig.Image(0, lba, sectors);
    ASSERT_EQ(0, std::memcmp(image.data(), out.data() + offset, bytes));
    TestIoc* r = rig.MakeIo(0, false, lba, sectors, in.data() + offset);
    rig.Start(r);
    ASSERT_TRUE(rig.RunUntil([&] { return r->completions != 0; }));
    ASSERT_EQ(r->finalStatus, KX_STATUS_SUCCESS);
    ASSERT_EQ(0, std::memcmp(in.data() + offset, out.data() + offset, bytes));
    EXPECT_EQ(w->completions, 1u);
    EXPECT_EQ(r->completions, 1u);
}

TEST(NvmeIo, EveryLengthUpToTheGlobalAdaptersLargest)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    // 440 sectors of 512 bytes are the 225,280 bytes the global adapter accepts.
    const uint32_t lengths[] = {1,   2,   7,   8,   9,   15,  16,  17,  63,  64, 65,
                                127, 128, 255, 256, 257, 263, 264, 300, 439, 440};
    const uint32_t offsets[] = {0, 512, 3584};
    uint32_t seed = 1;
    uint64_t lba = 0;
    for (uint32_t sectors : lengths) {
        for (uint32_t offset : offsets) {
            SCOPED_TRACE(testing::Message() << sectors << " sectors at offset " << offset);
            WriteReadCheck(rig, lba, sectors, offset, 512, seed++);
            lba += sectors + 3;
        }
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

TEST(NvmeIo, FourKilobyteSectorsUpToTheLargest)
{
    RigOptions o;
    o.controllers = {Controller(1, 64ull << 20, 4096)};
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    uint64_t lba = 0;
    uint32_t seed = 100;
    for (uint32_t sectors : {1u, 2u, 3u, 33u, 54u, 55u}) {
        SCOPED_TRACE(testing::Message() << sectors << " sectors");
        WriteReadCheck(rig, lba, sectors, 0, 4096, seed++);
        lba += sectors;
    }
}

TEST(NvmeIo, ThePrpListOfTheLargestTransferFitsItsCommandEntry)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    // 225,280 bytes starting 512 bytes into a page touch 56 pages: PRP1 and 55 list entries.
    EXPECT_GE(n->PrpListSize / 8, 55u);
    // Neighbouring command entries' lists do not overlap.
    SUB_QUEUE_INFO* sq = &n->pSubQueueInfo[1];
    for (uint32_t i = 0; i + 1 < sq->Entries; ++i) {
        ASSERT_GE(reinterpret_cast<uint8_t*>(sq->pCmdEntry[i + 1].pPrpList),
                  reinterpret_cast<uint8_t*>(sq->pCmdEntry[i].pPrpList) + n->PrpListSize);
        ASSERT_NE(sq->pCmdEntry[i].PrpListPhys, 0u);
    }
    // Two largest transfers in flight at once on neighbouring entries keep their own data.
    const size_t bytes = 440 * 512;
    Buffer a(rig.machine(), bytes + 4096), b(rig.machine(), bytes + 4096);
    Fill(a.data() + 512, bytes, 7);
    Fill(b.data() + 512, bytes, 8);
    TestIoc* wa = rig.MakeIo(0, true, 0, 440, a.data() + 512);
    TestIoc* wb = rig.MakeIo(0, true, 1000, 440, b.data() + 512);
    rig.Start(wa);
    rig.Start(wb);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone({wa, wb}); }));
    EXPECT_EQ(wa->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(wb->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(rig.Image(0, 0, 440).data(), a.data() + 512, bytes));
    EXPECT_EQ(0, std::memcmp(rig.Image(0, 1000, 440).data(), b.data() + 512, bytes));
}

TEST(NvmeIo, TransfersBeyondWhatAListHoldsAreRefused)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    const uint32_t listEntries = n->PrpListSize / 8;
    // One page more than the command entry's list describes, and more than any build allows.
    for (uint32_t pages : {listEntries + 2, NVME_STAGING_ENTRIES + 1}) {
        SCOPED_TRACE(testing::Message() << pages << " pages");
        rig.events.clear();
        Buffer data(rig.machine(), pages * 4096ull);
        TestIoc* t = rig.MakeIo(0, true, 0, pages * 8, data.data());
        rig.Start(t);
        ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
        EXPECT_EQ(t->finalStatus, KX_STATUS_IO_ERROR);
        EXPECT_EQ(t->completions, 1u);
        EXPECT_NE(std::find(rig.events.begin(), rig.events.end(), 1167), rig.events.end());
        // Nothing reached the namespace.
        std::vector<uint8_t> image = rig.Image(0, 0, 8);
        EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t v) { return v == 0; }));
    }
}

TEST(NvmeIo, AnAddressOfZeroInTheScatterListIsRefused)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    Buffer data(rig.machine(), 8192);
    TestIoc* t = rig.MakeIo(0, true, 0, 16, data.data());
    t->ioc.Chunk.Entry[1].Address = 0;
    rig.Start(t);
    ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
    EXPECT_EQ(t->finalStatus, KX_STATUS_IO_ERROR);
    EXPECT_EQ(t->completions, 1u);
}

struct ErrorCase {
    const char* name;
    uint16_t code;
    bool repeat;
    uint32_t wantStatus;
    uint32_t wantRetries; // events 1168
    uint32_t wantGivenUp; // events 1167: the retries ran out
};

TEST(NvmeIo, CommandErrorsAreRetriedOnlyWithoutDnrAndOnlyBoundedly)
{
    const ErrorCase cases[] = {
        {"retryable once", sim::NvmeStatus(0, 0x04), false, KX_STATUS_SUCCESS, 1, 0},
        {"do not retry", sim::NvmeStatus(0, 0x04, true), false, KX_STATUS_IO_ERROR, 0, 0},
        {"retryable always", sim::NvmeStatus(0, 0x04), true, KX_STATUS_IO_ERROR, NVME_RETRY_LIMIT,
         1},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.controllers = {Controller()};
        Rig rig(o);
        Buffer data(rig.machine(), 8192);
        Fill(data.data(), 8192, 3);
        rig.ctrl(0).io_faults().AddCommand(
            {rig.ctrl(0).io_faults().Seen() + 1, sim::FaultAction::kFail, c.code, c.repeat});
        TestIoc* t = rig.MakeIo(0, true, 40, 16, data.data());
        rig.Start(t);
        ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
        rig.RunFor(200 * kMs);
        EXPECT_EQ(t->completions, 1u);
        EXPECT_EQ(t->finalStatus, c.wantStatus);
        EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), 1168),
                  static_cast<long>(c.wantRetries));
        EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), 1167),
                  static_cast<long>(c.wantGivenUp));
        if (c.wantStatus == KX_STATUS_SUCCESS) {
            EXPECT_EQ(0, std::memcmp(rig.Image(0, 40, 16).data(), data.data(), 8192));
        }
    }
}

// Where an IOC's callback runs when its command ends. A fast-path IOC (from the NVMe pool) is
// completed in the completion walk, on whichever processor that runs. Any other IOC belongs to
// a serialised machine and is completed from the list the global adapter's DPC drains under
// the interrupt lock, also when its chunk is a host request's buffer, as a member transfer of
// an uncached serialised request is.
struct CompletionPlaceCase {
    const char* name;
    uint16_t memoryId;
    bool pool;
    uint16_t fault; // NVMe status the command ends with (0: none)
    bool fromList;
};

TEST(NvmeIo, OnlyFastPathIocsAreCompletedInTheCompletionWalk)
{
    const uint16_t data = KX_DataMemoryId;
    const uint16_t host = KX_MEMORY_ID_REQUEST_BLOCK;
    const uint16_t failed = sim::NvmeStatus(2, 0x81, true);
    const CompletionPlaceCase cases[] = {
        {"serialised, host buffer", host, false, 0, true},
        {"serialised, host buffer, error", host, false, failed, true},
        {"serialised, data buffer", data, false, 0, true},
        {"fast path, host buffer", host, true, 0, false},
        {"fast path, data buffer", data, true, 0, false},
    };
    for (const CompletionPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.controllers = {Controller()};
        Rig rig(o);
        Buffer buffer(rig.machine(), 4096);
        if (c.fault != 0) {
            rig.ctrl(0).io_faults().AddCommand({1, sim::FaultAction::kFail, c.fault, false});
        }
        TestIoc* t = rig.MakeIo(0, false, 64, 8, buffer.data());
        t->ioc.Chunk.MemoryId = c.memoryId;
        if (c.pool) {
            t->ioc.Flags2 |= KX_IOC_FLAG2_NVME_POOL;
        }
        rig.Start(t);
        ASSERT_TRUE(rig.RunUntil([&] { return t->completions != 0; }));
        EXPECT_EQ(t->completions, 1u);
        EXPECT_EQ(t->fromCompletionList, c.fromList ? 1u : 0u);
        EXPECT_EQ(t->finalStatus, c.fault != 0 ? KX_STATUS_IO_ERROR : KX_STATUS_SUCCESS);
    }
}

TEST(NvmeIo, AFullQueueParksCommandsUntilEntriesComeBack)
{
    RigOptions o;
    o.controllers = {Controller()};
    o.controllers[0].mqes = 63;
    o.registry["IoQEntries"] = 64;
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->IoQueueEntries, 64u);
    std::vector<TestIoc*> all;
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (uint32_t i = 0; i < 150; ++i) {
        buffers.push_back(std::make_unique<Buffer>(rig.machine(), 4096));
        Fill(buffers.back()->data(), 4096, 1000 + i);
        all.push_back(rig.MakeIo(0, true, i * 8, 8, buffers.back()->data()));
        rig.Start(all.back());
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(all); }));
    for (uint32_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->finalStatus, KX_STATUS_SUCCESS) << i;
        EXPECT_EQ(0, std::memcmp(rig.Image(0, i * 8, 8).data(), buffers[i]->data(), 4096)) << i;
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

TEST(NvmeIo, AHungCommandResetsTheControllerAndIsSentAgain)
{
    RigOptions o;
    o.processors = 2;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    // A pool IOC to carry the collected commands through the 5 s before they are sent again.
    rig.ProvideHealthPool(1, 1);
    Buffer a(rig.machine(), 4096), b(rig.machine(), 4096);
    Fill(a.data(), 4096, 11);
    Fill(b.data(), 4096, 12);
    rig.ctrl(0).io_faults().AddCommand(
        {rig.ctrl(0).io_faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
    TestIoc* hung = rig.MakeIo(0, true, 8, 8, a.data());
    rig.Start(hung);
    rig.RunFor(2 * kSecond);
    EXPECT_EQ(hung->completions, 0u);
    EXPECT_EQ(n->Resets, 0u);
    // Queued while the first is still young: no reset yet.
    TestIoc* other = rig.MakeIo(0, true, 64, 8, b.data());
    rig.Start(other);
    ASSERT_TRUE(rig.RunUntil([&] { return other->completions != 0; }));
    // One more arrives while the controller recovers: it waits on the refused-submission list
    // for the whole recovery (several seconds) and is sent once the controller runs again.
    ASSERT_TRUE(rig.RunUntil([&] { return n->Resets != 0; }, 10 * kSecond));
    TestIoc* during = rig.MakeIo(0, true, 128, 8, b.data());
    rig.Start(during);
    ASSERT_TRUE(rig.RunUntil([&] { return hung->completions != 0; }, 30 * kSecond));
    ASSERT_TRUE(rig.RunUntil([&] { return during->completions != 0; }, 30 * kSecond));
    EXPECT_EQ(during->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(rig.Image(0, 128, 8).data(), b.data(), 4096));
    EXPECT_EQ(n->Resets, 1u);
    EXPECT_EQ(hung->completions, 1u);
    EXPECT_EQ(hung->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(rig.Image(0, 8, 8).data(), a.data(), 4096));
    EXPECT_NE(std::find(rig.events.begin(), rig.events.end(), 1170), rig.events.end());
    EXPECT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(KX_NvmeRecoveryActive, 0u);
    // The controller runs again.
    WriteReadCheck(rig, 200, 16, 0, 512, 13);
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

// The watchdog leaves a controller alone while the common layer is changing controllers or
// drives (here a removal in progress owns the commands in flight); once that is over, the
// hung command resets the controller and is sent again.
TEST(NvmeIo, TheWatchdogWaitsWhileARemovalIsInProgress)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    Buffer a(rig.machine(), 4096);
    Fill(a.data(), 4096, 21);
    rig.ctrl(0).io_faults().AddCommand(
        {rig.ctrl(0).io_faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
    KX_NvmeRemovalPending = 1;
    TestIoc* hung = rig.MakeIo(0, true, 8, 8, a.data());
    rig.Start(hung);
    rig.RunFor(12 * kSecond);
    EXPECT_EQ(n->Resets, 0u) << "no reset while the removal owns the commands";
    EXPECT_EQ(hung->completions, 0u);
    KX_NvmeRemovalPending = 0;
    ASSERT_TRUE(rig.RunUntil([&] { return hung->completions != 0; }, 30 * kSecond));
    EXPECT_EQ(n->Resets, 1u);
    EXPECT_EQ(hung->finalStatus, KX_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(rig.Image(0, 8, 8).data(), a.data(), 4096));
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

TEST(NvmeIo, AControllerThatDisappearsFailsEveryRequestOnce)
{
    RigOptions o;
    o.processors = 2;
    o.controllers = {Controller()};
    o.controllers[0].latency.write = 50 * kMs;
    Rig rig(o);
    std::vector<TestIoc*> all;
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (uint32_t i = 0; i < 20; ++i) {
        buffers.push_back(std::make_unique<Buffer>(rig.machine(), 4096));
        all.push_back(rig.MakeIo(0, true, i * 8, 8, buffers.back()->data()));
        rig.Start(all.back());
    }
    rig.RunFor(1 * kMs);
    rig.ctrl(0).SurpriseRemove();
    // Requests that arrive after the removal.
    for (uint32_t i = 0; i < 5; ++i) {
        all.push_back(rig.MakeIo(0, true, 400 + i * 8, 8, buffers[i]->data()));
        rig.Start(all.back());
    }
    ASSERT_TRUE(rig.RunUntil([&] { return rig.AllDone(all); }, 10 * kSecond));
    rig.RunFor(1 * kSecond);
    for (TestIoc* t : all) {
        EXPECT_EQ(t->completions, 1u);
        EXPECT_EQ(t->finalStatus, KX_STATUS_DEVICE_OFFLINE);
    }
    EXPECT_EQ(rig.doubleCompletions, 0u);
    EXPECT_EQ(rig.nvme(0)->DeviceRemoved, 1u);
}

TEST(NvmeIo, StatusMapGivesNoSuccessForAnError)
{
    struct Row {
        uint32_t sct, sc;
        uint8_t srb, key, asc;
    };
    const Row rows[] = {
        {0, 0x00, SRB_STATUS_SUCCESS, 0, 0},     {0, 0x04, SRB_STATUS_ERROR, 3, 0},
        {0, 0x07, SRB_STATUS_ABORTED, 0x0B, 0},  {2, 0x81, SRB_STATUS_ERROR, 3, 0x11},
        {2, 0x85, SRB_STATUS_ERROR, 0x0E, 0x1D}, {2, 0x87, SRB_STATUS_ERROR, 3, 0x11},
        {1, 0x0A, SRB_STATUS_ERROR, 5, 0x31},
    };
    for (const Row& r : rows) {
        NVME_ERROR_ROW row;
        ASSERT_TRUE(NVMeMapStatus(r.sct, r.sc, &row)) << r.sct << "/" << r.sc;
        EXPECT_EQ(row.SrbStatus, r.srb) << r.sct << "/" << r.sc;
        EXPECT_EQ(row.SenseKey, r.key) << r.sct << "/" << r.sc;
        EXPECT_EQ(row.Asc, r.asc) << r.sct << "/" << r.sc;
        if (r.srb != SRB_STATUS_SUCCESS) {
            EXPECT_EQ(row.ScsiStatus, r.srb == SRB_STATUS_ABORTED ? 0x40 : 0x02);
        }
    }
    NVME_ERROR_ROW row;
    EXPECT_FALSE(NVMeMapStatus(2, 0x88, &row));
    EXPECT_FALSE(NVMeMapStatus(3, 0x00, &row));
}

// A context's completion status onto its request: the row's SCSI status and sense go to the
// sense writer, and the row's SRB status is OR-ed into what the writer left (its autosense
// bit stays); a status with no row, or a context without a request, changes nothing.
TEST(NvmeIo, MapErrorWritesTheRowsSenseAndKeepsTheAutosenseBit)
{
    struct Written {
        int calls = 0;
        uint8_t status = 0, key = 0, asc = 0, ascq = 0;
    };
    static Written written;
    NVMeSenseWriter = [](PSCSI_REQUEST_BLOCK srb, uint8_t status, uint8_t key, uint8_t asc,
                         uint8_t ascq) {
        written = {written.calls + 1, status, key, asc, ascq};
        if (status != 0) {
            srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        }
    };
    struct Case {
        uint16_t sct, sc;
        BOOLEAN mapped;
        uint8_t srbStatus, scsiStatus, key, asc, ascq;
    } cases[] = {
        {0, 0x00, TRUE, SRB_STATUS_SUCCESS, 0, 0, 0, 0},
        {0, 0x02, TRUE, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 5, 0x24, 0},
        {0, 0x82, TRUE, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 2, 0x04, 0x01},
        {0, 0x08, TRUE, SRB_STATUS_ABORTED | SRB_STATUS_AUTOSENSE_VALID, 0x40, 0x0B, 0, 0},
        {2, 0x84, TRUE, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 3, 0x10, 0x03},
        {3, 0x00, FALSE, SRB_STATUS_PENDING, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sct << "/" << c.sc);
        SCSI_REQUEST_BLOCK srb{};
        srb.SrbStatus = SRB_STATUS_PENDING;
        NVME_SRB_EXTENSION ctx{};
        ctx.pSrb = &srb;
        ctx.CplEntry.Status = static_cast<uint16_t>(c.sct << 9 | c.sc << 1 | 1);
        ctx.pCplEntry = &ctx.CplEntry;
        written = {};
        EXPECT_EQ(NVMeMapError(&ctx), c.mapped);
        EXPECT_EQ(srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(written.calls, c.mapped ? 1 : 0);
        if (c.mapped) {
            EXPECT_EQ(written.status, c.scsiStatus);
            EXPECT_EQ(written.key, c.key);
            EXPECT_EQ(written.asc, c.asc);
            EXPECT_EQ(written.ascq, c.ascq);
        }
    }
    NVME_SRB_EXTENSION none{};
    none.pCplEntry = &none.CplEntry;
    written = {};
    EXPECT_FALSE(NVMeMapError(&none));
    EXPECT_EQ(written.calls, 0);
    NVMeSenseWriter = nullptr;
}

TEST(NvmeIo, CommandAgeAcrossARebasedTickCount)
{
    EXPECT_EQ(NVMeCommandAge(100, 5100), 5000u);
    EXPECT_EQ(NVMeCommandAge(100, 5101), 5001u);
    EXPECT_EQ(NVMeCommandAge(0xFFFFF000u + 256, 512), 256u);
}

} // namespace

namespace {

using namespace nvme_rig;

// The age rule and the completion walk request resets with queue flags held: the request
// must neither stall nor take a lock, and a second request while one is pending does nothing.
TEST(NvmeRecovery, AResetRequestUnderAQueueFlagReturnsAtOnce)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    rig.RunFor(20 * kMs); // the running step
    ASSERT_EQ(n->ResetIdle, 1u);
    sim::Nanoseconds spent = ~0ull;
    bool done = false;
    rig.platform().Post([&] {
        NVMeLock(&n->CplLocks[1]);
        NVMeLock(&n->SubLocks[1]);
        const sim::Nanoseconds start = rig.platform().Now();
        EXPECT_TRUE(NVMeResetController(n, 9));
        EXPECT_TRUE(NVMeResetController(n, 9)); // already pending
        spent = rig.platform().Now() - start;
        NVMeUnlock(&n->SubLocks[1]);
        NVMeUnlock(&n->CplLocks[1]);
        done = true;
    });
    ASSERT_TRUE(rig.RunUntil([&] { return done; }));
    EXPECT_EQ(spent, 0u);
    EXPECT_EQ(n->Resets, 1u);
    ASSERT_TRUE(rig.RunUntil([&] { return n->RecoveryInProgress == 0 && n->ResetIdle == 1; },
                             10 * kSecond));
    EXPECT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(rig.platform().Faults().size(), 0u);
    WriteReadCheck(rig, 0, 8, 0, 512, 77);
}

} // namespace

namespace {

using namespace nvme_rig;

// A hung command asks for a reset, but the controller never leaves readiness when it is
// disabled. The device timer retries the reset every 11 s, and a retry that fails pauses the
// global adapter again; once the failed waits add up to the controller's time-out (CAP.TO
// 30 s here, 10 s counted per wait) the drive goes offline, the controller fails and gives its
// queues back, and every request ends once (what the controller never completed, and what
// comes later, with the offline status).
TEST(NvmeRecovery, AControllerThatCannotBeDisabledIsRetriedThenTakenOffline)
{
    RigOptions o;
    o.controllers = {Controller()};
    o.controllers[0].timeout = 60;
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    Buffer a(rig.machine(), 4096);
    Fill(a.data(), 4096, 31);
    rig.ctrl(0).io_faults().AddCommand(
        {rig.ctrl(0).io_faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
    TestIoc* hung = rig.MakeIo(0, true, 8, 8, a.data());
    rig.Start(hung);
    rig.RunFor(kSecond);
    rig.ctrl(0).SetReadyFault(sim::NvmeReadyFault::kNeverClears);
    TestIoc* next = rig.MakeIo(0, true, 64, 8, a.data());
    rig.RunFor(5 * kSecond);
    rig.Start(next);
    ASSERT_TRUE(rig.RunUntil([&] { return hung->completions != 0 && next->completions != 0; },
                             120 * kSecond));
    EXPECT_EQ(hung->completions, 1u);
    EXPECT_EQ(hung->finalStatus, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(next->completions, 1u);
    EXPECT_GE(rig.globalPauses, 2u) << "a failed retry pauses the global adapter again";
    EXPECT_EQ(n->DriverState, NVME_STATE_FAILED);
    EXPECT_EQ(n->pSubQueueInfo, nullptr) << "the queues were not given back";
    EXPECT_EQ(KX_AllControllerInfo[0]->Drives[0].DriveState, KX_HW_DRIVE_OFFLINE);
    EXPECT_EQ(KX_NvmeRecoveryActive, 0u);
    TestIoc* after = rig.MakeIo(0, false, 8, 8, a.data());
    rig.Start(after);
    ASSERT_TRUE(rig.RunUntil([&] { return after->completions != 0; }));
    EXPECT_EQ(after->finalStatus, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

// A drive that needed attention is reported again every 82,944 seconds of the controller's
// device timer (event 1061 through the common layer's report), and only such a drive.
TEST(NvmeRecovery, ADriveThatNeedsAttentionIsReportedAgainEvery82944Seconds)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    auto* area = static_cast<KX_HW_NVME_PRIVATE*>(KX_AllControllerInfo[0]->PrivateArea);
    ASSERT_NE(area, nullptr);
    auto reports = [&] { return std::count(rig.events.begin(), rig.events.end(), uint16_t{1061}); };
    for (const bool attention : {true, false}) {
        SCOPED_TRACE(attention);
        if (attention) {
            area->Port[0].Capability2 |= KX_HW_CAP2_ATTENTION;
        } else {
            area->Port[0].Capability2 &= ~KX_HW_CAP2_ATTENTION;
        }
        // Ten device-timer calls make a second: 15 calls end second 82,943, 25 second 82,944.
        n->TimerSeconds = 82942;
        n->TimerCalls = 0;
        const auto before = reports();
        rig.RunFor(1500 * kMs);
        EXPECT_EQ(reports(), before) << "reported before its time";
        rig.RunFor(1 * kSecond);
        EXPECT_EQ(reports(), before + (attention ? 1 : 0));
    }
}

TEST(NvmeRecovery, PowerUpRestartsTheControllerByPollingAndFailsWhatWasPending)
{
    RigOptions o;
    o.processors = 2;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    rig.RunFor(20 * kMs);
    Buffer data(rig.machine(), 4096);
    rig.ctrl(0).io_faults().AddCommand(
        {rig.ctrl(0).io_faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
    TestIoc* hung = rig.MakeIo(0, true, 0, 8, data.data());
    rig.Start(hung);
    rig.RunFor(10 * kMs);
    BOOLEAN result = FALSE;
    bool done = false;
    rig.platform().Post([&] {
        result = NvmeAdapterControlPowerUp(n);
        done = true;
    });
    ASSERT_TRUE(rig.RunUntil([&] { return done; }, 10 * kSecond));
    EXPECT_TRUE(result);
    EXPECT_EQ(n->DriverState, NVME_STATE_START_COMPLETE);
    EXPECT_EQ(n->PollingPowerUp, 0u);
    ASSERT_TRUE(rig.RunUntil([&] { return hung->completions != 0; }));
    rig.RunFor(100 * kMs);
    EXPECT_EQ(hung->completions.load(), 1u);
    EXPECT_EQ(hung->finalStatus.load(), static_cast<uint32_t>(SRB_STATUS_BUS_RESET));
    WriteReadCheck(rig, 64, 16, 0, 512, 5);
}

} // namespace

namespace {

using namespace nvme_rig;

// The device timer reads each running drive's SMART / Health Information log on the admin
// queue once every poll interval: the critical-warning byte the controller reports reaches the
// common layer's completion with the drive's slot and id, and the IOC and buffer come back. No
// poll while the interval is 0, polling is off, or the free data buffers are below the floor
// that keeps them for I/O.
TEST(NvmeHealth, TheDeviceTimerReadsEachDrivesHealthLog)
{
    RigOptions o;
    o.controllers = {Controller(), Controller()};
    Rig rig(o);
    ASSERT_EQ(rig.nvme(0)->DriverState, NVME_STATE_START_COMPLETE);
    ASSERT_EQ(rig.nvme(1)->DriverState, NVME_STATE_START_COMPLETE);
    const uint32_t savedInterval = KX_SmartPollInterval;
    const uint32_t savedSmart = KX_DoSmart;
    rig.ProvideHealthPool(4, NVME_LOG_HEALTH_BUFFER_FLOOR + 2);
    rig.ctrl(0).SetCriticalWarning(0x04);
    struct Case {
        const char* name;
        uint32_t interval;
        uint32_t smart;
        uint32_t buffersTaken; // from the pool before the poll
        uint32_t reads;        // the floor is checked before each drive's read
    };
    const Case cases[] = {
        {"every_two_seconds", 2, 1, 0, 2},    {"interval_zero", 0, 1, 0, 0},
        {"polling_off", 2, 0, 0, 0},          {"buffers_below_the_floor", 2, 1, 3, 0},
        {"buffers_at_the_floor", 2, 1, 2, 1}, {"buffers_above_the_floor", 2, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KX_SmartPollInterval = c.interval;
        KX_DoSmart = c.smart;
        std::vector<uint64_t> taken;
        for (uint32_t i = 0; i < c.buffersTaken; ++i) {
            uint64_t address = 0;
            ASSERT_NE(KX_InterlockedNVMeBufferPop(&address), 0u);
            taken.push_back(address);
        }
        rig.health.reads.clear();
        rig.RunFor(2 * kSecond + 100 * kMs);
        for (uint64_t address : taken) {
            KX_InterlockedNVMeBufferPush(address);
        }
        EXPECT_EQ(rig.health.freeIocs.size(), 4u) << "every IOC came back";
        EXPECT_EQ(rig.health.freeBuffers.size(), NVME_LOG_HEALTH_BUFFER_FLOOR + 2u);
        ASSERT_EQ(rig.health.reads.size(), c.reads);
        if (c.reads != 2) {
            continue;
        }
        std::sort(rig.health.reads.begin(), rig.health.reads.end(),
                  [](const HealthPool::Read& a, const HealthPool::Read& b) {
                      return a.device < b.device;
                  });
        for (uint32_t d = 0; d < 2; ++d) {
            EXPECT_EQ(rig.health.reads[d].device, d + 1);
            EXPECT_EQ(rig.health.reads[d].driveId, 0x5000u + d);
            EXPECT_EQ(rig.health.reads[d].status, KX_STATUS_SUCCESS);
        }
        EXPECT_EQ(rig.health.reads[0].warning, 0x04);
        EXPECT_EQ(rig.health.reads[1].warning, 0x00);
    }
    KX_SmartPollInterval = savedInterval;
    KX_DoSmart = savedSmart;
    EXPECT_EQ(rig.doubleCompletions, 0u);
}

} // namespace

// A health-log read in flight when the controller is reset names no log page in its fields, so
// it cannot be rebuilt for a re-send: it ends as failed (the next poll reads the log again),
// rather than going out as a Flush whose "log" would be whatever the buffer held before.
TEST(NvmeHealth, AReadCaughtByAResetEndsAsFailedAndIsNotSentAsAFlush)
{
    RigOptions o;
    o.controllers = {Controller()};
    Rig rig(o);
    NVME_DEVICE_EXTENSION* n = rig.nvme(0);
    const uint32_t savedInterval = KX_SmartPollInterval;
    KX_SmartPollInterval = 2;
    rig.ProvideHealthPool(2, NVME_LOG_HEALTH_BUFFER_FLOOR + 2);
    // What an earlier user left in the buffers: a critical-warning byte with a warning bit.
    std::memset(rig.health.memory->data(), 0x04,
                size_t{NVME_LOG_HEALTH_BUFFER_FLOOR + 2} * KX_DATA_BUFFER_SIZE);
    std::atomic<uint32_t> flushes{0};
    rig.ctrl(0).SetCommandObserver([&](const sim::NvmeObservedCommand& c) {
        flushes += !c.executed && c.opcode == 0x00 ? 1 : 0;
    });
    rig.ctrl(0).admin_faults().AddCommand(
        {rig.ctrl(0).admin_faults().Seen() + 1, sim::FaultAction::kHang, 0, false});
    ASSERT_TRUE(rig.RunUntil([&] { return rig.health.freeIocs.size() == 1; }, 5 * kSecond))
        << "no health read went out";
    KX_SmartPollInterval = 0;
    rig.platform().Post([n] { NVMeResetController(n, 9); });
    ASSERT_TRUE(rig.RunUntil([&] { return rig.health.freeIocs.size() == 2; }, 30 * kSecond));
    rig.RunFor(6 * kSecond);
    KX_SmartPollInterval = savedInterval;
    EXPECT_EQ(n->Resets, 1u);
    EXPECT_EQ(flushes.load(), 0u) << "the read went out again as a Flush";
    ASSERT_EQ(rig.health.reads.size(), 1u);
    EXPECT_NE(rig.health.reads[0].status, KX_STATUS_SUCCESS) << "a log the drive never wrote";
    EXPECT_EQ(rig.health.freeBuffers.size(), NVME_LOG_HEALTH_BUFFER_FLOOR + 2u);
    EXPECT_EQ(KX_NvmeRecoveryActive, 0u);
    EXPECT_EQ(rig.doubleCompletions, 0u);
}
