// What a machine is made of, as a person reads it: its controllers with their PCI identity and
// memory BARs, and the drives behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/devices.h"
#include "host/settings.h"

namespace host {

struct BarInfo {
  uint32_t index = 0;
  uint64_t size = 0;
  bool is64 = false;
};

struct ControllerInfo {
  std::string name, type;
  uint32_t slot = 0;  // PCI device number on bus 0
  uint16_t vendor_id = 0, device_id = 0, subsystem_vendor_id = 0, subsystem_id = 0;
  uint32_t class_code = 0;
  uint8_t revision = 0;
  std::vector<BarInfo> bars;
  std::vector<DriveInfo> drives;
};

struct Inventory {
  uint32_t processors = 1;
  bool multiprocessor = false;
  bool take_turns = false;  // several processors, one at a time in a seeded schedule
  bool wall_clock = false;  // an emulator's controller: real time, not repeatable
  uint64_t seed = 1;
  std::vector<ControllerInfo> controllers;
};

// Reads the identity and BARs from each function's configuration space.
Inventory TakeInventory(const MachineSettings& settings, const std::vector<BuiltDevice>& devices);
std::string FormatInventory(const Inventory& inventory);

// Loads a settings file, builds its machine (images are created as the settings say) and takes
// its inventory. Relative paths resolve against `base_dir` when it is given, else against the
// settings file's folder.
bool DescribeMachine(const std::string& settings_path, const std::string& base_dir,
                     Inventory* inventory, std::string* error);

}  // namespace host
