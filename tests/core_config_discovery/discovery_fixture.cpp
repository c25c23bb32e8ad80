/*
 * Puts a fake hardware and controller layer under the array-discovery code and runs that code's
 * state machines to completion on simulated time. A request sent to a bus arrives in BusIo, which
 * answers the management channel from that bus's FakeBus and passes other devices to the core
 * fixture's in-memory disks. WriteMember fills those disks with stored sectors, and BuildReport
 * makes the device reports. The callbacks are plain functions that reach the live fixture through
 * gCurrent, so one DiscoveryTest can exist at a time. A test sets up buses, disks and records,
 * calls Run, and then inspects the core's global lists.
 */
#include "discovery_fixture.h"

#include "kx_miniport_services.h"

#include <algorithm>
#include <cstring>

#include "../fuzz/disk_seeds.h"
#include "cmn/kx_hw_cmn.h"
#include "io_doubles.h"
#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_runtime.h"
#include "kx_summary.h"
#include "kx_task_services.h"

namespace discovery {

// Set first in the constructor and cleared last in the destructor. RunDone and the management
// branch of BusIo dereference it without a check, so no request may complete outside a fixture's
// lifetime.
DiscoveryTest* gCurrent = nullptr;
std::vector<std::pair<uint32_t, uint32_t>> gDriveCommands;
uint32_t gDriveCommandAnswer = 1;

namespace {

KX_HW_CommonCtrlInfo gController;
KX_HW_DRIVE_INFO gDrives[KX_HW_MAX_DRIVE_SLOTS];
// Only the addresses matter: each drive's PortRecord points at its own byte, and the distance from
// the start of the array gives the row back.
uint8_t gPortTags[KX_HW_MAX_DRIVE_SLOTS];

// The port at gPortTags + 9 is row 9 and is logged as drive 10. Logging comes before the answer,
// so a command the drive refuses appears in gDriveCommands as well.
uint32_t RecordAtaCommand(void*, void* port, uint32_t code, uint32_t, uint32_t, uint32_t, uint32_t)
{
    const uint32_t row = static_cast<uint32_t>(static_cast<uint8_t*>(port) - gPortTags);
    gDriveCommands.emplace_back(row + 1, code);
    return gDriveCommandAnswer;
}

// Points the hardware layer's global tables at static storage, so nothing is allocated here. The
// log and the answer are reset too, which keeps a refusal set by one test from reaching the next.
void InstallDrives()
{
    std::memset(static_cast<void*>(&gController), 0, sizeof(gController));
    gController.State = KX_CTRL_STARTED;
    gController.Adapter.AdapterKind = KX_HW_ADAPTER_SATA;
    gController.Family.AtaCommand = RecordAtaCommand;
    KX_AllControllerInfo[0] = &gController;
    for (uint32_t row = 0; row < KX_HW_MAX_DRIVE_SLOTS; ++row) {
        gDrives[row] = KX_HW_DRIVE_INFO{};
        gDrives[row].PortRecord = &gPortTags[row];
        KX_HW_DeviceSlotTable[row] = KX_HW_DEVICE_SLOT{};
        KX_HW_DeviceSlotTable[row].Drive = &gDrives[row];
    }
    KX_HW_DeviceSlotCount = KX_HW_MAX_DRIVE_SLOTS;
    gDriveCommands.clear();
    gDriveCommandAnswer = 1;
}

void RemoveDrives()
{
    KX_AllControllerInfo[0] = nullptr;
    std::memset(KX_HW_DeviceSlotTable, 0, sizeof(KX_HW_DeviceSlotTable));
    KX_HW_DeviceSlotCount = 0;
}

uint32_t gRunStatus = 0;
uint32_t gRunCompletions = 0;

// BusIo treats the bytes from this address on as one contiguous buffer, so a management transfer
// has to fit in the current scatter entry.
uint8_t* DataOf(KX_IOC* ioc)
{
    const KX_SG_ENTRY& e = ioc->pCurrentChunk->Entry[ioc->ChunkIndex];
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.Address)) + ioc->ChunkOffset;
}

// The controller layer of one bus: device 0xFFFF is its management channel, every other
// device goes to the core fixture's disks.
void BusIo(uint32_t bus, KX_IOC* ioc)
{
    // The block is handed over whole, so this path must return without completing it here as well.
    if (ioc->Device != KX_IOC_DEVICE_MANAGEMENT) {
        kxtest::CoreFixture::Current()->StartIo(ioc);
        return;
    }
    FakeBus& b = gCurrent->buses[bus];
    // The block counts in sectors of its own size: two sectors are 1024 bytes, or 8192 with the 4K
    // flag.
    const uint32_t sectorBytes = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    const uint32_t bytes = ioc->SectorCount * sectorBytes;
    uint8_t* data = DataOf(ioc);
    uint32_t status = KX_STATUS_SUCCESS;
    if ((ioc->Flags & KX_IOC_FLAG_READ) != 0) {
        // Sector 0 hands out the channel id. The one other sector that answers is the one numbered
        // like that id, and only once a write has stored the read code; any other read is refused
        // as an invalid parameter.
        if (ioc->Lba == 0) {
            std::memset(data, 0, bytes);
            KX_StoreLe32(data, b.channelId);
        } else if (ioc->Lba == b.channelId && b.storedRead == KX_CMD_GET_CONFIG_INFO) {
            // Counted before the knobs are looked at, so failed and too-small answers are in
            // answerReads and answerLengths too.
            b.answerReads += 1;
            b.answerLengths.push_back(bytes);
            if (b.failReads != 0) {
                status = b.failReads;
            } else if (b.claimTotalSize != 0 || b.claimMore) {
                // A false claim is one zeroed sector with the total size at byte 24. claimMore
                // wins over claimTotalSize and grows with the buffer: a 4096-byte read is told
                // 4097, so a caller that retries with a larger buffer is refused again.
                std::memset(data, 0, 512);
                KX_StoreLe32(data + 24, b.claimMore ? bytes + 1 : b.claimTotalSize);
                status = KX_STATUS_BUFFER_TOO_SMALL;
            } else if (b.report.size() > bytes) {
                // An honest refusal still delivers the header, so the caller can read TotalSize
                // and ask again. A 1216-byte report read with 512 bytes gives the header and the
                // too-small status; a read of 1536 bytes gets the whole report followed by zeros.
                std::memcpy(data, b.report.data(), 512);
                status = KX_STATUS_BUFFER_TOO_SMALL;
            } else {
                std::memset(data, 0, bytes);
                std::memcpy(data, b.report.data(), b.report.size());
            }
        } else {
            status = KX_STATUS_INVALID_PARAMETER;
        }
    } else {
        b.lastPacket.assign(data, data + bytes);
        const uint32_t command = KX_LoadLe32(data);
        if (command == KX_CMD_MANAGE_PHYSICAL_DEVICE) {
            // The drive commands the core sends for one disk, named in the calls the sequence
            // tests order: its cache flush, and the start of its settings packets (one to
            // three, the port option last).
            const uint32_t subCode = KX_LoadLe32(data + 32);
            // One handle and one route are taken from each packet, so a packet is recorded as one
            // drive whatever count it carries.
            const uint16_t handle = KX_LoadLe16(data + 48);
            const std::string disk = ":" + std::to_string(handle);
            const bool setting = subCode <= KX_PD_CMD_LOOK_AHEAD_OFF ||
                                 subCode == KX_PD_CMD_PORT_OPTION_ON ||
                                 subCode == KX_PD_CMD_PORT_OPTION_OFF;
            // insert tells whether the handle was new, so further settings packets for a drive
            // whose sequence is under way add no second call.
            if (subCode == KX_PD_CMD_FLUSH_CACHE) {
                kxtest::doubles.calls.push_back("DiskFlush" + disk);
            } else if (setting && b.settingsUnderWay.insert(handle).second) {
                kxtest::doubles.calls.push_back("RestoreSettings" + disk);
            }
            // The port option closes the sequence. For look-ahead off, port option, look-ahead off
            // on drive 10, RestoreSettings:10 is logged at the first and the third packet, because
            // the second took the handle out of the set.
            if (subCode == KX_PD_CMD_PORT_OPTION_ON || subCode == KX_PD_CMD_PORT_OPTION_OFF) {
                b.settingsUnderWay.erase(handle);
            }
            b.pdCommands.push_back({subCode, handle, KX_LoadLe16(data + 50)});
        } else {
            b.commands.push_back(command);
        }
        // The stored read code stays until another replaces it, so several answer reads can follow
        // one write.
        if (command == KX_CMD_WRITE_PART_OF_READ) {
            b.storedRead = KX_LoadLe32(data + 32);
        } else if (command == KX_CMD_RESCAN) {
            b.rescans += 1;
        }
    }
    // The status must be in place before the callback, which runs inside the caller's own start
    // call. The callback may reuse or free the block, so nothing here touches it afterwards.
    ioc->Status = status;
    ioc->Callback(ioc);
}

// A start routine receives nothing but the block, so each entry fixes its own bus number. The
// lambdas capture nothing, which lets the plus sign turn them into plain function pointers.
KX_OS_IOC_SERVICE const kBusRoutines[KX_OS_BUS_SLOTS] = {
    +[](KX_IOC* ioc) { BusIo(0, ioc); }, +[](KX_IOC* ioc) { BusIo(1, ioc); },
    +[](KX_IOC* ioc) { BusIo(2, ioc); }, +[](KX_IOC* ioc) { BusIo(3, ioc); },
    +[](KX_IOC* ioc) { BusIo(4, ioc); }, +[](KX_IOC* ioc) { BusIo(5, ioc); },
    +[](KX_IOC* ioc) { BusIo(6, ioc); },
};

// Copies the status out because Run frees the block before returning it. Completions are counted,
// not just flagged, so that Run can notice a second one.
void RunDone(KX_IOC* ioc)
{
    gRunStatus = ioc->Status;
    gRunCompletions += 1;
    gCurrent->done = true;
}

// The first 8 bytes receive the checksum of all that follows: bytes 8 to 511 of a small sector, 8
// to 4095 of a 4K one. This must be the last write to the sector, since a later change would leave
// the checksum stale.
void SealSector(uint8_t* sector, uint32_t bytes)
{
    KX_StoreLe64(sector, KX_MetaChecksum(sector + 8, bytes - 8));
}

} // namespace

std::vector<uint8_t> BuildReport(const std::vector<ReportDisk>& disks, uint32_t controllers,
                                 uint32_t auxes, uint32_t auxTag)
{
    // The sections follow each other without gaps. Two disks, one controller and one auxiliary
    // record put the controllers at 512 + 512 = 1024, the auxiliary records at 1152 and the end at
    // 1216.
    const uint32_t diskBytes = static_cast<uint32_t>(disks.size()) * 256;
    const uint32_t controllerOffset = 512 + diskBytes;
    const uint32_t auxOffset = controllerOffset + controllers * 128;
    const uint32_t total = auxOffset + auxes * 64;
    std::vector<uint8_t> report(total, 0);
    KX_CONFIG_PACKET header{};
    header.Magic = KX_CONFIG_PACKET_MAGIC;
    header.Format = KX_CONFIG_PACKET_FORMAT;
    header.TotalSize = total;
    header.DiskRecordOffset = 512;
    header.DiskRecordBytes = diskBytes;
    // No logical records are built, so their section is empty and its offset coincides with that
    // of the controller records.
    header.LogicalRecordOffset = controllerOffset;
    header.ControllerRecordOffset = controllerOffset;
    header.ControllerRecordBytes = controllers * 128;
    header.AuxRecordOffset = auxOffset;
    header.AuxRecordBytes = auxes * 64;
    std::memcpy(report.data(), &header, sizeof(header));
    for (size_t i = 0; i < disks.size(); ++i) {
        const ReportDisk& d = disks[i];
        KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL r{};
        r.Compact.Kind = KX_CONFIG_RECORD_PHYSICAL_DEVICE;
        r.Compact.DeviceID = d.id;
        r.Compact.HandleLow = d.device;
        r.Compact.HandleHigh = d.path;
        r.Compact.Capacity = d.capacity;
        r.Compact.Type = d.type;
        r.Compact.PresenceCode = d.presence;
        r.Compact.State = d.state;
        r.Compact.DiskFlags = d.diskFlags;
        r.Compact.DriveFlags = d.driveFlags;
        r.Compact.Is4K = d.is4K ? 1 : 0;
        // Copies no terminator and at most the size of the field. A shorter string leaves the rest
        // zero, and a null firmware pointer is not allowed.
        std::memcpy(r.FirmwareRevision, d.firmware,
                    std::min(sizeof(r.FirmwareRevision), std::strlen(d.firmware)));
        r.ControllerDigit = d.controller;
        r.PortDigit = d.port;
        // Records lie 256 bytes apart, so the third disk starts at 512 + 2 * 256 = 1024. A record
        // type larger than that step would run into its neighbour.
        std::memcpy(report.data() + 512 + i * 256, &r, sizeof(r));
    }
    for (uint32_t i = 0; i < controllers; ++i) {
        KX_CONFIG_CONTROLLER_RECORD c{};
        c.Kind = KX_CONFIG_RECORD_CONTROLLER;
        c.ControllerId = 0xC000 + i;
        c.Index = static_cast<uint16_t>(i);
        // Routes cycle through 0 to 3, so the controller with index 5 gets route 1.
        c.Route = static_cast<uint16_t>(i % 4);
        std::memcpy(report.data() + controllerOffset + i * 128, &c, sizeof(c));
    }
    for (uint32_t i = 0; i < auxes; ++i) {
        KX_CONFIG_AUX_RECORD a{};
        a.Kind = KX_CONFIG_RECORD_AUX;
        a.ItemId = auxTag + i;
        a.Three = 3;
        std::memcpy(report.data() + auxOffset + i * 64, &a, sizeof(a));
    }
    return report;
}

// The boot sector is written before the metadata, which carries its checksum. The configuration
// packet that the commit sector describes is not written: its offset, size and checksum are copied
// from the image as given.
void WriteMember(kxtest::FakeDisk& disk, const MemberImage& image)
{
    const bool is4K = disk.sectorSize == 4096;
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(is4K);
    uint8_t* boot = disk.Sector(0);
    std::memset(boot, 0, disk.sectorSize);
    if (image.ownBootRecord) {
        KX_BOOT_RECORD record{};
        // Varies with the drive number, so two members do not share a disk signature.
        record.DiskSignature = 0x1234567 + disk.device;
        record.Partitions[0].Type = KX_BOOT_PARTITION_TYPE;
        record.Partitions[0].FirstSector = KX_BOOT_PARTITION_FIRST_SECTOR;
        record.Partitions[0].SectorCount = 0x200000;
        record.Signature = KX_BOOT_SIGNATURE;
        std::memcpy(boot, &record, sizeof(record));
    }
    KX_METADATA_SECTOR meta{};
    meta.KXIdent = KX_METADATA_SIGNATURE;
    meta.DeviceID = image.diskId;
    meta.CommitSector = layout.CommitLba;
    meta.RingFirstSector = layout.RingStart;
    meta.RingSectors = layout.RingSectors;
    meta.Version = KX_METADATA_VERSION;
    meta.DiskFlags = image.diskFlags;
    meta.SpareFlags = image.spareFlags;
    // Covers the full sector, so a member without its own boot record stores the checksum of a
    // blank sector, unless zeroBootChecksum asks for 0.
    meta.BootRecordChecksum = image.zeroBootChecksum ? 0 : KX_MetaChecksum(boot, disk.sectorSize);
    uint8_t* m = disk.Sector(layout.MetadataLba);
    std::memset(m, 0, disk.sectorSize);
    std::memcpy(m, &meta, sizeof(meta));
    SealSector(m, disk.sectorSize);
    KX_CONFIG_COMMIT commit{};
    commit.PacketOffset = image.packetOffset;
    commit.PacketSize = image.packetSize;
    commit.CommittedChecksum = image.committedChecksum;
    commit.LastOnlineGenerationNumber = image.commitGeneration;
    commit.WriterSerialNumber = image.commitSerial;
    commit.LastOnlineSerialNumber = image.commitSerial;
    commit.CommitCount = 1;
    uint8_t* c = disk.Sector(layout.CommitLba);
    std::memset(c, 0, disk.sectorSize);
    std::memcpy(c, &commit, sizeof(commit));
    SealSector(c, disk.sectorSize);
}

void WritePartitionTable(kxtest::FakeDisk& disk, uint8_t type)
{
    uint8_t* boot = disk.Sector(0);
    std::memset(boot, 0, disk.sectorSize);
    // The partition table of a boot sector starts at byte 446 and the type is 4 bytes into an
    // entry, so this is the type of the first partition.
    boot[450] = type;
    KX_StoreLe16(boot + 510, KX_BOOT_SIGNATURE);
}

// Gives no verdict on the checksum; a test that needs one passes the sector to KX_CheckMetaData
// itself.
KX_METADATA_SECTOR ReadMetadata(kxtest::FakeDisk& disk)
{
    const KX_DISK_LAYOUT& layout = KX_DiskLayout(disk.sectorSize == 4096);
    return KX_ReadRecord<KX_METADATA_SECTOR>(disk.Sector(layout.MetadataLba));
}

// The fixture member is built before this body runs, so the values set here replace what it left.
// The core keeps its state in globals that outlive a test, hence the resets. Pointers are dropped
// without freeing, so a test must release its memory through ExpectClean.
DiscoveryTest::DiscoveryTest(kxtest::CoreFixtureOptions options) : fx(options)
{
    gCurrent = this;
    fx.services.HostSerialNumber = kHostSerial;
    fx.services.DeviceChangeMode = KX_DEVICE_CHANGE_NONE;
    KX_HostSerialNumber = kHostSerial;
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    KX_RescanPhysicalDevices = nullptr;
    KX_RescanPhysicalDeviceCount = 0;
    KX_SavedDiskRecords = nullptr;
    KX_DeviceChangeLevel = KX_DEVICE_CHANGE_NONE;
    KX_ControllerRecordCount = 0;
    KX_AuxRecordCount = 0;
    KX_CoreRunning = 1;
    InstallDrives();
    for (auto& slot : KX_LogicalDevices) {
        slot = nullptr;
    }
}

// Members are destroyed after this body, so the disks still exist when they are handed to
// KeepDiskSeeds. The search covers drive numbers 0 to 255; a disk with a higher number is not
// collected.
DiscoveryTest::~DiscoveryTest()
{
    std::vector<kxtest::FakeDisk*> disks;
    for (uint16_t device = 0; device < 256; ++device) {
        if (kxtest::FakeDisk* disk = fx.Disk(device)) {
            disks.push_back(disk);
        }
    }
    kxfuzz::KeepDiskSeeds(disks, true);
    RemoveDrives();
    gCurrent = nullptr;
}

void DiscoveryTest::UseBuses(uint32_t n)
{
    // Replaces all bus state, so reports and knobs must be set after this call. The count also
    // indexes kBusRoutines and must not exceed KX_OS_BUS_SLOTS.
    buses.assign(n, FakeBus{});
    fx.services.BusCount = n;
    for (uint32_t b = 0; b < n; ++b) {
        fx.services.BusStartIo[b] = kBusRoutines[b];
        // Ids are distinct and non-zero, bus 2 getting 0x42, because an id doubles as the sector
        // of the answer read and sector 0 is already the id request.
        buses[b].channelId = 0x40 + b;
    }
}

kxtest::FakeDisk& DiscoveryTest::Disk(uint16_t device, bool is4K)
{
    // An existing disk comes back as it is, and is4K then has no effect.
    if (kxtest::FakeDisk* disk = fx.Disk(device)) {
        return *disk;
    }
    return fx.AddDisk(device, is4K ? 4096 : 512, is4K ? 3072 : 0x6000);
}

uint32_t DiscoveryTest::Run(void (*machine)(KX_IOC*), KX_IOC* prepared)
{
    // A prepared block is taken over: its callback is replaced below and the block is freed at the
    // end, so the caller must not use it again.
    KX_IOC* ioc = prepared != nullptr ? prepared : fx.GetIoc();
    done = false;
    gRunCompletions = 0;
    ioc->Callback = RunDone;
    machine(ioc);
    fx.Drain();
    // The periodic touched-map task re-arms its wait for ever. Once the machine has called
    // back, a stopped core lets that task end dormant, so that every other timer runs out.
    for (uint32_t step = 0; !done && fx.PendingTimers() != 0 && step < 1000000; ++step) {
        // A million steps of 10 ms cap the wait at 10,000 simulated seconds, so a stuck machine
        // fails the test and does not hang it.
        fx.AdvanceMs(10);
        fx.Drain();
    }
    // The earlier value is put back once the timers have run out. The drain after that finishes
    // work they queued, so a late second completion is counted before the checks.
    const uint32_t stopped = kxtest::ExchangeCoreStopped(1);
    fx.RunAllTimers();
    kxtest::ExchangeCoreStopped(stopped);
    fx.Drain();
    EXPECT_TRUE(done) << "the machine never called back";
    EXPECT_LE(gRunCompletions, 1u) << "the machine called back twice";
    KX_FreeIoc(ioc);
    return gRunStatus;
}

std::vector<KX_CORE_PHYSICAL_DEVICE*> DiscoveryTest::Current() const
{
    std::vector<KX_CORE_PHYSICAL_DEVICE*> out;
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    // Ends at a null link or after the counted number of records, whichever comes first, so a
    // looping list cannot trap the walk.
    for (uint32_t n = 0; d != nullptr && n < KX_PhysicalDeviceCount; ++n, d = d->Next) {
        out.push_back(d);
    }
    return out;
}

std::vector<KX_CORE_PHYSICAL_DEVICE*> DiscoveryTest::Rescanned() const
{
    std::vector<KX_CORE_PHYSICAL_DEVICE*> out;
    KX_CORE_PHYSICAL_DEVICE* d = KX_RescanPhysicalDevices;
    for (uint32_t n = 0; d != nullptr && n < KX_RescanPhysicalDeviceCount; ++n, d = d->Next) {
        out.push_back(d);
    }
    return out;
}

// Appends at the tail, so Current returns records in the order they were added. The memory comes
// from KX_MALLOC because PowerOff and ExpectClean release it with KX_FREE.
KX_CORE_PHYSICAL_DEVICE* DiscoveryTest::AddRecord(uint64_t id, uint16_t device, uint16_t route,
                                                  uint64_t capacity, bool is4K)
{
    auto* disk = static_cast<KX_CORE_PHYSICAL_DEVICE*>(KX_MALLOC(sizeof(KX_CORE_PHYSICAL_DEVICE)));
    EXPECT_NE(disk, nullptr);
    std::memset(static_cast<void*>(disk), 0, sizeof(*disk));
    disk->Id.DeviceID = id;
    disk->Id.DeviceHandle.Internal = device;
    disk->Id.DeviceHandle.Route = route;
    disk->Type = KX_PD_TYPE_INITIALIZE;
    disk->State = KX_PD_STATE_ONLINE;
    disk->Capacity = capacity;
    disk->Is4K = is4K ? 1 : 0;
    disk->ControllerDigit = '1';
    disk->PortDigit = static_cast<char>('0' + device % 10);
    KX_CORE_PHYSICAL_DEVICE** tail = &KX_PhysicalDevices;
    for (uint32_t n = 0; *tail != nullptr && n < KX_PhysicalDeviceCount; ++n) {
        tail = &(*tail)->Next;
    }
    *tail = disk;
    KX_PhysicalDeviceCount += 1;
    KX_PhysicalDiskCount += 1;
    return disk;
}

KX_CORE_LOGICAL_DEVICE* DiscoveryTest::AddDevice(uint32_t handle, uint32_t level, uint32_t spans,
                                                 uint32_t members,
                                                 const std::vector<KX_CORE_PHYSICAL_DEVICE*>& disks,
                                                 uint64_t extentStart, uint64_t dataSectors)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_AllocLogicalDevice(spans, members, 1, 0);
    EXPECT_NE(device, nullptr);
    device->base_type = level;
    device->State = KX_LD_STATE_NORMAL;
    device->ElementCount = spans * members;
    // The first disk decides the sector size for the whole device; without one, 512 bytes is
    // assumed.
    const bool is4K = !disks.empty() && disks[0] != nullptr && disks[0]->Is4K != 0;
    const uint64_t head = is4K ? 2560 : 20480; // the 10 MiB reserve of each element
    for (uint32_t s = 0; s < spans; ++s) {
        for (uint32_t c = 0; c < members; ++c) {
            KX_CORE_LOGICAL_ELEMENT* e = KX_Element(device, s, c);
            // A list shorter than spans * members makes at() throw. A null entry is allowed and
            // leaves its element without a disk.
            const KX_CORE_PHYSICAL_DEVICE* disk = disks.at(s * members + c);
            if (disk != nullptr) {
                e->Disk = disk->Id;
            }
            e->ExtentStart = extentStart;
            e->ExtentSectors = dataSectors + head;
            // With the default start 0x100000 and 512-byte sectors the head is 0x5000, so the data
            // begins at 0x105000.
            e->DataStart = extentStart + head;
            e->DataSectors = dataSectors;
        }
    }
    device->SectorIs4K = is4K ? 1 : 0;
    KX_SetRaidClass(device);
    const uint64_t columns = level == KX_LEVEL_VOLUME ? spans : KX_DataMembers(device);
    device->Capacity = columns * dataSectors;
    device->Id.DeviceID = 0xA000 + handle;
    device->Id.DeviceHandle.Internal = static_cast<uint16_t>(handle);
    // Handle 0 keeps the device out of the table, where FreeAllDevices would not find it, so the
    // caller has to free it.
    if (handle != 0) {
        KX_LogicalDevices[handle] = device;
    }
    return device;
}

uint32_t DiscoveryTest::EventCount(uint16_t code) const
{
    uint32_t n = 0;
    for (const auto& e : fx.events) {
        n += e.code == code ? 1 : 0;
    }
    return n;
}

std::vector<std::string> DiscoveryTest::CallsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const std::string& call : kxtest::doubles.calls) {
        // Searching backwards from position 0 can match only at the start of the string, which
        // makes this a prefix test.
        if (call.rfind(prefix, 0) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

void FreeAllDevices()
{
    for (uint32_t handle = 1; handle < KX_LOGICAL_DEVICE_SLOTS; ++handle) {
        KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
        if (device == nullptr) {
            continue;
        }
        // Bitmaps and transform structures go first, as the core's own release does.
        if (device->Partner != nullptr) {
            KX_FreeLogicalBitmap(device->Partner);
            KX_FreeLogicalTransformStruct(device->Partner);
            KX_FreeLogicalDevice(device->Partner);
        }
        KX_FreeLogicalBitmap(device);
        KX_FreeLogicalTransformStruct(device);
        KX_FreeLogicalDevice(device);
        KX_LogicalDevices[handle] = nullptr;
    }
}

void MarkCreated(KX_CORE_LOGICAL_DEVICE* device)
{
    device->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
    device->ParentCount = 1;
    device->Parents[0].DeviceID = kHostSerial;
    device->Parents[0].DeviceHandle.Internal = KX_IOC_DEVICE_MANAGEMENT;
}

KX_CORE_PHYSICAL_DEVICE* DiscoveryTest::ById(uint64_t id) const
{
    for (KX_CORE_PHYSICAL_DEVICE* d : Current()) {
        if (d->Id.DeviceID == id) {
            return d;
        }
    }
    return nullptr;
}

// Unlike ExpectClean, this leaves the rescan list alone and checks nothing, but also resets the
// configuration state so that the next Run begins like a fresh start on the same disks.
void DiscoveryTest::PowerOff()
{
    FreeAllDevices();
    KX_CORE_PHYSICAL_DEVICE* d = KX_PhysicalDevices;
    for (uint32_t n = 0; d != nullptr && n < KX_PhysicalDeviceCount; ++n) {
        KX_CORE_PHYSICAL_DEVICE* next = d->Next;
        KX_FREE(d);
        d = next;
    }
    KX_PhysicalDevices = nullptr;
    KX_PhysicalDeviceCount = 0;
    KX_PhysicalDiskCount = KX_PhysicalHostCount = KX_PhysicalMetadataCount = 0;
    if (KX_SavedDiskRecords != nullptr) {
        KX_FREE(KX_SavedDiskRecords);
        KX_SavedDiskRecords = nullptr;
    }
    if (KX_PeriodicTaskIoc != nullptr) {
        KX_FreeIoc(KX_PeriodicTaskIoc);
        KX_PeriodicTaskIoc = nullptr;
    }
    KX_FreeLogicalDeviceSummaries();
    KX_ConfigStarted = 0;
    KX_ConfigGeneration = 0;
    KX_LocalPacketSeen = 0;
    KX_FirstConfigKind = 0;
    KX_FirstConfigSource = KX_CORE_DEVICE_ID{};
    KX_ArraysImported = 0;
    KX_InitDone = 0;
    KX_GlobalSpareCount = 0;
    KX_MissingHandleCounter = KX_MISSING_HANDLE_FIRST;
    for (uint32_t& channel : fx.services.BusValue) {
        channel = 0;
    }
    // Drops what was logged before the power-off, so later counts cover the new start alone.
    fx.events.clear();
    kxtest::doubles.calls.clear();
}

void DiscoveryTest::ExpectClean()
{
    FreeAllDevices();
    for (KX_CORE_PHYSICAL_DEVICE** list : {&KX_PhysicalDevices, &KX_RescanPhysicalDevices}) {
        // Picks the count that belongs to the list being freed; list and count must be cleared
        // together, since the walks rely on both.
        uint16_t& count =
            list == &KX_PhysicalDevices ? KX_PhysicalDeviceCount : KX_RescanPhysicalDeviceCount;
        KX_CORE_PHYSICAL_DEVICE* d = *list;
        for (uint32_t n = 0; d != nullptr && n < count; ++n) {
            KX_CORE_PHYSICAL_DEVICE* next = d->Next;
            KX_FREE(d);
            d = next;
        }
        *list = nullptr;
        count = 0;
    }
    if (KX_SavedDiskRecords != nullptr) {
        KX_FREE(KX_SavedDiskRecords);
        KX_SavedDiskRecords = nullptr;
    }
    KX_FreeLogicalDeviceSummaries();
    if (KX_PeriodicTaskIoc != nullptr) {
        KX_FreeIoc(KX_PeriodicTaskIoc);
        KX_PeriodicTaskIoc = nullptr;
    }
    // Has to follow the frees above, because whatever is still held at this point counts as left
    // behind.
    fx.ExpectQuiet();
}

} // namespace discovery
