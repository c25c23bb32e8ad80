#include "serve.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/nvme_controller.h"
#include "unit_io.h"

namespace kxtool {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint8_t kProcessorType = 0x03;

// ---- The NBD protocol (fixed newstyle negotiation, simple replies) ----
constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;  // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454f5054ull;  // "IHAVEOPT"
constexpr uint64_t kReplyMagic = 0x3e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;
constexpr uint16_t kFlagFixedNewstyle = 1, kFlagNoZeroes = 2;
constexpr uint32_t kOptExportName = 1, kOptAbort = 2, kOptList = 3, kOptInfo = 6, kOptGo = 7;
constexpr uint32_t kRepAck = 1, kRepServer = 2, kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001, kRepErrInvalid = 0x80000003,
                   kRepErrUnknown = 0x80000006, kRepErrShutdown = 0x80000007;
constexpr uint16_t kInfoExport = 0, kInfoName = 1, kInfoDescription = 2, kInfoBlockSize = 3;
constexpr uint16_t kTransHasFlags = 1, kTransSendFlush = 4, kTransSendFua = 8, kTransSendTrim = 32,
                   kTransCanMultiConn = 256;
constexpr uint16_t kCmdRead = 0, kCmdWrite = 1, kCmdDisconnect = 2, kCmdFlush = 3, kCmdTrim = 4;
constexpr uint16_t kCmdFlagFua = 1;
// Our own option and reply types: a management request and the frames of its answer.
constexpr uint32_t kOptionCommand = 0x6b780001;
constexpr uint32_t kRepOut = 0x6b780001, kRepErr = 0x6b780002;
constexpr uint32_t kCommandTerminal = 1;  // flag word of kOptionCommand: stdout is a terminal

// Bounds on what a peer sends: an option's data, the options of one negotiation, a request.
constexpr uint32_t kMaxOptionBytes = 64 * 1024;
constexpr uint32_t kMaxOptions = 256;
constexpr uint32_t kMaxWords = 256;
constexpr uint32_t kMaxRequestBytes = 32u << 20;

bool ReadAll(int fd, void* data, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (n != 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A connection's requests, read ahead: a client with many requests in flight sends them
// together, and one read takes in many headers (and small writes' data) instead of two a
// request. Data larger than half the buffer goes straight to its destination. With `watch`,
// a read that finds nothing waiting watches the socket a little before sleeping: a client
// that waits for its one answer sends its next request within microseconds of it, and finds
// this thread awake (the machine's thread watches the same way for work). With many requests
// in flight the wake-up is hidden behind them, and the watch would only take processor time.
class Incoming {
 public:
  explicit Incoming(int fd) : fd_(fd), buffer_(new uint8_t[kRoom]) {}
  bool Read(void* data, size_t n, bool watch = false) {
    uint8_t* p = static_cast<uint8_t*>(data);
    const size_t have = std::min(n, end_ - begin_);
    std::memcpy(p, buffer_.get() + begin_, have);
    begin_ += have;
    p += have;
    n -= have;
    if (n == 0) return true;
    if (n >= kRoom / 2) return ReadAll(fd_, p, n);
    begin_ = end_ = 0;
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (end_ < n) {
      ssize_t got;
      if (watch && std::chrono::steady_clock::now() < until) {
        got = ::recv(fd_, buffer_.get() + end_, kRoom - end_, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          __builtin_ia32_pause();
          continue;
        }
      } else {
        got = ::read(fd_, buffer_.get() + end_, kRoom - end_);
      }
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
    std::memcpy(p, buffer_.get(), n);
    begin_ = n;
    return true;
  }

 private:
  static constexpr size_t kRoom = 64 * 1024;
  static constexpr auto kWatch = std::chrono::microseconds(100);
  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0, end_ = 0;
};

bool WriteAll(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n != 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Gathered: an answer's header and its data, and the answers of one batch, in one send.
bool WriteParts(int fd, iovec* parts, size_t count) {
  while (count != 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    ssize_t put = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    auto left = static_cast<size_t>(put);
    while (count != 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (left != 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// Big-endian building and reading of protocol fields.
struct Bytes {
  std::vector<uint8_t> data;
  Bytes& U16(uint16_t v) {
    v = htobe16(v);
    return Raw(&v, 2);
  }
  Bytes& U32(uint32_t v) {
    v = htobe32(v);
    return Raw(&v, 4);
  }
  Bytes& U64(uint64_t v) {
    v = htobe64(v);
    return Raw(&v, 8);
  }
  Bytes& Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
    return *this;
  }
  Bytes& Text(const std::string& s) { return Raw(s.data(), s.size()); }
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{Be16(p)} << 16 | Be16(p + 2); }
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

bool SendReply(int fd, uint32_t option, uint32_t type, const std::vector<uint8_t>& data = {}) {
  Bytes b;
  b.U64(kReplyMagic).U32(option).U32(type).U32(static_cast<uint32_t>(data.size()));
  b.Raw(data.data(), data.size());
  return WriteAll(fd, b.data.data(), b.data.size());
}

bool SendError(int fd, uint32_t option, uint32_t type, const std::string& why) {
  return SendReply(fd, option, type, std::vector<uint8_t>(why.begin(), why.end()));
}

// ---- The server ----

struct Export {
  std::string name;   // the unit's address p:t:l
  std::string alias;  // the array id the listings print
  std::string description;
  std::shared_ptr<host::Unit> unit;
};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::atomic<bool> gSignalled{false};
void OnSignal(int) { gSignalled = true; }

class Server {
 public:
  explicit Server(const ServeOptions& options) : options_(options) {}

  int Run();

 private:
  // On the machine's thread.
  bool Boot(std::string* error);
  void Idle();
  std::vector<Export> Exports();
  // On a connection's thread.
  void Serve(int fd);
  void Transmit(int fd, const Export& e);
  void RunCommand(int fd, const std::vector<uint8_t>& data);
  int MachineCommand(const std::vector<std::string>& words, FILE* out, FILE* err, bool* handled);
  int Disk(const std::vector<std::string>& words, FILE* out, FILE* err);
  int ListUnits(FILE* out);
  void RequestStop();

  const ServeOptions& options_;
  MachineThread machine_;
  std::unique_ptr<host::Computer> pc_;
  std::unique_ptr<host::MgmtClient> client_;
  // Drives pulled from their port, for an insert without an image.
  std::map<std::string, std::shared_ptr<sim::AtaDevice>> pulled_;
  std::chrono::steady_clock::time_point wall_start_;
  uint64_t virtual_start_ = 0;

  std::mutex connections_mutex_;
  std::map<int, std::thread> connections_;  // by socket
  std::vector<int> finished_;               // connections whose thread has ended
  std::atomic<bool> stopping_{false};       // no new work is taken
  std::atomic<bool> leave_{false};          // the accept loop ends
  bool stop_after_reply_ = false;           // set by the stop command, on its connection's thread
  std::atomic<int> stop_result_{0};
  int wake_[2] = {-1, -1};  // a byte written here ends the accept loop
};

bool Server::Boot(std::string* error) {
  auto image = host::OpenDriverImage(options_.driver);
  if (image->Load(error) == nullptr) {
    *error = "driver " + options_.driver + ": " + *error;
    return false;
  }
  image->Unload();
  pc_ = std::make_unique<host::Computer>(options_.settings, image);
  if (!pc_->Boot(error)) {
    *error = "boot: " + *error;
    return false;
  }
  host::Computer& pc = *pc_;
  // Evaluated at each scheduling step: it must not copy the units.
  auto ready = [&] { return !pc.port().Enumerating() && pc.port().HasUnitOfType(kProcessorType); };
  if (!pc.RunUntil(ready, 60 * kSecond)) {
    *error = "the driver presented no units within 60 s";
    return false;
  }
  client_ = std::make_unique<host::MgmtClient>(pc);
  if (!client_->Open(error)) return false;
  virtual_start_ = pc.platform().Now();
  wall_start_ = std::chrono::steady_clock::now();
  machine_.Attach(pc_.get());
  return true;
}

// Between jobs the machine runs in slices; its clock keeps to the wall clock's pace, so a
// background task takes about as long as its virtual time says and an idle machine rests.
// A machine whose clock is ahead (requests move it too) rests first: a client that sends one
// request at a time would otherwise pay a slice of the machine's timers for each.
void Server::Idle() {
  constexpr uint64_t kSlice = 10'000'000;  // 10 ms
  if (pc_ == nullptr || !pc_->running()) {
    machine_.Rest(std::chrono::milliseconds(100));
    return;
  }
  const auto ahead = std::chrono::nanoseconds(pc_->platform().Now() - virtual_start_) -
                     (std::chrono::steady_clock::now() - wall_start_);
  if (ahead > std::chrono::nanoseconds(0)) {
    // What is due now (the rest of the requests just answered: DPC tails, the port's finishing
    // of their request blocks) runs while the client reads its answer, not after its next
    // request came. The clock stays.
    pc_->RunUntil([this] { return machine_.HasWork(); }, 0);
    machine_.Rest(std::min<std::chrono::nanoseconds>(ahead, std::chrono::milliseconds(50)));
    return;
  }
  // A request that comes meanwhile ends the slice: it must not wait for the machine's timers.
  const uint64_t target = pc_->platform().Now() + kSlice;
  pc_->RunUntil([this] { return machine_.HasWork(); }, kSlice);
  const uint64_t now = pc_->platform().Now();
  if (!machine_.HasWork() && now < target) pc_->RunFor(target - now);
}

std::vector<Export> Server::Exports() {
  std::vector<Export> exports;
  if (pc_ == nullptr || !pc_->running()) return exports;
  for (auto& unit : pc_->Units()) {
    const host::UnitInfo& info = unit->info();
    if (info.device_type != 0 || info.blocks == 0) continue;
    Export e;
    char name[16];
    std::snprintf(name, sizeof(name), "%u:%u:%u", info.address.path, info.address.target,
                  info.address.lun);
    e.name = name;
    const uint64_t id = UnitArrayId(info);
    if (id != 0) e.alias = Hex(id);
    e.description = "kx unit " + e.name + (id != 0 ? ", array " + e.alias : "") + ", " +
                    std::to_string(info.blocks) + " blocks of " + std::to_string(info.block_size) +
                    " bytes";
    e.unit = unit;
    exports.push_back(std::move(e));
  }
  return exports;
}

// One client: the negotiation, then either the transmission of one export or one management
// request.
void Server::Serve(int fd) {
  Bytes greeting;
  greeting.U64(kNbdMagic).U64(kOptMagic).U16(kFlagFixedNewstyle | kFlagNoZeroes);
  uint8_t flags[4];
  if (!WriteAll(fd, greeting.data.data(), greeting.data.size()) || !ReadAll(fd, flags, 4)) return;
  const uint32_t client_flags = Be32(flags);
  if ((client_flags & ~uint32_t{kFlagFixedNewstyle | kFlagNoZeroes}) != 0) return;
  const bool no_zeroes = (client_flags & kFlagNoZeroes) != 0;
  for (uint32_t round = 0; round < kMaxOptions; ++round) {
    uint8_t header[16];
    if (!ReadAll(fd, header, sizeof(header)) || Be64(header) != kOptMagic) return;
    const uint32_t option = Be32(header + 8), length = Be32(header + 12);
    if (length > kMaxOptionBytes) return;
    std::vector<uint8_t> data(length);
    if (!ReadAll(fd, data.data(), length)) return;
    if (option == kOptAbort) {
      SendReply(fd, option, kRepAck);
      return;
    }
    if (option == kOptionCommand) {
      RunCommand(fd, data);
      return;
    }
    if (option == kOptList) {
      if (length != 0) {
        if (!SendError(fd, option, kRepErrInvalid, "LIST takes no data")) return;
        continue;
      }
      std::vector<Export> exports;
      machine_.Run([&] { exports = Exports(); });
      for (const Export& e : exports) {
        Bytes b;
        b.U32(static_cast<uint32_t>(e.name.size())).Text(e.name).Text(e.description);
        if (!SendReply(fd, option, kRepServer, b.data)) return;
      }
      if (!SendReply(fd, option, kRepAck)) return;
      continue;
    }
    if (option != kOptExportName && option != kOptInfo && option != kOptGo) {
      if (!SendError(fd, option, kRepErrUnsup, "not supported")) return;
      continue;
    }
    // The export's name, and for INFO and GO the information asked for.
    std::string name;
    std::vector<uint16_t> asked;
    if (option == kOptExportName) {
      name.assign(data.begin(), data.end());
    } else {
      bool valid = length >= 6;
      uint32_t name_length = valid ? Be32(data.data()) : 0;
      valid = valid && name_length <= length - 6;
      uint16_t requests = valid ? Be16(data.data() + 4 + name_length) : 0;
      valid = valid && length == 6 + name_length + 2u * requests;
      if (!valid) {
        if (!SendError(fd, option, kRepErrInvalid, "malformed request")) return;
        continue;
      }
      name.assign(data.begin() + 4, data.begin() + 4 + name_length);
      for (uint16_t i = 0; i < requests; ++i)
        asked.push_back(Be16(data.data() + 6 + name_length + 2 * i));
    }
    std::vector<Export> exports;
    machine_.Run([&] { exports = Exports(); });
    const Export* chosen = nullptr;
    for (const Export& e : exports) {
      if (e.name == name || (!e.alias.empty() && e.alias == name)) chosen = &e;
    }
    // The default export (an empty name) is the only unit, when there is only one.
    if (name.empty() && exports.size() == 1) chosen = &exports[0];
    if (stopping_) {
      if (option == kOptExportName || !SendError(fd, option, kRepErrShutdown, "stopping")) return;
      continue;
    }
    if (chosen == nullptr) {
      if (option == kOptExportName) return;
      std::string why = "no unit '" + name + "' (nbdinfo --list shows the units)";
      if (!SendError(fd, option, kRepErrUnknown, why)) return;
      continue;
    }
    const host::UnitInfo& info = chosen->unit->info();
    const uint64_t size = info.blocks * info.block_size;
    const uint16_t transmission =
        kTransHasFlags | kTransSendFlush | kTransSendFua | kTransSendTrim | kTransCanMultiConn;
    if (option == kOptExportName) {
      Bytes b;
      b.U64(size).U16(transmission);
      if (!no_zeroes) b.data.resize(b.data.size() + 124, 0);
      if (!WriteAll(fd, b.data.data(), b.data.size())) return;
    } else {
      Bytes exported;
      exported.U16(kInfoExport).U64(size).U16(transmission);
      Bytes block;
      // Any byte range is taken (partial blocks are merged), whole blocks go faster.
      block.U16(kInfoBlockSize)
          .U32(1)
          .U32(std::max<uint32_t>(info.block_size, 4096))
          .U32(kMaxRequestBytes);
      if (!SendReply(fd, option, kRepInfo, exported.data) ||
          !SendReply(fd, option, kRepInfo, block.data))
        return;
      for (uint16_t what : asked) {
        Bytes b;
        if (what == kInfoName) b.U16(kInfoName).Text(chosen->name);
        if (what == kInfoDescription) b.U16(kInfoDescription).Text(chosen->description);
        if (!b.data.empty() && !SendReply(fd, option, kRepInfo, b.data)) return;
      }
      if (!SendReply(fd, option, kRepAck)) return;
      if (option == kOptInfo) continue;
    }
    Transmit(fd, *chosen);
    return;
  }
}

// Requests of one export until the client disconnects. They go to the machine's thread as
// they are read, as many in flight together as the client sends (up to kMaxInFlight); each is
// answered when it ends, in the order they end, the answers that end together in one send.
void Server::Transmit(int fd, const Export& e) {
  constexpr size_t kMaxInFlight = 128;
  // While at least this many of the connection's answers are still to come, the answers ready
  // wait until this many are, and go to the writer together.
  constexpr size_t kGathered = 8;
  host::Unit& unit = *e.unit;
  const uint64_t size = unit.info().blocks * unit.info().block_size;
  // A request's record, its data and its answer's place are kept for the connection's later
  // requests: nothing is allocated per request once the connection has run a while. The data
  // is not cleared first, since the client's data or the unit's fills it whole; its room is
  // kept (fresh memory costs a page fault a page, a 1 MB request 256) unless it is large.
  constexpr size_t kKeptRoom = 1u << 20;
  struct Answer;
  struct Slot {
    UnitRequest request;
    // A large write in pieces of one SRB each, each handed to the machine as its data has come:
    // the machine writes the first while the rest is still being received. The answer goes
    // once every piece has ended (`holds` counts the pieces out, and the reader's own hold
    // until it has handed over the last), with the first failure.
    std::vector<std::unique_ptr<UnitRequest>> pieces;
    std::atomic<uint32_t> holds{0};
    std::atomic<int> failed{0};
    std::unique_ptr<uint8_t[]> bytes;
    size_t room = 0, size = 0;
    uint64_t cookie = 0;
    bool read = false;
    std::vector<Answer>* outbox = nullptr;
    std::atomic<uint32_t>* unanswered = nullptr;
    const std::string* name = nullptr;
    void Allocate(size_t n) {
      if (room < n) {
        bytes.reset(new uint8_t[n]);
        room = n;
      }
      size = n;
    }
    void Release() {
      size = 0;
      if (room <= kKeptRoom) return;
      bytes.reset();
      room = 0;
    }
  };
  struct Answer {
    uint8_t header[16];
    Slot* slot = nullptr;  // none for an answer the reader gave itself
    bool data = false;     // a read's: the slot's data follows the header
    void Header(uint64_t cookie, uint32_t error) {
      const uint32_t magic = htobe32(kSimpleReplyMagic), status = htobe32(error);
      const uint64_t handle = htobe64(cookie);
      std::memcpy(header, &magic, 4);
      std::memcpy(header + 4, &status, 4);
      std::memcpy(header + 8, &handle, 8);
    }
  };
  std::vector<std::unique_ptr<Slot>> slots;  // the reader's
  std::vector<Slot*> free_slots;             // under flight_lock
  std::mutex send_lock;                      // the socket's writes
  bool broken = false;  // a reply could not be sent: the connection ends (under send_lock)
  auto send = [&](const Answer* answers, size_t count) {
    if (broken) return;
    std::vector<iovec> parts;
    parts.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
      parts.push_back({const_cast<uint8_t*>(answers[i].header), sizeof(answers[i].header)});
      if (answers[i].data && answers[i].slot->size != 0)
        parts.push_back({answers[i].slot->bytes.get(), answers[i].slot->size});
    }
    if (!WriteParts(fd, parts.data(), parts.size())) {
      broken = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  };

  // Answers that ended on the machine's thread and wait for the batch's end; the count in
  // flight falls only once they are sent. While the machine has more in flight, a batch goes
  // out on this connection's writer, so the machine's thread does not wait on the socket;
  // the last answers go out at once (a client waiting for one answer is not made to wait for
  // another thread to wake).
  std::mutex flight_lock;
  std::condition_variable ended, queued;
  std::atomic<size_t> in_flight{0};                // changed under flight_lock
  bool reader_waits = false;                       // under flight_lock
  std::vector<Answer> to_write;                    // the writer's, under flight_lock
  bool writer_waits = false, writer_ends = false;  // under flight_lock
  std::vector<Answer> outbox;                      // the machine's thread alone
  // Requests handed to the machine whose answers have not come yet: as long as a batch's worth
  // are still to come, the answers wait for them and go to the writer together.
  std::atomic<uint32_t> unanswered{0};
  auto sent = [&](std::vector<Answer>* answers) {  // with flight_lock held
    for (Answer& a : *answers) {
      if (a.slot == nullptr) continue;
      a.slot->Release();
      free_slots.push_back(a.slot);
      --in_flight;
    }
    answers->clear();
    if (reader_waits) ended.notify_all();
  };
  const std::function<void()> answered = [&] {
    if (outbox.empty()) return;  // a piece of a write ended, not the write
    if (machine_.Flying()) {
      // Each hand-over may cost the machine's thread a wake-up of the writer; answers that
      // wait for the next ones of this connection (each brings this call again) share it.
      if (outbox.size() < kGathered && unanswered.load(std::memory_order_relaxed) >= kGathered)
        return;
      bool wake;
      {
        std::lock_guard<std::mutex> guard(flight_lock);
        if (to_write.empty()) {
          to_write.swap(outbox);
        } else {
          for (Answer& a : outbox) to_write.push_back(std::move(a));
          outbox.clear();
        }
        wake = writer_waits;
      }
      // Woken after the lock is let go: the writer does not wake only to wait for it.
      if (wake) queued.notify_one();
      return;
    }
    {
      std::lock_guard<std::mutex> guard(send_lock);
      send(outbox.data(), outbox.size());
    }
    std::lock_guard<std::mutex> guard(flight_lock);
    sent(&outbox);
  };
  std::thread writer([&] {
    std::vector<Answer> batch;
    std::unique_lock<std::mutex> guard(flight_lock);
    for (;;) {
      writer_waits = true;
      queued.wait(guard, [&] { return writer_ends || !to_write.empty(); });
      writer_waits = false;
      if (to_write.empty()) return;
      batch.swap(to_write);
      guard.unlock();
      {
        std::lock_guard<std::mutex> sending(send_lock);
        send(batch.data(), batch.size());
      }
      guard.lock();
      sent(&batch);
    }
  });
  Incoming incoming(fd);
  const uint32_t block = unit.info().block_size;
  const uint64_t piece = uint64_t{unit.BlocksPerRequest()} * block;
  // The reader's hold is handed to the last piece; false when the data did not all come
  // (the reader's hold is then still its own).
  auto take_in_pieces = [&](Slot* slot, uint64_t cookie, uint64_t offset, uint32_t length,
                            bool* handed) {
    const auto count = static_cast<size_t>((length + piece - 1) / piece);
    while (slot->pieces.size() < count) {
      slot->pieces.push_back(std::make_unique<UnitRequest>());
      slot->pieces.back()->done = [slot](int failed, const std::string& what) {
        if (failed != 0) {
          std::fprintf(stderr, "kx serve: %s: %s\n", slot->name->c_str(), what.c_str());
          int none = 0;
          slot->failed.compare_exchange_strong(none, failed, std::memory_order_relaxed);
        }
        if (slot->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        Answer a;
        a.Header(slot->cookie, static_cast<uint32_t>(slot->failed.load(std::memory_order_relaxed)));
        a.slot = slot;
        slot->outbox->push_back(a);
        slot->unanswered->fetch_sub(1, std::memory_order_relaxed);
      };
    }
    slot->Allocate(length);
    slot->cookie = cookie;
    slot->read = false;
    slot->failed.store(0, std::memory_order_relaxed);
    slot->holds.store(1, std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t at = i * piece;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, length - at));
      if (!incoming.Read(slot->bytes.get() + at, n)) return false;
      UnitRequest* request = slot->pieces[i].get();
      request->kind = UnitRequest::kWrite;
      request->unit = &unit;
      request->buffer = slot->bytes.get() + at;
      request->count = n;
      request->offset = offset + at;
      request->fua = false;
      request->answered = &answered;
      if (i + 1 < count) slot->holds.fetch_add(1, std::memory_order_relaxed);
      if (i == 0) unanswered.fetch_add(1, std::memory_order_relaxed);
      *handed = true;
      machine_.Submit(std::shared_ptr<UnitRequest>(std::shared_ptr<void>(), request));
    }
    return true;
  };
  for (;;) {
    uint8_t h[28];
    const bool few = in_flight.load(std::memory_order_relaxed) <= 1;
    if (!incoming.Read(h, sizeof(h), few) || Be32(h) != kRequestMagic) break;
    const uint16_t flags = Be16(h + 4), type = Be16(h + 6);
    const uint64_t cookie = Be64(h + 8), offset = Be64(h + 16);
    const uint32_t length = Be32(h + 24);
    if (type == kCmdDisconnect) break;
    const bool ranged = type == kCmdRead || type == kCmdWrite || type == kCmdTrim;
    // A write's data follows its header: the connection cannot stay in step past one too long.
    if (type == kCmdWrite && length > kMaxRequestBytes) break;
    // The reader alone takes slots; one is free whenever fewer than kMaxInFlight are out.
    // A request counts as in flight from here, until its answer is sent.
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> guard(flight_lock);
      if (in_flight >= kMaxInFlight) {
        reader_waits = true;
        ended.wait(guard, [&] { return in_flight < kMaxInFlight; });
        reader_waits = false;
      }
      ++in_flight;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      }
    }
    if (slot == nullptr) {
      slots.push_back(std::make_unique<Slot>());
      slot = slots.back().get();
      slot->outbox = &outbox;
      slot->unanswered = &unanswered;
      slot->name = &e.name;
      // One pointer: the function holds it itself, and keeps it for every later request.
      slot->request.done = [slot](int failed, const std::string& what) {
        if (failed != 0)
          std::fprintf(stderr, "kx serve: %s: %s\n", slot->name->c_str(), what.c_str());
        Answer a;
        a.Header(slot->cookie, static_cast<uint32_t>(failed));
        a.slot = slot;
        a.data = slot->read && failed == 0;
        slot->outbox->push_back(a);
        slot->unanswered->fetch_sub(1, std::memory_order_relaxed);
      };
    }
    auto give_back = [&] {
      slot->Release();
      std::lock_guard<std::mutex> guard(flight_lock);
      free_slots.push_back(slot);
      --in_flight;
    };
    // A write larger than one SRB, and valid: its pieces go to the machine as they come. (FUA
    // writes go whole, so that one cache flush follows them.)
    if (type == kCmdWrite && (flags & kCmdFlagFua) == 0 && length > piece && offset % block == 0 &&
        length % block == 0 && offset <= size && length <= size - offset && !stopping_) {
      bool handed = false;
      if (!take_in_pieces(slot, cookie, offset, length, &handed)) {
        // The client went before all its data came: the pieces handed over still end, and the
        // last gives the slot back with a failed answer.
        slot->failed.store(EIO, std::memory_order_relaxed);
        if (slot->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          // Every piece handed over has ended, and none answers: the write's answer is not
          // to come.
          if (handed) unanswered.fetch_sub(1, std::memory_order_relaxed);
          give_back();
        }
        break;
      }
      continue;
    }
    if (type == kCmdWrite) {
      slot->Allocate(length);
      // The client sends a write's data after its header, a few microseconds later: a reader
      // that slept on it would pay a wake-up a request at depth 1.
      if (!incoming.Read(slot->bytes.get(), length, few)) {
        give_back();
        break;
      }
    }
    uint32_t error = 0;
    if (ranged && (offset > size || length > size - offset)) {
      error = EINVAL;
    } else if (type == kCmdRead && length > kMaxRequestBytes) {
      error = EOVERFLOW;
    } else if (!ranged && type != kCmdFlush) {
      error = EINVAL;
    } else if (stopping_) {
      error = ESHUTDOWN;
    }
    if (error != 0) {
      give_back();
      Answer a;
      a.Header(cookie, error);
      std::lock_guard<std::mutex> guard(send_lock);
      send(&a, 1);
      if (broken) break;
      continue;
    }
    if (type == kCmdRead) slot->Allocate(length);
    slot->cookie = cookie;
    slot->read = type == kCmdRead;
    UnitRequest* request = &slot->request;
    request->kind = type == kCmdRead    ? UnitRequest::kRead
                    : type == kCmdWrite ? UnitRequest::kWrite
                    : type == kCmdTrim  ? UnitRequest::kTrim
                                        : UnitRequest::kFlush;
    request->unit = &unit;
    request->buffer = slot->bytes.get();
    request->count = length;
    request->offset = offset;
    request->fua = (flags & kCmdFlagFua) != 0;
    request->answered = &answered;
    unanswered.fetch_add(1, std::memory_order_relaxed);
    // The slot owns the record: the machine's thread holds it without owning it, until the
    // answer is sent (the connection waits for that before its slots go).
    machine_.Submit(std::shared_ptr<UnitRequest>(std::shared_ptr<void>(), request));
  }
  // The requests in flight end (or fail, once the machine stops) before the connection goes.
  std::unique_lock<std::mutex> guard(flight_lock);
  reader_waits = true;
  ended.wait(guard, [&] { return in_flight == 0; });
  writer_ends = true;
  queued.notify_one();
  guard.unlock();
  writer.join();
}

// A FILE whose writes go to the client as frames of one reply type.
struct Frames {
  int fd;
  uint32_t type;
  std::mutex* lock;
};

FILE* FrameStream(Frames* frames) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t n) -> ssize_t {
    Frames* f = static_cast<Frames*>(cookie);
    std::lock_guard<std::mutex> guard(*f->lock);
    size_t sent = 0;
    while (sent < n) {
      const size_t part = std::min<size_t>(n - sent, kMaxOptionBytes);
      if (!SendReply(f->fd, kOptionCommand, f->type,
                     std::vector<uint8_t>(data + sent, data + sent + part)))
        return -1;
      sent += part;
    }
    return static_cast<ssize_t>(n);
  };
  return fopencookie(frames, "w", io);
}

void Server::RunCommand(int fd, const std::vector<uint8_t>& data) {
  Command command;
  bool valid = data.size() >= 4;
  if (valid) command.terminal = (Be32(data.data()) & kCommandTerminal) != 0;
  // Words, each ended by a NUL.
  size_t at = 4;
  while (valid && at < data.size() && command.words.size() < kMaxWords) {
    const void* end = std::memchr(data.data() + at, 0, data.size() - at);
    if (end == nullptr) break;
    const size_t n = static_cast<const uint8_t*>(end) - (data.data() + at);
    command.words.emplace_back(reinterpret_cast<const char*>(data.data() + at), n);
    at += n + 1;
  }
  if (!valid || at != data.size()) {
    SendError(fd, kOptionCommand, kRepErrInvalid, "malformed command");
    return;
  }
  std::mutex lock;
  Frames out_frames{fd, kRepOut, &lock}, err_frames{fd, kRepErr, &lock};
  command.out = FrameStream(&out_frames);
  command.err = FrameStream(&err_frames);
  // A job comes to a machine that still runs, or not at all (the subcommand then reports the
  // failure it sees).
  command.on_machine = [this](const std::function<void()>& job) {
    machine_.Run([&] {
      if (!stopping_ && pc_ != nullptr && pc_->running()) job();
    });
  };
  int rc = 1;
  bool handled = false;
  rc = MachineCommand(command.words, command.out, command.err, &handled);
  if (!handled) {
    bool running = false;
    machine_.Run([&] { running = pc_ != nullptr && pc_->running() && !stopping_; });
    if (running) {
      rc = options_.handler(*client_, command);
    } else {
      std::fprintf(command.err, "kx: the machine has stopped\n");
      rc = 1;
    }
  }
  std::fclose(command.out);
  std::fclose(command.err);
  Bytes code;
  code.U32(static_cast<uint32_t>(rc));
  SendReply(fd, kOptionCommand, kRepAck, code.data);
  // The stop's answer went out first: the accept loop then cuts every connection off.
  if (stop_after_reply_) RequestStop();
}

// The machine's own commands; *handled false leaves the words to the kx subcommands.
int Server::MachineCommand(const std::vector<std::string>& words, FILE* out, FILE* err,
                           bool* handled) {
  *handled = true;
  if (words.empty()) return ListUnits(out);
  if (words[0] == "stop") {
    const bool crash = words.size() == 2 && words[1] == "--crash";
    if (words.size() > 2 || (words.size() == 2 && !crash)) {
      std::fprintf(err, "kx: stop [--crash]\n");
      return 2;
    }
    if (stopping_.exchange(true)) {
      std::fprintf(err, "kx: the machine is stopping already\n");
      return 1;
    }
    bool ok = true;
    machine_.Run([&] {
      if (crash) {
        pc_->Crash();
      } else {
        ok = pc_->Shutdown();
      }
    });
    stop_result_ = ok ? 0 : 1;
    std::fprintf(ok ? out : err, "%s\n",
                 crash ? "stopped as at a power failure: nothing was flushed"
                 : ok  ? "shut down in order"
                       : "kx: the orderly shutdown failed");
    stop_after_reply_ = true;
    return ok ? 0 : 1;
  }
  if (words[0] == "disk") return Disk(words, out, err);
  *handled = false;
  return 0;
}

// disk pull|insert|errors <controller>:<port> ...: faults on the running machine.
int Server::Disk(const std::vector<std::string>& words, FILE* out, FILE* err) {
  auto usage = [&] {
    std::fprintf(err,
                 "kx: disk pull <ctrl>:<port> | disk insert <ctrl>:<port> [<image>] |\n"
                 "    disk errors <ctrl>:<port> <first-lba>[-<last-lba>]\n");
    return 2;
  };
  if (words.size() < 3) return usage();
  const std::string& verb = words[1];
  const std::string& where = words[2];
  const size_t colon = where.rfind(':');
  char* end = nullptr;
  const unsigned long port =
      colon == std::string::npos ? 0 : std::strtoul(where.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || colon == 0 || end == where.c_str() + colon + 1 ||
      *end != '\0' || port > 31)
    return usage();
  const std::string controller = where.substr(0, colon);
  if ((verb == "pull" && words.size() != 3) || (verb == "insert" && words.size() > 4) ||
      (verb == "errors" && words.size() != 4) ||
      (verb != "pull" && verb != "insert" && verb != "errors"))
    return usage();
  // The medium-error range: first[-last], inclusive.
  uint64_t first = 0, last = 0;
  if (verb == "errors") {
    const std::string& range = words[3];
    first = std::strtoull(range.c_str(), &end, 0);
    last = first;
    bool valid = end != range.c_str();
    if (valid && *end == '-') {
      const char* from = end + 1;
      last = std::strtoull(from, &end, 0);
      valid = end != from;
    }
    if (!valid || *end != '\0' || last < first || range[0] == '-') return usage();
  }
  std::string image;
  if (verb == "insert" && words.size() == 4) {
    std::error_code failed;
    image = std::filesystem::absolute(words[3], failed).string();
  }
  int rc = 1;
  machine_.Run([&] {
    if (stopping_ || pc_ == nullptr || !pc_->running()) {
      std::fprintf(err, "kx: the machine has stopped\n");
      return;
    }
    auto device = pc_->Device(controller);
    if (device == nullptr) {
      std::fprintf(err, "kx: disk %s: no controller %s\n", verb.c_str(), controller.c_str());
      return;
    }
    auto hba = std::dynamic_pointer_cast<sim::AhciHba>(device);
    auto nvme = std::dynamic_pointer_cast<sim::NvmeController>(device);
    if (hba == nullptr && !(nvme != nullptr && verb == "errors")) {
      std::fprintf(err, "kx: disk %s: %s is no AHCI controller of our model\n", verb.c_str(),
                   controller.c_str());
      return;
    }
    if (hba != nullptr && port >= hba->config().ports) {
      std::fprintf(err, "kx: disk %s: %s has ports 0 to %u\n", verb.c_str(), controller.c_str(),
                   hba->config().ports - 1);
      return;
    }
    if (verb == "errors") {
      if (nvme != nullptr) {
        // The model's medium faults hold for every namespace of the controller.
        nvme->io_faults().AddMedium({first, last - first + 1, true, 0});
      } else {
        std::shared_ptr<sim::AtaDevice> drive = hba->Drive(static_cast<uint32_t>(port));
        if (drive == nullptr) {
          std::fprintf(err, "kx: disk errors: no disk at %s\n", where.c_str());
          return;
        }
        drive->faults().AddMedium({first, last - first + 1, true, 0});
      }
      std::fprintf(out, "disk %s: reads of blocks %llu to %llu fail until written\n", where.c_str(),
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
      rc = 0;
      return;
    }
    if (verb == "pull") {
      std::shared_ptr<sim::AtaDevice> drive = hba->RemoveDrive(static_cast<uint32_t>(port));
      if (drive == nullptr) {
        std::fprintf(err, "kx: disk pull: no disk at %s\n", where.c_str());
        return;
      }
      pulled_[where] = drive;
      std::fprintf(out, "disk %s: pulled\n", where.c_str());
      rc = 0;
      return;
    }
    if (hba->Drive(static_cast<uint32_t>(port)) != nullptr) {
      std::fprintf(err, "kx: disk insert: %s holds a disk; pull it first\n", where.c_str());
      return;
    }
    std::shared_ptr<sim::AtaDevice> drive;
    if (image.empty()) {
      auto it = pulled_.find(where);
      if (it == pulled_.end()) {
        std::fprintf(err, "kx: disk insert: nothing was pulled from %s; name an image\n",
                     where.c_str());
        return;
      }
      drive = it->second;
      pulled_.erase(it);
    } else {
      std::error_code failed;
      const uint64_t bytes = std::filesystem::file_size(image, failed);
      if (failed || bytes == 0 || bytes % 512 != 0) {
        std::fprintf(err, "kx: disk insert: %s: %s\n", image.c_str(),
                     failed ? failed.message().c_str() : "not a whole number of 512-byte sectors");
        return;
      }
      host::DriveSpec spec;
      spec.params["image"] = image;
      spec.params["size"] = std::to_string(bytes);
      std::string why;
      auto store = host::OpenDriveStore(spec, pc_->settings(), &why, 512);
      if (store == nullptr) {
        std::fprintf(err, "kx: disk insert: %s: %s\n", image.c_str(), why.c_str());
        return;
      }
      sim::SataDiskConfig config;
      char serial[24];
      std::snprintf(serial, sizeof(serial), "KXI%s%02lu%08llx", controller.substr(0, 4).c_str(),
                    port, static_cast<unsigned long long>(bytes >> 20));
      config.serial = serial;
      drive = std::make_shared<sim::SataDisk>(config, store);
      pulled_.erase(where);
    }
    hba->InsertDrive(static_cast<uint32_t>(port), drive);
    std::fprintf(out, "disk %s: inserted\n", where.c_str());
    rc = 0;
  });
  return rc;
}

int Server::ListUnits(FILE* out) {
  std::vector<Export> exports;
  machine_.Run([&] { exports = Exports(); });
  std::fprintf(out, "%zu units served over NBD at %s:\n", exports.size(), options_.socket.c_str());
  for (const Export& e : exports) {
    std::fprintf(out, "    %-8s %s%s\n", e.name.c_str(),
                 e.alias.empty() ? "" : ("export also as " + e.alias + ", ").c_str(),
                 e.description.c_str());
  }
  return 0;
}

void Server::RequestStop() {
  stopping_ = true;
  leave_ = true;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

int Server::Run() {
  std::string error;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return 1;
  bool booted = false;
  machine_.Start([this] { Idle(); });
  machine_.Run([&] { booted = Boot(&error); });
  if (!booted) {
    machine_.Run([&] {
      client_.reset();
      machine_.Attach(nullptr);
      if (pc_ != nullptr && pc_->running()) pc_->Crash();
      pc_.reset();
    });
    machine_.Stop();
    std::fprintf(stderr, "kx serve: %s: %s\n", options_.settings_file.c_str(), error.c_str());
    return 1;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, options_.socket.c_str(), options_.socket.size());
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "kx serve: %s: %s\n", options_.socket.c_str(), std::strerror(errno));
    machine_.Run([&] {
      client_.reset();
      pc_->Shutdown();
    });
    machine_.Stop();
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::printf("serving on %s (kx --connect %s stop ends it)\n", options_.socket.c_str(),
              options_.socket.c_str());
  std::fflush(stdout);
  while (!leave_) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 200);
    if (gSignalled) {
      // SIGTERM or SIGINT: an orderly stop, as `stop` is.
      if (!stopping_.exchange(true)) {
        bool ok = true;
        machine_.Run([&] { ok = pc_->Shutdown(); });
        stop_result_ = ok ? 0 : 1;
      }
      break;
    }
    {
      // Threads of connections that ended are joined here.
      std::lock_guard<std::mutex> guard(connections_mutex_);
      for (int fd : finished_) {
        auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        it->second.join();
        connections_.erase(it);
        ::close(fd);
      }
      finished_.clear();
    }
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(connections_mutex_);
    connections_[fd] = std::thread([this, fd] {
      Serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard<std::mutex> done(connections_mutex_);
      finished_.push_back(fd);
    });
  }
  ::close(listener);
  ::unlink(options_.socket.c_str());
  // Clients still connected are cut off; what they had acknowledged is on the machine.
  std::map<int, std::thread> left;
  {
    std::lock_guard<std::mutex> guard(connections_mutex_);
    for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
    left.swap(connections_);
  }
  for (auto& [fd, thread] : left) {
    thread.join();
    ::close(fd);
  }
  machine_.Run([&] {
    machine_.Attach(nullptr);
    client_.reset();
    pc_.reset();
  });
  machine_.Stop();
  return stop_result_;
}

}  // namespace

bool SocketFree(const std::string& socket, std::string* error) {
  if (socket.empty() || socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "socket path '" + socket + "': 1 to " +
             std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
    return false;
  }
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    *error = socket + " exists: a machine may be serving there (kx --connect " + socket +
             " stop ends it), or remove it";
    return false;
  }
  return true;
}

int Serve(const ServeOptions& options) {
  Server server(options);
  return server.Run();
}

int Connect(const std::string& socket, const std::vector<std::string>& words) {
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "kx: socket path %s is too long\n", socket.c_str());
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "kx: no machine serves %s: %s\n", socket.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  auto lost = [&] {
    std::fprintf(stderr, "kx: %s: the machine ended the connection\n", socket.c_str());
    ::close(fd);
    return 1;
  };
  uint8_t greeting[18];
  if (!ReadAll(fd, greeting, sizeof(greeting))) return lost();
  if (Be64(greeting) != kNbdMagic || Be64(greeting + 8) != kOptMagic) {
    std::fprintf(stderr, "kx: %s is no NBD server of a kx machine\n", socket.c_str());
    ::close(fd);
    return 1;
  }
  Bytes request;
  request.U32(kFlagFixedNewstyle | kFlagNoZeroes);
  Bytes data;
  data.U32(::isatty(STDOUT_FILENO) ? kCommandTerminal : 0);
  for (const std::string& w : words) data.Text(w).Raw("", 1);
  if (data.data.size() > kMaxOptionBytes) {
    std::fprintf(stderr, "kx: the command is too long\n");
    ::close(fd);
    return 2;
  }
  request.U64(kOptMagic).U32(kOptionCommand).U32(static_cast<uint32_t>(data.data.size()));
  request.Raw(data.data.data(), data.data.size());
  if (!WriteAll(fd, request.data.data(), request.data.size())) return lost();
  for (;;) {
    uint8_t header[20];
    if (!ReadAll(fd, header, sizeof(header)) || Be64(header) != kReplyMagic) return lost();
    const uint32_t type = Be32(header + 12), length = Be32(header + 16);
    if (length > kMaxOptionBytes) return lost();
    std::vector<uint8_t> body(length);
    if (!ReadAll(fd, body.data(), length)) return lost();
    if (type == kRepOut || type == kRepErr) {
      FILE* to = type == kRepOut ? stdout : stderr;
      std::fwrite(body.data(), 1, body.size(), to);
      std::fflush(to);
      continue;
    }
    ::close(fd);
    if (type == kRepAck && length == 4) return static_cast<int>(Be32(body.data()));
    if (type == kRepErrUnsup) {
      std::fprintf(stderr, "kx: %s is an NBD server without kx management (not kx serve)\n",
                   socket.c_str());
    } else {
      std::fprintf(stderr, "kx: %s refused the command: %.*s\n", socket.c_str(),
                   static_cast<int>(body.size()), reinterpret_cast<const char*>(body.data()));
    }
    return 1;
  }
}

}  // namespace kxtool
