// A scratch folder for one test's disk images and NV files (its nv/ folder made too), removed
// with everything in it when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testrig {

class ScratchDir {
  public:
    ScratchDir() : ScratchDir("/tmp")
    {
    }
    // Under `parent`: a memory file system (/dev/shm) makes the drives' flushes and the NV
    // files free, where a test boots hundreds of machines. Falls back to /tmp.
    explicit ScratchDir(const std::string& parent)
    {
        std::string name = parent + "/kx_test_XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            name = "/tmp/kx_test_XXXXXX";
            ::mkdtemp(name.data());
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
    std::string path_;
};

} // namespace testrig
