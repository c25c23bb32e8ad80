// A simulated machine with its miniport: built from settings, booted, driven, crashed and
// booted again (a warm restart keeps the disk images and the NV files).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/devices.h"
#include "host/driver_image.h"
#include "host/port_driver.h"
#include "host/settings.h"
#include "platform/machine_glue.h"
#include "sim/machine.h"

namespace host {

using platform::Nanoseconds;

class Computer;

// A SCSI unit as Windows sees it: block reads and writes (split by the adapter's maximum
// transfer length), UNMAP, flush and raw CDBs. Each call runs the machine until it completes.
// Like the class driver, all but raw CDBs are sent again after a UNIT ATTENTION, and after
// a NOT READY of a unit becoming ready (a second later), a few times; a failure that froze the
// unit's queue is followed by RELEASE_QUEUE.
class Unit {
 public:
  Unit(Computer& computer, UnitInfo info) : computer_(computer), info_(std::move(info)) {}
  const UnitInfo& info() const { return info_; }
  ScsiResult Read(uint64_t lba, uint32_t blocks, void* buffer);
  ScsiResult Write(uint64_t lba, uint32_t blocks, const void* buffer);
  // (LBA, block count) ranges, in one UNMAP parameter list.
  ScsiResult Unmap(const std::vector<std::pair<uint64_t, uint32_t>>& ranges);
  ScsiResult Flush();
  ScsiResult Raw(const std::vector<uint8_t>& cdb, uint32_t flags, void* buffer, uint32_t length);
  // Asynchronous form: `request.address` is set to the unit's.
  void Submit(Request request);
  // An asynchronous read or write, in requests of the adapter's largest transfer sent out
  // together; `done` runs once, on a processor, after the last has ended, with the first
  // failure or success. No class-driver retries: a failure is the caller's to retry.
  void StartTransfer(bool write, uint64_t lba, uint32_t blocks, uint8_t* buffer,
                     std::function<void(const ScsiResult&)> done);
  // The blocks of one request of a transfer: the adapter's largest transfer.
  uint32_t BlocksPerRequest() const;

 private:
  ScsiResult Transfer(bool write, uint64_t lba, uint32_t blocks, uint8_t* buffer);
  Request TransferRequest(bool write, uint64_t lba, uint32_t n, uint8_t* buffer) const;
  ScsiResult Run(Request request);
  ScsiResult RunOnce(Request request);
  Computer& computer_;
  UnitInfo info_;
};

class Computer {
 public:
  // Registers the standard device types (RegisterStandardDevices) for the settings to use.
  Computer(MachineSettings settings, std::shared_ptr<DriverImage> driver);
  ~Computer();

  // Builds the machine, loads the driver, offers it the adapters (HwFindAdapter, HwInitialize,
  // passive initialisation, one adapter after the other) and enumerates their units.
  bool Boot(std::string* error = nullptr);
  // Offers a controller the settings hold back (hot_add) as one plugged in now: HwFindAdapter,
  // HwInitialize and passive initialisation, then its units enumerated. False with `error`
  // when it is no such controller, is offered already, or the miniport does not take it.
  bool HotAdd(const std::string& controller, std::string* error = nullptr);
  // Power fails now: nothing more runs; disks and NV files keep what they hold.
  void Crash();
  // Orderly shutdown (flush, shutdown and power requests, adapters stopped), then off.
  bool Shutdown();
  bool running() const { return platform_ != nullptr; }

  sim::Machine& machine() { return *machine_; }
  platform::Platform& platform() { return *platform_; }
  PortDriver& port() { return *port_; }
  const MachineSettings& settings() const { return settings_; }
  std::shared_ptr<sim::PciFunction> Device(const std::string& controller) const;
  platform::Adapter* AdapterOf(const std::string& controller) const;

  std::vector<std::shared_ptr<Unit>> Units();
  std::shared_ptr<Unit> FindUnit(Address address, int adapter = -1);

  void RunFor(Nanoseconds duration);
  bool RunUntil(const std::function<bool()>& done, Nanoseconds timeout);

  // An I/O control request to the miniport of `adapter`, as a management application sends
  // one: SRB_IO_CONTROL with `signature` (8 bytes at most), `code` and `*data` after it. On
  // return `*data` holds what the miniport left there (no more than it said in Length) and
  // `*return_code` its ReturnCode.
  ScsiResult IoControl(platform::Adapter* adapter, const std::string& signature, uint32_t code,
                       std::vector<uint8_t>* data, uint32_t* return_code = nullptr,
                       uint32_t timeout_s = 30);

 private:
  void TearDown();
  bool Offer(const std::string& name, bool* taken, std::string* why);
  static Nanoseconds UptimeAtStart(uint64_t seed, uint64_t boot);
  uint64_t NextBootNumber();
  MachineSettings settings_;
  std::shared_ptr<DriverImage> driver_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<PortDriver> port_;
  std::map<std::string, std::shared_ptr<sim::PciFunction>> devices_;
  std::map<std::string, platform::Adapter*> adapters_;
  std::vector<std::string> slot_order_;
  uint64_t boots_ = 0;
};

}  // namespace host
