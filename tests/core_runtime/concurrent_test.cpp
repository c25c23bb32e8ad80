// The two parts of the runtime that other processors reach without the core lock: the locked
// allocation pool and the completion queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

// Drives the locked pool and the completion queue from several threads at once and checks the
// outcome after they have joined. In the pool test four threads allocate, mark, verify and free
// their own blocks, so memory handed to two of them shows up as a foreign byte. In the queue test
// four producers queue 64 blocks while one consumer runs their callbacks, each of which counts in
// the slot named by the block's State.
TEST(Concurrent, TheLockedPoolServesSeveralProcessorsAtOnce)
{
    kxtest::CoreFixture fx({.iocs = 1, .buffers = 1, .lockedBytes = 1 << 20});
    std::vector<std::thread> threads;
    std::atomic<uint32_t> corrupted{0};
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &corrupted] {
            // Seeded with the thread number, so each thread repeats its own sequence of sizes and
            // steps, though not the interleaving.
            std::mt19937 random(t);
            std::vector<std::pair<uint8_t*, uint32_t>> mine;
            for (int step = 0; step < 3000; ++step) {
                // Below 20 blocks a step allocates about half the time; otherwise it checks and
                // frees the newest block, if there is one.
                if (mine.size() < 20 && random() % 2 == 0) {
                    uint32_t size = 1 + random() % 2000;
                    uint8_t* p = static_cast<uint8_t*>(KX_PoolAllocLocked(size));
                    if (p != nullptr) {
                        // The marks run from 1 to 4, so neither zeroed memory nor another thread's
                        // block passes the check.
                        std::memset(p, static_cast<int>(t + 1), size);
                        mine.emplace_back(p, size);
                    }
                } else if (!mine.empty()) {
                    auto [p, size] = mine.back();
                    mine.pop_back();
                    for (uint32_t i = 0; i < size; ++i) {
                        if (p[i] != t + 1) {
                            corrupted += 1;
                            break;
                        }
                    }
                    KX_PoolFreeLocked(p);
                }
            }
            for (auto [p, size] : mine) {
                KX_PoolFreeLocked(p);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0u);
    fx.ExpectQuiet();
}

std::atomic<uint32_t> completions[64];

void CountCompletion(KX_IOC* ioc)
{
    completions[ioc->State] += 1;
}

TEST(Concurrent, CompletionsQueuedFromSeveralProcessorsRunOnceEach)
{
    kxtest::CoreFixture fx({.iocs = 64, .buffers = 1});
    std::vector<KX_IOC*> iocs;
    for (uint32_t i = 0; i < 64; ++i) {
        KX_IOC* ioc = fx.GetIoc();
        ioc->State = i;
        ioc->Callback = CountCompletion;
        // The counters are global and the threads read them from the start, so they are cleared
        // before any thread runs.
        completions[i] = 0;
        iocs.push_back(ioc);
    }
    std::atomic<uint32_t> queued{0};
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < 4; ++t) {
        producers.emplace_back([t, &iocs, &queued] {
            // Steps of 4 from t give each producer 16 blocks and the four together each block
            // once.
            for (uint32_t i = t; i < 64; i += 4) {
                KX_QueueCompletion(iocs[i]);
                queued += 1;
            }
        });
    }
    std::thread consumer([] {
        uint32_t seen = 0;
        // A call that finds the queue empty is simply repeated until the counts add up to 64.
        while (seen < 64) {
            KX_RunNextCompletion();
            seen = 0;
            for (const std::atomic<uint32_t>& c : completions) {
                seen += c.load();
            }
        }
    });
    for (std::thread& thread : producers) {
        thread.join();
    }
    consumer.join();
    for (uint32_t i = 0; i < 64; ++i) {
        // The sum alone could hide one callback run twice and another not yet run, so each slot is
        // checked.
        EXPECT_EQ(completions[i].load(), 1u) << i;
    }
    EXPECT_FALSE(KX_RunNextCompletion());
    for (KX_IOC* ioc : iocs) {
        KX_FreeIoc(ioc);
    }
    fx.ExpectQuiet();
}

} // namespace
