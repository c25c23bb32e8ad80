// Parity arrays over fake disks with dirty cache lines laid down by hand (so that each flush
// route can be aimed at), a flat reference copy of the logical data, and checks of the members
// against a parity layout model written from the routing rules: every data sector where the
// model puts it, every row's parity recomputed from the member images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cache_fixture.h"
#include "kx_config_discovery.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

namespace flushtest {

using iotest::ArrayShape;

using iotest::ModelParityPlace;
using iotest::ParityPlace;

inline uint32_t ModelParityColumn(const ArrayShape& shape, uint64_t memberSector)
{
    const uint64_t u = shape.sectorSize == 4096 ? 16 : 128;
    return static_cast<uint32_t>((memberSector / u) % shape.members);
}

class FlushTest : public cachetest::CacheTest {
  public:
    explicit FlushTest(const std::vector<uint8_t>* nv = nullptr, uint32_t buffers = 256)
        : CacheTest({.iocs = 400, .buffers = buffers, .nvImage = nv})
    {
        fx.services.ConfigWritesEnabled = 0;
        fx.services.XorList = KX_OsXorList;
    }
    ~FlushTest() override
    {
        if (commitBlock != nullptr && KX_ErrorCommitIoc == commitBlock) {
            KX_FreeIoc(commitBlock);
            KX_ErrorCommitIoc = nullptr;
        }
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
    void TestBody() override {}

    using IoTest::devices;
    using IoTest::Element;
    using IoTest::Finish;
    using IoTest::finished;
    using IoTest::fx;
    using IoTest::Issue;
    using IoTest::Member;
    using IoTest::memberDisks;
    using IoTest::ReserveSplitChildren;
    using IoTest::RunUntilIdle;

    KX_CORE_LOGICAL_DEVICE* Build(uint32_t members, uint32_t spans, uint32_t sectorSize,
                                  uint64_t elementSectors = 0)
    {
        const uint64_t u = sectorSize == 4096 ? 16 : 128;
        if (elementSectors == 0) {
            elementSectors = 8 * u;
        }
        shape = {KX_LEVEL_PARITY, spans, members, sectorSize, {}, elementSectors};
        device = MakeArray(shape);
        device->Capacity = shape.elementSectors / u * u * (members - 1) * spans;
        EnableCache(device);
        ss = sectorSize;
        unit = static_cast<uint32_t>(u);
        reference.assign(device->Capacity * sectorSize, 0);
        return device;
    }

    // Physical records and the commit block, so that a member failure can be marked.
    void PrepareMemberErrors()
    {
        AddMemberRecords();
        ReserveCommitBlock();
    }
    // Physical records only: a member failure is marked, and its commit waits for CommitNow.
    void PrepareUncommittedFailures()
    {
        AddMemberRecords();
    }
    void CommitNow()
    {
        ReserveCommitBlock();
        KX_ErrorCommitNext(commitBlock);
        RunUntilIdle();
    }
    void ReturnCommitBlock()
    {
        if (commitBlock != nullptr && KX_ErrorCommitIoc == commitBlock) {
            KX_FreeIoc(commitBlock);
            KX_ErrorCommitIoc = nullptr;
        }
        commitBlock = nullptr;
    }

    // Holds the line's tag with a block of the pool; the block is returned by Release.
    KX_IOC* Hold(uint64_t line, uint16_t key)
    {
        KX_IOC* holder = KX_GetIoc(nullptr);
        holder->InUse = 1;
        holder->Status = KX_STATUS_SUCCESS;
        holder->DeviceKey = {key, 0};
        holder->Device = key;
        holder->WorkLba = line;
        holder->Lba = line;
        holder->SectorCount = unit;
        holder->Flags = KX_IOC_FLAG_WRITE | (ss == 4096 ? KX_IOC_FLAG_4K : 0);
        holder->pLogicalDevice = device;
        holder->CachePolicy = KX_CACHE_POLICY_CACHED;
        holder->Callback = [](KX_IOC*) {};
        KX_LockCacheTag(holder);
        fx.Drain();
        EXPECT_NE(holder->pTag, nullptr);
        return holder;
    }

    // Runs the machine for up to ten simulated seconds, in 10 ms steps; true once no timer and no
    // callback is left (a flush that retries every 10 ms never lets the clock rest).
    bool RunToRest()
    {
        for (int round = 0; round < 1000; ++round) {
            fx.Drain();
            if (fx.PendingTimers() == 0 && pCallbackReadyQueueHead == nullptr) {
                return true;
            }
            fx.AdvanceMs(10);
        }
        return false;
    }

    // Puts the bytes of sectors [first, first + count) of a line into its tag as write-back data
    // (dirty) or as clean cached data; the tag ends on the dirty or the clean list.
    void Cache(uint64_t lba, uint32_t count, const uint8_t* bytes, bool dirty, uint16_t key = 3)
    {
        const uint64_t line = lba - lba % unit;
        const uint32_t first = static_cast<uint32_t>(lba - line);
        ASSERT_LE(first + count, unit);
        KX_IOC* holder = Hold(line, key);
        KX_CACHE_TAG* tag = holder->pTag;
        const uint32_t spb = unit / 4;
        const uint32_t firstSub = first / spb;
        const uint32_t subs = (first + count - 1) / spb - firstSub + 1;
        for (uint32_t j = 0; j < subs; ++j) {
            uint64_t buffer = tag->Image.Buffer[firstSub + j];
            if (buffer == 0) {
                ASSERT_GT(KX_FreeBufferCount, 0u);
                KX_SG_CHUNK chunk{};
                ASSERT_EQ(KX_FillBufferList(&chunk, 1, 0), 1u);
                buffer = chunk.Entry[0].Address;
            }
            holder->Chunk.Entry[j].Address = buffer;
            holder->Chunk.Entry[j].Length = KX_DATA_BUFFER_SIZE;
        }
        holder->Chunk.EntryCount = static_cast<uint8_t>(subs);
        for (uint32_t s = 0; s < count; ++s) {
            const uint32_t at = first + s;
            uint8_t* target =
                reinterpret_cast<uint8_t*>(holder->Chunk.Entry[at / spb - firstSub].Address) +
                (at % spb) * ss;
            std::memcpy(target, bytes + uint64_t{s} * ss, ss);
        }
        holder->WorkLba = lba;
        holder->SectorCount = count;
        if (dirty) {
            KX_TagSetBuffersDirty(holder);
        } else {
            KX_TagSetBuffersValid(holder);
        }
        Release(holder);
    }

    void Release(KX_IOC* holder)
    {
        KX_CACHE_TAG* tag = holder->pTag;
        KX_UnlockCacheTag(holder);
        bool dirty = false;
        for (uint32_t i = 0; i < KX_TAG_SUB_BLOCKS; ++i) {
            dirty = dirty || tag->Image.DirtyMask[i] != 0;
        }
        if (tag->Owner == nullptr && tag->List == nullptr) {
            if (dirty) {
                KX_AddTagToDirtyLru(tag);
            } else {
                KX_AddTagToCleanLru(tag);
            }
        }
        holder->Chunk.EntryCount = 0;
        KX_FreeIoc(holder);
    }

    // A host write that the cache acknowledged: random bytes, kept in the reference.
    void DirtyWrite(uint64_t lba, uint32_t count)
    {
        std::vector<uint8_t> bytes(uint64_t{count} * ss);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        std::memcpy(&reference[lba * ss], bytes.data(), bytes.size());
        Cache(lba, count, bytes.data(), true);
    }

    // Clean cached data: what the members hold (from the reference).
    void CleanCache(uint64_t lba, uint32_t count)
    {
        Cache(lba, count, &reference[lba * ss], false);
    }

    // Writes the reference onto the members as a consistent array (data and parity).
    void LayDown()
    {
        for (uint64_t lba = 0; lba < device->Capacity; ++lba) {
            const ParityPlace p = ModelParityPlace(shape, lba);
            std::memcpy(MemberSector(p.span, p.column, p.memberSector), &reference[lba * ss], ss);
        }
        const uint64_t rows = device->Capacity / (shape.spans * (shape.members - 1) * unit);
        for (uint32_t span = 0; span < shape.spans; ++span) {
            for (uint64_t e = 0; e < rows * unit; ++e) {
                const uint32_t parity = ModelParityColumn(shape, e);
                std::vector<uint8_t> x(ss, 0);
                for (uint32_t column = 0; column < shape.members; ++column) {
                    if (column == parity) {
                        continue;
                    }
                    const uint8_t* s = MemberSector(span, column, e);
                    for (uint32_t b = 0; b < ss; ++b) {
                        x[b] ^= s[b];
                    }
                }
                std::memcpy(MemberSector(span, parity, e), x.data(), ss);
            }
        }
    }

    void FillReference()
    {
        for (uint8_t& b : reference) {
            b = static_cast<uint8_t>(random());
        }
    }

    using IoTest::MemberSector;

    void CheckMembers(int missingColumn = -1, uint32_t missingSpan = 0)
    {
        CheckParityMembers(shape, 3, device->Capacity, reference, missingColumn, missingSpan);
    }

    uint32_t Reads() const
    {
        uint32_t n = 0;
        for (const auto& issue : fx.busIssues) {
            n += (issue.flags & KX_IOC_FLAG_READ) != 0 ? 1 : 0;
        }
        return n;
    }
    uint32_t Writes() const
    {
        uint32_t n = 0;
        for (const auto& issue : fx.busIssues) {
            n += (issue.flags & KX_IOC_FLAG_WRITE) != 0 ? 1 : 0;
        }
        return n;
    }

    KX_CACHE_TAG* FindLine(uint64_t line, uint16_t key = 3)
    {
        for (uint32_t b = 0; b < KX_CACHE_TAG_HASH_BUCKETS; ++b) {
            for (KX_CACHE_TAG* tag = KX_CacheTagHash[b]; tag != nullptr; tag = tag->HashNext) {
                if (tag->Image.Handle == key && tag->Image.Lba == line) {
                    return tag;
                }
            }
        }
        return nullptr;
    }
    static bool Dirty(const KX_CACHE_TAG* tag)
    {
        for (uint32_t i = 0; tag != nullptr && i < KX_TAG_SUB_BLOCKS; ++i) {
            if (tag->Image.DirtyMask[i] != 0) {
                return true;
            }
        }
        return false;
    }

    ArrayShape shape{};
    KX_CORE_LOGICAL_DEVICE* device = nullptr;
    uint32_t ss = 512;
    uint32_t unit = 128;
    std::vector<uint8_t> reference;
    std::mt19937 random{7};
};

} // namespace flushtest
