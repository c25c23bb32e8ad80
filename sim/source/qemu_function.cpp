/*
 * Runs a QEMU process and presents its NVMe or AHCI controller as a PCI function of the simulated
 * machine. Start launches the emulator on the machine's guest RAM, so DMA needs no copying, then
 * sets up the bus as firmware would; after that, configuration and register accesses become text
 * commands on the test socket, each waiting for its answer. Interrupts come back two ways: line
 * changes as text between answers, and messages as words the controller writes to mailboxes in
 * guest RAM, which a self-repeating poll collects. The driver's own MSI and MSI-X addresses are
 * kept in a local copy while the emulator holds mailbox addresses. The dead and removed flags gate
 * the access paths, and Stop releases the process, sockets, mailboxes and temporary folder.
 */
#include "sim/qemu_function.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/checks.h"
#include "sim/guest_ram.h"

namespace sim {

namespace {

// Where the controller sits: behind a root port at 00:04.0 (so that it can be unplugged), as
// device 0 of bus 1, its BARs in the port's memory window.
constexpr uint32_t kPortDevice = 4;
constexpr uint32_t kBus = 1;
constexpr uint64_t kWindowBase = 0xE000'0000ull;
constexpr uint64_t kWindowSize = 0x0100'0000ull;  // 16 MiB
// How often the machine looks at the mailboxes and the interrupt lines.
constexpr Nanoseconds kPollInterval = 50'000;
// Emulator answers to one command come within this, or the emulator is taken for hung.
constexpr int kReplyTimeoutMs = 5'000;
// Mailbox words: one per MSI-X entry, then one for MSI.
constexpr uint32_t kMaxVectors = 1000;
// The MSI word follows the MSI-X words, so it lies 4000 bytes into the mailbox block and the block
// needs 1001 words.
constexpr uint32_t kMsiSlot = kMaxVectors;
// Poll takes zero for "no message", so the marker keeps the data of entry 0 nonzero. Entry 3
// writes 0x4B580003; entries stay below 1000 and cannot reach the marker bits.
constexpr uint32_t kMsixMarker = 0x4B58'0000u;  // data of every MSI-X message: marker | entry
// The low five bits are clear because a function with several MSI vectors puts the vector number
// there: vector 3 arrives as 0x4B03.
constexpr uint32_t kMsiMarker = 0x4B00u;        // MSI data (16 bits): marker | vector

// Taken from the steady clock so that differences stay right when the system's wall clock is set.
int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, v);
  return text;
}

// Returns a listening descriptor, or -1 with *error set and nothing left open. The length test
// uses >= because the path must fit together with its terminating zero.
int Listen(const std::string& path, std::string* error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
    *error = "cannot make socket " + path;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 1) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct QemuFunction::Impl {
  QemuFunction* self = nullptr;
  QemuConfig config;
  // Empty until Start has made the folder; Stop takes a non-empty name as the sign that there are
  // files to delete.
  std::string dir;
  size_t drives = 0;  // each may have its fault file in dir
  std::shared_ptr<GuestRam> ram;
  // -1 whenever there is no child to signal or reap, including after its exit status has been
  // collected.
  pid_t pid = -1;
  int qtest = -1, qmp = -1;
  // Bytes received past the last complete line. They must survive between calls, since one recv
  // may bring an answer and the start of the next line.
  std::string qtest_buffer, qmp_buffer;
  // Never reset once set: Command then returns at once, and register reads give all ones.
  bool dead = false;
  bool dead_reported = false;

  // Where the emulator's BARs really sit. The driver may move the BARs it sees, but those writes
  // stay in our copy and these addresses keep their values.
  uint64_t bar_base[6] = {};
  // Offsets in configuration space; 0 means that the capability is absent.
  uint32_t msi_cap = 0, msix_cap = 0, pcie_port_cap = 0;
  uint32_t msix_bar = 0, msix_count = 0;
  uint64_t msix_table = 0;
  bool msi_programmed = false;
  // Set at the driver's first write to an entry's address or data; Poll ignores the mailboxes of
  // entries not yet set.
  std::vector<bool> msix_programmed;
  std::vector<uint32_t> msix_shadow;  // address low, address high, data: three per entry
  uint8_t* mailbox = nullptr;
  uint64_t mailbox_physical = 0;
  bool ours[256] = {};   // configuration bytes served from our copy
  std::set<int> raised;  // IOAPIC inputs the emulator holds up

  // Commands that got an answer line, and the total time they took, waiting included.
  uint64_t accesses = 0;
  int64_t access_us = 0;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // read by the poll events

  ~Impl() {
    *alive = false;
    Stop();
  }

  // May be called repeatedly: what is released is also reset. The emulator is killed and reaped
  // before the mailboxes are freed, because it shares guest RAM and could otherwise still write
  // into memory handed to someone else.
  void Stop() {
    // The test matters beyond tidiness: kill with -1 would signal every process the user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (qtest >= 0) ::close(qtest);
    if (qmp >= 0) ::close(qmp);
    qtest = qmp = -1;
    if (mailbox != nullptr && ram != nullptr) ram->Free(mailbox);
    mailbox = nullptr;
    if (!dir.empty()) {
      for (const char* name : {"qtest.sock", "qmp.sock", "qemu.log"}) {
        ::unlink((dir + "/" + name).c_str());
      }
      // Drives without faults have no such file, and unlink then just fails. The names must go
      // before rmdir, which removes an empty folder only, and before dir is cleared, since
      // FaultFile builds on it.
      for (size_t i = 0; i < drives; ++i) ::unlink(FaultFile(i).c_str());
      ::rmdir(dir.c_str());
      dir.clear();
    }
  }

  std::string FaultFile(size_t drive) const {
    return dir + "/blkdebug-" + std::to_string(drive) + ".conf";
  }

  // The last 2000 characters of the emulator's output, without trailing line ends. It must be
  // called before Stop, which deletes the log.
  std::string Log() const {
    std::ifstream in(dir + "/qemu.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (s.size() > 2000) s = s.substr(s.size() - 2000);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.empty() ? "(nothing)" : s;
  }

  // Keeps the first cause: later calls return at once. A function already removed is marked dead
  // without a report, since its end is then expected. The process and the folder remain until
  // Stop.
  void Died(const std::string& what) {
    if (dead) return;
    dead = true;
    if (!dead_reported && !self->removed_) {
      dead_reported = true;
      std::string text = "emulator of " + self->name_ + " " + what + "; it printed: " + Log();
      std::fprintf(stderr, "%s\n", text.c_str());
      Checks::Record(self, text);
    }
  }

  // One line from `fd`'s stream, waiting up to `timeout_ms`; false on end, error or time-out.
  bool ReadLine(int fd, std::string& buffer, std::string* line, int timeout_ms) {
    // Looks in the buffer before polling, so a line that came with an earlier one is returned
    // without waiting. A time-out of 0 therefore means "what is here already", as DrainAsync uses
    // it.
    for (;;) {
      size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        *line = buffer.substr(0, end);
        // The control socket ends its lines with CR LF, the test socket with LF alone.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buffer.erase(0, end + 1);
        return true;
      }
      pollfd p = {fd, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout_ms);
      if (ready <= 0) return false;
      char chunk[4096];
      ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(got));
    }
  }

  bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      // Send may take part of the text, hence the loop. MSG_NOSIGNAL turns a closed socket into a
      // false return where SIGPIPE would end the whole test.
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // An interrupt line changed ("IRQ raise N" / "IRQ lower N"), reported between answers.
  void Async(const std::string& line) {
    int pin = 0;
    if (std::sscanf(line.c_str(), "IRQ raise %d", &pin) == 1) {
      raised.insert(pin);
    } else if (std::sscanf(line.c_str(), "IRQ lower %d", &pin) == 1) {
      raised.erase(pin);
    } else {
      return;
    }
    // The machine has no other INTx source: any PCI input (16 and up) is this function's.
    bool level = false;
    // With inputs 4 and 16 up the level is high; when 16 is lowered it falls, although 4 is still
    // in the set.
    for (int p : raised) level = level || p >= 16;
    self->RaiseLevel(level);
  }

  // Sends one command and returns the answer ("OK ..." or "FAIL ..."); empty when the emulator
  // is gone. A malformed line would stop the emulator, so only the few forms below are sent.
  std::string Command(const std::string& text) {
    if (dead) return "";
    int64_t start = SteadyMicroseconds();
    if (!SendAll(qtest, text + "\n")) {
      Died("closed its test socket");
      return "";
    }
    std::string line;
    for (;;) {
      if (!ReadLine(qtest, qtest_buffer, &line, kReplyTimeoutMs)) {
        Died("did not answer \"" + text + "\"");
        return "";
      }
      // Line changes may arrive ahead of the answer. They are applied here, before the command
      // returns, and the wait for the real answer goes on.
      if (line.rfind("IRQ ", 0) == 0) {
        Async(line);
        continue;
      }
      break;
    }
    ++accesses;
    access_us += SteadyMicroseconds() - start;
    // A refusal marks the emulator dead, yet the line is still returned, so callers test for "OK"
    // themselves.
    if (line.rfind("OK", 0) != 0) Died("refused \"" + text + "\": " + line);
    return line;
  }

  // Reads a hexadecimal answer: "OK 0x1f" gives 31. When there is no usable answer the caller's
  // `ones` is returned, as a PCI read that nobody claims gives all ones.
  uint64_t Value(const std::string& text, uint64_t ones) {
    std::string answer = Command(text);
    if (answer.size() < 4 || answer.rfind("OK ", 0) != 0) return ones;
    return std::strtoull(answer.c_str() + 3, nullptr, 16);
  }

  // Collects line changes while no command is outstanding. A closed socket merely ends the loop
  // here; the next Command finds it and reports it.
  void DrainAsync() {
    if (dead || qtest < 0) return;
    std::string line;
    while (ReadLine(qtest, qtest_buffer, &line, 0)) {
      if (line.rfind("IRQ ", 0) == 0) Async(line);
    }
  }

  // ---- Configuration space through 0xCF8/0xCFC ----

  uint32_t RawConfigRead(uint32_t bus, uint32_t device, uint32_t offset, uint32_t width) {
    // Bit 31 enables the cycle, then come bus, device, function 0 and the dword. Bus 1, device 0,
    // offset 0x06 gives 0x80010004, and the low two offset bits choose the data port, here 0xCFE.
    uint32_t address = 0x8000'0000u | bus << 16 | device << 11 | (offset & 0xFC);
    Command("outl 0xcf8 " + Hex(address));
    const char* op = width == 1 ? "inb" : width == 2 ? "inw" : "inl";
    uint64_t ones = width == 4 ? 0xFFFF'FFFFull : (1ull << (8 * width)) - 1;
    return static_cast<uint32_t>(Value(std::string(op) + " " + Hex(0xCFC + (offset & 3)), ones));
  }

  void RawConfigWrite(uint32_t bus, uint32_t device, uint32_t offset, uint32_t width,
                      uint32_t value) {
    uint32_t address = 0x8000'0000u | bus << 16 | device << 11 | (offset & 0xFC);
    Command("outl 0xcf8 " + Hex(address));
    const char* op = width == 1 ? "outb" : width == 2 ? "outw" : "outl";
    Command(std::string(op) + " " + Hex(0xCFC + (offset & 3)) + " " + Hex(value));
  }

  // Returns the capability's offset, or 0 when the status register shows no list or the id is not
  // in it. A header of 0x5005 means id 0x05 with the next one at 0x50.
  uint32_t FindCapability(uint32_t bus, uint32_t device, uint32_t id) {
    if ((RawConfigRead(bus, device, 0x06, 2) & 0x10) == 0) return 0;
    uint32_t at = RawConfigRead(bus, device, 0x34, 1) & 0xFC;
    // At most 48 dword-aligned capabilities fit between 0x40 and 0xFF, so the guard covers any
    // proper list and ends one that loops.
    for (int guard = 0; at >= 0x40 && at < 0x100 && guard < 48; ++guard) {
      uint32_t header = RawConfigRead(bus, device, at, 2);
      if ((header & 0xFF) == id) return at;
      at = (header >> 8) & 0xFC;
    }
    return 0;
  }

  // ---- Messages ----

  volatile uint32_t* Mailbox(uint32_t slot) {
    return reinterpret_cast<volatile uint32_t*>(mailbox) + slot;
  }

  // Points the emulator's MSI at the mailbox, once. The driver's values stay in our copy, while
  // its enable bit, in the control word, goes straight to the emulator.
  void ProgramMsi() {
    if (msi_programmed) return;
    msi_programmed = true;
    uint32_t control = RawConfigRead(kBus, 0, msi_cap + 2, 2);
    uint64_t address = mailbox_physical + 4ull * kMsiSlot;
    RawConfigWrite(kBus, 0, msi_cap + 4, 4, static_cast<uint32_t>(address));
    uint32_t data_at = msi_cap + 8;
    // Bit 7 of the control word announces a 64-bit address, whose upper half takes offset 8 and
    // moves the data to offset 12.
    if (control & 0x80) {
      RawConfigWrite(kBus, 0, msi_cap + 8, 4, static_cast<uint32_t>(address >> 32));
      data_at = msi_cap + 12;
    }
    RawConfigWrite(kBus, 0, data_at, 2, kMsiMarker);
  }

  // Gives the emulator's table entry its own mailbox, once. Entry 2 lies 0x20 into the table and
  // its mailbox 8 bytes into the block. The fourth word, vector control, is not touched, so
  // masking stays with the driver.
  void ProgramMsix(uint32_t entry) {
    if (msix_programmed[entry]) return;
    msix_programmed[entry] = true;
    uint64_t at = bar_base[msix_bar] + msix_table + 16ull * entry;
    uint64_t address = mailbox_physical + 4ull * entry;
    Command("writel " + Hex(at) + " " + Hex(static_cast<uint32_t>(address)));
    Command("writel " + Hex(at + 4) + " " + Hex(static_cast<uint32_t>(address >> 32)));
    Command("writel " + Hex(at + 8) + " " + Hex(kMsixMarker | entry));
  }

  bool InMsixTable(uint32_t bar, uint64_t offset) const {
    return msix_count != 0 && bar == msix_bar && offset >= msix_table &&
           offset < msix_table + 16ull * msix_count;
  }
};

QemuFunction::QemuFunction(std::string name)
    : PciFunction(std::move(name), 0, 0, 0, 0, 0), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

// The flag is cleared first because a scheduled poll still holds a plain pointer to this object
// and asks the flag before using it.
QemuFunction::~QemuFunction() {
  *impl_->alive = false;
  impl_->Stop();
  Checks::Release(this);
}

// Returns null with *error set on failure. Whatever has been made by then is released through the
// destructor of `f`, so early returns need no cleanup of their own beyond descriptors held in
// local variables.
std::shared_ptr<QemuFunction> QemuFunction::Start(Machine& machine, const QemuConfig& config,
                                                  std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  bool ahci = config.kind == QemuConfig::Kind::kAhci;
  if (ahci && config.drives.size() > 6) {
    *error = "the emulator's AHCI controller has six ports";
    return nullptr;
  }
  std::string program = config.program;
  // The configuration wins over KX_QEMU, and an empty variable counts as unset. A bare name is
  // looked up in PATH by execvp.
  if (program.empty()) {
    const char* env = std::getenv("KX_QEMU");
    program = env != nullptr && *env != 0 ? env : "qemu-system-x86_64";
  }
  std::shared_ptr<QemuFunction> f(new QemuFunction(ahci ? "qemu-ahci" : "qemu-nvme"));
  Impl& q = *f->impl_;
  q.config = config;

  // The emulator maps guest RAM by its path, so RAM made here must be in place before the command
  // line is built.
  if (machine.memory().guest_ram() == nullptr) {
    auto ram = GuestRam::Create(config.guest_ram, error);
    if (ram == nullptr) return nullptr;
    machine.memory().UseGuestRam(ram);
  }
  // The function keeps the RAM its mailboxes live in (the machine may go first).
  q.ram = machine.memory().shared_guest_ram();
  GuestRam& ram = *q.ram;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kx-qemu-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (::mkdtemp(name.data()) == nullptr) {
    *error = "cannot make a folder for the emulator (" + pattern + "): " + std::strerror(errno);
    return nullptr;
  }
  q.dir = name.data();

  // ---- The command line ----
  std::vector<std::string> args = {
      program, "-machine", "q35,memory-backend=mem", "-accel", "tcg", "-S", "-display", "none",
      "-nodefaults", "-no-user-config", "-object",
      "memory-backend-file,id=mem,size=" + std::to_string(ram.size()) + ",mem-path=" + ram.path() +
          ",share=on",
      "-m", std::to_string(ram.size() >> 20) + "M", "-qtest", "unix:" + q.dir + "/qtest.sock",
      "-qtest-log", "/dev/null", "-qmp", "unix:" + q.dir + "/qmp.sock",
      // Native PCIe hot plug, so that an unplug completes when
      // the slot is powered off, as an OS does it.
      "-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off", "-device",
      "pcie-root-port,id=rp0,bus=pcie.0,addr=" + Hex(kPortDevice) + ",chassis=1,slot=1"};
  if (ahci) {
    args.insert(args.end(), {"-device", "ich9-ahci,id=kxctl,bus=rp0"});
  } else {
    args.insert(args.end(), {"-device", "nvme,id=kxctl,bus=rp0,serial=" + config.serial});
  }
  // Set before the fault files are written, so that Stop deletes them even if a later step fails.
  q.drives = config.drives.size();
  for (size_t i = 0; i < config.drives.size(); ++i) {
    const QemuDriveConfig& d = config.drives[i];
    std::string id = "d" + std::to_string(i);
    std::string file = d.image;
    if (!d.faults.empty()) {
      std::string conf = q.FaultFile(i);
      std::ofstream out(conf);
      // One rule per fault, in blkdebug's configuration format. The image is then opened through
      // the blkdebug layer, which fails the listed sectors with the given error.
      for (const QemuDriveConfig::Fault& fault : d.faults) {
        out << "[inject-error]\n"
            << "event = \"" << (fault.write ? "write_aio" : "read_aio")
            << "\"\n"
            // Without it a rule, once its event has fired, fails every kind of access to the
            // sector: a read error would fail the write that repairs it too.
            << "iotype = \"" << (fault.write ? "write" : "read") << "\"\n"
            << "errno = \"" << fault.error << "\"\n"
            << "sector = \"" << fault.sector << "\"\n"
            << "once = \"" << (fault.once ? "on" : "off") << "\"\n\n";
      }
      file = "blkdebug:" + conf + ":" + d.image;
    }
    args.insert(args.end(), {"-drive", "if=none,id=" + id + ",format=raw,file=" + file});
    if (ahci) {
      std::string device = "ide-hd,drive=" + id + ",bus=kxctl." + std::to_string(i);
      if (!d.model.empty()) device += ",model=" + d.model;
      if (!d.serial.empty()) device += ",serial=" + d.serial;
      args.insert(args.end(), {"-device", device});
    } else {
      // Namespace ids start at 1, so drive 0 becomes namespace 1.
      args.insert(args.end(),
                  {"-device", "nvme-ns,drive=" + id + ",bus=kxctl,nsid=" + std::to_string(i + 1) +
                                  ",logical_block_size=" + std::to_string(d.sector) +
                                  ",physical_block_size=" + std::to_string(d.sector)});
    }
  }

  // Both sockets must be listening before the fork, since the emulator connects to them as a
  // client while it starts.
  int qtest_listen = Listen(q.dir + "/qtest.sock", error);
  if (qtest_listen < 0) return nullptr;
  int qmp_listen = Listen(q.dir + "/qmp.sock", error);
  if (qmp_listen < 0) {
    ::close(qtest_listen);
    return nullptr;
  }

  // The pointers lead into the strings of `args`, which must stay unchanged until exec. Building
  // the array before the fork leaves the child little to do.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = q.dir + "/qemu.log";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The emulator must not outlive the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If it ended in between, the
    // child has a new parent by now and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execvp(argv[0], argv.data());
    // Reached only when exec failed. Standard error leads to the log by then, so the reason shows
    // up in the message that Start returns.
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  if (pid < 0) {
    *error = std::string("cannot start the emulator: ") + std::strerror(errno);
    ::close(qtest_listen);
    ::close(qmp_listen);
    return nullptr;
  }
  q.pid = pid;

  // Both sockets are connected by the emulator as it starts; wait for them while it lives.
  auto fail = [&](const std::string& what) {
    *error = "QEMU (" + program + ") could not start: " + what + "; it printed: " + q.Log() +
             " (the QEMU tests need Debian's qemu-system-x86, or KX_QEMU naming the program)";
    ::close(qtest_listen);
    ::close(qmp_listen);
    // The message above must be complete before this, since Stop deletes the log it quotes.
    q.Stop();
    return nullptr;
  };
  // Waits in steps of 20 ms so that an emulator that ends early is noticed long before the
  // deadline. Each connection gets the full start time-out.
  auto accept_one = [&](int listen_fd, int* fd) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(config.start_timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(q.pid, &status, WNOHANG) == q.pid) {
        // The child has been reaped here, so Stop must not signal that number any more.
        q.pid = -1;
        return false;
      }
      pollfd p = {listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        *fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return *fd >= 0;
      }
    }
    return false;
  };
  if (!accept_one(qtest_listen, &q.qtest)) return fail("its test socket never connected");
  if (!accept_one(qmp_listen, &q.qmp)) return fail("its control socket never connected");
  ::close(qtest_listen);
  ::close(qmp_listen);
  std::string line;
  // The control socket opens with a greeting line, and QMP accepts no other command until the
  // capabilities have been negotiated.
  if (!q.ReadLine(q.qmp, q.qmp_buffer, &line, static_cast<int>(config.start_timeout_ms)) ||
      !q.SendAll(q.qmp, "{\"execute\":\"qmp_capabilities\"}\n") ||
      !q.ReadLine(q.qmp, q.qmp_buffer, &line, kReplyTimeoutMs) ||
      line.find("\"return\"") == std::string::npos) {
    return fail("its control socket did not answer");
  }
  // The first answer on the test socket also says that guest RAM is in place.
  if (q.Command("irq_intercept_in ioapic").rfind("OK", 0) != 0) {
    return fail("its test socket did not answer");
  }

  // ---- What firmware would do: bus numbers, the port's window, BARs, decoding ----
  q.RawConfigWrite(0, kPortDevice, 0x18, 4, 0x00'01'01'00u | kBus << 8 | kBus << 16);
  // The register holds the upper bits of base and limit in 1 MiB steps: 0xE000 and 0xE0FF become
  // 0xE0F0E000. The limit's low 20 bits count as ones, so the window ends at 0xE0FFFFFF.
  uint32_t window = static_cast<uint32_t>(kWindowBase >> 16) |
                    static_cast<uint32_t>((kWindowBase + kWindowSize - 1) >> 16) << 16;
  q.RawConfigWrite(0, kPortDevice, 0x20, 4, window & 0xFFF0FFF0u);
  // The base is above the limit, which closes the window.
  q.RawConfigWrite(0, kPortDevice, 0x24, 4, 0x0000FFF0u);  // no prefetchable window
  // Memory decoding lets register accesses through the port; bus mastering lets the controller's
  // DMA and messages through the other way.
  q.RawConfigWrite(0, kPortDevice, 0x04, 2, 0x0006);
  q.pcie_port_cap = q.FindCapability(0, kPortDevice, 0x10);

  // All ones is what a read without a device returns.
  uint32_t id = q.RawConfigRead(kBus, 0, 0x00, 4);
  if (id == 0xFFFF'FFFFu || id == 0) return fail("its controller is not on the bus");
  for (uint32_t offset = 0; offset < 0x40; offset += 4)
    f->SetConfig32(offset, q.RawConfigRead(kBus, 0, offset, 4));
  uint64_t next = kWindowBase;
  for (uint32_t bar = 0; bar < 6; ++bar) {
    uint32_t at = 0x10 + 4 * bar;
    uint32_t original = q.RawConfigRead(kBus, 0, at, 4);
    if (original & 1) continue;  // I/O space: not used here
    bool is64 = (original & 0x6) == 0x4;
    // Standard sizing: after writing ones, the address bits that stay zero give the size. A mask
    // of 0xFFFFC000 means 0x4000 bytes.
    q.RawConfigWrite(kBus, 0, at, 4, 0xFFFF'FFFFu);
    uint32_t mask = q.RawConfigRead(kBus, 0, at, 4) & ~0xFu;
    if (mask == 0) {
      f->SetConfig32(at, 0);
      continue;
    }
    uint64_t size = static_cast<uint64_t>(~mask) + 1;
    if (is64) size &= 0xFFFF'FFFFull;
    // A BAR must be aligned to its size. If a 4 KiB BAR took 0xE0000000, a following 16 KiB one
    // moves from 0xE0001000 up to 0xE0004000.
    uint64_t base = (next + size - 1) / size * size;
    if (base + size > kWindowBase + kWindowSize) return fail("its BARs do not fit the window");
    next = base + size;
    q.RawConfigWrite(kBus, 0, at, 4, static_cast<uint32_t>(base));
    // The window lies below 4 GiB, so the upper half is zero. That half occupies the next BAR
    // register, which the loop then skips.
    if (is64) q.RawConfigWrite(kBus, 0, at + 4, 4, 0);
    q.bar_base[bar] = base;
    f->DeclareBar(bar, size, is64);
    if (is64) ++bar;
  }
  q.RawConfigWrite(kBus, 0, 0x04, 2, 0x0006);
  // Our copy serves the BAR registers (the sizing dance included) and the overlaid ids.
  for (uint32_t b = 0x10; b < 0x28; ++b) q.ours[b] = true;
  // Zero leaves the emulator's own id visible. Otherwise both bytes are served from our copy, and
  // driver writes to them are dropped.
  auto overlay16 = [&](uint32_t offset, uint16_t value) {
    if (value == 0) return;
    f->SetConfig16(offset, value);
    q.ours[offset] = q.ours[offset + 1] = true;
  };
  overlay16(0x00, config.vendor);
  overlay16(0x02, config.device);
  overlay16(0x2C, config.subsystem_vendor);
  overlay16(0x2E, config.subsystem);

  // Messages go to mailboxes in guest RAM; the driver sees what it wrote.
  q.mailbox = static_cast<uint8_t*>(ram.Allocate(4 * (kMaxVectors + 1), 4096));
  if (q.mailbox == nullptr) return fail("guest RAM has no room for its mailboxes");
  q.mailbox_physical = ram.PhysicalOf(q.mailbox);
  q.msi_cap = q.FindCapability(kBus, 0, 0x05);
  if (q.msi_cap != 0) {
    uint32_t control = q.RawConfigRead(kBus, 0, q.msi_cap + 2, 2);
    // The address and data end at offset 10 with a 32-bit address and at 14 with a 64-bit one. The
    // control word before them stays with the emulator.
    uint32_t last = q.msi_cap + ((control & 0x80) ? 14 : 10);
    for (uint32_t b = q.msi_cap + 4; b < last; ++b) q.ours[b] = true;
  }
  q.msix_cap = q.FindCapability(kBus, 0, 0x11);
  if (q.msix_cap != 0) {
    uint32_t control = q.RawConfigRead(kBus, 0, q.msix_cap + 2, 2);
    uint32_t table = q.RawConfigRead(kBus, 0, q.msix_cap + 4, 4);
    // The size field is one less than the number of entries: 0x40 means 65. The cap keeps entries
    // within the mailboxes.
    q.msix_count = std::min<uint32_t>((control & 0x7FF) + 1, kMaxVectors);
    // The low three bits name the BAR and the rest is the offset: 0x3004 is BAR 4 at 0x3000.
    q.msix_bar = table & 7;
    q.msix_table = table & ~7u;
    q.msix_programmed.assign(q.msix_count, false);
    q.msix_shadow.assign(3 * q.msix_count, 0);
  }
  return f;
}

// ---- Configuration space ----

uint32_t QemuFunction::ConfigRead(uint32_t offset, uint32_t width) {
  if (removed_ || impl_->dead) return PciFunction::ConfigRead(offset, width);
  if (width == 0 || width > 4 || offset >= 256 || width > 256 - offset) return 0;
  Impl& q = *impl_;
  bool any_theirs = false, all_theirs = true;
  for (uint32_t i = 0; i < width; ++i) {
    any_theirs = any_theirs || !q.ours[offset + i];
    all_theirs = all_theirs && !q.ours[offset + i];
  }
  // An aligned access to bytes that are all the emulator's goes out whole. Otherwise it is put
  // together byte by byte: with only the subsystem vendor overlaid, a dword read at 0x2C takes two
  // bytes from our copy and two from the emulator.
  if (all_theirs && offset % width == 0) return q.RawConfigRead(kBus, 0, offset, width);
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    uint32_t byte = q.ours[at] ? config_[at] : q.RawConfigRead(kBus, 0, at, 1);
    value |= byte << (8 * i);
  }
  (void)any_theirs;
  return value;
}

void QemuFunction::ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) {
  if (removed_ || impl_->dead) return;
  if (width == 0 || width > 4 || offset >= 256 || width > 256 - offset) return;
  Impl& q = *impl_;
  // The emulator's BARs keep the addresses Start gave them. Moving them would break register
  // access, which goes through bar_base.
  if (offset >= 0x10 && offset < 0x28) {
    PciFunction::ConfigWrite(offset, width, value);  // our BAR registers
    return;
  }
  bool any_ours = false;
  for (uint32_t i = 0; i < width; ++i) any_ours = any_ours || q.ours[offset + i];
  if (!any_ours) {
    q.RawConfigWrite(kBus, 0, offset, width, value);
    return;
  }
  for (uint32_t i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (!q.ours[at]) {
      q.RawConfigWrite(kBus, 0, at, 1, byte);
    } else if (q.msi_cap != 0 && at >= q.msi_cap + 4 && at < q.msi_cap + 14) {
      config_[at] = byte;  // the driver's MSI address and data, seen as written
      q.ProgramMsi();
    }  // the overlaid ids are read-only
  }
}

// ---- Registers ----

uint64_t QemuFunction::MmioRead(uint32_t bar, uint64_t offset, uint32_t width) {
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  uint64_t ones = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  Impl& q = *impl_;
  if (removed_ || q.dead || bar >= 6 || bar_size_[bar] == 0 || offset + width > bar_size_[bar])
    return ones;
  if (q.InMsixTable(bar, offset)) {
    uint64_t value = 0;
    // Goes dword by dword, so an 8-byte read covers two fields. Table offset 0x24 is entry 2,
    // field 4, which is word 7 of the shadow. The driver thus reads back its own address and data,
    // and vector control comes from the emulator.
    for (uint32_t done = 0; done < width; done += 4) {
      uint64_t at = offset + done - q.msix_table;
      uint32_t entry = static_cast<uint32_t>(at / 16), field = static_cast<uint32_t>(at % 16);
      uint32_t piece = field < 12 ? q.msix_shadow[3 * entry + field / 4]
                                  : static_cast<uint32_t>(q.Value(
                                        "readl " + Hex(q.bar_base[bar] + offset + done), ~0u));
      value |= static_cast<uint64_t>(piece) << (8 * done);
      if (width < 4) return (piece >> (8 * (at % 4))) & ones;
    }
    return value;
  }
  const char* op = width == 1 ? "readb " : width == 2 ? "readw " : width == 4 ? "readl " : "readq ";
  return q.Value(op + Hex(q.bar_base[bar] + offset), ones) & ones;
}

void QemuFunction::MmioWrite(uint32_t bar, uint64_t offset, uint32_t width, uint64_t value) {
  Impl& q = *impl_;
  if (removed_ || q.dead || bar >= 6 || bar_size_[bar] == 0 || offset + width > bar_size_[bar])
    return;
  if (q.InMsixTable(bar, offset) && width >= 4) {
    // An 8-byte write at an entry's offset 8 carries data and vector control. The lower half is
    // handled first, so the mailbox address is in the emulator's table before the unmasking
    // reaches it.
    for (uint32_t done = 0; done < width; done += 4) {
      uint64_t at = offset + done - q.msix_table;
      uint32_t entry = static_cast<uint32_t>(at / 16), field = static_cast<uint32_t>(at % 16);
      uint32_t piece = static_cast<uint32_t>(value >> (8 * done));
      if (field < 12) {
        q.msix_shadow[3 * entry + field / 4] = piece;
        q.ProgramMsix(entry);
      } else {
        q.Command("writel " + Hex(q.bar_base[bar] + offset + done) + " " + Hex(piece));
      }
    }
    return;
  }
  const char* op = width == 1   ? "writeb "
                   : width == 2 ? "writew "
                   : width == 4 ? "writel "
                                : "writeq ";
  q.Command(op + Hex(q.bar_base[bar] + offset) + " " + Hex(value));
}

// ---- Interrupts ----

void QemuFunction::Poll() {
  Impl& q = *impl_;
  if (removed_ || q.dead || q.mailbox == nullptr) return;
  q.DrainAsync();
  for (uint32_t entry = 0; entry < q.msix_count; ++entry) {
    if (!q.msix_programmed[entry] || *q.Mailbox(entry) == 0) continue;
    // Cleared before signalling, so a message that arrives while the driver is being told is found
    // by the next poll. Several messages of one entry between two polls become one signal.
    __atomic_exchange_n(q.Mailbox(entry), 0u, __ATOMIC_ACQ_REL);
    SignalMessage(entry);
  }
  if (q.msi_programmed && *q.Mailbox(kMsiSlot) != 0) {
    // The vectors share this one mailbox, so the number comes from the data: 0x4B03 signals vector
    // 3.
    uint32_t data = __atomic_exchange_n(q.Mailbox(kMsiSlot), 0u, __ATOMIC_ACQ_REL);
    SignalMessage(data & 0x1F);
  }
}

void QemuFunction::Plugged() {
  Machine* m = machine();
  // The emulator is a separate process running in real time, so the machine's clock has to follow
  // real time as well.
  m->events().UseWallClock();
  // The poll reschedules itself while the function lives.
  struct Loop {
    static void Arm(Machine* machine, QemuFunction* f, std::shared_ptr<bool> alive) {
      machine->events().Schedule(kPollInterval, [machine, f, alive] {
        // The event holds its own reference to the flag, which can therefore be read after the
        // function is gone. `f` is used only once the flag has been found true.
        if (!*alive || machine->PoweredOff()) return;
        f->Poll();
        Arm(machine, f, alive);
      });
    }
  };
  Loop::Arm(m, this, impl_->alive);
}

void QemuFunction::PowerLoss() {
  // What the controller held is gone; the images keep what the emulator wrote.
  removed_ = true;
  // Set before Stop frees the mailboxes, so that Poll and the register paths no longer touch them
  // or the sockets.
  impl_->dead = true;
  impl_->Stop();
}

// Asks for the unplug, powers the slot off once the request is accepted, then waits for the event
// that the device is gone. On failure removed_ stays false and *error says why.
bool QemuFunction::HotRemove(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  Impl& q = *impl_;
  if (removed_ || q.dead) {
    *error = "the function is gone already";
    return false;
  }
  // The request carries an id that its answer echoes: an answer or event of earlier requests
  // still in the stream must not pass for it.
  if (!q.SendAll(q.qmp,
                 "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"kxctl\"},"
                 "\"id\":\"kxunplug\"}\n")) {
    *error = "the emulator's control socket is closed";
    return false;
  }
  // The unplug completes once the slot's power is off, which the OS does when the slot's
  // attention button (pressed by the unplug request) reaches it. Powering the slot off before
  // the emulator took the request would pull the device without it.
  // On a loaded machine the emulator has taken several seconds to finish an unplug.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line, seen;
  bool returned = false, deleted = false;
  while (!deleted && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop notice within about 100 ms that the emulator has ended.
    if (!q.ReadLine(q.qmp, q.qmp_buffer, &line, 100)) {
      if (Alive()) continue;
      *error = "the emulator ended during the unplug; it printed: " + q.Log();
      return false;
    }
    // Kept for the error message alone, and capped so that a talkative emulator cannot make it
    // grow without end.
    if (seen.size() < 4096) seen += line + "\n";
    const bool ours = line.find("\"kxunplug\"") != std::string::npos;
    if (ours && line.find("\"error\"") != std::string::npos) {
      *error = "the emulator refused the unplug: " + line;
      return false;
    }
    // An event carries no request id, so it is matched by the device's name.
    if (line.find("DEVICE_DELETED") != std::string::npos &&
        line.find("\"kxctl\"") != std::string::npos)
      deleted = true;
    if (!returned && ours && line.find("\"return\"") != std::string::npos) {
      returned = true;
      if (q.pcie_port_cap != 0) {
        // Slot Control is at offset 0x18 of the PCI Express capability. The old value is read and
        // kept, because the register also holds the slot's other enable bits.
        uint32_t control = q.RawConfigRead(0, kPortDevice, q.pcie_port_cap + 0x18, 2);
        q.RawConfigWrite(0, kPortDevice, q.pcie_port_cap + 0x18, 2,
                         control | 1u << 10 | 3u << 8);  // power off, power indicator off
      }
    }
  }
  if (!deleted) {
    *error = std::string(returned ? "the unplug did not complete"
                                  : "the emulator did not answer the unplug") +
             "; the emulator said:\n" + seen;
    return false;
  }
  removed_ = true;
  return true;
}

// Besides answering, this reaps a child that has ended. waitpid returns 0 while the child still
// runs; an error counts as not alive.
bool QemuFunction::Alive() const {
  if (impl_->pid <= 0 || impl_->dead) return false;
  pid_t ended = ::waitpid(impl_->pid, nullptr, WNOHANG);
  if (ended == impl_->pid) {
    impl_->pid = -1;  // reaped: its number may go to another process, never signal it again
    return false;
  }
  return ended == 0;
}

uint64_t QemuFunction::Accesses() const { return impl_->accesses; }

// The mean time per answered command, or 0 before the first one, which avoids dividing by zero.
double QemuFunction::AccessMicroseconds() const {
  return impl_->accesses == 0
             ? 0.0
             : static_cast<double>(impl_->access_us) / static_cast<double>(impl_->accesses);
}

}  // namespace sim
