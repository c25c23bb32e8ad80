/*
 * Builds arrays over fake disks, issues host requests against them and checks at the end that the
 * core has given everything back. The Model functions work out by plain arithmetic where a logical
 * sector belongs, so tests can compare the core's mapping with an independent answer. NewRequest
 * wraps a control block whose callback finds its request through a file-level registry and counts
 * the completion. Issue hands the block to the core and RunUntilIdle turns the callback queue and
 * the timers until both are empty. Finish takes the arrays down and checks the core's counters;
 * NextArray must follow it before another array is built in the same test.
 */
#include "io_fixture.h"

#include <cstring>

#include "kx_geometry.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_io_route.h"

namespace iotest {

namespace {

void CountCompletion(KX_IOC* ioc);

// The callback receives only the block, so it reaches the requests through this pointer, which the
// IoTest constructor sets before a request can exist.
std::vector<HostRequest*>* liveRequests;

// Finds the request by the address of its block. It counts instead of setting a flag, so a test
// that expects exactly 1 also catches a second completion; the status kept is that of the last
// one.
void CountCompletion(KX_IOC* ioc)
{
    for (HostRequest* request : *liveRequests) {
        if (request->ioc == ioc) {
            request->completions += 1;
            request->status = ioc->Status;
            return;
        }
    }
    ADD_FAILURE() << "a completion for a block that is no request";
}

std::vector<HostRequest*> registry;

// A non-empty spanSectors overrides the common size and must then hold an entry for each span,
// since the index is not checked.
uint64_t ElementSectors(const ArrayShape& shape, uint32_t span)
{
    if (!shape.spanSectors.empty()) {
        return shape.spanSectors[span];
    }
    return shape.elementSectors;
}

} // namespace

uint32_t SectorSize(const ArrayShape& shape)
{
    return shape.sectorSize;
}

uint64_t ModelCapacity(const ArrayShape& shape)
{
    // The unit is 64 KiB for both sector sizes: 128 x 512 and 16 x 4096 are both 65536 bytes.
    const uint64_t unit = shape.sectorSize == 4096 ? 16 : 128;
    switch (shape.level) {
    case KX_LEVEL_VOLUME: {
        uint64_t total = 0;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            total += ElementSectors(shape, span);
        }
        return total;
    }
    case KX_LEVEL_LEGACY:
        return shape.elementSectors;
    default: {
        // Whole units only: every span holds the same rows.
        const uint64_t rows = shape.elementSectors / unit;
        // Four spans of 4096 sectors give 32 rows, so 32 x 128 x 4 = 16384. With elements of 20000
        // sectors the division drops a tail of 32: 156 rows, 19968 sectors used in each span.
        return rows * unit * shape.spans;
    }
    }
}

// Offsets are relative to the start of the member's data, not of its disk. A mirror yields one
// place for each copy; a volume address past the last span yields an empty list.
std::vector<Place> ModelPlaces(const ArrayShape& shape, uint64_t lba)
{
    const uint64_t unit = shape.sectorSize == 4096 ? 16 : 128;
    std::vector<Place> places;
    switch (shape.level) {
    case KX_LEVEL_MIRROR:
    case KX_LEVEL_PARITY: {
        // Units go round the spans; every copy of a span holds the unit at one offset.
        const uint64_t rowSectors = unit * shape.spans;
        const uint64_t row = lba / rowSectors;
        const uint64_t inRow = lba % rowSectors;
        const uint32_t span = static_cast<uint32_t>(inRow / unit);
        // With three spans of 512-byte sectors a row is 384 sectors. LBA 700 is in row 1 at 316,
        // which is span 2, 60 sectors into its unit, so the offset is 128 + 60 = 188.
        const uint64_t offset = row * unit + inRow % unit;
        const uint32_t copies = shape.level == KX_LEVEL_MIRROR ? shape.members : 1;
        for (uint32_t column = 0; column < copies; ++column) {
            places.push_back({span, column, offset});
        }
        break;
    }
    case KX_LEVEL_VOLUME: {
        uint64_t before = 0;
        for (uint32_t span = 0; span < shape.spans; ++span) {
            const uint64_t sectors = ElementSectors(shape, span);
            // The spans are laid end to end. With spans of 1000 and 2000 sectors, LBA 1500 fails
            // the first test, then passes 1500 < 3000 and lands on span 1 at offset 500.
            if (lba < before + sectors) {
                places.push_back({span, 0, lba - before});
                break;
            }
            before += sectors;
        }
        break;
    }
    case KX_LEVEL_LEGACY:
        places.push_back({0, 0, lba});
        break;
    }
    return places;
}

// The parity column moves on by one with each row, and data units skip over it. With 2 spans, 3
// members and a unit of 128, a span holds t = 256 data sectors per row. LBA 1000 is in row 1 at
// 488: span 1, q = 232, c = 1. Parity is column 1, so the data moves to column 2, at member sector
// 128 + 104 = 232.
ParityPlace ModelParityPlace(const ArrayShape& shape, uint64_t lba)
{
    const uint64_t u = shape.sectorSize == 4096 ? 16 : 128;
    const uint64_t t = (shape.members - 1) * u;
    const uint64_t row = lba / (shape.spans * t);
    const uint64_t inRow = lba % (shape.spans * t);
    const uint64_t q = inRow % t;
    const uint64_t c = q / u;
    const uint32_t parity = static_cast<uint32_t>(row % shape.members);
    return {static_cast<uint32_t>(inRow / t), static_cast<uint32_t>(c < parity ? c : c + 1),
            row * u + q % u, parity};
}

IoTest::IoTest(kxtest::CoreFixtureOptions options) : fx(options)
{
    liveRequests = &registry;
    registry.clear();
    // With this flag at 0 requests are held instead of started, so it is raised here for tests
    // that do not exercise start-up.
    KX_InitDone = 1;
    KX_CoreRunning = 1;
    KX_Ticks = 1;
}

IoTest::~IoTest()
{
    if (!finished) {
        Finish();
    }
    // Finish empties the device list, so this loop finds only arrays built after a Finish without
    // a NextArray in between.
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_LogicalDevices[device->Id.DeviceHandle.Internal] = nullptr;
        // As the device's own release does: the fast path's stripe-lock table goes with it.
        if (device->NvmeStripeLocks != nullptr) {
            KX_FREE(device->NvmeStripeLocks);
        }
        KX_FREE(device);
    }
    KX_InitDone = 0;
    KX_CoreRunning = 0;
    KX_SplitChildCount = 0;
    registry.clear();
}

// Disk numbers run from firstDisk through the columns of span 0, then span 1 and so on. Member
// relies on that order: its index is span x members + column.
KX_CORE_LOGICAL_DEVICE* IoTest::MakeArray(const ArrayShape& shape, uint16_t handle,
                                          uint16_t firstDisk, uint64_t dataStart)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(shape.spans, shape.members, 1, 0);
    EXPECT_NE(device, nullptr);
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = shape.level;
    device->first_count = shape.spans;
    device->second_count = shape.members;
    device->ElementCount = shape.spans * shape.members;
    device->SectorIs4K = shape.sectorSize == 4096 ? 1 : 0;
    device->Id.DeviceID = 0xA000 + handle;
    device->Id.DeviceHandle.Internal = handle;
    device->Capacity = ModelCapacity(shape);
    KX_SetRaidClass(device);
    std::vector<kxtest::FakeDisk*> disks;
    uint16_t disk = firstDisk;
    for (uint32_t span = 0; span < shape.spans; ++span) {
        for (uint32_t column = 0; column < shape.members; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            const uint64_t sectors = ElementSectors(shape, span);
            // AddMemberRecords forms its ids with the same 0x5000 base, so a record and an element
            // agree on the disk; change both together.
            element->Disk.DeviceID = 0x5000 + disk;
            element->Disk.DeviceHandle = {disk, 1};
            element->ExtentStart = dataStart / 2;
            element->ExtentSectors = sectors + dataStart;
            element->DataStart = dataStart;
            element->DataSectors = sectors;
            // Disks already there are shared with the arrays built on them before.
            kxtest::FakeDisk* existing = fx.Disk(disk);
            disks.push_back(existing != nullptr
                                ? existing
                                : &fx.AddDisk(disk, shape.sectorSize, dataStart + sectors + 64));
            fx.AddPhysicalDevice(element->Disk.DeviceID, disk, 1, dataStart + sectors + 64,
                                 shape.sectorSize);
            disk += 1;
        }
    }
    KX_LogicalDevices[handle] = device;
    KX_SetLogicalDeviceIoRoutines(device);
    // Copied only once the routines are set, so that it keeps the level's own mapping routine.
    device->LevelMapIo = device->MapIo;
    KX_RegisterLogicalDeviceRoutes(handle);
    // These four lists grow together, because Member uses the index found in handles for shapes
    // and memberDisks too.
    devices.push_back(device);
    handles.push_back(handle);
    memberDisks.push_back(disks);
    shapes.push_back(shape);
    return device;
}

kxtest::FakeDisk& IoTest::Member(uint32_t span, uint32_t column, uint16_t handle)
{
    for (size_t i = 0; i < handles.size(); ++i) {
        if (handles[i] == handle) {
            return *memberDisks[i][span * shapes[i].members + column];
        }
    }
    ADD_FAILURE() << "no array at handle " << handle;
    // The reference must refer to something, so the first disk stands in after the failure is
    // recorded; at least one array must have been built.
    return *memberDisks[0][0];
}

// Reads the core's device table, which Finish clears, so this and MemberSector are for use before
// Finish.
KX_CORE_LOGICAL_ELEMENT* IoTest::Element(uint32_t span, uint32_t column, uint16_t handle)
{
    return KX_Element(KX_LogicalDevices[handle], span, column);
}

uint8_t* IoTest::MemberSector(uint32_t span, uint32_t column, uint64_t memberSector,
                              uint16_t handle)
{
    return Member(span, column, handle)
        .Sector(Element(span, column, handle)->DataStart + memberSector);
}

// The first pass XORs the columns of each member sector: all of them give zero, and with one
// missing the result is that column's content. The second pass compares each logical sector with
// the reference, which must hold capacity x sector size bytes. A negative missingColumn means that
// none is missing. The ASSERT macros leave only this function, so the caller goes on after a
// failure.
void IoTest::CheckParityMembers(const ArrayShape& shape, uint16_t handle, uint64_t capacity,
                                const std::vector<uint8_t>& reference, int missingColumn,
                                uint32_t missingSpan)
{
    const uint32_t ss = shape.sectorSize;
    const uint64_t u = ss == 4096 ? 16 : 128;
    const uint64_t rows = capacity / (shape.spans * (shape.members - 1) * u);
    std::vector<uint8_t> x(ss);
    for (uint32_t span = 0; span < shape.spans; ++span) {
        for (uint64_t e = 0; e < rows * u; ++e) {
            std::fill(x.begin(), x.end(), 0);
            for (uint32_t column = 0; column < shape.members; ++column) {
                if (span == missingSpan && static_cast<int>(column) == missingColumn) {
                    continue;
                }
                const uint8_t* s = MemberSector(span, column, e, handle);
                for (uint32_t b = 0; b < ss; ++b) {
                    x[b] ^= s[b];
                }
            }
            if (span == missingSpan && missingColumn >= 0) {
                // x is now the missing column's sector, rebuilt.
                const uint64_t row = e / u;
                const uint32_t parity = static_cast<uint32_t>(row % shape.members);
                // The parity sector holds no logical data, so the reference has nothing to compare
                // it with.
                if (static_cast<uint32_t>(missingColumn) == parity) {
                    continue;
                }
                const uint32_t c =
                    missingColumn < static_cast<int>(parity) ? missingColumn : missingColumn - 1;
                // The inverse of ModelParityPlace. With 2 spans, 3 members and a unit of 128, span
                // 1, column 2, e = 232 is row 1 with parity in column 1, so c = 1 and lba = 512 +
                // 256 + 128 + 104 = 1000.
                const uint64_t lba = row * shape.spans * (shape.members - 1) * u +
                                     span * (shape.members - 1) * u + c * u + e % u;
                ASSERT_EQ(std::memcmp(x.data(), &reference[lba * ss], ss), 0)
                    << "rebuilt logical " << lba;
                continue;
            }
            for (uint32_t b = 0; b < ss; ++b) {
                ASSERT_EQ(x[b], 0) << "parity of span " << span << " member sector " << e;
            }
        }
    }
    for (uint64_t lba = 0; lba < capacity; ++lba) {
        const ParityPlace p = ModelParityPlace(shape, lba);
        if (p.span == missingSpan && static_cast<int>(p.column) == missingColumn) {
            continue;
        }
        ASSERT_EQ(std::memcmp(MemberSector(p.span, p.column, p.memberSector, handle),
                              &reference[lba * ss], ss),
                  0)
            << "logical " << lba << " on span " << p.span << " column " << p.column;
    }
}

// Covers the first array only. Each record goes in at the head, so the core's list runs from the
// last member to the first.
void IoTest::AddMemberRecords()
{
    for (size_t i = 0; i < memberDisks[0].size(); ++i) {
        auto disk = std::make_unique<KX_CORE_PHYSICAL_DEVICE>();
        std::memset(disk.get(), 0, sizeof(*disk));
        disk->Id.DeviceID = 0x5000 + memberDisks[0][i]->device;
        disk->ControllerDigit = '1';
        disk->PortDigit = static_cast<char>('0' + i);
        disk->Next = KX_PhysicalDevices;
        // The list keeps a raw pointer while memberRecords owns the record; moving the unique_ptr
        // leaves the address unchanged.
        KX_PhysicalDevices = disk.get();
        KX_PhysicalDeviceCount += 1;
        memberRecords.push_back(std::move(disk));
    }
}

void IoTest::ReserveCommitBlock()
{
    KX_ErrorCommitIoc = KX_GetIoc(nullptr);
    // Remembered so that FinishCaseWithCommitBlock can tell whether this same block came back.
    commitBlock = KX_ErrorCommitIoc;
}

// Sets the count rather than adding to it, so a second call before Finish would overwrite the
// first reserve. The blocks come from the core's own pool, whose size must leave enough for the
// requests.
void IoTest::ReserveSplitChildren(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        KX_IOC* child = KX_GetIoc(nullptr);
        // A child resting on the stack is marked as not in use; Finish sets the mark again before
        // it frees the block.
        child->InUse = 0;
        KX_SplitChildStack[i] = child;
    }
    KX_SplitChildCount = n;
    splitChildren = n;
}

HostRequest* IoTest::NewRequest(uint16_t device, uint32_t flags, uint64_t lba, uint32_t sectors,
                                uint32_t entryBytes)
{
    auto request = std::make_unique<HostRequest>();
    const uint32_t blockSize = KX_IocBlockSize(fx.services.IocExtensionSize);
    // The 8 spare bytes leave room for rounding the start up to a multiple of 8, which skips at
    // most 7: an address ending in 5 moves up by 3.
    hostBlocks.push_back(std::make_unique<uint8_t[]>(blockSize + 8));
    uint8_t* base = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(hostBlocks.back().get()) + 7) & ~static_cast<uintptr_t>(7));
    std::memset(base, 0, blockSize);
    KX_IOC* ioc = reinterpret_cast<KX_IOC*>(base);
    ioc->pExtension = KX_IocPlatformArea(ioc);
    ioc->Device = device;
    ioc->Flags = flags;
    ioc->Lba = lba;
    ioc->SectorCount = sectors;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
    ioc->Callback = CountCompletion;
    // The buffer is sized by the request's flag, not by the array's sector size, so a test on 4K
    // sectors must pass KX_IOC_FLAG_4K.
    uint32_t sectorSize = (flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    // A whole-device count carries no data.
    uint64_t bytes = sectors == KX_IOC_WHOLE_DEVICE ? 0 : uint64_t(sectors) * sectorSize;
    // A request without data still gets a 512-byte buffer, so request->data is valid for all
    // requests.
    request->data =
        std::make_unique<kxtest::HostData>(bytes != 0 ? uint32_t(bytes) : 512, entryBytes);
    request->data->AttachTo(ioc, kxtest::kHostMemoryId);
    request->ioc = ioc;
    // The entry stays after completion, so a late second completion is still counted. The request
    // is held by unique_ptr, so its address survives growth of the list.
    registry.push_back(request.get());
    requests.push_back(std::move(request));
    return requests.back().get();
}

void IoTest::Issue(HostRequest* request)
{
    KX_PerformIo(request->ioc);
}

// Timers may queue new callbacks, hence the loop. Requests the core is holding do not count as
// work, so this can return with some incomplete. The guard turns endless retries into a failure
// instead of a hang.
void IoTest::RunUntilIdle()
{
    for (int guard = 0; guard < 100000; ++guard) {
        fx.Drain();
        if (fx.PendingTimers() == 0 && pCallbackReadyQueueHead == nullptr) {
            return;
        }
        fx.RunAllTimers();
    }
    ADD_FAILURE() << "the machine never came to rest";
}

void IoTest::Finish()
{
    // Set first, so that the destructor does not run the whole teardown again.
    finished = true;
    RunUntilIdle();
    EXPECT_EQ(KX_SplitChildCount, splitChildren) << "split children not returned";
    for (uint32_t i = 0; i < KX_SplitChildCount; ++i) {
        KX_SplitChildStack[i]->InUse = 1;
        KX_FreeIoc(KX_SplitChildStack[i]);
    }
    KX_SplitChildCount = 0;
    splitChildren = 0;
    EXPECT_EQ(KX_ActiveIocCount, 0u) << "requests left on the active list";
    EXPECT_EQ(KX_InFlightParentHead, nullptr);
    EXPECT_EQ(KX_GenericStartHead, nullptr);
    EXPECT_EQ(KX_SectorsInFlight, 0u);
    EXPECT_EQ(KX_ActiveBuffers, 0u);
    EXPECT_EQ(kxtest::HeldTags(), 0u) << "a tag lock is still held";
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_LogicalDevices[device->Id.DeviceHandle.Internal] = nullptr;
        // As the device's own release does: the fast path's stripe-lock table goes with it.
        if (device->NvmeStripeLocks != nullptr) {
            KX_FREE(device->NvmeStripeLocks);
        }
        KX_FREE(device);
    }
    devices.clear();
    fx.ExpectQuiet();
}

// Drops the device pointers without freeing them, so it must come after Finish, which frees the
// arrays. Clearing the flag lets the destructor finish the next array.
void IoTest::NextArray()
{
    finished = false;
    memberDisks.clear();
    shapes.clear();
    handles.clear();
    devices.clear();
}

void IoTest::FinishCaseWithCommitBlock()
{
    // A mismatch returns at once and skips the teardown below, leaving it to the destructor.
    ASSERT_EQ(KX_ErrorCommitIoc, commitBlock) << "the commit block came back";
    KX_FreeIoc(commitBlock);
    KX_ErrorCommitIoc = nullptr;
    Finish();
    NextArray();
    memberRecords.clear();
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
}

} // namespace iotest
