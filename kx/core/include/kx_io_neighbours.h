// What the housekeeping timer reads of components that have no header of their own yet: the
// cache's hit samples, clean-line buffers and dirty list, the hardware layer's busy marks and
// the miniport's report of a reduced data memory area. Each owner takes its declarations over
// into its own header when it lands, and deletes them here.
#pragma once

#include <cstdint>

// Cache: the number of hits among the last 128 read lookups and among the last 128 write
// lookups (the running sums of the two hit-sample rings).
uint32_t KX_CacheReadHitSamples(void);
uint32_t KX_CacheWriteHitSamples(void);
// Cache: buffers held by clean lines, which the data-buffer pool can reclaim.
uint32_t KX_CacheCleanLineBuffers(void);
// Cache: 1 when no line holds dirty data.
uint32_t KX_CacheDirtyListEmpty(void);

// Hardware layer: a controller is busy (resetting, power cycling, downloading firmware); the
// NVMe driver recovers a controller. The controller-rescan mark is KX_HW_RescanActive.
extern uint32_t KX_HW_ControllerBusy;
extern volatile uint32_t KX_NvmeRecoveryActive;

// Miniport: the DMA area for the data buffers had to be obtained smaller than asked.
extern uint32_t KX_DataMemoryReduced;
