/*
 * Fills the driver's global tables, runs its state machines on a fake bus until nothing is
 * pending, and reads the outcome back from raw disk images. Members go in before logical devices,
 * because AddDevice copies element and spare ids from the member list. Update and RunOn both end
 * in RunToResume, whose callback counts resumes through one file-level bench pointer, so one bench
 * can be live at a time. Read decodes a disk by itself, while Parse sends a packet through the
 * driver's own parser and ExpectSameDevice compares that result with the device first built.
 */
#include "config_bench.h"

#include <algorithm>

#include "../fuzz/disk_seeds.h"
#include "kx_runtime.h"
#include "kx_summary.h"

namespace cfgtest {

namespace {

// Written into the block before a machine starts and checked in the callback, so a machine that
// borrows State for its own steps must put the caller's value back.
constexpr uint32_t kCallerState = 77;
// The callback receives just the block, so it finds the resume counter through this pointer. The
// constructor sets it and the destructor clears it; a machine must not resume outside that span.
ConfigBench* bench = nullptr;

// Counts instead of setting a flag, so that a machine resuming its caller twice shows up as two
// and fails the check in RunToResume.
void Resumed(KX_IOC* ioc)
{
    bench->resumes += 1;
    EXPECT_EQ(ioc->State, kCallerState);
}

// Drops the global pointers without freeing anything: member records belong to the bench's unique
// pointers, and logical devices must be freed beforehand by whoever calls this.
void ClearTables()
{
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    std::memset(KX_LogicalDevices, 0, sizeof(KX_LogicalDevices));
}

} // namespace

ConfigBench::ConfigBench(kxtest::CoreFixtureOptions options) : fx(options)
{
    bench = this;
    ClearTables();
    // 131072 words of 8 bytes make the 1 MiB region and keep its base aligned for 64-bit access.
    // The region stores the raw address, so the vector must not be resized while the bench lives.
    nv.assign((1u << 20) / 8, 0);
    KX_ConfigNvRegion.Size = 1u << 20;
    KX_ConfigNvRegion.Base = reinterpret_cast<uintptr_t>(nv.data());
    KX_ConfigNvRegion.MemoryId = 30;
}

void ConfigBench::ExpectQuiet()
{
    KX_FreeLogicalDeviceSummaries(); // the update rebuilt them for the miniport layer
    // These came from the driver's allocator and would still be outstanding when the fixture takes
    // its final look, so they go back first. Emptying the list afterwards keeps the destructor
    // from freeing them again.
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_FREE(device);
    }
    devices.clear();
    // The table still points at the devices just freed.
    std::memset(KX_LogicalDevices, 0, sizeof(KX_LogicalDevices));
    fx.ExpectQuiet();
}

ConfigBench::~ConfigBench()
{
    // Images are gathered while the fixture can still look disks up by handle. A handle without a
    // fake disk is skipped.
    std::vector<kxtest::FakeDisk*> written;
    for (const auto& disk : disks) {
        if (kxtest::FakeDisk* d = fx.Disk(disk->Id.DeviceHandle.Internal)) {
            written.push_back(d);
        }
    }
    kxfuzz::KeepDiskSeeds(written, false);
    // Finds work when a test ended without ExpectQuiet, for example after a failed ASSERT. The
    // fixture is the first member declared and so is destroyed last, which means it still exists
    // here.
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_FREE(device);
    }
    ClearTables();
    // The region's base points into nv, which goes away with this object.
    KX_ConfigNvRegion = KX_CONFIG_NV_REGION{};
    bench = nullptr;
}

// Adds the fake disk and its record together under one handle. The record is held by a unique
// pointer, so its address, the Next links and the returned pointer stay valid while the disks
// vector grows.
KX_CORE_PHYSICAL_DEVICE* ConfigBench::AddMember(uint16_t device, bool is4K, uint64_t id)
{
    const Form& form = FormOf(is4K);
    // The image ends 64 sectors past the ring, 24640 sectors in the 512-byte form and 3136 in the
    // 4K form. A test that touches more of the disk has to enlarge it first.
    fx.AddDisk(device, form.sector, form.ringEnd + 64);
    auto disk = std::make_unique<KX_CORE_PHYSICAL_DEVICE>();
    std::memset(disk.get(), 0, sizeof(*disk));
    disk->Id.DeviceID = id;
    disk->Id.DeviceHandle = {device, 1};
    disk->Type = KX_PD_TYPE_INITIALIZE;
    disk->State = KX_PD_STATE_ONLINE;
    disk->Flags = KX_PD_FLAG_SELECTED;
    disk->Is4K = is4K ? 1 : 0;
    // Both values come to 256 GiB in their own sector size: 0x4000000 times 4096 equals 0x20000000
    // times 512. This is the recorded capacity, far larger than the backing image.
    disk->Capacity = is4K ? 0x4000000 : 0x20000000;
    disk->PreviousConfigPacketOffset = static_cast<uint32_t>(form.ringStart);
    disk->DiskFlags = 0x40 << 16 | 0x5;
    disk->SpareFlags = 0;
    disk->DiskWriteCacheFlag = 0x3;
    // The bytes start at the handle and count up, wrapping at 256, so records of neighbouring
    // disks differ and a mix-up is visible.
    for (uint32_t i = 0; i < sizeof(disk->ReportWords); ++i) {
        disk->ReportWords[i] = static_cast<uint8_t>(device + i);
    }
    KX_CORE_PHYSICAL_DEVICE* raw = disk.get();
    // Appends at the tail, before the new record enters the vector, so list order equals the order
    // of AddMember calls. The id contest between disks with equal ids depends on that order.
    if (!disks.empty()) {
        disks.back()->Next = raw;
    } else {
        KX_PhysicalDevices = raw;
    }
    KX_PhysicalDeviceCount += 1;
    disks.push_back(std::move(disk));
    return raw;
}

// Derives most values from the handle so that swapped fields or devices show up in a comparison:
// handle 3 gives id 0xA0000003, capacity 0x3000000 and label array-3. The handle is also the index
// in the global table, so it must be in range and unused.
KX_CORE_LOGICAL_DEVICE* ConfigBench::AddDevice(const DeviceSpec& spec)
{
    KX_CORE_LOGICAL_DEVICE* device =
        KX_AllocLogicalDevice(spec.spans, spec.members, spec.parents, spec.spares);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) {
        return nullptr;
    }
    const uint32_t h = spec.handle;
    device->State = KX_LD_STATE_NORMAL;
    device->base_type = spec.level;
    device->TaskKind = h % 2 ? KX_TASK_NOT_ACTIVE : KX_TASK_CHECK;
    device->SavedTaskKind = 0x5300 + h;
    device->TaskStatus = KX_TASK_STATUS_PAUSED;
    device->Id.DeviceID = 0xA0000000ull + h;
    device->Id.DeviceHandle = {static_cast<uint16_t>(h), 0};
    device->Id.Flags = 1;
    device->ReservedId1.DeviceID = 0xB1000 + h;
    device->ReservedId2.DeviceID = 0xB2000 + h;
    device->ReservedHandle = {static_cast<uint16_t>(h + 7), 3};
    device->Capacity = 0x1000000ull * h;
    device->ProtectFirstSector = 0x11 * h;
    device->CreationGeneration = 40 + h;
    device->ElementCount = spec.spans * spec.members;
    device->TransformFlags = 0x100;
    device->ProtectSectorCount = 0x22 * h;
    device->CachePolicy = 0x40000001;
    device->TaskControl = 0x40;
    device->UpdateMarks = KX_UPDATE_MARK_SELECTED;
    device->Progress = 1234 * h;
    device->Options = KX_OPTION_BITMAP_VALID;
    device->TaskCounter = 9 + h;
    device->DistributedSpares = h;
    device->PreferredElement = 1;
    device->Priority = 50;
    device->Reserved2 = 0xC0DE0000 + h;
    std::snprintf(device->Label, sizeof(device->Label), "array-%u", h);
    device->SourceId = 0x5000 + h;
    device->TargetId = 0x6000 + h;
    device->SectorIs4K = spec.is4K ? 1 : 0;
    KX_SetRaidClass(device);
    // Numbers elements across spans, not within one: with two spans of three members, span 1
    // column 0 is element 3 and takes the fourth entry of spec.disks.
    uint32_t k = 0;
    for (uint32_t span = 0; span < spec.spans; ++span) {
        for (uint32_t column = 0; column < spec.members; ++column, ++k) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, span, column);
            // A spec may list fewer disks than elements. The rest look for handle 0, and when no
            // member has it the element's disk id stays as the allocation left it.
            const uint16_t disk = k < spec.disks.size() ? spec.disks[k] : 0;
            for (const auto& d : disks) {
                if (d->Id.DeviceHandle.Internal == disk) {
                    e->Disk = d->Id;
                }
            }
            // Handle 1 starts at 0x110000 with data at 0x115000. Handles lie 0x10000 sectors apart
            // and extents are 0x8000 plus the element number, so devices sharing a disk do not
            // overlap at the sizes used here.
            e->ExtentStart = 0x100000 + 0x10000ull * h;
            e->ExtentSectors = 0x8000 + k;
            e->DataStart = e->ExtentStart + 0x5000;
            e->DataSectors = 0x3000 + k;
            // State bits, a high mark and, on every other element, the failed bit.
            e->Flags = 0x3 | 0x20000 | (k % 2 ? KX_ELEMENT_FAILED : 0);
        }
    }
    for (uint32_t i = 0; i < spec.parents; ++i) {
        // Sixteen ids are set apart per handle, so parents of different devices stay distinct up
        // to that count. Handle 2, parent 1 gets 0xD021.
        device->Parents[i].DeviceID = 0xD000 + 16 * h + i;
        device->Parents[i].DeviceHandle = {static_cast<uint16_t>(200 + i), 0};
    }
    for (uint32_t i = 0; i < spec.spares; ++i) {
        // Spares reuse the members in turn: with two members, three spares name the first, the
        // second and the first again. Without members they get an empty id.
        device->Spares[i] = disks.empty() ? KX_CORE_DEVICE_ID{} : disks[i % disks.size()]->Id;
    }
    KX_LogicalDevices[h] = device;
    devices.push_back(device);
    return device;
}

namespace {

// Runs the machine on the caller's block until all is idle, timers included; the caller must
// resume exactly once. Gives the block back and returns its status.
uint32_t RunToResume(ConfigBench& b, KX_IOC* ioc, void (*machine)(KX_IOC*))
{
    ioc->State = kCallerState;
    ioc->Callback = Resumed;
    // Compared as a difference, because one bench may run several machines in a row.
    const uint32_t before = b.resumes;
    machine(ioc);
    b.fx.Drain();
    // An expiring timer can queue further work, so the queue is drained again before the resumes
    // are counted.
    b.fx.RunAllTimers();
    b.fx.Drain();
    EXPECT_EQ(b.resumes, before + 1) << "the caller must resume exactly once";
    // Read before the block is given back, after which it may no longer be used.
    const uint32_t status = ioc->Status;
    KX_FreeIoc(ioc);
    return status;
}

} // namespace

uint32_t ConfigBench::Update(uint32_t flags, uint32_t delayMs)
{
    (void)delayMs;
    KX_IOC* ioc = fx.GetIoc();
    ioc->Flags = flags;
    // A machine that never touches the status therefore reports success.
    ioc->Status = KX_STATUS_SUCCESS;
    return RunToResume(*this, ioc, KX_UpdateConfig);
}

uint32_t ConfigBench::RunOn(void (*machine)(KX_IOC*), uint16_t device, uint32_t flags)
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Device = device;
    // Route 1 matches the route AddMember puts in the disk's handle, and the key repeats the same
    // pair.
    ioc->Route = 1;
    ioc->DeviceKey = {device, 1};
    ioc->Flags = flags;
    return RunToResume(*this, ioc, machine);
}

// The handle must belong to an existing fake disk. The layout is chosen from that disk's sector
// size rather than from the member record, so a wrong Is4K there cannot mislead the reader.
DiskView ConfigBench::Read(uint16_t device)
{
    DiskView view;
    kxtest::FakeDisk& disk = *fx.Disk(device);
    const Form& form = FormOf(disk.sectorSize == 4096);
    const uint8_t* commit = disk.Sector(form.commit);
    const uint32_t size = Get32(commit, 12);
    const uint32_t offset = Get32(commit, 8);
    // A zero checksum is refused outright, so a blank sector never counts as a commit. The size
    // limit of 1 MiB equals the whole ring in both forms: 2048 sectors of 512 bytes or 256 of
    // 4096.
    view.commitValid =
        Get64(commit, 0) != 0 && Get64(commit, 0) == KX_MetaChecksum(commit + 8, form.sector - 8) &&
        size >= 1 && size <= 0x100000 && offset >= form.ringStart && offset < form.ringEnd;
    if (!view.commitValid) {
        return view;
    }
    view.offset = offset;
    view.size = size;
    view.committed = Get64(commit, 16);
    view.generation = Get64(commit, 24);
    view.commitCount = Get64(commit, 48);
    const uint64_t bytesLeft = (form.ringEnd - offset) * form.sector;
    // A packet is not followed past the ring's end. In the 512-byte form, offset 0x5FFE leaves
    // 1024 bytes, so a 1536-byte packet is cut there and then reported as not intact.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(size, bytesLeft));
    view.packet.assign(disk.Sector(offset), disk.Sector(offset) + take);
    const uint8_t* p = view.packet.data();
    // The length tests come first, so the header reads after them stay inside the buffer. The
    // checksum starts at byte 12, leaving out its own field, and must match both the packet's copy
    // and the commit's.
    view.packetIntact = take == size && size >= 512 && Get64(p, 12) == 0xE1E10000ull &&
                        Get32(p, 24) == size && Get64(p, 0) == view.committed &&
                        KX_MetaChecksum(p + 12, size - 12) == view.committed;
    return view;
}

// Sizes the tables with a first pass over the packet, then builds into them. The tables point into
// the vectors of the same Parsed object, so a copy of it would still refer to the original's
// storage.
void Parse(const std::vector<uint8_t>& packet, Parsed* out, size_t bytesRead)
{
    // The default of SIZE_MAX is clamped to the whole packet; a smaller value presents the packet
    // as partly read.
    const uint32_t read = static_cast<uint32_t>(std::min(bytesRead, packet.size()));
    uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
    KX_CalculateInMemoryConfigPacketSize(packet.data(), read, &physicalBytes, &logicalBytes,
                                         &physicalCount, &logicalCount);
    out->disks.assign(physicalCount + 1, KX_CORE_PHYSICAL_DEVICE{});
    // The spare eight words cover the remainder lost in the division: 100 bytes give 12 + 8 words,
    // or 160 bytes. Using 64-bit words keeps the area aligned for device records.
    out->area.assign(logicalBytes / 8 + 8, 0);
    out->table.assign(KX_LOGICAL_DEVICE_SLOTS, nullptr);
    out->tables = KX_CONFIG_PACKET_TABLES{};
    out->tables.Disks = out->disks.data();
    out->tables.DiskSlots = static_cast<uint32_t>(out->disks.size());
    out->tables.DeviceArea = reinterpret_cast<uint8_t*>(out->area.data());
    out->tables.DeviceAreaBytes = static_cast<uint32_t>(out->area.size() * 8);
    out->tables.Devices = out->table.data();
    out->tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
    out->status =
        KX_BuildConfigMetadataFromRing(packet.data(), read, &out->tables, nullptr, nullptr);
}

void ExpectSameDevice(const KX_CORE_LOGICAL_DEVICE* want, const KX_CORE_LOGICAL_DEVICE* got)
{
    // Returns at once on null, since the checks below all read through the pointer.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->State, want->State);
    EXPECT_EQ(got->base_type, want->base_type);
    EXPECT_EQ(got->TaskKind, want->TaskKind);
    EXPECT_EQ(got->SavedTaskKind, want->SavedTaskKind);
    EXPECT_EQ(got->TaskStatus, want->TaskStatus);
    EXPECT_EQ(uint64_t(got->Id.DeviceID), uint64_t(want->Id.DeviceID));
    EXPECT_EQ(got->Id.DeviceHandle.Internal, want->Id.DeviceHandle.Internal);
    EXPECT_EQ(got->Id.Flags, want->Id.Flags);
    EXPECT_EQ(uint64_t(got->ReservedId1.DeviceID), uint64_t(want->ReservedId1.DeviceID));
    EXPECT_EQ(uint64_t(got->ReservedId2.DeviceID), uint64_t(want->ReservedId2.DeviceID));
    EXPECT_EQ(got->ReservedHandle.Internal, want->ReservedHandle.Internal);
    EXPECT_EQ(got->ReservedHandle.Route, want->ReservedHandle.Route);
    EXPECT_EQ(got->Capacity, want->Capacity);
    EXPECT_EQ(got->ProtectFirstSector, want->ProtectFirstSector);
    EXPECT_EQ(got->CreationGeneration, want->CreationGeneration);
    EXPECT_EQ(got->ElementCount, want->ElementCount);
    EXPECT_EQ(got->first_count, want->first_count);
    EXPECT_EQ(got->second_count, want->second_count);
    EXPECT_EQ(got->ParentCount, want->ParentCount);
    EXPECT_EQ(got->SpareCount, want->SpareCount);
    EXPECT_EQ(got->TransformFlags, want->TransformFlags);
    EXPECT_EQ(got->ProtectSectorCount, want->ProtectSectorCount);
    EXPECT_EQ(got->CachePolicy, want->CachePolicy);
    // These bits are not expected to survive storage, so they must be clear in the parsed device
    // even when the source had them set.
    EXPECT_EQ(got->TaskControl, want->TaskControl & ~KX_TASK_CONTROL_FULL_ELEMENT_FLAGS);
    EXPECT_EQ(got->Progress, want->Progress);
    EXPECT_EQ(got->Options, want->Options);
    EXPECT_EQ(got->TaskCounter, want->TaskCounter);
    EXPECT_EQ(got->DistributedSpares, want->DistributedSpares);
    EXPECT_EQ(got->PreferredElement, want->PreferredElement);
    EXPECT_EQ(got->Priority, want->Priority);
    EXPECT_EQ(got->Reserved2, want->Reserved2);
    EXPECT_EQ(std::memcmp(got->Label, want->Label, sizeof(want->Label)), 0);
    EXPECT_EQ(got->SourceId, want->SourceId);
    EXPECT_EQ(got->TargetId, want->TargetId);
    EXPECT_EQ(got->SectorIs4K, want->SectorIs4K);
    EXPECT_EQ(got->RaidClass, want->RaidClass);
    // Selects elements whose flags come back in full apart from 0x10: volumes, and parity or
    // mirror sets with one column per span. Other devices come back with the low twelve bits.
    const bool wholeButFailed =
        want->base_type == KX_LEVEL_VOLUME ||
        ((want->base_type == KX_LEVEL_PARITY || want->base_type == KX_LEVEL_MIRROR) &&
         want->second_count == 1);
    for (uint32_t span = 0; span < want->first_count; ++span) {
        for (uint32_t column = 0; column < want->second_count; ++column) {
            const KX_CORE_LOGICAL_ELEMENT* a = KX_Element(want, span, column);
            const KX_CORE_LOGICAL_ELEMENT* b = KX_Element(got, span, column);
            EXPECT_EQ(uint64_t(b->Disk.DeviceID), uint64_t(a->Disk.DeviceID));
            EXPECT_EQ(b->Disk.DeviceHandle.Internal, a->Disk.DeviceHandle.Internal);
            EXPECT_EQ(b->Disk.DeviceHandle.Route, a->Disk.DeviceHandle.Route);
            EXPECT_EQ(b->ExtentStart, a->ExtentStart);
            EXPECT_EQ(b->ExtentSectors, a->ExtentSectors);
            EXPECT_EQ(b->DataStart, a->DataStart);
            EXPECT_EQ(b->DataSectors, a->DataSectors);
            // Compact form: state bits only, a stored failure read back as updated; a stripe
            // or a volume keeps its marks but never a failure.
            uint32_t flags = wholeButFailed ? a->Flags & ~0x10u : a->Flags & 0xFFFu;
            // Flags 0x20013 reduce to 0x013 in the compact case and are expected as 0x8013. In the
            // other case they become 0x20003 and skip this step.
            if (flags & 0x10) {
                flags |= 0x8000;
            }
            EXPECT_EQ(b->Flags, flags) << "span " << span << " column " << column;
        }
    }
    for (uint32_t i = 0; i < want->ParentCount; ++i) {
        EXPECT_EQ(uint64_t(got->Parents[i].DeviceID), uint64_t(want->Parents[i].DeviceID));
        EXPECT_EQ(got->Parents[i].DeviceHandle.Internal, want->Parents[i].DeviceHandle.Internal);
    }
    for (uint32_t i = 0; i < want->SpareCount; ++i) {
        EXPECT_EQ(uint64_t(got->Spares[i].DeviceID), uint64_t(want->Spares[i].DeviceID));
        EXPECT_EQ(got->Spares[i].DeviceHandle.Internal, want->Spares[i].DeviceHandle.Internal);
    }
}

} // namespace cfgtest
