// Array creation (write command 2) and the size query (read 0x100D): the packet is converted
// into the core's create request, every creation rule is checked, the members are placed in
// free space, the logical device is built and installed, and the new array is zeroed at its
// start, its bitmap cleared, its members' write caches set, and its configuration committed
// or its initial task started.

#include <cstring>
#include <initializer_list>

#include "kx_config_admin.h"
#include "kx_config_discovery.h"
#include "kx_config_services.h"
#include "kx_event_log.h"
#include "kx_geometry.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_status.h"
#include "kx_task_services.h"

namespace {

// Sectors in one MiB for the two sector sizes: 2048 x 512 bytes and 256 x 4096 bytes. Request
// sizes are in MiB and extents in sectors, so the value picked from the first member's disk scales
// the sums in KX_LargestCreateSize and KX_CreateRaidArray.
constexpr uint64_t KX_MIB_512 = 2048;
constexpr uint64_t KX_MIB_4K = 256;
// Extra MiB asked for on top of an element's data: 20480 sectors of 512 bytes or 2560 of 4096.
// KX_LargestCreateSize takes it off for the set levels and KX_CreateRaidArray adds it back, so a
// size offered by a query still fits only while both use the same value.
constexpr uint64_t KX_RESERVE_MIB = 10;

// The first event is posted for each array that gets installed. The second follows at once, and
// only when no initial task was set up for the array.
constexpr uint16_t KX_EVENT_DEVICE_CREATED = 1138;
constexpr uint16_t KX_EVENT_CREATE_COMPLETED = 1027;

// Machine states (the child runs 68 to 213).
constexpr uint32_t KX_CREATE_STATE_GET_IOC = 2;
constexpr uint32_t KX_CREATE_STATE_LOCKED = 3;
constexpr uint32_t KX_CREATE_STATE_SCANNED = 68;
constexpr uint32_t KX_CREATE_STATE_ZEROED = 78;
constexpr uint32_t KX_CREATE_STATE_BITMAP_DONE = 149;
// Also a child state in spite of its low number. The values give no order: the child goes 68, 78,
// 149, 46, 213, each handler storing the next state before it starts the work that leads there.
constexpr uint32_t KX_CREATE_STATE_START_TASK = 46;
constexpr uint32_t KX_CREATE_STATE_FINISH = 213;

constexpr uint32_t KX_CREATE_LOCK_LINE = 2108;
constexpr uint32_t KX_CREATE_UNLOCK_LINE = 2505;
constexpr uint32_t KX_CREATE_UNLOCK_INHERITED_LINE = 2502;

constexpr uint32_t KX_PD_CMD_WRITE_CACHE_ON = KX_FEATURE_WRITE_CACHE_ON;
constexpr uint32_t KX_PD_CMD_WRITE_CACHE_OFF = KX_FEATURE_WRITE_CACHE_OFF;
constexpr uint32_t KX_FEATURE_CACHE_ON_A = 0x800;
constexpr uint32_t KX_FEATURE_CACHE_ON_B = 0x2;
constexpr uint32_t KX_FEATURE_CACHE_OFF = 0x4;

// The stripe-lock table of a parity array's NVMe fast path: 4096 buckets of 24 bytes.
constexpr uint32_t KX_NVME_STRIPE_LOCK_BYTES = 4096 * 24;

// What the machine keeps across its stages, on the command IOC's record slot.
struct KX_CREATE_WORK {
    // Allocated in KX_CreateDeviceEntry, sized for the declared member count, and freed in
    // KX_CreateDeviceResume. It may still be null there when the entry stage refuses the packet.
    KX_CORE_CREATE_LOGICAL_DEVICE* Request;
    void* CallerRecord; // the command IOC's record slot, given back at the end
    // Borrowed from the command IOC's pRawResult and not freed here. It stays null for a write
    // command, because only a query fills it in.
    uint8_t* QueryReply;
    uint32_t QueryReplyBytes;
    uint32_t Query;
    uint32_t ClearedOption; // write-cache option bit cleared while the array is built
    // Slot in KX_LogicalDevices. It is 0 until KX_CreateRaidArray succeeds, and the later stages
    // use it to find the array again instead of keeping a pointer.
    uint16_t Number;
};

// Copies a packed wire id into the wider core form. The bytes go through a local copy because the
// packet gives no alignment, and the target is zeroed first because KX_IsNull compares the whole
// structure, so leftover bytes would make an empty id look used. The caller must have checked that
// a full KX_MGMT_DEVICE_ID lies at wire.
void KX_WidenId(KX_CORE_DEVICE_ID* id, const uint8_t* wire)
{
    KX_MGMT_DEVICE_ID m;
    std::memcpy(&m, wire, sizeof(m));
    std::memset(id, 0, sizeof(*id));
    id->DeviceID = m.DeviceID;
    id->DeviceHandle = m.DeviceHandle;
    id->Flags = m.Flags;
    id->SubFlags = m.SubFlags;
    id->Carried = m.Carried;
}

uint32_t KX_Read32(const uint8_t* bytes, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

// Compares raw bytes, so it holds only for ids whose unused bytes were zeroed, as KX_WidenId does.
bool KX_IsNull(const KX_CORE_DEVICE_ID& id)
{
    return std::memcmp(&id, &KX_NullDeviceRef, sizeof(id)) == 0;
}

} // namespace

// Bytes to allocate for a request with this many members, plus one more entry that
// KX_ConvertCreatePacket zeroes as the end of the list. Three members therefore need room for four
// ids. A count above the limit gives 0, which callers must treat as a refusal and not as a size;
// the limit also keeps the product small.
uint32_t KX_CreateRequestBytes(uint32_t memberCount)
{
    if (memberCount > KX_ADMIN_MAX_LISTED_IDS) {
        return 0;
    }
    return static_cast<uint32_t>(offsetof(KX_CORE_CREATE_LOGICAL_DEVICE, Members) +
                                 (memberCount + 1) * sizeof(KX_CORE_DEVICE_ID));
}

// Sized like the create request: the fixed part, the listed disks and one further entry, or 0 when
// the count is over the limit.
uint32_t KX_ManageRequestBytes(uint32_t count)
{
    if (count > KX_ADMIN_MAX_LISTED_IDS) {
        return 0;
    }
    return static_cast<uint32_t>(offsetof(KX_CORE_MANAGE_DEVICE, Disks) +
                                 (count + 1) * sizeof(KX_CORE_DEVICE_ID));
}

// Returns the declared member count if the bytes after the fixed part can hold that many ids, else
// 0. With room for 3 ids, a declared 3 gives 3 and a declared 5 gives 0. Dividing the room, not
// multiplying the count, keeps a huge count from wrapping past the test. Since 0 also means
// "declares none", callers compare the result with the declared value.
uint32_t KX_CreatePacketMemberCount(const uint8_t* packet, uint32_t length)
{
    if (length < sizeof(KX_CREATE_DEVICE_PACKET)) {
        return 0;
    }
    const uint32_t count = KX_Read32(packet, offsetof(KX_CREATE_DEVICE_PACKET, MemberCount));
    const uint32_t room = (length - static_cast<uint32_t>(sizeof(KX_CREATE_DEVICE_PACKET))) /
                          static_cast<uint32_t>(sizeof(KX_MGMT_DEVICE_ID));
    return count <= room ? count : 0;
}

// Same test for the manage packet: a count that the remaining bytes cannot hold comes back as 0.
uint32_t KX_ManagePacketDiskCount(const uint8_t* packet, uint32_t length)
{
    if (length < sizeof(KX_MANAGE_DEVICE_PACKET)) {
        return 0;
    }
    const uint32_t count = KX_Read32(packet, offsetof(KX_MANAGE_DEVICE_PACKET, Count));
    const uint32_t room = (length - static_cast<uint32_t>(sizeof(KX_MANAGE_DEVICE_PACKET))) /
                          static_cast<uint32_t>(sizeof(KX_MGMT_DEVICE_ID));
    return count <= room ? count : 0;
}

// Builds the core request from the wire packet. The request must have been allocated with
// KX_CreateRequestBytes for the packet's own MemberCount, since that many ids and one null id are
// written after the fixed part. The length is checked again here, so the function does not depend
// on its caller having done it. A count of zero is accepted at this point and refused later by
// KX_CreateRaidArray.
uint32_t KX_ConvertCreatePacket(KX_CORE_CREATE_LOGICAL_DEVICE* request, const uint8_t* packet,
                                uint32_t length)
{
    if (length < sizeof(KX_CREATE_DEVICE_PACKET)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_CREATE_DEVICE_PACKET fixed;
    std::memcpy(&fixed, packet, sizeof(fixed));
    // The counting function returns 0 for a list that does not fit, so a nonzero count that comes
    // back changed means a truncated packet.
    if (fixed.MemberCount != 0 && KX_CreatePacketMemberCount(packet, length) != fixed.MemberCount) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Clears only up to the member array; the entries behind it are written in full by the loop
    // below and the closing null id.
    std::memset(request, 0, offsetof(KX_CORE_CREATE_LOGICAL_DEVICE, Members));
    request->base_type = fixed.base_type;
    request->MemberCount = fixed.MemberCount;
    // The packet has four spare slots ahead of the members: never read a member as a spare.
    request->SpareCount =
        fixed.SpareCount < KX_CREATE_PACKET_SPARES ? fixed.SpareCount : KX_CREATE_PACKET_SPARES;
    request->OptionWord = fixed.OptionWord;
    request->CreateFlags = fixed.CreateFlags;
    request->SizeMiB = fixed.SizeMiB;
    request->RequestedId = fixed.RequestedId;
    request->first_count = fixed.first_count;
    request->second_count = fixed.second_count;
    request->ProtectLevel = fixed.ProtectLevel;
    request->PreferredElement = fixed.PreferredElement;
    request->Priority = fixed.Priority;
    std::memcpy(request->Label, fixed.Label, sizeof(request->Label));
    for (uint32_t i = 0; i < request->SpareCount; ++i) {
        KX_WidenId(&request->Spares[i], packet + offsetof(KX_CREATE_DEVICE_PACKET, Spares) +
                                            i * sizeof(KX_MGMT_DEVICE_ID));
    }
    for (uint32_t i = 0; i < request->MemberCount; ++i) {
        KX_WidenId(&request->Members[i],
                   packet + sizeof(KX_CREATE_DEVICE_PACKET) + i * sizeof(KX_MGMT_DEVICE_ID));
    }
    std::memset(&request->Members[request->MemberCount], 0, sizeof(KX_CORE_DEVICE_ID));
    return KX_STATUS_SUCCESS;
}

// Manage counterpart of KX_ConvertCreatePacket. The request has to be sized by
// KX_ManageRequestBytes for the packet's Count, because the loop writes that many ids. A packet
// with no disks is valid: Device, SubCode, Value and Label are still carried over.
uint32_t KX_ConvertManagePacket(KX_CORE_MANAGE_DEVICE* request, const uint8_t* packet,
                                uint32_t length)
{
    if (length < sizeof(KX_MANAGE_DEVICE_PACKET)) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    KX_MANAGE_DEVICE_PACKET fixed;
    std::memcpy(&fixed, packet, sizeof(fixed));
    if (fixed.Count != 0 && KX_ManagePacketDiskCount(packet, length) != fixed.Count) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    std::memset(request, 0, offsetof(KX_CORE_MANAGE_DEVICE, Disks));
    request->SubCode = fixed.SubCode;
    KX_WidenId(&request->Device, packet + offsetof(KX_MANAGE_DEVICE_PACKET, Device));
    request->Count = fixed.Count;
    request->Value = fixed.Value;
    std::memcpy(request->Label, fixed.Label, sizeof(request->Label));
    for (uint32_t i = 0; i < request->Count; ++i) {
        KX_WidenId(&request->Disks[i],
                   packet + sizeof(KX_MANAGE_DEVICE_PACKET) + i * sizeof(KX_MGMT_DEVICE_ID));
    }
    return KX_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// The creation rules

namespace {

// What KX_SizeRequest works out for KX_CreateRaidArray. Segment, Grown and Protect are set only
// after the shape checks pass, so they may be read only when the status is success.
struct KX_CREATE_SIZES {
    uint64_t Mib;     // sectors per MiB of the array
    uint64_t Reserve; // element reserve in sectors
    uint64_t Segment; // MiB per element (0 for a volume)
    uint64_t Grown;   // segment grown by the protect level, 0 when none applies
    uint32_t Protect; // protect level stored
};

// Finds the first empty slot from 1 up; 0 is kept free to mean that none is left. The search
// reserves nothing: the slot is filled only near the end of KX_CreateRaidArray, so two creations
// must not overlap. The command machine asks for the configuration write lock before it gets
// there.
uint32_t KX_LowestFreeNumber()
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        if (KX_LogicalDevices[handle] == nullptr) {
            return handle;
        }
    }
    return 0;
}

bool KX_IdInUse(uint64_t id)
{
    return KX_FindLogicalDeviceById(id) != 0;
}

// Joins two random draws into a 64-bit id and repeats while the result is 0 or already names an
// array. Zero has to be avoided because a request uses it to say that no particular id is wanted.
uint64_t KX_DrawUniqueId()
{
    uint64_t id = 0;
    do {
        const uint64_t low = KX_Random();
        const uint64_t high = KX_Random();
        id = high << 32 | low;
    } while (id == 0 || KX_IdInUse(id));
    return id;
}

// Number of members whose space counts as data, used to turn a per-member size into an array size.
// Two parity spans of four members give (4 - 1) x 2 = 6, while a mirror of three spans gives 3
// however many copies it has. The counts must be nonzero, which KX_LargestCreateSize checks first.
uint32_t KX_DataMembersForQuery(const KX_CORE_CREATE_LOGICAL_DEVICE* request)
{
    switch (request->base_type) {
    case KX_LEVEL_PARITY:
        return (request->second_count - 1) * request->first_count;
    case KX_LEVEL_MIRROR:
    case KX_LEVEL_VOLUME:
    case KX_LEVEL_LEGACY:
        return request->first_count;
    default:
        return request->second_count * request->first_count;
    }
}

// Largest size in MiB the members could give (query mode); 0 when nothing fits.
uint64_t KX_LargestCreateSize(const KX_CORE_CREATE_LOGICAL_DEVICE* request)
{
    if (request->MemberCount == 0 || request->second_count == 0 || request->first_count == 0) {
        return 0;
    }
    KX_ELEMENT_SPACE space;
    KX_MeasureElementSpace(nullptr, nullptr, request->Members, request->MemberCount, &space,
                           request->first_count, request->second_count, request->base_type);
    const uint64_t mib = KX_IsPhysicalDevice4K(&request->Members[0]) ? KX_MIB_4K : KX_MIB_512;
    const uint64_t reserve = KX_RESERVE_MIB * mib;
    // A volume may take a different amount from each member, so its free space is used as measured
    // and not as a multiple of the smallest member.
    if (request->base_type == KX_LEVEL_VOLUME) {
        return space.VolumeFree / mib;
    }
    // Also keeps the unsigned subtraction below from wrapping when the members have less than the
    // reserve free.
    if (space.LargestMin <= reserve) {
        return 0;
    }
    // Rounds down to whole MiB. With 2097152 free sectors of 512 bytes, (2097152 - 20480) / 2048
    // gives 1014 MiB per member; if the segment limit leaves that alone, six data members give
    // 6084 MiB.
    const uint64_t perMember = (space.LargestMin - reserve) / mib;
    const uint64_t limited = KX_ComputeSegmentLimit(
        request->base_type, request->first_count, request->second_count,
        request->CreateFlags & KX_CREATE_FLAG_AUTO_PROTECT, request->ProtectLevel, perMember);
    return KX_DataMembersForQuery(request) * limited;
}

// Rounds up without forming value + divisor, which could overflow. For 1000 MiB over 6 data
// members, q is 166 and 166 x 6 = 996 falls short, so the result is 167. The divisor must not be
// zero.
uint64_t KX_CeilDiv(uint64_t value, uint64_t divisor)
{
    const uint64_t q = value / divisor;
    return q + (q * divisor < value ? 1 : 0);
}

// Steps 6 to 9 of the rules: the counts, the level's set sizes, the segment and the protect
// level. Status 1 or the refusal.
uint32_t KX_SizeRequest(KX_CORE_CREATE_LOGICAL_DEVICE* request, KX_CREATE_SIZES* sizes)
{
    const uint32_t spans = request->first_count;
    const uint32_t members = request->second_count;
    const uint32_t automatic = request->CreateFlags & KX_CREATE_FLAG_AUTO_PROTECT;
    if (request->ProtectLevel > KX_MAX_PROTECT_LEVEL && automatic == 0) {
        KX_Trace("KX_CreateRaidArray: Error, invalid protect level %d\n", KX_MAX_PROTECT_LEVEL);
        return KX_STATUS_INVALID_PARAMETER;
    }
    if (spans == 0 || members == 0) {
        KX_Trace("KX_CreateRaidArray: Error, first_count = %d, second_count = %d\n", spans,
                 members);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Member (i, j) is entry i x second_count + j: the packet must hold every one of them.
    if (static_cast<uint64_t>(spans) * members > request->MemberCount) {
        KX_Trace("KX_CreateRaidArray: Error, %d members for %d x %d\n", request->MemberCount, spans,
                 members);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // A volume joins whole members end to end and a legacy array is one disk: any other shape
    // would be built, and stored, as one nobody can route.
    if ((request->base_type == KX_LEVEL_VOLUME && members != 1) ||
        (request->base_type == KX_LEVEL_LEGACY && (members != 1 || spans != 1))) {
        KX_Trace("KX_CreateRaidArray: Error, first_count = %d, second_count = %d\n", spans,
                 members);
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Set levels round the segment up, so the array may end slightly larger than asked but not
    // smaller. Parity divides by one member less per span, as one member's worth of each span
    // holds parity; a mirror divides by spans only, as the columns of a span hold the same data.
    const uint64_t size = request->SizeMiB;
    uint64_t segment = 0;
    switch (request->base_type) {
    case KX_LEVEL_VOLUME:
        break;
    case KX_LEVEL_PARITY:
        if (members > KX_MAX_SET_MEMBERS) {
            KX_Trace("KX_CreateRaidArray: Error, raid5 set greater than %d elements\n",
                     KX_MAX_SET_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        if (members < KX_MIN_PARITY_MEMBERS) {
            KX_Trace("KX_CreateRaidArray: Error, second_count = %d, less than raid5 minimum "
                     "element %d\n",
                     members, KX_MIN_PARITY_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        segment = KX_CeilDiv(size, static_cast<uint64_t>(spans) * (members - 1));
        break;
    case KX_LEVEL_MIRROR:
        if (spans == 1 && members == 1) {
            KX_Trace("KX_CreateRaidArray: Error, raid0 set with only 1 element\n");
            return KX_STATUS_INVALID_PARAMETER;
        }
        if (members > KX_MAX_SET_MEMBERS) {
            KX_Trace("KX_CreateRaidArray: Error, raid1 set greater than %d elements\n",
                     KX_MAX_SET_MEMBERS);
            return KX_STATUS_INVALID_PARAMETER;
        }
        segment = KX_CeilDiv(size, spans);
        break;
    default:
        segment = size;
        break;
    }
    sizes->Segment = segment;
    sizes->Grown = 0;
    sizes->Protect = 0;
    // A protect level applies only from four parity members or three mirror spans. Narrower arrays
    // keep Grown and Protect at 0 and are placed with the plain segment.
    const bool parityProtect = request->base_type == KX_LEVEL_PARITY && members >= 4;
    const bool mirrorProtect = request->base_type == KX_LEVEL_MIRROR && spans >= 3;
    if ((parityProtect || mirrorProtect) && segment != 0) {
        const uint32_t units = KX_MinMembers(request->base_type, spans, members);
        const uint32_t q = KX_MaxMembers(request->base_type, automatic, spans, members, units,
                                         request->ProtectLevel);
        // A zero from either helper means that no protect level fits this shape, so the array is
        // built without one and is not refused.
        if (units != 0 && q != 0) {
            sizes->Grown = KX_GrowCapacity(q, units, segment);
            sizes->Protect = q;
        }
    }
    // A volume's segment is 0 by design, so for levels other than parity and mirror the requested
    // size itself is tested. For the two set levels a segment of 0 can only come from a size of 0,
    // because the division rounds up.
    const bool setLevel =
        request->base_type == KX_LEVEL_PARITY || request->base_type == KX_LEVEL_MIRROR;
    if ((setLevel && segment == 0) || (!setLevel && size == 0)) {
        KX_Trace("KX_CreateRaidArray: Error - segment size less than 1 M\n");
        return KX_STATUS_INVALID_PARAMETER;
    }
    // Bounds the MiB values before KX_CreateRaidArray multiplies them into sectors. Too large a
    // size is reported as lack of space, not as a bad parameter.
    if (segment > KX_MAX_SEGMENT_MIB || size > KX_MAX_SEGMENT_MIB * KX_MAX_SPANS ||
        sizes->Grown > KX_MAX_SEGMENT_MIB) {
        return KX_STATUS_NO_SPACE;
    }
    // Only the stored level is capped; the grown segment above was computed with the uncapped
    // value.
    if (sizes->Protect > KX_MAX_PROTECT_LEVEL) {
        sizes->Protect = KX_MAX_PROTECT_LEVEL;
    }
    return KX_STATUS_SUCCESS;
}

// A member's disk: found by its 64-bit id, with the request's handle words (an id and handle
// that name two disks would have their extents measured on one and used on the other).
const KX_CORE_PHYSICAL_DEVICE* KX_MemberDisk(const KX_CORE_DEVICE_ID* member)
{
    if (member->DeviceID == 0) {
        return nullptr;
    }
    const KX_CORE_PHYSICAL_DEVICE* disk = KX_FindPhysicalDeviceById(member->DeviceID);
    if (disk == nullptr || !KX_SameHandle(disk->Id, *member)) {
        return nullptr;
    }
    return disk;
}

// Every member whose disk is known has the first member's sector size: an array's sector
// size is one, and the routing works in it.
bool KX_MixedSectorSizes(const KX_CORE_CREATE_LOGICAL_DEVICE* request, uint32_t count)
{
    const uint32_t first = KX_IsPhysicalDevice4K(&request->Members[0]);
    for (uint32_t i = 1; i < count; ++i) {
        const KX_CORE_PHYSICAL_DEVICE* disk = KX_MemberDisk(&request->Members[i]);
        if (disk != nullptr && (disk->Is4K == 1 ? 1u : 0u) != first) {
            return true;
        }
    }
    return false;
}

// Places the members (step 15 and the volume accounting of step 16). Status 1 or the last
// failing span's status; *used counts the members that received an extent.
uint32_t KX_PlaceMembers(KX_CORE_CREATE_LOGICAL_DEVICE* request, KX_CORE_LOGICAL_DEVICE* device,
                         uint64_t allocation, uint64_t dataSectors, uint64_t reserve,
                         uint64_t* volumeTotal, uint32_t* used)
{
    // A break below leaves only the current span, so later spans are still examined and their
    // faulty members traced. The status is not set back to success, so one bad span is enough to
    // fail the whole placement.
    uint32_t status = KX_STATUS_SUCCESS;
    const bool volume = request->base_type == KX_LEVEL_VOLUME;
    *volumeTotal = 0;
    *used = 0;
    for (uint32_t span = 0; span < request->first_count; ++span) {
        for (uint32_t column = 0; column < request->second_count; ++column) {
            // Members are stored span after span. With three columns, span 1 and column 2 is entry
            // 1 x 3 + 2 = 5.
            const KX_CORE_DEVICE_ID* member =
                &request->Members[span * request->second_count + column];
            const KX_CORE_PHYSICAL_DEVICE* disk = KX_MemberDisk(member);
            if (disk == nullptr ||
                (disk->State != KX_PD_STATE_ONLINE && disk->State != KX_PD_STATE_SMART_ERROR)) {
                KX_Trace("KX_CreateRaidArray: Error - Invalid or missing device: Handle %d, "
                         "Device ID = % I64 x\n",
                         member->DeviceHandle.Internal, member->DeviceID);
                status = KX_STATUS_DEVICE_OFFLINE;
                break;
            }
            if (disk->Type != KX_PD_TYPE_INITIALIZE) {
                KX_Trace("KX_CreateRaidArray: Error - Device not initialized: Handle %d, Device "
                         "ID = % I64 x\n",
                         member->DeviceHandle.Internal, member->DeviceID);
                status = KX_STATUS_NOT_INITIALIZED;
                break;
            }
            // Reached once a volume has all the space it needs. The remaining members get no
            // extent, but they have already passed the presence and initialisation checks above,
            // so a bad disk in the list still fails the request.
            if (allocation == 0) {
                continue;
            }
            KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, column);
            KX_EXTENT extent;
            KX_AllocElementExtent(&extent, member, element, allocation, dataSectors, 0,
                                  request->base_type);
            // A volume may step over a member with no room and go on with the next one. In the
            // other levels every element needs its extent, so the span fails.
            if (extent.Sectors == 0) {
                if (volume) {
                    continue;
                }
                status = KX_STATUS_NO_SPACE;
                break;
            }
            if (volume) {
                *used += 1;
                *volumeTotal += element->DataSectors;
                // What is left to find, plus a fresh reserve for the next member. In MiB: a 1000
                // MiB volume starts at 1010; if the first disk yields an extent of 510, the next
                // request is 1010 - 510 + 10 = 510, that is 500 of data and 10 of reserve. An
                // extent that covers the request sets 0 and ends the search.
                allocation =
                    extent.Sectors < allocation ? allocation - extent.Sectors + reserve : 0;
            }
        }
    }
    return status;
}

// A volume that used fewer members than it has spans becomes one span per used member.
KX_CORE_LOGICAL_DEVICE* KX_CompactVolume(KX_CORE_LOGICAL_DEVICE* device, uint32_t used)
{
    KX_CORE_LOGICAL_DEVICE* compact = KX_AllocLogicalDevice(used, 1, 1, 0);
    if (compact == nullptr) {
        return nullptr;
    }
    KX_CopyLogicalDevice(compact, device);
    compact->SectorIs4K = device->SectorIs4K;
    uint32_t next = 0;
    for (uint32_t span = 0; span < device->first_count && next < used; ++span) {
        const KX_CORE_LOGICAL_ELEMENT* element = KX_Element(device, span, 0);
        // Members that received no extent are dropped and the others keep their order, which is
        // the order in which the volume's data runs across them.
        if (element->ExtentSectors != 0) {
            *KX_Element(compact, next++, 0) = *element;
        }
    }
    compact->ElementCount = used;
    KX_FreeLogicalDevice(device);
    return compact;
}

// True when a span has more than one column and the array has a RAID class. A single-column array
// has no second copy or parity to track, so it gets no bitmap and is not marked as uninitialised.
bool KX_IsRedundantGeometry(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->second_count > 1 && device->RaidClass != KX_RAID_CLASS_NONE;
}

} // namespace

// Checks the request, places the members on a private device record and, outside query mode,
// installs that record in KX_LogicalDevices. Until the installation near the end nothing outside
// the record refers to the array, so each failure path only frees it. The request is also an
// output: Priority, PreferredElement and, for volumes, the counts are corrected in place, and
// ResultId receives the new id. The slot search and the installation are far apart, so the caller
// must keep other creations out meanwhile.
uint32_t KX_CreateRaidArray(KX_CORE_CREATE_LOGICAL_DEVICE* request, uint16_t* number,
                            KX_CREATE_QUERY_RESULT* query)
{
    // Cleared before the first check, so a query that is refused reports a size of 0.
    if (query != nullptr) {
        query->SizeMiB = 0;
    }
    const uint32_t handle = KX_LowestFreeNumber();
    if (handle == 0) {
        return KX_STATUS_NO_FREE_HANDLE;
    }
    // One flag asks for a zeroing task and the other for no task at all, so the pair is refused.
    const uint32_t flags = request->CreateFlags;
    if ((flags & KX_CREATE_FLAG_ZERO_TASK) != 0 && (flags & KX_CREATE_FLAG_NO_TASK) != 0) {
        return KX_STATUS_INVALID_PARAMETER;
    }
    if (request->MemberCount == 0) {
        KX_Trace("KX_CreateRaidArray: Error, no members\n");
        return KX_STATUS_INVALID_PARAMETER;
    }
    const bool queryMode = (flags & KX_CREATE_FLAG_QUERY) != 0;
    // A query replaces the size with the largest estimate and then runs the same checks and
    // placement as a real create, so the answer has been tried against actual extents. An estimate
    // of 0 is refused by KX_SizeRequest.
    if (queryMode) {
        request->SizeMiB = KX_LargestCreateSize(request);
    }
    if (request->Priority < 1 || request->Priority > 99) {
        request->Priority = 1;
    }
    // A preferred element makes sense only where a span has several copies to read from. Values
    // from 0 to second_count are kept, larger ones fall back to 0, and other levels always get 0.
    if (request->base_type == KX_LEVEL_MIRROR && request->second_count > 1) {
        if (request->PreferredElement > request->second_count) {
            request->PreferredElement = 0;
        }
    } else {
        request->PreferredElement = 0;
    }
    KX_CREATE_SIZES sizes;
    uint32_t status = KX_SizeRequest(request, &sizes);
    if (status != KX_STATUS_SUCCESS) {
        return status;
    }
    // Cannot wrap in 32 bits, because KX_SizeRequest has held the 64-bit product to MemberCount.
    // This is why the checks on the member list come after it.
    const uint32_t count = request->first_count * request->second_count;
    if (KX_RequestHasDuplicateMember(request->Members, count)) {
        KX_Trace("KX_CreateRaidArray: Error - Duplicate devices\n");
        return KX_STATUS_DUPLICATE_DEVICE;
    }
    if (KX_AnyDeviceSmartError(request->Members, count)) {
        KX_Trace("KX_CreateRaidArray: Error - devices have smart error\n");
        return KX_STATUS_SMART_ERROR;
    }
    if (KX_MixedSectorSizes(request, count)) {
        KX_Trace("KX_CreateRaidArray: Error - devices of mixed sector sizes\n");
        return KX_STATUS_INVALID_PARAMETER;
    }
    const uint32_t raidClass = KX_GetRaidClass(request->base_type, request->second_count);
    if (raidClass == 0) {
        KX_Trace("KX_CreateRaidArray: unknown base_type\n");
        return KX_STATUS_INVALID_PARAMETER;
    }
    if (request->first_count > KX_MAX_SPANS || request->second_count > KX_MAX_MEMBERS) {
        return KX_STATUS_ERROR;
    }
    const uint32_t is4K = KX_IsPhysicalDevice4K(&request->Members[0]);
    if (is4K != 0) {
        KX_Trace("KX_CreateRaidArray: Logical Array is 4K %d\n", handle);
    }
    const uint64_t mib = is4K != 0 ? KX_MIB_4K : KX_MIB_512;
    const uint64_t reserve = KX_RESERVE_MIB * mib;
    const bool volume = request->base_type == KX_LEVEL_VOLUME;
    const uint32_t dataColumns = KX_DataColumnsPerSpan(request->base_type, request->second_count);
    // Data sectors per element. For three parity members, 2000 MiB and 512-byte sectors, the
    // segment is 1000 MiB, so m is 2048000; with two data columns the capacity is 4096000 sectors.
    const uint64_t m = sizes.Segment * mib;
    // A volume's size is MiB like every other: its capacity is that many MiB of sectors.
    const uint64_t capacity =
        volume ? request->SizeMiB * mib : dataColumns * m * request->first_count;
    // Sectors requested per element, reserve included: 2048000 + 20480 = 2068480 for a 1000 MiB
    // segment. When a protect level applies, the grown segment takes the place of the plain one,
    // while m and the capacity stay as they were.
    uint64_t allocation = m + reserve;
    if (sizes.Grown != 0) {
        allocation = (sizes.Grown + KX_RESERVE_MIB) * mib;
    }
    // For a volume this is the whole size, which KX_PlaceMembers then spreads over as many members
    // as it takes.
    if (volume) {
        allocation = request->SizeMiB * mib + reserve;
    }
    // The reserve less one MiB, which is 9 MiB or 18432 sectors of 512 bytes, for each data column
    // of each span. Two data columns in one span give 36864. A volume counts it once.
    const uint64_t protectSectors =
        (reserve - mib) * (volume ? 1 : static_cast<uint64_t>(dataColumns) * request->first_count);

    KX_CORE_LOGICAL_DEVICE* device =
        KX_AllocLogicalDevice(request->first_count, request->second_count, 1, 0);
    if (device == nullptr) {
        return KX_STATUS_NO_MEMORY;
    }
    uint64_t volumeTotal = 0;
    uint32_t used = 0;
    status = KX_PlaceMembers(request, device, allocation, m, reserve, &volumeTotal, &used);
    if (status == KX_STATUS_SUCCESS && volume) {
        // Skipped members do not fail a volume's placement, so a shortage shows only in the total
        // and has to be tested here.
        if (volumeTotal < capacity) {
            KX_Trace("KX_CreateRaidArray: not enough free space: required: % I64 x, available: "
                     "% I64 x\n",
                     capacity, volumeTotal);
            status = KX_STATUS_NO_SPACE;
        } else if (used < request->first_count) {
            KX_CORE_LOGICAL_DEVICE* compact = KX_CompactVolume(device, used);
            if (compact == nullptr) {
                status = KX_STATUS_NO_MEMORY;
            } else {
                // KX_CompactVolume has freed the old record, so the pointer must be replaced
                // before anything else uses it. The request's counts follow, so that a query
                // reports the shape actually used.
                device = compact;
                request->MemberCount = used;
                request->first_count = used;
            }
        }
    }
    if (status != KX_STATUS_SUCCESS) {
        KX_FreeLogicalDevice(device);
        return status;
    }
    // A query ends before an id is drawn or a table is touched; the placed record served only to
    // prove the size and is dropped.
    if (queryMode) {
        if (query != nullptr) {
            query->base_type = request->base_type;
            query->MemberCount = request->MemberCount;
            query->SizeMiB = request->SizeMiB;
            query->first_count = request->first_count;
            query->second_count = request->second_count;
        }
        KX_FreeLogicalDevice(device);
        return KX_STATUS_SUCCESS;
    }

    device->State = KX_LD_STATE_NORMAL;
    device->base_type = request->base_type;
    device->RaidClass = raidClass;
    device->ElementCount = device->first_count * device->second_count;
    device->Capacity = capacity;
    device->CreationGeneration = KX_ConfigGeneration;
    // A requested id is honoured only if it is nonzero and free. Otherwise a random one is taken
    // without an error, so callers must read the id actually given from ResultId.
    device->Id.DeviceID = request->RequestedId != 0 && !KX_IdInUse(request->RequestedId)
                              ? request->RequestedId
                              : KX_DrawUniqueId();
    device->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    std::memcpy(device->Label, request->Label, sizeof(device->Label));
    device->Priority = request->Priority;
    device->PreferredElement = request->PreferredElement;
    device->DistributedSpares = sizes.Protect;
    device->CachePolicy = request->OptionWord;
    device->ProtectSectorCount = static_cast<uint32_t>(protectSectors);
    device->UpdateMarks = KX_UPDATE_MARK_SELECTED;
    device->SectorIs4K = is4K != 0 ? 1 : 0;
    if (is4K != 0) {
        KX_Trace("KX_CreateRaidArray: Setting Array as 4K for Array %d\n, logical", handle);
    }
    device->ParentCount = 1;
    device->Parents[0].DeviceID = KX_OsServices->HostSerialNumber;
    device->Parents[0].DeviceHandle.Internal = KX_IOC_DEVICE_MANAGEMENT;
    // Allocated before the array is installed, so running out of memory can still be undone by
    // freeing the record.
    if (raidClass == KX_RAID_CLASS_PARITY) {
        device->NvmeStripeLocks =
            static_cast<KX_NVME_STRIPE_BUCKET*>(KX_MALLOC(KX_NVME_STRIPE_LOCK_BYTES));
        if (device->NvmeStripeLocks == nullptr) {
            KX_FreeLogicalDevice(device);
            return KX_STATUS_NO_MEMORY;
        }
        std::memset(static_cast<void*>(device->NvmeStripeLocks), 0, KX_NVME_STRIPE_LOCK_BYTES);
    }
    // The bitmap fields are reset before the setup call, which also needs the capacity stored
    // above.
    if (KX_IsRedundantGeometry(device)) {
        device->Options &= ~KX_OPTION_BITMAP_VALID;
        device->Bitmap = nullptr;
        device->BitmapRegionSectors = 0;
        device->BitmapBytes = 0;
        KX_SetupLogicalBitmap(device, device->Capacity);
    }
    request->ResultId = device->Id;
    request->ResultWord = device->Id.Reserved;

    // Spares are filtered, not enforced: one that is already a member, listed twice, beyond the
    // capacity or unsuitable is left out and the creation goes on. Callers cannot assume that
    // every spare they named was taken.
    for (uint32_t i = 0; i < request->SpareCount; ++i) {
        const KX_CORE_DEVICE_ID* spare = &request->Spares[i];
        if (KX_IsElementIdPairMember(device, spare) ||
            device->SpareCount >= device->SpareCapacity) {
            continue;
        }
        bool listed = false;
        for (uint32_t j = 0; j < device->SpareCount && !listed; ++j) {
            listed = !KX_IsNull(device->Spares[j]) && KX_SameHandle(device->Spares[j], *spare);
        }
        // A spare must be able to stand in for a member: present, online, a member disk, of
        // the array's sector size and large enough for an element.
        if (!listed && KX_SpareQualifies(device, spare) == KX_STATUS_SUCCESS) {
            device->Spares[device->SpareCount++] = *spare;
        }
    }

    // An array that is to be zeroed by a task is hidden as well, even if the request did not ask
    // for it.
    if ((flags & (KX_CREATE_FLAG_HIDDEN | KX_CREATE_FLAG_ZERO_TASK)) != 0) {
        device->Options |= KX_OPTION_HIDDEN;
    }
    if ((flags & KX_CREATE_FLAG_NO_SCAN) != 0) {
        device->Options |= KX_OPTION_NO_SCAN;
    }
    // A mirror request with one column per span holds no second copy, so there is nothing for a
    // create task to build.
    const bool redundantSet =
        (device->base_type == KX_LEVEL_PARITY || device->base_type == KX_LEVEL_MIRROR) &&
        device->second_count > 1;
    bool task = false;
    // Tested first, so the zeroing task applies to any level, including volumes, and takes the
    // place of the create task for redundant sets.
    if ((flags & KX_CREATE_FLAG_ZERO_TASK) != 0) {
        device->TaskKind = KX_TASK_ZERO;
        task = true;
    } else if ((flags & KX_CREATE_FLAG_NO_TASK) == 0 && redundantSet) {
        // A legacy disk passes its data through unchanged: it has no redundancy to build.
        device->TaskKind = KX_TASK_CREATE;
        if (device->base_type == KX_LEVEL_PARITY) {
            device->Options |= KX_OPTION_RECONSTRUCT_WRITES;
        }
        task = true;
    }
    if (task) {
        if (KX_CreateTransformDevice(device, 0) == 0) {
            KX_FreeLogicalDevice(device);
            return KX_STATUS_ERROR;
        }
    } else {
        // With no task the record must show none: the task fields are cleared, and so is the
        // ProtectSectorCount stored earlier.
        device->StartIo = nullptr;
        device->ProtectFirstSector = 0;
        device->TaskKind = KX_TASK_NOT_ACTIVE;
        device->TaskStatus = 0;
        device->Activity = 0;
        device->Partner = nullptr;
        device->TransformFlags = 0;
        device->ProtectSectorCount = 0;
        device->State = KX_LD_STATE_NORMAL;
        // The caller asked for no task on an array that has parity or copies, so these were not
        // built; the option records that fact.
        if ((flags & KX_CREATE_FLAG_NO_TASK) != 0 && KX_IsRedundantGeometry(device)) {
            device->Options |= KX_OPTION_NOT_INITIALISED;
        }
    }
    // The routes are set while the record is still private. Storing the pointer makes the array
    // visible to lookups by number, and the registration that follows is given only that number.
    // Keep this order.
    KX_SetLogicalDeviceRoutes(device);
    KX_LogicalDevices[handle] = device;
    KX_RegisterLogicalDeviceRoutes(handle);
    *number = static_cast<uint16_t>(handle);
    KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_DEVICE_CREATED, handle, 0, 0, 0, 0, 0, 0, 0);
    // With an initial task the array is not finished yet, so the completion event is not posted
    // here.
    if (!task) {
        KX_ValidateLogicalDevice(device, 0, 0, 0);
        KX_PostEvent(KX_CurrentAlarmLevel(), KX_EVENT_CREATE_COMPLETED, handle, 0, 0, 0, 0, 0, 0,
                     0);
    }
    return KX_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// The command machine

namespace {

// The work record borrows the IOC's pReadConfigStruct slot. On the command IOC this holds from the
// entry stage until KX_CreateDeviceResume; on the child only from KX_CreateDeviceScanned until it
// is freed.
KX_CREATE_WORK* KX_Work(KX_IOC* ioc)
{
    return static_cast<KX_CREATE_WORK*>(ioc->pReadConfigStruct);
}

// True for requests that get no create task: volumes, legacy disks, one-column sets and those with
// the no-task flag. It must agree with the task choice in KX_CreateRaidArray; otherwise an array
// could have a task that is not started, or a start with no task set up.
bool KX_CommitsAtOnce(const KX_CORE_CREATE_LOGICAL_DEVICE* request)
{
    const bool set = request->base_type == KX_LEVEL_PARITY || request->base_type == KX_LEVEL_MIRROR;
    return request->base_type == KX_LEVEL_VOLUME ||
           (request->CreateFlags & KX_CREATE_FLAG_NO_TASK) != 0 ||
           (set && request->second_count == 1) || request->base_type == KX_LEVEL_LEGACY;
}

// Exact opposite of the test that makes KX_CreateDeviceWriteCaches commit the configuration, so an
// array either commits there or starts its task, and not both. A volume with the zero-task flag
// starts a task.
bool KX_HasInitialTask(const KX_CORE_CREATE_LOGICAL_DEVICE* request)
{
    return !KX_CommitsAtOnce(request) || (request->CreateFlags & KX_CREATE_FLAG_ZERO_TASK) != 0;
}

// Common way out once the work record exists. It gives the borrowed slot back before freeing the
// record, then restores the state and callback saved at entry and schedules the caller. The IOC
// belongs to the caller again afterwards, so nothing may follow a call to this.
void KX_CreateDeviceResume(KX_IOC* parent, uint32_t status)
{
    KX_CREATE_WORK* work = KX_Work(parent);
    parent->pReadConfigStruct = work->CallerRecord;
    if (work->Request != nullptr) {
        KX_FREE(work->Request);
    }
    KX_FREE(work);
    parent->Status = status;
    parent->State = parent->ReturnState;
    parent->Callback = parent->pSavedCallback;
    KX_ScheduleCallback(parent);
}

// Validates and converts the packet while the command is still in its caller's state. The caller's
// state and callback are saved first, because each refusal has to restore them. No lock or child
// IOC is held yet, so a refusal only has to release the work record.
void KX_CreateDeviceEntry(KX_IOC* parent)
{
    parent->ReturnState = parent->State;
    parent->pSavedCallback = parent->Callback;
    const KX_SG_ENTRY& entry = parent->Chunk.Entry[0];
    const uint8_t* command =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(entry.Address));
    const uint32_t received = parent->Chunk.EntryCount != 0 ? entry.Length : 0;
    const bool query = received >= 4 && KX_Read32(command, 0) == KX_CREATE_QUERY_READ_CODE;
    const uint32_t offset = query ? KX_READ_CODE_PARAMETERS : KX_WRITE_COMMAND_PARAMETERS;
    KX_CREATE_WORK* work = static_cast<KX_CREATE_WORK*>(KX_MALLOC(sizeof(KX_CREATE_WORK)));
    // KX_CreateDeviceResume reads the work record, so without one the caller's state has to be
    // restored by hand.
    if (work == nullptr) {
        parent->Status = KX_STATUS_NO_MEMORY;
        parent->State = parent->ReturnState;
        parent->Callback = parent->pSavedCallback;
        KX_ScheduleCallback(parent);
        return;
    }
    std::memset(work, 0, sizeof(*work));
    // The slot must hold the work record before the first call to KX_CreateDeviceResume, which
    // finds it there.
    work->CallerRecord = parent->pReadConfigStruct;
    parent->pReadConfigStruct = work;
    if (command == nullptr || received < offset + sizeof(KX_CREATE_DEVICE_PACKET)) {
        KX_CreateDeviceResume(parent, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    const uint8_t* packet = command + offset;
    const uint32_t length = received - offset;
    const uint32_t declared = KX_Read32(packet, offsetof(KX_CREATE_DEVICE_PACKET, MemberCount));
    if (declared != 0 && KX_CreatePacketMemberCount(packet, length) != declared) {
        KX_CreateDeviceResume(parent, KX_STATUS_INVALID_PARAMETER);
        return;
    }
    // Sized from the declared count, which has just been checked against the received bytes. A
    // count over the list limit gives 0 bytes and leaves through the same exit as a failed
    // allocation.
    const uint32_t bytes = KX_CreateRequestBytes(declared);
    work->Request =
        bytes != 0 ? static_cast<KX_CORE_CREATE_LOGICAL_DEVICE*>(KX_MALLOC(bytes)) : nullptr;
    if (work->Request == nullptr) {
        KX_CreateDeviceResume(parent, KX_STATUS_NO_MEMORY);
        return;
    }
    const uint32_t status = KX_ConvertCreatePacket(work->Request, packet, length);
    if (status != KX_STATUS_SUCCESS) {
        KX_CreateDeviceResume(parent, status);
        return;
    }
    work->Query = query ? 1 : 0;
    if (query) {
        // The flag is forced on for the read code, so a query cannot create an array even if its
        // packet leaves the flag out.
        work->Request->CreateFlags |= KX_CREATE_FLAG_QUERY;
        work->QueryReply = static_cast<uint8_t*>(parent->pRawResult);
        work->QueryReplyBytes = parent->RawResultLength;
    }
    // The first member that is a known disk decides the sector size of the work.
    for (uint32_t i = 0; i < work->Request->MemberCount; ++i) {
        if (KX_FindPhysicalDeviceById(work->Request->Members[i].DeviceID) != nullptr) {
            if (KX_IsPhysicalDevice4K(&work->Request->Members[i])) {
                parent->Flags |= KX_IOC_FLAG_4K;
            }
            break;
        }
    }
    parent->Callback = KX_CreateDevice;
    parent->State = KX_CREATE_STATE_GET_IOC;
    // Cleared so that a null slot on the next entry means that the allocation failed. State and
    // callback are set before the call because that is where the machine resumes.
    parent->pChildSlot = nullptr;
    KX_AllocIocs(parent, &parent->pChildSlot, 1);
}

void KX_CreateDeviceGetLock(KX_IOC* parent)
{
    parent->State = KX_CREATE_STATE_LOCKED;
    parent->LockLine = KX_CREATE_LOCK_LINE;
    KX_GetConfigWriteLock(parent, 1);
}

// Hands the work to the child IOC, which runs the remaining stages while the command IOC waits
// with the lock. The child takes over the sector size and the lock-inheritance flag, and starts
// with a disk scan so that the creation rules see the current disks. Its work record is attached
// only after the scan.
void KX_CreateDeviceLocked(KX_IOC* parent)
{
    KX_IOC* child = parent->pChildSlot;
    parent->pChildSlot = nullptr;
    child->pParent = parent;
    child->Callback = KX_CreateDevice;
    child->Flags = parent->Flags & (KX_IOC_FLAG_4K);
    child->Flags3 = parent->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK;
    child->StartReason = KX_TASK_REASON_INITIAL;
    child->Status = KX_STATUS_SUCCESS;
    child->State = KX_CREATE_STATE_SCANNED;
    child->pReadConfigStruct = nullptr;
    KX_ScanDisk(child);
}

void KX_CreateDeviceScanned(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    child->pReadConfigStruct = parent->pReadConfigStruct;
    KX_CREATE_WORK* work = KX_Work(child);
    KX_CORE_CREATE_LOGICAL_DEVICE* request = work->Request;
    // The scan's own status is dropped: whether the members are usable is decided by the creation
    // rules.
    child->Status = KX_STATUS_SUCCESS;
    if (work->Query != 0) {
        KX_CREATE_QUERY_RESULT result;
        // The reply is copied in and out only if the whole structure fits. Fields that
        // KX_CreateRaidArray does not set keep what the buffer held; a smaller buffer is left
        // untouched.
        const bool room =
            work->QueryReply != nullptr && work->QueryReplyBytes >= sizeof(KX_CREATE_QUERY_RESULT);
        if (room) {
            std::memcpy(&result, work->QueryReply, sizeof(result));
        } else {
            std::memset(&result, 0, sizeof(result));
        }
        child->Status = KX_CreateRaidArray(request, &work->Number, &result);
        if (room) {
            std::memcpy(work->QueryReply, &result, sizeof(result));
        }
        child->State = KX_CREATE_STATE_FINISH;
        KX_ScheduleCallback(child);
        return;
    }
    // Takes out the first cache bit found, in the order keep, on, off, so that it does not end up
    // in the array's stored CachePolicy. It is put back after the call, on failure too, because
    // KX_CreateDeviceWriteCaches still reads it.
    for (uint32_t bit : {KX_CREATE_CACHE_KEEP, KX_CREATE_CACHE_ON, KX_CREATE_CACHE_OFF}) {
        if ((request->OptionWord & bit) != 0) {
            work->ClearedOption = bit;
            request->OptionWord &= ~bit;
            break;
        }
    }
    child->Status = KX_CreateRaidArray(request, &work->Number, nullptr);
    request->OptionWord |= work->ClearedOption;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_Trace("KX_CreateDevice: Failed\n");
        child->State = KX_CREATE_STATE_FINISH;
        KX_ScheduleCallback(child);
        return;
    }
    // Set before the branch, so a request that skips zeroing continues at the same stage as one
    // whose zeroing has finished.
    child->State = KX_CREATE_STATE_ZEROED;
    if ((request->CreateFlags & KX_CREATE_FLAG_NO_ZERO) != 0) {
        KX_ScheduleCallback(child);
        return;
    }
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Number];
    child->Device = work->Number;
    child->Route = 0;
    child->DeviceKey = {work->Number, 0};
    child->Lba = 0;
    child->WorkLba = 0;
    // Both cases cover 16 KiB at the start of the array: 4 x 4096 and 32 x 512 bytes.
    child->SectorCount = device->SectorIs4K != 0 ? 4 : 32;
    KX_ZeroRegion(child);
}

// Runs after the zeroing, or directly when it was skipped, and clears the bitmap of a redundant
// array over its whole length. Other arrays pass straight to the write-cache stage.
void KX_CreateDeviceZeroed(KX_IOC* child)
{
    KX_CREATE_WORK* work = KX_Work(child);
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Number];
    // A failed zeroing does not stop the creation.
    child->Status = KX_STATUS_SUCCESS;
    child->pLogicalDevice = device;
    child->State = KX_CREATE_STATE_BITMAP_DONE;
    if (device != nullptr && KX_IsRedundant(device)) {
        child->Flags3 |= KX_IOC_FLAG3_CLEAR_BITMAP;
        child->DeviceKey = {work->Number, 0};
        child->WorkLba = 0;
        child->SectorCount = KX_IOC_WHOLE_DEVICE;
        KX_SetLogicalBitmap(child);
        return;
    }
    KX_ScheduleCallback(child);
}

// Picks the cache command from the disk's own feature bits. The keep bit beats the others, and an
// "on" bit beats the "off" bit; 0 means that the disk is left as it is.
uint32_t KX_OwnCachePolicy(const KX_CORE_PHYSICAL_DEVICE* disk)
{
    if ((disk->Features & KX_PD_FEATURE_KEEP_WRITE_CACHE) != 0) {
        return 0;
    }
    if ((disk->Features & (KX_FEATURE_CACHE_ON_A | KX_FEATURE_CACHE_ON_B)) != 0) {
        return KX_PD_CMD_WRITE_CACHE_ON;
    }
    if ((disk->Features & KX_FEATURE_CACHE_OFF) != 0) {
        return KX_PD_CMD_WRITE_CACHE_OFF;
    }
    return 0;
}

// Sets the write cache of each member and spare, then either commits the configuration or leaves
// that to the initial task. Cache failures are traced but do not change the child's status,
// because the array is already installed. A failed bitmap clear is dropped in the same way when
// the status is reset.
void KX_CreateDeviceWriteCaches(KX_IOC* child)
{
    KX_CREATE_WORK* work = KX_Work(child);
    KX_CORE_CREATE_LOGICAL_DEVICE* request = work->Request;
    child->Flags3 &= ~KX_IOC_FLAG3_CLEAR_BITMAP;
    child->Status = KX_STATUS_SUCCESS;
    KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[work->Number];
    const uint32_t option = request->OptionWord;
    const bool keep = (option & KX_CREATE_CACHE_KEEP) != 0;
    for (uint32_t span = 0; device != nullptr && span < device->first_count; ++span) {
        for (uint32_t column = 0; column < device->second_count; ++column) {
            const KX_CORE_DEVICE_ID* disk = &KX_Element(device, span, column)->Disk;
            KX_Trace("%s: first=%d, second=%d, first_count=%d, second_count=%d, item=%d\n",
                     "KX_CreateDevice", span, column, device->first_count, device->second_count,
                     span * device->second_count + column);
            KX_Trace("%s: pCoreCreateLogicalDevice=0x%x, core_device_id.DeviceID=0x%x, "
                     "DeviceHandle.Internal=%d \n",
                     "KX_CreateDevice", request, disk->DeviceID, disk->DeviceHandle.Internal);
            uint32_t subCode = 0;
            uint32_t fromDefault = 0;
            // An explicit on or off applies to all members alike. With the keep bit, or with no
            // cache bit at all, each disk's own policy decides, and the last argument of the
            // update call tells the two cases apart.
            if (!keep && (option & KX_CREATE_CACHE_ON) != 0) {
                subCode = KX_PD_CMD_WRITE_CACHE_ON;
            } else if (!keep && (option & KX_CREATE_CACHE_OFF) != 0) {
                subCode = KX_PD_CMD_WRITE_CACHE_OFF;
            } else {
                const KX_CORE_PHYSICAL_DEVICE* record = KX_FindPhysicalDeviceByHandle(
                    disk->DeviceHandle.Internal, disk->DeviceHandle.Route);
                if (record == nullptr) {
                    continue;
                }
                subCode = KX_OwnCachePolicy(record);
                fromDefault = 1;
            }
            if (subCode == 0) {
                continue;
            }
            const uint32_t status = KX_UpdateDiskWriteCachePolicy(
                disk->DeviceHandle.Internal, disk->DeviceHandle.Route, subCode, fromDefault);
            if (status != KX_STATUS_SUCCESS) {
                KX_Trace("%s: KX_UpdateDiskWriteCachePolicy method returned Failure. Failure "
                         "Code = %d\n",
                         "KX_CreateDevice", status);
            }
        }
    }
    for (uint32_t i = 0; device != nullptr && i < device->SpareCount; ++i) {
        if (KX_FindAndUpdatePDWriteCacheForQRT(device, &device->Spares[i]) != KX_STATUS_SUCCESS) {
            KX_Trace("%s: Set Physical Disk Write Cache Failed while creating VD \n",
                     "KX_CreateDevice");
        }
    }
    child->State = KX_CREATE_STATE_START_TASK;
    // Arrays without an initial task are committed here. The next state then finds nothing to
    // start and goes on to the finish, so both paths share one ending.
    if (KX_CommitsAtOnce(request) && (request->CreateFlags & KX_CREATE_FLAG_ZERO_TASK) == 0) {
        child->Flags3 |= KX_IOC_FLAG3_CONFIG_CHANGED;
        KX_UpdateConfig(child);
        return;
    }
    KX_ScheduleCallback(child);
}

// Starts the task that KX_CreateRaidArray set up on the device, or goes straight to the finish if
// there is none. The finish state is stored first, because the setup call resumes the machine
// there.
void KX_CreateDeviceStartTask(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    KX_CREATE_WORK* work = KX_Work(child);
    child->Device = work->Number;
    child->Route = 0;
    child->DeviceKey = {work->Number, 0};
    child->State = KX_CREATE_STATE_FINISH;
    if (!KX_HasInitialTask(work->Request)) {
        KX_ScheduleCallback(child);
        return;
    }
    // When the child runs under its parent's lock, the task setup is given the parent's lock
    // handle.
    if ((child->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) != 0) {
        child->LockHandle = parent->LockHandle;
    }
    child->StartReason = KX_TASK_REASON_INITIAL;
    KX_SetupTransform(child);
}

// Takes the child apart and returns to the command IOC. Success, refusal and query all end here,
// so the lock and the child are released in one place.
void KX_CreateDeviceFinish(KX_IOC* child)
{
    KX_IOC* parent = child->pParent;
    if ((child->Flags3 & KX_IOC_FLAG3_OWNS_BUFFERS) != 0) {
        KX_FreeIocBuffers(child);
    }
    // Saved now because the child is freed before the status is passed on.
    const uint32_t status = child->Status;
    // The lock was requested in the parent's name, so it is released in that name too. With the
    // inherited-lock flag this happens only if the child or the parent is found to own it.
    if ((parent->Flags3 & KX_IOC_FLAG3_UNDER_PARENT_LOCK) != 0) {
        if (KX_OwnsConfigWriteLock(child) || KX_OwnsConfigWriteLock(parent)) {
            KX_ReleaseConfigWriteLock(parent, KX_CREATE_UNLOCK_INHERITED_LINE);
        }
    } else {
        KX_ReleaseConfigWriteLock(parent, KX_CREATE_UNLOCK_LINE);
    }
    // The links are cut before the child is freed; the work record is still needed by
    // KX_CreateDeviceResume, which releases it through the parent.
    child->pParent = nullptr;
    child->pReadConfigStruct = nullptr;
    KX_FreeIoc(child);
    KX_CreateDeviceResume(parent, status);
}

} // namespace

// Entry point and callback of the whole create command. The command IOC enters, gets a child IOC
// and the configuration write lock, and then waits; the child scans the disks, creates the array,
// zeroes its start, clears its bitmap, sets the caches, commits or starts the task, and finishes.
// A query goes from creation straight to the finish. Each stage stores its next state before it
// starts work that may complete later.
void KX_CreateDevice(KX_IOC* ioc)
{
    // A foreign callback marks a new command, since the entry stage installs this function as the
    // callback. A caller must therefore not pass in an IOC whose callback is already
    // KX_CreateDevice.
    if (ioc->Callback != KX_CreateDevice) {
        KX_CreateDeviceEntry(ioc);
        return;
    }
    switch (ioc->State) {
    case KX_CREATE_STATE_GET_IOC:
        // Only the work record exists at this point, so the exit needs no lock release.
        if (ioc->pChildSlot == nullptr) {
            KX_CreateDeviceResume(ioc, KX_STATUS_NO_MEMORY);
            return;
        }
        KX_CreateDeviceGetLock(ioc);
        return;
    case KX_CREATE_STATE_LOCKED:
        KX_CreateDeviceLocked(ioc);
        return;
    case KX_CREATE_STATE_SCANNED:
        KX_CreateDeviceScanned(ioc);
        return;
    case KX_CREATE_STATE_ZEROED:
        KX_CreateDeviceZeroed(ioc);
        return;
    case KX_CREATE_STATE_BITMAP_DONE:
        KX_CreateDeviceWriteCaches(ioc);
        return;
    case KX_CREATE_STATE_START_TASK:
        KX_CreateDeviceStartTask(ioc);
        return;
    case KX_CREATE_STATE_FINISH:
        KX_CreateDeviceFinish(ioc);
        return;
    default:
        return;
    }
}
