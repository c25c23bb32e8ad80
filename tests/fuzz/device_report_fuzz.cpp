// The hardware layer's device report over whatever the drives answer: one AHCI HBA on the
// simulated machine with two SATA disks whose IDENTIFY DEVICE words the input changes (its
// integrity word optionally sealed again), the common layer and the AHCI family discovering
// them through the miniport's harness, then the system information report the core's bus scan
// reads, in a buffer of exactly the size asked for and in one of any size. The report must hold
// one record per drive the layer keeps, each with the capacity its words announce (a usable
// one, below 48-bit addressing's end), and its header's offsets and sizes must describe what
// was written inside the buffer; a short buffer gets at most its own size written.
//
// Input: per disk a u8 (bit 0: seal the integrity word after the changes), a u8 count and that
// many (u8 word, u16 value) changes; then a u16 buffer size for the second report.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "cmn_machine_harness.h"
#include "fuzz_support.h"
#include "kx_config_format.h"
#include "sim/ahci_hba.h"
#include "sim/ata_drive.h"
#include "sim/block_store.h"
#include "sim/machine.h"

namespace {

constexpr uint32_t kDisks = 2;
constexpr uint64_t kStoreBytes = 8ull << 20;

using Words = std::array<uint16_t, 256>;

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace cmn_harness;
    kxfuzz::Input in(data, size);
    // What each disk sends: its own words with the input's changes.
    std::array<Words, kDisks> sent{};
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
    for (uint32_t d = 0; d < kDisks; ++d) {
        sim::SataDiskConfig disk;
        disk.write_cache_enabled = false;
        disk.serial = "KXF-" + std::to_string(d);
        disk.identify_override = [&sent, &changes, &seal, d](Words& w) {
            for (const auto& [word, value] : changes[d]) {
                w[word] = value;
            }
            if (seal[d]) {
                Seal(w);
            }
            sent[d] = w;
        };
        hba->AttachDrive(d, std::make_shared<sim::SataDisk>(
                                disk, std::make_shared<sim::MemoryStore>(kStoreBytes)));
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

    // The report in a buffer of the size the layer asks for.
    std::vector<uint8_t> probe(512, 0);
    KX_IOC* ioc = ReportIoc(*core, probe);
    KX_HW_CMN_GetSystemInfo(ioc);
    uint32_t needed = 0;
    std::memcpy(&needed, probe.data() + offsetof(KX_CONFIG_PACKET, TotalSize), 4);
    KX_FreeIoc(ioc);
    if (needed > 512) {
        std::vector<uint8_t> report((needed + 511) / 512 * 512, 0);
        ioc = ReportIoc(*core, report);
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
            std::fprintf(stderr, "%u drive records in %u bytes\n", records, header.TotalSize);
        }
        if (records > kDisks) {
            Finding("more drive records than drives");
        }
        for (uint32_t r = 0; r < records; ++r) {
            KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL rec;
            std::memcpy(&rec,
                        report.data() + header.DiskRecordOffset +
                            r * KX_CONFIG_DISK_RECORD_FULL_BYTES,
                        sizeof(rec));
            const uint32_t port = uint32_t(rec.PortDigit - '0');
            if (port >= kDisks) {
                Finding("a record of a port with no drive");
            }
            const uint64_t capacity = rec.Compact.Capacity;
            if (capacity != AnnouncedCapacity(sent[port])) {
                Finding("a record's capacity is not what the drive announced");
            }
            if (capacity == 0 || capacity >= (1ull << 48)) {
                Finding("a drive with no usable capacity was kept");
            }
        }
    }

    // A buffer of any size: at most its own bytes are written (the sanitizer sees the rest).
    std::vector<uint8_t> any((shortBytes % 8192 + 511) / 512 * 512);
    if (!any.empty()) {
        ioc = ReportIoc(*core, any);
        KX_HW_CMN_GetSystemInfo(ioc);
        KX_FreeIoc(ioc);
    }

    platform.reset();
    machine.reset();
    g_core = nullptr;
    KX_GlobalDeviceExtension = nullptr;
    KX_HW_CMN_ResetLayer();
    core.reset();
    return 0;
}
