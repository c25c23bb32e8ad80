// Arrays with the write-back cache on, driven through the I/O entry, with a flat reference
// copy of the logical data and the layout model of core_io to check the members.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "io_fixture.h"
#include "kx_cache_tag.h"
#include "kx_config_discovery.h"
#include "kx_io_services.h"
#include "kx_tunables.h"

namespace cachetest {

using iotest::HostRequest;

class CacheTest : public iotest::IoTest {
  public:
    explicit CacheTest(kxtest::CoreFixtureOptions options = {.iocs = 256, .buffers = 64})
        : IoTest(options)
    {
        KX_BatteryIsOk = 1;
        KX_ConfigStarted = 0;
    }
    ~CacheTest() override
    {
        KX_BatteryIsOk = 0;
        KX_ConfigStarted = 0;
        KX_SortedDirtyFlush = 0;
        KX_ReadAheadEnabled = 1;
    }

    // Write-back and read caching on the device; the flusher runs only while flushing is on.
    static void EnableCache(KX_CORE_LOGICAL_DEVICE* device)
    {
        device->CachePolicy = KX_CACHE_POLICY_WRITE_BACK | KX_CACHE_POLICY_READ_AHEAD;
    }
    static void Flushing(bool on)
    {
        KX_ConfigStarted = on ? 1 : 0;
    }

    HostRequest* Write(uint64_t lba, uint32_t sectors, uint32_t sectorSize, std::mt19937& random,
                       std::vector<uint8_t>* reference, uint16_t handle = 3)
    {
        const uint32_t flag4k = sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
        HostRequest* request =
            NewRequest(handle, KX_IOC_FLAG_WRITE | flag4k, lba, sectors, entrySizes[random() % 5]);
        // Through a plain pointer: a debug build pays for every smart-pointer step.
        uint8_t* const bytes = request->data->data();
        const uint32_t size = request->data->size();
        for (uint32_t b = 0; b < size; ++b) {
            bytes[b] = static_cast<uint8_t>(random());
        }
        if (reference != nullptr) {
            std::memcpy(&(*reference)[lba * sectorSize], request->data->data(),
                        uint64_t(sectors) * sectorSize);
        }
        return request;
    }

    HostRequest* Read(uint64_t lba, uint32_t sectors, uint32_t sectorSize, uint16_t handle = 3)
    {
        const uint32_t flag4k = sectorSize == 4096 ? KX_IOC_FLAG_4K : 0;
        return NewRequest(handle, KX_IOC_FLAG_READ | flag4k, lba, sectors, 4096);
    }

    // Runs one request to its end; its status.
    uint32_t RunOne(HostRequest* request)
    {
        Issue(request);
        RunUntilIdle();
        EXPECT_EQ(request->completions, 1u);
        return request->status;
    }

    // The flusher writes every dirty line.
    void FlushAll()
    {
        Flushing(true);
        for (int pass = 0; pass < 1000 && KX_DirtyLru.Entries != 0; ++pass) {
            KX_FlushDirtyTags();
            RunUntilIdle();
        }
        EXPECT_EQ(KX_DirtyLru.Entries, 0u) << "dirty lines left after flushing";
    }

    // Every sector of every member where the layout model puts it holds the reference.
    void ExpectMembersHold(const iotest::ArrayShape& shape, const std::vector<uint8_t>& reference,
                           uint16_t handle = 3)
    {
        const uint32_t size = shape.sectorSize;
        const uint64_t capacity = reference.size() / size;
        for (uint64_t lba = 0; lba < capacity; ++lba) {
            for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
                kxtest::FakeDisk& disk = Member(place.span, place.column, handle);
                const uint64_t at =
                    Element(place.span, place.column, handle)->DataStart + place.memberSector;
                ASSERT_EQ(std::memcmp(disk.Sector(at), &reference[lba * size], size), 0)
                    << "logical " << lba << " on span " << place.span << " column " << place.column;
            }
        }
    }

    bool EventPosted(uint16_t code) const
    {
        for (const auto& event : fx.events) {
            if (event.code == code) {
                return true;
            }
        }
        return false;
    }

    static constexpr uint32_t entrySizes[5] = {512, 4096, 4608, 16384, 65536};
};

} // namespace cachetest
