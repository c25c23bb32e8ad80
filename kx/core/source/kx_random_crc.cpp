// The core's pseudo-random generator (lock handles, identities, disk signatures) and the CRC-32
// of firmware images.
#include <cstddef>
#include <cstdint>

#include "kx_hw_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"

// A seed word that still holds this value has not been seeded from the platform yet.
static const uint32_t KX_RANDOM_UNSEEDED = 12345678;

uint32_t KX_RandomSeedWord = KX_RANDOM_UNSEEDED;

// Seed material for a generator that fell to 0: the interrupt counts when there are any,
// else the clocks.
static uint32_t KX_RandomReseed(void)
{
    uint32_t a = KX_HW_InterruptClaimedCount;
    uint32_t b = KX_HW_InterruptUnclaimedCount;
    if (a != 0 && b != 0) {
        return a + b;
    }
    if (a != 0) {
        return a;
    }
    if (b != 0) {
        return b;
    }
    return KX_SecondsCount + 12345679u + KX_TimerTicks;
}

uint32_t KX_Random(void)
{
    uint32_t seed = KX_RandomSeedWord;
    if (seed == KX_RANDOM_UNSEEDED) {
        seed = KX_OsServices->RandomSeed;
    }
    if (seed == 0) {
        seed = KX_RandomReseed();
    }
    // One Park-Miller minimal standard step (multiplier 16807, modulus 2^31 - 1, Schrage
    // quotient 127773), in wrapping 32-bit arithmetic and used as it comes out.
    uint32_t x = 16807u * seed - 2147483647u * (seed / 127773u);
    if (x == 0) {
        x = KX_RandomReseed();
    }
    if (x == 0) {
        x = 0x7FFFFFFFu;
    }
    KX_RandomSeedWord = x;
    return x;
}

// The table is built by the compiler: one built on first use could be raced by two NVMe paths
// checking images at once.
struct KX_CRC32_TABLE {
    uint32_t Entry[256];
};

static constexpr KX_CRC32_TABLE KX_BuildCrc32Table(void)
{
    KX_CRC32_TABLE table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        table.Entry[i] = c;
    }
    return table;
}

static constexpr KX_CRC32_TABLE KX_Crc32Table = KX_BuildCrc32Table();
static_assert(KX_Crc32Table.Entry[1] == 0x77073096u);
static_assert(KX_Crc32Table.Entry[255] == 0x2D02EF8Du);

uint32_t KX_Crc32(const void* data, uint32_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc = KX_Crc32Table.Entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
