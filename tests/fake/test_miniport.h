// A tiny Storport miniport for the fake disk: one unit (0/0/0), INQUIRY, REPORT LUNS, READ
// CAPACITY, MODE SENSE, READ and WRITE through the device's descriptor list, completion in a
// DPC issued by the interrupt routine, and a boot record in NV memory.
#pragma once

#include "storport.h"

// A READ or WRITE the unit took and has not yet sent to the device.
struct TM_COMMAND {
  PSCSI_REQUEST_BLOCK srb;
  ULONG64 lba;
  ULONG blocks;
  UCHAR* data;
  ULONG length;
  BOOLEAN write;
};
constexpr ULONG TM_QUEUE_MAX = 16;

struct TM_EXTENSION {
  volatile ULONG* registers;
  UCHAR* list;  // descriptor list in the uncached extension
  ULONG64 list_physical;
  PSCSI_REQUEST_BLOCK current;
  ULONG result;
  ULONG msix;
  STOR_DPC completion_dpc;
  ULONG interrupts;
  ULONG completions;
  // Commands waiting behind `current` (TM_STATE::queue_limit), oldest first; under the
  // interrupt lock.
  TM_COMMAND waiting[TM_QUEUE_MAX];
  ULONG waiting_count;
};

// Boot record kept in the NV area "testminiport".
struct TM_NV_RECORD {
  ULONG magic;  // TM_NV_MAGIC once written
  ULONG boots;
  ULONG64 last_written_lba;
};
constexpr ULONG TM_NV_MAGIC = 0x4E564D54;

// Knobs and counters of the test miniport (reset by TmReset).
struct TM_STATE {
  ULONG busy_answers;     // READ/WRITE answered BUSY this many more times
  ULONG starts;           // HwStartIo calls
  ULONG legacy_requests;  // requests that came in the old layout
  TM_NV_RECORD* nv;
  void (*before_completion)();  // called by the completion DPC before it completes a request
  ULONG dump_buffer_request;    // RequestedDumpBufferSize that HwFindAdapter sets
  ULONG buildio_misuse;         // HwBuildIo completes this many requests and still returns TRUE
  PVOID dump_data_seen;         // MiniportDumpData and DumpRegion as HwFindAdapter found them
  MEMORY_REGION dump_region_seen;
  // Lock rules. HwInitialize takes the interrupt lock; TmTimer takes the StartIo lock; the
  // completion DPC takes its DPC lock a second time. Each is a recursive acquire on Windows.
  BOOLEAN initialize_takes_interrupt_lock;
  BOOLEAN timer_takes_startio_lock;
  BOOLEAN dpc_takes_its_lock_twice;
  // HwStartIo spins (and stalls) this many milliseconds of real time; `in_startio` is 1
  // meanwhile, and
  // TmTimer counts the runs that found it so (read and written with __atomic builtins).
  ULONG startio_spin_ms;
  LONG in_startio;
  LONG timer_calls;
  LONG timer_beside_startio;
  // HwFindAdapter declares 64-bit addressing (else the port treats the adapter as 32-bit).
  BOOLEAN dma64;
  // HwResetBus ends the command in the device with SRB_STATUS_BUS_RESET and reports the reset.
  BOOLEAN reset_ends_command;
  // An abort of the command in the device ends it with SRB_STATUS_ABORTED (else the abort
  // fails); `aborts` counts the abort requests.
  BOOLEAN abort_ends_command;
  ULONG aborts;
  ULONG queue_full_answers;  // READ/WRITE answered QUEUE FULL this many more times
  ULONG bus_resets;          // HwResetBus calls
  ULONG stops;               // ScsiStopAdapter calls
  // READ/WRITE answered CHECK CONDITION with this sense (key, ASC, ASCQ) this many more times.
  ULONG sense_answers;
  UCHAR sense_key, sense_asc, sense_ascq;
  // The unit holds up to this many READ/WRITE requests (one in the device, the others waiting
  // for it, at most TM_QUEUE_MAX) and answers QUEUE FULL to one more; 0: one at a time, and a
  // second is answered BUSY. `most_held` is the most it held at once, `queue_full_sent` the
  // QUEUE FULL answers it gave for being full.
  ULONG queue_limit;
  ULONG most_held;
  ULONG queue_full_sent;
  // The highest physical address the port gave for a request's data (end of the piece).
  ULONG64 highest_data_address;
};
extern TM_STATE g_tm;

extern "C" ULONG NTAPI TmDriverEntry(PVOID driver_object, PVOID registry_path);
// Same driver, declaring only the old request layout.
extern "C" ULONG NTAPI TmDriverEntryLegacy(PVOID driver_object, PVOID registry_path);
void TmReset();
// A HwTimer routine for the tests to arm (see the lock rules above).
VOID NTAPI TmTimer(PVOID device_extension);
