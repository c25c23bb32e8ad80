#include "host/devices.h"

#include <map>
#include <mutex>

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

std::shared_ptr<sim::PciFunction> MakeDevice(const ControllerSpec& spec, DeviceContext& context, std::string* error) {
  DeviceFactory factory;
  {
    std::lock_guard<std::mutex> guard(Types().lock);
    auto it = Types().factories.find(spec.type);
    if (it == Types().factories.end()) {
      if (error != nullptr) *error = "controller '" + spec.name + "': unknown device type '" + spec.type + "'";
      return nullptr;
    }
    factory = it->second;
  }
  std::string fault;
  auto device = factory(spec, context, &fault);
  if (device == nullptr && error != nullptr) *error = "controller '" + spec.name + "': " + fault;
  return device;
}

std::shared_ptr<sim::BlockStore> OpenDriveStore(const DriveSpec& drive, const MachineSettings& settings,
                                                std::string* error) {
  uint64_t size = 0;
  std::string size_text = drive.Get("size");
  if (!size_text.empty() && !ParseNumber(size_text, &size)) {
    if (error != nullptr) *error = "drive size '" + size_text + "'";
    return nullptr;
  }
  std::string image = drive.Get("image");
  if (image.empty()) {
    if (size == 0) {
      if (error != nullptr) *error = "a drive needs image= or size=";
      return nullptr;
    }
    return std::make_shared<sim::MemoryStore>(size);
  }
  std::shared_ptr<sim::BlockStore> store = sim::FileStore::Open(settings.Path(image), size);
  if (store == nullptr && error != nullptr) *error = "cannot open image " + settings.Path(image);
  return store;
}

}  // namespace host
