/*
 * Turns the controllers of a machine's settings into simulated PCI devices and opens the storage
 * behind their drives. A locked table maps type names to factories, so a type has to be registered
 * before MakeDevice can find it. BuildDevices goes through the settings twice, first as a check on
 * a scratch machine and then for real, and plugs the devices in only when all of them were made.
 * OpenDriveStore follows the same check_only flag and touches no image file during the check.
 */
#include "host/devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::string, DeviceFactory> factories;
};

// A static inside the function is made on first use, so types can be registered from static
// initializers in other files, whatever order those run in.
Table& Types() {
  static Table table;
  return table;
}

}  // namespace

void RegisterDeviceType(const std::string& type, DeviceFactory factory) {
  std::lock_guard<std::mutex> guard(Types().lock);
  // Registering a name again replaces the earlier factory.
  Types().factories[type] = std::move(factory);
}

bool DeviceTypeKnown(const std::string& type) {
  std::lock_guard<std::mutex> guard(Types().lock);
  return Types().factories.count(type) != 0;
}

std::vector<std::string> DeviceTypes() {
  std::lock_guard<std::mutex> guard(Types().lock);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, factory] : Types().factories) names.push_back(name);
  return names;
}

// Looks up the factory for the controller's type and runs it. A null result is a failure, and the
// message names the controller.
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
    // The factory is copied under the lock but called after it is released, so it may itself use
    // the type table; the mutex is not recursive and would deadlock.
    factory = it->second;
  }
  std::string fault;
  auto device = factory(spec, context, &fault);
  // The settings line is named only when it is known; 0 means there is none.
  if (device == nullptr && error != nullptr) {
    *error = "controller '" + spec.name + "'" +
             (spec.line != 0 ? " (line " + std::to_string(spec.line) + ")" : "") + ": " + fault;
  }
  return device;
}

namespace {

// Any failure of stat counts as not existing, including a directory that may not be searched.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Makes the devices in the order of the settings and stops at the first failure; those made before
// it stay in built for the caller to drop.
bool MakeAll(const MachineSettings& settings, sim::Machine& machine,
             std::vector<BuiltDevice>* built, std::string* error) {
  for (const ControllerSpec& spec : settings.controllers) {
    DeviceContext context{settings, machine, {}};
    auto function = MakeDevice(spec, context, error);
    if (function == nullptr) return false;
    built->push_back({spec.name, spec.type, function, std::move(context.drives)});
  }
  return true;
}

}  // namespace

bool BuildDevices(const MachineSettings& settings, sim::Machine& machine,
                  std::vector<BuiltDevice>* devices, std::string* error) {
  // Every line is checked on a scratch machine first, so that a fault on a late line leaves no
  // image behind from an early one.
  {
    MachineSettings check = settings;
    // With this set OpenDriveStore uses memory in place of the file, so sizes and names are
    // checked but nothing is created.
    check.check_only = true;
    sim::Machine scratch(settings.processors, settings.seed);
    std::vector<BuiltDevice> unused;
    if (!MakeAll(check, scratch, &unused, error)) return false;
  }
  // What the file system still refuses (a size past its limit, no room, no permission) shows
  // only now; the images this call created go again.
  std::vector<std::string> missing;
  // The list must be made before the real pass; afterwards an image that was just created looks
  // like one that was there before.
  for (const ControllerSpec& spec : settings.controllers) {
    for (const DriveSpec& drive : spec.drives) {
      std::string image = drive.Get("image");
      if (!image.empty() && !Exists(settings.Path(image))) missing.push_back(settings.Path(image));
    }
  }
  std::vector<BuiltDevice> built;
  if (!MakeAll(settings, machine, &built, error)) {
    // Drops the references to the devices made so far before their new image files are removed.
    built.clear();
    for (const std::string& path : missing) ::unlink(path.c_str());
    return false;
  }
  // Reached only when every device was made, so a failed call leaves both the machine and *devices
  // as they were.
  for (const BuiltDevice& device : built) machine.Plug(device.function);
  *devices = std::move(built);
  return true;
}

// Opens a drive's storage from its size= and image= settings. Only size= gives a drive in memory,
// only image= takes the existing file at its own size, and both together create the file or grow
// it to that size.
std::shared_ptr<sim::BlockStore> OpenDriveStore(const DriveSpec& drive,
                                                const MachineSettings& settings, std::string* error,
                                                uint32_t unit) {
  auto fail = [error](const std::string& why) -> std::shared_ptr<sim::BlockStore> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  // Zero means that no size was given, so size=0 acts like a missing size.
  uint64_t size = 0;
  std::string size_text = drive.Get("size");
  if (!size_text.empty() && !ParseNumber(size_text, &size))
    return fail("drive size '" + size_text +
                "': a number of bytes, with K, M, G or T for binary units");
  // A unit of 0 skips the check. With 512-byte sectors a size of 1000 is refused, as 488 bytes are
  // left over.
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
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (size == 0 && !exists)
    return fail("image " + path + " does not exist; give size= to create it");
  if (exists && !S_ISREG(st.st_mode)) return fail("image " + path + " is not a regular file");
  uint64_t have = exists ? static_cast<uint64_t>(st.st_size) : 0;
  if (size != 0 && have > size) {
    return fail("image " + path + " holds " + std::to_string(have) + " bytes, more than size=" +
                size_text + "; size= may grow an image, never shrink it");
  }
  std::shared_ptr<sim::BlockStore> store;
  if (settings.check_only) {
    // The size the file would have after a real open: the larger of what is asked for and what is
    // there.
    store = std::make_shared<sim::MemoryStore>(std::max(size, have));
  } else {
    // Cleared so that an old error is not reported; if the open fails without setting errno, the
    // message falls back to EIO.
    errno = 0;
    store = sim::FileStore::Open(path, size);
    if (store == nullptr) {
      return fail("cannot open image " + path + " at " + std::to_string(size) +
                  " bytes: " + std::strerror(errno != 0 ? errno : EIO));
    }
  }
  if (store->Size() == 0) return fail("image " + path + " is empty");
  // Needed besides the check of size=, because without that setting the length comes from the
  // file.
  if (unit != 0 && store->Size() % unit != 0) {
    return fail("image " + path + " is not a whole number of " + std::to_string(unit) +
                "-byte sectors");
  }
  return store;
}

}  // namespace host
