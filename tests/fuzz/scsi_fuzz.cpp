// The miniport's SCSI handling over any requests: CDBs of every length to every address (arrays
// of both sector sizes, a LEGACY disk, the configuration unit, nothing), request functions of
// any code (flush, shutdown, abort, reset, power, PnP among them), directions that agree or not
// with the command, transfer lengths that agree or not with the CDB, UNMAP parameter lists of
// any shape, and the core answering with any status. Requests go through the port driver, the
// real build and start routines, and a core that keeps a flat copy of each unit. Every request
// completes once, within its transfer length, nothing is written past a buffer, and nothing
// stays held.
//
// Input: u8 machine choices (bit 0: the second array is on rotating members that cannot TRIM;
//   bit 1: the first array is an NVMe mirror, served by the fast path; bit 2: its NVMe pools
//   are short, so that the fast path sends requests back; bit 3: an optical drive at path 2,
//   whose requests pass through raw; bit 4: the core is still starting, so that the units are
//   placeholders until the start ends; bit 5: a crash dump's instance, with its dump data
//   block; bit 6: a second SATA adapter beside the global one; bit 7: the core answers each
//   request only once the next one was sent, so that two are in flight), then up to 16
//   records, each
//   u8 path (bits 0-1), LUN (bits 2-4) and the second adapter (bit 5), u8 target, u8 function,
//   u8 direction (0 none, 1 in, 2 out, 3 both), u8 core status (0 success, else 1 + an index
//   into wintest::kCoreStatuses), u32 transfer length (bytes, at most 256 KiB: past the
//   largest transfer the miniport takes), u8 CDB length (0..32), the CDB, for power and PnP
//   requests u8 action and u8 state or flags, then for data out the bytes sent (zeros past
//   the input). A function from 0xF0 is an event of the machine instead of a request: 0xF0
//   the core's start ends (failed if the status is not 0), 0xF1 a rescan of the units
//   begins, 0xF2 it ends, 0xF3 Storport stops the global adapter and restarts it.
// The win tests write their requests in this form with KX_SCSI_SEED_DIR set (win_fixture.h),
// and so do the system tests, for every request the host's port driver is given.
#include <cstdlib>

#include "fuzz_support.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_status.h"
#include "win_fixture.h"

namespace {

using wintest::Unit;

// Unit 2 in both forms: the fuzz choice picks one.
const std::vector<Unit> kUnits = {
    {1, 0x1111222233334444ull, 0x200000},
    {2, 0x5555666677778888ull, 0x1'2000'0000ull, 7158, 0x200, 1, 0, 0x40000000},
    {3, 0x9999AAAABBBBCCCCull, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK 9000", "SER-0042",
     "FW12"},
};
const Unit kRotatingUnit2 = {
    2, 0x5555666677778888ull, 0x1'2000'0000ull, 7158, 0x200, 1, 0, 0x40000000, "", "", "", 0, 7200};

KX_CORE_LOGICAL_DEVICE g_nvmeMirror;

constexpr uint32_t kMostBytes = 256 * 1024;
constexpr uint32_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xEE;
constexpr uint32_t kMostRecords = 16;

// A request on its way: the buffer it owns (kept between inputs: a fresh 256 KiB buffer a
// request was most of an input's time) and what its completion said.
struct Slot {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kMostBytes + kGuard);
    uint32_t length = 0;
    int completions = 0;
    host::ScsiResult result;
    bool second = false;
    bool released = false;
    host::Address address;
};
Slot g_slots[kMostRecords];

// The crash dump's data block, as the first instance hands it over.
std::vector<uint8_t> g_dumpBlock(KX_DUMP_DATA_SIZE);
// The core block a rescan takes.
KX_IOC g_rescanIoc;
KX_IOC* g_freeIocs[1];

class Adapter : public wintest::WinTest {
  public:
    void TestBody() override {}
    void Up(uint8_t choices)
    {
        SetUp();
        // No check reads the flat copies: a little of each unit is enough to move data.
        wintest::doubles.flatLimit = 1u << 20;
        std::vector<Unit> units = kUnits;
        if ((choices & 1) != 0) {
            units[1] = kRotatingUnit2;
        }
        if ((choices & 2) != 0) {
            std::memset(static_cast<void*>(&g_nvmeMirror), 0, sizeof(g_nvmeMirror));
            g_nvmeMirror.RaidClass = KX_RAID_CLASS_MIRROR;
            g_nvmeMirror.State = KX_LD_STATE_NORMAL;
            KX_LogicalDevices[1] = &g_nvmeMirror;
            wintest::doubles.nvmeArrays = {1};
            const uint32_t plenty = (choices & 4) != 0 ? 0 : 1000;
            KX_NvmeFreeIocCount = plenty;
            KX_NvmeFreeBufferCount = plenty;
            KX_NvmeFreeLargeR5Count = plenty;
        }
        if ((choices & 8) != 0) {
            wintest::doubles.opticalCount = 1;
        }
        // Building the request pools (1,374 blocks cleared, 1,024 list pushes) was a third of
        // an input's time: they are built for the first input and again only after an input
        // that did not give every block back (which the end of each input checks).
        static bool pooled = false;
        StartCore(units, !pooled || KX_TopIocStackTop != 0 ||
                             KX_TopIocSListDepth != KX_TOP_IOC_SLIST_SIZE);
        pooled = true;
        // The controller as discovery enters it: the global adapter's, the primary, which
        // the restart after a stop finds the global adapter by.
        ext_->ControllerContext.Index = 0;
        ext_->ControllerContext.Adapter.Flags |= KX_HW_ADAPTER_FLAG_PRIMARY;
        ext_->ControllerContext.Adapter.DeviceExtension = ext_;
        KX_AllControllerInfo[0] = &ext_->ControllerContext;
        std::memset(static_cast<void*>(&g_rescanIoc), 0, sizeof(g_rescanIoc));
        g_freeIocs[0] = &g_rescanIoc;
        KX_FreeIocStack = g_freeIocs;
        KX_FreeIocCount = 1;
        if ((choices & 16) != 0) {
            // Started, but the core's start has not ended: placeholders until it does.
            KX_CoreInitDone = 0;
            KX_UnitsValid = 0;
            KX_ReportLunsSeen = 0;
            ext_->InitDone = 0;
        }
        if ((choices & 32) != 0) {
            KX_DumpMode = 1;
            std::fill(g_dumpBlock.begin(), g_dumpBlock.end(), 0);
            KX_DumpDataBlock = g_dumpBlock.data();
            KX_CoreStarted = 1;
        }
        if ((choices & 64) != 0) {
            second_disk_ = std::make_shared<fake::FakeDisk>("disk1", store_, false);
            machine_->Plug(second_disk_);
            second_ = platform_->AddAdapter(second_disk_, 1);
            second_->config.SynchronizationModel = StorSynchronizeFullDuplex;
            auto* ext = static_cast<KX_DEVICE_EXTENSION*>(second_->extension);
            ext->AdapterKind = KX_ADAPTER_KIND_SATA;
            ext->Ready = 1;
            KX_SataAdaptersReady = 2;
            // Its timer, as its start arms it: a TEST UNIT READY it holds ends at the next tick.
            StorPortNotification(RequestTimerCall, ext, KX_MiniportTimer, 100000);
        }
        wintest::doubles.hold = (choices & 128) != 0;
        // The hardware layer finds the host request of every block it is given, and of its
        // splits: the same request, or none for the core's own blocks.
        wintest::doubles.inside = [](KX_IOC* ioc) {
            KX_IOC split{};
            split.pRequest = ioc;
            if (KX_HostRequestSrb(&split) != KX_HostRequestSrb(ioc)) {
                std::abort();
            }
        };
    }
    void Down()
    {
        ExpectQuiet();
        TearDown();
        second_ = nullptr;
        second_disk_.reset();
        // What the requests may have changed beyond the fixture's own reset.
        KX_LogicalDevices[1] = nullptr;
        KX_NvmeFreeIocCount = 0;
        KX_NvmeFreeBufferCount = 0;
        KX_NvmeFreeLargeR5Count = 0;
        KX_PowerAction = 0;
        KX_SecondaryProbed = 0;
        KX_SecondaryBusChangeReported = 0;
        KX_HostShutdownSeen = 0;
        KX_CoreShutDown = 0;
        KX_CoreStopSent = 0;
        KX_RescanDeferred = 0;
        KX_HW_InlineInterrupts = 0;
        KX_FreeIocStack = nullptr;
        KX_FreeIocCount = 0;
    }

    // Sends the request of `slot`; it may stay with the core (held) or parked on the second
    // adapter: Settle ends it.
    void Send(host::Request r, Slot* slot)
    {
        slot->completions = 0;
        slot->released = false;
        slot->address = r.address;
        r.done = [slot](const host::ScsiResult& result) {
            slot->result = result;
            ++slot->completions;
        };
        port_->Submit(To(*slot), std::move(r));
        platform_->RunUntil(
            [&] { return slot->completions != 0 || !wintest::doubles.held.empty(); },
            50'000'000ull);
        platform_->RunFor(1'000'000);
    }

    // The core answers the requests it holds.
    void AnswerHeld()
    {
        std::vector<KX_IOC*> held;
        held.swap(wintest::doubles.held);
        for (KX_IOC* ioc : held) {
            wintest::CompleteHeld(ioc, wintest::doubles.status);
        }
        platform_->RunFor(1'000'000);
    }

    platform::Adapter* To(const Slot& slot) const
    {
        return slot.second && second_ != nullptr ? second_ : adapter_;
    }

    // As the class driver: a failure that froze a unit's queue is read, then released.
    void ReleaseFrozen(Slot* slots, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            Slot& slot = slots[i];
            if (slot.completions != 0 && !slot.released &&
                (slot.result.srb_status & SRB_STATUS_QUEUE_FROZEN) != 0) {
                slot.released = true;
                bool released = false;
                host::Request release;
                release.function = SRB_FUNCTION_RELEASE_QUEUE;
                release.address = slot.address;
                release.flags = SRB_FLAGS_BYPASS_FROZEN_QUEUE;
                release.done = [&](const host::ScsiResult& r) {
                    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
                    released = true;
                };
                port_->Submit(To(slot), std::move(release));
                EXPECT_TRUE(platform_->RunUntil([&] { return released; }, 1'000'000'000ull));
            }
        }
    }

    // A request held on the second adapter ends with an abort, as the port ends a stuck one
    // (or, while the global adapter is not ready and the abort is sent back BUSY, at the
    // adapter's next tick).
    void EndParked()
    {
        auto* ext =
            second_ != nullptr ? static_cast<KX_DEVICE_EXTENSION*>(second_->extension) : nullptr;
        if (ext == nullptr || ext->ParkedSrb == nullptr) {
            return;
        }
        bool done = false;
        host::Request abort;
        abort.function = SRB_FUNCTION_ABORT_COMMAND;
        abort.done = [&](const host::ScsiResult&) { done = true; };
        port_->Submit(second_, std::move(abort));
        EXPECT_TRUE(platform_->RunUntil([&] { return done; }, 1'000'000'000ull));
    }

    void Event(uint8_t function, uint8_t status)
    {
        switch (function) {
        case 0xF0: {
            const bool taken = KX_AcquireInterruptLock();
            KX_MiniportInitDone(status);
            if (taken) {
                KX_ReleaseInterruptLock();
            }
            break;
        }
        case 0xF1: {
            const bool taken = KX_AcquireInterruptLock();
            KX_Rescan();
            if (taken) {
                KX_ReleaseInterruptLock();
            }
            break;
        }
        case 0xF2:
            EndRescan();
            break;
        case 0xF3:
            platform_->AdapterControl(adapter_, ScsiStopAdapter, nullptr);
            platform_->AdapterControl(adapter_, ScsiRestartAdapter, nullptr);
            break;
        default:
            break;
        }
        platform_->RunFor(1'000'000);
    }

    void EndRescan()
    {
        KX_IOC* ioc = wintest::doubles.rescanIoc;
        if (ioc == nullptr) {
            return;
        }
        wintest::doubles.rescanIoc = nullptr;
        const bool taken = KX_AcquireInterruptLock();
        ioc->Callback(ioc);
        if (taken) {
            KX_ReleaseInterruptLock();
        }
    }

    // Everything ends: the held requests answered, a rescan done, a parked request aborted,
    // and the port's own requests (its enumeration after a bus change) ended too: a rescan
    // left open answers them BUSY for as long as it runs.
    void Settle(Slot* slots, uint32_t count)
    {
        auto open = [&] {
            for (uint32_t i = 0; i < count; ++i) {
                if (slots[i].completions == 0) {
                    return true;
                }
            }
            return port_->outstanding() != 0;
        };
        for (uint32_t round = 0; round < 4 && open(); ++round) {
            AnswerHeld();
            EndRescan();
            if (ext_->ParkedSrb != nullptr) {
                // Held for the core's start: it ends.
                Event(0xF0, 0);
            }
            EndParked();
            ReleaseFrozen(slots, count);
            // Past the bus reset hold time, should the miniport have reported a reset.
            platform_->RunUntil([&] { return !open() || !wintest::doubles.held.empty(); },
                                5'000'000'000ull);
            // What the core is sent again after a BUSY it ends.
            wintest::doubles.status = 1;
        }
        AnswerHeld();
        ReleaseFrozen(slots, count);
        for (uint32_t i = 0; i < count; ++i) {
            const Slot& slot = slots[i];
            if (slot.completions != 1 || slot.result.srb_status == SRB_STATUS_PENDING ||
                slot.result.transferred > slot.length ||
                std::any_of(slot.buffer.begin() + slot.length,
                            slot.buffer.begin() + slot.length + kGuard,
                            [](uint8_t b) { return b != kGuardByte; })) {
                std::fprintf(stderr, "request %u: %d completions, status 0x%x, %u of %u bytes\n", i,
                             slot.completions, slot.result.srb_status, slot.result.transferred,
                             slot.length);
                std::fprintf(stderr, "DEBUG parked %p held %zu outstanding %lu ready %d init %d\n",
                             (void*)ext_->ParkedSrb, wintest::doubles.held.size(),
                             (unsigned long)port_->outstanding(), ext_->Ready, ext_->InitDone);
                std::abort();
            }
        }
    }

    platform::Adapter* second_ = nullptr;
    std::shared_ptr<fake::FakeDisk> second_disk_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Adapter a;
    a.Up(in.Take<uint8_t>());
    uint32_t sent = 0;
    for (uint32_t n = 0; n < kMostRecords && !in.Empty(); ++n) {
        host::Request r;
        const uint8_t pathLun = in.Take<uint8_t>();
        r.address = {uint8_t(pathLun & 3), in.Take<uint8_t>(), uint8_t((pathLun >> 2) & 7)};
        r.function = in.Take<uint8_t>();
        const uint8_t direction = in.Take<uint8_t>() % 4;
        const uint8_t status = in.Take<uint8_t>();
        const uint32_t length = in.Take<uint32_t>() % (kMostBytes + 1);
        r.cdb = in.Bytes(in.Take<uint8_t>() % 33);
        if (r.function == SRB_FUNCTION_POWER) {
            r.power_action = STOR_POWER_ACTION(in.Take<uint8_t>() % 8);
            r.device_power = STOR_DEVICE_POWER_STATE(in.Take<uint8_t>() % 6);
        } else if (r.function == SRB_FUNCTION_PNP) {
            r.pnp_action = STOR_PNP_ACTION(in.Take<uint8_t>() % 32);
            r.pnp_flags = in.Take<uint8_t>() & 1 ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
        }
        Slot& slot = g_slots[sent];
        uint8_t* buffer = slot.buffer.data();
        std::memset(buffer, kGuardByte, length + kGuard);
        if ((direction & 2) != 0) {
            std::vector<uint8_t> bytes = in.Bytes(length);
            if (!bytes.empty()) {
                std::memcpy(buffer, bytes.data(), bytes.size());
            }
            std::memset(buffer + bytes.size(), 0, length - bytes.size());
        }
        if (r.function >= 0xF0) {
            a.Event(r.function, status);
            continue;
        }
        wintest::doubles.status =
            status == 0 ? 1
                        : wintest::kCoreStatuses[(status - 1) % std::size(wintest::kCoreStatuses)];
        r.flags = length == 0      ? SRB_FLAGS_NO_DATA_TRANSFER
                  : direction == 1 ? SRB_FLAGS_DATA_IN
                  : direction == 2 ? SRB_FLAGS_DATA_OUT
                  : direction == 3 ? SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT
                                   : SRB_FLAGS_NO_DATA_TRANSFER;
        r.data = buffer;
        r.length = length;
        slot.length = length;
        slot.second = (pathLun & 0x20) != 0;
        // With the core holding requests, it answers the one before once this one was sent.
        std::vector<KX_IOC*> earlier;
        earlier.swap(wintest::doubles.held);
        a.Send(std::move(r), &slot);
        for (KX_IOC* ioc : earlier) {
            wintest::CompleteHeld(ioc, wintest::doubles.status);
        }
        ++sent;
        a.ReleaseFrozen(g_slots, sent);
    }
    a.Settle(g_slots, sent);
    wintest::doubles.status = 1;
    a.Down();
    return 0;
}
