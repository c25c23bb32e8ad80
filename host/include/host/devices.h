// Device types by name: the settings file names a type for each controller and the table
// made here builds the PCI function. RegisterStandardDevices adds the machine's own controllers
// ("ahci" and "nvme", see settings.h for their keys); tools and tests add others with
// RegisterDeviceType.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/settings.h"
#include "sim/block_store.h"
#include "sim/machine.h"

namespace host {

// What a device type tells of a drive it built, for inventories and tests.
struct DriveInfo {
  std::string kind;       // "sata", "atapi", "namespace"
  uint32_t location = 0;  // AHCI port or NVMe namespace id
  std::string model, serial, firmware;
  uint64_t blocks = 0;  // 0: no medium (an empty tray, an inactive namespace)
  uint32_t block_size = 0;
  std::string image;  // the image file; empty when the drive lives in memory
};

struct DeviceContext {
  const MachineSettings& settings;
  sim::Machine& machine;
  std::vector<DriveInfo> drives;  // a factory adds one entry per drive it built
};

using DeviceFactory = std::function<std::shared_ptr<sim::PciFunction>(
    const ControllerSpec& spec, DeviceContext& context, std::string* error)>;

void RegisterDeviceType(const std::string& type, DeviceFactory factory);
bool DeviceTypeKnown(const std::string& type);
std::vector<std::string> DeviceTypes();
std::shared_ptr<sim::PciFunction> MakeDevice(const ControllerSpec& spec, DeviceContext& context,
                                             std::string* error);

// Registers "ahci" and "nvme". Only the first call registers; a type registered again later
// under one of these names replaces the standard one.
void RegisterStandardDevices();

// One controller of a machine, as built from its settings.
struct BuiltDevice {
  std::string name;
  std::string type;
  std::shared_ptr<sim::PciFunction> function;
  std::vector<DriveInfo> drives;
};

// Makes every controller of `settings` and plugs them into `machine` in settings order (the
// slot order). On failure `error` names the controller and nothing more is plugged.
bool BuildDevices(const MachineSettings& settings, sim::Machine& machine,
                  std::vector<BuiltDevice>* devices, std::string* error);

// The store of a drive: image=<file> (sparse, created at size=) or, without an image, memory
// of size= bytes. `unit` > 0 refuses sizes that are not a whole number of such units.
std::shared_ptr<sim::BlockStore> OpenDriveStore(const DriveSpec& drive,
                                                const MachineSettings& settings, std::string* error,
                                                uint32_t unit = 0);

}  // namespace host
