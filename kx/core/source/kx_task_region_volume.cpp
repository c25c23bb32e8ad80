// The run of a volume Zero task: the elements of a volume differ in size, so each region
// zeroes the same run in every element that still reaches past the position.

#include "kx_logical_device.h"
#include "kx_task_services.h"

namespace {

// 10 MiB of each element at a time.
constexpr uint64_t KX_ZERO_RUN_512 = 20480;
constexpr uint64_t KX_ZERO_RUN_4K = 2560;

} // namespace

uint64_t KX_MinRemainingInElements(const KX_CORE_LOGICAL_DEVICE* device, uint64_t position,
                                   uint32_t* elementCount)
{
    *elementCount = 0;
    if (device == nullptr || device->base_type != KX_LEVEL_VOLUME ||
        device->TaskKind != KX_TASK_ZERO) {
        return 0;
    }
    uint64_t run = device->SectorIs4K ? KX_ZERO_RUN_4K : KX_ZERO_RUN_512;
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const uint64_t sectors = KX_Element(device, span, column)->DataSectors;
            if (sectors > position) {
                *elementCount += 1;
                run = sectors - position < run ? sectors - position : run;
            }
        }
    }
    return run;
}
