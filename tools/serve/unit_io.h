// The request path from a block client (an NBD export) to a unit of the driver: byte ranges
// become whole-block reads and writes, trims become UNMAP lists, flushes SYNCHRONIZE CACHE.
// Both the nbdkit plugin and `kx serve` go through here; every call runs on the thread that
// owns the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/computer.h"

namespace kxtool {

// Each returns 0, or an errno value with `*error` saying what failed where.
// Whole blocks go straight through; a partial block at either end is read, merged and written.
int UnitTransfer(host::Unit& unit, bool write, uint8_t* buffer, uint32_t count, uint64_t offset,
                 std::string* error);
// Only whole blocks are unmapped; the partial ends keep their data (a trim is advisory).
int UnitTrim(host::Unit& unit, uint32_t count, uint64_t offset, std::string* error);
int UnitFlush(host::Unit& unit, std::string* error);

// The array id of a disk unit, from the VPD page 83h designator the driver gives it (the unit
// id, little-endian, after the controller's); 0 when there is none. Addresses move when arrays
// are deleted and made; the id stays.
uint64_t UnitArrayId(const host::UnitInfo& info);

// One NBD request to a unit, handed to the machine's thread to run together with others.
struct UnitRequest {
  enum Kind { kRead, kWrite, kTrim, kFlush } kind = kRead;
  host::Unit* unit = nullptr;
  uint8_t* buffer = nullptr;  // stays the caller's until `done` has run
  uint32_t count = 0;
  uint64_t offset = 0;
  bool fua = false;  // durable before it is answered
  // Runs once, on the machine's thread: 0 or an errno value, and what failed where.
  std::function<void(int error, const std::string& what)> done;
  // Optional, the client's: run on the machine's thread once after each batch of answers that
  // holds one of its requests, so that the answers of one batch go out together. It must stay
  // valid until it has run after the client's last `done`.
  const std::function<void()>* answered = nullptr;
};

// The machine belongs to the thread that booted it; this thread runs it. Jobs (Run) come one
// at a time and run alone, after the requests in flight have ended. Requests (Start) go to
// their unit as they come, as many together as the port lets the unit hold (its queue depth),
// and each is answered when its own SRBs end. A write with FUA is followed by SYNCHRONIZE
// CACHE once it has ended, and answered after that; a flush covers every write answered
// before it was sent. Between jobs and requests the thread runs `idle`, or rests without one.
class MachineThread {
 public:
  void Start(std::function<void()> idle = nullptr);
  void Run(const std::function<void()>& job);
  // Returns at once; a request that comes while no machine is attached, or that is in flight
  // when it is detached, ends with ESHUTDOWN.
  void Submit(std::shared_ptr<UnitRequest> request);
  // Starts a request and waits for its answer.
  int Call(UnitRequest request, std::string* what);
  void Stop();
  // Idle running waits this long at most (or until a job or request comes). On the machine's
  // thread.
  void Rest(std::chrono::nanoseconds most);
  // A job or a request waits for the machine's thread (cheap: for idle running to stop at).
  bool HasWork() const { return work_.load(std::memory_order_relaxed); }
  // On the machine's thread: requests still in flight (a batch's answers may then go out on
  // another thread while the machine goes on).
  bool Flying() const { return flying_ != nullptr; }
  // On the machine's thread: the machine that requests run on, or none (requests in flight
  // then end with ESHUTDOWN).
  void Attach(host::Computer* computer);

 private:
  struct Flight {
    std::shared_ptr<UnitRequest> request;
    bool flushing = false;  // the SYNCHRONIZE CACHE of a flush or of a FUA write is out
    Flight *previous = nullptr, *next = nullptr;  // flying_
  };
  void Loop();
  void Begin(Flight* flight);
  void Finish(Flight* flight, int error, const std::string& what);
  void Flush(Flight* flight);
  void RunInFlight();
  void Ended(Flight* flight, int failed);
  void SendAnswers();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_, done_, free_;
  const std::function<void()>* job_ = nullptr;
  bool busy_ = false, stop_ = false;
  std::function<void()> idle_;
  std::deque<std::shared_ptr<UnitRequest>> waiting_;  // under mutex_
  std::atomic<bool> work_{false};                     // a request waits to be taken
  // The machine's thread alone.
  host::Computer* computer_ = nullptr;
  // Requests in flight, a list through their records; ended records are kept for later
  // requests (no allocation per request).
  Flight* flying_ = nullptr;
  uint32_t flying_count_ = 0;
  uint32_t most_flying_ = 0;                      // in the last burst (from none in flight to none)
  std::vector<std::unique_ptr<Flight>> flights_;  // every record made
  std::vector<Flight*> spare_flights_;
  std::deque<std::shared_ptr<UnitRequest>> come_;  // a batch taken from waiting_
  std::mutex ended_lock_;                          // completions run on processors
  std::vector<std::pair<Flight*, int>> ended_, ended_batch_;
  // ended_ is not empty: asked at every step of the machine, so without the lock.
  std::atomic<bool> ended_any_{false};
  std::vector<const std::function<void()>*> answered_;   // clients with answers of this batch
  std::vector<const std::function<void()>*> answering_;  // SendAnswers' own

  // Callers of Call waiting for their answers. The answers of one batch are handed to the
  // waker thread at once while the machine has more in flight (the machine's thread does not
  // pay a wake-up per answer), else woken here.
  struct Caller;
  void WakeCallers(std::vector<Caller*>* callers);
  std::function<void()> wake_callers_;  // every Call's `answered`
  std::vector<Caller*> ended_callers_;  // the machine's thread alone
  std::once_flag waker_started_;
  std::thread waker_;
  std::mutex waker_mutex_;
  std::condition_variable waker_wake_;
  std::vector<Caller*> to_wake_;  // under waker_mutex_
  bool waker_stop_ = false;       // under waker_mutex_
};

}  // namespace kxtool
