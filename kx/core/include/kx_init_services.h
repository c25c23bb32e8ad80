// What start-up uses of components that have no header of their own yet: the I/O entry's
// run state, the configuration's NV region and restored commit, the cache set-up, the NVMe
// lock-free list heads, the persistent log stacks and the miniport's late-adapter state.
// Each owner takes its declarations over into its own header when it lands, and deletes
// them here. Everything start-up calls of the runtime, the device model and the declared
// services comes with their headers, included below.
#pragma once

#include <cstdint>

#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_summary.h"
#include "kx_task_services.h"

struct KX_MEMORY_REGION;

// I/O entry: 1 while the core takes requests; 1 while a restart of the core is pending.
extern uint32_t KX_CoreRunning;
extern uint32_t KX_RestartPending;

// Configuration: the NV region and the commit start-up restores (kx_config_store.h).

// Cache set-up over the DATA and CACHE_TAG regions; 0 or a failure code.
uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION* data, KX_MEMORY_REGION* cacheTags);

// NVMe lock-free pools: the platform's list heads; 0 or the platform's error code.
uint32_t KX_NVMeCoreIocSlistInitialize(void);
uint32_t KX_NVMeBufferSlistInitialize(void);

// Pointer stacks of the I/O log and of the third log region.
extern KX_IO_LOG_ENTRY** KX_IoLogStack;
extern void** KX_RegionCStack;

// Late adapters: the miniport's count of adapters not yet taken in, and its resume-pending
// flag (the stopped-for-update flag comes with the runtime's neighbours).
extern uint32_t KX_LateAdapterCount;
extern uint32_t KX_ResumePending;
