// Fake platform record and doubles of the components the device model calls.

#include "devmodel_fixture.h"

#include <cstdarg>
#include <cstring>

#include "kx_event_log.h"
#include "kx_runtime.h"
#include "kx_summary.h"

// The doubles of the neighbouring components come with the core fixture.

namespace devmodel {

// Filled by the PostEvent double in posting order and emptied by SetUp, so a test sees only its
// own events.
std::vector<PostedEvent> Events;
// Holds the raw format strings passed to DebugPrint, one entry per call.
std::vector<std::string> Prints;

namespace {

// KX_OsServices points here during a test. SetUp zeroes it and then sets three callbacks and two
// values, so every other member reads as zero.
KX_OS_SERVICES services;
// The largest test allocation is a 256 x 64 device of a little more than 1 MiB.
constexpr uint64_t poolBytes = 8u << 20;
// Made of 64-bit words rather than bytes so that the pool base is aligned for the block headers
// stored in it.
std::vector<uint64_t> poolMemory(poolBytes / 8);
// Pool blocks held by ExhaustPoolExcept. LiveAllocations subtracts their number, so an entry must
// stay allocated for as long as it is listed.
std::vector<void*> fillers;

void ZeroMemory(void* address, uint16_t, uint32_t length)
{
    std::memset(address, 0, length);
}

uint32_t DebugPrint(const char* format, ...)
{
    // The arguments are not expanded, so a test can match only the literal text of a format: "disk
    // %d" is found, "disk 3" is not.
    Prints.emplace_back(format);
    return 0;
}

void PostEvent(uint16_t code, uint32_t* arguments)
{
    PostedEvent event{code, {}};
    // Copies the full size of Args whatever the event code, so the caller's array must be at least
    // that long.
    std::memcpy(event.Args, arguments, sizeof(event.Args));
    Events.push_back(event);
}

void FreeDiskList(KX_CORE_PHYSICAL_DEVICE* list)
{
    while (list != nullptr) {
        // Next is read before the delete, as the record is gone afterwards.
        KX_CORE_PHYSICAL_DEVICE* next = list->Next;
        delete list;
        list = next;
    }
}

} // namespace

// Walks the block headers from the pool base and counts those not marked free, so it needs an
// initialised pool with an intact header chain.
size_t LiveAllocations()
{
    size_t live = 0;
    for (const KX_POOL_BLOCK_HEADER* block =
             reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(KX_MallocPool.pBase);
         block != nullptr; block = block->pNext) {
        live += block->Free == 0;
    }
    return live - fillers.size();
}

void ExhaustPoolExcept(uint32_t holeBytes)
{
    // The hole is taken before the fillers so that they cannot use its space, and given back only
    // after the pool is full.
    void* hole = holeBytes != 0 ? KX_MALLOC(holeBytes) : nullptr;
    // Sizes halve from 4 MiB down to 1 byte, and each is requested until it fails. Large blocks
    // take most of the space in a few calls and the small ones close the remaining gaps.
    for (uint32_t size = 1u << 22; size != 0; size >>= 1) {
        while (void* block = KX_MALLOC(size)) {
            fillers.push_back(block);
        }
    }
    if (hole != nullptr) {
        KX_FREE(hole);
    }
}

void LiftPoolExhaustion()
{
    for (void* block : fillers) {
        KX_FREE(block);
    }
    // Without this a second call, such as the one in TearDown, would free the blocks again, and
    // LiveAllocations would subtract blocks that no longer exist.
    fillers.clear();
}

bool PrintedContaining(const std::string& text)
{
    for (const std::string& line : Prints) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

KX_CORE_LOGICAL_DEVICE* MakeDevice(uint32_t level, uint32_t spans, uint32_t members,
                                   uint64_t firstDisk, uint64_t extentStart, uint64_t extentSectors,
                                   bool is4K)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(spans, members, 1, 0);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) {
        return nullptr;
    }
    device->base_type = level;
    device->State = KX_LD_STATE_NORMAL;
    device->ElementCount = spans * members;
    device->SectorIs4K = is4K ? 1 : 0;
    // Both values come to 10 MiB: 20480 sectors of 512 bytes or 2560 of 4096. extentSectors must
    // be larger, or the unsigned subtraction below wraps.
    const uint64_t head = is4K ? 2560 : 20480;
    uint64_t dataPerElement = extentSectors - head;
    for (uint32_t span = 0; span < spans; ++span) {
        for (uint32_t column = 0; column < members; ++column) {
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            // Disks are numbered span by span: with firstDisk 100 and 3 members, span 1 column 2
            // gets 100 + 3 + 2 = 105. The handle keeps only the low 16 bits of this number.
            const uint64_t disk = firstDisk + span * members + column;
            element->Disk.DeviceID = disk;
            element->Disk.DeviceHandle.Internal = static_cast<uint16_t>(disk);
            element->Disk.DeviceHandle.Route = 1;
            element->ExtentStart = extentStart;
            element->ExtentSectors = extentSectors;
            element->DataStart = extentStart + head;
            element->DataSectors = dataPerElement;
        }
    }
    KX_SetRaidClass(device);
    // A volume counts one data element per span. Capacity is worked out once, so a later change to
    // an element's DataSectors does not reach it.
    const uint64_t columns = level == KX_LEVEL_VOLUME ? spans : KX_DataMembers(device);
    device->Capacity = columns * dataPerElement;
    return device;
}

void Install(KX_CORE_LOGICAL_DEVICE* device, uint32_t handle)
{
    device->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    // An ID the test has already set is kept; otherwise handle 3 gives 0xA003.
    if (device->Id.DeviceID == 0) {
        device->Id.DeviceID = 0xA000 + handle;
    }
    KX_LogicalDevices[handle] = device;
}

KX_CORE_PHYSICAL_DEVICE* AddDisk(uint64_t deviceId, uint16_t internal, uint16_t route,
                                 uint64_t capacity, bool is4K)
{
    KX_CORE_PHYSICAL_DEVICE* disk = new KX_CORE_PHYSICAL_DEVICE{};
    disk->Id.DeviceID = deviceId;
    disk->Id.DeviceHandle.Internal = internal;
    disk->Id.DeviceHandle.Route = route;
    disk->Type = KX_PD_TYPE_INITIALIZE;
    disk->State = KX_PD_STATE_ONLINE;
    disk->Capacity = capacity;
    disk->Is4K = is4K ? 1 : 0;
    disk->ControllerDigit = '1';
    disk->PortDigit = static_cast<char>('0' + internal % 10);
    // Append, keeping report order.
    KX_CORE_PHYSICAL_DEVICE** tail = &KX_PhysicalDevices;
    while (*tail != nullptr) {
        tail = &(*tail)->Next;
    }
    *tail = disk;
    ++KX_PhysicalDeviceCount;
    return disk;
}

// Unlike AddDisk, this leaves the state and capacity zero and does not touch
// KX_PhysicalDeviceCount.
KX_CORE_PHYSICAL_DEVICE* DeviceModelTest::SavedDisk(uint64_t deviceId, uint16_t internal,
                                                    uint16_t route)
{
    KX_CORE_PHYSICAL_DEVICE* disk = new KX_CORE_PHYSICAL_DEVICE{};
    disk->Id.DeviceID = deviceId;
    disk->Id.DeviceHandle.Internal = internal;
    disk->Id.DeviceHandle.Route = route;
    disk->Type = KX_PD_TYPE_INITIALIZE;
    KX_CORE_PHYSICAL_DEVICE** tail = &KX_SavedDiskRecords;
    while (*tail != nullptr) {
        tail = &(*tail)->Next;
    }
    *tail = disk;
    return disk;
}

void DeviceModelTest::SetUp()
{
    kxtest::ResetServiceDoubles();
    kxtest::ResetAdminDoubles();
    kxtest::ResetDeviceDoubles();
    std::memset(&services, 0, sizeof(services));
    services.ZeroMemory = ZeroMemory;
    services.DebugPrint = DebugPrint;
    services.PostEvent = PostEvent;
    services.GlobalMemoryId = KX_MEMORY_ID_GLOBAL;
    services.DeviceChangeMode = 5;
    KX_OsServices = &services;
    std::memset(KX_LogicalDevices, 0, sizeof(KX_LogicalDevices));
    std::memset(KX_PacketLogicalDevices, 0, sizeof(KX_PacketLogicalDevices));
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    KX_RescanPhysicalDevices = nullptr;
    KX_RescanPhysicalDeviceCount = 0;
    KX_SavedDiskRecords = nullptr;
    KX_GlobalSpareCount = 0;
    KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;
    KX_InitDone = 0;
    KX_ScanLogicalDeviceCursor = 0;
    KX_RedundantLogicalDeviceCursor = 0;
    KX_EventRingCount = 0;
    Events.clear();
    Prints.clear();
    // The entries are dropped without being freed because the pool is rebuilt below. This must
    // precede the LiveAllocations call, which subtracts their number.
    fillers.clear();
    // The pool hands memory out uncleared: make stale bytes visible.
    std::memset(poolMemory.data(), 0xA5, poolBytes);
    // Must follow the fill, which would otherwise overwrite the block headers that live inside
    // this memory.
    KX_PoolInit(&KX_MallocPool, poolMemory.data(), poolBytes);
    allocationsAtStart_ = LiveAllocations();
}

void DeviceModelTest::TearDown()
{
    // Comes first so that the fillers are back in the pool before the leak count is taken.
    LiftPoolExhaustion();
    if (KX_OsServices != nullptr) {
        KX_FreeLogicalDeviceSummaries();
    }
    // Free every table device once, with the partners nothing else holds.
    std::set<KX_CORE_LOGICAL_DEVICE*> devices;
    for (KX_CORE_LOGICAL_DEVICE* device : KX_LogicalDevices) {
        if (device != nullptr) {
            devices.insert(device);
            // The set removes duplicates: two table devices that are each other's Partner are
            // still freed once each. Links are followed one step from a table device, and all are
            // read before the first free.
            for (KX_CORE_LOGICAL_DEVICE* linked :
                 {device->Partner, device->CopyPartner, device->HeldDevice}) {
                if (linked != nullptr) {
                    devices.insert(linked);
                }
            }
        }
    }
    std::memset(KX_LogicalDevices, 0, sizeof(KX_LogicalDevices));
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_FREE(device);
    }
    FreeDiskList(KX_PhysicalDevices);
    FreeDiskList(KX_RescanPhysicalDevices);
    FreeDiskList(KX_SavedDiskRecords);
    KX_PhysicalDevices = nullptr;
    KX_RescanPhysicalDevices = nullptr;
    KX_SavedDiskRecords = nullptr;
    // A device that a test took out of the table, or never installed, is not freed above, so the
    // test must free it or this count differs.
    EXPECT_EQ(LiveAllocations(), allocationsAtStart_) << "core memory leaked by the test";
    EXPECT_FALSE(PrintedContaining("is no block in use")) << "a block was freed twice";
}

} // namespace devmodel
