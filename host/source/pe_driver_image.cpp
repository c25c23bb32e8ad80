#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/driver_image.h"
#include "platform/exports.h"

namespace host {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32Plus = 0x20B;
constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;
constexpr uint32_t kDirImport = 1, kDirReloc = 5;
constexpr uint16_t kRelAbsolute = 0, kRelDir64 = 10;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// ---- The trap of cli and sti ----
// Code of a loaded image runs in user mode, where cli, sti and reading CR8 (the IRQL) fault. The handler runs them on
// the simulated processor and steps over them; any other fault goes to the handler before.

std::mutex gTrapMutex;
struct Range {
  uintptr_t begin, end;
};
constexpr int kMaxImages = 8;
Range gImages[kMaxImages];  // read in the handler without the lock: written before mapping ends
int gTrapUsers = 0;
struct sigaction gPreviousSegv;

bool InImage(uintptr_t rip) {
  for (const Range& r : gImages) {
    uintptr_t b = __atomic_load_n(&r.begin, __ATOMIC_ACQUIRE);
    if (b != 0 && rip >= b && rip < r.end) return true;
  }
  return false;
}

void OnSegv(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  auto rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (InImage(rip)) {
    const auto* code = reinterpret_cast<const uint8_t*>(rip);
    if (code[0] == 0x44 && code[1] == 0x0F && code[2] == 0x20 && code[3] == 0xC0) {
      // mov %cr8, %rax: the IRQL of the simulated processor.
      uc->uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(KeGetCurrentIrql());
      uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + 4);
      return;
    }
    uint8_t op = code[0];
    if (op == 0xFA || op == 0xFB) {
      if (op == 0xFA) {
        _disable();
      } else {
        _enable();
      }
      uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + 1);
      return;
    }
  }
  if (gPreviousSegv.sa_flags & SA_SIGINFO) {
    if (gPreviousSegv.sa_sigaction != nullptr)
      return gPreviousSegv.sa_sigaction(sig, info, context);
  } else if (gPreviousSegv.sa_handler != SIG_DFL && gPreviousSegv.sa_handler != SIG_IGN) {
    return gPreviousSegv.sa_handler(sig);
  }
  signal(SIGSEGV, SIG_DFL);  // the fault happens again, now fatal, with the usual core
}

void AddTrap(uintptr_t begin, uintptr_t end) {
  std::lock_guard<std::mutex> lock(gTrapMutex);
  for (Range& r : gImages) {
    if (r.begin == 0) {
      r.end = end;
      __atomic_store_n(&r.begin, begin, __ATOMIC_RELEASE);
      break;
    }
  }
  if (gTrapUsers++ == 0) {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
  }
}

void RemoveTrap(uintptr_t begin) {
  std::lock_guard<std::mutex> lock(gTrapMutex);
  for (Range& r : gImages) {
    if (r.begin == begin) __atomic_store_n(&r.begin, uintptr_t{0}, __ATOMIC_RELEASE);
  }
  if (--gTrapUsers == 0) sigaction(SIGSEGV, &gPreviousSegv, nullptr);
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// A NUL-terminated name at `rva` inside the image, or empty.
std::string NameAt(const uint8_t* base, size_t size, uint64_t rva) {
  if (rva >= size) return {};
  const auto* p = reinterpret_cast<const char*>(base + rva);
  size_t n = strnlen(p, size - rva);
  return n == size - rva ? std::string() : std::string(p, n);
}

}  // namespace

PDRIVER_INITIALIZE PeDriverImage::Load(std::string* error) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path_;
    return nullptr;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  PDRIVER_INITIALIZE entry = LoadBytes(file, &why);
  if (entry == nullptr && error != nullptr) *error = path_ + ": " + why;
  return entry;
}

PDRIVER_INITIALIZE PeDriverImage::LoadBytes(const std::vector<uint8_t>& file, std::string* error) {
  Unload();
  const uint8_t* f = file.data();
  size_t n = file.size();
  if (n < 0x40 || f[0] != 'M' || f[1] != 'Z') return Fail(error, "not a PE image"), nullptr;
  uint32_t pe = Get32(f + 0x3C);
  if (pe > n || n - pe < 24 || std::memcmp(f + pe, "PE\0\0", 4) != 0)
    return Fail(error, "no PE header"), nullptr;
  const uint8_t* coff = f + pe + 4;
  uint16_t machine = Get16(coff), sections = Get16(coff + 2), optional_size = Get16(coff + 16);
  uint16_t characteristics = Get16(coff + 18);
  if (machine != kMachineAmd64) return Fail(error, "not an x64 image"), nullptr;
  if ((characteristics & kExecutableImage) == 0) return Fail(error, "not executable"), nullptr;
  size_t opt_at = pe + 24;
  if (optional_size < 112 || n - opt_at < optional_size) return Fail(error, "truncated"), nullptr;
  const uint8_t* opt = f + opt_at;
  if (Get16(opt) != kPe32Plus) return Fail(error, "not a PE32+ image"), nullptr;
  if (Get16(opt + 68) != kSubsystemNative) return Fail(error, "not a native image"), nullptr;
  uint32_t entry_rva = Get32(opt + 16);
  uint64_t image_base = Get64(opt + 24);
  uint32_t section_alignment = Get32(opt + 32);
  uint32_t image_size = Get32(opt + 56), headers_size = Get32(opt + 60);
  uint32_t directories = Get32(opt + 108);
  long page = sysconf(_SC_PAGESIZE);
  if (section_alignment == 0 || section_alignment % page != 0)
    return Fail(error, "sections not aligned to pages"), nullptr;
  if (image_size == 0 || image_size > (1u << 30) || headers_size > image_size || headers_size > n)
    return Fail(error, "bad image size"), nullptr;
  if (directories > 16 || optional_size < 112 + 8 * directories)
    return Fail(error, "bad data directories"), nullptr;
  auto directory = [&](uint32_t i, uint32_t* rva, uint32_t* size) {
    *rva = i < directories ? Get32(opt + 112 + 8 * i) : 0;
    *size = i < directories ? Get32(opt + 116 + 8 * i) : 0;
  };
  size_t table_at = opt_at + optional_size;
  if (n - table_at < static_cast<size_t>(sections) * 40) return Fail(error, "truncated"), nullptr;

  void* map = mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return Fail(error, "cannot map the image"), nullptr;
  base_ = static_cast<uint8_t*>(map);
  size_ = image_size;
  auto refuse = [&](const std::string& why) -> PDRIVER_INITIALIZE {
    Unload();
    Fail(error, why);
    return nullptr;
  };
  std::memcpy(base_, f, headers_size);

  struct Section {
    uint32_t rva, size, flags;
  };
  std::vector<Section> mapped;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint8_t* s = f + table_at + 40 * i;
    uint32_t vsize = Get32(s + 8), rva = Get32(s + 12), raw_size = Get32(s + 16);
    uint32_t raw_at = Get32(s + 20), flags = Get32(s + 36);
    uint32_t span = vsize != 0 ? vsize : raw_size;
    if (rva % section_alignment != 0 || rva < headers_size || rva > image_size ||
        span > image_size - rva)
      return refuse("section " + std::to_string(i + 1) + " lies outside the image");
    uint32_t copy = raw_size < span ? raw_size : span;
    if (copy != 0 && (raw_at > n || copy > n - raw_at))
      return refuse("section " + std::to_string(i + 1) + " lies outside the file");
    if (copy != 0) std::memcpy(base_ + rva, f + raw_at, copy);
    mapped.push_back({rva, span, flags});
    if (flags & kScnWrite) writable_.push_back({rva, span});
    section_rvas_.push_back({rva, span});
  }
  if (entry_rva == 0 || entry_rva >= image_size) return refuse("entry point outside the image");

  // Base relocations: the image runs wherever the mapping landed.
  uint32_t rel_rva, rel_size;
  directory(kDirReloc, &rel_rva, &rel_size);
  uint64_t delta = reinterpret_cast<uint64_t>(base_) - image_base;
  if (rel_size != 0) {
    if (rel_rva > image_size || rel_size > image_size - rel_rva)
      return refuse("relocations lie outside the image");
    for (uint32_t at = 0; at < rel_size;) {
      if (rel_size - at < 8) return refuse("a truncated relocation block");
      uint32_t page_rva = Get32(base_ + rel_rva + at), block = Get32(base_ + rel_rva + at + 4);
      if (block < 8 || block > rel_size - at || block % 2 != 0)
        return refuse("a relocation block of bad size");
      for (uint32_t e = 8; e < block; e += 2) {
        uint16_t entry = Get16(base_ + rel_rva + at + e);
        uint16_t type = entry >> 12;
        uint64_t where = static_cast<uint64_t>(page_rva) + (entry & 0xFFF);
        if (type == kRelAbsolute) continue;
        if (type != kRelDir64) return refuse("a relocation of type " + std::to_string(type));
        if (where > image_size - 8) return refuse("a relocation outside the image");
        uint64_t value;
        std::memcpy(&value, base_ + where, 8);
        value += delta;
        std::memcpy(base_ + where, &value, 8);
      }
      at += block;
    }
  } else if (delta != 0) {
    return refuse("no relocations, and not mapped at its base");
  }

  // Imports: each name from the platform's table, or the load fails naming it.
  uint32_t imp_rva, imp_size;
  directory(kDirImport, &imp_rva, &imp_size);
  if (imp_size != 0) {
    if (imp_rva > image_size || imp_size > image_size - imp_rva)
      return refuse("the import directory lies outside the image");
    for (uint32_t d = imp_rva;; d += 20) {
      if (d > image_size - 20) return refuse("the import directory runs off the image");
      uint32_t lookup = Get32(base_ + d), name_rva = Get32(base_ + d + 12);
      uint32_t iat = Get32(base_ + d + 16);
      if (name_rva == 0 && iat == 0) break;
      std::string module = NameAt(base_, image_size, name_rva);
      if (module.empty()) return refuse("an import module name outside the image");
      if (lookup == 0) lookup = iat;
      for (uint32_t k = 0;; ++k) {
        uint64_t slot_l = static_cast<uint64_t>(lookup) + 8ull * k;
        uint64_t slot_a = static_cast<uint64_t>(iat) + 8ull * k;
        if (slot_l > image_size - 8 || slot_a > image_size - 8)
          return refuse("the imports of " + module + " run off the image");
        uint64_t thunk = Get64(base_ + slot_l);
        if (thunk == 0) break;
        if (thunk >> 63) return refuse("an import by ordinal from " + module);
        std::string name = NameAt(base_, image_size, (thunk & 0x7FFFFFFF) + 2);
        if (name.empty()) return refuse("an import name outside the image");
        void* routine = platform::FindExport(module.c_str(), name.c_str());
        if (routine == nullptr)
          return refuse("imports " + module + "!" + name + ", which the platform does not provide");
        auto address = reinterpret_cast<uint64_t>(routine);
        std::memcpy(base_ + slot_a, &address, 8);
      }
    }
  }

  // The symbol table stays in the file for tests; Windows does not map it.
  uint32_t sym_at = Get32(coff + 8), sym_count = Get32(coff + 12);
  if (sym_at != 0 && sym_at < n && sym_count <= (n - sym_at) / 18) {
    symbols_.assign(file.begin() + sym_at, file.end());
    symbol_count_ = sym_count;
  }

  // Protections, as the sections ask; the headers read-only.
  mprotect(base_, headers_size == 0 ? 1 : headers_size, PROT_READ);
  bool entry_in_code = false;
  uintptr_t code_begin = UINTPTR_MAX, code_end = 0;
  for (const Section& s : mapped) {
    int prot = (s.flags & kScnRead ? PROT_READ : 0) | (s.flags & kScnWrite ? PROT_WRITE : 0) |
               (s.flags & kScnExecute ? PROT_EXEC : 0);
    size_t length = (s.size + page - 1) / page * page;
    if (length > image_size - s.rva) length = image_size - s.rva;
    if (length != 0 && mprotect(base_ + s.rva, length, prot) != 0)
      return refuse("cannot protect section at " + std::to_string(s.rva));
    if (s.flags & kScnExecute) {
      if (entry_rva >= s.rva && entry_rva - s.rva < s.size) entry_in_code = true;
      code_begin = std::min<uintptr_t>(code_begin, reinterpret_cast<uintptr_t>(base_) + s.rva);
      code_end = std::max<uintptr_t>(code_end, reinterpret_cast<uintptr_t>(base_) + s.rva + s.size);
    }
  }
  if (!entry_in_code) return refuse("entry point outside the code");
  trap_ = code_begin;
  AddTrap(code_begin, code_end);
  return reinterpret_cast<PDRIVER_INITIALIZE>(base_ + entry_rva);
}

void PeDriverImage::Unload() {
  if (trap_ != 0) RemoveTrap(trap_);
  trap_ = 0;
  if (base_ != nullptr) munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  symbols_.clear();
  symbol_count_ = 0;
  section_rvas_.clear();
  writable_.clear();
}

std::vector<std::pair<const uint8_t*, size_t>> PeDriverImage::WritableRanges() const {
  std::vector<std::pair<const uint8_t*, size_t>> out;
  if (base_ == nullptr) return out;
  for (const auto& [rva, bytes] : writable_) out.push_back({base_ + rva, bytes});
  return out;
}

std::string DefaultDriverImagePath(const std::string& built) {
  const char* chosen = std::getenv("KX_DRIVER_IMAGE");
  return chosen != nullptr && *chosen != 0 ? std::string(chosen) : built;
}

std::shared_ptr<FileDriverImage> OpenDriverImage(const std::string& path) {
  char magic[2] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(magic, 2);
  if (in && magic[0] == 'M' && magic[1] == 'Z') return std::make_shared<PeDriverImage>(path);
  return std::make_shared<SharedObjectDriverImage>(path);
}

std::shared_ptr<FileDriverImage> CopyDriverImage(const std::string& path, const std::string& dir,
                                                 std::string* error) {
  auto image = OpenDriverImage(path);
  if (dynamic_cast<PeDriverImage*>(image.get()) != nullptr) return image;
  return SharedObjectDriverImage::Copy(path, dir, error);
}

void* PeDriverImage::Symbol(const std::string& name) const {
  if (base_ == nullptr) return nullptr;
  const uint8_t* strings = symbols_.data() + 18ull * symbol_count_;
  size_t strings_size = symbols_.size() - 18ull * symbol_count_;
  for (uint32_t i = 0; i < symbol_count_; ++i) {
    const uint8_t* s = symbols_.data() + 18ull * i;
    std::string symbol;
    if (Get32(s) == 0) {
      uint32_t offset = Get32(s + 4);
      if (offset >= strings_size) continue;
      const auto* p = reinterpret_cast<const char*>(strings + offset);
      symbol.assign(p, strnlen(p, strings_size - offset));
    } else {
      symbol.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    }
    int16_t section = static_cast<int16_t>(Get16(s + 12));
    if (symbol == name && section > 0 && static_cast<size_t>(section) <= section_rvas_.size()) {
      uint32_t value = Get32(s + 8);
      const auto& [rva, span] = section_rvas_[section - 1];
      if (value < span) return base_ + rva + value;
    }
    i += s[17];  // auxiliary records
  }
  return nullptr;
}

}  // namespace host
