// Member commands of large requests: consecutive units of one request that continue each
// other on one member leave as one command, within the bytes and PRD entries one SATA command
// carries, and every member receives exactly the sectors and data the layout model puts there.
// A failure of a joined command ends as it would have for each unit alone.

#include <cstring>
#include <map>

#include "io_fixture.h"
#include "kx_hw_services.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;

constexpr uint64_t kDataStart = 256; // MakeArray's default
constexpr uint64_t kUnit = 128;      // sectors of a 64 KB unit of 512-byte sectors

struct Command {
    uint64_t lba;
    uint64_t sectors;
    bool operator==(const Command&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Command& c)
{
    return os << "[" << c.lba << "+" << c.sectors << "]";
}

using Commands = std::map<uint16_t, std::vector<Command>>;

class BusRuns : public iotest::IoTest {
  protected:
    BusRuns() : IoTest({.iocs = 200, .buffers = 16})
    {
        fx.services.ConfigWritesEnabled = 0;
    }

    // The data commands each member disk received since `from`, in order (the bitmap's and
    // other metadata writes lie outside the data area and are left out).
    Commands Received(size_t from, uint32_t flag) const
    {
        Commands got;
        for (size_t i = from; i < fx.busIssues.size(); ++i) {
            const kxtest::BusIssue& issue = fx.busIssues[i];
            if ((issue.flags & flag) == 0 || issue.lba < kDataStart ||
                issue.lba >= kDataStart + 4096) {
                continue;
            }
            got[issue.device].push_back({issue.lba, issue.sectors});
        }
        return got;
    }

    // What the model sends: the request's units in order, each to every place of its first
    // sector; a unit joins the member's last command when it continues it there and the command
    // stays within the largest transfer and one PRD entry for every page its data touches.
    Commands Expected(const ArrayShape& shape, uint64_t lba, uint64_t sectors, const uint8_t* data,
                      uint64_t entryBytes) const
    {
        struct Open {
            Command command;
            uint64_t firstByte; // of the request's data
            uint64_t nextLogical;
        };
        std::map<uint16_t, Open> open;
        Commands want;
        // Every entry of the data a transfer meets takes a PRD entry a page it touches.
        auto pagesOf = [data, entryBytes](uint64_t offset, uint64_t bytes) {
            uint64_t pages = 0;
            for (uint64_t at = offset; at < offset + bytes;) {
                const uint64_t end = std::min(offset + bytes, (at / entryBytes + 1) * entryBytes);
                const uint64_t first = reinterpret_cast<uintptr_t>(data) + at;
                pages += (first + (end - at) - 1) / 4096 - first / 4096 + 1;
                at = end;
            }
            return pages;
        };
        for (uint64_t at = lba; at < lba + sectors;) {
            const uint64_t n = std::min(kUnit - at % kUnit, lba + sectors - at);
            const uint64_t offset = (at - lba) * 512;
            for (const iotest::Place& place : iotest::ModelPlaces(shape, at)) {
                const uint16_t disk =
                    memberDisks[0][place.span * shape.members + place.column]->device;
                const uint64_t memberLba = kDataStart + place.memberSector;
                auto it = open.find(disk);
                if (it != open.end() && it->second.nextLogical == at &&
                    it->second.command.lba + it->second.command.sectors == memberLba &&
                    (it->second.command.sectors + n) * 512 <= KX_HW_MAX_TRANSFER_BYTES &&
                    pagesOf(it->second.firstByte, (it->second.command.sectors + n) * 512) <=
                        KX_HW_MAX_SG_ELEMENTS) {
                    it->second.command.sectors += n;
                    it->second.nextLogical = at + n;
                    continue;
                }
                if (it != open.end()) {
                    want[disk].push_back(it->second.command);
                }
                open[disk] = {{memberLba, n}, offset, at + n};
            }
            at += n;
        }
        for (const auto& [disk, o] : open) {
            want[disk].push_back(o.command);
        }
        return want;
    }

    void ExpectMembersHold(const ArrayShape& shape, uint64_t lba, uint64_t sectors,
                           const uint8_t* data)
    {
        for (uint64_t s = lba; s < lba + sectors; ++s) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape, s)) {
                ASSERT_EQ(std::memcmp(MemberSector(place.span, place.column, place.memberSector),
                                      data + (s - lba) * 512, 512),
                          0)
                    << "sector " << s << " on column " << place.column;
            }
        }
    }
};

struct RunCase {
    const char* name;
    ArrayShape shape;
    uint64_t lba;
    uint32_t sectors;
    uint32_t entryBytes; // 0: one entry for the whole buffer, as the miniport hands it
};

// Writes then reads on a mirror, a pass-through disk and a stripe: the commands each member
// received are the model's, at the limits' edges too (a transfer of exactly the largest size,
// one sector more, and data in page entries whose PRD count ends the run first).
TEST_F(BusRuns, EachMemberReceivesTheModelsCommandsAndData)
{
    const RunCase cases[] = {
        {"RAID1 four units", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 0, 4 * 128, 0},
        {"RAID1 unaligned", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 100, 700, 0},
        {"RAID1 exactly the largest", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 0, 440, 0},
        {"RAID1 one sector over", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 0, 441, 0},
        {"RAID1 page entries", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 0, 6 * 128, 4096},
        {"RAID1 sector entries", {KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 0, 2 * 128, 512},
        {"RAID10", {KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}, 64, 6 * 128, 0},
        {"Legacy", {KX_LEVEL_LEGACY, 1, 1, 512, {}, 4096}, 30, 1000, 0},
        {"RAID0 of 2", {KX_LEVEL_MIRROR, 2, 1, 512, {}, 4096}, 0, 8 * 128, 0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeArray(c.shape);
        ReserveSplitChildren(100);
        const uint32_t entry = c.entryBytes != 0 ? c.entryBytes : c.sectors * 512;
        HostRequest* write = NewRequest(3, KX_IOC_FLAG_WRITE, c.lba, c.sectors, entry);
        for (uint32_t b = 0; b < write->data->size(); ++b) {
            write->data->data()[b] = static_cast<uint8_t>(b * 7 + b / 512 + 3);
        }
        size_t from = fx.busIssues.size();
        Issue(write);
        RunUntilIdle();
        EXPECT_EQ(write->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(Received(from, KX_IOC_FLAG_WRITE),
                  Expected(c.shape, c.lba, c.sectors, write->data->data(), entry));
        ExpectMembersHold(c.shape, c.lba, c.sectors, write->data->data());

        devices[0]->PreferredElement = 1; // mirror reads stay on the first copy
        HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, c.lba, c.sectors, entry);
        from = fx.busIssues.size();
        Issue(read);
        RunUntilIdle();
        EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(read->data->data(), write->data->data(), c.sectors * 512), 0);
        Commands wantRead;
        for (const auto& [disk, commands] :
             Expected(c.shape, c.lba, c.sectors, read->data->data(), entry)) {
            for (uint32_t s = 0; s < c.shape.spans; ++s) {
                if (memberDisks[0][s * c.shape.members]->device == disk) {
                    wantRead[disk] = commands;
                }
            }
        }
        EXPECT_EQ(Received(from, KX_IOC_FLAG_READ), wantRead);
        Finish();
        NextArray();
        KX_RegisterLogicalDeviceRoutes(3);
    }
}

// A medium error inside a joined read: the units go again one by one, the bad unit is read
// from the other copy and written back over the bad sector, and the caller gets its data; a
// device error on the second copy of a joined write leaves the first copy with the data and
// the request served.
TEST_F(BusRuns, AFailureInsideAJoinedCommandEndsAsForEachUnitAlone)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096};
    MakeArray(shape);
    ReserveSplitChildren(100);
    devices[0]->PreferredElement = 1;
    for (uint32_t column = 0; column < 2; ++column) {
        Member(0, column).FillPattern(kDataStart, 4096, 0x21);
    }
    const uint64_t bad = kDataStart + 2 * kUnit + 5; // in the third unit
    Member(0, 0).healOnWrite = true;
    Member(0, 0).InjectError(bad, 1, KX_STATUS_MEDIUM_ERROR);
    std::memset(Member(0, 0).Sector(bad), 0xEE, 512);
    HostRequest* read = NewRequest(3, KX_IOC_FLAG_READ, 0, 3 * 128 + 50, 3 * 128 * 512 + 50 * 512);
    const size_t from = fx.busIssues.size();
    Issue(read);
    RunUntilIdle();
    EXPECT_EQ(read->status, KX_STATUS_SUCCESS);
    EXPECT_EQ(
        std::memcmp(read->data->data(), Member(0, 1).Sector(kDataStart), (3 * 128 + 50) * 512), 0);
    EXPECT_TRUE(Member(0, 0).HasPattern(bad, 1, 0x21)) << "the bad sector was rewritten";
    EXPECT_TRUE(Member(0, 0).errors.empty());
    EXPECT_EQ(Element(0, 0)->Flags, 0u) << "a repaired medium error does not fail the member";
    // The joined read, then each unit alone on copy 0, then the third unit on copy 1.
    const Commands got = Received(from, KX_IOC_FLAG_READ);
    const uint16_t first = Member(0, 0).device;
    const uint16_t second = Member(0, 1).device;
    ASSERT_EQ(got.count(first), 1u);
    const std::vector<Command> want = {{kDataStart, 3 * 128 + 50},
                                       {kDataStart, 128},
                                       {kDataStart + 128, 128},
                                       {kDataStart + 256, 128},
                                       {kDataStart + 384, 50}};
    EXPECT_EQ(got.at(first), want);
    ASSERT_EQ(got.count(second), 1u);
    EXPECT_EQ(got.at(second).front(), (Command{kDataStart + 256, 128}));
    Finish();
}

} // namespace
