/*
 * Runs fast-path requests against in-memory member disks and checks the results. NewFast prepares
 * a request and Issue hands it to KX_PerformIoNVMe; the member transfers reach the bus through
 * BusStartIo[0], where they are copied to or from a fake disk, inline or on a worker thread. Each
 * transfer's callback carries the request on until CompleteFast records its end, which WaitAll
 * polls for. An array has to exist before requests for it are made, and FinishNvme comes last.
 */
#include "nvme_fast_rig.h"

#include <chrono>
#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "hw_doubles.h"
#include "kx_hw_services.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"

namespace nvmetest {

namespace {

// The start routine gets only the IOC, so it finds the bus here; one bus at a time can be
// installed.
FastBus* g_bus;

void CompleteFast(KX_IOC* ioc)
{
    auto* request = *static_cast<FastRequest**>(ioc->pExtension);
    // Status is stored before the count: a thread that sees a nonzero count in WaitAll then reads
    // the final status.
    request->status.store(ioc->Status);
    request->completions.fetch_add(1);
}

// Walks the chunk chain from the block's cursor; false when it ends before `bytes`.
bool CopyChain(KX_IOC* ioc, uint8_t* disk, uint64_t bytes, bool toDisk)
{
    KX_SG_CHUNK* chunk = ioc->pCurrentChunk;
    uint32_t index = ioc->ChunkIndex;
    uint32_t offset = ioc->ChunkOffset;
    uint64_t done = 0;
    while (done < bytes) {
        if (chunk == nullptr) {
            return false;
        }
        const uint32_t length = chunk->Entry[index].Length;
        const uint64_t address = chunk->Entry[index].Address;
        // Only the first entry starts at the cursor's offset; an entry with nothing past it is
        // skipped. With 4096-byte entries, offset 512 and 8192 bytes to move, the pieces are 3584,
        // 4096 and 512.
        if (offset < length) {
            const uint64_t take = std::min<uint64_t>(length - offset, bytes - done);
            uint8_t* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)) + offset;
            if (toDisk) {
                std::memcpy(disk + done, host, take);
            } else {
                std::memcpy(host, disk + done, take);
            }
            done += take;
        }
        offset = 0;
        index += 1;
        if (index >= KX_SG_CHUNK_ENTRIES) {
            index = 0;
            chunk = chunk->pNext;
        }
    }
    return true;
}

} // namespace

void FastBusStartIo(KX_IOC* ioc)
{
    g_bus->Start(ioc);
}

FastBus::FastBus(kxtest::CoreFixture& fx, uint32_t workers, uint32_t seed) : fx_(fx)
{
    g_bus = this;
    fx_.services.BusStartIo[0] = FastBusStartIo;
    for (uint32_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this, seed, i] { Work(seed * 31 + i); });
    }
}

FastBus::~FastBus()
{
    // Workers are joined while g_bus is still set, since a callback they run may start another
    // transfer through it.
    Stop();
    g_bus = nullptr;
}

void FastBus::Stop()
{
    {
        // Set under the lock, so a worker that has just found nothing to do can't miss the
        // wake-up. A second Stop finds no workers and does nothing; a transfer started after that
        // runs inline.
        std::lock_guard<std::mutex> hold(queueLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void FastBus::Start(KX_IOC* ioc)
{
    transfers.fetch_add(1);
    if (workers_.empty()) {
        Transfer(ioc);
        // Runs on the issuer's stack, so a whole request can be complete before Issue returns.
        ioc->Callback(ioc);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        queue_.push_back(ioc);
    }
    wake_.notify_one();
}

void FastBus::Transfer(KX_IOC* ioc)
{
    std::lock_guard<std::mutex> hold(diskLock_);
    devices.push_back(ioc->Device);
    // The hook runs before the error list is read and before the copy, so an error it injects
    // already applies to this transfer. It holds diskLock_: without workers it must not start a
    // transfer itself.
    if (afterTransfer) {
        afterTransfer(ioc);
    }
    kxtest::FakeDisk* disk = fx_.Disk(ioc->Device);
    if (disk == nullptr || ioc->Lba + ioc->SectorCount > disk->sectors) {
        ioc->Status = KX_STATUS_IO_ERROR;
        return;
    }
    const bool write = (ioc->Flags & KX_IOC_FLAG_WRITE) != 0;
    for (kxtest::FakeDisk::Error& error : disk->errors) {
        if (ioc->Lba < error.first + error.count && error.first < ioc->Lba + ioc->SectorCount) {
            // A write heals an error range only if it covers all of it: sectors 8 to 15 heal an
            // error at 10 and 11, but fail on one at 14 to 17. The loop goes on because a later
            // entry may still fail the write.
            if (write && disk->healOnWrite && ioc->Lba <= error.first &&
                error.first + error.count <= ioc->Lba + ioc->SectorCount) {
                error.count = 0;
                continue;
            }
            // Returns before the copy, so a write refused here leaves the disk image unchanged.
            ioc->Status = error.status;
            return;
        }
    }
    const uint64_t bytes = uint64_t(ioc->SectorCount) * disk->sectorSize;
    ioc->Status =
        CopyChain(ioc, disk->Sector(ioc->Lba), bytes, write) ? KX_STATUS_SUCCESS : KX_STATUS_ERROR;
}

void FastBus::Work(uint32_t seed)
{
    std::mt19937 random(seed);
    for (;;) {
        KX_IOC* ioc = nullptr;
        {
            std::unique_lock<std::mutex> hold(queueLock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            // Stopping alone doesn't end a worker: it leaves once the queue is empty, so queued
            // transfers are still completed.
            if (queue_.empty()) {
                return;
            }
            // Any of the first few: completions come in another order than the issues.
            const size_t pick = random() % std::min<size_t>(queue_.size(), 4);
            ioc = queue_[pick];
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        Transfer(ioc);
        // Neither bus lock is held here, so the callback is free to start further transfers.
        ioc->Callback(ioc);
    }
}

NvmeTest::NvmeTest(uint32_t nvmeIocs, uint32_t workers, uint32_t nvmeBuffers)
    : IoTest({.iocs = 64,
              .buffers = 16,
              .nvmeIocs = nvmeIocs,
              .nvmeBuffers = nvmeBuffers,
              .nvmeSplit = 100})
{
    bus = std::make_unique<FastBus>(fx, workers);
}

NvmeTest::~NvmeTest()
{
    // Members are destroyed in reverse order, `fast` before `bus`. A test that ended early may
    // still have workers using those requests, so they are joined first.
    if (bus) {
        bus->Stop();
    }
    kxtest::ClearNvmeArrays();
}

KX_CORE_LOGICAL_DEVICE* NvmeTest::MakeNvmeArray(const iotest::ArrayShape& shape, uint16_t handle,
                                                uint16_t firstDisk)
{
    KX_CORE_LOGICAL_DEVICE* device = MakeArray(shape, handle, firstDisk);
    kxtest::MarkNvmeArray(handle);
    KX_RegisterLogicalDeviceRoutes(handle);
    EXPECT_EQ(KX_RouteTable[handle].StartIoNVMe, KX_StartGenericIoNVMe);
    return device;
}

FastRequest* NvmeTest::NewFast(uint16_t handle, bool write, uint64_t lba, uint32_t sectors,
                               uint32_t entryBytes)
{
    auto request = std::make_unique<FastRequest>();
    std::memset(request->block, 0, sizeof(request->block));
    KX_IOC* ioc = reinterpret_cast<KX_IOC*>(request->block);
    ioc->pExtension = KX_IocPlatformArea(ioc);
    *static_cast<FastRequest**>(ioc->pExtension) = request.get();
    ioc->Device = handle;
    ioc->Flags = write ? KX_IOC_FLAG_WRITE : KX_IOC_FLAG_READ;
    ioc->Lba = lba;
    ioc->SectorCount = sectors;
    ioc->Status = KX_STATUS_SUCCESS;
    ioc->Timeout = KX_IOC_DEFAULT_TIMEOUT;
    ioc->Callback = CompleteFast;
    const KX_CORE_LOGICAL_DEVICE* device = KX_LogicalDevices[handle];
    // An unregistered handle counts as 512-byte sectors. Eight sectors take 4096 bytes there and
    // 32768 on a 4K array.
    const uint32_t sectorSize = device != nullptr && device->SectorIs4K != 0 ? 4096 : 512;
    request->data = std::make_unique<kxtest::HostData>(sectors * sectorSize, entryBytes);
    request->data->AttachTo(ioc, kxtest::kHostMemoryId);
    request->ioc = ioc;
    std::lock_guard<std::mutex> hold(fastLock);
    fast.push_back(std::move(request));
    return fast.back().get();
}

void NvmeTest::Issue(FastRequest* request)
{
    KX_PerformIoNVMe(request->ioc);
}

bool NvmeTest::WaitAll(const std::vector<FastRequest*>& requests, uint32_t seconds)
{
    // One deadline covers the whole list, not each request.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (FastRequest* request : requests) {
        while (request->completions.load() == 0) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::yield();
        }
    }
    return true;
}

void NvmeTest::RunArrayCallbacks()
{
    while (KX_RunNvmeArrayCallback()) {
    }
}

void NvmeTest::ExpectLayout(uint32_t arrayIndex, const std::vector<uint8_t>& reference)
{
    const iotest::ArrayShape& shape = shapes[arrayIndex];
    const uint32_t size = shape.sectorSize;
    const uint64_t sectors = reference.size() / size;
    uint32_t wrong = 0;
    // The limit is tested per logical sector, so all places of the last one are still compared.
    for (uint64_t lba = 0; lba < sectors && wrong < 5; ++lba) {
        for (const iotest::Place& place : iotest::ModelPlaces(shape, lba)) {
            kxtest::FakeDisk* disk =
                memberDisks[arrayIndex][place.span * shape.members + place.column];
            if (std::memcmp(disk->Sector(256 + place.memberSector), &reference[lba * size], size) !=
                0) {
                ADD_FAILURE() << "sector " << lba << " wrong on span " << place.span << " column "
                              << place.column;
                wrong += 1;
            }
        }
    }
}

void NvmeTest::ExpectParityLayout(uint32_t arrayIndex, const std::vector<uint8_t>& reference,
                                  int missingColumn)
{
    const iotest::ArrayShape& shape = shapes[arrayIndex];
    CheckParityMembers(shape, handles[arrayIndex], reference.size() / shape.sectorSize, reference,
                       missingColumn);
}

void NvmeTest::FinishNvme()
{
    // Stopping first drains the queue, so the counts and pools checked below no longer change
    // under a worker.
    bus->Stop();
    RunArrayCallbacks();
    for (const auto& request : fast) {
        EXPECT_EQ(request->completions.load(), 1u) << "a request completed other than once";
    }
    fx.ExpectNvmePoolsWhole();
    // The stripe-lock tables the route registration made for parity arrays.
    for (KX_CORE_LOGICAL_DEVICE* device : devices) {
        if (device != nullptr && device->NvmeStripeLocks != nullptr) {
            KX_FREE(device->NvmeStripeLocks);
            // Cleared so that Finish doesn't meet a freed table.
            device->NvmeStripeLocks = nullptr;
        }
    }
    Finish();
}

} // namespace nvmetest
