// The I/O engine's own routing interface: the level mappers and selectors the route slots
// hold, the target lookups of the request entry and of a child, and the usability rule of an
// element.
#pragma once

#include <cstdint>

#include "kx_ioc.h"
#include "kx_logical_device.h"

// Bit 15 of DeviceKey.Internal: the block works on the parity column (and locks the parity
// unit).
constexpr uint16_t KX_DEVICE_KEY_PARITY = 0x8000;
constexpr uint16_t KX_DEVICE_KEY_HANDLE_MASK = 0x7FFF;

// A handle half set, a disk id, and none of failed, offline or failed-transient.
bool KX_IsElementUsable(const KX_CORE_LOGICAL_ELEMENT* element);

uint32_t KX_SelectStripeParity(KX_IOC* ioc);
uint32_t KX_MapStripeMirror(KX_IOC* ioc);
uint32_t KX_SelectStripeMirror(KX_IOC* ioc);
uint32_t KX_MapSpan(KX_IOC* ioc);
uint32_t KX_SelectSpan(KX_IOC* ioc);
uint32_t KX_MapSingle(KX_IOC* ioc);
uint32_t KX_SelectSingle(KX_IOC* ioc);
// The level's mapper and selector (levels without their own take the span pair).
KX_LD_MAP_ROUTINE KX_LevelMapper(uint32_t level);
KX_LD_MAP_ROUTINE KX_LevelSelector(uint32_t level);

// The device (or its transform partner) that holds the block's working sector; sets
// BoundaryLba, where the block must end.
KX_CORE_LOGICAL_DEVICE* KX_GetTransformTarget(KX_IOC* ioc, uint32_t handle);
// The same for a request at the entry, by its Device and Lba.
KX_CORE_LOGICAL_DEVICE* KX_GetIoTargetDevice(KX_IOC* ioc);

// Element handles above this are placeholders of missing members.
constexpr uint16_t KX_MISSING_ELEMENT_HANDLE = 0x8000;

// The device's own start-route slot (KX_CORE_LOGICAL_DEVICE.StartIo) takes the request only.
void KX_RouteFailSlot(KX_IOC* ioc);
void KX_StartGenericIoSlot(KX_IOC* ioc);
void KX_StartPhysicalPartnerIoSlot(KX_IOC* ioc);
// Start route of a copy pair: forks the request to the device and its partner.
void KX_StartPhysicalPartnerIo(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device, uint64_t endLba,
                               uint64_t startLba);

// Member-error commit queue: one commit at a time on the reserved block, further devices
// flagged and served in handle order.
extern uint16_t KX_ErrorCommitPending[KX_LOGICAL_DEVICE_SLOTS];
// Set when a member failure event was posted; the NVMe report takes it for its adapter pause.
extern uint32_t KX_MemberFailurePosted;
// 1 while the adapter pause that report took waits for the commit that ends it.
extern uint32_t KX_MemberFailurePause;
void KX_ErrorCommitStart(uint32_t handle);
void KX_ErrorCommitNext(KX_IOC* ioc);
// A write that may have missed a copy whose failure the configuration does not record yet
// must not end before the commit does: a crash in between brings the failed member back as
// current, and reads of it return what it held before the write. True when the device has
// such a failure (the block's pLogicalDevice, or its partner): the block then waits and is
// called back (its Callback) once the commit is written. The waiters are dropped with the
// core's state at a restart.
bool KX_WaitForFailureCommit(KX_IOC* ioc);
void KX_ResetFailureCommitWaiters(void);
void KX_CommitDriveError(KX_IOC* ioc);
void KX_RevalidateLogicalDevice(KX_IOC* ioc);
void KX_CheckAllElements(void);
