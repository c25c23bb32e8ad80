// Mirror, RAID10, RAID5 and RAID50 traffic, of 512-byte and 4096-byte sectors, on SATA disks
// through the write-back cache (or past it) or on NVMe namespaces through the fast path (or the
// serialised path it hands over to), with medium errors and a member failing, against a flat
// copy of the logical data: one column of each span is the troubled one and a second column may
// get errors of its own on other sectors, so the array always keeps a good copy or its parity of
// every sector (two unreadable units of a stripe take the sector-by-sector repair). Every
// request ends once, successfully, every read returns the newest written data, and once flushed
// every member holds the data where the layout model puts it (a failed member left out, and
// for parity its data rebuilt from the others must match). The input may hold the flusher back,
// which the driver never does once it takes host requests: a request left waiting for lines or
// buffers lets it go, as the running driver's flusher would. An UNMAP leaves its sectors of a
// mirror unknown until written again (the members' copies must still agree), and changes
// nothing on a parity array. The array may be the source of a Copy onto a twin: every write
// (and UNMAP) goes to both, reads to the source, and the twin's members must hold what was
// written. The flusher has its reserved family, which a flush short of blocks or buffers
// takes. A discard of the device's lines after a flush (a swap's or a delete's) must lose
// nothing. Once every member of span 0 fails the array's data is lost: every request must
// still end once, the flusher give up the lines it holds there with their event (those of the
// other spans and of the twin flush as ever), and nothing stay parked.
//
// Input: u8 form (bits 0-2 the shape: mirror, RAID10, RAID5 of 3 and of 4 members, RAID50, then
// of 4096-byte sectors a mirror, a RAID5 and a RAID10; bit 3 NVMe members; bit 4 sorted
// flushing; bit 5 small pools; bit 6 unused (the reserved family is always there); bit 7 the
// source of a Copy, not with NVMe), u8 choices (bit 0: write-back, bits 1-2: the troubled
// column, bit 3: the driver's own copy and XOR of lists, as the machine has them, on SATA
// members too), then up to 32 operations: u8 kind (modulo 10: 0-3 write, 4-5 read, 6 with the
// tens digit even the flusher on or off, odd an UNMAP (NVMe: the serialised path on or off), 7
// medium errors on the troubled column, or with the tens digit odd on a second column, 8 the
// troubled member of span 0 fails (200 and above: every member of span 0), 9 flush everything
// (200 and above: then discard the device's lines), with the tens digit odd as a configuration
// change flushes the device), u16 LBA, u8 sectors.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "cache_fixture.h"
#include "cmn/kx_hw_cmn.h"
#include "fuzz_support.h"
#include "hw_doubles.h"
#include "kx_config_admin.h"
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_neighbours.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"
#include "nvme_fast_rig.h"

namespace {

using cachetest::CacheTest;
using iotest::ArrayShape;
using nvmetest::FastRequest;

const ArrayShape kShapes[] = {
    {KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024}, {KX_LEVEL_MIRROR, 2, 2, 512, {}, 512},
    {KX_LEVEL_PARITY, 1, 3, 512, {}, 512},  {KX_LEVEL_PARITY, 1, 4, 512, {}, 384},
    {KX_LEVEL_PARITY, 2, 3, 512, {}, 256},  {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 128},
    {KX_LEVEL_PARITY, 1, 3, 4096, {}, 128}, {KX_LEVEL_MIRROR, 2, 2, 4096, {}, 64},
};

constexpr uint8_t kFormNvme = 0x08;
constexpr uint8_t kFormSorted = 0x10;
constexpr uint8_t kFormSmallPools = 0x20;
constexpr uint8_t kFormCopy = 0x80;
// The Copy's target: its own disks, numbered past the source's.
constexpr uint16_t kTwin = 4;
constexpr uint16_t kTwinDisks = 40;
// What the flusher's reserved family keeps back from the pools. The driver's start-up always
// carves it: its pools hold thousands of blocks and buffers, and a restart finds at least the
// quarter of the pool that admission keeps from dirty lines still free. A form without it is
// one the driver never takes, and not a harmless one: a mirror line with gaps between its dirty
// sectors needs four fresh buffers for its merge, and dirty lines of that kind holding all but
// three of a small pool would then wait for each other for ever, where the family's held-back
// buffers let them flush one after another.
constexpr uint32_t kFamilyBlocks = 32;
constexpr uint32_t kFamilyBuffers = 4;

// A write-back RAID5's stripe flush is sure of its buffers only when the pool holds eight a
// member (the running driver's pool holds thousands); 48 covers the widest shape here, the
// RAID50 of six members, and still keeps the pool short. Small pools hold just that (and no
// fewer than 24, a 4096-byte write's five lines), and 40 blocks beside the split children and
// the commit block: requests and flushes wait for what the others give back (a flush parked
// for want of them goes again once more than 32 are free).
kxtest::CoreFixtureOptions PoolsFor(const ArrayShape& shape, uint8_t form)
{
    kxtest::CoreFixtureOptions options{.iocs = 300, .buffers = 48};
    if ((form & kFormSmallPools) != 0) {
        options.iocs = 101 + 40;
        options.buffers = std::max<uint32_t>(24, 8 * shape.members * shape.spans);
    }
    // The family comes on top of the pools, which then keep what they had for the rest.
    options.iocs += kFamilyBlocks;
    options.buffers += kFamilyBuffers;
    if ((form & kFormNvme) != 0) {
        options.nvmeIocs = 700;
        options.nvmeBuffers = 600;
        options.nvmeSplit = 100;
    }
    return options;
}

// Every sector of every member but the failed one (span 0, `failed`; -1: none) holds the
// reference where the layout model puts it; a sector left unknown by an UNMAP holds the same
// on every copy.
__attribute__((no_sanitize("coverage"), noinline)) bool
MirrorMembersHold(iotest::IoTest& t, const ArrayShape& shape, const std::vector<uint8_t>& reference,
                  const std::vector<uint8_t>& unknown, int failed, uint16_t handle = 3);

void CompleteFast(KX_IOC* ioc)
{
    auto* request = *static_cast<FastRequest**>(ioc->pExtension);
    request->status.store(ioc->Status);
    request->completions.fetch_add(1);
}

class Traffic : public CacheTest {
  public:
    Traffic(const ArrayShape& shape, uint8_t form) : CacheTest(PoolsFor(shape, form))
    {
        fx.services.ConfigWritesEnabled = 0;
        if ((form & kFormNvme) != 0) {
            // The fast path's copies run in the driver's own list mover, as on the machine.
            fx.services.MemMoveList = KX_OsMemMoveList;
            bus = std::make_unique<nvmetest::FastBus>(fx);
        }
        KX_SortedDirtyFlush = (form & kFormSorted) != 0 ? 1 : 0;
    }
    ~Traffic() override
    {
        bus.reset();
        kxtest::ClearNvmeArrays();
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
    void TestBody() override {}

    KX_CORE_LOGICAL_DEVICE* Build(const ArrayShape& shape)
    {
        device = MakeArray(shape);
        if (bus) {
            kxtest::MarkNvmeArray(3);
            KX_RegisterLogicalDeviceRoutes(3);
            if (KX_RouteTable[3].StartIoNVMe != KX_StartGenericIoNVMe) {
                std::fprintf(stderr, "the NVMe array has no fast route\n");
                std::abort();
            }
        }
        ss = shape.sectorSize;
        return device;
    }

    // The array at handle 3 becomes the source of a Copy onto a twin of its shape, as a Copy's
    // start links them: from here every write goes to both.
    void LinkCopy(const ArrayShape& shape)
    {
        twin = MakeArray(shape, kTwin, kTwinDisks);
        twin->CachePolicy = device->CachePolicy;
        KX_COPY_REQUEST copy{};
        copy.SourceId = device->Id.DeviceID;
        copy.TargetId = twin->Id.DeviceID;
        copy.Priority = 1;
        if (KX_LinkTransformPair(&copy) != KX_STATUS_SUCCESS ||
            KX_RouteTable[3].StartIo != KX_StartPhysicalPartnerIo) {
            std::fprintf(stderr, "the Copy pair was not linked\n");
            std::abort();
        }
    }

    // As the Copy's end: the pair's links and the source's task record go.
    void UnlinkCopy()
    {
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        device->SavedTaskKind = KX_TASK_NOT_ACTIVE;
        KX_SetLogicalDeviceRoutes(device);
        device->CopyPartner = nullptr;
        device->SourceId = 0;
        device->TargetId = 0;
        twin->SourceId = 0;
        twin->TargetId = 0;
    }

    // The flusher's reserved family, carved as the cache's set-up does. It takes the pools' top
    // blocks and buffers, which are noted here to be given back at the end.
    void CarveFamily()
    {
        for (uint32_t i = 0; i < kFamilyBlocks; ++i) {
            familyBlocks.push_back(KX_FreeIocStack[KX_FreeIocCount - 1 - i]);
        }
        for (uint32_t i = 0; i < kFamilyBuffers; ++i) {
            familyBuffers.push_back(KX_FreeBufferStack[KX_FreeBufferCount - 1 - i]);
        }
        const uint32_t blocks = KX_FreeIocCount;
        KX_InitReservedFlushFamily();
        if (KX_ReservedFlushFamilyBusy != 0 || KX_FreeIocCount != blocks - kFamilyBlocks) {
            std::fprintf(stderr, "the reserved family was not carved\n");
            std::abort();
        }
    }

    // Once every flush has ended the family is free again; its blocks and buffers go back.
    void ReturnFamily()
    {
        if (KX_ReservedFlushFamilyBusy != 0) {
            std::fprintf(stderr, "the reserved family is still held after the last flush\n");
            std::abort();
        }
        for (KX_IOC* ioc : familyBlocks) {
            ioc->InUse = 1;
            KX_FreeIoc(ioc);
        }
        KX_SG_CHUNK chunk{};
        chunk.MemoryId = KX_DataMemoryId;
        chunk.EntryCount = kFamilyBuffers;
        for (uint32_t i = 0; i < kFamilyBuffers; ++i) {
            chunk.Entry[i].Address = familyBuffers[i];
            chunk.Entry[i].Length = KX_DATA_BUFFER_SIZE;
        }
        KX_ReturnBufferList(&chunk);
        KX_ReservedFlushFamilyBusy = 1;
    }

    // While the flusher is held, runs the machine until `done` holds or nothing is left to run,
    // for a bounded number of timer passes: a request or flush short of lines or buffers waits
    // for the flusher, or asks again on a timer for ever (a stripe's buffer retry), and the
    // running driver's flusher would go. Whether `done` holds.
    template <typename Done>
    bool RunHeld(Done done)
    {
        for (int round = 0; round < 200 && !done(); ++round) {
            fx.Drain();
            if (fx.PendingTimers() == 0 && pCallbackReadyQueueHead == nullptr) {
                break;
            }
            fx.RunPendingTimers();
        }
        return done();
    }

    // The held flusher goes, and everything runs to rest.
    void LetTheFlusherGo()
    {
        Flushing(true);
        KX_FlushDirtyTags();
        RunUntilIdle();
        Flushing(false);
    }

    // Runs one request to its end; its status. While the flusher is held, a request that does
    // not end in a bounded time makes it go, and must end then.
    uint32_t Run(iotest::HostRequest* request)
    {
        Issue(request);
        if (KX_ConfigStarted == 0 && !RunHeld([&] { return request->completions != 0; })) {
            LetTheFlusherGo();
        }
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        return request->status;
    }

    // Through the fast path's entry as the miniport sends NVMe requests; with the serialised
    // path on, the array is held by a task while the request enters (it is handed over and
    // runs in the serialised context). The bad-block and member-report DPCs run until nothing
    // is left.
    uint32_t RunFast(FastRequest* request)
    {
        if (serialised) {
            device->TaskKind = KX_TASK_CHECK;
        }
        KX_PerformIoNVMe(request->ioc);
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        Settle();
        EXPECT_EQ(request->completions.load(), 1u);
        return request->status.load();
    }

    void Settle()
    {
        for (int round = 0; round < 1000; ++round) {
            bool moved = false;
            while (KX_IOC* ioc = KX_TakeReadyHandOver()) {
                KX_ScheduleCallback(ioc);
                moved = true;
            }
            RunUntilIdle();
            while (KX_RunNvmeBbr()) {
                moved = true;
            }
            while (KX_RunNvmeArrayCallback()) {
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
    }

    FastRequest* NewFast(bool write, uint64_t lba, uint32_t sectors, uint32_t entryBytes)
    {
        auto request = std::make_unique<FastRequest>();
        std::memset(request->block, 0, sizeof(request->block));
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>(request->block);
        ioc->pExtension = KX_IocPlatformArea(ioc);
        *static_cast<FastRequest**>(ioc->pExtension) = request.get();
        ioc->Device = 3;
        ioc->Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
        ioc->Lba = lba;
        ioc->SectorCount = sectors;
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
        ioc->Callback = CompleteFast;
        request->data = std::make_unique<kxtest::HostData>(sectors * ss, entryBytes);
        request->data->AttachTo(ioc, kxtest::kHostMemoryId);
        request->ioc = ioc;
        fast.push_back(std::move(request));
        return fast.back().get();
    }

    // A write of random data, kept in the reference; its status.
    uint32_t WriteRandom(uint64_t lba, uint32_t sectors, std::mt19937& random,
                         std::vector<uint8_t>* reference)
    {
        if (!bus) {
            return Run(Write(lba, sectors, ss, random, reference));
        }
        FastRequest* request = NewFast(true, lba, sectors, entrySizes[random() % 5]);
        uint8_t* const bytes = request->data->data();
        const uint32_t size = request->data->size();
        for (uint32_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<uint8_t>(random());
        }
        std::memcpy(&(*reference)[lba * ss], bytes, size);
        return RunFast(request);
    }

    // A read; its status, and its data in `*data`.
    uint32_t ReadBack(uint64_t lba, uint32_t sectors, std::mt19937& random, const uint8_t** data)
    {
        if (!bus) {
            iotest::HostRequest* request = Read(lba, sectors, ss);
            *data = request->data->data();
            return Run(request);
        }
        FastRequest* request = NewFast(false, lba, sectors, entrySizes[random() % 5]);
        *data = request->data->data();
        return RunFast(request);
    }

    // An UNMAP of one range, with its parameter list in core memory as the miniport builds it.
    uint32_t Unmap(uint64_t lba, uint32_t sectors)
    {
        iotest::HostRequest* request =
            NewRequest(3, KX_IOC_FLAG_UNMAP | (ss == 4096 ? KX_IOC_FLAG_4K : 0), 0, 0, 512);
        uint8_t list[24] = {0, 22, 0, 16};
        for (int b = 0; b < 8; ++b) {
            list[8 + b] = static_cast<uint8_t>(lba >> (56 - 8 * b));
        }
        for (int b = 0; b < 4; ++b) {
            list[16 + b] = static_cast<uint8_t>(sectors >> (24 - 8 * b));
        }
        void* buffer = KX_MALLOC(sizeof(list));
        std::memcpy(buffer, list, sizeof(list));
        KX_IOC* ioc = request->ioc;
        std::memset(&ioc->Chunk, 0, sizeof(ioc->Chunk));
        ioc->Chunk.EntryCount = 1;
        ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer);
        ioc->Chunk.Entry[0].Length = sizeof(list);
        ioc->pCurrentChunk = &ioc->Chunk;
        const uint32_t status = Run(request);
        KX_FREE(buffer);
        return status;
    }

    // A request over the whole of the array at handle 3, as a configuration change makes.
    static KX_IOC* WholeDeviceRequest()
    {
        KX_IOC* r = KX_GetIoc(nullptr);
        r->InUse = 1;
        r->Device = 3;
        r->Route = 0;
        r->Flags = 0;
        r->Lba = 0;
        r->WorkLba = 0;
        r->SectorCount = KX_IOC_WHOLE_DEVICE;
        return r;
    }

    // The flush of the array's lines that a configuration change makes (a release, a swap, a
    // rebuild's start): every line of the device, dirty or not, is written and let go.
    uint32_t FlushDevice()
    {
        static uint32_t ends;
        ends = 0;
        KX_IOC* r = WholeDeviceRequest();
        r->Callback = [](KX_IOC*) { ends += 1; };
        KX_CacheFlushLogicalDevice(r);
        if (KX_ConfigStarted == 0 && !RunHeld([] { return ends != 0; })) {
            // Its flushes wait for buffers the held flusher's lines keep: the flusher goes, as
            // for a request (Run).
            LetTheFlusherGo();
        }
        RunUntilIdle();
        EXPECT_EQ(ends, 1u) << "the device flush ended other than once";
        const uint32_t status = r->Status;
        KX_FreeIoc(r);
        return status;
    }

    // The discard of the device's lines a swap makes after its flush, or a delete: every line
    // of the device is dropped unwritten.
    void DiscardDevice()
    {
        static uint32_t ends;
        ends = 0;
        KX_IOC* r = WholeDeviceRequest();
        // As a swap or a delete sets it: a pool block keeps the key of its last use.
        r->DeviceKey = {3, 0};
        r->Callback = KX_CacheDiscardNextTag;
        r->pSavedCallback = [](KX_IOC*) { ends += 1; };
        KX_GetIocReserved(r, &r->pReservedIoc);
        RunUntilIdle();
        EXPECT_EQ(ends, 1u) << "the device discard ended other than once";
        for (uint32_t b = 0; b < KX_CacheTagHashBuckets; ++b) {
            for (const KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr;
                 tag = tag->HashNext) {
                EXPECT_NE(tag->Image.Handle & 0x7FFF, 3u)
                    << "a line of the device outlived its discard";
            }
        }
        KX_FreeIoc(r);
    }

    // The fast path's requests each ended once and its pools are whole again.
    void FinishNvme()
    {
        bus->Stop();
        Settle();
        for (const auto& request : fast) {
            EXPECT_EQ(request->completions.load(), 1u) << "a request completed other than once";
        }
        fx.ExpectNvmePoolsWhole();
    }

    std::unique_ptr<nvmetest::FastBus> bus;
    std::vector<std::unique_ptr<FastRequest>> fast;
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    KX_CORE_LOGICAL_DEVICE* twin = nullptr;
    std::vector<KX_IOC*> familyBlocks;
    std::vector<uint64_t> familyBuffers;
    uint32_t ss = 512;
    bool serialised = false;

    using CacheTest::FlushAll;
    using CacheTest::Flushing;
    using IoTest::AddMemberRecords;
    using IoTest::CheckParityMembers;
    using IoTest::commitBlock;
    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::fx;
    using IoTest::Member;
    using IoTest::ReserveCommitBlock;
    using IoTest::ReserveSplitChildren;
    using IoTest::RunUntilIdle;
};

bool MirrorMembersHold(iotest::IoTest& t, const ArrayShape& shape,
                       const std::vector<uint8_t>& reference, const std::vector<uint8_t>& unknown,
                       int failed, uint16_t handle)
{
    auto& traffic = static_cast<Traffic&>(t);
    const uint32_t size = shape.sectorSize;
    for (uint64_t lba = 0; lba < reference.size() / size; ++lba) {
        const uint8_t* want = unknown[lba] != 0 ? nullptr : &reference[lba * size];
        for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
            if (place.span == 0 && int(place.column) == failed) {
                continue;
            }
            const uint64_t at =
                traffic.Element(place.span, place.column, handle)->DataStart + place.memberSector;
            const uint8_t* got = traffic.Member(place.span, place.column, handle).Sector(at);
            if (want == nullptr) {
                want = got;
            } else if (std::memcmp(got, want, size) != 0) {
                std::fprintf(stderr, "logical %llu of array %u on span %u column %u%s\n",
                             static_cast<unsigned long long>(lba), handle, place.span, place.column,
                             unknown[lba] != 0 ? " (unmapped: the copies differ)" : "");
                return false;
            }
        }
    }
    return true;
}

// The span holding a logical sector's data. A parity array's span takes a whole row of data
// units (members - 1 of them) before the next span starts, not one unit as a mirror's does: the
// mirror rule put sectors of span 1 of a RAID50 on span 0 and asked for an event over lines
// that were written.
uint32_t SpanOf(const ArrayShape& shape, uint64_t lba)
{
    if (shape.level == KX_LEVEL_PARITY && shape.members > 1) {
        return iotest::ModelParityPlace(shape, lba).span;
    }
    return iotest::ModelPlaces(shape, lba).front().span;
}

// Some dirty sector of the array's own lines lies on span 0, on or off the dirty list: once the
// span is gone that line can never be written and must be given up with its event. Lines of
// the other spans and of a Copy's twin flush as ever.
bool DirtyOnSpanZero(const ArrayShape& shape, uint16_t handle)
{
    const bool k4 = shape.sectorSize == 4096;
    const uint32_t lineSectors = k4 ? 16 : 128;
    const uint32_t subSectors = k4 ? 4 : 32;
    const uint32_t bitsPerSector = k4 ? 8 : 1;
    for (uint32_t b = 0; b < KX_CacheTagHashBuckets; ++b) {
        for (const KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
            if ((tag->Image.Handle & 0x7FFF) != handle) {
                continue;
            }
            const uint64_t line = tag->Image.Lba & ~uint64_t{lineSectors - 1};
            for (uint32_t sub = 0; sub < KX_TAG_SUB_BLOCKS; ++sub) {
                for (uint32_t bit = 0; bit < 32; ++bit) {
                    if ((tag->Image.DirtyMask[sub] & (1u << bit)) == 0) {
                        continue;
                    }
                    const uint64_t lba = line + sub * subSectors + bit / bitsPerSector;
                    if (SpanOf(shape, lba) == 0) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    const uint8_t form = in.Take<uint8_t>();
    const ArrayShape& shape = kShapes[form % std::size(kShapes)];
    const uint8_t choices = in.Take<uint8_t>();
    const bool nvme = (form & kFormNvme) != 0;
    const bool copy = (form & kFormCopy) != 0 && !nvme;
    Traffic t(shape, form);
    if ((choices & 8) != 0) {
        // A full-stripe write then copies its data and builds its parity in one pass.
        t.fx.services.MemMoveList = KX_OsMemMoveList;
        t.fx.services.XorList = KX_OsXorList;
    }
    KX_CORE_LOGICAL_DEVICE* device = t.Build(shape);
    if ((choices & 1) != 0) {
        CacheTest::EnableCache(device);
    }
    if (copy) {
        t.LinkCopy(shape);
    }
    t.AddMemberRecords();
    t.ReserveCommitBlock();
    t.ReserveSplitChildren(100);
    t.CarveFamily();
    const uint32_t troubled = ((choices >> 1) & 3) % shape.members;
    const uint32_t ss = shape.sectorSize;
    const uint64_t capacity = device->Capacity;
    const uint32_t maxSectors = ss == 4096 ? 64 : 256;
    const bool parity = shape.level == KX_LEVEL_PARITY;
    std::vector<uint8_t> reference(capacity * ss, 0);
    // Sectors an UNMAP left unknown until they are written again.
    std::vector<uint8_t> unknown(capacity, 0);
    // What the Copy's target holds: every write sent, whatever the source made of it.
    std::vector<uint8_t> twinReference(copy ? capacity * ss : 0, 0);
    std::mt19937 random(choices);
    bool failed = false;
    // Every member of span 0 failed: the array's data is lost, and only the ends are checked.
    bool lost = false;
    bool dirtyWhenLost = false;
    bool errors = false;
    bool secondErrors = false;
    Traffic::Flushing(true);
    for (uint32_t n = 0; n < 32 && !in.Empty(); ++n) {
        const uint8_t raw = in.Take<uint8_t>();
        const uint8_t kind = raw % 10;
        const uint64_t lba = in.Take<uint16_t>() % capacity;
        const uint32_t sectors =
            uint32_t(std::min<uint64_t>(1 + in.Take<uint8_t>() % maxSectors, capacity - lba));
        if (kind <= 3) {
            const std::vector<uint8_t> before(&reference[lba * ss],
                                              &reference[(lba + sectors) * ss]);
            const uint32_t status = t.WriteRandom(lba, sectors, random, &reference);
            std::fill(&unknown[lba], &unknown[lba + sectors], 0);
            if (copy) {
                std::memcpy(&twinReference[lba * ss], &reference[lba * ss], uint64_t(sectors) * ss);
            }
            if (lost) {
                continue;
            }
            if (status == KX_STATUS_IO_ERROR && secondErrors) {
                // A RAID5 write inside one unit gives up when both its old data and its old
                // parity are unreadable, even on different sectors: nothing of that stripe is
                // written. What the range reads back is the old data or the new, sector by
                // sector, and is the reference from here on.
                const uint8_t* back = nullptr;
                if (t.ReadBack(lba, sectors, random, &back) != KX_STATUS_SUCCESS) {
                    std::fprintf(stderr, "operation %u: the failed write's range is unreadable\n",
                                 n);
                    std::abort();
                }
                for (uint32_t i = 0; i < sectors; ++i) {
                    const uint8_t* got = back + uint64_t(i) * ss;
                    if (std::memcmp(got, &before[uint64_t(i) * ss], ss) != 0 &&
                        std::memcmp(got, &reference[(lba + i) * ss], ss) != 0) {
                        std::fprintf(stderr, "operation %u: the failed write left garbage\n", n);
                        std::abort();
                    }
                }
                std::memcpy(&reference[lba * ss], back, uint64_t(sectors) * ss);
            } else if (status != KX_STATUS_SUCCESS) {
                std::fprintf(stderr, "operation %u: a write of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
        } else if (kind <= 5) {
            const uint8_t* got = nullptr;
            const uint32_t status = t.ReadBack(lba, sectors, random, &got);
            if (lost) {
                continue;
            }
            if (status != KX_STATUS_SUCCESS) {
                std::fprintf(stderr, "operation %u: a read of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
            for (uint32_t i = 0; i < sectors; ++i) {
                if (unknown[lba + i] == 0 &&
                    std::memcmp(got + uint64_t(i) * ss, &reference[(lba + i) * ss], ss) != 0) {
                    std::fprintf(stderr,
                                 "operation %u: a read of %u at %llu returned other data at %llu\n",
                                 n, sectors, static_cast<unsigned long long>(lba),
                                 static_cast<unsigned long long>(lba + i));
                    std::abort();
                }
            }
        } else if (kind == 6 && (raw / 10) % 2 == 0) {
            Traffic::Flushing((lba & 1) != 0);
        } else if (kind == 6 && nvme) {
            t.serialised = (lba & 1) != 0;
        } else if (kind == 6) {
            const uint32_t status = t.Unmap(lba, sectors);
            // A mirror's members may refuse the TRIM where they fail or have errors of their
            // own; a parity array unmaps nothing and says so as success.
            if (status != KX_STATUS_SUCCESS && !lost && (parity || !(failed || errors))) {
                std::fprintf(stderr, "operation %u: an UNMAP of %u at %llu ended with %u\n", n,
                             sectors, static_cast<unsigned long long>(lba), status);
                std::abort();
            }
            if (!parity) {
                std::fill(&unknown[lba], &unknown[lba + sectors], 1);
            }
        } else if (kind == 7) {
            // Single bad sectors, which any write over them heals, so that the errors stay on
            // the read side (a copy that refuses a write is failed, and ends the comparison of
            // the members: IoFound.AMirrorCopyThatRefusesAWriteIsFailedOrBroughtUpToDate). The
            // troubled column's lie on even member sectors, a second column's on odd ones: no
            // sector is lost on two members. Once a member of span 0 failed, its other columns
            // get none (they hold the only copy).
            const bool second = (raw / 10) % 2 != 0;
            secondErrors = secondErrors || second;
            errors = true;
            const uint32_t column = second ? (troubled + 1) % shape.members : troubled;
            for (uint32_t span = failed ? 1 : 0; span < shape.spans; ++span) {
                kxtest::FakeDisk& disk = t.Member(span, column);
                const KX_CORE_LOGICAL_ELEMENT* element = t.Element(span, column);
                disk.healOnWrite = true;
                for (uint32_t i = 0; i < sectors; i += 7) {
                    const uint64_t at =
                        ((lba + i) % element->DataSectors & ~uint64_t{1}) | (second ? 1 : 0);
                    disk.InjectError(element->DataStart + at, 1, KX_STATUS_MEDIUM_ERROR);
                }
            }
        } else if (kind == 8 && raw >= 200) {
            // The whole of span 0 goes: no copy and no parity of its data is left.
            dirtyWhenLost = dirtyWhenLost || DirtyOnSpanZero(shape, 3);
            for (uint32_t column = 0; column < shape.members; ++column) {
                t.Member(0, column).SetOffline();
            }
            failed = true;
            lost = true;
        } else if (kind == 8 && lost) {
            // The span is gone for good: its members stay offline.
        } else if (kind == 8) {
            // The other columns' errors are healed first: with a member gone they hold the
            // only copy, or the rest of the parity.
            for (uint32_t column = 0; column < shape.members; ++column) {
                if (column != troubled) {
                    t.Member(0, column).errors.clear();
                }
            }
            t.Member(0, troubled).SetOffline();
            failed = true;
        } else if ((raw / 10) % 2 != 0) {
            const uint32_t status = t.FlushDevice();
            if (status != KX_STATUS_SUCCESS && !(failed || errors)) {
                std::fprintf(stderr, "operation %u: the device flush ended with %u\n", n, status);
                std::abort();
            }
        } else {
            t.FlushAll();
            if (raw >= 200) {
                // Nothing is dirty: the discard drops clean lines only, and the reads after it
                // must come from the members.
                t.DiscardDevice();
            }
        }
    }
    t.FlushAll();
    if (lost && dirtyWhenLost && !t.EventPosted(KX_EVENT_CACHE_DATA_LOST)) {
        std::fprintf(stderr, "dirty lines of a lost array went without their event\n");
        std::abort();
    }
    // A flush parked for blocks or buffers holds its line off the dirty list: once everything
    // is flushed none may be left waiting.
    if (KX_FlushWaiterCount != 0 || pNewFlushResourceQueueHead != nullptr ||
        KX_ActiveFlushCount != 0) {
        std::fprintf(stderr, "a flush is still waiting or running after the last flush\n");
        std::abort();
    }
    if (nvme) {
        t.FinishNvme();
    }
    t.ReturnFamily();
    if (copy) {
        // The target took every write and has no faults of its own: all of it must hold.
        if (parity) {
            t.CheckParityMembers(shape, kTwin, capacity, twinReference, -1, 0);
        } else if (!MirrorMembersHold(t, shape, twinReference, unknown, -1, kTwin)) {
            std::abort();
        }
        t.UnlinkCopy();
    }
    // A copy a write could not reach (a medium error it did not cover whole) is failed, and
    // holds what it held: the members are compared only while every element but the one this
    // input failed is in service.
    bool others = false;
    for (uint32_t span = 0; span < shape.spans; ++span) {
        for (uint32_t column = 0; column < shape.members; ++column) {
            const bool mine = failed && span == 0 && column == troubled;
            others = others || (!mine && (t.Element(span, column)->Flags & KX_ELEMENT_FAILED) != 0);
        }
    }
    const int missing = failed ? int(troubled) : -1;
    if (lost) {
        // Nothing of the array's data is left to compare.
    } else if (!others && parity) {
        t.CheckParityMembers(shape, 3, capacity, reference, missing, 0);
    } else if (!others && !MirrorMembersHold(t, shape, reference, unknown, missing)) {
        std::abort();
    }
    // The member-error commit's own block comes back to the pool with the fixture's.
    if (KX_ErrorCommitIoc != t.commitBlock) {
        std::abort();
    }
    KX_FreeIoc(t.commitBlock);
    KX_ErrorCommitIoc = nullptr;
    t.Finish();
    return 0;
}
