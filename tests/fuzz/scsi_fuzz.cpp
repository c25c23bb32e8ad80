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
//   whose requests pass through raw), then up to 16 records, each
//   u8 path (bits 0-1) and LUN (bits 2-4), u8 target, u8 function, u8 direction (0 none, 1 in,
//   2 out, 3 both), u8 core status (0 success, else 1 + an index into wintest::kCoreStatuses), u32 transfer
//   length (bytes, at most 256 KiB: past the largest transfer the miniport takes), u8 CDB length (0..32), the CDB, for power and PnP requests
//   u8 action and u8 state or flags, then for data out the bytes sent (zeros past the input).
// The win tests write their requests in this form with KX_SCSI_SEED_DIR set (win_fixture.h).
#include <cstdlib>

#include "fuzz_support.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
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

class Adapter : public wintest::WinTest {
  public:
    void TestBody() override {}
    void Up(uint8_t choices)
    {
        SetUp();
        wintest::doubles.flatLimit = 64u << 20;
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
        StartCore(units);
    }
    void Down()
    {
        ExpectQuiet();
        TearDown();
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
    }
    using WinTest::Run;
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
    for (uint32_t n = 0; n < 16 && !in.Empty(); ++n) {
        host::Request r;
        const uint8_t pathLun = in.Take<uint8_t>();
        r.address = {uint8_t(pathLun & 3), in.Take<uint8_t>(), uint8_t((pathLun >> 2) & 7)};
        r.function = in.Take<uint8_t>();
        const uint8_t direction = in.Take<uint8_t>() % 4;
        const uint8_t status = in.Take<uint8_t>();
        wintest::doubles.status =
            status == 0 ? 1
                        : wintest::kCoreStatuses[(status - 1) % std::size(wintest::kCoreStatuses)];
        const uint32_t length = in.Take<uint32_t>() % (256 * 1024 + 1);
        r.cdb = in.Bytes(in.Take<uint8_t>() % 33);
        if (r.function == SRB_FUNCTION_POWER) {
            r.power_action = STOR_POWER_ACTION(in.Take<uint8_t>() % 8);
            r.device_power = STOR_DEVICE_POWER_STATE(in.Take<uint8_t>() % 6);
        } else if (r.function == SRB_FUNCTION_PNP) {
            r.pnp_action = STOR_PNP_ACTION(in.Take<uint8_t>() % 32);
            r.pnp_flags = in.Take<uint8_t>() & 1 ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
        }
        const uint32_t guard = 64;
        std::vector<uint8_t> buffer(length + guard, 0xEE);
        if ((direction & 2) != 0) {
            std::vector<uint8_t> sent = in.Bytes(length);
            std::copy(sent.begin(), sent.end(), buffer.begin());
            std::fill(buffer.begin() + sent.size(), buffer.begin() + length, 0);
        }
        r.flags = length == 0      ? SRB_FLAGS_NO_DATA_TRANSFER
                  : direction == 1 ? SRB_FLAGS_DATA_IN
                  : direction == 2 ? SRB_FLAGS_DATA_OUT
                  : direction == 3 ? SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT
                                   : SRB_FLAGS_NO_DATA_TRANSFER;
        r.data = buffer.data();
        r.length = length;
        const std::vector<uint8_t> before(buffer.begin() + length, buffer.end());
        host::ScsiResult result = a.Run(std::move(r));
        if (result.srb_status == SRB_STATUS_PENDING || result.transferred > length ||
            !std::equal(before.begin(), before.end(), buffer.begin() + length)) {
            std::abort();
        }
    }
    wintest::doubles.status = 1;
    a.Down();
    return 0;
}
