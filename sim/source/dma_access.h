// A device's DMA is not a processor's access: the thread sanitizer leaves it out, as it does
// PhysicalMemory's own copies (where the drives read and write the host's pages straight from
// their image files, the kernel moves the bytes, in preadv and pwritev).
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace sim {

inline void DmaBegin() {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
#endif
}

inline void DmaEnd() {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
}

}  // namespace sim
