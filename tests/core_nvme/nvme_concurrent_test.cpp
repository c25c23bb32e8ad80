// The NVMe fast path and pools on several processors at once (these run under ThreadSanitizer):
// requests from six threads on three arrays whose member transfers complete on other threads
// in random order, while their routes are installed again, every read against the flat
// reference and the members against the layout model; and pool waiters that are never left behind IOCs already freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "kx_config_services.h"
#include "kx_io_engine.h"
#include "nvme_fast_rig.h"

namespace {

using iotest::ArrayShape;
using nvmetest::FastRequest;

// Threads that each run a stream of requests against the flat references.
class Streams : public nvmetest::NvmeTest {
  protected:
    using NvmeTest::NvmeTest;

    // One request of a thread's stream: a read or a write (its data drawn from the thread's
    // generator) of [lba, lba + sectors) on the array at `handle`. A write lands in the
    // reference, a read is checked against it; a wrong read counts a failure. False, with a
    // failure counted, when the request failed: the thread stops.
    bool RunStep(std::mt19937& random, uint16_t handle, std::vector<uint8_t>& reference,
                 uint64_t lba, uint32_t sectors, std::atomic<uint32_t>& failures)
    {
        const bool write = random() % 2 == 0;
        FastRequest* r = NewFast(handle, write, lba, sectors, random() % 2 ? 4096 : 1536);
        if (write) {
            // Through a plain pointer: a debug build pays for every smart-pointer step.
            uint8_t* const bytes = r->data->data();
            const uint32_t size = r->data->size();
            for (uint32_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<uint8_t>(random());
            }
        }
        Issue(r);
        if (!WaitAll({r}) || r->status.load() != KX_STATUS_SUCCESS) {
            failures += 1;
            return false;
        }
        uint8_t* at = &reference[lba * 512];
        if (write) {
            std::memcpy(at, r->data->data(), r->data->size());
        } else if (std::memcmp(at, r->data->data(), r->data->size()) != 0) {
            failures += 1;
        }
        return true;
    }
};

class Concurrent : public Streams {
  protected:
    Concurrent() : Streams(900, 3) {}
};

TEST_F(Concurrent, ArraysServeSeveralProcessorsAtOnce)
{
    const ArrayShape shapes[] = {{KX_LEVEL_MIRROR, 4, 1, 512, {}, 16384},
                                 {KX_LEVEL_MIRROR, 1, 2, 512, {}, 16384},
                                 {KX_LEVEL_MIRROR, 2, 2, 512, {}, 16384}};
    const uint16_t handles[] = {3, 4, 5};
    std::vector<std::vector<uint8_t>> references;
    for (uint32_t a = 0; a < 3; ++a) {
        KX_CORE_LOGICAL_DEVICE* device =
            MakeNvmeArray(shapes[a], handles[a], uint16_t(10 + 10 * a));
        references.emplace_back(device->Capacity * 512, 0);
    }
    constexpr uint32_t kThreads = 6;
    std::atomic<uint32_t> failures{0};
    std::atomic<uint32_t> issuersDone{0};
    // The serialised context installs the arrays' routes again meanwhile (as a member state
    // change does), while requests in flight read them.
    std::thread keeper([&] {
        while (issuersDone.load() != kThreads) {
            for (const uint16_t handle : handles) {
                KX_RegisterLogicalDeviceRoutes(handle);
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread a processor of its own: its requests' IOCs and counts go by it, also
            // when their transfers end on the bus's threads.
            kxtest::currentProcessor = t;
            std::mt19937 random(100 + t);
            for (int step = 0; step < 60 && failures.load() == 0; ++step) {
                const uint32_t a = random() % 3;
                std::vector<uint8_t>& reference = references[a];
                const uint64_t region = reference.size() / 512 / kThreads;
                const uint32_t most = a == 0 && step % 15 == 14 ? 9000 : 400;
                const uint32_t sectors = 1 + random() % most;
                const uint64_t lba = region * t + random() % (region - sectors);
                if (!RunStep(random, handles[a], reference, lba, sectors, failures)) {
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
        issuersDone += 1;
    }
    keeper.join();
    EXPECT_EQ(failures.load(), 0u);
    bus->Stop();
    for (uint32_t a = 0; a < 3; ++a) {
        ExpectLayout(a, references[a]);
    }
    FinishNvme();
}

// Writes from six processors over the same few sectors of a RAID1 and a RAID10, their member
// transfers completed on other threads in random order: each copy takes overlapping writes
// in one order, so that afterwards the copies of every span hold the same data.
TEST_F(Concurrent, OverlappingMirrorWritesLeaveTheCopiesEqual)
{
    const ArrayShape shapes[] = {{KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096},
                                 {KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}};
    for (uint32_t a = 0; a < 2; ++a) {
        MakeNvmeArray(shapes[a], uint16_t(3 + a), uint16_t(10 + 10 * a));
    }
    constexpr uint32_t kThreads = 6;
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kxtest::currentProcessor = t;
            std::mt19937 random(300 + t);
            for (int step = 0; step < 80 && failures.load() == 0; ++step) {
                const uint16_t handle = uint16_t(3 + random() % 2);
                // Inside the first 300 sectors: every write meets others, within one row and
                // across two.
                const uint32_t sectors = 1 + random() % 40;
                const uint64_t lba = random() % (300 - sectors);
                FastRequest* r = NewFast(handle, true, lba, sectors, 4096);
                std::memset(r->data->data(), int(1 + random() % 255), r->data->size());
                Issue(r);
                if (!WaitAll({r}) || r->status.load() != KX_STATUS_SUCCESS) {
                    failures += 1;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    bus->Stop();
    for (uint32_t a = 0; a < 2; ++a) {
        const uint16_t handle = uint16_t(3 + a);
        for (uint32_t span = 0; span < shapes[a].spans; ++span) {
            SCOPED_TRACE(std::to_string(handle) + " span " + std::to_string(span));
            const uint64_t start = Element(span, 0, handle)->DataStart;
            EXPECT_EQ(std::memcmp(Member(span, 0, handle).Sector(start),
                                  Member(span, 1, handle).Sector(start), 512 * 512),
                      0)
                << "the copies differ";
        }
    }
    FinishNvme();
}

// RAID5 from six threads whose member transfers complete on three others in random order. On
// the first array the threads own interleaved 16-sector slices, so that their read-modify-writes
// and reads meet in every stripe and only the stripe lock keeps the parity right; on the second
// (five members: buffer lists beyond one chunk) each owns a run of stripes and writes any size,
// full stripes included. Every read is checked against the flat reference, and afterwards every
// Mirror reads from six processors at once, their transfers completed on other threads: on
// the healthy array both copies of both spans serve, each copy within one read per processor
// of half of them; on the one whose second copy failed, that copy serves none. Every read
// returns the members' data.
TEST_F(Concurrent, MirrorReadsOnEveryProcessorSpreadOverTheUsableCopies)
{
    KX_CORE_LOGICAL_DEVICE* healthy = MakeNvmeArray({KX_LEVEL_MIRROR, 2, 2, 512, {}, 4096}, 3, 10);
    KX_CORE_LOGICAL_DEVICE* degraded = MakeNvmeArray({KX_LEVEL_MIRROR, 1, 2, 512, {}, 4096}, 4, 20);
    for (uint32_t span = 0; span < 2; ++span) {
        for (uint32_t column = 0; column < 2; ++column) {
            Member(span, column, 3).FillPattern(256, 4096, uint8_t(0x50 + span));
        }
    }
    Member(0, 0, 4).FillPattern(256, 4096, 0x70);
    Member(0, 1, 4).FillPattern(256, 4096, 0x70);
    Element(0, 1, 4)->Flags |= KX_ELEMENT_FAILED;
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kReads = 80; // of each thread on each array
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kxtest::currentProcessor = t;
            std::mt19937 random(300 + t);
            for (uint32_t i = 0; i < 2 * kReads && failures.load() == 0; ++i) {
                const uint16_t handle = i % 2 == 0 ? 3 : 4;
                const KX_CORE_LOGICAL_DEVICE* device = handle == 3 ? healthy : degraded;
                const uint32_t spans = handle == 3 ? 2 : 1;
                const uint64_t unit = random() % (device->Capacity / 128);
                FastRequest* r = NewFast(handle, false, unit * 128, 16);
                Issue(r);
                const uint8_t* member =
                    Member(uint32_t(unit % spans), 0, handle).Sector(256 + unit / spans * 128);
                if (!WaitAll({r}) || r->status.load() != KX_STATUS_SUCCESS ||
                    std::memcmp(r->data->data(), member, 16 * 512) != 0) {
                    failures += 1;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    bus->Stop();
    EXPECT_EQ(failures.load(), 0u);
    std::map<uint16_t, uint32_t> reads;
    for (const uint16_t disk : bus->devices) {
        reads[disk] += 1;
    }
    const auto at = [&](uint32_t span, uint32_t column, uint16_t handle) {
        return reads[Member(span, column, handle).device];
    };
    ASSERT_EQ(bus->devices.size(), 2u * kThreads * kReads);
    const int half = int(kThreads * kReads / 2);
    EXPECT_LE(std::abs(int(at(0, 0, 3) + at(1, 0, 3)) - half), int(kThreads));
    EXPECT_LE(std::abs(int(at(0, 1, 3) + at(1, 1, 3)) - half), int(kThreads));
    for (uint32_t span = 0; span < 2; ++span) {
        for (uint32_t column = 0; column < 2; ++column) {
            EXPECT_GE(at(span, column, 3), kThreads * kReads / 8) << span << " " << column;
        }
    }
    EXPECT_EQ(at(0, 0, 4), kThreads * kReads);
    EXPECT_EQ(at(0, 1, 4), 0u) << "a failed copy was read";
    FinishNvme();
}

// parity row is recomputed from the members.
class ConcurrentRaid5 : public Streams {
  protected:
    ConcurrentRaid5() : Streams(900, 3, 1100)
    {
        // The platform's engines, not the fixture's counting doubles: they run on every
        // processor at once.
        fx.services.MemMoveList = KX_OsMemMoveList;
        fx.services.ZeroMemory = [](void* address, uint16_t, uint32_t length) {
            std::memset(address, 0, length);
        };
    }
};

TEST_F(ConcurrentRaid5, StripesStayConsistentUnderWritersOnEveryProcessor)
{
    // Two stripe rows on the first array: every request there meets others in its stripe.
    const ArrayShape shapes[] = {{KX_LEVEL_PARITY, 1, 4, 512, {}, 256},
                                 {KX_LEVEL_PARITY, 1, 5, 512, {}, 2048}};
    const uint16_t handles[] = {3, 4};
    std::vector<std::vector<uint8_t>> references;
    for (uint32_t a = 0; a < 2; ++a) {
        KX_CORE_LOGICAL_DEVICE* device =
            MakeNvmeArray(shapes[a], handles[a], uint16_t(10 + 10 * a));
        device->Capacity = shapes[a].elementSectors / 128 * 128 * (shapes[a].members - 1);
        references.emplace_back(device->Capacity * 512, 0);
    }
    constexpr uint32_t kThreads = 6;
    constexpr uint64_t kSlice = 16;
    std::atomic<uint32_t> failures{0};
    std::atomic<uint32_t> ready{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread a processor of its own: its requests' IOCs and counts go by it, also
            // when their transfers end on the bus's threads.
            kxtest::currentProcessor = t;
            std::mt19937 random(300 + t);
            // All start together, so that their requests meet.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int step = 0; step < 600 && failures.load() == 0; ++step) {
                const uint32_t a = random() % 4 == 0 ? 1 : 0;
                std::vector<uint8_t>& reference = references[a];
                const uint64_t capacity = reference.size() / 512;
                uint64_t lba = 0;
                uint32_t sectors = 0;
                if (a == 0) {
                    const uint64_t slices = capacity / kSlice / kThreads;
                    const uint64_t slice = (random() % slices) * kThreads + t;
                    const uint32_t from = random() % kSlice;
                    lba = slice * kSlice + from;
                    sectors = 1 + random() % (kSlice - from);
                } else {
                    const uint64_t stripe = 4 * 128;
                    const uint64_t own = capacity / stripe / kThreads * stripe;
                    const bool whole = random() % 3 == 0;
                    sectors = whole ? uint32_t(stripe) : 1 + random() % 700;
                    lba = own * t + (whole ? (random() % (own / stripe)) * stripe
                                           : random() % (own - sectors));
                }
                if (!RunStep(random, handles[a], reference, lba, sectors, failures)) {
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    bus->Stop();
    for (uint32_t a = 0; a < 2; ++a) {
        ExpectParityLayout(a, references[a]);
    }
    FinishNvme();
}

// How the threads of a pool test stand for processors: each its own, two to a processor (the
// cache of one is then taken by two at once, as by a context and one that interrupted it), or
// all on one.
struct ProcessorMap {
    const char* name;
    uint32_t threadsPerProcessor;
};

class ConcurrentPools : public ::testing::TestWithParam<ProcessorMap> {
  protected:
    static uint32_t ProcessorOf(uint32_t thread)
    {
        return thread / GetParam().threadsPerProcessor;
    }
};

// Set requests of up to four IOCs from eight threads over 20 IOCs above the reserve: every
// request is served, including the last ones, which only frees that ran before they queued
// could have served, or that left their IOCs in a cache.
TEST_P(ConcurrentPools, NoWaiterIsLeftBehindIocsAlreadyFreed)
{
    kxtest::CoreFixture fx({.iocs = 16, .buffers = 1, .nvmeIocs = 520});
    constexpr uint32_t kThreads = 8;
    struct Slot {
        KX_IOC* requester;
        KX_IOC* set[4];
        std::atomic<uint32_t> granted{0};
    };
    static Slot* slots[kThreads];
    std::vector<std::unique_ptr<Slot>> owned;
    for (uint32_t t = 0; t < kThreads; ++t) {
        owned.push_back(std::make_unique<Slot>());
        slots[t] = owned.back().get();
        slots[t]->requester = fx.GetIoc();
        slots[t]->requester->State = t;
        slots[t]->requester->Callback = [](KX_IOC* ioc) { slots[ioc->State]->granted.store(1); };
    }
    std::atomic<uint32_t> stranded{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kxtest::currentProcessor = ProcessorOf(t);
            std::mt19937 random(t);
            Slot* slot = slots[t];
            for (int round = 0; round < 400; ++round) {
                const uint32_t n = 1 + random() % 4;
                slot->granted.store(0);
                KX_GetNVMeCoreIocs(slot->requester, slot->set, n);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (slot->granted.load() == 0) {
                    if (std::chrono::steady_clock::now() > end) {
                        stranded += 1;
                        return;
                    }
                    std::this_thread::yield();
                }
                for (uint32_t i = 0; i < n; ++i) {
                    KX_FreeNVMeCoreIoc(slot->set[i]);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(stranded.load(), 0u) << "a waiter was never served";
    for (Slot* slot : slots) {
        KX_FreeIoc(slot->requester);
    }
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

// Eight threads take sets, single IOCs and carriers and give them back, some on the thread
// that took them and some on another (an IOC freed by the completion on another processor),
// with the pool near its reserve so that refusals and pull-backs are frequent. A model of the
// owners sees every grant and free: no IOC is given to two holders at once or given back by
// one that does not hold it, and once all are back and the caches flushed the list holds
// every IOC once.
TEST_P(ConcurrentPools, IocsAreNeverLostOrGivenTwice)
{
    constexpr uint32_t kIocs = 560;
    kxtest::CoreFixture fx({.iocs = 4, .buffers = 1, .nvmeIocs = kIocs});
    constexpr uint32_t kThreads = 8;
    std::map<const KX_IOC*, uint32_t> index;
    for (KX_IOC* ioc : fx.nvmeIocs()) {
        index.emplace(ioc, static_cast<uint32_t>(index.size()));
    }
    std::vector<std::atomic<uint32_t>> holder(kIocs); // 0 free, else thread + 1
    std::atomic<uint32_t> faults{0};
    std::atomic<int64_t> grants{0};
    // The IOCs a thread hands to the next to give back.
    std::mutex passLock;
    std::vector<KX_IOC*> passed[kThreads];
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kxtest::currentProcessor = ProcessorOf(t);
            std::mt19937 random(77 + t);
            // An admitted requester: a block of the NVMe pool's own kind.
            KX_IOC admitted{};
            admitted.Flags2 = KX_IOC_FLAG2_NVME_POOL;
            std::vector<KX_IOC*> mine;
            auto own = [&](KX_IOC* ioc) {
                const auto at = index.find(ioc);
                uint32_t expected = 0;
                if (at == index.end() || ioc->InUse != 1 ||
                    !holder[at->second].compare_exchange_strong(expected, t + 1)) {
                    faults += 1;
                    return;
                }
                grants += 1;
                mine.push_back(ioc);
            };
            auto giveBack = [&](KX_IOC* ioc, uint32_t by) {
                const auto at = index.find(ioc);
                if (at == index.end() || holder[at->second].exchange(0) != by + 1) {
                    faults += 1;
                }
                grants -= 1;
                KX_FreeNVMeCoreIoc(ioc);
            };
            for (int round = 0; round < 20000 && faults.load() == 0; ++round) {
                const uint32_t what = random() % 8;
                if (what < 3 && mine.size() < 12) {
                    KX_IOC* set[4] = {};
                    const uint32_t n = 1 + random() % 4;
                    if (KX_InterlockedNVMeCoreIocPop(what == 0 ? &admitted : nullptr, set, n) !=
                        0) {
                        for (uint32_t i = 0; i < n; ++i) {
                            own(set[i]);
                        }
                    }
                } else if (what == 3 && mine.size() < 12) {
                    if (KX_IOC* carrier = KX_PopNVMeCarrierIoc(); carrier != nullptr) {
                        own(carrier);
                    }
                } else if (what == 4 && !mine.empty()) {
                    // Handed on: the next thread gives it back (its holder is still this one).
                    std::lock_guard<std::mutex> hold(passLock);
                    passed[(t + 1) % kThreads].push_back(mine.back());
                    mine.pop_back();
                } else if (!mine.empty()) {
                    const size_t pick = random() % mine.size();
                    KX_IOC* ioc = mine[pick];
                    mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
                    giveBack(ioc, t);
                }
                std::vector<KX_IOC*> toFree;
                {
                    std::lock_guard<std::mutex> hold(passLock);
                    toFree.swap(passed[t]);
                }
                for (KX_IOC* ioc : toFree) {
                    giveBack(ioc, (t + kThreads - 1) % kThreads);
                }
            }
            for (KX_IOC* ioc : mine) {
                giveBack(ioc, t);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        for (KX_IOC* ioc : passed[t]) {
            const auto at = index.find(ioc);
            if (at == index.end() ||
                holder[at->second].exchange(0) != (t + kThreads - 1) % kThreads + 1) {
                faults += 1;
            }
            grants -= 1;
            KX_FreeNVMeCoreIoc(ioc);
        }
    }
    EXPECT_EQ(faults.load(), 0u) << "an IOC given twice, or given back by one not holding it";
    EXPECT_EQ(grants.load(), 0);
    EXPECT_EQ(KX_NVMeFreeIocs(), kIocs);
    fx.ExpectNvmePoolsWhole();
    fx.ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Processors, ConcurrentPools,
                         ::testing::Values(ProcessorMap{"OnePerThread", 1},
                                           ProcessorMap{"TwoThreadsEach", 2},
                                           ProcessorMap{"AllOnOne", 8}),
                         [](const ::testing::TestParamInfo<ProcessorMap>& info) {
                             return info.param.name;
                         });

} // namespace
