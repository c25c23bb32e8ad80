// The core's tunables: named 32-bit variables with defaults, read and set by name through
// the management interface, and the override table the platform may apply at start-up.
#pragma once

#include <cstdint>

#include "kx_io_services.h"
#include "kx_runtime_services.h"

struct KX_TUNABLE {
    char Name[32];
    uint32_t* pVariable;
    uint32_t Zero;
};

constexpr uint32_t KX_TUNABLE_TABLE_ENTRIES = 100;
// Entries of the platform's override mask; bits 28 to 31 name no variable.
constexpr uint32_t KX_TUNABLE_OVERRIDE_ENTRIES = 32;

// The named table, terminated by an entry whose name is empty.
extern KX_TUNABLE KX_Tunables[KX_TUNABLE_TABLE_ENTRIES];
// Variable k takes TunableOverrides[k] when bit k of the mask is set; 0 for no variable.
extern uint32_t* const KX_TunableOverrideTable[KX_TUNABLE_OVERRIDE_ENTRIES];

// Applies the overrides in bit order.
void KX_ApplyTunableOverrides(uint32_t mask, const uint32_t* values);

// Named tunables. The cache's (KX_LruEntriesLimit, KX_ActiveBuffersLimitUpper and Lower,
// KX_ActiveFlushesLimit, KX_BatteryIsOk, KX_Raid5FlushLimit) are declared with the I/O
// engine's services, and KX_DoLogIos, KX_DoSmart and KX_SmartPollInterval with the
// runtime's; this table defines them all.
extern uint32_t KX_IosPerUnitLimit;
extern uint32_t KX_CachedStartsAt;
extern uint32_t KX_BuffersInProgressLimit;
extern uint32_t KX_ZeroStats;
extern uint32_t KX_Microseconds;
extern uint32_t KX_TouchedMapDelay;

// Variables of the override table.
extern uint32_t KX_SortedDirtyFlush;
extern uint32_t KX_MirrorReadBalance;
extern uint32_t KX_MirrorLoadThreshold;
extern uint32_t KX_SequentialBurstSectors;
extern uint32_t KX_SequentialBurstHoldOn;
extern uint32_t KX_ReservedPathSectorLimit;
extern uint32_t KX_MirrorStreamThreshold;
extern uint32_t KX_FlushDataDelay;
extern uint32_t KX_ReadAheadMaxRequest;
extern uint32_t KX_FlushTagsPerPass;
extern uint32_t KX_FlushIocLimit;
extern uint32_t KX_ReadAheadEnabled;
extern uint32_t KX_WriteHitThreshold1;
extern uint32_t KX_ReadHitThreshold1;
extern uint32_t KX_ReadLoadLimit1;
extern uint32_t KX_WriteLoadLimit1;
extern uint32_t KX_WriteHitThreshold2;
extern uint32_t KX_ReadHitThreshold2;
extern uint32_t KX_WriteHitLowMark;
extern uint32_t KX_WriteHitLowMark2;
extern uint32_t KX_ReadLoadLimit2;
extern uint32_t KX_WriteLoadLimit2;
extern uint32_t KX_MirrorSpanFactor;
extern uint32_t KX_SequentialWriteLoadLimit;
