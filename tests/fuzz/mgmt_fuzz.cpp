// The management channel over any sequence of host requests to the configuration unit: every
// command's packet layout (manage, create, delete, release, swap, tasks, raw I/O, reserved
// areas, registered reads), truncated chains, lying sector counts. A machine with four member
// disks and a mirror answers them; every request completes once with a status, no host buffer
// is overrun, and nothing is left locked, paused or allocated once the clock has moved on.
//
// Input: up to 12 records, each
//   u8 choices: bit 0 read (else write), bit 1 4096-byte transfer, bit 2 sectors as given
//               (else the packet's own), bit 3 header as sent (else the generation and API
//               version sealed to the machine's)
//   u8 lba, u16 sectors, u16 chain entry bytes, u16 length, then length bytes.
// tests/core_mgmt's programs write records of this form (KX_MGMT_SEED_DIR): the seed corpus.
#include <cstdlib>

#include "admin_fixture.h"
#include "fuzz_support.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "mgmt_harness.h"

namespace {

class Machine : public admin::AdminTest {
  public:
    void TestBody() override {}
};

void Settle(kxtest::CoreFixture& fx)
{
    for (uint32_t round = 0; round < 100 && fx.PendingTimers() != 0; ++round) {
        fx.AdvanceMs(1000);
        fx.Drain();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Machine m;
    m.SetUp();
    m.Members(4);
    m.Boot();
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    if (m.Create({KX_LEVEL_MIRROR, 1, 2, 1000, admin::Ids(0xD00, 2)}, &mirror) !=
        KX_STATUS_SUCCESS) {
        std::abort();
    }
    for (uint32_t n = 0; n < 12 && !in.Empty(); ++n) {
        const uint8_t choices = in.Take<uint8_t>();
        const uint64_t lba = in.Take<uint8_t>();
        uint32_t sectors = in.Take<uint16_t>();
        uint32_t entryBytes = in.Take<uint16_t>();
        std::vector<uint8_t> buffer = in.Block(KX_CONFIG_PACKET_SIZE + 4096);
        const bool read = (choices & 1) != 0;
        const uint32_t unit = (choices & 2) != 0 ? 4096 : 512;
        if ((choices & 4) == 0 && !read) {
            sectors = uint32_t((buffer.size() + unit - 1) / unit);
        }
        if ((choices & 8) == 0 && !read && buffer.size() >= sizeof(KX_CONFIG_WRITE_COMMAND)) {
            KX_CONFIG_WRITE_COMMAND header;
            std::memcpy(&header, buffer.data(), sizeof(header));
            if (header.GenerationNumber != KX_CONFIG_ANY_GENERATION) {
                header.GenerationNumber = KX_ConfigGeneration;
            }
            header.ApiMajorVersion = KX_CONFIG_API_MAJOR;
            header.ApiMinorVersion = KX_CONFIG_API_MINOR;
            std::memcpy(buffer.data(), &header, sizeof(header));
        }
        entryBytes = entryBytes == 0 ? 4096 : entryBytes;
        const uint32_t flags =
            (read ? KX_IOC_FLAG_READ : KX_IOC_FLAG_WRITE) | (unit == 4096 ? KX_IOC_FLAG_4K : 0);
        kxtest::MgmtResult r = kxtest::MgmtRun(m.fx, flags, lba, sectors, buffer, entryBytes);
        if (r.completions != 1) {
            std::abort();
        }
        Settle(m.fx);
        // Whatever the outcome, no command keeps the configuration lock.
        if (pConfigWriteLockQueueHead != nullptr) {
            std::abort();
        }
    }
    Settle(m.fx);
    KX_MgmtChannelRelease();
    m.TearDown();
    return 0;
}
