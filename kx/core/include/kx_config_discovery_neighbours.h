// What finding the arrays uses of components that have no header of their own yet: the I/O
// entry's held-request queue, the rebuild check, the per-disk commands of the controller
// forwarding, array deletion and element replacement, the hardware layer's marks and the
// miniport's interrupt lock. Each owner takes its declarations over into its own header when
// it lands, and deletes them here.
#pragma once

#include <cstdint>

#include "kx_config_store.h"
#include "kx_device_id.h"
#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_CORE_PHYSICAL_DEVICE;

// I/O entry: host requests held until start-up is done are resubmitted.
void KX_FlushInitQueue(void);

// Rebuild check of every degraded redundant device; resumes the IOC.
void KX_CheckRebuildAll(KX_IOC* ioc);

// Per-disk commands of the controller forwarding: the disk is the IOC's Device and Route.
// A drive sub-command (0x4004 flushes the drive's cache); completes the IOC.
void KX_IssuePdSubcommand(KX_IOC* ioc, uint32_t subCode);
// Sends `ioc` to `disk` to write its volatile cache to the medium (FLUSH CACHE to a SATA drive,
// a Flush of the namespace to an NVMe drive); it ends at its Callback with the drive's Status.
// Overwrites Flags, Device and Route (and, for NVMe, Lba, SectorCount and the buffer fields).
void KX_SendDriveFlush(KX_IOC* ioc, const KX_CORE_PHYSICAL_DEVICE* disk);
// Re-issues the disk's recorded drive settings; completes the IOC.
void KX_RestorePhysicalDeviceSettings(KX_IOC* ioc);

// Array deletion and element replacement.
uint32_t KX_DeleteLogicalDevice(uint32_t handle);
// Every element of the device naming the disk (by id) gets the null id; 1 when one did.
uint32_t KX_ReplaceElementWithNull(KX_CORE_LOGICAL_DEVICE* device, const KX_CORE_DEVICE_ID* disk);

// Hardware layer marks (kx/hw/cmn): a drive arrived during port bring-up; the controllers are
// being rescanned; an NVMe controller was found gone (its registers read all ones); a
// controller was power-cycled.
extern uint32_t KX_HotPlugArrivalPending;
extern uint32_t KX_HW_RescanActive;
extern uint32_t KX_NvmeRemovalPending;
extern uint32_t KX_HW_PowerCycleMark;

// Miniport: the global adapter's interrupt spin lock, for callers outside it.
void KX_AcquireGlobalInterruptLock(void);
void KX_ReleaseGlobalInterruptLock(void);
