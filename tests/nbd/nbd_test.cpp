// kx units served over NBD by our nbdkit plugin, used by ordinary Linux tools: qemu-img and
// nbdcopy move data through a RAID1 unit and back; through nbdfuse, mke2fs puts an ext4 file
// system holding files on a RAID1 and a RAID0 unit, e2fsck finds it clean, and after a crash
// (nbdkit killed, the machine never shut down) and a boot over the same images it is still
// clean and the files read back with debugfs are the ones written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The output and exit code of a shell command.
struct Result {
    int exit_code = -1;
    std::string output;
};

Result Shell(const std::string& command)
{
    Result run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitFor(const std::function<bool()>& done, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Ended: no such process, or one that only waits for its parent to reap it. A leader thread
// turns zombie while the other threads still exit, holding the process's files (and locks):
// only a zombie without other threads is gone.
bool Gone(int pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = ReadFile(proc + "/stat");
    const size_t paren = stat.rfind(')');
    if (stat.empty())
        return true;
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z')
        return false;
    std::error_code failed;
    size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", failed);
         !failed && it != std::filesystem::directory_iterator(); it.increment(failed))
        ++threads;
    return threads <= 1;
}

// Four 1 GiB disks with TRIM; a RAID1 and a RAID0 on them.
const char kMachine[] = "controller sata0 ahci ports=4\n"
                        "drive sata0 port=0 image=d0.img size=1G trim=on\n"
                        "drive sata0 port=1 image=d1.img size=1G trim=on\n"
                        "drive sata0 port=2 image=d2.img size=1G trim=on\n"
                        "drive sata0 port=3 image=d3.img size=1G trim=on\n"
                        "nv_dir nv\n"
                        "array raid1 sata0:0 sata0:1 member_size=32M\n"
                        "array raid0 sata0:2 sata0:3 member_size=16M\n";

class Nbd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kx_nbd_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/m.conf") << kMachine;
        Result kx =
            Shell(std::string(KX_TOOL) + " --images " + dir_ + "/state " + dir_ + "/m.conf");
        ASSERT_EQ(kx.exit_code, 0) << kx.output;
        // The unit of each array, from kx's list ("    0:2:0  raid1  ...").
        std::istringstream lines(kx.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string address, kind;
            words >> address >> kind;
            if (kind == "raid1") {
                raid1_ = address;
                // Its array id is the serial number the list prints.
                const size_t serial = line.find("serial ");
                if (serial != std::string::npos)
                    raid1Id_ = "0x" + line.substr(serial + 7, line.find(',', serial) - serial - 7);
            }
            if (kind == "raid0")
                raid0_ = address;
        }
        ASSERT_FALSE(raid1_.empty()) << kx.output;
        ASSERT_FALSE(raid0_.empty()) << kx.output;
    }
    void TearDown() override
    {
        StopServer(SIGKILL);
        if (!mount_.empty())
            Shell("fusermount3 -u " + mount_);
        // KX_NBD_KEEP_FAILED keeps a failed run's images, NV files and logs for a look.
        if (HasFailure() && std::getenv("KX_NBD_KEEP_FAILED") != nullptr) {
            std::fprintf(stderr, "kept %s\n", dir_.c_str());
            return;
        }
        std::filesystem::remove_all(dir_);
    }

    std::string PluginArgs(const std::string& unit, const char* exit) const
    {
        return std::string(KX_NBD_PLUGIN) + " settings=" + dir_ + "/m.conf images=" + dir_ +
               "/state unit=" + unit + " exit=" + exit;
    }
    std::string Uri() const
    {
        return "'nbd+unix:///?socket=" + dir_ + "/sock'";
    }

    // nbdkit serving `unit` on a Unix socket, in the background; its pid in pid_. The plugin
    // boots the machine after nbdkit has gone into the background: a boot that fails ends the
    // server, and the test fails at once with the server's log instead of clients waiting on a
    // socket nobody serves.
    void StartServer(const std::string& unit, const char* exit)
    {
        std::filesystem::remove(dir_ + "/sock");
        std::filesystem::remove(dir_ + "/pid");
        const std::string log = dir_ + "/nbdkit.log";
        // How nbdkit ended goes into its log: a server gone before it wrote its pid says
        // nothing else.
        Result r =
            Shell("(nbdkit -f --log=stderr -U " + dir_ + "/sock -P " + dir_ + "/pid " +
                  PluginArgs(unit, exit) + "; echo \"nbdkit ended: $?\") > " + log + " 2>&1 &");
        ASSERT_EQ(r.exit_code, 0) << r.output << ReadFile(log);
        ASSERT_TRUE(WaitFor([&] { return ServerPid() > 0; }, 30))
            << "nbdkit did not start: " << ReadFile(log);
        pid_ = ServerPid();
        Result ready = Shell("timeout 120 nbdinfo --size " + Uri());
        if (ready.exit_code != 0) {
            StopServer(SIGKILL);
            FAIL() << "the plugin serves nothing: " << ready.output << ReadFile(log);
        }
    }
    // nbdkit's pid from its pid file, once the whole line is there (it creates the file, then
    // writes it); 0 before.
    int ServerPid() const
    {
        const std::string line = ReadFile(dir_ + "/pid");
        if (line.empty() || line.back() != '\n')
            return 0;
        return std::atoi(line.c_str());
    }
    // Ends the server: SIGTERM shuts the machine down as the plugin says, SIGKILL is a crash.
    void StopServer(int signal)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, signal);
        WaitFor([&] { return Gone(pid_); }, 60);
        pid_ = -1;
    }

    // nbdfuse shows the unit as the file <mount>/nbd; nbdkit runs under it, its pid in pid_.
    void Mount(const std::string& unit)
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            FAIL() << "FUSE is not available here (/dev/fuse cannot be opened): the nbdfuse tests "
                      "need it";
        }
        mount_ = dir_ + "/mnt";
        std::filesystem::create_directories(mount_);
        std::filesystem::remove(dir_ + "/pid");
        Shell("(nbdfuse " + mount_ + " --command nbdkit -s -P " + dir_ + "/pid " +
              PluginArgs(unit, "crash") + "; echo \"nbdfuse ended: $?\") >> " + dir_ +
              "/fuse.log 2>&1 &");
        if (!WaitFor([&] { return std::filesystem::exists(mount_ + "/nbd"); }, 60)) {
            FAIL() << "nbdfuse did not show the unit (is FUSE usable here?): "
                   << ReadFile(dir_ + "/fuse.log");
        }
        ASSERT_TRUE(WaitFor([&] { return ServerPid() > 0; }, 30)) << ReadFile(dir_ + "/fuse.log");
        pid_ = ServerPid();
    }
    // Power lost: nbdkit is killed, the machine never shuts down; the mount goes.
    void CrashMount()
    {
        StopServer(SIGKILL);
        Shell("fusermount3 -u " + mount_);
        // A mount left behind (its server gone) would still answer from its page cache.
        ASSERT_TRUE(WaitFor(
            [&] {
                std::error_code stale; // a mount whose server is gone fails even a stat
                return !std::filesystem::exists(mount_ + "/nbd", stale) && !stale;
            },
            30))
            << "the mount stays after the crash";
    }
    void Unmount()
    {
        Shell("fusermount3 -u " + mount_);
        if (pid_ > 0)
            WaitFor([&] { return Gone(pid_); }, 60);
        pid_ = -1;
    }

    std::string dir_, raid1_, raid1Id_, raid0_, mount_;
    int pid_ = -1;
};

TEST_F(Nbd, QemuImgAndNbdcopyCarryDataThroughAUnitAndBack)
{
    std::vector<char> data(6 << 20);
    std::mt19937 rng(28);
    for (char& c : data)
        c = static_cast<char>(rng());
    std::ofstream(dir_ + "/src.img", std::ios::binary).write(data.data(), data.size());
    ASSERT_NO_FATAL_FAILURE(StartServer(raid1_, "shutdown"));
    Result in =
        Shell("timeout 300 qemu-img convert -n -f raw -O raw " + dir_ + "/src.img " + Uri());
    ASSERT_EQ(in.exit_code, 0) << in.output;
    // After an orderly shutdown and a boot over the same images the data is still there; the
    // unit is named by its array id this time.
    StopServer(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(StartServer(raid1Id_, "shutdown"));
    Result out = Shell("timeout 300 nbdcopy " + Uri() + " " + dir_ + "/out.img");
    ASSERT_EQ(out.exit_code, 0) << out.output;
    std::string back = ReadFile(dir_ + "/out.img");
    ASSERT_EQ(back.size(), 32u << 20);
    EXPECT_EQ(back.compare(0, data.size(), data.data(), data.size()), 0);
    EXPECT_EQ(back.find_first_not_of('\0', data.size()), std::string::npos)
        << "the rest of the unit was never written";
    StopServer(SIGTERM);
}

TEST_F(Nbd, Ext4OnARaid1AndARaid0UnitStaysCleanAcrossACrash)
{
    // Files of several sizes for the file system to hold.
    const std::string files = dir_ + "/files";
    std::filesystem::create_directories(files + "/sub");
    std::mt19937 rng(7);
    const std::vector<std::pair<std::string, size_t>> contents = {
        {"/empty", 0}, {"/small.txt", 100}, {"/sub/middle.bin", 70000}, {"/large.bin", 3 << 20}};
    for (const auto& [name, size] : contents) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        std::ofstream(files + name, std::ios::binary) << bytes;
    }
    for (const std::string& unit : {raid1_, raid0_}) {
        SCOPED_TRACE(unit == raid1_ ? "RAID1" : "RAID0");
        Mount(unit);
        if (HasFatalFailure())
            return;
        const std::string image = mount_ + "/nbd";
        Result mkfs = Shell("mke2fs -q -F -t ext4 -d " + files + " " + image);
        ASSERT_EQ(mkfs.exit_code, 0) << mkfs.output;
        // mke2fs discards the whole device first; a discard the unit failed shows only in the
        // plugin's log.
        const std::string log = ReadFile(dir_ + "/fuse.log");
        EXPECT_EQ(log.find("unmap"), std::string::npos) << log;
        Result check = Shell("e2fsck -fn " + image);
        EXPECT_EQ(check.exit_code, 0) << check.output;
        ASSERT_NO_FATAL_FAILURE(CrashMount());
        Mount(unit);
        if (HasFatalFailure())
            return;
        check = Shell("e2fsck -fn " + image);
        EXPECT_EQ(check.exit_code, 0) << "after the crash: " << check.output;
        for (const auto& [name, size] : contents) {
            const std::string out = dir_ + "/dumped";
            std::filesystem::remove(out);
            Result dump = Shell("debugfs -R 'dump " + name + " " + out + "' " + image);
            ASSERT_EQ(dump.exit_code, 0) << dump.output;
            const std::string back = ReadFile(out), written = ReadFile(files + name);
            if (back != written) {
                size_t first = 0;
                while (first < back.size() && first < written.size() &&
                       back[first] == written[first])
                    ++first;
                ADD_FAILURE() << name << ": " << back.size() << " bytes read back of "
                              << written.size() << ", the first difference at byte " << first
                              << "\ndebugfs: " << dump.output
                              << "\nthe plugin: " << ReadFile(dir_ + "/fuse.log");
            }
        }
        Unmount();
    }
}

// fio keeps 32 requests in flight together, blocks of 4 to 64 KiB written with checksums and
// each read back, on a RAID1 and a RAID5 unit served by kx serve (one machine, both exports)
// and on the RAID5 through the plugin: every block verifies.
TEST_F(Nbd, RequestsInFlightTogetherAllVerify)
{
    const std::string kx =
        std::string(KX_TOOL) + " --images " + dir_ + "/state " + dir_ + "/m.conf";
    // A RAID5 over the free space of the four disks, without its initialisation task.
    Result disks = Shell(kx + " disks");
    ASSERT_EQ(disks.exit_code, 0) << disks.output;
    std::string ids;
    std::istringstream lines(disks.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string disk, number, id;
        if (words >> disk >> number >> id && disk == "disk")
            ids += " " + id;
    }
    Result create = Shell(kx + " create raid5 48" + ids + " --no-task");
    ASSERT_EQ(create.exit_code, 0) << create.output;
    Result arrays = Shell(kx + " arrays");
    std::string raid5;
    lines = std::istringstream(arrays.output);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string array, number, id, level;
        if (words >> array >> number >> id >> level && array == "array" && level == "raid5")
            raid5 = id;
    }
    ASSERT_FALSE(raid5.empty()) << arrays.output;

    auto fio = [&](const std::string& uri) {
        Result run = Shell("timeout 120 fio --name=verify --ioengine=nbd --uri=" + uri +
                           " --rw=randwrite --bsrange=4k-64k --iodepth=32 --size=16m"
                           " --verify=crc32c --verify_fatal=1 --aux-path=" +
                           dir_ + " --output=" + dir_ + "/fio.txt");
        const std::string report = ReadFile(dir_ + "/fio.txt");
        EXPECT_EQ(run.exit_code, 0) << run.output << report;
        EXPECT_NE(report.find("err= 0"), std::string::npos) << report;
    };
    const std::string socket = dir_ + "/kx.sock";
    Result serve = Shell(std::string(KX_TOOL) + " serve --images " + dir_ + "/state " + dir_ +
                         "/m.conf --socket " + socket + " > " + dir_ + "/serve.log 2>&1 & echo $!");
    ASSERT_EQ(serve.exit_code, 0) << serve.output;
    const int servePid = std::atoi(serve.output.c_str());
    ASSERT_GT(servePid, 0) << serve.output;
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(socket); }, 60))
        << ReadFile(dir_ + "/serve.log");
    for (const std::string& unit : {raid1_, raid5}) {
        SCOPED_TRACE(unit == raid5 ? "RAID5 over kx serve" : "RAID1 over kx serve");
        fio("'nbd+unix:///" + unit + "?socket=" + socket + "'");
    }
    Result stop = Shell(std::string(KX_TOOL) + " --connect " + socket + " stop");
    EXPECT_EQ(stop.exit_code, 0) << stop.output << ReadFile(dir_ + "/serve.log");
    // kx serve takes its socket away before its machine lets go of the images: the plugin
    // boots over them once the process has ended.
    ASSERT_TRUE(WaitFor([&] { return Gone(servePid); }, 60)) << ReadFile(dir_ + "/serve.log");
    EXPECT_FALSE(std::filesystem::exists(socket));

    SCOPED_TRACE("RAID5 over the plugin");
    ASSERT_NO_FATAL_FAILURE(StartServer(raid5, "shutdown"));
    fio(Uri());
    StopServer(SIGTERM);
}

} // namespace
