#include "host/devices.h"

#include <map>
#include <mutex>

#include <sys/stat.h>

namespace host {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::string, DeviceFactory> factories;
};

Table& Types() {
  static Table table;
  return table;
}

}  // namespace

void RegisterDeviceType(const std::string& type, DeviceFactory factory) {
  std::lock_guard<std::mutex> guard(Types().lock);
  Types().factories[type] = std::move(factory);
}

bool DeviceTypeKnown(const std::string& type) {
  std::lock_guard<std::mutex> guard(Types().lock);
  return Types().factories.count(type) != 0;
}

std::vector<std::string> DeviceTypes() {
  std::lock_guard<std::mutex> guard(Types().lock);
  std::vector<std::string> names;
  for (const auto& [name, factory] : Types().factories) names.push_back(name);
  return names;
}

std::shared_ptr<sim::PciFunction> MakeDevice(const ControllerSpec& spec, DeviceContext& context,
                                             std::string* error) {
  DeviceFactory factory;
  {
    std::lock_guard<std::mutex> guard(Types().lock);
    auto it = Types().factories.find(spec.type);
    if (it == Types().factories.end()) {
      if (error != nullptr)
        *error = "controller '" + spec.name + "': unknown device type '" + spec.type + "'";
      return nullptr;
    }
    factory = it->second;
  }
  std::string fault;
  auto device = factory(spec, context, &fault);
  if (device == nullptr && error != nullptr) *error = "controller '" + spec.name + "': " + fault;
  return device;
}

bool BuildDevices(const MachineSettings& settings, sim::Machine& machine,
                  std::vector<BuiltDevice>* devices, std::string* error) {
  std::vector<BuiltDevice> built;
  for (const ControllerSpec& spec : settings.controllers) {
    DeviceContext context{settings, machine, {}};
    auto function = MakeDevice(spec, context, error);
    if (function == nullptr) return false;
    built.push_back({spec.name, spec.type, function, std::move(context.drives)});
  }
  for (const BuiltDevice& device : built) machine.Plug(device.function);
  *devices = std::move(built);
  return true;
}

std::shared_ptr<sim::BlockStore> OpenDriveStore(const DriveSpec& drive,
                                                const MachineSettings& settings, std::string* error,
                                                uint32_t unit) {
  auto fail = [error](const std::string& why) -> std::shared_ptr<sim::BlockStore> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  uint64_t size = 0;
  std::string size_text = drive.Get("size");
  if (!size_text.empty() && !ParseNumber(size_text, &size))
    return fail("drive size '" + size_text + "'");
  if (unit != 0 && size % unit != 0) {
    return fail("drive size " + size_text + " is not a whole number of " + std::to_string(unit) +
                "-byte sectors");
  }
  std::string image = drive.Get("image");
  if (image.empty()) {
    if (size == 0) return fail("a drive needs image= or size=");
    return std::make_shared<sim::MemoryStore>(size);
  }
  std::string path = settings.Path(image);
  struct stat st {};
  if (size == 0 && ::stat(path.c_str(), &st) != 0)
    return fail("image " + path + " does not exist; give size= to create it");
  std::shared_ptr<sim::BlockStore> store = sim::FileStore::Open(path, size);
  if (store == nullptr) return fail("cannot open image " + path);
  if (store->Size() == 0) return fail("image " + path + " is empty");
  if (unit != 0 && store->Size() % unit != 0) {
    return fail("image " + path + " is not a whole number of " + std::to_string(unit) +
                "-byte sectors");
  }
  return store;
}

}  // namespace host
