// The miniport as a loadable image. Every boot loads it afresh, so that a warm restart starts
// the driver with its globals as at load, as a reboot does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A driver image in a file: a shared object or a Windows PE image (kx.sys), chosen by the
// file's format. Symbol finds a global of the loaded image by name, for tests.
class FileDriverImage : public DriverImage {
 public:
  virtual void* Symbol(const std::string& name) const = 0;
  // The writable memory of the loaded image (its globals), as (start, bytes) ranges.
  virtual std::vector<std::pair<const uint8_t*, size_t>> WritableRanges() const = 0;
  virtual const std::string& path() const = 0;
};

// The image to boot when none is named: the one the environment names in KX_DRIVER_IMAGE
// (so that a whole test run can take kx.sys), else `built`, the build's own.
std::string DefaultDriverImagePath(const std::string& built);

// The image in `path`, by its format: a PE image ("MZ") or a shared object.
std::shared_ptr<FileDriverImage> OpenDriverImage(const std::string& path);
// A second image of the same driver (the crash-dump copy), loaded apart with globals of its
// own. A shared object is copied into `dir` as dump_<name> (dlopen would share one file);
// a PE image is mapped afresh from the same file. Null (with `error`) on failure.
std::shared_ptr<FileDriverImage> CopyDriverImage(const std::string& path, const std::string& dir,
                                                 std::string* error);

// A driver built as a shared object, loaded with dlopen at each boot and closed at power-off.
// The image is linked with -Bsymbolic, so that it keeps to its own globals, and resolves the
// platform's functions from the program, which must export all of them (ENABLE_EXPORTS, the
// platform library linked whole; tests/host/CMakeLists.txt does so). An image that dlclose
// cannot unload (gnu-unique symbols: build it with -fno-gnu-unique) would come back with the
// globals of its last boot, so Load refuses an image that is still loaded.
class SharedObjectDriverImage : public FileDriverImage {
 public:
  explicit SharedObjectDriverImage(std::string path, std::string symbol = "DriverEntry")
      : path_(std::move(path)), symbol_(std::move(symbol)) {}
  ~SharedObjectDriverImage() override { Unload(); }
  PDRIVER_INITIALIZE Load(std::string* error) override;
  void Unload() override;
  // An address inside the loaded image, for tests that look at its globals.
  void* Symbol(const std::string& name) const override;
  std::vector<std::pair<const uint8_t*, size_t>> WritableRanges() const override;
  const std::string& path() const override { return path_; }
  // A second image of the same driver (the crash-dump copy): the file copied into `dir` as
  // dump_<name>, so that dlopen loads it apart, with globals of its own. Null (with `error`)
  // when the copy cannot be made.
  static std::shared_ptr<SharedObjectDriverImage> Copy(const std::string& path,
                                                       const std::string& dir, std::string* error);

 private:
  std::string path_, symbol_;
  void* handle_ = nullptr;
};

// kx.sys loaded as Windows loads a driver: the headers checked (x64, PE32+, an executable
// native-subsystem image), each section mapped at its address in one reservation of the
// image's size, the base relocations applied, every import resolved by module and name from
// the platform's table (platform/exports.h), the sections given their protections, and
// DriverEntry found at the entry point. Every load maps the file afresh, so that each boot, and
// each instance, starts with the globals as built. A bad image is refused with a message that
// says what is wrong with it. While an image is loaded, the processor instructions it may run
// that user mode may not (cli, sti, and mov from CR8 for the IRQL) trap and act on the
// simulated processor.
class PeDriverImage : public FileDriverImage {
 public:
  explicit PeDriverImage(std::string path) : path_(std::move(path)) {}
  ~PeDriverImage() override { Unload(); }
  PDRIVER_INITIALIZE Load(std::string* error) override;
  void Unload() override;
  // A global by name, from the image's COFF symbol table (which Windows ignores).
  void* Symbol(const std::string& name) const override;
  std::vector<std::pair<const uint8_t*, size_t>> WritableRanges() const override;
  const std::string& path() const override { return path_; }
  // Maps an image from bytes: the loader itself, for tests of bad images.
  PDRIVER_INITIALIZE LoadBytes(const std::vector<uint8_t>& file, std::string* error);

 private:
  std::string path_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uintptr_t trap_ = 0;            // the start of the code whose cli and sti are trapped
  std::vector<uint8_t> symbols_;  // the COFF symbol and string tables, as in the file
  uint32_t symbol_count_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> section_rvas_;  // by section number - 1
  std::vector<std::pair<uint32_t, uint32_t>> writable_;      // rva, bytes
};

}  // namespace host
