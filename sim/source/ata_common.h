// Helpers shared by the ATA device models (private to sim/source).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim::ata_common {

// IDENTIFY strings: blank-padded, two characters per word with the first in the high byte.
inline void PutString(std::array<uint16_t, 256>& words, size_t first, size_t count,
                      const std::string& text) {
  for (size_t i = 0; i < count; ++i) {
    auto at = [&](size_t k) -> uint16_t {
      return k < text.size() ? static_cast<uint8_t>(text[k]) : static_cast<uint8_t>(' ');
    };
    words[first + i] = static_cast<uint16_t>(at(2 * i) << 8 | at(2 * i + 1));
  }
}

// Word 255: signature A5h and a checksum that makes the 512 bytes sum to zero.
inline void SealIdentify(std::array<uint16_t, 256>& words) {
  words[255] = 0x00A5;
  uint8_t sum = 0;
  for (size_t i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (words[i] & 0xFF) + (words[i] >> 8));
  sum = static_cast<uint8_t>(sum + 0xA5);
  words[255] = static_cast<uint16_t>(static_cast<uint8_t>(-sum) << 8 | 0xA5);
}

inline std::array<uint8_t, 512> ToBytes(const std::array<uint16_t, 256>& words) {
  std::array<uint8_t, 512> bytes{};
  for (size_t i = 0; i < 256; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(words[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return bytes;
}

// Byte 511 of a log page or SMART structure: the 512 bytes sum to zero.
inline void SealPage(uint8_t* page) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  page[511] = static_cast<uint8_t>(-sum);
}

inline void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

inline void PutBe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

inline void PutBe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t GetBe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

inline uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

}  // namespace sim::ata_common
