// The miniport's SCSI handling over any requests: CDBs of every length to every kind of
// address (arrays of both sector sizes, a LEGACY disk, the configuration unit, nothing),
// directions that agree or not with the command, transfer lengths that agree or not with the
// CDB, UNMAP parameter lists of any shape. Requests go through the port driver, the real
// build and start routines, and a core that keeps a flat copy of each unit. Every request
// completes once, within its transfer length, nothing is written past a buffer, and nothing
// stays held.
//
// Input: up to 16 records, each
//   u8 address, u8 direction (0 none, 1 in, 2 out, 3 both), u16 transfer length (bytes),
//   u8 CDB length (1..16), the CDB, then for data out the bytes sent (zeros past the input).
#include <cstdlib>

#include "fuzz_support.h"
#include "win_fixture.h"

namespace {

using wintest::Unit;

const std::vector<Unit> kUnits = {
    {1, 0x1111222233334444ull, 0x200000},
    {2, 0x5555666677778888ull, 0x1'2000'0000ull, 7158, 0x200, 1, 0, 0x40000000},
    {3, 0x9999AAAABBBBCCCCull, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK 9000", "SER-0042",
     "FW12"},
};

const host::Address kAddresses[] = {wintest::kArray1, wintest::kArray2,  wintest::kLegacy,
                                    wintest::kConfig, wintest::kNowhere, {2, 0, 0}};

class Adapter : public wintest::WinTest {
  public:
    void TestBody() override {}
    void Up()
    {
        SetUp();
        StartCore(kUnits);
    }
    void Down()
    {
        ExpectQuiet();
        TearDown();
    }
    using WinTest::Scsi;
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
    a.Up();
    for (uint32_t n = 0; n < 16 && !in.Empty(); ++n) {
        const host::Address address = kAddresses[in.Take<uint8_t>() % std::size(kAddresses)];
        const uint8_t direction = in.Take<uint8_t>() % 4;
        const uint32_t length = in.Take<uint16_t>() % (256 * 1024 + 1);
        std::vector<uint8_t> cdb = in.Bytes(1 + in.Take<uint8_t>() % 16);
        cdb.resize(std::max<size_t>(cdb.size(), 1), 0);
        const uint32_t guard = 64;
        std::vector<uint8_t> buffer(length + guard, 0xEE);
        if ((direction & 2) != 0) {
            std::vector<uint8_t> sent = in.Bytes(length);
            std::copy(sent.begin(), sent.end(), buffer.begin());
            std::fill(buffer.begin() + sent.size(), buffer.begin() + length, 0);
        }
        const uint32_t flags = direction == 1   ? SRB_FLAGS_DATA_IN
                               : direction == 2 ? SRB_FLAGS_DATA_OUT
                               : direction == 3 ? SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT
                                                : SRB_FLAGS_NO_DATA_TRANSFER;
        const std::vector<uint8_t> before(buffer.begin() + length, buffer.end());
        host::ScsiResult r = a.Scsi(address, cdb, buffer.data(), length, flags);
        if (r.srb_status == SRB_STATUS_PENDING || r.transferred > length ||
            !std::equal(before.begin(), before.end(), buffer.begin() + length)) {
            std::abort();
        }
    }
    a.Down();
    return 0;
}
