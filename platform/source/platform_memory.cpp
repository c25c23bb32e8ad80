// Memory and registers: adapters' PCI resources (BARs, MSI messages, the port
// configuration), driver memory (pool, contiguous, uncached, NV), the DMA map, register
// ranges in inaccessible memory and the register accessors.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "platform_internal.h"

namespace platform {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kHugePage = 2ull << 20;
constexpr uint64_t kRegisterSpace = 4ull << 30;  // reserved, never accessible
constexpr uint64_t kRegisterAlign = 64 * 1024;
// What a register access costs the processor: a read waits for the device's answer across the
// bus, a write is posted.
constexpr Nanoseconds kRegisterReadCost = 500;
constexpr Nanoseconds kRegisterWriteCost = 50;

uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Platform::ReuseMemory: anonymous mappings a platform let go, by size, for the next one.
struct SpareMappings {
  std::mutex mu;
  bool on = false;
  std::vector<std::pair<uint64_t, void*>> spare;  // (bytes mapped, base)
};

SpareMappings& Spares() {
  static SpareMappings* spares = new SpareMappings;  // never destroyed: platforms may outlive main
  return *spares;
}

// A kept mapping of exactly `bytes`, cleared as a fresh one is; null if there is none.
void* TakeSpare(uint64_t bytes) {
  SpareMappings& s = Spares();
  std::lock_guard<std::mutex> guard(s.mu);
  for (auto it = s.spare.begin(); it != s.spare.end(); ++it) {
    if (it->first == bytes) {
      void* at = it->second;
      s.spare.erase(it);
      std::memset(at, 0, bytes);
      return at;
    }
  }
  return nullptr;
}

// Keeps the mapping for a later platform if reuse is on (at most a few).
bool KeepSpare(void* at, uint64_t bytes) {
  SpareMappings& s = Spares();
  std::lock_guard<std::mutex> guard(s.mu);
  if (!s.on || s.spare.size() >= 16) return false;
  s.spare.emplace_back(bytes, at);
  return true;
}

}  // namespace

void Platform::ReuseMemory(bool on) {
  SpareMappings& s = Spares();
  std::lock_guard<std::mutex> guard(s.mu);
  s.on = on;
  if (!on) {
    for (auto& [bytes, at] : s.spare) ::munmap(at, bytes);
    s.spare.clear();
  }
}

// ---- Adapters and their PCI resources ----

Adapter* Platform::AddAdapter(std::shared_ptr<sim::PciFunction> function, uint32_t slot) {
  auto adapter = std::make_unique<Adapter>();
  Adapter* a = adapter.get();
  a->index = static_cast<int>(adapters_.size());
  a->lock = &impl_->mu;
  a->function = function;
  a->slot = slot;
  a->interrupt_lock.name = "interrupt lock of adapter " + std::to_string(a->index);
  a->startio_lock.name = "StartIo lock of adapter " + std::to_string(a->index);

  // Bus addresses for the BARs, as the firmware assigns them, then memory space and bus
  // mastering on.
  uint32_t ranges = 0;
  for (uint32_t bar = 0; bar < 6; ++bar) {
    uint64_t size = function->BarSize(bar);
    if (size == 0) continue;
    uint32_t low = function->ConfigRead(0x10 + 4 * bar, 4);
    bool is64 = (low & 0x6) == 0x4;
    uint64_t address = RoundUp(impl_->next_bar_address, size < kPage ? kPage : size);
    impl_->next_bar_address = address + (size < kPage ? kPage : size);
    function->ConfigWrite(0x10 + 4 * bar, 4, static_cast<uint32_t>(address));
    if (is64 && bar < 5)
      function->ConfigWrite(0x10 + 4 * (bar + 1), 4, static_cast<uint32_t>(address >> 32));
    a->bar_address[bar] = address;
    a->ranges[ranges].RangeStart.QuadPart = static_cast<LONGLONG>(address);
    a->ranges[ranges].RangeLength = static_cast<ULONG>(size);
    a->ranges[ranges].RangeInMemory = TRUE;
    ++ranges;
    if (is64) ++bar;
  }
  function->ConfigWrite(0x04, 2, function->ConfigRead(0x04, 2) | 0x0006);

  // Messages: MSI-X when the function has it, else MSI; granted up to the limit. With no
  // message to grant, neither is enabled and the function keeps its line interrupt.
  uint32_t msi_cap = 0, msix_cap = 0;
  if ((function->ConfigRead(0x06, 2) & 0x10) && options_.msi_message_limit != 0) {
    uint32_t at = function->ConfigRead(0x34, 1) & 0xFC;
    for (int guard = 0; at >= 0x40 && at < 0x100 && guard < 48; ++guard) {
      uint32_t id = function->ConfigRead(at, 1);
      if (id == 0x05 && msi_cap == 0) msi_cap = at;
      if (id == 0x11 && msix_cap == 0) msix_cap = at;
      at = function->ConfigRead(at + 1, 1) & 0xFC;
    }
  }
  auto address_of = [&](uint32_t message) {
    return 0xFEE00000ull | static_cast<uint64_t>(machine_.MessageProcessor(function.get(), message))
                               << 12;
  };
  if (msix_cap != 0) {
    uint32_t control = function->ConfigRead(msix_cap + 2, 2);
    uint32_t table = function->ConfigRead(msix_cap + 4, 4);
    uint32_t count = (control & 0x7FF) + 1;
    a->messages_granted = std::min(count, options_.msi_message_limit);
    a->msix = true;
    for (uint32_t m = 0; m < a->messages_granted; ++m) {
      uint64_t entry = (table & ~7u) + 16ull * m;
      uint64_t address = address_of(m);
      function->MmioWrite(table & 7, entry + 0, 4, static_cast<uint32_t>(address));
      function->MmioWrite(table & 7, entry + 4, 4, static_cast<uint32_t>(address >> 32));
      function->MmioWrite(table & 7, entry + 8, 4, 0x40 + m);
      function->MmioWrite(table & 7, entry + 12, 4, 0);  // unmasked
    }
    function->ConfigWrite(msix_cap + 2, 2, (control & ~0x4000u) | 0x8000u);
  } else if (msi_cap != 0) {
    uint32_t control = function->ConfigRead(msi_cap + 2, 2);
    uint32_t capable = 1u << ((control >> 1) & 7);
    uint32_t granted = 1;
    while (granted * 2 <= std::min(capable, options_.msi_message_limit)) granted *= 2;
    a->messages_granted = granted;
    uint32_t log2 = 0;
    while ((1u << log2) < granted) ++log2;
    uint64_t address = address_of(0);
    function->ConfigWrite(msi_cap + 4, 4, static_cast<uint32_t>(address));
    uint32_t data_at = msi_cap + 8;
    if (control & 0x80) {
      function->ConfigWrite(msi_cap + 8, 4, static_cast<uint32_t>(address >> 32));
      data_at = msi_cap + 12;
    }
    function->ConfigWrite(data_at, 2, 0x40);
    function->ConfigWrite(msi_cap + 2, 2, (control & ~0x70u) | (log2 << 4) | 1u);
  }
  for (uint32_t m = 0; m < a->messages_granted; ++m) {
    MESSAGE_INTERRUPT_INFORMATION info = {};
    info.MessageId = m;
    info.MessageData = 0x40 + m;
    info.MessageAddress.QuadPart = static_cast<LONGLONG>(a->msix ? address_of(m) : address_of(0));
    info.InterruptVector = 0x40 + m;
    info.InterruptLevel = DEVICE_LEVEL;
    info.InterruptMode = Latched;
    a->messages.push_back(info);
    a->message_locks.push_back(std::make_unique<SpinLock>());
    a->message_locks.back()->name =
        "message " + std::to_string(m) + " lock of adapter " + std::to_string(a->index);
  }

  a->instance = loading_;
  PrepareConfiguration(a, ranges);

  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  a->level_asserted = machine_.LevelAsserted(function.get());
  adapters_.push_back(std::move(adapter));
  TraceEvent("add adapter " + std::to_string(a->index) + " slot " + std::to_string(slot) + " " +
             function->Name());
  return a;
}

void Platform::PrepareConfiguration(Adapter* a, uint32_t ranges) {
  // The port configuration as the port hands it to HwFindAdapter.
  const Instance& instance = instances_[a->instance];
  const HW_INITIALIZATION_DATA& init = instance.init;
  PORT_CONFIGURATION_INFORMATION& c = a->config;
  std::memset(&c, 0, sizeof(c));
  c.Length = sizeof(c);
  c.SystemIoBusNumber = 0;
  c.AdapterInterfaceType = PCIBus;
  c.BusInterruptLevel = 16 + a->slot;
  c.BusInterruptVector = 16 + a->slot;
  c.InterruptMode = LevelSensitive;
  c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
  c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
  c.NumberOfAccessRanges = instance.valid ? std::min<ULONG>(init.NumberOfAccessRanges, 6) : ranges;
  c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges);
  c.NumberOfBuses = 1;
  std::memset(c.InitiatorBusId, 0xFF, sizeof(c.InitiatorBusId));
  c.Master = TRUE;
  c.Dma32BitAddresses = TRUE;
  c.MapBuffers = init.MapBuffers;
  c.NeedPhysicalAddresses = init.NeedPhysicalAddresses;
  c.TaggedQueuing = init.TaggedQueuing;
  c.AutoRequestSense = init.AutoRequestSense;
  c.MultipleRequestPerLu = init.MultipleRequestPerLu;
  c.MaximumNumberOfTargets = 8;
  c.SrbType = (init.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK)
                  ? SRB_TYPE_STORAGE_REQUEST_BLOCK
                  : SRB_TYPE_SCSI_REQUEST_BLOCK;
  c.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
  c.SlotNumber = a->slot & 0x1F;
  c.DeviceExtensionSize = init.DeviceExtensionSize;
  c.SpecificLuExtensionSize = init.SpecificLuExtensionSize;
  c.SrbExtensionSize = init.SrbExtensionSize;
  c.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
  c.MaximumNumberOfLogicalUnits = 8;
  c.DumpMode = a->instance == 1 ? TRUE : FALSE;
  if (a->instance == 1) {
    c.MiniportDumpData = dump_data_;
    c.DumpRegion = dump_region_;
  }
  c.SynchronizationModel = StorSynchronizeHalfDuplex;
  c.InterruptSynchronizationMode = InterruptSupportNone;
  c.BusResetHoldTime = 4000000;
  c.FeatureSupport = init.FeatureSupport;
  a->offered = c;

  a->extension_storage.assign(RoundUp(init.DeviceExtensionSize, 16) + 16, 0);
  uintptr_t raw = reinterpret_cast<uintptr_t>(a->extension_storage.data());
  a->extension = reinterpret_cast<void*>(RoundUp(raw, 16));
}

Adapter* Platform::AddDumpAdapter(Adapter* boot) {
  auto adapter = std::make_unique<Adapter>();
  Adapter* a = adapter.get();
  a->index = static_cast<int>(adapters_.size());
  a->instance = 1;
  a->lock = &impl_->mu;
  a->function = boot->function;
  a->slot = boot->slot;
  a->interrupt_lock.name = "interrupt lock of dump adapter " + std::to_string(a->index);
  a->startio_lock.name = "StartIo lock of dump adapter " + std::to_string(a->index);
  uint32_t ranges = 0;
  for (uint32_t i = 0; i < 6; ++i) {
    a->bar_address[i] = boot->bar_address[i];
    a->ranges[i] = boot->ranges[i];
    if (boot->ranges[i].RangeLength != 0) ranges = i + 1;
  }
  if (dump_region_.VirtualBase == nullptr) dump_region_ = boot->dump_buffer;
  PrepareConfiguration(a, ranges);
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  adapters_.push_back(std::move(adapter));
  TraceEvent("add dump adapter " + std::to_string(a->index) + " over adapter " +
             std::to_string(boot->index));
  return a;
}

// ---- Driver memory ----

namespace {

// Mappings of NV files made in this process so far.
std::atomic<uint32_t> g_nv_mappings{0};

// Battery-backed memory comes back wherever the next start's allocation puts it, not where it
// was: each mapping of an NV file starts one page further into a 16 KB period than the one
// before, so that every restart over NV memory finds it moved, by amounts that are and are not
// multiples of the driver's 16 KB buffers. Null when the file cannot be mapped.
void* MapNvFile(int fd, uint64_t bytes) {
  constexpr uint64_t kPeriod = 4 * kPage;
  const uint64_t reserve = bytes + 2 * kPeriod;
  void* area =
      ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t at = RoundUp(start, kPeriod) + (g_nv_mappings.fetch_add(1) % 4) * kPage;
  void* mapped = ::mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::munmap(area, reserve);
    return nullptr;
  }
  // The reservation around the file's mapping goes back.
  if (at > start) ::munmap(area, at - start);
  if (start + reserve > at + bytes)
    ::munmap(reinterpret_cast<void*>(at + bytes), start + reserve - (at + bytes));
  return mapped;
}

}  // namespace

void* Platform::Impl::AllocateBlock(uint64_t size, uint64_t alignment, bool dma,
                                    const std::string& nv_name, BlockKind kind, bool below_4g) {
  if (size == 0) return nullptr;
  Block block;
  block.size = size;
  block.kind = kind;
  if (dma && self.machine().memory().guest_ram() != nullptr) {
    // An emulator's controller reaches guest RAM only. Such memory is not kept in an NV file.
    block.base = self.machine().memory().AllocateDma(size, std::max(alignment, kPage), below_4g);
    if (block.base == nullptr) return nullptr;
    block.guest = true;
    block.nv_name = nv_name;
    std::lock_guard<std::recursive_mutex> guard(mu);
    blocks[reinterpret_cast<uintptr_t>(block.base)] = block;
    return block.base;
  }
  if (!nv_name.empty() && !self.options().nv_dir.empty()) {
    std::string path = self.options().nv_dir + "/" + nv_name + ".nv";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < size &&
                                  ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      ::close(fd);
      return nullptr;
    }
    void* at = MapNvFile(fd, RoundUp(size, kPage));
    if (at == nullptr) {
      ::close(fd);
      return nullptr;
    }
    block.base = at;
    block.mmapped = true;
    block.fd = fd;
    block.nv_name = nv_name;
  } else if (size >= 64 * 1024 || alignment > 16 || !nv_name.empty()) {
    void* at = nv_name.empty() ? TakeSpare(RoundUp(size, kPage)) : nullptr;
    if (at == nullptr) {
      at = ::mmap(nullptr, RoundUp(size, kPage), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (at == MAP_FAILED) return nullptr;
      // The miniport clears its hundreds of MiB of uncached memory at every start: in huge
      // pages that is a few hundred page faults instead of tens of thousands (machines boot
      // many times in a crash campaign). Only a hint; where the host refuses it nothing changes.
      if (size >= kHugePage) ::madvise(at, RoundUp(size, kPage), MADV_HUGEPAGE);
    }
    block.base = at;
    block.mmapped = true;
    block.nv_name = nv_name;
  } else {
    block.base = std::aligned_alloc(16, RoundUp(size, 16));
    if (block.base == nullptr) return nullptr;
    // Pool memory comes uninitialised; a pattern makes a missing initialisation show.
    std::memset(block.base, 0xA5, size);
  }
  if (dma) {
    if (self.machine().memory().MapContiguous(block.base, size, below_4g) == 0) {
      // The first 4 GiB are used up.
      if (block.mmapped) {
        ::munmap(block.base, RoundUp(size, kPage));
        if (block.fd >= 0) ::close(block.fd);
      } else {
        std::free(block.base);
      }
      return nullptr;
    }
    block.mapped = true;
  }
  std::lock_guard<std::recursive_mutex> guard(mu);
  blocks[reinterpret_cast<uintptr_t>(block.base)] = block;
  return block.base;
}

const Block* Platform::Impl::FindBlock(const void* base, BlockKind kind) const {
  std::lock_guard<std::recursive_mutex> guard(mu);
  auto it = blocks.find(reinterpret_cast<uintptr_t>(base));
  return it == blocks.end() || it->second.kind != kind ? nullptr : &it->second;
}

bool Platform::Impl::FreeBlock(void* base) {
  Block block;
  {
    std::lock_guard<std::recursive_mutex> guard(mu);
    auto it = blocks.find(reinterpret_cast<uintptr_t>(base));
    if (it == blocks.end()) return false;
    block = it->second;
    blocks.erase(it);
  }
  if (block.guest) {
    self.machine().memory().FreeDma(block.base);
    return true;
  }
  if (block.mapped) self.machine().memory().Unmap(block.base);
  if (block.mmapped && block.fd < 0 && block.nv_name.empty() &&
      KeepSpare(block.base, RoundUp(block.size, kPage))) {
    return true;
  }
  if (block.mmapped) {
    ::munmap(block.base, RoundUp(block.size, kPage));
    if (block.fd >= 0) ::close(block.fd);
  } else {
    std::free(block.base);
  }
  return true;
}

void* Platform::NvArea(const std::string& name, uint64_t size, bool* existed) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (existed != nullptr) {
    struct stat st;
    *existed = !options_.nv_dir.empty() &&
               ::stat((options_.nv_dir + "/" + name + ".nv").c_str(), &st) == 0;
  }
  for (auto& [base, block] : impl_->blocks) {
    if (block.nv_name == name) return block.size >= size ? block.base : nullptr;
  }
  return impl_->AllocateBlock(size, kPage, false, name, BlockKind::Nv);
}

void Platform::Impl::SnapshotNv() {
  std::lock_guard<std::recursive_mutex> guard(mu);
  // After a power failure the NV files hold what they held at that instant, whatever the
  // driver writes afterwards: each file's shared mapping is replaced, in place, by a private
  // copy-on-write one of the same file. Nothing is copied up front; a page the driver writes
  // from now on is its own and goes with the mapping.
  for (auto& [base, block] : blocks) {
    if (block.fd < 0) continue;
    void* at = ::mmap(block.base, RoundUp(block.size, kPage), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_FIXED, block.fd, 0);
    if (at == MAP_FAILED) AddFault("the NV file of " + block.nv_name + " could not be frozen");
  }
}

void Platform::Impl::ReleaseAllMemory() {
  std::lock_guard<std::recursive_mutex> guard(mu);
  std::vector<void*> bases;
  for (auto& [base, block] : blocks) bases.push_back(block.base);
  for (void* base : bases) FreeBlock(base);
  if (register_space != nullptr) ::munmap(register_space, register_space_size);
  register_space = nullptr;
  mappings.clear();
  MappingsChanged();
}

// ---- Registers ----

void* Platform::Impl::MapRegisters(Adapter* adapter, uint32_t bar, uint64_t offset, uint64_t size) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  if (register_space == nullptr) {
    void* at = ::mmap(nullptr, kRegisterSpace, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    register_space = static_cast<uint8_t*>(at);
    register_space_size = kRegisterSpace;
    register_next = kRegisterAlign;
  }
  uint64_t span = RoundUp(size, kRegisterAlign);
  if (register_next + span + kRegisterAlign > register_space_size) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(register_space) + register_next;
  register_next += span + kRegisterAlign;  // a gap between ranges
  mappings[base] = Mapping{base, size, adapter, bar, offset};
  MappingsChanged();
  adapter->mapped.emplace_back(base, size);
  return reinterpret_cast<void*>(base);
}

namespace {

// Generations of the register maps of every platform: a platform made later at the address of
// one gone never meets that one's cached ranges.
std::atomic<uint64_t> g_mappings_generations{0};

// The device ranges the thread's register accesses met last, with the generation of the map
// they were found in. The accesses of a request go to one or two controllers.
struct CachedMapping {
  const Platform::Impl* owner = nullptr;
  uint64_t generation = 0;
  Platform::Impl::Mapping mapping{};
};
constexpr uint32_t kCachedMappings = 4;
thread_local CachedMapping t_mappings[kCachedMappings];
thread_local uint32_t t_mappings_next = 0;

// Out of line, so that the thread's cache is looked up on the thread the access runs on: a
// processor taking turns may resume on another thread after its meeting point.
[[gnu::noinline]] bool FindCachedMapping(const Platform::Impl* owner, uint64_t generation,
                                         uintptr_t address, uint32_t width,
                                         Platform::Impl::Mapping* found) {
  // Widths are 1, 2, 4 or 8: the alignment is a mask, not a division.
  if ((address & (width - 1)) != 0) return false;
  for (const CachedMapping& c : t_mappings) {
    const Platform::Impl::Mapping& m = c.mapping;
    if (c.generation == generation && c.owner == owner && address >= m.base &&
        address - m.base + width <= m.size) {
      *found = m;
      return true;
    }
  }
  return false;
}

[[gnu::noinline]] void CacheMapping(const Platform::Impl* owner, uint64_t generation,
                                    const Platform::Impl::Mapping& mapping) {
  CachedMapping& c = t_mappings[t_mappings_next++ % kCachedMappings];
  c.owner = owner;
  c.generation = generation;
  c.mapping = mapping;
}

// Where a register accessor's access goes: the thread's cache answers most, the map the rest.
[[gnu::always_inline]] inline Platform::Impl::RegisterTarget ResolveRegister(
    Platform::Impl& impl, uintptr_t address, uint32_t width, bool write,
    Platform::Impl::Mapping* m) {
  if (FindCachedMapping(&impl, impl.mappings_generation.load(std::memory_order_acquire), address,
                        width, m)) {
    return Platform::Impl::RegisterTarget::Device;
  }
  return impl.ResolveInMap(address, width, write, m);
}

}  // namespace

void Platform::Impl::MappingsChanged() {
  mappings_generation.store(g_mappings_generations.fetch_add(1, std::memory_order_relaxed) + 1,
                            std::memory_order_release);
}

const Platform::Impl::Mapping* Platform::Impl::FindMapping(uintptr_t address,
                                                           uint32_t width) const {
  auto it = mappings.upper_bound(address);
  if (it == mappings.begin()) return nullptr;
  --it;
  const Mapping& m = it->second;
  if (address < m.base || address - m.base + width > m.size) return nullptr;
  return &m;
}

bool Platform::Impl::RegisterAccessValid(uintptr_t address, uint32_t width, bool write,
                                         const Mapping** mapping) {
  uintptr_t space = reinterpret_cast<uintptr_t>(register_space);
  const Mapping* found = FindMapping(address, width);
  *mapping = found;
  if (found != nullptr && address % width == 0) return true;
  if (found == nullptr &&
      (register_space == nullptr || address < space || address >= space + register_space_size)) {
    return true;  // not a register: a plain memory access
  }
  // A register access the hardware would not take whole: name where it went, rather than
  // fault on the reserved range or hand the device a shifted access.
  char text[200];
  const char* kind = write ? "write" : "read";
  auto it = mappings.upper_bound(address);
  if (it == mappings.begin()) {
    std::snprintf(text, sizeof(text), "%u-byte register %s below every mapped range", width, kind);
  } else {
    const Mapping& m = std::prev(it)->second;
    uint64_t offset = m.bar_offset + (address - m.base);
    std::snprintf(text, sizeof(text),
                  "%s %u-byte register %s on adapter %d, BAR %u, offset 0x%" PRIx64 "%s",
                  found != nullptr ? "unaligned" : "out-of-range", width, kind, m.adapter->index,
                  m.bar, offset, found != nullptr ? "" : " (beyond the range the driver mapped)");
  }
  AddFault(text);
  return false;
}

Platform::Impl::RegisterTarget Platform::Impl::ResolveInMap(uintptr_t address, uint32_t width,
                                                            bool write, Mapping* m) {
  std::lock_guard<std::recursive_mutex> guard(mu);
  const Mapping* found = nullptr;
  if (!RegisterAccessValid(address, width, write, &found)) return RegisterTarget::Refused;
  if (found == nullptr) return RegisterTarget::Memory;
  *m = *found;
  CacheMapping(this, mappings_generation.load(std::memory_order_relaxed), *m);
  return RegisterTarget::Device;
}

uint64_t Platform::Impl::RegisterRead(const volatile void* reg, uint32_t width) {
  TurnPoint(false);
  uintptr_t address = reinterpret_cast<uintptr_t>(reg);
  uint64_t ones = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  Mapping m;
  switch (ResolveRegister(*this, address, width, false, &m)) {
    case RegisterTarget::Refused:
      return ones;
    case RegisterTarget::Memory:
      // Not a device register: the accessor is a plain volatile access.
      switch (width) {
        case 1:
          return *static_cast<const volatile uint8_t*>(reg);
        case 2:
          return *static_cast<const volatile uint16_t*>(reg);
        case 4:
          return *static_cast<const volatile uint32_t*>(reg);
        default:
          return *static_cast<const volatile uint64_t*>(reg);
      }
    case RegisterTarget::Device:
      break;
  }
  if (self.PoweredOff() || m.adapter->function->Removed()) {
    RegisterAccessTime(kRegisterReadCost);
    return ones;
  }
  uint64_t value =
      m.adapter->function->MmioRead(m.bar, m.bar_offset + (address - m.base), width) & ones;
  RegisterAccessTime(kRegisterReadCost);
  return value;
}

// The access takes its time and the device events due meanwhile run, so that a loop that
// polls a register sees the device move as on hardware, stall or no stall.
void Platform::Impl::RegisterAccessTime(Nanoseconds cost) {
  sim::EventQueue& events = self.machine().events();
  Nanoseconds target = self.Now() + cost;
  if (self.PoweredOff()) {
    StallWithoutPower(target);
  } else {
    events.RunUntil(target);
  }
}

void Platform::Impl::RegisterWrite(volatile void* reg, uint32_t width, uint64_t value) {
  TurnPoint(false);
  uintptr_t address = reinterpret_cast<uintptr_t>(reg);
  Mapping m;
  switch (ResolveRegister(*this, address, width, true, &m)) {
    case RegisterTarget::Refused:
      return;
    case RegisterTarget::Memory:
      switch (width) {
        case 1:
          *static_cast<volatile uint8_t*>(reg) = static_cast<uint8_t>(value);
          break;
        case 2:
          *static_cast<volatile uint16_t*>(reg) = static_cast<uint16_t>(value);
          break;
        case 4:
          *static_cast<volatile uint32_t*>(reg) = static_cast<uint32_t>(value);
          break;
        default:
          *static_cast<volatile uint64_t*>(reg) = value;
          break;
      }
      return;
    case RegisterTarget::Device:
      break;
  }
  if (!self.PoweredOff() && !m.adapter->function->Removed())
    m.adapter->function->MmioWrite(m.bar, m.bar_offset + (address - m.base), width, value);
  RegisterAccessTime(kRegisterWriteCost);
}

}  // namespace platform

using platform::Platform;

namespace {
platform::Platform::Impl& Impl() {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "platform: a register access with no platform\n");
    std::abort();
  }
  return p->impl();
}
}  // namespace

extern "C" {

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
  return static_cast<UCHAR>(Impl().RegisterRead(reg, 1));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
  return static_cast<USHORT>(Impl().RegisterRead(reg, 2));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  return static_cast<ULONG>(Impl().RegisterRead(reg, 4));
}
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* reg) { return Impl().RegisterRead(reg, 8); }
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { Impl().RegisterWrite(reg, 1, value); }
VOID WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
  Impl().RegisterWrite(reg, 2, value);
}
VOID WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { Impl().RegisterWrite(reg, 4, value); }
VOID WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value) {
  Impl().RegisterWrite(reg, 8, value);
}

// Buffers are register ranges at successive addresses.
VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) buffer[i] = READ_REGISTER_UCHAR(reg + i);
}
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) buffer[i] = READ_REGISTER_ULONG(reg + i);
}
VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) WRITE_REGISTER_UCHAR(reg + i, buffer[i]);
}
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
  for (ULONG i = 0; i < count; ++i) WRITE_REGISTER_ULONG(reg + i, buffer[i]);
}

}  // extern "C"

#include "kxnv.h"

extern "C" PVOID KxNvMemory(PCSTR name, SIZE_T size, PBOOLEAN existed) {
  if (name == nullptr || size == 0) return nullptr;
  bool found = false;
  void* area = Impl().self.NvArea(name, size, &found);
  if (existed != nullptr) *existed = found ? TRUE : FALSE;
  return area;
}

extern "C" BOOLEAN KxNvMemoryHolds(PVOID address, SIZE_T length) {
  if (address == nullptr || length == 0) return FALSE;
  platform::Platform::Impl& impl = Impl();
  std::lock_guard<std::recursive_mutex> guard(impl.mu);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  auto it = impl.blocks.upper_bound(at);
  if (it == impl.blocks.begin()) return FALSE;
  --it;
  const platform::Block& block = it->second;
  // Only a block backed by a file outlives the machine's power.
  const bool inside = at - it->first <= block.size && length <= block.size - (at - it->first);
  return inside && block.fd >= 0 ? TRUE : FALSE;
}
