// A small NVMe host driver for the model's tests. It knows the NVM Express standard and the
// machine's register and memory interfaces, and nothing of the model's insides: every constant
// below is the standard's own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sim/machine.h"
#include "sim/nvme_controller.h"

namespace nvmetest {

using sim::Nanoseconds;

// Registers.
constexpr uint64_t kCap = 0x00, kVs = 0x08, kIntms = 0x0C, kIntmc = 0x10, kCc = 0x14, kCsts = 0x1C;
constexpr uint64_t kAqa = 0x24, kAsq = 0x28, kAcq = 0x30;
// CC: EN, CSS 0, MPS 0, IOSQES 6, IOCQES 4.
constexpr uint32_t kCcEnable = 0x00460001;

// Opcodes.
enum : uint8_t {
  kDeleteSq = 0x00,
  kCreateSq = 0x01,
  kGetLogPage = 0x02,
  kDeleteCq = 0x04,
  kCreateCq = 0x05,
  kIdentify = 0x06,
  kAbort = 0x08,
  kSetFeatures = 0x09,
  kGetFeatures = 0x0A,
  kAsyncEvent = 0x0C,
  kFirmwareCommit = 0x10,
  kFirmwareDownload = 0x11,
};
enum : uint8_t { kFlush = 0x00, kWrite = 0x01, kRead = 0x02, kWriteZeroes = 0x08, kDsm = 0x09 };

constexpr uint32_t kPage = 4096;

// Page-aligned host memory, mapped into the machine contiguously or page by page. On a machine
// with guest RAM (an emulator's controller) it is carved from guest RAM, contiguous.
class DmaBuffer {
 public:
  DmaBuffer(sim::Machine& machine, size_t bytes, bool contiguous = true)
      : machine_(machine), size_((bytes + kPage - 1) / kPage * kPage) {
    if (contiguous || machine.memory().guest_ram() != nullptr) {
      data_ = static_cast<uint8_t*>(machine_.memory().AllocateDma(size_));
      return;
    }
    data_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, size_));
    std::memset(data_, 0, size_);
    machine_.memory().MapPages(data_, size_);
    by_pages_ = true;
  }
  ~DmaBuffer() {
    if (!by_pages_) {
      machine_.memory().FreeDma(data_);
      return;
    }
    machine_.memory().Unmap(data_);
    std::free(data_);
  }
  DmaBuffer(const DmaBuffer&) = delete;
  DmaBuffer& operator=(const DmaBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  uint64_t phys(size_t offset = 0) const { return machine_.memory().PhysicalOf(data_ + offset); }

 private:
  sim::Machine& machine_;
  size_t size_;
  uint8_t* data_;
  bool by_pages_ = false;
};

struct Sqe {
  uint8_t b[64] = {};
  Sqe(uint8_t opcode, uint32_t nsid = 0) {
    b[0] = opcode;
    Set(1, nsid);
  }
  void Set(int dword, uint32_t v) { std::memcpy(b + 4 * dword, &v, 4); }
  void Set64(int dword, uint64_t v) { std::memcpy(b + 4 * dword, &v, 8); }
  void Cid(uint16_t cid) { std::memcpy(b + 2, &cid, 2); }
  void Prp(uint64_t prp1, uint64_t prp2 = 0) {
    Set64(6, prp1);
    Set64(8, prp2);
  }
};

struct Cqe {
  uint32_t dw0 = 0;
  uint16_t sqhd = 0, sqid = 0, cid = 0;
  uint16_t status = 0;  // status field without the phase: SC 7:0, SCT 10:8, DNR 14
  uint8_t sc() const { return status & 0xFF; }
  uint8_t sct() const { return (status >> 8) & 7; }
  bool dnr() const { return (status >> 14) & 1; }
  bool ok() const { return status == 0; }
};

// Interrupts as the machine would deliver them: counts of messages per vector.
class RecordingSink : public sim::InterruptSink {
 public:
  void SetLevel(sim::PciFunction*, bool) override {}
  void SignalMessage(sim::PciFunction*, uint32_t message) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++messages_[message];
  }
  uint32_t Messages(uint32_t vector) {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_[vector];
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, uint32_t> messages_;
};

class Driver {
 public:
  struct Queue {
    uint16_t id = 0;
    uint32_t entries = 0;
    std::unique_ptr<DmaBuffer> sq, cq;
    uint32_t tail = 0, head = 0;
    bool phase = true;
    uint16_t next_cid = 0;
    std::vector<Cqe> stash;  // completions that arrived while waiting for another command
  };

  Driver(sim::Machine& machine, sim::PciFunction& controller)
      : machine_(machine), ctrl_(controller) {
    stride_ = 4u << ((Read64(kCap) >> 32) & 0xF);
  }

  sim::Machine& machine() { return machine_; }
  uint32_t Read32(uint64_t offset) { return static_cast<uint32_t>(ctrl_.MmioRead(0, offset, 4)); }
  uint64_t Read64(uint64_t offset) { return ctrl_.MmioRead(0, offset, 8); }
  void Write32(uint64_t offset, uint32_t v) { ctrl_.MmioWrite(0, offset, 4, v); }
  void Write64(uint64_t offset, uint64_t v) { ctrl_.MmioWrite(0, offset, 8, v); }
  uint64_t SqDoorbell(uint16_t qid) const { return 0x1000 + 2ull * qid * stride_; }
  uint64_t CqDoorbell(uint16_t qid) const { return 0x1000 + (2ull * qid + 1) * stride_; }

  // Polls CSTS.RDY for up to CAP.TO, as a driver must.
  bool WaitReady(bool want) {
    Nanoseconds limit = ((Read64(kCap) >> 24) & 0xFF) * 500'000'000ull;
    Nanoseconds deadline = machine_.events().Now() + limit;
    for (;;) {
      uint32_t csts = Read32(kCsts);
      if (csts == 0xFFFFFFFF) return false;
      if (((csts & 1) != 0) == want) return true;
      if (machine_.events().Now() >= deadline) return false;
      machine_.events().RunUntil(machine_.events().Now() + 1'000'000);
    }
  }

  bool Disable() {
    if (Read32(kCc) & 1) Write32(kCc, Read32(kCc) & ~1u);
    queues_.clear();
    return WaitReady(false);
  }

  bool Enable(uint32_t admin_entries = 32, bool split_writes = true) {
    if (!Disable()) return false;
    Queue& admin = queues_[0];
    admin.id = 0;
    admin.entries = admin_entries;
    admin.sq = std::make_unique<DmaBuffer>(machine_, admin_entries * 64);
    admin.cq = std::make_unique<DmaBuffer>(machine_, admin_entries * 16);
    Write32(kAqa, (admin_entries - 1) << 16 | (admin_entries - 1));
    if (split_writes) {
      Write32(kAsq, static_cast<uint32_t>(admin.sq->phys()));
      Write32(kAsq + 4, static_cast<uint32_t>(admin.sq->phys() >> 32));
      Write32(kAcq, static_cast<uint32_t>(admin.cq->phys()));
      Write32(kAcq + 4, static_cast<uint32_t>(admin.cq->phys() >> 32));
    } else {
      Write64(kAsq, admin.sq->phys());
      Write64(kAcq, admin.cq->phys());
    }
    Write32(kCc, kCcEnable);
    return WaitReady(true);
  }

  Queue* queue(uint16_t qid) {
    auto it = queues_.find(qid);
    return it == queues_.end() ? nullptr : &it->second;
  }

  // Places a command in the queue and rings the doorbell; returns its CID.
  uint16_t Submit(uint16_t qid, Sqe sqe) {
    Queue& q = queues_.at(qid);
    uint16_t cid = q.next_cid++;
    sqe.Cid(cid);
    std::memcpy(q.sq->data() + 64 * q.tail, sqe.b, 64);
    q.tail = (q.tail + 1) % q.entries;
    Write32(SqDoorbell(qid), q.tail);
    return cid;
  }

  // Takes the next completion of a queue, if one is posted, and releases its slot.
  std::optional<Cqe> Poll(uint16_t qid, bool release = true) {
    Queue& q = queues_.at(qid);
    uint8_t raw[16];
    // Read through the machine's map so that a completion posted by another thread is seen
    // under the same lock it was written with.
    machine_.memory().Read(q.cq->phys(16 * q.head), raw, 16, "driver");
    uint32_t dw2, dw3;
    std::memcpy(&dw2, raw + 8, 4);
    std::memcpy(&dw3, raw + 12, 4);
    if (((dw3 >> 16) & 1) != (q.phase ? 1u : 0u)) return std::nullopt;
    Cqe c;
    std::memcpy(&c.dw0, raw, 4);
    c.sqhd = dw2 & 0xFFFF;
    c.sqid = dw2 >> 16;
    c.cid = dw3 & 0xFFFF;
    c.status = static_cast<uint16_t>(dw3 >> 17);
    q.head = (q.head + 1) % q.entries;
    if (q.head == 0) q.phase = !q.phase;
    if (release) Write32(CqDoorbell(qid), q.head);
    return c;
  }

  // Runs the machine until a completion arrives on the queue, or nothing due within `budget`
  // of virtual time could bring one.
  std::optional<Cqe> Wait(uint16_t qid, Nanoseconds budget = 1'000'000'000,
                          bool concurrent = false) {
    Queue& q = queues_.at(qid);
    if (!q.stash.empty()) {
      Cqe c = q.stash.front();
      q.stash.erase(q.stash.begin());
      return c;
    }
    sim::EventQueue& events = machine_.events();
    Nanoseconds deadline = events.Now() + budget;
    for (int spins = 0; spins < 2'000'000; ++spins) {
      if (auto c = Poll(qid)) return c;
      if (!events.Empty() && events.NextTime() <= deadline) {
        events.RunNext();
        continue;
      }
      if (!concurrent && !concurrent_) {
        events.RunUntil(deadline);
        return Poll(qid);
      }
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  // Submits and waits for that command's completion; others that arrive first are kept for
  // the next Wait.
  std::optional<Cqe> Run(uint16_t qid, const Sqe& sqe, Nanoseconds budget = 1'000'000'000,
                         bool concurrent = false) {
    uint16_t cid = Submit(qid, sqe);
    std::vector<Cqe> others;
    std::optional<Cqe> mine;
    while (auto c = Wait(qid, budget, concurrent)) {
      if (c->cid == cid) {
        mine = c;
        break;
      }
      others.push_back(*c);
    }
    Queue& q = queues_.at(qid);
    q.stash.insert(q.stash.begin(), others.begin(), others.end());
    return mine;
  }
  Cqe Admin(const Sqe& sqe) {
    auto c = Run(0, sqe);
    return c ? *c : Cqe{0, 0, 0, 0xFFFF, 0xFFFF};
  }

  Cqe Identify(uint8_t cns, uint32_t nsid, DmaBuffer& out) {
    Sqe s(kIdentify, nsid);
    s.Prp(out.phys());
    s.Set(10, cns);
    return Admin(s);
  }
  Cqe SetFeatures(uint8_t fid, uint32_t cdw11, uint32_t nsid = 0) {
    Sqe s(kSetFeatures, nsid);
    s.Set(10, fid);
    s.Set(11, cdw11);
    return Admin(s);
  }
  Cqe GetFeatures(uint8_t fid, uint32_t nsid = 0, DmaBuffer* data = nullptr, uint32_t cdw11 = 0) {
    Sqe s(kGetFeatures, nsid);
    s.Set(10, fid);
    s.Set(11, cdw11);
    if (data) s.Prp(data->phys());
    return Admin(s);
  }
  Cqe GetLogPage(uint8_t lid, uint32_t nsid, DmaBuffer& out, uint32_t bytes, bool retain = false) {
    Sqe s(kGetLogPage, nsid);
    s.Prp(out.phys(), bytes > kPage ? out.phys(kPage) : 0);
    s.Set(10, lid | (retain ? 1u << 15 : 0u) | ((bytes / 4 - 1) << 16));
    return Admin(s);
  }

  // Creates an I/O queue pair whose CQ signals `vector`.
  Cqe CreateQueuePair(uint16_t qid, uint32_t entries, uint16_t vector, bool interrupts = true) {
    Queue& q = queues_[qid];
    q = Queue{};
    q.id = qid;
    q.entries = entries;
    q.sq = std::make_unique<DmaBuffer>(machine_, entries * 64);
    q.cq = std::make_unique<DmaBuffer>(machine_, entries * 16);
    Sqe cq(kCreateCq);
    cq.Prp(q.cq->phys());
    cq.Set(10, (entries - 1) << 16 | qid);
    cq.Set(11, static_cast<uint32_t>(vector) << 16 | (interrupts ? 2u : 0u) | 1u);
    Cqe c = Admin(cq);
    if (!c.ok()) {
      queues_.erase(qid);
      return c;
    }
    Sqe sq(kCreateSq);
    sq.Prp(q.sq->phys());
    sq.Set(10, (entries - 1) << 16 | qid);
    sq.Set(11, static_cast<uint32_t>(qid) << 16 | 1u);
    c = Admin(sq);
    if (!c.ok()) queues_.erase(qid);
    return c;
  }
  Cqe DeleteQueuePair(uint16_t qid) {
    Sqe sq(kDeleteSq);
    sq.Set(10, qid);
    Cqe c = Admin(sq);
    if (!c.ok()) return c;
    Sqe cq(kDeleteCq);
    cq.Set(10, qid);
    c = Admin(cq);
    queues_.erase(qid);
    return c;
  }

  // PRP1/PRP2 for a host buffer, with a PRP list (chained across list pages) when the buffer
  // spans more than two pages. Each page's physical address is looked up, so a buffer mapped
  // page by page is described correctly.
  struct Prps {
    uint64_t prp1 = 0, prp2 = 0;
    std::vector<std::unique_ptr<DmaBuffer>> lists;
  };
  Prps BuildPrps(const uint8_t* host, uint64_t length) {
    Prps p;
    sim::PhysicalMemory& memory = machine_.memory();
    p.prp1 = memory.PhysicalOf(host);
    uint64_t first = std::min<uint64_t>(length, kPage - reinterpret_cast<uintptr_t>(host) % kPage);
    std::vector<uint64_t> pages;
    for (uint64_t at = first; at < length; at += kPage)
      pages.push_back(memory.PhysicalOf(host + at));
    if (pages.size() == 1) p.prp2 = pages[0];
    if (pages.size() <= 1) return p;
    size_t done = 0;
    uint64_t* link = &p.prp2;
    while (done < pages.size()) {
      p.lists.push_back(std::make_unique<DmaBuffer>(machine_, kPage));
      auto* entries = reinterpret_cast<uint64_t*>(p.lists.back()->data());
      *link = p.lists.back()->phys();
      size_t left = pages.size() - done;
      size_t here = left <= 512 ? left : 511;
      for (size_t i = 0; i < here; ++i) entries[i] = pages[done + i];
      done += here;
      link = &entries[511];
    }
    return p;
  }

  std::optional<Cqe> Io(uint16_t qid, uint8_t opcode, uint32_t nsid, uint64_t slba, uint32_t blocks,
                        const uint8_t* host, uint64_t length, Nanoseconds budget = 1'000'000'000,
                        bool concurrent = false) {
    Prps p = BuildPrps(host, length);
    Sqe s(opcode, nsid);
    s.Prp(p.prp1, p.prp2);
    s.Set64(10, slba);
    s.Set(12, blocks - 1);
    return Run(qid, s, budget, concurrent);
  }

  // MSI-X: finds the capability, programs and unmasks `vectors` entries, and enables it.
  void EnableMsix(uint32_t vectors) {
    uint32_t cap = ctrl_.ConfigRead(0x34, 1);
    while (cap != 0 && (ctrl_.ConfigRead(cap, 1)) != 0x11) cap = ctrl_.ConfigRead(cap + 1, 1);
    msix_cap_ = cap;
    uint32_t table = ctrl_.ConfigRead(cap + 4, 4);
    uint32_t bar = table & 7;
    uint64_t base = table & ~7u;
    for (uint32_t v = 0; v < vectors; ++v) {
      ctrl_.MmioWrite(bar, base + 16 * v + 0, 4, 0xFEE00000u);
      ctrl_.MmioWrite(bar, base + 16 * v + 4, 4, 0);
      ctrl_.MmioWrite(bar, base + 16 * v + 8, 4, 0x40 + v);
      ctrl_.MmioWrite(bar, base + 16 * v + 12, 4, 0);  // unmask
    }
    uint32_t control = ctrl_.ConfigRead(cap + 2, 2);
    ctrl_.ConfigWrite(cap + 2, 2, control | 0x8000);
  }
  uint32_t msix_cap() const { return msix_cap_; }
  // Other threads run the machine too: waits spin instead of jumping the clock.
  void SetConcurrent(bool on) { concurrent_ = on; }

 private:
  sim::Machine& machine_;
  sim::PciFunction& ctrl_;
  uint32_t stride_ = 4;
  uint32_t msix_cap_ = 0;
  bool concurrent_ = false;
  std::map<uint16_t, Queue> queues_;
};

}  // namespace nvmetest
