// Random reads and writes through the entry onto every level, large and small, aligned and
// not, several in flight, completed inline and later: every read must return what a flat copy
// of the logical data holds, and every member image must hold each sector where the level's
// placement rules put it.

#include <cstring>

#include "io_fixture.h"

namespace {

using iotest::ArrayShape;
using iotest::HostRequest;
using iotest::ModelPlaces;
using iotest::Overlaps;

// One array to run the whole test on. Cases() lists them and the test reads only the shape; the
// name serves the test names and failure output.
struct LayoutCase {
    // Becomes the test's name suffix, so it must be unique among the cases and hold only letters,
    // digits and underscores. It points at a string literal, so copying a case is cheap and leaves
    // nothing to free.
    const char* name;
    ArrayShape shape;
};

// GoogleTest finds this overload by the argument's type; without it a failure would show the case
// as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class Layout : public iotest::IoTest, public ::testing::WithParamInterface<LayoutCase> {
  protected:
    Layout() : IoTest({.iocs = 200, .buffers = 16}) {}
};

TEST_P(Layout, RandomIoMatchesTheFlatCopyAndTheLayoutModel)
{
    const ArrayShape& shape = GetParam().shape;
    const uint32_t sectorSize = shape.sectorSize;
    const uint32_t flag4k = sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape);
    // These blocks come out of the fixture's 200, which leaves the rest for the requests of a
    // batch, at most six.
    ReserveSplitChildren(100);
    const uint64_t capacity = device->Capacity;
    ASSERT_GT(capacity, 0u);
    // Starts as zeros, like the fresh disks: the final check also compares sectors that no write
    // has touched.
    std::vector<uint8_t> reference(capacity * sectorSize, 0);
    // The seed depends only on the shape, so a failing case repeats exactly. Delays, ranges and
    // data all draw from this one generator, so an added or removed draw changes everything after
    // it.
    std::mt19937 random(7 + shape.level + shape.spans * 13 + shape.members * 31 + sectorSize);
    // 4608 bytes is nine 512-byte sectors but one and an eighth 4096-byte ones, so 4K sectors
    // straddle entries.
    const uint32_t entrySizes[] = {512, 4096, 4608, 16384, 65536, 1u << 20};
    const uint32_t maxLarge = sectorSize == 4096 ? 3000 : 20000;

    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        // Rounds 0, 3, 6 and so on run without delay. In the others each disk draws its own 1 to 3
        // ms, so members can finish in different orders.
        const bool deferred = (round % 3) != 0;
        for (kxtest::FakeDisk* disk : memberDisks[0]) {
            disk->delayMs = deferred ? 1 + random() % 3 : 0;
        }
        // Requests in flight together have no fixed order, and the reference takes a write's data
        // before anything is issued. Disjoint ranges give each read one right answer. The first
        // range has nothing to meet, so a batch is never empty.
        std::vector<std::pair<uint64_t, uint64_t>> taken;
        std::vector<HostRequest*> batch;
        const uint32_t count = 1 + random() % 6;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t sectors = random() % 8 == 0 ? 1 + random() % maxLarge : 1 + random() % 300;
            sectors = std::min<uint64_t>(sectors, capacity);
            // The + 1 lets a range end on the last sector and keeps the divisor above zero: a
            // request clipped to the full capacity gets random() % 1, LBA 0.
            const uint64_t lba = random() % (capacity - sectors + 1);
            if (Overlaps(taken, lba, sectors)) {
                continue;
            }
            taken.emplace_back(lba, sectors);
            const bool write = random() % 2 == 0;
            HostRequest* request =
                NewRequest(3, (write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ) | flag4k, lba,
                           static_cast<uint32_t>(sectors), entrySizes[random() % 6]);
            if (write) {
                // Through a plain pointer: a debug build pays for every smart-pointer step.
                uint8_t* const bytes = request->data->data();
                const uint32_t size = request->data->size();
                for (uint32_t b = 0; b < size; ++b) {
                    bytes[b] = static_cast<uint8_t>(random());
                }
                std::memcpy(&reference[lba * sectorSize], request->data->data(),
                            sectors * sectorSize);
            }
            batch.push_back(request);
        }
        // Issued only once the whole batch is built, so that delayed requests overlap in time.
        for (HostRequest* request : batch) {
            Issue(request);
        }
        RunUntilIdle();
        for (HostRequest* request : batch) {
            // Zero would be a lost request, two a double completion.
            ASSERT_EQ(request->completions, 1u) << "LBA " << request->ioc->Lba;
            ASSERT_EQ(request->status, KX_STATUS_SUCCESS) << "LBA " << request->ioc->Lba;
            if ((request->ioc->Flags & KX_IOC_FLAG_READ) != 0) {
                ASSERT_EQ(std::memcmp(request->data->data(),
                                      &reference[request->ioc->Lba * sectorSize],
                                      request->ioc->SectorCount * sectorSize),
                          0)
                    << "read of " << request->ioc->SectorCount << " at " << request->ioc->Lba;
            }
        }
    }

    // Every sector of every member where the model puts it.
    for (uint64_t lba = 0; lba < capacity; ++lba) {
        // Checks every copy, since the reads above could have been served by one good copy while
        // another was wrong.
        for (const iotest::Place& place : ModelPlaces(shape, lba)) {
            kxtest::FakeDisk& disk = Member(place.span, place.column);
            const uint64_t at = Element(place.span, place.column)->DataStart + place.memberSector;
            ASSERT_EQ(std::memcmp(disk.Sector(at), &reference[lba * sectorSize], sectorSize), 0)
                << "logical " << lba << " on span " << place.span << " column " << place.column;
        }
    }
    Finish();
}

std::vector<LayoutCase> Cases()
{
    std::vector<LayoutCase> cases;
    for (uint32_t size : {512u, 4096u}) {
        // 2 MiB of data per element with 512-byte sectors, 4 MiB with 4K ones.
        const uint64_t sectors = size == 512 ? 4096 : 1024;
        const bool small = size == 4096;
        cases.push_back(
            {small ? "Raid0x4_4K" : "Raid0x4", {KX_LEVEL_MIRROR, 4, 1, size, {}, sectors}});
        // The parity level appears here only with one member per span: the final check compares
        // data copies and would not verify a parity column.
        cases.push_back(
            {small ? "Stripe3_4K" : "Stripe3", {KX_LEVEL_PARITY, 3, 1, size, {}, sectors}});
        cases.push_back({small ? "Raid1_4K" : "Raid1", {KX_LEVEL_MIRROR, 1, 2, size, {}, sectors}});
        cases.push_back(
            {small ? "Raid1x3_4K" : "Raid1x3", {KX_LEVEL_MIRROR, 1, 3, size, {}, sectors}});
        cases.push_back(
            {small ? "Raid10_3x2_4K" : "Raid10_3x2", {KX_LEVEL_MIRROR, 3, 2, size, {}, sectors}});
        cases.push_back(
            {small ? "Raid10_2x3_4K" : "Raid10_2x3", {KX_LEVEL_MIRROR, 2, 3, size, {}, sectors}});
        // Uneven spans, so a span's start cannot be found by multiplying: 1024, 4096 and 1372
        // sectors at 512 bytes, 256, 1024 and 348 at 4K.
        cases.push_back(
            {small ? "Volume_4K" : "Volume",
             {KX_LEVEL_VOLUME, 3, 1, size, {sectors / 4, sectors, sectors / 3 + 7}, sectors}});
        cases.push_back(
            {small ? "Legacy_4K" : "Legacy", {KX_LEVEL_LEGACY, 1, 1, size, {}, sectors}});
    }
    // More span rows times copies than a small last-LBA table of the read choice would hold.
    cases.push_back({"Raid10_5x16", {KX_LEVEL_MIRROR, 5, 16, 512, {}, 512}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Levels, Layout, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
