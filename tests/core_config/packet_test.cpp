// The configuration packet: a hand-built image from the format's tables that the parser
// must read, the builder's bytes at the tables' offsets in both record forms, transform and
// copy pairs, the element state rule, the copy of a device, and a seeded-mutation fuzz of
// the parser bounded by the bytes read.
#include <gtest/gtest.h>

#include <random>

#include "cmn/kx_hw_cmn.h"
#include "config_bench.h"
#include "kx_io_route.h"
#include "kx_runtime.h"

namespace cfgtest {
namespace {

constexpr uint64_t kHostSerial = 0x1122334455667788ull;

// A packet image written from the tables alone: host record, one disk record, one parity
// array of 1 x 3 with one parent and one spare, one controller and one auxiliary record.
std::vector<uint8_t> HandBuiltPacket(uint64_t serial = kHostSerial)
{
    const uint32_t ldBytes = 512 + 64 * 3 + 16 * 2;
    const uint32_t content = 512 + 128 * 2 + ldBytes + 128 + 64;
    const uint32_t total = (content + 511) / 512 * 512;
    std::vector<uint8_t> p(total, 0);
    uint8_t* b = p.data();
    Put64(b, 12, 0xE1E10000);
    Put32(b, 20, 1);
    Put32(b, 24, total);
    Put64(b, 28, serial);
    Put32(b, 36, 512);
    Put32(b, 40, 256);
    Put32(b, 44, 768);
    Put32(b, 48, ldBytes);
    Put64(b, 52, 0x77);
    Put32(b, 64, 768 + ldBytes);
    Put32(b, 68, 128);
    Put32(b, 72, 768 + ldBytes + 128);
    Put32(b, 76, 64);
    // Host record.
    Put32(b, 512, 9660);
    Put32(b, 512 + 36, 4609);
    Put32(b, 512 + 44, 0x3000);
    // One disk.
    uint8_t* d = b + 640;
    Put32(d, 0, 9660);
    Put64(d, 4, 0xD15C);
    Put16(d, 12, 3);
    Put16(d, 14, 0x11);
    d[16] = 1;
    d[17] = 2;
    Put16(d, 20, 0x21);
    Put16(d, 22, 0x22);
    Put64(d, 28, 0x3B9ACA00);
    Put32(d, 36, 4608);
    Put32(d, 40, 8192);
    Put32(d, 44, 0x3000);
    Put32(d, 48, 0x100);
    d[52] = 0x5A;
    Put32(d, 84, 0x00400004);
    Put32(d, 88, 0x200000);
    Put16(d, 92, 0x1234);
    d[94] = 0x56;
    d[95] = 1;
    Put32(d, 96, 5);
    // The array.
    uint8_t* l = b + 768;
    Put32(l, 0, 9661);
    Put32(l, 4, 512);
    Put32(l, 8, 0x201);
    Put32(l, 12, 7157);
    Put32(l, 16, 0x5356);
    Put32(l, 24, 0xA1A1);
    Put64(l, 44, 0xA11A);
    Put16(l, 52, 4);
    l[56] = 1;
    Put64(l, 80, 0x200000);
    Put64(l, 96, 9);
    Put32(l, 104, 3);
    Put32(l, 108, 1);
    Put32(l, 112, 3);
    Put32(l, 116, 1);
    Put32(l, 132, 0x20040); // scan paused, task paused
    Put32(l, 140, 1);
    Put32(l, 144, ldBytes);
    Put32(l, 148, 50000);
    Put32(l, 152, 0x401);
    Put32(l, 168, 30);
    std::memcpy(l + 176, "hand-built", 10);
    Put64(l, 212, 0x51);
    Put64(l, 220, 0x52);
    Put32(l, 228, 4096);
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t* e = l + 512 + 64 * i;
        Put64(e, 0, 0xD15C + i);
        Put16(e, 8, uint16_t(3 + i));
        Put16(e, 10, 0x11);
        Put64(e, 16, 0x100000);
        Put64(e, 24, 0x100000 + i);
        Put64(e, 32, 0x102800);
        Put64(e, 40, 0xFD800);
        Put32(e, 48, i == 1 ? 0x10 : 0x1);
    }
    Put64(l, 512 + 192, 0xBEEF); // parent
    Put16(l, 512 + 192 + 8, 7);
    Put64(l, 512 + 208, 0xD15C); // spare
    Put16(l, 512 + 208 + 8, 3);
    // Controller and auxiliary records.
    Put32(b, 768 + ldBytes, 9662);
    Put64(b, 768 + ldBytes + 4, 0xC0);
    Put32(b, 768 + ldBytes + 128, 9663);
    Put16(b, 768 + ldBytes + 128 + 14, 3);
    Put64(b, 0, KX_MetaChecksum(b + 12, total - 12));
    return p;
}

TEST(ConfigPacketFormat, AHandBuiltImageParsesToItsFields)
{
    ConfigBench bench;
    const std::vector<uint8_t> image = HandBuiltPacket();
    EXPECT_EQ(KX_VerifyConfigPacket(image.data(), uint32_t(image.size())), KX_STATUS_SUCCESS);
    Parsed parsed;
    Parse(image, &parsed);
    ASSERT_EQ(parsed.status, KX_STATUS_SUCCESS);
    ASSERT_EQ(parsed.tables.DiskCount, 2u);
    EXPECT_EQ(parsed.disks[0].Type, 4609u);
    EXPECT_EQ(parsed.disks[0].Next, &parsed.disks[1]);
    const KX_CORE_PHYSICAL_DEVICE& d = parsed.disks[1];
    EXPECT_EQ(uint64_t(d.Id.DeviceID), 0xD15Cu);
    EXPECT_EQ(d.Id.DeviceHandle.Internal, 3);
    EXPECT_EQ(d.Id.DeviceHandle.Route, 0x11);
    EXPECT_EQ(d.Id.Flags, 1);
    EXPECT_EQ(d.Id.SubFlags, 2);
    EXPECT_EQ(d.FormerIdentity.DeviceHandle.Internal, 0x21);
    EXPECT_EQ(d.FormerIdentity.DeviceHandle.Route, 0x22);
    EXPECT_EQ(d.Capacity, 0x3B9ACA00u);
    EXPECT_EQ(d.Type, 4608u);
    EXPECT_EQ(d.ReportState, 8192u);
    EXPECT_EQ(d.State, 0u) << "state comes from the disk, not the packet";
    EXPECT_EQ(d.SpareFlags, 0x100u);
    EXPECT_EQ(d.ReportWords[0], 0x5A);
    EXPECT_EQ(d.DiskFlags, 0x00400004u);
    EXPECT_EQ(d.Features, 0x200000u);
    EXPECT_EQ(d.ReportAttribute, 0x1234);
    EXPECT_EQ(d.ReportAttributeByte, 0x56);
    EXPECT_EQ(d.Is4K, 1);
    EXPECT_EQ(d.DiskWriteCacheFlag, 5);

    ASSERT_EQ(parsed.tables.DeviceCount, 1u);
    const KX_CORE_LOGICAL_DEVICE* l = parsed.table[1];
    EXPECT_EQ(l->State, 0x201u);
    EXPECT_EQ(l->base_type, 7157u);
    EXPECT_EQ(l->TaskKind, 0x5356u);
    EXPECT_EQ(l->TaskStatus, 0xA1A1u);
    EXPECT_EQ(uint64_t(l->Id.DeviceID), 0xA11Au);
    EXPECT_EQ(l->Id.DeviceHandle.Internal, 4);
    EXPECT_EQ(l->Id.Flags, 1);
    EXPECT_EQ(l->Capacity, 0x200000u);
    EXPECT_EQ(l->CreationGeneration, 9u);
    EXPECT_EQ(l->first_count, 1u);
    EXPECT_EQ(l->second_count, 3u);
    EXPECT_EQ(l->ParentCount, 1u);
    EXPECT_EQ(l->SpareCount, 1u);
    EXPECT_EQ(l->Progress, 50000u);
    EXPECT_EQ(l->Options, 0x401u);
    EXPECT_EQ(l->TaskControl, 0x20040u) << "the scan pause is read back with the rest";
    EXPECT_EQ(l->Priority, 30u);
    EXPECT_STREQ(l->Label, "hand-built");
    EXPECT_EQ(l->SourceId, 0x51u);
    EXPECT_EQ(l->TargetId, 0x52u);
    EXPECT_EQ(l->SectorIs4K, 1);
    EXPECT_EQ(l->RaidClass, KX_RAID_CLASS_PARITY);
    EXPECT_EQ(l->ParentCapacity, 4u);
    EXPECT_EQ(l->SpareCapacity, 6u);
    for (uint32_t i = 0; i < 3; ++i) {
        const KX_CORE_LOGICAL_ELEMENT* e = KX_Element(l, 0, i);
        EXPECT_EQ(uint64_t(e->Disk.DeviceID), 0xD15Cu + i);
        EXPECT_EQ(e->Disk.DeviceHandle.Internal, 3 + i);
        EXPECT_EQ(e->ExtentSectors, 0x100000u + i);
        EXPECT_EQ(e->DataStart, 0x102800u);
        EXPECT_EQ(e->Flags, i == 1 ? 0x8010u : 0x1u);
    }
    EXPECT_EQ(uint64_t(l->Parents[0].DeviceID), 0xBEEFu);
    EXPECT_EQ(uint64_t(l->Spares[0].DeviceID), 0xD15Cu);
    EXPECT_EQ(l->Spares[0].DeviceHandle.Internal, 3);
    EXPECT_EQ(l->MapIo, KX_LevelMapper(l->base_type)) << "the level's routines are in place";
    EXPECT_EQ(l->SelectGroup, KX_LevelSelector(l->base_type));

    // The attribute word and byte of a drive that is present come from the hardware layer's
    // table, not from the record.
    {
        const KX_HW_DRIVE_LOCATION saved = KX_HW_DriveLocations[7];
        KX_HW_DriveLocations[7] = KX_HW_DRIVE_LOCATION{};
        KX_HW_DriveLocations[7].DeviceId = 0xD15C;
        KX_HW_DriveLocations[7].LocationWord = 0x1C20;
        KX_HW_DriveLocations[7].LocationByte = 0x3;
        Parsed present;
        Parse(image, &present);
        KX_HW_DriveLocations[7] = saved;
        ASSERT_EQ(present.tables.DiskCount, 2u);
        EXPECT_EQ(present.disks[1].ReportAttribute, 0x1C20);
        EXPECT_EQ(present.disks[1].ReportAttributeByte, 0x3);
    }

    // The same image from another host makes a redundant array look at its bitmap.
    Parsed foreign;
    Parse(HandBuiltPacket(0x99), &foreign);
    ASSERT_EQ(foreign.tables.DeviceCount, 1u);
    EXPECT_EQ(foreign.table[1]->Options, 0x401u | KX_OPTION_BITMAP_DIRTY);

    // A read shorter than the packet, a foreign magic and misplaced disk records are refused.
    EXPECT_NE(KX_CheckConfigPacketHeader(image.data(), uint32_t(image.size() - 1)),
              KX_STATUS_SUCCESS);
    std::vector<uint8_t> bad = image;
    bad[16] = 1;
    EXPECT_NE(KX_CheckConfigPacketHeader(bad.data(), uint32_t(bad.size())), KX_STATUS_SUCCESS);
    bad = image;
    Put32(bad.data(), 36, 640);
    EXPECT_NE(KX_CheckConfigPacketHeader(bad.data(), uint32_t(bad.size())), KX_STATUS_SUCCESS);
    bad = image;
    bad[700] ^= 1;
    EXPECT_EQ(KX_VerifyConfigPacket(bad.data(), uint32_t(bad.size())), KX_STATUS_COMPARE_MISMATCH);
    bench.ExpectQuiet();
}

// The header's bounds at their edges: the bytes read against the header's size and the
// packet's total, the total against the header, the disk records' place. A total below the
// header would make the checksum run over a wrapped length.
TEST(ConfigPacketFormat, TheHeaderIsCheckedAtEveryEdgeOfWhatWasRead)
{
    ConfigBench bench;
    const std::vector<uint8_t> image = HandBuiltPacket();
    const uint32_t total = uint32_t(image.size());
    struct Case {
        const char* name;
        uint32_t bytesRead;
        uint32_t totalSize;
        uint32_t diskOffset;
        uint32_t status;
    } cases[] = {
        {"the whole packet", total, total, 512, KX_STATUS_SUCCESS},
        {"a read one byte short of the packet", total - 1, total, 512, KX_STATUS_OUT_OF_RANGE},
        {"a read one byte short of the header", 511, 511, 512, KX_STATUS_OUT_OF_RANGE},
        {"a total of the header alone", total, 512, 512, KX_STATUS_SUCCESS},
        {"a total one byte below the header", total, 511, 512, KX_STATUS_OUT_OF_RANGE},
        {"a total of zero", total, 0, 512, KX_STATUS_OUT_OF_RANGE},
        {"a total one byte past the read", total, total + 1, 512, KX_STATUS_OUT_OF_RANGE},
        {"disk records one byte past the header", total, total, 513, KX_STATUS_BAD_OFFSET},
        {"disk records one byte inside the header", total, total, 511, KX_STATUS_BAD_OFFSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = image;
        Put32(bytes.data(), 24, c.totalSize);
        Put32(bytes.data(), 36, c.diskOffset);
        // Exactly the bytes read, so that a look past them is caught by the sanitizers.
        std::vector<uint8_t> read(bytes.begin(), bytes.begin() + c.bytesRead);
        EXPECT_EQ(KX_CheckConfigPacketHeader(read.data(), c.bytesRead), c.status);
        if (c.status != KX_STATUS_SUCCESS) {
            EXPECT_EQ(KX_VerifyConfigPacket(read.data(), c.bytesRead), c.status);
            Parsed parsed;
            Parse(read, &parsed);
            EXPECT_EQ(parsed.status, c.status);
        }
    }
    bench.ExpectQuiet();
}

// A bench with two disks (one of each form), a controller and an auxiliary record.
struct Built {
    ConfigBench b;
    Built()
    {
        b.AddMember(1, false, 0x71);
        b.AddMember(2, true, 0x72);
        KX_ControllerRecordCount = 1;
        KX_ControllerRecords[0].ControllerId = 0xC0C0;
        KX_ControllerRecords[0].Data[5] = 0x42;
        KX_AuxRecordCount = 1;
        KX_AuxRecords[0].ItemId = 0xA0A0;
        KX_ConfigGeneration = 0x1234;
    }
    std::vector<uint8_t> Build(uint32_t flags, uint32_t is4K = 0)
    {
        std::vector<uint8_t> p(KX_ConfigSize(flags & KX_BUILD_PACKET_COMPACT ? 1 : 0, is4K), 0);
        const uint64_t result = KX_BuildConfigPacket(p.data(), uint32_t(p.size()), 0, flags);
        if (flags & KX_BUILD_PACKET_HEADER) {
            EXPECT_EQ(result, Get64(p.data(), 0));
        }
        return p;
    }
};

TEST(ConfigPacketBuilder, CompactBytesSitWhereTheTablesSay)
{
    Built t;
    KX_CORE_LOGICAL_DEVICE* raid5 =
        t.b.AddDevice({3, KX_LEVEL_PARITY, 2, 4, 1, 2, {1, 2, 1, 2, 1, 2, 1, 2}});
    KX_Element(raid5, 0, 0)->Flags = 0x12345 | 0x10;
    const std::vector<uint8_t> p = t.Build(KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    const uint8_t* b = p.data();
    EXPECT_EQ(Get64(b, 0), KX_MetaChecksum(b + 12, uint32_t(p.size()) - 12));
    EXPECT_EQ(Get32(b, 8), 0u);
    EXPECT_EQ(Get64(b, 12), 0xE1E10000u);
    EXPECT_EQ(Get32(b, 20), 1u);
    EXPECT_EQ(Get32(b, 24), p.size());
    EXPECT_EQ(Get64(b, 28), kHostSerial);
    EXPECT_EQ(Get32(b, 36), 512u);
    EXPECT_EQ(Get32(b, 40), 3u * 128);
    EXPECT_EQ(Get32(b, 44), 512u + 3 * 128);
    EXPECT_EQ(Get32(b, 48), 1072u) << "2 x 4 with one parent and two spares";
    EXPECT_EQ(Get64(b, 52), 0x1234u);
    EXPECT_EQ(Get32(b, 60), 0u);
    EXPECT_EQ(Get32(b, 64), 512u + 3 * 128 + 1072);
    EXPECT_EQ(Get32(b, 68), 128u);
    EXPECT_EQ(Get32(b, 72), 512u + 3 * 128 + 1072 + 128);
    EXPECT_EQ(Get32(b, 76), 64u);
    // Host record, then the disks in list order.
    EXPECT_EQ(Get32(b, 512), 9660u);
    EXPECT_EQ(Get32(b, 512 + 36), 4609u);
    EXPECT_EQ(Get32(b, 512 + 44), 0x3000u);
    EXPECT_EQ(Get64(b, 512 + 28), 0u);
    const uint8_t* d = b + 640;
    EXPECT_EQ(Get64(d, 4), 0x71u);
    EXPECT_EQ(Get16(d, 12), 1);
    EXPECT_EQ(Get16(d, 14), 1);
    EXPECT_EQ(Get64(d, 28), t.b.disks[0]->Capacity);
    EXPECT_EQ(Get32(d, 36), 4608u);
    EXPECT_EQ(Get32(d, 40), 0u);
    EXPECT_EQ(Get32(d, 44), 0x3000u);
    EXPECT_EQ(Get32(d, 84), t.b.disks[0]->DiskFlags);
    EXPECT_EQ(Get32(d, 88), 0u) << "drive flags are full form only";
    EXPECT_EQ(d[95], 0);
    EXPECT_EQ(b[768 + 95], 1) << "the second disk has 4096-byte sectors";
    EXPECT_EQ(Get32(d, 96), 3u);
    // The array record.
    const uint8_t* l = b + 896;
    EXPECT_EQ(Get32(l, 0), 9661u);
    EXPECT_EQ(Get32(l, 4), 512u);
    EXPECT_EQ(Get32(l, 12), 7157u);
    EXPECT_EQ(Get64(l, 44), uint64_t(raid5->Id.DeviceID));
    EXPECT_EQ(Get32(l, 104), 8u);
    EXPECT_EQ(Get32(l, 108), 2u);
    EXPECT_EQ(Get32(l, 112), 4u);
    EXPECT_EQ(Get32(l, 116), 1u);
    EXPECT_EQ(Get32(l, 132) & 0x10000000, 0u);
    EXPECT_EQ(Get32(l, 136), 0u);
    EXPECT_EQ(Get32(l, 140), 2u);
    EXPECT_EQ(Get32(l, 144), 1072u);
    EXPECT_EQ(Get32(l, 228), 512u);
    EXPECT_EQ(Get64(l, 512), uint64_t(t.b.disks[0]->Id.DeviceID));
    EXPECT_EQ(Get64(l, 512 + 24), KX_Element(raid5, 0, 0)->ExtentSectors);
    EXPECT_EQ(Get32(l, 512 + 48), (0x12345u | 0x10) & 0xFFF) << "compact: state bits only";
    EXPECT_EQ(Get64(l, 512 + 8 * 64), uint64_t(raid5->Parents[0].DeviceID));
    EXPECT_EQ(Get64(l, 512 + 8 * 64 + 16), uint64_t(raid5->Spares[0].DeviceID));
    // Controller and auxiliary records are copied with their kind words set.
    const uint8_t* c = b + 512 + 3 * 128 + 1072;
    EXPECT_EQ(Get32(c, 0), 9662u);
    EXPECT_EQ(Get64(c, 4), 0xC0C0u);
    EXPECT_EQ(c[16 + 5], 0x42);
    EXPECT_EQ(Get32(c + 128, 0), 9663u);
    EXPECT_EQ(Get64(c + 128, 4), 0xA0A0u);
    t.b.ExpectQuiet();
}

TEST(ConfigPacketBuilder, TheFullFormCarriesWholeStatesTheVersionTextAndFreeSpace)
{
    Built t;
    t.b.disks[0]->Features = 0x200000;
    std::memcpy(t.b.disks[0]->Model, "MODEL", 5);
    t.b.disks[0]->ControllerDigit = '1';
    KX_CORE_LOGICAL_DEVICE* mirror = t.b.AddDevice({2, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    KX_Element(mirror, 0, 1)->Flags = 0x12345;
    const std::vector<uint8_t> p = t.Build(KX_BUILD_PACKET_HEADER);
    const uint8_t* b = p.data();
    EXPECT_EQ(Get32(b, 40), 3u * 256);
    EXPECT_EQ(std::memcmp(b + 512 + 136, "5.11.0-0003", 12), 0);
    const uint8_t* d = b + 768;
    EXPECT_EQ(Get32(d, 88), 0x200000u);
    EXPECT_EQ(std::memcmp(d + 136, "MODEL", 5), 0);
    EXPECT_EQ(d[196], '1');
    // The disk's capacity less its reserved area and the mirror's extent, in whole MiB.
    const uint64_t free =
        t.b.disks[0]->Capacity - 0x100000 - KX_Element(mirror, 0, 0)->ExtentSectors;
    EXPECT_EQ(Get64(d, 208), free / 2048 * 2048);
    EXPECT_GT(Get64(d, 200), 0u);
    const uint8_t* l = b + 512 + 3 * 256;
    EXPECT_NE(Get32(l, 132) & 0x10000000, 0u);
    EXPECT_EQ(Get32(l, 512 + 64 + 48), 0x12345u) << "full: the whole state word";
    // Without the header the result is the end of the content.
    std::vector<uint8_t> bare(KX_ConfigSize(0, 0), 0);
    EXPECT_EQ(KX_BuildConfigPacket(bare.data(), uint32_t(bare.size()), 0, 0),
              uint64_t(3 * 256 + 512 + 64 * 2 + 16 + 128 + 64));
    EXPECT_EQ(Get32(bare.data(), 0), 9660u);
    t.b.ExpectQuiet();
}

TEST(ConfigPacketBuilder, PairsEmptyConfigurationsAndTheTwoForms)
{
    Built t;
    // Nothing but disks: the logical run is empty and sits where the controllers start.
    std::vector<uint8_t> p = t.Build(KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    EXPECT_EQ(Get32(p.data(), 48), 0u);
    EXPECT_EQ(Get32(p.data(), 44), Get32(p.data(), 64));

    // A transform source is followed by its partner; a copy source is written alone.
    KX_CORE_LOGICAL_DEVICE* source = t.b.AddDevice({1, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    KX_CORE_LOGICAL_DEVICE* target = t.b.AddDevice({5, KX_LEVEL_PARITY, 1, 3, 1, 0, {1, 2, 1}});
    KX_LogicalDevices[5] = nullptr; // a partner lives beside the table
    source->Partner = target;
    source->TaskKind = KX_TASK_TRANSFORM;
    source->SectorIs4K = 1;
    p = t.Build(KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    const uint32_t first = Get32(p.data(), 44);
    const uint32_t firstBytes = Get32(p.data(), first + 144);
    EXPECT_EQ(Get32(p.data(), first + 136), 1u);
    EXPECT_EQ(Get32(p.data(), first + firstBytes + 136), 0u);
    EXPECT_EQ(Get32(p.data(), first + firstBytes + 12), 7157u);
    EXPECT_EQ(Get32(p.data(), first + firstBytes + 228), 4096u) << "the first device's size";
    Parsed parsed;
    Parse(p, &parsed);
    ASSERT_EQ(parsed.tables.DeviceCount, 1u);
    ASSERT_NE(parsed.table[1]->Partner, nullptr);
    target->SectorIs4K = 1; // the partner is read back in the first device's sector size
    ExpectSameDevice(source->Partner, parsed.table[1]->Partner);

    source->TaskKind = KX_TASK_COPY;
    p = t.Build(KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    EXPECT_EQ(Get32(p.data(), 48), Get32(p.data(), first + 144));
    EXPECT_EQ(Get32(p.data(), first + 136), 0u);
    source->Partner = nullptr;

    // One content, two forms: the checksums differ only through the total-size field.
    std::vector<uint8_t> small(1024 * 4, 0);
    ASSERT_NE(KX_BuildConfigPacket(small.data(), 4096, 0,
                                   KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT),
              0u);
    std::vector<uint8_t> other = small;
    Put32(other.data(), 24, 2048);
    EXPECT_EQ(KX_MetaChecksum(other.data() + 12, 2048 - 12), [&] {
        std::vector<uint8_t> again(2048, 0);
        KX_BuildConfigPacket(again.data(), 2048, 0,
                             KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
        return Get64(again.data(), 0);
    }());
    // A buffer too small for the content gets nothing written past it.
    std::vector<uint8_t> tiny(600, 0xEE);
    EXPECT_EQ(
        KX_BuildConfigPacket(tiny.data(), 512, 0, KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT),
        0u);
    EXPECT_EQ(tiny[599], 0xEE);
    EXPECT_EQ(tiny[512], 0xEE);
    t.b.ExpectQuiet();
}

TEST(ConfigPacketBuilder, ACopyKeepsTheDestinationsGeometry)
{
    ConfigBench b;
    b.AddMember(1, false, 0x71);
    KX_CORE_LOGICAL_DEVICE* source =
        b.AddDevice({1, KX_LEVEL_PARITY, 2, 4, 2, 3, {1, 1, 1, 1, 1, 1, 1, 1}});
    KX_CORE_LOGICAL_DEVICE* destination = b.AddDevice({2, KX_LEVEL_MIRROR, 1, 2, 1, 1, {1, 1}});
    destination->SectorIs4K = 1;
    destination->OneShotFailure = 1;
    KX_CORE_LOGICAL_ELEMENT** rows = destination->SpanMembers;
    KX_CopyLogicalDevice(destination, source);
    EXPECT_EQ(destination->base_type, KX_LEVEL_PARITY);
    EXPECT_EQ(destination->Capacity, source->Capacity);
    EXPECT_EQ(destination->first_count, 1u);
    EXPECT_EQ(destination->second_count, 2u);
    EXPECT_EQ(destination->ParentCount, 1u);
    EXPECT_EQ(destination->SpareCount, 1u);
    EXPECT_EQ(destination->SpanMembers, rows);
    EXPECT_EQ(destination->SectorIs4K, 1);
    EXPECT_EQ(destination->OneShotFailure, 1u);
    EXPECT_EQ(KX_Element(destination, 0, 1)->ExtentSectors,
              KX_Element(source, 0, 1)->ExtentSectors);
    EXPECT_EQ(uint64_t(destination->Parents[0].DeviceID), uint64_t(source->Parents[0].DeviceID));
    EXPECT_EQ(uint64_t(destination->Spares[0].DeviceID), uint64_t(source->Spares[0].DeviceID));
    b.ExpectQuiet();
}

// Seeded mutations of a valid packet: whatever the bytes say, the parser reads nothing past
// what was read (the image lives in a buffer of exactly that size, so the sanitizers see any
// overread), fills no more than the tables it was given, and keeps what it accepted sane.
TEST(ConfigPacketFuzz, MutatedPacketsAreNeverFollowedPastTheBytesRead)
{
    ConfigBench b;
    for (uint16_t d = 1; d <= 3; ++d) {
        b.AddMember(d, false, 0x70 + d);
    }
    b.AddDevice({1, KX_LEVEL_PARITY, 2, 3, 1, 2, {1, 2, 3, 1, 2, 3}});
    b.AddDevice({2, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}});
    KX_CORE_LOGICAL_DEVICE* source = b.AddDevice({3, KX_LEVEL_VOLUME, 1, 2, 1, 0, {2, 3}});
    KX_CORE_LOGICAL_DEVICE* partner = b.AddDevice({4, KX_LEVEL_PARITY, 1, 3, 1, 0, {1, 2, 3}});
    KX_LogicalDevices[4] = nullptr;
    source->Partner = partner;
    source->TaskKind = KX_TASK_TRANSFORM;
    std::vector<uint8_t> valid(KX_ConfigSize(1, 0), 0);
    KX_BuildConfigPacket(valid.data(), uint32_t(valid.size()), 0,
                         KX_BUILD_PACKET_HEADER | KX_BUILD_PACKET_COMPACT);
    source->Partner = nullptr;

    // Offsets worth aiming at: header words and the count and size words of the records.
    const uint32_t ld = Get32(valid.data(), 44);
    const std::vector<uint32_t> targets = {24,       36,       40,       44,       48,
                                           64,       72,       ld,       ld + 104, ld + 108,
                                           ld + 112, ld + 116, ld + 136, ld + 140, ld + 144};
    const uint32_t values[] = {0, 1, 0xFFFFFFFF, 0x80000000, 512, 0x100000, 256, 64, 16, 9661};
    std::mt19937 rng(20261219);
    uint32_t walked = 0; // rounds whose mutation still let the record walks run
    std::vector<KX_CORE_PHYSICAL_DEVICE> roomyDisks(64);
    std::vector<uint64_t> roomyArea((4u << 20) / 8);
    for (uint32_t round = 0; round < 4000; ++round) {
        std::vector<uint8_t> image = valid;
        const uint32_t edits = 1 + rng() % 4;
        for (uint32_t e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0:
                image[rng() % image.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:
                image[rng() % image.size()] = uint8_t(rng());
                break;
            case 2: {
                const uint32_t at = targets[rng() % targets.size()];
                Put32(image.data(), at, values[rng() % (sizeof(values) / sizeof(values[0]))]);
                break;
            }
            case 3: {
                const uint32_t at = targets[rng() % targets.size()];
                Put32(image.data(), at, Get32(image.data(), at) + int32_t(rng() % 9) - 4);
                break;
            }
            case 4: {
                // A geometry that agrees with its own size field: only the bounds stop it.
                const uint32_t spans = 1 + rng() % 256, members = 1 + rng() % 64;
                const uint32_t parents = 1 + rng() % 16, spares = rng() % 257;
                Put32(image.data(), ld + 108, spans);
                Put32(image.data(), ld + 112, members);
                Put32(image.data(), ld + 116, parents);
                Put32(image.data(), ld + 140, spares);
                Put32(image.data(), ld + 144, 512 + 64 * spans * members + 16 * (parents + spares));
                break;
            }
            }
        }
        // Sometimes the read itself is short.
        size_t read = image.size();
        if (rng() % 5 == 0) {
            read = rng() % image.size();
        }
        std::vector<uint8_t> exact(image.begin(), image.begin() + read);
        exact.shrink_to_fit();
        Parsed parsed;
        if (round % 2 == 0) {
            Parse(exact, &parsed);
        } else {
            // Tables larger than any packet needs: only the parser's own bounds hold it.
            parsed.tables = KX_CONFIG_PACKET_TABLES{};
            parsed.tables.Disks = roomyDisks.data();
            parsed.tables.DiskSlots = uint32_t(roomyDisks.size());
            parsed.tables.DeviceArea = reinterpret_cast<uint8_t*>(roomyArea.data());
            parsed.tables.DeviceAreaBytes = uint32_t(roomyArea.size() * 8);
            parsed.table.assign(KX_LOGICAL_DEVICE_SLOTS, nullptr);
            parsed.tables.Devices = parsed.table.data();
            parsed.tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
            parsed.status = KX_BuildConfigMetadataFromRing(exact.data(), uint32_t(exact.size()),
                                                           &parsed.tables, nullptr, nullptr);
        }
        if (parsed.status != KX_STATUS_SUCCESS) {
            continue;
        }
        walked += parsed.tables.DeviceCount != 0;
        ASSERT_LE(parsed.tables.DiskCount, parsed.tables.DiskSlots);
        ASSERT_LE(parsed.tables.DeviceAreaUsed, parsed.tables.DeviceAreaBytes);
        for (uint32_t j = 1; j <= parsed.tables.DeviceCount; ++j) {
            const KX_CORE_LOGICAL_DEVICE* device = parsed.table[j];
            ASSERT_GE(device->first_count, 1u);
            ASSERT_LE(device->first_count, 256u);
            ASSERT_LE(device->second_count, 64u);
            ASSERT_LE(device->ParentCount, 16u);
            ASSERT_LE(device->SpareCount, 256u);
        }
        // A verified packet is the one the reader would take whole: it parses completely.
        if (KX_VerifyConfigPacket(exact.data(), uint32_t(exact.size())) == KX_STATUS_SUCCESS &&
            exact == valid) {
            EXPECT_EQ(parsed.tables.DeviceCount, 3u);
        }
    }
    EXPECT_GT(walked, 500u);
    b.ExpectQuiet();
}

} // namespace
} // namespace cfgtest
