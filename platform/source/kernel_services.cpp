// The kernel and HAL services: the kernel's printf conventions, debugger prints, the C
// string routines, firmware variables, the exclusive spin lock, processor interrupts, the
// spin-wait hint, physical addresses, the performance counter and the stall.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hal.h"
#include "platform_internal.h"

using platform::Platform;

namespace {

// Gives driver code its kernel routines on a simulated processor, reached through the current
// Platform. Formatted output runs through FormatKernel, whose text the debug prints send to the
// log and the sprintf family copies to the caller's buffer. Firmware calls go from the C entry
// points to two Platform methods, which hold the mutex, load the store on first use and save it
// after a change. The interrupt flag, level, spin count and extended-state saves live in the
// Processor, so the interrupt, lock and save routines work on the same state. Misuse is recorded
// with AddFault; a wait that cannot end goes to Fatal.
size_t Length16(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

namespace platform {

namespace {

// One conversion, however long its text.
template <typename T>
std::string Piece(const std::string& format, T value) {
  // The first call only measures, the second writes into a string of exactly that size. The format
  // must hold one conversion that fits T, since snprintf cannot check it here. An error or an
  // empty result gives an empty string.
  int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, format.c_str(), value);
  return text;
}

// Stops at the given length or at a zero unit, whichever comes first, so a counted string needs no
// terminator. A unit of 0x80 or more becomes one '?', so a surrogate pair shows as two.
std::string Narrow(const char16_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && text[i] != 0; ++i)
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

}  // namespace

// Each conversion is rebuilt for the C library with the argument width the kernel means:
// I64 and ll are 64 bits, I is pointer-sized, l is 32 bits (a Windows long), h and hh are
// short and char; %p prints 16 upper-case hex digits; %ws and %S are 16-bit strings and %wZ
// a PUNICODE_STRING.
std::string FormatKernel(const char* format, NT_VA_LIST args) {
  std::string out;
  std::string piece;
  for (const char* f = format; *f != 0; ++f) {
    if (*f != '%') {
      out.push_back(*f);
      continue;
    }
    std::string spec = "%";
    ++f;
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') spec.push_back(*f++);
    if (*f == '*') {
      // The width is written into the spec as digits, so Piece has only the value to pass. A
      // negative width works as well: -5 gives "%-5", which the C library reads as left-justified
      // in 5 columns.
      spec += std::to_string(va_arg(args, int));
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') spec.push_back(*f++);
    }
    if (*f == '.') {
      spec.push_back(*f++);
      if (*f == '*') {
        spec += std::to_string(va_arg(args, int));
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') spec.push_back(*f++);
      }
    }
    int bits = 32;
    bool wide = false;
    if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
      bits = 64;
      f += 3;
    } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
      f += 3;
    } else if (f[0] == 'I') {
      bits = 64;
      ++f;
    } else if (f[0] == 'l' && f[1] == 'l') {
      bits = 64;
      f += 2;
    } else if (f[0] == 'l') {
      // Both meanings are kept until the conversion is known: "%ls" takes a 16-bit string through
      // wide, while "%ld" still reads 32 bits because bits is left alone.
      wide = true;  // also a 32-bit integer
      ++f;
    } else if (f[0] == 'h' && f[1] == 'h') {
      bits = 8;
      f += 2;
    } else if (f[0] == 'h') {
      bits = 16;
      ++f;
    } else if (f[0] == 'w') {
      wide = true;
      ++f;
    } else if (f[0] == 'z') {
      bits = 64;
      ++f;
    }
    char conversion = *f;
    // A format that ends inside a conversion stops here with the text so far. Going on would let
    // the loop's ++f step over the terminator.
    if (conversion == 0) break;
    switch (conversion) {
      case '%':
        out.push_back('%');
        // This continues the for loop, not the switch. Leaving by break would append piece, which
        // still holds the text of the previous conversion.
        continue;
      case 'd':
      case 'i': {
        // The type given to va_arg must match what the caller passed, or every later argument is
        // read from the wrong place. Short and char arrive promoted to int, so they are read as
        // int and cut down afterwards: "%hd" with 0xFFFF prints -1.
        long long v = bits == 64 ? va_arg(args, long long) : va_arg(args, int);
        if (bits == 16) v = static_cast<short>(v);
        if (bits == 8) v = static_cast<signed char>(v);
        piece = Piece((spec + "lld").c_str(), v);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // A 32-bit argument is read as unsigned int and so widened with zeros: "%x" of -1 prints
        // ffffffff, not sixteen f's. After the widening, one "ll" format serves all sizes; "%hx"
        // of 0x12345 prints 2345.
        unsigned long long v =
            bits == 64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        if (bits == 16) v = static_cast<unsigned short>(v);
        if (bits == 8) v = static_cast<unsigned char>(v);
        piece = Piece((spec + "ll" + conversion).c_str(), v);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // The spec gathered so far is not used, so flags and width in the format have no effect on
        // a pointer: 0x1234 prints as 0000000000001234.
        piece = Piece("%016llX", static_cast<unsigned long long>(v));
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(args, int);
        // A wide character is narrowed by the same rule as in Narrow, so a value of 0x80 or more
        // prints as '?'.
        piece = Piece((spec + "c").c_str(), (wide || conversion == 'C') && v >= 0x80 ? '?' : v);
        break;
      }
      case 's':
      case 'S': {
        if (wide || conversion == 'S') {
          auto* v = va_arg(args, const char16_t*);
          // The text is narrowed first and formatted second, so width and precision count
          // characters of the narrowed text. A null pointer prints as "(null)", as it does for
          // narrow strings.
          std::string text = v == nullptr ? "(null)" : Narrow(v, Length16(v));
          piece = Piece((spec + "s").c_str(), text.c_str());
        } else {
          auto* v = va_arg(args, const char*);
          piece = Piece((spec + "s").c_str(), v == nullptr ? "(null)" : v);
        }
        break;
      }
      case 'Z': {
        // Length counts bytes, so it is halved to get 16-bit units: a Length of 10 prints at most
        // five characters. The w of "%wZ" was already taken as a prefix.
        auto* v = va_arg(args, const UNICODE_STRING*);
        std::string text =
            v == nullptr || v->Buffer == nullptr ? "(null)" : Narrow(v->Buffer, v->Length / 2);
        piece = Piece((spec + "s").c_str(), text.c_str());
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        double v = va_arg(args, double);
        piece = Piece((spec + conversion).c_str(), v);
        break;
      }
      default:
        // Unknown conversion: shown as written.
        out += spec;
        out.push_back(conversion);
        continue;
    }
    out += piece;
  }
  return out;
}

// An explicit firmware file wins over the directory. An empty result means there is no backing
// file: loading and saving then do nothing and the variables live in memory only.
std::string Platform::Impl::FirmwarePath() const {
  if (!self.options().firmware_file.empty()) return self.options().firmware_file;
  if (!self.options().nv_dir.empty()) return self.options().nv_dir + "/firmware.vars";
  return "";
}

namespace {

// The text is both the map key and the first field of a stored line, so its form has to stay the
// same or variables saved earlier are no longer found. It takes 36 characters and a terminator,
// which fits the 40 bytes.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  // Empty data is written as "-" because LoadFirmware splits on blanks: an empty field would
  // vanish and the line, one field short, would be skipped. Unhex turns "-" back into no bytes.
  return out.empty() ? "-" : out;
}

std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  if (text == "-") return out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// The store holds one variable a line: GUID, attributes, the name's 16-bit units and the value,
// both in hex.
void Platform::Impl::LoadFirmware() {
  if (firmware_loaded) return;
  // Set before the file is read, so a missing path or file is not tried again, and a later call
  // cannot overwrite newer values in memory with those on disk. Both callers here hold mu.
  firmware_loaded = true;
  std::string path = FirmwarePath();
  if (path.empty()) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string guid, attributes, name, value;
    if (!(fields >> guid >> attributes >> name >> value)) continue;
    std::vector<uint8_t> name_bytes = Unhex(name);
    std::u16string name16;
    for (size_t i = 0; i + 1 < name_bytes.size(); i += 2) {
      // Joins two bytes, low byte first, as SaveFirmware writes them: 'A' is stored as 4100 and
      // read back as 0x41 | 0x00 << 8.
      name16.push_back(static_cast<char16_t>(name_bytes[i] | name_bytes[i + 1] << 8));
    }
    firmware[{guid, name16}] = {static_cast<uint32_t>(std::stoul(attributes, nullptr, 16)),
                                Unhex(value)};
  }
}

void Platform::Impl::SaveFirmware() {
  std::string path = FirmwarePath();
  if (path.empty()) return;
  // The new contents go to a side file that then takes the store's name, so the store itself is
  // never open half-written. The inner block matters: its end closes the stream and flushes it
  // before the rename.
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [key, entry] : firmware) {
      // Volatile variables stay in the map but are left out of the file, so they last only as long
      // as this Platform.
      if ((entry.first & VARIABLE_ATTRIBUTE_NON_VOLATILE) == 0) continue;
      std::vector<uint8_t> name;
      for (char16_t c : key.second) {
        name.push_back(static_cast<uint8_t>(c));
        name.push_back(static_cast<uint8_t>(c >> 8));
      }
      char attributes[16];
      std::snprintf(attributes, sizeof(attributes), "%x", entry.first);
      out << key.first << ' ' << attributes << ' ' << Hex(name.data(), name.size()) << ' '
          << Hex(entry.second.data(), entry.second.size()) << '\n';
    }
  }
  std::rename(temp.c_str(), path.c_str());
}

void Platform::SetFirmwareVariable(const std::u16string& name, const GUID& guid,
                                   uint32_t attributes, const std::vector<uint8_t>& value,
                                   bool only_if_absent) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  // Loading has to come before the change: SaveFirmware rewrites the whole file from the map, and
  // an unloaded map would drop the variables already stored.
  impl_->LoadFirmware();
  auto key = std::make_pair(GuidText(guid), name);
  if (only_if_absent && impl_->firmware.count(key) != 0) return;
  // An empty value deletes the variable, so the map gets no empty entries from here. With
  // only_if_absent, an existing variable has already returned above, neither changed nor deleted.
  if (value.empty()) {
    impl_->firmware.erase(key);
  } else {
    impl_->firmware[key] = {attributes, value};
  }
  impl_->SaveFirmware();
}

bool Platform::GetFirmwareVariable(const std::u16string& name, const GUID& guid,
                                   uint32_t* attributes, std::vector<uint8_t>* value) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->LoadFirmware();
  auto it = impl_->firmware.find({GuidText(guid), name});
  if (it == impl_->firmware.end()) return false;
  if (attributes != nullptr) *attributes = it->second.first;
  if (value != nullptr) *value = it->second.second;
  return true;
}

}  // namespace platform

namespace {

Platform& P() { return platform::CurrentOrStop("kernel"); }

// The string is counted, not terminated: Length is in bytes, so it is halved to get the units to
// copy.
std::u16string NameOf(PUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / 2);
}

constexpr uint64_t kSpinLimit = 20'000'000;

void DebugLog(PCSTR format, NT_VA_LIST args) {
  if (format != nullptr) P().impl().AddLog(platform::FormatKernel(format, args));
}

}  // namespace

extern "C" {

void YieldProcessor(void) {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    // Without a Platform there is no simulated processor to account to, so this is only the
    // hardware's spin hint.
    __builtin_ia32_pause();
    return;
  }
  if (p->multiprocessor()) {
    // What this processor spins for, another one does: on processors that take turns it gets
    // its turn now.
    p->impl().WaitForOtherProcessor(p->impl().Self(), "what a spin waits for");
    return;
  }
  // One processor: nothing else can run while this one spins, so a long spin never ends.
  platform::Processor& self = p->impl().Self();
  // Each call counts as one spin, and going past kSpinLimit, 20,000,000, is treated as a hang and
  // reported instead of looping forever.
  if (++self.spins > kSpinLimit) p->impl().Fatal("a spin on one processor that nothing can end");
}

void _disable(void) { P().impl().Self().interrupts_enabled = false; }

void _enable(void) {
  auto& impl = P().impl();
  platform::Processor& self = impl.Self();
  // The flag is set before Lower is called with the level unchanged, so Lower already sees
  // interrupts enabled.
  self.interrupts_enabled = true;
  impl.Lower(self, self.level);
}

// Builds only two bits of the x86 flags: bit 1, which always reads as one, and 0x200, the
// interrupt flag. The result is 0x202 with interrupts enabled and 0x2 without, so a value read
// here can be handed to __writeeflags to restore the state.
ULONG64 __readeflags(void) { return 0x2u | (P().impl().Self().interrupts_enabled ? 0x200u : 0u); }

void __writeeflags(ULONG64 flags) {
  if (flags & 0x200) {
    _enable();
  } else {
    _disable();
  }
}

KIRQL KeGetCurrentIrql(void) { return P().impl().Self().level; }

// The state itself needs no saving here (the simulated processor is the host's, in user mode):
// what is checked is the pairing Windows demands.
NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, PXSTATE_SAVE save) {
  auto& impl = P().impl();
  platform::Processor& self = impl.Self();
  if (save == nullptr) return STATUS_INVALID_PARAMETER;
  if (self.level > DISPATCH_LEVEL) {
    impl.AddFault("KeSaveExtendedProcessorState at IRQL " + std::to_string(self.level) +
                  ", above DISPATCH_LEVEL");
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(save, 0, sizeof(*save));
  // The saves form a stack for each processor, linked through Prev. The caller's structure itself
  // is put on it, not a copy, so it must stay in place until the matching restore.
  save->Prev =
      self.xstate_saves.empty() ? nullptr : const_cast<PXSTATE_SAVE>(self.xstate_saves.back());
  save->Thread = &self;
  save->Level = self.level;
  save->XStateContext.Mask = mask;
  self.xstate_saves.push_back(save);
  return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE save) {
  auto& impl = P().impl();
  platform::Processor& self = impl.Self();
  // Restores must come in the reverse order of the saves. A mismatch is recorded and the stack
  // left as it is, so the right restore can still follow. A wrong level is recorded too, but the
  // save is taken off and the pair counted.
  if (self.xstate_saves.empty() || self.xstate_saves.back() != save) {
    impl.AddFault(self.xstate_saves.empty()
                      ? "KeRestoreExtendedProcessorState without a save"
                      : "KeRestoreExtendedProcessorState of a save that is not the innermost");
    return;
  }
  if (save->Level != self.level)
    impl.AddFault("extended processor state restored at IRQL " + std::to_string(self.level) +
                  ", saved at " + std::to_string(save->Level));
  self.xstate_saves.pop_back();
  impl.xstate_pairs.fetch_add(1, std::memory_order_relaxed);
}

void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK lock) {
  Platform& p = P();
  auto& impl = p.impl();
  platform::Processor& self = impl.Self();
  if (self.level < DISPATCH_LEVEL) impl.AddFault("exclusive spin lock taken below DISPATCH_LEVEL");
  // The lock word names its holder, and the high bit keeps it nonzero even for processor 0, since
  // 0 means free. Processor 3 writes 0x40000003; a foreign thread uses 0xFFFF in place of an
  // index.
  LONG me = static_cast<LONG>(0x40000000 | (self.foreign ? 0xFFFF : self.index));
  LONG expected = 0;
  impl.TurnPoint(false);
  while (!__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    if (expected == me) impl.Fatal("recursive acquire of an exclusive spin lock");
    if (!p.multiprocessor()) impl.Fatal("deadlock: an exclusive spin lock is held");
    // A failed exchange puts the holder's value into expected. That value serves the recursion
    // check, but it must go back to 0 before the next try, or the exchange would succeed against a
    // lock still held by another.
    expected = 0;
    impl.WaitForLock(self, lock, "an exclusive spin lock");
  }
}

void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK lock) {
  // The exchange frees the lock and returns its former value in one step; a former value of 0
  // means nobody held it. Release order makes the holder's writes visible to the next acquirer.
  if (__atomic_exchange_n(lock, 0, __ATOMIC_RELEASE) == 0) {
    P().impl().AddFault("release of an exclusive spin lock that is not held");
  }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base_address) {
  PHYSICAL_ADDRESS result;
  result.QuadPart = static_cast<LONGLONG>(P().machine().memory().PhysicalOf(base_address));
  return result;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (destination == nullptr) return;
  size_t n = source == nullptr ? 0 : Length16(source);
  // With n = 0x7FFE, Length is 65532 and MaximumLength 65534, which still fit a USHORT. One unit
  // more would make MaximumLength 65536, which wraps to 0.
  if (n > 0x7FFE) n = 0x7FFE;  // lengths are 16-bit byte counts
  // The text is not copied: the caller's string must outlive the UNICODE_STRING.
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(n * 2);
  destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : n * 2 + 2);
}

NTSTATUS ExGetFirmwareEnvironmentVariable(PUNICODE_STRING name, LPGUID guid, PVOID value,
                                          PULONG value_length, PULONG attributes) {
  if (name == nullptr || guid == nullptr || value_length == nullptr)
    return STATUS_INVALID_PARAMETER;
  uint32_t attr = 0;
  std::vector<uint8_t> bytes;
  if (!P().GetFirmwareVariable(NameOf(name), *guid, &attr, &bytes))
    return STATUS_VARIABLE_NOT_FOUND;
  // A caller can ask for the size first: with a null value or a short buffer, only the needed byte
  // count is written. The attributes are filled in only on success.
  if (value == nullptr || *value_length < bytes.size()) {
    *value_length = static_cast<ULONG>(bytes.size());
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(value, bytes.data(), bytes.size());
  *value_length = static_cast<ULONG>(bytes.size());
  if (attributes != nullptr) *attributes = attr;
  return STATUS_SUCCESS;
}

NTSTATUS ExSetFirmwareEnvironmentVariable(PUNICODE_STRING name, LPGUID guid, PVOID value,
                                          ULONG value_length, ULONG attributes) {
  if (name == nullptr || guid == nullptr || name->Length == 0 ||
      (value == nullptr && value_length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<uint8_t> bytes;
  // A length of 0 leaves bytes empty, which SetFirmwareVariable takes as a deletion.
  if (value_length != 0)
    bytes.assign(static_cast<uint8_t*>(value), static_cast<uint8_t*>(value) + value_length);
  P().SetFirmwareVariable(NameOf(name), *guid, attributes, bytes, false);
  P().TraceEvent("firmware variable set");
  return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR format, ...) {
  NT_VA_LIST args;
  NT_VA_START(args, format);
  DebugLog(format, args);
  NT_VA_END(args);
  return 0;
}

// The two leading numbers are ignored, so nothing is filtered and each message reaches the log
// just as with DbgPrint.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR format, ...) {
  NT_VA_LIST args;
  NT_VA_START(args, format);
  DebugLog(format, args);
  NT_VA_END(args);
  return 0;
}

void DbgBreakPoint(void) { P().impl().AddFault("DbgBreakPoint"); }

int KxCrtVsprintf(char* buffer, const char* format, NT_VA_LIST args) {
  std::string text = platform::FormatKernel(format, args);
  // No size is passed, so the buffer must have room for the whole text and its terminator. The
  // returned length leaves the terminator out.
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int KxCrtSprintf(char* buffer, const char* format, ...) {
  NT_VA_LIST args;
  NT_VA_START(args, format);
  int n = KxCrtVsprintf(buffer, format, args);
  NT_VA_END(args);
  return n;
}

int _vsnprintf(char* buffer, size_t count, const char* format, NT_VA_LIST args) {
  std::string text = platform::FormatKernel(format, args);
  // Follows the Microsoft rule, not the C standard one. For "abcd", a count of 5 stores the text
  // with a terminator and returns 4; 4 stores it without one and returns 4; 3 stores "abc" without
  // one and returns -1.
  if (text.size() <= count) {
    std::memcpy(buffer, text.data(), text.size());
    if (text.size() < count) buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::memcpy(buffer, text.data(), count);
  return -1;
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  NT_VA_LIST args;
  NT_VA_START(args, format);
  int n = _vsnprintf(buffer, count, format, args);
  NT_VA_END(args);
  return n;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency != nullptr) frequency->QuadPart = 10'000'000;
  LARGE_INTEGER counter;
  // The division turns nanoseconds into ticks of 100 ns, to match the 10,000,000 ticks a second
  // reported above: 1,000,000,000 ns gives 10,000,000 ticks. Both numbers must change together.
  counter.QuadPart = static_cast<LONGLONG>((P().options().uptime_at_start + P().Now()) / 100);
  return counter;
}

void KeStallExecutionProcessor(ULONG microseconds) { P().impl().Stall(microseconds); }

}  // extern "C"
