// Bus scan and the exchanges with each bus's controller layer over the management channel:
// the device report (a full-form configuration packet) becomes the physical-device list and
// the controller and auxiliary tables; the drive states are refreshed before a management
// reply; one read or write command is carried to a bus for the management machines.
#include <cstring>

#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_devmodel_neighbours.h"
#include "kx_init.h"
#include "kx_physical_device.h"
#include "kx_physical_device_fill.h"
#include "kx_runtime.h"

// Runs two kinds of asynchronous exchange with the storage buses, both started through
// KX_ChannelIo. A scan or state refresh hangs a KX_SCAN_RECORD on the request, sends one round to
// all buses with KX_ScanSend, and continues in KX_ScanNext, which picks the next round from the
// request's state until KX_ScanParse reads the replies. A single command uses a
// KX_DEVICE_INFO_RECORD and one child instead. Both rely on the bus's channel id in BusValue,
// which goes into the command packet and is the sector number of the answer read. Both finish by
// restoring the caller's state and callback.
KX_CONFIG_CONTROLLER_RECORD KX_ControllerRecords[KX_CONFIG_MAX_CONTROLLER_RECORDS];
KX_CONFIG_AUX_RECORD KX_AuxRecords[KX_CONFIG_MAX_AUX_RECORDS];
uint32_t KX_ControllerRecordCount;
uint32_t KX_AuxRecordCount;

namespace {

constexpr uint32_t KX_SCAN_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_SCAN_STATE_STORE_READ = 4; // state refresh: command 1 sent
constexpr uint32_t KX_SCAN_STATE_RESCAN_SENT = 9;
constexpr uint32_t KX_SCAN_STATE_CHANNEL_KNOWN = 10;
constexpr uint32_t KX_SCAN_STATE_ANSWER_READ = 13;
constexpr uint32_t KX_SCAN_STATE_REGROW = 93;
constexpr uint32_t KX_SCAN_STATE_PARSE = 14;
constexpr uint32_t KX_SCAN_STATE_END = 242;
constexpr uint32_t KX_STATE_REFRESH_END = 296;
constexpr uint32_t KX_DEVICE_INFO_WRITTEN = 270;
constexpr uint32_t KX_DEVICE_INFO_READ = 271;
constexpr uint32_t KX_DEVICE_INFO_TASK_WRITTEN = 250;
// Simple I/O is entered in this state with ReturnState set.
constexpr uint32_t KX_SIMPLE_IO_ENTRY_STATE = 1;

constexpr uint32_t KX_PACKET_API_MAJOR = 2;
constexpr uint32_t KX_PACKET_API_MINOR = 1;
constexpr uint32_t KX_PACKET_READ_COMMAND_OFFSET = 32;
// A controller layer that keeps asking for more room is refused after this many regrowths.
constexpr uint32_t KX_SCAN_MAX_REGROWTHS = 4;
// Records a scan keeps: more than any machine carries; the rest of a report is refused.
constexpr uint32_t KX_SCAN_MAX_RECORDS = 256;
// Reasons of KX_EVENT_BUS_REPORT_REFUSED.
constexpr uint32_t KX_REPORT_TOO_LARGE = 1;
constexpr uint32_t KX_REPORT_TOO_MANY_RECORDS = 2;
constexpr uint32_t KX_REPORT_BAD_ROUTE = 3;

enum KX_SCAN_MODE {
    KX_SCAN_MODE_SCAN,
    KX_SCAN_MODE_REFRESH,
};

// Working data of one scan or refresh, owned by the request until KX_ScanEnd frees it. The arrays
// are indexed by the 0-based bus number and the first BusCount entries are used. KX_ScanEnd looks
// at all slots, so the unfilled ones must read as null.
struct KX_SCAN_RECORD {
    KX_SCAN_MODE Mode;
    uint32_t BusCount;
    // Counts repeated rounds, not buses: two buses that grow in the same round add one.
    uint32_t Regrowths;
    void* PreviousRecord;
    KX_IOC* Children[KX_OS_BUS_SLOTS];
    uint8_t* Reply[KX_OS_BUS_SLOTS];
    // Current size of the Reply buffer. It is both the length of the answer read and the outer
    // limit for parsing, so it must change together with the buffer.
    uint32_t ReplyBytes[KX_OS_BUS_SLOTS];
    uint32_t Refused[KX_OS_BUS_SLOTS]; // the bus's report is not parsed
};

KX_SCAN_RECORD* KX_ScanRecordOf(KX_IOC* ioc)
{
    return static_cast<KX_SCAN_RECORD*>(ioc->pOperationRecord);
}

// Bus index 0 becomes route 1, which leaves 0 free to mean that no bus is named. KX_BusOfRoute
// does the reverse.
uint16_t KX_BusRoute(uint32_t bus)
{
    return static_cast<uint16_t>(bus + 1);
}

// Gives up one bus's report without ending the exchange for the others. The bus still takes part
// in later rounds, but KX_ScanRegrow and KX_ScanParse pass over it. The trace and the event number
// the bus from 1, as the routes do.
void KX_RefuseReport(KX_SCAN_RECORD* record, uint32_t bus, uint32_t reason)
{
    record->Refused[bus] = 1;
    KX_Trace("KX_ScanBus: report of bus %d refused, reason %d\n", bus + 1, reason);
    KX_PostEvent(KX_OsServices->AlarmState, KX_EVENT_BUS_REPORT_REFUSED, bus + 1, reason, 0, 0, 0,
                 0, 0, 0);
}

// One management transfer of the child to its bus: the whole buffer in one bus I/O (the
// sector number is a channel key, so the transfer must never be split).
void KX_ChannelIo(KX_IOC* parent, KX_IOC* child, uint32_t bus, uint32_t flags, uint64_t sector,
                  uint8_t* buffer, uint32_t bytes, KX_IOC_CALLBACK done)
{
    const bool is4K = (parent->Flags & KX_IOC_FLAG_4K) != 0;
    child->pParent = parent;
    child->Device = KX_IOC_DEVICE_MANAGEMENT;
    child->Route = KX_BusRoute(bus);
    child->Flags = flags | (is4K ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = KX_IOC_FLAG3_CORE_MEMORY;
    child->Lba = sector;
    // The count follows the parent's sector form: a 16384-byte packet is 32 sectors of 512 bytes
    // or 4 of 4096. The byte count must therefore be a multiple of the sector size in use.
    child->SectorCount = bytes / (is4K ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512);
    child->Status = KX_STATUS_SUCCESS;
    // A single entry describes the whole buffer, so it must be contiguous and stay allocated until
    // the callback has run.
    child->Chunk.EntryCount = 1;
    child->Chunk.Kind = 0;
    child->Chunk.MemoryId = static_cast<uint16_t>(KX_CpuMemoryId);
    child->Chunk.pNext = nullptr;
    child->Chunk.Entry[0].Address = reinterpret_cast<uint64_t>(buffer);
    child->Chunk.Entry[0].Length = bytes;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Callback = done;
    // The parent's state is copied here, so a caller has to set it before starting the child.
    child->ReturnState = parent->State;
    child->State = KX_SIMPLE_IO_ENTRY_STATE;
    KX_SimpleIO(child);
}

// A command packet in the first 16 KiB of the bus's reply buffer.
void KX_BuildCommand(uint8_t* buffer, uint32_t command, uint32_t channel, uint32_t readCode)
{
    // The whole packet is cleared first, so the fields not stored below go out as zero and nothing
    // of an earlier reply left in the same buffer is sent.
    std::memset(buffer, 0, KX_BUS_PACKET_BYTES);
    KX_StoreLe32(buffer + 0, command);
    KX_StoreLe32(buffer + 4, channel);
    KX_StoreLe32(buffer + 24, KX_PACKET_API_MAJOR);
    KX_StoreLe32(buffer + 28, KX_PACKET_API_MINOR);
    KX_StoreLe32(buffer + KX_PACKET_READ_COMMAND_OFFSET, readCode);
}

void KX_ScanNext(KX_IOC* ioc);

// What one round of the exchange sends to every bus.
enum KX_SCAN_SEND {
    KX_SCAN_SEND_CHANNEL_REQUEST, // start-up: sector 0 answers with a fresh channel id
    KX_SCAN_SEND_RESCAN,          // command 16: the controller layer rescans its ports
    KX_SCAN_SEND_STORE_READ,      // command 1: the device report's read is stored
    KX_SCAN_SEND_READ_ANSWER,     // the stored read runs at sector = channel id
};

// Gives the state in which KX_ScanNext will find the request once the round is answered. A channel
// request and a rescan share a state because the same round, the stored read, follows both.
uint32_t KX_ScanWaitState(KX_SCAN_SEND what)
{
    switch (what) {
    case KX_SCAN_SEND_CHANNEL_REQUEST:
    case KX_SCAN_SEND_RESCAN:
        return KX_SCAN_STATE_CHANNEL_KNOWN;
    case KX_SCAN_SEND_STORE_READ:
        return KX_SCAN_STATE_ANSWER_READ;
    case KX_SCAN_SEND_READ_ANSWER:
        return KX_SCAN_STATE_REGROW;
    }
    return KX_SCAN_STATE_REGROW;
}

// Starts one round on all buses, one child per bus, including buses whose report was refused or
// whose last transfer failed. The state and callback are set before the first child starts,
// because KX_ScanNext chooses the next step by the state alone.
void KX_ScanSend(KX_IOC* ioc, KX_SCAN_SEND what)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    ioc->State = KX_ScanWaitState(what);
    ioc->Callback = KX_ScanNext;
    KX_FanOutBegin(ioc);
    for (uint32_t bus = 0; bus < record->BusCount; ++bus) {
        KX_IOC* child = record->Children[bus];
        uint8_t* buffer = record->Reply[bus];
        const uint32_t channel = KX_OsServices->BusValue[bus];
        switch (what) {
        case KX_SCAN_SEND_CHANNEL_REQUEST:
            std::memset(buffer, 0, KX_BUS_PACKET_BYTES);
            KX_ChannelIo(ioc, child, bus, KX_IOC_FLAG_READ, 0, buffer, KX_BUS_PACKET_BYTES,
                         KX_ChildDone);
            break;
        case KX_SCAN_SEND_RESCAN:
            KX_BuildCommand(buffer, KX_CMD_RESCAN, channel, 0);
            KX_ChannelIo(ioc, child, bus, KX_IOC_FLAG_WRITE, 0, buffer, KX_BUS_PACKET_BYTES,
                         KX_ChildDone);
            break;
        case KX_SCAN_SEND_STORE_READ:
            KX_BuildCommand(buffer, KX_CMD_WRITE_PART_OF_READ, channel, KX_CMD_GET_CONFIG_INFO);
            KX_ChannelIo(ioc, child, bus, KX_IOC_FLAG_WRITE, 0, buffer, KX_BUS_PACKET_BYTES,
                         KX_ChildDone);
            break;
        case KX_SCAN_SEND_READ_ANSWER:
            // The command built in the previous round lies in this buffer, and a regrown buffer
            // holds unset bytes past its first packet. Clearing the full reply length keeps both
            // from being parsed as records when the answer is shorter than the buffer.
            std::memset(buffer, 0, record->ReplyBytes[bus]);
            KX_ChannelIo(ioc, child, bus, KX_IOC_FLAG_READ, channel, buffer,
                         record->ReplyBytes[bus], KX_ChildDone);
            break;
        }
    }
    KX_FanOutEnd(ioc, record->BusCount);
}

// Regrows the buffers of the buses that answered "buffer too small"; true when the
// exchange is to be repeated.
bool KX_ScanRegrow(KX_IOC* ioc)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    bool repeat = false;
    for (uint32_t bus = 0; bus < record->BusCount; ++bus) {
        KX_IOC* child = record->Children[bus];
        // A bus that was refused earlier may go on reporting the same status, so it is skipped to
        // avoid a second event.
        if (child->Status != KX_STATUS_BUFFER_TOO_SMALL || record->Refused[bus] != 0) {
            continue;
        }
        const uint32_t needed =
            KX_LoadLe32(record->Reply[bus] + offsetof(KX_CONFIG_PACKET, TotalSize));
        // Rounds up to whole packets and adds one more when the size is already a multiple: with
        // 16384-byte packets, 40000 becomes 49152 and so does 32768. A size close to the 32-bit
        // limit wraps to 0 here, which the growth test below refuses.
        const uint32_t bytes =
            (needed + KX_BUS_PACKET_BYTES) / KX_BUS_PACKET_BYTES * KX_BUS_PACKET_BYTES;
        // A size beyond any packet, one that does not grow the buffer, or endless asking
        // would never end the exchange: the bus's report is refused.
        if (needed > KX_COMMIT_MAX_PACKET_SIZE || bytes <= record->ReplyBytes[bus] ||
            record->Regrowths >= KX_SCAN_MAX_REGROWTHS) {
            KX_RefuseReport(record, bus, KX_REPORT_TOO_LARGE);
            continue;
        }
        uint8_t* grown = static_cast<uint8_t*>(KX_MALLOC(bytes));
        if (grown == nullptr) {
            // The caller tells this case from "nothing to repeat" by the status, since both return
            // false. The old buffer is still in the record and is freed by KX_ScanEnd.
            ioc->Status = KX_STATUS_NO_MEMORY;
            return false;
        }
        // The old contents are not copied, because the repeated round fetches the whole answer
        // again.
        KX_FREE(record->Reply[bus]);
        record->Reply[bus] = grown;
        record->ReplyBytes[bus] = bytes;
        repeat = true;
    }
    if (repeat) {
        record->Regrowths += 1;
    }
    return repeat;
}

// Tests whether a complete record of the wanted kind starts at the offset; the record walks stop
// at the first place where it does not. Subtracting from the limit, after checking the offset
// against it, avoids a sum that could wrap. With limit 1000 and 100-byte records, offset 900
// passes and 901 fails. The kind is loaded last, once its bytes are known to be inside the reply.
bool KX_ScanKind(const uint8_t* reply, uint32_t offset, uint32_t limit, uint32_t bytes,
                 uint32_t kind)
{
    return offset <= limit && bytes <= limit - offset && KX_LoadLe32(reply + offset) == kind;
}

// Both halves of the handle must match, because the internal number repeats between buses. The
// count bounds the walk as well as the null link.
KX_CORE_PHYSICAL_DEVICE* KX_FindByHandle(KX_PD_LIST list, uint16_t internal, uint16_t route)
{
    KX_CORE_PHYSICAL_DEVICE* d = *list.Head;
    for (uint32_t n = 0; d != nullptr && n < *list.Count; ++n, d = d->Next) {
        if (d->Id.DeviceHandle.Internal == internal && d->Id.DeviceHandle.Route == route) {
            return d;
        }
    }
    return nullptr;
}

// Puts the record at the tail and takes ownership of it. The total and the host or disk count
// change together here, so devices should not be linked into the list by hand.
void KX_AppendRecord(KX_PD_LIST list, KX_CORE_PHYSICAL_DEVICE* fresh)
{
    fresh->Next = nullptr;
    if (*list.Count == 0) {
        *list.Head = fresh;
    } else {
        KX_CORE_PHYSICAL_DEVICE* tail = *list.Head;
        // Starts at 1 because the head is already the first record: with a count of 3, two steps
        // reach the tail.
        for (uint32_t n = 1; n < *list.Count && tail->Next != nullptr; ++n) {
            tail = tail->Next;
        }
        tail->Next = fresh;
    }
    *list.Count += 1;
    if (fresh->Type == KX_PD_TYPE_CORE) {
        *list.Hosts += 1;
    } else {
        *list.Disks += 1;
    }
}

// Merges one reported device into the list. A device already known by handle and route is updated
// in place, so pointers to it stay valid; an unknown one is appended. A refusal set here also ends
// the record walk in KX_ParseReport.
void KX_ParseDiskRecord(KX_SCAN_RECORD* record, uint32_t bus, const uint8_t* bytes)
{
    const KX_CONFIG_PHYSICAL_DEVICE_RECORD report =
        KX_ReadRecord<KX_CONFIG_PHYSICAL_DEVICE_RECORD>(bytes);
    // A larger value would lose its top bits when shifted into the 16-bit route, and the record
    // could then match a different device.
    if (report.HandleHigh > (0xFFFFu >> KX_ROUTE_PATH_SHIFT)) {
        KX_RefuseReport(record, bus, KX_REPORT_BAD_ROUTE);
        return;
    }
    const KX_PD_LIST list = KX_ScanList();
    const uint16_t route =
        static_cast<uint16_t>((report.HandleHigh << KX_ROUTE_PATH_SHIFT) + KX_BusRoute(bus));
    KX_CORE_PHYSICAL_DEVICE* disk = KX_FindByHandle(list, report.HandleLow, route);
    KX_CORE_PHYSICAL_DEVICE* fresh =
        static_cast<KX_CORE_PHYSICAL_DEVICE*>(KX_MALLOC(sizeof(KX_CORE_PHYSICAL_DEVICE)));
    if (fresh == nullptr) {
        return;
    }
    KX_FillPhysicalDeviceRecord(fresh, bytes);
    fresh->Id.DeviceHandle.Route = route;
    if (disk != nullptr) {
        // The link is kept aside and put back, so that copying the fresh record over this one
        // cannot cut the list.
        KX_CORE_PHYSICAL_DEVICE* next = disk->Next;
        KX_CopyPhysicalDeviceRecord(disk, fresh);
        disk->Next = next;
        // The capacity test applies to new devices alone, so a full list still takes updates for
        // devices it holds.
        KX_FREE(fresh);
    } else if (*list.Count >= KX_SCAN_MAX_RECORDS) {
        KX_FREE(fresh);
        KX_RefuseReport(record, bus, KX_REPORT_TOO_MANY_RECORDS);
        return;
    } else {
        KX_AppendRecord(list, fresh);
        disk = fresh;
    }
    // Two reported states are kept for a present device and any other becomes online. A device not
    // reported as present goes offline whatever state came with it.
    if (report.PresenceCode == KX_CONFIG_PRESENCE_PRESENT) {
        disk->State =
            report.State == KX_PD_STATE_SMART_ERROR || report.State == KX_PD_STATE_REPORTED_3004
                ? report.State
                : KX_PD_STATE_ONLINE;
    } else {
        disk->State = KX_PD_STATE_OFFLINE;
    }
    disk->Flags |= KX_PD_FLAG_SELECTED;
}

// The bytes of the reply that are known: what the buffer holds, and no more than the
// packet's own total size when it gives one.
uint32_t KX_ReplyLimit(const KX_SCAN_RECORD* record, uint32_t bus)
{
    const KX_CONFIG_PACKET header = KX_ReadRecord<KX_CONFIG_PACKET>(record->Reply[bus]);
    const uint32_t bytes = record->ReplyBytes[bus];
    // In a 16384-byte buffer a total of 12000 gives 12000, while 20000 gives 16384. A total
    // smaller than the header, such as 0, is taken as not given and also yields the buffer size.
    return header.TotalSize >= KX_CONFIG_PACKET_HEADER_BYTES && header.TotalSize < bytes
               ? header.TotalSize
               : bytes;
}

// Disk records follow the header directly, while the controller and auxiliary records are found
// through offsets in the header. All three walks step by a fixed record size and end at the first
// record of another kind or at the reply limit.
void KX_ParseReport(KX_SCAN_RECORD* record, uint32_t bus)
{
    const uint8_t* reply = record->Reply[bus];
    const uint32_t limit = KX_ReplyLimit(record, bus);
    const KX_CONFIG_PACKET header = KX_ReadRecord<KX_CONFIG_PACKET>(reply);
    for (uint32_t at = KX_CONFIG_PACKET_HEADER_BYTES;
         record->Refused[bus] == 0 &&
         KX_ScanKind(reply, at, limit, KX_CONFIG_DISK_RECORD_FULL_BYTES,
                     KX_CONFIG_RECORD_PHYSICAL_DEVICE);
         at += KX_CONFIG_DISK_RECORD_FULL_BYTES) {
        KX_ParseDiskRecord(record, bus, reply + at);
    }
    if (header.ControllerRecordOffset < KX_CONFIG_PACKET_MAX_DISK_OFFSET &&
        header.ControllerRecordBytes != 0) {
        for (uint32_t at = header.ControllerRecordOffset;
             KX_ControllerRecordCount < KX_CONFIG_MAX_CONTROLLER_RECORDS &&
             KX_ScanKind(reply, at, limit, KX_CONFIG_CONTROLLER_RECORD_BYTES,
                         KX_CONFIG_RECORD_CONTROLLER);
             at += KX_CONFIG_CONTROLLER_RECORD_BYTES) {
            KX_CONFIG_CONTROLLER_RECORD* entry = &KX_ControllerRecords[KX_ControllerRecordCount++];
            std::memcpy(entry, reply + at, sizeof(*entry));
            // The report knows the path but not which bus it came through. The path moves up and
            // the bus number fills the low bits, giving the same layout as the device routes in
            // KX_ParseDiskRecord.
            entry->Route =
                static_cast<uint16_t>((entry->Route << KX_ROUTE_PATH_SHIFT) + KX_BusRoute(bus));
        }
    }
    KX_AuxRecordCount = 0;
    if (header.AuxRecordOffset < KX_CONFIG_PACKET_MAX_DISK_OFFSET && header.AuxRecordBytes != 0) {
        for (uint32_t at = header.AuxRecordOffset;
             KX_AuxRecordCount < KX_CONFIG_MAX_AUX_RECORDS &&
             KX_ScanKind(reply, at, limit, KX_CONFIG_AUX_RECORD_BYTES, KX_CONFIG_RECORD_AUX);
             at += KX_CONFIG_AUX_RECORD_BYTES) {
            std::memcpy(&KX_AuxRecords[KX_AuxRecordCount++], reply + at, sizeof(KX_AuxRecords[0]));
        }
    }
}

// Updates devices already in the list and ignores reported ones that are not there, so a refresh
// does not add, remove or reorder devices.
void KX_RefreshStates(KX_SCAN_RECORD* record, uint32_t bus)
{
    const uint8_t* reply = record->Reply[bus];
    const uint32_t limit = KX_ReplyLimit(record, bus);
    for (uint32_t at = KX_CONFIG_PACKET_HEADER_BYTES; KX_ScanKind(
             reply, at, limit, KX_CONFIG_DISK_RECORD_FULL_BYTES, KX_CONFIG_RECORD_PHYSICAL_DEVICE);
         at += KX_CONFIG_DISK_RECORD_FULL_BYTES) {
        const KX_CONFIG_PHYSICAL_DEVICE_RECORD report =
            KX_ReadRecord<KX_CONFIG_PHYSICAL_DEVICE_RECORD>(reply + at);
        // The route as the scan gave it: handles repeat from one bus to the next.
        const uint16_t route =
            static_cast<uint16_t>((report.HandleHigh << KX_ROUTE_PATH_SHIFT) + KX_BusRoute(bus));
        KX_CORE_PHYSICAL_DEVICE* disk = KX_PhysicalDevices;
        for (uint32_t n = 0; disk != nullptr && n < KX_PhysicalDeviceCount;
             ++n, disk = disk->Next) {
            if (disk->Id.DeviceHandle.Internal == report.HandleLow &&
                disk->Id.DeviceHandle.Route == route) {
                // The upper 16 bits come from the report and the lower 16 stay as they are in
                // memory: 0x00021234 with a reported 0x00050001 becomes 0x00051234.
                disk->DiskFlags = (disk->DiskFlags & 0xFFFF) | (report.DiskFlags & 0xFFFF0000);
            }
        }
    }
}

// Common exit for success and failure, usable at any stage because it releases only what has been
// filled in. The callback comes last, after the record is freed and the request is back in its
// caller's state, since the caller may reuse the request at once.
void KX_ScanEnd(KX_IOC* ioc)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    for (uint32_t bus = 0; bus < KX_OS_BUS_SLOTS; ++bus) {
        if (record->Children[bus] != nullptr) {
            // The child is detached from the reply buffer before it is given back, because the
            // buffer is freed separately just below.
            record->Children[bus]->Chunk.Entry[0].Address = 0;
            record->Children[bus]->Chunk.EntryCount = 0;
            KX_FreeIoc(record->Children[bus]);
        }
        if (record->Reply[bus] != nullptr) {
            KX_FREE(record->Reply[bus]);
        }
    }
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_ScanTakeChannelIds(KX_SCAN_RECORD* record)
{
    for (uint32_t bus = 0; bus < record->BusCount; ++bus) {
        // An id already known is kept, and a bus whose request failed stays at 0.
        if (KX_OsServices->BusValue[bus] == 0 &&
            record->Children[bus]->Status == KX_STATUS_SUCCESS) {
            KX_OsServices->BusValue[bus] = KX_LoadLe32(record->Reply[bus]);
        }
    }
}

void KX_ScanParse(KX_IOC* ioc)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    if (record->Mode == KX_SCAN_MODE_SCAN) {
        // Reset once before the bus loop, so that the controller records of all buses collect in
        // one table. A refresh leaves the table alone.
        KX_ControllerRecordCount = 0;
    }
    for (uint32_t bus = 0; bus < record->BusCount; ++bus) {
        // A bus that failed or was refused is left out while the others are still parsed; its
        // devices keep what an earlier scan gave them.
        if (record->Children[bus]->Status != KX_STATUS_SUCCESS || record->Refused[bus] != 0) {
            continue;
        }
        if (record->Mode == KX_SCAN_MODE_SCAN) {
            KX_ParseReport(record, bus);
        } else {
            KX_RefreshStates(record, bus);
        }
    }
    ioc->State = record->Mode == KX_SCAN_MODE_SCAN ? KX_SCAN_STATE_END : KX_STATE_REFRESH_END;
    KX_ScanEnd(ioc);
}

void KX_ScanGetIocDone(KX_IOC* ioc)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    // The first child stands for the whole set: when it is null, the allocation is treated as
    // failed.
    if (record->Children[0] == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ScanEnd(ioc);
        return;
    }
    for (uint32_t bus = 0; bus < record->BusCount; ++bus) {
        record->Reply[bus] = static_cast<uint8_t*>(KX_MALLOC(KX_BUS_REPLY_BYTES));
        if (record->Reply[bus] == nullptr) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            KX_ScanEnd(ioc);
            return;
        }
        record->ReplyBytes[bus] = KX_BUS_REPLY_BYTES;
    }
    // A refresh goes straight to the stored read and so uses channel ids obtained earlier. A scan
    // first requests those ids during start-up, or asks for a port rescan once the configuration
    // has started.
    if (record->Mode == KX_SCAN_MODE_REFRESH) {
        ioc->State = KX_SCAN_STATE_STORE_READ;
        KX_ScanSend(ioc, KX_SCAN_SEND_STORE_READ);
    } else if (KX_ConfigStarted == 0) {
        KX_ScanSend(ioc, KX_SCAN_SEND_CHANNEL_REQUEST);
    } else {
        ioc->State = KX_SCAN_STATE_RESCAN_SENT;
        KX_ScanSend(ioc, KX_SCAN_SEND_RESCAN);
    }
}

// The state names the round whose answers have come in.
void KX_ScanNext(KX_IOC* ioc)
{
    KX_SCAN_RECORD* record = KX_ScanRecordOf(ioc);
    switch (ioc->State) {
    case KX_SCAN_STATE_CHANNEL_KNOWN:
        if (KX_ConfigStarted == 0) {
            KX_ScanTakeChannelIds(record);
        }
        KX_ScanSend(ioc, KX_SCAN_SEND_STORE_READ);
        return;
    case KX_SCAN_STATE_ANSWER_READ:
        KX_ScanSend(ioc, KX_SCAN_SEND_READ_ANSWER);
        return;
    case KX_SCAN_STATE_REGROW:
        if (KX_ScanRegrow(ioc)) {
            // All buses repeat from the stored read, not just those that grew, because the read
            // round that follows covers every bus in the record.
            KX_ScanSend(ioc, KX_SCAN_SEND_STORE_READ);
            return;
        }
        if (ioc->Status == KX_STATUS_NO_MEMORY) {
            KX_ScanEnd(ioc);
            return;
        }
        ioc->State = KX_SCAN_STATE_PARSE;
        KX_ScanParse(ioc);
        return;
    }
    KX_Trace("KX_ScanBus: unknown state %d\n", ioc->State);
}

void KX_StartScan(KX_IOC* ioc, KX_SCAN_MODE mode)
{
    KX_SCAN_RECORD* record = KX_PushOperationRecord<KX_SCAN_RECORD>(ioc);
    if (record == nullptr) {
        return;
    }
    record->Mode = mode;
    // The count is limited to the number of slots, since it bounds the indexing of all arrays in
    // the record.
    record->BusCount =
        KX_OsServices->BusCount < KX_OS_BUS_SLOTS ? KX_OsServices->BusCount : KX_OS_BUS_SLOTS;
    // Saved before the early exit below, because KX_ScanEnd restores both fields even when there
    // is no bus to talk to.
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    if (record->BusCount == 0) {
        KX_ScanEnd(ioc);
        return;
    }
    ioc->State = KX_SCAN_STATE_GET_IOC_DONE;
    ioc->Callback = KX_ScanGetIocDone;
    KX_AllocIocs(ioc, record->Children, record->BusCount);
}

// ---------------------------------------------------------------------------------------
// One command to one bus for the management machines

struct KX_DEVICE_INFO_RECORD {
    // Holds the outgoing command packet; the answer of a read goes to the caller's memory instead.
    uint8_t* Buffer;
    KX_IOC* Child;
    void* PreviousRecord;
};

void KX_DeviceInfoNext(KX_IOC* ioc);

// Bus index (0-based) named by the low 3 bits of the route word, or -1 when no bus has it.
int32_t KX_BusOfRoute(uint16_t route)
{
    // Route 0x000A has low bits 2 and gives index 1, while 0x0008 has low bits 0 and gives -1. The
    // higher path bits play no part.
    const uint32_t number = route & KX_ROUTE_KIND_MASK;
    if (number == 0 || number > KX_OsServices->BusCount || number > KX_OS_BUS_SLOTS) {
        return -1;
    }
    return static_cast<int32_t>(number - 1);
}

void KX_DeviceInfoEnd(KX_IOC* ioc)
{
    KX_DEVICE_INFO_RECORD* record = static_cast<KX_DEVICE_INFO_RECORD*>(ioc->pOperationRecord);
    if (record->Buffer != nullptr) {
        KX_FREE(record->Buffer);
    }
    if (record->Child != nullptr) {
        // The child's result becomes the request's result. Without a child, the status set by the
        // caller of this method stands.
        ioc->Status = record->Child->Status;
        // During the answer read the child's chunk is a copy that refers to the caller's buffers
        // and chain, so these references are dropped before the child is given back.
        record->Child->Chunk.EntryCount = 0;
        record->Child->Chunk.Entry[0].Address = 0;
        record->Child->Chunk.pNext = nullptr;
        KX_FreeIoc(record->Child);
    }
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

void KX_DeviceInfoGetIocDone(KX_IOC* ioc)
{
    KX_DEVICE_INFO_RECORD* record = static_cast<KX_DEVICE_INFO_RECORD*>(ioc->pOperationRecord);
    record->Child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    record->Buffer = static_cast<uint8_t*>(KX_MALLOC(KX_BUS_PACKET_BYTES));
    if (record->Child == nullptr || record->Buffer == nullptr) {
        // The child is released here and not in KX_DeviceInfoEnd, which would overwrite the
        // no-memory status with the child's own.
        if (record->Child != nullptr) {
            KX_FreeIoc(record->Child);
            record->Child = nullptr;
        }
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_DeviceInfoEnd(ioc);
        return;
    }
    // The route was checked in KX_StartDeviceInfo, so the index is not negative here.
    const uint32_t bus = static_cast<uint32_t>(KX_BusOfRoute(ioc->Route));
    const uint32_t channel = KX_OsServices->BusValue[bus];
    const uint8_t* packet = static_cast<const uint8_t*>(ioc->pReadConfigStruct);
    std::memset(record->Buffer, 0, KX_BUS_PACKET_BYTES);
    if (ioc->State == KX_DEVICE_INFO_WRITTEN) {
        KX_BuildCommand(record->Buffer, KX_CMD_WRITE_PART_OF_READ, channel, 0);
        // For a read, the caller supplies just the inner read command. It replaces the zero read
        // code that KX_BuildCommand stored at this offset.
        std::memcpy(record->Buffer + KX_PACKET_READ_COMMAND_OFFSET, packet,
                    KX_BUS_READ_COMMAND_BYTES);
    } else {
        const uint32_t command = KX_LoadLe32(packet);
        // Firmware packets carry their frame in the whole 16 KiB as the caller built it.
        const bool firmware = command == KX_CMD_UPDATE_CONTROLLER_FIRMWARE ||
                              command == KX_CMD_DOWNLOAD_DRIVE_FIRMWARE;
        // Here the caller supplies the packet itself and must own as many bytes as are copied: 16
        // KiB for firmware, 1024 otherwise, with the rest sent as zero.
        std::memcpy(record->Buffer, packet, firmware ? KX_BUS_PACKET_BYTES : 1024);
        // Stored after the copy, so the bus's own channel id replaces whatever the caller had in
        // that field.
        KX_StoreLe32(record->Buffer + 4, channel);
    }
    KX_ChannelIo(ioc, record->Child, bus, KX_IOC_FLAG_WRITE, 0, record->Buffer, KX_BUS_PACKET_BYTES,
                 KX_DeviceInfoNext);
}

// Runs on the child after either transfer. A successful write of a read command starts the answer
// read; a failed write, a finished read and a write-only command all go to KX_DeviceInfoEnd.
void KX_DeviceInfoNext(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (ioc->State == KX_DEVICE_INFO_WRITTEN && child->Status == KX_STATUS_SUCCESS) {
        // The answer goes straight into the caller's buffers.
        const uint32_t bus = static_cast<uint32_t>(KX_BusOfRoute(ioc->Route));
        // Changing the state before the second transfer makes the next pass through this callback
        // end the operation.
        ioc->State = KX_DEVICE_INFO_READ;
        child->Device = KX_IOC_DEVICE_MANAGEMENT;
        child->Route = KX_BusRoute(bus);
        child->Flags = KX_IOC_FLAG_READ | (ioc->Flags & KX_IOC_FLAG_4K);
        child->Flags3 = ioc->Flags3 & KX_IOC_FLAG3_CORE_MEMORY;
        child->Lba = KX_OsServices->BusValue[bus];
        child->SectorCount = ioc->SectorCount;
        child->Chunk = ioc->Chunk;
        // If the caller's position is in its embedded chunk, the child has to point at its own
        // copy of it; a position further along the chain is shared as it is.
        child->pCurrentChunk =
            ioc->pCurrentChunk == &ioc->Chunk ? &child->Chunk : ioc->pCurrentChunk;
        child->ChunkIndex = ioc->ChunkIndex;
        child->ChunkOffset = ioc->ChunkOffset;
        child->Status = KX_STATUS_SUCCESS;
        child->Callback = KX_DeviceInfoNext;
        child->ReturnState = KX_DEVICE_INFO_READ;
        child->State = KX_SIMPLE_IO_ENTRY_STATE;
        KX_SimpleIO(child);
        return;
    }
    KX_DeviceInfoEnd(ioc);
}

void KX_StartDeviceInfo(KX_IOC* ioc, uint32_t firstState)
{
    // Checked before anything is saved or allocated, so a refused request returns with its state
    // and callback untouched.
    if (KX_BusOfRoute(ioc->Route) < 0 || ioc->pReadConfigStruct == nullptr) {
        ioc->Status = KX_STATUS_INVALID_PARAMETER;
        ioc->Callback(ioc);
        return;
    }
    if (KX_PushOperationRecord<KX_DEVICE_INFO_RECORD>(ioc) == nullptr) {
        return;
    }
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    ioc->State = firstState;
    ioc->Callback = KX_DeviceInfoGetIocDone;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

} // namespace

void KX_ScanBus(KX_IOC* ioc)
{
    KX_StartScan(ioc, KX_SCAN_MODE_SCAN);
}

// Runs the shortened exchange, without channel request or port rescan, and changes nothing but the
// upper half of DiskFlags of listed devices.
void KX_UpdatePhysicalDeviceState(KX_IOC* ioc)
{
    KX_StartScan(ioc, KX_SCAN_MODE_REFRESH);
}

// Expects a read command in pReadConfigStruct and the destination in the request's own chunk and
// sector count. The request ends with the status of the last transfer made.
void KX_ReadDeviceInfo(KX_IOC* ioc)
{
    KX_StartDeviceInfo(ioc, KX_DEVICE_INFO_WRITTEN);
}

// Expects a complete command packet in pReadConfigStruct and performs one write without fetching
// an answer.
void KX_DeviceInfoTask(KX_IOC* ioc)
{
    KX_StartDeviceInfo(ioc, KX_DEVICE_INFO_TASK_WRITTEN);
}
