/* Measures the structures of layout_fields.h in MinGW-w64's DDK headers. Compiled to assembly
   only: each measure is a "#KXLAYOUT <name> <value>" line, which ddk_layout.cmake turns into
   ddk_layout.h. These headers serve this measure and nothing else. */
#include <ntddk.h>
#include <srb.h>
#include <stddef.h>

#include "layout_fields.h"

#define KX_EMIT_FIELD(type, ours, theirs) \
  __asm__ volatile("\n#KXLAYOUT " #type "_" #ours " %c0" ::"i"(offsetof(type, theirs)));
#define KX_EMIT_SIZE(type) __asm__ volatile("\n#KXLAYOUT " #type "_size %c0" ::"i"(sizeof(type)));

void kx_ddk_layout(void) {
  KX_DDK_FIELDS(KX_EMIT_FIELD)
  KX_DDK_SIZES(KX_EMIT_SIZE)
}
