// A simulated processor's own stack, for processors that take turns: only one of them runs at
// a time, so their turns run on the scheduling host thread, switching stacks rather than OS
// threads (a thread switch per turn made a several-processor machine a hundred times slower
// than a one-processor one).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define KX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KX_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_FIBER_TSAN 1
#endif
#endif
#ifdef KX_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KX_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the processors' stacks are switched by x86-64 code"
#endif

// Saves the System V callee-saved registers and the floating-point control words on the current
// stack, stores the stack pointer at *from, and resumes the stack `to` where it was saved.
extern "C" void kx_platform_fiber_switch(void** from, void* to);
// The first return into a new stack lands here: r12 holds the argument, r13 the function.
extern "C" void kx_platform_fiber_start();

asm(R"(
  .text
  .globl kx_platform_fiber_switch
  .hidden kx_platform_fiber_switch
  .type kx_platform_fiber_switch, @function
kx_platform_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kx_platform_fiber_switch, .-kx_platform_fiber_switch

  .globl kx_platform_fiber_start
  .hidden kx_platform_fiber_start
  .type kx_platform_fiber_start, @function
kx_platform_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size kx_platform_fiber_start, .-kx_platform_fiber_start
)");

namespace platform {

namespace {

constexpr size_t kGuard = 64 * 1024;  // below the stack, so that an overflow faults at once

// The fiber's first code: it never returns (its stack is dropped while it waits for a turn).
void FiberMain(void* argument) {
  auto* fiber = static_cast<Fiber*>(argument);
#ifdef KX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &fiber->back_bottom, &fiber->back_size);
#endif
  fiber->entry(fiber->argument);
  std::fprintf(stderr, "platform: a processor's stack ran off its end\n");
  std::abort();
}

}  // namespace

bool FiberCreate(Fiber& fiber, size_t size, void (*entry)(void*), void* argument) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* base = mmap(nullptr, size + kGuard, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  mprotect(base, kGuard, PROT_NONE);
  fiber.mapping = base;
  fiber.stack = static_cast<uint8_t*>(base) + kGuard;
  fiber.size = size;
  fiber.entry = entry;
  fiber.argument = argument;
  // What kx_platform_fiber_switch pops: the control words, r15, r14, r13, r12, rbx, rbp and
  // the return address; after the return the stack is 16-byte aligned, as at a call.
  auto* top = reinterpret_cast<uint64_t*>((reinterpret_cast<uintptr_t>(fiber.stack) + size - 16) &
                                          ~uintptr_t{15});
  uint64_t* sp = top - 8;
  uint32_t mxcsr = 0;
  uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  sp[0] = mxcsr | static_cast<uint64_t>(fpucw) << 32;
  sp[1] = 0;                                       // r15
  sp[2] = 0;                                       // r14
  sp[3] = reinterpret_cast<uint64_t>(&FiberMain);  // r13
  sp[4] = reinterpret_cast<uint64_t>(&fiber);      // r12
  sp[5] = 0;                                       // rbx
  sp[6] = 0;                                       // rbp
  sp[7] = reinterpret_cast<uint64_t>(&kx_platform_fiber_start);
  fiber.sp = sp;
#ifdef KX_FIBER_TSAN
  fiber.tsan = __tsan_create_fiber(0);
#endif
  return true;
}

void FiberDestroy(Fiber& fiber) {
  if (fiber.mapping == nullptr) return;
#ifdef KX_FIBER_TSAN
  __tsan_destroy_fiber(fiber.tsan);
  fiber.tsan = nullptr;
#endif
#ifdef KX_FIBER_ASAN
  // The frames the stack last held leave their redzones in the shadow; memory mapped later at
  // these addresses (DMA memory, another stack) would be taken for them.
  __asan_unpoison_memory_region(fiber.stack, fiber.size);
#endif
  munmap(fiber.mapping, fiber.size + kGuard);
  fiber.mapping = nullptr;
  fiber.stack = nullptr;
}

void FiberEnter(Fiber& fiber) {
#ifdef KX_FIBER_TSAN
  fiber.back_tsan = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(fiber.tsan, 0);
#endif
#ifdef KX_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, fiber.stack, fiber.size);
#endif
  kx_platform_fiber_switch(&fiber.back_sp, fiber.sp);
#ifdef KX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void FiberLeave(Fiber& fiber) {
#ifdef KX_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber.asan_fake, fiber.back_bottom, fiber.back_size);
#endif
#ifdef KX_FIBER_TSAN
  __tsan_switch_to_fiber(fiber.back_tsan, 0);
#endif
  kx_platform_fiber_switch(&fiber.sp, fiber.back_sp);
#ifdef KX_FIBER_ASAN
  // Entered again, perhaps from another host thread: its stack is the one to go back to.
  __sanitizer_finish_switch_fiber(fiber.asan_fake, &fiber.back_bottom, &fiber.back_size);
#endif
}

}  // namespace platform
