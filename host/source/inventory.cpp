/*
 * Describes a configured machine, its processors, controllers and drives, as data and as text.
 * DescribeMachine loads the settings and builds the devices without running the machine;
 * TakeInventory reads what each device shows in its PCI configuration space, and FormatInventory
 * prints the result. The controllers keep the order of the settings, and their position is the
 * slot number.
 */
#include "host/inventory.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "sim/qemu_function.h"

namespace host {

namespace {

// "512 B", "64 KiB", "1 TiB", "1.5 GiB": the largest unit that leaves at least 1.
std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Stopping at 6 keeps the shift at 60 bits or less, as a shift by 64 or more is undefined for
  // this type.
  int unit = 0;
  while (unit < 6 && bytes >> (10 * (unit + 1)) != 0) ++unit;
  char text[32];
  uint64_t whole = bytes >> (10 * unit);
  // Exact multiples print without a fraction. 1536 bytes pick KiB, leave a remainder of 512 and so
  // print as "1.5 KiB".
  if (unit == 0 || bytes % (1ull << (10 * unit)) == 0) {
    std::snprintf(text, sizeof(text), "%" PRIu64 " %s", whole, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s",
                  static_cast<double>(bytes) / static_cast<double>(1ull << (10 * unit)),
                  kUnits[unit]);
  }
  return text;
}

// The separate declaration carries the attribute that lets the compiler check arguments against
// the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Output is cut at 511 characters, so text without a length limit, such as an image path, is
  // appended outside this function.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Gives two indented lines for a drive: what it is, then its capacity and where its data lives.
// The 13-character column keeps both lines aligned.
std::string DriveLines(const DriveInfo& d) {
  const char* kind = d.kind == "sata" ? "SATA disk" : d.kind == "atapi" ? "ATAPI drive" : "NVMe";
  std::string where =
      d.kind == "namespace" ? Format("namespace %u:", d.location) : Format("port %u:", d.location);
  std::string text = Format("    %-13s %s \"%s\", serial %s, firmware %s\n", where.c_str(), kind,
                            d.model.c_str(), d.serial.c_str(), d.firmware.c_str());
  // No blocks means an ATAPI drive without a disc or, for the other kinds, an inactive one; there
  // is no capacity to show.
  if (d.blocks == 0)
    return text + Format("    %-13s %s\n", "", d.kind == "atapi" ? "no disc" : "inactive");
  text += Format("    %-13s %s, %" PRIu64 " sectors of %u bytes, ", "",
                 Bytes(d.blocks * d.block_size).c_str(), d.blocks, d.block_size);
  return text + (d.image.empty() ? "in memory" : "image " + d.image) + "\n";
}

}  // namespace

Inventory TakeInventory(const MachineSettings& settings, const std::vector<BuiltDevice>& devices) {
  Inventory inventory;
  inventory.processors = settings.processors;
  inventory.multiprocessor = settings.platform.multiprocessor;
  // More than one processor without multiprocessor mode also means taking turns, even when the
  // setting itself is off.
  inventory.take_turns = settings.platform.take_turns ||
                         (!settings.platform.multiprocessor && settings.processors > 1);
  inventory.seed = settings.seed;
  for (size_t slot = 0; slot < devices.size(); ++slot) {
    const BuiltDevice& device = devices[slot];
    sim::PciFunction& f = *device.function;
    ControllerInfo c;
    c.name = device.name;
    c.type = device.type;
    c.slot = static_cast<uint32_t>(slot);
    // These offsets are the standard PCI header: IDs at 0x00 and 0x02, subsystem IDs at 0x2C and
    // 0x2E.
    c.vendor_id = static_cast<uint16_t>(f.ConfigRead(0x00, 2));
    c.device_id = static_cast<uint16_t>(f.ConfigRead(0x02, 2));
    c.revision = static_cast<uint8_t>(f.ConfigRead(0x08, 1));
    // The low byte of this dword is the revision and the upper three are the class: 0x01060102
    // gives class 010601 and revision 02.
    c.class_code = f.ConfigRead(0x08, 4) >> 8;
    c.subsystem_vendor_id = static_cast<uint16_t>(f.ConfigRead(0x2C, 2));
    c.subsystem_id = static_cast<uint16_t>(f.ConfigRead(0x2E, 2));
    for (uint32_t bar = 0; bar < 6; ++bar) {
      if (f.BarSize(bar) == 0) continue;
      // Bits 1 and 2 of a memory BAR hold its type, and the value 0x4 means a 64-bit address that
      // takes two registers.
      bool is64 = (f.ConfigRead(0x10 + 4 * bar, 4) & 0x6) == 0x4;
      c.bars.push_back({bar, f.BarSize(bar), is64});
      if (is64) ++bar;  // the upper half of the address
    }
    c.drives = device.drives;
    // A single emulated controller puts the whole machine on the wall clock.
    if (dynamic_cast<const sim::QemuFunction*>(&f) != nullptr) inventory.wall_clock = true;
    inventory.controllers.push_back(std::move(c));
  }
  return inventory;
}

std::string FormatInventory(const Inventory& inventory) {
  // The first match wins: the wall clock hides the other modes, and taking turns hides
  // multiprocessor.
  const char* mode = inventory.wall_clock       ? "on the wall clock, an emulator's controller"
                     : inventory.take_turns     ? "deterministic, taking turns"
                     : inventory.multiprocessor ? "one thread each"
                                                : "deterministic";
  std::string text =
      Format("machine: %u processor%s (%s), seed %" PRIu64 "\n", inventory.processors,
             inventory.processors == 1 ? "" : "s", mode, inventory.seed);
  if (inventory.controllers.empty()) text += "  no controllers\n";
  for (const ControllerInfo& c : inventory.controllers) {
    text +=
        Format("  slot %u: %s (%s), PCI %04X:%04X subsystem %04X:%04X class %06X revision %02X\n",
               c.slot, c.name.c_str(), c.type.c_str(), c.vendor_id, c.device_id,
               c.subsystem_vendor_id, c.subsystem_id, c.class_code, c.revision);
    for (const BarInfo& bar : c.bars) {
      text += Format("    BAR%u:         %s memory, %s\n", bar.index,
                     bar.is64 ? "64-bit" : "32-bit", Bytes(bar.size).c_str());
    }
    for (const DriveInfo& d : c.drives) text += DriveLines(d);
  }
  return text;
}

// Settings and device errors come back through error with the path in front. *inventory is written
// only on success.
bool DescribeMachine(const std::string& settings_path, const std::string& base_dir,
                     Inventory* inventory, std::string* error) {
  MachineSettings settings;
  std::string why;
  if (!LoadSettings(settings_path, &settings, &why, base_dir)) {
    // A "cannot read" message is passed on as it is; other messages get the settings path put in
    // front.
    if (error != nullptr)
      *error = why.rfind("cannot read", 0) == 0 ? why : settings_path + ": " + why;
    return false;
  }
  // Must come before BuildDevices, which looks the device types up by name.
  RegisterStandardDevices();
  sim::Machine machine(settings.processors, settings.seed);
  std::vector<BuiltDevice> devices;
  if (!BuildDevices(settings, machine, &devices, &why)) {
    if (error != nullptr) *error = settings_path + ": " + why;
    return false;
  }
  *inventory = TakeInventory(settings, devices);
  return true;
}

}  // namespace host
