#include "host/port_driver.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/bytes.h"

namespace host {

struct PortDriver::Pending {
  Request request;
  platform::Adapter* adapter = nullptr;
  std::vector<uint8_t> storage;  // the request block, 16-byte aligned inside
  SCSI_REQUEST_BLOCK* srb = nullptr;
  uint8_t sense[255] = {};
  std::vector<uint8_t> extension_storage;
  void* extension = nullptr;
  uint64_t extension_mapping = 0;
  bool mapped = false;
  uint64_t data_mapping = 0;            // what MapPages returned for the data buffer
  bool extension_in_guest_ram = false;  // AllocateDma's, given back with FreeDma
  uint32_t busy_retries = 0;
  // Watched for its time-out (while out with the miniport): in its time-out's list of
  // deadlines, in order.
  bool watched = false;
  platform::Nanoseconds deadline = 0;
  Pending* earlier = nullptr;
  Pending* later = nullptr;
  uint64_t serial = 0;  // tells this request from a later one at the same address
  bool ex = false;
};

struct PortDriver::Enumeration {
  platform::Adapter* adapter;
  std::vector<Address> targets;
  size_t next = 0;
  Address target;
  std::vector<uint8_t> luns;
  size_t lun_index = 0;
  std::map<Address, UnitInfo> found;
  std::vector<uint8_t> buffer;
  UnitInfo unit;
};

namespace {

constexpr size_t kHeader = sizeof(STORAGE_REQUEST_BLOCK);  // 128, with room for one offset
constexpr size_t kAddressAt = kHeader;
constexpr size_t kDataAt = kHeader + 16;

std::string Text(const uint8_t* bytes, size_t n) {
  std::string s(reinterpret_cast<const char*>(bytes), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

using sim::GetBe32;

Request PowerRequest(STOR_POWER_ACTION action, STOR_DEVICE_POWER_STATE state) {
  Request r;
  r.function = SRB_FUNCTION_POWER;
  r.power_action = action;
  r.device_power = state;
  return r;
}
using sim::GetBe64;

}  // namespace

PortDriver::PortDriver(platform::Platform& platform, PortOptions options)
    : platform_(platform), options_(options) {
  platform_.SetPortHooks(this);
}

PortDriver::~PortDriver() {
  platform_.SetPortHooks(nullptr);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (Pending* p : live_) delete p;
  for (Pending* p : spare_) delete p;
}

// Request records are kept for reuse, with the room of their request blocks and extensions,
// so that a request costs no allocation of its own. A record taken again is as new; the
// serial tells it from the request it held before.
PortDriver::Pending* PortDriver::NewPending() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (spare_.empty()) return new Pending();
  Pending* p = spare_.back();
  spare_.pop_back();
  return p;
}

void PortDriver::FreePending(Pending* p) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Unwatch(p);
  if (spare_.size() >= kSpareRequests) {
    delete p;
    return;
  }
  std::vector<uint8_t> storage = std::move(p->storage);
  std::vector<uint8_t> extension_storage = std::move(p->extension_storage);
  *p = Pending();
  p->storage = std::move(storage);
  p->extension_storage = std::move(extension_storage);
  spare_.push_back(p);
}

uint64_t PortDriver::outstanding() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return outstanding_.size();
}

uint64_t PortDriver::completed() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return completed_;
}

// ---- Request blocks ----

void PortDriver::Build(Pending& p) {
  const Request& r = p.request;
  const HW_INITIALIZATION_DATA* init = platform_.InitData(p.adapter);
  p.ex = init != nullptr && (init->SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) != 0;
  uint32_t extension_size = p.adapter->config.SrbExtensionSize;
  sim::PhysicalMemory& memory = platform_.machine().memory();
  if (extension_size != 0 && p.extension == nullptr && memory.guest_ram() != nullptr) {
    // The miniport builds hardware tables in the extension after it was handed over, so a
    // bounce copy would go stale: an emulator's controller gets it in guest RAM itself.
    p.extension = memory.AllocateDma(extension_size, 4096, p.adapter->Dma32());
    p.extension_in_guest_ram = true;
    p.extension_mapping = memory.PhysicalOf(p.extension);
  } else if (extension_size != 0 && p.extension == nullptr) {
    p.extension_storage.assign(extension_size + 16, 0);
    p.extension = reinterpret_cast<void*>(
        (reinterpret_cast<uintptr_t>(p.extension_storage.data()) + 15) & ~uintptr_t(15));
    p.extension_mapping = memory.MapContiguous(p.extension, extension_size, p.adapter->Dma32());
  } else if (p.extension != nullptr) {
    std::memset(p.extension, 0, extension_size);
  }
  if (!p.ex) {
    p.storage.assign(sizeof(SCSI_REQUEST_BLOCK) + 16, 0);
    auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(
        (reinterpret_cast<uintptr_t>(p.storage.data()) + 15) & ~uintptr_t(15));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = r.function;
    srb->PathId = r.address.path;
    srb->TargetId = r.address.target;
    srb->Lun = r.address.lun;
    srb->QueueTag = static_cast<UCHAR>(next_tag_);
    srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb->CdbLength = static_cast<UCHAR>(std::min<size_t>(r.cdb.size(), 16));
    if (srb->CdbLength != 0) std::memcpy(srb->Cdb, r.cdb.data(), srb->CdbLength);
    srb->SenseInfoBufferLength = sizeof(p.sense);
    srb->SenseInfoBuffer = p.sense;
    srb->SrbFlags = r.flags | SRB_FLAGS_QUEUE_ACTION_ENABLE;
    srb->DataTransferLength = r.length;
    srb->TimeOutValue = r.timeout_s;
    srb->DataBuffer = r.data;
    srb->OriginalRequest = &p;
    srb->SrbExtension = p.extension;
    srb->NextSrb = static_cast<SCSI_REQUEST_BLOCK*>(r.abort_srb);
    p.srb = srb;
    return;
  }
  size_t data_size = sizeof(SRBEX_DATA_SCSI_CDB16);
  if (r.function == SRB_FUNCTION_POWER) data_size = sizeof(SRBEX_DATA_POWER);
  if (r.function == SRB_FUNCTION_PNP) data_size = sizeof(SRBEX_DATA_PNP);
  if (r.function == SRB_FUNCTION_EXECUTE_SCSI && r.cdb.size() > 16) {
    data_size = r.cdb.size() <= 32
                    ? sizeof(SRBEX_DATA_SCSI_CDB32)
                    : offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + ((r.cdb.size() + 7) & ~size_t(7));
  }
  size_t total = kDataAt + data_size;
  p.storage.assign(total + 16, 0);
  auto* srb = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(
      (reinterpret_cast<uintptr_t>(p.storage.data()) + 15) & ~uintptr_t(15));
  auto* base = reinterpret_cast<uint8_t*>(srb);
  srb->Length = sizeof(STORAGE_REQUEST_BLOCK_HEADER);
  srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  srb->Signature = SRB_SIGNATURE;
  srb->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
  srb->SrbLength = static_cast<ULONG>(total);
  srb->SrbFunction = r.function;
  srb->SrbFlags = r.flags | SRB_FLAGS_QUEUE_ACTION_ENABLE;
  srb->RequestTag = next_tag_;
  srb->TimeOutValue = r.timeout_s;
  srb->AddressOffset = kAddressAt;
  // An I/O control request carries no SCSI block; everything is in its data buffer.
  bool io_control = r.function == SRB_FUNCTION_IO_CONTROL;
  srb->NumSrbExData = io_control ? 0 : 1;
  srb->DataTransferLength = r.length;
  srb->DataBuffer = r.data;
  srb->OriginalRequest = &p;
  srb->MiniportContext = p.extension;
  srb->NextSrb = static_cast<STORAGE_REQUEST_BLOCK*>(r.abort_srb);
  srb->SrbExDataOffset[0] = io_control ? 0 : kDataAt;
  auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(base + kAddressAt);
  address->Type = STOR_ADDRESS_TYPE_BTL8;
  address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
  address->Path = r.address.path;
  address->Target = r.address.target;
  address->Lun = r.address.lun;
  if (io_control) {
    // Nothing more.
  } else if (r.function == SRB_FUNCTION_POWER) {
    auto* power = reinterpret_cast<SRBEX_DATA_POWER*>(base + kDataAt);
    power->Type = SrbExDataTypePower;
    power->Length = SRBEX_DATA_POWER_LENGTH;
    power->DevicePowerState = r.device_power;
    power->PowerAction = r.power_action;
  } else if (r.function == SRB_FUNCTION_PNP) {
    auto* pnp = reinterpret_cast<SRBEX_DATA_PNP*>(base + kDataAt);
    pnp->Type = SrbExDataTypePnP;
    pnp->Length = SRBEX_DATA_PNP_LENGTH;
    pnp->PnPAction = r.pnp_action;
    pnp->SrbPnPFlags = r.pnp_flags;
  } else {
    // The three CDB blocks differ only in their type, length and CDB room.
    auto put_cdb = [&](auto* cdb, SRBEXDATATYPE type, ULONG length) {
      cdb->Type = type;
      cdb->Length = length;
      cdb->CdbLength = static_cast<decltype(cdb->CdbLength)>(r.cdb.size());
      if (!r.cdb.empty()) std::memcpy(cdb->Cdb, r.cdb.data(), r.cdb.size());
      cdb->SenseInfoBuffer = p.sense;
      cdb->SenseInfoBufferLength = sizeof(p.sense);
    };
    if (r.cdb.size() <= 16) {
      put_cdb(reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(base + kDataAt), SrbExDataTypeScsiCdb16,
              SRBEX_DATA_SCSI_CDB16_LENGTH);
    } else if (r.cdb.size() <= 32) {
      put_cdb(reinterpret_cast<SRBEX_DATA_SCSI_CDB32*>(base + kDataAt), SrbExDataTypeScsiCdb32,
              SRBEX_DATA_SCSI_CDB32_LENGTH);
    } else {
      put_cdb(reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(base + kDataAt), SrbExDataTypeScsiCdbVar,
              static_cast<ULONG>(data_size - 8));
    }
  }
  p.srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(srb);
}

// ---- Submission ----

void PortDriver::Submit(platform::Adapter* adapter, Request request) {
  if (observer_) observer_(request);
  Pending* p = NewPending();
  p->request = std::move(request);
  p->adapter = adapter;
  {
    // The serial, the processor and the live set in one pass over the lock.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    p->serial = ++next_serial_;
    int processor = p->request.processor;
    if (processor < 0 && platform_.multiprocessor())
      processor = static_cast<int>(next_processor_++ % platform_.machine().processors());
    p->request.processor = processor < 0 ? 0 : processor;
    live_.insert(p);
  }
  platform_.Post([this, p] { TryStart(p); }, p->request.processor);
}

// The port's own requests (enumeration, the shutdown sequence) neither wait for a frozen
// queue nor freeze one: there is no class driver behind them to release it.
void PortDriver::SubmitOwn(platform::Adapter* adapter, Request request) {
  request.flags |= SRB_FLAGS_BYPASS_FROZEN_QUEUE | SRB_FLAGS_NO_QUEUE_FREEZE;
  Submit(adapter, std::move(request));
}

bool PortDriver::Startable(const Pending& p) const {
  const Request& r = p.request;
  platform::Adapter* a = p.adapter;
  bool control = r.function == SRB_FUNCTION_POWER || r.function == SRB_FUNCTION_PNP;
  if (control) return true;  // power and PnP requests pass paused and stopped adapters
  // An abort and a reset are for a unit that is stuck: they pass the unit's queue.
  if (r.function == SRB_FUNCTION_RESET_LOGICAL_UNIT || r.function == SRB_FUNCTION_ABORT_COMMAND)
    return !a->Paused();
  if (a->Paused() || stopped_.count(a) != 0) return false;
  auto held = held_until_.find(a);
  if (held != held_until_.end() && platform_.Now() < held->second) return false;
  if (a->DevicePaused(r.address.path, r.address.target, r.address.lun)) return false;
  uint32_t key = platform::Adapter::Key(r.address.path, r.address.target, r.address.lun);
  if ((r.flags & SRB_FLAGS_BYPASS_FROZEN_QUEUE) == 0 && frozen_.count({a, key}) != 0) return false;
  uint32_t depth = a->QueueDepth(r.address.path, r.address.target, r.address.lun);
  if (depth == 0) depth = options_.queue_depth;
  auto lowered = queue_full_depth_.find({a, key});
  if (lowered != queue_full_depth_.end()) depth = std::min(depth, lowered->second);
  auto turned_away = busy_held_.find({a, key});
  if (turned_away != busy_held_.end() && turned_away->second != &p) return false;
  auto it = unit_outstanding_.find({a, key});
  return it == unit_outstanding_.end() || it->second < depth;
}

void PortDriver::TryStart(Pending* p) {
  bool gone, queue_control;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    gone = p->adapter->removed || failed_.count(p->adapter) != 0;
    queue_control = p->request.function == SRB_FUNCTION_RELEASE_QUEUE ||
                    p->request.function == SRB_FUNCTION_FLUSH_QUEUE;
    if (!gone && !queue_control && !Startable(*p)) {
      waiting_[p->adapter].push_back(p);
      return;
    }
  }
  if (!gone && queue_control) return QueueControl(p);
  if (!gone) return Start(p);
  EndUnstarted(p, SRB_STATUS_NO_HBA);
}

// A request that never reached the miniport ends here, with `status`.
void PortDriver::EndUnstarted(Pending* p, uint8_t status) {
  ScsiResult result;
  result.srb_status = status;
  result.busy_retries = p->busy_retries;
  GiveBackMappings(*p);
  auto done = std::move(p->request.done);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    live_.erase(p);
  }
  const bool release = p->request.release_frozen;
  const Address address = p->request.address;
  platform::Adapter* adapter = p->adapter;
  FreePending(p);
  if (release) ReleaseFrozen(adapter, address, result);
  if (done) done(result);
}

void PortDriver::ReleaseFrozen(platform::Adapter* adapter, const Address& address,
                               const ScsiResult& result) {
  if ((result.srb_status & SRB_STATUS_QUEUE_FROZEN) == 0) return;
  Request release;
  release.function = SRB_FUNCTION_RELEASE_QUEUE;
  release.address = address;
  release.flags = SRB_FLAGS_NO_DATA_TRANSFER | SRB_FLAGS_BYPASS_FROZEN_QUEUE;
  Submit(adapter, std::move(release));
}

// Only this request's mappings go: another request may have the same buffer mapped.
void PortDriver::GiveBackMappings(Pending& p) {
  if (p.mapped) {
    platform_.ForgetRequestBuffer(p.srb);
    platform_.machine().memory().Unmap(p.request.data, p.data_mapping);
  }
  p.mapped = false;
  if (p.extension != nullptr && p.extension_in_guest_ram) {
    platform_.machine().memory().FreeDma(p.extension);
  } else if (p.extension != nullptr) {
    platform_.machine().memory().Unmap(p.extension, p.extension_mapping);
  }
  p.extension = nullptr;
  p.extension_in_guest_ram = false;
}

void PortDriver::Start(Pending* p) {
  Prepare(p);
  Send(p);
}

void PortDriver::ReleaseBusyHold(Pending* p) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (busy_held_.empty()) return;  // mostly: no unit has turned a request away
  uint32_t key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                        p->request.address.lun);
  auto held = busy_held_.find({p->adapter, key});
  if (held != busy_held_.end() && held->second == p) busy_held_.erase(held);
}

// QUEUE FULL: the unit holds what it held when it answered, the others outstanding there at
// that moment (this one no longer counts), and not one more; keep it to that from now on.
// Counted when the answer comes, since the others may complete before the request is finished.
// Caller holds lock_.
void PortDriver::LowerOnQueueFull(Pending& p) {
  Outcome o = OutcomeOf(p);
  if (SRB_STATUS(o.status) != SRB_STATUS_ERROR || o.scsi_status != SCSISTAT_QUEUE_FULL) return;
  uint32_t key = platform::Adapter::Key(p.request.address.path, p.request.address.target,
                                        p.request.address.lun);
  auto held = unit_outstanding_.find({p.adapter, key});
  uint32_t depth = std::max<uint32_t>(held == unit_outstanding_.end() ? 0 : held->second, 1);
  auto& lowered = queue_full_depth_[{p.adapter, key}];
  lowered = lowered == 0 ? depth : std::min(lowered, depth);
  platform_.TraceEvent("queue full, depth " + std::to_string(lowered) + " adapter " +
                       std::to_string(p.adapter->index));
}

// A SCSI request that failed with sense data freezes its unit's queue: nothing more starts
// there until the class driver, having read the sense, releases it. A request the port sends
// again after BUSY or QUEUE FULL has not failed yet, and a request may ask not to freeze.
void PortDriver::FreezeOnError(Pending& p) {
  Outcome o = OutcomeOf(p);
  if (p.request.function != SRB_FUNCTION_EXECUTE_SCSI ||
      SRB_STATUS(o.status) == SRB_STATUS_SUCCESS || (o.status & SRB_STATUS_AUTOSENSE_VALID) == 0 ||
      (p.request.flags & SRB_FLAGS_NO_QUEUE_FREEZE) != 0)
    return;
  if (o.busy && p.busy_retries < options_.busy_retry_limit) return;
  uint32_t key = platform::Adapter::Key(p.request.address.path, p.request.address.target,
                                        p.request.address.lun);
  frozen_.insert({p.adapter, key});
  p.srb->SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
  platform_.TraceEvent("queue frozen adapter " + std::to_string(p.adapter->index));
}

bool PortDriver::Frozen(const platform::Adapter* adapter, Address address) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return frozen_.count(
             {adapter, platform::Adapter::Key(address.path, address.target, address.lun)}) != 0;
}

// RELEASE_QUEUE and FLUSH_QUEUE are the port's own: they never reach the miniport. A flush
// ends what waits for the unit with REQUEST_FLUSHED before it releases the queue.
void PortDriver::QueueControl(Pending* p) {
  std::vector<Pending*> flushed;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    uint32_t key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                          p->request.address.lun);
    if (p->request.function == SRB_FUNCTION_FLUSH_QUEUE) {
      auto& waiting = waiting_[p->adapter];
      for (auto it = waiting.begin(); it != waiting.end();) {
        const Address& a = (*it)->request.address;
        if (platform::Adapter::Key(a.path, a.target, a.lun) == key) {
          flushed.push_back(*it);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    frozen_.erase({p->adapter, key});
  }
  platform::Adapter* adapter = p->adapter;  // `p` is gone once it has ended
  platform_.TraceEvent("queue released adapter " + std::to_string(adapter->index));
  for (Pending* f : flushed) EndUnstarted(f, SRB_STATUS_REQUEST_FLUSHED);
  EndUnstarted(p, SRB_STATUS_SUCCESS);
  Pump(adapter);
}

void PortDriver::Prepare(Pending* p) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ReleaseBusyHold(p);  // sent again: the unit may take the others after it
  if (p->srb == nullptr || p->busy_retries == 0) Build(*p);
  if (!p->mapped && p->request.data != nullptr && p->request.length != 0) {
    // A 32-bit adapter is handed pages it can reach, as the port's map registers would.
    p->data_mapping = platform_.machine().memory().MapPages(p->request.data, p->request.length,
                                                            p->adapter->Dma32());
    p->mapped = true;
    platform_.NoteRequestBuffer(p->srb, p->request.data, p->request.length);
  }
  // Every (re)send starts from the request as issued.
  p->srb->SrbStatus = SRB_STATUS_PENDING;
  if (p->ex) {
    reinterpret_cast<STORAGE_REQUEST_BLOCK*>(p->srb)->DataTransferLength = p->request.length;
  } else {
    p->srb->DataTransferLength = p->request.length;
    p->srb->ScsiStatus = 0;
  }
  uint32_t key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                        p->request.address.lun);
  if (p->request.timeout_s != 0) Watch(p);
  outstanding_[p->srb] = p;
  ++unit_outstanding_[{p->adapter, key}];
  ++next_tag_;
}

// Time-outs: one platform timer for the earliest deadline of all requests out, not one a
// request. Requests of one time-out are started in time order, so each list stays in order
// by appending; a request that ends takes itself out, and the timer stays armed for a deadline
// that may have gone (it then finds nothing due and arms for the next one).
void PortDriver::Watch(Pending* p) {
  Unwatch(p);
  p->deadline = platform_.Now() + uint64_t(p->request.timeout_s) * 1'000'000'000ull;
  Deadlines& list = deadlines_[p->request.timeout_s];
  Pending* after = list.last;
  while (after != nullptr && after->deadline > p->deadline) after = after->earlier;
  p->earlier = after;
  p->later = after != nullptr ? after->later : list.first;
  (p->later != nullptr ? p->later->earlier : list.last) = p;
  (after != nullptr ? after->later : list.first) = p;
  p->watched = true;
  ++watched_;
  ArmDeadlineTimer();
}

void PortDriver::Unwatch(Pending* p) {
  if (!p->watched) return;
  Deadlines& list = deadlines_[p->request.timeout_s];
  (p->earlier != nullptr ? p->earlier->later : list.first) = p->later;
  (p->later != nullptr ? p->later->earlier : list.last) = p->earlier;
  p->earlier = p->later = nullptr;
  p->watched = false;
  // Nothing left to watch: no timer stays behind to fire on an idle machine.
  if (--watched_ == 0 && deadline_timer_ != 0) {
    platform_.Cancel(deadline_timer_);
    deadline_timer_ = 0;
  }
}

void PortDriver::ArmDeadlineTimer() {
  bool any = false;
  platform::Nanoseconds earliest = 0;
  for (const auto& [timeout, list] : deadlines_) {
    if (list.first != nullptr && (!any || list.first->deadline < earliest)) {
      earliest = list.first->deadline;
      any = true;
    }
  }
  if (!any || (deadline_timer_ != 0 && deadline_timer_at_ <= earliest)) return;
  if (deadline_timer_ != 0) platform_.Cancel(deadline_timer_);
  deadline_timer_at_ = earliest;
  const platform::Nanoseconds now = platform_.Now();
  deadline_timer_ =
      platform_.ScheduleAfter(earliest > now ? earliest - now : 0, [this] { DeadlinesDue(); });
}

void PortDriver::DeadlinesDue() {
  struct Due {
    platform::Adapter* adapter;
    SCSI_REQUEST_BLOCK* srb;
    Address address;  // the request block may be gone when the escalation runs
    uint64_t serial;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    deadline_timer_ = 0;
    const platform::Nanoseconds now = platform_.Now();
    for (auto& [timeout, list] : deadlines_) {
      while (list.first != nullptr && list.first->deadline <= now) {
        Pending* p = list.first;
        due.push_back(Due{p->adapter, p->srb, p->request.address, p->serial});
        Unwatch(p);
      }
    }
    ArmDeadlineTimer();
  }
  for (const Due& d : due) {
    platform_.TraceEvent("request timed out adapter " + std::to_string(d.adapter->index));
    TimedOut(d.adapter, d.srb, d.address, d.serial, 0);
  }
}

void PortDriver::Send(Pending* p) {
  platform::Adapter* adapter = p->adapter;
  SCSI_REQUEST_BLOCK* srb = p->srb;
  uint64_t serial = p->serial;
  // Once HwBuildIo has it, the request may complete at any time (and `p` be gone).
  if (!platform_.BuildIo(adapter, srb)) return;  // completed or taken by HwBuildIo
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = outstanding_.find(srb);
    if (it == outstanding_.end() || it->second->serial != serial) {
      platform_.ReportFault("HwBuildIo completed a request and still asked for HwStartIo");
      return;
    }
  }
  platform_.StartIo(adapter, srb);
}

void PortDriver::RequestCompleted(platform::Adapter& adapter, SCSI_REQUEST_BLOCK* srb) {
  // What the driver still does after the power failed reaches no one, and a removed adapter's
  // requests have been ended by the port already.
  if (platform_.PoweredOff() || adapter.removed) return;
  Pending* p = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (failed_.count(&adapter) != 0) return;  // its requests were ended when it was failed
    auto it = outstanding_.find(srb);
    if (it == outstanding_.end() || it->second->adapter != &adapter) {
      platform_.ReportFault(
          "RequestComplete of a request that is not outstanding (completed twice?)");
      return;
    }
    p = it->second;
    outstanding_.erase(it);
    uint32_t key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                          p->request.address.lun);
    auto count = unit_outstanding_.find({p->adapter, key});
    if (count != unit_outstanding_.end() && --count->second == 0) unit_outstanding_.erase(count);
    if (srb->SrbStatus == SRB_STATUS_PENDING)
      platform_.ReportFault("request completed with SRB_STATUS_PENDING");
    Unwatch(p);
    LowerOnQueueFull(*p);
    FreezeOnError(*p);
  }
  // The port finishes completions later, outside the miniport's context.
  platform_.Post([this, p] { Finish(p); }, p->request.processor);
}

PortDriver::Outcome PortDriver::OutcomeOf(const Pending& p) {
  Outcome o;
  o.status = p.srb->SrbStatus;
  if (p.ex) {
    auto* ex = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(p.srb);
    o.transferred = ex->DataTransferLength;
    auto* block = reinterpret_cast<uint8_t*>(ex) + kDataAt;
    auto type =
        ex->NumSrbExData != 0 ? *reinterpret_cast<SRBEXDATATYPE*>(block) : SrbExDataTypeUnknown;
    if (type == SrbExDataTypeScsiCdb16 || type == SrbExDataTypeScsiCdb32 ||
        type == SrbExDataTypeScsiCdbVar) {
      o.scsi_status = block[8];
      o.sense_length = block[9];
    }
  } else {
    o.transferred = p.srb->DataTransferLength;
    o.scsi_status = p.srb->ScsiStatus;
    o.sense_length = p.srb->SenseInfoBufferLength;
  }
  o.busy = SRB_STATUS(o.status) == SRB_STATUS_BUSY ||
           (SRB_STATUS(o.status) == SRB_STATUS_ERROR &&
            (o.scsi_status == SCSISTAT_BUSY || o.scsi_status == SCSISTAT_QUEUE_FULL));
  return o;
}

void PortDriver::Finish(Pending* p) {
  Outcome outcome = OutcomeOf(*p);
  uint8_t status = outcome.status;
  uint8_t scsi_status = outcome.scsi_status, sense_length = outcome.sense_length;
  uint32_t transferred = outcome.transferred;
  bool busy = outcome.busy;
  uint32_t unit_key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                             p->request.address.lun);
  if (busy && p->busy_retries < options_.busy_retry_limit) {
    ++p->busy_retries;
    {
      // The unit takes nothing newer before the request it turned away: order is kept.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      busy_held_.emplace(std::make_pair(p->adapter, unit_key), p);
    }
    platform_.TraceEvent("busy, again adapter " + std::to_string(p->adapter->index));
    platform_.ScheduleAfter(options_.busy_retry_ns, [this, p] {
      platform_.Post([this, p] { TryStart(p); }, p->request.processor);
    });
    Pump(p->adapter);
    return;
  }
  GiveBackMappings(*p);
  ScsiResult result;
  result.srb_status = status;
  result.scsi_status = scsi_status;
  result.transferred = transferred;
  result.busy_retries = p->busy_retries;
  if (status & SRB_STATUS_AUTOSENSE_VALID)
    result.sense.assign(p->sense, p->sense + std::min<size_t>(sense_length, sizeof(p->sense)));
  platform::Adapter* adapter = p->adapter;
  auto done = std::move(p->request.done);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ReleaseBusyHold(p);
    live_.erase(p);
    ++completed_;
  }
  const bool release = p->request.release_frozen;
  const Address address = p->request.address;
  FreePending(p);
  if (release) ReleaseFrozen(adapter, address, result);
  if (done) done(result);
  Pump(adapter);
}

void PortDriver::Pump(platform::Adapter* adapter) {
  // Usually one request becomes startable while many wait for a unit at its depth: the
  // waiting list is kept in place, and a unit found closed is not asked again in this pass.
  // A later request of that unit, of the same kind, meets the same gates (nothing opens
  // during the pass; counting the ready ones only closes more), but the request a BUSY unit
  // holds back, which alone passes the unit's busy gate.
  struct Closed {
    uint32_t key;
    bool control;  // an abort or a reset
    bool bypass;   // passes a frozen queue
  };
  Closed closed[8];
  size_t closed_count = 0;
  Pending* few[8];
  std::vector<Pending*> more;
  size_t ready_count = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = waiting_.find(adapter);
    if (it == waiting_.end()) return;
    std::vector<Pending*>& waiting = it->second;
    size_t kept = 0;
    for (Pending* p : waiting) {
      const Request& r = p->request;
      const uint32_t key = platform::Adapter::Key(r.address.path, r.address.target, r.address.lun);
      const bool control =
          r.function == SRB_FUNCTION_RESET_LOGICAL_UNIT || r.function == SRB_FUNCTION_ABORT_COMMAND;
      const bool bypass = (r.flags & SRB_FLAGS_BYPASS_FROZEN_QUEUE) != 0;
      const bool power = r.function == SRB_FUNCTION_POWER || r.function == SRB_FUNCTION_PNP;
      bool known_closed = false;
      if (!power) {
        for (size_t i = 0; i < closed_count && !known_closed; ++i)
          known_closed =
              closed[i].key == key && closed[i].control == control && closed[i].bypass == bypass;
        if (known_closed) {
          auto held = busy_held_.find({adapter, key});
          known_closed = held == busy_held_.end() || held->second != p;
        }
      }
      // Counting as started keeps Startable honest for the rest of this pass.
      if (!known_closed && Startable(*p)) {
        if (ready_count < std::size(few)) {
          few[ready_count] = p;
        } else {
          more.push_back(p);
        }
        ++ready_count;
        ++unit_outstanding_[{adapter, key}];
      } else {
        if (!known_closed && !power && closed_count < std::size(closed))
          closed[closed_count++] = Closed{key, control, bypass};
        waiting[kept++] = p;
      }
    }
    waiting.resize(kept);
    for (size_t i = 0; i < ready_count; ++i) {
      const Pending* p = i < std::size(few) ? few[i] : more[i - std::size(few)];
      uint32_t key = platform::Adapter::Key(p->request.address.path, p->request.address.target,
                                            p->request.address.lun);
      --unit_outstanding_[{adapter, key}];
    }
  }
  for (size_t i = 0; i < ready_count; ++i) {
    Pending* p = i < std::size(few) ? few[i] : more[i - std::size(few)];
    platform_.Post([this, p] { TryStart(p); }, p->request.processor);
  }
}

void PortDriver::QueueStateChanged(platform::Adapter& adapter) {
  platform::Adapter* a = &adapter;
  platform_.Post([this, a] { Pump(a); }, -1);
}

void PortDriver::ResetDetected(platform::Adapter& adapter) {
  platform_.TraceEvent("port: reset detected adapter " + std::to_string(adapter.index));
  HoldAfterReset(&adapter);
}

void PortDriver::HoldAfterReset(platform::Adapter* adapter) {
  platform::Nanoseconds hold = uint64_t{adapter->config.BusResetHoldTime} * 1000;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    held_until_[adapter] = platform_.Now() + hold;
  }
  platform_.ScheduleAfter(
      hold, [this, adapter] { platform_.Post([this, adapter] { Pump(adapter); }, -1); });
}

bool PortDriver::Failed(const platform::Adapter* adapter) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return failed_.count(adapter) != 0;
}

uint32_t PortDriver::UnitDepth(const platform::Adapter* adapter, Address address) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t key = platform::Adapter::Key(address.path, address.target, address.lun);
  uint32_t depth = adapter->QueueDepth(address.path, address.target, address.lun);
  if (depth == 0) depth = options_.queue_depth;
  auto lowered = queue_full_depth_.find({adapter, key});
  return lowered == queue_full_depth_.end() ? depth : std::min(depth, lowered->second);
}

bool PortDriver::StillOut(SCSI_REQUEST_BLOCK* srb, uint64_t serial) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = outstanding_.find(srb);
  return it != outstanding_.end() && it->second->serial == serial;
}

// A request outlived its time-out. Each step gives the miniport the chance to end it; the
// last fails the adapter, which ends everything it holds.
void PortDriver::TimedOut(platform::Adapter* adapter, SCSI_REQUEST_BLOCK* srb, Address address,
                          uint64_t serial, int stage) {
  if (adapter->removed || Failed(adapter) || !StillOut(srb, serial)) return;
  std::string name = " adapter " + std::to_string(adapter->index);
  auto next = [this, adapter, srb, address, serial, stage](platform::Nanoseconds after) {
    platform_.ScheduleAfter(after, [this, adapter, srb, address, serial, stage] {
      platform_.Post([=, this] { TimedOut(adapter, srb, address, serial, stage + 1); }, -1);
    });
  };
  if (stage == 0) {
    platform_.TraceEvent("port: abort" + name);
    Request abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    abort.address = address;
    abort.abort_srb = srb;
    abort.timeout_s = 0;  // the escalation watches it
    abort.done = [](const ScsiResult&) {};
    Submit(adapter, std::move(abort));
    next(options_.abort_wait_ns);
  } else if (stage == 1) {
    platform_.TraceEvent("port: unit reset" + name);
    Request reset;
    reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
    reset.address = address;
    reset.timeout_s = 0;  // the escalation watches it
    reset.done = [](const ScsiResult&) {};
    Submit(adapter, std::move(reset));
    next(options_.lun_reset_wait_ns);
  } else if (stage == 2) {
    platform_.TraceEvent("port: bus reset" + name);
    platform_.ResetBus(adapter, address.path);
    HoldAfterReset(adapter);
    next(uint64_t{adapter->config.BusResetHoldTime} * 1000);
  } else {
    platform_.TraceEvent("port: adapter failed" + name);
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      failed_.insert(adapter);
    }
    // The port takes back what the miniport holds only once the adapter is stopped, as for a
    // removal: a request it still held could be ended here and its block reused under it.
    MarkStopped(adapter);
    platform_.AdapterControl(adapter, ScsiStopAdapter, nullptr);
    FailAll(adapter);
  }
}

void PortDriver::BusChanged(platform::Adapter& adapter, uint8_t) {
  platform::Adapter* a = &adapter;
  platform_.Post([this, a] { Enumerate(a); }, -1);
}

// ---- Enumeration ----

uint64_t PortDriver::enumerations() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return enumerations_;
}

bool PortDriver::Enumerating() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return !enumerating_.empty();
}

std::vector<UnitInfo> PortDriver::Units() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<UnitInfo> units;
  for (const auto& [key, unit] : units_) units.push_back(unit);
  return units;
}

bool PortDriver::HasUnitOfType(uint8_t device_type) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& [key, unit] : units_)
    if (unit.device_type == device_type) return true;
  return false;
}

const UnitInfo* PortDriver::FindUnit(int adapter, Address address) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = units_.find({adapter, address});
  return it == units_.end() ? nullptr : &it->second;
}

void PortDriver::Enumerate(platform::Adapter* adapter) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (adapter->removed) return;
    if (enumerating_.count(adapter) != 0) {
      enumerate_again_.insert(adapter);
      return;
    }
    enumerating_.insert(adapter);
  }
  auto e = std::make_shared<Enumeration>();
  e->adapter = adapter;
  const PORT_CONFIGURATION_INFORMATION& c = adapter->config;
  uint32_t buses = c.NumberOfBuses == 0 ? 1 : c.NumberOfBuses;
  uint32_t targets = c.MaximumNumberOfTargets == 0 ? 1 : c.MaximumNumberOfTargets;
  for (uint32_t path = 0; path < buses; ++path) {
    for (uint32_t target = 0; target < targets; ++target) {
      e->targets.push_back(Address{static_cast<uint8_t>(path), static_cast<uint8_t>(target), 0});
    }
  }
  platform_.TraceEvent("enumerate adapter " + std::to_string(adapter->index));
  EnumerateStep(e);
}

void PortDriver::EnumerateStep(std::shared_ptr<Enumeration> e) {
  if (e->next >= e->targets.size()) return EnumerationDone(e);
  e->target = e->targets[e->next++];
  // The port gives every address it probes its unit extension.
  platform_.PrepareUnit(e->adapter, e->target.path, e->target.target, 0);
  e->buffer.assign(96, 0);
  Request r;
  r.address = e->target;
  r.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
  r.flags = SRB_FLAGS_DATA_IN;
  r.data = e->buffer.data();
  r.length = static_cast<uint32_t>(e->buffer.size());
  r.done = [this, e](const ScsiResult& result) {
    if (!result.ok() || result.transferred < 5 || (e->buffer[0] >> 5) != 0) return EnumerateStep(e);
    // A target that answers: its LUNs.
    e->buffer.assign(8 + 8 * 64, 0);
    Request luns;
    luns.address = e->target;
    uint32_t n = static_cast<uint32_t>(e->buffer.size());
    luns.cdb = {SCSIOP_REPORT_LUNS, 0,          0, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16),
                uint8_t(n >> 8),    uint8_t(n), 0, 0};
    luns.flags = SRB_FLAGS_DATA_IN;
    luns.data = e->buffer.data();
    luns.length = n;
    luns.done = [this, e](const ScsiResult& result) {
      e->luns.clear();
      if (result.ok()) {
        uint32_t bytes = std::min<uint32_t>(GetBe32(e->buffer.data()),
                                            static_cast<uint32_t>(e->buffer.size()) - 8);
        for (uint32_t at = 8; at + 8 <= 8 + bytes; at += 8) e->luns.push_back(e->buffer[at + 1]);
      }
      if (e->luns.empty() || std::find(e->luns.begin(), e->luns.end(), 0) == e->luns.end()) {
        e->luns.insert(e->luns.begin(), 0);
      }
      e->lun_index = 0;
      ProbeLun(e);
    };
    SubmitOwn(e->adapter, std::move(luns));
  };
  SubmitOwn(e->adapter, std::move(r));
}

// INQUIRY, VPD serial, READ CAPACITY (10, then 16 when needed) and MODE SENSE of one LUN.
void PortDriver::ProbeLun(std::shared_ptr<Enumeration> e) {
  if (e->lun_index >= e->luns.size()) return EnumerateStep(e);
  Address address = e->target;
  address.lun = e->luns[e->lun_index++];
  platform_.PrepareUnit(e->adapter, address.path, address.target, address.lun);
  e->unit = UnitInfo{};
  e->unit.adapter = e->adapter->index;
  e->unit.address = address;
  e->buffer.assign(96, 0);
  Request r;
  r.address = address;
  r.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
  r.flags = SRB_FLAGS_DATA_IN;
  r.data = e->buffer.data();
  r.length = 96;
  r.done = [this, e](const ScsiResult& result) {
    if (!result.ok() || result.transferred < 36 || (e->buffer[0] >> 5) != 0) return ProbeLun(e);
    UnitInfo& u = e->unit;
    u.inquiry.assign(e->buffer.begin(),
                     e->buffer.begin() + std::min<size_t>(result.transferred, e->buffer.size()));
    u.device_type = e->buffer[0] & 0x1F;
    u.vendor = Text(&e->buffer[8], 8);
    u.product = Text(&e->buffer[16], 16);
    u.revision = Text(&e->buffer[32], 4);
    auto capacity = [this, e] {
      e->buffer.assign(8, 0);
      Request rc;
      rc.address = e->unit.address;
      rc.cdb = {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      rc.flags = SRB_FLAGS_DATA_IN;
      rc.data = e->buffer.data();
      rc.length = 8;
      rc.done = [this, e](const ScsiResult& result) {
        UnitInfo& u = e->unit;
        if (result.ok()) {
          u.blocks = uint64_t(GetBe32(e->buffer.data())) + 1;
          u.block_size = GetBe32(e->buffer.data() + 4);
        }
        auto mode_sense = [this, e] {
          e->buffer.assign(64, 0);
          Request ms;
          ms.address = e->unit.address;
          ms.cdb = {SCSIOP_MODE_SENSE, 0, MODE_SENSE_RETURN_ALL, 0, 64, 0};
          ms.flags = SRB_FLAGS_DATA_IN;
          ms.data = e->buffer.data();
          ms.length = 64;
          ms.done = [this, e](const ScsiResult& result) {
            if (result.ok()) {
              // Walk the pages after the header and block descriptors for the caching page.
              size_t at = 4 + e->buffer[3],
                     end = std::min<size_t>(result.transferred, e->buffer.size());
              while (at + 2 < end) {
                if ((e->buffer[at] & 0x3F) == MODE_PAGE_CACHING) {
                  e->unit.write_cache = (e->buffer[at + 2] & 0x04) != 0;
                  break;
                }
                at += 2 + e->buffer[at + 1];
              }
            }
            e->found[e->unit.address] = e->unit;
            ProbeLun(e);
          };
          SubmitOwn(e->adapter, std::move(ms));
        };
        if (!result.ok() || u.blocks != 0x100000000ull) return mode_sense();
        e->buffer.assign(32, 0);
        Request rc16;
        rc16.address = u.address;
        rc16.cdb = {SCSIOP_SERVICE_ACTION_IN16,
                    SERVICE_ACTION_READ_CAPACITY16,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    32,
                    0,
                    0};
        rc16.flags = SRB_FLAGS_DATA_IN;
        rc16.data = e->buffer.data();
        rc16.length = 32;
        rc16.done = [e, mode_sense](const ScsiResult& result) {
          if (result.ok()) {
            e->unit.blocks = GetBe64(e->buffer.data()) + 1;
            e->unit.block_size = GetBe32(e->buffer.data() + 8);
          }
          mode_sense();
        };
        SubmitOwn(e->adapter, std::move(rc16));
      };
      SubmitOwn(e->adapter, std::move(rc));
    };
    ProbeVpd(e, std::move(capacity));
  };
  SubmitOwn(e->adapter, std::move(r));
}

// The pages Windows reads of every disk: the list of pages (00h), then the unit serial number
// (80h), the device identification (83h) and the block limits (B0h) where the unit has them.
void PortDriver::ProbeVpd(std::shared_ptr<Enumeration> e, std::function<void()> then) {
  auto pages = std::make_shared<std::vector<uint8_t>>();
  // Only the request in flight owns the reader (through its completion): a request dropped
  // at shutdown frees the whole chain with it, where a reader that owned itself would leak.
  auto read = std::make_shared<std::function<void(uint8_t)>>();
  std::weak_ptr<std::function<void(uint8_t)>> weak = read;
  *read = [this, e, pages, then, weak](uint8_t page) {
    std::shared_ptr<std::function<void(uint8_t)>> self = weak.lock();
    e->buffer.assign(255, 0);
    Request r;
    r.address = e->unit.address;
    r.cdb = {SCSIOP_INQUIRY, 1, page, 0, 255, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.data = e->buffer.data();
    r.length = 255;
    r.done = [e, page, pages, then, self](const ScsiResult& result) {
      auto next = [&] {
        if (pages->empty()) return then();
        uint8_t following = pages->front();
        pages->erase(pages->begin());
        (*self)(following);
      };
      // Bound what the page says by what arrived.
      size_t got = std::min<size_t>(result.transferred, e->buffer.size());
      size_t declared = size_t{e->buffer[2]} << 8 | e->buffer[3];
      size_t length = got >= 4 ? std::min(declared, got - 4) : 0;
      const uint8_t* body = e->buffer.data() + 4;
      if (!result.ok() || got < 4 || e->buffer[1] != page) return next();
      UnitInfo& u = e->unit;
      if (page == VPD_SUPPORTED_PAGES) {
        for (size_t i = 0; i < length; ++i) {
          if (body[i] == VPD_SERIAL_NUMBER || body[i] == VPD_DEVICE_IDENTIFIERS ||
              body[i] == VPD_BLOCK_LIMITS)
            pages->push_back(body[i]);
        }
      } else if (page == VPD_SERIAL_NUMBER) {
        std::string serial = Text(body, length);
        serial.erase(0, serial.find_first_not_of(' '));
        u.serial = serial;
      } else if (page == VPD_DEVICE_IDENTIFIERS) {
        u.identifiers.assign(body, body + length);
      } else {
        u.block_limits.assign(body, body + length);
      }
      next();
    };
    SubmitOwn(e->adapter, std::move(r));
  };
  (*read)(VPD_SUPPORTED_PAGES);
}

void PortDriver::EnumerationDone(std::shared_ptr<Enumeration> e) {
  bool again = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto it = units_.begin(); it != units_.end();) {
      if (it->first.first == e->adapter->index && e->found.count(it->first.second) == 0) {
        it = units_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [address, unit] : e->found) units_[{e->adapter->index, address}] = unit;
    ++enumerations_;
    enumerating_.erase(e->adapter);
    again = enumerate_again_.erase(e->adapter) != 0;
  }
  platform_.TraceEvent("enumerated adapter " + std::to_string(e->adapter->index) + ": " +
                       std::to_string(e->found.size()) + " unit(s)");
  if (again) Enumerate(e->adapter);
}

// ---- Power and PnP ----

void PortDriver::PowerSequence(std::vector<Step> steps, std::function<void(int)> done) {
  struct State {
    std::vector<Step> steps;
    size_t next = 0;
    int failures = 0;
    std::function<void(int)> done;
  };
  auto s = std::make_shared<State>();
  s->steps = std::move(steps);
  s->done = std::move(done);
  auto run = std::make_shared<std::function<void()>>();
  *run = [s, run] {
    if (s->next >= s->steps.size()) {
      auto done = s->done;
      if (done) done(s->failures);
      *run = nullptr;  // breaks the cycle
      return;
    }
    auto step = s->steps[s->next++];
    step([s, run](bool ok) {
      if (!ok) ++s->failures;
      (*run)();
    });
  };
  (*run)();
}

PortDriver::Step PortDriver::RequestStep(platform::Adapter* adapter, Address address,
                                         Request request) {
  request.address = address;
  return [this, adapter, request](std::function<void(bool)> next) {
    Request r = request;
    r.done = [next](const ScsiResult& result) { next(result.ok()); };
    SubmitOwn(adapter, std::move(r));
  };
}

void PortDriver::MarkStopped(platform::Adapter* adapter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  stopped_.insert(adapter);
}

void PortDriver::Shutdown(std::function<void(int)> done) {
  std::vector<Step> steps;
  for (const UnitInfo& unit : Units()) {
    platform::Adapter* adapter = platform_.adapters()[unit.adapter].get();
    if (unit.device_type == DIRECT_ACCESS_DEVICE) {
      Request flush;
      flush.cdb = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      steps.push_back(RequestStep(adapter, unit.address, std::move(flush)));
      Request shutdown;
      shutdown.function = SRB_FUNCTION_SHUTDOWN;
      steps.push_back(RequestStep(adapter, unit.address, std::move(shutdown)));
    }
    steps.push_back(RequestStep(adapter, unit.address,
                                PowerRequest(StorPowerActionShutdown, StorPowerDeviceD3)));
  }
  for (auto& a : platform_.adapters()) {
    platform::Adapter* adapter = a.get();
    if (!adapter->found || adapter->removed) continue;
    steps.push_back([this, adapter](std::function<void(bool)> next) {
      platform_.Post([this, adapter, next] {
        MarkStopped(adapter);
        uint8_t buffer[sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + ScsiAdapterControlMax] = {};
        auto* list = reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(buffer);
        list->MaxControlType = ScsiAdapterControlMax;
        platform_.AdapterControl(adapter, ScsiQuerySupportedControlTypes, list);
        // The list is a variable-length tail behind the record.
        const BOOLEAN* supported = list->SupportedTypeList;
        bool ok = true;
        if (supported[ScsiStopAdapter]) {
          ok = platform_.AdapterControl(adapter, ScsiStopAdapter, nullptr) ==
               ScsiAdapterControlSuccess;
        }
        if (supported[ScsiSetBootConfig])
          platform_.AdapterControl(adapter, ScsiSetBootConfig, nullptr);
        next(ok);
      });
    });
  }
  PowerSequence(std::move(steps), std::move(done));
}

void PortDriver::Hibernate(STOR_POWER_ACTION action, std::function<void(int)> done) {
  std::vector<Step> steps;
  for (const UnitInfo& unit : Units()) {
    platform::Adapter* adapter = platform_.adapters()[unit.adapter].get();
    steps.push_back(RequestStep(adapter, unit.address, PowerRequest(action, StorPowerDeviceD3)));
  }
  for (auto& a : platform_.adapters()) {
    platform::Adapter* adapter = a.get();
    if (!adapter->found || adapter->removed) continue;
    steps.push_back([this, adapter](std::function<void(bool)> next) {
      platform_.Post([this, adapter, next] {
        MarkStopped(adapter);
        next(platform_.AdapterControl(adapter, ScsiStopAdapter, nullptr) ==
             ScsiAdapterControlSuccess);
      });
    });
  }
  PowerSequence(std::move(steps), std::move(done));
}

void PortDriver::Resume(std::function<void(int)> done) {
  std::vector<Step> steps;
  for (auto& a : platform_.adapters()) {
    platform::Adapter* adapter = a.get();
    if (!adapter->found || adapter->removed) continue;
    steps.push_back([this, adapter](std::function<void(bool)> next) {
      platform_.Post([this, adapter, next] {
        bool ok = platform_.AdapterControl(adapter, ScsiRestartAdapter, nullptr) ==
                  ScsiAdapterControlSuccess;
        {
          std::lock_guard<std::recursive_mutex> guard(lock_);
          stopped_.erase(adapter);
        }
        Pump(adapter);
        next(ok);
      });
    });
  }
  for (const UnitInfo& unit : Units()) {
    platform::Adapter* adapter = platform_.adapters()[unit.adapter].get();
    steps.push_back(
        RequestStep(adapter, unit.address, PowerRequest(StorPowerActionNone, StorPowerDeviceD0)));
  }
  PowerSequence(std::move(steps), std::move(done));
}

void PortDriver::SendPnp(platform::Adapter* adapter, STOR_PNP_ACTION action, uint32_t flags,
                         std::function<void(uint8_t)> done) {
  Request r;
  r.function = SRB_FUNCTION_PNP;
  r.pnp_action = action;
  r.pnp_flags = flags;
  r.done = [done](const ScsiResult& result) {
    if (done) done(result.srb_status);
  };
  Submit(adapter, std::move(r));
}

void PortDriver::RemoveAdapter(platform::Adapter* adapter, bool surprise,
                               std::function<void()> done) {
  SendPnp(adapter, surprise ? StorSurpriseRemoval : StorRemoveDevice, SRB_PNP_FLAGS_ADAPTER_REQUEST,
          [this, adapter, done](uint8_t) {
            platform_.Post([this, adapter, done] {
              MarkStopped(adapter);
              platform_.AdapterControl(adapter, ScsiStopAdapter, nullptr);
              platform_.RemoveAdapter(adapter);
              {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                for (auto it = units_.begin(); it != units_.end();) {
                  it = it->first.first == adapter->index ? units_.erase(it) : std::next(it);
                }
              }
              FailAll(adapter);
              if (done) done();
            });
          });
}

// The adapter is gone: requests that wait for it, and those it never completed, end with
// NO_HBA, so that no issuer waits for ever.
void PortDriver::FailAll(platform::Adapter* adapter) {
  std::vector<Pending*> waiting, outstanding;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = waiting_.find(adapter);
    if (it != waiting_.end()) {
      waiting.swap(it->second);
      waiting_.erase(it);
    }
    for (auto o = outstanding_.begin(); o != outstanding_.end();) {
      if (o->second->adapter != adapter) {
        ++o;
        continue;
      }
      Pending* p = o->second;
      Unwatch(p);
      p->srb->SrbStatus = SRB_STATUS_NO_HBA;
      outstanding.push_back(p);
      o = outstanding_.erase(o);
    }
    for (auto c = unit_outstanding_.begin(); c != unit_outstanding_.end();) {
      c = c->first.first == adapter ? unit_outstanding_.erase(c) : std::next(c);
    }
    for (auto h = busy_held_.begin(); h != busy_held_.end();) {
      h = h->first.first == adapter ? busy_held_.erase(h) : std::next(h);
    }
    for (auto f = frozen_.begin(); f != frozen_.end();) {
      f = f->first == adapter ? frozen_.erase(f) : std::next(f);
    }
  }
  for (Pending* p : waiting) platform_.Post([this, p] { TryStart(p); }, p->request.processor);
  for (Pending* p : outstanding) platform_.Post([this, p] { Finish(p); }, p->request.processor);
}

}  // namespace host
