// The Windows side of a miniport: what Storport's port driver does around it. It builds
// request blocks (the extended form, or the old one when the miniport declares only that),
// sends them through HwBuildIo and HwStartIo while the adapter and the unit accept requests,
// sends BUSY requests again, completes on RequestComplete, enumerates the units of an adapter
// (REPORT LUNS, INQUIRY, its VPD pages 00h, 80h, 83h and B0h, READ CAPACITY, MODE SENSE) at
// start and after BusChangeDetected, and
// sends power, shutdown and PnP requests. A request that times out escalates: a unit reset,
// then a bus reset, then the adapter is failed, so that no request stays out for ever. After
// a reset (the port's or one the miniport reports) nothing new starts for the bus reset hold
// time; QUEUE FULL lowers the unit's queue depth to what it held; a request a unit answered
// BUSY is sent to it again before anything newer. A SCSI request that fails with autosense
// freezes its unit's queue until the class driver sends RELEASE_QUEUE (or FLUSH_QUEUE);
// requests flagged SRB_FLAGS_BYPASS_FROZEN_QUEUE, and the port's own, pass a frozen queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/machine_glue.h"

namespace host {

struct ScsiResult {
  uint8_t srb_status = 0;  // as completed, with the autosense and frozen bits
  uint8_t scsi_status = 0;
  uint32_t transferred = 0;  // DataTransferLength at completion
  std::vector<uint8_t> sense;
  uint32_t busy_retries = 0;
  bool ok() const { return SRB_STATUS(srb_status) == SRB_STATUS_SUCCESS; }
};

struct Address {
  uint8_t path = 0, target = 0, lun = 0;
  bool operator<(const Address& o) const {
    return path != o.path ? path < o.path : target != o.target ? target < o.target : lun < o.lun;
  }
  bool operator==(const Address& o) const {
    return path == o.path && target == o.target && lun == o.lun;
  }
};

struct Request {
  uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
  Address address;
  std::vector<uint8_t> cdb;
  uint32_t flags = SRB_FLAGS_NO_DATA_TRANSFER;  // SRB_FLAGS_DATA_IN / DATA_OUT
  uint8_t* data = nullptr;                      // stays the caller's until `done` runs
  uint32_t length = 0;
  uint32_t timeout_s = 30;
  int processor = -1;  // multi-processor mode: where to send it (-1: round robin)
  // SRB_FUNCTION_POWER and SRB_FUNCTION_PNP.
  STOR_POWER_ACTION power_action = StorPowerActionNone;
  STOR_DEVICE_POWER_STATE device_power = StorPowerDeviceUnspecified;
  STOR_PNP_ACTION pnp_action = StorStartDevice;
  uint32_t pnp_flags = 0;  // SRB_PNP_FLAGS_ADAPTER_REQUEST
  // SRB_FUNCTION_ABORT_COMMAND: the request block to abort (its NextSrb).
  void* abort_srb = nullptr;
  // The class driver's rule: a failure that froze the unit's queue has had its sense read, so
  // the port releases the queue before `done` hears of it (and before any retry it sends).
  bool release_frozen = false;
  std::function<void(const ScsiResult&)> done;
};

// What enumeration learnt of one unit.
struct UnitInfo {
  int adapter = 0;
  Address address;
  uint8_t device_type = 0;
  std::vector<uint8_t> inquiry;                   // standard data as returned
  std::string vendor, product, revision, serial;  // serial: VPD page 80h
  std::vector<uint8_t> identifiers;               // VPD page 83h: its designation descriptors
  std::vector<uint8_t> block_limits;              // VPD page B0h after its header
  uint64_t blocks = 0;
  uint32_t block_size = 0;
  bool write_cache = false;
};

class PortDriver : public platform::PortHooks {
 public:
  PortDriver(platform::Platform& platform, PortOptions options);
  ~PortDriver() override;

  // Queues a request to the adapter; `done` runs once, on a processor, when it completes.
  void Submit(platform::Adapter* adapter, Request request);
  // Sees every request as it is submitted, the port's own too (the fuzz seed writer).
  void ObserveSubmissions(std::function<void(const Request&)> observer) {
    observer_ = std::move(observer);
  }

  // Enumerates the adapter's units now (and again after every bus change it reports).
  void Enumerate(platform::Adapter* adapter);
  uint64_t enumerations() const;  // completed so far, over all adapters
  bool Enumerating() const;
  std::vector<UnitInfo> Units() const;
  bool HasUnitOfType(uint8_t device_type) const;  // cheap enough for a wait's predicate
  const UnitInfo* FindUnit(int adapter, Address address) const;

  // Power and PnP: each runs its requests in order and calls `done` with the count that failed.
  void Shutdown(std::function<void(int failures)> done);
  void Hibernate(STOR_POWER_ACTION action, std::function<void(int failures)> done);
  void Resume(std::function<void(int failures)> done);
  // Adapter-level PnP request; `done` gets the SRB status.
  void SendPnp(platform::Adapter* adapter, STOR_PNP_ACTION action, uint32_t flags,
               std::function<void(uint8_t)> done);
  // Takes an adapter away (surprise or orderly): PnP request, stop, removal.
  void RemoveAdapter(platform::Adapter* adapter, bool surprise, std::function<void()> done);

  uint64_t outstanding() const;
  uint64_t completed() const;
  // Failed after a time-out that no reset ended: its requests end with SRB_STATUS_NO_HBA.
  bool Failed(const platform::Adapter* adapter) const;
  // The depth the port keeps a unit to (the miniport's, lowered by QUEUE FULL).
  uint32_t UnitDepth(const platform::Adapter* adapter, Address address) const;
  // A SCSI request that failed with sense data froze the unit's queue (its status carries
  // SRB_STATUS_QUEUE_FROZEN); only SRB_FUNCTION_RELEASE_QUEUE or FLUSH_QUEUE thaws it.
  bool Frozen(const platform::Adapter* adapter, Address address) const;

  // platform::PortHooks
  void RequestCompleted(platform::Adapter& adapter, SCSI_REQUEST_BLOCK* srb) override;
  void BusChanged(platform::Adapter& adapter, uint8_t path) override;
  void ResetDetected(platform::Adapter& adapter) override;
  void QueueStateChanged(platform::Adapter& adapter) override;

 private:
  struct Pending;
  struct Enumeration;
  void Build(Pending& p);
  void TryStart(Pending* p);
  void Start(Pending* p);
  void Prepare(Pending* p);
  void Send(Pending* p);
  void Finish(Pending* p);
  // What the miniport left in a completed request block, in either form.
  struct Outcome {
    uint8_t status = 0, scsi_status = 0, sense_length = 0;
    uint32_t transferred = 0;
    bool busy = false;  // BUSY or QUEUE FULL: the port sends it again
  };
  static Outcome OutcomeOf(const Pending& p);
  void LowerOnQueueFull(Pending& p);
  void FreezeOnError(Pending& p);
  void QueueControl(Pending* p);
  void EndUnstarted(Pending* p, uint8_t status);
  void SubmitOwn(platform::Adapter* adapter, Request request);
  void Pump(platform::Adapter* adapter);
  bool Startable(const Pending& p) const;
  void EnumerateStep(std::shared_ptr<Enumeration> e);
  void EnumerationDone(std::shared_ptr<Enumeration> e);
  void ProbeLun(std::shared_ptr<Enumeration> e);
  void ProbeVpd(std::shared_ptr<Enumeration> e, std::function<void()> then);
  // One step of a power sequence: it calls `next` once, with whether it succeeded.
  using Step = std::function<void(std::function<void(bool)>)>;
  void PowerSequence(std::vector<Step> steps, std::function<void(int)> done);
  Step RequestStep(platform::Adapter* adapter, Address address, Request request);
  // Nothing more is started on the adapter until it is restarted.
  void MarkStopped(platform::Adapter* adapter);
  void FailAll(platform::Adapter* adapter);
  // Time-out escalation of the request `serial`: the next step after `stage`.
  void TimedOut(platform::Adapter* adapter, SCSI_REQUEST_BLOCK* srb, Address address,
                uint64_t serial, int stage);
  bool StillOut(SCSI_REQUEST_BLOCK* srb, uint64_t serial) const;
  // Nothing new starts on the adapter until the bus reset hold time has passed.
  void HoldAfterReset(platform::Adapter* adapter);
  void GiveBackMappings(Pending& p);
  Pending* NewPending();
  void FreePending(Pending* p);
  // Under lock_: a request out with the miniport is watched for its time-out until it ends.
  void Watch(Pending* p);
  void Unwatch(Pending* p);
  void ArmDeadlineTimer();
  void DeadlinesDue();
  void ReleaseBusyHold(Pending* p);
  void ReleaseFrozen(platform::Adapter* adapter, const Address& address, const ScsiResult& result);

  platform::Platform& platform_;
  PortOptions options_;
  mutable std::recursive_mutex lock_;
  std::set<Pending*> live_;  // every request not yet finished, wherever it waits
  static constexpr size_t kSpareRequests = 256;
  std::vector<Pending*> spare_;  // finished records kept for the next requests
  std::map<SCSI_REQUEST_BLOCK*, Pending*> outstanding_;
  std::map<platform::Adapter*, std::vector<Pending*>> waiting_;
  std::map<std::pair<platform::Adapter*, uint32_t>, uint32_t> unit_outstanding_;
  std::map<std::pair<int, Address>, UnitInfo> units_;
  std::set<platform::Adapter*> enumerating_, enumerate_again_;
  std::set<platform::Adapter*> stopped_;
  std::set<const platform::Adapter*> failed_;
  std::map<platform::Adapter*, platform::Nanoseconds> held_until_;
  std::map<std::pair<const platform::Adapter*, uint32_t>, uint32_t> queue_full_depth_;
  // A unit that answered BUSY: the request it turned away, sent again before anything newer.
  std::map<std::pair<platform::Adapter*, uint32_t>, Pending*> busy_held_;
  std::set<std::pair<const platform::Adapter*, uint32_t>> frozen_;
  // Requests watched for their time-outs, a list by time-out in seconds, earliest first.
  struct Deadlines {
    Pending* first = nullptr;
    Pending* last = nullptr;
  };
  std::map<uint32_t, Deadlines> deadlines_;
  uint64_t watched_ = 0;
  uint64_t deadline_timer_ = 0;  // the platform timer for the earliest deadline, or 0
  platform::Nanoseconds deadline_timer_at_ = 0;
  uint64_t enumerations_ = 0;
  uint64_t completed_ = 0;
  uint32_t next_processor_ = 0;
  uint32_t next_tag_ = 1;
  uint64_t next_serial_ = 0;
  std::function<void(const Request&)> observer_;
};

}  // namespace host
