// Device routines of the task engine and the configuration commands: update marks, element
// extents carried over, the shared transform structure, the zeroed head of a new array and the
// renewed disk signature of its boot sector.
#include <gtest/gtest.h>

#include <cstring>

#include "io_fixture.h"
#include "kx_physical_device.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

using iotest::ArrayShape;

class Devices : public iotest::IoTest {
  protected:
    uint32_t RunOn(void (*machine)(KX_IOC*), uint16_t handle, uint64_t lba, uint32_t sectors)
    {
        KX_IOC* ioc = fx.GetIoc();
        ioc->DeviceKey = {handle, 0};
        ioc->Device = handle;
        ioc->WorkLba = lba;
        ioc->SectorCount = sectors;
        uint32_t done = 0;
        ioc->pOperationRecord = &done;
        ioc->Callback = [](KX_IOC* i) { *static_cast<uint32_t*>(i->pOperationRecord) += 1; };
        machine(ioc);
        RunUntilIdle();
        EXPECT_EQ(done, 1u);
        const uint32_t status = ioc->Status;
        KX_FreeIoc(ioc);
        return status;
    }
};

TEST_F(Devices, MarksForUpdateReachTheDeviceItsPartnerAndTheirDisks)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* b = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 4, 20);
    KX_CORE_PHYSICAL_DEVICE* disks[5];
    const uint16_t numbers[] = {10, 11, 20, 21, 30};
    for (uint32_t i = 0; i < 5; ++i) {
        disks[i] = fx.AddPhysicalDevice(0x5000 + numbers[i], numbers[i], 1, 1 << 20, 512);
        disks[i]->Flags = 0;
    }
    a->UpdateMarks = 0;
    b->UpdateMarks = 0;
    KX_MarkDevicesForUpdate(3, 0);
    EXPECT_NE(a->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u);
    EXPECT_EQ(b->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u);
    const bool marked[] = {true, true, false, false, false};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ((disks[i]->Flags & KX_PD_FLAG_SELECTED) != 0, marked[i]) << numbers[i];
    }
    // A disk whose id differs from the element's is not the element's disk.
    KX_UnmarkDevicesForUpdate(3, 0);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(disks[i]->Flags & KX_PD_FLAG_SELECTED, 0u);
    }
    EXPECT_EQ(a->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u);
    // The partner of a pair is marked with its device.
    a->Partner = b;
    KX_MarkDevicesForUpdate(3, 0);
    EXPECT_NE(b->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u);
    EXPECT_NE(disks[3]->Flags & KX_PD_FLAG_SELECTED, 0u);
    EXPECT_EQ(disks[4]->Flags & KX_PD_FLAG_SELECTED, 0u);
    a->Partner = nullptr;
    KX_UnmarkDevicesForUpdate(3, 1);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(disks[i]->Flags & KX_PD_FLAG_SELECTED, 0u);
    }
    // All: every device and every disk, those of no array too.
    KX_MarkDevicesForUpdate(0, 1);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_NE(disks[i]->Flags & KX_PD_FLAG_SELECTED, 0u) << numbers[i];
    }
    EXPECT_NE(a->UpdateMarks & b->UpdateMarks & KX_UPDATE_MARK_SELECTED, 0u);
    KX_MarkDevicesForUpdate(99, 0); // no such device: nothing happens
    Finish();
}

TEST_F(Devices, ASharedTransformStructureIsFreedOnce)
{
    KX_CORE_LOGICAL_DEVICE* a = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* partner = KX_AllocLogicalDevice(1, 2, 1, 0);
    auto* shared = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(256));
    a->TransformStruct = shared;
    partner->TransformStruct = shared;
    a->Partner = partner;
    KX_FreeLogicalTransformStruct(partner);
    EXPECT_EQ(a->TransformStruct, nullptr);
    EXPECT_EQ(partner->TransformStruct, nullptr);
    // One of its own is freed on its own.
    a->TransformStruct = static_cast<KX_TRANSFORM_STRUCT*>(KX_MALLOC(256));
    KX_FreeLogicalTransformStruct(a);
    EXPECT_EQ(a->TransformStruct, nullptr);
    KX_FreeLogicalTransformStruct(a); // nothing left: nothing happens
    a->Partner = nullptr;
    KX_FreeLogicalDeviceInstance(partner);
    Finish(); // the allocation pool is whole again
}

TEST_F(Devices, CopyElementStateCarriesExtents)
{
    KX_CORE_LOGICAL_DEVICE* source = MakeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* target = KX_AllocLogicalDevice(1, 3, 1, 0);
    target->base_type = KX_LEVEL_PARITY;
    target->first_count = 1;
    target->second_count = 3;
    for (uint32_t c = 0; c < 3; ++c) {
        KX_Element(target, 0, c)->Disk = KX_Element(source, 0, c < 2 ? c : 0)->Disk;
    }
    KX_Element(target, 0, 2)->Disk.DeviceID = 0x9999; // no element of the source
    KX_Element(source, 0, 1)->ExtentSectors = 100;    // shorter than asked
    KX_CopyElementState(source, target, 2000, 1500, 0, 0, 0);
    const KX_CORE_LOGICAL_ELEMENT* f0 = KX_Element(target, 0, 0);
    const KX_CORE_LOGICAL_ELEMENT* f1 = KX_Element(target, 0, 1);
    EXPECT_EQ(f0->ExtentStart, KX_Element(source, 0, 0)->ExtentStart);
    EXPECT_EQ(f0->ExtentSectors, 2000u);
    EXPECT_EQ(f0->DataSectors, 1500u);
    EXPECT_EQ(f0->DataStart, f0->ExtentStart + 20480) << "10 MiB head";
    EXPECT_EQ(f0->Flags & KX_ELEMENT_MARK_MASK, KX_ELEMENT_MARK_EXTENT_HELD);
    EXPECT_EQ(f1->Flags & KX_ELEMENT_MARK_MASK, KX_ELEMENT_MARK_EXTENT_SHORT);
    EXPECT_EQ(KX_Element(target, 0, 2)->ExtentSectors, 0u);
    KX_CopyElementState(source, target, 2000, 1500, 1, 0, KX_ELEMENT_MARK_EXTENT_HELD);
    EXPECT_EQ(f0->DataStart, KX_Element(source, 0, 0)->DataStart) << "kept";
    KX_CopyElementState(source, target, 2000, 1500, 0, 0, KX_ELEMENT_MARK_EXTENT_HELD);
    EXPECT_EQ(f0->DataStart, f0->ExtentStart + 2048) << "1 MiB head";
    KX_FreeLogicalDeviceInstance(target);
    Finish();
}

// The head of a new array is written with zeros through the array's own route: every member
// copy of those sectors reads zero afterwards.
TEST_F(Devices, ZeroRegionZeroesTheHeadOfTheArray)
{
    const ArrayShape shape{KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096};
    MakeArray(shape);
    for (uint32_t s = 0; s < 2; ++s) {
        for (uint32_t c = 0; c < 2; ++c) {
            Member(s, c).FillPattern(0, Member(s, c).sectors, uint8_t(s * 2 + c + 1));
        }
    }
    EXPECT_EQ(RunOn(KX_ZeroRegion, 3, 0, 32), KX_STATUS_SUCCESS);
    for (uint64_t lba = 0; lba < 40; ++lba) {
        for (const iotest::Place& p : iotest::ModelPlaces(shape, lba)) {
            const uint8_t* at = Member(p.span, p.column)
                                    .Sector(Element(p.span, p.column)->DataStart + p.memberSector);
            const bool zero = std::all_of(at, at + 512, [](uint8_t b) { return b == 0; });
            EXPECT_EQ(zero, lba < 32) << "sector " << lba;
        }
    }
    EXPECT_EQ(RunOn(KX_ZeroRegion, 9, 0, 32), KX_STATUS_NO_DEVICE);
    Finish();
}

// Sector 0 with a boot signature gets a new disk signature (old + a random value, in 32 bits)
// and nothing else changes; without the boot signature nothing is written.
TEST_F(Devices, BootSectorSignatureIsRenewed)
{
    for (uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        const uint16_t handle = sectorSize == 512 ? 3 : 4;
        const ArrayShape shape{KX_LEVEL_MIRROR, 1, 2, sectorSize, {}, 4096};
        MakeArray(shape, handle, uint16_t(handle * 10));
        std::vector<uint8_t> sector(sectorSize);
        for (uint32_t i = 0; i < sectorSize; ++i) {
            sector[i] = static_cast<uint8_t>(i * 3 + 1);
        }
        const uint32_t old = 0xFFFFFFFF;
        std::memcpy(&sector[440], &old, 4);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        for (uint32_t c = 0; c < 2; ++c) {
            std::memcpy(Member(0, c, handle).Sector(Element(0, c, handle)->DataStart),
                        sector.data(), sectorSize);
        }
        const size_t issues = fx.busIssues.size();
        EXPECT_EQ(RunOn(KX_UpdateBootSectorSignature, handle, 0, 1), KX_STATUS_SUCCESS);
        for (uint32_t c = 0; c < 2; ++c) {
            const uint8_t* at = Member(0, c, handle).Sector(Element(0, c, handle)->DataStart);
            uint32_t now;
            std::memcpy(&now, at + 440, 4);
            EXPECT_NE(now, old);
            EXPECT_LT(now, old) << "0xFFFFFFFF plus a value wraps";
            std::vector<uint8_t> rest(at, at + sectorSize);
            std::memcpy(&rest[440], &old, 4);
            EXPECT_EQ(rest, sector) << "only bytes 440..443 change";
        }
        for (size_t i = issues; i < fx.busIssues.size(); ++i) {
            EXPECT_EQ(fx.busIssues[i].sectors, 1u);
        }
        // No boot signature: nothing is written, and the request still succeeds.
        for (uint32_t c = 0; c < 2; ++c) {
            Member(0, c, handle).Sector(Element(0, c, handle)->DataStart)[510] = 0;
        }
        const size_t before = fx.busIssues.size();
        EXPECT_EQ(RunOn(KX_UpdateBootSectorSignature, handle, 0, 1), KX_STATUS_SUCCESS);
        for (size_t i = before; i < fx.busIssues.size(); ++i) {
            EXPECT_EQ(fx.busIssues[i].flags & KX_IOC_FLAG_WRITE, 0u);
        }
    }
    Finish();
}

} // namespace
