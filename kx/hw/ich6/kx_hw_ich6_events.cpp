// Drive event routines the AHCI family keeps for the whole hardware layer, and the test the
// physical I/O entry makes before it sends I/O to an NVMe drive.
#include "ich6/kx_hw_ich6.h"

// Turns driver incidents into numbered events and tells whether an NVMe controller can still take
// I/O. The logging routines hand codes and values to KX_HW_ICH6_Event; the one for requests first
// resolves the device to its controller and port through the shared slot table. The NVMe test
// latches a removal, so later calls answer without reading the register.
void KX_HW_ICH6_InjectError(KX_IOC* ioc, uint32_t port, uint32_t controllerIndex)
{
    const bool read = (ioc->Flags & KX_IOC_FLAG_READ) != 0;
    KX_HW_ICH6_Event(read ? 1047 : 1041, controllerIndex, port);
    KX_HW_ICH6_Event(1052, static_cast<uint32_t>(ioc->Lba), static_cast<uint32_t>(ioc->Lba >> 32));
    KX_HW_ICH6_Print(read ? "Port inject read ERROR\n" : "Port inject write ERROR\n");
}

void KX_LogEvent1166(uint32_t driveSlot)
{
    KX_HW_ICH6_Event(1166, driveSlot, 0);
}

void KX_LogIocEvent(uint16_t eventCode, KX_IOC* ioc)
{
    if (eventCode < 1167 || eventCode > 1170) {
        return;
    }
    // Devices 0 and 1 both map to row 0, and device 5 to row 4. The bounds check must come before
    // the table is indexed.
    const uint32_t row = ioc->Device <= 1 ? 0 : ioc->Device - 1u;
    if (row >= KX_HW_DeviceSlotCount || row >= KX_HW_MAX_DRIVE_SLOTS) {
        return;
    }
    const KX_HW_DEVICE_SLOT& slot = KX_HW_DeviceSlotTable[row];
    if (slot.Controller >= KX_HW_MAX_CONTROLLERS ||
        KX_AllControllerInfo[slot.Controller] == nullptr) {
        return;
    }
    const uint32_t port = slot.Drive != nullptr ? slot.Drive->Port : 0;
    KX_HW_ICH6_Event(eventCode, slot.Controller, port);
}

bool KX_HW_CMN_NvmeDeviceGone(KX_HW_DEVICE_SLOT* slot, KX_HW_CommonCtrlInfo* controller)
{
    if (controller == nullptr || controller->Adapter.NvmeController == nullptr ||
        controller->NvmeRemoved != 0) {
        return true;
    }
    if (slot != nullptr && slot->Drive != nullptr &&
        slot->Drive->DriveState == KX_HW_DRIVE_OFFLINE) {
        return true;
    }
    if (KX_HW_NvmeOps.ReadVersion == nullptr) {
        return true;
    }
    // A PCI read from a removed device returns all ones. NvmeRemoved makes the answer stick for
    // this controller.
    if (KX_HW_NvmeOps.ReadVersion(controller->Adapter.NvmeController) == 0xFFFFFFFF) {
        controller->NvmeRemoved = 1;
        KX_NvmeRemovalPending = 1;
        return true;
    }
    return false;
}
