// RAID5 and RAID50 of NVMe drives on the fast path: full-stripe writes, read-modify-writes and
// unit reads against a flat copy of the logical data, the members against a parity layout model
// written from the routing rules (data where the model puts it, every row's parity the XOR of
// its data), members absent or failing, medium errors, failed rebuild reads and aborted copies.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "nvme_fast_rig.h"
#include "service_doubles.h"

namespace {

using iotest::ArrayShape;
using nvmetest::FastRequest;

struct Transfer {
    uint16_t device;
    bool write;
    uint64_t lba;
    uint32_t count;
};

class NvmeRaid5 : public nvmetest::NvmeTest {
  protected:
    explicit NvmeRaid5(uint32_t workers = 0, uint32_t iocs = 900) : NvmeTest(iocs, workers, 900)
    {
        fx.services.MemMoveList = KX_OsMemMoveList;
    }

    // From now on host copy number abortCopy (counting from 1) ends aborted; 0 aborts none.
    void AbortCopyAt(uint32_t abortCopy)
    {
        static uint32_t copies;
        static uint32_t abortAt;
        copies = 0;
        abortAt = abortCopy;
        fx.services.MemMoveList = [](KX_IOC* ioc) {
            copies += 1;
            if (copies == abortAt) {
                ioc->Status = KX_STATUS_ABORTED;
                ioc->Callback(ioc);
                return;
            }
            KX_OsMemMoveList(ioc);
        };
    }

    KX_CORE_LOGICAL_DEVICE* Build(uint32_t members, uint32_t spans, uint32_t sectorSize,
                                  uint16_t handle = 3, uint16_t firstDisk = 10)
    {
        shape = {KX_LEVEL_PARITY, spans, members,
                 sectorSize,      {},    sectorSize == 4096 ? 512u : 2048u};
        device = MakeNvmeArray(shape, handle, firstDisk);
        const uint64_t u = sectorSize == 4096 ? 16 : 128;
        device->Capacity = shape.elementSectors / u * u * (members - 1) * spans;
        reference.assign(device->Capacity * sectorSize, 0);
        ss = sectorSize;
        this->handle = handle;
        arrayIndex = static_cast<uint32_t>(devices.size() - 1);
        return device;
    }

    FastRequest* Write(uint64_t lba, uint32_t count, bool keep = true)
    {
        FastRequest* r = NewFast(handle, true, lba, count, entrySizes[random() % 5]);
        // Through a plain pointer: a debug build pays for every smart-pointer step.
        uint8_t* const bytes = r->data->data();
        const uint32_t size = r->data->size();
        for (uint32_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<uint8_t>(random());
        }
        if (keep) {
            std::memcpy(&reference[lba * ss], r->data->data(), uint64_t{count} * ss);
        }
        return r;
    }

    FastRequest* Read(uint64_t lba, uint32_t count)
    {
        return NewFast(handle, false, lba, count, entrySizes[random() % 5]);
    }

    uint32_t Run(FastRequest* r)
    {
        Issue(r);
        EXPECT_TRUE(WaitAll({r}));
        RunArrayCallbacks();
        EXPECT_EQ(r->completions.load(), 1u);
        return r->status.load();
    }

    bool ReadsBack(FastRequest* r)
    {
        return std::memcmp(r->data->data(), &reference[r->ioc->Lba * ss], r->data->size()) == 0;
    }

    void CheckMembers(int missingColumn = -1)
    {
        ExpectParityLayout(arrayIndex, reference, missingColumn);
    }

    void FillAllStripes()
    {
        const uint64_t stripe = (shape.members - 1) * (ss == 4096 ? 16 : 128);
        for (uint64_t lba = 0; lba < device->Capacity; lba += stripe) {
            ASSERT_EQ(Run(Write(lba, static_cast<uint32_t>(stripe))), KX_STATUS_SUCCESS);
        }
    }

    void RecordTransfers()
    {
        bus->afterTransfer = [this](KX_IOC* ioc) {
            transfers.push_back(
                {ioc->Device, (ioc->Flags & KX_IOC_FLAG_WRITE) != 0, ioc->Lba, ioc->SectorCount});
        };
    }

    std::vector<std::vector<uint8_t>> MemberImages()
    {
        std::vector<std::vector<uint8_t>> images;
        for (uint32_t column = 0; column < shape.members; ++column) {
            images.push_back(Member(0, column, handle).bytes);
        }
        return images;
    }

    ArrayShape shape{};
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    uint16_t handle = 3;
    uint32_t arrayIndex = 0;
    std::vector<uint8_t> reference;
    uint32_t ss = 512;
    std::mt19937 random{7};
    std::vector<Transfer> transfers;
    const uint32_t entrySizes[5] = {512, 4096, 4608, 16384, 65536};
};

struct LayoutCase {
    const char* name;
    uint32_t members;
    uint32_t spans;
    uint32_t sectorSize;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class NvmeRaid5Layout : public NvmeRaid5, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(NvmeRaid5Layout, RandomIoKeepsParityAndMatchesTheFlatCopy)
{
    const LayoutCase& c = GetParam();
    Build(c.members, c.spans, c.sectorSize);
    const uint64_t u = ss == 4096 ? 16 : 128;
    const uint64_t stripe = (c.members - 1) * u;
    for (int step = 0; step < 160; ++step) {
        uint64_t sectors = 0;
        uint64_t lba = 0;
        switch (random() % 5) {
        case 0: // whole stripes
            sectors = stripe * (1 + random() % 3);
            lba = (random() % (device->Capacity / stripe)) * stripe;
            break;
        case 1:
            sectors = 1;
            lba = random() % device->Capacity;
            break;
        case 2: // inside one unit
            lba = random() % device->Capacity;
            sectors = 1 + random() % (u - lba % u);
            break;
        default: // anything, crossing units and stripes
            sectors = 1 + random() % (2 * stripe + u);
            lba = random() % device->Capacity;
            break;
        }
        sectors = std::min<uint64_t>(sectors, device->Capacity - lba);
        const bool write = random() % 2 == 0;
        FastRequest* r = write ? Write(lba, static_cast<uint32_t>(sectors))
                               : Read(lba, static_cast<uint32_t>(sectors));
        ASSERT_EQ(Run(r), KX_STATUS_SUCCESS) << lba << " " << sectors;
        if (!write) {
            ASSERT_TRUE(ReadsBack(r)) << "read of " << sectors << " at " << lba;
        }
    }
    CheckMembers();
    FinishNvme();
}

INSTANTIATE_TEST_SUITE_P(Shapes, NvmeRaid5Layout,
                         ::testing::Values(LayoutCase{"three_512", 3, 1, 512},
                                           LayoutCase{"four_512", 4, 1, 512},
                                           LayoutCase{"five_512_large_list", 5, 1, 512},
                                           LayoutCase{"three_4096", 3, 1, 4096},
                                           LayoutCase{"raid50_two_of_four", 4, 2, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// N = 4. A write of sectors 8 to 15 of unit 1 stays in its unit: the partial-stripe write reads
// unit 1 and the parity over their first 16 KB piece and writes the 8 sectors of both. A write
// across the end of unit 1 into unit 2 takes the read-modify-write: units 0, 1 and 2 are read
// whole, the parity is not; units 1, 2 and the parity are written, unit 0 is not. A write of
// units 1 and 2 whole reads unit 0 only and writes units 1, 2 and the parity.
TEST_F(NvmeRaid5, StripeWritesReadAndWriteOnlyWhatTheyNeed)
{
    Build(4, 1, 512);
    FillAllStripes();
    // Row 0: parity on column 0, units 0, 1, 2 on columns 1, 2, 3.
    const uint16_t column[4] = {Member(0, 0).device, Member(0, 1).device, Member(0, 2).device,
                                Member(0, 3).device};
    const uint64_t start = Element(0, 0)->DataStart;
    struct Case {
        uint64_t lba;
        uint32_t count;
        std::vector<Transfer> expected;
    };
    const Case cases[] = {
        {128 + 8,
         8,
         {{column[2], false, start, 32},
          {column[0], false, start, 32},
          {column[0], true, start + 8, 8},
          {column[2], true, start + 8, 8}}},
        {128 + 120,
         16,
         {{column[1], false, start, 128},
          {column[2], false, start, 128},
          {column[3], false, start, 128},
          {column[0], true, start, 128},
          {column[2], true, start, 128},
          {column[3], true, start, 128}}},
        {128,
         256,
         {{column[1], false, start, 128},
          {column[0], true, start, 128},
          {column[2], true, start, 128},
          {column[3], true, start, 128}}},
    };
    RecordTransfers();
    for (const Case& c : cases) {
        transfers.clear();
        ASSERT_EQ(Run(Write(c.lba, c.count)), KX_STATUS_SUCCESS);
        auto key = [](const Transfer& t) { return std::make_tuple(t.write, t.device, t.lba); };
        std::sort(transfers.begin(), transfers.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        std::vector<Transfer> expected = c.expected;
        std::sort(expected.begin(), expected.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        ASSERT_EQ(transfers.size(), expected.size()) << c.lba;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(transfers[i].device, expected[i].device) << c.lba << " #" << i;
            EXPECT_EQ(transfers[i].write, expected[i].write) << c.lba << " #" << i;
            EXPECT_EQ(transfers[i].lba, expected[i].lba) << c.lba << " #" << i;
            EXPECT_EQ(transfers[i].count, expected[i].count) << c.lba << " #" << i;
        }
    }
    bus->afterTransfer = nullptr;
    CheckMembers();
    FinishNvme();
}

// A read that reaches the first data unit of a stripe also reads the stripe's parity unit
// whole, and gives its buffers and IOC back once it is done; a read elsewhere does not.
TEST_F(NvmeRaid5, AReadAtTheStartOfAStripeAlsoReadsItsParityUnit)
{
    Build(4, 1, 512);
    FillAllStripes();
    const uint64_t start = Element(0, 0)->DataStart;
    const uint16_t column[4] = {Member(0, 0).device, Member(0, 1).device, Member(0, 2).device,
                                Member(0, 3).device};
    struct Case {
        uint64_t lba;
        std::vector<Transfer> expected;
    };
    // Row 0: parity on column 0, unit 0 on column 1; row 1: parity on column 1, unit 0 on
    // column 0.
    const Case cases[] = {
        {0, {{column[1], false, start, 8}, {column[0], false, start, 128}}},
        {128 + 3, {{column[2], false, start + 3, 8}}},
        {384, {{column[0], false, start + 128, 8}, {column[1], false, start + 128, 128}}},
    };
    RecordTransfers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        transfers.clear();
        FastRequest* r = Read(c.lba, 8);
        ASSERT_EQ(Run(r), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(r));
        auto key = [](const Transfer& t) { return std::make_tuple(t.device, t.lba, t.count); };
        std::sort(transfers.begin(), transfers.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        std::vector<Transfer> expected = c.expected;
        std::sort(expected.begin(), expected.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        ASSERT_EQ(transfers.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(key(transfers[i]), key(expected[i])) << "#" << i;
            EXPECT_FALSE(transfers[i].write);
        }
    }
    bus->afterTransfer = nullptr;
    FinishNvme();
}

// One member absent from the start: writes keep the stripes consistent through the parity,
// reads of the absent member's units are rebuilt, and a full stripe writes N - 1 members.
TEST_F(NvmeRaid5, AnAbsentMemberIsCarriedByTheParity)
{
    struct Case {
        uint32_t members;
        uint32_t sectorSize;
        uint32_t missing;
    };
    // Five members: a stripe read's rebuild takes 20 buffers, more than one chunk holds.
    const Case cases[] = {{4, 512, 0}, {4, 512, 2}, {5, 512, 4}, {3, 4096, 1}};
    uint16_t h = 3;
    for (const Case& c : cases) {
        const uint32_t missing = c.missing;
        SCOPED_TRACE(std::to_string(c.members) + " members, missing " + std::to_string(missing));
        Build(c.members, 1, c.sectorSize, h, uint16_t(10 + 10 * (h - 3)));
        h += 1;
        FillAllStripes();
        Element(0, missing, handle)->Flags |= KX_ELEMENT_FAILED;
        device->State = KX_LD_STATE_CRITICAL;
        for (int step = 0; step < 120; ++step) {
            const uint64_t lba = random() % device->Capacity;
            const uint32_t sectors = static_cast<uint32_t>(
                std::min<uint64_t>(1 + random() % 700, device->Capacity - lba));
            const bool write = random() % 2 == 0;
            FastRequest* r = write ? Write(lba, sectors) : Read(lba, sectors);
            ASSERT_EQ(Run(r), KX_STATUS_SUCCESS) << lba << " " << sectors;
            if (!write) {
                ASSERT_TRUE(ReadsBack(r)) << lba;
            }
        }
        CheckMembers(static_cast<int>(missing));
    }
    FinishNvme();
}

// A degraded array reads a range across units of one stripe once for the stripe. With the
// missing member's unit in the range nothing is read at first: the other members are read
// whole, the unit is rebuilt, and the range is served from memory. With the missing member
// outside the range only the range is read; a read inside one unit stays a unit read.
TEST_F(NvmeRaid5, ADegradedStripeReadReadsEachMemberOnce)
{
    Build(4, 1, 512);
    FillAllStripes();
    // Column 3 is missing. Row 0: parity on column 0, units on columns 1, 2, 3; row 1: parity
    // on column 1, units on columns 0, 2, 3; row 3: parity on column 3, units on 0, 1, 2.
    Element(0, 3)->Flags |= KX_ELEMENT_FAILED;
    device->State = KX_LD_STATE_CRITICAL;
    const uint64_t start = Element(0, 0)->DataStart;
    const uint16_t column[4] = {Member(0, 0).device, Member(0, 1).device, Member(0, 2).device,
                                Member(0, 3).device};
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
        std::vector<Transfer> expected;
    };
    const Case cases[] = {
        {"missing_unit_in_range",
         128 + 100,
         60,
         {{column[1], false, start, 128},
          {column[2], false, start, 128},
          {column[0], false, start, 128}}},
        {"missing_unit_and_parity_row_1",
         384 + 128 + 120,
         16,
         {{column[0], false, start + 128, 128},
          {column[2], false, start + 128, 128},
          {column[1], false, start + 128, 128}}},
        {"missing_parity",
         1152 + 128 + 100,
         60,
         {{column[1], false, start + 384 + 96, 32}, {column[2], false, start + 384, 32}}},
        {"inside_one_unit", 1152 + 128 + 2, 8, {{column[1], false, start + 384 + 2, 8}}},
    };
    RecordTransfers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfers.clear();
        FastRequest* r = Read(c.lba, c.count);
        ASSERT_EQ(Run(r), KX_STATUS_SUCCESS);
        EXPECT_TRUE(ReadsBack(r));
        auto key = [](const Transfer& t) {
            return std::make_tuple(t.device, t.lba, t.count, t.write);
        };
        std::sort(transfers.begin(), transfers.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        std::vector<Transfer> expected = c.expected;
        std::sort(expected.begin(), expected.end(),
                  [&](const Transfer& a, const Transfer& b) { return key(a) < key(b); });
        ASSERT_EQ(transfers.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(key(transfers[i]), key(expected[i])) << "#" << i;
        }
    }
    bus->afterTransfer = nullptr;
    CheckMembers(3);
    FinishNvme();
}

// Failures under a stripe read of units 1 and 2 of row 0 (parity on column 0, units on columns
// 1, 2, 3), forced by ordered copies on a healthy array: one unit failing is rebuilt from the
// others (and written back after a medium error); a failure among the rebuild's reads sends the
// stripe to the sector walk, whatever the first unit's error was; a sector lost on two members,
// two missing units or an aborted copy fail the read, with nothing written.
TEST_F(NvmeRaid5, StripeReadFailuresAreRebuiltOrRefused)
{
    struct Bad {
        uint32_t column;
        uint32_t sector; // member sector inside row 0
        uint32_t count;
        uint32_t status;
    };
    struct Case {
        const char* name;
        std::vector<Bad> bad;
        std::vector<uint32_t> absent;
        uint32_t abortCopy; // 1-based host copy that is aborted
        uint32_t status;
        bool healed; // every medium error was written over
    };
    const Case cases[] = {
        {"medium_error_in_range",
         {{2, 110, 2, KX_STATUS_MEDIUM_ERROR}},
         {},
         0,
         KX_STATUS_SUCCESS,
         true},
        {"io_error_in_range", {{3, 0, 128, KX_STATUS_IO_ERROR}}, {}, 0, KX_STATUS_SUCCESS, false},
        {"io_error_in_range_and_medium_error_outside",
         {{2, 96, 4, KX_STATUS_IO_ERROR}, {1, 110, 1, KX_STATUS_MEDIUM_ERROR}},
         {},
         0,
         KX_STATUS_SUCCESS,
         true},
        {"medium_errors_in_range_and_parity",
         {{2, 105, 1, KX_STATUS_MEDIUM_ERROR}, {0, 110, 1, KX_STATUS_MEDIUM_ERROR}},
         {},
         0,
         KX_STATUS_SUCCESS,
         true},
        {"same_sector_in_range_and_parity",
         {{2, 105, 1, KX_STATUS_MEDIUM_ERROR}, {0, 105, 1, KX_STATUS_MEDIUM_ERROR}},
         {},
         0,
         KX_STATUS_UNRECOVERABLE,
         false},
        {"two_units_missing", {}, {2, 3}, 0, KX_STATUS_UNRECOVERABLE, false},
        {"copy_aborted", {}, {}, 2, KX_STATUS_ABORTED, false},
    };
    uint16_t h = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(4, 1, 512, h, uint16_t(10 + 6 * (h - 3)));
        h += 1;
        FillAllStripes();
        fx.services.OrderedMemMove = 1;
        const uint64_t start = Element(0, 0, handle)->DataStart;
        for (uint32_t column = 0; column < 4; ++column) {
            Member(0, column, handle).healOnWrite = true;
        }
        for (const Bad& b : c.bad) {
            for (uint32_t k = 0; k < b.count; ++k) {
                Member(0, b.column, handle).InjectError(start + b.sector + k, 1, b.status);
            }
        }
        for (const uint32_t column : c.absent) {
            Element(0, column, handle)->Flags |= KX_ELEMENT_FAILED;
        }
        AbortCopyAt(c.abortCopy);
        const auto before = MemberImages();
        RecordTransfers();
        transfers.clear();
        FastRequest* r = Read(128 + 100, 60);
        r->ioc->NextSequence = 1; // the first unit's copy is due first
        EXPECT_EQ(Run(r), c.status);
        if (c.status == KX_STATUS_SUCCESS) {
            EXPECT_TRUE(ReadsBack(r));
        }
        if (!c.absent.empty()) {
            EXPECT_TRUE(transfers.empty()) << "nothing is read with two units missing";
        }
        bool wrote = false;
        for (const Transfer& t : transfers) {
            wrote = wrote || t.write;
        }
        EXPECT_EQ(wrote, c.healed);
        if (!c.healed) {
            EXPECT_TRUE(MemberImages() == before);
        }
        for (const Bad& b : c.bad) {
            if (b.status != KX_STATUS_MEDIUM_ERROR) {
                continue;
            }
            uint64_t left = 0;
            for (const auto& e : Member(0, b.column, handle).errors) {
                left += e.status == KX_STATUS_MEDIUM_ERROR ? e.count : 0;
            }
            EXPECT_EQ(left == 0, c.healed) << "column " << b.column;
        }
        bus->afterTransfer = nullptr;
        fx.services.MemMoveList = KX_OsMemMoveList;
        fx.services.OrderedMemMove = 0;
        RunArrayCallbacks();
    }
    FinishNvme();
}

// A medium error under a unit read is rebuilt from the rest of the stripe and written back over
// the bad sectors; under a read-modify-write the unit is rebuilt and the stripe stays right.
TEST_F(NvmeRaid5, MediumErrorsAreRebuiltFromTheParity)
{
    Build(4, 1, 512);
    FillAllStripes();
    for (uint32_t column = 0; column < 4; ++column) {
        Member(0, column).healOnWrite = true;
    }
    // Row 1 (parity on column 1): unit 0 on column 0 at member sectors 128..255.
    const uint64_t start = Element(0, 0)->DataStart;
    Member(0, 0).InjectError(start + 128 + 40, 8, KX_STATUS_MEDIUM_ERROR);
    FastRequest* read = Read(384 + 30, 30);
    EXPECT_EQ(Run(read), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    EXPECT_EQ(Member(0, 0).errors[0].count, 0u) << "the rebuilt range was written back";
    // Row 2 (parity on column 2): a write into unit 1 needs unit 0 on column 0, now bad.
    Member(0, 0).InjectError(start + 256 + 10, 4, KX_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(Run(Write(768 + 128 + 3, 20)), KX_STATUS_SUCCESS);
    FastRequest* back = Read(768, 384);
    EXPECT_EQ(Run(back), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(back));
    EXPECT_EQ(Element(0, 0)->Flags & KX_ELEMENT_FAILED, 0u) << "a medium error is no failure";
    CheckMembers();
    FinishNvme();
}

// Two members bad in one stripe at different sectors: no whole unit can be rebuilt by one XOR,
// so the stripe is repaired sector by sector; each sector is bad on one member only, so the
// read or write succeeds and every bad sector is written back. The same sector bad on two
// members is lost: a read fails with 80, and a write fails with nothing written.
TEST_F(NvmeRaid5, TwoMembersBadAtDifferentSectorsAreRepairedSectorBySector)
{
    struct Bad {
        uint32_t column;
        uint32_t sector; // inside the row's units
        uint32_t count;
    };
    struct Case {
        const char* name;
        uint32_t row;
        Bad bad[2];
        bool write;
        uint64_t lba;
        uint32_t count;
        uint32_t status;
    };
    // Row r: parity on column r % 4, its units on the other columns in order; a row is 384
    // logical sectors and 128 member sectors.
    const Case cases[] = {
        {"read_own_and_other_unit", 0, {{1, 10, 2}, {2, 12, 1}}, false, 5, 20, KX_STATUS_SUCCESS},
        {"read_own_unit_and_parity", 0, {{1, 6, 1}, {0, 9, 3}}, false, 4, 12, KX_STATUS_SUCCESS},
        // Row 1: units on columns 0, 2, 3. Across units 1 and 2: a read-modify-write that reads
        // all three units whole.
        {"rmw_two_read_units", 1, {{0, 3, 1}, {2, 6, 2}}, true, 384 + 120, 16, KX_STATUS_SUCCESS},
        {"rmw_at_unit_edges", 1, {{0, 127, 1}, {3, 0, 1}}, true, 384 + 126, 6, KX_STATUS_SUCCESS},
        // Inside unit 2 (column 3): the partial-stripe write finds its old data or old parity
        // bad and hands the piece to the read-modify-write.
        {"partial_old_data_bad",
         1,
         {{3, 40, 2}, {3, 60, 1}},
         true,
         384 + 256 + 38,
         8,
         KX_STATUS_SUCCESS},
        {"partial_old_parity_bad",
         1,
         {{1, 33, 1}, {1, 60, 4}},
         true,
         384 + 256 + 32,
         32,
         KX_STATUS_SUCCESS},
        {"partial_old_data_and_another_unit_bad",
         1,
         {{3, 12, 1}, {0, 13, 1}},
         true,
         384 + 256 + 10,
         8,
         KX_STATUS_SUCCESS},
        // Row 2: units on columns 0, 1, 3; row 3: units on columns 0, 1, 2.
        {"read_same_sector_twice",
         2,
         {{0, 20, 1}, {1, 20, 1}},
         false,
         768 + 18,
         4,
         KX_STATUS_UNRECOVERABLE},
        {"rmw_same_sector_twice",
         3,
         {{0, 7, 1}, {1, 7, 1}},
         true,
         1152 + 120,
         16,
         KX_STATUS_UNRECOVERABLE},
    };
    Build(4, 1, 512);
    FillAllStripes();
    for (uint32_t column = 0; column < 4; ++column) {
        Member(0, column).healOnWrite = true;
    }
    const uint64_t start = Element(0, 0)->DataStart;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One entry per sector, as a drive reassigns them one by one.
        for (const Bad& b : c.bad) {
            for (uint32_t k = 0; k < b.count; ++k) {
                Member(0, b.column)
                    .InjectError(start + c.row * 128 + b.sector + k, 1, KX_STATUS_MEDIUM_ERROR);
            }
        }
        const bool lost = c.status != KX_STATUS_SUCCESS;
        const auto before = MemberImages();
        RecordTransfers();
        transfers.clear();
        FastRequest* r = c.write ? Write(c.lba, c.count, !lost) : Read(c.lba, c.count);
        EXPECT_EQ(Run(r), c.status);
        bus->afterTransfer = nullptr;
        if (!c.write && !lost) {
            EXPECT_TRUE(ReadsBack(r));
        }
        for (const Bad& b : c.bad) {
            uint64_t left = 0;
            for (const auto& e : Member(0, b.column).errors) {
                left += e.count;
            }
            EXPECT_EQ(left != 0, lost) << "column " << b.column;
            Member(0, b.column).errors.clear();
        }
        if (lost) {
            for (const Transfer& t : transfers) {
                EXPECT_FALSE(t.write) << "a member was written: device " << t.device;
            }
            EXPECT_TRUE(MemberImages() == before);
        }
        EXPECT_EQ(Element(0, c.bad[0].column)->Flags & KX_ELEMENT_FAILED, 0u);
        CheckMembers();
    }
    FastRequest* all = Read(0, 1536);
    EXPECT_EQ(Run(all), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(all));
    FinishNvme();
}

// What a write cannot do soundly it does not do at all: a rebuild read that fails (the old
// parity unreadable while a data unit is absent), two unreadable units, or an aborted host copy
// leave every member as it was and fail the request.
TEST_F(NvmeRaid5, AWriteThatCannotKeepItsStripeConsistentWritesNothing)
{
    struct Case {
        const char* name;
        int absentColumn;
        int badColumn;
        uint32_t badStatus;
        uint32_t abortCopy; // 1-based host copy that is aborted
        uint64_t lba;
        uint32_t count;
        uint32_t status;
    };
    // Row 0: parity on column 0, units 0, 1, 2 on columns 1, 2, 3.
    const Case cases[] = {
        {"rebuild_read_fails", 1, 0, KX_STATUS_IO_ERROR, 0, 128 + 5, 20, KX_STATUS_UNRECOVERABLE},
        {"rebuild_read_medium", 1, 0, KX_STATUS_MEDIUM_ERROR, 0, 256 + 5, 20,
         KX_STATUS_UNRECOVERABLE},
        {"two_units_unreadable", 1, 3, KX_STATUS_MEDIUM_ERROR, 0, 128 + 100, 60,
         KX_STATUS_UNRECOVERABLE},
        {"rmw_copy_aborted", -1, -1, 0, 2, 100, 100, KX_STATUS_ABORTED},
        {"full_stripe_copy_aborted", -1, -1, 0, 2, 0, 384, KX_STATUS_ABORTED},
    };
    uint16_t h = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(4, 1, 512, h, uint16_t(10 + 10 * (h - 3)));
        h += 1;
        FillAllStripes();
        if (c.absentColumn >= 0) {
            Element(0, c.absentColumn, handle)->Flags |= KX_ELEMENT_FAILED;
            device->State = KX_LD_STATE_CRITICAL;
        }
        if (c.badColumn >= 0) {
            Member(0, c.badColumn, handle)
                .InjectError(Element(0, c.badColumn, handle)->DataStart, 128, c.badStatus);
        }
        AbortCopyAt(c.abortCopy);
        const auto before = MemberImages();
        RecordTransfers();
        transfers.clear();
        EXPECT_EQ(Run(Write(c.lba, c.count, false)), c.status);
        for (const Transfer& t : transfers) {
            EXPECT_FALSE(t.write) << "a member was written: device " << t.device;
        }
        EXPECT_TRUE(MemberImages() == before);
        bus->afterTransfer = nullptr;
        fx.services.MemMoveList = KX_OsMemMoveList;
        if (c.absentColumn < 0 && c.badColumn < 0) {
            CheckMembers();
        }
    }
    FinishNvme();
}

// Members that refuse the write itself, their reads having gone well: two refusals in one
// stripe lose the write, which must fail, on the partial write and the read-modify-write.
// Row 0: parity on column 0, units 0, 1, 2 on columns 1, 2, 3.
TEST_F(NvmeRaid5, AWriteTwoMembersRefuseFails)
{
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
        uint32_t refusing[2]; // columns whose writes fail
    };
    const Case cases[] = {
        {"partial, data and parity", 130, 8, {0, 2}},
        {"read-modify-write, both units", 100, 100, {1, 2}},
        {"read-modify-write, unit and parity", 100, 100, {2, 0}},
    };
    uint16_t h = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(4, 1, 512, h, uint16_t(10 + 10 * (h - 3)));
        h += 1;
        FillAllStripes();
        const uint16_t refusing[2] = {Member(0, c.refusing[0], handle).device,
                                      Member(0, c.refusing[1], handle).device};
        bus->afterTransfer = [&](KX_IOC* ioc) {
            if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0 &&
                (ioc->Device == refusing[0] || ioc->Device == refusing[1])) {
                fx.Disk(ioc->Device)->InjectError(ioc->Lba, ioc->SectorCount, KX_STATUS_IO_ERROR);
            }
        };
        EXPECT_NE(Run(Write(c.lba, c.count, false)), KX_STATUS_SUCCESS)
            << "two refusals in one stripe lose the write";
        bus->afterTransfer = nullptr;
    }
    FinishNvme();
}

// Member transfers held back while `holding`, so that the requests they belong to stay in
// flight; released, they start in the order they came.
std::vector<KX_IOC*> held;
bool holding;

void HoldTransfer(KX_IOC* ioc)
{
    if (holding) {
        held.push_back(ioc);
        return;
    }
    nvmetest::FastBusStartIo(ioc);
}

void HoldTransfers(kxtest::CoreFixture& fx)
{
    held.clear();
    holding = true;
    fx.services.BusStartIo[0] = HoldTransfer;
}

void ReleaseHeldTransfers()
{
    holding = false;
    std::vector<KX_IOC*> now;
    now.swap(held);
    for (KX_IOC* ioc : now) {
        nvmetest::FastBusStartIo(ioc);
    }
}

// A read piece and a write piece of one stripe, and two writes: the later one waits in the
// bucket and runs when the first releases; nothing is left locked.
TEST_F(NvmeRaid5, OverlappingPiecesOfOneStripeRunOneAfterTheOther)
{
    Build(4, 1, 512);
    FillAllStripes();
    // The first write stays in flight.
    HoldTransfers(fx);
    FastRequest* first = Write(10, 20);
    FastRequest* second = Write(200, 20);
    FastRequest* read = Read(300, 4);
    Issue(first);
    const size_t afterFirst = held.size();
    EXPECT_EQ(afterFirst, 2u) << "its own unit and the parity read for the first write";
    Issue(second);
    Issue(read);
    EXPECT_EQ(held.size(), afterFirst) << "the second write and the read wait for the stripe";
    EXPECT_EQ(first->completions.load() + second->completions.load() + read->completions.load(),
              0u);
    ReleaseHeldTransfers();
    EXPECT_TRUE(WaitAll({first, second, read}, 5));
    EXPECT_EQ(first->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(second->status.load(), KX_STATUS_SUCCESS);
    EXPECT_EQ(read->status.load(), KX_STATUS_SUCCESS);
    EXPECT_TRUE(ReadsBack(read));
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    // Nothing was left in the bucket: the next write of the stripe runs at once.
    FastRequest* after = Write(0, 384);
    Issue(after);
    EXPECT_EQ(after->completions.load(), 1u);
    CheckMembers();
    FinishNvme();
}

} // namespace

namespace {

// The serialised path keeps stripes apart with tag locks, the fast path with stripe locks: an
// array is on one of them at a time. While a task runs on it every request goes to the
// serialised path; requests that come after a task ended follow those still in flight there,
// and the fast path takes the array again only once they have ended.
TEST_F(NvmeRaid5, AnArrayUnderATaskIsServedByTheSerialisedPathAlone)
{
    Build(4, 1, 512);
    fx.services.XorList = KX_OsXorList;
    FillAllStripes();
    RecordTransfers();
    const uint32_t dpcs = kxtest::doubles.readyQueueDpcs;
    device->TaskKind = KX_TASK_CHECK;
    FastRequest* write = Write(100, 300);
    FastRequest* read = Read(50, 400);
    Issue(write);
    Issue(read);
    device->TaskKind = KX_TASK_NOT_ACTIVE;
    FastRequest* after = Write(1000, 40);
    Issue(after);
    EXPECT_TRUE(transfers.empty()) << "nothing reached a member from the fast path";
    EXPECT_EQ(kxtest::doubles.readyQueueDpcs, dpcs + 3);
    EXPECT_EQ(write->completions.load() + read->completions.load() + after->completions.load(), 0u);
    // The ready-queue DPC: the handed-over requests run in the serialised context.
    while (KX_IOC* ioc = KX_TakeReadyHandOver()) {
        KX_ScheduleCallback(ioc);
    }
    RunUntilIdle();
    for (FastRequest* r : {write, read, after}) {
        EXPECT_EQ(r->completions.load(), 1u);
        EXPECT_EQ(r->status.load(), KX_STATUS_SUCCESS);
    }
    EXPECT_TRUE(ReadsBack(read));
    EXPECT_FALSE(transfers.empty());
    // Nothing is left on the serialised path: the next request takes the fast path.
    FastRequest* fast = Read(100, 300);
    Issue(fast);
    EXPECT_EQ(fast->completions.load(), 1u);
    EXPECT_EQ(kxtest::doubles.readyQueueDpcs, dpcs + 3);
    EXPECT_TRUE(ReadsBack(fast));
    bus->afterTransfer = nullptr;
    CheckMembers();
    FinishNvme();
}

// The drain of a device before a task counts the fast path's requests in flight (they are on
// no active list): from the entry to the completion, whatever holds them up.
TEST_F(NvmeRaid5, ADrainWaitsForTheFastPathsRequests)
{
    Build(4, 1, 512);
    FillAllStripes();
    HoldTransfers(fx);
    FastRequest* first = Write(10, 20);
    FastRequest* second = Read(2000, 20);
    Issue(first);
    Issue(second);
    EXPECT_EQ(KX_NVMeFastIosInFlight(handle), 2u);
    fx.services.BusStartIo[0] = nvmetest::FastBusStartIo;
    ReleaseHeldTransfers();
    EXPECT_TRUE(WaitAll({first, second}, 5));
    EXPECT_EQ(KX_NVMeFastIosInFlight(handle), 0u);
    CheckMembers();
    FinishNvme();
}

} // namespace

namespace {

// The reserve keeps new requests out, not the ones already admitted. Two IOCs above the
// reserve: a write takes its PARENT and its piece from them, and its stripe's members come
// from the reserve; otherwise it would wait for IOCs that only its own end could free.
class NvmeRaid5TightPool : public NvmeRaid5 {
  protected:
    NvmeRaid5TightPool() : NvmeRaid5(0, 502) {}
};

TEST_F(NvmeRaid5TightPool, AnAdmittedRequestTakesItsStripeFromTheReserve)
{
    Build(4, 1, 512);
    ASSERT_EQ(KX_NvmeFreeIocCount, 502u);
    for (const auto& w : {std::pair<uint64_t, uint32_t>{0, 384}, {10, 20}, {500, 300}}) {
        FastRequest* write = Write(w.first, w.second);
        Issue(write);
        ASSERT_EQ(write->completions.load(), 1u) << w.first;
        EXPECT_EQ(write->status.load(), KX_STATUS_SUCCESS);
        FastRequest* read = Read(w.first, w.second);
        Issue(read);
        ASSERT_EQ(read->completions.load(), 1u);
        EXPECT_TRUE(ReadsBack(read));
        // Free wherever they are: on the list or in this processor's cache.
        EXPECT_EQ(KX_NVMeFreeIocs(), 502u);
    }
    CheckMembers();
    FinishNvme();
}

} // namespace
