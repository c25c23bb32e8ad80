// The driver's event codes in words: what each means and what its arguments are, as the
// driver's subsystems post them. A code the table lacks prints as its number and raw arguments.
#include <cstdio>
#include <string>

#include "host/mgmt_client.h"

namespace host {
namespace {

// Each kind tells DescribeEvent how many of an event's raw arguments to take and how to print
// them: kDisk and kLba take two, kNone takes none and the others take one. kNone has to stay the
// zero value. A row in kEvents that lists fewer than three kinds has the rest filled with zero,
// and that zero is what ends the walk over the arguments.
enum class Arg : uint8_t {
  kNone,
  // Only the low 15 bits are printed.
  kArray,       // a logical-device number, as `kx arrays` prints it
  kDisk,        // two arguments: controller index (255: unknown) and port
  kController,  // a controller index or slot
  kLba,         // two arguments: LBA bits 31:0 and 63:32
  kPasses,      // a count of array-scan passes
  kHundredths,  // progress in hundredths of a percent
  kStatus,      // a core status number
};

// One table row. The kinds stand in the order of the event's arguments, but their positions differ
// once a two-argument kind comes first: in row 1156, {kDisk, kArray}, the disk takes arguments 0
// and 1 and the array takes argument 2.
struct EventText {
  uint16_t code;
  const char* meaning;
  Arg args[3];
};

// clang-format off
constexpr EventText kEvents[] = {
    {1001, "event log created", {}},
    {1002, "event log opened", {}},
    {1003, "event log rebuilt: its version did not match", {}},
    {1004, "event log rebuilt: its data size did not match", {}},
    {1005, "event log rebuilt: its slot count did not match", {}},
    {1006, "event log rebuilt: its base slot did not match", {}},
    {1008, "events lost: the log no longer holds those asked for", {}},
    {1012, "rescan of the disks requested", {}},
    {1013, "a member disk is missing", {Arg::kDisk}},
    {1014, "array deleted", {Arg::kArray}},
    {1015, "array degraded", {Arg::kArray}},
    {1016, "array offline", {Arg::kArray}},
    {1017, "rebuild started", {Arg::kArray}},
    {1018, "rebuild completed", {Arg::kArray}},
    {1019, "rebuild failed", {Arg::kArray}},
    {1020, "transform started", {Arg::kArray}},
    {1021, "transform completed", {Arg::kArray}},
    {1022, "transform failed", {Arg::kArray}},
    {1023, "check started", {Arg::kArray}},
    {1024, "check completed", {Arg::kArray}},
    {1025, "check failed", {Arg::kArray}},
    {1026, "initialisation (create or zero) started", {Arg::kArray}},
    {1027, "initialisation (create or zero) completed", {Arg::kArray}},
    {1028, "initialisation (create or zero) failed", {Arg::kArray}},
    {1029, "disk initialised", {Arg::kDisk}},
    {1030, "task priority changed", {Arg::kArray}},
    {1040, "a disk command timed out", {Arg::kDisk}},
    {1041, "a write to a disk failed for good", {Arg::kDisk}},
    {1042, "disk ready", {Arg::kDisk}},
    {1043, "disk gone", {Arg::kDisk}},
    {1047, "a read from a disk failed for good", {Arg::kDisk}},
    {1048, "cached data could not be written and was lost", {Arg::kArray}},
    {1052, "at block", {Arg::kLba}},
    {1053, "copy started", {Arg::kArray}},
    {1054, "copy completed", {Arg::kArray}},
    {1055, "copy failed", {Arg::kArray}},
    {1056, "a bad block could not be repaired", {Arg::kArray}},
    {1057, "disk arrived", {Arg::kDisk}},
    {1060, "a port could not be set up", {Arg::kDisk}},
    {1061, "a disk reports a health warning", {Arg::kDisk}},
    {1097, "transform paused", {Arg::kArray}},
    {1098, "check paused", {Arg::kArray}},
    {1099, "rebuild paused", {Arg::kArray}},
    {1100, "initialisation paused", {Arg::kArray}},
    {1101, "copy paused", {Arg::kArray}},
    {1102, "transform removed", {Arg::kArray}},
    {1103, "check removed", {Arg::kArray}},
    {1104, "rebuild removed", {Arg::kArray}},
    {1105, "initialisation removed", {Arg::kArray}},
    {1106, "copy removed", {Arg::kArray}},
    {1107, "transform shut down", {Arg::kArray}},
    {1108, "check shut down", {Arg::kArray}},
    {1109, "rebuild shut down", {Arg::kArray}},
    {1110, "initialisation shut down", {Arg::kArray}},
    {1111, "copy shut down", {Arg::kArray}},
    {1112, "mirror split", {Arg::kArray}},
    {1114, "array scan pass started", {Arg::kPasses, Arg::kArray}},
    {1115, "array scan pass done", {Arg::kPasses, Arg::kArray}},
    {1116, "array option 0x400 cleared", {Arg::kArray}},
    {1117, "array option 0x400 set", {Arg::kArray}},
    {1127, "controller firmware update failed", {Arg::kController, Arg::kStatus}},
    {1130, "a bad block was repaired", {Arg::kArray}},
    {1132, "global spare assigned", {Arg::kDisk}},
    {1133, "global spare unassigned", {Arg::kDisk}},
    {1134, "a check found wrong parity or copies and rewrote them", {Arg::kArray}},
    {1135, "array option 0x200 set", {Arg::kArray}},
    {1136, "array option 0x200 cleared", {Arg::kArray}},
    {1137, "rebuild failed on medium errors", {Arg::kArray}},
    {1138, "array created", {Arg::kArray}},
    {1139, "rebuild onto a spare set up", {Arg::kArray}},
    {1140, "transform set up", {Arg::kArray}},
    {1141, "check set up", {Arg::kArray}},
    {1142, "disk write cache enabled", {Arg::kDisk}},
    {1143, "disk write cache disabled", {Arg::kDisk}},
    {1144, "disk look-ahead enabled", {Arg::kDisk}},
    {1145, "disk look-ahead disabled", {Arg::kDisk}},
    {1147, "a drive LED request was dropped", {Arg::kDisk}},
    {1148, "an array LED request was dropped", {Arg::kArray}},
    {1149, "a disk reported that is no member", {Arg::kDisk}},
    {1150, "a member disk reported", {Arg::kDisk}},
    {1151, "enclosure event", {Arg::kDisk}},
    {1152, "rebuild removed: its spare went away", {Arg::kArray}},
    {1153, "transform failed on medium errors", {Arg::kArray}},
    {1154, "array scan paused", {Arg::kArray}},
    {1155, "array's task changed", {Arg::kArray}},
    {1156, "dedicated spare added", {Arg::kDisk, Arg::kArray}},
    {1157, "dedicated spare removed", {Arg::kDisk, Arg::kArray}},
    {1160, "array scan progress", {Arg::kHundredths, Arg::kArray}},
    {1161, "a drive firmware download command ended in error", {Arg::kDisk}},
    {1162, "a drive firmware download command completed", {Arg::kDisk}},
    {1164, "a disk's vendor log page is not the expected one", {Arg::kDisk}},
    {1165, "a drive went offline", {Arg::kController}},
    {1166, "a SCSI command to a drive failed", {Arg::kController}},
    {1167, "an NVMe command was given up after its retries", {Arg::kController}},
    {1171, "the driver's data memory is smaller than asked for", {}},
    {1180, "a disk's configuration is damaged", {Arg::kDisk}},
    {1181, "a disk could not be initialised", {Arg::kDisk}},
    {1182, "a bus report was refused", {}},
    {1183, "the cache's battery-backed image was not trusted", {}},
    {1184, "a restored cache line fits no array", {}},
    {1190, "a task log failed its checks", {}},
    {1192, "a dump range failed its checks", {}},
};
// clang-format on

const EventText* Find(uint16_t code) {
  // A linear search, so the rows need not be sorted. The first match wins, so a second row with
  // the same code would never be found.
  for (const EventText& e : kEvents)
    if (e.code == code) return &e;
  return nullptr;
}

// The parameter is 64 bits wide so that a whole LBA fits; the 32-bit arguments widen to it without
// change.
std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

// Looks the code up, then walks the row's kinds and turns the raw arguments into name and value
// pairs, in row order. Both output pointers must be valid when the code is known, as they are
// written without a check.
bool DescribeEvent(const MgmtEvent& event, std::string* meaning,
                   std::vector<std::pair<std::string, std::string>>* named) {
  const EventText* text = Find(event.code);
  // This return comes before any write, so for an unknown code both outputs keep what the caller
  // had in them.
  if (text == nullptr) return false;
  *meaning = text->meaning;
  // Drops pairs left from an earlier event, so a caller can reuse one vector.
  named->clear();
  // Counts raw arguments, not kinds, so each case must advance it by as many as it used, or the
  // kinds after it read the wrong ones.
  int at = 0;  // the next argument
  for (Arg kind : text->args) {
    // Three kinds use at most six arguments, so the limit of 8 comes into play only if args grows.
    if (kind == Arg::kNone || at >= 8) break;
    const uint32_t a = event.arguments[at];
    switch (kind) {
      case Arg::kArray:
        // The mask drops bit 15 and those above it: 0x8003 prints as 3.
        named->push_back({"array", Number(a & 0x7FFF)});
        ++at;
        break;
      case Arg::kDisk:
        // Arguments 0 and 3 print as "0:3", and 255 and 3 as "?:3".
        named->push_back({"disk", (a == 255 ? std::string("?") : Number(a)) + ":" +
                                      Number(at + 1 < 8 ? event.arguments[at + 1] : 0)});
        at += 2;
        break;
      case Arg::kController:
        // Here the unknown value is all ones, not 255 as for a disk; 255 prints as a plain number.
        named->push_back({"controller", a == 0xFFFFFFFF ? "?" : Number(a)});
        ++at;
        break;
      case Arg::kLba:
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. Low 16 and high 1 give 4294967296 + 16 = 4294967312.
        named->push_back(
            {"lba", Number(uint64_t{at + 1 < 8 ? event.arguments[at + 1] : 0} << 32 | a)});
        at += 2;
        break;
      case Arg::kPasses:
        named->push_back({"passes", Number(a)});
        ++at;
        break;
      case Arg::kHundredths: {
        char percent[24];
        // The two-digit padding keeps the zero in 1205, which prints as "12.05%". The largest
        // argument gives "42949672.95%", 12 characters, so the buffer is long enough.
        std::snprintf(percent, sizeof(percent), "%u.%02u%%", a / 100, a % 100);
        named->push_back({"progress", percent});
        ++at;
        break;
      }
      case Arg::kStatus:
        named->push_back({"status", StatusText(a)});
        ++at;
        break;
      // Not reached, as the loop ends on kNone before the switch; it keeps the switch complete
      // over the enum.
      case Arg::kNone:
        break;
    }
  }
  // A known code without arguments also returns true, with the vector empty.
  return true;
}

}  // namespace host
