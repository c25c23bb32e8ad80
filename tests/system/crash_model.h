// The crash tests' model of what each block may hold, from the host's view alone: the writes as
// submitted and acknowledged, in the order the host saw those events. A write acknowledged
// before another was sent is older than it; writes in flight together may land in either order,
// and a write never acknowledged may or may not have landed, block by block. Blocks carry a
// stamp (Stamp in system_rig.h) naming their place and their write.
//
// A read sees every write acknowledged before it was sent. A power failure keeps only what was
// durable: with the members' write caches off every acknowledged write; with them on, a write
// with forced unit access once acknowledged, and any other write once a SYNCHRONIZE CACHE sent
// after its acknowledgement has completed. A write acknowledged but not yet durable may have
// landed or not, so the block holds it or a value it held before, never a third.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "array_writer.h"
#include "system_rig.h"

namespace kxsys {
namespace crashmodel {

constexpr uint64_t kNever = ~0ull;

// One write, read or flush as the host sent it: `sent` and `acked` are points of the host's own
// clock (kNever: never acknowledged, or failed).
struct Op {
  enum Type { kWrite, kRead, kFlush } type;
  uint32_t id = 0;  // writes: the stamp's round
  uint64_t lba = 0;
  uint32_t count = 0;
  uint64_t sent = 0, acked = kNever;
  uint64_t durable = kNever;  // writes: when a power failure can no longer undo it
  bool forced = false;        // writes: forced unit access
  bool failed = false;
  std::vector<uint8_t> data;
};

// A block of the model: the value it was last seen to hold (0: zeros, else a write's id) and the
// writes over it since.
struct Block {
  uint32_t base = 0;
  std::vector<const Op*> writes;
  std::string past;  // the block's earlier histories, for failure messages
};

// The values a block may hold, by the host's clock: `from` to `to` is when it was looked at (a
// read's life, or the crash). A write may be there if it was sent before `to` and no write that
// was sent after it had been acknowledged was itself settled before `from`; the block's old
// value, if no write over it was settled before `from`. For a read a write is settled once
// acknowledged; after a power failure (`crash`), once durable.
inline std::set<uint32_t> Allowed(const Block& b, uint64_t from, uint64_t to, bool crash = false) {
  auto settled = [crash](const Op* w) { return crash ? w->durable : w->acked; };
  std::set<uint32_t> out;
  bool any_settled = false;
  for (const Op* w : b.writes) any_settled |= settled(w) < from;
  if (!any_settled) out.insert(b.base);
  for (const Op* x : b.writes) {
    if (x->sent >= to) continue;
    bool superseded = false;
    if (x->acked != kNever)
      for (const Op* y : b.writes) superseded |= settled(y) < from && y->sent > x->acked;
    if (!superseded) out.insert(x->id);
  }
  return out;
}

// What may hold after a power failure at `crash`.
inline std::set<uint32_t> AllowedAfterCrash(const Block& b, uint64_t crash) {
  return Allowed(b, crash, crash, true);
}

// Records `op`'s acknowledgement at `now`. With the members' write caches on (`cached`) a plain
// write becomes durable only through a later flush: a flush makes durable every write of its
// unit acknowledged before the flush was sent.
template <typename Ops>
void Acknowledge(Ops& ops, Op& op, uint64_t now, bool cached) {
  op.acked = now;
  if (op.type == Op::kWrite && (op.forced || !cached)) op.durable = now;
  if (op.type != Op::kFlush) return;
  for (Op& w : ops)
    if (w.type == Op::kWrite && w.acked < op.sent && w.durable == kNever) w.durable = now;
}

// The host's request for `op`: a write of its stamp (kept in `op.data`), a read into `op.data`,
// or a flush.
inline host::Request RequestFor(Op& op, uint32_t block) {
  host::Request request;
  if (op.type == Op::kWrite) {
    op.data = Stamp(op.lba, op.count, block, op.id);
    host::Request write = Write10(op.lba, op.count, block, op.data.data(), nullptr);
    if (op.forced) write.cdb[1] |= 0x08;
    return write;
  }
  if (op.type == Op::kFlush) {
    request.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return request;
  }
  op.data.assign(static_cast<size_t>(op.count) * block, 0);
  request.cdb = {0x28,
                 0,
                 uint8_t(op.lba >> 24),
                 uint8_t(op.lba >> 16),
                 uint8_t(op.lba >> 8),
                 uint8_t(op.lba),
                 0,
                 uint8_t(op.count >> 8),
                 uint8_t(op.count),
                 0};
  request.flags = SRB_FLAGS_DATA_IN;
  request.data = op.data.data();
  request.length = op.count * block;
  return request;
}

// The write id a block holds by its stamp (0 for zeros); false when it is no block any write made
// for that place.
inline bool Decode(const uint8_t* data, uint64_t lba, uint32_t block, uint32_t* id) {
  if (std::all_of(data, data + block, [](uint8_t v) { return v == 0; })) return *id = 0, true;
  uint64_t at = 0;
  std::memcpy(&at, data, 8);
  std::memcpy(id, data + 8, 4);
  if (at != lba || *id == 0) return false;
  const std::vector<uint8_t> want = Stamp(lba, 1, block, *id);
  return std::equal(want.begin(), want.end(), data);
}

// The writes over a block, as the host saw them.
inline std::string History(const Block& b) {
  std::ostringstream out;
  out << " (was " << b.base << "; writes";
  for (const Op* w : b.writes) {
    out << " " << w->id << " " << w->lba << "+" << w->count << " sent " << w->sent;
    if (w->acked != kNever) out << " acked " << w->acked;
    if (w->durable != kNever && w->durable != w->acked) out << " durable " << w->durable;
    if (w->forced) out << " forced";
    if (w->failed) out << " failed";
    out << ";";
  }
  return out.str() + ")";
}

inline std::string Describe(const uint8_t* data, const std::set<uint32_t>& allowed) {
  uint64_t at = 0;
  uint32_t id = 0;
  std::memcpy(&at, data, 8);
  std::memcpy(&id, data + 8, 4);
  std::ostringstream out;
  out << "holds the stamp of block " << at << " write " << id << "; allowed:";
  for (uint32_t a : allowed) out << " " << a;
  return out.str();
}

// A redundant array's member images (its data areas, `member_sectors` sectors each, in member
// order) read with the machine off: per span, how many sectors disagree (mirror copies that
// differ, parity members that do not XOR to zero) and the first of them (kNever: none).
struct SpanDisagreement {
  uint64_t bad = 0, first = kNever;
};
inline std::vector<SpanDisagreement> Disagreements(Level level,
                                                   const std::vector<std::vector<uint8_t>>& images,
                                                   uint64_t member_sectors, uint32_t sector) {
  // Members go span by span: mirrors of two, parity spans of half the disks.
  const size_t per_span = level == Level::Raid50   ? images.size() / 2
                          : level == Level::Raid10 ? 2
                                                   : images.size();
  std::vector<SpanDisagreement> spans;
  for (size_t span = 0; span * per_span < images.size(); ++span) {
    SpanDisagreement d;
    for (uint64_t s = 0; s < member_sectors; ++s) {
      const size_t off = static_cast<size_t>(s) * sector;
      bool wrong = false;
      if (level == Level::Raid1 || level == Level::Raid10) {
        for (size_t m = 1; m < per_span; ++m)
          wrong |= std::memcmp(images[span * per_span].data() + off,
                               images[span * per_span + m].data() + off, sector) != 0;
      } else {
        for (uint32_t i = 0; i < sector && !wrong; i += 8) {
          uint64_t x = 0;
          for (size_t m = 0; m < per_span; ++m) {
            uint64_t word;
            std::memcpy(&word, images[span * per_span + m].data() + off + i, 8);
            x ^= word;
          }
          wrong = x != 0;
        }
      }
      if (wrong && d.first == kNever) d.first = s;
      d.bad += wrong ? 1 : 0;
    }
    spans.push_back(d);
  }
  return spans;
}

}  // namespace crashmodel
}  // namespace kxsys
