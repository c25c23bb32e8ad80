// The transform request as it arrives in a management packet: fields taken from their offsets,
// counts bounded by the bytes received, and a seeded mutator over packets of every length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core_fixture.h"
#include "kx_mgmt_format.h"
#include "kx_status.h"
#include "kx_task.h"

namespace enginetest {
namespace {

void Put32(std::vector<uint8_t>& p, uint32_t offset, uint32_t value)
{
    std::memcpy(p.data() + offset, &value, 4);
}

void Put64(std::vector<uint8_t>& p, uint32_t offset, uint64_t value)
{
    std::memcpy(p.data() + offset, &value, 8);
}

// A write command 8 with `members` second-list entries (disk id 0x700 + i, handle i + 1).
std::vector<uint8_t> TransformPacket(uint32_t members, uint32_t firstCount)
{
    std::vector<uint8_t> p(KX_TRANSFORM_PACKET_MEMBERS + members * 16, 0);
    Put32(p, 0, KX_CMD_TRANSFORM_DEVICE);
    Put32(p, 32, KX_LEVEL_PARITY);
    Put64(p, 36, 0xA003);
    p[44] = 3;
    p[48] = 0x11;
    p[49] = 0x22;
    Put32(p, 52, members);
    Put32(p, 56, firstCount);
    Put32(p, 60, 0x1);
    Put64(p, 64, 12345);
    Put32(p, 72, 1);
    Put32(p, 76, members);
    Put32(p, 80, 2);
    Put32(p, 84, 1);
    Put32(p, 88, 50);
    // The first list runs into the member list: only its entries inside the packet.
    for (uint32_t i = 0; i < 8 && KX_TRANSFORM_PACKET_FIRST_LIST + i * 16 + 16 <= p.size(); ++i) {
        Put64(p, KX_TRANSFORM_PACKET_FIRST_LIST + i * 16, 0x600 + i);
    }
    for (uint32_t i = 0; i < members; ++i) {
        const uint32_t at = KX_TRANSFORM_PACKET_MEMBERS + i * 16;
        Put64(p, at, 0x700 + i);
        p[at + 8] = static_cast<uint8_t>(i + 1);
        p[at + 12] = 1;
    }
    return p;
}

TEST(TransformRequest, FieldsComeFromTheirPacketOffsets)
{
    const std::vector<uint8_t> p = TransformPacket(4, 2);
    std::vector<uint8_t> room(KX_TransformRequestSize(4));
    auto* r = reinterpret_cast<KX_TRANSFORM_REQUEST*>(room.data());
    ASSERT_TRUE(KX_CopyTransformRequest(r, p.data(), static_cast<uint32_t>(p.size()), 4));
    EXPECT_EQ(r->Level, KX_LEVEL_PARITY);
    EXPECT_EQ(uint64_t{r->DeviceId}, 0xA003u);
    EXPECT_EQ(r->Device.Internal, 3u);
    EXPECT_EQ(r->Option0, 0x11u);
    EXPECT_EQ(r->Option1, 0x22u);
    EXPECT_EQ(r->MemberCount, 4u);
    EXPECT_EQ(r->FirstListCount, 2u);
    EXPECT_EQ(r->RequestFlags, 1u);
    EXPECT_EQ(uint64_t{r->SizeMiB}, 12345u);
    EXPECT_EQ(r->first_count, 1u);
    EXPECT_EQ(r->second_count, 4u);
    EXPECT_EQ(r->ProtectLevel, 2u);
    EXPECT_EQ(r->PreferredElement, 1u);
    EXPECT_EQ(r->Priority, 50u);
    EXPECT_EQ(uint64_t{r->FirstList[0].DeviceID}, 0x600u);
    EXPECT_EQ(uint64_t{r->FirstList[1].DeviceID}, 0x601u);
    EXPECT_EQ(uint64_t{r->FirstList[2].DeviceID}, 0u) << "only the first-list count is copied";
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(uint64_t{r->Members[i].DeviceID}, 0x700u + i);
        EXPECT_EQ(r->Members[i].DeviceHandle.Internal, i + 1);
        EXPECT_EQ(r->Members[i].Reserved, 0u) << "the 20-byte form's zero word";
        EXPECT_EQ(r->Members[i].Flags, 1u);
    }
}

TEST(TransformRequest, CountsBeyondTheBytesReceivedAreRefused)
{
    std::vector<uint8_t> p = TransformPacket(4, 8);
    std::vector<uint8_t> room(KX_TransformRequestSize(64));
    auto* r = reinterpret_cast<KX_TRANSFORM_REQUEST*>(room.data());
    const uint32_t whole = static_cast<uint32_t>(p.size());
    EXPECT_TRUE(KX_CopyTransformRequest(r, p.data(), whole, 64));
    EXPECT_FALSE(KX_CopyTransformRequest(r, p.data(), whole - 1, 64)) << "the last entry is short";
    EXPECT_FALSE(KX_CopyTransformRequest(r, p.data(), KX_TRANSFORM_PACKET_MEMBERS - 1, 64));
    EXPECT_FALSE(KX_CopyTransformRequest(r, p.data(), whole, 3)) << "more than the record holds";
    Put32(p, 52, 0x10000001); // 16 x the count wraps 32 bits
    EXPECT_FALSE(KX_CopyTransformRequest(r, p.data(), whole, 0xFFFFFFFF));
    EXPECT_FALSE(KX_CopyTransformRequest(r, nullptr, whole, 64));
}

// Packets of every length up to a few entries, with random bytes over the counts: the record
// is filled only when every entry it names was received, and never past what it can hold.
TEST(TransformRequest, AMutatedPacketIsReadOnlyWithinWhatArrived)
{
    std::mt19937 random(20261219);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> p = TransformPacket(random() % 6, random() % 12);
        const uint32_t mutations = random() % 6;
        for (uint32_t m = 0; m < mutations; ++m) {
            p[random() % p.size()] = static_cast<uint8_t>(random());
        }
        if (random() % 3 == 0) {
            Put32(p, 52, static_cast<uint32_t>(random()));
        }
        const uint32_t length = static_cast<uint32_t>(random() % (p.size() + 1));
        // Exactly the bytes received, so a read past them is a fault the sanitizer sees.
        std::vector<uint8_t> received(p.begin(), p.begin() + length);
        const uint32_t capacity = random() % 8;
        std::vector<uint8_t> room(KX_TransformRequestSize(capacity) + 1, 0xEE);
        auto* r = reinterpret_cast<KX_TRANSFORM_REQUEST*>(room.data());
        uint32_t count = 0;
        if (length >= 56) {
            std::memcpy(&count, p.data() + 52, 4);
        }
        const bool fits = length >= KX_TRANSFORM_PACKET_MEMBERS && count <= capacity &&
                          uint64_t{count} * 16 <= length - KX_TRANSFORM_PACKET_MEMBERS;
        EXPECT_EQ(KX_CopyTransformRequest(r, received.data(), length, capacity), fits)
            << "round " << round;
        EXPECT_EQ(room.back(), 0xEE) << "written past the record, round " << round;
    }
}

} // namespace
} // namespace enginetest
