// Scatter-gather chains for the parity engine tests: every entry in an allocation of its own
// exact size (so AddressSanitizer sees any reach past an entry), or all carved one after
// another from one allocation of the list's exact size; chained 17 entries a chunk, and read
// and written through flat positions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kx_ioc.h"

namespace parity_test {

// Where the entries of a list lie: each in an allocation of its own, or carved from one, each
// entry continuing the one before but for a 64-byte hole after every `holeEvery`-th (0: no
// holes).
struct Layout {
  bool carved = false;
  uint32_t holeEvery = 0;
};

class SgList {
 public:
  // Entries of the given lengths, filled from the seed. Each entry (or, carved, the first)
  // starts `misalign` bytes past a 64-byte boundary.
  SgList(const std::vector<uint32_t>& lengths, uint32_t seed, uint32_t misalign = 0,
         Layout layout = {})
      : lengths_(lengths) {
    std::mt19937 rng(seed);
    const size_t chunks =
        lengths.empty() ? 1 : (lengths.size() + KX_SG_CHUNK_ENTRIES - 1) / KX_SG_CHUNK_ENTRIES;
    for (size_t c = 0; c < chunks; ++c) {
      chunks_.push_back(std::make_unique<KX_SG_CHUNK>());
      std::memset(chunks_.back().get(), 0, sizeof(KX_SG_CHUNK));
      if (c > 0) chunks_[c - 1]->pNext = chunks_[c].get();
    }
    uint8_t* carved = nullptr;
    if (layout.carved) {
      size_t total = misalign;
      for (size_t i = 0; i < lengths.size(); ++i) total += lengths[i] + HoleAfter(layout, i);
      void* p = nullptr;
      if (posix_memalign(&p, 64, total == 0 ? 64 : total) != 0) std::abort();
      storage_.emplace_back(static_cast<uint8_t*>(p));
      carved = static_cast<uint8_t*>(p) + misalign;
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
      uint8_t* entry = carved;
      if (layout.carved) {
        carved += lengths[i] + HoleAfter(layout, i);
      } else {
        void* p = nullptr;
        if (posix_memalign(&p, 64, lengths[i] + misalign) != 0) std::abort();
        storage_.emplace_back(static_cast<uint8_t*>(p));
        entry = static_cast<uint8_t*>(p) + misalign;
      }
      // A cheap generator: the fill of big lists must stay quick under the sanitizers.
      uint64_t x = rng() | (uint64_t(rng()) << 32) | 1;
      for (uint32_t b = 0; b < lengths[i]; ++b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        entry[b] = static_cast<uint8_t>(x >> 24);
      }
      KX_SG_CHUNK* chunk = chunks_[i / KX_SG_CHUNK_ENTRIES].get();
      chunk->Entry[i % KX_SG_CHUNK_ENTRIES].Address = reinterpret_cast<uintptr_t>(entry);
      chunk->Entry[i % KX_SG_CHUNK_ENTRIES].Length = lengths[i];
      chunk->EntryCount = static_cast<uint8_t>(i % KX_SG_CHUNK_ENTRIES + 1);
    }
  }

  // `count` entries of `length` bytes each.
  static std::vector<uint32_t> Even(size_t count, uint32_t length) {
    return std::vector<uint32_t>(count, length);
  }

  KX_SG_CHUNK* head() { return chunks_[0].get(); }
  size_t entries() const { return lengths_.size(); }

  // Flat position of byte `offset` of entry `index`.
  size_t Position(uint32_t index, uint32_t offset) const {
    size_t position = offset;
    for (uint32_t i = 0; i < index; ++i) position += lengths_[i];
    return position;
  }
  size_t Size() const { return Position(static_cast<uint32_t>(lengths_.size()), 0); }

  uint8_t* At(size_t position) {
    for (size_t i = 0; i < lengths_.size(); ++i) {
      if (position < lengths_[i]) return Entry(i) + position;
      position -= lengths_[i];
    }
    std::abort();
  }
  std::vector<uint8_t> Read(size_t position, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    Walk(position, bytes,
         [&](uint8_t* p, size_t done, size_t n) { std::memcpy(&out[done], p, n); });
    return out;
  }
  std::vector<uint8_t> All() { return Read(0, Size()); }
  void Write(size_t position, const std::vector<uint8_t>& data) {
    Walk(position, data.size(),
         [&](uint8_t* p, size_t done, size_t n) { std::memcpy(p, &data[done], n); });
  }

  // Ends of the entries that lie inside (start, start + bytes), relative to start.
  std::vector<size_t> Boundaries(size_t start, size_t bytes) const {
    std::vector<size_t> out;
    size_t end = 0;
    for (uint32_t length : lengths_) {
      end += length;
      if (end > start && end < start + bytes) out.push_back(end - start);
    }
    return out;
  }

 private:
  static size_t HoleAfter(const Layout& layout, size_t i) {
    return layout.holeEvery != 0 && (i + 1) % layout.holeEvery == 0 ? 64 : 0;
  }
  // Calls f(address, bytes done so far, bytes in this entry) for each entry piece of the range.
  template <typename F>
  void Walk(size_t position, size_t bytes, F f) {
    size_t done = 0;
    for (size_t i = 0; i < lengths_.size() && done < bytes; ++i) {
      if (position >= lengths_[i]) {
        position -= lengths_[i];
        continue;
      }
      const size_t n = std::min<size_t>(lengths_[i] - position, bytes - done);
      f(Entry(i) + position, done, n);
      done += n;
      position = 0;
    }
    if (done < bytes) std::abort();
  }
  uint8_t* Entry(size_t i) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(
        chunks_[i / KX_SG_CHUNK_ENTRIES]->Entry[i % KX_SG_CHUNK_ENTRIES].Address));
  }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::vector<uint32_t> lengths_;
  std::vector<std::unique_ptr<KX_SG_CHUNK>> chunks_;
  std::vector<std::unique_ptr<uint8_t, Free>> storage_;
};

// Random entry lengths in 64-byte steps (whole sectors when `sectors` is set) that add up to at
// least `bytes`.
inline std::vector<uint32_t> RandomSplit(std::mt19937& rng, size_t bytes, bool sectors) {
  const uint32_t step = sectors ? 512 : 64;
  std::vector<uint32_t> lengths;
  size_t total = 0;
  while (total < bytes) {
    const uint32_t choice = rng() % 4;
    uint32_t length = 0;
    if (choice == 0) {
      length = 16384;
    } else if (choice == 1) {
      length = 4096;
    } else {
      length = step * (1 + rng() % (8192 / step));
    }
    lengths.push_back(length);
    total += length;
  }
  return lengths;
}

}  // namespace parity_test
