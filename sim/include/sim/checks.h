// The ledger of every fault the machine and the platform record: a DMA access outside the map,
// a driver's breach of a register protocol (strict mode), misuse the platform noticed. Each
// recorder keeps its own list for tests to inspect; the ledger remembers which faults nobody
// looked at. When a recorder goes away (the machine, its memory, the platform) its unexamined
// faults go to the handler, which the test programs install so that such a fault fails the
// test in which it happened (tests/checks).
#pragma once

#include <string>
#include <vector>

namespace sim {

class Checks {
 public:
  using Handler = void (*)(const std::string& what);

  // `owner` is the recorder: its address names it until it calls Release.
  static void Record(const void* owner, const std::string& what);
  // The recorder's faults so far were looked at (its list was read or cleared).
  static void Seen(const void* owner);
  // The recorder goes away: its faults that nobody looked at go to the handler.
  static void Release(const void* owner);
  // Null: unexamined faults are only printed.
  static void SetHandler(Handler handler);
  // What no one has looked at yet, of every recorder.
  static std::vector<std::string> Unseen();
};

}  // namespace sim
