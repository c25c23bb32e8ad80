// The write-hole log's restart over any region a crash or damage leaves: a mirror and a RAID5
// whose rows all agree, a log region of entries built from the input (each entry's id optionally
// sealed to one of the arrays, so that the replay reaches them), the start-up that packs the
// entries, and the replay that resyncs the rows they name. Nothing is read or written outside an
// array's data, the rows still agree afterwards, every entry kept is one in use, and nothing is
// left behind.
//
// Input: up to 32 entries, each u8 choice (bit 0: the mirror's id, bit 1: the RAID5's, else the
// id as given) and the entry's 20 bytes.
#include <cstdlib>

#include "fuzz_support.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_task_log.h"
#include "kx_task_services.h"
#include "log_area_fixture.h"

namespace {

using iotest::ArrayShape;

constexpr uint32_t kEntries = 64;
const ArrayShape kMirror{KX_LEVEL_MIRROR, 1, 2, 512, {}, 256};
const ArrayShape kParity{KX_LEVEL_PARITY, 1, 3, 512, {}, 256};

class Restart : public logtest::LogAreaTest {
  public:
    Restart() : logtest::LogAreaTest(kEntries * sizeof(KX_IO_LOG_ENTRY))
    {
        KX_IoLogStack = stack.data();
    }
    ~Restart() override
    {
        KX_DoLogIos = 0;
        KX_IoLogStack = nullptr;
        KX_IoLogEntryCount = 0;
        KX_LogAreaHeader = KX_LOG_AREA_HEADER{};
    }
    void TestBody() override {}

    void Boot()
    {
        KX_LOG_REGION_DESCRIPTOR d{};
        d.Address = reinterpret_cast<uint64_t>(area.data());
        d.Count = kEntries;
        d.EntrySize = sizeof(KX_IO_LOG_ENTRY);
        d.Bytes = uint32_t(area.size());
        KX_LogAreaHeader.IoLog = d;
        KX_InitIoLogStack(&d);
        KX_DoLogIos = 1;
        KX_IoLogReplayCursor = 0;
    }

    // Every row of the array agrees: seeded data on all but the last column, which gets their
    // XOR (parity) or a copy (mirror). In words: the fixture, not the driver, would be the cost.
    void FillConsistent(const ArrayShape& shape, uint16_t handle, uint64_t seed)
    {
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const size_t words = Element(0, 0, handle)->DataSectors * shape.sectorSize / 8;
        std::vector<uint64_t> last(words, 0);
        for (uint32_t column = 0; column < shape.members; ++column) {
            uint8_t* p = Member(0, column, handle).Sector(dataStart);
            if (column + 1 < shape.members) {
                for (size_t w = 0; w < words; ++w) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    std::memcpy(p + 8 * w, &seed, 8);
                    last[w] = shape.level == KX_LEVEL_PARITY ? last[w] ^ seed : seed;
                }
            } else {
                std::memcpy(p, last.data(), words * 8);
            }
        }
    }

    bool Consistent(const ArrayShape& shape, uint16_t handle)
    {
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const size_t bytes = Element(0, 0, handle)->DataSectors * shape.sectorSize;
        std::vector<uint64_t> x(bytes / 8, 0);
        for (uint32_t column = 0; column < shape.members; ++column) {
            const uint8_t* p = Member(0, column, handle).Sector(dataStart);
            if (shape.level != KX_LEVEL_PARITY) {
                if (std::memcmp(p, Member(0, 0, handle).Sector(dataStart), bytes) != 0) {
                    return false;
                }
                continue;
            }
            std::vector<uint64_t> words(bytes / 8);
            std::memcpy(words.data(), p, bytes);
            for (size_t w = 0; w < words.size(); ++w) {
                x[w] ^= words[w];
            }
        }
        return std::all_of(x.begin(), x.end(), [](uint64_t v) { return v == 0; });
    }

    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::fx;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::ReserveSplitChildren;
    using LogAreaTest::area;
    using LogAreaTest::RunReplay;
    std::vector<KX_IO_LOG_ENTRY*> stack = std::vector<KX_IO_LOG_ENTRY*>(kEntries, nullptr);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Restart r;
    KX_CORE_LOGICAL_DEVICE* mirror = r.MakeArray(kMirror, 3, 10);
    KX_CORE_LOGICAL_DEVICE* parity = r.MakeArray(kParity, 4, 20);
    r.ReserveSplitChildren(8);
    r.FillConsistent(kMirror, 3, 1);
    r.FillConsistent(kParity, 4, 2);
    for (uint32_t i = 0; i < 32 && !in.Empty(); ++i) {
        const uint8_t choice = in.Take<uint8_t>();
        KX_IO_LOG_ENTRY entry{};
        const std::vector<uint8_t> bytes = in.Bytes(sizeof(entry));
        if (!bytes.empty()) {
            std::memcpy(&entry, bytes.data(), bytes.size());
        }
        if ((choice & 1) != 0) {
            entry.DeviceId = mirror->Id.DeviceID;
        } else if ((choice & 2) != 0) {
            entry.DeviceId = parity->Id.DeviceID;
        }
        std::memcpy(r.area.data() + i * sizeof(entry), &entry, sizeof(entry));
    }
    r.Boot();
    r.RunReplay(KX_ReplayIoLog);
    for (const kxtest::BusIssue& issue : r.fx.busIssues) {
        const uint16_t handle = issue.device >= 20 ? 4 : 3;
        const KX_CORE_LOGICAL_ELEMENT* element = r.Element(0, 0, handle);
        if (issue.lba < element->DataStart ||
            issue.lba + issue.sectors > element->DataStart + element->DataSectors) {
            std::abort();
        }
    }
    if (!r.Consistent(kMirror, 3) || !r.Consistent(kParity, 4)) {
        std::abort();
    }
    for (uint32_t i = 0; i < KX_IoLogRestoredCount; ++i) {
        KX_IO_LOG_ENTRY entry;
        std::memcpy(&entry, r.area.data() + i * sizeof(entry), sizeof(entry));
        // What the replay settled is free; what is kept is in use and of no array it could read.
        if (entry.SectorCount == 0 || entry.DeviceId == mirror->Id.DeviceID ||
            entry.DeviceId == parity->Id.DeviceID) {
            std::abort();
        }
    }
    r.Finish();
    return 0;
}
