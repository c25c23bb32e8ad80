// NVMe I/O of core IOCs: one NVMe command with its PRP entries per IOC, submitted on the
// current processor's queue, parked on one of the common layer's retry lists when it cannot
// go now, retried a bounded number of times after a retryable error, and completed by one
// rule.
#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_status.h"
#include "nvme/kx_nvme.h"

namespace {

constexpr uint32_t kStagingBytes = NVME_STAGING_ENTRIES * sizeof(uint64_t);

uint32_t SectorBytes(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096u : 512u;
}

// The fast path's IOCs (all from the NVMe pool) end where their command ended, on any
// processor: their stages are written for that. Every other IOC belongs to a serialised
// machine, whose stages run only under the global adapter's interrupt lock, so its callback
// goes to the NVMe completion DPC, which takes that lock. This holds too when its chunk is a
// host request's buffer: a serialised member transfer of an uncached request uses it directly,
// and its callback run from a completion DPC on another processor would race the whole core.
bool CompletesAtOnce(const KX_IOC* ioc)
{
    return (ioc->Flags2 & KX_IOC_FLAG2_NVME_POOL) != 0 || KX_DumpMode != 0;
}

// Ends an IOC that never reached the controller, from a context that may not be the one its
// callback runs in: a fast-path IOC through the internal completion list, any other through
// the NVMe completion DPC.
void CompleteUnsent(KX_IOC* ioc, uint32_t status)
{
    ioc->Status = status;
    if (CompletesAtOnce(ioc)) {
        KX_QueueInternalCompletion(ioc);
        return;
    }
    KX_QueueCallback(ioc, ioc->Callback);
    KX_IssueGlobalDpc(KX_HW_DPC_NVME_COMPLETION);
}

// Fails an IOC that never reached the controller with a build error.
void FailBuild(KX_IOC* ioc)
{
    KX_LogIocEvent(1167, ioc);
    ioc->Status = KX_STATUS_IO_ERROR;
    KX_NVMe_CompleteIoc(ioc);
}

// The drive slot decides; the controller a parked IOC waited for is only a fallback, since a
// reused IOC may still carry an earlier one.
NVME_DEVICE_EXTENSION* ControllerOfIoc(KX_IOC* ioc)
{
    const uint32_t slot = ioc->Device == 0 ? 0 : ioc->Device - 1u;
    if (slot >= KX_HW_DeviceSlotCount) {
        return static_cast<NVME_DEVICE_EXTENSION*>(ioc->pNvmeController);
    }
    const uint32_t c = KX_HW_DeviceSlotTable[slot].Controller;
    if (c >= KX_HW_MAX_CONTROLLERS || KX_AllControllerInfo[c] == nullptr) {
        return nullptr;
    }
    return static_cast<NVME_DEVICE_EXTENSION*>(KX_AllControllerInfo[c]->Adapter.NvmeController);
}

// Parks an IOC with its own copies of command and staging list on retry list C.
void Park(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, const NVME_COMMAND* command,
          const uint64_t* staging)
{
    if (!KX_NVMe_AllocIocCopies(nvme, ioc)) {
        FailBuild(ioc);
        return;
    }
    std::memcpy(ioc->pNvmeCommand, command, sizeof(NVME_COMMAND));
    std::memcpy(ioc->pNvmePrpList, staging, kStagingBytes);
    KX_NvmeRetryPushC(ioc);
}

// What a GET or SET FEATURES command moves, per feature id; an id that is not listed has data
// whose length the entry does not tell, and is refused.
struct RAW_FEATURE {
    uint8_t Id;
    uint8_t GetOnly;        // its set names host memory outside any PRP
    uint16_t Bytes;         // 0: the answer is in the completion alone
    uint16_t ExtendedBytes; // with CDW11 bit 0 (extended form) set; 0: Bytes
};
constexpr RAW_FEATURE kRawFeatures[] = {
    {0x01, 0, 0, 0},    // arbitration
    {0x02, 0, 0, 0},    // power management
    {0x03, 0, 4096, 0}, // LBA range type
    {0x04, 0, 0, 0},    // temperature threshold
    {0x05, 0, 0, 0},    // error recovery
    {0x06, 0, 0, 0},    // volatile write cache
    {0x07, 0, 0, 0},    // number of queues
    {0x08, 0, 0, 0},    // interrupt coalescing
    {0x09, 0, 0, 0},    // interrupt vector configuration
    {0x0A, 0, 0, 0},    // write atomicity
    {0x0B, 0, 0, 0},    // asynchronous event configuration
    {0x0C, 0, 256, 0},  // autonomous power state transition
    {0x0D, 1, 4096, 0}, // host memory buffer
    {0x0E, 0, 8, 0},    // timestamp
    {0x0F, 0, 0, 0},    // keep alive timer
    {0x10, 0, 0, 0},    // host controlled thermal management
    {0x11, 0, 0, 0},    // non-operational power state
    {0x12, 0, 0, 0},    // read recovery level
    {0x13, 0, 512, 0},  // predictable latency mode
    {0x14, 0, 0, 0},    // predictable latency mode window
    {0x15, 0, 0, 0},    // LBA status information
    {0x16, 0, 512, 0},  // host behaviour support
    {0x17, 0, 0, 0},    // sanitize
    {0x18, 0, 0, 0},    // endurance group event
    {0x80, 0, 0, 0},    // software progress marker
    {0x81, 0, 8, 16},   // host identifier, 128 bits when extended
    {0x82, 0, 0, 0},    // reservation notification mask
    {0x83, 0, 0, 0},    // reservation persistence
    {0x84, 0, 0, 0},    // namespace write protection
};

// The data of a GET or SET FEATURES command in bytes; false when it cannot be told.
bool RawFeatureBytes(const NVME_COMMAND* command, uint64_t* bytes)
{
    const bool get = command->OPC == NVME_ADMIN_GET_FEATURES;
    // Selecting the supported capabilities answers in the completion alone.
    if (get && ((command->CDW10 >> 8) & 0x7) == 3) {
        return true;
    }
    for (const RAW_FEATURE& feature : kRawFeatures) {
        if (feature.Id != (command->CDW10 & 0xFF)) {
            continue;
        }
        const bool extended = feature.ExtendedBytes != 0 && (command->CDW11 & 1) != 0;
        *bytes = extended ? feature.ExtendedBytes : feature.Bytes;
        return get || feature.GetOnly == 0;
    }
    return false;
}

// A raw command's own data transfer in bytes, from the fields that size it; false when its
// opcode says it moves data whose length cannot be told from the entry.
bool RawTransferBytes(const NVME_DEVICE_EXTENSION* nvme, const NVME_COMMAND* command, bool admin,
                      uint64_t* bytes)
{
    *bytes = 0;
    const uint32_t numdl = command->CDW10 >> 16;
    if (admin) {
        switch (command->OPC) {
        case NVME_ADMIN_DELETE_SQ:
        case NVME_ADMIN_CREATE_SQ:
        case NVME_ADMIN_DELETE_CQ:
        case NVME_ADMIN_CREATE_CQ:
        case NVME_ADMIN_ABORT:
        case NVME_ADMIN_ASYNC_EVENT:
            // The driver's own queues, commands and events: a sender's would stall its I/O or
            // take answers the driver waits for.
            return false;
        case NVME_ADMIN_IDENTIFY:
            *bytes = 4096;
            return true;
        case NVME_ADMIN_GET_LOG_PAGE:
            *bytes = 4 * ((static_cast<uint64_t>(command->CDW11 & 0xFFFF) << 16 | numdl) + 1);
            return true;
        case NVME_ADMIN_FW_DOWNLOAD:
            *bytes = 4 * (static_cast<uint64_t>(command->CDW10) + 1);
            return true;
        case NVME_ADMIN_GET_FEATURES:
        case NVME_ADMIN_SET_FEATURES:
            return RawFeatureBytes(command, bytes);
        }
    } else if (command->OPC == NVME_CMD_READ || command->OPC == NVME_CMD_WRITE ||
               command->OPC == NVME_CMD_COMPARE) {
        for (const NVME_LUN_EXTENSION* slot : nvme->pLunExtension) {
            if (slot == nullptr || slot->Valid == 0 || slot->NamespaceId != command->NSID ||
                command->NSID == 0) {
                continue;
            }
            const uint32_t flbas = slot->IdenNamespace[NVME_IDN_FLBAS];
            uint32_t lbaf;
            std::memcpy(&lbaf, slot->IdenNamespace + NVME_IDN_LBAF + 4 * (flbas & 0xF),
                        sizeof(lbaf));
            const uint32_t lbads = (lbaf >> 16) & 0xFF;
            const uint32_t metadata = lbaf & 0xFFFF;
            // Separate metadata would move through the entry's own pointer, not the PRPs.
            const bool extended = (flbas & 0x10) != 0;
            if (lbads < 9 || lbads > 16 || (metadata != 0 && !extended)) {
                return false;
            }
            const uint64_t block = (1ull << lbads) + metadata;
            *bytes = ((command->CDW12 & 0xFFFF) + 1ull) * block;
            return true;
        }
        return false;
    }
    // Opcode bits 1:0 give the data direction: none passes, any other is unbounded here.
    return (command->OPC & 0x3) == 0;
}

// A raw command is refused when its own transfer would run past the data mapped for it.
bool RawCommandFits(const NVME_DEVICE_EXTENSION* nvme, const KX_IOC* ioc,
                    const NVME_COMMAND* command)
{
    uint64_t bytes = 0;
    // A fused half waits on the drive for a partner that never comes.
    return (command->FUSE_PSDT & 0x3) == 0 &&
           RawTransferBytes(nvme, command, ioc->NvmeQueueSelect == 0, &bytes) &&
           bytes <= ioc->SectorCount;
}

} // namespace

void KX_NVMe_CompleteIoc(KX_IOC* ioc)
{
    if (CompletesAtOnce(ioc)) {
        KX_HW_CMN_IocArea(ioc)->Routine = ioc->Callback;
        ioc->Callback(ioc);
        return;
    }
    KX_QueueCallback(ioc, ioc->Callback);
    KX_IssueGlobalDpc(KX_HW_DPC_NVME_COMPLETION);
}

bool KX_NVMe_AllocIocCopies(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc)
{
    void* command = NVMeAllocatePool(nvme, sizeof(NVME_COMMAND));
    void* staging = NVMeAllocatePool(nvme, kStagingBytes);
    if (command == nullptr || staging == nullptr) {
        NVMeFreePool(nvme, command);
        NVMeFreePool(nvme, staging);
        ioc->pNvmeCommand = nullptr;
        ioc->pNvmePrpList = nullptr;
        return false;
    }
    ioc->pNvmeCommand = command;
    ioc->pNvmePrpList = staging;
    ioc->pNvmeController = nvme;
    return true;
}

void KX_NVMe_FreeIocCopies(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc)
{
    if (ioc->pNvmeController != nvme) {
        return;
    }
    NVMeFreePool(nvme, ioc->pNvmeCommand);
    NVMeFreePool(nvme, ioc->pNvmePrpList);
    ioc->pNvmeCommand = nullptr;
    ioc->pNvmePrpList = nullptr;
    ioc->pNvmeController = nullptr;
}

void KX_NVMe_SetNamespace(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, NVME_COMMAND* command)
{
    std::memset(command, 0, sizeof(*command));
    if (KX_HW_CMN_CarriesOwnCommand(ioc)) {
        const uint32_t length =
            ioc->PassThroughLength < sizeof(*command) ? ioc->PassThroughLength : sizeof(*command);
        if (ioc->pPassThroughCommand != nullptr) {
            std::memcpy(command, ioc->pPassThroughCommand, length);
        }
        // Data moves only through the PRPs built for what was mapped: never through the
        // sender's own pointers or a scatter list of its making.
        command->FUSE_PSDT &= static_cast<uint8_t>(~0xC0u);
        command->MPTR = 0;
        command->PRP1 = 0;
        command->PRP2 = 0;
        return;
    }
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        command->OPC = NVME_CMD_READ;
    } else if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        command->OPC = NVME_CMD_WRITE;
    } else {
        command->OPC = NVME_CMD_FLUSH;
    }
    const uint32_t nsid = __atomic_load_n(&nvme->IoNamespaceId, __ATOMIC_RELAXED);
    command->NSID = nsid != 0 ? nsid : 1;
    command->CDW10 = static_cast<uint32_t>(ioc->Lba);
    command->CDW11 = static_cast<uint32_t>(ioc->Lba >> 32);
    if (command->OPC != NVME_CMD_FLUSH) {
        command->CDW12 |= (ioc->SectorCount - 1) & 0xFFFF;
    }
    // Forced unit access (NVM Command Set 1.0, Write, CDW12 bit 30): the core takes an
    // acknowledged member write as durable, while a power failure would empty an NVMe drive's
    // volatile write cache.
    if (command->OPC == NVME_CMD_WRITE) {
        command->CDW12 |= NVME_CDW12_FUA;
    }
}

uint32_t KX_NVMe_BuildPrpList(KX_IOC* ioc, uint64_t* staging, NVME_COMMAND* command,
                              uint64_t* count)
{
    uint64_t wanted = (ioc->Flags & KX_IOC_FLAG_PASS_THROUGH) != 0
                          ? ioc->SectorCount
                          : static_cast<uint64_t>(ioc->SectorCount) * SectorBytes(ioc);
    *count = 0;
    if (wanted == 0) {
        return 1;
    }
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    uint32_t index = ioc->ChunkIndex;
    uint32_t offset = ioc->ChunkOffset;
    while (chunk != nullptr && index >= KX_ChunkEntries(chunk)) {
        chunk = chunk->pNext;
        index = 0;
    }
    while (wanted != 0) {
        if (chunk == nullptr) {
            return 0;
        }
        const KX_SG_ENTRY& e = chunk->Entry[index];
        if (e.Length == 0 || e.Address == 0 || offset >= e.Length) {
            return 0;
        }
        uint8_t* at = reinterpret_cast<uint8_t*>(e.Address) + offset;
        uint64_t left = e.Length - offset;
        offset = 0;
        while (left != 0 && wanted != 0) {
            uint32_t piece = 0;
            const uint32_t ask = static_cast<uint32_t>(left < wanted ? left : wanted);
            const uint64_t p = GetPhysAddr(ioc, at, &piece, ask);
            if (piece == 0 || p == 0) {
                return 0;
            }
            if (piece > ask) {
                piece = ask;
            }
            // The dump instance's translation answers for one page at a time: a host buffer is
            // contiguous only page by page.
            const uint32_t pageLeft =
                NVME_PAGE -
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) & (NVME_PAGE - 1));
            if (KX_DumpMode != 0 && piece > pageLeft) {
                piece = pageLeft;
            }
            // Each page the piece touches takes one PRP entry: the first from its offset.
            uint64_t page = p & ~static_cast<uint64_t>(NVME_PAGE - 1);
            const uint64_t end = p + piece;
            for (uint64_t addr = p; addr < end; page += NVME_PAGE, addr = page) {
                *count += 1;
                if (*count > NVME_STAGING_ENTRIES) {
                    return 0;
                }
                if (*count == 1) {
                    command->PRP1 = addr;
                } else if (*count == 2) {
                    command->PRP2 = addr;
                } else {
                    if (*count == 3) {
                        staging[0] = command->PRP2;
                        command->PRP2 = 0;
                    }
                    staging[*count - 2] = addr;
                }
            }
            at += piece;
            left -= piece;
            wanted -= piece;
        }
        if (!KX_ChunkNextEntry(&chunk, &index) && wanted != 0) {
            return 0;
        }
    }
    return 1;
}

void KX_HW_NVMe_Internal_StartIo(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc)
{
    NVME_COMMAND command;
    uint64_t staging[NVME_STAGING_ENTRIES];
    std::memset(&command, 0, sizeof(command));
    std::memset(staging, 0, sizeof(staging));
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->pNvmeController = nullptr;
    ioc->pNvmeCommand = nullptr;
    ioc->pNvmePrpList = nullptr;
    const uint32_t queueMode = KX_HW_CMN_CarriesOwnCommand(ioc) ? ioc->NvmeQueueSelect : 1;
    KX_NVMe_SetNamespace(nvme, ioc, &command);
    if (KX_HW_CMN_CarriesOwnCommand(ioc) && !RawCommandFits(nvme, ioc, &command)) {
        CompleteUnsent(ioc, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    if (KX_NVMe_BuildPrpList(ioc, staging, &command, &ioc->NvmePrpCount) == 0) {
        FailBuild(ioc);
        return;
    }
    if (NVMeLoadFlag(&nvme->RecoveryInProgress) != 0 && NVMeLoadFlag(&nvme->ShutdownSet) == 0) {
        Park(nvme, ioc, &command, staging);
        return;
    }
    const uint32_t count = static_cast<uint32_t>(ioc->NvmePrpCount);
    if (count > 2 && count - 1 > nvme->PrpListSize / sizeof(uint64_t)) {
        // Longer than the command entry's list: refused like an over-long build.
        FailBuild(ioc);
        return;
    }
    if (KXProcessIo(nvme, &command, ioc, staging, count, queueMode) == 1) {
        return;
    }
    if (NVMeLoadFlag(&nvme->ShutdownSet) != 0 ||
        NVMeLoadFlag(&nvme->DriverState) == NVME_STATE_FAILED) {
        CompleteUnsent(ioc, KX_STATUS_DEVICE_OFFLINE);
        return;
    }
    // No command entry free, or the queue is full: wait for the drain.
    Park(nvme, ioc, &command, staging);
}

void KX_NVMe_StartIoc(KX_IOC* ioc)
{
    NVME_DEVICE_EXTENSION* nvme = ControllerOfIoc(ioc);
    if (nvme == nullptr) {
        CompleteUnsent(ioc, KX_STATUS_DEVICE_OFFLINE);
        return;
    }
    KX_HW_NVMe_Internal_StartIo(nvme, ioc);
}

void KX_NVMe_RequeueFailedIoc(NVME_DEVICE_EXTENSION* nvme, KX_IOC* ioc, uint16_t)
{
    KX_HW_CMN_NVMe_Set_Data_Error(ioc);
    KX_LogIocEvent(1168, ioc);
    // A retryable status is retried a bounded number of times; then the IOC ends with the
    // error status the common layer set.
    if (++ioc->NvmeRetry[NVME_RETRY_COUNTER_ERROR] >= NVME_RETRY_LIMIT) {
        KX_LogIocEvent(1167, ioc);
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    ioc->pNvmeController = nullptr;
    if (!KX_NVMe_AllocIocCopies(nvme, ioc)) {
        KX_LogIocEvent(1169, ioc);
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    std::memset(ioc->pNvmeCommand, 0, sizeof(NVME_COMMAND));
    std::memset(ioc->pNvmePrpList, 0, kStagingBytes);
    KX_NVMe_SetNamespace(nvme, ioc, static_cast<NVME_COMMAND*>(ioc->pNvmeCommand));
    if (KX_NVMe_BuildPrpList(ioc, static_cast<uint64_t*>(ioc->pNvmePrpList),
                             static_cast<NVME_COMMAND*>(ioc->pNvmeCommand),
                             &ioc->NvmePrpCount) == 0) {
        KX_NVMe_FreeIocCopies(nvme, ioc);
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    KX_NvmeRetryPushB(ioc);
}

void KX_NVMe_ResubmitParked(KX_IOC* ioc)
{
    auto* nvme = static_cast<NVME_DEVICE_EXTENSION*>(ioc->pNvmeController);
    if (nvme == nullptr || ioc->pNvmeCommand == nullptr) {
        ioc->Status = KX_STATUS_IO_ERROR;
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    if (NVMeLoadFlag(&nvme->RecoveryInProgress) != 0 && NVMeLoadFlag(&nvme->ShutdownSet) == 0) {
        KX_NvmeRetryPushC(ioc);
        return;
    }
    NVME_COMMAND command;
    uint64_t staging[NVME_STAGING_ENTRIES];
    std::memcpy(&command, ioc->pNvmeCommand, sizeof(command));
    std::memcpy(staging, ioc->pNvmePrpList, sizeof(staging));
    const uint32_t queueMode = KX_HW_CMN_CarriesOwnCommand(ioc) ? ioc->NvmeQueueSelect : 1;
    const uint32_t count = static_cast<uint32_t>(ioc->NvmePrpCount);
    void* oldCommand = ioc->pNvmeCommand;
    void* oldStaging = ioc->pNvmePrpList;
    if (KXProcessIo(nvme, &command, ioc, staging, count, queueMode) == 1) {
        // The command and its list now live in the queue. The IOC itself is not touched: its
        // completion may already have run on another processor and given it new copies.
        NVMeFreePool(nvme, oldCommand);
        NVMeFreePool(nvme, oldStaging);
        return;
    }
    if (NVMeLoadFlag(&nvme->ShutdownSet) != 0 ||
        NVMeLoadFlag(&nvme->DriverState) == NVME_STATE_FAILED) {
        KX_NVMe_FreeIocCopies(nvme, ioc);
        ioc->Status = KX_STATUS_DEVICE_OFFLINE;
        KX_NVMe_CompleteIoc(ioc);
        return;
    }
    KX_NvmeRetryPushC(ioc);
}

namespace {

// Gives back what a health-log read took when it cannot be sent.
void ReturnHealthRead(KX_IOC* ioc)
{
    if (ioc->Chunk.Entry[0].Address != 0) {
        KX_InterlockedNVMeBufferPush(ioc->Chunk.Entry[0].Address);
        ioc->Chunk.Entry[0].Address = 0;
    }
    KX_FreeNVMeCoreIocAny(ioc);
}

// One Get Log Page of the health log on the admin queue for drive slot `row`.
void ReadHealthLog(NVME_DEVICE_EXTENSION* nvme, uint32_t row, const KX_HW_DRIVE_INFO* drive)
{
    if (KX_NvmeFreeBufferCount < NVME_LOG_HEALTH_BUFFER_FLOOR) {
        return;
    }
    KX_IOC* ioc = nullptr;
    if (KX_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1) != 1 || ioc == nullptr) {
        return;
    }
    ioc->Chunk.Entry[0].Address = 0;
    uint64_t buffer = 0;
    if (KX_InterlockedNVMeBufferPop(&buffer) == 0 || buffer == 0) {
        ReturnHealthRead(ioc);
        return;
    }
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->pNvmeController = nvme;
    ioc->pNvmeCommand = nullptr;
    ioc->pNvmePrpList = nullptr;
    ioc->NvmeDriveId = drive->DeviceId;
    ioc->Flags = KX_IOC_FLAG_PASS_THROUGH;
    ioc->Device = static_cast<uint16_t>(row + 1);
    ioc->Route = 0;
    ioc->NvmeQueueSelect = 0;
    ioc->SectorCount = NVME_LOG_HEALTH_BYTES;
    ioc->Chunk.Entry[0].Address = buffer;
    ioc->Chunk.Entry[0].Length = NVME_LOG_HEALTH_BYTES;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.pNext = nullptr;
    ioc->Chunk.MemoryId = KX_DataMemoryId;
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->ChunkIndex = 0;
    ioc->ChunkOffset = 0;
    ioc->Callback = KX_DeviceStateChanged;
    // Not retried: a retry would rebuild the command from the IOC, which names no log page.
    // The next poll reads the log again.
    for (uint32_t& counter : ioc->NvmeRetry) {
        counter = 0;
    }
    ioc->NvmeRetry[NVME_RETRY_COUNTER_ERROR] = NVME_RETRY_LIMIT - 1;
    NVME_COMMAND command;
    uint64_t staging[NVME_STAGING_ENTRIES];
    std::memset(&command, 0, sizeof(command));
    command.OPC = NVME_ADMIN_GET_LOG_PAGE;
    command.NSID = NVME_LOG_HEALTH_NSID;
    command.CDW10 = NVME_LOG_HEALTH_CDW10;
    if (KX_NVMe_BuildPrpList(ioc, staging, &command, &ioc->NvmePrpCount) == 0 ||
        KXProcessIo(nvme, &command, ioc, staging, static_cast<uint32_t>(ioc->NvmePrpCount), 0) !=
            1) {
        ReturnHealthRead(ioc);
    }
}

} // namespace

void KX_NVMe_PollHealthLog(NVME_DEVICE_EXTENSION* nvme, void* priv)
{
    const uint32_t index = KX_HW_CMN_FindControllerIndex(priv);
    KX_HW_CommonCtrlInfo* c = index < KX_HW_MAX_CONTROLLERS ? KX_AllControllerInfo[index] : nullptr;
    if (c == nullptr || NVMeLoadFlag(&nvme->DriverState) != NVME_STATE_START_COMPLETE) {
        return;
    }
    const auto* ports = static_cast<const KX_HW_NVME_PRIVATE*>(priv);
    const uint32_t count = ports->PortCount < 1 ? ports->PortCount : 1;
    for (uint32_t port = 0; port < count; ++port) {
        const KX_HW_DRIVE_INFO* drive = &c->Drives[port];
        if (drive->Present == 0 || drive->DriveState == KX_HW_DRIVE_OFFLINE) {
            continue;
        }
        for (uint32_t row = 0; row < KX_HW_DeviceSlotCount; ++row) {
            if (KX_HW_DeviceSlotTable[row].Drive == drive) {
                ReadHealthLog(nvme, row, drive);
                break;
            }
        }
    }
}

namespace {

void HookRunning(void* nvme)
{
    NVMeRunning(static_cast<NVME_DEVICE_EXTENSION*>(nvme));
}

uint32_t HookReadVersion(void* nvme)
{
    return NVMeReadReg32(static_cast<NVME_DEVICE_EXTENSION*>(nvme), NVME_REG_VS);
}

void HookWriteMask(void* nvme, uint32_t mask)
{
    NVMeWriteReg32(static_cast<NVME_DEVICE_EXTENSION*>(nvme),
                   mask != 0 ? NVME_REG_INTMS : NVME_REG_INTMC, 1);
}

uint32_t HookGetIdentity(void* p, KX_HW_NVME_IDENTITY* out)
{
    auto* nvme = static_cast<NVME_DEVICE_EXTENSION*>(p);
    if (nvme->DriverState != NVME_STATE_START_COMPLETE || nvme->pLunExtension[0] == nullptr) {
        return 0;
    }
    out->IdentifyController = nvme->pIdenCtrl;
    out->Namespace =
        nvme->pLunExtension[0]->Valid != 0 ? nvme->pLunExtension[0]->IdenNamespace : nullptr;
    out->NamespaceCount = nvme->VisibleNamespaces;
    return 1;
}

void HookPowerUp(void* nvme)
{
    NvmeAdapterControlPowerUp(static_cast<NVME_DEVICE_EXTENSION*>(nvme));
}

void HookDetectPending(void* nvme, uint32_t complete, uint32_t status)
{
    NVMeDetectPendingCmds(static_cast<NVME_DEVICE_EXTENSION*>(nvme), complete, status);
}

void HookFreeCopies(KX_IOC* ioc)
{
    auto* nvme = static_cast<NVME_DEVICE_EXTENSION*>(ioc->pNvmeController);
    if (nvme != nullptr) {
        KX_NVMe_FreeIocCopies(nvme, ioc);
    }
}

uint32_t HookRecovering(KX_IOC* ioc)
{
    const auto* nvme = static_cast<const NVME_DEVICE_EXTENSION*>(ioc->pNvmeController);
    return nvme != nullptr && NVMeLoadFlag(&nvme->RecoveryInProgress) != 0 &&
                   NVMeLoadFlag(&nvme->ShutdownSet) == 0
               ? 1u
               : 0u;
}

} // namespace

void KX_NVMe_Register(void)
{
    KX_HW_NvmeOps.Running = HookRunning;
    KX_HW_NvmeOps.StartIo = KX_NVMe_StartIoc;
    KX_HW_NvmeOps.ReadVersion = HookReadVersion;
    KX_HW_NvmeOps.WriteMask = HookWriteMask;
    KX_HW_NvmeOps.GetIdentity = HookGetIdentity;
    KX_HW_NvmeOps.PowerUp = HookPowerUp;
    KX_HW_NvmeOps.DetectPendingCmds = HookDetectPending;
    KX_HW_NvmeOps.CheckReady = KX_HW_CheckNVMeControllerReady;
    KX_HW_NvmeOps.Resubmit = KX_NVMe_ResubmitParked;
    KX_HW_NvmeOps.FreeCopies = HookFreeCopies;
    KX_HW_NvmeOps.Complete = KX_NVMe_CompleteIoc;
    KX_HW_NvmeOps.Recovering = HookRecovering;
}
