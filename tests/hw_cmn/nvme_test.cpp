// NVMe controllers in the controller table: ordering behind the SATA family, the drive record
// built from Identify data, dispatch to the NVMe driver, masking, removal and the NVMe-array
// test. The NVMe driver is a fake behind KX_HW_NvmeOps.
#include <cstring>

#include "cmn/kx_hw_cmn_internal.h"
#include "hw_cmn_fixture.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"

namespace hwtest {
namespace {

struct FakeNvme {
    uint8_t identify[4096] = {};
    uint8_t ns[4096] = {};
    uint32_t namespaces = 1;
    bool hasNamespace = true;
    uint32_t version = 0x10400;
    uint32_t masks = 0;   // INTMS writes
    uint32_t unmasks = 0; // INTMC writes
    uint32_t pendingFailed = 0;
    std::vector<KX_IOC*> started;
    KX_HW_CommonCtrlInfo common{};
    KX_HW_ADAPTER_DESC desc{};
};

FakeNvme* nvmes[8];

uint32_t NvmeIdentity(void* nvme, KX_HW_NVME_IDENTITY* out)
{
    FakeNvme* n = static_cast<FakeNvme*>(nvme);
    out->IdentifyController = n->identify;
    out->Namespace = n->hasNamespace ? n->ns : nullptr;
    out->NamespaceCount = n->namespaces;
    return 1;
}

class Nvme : public HwFixture {
  protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        KX_HW_NvmeOps.GetIdentity = NvmeIdentity;
        KX_HW_NvmeOps.StartIo = [](KX_IOC* ioc) {
            static_cast<FakeNvme*>(ioc->pNvmeController != nullptr ? ioc->pNvmeController
                                                                   : nvmes[0])
                ->started.push_back(ioc);
        };
        KX_HW_NvmeOps.ReadVersion = [](void* nvme) {
            return static_cast<FakeNvme*>(nvme)->version;
        };
        KX_HW_NvmeOps.WriteMask = [](void* nvme, uint32_t mask) {
            (mask != 0 ? static_cast<FakeNvme*>(nvme)->masks
                       : static_cast<FakeNvme*>(nvme)->unmasks) += 1;
        };
        KX_HW_NvmeOps.DetectPendingCmds = [](void* nvme, uint32_t, uint32_t) {
            static_cast<FakeNvme*>(nvme)->pendingFailed += 1;
        };
    }
    FakeNvme& AddNvme(const char* serial, uint64_t sectors, uint32_t slot)
    {
        owned.push_back(std::make_unique<FakeNvme>());
        FakeNvme& n = *owned.back();
        nvmes[owned.size() - 1] = &n;
        std::memset(n.identify + 4, ' ', 20);
        std::memcpy(n.identify + 4, serial, std::strlen(serial));
        std::memset(n.identify + 24, ' ', 40);
        std::memcpy(n.identify + 24, "FAKE NVME", 9);
        n.identify[525] = 1; // volatile write cache
        std::memcpy(n.ns, &sectors, 8);
        n.ns[26] = 1;           // LBA format 1
        n.ns[128 + 4 + 2] = 12; // 4096-byte blocks
        n.desc.Common = &n.common;
        n.desc.AdapterKind = KX_HW_ADAPTER_NVME;
        n.desc.FamilyCode = KX_HW_FAMILY_CODE_NVME;
        n.desc.SecondCode = 9;
        n.desc.VendorId = 0x1B36;
        n.desc.DeviceId = 0x0010;
        n.desc.SlotNumber = slot;
        n.desc.MatchRow = 0;
        n.desc.NvmeController = &n;
        return n;
    }
    void DiscoverNvme(FakeNvme& n)
    {
        KX_HW_ADAPTER_DESC a = n.desc;
        EXPECT_EQ(KX_HW_CMN_DiscoverAdapter(&a), 4096u);
    }
    std::vector<std::unique_ptr<FakeNvme>> owned;
};

TEST_F(Nvme, TheTableOrdersSataBeforeNvmeAndBuildsTheNvmeDrivesFromIdentify)
{
    FakeNvme& n0 = AddNvme("NVSERIAL0", 1 << 20, 10);
    AddHba(0xA256, 3, 0x111, 1);
    FakeNvme& n1 = AddNvme("NVSERIAL1", 1 << 21, 11);
    AddHba(0xA206, 4, 0x222, 1);
    n1.namespaces = 2;
    DiscoverNvme(n0);
    Discover({0});
    DiscoverNvme(n1);
    Discover({1});
    FinalInit();

    const KX_HW_CommonCtrlInfo* want[] = {&hbas[0]->common, &hbas[1]->common, &n0.common,
                                          &n1.common};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(KX_AllControllerInfo[i], want[i]) << i;
        EXPECT_EQ(KX_AllControllerInfo[i]->Index, i);
    }
    ASSERT_EQ(KX_HW_DeviceSlotCount, 4u);
    const KX_HW_DRIVE_INFO* d = KX_HW_DeviceSlotTable[2].Drive;
    char serial[20];
    std::memcpy(serial, n0.identify + 4, 20);
    EXPECT_EQ(d->DeviceId, KX_HW_CMN_SerialToDeviceId(serial));
    EXPECT_EQ(d->DriveCapacity, 1u << 20);
    EXPECT_EQ(d->Is4K, 1u);
    EXPECT_EQ(d->DriveState, KX_HW_DRIVE_ONLINE);
    EXPECT_EQ(d->DriveFlags & KX_HW_DRIVE_FLAGS_NVME_SET, KX_HW_DRIVE_FLAGS_NVME_SET);
    EXPECT_EQ(std::memcmp(d->Transport, "NVMe    ", 8), 0);
    EXPECT_EQ(*KX_HW_PortWord(&n0.common, 0, KX_HW_PORT_WORD_CAPABILITY) & KX_HW_CAP_WRITE_CACHE,
              KX_HW_CAP_WRITE_CACHE);
    EXPECT_EQ(KX_HW_DeviceSlotTable[3].Drive->DriveState, KX_HW_DRIVE_UNSUPPORTED)
        << "more than one namespace";
    EXPECT_EQ(n0.common.Family.TimerPeriod, 100000u);

    // A controller without a namespace keeps its drive offline.
    n0.hasNamespace = false;
    KX_HW_CMN_RescanAll();
    EXPECT_EQ(KX_HW_DeviceSlotTable[2].Drive->DriveState, KX_HW_DRIVE_OFFLINE);
}

// Two NVMe drives of one serial number share one id. A rescan gives the core's record of each
// drive the state of that drive's namespaces, found by its number: one drive's second
// namespace makes only its own record unsupported, and the other's single namespace never
// brings that record back online.
TEST_F(Nvme, ARescanSetsTheStateOfEachDriveOfOneSerialOnItsOwnRecord)
{
    FakeNvme& n0 = AddNvme("NVSAME", 1 << 20, 10);
    FakeNvme& n1 = AddNvme("NVSAME", 1 << 20, 11);
    DiscoverNvme(n0);
    DiscoverNvme(n1);
    FinalInit();
    ASSERT_EQ(KX_HW_DeviceSlotCount, 2u);
    const uint64_t id = KX_HW_DeviceSlotTable[0].Drive->DeviceId;
    ASSERT_EQ(KX_HW_DeviceSlotTable[1].Drive->DeviceId, id);
    // The core's records of both drives, by number, after its bus scan.
    KX_CORE_PHYSICAL_DEVICE records[2] = {};
    for (uint16_t r = 0; r < 2; ++r) {
        records[r].Id.DeviceID = id;
        records[r].Id.DeviceHandle.Internal = static_cast<uint16_t>(r + 1);
        records[r].State = KX_HW_DRIVE_ONLINE;
    }
    records[0].Next = &records[1];
    KX_PhysicalDevices = &records[0];
    struct Case {
        const char* name;
        uint32_t namespaces[2];
        uint32_t want[2];
    };
    const Case cases[] = {
        {"the second drive gains a namespace",
         {1, 2},
         {KX_HW_DRIVE_ONLINE, KX_HW_DRIVE_UNSUPPORTED}},
        {"and loses it, the first gains one",
         {2, 1},
         {KX_HW_DRIVE_UNSUPPORTED, KX_HW_DRIVE_ONLINE}},
        {"both have one", {1, 1}, {KX_HW_DRIVE_ONLINE, KX_HW_DRIVE_ONLINE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n0.namespaces = c.namespaces[0];
        n1.namespaces = c.namespaces[1];
        KX_HW_CMN_RescanAll();
        ASSERT_EQ(KX_HW_DeviceSlotTable[0].Drive, &n0.common.Drives[0]);
        EXPECT_EQ(records[0].State, c.want[0]);
        EXPECT_EQ(records[1].State, c.want[1]);
    }
    KX_PhysicalDevices = nullptr;
}

TEST_F(Nvme, DispatchGoesThroughTheSubmitListUnlessHostOrPoolAndStopsAtAGoneDrive)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    DiscoverNvme(n);
    FinalInit();
    KX_IOC* core = Io(1, 0, 8, KX_IOC_FLAG_READ);
    KX_HW_CMN_DeviceIO(core);
    EXPECT_TRUE(n.started.empty());
    EXPECT_EQ(kxtest::hwDoubles.globalDpcs, std::vector<uint32_t>{KX_HW_DPC_NVME_SUBMIT});
    KX_RunNvmeSubmitList();
    ASSERT_EQ(n.started.size(), 1u);
    EXPECT_EQ(n.started[0]->pNvmeController, &n);

    KX_IOC* pool = Io(1, 0, 8, KX_IOC_FLAG_READ);
    pool->Flags2 |= KX_IOC_FLAG2_NVME_POOL;
    KX_HW_CMN_DeviceIO(pool);
    EXPECT_EQ(n.started.size(), 2u) << "a pool IOC starts at once";

    // The controller's registers read all ones: the drive is gone.
    n.version = 0xFFFFFFFF;
    KX_IOC* fast = Io(1, 0, 8, KX_IOC_FLAG_READ);
    fast->Flags2 |= KX_IOC_FLAG2_NVME_POOL;
    fast->Chunk.MemoryId = KX_MEMORY_ID_REQUEST_BLOCK;
    KX_HW_CMN_DeviceIO(fast);
    EXPECT_TRUE(done.empty()) << "a fast-path IOC ends from the internal completion list";
    EXPECT_EQ(KX_NvmeRemovalPending, 1u);
    KX_RunInternalCompletions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, KX_STATUS_DEVICE_OFFLINE);
    // A serialised machine's IOC ends in its caller's context, under the interrupt lock, even
    // when it transfers into a host request's buffer: the internal list runs without the lock.
    KX_IOC* host = Io(1, 0, 8, KX_IOC_FLAG_READ);
    host->Chunk.MemoryId = KX_MEMORY_ID_REQUEST_BLOCK;
    KX_HW_CMN_DeviceIO(host);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].second, KX_STATUS_DEVICE_OFFLINE);
    KX_IOC* other = Io(1, 0, 8, KX_IOC_FLAG_READ);
    KX_HW_CMN_DeviceIO(other);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].second, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(n.version, 0xFFFFFFFFu);
}

TEST_F(Nvme, MaskingWritesEachNvmeMaskRegisterOnce)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    AddHba(0xA256, 3, 0x111, 1);
    Discover({0});
    DiscoverNvme(n);
    FinalInit();
    KX_HW_CMN_MaskInterrupts();
    KX_HW_CMN_MaskInterrupts();
    EXPECT_EQ(n.masks, 1u);
    EXPECT_EQ(n.common.NvmeMasked, 1u);
    KX_HW_CMN_SetInterruptsAll(1, nullptr);
    KX_HW_CMN_SetInterruptsAll(1, nullptr);
    EXPECT_EQ(n.unmasks, 1u);
    EXPECT_EQ(n.common.NvmeMasked, 0u);
}

TEST_F(Nvme, DeletingAnNvmeControllerEmptiesItsSlotAndASataOneStaysRegistered)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    AddHba(0xA256, 3, 0x111, 1);
    AddHba(0xA206, 4, 0x222, 1);
    Discover({0, 1});
    DiscoverNvme(n);
    FinalInit();
    KX_HW_CMN_DeleteController(&n.common);
    EXPECT_EQ(KX_AllControllerInfo[2], nullptr);
    EXPECT_EQ(n.common.State, KX_CTRL_REMOVED);
    EXPECT_EQ(n.pendingFailed, 1u);
    KX_HW_CMN_DeleteController(&hbas[1]->common);
    EXPECT_EQ(KX_AllControllerInfo[1], &hbas[1]->common);
    EXPECT_EQ(hbas[1]->common.State, KX_CTRL_ADDED);
}

// The removal of a controller ends with its drain wait, which lets the hot-plug rescan run,
// whether or not the controller still had a drive row, and also when no core IOC was free
// when it was removed (the wait is armed at a later tick). A mirror that had the drive as a
// member counts as one with a spare when the only spare is a global one.
TEST_F(Nvme, ARemovalEndsWithItsWaitWithoutARowAndWithoutAFreeCoreIoc)
{
    struct Case {
        const char* name;
        bool rowGone;
        bool poolEmpty;
        uint16_t globalSpares;
    };
    const Case cases[] = {{"row", false, false, 0},
                          {"row gone", true, false, 0},
                          {"no free IOC", false, true, 0},
                          {"a global spare", false, false, 1}};
    uint32_t slot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNvme& n = AddNvme("NV0", 1 << 20, slot++);
        auto* adapter = reinterpret_cast<KX_DEVICE_EXTENSION*>(&n);
        n.desc.DeviceExtension = adapter;
        DiscoverNvme(n);
        FinalInit();
        ASSERT_EQ(n.common.State, KX_CTRL_STARTED);
        // A mirror of this drive and another; the core names a member's drive by its number.
        KX_CORE_LOGICAL_DEVICE* mirror = KX_AllocLogicalDevice(1, 2, 1, 0);
        ASSERT_NE(mirror, nullptr);
        mirror->first_count = 1;
        mirror->second_count = 2;
        mirror->base_type = KX_LEVEL_MIRROR;
        mirror->ElementCount = 2;
        KX_SetRaidClass(mirror);
        KX_Element(mirror, 0, 0)->Disk.DeviceID = KX_HW_DeviceSlotTable[0].Drive->DeviceId;
        KX_Element(mirror, 0, 0)->Disk.DeviceHandle.Internal = 1;
        KX_Element(mirror, 0, 1)->Disk.DeviceID = 0x77;
        KX_Element(mirror, 0, 1)->Disk.DeviceHandle.Internal = 9;
        KX_LogicalDevices[5] = mirror;
        KX_GlobalSpareCount = c.globalSpares;
        if (c.rowGone) {
            KX_HW_DeviceSlotCount = 0;
        }
        std::vector<KX_IOC*> taken;
        while (c.poolEmpty && KX_FreeIocCount != 0) {
            taken.push_back(core->GetIoc());
        }
        KX_NvmeRemovalPending = 1;
        KX_NVME_RemoveDrive(adapter);
        EXPECT_EQ(n.common.State, KX_CTRL_GONE);
        if (!c.rowGone) {
            EXPECT_EQ(KX_RemovalArraysSpare[5], c.globalSpares != 0 ? mirror : nullptr);
            EXPECT_EQ(KX_RemovalArraysNoSpare[5], c.globalSpares != 0 ? nullptr : mirror);
        }
        core->AdvanceMs(3000);
        EXPECT_EQ(KX_NvmeRemovalDrained, c.poolEmpty ? 0u : 1u);
        for (KX_IOC* ioc : taken) {
            KX_FreeIoc(ioc);
        }
        KX_HW_CMN_RunDeviceTimers(100000, 1);
        core->AdvanceMs(3000);
        EXPECT_EQ(KX_NvmeRemovalDrained, 1u) << "the drain wait never ran";
        EXPECT_EQ(KX_HotPlugRescanInFlight, 1u) << "no rescan was sent";
        // The rescan goes through the core; its completion ends the removal.
        KX_RunDeferredIocs();
        core->Drain();
        core->AdvanceMs(10000);
        EXPECT_EQ(KX_HotPlugRescanInFlight, 0u);
        EXPECT_EQ(KX_NvmeRemovalPending, 0u) << "the removal never ended";
        KX_LogicalDevices[5] = nullptr;
        KX_FreeLogicalDevice(mirror);
        KX_GlobalSpareCount = 0;
        KX_HW_CMN_DeleteController(&n.common);
    }
}

TEST_F(Nvme, AnArrayIsNvmeWhenItsFirstDriveSlotMemberIs)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    AddHba(0xA256, 3, 0x111, 1);
    Discover({0});
    DiscoverNvme(n);
    FinalInit(); // drive 1: SATA, drive 2: NVMe
    KX_CORE_LOGICAL_DEVICE* ld = KX_AllocLogicalDevice(1, 2, 1, 0);
    ASSERT_NE(ld, nullptr);
    ld->first_count = 1;
    ld->second_count = 2;
    KX_LogicalDevices[7] = ld;
    struct Case {
        uint16_t first, second;
        bool nvme;
    };
    for (const Case& c : {Case{2, 1, true}, Case{1, 2, false}, Case{0, 2, false},
                          Case{100, 2, true}, Case{100, 200, false}}) {
        KX_Element(ld, 0, 0)->Disk.DeviceHandle.Internal = c.first;
        KX_Element(ld, 0, 1)->Disk.DeviceHandle.Internal = c.second;
        EXPECT_EQ(KX_IsNvmeArray(0x107), c.nvme) << c.first << "," << c.second;
    }
    EXPECT_FALSE(KX_IsNvmeArray(8));
    KX_LogicalDevices[7] = nullptr;
    KX_FreeLogicalDevice(ld);
}

} // namespace
} // namespace hwtest

namespace hwtest {
namespace {

std::vector<KX_IOC*> resent;
std::vector<std::pair<KX_IOC*, uint32_t>> retryEnds;
uint32_t copiesFreed;
bool refuseResend;

// The retry drains: a resend the queue refuses waits for the next tick and counts; list C gives
// up after 30 sends with 25 and event 1167; a drive that reads all ones ends its IOCs with 42.
TEST_F(Nvme, RetryListsResendBoundedAndEndAtAGoneDrive)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    DiscoverNvme(n);
    FinalInit();
    resent.clear();
    retryEnds.clear();
    copiesFreed = 0;
    refuseResend = false;
    KX_HW_NvmeOps.Resubmit = [](KX_IOC* ioc) {
        resent.push_back(ioc);
        if (refuseResend) {
            KX_NvmeRetryPushC(ioc); // as the driver parks a refused resend
        }
    };
    KX_HW_NvmeOps.FreeCopies = [](KX_IOC*) { copiesFreed += 1; };
    KX_HW_NvmeOps.Complete = [](KX_IOC* ioc) { retryEnds.emplace_back(ioc, ioc->Status); };

    KX_IOC* afterReset = Io(1, 0, 8, KX_IOC_FLAG_READ);
    KX_NvmeRetryPushA(afterReset);
    KX_TimedoutIoActivateCallback();
    EXPECT_EQ(resent, (std::vector<KX_IOC*>{afterReset}));
    KX_TimedoutIoActivateCallback();
    EXPECT_EQ(resent.size(), 1u) << "accepted: off the list";

    refuseResend = true;
    KX_IOC* refused = Io(1, 8, 8, KX_IOC_FLAG_WRITE);
    KX_NvmeRetryPushC(refused);
    for (uint32_t tick = 0; tick < 30; ++tick) {
        KX_TimedoutIoActivateC();
        ASSERT_TRUE(retryEnds.empty()) << "tick " << tick;
    }
    EXPECT_EQ(resent.size(), 31u);
    KX_TimedoutIoActivateC();
    ASSERT_EQ(retryEnds.size(), 1u);
    EXPECT_EQ(retryEnds[0].first, refused);
    EXPECT_EQ(retryEnds[0].second, KX_STATUS_IO_ERROR);
    EXPECT_EQ(copiesFreed, 1u);
    EXPECT_EQ(core->events.back().code, 1167);

    n.version = 0xFFFFFFFF;
    KX_IOC* errored = Io(1, 16, 8, KX_IOC_FLAG_READ);
    KX_NvmeRetryPushB(errored);
    KX_TimedoutIoActivateB();
    EXPECT_EQ(resent.size(), 31u) << "nothing is sent to a gone controller";
    ASSERT_EQ(retryEnds.size(), 2u);
    EXPECT_EQ(retryEnds[1].first, errored);
    EXPECT_EQ(retryEnds[1].second, KX_STATUS_DEVICE_OFFLINE);
    EXPECT_EQ(KX_NvmeRemovalPending, 1u);
    KX_NvmeRemovalPending = 0;
    KX_HW_NvmeOps.Resubmit = nullptr;
    KX_HW_NvmeOps.FreeCopies = nullptr;
    KX_HW_NvmeOps.Complete = nullptr;
}

} // namespace
} // namespace hwtest

namespace hwtest {
namespace {

class NvmeHealth : public Nvme {
  protected:
    NvmeHealth()
    {
        nvmeIocs = 510;
        nvmeBuffers = 4;
    }

    // The completion of one health-log read of drive slot `row` whose log starts with
    // `warning`; the IOC and buffer come from the core's NVMe pools and must go back.
    void Report(uint32_t row, uint64_t driveId, uint8_t warning, uint32_t status)
    {
        KX_IOC* ioc = nullptr;
        ASSERT_EQ(KX_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1), 1u);
        uint64_t buffer = 0;
        ASSERT_NE(KX_InterlockedNVMeBufferPop(&buffer), 0u);
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)), 0, 512);
        *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer)) = warning;
        ioc->Status = status;
        ioc->Device = static_cast<uint16_t>(row + 1);
        ioc->NvmeDriveId = driveId;
        ioc->Chunk.Entry[0].Address = buffer;
        ioc->Chunk.Entry[0].Length = 512;
        ioc->Chunk.EntryCount = 1;
        KX_DeviceStateChanged(ioc);
    }

    size_t Pauses() const
    {
        size_t pauses = 0;
        for (auto& c : kxtest::doubles.pauseCalls) {
            pauses += c.kind == kxtest::ServiceDoubles::PauseCall::PauseAdapter ? 1 : 0;
        }
        return pauses;
    }

    uint32_t Events() const
    {
        uint32_t events = 0;
        for (auto& e : core->events) {
            events += e.code == 1061 ? 1 : 0;
        }
        return events;
    }
};

// Reads in sequence on one drive: the temperature bit alone is no warning; a warning is
// reported (event 1061, a pause for the rescan) when it starts, not again while it lasts; a log without
// a warning clears the report and asks for a rescan once; a failed read, or one that names
// another drive than the slot now holds, changes nothing. The IOC and buffer always go back.
TEST_F(NvmeHealth, AWarningReportsTheDriveAndItsEndClearsTheReport)
{
    FakeNvme& n = AddNvme("NV0", 1 << 20, 10);
    DiscoverNvme(n);
    FinalInit();
    uint32_t row = KX_HW_DeviceSlotCount;
    for (uint32_t r = 0; r < KX_HW_DeviceSlotCount; ++r) {
        row = KX_HW_DeviceSlotTable[r].Drive == &n.common.Drives[0] ? r : row;
    }
    ASSERT_LT(row, KX_HW_DeviceSlotCount);
    KX_HW_DRIVE_INFO* drive = &n.common.Drives[0];
    const uint64_t id = drive->DeviceId;
    uint32_t* capability2 = KX_HW_PortWord(&n.common, 0, KX_HW_PORT_WORD_CAPABILITY2);
    ASSERT_NE(capability2, nullptr);
    const uint32_t iocs = KX_NVMeFreeIocs();
    const uint32_t buffers = KX_NvmeFreeBufferCount;
    struct Step {
        const char* name;
        uint8_t warning;
        uint32_t status;
        uint64_t driveId;
        uint32_t attention; // NeedsAttention afterwards
        size_t pauses;      // so far
        uint32_t events;    // 1061 so far
        uint32_t rescan;    // KX_HotPlugRescanWanted afterwards
    };
    const Step steps[] = {
        {"no_warning", 0x00, KX_STATUS_SUCCESS, id, 0, 0, 0, 0},
        {"temperature_only", 0x02, KX_STATUS_SUCCESS, id, 0, 0, 0, 0},
        {"spare_low", 0x01, KX_STATUS_SUCCESS, id, 1, 1, 1, 1},
        {"read_only_as_well", 0x0B, KX_STATUS_SUCCESS, id, 1, 1, 1, 0},
        {"failed_read", 0x00, KX_STATUS_IO_ERROR, id, 1, 1, 1, 0},
        {"another_drive", 0x00, KX_STATUS_SUCCESS, id + 1, 1, 1, 1, 0},
        {"cleared", 0x02, KX_STATUS_SUCCESS, id, 0, 2, 1, 1},
        {"still_clear", 0x00, KX_STATUS_SUCCESS, id, 0, 2, 1, 0},
        {"backup_failed", 0x10, KX_STATUS_SUCCESS, id, 1, 3, 2, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        KX_HotPlugRescanWanted = 0;
        KX_PauseHeld = 0;
        Report(row, s.driveId, s.warning, s.status);
        EXPECT_EQ(drive->NeedsAttention, s.attention);
        EXPECT_EQ((*capability2 & KX_HW_CAP2_ATTENTION) != 0, s.attention != 0);
        EXPECT_EQ(Pauses(), s.pauses);
        EXPECT_EQ(Events(), s.events);
        EXPECT_EQ(KX_HotPlugRescanWanted, s.rescan);
        EXPECT_EQ(KX_NVMeFreeIocs(), iocs) << "IOCs back, on the list or cached";
        EXPECT_EQ(KX_NvmeFreeBufferCount, buffers);
    }
}

} // namespace
} // namespace hwtest
