// Seeded mutator over command packets and channel reads: truncated packets, huge counts,
// offsets past the packet, wrapped sizes, chains shorter than the sectors they claim. Every
// request completes once with a status, the host buffer's guard stays intact (the harness
// checks it), and nothing is left allocated. Run it under the asan preset as well.
#include <gtest/gtest.h>

#include <random>

#include "kx_status.h"
#include "mgmt_harness.h"

namespace kxtest {
namespace {

TEST(MgmtFuzz, MalformedPacketsAlwaysEndWithAStatus)
{
    CoreFixture fx(CoreFixtureOptions{.iocs = 8, .buffers = 8});
    KX_ConfigGeneration = 7;
    fx.services.ConfigWritesEnabled = 1;
    std::mt19937 random(20261219);
    const uint32_t readCodes[] = {0x1000, 0x1001, 0x1003, 0x1004, 0x100C, 0x100D, 0x100E,
                                  0x100F, 0x100B, 0x1014, 0x1016, 0x1018, 0x1019, 0x101A,
                                  0x101C, 0x101D, 0x1015, 0x101B, 0x2000};
    for (uint32_t round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        Packet p(static_cast<int32_t>(random() % 60) - 5,
                 random() % 4 == 0 ? random() : KX_ConfigGeneration, 16 * (1 + random() % 24));
        if (random() % 8 == 0) {
            p.Put<uint32_t>(24 + 4 * (random() % 2), random() % 4);
        }
        if (p.bytes[0] == 1 || random() % 3 == 0) {
            p.bytes[0] = 1;
            p.Put<uint32_t>(32, readCodes[random() % std::size(readCodes)]);
        }
        // Huge or wrapping counts and offsets at the places the handlers read them.
        for (uint32_t offset : {32u + 8u, 32u + 24u, 36u, 52u, 56u, 60u}) {
            if (random() % 3 == 0) {
                uint32_t values[] = {
                    0, 1, 0xFFFFFFFF, 0x10000000, 4083, 4084, static_cast<uint32_t>(random())};
                p.Put<uint32_t>(offset, values[random() % std::size(values)]);
            }
        }
        // Random bytes anywhere.
        for (uint32_t i = random() % 8; i > 0; --i) {
            p.bytes[random() % p.bytes.size()] = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> sent = p.bytes;
        uint32_t sectors = p.Sectors();
        switch (random() % 5) {
        case 0: // truncated chain
            sent.resize(random() % (sent.size() + 1));
            break;
        case 1: // claims more sectors than it carries
            sectors += random() % 200;
            break;
        case 2:
            sectors = 0;
            break;
        default:
            break;
        }
        MgmtResult w = MgmtRun(fx, KX_IOC_FLAG_WRITE | (random() % 7 == 0 ? KX_IOC_FLAG_4K : 0), 0,
                               sectors, sent, 1 + random() % 4096);
        ASSERT_EQ(w.completions, 1u);
        EXPECT_NE(w.status, 0u);
        // Read some channel, registered or not, into a buffer of any size.
        uint32_t readSectors = random() % 4;
        std::vector<uint8_t> buffer(random() % (readSectors * 512 + 1), 0xEE);
        MgmtResult r = MgmtRun(fx, KX_IOC_FLAG_READ, 16 * (random() % 26), readSectors, buffer,
                               1 + random() % 700);
        ASSERT_EQ(r.completions, 1u);
        EXPECT_NE(r.status, 0u);
    }
    // The adapter resume of the last pausing command is still on the clock.
    fx.AdvanceMs(5000);
    fx.Drain();
    KX_MgmtChannelRelease();
    fx.ExpectQuiet();
}

} // namespace
} // namespace kxtest
