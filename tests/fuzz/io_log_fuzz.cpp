// The write-hole log's restart over any region a crash or damage leaves, and the log in use after
// it: a mirror, a RAID5 and a mirror of 4096-byte sectors whose rows all agree but where an entry
// fitted inside one begins and ends (writes the crash cut short: one column changed), a log region
// of entries built from the input (each entry's id optionally sealed to one of the arrays, its
// range optionally fitted inside it, so that the replay reaches them; any entry may be torn),
// region C beside it, medium errors on the members; the start-up that packs the entries and the
// replay that resyncs the rows they name; then the logs optionally reset (with a write still on its
// way), host writes that take entries from the stack and give them back, down to the ring's end,
// and a second start-up over what is left. Nothing is read or written outside an array's data, the
// rows still agree, every entry kept is one in use, the stack's counts add up, a reset leaves every
// region zero, and nothing is left behind.
//
// Input: u8 flags (bit 0: region C; bit 1: the logs reset after the replay; bit 2: a write is
// still on its way when they do); u8 entry count (at most 64), each a u8 choice (bits 0-1: the
// id of no array, the mirror, the RAID5 or the 4096-byte mirror; bit 2: the range fitted inside
// that array; bit 3: the entry torn, its count left as given) and the entry's 20 bytes; u8
// region C count (at most 8), each 32 bytes; u8 medium error count (at most 4), each u8 (array,
// column), u16 member sector; then host writes (at most 16), each u8 array, u16 LBA, u8 sectors.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_init.h"
#include "kx_logical_device.h"
#include "kx_task_log.h"
#include "kx_task_services.h"
#include "log_area_fixture.h"

namespace {

using iotest::ArrayShape;

constexpr uint32_t kEntries = 64;
constexpr uint32_t kRegionC = 8;
// The RAID5 and the 4096-byte mirror are long enough that a logged range may take several
// resync passes (over 7 chunks of buffers: 4352 sectors of 512 bytes, 544 of 4096).
const ArrayShape kArrays[] = {
    {KX_LEVEL_MIRROR, 1, 2, 512, {}, 1024},
    {KX_LEVEL_PARITY, 1, 3, 512, {}, 2240},
    {KX_LEVEL_MIRROR, 1, 2, 4096, {}, 600},
};
constexpr uint16_t kHandles[] = {3, 4, 5};
constexpr uint16_t kFirstDisks[] = {10, 20, 30};

// The fixture's own loops over the members' bytes are left out of the coverage the fuzzer
// traces: they are most of the time of an input and say nothing of the driver.
#define KX_FUZZ_UNTRACED __attribute__((no_sanitize("coverage", "address"), noinline))

[[noreturn]] void Finding(const char* what)
{
    std::fprintf(stderr, "write-hole log: %s\n", what);
    std::abort();
}

KX_FUZZ_UNTRACED bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) {
        any |= b[i];
    }
    return any == 0;
}

// What an input left on one member disk: its bytes, with the array's fill, and the member
// sectors the bus wrote ([first, end)). Fixed in size: memory held from one input to the next
// and allocated in one of them would have the fuzzer suspect a leak and run it again.
struct Left {
    static constexpr uint32_t kRanges = 128;
    bool valid = false;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    uint64_t seed = 0;
    uint32_t count = 0;
    std::array<std::pair<uint64_t, uint64_t>, kRanges> written;

    void Add(uint64_t first, uint64_t end)
    {
        if (count == kRanges) {
            valid = false;
            return;
        }
        written[count++] = {first, end};
    }
};

class Restart : public logtest::LogAreaTest {
  public:
    Restart() : logtest::LogAreaTest(kEntries * sizeof(KX_IO_LOG_ENTRY))
    {
        // FillConsistent writes every byte of the disks.
        kxtest::CoreFixture::clearRecycledDisks = false;
        KX_IoLogStack = stack.data();
    }
    ~Restart() override
    {
        KX_DoLogIos = 0;
        KX_IoLogStack = nullptr;
        KX_IoLogEntryCount = 0;
        KX_RegionCStack = nullptr;
        KX_RegionCEntryCount = 0;
        KX_RegionCInUse = 0;
        KX_LogAreaHeader = KX_LOG_AREA_HEADER{};
    }
    void TestBody() override {}

    void Boot(bool withRegionC)
    {
        KX_LOG_REGION_DESCRIPTOR d{};
        d.Address = reinterpret_cast<uint64_t>(area.data());
        d.Count = kEntries;
        d.EntrySize = sizeof(KX_IO_LOG_ENTRY);
        d.Bytes = uint32_t(area.size());
        KX_LogAreaHeader.IoLog = d;
        KX_InitIoLogStack(&d);
        if (withRegionC) {
            KX_LOG_REGION_DESCRIPTOR c{};
            c.Address = reinterpret_cast<uint64_t>(regionC.data());
            c.Count = kRegionC;
            c.EntrySize = KX_REGION_C_ENTRY_SIZE;
            c.Bytes = uint32_t(regionC.size());
            KX_LogAreaHeader.RegionC = c;
            KX_RegionCStack = regionCStack.data();
            KX_InitRegionCStack(&c);
        }
        KX_DoLogIos = 1;
        KX_IoLogReplayCursor = 0;
    }

    // Every row of the array agrees: seeded data on all but the last column, which gets their
    // XOR (parity) or a copy (mirror); a value of its own in every word. The disks are recycled
    // uncleared, so every byte is written here, zeros before and after the data. A disk that
    // comes back as the same member of the same array it was in the previous input needs only
    // what the bus wrote there then written again.
    KX_FUZZ_UNTRACED void FillConsistent(uint32_t a, uint64_t seed)
    {
        const ArrayShape& shape = kArrays[a];
        const uint16_t handle = kHandles[a];
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const uint64_t dataSectors = Element(0, 0, handle)->DataSectors;
        dataStart_[a] = dataStart;
        dataEnd_[a] = dataStart + dataSectors;
        bool same = true;
        for (uint32_t column = 0; column < shape.members; ++column) {
            const Left& left = left_[a][column];
            const kxtest::FakeDisk& disk = Member(0, column, handle);
            same = same && left.valid && left.data == disk.bytes.data() &&
                   left.bytes == disk.bytes.size() && left.seed == seed;
        }
        if (std::getenv("KX_FUZZ_FILL") != nullptr) {
            std::fprintf(stderr, "fill %u same %d\n", a, int(same));
        }
        if (!same) {
            for (uint32_t column = 0; column < shape.members; ++column) {
                kxtest::FakeDisk& disk = Member(0, column, handle);
                std::memset(disk.bytes.data(), 0, disk.bytes.size());
            }
            FillRows(a, seed, 0, dataSectors);
        } else {
            // Outside the data a written sector goes back to zero; inside it its row is filled
            // again on every column.
            std::vector<std::pair<uint64_t, uint64_t>> rows;
            for (uint32_t column = 0; column < shape.members; ++column) {
                kxtest::FakeDisk& disk = Member(0, column, handle);
                const Left& left = left_[a][column];
                for (uint32_t i = 0; i < left.count; ++i) {
                    const auto [first, end] = left.written[i];
                    for (uint64_t lba = first; lba < end; ++lba) {
                        if (lba < dataStart || lba >= dataStart + dataSectors) {
                            std::memset(disk.Sector(lba), 0, shape.sectorSize);
                        }
                    }
                    const uint64_t from = std::max(first, dataStart);
                    const uint64_t to = std::min(end, dataStart + dataSectors);
                    if (from < to) {
                        rows.emplace_back(from - dataStart, to - dataStart);
                    }
                }
            }
            // Once per row: the columns of a row are mostly written together.
            std::sort(rows.begin(), rows.end());
            uint64_t filled = 0;
            for (const auto& [first, end] : rows) {
                if (std::max(first, filled) < end) {
                    FillRows(a, seed, std::max(first, filled), end);
                    filled = end;
                }
            }
        }
        for (uint32_t column = 0; column < shape.members; ++column) {
            left_[a][column].valid = false;
        }
        // KX_FUZZ_FILL_CHECK: the partial fill must leave what a whole one does.
        if (same && std::getenv("KX_FUZZ_FILL_CHECK") != nullptr) {
            std::vector<std::vector<uint8_t>> kept;
            for (uint32_t column = 0; column < shape.members; ++column) {
                kxtest::FakeDisk& disk = Member(0, column, handle);
                kept.push_back(disk.bytes);
                std::memset(disk.bytes.data(), 0, disk.bytes.size());
            }
            FillRows(a, seed, 0, dataSectors);
            for (uint32_t column = 0; column < shape.members; ++column) {
                if (Member(0, column, handle).bytes != kept[column]) {
                    Finding("a partial fill differs from a whole one");
                }
            }
        }
    }

    // Rows [first, end) of array a (member sectors past the data start) as FillConsistent
    // makes them.
    KX_FUZZ_UNTRACED void FillRows(uint32_t a, uint64_t seed, uint64_t first, uint64_t end)
    {
        const ArrayShape& shape = kArrays[a];
        const uint16_t handle = kHandles[a];
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const size_t perSector = shape.sectorSize / 8;
        const size_t from = first * perSector;
        const size_t to = end * perSector;
        auto* last =
            reinterpret_cast<uint64_t*>(Member(0, shape.members - 1, handle).Sector(dataStart));
        // In one pass over the rows: each word differs from every other, the last column gets
        // the others' XOR (parity) or a copy (mirror).
        uint64_t* columns[3] = {};
        uint64_t bases[3] = {};
        const uint32_t data = shape.members - 1;
        for (uint32_t column = 0; column < data; ++column) {
            columns[column] =
                reinterpret_cast<uint64_t*>(Member(0, column, handle).Sector(dataStart));
            bases[column] = (seed * 0x9E3779B97F4A7C15ull) ^ (uint64_t{column} << 56);
        }
        if (data == 1) {
            for (size_t w = from; w < to; ++w) {
                last[w] = columns[0][w] = bases[0] ^ (w * 0xD6E8FEB86659FD93ull);
            }
        } else {
            for (size_t w = from; w < to; ++w) {
                uint64_t x = 0;
                for (uint32_t column = 0; column < data; ++column) {
                    columns[column][w] = bases[column] ^ (w * 0xD6E8FEB86659FD93ull);
                    x ^= columns[column][w];
                }
                last[w] = x;
            }
        }
    }

    // Called when an input ends well: what each member's bytes are and where the bus wrote
    // them, for the next input's FillConsistent. Of what was written before CheckAndRefill
    // filled an array's rows again, only the sectors outside its data are left to mend.
    void RememberWhatIsLeft()
    {
        for (uint32_t a = 0; a < 3; ++a) {
            // The arrays are gone by now: their data as FillConsistent found it.
            const uint64_t dataStart = dataStart_[a];
            const uint64_t dataEnd = dataEnd_[a];
            for (uint32_t column = 0; column < kArrays[a].members; ++column) {
                const kxtest::FakeDisk& disk = Member(0, column, kHandles[a]);
                Left& left = left_[a][column];
                // Rows the crash left apart and no last check filled again: a whole fill.
                left.valid = holes_[a].empty() || refilled_[a];
                left.data = disk.bytes.data();
                left.bytes = disk.bytes.size();
                left.seed = a + 1;
                left.count = 0;
                auto add = [&left, dataStart, dataEnd](uint64_t first, uint64_t end,
                                                       bool refilled) {
                    if (!refilled) {
                        left.Add(first, end);
                        return;
                    }
                    if (first < dataStart) {
                        left.Add(first, std::min(end, dataStart));
                    }
                    if (end > dataEnd) {
                        left.Add(std::max(first, dataEnd), end);
                    }
                };
                for (size_t i = 0; i < fx.busIssues.size(); ++i) {
                    const kxtest::BusIssue& issue = fx.busIssues[i];
                    if (issue.device == disk.device && (issue.flags & KX_IOC_FLAG_WRITE) != 0 &&
                        (issue.flags & KX_IOC_FLAG_UNMAP) == 0) {
                        add(issue.lba, issue.lba + issue.sectors, i < refilledIssues_[a]);
                    }
                }
                for (size_t i = 0; i < fx.trimmed.size(); ++i) {
                    const kxtest::CoreFixture::Trimmed& t = fx.trimmed[i];
                    if (t.device == disk.device) {
                        add(t.lba, t.lba + t.count, i < refilledTrims_[a]);
                    }
                }
            }
        }
    }

    static inline Left left_[3][3];

    // The member sectors (past the data start) the bus wrote on array a since the last check
    // of it, merged: only there can a row stop agreeing, since every row agreed before anything
    // ran and the last check found every row written before it agreeing.
    std::vector<std::pair<uint64_t, uint64_t>> Written(uint32_t a)
    {
        return Written(a, checkedIssues_[a], fx.busIssues.size(), checkedTrims_[a],
                       fx.trimmed.size());
    }

    // What bus issues [issueFrom, issueTo) and trims [trimFrom, trimTo) wrote, as above.
    std::vector<std::pair<uint64_t, uint64_t>> Written(uint32_t a, size_t issueFrom, size_t issueTo,
                                                       size_t trimFrom, size_t trimTo)
    {
        const KX_CORE_LOGICAL_ELEMENT* element = Element(0, 0, kHandles[a]);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        auto add = [&ranges, element](uint64_t lba, uint64_t sectors) {
            const uint64_t first = std::max(lba, element->DataStart);
            const uint64_t end = std::min(lba + sectors, element->DataStart + element->DataSectors);
            if (first < end) {
                ranges.emplace_back(first - element->DataStart, end - element->DataStart);
            }
        };
        for (size_t i = issueFrom; i < issueTo; ++i) {
            const kxtest::BusIssue& issue = fx.busIssues[i];
            // An UNMAP's ranges are in its list: the disk records them as it trims.
            if (ArrayOfDisk(issue.device) == a && (issue.flags & KX_IOC_FLAG_WRITE) != 0 &&
                (issue.flags & KX_IOC_FLAG_UNMAP) == 0) {
                add(issue.lba, issue.sectors);
            }
        }
        for (size_t i = trimFrom; i < trimTo; ++i) {
            const kxtest::CoreFixture::Trimmed& t = fx.trimmed[i];
            if (ArrayOfDisk(t.device) == a) {
                add(t.lba, t.count);
            }
        }
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& r : ranges) {
            if (!merged.empty() && r.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        return merged;
    }

    static uint32_t ArrayOfDisk(uint16_t device)
    {
        return device >= 30 ? 2 : device >= 20 ? 1 : 0;
    }

    // A row agrees when its columns XOR to zero: the parity's, or a mirror's two copies. In the
    // same pass: the chunks of rows that no longer hold the fill, which CheckAndRefill fills
    // again (a resync mostly writes back what was there).
    bool Consistent(uint32_t a)
    {
        const uint64_t chunk = 65536 / kArrays[a].sectorSize;
        for (const auto& [first, end] : Written(a)) {
            for (uint64_t from = first; from < end; from += chunk) {
                const uint64_t to = std::min(end, from + chunk);
                bool filled = false;
                if (!RowsAgree(a, from, to, &filled)) {
                    return false;
                }
                if (!filled) {
                    stale_[a].emplace_back(from, to);
                }
            }
        }
        // The rows the crash left apart, wherever the replay wrote.
        for (const auto& [first, end] : holes_[a]) {
            bool filled = false;
            if (!RowsAgree(a, first, end, &filled)) {
                return false;
            }
            if (!filled) {
                stale_[a].emplace_back(first, end);
            }
        }
        checkedIssues_[a] = fx.busIssues.size();
        checkedTrims_[a] = fx.trimmed.size();
        return true;
    }

    // The last check, with the next input's refill in the same pass: rows written since the
    // replay's check are checked and filled again a chunk at a time, while the chunk is in the
    // cache; then the rows the replay's check found agreeing but no longer filled. A chunk that
    // disagrees is left as it is, for KX_FUZZ_SHOW.
    bool CheckAndRefill(uint32_t a)
    {
        const uint64_t chunk = 65536 / kArrays[a].sectorSize;
        for (const auto& [first, end] : Written(a)) {
            for (uint64_t from = first; from < end; from += chunk) {
                const uint64_t to = std::min(end, from + chunk);
                if (!RowsAgree(a, from, to)) {
                    return false;
                }
                FillRows(a, a + 1, from, to);
            }
        }
        for (const auto& [first, end] : stale_[a]) {
            FillRows(a, a + 1, first, end);
        }
        refilled_[a] = true;
        refilledIssues_[a] = checkedIssues_[a] = fx.busIssues.size();
        refilledTrims_[a] = checkedTrims_[a] = fx.trimmed.size();
        return true;
    }

    size_t checkedIssues_[3] = {};
    size_t checkedTrims_[3] = {};
    std::vector<std::pair<uint64_t, uint64_t>> stale_[3];
    bool refilled_[3] = {};

    // A write the crash cut short where logical sector lba of array a lies: its row's first
    // column changed, the others not. The replay must make the row agree again.
    KX_FUZZ_UNTRACED void MakeHole(uint32_t a, uint64_t lba)
    {
        const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[kHandles[a]];
        uint64_t row = lba;
        if (kArrays[a].level == KX_LEVEL_PARITY) {
            const uint64_t unit = KX_UnitSectors(device);
            row = lba / ((kArrays[a].members - 1) * unit) * unit + lba % unit;
        }
        for (const auto& hole : holes_[a]) {
            if (hole.first == row) {
                return;
            }
        }
        holes_[a].emplace_back(row, row + 1);
        const uint64_t dataStart = Element(0, 0, kHandles[a])->DataStart;
        Member(0, 0, kHandles[a]).Sector(dataStart + row)[0] ^= 0xA5;
    }
    std::vector<std::pair<uint64_t, uint64_t>> holes_[3];
    // The bus issues and trims whose rows CheckAndRefill filled again.
    size_t refilledIssues_[3] = {};
    size_t refilledTrims_[3] = {};
    uint64_t dataStart_[3] = {};
    uint64_t dataEnd_[3] = {};

    // With `filled`: whether the rows also still hold what FillRows puts there.
    KX_FUZZ_UNTRACED bool RowsAgree(uint32_t a, uint64_t firstSector, uint64_t endSector,
                                    bool* filled = nullptr)
    {
        const ArrayShape& shape = kArrays[a];
        const uint16_t handle = kHandles[a];
        const uint64_t dataStart = Element(0, 0, handle)->DataStart;
        const size_t perSector = shape.sectorSize / 8;
        const uint64_t* columns[4] = {};
        for (uint32_t column = 0; column < shape.members; ++column) {
            columns[column] =
                reinterpret_cast<const uint64_t*>(Member(0, column, handle).Sector(dataStart));
        }
        // A plain loop the compiler vectorises (two or three columns); where a row disagrees
        // KX_FUZZ_SHOW names its first word.
        const size_t from = firstSector * perSector;
        const size_t to = endSector * perSector;
        const uint64_t* c0 = columns[0];
        const uint64_t* c1 = columns[1];
        const uint64_t* c2 = columns[2];
        uint64_t differ = 0;
        if (filled != nullptr) {
            // Where the row agrees, its last column holds the fill when the others do.
            const uint64_t seed = a + 1;
            const uint64_t base0 = seed * 0x9E3779B97F4A7C15ull;
            const uint64_t base1 = base0 ^ (uint64_t{1} << 56);
            uint64_t stale = 0;
            if (shape.members == 3) {
                for (size_t w = from; w < to; ++w) {
                    const uint64_t step = w * 0xD6E8FEB86659FD93ull;
                    differ |= c0[w] ^ c1[w] ^ c2[w];
                    stale |= (c0[w] ^ base0 ^ step) | (c1[w] ^ base1 ^ step);
                }
            } else {
                for (size_t w = from; w < to; ++w) {
                    differ |= c0[w] ^ c1[w];
                    stale |= c0[w] ^ base0 ^ (w * 0xD6E8FEB86659FD93ull);
                }
            }
            *filled = stale == 0;
        } else if (shape.members == 3) {
            for (size_t w = from; w < to; ++w) {
                differ |= c0[w] ^ c1[w] ^ c2[w];
            }
        } else {
            for (size_t w = from; w < to; ++w) {
                differ |= c0[w] ^ c1[w];
            }
        }
        if (differ != 0 && std::getenv("KX_FUZZ_SHOW") != nullptr) {
            for (size_t w = from; w < to; ++w) {
                uint64_t x = 0;
                for (uint32_t column = 0; column < shape.members; ++column) {
                    x ^= columns[column][w];
                }
                if (x != 0) {
                    std::fprintf(stderr, "array %u: row word %zu (sector %zu) does not agree\n", a,
                                 w, w / perSector);
                    break;
                }
            }
        }
        return differ == 0;
    }

    bool AnyElementFailed(uint32_t a)
    {
        for (uint32_t column = 0; column < kArrays[a].members; ++column) {
            if ((Element(0, column, kHandles[a])->Flags & KX_ELEMENT_FAILED) != 0) {
                return true;
            }
        }
        return false;
    }

    // The stack's counts: every entry is free, restored or held by a write still running.
    void CheckCounts(uint32_t writesRunning, const char* when)
    {
        if (KX_IoLogRestoredCount > kEntries || KX_IoLogFreeCount > kEntries ||
            KX_IoLogFreeCount != KX_IoLogStackTop + 1 - KX_IoLogRestoredCount ||
            KX_IoLogFreeCount + KX_IoLogRestoredCount + writesRunning != kEntries) {
            std::fprintf(stderr, "%s: free %u restored %u top %u running %u\n", when,
                         KX_IoLogFreeCount, KX_IoLogRestoredCount, KX_IoLogStackTop, writesRunning);
            Finding("the stack's counts do not add up");
        }
    }

    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::fx;
    using IoTest::Issue;
    using IoTest::MakeArray;
    using IoTest::Member;
    using IoTest::NewRequest;
    using IoTest::ReserveSplitChildren;
    using IoTest::RunUntilIdle;
    using LogAreaTest::area;
    using LogAreaTest::RunReplay;
    std::vector<KX_IO_LOG_ENTRY*> stack = std::vector<KX_IO_LOG_ENTRY*>(kEntries, nullptr);
    std::vector<uint8_t> regionC = std::vector<uint8_t>(kRegionC * KX_REGION_C_ENTRY_SIZE, 0);
    std::vector<void*> regionCStack = std::vector<void*>(kRegionC, nullptr);
};

struct SeedEntry {
    uint8_t choice;
    uint64_t lba;
    uint32_t sectors;
};

void Put(std::vector<uint8_t>& out, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

std::vector<uint8_t> SeedInput(uint8_t flags, const std::vector<SeedEntry>& entries,
                               uint8_t regionC,
                               const std::vector<std::pair<uint8_t, uint16_t>>& errors,
                               const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>>& writes)
{
    std::vector<uint8_t> out = {flags, uint8_t(entries.size())};
    for (const SeedEntry& e : entries) {
        out.push_back(e.choice);
        KX_IO_LOG_ENTRY entry{0x1234, e.lba, e.sectors};
        Put(out, &entry, sizeof(entry));
    }
    out.push_back(regionC);
    for (uint8_t i = 0; i < regionC; ++i) {
        const std::vector<uint8_t> bytes(KX_REGION_C_ENTRY_SIZE, uint8_t(i % 2 == 0 ? 0x5A : 0));
        Put(out, bytes.data(), bytes.size());
    }
    out.push_back(uint8_t(errors.size()));
    for (const auto& [where, sector] : errors) {
        out.push_back(where);
        Put(out, &sector, sizeof(sector));
    }
    for (const auto& [array, lba, sectors] : writes) {
        out.push_back(array);
        Put(out, &lba, sizeof(lba));
        out.push_back(sectors);
    }
    return out;
}

} // namespace

void kxfuzz::WriteSeeds(const char* dir)
{
    auto write = [dir](const char* name, const std::vector<uint8_t>& seed) {
        FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
            std::abort();
        }
        std::fclose(f);
    };
    // Ranges of every array, one long enough for several passes, one past the end, torn ones.
    write("ranges-of-every-array", SeedInput(0,
                                             {{1, 100, 40},
                                              {2, 7, 300},
                                              {3, 10, 200},
                                              {1, 0, 2304},
                                              {2, 1000, 2000},
                                              {1 | 4, 4000, 900},
                                              {3 | 8, 5, 0},
                                              {0, 50, 50}},
                                             0, {}, {{0, 10, 16}, {1, 500, 64}, {2, 3, 9}}));
    // Every entry in use: the writes after the replay find the ring's end and go unlogged.
    std::vector<SeedEntry> full;
    for (uint32_t i = 0; i < kEntries; ++i) {
        full.push_back({0, 8 * i, 8});
    }
    write("ring-full-writes-unlogged",
          SeedInput(0, full, 0, {}, {{0, 0, 8}, {1, 64, 128}, {2, 100, 4}}));
    // Region C, a reset with a write on its way, then writes over the emptied log.
    write("region-c-reset-with-a-write-running",
          SeedInput(1 | 2 | 4, {{1, 300, 20}, {0, 1, 1}}, 5, {}, {{0, 40, 8}, {1, 8, 32}}));
    // Both copies of the mirror unreadable where a logged range lies: the entry is kept.
    write("mirror-both-copies-unreadable",
          SeedInput(0, {{1, 100, 40}, {2, 100, 40}}, 0, {{0x00, 110}, {0x01, 110}, {0x11, 356}},
                    {{0, 100, 8}}));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    Restart r;
    KX_CORE_LOGICAL_DEVICE* arrays[3];
    for (uint32_t a = 0; a < 3; ++a) {
        arrays[a] = r.MakeArray(kArrays[a], kHandles[a], kFirstDisks[a]);
    }
    r.ReserveSplitChildren(8);
    for (uint32_t a = 0; a < 3; ++a) {
        r.FillConsistent(a, a + 1);
    }
    const uint8_t flags = in.Take<uint8_t>();
    const uint32_t count = std::min<uint32_t>(in.Take<uint8_t>(), kEntries);
    std::vector<std::pair<uint32_t, uint64_t>> cut;
    for (uint32_t i = 0; i < count && !in.Empty(); ++i) {
        const uint8_t choice = in.Take<uint8_t>();
        KX_IO_LOG_ENTRY entry{};
        const std::vector<uint8_t> bytes = in.Bytes(sizeof(entry));
        if (!bytes.empty()) {
            std::memcpy(&entry, bytes.data(), bytes.size());
        }
        const uint32_t a = choice & 3;
        if (a != 0) {
            const KX_CORE_LOGICAL_DEVICE* device = arrays[a - 1];
            entry.DeviceId = device->Id.DeviceID;
            if ((choice & 4) != 0) {
                entry.Lba %= device->Capacity;
                entry.SectorCount =
                    1 + uint32_t(entry.SectorCount % (device->Capacity - entry.Lba));
                cut.emplace_back(a - 1, entry.Lba);
                cut.emplace_back(a - 1, entry.Lba + entry.SectorCount - 1);
            }
        }
        if ((choice & 8) == 0 && entry.SectorCount == 0) {
            entry.SectorCount = 1;
        }
        std::memcpy(r.area.data() + i * sizeof(entry), &entry, sizeof(entry));
    }
    const uint32_t regionCCount = std::min<uint32_t>(in.Take<uint8_t>(), kRegionC);
    for (uint32_t i = 0; i < regionCCount && !in.Empty(); ++i) {
        const std::vector<uint8_t> bytes = in.Bytes(KX_REGION_C_ENTRY_SIZE);
        std::memcpy(r.regionC.data() + i * KX_REGION_C_ENTRY_SIZE, bytes.data(), bytes.size());
    }
    // Single unreadable sectors, which a write over them heals.
    bool errors = false;
    const uint32_t errorCount = std::min<uint32_t>(in.Take<uint8_t>(), 4);
    for (uint32_t i = 0; i < errorCount && !in.Empty(); ++i) {
        const uint8_t where = in.Take<uint8_t>();
        const uint32_t a = ((where >> 4) & 3) % 3;
        const uint32_t column = (where & 3) % kArrays[a].members;
        const KX_CORE_LOGICAL_ELEMENT* element = r.Element(0, column, kHandles[a]);
        kxtest::FakeDisk& disk = r.Member(0, column, kHandles[a]);
        disk.healOnWrite = true;
        disk.InjectError(element->DataStart + in.Take<uint16_t>() % element->DataSectors, 1,
                         KX_STATUS_MEDIUM_ERROR);
        errors = true;
    }
    // An unreadable range is kept, its rows left as they are for a later start-up.
    if (!errors) {
        for (const auto& [a, lba] : cut) {
            r.MakeHole(a, lba);
        }
    }

    // Region C packs to its used entries, in their order.
    std::vector<std::vector<uint8_t>> usedC;
    for (uint32_t i = 0; i < kRegionC; ++i) {
        const uint8_t* e = r.regionC.data() + i * KX_REGION_C_ENTRY_SIZE;
        uint32_t first;
        std::memcpy(&first, e, sizeof(first));
        if (first != 0) {
            usedC.emplace_back(e, e + KX_REGION_C_ENTRY_SIZE);
        }
    }
    r.Boot((flags & 1) != 0);
    if ((flags & 1) != 0) {
        if (KX_RegionCInUse != usedC.size()) {
            Finding("region C's count is not its used entries");
        }
        for (uint32_t i = 0; i < kRegionC; ++i) {
            const uint8_t* e = r.regionC.data() + i * KX_REGION_C_ENTRY_SIZE;
            if (i < usedC.size() ? std::memcmp(e, usedC[i].data(), KX_REGION_C_ENTRY_SIZE) != 0
                                 : !AllZero(e, KX_REGION_C_ENTRY_SIZE)) {
                Finding("region C is not packed");
            }
        }
    }
    r.CheckCounts(0, "after the start-up");
    r.RunReplay(KX_ReplayIoLog);
    for (const kxtest::BusIssue& issue : r.fx.busIssues) {
        const uint32_t a = Restart::ArrayOfDisk(issue.device);
        const KX_CORE_LOGICAL_ELEMENT* element = r.Element(0, 0, kHandles[a]);
        if (issue.lba < element->DataStart ||
            issue.lba + issue.sectors > element->DataStart + element->DataSectors) {
            Finding("a resync went outside an array's data");
        }
    }
    for (uint32_t a = 0; a < 3; ++a) {
        if (!r.AnyElementFailed(a) && !r.Consistent(a)) {
            Finding("the replay left a row that does not agree");
        }
    }
    for (uint32_t i = 0; i < KX_IoLogRestoredCount; ++i) {
        KX_IO_LOG_ENTRY entry;
        std::memcpy(&entry, r.area.data() + i * sizeof(entry), sizeof(entry));
        // What the replay settled is free; what is kept is in use, and of no array it could
        // read (an unreadable range is kept for a later start-up).
        if (entry.SectorCount == 0) {
            Finding("a free entry was kept");
        }
        for (const KX_CORE_LOGICAL_DEVICE* device : arrays) {
            if (entry.DeviceId == device->Id.DeviceID && !errors) {
                Finding("an entry of a readable array was kept");
            }
        }
    }
    r.CheckCounts(0, "after the replay");

    // The log in use: a write held on slow members while the logs are reset, then writes that
    // take entries and give them back (or find none left and go unlogged).
    iotest::HostRequest* running = nullptr;
    if ((flags & 6) == 6) {
        for (uint32_t column = 0; column < 2; ++column) {
            r.Member(0, column, kHandles[0]).delayMs = 20;
        }
        running = r.NewRequest(kHandles[0], KX_IOC_FLAG_WRITE, 64, 8, 4096);
        std::memset(running->data->data(), 0xC3, 8 * 512);
        r.Issue(running);
        r.fx.Drain();
    }
    if ((flags & 2) != 0) {
        KX_ResetPersistentLogs();
        r.RunUntilIdle();
        for (uint32_t column = 0; column < 2; ++column) {
            r.Member(0, column, kHandles[0]).delayMs = 0;
        }
        if (!AllZero(r.area.data(), r.area.size()) ||
            ((flags & 1) != 0 && !AllZero(r.regionC.data(), r.regionC.size())) ||
            KX_IoLogRestoredCount != 0 || KX_IoLogFreeCount != kEntries || KX_RegionCInUse != 0) {
            Finding("the reset left something in the logs");
        }
    }
    for (uint32_t n = 0; n < 16 && !in.Empty(); ++n) {
        const uint32_t a = in.Take<uint8_t>() % 3;
        const uint64_t capacity = arrays[a]->Capacity;
        const uint64_t lba = in.Take<uint16_t>() % capacity;
        const uint32_t sectors =
            uint32_t(std::min<uint64_t>(1 + in.Take<uint8_t>(), capacity - lba));
        const uint32_t sectorSize = kArrays[a].sectorSize;
        iotest::HostRequest* write =
            r.NewRequest(kHandles[a], KX_IOC_FLAG_WRITE | (sectorSize == 4096 ? KX_IOC_FLAG_4K : 0),
                         lba, sectors, 4096);
        std::memset(write->data->data(), int(0x11 * (n + 1)), uint64_t(sectors) * sectorSize);
        r.Issue(write);
        r.RunUntilIdle();
        if (write->completions != 1) {
            Finding("a write did not end");
        }
        if (std::getenv("KX_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "write %u of array %u at %llu, %u sectors: status %u\n", n, a,
                         static_cast<unsigned long long>(lba), sectors, write->status);
        }
        r.CheckCounts(0, "after a write");
    }
    if (running != nullptr && running->completions != 1) {
        Finding("the write running over the reset did not end");
    }
    for (uint32_t a = 0; a < 3; ++a) {
        if (!r.AnyElementFailed(a) && !r.CheckAndRefill(a)) {
            std::fprintf(stderr, "array %u\n", a);
            Finding("a logged write left a row that does not agree");
        }
    }

    // A second start-up over what is left: only the kept entries come back.
    const uint32_t kept = KX_IoLogRestoredCount;
    r.Boot(false);
    if (KX_IoLogRestoredCount != kept) {
        Finding("the second start-up found other entries than the first kept");
    }
    r.CheckCounts(0, "after a second start-up");
    r.Finish();
    r.RememberWhatIsLeft();
    return 0;
}
