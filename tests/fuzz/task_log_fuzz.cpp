// The task logs' restart over whatever a crash or damage leaves: region B's entries (each
// optionally given the pair's device id or handle, a task kind, a sealed checksum) and the pair's
// task-log sector on disk (optionally sealed to the device), a device found paused, failed or in
// a rescan; then the start-up's stack rebuild and the restart chain, twice (a crash straight
// after the first restart). After each: the stack is a permutation of region B's entries with
// its counts in bounds, the device's entry is one of them and not on the free part, a task
// that runs stays inside the pair, the sector is written only where it lives, and the chain
// returns to its caller. A transform the sector says is done is completed by the restart, and
// its partner, which then holds the handle, is what the checks look at.
//
// Input: u8 flags (bit 0 paused, bit 1 members failed, bit 2 a management resume, bit 3 a
// rescan, bit 4 the device holds an empty entry as the disk restart sets one up, bit 5 its
// configuration names no transform, bit 6 its bitmap was left dirty, bit 7 its configuration
// says its task completed); u8 record
// count; per record a u8 choice (bit 0 the device's id, bit 1 the partner's, bit 2 the device's
// handle, bit 3 a transform's kind, bit 4 checksum sealed) and 112 bytes; then the sector's u8
// choice (bit 0 the device's id, bit 1 checksum sealed) and its 104 bytes; then a u8 task kind
// for the device and the records of bit 3 (modulo 6: 0 a transform, unless flags bit 5, then
// a copy whose source is the device, a check, a create, a zero, a bitmap check); then a u8 of
// more (bit 0: a restore instead, against a partner of the device's size unless bit 2, each of
// the four member slots (the device's two, the partner's two) then a u8: bits 0-1 its disk,
// none or one of three, bit 2 failed; bit 1: a copy's pair as the configuration loads it, the
// target at a handle of its own and not yet linked, re-linked as start-up does unless bit 3;
// bit 4: the device's configuration carries no id).
//
// A restore resumes against its partner only when the partner holds a member the device lacks;
// a copy whose pair the configuration names is linked again, by start-up or by the restart
// itself, to a partner made for its target.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "fuzz_support.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_runtime_services.h"
#include "kx_task_log.h"
#include "kx_task_services.h"
#include "task_log_fixture.h"

namespace {

class Target : public tasklog_test::TaskLogTest {
  public:
    Target()
    {
        // Every route ends through the driver's exit, as the start-up leaves the table: a task
        // the restart starts may end a request on a route the fixture did not lay out.
        for (uint32_t handle = 1; handle < KX_ROUTE_TABLE_ENTRIES; ++handle) {
            if (KX_RouteTable[handle].ExitIo == nullptr) {
                KX_RouteTable[handle].ExitIo = KX_ExitDriver;
            }
        }
    }
    ~Target() override
    {
        // A partner the re-linking made for the copy's target is the driver's.
        if (device != nullptr && device->Partner != nullptr && device->Partner != partner) {
            KX_FreeLogicalDevice(device->Partner);
            device->Partner = nullptr;
        }
        KX_LogicalDevices[kTargetHandle] = nullptr;
        KX_StartupRestartDone = 0;
        KX_RescanInProgress = 0;
        KX_LogAreaHeader = KX_LOG_AREA_HEADER{};
    }
    void TestBody() override {}

    void Check(const char* when) const
    {
        auto fail = [when](const char* what) {
            std::fprintf(stderr, "%s: %s\n", when, what);
            std::abort();
        };
        if (KX_TaskLogMemoryMaxStackEntries != kEntries || KX_TaskLogFreeBase > kEntries ||
            KX_TaskLogMemoryStackPtr + 1 > kEntries ||
            KX_TaskLogFreeBase > KX_TaskLogMemoryStackPtr + 1 ||
            KX_TaskLogFreeCount != KX_TaskLogMemoryStackPtr + 1 - KX_TaskLogFreeBase) {
            fail("the stack's counts disagree");
        }
        std::vector<bool> seen(kEntries, false);
        const auto base = reinterpret_cast<uintptr_t>(region.data());
        for (uint32_t i = 0; i < kEntries; ++i) {
            const auto at = reinterpret_cast<uintptr_t>(KX_TaskLogStackPtr[i]);
            if (at < base || at >= base + region.size() || (at - base) % sizeof(KX_TASK_LOG) != 0 ||
                seen[(at - base) / sizeof(KX_TASK_LOG)]) {
                fail("the stack is no permutation of region B's entries");
            }
            seen[(at - base) / sizeof(KX_TASK_LOG)] = true;
        }
        if (device->TaskLog != nullptr) {
            const auto at = reinterpret_cast<uintptr_t>(device->TaskLog);
            if (at < base || at >= base + region.size() || (at - base) % sizeof(KX_TASK_LOG) != 0) {
                fail("the device's entry lies outside region B");
            }
            if (KX_IsTaskLogOnFreeStack(device->TaskLog, 0, 0)) {
                fail("the device's entry is on the free part");
            }
        }
        if (device->Activity == KX_TASK_STATUS_RUNNING &&
            (device->TaskPosition > kPartnerCapacity ||
             device->ProtectFirstSector > kPartnerCapacity)) {
            fail("a running task outside the pair");
        }
        // The sector lives at the end of the partner, or of the device itself while its task
        // is a copy.
        if (sector.writes != 0 && sector.lastLba != partnerCapacity &&
            !(copy && sector.lastLba == kCapacity)) {
            fail("the task-log sector was written elsewhere");
        }
    }

    void Restart(uint8_t flags)
    {
        Crash();
        if ((flags & 1) != 0) {
            device->TaskControl |= KX_TASK_CONTROL_PAUSE;
        }
        if ((flags & 16) != 0) {
            // A copy keeps its kind: start-up's re-linking makes any pair of source and target
            // a copy, so no configuration comes to the restart as a transform with one.
            if (!copy) {
                device->TaskKind = KX_TASK_TRANSFORM;
            }
            device->TaskLog = KX_GetTaskLog();
        }
        KX_StartupRestartDone = (flags & 4) != 0 ? 1 : 0;
        KX_RescanInProgress = (flags & 8) != 0 ? 1 : 0;
        Run(KX_FlushLogs, fx.GetIoc());
        KX_RescanInProgress = 0;
        // A sector that says the transform is done has the restart complete it: the partner
        // takes the device's handle and the device is freed. What holds the handle is checked
        // from here on (and freed by the fixture).
        if (KX_LogicalDevices[kHandle] != device) {
            if (KX_LogicalDevices[kHandle] != partner) {
                std::fprintf(stderr, "the restart left neither the device nor its partner\n");
                std::abort();
            }
            device = partner;
            partner = nullptr;
        }
    }

    // The log pair of a transform in the middle of its work, as a seed.
    std::vector<uint8_t> Seed()
    {
        RunningTask(8192, 8192, 1024);
        WriteLogs();
        std::vector<uint8_t> input = {0, 1, 0};
        const auto* entry = reinterpret_cast<const uint8_t*>(device->TaskLog);
        input.insert(input.end(), entry, entry + sizeof(KX_TASK_LOG));
        input.push_back(0);
        input.insert(input.end(), sector.bytes.begin(),
                     sector.bytes.begin() + sizeof(KX_PACKED_TASK_LOG));
        return input;
    }

    // The copy's target at a handle of its own, unlinked, as the configuration loads the
    // pair; start-up re-links it before the restart unless told not to.
    void UnlinkedCopy(bool relink)
    {
        partner->Id.DeviceHandle = {kTargetHandle, 0};
        KX_LogicalDevices[kTargetHandle] = partner;
        device->Partner = nullptr;
        if (relink) {
            KX_RelinkAllTransforms();
        }
    }

    // A restore's members: the device's slots and its partner's, each a disk or none.
    void RestoreMembers(kxfuzz::Input& in, bool otherSize)
    {
        device->TaskKind = KX_TASK_RESTORE;
        device->SavedTaskKind = KX_TASK_RESTORE;
        // The driver makes a restore's partner a copy of the device: its id and handle too.
        partner->Id = device->Id;
        if (!otherSize) {
            partner->Capacity = device->Capacity;
            partnerCapacity = device->Capacity;
        }
        KX_CORE_LOGICAL_DEVICE* both[] = {device, partner};
        for (KX_CORE_LOGICAL_DEVICE* d : both) {
            for (uint32_t column = 0; column < 2; ++column) {
                const uint8_t slot = in.Take<uint8_t>();
                KX_CORE_LOGICAL_ELEMENT* e = KX_Element(d, 0, column);
                const uint16_t disk = slot & 3;
                e->Disk.DeviceID = disk != 0 ? 0xD150 + disk : 0;
                e->Disk.DeviceHandle = {disk, uint16_t(disk != 0 ? 1 : 0)};
                e->Flags = (slot & 4) != 0 ? KX_ELEMENT_FAILED : 0;
            }
        }
    }

    static constexpr uint16_t kTargetHandle = 6;
    using TaskLogTest::device;
    using TaskLogTest::kEntries;
    using TaskLogTest::partner;
    using TaskLogTest::region;
    using TaskLogTest::sector;
    bool copy = false;
    // Where the pair's task-log sector lives: the partner's end.
    uint64_t partnerCapacity = kPartnerCapacity;
};

} // namespace

void kxfuzz::WriteSeeds(const char* dir)
{
    auto write = [dir](const char* name, const std::vector<uint8_t>& seed) {
        const std::string path = std::string(dir) + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
            std::abort();
        }
        std::fclose(f);
    };
    std::vector<uint8_t> running;
    {
        Target t;
        running = t.Seed();
    }
    write("running-transform", running);
    // No log at all: the restart does what the kind asks. A blank sector, then the kind and more.
    std::vector<uint8_t> none = {0, 0, 0};
    none.resize(none.size() + sizeof(KX_PACKED_TASK_LOG), 0);
    auto with = [](std::vector<uint8_t> input, std::initializer_list<uint8_t> tail) {
        input.insert(input.end(), tail);
        return input;
    };
    // The device lacks its second member, which the partner holds: the restore resumes.
    write("restore-partner-holds-the-missing-member", with(none, {0, 1, 1, 0, 1, 2}));
    // Both lack it: the restore is stopped.
    write("restore-both-lack-a-member", with(none, {0, 1, 1, 0, 1, 0}));
    // The running transform's log made a sealed restore record of the device.
    std::vector<uint8_t> logged = running;
    logged[2] = 1 | 8 | 16;
    write("restore-from-its-log", with(logged, {0, 1, 1, 0, 1, 2}));
    // A copy whose target the configuration names, re-linked by start-up; and one the restart
    // links from its restored record.
    write("copy-relinked-at-start-up", with(none, {1, 2}));
    write("copy-linked-by-its-restored-record", with(logged, {1, 2 | 8}));
    // A copy the restart links from the log sector on its own disk.
    std::vector<uint8_t> onDisk = running;
    onDisk[1] = 0;
    onDisk.erase(onDisk.begin() + 2, onDisk.begin() + 3 + sizeof(KX_TASK_LOG));
    onDisk[2] = 3;
    write("copy-linked-from-its-disk-log", with(onDisk, {1, 2 | 8}));
    // A mirror whose bitmap a crash left dirty, one whose task had completed, one with no id.
    std::vector<uint8_t> dirty = none;
    dirty[0] = 64;
    write("bitmap-left-dirty", with(dirty, {2, 0}));
    std::vector<uint8_t> completed = none;
    completed[0] = 128;
    write("copy-completed", with(completed, {1, 0}));
    write("device-without-an-id", with(none, {2, 16}));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Target t;
    const uint8_t flags = in.Take<uint8_t>();
    const uint32_t records = std::min<uint32_t>(in.Take<uint8_t>(), Target::kEntries);
    std::vector<std::pair<uint8_t, KX_TASK_LOG>> taken;
    for (uint32_t i = 0; i < records && !in.Empty(); ++i) {
        const uint8_t choice = in.Take<uint8_t>();
        KX_TASK_LOG r{};
        const std::vector<uint8_t> bytes = in.Bytes(sizeof(r));
        if (!bytes.empty()) {
            std::memcpy(&r, bytes.data(), bytes.size());
        }
        if ((choice & 1) != 0) {
            r.DeviceId = t.device->Id.DeviceID;
        } else if ((choice & 2) != 0) {
            r.DeviceId = t.partner->Id.DeviceID;
        }
        if ((choice & 4) != 0) {
            r.DeviceHandle = t.device->Id.DeviceHandle.Internal;
        }
        taken.emplace_back(choice, r);
    }
    const uint8_t choice = in.Take<uint8_t>();
    const std::vector<uint8_t> bytes = in.Bytes(sizeof(KX_PACKED_TASK_LOG));
    KX_PACKED_TASK_LOG packed{};
    if (!bytes.empty()) {
        std::memcpy(&packed, bytes.data(), bytes.size());
    }
    if ((choice & 3) != 0) {
        KX_TASK_LOG r;
        KX_ConvertTaskLogFromDisk(&r, &packed);
        if ((choice & 1) != 0) {
            r.DeviceId = t.device->Id.DeviceID;
        }
        if ((choice & 2) != 0) {
            r.Checksum = KX_TaskLogChecksum(&r);
        }
        KX_ConvertTaskLogToDisk(&packed, &r);
    }
    std::memcpy(t.sector.bytes.data(), &packed, sizeof(packed));
    static constexpr uint32_t kKinds[] = {KX_TASK_TRANSFORM, KX_TASK_COPY, KX_TASK_CHECK,
                                          KX_TASK_CREATE,    KX_TASK_ZERO, KX_TASK_CHECK_BITMAP};
    uint32_t kind = kKinds[in.Take<uint8_t>() % std::size(kKinds)];
    const uint8_t more = in.Take<uint8_t>();
    if ((more & 1) != 0) {
        kind = KX_TASK_RESTORE;
        t.RestoreMembers(in, (more & 4) != 0);
    }
    for (uint32_t i = 0; i < taken.size(); ++i) {
        auto& [recordChoice, r] = taken[i];
        if ((recordChoice & 8) != 0) {
            r.Kind = kind;
        }
        if ((recordChoice & 16) != 0) {
            r.Checksum = KX_TaskLogChecksum(&r);
        }
        std::memcpy(t.region.data() + i * sizeof(r), &r, sizeof(r));
    }
    if (kind != KX_TASK_TRANSFORM) {
        // The configuration names the device's task of that kind; a copy's source is the
        // device, its target the partner.
        t.device->TaskKind = kind;
        t.device->SavedTaskKind = kind;
        if (kind == KX_TASK_COPY) {
            t.copy = true;
            t.device->SourceId = t.device->Id.DeviceID;
            t.device->TargetId = t.partner->Id.DeviceID;
            if ((more & 2) != 0) {
                t.UnlinkedCopy((more & 8) == 0);
            }
        }
    } else if ((flags & 32) == 0) {
        // The configuration names the pair's transform, as its metadata would.
        t.device->TaskKind = KX_TASK_TRANSFORM;
        t.device->SavedTaskKind = KX_TASK_TRANSFORM;
        t.device->TransformFlags = 0x41 | 0x200;
    }
    if ((flags & 2) != 0) {
        KX_Element(t.device, 0, 0)->Flags |= KX_ELEMENT_FAILED;
        KX_Element(t.device, 0, 1)->Flags |= KX_ELEMENT_FAILED;
    }
    if ((flags & 64) != 0) {
        t.device->Options |= KX_OPTION_BITMAP_DIRTY;
    }
    if ((flags & 128) != 0) {
        t.device->TaskStatus = KX_TASK_STATUS_COMPLETED;
    }
    if ((more & 16) != 0) {
        t.device->Id.DeviceID = 0;
    }
    t.Restart(flags);
    if (std::getenv("KX_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "activity %u position %llu\n", t.device->Activity,
                     static_cast<unsigned long long>(t.device->TaskPosition));
    }
    t.Check("after the restart");
    // A crash straight after: what the first restart left is outside input too.
    t.Restart(flags & ~uint8_t{16});
    t.Check("after a second restart");
    return 0;
}
