// Physical I/O dispatch: the entry's checks, the start queues, many requests outstanding with
// completions in any order, and requests parked across a rescan that renumbered the drives.
#include <map>
#include <random>
#include <set>

#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"

namespace hwtest {
namespace {

class Dispatch : public HwFixture {
  protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        AddHba(0xA256, 3, 0x111, 3);
        AddHba(0xA206, 4, 0x222, 2);
        DiscoverAll();
    }

    // Port 2's drive's last two of four writes were parked and then restarted: all four ended
    // well on it, writing 1 to 4 a block of 8 sectors apart, and none reached `other`.
    void ExpectFourWritesOnPort2Only(const FakeDrive& other, const char* what)
    {
        ASSERT_EQ(done.size(), 4u);
        for (auto& [ioc, status] : done) {
            EXPECT_EQ(status, KX_STATUS_SUCCESS);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(hbas[0]->drives[2].bytes[i * 8 * 512], static_cast<uint8_t>(i + 1)) << i;
            EXPECT_EQ(other.bytes[i * 8 * 512], 0u) << what;
        }
    }
};

TEST_F(Dispatch, TheEntryChecksEachRequestBeforeAnyDrive)
{
    struct Case {
        const char* name;
        uint16_t device;
        uint16_t route;
        uint32_t sectors;
        uint32_t flags;
        uint32_t status; // 0: started on the drive
    };
    const Case cases[] = {
        {"zero sectors", 1, 0, 0, KX_IOC_FLAG_READ, KX_STATUS_ZERO_LENGTH},
        {"zero-sector pass-through", 1, 0, 0, KX_IOC_FLAG_RAW_PATH, 0},
        {"route word", 1, 8, 1, KX_IOC_FLAG_READ, KX_STATUS_BAD_ROUTE},
        {"device past the table", 7, 0, 1, KX_IOC_FLAG_READ, KX_STATUS_NO_DEVICE},
        {"device 0 is slot 0", 0, 0, 1, KX_IOC_FLAG_READ, 0},
        {"device 1 is slot 0", 1, 0, 1, KX_IOC_FLAG_READ, 0},
        {"last drive", 5, 0, 1, KX_IOC_FLAG_READ, 0},
    };
    for (const Case& c : cases) {
        done.clear();
        uint32_t before = hbas[0]->started + hbas[1]->started;
        KX_IOC* ioc = Io(c.device, 0, c.sectors, c.flags);
        ioc->Route = c.route;
        KX_HW_CMN_DeviceIO(ioc);
        if (c.status == 0) {
            EXPECT_EQ(hbas[0]->started + hbas[1]->started, before + 1) << c.name;
            EXPECT_TRUE(done.empty()) << c.name;
        } else {
            ASSERT_EQ(done.size(), 1u) << c.name;
            EXPECT_EQ(done[0].second, c.status) << c.name;
        }
    }
    CompleteAll();
    EXPECT_EQ(hbas[0]->startOrder[0].first, 0u);
}

// The core names an UNMAP's drive by number, as every member I/O; it has no other id of the
// drive this layer would know.
TEST_F(Dispatch, UnmapGoesToTheDriveItsNumberNamesAndAnUnknownNumberIsRefused)
{
    KX_IOC* ioc = Io(5, 0, 1, KX_IOC_FLAG_UNMAP);
    KX_HW_CMN_DeviceIO(ioc);
    ASSERT_EQ(hbas[1]->inFlight[1].size(), 1u);
    EXPECT_EQ(hbas[1]->inFlight[1][0], ioc);
    KX_IOC* lost = Io(7, 0, 1, KX_IOC_FLAG_UNMAP);
    KX_HW_CMN_DeviceIO(lost);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, KX_STATUS_NO_DEVICE);
    CompleteAll();
}

TEST_F(Dispatch, OfflineDrivesAndStoppedControllersAreRefused)
{
    KX_HW_DeviceSlotTable[1].Drive->DriveState = KX_HW_DRIVE_OFFLINE;
    hbas[1]->common.State = KX_CTRL_ADDED;
    KX_IOC* a = Io(2, 0, 1, KX_IOC_FLAG_READ);
    KX_IOC* b = Io(4, 0, 1, KX_IOC_FLAG_READ);
    KX_HW_CMN_DeviceIO(a);
    KX_HW_CMN_DeviceIO(b);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].second, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(done[1].second, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(hbas[0]->started + hbas[1]->started, 0u);
}

TEST_F(Dispatch, AnInjectionWindowFiresOnItsSectorsOnlyAndCountsDown)
{
    KX_HW_DEVICE_SLOT& slot = KX_HW_DeviceSlotTable[0];
    struct Case {
        uint32_t mode, lba, left;
        uint64_t ioLba;
        uint32_t sectors, flags;
        bool fires;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 8, KX_IOC_FLAG_READ, false},    // LBA 0 never fires
        {1, 107, 1, 100, 8, KX_IOC_FLAG_READ, true}, // the last sector of the request
        {1, 108, 1, 100, 8, KX_IOC_FLAG_READ, false},  {1, 100, 1, 101, 8, KX_IOC_FLAG_READ, false},
        {2, 100, 1, 100, 1, KX_IOC_FLAG_WRITE, false}, {3, 100, 1, 100, 1, KX_IOC_FLAG_WRITE, true},
    };
    for (const Case& c : cases) {
        done.clear();
        core->events.clear();
        slot.InjectMode = c.mode;
        slot.InjectLba = c.lba;
        slot.InjectLeft = c.left;
        KX_IOC* ioc = Io(1, c.ioLba, c.sectors, c.flags);
        KX_HW_CMN_DeviceIO(ioc);
        if (c.fires) {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].second, KX_STATUS_IO_ERROR);
            EXPECT_EQ(slot.InjectMode, 0u) << "the last injection closes the window";
            // The injection is reported as the drive's error: which kind, then where.
            std::vector<uint16_t> codes;
            for (const auto& e : core->events) {
                if (e.code == 1047 || e.code == 1041 || e.code == 1052) {
                    codes.push_back(e.code);
                }
            }
            const uint16_t kind = (c.flags & KX_IOC_FLAG_READ) != 0 ? 1047 : 1041;
            EXPECT_EQ(codes, (std::vector<uint16_t>{kind, 1052}));
        } else {
            EXPECT_TRUE(done.empty());
        }
        CompleteAll();
    }
}

// Writes of many patterns to every drive, completions in a random order, then the drives
// compared with a flat model of what each should hold.
TEST_F(Dispatch, ManyRequestsCompleteInAnyOrderOnTheRightDriveExactlyOnce)
{
    std::mt19937 random(7);
    std::map<uint64_t, std::map<uint64_t, uint8_t>> model; // drive id -> lba -> seed
    std::set<KX_IOC*> issued;
    for (uint32_t round = 0; round < 8; ++round) {
        for (uint16_t dev = 1; dev <= 5; ++dev) {
            uint64_t lba = (random() % 64) * 8;
            uint8_t seed = static_cast<uint8_t>(random());
            KX_IOC* ioc = Io(dev, lba, 8, KX_IOC_FLAG_WRITE, seed);
            issued.insert(ioc);
            model[KX_HW_DeviceSlotTable[dev - 1].Drive->DeviceId][lba] = seed;
            KX_HW_CMN_DeviceIO(ioc);
        }
    }
    // Two in flight per port, the rest parked in LBA order.
    for (auto& h : hbas) {
        for (uint32_t p = 0; p < h->ports; ++p) {
            EXPECT_LE(h->inFlight[p].size(), 2u);
        }
    }
    while (done.size() < issued.size()) {
        FakeHba& h = *hbas[random() % hbas.size()];
        uint32_t p = random() % 3;
        if (h.inFlight[p].empty()) {
            continue;
        }
        Complete(h, p, {random() % h.inFlight[p].size()});
    }
    std::set<KX_IOC*> seen;
    for (auto& [ioc, status] : done) {
        EXPECT_EQ(status, KX_STATUS_SUCCESS);
        EXPECT_TRUE(seen.insert(ioc).second) << "completed twice";
    }
    EXPECT_EQ(seen, issued);
    // Same-LBA writes to one drive may land in either order; the model keeps the last issued,
    // so compare only LBAs written once.
    std::map<uint64_t, std::map<uint64_t, uint32_t>> writes;
    for (KX_IOC* ioc : issued) {
        writes[KX_HW_CMN_IocArea(ioc)->DispatchedId][ioc->Lba] += 1;
    }
    for (auto& h : hbas) {
        for (uint32_t p = 0; p < h->ports; ++p) {
            const FakeDrive& d = h->drives[p];
            if (d.sectors == 0) {
                continue;
            }
            for (auto& [lba, seed] : model[d.id]) {
                if (writes[d.id][lba] != 1) {
                    continue;
                }
                for (uint32_t i = 0; i < 8 * 512; ++i) {
                    ASSERT_EQ(d.bytes[lba * 512 + i], static_cast<uint8_t>(seed + i * 13))
                        << "drive " << d.id << " lba " << lba;
                }
            }
        }
    }
}

TEST_F(Dispatch, APresentDriveKeepsItsNumberAcrossARescanThatLosesAnother)
{
    // Drive 3 (HBA 0, port 2): two in flight, two parked.
    const uint64_t target = hbas[0]->drives[2].id;
    std::vector<KX_IOC*> iocs;
    for (uint32_t i = 0; i < 4; ++i) {
        iocs.push_back(Io(3, i * 8, 8, KX_IOC_FLAG_WRITE, static_cast<uint8_t>(i + 1)));
        KX_HW_CMN_DeviceIO(iocs.back());
    }
    ASSERT_EQ(hbas[0]->inFlight[2].size(), 2u);

    // Port 1's drive goes away: drive number 3 still names its drive, and number 2 none
    // (the core may still send to it until its own rescan).
    hbas[0]->drives[1].present = false;
    const uint32_t rows = KX_HW_DeviceSlotCount;
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(KX_HW_DeviceSlotCount, rows);
    ASSERT_NE(KX_HW_DeviceSlotTable[2].Drive, nullptr);
    ASSERT_EQ(KX_HW_DeviceSlotTable[2].Drive->DeviceId, target);
    EXPECT_EQ(KX_HW_DeviceSlotTable[1].Drive, nullptr);
    EXPECT_EQ(KX_HW_DeviceSlotTable[3].Drive->DeviceId, hbas[1]->drives[0].id);
    KX_HW_CMN_DeviceIO(Io(2, 0, 8, KX_IOC_FLAG_WRITE, 0x77));

    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, KX_STATUS_NO_DEVICE) << "the gone drive's number";
    done.clear();
    Complete(*hbas[0], 2, {1, 0});
    CompleteAll();
    ExpectFourWritesOnPort2Only(hbas[1]->drives[0], "never the renumbered drive");
    EXPECT_EQ(target, hbas[0]->drives[2].id);

    // A parked request whose drive left meanwhile ends with "no device".
    done.clear();
    for (uint32_t i = 0; i < 3; ++i) {
        KX_HW_CMN_DeviceIO(Io(3, i * 8, 8, KX_IOC_FLAG_WRITE));
    }
    hbas[0]->drives[2].present = false;
    KX_HW_CMN_RescanAll();
    Complete(*hbas[0], 2, {0});
    CompleteAll();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1].second, KX_STATUS_NO_DEVICE);
}

// Drives that report one serial number share one id: a request parked in a start queue goes
// back to the drive it was sent to, never to the first drive that carries its id.
TEST_F(Dispatch, AParkedRequestGoesBackToItsOwnDriveWhenAnotherSharesItsId)
{
    KX_HW_DeviceSlotTable[2].Drive->DeviceId = KX_HW_DeviceSlotTable[0].Drive->DeviceId;
    for (uint32_t i = 0; i < 4; ++i) {
        KX_HW_CMN_DeviceIO(Io(3, i * 8, 8, KX_IOC_FLAG_WRITE, static_cast<uint8_t>(i + 1)));
    }
    ASSERT_EQ(hbas[0]->inFlight[2].size(), 2u) << "two in flight, two parked";
    Complete(*hbas[0], 2, {1, 0});
    CompleteAll();
    ExpectFourWritesOnPort2Only(hbas[0]->drives[0], "the other drive of the id");
}

// Drives that report one serial number share one id: while one of them is away, the other
// keeps its own number and never takes the absent one's, which the core still sends that
// drive's requests to; the absent one takes its number back when it returns.
TEST_F(Dispatch, ADriveKeepsItsOwnNumberWhileAnotherOfItsIdIsAway)
{
    hbas[0]->drives[2].id = hbas[0]->drives[0].id;
    KX_HW_CMN_RescanAll();
    KX_HW_DRIVE_INFO* first = &hbas[0]->common.Drives[0];
    KX_HW_DRIVE_INFO* second = &hbas[0]->common.Drives[2];
    ASSERT_EQ(KX_HW_DeviceSlotTable[0].Drive, first);
    ASSERT_EQ(KX_HW_DeviceSlotTable[2].Drive, second);
    ASSERT_EQ(first->DeviceId, second->DeviceId);

    hbas[0]->drives[0].present = false;
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].Drive, nullptr) << "the absent drive's number";
    EXPECT_EQ(KX_HW_DeviceSlotTable[2].Drive, second);
    KX_HW_CMN_DeviceIO(Io(1, 0, 8, KX_IOC_FLAG_WRITE, 0x77));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, KX_STATUS_NO_DEVICE) << "a write for the absent drive";

    hbas[0]->drives[0].present = true;
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(KX_HW_DeviceSlotTable[0].Drive, first);
    EXPECT_EQ(KX_HW_DeviceSlotTable[2].Drive, second);
}

// Which row a drive takes at a rescan: a present drive keeps its number, also when it moves to
// another port; a new drive takes the lowest free row, but not the row of a gone drive whose
// number the core still names (its numbers change only in its own rescan).
TEST_F(Dispatch, DrivesKeepTheirNumbersAndANewDriveTakesNoNumberTheCoreStillNames)
{
    auto rowOf = [](uint64_t id) {
        for (uint32_t r = 0; r < KX_HW_DeviceSlotCount; ++r) {
            if (KX_HW_DeviceSlotTable[r].Drive != nullptr &&
                KX_HW_DeviceSlotTable[r].Drive->DeviceId == id) {
                return static_cast<int>(r);
            }
        }
        return -1;
    };
    auto fresh = [](uint64_t id) {
        FakeDrive d;
        d.id = id;
        d.sectors = 4096;
        d.bytes.assign(d.sectors * d.sectorSize, 0);
        return d;
    };
    // HBA 0 ports 0-2 are rows 0-2, HBA 1 ports 0-1 rows 3-4.
    const uint64_t gone = hbas[0]->drives[1].id;
    const uint64_t moved = hbas[1]->drives[0].id;
    ASSERT_EQ(rowOf(gone), 1);
    ASSERT_EQ(rowOf(moved), 3);
    KX_CORE_PHYSICAL_DEVICE named{};
    named.Id.DeviceHandle.Internal = 2; // the core's record of the gone drive
    KX_PhysicalDevices = &named;

    hbas[0]->drives[1].present = false;
    hbas[1]->drives[3] = hbas[1]->drives[0]; // the same drive, on another port
    hbas[1]->drives[0] = FakeDrive{};
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(rowOf(gone), -1);
    EXPECT_EQ(KX_HW_DeviceSlotTable[1].Drive, nullptr);
    EXPECT_EQ(rowOf(moved), 3) << "a moved drive keeps its number";
    EXPECT_EQ(KX_HW_DeviceSlotTable[3].Drive, &hbas[1]->common.Drives[3]);
    KX_IOC* ioc = Io(2, 0, 8, KX_IOC_FLAG_WRITE);
    KX_HW_CMN_DeviceIO(ioc);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, KX_STATUS_NO_DEVICE) << "the gone drive's number";

    // A replacement on HBA 0 port 1 while the core names number 2: a new row.
    hbas[0]->drives[1] = fresh(0xB0B);
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(rowOf(0xB0B), 5);
    EXPECT_EQ(KX_HW_DeviceSlotCount, 6u);
    for (int r : {0, 2, 3, 4}) {
        EXPECT_NE(KX_HW_DeviceSlotTable[r].Drive, nullptr) << r;
    }

    // Once the core has let number 2 go, the next new drive takes it.
    KX_PhysicalDevices = nullptr;
    hbas[1]->drives[2] = fresh(0xC0C);
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(rowOf(0xC0C), 1);
    EXPECT_EQ(rowOf(0xB0B), 5);
    EXPECT_EQ(rowOf(moved), 3);
}

// The start queue alone, with blocks of the pool (their hardware area holds the links).
class StartQueue : public HwFixture {
  protected:
    KX_IOC* At(uint64_t lba, uint32_t flags = 0)
    {
        KX_IOC* ioc = Io(1, lba, 1, KX_IOC_FLAG_READ | flags);
        return ioc;
    }
    KX_HW_START_QUEUE q{};
};

TEST_F(StartQueue, ASweepTakesAscendingLbasAndHighPriorityFirst)
{
    q.CompletionCount = 1;
    // The first IOC of an empty list starts the sweep; later ones join it in LBA order.
    for (uint64_t lba : {10, 50, 30, 20, 40}) {
        KX_HW_CMN_StartQueueInsert(&q, At(lba));
    }
    KX_HW_CMN_StartQueueInsert(&q, At(99, KX_IOC_FLAG_HIGH_PRIORITY));
    std::vector<uint64_t> order;
    for (KX_IOC* ioc = KX_HW_CMN_StartQueueNext(&q); ioc != nullptr;
         ioc = KX_HW_CMN_StartQueueNext(&q)) {
        order.push_back(ioc->Lba);
        q.LastStarted = ioc;
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{99, 10, 20, 30, 40, 50}));
    EXPECT_EQ(q.Count[0] + q.Count[1] + q.Count[2], 0u);

    // A sweep that reached the end of its list goes on downwards from the highest LBA left.
    for (uint64_t lba : {60, 10, 30}) {
        KX_HW_CMN_StartQueueInsert(&q, At(lba));
    }
    order.clear();
    for (KX_IOC* ioc = KX_HW_CMN_StartQueueNext(&q); ioc != nullptr;
         ioc = KX_HW_CMN_StartQueueNext(&q)) {
        order.push_back(ioc->Lba);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{60, 30, 10}));
}

TEST_F(StartQueue, TheFourteenthBehindASweepGoesToTheOtherList)
{
    q.CompletionCount = 1;
    for (uint64_t i = 0; i < 13; ++i) {
        KX_HW_CMN_StartQueueInsert(&q, At(100 + i));
    }
    EXPECT_EQ(q.Count[q.StartList], 13u);
    KX_HW_CMN_StartQueueInsert(&q, At(5));
    EXPECT_NE(q.FillList, q.StartList);
    EXPECT_EQ(q.Count[q.FillList], 1u);
    // The sweep finishes its list before the low LBA of the other list.
    std::vector<uint64_t> order;
    for (KX_IOC* ioc = KX_HW_CMN_StartQueueNext(&q); ioc != nullptr;
         ioc = KX_HW_CMN_StartQueueNext(&q)) {
        order.push_back(ioc->Lba);
    }
    ASSERT_EQ(order.size(), 14u);
    EXPECT_EQ(order.back(), 5u);
}

TEST_F(StartQueue, AnIocBetweenTheLastStartedAndTheNextStartIsNext)
{
    q.CompletionCount = 1;
    for (uint64_t lba : {10, 20, 30, 40}) {
        KX_HW_CMN_StartQueueInsert(&q, At(lba));
    }
    q.LastStarted = KX_HW_CMN_StartQueueNext(&q); // 10
    q.LastStarted = KX_HW_CMN_StartQueueNext(&q); // 20
    KX_HW_CMN_StartQueueInsert(&q, At(25));
    EXPECT_EQ(KX_HW_CMN_StartQueueNext(&q)->Lba, 25u);
    EXPECT_EQ(KX_HW_CMN_StartQueueNext(&q)->Lba, 30u);
    EXPECT_EQ(KX_HW_CMN_StartQueueNext(&q)->Lba, 40u);
    EXPECT_EQ(KX_HW_CMN_StartQueueNext(&q), nullptr);
}

TEST_F(StartQueue, AFlushEndsEveryParkedIocOnceAndLeavesTheQueueEmpty)
{
    q.CompletionCount = 1;
    for (uint64_t i = 0; i < 20; ++i) {
        KX_HW_CMN_StartQueueInsert(&q, At(i * 3 % 17, i % 5 == 0 ? KX_IOC_FLAG_HIGH_PRIORITY : 0));
    }
    KX_FlushQueueList(&q, KX_STATUS_IO_ERROR);
    ASSERT_EQ(done.size(), 20u);
    std::set<KX_IOC*> seen;
    for (auto& [ioc, status] : done) {
        EXPECT_EQ(status, KX_STATUS_IO_ERROR);
        EXPECT_TRUE(seen.insert(ioc).second);
    }
    EXPECT_EQ(KX_HW_CMN_StartQueueNext(&q), nullptr);
}

} // namespace
} // namespace hwtest
