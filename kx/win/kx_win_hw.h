// What the miniport layer calls in the hardware layer.
#pragma once

#include <cstdint>

#include "cmn/kx_hw_cmn.h"
#include "kx_hw_services.h"
#include "kx_win.h"

// The AHCI family's registration (driver entry) and its logical-unit reset event.
void KX_HW_ICH6_Register(KX_HW_CONTROLLER_FAMILY* family);
void KX_LogEvent1166(uint32_t driveSlot);
extern uint32_t KX_HW_ICH6_SlotsPerPort;
