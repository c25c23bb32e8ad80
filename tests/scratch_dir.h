// A scratch folder for one test's disk images and NV files (its nv/ folder made too), removed
// with everything in it when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testrig {

class ScratchDir {
  public:
    ScratchDir()
    {
        char name[] = "/tmp/kx_test_XXXXXX";
        path_ = ::mkdtemp(name);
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
