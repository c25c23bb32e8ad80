// Test double of the core allocator until the real one lands: plain heap blocks, counted,
// with an optional failure of the n-th allocation. Delete when KX_MALLOC is on main.

#include "devmodel_fixture.h"

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

std::set<void*>& LiveBlocks()
{
    static std::set<void*> live;
    return live;
}

uint32_t failCountdown = 0;

} // namespace

void* KX_MALLOC(uint32_t size)
{
    if (failCountdown != 0 && --failCountdown == 0) {
        return nullptr;
    }
    // Like the pool, memory is handed out uncleared: fill it with a pattern.
    void* block = std::malloc(size == 0 ? 1 : size);
    std::memset(block, 0xA5, size);
    LiveBlocks().insert(block);
    return block;
}

void KX_FREE(void* pointer)
{
    ASSERT_EQ(LiveBlocks().erase(pointer), 1u) << "KX_FREE of a block not allocated";
    std::free(pointer);
}

namespace devmodel {

size_t LiveAllocations()
{
    return LiveBlocks().size();
}

void FailAllocationAfter(uint32_t successes)
{
    failCountdown = successes + 1;
}

void ClearAllocationFailure()
{
    failCountdown = 0;
}

} // namespace devmodel
