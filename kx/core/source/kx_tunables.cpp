// The tunables table and the platform's override table.
#include "kx_tunables.h"

#include "kx_cache_tag.h"

// Holds the engine's tunable values and two tables of pointers to them, one with names for the
// management reply and one by position for platform overrides. KX_ApplyTunableOverrides writes
// through the second table straight into the variables. Since the tables hold addresses, a reader
// of the named table finds the new value at once where a variable is in both, as
// KX_ActiveFlushesLimit, KX_DoSmart and KX_SmartPollInterval are.
uint32_t KX_IosPerUnitLimit = 500000;
// Variables without an initializer have static storage and so start at 0.
uint32_t KX_CachedStartsAt;
uint32_t KX_BuffersInProgressLimit;
uint32_t KX_ZeroStats;
uint32_t KX_Microseconds;
uint32_t KX_TouchedMapDelay = 500;
uint32_t KX_LruEntriesLimit;
uint32_t KX_ActiveBuffersLimitUpper;
uint32_t KX_ActiveBuffersLimitLower;
uint32_t KX_ActiveFlushesLimit = 30;
uint32_t KX_BatteryIsOk;
uint32_t KX_DoLogIos;
uint32_t KX_DoSmart = 1;
uint32_t KX_SmartPollInterval = 288;

// The variables from here to KX_SequentialWriteLoadLimit are in the override table but not in the
// named one.
uint32_t KX_SortedDirtyFlush = 0;
uint32_t KX_MirrorReadBalance = 1;
uint32_t KX_MirrorLoadThreshold = 1024;
uint32_t KX_SequentialBurstSectors = 8192;
uint32_t KX_SequentialBurstHoldOn = 1;
uint32_t KX_ReservedPathSectorLimit = 4096;
uint32_t KX_MirrorStreamThreshold = 1;
uint32_t KX_FlushDataDelay = 100;
uint32_t KX_ReadAheadMaxRequest = 8192;
uint32_t KX_FlushTagsPerPass = 10;
uint32_t KX_FlushIocLimit = 50;
uint32_t KX_Raid5FlushLimit = 64;
uint32_t KX_ReadAheadEnabled = 1;
uint32_t KX_WriteHitThreshold1 = 96;
uint32_t KX_ReadHitThreshold1 = 96;
uint32_t KX_ReadLoadLimit1 = 128;
uint32_t KX_WriteLoadLimit1 = 1024;
uint32_t KX_WriteHitThreshold2 = 96;
uint32_t KX_ReadHitThreshold2 = 96;
uint32_t KX_WriteHitLowMark = 12;
uint32_t KX_WriteHitLowMark2 = 12;
uint32_t KX_ReadLoadLimit2 = 256;
uint32_t KX_WriteLoadLimit2 = 256;
uint32_t KX_MirrorSpanFactor = 8192;
uint32_t KX_SequentialWriteLoadLimit = 128;

// The management reply sends the entries in this order, the cache's live LRU counts among
// them.
KX_TUNABLE KX_Tunables[KX_TUNABLE_TABLE_ENTRIES] = {
    {"KX_IosPerUnitLimit", &KX_IosPerUnitLimit, 0},
    {"KX_CachedStartsAt", &KX_CachedStartsAt, 0},
    {"KX_BuffersInProgressLimit", &KX_BuffersInProgressLimit, 0},
    {"KX_ZeroStats", &KX_ZeroStats, 0},
    {"KX_Microseconds", &KX_Microseconds, 0},
    {"KX_TouchedMapDelay", &KX_TouchedMapDelay, 0},
    {"KX_LruEntriesLimit", &KX_LruEntriesLimit, 0},
    {"KX_ActiveBuffersLimitUpper", &KX_ActiveBuffersLimitUpper, 0},
    {"KX_ActiveBuffersLimitLower", &KX_ActiveBuffersLimitLower, 0},
    {"KX_ActiveFlushesLimit", &KX_ActiveFlushesLimit, 0},
    {"KX_GhostLru.Entries", &KX_GhostLru.Entries, 0},
    {"KX_CleanLru.Entries", &KX_CleanLru.Entries, 0},
    {"KX_BatteryIsOk", &KX_BatteryIsOk, 0},
    {"KX_DoLogIos", &KX_DoLogIos, 0},
    {"KX_DoSmart", &KX_DoSmart, 0},
    {"KX_SmartPollInterval", &KX_SmartPollInterval, 0},
};

// A slot's position is its bit in the mask and its index in the values, so moving or inserting an
// entry would send overrides to the wrong variables. The pointers are const, the variables behind
// them are not.
uint32_t* const KX_TunableOverrideTable[KX_TUNABLE_OVERRIDE_ENTRIES] = {
    &KX_SortedDirtyFlush,
    &KX_MirrorReadBalance,
    &KX_MirrorLoadThreshold,
    &KX_SequentialBurstSectors,
    &KX_SequentialBurstHoldOn,
    &KX_ReservedPathSectorLimit,
    &KX_MirrorStreamThreshold,
    &KX_FlushDataDelay,
    &KX_ReadAheadMaxRequest,
    &KX_FlushTagsPerPass,
    &KX_FlushIocLimit,
    &KX_Raid5FlushLimit,
    &KX_ActiveFlushesLimit,
    &KX_ReadAheadEnabled,
    &KX_WriteHitThreshold1,
    &KX_ReadHitThreshold1,
    &KX_ReadLoadLimit1,
    &KX_WriteLoadLimit1,
    &KX_WriteHitThreshold2,
    &KX_ReadHitThreshold2,
    &KX_WriteHitLowMark,
    &KX_WriteHitLowMark2,
    &KX_ReadLoadLimit2,
    &KX_WriteLoadLimit2,
    &KX_MirrorSpanFactor,
    &KX_SequentialWriteLoadLimit,
    &KX_DoSmart,
    &KX_SmartPollInterval,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The values are indexed by bit number, not packed: mask 0x84 sets KX_MirrorLoadThreshold from
// values[2] and KX_FlushDataDelay from values[7]. The array must therefore reach the highest set
// bit that has a variable. Variables with a clear bit keep their value, and a 0 under a set bit is
// stored like any other.
void KX_ApplyTunableOverrides(uint32_t mask, const uint32_t* values)
{
    for (uint32_t k = 0; k < KX_TUNABLE_OVERRIDE_ENTRIES; k++) {
        // A set bit for a null slot is ignored. The shift needs k below 32, so the table cannot
        // outgrow the mask.
        if ((mask & (1u << k)) != 0 && KX_TunableOverrideTable[k] != nullptr) {
            *KX_TunableOverrideTable[k] = values[k];
        }
    }
}
