// Knobs of the weak stand-ins of task services not linked into this test yet.
#pragma once

#include <cstdint>

namespace regiontest {

struct RegionDoubles {
    // Queries of the bitmap stand-in.
    uint32_t bitmapTests = 0;
};

extern RegionDoubles regionDoubles;

} // namespace regiontest
