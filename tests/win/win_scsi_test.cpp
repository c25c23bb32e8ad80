// SCSI commands answered by the miniport, as the host sees them through the port driver:
// standard and VPD INQUIRY, READ CAPACITY, MODE SENSE, REPORT LUNS, REQUEST SENSE, VERIFY,
// and refusals of malformed commands. Expected bytes come from the SCSI layouts, not from
// the code under test.
#include <string>

#include "win_fixture.h"

namespace wintest {
namespace {

const std::vector<Unit> kUnits = {
    {1, 0x1111222233334444ull, 0x200000},
    // Rotating members that cannot TRIM.
    {2, 0x5555666677778888ull, 0x1'2000'0000ull, 7158, 0x200, 1, 0, 0x40000000, "", "", "", 0,
     7200},
    {3, 0x9999AAAABBBBCCCCull, 0x100000, 7161, 0x200, 0, 0, 0, "ACME FASTDISK 9000", "SER-0042",
     "FW12"},
};

class ScsiTest : public WinTest {
  protected:
    void SetUp() override
    {
        WinTest::SetUp();
        StartCore(kUnits);
    }
};

TEST_F(ScsiTest, StandardInquiryNamesEachKindOfUnitAndNeverOverrunsTheBuffer)
{
    struct Case {
        host::Address address;
        uint8_t type;
        const char* vendor;
        const char* product;
    } cases[] = {
        {kArray1, 0, "ORVA    ", "VELM T260       "},
        {kLegacy, 0, "ACME    ", "FASTDISK 9000   "},
        {kConfig, 3, "KESTRANE", "Configuration   "},
        {kNowhere, 0x7F, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        for (uint32_t length : {0u, 4u, 5u, 36u, 96u}) {
            std::vector<uint8_t> buffer(length + 16, 0xEE);
            host::ScsiResult r =
                Scsi(c.address, {0x12, 0, 0, 0, uint8_t(length), 0}, buffer.data(), length);
            ASSERT_TRUE(r.ok()) << int(r.srb_status);
            EXPECT_EQ(r.transferred, std::min(length, 36u)) << length;
            for (uint32_t i = std::min(length, 36u); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the answer";
            }
            if (length < 36) {
                continue;
            }
            EXPECT_EQ(buffer[0], c.type);
            if (c.vendor == nullptr) {
                continue;
            }
            EXPECT_EQ(buffer[4], 31) << "additional length of a 36-byte answer";
            EXPECT_EQ(buffer[3] & 0x0F, 2);
            EXPECT_NE(buffer[7] & 0x02, 0) << "command queueing";
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[8]), 8), c.vendor);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[16]), 16), c.product);
        }
    }
    EXPECT_EQ(adapter_->QueueDepth(0, 2, 0), 20u);
    ExpectQuiet();
}

TEST_F(ScsiTest, VpdPagesAnswerWhatEachPageHoldsAndUnitsHaveTheirOwnSerials)
{
    auto vpd = [&](host::Address a, uint8_t page, uint32_t length, std::vector<uint8_t>* out) {
        out->assign(length + 8, 0xEE);
        return Scsi(a, {0x12, 1, page, 0, uint8_t(length), 0}, out->data(), length);
    };
    std::vector<uint8_t> b;
    ASSERT_TRUE(vpd(kArray1, 0x00, 64, &b).ok());
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[3], 6);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 10),
              (std::vector<uint8_t>{0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2}));

    // Serial numbers: two arrays differ; the LEGACY disk shows its own.
    ASSERT_TRUE(vpd(kArray1, 0x80, 64, &b).ok());
    EXPECT_EQ(b[3], 16);
    std::string serial1(reinterpret_cast<char*>(&b[4]), 16);
    EXPECT_EQ(serial1, "1111222233334444");
    ASSERT_TRUE(vpd(kArray2, 0x80, 64, &b).ok());
    std::string serial2(reinterpret_cast<char*>(&b[4]), 16);
    EXPECT_NE(serial1, serial2);
    ASSERT_TRUE(vpd(kLegacy, 0x80, 64, &b).ok());
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[4]), 8), "SER-0042");

    // Device identification: one NAA designator, controller then unit id.
    ASSERT_TRUE(vpd(kArray1, 0x83, 64, &b).ok());
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[5], 0x03);
    EXPECT_EQ(b[7], 16);
    EXPECT_EQ(b[8], 0x60 | 0x6);
    EXPECT_EQ(b[16], 0x44);
    EXPECT_EQ(b[23], 0x11);

    // Block limits of an UNMAP-capable unit: counts the TRIM path can carry.
    ASSERT_TRUE(vpd(kArray1, 0xB0, 64, &b).ok());
    EXPECT_EQ(b[3], 0x3C);
    EXPECT_EQ(Be32(&b[20]), 0xFFFFu);
    EXPECT_EQ(Be32(&b[24]), 63u) << "the trim list holds fewer than 64 ranges";

    // Fixed-size pages never write past a short buffer.
    host::ScsiResult r = vpd(kArray1, 0xB1, 8, &b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, 8u);
    for (size_t i = 8; i < b.size(); ++i) {
        ASSERT_EQ(b[i], 0xEE);
    }
    ASSERT_TRUE(vpd(kArray1, 0xB2, 64, &b).ok());
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(b[5] & 0x80, 0x80) << "UNMAP supported";
    EXPECT_EQ(b[5] & 0x04, 0) << "zeroes after UNMAP not promised";
    ASSERT_TRUE(vpd(kArray1, 0xB1, 64, &b).ok());
    EXPECT_EQ(b[4] << 8 | b[5], 1) << "non-rotating members";

    // A unit whose members cannot deallocate says so on every page, and its members' rotation.
    r = vpd(kArray2, 0xB0, 64, &b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(b[3], 0x10);
    EXPECT_EQ(r.transferred, 20u) << "no UNMAP limits";
    ASSERT_TRUE(vpd(kArray2, 0xB2, 64, &b).ok());
    EXPECT_EQ(b[5] & 0x80, 0) << "UNMAP not supported";
    ASSERT_TRUE(vpd(kArray2, 0xB1, 64, &b).ok());
    EXPECT_EQ(b[4] << 8 | b[5], 7200);

    // A page the unit does not have.
    r = vpd(kArray1, 0x95, 64, &b);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x24));
    ExpectQuiet();
}

TEST_F(ScsiTest, ReadCapacityReportsTheLastBlockAndRefusesBadFields)
{
    std::vector<uint8_t> b(32, 0);
    ASSERT_TRUE(Scsi(kArray1, Cdb10(0x25, 0, 0), b.data(), 8).ok());
    EXPECT_EQ(Be32(&b[0]), 0x1FFFFFu);
    EXPECT_EQ(Be32(&b[4]), 512u);
    // 2^32 blocks and more: READ CAPACITY(10) says "use the 16-byte form".
    ASSERT_TRUE(Scsi(kArray2, Cdb10(0x25, 0, 0), b.data(), 8).ok());
    EXPECT_EQ(Be32(&b[0]), 0xFFFFFFFFu);
    EXPECT_EQ(Be32(&b[4]), 4096u);
    std::vector<uint8_t> rc16(16, 0);
    rc16[0] = 0x9E;
    rc16[1] = 0x10;
    rc16[13] = 32;
    ASSERT_TRUE(Scsi(kArray2, rc16, b.data(), 32).ok());
    EXPECT_EQ(Be64(&b[0]), 0x1'2000'0000ull - 1);
    EXPECT_EQ(Be32(&b[8]), 4096u);
    EXPECT_EQ(b[14], 0) << "neither LBPME nor LBPRZ without UNMAP";
    ASSERT_TRUE(Scsi(kArray1, rc16, b.data(), 32).ok());
    EXPECT_EQ(b[14], 0x80) << "LBPME as VPD B2's LBPU, no LBPRZ";

    struct Bad {
        const char* what;
        std::vector<uint8_t> cdb;
    } bad[] = {
        {"RC10 with an LBA", Cdb10(0x25, 7, 0)},
        {"RC16 with an LBA and PMI clear",
         [] {
             std::vector<uint8_t> c(16, 0);
             c[0] = 0x9E;
             c[1] = 0x10;
             c[9] = 1;
             return c;
         }()},
        {"SERVICE ACTION IN of another action",
         [] {
             std::vector<uint8_t> c(16, 0);
             c[0] = 0x9E;
             c[1] = 0x11;
             return c;
         }()},
        {"RC16 in a 10-byte CDB", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Bad& c : bad) {
        host::ScsiResult r = Scsi(kArray1, c.cdb, b.data(), 32);
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST) << c.what;
        EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x24)) << c.what;
        EXPECT_EQ(r.transferred, 0u) << c.what;
    }
    // PMI set: the LBA field is allowed.
    rc16[9] = 5;
    rc16[14] = 1;
    EXPECT_TRUE(Scsi(kArray2, rc16, b.data(), 32).ok());
    ExpectQuiet();
}

TEST_F(ScsiTest, ModeSenseLengthsAndBlockDescriptorFollowTheAnswer)
{
    std::vector<uint8_t> b(64, 0xEE);
    // All pages: header, caching page at 4, informational exceptions at 24.
    host::ScsiResult r = Scsi(kArray2, {0x1A, 0, 0x3F, 0, 64, 0}, b.data(), 64);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, 36u);
    EXPECT_EQ(b[0], 35);
    EXPECT_EQ(b[2], 0x10) << "DPOFUA";
    EXPECT_EQ(b[4], 0x08);
    EXPECT_EQ(b[5], 0x12);
    EXPECT_EQ(b[6] & 0x04, 0x04) << "write cache of a write-back array";
    EXPECT_EQ(b[24], 0x1C);
    EXPECT_EQ(b[25], 10);

    // Page 0 with a short block descriptor: the unit's block count and length.
    std::fill(b.begin(), b.end(), 0xEE);
    r = Scsi(kArray1, {0x1A, 0, 0x00, 0, 64, 0}, b.data(), 64);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, 12u);
    EXPECT_EQ(b[0], 11);
    EXPECT_EQ(b[3], 8);
    EXPECT_EQ(Be32(&b[4]) & 0xFFFFFF, 0x200000u & 0xFFFFFF);
    EXPECT_EQ(Be32(&b[8]) & 0xFFFFFF, 512u);
    r = Scsi(kArray2, {0x1A, 0, 0x00, 0, 64, 0}, b.data(), 64);
    EXPECT_EQ(Be32(&b[8]) & 0xFFFFFF, 4096u);
    EXPECT_EQ(Be32(&b[4]) & 0xFFFFFF, 0xFFFFFFu) << "more blocks than the field holds";
    // DBD: no descriptor.
    r = Scsi(kArray1, {0x1A, 0x08, 0x00, 0, 64, 0}, b.data(), 64);
    EXPECT_EQ(r.transferred, 4u);
    EXPECT_EQ(b[0], 3);

    // A short allocation gets the first bytes of the whole answer, its length intact.
    std::fill(b.begin(), b.end(), 0xEE);
    r = Scsi(kArray1, {0x1A, 0, 0x08, 0, 16, 0}, b.data(), 16);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, 16u);
    EXPECT_EQ(b[0], 23);
    EXPECT_EQ(b[16], 0xEE);

    r = Scsi(kArray1, {0x1A, 0, 0x19, 0, 64, 0}, b.data(), 64);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x20));
    ExpectQuiet();
}

TEST_F(ScsiTest, ReportLunsRequestSenseAndVerify)
{
    std::vector<uint8_t> b(64, 0xEE);
    host::ScsiResult r = Scsi(kArray1, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, b.data(), 64);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Be32(&b[0]), 8u);
    EXPECT_EQ(r.transferred, 16u);
    r = Scsi(kNowhere, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, b.data(), 64);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_NO_DEVICE);

    std::fill(b.begin(), b.end(), 0xEE);
    r = Scsi(kArray1, {0x03, 0, 0, 0, 18, 0}, b.data(), 18);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, 18u);
    EXPECT_EQ(b[0], 0x70);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[7], 10);

    EXPECT_TRUE(Scsi(kArray1, {0x00, 0, 0, 0, 0, 0}, nullptr, 0).ok());
    EXPECT_TRUE(Scsi(kArray1, Cdb10(0x2F, 0x1FFFFF, 1), nullptr, 0).ok()) << "last block";
    r = Scsi(kArray1, Cdb10(0x2F, 0x1FFFFF, 2), nullptr, 0);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x21));
    r = Scsi(kArray1, Cdb16(0x8F, ~0ull, 2), nullptr, 0);
    EXPECT_EQ(SenseOf(r), std::make_pair(5, 0x21)) << "a range that wraps";
    ExpectQuiet();
}

TEST_F(ScsiTest, UnknownAndMalformedCommandsAreRefusedWithSense)
{
    std::vector<uint8_t> b(512, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint8_t status;
        std::pair<int, int> sense;
    } cases[] = {
        {"unknown op code", {0xC7, 0, 0, 0, 0, 0}, 0, SRB_STATUS_INVALID_REQUEST, {5, 0x20}},
        {"READ(6)", {0x08, 0, 0, 0, 1, 0}, 512, SRB_STATUS_INVALID_REQUEST, {5, 0x20}},
        {"READ(10) cut short", {0x28, 0, 0, 0, 0}, 512, SRB_STATUS_INVALID_REQUEST, {5, 0x24}},
        {"READ(16) in 10 bytes", Cdb10(0x88, 0, 1), 512, SRB_STATUS_INVALID_REQUEST, {5, 0x24}},
        {"READ past the end", Cdb10(0x28, 0x1FFFFF, 2), 1024, SRB_STATUS_ERROR, {5, 0x21}},
        {"READ(16) that wraps", Cdb16(0x88, ~0ull, 1), 512, SRB_STATUS_ERROR, {5, 0x21}},
        {"count and length disagree",
         Cdb10(0x28, 0, 2),
         512,
         SRB_STATUS_INVALID_REQUEST,
         {5, 0x24}},
        {"more bytes than its blocks",
         Cdb10(0x28, 0, 1),
         1024,
         SRB_STATUS_INVALID_REQUEST,
         {5, 0x24}},
        // Its count would be read from past the ten bytes given.
        {"READ(16) of no blocks in 10 bytes",
         Cdb10(0x88, 0, 0),
         0,
         SRB_STATUS_INVALID_REQUEST,
         {5, 0x24}},
        {"INQUIRY cut short", {0x12, 0, 0}, 36, SRB_STATUS_INVALID_REQUEST, {5, 0x24}},
        {"INQUIRY page without EVPD",
         {0x12, 0, 0x80, 0, 36, 0},
         36,
         SRB_STATUS_INVALID_REQUEST,
         {5, 0x24}},
    };
    for (const Case& c : cases) {
        host::ScsiResult r = Scsi(kArray1, c.cdb, b.data(), c.length);
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.status) << c.what;
        EXPECT_EQ(SenseOf(r), c.sense) << c.what;
        EXPECT_EQ(r.transferred, 0u) << c.what;
    }
    EXPECT_TRUE(doubles.requests.empty()) << "nothing reached the core";
    ExpectQuiet();
}

TEST_F(ScsiTest, PlaceholdersBeforeTheCoreIsReady)
{
    KX_CoreInitDone = 0;
    std::vector<uint8_t> b(64, 0);
    ASSERT_TRUE(Scsi(kArray1, Cdb10(0x25, 0, 0), b.data(), 8).ok());
    EXPECT_EQ(Be32(&b[0]), 0xFFFFD8EFu);
    ASSERT_TRUE(Scsi(kArray1, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, b.data(), 64).ok());
    EXPECT_EQ(Be32(&b[0]), 0u);
    ASSERT_TRUE(Scsi(kArray1, {0x12, 0, 0, 0, 36, 0}, b.data(), 36).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[8]), 8), "ORVA    ");
    ExpectQuiet();
}

// Random CDBs of every length to every kind of address: every request completes exactly once
// with a status, nothing is written past any buffer, and nothing stays held.
TEST_F(ScsiTest, FuzzedRequestsCompleteOnceAndStayInsideTheirBuffers)
{
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const host::Address addresses[] = {kArray1, kArray2, kLegacy, kConfig, kNowhere, {2, 0, 0}};
    const uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x1A, 0x25, 0x28, 0x2A, 0x2F, 0x35, 0x42,
                               0x88, 0x8A, 0x8F, 0x91, 0x9E, 0xA0, 0x08, 0x5A, 0xFF};
    for (int i = 0; i < 600; ++i) {
        std::vector<uint8_t> cdb(1 + next() % 16);
        for (auto& byte : cdb) {
            byte = static_cast<uint8_t>(next());
        }
        cdb[0] = opcodes[next() % sizeof(opcodes)];
        if (next() % 2 == 0 && cdb.size() > 8) {
            // Mostly small ranges, so that some requests are valid.
            for (size_t k = 2; k < cdb.size() - 3; ++k) {
                cdb[k] = next() % 4 == 0 ? cdb[k] : 0;
            }
        }
        uint32_t length =
            static_cast<uint32_t>(next() % 3 == 0 ? (next() % 8) * 512 : next() % 600);
        std::vector<uint8_t> buffer(length + 32, 0xEE);
        uint32_t flags = next() % 2 ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        if (next() % 5 == 0) {
            flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        }
        host::ScsiResult r = Scsi(addresses[next() % 6], cdb, buffer.data(), length, flags);
        EXPECT_NE(r.srb_status, SRB_STATUS_PENDING);
        EXPECT_LE(r.transferred, length);
        for (uint32_t k = length; k < buffer.size(); ++k) {
            ASSERT_EQ(buffer[k], 0xEE) << "op " << int(cdb[0]) << " wrote past its buffer";
        }
    }
    ExpectQuiet();
}

} // namespace
} // namespace wintest

namespace wintest {
namespace {

class QueueDepthTest : public WinTest {};

// An NVMe array's queue depth is what the NVMe pool leaves after the other units; with many
// units it still gets at least one request at a time.
TEST_F(QueueDepthTest, AnNvmeArrayNeverGetsDepthZero)
{
    for (uint32_t others : {1u, 49u, 55u}) {
        std::vector<Unit> units;
        for (uint16_t h = 1; h <= others + 1; ++h) {
            units.push_back({h, uint64_t(0x100 + h), 0x100000});
        }
        doubles.nvmeArrays = {uint32_t(others + 1)};
        StartCore(units);
        std::vector<uint8_t> b(36);
        host::Address nvme{0, uint8_t(others + 2), 0};
        ASSERT_TRUE(Scsi(nvme, {0x12, 0, 0, 0, 36, 0}, b.data(), 36).ok());
        uint32_t depth = adapter_->QueueDepth(0, uint8_t(others + 2), 0);
        uint32_t expect = others * 20 >= 980 ? 1 : std::min(254u, 980 - 20 * others);
        EXPECT_EQ(depth, expect) << others << " other units";
        EXPECT_GE(depth, 1u);
    }
    ExpectQuiet();
}

// The depth of each NVMe unit by what its array and the other units are: a degraded parity
// array takes the hint of its width (254 up to 4 members, 128 up to 8, 8 up to 16) while few
// units share the pool, and 8 otherwise; an array running a task 20; the plain arrays share what
// is left; with legacy interrupts 8, 1 and 32.
TEST_F(QueueDepthTest, DegradedParityArraysAndTasksTakeTheirOwnDepths)
{
    enum Kind { Plain, Task, Degraded, Sata };
    struct Array {
        Kind kind;
        uint32_t members;
    };
    struct Case {
        const char* name;
        std::vector<Array> arrays;
        bool legacy;
        std::vector<uint32_t> depths; // of each array's unit (0: not asked)
    } cases[] = {
        {"plain and a task", {{Plain, 2}, {Task, 2}}, false, {254, 20}},
        {"a degraded 4-member RAID5 beside a plain array",
         {{Degraded, 4}, {Plain, 2}},
         false,
         {254, 254}},
        {"a degraded 8-member RAID5, a SATA unit",
         {{Degraded, 8}, {Plain, 2}, {Sata, 1}},
         false,
         {128, 254}},
        {"degraded 12 and 16 members",
         {{Degraded, 12}, {Degraded, 16}, {Plain, 2}},
         false,
         {8, 8, 254}},
        // Hints and what the plain arrays get: (980 - 20 - 128 - 254) / 1 = 578.
        {"one of each",
         {{Degraded, 4}, {Degraded, 6}, {Task, 2}, {Plain, 2}},
         false,
         {254, 128, 20, 254}},
        // Six units: no hints, every degraded parity array 8, the rest share 980 - 20 x 2.
        {"six units",
         {{Degraded, 4}, {Degraded, 6}, {Plain, 2}, {Plain, 2}, {Plain, 2}, {Plain, 2}},
         false,
         {8, 8, 235, 235, 235, 235}},
        {"legacy interrupts", {{Degraded, 4}, {Task, 2}, {Plain, 2}}, true, {8, 1, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Unit> units;
        std::vector<KX_CORE_LOGICAL_DEVICE> devices(c.arrays.size());
        doubles.nvmeArrays.clear();
        for (size_t a = 0; a < c.arrays.size(); ++a) {
            const uint16_t h = static_cast<uint16_t>(a + 1);
            units.push_back({h, uint64_t(0x100 + h), 0x100000});
            if (c.arrays[a].kind == Sata) {
                continue;
            }
            doubles.nvmeArrays.insert(h);
            KX_CORE_LOGICAL_DEVICE& d = devices[a];
            std::memset(&d, 0, sizeof(d));
            d.RaidClass =
                c.arrays[a].kind == Degraded ? KX_RAID_CLASS_PARITY : KX_RAID_CLASS_MIRROR;
            d.second_count = c.arrays[a].members;
            d.State = c.arrays[a].kind == Degraded ? KX_LD_STATE_CRITICAL : KX_LD_STATE_NORMAL;
            d.TaskKind = c.arrays[a].kind == Task ? KX_TASK_CHECK : KX_TASK_NOT_ACTIVE;
            KX_LogicalDevices[h] = &d;
        }
        KX_NvmeLegacyInterrupts = c.legacy ? 1 : 0;
        StartCore(units);
        for (size_t a = 0; a < c.arrays.size(); ++a) {
            if (c.arrays[a].kind == Sata) {
                continue;
            }
            std::vector<uint8_t> b(36);
            // Handle h is presented at target h + 1.
            host::Address address{0, uint8_t(a + 2), 0};
            ASSERT_TRUE(Scsi(address, {0x12, 0, 0, 0, 36, 0}, b.data(), 36).ok());
            EXPECT_EQ(adapter_->QueueDepth(0, uint8_t(a + 2), 0), c.depths[a]) << "array " << a;
        }
        for (size_t a = 0; a < c.arrays.size(); ++a) {
            KX_LogicalDevices[a + 1] = nullptr;
        }
        KX_NvmeLegacyInterrupts = 0;
    }
    ExpectQuiet();
}

// An extended request block laid out as the port builds one: the header, one data-block
// offset, the address block at 128 and a CDB block at 144. The bytes past SrbLength are
// garbage a decoder must not take.
struct ExtendedSrb {
    static constexpr uint32_t kAddressAt = 128;
    static constexpr uint32_t kDataAt = 144;
    alignas(16) uint8_t bytes[512];
    uint8_t sense[32];

    ExtendedSrb(uint32_t type, uint32_t cdbLength, uint32_t srbLength)
    {
        std::memset(bytes, 0xCC, sizeof(bytes));
        std::memset(bytes, 0, kDataAt + 64);
        std::memset(sense, 0xEE, sizeof(sense));
        STORAGE_REQUEST_BLOCK* srb = Block();
        srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
        srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
        srb->SrbLength = srbLength;
        srb->AddressOffset = kAddressAt;
        srb->NumSrbExData = 1;
        srb->SrbExDataOffset[0] = kDataAt;
        auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(bytes + kAddressAt);
        address->Type = STOR_ADDRESS_TYPE_BTL8;
        address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
        address->Path = 1;
        address->Target = 5;
        if (type == SrbExDataTypeScsiCdbVar) {
            auto* block = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(bytes + kDataAt);
            block->Type = SrbExDataTypeScsiCdbVar;
            block->CdbLength = cdbLength;
        } else {
            auto* block = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(bytes + kDataAt);
            block->Type = SrbExDataTypeScsiCdb16;
            block->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
            block->CdbLength = static_cast<UCHAR>(cdbLength);
        }
    }
    STORAGE_REQUEST_BLOCK* Block()
    {
        return reinterpret_cast<STORAGE_REQUEST_BLOCK*>(bytes);
    }
    PSCSI_REQUEST_BLOCK Srb()
    {
        return reinterpret_cast<PSCSI_REQUEST_BLOCK>(bytes);
    }
    SRBEX_DATA_SCSI_CDB16* Cdb16()
    {
        return reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(bytes + kDataAt);
    }
};

// Each block of an extended request is read only when it lies wholly inside the length the
// request gives, and a CDB is never longer than its block holds.
TEST(SrbDecode, AnExtendedRequestIsReadOnlyInsideItsOwnLength)
{
    constexpr uint32_t kAddressEnd = ExtendedSrb::kAddressAt + sizeof(STOR_ADDR_BTL8);
    constexpr uint32_t kCdb16End = ExtendedSrb::kDataAt + sizeof(SRBEX_DATA_SCSI_CDB16);
    constexpr uint32_t kVarCdbAt = ExtendedSrb::kDataAt + offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb);
    const struct {
        const char* name;
        uint32_t type, cdbLength, srbLength;
        bool address;   // the address block was read
        uint32_t taken; // the CDB bytes taken, 0: no CDB
    } cases[] = {
        {"CDB16 block ending at the request's end", SrbExDataTypeScsiCdb16, 10, kCdb16End, true,
         10},
        {"CDB16 block one byte past it", SrbExDataTypeScsiCdb16, 10, kCdb16End - 1, true, 0},
        {"CDB16 block claiming 17 bytes", SrbExDataTypeScsiCdb16, 17, kCdb16End, true, 16},
        {"address block ending at the request's end", SrbExDataTypeScsiCdb16, 10, kAddressEnd, true,
         0},
        {"address block one byte past it", SrbExDataTypeScsiCdb16, 10, kAddressEnd - 1, false, 0},
        {"variable CDB inside its block", SrbExDataTypeScsiCdbVar, 4, kVarCdbAt + 8, true, 4},
        {"variable CDB running past the request", SrbExDataTypeScsiCdbVar, 64, kVarCdbAt + 10, true,
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtendedSrb request(c.type, c.cdbLength, c.srbLength);
        KX_SRB_VIEW view;
        KX_SrbDecode(request.Srb(), &view);
        EXPECT_TRUE(view.Extended);
        EXPECT_EQ(view.TargetId, c.address ? 5 : 0);
        EXPECT_EQ(view.Cdb != nullptr, c.taken != 0);
        if (view.Cdb != nullptr) {
            EXPECT_EQ(view.CdbLength, c.taken);
            EXPECT_LE(view.Cdb + view.CdbLength, request.bytes + c.srbLength);
        }
    }
}

// Fixed-format sense takes 18 bytes: a buffer one byte shorter is left alone and the request
// claims no sense; one that holds it gets exactly 18 bytes.
TEST(SrbDecode, SenseGoesOnlyIntoABufferThatHoldsIt)
{
    constexpr uint32_t kEnd = ExtendedSrb::kDataAt + sizeof(SRBEX_DATA_SCSI_CDB16);
    for (const uint8_t room : {uint8_t{17}, uint8_t{18}}) {
        SCOPED_TRACE(int(room));
        ExtendedSrb request(SrbExDataTypeScsiCdb16, 10, kEnd);
        request.Cdb16()->SenseInfoBuffer = request.sense;
        request.Cdb16()->SenseInfoBufferLength = room;
        NVMeSetSenseData(request.Srb(), SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, 0x24,
                         0);
        EXPECT_EQ(request.Cdb16()->ScsiStatus, SCSISTAT_CHECK_CONDITION);
        const bool fits = room >= 18;
        EXPECT_EQ(request.sense[0], fits ? 0x70 : 0xEE);
        EXPECT_EQ(request.sense[12], fits ? 0x24 : 0xEE);
        EXPECT_EQ(request.sense[17], fits ? 0x00 : 0xEE);
        EXPECT_EQ(request.sense[18], 0xEE) << "written past the sense";
        EXPECT_EQ(request.Cdb16()->SenseInfoBufferLength, room);
        EXPECT_EQ((request.Block()->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0, fits);
    }
}

} // namespace
} // namespace wintest
