// NVMe in the crash-dump and hibernation instance: the controller's memory comes from its
// slice of the dump region the normal instance's port set aside, the controller is brought up
// with one admin and one I/O queue of the smallest size, and every command is polled to its
// completion on the one processor that still runs.
#include <cstring>

#include "hal.h"
#include "nvme/kx_nvme.h"

namespace {

constexpr uint32_t kDumpQueueEntries = 2;
constexpr uint32_t kCarveAlignment = 16; // SList heads and the queue records need it

bool DumpFail(NVME_DEVICE_EXTENSION* nvme, const char* what)
{
    StorPortDebugPrint(2, "%s:%d: Exit, error - %s \n", "NVMeDumpBringUp", __LINE__, what);
    NVMeFreeBuffers(nvme);
    return false;
}

bool DumpQueues(NVME_DEVICE_EXTENSION* nvme)
{
    nvme->pSubQueueInfo =
        static_cast<SUB_QUEUE_INFO*>(NVMeDumpCarve(nvme, 2 * sizeof(SUB_QUEUE_INFO)));
    nvme->pCplQueueInfo =
        static_cast<CPL_QUEUE_INFO*>(NVMeDumpCarve(nvme, 2 * sizeof(CPL_QUEUE_INFO)));
    if (nvme->pSubQueueInfo == nullptr || nvme->pCplQueueInfo == nullptr) {
        return DumpFail(nvme, "mem alloc failed");
    }
    for (uint32_t q = 0; q <= 1; ++q) {
        if (NVMeAllocQueues(nvme, q, kDumpQueueEntries, 0) != STOR_STATUS_SUCCESS) {
            return DumpFail(nvme, "mem alloc failed");
        }
        if (NVMeInitSubQueue(nvme, q) != STOR_STATUS_SUCCESS) {
            return DumpFail(nvme, "NVMeInitSubQueue failed");
        }
        if (NVMeInitCplQueue(nvme, q) != STOR_STATUS_SUCCESS) {
            return DumpFail(nvme, "NVMeInitCplQueue failed");
        }
        if (NVMeInitCmdEntries(nvme, q) != STOR_STATUS_SUCCESS) {
            return DumpFail(nvme, "NVMeInitCmdEntries failed");
        }
    }
    nvme->SubQueuesAllocated = 1;
    nvme->CplQueuesAllocated = 1;
    // The I/O queue's memory exists: the machine's core mapping only sets its records again.
    nvme->IoQueuesAllocated = 1;
    nvme->MsiMapDone = 1;
    return true;
}

} // namespace

void* NVMeDumpCarve(NVME_DEVICE_EXTENSION* nvme, uint32_t size)
{
    const uint32_t at = (nvme->DumpOffset + kCarveAlignment - 1) & ~(kCarveAlignment - 1);
    if (nvme->pDumpBase == nullptr || size > NVME_DUMP_REGION_SIZE ||
        at > NVME_DUMP_REGION_SIZE - size) {
        StorPortDebugPrint(2, "Unable to allocate %d bytes at DumpBuffer offset %d.\n", size,
                           nvme->DumpOffset);
        return nullptr;
    }
    nvme->DumpOffset = at + size;
    std::memset(nvme->pDumpBase + at, 0, size);
    return nvme->pDumpBase + at;
}

void NVMeDumpSetRegisters(NVME_DEVICE_EXTENSION* nvme, void* registers)
{
    nvme->pRegisters = static_cast<uint8_t*>(registers);
    nvme->DumpMode = 1;
    NVMeReadCapabilities(nvme);
    StorPortDebugPrint(2, "%s:%d: Stride Size set to 0x%X\n",
                       "KX_WinMiniPortDiscoverAdapterSecondaryInDumpMode", __LINE__,
                       nvme->DoorbellStride);
    // The registry is not read in the dump instance.
    nvme->Namespaces = 1;
    nvme->MaxTXSize = 0x20000;
    nvme->AdQEntries = 256;
    nvme->IoQEntries = 1024;
    nvme->IntCoalescingTime = 80;
    nvme->IntCoalescingEntries = 16;
    nvme->NamespaceAreaSize = NVME_NAMESPACE_AREA;
    // Member commands come with the global adapter's full transfer length, in the dump
    // instance as in the normal one: the list must hold every page of them.
    nvme->PrpListSize = NVMePrpListBytes(nvme->MaxTXSize);
    nvme->DeviceRemoved = 0;
}

uint32_t NVMeDumpBringUp(NVME_DEVICE_EXTENSION* nvme, PPORT_CONFIGURATION_INFORMATION config,
                         uint8_t* region)
{
    nvme->pPortConfig = config;
    nvme->DumpMode = 1;
    if (nvme->pDumpBase == nullptr) {
        nvme->pDumpBase = region;
        nvme->DumpOffset = 0;
    }
    // The crashed system left the controller running with its own queues: it is disabled
    // first, and a controller that does not stop is not used.
    if (!NVMeResetAdapter(nvme)) {
        StorPortDebugPrint(2, "%s:%d: Exit, error - Ctlr not ready \n", "NVMeDumpBringUp",
                           __LINE__);
        return 0;
    }
    NVMeClearQueueState(nvme);
    nvme->ActiveCores = 1;
    nvme->InterruptMode = NVME_INT_LEGACY;
    nvme->SubQueuesAllowed = 1;
    nvme->CplQueuesAllowed = 1;
    nvme->ShutdownSet = 0;
    if (!DumpQueues(nvme)) {
        return 0;
    }
    NVMeEnableAdapter(nvme);
    nvme->pAdminContext =
        static_cast<NVME_SRB_EXTENSION*>(NVMeDumpCarve(nvme, sizeof(NVME_SRB_EXTENSION)));
    if (nvme->pAdminContext == nullptr) {
        DumpFail(nvme, "NVMeAllocatePool failed for SRB_EXTENSION");
        return 0;
    }
    auto* area = static_cast<uint8_t*>(NVMeDumpCarve(nvme, nvme->NamespaceAreaSize));
    nvme->pAdminBuffer = static_cast<uint8_t*>(NVMeDumpCarve(nvme, NVME_PAGE));
    if (area == nullptr || nvme->pAdminBuffer == nullptr) {
        DumpFail(nvme, "NVMeAllocateMem failed");
        return 0;
    }
    for (uint32_t i = 0; i < NVME_MAX_NAMESPACES; ++i) {
        nvme->pLunExtension[i] =
            reinterpret_cast<NVME_LUN_EXTENSION*>(area + NVME_LUN_SLOT_SIZE * i);
    }
    nvme->ResetIdle = 0;
    nvme->CoresMapped = 0;
    NVMeRunningStartAttempt(nvme, 0, nullptr);
    if (nvme->DriverState != NVME_STATE_START_COMPLETE) {
        DumpFail(nvme, "controller did not start");
        return 0;
    }
    return 1;
}

uint64_t NVMeDumpProcessed(const NVME_DEVICE_EXTENSION* nvme)
{
    uint64_t processed = 0;
    if (nvme->pCplQueueInfo == nullptr) {
        return 0;
    }
    for (uint32_t q = 0; q <= nvme->CplQueuesCreated && q <= 1; ++q) {
        processed += nvme->pCplQueueInfo[q].Processed;
    }
    return processed;
}

BOOLEAN NVMeDumpPoll(NVME_DEVICE_EXTENSION* nvme)
{
    for (uint32_t i = 0; i < NVME_DUMP_POLLS; ++i) {
        if (NVMeIssueCompletionDpc(nvme, 0)) {
            return TRUE;
        }
        KeStallExecutionProcessor(NVME_TIMER_INTERVAL);
    }
    nvme->ErrorBits |= NVME_FATAL_POLL;
    nvme->DriverState = NVME_STATE_FAILED;
    NvmeLogError(nvme, static_cast<uint32_t>(nvme->ErrorBits));
    return FALSE;
}
