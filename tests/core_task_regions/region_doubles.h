// Knobs of the weak stand-ins of task services not linked into this test yet.
#pragma once

#include <cstdint>
#include <functional>

namespace regiontest {

struct RegionDoubles {
    // Whether the partner's bitmap marks the range as written.
    std::function<bool(uint64_t lba, uint32_t sectors)> bitmapDirty = [](uint64_t, uint32_t) {
        return true;
    };
    uint32_t bitmapTests = 0;
};

extern RegionDoubles regionDoubles;

} // namespace regiontest
