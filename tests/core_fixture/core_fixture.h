// A small core to test state machines against. Link kx_core_fixture (it brings kx_core) and
// make one kxtest::CoreFixture per test; it gives
//   - a fake KX_OS_SERVICES as KX_OsServices: synchronous copy and zero, a plain list copy and
//     XOR over chunk chains, a timer list on a virtual millisecond clock the test advances,
//     and recorded prints (formats), events and notifications;
//   - a fake bus behind BusStartIo[0]: in-memory disks of 512- or 4096-byte sectors, each
//     completing inside the start routine or after a delay on the clock, with errors injected
//     per LBA range (a transfer touching one completes with that status);
//   - small pools: blocks (with guards, checked), 16 KB data buffers and both allocation pools,
//     sizes from CoreFixtureOptions;
//   - the doubles of services no component defines yet (service_doubles.h; the device side in
//     device_doubles.h), with the knobs tests turn.
// Every runtime global is reset when a fixture is made and again when it goes.
//
//   kxtest::CoreFixture fx({.iocs = 4, .buffers = 8});
//   kxtest::FakeDisk& disk = fx.AddDisk(3, 512, 4096);
//   disk.InjectError(100, 8, KX_STATUS_MEDIUM_ERROR);
//   KX_IOC* ioc = fx.GetIoc();   // a block of the pool, as KX_GetIoc gives it
//   ... start a machine on it, fx.Drain(), fx.AdvanceMs(10) ...
//   fx.ExpectQuiet();             // queues and timers empty, every block and buffer back
//
// Only one fixture exists at a time (the core's globals are single). A later component that
// defines one of the doubled symbols in kx_core deletes the double (and its knob) here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_doubles.h"
#include "kx_hw_services.h"
#include "kx_miniport_services.h"
#include "kx_physical_device.h"
#include "kx_runtime.h"
#include "service_doubles.h"

namespace kxtest {

constexpr uint16_t kCpuMemoryId = KX_MEMORY_ID_CPU;
constexpr uint16_t kDataMemoryId = KX_MEMORY_ID_DATA;
// Memory id of caller buffers that are not data memory (a miniport request block).
constexpr uint16_t kHostMemoryId = KX_MEMORY_ID_REQUEST_BLOCK;

// A chunk entry's address, by value: the entries are packed, so a reference to the field
// (as the EXPECT macros take) would be misaligned.
inline uint64_t EntryAddress(const KX_SG_ENTRY& entry)
{
    return entry.Address;
}

// One in-memory disk behind the fake bus, addressed by the block's Device (path 0).
struct FakeDisk {
    struct Error {
        uint64_t first;
        uint64_t count;
        uint32_t status;
    };

    uint16_t device = 0;
    uint32_t sectorSize = 512;
    uint64_t sectors = 0;
    // 0: the start routine completes the block before it returns; otherwise the completion
    // comes this many milliseconds later on the fixture's clock.
    uint32_t delayMs = 0;
    // With healOnWrite a write that covers an injected error range whole clears it, as a drive
    // reallocates a sector that is written.
    bool healOnWrite = false;
    // false: a transfer moves no bytes, like a drive whose DMA costs the processor nothing
    // (benchmarks that measure the driver's own work); reads leave the buffers as they were.
    bool moveData = true;
    std::vector<Error> errors;
    std::vector<uint8_t> bytes;

    // A transfer touching [first, first + count) completes with status and moves no data.
    // KX_STATUS_MEDIUM_ERROR, KX_STATUS_IO_ERROR and KX_STATUS_DEVICE_OFFLINE are the usual ones.
    void InjectError(uint64_t first, uint64_t count, uint32_t status);
    void SetOffline()
    {
        InjectError(0, sectors, KX_STATUS_DEVICE_OFFLINE);
    }
    uint8_t* Sector(uint64_t lba)
    {
        return bytes.data() + lba * sectorSize;
    }
    // Writes a recognisable pattern (byte i of sector s: seed + s * 7 + i) over a range.
    void FillPattern(uint64_t lba, uint64_t count, uint8_t seed);
    bool HasPattern(uint64_t lba, uint64_t count, uint8_t seed) const;
};

// One call of the bus start routine. An UNMAP (KX_IOC_FLAG_UNMAP) moves no data: the disk
// zeroes its range.
struct BusIssue {
    KX_IOC* ioc;
    uint16_t device;
    uint16_t path; // the route word as the start routine saw it
    uint64_t lba;
    uint32_t sectors;
    uint32_t flags;
    uint32_t status = 0;    // the status the block completed with
    bool completed = false; // set when the fake called the block's callback
};

// Caller data outside the data memory: a flat host buffer described by a chunk chain of
// entries of entryBytes each (17 a chunk, further chunks owned here).
class HostData {
  public:
    HostData(uint32_t bytes, uint32_t entryBytes);
    // Points the block's embedded chunk (and cursor) at the buffer; memoryId goes into the
    // chunk (kDataMemoryId makes the data count as data memory).
    void AttachTo(KX_IOC* ioc, uint16_t memoryId = kHostMemoryId);
    uint8_t* data()
    {
        return bytes_.data();
    }
    uint32_t size() const
    {
        return static_cast<uint32_t>(bytes_.size());
    }
    void FillPattern(uint8_t seed);
    bool HasPattern(uint8_t seed, uint32_t offset = 0, uint32_t length = UINT32_MAX) const;

  private:
    std::vector<uint8_t> bytes_;
    uint32_t entryBytes_;
    // The chain, built once: each attach copies it afresh (the core may move through it), so
    // a request costs the fixture a copy and not a rebuild.
    std::vector<KX_SG_CHUNK> chain_;
    std::vector<std::unique_ptr<KX_SG_CHUNK>> chunks_;
};

struct CoreFixtureOptions {
    uint32_t iocs = 16;             // blocks of the general pool
    uint32_t buffers = 16;          // 16 KB data buffers
    uint32_t mallocBytes = 1 << 20; // allocation pool of KX_MALLOC
    uint32_t lockedBytes = 1 << 18; // locked pool of the NVMe paths
    uint32_t extensionSize = 32;    // KX_OS_SERVICES.IocExtensionSize
    uint32_t randomSeed = 1;        // KX_OS_SERVICES.RandomSeed
    // Bytes the DATA region starts with (a previous run's NV memory); null: a blank region.
    const std::vector<uint8_t>* nvImage = nullptr;
    // Bytes past a 16 KB boundary where the DATA region starts (a page multiple: the region
    // may come back at any page after a restart).
    uint32_t dataOffset = 0;
    // NVMe pools on the lock-free lists: IOCs (the first 500 are the pool's reserve) and 16 KB
    // buffers (likewise); nvmeSplit of the IOCs become the fast path's split stack.
    uint32_t nvmeIocs = 0;
    uint32_t nvmeBuffers = 0;
    uint32_t nvmeSplit = 0;
};

class CoreFixture {
  public:
    explicit CoreFixture(const CoreFixtureOptions& options = CoreFixtureOptions());
    ~CoreFixture();
    CoreFixture(const CoreFixture&) = delete;
    CoreFixture& operator=(const CoreFixture&) = delete;

    // The record the core sees as KX_OsServices.
    KX_OS_SERVICES services{};

    // Virtual clock. AdvanceMs fires the timers and delayed completions that fall due, in
    // time order (equal times in arming order); the core's housekeeping tick KX_Ticks is not
    // touched (tests set it).
    uint64_t NowMs() const
    {
        return now_;
    }
    void AdvanceMs(uint64_t ms);
    // Fires everything pending, however far ahead.
    void RunAllTimers();
    // Fires the timers pending now and what they arm up to the latest of them: one pass, which
    // ends even while a retry re-arms itself for ever (RunAllTimers would not return).
    void RunPendingTimers();
    size_t PendingTimers() const
    {
        return events_.size();
    }
    // Delays the core asked for, in arming order.
    std::vector<uint32_t> timerDelays;

    // The fake bus.
    FakeDisk& AddDisk(uint16_t device, uint32_t sectorSize, uint64_t sectors);
    FakeDisk* Disk(uint16_t device);
    // A disk in the core's physical-device list, as the bus scan would enter it, so that the
    // configuration's checks find the members of the arrays a test builds by hand. The list is
    // the fixture's: it is emptied when the fixture goes.
    KX_CORE_PHYSICAL_DEVICE* AddPhysicalDevice(uint64_t deviceId, uint16_t device, uint16_t route,
                                               uint64_t capacity, uint32_t sectorSize);
    std::vector<BusIssue> busIssues;
    // Every range a drive deallocated: drive number, first sector, sectors.
    struct Trimmed {
        uint16_t device;
        uint64_t lba;
        uint64_t count;
    };
    std::vector<Trimmed> trimmed;
    // Called as each bus I/O is issued, with the machine's state as it stands then.
    std::function<void(const BusIssue&)> onIssue;
    // A transfer past the bytes a disk stores succeeds without moving data: for tests whose
    // disks report far more than they keep (array management lays out real extents on them).
    bool absorbBeyondDisk = false;

    // What the core printed (format strings), posted and notified.
    std::vector<std::string> prints;
    struct PostedEvent {
        uint16_t code;
        std::array<uint32_t, 8> arguments;
    };
    std::vector<PostedEvent> events;
    std::vector<uint32_t> notifications;
    uint32_t copyCalls = 0;
    uint32_t zeroCalls = 0;
    uint32_t memMoveCalls = 0;
    uint32_t xorCalls = 0;
    // Misuse seen by the fakes: a chain that ends early, a block completed twice, a guard
    // overwritten. ExpectQuiet fails on any.
    std::vector<std::string> faults;

    // NVMe pools: the blocks made (all of them, split stack included) and the buffer region.
    const std::vector<KX_IOC*>& nvmeIocs() const
    {
        return nvmeIocs_;
    }
    bool IsNvmeBuffer(uint64_t address) const;
    // Every NVMe block and buffer back on its list (the processors' caches flushed onto it),
    // no waiter left.
    void ExpectNvmePoolsWhole();
    void ExpectNvmeIocListDistinct();

    // Pools.
    uint32_t iocCount() const
    {
        return static_cast<uint32_t>(iocs_.size());
    }
    uint32_t bufferCount() const
    {
        return bufferCount_;
    }
    bool IsPoolBlock(const KX_IOC* ioc) const;
    bool IsPoolBuffer(uint64_t address) const;
    // The DATA region as NV memory holds it now (to start a later fixture over).
    std::vector<uint8_t> NvImage() const
    {
        return std::vector<uint8_t>(bufferRegion_, bufferRegion_ + dataRegionSize_);
    }
    // A block as KX_GetIoc gives it (the caller made sure one is free).
    KX_IOC* GetIoc()
    {
        return KX_GetIoc(nullptr);
    }
    // Runs the ready queue (the drain loop).
    void Drain()
    {
        KX_RunCallbackQueue();
    }
    // Bytes free in the allocation pool when it holds no allocation (one free block).
    uint64_t MallocPoolFreeBytes() const;

    // Nothing left behind: ready queue, wait queues and timers empty, every block and buffer
    // back, the allocation pools whole, the outstanding counters 0, the guards intact and no
    // fault recorded.
    void ExpectQuiet();

    static CoreFixture* Current()
    {
        return current_;
    }

    // Programs that make a fixture per input (the fuzz targets) keep the disks' byte arrays
    // and the pools' regions here from one fixture to the next: one of the same size is
    // cleared instead of mapped afresh. Null: every one is allocated anew.
    using DiskRecycler = std::vector<std::vector<uint8_t>>;
    static inline DiskRecycler* diskRecycler = nullptr;
    // Off: a recycled disk keeps the bytes an earlier fixture left, for a program that writes
    // every byte of its disks itself before anything runs (its own clearing is then the cost).
    static inline bool clearRecycledDisks = true;

    // Used by the fake services.
    void Schedule(uint64_t delayMs, std::function<void()> fire);
    void StartIo(KX_IOC* ioc);
    void Complete(size_t issue, uint32_t status);
    uint32_t Trim(KX_IOC* ioc, FakeDisk& disk);
    void Fault(const std::string& what)
    {
        faults.push_back(what);
    }

  private:
    void BuildPools(const CoreFixtureOptions& options);
    void BuildNvmePools(const CoreFixtureOptions& options);
    void CheckGuards();

    static CoreFixture* current_;
    uint64_t now_ = 0;
    uint64_t sequence_ = 0;
    // By (due time, order scheduled): the earliest fires first, ties in the order scheduled.
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events_;
    std::vector<std::unique_ptr<FakeDisk>> disks_;
    std::vector<FakeDisk*> diskById_; // indexed by device id
    std::vector<std::unique_ptr<KX_CORE_PHYSICAL_DEVICE>> physicalDevices_;
    uint32_t extensionSize_ = 0;
    // A cleared region of the recycler, or a fresh one; Recycle gives it back.
    static std::vector<uint8_t> ClearedRegion(size_t bytes, bool clear = true);
    static void Recycle(std::vector<uint8_t>& region);

    std::vector<uint8_t> iocRegion_;
    std::vector<KX_IOC*> iocs_;
    std::vector<KX_IOC*> freeStack_;
    std::vector<uint8_t> dataRegion_; // bufferRegion_: dataOffset past its first 16 KB boundary
    uint8_t* bufferRegion_ = nullptr;
    size_t dataRegionSize_ = 0;
    std::vector<uint64_t> tagRegion_;
    uint32_t bufferCount_ = 0;
    std::vector<uint64_t> bufferStack_;
    std::vector<uint8_t> bufferOnStack_;
    std::vector<uint8_t> mallocRegion_;
    std::vector<uint8_t> lockedRegion_;
    std::unique_ptr<uint8_t[]> nvmeIocRegion_;
    std::vector<KX_IOC*> nvmeIocs_;
    std::unique_ptr<uint8_t[]> nvmeBufferRegion_;
    std::vector<KX_NVME_LIST_ENTRY> nvmeBufferLinks_;
    uint64_t nvmeBufferBase_ = 0;
    uint32_t nvmeBufferCount_ = 0;
    uint32_t nvmeSplit_ = 0;
};

// Resets every global of the core runtime (queues, counters, pools, statistics).
void ResetRuntimeGlobals();

// The pool holds no allocation: it is one free block over its whole region (a pool without a
// region counts as whole).
bool PoolIsWhole(const KX_MALLOC_POOL& pool);

} // namespace kxtest
