// The start every target over the core's fixtures shares: a failed fixture check ends the run
// (a finding), the fixtures' disk memory is reused from input to input, and with KX_FUZZ_SEEDS
// set a target that can writes its seed corpus there and stops.
#include <cstdlib>

#include "core_fixture.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    kxtest::CoreFixture::diskRecycler = new kxtest::CoreFixture::DiskRecycler();
    if (const char* dir = std::getenv("KX_FUZZ_SEEDS"); dir != nullptr && kxfuzz::WriteSeeds) {
        kxfuzz::WriteSeeds(dir);
        std::exit(0);
    }
    return 0;
}
