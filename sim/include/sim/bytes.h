// Fields of byte-exact records (FISes, PRD and queue entries, identify data, log pages, SCSI
// data): little-endian as the ATA and NVMe standards lay them out, big-endian as SCSI does.
// Read and written byte by byte, so neither the host's byte order nor alignment matters.
#pragma once

#include <cstdint>

namespace sim {

inline void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
inline uint32_t GetLe32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return v;
}
inline uint64_t GetLe64(const uint8_t* at) {
  return GetLe32(at) | static_cast<uint64_t>(GetLe32(at + 4)) << 32;
}

inline void PutBe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutBe64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
inline uint32_t GetBe32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | at[i];
  return v;
}
inline uint64_t GetBe64(const uint8_t* at) {
  return static_cast<uint64_t>(GetBe32(at)) << 32 | GetBe32(at + 4);
}

}  // namespace sim
