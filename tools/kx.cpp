// kx: builds the simulated machine that a settings file describes, its devices as at power-on,
// and lists what it holds. Without a file it uses the example machine, with its images in the
// build folder. With a management subcommand it boots the machine with the kx driver, asks the
// driver through the configuration unit, prints the answer and stops the machine (disks and NV
// files keep what they hold).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/computer.h"
#include "host/inventory.h"
#include "host/mgmt_client.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: kx [--images <dir>] [--driver <image>] [--json] [<settings-file>] [<subcommand>]\n"
      "Builds the simulated machine of a settings file (host/include/host/settings.h lists\n"
      "its statements), creates its sparse image files and lists its controllers and drives.\n"
      "Without a file: the example machine %s, images in %s.\n"
      "  --images <dir>   the state folder: relative image and NV paths of the file resolve\n"
      "                   against it. A file with relative paths needs one (the example has\n"
      "                   its own), so that images never land beside the settings file.\n"
      "  --driver <image> the driver image to boot (default %s)\n"
      "  --json           print the subcommand's answer as JSON\n"
      "Subcommands (they boot the machine and ask the driver):\n"
      "  arrays   the arrays, their level, state, size and members\n"
      "  disks    the disks the driver sees\n"
      "  spares   the global and dedicated spares\n"
      "  tasks    the background tasks and their progress\n"
      "  events   the event log\n"
      "  stats    the driver's statistics (stats --reset clears the counters after reading)\n",
      KX_EXAMPLE_MACHINE, KX_EXAMPLE_IMAGES, KX_DRIVER_IMAGE);
}

struct Options {
  std::string file, images, driver = KX_DRIVER_IMAGE;
  bool json = false;
  std::vector<std::string> arguments;  // of the subcommand
};

using Subcommand = std::function<int(host::MgmtClient&, const Options&)>;

int PrintConfig(host::MgmtClient& client, const Options& o,
                std::string (*format)(const host::MgmtConfig&, bool)) {
  host::MgmtConfig config;
  std::string error;
  if (!client.ReadConfig(&config, &error)) {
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

const std::map<std::string, Subcommand>& Subcommands() {
  static const std::map<std::string, Subcommand> table = {
      {"arrays",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatArrays); }},
      {"disks",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatDisks); }},
      {"spares",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatSpares); }},
      {"tasks",
       [](host::MgmtClient& c, const Options& o) { return PrintConfig(c, o, host::FormatTasks); }},
      {"events", Events},
      {"stats", Stats},
  };
  return table;
}

// Boots the machine with the driver, waits for the configuration unit, runs the subcommand and
// stops the machine at once: what the driver committed is on the disks and in the NV files.
int RunSubcommand(const Subcommand& subcommand, const Options& o) {
  host::MachineSettings settings;
  std::string error;
  if (!host::LoadSettings(o.file, &settings, &error, o.images)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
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
  pc.RunUntil([&] { return !pc.port().Enumerating() && client.Open(); },
              60ull * 1000 * 1000 * 1000);
  if (!client.is_open() && !client.Open(&error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    pc.Crash();
    return 1;
  }
  int rc = subcommand(client, o);
  pc.Crash();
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
  if (subcommand != nullptr) return RunSubcommand(*subcommand, options);
  host::Inventory inventory;
  std::string error;
  if (!host::DescribeMachine(file, images, &inventory, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  std::fputs(host::FormatInventory(inventory).c_str(), stdout);
  return 0;
}
