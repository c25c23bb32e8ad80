// What start-up uses of other components: the configuration machine, the cache set-up,
// the I/O entry, the NVMe pools, the configuration NV region, the persistent log stacks,
// the record checks and the miniport's late-adapter state.
#pragma once

#include <cstdint>

#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_task_services.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_MEMORY_REGION;
struct KX_MALLOC_POOL;

// Runtime: the pools start-up builds and the drain loop it ends with.
extern uint32_t KX_IocPoolSize; // blocks that can ever be on the free stack
extern uint32_t KX_ConfigInitComplete;
extern KX_MALLOC_POOL KX_MallocPool;
extern KX_MALLOC_POOL KX_MallocPoolLocked;
void KX_PoolInit(KX_MALLOC_POOL *pool, void *base, uint64_t size);
void KX_ReportMemoryLeaks(void);
void KX_RunCallbackQueue(void);

extern KX_OS_SERVICES *KX_OsServices;
extern uint32_t KX_DumpMode;
extern KX_CORE_LOGICAL_DEVICE *KX_LogicalDevices[256];

// I/O entry state.
extern uint32_t KX_InitDone;
extern uint32_t KX_CoreRunning;
extern uint32_t KX_CoreStopping;
extern uint32_t KX_RestartPending;
void KX_PerformIo(KX_IOC *ioc);

// Configuration: the NV region and the commit start-up restores.
struct KX_CONFIG_NV_REGION {
    uint32_t Size;
    uint64_t Base;
    uint16_t MemoryId;
};
extern KX_CONFIG_NV_REGION KX_ConfigNvRegion;
extern uint64_t KX_CommittedChecksum512;
extern uint32_t KX_NvPacketSize;
uint32_t KX_CheckMetaData(const void *sector);
uint32_t KX_CheckConfigCommit(const void *sector);

// Cache set-up over the DATA and CACHE_TAG regions; 0 or a failure code.
uint32_t KX_InitDataAndCacheMemory(KX_MEMORY_REGION *data, KX_MEMORY_REGION *cacheTags);

// NVMe lock-free pools.
uint32_t KX_NVMeCoreIocSlistInitialize(void);
uint32_t KX_NVMeBufferSlistInitialize(void);

// Pointer stacks of the I/O log and of the third log region.
extern KX_IO_LOG_ENTRY **KX_IoLogStack;
extern void **KX_RegionCStack;

// Late adapters: the miniport's count of adapters not yet taken in, its flags, and the
// steps the chain runs.
extern uint32_t KX_LateAdapterCount;
extern uint32_t KX_StoppedForUpdate;
extern uint32_t KX_ResumePending;
