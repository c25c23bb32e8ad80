// The machine's own controllers as device types: an AHCI HBA holding SATA disks and ATAPI
// drives, and an NVMe controller holding namespaces, made from the key=value parameters of a
// settings file (settings.h lists the keys).
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "host/devices.h"
#include "sim/ahci_hba.h"
#include "sim/atapi_drive.h"
#include "sim/nvme_controller.h"
#include "sim/qemu_function.h"

namespace host {

namespace {

// The upper bound for times that have no limit of their own.
constexpr uint64_t kAnyTime = std::numeric_limits<uint64_t>::max();
// Completions of a machine's controllers vary by up to this much from seed to seed, so that
// their order does too.
constexpr uint64_t kDefaultJitter = 2000;

// The parameters of one settings line. Every key read is remembered, so that Done can refuse
// the keys nobody asked for (a misspelt key would otherwise be ignored silently); the first
// fault found is the one reported.
class Params {
 public:
  // Only a reference to the map is kept, so the map must outlive this object. `where` prefixes the
  // error text and may be empty.
  Params(const std::map<std::string, std::string>& params, std::string where)
      : params_(params), where_(std::move(where)) {}

  // Marks the key as known even when it is absent. A call whose result is dropped therefore means
  // that the key is allowed here and is used elsewhere.
  bool Has(const std::string& key) {
    used_.insert(key);
    return params_.count(key) != 0;
  }
  std::string Get(const std::string& key, const std::string& fallback = "") {
    return Has(key) ? params_.at(key) : fallback;
  }

  // Leaves *out alone when the key is absent or its value is refused, so callers put the default
  // there first. The cast is lossless only if max fits T, which each caller must see to.
  template <typename T>
  void Number(const std::string& key, T* out, uint64_t min, uint64_t max) {
    if (!Has(key)) return;
    uint64_t n = 0;
    if (!ParseNumber(params_.at(key), &n) || n < min || n > max) {
      Fail(key + "=" + params_.at(key) + ": a number from " + std::to_string(min) + " to " +
           std::to_string(max));
      return;
    }
    *out = static_cast<T>(n);
  }

  void Switch(const std::string& key, bool* out) {
    if (Has(key) && !ParseOnOff(params_.at(key), out))
      Fail(key + "=" + params_.at(key) + ": on or off");
  }

  // Identification strings go out in fixed-size, blank-padded fields of printable ASCII.
  void Text(const std::string& key, std::string* out, size_t max_length) {
    if (!Has(key)) return;
    const std::string& text = params_.at(key);
    bool printable = true;
    // A char of 0x80 or above fails one of the two tests whether char is signed or not.
    for (char c : text) printable = printable && c >= 0x20 && c < 0x7F;
    if (!printable || text.size() > max_length) {
      Fail(key + ": printable text of at most " + std::to_string(max_length) + " characters");
      return;
    }
    *out = text;
  }

  // Only the first fault is kept, so callers can go on reading keys after an error and test once,
  // in Done.
  void Fail(const std::string& why) {
    if (fault_.empty()) fault_ = why;
  }

  // Records `why` and reports; always false.
  bool Refuse(const std::string& why, std::string* error) {
    // Recording `why` before Done matters when some keys have not been read yet: Done would
    // otherwise report one of those as unknown.
    Fail(why);
    return Done(error);
  }

  // Call this after the last key has been read, since a key not asked for by then counts as
  // unknown. Faults found while reading take precedence over unknown keys.
  bool Done(std::string* error) {
    for (const auto& [key, value] : params_) {
      if (used_.count(key) == 0) Fail("unknown key '" + key + "'");
    }
    if (fault_.empty()) return true;
    if (error != nullptr) *error = where_.empty() ? fault_ : where_ + ": " + fault_;
    return false;
  }

 private:
  const std::map<std::string, std::string>& params_;
  std::string where_;
  std::set<std::string> used_;
  std::string fault_;
};

// A serial number of its own for every drive that the settings do not name, so that no two
// drives of a machine look alike to a driver that tells them apart by serial (and by the WWN
// derived from it).
std::string DerivedSerial(const char* prefix, const std::string& controller, uint32_t unit) {
  // A 32-bit FNV-1a hash of the controller's name, so the same settings give the same serial in
  // each run.
  uint32_t hash = 2166136261u;
  for (char c : controller) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char text[24];
  // With the three-letter prefixes used here the result has 3 + 8 + 4 = 15 characters, within the
  // 20 allowed for a serial. Unit 3 ends in "0003", and the remainder keeps the unit to four
  // digits.
  std::snprintf(text, sizeof(text), "%s%08X%04u", prefix, hash, unit % 10000);
  return text;
}

// An empty result means that the drive has no image=; it must not be turned into the base folder.
std::string ImagePath(const DriveSpec& drive, const MachineSettings& settings) {
  std::string image = drive.Get("image");
  return image.empty() ? "" : settings.Path(image);
}

void SectorSize(Params& p, const std::string& key, uint32_t* out) {
  p.Number(key, out, 512, 4096);
  // The range above still lets 1000 through, so the two valid sizes are tested here. The test also
  // covers the value already in *out when the key is absent, so that default must be 512 or 4096.
  if (*out != 512 && *out != 4096) p.Fail(key + ": 512 or 4096");
}

// A template because the AHCI and NVMe configurations are separate types that share these field
// names. Keys that are absent keep the ids the configuration came with.
template <typename Config>
void PciIdentity(Params& p, Config* c) {
  p.Number("vendor", &c->vendor_id, 0, 0xFFFF);
  p.Number("device", &c->device_id, 0, 0xFFFF);
  p.Number("subsystem_vendor", &c->subsystem_vendor_id, 0, 0xFFFF);
  p.Number("subsystem", &c->subsystem_id, 0, 0xFFFF);
}

// ---- The emulator's controllers (backend=qemu) ----

// Errors the emulator's block layer injects: read_errors= and write_errors= list the drive's
// blocks (comma-separated) whose accesses fail; errors_once=on fails each only once.
void EmulatorFaults(Params& p, uint32_t sector, std::vector<sim::QemuDriveConfig::Fault>* faults) {
  bool once = false;
  p.Switch("errors_once", &once);
  for (const char* key : {"read_errors", "write_errors"}) {
    if (!p.Has(key)) continue;
    std::string list = p.Get(key);
    size_t at = 0;
    for (;;) {
      size_t comma = list.find(',', at);
      std::string item =
          list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      uint64_t block = 0;
      // The emulator counts 512-byte sectors.
      if (!ParseNumber(item, &block) || block > (~0ull >> 4) / sector) {
        p.Fail(std::string(key) + "=" + list + ": block numbers separated by commas");
        return;
      }
      sim::QemuDriveConfig::Fault fault;
      fault.write = key[0] == 'w';
      // With 4096-byte sectors block 10 becomes 10 * 8 = sector 80; with 512-byte sectors the
      // number stays the same.
      fault.sector = block * (sector / 512);
      fault.once = once;
      faults->push_back(fault);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
}

// The emulator's controller in place of ours: its own register model, its drives over image
// files. Our view shows the PCI ids of the controller it stands for (ours by default), so that
// one settings file runs on either backend.
std::shared_ptr<sim::PciFunction> MakeQemu(const ControllerSpec& spec, DeviceContext& context,
                                           sim::QemuConfig::Kind kind, uint16_t vendor,
                                           uint16_t device, uint16_t subsystem_vendor,
                                           uint16_t subsystem, std::string* error) {
  // The controller's keys are checked first, then each drive's, then the layout of the ports, and
  // only after all that is the emulator started.
  const bool ahci = kind == sim::QemuConfig::Kind::kAhci;
  sim::QemuConfig config;
  config.kind = kind;
  config.vendor = vendor;
  config.device = device;
  config.subsystem_vendor = subsystem_vendor;
  config.subsystem = subsystem;
  config.serial = DerivedSerial("KXQ", spec.name, 0);
  Params p(spec.params, "");
  // EmulatorBackend has already read this key; it is marked here so that Done does not call it
  // unknown.
  p.Has("backend");
  p.Number("vendor", &config.vendor, 0, 0xFFFF);
  p.Number("device", &config.device, 0, 0xFFFF);
  p.Number("subsystem_vendor", &config.subsystem_vendor, 0, 0xFFFF);
  p.Number("subsystem", &config.subsystem, 0, 0xFFFF);
  if (!ahci) p.Text("serial", &config.serial, 20);
  // kx carves its data memory (some 300 MiB at least) from DMA memory, all of it in guest RAM.
  uint64_t ram_mib = 512;
  p.Number("guest_ram_mib", &ram_mib, 2, 2047);
  config.guest_ram = ram_mib << 20;
  if (ahci && spec.drives.size() > 6) p.Fail("the emulator's AHCI controller has six ports");
  if (!p.Done(error)) return nullptr;
  // AHCI drives are placed by port number, so all six slots exist from the start. Namespaces
  // simply follow the order of their lines.
  std::vector<sim::QemuDriveConfig> drives(ahci ? 6 : spec.drives.size());
  uint32_t taken = 0;
  for (size_t i = 0; i < spec.drives.size(); ++i) {
    const DriveSpec& drive = spec.drives[i];
    Params dp(drive.params, (ahci ? "drive " : "namespace ") + std::to_string(i + 1) + " (line " +
                                std::to_string(drive.line) + ")");
    sim::QemuDriveConfig d;
    uint32_t at = static_cast<uint32_t>(i);
    if (ahci) {
      std::string type = dp.Get("type", "sata");
      if (type != "sata") dp.Fail("type=" + type + ": the emulator's HBA holds SATA disks here");
      // The lowest port still free: with ports 0 and 1 taken, ~taken ends in ...100 and the count
      // of trailing zeros is 2. At most six drives get this far, so the result stays below 6.
      at = static_cast<uint32_t>(__builtin_ctz(~taken));
      if (dp.Has("port")) dp.Number("port", &at, 0, 5);
      if ((taken >> at & 1) != 0) dp.Fail("port " + std::to_string(at) + " holds a drive already");
      dp.Text("model", &d.model, 40);
      dp.Text("serial", &d.serial, 20);
    } else {
      std::string type = dp.Get("type", "namespace");
      if (type != "namespace") dp.Fail("type=" + type + ": an NVMe controller holds namespaces");
      SectorSize(dp, "sector", &d.sector);
    }
    if (!dp.Has("image")) dp.Fail("the emulator's drives need image=");
    // Only marks size= as known; its value is left to OpenDriveStore, which gets the whole drive.
    dp.Has("size");
    // Must follow the reading of the sector size, which it needs to convert block numbers.
    EmulatorFaults(dp, d.sector, &d.faults);
    if (!dp.Done(error)) return nullptr;
    std::string why;
    // The store serves only to learn the size for the drive list; the emulator itself is given the
    // path of the image.
    auto store = OpenDriveStore(drive, context.settings, &why, d.sector);
    if (store == nullptr) {
      dp.Refuse(why, error);
      return nullptr;
    }
    d.image = ImagePath(drive, context.settings);
    // Namespace ids start at 1, port numbers at 0.
    context.drives.push_back({ahci ? "sata" : "namespace", ahci ? at : at + 1, d.model, d.serial,
                              "", store->Size() / d.sector, d.sector, d.image});
    drives[at] = d;
    taken |= 1u << at;
  }
  // The emulator's ports are numbered from 0 without gaps: give empty ports before the last
  // drive no drive.
  while (ahci && !drives.empty() && drives.back().image.empty()) drives.pop_back();
  for (const sim::QemuDriveConfig& d : drives) {
    if (d.image.empty()) {
      p.Refuse("the emulator's ports hold drives from port 0 on, without gaps", error);
      return nullptr;
    }
  }
  config.drives = drives;
  // Tested after the other checks, so a settings check reports the same faults as a real start, up
  // to the start of the emulator itself.
  if (context.settings.check_only) {
    // A check of the settings on a scratch machine starts no emulator: the images it would
    // open do not exist yet. Our model stands in for the function.
    if (ahci) return std::make_shared<sim::AhciHba>(sim::AhciHbaConfig{});
    return std::make_shared<sim::NvmeController>(sim::NvmeControllerConfig{});
  }
  std::string why;
  auto f = sim::QemuFunction::Start(context.machine, config, &why);
  // p.Done has already succeeded, so no earlier fault can hide this one.
  if (f == nullptr) p.Refuse(why, error);
  return f;
}

// backend=model (ours, the default) or backend=qemu.
bool EmulatorBackend(const ControllerSpec& spec, std::string* error, bool* emulator) {
  // Read straight from the spec rather than through Params, because the answer decides which set
  // of keys is valid. The makers mark the key as read afterwards.
  std::string backend = spec.Get("backend", "model");
  *emulator = backend == "qemu";
  if (backend == "model" || backend == "qemu") return true;
  *error = "backend=" + backend + ": model or qemu";
  return false;
}

// ---- AHCI ----

bool SataDrive(const DriveSpec& drive, Params& p, const ControllerSpec& spec, uint32_t port,
               DeviceContext& context, std::string* error, std::shared_ptr<sim::AtaDevice>* out) {
  sim::SataDiskConfig c;
  SectorSize(p, "sector", &c.logical_sector_size);
  if (p.Has("physical_sector")) {
    // Read only when given, and after the logical size it is compared with; otherwise the
    // configuration's own value stands.
    SectorSize(p, "physical_sector", &c.physical_sector_size);
    if (c.physical_sector_size < c.logical_sector_size)
      p.Fail("physical_sector: at least the logical sector");
  }
  // Set before the serial key is read, so that a serial in the settings replaces it.
  c.serial = DerivedSerial("KXS", spec.name, port);
  p.Text("model", &c.model, 40);
  p.Text("serial", &c.serial, 20);
  p.Text("firmware", &c.firmware, 8);
  p.Text("firmware_after_download", &c.firmware_after_download, 8);
  p.Number("ncq", &c.ncq_depth, 0, 32);
  p.Switch("write_cache", &c.write_cache_enabled);
  p.Switch("trim", &c.trim);
  p.Switch("smart", &c.smart);
  p.Number("rpm", &c.rotation_rate, 1, 0xFFFE);
  p.Number("generation", &c.sata_generation, 1, 3);
  p.Number("wwn", &c.wwn, 0, std::numeric_limits<uint64_t>::max());
  p.Number("latency", &c.command_latency, 0, kAnyTime);
  p.Number("sector_latency", &c.sector_latency, 0, kAnyTime);
  p.Number("ready_delay", &c.ready_delay, 0, kAnyTime);
  p.Has("image");
  p.Has("size");
  // Everything about the line is settled before its storage is opened, including a port fault that
  // MakeAhci recorded in p.
  if (!p.Done(error)) return false;
  std::string why;
  auto store = OpenDriveStore(drive, context.settings, &why, c.logical_sector_size);
  if (store == nullptr) return p.Refuse(why, error);
  // 48-bit LBAs address at most 2^48 sectors.
  if (store->Size() / c.logical_sector_size > (1ull << 48)) {
    // The limit in the message follows the sector size: 2^48 * 512 >> 50 is 128 PiB, and with
    // 4096-byte sectors it is 1024 PiB.
    return p.Refuse("a SATA disk holds at most 2^48 sectors (" +
                        std::to_string((1ull << 48) * c.logical_sector_size >> 50) + " PiB with " +
                        std::to_string(c.logical_sector_size) + "-byte sectors)",
                    error);
  }
  auto disk = std::make_shared<sim::SataDisk>(c, store);
  context.drives.push_back({"sata", port, c.model, c.serial, c.firmware, disk->Capacity(),
                            c.logical_sector_size, ImagePath(drive, context.settings)});
  *out = disk;
  return true;
}

bool AtapiDrive(const DriveSpec& drive, Params& p, const ControllerSpec& spec, uint32_t port,
                DeviceContext& context, std::string* error, std::shared_ptr<sim::AtaDevice>* out) {
  sim::AtapiDriveConfig c;
  c.serial = DerivedSerial("KXA", spec.name, port);
  p.Text("model", &c.model, 40);
  p.Text("serial", &c.serial, 20);
  p.Text("firmware", &c.firmware, 8);
  p.Text("vendor", &c.vendor, 8);
  p.Text("product", &c.product, 16);
  p.Text("revision", &c.revision, 4);
  // The profile is either one of two names or a number. Number reads the same key again, so a word
  // that is neither is reported as a bad number.
  std::string profile = p.Get("profile", "dvd");
  if (profile == "dvd") {
    c.profile = 0x0010;
  } else if (profile == "cd") {
    c.profile = 0x0008;
  } else {
    p.Number("profile", &c.profile, 1, 0xFFFF);
  }
  p.Number("generation", &c.sata_generation, 1, 3);
  p.Number("latency", &c.command_latency, 0, kAnyTime);
  p.Number("ready_delay", &c.ready_delay, 0, kAnyTime);
  // Both keys are marked as read, so neither is reported as unknown.
  bool has_image = p.Has("image");
  bool has_size = p.Has("size");
  bool medium = has_image || has_size;
  if (!p.Done(error)) return false;
  std::shared_ptr<sim::BlockStore> store;
  // With neither image= nor size= the drive is made with a null store and listed with 0 blocks.
  if (medium) {
    std::string why;
    store = OpenDriveStore(drive, context.settings, &why, sim::AtapiDrive::kBlockSize);
    if (store == nullptr) return p.Refuse(why, error);
  }
  uint64_t blocks = store == nullptr ? 0 : store->Size() / sim::AtapiDrive::kBlockSize;
  *out = std::make_shared<sim::AtapiDrive>(c, store);
  context.drives.push_back({"atapi", port, c.model, c.serial, c.firmware, blocks,
                            sim::AtapiDrive::kBlockSize, ImagePath(drive, context.settings)});
  return true;
}

std::shared_ptr<sim::PciFunction> MakeAhci(const ControllerSpec& spec, DeviceContext& context,
                                           std::string* error) {
  sim::AhciHbaConfig config;
  config.name = spec.name;
  bool emulator = false;
  if (!EmulatorBackend(spec, error, &emulator)) return nullptr;
  if (emulator) {
    // The ids of our own model's configuration are passed on as defaults, before any key of the
    // settings has been applied.
    return MakeQemu(spec, context, sim::QemuConfig::Kind::kAhci, config.vendor_id, config.device_id,
                    config.subsystem_vendor_id, config.subsystem_id, error);
  }
  Params p(spec.params, "");
  p.Has("backend");
  PciIdentity(p, &config);
  p.Number("class", &config.class_code, 0, 0xFFFFFF);
  p.Number("revision", &config.revision, 0, 0xFF);
  p.Number("ports", &config.ports, 1, 32);
  p.Number("ports_implemented", &config.ports_implemented, 1, 0xFFFFFFFF);
  p.Number("slots", &config.command_slots, 1, 32);
  p.Switch("ncq", &config.ncq);
  p.Switch("addressing64", &config.addressing64);
  p.Switch("ahci_only", &config.ahci_only);
  p.Switch("staggered_spin_up", &config.staggered_spin_up);
  p.Switch("enclosure_management", &config.enclosure_management);
  p.Number("speed", &config.interface_speed, 1, 3);
  p.Number("link_up_delay", &config.link_up_delay, 0, kAnyTime);
  p.Number("engine_stop_delay", &config.engine_stop_delay, 0, kAnyTime);
  p.Number("fis_stop_delay", &config.fis_stop_delay, 0, kAnyTime);
  p.Number("hba_reset_delay", &config.hba_reset_delay, 0, kAnyTime);
  // Set before the key is read, so that jitter= can replace it, also with 0.
  config.completion_jitter = kDefaultJitter;
  p.Number("jitter", &config.completion_jitter, 0, kAnyTime);
  if (!p.Done(error)) return nullptr;

  // An explicit mask wins; otherwise the lowest `ports` bits are set, so 6 ports give 0x3F. 32
  // needs its own case because shifting a 32-bit value by 32 is undefined.
  uint32_t implemented = config.ports_implemented != 0 ? config.ports_implemented
                         : config.ports == 32          ? 0xFFFFFFFFu
                                                       : (1u << config.ports) - 1;
  auto hba = std::make_shared<sim::AhciHba>(config);
  // One bit for each port that holds a drive. Ports are handed out in line order, so a drive
  // without port= can take one that a later line asks for, and that later line is then refused.
  uint32_t taken = 0;
  for (size_t i = 0; i < spec.drives.size(); ++i) {
    const DriveSpec& drive = spec.drives[i];
    Params dp(drive.params,
              "drive " + std::to_string(i + 1) + " (line " + std::to_string(drive.line) + ")");
    // 32 stands for "no port found". It is kept only along with a recorded fault, and both drive
    // makers call Done before they build anything, so AttachDrive never sees it.
    uint32_t port = 32;
    if (dp.Has("port")) {
      dp.Number("port", &port, 0, 31);
      // A refused port= leaves 32 here, and shifting by that much would be undefined.
      if (port < 32 && (implemented >> port & 1) == 0)
        dp.Fail("port " + std::to_string(port) + " is not implemented");
      if (port < 32 && (taken >> port & 1) != 0)
        dp.Fail("port " + std::to_string(port) + " holds a drive already");
    } else {
      uint32_t free = implemented & ~taken;
      // __builtin_ctz is undefined for 0, so a full controller is caught first. With ports 0 to 5
      // implemented and port 0 taken, free is 0x3E and port 1 is chosen.
      if (free == 0) {
        dp.Fail("no free port");
      } else {
        port = static_cast<uint32_t>(__builtin_ctz(free));
      }
    }
    std::string type = dp.Get("type", "sata");
    std::shared_ptr<sim::AtaDevice> device;
    bool made = false;
    if (type == "sata") {
      made = SataDrive(drive, dp, spec, port, context, error, &device);
    } else if (type == "atapi") {
      made = AtapiDrive(drive, dp, spec, port, context, error, &device);
    } else {
      made = dp.Refuse("type=" + type + ": sata or atapi", error);
    }
    if (!made) return nullptr;
    hba->AttachDrive(port, device);
    taken |= 1u << port;
  }
  return hba;
}

// ---- NVMe ----

std::shared_ptr<sim::PciFunction> MakeNvme(const ControllerSpec& spec, DeviceContext& context,
                                           std::string* error) {
  sim::NvmeControllerConfig c;
  c.name = spec.name;
  // Unit 0, because the serial belongs to the controller: each of its namespaces is listed with
  // the same one.
  c.serial = DerivedSerial("KXN", spec.name, 0);
  bool emulator = false;
  if (!EmulatorBackend(spec, error, &emulator)) return nullptr;
  if (emulator) {
    return MakeQemu(spec, context, sim::QemuConfig::Kind::kNvme, c.vendor_id, c.device_id,
                    c.subsystem_vendor_id, c.subsystem_id, error);
  }
  Params p(spec.params, "");
  p.Has("backend");
  PciIdentity(p, &c);
  p.Number("version", &c.version, 0, 0xFFFFFFFF);
  p.Text("model", &c.model, 40);
  p.Text("serial", &c.serial, 20);
  p.Text("firmware", &c.firmware, 8);
  // mqes holds the number of entries less one. The 32-bit copy is needed because the largest
  // setting, 65536, does not fit 16 bits, while 65535 does.
  uint32_t entries = c.mqes + 1u;
  p.Number("queue_entries", &entries, 2, 65536);
  c.mqes = static_cast<uint16_t>(entries - 1);
  p.Number("io_queues", &c.max_io_queues, 1, 65535);
  p.Number("vectors", &c.msix_vectors, 1, 2048);
  p.Number("doorbell_stride", &c.dstrd, 0, 8);
  p.Number("mdts", &c.mdts, 0, 15);
  p.Number("timeout", &c.timeout, 1, 255);
  p.Switch("write_cache", &c.volatile_write_cache);
  p.Number("controller_id", &c.controller_id, 0, 0xFFFF);
  p.Number("firmware_slots", &c.firmware_slots, 1, 7);
  p.Number("ready_delay", &c.ready_delay, 0, kAnyTime);
  p.Number("shutdown_delay", &c.shutdown_delay, 0, kAnyTime);
  sim::Nanoseconds latency = 0;
  p.Number("latency", &latency, 0, kAnyTime);
  // latency= sets all three, and the narrower keys read after it override it: latency=100 with
  // read_latency=50 gives read 50, write and flush 100. Without latency= the three start from 0.
  // Admin commands are not covered by it.
  c.latency.read = c.latency.write = c.latency.flush = latency;
  p.Number("read_latency", &c.latency.read, 0, kAnyTime);
  p.Number("write_latency", &c.latency.write, 0, kAnyTime);
  p.Number("flush_latency", &c.latency.flush, 0, kAnyTime);
  p.Number("admin_latency", &c.latency.admin, 0, kAnyTime);
  c.latency.jitter = kDefaultJitter;
  p.Number("jitter", &c.latency.jitter, 0, kAnyTime);
  if (spec.drives.size() > 1024) p.Fail("at most 1024 namespaces");
  if (!p.Done(error)) return nullptr;

  for (size_t i = 0; i < spec.drives.size(); ++i) {
    const DriveSpec& drive = spec.drives[i];
    // The id follows the place in the list, and an inactive namespace uses one up too: if the
    // second is inactive, the third is still 3.
    const uint32_t nsid = static_cast<uint32_t>(i + 1);
    Params dp(drive.params,
              "namespace " + std::to_string(nsid) + " (line " + std::to_string(drive.line) + ")");
    std::string type = dp.Get("type", "namespace");
    if (type != "namespace") dp.Fail("type=" + type + ": an NVMe controller holds namespaces");
    sim::NvmeNamespaceConfig ns;
    sim::NvmeLbaFormat format;
    SectorSize(dp, "sector", &format.data_size);
    dp.Number("metadata", &format.metadata_size, 0, 4096);
    ns.formats = {format};
    dp.Switch("extended_metadata", &ns.extended_metadata);
    bool active = true;
    dp.Switch("active", &active);
    // Two separate calls, since || would skip the second when image= is present and size= would
    // then be reported as unknown.
    bool has_image = dp.Has("image");
    bool has_size = dp.Has("size");
    bool has_store = has_image || has_size;
    if (!active && has_store) dp.Fail("an inactive namespace has no image= or size=");
    if (!dp.Done(error)) return nullptr;
    if (active) {
      std::string why;
      // An active namespace without image= or size= comes here too, and a refusal by
      // OpenDriveStore is reported against its line.
      ns.store = OpenDriveStore(drive, context.settings, &why, format.data_size);
      if (ns.store == nullptr) {
        dp.Refuse(why, error);
        return nullptr;
      }
    }
    // Metadata is not counted: a store of 1 MiB with 4096-byte sectors gives 256 blocks whatever
    // metadata= says. An inactive namespace has no store and is listed with 0.
    uint64_t blocks = ns.store == nullptr ? 0 : ns.store->Size() / format.data_size;
    context.drives.push_back({"namespace", nsid, c.model, c.serial, c.firmware, blocks,
                              format.data_size, ImagePath(drive, context.settings)});
    // Inactive namespaces are added as well, so that the position in this list keeps matching the
    // id.
    c.namespaces.push_back(std::move(ns));
  }
  return std::make_shared<sim::NvmeController>(std::move(c));
}

}  // namespace

// May be called repeatedly and from several threads: the types are registered once, and a caller
// that arrives meanwhile waits until that is done.
void RegisterStandardDevices() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDeviceType("ahci", MakeAhci);
    RegisterDeviceType("nvme", MakeNvme);
  });
}

}  // namespace host
