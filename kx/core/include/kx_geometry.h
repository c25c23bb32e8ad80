// Rules over logical device records that configuration, creation and the tasks share:
// data columns, task regions, dirty-region bitmaps, progress, layout comparisons, transform
// flags, the device pickers and the task verdicts.
#pragma once

#include <cstdint>

#include "kx_divisor.h"
#include "kx_logical_device.h"
#include "kx_runtime_services.h"
#include "kx_task_services.h"

// A unit is 64 KiB of one member.
constexpr uint64_t KX_UNIT_SECTORS_512 = 128;
constexpr uint64_t KX_UNIT_SECTORS_4K = 16;

// Layout kinds: the reserved head in front of each element's data.
constexpr uint32_t KX_LAYOUT_HEAD_10MIB = 0x20000;
constexpr uint32_t KX_LAYOUT_HEAD_1MIB = 0x10000;

// Shared element kinds.
constexpr uint32_t KX_SHARED_NONE = 4096;
constexpr uint32_t KX_SHARED_HELD = 8192;
constexpr uint32_t KX_SHARED_SHORT = 0x4000;

// No reason to stop the task (stop and remove are the task engine's).
constexpr uint32_t KX_TASK_VERDICT_CONTINUE = 9029;

constexpr uint32_t KX_PROGRESS_FULL = 100000;

inline uint64_t KX_UnitSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_UNIT_SECTORS_4K : KX_UNIT_SECTORS_512;
}

// Units are powers of two sectors: the mappers on the path of every request shift and mask by
// them, where a 64-bit division would cost tens of cycles.
constexpr uint32_t KX_UNIT_SHIFT_512 = 7;
constexpr uint32_t KX_UNIT_SHIFT_4K = 4;
static_assert(KX_UNIT_SECTORS_512 == uint64_t{1} << KX_UNIT_SHIFT_512);
static_assert(KX_UNIT_SECTORS_4K == uint64_t{1} << KX_UNIT_SHIFT_4K);

inline uint32_t KX_UnitShift(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K ? KX_UNIT_SHIFT_4K : KX_UNIT_SHIFT_512;
}

uint32_t KX_DataColumnsPerSpan(uint32_t level, uint32_t membersPerSpan);
// Progress in 1/100000 of a task over totalSectors whose current region starts at
// regionStart: the rule of KX_ProgressValue over the task structure's two fields.
uint32_t KX_ProgressFromSectors(uint64_t totalSectors, uint64_t regionStart, uint32_t forward);
uint32_t KX_ElementLayoutKind(const KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_SharedElementKind(const KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_TransformCapabilities(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b);

uint32_t KX_SameLayout(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b);
uint32_t KX_MembersContained(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b);
uint32_t KX_MirrorMembersMatch(const KX_CORE_LOGICAL_DEVICE* a, const KX_CORE_LOGICAL_DEVICE* b);
bool KX_SharesMembers(KX_CORE_LOGICAL_DEVICE* a, KX_CORE_LOGICAL_DEVICE* b);
KX_CORE_LOGICAL_ELEMENT* KX_FindElement(const KX_CORE_LOGICAL_DEVICE* device,
                                        const KX_CORE_DEVICE_ID* disk);

// Pickers: each keeps the handle it returned last (0 at start) as its cursor.
extern uint32_t KX_ScanLogicalDeviceCursor;
extern uint32_t KX_RedundantLogicalDeviceCursor;

uint32_t KX_CheckTransformCompatible(const KX_CORE_LOGICAL_DEVICE* device);
// Release check over the listed logical devices.
uint32_t KX_RequestSharesOutsideDisk(const KX_CORE_DEVICE_ID* devices, uint32_t count);
