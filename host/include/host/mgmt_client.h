// The management client: what a management application does to talk to kx. It opens the
// configuration unit (the processor device the global adapter presents) through the host's
// unit object and speaks the management protocol over it:
//   - a write command is one WRITE of a packet: the 32-byte header (command, channel id,
//     generation, host flags, interface version 2.1) and the command's parameters from byte 32;
//   - a read code is stored under a fresh channel id (a READ of LBA 0 hands one out, write
//     command 1 registers the read command under it) and runs once when that id is read;
//   - the generation rule: every packet carries the configuration generation the client holds;
//     a command refused as stale (38) makes the client learn the current one and send it once
//     more;
//   - the core's status of a failed command is not in the SCSI completion (which only says
//     that it failed): the client reads it from the status ring by the packet's generation.
// Replies are decoded into plain records (arrays, disks, spares, tasks, events, statistics)
// that the kx tool prints as readable text or as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/computer.h"

namespace host {

// One exchange: the core's status number (1 is success; 0 when the SCSI transfer itself failed
// and no status could be read) and, for reads, the reply.
struct MgmtReply {
  uint32_t status = 0;
  uint8_t srb_status = 0;
  std::vector<uint8_t> data;
  bool ok() const { return status == 1; }
};

struct MgmtDisk {
  uint64_t id = 0;
  uint16_t handle = 0, route = 0;
  uint64_t sectors = 0;
  uint32_t sector_size = 512;
  uint32_t type = 0;   // the core's disk type (member, spare, legacy, ...)
  uint32_t state = 0;  // the core's disk state
  bool global_spare = false;
  uint64_t largest_free_sectors = 0, total_free_sectors = 0;
  std::string model, serial, firmware;
  std::string serial_field;  // the drive's 20 serial characters, untrimmed, as reported
  // Where the disk is, as the driver's events name it: its controller and port numbers.
  uint32_t controller = 0, port = 0;
  uint32_t disk_flags = 0;  // the disk-flags word: the metadata's half low, the drive's high
  std::string TypeName() const;
};

struct MgmtMember {
  uint64_t disk_id = 0;
  uint16_t disk_handle = 0, disk_route = 0;
  uint64_t start = 0, sectors = 0;  // the member's data extent on its disk
  uint32_t flags = 0;               // element state word
};

struct MgmtArray {
  uint64_t id = 0;
  uint16_t handle = 0;
  uint32_t level = 0;  // the core's level code
  uint32_t state = 0;
  uint64_t sectors = 0;
  uint32_t sector_size = 512;
  uint32_t spans = 0, members_per_span = 0;
  uint32_t cache_policy = 0, options = 0, priority = 0;
  uint32_t task_kind = 0, task_status = 0, progress = 0;
  std::string label;
  std::vector<MgmtMember> members;
  std::vector<uint64_t> spare_ids;  // dedicated spares
  // While a task runs, the record of the array's transform partner (the array as the task
  // leaves it), which follows the array's own in the configuration.
  std::shared_ptr<MgmtArray> partner;
  std::string LevelName() const;
  std::string StateName() const;
  bool HasTask() const { return task_kind != 0; }
  std::string TaskName() const;        // "rebuild", "create", ...
  std::string TaskStatusName() const;  // "running", "paused", ...
  // The task's progress in percent (progress counts in 1/100000).
  double Percent() const { return progress / 1000.0; }
};

struct MgmtConfig {
  uint64_t generation = 0;
  std::vector<MgmtDisk> disks;
  std::vector<MgmtArray> arrays;
  // Disks that are spares: global ones, and each array's dedicated ones.
  std::vector<const MgmtDisk*> Spares() const;
  const MgmtArray* FindArray(uint64_t id) const;
  const MgmtDisk* FindDisk(uint64_t id) const;
};

struct MgmtEvent {
  uint32_t sequence = 0;
  uint16_t code = 0;
  uint32_t arguments[8] = {};
};

// The statistics reply, the fields an administrator reads; `raw` holds all 660 bytes.
struct MgmtStatistics {
  std::string version, controller;
  uint64_t generation = 0;
  uint64_t host_sectors = 0, bus_sectors = 0;
  uint32_t host_in_flight = 0, host_peak = 0, host_total = 0;
  uint32_t bus_in_flight = 0, bus_peak = 0, bus_total = 0;
  uint32_t free_iocs = 0, free_buffers = 0, pool_free_bytes = 0;
  std::vector<uint8_t> raw;
};

class MgmtClient {
 public:
  // The configuration unit of the computer's units; Open finds it.
  explicit MgmtClient(Computer& computer);
  bool Open(std::string* error = nullptr);
  bool is_open() const { return unit_ != nullptr; }

  // The generation the client puts into its packets; Refresh learns the current one.
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t generation) { generation_ = generation; }
  bool RefreshGeneration();

  // Write command `command`, parameters from byte 32 of the packet. A stale generation is
  // learnt and the command sent once more.
  MgmtReply Command(uint32_t command, const std::vector<uint8_t>& parameters = {},
                    uint32_t host_flags = 0);
  // Read code `code`, its parameters from byte 4 of the stored read command, a reply of
  // `reply_bytes` (a whole number of 512-byte sectors is read).
  MgmtReply Read(uint32_t code, const std::vector<uint8_t>& parameters, uint32_t reply_bytes);
  // The status ring's entry of a generation (read code 0x1016).
  uint32_t CommandStatus(uint64_t generation);

  // The protocol's steps one by one, for tests of the protocol itself. WritePacket sends the
  // packet as ceil(size / 512) sectors; the status is the ring's when the write failed.
  MgmtReply WritePacket(const std::vector<uint8_t>& packet, uint64_t ring_generation);
  MgmtReply ReadSectors(uint64_t lba, uint32_t sectors);
  // A fresh channel id (a read of LBA 0), 0 when the read failed.
  uint32_t NewChannel();
  // A packet header for a command with this client's generation.
  std::vector<uint8_t> Header(uint32_t command, uint32_t channel = 0,
                              uint32_t host_flags = 0) const;

  // What an administrator asks for.
  // The configuration now, or as an older generation committed it (read back from the ring of
  // the disk the driver took its configuration from).
  bool ReadConfig(MgmtConfig* config, std::string* error = nullptr, uint32_t generation = 0);
  // The largest array a create request (its parameters and member ids, as write command 2
  // carries them) could make of the free space now; nothing is created.
  bool QueryCreateSize(const std::vector<uint8_t>& create_parameters, uint32_t members,
                       uint64_t* size_mib, std::string* error = nullptr);
  bool ReadEvents(uint32_t from_sequence, std::vector<MgmtEvent>* events,
                  uint32_t* next_sequence = nullptr, std::string* error = nullptr);
  bool ReadStatistics(MgmtStatistics* statistics, bool reset = false, std::string* error = nullptr);
  // Sends a drive firmware image to `disk` (command 50): 4096-byte frames, each a packet of
  // its own, the last carrying the CRC-32 of the whole image, after which the driver downloads
  // it to the drive. An empty image, one that is not whole 512-byte blocks or one larger than
  // the driver's 3 MiB staging buffer is refused here, before any frame is sent (status 0).
  MgmtReply DownloadDriveFirmware(const MgmtDisk& disk, const std::vector<uint8_t>& image);
  // A physical-device request (write command 29, with its sub-code, such as locate or write cache
  // on) for the one disk.
  MgmtReply PhysicalDeviceCommand(uint32_t sub_code, const MgmtDisk& disk);

  // The last exchange's failure, as text.
  const std::string& last_error() const { return last_error_; }

 private:
  MgmtReply Fail(const std::string& why);
  Computer& computer_;
  std::shared_ptr<Unit> unit_;
  uint64_t generation_ = 0;
  std::string last_error_;
};

// Plain text and JSON renderings the kx tool prints.
std::string FormatArrays(const MgmtConfig& config, bool json);
std::string FormatDisks(const MgmtConfig& config, bool json);
std::string FormatSpares(const MgmtConfig& config, bool json);
std::string FormatTasks(const MgmtConfig& config, bool json);
// Events in words: each event's sequence, code, meaning and named arguments (array, disk as
// controller:port, LBA, ...); codes the driver's tables do not hold keep their bare arguments.
std::string FormatEvents(const std::vector<MgmtEvent>& events, bool json);
// The meaning of an event and its arguments by name; false for a code the tables lack.
bool DescribeEvent(const MgmtEvent& event, std::string* meaning,
                   std::vector<std::pair<std::string, std::string>>* named);
std::string FormatStatistics(const MgmtStatistics& statistics, bool json);
// The text of a core status number ("success", "wrong generation", ...).
std::string StatusText(uint32_t status);

}  // namespace host
