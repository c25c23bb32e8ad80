// The machine settings file: what a simulated machine is made of. One statement per line;
// '#' starts a comment; fields are separated by blanks (values hold no blanks); sizes take
// K, M, G and T suffixes (powers of 1024) and numbers may be written in hex (0x...).
//
//   processors <n>                      simulated processors (default 1)
//   multiprocessor on|off               one thread per processor (default off: deterministic)
//   numa_nodes <n>                      processors split evenly over the nodes
//   seed <n>                            seed of the run (device latencies, ...)
//   nv_dir <dir>                        NV memory files and the firmware variable store
//   controller <name> <type> [key=value ...]   a PCI function made by the device type <type>
//   drive <controller> [key=value ...]  a drive of that controller (type=, image=, size=, sector=, ...)
//   registry <value-name> dword <n> | string <text> | binary <hex> [adapter=<controller>]
//   firmware <name> <guid> <attributes> <hex bytes>   initial value of a firmware variable
//   find_order <controller> ...         order in which adapters are offered to the miniport
//   option <key> <value>                uncached_limit, pool_limit, msi_message_limit,
//                                       nv_uncached_extension, echo_log, busy_retry_us,
//                                       busy_retry_limit, queue_depth
// Relative paths are relative to the settings file's folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/machine_glue.h"

namespace host {

struct DriveSpec {
  std::map<std::string, std::string> params;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
  }
};

struct ControllerSpec {
  std::string name;
  std::string type;
  std::map<std::string, std::string> params;
  std::vector<DriveSpec> drives;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
  }
};

struct RegistrySpec {
  std::string adapter;  // controller name; empty: the driver's parameters
  std::string name;
  platform::RegistryValue value;
};

struct FirmwareSpec {
  std::u16string name;
  GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> value;
};

struct PortOptions {
  uint64_t busy_retry_ns = 1'000'000;  // a BUSY request is sent again after this
  uint32_t busy_retry_limit = 5000;    // then it completes BUSY to its issuer
  uint32_t queue_depth = 16;           // per unit, until the miniport sets one
};

struct MachineSettings {
  uint32_t processors = 1;
  uint64_t seed = 1;
  std::string base_dir = ".";
  std::vector<ControllerSpec> controllers;
  std::vector<RegistrySpec> registry;
  std::vector<FirmwareSpec> firmware;
  std::vector<std::string> find_order;
  platform::Options platform;
  PortOptions port;

  ControllerSpec* Controller(const std::string& name);
  std::string Path(const std::string& relative) const;  // resolved against base_dir
};

// Parses settings text; on failure `error` names the line and the fault.
bool ParseSettings(const std::string& text, const std::string& base_dir, MachineSettings* settings, std::string* error);
bool LoadSettings(const std::string& path, MachineSettings* settings, std::string* error);
// "512", "0x200", "64K", "1T"; false on anything else.
bool ParseNumber(const std::string& text, uint64_t* value);
bool ParseGuid(const std::string& text, GUID* guid);

}  // namespace host
