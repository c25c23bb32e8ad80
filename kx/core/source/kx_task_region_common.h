// Mechanics the region drivers share: the caller's return point, buffer counts, chaining a
// child's buffers through the transform structure's chunks, the fan-in of children, row
// events and the release of children.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

struct KX_CORE_LOGICAL_DEVICE;
struct KX_TRANSFORM_STRUCT;

// Events of the drivers: the row's device, its sector, an unrecoverable row, a repaired row
// (task) and a row rewritten by the array scan.
constexpr uint16_t KX_EVENT_REGION_ROW_SECTOR = 1052;
constexpr uint16_t KX_EVENT_REGION_ROW_UNRECOVERABLE = 1056;
constexpr uint16_t KX_EVENT_REGION_ROW_REPAIRED = 1134;
constexpr uint16_t KX_EVENT_REGION_ROW_SCAN_REPAIRED = 1130;

// Third-flag-word marks of the drivers' children: task-internal (source) I/O and a direct I/O
// to one member.
constexpr uint32_t KX_REGION_SOURCE_IO = KX_IOC_FLAG3_TASK_INTERNAL;
constexpr uint32_t KX_REGION_DIRECT_IO = KX_IOC_FLAG3_DIRECT_COPY;

// The task IOC keeps the caller's state and callback while a driver runs.
void KX_RegionSaveCaller(KX_IOC* ioc);
// Restores them and appends the IOC to the ready queue.
void KX_RegionReturnToCaller(KX_IOC* ioc);

// Sectors of one 16 KB buffer, and the buffers a count of sectors needs.
uint32_t KX_RegionBufferSectors(const KX_CORE_LOGICAL_DEVICE* device);
uint32_t KX_RegionBufferCount(const KX_CORE_LOGICAL_DEVICE* device, uint32_t sectors);

// Chains the chunks a child needs for `buffers` entries: its embedded chunk, then the chain's
// chunks from *nextChunk on; *nextChunk moves past them. False when the chain has too few.
bool KX_RegionChainBuffers(KX_IOC* child, KX_SG_CHUNK* chain, uint32_t chainChunks,
                           uint32_t* nextChunk, uint32_t buffers);
// Points the child's data cursor at the first entry of its own chunk.
void KX_RegionResetCursor(KX_IOC* child);

// A child set up for one request of the region: parent, keys, sectors, flags and completion.
void KX_RegionSetupChild(KX_IOC* child, KX_IOC* parent, uint16_t deviceKey, uint64_t lba,
                         uint32_t flags, uint32_t flags3, uint32_t sectors);

// Fan-in of children: the parent expects `count` and is held by one extra count while the
// children are being sent, so that a child that completes during the send cannot run the
// parent's next stage early. KX_RegionSendDone drops that count.
void KX_RegionExpect(KX_IOC* parent, uint32_t count);
void KX_RegionSendDone(KX_IOC* parent);
// Completes a child without I/O through the ready queue.
void KX_RegionCompleteChild(KX_IOC* child, uint32_t status);

// Events 1056 or 1134 (device number) and 1052 (sector, low and high words).
void KX_RegionPostRowEvents(uint16_t code, const KX_CORE_LOGICAL_DEVICE* device, uint64_t sector);

// Frees the children's buffers and the children, then the arrays of the transform structure.
void KX_RegionFreeChildren(KX_TRANSFORM_STRUCT* transform, uint32_t count);

// Whether the partner's dirty-region bitmap marks any of [lba, lba + sectors): the query is
// asked with the partner carried in the IOC's cache area; the IOC's fields are kept.
bool KX_RegionPartnerRangeDirty(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* partner, uint64_t lba,
                                uint32_t sectors);

// The task's device of the IOC (its logical handle).
KX_CORE_LOGICAL_DEVICE* KX_RegionDevice(const KX_IOC* ioc);

// The array scan reads a row straight from the members, holding none of the cache tags host
// writes lock, and may then write what it read back: a host write over the row since is newer.
// KX_ScanNoteRowReads records, as the row's reads go out, the device's write count and whether
// a write in flight, a busy or dirty line or the caller's own reason (`overlapped`) covered
// [position, position + sectors). KX_ScanRowUnchanged: the reads still stand for the row's
// data (nothing covered it then, no write started since, no line newer now).
void KX_ScanNoteRowReads(KX_CORE_LOGICAL_DEVICE* device, uint64_t position, uint64_t sectors,
                         bool overlapped);
bool KX_ScanRowUnchanged(KX_CORE_LOGICAL_DEVICE* device, uint64_t position, uint64_t sectors);
