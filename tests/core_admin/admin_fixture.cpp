#include "admin_fixture.h"

#include <cstring>

#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_io_services.h"
#include "kx_summary.h"
#include "kx_task_services.h"

namespace admin {

using discovery::BuildReport;
using discovery::WriteMember;

void AdminTest::SetUp()
{
    UseBuses(1);
    fx.services.ConfigWritesEnabled = 1;
    // The tasks the machines start write their task-log sectors at the extents' start.
    fx.absorbBeyondDisk = true;
    // The Check and Create drivers compare and XOR through the platform's list services.
    fx.services.XorList = KX_OsXorList;
    fx.services.CompareList = KX_OsCompareList;
    KX_MemoryRegion[KX_MEMCID_LOGGING] = {
        KX_MEMORY_KIND_DATA, uint32_t(kTaskLogs * sizeof(KX_TASK_LOG)),
        reinterpret_cast<uint64_t>(taskLogRegion_.data()), KX_MEMORY_ID_DATA};
    KX_LOG_REGION_DESCRIPTOR regionB{};
    regionB.Address = reinterpret_cast<uint64_t>(taskLogRegion_.data());
    regionB.Count = kTaskLogs;
    regionB.EntrySize = sizeof(KX_TASK_LOG);
    regionB.Bytes = kTaskLogs * sizeof(KX_TASK_LOG);
    // As start-up builds it: over the log area's own descriptor, which the reset command and a
    // rescan walk again.
    KX_LogAreaHeader.TaskLog = regionB;
    KX_TaskLogStackPtr = taskLogStack_.data();
    KX_InitTaskLogStack(&KX_LogAreaHeader.TaskLog);
}

void AdminTest::TearDown()
{
    KX_GlobalSpareCount = 0;
    KX_TaskShutdownActive = 0;
    // The task targets belong to the task engine, which is not there to free them.
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr && device->Partner != nullptr) {
            KX_CORE_LOGICAL_DEVICE* partner = device->Partner;
            KX_FreeLogicalBitmap(partner);
            KX_FreeLogicalTransformStruct(partner);
            device->Partner = nullptr;
            KX_FreeLogicalDevice(partner);
        }
    }
    ExpectClean();
    KX_TaskLogStackPtr = nullptr;
    KX_LogAreaHeader.TaskLog = KX_LOG_REGION_DESCRIPTOR{};
}

void AdminTest::Member(uint16_t device, uint64_t id, bool is4K, uint64_t capacity)
{
    if (capacity == 0) {
        capacity = is4K ? kDiskSectors4K : kDiskSectors512;
    }
    table.push_back({.device = device,
                     .capacity = capacity,
                     .is4K = is4K,
                     .port = static_cast<char>('0' + device % 10)});
    WriteMember(Disk(device, is4K), {.diskId = id});
}

void AdminTest::Boot()
{
    buses[0].report = BuildReport(table);
    ASSERT_EQ(Run(KX_ConfigInit), KX_STATUS_SUCCESS);
}

KX_MGMT_DEVICE_ID AdminTest::WireId(uint64_t id)
{
    KX_MGMT_DEVICE_ID wire{};
    const KX_CORE_PHYSICAL_DEVICE* disk = ById(id);
    wire.DeviceID = id;
    if (disk != nullptr) {
        wire.DeviceHandle = disk->Id.DeviceHandle;
    }
    return wire;
}

namespace {

void PutHeader(std::vector<uint8_t>& bytes, int32_t command)
{
    bytes.assign(32, 0);
    KX_StoreLe32(bytes.data(), static_cast<uint32_t>(command));
    const uint64_t any = 0xFFFFFFFF;
    std::memcpy(bytes.data() + 8, &any, 8);
    KX_StoreLe32(bytes.data() + 24, 2);
    KX_StoreLe32(bytes.data() + 28, 1);
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

} // namespace

std::vector<uint8_t> AdminTest::CreatePacket(const CreateSpec& spec)
{
    std::vector<uint8_t> bytes;
    PutHeader(bytes, 2);
    KX_CREATE_DEVICE_PACKET packet{};
    packet.base_type = spec.level;
    packet.MemberCount = spec.memberCountOverride != UINT32_MAX
                             ? spec.memberCountOverride
                             : static_cast<uint32_t>(spec.disks.size());
    packet.SpareCount = static_cast<uint32_t>(spec.spares.size());
    packet.OptionWord = spec.option;
    packet.CreateFlags = spec.flags;
    packet.SizeMiB = spec.sizeMiB;
    packet.RequestedId = spec.requestedId;
    packet.first_count = spec.spans;
    packet.second_count = spec.members;
    packet.ProtectLevel = spec.protect;
    packet.Priority = 50;
    std::memcpy(packet.Label, "array", 5);
    for (size_t i = 0; i < spec.spares.size() && i < KX_CREATE_PACKET_SPARES; ++i) {
        packet.Spares[i] = WireId(spec.spares[i]);
    }
    Append(bytes, packet);
    for (uint64_t id : spec.disks) {
        Append(bytes, WireId(id));
    }
    return bytes;
}

std::vector<uint8_t> AdminTest::DeletePacket(const std::vector<KX_CORE_LOGICAL_DEVICE*>& devices)
{
    std::vector<uint8_t> bytes;
    PutHeader(bytes, 3);
    KX_DELETE_DEVICE_PACKET packet{0, static_cast<uint32_t>(devices.size())};
    Append(bytes, packet);
    for (const KX_CORE_LOGICAL_DEVICE* device : devices) {
        KX_MGMT_DEVICE_ID wire{};
        wire.DeviceID = device->Id.DeviceID;
        wire.DeviceHandle = device->Id.DeviceHandle;
        Append(bytes, wire);
    }
    return bytes;
}

uint32_t AdminTest::RunCommand(void (*machine)(KX_IOC*), std::vector<uint8_t>& command,
                               uint32_t received, void* queryReply, uint32_t queryBytes)
{
    KX_IOC* ioc = fx.GetIoc();
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(command.data());
    ioc->Chunk.Entry[0].Length =
        received != UINT32_MAX ? received : static_cast<uint32_t>(command.size());
    ioc->pRawResult = queryReply;
    ioc->RawResultLength = queryBytes;
    return Run(machine, ioc);
}

uint32_t AdminTest::Create(const CreateSpec& spec, KX_CORE_LOGICAL_DEVICE** created)
{
    std::vector<bool> before(KX_LOGICAL_DEVICE_SLOTS);
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        before[handle] = KX_LogicalDevices[handle] != nullptr;
    }
    std::vector<uint8_t> command = CreatePacket(spec);
    const uint32_t status = RunCommand(KX_CreateDevice, command);
    if (created != nullptr) {
        *created = nullptr;
        for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
            if (!before[handle] && KX_LogicalDevices[handle] != nullptr) {
                *created = KX_LogicalDevices[handle];
            }
        }
    }
    return status;
}

} // namespace admin
