/*
 * Loads a driver built as a shared object and hands out its entry point, symbols and writable
 * memory. Load insists on a fresh mapping, so each start sees the globals in their initial state.
 * Symbol and WritableRanges work on the loaded handle and give nothing before Load or after
 * Unload. Copy makes a second file that can be loaded beside the first.
 */
#include "host/driver_image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <filesystem>
#include <system_error>

namespace host {

PDRIVER_INITIALIZE SharedObjectDriverImage::Load(std::string* error) {
  // Gives up this object's own reference first, so that the test below finds only a mapping that
  // something else keeps alive.
  Unload();
  // RTLD_NOLOAD loads nothing and succeeds only when the object is already mapped. Success adds a
  // reference, which has to be given back.
  if (void* resident = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(resident);
    if (error != nullptr) *error = path_ + " is still loaded: its globals would not start afresh";
    return nullptr;
  }
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    if (error != nullptr) *error = ::dlerror();
    return nullptr;
  }
  // The image's own memory blocks (tens of MiB of zero-initialised globals) are cleared at
  // every start; in huge pages that costs a few page faults instead of thousands a boot. A hint
  // only: where the host refuses it nothing changes.
  for (const auto& [at, size] : WritableRanges()) {
    constexpr uintptr_t kHuge = 2u << 20;
    // Only whole 2 MiB pages inside the range are marked: the start is rounded up and the end
    // down. A range of 5 MiB at 0x300000 gives 0x400000 to 0x800000, two huge pages; a range too
    // small for one gives nothing.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  void* entry = ::dlsym(handle_, symbol_.c_str());
  if (entry == nullptr) {
    if (error != nullptr) *error = "no " + symbol_ + " in " + path_;
    Unload();
    return nullptr;
  }
  return reinterpret_cast<PDRIVER_INITIALIZE>(entry);
}

void SharedObjectDriverImage::Unload() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedObjectDriverImage::Symbol(const std::string& name) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name.c_str());
}

// Finds the object by comparing path_ with the name the loader reports, then collects its writable
// load segments. The size in memory is used, which includes the zero-initialised part that is not
// in the file.
std::vector<std::pair<const uint8_t*, size_t>> SharedObjectDriverImage::WritableRanges() const {
  struct Walk {
    const std::string* path;
    std::vector<std::pair<const uint8_t*, size_t>> out;
  } walk{&path_, {}};
  if (handle_ == nullptr) return {};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        if (info->dlpi_name == nullptr || *w->path != info->dlpi_name) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
          w->out.push_back({reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
                            static_cast<size_t>(ph.p_memsz)});
        }
        // A nonzero return ends the walk; the other objects return 0 to go on.
        return 1;
      },
      &walk);
  return walk.out;
}

std::shared_ptr<SharedObjectDriverImage> SharedObjectDriverImage::Copy(const std::string& path,
                                                                       const std::string& dir,
                                                                       std::string* error) {
  namespace fs = std::filesystem;
  // Another file is another object to the loader, so the copy gets its own globals: driver.so
  // becomes dump_driver.so in dir, replacing any earlier copy.
  fs::path target = fs::path(dir) / ("dump_" + fs::path(path).filename().string());
  std::error_code ec;
  fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (error != nullptr) *error = "copy of " + path + ": " + ec.message();
    return nullptr;
  }
  return std::make_shared<SharedObjectDriverImage>(target.string());
}

}  // namespace host
