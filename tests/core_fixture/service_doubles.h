// Test doubles for the services the core runtime calls that no component defines yet, with the
// few knobs tests turn. One plain definition per missing symbol lives in service_doubles.cpp;
// when the real definition lands in kx_core the linker reports the double twice, and the double
// (with its knobs) goes.
#pragma once

#include <cstdint>
#include <vector>

#include "kx_cache_tag.h"
#include "kx_ioc.h"

namespace kxtest {

struct ServiceDoubles {
    // KX_CacheFlushNeeded answers this; KX_FlushDirtyTags and KX_FlushCacheTag are counted.
    uint32_t cacheFlushNeeded = 0;
    uint32_t flushDirtyTagsCalls = 0;
    std::vector<KX_IOC*> flushCacheTagCalls;
    // The stage entries admission counts by, each run recorded.
    std::vector<KX_IOC*> genericIoSplitRuns;
    std::vector<KX_IOC*> startPhysicalIoRuns;
    std::vector<KX_IOC*> cacheFlushRegionRuns;
    std::vector<KX_IOC*> cacheDiscardRuns;
    // KX_ErrorInjectionPoint: the FORCE_WRITE_HOLE_EXIT row, armed count and device filter.
    uint32_t injectionArmed = 0;
    uint16_t injectionDevice = 0xFFFF;
    uint32_t injectionChecks = 0;
    // Miniport pauses: every call, as (kind, argument); kinds below.
    struct PauseCall {
        enum Kind { PauseAdapter, ResumeAdapter, PauseUnit, ResumeUnit } kind;
        uint32_t argument;
    };
    std::vector<PauseCall> pauseCalls;
    // NVMe buffer pool (a plain stack) and the large-list pool.
    std::vector<uint64_t> nvmeBuffers;
    uint32_t nvmeBufferPopFailAfter = UINT32_MAX; // pops that succeed before the pool "runs dry"
    uint32_t freeNvmeCoreIocAnyCalls = 0;
    uint32_t issueBufferWaitDpcCalls = 0;
    std::vector<KX_LARGE_SG_LIST*> nvmeLargeLists;
    uint32_t nvmeLargeListError = 0; // a pop of an empty list reports this platform code
    // KX_SignalAlarm: every call, as (kind, level).
    struct AlarmCall {
        uint32_t kind;
        uint32_t level;
    };
    std::vector<AlarmCall> alarms;
};

extern ServiceDoubles doubles;

// Puts every double and knob back to its start value.
void ResetServiceDoubles();

// The clean LRU as the doubles keep it: a tag added here is the newest; KX_TakeLruTail takes
// the oldest, KX_MoveTagToGhostLru puts it on the ghost list.
void AddTagToCleanLruForTest(KX_CACHE_TAG* tag);

} // namespace kxtest
