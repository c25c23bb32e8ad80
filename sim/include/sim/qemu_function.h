// A PCI function served by an emulator process (QEMU) over its test protocol: configuration
// space, BARs and register accesses go to the emulator's own AHCI or NVMe device model, whose
// DMA reaches the machine's guest RAM (sim/guest_ram.h). This is a second, independent
// implementation of the standards behind the same slot as our own models.
//
// The emulator runs with its processor stopped: no guest code runs, only the device models.
// It dies with this process (parent-death signal) and when the function goes.
//
// Our view of the function differs from the emulator's in a few places, each kept small:
//  - the PCI ids can be overlaid (the emulator's own are 8086:2922 and 1b36:0010);
//  - the BAR registers are ours: the emulator's BARs sit at fixed addresses we assign, and
//    the driver sees and sizes BAR registers as on any function;
//  - MSI and MSI-X messages are pointed at mailboxes in guest RAM, which are polled: the
//    driver sees the address and data it wrote; INTx comes from the emulator's IOAPIC lines;
//  - configuration space past 256 bytes reads zero (it is reached through 0xCF8/0xCFC only).
// The machine's clock runs in wall-clock mode once such a function is plugged in: the
// emulator answers in real time. Such machines run deterministic (one-processor) mode only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {

struct QemuDriveConfig {
  std::string image;      // raw image file
  uint32_t sector = 512;  // logical block size (NVMe namespaces; SATA disks are 512)
  std::string model;      // SATA model string (empty: the emulator's)
  std::string serial;     // SATA serial (empty: the emulator's)
  // Errors the emulator's block layer injects (its blkdebug driver): each access of the given
  // kind that touches `sector` (in 512-byte units) fails with `error` (an errno).
  struct Fault {
    bool write = false;
    uint64_t sector = 0;
    bool once = false;
    int error = 5;  // EIO
  };
  std::vector<Fault> faults;
};

struct QemuConfig {
  enum class Kind { kAhci, kNvme };
  Kind kind = Kind::kAhci;
  std::vector<QemuDriveConfig> drives;  // AHCI: port 0, 1, ... (six at most); NVMe: nsid 1, 2, ...
  std::string serial = "KXQEMU0001";    // NVMe controller serial
  // Ids shown in place of the emulator's own; 0 keeps the emulator's.
  uint16_t vendor = 0, device = 0, subsystem_vendor = 0, subsystem = 0;
  // Guest RAM made for the machine when it has none yet.
  uint64_t guest_ram = 64ull << 20;
  // The emulator program; empty: $KX_QEMU, else qemu-system-x86_64 on the PATH.
  std::string program;
  // How long to wait for the emulator to answer at start (real time).
  uint32_t start_timeout_ms = 10'000;
};

class QemuFunction : public PciFunction {
 public:
  // Starts the emulator with the controller and its drives, over the machine's guest RAM
  // (made now, at config.guest_ram bytes, if the machine has none). Null, with a message that
  // says what failed and what the emulator printed, when it cannot start.
  static std::shared_ptr<QemuFunction> Start(Machine& machine, const QemuConfig& config,
                                             std::string* error);
  ~QemuFunction() override;

  uint32_t ConfigRead(uint32_t offset, uint32_t width) override;
  void ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) override;
  uint64_t MmioRead(uint32_t bar, uint64_t offset, uint32_t width) override;
  void MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) override;
  void PowerLoss() override;

  // Hot removal through the emulator's own unplug: the function is gone from its bus
  // afterwards, and reads all ones. False when the emulator refused.
  bool HotRemove(std::string* error = nullptr);
  // Whether the emulator process still runs.
  bool Alive() const;
  // Register and configuration accesses so far, and their total real time.
  uint64_t Accesses() const;
  double AccessMicroseconds() const;
  // Takes in what the emulator signalled (messages in their mailboxes, INTx lines). The
  // machine does this on its own every few tens of microseconds.
  void Poll();

  struct Impl;

 protected:
  void Plugged() override;

 private:
  explicit QemuFunction(std::string name);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
