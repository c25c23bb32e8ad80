// The cache policy's rules: the policy word a request of the core's own path and a read hit
// take, and the statistics each request counts. Inline, so that the block's path and the read
// hit pay no call for them and share one definition.
#pragma once

#include <cstdint>

#include "kx_cache_tag.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_ioc.h"
#include "kx_logical_device.h"
#include "kx_tunables.h"

// Flags3 bits of the core's own internal requests: they bypass the cache.
constexpr uint32_t KX_POLICY_INTERNAL_FLAGS3 = 0x58A00;
// The device's own policy bits a request can take.
constexpr uint32_t KX_POLICY_DEVICE_BITS = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;

// The policy word from the device's bits as KX_DeviceCachePolicy gives them: a caller that
// already holds them (the read hit) asks the hardware layer once.
__attribute__((always_inline)) inline uint32_t
KX_PolicyWordOfBits(const KX_CORE_LOGICAL_DEVICE* device, uint32_t c, uint32_t flags,
                    uint32_t flags3, uint64_t workLba)
{
    if (KX_BatteryIsOk == 0) {
        c &= ~KX_CACHE_POLICY_WRITE_BACK;
    }
    const bool parity = device->RaidClass == KX_RAID_CLASS_PARITY;
    const bool read = (flags & KX_IOC_FLAG_READ) != 0;
    const bool ordered = KX_OsServices->OrderedMemMove != 0;
    // A parity write always goes through the cache: its stripe machines and the cached write
    // keep the lines and the members in step.
    const bool parityWrite = parity && !read;
    if ((flags3 & KX_POLICY_INTERNAL_FLAGS3) != 0) {
        return KX_CACHE_POLICY_BYPASS;
    }
    if (device->State == KX_LD_STATE_NORMAL && KX_OsServices->IoPathMode != 0 &&
        (flags & KX_IOC_FLAG_READ_AHEAD) == 0 && !parityWrite && !ordered) {
        const uint32_t below = static_cast<uint32_t>(workLba) < KX_CachedStartsAt ? 1 : 0;
        if (read) {
            const bool bypass =
                KX_ReadBypass != 0 || (c & KX_CACHE_POLICY_READ_AHEAD) == 0 || below;
            return bypass ? KX_CACHE_POLICY_BYPASS : (c | KX_CACHE_POLICY_CACHED);
        }
        const bool bypass = KX_WriteBypass != 0 || (c & KX_CACHE_POLICY_WRITE_BACK) == 0 || below;
        return bypass ? KX_CACHE_POLICY_BYPASS : (c | KX_CACHE_POLICY_CACHED);
    }
    return c | KX_CACHE_POLICY_CACHED | (ordered ? KX_CACHE_POLICY_ORDERED_COPY : 0);
}

// The policy statistics one request counts.
__attribute__((always_inline)) inline void KX_CountPolicy(uint32_t policy)
{
    if ((policy & KX_CACHE_POLICY_BYPASS) != 0) {
        KX_CacheStats.BypassPolicies += 1;
    } else {
        KX_CacheStats.CachedPolicies += 1;
    }
    KX_CacheStats.WriteBackPolicies += (policy & KX_CACHE_POLICY_WRITE_BACK) != 0 ? 1 : 0;
    KX_CacheStats.ReadCachePolicies += (policy & KX_CACHE_POLICY_READ_AHEAD) != 0 ? 1 : 0;
}
