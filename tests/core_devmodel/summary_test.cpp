// Logical-device summaries as the miniport reads them.

#include <cstring>
#include <vector>

#include "devmodel_fixture.h"
#include "kx_summary.h"

namespace {

using devmodel::AddDisk;
using devmodel::DeviceModelTest;
using devmodel::Install;
using devmodel::MakeDevice;

// Checks what KX_BuildLogicalDeviceSummary publishes: a linked list hanging off KX_OsServices with
// the installed devices in handle order, as far as memory allows. Tests install devices and disks
// first, build, and then collect the chain with List(), whose pointers are good until the next
// build frees them. Some checks go by byte offset, because the layout itself is what the reader on
// the other side relies on. The TraceRecords tests stand apart: they clear KX_TraceState, set its
// fields by hand and look at what KX_DumpTraceRecords logged.
class Summary : public DeviceModelTest {
  protected:
    std::vector<KX_LOGICAL_DEVICE_SUMMARY*> List() const
    {
        std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list;
        // Next holds an address as an integer, so it is cast back to a pointer; 0 becomes null and
        // ends the walk.
        for (KX_LOGICAL_DEVICE_SUMMARY* s = KX_OsServices->LogicalDeviceSummaryList; s != nullptr;
             s = reinterpret_cast<KX_LOGICAL_DEVICE_SUMMARY*>(static_cast<uintptr_t>(s->Next))) {
            list.push_back(s);
        }
        return list;
    }
};

TEST_F(Summary, EmptyTableGivesAnEmptyList)
{
    KX_BuildLogicalDeviceSummary();
    EXPECT_EQ(KX_OsServices->LogicalDeviceSummaryList, nullptr);
}

TEST_F(Summary, HandleOrderAndRebuilds)
{
    // The handles are installed out of order to show that the list follows the handle and not the
    // order of installation.
    for (uint32_t handle : {61u, 2u, 7u}) {
        Install(MakeDevice(KX_LEVEL_MIRROR, 1, 2, 100 + handle), handle);
    }
    KX_BuildLogicalDeviceSummary();
    // A second build that added to the list would leave six entries, and the size check below
    // would catch it.
    KX_BuildLogicalDeviceSummary(); // the old list is freed, not kept
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->Internal, 2u);
    EXPECT_EQ(list[1]->Internal, 7u);
    EXPECT_EQ(list[2]->Internal, 61u);
    EXPECT_EQ(+list[2]->Next, 0u);
}

TEST_F(Summary, FieldsOfAnArray)
{
    // The mask reduces the span count to 2, so this is two spans of five members.
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 0x10002 & 0xFFFF, 5);
    device->State = KX_LD_STATE_CRITICAL;
    device->Id.DeviceID = 0x1122334455667788ULL;
    device->Id.Flags = 1;
    device->Id.SubFlags = 2;
    device->Id.Carried = 0x3344;
    device->Options = KX_OPTION_HIDDEN;
    device->CachePolicy = 0x40000001;
    device->LegacyAddress[0] = 9;
    device->SectorIs4K = 1;
    Install(device, 5);
    KX_BuildLogicalDeviceSummary();
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), 1u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list[0]);
    // Copying the bytes avoids a misaligned read, which matters for the 64-bit id at offset 12.
    auto at32 = [bytes](size_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    auto at64 = [bytes](size_t offset) {
        uint64_t v;
        std::memcpy(&v, bytes + offset, 8);
        return v;
    };
    EXPECT_EQ(at32(0), KX_LD_STATE_CRITICAL);
    EXPECT_EQ(at64(12), 0x1122334455667788ULL);
    EXPECT_EQ(at32(20), 5u);
    EXPECT_EQ(bytes[28], 1);
    EXPECT_EQ(bytes[29], 2);
    EXPECT_EQ(at64(32), device->Capacity);
    EXPECT_EQ(at32(40), KX_OPTION_HIDDEN);
    EXPECT_EQ(at32(44), 0x40000001u);
    EXPECT_EQ(at32(48), KX_LEVEL_PARITY);
    // Spans fill the low half and members the high half: 2 | 5 << 16 is 0x00050002.
    EXPECT_EQ(at32(52), 2u | 5u << 16);
    // Bytes 56 to 131 describe the disk of a legacy device, so for an array they must stay 0.
    for (size_t i = 56; i < 132; ++i) {
        EXPECT_EQ(bytes[i], 0) << "legacy-only byte " << i;
    }
    EXPECT_EQ(bytes[132], 9);
    EXPECT_EQ(bytes[135], 1);
}

TEST_F(Summary, LegacyDevicesCarryTheirDisk)
{
    KX_CORE_PHYSICAL_DEVICE* disk = AddDisk(100, 1);
    std::memcpy(disk->Model, "MODEL", 5);
    std::memcpy(disk->SerialNumber, "SERIAL", 6);
    disk->ControllerDigit = '1';
    disk->PortDigit = '3';
    disk->PortRole = 'M';
    disk->PortByte = 0x42;
    std::memcpy(disk->FirmwareRevision, "FW12XYZW", 8);
    std::memcpy(disk->DriveIdentity, "IDENTITY", 8);
    Install(MakeDevice(KX_LEVEL_LEGACY, 1, 1, 100), 1);
    // Id 555 is on no disk list. The device still gets its summary, but the disk part of it is
    // left at 0.
    Install(MakeDevice(KX_LEVEL_LEGACY, 1, 1, 555), 2); // its disk is gone
    KX_BuildLogicalDeviceSummary();
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::memcmp(list[0]->Model, "MODEL", 5), 0);
    EXPECT_EQ(std::memcmp(list[0]->SerialNumber, "SERIAL", 6), 0);
    EXPECT_EQ(list[0]->ControllerDigit, '1');
    EXPECT_EQ(list[0]->PortRole, 'M');
    EXPECT_EQ(list[0]->PortByte, 0x42);
    EXPECT_EQ(std::memcmp(list[0]->DriveIdentity, "IDENTITY", 8), 0);
    // Eight characters were stored in the disk, but the check covers just the first four.
    EXPECT_EQ(std::memcmp(list[0]->FirmwareRevision, "FW12", 4), 0);
    const uint8_t* gone = reinterpret_cast<const uint8_t*>(list[1]);
    for (size_t i = 56; i < 132; ++i) {
        EXPECT_EQ(gone[i], 0) << "byte " << i;
    }
}

TEST_F(Summary, LegacyDisksWithoutAnIdAreFoundByTheirHandle)
{
    // Foreign disks carry no metadata, so all of them have id 0: each unit must still show
    // its own disk, not the first disk of id 0 on the list.
    const char* models[] = {"FIRST", "SECOND"};
    for (uint16_t i = 0; i < 2; ++i) {
        KX_CORE_PHYSICAL_DEVICE* disk = AddDisk(0, static_cast<uint16_t>(5 + i));
        disk->Type = KX_PD_TYPE_LEGACY;
        std::memcpy(disk->Model, models[i], std::strlen(models[i]));
    }
    for (uint32_t handle : {1u, 2u}) {
        // Handle 1 gives disk number 5 and handle 2 gives 6, matching the two disks added above.
        KX_CORE_LOGICAL_DEVICE* legacy = MakeDevice(KX_LEVEL_LEGACY, 1, 1, 4 + handle);
        // Clearing the id leaves the handle as the one way to tell the disks apart.
        KX_Element(legacy, 0, 0)->Disk.DeviceID = 0;
        Install(legacy, handle);
    }
    KX_CORE_LOGICAL_DEVICE* stray = MakeDevice(KX_LEVEL_LEGACY, 1, 1, 9); // no disk of handle 9
    KX_Element(stray, 0, 0)->Disk.DeviceID = 0;
    Install(stray, 3);
    KX_BuildLogicalDeviceSummary();
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0]->Model, "FIRST");
    EXPECT_STREQ(list[1]->Model, "SECOND");
    // With no disk under handle 9 the model stays empty; falling back to the first disk of id 0
    // would show "FIRST".
    EXPECT_EQ(list[2]->Model[0], 0);
}

TEST_F(Summary, ShortMemoryKeepsTheListInOrder)
{
    for (uint32_t handle : {1u, 2u, 3u}) {
        Install(MakeDevice(KX_LEVEL_MIRROR, 1, 2, 100 * handle), handle);
    }
    // The pool is used up after the devices are installed, so just the summaries run short.
    // Handles 1 and 2 fit, the third is left out, and the chain still ends in 0.
    devmodel::ExhaustPoolExcept(512); // room for two summaries
    KX_BuildLogicalDeviceSummary();
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]->Internal, 2u);
    EXPECT_EQ(+list[1]->Next, 0u);
}

} // namespace

namespace {

class TraceRecords : public devmodel::DeviceModelTest {
  protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // The trace state is global, so records or counts from an earlier test would otherwise
        // show up in this one.
        std::memset(&KX_TraceState, 0, sizeof(KX_TraceState));
    }
};

TEST_F(TraceRecords, TheCountStopsAtTheTable)
{
    // Nothing here sets the count, so the dump itself raises it from 0, and repeated dumps must
    // not take it beyond the table size.
    for (int i = 0; i < 5; ++i) {
        KX_DumpTraceRecords();
    }
    EXPECT_EQ(KX_TraceState.RecordCount, KX_TRACE_RECORDS);
    EXPECT_TRUE(kxtest::deviceDoubles.logLines.empty()); // no record holds a text
    // A count set past the table never walks past it.
    KX_TraceState.RecordCount = 1000;
    KX_DumpTraceRecords();
    EXPECT_TRUE(kxtest::deviceDoubles.logLines.empty());
}

TEST_F(TraceRecords, AStoredTextIsPrintedAsDataNotAsAFormat)
{
    // Used as a format, this text would read arguments that were never passed, and %n would write
    // to memory.
    static const char text[] = "rebuild %s %n at %d";
    KX_TraceState.Records[0].Format = reinterpret_cast<uintptr_t>(text);
    KX_TraceState.Records[0].Arguments[7] = 0xDEAD;
    // RecordCount is still 0 at this point, yet record 0 is printed: one line for its text and one
    // for its values.
    KX_DumpTraceRecords();
    ASSERT_EQ(kxtest::deviceDoubles.logLines.size(), 2u);
    EXPECT_EQ(kxtest::deviceDoubles.logLines[0].first, "%.*s");
    EXPECT_EQ(kxtest::deviceDoubles.logLines[0].second, text);
    EXPECT_EQ(kxtest::deviceDoubles.logLines[1].first.find('%'),
              1u); // the fixed format of the values
}

// What a unit may advertise follows what its members reported: UNMAP when every member
// present can TRIM and no parity is kept over them; their rotation when they all agree.
TEST_F(Summary, ProvisioningAndRotationFollowTheMembers)
{
    struct Member {
        uint16_t rotation;
        uint8_t trim;
        bool nvme;
    };
    const Member ssd{1, 7, false};
    const Member hdd{7200, 0, false};
    // The drive reports a rotation of 0, but the summary of an NVMe mirror is expected to say 1,
    // the value for non-rotating media.
    const Member nvme{0, 0, true};
    struct Case {
        const char* name;
        uint32_t level, spans, members;
        std::vector<Member> disks; // fewer than the elements: the rest are absent
        uint8_t provisioning;
        uint16_t rotation;
    } cases[] = {
        {"mirror of TRIM disks",
         KX_LEVEL_MIRROR,
         1,
         2,
         {ssd, ssd},
         KX_SUMMARY_PROVISIONING_UNMAP,
         1},
        {"one member cannot TRIM", KX_LEVEL_MIRROR, 2, 1, {ssd, hdd}, 0, 0},
        {"rotating disks", KX_LEVEL_VOLUME, 2, 1, {hdd, hdd}, 0, 7200},
        {"parity kept over the members", KX_LEVEL_PARITY, 1, 3, {ssd, ssd, ssd}, 0, 1},
        {"NVMe members are not deallocated", KX_LEVEL_MIRROR, 1, 2, {nvme, nvme}, 0, 1},
        {"an absent member", KX_LEVEL_MIRROR, 1, 2, {ssd}, KX_SUMMARY_PROVISIONING_UNMAP, 1},
        {"no member present", KX_LEVEL_MIRROR, 1, 2, {}, 0, 0},
    };
    // Handles count up from 1 and the list is in handle order, so entry i belongs to case i.
    uint32_t handle = 1;
    uint64_t firstDisk = 100;
    for (const Case& c : cases) {
        for (size_t d = 0; d < c.disks.size(); ++d) {
            KX_CORE_PHYSICAL_DEVICE* disk =
                AddDisk(firstDisk + d, static_cast<uint16_t>(firstDisk + d));
            disk->ReportAttribute = c.disks[d].rotation;
            disk->ReportAttributeByte = c.disks[d].trim;
            if (c.disks[d].nvme) {
                disk->Features |= KX_PD_FEATURE_NVME;
            }
        }
        // Elements beyond the disks added above name ids that are on no list, which is how a
        // member becomes absent.
        Install(MakeDevice(c.level, c.spans, c.members, firstDisk), handle++);
        // A step of 10 exceeds the largest element count of 3, so no two cases share a disk id.
        firstDisk += 10;
    }
    KX_BuildLogicalDeviceSummary();
    const std::vector<KX_LOGICAL_DEVICE_SUMMARY*> list = List();
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(list[i]->ProvisioningFlags, cases[i].provisioning);
        EXPECT_EQ(list[i]->RotationRate, cases[i].rotation);
    }
}

} // namespace
