// What the device model uses of core components that have no header of their own yet: the
// configuration's start-up and hold-back switches, and the controller and auxiliary records
// the bus scan keeps. Each owner takes its declarations over into its own header when it
// lands, and deletes them here.
#pragma once

#include <cstdint>

#include "kx_config_format.h"
#include "kx_init.h"
#include "kx_ioc.h"
#include "kx_os_services.h"

// The platform record (KX_OsServices) and the init-done flag (KX_InitDone) come with start-up.

// Configuration: 1 once the start-up configuration is up; 1 while configuration writes are
// held back.
extern uint32_t KX_ConfigStarted;
extern uint32_t KX_ConfigUpdatePending;
// Bus scan: controller records (at most 67) and auxiliary records (at most 12) kept from the
// last scan.
extern uint32_t KX_ControllerRecordCount;
extern uint32_t KX_AuxRecordCount;
// The records themselves, as the configuration packet carries them.
extern KX_CONFIG_CONTROLLER_RECORD KX_ControllerRecords[KX_CONFIG_MAX_CONTROLLER_RECORDS];
extern KX_CONFIG_AUX_RECORD KX_AuxRecords[KX_CONFIG_MAX_AUX_RECORDS];
// I/O engine: the active-IOC list of requests in progress (head, linked through pTrackNext),
// and the queue of blocks waiting for a free cache tag (linked through pTagWaitNext).
extern KX_IOC* KX_ActiveIocHead;
extern KX_IOC* KX_pTagWaitingQueueHead;
extern KX_IOC* KX_pTagWaitingQueueTail;
