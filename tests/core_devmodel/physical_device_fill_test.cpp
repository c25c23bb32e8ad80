// Physical-device records filled from a bus report's disk record and refreshed.

#include <cstring>
#include <vector>

#include "devmodel_fixture.h"
#include "kx_physical_device_fill.h"

namespace {

// Checks how a held physical-device record is filled from a raw 256-byte disk record and later
// refreshed from a newer one. DiskRecord lays out the report by byte offset, giving most fields
// values of their own so that a field read from the wrong place shows up. The first test fills a
// dirty record and checks each destination. The second fills a held record and a fresh one, then
// copies the fresh over the held to see which fields survive. The order matters there: the fresh
// record must be given the held link before the copy.
std::vector<uint8_t> DiskRecord()
{
    std::vector<uint8_t> r(256, 0);
    auto put = [&r](size_t at, const void* v, size_t n) { std::memcpy(&r[at], v, n); };
    const uint32_t kind = 9660;
    const uint64_t id = 0xABCDEF0123456789ULL;
    const uint16_t internal = 4, route = 2, carried = 0x55AA, former[2] = {7, 8};
    const uint64_t capacity = 0x12345678;
    const uint32_t type = KX_PD_TYPE_INITIALIZE, present = 8192, spare = 0x100;
    const uint32_t diskFlags = 0x400021, features = 0x4000000;
    const uint16_t attribute = 0x1234;
    put(0, &kind, 4);
    put(4, &id, 8);
    put(12, &internal, 2);
    put(14, &route, 2);
    r[16] = 0x81;
    r[17] = 0x22;
    put(18, &carried, 2);
    put(20, former, 4);
    put(28, &capacity, 8);
    put(36, &type, 4);
    put(40, &present, 4);
    r[44] = 0x01; // state: not taken from the report
    put(48, &spare, 4);
    for (size_t i = 52; i < 84; ++i) {
        // Each byte holds its own offset, so the expected values can be read off directly: the
        // first is 52 and the last 83.
        r[i] = static_cast<uint8_t>(i);
    }
    put(84, &diskFlags, 4);
    put(88, &features, 4);
    put(92, &attribute, 2);
    r[94] = 0x99;
    r[95] = 1;
    r[96] = 0xFD; // only the low 3 bits are taken
    put(128, "FWREV123", 8);
    put(136, "A MODEL NAME", 12);
    put(176, "SERIAL-0001", 11);
    put(196, "13MX", 4);
    put(216, "DRIVE-ID", 8);
    r[228] = 0x77;
    return r;
}

// Filling has to set every checked field itself, including those the report does not supply,
// because the record starts as a 0xA5 pattern. Any field left untouched would show that pattern
// and not the expected value or zero.
TEST(PhysicalDeviceFill, FillsEveryReportedField)
{
    KX_CORE_PHYSICAL_DEVICE record;
    std::memset(&record, 0xA5, sizeof(record)); // fresh pool memory is not cleared
    const std::vector<uint8_t> report = DiskRecord();
    KX_FillPhysicalDeviceRecord(&record, report.data());

    EXPECT_EQ(record.Next, nullptr);
    EXPECT_EQ(record.Id.DeviceID, 0xABCDEF0123456789ULL);
    EXPECT_EQ(record.Id.DeviceHandle.Internal, 4);
    EXPECT_EQ(record.Id.DeviceHandle.Route, 2);
    EXPECT_EQ(record.Id.Reserved, 0u);
    EXPECT_EQ(record.Id.Flags, 0x81);
    EXPECT_EQ(record.Id.SubFlags, 0x22);
    EXPECT_EQ(record.Id.Carried, 0x55AA);
    EXPECT_EQ(record.FormerIdentity.DeviceHandle.Internal, 7);
    EXPECT_EQ(record.FormerIdentity.DeviceHandle.Route, 8);
    EXPECT_EQ(+record.FormerIdentity.DeviceID, 0u);
    EXPECT_EQ(record.Capacity, 0x12345678u);
    EXPECT_EQ(record.Type, KX_PD_TYPE_INITIALIZE);
    EXPECT_EQ(record.ReportState, 8192u);
    // The report carries 1 at offset 44, yet State must be 0; the reported condition goes to
    // ReportState from offset 40.
    EXPECT_EQ(record.State, 0u);
    EXPECT_EQ(record.SpareFlags, 0x100u);
    EXPECT_EQ(record.ReportAttribute, 0x1234);
    EXPECT_EQ(record.ReportAttributeByte, 0x99);
    EXPECT_EQ(record.Is4K, 1);
    EXPECT_EQ(record.ReportWords[0], 52);
    EXPECT_EQ(record.ReportWords[31], 83);
    EXPECT_EQ(record.DiskFlags, 0x400021u);
    EXPECT_EQ(record.Features, 0x4000000u);
    // The report byte is 0xFD, and masking it with 7 leaves 5. The upper five bits must end up
    // clear in a newly filled record.
    EXPECT_EQ(record.DiskWriteCacheFlag, 0x5);
    EXPECT_EQ(std::memcmp(record.Model, "A MODEL NAME", 12), 0);
    EXPECT_EQ(std::memcmp(record.SerialNumber, "SERIAL-0001", 11), 0);
    // The four characters at offset 196, "13MX", are split into four separate one-byte fields.
    EXPECT_EQ(record.ControllerDigit, '1');
    EXPECT_EQ(record.PortDigit, '3');
    EXPECT_EQ(record.PortRole, 'M');
    EXPECT_EQ(record.PortByte, 'X');
    EXPECT_EQ(std::memcmp(record.FirmwareRevision, "FWREV123", 8), 0);
    EXPECT_EQ(std::memcmp(record.DriveIdentity, "DRIVE-ID", 8), 0);
    EXPECT_EQ(record.DriveByte, 0x77);
    // No commit history and no stale pool bytes until the disk's metadata is read.
    EXPECT_EQ(record.CommitCount, 0u);
    EXPECT_EQ(record.CommitGeneration, 0u);
    EXPECT_EQ(record.CommitSerialNumber, 0u);
    EXPECT_EQ(record.ReadCommittedChecksum, 0u);
    EXPECT_EQ(record.BootRecordChecksum, 0u);
    EXPECT_EQ(record.ConfigFlags, 0u);
    EXPECT_EQ(record.Flags, 0u);
    EXPECT_EQ(record.PreviousConfigPacketOffset, 0u);
    EXPECT_EQ(record.ConfigPacketSize, 0u);
}

// A refresh takes most values from the fresh record but keeps the boot record checksum, the drive
// identity, the drive byte and the upper bits of the write-cache flag. The held values are set to
// differ from the report, so keeping and overwriting can be told apart.
TEST(PhysicalDeviceFill, RefreshKeepsWhatOnlyTheHeldRecordKnows)
{
    const std::vector<uint8_t> report = DiskRecord();
    KX_CORE_PHYSICAL_DEVICE held;
    KX_FillPhysicalDeviceRecord(&held, report.data());
    KX_CORE_PHYSICAL_DEVICE next = {};
    held.Next = &next;
    held.BootRecordChecksum = 0xB007;
    held.DiskWriteCacheFlag = 0xF8 | 0x1;
    held.CommitGeneration = 99;
    std::memcpy(held.DriveIdentity, "OLD-ID!!", 8);
    held.DriveByte = 0x11;

    std::vector<uint8_t> changed = report;
    const uint64_t capacity = 0x999;
    std::memcpy(&changed[28], &capacity, 8);
    changed[16] = 0;
    changed[96] = 0x6;
    KX_CORE_PHYSICAL_DEVICE fresh;
    KX_FillPhysicalDeviceRecord(&fresh, changed.data());
    // The fill leaves the link null and the copy does not protect the held one, so without this
    // line the record would lose its place in the list.
    fresh.Next = held.Next; // the scan hands the held link over first
    KX_CopyPhysicalDeviceRecord(&held, &fresh);

    EXPECT_EQ(held.Next, &next);
    EXPECT_EQ(held.BootRecordChecksum, 0xB007u);
    EXPECT_EQ(held.Capacity, 0x999u);
    EXPECT_EQ(held.Id.Flags, 0);
    // The two sources are merged: the upper five bits stay as held, 0xF8, and the low three come
    // from the new report, 6, giving 0xFE. The old low bit of 1 is gone.
    EXPECT_EQ(held.DiskWriteCacheFlag, 0xF8 | 0x6);
    EXPECT_EQ(held.CommitGeneration, 0u); // taken from the fresh record
    // The changed report still says "DRIVE-ID", so finding the old text shows that the copy left
    // this field alone.
    EXPECT_EQ(std::memcmp(held.DriveIdentity, "OLD-ID!!", 8), 0);
    EXPECT_EQ(held.DriveByte, 0x11);
}

} // namespace
