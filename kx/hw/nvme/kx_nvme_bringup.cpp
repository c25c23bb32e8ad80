// NVMe controller bring-up: the controller object's settings, the register checks, disable
// and enable of the controller, the three entry points the miniport calls at HwFindAdapter,
// HwInitialize and passive initialisation, the release of every allocation, and the fatal
// error helpers.
#include <cstring>

#include "hal.h"
#include "nvme/kx_nvme.h"

volatile uint32_t KX_NvmeRecoveryActive;

// Needs pRegisters to be mapped. A controller that has left the bus reads as all ones, so callers
// compare the result with NVME_REG_GONE before they trust single bits in it.
uint32_t NVMeReadReg32(NVME_DEVICE_EXTENSION* nvme, uint32_t offset)
{
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(nvme->pRegisters + offset));
}

// Reads the register in one 64-bit access, so both halves of CAP belong to the same read.
uint64_t NVMeReadReg64(NVME_DEVICE_EXTENSION* nvme, uint32_t offset)
{
    return READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(nvme->pRegisters + offset));
}

void NVMeWriteReg32(NVME_DEVICE_EXTENSION* nvme, uint32_t offset, uint32_t value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(nvme->pRegisters + offset), value);
    // The controller acts on the register write; nothing after it may pass it.
    MemoryBarrier();
}

// Busy-waits without giving up the processor. Outside dump mode the wait is cut into stalls of 999
// microseconds, one per full millisecond asked for: 5000 gives five stalls, 4995 microseconds in
// all, and anything under 1000 returns at once. Dump mode makes one kernel stall of the exact
// length and calls nothing in Storport.
void NVMeDelay(NVME_DEVICE_EXTENSION* nvme, uint32_t microseconds)
{
    if (nvme->DumpMode != 0) {
        KeStallExecutionProcessor(microseconds);
        return;
    }
    for (uint32_t i = 0; i < microseconds / 1000; ++i) {
        StorPortStallExecution(999);
    }
}

uint32_t NVMePrpListBytes(uint32_t maxTransfer)
{
    // Members of mirrors, volumes and pass-through units get the global adapter's full
    // length, whatever this adapter's own limit; a misaligned start takes one page more, and
    // PRP1 is not in the list. A power of two keeps every list inside one page.
    const uint32_t largest =
        maxTransfer > NVME_GLOBAL_MAX_TRANSFER ? maxTransfer : NVME_GLOBAL_MAX_TRANSFER;
    // With the 225280-byte floor this is 55 + 1 = 56 entries, or 448 bytes, which the loop rounds
    // up to 512. The highest MaxTXSize, 0x100000, needs 257 entries, or 2056 bytes, and gets 4096,
    // a full page.
    const uint32_t entries = largest / NVME_PAGE + 1;
    uint32_t bytes = 8;
    while (bytes < entries * 8) {
        bytes *= 2;
    }
    return bytes;
}

namespace {

// One tunable value: the registry name, the uint32_t member of the device extension it fills, the
// default, and the inclusive range a registry value must lie in to be accepted.
struct NVME_SETTING {
    const char* Name;
    uint32_t NVME_DEVICE_EXTENSION::*Field;
    uint32_t Default;
    uint32_t Lowest;
    uint32_t Highest;
};

// NVMeDiscoverAdapter writes the defaults from this table and NVMeReadRegistry then overrides
// them, so a new setting needs just a row here and a uint32_t field. The limits matter to later
// code: Namespaces may not pass the 128 LUN slots, and a MaxTXSize above 0x100000 would need a PRP
// list larger than a page.
const NVME_SETTING NVMeSettings[] = {
    {"Namespaces", &NVME_DEVICE_EXTENSION::Namespaces, 1, 1, 128},
    {"MaxTXSize", &NVME_DEVICE_EXTENSION::MaxTXSize, 0x20000, 4096, 0x100000},
    {"AdQEntries", &NVME_DEVICE_EXTENSION::AdQEntries, 256, 2, 4096},
    {"IoQEntries", &NVME_DEVICE_EXTENSION::IoQEntries, 1024, 2, 4096},
    {"IntCoalescingTime", &NVME_DEVICE_EXTENSION::IntCoalescingTime, 80, 0, 255},
    {"IntCoalescingEntries", &NVME_DEVICE_EXTENSION::IntCoalescingEntries, 16, 0, 255},
};

} // namespace

// Overrides the settings that have a usable registry value. A value that is absent, unreadable or
// out of range leaves its field as it was, so the defaults must be in place before the call. FALSE
// means that the buffer could not be allocated and no setting was read.
BOOLEAN NVMeReadRegistry(NVME_DEVICE_EXTENSION* nvme)
{
    ULONG length = sizeof(uint32_t);
    PUCHAR buffer = StorPortAllocateRegistryBuffer(nvme->HwDeviceExtension, &length);
    if (buffer == nullptr) {
        return FALSE;
    }
    for (const NVME_SETTING& s : NVMeSettings) {
        ULONG got = sizeof(uint32_t);
        // One buffer serves all the settings, so it is cleared before each read to keep the
        // previous setting's value from showing through.
        std::memset(buffer, 0, sizeof(uint32_t));
        BOOLEAN ok = StorPortRegistryRead(nvme->HwDeviceExtension,
                                          reinterpret_cast<PUCHAR>(const_cast<char*>(s.Name)), 1,
                                          REG_DWORD, buffer, &got);
        if (!ok || got == 0) {
            StorPortDebugPrint(2, "NVMeReadRegistry: <Error> ret = 0x%x\n", ok);
            continue;
        }
        uint32_t value;
        std::memcpy(&value, buffer, sizeof(value));
        if (value == 0xFFFFFFFF) {
            StorPortDebugPrint(2, "NVMeReadRegistry: <Error> Registry is not found\n");
            continue;
        }
        if (value >= s.Lowest && value <= s.Highest) {
            nvme->*s.Field = value;
        }
    }
    StorPortFreeRegistryBuffer(nvme->HwDeviceExtension, buffer);
    return TRUE;
}

// CAP.TO counts units of 500 ms, and zero is taken as one unit. TO = 30 gives a ReadyTimeout of
// 15,000,000 microseconds and 15 whole seconds; the largest, 255, gives 127,500,000, which still
// fits 32 bits. TO = 1 leaves ReadyTimeoutSeconds at 0. DSTRD = 0 gives a doorbell stride of 4
// bytes, DSTRD = 1 gives 8.
uint64_t NVMeReadCapabilities(NVME_DEVICE_EXTENSION* nvme)
{
    // NVMePassiveInitialize compares later reads of the version register with this copy to notice
    // a controller that has disappeared.
    nvme->SavedVersion = NVMeReadReg32(nvme, NVME_REG_VS);
    const uint64_t cap = NVMeReadReg64(nvme, NVME_REG_CAP);
    const uint32_t to = NVME_CAP_TO(cap);
    nvme->ReadyTimeout = (to == 0 ? 500u : to * 500u) * 1000u;
    nvme->ReadyTimeoutSeconds = nvme->ReadyTimeout / 1000000u;
    nvme->DoorbellStride = 4u << NVME_CAP_DSTRD(cap);
    return cap;
}

// Forgets the pointers without freeing what they point to, so memory from an earlier start has to
// be released first, as NVMeFreeBuffers does. The flags are cleared with plain stores, which
// requires that nobody holds or waits for one of them.
void NVMeClearQueueState(NVME_DEVICE_EXTENSION* nvme)
{
    nvme->pAdminContext = nullptr;
    std::memset(nvme->pLunExtension, 0, sizeof(nvme->pLunExtension));
    nvme->pSubQueueInfo = nullptr;
    nvme->pCplQueueInfo = nullptr;
    for (uint32_t i = 0; i < NVME_SPIN_FLAGS; ++i) {
        nvme->SubLocks[i] = 0;
        nvme->CplLocks[i] = 0;
    }
}

// Runs before the controller is touched by anything but register reads. It works out the settings,
// allocates the per-processor tables and fills in the port configuration; returns 1 on success and
// 0 when the adapter can't be used. The tables made here live until NVMeFreeBuffers, so a start
// after that call needs them built again.
uint32_t NVMeDiscoverAdapter(NVME_DEVICE_EXTENSION* nvme, void* registers,
                             PPORT_CONFIGURATION_INFORMATION config, uint32_t rangeIndex)
{
    nvme->pRegisters = static_cast<uint8_t*>(registers);
    nvme->DumpMode = config->DumpMode;
    const uint64_t cap = NVMeReadCapabilities(nvme);
    StorPortDebugPrint(2, "%s:%d: Stride Size set to 0x%X\n", "NVMeDiscoverAdapter", __LINE__,
                       nvme->DoorbellStride);
    // Doorbells start at 0x1000, two per queue pair and one stride apart. The test covers those of
    // the admin pair and the first I/O pair plus 8 bytes: a stride of 4 asks for 0x1018 bytes, a
    // stride of 8 for 0x1028.
    if ((*config->AccessRanges)[rangeIndex].RangeLength < 0x1008 + 4 * nvme->DoorbellStride) {
        StorPortDebugPrint(2, "%s:%d: Exit, error - not enough access range \n",
                           "NVMeDiscoverAdapter", __LINE__);
        return 0;
    }
    for (const NVME_SETTING& s : NVMeSettings) {
        nvme->*s.Field = s.Default;
    }
    // Starting value, replaced below from MaxTXSize when not in dump mode.
    nvme->PrpListSize = 256;
    nvme->DeviceRemoved = 0;
    nvme->NamespaceAreaSize = NVME_NAMESPACE_AREA;
    if (nvme->DumpMode == 0) {
        NVMeReadRegistry(nvme);
        // MQES is zero-based, hence the + 1: a controller reporting 1023 takes queues of 1024
        // entries. This has to follow the registry read, which may have raised the count.
        if (nvme->IoQEntries > NVME_CAP_MQES(cap) + 1) {
            StorPortDebugPrint(2, "IO Q size limited by HW to 0x%X\n", NVME_CAP_MQES(cap) + 1);
            nvme->IoQEntries = NVME_CAP_MQES(cap) + 1;
        }
        nvme->PrpListSize = NVMePrpListBytes(nvme->MaxTXSize);
        // The enumeration may fail with some of its tables already allocated. They are released
        // and nulled here so that a later NVMeFreeBuffers does not free them again.
        if (!NVMeEnumNumaCores(nvme)) {
            NVMeFreePool(nvme, nvme->pCoreTable);
            NVMeFreePool(nvme, nvme->pNodeTable);
            NVMeFreePool(nvme, nvme->pGroupTable);
            nvme->pCoreTable = nullptr;
            nvme->pNodeTable = nullptr;
            nvme->pGroupTable = nullptr;
            StorPortDebugPrint(2, "%s:%d: Exit, error - NVMeEnumNumaCores failed \n",
                               "NVMeDiscoverAdapter", __LINE__);
            return 0;
        }
        nvme->pMsiTable = static_cast<NVME_MSI_ENTRY*>(
            NVMeAllocatePool(nvme, nvme->ActiveCores * sizeof(NVME_MSI_ENTRY)));
        if (nvme->pMsiTable == nullptr) {
            StorPortDebugPrint(2, "%s:%d: Exit, error - NVMeAllocatePool failed \n",
                               "NVMeDiscoverAdapter", __LINE__);
            return 0;
        }
        // One DPC object for each active core and one more; NVMePassiveInitialize initialises all
        // of them before the state machine starts.
        nvme->DpcCount = nvme->ActiveCores + 1;
        nvme->pCompletionDpcs =
            static_cast<STOR_DPC*>(NVMeAllocatePool(nvme, nvme->DpcCount * sizeof(STOR_DPC)));
        if (nvme->pCompletionDpcs == nullptr) {
            return 0;
        }
    }
    config->MaximumTransferLength = nvme->MaxTXSize;
    // The default MaxTXSize of 0x20000 gives 32 pages.
    config->NumberOfPhysicalBreaks = nvme->MaxTXSize / NVME_PAGE;
    config->NumberOfBuses = 1;
    config->InitiatorBusId[0] = 16;
    config->ScatterGather = TRUE;
    config->CachesData = TRUE;
    config->ResetTargetSupported = TRUE;
    config->AlignmentMask = 3;
    config->MaximumNumberOfTargets = 1;
    config->MaximumNumberOfLogicalUnits = static_cast<UCHAR>(nvme->Namespaces);
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    if ((config->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) != 0) {
        config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
    }
    config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    config->WmiDataProvider = FALSE;
    // NVMeInitialize finds the dump region through this pointer. It is set last, so it isn't
    // stored by a discovery that fails.
    nvme->pPortConfig = config;
    return 1;
}

// Polls CSTS.RDY about every 5 ms until it equals wanted, which must be 0 or 1 because it is
// compared with the masked bit. Gives up after ReadyTimeout or ten seconds, whichever comes first.
// ReadyWaitSeconds adds up the whole seconds spent in timed-out calls and returns to zero on
// success, so it shows how long the controller has been unresponsive across several calls.
BOOLEAN NVMeWaitOnReady(NVME_DEVICE_EXTENSION* nvme, uint32_t wanted)
{
    uint32_t csts = NVMeReadReg32(nvme, NVME_REG_CSTS);
    // The all-ones test comes first because a missing controller would otherwise look ready:
    // 0xFFFFFFFF has RDY set. On this first read such a value still leads to one more try after a
    // delay.
    if (csts != NVME_REG_GONE && (csts & NVME_CSTS_RDY) == wanted) {
        nvme->ReadyWaitSeconds = 0;
        return TRUE;
    }
    uint32_t waited = 0;
    for (;;) {
        NVMeDelay(nvme, NVME_TIMER_INTERVAL);
        waited += NVME_TIMER_INTERVAL;
        // With a ReadyTimeout of 500,000 the wait ends at 505,000, after 101 delays, and adds 0
        // seconds. With 15,000,000 this test is not reached first; the ten-second limit below ends
        // the wait at 10,005,000 and adds 10.
        if (waited > nvme->ReadyTimeout) {
            nvme->ReadyWaitSeconds += waited > 10000000 ? 10 : nvme->ReadyTimeoutSeconds;
            return FALSE;
        }
        if (waited > 10000000) {
            nvme->ReadyWaitSeconds += 10;
            return FALSE;
        }
        csts = NVMeReadReg32(nvme, NVME_REG_CSTS);
        if (csts == NVME_REG_GONE) {
            return FALSE;
        }
        if ((csts & NVME_CSTS_RDY) == wanted) {
            nvme->ReadyWaitSeconds = 0;
            return TRUE;
        }
    }
}

// Disables the controller and returns the state machine to its first state. On failure DriverState
// keeps its old value. No queue memory is touched, and the admin queues must be set up again
// before the controller is enabled.
BOOLEAN NVMeResetAdapter(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->pRegisters == nullptr) {
        return FALSE;
    }
    StorPortDebugPrint(2, "NVMeResetAdapter:  Clearing EN...\n");
    const uint32_t cc = NVMeReadReg32(nvme, NVME_REG_CC);
    if (cc == NVME_REG_GONE) {
        return FALSE;
    }
    if ((cc & NVME_CC_EN) != 0) {
        // The specification does not allow EN to be cleared while an enable is still in progress,
        // so a controller found enabled must first report RDY.
        if (!NVMeWaitOnReady(nvme, 1)) {
            return FALSE;
        }
        NVMeWriteReg32(nvme, NVME_REG_CC, cc & ~NVME_CC_EN);
    }
    // Also when EN was clear already (a retry after a disable that did not finish): the
    // controller may be enabled again only once RDY has followed (NVMe base 2.0, 3.5.1).
    if (!NVMeWaitOnReady(nvme, 0)) {
        StorPortDebugPrint(2, "NVMeResetAdapter: EN bit is not getting Cleared\n");
        return FALSE;
    }
    nvme->DriverState = NVME_STATE_WAIT_RDY;
    return TRUE;
}

// Needs a disabled controller and initialised admin queue records. It returns as soon as EN is
// written and does not wait for RDY; that is left to the machine's WAIT_RDY state.
BOOLEAN NVMeEnableAdapter(NVME_DEVICE_EXTENSION* nvme)
{
    const SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[0];
    const CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[0];
    // Both sizes are zero-based, the completion queue in the upper half: 256 entries each give
    // 0x00FF00FF.
    NVMeWriteReg32(nvme, NVME_REG_AQA,
                   (static_cast<uint32_t>(cq->Entries - 1) << 16) | (sq->Entries - 1u));
    NVMeWriteReg32(nvme, NVME_REG_ASQ, static_cast<uint32_t>(sq->SubQPhys));
    NVMeWriteReg32(nvme, NVME_REG_ASQ + 4, static_cast<uint32_t>(sq->SubQPhys >> 32));
    NVMeWriteReg32(nvme, NVME_REG_ACQ, static_cast<uint32_t>(cq->CplQPhys));
    NVMeWriteReg32(nvme, NVME_REG_ACQ + 4, static_cast<uint32_t>(cq->CplQPhys >> 32));
    StorPortDebugPrint(2, "NVMeEnableAdapter:  Setting EN...\n");
    // Must be the last write, because the controller takes up the admin queue sizes and addresses
    // when EN goes from 0 to 1.
    NVMeWriteReg32(nvme, NVME_REG_CC, NVME_CC_ENABLE);
    return TRUE;
}

// Readies both rings and the command entries of queue 0, then enables the controller. The first
// step that fails ends the sequence and its status is returned, with the controller left disabled.
// Call it with the controller disabled, since the rings are rewritten in place.
uint32_t NVMeInitAdminQueues(NVME_DEVICE_EXTENSION* nvme)
{
    uint32_t status = NVMeInitSubQueue(nvme, 0);
    if (status == STOR_STATUS_SUCCESS) {
        status = NVMeInitCplQueue(nvme, 0);
    }
    if (status == STOR_STATUS_SUCCESS) {
        status = NVMeInitCmdEntries(nvme, 0);
    }
    if (status == STOR_STATUS_SUCCESS) {
        NVMeEnableAdapter(nvme);
    }
    return status;
}

namespace {

// Asks Storport for messages 0, 1, 2 and so on, up to one per active core, and stops at the first
// refusal; the count reached is MsiGranted. The mode starts as MSI-X and is corrected from the
// answers.
void NVMeEnumMsiMessages(NVME_DEVICE_EXTENSION* nvme)
{
    nvme->InterruptMode = NVME_INT_MSIX;
    // The table is rebuilt from Storport's answers: nothing learned or shared from an earlier
    // start stays.
    if (nvme->pMsiTable != nullptr) {
        std::memset(nvme->pMsiTable, 0, nvme->ActiveCores * sizeof(NVME_MSI_ENTRY));
    }
    uint32_t m = 0;
    for (; m < nvme->ActiveCores; ++m) {
        MESSAGE_INTERRUPT_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        if (StorPortGetMSIInfo(nvme->HwDeviceExtension, m, &info) != STOR_STATUS_SUCCESS) {
            if (m == 0) {
                nvme->InterruptMode = NVME_INT_LEGACY;
            }
            break;
        }
        if (info.MessageId == m) {
            nvme->pMsiTable[m].MessageId = info.MessageId;
            nvme->pMsiTable[m].MessageData = info.MessageData;
            nvme->pMsiTable[m].MessageAddress = static_cast<uint64_t>(info.MessageAddress.QuadPart);
        }
    }
    nvme->MsiGranted = m;
    StorPortDebugPrint(2, "NVMeEnumMsiMessages: Msg granted=%d\n", m);
    // Two messages with the same address and data can't be told apart as separate vectors, so the
    // mode becomes MSI. Comparing the first two entries decides it.
    if (m >= 2) {
        if (nvme->pMsiTable[0].MessageAddress == nvme->pMsiTable[1].MessageAddress &&
            nvme->pMsiTable[0].MessageData == nvme->pMsiTable[1].MessageData) {
            nvme->InterruptMode = NVME_INT_MSI;
        }
    } else if (m == 1) {
        nvme->InterruptMode = NVME_INT_MSI;
        // Entry 0's flag is what NVMeSharedMode reads: with a single message, or none as below,
        // one walk has to serve all completion queues.
        nvme->pMsiTable[0].Shared = 1;
    } else {
        StorPortDebugPrint(2, "%s:%d:  Legacy interrupt mode is enabled \n", "NVMeInitialize",
                           __LINE__);
        nvme->pMsiTable[0].Shared = 1;
        KX_NvmeLegacyInterrupts = 1;
    }
}

// Brings a controller that was left enabled to the disabled state before its first start. Unlike
// NVMeResetAdapter it does not change DriverState.
bool DisableForStart(NVME_DEVICE_EXTENSION* nvme)
{
    const uint32_t cc = NVMeReadReg32(nvme, NVME_REG_CC);
    if (cc == NVME_REG_GONE) {
        return false;
    }
    if ((cc & NVME_CC_EN) != 0) {
        StorPortDebugPrint(2, "%s:%d: NVMeInitialize:  EN already set, wait for RDY...\n",
                           "NVMeInitialize", __LINE__);
        if (!NVMeWaitOnReady(nvme, 1)) {
            return false;
        }
        NVMeWriteReg32(nvme, NVME_REG_CC, cc & ~NVME_CC_EN);
        if (!NVMeWaitOnReady(nvme, 0)) {
            StorPortDebugPrint(2, "%s:%d: Exit, error - Ctlr not ready \n", "NVMeInitialize",
                               __LINE__);
            return false;
        }
    }
    return true;
}

} // namespace

// In dump mode the whole bring-up happens here by polling, and the result says whether the
// controller runs. Otherwise this does just the part possible before passive level: 1 then means
// that passive initialisation was accepted by Storport, and the queues are built later in
// NVMePassiveInitialize.
uint32_t NVMeInitialize(NVME_DEVICE_EXTENSION* nvme, PHW_PASSIVE_INITIALIZE_ROUTINE passiveRoutine)
{
    if (nvme->DumpMode != 0) {
        PPORT_CONFIGURATION_INFORMATION config = nvme->pPortConfig;
        if (config == nullptr || config->DumpRegion.VirtualBase == nullptr) {
            return 0;
        }
        return NVMeDumpBringUp(nvme, config, static_cast<uint8_t*>(config->DumpRegion.VirtualBase));
    }
    PERF_CONFIGURATION_DATA perf;
    std::memset(&perf, 0, sizeof(perf));
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    // The first call, with TRUE, asks which optimisations are supported; the second, with FALSE,
    // applies them. When DPC redirection is offered the request is narrowed to that flag. A
    // refusal does not stop the start.
    if (StorPortInitializePerformanceOptimizations(nvme->HwDeviceExtension, TRUE, &perf) ==
        STOR_STATUS_SUCCESS) {
        if ((perf.Flags & STOR_PERF_DPC_REDIRECTION) != 0) {
            perf.Flags = STOR_PERF_DPC_REDIRECTION;
        }
        StorPortInitializePerformanceOptimizations(nvme->HwDeviceExtension, FALSE, &perf);
    }
    // Comes before the queue pointers are dropped, because an enabled controller could still be
    // writing to the queues they describe.
    if (!DisableForStart(nvme)) {
        return 0;
    }
    NVMeClearQueueState(nvme);
    NVMeEnumMsiMessages(nvme);
    return StorPortEnablePassiveInitialization(nvme->HwDeviceExtension, passiveRoutine) ? 1 : 0;
}

namespace {

// Common exit for a failed allocation or admin queue set-up. It also releases the tables made by
// NVMeDiscoverAdapter, not just what the passive routine allocated.
BOOLEAN PassiveFail(NVME_DEVICE_EXTENSION* nvme, const char* what)
{
    StorPortDebugPrint(2, "%s:%d: Exit, devExt:0x%x, error - %s \n", "NVMePassiveInitialize",
                       __LINE__, 0, what);
    NVMeFreeBuffers(nvme);
    return FALSE;
}

} // namespace

// Allocates the queue records, the admin queue, the admin context and buffer and the namespace
// slots, starts the state machine and then waits for it to finish. It may stall for many seconds.
// TRUE means that the machine ended in its complete state, which includes the removed-device case
// below.
BOOLEAN NVMePassiveInitialize(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme == nullptr) {
        return FALSE;
    }
    // Index 0 is the admin queue; the rest allow one I/O queue per active core.
    const uint32_t queues = nvme->ActiveCores + 1;
    nvme->pSubQueueInfo =
        static_cast<SUB_QUEUE_INFO*>(NVMeAllocatePool(nvme, queues * sizeof(SUB_QUEUE_INFO)));
    if (nvme->pSubQueueInfo == nullptr) {
        return PassiveFail(nvme, "NULL pSubQueueInfo");
    }
    nvme->pCplQueueInfo =
        static_cast<CPL_QUEUE_INFO*>(NVMeAllocatePool(nvme, queues * sizeof(CPL_QUEUE_INFO)));
    if (nvme->pCplQueueInfo == nullptr) {
        return PassiveFail(nvme, "NULL pCplQueueInfo");
    }
    if (NVMeAllocQueues(nvme, 0, nvme->AdQEntries, 0) != STOR_STATUS_SUCCESS) {
        return PassiveFail(nvme, "NVMeAllocQueues failed");
    }
    if (NVMeInitAdminQueues(nvme) != STOR_STATUS_SUCCESS) {
        return PassiveFail(nvme, "NVMeInitAdminQueues failed");
    }
    nvme->pAdminContext =
        static_cast<NVME_SRB_EXTENSION*>(NVMeAllocatePool(nvme, sizeof(NVME_SRB_EXTENSION)));
    if (nvme->pAdminContext == nullptr) {
        return PassiveFail(nvme, "NVMeAllocatePool failed");
    }
    auto* area = static_cast<uint8_t*>(NVMeAllocateMem(nvme, nvme->NamespaceAreaSize, 0));
    if (area == nullptr) {
        return PassiveFail(nvme, "NVMeAllocateMem failed");
    }
    for (uint32_t i = 0; i < NVME_MAX_NAMESPACES; ++i) {
        // The slots are cut from one allocation, slot 5 for example at offset 20560. Slot 0 is
        // therefore also the address to free and the start of the area that
        // NVMeRunningStartAttempt clears.
        nvme->pLunExtension[i] =
            reinterpret_cast<NVME_LUN_EXTENSION*>(area + NVME_LUN_SLOT_SIZE * i);
    }
    nvme->pAdminBuffer = static_cast<uint8_t*>(NVMeAllocateMem(nvme, NVME_PAGE, 0));
    if (nvme->pAdminBuffer == nullptr) {
        return PassiveFail(nvme, "NVMeAllocateMem failed");
    }
    // The DPC objects have to be ready before the machine starts, since its commands can complete
    // and a recovery can be requested from then on.
    StorPortInitializeDpc(nvme->HwDeviceExtension, &nvme->RecoveryDpc, NVMeRecoveryDpc);
    for (uint32_t i = 0; i < nvme->DpcCount; ++i) {
        StorPortInitializeDpc(nvme->HwDeviceExtension, &nvme->pCompletionDpcs[i],
                              IoCompletionRoutine);
    }
    // Discards what an earlier start learned or allocated, so that the machine creates its I/O
    // queues and learns the message-to-processor map anew.
    nvme->ResetIdle = 0;
    nvme->IoQueuesAllocated = 0;
    nvme->MsiMapDone = 0;
    nvme->CoresMapped = 0;
    nvme->LearnOutstanding = 0;
    for (uint32_t i = 0;
         nvme->pCoreTable != nullptr && nvme->pMsiTable != nullptr && i < nvme->ActiveCores; ++i) {
        nvme->pCoreTable[i].Learned = 0;
        nvme->pMsiTable[i].Learned = 0;
    }
    NVMeRunningStartAttempt(nvme, 0, nullptr);
    // This loop does not step the machine; it watches DriverState change and keeps the time. The
    // limit is the ready timeout plus five seconds: a ReadyTimeout of 15,000,000 expires once
    // Elapsed passes 20,000,000.
    while (nvme->DriverState != NVME_STATE_START_COMPLETE &&
           nvme->DriverState != NVME_STATE_FAILED) {
        const uint32_t version = NVMeReadReg32(nvme, NVME_REG_VS);
        nvme->Elapsed += nvme->TimerInterval;
        NVMeDelay(nvme, NVME_TIMER_INTERVAL);
        if (nvme->Elapsed > nvme->ReadyTimeout + 5000000) {
            NVMeDriverFatalError(nvme, NVME_FATAL_START_TIMEOUT);
            StorPortDebugPrint(2, "<Error> NVMe Drive Init State machine timeout happened\n");
            NVMeFreeBuffers(nvme);
            break;
        }
        // A removed controller no longer returns its version. The wait then ends as complete with
        // DeviceRemoved set, so the caller gets TRUE and must look at that flag to learn that
        // there is no device.
        if (version != nvme->SavedVersion) {
            nvme->DriverState = NVME_STATE_START_COMPLETE;
            nvme->DeviceRemoved = 1;
            StorPortDebugPrint(2, "<Error> Device removed during controller initialization\n");
            break;
        }
    }
    return nvme->DriverState == NVME_STATE_START_COMPLETE ? TRUE : FALSE;
}

// Resets the machine's bookkeeping and takes its first step. The controller must already be
// enabled with its admin queues ready. Who takes the further steps depends on the mode: in dump
// mode and during a polled power-up they are made here and the call returns when the machine has
// ended; otherwise it returns after the first step, and callers must watch DriverState.
void NVMeRunningStartAttempt(NVME_DEVICE_EXTENSION* nvme, uint8_t completeWhenRunning,
                             PSCSI_REQUEST_BLOCK srb)
{
    nvme->TimerInterval = NVME_TIMER_INTERVAL;
    nvme->ErrorBits = 0;
    nvme->DriverState = NVME_STATE_WAIT_RDY;
    nvme->Elapsed = 0;
    nvme->WaitedInState = 0;
    nvme->NamespaceIndex = 0;
    nvme->NamespaceSlot = 0;
    nvme->NamespacesIdentified = 0;
    nvme->NamespacesProcessed = 0;
    nvme->VisibleNamespaces = 0;
    // Submitters on other processors read this count, so it is written with release ordering; zero
    // tells them that no I/O queue exists yet.
    NVMeStoreFlag(&nvme->SubQueuesCreated, 0u);
    nvme->CplQueuesCreated = 0;
    nvme->SubQueuesAllowed = 0;
    nvme->CplQueuesAllowed = 0;
    // Queue 0 is the admin queue, so I/O queues are numbered from 1.
    nvme->NextQueueId = 1;
    nvme->CompleteWhenRunning = completeWhenRunning;
    nvme->pPendingSrb = srb;
    if (nvme->pLunExtension[0] != nullptr) {
        // Clears all the slots at once, since slot 0 points to the start of the whole area.
        std::memset(nvme->pLunExtension[0], 0, nvme->NamespaceAreaSize);
    }
    if (nvme->DumpMode != 0) {
        // One processor and no timer: the machine is stepped here, each admin command polled
        // to its completion, and the running step runs once at the end.
        nvme->CoresMapped = nvme->ActiveCores;
        while (nvme->DriverState != NVME_STATE_START_COMPLETE &&
               nvme->DriverState != NVME_STATE_FAILED) {
            NVMeRunning(nvme);
            if (nvme->DriverState == NVME_STATE_START_COMPLETE ||
                nvme->DriverState == NVME_STATE_FAILED) {
                break;
            }
            nvme->Elapsed += nvme->TimerInterval;
            if (nvme->Elapsed > nvme->ReadyTimeout + 5000000) {
                NVMeDriverFatalError(nvme, NVME_FATAL_START_TIMEOUT);
                break;
            }
            KeStallExecutionProcessor(nvme->TimerInterval);
        }
        // Also reached when the loop ended in failure, so NVMeRunning has to accept the FAILED
        // state.
        NVMeRunning(nvme);
        return;
    }
    NVMeRunning(nvme);
    if (nvme->PollingPowerUp == 0) {
        return;
    }
    // Power-up drives the machine itself: no timer, and the admin queue is polled.
    while (nvme->DriverState != NVME_STATE_START_COMPLETE &&
           nvme->DriverState != NVME_STATE_FAILED) {
        nvme->Elapsed += nvme->TimerInterval;
        if (nvme->Elapsed > nvme->ReadyTimeout + 5000000) {
            NVMeDriverFatalError(nvme, NVME_FATAL_START_TIMEOUT);
            break;
        }
        // The order is step, wait, poll: the step may issue an admin command, the delay gives the
        // controller time to answer, and the walk for message 0 picks up the completion that lets
        // the next step go on.
        NVMeRunning(nvme);
        NVMeDelay(nvme, NVME_TIMER_INTERVAL);
        NVMeProcessCompletions(nvme, 0);
    }
}

// PollingPowerUp also guards against re-entry: a call made while one is in progress skips the
// restart, clears ShutdownSet and returns TRUE. A restart that does not reach the running state
// frees all buffers and returns FALSE with ShutdownSet unchanged.
BOOLEAN NvmeAdapterControlPowerUp(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->PollingPowerUp == 0) {
        nvme->PollingPowerUp = 1;
        // Holds back new requests while the queues are rebuilt. Each path below has to end the
        // pause, either through the running step or by the explicit resume.
        StorPortPause(nvme->HwDeviceExtension, 0xFFFFFFFF);
        if (NVMeResetAdapter(nvme)) {
            StorPortNotification(ResetDetected, nvme->HwDeviceExtension);
            // The disable has ended the commands that were outstanding, so their requests are
            // completed with a bus reset status before the admin queue records are written again.
            NVMeDetectPendingCmds(nvme, 1, SRB_STATUS_BUS_RESET);
            if (NVMeInitAdminQueues(nvme) == STOR_STATUS_SUCCESS) {
                NVMeRunningStartAttempt(nvme, 0, nullptr);
            }
        }
        nvme->PollingPowerUp = 0;
        if (nvme->DriverState == NVME_STATE_START_COMPLETE) {
            NVMeRunning(nvme); // the running step resumes the adapter
        } else {
            // The running step will not come after a failed start, so the pause is ended here;
            // otherwise the adapter would stay paused.
            StorPortResume(nvme->HwDeviceExtension);
        }
        // Tested again because the running step just above may itself have changed the state.
        if (nvme->DriverState != NVME_STATE_START_COMPLETE) {
            NVMeFreeBuffers(nvme);
            return FALSE;
        }
    }
    nvme->ShutdownSet = 0;
    StorPortDebugPrint(2, "NvmeAdapterControlPowerUp: returning TRUE\n");
    return TRUE;
}

// Releases everything the controller owns, including the tables from NVMeDiscoverAdapter. It is
// called from partly finished starts, so pointers may still be null, and each is nulled after its
// release so that a second call frees nothing twice. The controller must no longer use the queues
// by then.
void NVMeFreeBuffers(NVME_DEVICE_EXTENSION* nvme)
{
    NVMeFreeMem(nvme, nvme->pAdminBuffer, NVME_PAGE);
    nvme->pAdminBuffer = nullptr;
    NVMeFreeMem(nvme, nvme->pLearnBuffer, NVME_PAGE);
    nvme->pLearnBuffer = nullptr;
    NVMeFreeMem(nvme, nvme->pLunExtension[0], nvme->NamespaceAreaSize);
    std::memset(nvme->pLunExtension, 0, sizeof(nvme->pLunExtension));
    if (nvme->pSubQueueInfo != nullptr) {
        // Inclusive bound: the admin queue plus one per active core. The memory pointers live in
        // these records, so the queue memory and PRP pools must go before pSubQueueInfo itself is
        // freed below.
        for (uint32_t q = 0; q <= nvme->ActiveCores; ++q) {
            SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
            NVMeFreeMem(nvme, sq->pQueueMem, sq->QueueMemSize);
            NVMeFreeMem(nvme, sq->pPrpPool, sq->PrpPoolSize);
            sq->pQueueMem = nullptr;
            sq->pPrpPool = nullptr;
        }
    }
    NVMeFreePool(nvme, nvme->pAdminContext);
    nvme->pAdminContext = nullptr;
    NVMeFreePool(nvme, nvme->pMsiTable);
    nvme->pMsiTable = nullptr;
    NVMeFreePool(nvme, nvme->pCoreTable);
    nvme->pCoreTable = nullptr;
    NVMeFreePool(nvme, nvme->pNodeTable);
    nvme->pNodeTable = nullptr;
    NVMeFreePool(nvme, nvme->pGroupTable);
    nvme->pGroupTable = nullptr;
    NVMeFreePool(nvme, nvme->pSubQueueInfo);
    nvme->pSubQueueInfo = nullptr;
    NVMeFreePool(nvme, nvme->pCplQueueInfo);
    nvme->pCplQueueInfo = nullptr;
    NVMeFreePool(nvme, nvme->pCompletionDpcs);
    nvme->pCompletionDpcs = nullptr;
    nvme->DpcCount = 0;
    NVMeStoreFlag(&nvme->SubQueuesCreated, 0u);
    nvme->CplQueuesCreated = 0;
}

void NvmeLogError(NVME_DEVICE_EXTENSION* nvme, uint32_t code)
{
    StorPortDebugPrint(2, "NvmeLogError: logging error (0x%x)\n", code);
    // The dump instance's controllers have no Storport adapter whose log would take it.
    if (nvme->DumpMode != 0) {
        return;
    }
    StorPortLogError(nvme->HwDeviceExtension, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, code);
}

// Marks the controller failed, which ends the loops that wait for DriverState, and logs the code.
// It frees nothing and does not stop the controller; that is left to the caller.
void NVMeDriverFatalError(NVME_DEVICE_EXTENSION* nvme, uint32_t code)
{
    StorPortDebugPrint(2, "NVMeDriverFatalError!\n");
    // The lowest set bit of the code selects the bit, so 0x4 sets bit 2 and 0x10 sets bit 4.
    // Multiples of 32, such as 0x40 or 0x80000000, share bit 31, and the logged code tells them
    // apart. The test also keeps a zero code away from __builtin_ctz, whose result for zero is
    // undefined.
    nvme->ErrorBits |= 1ull << (code % 32 == 0 ? 31 : __builtin_ctz(code) % 32);
    nvme->DriverState = NVME_STATE_FAILED;
    NvmeLogError(nvme, code);
}
