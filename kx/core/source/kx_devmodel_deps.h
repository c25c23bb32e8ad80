// Provisional declarations of what the device model uses from other components, until
// their headers land.
#pragma once

#include <cstdint>

#include "kx_os_services.h"

// Gives the device model the shared globals and the event, comparison and allocation calls it
// links against, naming the logical device without its layout because only pointers to it are
// passed.
struct KX_CORE_LOGICAL_DEVICE;

extern KX_OS_SERVICES* KX_OsServices;
extern uint32_t KX_InitDone;
extern uint32_t KX_ConfigStarted;
extern uint32_t KX_ConfigUpdatePending;

// While KX_OsServices is null, only the code and a0 to a2 are kept, in the early-event ring.
void KX_PostEvent(uint32_t alarmLevel, uint16_t code, uint32_t a0, uint32_t a1, uint32_t a2,
                  uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7);
void KX_LogEventToRing(uint16_t code, uint32_t a0, uint32_t a1, uint32_t a2);
uint32_t KX_CompareLogicalDevices(KX_CORE_LOGICAL_DEVICE* a, KX_CORE_LOGICAL_DEVICE* b);
constexpr uint32_t KX_LD_COMPARE_SAME = 0x8807EE;
constexpr uint32_t KX_LD_COMPARE_MEMBER_ID = 0x8807F3;
bool KX_IsNvmeArray(uint32_t handle);
uint64_t KX_MinRemainingInElements(KX_CORE_LOGICAL_DEVICE* device, uint64_t position,
                                   uint32_t* count);
void* KX_MALLOC(uint32_t size);
void KX_FREE(void* pointer);
