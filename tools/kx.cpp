// kx: builds the simulated machine that a settings file describes, writes the arrays the file
// declares onto fresh images, boots the machine with the kx driver, waits for its units and
// lists them. Without a file it uses the example machine, with its images in the build folder.
// With a management subcommand it boots the machine, asks the driver through the configuration
// unit, prints the answer and stops the machine (disks and NV files keep what they hold).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "array_writer.h"
#include "host/computer.h"
#include "host/inventory.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
// The configuration unit presents itself as a processor device.
constexpr uint8_t kProcessorType = 0x03;
constexpr uint8_t kOpticalType = 0x05;

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: kx [--images <dir>] [--driver <image>] [--json] [<settings-file>] [<subcommand>]\n"
      "Builds the simulated machine of a settings file (host/include/host/settings.h lists\n"
      "its statements), creates its sparse image files, writes the arrays the file declares\n"
      "onto images it created, boots the machine with the kx driver and lists its\n"
      "controllers, drives and units.\n"
      "Without a file: the example machine %s, images in %s.\n"
      "  --images <dir>   the state folder: relative image and NV paths of the file resolve\n"
      "                   against it. A file with relative paths needs one (the example has\n"
      "                   its own), so that images never land beside the settings file.\n"
      "  --driver <image> the driver image to boot (default %s)\n"
      "  --json           print a subcommand's answer as JSON\n"
      "Subcommands ask the booted driver through the configuration unit:\n"
      "  arrays   the arrays, their level, state, size and members\n"
      "  disks    the disks the driver sees\n"
      "  spares   the global and dedicated spares\n"
      "  tasks    the background tasks and their progress\n"
      "  events   the event log\n"
      "  stats    the driver's statistics (stats --reset clears the counters after reading)\n"
      "  arrays --generation G    the arrays as an older configuration generation held them\n"
      "  create <level> <MiB> <disk>... [--spans N] [--spare <disk>]... [--no-task] [--query]\n"
      "           creates an array: level raid0, raid1, raid10, raid5, raid50, volume or\n"
      "           legacy; raid10 and raid50 take their spans from --spans; --query only\n"
      "           prints the largest size the disks' free space allows\n"
      "  delete <array>...        deletes arrays\n"
      "  split <array> [<disk>...] splits members off a mirror (without disks: one per span)\n"
      "  release <array>...       hands arrays and their disks over to another host\n"
      "  spares add|remove <array> <disk>...   dedicated spares of an array\n"
      "  spares global|unglobal <disk>...      global spares\n"
      "  tasks pause|resume|stop <array>...     background tasks of arrays\n"
      "  firmware <disk> <image-file>           downloads a drive firmware image to a disk\n"
      "           disks and arrays by the ids that disks and arrays print\n",
      KX_EXAMPLE_MACHINE, KX_EXAMPLE_IMAGES, KX_DRIVER_IMAGE);
}

struct Options {
  std::string file, images, driver = KX_DRIVER_IMAGE;
  std::string subcommand;
  bool json = false;
  std::vector<std::string> arguments;  // of the subcommand
};

using Subcommand = std::function<int(host::MgmtClient&, const Options&)>;

int PrintConfig(host::MgmtClient& client, const Options& o,
                std::string (*format)(const host::MgmtConfig&, bool)) {
  host::MgmtConfig config;
  std::string error;
  // --generation G: the configuration as generation G committed it.
  uint32_t generation = 0;
  for (size_t i = 0; i < o.arguments.size(); ++i) {
    char* end = nullptr;
    if (o.arguments[i] == "--generation" && i + 1 < o.arguments.size()) {
      generation = static_cast<uint32_t>(std::strtoul(o.arguments[i + 1].c_str(), &end, 0));
    }
    if (o.arguments[i] == "--generation" && (end == nullptr || *end != '\0' || generation == 0)) {
      std::fprintf(stderr, "kx: --generation <number above 0>\n");
      return 2;
    }
  }
  if (!client.ReadConfig(&config, &error, generation)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  std::fputs(format(config, o.json).c_str(), stdout);
  return 0;
}

int Events(host::MgmtClient& client, const Options& o) {
  std::vector<host::MgmtEvent> all, part;
  std::string error;
  // From the oldest record on, one reply after another until the log has nothing more.
  uint32_t from = 1;
  for (int round = 0; round < 1000; ++round) {
    uint32_t next = 0;
    if (!client.ReadEvents(from, &part, &next, &error)) {
      std::fprintf(stderr, "kx: %s\n", error.c_str());
      return 1;
    }
    all.insert(all.end(), part.begin(), part.end());
    if (part.empty() || next == from) break;
    from = next;
  }
  std::fputs(host::FormatEvents(all, o.json).c_str(), stdout);
  return 0;
}

int Stats(host::MgmtClient& client, const Options& o) {
  host::MgmtStatistics statistics;
  std::string error;
  bool reset = !o.arguments.empty() && o.arguments[0] == "--reset";
  if (!client.ReadStatistics(&statistics, reset, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  std::fputs(host::FormatStatistics(statistics, o.json).c_str(), stdout);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Changes: the packets of write commands 2, 3, 7 and 14, built from the ids the listings print.

bool ParseId(const std::string& text, uint64_t* id) {
  char* end = nullptr;
  *id = std::strtoull(text.c_str(), &end, 0);
  return end != text.c_str() && *end == '\0' && *id != 0;
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// The configuration, and the wire ids of the named disks (every one must be known).
bool DiskIds(host::MgmtClient& client, const std::vector<std::string>& names,
             std::vector<KX_MGMT_DEVICE_ID>* ids, host::MgmtConfig* config) {
  std::string error;
  if (!client.ReadConfig(config, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return false;
  }
  for (const std::string& name : names) {
    uint64_t id = 0;
    const host::MgmtDisk* disk = ParseId(name, &id) ? config->FindDisk(id) : nullptr;
    if (disk == nullptr) {
      std::fprintf(stderr, "kx: no disk %s\n", name.c_str());
      return false;
    }
    KX_MGMT_DEVICE_ID wire{};
    wire.DeviceID = disk->id;
    wire.DeviceHandle = {disk->handle, disk->route};
    ids->push_back(wire);
  }
  return true;
}

const host::MgmtArray* FindArray(const host::MgmtConfig& config, const std::string& name) {
  uint64_t id = 0;
  const host::MgmtArray* array = ParseId(name, &id) ? config.FindArray(id) : nullptr;
  if (array == nullptr) std::fprintf(stderr, "kx: no array %s\n", name.c_str());
  return array;
}

KX_MGMT_DEVICE_ID ArrayId(const host::MgmtArray& array) {
  KX_MGMT_DEVICE_ID wire{};
  wire.DeviceID = array.id;
  wire.DeviceHandle = {array.handle, 0};
  return wire;
}

int Report(const host::MgmtReply& reply, const char* what) {
  if (reply.ok()) {
    std::printf("%s: done\n", what);
    return 0;
  }
  const std::string text = host::StatusText(reply.status);
  if (text.rfind("status", 0) == 0) {
    std::fprintf(stderr, "kx: %s: %s\n", what, text.c_str());
  } else {
    std::fprintf(stderr, "kx: %s: %s (status %u)\n", what, text.c_str(), reply.status);
  }
  return 1;
}

int Create(host::MgmtClient& client, const Options& o) {
  std::vector<std::string> disks, spares;
  uint32_t spans = 0;
  uint32_t flags = 0;
  bool query = false;
  for (size_t i = 2; i < o.arguments.size(); ++i) {
    const std::string& a = o.arguments[i];
    if (a == "--spans" && i + 1 < o.arguments.size()) {
      spans = static_cast<uint32_t>(std::strtoul(o.arguments[++i].c_str(), nullptr, 0));
    } else if (a == "--spare" && i + 1 < o.arguments.size()) {
      spares.push_back(o.arguments[++i]);
    } else if (a == "--no-task") {
      flags |= KX_CREATE_FLAG_NO_TASK;
    } else if (a == "--query") {
      query = true;
    } else {
      disks.push_back(a);
    }
  }
  char* end = nullptr;
  const uint64_t size =
      o.arguments.size() >= 2 ? std::strtoull(o.arguments[1].c_str(), &end, 0) : 0;
  if (o.arguments.size() < 3 || end == nullptr || *end != '\0' || disks.empty()) {
    std::fprintf(stderr, "kx: create <level> <MiB> <disk>... [--spans N] [--spare <disk>]...\n");
    return 2;
  }
  const std::string& level = o.arguments[0];
  const uint32_t n = static_cast<uint32_t>(disks.size());
  uint32_t code = 0, first = 0, second = 0;
  if (level == "raid0") {
    code = KX_LEVEL_MIRROR, first = n, second = 1;
  } else if (level == "raid1") {
    code = KX_LEVEL_MIRROR, first = 1, second = n;
  } else if (level == "raid5") {
    code = KX_LEVEL_PARITY, first = 1, second = n;
  } else if ((level == "raid10" || level == "raid50") && spans != 0 && n % spans == 0) {
    code = level == "raid10" ? KX_LEVEL_MIRROR : KX_LEVEL_PARITY, first = spans, second = n / spans;
  } else if (level == "volume") {
    code = KX_LEVEL_VOLUME, first = n, second = 1;
  } else if (level == "legacy") {
    code = KX_LEVEL_LEGACY, first = 1, second = 1;
  } else {
    std::fprintf(stderr, "kx: level %s (raid10 and raid50 need --spans dividing the disks)\n",
                 level.c_str());
    return 2;
  }
  if (spares.size() > KX_CREATE_PACKET_SPARES) {
    std::fprintf(stderr, "kx: at most %u spares at creation\n", KX_CREATE_PACKET_SPARES);
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> members, spareIds;
  if (!DiskIds(client, disks, &members, &config) || !DiskIds(client, spares, &spareIds, &config)) {
    return 1;
  }
  KX_CREATE_DEVICE_PACKET packet{};
  packet.base_type = code;
  packet.MemberCount = n;
  packet.SpareCount = static_cast<uint32_t>(spareIds.size());
  packet.CreateFlags = flags;
  packet.SizeMiB = size;
  packet.first_count = first;
  packet.second_count = second;
  packet.Priority = 50;
  for (size_t i = 0; i < spareIds.size(); ++i) packet.Spares[i] = spareIds[i];
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const KX_MGMT_DEVICE_ID& m : members) Append(parameters, m);
  if (query) {
    uint64_t largest = 0;
    std::string error;
    if (!client.QueryCreateSize(parameters, n, &largest, &error)) {
      std::fprintf(stderr, "kx: create: %s\n", error.c_str());
      return 1;
    }
    if (o.json) {
      std::printf("{\"largest_mib\": %llu}\n", static_cast<unsigned long long>(largest));
    } else {
      std::printf("create: largest %llu MiB\n", static_cast<unsigned long long>(largest));
    }
    return 0;
  }
  return Report(client.Command(KX_CMD_CREATE_DEVICE, parameters), "create");
}

int Delete(host::MgmtClient& client, const Options& o) {
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (o.arguments.empty()) {
    std::fprintf(stderr, "kx: delete <array>...\n");
    return 2;
  }
  if (!DiskIds(client, {}, &none, &config)) return 1;
  KX_DELETE_DEVICE_PACKET packet{0, static_cast<uint32_t>(o.arguments.size())};
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const std::string& name : o.arguments) {
    const host::MgmtArray* array = FindArray(config, name);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(client.Command(KX_CMD_DELETE_DEVICE, parameters), "delete");
}

int Release(host::MgmtClient& client, const Options& o) {
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (o.arguments.empty()) {
    std::fprintf(stderr, "kx: release <array>...\n");
    return 2;
  }
  if (!DiskIds(client, {}, &none, &config)) return 1;
  std::vector<uint8_t> parameters;
  Append(parameters, static_cast<uint32_t>(o.arguments.size()));
  for (const std::string& name : o.arguments) {
    const host::MgmtArray* array = FindArray(config, name);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(client.Command(KX_CMD_RELEASE_DEVICES, parameters), "release");
}

int Split(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) {
    std::fprintf(stderr, "kx: split <array> [<disk>...]\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> members;
  const std::vector<std::string> disks(o.arguments.begin() + 1, o.arguments.end());
  if (!DiskIds(client, disks, &members, &config)) return 1;
  const host::MgmtArray* array = FindArray(config, o.arguments[0]);
  if (array == nullptr) return 1;
  KX_SPLIT_DEVICE_PACKET packet{};
  packet.Device = ArrayId(*array);
  packet.MemberCount = static_cast<uint32_t>(members.size());
  // Listed members leave every span alike: as many per span as the list holds per span.
  if (!members.empty()) {
    packet.first_count = array->spans;
    packet.second_count =
        array->spans != 0 ? static_cast<uint32_t>(members.size()) / array->spans : 0;
  }
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const KX_MGMT_DEVICE_ID& m : members) Append(parameters, m);
  return Report(client.Command(KX_CMD_SPLIT_MIRROR, parameters), "split");
}

int Spares(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) return PrintConfig(client, o, host::FormatSpares);
  const std::string& verb = o.arguments[0];
  const bool global = verb == "global" || verb == "unglobal";
  if ((!global && verb != "add" && verb != "remove") || o.arguments.size() < (global ? 2u : 3u)) {
    std::fprintf(stderr,
                 "kx: spares add|remove <array> <disk>... | spares global|unglobal <disk>...\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> disks;
  const std::vector<std::string> names(o.arguments.begin() + (global ? 1 : 2), o.arguments.end());
  if (!DiskIds(client, names, &disks, &config)) return 1;
  KX_MANAGE_DEVICE_PACKET packet{};
  packet.SubCode = verb == "add"      ? KX_MANAGE_ADD_SPARES
                   : verb == "remove" ? KX_MANAGE_REMOVE_SPARES
                   : verb == "global" ? KX_MANAGE_ASSIGN_GLOBAL_SPARE
                                      : KX_MANAGE_UNASSIGN_GLOBAL_SPARE;
  if (!global) {
    const host::MgmtArray* array = FindArray(config, o.arguments[1]);
    if (array == nullptr) return 1;
    packet.Device = ArrayId(*array);
  }
  packet.Count = static_cast<uint32_t>(disks.size());
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const KX_MGMT_DEVICE_ID& d : disks) Append(parameters, d);
  return Report(client.Command(KX_CMD_MANAGE_DEVICE, parameters), "spares");
}

int Tasks(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) return PrintConfig(client, o, host::FormatTasks);
  const std::string& verb = o.arguments[0];
  const uint32_t code = verb == "pause"    ? KX_TASKS_PAUSE
                        : verb == "resume" ? KX_TASKS_RESUME
                        : verb == "stop"   ? KX_TASKS_STOP
                                           : 0;
  if (code == 0 || o.arguments.size() < 2) {
    std::fprintf(stderr, "kx: tasks pause|resume|stop <array>...\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (!DiskIds(client, {}, &none, &config)) return 1;
  std::vector<uint8_t> parameters;
  Append(parameters, code);
  Append(parameters, uint32_t{0});
  Append(parameters, static_cast<uint32_t>(o.arguments.size() - 1));
  for (size_t i = 1; i < o.arguments.size(); ++i) {
    const host::MgmtArray* array = FindArray(config, o.arguments[i]);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(client.Command(KX_CMD_CONTROL_TASKS, parameters), "tasks");
}

// firmware <disk> <image-file>: downloads a drive firmware image to the disk.
int Firmware(host::MgmtClient& client, const Options& o) {
  if (o.arguments.size() != 2) {
    std::fprintf(stderr, "kx: firmware <disk> <image-file>\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> ids;
  if (!DiskIds(client, {o.arguments[0]}, &ids, &config)) return 1;
  const host::MgmtDisk* disk = config.FindDisk(ids[0].DeviceID);
  FILE* file = std::fopen(o.arguments[1].c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "kx: cannot open %s: %s\n", o.arguments[1].c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> image;
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) != 0) {
    image.insert(image.end(), chunk, chunk + got);
  }
  std::fclose(file);
  host::MgmtReply reply = client.DownloadDriveFirmware(*disk, image);
  if (!reply.ok() && reply.status == 0) {
    std::fprintf(stderr, "kx: firmware: %s\n", client.last_error().c_str());
    return 1;
  }
  return Report(reply, "firmware");
}

const std::map<std::string, Subcommand>& Subcommands() {
  static const std::map<std::string, Subcommand> table = {
      {"arrays",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatArrays); }},
      {"disks",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatDisks); }},
      {"spares", Spares},
      {"create", Create},
      {"delete", Delete},
      {"split", Split},
      {"release", Release},
      {"tasks", Tasks},
      {"events", Events},
      {"stats", Stats},
      {"firmware", Firmware},
  };
  return table;
}

bool Changes(const std::string& subcommand) {
  return subcommand == "create" || subcommand == "delete" || subcommand == "split" ||
         subcommand == "release" ||
         subcommand == "spares" ||  // a plain listing of spares changes nothing, and loses nothing
         subcommand == "tasks" || subcommand == "firmware";
}

// Boots the machine with the driver, waits for the configuration unit, runs the subcommand and
// stops the machine at once: what the driver committed is on the disks and in the NV files.
int RunSubcommand(const Subcommand& subcommand, const host::MachineSettings& settings,
                  const Options& o) {
  std::string error;
  auto image = std::make_shared<host::SharedObjectDriverImage>(o.driver);
  if (image->Load(&error) == nullptr) {
    std::fprintf(stderr, "kx: driver %s: %s\n", o.driver.c_str(), error.c_str());
    return 1;
  }
  image->Unload();
  host::Computer pc(settings, image);
  if (!pc.Boot(&error)) {
    std::fprintf(stderr, "kx: boot: %s\n", error.c_str());
    return 1;
  }
  host::MgmtClient client(pc);
  // Opened once the configuration unit is there: the wait's predicate runs at each scheduling
  // step (on a processor too), so it neither copies the units nor sends a request.
  pc.RunUntil([&] { return !pc.port().Enumerating() && pc.port().HasUnitOfType(kProcessorType); },
              60 * kSecond);
  if (!client.Open(&error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    pc.Crash();
    return 1;
  }
  int rc = subcommand(client, o);
  // A change is kept by an orderly shutdown, as an administrator's machine keeps running and
  // flushes its drives; a listing stops the machine at once.
  if (Changes(o.subcommand)) {
    pc.Shutdown();
  } else {
    pc.Crash();
  }
  return rc;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code failed;
  return std::filesystem::equivalent(a, b, failed);
}

// The first relative image or NV path of the file, as "line N: 'path'"; empty when there is none.
std::string RelativePath(const std::string& file) {
  host::MachineSettings settings;
  std::string error;
  if (!host::LoadSettings(file, &settings, &error, "/")) return "";
  for (const host::ControllerSpec& c : settings.controllers) {
    for (const host::DriveSpec& d : c.drives) {
      std::string image = d.Get("image");
      if (!image.empty() && image[0] != '/') {
        return "line " + std::to_string(d.line) + ": image '" + image + "'";
      }
    }
  }
  return "";
}

const host::DriveSpec* DriveAt(const host::MachineSettings& s, const std::string& controller,
                               uint32_t port) {
  for (const host::ControllerSpec& c : s.controllers) {
    if (c.name != controller) continue;
    for (size_t d = 0; d < c.drives.size(); ++d)
      if (c.drives[d].Get("port", std::to_string(d)) == std::to_string(port)) return &c.drives[d];
  }
  return nullptr;
}

// The arrays of the file, onto images that this run created. Images that were there before keep
// what they hold.
bool WriteArrays(const host::MachineSettings& settings, const std::vector<bool>& fresh,
                 std::string* error) {
  if (settings.arrays.empty()) return true;
  std::vector<kxsys::ImageDisk> disks;
  std::vector<kxsys::ImageArray> arrays;
  size_t member = 0;
  for (const host::ArraySetting& a : settings.arrays) {
    kxsys::ImageArray array;
    array.level = a.level == "raid0"    ? kxsys::Level::Raid0
                  : a.level == "raid1"  ? kxsys::Level::Raid1
                  : a.level == "raid10" ? kxsys::Level::Raid10
                                        : kxsys::Level::Volume;
    uint64_t smallest = UINT64_MAX;
    uint32_t sector = 0;
    for (const auto& [controller, port] : a.members) {
      const host::DriveSpec* d = DriveAt(settings, controller, port);
      uint64_t bytes = 0, sector_size = 512;
      host::ParseNumber(d->Get("size", "0"), &bytes);
      host::ParseNumber(d->Get("sector", "512"), &sector_size);
      if (d->Get("image").empty() || bytes == 0) {
        *error = "line " + std::to_string(a.line) + ": array members need image= and size=";
        return false;
      }
      if (!fresh[member++]) return true;  // written by an earlier run
      if (sector != 0 && sector != sector_size) {
        *error = "line " + std::to_string(a.line) + ": members of one sector size only";
        return false;
      }
      sector = static_cast<uint32_t>(sector_size);
      smallest = std::min(smallest, bytes);
      array.disks.push_back(static_cast<uint32_t>(disks.size()));
      disks.push_back({settings.Path(d->Get("image")), sector, bytes});
    }
    // Without a size, each member gives what lies past the first GiB, in whole 128 MiB.
    uint64_t bytes = a.member_bytes;
    if (bytes == 0 && smallest > (2ull << 30))
      bytes = (smallest - (1ull << 30)) & ~((128ull << 20) - 1);
    if (bytes == 0 || bytes % sector != 0) {
      *error = "line " + std::to_string(a.line) + ": member_size= a whole number of sectors";
      return false;
    }
    array.member_sectors = bytes / sector;
    arrays.push_back(std::move(array));
  }
  return kxsys::WriteArrayImages(disks, arrays, nullptr, error);
}

std::string Bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof(text), "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  else
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  return text;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

// The unit id of the VPD page 83h designator the driver gives (little-endian, after the
// controller's).
uint64_t UnitId(const host::UnitInfo& info) {
  if (info.identifiers.size() < 20) return 0;
  uint64_t id = 0;
  for (int b = 7; b >= 0; --b) id = id << 8 | info.identifiers[12 + b];
  return id;
}

std::string UnitLine(const host::UnitInfo& info, const host::MachineSettings& settings) {
  std::string kind = "disk";
  std::string behind;
  if (info.device_type == kProcessorType) kind = "configuration";
  if (info.device_type == kOpticalType) kind = "optical";
  const uint64_t id = UnitId(info);
  for (size_t a = 0; info.device_type == 0 && a < settings.arrays.size(); ++a) {
    if (id != kxsys::ArrayImageId(a)) continue;
    kind = settings.arrays[a].level;
    behind = ", array of";
    for (const auto& [controller, port] : settings.arrays[a].members)
      behind += " " + controller + ":" + std::to_string(port);
  }
  char text[512];
  std::snprintf(text, sizeof(text),
                "    %u:%u:%u  %-13s %s, %" PRIu64
                " blocks of %u bytes, \"%s %s %s\", serial %s%s\n",
                info.address.path, info.address.target, info.address.lun, kind.c_str(),
                Bytes(info.blocks * info.block_size).c_str(), info.blocks, info.block_size,
                Trim(info.vendor).c_str(), Trim(info.product).c_str(), Trim(info.revision).c_str(),
                Trim(info.serial).c_str(), behind.c_str());
  return text;
}

// Boots the machine with the driver, waits for the core's units and lists them; then shuts the
// machine down in order.
bool ListUnits(const host::MachineSettings& settings, const std::string& driver,
               std::string* error) {
  auto image = std::make_shared<host::SharedObjectDriverImage>(driver);
  host::Computer pc(settings, image);
  if (!pc.Boot(error)) return false;
  // Evaluated at each scheduling step: it must not copy the units.
  auto hasConfiguration = [&] {
    return !pc.port().Enumerating() && pc.port().HasUnitOfType(kProcessorType);
  };
  if (!pc.RunUntil(hasConfiguration, 60 * kSecond)) {
    *error = "the driver presented no units within 60 s";
    pc.Crash();
    return false;
  }
  std::string text = "units of the kx driver:\n";
  for (const auto& unit : pc.Units()) text += UnitLine(unit->info(), settings);
  std::fputs(text.c_str(), stdout);
  if (!pc.Shutdown()) {
    *error = "the orderly shutdown failed";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string& file = options.file;
  std::string& images = options.images;
  const Subcommand* subcommand = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (subcommand != nullptr) {
      options.arguments.push_back(argv[i]);
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    auto named = Subcommands().find(argv[i]);
    if (std::strcmp(argv[i], "--images") == 0 && i + 1 < argc) {
      images = argv[++i];
    } else if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
      options.driver = argv[++i];
    } else if (std::strcmp(argv[i], "--json") == 0) {
      options.json = true;
    } else if (named != Subcommands().end()) {
      subcommand = &named->second;
      options.subcommand = named->first;
    } else if (argv[i][0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (file.empty()) file = KX_EXAMPLE_MACHINE;
  if (images.empty() && SameFile(file, KX_EXAMPLE_MACHINE)) images = KX_EXAMPLE_IMAGES;
  if (images.empty()) {
    std::string relative = RelativePath(file);
    if (!relative.empty()) {
      std::fprintf(stderr,
                   "kx: %s: %s is relative; name the state folder it belongs in with "
                   "--images <dir>\n",
                   file.c_str(), relative.c_str());
      return 2;
    }
  }
  if (!images.empty()) {
    std::error_code failed;
    std::filesystem::create_directories(images, failed);
    if (failed) {
      std::fprintf(stderr, "kx: cannot create %s: %s\n", images.c_str(), failed.message().c_str());
      return 1;
    }
  }
  // Which array members have an image already, before the machine is built.
  host::MachineSettings settings;
  std::string error;
  std::vector<bool> fresh;
  if (host::LoadSettings(file, &settings, &error, images)) {
    for (const host::ArraySetting& a : settings.arrays) {
      for (const auto& [controller, port] : a.members) {
        const host::DriveSpec* d = DriveAt(settings, controller, port);
        fresh.push_back(!std::filesystem::exists(settings.Path(d->Get("image"))));
      }
    }
  }
  host::Inventory inventory;
  if (!host::DescribeMachine(file, images, &inventory, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  if (subcommand == nullptr) std::fputs(host::FormatInventory(inventory).c_str(), stdout);
  if (!WriteArrays(settings, fresh, &error)) {
    std::fprintf(stderr, "kx: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  if (subcommand != nullptr) return RunSubcommand(*subcommand, settings, options);
  if (!ListUnits(settings, options.driver, &error)) {
    std::fprintf(stderr, "kx: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
