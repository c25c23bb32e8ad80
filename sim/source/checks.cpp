/*
 * Keeps a process-wide list of faults, filed under their owner's address, until someone examines
 * them. Seen drops an owner's entries as examined; Release takes out what is left and passes it to
 * the handler, or to stderr without one. One mutex guards both list and handler.
 */
#include "sim/checks.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace sim {

namespace {

struct Ledger {
  std::mutex lock;
  std::multimap<const void*, std::string> unseen;
  Checks::Handler handler = nullptr;
};

Ledger& TheLedger() {
  static Ledger* ledger = new Ledger();  // outlives every recorder, also static ones
  return *ledger;
}

}  // namespace

void Checks::Record(const void* owner, const std::string& what) {
  Ledger& l = TheLedger();
  std::lock_guard<std::mutex> guard(l.lock);
  l.unseen.emplace(owner, what);
}

void Checks::Seen(const void* owner) {
  Ledger& l = TheLedger();
  std::lock_guard<std::mutex> guard(l.lock);
  l.unseen.erase(owner);
}

void Checks::Release(const void* owner) {
  Ledger& l = TheLedger();
  std::vector<std::string> left;
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(l.lock);
    auto range = l.unseen.equal_range(owner);
    for (auto it = range.first; it != range.second; ++it) left.push_back(it->second);
    l.unseen.erase(owner);
    handler = l.handler;
  }
  // Runs after the lock is dropped, so a handler may call back into Checks without deadlock. The
  // entries are already erased, so a later object at the same address does not inherit them.
  for (const std::string& what : left) {
    if (handler != nullptr) {
      handler(what);
    } else {
      std::fprintf(stderr, "unexamined fault: %s\n", what.c_str());
    }
  }
}

void Checks::SetHandler(Handler handler) {
  Ledger& l = TheLedger();
  std::lock_guard<std::mutex> guard(l.lock);
  l.handler = handler;
}

std::vector<std::string> Checks::Unseen() {
  Ledger& l = TheLedger();
  std::lock_guard<std::mutex> guard(l.lock);
  std::vector<std::string> all;
  for (const auto& [owner, what] : l.unseen) all.push_back(what);
  return all;
}

}  // namespace sim
