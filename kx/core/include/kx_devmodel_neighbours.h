// What the device model uses of core components that have no header of their own yet: the
// configuration's start-up and hold-back switches, and the controller and auxiliary records
// the bus scan keeps. Each owner takes its declarations over into its own header when it
// lands, and deletes them here.
#pragma once

#include <cstdint>

#include "kx_config_discovery.h"
#include "kx_init.h"
#include "kx_ioc.h"
#include "kx_os_services.h"

// The platform record (KX_OsServices) and the init-done flag (KX_InitDone) come with start-up.

// Configuration: 1 while configuration writes are held back. (The start-up switch and the
// bus scan's record counts come with kx_config_discovery.h.)
extern uint32_t KX_ConfigUpdatePending;
// I/O engine: the active-IOC list of requests in progress (head, linked through pTrackNext),
// and the queue of blocks waiting for a free cache tag (linked through pTagWaitNext).
extern KX_IOC* KX_ActiveIocHead;
extern KX_IOC* KX_pTagWaitingQueueHead;
extern KX_IOC* KX_pTagWaitingQueueTail;
