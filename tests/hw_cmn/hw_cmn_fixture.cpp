/*
 * Simulates a controller family in memory, so that the common hardware layer can be driven by
 * tests without devices. SetUp builds the machine, platform and core, and registers a table of
 * fake hooks; AddHba must then describe each controller before Discover presents it to the layer.
 * The layer calls back through the table: the initialize hook ties its private area to a fake
 * controller, and the later hooks find their state through that link. A started request normally
 * stays in a per-port list until a test calls Complete or CompleteAll or the layer aborts it, so
 * the test decides the order and status of completions.
 */
#include "hw_cmn_fixture.h"

#include <algorithm>

#include "kx_runtime_services.h"
#include "kx_status.h"

namespace hwtest {

namespace {

// The hooks are plain functions with no fixture argument, so those that get no private area search
// the running fixture through this pointer. It is set first in SetUp and cleared last in TearDown,
// which allows one live fixture at a time.
HwFixture* current = nullptr;

// Works only after FakeInitialize has stored the back pointer in this private area.
FakeHba* HbaOf(void* priv)
{
    return Fake(priv)->hba;
}

// The port argument is the PortRecord pointer that FakeReportDrives handed out. It points into
// portNumbers, where each entry holds its own index, so reading it yields the port number.
uint32_t PortOf(void* port)
{
    return *static_cast<uint32_t*>(port);
}

// Moves data between the IOC's first buffer and the drive.
uint32_t Transfer(FakeDrive& drive, KX_IOC* ioc)
{
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    // The byte count follows the drive's sector size, not a fixed 512. Eight sectors on a
    // 4096-byte drive need 32768 bytes, more than the 4608 that Io allocates for eight, so that
    // request ends with an I/O error.
    uint64_t bytes = static_cast<uint64_t>(ioc->SectorCount) * drive.sectorSize;
    // On a drive of 4096 sectors, LBA 4088 with 8 sectors just fits, while LBA 4089 with 8 reaches
    // 4097 and fails before any byte is copied.
    if (ioc->Lba + ioc->SectorCount > drive.sectors || chunk->EntryCount == 0 ||
        chunk->Entry[0].Length < bytes) {
        return KX_STATUS_IO_ERROR;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(chunk->Entry[0].Address));
    uint8_t* at = drive.bytes.data() + ioc->Lba * drive.sectorSize;
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        std::memcpy(at, data, bytes);
    } else {
        std::memcpy(data, at, bytes);
    }
    return KX_STATUS_SUCCESS;
}

// Finds the fake controller by the address of its common block, since the private area holds no
// link yet. Returns 0 for failure and 1 for success.
uint32_t FakeInitialize(KX_HW_ADAPTER_DESC* a)
{
    FakeHba* hba = nullptr;
    for (auto& h : current->hbasForFake()) {
        if (&h->common == a->Common) {
            hba = h.get();
        }
    }
    if (hba == nullptr || a->PrivateArea == nullptr) {
        return 0;
    }
    FakePrivate* p = Fake(a->PrivateArea);
    // Clears the start queues along with everything else, so the back pointer and port numbers
    // have to be written after it.
    std::memset(p, 0, sizeof(*p));
    p->hba = hba;
    for (uint32_t i = 0; i < 16; ++i) {
        p->portNumbers[i] = i;
    }
    hba->priv = a->PrivateArea;
    hba->initializeCalls += 1;
    // Calls that come with controller memory are counted apart from the total, so a test can tell
    // the two kinds apart.
    if (a->DmaBase != 0) {
        hba->initializeWithMemory += 1;
        hba->dmaBase = a->DmaBase;
    }
    if (!hba->firmwareBuffer.empty()) {
        a->Common->DriveFirmwareBuffer = hba->firmwareBuffer.data();
        a->Common->DriveFirmwareSize = static_cast<uint32_t>(hba->firmwareBuffer.size());
    }
    // A forced failure is reported only after the counters and links are updated, so failed calls
    // are counted too.
    return hba->initFails ? 0 : 1;
}

void FakeReportDrives(void* priv, KX_HW_DRIVE_INFO* drives, void*)
{
    FakeHba* hba = HbaOf(priv);
    for (uint32_t p = 0; p < 16; ++p) {
        KX_HW_DRIVE_INFO& d = drives[p];
        const FakeDrive& f = hba->drives[p];
        // An empty or removed port gets an all-zero row, which also drops its attention mark.
        if (p >= hba->ports || f.sectors == 0 || !f.present) {
            std::memset(&d, 0, sizeof(d));
            continue;
        }
        // The attention mark is the one field carried over from the previous report; the memset
        // below would otherwise lose it on a rescan.
        uint32_t attention = d.NeedsAttention;
        std::memset(&d, 0, sizeof(d));
        d.NeedsAttention = attention;
        d.DeviceId = f.id;
        d.DriveCapacity = f.sectors;
        d.Port = p;
        d.Present = 1;
        d.Valid = 1;
        d.DriveState = KX_HW_DRIVE_ONLINE;
        d.DriveFlags = f.optical ? KX_HW_DRIVE_FLAG_OPTICAL : 0;
        d.PortRecord = &Fake(priv)->portNumbers[p];
        d.Is4K = f.sectorSize == 4096 ? 1 : 0;
        std::strncpy(d.Model, f.model.c_str(), sizeof(d.Model));
        std::strncpy(d.Serial, f.serial.c_str(), sizeof(d.Serial));
        std::memcpy(d.Firmware, "FW01    ", 8);
        std::memcpy(d.Transport, "ATA     ", 8);
        d.RotationRate = 7200;
        d.TrimFlags = 1;
        d.FormFactor = 3;
    }
}

// A request ends in one of three ways here: completed at once, parked in the port's start queue,
// or placed in flight.
void FakeStartIo(void* priv, void* port, KX_IOC* ioc)
{
    FakeHba* hba = HbaOf(priv);
    uint32_t p = PortOf(port);
    hba->started += 1;
    // These requests complete inside this call and take no slot, so Complete never sees them.
    if ((ioc->Flags & KX_IOC_FLAG_INJECT_UNREADABLE) != 0 || ioc->HwCommandKind == 3) {
        hba->firmwareIocs.push_back(ioc);
        ioc->Status = KX_STATUS_SUCCESS;
        ioc->Callback(ioc);
        return;
    }
    KX_HW_START_QUEUE* q = &Fake(priv)->header.StartQueue[p];
    // With two slots, the third request is parked. It comes back through KX_HW_CMN_DeviceIO when
    // Complete frees a slot.
    if (hba->inFlight[p].size() >= hba->slotsPerPort) {
        KX_HW_CMN_StartQueueInsert(q, ioc);
        return;
    }
    q->LastStarted = ioc;
    hba->inFlight[p].push_back(ioc);
    hba->startOrder.push_back({p, ioc});
}

void FakeProcessInterrupt(void* priv)
{
    HbaOf(priv)->processCalls += 1;
    HbaOf(priv)->interruptPending = false;
}

uint32_t FakeIsOurInterrupt(void* priv, uint32_t)
{
    FakeHba* hba = HbaOf(priv);
    hba->isOurCalls += 1;
    // A pending interrupt stays pending while masked, and is claimed again once interrupts are
    // enabled.
    return hba->interruptPending && !hba->masked ? 1 : 0;
}

void FakeAbortAll(void* priv, uint32_t status)
{
    FakeHba* hba = HbaOf(priv);
    for (auto& port : hba->inFlight) {
        std::vector<KX_IOC*> ending;
        // The list is emptied before the callbacks run, because a callback may start new I/O on
        // the same port and change the list. Parked requests are not touched here.
        ending.swap(port);
        for (KX_IOC* ioc : ending) {
            ioc->Status = status;
            ioc->Callback(ioc);
        }
    }
}

void FakeDisable(void* priv, int32_t port)
{
    FakeHba* hba = HbaOf(priv);
    hba->disables += 1;
    // A negative port means the whole controller; calls for a single port are only counted.
    if (port < 0) {
        hba->masked = true;
    }
}

void FakeEnable(void* priv, int32_t port)
{
    FakeHba* hba = HbaOf(priv);
    hba->enables += 1;
    if (port < 0) {
        hba->masked = false;
    }
}

uint32_t FakeAtaCommand(void* priv, void* port, uint32_t code, uint32_t, uint32_t, uint32_t,
                        uint32_t)
{
    FakeHba* hba = HbaOf(priv);
    uint32_t p = PortOf(port);
    hba->ataCommands.push_back({p, code, 0, 0, 0});
    // The answer depends on the port's capability word, so a test can make a command unsupported
    // by changing that word.
    return KX_HW_CMN_AtaFeatureCode(code, &hba->capability[p]) != 0 ? 1 : 0;
}

uint32_t FakeAtaDataCommand(void* priv, void* port, uint32_t command, uint32_t feature,
                            uint32_t count, uint32_t lbaLow, uint32_t, uint32_t)
{
    FakeHba* hba = HbaOf(priv);
    uint32_t p = PortOf(port);
    hba->ataCommands.push_back({p, command, feature, count, lbaLow});
    if (command == 0xB0 && feature == 0xD0) {
        // SMART data: attribute ids 1..30 with value bytes, byte 11 non-zero.
        std::memset(KX_HW_DriveCommandBuffer, 0, 512);
        // Entries are 12 bytes long and start at byte 2: the first has its id at byte 2 and 0xEE
        // at byte 13, the last at bytes 350 and 361, inside the 512 bytes cleared above.
        for (uint32_t a = 0; a < 30; ++a) {
            KX_HW_DriveCommandBuffer[2 + a * 12] = static_cast<uint8_t>(a + 1);
            KX_HW_DriveCommandBuffer[2 + a * 12 + 11] = 0xEE;
        }
    }
    return 1;
}

void FakeSetPortLeds(void* priv, void* port, const uint32_t* led, uint32_t subCode)
{
    FakeHba* hba = HbaOf(priv);
    // A null port is recorded as 0xFF, which no real port number here can equal.
    uint32_t p = port != nullptr ? PortOf(port) : 0xFF;
    hba->ledCalls.push_back({p, led[0], led[1], led[2], subCode});
}

void* FakeGetDeviceHandle(void* priv)
{
    return priv;
}

void FakeQueryInfo(void*, uint32_t, uint8_t* out)
{
    *out = 0;
}

void FakeReadIdentity(void* priv, void* record)
{
    std::snprintf(static_cast<char*>(record), 32, "FAKE%04X", HbaOf(priv)->device);
}

// Returns 0 on success and 1 on failure, the reverse of FakeInitialize. An identity of zero stands
// for a controller without a serial number.
uint32_t FakeReadSerialNumber(KX_HW_CommonCtrlInfo* c, uint8_t* out)
{
    for (auto& h : current->hbasForFake()) {
        if (&h->common == c) {
            if (h->identity == 0) {
                return 1;
            }
            // Copies six of the eight bytes. On a little-endian machine these are the low 48 bits,
            // so 0x111 gives 11 01 00 00 00 00.
            std::memcpy(out, &h->identity, 6);
            return 0;
        }
    }
    return 1;
}

// Hands out the address of the live word rather than a copy, so what the layer writes through it
// is visible to the test. An unknown selector gives null.
uint32_t* FakePortWord(void* priv, uint32_t port, uint32_t which)
{
    FakeHba* hba = HbaOf(priv);
    switch (which) {
    case KX_HW_PORT_WORD_STATE:
        return &hba->portState[port];
    case KX_HW_PORT_WORD_CAPABILITY:
        return &hba->capability[port];
    case KX_HW_PORT_WORD_CAPABILITY2:
        return &hba->capability2[port];
    case KX_HW_PORT_WORD_PORT_COUNT:
        return &hba->portCount;
    }
    return nullptr;
}

const uint8_t* FakeThresholds(void* priv, uint32_t port)
{
    return HbaOf(priv)->thresholds[port].data();
}

// Stamp recorded by each device timer call; a test sets it through SetTick to see at which tick a
// controller was served.
uint32_t tick = 0;

void FakeDeviceTimer(void* priv)
{
    HbaOf(priv)->timerTicks.push_back(tick);
}

void FakeSetStarted(void*, uint32_t) {}
void FakeFlashDone(void*, uint32_t) {}
void FakeReinitialize(void* priv)
{
    HbaOf(priv)->reinitializes += 1;
}

} // namespace

void SetTick(uint32_t t)
{
    tick = t;
}

FakePrivate* Fake(void* priv)
{
    return static_cast<FakePrivate*>(priv);
}

void RecordDone(KX_IOC* ioc)
{
    // The status is copied at completion time, so later reuse of the IOC cannot alter the record.
    current->done.push_back({ioc, ioc->Status});
}

void HwFixture::SetUp()
{
    current = this;
    machine = std::make_unique<sim::Machine>(1, 5);
    platform = std::make_unique<platform::Platform>(*machine, platform::Options{});
    kxtest::CoreFixtureOptions options;
    options.iocs = 64;
    // Each IOC extension must reach past the layer's own area, which begins at the same offset
    // that RegisterFamily puts in the table.
    options.extensionSize = kIocAreaOffset + sizeof(KX_HW_IOC_AREA);
    options.mallocBytes = 4 << 20;
    options.nvmeIocs = nvmeIocs;
    options.nvmeBuffers = nvmeBuffers;
    core = std::make_unique<kxtest::CoreFixture>(options);
    KX_InitDone = 1;
    KX_SataVendorId = 0x8086;
    RegisterFamily();
}

void HwFixture::TearDown()
{
    // IOCs taken by Io go back to the core before the check that it is quiet, and the layer is
    // reset while the core still exists. The objects are then destroyed in the reverse of their
    // creation order.
    for (KX_IOC* ioc : taken) {
        KX_FreeIoc(ioc);
    }
    taken.clear();
    core->ExpectQuiet();
    KX_HW_CMN_ResetLayer();
    core.reset();
    platform.reset();
    machine.reset();
    current = nullptr;
}

void HwFixture::RegisterFamily()
{
    KX_HW_CONTROLLER_FAMILY& f = KX_HW_FamilyTable[0];
    // Wipes the row first, so no hook or code from an earlier test stays behind.
    f = KX_HW_CONTROLLER_FAMILY{};
    f.FamilyCodes[0] = kFamilyCode;
    f.CodeList2[0] = 6;
    f.CodeList3[0] = 8;
    f.VendorMode = 5;
    f.ControllerMemorySize = 0x3000;
    // FakeInitialize clears this many bytes of the private area, so the size has to match the
    // structure.
    f.ControllerExtensionSize = sizeof(FakePrivate);
    f.TimerPeriod = 100000;
    f.IocAreaOffset = kIocAreaOffset;
    f.Initialize = FakeInitialize;
    f.ReportDrives = FakeReportDrives;
    f.StartIo = FakeStartIo;
    f.ProcessInterrupt = FakeProcessInterrupt;
    f.IsOurInterrupt = FakeIsOurInterrupt;
    f.AbortAll = FakeAbortAll;
    f.DisableInterrupts = FakeDisable;
    f.EnableInterrupts = FakeEnable;
    f.AtaCommand = FakeAtaCommand;
    f.DeviceTimer = FakeDeviceTimer;
    f.FlashAccessDone = FakeFlashDone;
    f.SetStarted = FakeSetStarted;
    f.Reinitialize = FakeReinitialize;
    f.ReadSerialNumber = FakeReadSerialNumber;
    f.AtaDataCommand = FakeAtaDataCommand;
    f.SetPortLeds = FakeSetPortLeds;
    f.GetDeviceHandle = FakeGetDeviceHandle;
    f.QueryInfo = FakeQueryInfo;
    f.ReadIdentity = FakeReadIdentity;
    f.PortWord = FakePortWord;
    f.SmartThresholds = FakeThresholds;
}

FakeHba& HwFixture::AddHba(uint16_t device, uint32_t slot, uint64_t identity, uint32_t drives)
{
    auto hba = std::make_unique<FakeHba>();
    hba->device = device;
    hba->slot = slot;
    hba->identity = identity;
    for (uint32_t p = 0; p < drives; ++p) {
        FakeDrive& d = hba->drives[p];
        // Device 0xA256 in slot 3 gives its first drive the id 0xA2560301. Adding one to the port
        // keeps the low byte from being zero on the first port.
        d.id = (static_cast<uint64_t>(device) << 16) | (slot << 8) | (p + 1);
        d.sectors = 4096;
        // Storage is sized from the sector size at this moment; a test that changes the sector
        // size afterwards must resize it as well.
        d.bytes.assign(d.sectors * d.sectorSize, 0);
        d.serial =
            "SN" + std::to_string(device) + "-" + std::to_string(slot) + "-" + std::to_string(p);
        hba->portState[p] = 3;
        hba->capability[p] = KX_HW_CAP_WRITE_CACHE | KX_HW_CAP_48BIT;
    }
    hbas.push_back(std::move(hba));
    // The controller lives on the heap, so the returned reference stays valid when more
    // controllers are added.
    return *hbas.back();
}

// Takes indexes into hbas in the order the bus would present them. The first one is marked
// primary, whichever controller it is.
void HwFixture::Discover(const std::vector<size_t>& order)
{
    for (size_t i : order) {
        FakeHba& h = *hbas[i];
        KX_HW_ADAPTER_DESC& a = h.desc;
        a = KX_HW_ADAPTER_DESC{};
        a.Common = &h.common;
        a.AdapterKind = KX_HW_ADAPTER_SATA;
        a.FamilyCode = kFamilyCode;
        a.SecondCode = 6;
        a.VendorId = h.vendor;
        a.DeviceId = h.device;
        a.SlotNumber = h.slot;
        a.MatchRow = KX_HW_NO_MATCH_ROW;
        a.Flags = i == order.front() ? KX_HW_ADAPTER_FLAG_PRIMARY : 0;
        KX_HW_CMN_DiscoverAdapter(&a);
    }
}

void HwFixture::DiscoverAll()
{
    std::vector<size_t> order;
    for (size_t i = 0; i < hbas.size(); ++i) {
        order.push_back(i);
    }
    Discover(order);
    FinalInit();
}

void HwFixture::FinalInit()
{
    // Static, so the 64 MiB block outlives each fixture; it is zeroed again on every call, and
    // both bounds must be set before final initialization.
    static std::vector<uint8_t> dma;
    dma.assign(64 << 20, 0);
    KX_ControllerDmaBase = reinterpret_cast<uintptr_t>(dma.data());
    KX_ControllerDmaEnd = KX_ControllerDmaBase + dma.size();
    KX_HW_CMN_FinalInitialization();
}

KX_IOC* HwFixture::Io(uint16_t dev, uint64_t lba, uint32_t sectors, uint32_t flags, uint8_t seed)
{
    KX_IOC* ioc = core->GetIoc();
    taken.push_back(ioc);
    std::vector<uint8_t>& data = buffers[ioc];
    // One spare sector of 512 bytes follows the requested data. The pattern wraps at 256: with
    // seed 0, byte 20 is 260, stored as 4.
    data.assign(static_cast<size_t>(sectors) * 512 + 512, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 13);
    }
    ioc->Device = dev;
    ioc->Route = 0;
    ioc->Lba = lba;
    ioc->SectorCount = sectors;
    ioc->Flags = flags;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Callback = RecordDone;
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_DATA;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(data.data());
    ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(data.size());
    ioc->pCurrentChunk = &ioc->Chunk;
    return ioc;
}

KX_IOC* HwFixture::Mgmt(const std::vector<uint8_t>& request, uint32_t flags, uint64_t lba)
{
    KX_IOC* ioc = Io(KX_IOC_DEVICE_MANAGEMENT, lba, 1, flags);
    std::vector<uint8_t>& data = buffers[ioc];
    // Replacing the contents can move the buffer and changes its size, so the address and length
    // that Io stored must be set again below. An empty request has no scatter entry at all.
    data = request;
    ioc->Chunk.EntryCount = request.empty() ? 0 : 1;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(data.data());
    ioc->Chunk.Entry[0].Length = static_cast<uint32_t>(data.size());
    return ioc;
}

void HwFixture::Complete(FakeHba& hba, uint32_t port, const std::vector<size_t>& which,
                         uint32_t status)
{
    std::vector<KX_IOC*>& flight = hba.inFlight[port];
    std::vector<KX_IOC*> ending;
    // Positions refer to the list as it stands on entry, so they are turned into pointers before
    // anything is erased. Otherwise asking for 0 and 1 would end the first and third requests. A
    // position past the end throws.
    for (size_t w : which) {
        ending.push_back(flight.at(w));
    }
    // All chosen requests leave the list before the first callback, so I/O started from a callback
    // finds the slots free.
    for (KX_IOC* ioc : ending) {
        flight.erase(std::find(flight.begin(), flight.end(), ioc));
    }
    KX_HW_START_QUEUE* q = &Fake(hba.priv)->header.StartQueue[port];
    for (KX_IOC* ioc : ending) {
        q->CompletionCount += 1;
        uint32_t s = status;
        // Data moves only for a successful completion, and a failed transfer replaces the
        // requested status.
        if (s == KX_STATUS_SUCCESS) {
            s = Transfer(hba.drives[port], ioc);
        }
        ioc->Status = s;
        ioc->Callback(ioc);
        // A freed slot takes the next parked IOC, which passes the dispatch checks again.
        if (KX_IOC* next = KX_HW_CMN_StartQueueNext(q)) {
            // Deferred, so that parked requests restart only after every callback of this batch
            // has run.
            KX_DeferIoc(next, KX_HW_CMN_DeviceIO);
        }
    }
    KX_RunDeferredIocs();
}

void HwFixture::CompleteAll(uint32_t status)
{
    // Repeats until a full pass finds nothing, because each completion may bring parked requests
    // into flight. Six requests on a port with two slots take three rounds of two.
    for (bool any = true; any;) {
        any = false;
        for (auto& h : hbas) {
            for (uint32_t p = 0; p < 16; ++p) {
                if (!h->inFlight[p].empty()) {
                    std::vector<size_t> all;
                    for (size_t i = 0; i < h->inFlight[p].size(); ++i) {
                        all.push_back(i);
                    }
                    Complete(*h, p, all, status);
                    any = true;
                }
            }
        }
    }
}

} // namespace hwtest
