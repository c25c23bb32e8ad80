// The XOR engine's result written the plain way, straight from its description: groups of up
// to 16 sources, pieces cut at every entry boundary of the lists a group walks, 64-byte blocks
// inside a piece, and a check that stops its piece at the first block that is not zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kx_ioc.h"
#include "kx_status.h"
#include "parity/sg_lists.h"

namespace parity_test {

struct XorCase {
  SgList* dest = nullptr;
  std::vector<SgList*> sources;
  uint32_t index = 0;
  uint32_t offset = 0;
  size_t bytes = 0;
  uint32_t operation = 0;
};

struct XorOutcome {
  uint32_t status = KX_STATUS_SUCCESS;
  std::vector<uint8_t> dest;  // the destination's job range afterwards
};

// a ^= b over n bytes, a word at a time where it can.
inline void XorInto(uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(a + i, &x, 8);
  }
  for (; i < n; ++i) a[i] ^= b[i];
}

inline XorOutcome ReferenceXorList(const XorCase& c) {
  XorOutcome out;
  const size_t destStart = c.dest->Position(c.index, c.offset);
  out.dest = c.dest->Read(destStart, c.bytes);
  const size_t count = c.sources.size();
  for (size_t first = 0; first < count; first += 16) {
    const size_t n = std::min<size_t>(16, count - first);
    const bool last = first + n == count;
    const bool check = last && (c.operation & KX_XOR_OP_CHECK) != 0;
    const bool fromDest = first > 0 || (c.operation & KX_XOR_OP_GENERATE) == 0;
    std::vector<std::vector<uint8_t>> src;
    std::vector<size_t> cuts = c.dest->Boundaries(destStart, c.bytes);
    for (size_t k = first; k < first + n; ++k) {
      const size_t start = c.sources[k]->Position(c.index, c.offset);
      src.push_back(c.sources[k]->Read(start, c.bytes));
      for (size_t b : c.sources[k]->Boundaries(start, c.bytes)) cuts.push_back(b);
    }
    cuts.push_back(0);
    cuts.push_back(c.bytes);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
      for (size_t pos = cuts[p]; pos < cuts[p + 1]; pos += 64) {
        const size_t block = std::min<size_t>(64, cuts[p + 1] - pos);
        uint8_t acc[64];
        if (fromDest) {
          std::memcpy(acc, &out.dest[pos], block);
        } else {
          std::memset(acc, 0, block);
        }
        for (size_t k = 0; k < n; ++k) XorInto(acc, &src[k][pos], block);
        bool zero = true;
        for (size_t i = 0; i < block; ++i) zero = zero && acc[i] == 0;
        if (check && !zero) {
          out.status = KX_STATUS_XOR_ERROR;
          break;  // the rest of the piece keeps its content
        }
        for (size_t i = 0; i < block; ++i) out.dest[pos + i] = check ? 0 : acc[i];
      }
    }
  }
  return out;
}

// Makes the destination's job range the XOR of the sources, so that a check of it passes.
inline void MakeConsistent(const XorCase& c) {
  const size_t destStart = c.dest->Position(c.index, c.offset);
  std::vector<uint8_t> parity(c.bytes, 0);
  for (SgList* s : c.sources) {
    std::vector<uint8_t> data = s->Read(s->Position(c.index, c.offset), c.bytes);
    XorInto(parity.data(), data.data(), c.bytes);
  }
  c.dest->Write(destStart, parity);
}

}  // namespace parity_test
