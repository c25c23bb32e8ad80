// The pools, the configuration write lock and simple I/O under a random interleaving: many
// requesters on a small pool ask for random numbers of blocks and buffers, take the lock (and
// wait for buffers while they hold it, or let a child share it), and read and write their own
// range of a disk, with completions inline or later on the clock. Every grant is checked as it
// comes (no block or buffer handed to two owners, one lock holder at a time, the data read back
// is what was written), and at the end everything must be back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core_fixture.h"
#include "kx_io_services.h"

namespace {

constexpr uint32_t kIocs = 24;
constexpr uint32_t kBuffers = 24;
constexpr uint32_t kAgents = 8;
constexpr uint32_t kSteps = 30;
constexpr uint16_t kDisk = 3;
constexpr uint64_t kRangeSectors = 1024; // each agent's own range of the disk
constexpr uint32_t kMaxIoSectors = 768;  // three children of 8 buffers: the whole pool

enum Phase : uint32_t {
    kChoose,
    kGotBlocks,
    kFreeBlocks,
    kGotBuffers,
    kFreeBuffers,
    kGotLock,
    kLockBuffers,
    kLockChild,
    kRelease,
    kIoDone,
};

struct Agent {
    KX_IOC* ioc = nullptr;
    uint32_t index = 0;
    uint32_t stepsLeft = kSteps;
    uint32_t wanted = 0;
    KX_IOC* blocks[4] = {};
    KX_SG_CHUNK second{}; // a chain of 34 entries behind the embedded chunk
    std::unique_ptr<kxtest::HostData> data;
    std::vector<uint8_t> written; // what the agent's range holds, as far as it wrote it
    uint32_t ioSectors = 0;
    bool ioWrite = false;
    bool done = false;
};

struct World {
    std::mt19937 rng;
    std::map<KX_IOC*, Agent*> agents;
    std::set<uint64_t> buffersOut;
    std::set<KX_IOC*> blocksOut;
    KX_IOC* lockHolder = nullptr;
    std::vector<std::string> errors;
    kxtest::FakeDisk* disk = nullptr;
    uint32_t holderWaits = 0; // lock holders parked on the buffer queue

    uint32_t Below(uint32_t n)
    {
        return static_cast<uint32_t>(rng() % n);
    }
    void Error(const std::string& what)
    {
        errors.push_back(what);
    }
};

World* world;

void AgentStep(KX_IOC* ioc);

// Later or at once (a delay of 0 goes on the ready queue), so that grants and releases
// interleave.
void Continue(Agent& a, Phase next)
{
    a.ioc->State = next;
    a.ioc->Callback = AgentStep;
    KX_DelayIoc(a.ioc, world->Below(3));
}

// The entries a fill of `wanted` buffers uses: 17 a chunk, in chain order (a chunk the fill did
// not reach keeps what its earlier use left).
std::vector<uint64_t> Granted(Agent& a)
{
    std::vector<uint64_t> got;
    uint32_t left = a.wanted;
    for (KX_SG_CHUNK* c = &a.ioc->Chunk; c != nullptr && left != 0; c = c->pNext) {
        const uint32_t here = std::min(left, KX_SG_CHUNK_ENTRIES);
        if (c->EntryCount != here) {
            world->Error("a filled chunk does not count its entries");
        }
        for (uint32_t i = 0; i < here; ++i) {
            got.push_back(kxtest::EntryAddress(c->Entry[i]));
        }
        left -= here;
    }
    if (left != 0) {
        world->Error("a grant gave fewer buffers than asked");
    }
    return got;
}

void TakeBuffers(Agent& a)
{
    for (uint64_t address : Granted(a)) {
        if (!kxtest::CoreFixture::Current()->IsPoolBuffer(address) ||
            !world->buffersOut.insert(address).second) {
            world->Error("a buffer was handed out twice or is no pool buffer");
        }
    }
}

void GiveBuffersBack(Agent& a)
{
    for (uint64_t address : Granted(a)) {
        world->buffersOut.erase(address);
    }
    KX_ReturnBufferList(&a.ioc->Chunk);
}

void AskBuffers(Agent& a, Phase next, uint32_t most)
{
    a.wanted = 1 + world->Below(most);
    a.ioc->Chunk.pNext = &a.second;
    a.second.pNext = nullptr;
    a.ioc->Status = KX_STATUS_SUCCESS;
    a.ioc->State = next;
    KX_GetDataMemoryBlocking(a.ioc, &a.ioc->Chunk, a.wanted, 0, nullptr);
}

void StartIo(Agent& a)
{
    a.ioSectors = 1 + world->Below(kMaxIoSectors);
    a.ioWrite = a.written.empty() || world->Below(2) == 0;
    a.data = std::make_unique<kxtest::HostData>(a.ioSectors * 512, 4096 + 512 * world->Below(4));
    if (a.ioWrite) {
        a.data->FillPattern(static_cast<uint8_t>(world->rng()));
    }
    a.ioc->Chunk.pNext = nullptr;
    a.data->AttachTo(a.ioc);
    a.ioc->Device = kDisk;
    a.ioc->Route = 1;
    a.ioc->Lba = a.index * kRangeSectors;
    a.ioc->SectorCount = a.ioSectors;
    a.ioc->Flags = a.ioWrite ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    a.ioc->Status = KX_STATUS_SUCCESS;
    a.ioc->State = kIoDone;
    a.ioc->Callback = AgentStep;
    world->disk->delayMs = world->Below(3);
    KX_StartSimpleIo(a.ioc);
}

void CheckIo(Agent& a)
{
    if (a.ioc->Status != KX_STATUS_SUCCESS || a.ioc->State != kIoDone) {
        world->Error("a simple I/O failed or came back in another state");
        return;
    }
    const uint32_t bytes = a.ioSectors * 512;
    if (a.ioWrite) {
        if (a.written.size() < bytes) {
            a.written.resize(bytes);
        }
        std::memcpy(a.written.data(), a.data->data(), bytes);
    } else if (std::memcmp(a.data->data(), a.written.data(),
                           std::min<size_t>(bytes, a.written.size())) != 0) {
        world->Error("a read gave other data than the agent wrote");
    }
}

void LockChildDone(KX_IOC* child)
{
    if (!KX_OwnsConfigWriteLock(child)) {
        world->Error("the holder's child runs without sharing the lock");
    }
    KX_ReleaseConfigWriteLock(child, __LINE__);
    Agent& a = *world->agents[child->pParent];
    if (world->lockHolder != a.ioc) {
        world->Error("a child's release passed the lock on");
    }
    world->blocksOut.erase(child);
    KX_FreeIoc(child);
    Continue(a, kRelease);
}

void AgentStep(KX_IOC* ioc)
{
    Agent& a = *world->agents[ioc];
    switch (static_cast<Phase>(ioc->State)) {
    case kChoose: {
        if (a.stepsLeft == 0) {
            a.done = true;
            return;
        }
        a.stepsLeft -= 1;
        ioc->Status = KX_STATUS_SUCCESS;
        switch (world->Below(4)) {
        case 0:
            a.wanted = 1 + world->Below(4);
            ioc->State = kGotBlocks;
            KX_AllocIocs(ioc, a.blocks, a.wanted);
            return;
        case 1:
            AskBuffers(a, kGotBuffers, kBuffers + 3); // now and then more than the pool
            return;
        case 2:
            ioc->State = kGotLock;
            KX_GetConfigWriteLock(ioc, world->Below(2));
            return;
        default:
            StartIo(a);
            return;
        }
    }
    case kGotBlocks:
        for (uint32_t i = 0; i < a.wanted; ++i) {
            if (a.blocks[i] == nullptr || a.blocks[i]->InUse != 1 ||
                !world->blocksOut.insert(a.blocks[i]).second) {
                world->Error("a block was handed out twice or not marked taken");
            }
        }
        Continue(a, kFreeBlocks);
        return;
    case kFreeBlocks:
        for (uint32_t i = 0; i < a.wanted; ++i) {
            world->blocksOut.erase(a.blocks[i]);
            KX_FreeIoc(a.blocks[i]);
        }
        Continue(a, kChoose);
        return;
    case kGotBuffers:
        if (a.wanted > kBuffers) {
            if (ioc->Status != KX_STATUS_NO_MEMORY) {
                world->Error("a request beyond the pool did not end with 48");
            }
            Continue(a, kChoose);
            return;
        }
        TakeBuffers(a);
        Continue(a, kFreeBuffers);
        return;
    case kFreeBuffers:
        GiveBuffersBack(a);
        Continue(a, kChoose);
        return;
    case kGotLock:
        if (world->lockHolder != nullptr) {
            world->Error("two holders of the configuration write lock");
        }
        world->lockHolder = ioc;
        switch (world->Below(3)) {
        case 0:
            AskBuffers(a, kLockBuffers, kBuffers); // a holder waiting for buffers
            if (pDataMemoryWaitingQueueHead != nullptr && pDataMemoryWaitingQueueTail == ioc) {
                world->holderWaits += 1;
            }
            return;
        case 1:
            ioc->State = kLockChild;
            KX_AllocIocs(ioc, a.blocks, 1);
            return;
        default:
            Continue(a, kRelease);
            return;
        }
    case kLockBuffers:
        TakeBuffers(a);
        GiveBuffersBack(a);
        Continue(a, kRelease);
        return;
    case kLockChild: {
        KX_IOC* child = a.blocks[0];
        world->blocksOut.insert(child);
        child->pParent = ioc;
        child->Callback = LockChildDone;
        KX_GetConfigWriteLock(child, 0);
        return;
    }
    case kRelease:
        world->lockHolder = nullptr;
        KX_ReleaseConfigWriteLock(ioc, __LINE__);
        Continue(a, kChoose);
        return;
    case kIoDone:
        CheckIo(a);
        Continue(a, kChoose);
        return;
    }
}

class Interleaving : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Interleaving, EveryGrantIsSoundAndEverythingComesBack)
{
    kxtest::CoreFixture fx({.iocs = kIocs, .buffers = kBuffers, .randomSeed = GetParam()});
    World w;
    w.rng.seed(GetParam());
    world = &w;
    w.disk = &fx.AddDisk(kDisk, 512, kAgents * kRangeSectors);
    std::vector<std::unique_ptr<Agent>> agents;
    for (uint32_t i = 0; i < kAgents; ++i) {
        agents.push_back(std::make_unique<Agent>());
        Agent& a = *agents.back();
        a.index = i;
        a.ioc = fx.GetIoc();
        a.ioc->State = kChoose;
        a.ioc->Callback = AgentStep;
        w.agents[a.ioc] = &a;
        KX_ScheduleCallback(a.ioc);
    }
    // Bounded: a requester that waits for ever shows as a failure, not as a hang.
    for (uint32_t round = 0; round < 100000; ++round) {
        fx.Drain();
        bool all = true;
        for (auto& a : agents) {
            all = all && a->done;
        }
        if (all) {
            break;
        }
        fx.AdvanceMs(1);
    }
    for (auto& a : agents) {
        EXPECT_TRUE(a->done) << "agent " << a->index << " never finished";
    }
    for (const std::string& e : w.errors) {
        ADD_FAILURE() << e;
    }
    // The run must have made requesters wait, lock holders among them.
    EXPECT_GT(KX_DataMemoryReadWaits + KX_DataMemoryOtherWaits, 10u);
    EXPECT_GT(w.holderWaits, 0u);
    EXPECT_TRUE(w.buffersOut.empty());
    EXPECT_TRUE(w.blocksOut.empty());
    for (auto& a : agents) {
        a->ioc->Chunk.pNext = nullptr;
        KX_FreeIoc(a->ioc);
    }
    fx.ExpectQuiet();
    world = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Interleaving, ::testing::Range(1u, 25u));

} // namespace
