/*
 * Provides guest memory as a shared mapping of a temporary file and hands out page-aligned blocks
 * of it. Two maps keyed by offset, free_ and used_, split the usable range between them, and lock_
 * guards both. Free memory is filled with a pattern that depends on the offset; ScanCanary
 * compares it to find writes into memory that nobody owns and records them with Checks. Allocate
 * replaces the pattern with zeros and Free puts it back.
 */
#include "sim/guest_ram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/checks.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;
// Each word of unused RAM holds this, mixed with its offset, so that bytes copied from
// elsewhere in unused RAM do not pass for the canary either.
constexpr uint64_t kCanary = 0x6B78'2063'616E'6172ull;

uint64_t CanaryAt(uint64_t offset) { return kCanary ^ (offset * 0x9E37'79B9'7F4A'7C15ull); }

}  // namespace

std::shared_ptr<GuestRam> GuestRam::Create(uint64_t size, std::string* error) {
  // Rounds up to whole pages, so 4097 becomes 8192; the limits apply to the rounded size.
  size = (size + kPage - 1) / kPage * kPage;
  if (size <= kFirstUsable || size > kLimit) {
    *error = "guest RAM must be more than 1 MiB and at most 2 GiB";
    return nullptr;
  }
  // Memory rather than disk when the system has a memory file system.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                       : tmp != nullptr && *tmp != 0   ? tmp
                                                       : "/tmp";
  std::string pattern = folder + "/kx-ram-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (::mkdtemp(name.data()) == nullptr) {
    *error = "cannot make a folder for guest RAM (" + pattern + "): " + std::strerror(errno);
    return nullptr;
  }
  // From here on a failed return destroys ram, and its destructor removes the file and folder.
  // That is why dir_ and path_ are set before the open.
  std::shared_ptr<GuestRam> ram(new GuestRam());
  ram->dir_ = name.data();
  ram->path_ = ram->dir_ + "/guest-ram";
  int fd = ::open(ram->path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = "cannot create guest RAM " + ram->path_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // The mapping outlives the descriptor, so the descriptor can be closed at once.
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) {
    *error = "cannot map guest RAM " + ram->path_ + ": " + std::strerror(errno);
    ::unlink(ram->path_.c_str());
    return nullptr;
  }
  ram->base_ = static_cast<uint8_t*>(at);
  ram->size_ = size;
  ram->free_[kFirstUsable] = size - kFirstUsable;
  ram->FillCanary(kFirstUsable, size - kFirstUsable);
  return ram;
}

// The scan needs the memory still mapped, and it must precede Release so that damage found last is
// reported too. After a failed Create free_ is empty, so the scan touches nothing.
GuestRam::~GuestRam() {
  ScanCanary();
  Checks::Release(this);
  if (base_ != nullptr) ::munmap(base_, size_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void GuestRam::FillCanary(uint64_t offset, uint64_t length) {
  auto* words = reinterpret_cast<volatile uint64_t*>(base_ + offset);
  for (uint64_t i = 0; i < length / 8; ++i) words[i] = CanaryAt(offset + 8 * i);
}

// First fit in address order; returns null for a zero length or when no free block is large
// enough.
void* GuestRam::Allocate(uint64_t length, uint64_t alignment) {
  if (length == 0) return nullptr;
  if (alignment < kPage) alignment = kPage;
  length = (length + kPage - 1) / kPage * kPage;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // A free block at 0x101000 with alignment 0x4000 starts at 0x104000, and the 0x3000 bytes
    // before it go back to free_.
    uint64_t start = (it->first + alignment - 1) / alignment * alignment;
    uint64_t end = it->first + it->second;
    if (start + length > end || start + length < start) continue;
    uint64_t before = start - it->first;
    uint64_t after = end - (start + length);
    uint64_t first = it->first;
    free_.erase(it);
    if (before != 0) free_[first] = before;
    if (after != 0) free_[start + length] = after;
    used_[start] = length;
    std::memset(base_ + start, 0, length);
    return base_ + start;
  }
  return nullptr;
}

// Takes the exact address Allocate returned; one that is not in used_ is ignored. The block is
// merged with free neighbours on both sides, so large requests can be met again.
void GuestRam::Free(void* host) {
  if (host == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t offset = PhysicalOf(static_cast<uint8_t*>(host));
  auto it = used_.find(offset);
  if (it == used_.end()) return;
  uint64_t length = it->second;
  used_.erase(it);
  FillCanary(offset, length);
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    free_.erase(next);
  }
  // The last free block below offset, if there is one, is the entry just before this position.
  auto prev = free_.lower_bound(offset);
  if (prev != free_.begin()) {
    --prev;
    if (prev->first + prev->second == offset) {
      prev->second += length;
      return;
    }
  }
  free_[offset] = length;
}

uint64_t GuestRam::BytesInUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t total = 0;
  for (const auto& [offset, length] : used_) total += length;
  return total;
}

// Returns the number of damaged runs, not words. Neighbouring changed words make one fault, and
// one changed byte counts as its whole 8-byte word.
size_t GuestRam::ScanCanary() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t damaged = 0;
  for (const auto& [offset, length] : free_) {
    auto* words = reinterpret_cast<const volatile uint64_t*>(base_ + offset);
    uint64_t count = length / 8;
    for (uint64_t i = 0; i < count; ++i) {
      if (words[i] == CanaryAt(offset + 8 * i)) continue;
      uint64_t first = i;
      while (i < count && words[i] != CanaryAt(offset + 8 * i)) ++i;
      char text[200];
      std::snprintf(text, sizeof(text),
                    "DMA into unused guest RAM: 0x%" PRIx64 " bytes at physical 0x%" PRIx64
                    " changed (memory nobody handed out)",
                    (i - first) * 8, offset + 8 * first);
      faults_.push_back(text);
      Checks::Record(this, text);
      // Restores the pattern so that the next scan does not report the same damage again.
      FillCanary(offset + 8 * first, (i - first) * 8);
      ++damaged;
    }
  }
  return damaged;
}

// Reading the list counts as examining it, so Release will not report these faults. They stay in
// faults_ until ClearFaults.
std::vector<std::string> GuestRam::Faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  return faults_;
}

void GuestRam::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  Checks::Seen(this);
  faults_.clear();
}

}  // namespace sim
