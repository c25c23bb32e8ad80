// What the runtime uses of core components that have no header of their own yet: the I/O
// entry's stop flag, the cache's lists and flusher, the I/O engine's stage entries that
// admission counts by, the error-injection check, and the miniport's unit pause. Each owner
// takes its declarations over into its own header when it lands, and deletes them here.
#pragma once

#include <cstdint>

#include "kx_cache_tag.h"
#include "kx_init.h"
#include "kx_ioc.h"
#include "kx_os_services.h"
#include "kx_tunables.h"

// The platform record (KX_OsServices) comes with start-up, and the tunables
// (KX_IosPerUnitLimit, KX_ReservedPathSectorLimit) with its table.

// I/O entry: 1 from the arrival of a STOP or RESTART until it ends.
extern uint32_t KX_CoreStopping;
// Stage entries by which admission knows what a request will need.
void KX_GenericIoSplit(KX_IOC* ioc);
void KX_StartPhysicalIo(KX_IOC* ioc);
void KX_CacheDiscardNextTag(KX_IOC* ioc);
// 16 KB pieces of a block's range: (count + 31) >> 5, (count + 3) >> 2 with 4096-byte
// sectors, 1 for the whole device.
uint32_t KX_IocBufferCount(KX_IOC* ioc);
// Housekeeping: seconds since start (seed material of KX_Random).
extern uint32_t KX_SecondsCount;

// Cache flushing: flushes started and not finished, flush requests parked on the flush
// resource queue, and whether the reserved flush family is free to serve one.
extern uint32_t KX_ActiveFlushCount;
extern uint32_t KX_FlushWaiterCount;
extern uint32_t KX_ReservedFlushFamilyBusy;
// Where the flusher's next pass goes on: the line after the last one it picked.
extern uint16_t KX_FlushContinueHandle;
extern uint64_t KX_FlushContinueLba;

// Error injection: the check of one point by the stage that owns it. row caches the point's
// row (0 until found); when the row is armed for the block's Device, Status becomes 25.
void KX_ErrorInjectionPoint(KX_IOC* ioc, KX_IOC_CALLBACK stage, uint32_t* row);

// Miniport: set while a late adapter's chain stops the core for a rescan; the lock does not
// resume the adapter then. And the pause of one unit (the unit table entry whose core handle
// is the given one) for 30 s, and its resume; both do nothing without the global adapter or
// without such a unit.
extern uint32_t KX_StoppedForUpdate;
void KX_PauseUnitOfHandle(uint16_t coreHandle);
void KX_ResumeUnitOfHandle(uint16_t coreHandle);

// NVMe pools: the requesters waiting for NVMe data buffers (linked through pWaitNext, under
// the spin flag), and the DPC that serves them; the miniport's pool of large lists (present
// when the miniport built one), and the pop of one of its entries: the list, or null when it
// is empty or the platform failed (*error then holds the platform's code).
extern KX_IOC* pNVMeBufferWaitingQueueHead;
extern uint32_t KX_NVMeBufferWaitFlag;
void KX_IssueBufferWaitDpc(void);
extern uint32_t KX_NvmeLargeR5PoolPresent;
KX_LARGE_SG_LIST* KX_NvmeLargeR5ListPop(uint32_t* error);
