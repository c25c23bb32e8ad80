// What the tests of a crashed system's log area share: arrays over fake disks beside a byte
// area that stands in as the core's LOGGING region, one replay step of the restart chain run
// to where it resumes its caller, and the names of parameter cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io_fixture.h"
#include "kx_init.h"
#include "kx_runtime_services.h"

namespace logtest {

class LogAreaTest : public iotest::IoTest {
  protected:
    explicit LogAreaTest(size_t bytes)
        : iotest::IoTest({.iocs = 96, .buffers = 160}), area(bytes, 0)
    {
        KX_MemoryRegion[KX_MEMCID_LOGGING] = {KX_MEMORY_KIND_DATA, uint32_t(area.size()),
                                              reinterpret_cast<uint64_t>(area.data()),
                                              KX_MEMORY_ID_DATA};
    }

    // The step runs on a block of the pool; it must come back to the block's callback.
    void RunReplay(void (*step)(KX_IOC*))
    {
        KX_IOC* ioc = fx.GetIoc();
        resumed = false;
        ioc->Callback = [](KX_IOC* i) {
            resumed = true;
            KX_FreeIoc(i);
        };
        step(ioc);
        RunUntilIdle();
        EXPECT_TRUE(resumed);
    }

    std::vector<uint8_t> area;
    static inline bool resumed = false;
};

// Names parameterised tests after their case's `name`.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

} // namespace logtest
