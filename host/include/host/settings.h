// The machine settings file: what a simulated machine is made of. One statement per line;
// '#' starts a comment; fields are separated by blanks, and a value in double quotes may hold
// blanks and '#'; sizes take K, M, G and T suffixes (powers of 1024) and numbers may be written
// in hex (0x...); suffixes may be written in either case. Switches are on or off; times are in nanoseconds.
//
//   processors <n>                      simulated processors (default 1)
//   multiprocessor on|off               one thread per processor (default off: deterministic)
//   turns <seed>                        multiprocessor, the processors taking turns in the
//                                       schedule the seed draws (deterministic again)
//   numa_nodes <n>                      processors split evenly over the nodes
//   seed <n>                            seed of the run (device latencies, ...)
//   nv_dir <dir>                        NV memory files and the firmware variable store
//   controller <name> <type> [key=value ...]   a PCI function made by the device type <type>
//   drive <controller> [key=value ...]  a drive of that controller
//   registry <value-name> dword <n> | string <text> | binary <hex> [adapter=<controller>]
//   firmware <name> <guid> <attributes> <hex bytes>   initial value of a firmware variable
//   find_order <controller> ...         order in which adapters are offered to the miniport
//   hot_add <controller> ...            not offered at boot: Computer::HotAdd offers them while
//                                       the machine runs, as a controller plugged in later
//   array <level> <controller>:<port> ...  [member_size=<bytes>]
//                                       an array (raid0, raid1, raid10 or volume) that the
//                                       tools write onto the drives' images when they create
//                                       them; the machine itself ignores it
//   option <key> <value>                uncached_limit, pool_limit, msi_message_limit,
//                                       nv_uncached_extension, echo_log, busy_retry_us,
//                                       busy_retry_limit, queue_depth
//   option nv_uncached_extension on     the adapters' uncached extensions are battery-backed
//                                       memory, kept in NV files of nv_dir across crashes.
//                                       Off by default, as on a machine without such memory:
//                                       the driver then writes write-back arrays through,
//                                       acknowledging nothing from a cache a crash would empty
// Relative paths are relative to the settings file's folder.
//
// Drive stores (every drive type): image=<file> is a raw image, created sparse at size= when
// missing (and grown to size= when smaller); without image=, the drive lives in memory of
// size= bytes. A size must be a whole number of the drive's sectors.
//
// controller <name> ahci: an AHCI HBA.
//   vendor=0x8086 device=0xA356 subsystem_vendor=0x8086 subsystem=0x7270 class=0x010601
//   revision=0x10      PCI identity
//   ports=6            ports (1..32); ports_implemented=<mask> instead of the first `ports`
//   slots=32           command slots (1..32)
//   ncq=on addressing64=on ahci_only=off staggered_spin_up=off enclosure_management=on
//   speed=3            fastest interface generation (1..3)
//   link_up_delay=10000
// drive <ahci> [type=sata]: a SATA disk.
//   port=<n>           default: the lowest implemented port without a drive
//   sector=512         logical sector size, 512 or 4096; physical_sector=4096 over 512 is 512e
//   model= serial= firmware=   IDENTIFY strings (40, 20 and 8 characters at most); the serial
//                      defaults to one derived from the controller's name and the port
//   ncq=32             queue depth (0 = no NCQ, else 1..32)
//   write_cache=on     enabled at power-on (supported always)
//   trim=off smart=on rpm=7200 (1 = solid state) generation=3 (1..3) wwn=<n>
//   latency=0 sector_latency=0 ready_delay=0   per command, per sector moved, spin-up
// drive <ahci> type=atapi: an optical drive over a disc image of 2048-byte sectors; without
// image= and size= the tray is empty.
//   port= model= serial= firmware=             as for a disk
//   vendor= product= revision=                 INQUIRY strings (8, 16 and 4 characters at most)
//   profile=dvd        dvd, cd or an MMC profile number
//   generation=1 latency=0 ready_delay=0
//
// backend=model|qemu (every controller type): our own device model (the default), or QEMU's
// (Debian's qemu-system-x86; $KX_QEMU names another program) over its test protocol. QEMU's
// controllers answer in real time, so a machine with one runs on the wall clock and is not
// repeatable. Their PCI ids show as the type's defaults (vendor= device= subsystem_vendor=
// subsystem= override); guest_ram_mib=512 sizes the memory they reach (the
// first such controller's setting holds for the machine). Their drives need
// image=; an AHCI controller holds SATA disks on ports 0 to 5 without gaps (port= model=
// serial=), an NVMe controller namespaces (sector=); read_errors= and write_errors= list the
// drive's blocks (comma-separated) whose reads or writes the emulator fails (its blkdebug
// driver: the AHCI controller answers ABRT, the NVMe one an error status), errors_once=on
// fails each access once only; the other keys are the model's only.
//
// controller <name> nvme: an NVMe controller; each of its drive lines is the next namespace
// (namespace id 1, 2, ...).
//   vendor=0x7A78 device=0x0001 subsystem_vendor=0x7A78 subsystem=0x0001 version=0x00010400
//   model= serial= firmware=   Identify strings (40, 20 and 8 characters at most); the serial
//                      defaults to one derived from the controller's name
//   queue_entries=1024 largest queue (2..65536); io_queues=64 (1..65535); vectors=65 MSI-X
//                      table size (1..2048); doorbell_stride=0 (CAP.DSTRD, 0..8)
//   mdts=5             largest transfer 2^mdts pages (0 = no limit)
//   timeout=20         CAP.TO in 500 ms units (1..255)
//   write_cache=on     a volatile write cache
//   controller_id=1 firmware_slots=2 (1..7)
//   ready_delay=1000000 shutdown_delay=1000000
//   latency=<ns>       read, write and flush; read_latency= write_latency= flush_latency=
//                      admin_latency= one by one
// drive <nvme> [type=namespace]: a namespace.
//   sector=512         block size, 512 or 4096
//   metadata=0         metadata bytes per block; extended_metadata=on puts them after each block
//   active=on          off leaves the namespace id allocated but inactive (no store)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/machine_glue.h"

namespace host {

struct DriveSpec {
  std::map<std::string, std::string> params;
  uint32_t line = 0;  // of the settings file, for messages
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
  uint32_t line = 0;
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
  // A request that outlives its time-out: it is aborted; if it is still out this much later
  // the unit is reset; if it is still out `lun_reset_wait_ns` after that the bus is reset; if
  // it is still out after the bus reset hold time the adapter is failed and everything it
  // holds ends.
  uint64_t abort_wait_ns = 5'000'000'000;
  uint64_t lun_reset_wait_ns = 5'000'000'000;
};

// An array statement: what the tools write onto fresh images.
struct ArraySetting {
  std::string level;                                      // raid0, raid1, raid10, volume
  std::vector<std::pair<std::string, uint32_t>> members;  // controller and port, in order
  uint64_t member_bytes = 0;  // data of each member; 0: the tool's choice
  uint32_t line = 0;
};

struct MachineSettings {
  uint32_t processors = 1;
  uint64_t seed = 1;
  std::string base_dir = ".";
  std::vector<ControllerSpec> controllers;
  std::vector<RegistrySpec> registry;
  std::vector<FirmwareSpec> firmware;
  std::vector<std::string> find_order;
  std::vector<std::string> hot_add;
  std::vector<ArraySetting> arrays;
  platform::Options platform;
  PortOptions port;
  // Set while BuildDevices checks the whole machine before it creates anything: drive stores
  // then stand in memory, and no image file is created or grown.
  bool check_only = false;

  ControllerSpec* Controller(const std::string& name);
  std::string Path(const std::string& relative) const;  // resolved against base_dir
};

// Parses settings text; on failure `error` names the line and the fault.
bool ParseSettings(const std::string& text, const std::string& base_dir, MachineSettings* settings,
                   std::string* error);
// Relative paths resolve against `base_dir` when it is given, else against the file's folder.
// Refuses a path that is not a regular file.
bool LoadSettings(const std::string& path, MachineSettings* settings, std::string* error,
                  const std::string& base_dir = "");
// "on", "off" (also 1/0, true/false); false on anything else.
bool ParseOnOff(const std::string& text, bool* value);
// "512", "0x200", "64K", "1t"; false on anything else (a sign, blanks, an overflow).
bool ParseNumber(const std::string& text, uint64_t* value);
bool ParseGuid(const std::string& text, GUID* guid);

}  // namespace host
