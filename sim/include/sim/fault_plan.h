// Fault plans shared by the drive models: what goes wrong, and when. A model asks the plan about
// each command and each LBA range it touches, and reports the answer the way its own standard
// does (ATA error register and UNC, NVMe status codes, and so on).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

enum class FaultAction : uint8_t {
  kNone,
  kFail,  // complete the command with the plan's error
  kHang,  // never complete the command
};

struct MediumFault {
  uint64_t first_lba;
  uint64_t count;
  bool cleared_by_write;  // a write over the range heals it, as a reallocated sector does
  uint16_t code;          // model-specific status (for example an NVMe SCT/SC pair), 0 = default
};

struct CommandFault {
  uint64_t nth;  // 1-based index of the command the fault hits (counted from the plan)
  FaultAction action;
  uint16_t code;  // model-specific status, 0 = the model's general error
  bool repeat;    // hit every command from the nth on, not only the nth
};

class FaultPlan {
 public:
  void AddMedium(MediumFault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    medium_.push_back(fault);
  }
  void AddCommand(CommandFault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back(fault);
  }
  // Commands counted so far: the k-th command from now is Seen() + k.
  uint64_t Seen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    medium_.clear();
    commands_.clear();
    seen_ = 0;
    survivors_ = nullptr;
  }

  // At a power failure, how many leading sectors of each write still in the drive's volatile
  // cache reach the medium: `nth` counts the held writes from the oldest (1-based), `lba` and
  // `sectors` say where and how long each is. 0 loses it (what happens without a choice),
  // `sectors` keeps it whole, anything between tears it at that sector boundary.
  using Survivors = std::function<uint64_t(uint64_t nth, uint64_t lba, uint64_t sectors)>;
  void SetPowerLossSurvivors(Survivors choose) {
    std::lock_guard<std::mutex> guard(lock_);
    survivors_ = std::move(choose);
  }
  uint64_t PowerLossSurvivors(uint64_t nth, uint64_t lba, uint64_t sectors) const {
    std::lock_guard<std::mutex> guard(lock_);
    return survivors_ ? survivors_(nth, lba, sectors) : 0;
  }

  // Counts one command and says what happens to it.
  std::pair<FaultAction, uint16_t> OnCommand() {
    std::lock_guard<std::mutex> guard(lock_);
    ++seen_;
    for (const CommandFault& fault : commands_) {
      if (seen_ == fault.nth || (fault.repeat && seen_ > fault.nth))
        return {fault.action, fault.code};
    }
    return {FaultAction::kNone, 0};
  }

  // For a read: the first faulty LBA in [lba, lba + count), if any. For a write: heals the
  // faults the write covers that a write clears, then reports any that remain.
  std::optional<std::pair<uint64_t, uint16_t>> CheckRange(uint64_t lba, uint64_t count,
                                                          bool write) {
    std::lock_guard<std::mutex> guard(lock_);
    if (write) {
      std::vector<MediumFault> kept;
      for (const MediumFault& fault : medium_) {
        if (!fault.cleared_by_write) {
          kept.push_back(fault);
          continue;
        }
        // Keep the parts of the fault outside the written range.
        uint64_t end = fault.first_lba + fault.count;
        uint64_t write_end = lba + count;
        if (end <= lba || fault.first_lba >= write_end) {
          kept.push_back(fault);
          continue;
        }
        if (fault.first_lba < lba)
          kept.push_back({fault.first_lba, lba - fault.first_lba, true, fault.code});
        if (end > write_end) kept.push_back({write_end, end - write_end, true, fault.code});
      }
      medium_ = kept;
    }
    std::optional<std::pair<uint64_t, uint16_t>> first;
    for (const MediumFault& fault : medium_) {
      uint64_t end = fault.first_lba + fault.count;
      if (end <= lba || fault.first_lba >= lba + count) continue;
      uint64_t at = fault.first_lba > lba ? fault.first_lba : lba;
      if (!first || at < first->first) first = std::make_pair(at, fault.code);
    }
    return first;
  }

 private:
  mutable std::mutex lock_;
  std::vector<MediumFault> medium_;
  std::vector<CommandFault> commands_;
  uint64_t seen_ = 0;
  Survivors survivors_;
};

}  // namespace sim
