// Logical device records: allocation and layout, freeing, predicates, validity and the
// sizes of a device in a configuration packet.

#include <algorithm>
#include <cstring>
#include <vector>

#include "devmodel_fixture.h"

namespace {

using devmodel::DeviceModelTest;
using devmodel::Install;
using devmodel::MakeDevice;

// Checks logical device records by building them, changing a few fields and comparing what the KX_
// functions report. Most tests get a record from KX_AllocLogicalDevice or MakeDevice, run table
// rows or mutations against it and hand it back to KX_FreeLogicalDevice. The tests on links and
// packet sizes also put records in the shared KX_LogicalDevices table through Install. Later tests
// write raw packets with BuildPacket and pass them through Measure, which gives the parser exactly
// the bytes said to be read. The fixture supplies the other shared state used here: the live
// allocation count, the print log and the disk list.
class LogicalDevice : public DeviceModelTest {};

// The rows sit on both sides of each limit: 256 spans, 64 members, 16 parents and 256 spares pass,
// and one more of any of them is refused. Zero is refused for spans, members and parents, while
// zero spares is a normal request.
TEST_F(LogicalDevice, AllocationLimits)
{
    struct Case {
        uint32_t Spans, Members, Parents, Spares;
        bool Allocated;
    };
    const Case cases[] = {
        {1, 3, 1, 0, true},   {256, 64, 16, 256, true}, {257, 1, 1, 0, false},
        {1, 65, 1, 0, false}, {1, 1, 17, 0, false},     {1, 1, 1, 257, false},
        {0, 1, 1, 0, false},  {1, 0, 1, 0, false},      {1, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device =
            KX_AllocLogicalDevice(c.Spans, c.Members, c.Parents, c.Spares);
        EXPECT_EQ(device != nullptr, c.Allocated)
            << c.Spans << "x" << c.Members << " p" << c.Parents << " s" << c.Spares;
        // The size function must refuse the same shapes as the allocator, with 0 as its refusal,
        // so a caller can test a shape without allocating it.
        EXPECT_EQ(KX_LogicalDeviceSize(c.Spans, c.Members, c.Parents, c.Spares) != 0, c.Allocated);
        if (device != nullptr) {
            KX_FreeLogicalDevice(device);
        }
    }
    // This has to follow the loop, because allocations fail from here on. The shape requested next
    // is the one that succeeded in the first row, so a null result can only come from the empty
    // pool and not from the limits.
    devmodel::ExhaustPoolExcept(0);
    EXPECT_EQ(KX_AllocLogicalDevice(1, 3, 1, 0), nullptr);
}

// Capacities are rounded up from the counts, but by two different rules. Parents go to the next
// multiple of 4, so 4 stays 4 and 5 becomes 8. Spares go to the next multiple of 6 strictly above
// the count, so 0 gives 6, 6 gives 12 and 256 gives 258; there is always a free spare slot.
TEST_F(LogicalDevice, CapacitiesOfParentsAndSpares)
{
    struct Case {
        uint32_t Parents, Spares, ParentCapacity, SpareCapacity;
    };
    for (const Case& c :
         {Case{1, 0, 4, 6}, Case{4, 5, 4, 6}, Case{5, 6, 8, 12}, Case{16, 256, 16, 258}}) {
        KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(1, 3, c.Parents, c.Spares);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->ParentCapacity, c.ParentCapacity);
        EXPECT_EQ(device->SpareCapacity, c.SpareCapacity);
        EXPECT_EQ(device->ParentCount, c.Parents);
        EXPECT_EQ(device->SpareCount, c.Spares);
        KX_FreeLogicalDevice(device);
    }
}

// The record is one block holding elements, then parents, then spares. The shapes mix odd and even
// counts, and 3 parents and 7 spares are not multiples of the rounding steps, so the padding
// between the arrays is exercised too.
TEST_F(LogicalDevice, ArraysAreZeroedAlignedAndDisjoint)
{
    for (uint32_t spans : {1u, 2u, 3u}) {
        for (uint32_t members : {1u, 3u, 4u}) {
            KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(spans, members, 3, 7);
            ASSERT_NE(device, nullptr);
            const uint8_t* base = reinterpret_cast<const uint8_t*>(device);
            const uint8_t* end = base + KX_LogicalDeviceSize(spans, members, 3, 7);
            // Adding 1 to the last element's address gives the first byte after the element array,
            // which may touch the parents but not overlap them.
            const uint8_t* lastElementEnd =
                reinterpret_cast<const uint8_t*>(KX_Element(device, spans - 1, members - 1) + 1);
            const uint8_t* parents = reinterpret_cast<const uint8_t*>(device->Parents);
            const uint8_t* spares = reinterpret_cast<const uint8_t*>(device->Spares);
            EXPECT_LE(lastElementEnd, parents);
            // The bound uses the capacity and not the count, since the rounded-up slots belong to
            // the array as well: 3 parents take 4 slots, and 7 spares take 12.
            EXPECT_LE(parents + device->ParentCapacity * sizeof(KX_CORE_DEVICE_ID), spares);
            EXPECT_LE(spares + device->SpareCapacity * sizeof(KX_CORE_DEVICE_ID), end);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(device->SpanMembers[0]) % 8, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(parents) % 8, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(spares) % 8, 0u);
            for (uint32_t span = 1; span < spans; ++span) {
                // Rows lie back to back with no gap, so span s starts s x members elements after
                // row 0. With 3 members, row 2 starts at element 6.
                EXPECT_EQ(device->SpanMembers[span], device->SpanMembers[0] + span * members);
            }
            // The pool does not clear memory; the record must come out zeroed.
            EXPECT_EQ(device->State, 0u);
            EXPECT_EQ(device->Capacity, 0u);
            EXPECT_EQ(KX_Element(device, spans - 1, members - 1)->Disk.DeviceID, 0u);
            // The last slot of the capacity is read, well past the 7 spares in use, to show that
            // zeroing covers the unused slots. The unary plus hands EXPECT_EQ a copy of the value,
            // because the macro takes its arguments by reference.
            EXPECT_EQ(+device->Spares[device->SpareCapacity - 1].DeviceID, 0u);
            KX_FreeLogicalDevice(device);
        }
    }
}

// Two answers are compared for the same shape: the class held in the record and the one
// KX_GetRaidClass works out. They are listed separately because they need not agree. A parity set
// of 2 members is stored as a mirror, yet the function returns 0 for it.
TEST_F(LogicalDevice, RaidClasses)
{
    struct Case {
        uint32_t Level, Members, Stored, Computed;
    };
    const Case cases[] = {
        {KX_LEVEL_PARITY, 1, KX_RAID_CLASS_NONE, 0},
        {KX_LEVEL_PARITY, 2, KX_RAID_CLASS_MIRROR, 0},
        {KX_LEVEL_PARITY, 3, KX_RAID_CLASS_PARITY, KX_RAID_CLASS_PARITY},
        {KX_LEVEL_MIRROR, 1, KX_RAID_CLASS_NONE, KX_RAID_CLASS_NONE},
        {KX_LEVEL_MIRROR, 3, KX_RAID_CLASS_MIRROR, KX_RAID_CLASS_MIRROR},
        {KX_LEVEL_VOLUME, 1, KX_RAID_CLASS_NONE, KX_RAID_CLASS_NONE},
        {KX_LEVEL_LEGACY, 1, KX_RAID_CLASS_NONE, KX_RAID_CLASS_NONE},
        {7160, 2, KX_RAID_CLASS_NONE, 0},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(c.Level, 1, c.Members);
        EXPECT_EQ(device->RaidClass, c.Stored) << c.Level << "/" << c.Members;
        EXPECT_EQ(KX_GetRaidClass(c.Level, c.Members), c.Computed) << c.Level << "/" << c.Members;
        KX_FreeLogicalDevice(device);
    }
}

// Failure is judged span by span, and degraded is true in every row where failed is. A parity span
// with several members survives one bad element, a mirror span survives until its last copy is
// bad, and a span of one member survives none. One lost span fails the whole device, as in the
// RAID10 row, while one bad element in each RAID50 span does not.
TEST_F(LogicalDevice, HealthPredicates)
{
    struct Case {
        const char* Name;
        uint32_t Level, Spans, Members;
        std::vector<std::pair<uint32_t, uint32_t>> Bad; // (span, column) with a bad bit
        uint32_t BadBit;
        bool Failed, Degraded;
    };
    const Case cases[] = {
        {"parity set, one bad", KX_LEVEL_PARITY, 1, 4, {{0, 2}}, KX_ELEMENT_FAILED, false, true},
        {"parity set, two bad",
         KX_LEVEL_PARITY,
         1,
         4,
         {{0, 0}, {0, 3}},
         KX_ELEMENT_OFFLINE,
         true,
         true},
        {"RAID50, one bad per span",
         KX_LEVEL_PARITY,
         2,
         3,
         {{0, 0}, {1, 1}},
         KX_ELEMENT_FAILED,
         false,
         true},
        {"stripe, one bad", KX_LEVEL_PARITY, 4, 1, {{2, 0}}, KX_ELEMENT_UPDATED, true, true},
        {"three copies, two bad",
         KX_LEVEL_MIRROR,
         1,
         3,
         {{0, 0}, {0, 1}},
         KX_ELEMENT_FAILED,
         false,
         true},
        {"three copies, all bad",
         KX_LEVEL_MIRROR,
         1,
         3,
         {{0, 0}, {0, 1}, {0, 2}},
         KX_ELEMENT_FAILED,
         true,
         true},
        {"RAID10, one span lost",
         KX_LEVEL_MIRROR,
         2,
         2,
         {{1, 0}, {1, 1}},
         KX_ELEMENT_FAILED_TRANSIENT,
         true,
         true},
        {"volume, one offline", KX_LEVEL_VOLUME, 3, 1, {{1, 0}}, KX_ELEMENT_OFFLINE, true, true},
        {"legacy, offline", KX_LEVEL_LEGACY, 1, 1, {{0, 0}}, KX_ELEMENT_OFFLINE, true, true},
        {"mark bits only", KX_LEVEL_PARITY, 1, 3, {{0, 1}}, KX_ELEMENT_MARK_SHARED, false, false},
        {"healthy mirror", KX_LEVEL_MIRROR, 1, 2, {}, 0, false, false},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(c.Level, c.Spans, c.Members);
        for (const auto& [span, column] : c.Bad) {
            // The bit is added with OR, so flags the element already carries are kept. The
            // mark-bit row relies on this path too: a mark alone must leave both predicates false.
            KX_Element(device, span, column)->Flags |= c.BadBit;
        }
        EXPECT_EQ(KX_IsLogicalDeviceFailed(device), c.Failed) << c.Name;
        EXPECT_EQ(KX_IsLogicalDeviceDegraded(device), c.Degraded) << c.Name;
        KX_FreeLogicalDevice(device);
    }
}

// A device can be degraded in two ways, by its own state or by an element. The critical state
// makes the device query true with no bad element, but leaves the query for span 0 false.
TEST_F(LogicalDevice, DegradedByStateAndSpanQueries)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 2, 3);
    device->State = KX_LD_STATE_CRITICAL;
    EXPECT_TRUE(KX_IsLogicalDeviceDegraded(device));
    EXPECT_FALSE(KX_IsLogicalDeviceFailed(device));
    EXPECT_FALSE(KX_IsSpanDegraded(device, 0));
    EXPECT_TRUE(KX_IsSpanDegraded(device, 2)); // span number equal to first_count
    // Damage in span 1 must show in that span alone, which is why span 0 is asked again
    // afterwards.
    KX_Element(device, 1, 2)->Flags |= KX_ELEMENT_FAILED;
    EXPECT_TRUE(KX_IsSpanDegraded(device, 1));
    EXPECT_FALSE(KX_IsSpanDegraded(device, 0));
    KX_FreeLogicalDevice(device);
}

// The member count decides more than the level number does. Spans of one member at the parity or
// mirror level are RAID 0, and more than one member makes the device redundant. RAID 1 needs the
// mirror level and a single span, so a 2x2 mirror is redundant but not RAID 1. The volume and
// legacy rows are none of the three.
TEST_F(LogicalDevice, LevelPredicates)
{
    struct Case {
        uint32_t Level, Spans, Members;
        bool Raid0, Raid1, Redundant;
    };
    const Case cases[] = {
        {KX_LEVEL_PARITY, 4, 1, true, false, false},  {KX_LEVEL_MIRROR, 3, 1, true, false, false},
        {KX_LEVEL_MIRROR, 1, 2, false, true, true},   {KX_LEVEL_MIRROR, 2, 2, false, false, true},
        {KX_LEVEL_PARITY, 1, 2, false, false, true},  {KX_LEVEL_PARITY, 2, 4, false, false, true},
        {KX_LEVEL_VOLUME, 2, 1, false, false, false}, {KX_LEVEL_LEGACY, 1, 1, false, false, false},
    };
    for (const Case& c : cases) {
        KX_CORE_LOGICAL_DEVICE* device = MakeDevice(c.Level, c.Spans, c.Members);
        EXPECT_EQ(KX_IsRaid0(device), c.Raid0) << c.Level << " " << c.Spans << "x" << c.Members;
        EXPECT_EQ(KX_IsRaid1(device), c.Raid1) << c.Level << " " << c.Spans << "x" << c.Members;
        EXPECT_EQ(KX_IsRedundant(device), c.Redundant)
            << c.Level << " " << c.Spans << "x" << c.Members;
        KX_FreeLogicalDevice(device);
    }
}

// Each mutation breaks one field of a record that was valid before, so a refusal can be traced to
// that field. The counts are one above the allocator's limits, and 7 elements is one more than the
// 2 x 3 rows hold.
TEST_F(LogicalDevice, GeometryValidity)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 2, 3);
    EXPECT_TRUE(KX_IsGeometryValid(device));
    struct Mutation {
        const char* Name;
        // The lambdas capture nothing, so they convert to plain function pointers. One that
        // captured a variable would not fit this field.
        void (*Apply)(KX_CORE_LOGICAL_DEVICE*);
    };
    const Mutation mutations[] = {
        {"level 7160", [](KX_CORE_LOGICAL_DEVICE* d) { d->base_type = 7160; }},
        {"no spans", [](KX_CORE_LOGICAL_DEVICE* d) { d->first_count = 0; }},
        {"65 members", [](KX_CORE_LOGICAL_DEVICE* d) { d->second_count = 65; }},
        {"17 parents", [](KX_CORE_LOGICAL_DEVICE* d) { d->ParentCount = 17; }},
        {"257 spares", [](KX_CORE_LOGICAL_DEVICE* d) { d->SpareCount = 257; }},
        {"no elements", [](KX_CORE_LOGICAL_DEVICE* d) { d->ElementCount = 0; }},
        {"more elements than the rows hold",
         [](KX_CORE_LOGICAL_DEVICE* d) { d->ElementCount = 7; }},
        {"no capacity", [](KX_CORE_LOGICAL_DEVICE* d) { d->Capacity = 0; }},
    };
    for (const Mutation& m : mutations) {
        // A fresh copy each time keeps one mutation from leaking into the next. The copy is
        // shallow: its array pointers still lead into the original block, so it must not be freed
        // and the original has to outlive it.
        KX_CORE_LOGICAL_DEVICE copy = *device;
        m.Apply(&copy);
        EXPECT_FALSE(KX_IsGeometryValid(&copy)) << m.Name;
    }
    KX_FreeLogicalDevice(device);
}

// Mark bits and state bits share one Flags word, and clearing marks must leave the state bits
// alone. The last element of the last span is used, so a loop that stops short in either direction
// is noticed.
TEST_F(LogicalDevice, ClearElementMarksKeepsTheStateHalf)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_MIRROR, 2, 2);
    KX_Element(device, 1, 1)->Flags =
        KX_ELEMENT_FAILED | KX_ELEMENT_MARK_SHARED | KX_ELEMENT_MARK_EXTENT_SHORT;
    KX_ClearElementMarks(device);
    EXPECT_EQ(KX_Element(device, 1, 1)->Flags, KX_ELEMENT_FAILED);
    KX_FreeLogicalDevice(device);
}

// Links between records are bare pointers, so freeing a record that others point to has to clear
// the links as well, or they would dangle. Three kinds of link from two holders lead to the same
// record, which must still be released only once.
TEST_F(LogicalDevice, FreeingAReferencedRecordFreesItOnceAndClearsEveryLink)
{
    KX_CORE_LOGICAL_DEVICE* shared = MakeDevice(KX_LEVEL_PARITY, 1, 3);
    KX_CORE_LOGICAL_DEVICE* owner = MakeDevice(KX_LEVEL_PARITY, 1, 3, 200);
    KX_CORE_LOGICAL_DEVICE* holder = MakeDevice(KX_LEVEL_MIRROR, 1, 2, 300);
    // The stripe-lock table is a separate allocation owned by the record, so it has to be released
    // together with it.
    shared->NvmeStripeLocks = static_cast<KX_NVME_STRIPE_BUCKET*>(KX_MALLOC(96 * 1024));
    Install(shared, 3);
    Install(owner, 5);
    Install(holder, 9);
    owner->Partner = shared;
    holder->CopyPartner = shared;
    holder->HeldDevice = shared;
    // The count is taken after all setup, so the difference measured later comes from the free
    // alone.
    const size_t before = devmodel::LiveAllocations();

    KX_FreeLogicalDevice(shared);

    EXPECT_EQ(devmodel::LiveAllocations(), before - 2); // record and stripe-lock table
    EXPECT_EQ(KX_LogicalDevices[3], nullptr);
    EXPECT_EQ(owner->Partner, nullptr);
    EXPECT_EQ(holder->CopyPartner, nullptr);
    EXPECT_EQ(holder->HeldDevice, nullptr);
    // The records that held the links stay installed; only their pointers to the freed record
    // change.
    EXPECT_EQ(KX_LogicalDevices[5], owner);
    EXPECT_TRUE(devmodel::PrintedContaining("KX_FreeLogicalDeviceInstance: FREE"));
    EXPECT_TRUE(devmodel::PrintedContaining("KX_FreeLogicalDeviceInstance: CLEAR"));
}

// With no table slot, links or lock table, the free gives back exactly one allocation, since the
// arrays live inside the record's own block. The expected message also differs from the one for a
// referenced record.
TEST_F(LogicalDevice, FreeingAnUnreferencedRecord)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_MIRROR, 1, 2);
    const size_t before = devmodel::LiveAllocations();
    KX_FreeLogicalDevice(device);
    EXPECT_EQ(devmodel::LiveAllocations(), before - 1);
    EXPECT_TRUE(devmodel::PrintedContaining("KX_FreeLogicalDevice: FREE"));
}

// The size is 512 bytes, plus 64 per element and 16 per parent or spare. Counts outside the
// allowed ranges give 0 and not a size, so callers have to treat 0 as a refusal.
TEST_F(LogicalDevice, ConfigRecordSizes)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(2, 4, 1, 2);
    EXPECT_EQ(KX_LogicalDeviceConfigSize(device), 1072u); // 512 + 64 x 8 + 16 x 3
    // The size depends on the count fields, so a shallow copy can be edited freely while the
    // original keeps the true counts for its release.
    KX_CORE_LOGICAL_DEVICE copy = *device;
    copy.first_count = 0x10001; // the low 16 bits count
    EXPECT_EQ(KX_LogicalDeviceConfigSize(&copy), 512u + 64 * 4 + 48);
    copy.first_count = 2;
    copy.ParentCount = 0;
    EXPECT_EQ(KX_LogicalDeviceConfigSize(&copy), 0u);
    copy.ParentCount = 1;
    copy.second_count = 65;
    EXPECT_EQ(KX_LogicalDeviceConfigSize(&copy), 0u);
    KX_FreeLogicalDevice(device);
}

// The total is built up in steps, each adding one kind of record, and the sum is then rounded up
// to a sector. The second argument selects the sector: the same 640 bytes become 1024 with 0 and
// 4096 with 1.
TEST_F(LogicalDevice, PacketSizes)
{
    // Header and the host's own record only.
    EXPECT_EQ(KX_ConfigSize(1, 0), 1024u); // 640 rounded to 512
    EXPECT_EQ(KX_ConfigSize(1, 1), 4096u);
    EXPECT_EQ(KX_ConfigSize(0, 0), 1024u); // 512 + 256

    devmodel::AddDisk(1, 1);
    devmodel::AddDisk(2, 2);
    KX_CORE_LOGICAL_DEVICE* device = MakeDevice(KX_LEVEL_PARITY, 1, 3);
    Install(device, 1);
    // 512 + 3 x 128 + (3 + 8) x 64 + 16 = 1616.
    EXPECT_EQ(KX_ConfigSize(1, 0), 2048u);

    KX_CORE_LOGICAL_DEVICE* partner = MakeDevice(KX_LEVEL_PARITY, 1, 4, 400);
    // The partner is never installed in the table, so it can only be counted by following this
    // link. It adds 768 + 16 bytes, which takes 1616 to 2400 and the rounded size to 2560.
    device->Partner = partner;
    EXPECT_EQ(KX_ConfigSize(1, 0), (1616u + 12 * 64 + 16 + 511) / 512 * 512);
    partner->Capacity = 0; // an invalid partner drops the pair
    EXPECT_EQ(KX_ConfigSize(1, 0), 1024u);

    // The logical pair is still dropped here, leaving 896 bytes for the header and three 128-byte
    // records. Two controller records add 256 and one aux record adds 64, making 1216, which
    // rounds to 1536.
    KX_ControllerRecordCount = 2;
    KX_AuxRecordCount = 1;
    EXPECT_EQ(KX_ConfigSize(1, 0), (896u + 256 + 64 + 511) / 512 * 512);
}

// A compact packet: header, disk records, logical records, one controller record.
struct PacketSpec {
    uint32_t Disks = 2;
    struct Device {
        // Elements is kept apart from Spans x Members so that a test can claim more elements than
        // the rows hold.
        uint32_t Level, Spans, Members, Parents, Spares, Elements;
        uint64_t Capacity;
    };
    std::vector<Device> Devices = {{KX_LEVEL_PARITY, 1, 3, 1, 0, 3, 1000}};
    uint32_t TotalSizeField = 0; // 0: the real size rounded to 512
};

// Records are appended in order, and each header offset is written once the position is known. The
// default packet has its header at 0, disks at 512, the logical record at 768, the controller
// record at 1488 and ends at 1616, padded to 2048. The cut lengths used by the damage cases depend
// on these positions.
std::vector<uint8_t> BuildPacket(const PacketSpec& spec)
{
    std::vector<uint8_t> packet(512, 0);
    // The vector is captured by reference and indexed anew on every write, because a resize may
    // move its storage. Copying bytes also allows offsets that are not aligned for the type, such
    // as the 64-bit value at 12.
    auto put32 = [&packet](size_t at, uint32_t v) { std::memcpy(&packet[at], &v, 4); };
    auto put64 = [&packet](size_t at, uint64_t v) { std::memcpy(&packet[at], &v, 8); };
    put64(12, 0xE1E10000);
    put32(20, 1);
    put32(36, 512);
    for (uint32_t i = 0; i < spec.Disks; ++i) {
        const size_t at = packet.size();
        packet.resize(at + 128, 0);
        put32(at, 9660);
    }
    put32(40, spec.Disks * 128);
    put32(44, static_cast<uint32_t>(packet.size()));
    for (const PacketSpec::Device& d : spec.Devices) {
        const size_t at = packet.size();
        const size_t bytes =
            (static_cast<size_t>(d.Spans) * d.Members + 8) * 64 + (d.Parents + d.Spares) * 16;
        // At most 4096 bytes are really appended, while the size field below states the full
        // figure. A 256 x 64 record with 16 parents and 256 spares claims 1053440 bytes, so it
        // runs past the end without the test having to build it.
        packet.resize(at + std::min<size_t>(bytes, 4096), 0);
        put32(at, 9661);
        put32(at + 4, 512);
        put32(at + 12, d.Level);
        put64(at + 80, d.Capacity);
        put32(at + 104, d.Elements);
        put32(at + 108, d.Spans);
        put32(at + 112, d.Members);
        put32(at + 116, d.Parents);
        put32(at + 140, d.Spares);
        put32(at + 144, static_cast<uint32_t>(bytes));
    }
    const size_t controller = packet.size();
    packet.resize(controller + 128, 0);
    put32(controller, 9662);
    packet.resize((packet.size() + 511) / 512 * 512, 0);
    // This comes last because the real size is known only after padding. A non-zero TotalSizeField
    // replaces it and leaves the bytes themselves unchanged.
    put32(24, spec.TotalSizeField ? spec.TotalSizeField : static_cast<uint32_t>(packet.size()));
    return packet;
}

struct PacketSizes {
    uint32_t Result, PhysicalBytes, LogicalBytes, PhysicalCount, LogicalCount;
};

// bytesRead must not exceed the packet's size, as the copy takes that many bytes from its start.
PacketSizes Measure(const std::vector<uint8_t>& packet, size_t bytesRead)
{
    // Exactly the bytes read, so that a read past them is caught by the sanitizer.
    std::vector<uint8_t> read(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(bytesRead));
    // Zeroed first, so an output the call does not write reads as 0.
    PacketSizes sizes = {};
    sizes.Result = KX_CalculateInMemoryConfigPacketSize(
        read.data(), static_cast<uint32_t>(read.size()), &sizes.PhysicalBytes, &sizes.LogicalBytes,
        &sizes.PhysicalCount, &sizes.LogicalCount);
    return sizes;
}

// The byte totals are sizes in memory and not in the packet, so they are compared with the
// structure size and the allocator's own size function. The two logical records differ in shape,
// which shows that each is measured by its own counts.
TEST_F(LogicalDevice, InMemorySizeOfAGoodPacket)
{
    PacketSpec spec;
    spec.Devices.push_back({KX_LEVEL_MIRROR, 2, 2, 1, 2, 4, 5000});
    const std::vector<uint8_t> packet = BuildPacket(spec);
    const PacketSizes sizes = Measure(packet, packet.size());
    EXPECT_EQ(sizes.Result, 1u);
    EXPECT_EQ(sizes.PhysicalCount, 2u);
    EXPECT_EQ(sizes.PhysicalBytes, 2 * sizeof(KX_CORE_PHYSICAL_DEVICE));
    EXPECT_EQ(sizes.LogicalCount, 2u);
    EXPECT_EQ(sizes.LogicalBytes,
              KX_LogicalDeviceSize(1, 3, 1, 0) + KX_LogicalDeviceSize(2, 2, 1, 2));
}

// On refusal the byte totals are 0, but the counts still tell how far the walk got. A bad total
// size stops it before any disk is counted, a bad first logical record leaves 2 disks and 0
// devices, and a bad second one leaves 1 device.
TEST_F(LogicalDevice, InMemorySizeRefusesDamagedPackets)
{
    struct Case {
        const char* Name;
        PacketSpec Spec;
        size_t Cut; // bytes read short of the packet, 0 for all of it
        uint32_t Result, PhysicalCount, LogicalCount;
    };
    std::vector<Case> cases;
    // A read shorter than the packet's own size is damage, however much of it looks whole.
    cases.push_back({"read cut inside the logical record", PacketSpec{}, 1100, 0, 0, 0});
    cases.push_back({"read cut inside the disk records", PacketSpec{}, 600, 0, 0, 0});
    PacketSpec huge;
    huge.TotalSizeField = 0xFFFFFFFF;
    cases.push_back({"size field past the read", huge, 0, 0, 0, 0});
    PacketSpec tiny;
    tiny.TotalSizeField = 100;
    cases.push_back({"size field shorter than a header", tiny, 0, 0, 0, 0});
    PacketSpec wide;
    wide.Devices = {{KX_LEVEL_PARITY, 256, 64, 16, 256, 3, 1000}};
    cases.push_back({"record that would run past the read", wide, 0, 0, 2, 0});
    PacketSpec badLevel;
    badLevel.Devices.push_back({7160, 1, 2, 1, 0, 2, 10});
    cases.push_back({"second record of no level", badLevel, 0, 0, 2, 1});
    PacketSpec tooManyElements;
    tooManyElements.Devices = {{KX_LEVEL_PARITY, 1, 3, 1, 0, 9, 1000}};
    cases.push_back({"element count past the rows", tooManyElements, 0, 0, 2, 0});
    PacketSpec noCapacity;
    noCapacity.Devices = {{KX_LEVEL_PARITY, 1, 3, 1, 0, 3, 0}};
    cases.push_back({"no capacity", noCapacity, 0, 0, 2, 0});

    for (const Case& c : cases) {
        const std::vector<uint8_t> packet = BuildPacket(c.Spec);
        const size_t read = c.Cut ? c.Cut : packet.size();
        const PacketSizes sizes = Measure(packet, read);
        EXPECT_EQ(sizes.Result, c.Result) << c.Name;
        EXPECT_EQ(sizes.PhysicalCount, c.PhysicalCount) << c.Name;
        EXPECT_EQ(sizes.LogicalCount, c.LogicalCount) << c.Name;
        if (c.Result == 0) {
            EXPECT_EQ(sizes.PhysicalBytes, 0u) << c.Name;
            EXPECT_EQ(sizes.LogicalBytes, 0u) << c.Name;
        }
    }
}

// Each packet here fails on the header alone, before a disk record is counted.
TEST_F(LogicalDevice, InMemorySizeRefusesForeignHeaders)
{
    std::vector<uint8_t> packet = BuildPacket(PacketSpec{});
    EXPECT_EQ(Measure(packet, 400).Result, 0u); // shorter than a header
    std::vector<uint8_t> wrongMagic = packet;
    // The magic occupies bytes 12 to 19, and byte 16 lies in its upper half, which is zero in a
    // good packet. A comparison of the lower 32 bits alone would accept this one.
    wrongMagic[16] = 1; // the magic is one 64-bit word
    EXPECT_EQ(Measure(wrongMagic, wrongMagic.size()).Result, 0u);
    std::vector<uint8_t> farDisks = packet;
    // As an offset this is far beyond the 2048-byte packet, so the disk records must be refused
    // without being read.
    const uint32_t offset = 0x100001;
    std::memcpy(&farDisks[36], &offset, 4);
    const PacketSizes sizes = Measure(farDisks, farDisks.size());
    EXPECT_EQ(sizes.Result, 0u);
    EXPECT_EQ(sizes.PhysicalCount, 0u);
}

// Offsets count sectors of the disk: the ring starts at 0x5800 with 512-byte sectors and at 2816
// with 4K ones, the same byte position. The next packet follows the previous one, or returns to
// the start if it would not fit. From 0x5FF0, 7168 bytes lead to 0x5FFE, where two sectors still
// fit up to 0x6000; 8192 bytes lead to 0x6000 itself, so it wraps.
TEST_F(LogicalDevice, NextPacketPlacementInTheRing)
{
    struct Case {
        bool Is4K;
        uint32_t Previous, PreviousBytes, PacketBytes, Next;
    };
    const Case cases[] = {
        {false, 0x5800, 0, 1024, 0x5800},    {false, 0x5800, 1024, 1024, 0x5802},
        {false, 0x5FF0, 8192, 1024, 0x5800}, {false, 0x5FF0, 7168, 1024, 0x5FFE},
        {false, 0, 0, 512, 0x5800},          {true, 2816, 4096, 4096, 2817},
        {true, 3070, 4096, 8192, 2816},
    };
    for (const Case& c : cases) {
        // Only these three fields are set. A previous offset of 0 stands for a disk with no packet
        // yet, and places the first one at the start of the ring.
        KX_CORE_PHYSICAL_DEVICE disk = {};
        disk.Is4K = c.Is4K;
        disk.PreviousConfigPacketOffset = c.Previous;
        disk.ConfigPacketSize = c.PreviousBytes;
        EXPECT_EQ(KX_NextConfigPacketOffset(&disk, c.PacketBytes), c.Next)
            << c.Previous << " + " << c.PreviousBytes;
    }
}

// The record comes straight from the allocator, so its ids are null apart from the one set below.
// That makes parent 0 and the single spare the empty entries to skip.
TEST_F(LogicalDevice, PrintShowsElementsAndSkipsEmptyEntries)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(1, 2, 2, 1);
    device->base_type = KX_LEVEL_MIRROR;
    // Both bits are set on one element to show that they print separately, each exactly once.
    KX_Element(device, 0, 1)->Flags = KX_ELEMENT_FAILED | KX_ELEMENT_FAILED_TRANSIENT;
    device->Parents[1].DeviceID = 77;
    KX_PrintLogicalDevice(device);
    const auto count = [](const char* text) {
        return std::count_if(
            devmodel::Prints.begin(), devmodel::Prints.end(),
            [text](const std::string& s) { return s.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Logical Element addr"), 2);
    // std::count matches a whole printed string, unlike the substring helper above, so the longer
    // transient text is not counted here.
    EXPECT_EQ(std::count(devmodel::Prints.begin(), devmodel::Prints.end(), " Failed "), 1);
    EXPECT_EQ(count("Failed - (not permanent)"), 1);
    EXPECT_EQ(count("Parent: handle"), 1); // the null parent is skipped
    EXPECT_EQ(count("Spare:  handle"), 0); // the only spare slot in use holds the null id
    KX_FreeLogicalDevice(device);
}

} // namespace
