// The boilerplate of the one-driver test miniports that run a hardware layer on the simulated
// port driver: a start-I/O that refuses every request, a bus reset that does nothing, and the
// registration of the miniport's entry points with the port driver.
#pragma once

#include <cstring>

#include "storport.h"

namespace machine_rig {

inline BOOLEAN NTAPI RefuseStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb)
{
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, extension, srb);
    return TRUE;
}

inline BOOLEAN NTAPI IgnoreResetBus(PVOID, ULONG)
{
    return TRUE;
}

// Registers a PCI miniport with one access range, mapped buffers, physical addresses, tagged
// queuing and several requests per unit.
inline ULONG RegisterMiniport(PVOID a, PVOID b, PHW_INITIALIZE initialize, PHW_INTERRUPT interrupt,
                              PHW_FIND_ADAPTER findAdapter, ULONG extensionSize)
{
    HW_INITIALIZATION_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.HwInitializationDataSize = sizeof(data);
    data.AdapterInterfaceType = PCIBus;
    data.HwInitialize = initialize;
    data.HwStartIo = RefuseStartIo;
    data.HwInterrupt = interrupt;
    data.HwFindAdapter = findAdapter;
    data.HwResetBus = IgnoreResetBus;
    data.DeviceExtensionSize = extensionSize;
    data.NumberOfAccessRanges = 1;
    data.MapBuffers = TRUE;
    data.NeedPhysicalAddresses = TRUE;
    data.TaggedQueuing = TRUE;
    data.MultipleRequestPerLu = TRUE;
    return StorPortInitialize(a, b, &data, nullptr);
}

} // namespace machine_rig
