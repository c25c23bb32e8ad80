// What the housekeeping timer reads of components that have no header of their own yet: the
// hardware layer's busy marks and
// the miniport's report of a reduced data memory area. Each owner takes its declarations over
// into its own header when it lands, and deletes them here.
#pragma once

#include <cstdint>

// The cache's hit samples, clean-line buffers and dirty list are in kx_cache_tag.h.
#include "kx_cache_tag.h"

// Hardware layer: a controller is busy (resetting, power cycling, downloading firmware); the
// NVMe driver recovers a controller. The controller-rescan mark is KX_HW_RescanActive.
extern uint32_t KX_HW_ControllerBusy;
extern volatile uint32_t KX_NvmeRecoveryActive;

// Miniport: the DMA area for the data buffers had to be obtained smaller than asked; the
// housekeeping timer reports it and drops the report.
extern uint32_t KX_DataMemoryShrunk;
