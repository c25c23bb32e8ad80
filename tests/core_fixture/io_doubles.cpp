// Plain definitions of the services the I/O path needs of components not built yet.
#include "io_doubles.h"

#include "kx_init_services.h"
#include "kx_io_neighbours.h"
#include "kx_task_services.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "kx_cache_tag.h"
#include "kx_config_services.h"
#include "kx_devmodel_neighbours.h"
#include "kx_io_engine.h"
#include "kx_io_inject.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_miniport_services.h"
#include "kx_runtime.h"
#include "kx_task_services.h"

namespace kxtest {

// Keeps the record that I/O tests read and returns the I/O engine's globals to a known start state
// between tests. ResetServiceDoubles runs ResetIoDoubles before its own stores, so one call resets
// both sets. HeldTags reads the cache tags' owners directly, and ExchangeCoreStopped swaps the
// stopped flag defined further down.
IoDoubles ioDoubles;

void ResetIoDoubles()
{
    // These are plain stores: blocks still linked on a queue are dropped, neither completed nor
    // freed, so a test must finish its I/O before the reset.
    ioDoubles = IoDoubles{};
    // The I/O engine's own state, which no core start-up resets in a unit test.
    KX_IoStats = KX_IO_STATISTICS{};
    KX_GenericStats = KX_GENERIC_IO_STATISTICS{};
    KX_HoldQueueHead = nullptr;
    KX_HoldQueueTail = nullptr;
    KX_RestartIoc = nullptr;
    KX_ThrottleIoc = nullptr;
    KX_SplitWaitHead = nullptr;
    KX_SplitWaitTail = nullptr;
    KX_GenericStartHead = nullptr;
    KX_GenericStartTail = nullptr;
    KX_InFlightParentHead = nullptr;
    KX_InFlightParentTail = nullptr;
    KX_ActiveIocHead = nullptr;
    KX_ActiveIocCount = 0;
    KX_MirrorNextMember = 0;
    // Starts at 1, unlike the zeroed state around it.
    KX_DeferredFlushSwitch = 1;
    KX_SeqWriteSectors = 0;
    KX_MemberFailurePosted = 0;
    KX_MemberFailurePause = 0;
    std::fill(std::begin(KX_MirrorLastLba), std::end(KX_MirrorLastLba), 0u);
    std::fill(std::begin(KX_ErrorCommitPending), std::end(KX_ErrorCommitPending), uint16_t{0});
    // Empties every route, so routes have to be registered after a reset, not before it.
    std::fill(std::begin(KX_RouteTable), std::end(KX_RouteTable), KX_ROUTE_ENTRY{});
    KX_InjectionPoints = KX_ERROR_INJECTION_TABLE{};
    KX_InjectionBbr = KX_ERROR_INJECTION_TABLE{};
    KX_InjectionMem = KX_ERROR_INJECTION_TABLE{};
    KX_CoreStopped = 0;
    KX_HostShutdownSeen = 0;
    KX_DataRatesIoc = nullptr;
    KX_ReadBypass = 0;
    KX_WriteBypass = 0;
    KX_ReadLoadProduct = 0;
    KX_HousekeepingSeconds = 0;
    KX_DataMemoryReducedEvents = 0;
    KX_NvmeRecoveryActive = 0;
    KX_DataMemoryShrunk = 0;
}

// Counts the tags whose Owner is set. The null check sits in the loop condition, so the answer is
// 0 while no tag array exists.
uint32_t HeldTags()
{
    uint32_t held = 0;
    for (uint32_t k = 0; KX_CacheTagArray != nullptr && k < KX_CacheTagTotal; ++k) {
        held += KX_CacheTagArray[k].Owner != nullptr ? 1 : 0;
    }
    return held;
}

// A plain read followed by a write, not an atomic exchange. Passing the returned value back in
// restores the earlier state.
uint32_t ExchangeCoreStopped(uint32_t stopped)
{
    const uint32_t was = KX_CoreStopped;
    KX_CoreStopped = stopped;
    return was;
}

} // namespace kxtest

using kxtest::ioDoubles;

uint32_t KX_CoreStopped;
uint8_t KX_HostShutdownSeen;
volatile uint32_t KX_NvmeRecoveryActive;
// The miniport's mark; the core tests run without the miniport.
uint32_t KX_DataMemoryShrunk;

// ---------------------------------------------------------------------------------------
// Background tasks
