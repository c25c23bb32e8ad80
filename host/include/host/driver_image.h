// The miniport as a loadable image. Every boot loads it afresh, so that a warm restart starts
// the driver with its globals as at load, as a reboot does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "storport.h"

namespace host {

class DriverImage {
 public:
  virtual ~DriverImage() = default;
  // DriverEntry of a freshly loaded image, or null (with `error`).
  virtual PDRIVER_INITIALIZE Load(std::string* error) = 0;
  virtual void Unload() = 0;
};

// A driver linked into the program; `reset` puts its globals back as at load.
class StaticDriverImage : public DriverImage {
 public:
  StaticDriverImage(PDRIVER_INITIALIZE entry, std::function<void()> reset)
      : entry_(entry), reset_(std::move(reset)) {}
  PDRIVER_INITIALIZE Load(std::string*) override {
    if (reset_) reset_();
    return entry_;
  }
  void Unload() override {}

 private:
  PDRIVER_INITIALIZE entry_;
  std::function<void()> reset_;
};

// A driver built as a shared object, loaded with dlopen at each boot and closed at power-off.
// The image is linked with -Bsymbolic, so that it keeps to its own globals, and resolves the
// platform's functions from the program, which must export all of them (ENABLE_EXPORTS, the
// platform library linked whole; tests/host/CMakeLists.txt does so). An image that dlclose
// cannot unload (gnu-unique symbols: build it with -fno-gnu-unique) would come back with the
// globals of its last boot, so Load refuses an image that is still loaded.
class SharedObjectDriverImage : public DriverImage {
 public:
  explicit SharedObjectDriverImage(std::string path, std::string symbol = "DriverEntry")
      : path_(std::move(path)), symbol_(std::move(symbol)) {}
  ~SharedObjectDriverImage() override { Unload(); }
  PDRIVER_INITIALIZE Load(std::string* error) override;
  void Unload() override;
  // An address inside the loaded image, for tests that look at its globals.
  void* Symbol(const std::string& name) const;
  const std::string& path() const { return path_; }
  // A second image of the same driver (the crash-dump copy): the file copied into `dir` as
  // dump_<name>, so that dlopen loads it apart, with globals of its own. Null (with `error`)
  // when the copy cannot be made.
  static std::shared_ptr<SharedObjectDriverImage> Copy(const std::string& path,
                                                       const std::string& dir, std::string* error);

 private:
  std::string path_, symbol_;
  void* handle_ = nullptr;
};

}  // namespace host
