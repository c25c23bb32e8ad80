/*
 * Runs the AHCI family in a simulated machine, behind a small StorPort miniport whose entry points
 * pass the platform's calls on to the family. The Rig constructor resets the shared globals, plugs
 * in the controller and takes the driver through entry, adapter search and initialisation, in that
 * order. Requests built by MakeIo enter the family under the interrupt lock; finished ones go
 * through the deferred list to RecordCompletion, whose counts the tests wait on. The functions
 * after the namespace are what the family calls outside itself, and they record what happened in
 * the current rig. The controller memory and globals are static, so only one Rig may exist at a
 * time.
 */
#include "hw_ahci/ahci_rig.h"

#include <cstdlib>

#include "kx_hw_services.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "machine_rig.h"
#include "storport.h"

namespace ahci_rig {

// Callbacks that carry no context find the running rig here. It is null outside a Rig's lifetime.
Rig* g_rig = nullptr;

namespace {

// The dma pointer carries the uncached memory from RigFindAdapter, which obtains it, to
// RigInitialize, which hands its address to the family.
struct RigExtension {
    KX_HW_CommonCtrlInfo* common;
    void* dma;
};

// The family's table of routines, filled by RigDriverEntry. The miniport entry points below call
// the family through it, so registration has to come first.
KX_HW_CONTROLLER_FAMILY g_family;
// The controller structure lives in static storage and ctrl_ is only a typed view of it. Each Rig
// clears it, or the port state of the previous test would carry over.
alignas(64) uint8_t g_private[sizeof(KX_HW_ICH6_CONTROLLER)];
KX_HW_CommonCtrlInfo g_common;
KX_HW_ADAPTER_DESC g_desc;
// Index of the RangeAddress slot that receives the mapped registers. The constructor sets it from
// the options before the adapter search reads it.
uint32_t g_abar = 5;

// A StorPort timer request fires once, so the routine asks for itself again at the end. The
// interval is in microseconds: 100000 is a tenth of a second.
VOID NTAPI RigTimer(PVOID extension)
{
    STOR_LOCK_HANDLE lock;
    // The device timer works on the same controller state as StartIo, so it takes the same lock
    // that Rig::Locked takes.
    StorPortAcquireSpinLock(extension, InterruptLock, nullptr, &lock);
    g_family.DeviceTimer(g_private);
    StorPortReleaseSpinLock(extension, &lock);
    StorPortNotification(RequestTimerCall, extension, RigTimer, 100000u);
}

BOOLEAN NTAPI RigInterrupt(PVOID)
{
    // Declining an interrupt that is not the controller's lets the platform offer it elsewhere on
    // a shared line.
    if (g_family.IsOurInterrupt(g_private, 0) == 0) {
        return FALSE;
    }
    g_family.ProcessInterrupt(g_private);
    // Completion callbacks run only after the family has finished its pass over the ports, so a
    // callback that starts new work does not re-enter ProcessInterrupt.
    KX_RunDeferredIocs();
    return TRUE;
}

ULONG NTAPI RigFindAdapter(PVOID extension, PVOID, PVOID, PCHAR,
                           PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN)
{
    auto* ext = static_cast<RigExtension*>(extension);
    UCHAR pci[64];
    if (StorPortGetBusData(ext, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber,
                           pci, sizeof(pci)) != sizeof(pci)) {
        return SP_RETURN_NOT_FOUND;
    }
    std::memset(&g_desc, 0, sizeof(g_desc));
    // Configuration space is little-endian: bytes 0 and 1 are the vendor, 2 and 3 the device.
    // Bytes 22 10 give 0x1022.
    g_desc.VendorId = static_cast<uint16_t>(pci[0] | pci[1] << 8);
    g_desc.DeviceId = static_cast<uint16_t>(pci[2] | pci[3] << 8);
    g_desc.RangeAddress[g_abar] = StorPortGetDeviceBase(
        ext, config->AdapterInterfaceType, config->SystemIoBusNumber,
        (*config->AccessRanges)[0].RangeStart, (*config->AccessRanges)[0].RangeLength, FALSE);
    // StorPort allows this allocation only while the adapter is being searched for, hence here and
    // not in RigInitialize. The size comes from the family's table, filled at registration.
    ext->dma = StorPortGetUncachedExtension(ext, config, g_family.ControllerMemorySize + 4096);
    // The device exists by now, so a missing mapping or allocation is an error and not "no adapter
    // found".
    if (g_desc.RangeAddress[g_abar] == nullptr || ext->dma == nullptr) {
        return SP_RETURN_ERROR;
    }
    std::memset(&g_common, 0, sizeof(g_common));
    g_common.PrivateArea = g_private;
    g_desc.PrivateArea = g_private;
    g_desc.Common = &g_common;
    g_desc.FamilyCode = KX_HW_FAMILY_CODE_AHCI;
    g_desc.AdapterKind = KX_HW_ADAPTER_SATA;
    // Slot 0 has to agree with KX_HW_CMN_FindControllerIndex, which answers 0 for this controller.
    KX_AllControllerInfo[0] = &g_common;
    KX_SataVendorId = g_desc.VendorId;
    // In full duplex StorPort does not serialise request starts with the interrupt, so Rig::Locked
    // has to take the interrupt lock itself.
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    config->ScatterGather = TRUE;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 8;
    return SP_RETURN_FOUND;
}

BOOLEAN NTAPI RigInitialize(PVOID extension)
{
    auto* ext = static_cast<RigExtension*>(extension);
    // Discovery, then final initialisation with the DMA share.
    g_family.Initialize(&g_desc);
    // The first Initialize ran with a zero DmaBase, since RigFindAdapter cleared the descriptor.
    // The address must be set between the two calls for the second to see it.
    g_desc.DmaBase = reinterpret_cast<uint64_t>(ext->dma);
    g_family.Initialize(&g_desc);
    // Copied after both calls, so that the common layer's copy includes whatever Initialize wrote
    // into the descriptor.
    g_common.Adapter = g_desc;
    KX_HW_LayerStarted = 1;
    g_family.EnableInterrupts(g_private, -1);
    // Starts the chain of timer calls; from here on RigTimer renews itself.
    StorPortNotification(RequestTimerCall, extension, RigTimer, 100000u);
    return TRUE;
}

ULONG NTAPI RigDriverEntry(PVOID a, PVOID b)
{
    // Clearing first leaves any routine the family does not register null instead of a pointer
    // from an earlier rig.
    std::memset(&g_family, 0, sizeof(g_family));
    KX_HW_ICH6_Register(&g_family);
    return machine_rig::RegisterMiniport(a, b, RigInitialize, RigInterrupt, RigFindAdapter,
                                         sizeof(RigExtension));
}

// Getting from the IOC back to its TestIoc by a cast works only while ioc is the first member of
// TestIoc. A second completion is counted on the rig instead of being hidden, and finalStatus
// keeps the latest status.
void RecordCompletion(KX_IOC* ioc)
{
    auto* t = reinterpret_cast<TestIoc*>(ioc);
    if (++t->completions > 1 && g_rig != nullptr) {
        g_rig->doubleCompletions++;
    }
    t->finalStatus = ioc->Status;
}

} // namespace

Rig::Rig(RigOptions options) : options_(std::move(options))
{
    // Has to precede the driver calls below, because the callbacks they can trigger look for the
    // rig here.
    g_rig = this;
    KX_DumpMode = options_.dumpMode;
    KX_HW_ICH6_SlotsPerPort = options_.slotsPerPort;
    // These globals outlive a Rig, so each one starts them afresh; a hot-plug flag left by an
    // earlier test could otherwise cause or suppress a rescan.
    KX_HW_LayerStarted = 0;
    KX_HW_ICH6_PrimaryClaimed = 0;
    KX_HotPlugRescanWanted = 0;
    KX_HotPlugArrivalPending = 0;
    KX_HotPlugRemovalPending = 0;
    KX_HotPlugDelayArmed = 0;
    KX_HotPlugDelayElapsed = 0;
    KX_FreeIocCount = 1;
    g_abar = options_.hba.abar;
    // Discovery hands the family a zeroed private area.
    std::memset(g_private, 0, sizeof(g_private));
    ctrl_ = reinterpret_cast<KX_HW_ICH6_CONTROLLER*>(g_private);
    machine_ = std::make_unique<sim::Machine>(1, 7);
    if (options_.qemu) {
        std::string error;
        function_ = sim::QemuFunction::Start(*machine_, *options_.qemu, &error);
        if (function_ == nullptr) {
            ADD_FAILURE() << error;
            // Leaves platform_ null, which is how the destructor recognises a rig that never came
            // up.
            return;
        }
    } else {
        hba_ = std::make_shared<sim::AhciHba>(options_.hba);
        for (auto& [port, drive] : options_.drives) {
            hba_->AttachDrive(port, drive);
        }
        function_ = hba_;
    }
    // The function is plugged in before the platform is built on the machine and before AddAdapter
    // names it.
    machine_->Plug(function_);
    platform_ = std::make_unique<platform::Platform>(*machine_, platform::Options{});
    EXPECT_EQ(platform_->CallDriverEntry(RigDriverEntry, options_.dumpMode != 0), 0u);
    adapter_ = platform_->AddAdapter(function_, 0);
    EXPECT_EQ(platform_->FindAdapter(adapter_), SP_RETURN_FOUND);
    // Ports are brought up inside this call: tests expect a port with a drive to be ready as soon
    // as the constructor returns.
    EXPECT_TRUE(platform_->Initialize(adapter_));
    ctrl_ = reinterpret_cast<KX_HW_ICH6_CONTROLLER*>(g_private);
    common_ = &g_common;
}

Rig::~Rig()
{
    // The emulator did not start, so there are no platform faults to collect and no adapter was
    // registered.
    if (platform_ == nullptr) {
        machine_.reset();
        g_rig = nullptr;
        return;
    }
    // Misuse the platform noticed and DMA outside the memory map fail the test.
    for (const platform::Fault& fault : platform_->Faults()) {
        ADD_FAILURE() << "platform fault: " << fault.what;
    }
    for (const sim::DmaFault& fault : machine_->memory().Faults()) {
        ADD_FAILURE() << "DMA fault at " << std::hex << fault.physical << " by " << fault.device;
    }
    // The platform was built on a reference to the machine, so it has to go first. The faults
    // above were read while both still existed.
    platform_.reset();
    machine_.reset();
    KX_AllControllerInfo[0] = nullptr;
    // Cleared last, so that a callback during teardown still finds the rig.
    g_rig = nullptr;
}

// Runs work as the driver would, under the interrupt lock, and then runs the deferred completions
// before letting go. Anything that ended during work has therefore been reported on return, which
// the dump tests rely on. The work must not call Start or Locked, as that would take the lock a
// second time.
void Rig::Locked(const std::function<void()>& work)
{
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(adapter_->extension, InterruptLock, nullptr, &lock);
    work();
    KX_RunDeferredIocs();
    StorPortReleaseSpinLock(adapter_->extension, &lock);
}

bool Rig::RunUntil(const std::function<bool()>& done, sim::Nanoseconds timeout)
{
    return platform_->RunUntil(done, timeout);
}

void Rig::RunFor(sim::Nanoseconds time)
{
    platform_->RunFor(time);
}

// Reads the flag from the port, so the answer is meaningful only after the drive has been
// identified. The port number is not checked.
uint32_t Rig::SectorSize(uint32_t p) const
{
    return (ctrl_->Port[p].DeviceFlags & KX_ICH6_DEV_4K) ? 4096 : 512;
}

// Builds a request without starting it. The rig owns it and its extra chunks, so the returned
// pointer stays valid until the rig goes, even as the list grows. The data buffer remains the
// caller's and has to outlive the request. Passing 0 for entryBytes gives entries of 4096 bytes.
TestIoc* Rig::MakeIo(uint32_t p, bool write, uint64_t lba, uint32_t sectors, uint8_t* data,
                     uint32_t entryBytes)
{
    auto t = std::make_unique<TestIoc>();
    std::memset(&t->ioc, 0, sizeof(t->ioc));
    KX_IOC& ioc = t->ioc;
    ioc.pExtension = t->extension;
    ioc.Device = static_cast<uint16_t>(p);
    ioc.Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    if (SectorSize(p) == 4096) {
        ioc.Flags |= KX_IOC_FLAG_4K;
    }
    ioc.Lba = lba;
    ioc.SectorCount = sectors;
    ioc.Status = KX_STATUS_SUCCESS;
    ioc.Callback = RecordCompletion;
    ioc.Timeout = KX_IOC_DEFAULT_TIMEOUT;
    ioc.pCurrentChunk = &ioc.Chunk;
    const uint64_t bytes = static_cast<uint64_t>(sectors) * SectorSize(p);
    const uint32_t step = entryBytes == 0 ? 4096 : entryBytes;
    KX_SG_CHUNK* chunk = &ioc.Chunk;
    // With 100 sectors of 512 bytes and 8192-byte entries, 51200 bytes become six full entries and
    // one of 2048. Zero bytes give no entries at all.
    for (uint64_t at = 0; at < bytes; at += step) {
        // A full chunk is continued in a new one, cleared so that its count starts at 0 and its
        // next pointer is null.
        if (chunk->EntryCount == KX_SG_CHUNK_ENTRIES) {
            chunks_.push_back(std::make_unique<KX_SG_CHUNK>());
            KX_SG_CHUNK* next = chunks_.back().get();
            std::memset(next, 0, sizeof(*next));
            chunk->pNext = next;
            chunk = next;
        }
        KX_SG_ENTRY& e = chunk->Entry[chunk->EntryCount++];
        // This is the buffer's virtual address, not the physical address the controller needs.
        e.Address = reinterpret_cast<uint64_t>(data + at);
        e.Length = static_cast<uint32_t>(bytes - at < step ? bytes - at : step);
    }
    iocs.push_back(std::move(t));
    return iocs.back().get();
}

void Rig::Start(TestIoc* t)
{
    Start(std::vector<TestIoc*>{t});
}

// The whole list is started under one hold of the lock, so no interrupt can finish an early
// request before the last is started. The peak is sampled after each start, because a later start
// or completion would change the count.
void Rig::Start(const std::vector<TestIoc*>& list)
{
    Locked([&] {
        for (TestIoc* t : list) {
            KX_HW_ICH6_StartIo(ctrl_, &ctrl_->Port[t->ioc.Device], &t->ioc);
            const uint32_t p = t->ioc.Device;
            if (ctrl_->PortInFlight[p] > maxPortInFlight) {
                maxPortInFlight = ctrl_->PortInFlight[p];
            }
        }
    });
}

// An empty list counts as done.
bool Rig::AllDone(const std::vector<TestIoc*>& list) const
{
    for (TestIoc* t : list) {
        if (t->completions == 0) {
            return false;
        }
    }
    return true;
}

// Reads the disk's backing store directly, not through the controller, so it shows what really
// reached the disk. LBA 100 on a 512-byte disk is byte offset 51200. When there is no disk or the
// image cannot be opened, the result keeps its full size and is all zeros.
std::vector<uint8_t> Rig::Image(uint32_t p, uint64_t lba, uint32_t sectors)
{
    if (options_.qemu) {
        std::vector<uint8_t> out(static_cast<size_t>(sectors) * SectorSize(p));
        std::unique_ptr<sim::FileStore> image =
            p < options_.qemu->drives.size()
                ? sim::FileStore::Open(options_.qemu->drives[p].image, 0)
                : nullptr;
        if (image != nullptr) {
            image->Read(lba * SectorSize(p), out.data(), out.size());
        }
        return out;
    }
    auto disk = std::dynamic_pointer_cast<sim::SataDisk>(hba_->Drive(p));
    std::vector<uint8_t> out(static_cast<size_t>(sectors) * SectorSize(p));
    if (disk) {
        disk->store().Read(lba * SectorSize(p), out.data(), out.size());
    }
    return out;
}

// Searches everything posted since the rig was made, including events from bring-up.
bool Rig::HasEvent(uint16_t code) const
{
    for (const Event& e : events) {
        if (e.code == code) {
            return true;
        }
    }
    return false;
}

} // namespace ahci_rig

using ahci_rig::g_rig;

// ---------------------------------------------------------------------------------------
// Stand-ins for the common controller layer, the miniport and the core's event log.

// The core is not running here: events go to the rig, prints nowhere.
KX_OS_SERVICES* KX_OsServices;
// The family uses these as plain globals. They outlive a Rig, so a test that changes one the
// constructor does not reset, such as this one, has to put it back.
uint32_t KX_DoSmart = 1;
uint32_t KX_SmartPollInterval = 288;
uint32_t KX_HW_LayerStarted;
// The common layer never holds the interrupts masked here.
uint32_t KX_HW_InterruptsMasked;
uint32_t KX_HW_InterruptPending;
uint32_t KX_HW_PrimaryIndex;
uint32_t KX_SataVendorId;
uint32_t KX_Vendor1022ControllerPresent;
uint32_t KX_HotPlugRescanWanted;
uint32_t KX_HotPlugArrivalPending;
uint32_t KX_NvmeRemovalPending;
uint32_t KX_DumpMode;
uint8_t KX_HW_DriveCommandBuffer[KX_HW_DRIVE_COMMAND_BUFFER_SIZE];
KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
KX_HW_DEVICE_SLOT KX_HW_DeviceSlotTable[KX_HW_MAX_DRIVE_SLOTS];
uint32_t KX_HW_DeviceSlotCount;
KX_HW_NVME_OPS KX_HW_NvmeOps;
uint32_t KX_UnitsValid;
uint32_t KX_UnmapAllowMask;
uint32_t KX_ClaimAllInterrupts;
KX_DEVICE_EXTENSION* KX_GlobalDeviceExtension;
uint32_t KX_PauseGlobalAdapter(uint32_t)
{
    if (g_rig != nullptr) {
        g_rig->pauses++;
    }
    return 1;
}
// LED requests: the request is built from a small command buffer; whether an IOC can be had
// for it is the test's choice.
static uint8_t g_ledCommand[KX_HW_MGMT_PACKET_SIZE];
static KX_IOC g_ledIoc;
// Remembered from AENToCfgWrite for KX_HW_CMN_ManagementCommand, which receives only the IOC and
// could not tell the port otherwise.
static uint32_t g_ledPort;

bool AENToCfgWrite(uint32_t eventCode, uint32_t argument1, uint32_t argument2,
                   KX_LED_REQUEST* request)
{
    std::memset(request, 0, sizeof(*request));
    request->EventCode = eventCode;
    request->ControllerIndex = argument1;
    request->PortIndex = argument2;
    request->pCommand = g_ledCommand;
    g_ledPort = argument2;
    return true;
}

// The queue of posted events' LED commands: what the test put there, taken in order.
KX_LED_COMMAND_LIST KX_LedCommandList;
static std::deque<KX_LED_REQUEST> g_ledQueue;

// Stores a copy, so the caller may reuse its request. A request put at the head is the next one
// taken.
bool KX_LedCommandQueue(const KX_LED_REQUEST* request, bool atHead)
{
    if (atHead) {
        g_ledQueue.push_front(*request);
    } else {
        g_ledQueue.push_back(*request);
    }
    return true;
}

bool KX_LedCommandTake(KX_LED_REQUEST* request)
{
    // An empty queue leaves the caller's request untouched.
    if (g_ledQueue.empty()) {
        return false;
    }
    *request = g_ledQueue.front();
    g_ledQueue.pop_front();
    return true;
}

// Reports through pIoc whether a block was available; the return value is 1 either way. With
// ledIocs cleared, the family gets none and has to release the request.
uint32_t CfgWriteToIOC(uint8_t*, KX_LED_REQUEST* request)
{
    // Static because the IOC outlives this call. It must hold the area that KX_HW_CMN_IocArea
    // places 16 bytes in.
    alignas(8) static uint8_t extension[64];
    g_ledIoc.pExtension = extension;
    request->pIoc = g_rig != nullptr && g_rig->ledIocs ? &g_ledIoc : nullptr;
    return 1;
}

void KX_LedCommandDone(KX_LED_REQUEST* request)
{
    if (g_rig != nullptr) {
        g_rig->ledReleased++;
    }
    request->pCommand = nullptr;
}

void KX_HW_CMN_ManagementCommand(KX_IOC* ioc)
{
    if (g_rig != nullptr && ioc == &g_ledIoc) {
        g_rig->ledResends++;
        // The LED write reaches the family's SetPortLeds slot, which notes when it was sent.
        const uint32_t led[4] = {1u << 17, 1u << 17, 0, 0};
        // The same bit is in the set word and in the clear word, so the locate count goes up and
        // down once while LedSecond takes the new time.
        KX_HW_ICH6_PortQueryEntry(g_rig->ctrl(), g_rig->port(g_ledPort), led, 0);
    }
}

uint32_t KX_HotPlugRemovalPending;
uint32_t KX_HotPlugDelayArmed;
uint32_t KX_HotPlugDelayElapsed;

// The core's block stack and delay, as far as the hot-plug rescan uses them.
uint32_t KX_FreeIocCount = 1;
static KX_IOC g_rescanIoc;

// There is a single block, handed out whatever the count says, so callers have to look at
// KX_FreeIocCount first. KX_HotPlugStep makes it available again.
KX_IOC* KX_GetIoc(KX_IOC*)
{
    KX_FreeIocCount = 0;
    return &g_rescanIoc;
}

void KX_InitIoc(KX_IOC* ioc)
{
    std::memset(ioc, 0, sizeof(*ioc));
}

// The delay runs on the simulated clock. The callback is read when the time is up, not now, and
// the block has to stay alive until then. With no rig the call does nothing.
void KX_DelayIoc(KX_IOC* ioc, uint32_t milliseconds)
{
    if (g_rig != nullptr) {
        g_rig->platform().ScheduleAfter(milliseconds * ahci_rig::kMs,
                                        [ioc] { ioc->Callback(ioc); });
    }
}

void KX_HotPlugStep(KX_IOC*)
{
    KX_FreeIocCount = 1;
    // Must be set before the call below, which returns early while the delay is armed and has not
    // elapsed.
    KX_HotPlugDelayElapsed = 1;
    KX_HotPlugQueueConfig();
}

// While a removal or arrival waits for its delay, nothing happens and the flags stay. Once the
// delay has elapsed, one rescan is noted with its time and all flags are cleared, so several
// changes within one delay end in a single rescan.
void KX_HotPlugQueueConfig(void)
{
    if ((KX_HotPlugRemovalPending != 0 || KX_HotPlugArrivalPending != 0) &&
        KX_HotPlugDelayArmed != 0 && KX_HotPlugDelayElapsed == 0) {
        return;
    }
    if (g_rig != nullptr && KX_HotPlugRescanWanted != 0) {
        g_rig->rescans.push_back(g_rig->platform().Now());
    }
    KX_HotPlugRescanWanted = 0;
    KX_HotPlugRemovalPending = 0;
    KX_HotPlugArrivalPending = 0;
    KX_HotPlugDelayArmed = 0;
    KX_HotPlugDelayElapsed = 0;
}

void KX_PostEvent(uint32_t, uint16_t code, uint32_t a1, uint32_t a2, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t)
{
    if (g_rig != nullptr) {
        g_rig->events.push_back({code, a1, a2});
    }
}

// The link and the routine live inside the IOC's extension, so an IOC can be on only one list at a
// time, a start queue or the deferred list.
KX_HW_IOC_AREA* KX_HW_CMN_IocArea(KX_IOC* ioc)
{
    return reinterpret_cast<KX_HW_IOC_AREA*>(static_cast<uint8_t*>(ioc->pExtension) + 16);
}

// Appends to list 2 for high priority and list 0 otherwise, so each list keeps the order of
// arrival.
void KX_HW_CMN_StartQueueInsert(KX_HW_START_QUEUE* queue, KX_IOC* ioc)
{
    const uint32_t list = (ioc->Flags & KX_IOC_FLAG_HIGH_PRIORITY) ? 2 : 0;
    // The link may still hold a value from an earlier list; left in place it would tie foreign
    // IOCs to this queue.
    KX_HW_CMN_IocArea(ioc)->pNext = nullptr;
    if (queue->Tail[list] != nullptr) {
        KX_HW_CMN_IocArea(queue->Tail[list])->pNext = ioc;
    } else {
        queue->Head[list] = ioc;
    }
    queue->Tail[list] = ioc;
    queue->Count[list]++;
}

// List 2 is emptied before list 0 is looked at. An empty queue gives null.
KX_IOC* KX_HW_CMN_StartQueueNext(KX_HW_START_QUEUE* queue)
{
    for (uint32_t list : {2u, 0u}) {
        KX_IOC* ioc = queue->Head[list];
        if (ioc != nullptr) {
            queue->Head[list] = KX_HW_CMN_IocArea(ioc)->pNext;
            // Without this, the next insert would link behind an IOC that has left the queue, and
            // the head would stay null.
            if (queue->Head[list] == nullptr) {
                queue->Tail[list] = nullptr;
            }
            queue->Count[list]--;
            return ioc;
        }
    }
    return nullptr;
}

void KX_FlushQueueList(KX_HW_START_QUEUE* queue, uint32_t status)
{
    for (KX_IOC* ioc = KX_HW_CMN_StartQueueNext(queue); ioc != nullptr;
         ioc = KX_HW_CMN_StartQueueNext(queue)) {
        // The IOC is already off the queue here, as it must be: deferring it reuses the same link.
        // The callback runs later, not inside the caller's loop.
        ioc->Status = status;
        KX_DeferIoc(ioc, ioc->Callback);
    }
}

static KX_IOC* g_deferredHead;
static KX_IOC* g_deferredTail;

void KX_DeferIoc(KX_IOC* ioc, KX_IOC_CALLBACK routine)
{
    KX_HW_IOC_AREA* area = KX_HW_CMN_IocArea(ioc);
    area->Routine = routine;
    area->pNext = nullptr;
    if (g_deferredTail != nullptr) {
        KX_HW_CMN_IocArea(g_deferredTail)->pNext = ioc;
    } else {
        g_deferredHead = ioc;
    }
    g_deferredTail = ioc;
}

void KX_RunDeferredIocs(void)
{
    // The head is read anew on each turn, so IOCs deferred by a callback run in the same pass.
    // Each one is unlinked before its routine is called, because the routine may queue it again.
    while (g_deferredHead != nullptr) {
        KX_IOC* ioc = g_deferredHead;
        g_deferredHead = KX_HW_CMN_IocArea(ioc)->pNext;
        if (g_deferredHead == nullptr) {
            g_deferredTail = nullptr;
        }
        KX_HW_CMN_IocArea(ioc)->Routine(ioc);
    }
}

// The way back into the family for restarted requests. A test may refuse one, which ends it at
// once with an error. After a start, the port's bookkeeping is checked against its slots and
// queue, and disagreements are counted for the test to see.
void KX_HW_CMN_DeviceIO(KX_IOC* ioc)
{
    auto* ctrl = g_rig->ctrl();
    if (g_rig->refuseRestart && g_rig->refuseRestart(ioc)) {
        ioc->Status = KX_STATUS_IO_ERROR;
        ioc->Callback(ioc);
        return;
    }
    const uint32_t p = ioc->Device;
    KX_HW_ICH6_StartIo(ctrl, &ctrl->Port[p], ioc);
    if (ctrl->PortInFlight[p] > g_rig->maxPortInFlight) {
        g_rig->maxPortInFlight = ctrl->PortInFlight[p];
    }
    // What the port has issued, seen from its slots: a run-alone request has no company.
    const KX_HW_ICH6_SLOT_POOL* pool = ctrl->SlotPool[p];
    uint32_t issued = 0;
    bool alone = false;
    for (uint32_t tag = 0; pool != nullptr && tag < pool->Count; tag++) {
        const KX_IOC* held = pool->Slot[tag].Ioc;
        // An unused slot can hold the free-tag marker instead of a pointer, so it has to be ruled
        // out before the IOC is read below.
        if ((ctrl->Port[p].Issued >> tag & 1) == 0 || held == nullptr ||
            reinterpret_cast<uintptr_t>(held) == KX_HW_ICH6_FREE_TAG) {
            continue;
        }
        issued++;
        alone = alone || (held->Flags & KX_ICH6_IOC_ALONE) != 0;
    }
    // A run-alone request with one other issued command makes issued 2, which is a breach; on its
    // own it gives 1.
    if (alone && issued > 1) {
        g_rig->aloneBreaches++;
    }
    uint32_t marked = 0;
    for (uint32_t tag = 0; pool != nullptr && tag < pool->Count; tag++) {
        const KX_IOC* held = pool->Slot[tag].Ioc;
        // This count goes by the busy flag and not the issued bit, so it includes a request that
        // holds a slot without having been issued.
        if ((pool->Slot[tag].SlotFlags & KX_ICH6_SLOT_BUSY) != 0 && held != nullptr &&
            reinterpret_cast<uintptr_t>(held) != KX_HW_ICH6_FREE_TAG &&
            (held->Flags & KX_ICH6_IOC_ALONE) != 0) {
            marked++;
        }
    }
    for (KX_IOC* waiting : ctrl->StartQueue[p].Head) {
        for (; waiting != nullptr; waiting = KX_HW_CMN_IocArea(waiting)->pNext) {
            marked += (waiting->Flags & KX_ICH6_IOC_ALONE) != 0;
        }
    }
    // The port's counter has to equal the marked requests in slots plus those still waiting: one
    // held and two queued must give 3.
    if (marked != ctrl->Port[p].AloneCount) {
        g_rig->aloneMiscounts++;
    }
}

uint64_t GetPhysAddr(KX_IOC*, void* address, uint32_t* outLength, uint32_t length)
{
    ULONG contiguous = 0;
    // The length returned is the smaller of the contiguous run and the request. If 8192 bytes are
    // asked for and 4096 are contiguous, the caller gets 4096 and has to ask again for the rest;
    // an address with no mapping gives 0.
    STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(nullptr, nullptr, address, &contiguous);
    *outLength = contiguous == 0 ? 0 : (contiguous < length ? contiguous : length);
    return static_cast<uint64_t>(pa.QuadPart);
}

void KX_HotPlugPortRemoved(void* context, uint32_t port)
{
    auto* ctrl = static_cast<KX_HW_ICH6_CONTROLLER*>(context);
    // The port number indexes the queue and drive arrays below.
    if (port >= KX_HW_PORTS_PER_CONTROLLER) {
        return;
    }
    if (g_rig != nullptr) {
        g_rig->portRemovals++;
    }
    // As the common layer does: the start queue is failed here, the commands in flight are
    // the family's to fail.
    KX_FlushQueueList(&ctrl->StartQueue[port], KX_STATUS_IO_ERROR);
    if (ctrl->Adapter.Common != nullptr) {
        ctrl->Adapter.Common->Drives[port].Present = 0;
    }
    // Both flags are needed: the pending one makes the configuration step wait for an armed delay,
    // the wanted one makes it rescan afterwards.
    KX_HotPlugRemovalPending = 1;
    KX_HotPlugRescanWanted = 1;
    ctrl->DisableInterruptsRoutine(ctrl, static_cast<int32_t>(port));
}

void KX_ReportDriveAttention(uint32_t* capability2, uint32_t slot, uint32_t port)
{
    if (g_rig != nullptr) {
        g_rig->attentionReports++;
    }
    *capability2 |= KX_HW_CAP2_ATTENTION;
    KX_PostEvent(0, 1061, slot, port, 0, 0, 0, 0, 0, 0);
}

// Only the running rig's controller is known, and its index is 0.
uint32_t KX_HW_CMN_FindControllerIndex(const void* privateArea)
{
    return g_rig != nullptr && privateArea == g_rig->ctrl() ? 0 : KX_HW_NO_CONTROLLER;
}

// Maps two internal codes to the ATA SET FEATURES values for write cache on, 0x02, and off, 0x82,
// and keeps the capability bit in step. Other codes below 0x100 pass through unchanged; larger
// ones give 0.
uint32_t KX_HW_CMN_AtaFeatureCode(uint32_t code, uint32_t* capability)
{
    switch (code) {
    case 0x4000:
        *capability |= KX_HW_CAP_WRITE_CACHE_ON;
        return 0x02;
    case 0x4001:
        *capability &= ~KX_HW_CAP_WRITE_CACHE_ON;
        return 0x82;
    }
    return code < 0x100 ? code : 0;
}

// Follows the same order as RigInterrupt: check, process, then run the deferred completions. It
// returns false without touching them when the controller has nothing pending.
bool KX_HW_CMN_InterruptAll(KX_HW_CommonCtrlInfo* controller)
{
    void* ctrl = controller->PrivateArea;
    if (KX_HW_ICH6_IsOurInterrupt(ctrl, 0) == 0) {
        return false;
    }
    KX_HW_ICH6_ProcessInterrupt(ctrl);
    KX_RunDeferredIocs();
    return true;
}
