// The management channel over any sequence of host requests to the configuration unit: every
// command's packet layout (manage, create, delete, release, swap, tasks, raw I/O, reserved
// areas, registered reads), truncated chains, lying sector counts. A machine with four member
// disks and two mirrors (the second for swaps and releases) answers them, its controller layer
// taking raw commands as the management tests' double does; every request completes once with
// a status, no host buffer is overrun, and nothing is left locked, paused or allocated once the
// clock has moved on.
//
// Input: up to 12 records, each
//   u8 choices: bit 0 read (else write), bit 1 4096-byte transfer, bit 2 sectors as given
//               (else the packet's own), bit 3 header as sent (else the generation and API
//               version sealed to the machine's)
//   u8 lba, u16 sectors, u16 chain entry bytes, u16 length, then length bytes.
// tests/core_mgmt's programs write records of this form (KX_MGMT_SEED_DIR), and this target
// writes sequences over its own disks and arrays (KX_FUZZ_SEEDS): the seed corpus.
// The machine's configuration is taken to come from its first member, as a boot from these disks
// would have it, so that older generations are read back from that disk's ring.
#include <cstdlib>
#include <string>

#include "admin_fixture.h"
#include "fuzz_support.h"
#include "kx_config_discovery.h"
#include "kx_mgmt_channel.h"
#include "kx_mgmt_format.h"
#include "kx_physical_device.h"
#include "mgmt_harness.h"

namespace {

class Machine : public admin::AdminTest {
  public:
    void TestBody() override {}
};

// Bus 1 as the discovery fixture answers it, except raw commands: those reach the controller
// layer's double, which runs them as a drive would (a pass-through moves its byte count).
KX_OS_IOC_SERVICE gBus1 = nullptr;
void Bus1(KX_IOC* ioc)
{
    if ((ioc->Flags & KX_IOC_FLAG_PASS_THROUGH) != 0) {
        kxtest::FakeControllerStartIo(ioc);
        return;
    }
    gBus1(ioc);
}

// The machine every input starts from: two mirrors, on disks 0xD00-0xD01 and 0xD02-0xD03.
void Start(Machine& m, KX_CORE_LOGICAL_DEVICE** mirror, KX_CORE_LOGICAL_DEVICE** other)
{
    m.SetUp();
    m.Members(4);
    m.Boot();
    if (m.Create({KX_LEVEL_MIRROR, 1, 2, 1000, admin::Ids(0xD00, 2)}, mirror) !=
            KX_STATUS_SUCCESS ||
        m.Create({KX_LEVEL_MIRROR, 1, 2, 1000, admin::Ids(0xD02, 2)}, other) != KX_STATUS_SUCCESS) {
        std::abort();
    }
    gBus1 = m.fx.services.BusStartIo[0];
    m.fx.services.BusStartIo[0] = Bus1;
    // A boot from these disks takes its configuration from the first member, whose ring now
    // holds every generation the two creates committed: read 0x1000 with an older generation
    // reads it back from there.
    const KX_CORE_PHYSICAL_DEVICE* first = KX_FindPhysicalDeviceById(0xD00);
    if (first == nullptr) {
        std::abort();
    }
    KX_FirstConfigSource = first->Id;
}

// One input record: a write (its sector count and header the packet's own) or a read.
void AddRecord(std::vector<uint8_t>& input, bool read, uint8_t lba, uint16_t sectors,
               const std::vector<uint8_t>& bytes)
{
    const uint16_t length = static_cast<uint16_t>(bytes.size());
    const uint8_t fields[] = {
        uint8_t(read ? 1 : 0), lba, uint8_t(sectors), uint8_t(sectors >> 8), 0, 0, uint8_t(length),
        uint8_t(length >> 8)};
    input.insert(input.end(), std::begin(fields), std::end(fields));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

KX_MGMT_DEVICE_ID Wire(const KX_CORE_LOGICAL_DEVICE* device)
{
    KX_MGMT_DEVICE_ID id{};
    id.DeviceID = device->Id.DeviceID;
    id.DeviceHandle = device->Id.DeviceHandle;
    return id;
}

// A pass-through registered on channel 16 for disk `disk`, then the read that runs it.
void AddPassThrough(std::vector<uint8_t>& input, uint32_t code, uint64_t disk, uint32_t length,
                    uint32_t offset, uint16_t hostSectors)
{
    kxtest::Packet p(static_cast<int32_t>(KX_CMD_WRITE_PART_OF_READ), 0, 16);
    p.Put<uint32_t>(32, code).Put<uint64_t>(32 + 4, disk);
    p.Put<uint8_t>(32 + 20, 0x25).Put<uint8_t>(32 + 22, 0xEC);
    p.Put<uint32_t>(32 + 40, 20).Put<uint32_t>(32 + 44, length).Put<uint32_t>(32 + 52, offset);
    p.Put<uint8_t>(32 + 172, 0);
    AddRecord(input, false, 0, 0, p.bytes);
    AddRecord(input, true, 16, hostSectors, std::vector<uint8_t>(hostSectors * 512u, 0xEE));
}

void WriteInput(const char* dir, const char* name, const std::vector<uint8_t>& input)
{
    const std::string path = std::string(dir) + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
}

} // namespace

// Sequences the management tests cannot give: raw commands to this machine's disks, and the
// swap and release of its two mirrors.
void kxfuzz::WriteSeeds(const char* dir)
{
    Machine m;
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    Start(m, &mirror, &other);
    std::vector<uint8_t> pass;
    AddPassThrough(pass, KX_CMD_PASS_THROUGH_IN, 0xD00, 1000, 512, 3);
    AddPassThrough(pass, KX_CMD_PASS_THROUGH_OUT, 0xD01, 600, 100, 4);
    AddPassThrough(pass, KX_CMD_PASS_THROUGH_IN, 0xD02, 0, 0, 1);
    WriteInput(dir, "pass-through", pass);

    std::vector<uint8_t> swap;
    kxtest::Packet s(static_cast<int32_t>(KX_CMD_SWAP_DEVICE_NUMBERS), 0);
    s.Put(32, Wire(mirror)).Put(48, Wire(other));
    AddRecord(swap, false, 0, 0, s.bytes);
    AddRecord(swap, false, 0, 0, s.bytes);
    WriteInput(dir, "swap-twice", swap);

    std::vector<uint8_t> release;
    kxtest::Packet r(static_cast<int32_t>(KX_CMD_RELEASE_DEVICES), 0);
    r.Put<uint32_t>(32, 2).Put(36, Wire(other)).Put(52, Wire(other));
    AddRecord(release, false, 0, 0, r.bytes);
    kxtest::Packet both(static_cast<int32_t>(KX_CMD_RELEASE_DEVICES), 0);
    both.Put<uint32_t>(32, 2).Put(36, Wire(mirror)).Put(52, Wire(other));
    AddRecord(release, false, 0, 0, both.bytes);
    WriteInput(dir, "release", release);

    // Earlier generations read back from the first member's ring: the one before the last
    // create, the first one, one never committed; a host buffer of one sector.
    std::vector<uint8_t> previous;
    for (const uint64_t back : {1, 2, 0}) {
        const uint64_t generation = back != 0 ? KX_ConfigGeneration - back : 0x7FFF;
        kxtest::Packet p(static_cast<int32_t>(KX_CMD_WRITE_PART_OF_READ), 0, 16);
        p.Put<uint32_t>(32, KX_CMD_GET_CONFIG_INFO).Put<uint32_t>(32 + 4, uint32_t(generation));
        AddRecord(previous, false, 0, 0, p.bytes);
        AddRecord(previous, true, 16, back == 2 ? 1 : 40, std::vector<uint8_t>(40 * 512u, 0xEE));
    }
    WriteInput(dir, "read-previous-configurations", previous);

    // A member's reserved area read (read 0x1019), then written by command 44, which only a
    // disk of this system's own takes.
    std::vector<uint8_t> area;
    kxtest::Packet ra(static_cast<int32_t>(KX_CMD_WRITE_PART_OF_READ), 0, 16);
    ra.Put<uint32_t>(32, KX_CMD_READ_RESERVED_AREA).Put<uint64_t>(32 + 4, 0xD01);
    ra.Put<uint64_t>(32 + 20, 1).Put<uint32_t>(32 + 28, 2);
    AddRecord(area, false, 0, 0, ra.bytes);
    AddRecord(area, true, 16, 2, std::vector<uint8_t>(2 * 512u, 0xEE));
    kxtest::Packet wa(static_cast<int32_t>(KX_CMD_WRITE_RESERVED_AREA), 0);
    wa.Put<uint64_t>(32, 0xD01).Put<uint64_t>(48, 1).Put<uint32_t>(56, 1).Put<uint32_t>(60, 64);
    wa.Put<uint8_t>(64 + 511, 0x5A);
    AddRecord(area, false, 0, 0, wa.bytes);
    AddRecord(area, true, 16, 2, std::vector<uint8_t>(2 * 512u, 0xEE));
    WriteInput(dir, "reserved-area-read-and-write", area);

    KX_MgmtChannelRelease();
    m.TearDown();
}

namespace {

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
    kxtest::FakeControllerChannel controller;
    kxtest::g_controller = &controller;
    KX_CORE_LOGICAL_DEVICE* mirror = nullptr;
    KX_CORE_LOGICAL_DEVICE* other = nullptr;
    Start(m, &mirror, &other);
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
    kxtest::g_controller = nullptr;
    return 0;
}
