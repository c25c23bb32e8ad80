// The NVMe initialisation state machine: from CC.EN set to the running state. NVMeRunning
// performs the step of the current state from the adapter's timer; NVMeInitCallback is the
// completion routine of every command the machine issues. No step waits: a step issues one
// admin command, whose completion moves the state, or re-arms the timer.
#include <cinttypes>
#include <cstring>

#include "nvme/kx_nvme.h"

namespace {

// Usable only once DoneIdentifyController has copied the identify data into pIdenCtrl. The field
// is copied out with memcpy because the data is a byte array with no alignment promised for a
// 32-bit read.
uint32_t NamespaceCount(const NVME_DEVICE_EXTENSION* nvme)
{
    uint32_t nn;
    std::memcpy(&nn, nvme->pIdenCtrl + NVME_IDC_NN, sizeof(nn));
    return nn;
}

// Submission queue q is used together with completion queue q, so the smaller of the two grants
// bounds the pairs: 4 submission and 6 completion queues give 4 pairs.
uint32_t AllowedQueuePairs(const NVME_DEVICE_EXTENSION* nvme)
{
    return nvme->SubQueuesAllowed < nvme->CplQueuesAllowed ? nvme->SubQueuesAllowed
                                                           : nvme->CplQueuesAllowed;
}

// A fresh admin context for the next command of the machine.
NVME_SRB_EXTENSION* AdminContext(NVME_DEVICE_EXTENSION* nvme)
{
    // One context serves the whole machine, so a new command may be built only after the previous
    // one has ended. Clearing it also zeroes the command dwords that a step leaves unset.
    NVME_SRB_EXTENSION* ctx = nvme->pAdminContext;
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->pNvmeDevExt = nvme;
    ctx->pCallback = NVMeInitCallback;
    return ctx;
}

// Describes a transfer of at most one page. A buffer that starts inside a page spills into the
// next one and needs a second entry: with 4096-byte pages and an address ending in 0x200, PRP1
// covers 0xE00 bytes and PRP2 is the translation of buffer + 0xE00. Returns false on a null buffer
// or a failed translation, and the command must then not be sent.
bool BuildAdminPrps(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, void* buffer)
{
    if (buffer == nullptr) {
        return false;
    }
    const uint64_t phys = NVMeGetPhysAddr(nvme, buffer);
    if (phys == 0) {
        return false;
    }
    ctx->Command.PRP1 = phys;
    ctx->PrpCount = 1;
    if ((phys & (NVME_PAGE - 1)) != 0) {
        ctx->Command.PRP2 = NVMeGetPhysAddr(nvme, reinterpret_cast<uint8_t*>(buffer) +
                                                      (NVME_PAGE - (phys & (NVME_PAGE - 1))));
        if (ctx->Command.PRP2 == 0) {
            return false;
        }
        ctx->PrpCount = 2;
    }
    return true;
}

// The timer is requested after the error is recorded so that NVMeRunning gets one more pass; its
// NVME_STATE_FAILED case is where the buffers are released. Callers return right after this call
// and must not set another state.
void Fatal(NVME_DEVICE_EXTENSION* nvme, uint32_t code)
{
    NVMeDriverFatalError(nvme, code);
    NVMeRequestTimer(nvme);
}

// Issues the admin command in the context; a command that did not go is fatal with `code`.
void IssueAdmin(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, uint32_t code)
{
    if (!ProcessIo(nvme, ctx, 0)) {
        Fatal(nvme, code);
    }
}

// Polls CSTS.RDY once per timer pass. WaitedInState adds up the timer intervals and is compared
// with ReadyTimeout, so both must be in the same unit. An error bit already set ends the wait at
// once.
void StepWaitReady(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->WaitedInState > nvme->ReadyTimeout || nvme->ErrorBits != 0) {
        Fatal(nvme, NVME_FATAL_NOT_READY);
        return;
    }
    const uint32_t csts = NVMeReadReg32(nvme, NVME_REG_CSTS);
    // A register that reads as NVME_REG_GONE is not taken for a ready controller, whatever its RDY
    // bit says; the wait then runs on until the timeout.
    if (csts != NVME_REG_GONE && (csts & NVME_CSTS_RDY) != 0) {
        StorPortDebugPrint(2, "NVMeRunningWaitOnRDY: RDY has been set\n");
        nvme->DriverState = NVME_STATE_IDENTIFY_CONTROLLER;
        nvme->WaitedInState = 0;
    } else {
        if (nvme->WaitedInState == 0) {
            StorPortDebugPrint(2, "NVMeRunningWaitOnRDY: Waiting...\n");
        }
        nvme->WaitedInState += nvme->TimerInterval;
    }
    NVMeRequestTimer(nvme);
}

// The state stays as it is while the command is out: NVMeInitCallback uses it to pick
// DoneIdentifyController, which moves the machine on. No timer is armed here for the same reason.
void StepIdentifyController(NVME_DEVICE_EXTENSION* nvme)
{
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    ctx->Command.OPC = NVME_ADMIN_IDENTIFY;
    ctx->Command.CDW10 = 1;
    StorPortDebugPrint(2, "NVMeGetIdentifyStructures: IDEN_CONTROLLER\n");
    if (!BuildAdminPrps(nvme, ctx, nvme->pAdminBuffer)) {
        Fatal(nvme, NVME_FATAL_IDENTIFY_CONTROLLER);
        return;
    }
    IssueAdmin(nvme, ctx, NVME_FATAL_IDENTIFY_CONTROLLER);
}

void StepIdentifyNamespace(NVME_DEVICE_EXTENSION* nvme)
{
    // NamespaceIndex counts the NSIDs walked and NamespaceSlot the slots filled, and the two drift
    // apart when an NSID is skipped. With three NSIDs of which 2 is inactive, NSIDs 1 and 3 land
    // in slots 0 and 1, and NSID 4 ends the walk.
    const uint32_t nsid = nvme->NamespaceIndex + 1;
    // The walk covers every NSID the controller reports, each active namespace getting the
    // next slot, until the slots the adapter presents are full.
    if (nsid > NamespaceCount(nvme) || nvme->NamespaceSlot >= nvme->Namespaces ||
        nvme->NamespaceSlot >= NVME_MAX_NAMESPACES) {
        StorPortDebugPrint(2, "NVMeGetIdentifyStructures: NamespaceID <= pIdenCtrl->NN\n");
        nvme->VisibleNamespaces = nvme->NamespaceSlot;
        nvme->DriverState = NVME_STATE_MAP_CORES;
        nvme->WaitedInState = 0;
        NVMeRequestTimer(nvme);
        return;
    }
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    ctx->Command.OPC = NVME_ADMIN_IDENTIFY;
    ctx->Command.NSID = nsid;
    ctx->Command.CDW10 = 0;
    StorPortDebugPrint(2, "NVMeGetIdentifyStructures: Get NS INFO for NSID 0x%x tgt lun 0x%x\n",
                       nsid, nvme->NamespaceSlot);
    // The admin buffer is shared by the identify and feature commands, so it is cleared to keep
    // bytes of an earlier answer from being read as this namespace's data.
    std::memset(nvme->pAdminBuffer, 0, NVME_PAGE);
    if (!BuildAdminPrps(nvme, ctx, nvme->pAdminBuffer)) {
        Fatal(nvme, NVME_FATAL_IDENTIFY_NAMESPACE);
        return;
    }
    IssueAdmin(nvme, ctx, NVME_FATAL_IDENTIFY_NAMESPACE);
}

// This state does two jobs. While SubQueuesAllowed is 0 it negotiates the number of queues, and
// DoneSetFeatures leaves the state unchanged so that the next pass asks for the LBA range type of
// the namespace just identified. The dump instance presets SubQueuesAllowed to 1 and goes straight
// to the second job.
void StepSetFeatures(NVME_DEVICE_EXTENSION* nvme)
{
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    if (nvme->SubQueuesAllowed == 0) {
        uint32_t wanted = 0;
        if (nvme->DumpMode == 0 && KX_NvmeLegacyInterrupts == 0) {
            // The feature takes zero-based counts, submission queues in the low half and
            // completion queues in the high half. With 8 cores and 4 messages, wanted is 3 and
            // CDW11 is 0x00030003, a request for four of each. A count of 0 stays 0, which
            // requests one pair, rather than wrapping.
            wanted = nvme->ActiveCores < nvme->MsiGranted ? nvme->ActiveCores : nvme->MsiGranted;
            wanted = wanted == 0 ? 0 : wanted - 1;
        }
        ctx->Command.OPC = NVME_ADMIN_SET_FEATURES;
        ctx->Command.CDW10 = NVME_FEATURE_QUEUES;
        ctx->Command.CDW11 = wanted << 16 | wanted;
        IssueAdmin(nvme, ctx, NVME_FATAL_FEATURES);
        return;
    }
    // DoneIdentifyNamespace has already advanced the index, so here it equals the one-based NSID
    // of the namespace just identified, with no + 1 as in StepIdentifyNamespace.
    const uint32_t nsid = nvme->NamespaceIndex;
    if (nsid == 0 || nsid > NamespaceCount(nvme)) {
        Fatal(nvme, NVME_FATAL_FEATURES);
        return;
    }
    ctx->Command.OPC = NVME_ADMIN_GET_FEATURES;
    ctx->Command.NSID = nsid;
    ctx->Command.CDW10 = NVME_FEATURE_LBA_RANGE;
    std::memset(nvme->pAdminBuffer, 0, NVME_PAGE);
    if (!BuildAdminPrps(nvme, ctx, nvme->pAdminBuffer)) {
        Fatal(nvme, NVME_FATAL_FEATURES);
        return;
    }
    IssueAdmin(nvme, ctx, NVME_FATAL_FEATURES);
}

void StepMapCores(NVME_DEVICE_EXTENSION* nvme)
{
    // The I/O queue memory is allocated once; a later pass through this state only resets the
    // queue records below. The dump instance sets this flag and MsiMapDone itself after carving
    // its queues.
    if (nvme->IoQueuesAllocated == 0) {
        if (!NVMeAllocIoQueues(nvme)) {
            Fatal(nvme, NVME_FATAL_QUEUES);
            return;
        }
        nvme->IoQueuesAllocated = 1;
    }
    if (nvme->MsiMapDone == 0) {
        if (nvme->InterruptMode != NVME_INT_LEGACY) {
            for (uint32_t i = 0; i < nvme->ActiveCores; ++i) {
                NVME_CORE_ENTRY* core = &nvme->pCoreTable[i];
                // A first assumption, queue 1 on message 0, queue 2 on message 1 and so on, which
                // LearnMessage later confirms and ties to a processor. A CplQueue of 0 would wrap
                // to 0xFFFF, and the bound below keeps such a value from indexing the message
                // table.
                core->MsiMessage = static_cast<uint16_t>(core->CplQueue - 1);
                if (core->MsiMessage < nvme->ActiveCores) {
                    nvme->pMsiTable[core->MsiMessage].CplQueue = core->CplQueue;
                }
                StorPortDebugPrint(2, "NVMeMsiMapCores: Core(0x%x)Msg#(0x%x)\n", i,
                                   core->MsiMessage);
            }
        }
        nvme->MsiMapDone = 1;
    }
    // Starts at 1 because queue 0 is the admin queue, which is live and carries the commands of
    // this machine; resetting its records here would lose its position.
    for (uint32_t q = 1; q <= nvme->SubQueuesAllocated; ++q) {
        if (NVMeInitSubQueue(nvme, q) != STOR_STATUS_SUCCESS ||
            NVMeInitCplQueue(nvme, q) != STOR_STATUS_SUCCESS ||
            NVMeInitCmdEntries(nvme, q) != STOR_STATUS_SUCCESS) {
            Fatal(nvme, NVME_FATAL_QUEUE_RECORD);
            return;
        }
    }
    nvme->DriverState = NVME_STATE_CREATE_CQ;
    nvme->WaitedInState = 0;
    NVMeRequestTimer(nvme);
}

void StepCreateCq(NVME_DEVICE_EXTENSION* nvme)
{
    // Queues are created one per pass in ascending order, so the count of created queues also
    // names the last one. DoneCreateQueue raises the count and the timer brings the machine back
    // for the next queue.
    const uint32_t q = nvme->CplQueuesCreated + 1;
    if (q > nvme->CplQueuesAllocated) {
        Fatal(nvme, NVME_FATAL_CREATE_CQ);
        return;
    }
    const CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[q];
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    ctx->Command.OPC = NVME_ADMIN_CREATE_CQ;
    ctx->Command.PRP1 = cq->CplQPhys;
    // The queue size is zero-based in the upper half and the queue number sits in the lower half:
    // 1024 entries for queue 3 give 0x03FF0003.
    ctx->Command.CDW10 = static_cast<uint32_t>(nvme->IoQueueEntries - 1) << 16 | q;
    // Bit 1 of CDW11 enables interrupts and bit 0 declares the queue memory physically contiguous.
    // With the legacy interrupt only queue 1 may interrupt; otherwise each queue does, on the
    // vector in the upper half.
    const uint32_t ien = nvme->InterruptMode == NVME_INT_LEGACY && q != 1 ? 0 : 2;
    ctx->Command.CDW11 = static_cast<uint32_t>(cq->Message) << 16 | ien | 1;
    IssueAdmin(nvme, ctx, NVME_FATAL_CREATE_CQ);
}

void StepCreateSq(NVME_DEVICE_EXTENSION* nvme)
{
    const uint32_t q = nvme->SubQueuesCreated + 1;
    if (q > nvme->CplQueuesAllocated) {
        Fatal(nvme, NVME_FATAL_CREATE_SQ);
        return;
    }
    const SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    ctx->Command.OPC = NVME_ADMIN_CREATE_SQ;
    ctx->Command.PRP1 = sq->SubQPhys;
    ctx->Command.CDW10 = static_cast<uint32_t>(nvme->IoQueueEntries - 1) << 16 | q;
    // Names the completion queue that receives this queue's completions. The controller requires
    // it to exist already, which holds because DoneCreateQueue enters this state only after the
    // last completion queue has been created.
    ctx->Command.CDW11 = static_cast<uint32_t>(sq->CplQueueId) << 16 | 1;
    IssueAdmin(nvme, ctx, NVME_FATAL_CREATE_SQ);
}

// --- learning which processor each message reaches ---

uint32_t LearnQueues(const NVME_DEVICE_EXTENSION* nvme)
{
    uint32_t n = AllowedQueuePairs(nvme);
    return n < nvme->SubQueuesCreated ? n : nvme->SubQueuesCreated;
}

// The mapping is final: the cores keep what they learned, the others their first queue.
void EndLearning(NVME_DEVICE_EXTENSION* nvme, uint8_t state)
{
    // Also keeps learning from starting over: after the queues are rebuilt, DoneCreateQueue
    // compares CoresMapped with ActiveCores and goes to NVME_STATE_START_COMPLETE instead of
    // NVME_STATE_LEARN_MSI_MAP.
    nvme->CoresMapped = nvme->ActiveCores;
    nvme->LearnOutstanding = 0;
    nvme->DriverState = state;
    nvme->WaitedInState = 0;
    NVMeRequestTimer(nvme);
}

// The bound for indexing pMsiTable during learning. StepMapCores likewise fills that table only
// for messages below ActiveCores, so granted messages beyond the core count are left out.
uint32_t LearnableMessages(const NVME_DEVICE_EXTENSION* nvme)
{
    return nvme->MsiGranted < nvme->ActiveCores ? nvme->MsiGranted : nvme->ActiveCores;
}

bool QueueHeard(const NVME_DEVICE_EXTENSION* nvme, uint32_t q)
{
    for (uint32_t m = 0; m < LearnableMessages(nvme); ++m) {
        if (nvme->pMsiTable[m].Learned != 0 && nvme->pMsiTable[m].CplQueue == q) {
            return true;
        }
    }
    return false;
}

// Not every queue has a message known to reach a processor: one walk of every queue serves
// every message, so a completion is found whichever message announces it. Cores on a queue
// whose message was never heard move onto the queues whose messages were, so that no core
// waits on a queue whose message may never come.
void EndLearningShared(NVME_DEVICE_EXTENSION* nvme)
{
    StorPortDebugPrint(2, "Number of IO Queues mapped not equal to MSI, going to Shared mode\n");
    __atomic_store_n(&nvme->pMsiTable[0].Shared, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    uint16_t heard[NVME_SPIN_FLAGS];
    uint32_t count = 0;
    for (uint32_t m = 0; m < LearnableMessages(nvme) && count < NVME_SPIN_FLAGS; ++m) {
        if (nvme->pMsiTable[m].Learned != 0) {
            heard[count++] = nvme->pMsiTable[m].CplQueue;
        }
    }
    // Cores whose queue was not heard are dealt out in turn: with queues 1 and 2 heard, cores on
    // queues 3, 4 and 5 move to 1, 2 and 1. Cores on a heard queue keep it. If nothing was heard
    // the loop does not run, which leaves the assignment alone and avoids a modulo by zero.
    for (uint32_t i = 0, next = 0; count != 0 && i < nvme->ActiveCores; ++i) {
        NVME_CORE_ENTRY* core = &nvme->pCoreTable[i];
        if (!QueueHeard(nvme, core->SubQueue)) {
            core->SubQueue = heard[next % count];
            core->CplQueue = core->SubQueue;
            ++next;
        }
    }
    EndLearning(nvme, NVME_STATE_START_COMPLETE);
}

// A learning read is sent only where a message could be learned: MSI-X with a message per
// queue, and a namespace whose block fits the one-page buffer.
uint32_t LearnBlockBytes(NVME_DEVICE_EXTENSION* nvme)
{
    if (NVMeSharedMode(nvme) || nvme->InterruptMode != NVME_INT_MSIX ||
        nvme->NamespacesIdentified == 0 || nvme->VisibleNamespaces == 0 ||
        nvme->pLunExtension[0] == nullptr || nvme->pLunExtension[0]->Valid == 0) {
        return 0;
    }
    const NVME_LUN_EXTENSION* slot = nvme->pLunExtension[0];
    // The low four bits of FLBAS select the LBA format in use. Each format descriptor takes 4
    // bytes, and its byte 2 holds the block size as a power of two: 9 means 512 bytes, 12 means
    // 4096.
    const uint32_t format = slot->IdenNamespace[NVME_IDN_FLBAS] & 0xF;
    const uint32_t lbads = slot->IdenNamespace[NVME_IDN_LBAF + 4 * format + 2];
    // LBADS comes from the drive: only block sizes the buffer holds are read.
    if (lbads < 9 || lbads > 12) {
        return 0;
    }
    return 1u << lbads;
}

// Each pass either watches the read that is out or sends the next one; there is never more than
// one. Where learning is impossible or a read cannot be sent, the machine goes on to the running
// state with the assignment made by StepMapCores.
void StepLearnMsiMap(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->LearnOutstanding != 0) {
        nvme->LearnWaited += nvme->TimerInterval;
        if (nvme->LearnWaited <= NVME_LEARN_TIMEOUT_US) {
            NVMeRequestTimer(nvme);
            return;
        }
        // The message of this queue never came. The read's completion, should it be found
        // later, no longer moves the machine.
        StorPortDebugPrint(2, "NVMeRunningLearnMsiMap: no message for queue %d\n",
                           nvme->CoresMapped + 1);
        EndLearningShared(nvme);
        return;
    }
    const uint32_t block = LearnBlockBytes(nvme);
    // Allocated on the first learning read and kept for the following ones, which can share it
    // because they go out one at a time.
    if (block != 0 && nvme->pLearnBuffer == nullptr) {
        nvme->pLearnBuffer = NVMeAllocateMem(nvme, NVME_PAGE, 0);
    }
    if (block == 0 || nvme->pLearnBuffer == nullptr) {
        EndLearning(nvme, NVME_STATE_START_COMPLETE);
        return;
    }
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    // The starting block and block count stay at zero from AdminContext. The count is zero-based,
    // so this reads exactly one block, the first of the namespace, matching LearnBufferSize.
    ctx->Command.OPC = NVME_CMD_READ;
    ctx->Command.NSID = nvme->pLunExtension[0]->NamespaceId;
    ctx->pLearnBuffer = nvme->pLearnBuffer;
    ctx->LearnBufferSize = block;
    if (!BuildAdminPrps(nvme, ctx, nvme->pLearnBuffer)) {
        EndLearning(nvme, NVME_STATE_START_COMPLETE);
        return;
    }
    // Set before the read goes: its completion may run before ProcessIo returns, and it
    // waits for this routine's StartIo lock.
    nvme->LearnOutstanding = 1;
    nvme->LearnWaited = 0;
    // If the read does not go, EndLearning also clears LearnOutstanding, so the flag set above
    // does not outlive the attempt.
    if (!ProcessIo(nvme, ctx, 1)) {
        EndLearning(nvme, NVME_STATE_START_COMPLETE);
        return;
    }
    // The timer watches for a message that never comes.
    NVMeRequestTimer(nvme);
}

// Step 7 of the completion: the processor this routine runs on is where message `message`
// arrives; it takes the queue that the message serves.
bool LearnMessage(NVME_DEVICE_EXTENSION* nvme, uint32_t message)
{
    const uint32_t q = nvme->NextQueueId;
    // Accepts only the message that queue q was set up with: queue 3 is learned from message 2,
    // and message 0 or a repeated message teaches nothing. All checks come before the first write,
    // so a refusal leaves the tables and counters untouched.
    if (message >= LearnableMessages(nvme) || nvme->pMsiTable[message].Learned != 0 || q == 0 ||
        q > nvme->CplQueuesCreated || q != message + 1) {
        return false;
    }
    PROCESSOR_NUMBER processor;
    std::memset(&processor, 0, sizeof(processor));
    if (StorPortGetCurrentProcessorNumber(nvme->HwDeviceExtension, &processor) !=
            STOR_STATUS_SUCCESS ||
        processor.Group >= nvme->GroupCount) {
        return false;
    }
    // Processor numbers restart in every group, so the group's first core is added to get an index
    // over all cores: if group 1 starts at core 64, its processor 5 is core 69.
    const uint32_t core = nvme->pGroupTable[processor.Group].FirstCoreNumber + processor.Number;
    if (core >= nvme->ActiveCores) {
        return false;
    }
    NVME_MSI_ENTRY* msi = &nvme->pMsiTable[message];
    msi->Learned = 1;
    msi->CplQueue = static_cast<uint16_t>(q);
    NVME_CORE_ENTRY* entry = &nvme->pCoreTable[core];
    entry->SubQueue = static_cast<uint16_t>(q);
    entry->CplQueue = static_cast<uint16_t>(q);
    entry->MsiMessage = static_cast<uint16_t>(message);
    entry->Learned = 1;
    // StepCreateCq puts this value into the interrupt vector field when the queues are created
    // again after learning.
    nvme->pCplQueueInfo[q].Message = static_cast<uint16_t>(message);
    nvme->NextQueueId += 1;
    nvme->CoresMapped += 1;
    StorPortDebugPrint(2, "Mapped#%d: core(%d) to MSI ID(%d)\n", nvme->CoresMapped, core, message);
    return true;
}

void DoneLearn(NVME_DEVICE_EXTENSION* nvme, bool learned)
{
    nvme->WaitedInState = 0;
    // A read whose message taught nothing would be sent again on the same queue for ever.
    if (!learned) {
        EndLearningShared(nvme);
        return;
    }
    const uint32_t n = LearnQueues(nvme);
    // Further queues remain, so the timer is armed and the next pass of StepLearnMsiMap sends
    // another read.
    if (nvme->CoresMapped < n) {
        NVMeRequestTimer(nvme);
        return;
    }
    // Learning counts as complete only if NextQueueId has passed all n queues and has also reached
    // MsiGranted. With n = 4 and NextQueueId at 5, 4 or 5 granted messages lead to the rebuild,
    // while 8 granted messages lead to shared mode.
    if (nvme->NextQueueId < nvme->MsiGranted || nvme->NextQueueId < n + 1) {
        EndLearningShared(nvme);
        return;
    }
    // The queues are built again, each completion queue with the message it was heard on.
    EndLearning(nvme, NVME_STATE_DELETE_QUEUES);
}

void StepDeleteQueues(NVME_DEVICE_EXTENSION* nvme)
{
    NVME_SRB_EXTENSION* ctx = AdminContext(nvme);
    // Submission queues go first because the controller refuses to delete a completion queue that
    // a submission queue still uses. The created count doubles as the number of the highest queue,
    // so queues are removed from the top down, one per pass.
    if (nvme->SubQueuesCreated > 0) {
        ctx->Command.OPC = NVME_ADMIN_DELETE_SQ;
        ctx->Command.CDW10 = nvme->SubQueuesCreated;
    } else if (nvme->CplQueuesCreated > 0) {
        ctx->Command.OPC = NVME_ADMIN_DELETE_CQ;
        ctx->Command.CDW10 = nvme->CplQueuesCreated;
    } else {
        nvme->DriverState = NVME_STATE_CREATE_CQ;
        NVMeRequestTimer(nvme);
        return;
    }
    IssueAdmin(nvme, ctx, NVME_FATAL_DELETE_SQ);
}

void DoneDeleteQueue(NVME_DEVICE_EXTENSION* nvme, const NVME_SRB_EXTENSION* ctx)
{
    // One state covers both kinds of deletion, so the opcode still held in the context tells which
    // queue has gone.
    const bool completion = ctx->Command.OPC == NVME_ADMIN_DELETE_CQ;
    if ((ctx->CplEntry.Status & 0xFFFE) != 0) {
        Fatal(nvme, completion ? NVME_FATAL_DELETE_CQ : NVME_FATAL_DELETE_SQ);
        return;
    }
    // Under the queue's flags: a walk of the queue may still be ending on another processor.
    if (completion) {
        const uint32_t q = nvme->CplQueuesCreated;
        CPL_QUEUE_INFO* cq = &nvme->pCplQueueInfo[q];
        NVMeLock(&nvme->CplLocks[q % NVME_SPIN_FLAGS]);
        // A re-created queue starts at its first entry again. Old entries would still carry phase
        // tags from the earlier run and could be taken for new completions, so the position, phase
        // and memory are reset together.
        cq->Phase = 0;
        cq->Head = 0;
        std::memset(cq->pCplQStart, 0, cq->Entries * sizeof(NVME_COMPLETION));
        nvme->CplQueuesCreated -= 1;
        NVMeUnlock(&nvme->CplLocks[q % NVME_SPIN_FLAGS]);
    } else {
        const uint32_t q = nvme->SubQueuesCreated;
        SUB_QUEUE_INFO* sq = &nvme->pSubQueueInfo[q];
        NVMeLock(&nvme->SubLocks[q % NVME_SPIN_FLAGS]);
        sq->Tail = 0;
        sq->Head = 0;
        std::memset(sq->pSubQStart, 0, sq->Entries * sizeof(NVME_COMMAND));
        NVMeStoreFlag(&nvme->SubQueuesCreated, q - 1);
        NVMeUnlock(&nvme->SubLocks[q % NVME_SPIN_FLAGS]);
    }
    nvme->WaitedInState = 0;
    // Submission queues are all deleted before the first completion queue, so the completion count
    // alone shows whether anything is left; at 0 the rebuild starts.
    nvme->DriverState =
        nvme->CplQueuesCreated > 0 ? NVME_STATE_DELETE_QUEUES : NVME_STATE_CREATE_CQ;
    NVMeRequestTimer(nvme);
}

// The last step of the machine: it requests no timer, so nothing runs again until another start.
// Recovery is finished last, after the held request has been answered and Storport resumed.
void StepRunning(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->pLunExtension[0] != nullptr && nvme->pLunExtension[0]->Valid != 0) {
        __atomic_store_n(&nvme->IoNamespaceId, nvme->pLunExtension[0]->NamespaceId,
                         __ATOMIC_RELAXED);
    }
    NVMeStoreFlag(&nvme->ResetIdle, static_cast<uint8_t>(1));
    nvme->CoresMapped = nvme->ActiveCores;
    // A request that was waiting for the controller is completed here. It belongs to Storport
    // again after the notification, so the flag and pointer are cleared below to keep it from
    // being touched or completed twice.
    if (nvme->CompleteWhenRunning != 0 && nvme->pPendingSrb != nullptr) {
        nvme->pPendingSrb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, nvme->HwDeviceExtension, nvme->pPendingSrb);
    }
    nvme->CompleteWhenRunning = 0;
    nvme->pPendingSrb = nullptr;
    StorPortDebugPrint(2, "NVMeRunning: StorPortReady...\n");
    // In the dump instance no Storport adapter stands behind the controller to resume.
    if (nvme->DumpMode == 0) {
        StorPortResume(nvme->HwDeviceExtension);
    }
    NVMeFinishRecovery(nvme);
}

// --- completions ---

void DoneIdentifyController(NVME_DEVICE_EXTENSION* nvme, uint16_t status)
{
    if (status != 0) {
        Fatal(nvme, NVME_FATAL_IDENTIFY_CONTROLLER);
        return;
    }
    nvme->DriverState = NVME_STATE_IDENTIFY_NAMESPACE;
    nvme->WaitedInState = 0;
    // Kept in the extension because the next identify command overwrites the admin buffer, while
    // NamespaceCount goes on reading this data.
    std::memcpy(nvme->pIdenCtrl, nvme->pAdminBuffer, sizeof(nvme->pIdenCtrl));
    const uint32_t mdts = nvme->pIdenCtrl[NVME_IDC_MDTS];
    const uint64_t cap = NVMeReadReg64(nvme, NVME_REG_CAP);
    // MDTS is a power of two in units of the controller's minimum page size, and 0 means no limit.
    // With 4096-byte pages, 5 allows 0x20000 bytes and passes for a MaxTXSize of 0x20000, while 4
    // allows 0x10000 and is fatal. Exponents of 32 and above skip the test, which keeps the shift
    // in range.
    if (mdts != 0 && mdts < 32 &&
        (1ull << (NVME_CAP_MPSMIN(cap) + 12)) * (1ull << mdts) < nvme->MaxTXSize) {
        StorPortDebugPrint(2, "ERROR: Ctrl reports smaller Max Xfer Sz than INF (0x%x < 0x%x)\n",
                           static_cast<uint32_t>((1ull << (NVME_CAP_MPSMIN(cap) + 12)) << mdts),
                           nvme->MaxTXSize);
        Fatal(nvme, NVME_FATAL_TRANSFER);
        return;
    }
    NVMeRequestTimer(nvme);
}

void DoneIdentifyNamespace(NVME_DEVICE_EXTENSION* nvme, uint16_t status)
{
    const uint32_t nsid = nvme->NamespaceIndex + 1;
    if ((status & 0xFFFE) != 0) {
        // Generic status 0x0B is Invalid Namespace or Format. Such an NSID is stepped over without
        // using up a slot, and since the state is unchanged the next pass identifies the following
        // one.
        if (NVME_STATUS_SCT(status) == 0 && NVME_STATUS_SC(status) == 0x0B &&
            nvme->NamespaceIndex < NamespaceCount(nvme)) {
            nvme->NamespaceIndex += 1;
            nvme->WaitedInState = 0;
            NVMeRequestTimer(nvme);
            return;
        }
        Fatal(nvme, NVME_FATAL_IDENTIFY_NAMESPACE);
        return;
    }
    nvme->NamespacesIdentified += 1;
    nvme->WaitedInState = 0;
    // The index is in range because StepIdentifyNamespace checked NamespaceSlot before it sent the
    // command, and nothing in between advances it.
    NVME_LUN_EXTENSION* slot = nvme->pLunExtension[nvme->NamespaceSlot];
    std::memcpy(slot->IdenNamespace, nvme->pAdminBuffer, sizeof(slot->IdenNamespace));
    nvme->NamespaceIndex += 1;
    uint64_t nsze;
    std::memcpy(&nsze, slot->IdenNamespace + NVME_IDN_NSZE, sizeof(nsze));
    // A size of zero marks an inactive namespace. The state and slot then stay as they are, so the
    // next NSID is identified into the same slot and overwrites this data.
    if (nsze != 0) {
        // The slot names the namespace it was identified from, whatever NSIDs were skipped.
        slot->NamespaceId = nsid;
        nvme->DriverState = NVME_STATE_SET_FEATURES;
    }
    NVMeRequestTimer(nvme);
}

// The low 16 bits of an LBA format descriptor give the metadata bytes per block. DoneSetFeatures
// hides a namespace whose current format has any.
bool HasMetadata(const NVME_LUN_EXTENSION* slot)
{
    const uint32_t format = slot->IdenNamespace[NVME_IDN_FLBAS] & 0xF;
    uint32_t lbaf;
    std::memcpy(&lbaf, slot->IdenNamespace + NVME_IDN_LBAF + 4 * format, sizeof(lbaf));
    return (lbaf & 0xFFFF) != 0;
}

void DoneSetFeatures(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx)
{
    const uint16_t status = ctx->CplEntry.Status;
    const uint16_t code = status & 0xFFFE;
    if (ctx->Command.OPC == NVME_ADMIN_SET_FEATURES) {
        if (code != 0) {
            Fatal(nvme, NVME_FATAL_QUEUES);
            return;
        }
        const uint32_t dw0 = ctx->CplEntry.DW0;
        // The grant is zero-based and may differ from the request: DW0 of 0x00070003 means 4
        // submission and 8 completion queues. With 8 cores and 6 messages the limits below leave 4
        // and 6. The dump instance and legacy interrupts always end with one of each.
        uint32_t sqs = (dw0 & 0xFFFF) + 1;
        uint32_t cqs = (dw0 >> 16) + 1;
        if (nvme->DumpMode == 0 && nvme->MsiGranted != 0 && KX_NvmeLegacyInterrupts == 0) {
            sqs = sqs > nvme->ActiveCores ? nvme->ActiveCores : sqs;
            cqs = cqs > nvme->ActiveCores ? nvme->ActiveCores : cqs;
            sqs = sqs > nvme->MsiGranted ? nvme->MsiGranted : sqs;
            cqs = cqs > nvme->MsiGranted ? nvme->MsiGranted : cqs;
        } else {
            sqs = 1;
            cqs = 1;
        }
        nvme->SubQueuesAllowed = sqs;
        nvme->CplQueuesAllowed = cqs;
        nvme->WaitedInState = 0;
        NVMeRequestTimer(nvme);
        return;
    }
    NVME_LUN_EXTENSION* slot = nvme->pLunExtension[nvme->NamespaceSlot];
    // Generic status 0x02, Invalid Field, is tolerated because a drive need not support the LBA
    // range feature. The namespace is then judged by its metadata alone and ReadOnly is not
    // changed.
    if (code != 0 && !(NVME_STATUS_SCT(status) == 0 && NVME_STATUS_SC(status) == 0x02)) {
        Fatal(nvme, NVME_FATAL_LBA_RANGE);
        return;
    }
    nvme->NamespacesProcessed += 1;
    bool hidden = HasMetadata(slot);
    if (code == 0) {
        NVME_LBA_RANGE range;
        std::memcpy(&range, nvme->pAdminBuffer, sizeof(range));
        StorPortDebugPrint(2, "pLbaRangeTypeEntry type : 0x%" PRIX64 " lun id %d nsid 0x%x\n",
                           static_cast<uint64_t>(range.Type), nvme->NamespaceSlot,
                           slot->NamespaceId);
        // Attribute bit 0 says the range may be overwritten, so its absence makes the unit
        // read-only; bit 1 asks for the range to be hidden from the system.
        slot->ReadOnly = (range.Attributes & 0x1) == 0 ? 1 : 0;
        hidden = hidden || (range.Attributes & 0x2) != 0;
    }
    if (hidden) {
        StorPortDebugPrint(
            2, "NVMeSetFeaturesCompletion: FYI LnuExt at %d has been cleared (NSID not visible)\n",
            nvme->NamespaceSlot);
        // The slot is wiped and NamespaceSlot is not advanced, so the next visible namespace takes
        // its place and the filled slots stay contiguous from 0.
        std::memset(slot, 0, sizeof(*slot));
    } else {
        slot->Valid = 1;
        nvme->NamespaceSlot += 1;
    }
    nvme->WaitedInState = 0;
    nvme->DriverState = NVME_STATE_IDENTIFY_NAMESPACE;
    NVMeRequestTimer(nvme);
}

void DoneCreateQueue(NVME_DEVICE_EXTENSION* nvme, uint16_t status, bool completion)
{
    if (status != 0) {
        Fatal(nvme, completion ? NVME_FATAL_CREATE_CQ : NVME_FATAL_CREATE_SQ);
        return;
    }
    nvme->WaitedInState = 0;
    if (completion) {
        nvme->CplQueuesCreated += 1;
        if (nvme->CplQueuesCreated == nvme->CplQueuesAllocated) {
            nvme->DriverState = NVME_STATE_CREATE_SQ;
        }
    } else {
        NVMeStoreFlag(&nvme->SubQueuesCreated, nvme->SubQueuesCreated + 1);
        if (nvme->SubQueuesCreated == nvme->SubQueuesAllocated) {
            // The first time through, CoresMapped is normally below ActiveCores and learning
            // follows. Legacy interrupts pass through that state too, but LearnBlockBytes returns
            // 0 for them and the machine goes straight on to running.
            nvme->DriverState = nvme->CoresMapped >= nvme->ActiveCores ? NVME_STATE_START_COMPLETE
                                                                       : NVME_STATE_LEARN_MSI_MAP;
        }
    }
    NVMeRequestTimer(nvme);
}

} // namespace

// With DumpMode or PollingPowerUp set no timer is armed, and the machine advances only when its
// caller invokes NVMeRunning again.
void NVMeRequestTimer(NVME_DEVICE_EXTENSION* nvme)
{
    if (nvme->DumpMode != 0 || nvme->PollingPowerUp != 0) {
        return;
    }
    KX_NVMe_RequestMachineTimer(nvme, nvme->TimerInterval);
}

void NVMeRunning(NVME_DEVICE_EXTENSION* nvme)
{
    switch (static_cast<NVME_DRIVER_STATE>(nvme->DriverState)) {
    case NVME_STATE_WAIT_RDY:
        StepWaitReady(nvme);
        return;
    case NVME_STATE_IDENTIFY_CONTROLLER:
        StepIdentifyController(nvme);
        return;
    case NVME_STATE_IDENTIFY_NAMESPACE:
        StepIdentifyNamespace(nvme);
        return;
    case NVME_STATE_SET_FEATURES:
        StepSetFeatures(nvme);
        return;
    case NVME_STATE_MAP_CORES:
        StepMapCores(nvme);
        return;
    case NVME_STATE_CREATE_CQ:
        StepCreateCq(nvme);
        return;
    case NVME_STATE_CREATE_SQ:
        StepCreateSq(nvme);
        return;
    case NVME_STATE_LEARN_MSI_MAP:
        StepLearnMsiMap(nvme);
        return;
    case NVME_STATE_DELETE_QUEUES:
        StepDeleteQueues(nvme);
        return;
    case NVME_STATE_START_COMPLETE:
        StepRunning(nvme);
        return;
    // No timer is requested after the buffers are released, so the machine stops here.
    case NVME_STATE_FAILED:
        NVMeFreeBuffers(nvme);
        return;
    }
}

// Only one admin command is out at a time, so the current state identifies the command that
// completed. A step must therefore not change the state after sending one. A completion in a state
// that expects none is fatal.
BOOLEAN NVMeInitCallback(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx)
{
    // Drops bit 0, the phase tag, which is no part of the result. Handlers that receive the raw
    // status or the context mask it themselves.
    const uint16_t status = ctx->CplEntry.Status & 0xFFFE;
    switch (static_cast<NVME_DRIVER_STATE>(nvme->DriverState)) {
    case NVME_STATE_IDENTIFY_CONTROLLER:
        DoneIdentifyController(nvme, status);
        return TRUE;
    case NVME_STATE_IDENTIFY_NAMESPACE:
        DoneIdentifyNamespace(nvme, ctx->CplEntry.Status);
        return TRUE;
    case NVME_STATE_SET_FEATURES:
        DoneSetFeatures(nvme, ctx);
        return TRUE;
    case NVME_STATE_CREATE_CQ:
        DoneCreateQueue(nvme, status, true);
        return TRUE;
    case NVME_STATE_CREATE_SQ:
        DoneCreateQueue(nvme, status, false);
        return TRUE;
    case NVME_STATE_DELETE_QUEUES:
        DoneDeleteQueue(nvme, ctx);
        return TRUE;
    case NVME_STATE_START_COMPLETE:
        return TRUE;
    case NVME_STATE_LEARN_MSI_MAP:
        // Only a learning read completes in this state, through NVMeLearnCompletion.
    case NVME_STATE_WAIT_RDY:
    case NVME_STATE_MAP_CORES:
    case NVME_STATE_FAILED:
        break;
    }
    Fatal(nvme, NVME_FATAL_UNEXPECTED);
    return TRUE;
}

void NVMeLearnCompletion(NVME_DEVICE_EXTENSION* nvme, NVME_SRB_EXTENSION* ctx, uint32_t message)
{
    // The machine's step runs under this lock: it sends the reads and gives up on one whose
    // message does not come, and only one of the two ends a read.
    STOR_LOCK_HANDLE lock;
    std::memset(&lock, 0, sizeof(lock));
    StorPortAcquireSpinLock(nvme->HwDeviceExtension, StartIoLock, nullptr, &lock);
    // The buffer stays the controller's; the context no longer has a read out.
    ctx->pLearnBuffer = nullptr;
    // Checked under the lock: if the timer pass gave up first, EndLearning has cleared the flag
    // and changed the state, and this late completion changes nothing more.
    if (nvme->LearnOutstanding != 0 &&
        NVMeLoadFlag(&nvme->DriverState) == NVME_STATE_LEARN_MSI_MAP) {
        nvme->LearnOutstanding = 0;
        // The read's data is not used: a failed read was still announced by its message.
        const bool learned = message != NVME_NO_MESSAGE && LearnMessage(nvme, message);
        DoneLearn(nvme, learned);
    }
    StorPortReleaseSpinLock(nvme->HwDeviceExtension, &lock);
}
