#include "unit_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace kxtool {
namespace {

// Blocks of one UNMAP descriptor and descriptors of one request, within what the driver takes.
constexpr uint32_t kTrimBlocks = 65535;
constexpr size_t kTrimDescriptors = 32;

int Fail(const char* what, uint64_t lba, const host::ScsiResult& r, std::string* error) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s at block %llu: SRB status 0x%02x", what,
                static_cast<unsigned long long>(lba), r.srb_status);
  *error = text;
  return EIO;
}

}  // namespace

int UnitTransfer(host::Unit& unit, bool write, uint8_t* buffer, uint32_t count, uint64_t offset,
                 std::string* error) {
  const uint32_t block = unit.info().block_size;
  while (count != 0) {
    const uint64_t lba = offset / block;
    const uint32_t within = static_cast<uint32_t>(offset % block);
    if (within == 0 && count >= block) {
      const uint32_t blocks = count / block;
      host::ScsiResult r = write ? unit.Write(lba, blocks, buffer) : unit.Read(lba, blocks, buffer);
      if (!r.ok()) return Fail(write ? "write" : "read", lba, r, error);
      buffer += static_cast<size_t>(blocks) * block;
      offset += static_cast<uint64_t>(blocks) * block;
      count -= blocks * block;
      continue;
    }
    std::vector<uint8_t> bounce(block);
    host::ScsiResult r = unit.Read(lba, 1, bounce.data());
    if (!r.ok()) return Fail("read", lba, r, error);
    const uint32_t n = std::min(count, block - within);
    if (write) {
      std::memcpy(bounce.data() + within, buffer, n);
      r = unit.Write(lba, 1, bounce.data());
      if (!r.ok()) return Fail("write", lba, r, error);
    } else {
      std::memcpy(buffer, bounce.data() + within, n);
    }
    buffer += n;
    offset += n;
    count -= n;
  }
  return 0;
}

int UnitTrim(host::Unit& unit, uint32_t count, uint64_t offset, std::string* error) {
  const uint32_t block = unit.info().block_size;
  uint64_t first = (offset + block - 1) / block;
  const uint64_t end = (offset + count) / block;
  while (first < end) {
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
    while (first < end && ranges.size() < kTrimDescriptors) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - first, kTrimBlocks));
      ranges.emplace_back(first, n);
      first += n;
    }
    host::ScsiResult r = unit.Unmap(ranges);
    if (!r.ok()) return Fail("unmap", ranges.front().first, r, error);
  }
  return 0;
}

int UnitFlush(host::Unit& unit, std::string* error) {
  host::ScsiResult r = unit.Flush();
  return r.ok() ? 0 : Fail("flush", 0, r, error);
}

uint64_t UnitArrayId(const host::UnitInfo& info) {
  if (info.identifiers.size() < 20) return 0;
  uint64_t id = 0;
  for (int b = 7; b >= 0; --b) id = id << 8 | info.identifiers[12 + b];
  return id;
}

}  // namespace kxtool
