// A small AHCI driver for the model tests. It knows the AHCI 1.3 and ATA standards only (its
// register offsets and bits are its own, not the model's), drives the registers through the
// PCI function directly and runs the machine's event queue while it waits.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/bytes.h"
#include "sim/machine.h"

namespace ahci_test {

// Generic host control.
constexpr uint32_t CAP = 0x00, GHC = 0x04, IS = 0x08, PI = 0x0C, VS = 0x10, CCC_CTL = 0x14,
                   EM_LOC = 0x1C, EM_CTL = 0x20;
constexpr uint32_t GHC_HR = 1u << 0, GHC_IE = 1u << 1, GHC_AE = 1u << 31;
// Port registers.
constexpr uint32_t PxCLB = 0x00, PxCLBU = 0x04, PxFB = 0x08, PxFBU = 0x0C, PxIS = 0x10, PxIE = 0x14,
                   PxCMD = 0x18, PxTFD = 0x20, PxSIG = 0x24, PxSSTS = 0x28, PxSCTL = 0x2C,
                   PxSERR = 0x30, PxSACT = 0x34, PxCI = 0x38;
constexpr uint32_t CMD_ST = 1u << 0, CMD_SUD = 1u << 1, CMD_CLO = 1u << 3, CMD_FRE = 1u << 4,
                   CMD_FR = 1u << 14, CMD_CR = 1u << 15, CMD_ALPE = 1u << 26, CMD_ASP = 1u << 27;
constexpr uint32_t IS_DHRS = 1u << 0, IS_PSS = 1u << 1, IS_SDBS = 1u << 3, IS_DPS = 1u << 5,
                   IS_PCS = 1u << 6, IS_PRCS = 1u << 22, IS_OFS = 1u << 24, IS_IFS = 1u << 27,
                   IS_HBFS = 1u << 29, IS_TFES = 1u << 30, IS_INFS = 1u << 26, IS_HBDS = 1u << 28;
constexpr uint32_t SERR_DIAG_N = 1u << 16, SERR_DIAG_X = 1u << 26;
constexpr uint32_t TFD_ERR = 0x01, TFD_DRQ = 0x08, TFD_BSY = 0x80;
constexpr uint32_t kAbar = 5;

constexpr sim::Nanoseconds kMs = 1'000'000;
constexpr sim::Nanoseconds kSecond = 1'000'000'000;

// Page-aligned test memory mapped for DMA, either physically contiguous or page by page. On a
// machine with guest RAM (an emulator's controller) it is carved from guest RAM, contiguous.
class DmaMemory {
 public:
  DmaMemory(sim::Machine& machine, size_t bytes, bool by_pages = false)
      : machine_(machine), size_((bytes + 4095) / 4096 * 4096) {
    if (machine.memory().guest_ram() != nullptr || !by_pages) {
      host_ = static_cast<uint8_t*>(machine.memory().AllocateDma(size_));
      phys_ = machine.memory().PhysicalOf(host_);
      return;
    }
    host_ = static_cast<uint8_t*>(std::aligned_alloc(4096, size_));
    std::memset(host_, 0, size_);
    phys_ = machine.memory().MapPages(host_, size_);
    by_pages_ = true;
  }
  ~DmaMemory() {
    if (!by_pages_) {
      machine_.memory().FreeDma(host_);
      return;
    }
    machine_.memory().Unmap(host_);
    std::free(host_);
  }
  DmaMemory(const DmaMemory&) = delete;
  DmaMemory& operator=(const DmaMemory&) = delete;

  uint8_t* host() { return host_; }
  size_t size() const { return size_; }
  // Physical address of byte `offset` (pages mapped one by one have their own addresses).
  uint64_t phys(size_t offset = 0) const { return machine_.memory().PhysicalOf(host_ + offset); }
  uint64_t base() const { return phys_; }

 private:
  sim::Machine& machine_;
  size_t size_;
  uint8_t* host_ = nullptr;
  uint64_t phys_ = 0;
  bool by_pages_ = false;
};

struct Prd {
  uint64_t address;
  uint32_t bytes;
  bool interrupt = false;
};

// The registers of one ATA command, as the driver puts them into a register FIS.
struct Ata {
  uint8_t command = 0;
  uint16_t features = 0;
  uint16_t count = 0;
  uint64_t lba = 0;
  uint8_t device = 0x40;
};

struct Outcome {
  bool completed = false;
  uint32_t is = 0;  // PxIS when the wait ended
  uint32_t tfd = 0;
  uint32_t prdbc = 0;
};

class TestDriver {
 public:
  static constexpr uint32_t kTableBytes = 0x1000;  // per slot: CFIS, ACMD and up to 248 PRDs

  TestDriver(sim::Machine& machine, sim::PciFunction& hba) : machine_(machine), hba_(hba) {}

  uint32_t Read(uint32_t offset) { return static_cast<uint32_t>(hba_.MmioRead(kAbar, offset, 4)); }
  void Write(uint32_t offset, uint32_t value) { hba_.MmioWrite(kAbar, offset, 4, value); }
  uint32_t PortRead(uint32_t p, uint32_t reg) { return Read(0x100 + 0x80 * p + reg); }
  void PortWrite(uint32_t p, uint32_t reg, uint32_t value) { Write(0x100 + 0x80 * p + reg, value); }

  sim::EventQueue& events() { return machine_.events(); }

  // Runs the machine until `done` holds or `timeout` of virtual time has passed.
  bool RunUntil(const std::function<bool()>& done, sim::Nanoseconds timeout = kSecond) {
    sim::EventQueue& ev = machine_.events();
    // An outside emulator answers in real time, and a loaded machine stretches that time: its
    // budgets are ten times the model's.
    const sim::Nanoseconds deadline = ev.Now() + (ev.WallClock() ? 10 * timeout : timeout);
    while (!done()) {
      if (ev.Empty() || ev.NextTime() > deadline) {
        ev.RunUntil(deadline);
        return done();
      }
      ev.RunNext();
    }
    return true;
  }
  void Run(sim::Nanoseconds time) { machine_.events().RunUntil(machine_.events().Now() + time); }

  // HBA reset, then AHCI mode.
  void ResetHba() {
    Write(GHC, GHC_HR);
    ASSERT_TRUE(RunUntil([&] { return (Read(GHC) & GHC_HR) == 0; }));
    Write(GHC, GHC_AE);
  }

  // Stops both engines and waits for CR and FR to clear.
  void StopPort(uint32_t p) {
    PortWrite(p, PxCMD, PortRead(p, PxCMD) & ~CMD_ST);
    ASSERT_TRUE(RunUntil([&] { return (PortRead(p, PxCMD) & CMD_CR) == 0; }, 500 * kMs));
    PortWrite(p, PxCMD, PortRead(p, PxCMD) & ~CMD_FRE);
    ASSERT_TRUE(RunUntil([&] { return (PortRead(p, PxCMD) & CMD_FR) == 0; }, 500 * kMs));
  }

  // Port bring-up: engines stopped, command list and FIS area programmed, COMRESET, link,
  // errors cleared, FIS receive on, the device's signature, then the command engine.
  bool PortUp(uint32_t p) {
    StopPort(p);
    Port& port = PortMemory(p);
    PortWrite(p, PxCLB, static_cast<uint32_t>(port.list->base()));
    PortWrite(p, PxCLBU, static_cast<uint32_t>(port.list->base() >> 32));
    PortWrite(p, PxFB, static_cast<uint32_t>(port.fis->base()));
    PortWrite(p, PxFBU, static_cast<uint32_t>(port.fis->base() >> 32));
    Comreset(p);
    if (!RunUntil([&] { return (PortRead(p, PxSSTS) & 0xF) == 3; }, 100 * kMs)) return false;
    PortWrite(p, PxSERR, 0xFFFFFFFF);
    PortWrite(p, PxCMD, PortRead(p, PxCMD) | CMD_FRE);
    if (!RunUntil([&] { return (PortRead(p, PxTFD) & (TFD_BSY | TFD_DRQ)) == 0; }, 5 * kSecond)) {
      return false;
    }
    PortWrite(p, PxIS, 0xFFFFFFFF);
    PortWrite(p, PxCMD, PortRead(p, PxCMD) | CMD_ST);
    Write(IS, 1u << p);
    return (PortRead(p, PxCMD) & CMD_CR) != 0;
  }

  void Comreset(uint32_t p) {
    PortWrite(p, PxSCTL, (PortRead(p, PxSCTL) & ~0xFu) | 1);
    Run(1 * kMs);
    PortWrite(p, PxSCTL, PortRead(p, PxSCTL) & ~0xFu);
  }

  // Builds slot `slot`: command header, register FIS and PRD table. `extra` holds more header
  // bits (A, C, R) for the tests that need them.
  void Build(uint32_t p, uint32_t slot, const Ata& ata, const std::vector<Prd>& prds, bool write,
             const uint8_t* packet = nullptr, uint32_t extra = 0) {
    std::array<uint8_t, 20> fis{};
    fis[0] = 0x27;
    fis[1] = 0x80;  // C: command
    fis[2] = ata.command;
    fis[3] = static_cast<uint8_t>(ata.features);
    fis[4] = static_cast<uint8_t>(ata.lba);
    fis[5] = static_cast<uint8_t>(ata.lba >> 8);
    fis[6] = static_cast<uint8_t>(ata.lba >> 16);
    fis[7] = ata.device;
    fis[8] = static_cast<uint8_t>(ata.lba >> 24);
    fis[9] = static_cast<uint8_t>(ata.lba >> 32);
    fis[10] = static_cast<uint8_t>(ata.lba >> 40);
    fis[11] = static_cast<uint8_t>(ata.features >> 8);
    fis[12] = static_cast<uint8_t>(ata.count);
    fis[13] = static_cast<uint8_t>(ata.count >> 8);
    BuildRaw(p, slot, fis, prds, write, packet, extra);
  }

  void BuildRaw(uint32_t p, uint32_t slot, const std::array<uint8_t, 20>& fis,
                const std::vector<Prd>& prds, bool write, const uint8_t* packet = nullptr,
                uint32_t extra = 0) {
    Port& port = PortMemory(p);
    uint8_t* table = port.tables->host() + kTableBytes * slot;
    std::memset(table, 0, kTableBytes);
    std::memcpy(table, fis.data(), fis.size());
    if (packet != nullptr) std::memcpy(table + 0x40, packet, 16);
    for (size_t i = 0; i < prds.size(); ++i) {
      uint8_t* e = table + 0x80 + 16 * i;
      sim::PutLe32(e, static_cast<uint32_t>(prds[i].address));
      sim::PutLe32(e + 4, static_cast<uint32_t>(prds[i].address >> 32));
      sim::PutLe32(e + 12, (prds[i].bytes - 1) | (prds[i].interrupt ? 1u << 31 : 0));
    }
    uint8_t* header = port.list->host() + 32 * slot;
    std::memset(header, 0, 32);
    uint32_t dw0 = 5 | (packet != nullptr ? 1u << 5 : 0) | (write ? 1u << 6 : 0) | extra |
                   static_cast<uint32_t>(prds.size()) << 16;
    sim::PutLe32(header, dw0);
    uint64_t table_phys = port.tables->base() + kTableBytes * slot;
    sim::PutLe32(header + 8, static_cast<uint32_t>(table_phys));
    sim::PutLe32(header + 12, static_cast<uint32_t>(table_phys >> 32));
  }

  // Points slot `slot`'s command table elsewhere (for the DMA fault tests).
  void SetTableAddress(uint32_t p, uint32_t slot, uint64_t address) {
    uint8_t* header = PortMemory(p).list->host() + 32 * slot;
    sim::PutLe32(header + 8, static_cast<uint32_t>(address));
    sim::PutLe32(header + 12, static_cast<uint32_t>(address >> 32));
  }

  void Issue(uint32_t p, uint32_t slots, bool queued = false) {
    if (queued) PortWrite(p, PxSACT, slots);
    PortWrite(p, PxCI, slots);
  }

  // Waits for a slot: done when its PxCI (or PxSACT) bit clears, failed on an error status.
  Outcome Wait(uint32_t p, uint32_t slot, bool queued = false, sim::Nanoseconds timeout = kSecond) {
    const uint32_t bit = 1u << slot;
    const uint32_t errors = IS_TFES | IS_HBFS | IS_HBDS | IS_IFS | IS_OFS;
    Outcome out;
    out.completed = RunUntil(
        [&] {
          if (PortRead(p, PxIS) & errors) return true;
          return (PortRead(p, queued ? PxSACT : PxCI) & bit) == 0;
        },
        timeout);
    out.is = PortRead(p, PxIS);
    out.tfd = PortRead(p, PxTFD);
    out.prdbc = sim::GetLe32(PortMemory(p).list->host() + 32 * slot + 4);
    if (out.is & errors) out.completed = false;
    return out;
  }

  // Builds, issues and waits for one non-queued command.
  Outcome Exec(uint32_t p, uint32_t slot, const Ata& ata, const std::vector<Prd>& prds, bool write,
               const uint8_t* packet = nullptr) {
    PortWrite(p, PxIS, 0xFFFFFFFF);
    Build(p, slot, ata, prds, write, packet);
    Issue(p, 1u << slot);
    return Wait(p, slot);
  }

  // Error recovery after a failed command: stop the engine, clear the errors, start again.
  void RestartAfterError(uint32_t p) {
    PortWrite(p, PxCMD, PortRead(p, PxCMD) & ~CMD_ST);
    ASSERT_TRUE(RunUntil([&] { return (PortRead(p, PxCMD) & CMD_CR) == 0; }));
    PortWrite(p, PxSERR, 0xFFFFFFFF);
    PortWrite(p, PxIS, 0xFFFFFFFF);
    Write(IS, 1u << p);
    PortWrite(p, PxCMD, PortRead(p, PxCMD) | CMD_ST);
  }

  // The port's data buffer for internal commands (IDENTIFY, logs, SMART): 64 KiB.
  DmaMemory& Scratch(uint32_t p) { return *PortMemory(p).scratch; }
  std::vector<Prd> ScratchPrd(uint32_t p, uint32_t bytes) {
    std::memset(Scratch(p).host(), 0, Scratch(p).size());
    return {{Scratch(p).base(), bytes}};
  }
  // The received-FIS area.
  const uint8_t* Fis(uint32_t p) { return PortMemory(p).fis->host(); }

  // IDENTIFY (PACKET) DEVICE into a word array; empty when it failed.
  std::vector<uint16_t> Identify(uint32_t p, uint8_t command = 0xEC) {
    Ata ata;
    ata.command = command;
    ata.device = command == 0xEC ? 0x40 : 0x00;
    Outcome out = Exec(p, 0, ata, ScratchPrd(p, 512), false);
    if (!out.completed) return {};
    std::vector<uint16_t> words(256);
    std::memcpy(words.data(), Scratch(p).host(), 512);
    return words;
  }

 private:
  struct Port {
    std::unique_ptr<DmaMemory> list, fis, tables, scratch;
  };
  Port& PortMemory(uint32_t p) {
    Port& port = ports_[p];
    if (!port.list) {
      port.list = std::make_unique<DmaMemory>(machine_, 1024);
      port.fis = std::make_unique<DmaMemory>(machine_, 256);
      port.tables = std::make_unique<DmaMemory>(machine_, 32 * kTableBytes);
      port.scratch = std::make_unique<DmaMemory>(machine_, 64 * 1024);
    }
    return port;
  }

  sim::Machine& machine_;
  sim::PciFunction& hba_;
  std::array<Port, 32> ports_;
};

// Decodes an IDENTIFY string (two characters per word, first in the high byte), trimmed.
inline std::string IdentifyString(const std::vector<uint16_t>& words, size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) {
    text.push_back(static_cast<char>(words[i] >> 8));
    text.push_back(static_cast<char>(words[i] & 0xFF));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// PRD entries over a buffer mapped page by page: every page is cut at `cuts` (offsets inside
// the page), so each page gives several entries.
inline std::vector<Prd> PrdsOverPages(DmaMemory& buffer, size_t bytes, std::vector<uint32_t> cuts,
                                      bool interrupt_on_last = false) {
  std::vector<Prd> prds;
  for (size_t page = 0; page * 4096 < bytes; ++page) {
    uint32_t start = 0;
    std::vector<uint32_t> ends = cuts;
    ends.push_back(4096);
    for (uint32_t end : ends) {
      size_t from = page * 4096 + start;
      if (from >= bytes) break;
      uint32_t length = static_cast<uint32_t>(std::min<size_t>(end - start, bytes - from));
      prds.push_back({buffer.phys(from), length});
      start = end;
    }
  }
  if (interrupt_on_last && !prds.empty()) prds.back().interrupt = true;
  return prds;
}

// A machine with one HBA plugged in and the test driver on it.
struct Rig {
  explicit Rig(sim::AhciHbaConfig config = {}, uint64_t seed = 1) : machine(1, seed) {
    hba = std::make_shared<sim::AhciHba>(std::move(config));
    machine.Plug(hba);
    driver = std::make_unique<TestDriver>(machine, *hba);
  }
  sim::Machine machine;
  std::shared_ptr<sim::AhciHba> hba;
  std::unique_ptr<TestDriver> driver;
};

inline std::shared_ptr<sim::SataDisk> MakeDisk(sim::SataDiskConfig config = {},
                                               uint64_t bytes = 64ull << 20) {
  return std::make_shared<sim::SataDisk>(std::move(config),
                                         std::make_shared<sim::MemoryStore>(bytes));
}

// Deterministic bytes for a sector pattern.
inline void Fill(uint8_t* data, size_t bytes, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(x >> 16);
  }
}

}  // namespace ahci_test
