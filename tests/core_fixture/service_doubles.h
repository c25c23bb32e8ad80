// Test doubles for the services the core runtime and start-up call that no component defines
// yet, with the few knobs tests turn (the device side is in device_doubles.h). One plain definition per missing symbol lives in service_doubles.cpp;
// when the real definition lands in kx_core the linker reports the double twice, and the double
// (with its knobs) goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kx_cache_tag.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_ioc.h"
#include "kx_status.h"

namespace kxtest {

// The processor number the NVMe pools are told on this thread (the platform's current-processor
// call): threads standing for processors set their own; threads that leave it share 0.
inline thread_local uint32_t currentProcessor = 0;

struct ServiceDoubles {
    // Miniport pauses: every call, as (kind, argument); kinds below.
    struct PauseCall {
        enum Kind { PauseAdapter, ResumeAdapter, PauseUnit, ResumeUnit } kind;
        uint32_t argument;
    };
    std::vector<PauseCall> pauseCalls;
    // The large-list pool (a plain stack); the platform's NVMe list pops answer
    // nvmeListPopError when it is not 0.
    uint32_t issueBufferWaitDpcCalls = 0;
    std::vector<KX_LARGE_SG_LIST*> nvmeLargeLists;
    uint32_t nvmeLargeListError = 0; // a pop of an empty list reports this platform code
    uint32_t nvmeListPopError = 0;
    uint32_t nvmeListPopsLeft = UINT32_MAX; // pops that succeed before the error is answered
    // Runs once, outside the list, when the error is answered (another processor's work
    // between a failed pop and what the caller does next).
    std::function<void()> nvmeListPopErrorHook;
    // Issues of the ready-queue and fast-callback DPCs (the test drains the hand-over lists).
    uint32_t readyQueueDpcs = 0;
    uint32_t fastCallbackDpcs = 0;
    // The processor the core runs on, and how many the machine numbers (the parity engines'
    // scratch has a slot for each). Read from any thread; set only between jobs.
    uint32_t processorIndex = 0;
    uint32_t processorIndexCount = 2;
    // The platform's list-head initialisations answer these codes.
    uint32_t nvmeIocSlistStatus = 0;
    uint32_t nvmeBufferSlistStatus = 0;

    // The neighbours of the configuration's start-up, rescan and shutdown: every call in
    // order, by name (":handle" for the per-device ones), and what they answer.
    std::vector<std::string> calls;
    bool anyTaskRunning = false; // KX_AnyTaskRunning
    // Task shutdowns are kept here to be completed by the test instead of ending at once.
    bool holdTaskShutdowns = false;
    std::vector<KX_IOC*> heldTaskShutdowns;
    // The periodic touched-map task's block (kept, as the task keeps it).
    KX_IOC* periodicTaskIoc = nullptr;
    // The first data buffer the transform start was given (its packet or query reply), as
    // it came; a non-empty answer is written over its start, as a size query answers.
    std::vector<uint8_t> transformPacket;
    std::vector<uint8_t> transformAnswer;
    uint32_t interruptLockDepth = 0;
    // The descriptors handed to the owners of the persistent log regions.
    std::vector<KX_LOG_REGION_DESCRIPTOR> ioLogInits;
    std::vector<KX_LOG_REGION_DESCRIPTOR> taskLogInits;
    std::vector<KX_LOG_REGION_DESCRIPTOR> regionCInits;
    // Teardown of a logical device's bitmap and transform structure.
    uint32_t freedBitmaps = 0;
    uint32_t freedTransforms = 0;
    // The late-adapter chain's stages.
    uint32_t rescans = 0;
    // Blocks handed to the core's I/O entry.
    // Unit refreshes the miniport layer was asked for.
    uint32_t refreshUnitsCalls = 0;
};

extern ServiceDoubles doubles;

// Puts every double and knob back to its start value.
void ResetServiceDoubles();

} // namespace kxtest
