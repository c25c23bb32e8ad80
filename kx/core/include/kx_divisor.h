// Division by the small counts of an array's geometry (data columns, members, data units of a
// row) as one multiply and two shifts. The mappers divide every member I/O's address by them,
// and a 64-bit division costs tens of cycles. The method is the round-up one of Granlund and
// Montgomery ("Division by invariant integers using multiplication", 1994, figure 4.1): with
// l = ceil(log2 d) and m = floor(2^64 (2^l - d) / d) + 1, every 64-bit x gives
// x / d = (t + ((x - t) >> 1)) >> (l - 1), t the high half of m x (for d = 1, x itself).
#pragma once

#include <bit>
#include <cstdint>

struct KX_DIVISOR {
    uint64_t Magic;
    uint8_t Shift1; // 1, or 0 for d = 1
    uint8_t Shift2; // l - 1, or 0 for d = 1
};

// d from 1 to 2^32 - 1. The 96-bit dividend 2^64 (2^l - d) is divided 32 bits at a time: its
// top part is below d, so every partial quotient fits.
constexpr KX_DIVISOR KX_MakeDivisor(uint32_t d)
{
    uint32_t l = 0;
    while (l < 32 && (uint64_t(1) << l) < d) {
        l++;
    }
    const uint64_t top = (uint64_t(1) << l) - d;
    const uint64_t high = (top << 32) / d;
    const uint64_t low = (((top << 32) % d) << 32) / d;
    KX_DIVISOR divisor{};
    divisor.Magic = (high << 32) + low + 1;
    divisor.Shift1 = static_cast<uint8_t>(l != 0 ? 1 : 0);
    divisor.Shift2 = static_cast<uint8_t>(l != 0 ? l - 1 : 0);
    return divisor;
}

inline uint64_t KX_Divide(uint64_t x, const KX_DIVISOR& divisor)
{
    const uint64_t t =
        static_cast<uint64_t>((static_cast<unsigned __int128>(divisor.Magic) * x) >> 64);
    return (t + ((x - t) >> divisor.Shift1)) >> divisor.Shift2;
}

// Divisors 1 to KX_SMALL_DIVISORS, made when the driver is compiled: 256 covers the data units
// of a row up to 17 spans of 16 members (KX_DivideByCount in kx_geometry.h uses them).
constexpr uint32_t KX_SMALL_DIVISORS = 256;

struct KX_DIVISOR_TABLE {
    KX_DIVISOR Entry[KX_SMALL_DIVISORS + 1]; // entry 0 unused
};

constexpr KX_DIVISOR_TABLE KX_MakeDivisorTable()
{
    KX_DIVISOR_TABLE table{};
    for (uint32_t d = 1; d <= KX_SMALL_DIVISORS; d++) {
        table.Entry[d] = KX_MakeDivisor(d);
    }
    return table;
}

inline constexpr KX_DIVISOR_TABLE KX_SmallDivisors = KX_MakeDivisorTable();

// Quotient of a unit number by a span or member count, with the remainder in *rest. Counts
// are often powers of two, mostly small, and unit numbers fit 32 bits on every array below
// 256 TiB of 512-byte sectors: a shift, a multiply (counts up to KX_SMALL_DIVISORS) or a
// 32-bit division then serves, and only the rest pays for the 64-bit one. The count is not 0.
// The power-of-two test is spelled out: the library's form becomes a call where the processor
// is not assumed to count bits.
inline uint64_t KX_DivideByCount(uint64_t value, uint32_t count, uint32_t* rest)
{
    if ((count & (count - 1)) == 0) {
        *rest = static_cast<uint32_t>(value) & (count - 1);
        return value >> std::countr_zero(count);
    }
    if (count <= KX_SMALL_DIVISORS) {
        const uint64_t quotient = KX_Divide(value, KX_SmallDivisors.Entry[count]);
        *rest = static_cast<uint32_t>(value - quotient * count);
        return quotient;
    }
    if ((value >> 32) == 0) {
        const uint32_t small = static_cast<uint32_t>(value);
        *rest = small % count;
        return small / count;
    }
    *rest = static_cast<uint32_t>(value % count);
    return value / count;
}

inline uint64_t KX_DivideByCount(uint64_t value, uint32_t count)
{
    uint32_t rest = 0;
    return KX_DivideByCount(value, count, &rest);
}

inline uint32_t KX_RemainderByCount(uint64_t value, uint32_t count)
{
    uint32_t rest = 0;
    KX_DivideByCount(value, count, &rest);
    return rest;
}
