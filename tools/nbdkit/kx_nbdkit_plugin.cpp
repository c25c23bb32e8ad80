// nbdkit-kx-plugin: serves one unit of the kx driver over NBD. At start it boots the simulated
// machine of a settings file with the driver image and waits for the driver's units; NBD reads,
// writes (FUA included), flushes and trims become requests to that unit, as Windows' class
// driver sends them. Parameters:
//   settings=<file>   the machine (host/include/host/settings.h)
//   images=<dir>      the state folder of the file's relative image and NV paths
//   unit=<p>:<t>:<l>  the unit's SCSI address (kx lists them), or unit=<array id> (kx arrays
//                     prints them; an address moves when arrays are deleted, the id stays)
//   driver=<file>     the driver image, a shared object or kx.sys (default: $KX_DRIVER_IMAGE,
//                     else the build's)
//   exit=shutdown|crash   how the machine stops when nbdkit ends (default shutdown)
#define NBDKIT_API_VERSION 2
#include <dlfcn.h>
#include <nbdkit-plugin.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/computer.h"
#include "serve/image_lock.h"
#include "serve/unit_io.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint8_t kProcessorType = 0x03;

std::string gSettings, gImages, gDriver = host::DefaultDriverImagePath(KX_DRIVER_IMAGE);
host::Address gAddress{0, 0, 0};
uint64_t gArrayId = 0;  // unit= named the array by its id
bool gAddressGiven = false;
bool gCrashAtExit = false;
std::unique_ptr<host::Computer> gComputer;
std::shared_ptr<host::Unit> gUnit;

// The machine belongs to the thread that booted it; nbdkit calls from threads of its own, as
// many at once as it has threads, and their requests reach the unit together.
kxtool::MachineThread gMachine;

int KxConfig(const char* key, const char* value) {
  if (std::strcmp(key, "settings") == 0) {
    gSettings = value;
  } else if (std::strcmp(key, "images") == 0) {
    gImages = value;
  } else if (std::strcmp(key, "driver") == 0) {
    gDriver = value;
  } else if (std::strcmp(key, "unit") == 0) {
    unsigned p = 0, t = 0, l = 0;
    char* end = nullptr;
    if (std::strchr(value, ':') == nullptr && value[0] >= '0' && value[0] <= '9') {
      gArrayId = std::strtoull(value, &end, 0);
      if (*end != '\0' || gArrayId == 0) {
        nbdkit_error("unit=%s: an array id (kx arrays prints them)", value);
        return -1;
      }
    } else if (std::sscanf(value, "%u:%u:%u", &p, &t, &l) != 3 || p > 255 || t > 255 || l > 255) {
      nbdkit_error("unit=%s: a SCSI address <path>:<target>:<lun> or an array id", value);
      return -1;
    }
    gAddress = {static_cast<uint8_t>(p), static_cast<uint8_t>(t), static_cast<uint8_t>(l)};
    gAddressGiven = true;
  } else if (std::strcmp(key, "exit") == 0) {
    if (std::strcmp(value, "crash") != 0 && std::strcmp(value, "shutdown") != 0) {
      nbdkit_error("exit=%s: shutdown or crash", value);
      return -1;
    }
    gCrashAtExit = std::strcmp(value, "crash") == 0;
  } else {
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
  }
  return 0;
}

int KxConfigComplete() {
  if (gSettings.empty() || !gAddressGiven) {
    nbdkit_error("settings= and unit= are needed");
    return -1;
  }
  return 0;
}

// The driver image takes the platform's functions from the global scope; nbdkit loaded this
// plugin, which holds them, without putting it there.
bool ExportPlatform() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ExportPlatform), &info) == 0 || info.dli_fname == nullptr)
    return false;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) != nullptr;
}

int Boot() {
  if (!ExportPlatform()) {
    nbdkit_error("cannot export the platform to the driver image: %s", dlerror());
    return -1;
  }
  host::MachineSettings settings;
  std::string error;
  if (!host::LoadSettings(gSettings, &settings, &error, gImages)) {
    nbdkit_error("%s: %s", gSettings.c_str(), error.c_str());
    return -1;
  }
  if (!settings.platform.nv_dir.empty()) {
    std::error_code failed;
    std::filesystem::create_directories(settings.platform.nv_dir, failed);
    if (failed) {
      nbdkit_error("nv_dir %s: %s", settings.platform.nv_dir.c_str(), failed.message().c_str());
      return -1;
    }
  }
  if (!kxtool::LockImages(settings, &error)) {
    nbdkit_error("%s", error.c_str());
    return -1;
  }
  gComputer = std::make_unique<host::Computer>(settings, host::OpenDriverImage(gDriver));
  if (!gComputer->Boot(&error)) {
    nbdkit_error("boot: %s", error.c_str());
    return -1;
  }
  host::Computer& pc = *gComputer;
  // Evaluated at each scheduling step: it must not copy the units.
  auto ready = [&] { return !pc.port().Enumerating() && pc.port().HasUnitOfType(kProcessorType); };
  if (!pc.RunUntil(ready, 60 * kSecond)) {
    nbdkit_error("the driver presented no units within 60 s");
    return -1;
  }
  if (gArrayId != 0) {
    for (auto& unit : pc.Units())
      if (unit->info().device_type == 0 && kxtool::UnitArrayId(unit->info()) == gArrayId)
        gUnit = unit;
    if (gUnit == nullptr) {
      nbdkit_error("no unit of array 0x%llx", static_cast<unsigned long long>(gArrayId));
      return -1;
    }
    gAddress = gUnit->info().address;
  }
  gUnit = gUnit != nullptr ? gUnit : pc.FindUnit(gAddress);
  if (gUnit == nullptr || gUnit->info().device_type != 0 || gUnit->info().blocks == 0) {
    nbdkit_error("no disk unit at %u:%u:%u", gAddress.path, gAddress.target, gAddress.lun);
    return -1;
  }
  gMachine.Attach(gComputer.get());
  nbdkit_debug("serving %u:%u:%u, %llu blocks of %u bytes", gAddress.path, gAddress.target,
               gAddress.lun, static_cast<unsigned long long>(gUnit->info().blocks),
               gUnit->info().block_size);
  return 0;
}

// Threads do not survive nbdkit's fork into the background: the machine starts after it.
int KxAfterFork() {
  gMachine.Start();
  int result = -1;
  gMachine.Run([&] { result = Boot(); });
  if (result != 0) {
    // nbdkit exits without unloading the plugin: the machine and its thread end here, or the
    // exit would wait for the thread for ever and clients would hang on a socket nobody serves.
    gMachine.Run([] {
      gMachine.Attach(nullptr);
      gUnit.reset();
      if (gComputer != nullptr) gComputer->Crash();
      gComputer.reset();
    });
    gMachine.Stop();
  }
  return result;
}

void KxUnload() {
  gMachine.Run([] {
    gMachine.Attach(nullptr);
    gUnit.reset();
    if (gComputer != nullptr) {
      if (gCrashAtExit)
        gComputer->Crash();
      else if (gComputer->running() && !gComputer->Shutdown())
        nbdkit_error("the orderly shutdown failed");
    }
    gComputer.reset();
  });
  gMachine.Stop();
}

void* KxOpen(int) { return gUnit.get(); }

int64_t KxGetSize(void*) {
  return static_cast<int64_t>(gUnit->info().blocks * gUnit->info().block_size);
}

int KxBlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = gUnit->info().block_size;
  *preferred = 64 * 1024;
  *maximum = 0xFFFFFFFF;
  return 0;
}

// A request to the unit through the machine's thread, answered as nbdkit takes it.
int Request(kxtool::UnitRequest::Kind kind, void* buffer, uint32_t count, uint64_t offset,
            uint32_t flags) {
  kxtool::UnitRequest r;
  r.kind = kind;
  r.unit = gUnit.get();
  r.buffer = static_cast<uint8_t*>(buffer);
  r.count = count;
  r.offset = offset;
  r.fua = (flags & NBDKIT_FLAG_FUA) != 0;
  std::string what;
  const int error = gMachine.Call(std::move(r), &what);
  if (error == 0) return 0;
  nbdkit_error("%s", what.c_str());
  nbdkit_set_error(error);
  return -1;
}

int KxFlush(void*, uint32_t) { return Request(kxtool::UnitRequest::kFlush, nullptr, 0, 0, 0); }

int KxPread(void*, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
  return Request(kxtool::UnitRequest::kRead, buffer, count, offset, 0);
}

int KxPwrite(void*, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
  return Request(kxtool::UnitRequest::kWrite, const_cast<void*>(buffer), count, offset, flags);
}

int KxTrim(void*, uint32_t count, uint64_t offset, uint32_t flags) {
  return Request(kxtool::UnitRequest::kTrim, nullptr, count, offset, flags);
}

int KxCanFlush(void*) { return 1; }
int KxCanFua(void*) { return NBDKIT_FUA_NATIVE; }
int KxCanTrim(void*) { return 1; }
int KxCanMultiConn(void*) { return 1; }

nbdkit_plugin gPlugin = [] {
  nbdkit_plugin p{};
  p._struct_size = sizeof(nbdkit_plugin);
  p._api_version = NBDKIT_API_VERSION;
  p._thread_model = NBDKIT_THREAD_MODEL_PARALLEL;
  p.name = "kx";
  p.longname = "kx driver unit";
  p.version = "1";
  p.description = "serves one unit of the kx driver on its simulated machine";
  p.config = KxConfig;
  p.config_complete = KxConfigComplete;
  p.config_help =
      "settings=<file> images=<dir> unit=<path>:<target>:<lun>|<array id> [driver=<file>] "
      "[exit=shutdown|crash]";
  p.after_fork = KxAfterFork;
  p.unload = KxUnload;
  p.open = KxOpen;
  p.get_size = KxGetSize;
  p.block_size = KxBlockSize;
  p.pread = KxPread;
  p.pwrite = KxPwrite;
  p.flush = KxFlush;
  p.trim = KxTrim;
  p.can_flush = KxCanFlush;
  p.can_fua = KxCanFua;
  p.can_trim = KxCanTrim;
  p.can_multi_conn = KxCanMultiConn;
  return p;
}();

}  // namespace

extern "C" struct nbdkit_plugin* plugin_init(void) { return &gPlugin; }
