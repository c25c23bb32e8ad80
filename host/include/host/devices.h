// Device types by name: the settings file names a type for each controller and the table
// made here builds the PCI function. Device models register themselves (or are registered by
// the tool or test that uses them) with RegisterDeviceType.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/settings.h"
#include "sim/block_store.h"
#include "sim/machine.h"

namespace host {

struct DeviceContext {
  const MachineSettings& settings;
  sim::Machine& machine;
};

using DeviceFactory =
    std::function<std::shared_ptr<sim::PciFunction>(const ControllerSpec& spec, DeviceContext& context, std::string* error)>;

void RegisterDeviceType(const std::string& type, DeviceFactory factory);
bool DeviceTypeKnown(const std::string& type);
std::vector<std::string> DeviceTypes();
std::shared_ptr<sim::PciFunction> MakeDevice(const ControllerSpec& spec, DeviceContext& context, std::string* error);

// The store of a drive: image=<file> (sparse, created at size=) or, without an image, memory
// of size= bytes.
std::shared_ptr<sim::BlockStore> OpenDriveStore(const DriveSpec& drive, const MachineSettings& settings,
                                                std::string* error);

}  // namespace host
