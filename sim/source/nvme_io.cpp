// NVMe model: the NVM command set (Read, Write, Flush, Write Zeroes, Dataset Management) and
// PRP data transfers. I/O commands run with the controller's state held shared, from the event
// that ends their latency; namespaces never change after construction and the stores guard
// themselves.
#include <algorithm>
#include <cstring>

#include "dma_access.h"
#include "nvme_defs.h"
#include "sim/nvme_controller.h"

namespace sim {

using namespace nvme;

namespace {}  // namespace

NvmeController::Namespace* NvmeController::FindNamespace(uint32_t nsid) {
  if (nsid == 0 || nsid > namespaces_.size() || !namespaces_[nsid - 1].active) return nullptr;
  return &namespaces_[nsid - 1];
}

// The first faulty LBA of the range by the controller's plan or the namespace's own.
std::optional<std::pair<uint64_t, uint16_t>> NvmeController::MediumFault(uint32_t nsid,
                                                                         uint64_t slba,
                                                                         uint64_t blocks,
                                                                         bool write) {
  auto fault = io_faults_.CheckRange(slba, blocks, write);
  auto own = ns_faults_[nsid - 1]->CheckRange(slba, blocks, write);
  if (own && (!fault || own->first < fault->first)) fault = own;
  return fault;
}

NvmeController::Outcome NvmeController::Io(const Command& command, uint16_t sqid) {
  (void)sqid;
  if (command.Fuse() != 0 || command.Psdt() != 0) return {kInvalidField};
  if (command.Opcode() == kFlush) return Flush(command);
  Namespace* ns = FindNamespace(command.Nsid());
  switch (command.Opcode()) {
    case kWrite:
    case kRead:
    case kWriteZeroes:
    case kDatasetManagement:
      if (ns == nullptr) return {kInvalidNamespace};
      break;
    default:
      return {kInvalidOpcode};
  }
  switch (command.Opcode()) {
    case kWrite:
      return ReadWrite(command, *ns, true);
    case kRead:
      return ReadWrite(command, *ns, false);
    case kWriteZeroes:
      return WriteZeroes(command, *ns);
    default:
      return DatasetManagement(command, *ns);
  }
}

// SLBA (dwords 10-11) and the 0-based block count (dword 12) of Read, Write and Write Zeroes,
// checked against the namespace. The outcome names the namespace and the LBA for the error log.
NvmeController::Outcome NvmeController::BlockRange(const Command& command, const Namespace& ns,
                                                   uint64_t* slba, uint64_t* blocks) const {
  Outcome outcome;
  outcome.nsid = static_cast<uint32_t>(&ns - namespaces_.data()) + 1;
  *slba = outcome.lba = command.Qword(10);
  *blocks = (command.Dword(12) & 0xFFFF) + 1ull;
  if (*slba >= ns.blocks || *blocks > ns.blocks - *slba) outcome.status = kLbaOutOfRange;
  return outcome;
}

NvmeController::Outcome NvmeController::ReadWrite(const Command& command, Namespace& ns,
                                                  bool write) {
  uint64_t slba = 0, blocks = 0;
  Outcome outcome = BlockRange(command, ns, &slba, &blocks);
  if (outcome.status != kSuccess) return outcome;
  const uint32_t nsid = outcome.nsid;
  uint64_t stride = ns.block_size + (ns.extended ? ns.metadata_size : 0);
  uint64_t length = blocks * stride;
  if (settings_.mdts != 0 && length > (4096ull << settings_.mpsmin) << settings_.mdts) {
    outcome.status = kInvalidField;
    return outcome;
  }
  std::vector<Segment> segments;
  outcome.status = MapPrps(command.Prp1(), command.Prp2(), length, segments);
  if (outcome.status != kSuccess) return outcome;
  bool separate = ns.metadata_size != 0 && !ns.extended;
  uint64_t metadata_length = separate ? blocks * ns.metadata_size : 0;
  if (separate && command.Mptr() % 4 != 0) {
    outcome.status = kInvalidField;
    return outcome;
  }

  if (auto fault = MediumFault(nsid, slba, blocks, write)) {
    outcome.status = fault->second != 0 ? fault->second
                     : write            ? kWriteFault
                                        : kUnrecoveredReadError;
    outcome.lba = fault->first;
    std::lock_guard<std::mutex> guard(counters_lock_);
    ++totals_.media_errors;
    ++ns_counters_[nsid - 1].media_errors;
    return outcome;
  }

  VolatileCache& store = *ns.cache;
  // Forced unit access (NVM command set 3.2.6, CDW12 bit 30): on the medium before completion.
  const bool fua = write && (command.Dword(12) & (1u << 30)) != 0;
  auto put = [&](uint64_t offset, const uint8_t* from, uint64_t bytes) {
    return fua ? store.WriteThrough(offset, from, bytes) : store.Write(offset, from, bytes);
  };
  std::vector<uint8_t> metadata(metadata_length);
  // Straight between the image and the host's pages where they all lie in mapped memory (a
  // write that is observed keeps its copy for the observer).
  std::vector<Span> spans;
  if (!ns.extended && !(write && Observing()) && HostSpans(segments, &spans)) {
    if (write && separate &&
        !machine()->memory().Read(command.Mptr(), metadata.data(), metadata_length, Name())) {
      outcome.status = kDataTransferError;
      return outcome;
    }
    DmaBegin();
    const uint64_t at = slba * ns.block_size;
    bool moved = !write ? store.ReadSpans(at, spans.data(), spans.size())
                 : fua  ? store.WriteThroughSpans(at, spans.data(), spans.size())
                        : store.WriteSpans(at, spans.data(), spans.size());
    DmaEnd();
    if (moved && separate) {
      moved = write ? ns.metadata->Write(slba * ns.metadata_size, metadata.data(), metadata_length)
                    : ns.metadata->Read(slba * ns.metadata_size, metadata.data(), metadata_length);
    }
    if (!moved) {
      outcome.status = write ? kWriteFault : kUnrecoveredReadError;
      return outcome;
    }
    if (!write && separate &&
        !machine()->memory().Write(command.Mptr(), metadata.data(), metadata_length, Name())) {
      outcome.status = kDataTransferError;
      return outcome;
    }
    CountTransfer(nsid, blocks * ns.block_size, write);
    outcome.lba = 0;
    return outcome;
  }
  std::vector<uint8_t> data(length);
  if (write) {
    if (!Transfer(segments, data.data(), false) ||
        (separate &&
         !machine()->memory().Read(command.Mptr(), metadata.data(), metadata_length, Name()))) {
      outcome.status = kDataTransferError;
      return outcome;
    }
  }
  bool stored = true;
  if (!ns.extended) {
    stored = write ? put(slba * ns.block_size, data.data(), length)
                   : store.Read(slba * ns.block_size, data.data(), length);
    if (stored && separate) {
      stored = write ? ns.metadata->Write(slba * ns.metadata_size, metadata.data(), metadata_length)
                     : ns.metadata->Read(slba * ns.metadata_size, metadata.data(), metadata_length);
    }
  } else {
    // Extended blocks: each block's data is followed by its metadata in the host buffer.
    for (uint64_t i = 0; i < blocks && stored; ++i) {
      uint8_t* at = data.data() + i * stride;
      uint64_t lba = slba + i;
      stored =
          write
              ? put(lba * ns.block_size, at, ns.block_size) &&
                    ns.metadata->Write(lba * ns.metadata_size, at + ns.block_size, ns.metadata_size)
              : store.Read(lba * ns.block_size, at, ns.block_size) &&
                    ns.metadata->Read(lba * ns.metadata_size, at + ns.block_size, ns.metadata_size);
    }
  }
  if (!stored) {
    outcome.status = write ? kWriteFault : kUnrecoveredReadError;
    return outcome;
  }
  if (write && !ns.extended && Observing()) {
    NvmeObservedCommand seen;
    seen.executed = true;
    seen.opcode = command.Opcode();
    seen.nsid = nsid;
    seen.slba = slba;
    seen.blocks = blocks;
    seen.data = data.data();
    Observe(seen);
  }
  if (!write) {
    if (!Transfer(segments, data.data(), true) ||
        (separate &&
         !machine()->memory().Write(command.Mptr(), metadata.data(), metadata_length, Name()))) {
      outcome.status = kDataTransferError;
      return outcome;
    }
  }
  CountTransfer(nsid, blocks * ns.block_size, write);
  outcome.lba = 0;
  return outcome;
}

void NvmeController::CountTransfer(uint32_t nsid, uint64_t bytes, bool write) {
  std::lock_guard<std::mutex> guard(counters_lock_);
  for (Counters* c : {&totals_, &ns_counters_[nsid - 1]}) {
    (write ? c->write_bytes : c->read_bytes) += bytes;
    ++(write ? c->write_commands : c->read_commands);
  }
}

bool NvmeController::HostSpans(const std::vector<Segment>& segments, std::vector<Span>* spans) {
  PhysicalMemory::Lookups lookups(machine()->memory());  // one look at the map for them all
  for (const Segment& segment : segments) {
    uint8_t* host = lookups.HostOf(segment.address, segment.length);
    if (host == nullptr) return false;
    if (!spans->empty() && spans->back().data + spans->back().length == host)
      spans->back().length += segment.length;
    else
      spans->push_back(Span{host, segment.length});
  }
  return true;
}

NvmeController::Outcome NvmeController::Flush(const Command& command) {
  uint32_t nsid = command.Nsid();
  std::vector<Namespace*> targets;
  if (nsid == 0xFFFFFFFF && settings_.volatile_write_cache) {
    for (uint32_t i = 1; i <= namespaces_.size(); ++i) {
      if (Namespace* ns = FindNamespace(i)) targets.push_back(ns);
    }
  } else if (Namespace* ns = FindNamespace(nsid)) {
    targets.push_back(ns);
  } else {
    return {kInvalidNamespace};
  }
  // Without a volatile cache there is nothing to write back.
  if (settings_.volatile_write_cache) {
    for (Namespace* ns : targets) {
      if (!ns->cache->Flush()) return {kInternalError};
    }
  }
  if (Observing()) {
    NvmeObservedCommand seen;
    seen.executed = true;
    seen.opcode = command.Opcode();
    seen.nsid = nsid;
    seen.blocks = 0;
    Observe(seen);
  }
  return {kSuccess};
}

NvmeController::Outcome NvmeController::WriteZeroes(const Command& command, Namespace& ns) {
  uint64_t slba = 0, blocks = 0;
  Outcome outcome = BlockRange(command, ns, &slba, &blocks);
  if (outcome.status != kSuccess) return outcome;
  if (auto fault = MediumFault(outcome.nsid, slba, blocks, true)) {
    outcome.status = fault->second != 0 ? fault->second : kWriteFault;
    outcome.lba = fault->first;
    return outcome;
  }
  BlockStore& store = *ns.cache;
  bool done = store.Discard(slba * ns.block_size, blocks * ns.block_size);
  if (done && ns.metadata)
    done = ns.metadata->Discard(slba * ns.metadata_size, blocks * ns.metadata_size);
  if (!done) {
    outcome.status = kWriteFault;
    return outcome;
  }
  outcome.lba = 0;
  return outcome;
}

NvmeController::Outcome NvmeController::DatasetManagement(const Command& command, Namespace& ns) {
  uint32_t nsid = static_cast<uint32_t>(&ns - namespaces_.data()) + 1;
  uint32_t ranges = (command.Dword(10) & 0xFF) + 1;
  bool deallocate = (command.Dword(11) & 0x4) != 0;
  std::vector<uint8_t> list(16 * ranges);
  Outcome outcome;
  outcome.nsid = nsid;
  outcome.status = FromHost(command, list.data(), list.size());
  if (outcome.status != kSuccess) return outcome;
  // Check every range before touching any, so a bad list changes nothing.
  for (uint32_t i = 0; i < ranges; ++i) {
    uint64_t count = GetLe32(list.data() + 16 * i + 4);
    uint64_t slba = GetLe64(list.data() + 16 * i + 8);
    if (slba > ns.blocks || count > ns.blocks - slba) {
      outcome.status = kLbaOutOfRange;
      outcome.lba = slba;
      return outcome;
    }
  }
  if (!deallocate) return outcome;  // the attributes alone are hints
  BlockStore& store = *ns.cache;
  for (uint32_t i = 0; i < ranges; ++i) {
    uint64_t count = GetLe32(list.data() + 16 * i + 4);
    uint64_t slba = GetLe64(list.data() + 16 * i + 8);
    if (count == 0) continue;
    // Deallocated blocks read as zeros, which also retires a medium fault a write would heal.
    MediumFault(static_cast<uint32_t>(&ns - namespaces_.data()) + 1, slba, count, true);
    bool done = store.Discard(slba * ns.block_size, count * ns.block_size);
    if (done && ns.metadata)
      done = ns.metadata->Discard(slba * ns.metadata_size, count * ns.metadata_size);
    if (!done) {
      outcome.status = kInternalError;
      return outcome;
    }
  }
  return outcome;
}

// ---- PRPs ----

uint16_t NvmeController::ReadPrpList(uint64_t list, uint64_t count,
                                     std::vector<uint64_t>& entries) {
  uint64_t page = PageSize();
  entries.clear();
  // Each list page yields at least one entry unless it only chains; a chain of such pages is
  // malformed, and the bound keeps a list that points at itself from looping.
  for (uint64_t pages = 0; entries.size() < count; ++pages) {
    if (pages > count) return kInvalidPrpOffset;
    uint64_t slots = (page - list % page) / 8;
    uint64_t wanted = count - entries.size();
    bool chain = wanted > slots;  // the page's last entry points at the next list page
    uint64_t read = chain ? slots : wanted;
    std::vector<uint8_t> raw(8 * read);
    if (!machine()->memory().Read(list, raw.data(), raw.size(), Name())) return kDataTransferError;
    uint64_t data_entries = chain ? read - 1 : read;
    for (uint64_t i = 0; i < data_entries; ++i) entries.push_back(GetLe64(raw.data() + 8 * i));
    if (chain) {
      // Like every entry inside a list, the pointer to the next list page has no offset.
      list = GetLe64(raw.data() + 8 * (read - 1));
      if (list % page != 0) return kInvalidPrpOffset;
    }
  }
  return kSuccess;
}

uint16_t NvmeController::MapPrps(uint64_t prp1, uint64_t prp2, uint64_t length,
                                 std::vector<Segment>& out) {
  out.clear();
  if (length == 0) return kSuccess;
  uint64_t page = PageSize();
  // PRP1 may start anywhere in its page, on a dword boundary.
  if (prp1 % 4 != 0) return kInvalidPrpOffset;
  uint64_t first = std::min(length, page - prp1 % page);
  out.push_back({prp1, first});
  uint64_t remaining = length - first;
  if (remaining == 0) return kSuccess;
  if (remaining <= page) {
    // PRP2 is the second data page.
    if (prp2 % page != 0) return kInvalidPrpOffset;
    out.push_back({prp2, remaining});
    return kSuccess;
  }
  // PRP2 points at a list of page-aligned entries, which may start anywhere on a qword.
  if (prp2 % 8 != 0) return kInvalidPrpOffset;
  std::vector<uint64_t> entries;
  uint16_t status = ReadPrpList(prp2, (remaining + page - 1) / page, entries);
  if (status != kSuccess) return status;
  for (uint64_t entry : entries) {
    if (entry % page != 0) return kInvalidPrpOffset;
    uint64_t piece = std::min(page, remaining);
    out.push_back({entry, piece});
    remaining -= piece;
  }
  return kSuccess;
}

bool NvmeController::Transfer(const std::vector<Segment>& segments, uint8_t* buffer, bool to_host) {
  PhysicalMemory& memory = machine()->memory();
  for (const Segment& segment : segments) {
    bool done = to_host ? memory.Write(segment.address, buffer, segment.length, Name())
                        : memory.Read(segment.address, buffer, segment.length, Name());
    if (!done) return false;
    buffer += segment.length;
  }
  return true;
}

uint16_t NvmeController::ToHost(const Command& command, const void* data, uint64_t length) {
  std::vector<Segment> segments;
  uint16_t status = MapPrps(command.Prp1(), command.Prp2(), length, segments);
  if (status != kSuccess) return status;
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + length);
  return Transfer(segments, copy.data(), true) ? kSuccess : kDataTransferError;
}

uint16_t NvmeController::FromHost(const Command& command, void* data, uint64_t length) {
  std::vector<Segment> segments;
  uint16_t status = MapPrps(command.Prp1(), command.Prp2(), length, segments);
  if (status != kSuccess) return status;
  return Transfer(segments, static_cast<uint8_t*>(data), false) ? kSuccess : kDataTransferError;
}

}  // namespace sim
