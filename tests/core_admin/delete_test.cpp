// Deletion and split: lists with repeats and unknown arrays, bounded counts, held and queued
// requests completed, legacy disks made member disks only when their array went, the bitmaps a
// partner shares; the free space after random creations and deletions against an interval
// model; and mirror splits with and without member lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "admin_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_task_services.h"
#include "kx_tunables.h"
#include "service_doubles.h"

namespace admin {
namespace {

constexpr uint16_t kEventDeviceDeleted = 1014;
// A split of a healthy mirror is expected to raise 1031 once, and a split of a mirror with a
// failed member raises 1112 once. The refused splits are checked to raise neither.
constexpr uint16_t kEventSplit = 1031;
constexpr uint16_t kEventSplitAlone = 1112;

// Tests start with six free member disks, 0xD00 to 0xD05, and one legacy array on device 20.
// Arrays are created per test, so scans over the array table also meet that legacy array.
class Deletion : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        Members(6);
        // A disk with a foreign partition table: start-up passes it through as a legacy array.
        table.push_back({.device = 20, .capacity = kDiskSectors512, .port = '0'});
        discovery::WritePartitionTable(Disk(20), 0x07);
        // Start-up decides what each disk is from what it holds, so the disks and the partition
        // table must be in place before this call. A table written later would leave no legacy
        // array to find.
        Boot();
    }
    // The packet names arrays by the ids in the records passed in, so a caller may pass an altered
    // copy of a record to name an array that does not exist.
    uint32_t Delete(const std::vector<KX_CORE_LOGICAL_DEVICE*>& devices)
    {
        std::vector<uint8_t> command = DeletePacket(devices);
        return RunCommand(KX_DeleteDevice, command);
    }
    // Returns the legacy array with the lowest handle, or null if there is none. The scan starts
    // at 1 because handle 0 is the "not found" answer of KX_FindLogicalDeviceById.
    KX_CORE_LOGICAL_DEVICE* Legacy()
    {
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            KX_CORE_LOGICAL_DEVICE* d = KX_LogicalDevices[handle];
            if (d != nullptr && d->base_type == KX_LEVEL_LEGACY) {
                return d;
            }
        }
        return nullptr;
    }
};

TEST_F(Deletion, AListWithRepeatsDeletesOnceAndLeavesTheOthersAlone)
{
    KX_CORE_LOGICAL_DEVICE* a = nullptr;
    KX_CORE_LOGICAL_DEVICE* b = nullptr;
    // The two arrays share no disk: a takes 0xD00 and 0xD01, b takes 0xD02 to 0xD04. A change in
    // b's elements could therefore not come from a disk it shares with a.
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &a), KX_STATUS_SUCCESS);
    ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 3, 100, Ids(0xD02, 3)}, &b), KX_STATUS_SUCCESS);
    // Handle, id and elements are copied out while both arrays exist. The record behind a must not
    // be read once the deletion has run.
    const uint32_t aHandle = a->Id.DeviceHandle.Internal;
    const uint64_t bId = b->Id.DeviceID;
    std::vector<KX_CORE_LOGICAL_ELEMENT> bElements;
    for (uint32_t c = 0; c < 3; ++c) {
        bElements.push_back(*KX_Element(b, 0, c));
    }
    // An unknown array: right number, wrong id.
    KX_CORE_LOGICAL_DEVICE stranger = *a;
    // Only the id is changed and the handle stays a's, so this entry would match if deletion went
    // by the handle alone.
    stranger.Id.DeviceID ^= 0x5555;
    const uint64_t generation = KX_ConfigGeneration;
    // One match is enough for success: the first entry removes a, and the altered copy and the
    // repeat then find nothing. The single delete event below shows that the repeat was not
    // counted as a second deletion.
    EXPECT_EQ(Delete({a, &stranger, a}), KX_STATUS_SUCCESS);
    EXPECT_EQ(KX_LogicalDevices[aHandle], nullptr);
    EXPECT_EQ(EventCount(kEventDeviceDeleted), 1u);
    EXPECT_GT(KX_ConfigGeneration, generation) << "committed";
    ASSERT_NE(KX_FindLogicalDeviceById(bId), 0u);
    for (uint32_t c = 0; c < 3; ++c) {
        const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(b, 0, c);
        EXPECT_EQ(std::memcmp(e, &bElements[c], sizeof(*e)), 0) << "nothing of another array";
    }
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
    // The disks say the same after a restart.
    PowerOff();
    // The restart rebuilds the arrays from the disks alone. Array a would come back here if the
    // deletion had changed only memory and left its description on its members.
    Boot();
    EXPECT_NE(KX_FindLogicalDeviceById(bId), 0u);
    // The altered copy still holds the id, and XOR with the same constant twice gives back the
    // first value, so this looks up a's real id without reading the deleted record. The pointer a
    // is only compared with null.
    EXPECT_EQ(KX_FindLogicalDeviceById(a == nullptr ? 0 : stranger.Id.DeviceID ^ 0x5555), 0u);
}

// Two kinds of failure are kept apart: a well-formed list that matches no array answers
// KX_STATUS_NO_DEVICE, while an empty list, a cut packet or an impossible count answers
// KX_STATUS_INVALID_PARAMETER.
TEST_F(Deletion, ADeleteThatRemovesNothingSaysSoAndBadCountsAreRefused)
{
    KX_CORE_LOGICAL_DEVICE* a = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &a), KX_STATUS_SUCCESS);
    KX_CORE_LOGICAL_DEVICE stranger = *a;
    stranger.Id.DeviceID += 1;
    const uint64_t generation = KX_ConfigGeneration;
    EXPECT_EQ(Delete({&stranger}), KX_STATUS_NO_DEVICE);
    EXPECT_EQ(KX_ConfigGeneration, generation) << "nothing committed";
    EXPECT_EQ(Delete({}), KX_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> command = DeletePacket({a});
    // With one byte fewer received than the list needs, the last id is incomplete. The whole
    // command is refused, even though the buffer behind it still holds the full id.
    EXPECT_EQ(RunCommand(KX_DeleteDevice, command, static_cast<uint32_t>(command.size()) - 1),
              KX_STATUS_INVALID_PARAMETER);
    // A count that would take the whole block pool, or wrap the list's size.
    for (uint32_t count : {0x10000u, 0xFFFFFFFFu, 0x10000001u}) {
        // The count lies 4 bytes into the parameters, which follow the 32-byte header. The id
        // after it still names the live array a, so only the count can cause the refusal. Each
        // entry carries a 64-bit id, so 0xFFFFFFFF entries need more bytes than a 32-bit size can
        // express.
        KX_StoreLe32(command.data() + 36, count);
        EXPECT_EQ(RunCommand(KX_DeleteDevice, command), KX_STATUS_INVALID_PARAMETER) << count;
    }
    EXPECT_NE(KX_LogicalDevices[a->Id.DeviceHandle.Internal], nullptr);
}

TEST_F(Deletion, HeldAndQueuedRequestsEndWhenTheirArrayGoes)
{
    KX_CORE_LOGICAL_DEVICE* a = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1, 100, Ids(0xD00, 2)}, &a), KX_STATUS_SUCCESS);
    const uint32_t handle = a->Id.DeviceHandle.Internal;
    struct Waiter {
        KX_IOC* ioc;
        uint32_t status = 0;
        uint32_t ends = 0;
    };
    // The callback must be a plain function pointer, so its lambda can capture nothing. A static
    // map can be used without capture and leads from the request back to its waiter.
    static std::map<KX_IOC*, Waiter*> waiters;
    Waiter held{fx.GetIoc()};
    Waiter served{fx.GetIoc()};
    Waiter flush{fx.GetIoc()};
    for (Waiter* w : {&held, &served, &flush}) {
        waiters[w->ioc] = w;
        w->ioc->Device = static_cast<uint16_t>(handle);
        w->ioc->Callback = +[](KX_IOC* ioc) {
            waiters[ioc]->status = ioc->Status;
            // Ends are counted rather than flagged, so a request completed twice shows up as 2 and
            // fails the check for exactly 1.
            waiters[ioc]->ends += 1;
        };
        // A queued flush request keeps its caller's callback while it waits.
        w->ioc->pSavedCallback = w->ioc->Callback;
    }
    // A queue is a head and a tail pointer, and a queue of one request names it in both.
    a->HoldQueue = {held.ioc, held.ioc};
    // The head of the flush queue is being served: its own flush ends it, not the deletion.
    served.ioc->pFlushNext = flush.ioc;
    // The chain is served, then flush, linked through pFlushNext. Deletion has to leave the head
    // alone and complete what follows it.
    a->RawCommandQueue = {served.ioc, flush.ioc};
    EXPECT_EQ(KX_DeleteLogicalDevice(handle), 1u);
    // Completions may still be queued when the deletion returns, so they are run before the
    // counters are read.
    fx.Drain();
    for (Waiter* w : {&held, &flush}) {
        EXPECT_EQ(w->ends, 1u);
        EXPECT_EQ(w->status, KX_STATUS_IO_ERROR);
    }
    EXPECT_EQ(served.ends, 0u);
    for (Waiter* w : {&held, &served, &flush}) {
        // The callbacks only record the result, so all three requests still belong to the test,
        // including the served one that nobody completed.
        KX_FreeIoc(w->ioc);
    }
    // The map outlives the test while the waiters are on its stack, so the pointers are dropped
    // here.
    waiters.clear();
    EXPECT_EQ(KX_DeleteLogicalDevice(handle), 0u) << "gone";
}

// Dirty lines of a deleted array are dropped, never flushed: its extents are free space (a
// later array may take them), so its cached data must neither reach the disks nor be served
// to the array that takes its number. Another array's dirty lines stay and reach its disks.
TEST_F(Deletion, ADeletedArraysDirtyLinesAreDroppedNotFlushed)
{
    KX_CORE_LOGICAL_DEVICE* a = nullptr;
    KX_CORE_LOGICAL_DEVICE* b = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1, 100, Ids(0xD00, 2)}, &a), KX_STATUS_SUCCESS);
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 2, 1, 100, Ids(0xD02, 2)}, &b), KX_STATUS_SUCCESS);
    const uint16_t aHandle = a->Id.DeviceHandle.Internal;
    const uint16_t bHandle = b->Id.DeviceHandle.Internal;
    // Elements and device handles are copied before the deletion, because the checks on issued
    // writes need a's extents after its record is gone.
    const KX_CORE_LOGICAL_ELEMENT aFirst = *KX_Element(a, 0, 0);
    const uint16_t aDevices[2] = {KX_Element(a, 0, 0)->Disk.DeviceHandle.Internal,
                                  KX_Element(a, 1, 0)->Disk.DeviceHandle.Internal};
    const KX_CORE_LOGICAL_ELEMENT bFirst = *KX_Element(b, 0, 0);
    // This baseline is taken before either write claims a cache tag, so the count after the
    // deletion shows whether a's tags came back.
    const uint32_t freeTags = KX_FreeCacheTagCount;
    KX_BatteryIsOk = 1;
    KX_ConfigStarted = 0; // the flusher waits
    // Host writes of 64 sectors at LBA 0 of each array, left dirty in the cache.
    struct Host {
        std::vector<uint8_t> block;
        kxtest::HostData data{64 * 512, 4096};
        uint32_t ends = 0;
    };
    static std::map<KX_IOC*, Host*> hosts;
    Host writes[2];
    const uint16_t handles[2] = {aHandle, bHandle};
    for (int i = 0; i < 2; ++i) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handles[i]];
        device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK;
        Host& h = writes[i];
        h.block.assign(KX_IocBlockSize(fx.services.IocExtensionSize) + 8, 0);
        // Rounds the address up to a multiple of 8, for which the block was made 8 bytes larger.
        // For example 0x1003 + 7 = 0x100A, and clearing the low three bits gives 0x1008. The Host
        // keeps the block alive until the request has ended.
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>((reinterpret_cast<uintptr_t>(h.block.data()) + 7) &
                                                ~static_cast<uintptr_t>(7));
        ioc->pExtension = KX_IocPlatformArea(ioc);
        ioc->Device = handles[i];
        ioc->Flags = KX_IOC_FLAG_WRITE;
        ioc->Lba = 0;
        ioc->SectorCount = 64;
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
        ioc->Callback = +[](KX_IOC* done) { hosts[done]->ends += 1; };
        h.data.FillPattern(static_cast<uint8_t>(0x40 + i));
        h.data.AttachTo(ioc);
        // The request is entered in the map before it is issued, because the callback looks it up
        // and may run before KX_PerformIo returns.
        hosts[ioc] = &h;
        KX_PerformIo(ioc);
    }
    fx.Drain();
    for (const Host& h : writes) {
        ASSERT_EQ(h.ends, 1u);
    }
    // Counts the lines of an array on the clean and dirty lists, comparing the low 15 bits of the
    // handle. Ghost lines are not on these lists and are not counted.
    auto linesOf = [](uint16_t handle) {
        uint32_t n = 0;
        for (KX_LRU_LIST* list : {&KX_CleanLru, &KX_DirtyLru}) {
            for (KX_CACHE_TAG* t = list->Head; t != nullptr; t = t->LruNext) {
                n += (t->Image.Handle & 0x7FFF) == handle ? 1 : 0;
            }
        }
        return n;
    };
    ASSERT_GT(linesOf(aHandle), 0u) << "the write is cached";
    const uint32_t bLines = linesOf(bHandle);
    ASSERT_GT(bLines, 0u);

    ASSERT_EQ(Delete({a}), KX_STATUS_SUCCESS);
    EXPECT_EQ(linesOf(aHandle), 0u) << "the deleted array's lines are gone";
    EXPECT_EQ(linesOf(bHandle), bLines) << "the other array's lines stay";
    // Only b's tags may still be missing from the baseline. If each write took one tag and 100
    // were free at the start, 98 would be free before the deletion and 99 after it.
    EXPECT_EQ(KX_FreeCacheTagCount, freeTags - bLines);

    // The flusher writes what is dirty: the other array's data, nothing of the deleted one.
    // (The fake disks hold only their first 12 MiB: the writes issued are what counts.)
    const size_t issued = fx.busIssues.size();
    KX_ConfigStarted = 1;
    // Up to 20 passes run until no dirty line is left. Timers may start further work, hence the
    // second drain. The limit makes a flusher that gets nowhere fail the checks below instead of
    // hanging the test.
    for (int pass = 0; pass < 20 && KX_DirtyLru.Entries != 0; ++pass) {
        KX_FlushDirtyTags();
        fx.Drain();
        fx.RunAllTimers();
        fx.Drain();
    }
    uint32_t toB = 0;
    for (size_t i = issued; i < fx.busIssues.size(); ++i) {
        const kxtest::BusIssue& w = fx.busIssues[i];
        if ((w.flags & KX_IOC_FLAG_WRITE) == 0) {
            continue;
        }
        // Sector 0 of the stripe lies at the start of the data of its first element, so b's cached
        // write must show up as a write to exactly that device and sector.
        toB += w.device == bFirst.Disk.DeviceHandle.Internal && w.lba == bFirst.DataStart;
        for (uint16_t device : aDevices) {
            // Both of a's disks were empty when it was created, so its data starts at the same
            // sector on each and one bound serves for both. Writes below that bound are allowed.
            EXPECT_FALSE(w.device == device && w.lba >= aFirst.DataStart)
                << "a write onto the deleted array's extent, device " << w.device << " lba "
                << w.lba;
        }
    }
    EXPECT_GT(toB, 0u) << "the other array's dirty data was flushed";
    hosts.clear();
    KX_BatteryIsOk = 0;
}

TEST_F(Deletion, OnlyTheDiskOfADeletedLegacyArrayBecomesAMemberDisk)
{
    KX_CORE_LOGICAL_DEVICE* legacy = Legacy();
    ASSERT_NE(legacy, nullptr);
    // The disk's id is copied because the array's element goes away with the array, while the disk
    // is looked up again after the deletion.
    const KX_CORE_DEVICE_ID disk = KX_Element(legacy, 0, 0)->Disk;
    const std::vector<uint8_t> sector0(Disk(20).bytes.begin(), Disk(20).bytes.begin() + 512);
    // The disk's own id under a number of another array: no array is deleted, so the disk
    // keeps its partition table.
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &other), KX_STATUS_SUCCESS);
    KX_CORE_LOGICAL_DEVICE wrong = *other;
    // The handle belongs to the mirror and the id to the legacy array. Either half alone names a
    // live array, but together they name none, so nothing may be deleted and no disk rewritten.
    wrong.Id.DeviceID = legacy->Id.DeviceID;
    EXPECT_EQ(Delete({&wrong}), KX_STATUS_NO_DEVICE);
    EXPECT_TRUE(std::equal(sector0.begin(), sector0.end(), Disk(20).bytes.begin()))
        << "a legacy disk that was not deleted is not wiped";
    EXPECT_EQ(ById(disk.DeviceID)->Type, KX_PD_TYPE_LEGACY);
    // Deleting the legacy array itself makes its disk a member disk.
    EXPECT_EQ(Delete({legacy}), KX_STATUS_SUCCESS);
    // The record is found by handle and route rather than by the old id. Below, the metadata on
    // the disk is compared with the id the record holds now, so the test does not depend on the id
    // staying the same.
    const KX_CORE_PHYSICAL_DEVICE* record =
        KX_FindPhysicalDeviceByHandle(disk.DeviceHandle.Internal, disk.DeviceHandle.Route);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Type, KX_PD_TYPE_INITIALIZE);
    const KX_METADATA_SECTOR meta = discovery::ReadMetadata(Disk(20));
    EXPECT_EQ(meta.KXIdent, KX_METADATA_SIGNATURE);
    EXPECT_EQ(uint64_t{meta.DeviceID}, record->Id.DeviceID);
}

TEST_F(Deletion, APartnerFreesOnlyABitmapOfItsOwn)
{
    KX_CORE_LOGICAL_DEVICE* target = AddDevice(7, KX_LEVEL_MIRROR, 1, 2, {nullptr, nullptr});
    auto* targetBitmap = static_cast<uint8_t*>(KX_MALLOC(512));
    target->Bitmap = targetBitmap;
    target->BitmapBytes = 512;
    // A Copy source whose partner is a copy of the live target's record, bitmap and all.
    KX_CORE_LOGICAL_DEVICE* source = AddDevice(8, KX_LEVEL_MIRROR, 1, 2, {nullptr, nullptr});
    KX_CORE_LOGICAL_DEVICE* partner = AddDevice(0, KX_LEVEL_MIRROR, 1, 2, {nullptr, nullptr});
    // Two records now hold the same pointer. If deleting the source freed it through the partner,
    // the live target would be left pointing at freed memory.
    partner->Bitmap = targetBitmap;
    source->Partner = partner;
    EXPECT_EQ(KX_DeleteLogicalDevice(8), 1u);
    EXPECT_EQ(target->Bitmap, targetBitmap) << "the target keeps its bitmap";
    std::memset(targetBitmap, 0xA5, 512); // still the target's memory
    // A transform target's own bitmap goes with it: nothing of it stays allocated.
    KX_CORE_LOGICAL_DEVICE* device = AddDevice(9, KX_LEVEL_MIRROR, 1, 2, {nullptr, nullptr});
    KX_CORE_LOGICAL_DEVICE* own = AddDevice(0, KX_LEVEL_MIRROR, 1, 2, {nullptr, nullptr});
    own->Bitmap = static_cast<uint8_t*>(KX_MALLOC(512));
    own->BitmapBytes = 512;
    device->Partner = own;
    EXPECT_EQ(KX_DeleteLogicalDevice(9), 1u);
    // The pointer is cleared before the memory is freed, so the target's record never refers to a
    // freed bitmap.
    target->Bitmap = nullptr;
    KX_FREE(targetBitmap);
}

// Random creations and deletions on a few small disks: every array's extents lie inside its
// disk's data area, never on another live array's extents, and a creation succeeds exactly
// when the model's free gaps have room for it.
class FreeSpaceModel : public AdminTest {};

TEST_F(FreeSpaceModel, RandomCreationsAndDeletionsNeverOverlap)
{
    constexpr uint64_t kDiskMiB = 200;
    constexpr uint32_t kDisks = 4;
    std::vector<KX_CORE_PHYSICAL_DEVICE*> disks;
    for (uint32_t i = 0; i < kDisks; ++i) {
        // Each disk ends 200 MiB after the first data sector. With mirrors of up to 60 MiB plus
        // reserve, the disks soon fill up, so refusals and reused gaps both occur.
        disks.push_back(AddRecord(0xF0 + i, static_cast<uint16_t>(30 + i), 1,
                                  kFirstData512 + kDiskMiB * MiB512));
    }
    // The model: per disk, the live extents [start, end) by the array's number.
    std::map<uint32_t, std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>>> model;
    // Returns the start of the lowest gap that holds the sectors, or UINT64_MAX if none does. With
    // live extents at 0-20 and 50-80 MiB of the data area, a request for 30 MiB gets offset 20.
    // One for 31 does not fit before 50 and gets offset 80.
    auto firstFit = [&](uint32_t disk, uint64_t sectors) -> uint64_t {
        std::vector<std::pair<uint64_t, uint64_t>> used;
        for (auto& [handle, extent] : model[disk]) {
            used.push_back(extent);
        }
        std::sort(used.begin(), used.end());
        uint64_t cursor = kFirstData512;
        for (auto& [start, end] : used) {
            if (start >= cursor + sectors) {
                return cursor;
            }
            cursor = std::max(cursor, end);
        }
        return cursor + sectors <= kFirstData512 + kDiskMiB * MiB512 ? cursor : UINT64_MAX;
    };
    // The fixed seed makes every run take the same steps, so a step number in a failure message
    // can be reproduced.
    std::mt19937 random(2025);
    std::vector<uint32_t> live;
    for (uint32_t step = 0; step < 300; ++step) {
        if (!live.empty() && random() % 3 == 0) {
            const size_t pick = random() % live.size();
            const uint32_t handle = live[pick];
            ASSERT_EQ(KX_DeleteLogicalDevice(handle), 1u);
            live.erase(live.begin() + static_cast<ptrdiff_t>(pick));
            // A mirror has an extent on two disks, so the handle is removed from every disk's
            // list. The number may be given to a later array, and a leftover entry would then
            // describe space that is free.
            for (auto& [disk, extents] : model) {
                std::erase_if(extents, [&](auto& e) { return e.first == handle; });
            }
            continue;
        }
        // A mirror of two distinct disks, 1 to 60 MiB.
        const uint32_t d0 = random() % kDisks;
        // The offset from d0 is 1 to 3, so modulo 4 it never leads back to d0. For example d0 = 3
        // with a remainder of 2 gives (3 + 1 + 2) % 4 = 2.
        const uint32_t d1 = (d0 + 1 + random() % (kDisks - 1)) % kDisks;
        const uint64_t size = 1 + random() % 60;
        // Each member also holds a 10 MiB reserve before its data, so a 60 MiB mirror takes 70 MiB
        // on both disks. Two of these fit on an empty disk and a third does not.
        const uint64_t sectors = (size + 10) * MiB512;
        const bool room =
            firstFit(d0, sectors) != UINT64_MAX && firstFit(d1, sectors) != UINT64_MAX;
        std::vector<uint8_t> bytes(KX_CreateRequestBytes(2));
        auto* request = reinterpret_cast<KX_CORE_CREATE_LOGICAL_DEVICE*>(bytes.data());
        request->base_type = KX_LEVEL_MIRROR;
        request->MemberCount = 2;
        request->CreateFlags = KX_CREATE_FLAG_NO_TASK;
        request->SizeMiB = size;
        request->first_count = 1;
        request->second_count = 2;
        request->Members[0] = disks[d0]->Id;
        request->Members[1] = disks[d1]->Id;
        uint16_t number = 0;
        const uint32_t status = KX_CreateRaidArray(request, &number, nullptr);
        // The check works in both directions: a refusal although both disks have a gap fails just
        // like a success without one.
        ASSERT_EQ(status == KX_STATUS_SUCCESS, room) << "step " << step << " size " << size;
        if (status != KX_STATUS_SUCCESS) {
            EXPECT_EQ(status, KX_STATUS_NO_SPACE);
            continue;
        }
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[number];
        for (uint32_t c = 0; c < 2; ++c) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, c);
            const uint32_t disk = c == 0 ? d0 : d1;
            // The new extents are not in the model yet, so firstFit still answers for the disk as
            // it was before the creation. They are added only after all checks, in the loop below.
            EXPECT_EQ(e->ExtentStart, firstFit(disk, sectors)) << "the first gap that fits";
            const uint64_t end = e->ExtentStart + e->ExtentSectors;
            EXPECT_GE(e->ExtentStart, kFirstData512);
            EXPECT_LE(end, kFirstData512 + kDiskMiB * MiB512);
            for (auto& [other, extent] : model[disk]) {
                // Extents are half-open, so two that touch do not overlap: one may start at the
                // very sector where another ends.
                EXPECT_TRUE(end <= extent.first || e->ExtentStart >= extent.second)
                    << "array " << number << " overlaps array " << other << " at step " << step;
            }
        }
        for (uint32_t c = 0; c < 2; ++c) {
            const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, 0, c);
            model[c == 0 ? d0 : d1].push_back(
                {number, {e->ExtentStart, e->ExtentStart + e->ExtentSectors}});
        }
        live.push_back(number);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GT(live.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Split

class Split : public AdminTest {
  protected:
    void SetUp() override
    {
        AdminTest::SetUp();
        Members(4);
        Boot();
    }
    // Lays out the header, the split parameters and then the wire ids. The count normally matches
    // the list, but another value can be given to make the packet claim more ids than it carries.
    std::vector<uint8_t> SplitPacket(const KX_CORE_LOGICAL_DEVICE* mirror,
                                     const std::vector<uint64_t>& members, uint32_t spans,
                                     uint32_t perSpan, uint32_t count = UINT32_MAX)
    {
        std::vector<uint8_t> bytes(32 + sizeof(KX_SPLIT_DEVICE_PACKET), 0);
        KX_StoreLe32(bytes.data(), 14);
        KX_SPLIT_DEVICE_PACKET packet{};
        packet.Device.DeviceID = mirror->Id.DeviceID;
        packet.Device.DeviceHandle = mirror->Id.DeviceHandle;
        packet.MemberCount = count != UINT32_MAX ? count : static_cast<uint32_t>(members.size());
        packet.first_count = spans;
        packet.second_count = perSpan;
        std::memcpy(bytes.data() + 32, &packet, sizeof(packet));
        for (uint64_t id : members) {
            KX_MGMT_DEVICE_ID wire = WireId(id);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&wire);
            bytes.insert(bytes.end(), p, p + sizeof(wire));
        }
        return bytes;
    }
    // Takes the command by value because RunCommand needs a vector it may change, while the table
    // of refused cases is const.
    uint32_t RunSplit(std::vector<uint8_t> command)
    {
        return RunCommand(KX_SplitDevice, command);
    }
};

TEST_F(Split, ATwoWayMirrorBecomesTwoVolumes)
{
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &mirror), KX_STATUS_SUCCESS);
    const uint32_t number = mirror->Id.DeviceHandle.Internal;
    const uint64_t id = mirror->Id.DeviceID;
    const uint64_t generation = KX_ConfigGeneration;
    // An empty list with a shape of 0 by 0 leaves the choice of members to the split. The checks
    // below show that the first healthy member is split off under the old number.
    EXPECT_EQ(RunSplit(SplitPacket(mirror, {}, 0, 0)), KX_STATUS_SUCCESS);
    const KX_CORE_LOGICAL_DEVICE* kept = KX_LogicalDevices[number];
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(uint64_t{kept->Id.DeviceID}, id) << "the split-off array keeps the number and the id";
    EXPECT_EQ(kept->base_type, KX_LEVEL_VOLUME);
    EXPECT_EQ(uint64_t{KX_Element(kept, 0, 0)->Disk.DeviceID}, 0xD00u);
    uint32_t remainderHandle = 0;
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        // The mirror was the only array created here, so a volume under any other number must be
        // the remainder.
        if (h != number && KX_LogicalDevices[h] != nullptr &&
            KX_LogicalDevices[h]->base_type == KX_LEVEL_VOLUME) {
            remainderHandle = h;
        }
    }
    ASSERT_NE(remainderHandle, 0u);
    const KX_CORE_LOGICAL_DEVICE* remainder = KX_LogicalDevices[remainderHandle];
    EXPECT_NE(uint64_t{remainder->Id.DeviceID}, id);
    EXPECT_EQ(uint64_t{KX_Element(remainder, 0, 0)->Disk.DeviceID}, 0xD01u);
    EXPECT_EQ(remainder->Capacity, kept->Capacity);
    EXPECT_EQ(EventCount(kEventSplit), 1u);
    EXPECT_GT(KX_ConfigGeneration, generation);
    // The remainder's boot sector (sector 0 of its member's data) was read for its disk
    // signature; it carries none here, so nothing was written back.
    const KX_CORE_LOGICAL_ELEMENT* rest = KX_Element(remainder, 0, 0);
    EXPECT_TRUE(std::any_of(fx.busIssues.begin(), fx.busIssues.end(), [&](const auto& issue) {
        return (issue.flags & KX_IOC_FLAG_READ) != 0 && issue.lba == rest->DataStart &&
               issue.device == rest->Disk.DeviceHandle.Internal;
    }));
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr);
}

TEST_F(Split, WithAFailedMemberThereIsNoRemainder)
{
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &mirror), KX_STATUS_SUCCESS);
    // The first member is failed by hand, and the flag is set before the validation so that the
    // validation can take it into account. With both members healthy, 0xD00 would be the one split
    // off.
    KX_Element(mirror, 0, 0)->Flags |= KX_ELEMENT_FAILED;
    KX_ValidateLogicalDevice(mirror, 0, 0, 0);
    const uint32_t number = mirror->Id.DeviceHandle.Internal;
    EXPECT_EQ(RunSplit(SplitPacket(mirror, {}, 0, 0)), KX_STATUS_SUCCESS);
    ASSERT_NE(KX_LogicalDevices[number], nullptr);
    EXPECT_EQ(uint64_t{KX_Element(KX_LogicalDevices[number], 0, 0)->Disk.DeviceID}, 0xD01u)
        << "the healthy member is split off";
    EXPECT_EQ(EventCount(kEventSplitAlone), 1u);
    uint32_t arrays = 0;
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        arrays += KX_LogicalDevices[h] != nullptr ? 1 : 0;
    }
    // The failed member is given no array of its own, so the split-off volume is the only one
    // left.
    EXPECT_EQ(arrays, 1u);
}

TEST_F(Split, AListedSplitTakesThoseMembers)
{
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 3, 100, Ids(0xD00, 3)}, &mirror), KX_STATUS_SUCCESS);
    const uint32_t number = mirror->Id.DeviceHandle.Internal;
    // The list is deliberately out of order. Its order decides the columns of the new array: 0xD02
    // becomes member 0 and 0xD00 member 1.
    EXPECT_EQ(RunSplit(SplitPacket(mirror, {0xD02, 0xD00}, 1, 2)), KX_STATUS_SUCCESS);
    const KX_CORE_LOGICAL_DEVICE* split = KX_LogicalDevices[number];
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->base_type, KX_LEVEL_MIRROR);
    EXPECT_EQ(split->second_count, 2u);
    EXPECT_EQ(uint64_t{KX_Element(split, 0, 0)->Disk.DeviceID}, 0xD02u);
    EXPECT_EQ(uint64_t{KX_Element(split, 0, 1)->Disk.DeviceID}, 0xD00u);
    EXPECT_EQ(EventCount(kEventSplit), 1u);
}

TEST_F(Split, RefusedSplitsSaySoAndChangeNothing)
{
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    KX_CORE_LOGICAL_DEVICE* parity = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &mirror), KX_STATUS_SUCCESS);
    // Only four disks exist, so the parity array shares 0xD01 with the mirror. Disk 0xD03 belongs
    // to the parity array alone, which makes it the non-member in the cases below.
    ASSERT_EQ(Create({KX_LEVEL_PARITY, 1, 3, 100, {0xD02, 0xD03, 0xD01}}, &parity),
              KX_STATUS_SUCCESS);
    const uint64_t generation = KX_ConfigGeneration;
    struct Case {
        const char* what;
        std::vector<uint8_t> command;
    };
    // Each command breaks one rule. In the last case two ids match a shape of 2 by 1, so the count
    // is consistent and the refusal comes from the mirror having a single span.
    const Case cases[] = {
        {"a parity array", SplitPacket(parity, {}, 0, 0)},
        {"a disk that is no member", SplitPacket(mirror, {0xD03}, 1, 1)},
        {"more members than the shape holds", SplitPacket(mirror, {0xD00, 0xD01}, 1, 1)},
        {"a count past the packet", SplitPacket(mirror, {0xD00}, 1, 1, 5000)},
        {"spans beyond the mirror's", SplitPacket(mirror, {0xD00, 0xD01}, 2, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunSplit(c.command), KX_STATUS_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(KX_ConfigGeneration, generation) << "nothing committed";
    EXPECT_EQ(KX_LogicalDevices[mirror->Id.DeviceHandle.Internal], mirror);
    EXPECT_EQ(mirror->second_count, 2u);
    EXPECT_EQ(EventCount(kEventSplit) + EventCount(kEventSplitAlone), 0u);
}

// ---------------------------------------------------------------------------------------
// Cached lines of a deleted array

class CachedDeletion : public Deletion {
  protected:
    // A line of the array in the cache, as a finished request leaves it: clean with its four
    // buffers, or a ghost that keeps only its key.
    KX_CACHE_TAG* Line(uint16_t handle, uint64_t lba, bool ghost)
    {
        KX_IOC probe{};
        KX_CACHE_TAG* tag = KX_GetFreeTag(&probe);
        tag->Image.Handle = handle;
        tag->Image.Lba = lba;
        // The handle and LBA form the key of the line, so both are set before the tag enters the
        // hash. Otherwise it would be filed under the wrong key and lookups would miss it.
        KX_HashInsert(tag);
        if (ghost) {
            KX_MoveTagToGhostLru(tag);
            return tag;
        }
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            // Takes a buffer off the free stack by hand: with 100 free, the count drops to 99 and
            // the buffer in slot 99 is used. Its on-stack mark is cleared too, so that it can be
            // returned later as a buffer in use.
            KX_FreeBufferCount -= 1;
            tag->Image.Buffer[i] = KX_FreeBufferStack[KX_FreeBufferCount];
            KX_DataBufferOnStack[(tag->Image.Buffer[i] - KX_DataBufferFirst) /
                                 KX_DATA_BUFFER_SIZE] = 0;
            tag->ValidMask[i] = KX_SubBlockFullMask;
        }
        KX_AddTagToCleanLru(tag);
        return tag;
    }
    // Walks the hash chains rather than the LRU lists, so clean, dirty and ghost lines all count.
    // Handles are compared by their low byte.
    static uint32_t TagsOf(uint32_t handle)
    {
        uint32_t n = 0;
        for (KX_CACHE_TAG* bucket : KX_CacheTagHash) {
            for (KX_CACHE_TAG* tag = bucket; tag != nullptr; tag = tag->HashNext) {
                n += (tag->Image.Handle & 0xFF) == handle ? 1 : 0;
            }
        }
        return n;
    }
};

// Deletion drops every line the array has in the cache, clean lines and ghosts, and returns
// their buffers; another array's lines stay. An array created later under the same handle
// finds none of the old array's data in the cache.
TEST_F(CachedDeletion, ADeletedArraysLinesAreDroppedAndNeverServeItsSuccessor)
{
    KX_CORE_LOGICAL_DEVICE* old = nullptr;
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD00, 2)}, &old), KX_STATUS_SUCCESS);
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD04, 2)}, &other), KX_STATUS_SUCCESS);
    const uint16_t handle = old->Id.DeviceHandle.Internal;
    const uint16_t otherHandle = other->Id.DeviceHandle.Internal;
    const uint32_t freeBuffers = KX_FreeBufferCount;
    Line(handle, 0, false);
    Line(handle, 1024, false);
    Line(handle, 2048, true);
    // This line has the same LBA as one of the old array's, so only the handle tells them apart. A
    // deletion that matched by LBA would remove it as well.
    Line(otherHandle, 0, false);
    ASSERT_EQ(TagsOf(handle), 3u);

    ASSERT_EQ(Delete({old}), KX_STATUS_SUCCESS);
    EXPECT_EQ(TagsOf(handle), 0u) << "no line of the deleted array is left";
    EXPECT_EQ(KX_GhostLru.Entries, 0u);
    EXPECT_EQ(KX_CleanLru.Entries, 1u);
    EXPECT_EQ(TagsOf(otherHandle), 1u) << "the other array keeps its line";
    // The three clean lines took four buffers each, 12 in all, and the ghost took none. The
    // deletion returns eight, so only the other array's four are still in use.
    EXPECT_EQ(KX_FreeBufferCount, freeBuffers - KX_TAG_SUB_BLOCKS) << "their buffers are back";

    KX_CORE_LOGICAL_DEVICE* next = nullptr;
    ASSERT_EQ(Create({KX_LEVEL_MIRROR, 1, 2, 100, Ids(0xD02, 2)}, &next), KX_STATUS_SUCCESS);
    // The successor must get the old number, or the lookups below would miss for the wrong reason
    // and prove nothing.
    ASSERT_EQ(next->Id.DeviceHandle.Internal, handle);
    for (const uint64_t lba : {0u, 1024u, 2048u}) {
        KX_IOC probe{};
        probe.DeviceKey = {handle, 0};
        probe.WorkLba = lba;
        EXPECT_EQ(KX_FindTag(&probe), nullptr) << "the successor would see line " << lba;
    }
}

} // namespace
} // namespace admin
