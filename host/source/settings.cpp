/*
 * Turns the text of a settings file into MachineSettings. LoadSettings reads the file and picks
 * the folder for relative paths; ParseSettings splits each line with SplitFields and hands the
 * words to Statement, which acts on the first word. Lines take effect in order, so a controller
 * must stand before its drives. Names in find_order, hot_add, arrays and registry values may point
 * forward, because they are checked after the last line. The first fault ends the parse and leaves
 * the caller's settings as they were.
 */
#include "host/settings.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace host {

// The pointer leads into the controllers vector, so adding a controller can invalidate it; use it
// at once and don't keep it.
ControllerSpec* MachineSettings::Controller(const std::string& name) {
  for (auto& c : controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// An absolute path and an empty one come back unchanged, so an empty result still means that no
// path was given.
std::string MachineSettings::Path(const std::string& relative) const {
  if (relative.empty() || relative[0] == '/') return relative;
  return base_dir + "/" + relative;
}

// Takes digits with an optional K, M, G or T in either case, in powers of 1024: "4k" gives 4096.
// Base 0 lets stoull read "0x10" as 16 and "010" as octal 8. *value is written only on success, so
// a caller's default survives bad text.
bool ParseNumber(const std::string& text, uint64_t* value) {
  // stoull would take "-512" as 2^64 - 512 and skip leading blanks: only digits may start.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  uint64_t multiplier = 1;
  std::string digits = text;
  char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
  if (last == 'K' || last == 'M' || last == 'G' || last == 'T') {
    multiplier = last == 'K'   ? 1ull << 10
                 : last == 'M' ? 1ull << 20
                 : last == 'G' ? 1ull << 30
                               : 1ull << 40;
    digits.pop_back();
  }
  if (digits.empty()) return false;
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(digits, &used, 0);
  } catch (...) {
    return false;
  }
  // Trailing characters that stoull left unread are refused, and so is a product beyond 64 bits.
  // With "16777216T", UINT64_MAX / 2^24 is 2^40 - 1, less than the multiplier 2^40, so it fails
  // before the multiplication could wrap to 0.
  if (used != digits.size() || (v != 0 && multiplier > UINT64_MAX / v)) return false;
  *value = v * multiplier;
  return true;
}

bool ParseGuid(const std::string& text, GUID* guid) {
  std::string t = text;
  if (!t.empty() && t.front() == '{') t = t.substr(1);
  if (!t.empty() && t.back() == '}') t.pop_back();
  unsigned a, b, c, d[8];
  // 36 characters are 32 hex digits and 4 hyphens. The length test is needed because the widths in
  // the format are only upper limits, so shorter fields would also give 11 conversions.
  if (t.size() != 36 || std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c,
                                    &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11) {
    return false;
  }
  guid->Data1 = a;
  guid->Data2 = static_cast<USHORT>(b);
  guid->Data3 = static_cast<USHORT>(c);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<UCHAR>(d[i]);
  return true;
}

bool ParseOnOff(const std::string& text, bool* value) {
  if (text == "on" || text == "1" || text == "true") return *value = true, true;
  if (text == "off" || text == "0" || text == "false") return *value = false, true;
  return false;
}

namespace {

// Empty text succeeds with no bytes, so a caller that needs at least one must test for that
// itself. On failure the output may hold the bytes read so far.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both characters are tested first because stoul would also take a sign or a leading blank, as
    // in "+1".
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Splits at the first '=', so "a=b=c" gives key "a" with value "b=c". An empty value is accepted,
// an empty key is not, and a repeated key keeps its last value.
bool KeyValues(const std::vector<std::string>& words, size_t from,
               std::map<std::string, std::string>* out, std::string* fault) {
  for (size_t i = from; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *fault = "expected key=value, found '" + words[i] + "'";
      return false;
    }
    (*out)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return true;
}

// Blanks separate fields and '#' starts a comment, except inside double quotes, which are
// dropped. False on a quote left open.
bool SplitFields(const std::string& line, std::vector<std::string>* fields) {
  // in_field is kept apart from the text so that "" yields an empty field rather than none.
  std::string field;
  bool in_field = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      // A quote may open in the middle of a word: image="my disk.img" becomes the single field
      // image=my disk.img.
      quoted = in_field = true;
    } else if (c == '#') {
      break;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_field) fields->push_back(field);
      field.clear();
      in_field = false;
    } else {
      field.push_back(c);
      in_field = true;
    }
  }
  if (in_field && !quoted) fields->push_back(field);
  return !quoted;
}

// Applies one line to *s; w must hold at least one word. In returns such as `*fault = "...",
// false` the assignment binds tighter than the comma, so the fault is stored and false is
// returned.
bool Statement(const std::vector<std::string>& w, uint32_t line, MachineSettings* s,
               std::string* fault) {
  const std::string& verb = w[0];
  uint64_t n = 0;
  // The least number of words, the verb included, which lets the branches below index w without
  // further tests. find_order and hot_add are absent because they accept an empty list.
  static const std::map<std::string, size_t> kWords = {
      {"processors", 2}, {"multiprocessor", 2}, {"turns", 2},      {"numa_nodes", 2},
      {"seed", 2},       {"nv_dir", 2},         {"controller", 3}, {"drive", 2},
      {"registry", 4},   {"firmware", 5},       {"option", 3},     {"array", 3}};
  auto words = kWords.find(verb);
  if (words != kWords.end() && w.size() < words->second) {
    *fault = "'" + verb + "' needs " + std::to_string(words->second - 1) + " value(s)";
    return false;
  }
  if (verb == "processors") {
    if (!ParseNumber(w[1], &n) || n == 0 || n > 64) return *fault = "processors: 1 to 64", false;
    s->processors = static_cast<uint32_t>(n);
  } else if (verb == "multiprocessor") {
    if (!ParseOnOff(w[1], &s->platform.multiprocessor))
      return *fault = "multiprocessor: on or off", false;
  } else if (verb == "turns") {
    if (!ParseNumber(w[1], &n)) return *fault = "turns: a seed (a number)", false;
    // Taking turns implies multiprocessor. As lines apply in order, a later "multiprocessor off"
    // would undo this half of it.
    s->platform.multiprocessor = true;
    s->platform.take_turns = true;
    s->platform.turn_seed = n;
  } else if (verb == "numa_nodes") {
    if (!ParseNumber(w[1], &n) || n == 0 || n > 64) return *fault = "numa_nodes: 1 to 64", false;
    s->platform.numa_nodes = static_cast<uint32_t>(n);
  } else if (verb == "seed") {
    if (!ParseNumber(w[1], &n)) return *fault = "seed: a number", false;
    s->seed = n;
  } else if (verb == "nv_dir") {
    s->platform.nv_dir = s->Path(w[1]);
  } else if (verb == "controller") {
    if (s->Controller(w[1]) != nullptr)
      return *fault = "controller '" + w[1] + "' named twice", false;
    ControllerSpec c;
    c.name = w[1];
    c.type = w[2];
    c.line = line;
    if (!KeyValues(w, 3, &c.params, fault)) return false;
    s->controllers.push_back(std::move(c));
  } else if (verb == "drive") {
    // This lookup is why a drive line must follow the line of its controller.
    ControllerSpec* c = s->Controller(w[1]);
    if (c == nullptr) return *fault = "drive of an unknown controller '" + w[1] + "'", false;
    DriveSpec d;
    d.line = line;
    if (!KeyValues(w, 2, &d.params, fault)) return false;
    c->drives.push_back(std::move(d));
  } else if (verb == "registry") {
    RegistrySpec r;
    r.name = w[1];
    size_t rest = 4;
    if (w[2] == "dword") {
      if (!ParseNumber(w[3], &n) || n > 0xFFFFFFFFu)
        return *fault = "registry dword: a 32-bit number", false;
      auto v = static_cast<uint32_t>(n);
      r.value.type = REG_DWORD;
      // The four bytes are stored in the host's byte order.
      r.value.data.assign(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    } else if (w[2] == "string") {
      r.value.type = REG_SZ;
      r.value.data.assign(w[3].begin(), w[3].end());
      r.value.data.push_back(0);
    } else if (w[2] == "binary") {
      r.value.type = REG_BINARY;
      if (!ParseHex(w[3], &r.value.data)) return *fault = "registry binary: hex bytes", false;
    } else {
      return *fault = "registry type: dword, string or binary", false;
    }
    for (; rest < w.size(); ++rest) {
      if (w[rest].rfind("adapter=", 0) != 0)
        return *fault = "registry: unexpected '" + w[rest] + "'", false;
      // 8 is the length of "adapter=". If the word is repeated, the last one counts.
      r.adapter = w[rest].substr(8);
    }
    s->registry.push_back(std::move(r));
  } else if (verb == "firmware") {
    FirmwareSpec f;
    // Each byte becomes one 16-bit unit. Without the step through unsigned char, a byte of 0x80 or
    // more could be sign-extended, 0xE9 turning into 0xFFE9.
    for (char c : w[1]) f.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    if (!ParseGuid(w[2], &f.guid)) return *fault = "firmware: a GUID", false;
    if (!ParseNumber(w[3], &n) || n > 0xFFFFFFFFu) return *fault = "firmware: attributes", false;
    f.attributes = static_cast<uint32_t>(n);
    if (!ParseHex(w[4], &f.value) || f.value.empty()) return *fault = "firmware: hex bytes", false;
    s->firmware.push_back(std::move(f));
  } else if (verb == "array") {
    ArraySetting a;
    a.level = w[1];
    a.line = line;
    // The fewest members for each level; 0 marks a level that is not known.
    const uint32_t least = a.level == "raid10"                                               ? 4
                           : a.level == "raid1" || a.level == "raid0" || a.level == "volume" ? 2
                                                                                             : 0;
    if (least == 0) return *fault = "array level: raid0, raid1, raid10 or volume", false;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i].rfind("member_size=", 0) == 0) {
        if (!ParseNumber(w[i].substr(12), &a.member_bytes) || a.member_bytes == 0)
          return *fault = "array member_size: a size", false;
        continue;
      }
      // "ahci0:2" becomes the member {"ahci0", 2}. Whether that drive exists is tested in
      // ParseSettings, since its line may come later.
      const size_t colon = w[i].find(':');
      if (colon == std::string::npos || !ParseNumber(w[i].substr(colon + 1), &n) || n > 31)
        return *fault = "array member: <controller>:<port>", false;
      a.members.emplace_back(w[i].substr(0, colon), static_cast<uint32_t>(n));
    }
    if (a.members.size() < least || (a.level == "raid10" && a.members.size() % 2 != 0))
      return *fault = "array " + a.level + ": too few members", false;
    s->arrays.push_back(std::move(a));
  } else if (verb == "find_order") {
    // A second find_order line replaces the first, whereas hot_add lines below add up.
    s->find_order.assign(w.begin() + 1, w.end());
  } else if (verb == "hot_add") {
    s->hot_add.insert(s->hot_add.end(), w.begin() + 1, w.end());
  } else if (verb == "option") {
    const std::string& key = w[1];
    bool flag = false;
    if (key == "nv_uncached_extension" || key == "echo_log") {
      if (!ParseOnOff(w[2], &flag)) return *fault = key + ": on or off", false;
      (key == "echo_log" ? s->platform.echo_log : s->platform.nv_uncached_extension) = flag;
      return true;
    }
    if (!ParseNumber(w[2], &n)) return *fault = key + ": a number", false;
    if (key == "uncached_limit") {
      s->platform.uncached_limit = n;
    } else if (key == "pool_limit") {
      s->platform.pool_limit = n;
    } else if (key == "msi_message_limit") {
      s->platform.msi_message_limit = static_cast<uint32_t>(n);
    } else if (key == "busy_retry_us") {
      // Given in microseconds and kept in nanoseconds: 5 is stored as 5000.
      s->port.busy_retry_ns = n * 1000;
    } else if (key == "busy_retry_limit") {
      s->port.busy_retry_limit = static_cast<uint32_t>(n);
    } else if (key == "queue_depth") {
      if (n == 0) return *fault = "queue_depth: at least 1", false;
      s->port.queue_depth = static_cast<uint32_t>(n);
    } else {
      return *fault = "unknown option '" + key + "'", false;
    }
  } else {
    return *fault = "unknown statement '" + verb + "'", false;
  }
  return true;
}

}  // namespace

bool ParseSettings(const std::string& text, const std::string& base_dir, MachineSettings* settings,
                   std::string* error) {
  // Everything is gathered in this local and moved to *settings only after the last check.
  // base_dir is set before the first line because nv_dir is resolved while its line is read.
  MachineSettings s;
  s.base_dir = base_dir.empty() ? "." : base_dir;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines count too, so the numbers in messages match the file.
    ++number;
    std::vector<std::string> words;
    std::string fault;
    if (!SplitFields(line, &words)) {
      fault = "a quote is not closed";
    } else if (words.empty()) {
      continue;
    }
    // The fault is tested first: a line with an open quote may have produced no words, and
    // Statement reads w[0].
    if (!fault.empty() || !Statement(words, static_cast<uint32_t>(number), &s, &fault)) {
      if (error != nullptr)
        *error =
            "line " + std::to_string(number) + ": " + (fault.empty() ? "bad statement" : fault);
      return false;
    }
  }
  for (const std::string& name : s.find_order) {
    if (s.Controller(name) == nullptr) {
      if (error != nullptr) *error = "find_order names an unknown controller '" + name + "'";
      return false;
    }
  }
  for (const std::string& name : s.hot_add) {
    if (s.Controller(name) == nullptr) {
      if (error != nullptr) *error = "hot_add names an unknown controller '" + name + "'";
      return false;
    }
  }
  for (const ArraySetting& a : s.arrays) {
    for (const auto& [controller, port] : a.members) {
      const ControllerSpec* c = s.Controller(controller);
      bool found = false;
      // A drive without port= counts by its place in the list, so the second one is port 1 here.
      // An unknown controller leaves found false and is reported in the same way.
      for (size_t d = 0; c != nullptr && d < c->drives.size(); ++d)
        found = found || c->drives[d].Get("port", std::to_string(d)) == std::to_string(port);
      if (!found) {
        if (error != nullptr)
          *error = "line " + std::to_string(a.line) + ": array member " + controller + ":" +
                   std::to_string(port) + " is no drive";
        return false;
      }
    }
  }
  for (const RegistrySpec& r : s.registry) {
    if (!r.adapter.empty() && s.Controller(r.adapter) == nullptr) {
      if (error != nullptr) *error = "registry value for an unknown controller '" + r.adapter + "'";
      return false;
    }
  }
  *settings = std::move(s);
  return true;
}

bool LoadSettings(const std::string& path, MachineSettings* settings, std::string* error,
                  const std::string& base_dir) {
  struct stat st {};
  // A folder can be opened for reading on Linux but yields no text, which would pass as empty
  // settings. A path that stat cannot find goes on to the open below, which reports it.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = path + " is not a settings file (a folder or a device)";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  size_t slash = path.rfind('/');
  // A base_dir from the caller wins; otherwise relative paths start at the file's own folder,
  // "conf" for "conf/machine.txt".
  std::string dir = !base_dir.empty()            ? base_dir
                    : slash == std::string::npos ? "."
                                                 : path.substr(0, slash);
  return ParseSettings(text.str(), dir, settings, error);
}

}  // namespace host
