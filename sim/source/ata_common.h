// Helpers shared by the ATA device models (private to sim/source); byte fields are sim/bytes.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/bytes.h"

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
  for (size_t i = 0; i < 255; ++i)
    sum = static_cast<uint8_t>(sum + (words[i] & 0xFF) + (words[i] >> 8));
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

}  // namespace sim::ata_common
