/*
 * Runs the NVMe driver against simulated or emulated controllers and plays the layers around it.
 * The Rig constructor resets the globals, builds machine and platform, registers the miniport and
 * takes each adapter through find, initialize and passive initialization; after that MakeIo builds
 * a request and Start posts it. The driver calls back through the KX_ functions lower down:
 * completions wait in g_callbacks until a posted RunCallbacks empties it, and parked requests wait
 * in g_retry for DrainRetries. One mutex, g_listLock, guards those lists, the health pools and the
 * event log. The state is global, so only one Rig may exist at a time.
 */
#include "hw_nvme/nvme_rig.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "machine_rig.h"
#include "storport.h"

namespace nvme_rig {

// Set first in the Rig constructor and cleared last in its destructor. The KX_ functions that
// touch the rig test it for null, and then record nothing or report an empty pool.
Rig* g_rig = nullptr;

namespace {

// Sizes g_common and g_private, which RigFindAdapter indexes by adapter number, so a rig must not
// have more adapters than this.
constexpr uint32_t kMaxControllers = 4;

// The port driver allocates this as the device extension, and the entry points below cast their
// void pointer back to it.
struct RigExtension {
    NVME_DEVICE_EXTENSION nvme;
    uint32_t index;
};

KX_HW_CommonCtrlInfo g_common[kMaxControllers];
KX_HW_NVME_PRIVATE g_private[kMaxControllers];
// The index the next found adapter gets. It also bounds the loop in DeviceTimer.
uint32_t g_nextIndex;

// Not recursive: code that holds it must let go before it calls a pool or queue function, since
// those take it themselves.
std::mutex g_listLock;
std::deque<KX_IOC*> g_callbacks;
// One list for each of KX_NvmeRetryPushA, B and C, drained in that order.
std::deque<KX_IOC*> g_retry[3];
// True from the push that schedules a drain until that drain starts, so that pushes in between
// share it.
bool g_drainArmed;
// Set while the completion list runs, as the global adapter's DPC would run it under the
// interrupt lock.
thread_local bool t_inCompletionList = false;

VOID NTAPI RigMachineTimer(PVOID extension)
{
    NVMeRunning(&static_cast<RigExtension*>(extension)->nvme);
}

BOOLEAN NTAPI RigMessage(PVOID extension, ULONG message)
{
    return NVMeIssueCompletionDpc(&static_cast<RigExtension*>(extension)->nvme, message);
}

// A line interrupt carries no message number, so it is handled as message 0.
BOOLEAN NTAPI RigInterrupt(PVOID extension)
{
    return NVMeIssueCompletionDpc(&static_cast<RigExtension*>(extension)->nvme, 0);
}

BOOLEAN NTAPI RigPassive(PVOID extension)
{
    return NVMePassiveInitialize(&static_cast<RigExtension*>(extension)->nvme);
}

// Maps the register range, lets the driver discover the controller, then fills in the common
// layer's tables for it. The tables are written only after discovery succeeds, so a failed adapter
// leaves no entry, though its index stays used.
ULONG NTAPI RigFindAdapter(PVOID extension, PVOID, PVOID, PCHAR,
                           PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN)
{
    auto* ext = static_cast<RigExtension*>(extension);
    std::memset(ext, 0, sizeof(*ext));
    ext->index = g_nextIndex++;
    // KX_NVMe_RequestMachineTimer gets only the driver's extension and needs this pointer to name
    // the adapter to the port driver.
    ext->nvme.HwDeviceExtension = ext;
    void* base = StorPortGetDeviceBase(ext, config->AdapterInterfaceType, config->SystemIoBusNumber,
                                       (*config->AccessRanges)[0].RangeStart,
                                       (*config->AccessRanges)[0].RangeLength, FALSE);
    if (base == nullptr || NVMeDiscoverAdapter(&ext->nvme, base, config, 0) == 0) {
        return SP_RETURN_NOT_FOUND;
    }
    config->HwMSInterruptRoutine = RigMessage;
    KX_HW_CommonCtrlInfo& common = g_common[ext->index];
    std::memset(&common, 0, sizeof(common));
    common.Index = ext->index;
    // KX_HW_CMN_FindControllerIndex compares this address with the elements of g_private to get
    // the index back.
    common.PrivateArea = &g_private[ext->index];
    common.Adapter.NvmeController = &ext->nvme;
    KX_AllControllerInfo[ext->index] = &common;
    KX_HW_DeviceSlotTable[ext->index].Controller = ext->index;
    KX_HW_DeviceSlotTable[ext->index].Drive = &common.Drives[0];
    // The drive as the common layer's rescan records it.
    g_private[ext->index].PortCount = 1;
    common.Drives[0].Present = 1;
    // Gives each drive its own id: the adapter with index 2 gets 0x5002.
    common.Drives[0].DeviceId = 0x5000 + ext->index;
    common.Drives[0].DriveState = KX_HW_DRIVE_ONLINE;
    KX_HW_DeviceSlotCount = ext->index + 1;
    return SP_RETURN_FOUND;
}

BOOLEAN NTAPI RigInitialize(PVOID extension)
{
    return NVMeInitialize(&static_cast<RigExtension*>(extension)->nvme, RigPassive) != 0;
}

ULONG NTAPI RigDriverEntry(PVOID a, PVOID b)
{
    return machine_rig::RegisterMiniport(a, b, RigInitialize, RigInterrupt, RigFindAdapter,
                                         sizeof(RigExtension));
}

// Where the driver completed the IOC: the completion DPC hands it to the global DPC, or
// calls it there at once.
void NoteCompletionProcessor(KX_IOC* ioc)
{
    PROCESSOR_NUMBER processor;
    std::memset(&processor, 0, sizeof(processor));
    if (StorPortGetCurrentProcessorNumber(nullptr, &processor) == STOR_STATUS_SUCCESS) {
        // The cast holds because ioc is the first member of TestIoc, so both have the same
        // address.
        reinterpret_cast<TestIoc*>(ioc)->completedOn = processor.Number;
    }
}

// The callback MakeIo puts in its requests. Tests wait on the count it raises.
void RecordCompletion(KX_IOC* ioc)
{
    auto* t = reinterpret_cast<TestIoc*>(ioc);
    // A request that came through KX_QueueCallback already has its processor noted. One still at
    // -1 was completed by a direct call, so the current processor is the right one.
    if (t->completedOn == -1) {
        NoteCompletionProcessor(ioc);
    }
    // The count is raised before the test, so the first completion gives 1 and passes, while a
    // second gives 2 and is recorded as a double completion.
    if (++t->completions > 1 && g_rig != nullptr) {
        g_rig->doubleCompletions++;
    }
    t->finalStatus = ioc->Status;
    t->fromCompletionList = t_inCompletionList ? 1u : 0u;
}

// Takes one request at a time and runs its routine with the lock released, because the routine may
// queue more. Those are picked up by the same loop, which ends when the list is empty.
void RunCallbacks()
{
    for (;;) {
        KX_IOC* ioc = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_listLock);
            if (g_callbacks.empty()) {
                return;
            }
            ioc = g_callbacks.front();
            g_callbacks.pop_front();
        }
        // The flag is thread-local, so a completion called directly on another processor at the
        // same moment is not taken for one from this list.
        t_inCompletionList = true;
        KX_HW_CMN_IocArea(ioc)->Routine(ioc);
        t_inCompletionList = false;
    }
}

// Empties the lists under the lock and resubmits after releasing it. A request that is parked
// again during resubmission lands in the now empty list and, as the flag is already cleared, arms
// a new drain instead of being retried in this pass.
void DrainRetries()
{
    std::deque<KX_IOC*> taken[3];
    {
        std::lock_guard<std::mutex> guard(g_listLock);
        g_drainArmed = false;
        for (uint32_t i = 0; i < 3; ++i) {
            taken[i].swap(g_retry[i]);
        }
    }
    for (auto& list : taken) {
        for (KX_IOC* ioc : list) {
            KX_NVMe_ResubmitParked(ioc);
        }
    }
}

// Only the push that finds no drain pending schedules one. Pushes at 0, 10 and 20 ms all leave
// with the drain at 30 ms, so a later request waits less than the full time.
void PushRetry(uint32_t list, KX_IOC* ioc)
{
    bool arm = false;
    {
        std::lock_guard<std::mutex> guard(g_listLock);
        g_retry[list].push_back(ioc);
        arm = !g_drainArmed;
        g_drainArmed = true;
    }
    if (arm) {
        platform::Platform::Current()->ScheduleAfter(30 * kMs, DrainRetries);
    }
}

// Adds 100 every 100 ms, so KX_TimerTicks counts milliseconds of platform time, and schedules
// itself again at the end.
void DeviceTimer()
{
    __atomic_add_fetch(&KX_TimerTicks, 100u, __ATOMIC_RELAXED);
    for (uint32_t c = 0; c < g_nextIndex; ++c) {
        KX_HW_CheckNVMeControllerReady(&g_private[c]);
    }
    platform::Platform::Current()->ScheduleAfter(100 * kMs, DeviceTimer);
}

} // namespace

sim::NvmeControllerConfig Controller(uint32_t namespaces, uint64_t bytes, uint32_t blockSize)
{
    sim::NvmeControllerConfig config;
    config.volatile_write_cache = false;
    config.mdts = 6; // 256 KB: the global adapter hands members up to 225,280 bytes
    config.latency = {20'000, 50'000, 50'000, 10'000, 0};
    for (uint32_t n = 0; n < namespaces; ++n) {
        sim::NvmeNamespaceConfig ns;
        // The store is held by a shared pointer, so copies of the config refer to the same bytes.
        // Image relies on this to read through options_ what the controller wrote.
        ns.store = std::make_shared<sim::MemoryStore>(bytes);
        ns.formats = {sim::NvmeLbaFormat{blockSize, 0}};
        config.namespaces.push_back(ns);
    }
    return config;
}

// The order matters: globals are cleared before the driver can touch them, the driver is
// registered before adapters are added, and message routing and ready faults are set before an
// adapter is found.
Rig::Rig(RigOptions options) : options_(std::move(options))
{
    g_rig = this;
    g_nextIndex = 0;
    g_drainArmed = false;
    g_callbacks.clear();
    for (auto& list : g_retry) {
        list.clear();
    }
    KX_TimerTicks = 0;
    KX_NvmeRecoveryActive = 0;
    KX_NvmeLegacyInterrupts = 0;
    std::memset(KX_AllControllerInfo, 0, sizeof(KX_AllControllerInfo));
    std::memset(KX_HW_DeviceSlotTable, 0, sizeof(KX_HW_DeviceSlotTable));
    machine_ = std::make_unique<sim::Machine>(options_.processors, 7);
    platform::Options popts;
    popts.multiprocessor = options_.multiprocessor;
    popts.msi_message_limit = options_.msiLimit;
    popts.echo_log = getenv("RIG_LOG") != nullptr;
    platform_ = std::make_unique<platform::Platform>(*machine_, popts);
    EXPECT_EQ(platform_->CallDriverEntry(RigDriverEntry, false), 0u);
    // Each value is stored as its four raw bytes, before any adapter is found, so that bring-up
    // can already read it.
    for (const auto& [name, value] : options_.registry) {
        platform::RegistryValue v;
        v.data.resize(4);
        std::memcpy(v.data.data(), &value, 4);
        platform_->SetRegistryValue(-1, name, v);
    }
    if (options_.multiprocessor) {
        platform_->StartProcessors();
    }
    for (uint32_t c = 0; c < options_.qemu.size(); ++c) {
        std::string error;
        auto f = sim::QemuFunction::Start(*machine_, options_.qemu[c], &error);
        if (f == nullptr) {
            // A controller that does not start fails the test but does not end the constructor; no
            // adapter is added for it.
            ADD_FAILURE() << error;
            continue;
        }
        emulated_.push_back(f);
        machine_->Plug(f);
        if (c < options_.messageProcessors.size()) {
            for (uint32_t m = 0; m < options_.messageProcessors[c].size(); ++m) {
                machine_->SetMessageProcessor(f.get(), m, options_.messageProcessors[c][m]);
            }
        }
        adapters_.push_back(platform_->AddAdapter(f, c + 1));
    }
    // Simulated controllers are used only when no emulated ones are asked for; the two kinds are
    // not mixed.
    for (uint32_t c = 0; options_.qemu.empty() && c < options_.controllers.size(); ++c) {
        controllers_.push_back(std::make_shared<sim::NvmeController>(options_.controllers[c]));
        machine_->Plug(controllers_.back());
        if (options_.neverReady) {
            controllers_.back()->SetReadyFault(sim::NvmeReadyFault::kNeverSets);
        }
        if (c < options_.messageProcessors.size()) {
            for (uint32_t m = 0; m < options_.messageProcessors[c].size(); ++m) {
                machine_->SetMessageProcessor(controllers_.back().get(), m,
                                              options_.messageProcessors[c][m]);
            }
        }
        adapters_.push_back(platform_->AddAdapter(controllers_.back(), c + 1));
    }
    for (uint32_t c = 0; c < adapters_.size(); ++c) {
        platform::Adapter* a = adapters_[c];
        EXPECT_EQ(platform_->FindAdapter(a), SP_RETURN_FOUND);
        if (c < options_.maskedMessages.size() && c < controllers_.size()) {
            for (uint32_t m : options_.maskedMessages[c]) {
                // An MSI-X table entry is 16 bytes, with its vector control word at offset 12 and
                // the mask in bit 0. For message 3 the write goes 60 bytes past the start of the
                // table.
                controllers_[c]->MmioWrite(0, controllers_[c]->MsixTableOffset() + 16ull * m + 12,
                                           4, 1);
            }
        }
        EXPECT_TRUE(platform_->Initialize(a));
        // The passive routine runs only if the driver asked for it during Initialize, so false
        // means either that it was not asked for or that it failed.
        passive_.push_back(platform_->HasPassiveInitialization(a) &&
                           platform_->RunPassiveInitialization(a));
    }
    platform_->ScheduleAfter(100 * kMs, DeviceTimer);
}

// Tears down in order of dependence: the health memory came from the machine, the processors must
// stop before the platform they run goes away, and the platform refers to the machine. g_rig is
// cleared last, so calls during teardown still find the rig.
Rig::~Rig()
{
    health.memory.reset();
    if (options_.multiprocessor) {
        platform_->StopProcessors();
    }
    platform_.reset();
    machine_.reset();
    std::memset(KX_AllControllerInfo, 0, sizeof(KX_AllControllerInfo));
    KX_HW_DeviceSlotCount = 0;
    g_rig = nullptr;
}

// Builds the IOCs and buffers that the KX_Interlocked functions hand out; without this call both
// pools are empty and every pop returns 0.
void Rig::ProvideHealthPool(uint32_t iocs, uint32_t buffers)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    for (uint32_t i = 0; i < iocs; ++i) {
        health.iocs.push_back(std::make_unique<TestIoc>());
        KX_IOC* ioc = &health.iocs.back()->ioc;
        std::memset(ioc, 0, sizeof(*ioc));
        ioc->pExtension = health.iocs.back()->extension;
        ioc->Flags2 = KX_IOC_FLAG2_NVME_POOL;
        health.freeIocs.push_back(ioc);
    }
    health.memory = std::make_unique<Buffer>(*machine_, size_t{buffers} * KX_DATA_BUFFER_SIZE);
    for (uint32_t i = 0; i < buffers; ++i) {
        // The buffers are equal slices of one block. With 16 KB buffers, number 2 starts 32,768
        // bytes in.
        health.freeBuffers.push_back(
            reinterpret_cast<uintptr_t>(health.memory->data() + size_t{i} * KX_DATA_BUFFER_SIZE));
    }
    KX_NvmeFreeBufferCount = buffers;
}

NVME_DEVICE_EXTENSION* Rig::nvme(uint32_t c)
{
    return &static_cast<RigExtension*>(adapters_[c]->extension)->nvme;
}

bool Rig::RunUntil(const std::function<bool()>& done, sim::Nanoseconds timeout)
{
    return platform_->RunUntil(done, timeout);
}

void Rig::RunFor(sim::Nanoseconds time)
{
    platform_->RunFor(time);
}

// Builds a request and its scatter-gather list but does not start it. The caller keeps `data`
// alive until completion, because the entries point straight into it.
TestIoc* Rig::MakeIo(uint32_t c, bool write, uint64_t lba, uint32_t sectors, uint8_t* data)
{
    auto t = std::make_unique<TestIoc>();
    std::memset(&t->ioc, 0, sizeof(t->ioc));
    KX_IOC& ioc = t->ioc;
    ioc.pExtension = t->extension;
    ioc.Device = static_cast<uint16_t>(c + 1);
    ioc.Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    const uint32_t block = BlockSize(c);
    if (block == 4096) {
        ioc.Flags |= KX_IOC_FLAG_4K;
    }
    ioc.Lba = lba;
    ioc.SectorCount = sectors;
    ioc.Status = KX_STATUS_SUCCESS;
    ioc.Callback = RecordCompletion;
    ioc.pCurrentChunk = &ioc.Chunk;
    const uint64_t bytes = static_cast<uint64_t>(sectors) * block;
    KX_SG_CHUNK* chunk = &ioc.Chunk;
    uint64_t at = 0;
    while (at < bytes) {
        // Checked before an entry is added, so a list that exactly fills a chunk gets no empty one
        // behind it. The TestIoc owns the added chunks.
        if (chunk->EntryCount == KX_SG_CHUNK_ENTRIES) {
            t->chunks.push_back(std::make_unique<KX_SG_CHUNK>());
            KX_SG_CHUNK* next = t->chunks.back().get();
            std::memset(next, 0, sizeof(*next));
            chunk->pNext = next;
            chunk = next;
        }
        const uintptr_t address = reinterpret_cast<uintptr_t>(data + at);
        // Each entry ends at a page boundary or at the end of the data. For 8192 bytes starting
        // 512 bytes into a page, the entries are 3584, 4096 and 512 bytes long.
        uint64_t step = 4096 - address % 4096;
        step = step < bytes - at ? step : bytes - at;
        KX_SG_ENTRY& e = chunk->Entry[chunk->EntryCount++];
        e.Address = address;
        e.Length = static_cast<uint32_t>(step);
        at += step;
    }
    // The rig keeps the request until it is destroyed, and the vector holds pointers, so the
    // returned address stays valid as more requests are added.
    iocs.push_back(std::move(t));
    return iocs.back().get();
}

// Only posts the work, so the caller has to wait, for example with RunUntil, before looking at the
// result.
void Rig::Start(TestIoc* t, int processor)
{
    platform_->Post([t] { KX_NVMe_StartIoc(&t->ioc); }, processor);
}

// True for an empty list.
bool Rig::AllDone(const std::vector<TestIoc*>& list) const
{
    for (TestIoc* t : list) {
        if (t->completions == 0) {
            return false;
        }
    }
    return true;
}

uint32_t Rig::BlockSize(uint32_t c) const
{
    return options_.qemu.empty() ? options_.controllers[c].namespaces[0].formats[0].data_size
                                 : options_.qemu[c].drives[0].sector;
}

// Reads the backing store directly, without the driver, so it shows what really reached the
// namespace. Block 10 with 512-byte blocks is read from byte 5120.
std::vector<uint8_t> Rig::Image(uint32_t c, uint64_t lba, uint32_t sectors)
{
    if (!options_.qemu.empty()) {
        const uint32_t block = BlockSize(c);
        std::vector<uint8_t> out(static_cast<size_t>(sectors) * block);
        std::unique_ptr<sim::FileStore> image =
            sim::FileStore::Open(options_.qemu[c].drives[0].image, 0);
        // If the image file cannot be opened, the result is all zeros, not an error.
        if (image != nullptr) {
            image->Read(lba * block, out.data(), out.size());
        }
        return out;
    }
    const auto& ns = options_.controllers[c].namespaces[0];
    const uint32_t block = ns.formats[0].data_size;
    std::vector<uint8_t> out(static_cast<size_t>(sectors) * block);
    ns.store->Read(lba * block, out.data(), out.size());
    return out;
}

} // namespace nvme_rig

using nvme_rig::g_rig;

// ---------------------------------------------------------------------------------------
// Stand-ins for the miniport, the common controller layer and the core's pools.

uint32_t KX_TimerTicks;
uint32_t KX_DumpMode;
uint32_t KX_NvmeLegacyInterrupts;
KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
KX_HW_DEVICE_SLOT KX_HW_DeviceSlotTable[KX_HW_MAX_DRIVE_SLOTS];
uint32_t KX_HW_DeviceSlotCount;
KX_HW_NVME_OPS KX_HW_NvmeOps;
// The common layer's marks of removals, arrivals and rescans in progress, which hold the
// command-age watchdog back.
uint32_t KX_NvmeRemovalPending;
uint32_t KX_HotPlugRemovalPending;
uint32_t KX_HotPlugArrivalPending;
uint32_t KX_ControllerRescanPending;

// The port driver's timer fires once per request, so the state machine goes on only as long as the
// driver keeps asking for the next call.
void KX_NVMe_RequestMachineTimer(NVME_DEVICE_EXTENSION* nvme, uint32_t microseconds)
{
    StorPortNotification(RequestTimerCall, nvme->HwDeviceExtension, nvme_rig::RigMachineTimer,
                         microseconds);
}

void KX_LogIocEvent(uint16_t code, KX_IOC*)
{
    if (g_rig != nullptr) {
        std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
        g_rig->events.push_back(code);
    }
}

// Posts one run of the completion list. A run that finds the list already emptied by an earlier
// one just returns.
bool KX_IssueGlobalDpc(uint32_t)
{
    platform::Platform::Current()->Post(nvme_rig::RunCallbacks);
    return true;
}

// Only queues; nothing runs until KX_IssueGlobalDpc is called. The routine is stored in the
// request's own area, so a request must not be queued again before it has run.
void KX_QueueCallback(KX_IOC* ioc, KX_IOC_CALLBACK routine)
{
    // Noted here, not when the routine runs, because the posted list may run on another processor
    // than the one that completed the request.
    if (routine == nvme_rig::RecordCompletion) {
        nvme_rig::NoteCompletionProcessor(ioc);
    }
    KX_HW_CMN_IocArea(ioc)->Routine = routine;
    std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
    nvme_rig::g_callbacks.push_back(ioc);
}

void KX_QueueInternalCompletion(KX_IOC* ioc)
{
    KX_QueueCallback(ioc, ioc->Callback);
    KX_IssueGlobalDpc(KX_HW_DPC_NVME_COMPLETION);
}

void KX_NvmeRetryPushA(KX_IOC* ioc)
{
    nvme_rig::PushRetry(0, ioc);
}
void KX_NvmeRetryPushB(KX_IOC* ioc)
{
    nvme_rig::PushRetry(1, ioc);
}
void KX_NvmeRetryPushC(KX_IOC* ioc)
{
    nvme_rig::PushRetry(2, ioc);
}

void KX_HW_CMN_NVMe_Set_Data_Error(KX_IOC* ioc)
{
    ioc->Status = KX_STATUS_IO_ERROR;
}

// Calls the routine before returning, so the context may live on the caller's stack.
void KX_RunUnderInterruptLock(void (*routine)(void*), void* context)
{
    routine(context);
}

// The miniport's pause of the global adapter and the core's stop of its background tasks, which
// a controller reset asks for before it disables the controller.
uint32_t KX_PauseGlobalAdapter(uint32_t)
{
    if (g_rig != nullptr) {
        g_rig->globalPauses++;
    }
    return 1;
}

void KX_BackgroundTaskShutdown(uint32_t)
{
    if (g_rig != nullptr) {
        g_rig->taskShutdowns++;
    }
}

void KX_StartRescanResume(void)
{
    if (g_rig != nullptr) {
        g_rig->rescanResumes++;
    }
}

// Hands out one IOC at a time: any other count, or an empty pool, gives 0 and leaves *out
// unwritten, so the caller must check the result. The IOC freed last goes out first.
uint32_t KX_InterlockedNVMeCoreIocPop(KX_IOC*, KX_IOC** out, uint32_t n)
{
    std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
    if (g_rig == nullptr || n != 1 || g_rig->health.freeIocs.empty()) {
        return 0;
    }
    *out = g_rig->health.freeIocs.back();
    g_rig->health.freeIocs.pop_back();
    return 1;
}

void KX_InterlockedNVMeCoreIocPush(KX_IOC* ioc)
{
    std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
    if (g_rig != nullptr && ioc != nullptr) {
        g_rig->health.freeIocs.push_back(ioc);
    }
}

void KX_FreeNVMeCoreIocAny(KX_IOC* ioc)
{
    KX_InterlockedNVMeCoreIocPush(ioc);
}

uint32_t KX_NvmeFreeBufferWord;
// A second name for the word above. ProvideHealthPool sets it, and the buffer pop and push change
// it under the same lock as the free list, so that the two agree.
uint32_t& KX_NvmeFreeBufferCount = KX_NvmeFreeBufferWord;
uint16_t KX_DataMemoryId = 7;
uint32_t KX_DoSmart = 1;
uint32_t KX_SmartPollInterval = 288;

// Returns the address both ways; 0 in either means that no buffer was free.
uint64_t KX_InterlockedNVMeBufferPop(uint64_t* address)
{
    std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
    *address = 0;
    if (g_rig == nullptr || g_rig->health.freeBuffers.empty()) {
        return 0;
    }
    *address = g_rig->health.freeBuffers.back();
    g_rig->health.freeBuffers.pop_back();
    KX_NvmeFreeBufferCount -= 1;
    return *address;
}

// Address 0 is ignored, so KX_DeviceStateChanged can pass on a request that had no buffer without
// throwing off the count.
void KX_InterlockedNVMeBufferPush(uint64_t address)
{
    std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
    if (g_rig != nullptr && address != 0) {
        g_rig->health.freeBuffers.push_back(address);
        KX_NvmeFreeBufferCount += 1;
    }
}

// The common layer's health-log completion: records what the read brought and gives the
// buffer and the IOC back, as the real one does.
void KX_DeviceStateChanged(KX_IOC* ioc)
{
    const uint64_t buffer = ioc->Chunk.Entry[0].Address;
    {
        // The inner scope releases the lock before the push calls below, which take the same mutex
        // and would otherwise deadlock. The log byte is read before the buffer goes back, since
        // the next owner may overwrite it. A request without a buffer records 0xFF.
        std::lock_guard<std::mutex> guard(nvme_rig::g_listLock);
        if (g_rig != nullptr) {
            g_rig->health.reads.push_back(
                {ioc->Device, ioc->NvmeDriveId, ioc->Status,
                 buffer != 0 ? *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(buffer))
                             : uint8_t{0xFF}});
        }
    }
    // Cleared before the IOC returns to the pool, so its next user does not find the address of a
    // buffer that is free again.
    ioc->Chunk.Entry[0].Address = 0;
    KX_InterlockedNVMeBufferPush(buffer);
    KX_FreeNVMeCoreIocAny(ioc);
}

// Calls the callback straight from the timer, not through g_callbacks, so a request completed this
// way has fromCompletionList 0.
void KX_DelayIoc(KX_IOC* ioc, uint32_t milliseconds)
{
    platform::Platform::Current()->ScheduleAfter(milliseconds * nvme_rig::kMs,
                                                 [ioc] { ioc->Callback(ioc); });
}

KX_HW_IOC_AREA* KX_HW_CMN_IocArea(KX_IOC* ioc)
{
    // The area starts 16 bytes into the extension. TestIoc gives 64 bytes, which leaves 48 for it,
    // and pExtension must be set before any call here.
    return reinterpret_cast<KX_HW_IOC_AREA*>(static_cast<uint8_t*>(ioc->pExtension) + 16);
}

// Compares addresses only, so a pointer that is not an element of g_private gives
// KX_HW_NO_CONTROLLER.
uint32_t KX_HW_CMN_FindControllerIndex(const void* privateArea)
{
    for (uint32_t c = 0; c < nvme_rig::kMaxControllers; ++c) {
        if (privateArea == &nvme_rig::g_private[c]) {
            return c;
        }
    }
    return KX_HW_NO_CONTROLLER;
}

// Reports how much of the range is contiguous from this address, at most `length`. With 4096
// contiguous bytes, a length of 512 gives 512 and one of 8192 gives 4096, so the caller must
// translate the rest separately. A reported length of 0 means there was no translation.
uint64_t GetPhysAddr(KX_IOC*, void* address, uint32_t* outLength, uint32_t length)
{
    ULONG contiguous = 0;
    STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(nullptr, nullptr, address, &contiguous);
    *outLength = contiguous == 0 ? 0 : (contiguous < length ? contiguous : length);
    return static_cast<uint64_t>(pa.QuadPart);
}
