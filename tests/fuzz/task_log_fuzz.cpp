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
// configuration names no transform); u8 record
// count; per record a u8 choice (bit 0 the device's id, bit 1 the partner's, bit 2 the device's
// handle, bit 3 a transform's kind, bit 4 checksum sealed) and 112 bytes; then the sector's u8
// choice (bit 0 the device's id, bit 1 checksum sealed) and its 104 bytes; then a u8 task kind
// for the device and the records of bit 3 (modulo 6: 0 a transform, unless flags bit 5, then
// a copy whose source is the device, a check, a create, a zero, a bitmap check).
#include <cstdio>
#include <cstdlib>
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
        if (sector.writes != 0 && sector.lastLba != kPartnerCapacity &&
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
            device->TaskKind = KX_TASK_TRANSFORM;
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

    using TaskLogTest::device;
    using TaskLogTest::kEntries;
    using TaskLogTest::partner;
    using TaskLogTest::region;
    using TaskLogTest::sector;
    bool copy = false;
};

} // namespace

void kxfuzz::WriteSeeds(const char* dir)
{
    Target t;
    const std::vector<uint8_t> seed = t.Seed();
    const std::string path = std::string(dir) + "/running-transform";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
        std::abort();
    }
    std::fclose(f);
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
    // A restore is left out: it would run on the pair's partner, which has no handle here.
    static constexpr uint32_t kKinds[] = {KX_TASK_TRANSFORM, KX_TASK_COPY, KX_TASK_CHECK,
                                          KX_TASK_CREATE,    KX_TASK_ZERO, KX_TASK_CHECK_BITMAP};
    const uint32_t kind = kKinds[in.Take<uint8_t>() % std::size(kKinds)];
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
