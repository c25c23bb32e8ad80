// kx: builds the simulated machine that a settings file describes, writes the arrays the file
// declares onto fresh images, boots the machine with the kx driver, waits for its units and
// lists them. Without a file it uses the example machine, with its images in the build folder.
// With a management subcommand it boots the machine, asks the driver through the configuration
// unit, prints the answer and stops the machine (disks and NV files keep what they hold).
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "array_writer.h"
#include "host/computer.h"
#include "host/inventory.h"
#include "host/mgmt_client.h"
#include "kx_config_admin.h"
#include "kx_config_store.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "serve/image_lock.h"
#include "serve/serve.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
// The configuration unit presents itself as a processor device.
constexpr uint8_t kProcessorType = 0x03;
constexpr uint8_t kOpticalType = 0x05;

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: kx [--images <dir>] [--driver <image>] [--json] [<settings-file>] [<subcommand>]\n"
      "       kx serve [--images <dir>] [--driver <image>] [<settings-file>] --socket <path>\n"
      "       kx [--json] --connect <socket> [<subcommand>]\n"
      "Builds the simulated machine of a settings file (host/include/host/settings.h lists\n"
      "its statements), creates its sparse image files, writes the arrays the file declares\n"
      "onto images it created, boots the machine with the kx driver and lists its\n"
      "controllers, drives and units.\n"
      "Without a file: the example machine %s, images in %s.\n"
      "  --images <dir>   the state folder: relative image and NV paths of the file resolve\n"
      "                   against it. A file with relative paths needs one (the example has\n"
      "                   its own), so that images never land beside the settings file.\n"
      "  --driver <image> the driver image to boot, a shared object or kx.sys (default\n"
      "                   $KX_DRIVER_IMAGE, else %s)\n"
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
      "  tasks --watch            each task's progress, rate and time left until they end\n"
      "           disks and arrays by the ids that disks and arrays print\n"
      "kx serve boots the machine and keeps it running: every disk unit is an NBD export on\n"
      "the socket (named by its address, and by its array id; nbdinfo --list shows them), and\n"
      "kx --connect <socket> sends the subcommands above to it, and these of the machine's:\n"
      "  (none)                   the units served\n"
      "  disk pull <ctrl>:<port>  the disk is pulled out (a surprise removal)\n"
      "  disk insert <ctrl>:<port> [<image>]   a disk is plugged in: the one pulled from\n"
      "           there, or a SATA disk over the image file\n"
      "  disk errors <ctrl>:<port> <first>[-<last>]   reads of those blocks fail (medium\n"
      "           errors) until they are written\n"
      "  stop [--crash]           shuts the machine down in order, or stops it as a power\n"
      "           failure would; SIGTERM and SIGINT to kx serve shut it down in order\n"
      "A machine's images are locked while it runs: a second machine on them is refused.\n",
      KX_EXAMPLE_MACHINE, KX_EXAMPLE_IMAGES, KX_DRIVER_IMAGE);
}

struct Options {
  std::string file, images, driver = host::DefaultDriverImagePath(KX_DRIVER_IMAGE);
  std::string subcommand;
  bool json = false;
  std::vector<std::string> arguments;  // of the subcommand
  // Where a subcommand prints: ours, or on a served machine the client's.
  FILE* out = stdout;
  FILE* err = stderr;
  bool terminal = false;  // `out` is a terminal
  // Only the arguments are checked (before the machine boots, so that a typo commits no
  // configuration generation): a subcommand returns once it has read them.
  bool check_only = false;
  // Runs a job with the machine: here at once; on a served machine on the machine's thread.
  std::function<void(const std::function<void()>&)> on_machine = [](const auto& job) { job(); };
  // A second of the machine's time passes (here the machine runs it; served, it runs anyway),
  // and the clock that measures it, in seconds.
  std::function<void()> pause;
  std::function<double()> now;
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
      std::fprintf(o.err, "kx: --generation <number above 0>\n");
      return 2;
    }
  }
  if (o.check_only) return 0;
  if (!client.ReadConfig(&config, &error, generation)) {
    std::fprintf(o.err, "kx: %s\n", error.c_str());
    return 1;
  }
  // A generation the ring no longer (or never) held answers the current configuration.
  if (generation != 0 && config.generation != generation) {
    std::fprintf(o.err, "kx: generation %u is not kept; the configuration is at generation %llu\n",
                 generation, static_cast<unsigned long long>(config.generation));
    return 1;
  }
  std::fputs(format(config, o.json).c_str(), o.out);
  return 0;
}

int Events(host::MgmtClient& client, const Options& o) {
  if (o.check_only) return 0;
  std::vector<host::MgmtEvent> all, part;
  std::string error;
  // From the oldest record on, one reply after another until the log has nothing more.
  uint32_t from = 1;
  for (int round = 0; round < 1000; ++round) {
    uint32_t next = 0;
    if (!client.ReadEvents(from, &part, &next, &error)) {
      std::fprintf(o.err, "kx: %s\n", error.c_str());
      return 1;
    }
    all.insert(all.end(), part.begin(), part.end());
    if (part.empty() || next == from) break;
    from = next;
  }
  std::fputs(host::FormatEvents(all, o.json).c_str(), o.out);
  return 0;
}

int Stats(host::MgmtClient& client, const Options& o) {
  host::MgmtStatistics statistics;
  std::string error;
  bool reset = !o.arguments.empty() && o.arguments[0] == "--reset";
  if (o.check_only) return 0;
  if (!client.ReadStatistics(&statistics, reset, &error)) {
    std::fprintf(o.err, "kx: %s\n", error.c_str());
    return 1;
  }
  std::fputs(host::FormatStatistics(statistics, o.json).c_str(), o.out);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Changes: the packets of write commands 2, 3, 7 and 14, built from the ids the listings print.

// A number as written, decimal or 0x hex: no sign, no blanks (strtoull takes "-64" as 2^64-64).
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0' && errno == 0;
}

bool ParseId(const std::string& text, uint64_t* id) { return ParseNumber(text, id) && *id != 0; }

// The legacy array that passes `disk` through, if any.
const host::MgmtArray* LegacyArrayOf(const host::MgmtConfig& config, uint64_t disk) {
  for (const host::MgmtArray& a : config.arrays) {
    if (a.LevelName() != "legacy") continue;
    for (const host::MgmtMember& m : a.members)
      if (m.disk_id == disk) return &a;
  }
  return nullptr;
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// The configuration, and the wire ids of the named disks (every one must be known).
bool DiskIds(host::MgmtClient& client, const Options& o, const std::vector<std::string>& names,
             std::vector<KX_MGMT_DEVICE_ID>* ids, host::MgmtConfig* config) {
  std::string error;
  if (!client.ReadConfig(config, &error)) {
    std::fprintf(o.err, "kx: %s\n", error.c_str());
    return false;
  }
  for (const std::string& name : names) {
    uint64_t id = 0;
    const host::MgmtDisk* disk = ParseId(name, &id) ? config->FindDisk(id) : nullptr;
    if (disk == nullptr) {
      std::fprintf(o.err, "kx: no disk %s\n", name.c_str());
      return false;
    }
    KX_MGMT_DEVICE_ID wire{};
    wire.DeviceID = disk->id;
    wire.DeviceHandle = {disk->handle, disk->route};
    ids->push_back(wire);
  }
  return true;
}

const host::MgmtArray* FindArray(const Options& o, const host::MgmtConfig& config,
                                 const std::string& name) {
  uint64_t id = 0;
  const host::MgmtArray* array = ParseId(name, &id) ? config.FindArray(id) : nullptr;
  if (array == nullptr) std::fprintf(o.err, "kx: no array %s\n", name.c_str());
  return array;
}

KX_MGMT_DEVICE_ID ArrayId(const host::MgmtArray& array) {
  KX_MGMT_DEVICE_ID wire{};
  wire.DeviceID = array.id;
  wire.DeviceHandle = {array.handle, 0};
  return wire;
}

int Report(const Options& o, const host::MgmtReply& reply, const char* what) {
  if (reply.ok()) {
    std::fprintf(o.out, "%s: done\n", what);
    return 0;
  }
  const std::string text = host::StatusText(reply.status);
  if (text.rfind("status", 0) == 0) {
    std::fprintf(o.err, "kx: %s: %s\n", what, text.c_str());
  } else {
    std::fprintf(o.err, "kx: %s: %s (status %u)\n", what, text.c_str(), reply.status);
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
      uint64_t value = 0;
      if (!ParseNumber(o.arguments[++i], &value) || value == 0 || value > 64) {
        std::fprintf(o.err, "kx: create: --spans <1 to 64>\n");
        return 2;
      }
      spans = static_cast<uint32_t>(value);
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
  uint64_t size = 0;
  const bool sized = o.arguments.size() >= 2 && ParseNumber(o.arguments[1], &size) &&
                     size <= UINT64_MAX / (1ull << 20);
  if (o.arguments.size() < 3 || !sized || disks.empty()) {
    std::fprintf(o.err, "kx: create <level> <MiB> <disk>... [--spans N] [--spare <disk>]...\n");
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
    std::fprintf(o.err, "kx: level %s (raid10 and raid50 need --spans dividing the disks)\n",
                 level.c_str());
    return 2;
  }
  if (spares.size() > KX_CREATE_PACKET_SPARES) {
    std::fprintf(o.err, "kx: at most %u spares at creation\n", KX_CREATE_PACKET_SPARES);
    return 2;
  }
  if (o.check_only) return 0;
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> members, spareIds;
  if (!DiskIds(client, o, disks, &members, &config) ||
      !DiskIds(client, o, spares, &spareIds, &config)) {
    return 1;
  }
  // A passed-through disk must leave its legacy array before it can join another (the driver
  // answers "not initialised", and drops such a spare without a word).
  for (const std::vector<KX_MGMT_DEVICE_ID>* list : {&members, &spareIds}) {
    for (const KX_MGMT_DEVICE_ID& d : *list) {
      const host::MgmtArray* legacy = LegacyArrayOf(config, d.DeviceID);
      if (legacy == nullptr) continue;
      std::fprintf(o.err,
                   "kx: create: disk 0x%llx is passed through as legacy array 0x%llx; delete "
                   "that array first (kx delete 0x%llx)\n",
                   static_cast<unsigned long long>(d.DeviceID),
                   static_cast<unsigned long long>(legacy->id),
                   static_cast<unsigned long long>(legacy->id));
      return 1;
    }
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
      std::fprintf(o.err, "kx: create: %s\n", error.c_str());
      return 1;
    }
    if (o.json) {
      std::fprintf(o.out, "{\"largest_mib\": %llu}\n", static_cast<unsigned long long>(largest));
    } else {
      std::fprintf(o.out, "create: largest %llu MiB\n", static_cast<unsigned long long>(largest));
    }
    return 0;
  }
  return Report(o, client.Command(KX_CMD_CREATE_DEVICE, parameters), "create");
}

int Delete(host::MgmtClient& client, const Options& o) {
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (o.arguments.empty()) {
    std::fprintf(o.err, "kx: delete <array>...\n");
    return 2;
  }
  if (o.check_only) return 0;
  if (!DiskIds(client, o, {}, &none, &config)) return 1;
  KX_DELETE_DEVICE_PACKET packet{0, static_cast<uint32_t>(o.arguments.size())};
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const std::string& name : o.arguments) {
    const host::MgmtArray* array = FindArray(o, config, name);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(o, client.Command(KX_CMD_DELETE_DEVICE, parameters), "delete");
}

int Release(host::MgmtClient& client, const Options& o) {
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (o.arguments.empty()) {
    std::fprintf(o.err, "kx: release <array>...\n");
    return 2;
  }
  if (o.check_only) return 0;
  if (!DiskIds(client, o, {}, &none, &config)) return 1;
  std::vector<uint8_t> parameters;
  Append(parameters, static_cast<uint32_t>(o.arguments.size()));
  for (const std::string& name : o.arguments) {
    const host::MgmtArray* array = FindArray(o, config, name);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(o, client.Command(KX_CMD_RELEASE_DEVICES, parameters), "release");
}

int Split(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) {
    std::fprintf(o.err, "kx: split <array> [<disk>...]\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> members;
  const std::vector<std::string> disks(o.arguments.begin() + 1, o.arguments.end());
  if (o.check_only) return 0;
  if (!DiskIds(client, o, disks, &members, &config)) return 1;
  const host::MgmtArray* array = FindArray(o, config, o.arguments[0]);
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
  return Report(o, client.Command(KX_CMD_SPLIT_MIRROR, parameters), "split");
}

int Spares(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) return PrintConfig(client, o, host::FormatSpares);
  const std::string& verb = o.arguments[0];
  const bool global = verb == "global" || verb == "unglobal";
  if ((!global && verb != "add" && verb != "remove") || o.arguments.size() < (global ? 2u : 3u)) {
    std::fprintf(o.err,
                 "kx: spares add|remove <array> <disk>... | spares global|unglobal <disk>...\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> disks;
  const std::vector<std::string> names(o.arguments.begin() + (global ? 1 : 2), o.arguments.end());
  if (o.check_only) return 0;
  if (!DiskIds(client, o, names, &disks, &config)) return 1;
  KX_MANAGE_DEVICE_PACKET packet{};
  packet.SubCode = verb == "add"      ? KX_MANAGE_ADD_SPARES
                   : verb == "remove" ? KX_MANAGE_REMOVE_SPARES
                   : verb == "global" ? KX_MANAGE_ASSIGN_GLOBAL_SPARE
                                      : KX_MANAGE_UNASSIGN_GLOBAL_SPARE;
  if (!global) {
    const host::MgmtArray* array = FindArray(o, config, o.arguments[1]);
    if (array == nullptr) return 1;
    packet.Device = ArrayId(*array);
  }
  packet.Count = static_cast<uint32_t>(disks.size());
  std::vector<uint8_t> parameters;
  Append(parameters, packet);
  for (const KX_MGMT_DEVICE_ID& d : disks) Append(parameters, d);
  return Report(o, client.Command(KX_CMD_MANAGE_DEVICE, parameters), "spares");
}

std::string Clock(double seconds) {
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(
        text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  return text;
}

// tasks --watch: each background task's kind, array, percent done, rate and time left, once a
// second until no task is left: redrawn in place on a terminal, a line per task and second
// otherwise, a JSON object per second with --json. Rates are measured from the first sight of
// each task, in the machine's time.
int WatchTasks(host::MgmtClient& client, const Options& o) {
  if (o.arguments.size() != 1) {
    std::fprintf(o.err, "kx: tasks --watch\n");
    return 2;
  }
  if (o.check_only) return 0;
  struct Seen {
    double at;
    uint32_t progress;
  };
  std::map<uint64_t, Seen> first;  // by array id
  size_t drawn = 0;                // lines of the last frame on a terminal
  // A bound on the rounds: a week of seconds.
  for (uint32_t round = 0; round < 7 * 24 * 3600; ++round) {
    host::MgmtConfig config;
    std::string error;
    bool ok = false;
    o.on_machine([&] { ok = client.ReadConfig(&config, &error); });
    if (!ok) {
      std::fprintf(o.err, "kx: %s\n", error.empty() ? "the machine has stopped" : error.c_str());
      return 1;
    }
    const double now = o.now();
    std::string frame = o.json ? "{\"tasks\": [" : "";
    if (o.terminal && !o.json && drawn != 0) frame += "\033[" + std::to_string(drawn) + "A";
    size_t lines = 0;
    for (const host::MgmtArray& a : config.arrays) {
      if (!a.HasTask()) continue;
      auto seen = first.emplace(a.id, Seen{now, a.progress}).first->second;
      const double elapsed = now - seen.at;
      const double done = a.progress > seen.progress ? a.progress - seen.progress : 0;
      const double per_second = elapsed > 0 ? done / elapsed : 0;  // in 1/100000
      const double bytes = static_cast<double>(a.sectors) * a.sector_size;
      const double mib_per_second = per_second / 100000 * bytes / (1 << 20);
      const double left = per_second > 0 ? (100000.0 - a.progress) / per_second : -1;
      char text[256];
      if (o.json) {
        std::snprintf(text, sizeof(text),
                      "%s{\"array\": %u, \"id\": \"0x%llx\", \"task\": \"%s\", \"status\": "
                      "\"%s\", \"progress\": %u, \"percent\": %.1f, \"mib_per_second\": %.1f, "
                      "\"seconds_left\": %.0f}",
                      lines ? ", " : "", a.handle, static_cast<unsigned long long>(a.id),
                      a.TaskName().c_str(), a.TaskStatusName().c_str(), a.progress, a.Percent(),
                      mib_per_second, left);
      } else {
        const int width = 30, full = static_cast<int>(a.Percent() / 100 * width);
        std::string bar = "[" + std::string(std::min(full, width), '#') +
                          std::string(width - std::min(full, width), '.') + "]";
        std::snprintf(text, sizeof(text), "array %u  %-9s %-9s %s %5.1f%%  %7.1f MiB/s  %s%s\n",
                      a.handle, a.TaskName().c_str(), a.TaskStatusName().c_str(), bar.c_str(),
                      a.Percent(), mib_per_second, left < 0 ? "-" : Clock(left).c_str(),
                      left < 0 ? "" : " left");
        if (o.terminal) frame += "\033[K";
      }
      frame += text;
      ++lines;
    }
    if (o.json) frame += "]}\n";
    if (lines == 0 && !o.json) frame += std::string(o.terminal ? "\033[J" : "") + "no tasks left\n";
    std::fputs(frame.c_str(), o.out);
    std::fflush(o.out);
    // The client went away: nobody watches any more.
    if (std::ferror(o.out)) return 1;
    if (lines == 0) return 0;
    drawn = lines;
    o.pause();
  }
  return 0;
}

int Tasks(host::MgmtClient& client, const Options& o) {
  if (o.arguments.empty()) return PrintConfig(client, o, host::FormatTasks);
  const std::string& verb = o.arguments[0];
  const uint32_t code = verb == "pause"    ? KX_TASKS_PAUSE
                        : verb == "resume" ? KX_TASKS_RESUME
                        : verb == "stop"   ? KX_TASKS_STOP
                                           : 0;
  if (code == 0 || o.arguments.size() < 2) {
    std::fprintf(o.err, "kx: tasks pause|resume|stop <array>...\n");
    return 2;
  }
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> none;
  if (o.check_only) return 0;
  if (!DiskIds(client, o, {}, &none, &config)) return 1;
  std::vector<uint8_t> parameters;
  Append(parameters, code);
  Append(parameters, uint32_t{0});
  Append(parameters, static_cast<uint32_t>(o.arguments.size() - 1));
  for (size_t i = 1; i < o.arguments.size(); ++i) {
    const host::MgmtArray* array = FindArray(o, config, o.arguments[i]);
    if (array == nullptr) return 1;
    Append(parameters, ArrayId(*array));
  }
  return Report(o, client.Command(KX_CMD_CONTROL_TASKS, parameters), "tasks");
}

// firmware <disk> <image-file>: downloads a drive firmware image to the disk.
int Firmware(host::MgmtClient& client, const Options& o) {
  if (o.arguments.size() != 2) {
    std::fprintf(o.err, "kx: firmware <disk> <image-file>\n");
    return 2;
  }
  FILE* file = std::fopen(o.arguments[1].c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(o.err, "kx: cannot open %s: %s\n", o.arguments[1].c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> image;
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) != 0) {
    image.insert(image.end(), chunk, chunk + got);
  }
  std::fclose(file);
  if (o.check_only) return 0;
  host::MgmtConfig config;
  std::vector<KX_MGMT_DEVICE_ID> ids;
  if (!DiskIds(client, o, {o.arguments[0]}, &ids, &config)) return 1;
  const host::MgmtDisk* disk = config.FindDisk(ids[0].DeviceID);
  host::MgmtReply reply = client.DownloadDriveFirmware(*disk, image);
  if (!reply.ok() && reply.status == 0) {
    std::fprintf(o.err, "kx: firmware: %s\n", client.last_error().c_str());
    return 1;
  }
  return Report(o, reply, "firmware");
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

// Runs a subcommand. Each runs whole on the machine, but for a watch, which hands the
// machine back between its looks.
int Run(const Subcommand& subcommand, host::MgmtClient& client, const Options& o) {
  if (o.subcommand == "tasks" && !o.arguments.empty() && o.arguments[0] == "--watch")
    return WatchTasks(client, o);
  int rc = 1;
  bool ran = false;
  o.on_machine([&] {
    ran = true;
    rc = subcommand(client, o);
  });
  if (!ran) std::fprintf(o.err, "kx: the machine has stopped\n");
  return rc;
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
  auto image = host::OpenDriverImage(o.driver);
  if (image->Load(&error) == nullptr) {
    std::fprintf(stderr, "kx: driver %s: %s\n", o.driver.c_str(), error.c_str());
    return 1;
  }
  image->Unload();
  host::Computer pc(settings, image);
  host::MgmtClient client(pc);
  {
    // The arguments first, on the machine not yet booted: a usage error boots nothing (each
    // boot commits a configuration generation). What else the check prints is dropped.
    Options check = o;
    check.check_only = true;
    char* text = nullptr;
    size_t length = 0;
    check.out = check.err = open_memstream(&text, &length);
    const int rc = check.out != nullptr ? Run(subcommand, client, check) : 0;
    if (check.out != nullptr) std::fclose(check.out);
    if (rc == 2) std::fwrite(text, 1, length, stderr);
    std::free(text);
    if (rc == 2) return 2;
  }
  if (!pc.Boot(&error)) {
    std::fprintf(stderr, "kx: boot: %s\n", error.c_str());
    return 1;
  }
  // Opened once the configuration unit is there: the wait's predicate runs at each scheduling
  // step (on a processor too), so it neither copies the units nor sends a request.
  pc.RunUntil([&] { return !pc.port().Enumerating() && pc.port().HasUnitOfType(kProcessorType); },
              60 * kSecond);
  if (!client.Open(&error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    pc.Crash();
    return 1;
  }
  Options local = o;
  local.pause = [&] { pc.RunFor(kSecond); };
  local.now = [&] { return static_cast<double>(pc.platform().Now()) / kSecond; };
  int rc = Run(subcommand, client, local);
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

std::string Bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof(text), "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  else
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  return text;
}

// The arrays of the file as the writer takes them, each statement checked as the driver's own
// create checks a request, before any image is made: its disks distinct and in no other
// statement (the writer places every array at the same extent), of one sector size, and a
// member size of whole sectors within each disk's usable space past the reserved area.
struct ArrayPlan {
  std::vector<kxsys::ImageDisk> disks;
  std::vector<kxsys::ImageArray> arrays;
};

bool PlanArrays(const host::MachineSettings& settings, ArrayPlan* plan, std::string* error) {
  std::map<std::pair<std::string, uint32_t>, uint32_t> taken;  // disk -> line of its array
  for (const host::ArraySetting& a : settings.arrays) {
    const std::string line = "line " + std::to_string(a.line) + ": ";
    kxsys::ImageArray array;
    array.level = a.level == "raid0"    ? kxsys::Level::Raid0
                  : a.level == "raid1"  ? kxsys::Level::Raid1
                  : a.level == "raid10" ? kxsys::Level::Raid10
                                        : kxsys::Level::Volume;
    if (a.level == "raid10" && a.members.size() % 2 != 0) {
      *error = line + "a raid10 takes its disks in mirrored pairs: an even number of them";
      return false;
    }
    uint64_t smallest = UINT64_MAX;
    uint32_t sector = 0;
    for (const auto& [controller, port] : a.members) {
      const std::string name = controller + ":" + std::to_string(port);
      auto [at, fresh] = taken.emplace(std::make_pair(controller, port), a.line);
      if (!fresh) {
        *error = line + "disk " + name +
                 (at->second == a.line ? " is named twice"
                                       : " is in the array of line " + std::to_string(at->second));
        return false;
      }
      const host::DriveSpec* d = DriveAt(settings, controller, port);
      if (d == nullptr) {
        *error = line + "array member " + name + " is no drive";
        return false;
      }
      uint64_t bytes = 0, sector_size = 512;
      host::ParseNumber(d->Get("size", "0"), &bytes);
      host::ParseNumber(d->Get("sector", "512"), &sector_size);
      if (d->Get("image").empty() || bytes == 0) {
        *error = line + "array members need image= and size=";
        return false;
      }
      if (sector != 0 && sector != sector_size) {
        *error = line + "members of one sector size only";
        return false;
      }
      sector = static_cast<uint32_t>(sector_size);
      smallest = std::min(smallest, bytes);
      array.disks.push_back(static_cast<uint32_t>(plan->disks.size()));
      plan->disks.push_back({settings.Path(d->Get("image")), sector, bytes});
    }
    // Each member's data starts past the disk's reserved area and ends within its usable
    // capacity (whole 128 MiB above the reserved area).
    const uint64_t reserved = 512ull << 20;
    const uint64_t usable = KX_UsableCapacity(smallest / sector, sector == 4096) * sector;
    const uint64_t room = usable > reserved ? usable - reserved : 0;
    // Without a size, each member gives what lies past the first GiB, in whole 128 MiB.
    uint64_t bytes = a.member_bytes;
    if (bytes == 0 && smallest > (1ull << 30))
      bytes = std::min<uint64_t>(room, (smallest - (1ull << 30)) & ~((128ull << 20) - 1));
    if (a.member_bytes == 0 && bytes == 0) {
      *error = line + "disks of " + Bytes(smallest) +
               " leave no room for an array past their first GiB; give member_size=";
      return false;
    }
    if (bytes % sector != 0) {
      *error = line + "member_size= a whole number of " + std::to_string(sector) + "-byte sectors";
      return false;
    }
    if (bytes > room) {
      *error = line + "member_size=" + Bytes(bytes) + " does not fit: a disk of " +
               Bytes(smallest) + " holds at most " + Bytes(room) + " past its reserved area";
      return false;
    }
    array.member_sectors = bytes / sector;
    plan->arrays.push_back(std::move(array));
  }
  return true;
}

// The planned arrays, onto images that this run created; images that were there before keep
// what they hold (an earlier run wrote its arrays onto them).
bool WriteArrays(const ArrayPlan& plan, const std::vector<bool>& fresh, std::string* error) {
  if (plan.arrays.empty()) return true;
  for (bool f : fresh)
    if (!f) return true;
  return kxsys::WriteArrayImages(plan.disks, plan.arrays, nullptr, error);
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
  auto image = host::OpenDriverImage(driver);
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
  // The driver's NVMe layer takes the first active namespace of a controller into a unit and
  // no other: say so rather than leave a namespace missing without a word.
  for (const host::ControllerSpec& c : settings.controllers) {
    if (c.type != "nvme") continue;
    for (size_t n = 1; n < c.drives.size(); ++n) {
      text += "    (" + c.name + " namespace " + std::to_string(n + 1) +
              ": not presented; the driver uses the first active namespace of a controller)\n";
    }
  }
  std::fputs(text.c_str(), stdout);
  if (!pc.Shutdown()) {
    *error = "the orderly shutdown failed";
    return false;
  }
  return true;
}

// A request that reached a served machine: the words after `kx --connect <socket>`.
int Remote(host::MgmtClient& client, kxtool::Command& command) {
  Options o;
  o.out = command.out;
  o.err = command.err;
  o.terminal = command.terminal;
  o.on_machine = command.on_machine;
  // The served machine runs by itself; a watch waits a second of the wall clock.
  o.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  o.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const Subcommand* subcommand = nullptr;
  for (const std::string& word : command.words) {
    auto named = Subcommands().find(word);
    if (subcommand != nullptr) {
      o.arguments.push_back(word);
    } else if (word == "--json") {
      o.json = true;
    } else if (named != Subcommands().end()) {
      subcommand = &named->second;
      o.subcommand = named->first;
    } else {
      std::fprintf(o.err, "kx: '%s' is no subcommand (kx --help lists them)\n", word.c_str());
      return 2;
    }
  }
  if (subcommand == nullptr) {
    std::fprintf(o.err, "kx: --connect <socket> [--json] <subcommand> ...\n");
    return 2;
  }
  return Run(*subcommand, client, o);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string& file = options.file;
  std::string& images = options.images;
  const Subcommand* subcommand = nullptr;
  bool serve = false;
  std::string socket;
  for (int i = 1; i < argc; ++i) {
    if (subcommand != nullptr) {
      options.arguments.push_back(argv[i]);
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    // Everything after --connect <socket> goes to the machine served there.
    if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc && !serve && file.empty() &&
        images.empty()) {
      std::vector<std::string> words;
      if (options.json) words.push_back("--json");
      words.insert(words.end(), argv + i + 2, argv + argc);
      return kxtool::Connect(argv[i + 1], words);
    }
    auto named = Subcommands().find(argv[i]);
    if (std::strcmp(argv[i], "serve") == 0 && !serve && file.empty()) {
      serve = true;
    } else if (std::strcmp(argv[i], "--socket") == 0 && serve && i + 1 < argc) {
      socket = argv[++i];
    } else if (std::strcmp(argv[i], "disk") == 0 || std::strcmp(argv[i], "stop") == 0) {
      std::fprintf(stderr, "kx: %s acts on a served machine: kx --connect <socket> %s ...\n",
                   argv[i], argv[i]);
      return 2;
    } else if (std::strcmp(argv[i], "--images") == 0 && i + 1 < argc) {
      images = argv[++i];
    } else if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
      options.driver = argv[++i];
    } else if (std::strcmp(argv[i], "--json") == 0) {
      options.json = true;
    } else if (named != Subcommands().end() && !serve) {
      subcommand = &named->second;
      options.subcommand = named->first;
    } else if (argv[i][0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  std::string error;
  if (serve && socket.empty()) {
    std::fprintf(stderr, "kx: serve [<settings-file>] --socket <path>\n");
    return 2;
  }
  if (serve && !kxtool::SocketFree(socket, &error)) {
    std::fprintf(stderr, "kx serve: %s\n", error.c_str());
    return 1;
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
  // The arrays are checked, and which members have an image already is seen, before the
  // machine is built: a refused statement leaves no image behind.
  host::MachineSettings settings;
  std::vector<bool> fresh;
  ArrayPlan plan;
  if (host::LoadSettings(file, &settings, &error, images)) {
    if (!PlanArrays(settings, &plan, &error)) {
      std::fprintf(stderr, "kx: %s: %s\n", file.c_str(), error.c_str());
      return 1;
    }
    for (const kxsys::ImageDisk& d : plan.disks) fresh.push_back(!std::filesystem::exists(d.path));
  }
  // The NV folder is made as the images are: the machine keeps its battery-backed memory and
  // firmware variables there and cannot start without it.
  if (!settings.platform.nv_dir.empty()) {
    std::error_code failed;
    std::filesystem::create_directories(settings.platform.nv_dir, failed);
    if (failed) {
      std::fprintf(stderr, "kx: nv_dir %s: %s\n", settings.platform.nv_dir.c_str(),
                   failed.message().c_str());
      return 1;
    }
  }
  host::Inventory inventory;
  if (!host::DescribeMachine(file, images, &inventory, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  if (subcommand == nullptr) std::fputs(host::FormatInventory(inventory).c_str(), stdout);
  // Two machines never write one disk.
  if (!kxtool::LockImages(settings, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  if (!WriteArrays(plan, fresh, &error)) {
    // The images this run made go again, so that a corrected run finds them fresh.
    for (size_t i = 0; i < plan.disks.size(); ++i) {
      std::error_code ignored;
      if (fresh[i]) std::filesystem::remove(plan.disks[i].path, ignored);
    }
    std::fprintf(stderr, "kx: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  if (serve) {
    kxtool::ServeOptions served{file, settings, options.driver, socket, Remote};
    return kxtool::Serve(served);
  }
  if (subcommand != nullptr) return RunSubcommand(*subcommand, settings, options);
  if (!ListUnits(settings, options.driver, &error)) {
    std::fprintf(stderr, "kx: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
