// Weak stand-ins for task services that other parts of the task engine define: a real
// definition, once linked, takes their place.
#include "kx_logical_device.h"
#include "kx_task.h"
#include "region_doubles.h"

namespace regiontest {
RegionDoubles regionDoubles;
}

__attribute__((weak)) uint32_t KX_BitmapTestRange(KX_IOC* ioc)
{
    regiontest::regionDoubles.bitmapTests += 1;
    return regiontest::regionDoubles.bitmapDirty(ioc->Lba, ioc->SectorCount) ? 1u : 0u;
}

__attribute__((weak)) void KX_LoadTransformFromTaskLog(KX_CORE_LOGICAL_DEVICE*) {}

__attribute__((weak)) uint32_t KX_PriorityDelay(uint32_t)
{
    return 10;
}
