// The core checksum against values worked by hand, and the metadata and commit checks.

#include <cstring>
#include <vector>

#include "devmodel_fixture.h"
#include "kx_checksum.h"

namespace {

using devmodel::DeviceModelTest;

void Put64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

TEST(MetaChecksum, MatchesHandWorkedValues)
{
    const char digits[] = "0123456789ABCDEF";
    // Word 0: low bits 0 equal c's, lanes 0 and 1 swap. Word 1: low bits 0 against c's 2,
    // lanes 0 and 2 swap.
    EXPECT_EQ(KX_MetaChecksum(digits, 16), 0x71730C0C73717771ULL);
    EXPECT_EQ(KX_MetaChecksum(digits, 8), 0x3736353431303332ULL);

    // Four words that walk the index rule through every lane pair:
    //  w0 x=1 y=0: lanes 1,0 -> c = 0x0004000300010002
    //  w1 x=2 y=2: lanes 1,2 -> 0x0040002000300012, c = 0x0044002300310010
    //  w2 x=0 y=0: lanes 2,3 -> 0x0300040002000100, c = 0x0344042302310110
    //  w3 x=0 y=0: lanes 3,0 -> 0x1000300020004000, c = 0x1344342322314110
    const uint64_t words[] = {0x0004000300020001ULL, 0x0040003000200012ULL, 0x0400030002000100ULL,
                              0x4000300020001000ULL};
    EXPECT_EQ(KX_MetaChecksum(words, 8), 0x0004000300010002ULL);
    EXPECT_EQ(KX_MetaChecksum(words, 16), 0x0044002300310010ULL);
    EXPECT_EQ(KX_MetaChecksum(words, 32), 0x1344342322314110ULL);
}

TEST(MetaChecksum, LengthRules)
{
    const char digits[] = "0123456789ABCDEF";
    EXPECT_EQ(KX_MetaChecksum(digits, 0), 0u);
    EXPECT_EQ(KX_MetaChecksum(digits, 7), 0u);
    // Trailing bytes of a partial word are ignored.
    EXPECT_EQ(KX_MetaChecksum(digits, 12), KX_MetaChecksum(digits, 8));

    // Zero words leave the checksum as it is: 4088 bytes with zeros past 504 equal 504.
    std::vector<uint8_t> sector(4096, 0);
    std::memcpy(sector.data() + 100, digits, 16);
    EXPECT_EQ(KX_MetaChecksum(sector.data() + 8, 4088), KX_MetaChecksum(sector.data() + 8, 504));
}

TEST(MetaChecksum, WordCounterIsSixteenBitsWide)
{
    // The stored format counts words in 16 bits: 65537 words are covered as 1 word and
    // 65536 words as none. Packets of 512 KiB or more rely on this.
    std::vector<uint64_t> words(65537, 0x1111222233334444ULL);
    words[0] = 0x3736353433323130ULL;
    EXPECT_EQ(KX_MetaChecksum(words.data(), 65537 * 8), 0x3736353431303332ULL);
    EXPECT_EQ(KX_MetaChecksum(words.data(), 65536 * 8), 0u);
    EXPECT_NE(KX_MetaChecksum(words.data(), 65535 * 8), 0u);
}

// A metadata sector of sectorBytes with the checksum over everything past offset 8.
std::vector<uint8_t> MetadataSector(uint32_t sectorBytes, uint32_t version = KX_METADATA_VERSION)
{
    std::vector<uint8_t> sector(sectorBytes, 0);
    Put64(&sector[8], KX_METADATA_SIGNATURE);
    Put32(&sector[44], version);
    Put64(&sector[64], 0x123456789ABCDEF0ULL);
    Put32(&sector[500], 0xCAFE);
    Put64(&sector[0], KX_MetaChecksum(&sector[8], sectorBytes - 8));
    return sector;
}

class MetaDataCheck : public DeviceModelTest {};

TEST_F(MetaDataCheck, GoodAndDamagedSectors)
{
    std::vector<uint8_t> sector = MetadataSector(512);
    EXPECT_EQ(KX_CheckMetaData(sector.data()), 1u);
    // A 4096-byte sector checksummed over 4088 bytes passes: the bytes past 511 are zero.
    EXPECT_EQ(KX_CheckMetaData(MetadataSector(4096).data()), 1u);

    for (uint32_t offset : {0u, 20u, 64u, 511u}) {
        std::vector<uint8_t> damaged = sector;
        damaged[offset] ^= 0x40;
        EXPECT_EQ(KX_CheckMetaData(damaged.data()), 0u) << "byte " << offset;
    }
    EXPECT_TRUE(devmodel::PrintedContaining("Checksum not match!"));
}

TEST_F(MetaDataCheck, WrongVersionOrSignatureIsRefusedBeforeTheChecksum)
{
    std::vector<uint8_t> old = MetadataSector(512, 0x20000);
    EXPECT_EQ(KX_CheckMetaData(old.data()), 0u);
    EXPECT_TRUE(devmodel::PrintedContaining("not valid metatata"));
    EXPECT_FALSE(devmodel::PrintedContaining("Checksum not match!"));

    std::vector<uint8_t> foreign = MetadataSector(512);
    foreign[8] = 'k';
    Put64(&foreign[0], KX_MetaChecksum(&foreign[8], 504));
    EXPECT_EQ(KX_CheckMetaData(foreign.data()), 0u);
}

std::vector<uint8_t> CommitSector(uint32_t packetSize)
{
    std::vector<uint8_t> sector(512, 0);
    Put32(&sector[12], packetSize);
    Put64(&sector[16], 0x42); // generation and the like
    Put64(&sector[0], KX_MetaChecksum(&sector[8], 504));
    return sector;
}

class CommitCheck : public DeviceModelTest {};

TEST_F(CommitCheck, PacketSizeBounds)
{
    struct Case {
        uint32_t Size;
        uint32_t Valid;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4096, 1}, Case{0x100000, 1},
                          Case{0x100001, 0}, Case{0xFFFFFFFF, 0}}) {
        EXPECT_EQ(KX_CheckConfigCommit(CommitSector(c.Size).data()), c.Valid) << c.Size;
    }
}

TEST_F(CommitCheck, DamageIsSilentDuringStartUpAndTracedAfter)
{
    std::vector<uint8_t> sector = CommitSector(2048);
    sector[300] = 1;
    EXPECT_EQ(KX_CheckConfigCommit(sector.data()), 0u);
    EXPECT_TRUE(devmodel::Prints.empty());

    KX_InitDone = 1;
    EXPECT_EQ(KX_CheckConfigCommit(sector.data()), 0u);
    EXPECT_TRUE(devmodel::PrintedContaining("Invalid checksum or packetsize!"));
}

} // namespace
