// The CRC-32 of IEEE 802.3 computed one bit at a time, as the polynomial defines it: the
// model the core's table-driven CRC and the records it protects are checked against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxtest {

inline uint32_t BitwiseCrc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

} // namespace kxtest
