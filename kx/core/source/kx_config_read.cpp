// Reading the configuration: every member disk's commit sector is read and checked, the disks
// are sorted into configuration groups (this host's newest, each other host's, this host's
// older generations, then the disks that lost a duplicate-id contest), one packet per group
// is read from a member whose commit names it and built into logical devices, conflicting
// versions are checked after each group, the NV copy stands in when this host's disks give
// no packet, and every disk that is not a member gets its one-disk device.
#include <cstddef>
#include <cstring>

#include "kx_checksum.h"
#include "kx_config_discovery.h"
#include "kx_config_discovery_neighbours.h"
#include "kx_config_store.h"
#include "kx_init.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_summary.h"

uint64_t KX_ReadConfigGeneration;
uint64_t KX_ReadConfigSerial;
uint64_t KX_ReadConfigChecksum512;
uint64_t KX_ReadConfigChecksum4K;
uint32_t KX_FirstConfigKind;
KX_CORE_DEVICE_ID KX_FirstConfigSource;

namespace {

constexpr uint32_t KX_READ_STATE_GET_IOC_DONE = 2;
constexpr uint32_t KX_READ_STATE_COMMITS_READ = 210;
constexpr uint32_t KX_READ_STATE_PACKET_READ = 211;
constexpr uint32_t KX_READ_STATE_SUCCESSOR_READ = 212;
constexpr uint32_t KX_READ_STATE_COMMITTED = 207;
constexpr uint32_t KX_READ_STATE_CHECKPOINTS_READ = 157;
constexpr uint32_t KX_READ_STATE_CONFLICTS_CHECKED = 129;
// Groups a read can take: one per host serial and generation found, bounded by the disks.
constexpr uint32_t KX_READ_MAX_GROUPS = 64;

struct KX_READ_GROUP {
    uint64_t Serial;
    uint64_t Generation;
    uint32_t Kind;
    KX_CONFLICT_GROUP* Conflict; // the conflict kinds: the group's disks
};

struct KX_READ_RECORD {
    uint32_t Count;
    KX_IOC** Children;
    uint8_t* Commits; // one 4 KiB slot per record of the list
    uint8_t* Packet;
    uint32_t PacketBytes;
    const KX_CORE_PHYSICAL_DEVICE* Source;
    uint32_t Changed;
    uint32_t GroupCount;
    uint32_t GroupCursor;
    uint32_t CandidateCursor; // index in the list (or conflict group) of the next disk to try
    uint32_t NvTried;
    uint32_t SuccessorCursor;             // index in the list of the next disk to catch up
    uint32_t ReinstatedBefore;            // KX_ConflictsReinstated when the read began
    uint32_t StatusBeforeCheckpoints;     // the read's status, kept across the checkpoint reads
    KX_CONFLICT_GROUP* ConflictGroups[2]; // local, foreign chains
    KX_READ_GROUP Groups[KX_READ_MAX_GROUPS];
    void* PreviousRecord;
};

KX_READ_RECORD* KX_ReadRecordOf(KX_IOC* ioc)
{
    return static_cast<KX_READ_RECORD*>(ioc->pOperationRecord);
}

KX_CORE_PHYSICAL_DEVICE* KX_DiskAt(uint32_t index)
{
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t n = 0; d != nullptr && n < index; ++n) {
        d = d->Next;
    }
    return d;
}

bool KX_Readable(const KX_CORE_PHYSICAL_DEVICE* d)
{
    return d->Type == KX_PD_TYPE_INITIALIZE && d->State != KX_PD_STATE_OFFLINE && d->State != 0;
}

void KX_ReadConfigNext(KX_IOC* ioc);

void KX_ReadConfigEnd(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    for (uint32_t i = 0; record->Children != nullptr && i < record->Count; ++i) {
        if (record->Children[i] != nullptr) {
            record->Children[i]->Chunk.Entry[0].Address = 0;
            KX_FreeIoc(record->Children[i]);
        }
    }
    if (record->Children != nullptr) {
        KX_FREE(record->Children);
    }
    if (record->Commits != nullptr) {
        KX_FREE(record->Commits);
    }
    if (record->Packet != nullptr) {
        KX_FREE(record->Packet);
    }
    for (KX_CONFLICT_GROUP* chain : record->ConflictGroups) {
        while (chain != nullptr) {
            KX_CONFLICT_GROUP* next = chain->Next;
            if (chain->Disks != nullptr) {
                KX_FREE(chain->Disks);
            }
            KX_FREE(chain);
            chain = next;
        }
    }
    ioc->pOperationRecord = record->PreviousRecord;
    KX_FREE(record);
    KX_ReadConfigSerial = KX_OsServices->HostSerialNumber;
    ioc->State = ioc->ReturnState;
    ioc->Callback = ioc->pSavedCallback;
    ioc->Callback(ioc);
}

// A commit that cannot be trusted: the disk serves no group. A disk that carries this
// system's commit but cannot be read as a member is never a pass-through disk either.
void KX_MarkBadCommit(KX_CORE_PHYSICAL_DEVICE* disk, bool damaged)
{
    disk->ConfigFlags = (disk->ConfigFlags & ~KX_PD_CONFIG_GOOD_COMMIT) | KX_PD_CONFIG_BAD_COMMIT;
    if (damaged) {
        disk->Type = KX_PD_TYPE_UNKNOWN;
        if ((disk->ConfigFlags & KX_PD_CONFIG_DAMAGED_MEMBER) == 0) {
            disk->ConfigFlags |= KX_PD_CONFIG_DAMAGED_MEMBER;
            KX_PostConfigDiskEvent(KX_EVENT_DISK_METADATA_DAMAGED, disk);
        }
    }
}

void KX_TakeCommit(KX_CORE_PHYSICAL_DEVICE* disk, const uint8_t* sector)
{
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk->Is4K);
    if (KX_CheckConfigCommit(sector) == 0) {
        KX_MarkBadCommit(disk, true);
        return;
    }
    const KX_CONFIG_COMMIT commit = KX_ReadRecord<KX_CONFIG_COMMIT>(sector);
    if (commit.Checksum == 0) {
        KX_Trace("KX_UpdateCorePhysicalDevice: *** INVALID *** Commit config checksum = 0x% I64 "
                 "x\n",
                 commit.Checksum);
        KX_MarkBadCommit(disk, true);
        return;
    }
    disk->ConfigFlags = (disk->ConfigFlags & ~KX_PD_CONFIG_BAD_COMMIT) | KX_PD_CONFIG_GOOD_COMMIT;
    // The packet must lie wholly inside the ring.
    const uint64_t sectors =
        (static_cast<uint64_t>(commit.PacketSize) + layout.SectorBytes - 1) / layout.SectorBytes;
    if (commit.PacketOffset < layout.RingStart || commit.PacketOffset >= layout.RingEnd ||
        commit.PacketOffset + sectors > layout.RingEnd) {
        KX_Trace("KX_UpdateCorePhysicalDevice: *** INVALID *** Config packet offset = 0x%x\n",
                 commit.PacketOffset);
        disk->PreviousConfigPacketOffset = layout.RingStart;
        KX_MarkBadCommit(disk, false);
        return;
    }
    disk->PreviousConfigPacketOffset = commit.PacketOffset;
    if (commit.PacketSize < KX_CONFIG_PACKET_HEADER_BYTES ||
        commit.PacketSize >= KX_COMMIT_MAX_PACKET_SIZE) {
        KX_Trace("KX_UpdateCorePhysicalDevice: *** INVALID *** Config packet size = 0x%x\n",
                 commit.PacketSize);
        disk->ConfigPacketSize = 0;
        KX_MarkBadCommit(disk, false);
        return;
    }
    disk->ConfigPacketSize = commit.PacketSize;
    disk->CommitGeneration = commit.LastOnlineGenerationNumber;
    disk->CommitSerialNumber = commit.LastOnlineSerialNumber;
    disk->ReadCommittedChecksum = commit.CommittedChecksum;
    disk->CommitCount = commit.CommitCount;
    if (commit.LastOnlineSerialNumber == KX_OsServices->HostSerialNumber) {
        if (commit.LastOnlineGenerationNumber > KX_ConfigGeneration) {
            KX_ConfigGeneration = commit.LastOnlineGenerationNumber;
        }
    } else {
        disk->Flags |= KX_PD_FLAG_FOREIGN_COMMIT;
    }
}

bool KX_GoodCommit(const KX_CORE_PHYSICAL_DEVICE* d)
{
    return KX_Readable(d) && (d->ConfigFlags & KX_PD_CONFIG_BAD_COMMIT) == 0 &&
           (d->ConfigFlags & KX_PD_CONFIG_GOOD_COMMIT) != 0;
}

// A disk with a good commit that serves the ordinary groups (a duplicate-id loser serves only
// its conflict group).
bool KX_ServesGroups(const KX_CORE_PHYSICAL_DEVICE* d)
{
    return KX_GoodCommit(d) && (d->ConfigFlags & KX_PD_CONFIG_CONFLICT_LOSER) == 0;
}

// Files a duplicate-id loser into the conflict group of its commit (checksum, generation,
// serial), a new group at the chain's end when none matches. False when memory is short.
bool KX_AddToConflictGroup(KX_CONFLICT_GROUP** chain, KX_CORE_PHYSICAL_DEVICE* disk)
{
    KX_CONFLICT_GROUP** at = chain;
    for (; *at != nullptr; at = &(*at)->Next) {
        KX_CONFLICT_GROUP* g = *at;
        if (g->CommittedChecksum == disk->ReadCommittedChecksum &&
            g->Generation == disk->CommitGeneration && g->HostSerial == disk->CommitSerialNumber) {
            break;
        }
    }
    KX_CONFLICT_GROUP* group = *at;
    if (group == nullptr) {
        group = static_cast<KX_CONFLICT_GROUP*>(KX_MALLOC(sizeof(KX_CONFLICT_GROUP)));
        if (group == nullptr) {
            return false;
        }
        std::memset(group, 0, sizeof(*group));
        group->CommittedChecksum = disk->ReadCommittedChecksum;
        group->Generation = disk->CommitGeneration;
        group->HostSerial = disk->CommitSerialNumber;
        *at = group;
    }
    const uint32_t bytes = (group->DiskCount + 1) * static_cast<uint32_t>(sizeof(disk));
    KX_CORE_PHYSICAL_DEVICE** disks = static_cast<KX_CORE_PHYSICAL_DEVICE**>(KX_MALLOC(bytes));
    if (disks == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < group->DiskCount; ++i) {
        disks[i] = group->Disks[i];
    }
    disks[group->DiskCount] = disk;
    if (group->Disks != nullptr) {
        KX_FREE(group->Disks);
    }
    group->Disks = disks;
    group->DiskCount += 1;
    return true;
}

// Disks that claim one id: when both were committed by one host the newer generation keeps
// it, else the one committed by this host, else the newer generation; the first on equal
// generations. The other takes a fresh id and serves only its conflict group, whose packet
// names it by its former id.
void KX_SplitDuplicateDiskIds(KX_READ_RECORD* record)
{
    const uint64_t host = KX_OsServices->HostSerialNumber;
    KX_CORE_PHYSICAL_DEVICE* a = KX_PhysicalDevices;
    for (uint32_t i = 0; a != nullptr && i < KX_PhysicalDeviceCount; ++i, a = a->Next) {
        if ((a->ConfigFlags & KX_PD_CONFIG_DUPLICATE_ID) == 0 || !KX_GoodCommit(a)) {
            continue;
        }
        KX_CORE_PHYSICAL_DEVICE* b = a->Next;
        for (uint32_t j = i + 1; b != nullptr && j < KX_PhysicalDeviceCount; ++j, b = b->Next) {
            if (b->Id.DeviceID != a->Id.DeviceID || !KX_GoodCommit(b)) {
                continue;
            }
            bool aKeeps = a->CommitGeneration >= b->CommitGeneration;
            if (a->CommitSerialNumber != b->CommitSerialNumber &&
                (a->CommitSerialNumber == host || b->CommitSerialNumber == host)) {
                aKeeps = a->CommitSerialNumber == host;
            }
            KX_CORE_PHYSICAL_DEVICE* loser = aKeeps ? b : a;
            loser->FormerIdentity = loser->Id;
            loser->Id.DeviceID = KX_DrawDiskId();
            loser->ConfigFlags &= ~KX_PD_CONFIG_DUPLICATE_ID;
            loser->ConfigFlags |= KX_PD_CONFIG_CONFLICT_LOSER;
            KX_Trace("KX_SplitDuplicateDiskIds: disk %d takes a new id\n",
                     loser->Id.DeviceHandle.Internal);
            if (!KX_AddToConflictGroup(
                    &record->ConflictGroups[loser->CommitSerialNumber == host ? 0 : 1], loser)) {
                // Without its group the loser's configuration cannot be read: it serves none.
                loser->ConfigFlags |= KX_PD_CONFIG_BAD_COMMIT;
            }
            if (loser == a) {
                break;
            }
        }
        a->ConfigFlags &= ~KX_PD_CONFIG_DUPLICATE_ID;
    }
}

void KX_AddGroup(KX_READ_RECORD* record, uint64_t serial, uint64_t generation, uint32_t kind,
                 KX_CONFLICT_GROUP* conflict = nullptr)
{
    for (uint32_t g = 0; conflict == nullptr && g < record->GroupCount; ++g) {
        if (record->Groups[g].Serial == serial && record->Groups[g].Generation == generation &&
            record->Groups[g].Conflict == nullptr) {
            return;
        }
    }
    if (record->GroupCount < KX_READ_MAX_GROUPS) {
        record->Groups[record->GroupCount++] = {serial, generation, kind, conflict};
    }
}

// LOCAL (this host's newest generation), then each other host's newest, then this host's
// older generations, newest first, then the local and the foreign conflict groups.
void KX_CollectGroups(KX_READ_RECORD* record)
{
    const uint64_t host = KX_OsServices->HostSerialNumber;
    KX_AddGroup(record, host, KX_ConfigGeneration, KX_CONFIG_LOCAL);
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t nd = 0; d != nullptr && nd < KX_PhysicalDeviceCount; ++nd, d = d->Next) {
        if (!KX_ServesGroups(d) || d->CommitSerialNumber == host) {
            continue;
        }
        uint64_t newest = d->CommitGeneration;
        KX_CORE_PHYSICAL_DEVICE* e = KX_PhysicalDevices;
        for (uint32_t ne = 0; e != nullptr && ne < KX_PhysicalDeviceCount; ++ne, e = e->Next) {
            if (KX_ServesGroups(e) && e->CommitSerialNumber == d->CommitSerialNumber &&
                e->CommitGeneration > newest) {
                newest = e->CommitGeneration;
            }
        }
        KX_AddGroup(record, d->CommitSerialNumber, newest, KX_CONFIG_FOREIGN);
    }
    uint64_t below = KX_ConfigGeneration;
    for (;;) {
        uint64_t next = 0;
        bool found = false;
        KX_CORE_PHYSICAL_DEVICE* o = KX_PhysicalDevices;
        for (uint32_t no = 0; o != nullptr && no < KX_PhysicalDeviceCount; ++no, o = o->Next) {
            if (KX_ServesGroups(o) && o->CommitSerialNumber == host &&
                o->CommitGeneration < below && (!found || o->CommitGeneration > next)) {
                next = o->CommitGeneration;
                found = true;
            }
        }
        if (!found) {
            break;
        }
        KX_AddGroup(record, host, next, KX_CONFIG_LOCAL_OUTDATE);
        below = next;
    }
    for (uint32_t chain = 0; chain < 2; ++chain) {
        for (KX_CONFLICT_GROUP* g = record->ConflictGroups[chain]; g != nullptr; g = g->Next) {
            KX_AddGroup(record, g->HostSerial, g->Generation,
                        chain == 0 ? KX_CONFIG_LOCAL_CONFLICT : KX_CONFIG_FOREIGN_CONFLICT, g);
        }
    }
}

// This host's disks: older or newest generation, and whether the commit's checksum is the one
// this host's newest commit of the disk's form carries (which becomes the committed checksum
// of that form).
void KX_MarkGenerations()
{
    const uint64_t host = KX_OsServices->HostSerialNumber;
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t nd = 0; d != nullptr && nd < KX_PhysicalDeviceCount; ++nd, d = d->Next) {
        if (KX_ServesGroups(d) && d->CommitSerialNumber == host &&
            d->CommitGeneration == KX_ConfigGeneration) {
            (d->Is4K != 0 ? KX_CommittedChecksum4K : KX_CommittedChecksum512) =
                d->ReadCommittedChecksum;
        }
    }
    d = KX_PhysicalDevices;
    for (uint32_t nd = 0; d != nullptr && nd < KX_PhysicalDeviceCount; ++nd, d = d->Next) {
        if (!KX_ServesGroups(d) || d->CommitSerialNumber != host) {
            continue;
        }
        d->ConfigFlags |= d->CommitGeneration < KX_ConfigGeneration ? KX_PD_CONFIG_OLDER_GENERATION
                                                                    : KX_PD_CONFIG_CURRENT;
        const uint64_t committed = d->Is4K != 0 ? KX_CommittedChecksum4K : KX_CommittedChecksum512;
        d->ConfigFlags |= d->ReadCommittedChecksum == committed ? KX_PD_CONFIG_CHECKSUM_SAME
                                                                : KX_PD_CONFIG_CHECKSUM_DIFFERS;
    }
}

void KX_ReadConfigCommitted(KX_IOC* worker)
{
    KX_ReadConfigNext(worker->pParent);
}

// The configuration NV region's copy of this host's last committed packet: taken when the
// disks give none (or at start-up before them). The copy names a packet that must lie in the
// region and be the one committed. 1 when a packet was built (result in changed).
bool KX_ReadConfigFromNv(KX_READ_RECORD* record)
{
    record->NvTried = 1;
    KX_NV_COMMIT_COPY copy;
    KX_ReadNvCommitCopy(&copy, 0);
    if (KX_CheckConfigCommit(&copy) == 0 || copy.PacketSize == 0 ||
        copy.PacketSize > KX_COMMIT_MAX_PACKET_SIZE) {
        KX_Trace("KX_ReadConfig: no valid NV commit copy\n");
        return false;
    }
    const uint64_t offset = static_cast<uint64_t>(copy.PacketOffset) * KX_SECTOR_BYTES_512;
    if (offset < KX_NV_PACKET_RING_OFFSET || offset + copy.PacketSize > KX_ConfigNvRegion.Size) {
        KX_Trace("KX_ReadConfig: NV packet outside the region\n");
        return false;
    }
    uint8_t* packet = static_cast<uint8_t*>(KX_MALLOC(copy.PacketSize));
    if (packet == nullptr) {
        return false;
    }
    KX_OsServices->CopyMemory(
        packet, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(KX_ConfigNvRegion.Base)) + offset,
        KX_OsServices->GlobalMemoryId, KX_ConfigNvRegion.MemoryId, copy.PacketSize);
    bool built = false;
    if (KX_VerifyConfigPacket(packet, copy.PacketSize) == KX_STATUS_SUCCESS &&
        KX_LoadLe64(packet) == copy.CommittedChecksum) {
        KX_ReadConfigSerial = copy.LastOnlineSerialNumber;
        KX_ReadConfigGeneration = copy.LastOnlineGenerationNumber;
        KX_ReadConfigChecksum512 = copy.CommittedChecksum;
        if (KX_FirstConfigKind == 0) {
            KX_FirstConfigKind = KX_CONFIG_NV;
        }
        const KX_CORE_DEVICE_ID none{};
        record->Changed |=
            KX_BuildConfigArrays(packet, copy.PacketSize, KX_CONFIG_NV, &none, 1, nullptr);
        built = true;
    } else {
        KX_Trace("KX_ReadConfig: NV packet is not the committed one\n");
    }
    KX_FREE(packet);
    return built;
}

// The next disk that may hold the group's packet, from the candidate cursor on; null when
// the group has none left.
KX_CORE_PHYSICAL_DEVICE* KX_NextCandidate(KX_READ_RECORD* record, const KX_READ_GROUP& group)
{
    if (group.Conflict != nullptr) {
        while (record->CandidateCursor < group.Conflict->DiskCount) {
            KX_CORE_PHYSICAL_DEVICE* d = group.Conflict->Disks[record->CandidateCursor++];
            if (KX_GoodCommit(d) && d->ConfigPacketSize != 0) {
                return d;
            }
        }
        return nullptr;
    }
    KX_CORE_PHYSICAL_DEVICE* d = KX_DiskAt(record->CandidateCursor);
    for (; d != nullptr && record->CandidateCursor < record->Count;
         d = d->Next, ++record->CandidateCursor) {
        if (KX_ServesGroups(d) && d->ConfigPacketSize != 0 &&
            d->CommitSerialNumber == group.Serial && d->CommitGeneration == group.Generation) {
            record->CandidateCursor += 1;
            return d;
        }
    }
    return nullptr;
}

// The bitmaps are in: the worker goes on to the scan checkpoints.
void KX_ReadConfigBitmapsRead(KX_IOC* worker)
{
    worker->Status = KX_STATUS_SUCCESS;
    worker->State = KX_READ_STATE_CHECKPOINTS_READ;
    worker->Callback = KX_ReadConfigCommitted;
    KX_ConfigBitmapIo(worker);
}

void KX_ReadConfigFinish(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    // Every group read: a missing member whose disk is back but did not take the
    // configuration lets the disk go; validate, report the changes, commit when reading
    // changed anything.
    KX_CheckAllElements();
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device != nullptr) {
            KX_ValidateLogicalDevice(device, 0, 0, 0);
            if (device->Partner != nullptr) {
                KX_ValidateLogicalDevice(device->Partner, 0, 0, 0);
            }
        }
    }
    KX_ReportPhysicalDeviceChanges();
    if (KX_ConflictsReinstated != record->ReinstatedBefore) {
        record->Changed = 1;
    }
    // The devices take their bitmaps and scan positions back from disk before the commit,
    // on the worker child: the read's own return point stays as it is.
    record->StatusBeforeCheckpoints = ioc->Status;
    ioc->State = KX_READ_STATE_CHECKPOINTS_READ;
    if (record->Children == nullptr || record->Children[0] == nullptr) {
        KX_ReadConfigNext(ioc);
        return;
    }
    KX_IOC* worker = record->Children[0];
    worker->pParent = ioc;
    worker->Flags = 0;
    worker->Flags3 = 0;
    worker->Status = KX_STATUS_SUCCESS;
    worker->State = KX_READ_STATE_CHECKPOINTS_READ;
    worker->Callback = KX_ReadConfigBitmapsRead;
    KX_ConfigBitmap(worker);
}

void KX_ReadConfigCheckpointsRead(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    ioc->Status = record->StatusBeforeCheckpoints;
    ioc->State = KX_READ_STATE_COMMITTED;
    ioc->Callback = KX_ReadConfigNext;
    if (record->Changed != 0 && KX_OsServices->ConfigWritesEnabled == 1 &&
        record->Children != nullptr) {
        // The update runs on the worker child: it keeps records of its own on its block.
        KX_IOC* worker = record->Children[0];
        worker->pParent = ioc;
        worker->Flags = 0;
        worker->Flags3 = 0;
        worker->Status = KX_STATUS_SUCCESS;
        worker->State = KX_READ_STATE_COMMITTED;
        worker->Callback = KX_ReadConfigCommitted;
        KX_UpdateConfig(worker);
    } else {
        // Nothing to commit: the miniport still gets the devices as this read left them.
        KX_BuildLogicalDeviceSummary();
        KX_ReadConfigNext(ioc);
    }
}

void KX_ReadNextGroup(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    while (record->GroupCursor < record->GroupCount) {
        const KX_READ_GROUP& group = record->Groups[record->GroupCursor];
        KX_CORE_PHYSICAL_DEVICE* d = KX_NextCandidate(record, group);
        if (d == nullptr) {
            // This host's disks gave no packet: the NV copy stands in, and what it gives is
            // written back to the disks.
            if (group.Kind == KX_CONFIG_LOCAL) {
                const bool built = record->NvTried == 0 && KX_ReadConfigFromNv(record);
                if (built || KX_NvCommitValid == 1) {
                    record->Changed = 1;
                }
            }
            record->GroupCursor += 1;
            record->CandidateCursor = 0;
            continue;
        }
        KX_ReadConfigGeneration = d->CommitGeneration;
        KX_ReadConfigSerial = d->CommitSerialNumber;
        // The two sector forms of one packet have two checksums: each form's is taken from
        // a member of the group with that form, then the packet's own disk's.
        KX_CORE_PHYSICAL_DEVICE* m = KX_PhysicalDevices;
        for (uint32_t nm = 0; m != nullptr && nm < KX_PhysicalDeviceCount; ++nm, m = m->Next) {
            if (KX_GoodCommit(m) && m->CommitSerialNumber == group.Serial &&
                m->CommitGeneration == group.Generation) {
                (m->Is4K != 0 ? KX_ReadConfigChecksum4K : KX_ReadConfigChecksum512) =
                    m->ReadCommittedChecksum;
            }
        }
        if (d->Is4K != 0) {
            KX_ReadConfigChecksum4K = d->ReadCommittedChecksum;
        } else {
            KX_ReadConfigChecksum512 = d->ReadCommittedChecksum;
        }
        const uint32_t sectorBytes = d->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
        const uint32_t sectors = (d->ConfigPacketSize + sectorBytes - 1) / sectorBytes;
        record->PacketBytes = sectors * sectorBytes;
        record->Packet = static_cast<uint8_t*>(KX_MALLOC(record->PacketBytes));
        if (record->Packet == nullptr) {
            ioc->Status = KX_STATUS_NO_MEMORY;
            break;
        }
        std::memset(record->Packet, 0, record->PacketBytes);
        record->Source = d;
        KX_Trace("KX_ReadConfig: p_core_phy_device 0x%x, read config packet from 0x%x\n", d,
                 d->PreviousConfigPacketOffset);
        ioc->State = KX_READ_STATE_PACKET_READ;
        ioc->Callback = KX_ReadConfigNext;
        KX_FanOutBegin(ioc);
        KX_StartDiskTransfer(ioc, record->Children[0], d, record->Packet,
                             d->PreviousConfigPacketOffset, sectors,
                             KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ);
        KX_FanOutEnd(ioc, 1);
        return;
    }
    KX_ReadConfigFinish(ioc);
}

// The packet read for a group is taken only when it is the one the disk's commit names:
// its checksum must be the committed checksum. Otherwise the next member of the group is
// tried. After a group is built, the devices that hold a conflicting version are checked.
void KX_ReadConfigPacketRead(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    const KX_CORE_PHYSICAL_DEVICE* source = record->Source;
    const bool read = record->Children[0]->Status == KX_STATUS_SUCCESS;
    const bool committed =
        read &&
        KX_VerifyConfigPacket(record->Packet, source->ConfigPacketSize) == KX_STATUS_SUCCESS &&
        KX_LoadLe64(record->Packet) == source->ReadCommittedChecksum;
    if (!committed) {
        KX_Trace("KX_ReadConfig: packet of device %d is not the committed one\n",
                 source->Id.DeviceHandle.Internal);
        KX_FREE(record->Packet);
        record->Packet = nullptr;
        KX_ReadNextGroup(ioc);
        return;
    }
    const KX_READ_GROUP& group = record->Groups[record->GroupCursor];
    uint32_t flag = 0;
    if (group.Kind == KX_CONFIG_LOCAL) {
        KX_Trace("KX_ReadConfig: KX_CONFIG_LOCAL\n");
        if (KX_FirstConfigKind == 0 || KX_FirstConfigSource.DeviceID == 0) {
            KX_FirstConfigSource = source->Id;
            KX_FirstConfigKind = KX_CONFIG_LOCAL;
        }
        flag = KX_LocalPacketSeen == 0 ? 1 : 0;
    }
    record->Changed |= KX_BuildConfigArrays(record->Packet, source->ConfigPacketSize, group.Kind,
                                            &source->Id, flag, group.Conflict);
    KX_FREE(record->Packet);
    record->Packet = nullptr;
    record->GroupCursor += 1;
    record->CandidateCursor = 0;
    ioc->State = KX_READ_STATE_CONFLICTS_CHECKED;
    ioc->Callback = KX_ReadConfigNext;
    KX_CheckAllConflicts(ioc);
}

// An update writes its packet to every selected disk before the first commit, so a power
// failure among the commits leaves some disks with their previous commit (this host's older
// generation, or another host's when this host was taking the disks over) while their rings
// already hold the packet that this host's newest commits name. Such a disk missed only its
// commit: it is taken as committed, so that the newest configuration finds every member it
// wrote. The newest disk of the same sector form gives the packet's size and checksum.
const KX_CORE_PHYSICAL_DEVICE* KX_NewestOfForm(uint64_t newest, uint32_t is4K)
{
    const uint64_t host = KX_OsServices->HostSerialNumber;
    const KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t n = 0; d != nullptr && n < KX_PhysicalDeviceCount; ++n, d = d->Next) {
        if (KX_ServesGroups(d) && d->CommitSerialNumber == host && d->CommitGeneration == newest &&
            d->Is4K == is4K && d->ConfigPacketSize != 0) {
            return d;
        }
    }
    return nullptr;
}

uint64_t KX_NewestLocalGeneration()
{
    const uint64_t host = KX_OsServices->HostSerialNumber;
    uint64_t newest = 0;
    const KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t n = 0; d != nullptr && n < KX_PhysicalDeviceCount; ++n, d = d->Next) {
        if (KX_ServesGroups(d) && d->CommitSerialNumber == host && d->CommitGeneration > newest) {
            newest = d->CommitGeneration;
        }
    }
    return newest;
}

// The ring position at which the newest update wrote the disk's packet when the disk missed
// that update's commit; 0 when it cannot have. Of this host's disks only those one generation
// behind qualify: the packet of an earlier update has another checksum.
uint32_t KX_SuccessorPosition(const KX_CORE_PHYSICAL_DEVICE* d, uint64_t newest)
{
    if (newest == 0 || !KX_ServesGroups(d) || d->ConfigPacketSize == 0) {
        return 0;
    }
    if (d->CommitSerialNumber == KX_OsServices->HostSerialNumber &&
        d->CommitGeneration + 1 != newest) {
        return 0;
    }
    const KX_CORE_PHYSICAL_DEVICE* reference = KX_NewestOfForm(newest, d->Is4K);
    return reference != nullptr ? KX_PlaceConfigPacket(d, reference->ConfigPacketSize) : 0;
}

void KX_ReadConfigGroups(KX_IOC* ioc);

void KX_ReadNextSuccessor(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    const uint64_t newest = KX_NewestLocalGeneration();
    KX_CORE_PHYSICAL_DEVICE* d = KX_DiskAt(record->SuccessorCursor);
    for (; d != nullptr && record->SuccessorCursor < record->Count;
         d = d->Next, ++record->SuccessorCursor) {
        const uint32_t position = KX_SuccessorPosition(d, newest);
        if (position == 0) {
            continue;
        }
        const uint32_t size = KX_NewestOfForm(newest, d->Is4K)->ConfigPacketSize;
        const uint32_t sectorBytes = d->Is4K != 0 ? KX_SECTOR_BYTES_4K : KX_SECTOR_BYTES_512;
        const uint32_t sectors = (size + sectorBytes - 1) / sectorBytes;
        record->PacketBytes = sectors * sectorBytes;
        record->Packet = static_cast<uint8_t*>(KX_MALLOC(record->PacketBytes));
        if (record->Packet == nullptr) {
            break; // the disk stays behind: its older generation is read as such
        }
        std::memset(record->Packet, 0, record->PacketBytes);
        record->Source = d;
        ioc->State = KX_READ_STATE_SUCCESSOR_READ;
        ioc->Callback = KX_ReadConfigNext;
        KX_FanOutBegin(ioc);
        KX_StartDiskTransfer(ioc, record->Children[0], d, record->Packet, position, sectors,
                             KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ);
        KX_FanOutEnd(ioc, 1);
        return;
    }
    KX_ReadConfigGroups(ioc);
}

// The packet after the disk's committed one is taken for its commit only when it is the
// newest commit's packet (its checksum) written as the successor of the disk's own (its
// header names the disk's committed position).
void KX_ReadConfigSuccessorRead(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    KX_CORE_PHYSICAL_DEVICE* d = KX_DiskAt(record->SuccessorCursor);
    record->SuccessorCursor += 1;
    const uint64_t newest = KX_NewestLocalGeneration();
    const KX_CORE_PHYSICAL_DEVICE* reference =
        d != nullptr ? KX_NewestOfForm(newest, d->Is4K) : nullptr;
    const uint32_t position = d != nullptr ? KX_SuccessorPosition(d, newest) : 0;
    if (reference != nullptr && position != 0 && d == record->Source &&
        record->Children[0]->Status == KX_STATUS_SUCCESS &&
        KX_VerifyConfigPacket(record->Packet, reference->ConfigPacketSize) == KX_STATUS_SUCCESS &&
        KX_LoadLe64(record->Packet) == reference->ReadCommittedChecksum &&
        KX_LoadLe32(record->Packet + offsetof(KX_CONFIG_PACKET, PreviousConfigPacketOffset)) ==
            d->PreviousConfigPacketOffset) {
        KX_Trace("KX_ReadConfig: device %d holds generation %d's packet, its commit missed\n",
                 d->Id.DeviceHandle.Internal, static_cast<uint32_t>(newest));
        d->CommitGeneration = newest;
        d->CommitSerialNumber = reference->CommitSerialNumber;
        d->Flags &= ~KX_PD_FLAG_FOREIGN_COMMIT;
        d->ReadCommittedChecksum = reference->ReadCommittedChecksum;
        d->PreviousConfigPacketOffset = position;
        d->ConfigPacketSize = reference->ConfigPacketSize;
        d->CommitCount += 1;
    }
    KX_FREE(record->Packet);
    record->Packet = nullptr;
    record->Source = nullptr;
    KX_ReadNextSuccessor(ioc);
}

void KX_ReadConfigGroups(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    KX_MarkGenerations();
    KX_CollectGroups(record);
    // At start-up the NV copy of the last committed configuration is built first; the
    // disks' packets then merge into it.
    if (KX_NvCommitValid == 1 && KX_RescanInProgress == 0) {
        KX_ReadConfigFromNv(record);
    }
    KX_ReadNextGroup(ioc);
}

void KX_ReadConfigCommitsRead(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t i = 0; d != nullptr && i < record->Count; ++i, d = d->Next) {
        if (!KX_Readable(d)) {
            continue;
        }
        if (record->Children[i]->Status != KX_STATUS_SUCCESS) {
            KX_Trace("KX_UpdateCorePhysicalDevice io error - status %d\n",
                     record->Children[i]->Status);
            d->State = KX_PD_STATE_OFFLINE;
            continue;
        }
        KX_TakeCommit(d, record->Commits + i * KX_SECTOR_BYTES_4K);
    }
    KX_SplitDuplicateDiskIds(record);
    record->SuccessorCursor = 0;
    KX_ReadNextSuccessor(ioc);
}

void KX_ReadConfigMembersLast(KX_IOC* ioc)
{
    if (KX_OsServices->ConfigWritesEnabled == 1) {
        KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
        for (uint32_t i = 0; d != nullptr && i < KX_PhysicalDeviceCount; ++i, d = d->Next) {
            if (d->Type != KX_PD_TYPE_UNKNOWN && d->Type != KX_PD_TYPE_LEGACY) {
                continue;
            }
            if ((d->DiskWriteCacheFlag & KX_WCF_APPLIED) == 0) {
                const uint32_t policy = KX_GetDiskWriteCacheDefault(d->Id.DeviceHandle.Internal,
                                                                    d->Id.DeviceHandle.Route);
                if (policy == KX_WRITE_CACHE_DEFAULT_ON || policy == KX_WRITE_CACHE_DEFAULT_OFF) {
                    KX_UpdateDiskWriteCachePolicy(
                        d->Id.DeviceHandle.Internal, d->Id.DeviceHandle.Route,
                        policy == KX_WRITE_CACHE_DEFAULT_ON ? KX_FEATURE_WRITE_CACHE_ON
                                                            : KX_FEATURE_WRITE_CACHE_OFF,
                        1);
                }
            }
            KX_AllocDeviceLogicalDevice(d);
        }
    }
    KX_ReadConfigEnd(ioc);
}

void KX_ReadConfigNext(KX_IOC* ioc)
{
    switch (ioc->State) {
    case KX_READ_STATE_COMMITS_READ:
        KX_ReadConfigCommitsRead(ioc);
        return;
    case KX_READ_STATE_PACKET_READ:
        KX_ReadConfigPacketRead(ioc);
        return;
    case KX_READ_STATE_SUCCESSOR_READ:
        KX_ReadConfigSuccessorRead(ioc);
        return;
    case KX_READ_STATE_CHECKPOINTS_READ:
        KX_ReadConfigCheckpointsRead(ioc);
        return;
    case KX_READ_STATE_COMMITTED:
        KX_ReadConfigMembersLast(ioc);
        return;
    case KX_READ_STATE_CONFLICTS_CHECKED:
        if (ioc->Status == KX_STATUS_NO_MEMORY) {
            ioc->Status = KX_STATUS_SUCCESS; // the held versions stay held
        }
        KX_ReadNextGroup(ioc);
        return;
    }
    KX_Trace("KX_ReadConfig: unknown state %d\n", ioc->State);
}

void KX_ReadConfigGetIocDone(KX_IOC* ioc)
{
    KX_READ_RECORD* record = KX_ReadRecordOf(ioc);
    if (record->Children[0] == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ReadConfigEnd(ioc);
        return;
    }
    ioc->State = KX_READ_STATE_COMMITS_READ;
    ioc->Callback = KX_ReadConfigNext;
    KX_FanOutBegin(ioc);
    uint32_t started = 0;
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t i = 0; d != nullptr && i < record->Count; ++i, d = d->Next) {
        if (!KX_Readable(d)) {
            continue;
        }
        started += 1;
        KX_StartDiskTransfer(ioc, record->Children[i], d, record->Commits + i * KX_SECTOR_BYTES_4K,
                             KX_DiskLayout(d->Is4K).CommitLba, 1,
                             KX_IOC_FLAG_METADATA | KX_IOC_FLAG_READ);
    }
    KX_FanOutEnd(ioc, started);
}

} // namespace

void KX_ReadConfig(KX_IOC* ioc)
{
    ioc->pSavedCallback = ioc->Callback;
    ioc->ReturnState = ioc->State;
    if (KX_OsServices->ConfigWritesEnabled == 0) {
        ioc->Callback(ioc);
        return;
    }
    // The change level of this read starts afresh; the element checks and the change report
    // of the read raise it.
    KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;
    const uint32_t count = KX_PhysicalDeviceCount;
    KX_READ_RECORD* record = KX_PushOperationRecord<KX_READ_RECORD>(ioc);
    if (record == nullptr) {
        return;
    }
    record->Count = count;
    record->ReinstatedBefore = KX_ConflictsReinstated;
    if (count == 0) {
        // No disk at all: the configuration comes from NV memory (there is no disk to
        // write it back to).
        if (KX_NvCommitValid == 1) {
            KX_ReadConfigFromNv(record);
        }
        record->Changed = 0;
        KX_ReadConfigFinish(ioc);
        return;
    }
    record->Children = static_cast<KX_IOC**>(KX_MALLOC(count * sizeof(KX_IOC*)));
    record->Commits = static_cast<uint8_t*>(KX_MALLOC(count * KX_SECTOR_BYTES_4K));
    if (record->Children == nullptr || record->Commits == nullptr) {
        ioc->Status = KX_STATUS_NO_MEMORY;
        KX_ReadConfigEnd(ioc);
        return;
    }
    std::memset(record->Children, 0, count * sizeof(KX_IOC*));
    std::memset(record->Commits, 0, count * KX_SECTOR_BYTES_4K);
    ioc->State = KX_READ_STATE_GET_IOC_DONE;
    ioc->Callback = KX_ReadConfigGetIocDone;
    KX_AllocIocs(ioc, record->Children, count);
}
