// Turning the volatile write caches of a machine's SATA drives on, as a user may for array
// members, for the tests of what a power failure keeps from drive caches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/computer.h"
#include "host/mgmt_client.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"

namespace kxsys {

// Every drive's write cache on through the configuration unit (the setting is kept with the
// configuration, so the boots after a crash turn the caches on again); `drives` SATA drives, 8
// to a controller named sata0, sata1 and so on. "" when every drive has its cache on, else what
// went wrong.
inline std::string MemberCachesOn(host::Computer& pc, uint32_t drives) {
  host::MgmtClient client(pc);
  host::MgmtConfig config;
  std::string error;
  if (!client.Open(&error) || !client.ReadConfig(&config, &error)) return error;
  for (const host::MgmtDisk& d : config.disks) {
    if (!client.PhysicalDeviceCommand(KX_PD_CMD_WRITE_CACHE_ON, d).ok())
      return "write cache on: " + client.last_error();
  }
  for (uint32_t d = 0; d < drives; ++d) {
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(pc.Device("sata" + std::to_string(d / 8)));
    auto drive =
        hba != nullptr ? std::dynamic_pointer_cast<sim::SataDisk>(hba->Drive(d % 8)) : nullptr;
    if (drive == nullptr || !drive->WriteCacheEnabled())
      return "drive " + std::to_string(d) + " has its cache off";
  }
  return "";
}

}  // namespace kxsys
