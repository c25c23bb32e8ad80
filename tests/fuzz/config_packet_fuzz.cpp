// The configuration packet parser over any bytes read from a ring: the record walks stay
// within the bytes read and the tables given, whatever the header, counts and sizes say. What
// a packet parses to is then the running configuration a packet is built from: built in the
// compact form and parsed again, it must build the same packet once more (the writer and the
// reader keep one stored form), and the full form is built from it as well.
// Input: one byte of choices (bit 0: tables sized by the packet's own size pass rather than
// roomy ones; bit 1: leave the checksum as it came; bit 2: the roomy parse also fills partner
// tables and names the disk read; bits 4-7: sixteenths of the built packet's size a short
// buffer offers the builder), then the packet as read.
// The configuration and management tests write their committed packets in this form with
// KX_PACKET_SEED_DIR set (disk_seeds.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config_bench.h"
#include "fuzz_support.h"
#include "kx_config_store.h"
#include "kx_logical_device.h"

namespace {

using cfgtest::ConfigBench;
using cfgtest::DeviceSpec;

ConfigBench* g_bench = nullptr;

std::vector<uint8_t> BuildPacket(const std::vector<DeviceSpec>& specs, bool compact, bool pairs)
{
    ConfigBench b;
    for (uint16_t d = 1; d <= 4; ++d) {
        b.AddMember(d, false, 0x70 + d);
    }
    std::vector<KX_CORE_LOGICAL_DEVICE*> made;
    for (const DeviceSpec& spec : specs) {
        made.push_back(b.AddDevice(spec));
    }
    // A transform: the last device is the partner of the one before it, and not in the table.
    const bool paired = pairs && made.size() >= 2;
    KX_CORE_LOGICAL_DEVICE* source = paired ? made[made.size() - 2] : nullptr;
    KX_CORE_LOGICAL_DEVICE* partner = paired ? made.back() : nullptr;
    if (paired) {
        source->Partner = partner;
        source->TaskKind = KX_TASK_TRANSFORM;
        KX_LogicalDevices[partner->Id.DeviceHandle.Internal] = nullptr;
    }
    std::vector<uint8_t> packet(KX_ConfigSize(compact ? 1 : 0, 0), 0);
    KX_BuildConfigPacket(packet.data(), uint32_t(packet.size()), 0,
                         KX_BUILD_PACKET_HEADER | (compact ? KX_BUILD_PACKET_COMPACT : 0));
    if (paired) {
        source->Partner = nullptr;
        source->TaskKind = 0;
        KX_LogicalDevices[partner->Id.DeviceHandle.Internal] = partner;
    }
    packet.resize(cfgtest::Get32(packet.data(), 24));
    return packet;
}

void WriteSeeds(const char* dir)
{
    const std::vector<DeviceSpec> mixed = {{1, KX_LEVEL_PARITY, 2, 3, 1, 2, {1, 2, 3, 1, 2, 3}},
                                           {2, KX_LEVEL_MIRROR, 1, 2, 1, 0, {1, 2}},
                                           {3, KX_LEVEL_VOLUME, 1, 2, 1, 0, {2, 3}},
                                           {4, KX_LEVEL_PARITY, 1, 3, 1, 0, {1, 2, 3}}};
    const std::vector<DeviceSpec> one = {{1, KX_LEVEL_MIRROR, 4, 1, 1, 0, {1, 2, 3, 4}}};
    struct Seed {
        const char* name;
        std::vector<uint8_t> packet;
    } seeds[] = {
        {"mixed-compact", BuildPacket(mixed, true, true)},
        {"mixed-full", BuildPacket(mixed, false, false)},
        {"stripe-compact", BuildPacket(one, true, false)},
        {"empty-full", BuildPacket({}, false, false)},
    };
    for (Seed& seed : seeds) {
        seed.packet.insert(seed.packet.begin(), uint8_t(0));
        const std::string path = std::string(dir) + "/" + seed.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr ||
            std::fwrite(seed.packet.data(), 1, seed.packet.size(), f) != seed.packet.size()) {
            std::perror(path.c_str());
            std::exit(1);
        }
        std::fclose(f);
    }
}

} // namespace

namespace {

// Tables with room for anything a built packet holds: one more disk record (the host's) than
// the parse that fed the build could take.
struct RoomyTables {
    std::vector<KX_CORE_PHYSICAL_DEVICE> disks = std::vector<KX_CORE_PHYSICAL_DEVICE>(80);
    std::vector<uint64_t> area = std::vector<uint64_t>((1u << 20) / 8);
    std::vector<KX_CORE_LOGICAL_DEVICE*> table;
    KX_CONFIG_PACKET_TABLES tables{};

    void Prepare()
    {
        std::memset(static_cast<void*>(disks.data()), 0, disks.size() * sizeof(disks[0]));
        std::memset(area.data(), 0, area.size() * 8);
        table.assign(KX_LOGICAL_DEVICE_SLOTS, nullptr);
        tables = KX_CONFIG_PACKET_TABLES{};
        tables.Disks = disks.data();
        tables.DiskSlots = uint32_t(disks.size());
        tables.DeviceArea = reinterpret_cast<uint8_t*>(area.data());
        tables.DeviceAreaBytes = uint32_t(area.size() * 8);
        tables.Devices = table.data();
        tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
    }
    uint32_t Parse(const std::vector<uint8_t>& packet)
    {
        Prepare();
        return KX_BuildConfigMetadataFromRing(packet.data(), uint32_t(packet.size()), &tables,
                                              nullptr, nullptr);
    }
};

// The parsed tables as the running configuration: every disk but the host's record selected,
// every device in the table marked for the packet.
void Install(const KX_CONFIG_PACKET_TABLES& tables, KX_CORE_LOGICAL_DEVICE* const* devices)
{
    KX_CORE_PHYSICAL_DEVICE* head = nullptr;
    KX_CORE_PHYSICAL_DEVICE* last = nullptr;
    uint16_t count = 0;
    for (uint32_t i = 0; i < tables.DiskCount; ++i) {
        KX_CORE_PHYSICAL_DEVICE* disk = &tables.Disks[i];
        disk->Next = nullptr;
        if (disk->Type == KX_PD_TYPE_CORE) {
            continue;
        }
        disk->Flags |= KX_PD_FLAG_SELECTED;
        (last != nullptr ? last->Next : head) = disk;
        last = disk;
        count += 1;
    }
    KX_PhysicalDevices = head;
    KX_PhysicalDeviceCount = count;
    for (uint32_t j = 1; j < KX_LOGICAL_DEVICE_SLOTS; ++j) {
        KX_LogicalDevices[j] = devices[j];
        if (devices[j] != nullptr) {
            devices[j]->UpdateMarks |= KX_UPDATE_MARK_SELECTED;
        }
    }
}

// The installed configuration's packet; empty if it does not fit in the largest packet a ring
// takes.
std::vector<uint8_t> Build(bool compact)
{
    static std::vector<uint8_t> scratch(KX_COMMIT_MAX_PACKET_SIZE);
    const uint32_t flags = compact ? KX_BUILD_PACKET_COMPACT : 0;
    const uint64_t records =
        KX_BuildConfigPacket(scratch.data(), uint32_t(scratch.size()), 0, flags);
    if (records == 0 || records + KX_CONFIG_PACKET_HEADER_BYTES > scratch.size()) {
        return {};
    }
    std::vector<uint8_t> packet(records + KX_CONFIG_PACKET_HEADER_BYTES, 0);
    KX_BuildConfigPacket(packet.data(), uint32_t(packet.size()), 0, flags | KX_BUILD_PACKET_HEADER);
    return packet;
}

// cut: sixteenths of the built packet's size a short buffer offers the builder, which must
// refuse it (0: no short build).
void RoundTrip(const KX_CONFIG_PACKET_TABLES& parsed, KX_CORE_LOGICAL_DEVICE* const* devices,
               uint32_t cut)
{
    static RoomyTables second;
    KX_CORE_PHYSICAL_DEVICE* const savedDisks = KX_PhysicalDevices;
    const uint16_t savedCount = KX_PhysicalDeviceCount;
    std::vector<KX_CORE_LOGICAL_DEVICE*> savedDevices(KX_LogicalDevices,
                                                      KX_LogicalDevices + KX_LOGICAL_DEVICE_SLOTS);
    Install(parsed, devices);
    // The full form only for its bounds: its disk records are not the compact ones a ring
    // parse reads.
    (void)Build(false);
    const std::vector<uint8_t> first = Build(true);
    if (!first.empty()) {
        if (KX_VerifyConfigPacket(first.data(), uint32_t(first.size())) != KX_STATUS_SUCCESS ||
            second.Parse(first) != KX_STATUS_SUCCESS) {
            std::fprintf(stderr, "a built packet does not parse\n");
            std::abort();
        }
        if (cut != 0) {
            // Exactly the bytes offered, so that a write past them is a heap overflow.
            std::vector<uint8_t> shortBuffer(first.size() * cut / 16);
            shortBuffer.shrink_to_fit();
            if (KX_BuildConfigPacket(shortBuffer.data(), uint32_t(shortBuffer.size()), 0,
                                     KX_BUILD_PACKET_COMPACT | KX_BUILD_PACKET_HEADER) != 0) {
                std::fprintf(stderr, "a packet was built into a buffer too short for it\n");
                std::abort();
            }
        }
        Install(second.tables, second.table.data());
        const std::vector<uint8_t> again = Build(true);
        if (again != first) {
            std::fprintf(stderr, "a built packet parsed and built again differs (%zu, %zu bytes)\n",
                         first.size(), again.size());
            std::abort();
        }
    }
    std::copy(savedDevices.begin(), savedDevices.end(), KX_LogicalDevices);
    KX_PhysicalDevices = savedDisks;
    KX_PhysicalDeviceCount = savedCount;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::StopAtFirstFailure();
    if (const char* dir = std::getenv("KX_FUZZ_SEEDS")) {
        WriteSeeds(dir);
        std::exit(0);
    }
    g_bench = new ConfigBench();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kxfuzz::Input in(data, size);
    // The bench lives from input to input: what it records of one goes with it.
    g_bench->fx.prints.clear();
    g_bench->fx.events.clear();
    g_bench->fx.notifications.clear();
    const uint8_t choices = in.Take<uint8_t>();
    // Exactly the bytes read, so that a read past them is a heap overflow.
    std::vector<uint8_t> packet = in.Rest();
    packet.shrink_to_fit();
    if ((choices & 2) == 0 && packet.size() >= KX_CONFIG_PACKET_HEADER_BYTES) {
        const uint32_t total = cfgtest::Get32(packet.data(), 24);
        if (total >= KX_CONFIG_PACKET_CHECKSUM_START && total <= packet.size()) {
            cfgtest::Put64(packet.data(), 0,
                           KX_MetaChecksum(packet.data() + KX_CONFIG_PACKET_CHECKSUM_START,
                                           total - KX_CONFIG_PACKET_CHECKSUM_START));
        }
    }
    cfgtest::Parsed parsed;
    // Kept from input to input (allocating a megabyte each time is most of the cost), and
    // cleared before each.
    static std::vector<KX_CORE_PHYSICAL_DEVICE> roomyDisks(64);
    static std::vector<uint64_t> roomyArea((1u << 20) / 8);
    if ((choices & 1) != 0) {
        cfgtest::Parse(packet, &parsed);
    } else {
        std::memset(static_cast<void*>(roomyDisks.data()), 0,
                    roomyDisks.size() * sizeof(roomyDisks[0]));
        std::memset(roomyArea.data(), 0, roomyArea.size() * 8);
        parsed.table.assign(KX_LOGICAL_DEVICE_SLOTS, nullptr);
        parsed.tables.Disks = roomyDisks.data();
        parsed.tables.DiskSlots = uint32_t(roomyDisks.size());
        parsed.tables.DeviceArea = reinterpret_cast<uint8_t*>(roomyArea.data());
        parsed.tables.DeviceAreaBytes = uint32_t(roomyArea.size() * 8);
        parsed.tables.Devices = parsed.table.data();
        parsed.tables.DeviceSlots = KX_LOGICAL_DEVICE_SLOTS;
        static RoomyTables partner;
        const KX_CORE_DEVICE_ID reader{0xD00, {10, 1}, 0, 0, 0, 0};
        const bool withPartner = (choices & 4) != 0;
        if (withPartner) {
            partner.Prepare();
        }
        parsed.status = KX_BuildConfigMetadataFromRing(
            packet.data(), uint32_t(packet.size()), &parsed.tables,
            withPartner ? &partner.tables : nullptr, withPartner ? &reader : nullptr);
    }
    if (parsed.status != KX_STATUS_SUCCESS) {
        return 0;
    }
    if (parsed.tables.DiskCount > parsed.tables.DiskSlots ||
        parsed.tables.DeviceAreaUsed > parsed.tables.DeviceAreaBytes ||
        parsed.tables.DeviceCount >= KX_LOGICAL_DEVICE_SLOTS) {
        std::abort();
    }
    for (uint32_t j = 0; j < KX_LOGICAL_DEVICE_SLOTS; ++j) {
        const KX_CORE_LOGICAL_DEVICE* device = parsed.table[j];
        if (device == nullptr) {
            continue;
        }
        // Every device lies inside the area it was carved from, with a geometry in bounds.
        const uint8_t* at = reinterpret_cast<const uint8_t*>(device);
        if (at < parsed.tables.DeviceArea ||
            at + sizeof(*device) > parsed.tables.DeviceArea + parsed.tables.DeviceAreaUsed ||
            device->first_count < 1 || device->first_count > 256 || device->second_count > 64 ||
            device->ParentCount > 16 || device->SpareCount > 256) {
            std::abort();
        }
    }
    RoundTrip(parsed.tables, parsed.table.data(), choices >> 4);
    return 0;
}
