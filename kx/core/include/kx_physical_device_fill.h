// Building and refreshing physical-device records from the disk records (kind 9660, full
// form) that the hardware layer reports to the bus scan.
#pragma once

#include <cstdint>

#include "kx_physical_device.h"

constexpr uint32_t KX_DISK_REPORT_RECORD_SIZE = 256;

// Builds a fresh record from one 256-byte disk record. Every field the report does not
// carry starts at 0.
void KX_FillPhysicalDeviceRecord(KX_CORE_PHYSICAL_DEVICE* record, const uint8_t* diskRecord);
// Refreshes a held record from a freshly filled one, keeping what only the held one knows.
void KX_CopyPhysicalDeviceRecord(KX_CORE_PHYSICAL_DEVICE* held,
                                 const KX_CORE_PHYSICAL_DEVICE* fresh);
