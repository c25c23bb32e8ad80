// A scratch folder for one test's disk images and NV files (its nv/ folder made too), removed
// with everything in it when the test ends.
//
// Named kx_test_<pid>_XXXXXX: a folder whose process is gone was left by a killed run, and the
// next ScratchDir made beside it removes it. A live test's folder is never removed that way,
// so nobody has to clean these folders by hand (a glob such as kx_test_* would also take the
// folders of tests still running). By default they lie in the build tree next to the test
// program, where another checkout's clean-up of /tmp cannot reach them.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testrig {

class ScratchDir {
  public:
    ScratchDir() : ScratchDir(DefaultParent()) {}
    // Under `parent`: a memory file system (/dev/shm) makes the drives' flushes and the NV
    // files free, where a test boots hundreds of machines. Falls back to /tmp.
    explicit ScratchDir(const std::string& parent)
    {
        RemoveLeftovers(parent);
        std::string name = parent + "/" + Prefix() + "XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            RemoveLeftovers("/tmp");
            name = "/tmp/" + Prefix() + "XXXXXX";
            // Without a folder of its own the test must not go on in a shared name.
            if (::mkdtemp(name.data()) == nullptr)
                std::abort();
        }
        path_ = name;
        std::system(("mkdir -p " + path_ + "/nv").c_str());
    }
    ~ScratchDir()
    {
        std::system(("rm -rf " + path_).c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const
    {
        return path_;
    }

  private:
    static std::string Prefix()
    {
        return "kx_test_" + std::to_string(::getpid()) + "_";
    }

    // <the test program's folder>/scratch, or /tmp when that cannot be made.
    static std::string DefaultParent()
    {
        char exe[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (length <= 0)
            return "/tmp";
        std::string folder(exe, static_cast<size_t>(length));
        folder = folder.substr(0, folder.rfind('/')) + "/scratch";
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return "/tmp";
        return folder;
    }

    // Folders under `parent` whose owning process no longer exists.
    static void RemoveLeftovers(const std::string& parent)
    {
        DIR* dir = ::opendir(parent.c_str());
        if (dir == nullptr)
            return;
        std::vector<std::string> dead;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, 8, "kx_test_") != 0)
                continue;
            char* end = nullptr;
            const int64_t pid = std::strtoll(name.c_str() + 8, &end, 10);
            if (end == name.c_str() + 8 || *end != '_' || pid <= 0)
                continue; // not ours
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                dead.push_back(parent + "/" + name);
        }
        ::closedir(dir);
        for (const std::string& path : dead)
            std::system(("rm -rf " + path).c_str());
    }

    std::string path_;
};

} // namespace testrig
