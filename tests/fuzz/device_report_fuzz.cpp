// The hardware layer's device report over whatever the drives answer: one AHCI HBA on the
// simulated machine with two SATA disks whose IDENTIFY DEVICE words the input changes (its
// integrity word optionally sealed again), the common layer and the AHCI family discovering
// them through the miniport's harness, then the system information report the core's bus scan
// reads, in a buffer of exactly the size asked for and in one of any size. The report must hold
// one record per drive the layer keeps, each with the capacity its words announce (a usable
// one, below 48-bit addressing's end), and its header's offsets and sizes must describe what
// was written inside the buffer; a short buffer gets at most its own size written.
//
// Each disk is a drive of its own kind (NCQ or not, SMART, acoustic and power management, CFA,
// the SERVICE interrupt, EPC, TRIM, 4096-byte physical sectors, its SATA feature words), so
// that the layer's set-up meets what real drives report and answer. After the reports the
// physical-drive commands other layers send (cache switches, flushes, LEDs, SMART data, logs,
// self-tests) go to the drives, and a cache switch or flush reported done must have reached
// the drive; then a rescan over a family that also reports other devices, whose report must
// carry one auxiliary record per device in the order reported; and the drive locations the
// core asks for must be each record's own.
//
// Input: per disk a u8 (bit 0: seal the integrity word after the changes), a u8 count and that
// many (u8 word, u16 value) changes; then a u16 buffer size for the second report; then per
// disk its kind: a u16 of features (below), u8 SATA features supported and enabled (words 78,
// 79), u8 APM level, AAM level and AAM recommended level; a u8 command count (at most 8), each
// a u8 sub-code (an index into kSubCodes), a u8 drive number and a u8 (bit 0: sent as the
// write-cache switch, not a management packet); a u8 count of other devices (at most 4), each
// 64 bytes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>

#include "cmn/kx_hw_cmn_internal.h"
#include "cmn_machine_harness.h"
#include "fuzz_support.h"
#include "kx_config_format.h"
#include "kx_hw_services.h"
#include "kx_mgmt_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/machine.h"

namespace {

constexpr uint32_t kDisks = 2;
constexpr uint64_t kStoreBytes = 8ull << 20;

using Words = std::array<uint16_t, 256>;

// The physical-drive sub-codes of management command 29.
constexpr uint32_t kSubCodes[] = {0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006,
                                  0x4007, 0x4008, 0x400D, 0x400E, 0x400F, 0x4010, 0x4011,
                                  0x4012, 0x4013, 0x4014, 0x4015, 0x4016, 0x4017, 0x4018,
                                  0x401B, 0x401C, 0x401D, 0x401E, 0x4021, 0x4022};

// A drive's kind, from the input's feature bits.
void DriveKind(sim::SataDiskConfig& disk, uint16_t features, uint8_t w78, uint8_t w79, uint8_t apm,
               uint8_t aam, uint8_t aamRecommended)
{
    disk.ncq_depth = (features & 0x1) != 0 ? 0 : (features & 0x2000) != 0 ? 8 : 32;
    disk.smart = (features & 0x2) == 0;
    disk.smart_enabled = (features & 0x4000) == 0;
    disk.aam = (features & 0x4) != 0;
    disk.aam_level = aam;
    disk.aam_recommended = aamRecommended;
    disk.cfa = (features & 0x8) != 0;
    disk.service_interrupt = (features & 0x10) != 0;
    disk.epc = (features & 0x20) != 0;
    disk.trim = (features & 0x40) != 0;
    disk.physical_sector_size = (features & 0x80) != 0 ? 4096 : 0;
    disk.write_cache = (features & 0x100) == 0;
    disk.write_cache_enabled = (features & 0x200) != 0;
    disk.look_ahead = (features & 0x400) == 0;
    disk.apm = (features & 0x800) == 0;
    disk.apm_level = apm;
    disk.ncq_error_log = (features & 0x1000) == 0;
    disk.rotation_rate = (features & 0x8000) != 0 ? 1 : 7200;
    disk.sata_features = w78;
    disk.sata_features_enabled = w79;
}

// Other devices as a family that has them reports them beside its drives (the AHCI family
// reports none of its own).
std::vector<KX_HW_OTHER_DEVICE> g_others;
KX_HW_REPORT_DRIVES g_familyReport = nullptr;

void ReportDrivesAndOthers(void* priv, KX_HW_DRIVE_INFO* drives, void* others)
{
    g_familyReport(priv, drives, others);
    auto* out = static_cast<KX_HW_OTHER_DEVICE*>(others);
    for (size_t i = 0; i < g_others.size() && i < KX_HW_OTHER_DEVICES_PER_CONTROLLER; ++i) {
        out[i] = g_others[i];
    }
}

// The capacity the words announce, as ATA defines it: the 48-bit count when the feature set is
// supported and enabled, else words 60-61.
uint64_t AnnouncedCapacity(const Words& w)
{
    const bool lba48 = w[83] != 0xFFFF && (w[83] & 0x400) != 0 && (w[86] & 0x400) != 0;
    if (!lba48) {
        return uint64_t{w[60]} | uint64_t{w[61]} << 16;
    }
    uint64_t c = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        c |= uint64_t{w[100 + i]} << (16 * i);
    }
    return c;
}

void Seal(Words& w)
{
    w[255] = 0x00A5;
    uint8_t sum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(w.data());
    for (uint32_t i = 0; i < 511; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    w[255] = static_cast<uint16_t>(0x00A5 | static_cast<uint8_t>(-sum) << 8);
}

[[noreturn]] void Finding(const char* what)
{
    std::fprintf(stderr, "device report: %s\n", what);
    std::abort();
}

KX_IOC* ReportIoc(kxtest::CoreFixture& core, std::vector<uint8_t>& buffer)
{
    KX_IOC* ioc = core.GetIoc();
    ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
    ioc->Flags = KX_IOC_FLAG_READ;
    ioc->SectorCount = uint32_t(buffer.size() / 512);
    ioc->Chunk.EntryCount = 1;
    ioc->Chunk.MemoryId = KX_MEMORY_ID_DATA;
    ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(buffer.data());
    ioc->Chunk.Entry[0].Length = uint32_t(buffer.size());
    ioc->pCurrentChunk = &ioc->Chunk;
    return ioc;
}

// What each disk sent last: its own words with the input's changes.
std::array<Words, kDisks> g_sent{};

// The report in a buffer of the size the layer asks for: one record per drive the layer keeps,
// with the capacity its words announce, one auxiliary record per other device reported (in the
// order reported), and the header describing what was written; each drive's location is its
// record's own.
void CheckReport(kxtest::CoreFixture& core, bool othersReported)
{
    std::vector<uint8_t> probe(512, 0);
    KX_IOC* ioc = ReportIoc(core, probe);
    KX_HW_CMN_GetSystemInfo(ioc);
    uint32_t needed = 0;
    std::memcpy(&needed, probe.data() + offsetof(KX_CONFIG_PACKET, TotalSize), 4);
    KX_FreeIoc(ioc);
    if (needed <= 512) {
        return;
    }
    std::vector<uint8_t> report((needed + 511) / 512 * 512, 0);
    ioc = ReportIoc(core, report);
    KX_HW_CMN_GetSystemInfo(ioc);
    if (ioc->Status != KX_STATUS_SUCCESS) {
        Finding("a buffer of the size asked for was refused");
    }
    KX_FreeIoc(ioc);
    KX_CONFIG_PACKET header;
    std::memcpy(&header, report.data(), sizeof(header));
    if (header.TotalSize > report.size() ||
        header.DiskRecordOffset + header.DiskRecordBytes > header.ControllerRecordOffset ||
        header.ControllerRecordOffset + header.ControllerRecordBytes > header.AuxRecordOffset ||
        header.AuxRecordOffset + header.AuxRecordBytes != header.TotalSize ||
        header.DiskRecordBytes % KX_CONFIG_DISK_RECORD_FULL_BYTES != 0) {
        Finding("the header does not describe what was written");
    }
    const uint32_t records = header.DiskRecordBytes / KX_CONFIG_DISK_RECORD_FULL_BYTES;
    if (std::getenv("KX_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "%u drive records, %u aux bytes, in %u bytes\n", records,
                     header.AuxRecordBytes, header.TotalSize);
    }
    if (records > kDisks) {
        Finding("more drive records than drives");
    }
    for (uint32_t r = 0; r < records; ++r) {
        KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL rec;
        std::memcpy(&rec,
                    report.data() + header.DiskRecordOffset + r * KX_CONFIG_DISK_RECORD_FULL_BYTES,
                    sizeof(rec));
        const uint32_t port = uint32_t(rec.PortDigit - '0');
        if (port >= kDisks) {
            Finding("a record of a port with no drive");
        }
        const uint64_t capacity = rec.Compact.Capacity;
        if (capacity != AnnouncedCapacity(g_sent[port])) {
            Finding("a record's capacity is not what the drive announced");
        }
        if (capacity == 0 || capacity >= (1ull << 48)) {
            Finding("a drive with no usable capacity was kept");
        }
        // The location is looked up by id: two drives that send one serial share it.
        bool shared = false;
        for (uint32_t other = 0; other < records; ++other) {
            uint64_t id;
            std::memcpy(&id,
                        report.data() + header.DiskRecordOffset +
                            other * KX_CONFIG_DISK_RECORD_FULL_BYTES +
                            offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL, Compact) +
                            offsetof(KX_CONFIG_PHYSICAL_DEVICE_RECORD, DeviceID),
                        sizeof(id));
            shared = shared || (other != r && id == rec.Compact.DeviceID);
        }
        uint16_t word = 0;
        uint8_t byte = 0;
        if (shared) {
            continue;
        }
        if (!KX_HW_DriveLocation(rec.Compact.DeviceID, &word, &byte) ||
            word != rec.Compact.Attribute || byte != rec.Compact.AttributeByte ||
            word != g_sent[port][217]) {
            Finding("a drive's location is not its record's");
        }
    }
    // Other devices: those whose first word is not zero, as the family reported them.
    std::vector<const KX_HW_OTHER_DEVICE*> listed;
    for (const KX_HW_OTHER_DEVICE& o : g_others) {
        uint32_t first;
        std::memcpy(&first, o.Bytes, sizeof(first));
        if (othersReported && first != 0) {
            listed.push_back(&o);
        }
    }
    if (header.AuxRecordBytes != listed.size() * KX_CONFIG_AUX_RECORD_BYTES) {
        Finding("not one auxiliary record per other device");
    }
    for (uint32_t i = 0; i < listed.size(); ++i) {
        KX_CONFIG_AUX_RECORD aux;
        std::memcpy(&aux, report.data() + header.AuxRecordOffset + i * KX_CONFIG_AUX_RECORD_BYTES,
                    sizeof(aux));
        uint64_t item;
        std::memcpy(&item, listed[i]->Bytes + 8, sizeof(item));
        if (aux.Kind != KX_CONFIG_RECORD_AUX || aux.ItemId != item || aux.Index != i ||
            std::memcmp(aux.Data, listed[i]->Bytes + 16, sizeof(aux.Data)) != 0) {
            Finding("an auxiliary record is not the device reported");
        }
    }
}

// One physical-drive command as the core's management channel sends it (or the cache switch
// the core calls directly). A cache switch or flush reported done reached the drive.
void RunCommand(kxtest::CoreFixture& core, uint32_t subCode, uint16_t drive, bool cacheSwitch,
                const std::array<std::shared_ptr<sim::SataDisk>, kDisks>& drives)
{
    const uint32_t row = drive - 1u;
    const KX_HW_DRIVE_INFO* info =
        row < KX_HW_DeviceSlotCount ? KX_HW_DeviceSlotTable[row].Drive : nullptr;
    sim::SataDisk* disk =
        info != nullptr && info->Port < kDisks ? drives[info->Port].get() : nullptr;
    const uint64_t flushes = disk != nullptr ? disk->FlushCount() : 0;
    uint32_t status;
    if (cacheSwitch) {
        status = KX_HW_CMN_SetDriveWriteCache(drive, subCode);
    } else {
        std::vector<uint8_t> packet(KX_HW_MGMT_PACKET_SIZE, 0);
        packet[0] = KX_CMD_MANAGE_PHYSICAL_DEVICE;
        KX_HW_Put32(packet.data(), 32, subCode);
        KX_HW_Put32(packet.data(), 36, 1);
        KX_HW_Put16(packet.data(), subCode == 0x4021 ? 64 : 48, drive);
        KX_HW_Put32(packet.data(), 40, 0x800000);
        KX_IOC* ioc = core.GetIoc();
        ioc->Device = KX_IOC_DEVICE_MANAGEMENT;
        ioc->Flags = KX_IOC_FLAG_WRITE;
        ioc->SectorCount = KX_HW_MGMT_PACKET_SIZE / 512;
        ioc->Chunk.EntryCount = 1;
        ioc->Chunk.MemoryId = KX_MEMORY_ID_DATA;
        ioc->Chunk.Entry[0].Address = reinterpret_cast<uintptr_t>(packet.data());
        ioc->Chunk.Entry[0].Length = KX_HW_MGMT_PACKET_SIZE;
        ioc->pCurrentChunk = &ioc->Chunk;
        ioc->Callback = [](KX_IOC*) {};
        KX_HW_CMN_ManagementCommand(ioc);
        status = ioc->Status;
        KX_FreeIoc(ioc);
    }
    if (std::getenv("KX_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "sub-code %x to drive %u%s: status %u\n", subCode, drive,
                     cacheSwitch ? " (switch)" : "", status);
    }
    if (status != KX_STATUS_SUCCESS || disk == nullptr) {
        return;
    }
    if ((subCode == 0x4000 && !disk->WriteCacheEnabled()) ||
        (subCode == 0x4001 && disk->WriteCacheEnabled())) {
        Finding("a cache switch reported done did not reach the drive");
    }
    if (subCode == 0x4004 && disk->FlushCount() == flushes) {
        Finding("a flush reported done did not reach the drive");
    }
}

} // namespace

namespace {

struct SeedDrive {
    uint16_t features;
    uint8_t w78, w79, apm, aam, aamRecommended;
};

// An input: no IDENTIFY changes, a short report buffer of 1 KB, the two drives' kinds, the
// commands (sub-code index, drive number, cache switch) and the other devices' ids.
std::vector<uint8_t> SeedInput(const SeedDrive (&kinds)[kDisks],
                               const std::vector<std::array<uint8_t, 3>>& commands,
                               const std::vector<uint32_t>& others)
{
    std::vector<uint8_t> out = {0, 0, 0, 0, 0x00, 0x04};
    for (const SeedDrive& k : kinds) {
        out.insert(out.end(), {uint8_t(k.features), uint8_t(k.features >> 8), k.w78, k.w79, k.apm,
                               k.aam, k.aamRecommended});
    }
    out.push_back(uint8_t(commands.size()));
    for (const auto& c : commands) {
        out.insert(out.end(), c.begin(), c.end());
    }
    out.push_back(uint8_t(others.size()));
    for (uint32_t i = 0; i < others.size(); ++i) {
        std::array<uint8_t, 64> bytes{};
        std::memcpy(bytes.data(), &others[i], 4);
        bytes[8] = uint8_t(0x40 + i);
        bytes[16] = uint8_t(0x70 + i);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

uint8_t SubCodeIndex(uint32_t subCode)
{
    return uint8_t(std::find(std::begin(kSubCodes), std::end(kSubCodes), subCode) -
                   std::begin(kSubCodes));
}

void WriteSeeds(const char* dir)
{
    auto write = [dir](const char* name, const std::vector<uint8_t>& seed) {
        FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
            std::abort();
        }
        std::fclose(f);
    };
    // An NCQ drive with every SATA feature supported and on, acoustic management below the
    // quietest level, CFA, the SERVICE interrupt, EPC, TRIM and 4096-byte physical sectors;
    // and a solid-state drive with no NCQ, SMART, write cache or power management.
    const SeedDrive rich[kDisks] = {
        {0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200, 0x1E, 0x1E, 0x40, 0x40, 0xFE},
        {0x1 | 0x2 | 0x100 | 0x800 | 0x8000, 0, 0, 0, 0, 0}};
    write("drive-kinds-and-cache-commands", SeedInput(rich,
                                                      {{SubCodeIndex(0x4000), 1, 0},
                                                       {SubCodeIndex(0x4001), 1, 1},
                                                       {SubCodeIndex(0x4004), 1, 0},
                                                       {SubCodeIndex(0x4000), 2, 0},
                                                       {SubCodeIndex(0x4002), 1, 0},
                                                       {SubCodeIndex(0x4003), 1, 0},
                                                       {SubCodeIndex(0x4022), 1, 0},
                                                       {SubCodeIndex(0x4004), 2, 0}},
                                                      {0x11, 0, 0x33}));
    // SMART and logs: an NCQ drive whose acoustic level is its recommended one, one with SMART
    // off as shipped.
    const SeedDrive smart[kDisks] = {{0x4 | 0x1000, 0x0C, 0x08, 0x80, 0xC0, 0xC0},
                                     {0x4000 | 0x2000, 0x04, 0x04, 0xFE, 0, 0xFE}};
    write("smart-data-logs-and-self-tests", SeedInput(smart,
                                                      {{SubCodeIndex(0x4014), 1, 0},
                                                       {SubCodeIndex(0x400E), 1, 0},
                                                       {SubCodeIndex(0x400F), 1, 0},
                                                       {SubCodeIndex(0x4012), 1, 0},
                                                       {SubCodeIndex(0x4013), 2, 0},
                                                       {SubCodeIndex(0x4015), 1, 0},
                                                       {SubCodeIndex(0x401B), 2, 0},
                                                       {SubCodeIndex(0x401C), 2, 0}},
                                                      {}));
    // LEDs and the rest, and every other device slot taken.
    const SeedDrive plain[kDisks] = {{0x200, 0x4C, 0x40, 0x80, 0, 0xFE},
                                     {0, 0x4C, 0x40, 0x80, 0, 0xFE}};
    write("leds-and-other-devices", SeedInput(plain,
                                              {{SubCodeIndex(0x4005), 1, 0},
                                               {SubCodeIndex(0x4006), 2, 0},
                                               {SubCodeIndex(0x4007), 1, 0},
                                               {SubCodeIndex(0x4008), 1, 0},
                                               {SubCodeIndex(0x4021), 1, 0},
                                               {SubCodeIndex(0x400D), 1, 0},
                                               {SubCodeIndex(0x401D), 1, 0},
                                               {SubCodeIndex(0x4010), 9, 0}},
                                              {1, 2, 3, 4}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    kxtest::CoreFixture::diskRecycler = new kxtest::CoreFixture::DiskRecycler();
    // The platform asks for huge pages for the controller's DMA memory, which a machine booted
    // per input gets afresh: the host's compaction to find them was most of an input's time.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    // And it maps that memory afresh: kept from one machine to the next instead.
    platform::Platform::ReuseMemory(true);
    if (const char* dir = std::getenv("KX_FUZZ_SEEDS"); dir != nullptr) {
        WriteSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace cmn_harness;
    kxfuzz::Input in(data, size);
    std::array<bool, kDisks> seal{};
    std::array<std::vector<std::pair<uint8_t, uint16_t>>, kDisks> changes;
    for (uint32_t d = 0; d < kDisks; ++d) {
        seal[d] = in.Flag();
        const uint32_t n = in.Take<uint8_t>();
        for (uint32_t i = 0; i < n && !in.Empty(); ++i) {
            const uint8_t word = in.Take<uint8_t>();
            changes[d].push_back({word, in.Take<uint16_t>()});
        }
    }
    const uint32_t shortBytes = in.Take<uint16_t>();
    g_sent = {};
    std::array<sim::SataDiskConfig, kDisks> kinds;
    for (uint32_t d = 0; d < kDisks; ++d) {
        const uint16_t features = in.Take<uint16_t>();
        const uint8_t w78 = in.Take<uint8_t>();
        const uint8_t w79 = in.Take<uint8_t>();
        const uint8_t apm = in.Take<uint8_t>();
        const uint8_t aam = in.Take<uint8_t>();
        DriveKind(kinds[d], features, w78, w79, apm, aam, in.Take<uint8_t>());
    }
    struct Command {
        uint32_t subCode;
        uint16_t drive;
        bool cacheSwitch;
    };
    std::vector<Command> commands(std::min<uint32_t>(in.Take<uint8_t>(), 8));
    for (Command& c : commands) {
        c.subCode = kSubCodes[in.Take<uint8_t>() % std::size(kSubCodes)];
        c.drive = in.Take<uint8_t>();
        c.cacheSwitch = in.Flag();
    }
    g_others.assign(std::min<uint32_t>(in.Take<uint8_t>(), KX_HW_OTHER_DEVICES_PER_CONTROLLER),
                    KX_HW_OTHER_DEVICE{});
    for (KX_HW_OTHER_DEVICE& o : g_others) {
        const std::vector<uint8_t> bytes = in.Bytes(sizeof(o.Bytes));
        if (!bytes.empty()) {
            std::memcpy(o.Bytes, bytes.data(), bytes.size());
        }
    }

    kxtest::CoreFixtureOptions options;
    options.iocs = 64;
    options.extensionSize = 16 + sizeof(KX_HW_IOC_AREA);
    auto core = std::make_unique<kxtest::CoreFixture>(options);
    g_core = core.get();
    g_adapters = 0;
    g_expected = 1;
    auto machine = std::make_unique<sim::Machine>(1, 9);
    sim::AhciHbaConfig config;
    config.device_id = 0xA356;
    config.name = "ahci0";
    config.ports = 4;
    auto hba = std::make_shared<sim::AhciHba>(config);
    std::array<std::shared_ptr<sim::SataDisk>, kDisks> drives;
    for (uint32_t d = 0; d < kDisks; ++d) {
        sim::SataDiskConfig& disk = kinds[d];
        disk.serial = "KXF-" + std::to_string(d);
        disk.identify_override = [&changes, &seal, d](Words& w) {
            for (const auto& [word, value] : changes[d]) {
                w[word] = value;
            }
            if (seal[d]) {
                Seal(w);
            }
            g_sent[d] = w;
        };
        drives[d] =
            std::make_shared<sim::SataDisk>(disk, std::make_shared<sim::MemoryStore>(kStoreBytes));
        hba->AttachDrive(d, drives[d]);
    }
    machine->Plug(hba);
    auto platform = std::make_unique<platform::Platform>(*machine, platform::Options{});
    if (platform->CallDriverEntry(HarnessDriverEntry, false) != 0) {
        Finding("the driver entry failed");
    }
    platform::Adapter* adapter = platform->AddAdapter(hba, 0);
    if (platform->FindAdapter(adapter) != SP_RETURN_FOUND || !platform->Initialize(adapter)) {
        Finding("the adapter did not start");
    }

    CheckReport(*core, false);

    // A buffer of any size: at most its own bytes are written (the sanitizer sees the rest).
    std::vector<uint8_t> any((shortBytes % 8192 + 511) / 512 * 512);
    if (!any.empty()) {
        KX_IOC* ioc = ReportIoc(*core, any);
        KX_HW_CMN_GetSystemInfo(ioc);
        KX_FreeIoc(ioc);
    }

    for (const Command& c : commands) {
        RunCommand(*core, c.subCode, c.drive, c.cacheSwitch, drives);
    }

    // A rescan over a family that reports other devices too: one auxiliary record each.
    KX_HW_CommonCtrlInfo* controller = KX_AllControllerInfo[0];
    if (controller == nullptr) {
        Finding("no controller after the start");
    }
    g_familyReport = controller->Family.ReportDrives;
    controller->Family.ReportDrives = ReportDrivesAndOthers;
    KX_HW_CMN_RescanAll();
    controller->Family.ReportDrives = g_familyReport;
    CheckReport(*core, true);

    platform.reset();
    machine.reset();
    g_core = nullptr;
    KX_GlobalDeviceExtension = nullptr;
    KX_HW_CMN_ResetLayer();
    core.reset();
    return 0;
}
