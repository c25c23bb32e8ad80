// The C library routine the driver calls that the kernel does not export as such, built into
// kx.sys over the kernel's own. The cross compiler's C headers send snprintf and vsnprintf to
// __mingw_vsnprintf. The kernel's _vsnprintf leaves a full buffer without a terminator and
// returns -1 when the text is longer; the driver expects C's vsnprintf, which always ends the
// text (truncated when it must be). The formats are the kernel's.
#include <cstdarg>
#include <cstddef>

extern "C" int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);

extern "C" int __mingw_vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  if (count == 0) return 0;
  int n = _vsnprintf(buffer, count - 1, format, args);
  buffer[count - 1] = 0;
  if (n < 0) return static_cast<int>(count - 1);
  buffer[n] = 0;
  return n;
}
