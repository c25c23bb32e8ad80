/*
 * Backs the task-log tests with two mirror devices whose start routine copies to and from one
 * in-memory sector, and with a log region held in a byte vector. A test sets up a running task,
 * writes its memory log and then its disk log, drops the device's state while both copies stay,
 * and lets the restart choose between them. State machines run one at a time: the block's callback
 * leaves its pointer in a file-level variable, which is checked once the core has drained. The
 * devices reach the sector through a global pointer, set for the lifetime of one fixture.
 */
#include "task_log_fixture.h"

#include "kx_runtime_services.h"

namespace tasklog_test {

SectorStore* sectorStore;

void SectorStartIo(KX_IOC* ioc)
{
    SectorStore& s = *sectorStore;
    uint8_t* buffer =
        reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ioc->Chunk.Entry[0].Address));
    // The address is only recorded, never used to pick data: every request, whatever its LBA,
    // reaches the same sector.
    s.lastLba = ioc->Lba;
    s.lastFlags3 = ioc->Flags3;
    if ((ioc->Flags & KX_IOC_FLAG_WRITE) != 0) {
        // The copy length is the store's 512 bytes, not the entry's length, so the caller's buffer
        // must hold at least that much.
        std::memcpy(s.bytes.data(), buffer, s.bytes.size());
        s.writes += 1;
    } else {
        std::memcpy(buffer, s.bytes.data(), s.bytes.size());
        s.reads += 1;
    }
    ioc->Status = KX_STATUS_SUCCESS;
    KX_ScheduleCallback(ioc);
}

namespace {

KX_CORE_LOGICAL_DEVICE* NewDevice(uint64_t id, uint16_t handle, uint64_t capacity)
{
    KX_CORE_LOGICAL_DEVICE* d = KX_AllocLogicalDevice(1, 2, 1, 0);
    d->State = KX_LD_STATE_NORMAL;
    d->base_type = KX_LEVEL_MIRROR;
    d->first_count = 1;
    d->second_count = 2;
    d->ElementCount = 2;
    d->Id.DeviceID = id;
    d->Id.DeviceHandle = {handle, 0};
    d->Capacity = capacity;
    KX_SetRaidClass(d);
    return d;
}

KX_IOC* ranIoc;

void RecordDone(KX_IOC* ioc)
{
    ranIoc = ioc;
}

} // namespace

TaskLogTest::TaskLogTest() : fx({.iocs = 16, .buffers = 8})
{
    // A start routine receives nothing but the block, so the store has to be reachable through a
    // global.
    sectorStore = &sector;
    kxtest::ResetAdminDoubles();
    KX_MemoryRegion[KX_MEMCID_LOGGING] = {KX_MEMORY_KIND_DATA, uint32_t(region.size()),
                                          reinterpret_cast<uint64_t>(region.data()),
                                          KX_MEMORY_ID_DATA};
    OpenRegion();
    device = NewDevice(0xD5D5, kHandle, kCapacity);
    partner = NewDevice(0xE6E6, 0, kPartnerCapacity);
    device->Partner = partner;
    device->StartIo = SectorStartIo;
    partner->StartIo = SectorStartIo;
    KX_LogicalDevices[kHandle] = device;
    transform = std::make_unique<KX_TRANSFORM_STRUCT>();
}

TaskLogTest::~TaskLogTest()
{
    // The table slot is emptied before the device is freed, so it never holds a dangling pointer.
    KX_LogicalDevices[kHandle] = nullptr;
    device->TransformStruct = nullptr;
    KX_FREE(device);
    KX_FREE(partner);
    if (KX_TaskLogStackPtr != nullptr) {
        KX_FREE(KX_TaskLogStackPtr);
        KX_TaskLogStackPtr = nullptr;
    }
    sectorStore = nullptr;
    kxtest::ResetAdminDoubles();
}

void TaskLogTest::OpenRegion()
{
    // Only the pointer array is replaced here; the region's bytes stay, which lets a second call
    // rebuild the stack from earlier records.
    if (KX_TaskLogStackPtr != nullptr) {
        KX_FREE(KX_TaskLogStackPtr);
    }
    descriptor = {};
    descriptor.Address = reinterpret_cast<uint64_t>(region.data());
    descriptor.Count = kEntries;
    descriptor.EntrySize = sizeof(KX_TASK_LOG);
    descriptor.Bytes = uint32_t(region.size());
    KX_LogAreaHeader.TaskLog = descriptor;
    KX_TaskLogStackPtr = static_cast<KX_TASK_LOG**>(KX_MALLOC(kEntries * sizeof(void*)));
    KX_InitTaskLogStack(&descriptor);
}

void TaskLogTest::Crash()
{
    // The task kind and partner are left set, so the restart still finds a task to resume.
    device->TaskLog = nullptr;
    device->TaskControl = 0;
    device->TaskPosition = 0;
    device->ProtectFirstSector = 0;
    device->ProtectSectorCount = 0;
    device->TransformStruct = nullptr;
    OpenRegion();
}

void TaskLogTest::RunningTask(uint64_t position, uint64_t regionStart, uint32_t regionSectors)
{
    device->TaskKind = KX_TASK_TRANSFORM;
    device->SavedTaskKind = KX_TASK_TRANSFORM;
    device->TransformFlags = 0x41 | 0x200;
    device->TaskControl = KX_TASK_CONTROL_REGION_STATE_B;
    *transform = KX_TRANSFORM_STRUCT{};
    transform->Position = position;
    transform->NextRegionStart = regionStart;
    transform->NextRegionSectors = regionSectors;
    transform->ChunkSectors = 128;
    transform->CurrentStripe = 3;
    transform->StripePeriodA = 7;
    transform->StripePeriodB = 9;
    transform->TotalSectors = kPartnerCapacity;
    transform->ProtectRegionStart = regionStart;
    device->TransformStruct = transform.get();
    // A repeated call reuses the entry the device holds instead of taking another of the 64.
    if (device->TaskLog == nullptr) {
        device->TaskLog = KX_GetTaskLog();
    }
}

void TaskLogTest::WriteLogs()
{
    ASSERT_EQ(Run(KX_TransformMemoryLogNextRegion, DeviceIoc()), KX_STATUS_SUCCESS);
    // The disk writer builds the sector in the task block's own buffer.
    KX_IOC* task = DeviceIoc();
    // The 0xCC fill makes bytes the writer fails to set visible in the stored sector. The vector
    // can be local because Run drains before returning.
    std::vector<uint8_t> buffer(4096, 0xCC);
    task->Chunk.EntryCount = 1;
    task->Chunk.Kind = 0;
    task->Chunk.MemoryId = KX_MEMORY_ID_DATA;
    task->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer.data());
    task->Chunk.Entry[0].Length = uint32_t(buffer.size());
    ASSERT_EQ(Run(KX_TransformDiskLogNextRegion, task), KX_STATUS_SUCCESS);
}

KX_IOC* TaskLogTest::DeviceIoc()
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Device = kHandle;
    ioc->DeviceKey = {kHandle, 0};
    return ioc;
}

uint32_t TaskLogTest::Run(void (*machine)(KX_IOC*), KX_IOC* ioc)
{
    // Cleared first, so a block recorded by an earlier run cannot pass for this one.
    ranIoc = nullptr;
    ioc->Callback = RecordDone;
    machine(ioc);
    fx.Drain();
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(ranIoc, ioc) << "the machine did not continue its caller";
    // Read before the block goes back to the pool.
    const uint32_t status = ioc->Status;
    KX_FreeIoc(ioc);
    return status;
}

KX_TASK_LOG TaskLogTest::DiskRecord() const
{
    KX_PACKED_TASK_LOG packed;
    std::memcpy(&packed, sector.bytes.data(), sizeof(packed));
    KX_TASK_LOG r;
    KX_ConvertTaskLogFromDisk(&r, &packed);
    return r;
}

} // namespace tasklog_test
