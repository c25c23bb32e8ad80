// Copy-and-XOR kernels: one pass over a set of sources that copies each into its own
// destination and folds them all into a parity block. A full-stripe write reads its host data
// once this way instead of copying it and reading the copies back for the parity.
#pragma once

#include <cstdint>

// pParity := the XOR of every source, and source k copied to destination k, for 1 to 16
// sources (the callers check) in whole 64-byte blocks (a byte count that is not a multiple of
// 64 covers the whole last block). No destination may overlap a source or the parity. The
// stores stay cached: the copies stay in the cache as its lines.
typedef void (*KX_XOR_COPY_KERNEL)(uint8_t* pParity, uint8_t* const* ppDestinations,
                                   const uint8_t* const* ppSources, uint32_t Bytes,
                                   uint32_t SourceCount);

// The copy-and-XOR kernel of a kernel family (KX_XOR_KERNEL_SSE2 to _AVX512); null for any
// other id.
KX_XOR_COPY_KERNEL KX_XorCopyKernelOf(uint32_t KernelId);

// The kernel of the family the XOR engines use now (for a family without one, the widest the
// processor runs).
KX_XOR_COPY_KERNEL KX_XorCopyKernel();
