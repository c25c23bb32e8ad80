// The two hardware backends behind one slot: our own device models, or the emulator's (QEMU
// over its test protocol). The standards-only test drivers of tests/ahci and tests/nvme run on
// either; what the two may rightly answer differently (capabilities, versions, the error they
// report for a failed medium access) comes from a table per backend.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ahci/ahci_test_driver.h"
#include "nvme/nvme_test_driver.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/guest_ram.h"
#include "sim/machine.h"
#include "sim/nvme_controller.h"
#include "sim/qemu_function.h"

namespace backends {

using ahci_test::IS_DHRS;
using ahci_test::IS_PSS;

enum class Backend { kModel, kQemu };

inline std::string Name(Backend b) { return b == Backend::kModel ? "Model" : "Qemu"; }

// What each backend answers where the standards leave a choice.
struct AhciFacts {
  uint32_t ports;               // CAP.NP + 1
  uint32_t slots;               // CAP.NCS + 1
  uint32_t version;             // VS
  bool ahci_only;               // CAP.SAM
  uint8_t signature_status;     // PxTFD status once the device's signature arrived
  uint32_t identify_is;         // PxIS after IDENTIFY DEVICE (PIO data-in)
  uint8_t identify_end_status;  // E_Status of IDENTIFY's PIO setup FIS
  bool comreset_exchanged;      // PxSERR.DIAG.X after COMRESET
  uint8_t read_fault_error;     // error register of a read that hit a failing sector
  uint8_t write_fault_error;    // and of such a write
  uint8_t past_end_error;       // error register of a read past the last LBA
};

// Where the emulator departs from the standards, ours follows them: the signature status is
// DRDY (the emulator's 30h has bit 5, device fault, set); PIO data-in ends with the PIO setup
// FIS alone, its E_Status with DRQ clear (the emulator also sends a register FIS and leaves
// DRQ set in E_Status); COMINIT after COMRESET sets DIAG.X (AHCI 1.3 section 3.3.12); a read
// of a failing sector is UNC and a read past the end IDNF (ACS), where the emulator answers
// ABRT for every failed access.
inline const AhciFacts& Facts(Backend b) {
  static const AhciFacts model{6,    32,   0x00010300, false, 0x50, IS_PSS,
                               0x50, true, 0x40,       0x04,  0x10};
  static const AhciFacts qemu{6,    32,    0x00010000, true, 0x30, IS_PSS | IS_DHRS,
                              0x58, false, 0x04,       0x04, 0x04};
  return b == Backend::kModel ? model : qemu;
}

struct NvmeFacts {
  uint32_t version;
  uint16_t read_fault_status;   // DNR << 14 | SCT << 8 | SC of a read that hit a failing block
  uint16_t write_fault_status;  // and of such a write
};

// Both report Unrecovered Read Error and Write Fault; ours says Do Not Retry with them, the
// emulator lets the host retry (the standard leaves that to the controller).
inline const NvmeFacts& NvmeFactsOf(Backend b) {
  static const NvmeFacts model{0x00010400, 0x4281, 0x4280};
  static const NvmeFacts qemu{0x00010400, 0x0281, 0x0280};
  return b == Backend::kModel ? model : qemu;
}

// A scratch folder for images, removed with what it holds.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kx-backend-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (::mkdtemp(name.data()) != nullptr) dir_ = name.data();
  }
  ~Scratch() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // A sparse image of `bytes` bytes.
  std::string Image(const std::string& name, uint64_t bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).close();
    if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) return "";
    files_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Bytes of an image, read behind the controller's back.
inline std::vector<uint8_t> ReadImage(const std::string& path, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

inline void WriteImage(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A failing sector for both backends: a medium fault of our disk, or an injected I/O error of
// the emulator's block layer.
struct BadSector {
  uint64_t lba;
  bool write;
};

// The emulator's controller of `kind` with one drive over `image`, on which each bad sector
// fails its reads or writes with a medium error; null (with `error` set) when it did not start.
inline std::shared_ptr<sim::QemuFunction> StartQemuDrive(sim::Machine& machine,
                                                         sim::QemuConfig::Kind kind,
                                                         const std::string& image,
                                                         const std::vector<BadSector>& bad,
                                                         std::string* error) {
  sim::QemuConfig config;
  config.kind = kind;
  sim::QemuDriveConfig drive;
  drive.image = image;
  for (const BadSector& s : bad) drive.faults.push_back({s.write, s.lba, false, 5});
  config.drives.push_back(drive);
  return sim::QemuFunction::Start(machine, config, error);
}

// An AHCI controller with one SATA disk on port 0, over an image file.
struct AhciBench {
  Backend backend = Backend::kModel;
  sim::Machine machine;
  std::shared_ptr<sim::PciFunction> hba;
  std::shared_ptr<sim::SataDisk> disk;  // ours only
  std::unique_ptr<ahci_test::TestDriver> driver;
  Scratch scratch;
  std::string image;
  uint64_t sectors = 0;
  std::string error;

  bool Build(Backend b, uint64_t bytes = 64ull << 20, std::vector<BadSector> bad = {}) {
    backend = b;
    sectors = bytes / 512;
    image = scratch.Image("sata0.img", bytes);
    if (b == Backend::kModel) {
      auto model = std::make_shared<sim::AhciHba>(sim::AhciHbaConfig{});
      std::shared_ptr<sim::BlockStore> store = sim::FileStore::Open(image, bytes);
      disk = std::make_shared<sim::SataDisk>(sim::SataDiskConfig{}, store);
      for (const BadSector& s : bad) disk->faults().AddMedium({s.lba, 1, false, 0});
      model->AttachDrive(0, disk);
      hba = model;
    } else {
      hba = StartQemuDrive(machine, sim::QemuConfig::Kind::kAhci, image, bad, &error);
      if (hba == nullptr) return false;
    }
    machine.Plug(hba);
    driver = std::make_unique<ahci_test::TestDriver>(machine, *hba);
    return true;
  }
};

// An NVMe controller with one namespace of 512-byte blocks over an image file.
struct NvmeBench {
  Backend backend = Backend::kModel;
  sim::Machine machine;
  std::shared_ptr<sim::PciFunction> ctrl;
  nvmetest::RecordingSink sink;
  std::unique_ptr<nvmetest::Driver> driver;
  Scratch scratch;
  std::string image;
  uint64_t blocks = 0;
  std::string error;

  bool Build(Backend b, uint64_t bytes = 64ull << 20, std::vector<BadSector> bad = {}) {
    backend = b;
    blocks = bytes / 512;
    image = scratch.Image("nvme0.img", bytes);
    if (b == Backend::kModel) {
      sim::NvmeControllerConfig config;
      sim::NvmeNamespaceConfig ns;
      ns.store = std::shared_ptr<sim::BlockStore>(sim::FileStore::Open(image, bytes));
      config.namespaces = {ns};
      auto model = std::make_shared<sim::NvmeController>(config);
      for (const BadSector& s : bad) model->namespace_faults(1).AddMedium({s.lba, 1, false, 0});
      ctrl = model;
    } else {
      ctrl = StartQemuDrive(machine, sim::QemuConfig::Kind::kNvme, image, bad, &error);
      if (ctrl == nullptr) return false;
    }
    machine.Plug(ctrl);
    machine.SetInterruptSink(&sink);
    driver = std::make_unique<nvmetest::Driver>(machine, *ctrl);
    return true;
  }
  sim::QemuFunction* qemu() { return dynamic_cast<sim::QemuFunction*>(ctrl.get()); }
};

}  // namespace backends
