/*
 * Builds, runs and takes down a simulated computer whose disks are driven by a loaded miniport,
 * and sends SCSI requests to its units. Boot stacks machine, devices, platform and port driver,
 * then loads the driver and offers it the controllers; TearDown removes these layers with the
 * users of a layer going before the layer itself. A Unit turns reads, writes and other commands
 * into requests for the port driver. Blocking calls submit a request with a callback and run the
 * machine until that callback has set a flag or the time limit passes, so they need a booted
 * computer.
 */
#include "host/computer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host/scsi_seeds.h"
#include "sim/bytes.h"

namespace host {

namespace {
constexpr Nanoseconds kRequestTimeout =
    120'000'000'000ull;  // virtual time a synchronous call may take
// The class driver's retries of a unit that reports a unit attention or that it is becoming
// ready, and how long it waits before it asks one that is becoming ready again.
constexpr uint32_t kClassRetries = 8;
// One second: with eight retries, a unit that stays in the process of becoming ready is waited for
// during 8 seconds before its answer is passed on.
constexpr Nanoseconds kNotReadyWait = 1'000'000'000ull;

// kNow sends the request again at once, kLater sends it after kNotReadyWait, and kNone lets the
// answer stand.
enum class SenseRetry { kNone, kNow, kLater };

// What the class driver does with a CHECK CONDITION, from its sense data (fixed or descriptor
// format, bounded by what arrived).
SenseRetry Retry(const ScsiResult& r) {
  // SRB_STATUS strips the flag bits for a frozen queue and valid autosense, so an error that
  // carries them still compares equal.
  if (SRB_STATUS(r.srb_status) != SRB_STATUS_ERROR || r.scsi_status != SCSISTAT_CHECK_CONDITION)
    return SenseRetry::kNone;
  const std::vector<uint8_t>& s = r.sense;
  uint8_t key = 0, asc = 0, ascq = 0;
  // The mask drops the top bit (information valid) and the lowest bit (current or deferred error):
  // 0xF0 and 0x71 both become 0x70. Fourteen bytes are needed because the ASCQ is at offset 13.
  if (s.size() >= 14 && (s[0] & 0x7E) == 0x70) {
    key = s[2] & 0x0F;
    asc = s[12];
    ascq = s[13];
  } else if (s.size() >= 4 && (s[0] & 0x7E) == 0x72) {
    // Descriptor format has the key and both codes in its first four bytes, so shorter sense data
    // suffices here.
    key = s[1] & 0x0F;
    asc = s[2];
    ascq = s[3];
  } else {
    return SenseRetry::kNone;
  }
  // A unit attention reports an event such as a reset and is normally cleared by being reported,
  // so no wait is needed before the next try.
  if (key == SCSI_SENSE_UNIT_ATTENTION) return SenseRetry::kNow;
  // Not ready, in the process of becoming ready (ASC 04h, ASCQ 01h).
  if (key == SCSI_SENSE_NOT_READY && asc == 0x04 && ascq == 0x01) return SenseRetry::kLater;
  return SenseRetry::kNone;
}
}  // namespace

// ---- Unit ----

void Unit::Submit(Request request) {
  // Overwrites whatever address the caller put in the request; a Unit sends only to itself.
  request.address = info_.address;
  platform::Adapter* adapter = computer_.platform().adapters()[info_.adapter].get();
  request.release_frozen = true;
  computer_.port().Submit(adapter, std::move(request));
}

// Sends a request up to nine times, once plus kClassRetries. When the retries run out, the last
// answer is returned as it is, even if it is still a unit attention. RunOnce takes its request by
// value, so each attempt starts from an unchanged copy.
ScsiResult Unit::Run(Request request) {
  ScsiResult result;
  for (uint32_t attempt = 0;; ++attempt) {
    result = RunOnce(request);
    SenseRetry retry = Retry(result);
    if (retry == SenseRetry::kNone || attempt == kClassRetries) return result;
    if (retry == SenseRetry::kLater) computer_.RunFor(kNotReadyWait);
  }
}

// Result and flag are shared with the callback instead of living on the stack, because a request
// that outlasts the time limit may still complete after this function has returned. A `done` set
// by the caller is replaced.
ScsiResult Unit::RunOnce(Request request) {
  auto result = std::make_shared<ScsiResult>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  request.done = [result, done](const ScsiResult& r) {
    *result = r;
    // The flag is set after the result is written: the waiter may run on another thread and reads
    // the result as soon as it sees the flag.
    done->store(true);
  };
  Submit(std::move(request));
  if (!computer_.RunUntil([done] { return done->load(); }, kRequestTimeout)) {
    // This status is made here when the wait runs out; it is not an answer from the port driver.
    ScsiResult lost;
    lost.srb_status = SRB_STATUS_TIMEOUT;
    return lost;
  }
  return *result;
}

uint32_t Unit::BlocksPerRequest() const {
  uint32_t block = info_.block_size == 0 ? 512 : info_.block_size;
  platform::Adapter* adapter = computer_.platform().adapters()[info_.adapter].get();
  uint32_t max = adapter->config.MaximumTransferLength;
  // An adapter that states no limit gets 256 blocks. Otherwise the byte limit is divided by the
  // block size, so 65536 bytes give 128 blocks of 512 or 16 of 4096, and never less than one
  // block, which keeps the splitting loops moving.
  return max == 0 || max == SP_UNINITIALIZED_VALUE ? 256 : std::max<uint32_t>(1, max / block);
}

Request Unit::TransferRequest(bool write, uint64_t lba, uint32_t n, uint8_t* buffer) const {
  uint32_t block = info_.block_size == 0 ? 512 : info_.block_size;
  Request r;
  // The 10-byte command has 32 bits for the address and 16 for the count. The test uses the end of
  // the transfer: 8 blocks at 0xFFFFFFF7 add up to 0xFFFFFFFF and still use it, while 8 blocks at
  // 0xFFFFFFF8 take the 16-byte form.
  bool sixteen = lba + n > 0xFFFFFFFFull || n > 0xFFFF;
  if (sixteen) {
    r.cdb.assign(16, 0);
    r.cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    sim::PutBe64(&r.cdb[2], lba);
    sim::PutBe32(&r.cdb[10], n);
  } else {
    r.cdb.assign(10, 0);
    r.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    sim::PutBe32(&r.cdb[2], static_cast<uint32_t>(lba));
    sim::PutBe16(&r.cdb[7], static_cast<uint16_t>(n));
  }
  r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  r.data = buffer;
  r.length = n * block;
  return r;
}

// Sends the parts one after another, each with the retries of Run, and stops at the first failure.
// Zero blocks succeed without a request being sent.
ScsiResult Unit::Transfer(bool write, uint64_t lba, uint32_t blocks, uint8_t* buffer) {
  uint32_t block = info_.block_size == 0 ? 512 : info_.block_size;
  const uint32_t per = BlocksPerRequest();
  ScsiResult result;
  result.srb_status = SRB_STATUS_SUCCESS;
  while (blocks > 0) {
    uint32_t n = std::min(blocks, per);
    ScsiResult part = Run(TransferRequest(write, lba, n, buffer));
    result.busy_retries += part.busy_retries;
    if (!part.ok()) {
      // The failing part is returned with the busy retries of the whole transfer, but its
      // `transferred` covers that part alone.
      part.busy_retries = result.busy_retries;
      return part;
    }
    result.transferred += part.transferred;
    lba += n;
    blocks -= n;
    buffer += uint64_t(n) * block;
  }
  return result;
}

// Returns without waiting, so the buffer must stay valid until `done` is called. Requests go
// through Submit rather than Run: a unit attention is reported to the caller, not retried.
void Unit::StartTransfer(bool write, uint64_t lba, uint32_t blocks, uint8_t* buffer,
                         std::function<void(const ScsiResult&)> done) {
  uint32_t block = info_.block_size == 0 ? 512 : info_.block_size;
  const uint32_t per = BlocksPerRequest();
  if (blocks <= per) {
    // One request: its answer is the transfer's, with no record to gather parts in.
    Request r = TransferRequest(write, lba, blocks, buffer);
    r.done = std::move(done);
    Submit(std::move(r));
    return;
  }
  // The parts go out together; the first failure is the answer once every part has ended.
  struct Parts {
    std::mutex lock;  // parts may end on different processors
    uint32_t left = 0;
    ScsiResult result;
    std::function<void(const ScsiResult&)> done;
  };
  auto parts = std::make_shared<Parts>();
  // Set before the first part is submitted, since parts may end while the loop is still sending
  // and a lower count would call `done` early. For 300 blocks at 128 per request it is (300 + 127)
  // / 128 = 3: parts of 128, 128 and 44.
  parts->left = blocks == 0 ? 1 : (blocks + per - 1) / per;
  parts->result.srb_status = SRB_STATUS_SUCCESS;
  parts->done = std::move(done);
  do {
    uint32_t n = std::min(blocks, per);
    Request r = TransferRequest(write, lba, n, buffer);
    r.done = [parts](const ScsiResult& part) {
      {
        std::lock_guard<std::mutex> guard(parts->lock);
        // Only the first failure is kept; later ones do not replace it.
        if (parts->result.ok() && !part.ok()) {
          parts->result = part;
        } else if (part.ok()) {
          parts->result.transferred += part.transferred;
        }
        if (--parts->left != 0) return;
      }
      // Called after the lock is released, so the caller's callback does not run under it. The
      // part that brought the count to zero is the last, so nothing else changes the result now.
      parts->done(parts->result);
    };
    Submit(std::move(r));
    lba += n;
    blocks -= n;
    buffer += uint64_t(n) * block;
  } while (blocks > 0);
}

ScsiResult Unit::Read(uint64_t lba, uint32_t blocks, void* buffer) {
  return Transfer(false, lba, blocks, static_cast<uint8_t*>(buffer));
}

ScsiResult Unit::Write(uint64_t lba, uint32_t blocks, const void* buffer) {
  // Request has one pointer for both directions, hence the cast; the data-out flag marks this
  // buffer as the source.
  return Transfer(true, lba, blocks, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

// Builds the UNMAP parameter list: an 8-byte header, then 16 bytes per range with the address, the
// block count and four bytes left zero. The length fields are 16 bits wide, which holds up to 4095
// ranges.
ScsiResult Unit::Unmap(const std::vector<std::pair<uint64_t, uint32_t>>& ranges) {
  std::vector<uint8_t> list(8 + 16 * ranges.size(), 0);
  uint32_t descriptors = static_cast<uint32_t>(16 * ranges.size());
  // The first length does not count its own two bytes. Two ranges make a list of 40 bytes: 38
  // here, 32 in the descriptor length, and 40 in the CDB.
  sim::PutBe16(&list[0], static_cast<uint16_t>(descriptors + 6));
  sim::PutBe16(&list[2], static_cast<uint16_t>(descriptors));
  for (size_t i = 0; i < ranges.size(); ++i) {
    sim::PutBe64(&list[8 + 16 * i], ranges[i].first);
    sim::PutBe32(&list[8 + 16 * i + 8], ranges[i].second);
  }
  uint32_t n = static_cast<uint32_t>(list.size());
  Request r;
  r.cdb = {
      SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0};
  r.flags = SRB_FLAGS_DATA_OUT;
  r.data = list.data();
  r.length = n;
  return Run(std::move(r));
}

ScsiResult Unit::Flush() {
  Request r;
  // Address 0 with a count of 0 means from the first block to the last, so the whole unit is
  // flushed.
  r.cdb = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return Run(std::move(r));
}

ScsiResult Unit::Raw(const std::vector<uint8_t>& cdb, uint32_t flags, void* buffer,
                     uint32_t length) {
  Request r;
  r.cdb = cdb;
  r.flags = flags;
  r.data = static_cast<uint8_t*>(buffer);
  r.length = length;
  return RunOnce(std::move(r));  // a pass-through request: its caller sees what the unit said
}

// ---- Computer ----

Computer::Computer(MachineSettings settings, std::shared_ptr<DriverImage> driver)
    : settings_(std::move(settings)), driver_(std::move(driver)) {
  RegisterStandardDevices();
}

Computer::~Computer() { TearDown(); }

std::shared_ptr<sim::PciFunction> Computer::Device(const std::string& controller) const {
  auto it = devices_.find(controller);
  return it == devices_.end() ? nullptr : it->second;
}

// Null for a controller not offered since the last boot. The adapter belongs to the platform, so
// the pointer must not be used after a teardown.
platform::Adapter* Computer::AdapterOf(const std::string& controller) const {
  auto it = adapters_.find(controller);
  return it == adapters_.end() ? nullptr : it->second;
}

// How long firmware and boot loader ran before the driver loads: a few seconds, different for
// every boot of a seed and the same when the run is replayed.
Nanoseconds Computer::UptimeAtStart(uint64_t seed, uint64_t boot) {
  // The SplitMix64 mixing steps: consecutive boot numbers give widely different values, yet the
  // result depends on nothing but seed and boot.
  uint64_t z = seed + (boot + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  constexpr Nanoseconds kMicrosecond = 1000;
  constexpr Nanoseconds kSecond = 1000 * 1000 * kMicrosecond;
  // Two seconds plus a whole number of microseconds below 20 seconds, so the result lies from 2 to
  // just under 22 seconds.
  return 2 * kSecond + z % (20 * kSecond / kMicrosecond) * kMicrosecond;
}

// Boots of this machine so far: counted in its NV folder, which outlives the computer object
// as the disks do; without one, by this object.
uint64_t Computer::NextBootNumber() {
  // Returns the count before this boot, so the first boot is 0. A missing or unreadable count file
  // is taken as 0. Boot calls this before the driver loads, so a boot that fails after that has
  // still used up its number.
  const std::string& dir = settings_.platform.nv_dir;
  if (dir.empty()) return boots_++;
  const std::string path = dir + "/boot-count";
  uint64_t boots = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1) boots = n;
    std::fclose(f);
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(boots + 1));
    std::fclose(f);
  }
  return boots;
}

// May be called on a running computer, which is then taken down first without a shutdown. On
// failure nothing is left half built, because `fail` tears down whatever exists by then.
bool Computer::Boot(std::string* error) {
  TearDown();
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    TearDown();
    return false;
  };
  machine_ = std::make_unique<sim::Machine>(settings_.processors, settings_.seed);
  std::vector<BuiltDevice> built;
  std::string why;
  if (!BuildDevices(settings_, *machine_, &built, &why)) return fail(why);
  slot_order_.clear();
  for (const BuiltDevice& device : built) {
    devices_[device.name] = device.function;
    // A device's position in this list is the slot number that Offer gives its adapter, whatever
    // order the adapters are offered in.
    slot_order_.push_back(device.name);
  }
  platform::Options options = settings_.platform;
  options.uptime_at_start = UptimeAtStart(settings_.seed, NextBootNumber());
  platform_ = std::make_unique<platform::Platform>(*machine_, options);
  for (const FirmwareSpec& f : settings_.firmware)
    platform_->SetFirmwareVariable(f.name, f.guid, f.attributes, f.value, true);
  for (const RegistrySpec& r : settings_.registry) {
    // Only the driver-wide values, stored under index -1. Those of an adapter wait for Offer,
    // where the adapter gets its index.
    if (r.adapter.empty()) platform_->SetRegistryValue(-1, r.name, r.value);
  }
  port_ = std::make_unique<PortDriver>(*platform_, settings_.port);
  if (ScsiSeedWriter* seeds = ScsiSeedWriter::FromEnvironment())
    port_->ObserveSubmissions([seeds](const Request& r) { seeds->Add(r); });
  platform_->StartProcessors();

  PDRIVER_INITIALIZE entry = driver_->Load(&why);
  if (entry == nullptr) return fail("driver: " + why);
  ULONG status = platform_->CallDriverEntry(entry, false);
  // A success status is not enough: the driver must also have registered its initialization data,
  // which the adapters are started from.
  if (!NT_SUCCESS(static_cast<NTSTATUS>(status)) || platform_->InitData() == nullptr) {
    return fail("DriverEntry returned " + std::to_string(status));
  }

  // Controllers named in find_order come first and the rest follow in slot order: with slots a, b,
  // c and find_order c, the order is c, a, b.
  std::vector<std::string> order = settings_.find_order;
  for (const std::string& name : slot_order_) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  const std::vector<std::string>& later = settings_.hot_add;
  for (const std::string& name : order) {
    if (std::find(later.begin(), later.end(), name) != later.end()) continue;
    // Not looked at afterwards: a controller that the miniport declines does not fail the boot.
    bool taken = false;
    if (!Offer(name, &taken, &why)) return fail(why);
  }
  return true;
}

// Success is an empty `why`; `error` is also written on success, and is then empty.
bool Computer::HotAdd(const std::string& controller, std::string* error) {
  const std::vector<std::string>& later = settings_.hot_add;
  std::string why;
  if (platform_ == nullptr) {
    why = "the machine is not running";
  } else if (std::find(later.begin(), later.end(), controller) == later.end()) {
    why = "'" + controller + "' is not held back for a hot add";
  } else if (adapters_.count(controller) != 0) {
    // Offer records an adapter before the miniport is asked, so a controller that was declined
    // counts as offered and cannot be tried again until the next boot.
    why = "'" + controller + "' is offered already";
  } else {
    bool taken = false;
    if (Offer(controller, &taken, &why) && !taken)
      why = "the miniport did not take '" + controller + "'";
  }
  if (error != nullptr) *error = why;
  return why.empty();
}

// False only when the enumeration of an adapter the miniport took does not end.
bool Computer::Offer(const std::string& name, bool* taken, std::string* why) {
  uint32_t slot = static_cast<uint32_t>(std::find(slot_order_.begin(), slot_order_.end(), name) -
                                        slot_order_.begin());
  platform::Adapter* adapter = platform_->AddAdapter(devices_[name], slot);
  adapters_[name] = adapter;
  // Set before FindAdapter so that the miniport can already read them while it looks at the
  // adapter.
  for (const RegistrySpec& r : settings_.registry) {
    if (r.adapter == name) platform_->SetRegistryValue(adapter->index, r.name, r.value);
  }
  *taken = platform_->FindAdapter(adapter) == SP_RETURN_FOUND;
  if (!*taken) return true;
  platform_->Initialize(adapter);
  if (platform_->HasPassiveInitialization(adapter)) platform_->RunPassiveInitialization(adapter);
  // Read before the enumeration is posted; read afterwards, it might already include this one and
  // the wait below would not end.
  uint64_t before = port_->enumerations();
  platform_->Post([this, adapter] { port_->Enumerate(adapter); }, 0);
  if (!RunUntil([&] { return port_->enumerations() > before; }, kRequestTimeout)) {
    *why = "enumeration of adapter " + std::to_string(adapter->index) + " did not end";
    return false;
  }
  return true;
}

// Ends the run without telling the port driver to shut down, unlike Shutdown. Settings stay, so
// Boot can start the computer again.
void Computer::Crash() {
  if (platform_ == nullptr) return;
  platform_->PowerFail();
  TearDown();
}

bool Computer::Shutdown() {
  if (platform_ == nullptr) return false;
  // -1 means no answer yet; the port driver's callback replaces it with the number of failures,
  // where 0 is a full success.
  std::atomic<int> failures{-1};
  platform_->Post([this, &failures] { port_->Shutdown([&failures](int n) { failures.store(n); }); },
                  0);
  bool done = RunUntil([&] { return failures.load() >= 0; }, kRequestTimeout);
  // The computer is taken down whether or not the shutdown ended in time; the return value tells
  // the difference.
  TearDown();
  return done && failures.load() == 0;
}

// The order matters. Processors stop first so that no simulated code runs in what is being
// destroyed; the port driver refers to the platform and the platform to the machine, so each goes
// before what it uses. The driver is unloaded once nothing can call it. Calling this again, or
// before any boot, does no harm.
void Computer::TearDown() {
  if (platform_ != nullptr) platform_->StopProcessors();
  port_.reset();
  platform_.reset();
  if (driver_ != nullptr) driver_->Unload();
  adapters_.clear();
  devices_.clear();
  machine_.reset();
}

// Makes new Unit objects on each call, from the units the port driver knows at that moment; empty
// when the computer is not booted.
std::vector<std::shared_ptr<Unit>> Computer::Units() {
  std::vector<std::shared_ptr<Unit>> units;
  if (port_ == nullptr) return units;
  for (const UnitInfo& info : port_->Units()) units.push_back(std::make_shared<Unit>(*this, info));
  return units;
}

// A negative adapter index matches every adapter; the first match in the port driver's order is
// returned, or null.
std::shared_ptr<Unit> Computer::FindUnit(Address address, int adapter) {
  for (auto& unit : Units()) {
    if (unit->info().address == address && (adapter < 0 || unit->info().adapter == adapter))
      return unit;
  }
  return nullptr;
}

void Computer::RunFor(Nanoseconds duration) { platform_->RunFor(duration); }

bool Computer::RunUntil(const std::function<bool()>& done, Nanoseconds timeout) {
  return platform_->RunUntil(done, timeout);
}

// Sends `data` behind an SRB_IO_CONTROL header and replaces it with what came back. It can shrink
// but not grow, so the caller must size it for the largest answer expected. After a time-out
// `data` and `return_code` are left as they were.
ScsiResult Computer::IoControl(platform::Adapter* adapter, const std::string& signature,
                               uint32_t code, std::vector<uint8_t>* data, uint32_t* return_code,
                               uint32_t timeout_s) {
  std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + data->size(), 0);
  SRB_IO_CONTROL header = {};
  header.HeaderLength = sizeof(SRB_IO_CONTROL);
  // At most eight bytes are copied; a shorter signature stays padded with zeros from the cleared
  // header.
  std::memcpy(header.Signature, signature.data(), std::min<size_t>(signature.size(), 8));
  header.Timeout = timeout_s;
  header.ControlCode = code;
  // Counts the payload only: 100 bytes of data travel in a buffer of 28 + 100 = 128 bytes with
  // Length 100.
  header.Length = static_cast<uint32_t>(data->size());
  std::memcpy(buffer.data(), &header, sizeof(header));
  if (!data->empty()) std::memcpy(buffer.data() + sizeof(header), data->data(), data->size());
  auto result = std::make_shared<ScsiResult>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Request r;
  r.function = SRB_FUNCTION_IO_CONTROL;
  r.flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
  r.data = buffer.data();
  r.length = static_cast<uint32_t>(buffer.size());
  r.timeout_s = timeout_s;
  r.done = [result, done](const ScsiResult& answer) {
    *result = answer;
    done->store(true);
  };
  port_->Submit(adapter, std::move(r));
  if (!RunUntil([done] { return done->load(); }, kRequestTimeout)) {
    ScsiResult lost;
    lost.srb_status = SRB_STATUS_TIMEOUT;
    return lost;
  }
  // The miniport answers in the same buffer, so its return code and length are read back from
  // there.
  std::memcpy(&header, buffer.data(), sizeof(header));
  if (return_code != nullptr) *return_code = header.ReturnCode;
  // The miniport's Length is outside input: no more than the buffer holds.
  data->assign(buffer.begin() + sizeof(header),
               buffer.begin() + sizeof(header) + std::min<size_t>(header.Length, data->size()));
  return *result;
}

}  // namespace host
