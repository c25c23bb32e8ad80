// Doubles of the core runtime services that the parity engines and their callers use (the
// alarm, the bus completions and the callback ready queue), until the runtime's own land on
// main. Removed then.
#include <deque>

#include "parity/runtime_doubles.h"

namespace parity_test {

AlarmRecord& Alarms() {
  static AlarmRecord record;
  return record;
}

namespace {
std::deque<KX_IOC*> readyQueue;
bool draining = false;
uint32_t runs = 0;
}  // namespace

uint32_t ReadyQueueRuns() { return runs; }

}  // namespace parity_test

void KX_SignalAlarm(uint32_t Kind, uint32_t Level) {
  parity_test::AlarmRecord& record = parity_test::Alarms();
  record.count++;
  record.kind = Kind;
  record.level = Level;
}

void KX_BusIoDone(KX_IOC* ioc) {
  ioc->Callback = ioc->pParkedCallback;
  parity_test::readyQueue.push_back(ioc);
  if (parity_test::draining) return;
  parity_test::draining = true;
  while (!parity_test::readyQueue.empty()) {
    KX_IOC* next = parity_test::readyQueue.front();
    parity_test::readyQueue.pop_front();
    parity_test::runs++;
    next->Callback(next);
  }
  parity_test::draining = false;
}

void KX_BusIoDoneNVMe(KX_IOC* ioc) { ioc->Callback = ioc->pParkedCallback; }
