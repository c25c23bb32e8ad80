// A bench for the configuration store: the core fixture's fake bus of in-memory disks, member
// disk records over them, logical devices built from a compact description, an NV region,
// and a reader written from the stored layout (not from the code under test) that says what
// each disk would give a configuration reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core_fixture.h"
#include "kx_checksum.h"
#include "kx_config_services.h"
#include "kx_config_store.h"
#include "kx_devmodel_neighbours.h"
#include "kx_init_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"

namespace cfgtest {

// Little-endian helpers over raw images, independent of the format header.
inline uint32_t Get32(const uint8_t* p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
           uint32_t(p[at + 3]) << 24;
}
inline uint64_t Get64(const uint8_t* p, size_t at)
{
    return uint64_t(Get32(p, at)) | uint64_t(Get32(p, at + 4)) << 32;
}
inline uint16_t Get16(const uint8_t* p, size_t at)
{
    return uint16_t(p[at] | p[at + 1] << 8);
}
inline void Put32(uint8_t* p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[at + i] = uint8_t(v >> (8 * i));
    }
}
inline void Put64(uint8_t* p, size_t at, uint64_t v)
{
    Put32(p, at, uint32_t(v));
    Put32(p, at + 4, uint32_t(v >> 32));
}
inline void Put16(uint8_t* p, size_t at, uint16_t v)
{
    p[at] = uint8_t(v);
    p[at + 1] = uint8_t(v >> 8);
}

// The stored positions, spelled from the disk map rather than taken from the code.
struct Form {
    uint32_t sector;
    uint64_t metadata, commit, ringStart, ringEnd;
};
constexpr Form kForm512{512, 20480, 20481, 0x5800, 0x6000};
constexpr Form kForm4K{4096, 2560, 2561, 2816, 3072};
inline const Form& FormOf(bool is4K)
{
    return is4K ? kForm4K : kForm512;
}

// What a reader finds on one disk: its commit sector and the packet that commit names.
struct DiskView {
    bool commitValid = false;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint64_t committed = 0;
    uint64_t generation = 0;
    uint64_t commitCount = 0;
    bool packetIntact = false; // magic, own checksum, and the commit's checksum agree
    std::vector<uint8_t> packet;
};

struct DeviceSpec {
    uint32_t handle;
    uint32_t level;
    uint32_t spans;
    uint32_t members;
    uint32_t parents;
    uint32_t spares;
    std::vector<uint16_t> disks; // one per element, span by span
    bool is4K = false;
};

class ConfigBench {
  public:
    explicit ConfigBench(kxtest::CoreFixtureOptions options = Options());
    ~ConfigBench();

    static kxtest::CoreFixtureOptions Options()
    {
        kxtest::CoreFixtureOptions o;
        o.iocs = 16;
        o.buffers = 96;
        o.mallocBytes = 8u << 20;
        return o;
    }

    // A member disk: fake disk `device` large enough for the ring, a record of type
    // INITIALIZE, online and selected, with a fresh ring.
    KX_CORE_PHYSICAL_DEVICE* AddMember(uint16_t device, bool is4K, uint64_t id);
    kxtest::FakeDisk& Disk(uint16_t device)
    {
        return *fx.Disk(device);
    }
    KX_CORE_LOGICAL_DEVICE* AddDevice(const DeviceSpec& spec);

    // Runs KX_UpdateConfig on a fresh block to its end; the caller resumes once, in its own
    // state. Returns the status the caller resumed with (it starts at 1).
    uint32_t Update(uint32_t flags = 0, uint32_t delayMs = 0);
    // The same for any sub-machine that takes the disk in Device/Route.
    uint32_t RunOn(void (*machine)(KX_IOC*), uint16_t device, uint32_t flags = 0);

    DiskView Read(uint16_t device);
    // Gives back the devices built here, then checks that nothing else is left behind.
    void ExpectQuiet();

    kxtest::CoreFixture fx;
    std::vector<uint64_t> nv; // the configuration NV region
    std::vector<std::unique_ptr<KX_CORE_PHYSICAL_DEVICE>> disks;
    std::vector<KX_CORE_LOGICAL_DEVICE*> devices;
    uint32_t resumes = 0;
};

// Parse of one packet into owned tables.
struct Parsed {
    uint32_t status = 0;
    std::vector<KX_CORE_PHYSICAL_DEVICE> disks;
    std::vector<uint64_t> area;
    std::vector<KX_CORE_LOGICAL_DEVICE*> table;
    KX_CONFIG_PACKET_TABLES tables{};
};
void Parse(const std::vector<uint8_t>& packet, Parsed* out, size_t bytesRead = SIZE_MAX);

// Field-by-field comparison of what a record carries (compact form).
void ExpectSameDevice(const KX_CORE_LOGICAL_DEVICE* want, const KX_CORE_LOGICAL_DEVICE* got);

} // namespace cfgtest
