#include "host/driver_image.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace host {

PDRIVER_INITIALIZE SharedObjectDriverImage::Load(std::string* error) {
  Unload();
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

std::shared_ptr<SharedObjectDriverImage> SharedObjectDriverImage::Copy(const std::string& path,
                                                                       const std::string& dir,
                                                                       std::string* error) {
  namespace fs = std::filesystem;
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
