// A machine that stays up, administered as a person does it: `kx serve` boots four SATA disks,
// `kx --connect` makes a RAID5 of three with the fourth as its spare, an ext4 file system goes
// onto the unit over NBD (nbdfuse), a member is pulled while files are being written, the
// rebuild onto the spare is watched to its end, the files are checked, the machine is stopped
// as at a power failure and served again, and the files are checked once more. Then what a
// person gets wrong: each refused with a message and a non-zero exit, the images untouched.
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/kx_run.h"

namespace {

struct Result {
  int exit_code = -1;
  std::string output;
};

Result Shell(const std::string& command) {
  Result run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 100 ms for at most `seconds`.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Ended: no such process, or one that only waits for its parent to reap it. A leader thread
// turns zombie while the other threads still exit, holding the process's files (and locks):
// only a zombie without other threads is gone.
bool Gone(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(proc + "/stat");
  const size_t paren = stat.rfind(')');
  if (stat.empty()) return true;
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z')
    return false;
  std::error_code failed;
  size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", failed);
       !failed && it != std::filesystem::directory_iterator(); it.increment(failed))
    ++threads;
  return threads <= 1;
}

// The values of a JSON key in order ("key": "value" or "key": number).
std::vector<std::string> Values(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  const std::string quoted = "\"" + key + "\": ";
  for (size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
    size_t start = at + quoted.size();
    if (json[start] == '"') {
      ++start;
      values.push_back(json.substr(start, json.find('"', start) - start));
    } else {
      values.push_back(json.substr(start, json.find_first_of(",}]", start) - start));
    }
  }
  return values;
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx_serve_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/kx.sock";
    std::filesystem::create_directories(dir_ + "/state/nv");
  }
  void TearDown() override {
    if (!mount_.empty()) Shell("fusermount3 -u " + mount_);
    if (pid_ > 0) {
      Admin("stop --crash");
      if (!WaitFor([&] { return Gone(pid_); }, 30)) ::kill(pid_, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
  }

  void Configure(const std::string& text) { std::ofstream(dir_ + "/m.conf") << text; }
  // kx serve over one 64 MiB drive with four processors taking turns.
  void ServeOneDrive() {
    Configure(
        "processors 4\n"
        "controller sata0 ahci ports=1\n"
        "drive sata0 port=0 image=d0.img size=64M\n"
        "nv_dir nv\n");
    StartServe();
  }
  std::string ServeArguments(const std::string& socket) const {
    return "serve --images " + dir_ + "/state " + dir_ + "/m.conf --socket " + socket;
  }
  // kx serve in the background, its pid in pid_; ready once its socket is there.
  void StartServe() {
    std::filesystem::remove(dir_ + "/pid");
    Shell("sh -c 'echo $$ > " + dir_ + "/pid; exec " + KX_TOOL + " " + ServeArguments(socket_) +
          "' > " + dir_ + "/serve.log 2>&1 &");
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir_ + "/pid").empty(); }, 10));
    pid_ = std::stoi(ReadFile(dir_ + "/pid"));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(socket_) || Gone(pid_); }, 120))
        << ReadFile(dir_ + "/serve.log");
    ASSERT_TRUE(std::filesystem::exists(socket_)) << ReadFile(dir_ + "/serve.log");
  }
  // The machine stops; kx serve ends and takes its socket away.
  void Stop(bool crash) {
    Result stop = Admin(crash ? "stop --crash" : "stop");
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    ASSERT_TRUE(WaitFor([&] { return Gone(pid_); }, 60)) << ReadFile(dir_ + "/serve.log");
    pid_ = -1;
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
  // A command to the served machine, bounded in time.
  Result Admin(const std::string& words) {
    return Shell("timeout 120 " KX_TOOL " --connect " + socket_ + " " + words);
  }
  Result AdminJson(const std::string& words) { return Admin("--json " + words); }
  std::string Uri(const std::string& name) const {
    return "'nbd+unix:///" + name + "?socket=" + socket_ + "'";
  }

  // nbdfuse shows the export as <mount>/nbd.
  void Mount(const std::string& name) {
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0)
        << "FUSE is not available here (/dev/fuse cannot be opened): this test needs it";
    mount_ = dir_ + "/mnt";
    std::filesystem::create_directories(mount_);
    Shell("nbdfuse " + mount_ + " " + Uri(name) + " > " + dir_ + "/fuse.log 2>&1 &");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(mount_ + "/nbd"); }, 60))
        << ReadFile(dir_ + "/fuse.log");
  }
  void Unmount() {
    Shell("fusermount3 -u " + mount_);
    WaitFor([&] { return !std::filesystem::exists(mount_ + "/nbd"); }, 30);
    mount_.clear();
  }

  std::string dir_, socket_, mount_;
  int pid_ = -1;
};

const char kFourDisks[] =
    "controller sata0 ahci ports=4\n"
    "drive sata0 port=0 image=d0.img size=1G\n"
    "drive sata0 port=1 image=d1.img size=1G\n"
    "drive sata0 port=2 image=d2.img size=1G\n"
    "drive sata0 port=3 image=d3.img size=1G\n"
    "nv_dir nv\n";

TEST_F(Served, AnAdministratorsWeek) {
  Configure(kFourDisks);
  ASSERT_NO_FATAL_FAILURE(StartServe());

  // Fresh disks are passed through; their records go before the disks make an array.
  const std::vector<std::string> legacy = Values(AdminJson("arrays").output, "id");
  ASSERT_EQ(legacy.size(), 4u);
  Result deleted =
      Admin("delete " + legacy[0] + " " + legacy[1] + " " + legacy[2] + " " + legacy[3]);
  ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  const std::vector<std::string> disks = Values(AdminJson("disks").output, "id");
  ASSERT_EQ(disks.size(), 4u);
  Result created = Admin("create raid5 384 " + disks[0] + " " + disks[1] + " " + disks[2] +
                         " --spare " + disks[3]);
  ASSERT_EQ(created.exit_code, 0) << created.output;
  // The initialisation, watched to its end: redrawn in place on a terminal (script gives the
  // watch one), plain lines otherwise.
  Shell("timeout 300 script -qec '" KX_TOOL " --connect " + socket_ + " tasks --watch' " + dir_ +
        "/tty.log > /dev/null 2>&1 &");
  Result watched = Shell("timeout 300 " KX_TOOL " --connect " + socket_ + " tasks --watch");
  ASSERT_EQ(watched.exit_code, 0) << watched.output;
  EXPECT_NE(watched.output.find("create "), std::string::npos) << watched.output;
  EXPECT_NE(watched.output.find("% "), std::string::npos) << watched.output;
  EXPECT_EQ(watched.output.substr(watched.output.size() - 14), "no tasks left\n") << watched.output;
  EXPECT_EQ(watched.output.find('\033'), std::string::npos) << "no terminal, no escapes";
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(dir_ + "/tty.log").find("no tasks left") != std::string::npos; }, 30));
  const std::string tty = ReadFile(dir_ + "/tty.log");
  EXPECT_NE(tty.find("\033[1A\033[Karray 1  create"), std::string::npos)
      << "the task's line is drawn again in place: " << tty;

  // The unit is listed by its address and reached by its array id as well.
  const std::string arrays = AdminJson("arrays").output;
  const std::vector<std::string> ids = Values(arrays, "id");
  ASSERT_EQ(ids.size(), 1u) << arrays;
  const std::string array = ids[0];
  Result list = Shell("nbdinfo --list " + Uri(""));
  ASSERT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find("export=\"0:"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("array " + array), std::string::npos) << list.output;
  Result units = Admin("");
  EXPECT_EQ(units.exit_code, 0) << units.output;
  EXPECT_NE(units.output.find("1 units served over NBD"), std::string::npos) << units.output;
  EXPECT_NE(units.output.find("export also as " + array), std::string::npos) << units.output;
  Result size = Shell("nbdinfo --size " + Uri(array));
  ASSERT_EQ(size.exit_code, 0) << size.output;
  EXPECT_EQ(size.output, std::to_string(384ull << 20) + "\n");

  // A tree of files, put on the unit by mke2fs.
  std::mt19937 rng(44);
  const std::string tree = dir_ + "/tree";
  std::filesystem::create_directories(tree + "/sub");
  std::vector<std::string> files;
  auto make = [&](const std::string& name, size_t bytes) {
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    files.push_back(name);
  };
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, size_t>>{{"tree/empty", 0},
                                                   {"tree/small", 100},
                                                   {"tree/sub/middle", 70000},
                                                   {"tree/large", 3 << 20}})
    make(name, bytes);
  ASSERT_NO_FATAL_FAILURE(Mount(array));
  const std::string image = mount_ + "/nbd";
  Result mkfs = Shell("mke2fs -q -F -t ext4 -d " + tree + " " + image);
  ASSERT_EQ(mkfs.exit_code, 0) << mkfs.output;

  // More files written while a member is pulled out.
  std::filesystem::create_directories(dir_ + "/more");
  std::string commands;
  for (int i = 0; i < 8; ++i) {
    make("more/f" + std::to_string(i), 2 << 20);
    commands += "write " + dir_ + "/more/f" + std::to_string(i) + " f" + std::to_string(i) + "\n";
  }
  std::ofstream(dir_ + "/commands") << commands;
  Shell("(debugfs -w -f " + dir_ + "/commands " + image + "; echo \"ended $?\") > " + dir_ +
        "/debugfs.log 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result pulled = Admin("disk pull sata0:1");
  ASSERT_EQ(pulled.exit_code, 0) << pulled.output;
  EXPECT_EQ(pulled.output, "disk sata0:1: pulled\n");
  // Degraded, rebuilding onto the spare while the writes go on: the progress rises until the
  // task ends.
  auto ended = [&] { return ReadFile(dir_ + "/debugfs.log").find("ended ") != std::string::npos; };
  bool degraded = false;
  std::vector<uint64_t> progress;
  for (int round = 0; round < 1200; ++round) {
    const bool writing = !ended();
    const std::string state = AdminJson("arrays").output;
    degraded |= state.find("\"state\": \"degraded\"") != std::string::npos;
    const std::string tasks = AdminJson("tasks").output;
    ASSERT_EQ(tasks.rfind("{\"tasks\": [", 0), 0u) << tasks;
    const std::vector<std::string> kinds = Values(tasks, "task");
    if (kinds.empty() && !writing) break;
    for (const std::string& kind : kinds) EXPECT_EQ(kind, "rebuild") << tasks;
    const std::vector<std::string> values = Values(tasks, "progress");
    if (!values.empty()) progress.push_back(std::stoull(values[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string written = ReadFile(dir_ + "/debugfs.log");
  EXPECT_NE(written.find("ended 0"), std::string::npos) << written;
  EXPECT_EQ(written.find("rror"), std::string::npos) << written;
  EXPECT_TRUE(degraded);
  ASSERT_GE(progress.size(), 2u) << "the rebuild was never seen running";
  EXPECT_LT(progress.front(), progress.back());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
  const std::string rebuilt = AdminJson("arrays").output;
  EXPECT_NE(rebuilt.find("\"state\": \"normal\""), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find("\"disk\": \"" + disks[3] + "\""), std::string::npos)
      << "the spare took the pulled member's place: " << rebuilt;
  EXPECT_EQ(rebuilt.find("\"disk\": \"" + disks[1] + "\""), std::string::npos) << rebuilt;

  // The event log tells the story in words, with the arguments named.
  Result events = Admin("events");
  EXPECT_EQ(events.exit_code, 0) << events.output;
  for (const char* line :
       {"disk gone: disk 0:1\n", "rebuild started: array 1\n", "rebuild completed: array 1\n"})
    EXPECT_NE(events.output.find(line), std::string::npos) << line << events.output;
  Result json = AdminJson("events");
  EXPECT_NE(json.output.find("\"meaning\": \"rebuild completed\", \"array\": \"1\""),
            std::string::npos)
      << json.output;

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    Result fsck = Shell("e2fsck -fn " + image);
    EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
    for (const std::string& name : files) {
      const std::string out = dir_ + "/dumped";
      std::filesystem::remove(out);
      const std::string inside =
          name.rfind("tree/", 0) == 0 ? name.substr(4) : "/" + name.substr(5);
      Result dump = Shell("debugfs -R 'dump " + inside + " " + out + "' " + image);
      ASSERT_EQ(dump.exit_code, 0) << dump.output;
      EXPECT_TRUE(ReadFile(out) == ReadFile(dir_ + "/" + name)) << name;
    }
  };
  check("after the rebuild");

  // A power failure, and the machine served again over the same images.
  Unmount();
  ASSERT_NO_FATAL_FAILURE(Stop(true));
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const std::string again = AdminJson("arrays").output;
  EXPECT_EQ(Values(again, "id"), std::vector<std::string>{array}) << again;
  EXPECT_NE(again.find("\"state\": \"normal\""), std::string::npos) << again;
  ASSERT_NO_FATAL_FAILURE(Mount(array));
  check("after the crash");
  Unmount();
  ASSERT_NO_FATAL_FAILURE(Stop(false));
}

// What a person gets wrong, each answered with a message and a non-zero exit.
TEST_F(Served, MistakesAreRefusedAndChangeNothing) {
  Configure(
      "controller sata0 ahci ports=4\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "drive sata0 port=1 image=d1.img size=64M\n"
      "nv_dir nv\n");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  struct Case {
    const char* name;
    std::string arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {"the socket exists", ServeArguments(socket_), 1, "kx.sock exists"},
      {"a second machine on the images", ServeArguments(dir_ + "/other.sock"), 1,
       "d0.img is in use by another machine"},
      {"a pull of a port without a disk", "--connect " + socket_ + " disk pull sata0:3", 1,
       "no disk at sata0:3"},
      {"a port the controller lacks", "--connect " + socket_ + " disk pull sata0:9", 1,
       "sata0 has ports 0 to 3"},
      {"no such controller", "--connect " + socket_ + " disk errors nvme7:0 10", 1,
       "no controller nvme7"},
      {"an insert into a full port", "--connect " + socket_ + " disk insert sata0:0", 1,
       "sata0:0 holds a disk"},
      {"an insert of nothing pulled", "--connect " + socket_ + " disk insert sata0:2", 1,
       "nothing was pulled from sata0:2"},
      {"a backwards block range", "--connect " + socket_ + " disk errors sata0:0 9-3", 2,
       "disk errors <ctrl>:<port>"},
      {"an unknown word", "--connect " + socket_ + " arrrays", 2, "'arrrays' is no subcommand"},
      {"disk without a machine", "disk pull sata0:0", 2, "acts on a served machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounded: a second machine that were let in would serve until stopped.
    Result run = Shell("timeout 60 " KX_TOOL " " + c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.sock"));
  // An export nobody has.
  Result unknown = Shell("nbdinfo " + Uri("0:9:0"));
  EXPECT_NE(unknown.exit_code, 0) << unknown.output;
  // Medium errors, then the pulled disk back where it was.
  Result errors = Admin("disk errors sata0:0 100-107");
  EXPECT_EQ(errors.exit_code, 0) << errors.output;
  EXPECT_EQ(Admin("disk pull sata0:1").exit_code, 0);
  Result inserted = Admin("disk insert sata0:1");
  EXPECT_EQ(inserted.exit_code, 0) << inserted.output;
  ASSERT_NO_FATAL_FAILURE(Stop(false));

  // A stopped machine answers nothing.
  Result stopped = Admin("arrays");
  EXPECT_EQ(stopped.exit_code, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("no machine serves " + socket_), std::string::npos)
      << stopped.output;

  // Images another program holds are refused before anything is written to them.
  const std::string before = ReadFile(dir_ + "/state/d1.img");
  int held = ::open((dir_ + "/state/d1.img").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const std::string& arguments :
       {ServeArguments(socket_), "--images " + dir_ + "/state " + dir_ + "/m.conf arrays"}) {
    Result refused = Shell("timeout 60 " KX_TOOL " " + arguments);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_NE(refused.output.find("d1.img is in use by another machine"), std::string::npos)
        << refused.output;
  }
  ::close(held);
  EXPECT_TRUE(ReadFile(dir_ + "/state/d1.img") == before);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A raw NBD client on the served socket: the negotiation with GO, then requests.
class RawNbd {
 public:
  explicit RawNbd(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fd_ = -1;
    uint8_t greeting[18];
    if (!Read(greeting, sizeof(greeting))) return;
    const uint32_t flags = htobe32(3);  // fixed newstyle, no zeroes
    Write(&flags, 4);
  }
  ~RawNbd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Read(void* p, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n != 0) {
      ssize_t got = ::recv(fd_, b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool Write(const void* p, size_t n) {
    return fd_ >= 0 && ::send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // A read that finds nothing for this long fails instead of waiting on.
  void Patience(int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // An option with `data`; the reply types until the final one (ACK or an error).
  std::vector<uint32_t> Option(uint32_t option, const std::string& data, uint32_t length) {
    std::vector<uint32_t> types;
    uint8_t header[16];
    const uint64_t magic = htobe64(0x49484156454f5054ull);
    const uint32_t o = htobe32(option), l = htobe32(length);
    std::memcpy(header, &magic, 8);
    std::memcpy(header + 8, &o, 4);
    std::memcpy(header + 12, &l, 4);
    if (!Write(header, 16) || !Write(data.data(), data.size())) return types;
    for (int i = 0; i < 16; ++i) {
      uint8_t reply[20];
      if (!Read(reply, sizeof(reply))) return types;
      uint32_t type, rlength;
      std::memcpy(&type, reply + 12, 4);
      std::memcpy(&rlength, reply + 16, 4);
      std::vector<uint8_t> body(be32toh(rlength));
      if (!Read(body.data(), body.size())) return types;
      types.push_back(be32toh(type));
      if (be32toh(type) == 1 || (be32toh(type) & 0x80000000u) != 0) break;
    }
    return types;
  }
  std::vector<uint32_t> Go(const std::string& name) {
    std::string data(4, '\0');
    const uint32_t n = htobe32(static_cast<uint32_t>(name.size()));
    std::memcpy(data.data(), &n, 4);
    data += name;
    data += std::string(2, '\0');
    return Option(7, data, static_cast<uint32_t>(data.size()));
  }
  // A request's header: magic, no flags, type, cookie, offset, length, big-endian.
  static void Header(uint8_t* h, uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length) {
    const uint32_t magic = htobe32(0x25609513), l = htobe32(length);
    const uint16_t flags = 0, t = htobe16(type);
    const uint64_t c = htobe64(cookie), o = htobe64(offset);
    std::memcpy(h, &magic, 4);
    std::memcpy(h + 4, &flags, 2);
    std::memcpy(h + 6, &t, 2);
    std::memcpy(h + 8, &c, 8);
    std::memcpy(h + 16, &o, 8);
    std::memcpy(h + 24, &l, 4);
  }
  // A request; the reply's error, or -1 when the connection ended.
  int64_t Request(uint16_t type, uint64_t offset, uint32_t length,
                  const std::string& payload = "") {
    uint8_t h[28];
    Header(h, type, 7, offset, length);
    if (!Write(h, 28) || !Write(payload.data(), payload.size())) return -1;
    uint8_t reply[16];
    if (!Read(reply, sizeof(reply))) return -1;
    uint32_t error;
    std::memcpy(&error, reply + 4, 4);
    if (error == 0 && type == 0) {
      std::vector<uint8_t> data(length);
      if (!Read(data.data(), length)) return -1;
    }
    return be32toh(error);
  }

 private:
  int fd_ = -1;
};

// Writes at depth 32 to a RAID1 through kx serve, which is killed (SIGKILL) among them: a
// killed process stands for a power failure. Served
// again over the same images, every block holds the last write the server acknowledged over it,
// or the one write still out over it then (a block has one write out at most).
TEST_F(Served, AKilledServerLosesNoAcknowledgedWrite) {
  Configure(
      "processors 4\n"
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=1G\n"
      "drive sata0 port=1 image=d1.img size=1G\n"
      "nv_dir nv\n"
      "array raid1 sata0:0 sata0:1 member_size=64M\n");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const std::vector<std::string> ids = Values(AdminJson("arrays").output, "id");
  ASSERT_EQ(ids.size(), 1u);
  constexpr uint32_t kBlock = 4096, kBlocks = (64u << 20) / kBlock, kDepth = 32;
  // The data of write `seq` to `block`: its numbers, then bytes drawn from them.
  auto data = [](uint32_t block, uint64_t seq) {
    std::string bytes(kBlock, '\0');
    std::memcpy(bytes.data(), &block, 4);
    std::memcpy(bytes.data() + 4, &seq, 8);
    uint64_t x = seq * 0x9E3779B97F4A7C15ull + block + 1;
    for (uint32_t i = 12; i < kBlock; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      bytes[i] = static_cast<char>(x >> 56);
    }
    return bytes;
  };
  // The model, by block: the writes sent in order, and whether each was acknowledged.
  struct Sent {
    uint32_t block;
    bool acked = false;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Sent> sent;  // by seq (the request's cookie)
  std::vector<std::vector<uint64_t>> by_block(kBlocks);
  std::vector<bool> out(kBlocks, false);  // a write to the block is out
  uint32_t in_flight = 0;
  uint64_t acked = 0;
  bool broken = false;
  RawNbd nbd(socket_);
  ASSERT_EQ(nbd.Go(ids[0]), (std::vector<uint32_t>{3, 3, 1}));
  std::thread replies([&] {
    for (;;) {
      uint8_t reply[16];
      if (!nbd.Read(reply, sizeof(reply))) break;
      uint32_t error;
      uint64_t cookie;
      std::memcpy(&error, reply + 4, 4);
      std::memcpy(&cookie, reply + 8, 8);
      cookie = be64toh(cookie);
      std::lock_guard<std::mutex> guard(lock);
      if (error != 0 || cookie >= sent.size()) {
        ADD_FAILURE() << "reply with error " << be32toh(error) << " for cookie " << cookie;
        break;
      }
      sent[cookie].acked = true;
      out[sent[cookie].block] = false;
      --in_flight;
      ++acked;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(lock);
    broken = true;
    changed.notify_all();
  });
  std::thread writes([&] {
    std::mt19937 rng(7);
    for (;;) {
      uint32_t block;
      uint64_t seq;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return broken || in_flight < kDepth; });
        if (broken) return;
        do {
          block = rng() % kBlocks;
        } while (out[block]);
        seq = sent.size();
        sent.push_back({block});
        by_block[block].push_back(seq);
        out[block] = true;
        ++in_flight;
      }
      uint8_t h[28];
      RawNbd::Header(h, 1, seq, uint64_t{block} * kBlock, kBlock);
      const std::string payload = data(block, seq);
      if (!nbd.Write(h, sizeof(h)) || !nbd.Write(payload.data(), payload.size())) return;
    }
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(120),
                                 [&] { return broken || acked >= 20000; }));
    ASSERT_FALSE(broken) << ReadFile(dir_ + "/serve.log");
  }
  ::kill(pid_, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Gone(pid_); }, 60));
  pid_ = -1;
  // The connection ends with the process; what it sent after that is out for good.
  writes.join();
  replies.join();
  std::filesystem::remove(socket_);

  ASSERT_NO_FATAL_FAILURE(StartServe());
  RawNbd check(socket_);
  ASSERT_EQ(check.Go(ids[0]), (std::vector<uint32_t>{3, 3, 1}));
  uint64_t blocks = 0, unsettled = 0;
  for (uint32_t block = 0; block < kBlocks; ++block) {
    const std::vector<uint64_t>& seqs = by_block[block];
    if (seqs.empty()) continue;
    ++blocks;
    uint8_t h[28];
    RawNbd::Header(h, 0, 0, uint64_t{block} * kBlock, kBlock);
    uint8_t reply[16];
    std::string read(kBlock, '\0');
    ASSERT_TRUE(check.Write(h, sizeof(h)) && check.Read(reply, sizeof(reply)) &&
                check.Read(read.data(), kBlock));
    ASSERT_EQ(reply[4] | reply[5] | reply[6] | reply[7], 0) << "block " << block;
    // The last write, and the one before it when the last was still out.
    const uint64_t last = seqs.back();
    bool matched = read == data(block, last);
    if (!sent[last].acked) {
      ++unsettled;
      matched = matched || (seqs.size() >= 2 ? read == data(block, seqs[seqs.size() - 2])
                                             : read == std::string(kBlock, '\0'));
    }
    EXPECT_TRUE(matched) << "block " << block << ": " << seqs.size() << " writes, the last "
                         << (sent[last].acked ? "acknowledged" : "still out");
  }
  EXPECT_GE(blocks, 10000u);
  EXPECT_LE(unsettled, kDepth);
  Stop(false);
}

// What an NBD client sends is bounded by what the server offers: requests outside the unit,
// unknown exports and malformed or oversized options are refused, and the unit's data stays.
TEST_F(Served, TheNbdServerRefusesWhatLiesOutsideAUnit) {
  Configure(
      "controller sata0 ahci ports=2\n"
      "drive sata0 port=0 image=d0.img size=64M\n"
      "nv_dir nv\n");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  const uint64_t size = 64ull << 20;
  {
    RawNbd nbd(socket_);
    EXPECT_EQ(nbd.Go("0:9:0"), std::vector<uint32_t>{0x80000006u}) << "unknown export";
    // INFO whose name length runs past its data.
    EXPECT_EQ(nbd.Option(6, std::string("\0\0\1\0", 4) + "0:2:0" + std::string(2, '\0'), 11),
              std::vector<uint32_t>{0x80000003u});
    EXPECT_EQ(nbd.Option(3, "x", 1), std::vector<uint32_t>{0x80000003u}) << "LIST with data";
    EXPECT_EQ(nbd.Option(8, "", 0), std::vector<uint32_t>{0x80000001u}) << "structured replies";
    EXPECT_EQ(nbd.Go("0:2:0"), (std::vector<uint32_t>{3, 3, 1}));
    const std::string block(512, 'k');
    EXPECT_EQ(nbd.Request(1, size - 512, 512, block), 0);
    EXPECT_EQ(nbd.Request(0, size - 512, 512), 0);
    struct Case {
      const char* name;
      uint16_t type;
      uint64_t offset;
      uint32_t length;
      int64_t error;
    } cases[] = {
        {"a read past the end", 0, size - 512, 1024, EINVAL},
        {"a read at an offset that wraps", 0, ~0ull - 100, 512, EINVAL},
        {"a trim past the end", 4, size, 512, EINVAL},
        {"a read longer than the largest request", 0, 0, 64u << 20, EOVERFLOW},
        {"a read of 4 GiB", 0, 0, 0xFFFFF000u, EINVAL},
        {"a command the server did not offer", 6, 0, 512, EINVAL},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(nbd.Request(c.type, c.offset, c.length), c.error);
    }
    // A write past the end is refused after its data is taken in: the connection stays in step.
    EXPECT_EQ(nbd.Request(1, size, 512, block), EINVAL);
    EXPECT_EQ(nbd.Request(3, 0, 0), 0) << "flush";
    // A write whose data no request may carry ends the connection.
    EXPECT_EQ(nbd.Request(1, 0, 64u << 20), -1);
  }
  {
    // An option longer than any the server takes ends the negotiation.
    RawNbd nbd(socket_);
    EXPECT_TRUE(nbd.Option(6, "", 1u << 30).empty());
  }
  // The block written at the end is there, and nothing was written past it.
  Stop(false);
  const std::string image = ReadFile(dir_ + "/state/d0.img");
  ASSERT_EQ(image.size(), size);
  EXPECT_EQ(image.substr(size - 512), std::string(512, 'k'));
}

// Writes larger than one SRB go to the machine piece by piece as their data comes: several of
// them sent back to back, of lengths that end inside a piece, land whole where they were sent;
// a client that goes away in the middle of one costs the server nothing (the next client is
// served and the server stops).
TEST_F(Served, LargeWritesLandWholeAndAClientGoneMidwayIsNoHarm) {
  ASSERT_NO_FATAL_FAILURE(ServeOneDrive());
  auto data = [](uint32_t seed, uint32_t length) {
    std::string bytes(length, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(x >> 56);
    }
    return bytes;
  };
  struct Write {
    uint64_t offset;
    uint32_t length;
  };
  // The adapter's largest transfer is 220 KiB: one piece and a block, pieces and a tail, whole
  // pieces and more.
  const Write writes[] = {
      {1u << 20, (220u << 10) + 512}, {4u << 20, 1u << 20},    {8u << 20, (1u << 20) + 3 * 512},
      {12u << 20, 3u << 20},          {20u << 20, 440u << 10},
  };
  {
    RawNbd nbd(socket_);
    ASSERT_EQ(nbd.Go(""), (std::vector<uint32_t>{3, 3, 1}));
    for (uint32_t i = 0; i < std::size(writes); ++i) {
      uint8_t h[28];
      RawNbd::Header(h, 1, 100 + i, writes[i].offset, writes[i].length);
      const std::string payload = data(i, writes[i].length);
      ASSERT_TRUE(nbd.Write(h, sizeof(h)) && nbd.Write(payload.data(), payload.size()));
    }
    std::vector<uint64_t> answered;
    for (uint32_t i = 0; i < std::size(writes); ++i) {
      uint8_t reply[16];
      ASSERT_TRUE(nbd.Read(reply, sizeof(reply))) << ReadFile(dir_ + "/serve.log");
      uint32_t error;
      uint64_t cookie;
      std::memcpy(&error, reply + 4, 4);
      std::memcpy(&cookie, reply + 8, 8);
      EXPECT_EQ(be32toh(error), 0u);
      answered.push_back(be64toh(cookie));
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<uint64_t>{100, 101, 102, 103, 104}));
  }
  {
    // A write of 2 MiB whose client goes after 700 KiB of its data: three pieces came.
    RawNbd nbd(socket_);
    ASSERT_EQ(nbd.Go(""), (std::vector<uint32_t>{3, 3, 1}));
    uint8_t h[28];
    RawNbd::Header(h, 1, 1, 40u << 20, 2u << 20);
    const std::string part = data(9, 700u << 10);
    ASSERT_TRUE(nbd.Write(h, sizeof(h)) && nbd.Write(part.data(), part.size()));
  }
  {
    RawNbd nbd(socket_);
    ASSERT_EQ(nbd.Go(""), (std::vector<uint32_t>{3, 3, 1}));
    EXPECT_EQ(nbd.Request(1, 30u << 20, 1u << 20, data(7, 1u << 20)), 0);
    EXPECT_EQ(nbd.Request(3, 0, 0), 0) << "flush";
  }
  Stop(false);
  const std::string image = ReadFile(dir_ + "/state/d0.img");
  ASSERT_EQ(image.size(), 64u << 20);
  for (uint32_t i = 0; i < std::size(writes); ++i)
    EXPECT_TRUE(image.substr(writes[i].offset, writes[i].length) == data(i, writes[i].length))
        << "write " << i;
  EXPECT_TRUE(image.substr(30u << 20, 1u << 20) == data(7, 1u << 20));
  // Nothing around the writes was touched.
  EXPECT_EQ(image.substr(writes[0].offset + writes[0].length, 512), std::string(512, '\0'));
}

// A connection's negotiation runs on the machine's thread once the requests in flight have
// ended: while one client keeps large writes in flight and more queued behind them, clients that
// connect meanwhile are each served, and every write is answered and lands.
TEST_F(Served, ClientsThatConnectAmongQueuedWritesAreServed) {
  ASSERT_NO_FATAL_FAILURE(ServeOneDrive());
  constexpr uint32_t kWrite = 1u << 20, kDepth = 8;
  auto pattern = [](uint32_t round, uint32_t i) {
    return std::string(kWrite, static_cast<char>('A' + (round * kDepth + i) % 26));
  };
  std::atomic<bool> done{false}, broke{false};
  std::atomic<uint32_t> rounds{0};
  std::string failure;  // the writer's, until `broke`
  std::thread writer([&] {
    auto fail = [&](const std::string& what) {
      failure = what;
      broke = true;
    };
    RawNbd nbd(socket_);
    nbd.Patience(30);
    if (nbd.Go("") != std::vector<uint32_t>{3, 3, 1}) {
      fail("the writer's negotiation");
      return;
    }
    for (uint32_t round = 0; !done || round < 2; ++round) {
      for (uint32_t i = 0; i < kDepth; ++i) {
        uint8_t h[28];
        RawNbd::Header(h, 1, i, uint64_t{i} * kWrite, kWrite);
        const std::string data = pattern(round, i);
        if (!nbd.Write(h, sizeof(h)) || !nbd.Write(data.data(), data.size())) {
          fail("a write could not be sent");
          return;
        }
      }
      for (uint32_t i = 0; i < kDepth; ++i) {
        uint8_t reply[16];
        if (!nbd.Read(reply, sizeof(reply)) || reply[4] != 0 || reply[5] != 0 || reply[6] != 0 ||
            reply[7] != 0) {
          fail("write answer " + std::to_string(i) + " of round " + std::to_string(round));
          return;
        }
      }
      rounds = round + 1;
    }
  });
  while (rounds == 0 && !broke) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 40 && !broke; ++i) {
    RawNbd nbd(socket_);
    nbd.Patience(30);
    EXPECT_EQ(nbd.Go(""), (std::vector<uint32_t>{3, 3, 1})) << "client " << i;
  }
  done = true;
  writer.join();
  ASSERT_TRUE(failure.empty()) << failure << "\n" << ReadFile(dir_ + "/serve.log");
  Stop(false);
  const std::string image = ReadFile(dir_ + "/state/d0.img");
  for (uint32_t i = 0; i < kDepth; ++i)
    EXPECT_TRUE(image.substr(uint64_t{i} * kWrite, kWrite) == pattern(rounds - 1, i)) << i;
}

// Requests sent in bursts without waiting, of as many as a client may have in flight: the server
// holds answers back to send them together while more are to come, and still answers each
// request once, the last of each burst too, while another client keeps the machine busy; reads
// see the writes answered before them.
TEST_F(Served, EveryRequestOfABurstIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(ServeOneDrive());
  constexpr uint32_t kBlock = 4096;
  auto block = [](uint32_t round, uint32_t i) {
    return std::string(kBlock, static_cast<char>('a' + (round * 7 + i) % 26));
  };
  // The other client: reads of the last megabyte, 16 at a time, until the bursts are done.
  std::atomic<bool> done{false}, gone{false};
  std::atomic<uint64_t> busy_rounds{0};
  std::thread busy([&] {
    RawNbd other(socket_);
    other.Patience(30);
    struct Gone {
      std::atomic<bool>& gone;
      ~Gone() { gone = true; }
    } mark{gone};
    if (other.Go("") != std::vector<uint32_t>{3, 3, 1}) return;
    while (!done) {
      std::string out;
      for (uint32_t i = 0; i < 16; ++i) {
        uint8_t h[28];
        RawNbd::Header(h, 0, i, (63u << 20) + i * kBlock, kBlock);
        out.append(reinterpret_cast<const char*>(h), sizeof(h));
      }
      if (!other.Write(out.data(), out.size())) return;
      for (uint32_t i = 0; i < 16; ++i) {
        uint8_t reply[16];
        std::string data(kBlock, '\0');
        if (!other.Read(reply, sizeof(reply)) || !other.Read(data.data(), kBlock)) return;
      }
      ++busy_rounds;
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done = true;
      thread.join();
    }
  } joined{done, busy};
  while (busy_rounds == 0 && !gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(gone) << "the other client was not served";
  RawNbd nbd(socket_);
  nbd.Patience(10);
  ASSERT_EQ(nbd.Go(""), (std::vector<uint32_t>{3, 3, 1}));
  // Each burst writes its blocks, and reads back the blocks of the burst before.
  // (Fewer than 128 a burst with the reads: the server takes no more in flight, and the client
  // reads no answer before it has sent them all.)
  const uint32_t bursts[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 3, 100, 1};
  uint32_t previous = 0;
  for (uint32_t round = 0; round < std::size(bursts); ++round) {
    SCOPED_TRACE("burst " + std::to_string(round) + " of " + std::to_string(bursts[round]));
    const uint32_t n = bursts[round];
    const uint64_t at = uint64_t{round} << 20, before = uint64_t{round - 1} << 20;
    std::string out;
    for (uint32_t i = 0; i < n + previous; ++i) {
      uint8_t h[28];
      const bool write = i < n;
      RawNbd::Header(h, write ? 1 : 0, uint64_t{round} << 32 | i,
                     (write ? at + i * kBlock : before + (i - n) * kBlock), kBlock);
      out.append(reinterpret_cast<const char*>(h), sizeof(h));
      if (write) out += block(round, i);
    }
    ASSERT_TRUE(nbd.Write(out.data(), out.size()));
    std::vector<uint32_t> seen(n + previous, 0);
    for (uint32_t k = 0; k < n + previous; ++k) {
      uint8_t reply[16];
      ASSERT_TRUE(nbd.Read(reply, sizeof(reply))) << "answer " << k << " never came";
      uint32_t error;
      uint64_t cookie;
      std::memcpy(&error, reply + 4, 4);
      std::memcpy(&cookie, reply + 8, 8);
      cookie = be64toh(cookie);
      ASSERT_EQ(be32toh(error), 0u);
      ASSERT_EQ(cookie >> 32, round);
      const auto i = static_cast<uint32_t>(cookie);
      ASSERT_LT(i, n + previous);
      ++seen[i];
      if (i >= n) {
        std::string data(kBlock, '\0');
        ASSERT_TRUE(nbd.Read(data.data(), kBlock));
        EXPECT_TRUE(data == block(round - 1, i - n)) << "read " << i - n;
      }
    }
    EXPECT_EQ(seen, std::vector<uint32_t>(n + previous, 1));
    previous = n;
  }
  EXPECT_EQ(nbd.Request(3, 0, 0), 0) << "flush";
  EXPECT_FALSE(gone) << "the other client was served throughout";
}

}  // namespace
