// The core's pseudo-random generator (lock handles, identities, disk signatures) and the CRC-32
// of firmware images, cache tag images and the dump records.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The tables are built by the compiler: ones built on first use could be raced by two NVMe
// paths checking images at once. Table k maps a byte to its CRC followed by k zero bytes, so
// that eight bytes are folded in one step of eight independent look-ups.
struct KX_CRC32_TABLES {
    uint32_t Entry[8][256];
};

static constexpr KX_CRC32_TABLES KX_BuildCrc32Tables(void)
{
    KX_CRC32_TABLES tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        tables.Entry[0][i] = c;
    }
    for (uint32_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t previous = tables.Entry[k - 1][i];
            tables.Entry[k][i] = (previous >> 8) ^ tables.Entry[0][previous & 0xFF];
        }
    }
    return tables;
}

static constexpr KX_CRC32_TABLES KX_Crc32Tables = KX_BuildCrc32Tables();
static_assert(KX_Crc32Tables.Entry[0][1] == 0x77073096u);
static_assert(KX_Crc32Tables.Entry[0][255] == 0x2D02EF8Du);
// The words are taken as the little-endian bytes they are stored as.
static_assert(std::endian::native == std::endian::little);

uint32_t KX_Crc32(const void* data, uint32_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = KX_Crc32Tables.Entry;
    uint32_t crc = 0xFFFFFFFFu;
    for (; length >= 8; length -= 8, p += 8) {
        // Two 32-bit halves: their bytes come out of the halves' low registers cheaply.
        uint32_t low;
        uint32_t high;
        std::memcpy(&low, p, sizeof(low));
        std::memcpy(&high, p + 4, sizeof(high));
        low ^= crc;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; length != 0; --length, ++p) {
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
