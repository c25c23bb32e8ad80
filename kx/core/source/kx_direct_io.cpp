// Direct I/O: two small machines that background tasks use to read or write one range on one
// member, with a child block of their own: through the logical device's mapper (direct I/O), or
// at a physical address the caller already holds (direct physical I/O).
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"

// States, kept in the blocks for dumps and traces.
static const uint32_t KX_DIRECT_IO_STATE_GET_IOC = 2;
static const uint32_t KX_DIRECT_IO_STATE_DONE = 6;
static const uint32_t KX_DIRECT_IO_STATE_ISSUE = 21;

static void KX_StartDirectIoDoneGetIoc(KX_IOC* ioc);
static void KX_StartDirectIoIssue(KX_IOC* child);
static void KX_StartDirectIoDone(KX_IOC* child);
static void KX_StartDirectPhysicalIoDoneGetIoc(KX_IOC* ioc);
static void KX_StartDirectPhysicalIoDone(KX_IOC* child);

static void KX_DirectIoResumeCaller(KX_IOC* ioc)
{
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
}

// Both machines have an entry of their own, whatever state the caller is in: they keep the
// caller's state and callback, and ask for one child.
static void KX_DirectIoEnter(KX_IOC* ioc, KX_IOC_CALLBACK granted)
{
    ioc->StartTick = KX_Ticks;
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->Callback = granted;
    ioc->State = KX_DIRECT_IO_STATE_GET_IOC;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

static void KX_DirectIoCopyRequest(KX_IOC* child, KX_IOC* ioc)
{
    child->pParent = ioc;
    child->DeviceKey = ioc->DeviceKey;
    child->Flags3 = ioc->Flags3;
    child->Flags = ioc->Flags;
    child->WorkLba = ioc->WorkLba;
    child->SectorCount = ioc->SectorCount;
    child->ChunkIndex = ioc->ChunkIndex;
    child->ChunkOffset = ioc->ChunkOffset;
    child->pCurrentChunk = ioc->pCurrentChunk;
    child->Chunk = ioc->Chunk;
    child->pLogicalDevice = ioc->pLogicalDevice;
}

// The device named by DeviceKey (the parity-key bit aside), or the one the block carries in its
// cache area.
static KX_CORE_LOGICAL_DEVICE* KX_DirectIoDevice(KX_IOC* ioc)
{
    if ((ioc->Flags3 & KX_IOC_FLAG3_CACHED_DEVICE) != 0) {
        return ioc->pLogicalDevice;
    }
    uint32_t handle = ioc->DeviceKey.Internal & 0x7FFF;
    return handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

// The buffers named by the child's chunk are the caller's; the child goes back without them.
static void KX_DirectIoFreeChild(KX_IOC* child)
{
    child->Chunk.Entry[0].Address = 0;
    KX_FreeIoc(child);
}

void KX_StartDirectIo(KX_IOC* ioc)
{
    KX_DirectIoEnter(ioc, KX_StartDirectIoDoneGetIoc);
}

static void KX_StartDirectIoDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_DirectIoResumeCaller(ioc);
        ioc->Callback(ioc);
        return;
    }
    KX_DirectIoCopyRequest(child, ioc);
    KX_CORE_LOGICAL_DEVICE* device = KX_DirectIoDevice(ioc);
    if (device == nullptr || device->MapIo == nullptr || device->MapIo(child) != 0) {
        // No member to go to: the child ends as a failed I/O without reaching a bus.
        KX_DirectIoOutstanding += 1;
        child->Status = KX_STATUS_IO_ERROR;
        child->State = KX_DIRECT_IO_STATE_DONE;
        child->Callback = KX_StartDirectIoDone;
        KX_ScheduleCallback(child);
        return;
    }
    child->State = KX_DIRECT_IO_STATE_ISSUE;
    child->Callback = KX_StartDirectIoIssue;
    if (device->RaidClass == KX_RAID_CLASS_PARITY &&
        KX_IsNvmeArray(device->Id.DeviceHandle.Internal)) {
        // The lock keeps its own grant in the child's StripeGranted; a child in a bucket runs
        // only once granted, so at the end the flag says whether there is a lock to release.
        if (KX_NVMeGetStripeLock(child) == 0) {
            return; // the lock resumes the child when it is granted
        }
    }
    KX_ScheduleCallback(child);
}

static void KX_StartDirectIoIssue(KX_IOC* child)
{
    child->State = KX_DIRECT_IO_STATE_DONE;
    child->Status = KX_STATUS_SUCCESS;
    child->pParkedCallback = KX_StartDirectIoDone;
    child->Callback = KX_BusIoDone;
    KX_Trace("KX_StartDirectIo: call KX_PrepareForExternalCall - pIoc = 0x%x\n", child);
    KX_DirectIoOutstanding += 1;
    KX_CountBusSectors(child);
    KX_Trace("KX_StartDirectIo: Call bus routine - pIoc = 0x%x, bus = %d\n", child,
             child->Route & KX_ROUTE_KIND_MASK);
    KX_CallBusStartIo(child);
}

static bool KX_ElementNamesDisk(const KX_CORE_LOGICAL_ELEMENT* element)
{
    return (element->Disk.DeviceHandle.Internal != 0 || element->Disk.DeviceHandle.Route != 0) &&
           element->Disk.DeviceID != 0;
}

static void KX_StartDirectIoDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_RaiseLatencyMax(&KX_DirectIoLatencyMax, ioc->StartTick);
    KX_DirectIoResumeCaller(ioc);
    if (child->Status == KX_STATUS_SUCCESS) {
        ioc->Status = KX_STATUS_SUCCESS;
    } else {
        KX_Trace("KX_StartDirectIo: Error - pIoc = 0x%x\n", child);
        // A member already marked offline is not reported a second time.
        KX_CORE_LOGICAL_ELEMENT* element = KX_FindFailedElement(child);
        if (element != nullptr && KX_ElementNamesDisk(element) &&
            (element->Flags & KX_ELEMENT_OFFLINE) == 0) {
            KX_HandleMemberError(child);
        }
        ioc->Status = KX_STATUS_IO_ERROR;
    }
    bool stripeLocked = child->StripeGranted != 0;
    uint32_t childFlags2 = child->Flags2;
    KX_IOC* waiter = stripeLocked ? KX_NVMeReleaseStripeLock(child) : nullptr;
    KX_DirectIoFreeChild(child);
    KX_Trace("KX_StartDirectIo: Done - pIoc = 0x%x\n", child);
    KX_DirectIoOutstanding -= 1;
    ioc->Callback(ioc);
    if (stripeLocked) {
        KX_NVMeRunStripeLockWaiter(waiter, childFlags2);
    }
}

void KX_StartDirectPhysicalIo(KX_IOC* ioc)
{
    KX_DirectIoEnter(ioc, KX_StartDirectPhysicalIoDoneGetIoc);
}

// The child takes the caller's physical address as it stands; nothing is mapped.
static void KX_StartDirectPhysicalIoDoneGetIoc(KX_IOC* ioc)
{
    KX_IOC* child = ioc->pChildSlot;
    if (child == nullptr) {
        KX_DirectIoResumeCaller(ioc);
        ioc->Callback(ioc);
        return;
    }
    KX_DirectIoCopyRequest(child, ioc);
    child->Device = ioc->Device;
    child->Route = ioc->Route;
    child->Lba = ioc->Lba;
    child->State = KX_DIRECT_IO_STATE_DONE;
    child->Status = KX_STATUS_SUCCESS;
    child->pParkedCallback = KX_StartDirectPhysicalIoDone;
    child->Callback = KX_BusIoDone;
    KX_Trace("KX_StartDirectPhysicalIo: call KX_PrepareForExternalCall - p_ioc = 0x%x\n", child);
    KX_DirectIoOutstanding += 1;
    KX_CountBusSectors(child);
    KX_CallBusStartIo(child);
}

// The element of the routed device that sits on the failed disk: its handle is the child's
// device and its route word the one the caller addressed.
static KX_CORE_LOGICAL_ELEMENT* KX_FindPhysicalElement(KX_CORE_LOGICAL_DEVICE* device,
                                                       uint16_t handle, uint16_t route)
{
    for (uint32_t span = 0; span < device->first_count; ++span) {
        for (uint32_t member = 0; member < device->second_count; ++member) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, member);
            if (element->Disk.DeviceHandle.Internal == handle &&
                element->Disk.DeviceHandle.Route == route) {
                return element;
            }
        }
    }
    return nullptr;
}

static void KX_StartDirectPhysicalIoDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_RaiseLatencyMax(&KX_DirectIoLatencyMax, ioc->StartTick);
    KX_DirectIoResumeCaller(ioc);
    if (child->Status == KX_STATUS_SUCCESS) {
        ioc->Status = KX_STATUS_SUCCESS;
    } else {
        KX_CORE_LOGICAL_DEVICE* device = KX_GetRoutedDevice(child);
        KX_CORE_LOGICAL_ELEMENT* element =
            device != nullptr ? KX_FindPhysicalElement(device, child->Device, ioc->Route) : nullptr;
        if (element != nullptr) {
            KX_MarkElementError(child, element);
        }
        ioc->Status = KX_STATUS_IO_ERROR;
        KX_Trace("KX_StartDirectPhysicalIo: Error - pIoc = 0x%x\n", child);
    }
    KX_DirectIoFreeChild(child);
    KX_Trace("KX_StartDirectPhysicalIo: Done - pIoc = 0x%x\n", child);
    KX_DirectIoOutstanding -= 1;
    ioc->Callback(ioc);
}
