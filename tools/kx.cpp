// kx: builds the simulated machine that a settings file describes, its devices as at power-on,
// and lists what it holds. Without a file it uses the example machine, with its images in the
// build folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/inventory.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: kx [--images <dir>] [<settings-file>]\n"
      "Builds the simulated machine of a settings file (host/include/host/settings.h lists\n"
      "its statements), creates its sparse image files and lists its controllers and drives.\n"
      "Without a file: the example machine %s, images in %s.\n"
      "  --images <dir>  the state folder: relative image and NV paths of the file resolve\n"
      "                  against it. A file with relative paths needs one (the example has\n"
      "                  its own), so that images never land beside the settings file.\n"
      "The kx miniport itself is not built yet: no driver is loaded on the machine.\n",
      KX_EXAMPLE_MACHINE, KX_EXAMPLE_IMAGES);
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
  std::string file, images;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--images") == 0 && i + 1 < argc) {
      images = argv[++i];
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
  host::Inventory inventory;
  std::string error;
  if (!host::DescribeMachine(file, images, &inventory, &error)) {
    std::fprintf(stderr, "kx: %s\n", error.c_str());
    return 1;
  }
  std::fputs(host::FormatInventory(inventory).c_str(), stdout);
  return 0;
}
