// Zero regions: every usable element's data area becomes zeros, and nothing outside it changes
// (the reserved head before it, the disk's tail after it, an element that is out of use).

#include <cstring>

#include "kx_logical_device.h"
#include "kx_status.h"
#include "region_fixture.h"

namespace {

using regiontest::RegionTest;

class ZeroRegion : public RegionTest {
  protected:
    void Prepare(uint32_t dataMembers)
    {
        StartTask(KX_TASK_ZERO);
        transform->ZeroUnit = ss == 4096 ? 256 : 2048;
        transform->ZeroChildren = shape.spans * shape.members;
        transform->ZeroDataMembers = dataMembers;
    }

    std::vector<uint8_t> DiskImage(uint32_t span, uint32_t column)
    {
        return Member(span, column).bytes;
    }

    bool AllZero(const uint8_t* p, uint64_t bytes)
    {
        for (uint64_t b = 0; b < bytes; ++b) {
            if (p[b] != 0) {
                return false;
            }
        }
        return true;
    }

    // The element's data area is zero; the rest of its disk is as it was.
    void ExpectZeroedExactly(uint32_t span, uint32_t column, const std::vector<uint8_t>& before,
                             uint64_t dataSectors)
    {
        const kxtest::FakeDisk& disk = Member(span, column);
        const uint64_t first = Element(span, column)->DataStart * ss;
        const uint64_t end = first + dataSectors * ss;
        EXPECT_TRUE(AllZero(disk.bytes.data() + first, end - first))
            << "span " << span << " column " << column;
        EXPECT_EQ(std::memcmp(disk.bytes.data(), before.data(), first), 0) << "head touched";
        EXPECT_EQ(std::memcmp(disk.bytes.data() + end, before.data() + end, before.size() - end), 0)
            << "tail touched";
    }
};

TEST_F(ZeroRegion, ZeroesEveryElementOfAParityArrayAndNothingElse)
{
    for (uint32_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        Build(KX_LEVEL_PARITY, 1, 3, size, size == 4096 ? 512 : 4096);
        // Fill the disks whole, head and tail too, so that a stray write shows.
        for (uint32_t column = 0; column < 3; ++column) {
            for (uint8_t& b : Member(0, column).bytes) {
                b = static_cast<uint8_t>(random() | 1);
            }
        }
        std::vector<std::vector<uint8_t>> before;
        for (uint32_t column = 0; column < 3; ++column) {
            before.push_back(DiskImage(0, column));
        }
        Prepare(2);
        // A segment is 128 KiB on each element: 2 data members make 2 x 128 KiB a step.
        const uint32_t step = (size == 4096 ? 32 : 256) * 2;
        ASSERT_EQ(RunAll(KX_ZeroNextRegion, 4 * step), KX_STATUS_SUCCESS);
        for (uint32_t column = 0; column < 3; ++column) {
            ExpectZeroedExactly(0, column, before[column], shape.elementSectors);
        }
        // Progress is taken before each segment: before the last one, (n - 1) steps of the
        // total (below 100000 sectors, in whole percent).
        const uint64_t done = device->Capacity - step;
        EXPECT_EQ(device->Progress, done / (device->Capacity / 100) * 1000);
        EndTask();
        NextArray();
    }
}

TEST_F(ZeroRegion, PausesBeforeTheFirstSegmentOnly)
{
    Build(KX_LEVEL_PARITY, 1, 3, 512, 4096);
    Prepare(2);
    device->Priority = 100;
    fx.timerDelays.clear();
    ASSERT_EQ(RunRegion(KX_ZeroNextRegion, 0, 8 * 512), KX_STATUS_SUCCESS);
    EXPECT_EQ(fx.timerDelays, (std::vector<uint32_t>{KX_PriorityDelay(100)}));
}

TEST_F(ZeroRegion, LeavesAFailedElementAlone)
{
    Build(KX_LEVEL_MIRROR, 2, 2, 512, 2048);
    KX_Element(device, 1, 0)->Flags |= KX_ELEMENT_FAILED;
    const std::vector<uint8_t> failed = DiskImage(1, 0);
    const std::vector<uint8_t> other = DiskImage(1, 1);
    Prepare(2);
    ASSERT_EQ(RunAll(KX_ZeroNextRegion, 2 * 256 * 2), KX_STATUS_SUCCESS);
    EXPECT_EQ(Member(1, 0).bytes, failed);
    ExpectZeroedExactly(1, 1, other, shape.elementSectors);
}

// A device that has failed (two members of a parity set lost), or whose partner has, ends the
// zeroing after the segment under way with an error: zeros no longer make the members
// consistent, and the task must not report the region done.
TEST_F(ZeroRegion, AFailedDeviceOrPartnerEndsTheZeroWithAnError)
{
    for (const bool partnerFails : {false, true}) {
        SCOPED_TRACE(partnerFails ? "the partner failed" : "the device failed");
        Build(KX_LEVEL_PARITY, 1, 3, 512, 4096);
        Prepare(2);
        KX_CORE_LOGICAL_DEVICE* failing = partnerFails ? device->Partner : device;
        ASSERT_NE(failing, nullptr);
        const uint32_t saved[2] = {KX_Element(failing, 0, 0)->Flags,
                                   KX_Element(failing, 0, 1)->Flags};
        for (uint32_t column : {0u, 1u}) {
            KX_Element(failing, 0, column)->Flags |= KX_ELEMENT_FAILED;
        }
        ASSERT_TRUE(KX_IsLogicalDeviceFailed(failing));
        if (partnerFails) {
            ASSERT_FALSE(KX_IsLogicalDeviceFailed(device)) << "the partner's own elements";
        }
        // A segment is 128 KiB on each element: 2 data members make 512 sectors a step.
        EXPECT_EQ(RunRegion(KX_ZeroNextRegion, 0, 4 * 512), KX_STATUS_ERROR);
        EXPECT_LT(transform->Position, 4u * 512) << "the region is not done";
        for (uint32_t column : {0u, 1u}) {
            KX_Element(failing, 0, column)->Flags = saved[column];
        }
        EndTask();
        NextArray();
    }
}

TEST_F(ZeroRegion, AVolumeZeroesEachElementToItsOwnEnd)
{
    shape = {KX_LEVEL_VOLUME, 3, 1, 512, {1024, 512, 768}, 0};
    device = MakeArray(shape, 3, nextDisk);
    ReserveSplitChildren(100);
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t span = 0; span < 3; ++span) {
        for (uint8_t& b : Member(span, 0).bytes) {
            b = static_cast<uint8_t>(random() | 1);
        }
        before.push_back(DiskImage(span, 0));
    }
    Prepare(1);
    // Each region is the run every element still reaching past the zero limit has left, in
    // each of them: 3 x 512, then 2 x 256, then 1 x 256.
    const uint32_t regions[] = {1536, 512, 256};
    uint64_t start = 0;
    for (uint32_t sectors : regions) {
        uint32_t elements = 0;
        const uint64_t run = KX_MinRemainingInElements(device, transform->ZeroLimit, &elements);
        EXPECT_EQ(run * elements, sectors);
        ASSERT_EQ(RunRegion(KX_ZeroNextRegion, start, sectors), KX_STATUS_SUCCESS);
        start += sectors;
    }
    EXPECT_EQ(transform->ZeroLimit, 1024u);
    EXPECT_EQ(transform->ZeroedSectors, 2304u);
    uint32_t elements = 0;
    KX_MinRemainingInElements(device, transform->ZeroLimit, &elements);
    EXPECT_EQ(elements, 0u);
    for (uint32_t span = 0; span < 3; ++span) {
        ExpectZeroedExactly(span, 0, before[span], shape.spanSectors[span]);
    }
}

} // namespace
