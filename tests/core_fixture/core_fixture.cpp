/*
 * Runs the core against a platform held in memory: fake services, disks that are byte vectors, and
 * a clock that moves when a test advances it. The constructor resets the core's globals, fills the
 * service table and carves the pools; the destructor checks the block guards and resets the
 * globals before the memory goes. A bus request comes in through FakeBusStartIo, is recorded by
 * StartIo and ends in Complete, which moves the data and calls the block back, at once or after
 * the disk's delay. The services are plain functions that reach the fixture through one static
 * pointer, so one fixture can exist at a time. ExpectQuiet and ExpectNvmePoolsWhole belong at the
 * end of a test, when the blocks and buffers should be back.
 */
#include "core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

#include "admin_doubles.h"
#include "kx_cache_tag.h"
#include "kx_hw_services.h"
#include "kx_init.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_mgmt_channel.h"
#include "kx_miniport_services.h"
#include "kx_parity.h"

namespace kxtest {

// Set by the constructor and cleared by the destructor. The service signatures carry no fixture,
// so the fakes find it here.
CoreFixture* CoreFixture::current_ = nullptr;

namespace {

uint8_t* AddressOf(uint64_t address)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// Walks a chunk chain the way the engines and the hardware do: from a cursor, entry by entry,
// on to entry 0 of pNext after entry EntryCount - 1 (KX_ChunkNextEntry). An entry without
// address or length before the transfer is done is a fault.
class ChainWalker {
  public:
    // The cursor is copied in, so a walk leaves the block's own cursor where it was.
    ChainWalker(KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset)
        : chunk_(chunk), index_(index), offset_(offset)
    {}

    // The next contiguous piece of at most want bytes; false when the chain cannot give one.
    bool Next(uint32_t want, uint8_t** piece, uint32_t* length)
    {
        for (;;) {
            // Stepping past the last entry leaves a null chunk, so the end of the chain and a
            // cursor outside its chunk are refused by the same test.
            if (chunk_ == nullptr || index_ >= KX_ChunkEntries(chunk_)) {
                return false;
            }
            KX_SG_ENTRY& entry = chunk_->Entry[index_];
            // An offset equal to the length is let through, because it is a valid cursor that
            // means the start of the next entry; a larger one is a fault.
            if (entry.Address == 0 || entry.Length == 0 || offset_ > entry.Length) {
                return false;
            }
            if (offset_ == entry.Length) {
                Advance();
                continue;
            }
            uint32_t available = entry.Length - offset_;
            *length = std::min(available, want);
            *piece = AddressOf(entry.Address) + offset_;
            // The cursor steps on as soon as an entry is used up. Running off the chain here is no
            // failure yet: it shows when more bytes are asked for, so a chain of exactly the right
            // length passes.
            offset_ += *length;
            if (offset_ == entry.Length) {
                Advance();
            }
            return true;
        }
    }

  private:
    void Advance()
    {
        // The starting offset counts for the first entry alone; the entries after it are taken
        // from their beginning.
        offset_ = 0;
        KX_ChunkNextEntry(&chunk_, &index_);
    }

    KX_SG_CHUNK* chunk_;
    uint32_t index_;
    uint32_t offset_;
};

// Copies the chain's bytes into one flat buffer, piece by piece. With two entries of 512 bytes, an
// offset of 256 and 768 bytes wanted, the pieces are 256 and 512. On false the buffer is partly
// filled and must not be used as a result.
bool Gather(KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset, uint8_t* out, uint32_t bytes)
{
    ChainWalker walker(chunk, index, offset);
    uint32_t done = 0;
    while (done < bytes) {
        uint8_t* piece;
        uint32_t length;
        if (!walker.Next(bytes - done, &piece, &length)) {
            return false;
        }
        std::memcpy(out + done, piece, length);
        done += length;
    }
    return true;
}

// The reverse of Gather: spreads a flat buffer over the chain. On false the pieces already written
// stay in the chain's memory. Zero bytes succeed without a look at the chain, as in Gather.
bool Scatter(KX_SG_CHUNK* chunk, uint32_t index, uint32_t offset, const uint8_t* in, uint32_t bytes)
{
    ChainWalker walker(chunk, index, offset);
    uint32_t done = 0;
    while (done < bytes) {
        uint8_t* piece;
        uint32_t length;
        if (!walker.Next(bytes - done, &piece, &length)) {
            return false;
        }
        std::memcpy(piece, in + done, length);
        done += length;
    }
    return true;
}

// Requests count sectors in the block's own size: 8 sectors are 4096 bytes without the 4K flag and
// 32768 with it.
uint32_t SectorBytes(const KX_IOC* ioc)
{
    return (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
}

// Dereferences the static pointer unchecked, so a fake may run only while a fixture exists.
CoreFixture& Fx()
{
    return *CoreFixture::Current();
}

// ---------------------------------------------------------------------------------------
// The fake platform services

void FakeCopyMemory(void* destination, const void* source, uint16_t, uint16_t, uint32_t length)
{
    Fx().copyCalls += 1;
    // memmove, so that overlapping ranges still copy correctly.
    std::memmove(destination, source, length);
}

void FakeZeroMemory(void* address, uint16_t, uint32_t length)
{
    Fx().zeroCalls += 1;
    std::memset(address, 0, length);
}

void FakeStartTimer(KX_IOC* ioc, uint32_t milliseconds)
{
    CoreFixture& fx = Fx();
    // The delay has to arrive twice, as the argument and in the block's own service arguments. A
    // mismatch is recorded as a fault, and the timer is started all the same.
    if (ioc->pServiceArgs != &ioc->ServiceArgs || KX_GetServiceDelay(ioc) != milliseconds) {
        fx.Fault("StartTimer: the delay is not in the block's service arguments");
    }
    fx.timerDelays.push_back(milliseconds);
    // The callback is read from the block when the timer fires, not now, so the block must stay
    // allocated until then and may have its callback changed meanwhile.
    fx.Schedule(milliseconds, [ioc] { ioc->Callback(ioc); });
}

void FakeNotify(uint32_t bits, uint32_t, uint32_t)
{
    Fx().notifications.push_back(bits);
}

void FakePostEvent(uint16_t code, uint32_t* arguments)
{
    CoreFixture::PostedEvent event{code, {}};
    // The number of arguments copied is the size of the record's array, whatever the event uses,
    // so the caller must pass at least that many. The copy lets the record outlive the caller's
    // array.
    for (size_t i = 0; i < event.arguments.size(); ++i) {
        event.arguments[i] = arguments[i];
    }
    Fx().events.push_back(event);
}

// Only the format is kept: the core's traces pass pointers for %x, which is for the platform's
// print routine to take as it likes.
uint32_t FakeDebugPrint(const char* format, ...)
{
    Fx().prints.emplace_back(format);
    return 0;
}

// Gathers the whole source before it writes the destination, so overlapping chains come out right.
// Source and destination each have their own cursor in the request.
void FakeMemMoveList(KX_IOC* ioc)
{
    CoreFixture& fx = Fx();
    fx.memMoveCalls += 1;
    const KX_XOR_REQUEST* args = ioc->pServiceArgs;
    // Recorded as a fault, but the copy goes on with the arguments the block does name, so the
    // test reaches its end and reports it.
    if (args != &ioc->ServiceArgs) {
        fx.Fault("MemMoveList: pServiceArgs does not name the block's ServiceArgs");
    }
    uint32_t bytes = args->Sectors * SectorBytes(ioc);
    // Kept from call to call (per thread): only its first `bytes` are used.
    thread_local std::vector<uint8_t> data;
    if (data.size() < bytes) {
        data.resize(bytes);
    }
    bool ok = Gather(static_cast<KX_SG_CHUNK*>(args->pSources), args->SourceIndex,
                     args->SourceOffset, data.data(), bytes) &&
              Scatter(args->pDestination, args->Index, args->Offset, data.data(), bytes);
    if (!ok) {
        fx.Fault("MemMoveList: a chain ends before the copy");
    }
    ioc->Status = ok ? KX_STATUS_SUCCESS : KX_STATUS_ERROR;
    // Called last and inside the service call: the callback may reuse the block or start another
    // move on this thread, which would overwrite the buffer above.
    ioc->Callback(ioc);
}

// sum ^= one over n bytes, a word at a time in a loop the compiler vectorises: a RAID5 input's
// parity runs through here, and a byte at a time it was most of a fuzz input's time. Both
// buffers are the fake's own, sized just before, so neither the fuzzer's coverage of the loop
// nor the sanitizers' checks of it tell anything.
#if defined(__clang__)
__attribute__((no_sanitize("coverage", "address", "undefined")))
#endif
void XorInto(uint8_t* sum, const uint8_t* one, uint32_t n)
{
    // For 20 bytes this is 2 words, and the loop below does bytes 16 to 19 singly.
    const size_t words = n / 8;
    for (size_t w = 0; w < words; ++w) {
        uint64_t a;
        uint64_t b;
        // Copying through locals allows buffers that are not aligned to 8 bytes.
        std::memcpy(&a, sum + w * 8, 8);
        std::memcpy(&b, one + w * 8, 8);
        a ^= b;
        std::memcpy(sum + w * 8, &a, 8);
    }
    for (size_t i = words * 8; i < n; ++i) {
        sum[i] ^= one[i];
    }
}

// XORs the sources together and writes the sum to the destination. Without the generate flag the
// destination's present bytes are XORed in first, so correct parity sums to zero. With sources
// 0x0F and 0xF0, a destination of 0xFF gives 0x00 and passes a check, while 0xFE gives 0x01 and a
// check ends in KX_STATUS_XOR_ERROR.
void FakeXorList(KX_IOC* ioc)
{
    CoreFixture& fx = Fx();
    fx.xorCalls += 1;
    const KX_XOR_REQUEST* args = ioc->pServiceArgs;
    uint32_t bytes = args->Sectors * SectorBytes(ioc);
    // Kept from call to call (per thread): only their first `bytes` are used.
    thread_local std::vector<uint8_t> sum;
    thread_local std::vector<uint8_t> one;
    // The two buffers grow together, so testing one is enough.
    if (sum.size() < bytes) {
        sum.resize(bytes);
        one.resize(bytes);
    }
    std::memset(sum.data(), 0, bytes);
    bool ok = true;
    // Here pSources is an array of Count chunk pointers, where the move service takes a single
    // chain. The sources and the destination share one Index and Offset.
    KX_SG_CHUNK** sources = static_cast<KX_SG_CHUNK**>(args->pSources);
    for (uint32_t s = 0; s < args->Count && ok; ++s) {
        // A source that ends early stops the loop. Its half-read bytes still go into the sum,
        // which does no harm because the sum is then not written out.
        ok = Gather(sources[s], args->Index, args->Offset, one.data(), bytes);
        XorInto(sum.data(), one.data(), bytes);
    }
    if (ok && (args->Operation & KX_XOR_OP_GENERATE) == 0) {
        ok = Gather(args->pDestination, args->Index, args->Offset, one.data(), bytes);
        XorInto(sum.data(), one.data(), bytes);
    }
    ok = ok && Scatter(args->pDestination, args->Index, args->Offset, sum.data(), bytes);
    if (!ok) {
        fx.Fault("XorList: a chain ends before the request");
    }
    uint32_t status = ok ? KX_STATUS_SUCCESS : KX_STATUS_ERROR;
    // Looks at the first bytes only: the buffer may be longer and hold the remains of a larger
    // request. The sum has been written to the destination by now, even when the check fails.
    if (ok && (args->Operation & KX_XOR_OP_CHECK) != 0 &&
        std::any_of(sum.begin(), sum.begin() + bytes, [](uint8_t b) { return b != 0; })) {
        status = KX_STATUS_XOR_ERROR;
    }
    ioc->Status = status;
    ioc->Callback(ioc);
}

void FakeBusStartIo(KX_IOC* ioc)
{
    Fx().StartIo(ioc);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Disks and host data

void FakeDisk::InjectError(uint64_t first, uint64_t count, uint32_t status)
{
    // The range is in the disk's sectors. A request that touches any part of it ends with this
    // status; where ranges overlap, Complete takes the one injected first.
    errors.push_back({first, count, status});
}

// Each byte is the low 8 bits of seed + sector * 7 + its index in the sector: seed 1, sector 2,
// byte 3 gives 18. The sector number takes part so that data landing on a neighbouring sector is
// noticed; the values repeat every 256 sectors. The range must lie on the disk.
void FakeDisk::FillPattern(uint64_t lba, uint64_t count, uint8_t seed)
{
    for (uint64_t s = lba; s < lba + count; ++s) {
        for (uint32_t i = 0; i < sectorSize; ++i) {
            Sector(s)[i] = static_cast<uint8_t>(seed + s * 7 + i);
        }
    }
}

// Must use the same formula as FillPattern. The sector number is the disk's own, so a part of a
// filled range can be checked by itself; a count of zero gives true.
bool FakeDisk::HasPattern(uint64_t lba, uint64_t count, uint8_t seed) const
{
    for (uint64_t s = lba; s < lba + count; ++s) {
        for (uint32_t i = 0; i < sectorSize; ++i) {
            if (bytes[s * sectorSize + i] != static_cast<uint8_t>(seed + s * 7 + i)) {
                return false;
            }
        }
    }
    return true;
}

// Builds a chain over the buffer with entryBytes to an entry, the last one shorter if need be:
// 1300 bytes in entries of 512 give 512, 512 and 276. entryBytes must not be zero, or the loop
// would not move on.
HostData::HostData(uint32_t bytes, uint32_t entryBytes) : bytes_(bytes), entryBytes_(entryBytes)
{
    chain_.emplace_back();
    KX_SG_CHUNK* chunk = &chain_.back();
    std::memset(chunk, 0, sizeof(*chunk));
    uint32_t index = 0;
    for (uint32_t at = 0; at < bytes_.size(); at += entryBytes_) {
        // A new chunk is begun only when there is another entry to place, so a buffer that exactly
        // fills a chunk leaves no empty one behind it. The pointer is taken again because the
        // container has grown.
        if (index == KX_SG_CHUNK_ENTRIES) {
            chain_.emplace_back();
            chunk = &chain_.back();
            std::memset(chunk, 0, sizeof(*chunk));
            index = 0;
        }
        chunk->Entry[index].Address = reinterpret_cast<uintptr_t>(bytes_.data() + at);
        chunk->Entry[index].Length = std::min<uint32_t>(entryBytes_, size() - at);
        index += 1;
        chunk->EntryCount = static_cast<uint8_t>(index);
    }
    // Storage for the chunks after the first, which goes into the block itself; hence one fewer
    // than the chain has.
    for (size_t i = 1; i < chain_.size(); ++i) {
        chunks_.push_back(std::make_unique<KX_SG_CHUNK>());
    }
}

// Copies the prepared chain into the block and its follow-on chunks, and links them. The block
// then points into this object, which must outlive the request. Attaching again restores a chain
// the core has changed.
void HostData::AttachTo(KX_IOC* ioc, uint16_t memoryId)
{
    KX_SG_CHUNK* chunk = &ioc->Chunk;
    for (size_t i = 0; i < chain_.size(); ++i) {
        // The copy stops at Reserved, so that field and what follows it in the chunk are left
        // alone; the memory id and the link are set by hand below.
        std::memcpy(static_cast<void*>(chunk), &chain_[i], offsetof(KX_SG_CHUNK, Reserved));
        chunk->MemoryId = memoryId;
        chunk->pNext = i + 1 < chain_.size() ? chunks_[i].get() : nullptr;
        chunk = chunk->pNext;
    }
    // Puts the cursor back at the first byte, in case the block has been through a transfer
    // before.
    ioc->pCurrentChunk = &ioc->Chunk;
    ioc->ChunkIndex = 0;
    ioc->ChunkOffset = 0;
}

// i * 13 repeats every 256 bytes, so by itself it would make all 512-byte sectors alike. The i >>
// 9 term adds the sector number: byte 0 holds seed and byte 512 holds seed + 1.
void HostData::FillPattern(uint8_t seed)
{
    for (size_t i = 0; i < bytes_.size(); ++i) {
        bytes_[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    }
}

bool HostData::HasPattern(uint8_t seed, uint32_t offset, uint32_t length) const
{
    // Added in 64 bits so that a large offset and length cannot wrap, then cut to the buffer.
    // Positions past the end are not compared, so an offset beyond the buffer gives true.
    uint64_t end = std::min<uint64_t>(bytes_.size(), static_cast<uint64_t>(offset) + length);
    for (uint64_t i = offset; i < end; ++i) {
        if (bytes_[i] != static_cast<uint8_t>(seed + i * 13 + (i >> 9))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The fixture

void ResetRuntimeGlobals()
{
    KX_MgmtChannelInit();
    // A start-up carves the parity engines' scratch from memory the fixture frees.
    KX_XorScratchAttach(nullptr, 0, 0);
    // The queues hold pointers to blocks in the fixture's memory; any left over would lead the
    // next test into memory that is gone.
    pCallbackReadyQueueHead = nullptr;
    pCallbackReadyQueueTail = nullptr;
    KX_InCallbackLoop = 0;
    pCompletionQueueHead = nullptr;
    pCompletionQueueTail = nullptr;
    KX_CompletionQueueLock = 0;

    // The free stack and the buffer marks are arrays the fixture owns, so the pointers are dropped
    // along with the counts. BuildPools sets them up again.
    KX_FreeIocStack = nullptr;
    KX_FreeIocCount = 0;
    KX_IocPoolSize = 0;
    KX_FreeIocStackSize = 0;
    KX_StrayReturns = 0;
    pIocWaitingQueueHead = nullptr;
    pIocWaitingQueueTail = nullptr;
    pIocWaitingQueueHeadReserved = nullptr;
    pIocWaitingQueueTailReserved = nullptr;
    KX_ReservedIocsInUse = 0;
    KX_ActiveIoCount = 0;
    KX_ActiveBuffers = 0;
    KX_SectorsInFlight = 0;
    KX_SequentialBurstHold = 0;
    KX_ReadAheadHold = 0;
    KX_ConfigInitComplete = 0;
    KX_BufferAdmissionMark = 0;
    KX_FreeBufferStack = nullptr;
    KX_FreeBufferCount = 0;
    KX_BufferPoolSize = 0;
    KX_DataBufferFirst = 0;
    KX_DataBufferOnStack = nullptr;
    pDataMemoryWaitingQueueHead = nullptr;
    pDataMemoryWaitingQueueTail = nullptr;
    pDataMemoryFirstWaitersTail = nullptr;
    pDataMemoryAboveReserveHead = nullptr;
    pDataMemoryAboveReserveTail = nullptr;
    KX_DataMemoryReadWaits = 0;
    KX_DataMemoryOtherWaits = 0;
    pNewFlushResourceQueueHead = nullptr;
    pNewFlushResourceQueueTail = nullptr;
    pNVMePoolWaitingQueueHead = nullptr;
    pNVMePoolWaitingQueueTail = nullptr;

    // A null base means there is no pool, which PoolIsWhole accepts as whole.
    KX_PoolInit(&KX_MallocPool, nullptr, 0);
    KX_PoolInit(&KX_MallocPoolLocked, nullptr, 0);
    // A fixed start, so that each fixture begins with the same word here.
    KX_RandomSeedWord = 12345678;

    pConfigWriteLockQueueHead = nullptr;
    pConfigWriteLockQueueTail = nullptr;
    pCoreLockQueueHead = nullptr;
    pCoreLockQueueTail = nullptr;
    KX_CoreLockHeld = 0;

    KX_BusIoOutstanding = 0;
    KX_BusIoOutstandingMax = 0;
    KX_BusIoCount = 0;
    KX_BusSectors = 0;
    KX_BusReadSectors = 0;
    KX_BusWriteSectors = 0;
    std::memset(KX_DeviceLatencyMax, 0, sizeof(KX_DeviceLatencyMax));
    KX_DirectIoOutstanding = 0;
    KX_DirectIoLatencyMax = 0;
    KX_Ticks = 0;

    KX_SimpleIoOutstanding = 0;
    KX_SimpleIoLatencyMax = 0;
    KX_SimpleIoChildLatencyMax = 0;
}

CoreFixture::CoreFixture(const CoreFixtureOptions& options)
{
    // Fails the test but goes on, and the new fixture becomes the current one.
    if (current_ != nullptr) {
        ADD_FAILURE() << "only one CoreFixture may exist at a time";
    }
    current_ = this;
    // Must come before BuildPools and BuildNvmePools, whose pointers and counts it would wipe out.
    ResetRuntimeGlobals();
    ResetServiceDoubles();
    ResetAdminDoubles();
    ResetDeviceDoubles();

    services.CpuMemory = {kCpuMemoryId, 0, 0};
    services.DataMemory = {kDataMemoryId, 0, 0};
    services.StackMemoryId = KX_MEMORY_ID_STACK;
    services.GlobalMemoryId = KX_MEMORY_ID_GLOBAL;
    services.OtherMemoryId = KX_MEMORY_ID_OTHER;
    // These two finish and call back before they return, so the core sees its callback run inside
    // the service call.
    services.MemMoveList = FakeMemMoveList;
    services.XorList = FakeXorList;
    // The copies a check compares: the core's own comparison, as the platform wires it.
    services.CompareList = KX_OsCompareList;
    services.CopyMemory = FakeCopyMemory;
    services.ZeroMemory = FakeZeroMemory;
    services.StartTimer = FakeStartTimer;
    services.Notify = FakeNotify;
    services.PostEvent = FakePostEvent;
    services.DebugPrint = FakeDebugPrint;
    services.BusCount = 1;
    services.BusStartIo[0] = FakeBusStartIo;
    services.IocExtensionSize = options.extensionSize;
    services.HostSerialNumber = 0x1122334455667788ull;
    services.RandomSeed = options.randomSeed;
    services.IoPathMode = 1;
    services.ConfigWritesEnabled = 1;
    services.DeviceChangeMode = 5;
    // The table is complete and installed before the pools are built, because the building already
    // runs core code.
    KX_OsServices = &services;
    KX_DataMemoryId = kDataMemoryId;

    BuildPools(options);
    BuildNvmePools(options);
}

void CoreFixture::BuildNvmePools(const CoreFixtureOptions& options)
{
    // Rounded up to a multiple of 16 to keep each block aligned: 1000 becomes 1008. The 16 bytes
    // added to the region leave room to align the first block.
    const uint32_t blockSize = (KX_IocBlockSize(options.extensionSize) + 15) & ~15u;
    const uint32_t total = options.nvmeIocs + options.nvmeSplit;
    if (total != 0) {
        nvmeIocRegion_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize) * total + 16);
        uint8_t* base = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(nvmeIocRegion_.get()) + 15) & ~uintptr_t(15));
        for (uint32_t i = 0; i < total; ++i) {
            KX_IOC* ioc = reinterpret_cast<KX_IOC*>(base + static_cast<size_t>(blockSize) * i);
            std::memset(static_cast<void*>(ioc), 0, blockSize);
            ioc->GuardHead = KX_IOC_GUARD_HEAD;
            ioc->Signature = KX_IOC_SIGNATURE;
            ioc->pExtension = KX_IocPlatformArea(ioc);
            *KX_IocTailGuard(ioc, options.extensionSize) = KX_IOC_GUARD_TAIL;
            ioc->Flags2 = KX_IOC_FLAG2_NVME_POOL;
            nvmeIocs_.push_back(ioc);
            // The first nvmeSplit blocks go into the reserve array and the others onto the free
            // list. With 10 blocks and 4 split pieces, 14 are built, 0 to 3 are reserved and 10
            // are listed. The reserve array must have room for the split count.
            if (i < options.nvmeSplit) {
                KX_NVMeReserveIocs[i] = ioc;
            } else {
                KX_InterlockedNVMeCoreIocPush(ioc);
            }
        }
        KX_NVMeSplitCount = options.nvmeSplit;
        nvmeSplit_ = options.nvmeSplit;
    }
    if (options.nvmeBuffers != 0) {
        // One buffer more than asked for, so that the base can move up to a 16 KB boundary.
        nvmeBufferRegion_ = std::make_unique<uint8_t[]>(static_cast<size_t>(KX_DATA_BUFFER_SIZE) *
                                                        (options.nvmeBuffers + 1));
        nvmeBufferBase_ =
            (reinterpret_cast<uintptr_t>(nvmeBufferRegion_.get()) + 0x3FFF) & ~uint64_t(0x3FFF);
        nvmeBufferLinks_.assign(options.nvmeBuffers, KX_NVME_LIST_ENTRY{});
        nvmeBufferCount_ = options.nvmeBuffers;
        // The pushes below name buffers by address alone, so the region and its link entries have
        // to be known first.
        KX_NVMeSetBufferRegion(nvmeBufferBase_, nvmeBufferLinks_.data(), options.nvmeBuffers);
        for (uint32_t i = 0; i < options.nvmeBuffers; ++i) {
            KX_InterlockedNVMeBufferPush(nvmeBufferBase_ + uint64_t(i) * KX_DATA_BUFFER_SIZE);
        }
    }
}

// Every entry of the IOC list is one of the pool's IOCs, none twice and none in use; the list
// is put back as it was.
void CoreFixture::ExpectNvmeIocListDistinct()
{
    const std::set<KX_IOC*> pool(nvmeIocs_.begin(), nvmeIocs_.end());
    std::vector<KX_NVME_LIST_ENTRY*> entries;
    std::set<KX_IOC*> seen;
    KX_NVME_LIST_ENTRY* entry = nullptr;
    // The limit on the count ends the loop if the list runs in a circle: it stops after one entry
    // more than the pool has.
    while (KX_NvmeListPop(KX_NVME_LIST_IOC, &entry) == 0 && entry != nullptr &&
           entries.size() <= nvmeIocs_.size()) {
        entries.push_back(entry);
        KX_IOC* ioc = static_cast<KX_IOC*>(entry->Owner);
        if (pool.count(ioc) == 0) {
            ADD_FAILURE() << "an entry of the NVMe IOC list is no IOC of the pool";
        } else if (!seen.insert(ioc).second) {
            ADD_FAILURE() << "an NVMe IOC is on the list twice";
        } else if (ioc->InUse != 0) {
            ADD_FAILURE() << "an NVMe IOC on the list is in use";
        }
    }
    // Pushed in reverse, because the list gives back last what went on first: A, B, C come off, C,
    // B, A go on, and A is on top again.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        KX_NvmeListPush(KX_NVME_LIST_IOC, *it);
    }
    // The reserved split blocks live in their array and are not on this list.
    EXPECT_EQ(entries.size(), nvmeIocs_.size() - nvmeSplit_) << "entries on the NVMe IOC list";
}

bool CoreFixture::IsNvmeBuffer(uint64_t address) const
{
    // True just for the first byte of a buffer, not for an address inside one. Without NVMe
    // buffers the range is empty and the answer is false.
    return address >= nvmeBufferBase_ &&
           address < nvmeBufferBase_ + uint64_t(nvmeBufferCount_) * KX_DATA_BUFFER_SIZE &&
           (address - nvmeBufferBase_) % KX_DATA_BUFFER_SIZE == 0;
}

void CoreFixture::ExpectNvmePoolsWhole()
{
    // Free IOCs may sit in the processors' caches: the list is whole once they are on it.
    KX_FlushNVMeIocCaches();
    EXPECT_EQ(KX_NvmeFreeIocCount, nvmeIocs_.size() - nvmeSplit_) << "NVMe IOCs not back";
    ExpectNvmeIocListDistinct();
    EXPECT_EQ(KX_NVMeSplitCount, nvmeSplit_) << "split pieces not back";
    EXPECT_EQ(KX_NvmeFreeBufferCount, nvmeBufferCount_) << "NVMe buffers not back";
    EXPECT_EQ(KX_NvmeIocSetWaiterCount, 0u);
    EXPECT_EQ(KX_NvmePoolWaiterCount, 0u);
    EXPECT_EQ(pNVMeBufferWaitingQueueHead, nullptr);
    // Goes through the reserved blocks too, since nvmeIocs_ holds both kinds.
    for (KX_IOC* ioc : nvmeIocs_) {
        if (ioc->GuardHead != KX_IOC_GUARD_HEAD ||
            *KX_IocTailGuard(ioc, extensionSize_) != KX_IOC_GUARD_TAIL) {
            ADD_FAILURE() << "NVMe IOC guard overwritten";
        }
    }
}

KX_CORE_PHYSICAL_DEVICE* CoreFixture::AddPhysicalDevice(uint64_t deviceId, uint16_t device,
                                                        uint16_t route, uint64_t capacity,
                                                        uint32_t sectorSize)
{
    KX_CORE_PHYSICAL_DEVICE* found = KX_FindPhysicalDeviceById(deviceId);
    // An id the core already knows is returned as it stands; the other arguments are then ignored.
    if (found != nullptr) {
        return found;
    }
    physicalDevices_.push_back(std::make_unique<KX_CORE_PHYSICAL_DEVICE>());
    KX_CORE_PHYSICAL_DEVICE* disk = physicalDevices_.back().get();
    std::memset(disk, 0, sizeof(*disk));
    disk->Id.DeviceID = deviceId;
    disk->Id.DeviceHandle.Internal = device;
    disk->Id.DeviceHandle.Route = route;
    disk->Type = KX_PD_TYPE_INITIALIZE;
    disk->State = KX_PD_STATE_ONLINE;
    disk->Capacity = capacity;
    disk->Is4K = sectorSize == 4096 ? 1 : 0;
    // Walks the links themselves rather than the nodes, so that adding to an empty list needs no
    // special case. The count bounds the walk, and the new device goes at the end, which keeps the
    // order of the calls.
    KX_CORE_PHYSICAL_DEVICE** tail = &KX_PhysicalDevices;
    for (uint32_t i = 0; *tail != nullptr && i < KX_PhysicalDeviceCount; ++i) {
        tail = &(*tail)->Next;
    }
    disk->Next = nullptr;
    *tail = disk;
    KX_PhysicalDeviceCount += 1;
    return disk;
}

CoreFixture::~CoreFixture()
{
    // The list's nodes belong to this fixture and go with it, so the core must let go of them. A
    // fixture that added none leaves the list alone.
    if (!physicalDevices_.empty()) {
        KX_PhysicalDevices = nullptr;
        KX_PhysicalDeviceCount = 0;
    }
    // Read while the block memory is still there. The globals are reset next, so that nothing in
    // the core points at the regions when they are handed on.
    CheckGuards();
    ResetRuntimeGlobals();
    ResetServiceDoubles();
    ResetAdminDoubles();
    ResetDeviceDoubles();
    for (auto& disk : disks_) {
        Recycle(disk->bytes);
    }
    Recycle(iocRegion_);
    Recycle(dataRegion_);
    Recycle(mallocRegion_);
    Recycle(lockedRegion_);
    current_ = nullptr;
}

std::vector<uint8_t> CoreFixture::ClearedRegion(size_t bytes, bool clear)
{
    // A kept region is reused only if its size matches exactly. With clear false it keeps its old
    // contents, whereas a newly made one is zero; a caller that passes false must not count on
    // zeros.
    if (DiskRecycler* recycler = diskRecycler; recycler != nullptr) {
        auto found =
            std::find_if(recycler->begin(), recycler->end(),
                         [bytes](const std::vector<uint8_t>& v) { return v.size() == bytes; });
        if (found != recycler->end()) {
            std::vector<uint8_t> region = std::move(*found);
            recycler->erase(found);
            if (clear) {
                std::memset(region.data(), 0, bytes);
            }
            return region;
        }
    }
    return std::vector<uint8_t>(bytes, 0);
}

void CoreFixture::Recycle(std::vector<uint8_t>& region)
{
    // Moving leaves the member empty. Without a recycler the region stays where it is and is freed
    // with its owner.
    if (diskRecycler != nullptr && !region.empty()) {
        diskRecycler->push_back(std::move(region));
    }
}

void CoreFixture::BuildPools(const CoreFixtureOptions& options)
{
    extensionSize_ = options.extensionSize;
    uint32_t blockSize = KX_IocBlockSize(options.extensionSize);
    // The 8 spare bytes let the first block be moved up to an 8-byte boundary.
    iocRegion_ = ClearedRegion(static_cast<size_t>(blockSize) * options.iocs + 8);
    uint8_t* base = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(iocRegion_.data()) + 7) & ~static_cast<uintptr_t>(7));
    freeStack_.assign(options.iocs, nullptr);
    KX_FreeIocStack = freeStack_.data();
    KX_FreeIocCount = 0;
    KX_FreeIocStackSize = options.iocs;
    for (uint32_t i = 0; i < options.iocs; ++i) {
        KX_IOC* ioc = reinterpret_cast<KX_IOC*>(base + static_cast<size_t>(blockSize) * i);
        std::memset(static_cast<void*>(ioc), 0, blockSize);
        ioc->GuardHead = KX_IOC_GUARD_HEAD;
        ioc->Signature = KX_IOC_SIGNATURE;
        ioc->pExtension = KX_IocPlatformArea(ioc);
        *KX_IocTailGuard(ioc, options.extensionSize) = KX_IOC_GUARD_TAIL;
        // Marked as out and then returned through the core's own KX_FreeIoc, so the free stack and
        // its count are filled the way they are at run time.
        ioc->InUse = 1;
        iocs_.push_back(ioc);
        KX_FreeIoc(ioc);
    }
    KX_IocPoolSize = options.iocs;

    // The DATA region as the core lays it out (header, one tag image per tag, the buffers
    // from the first 16 KB boundary after the images) and the CACHE_TAG region beside it; the
    // cache's own set-up carves them, restoring the lines an earlier image holds.
    bufferCount_ = options.buffers;
    // At least one tag, so the regions are not empty when no buffers are asked for;
    // KX_BufferPoolSize still gets the true number.
    const uint32_t tags = std::max<uint32_t>(options.buffers, 1);
    const size_t imagesEnd =
        KX_DATA_REGION_IMAGES_OFFSET + size_t(KX_DATA_REGION_IMAGE_BYTES) * tags;
    // Rounds up to the next buffer boundary: with 16 KB buffers, images ending at 20000 put the
    // first buffer at 32768.
    const size_t firstBuffer =
        (imagesEnd + KX_DATA_BUFFER_SIZE - 1) & ~size_t(KX_DATA_BUFFER_SIZE - 1);
    dataRegionSize_ = firstBuffer + size_t(KX_DATA_BUFFER_SIZE) * tags;
    // One buffer of slack for aligning the region, plus dataOffset, which is added after the
    // aligning to shift the region off its boundary by that much.
    dataRegion_ = ClearedRegion(dataRegionSize_ + KX_DATA_BUFFER_SIZE + options.dataOffset);
    bufferRegion_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(dataRegion_.data()) +
                                                KX_DATA_BUFFER_SIZE - 1) &
                                               ~uintptr_t(KX_DATA_BUFFER_SIZE - 1)) +
                    options.dataOffset;
    // Has to be in place before KX_InitCacheTags, which restores lines from it. An image longer
    // than the region is cut; a shorter one leaves the rest of the region as it was.
    if (options.nvImage != nullptr) {
        std::memcpy(bufferRegion_, options.nvImage->data(),
                    std::min(dataRegionSize_, options.nvImage->size()));
    }
    // The added 1 covers the remainder that dividing by 8 drops.
    tagRegion_.assign(
        (size_t(KX_CACHE_TAG_REGION_BYTES_PER_TAG) * (tags + KX_CACHE_TAG_SPARE)) / 8 + 1, 0);
    KX_MEMORY_REGION data{};
    data.Kind = 1;
    data.Size = static_cast<uint32_t>(dataRegionSize_);
    data.Address = reinterpret_cast<uintptr_t>(bufferRegion_);
    data.MemoryId = kDataMemoryId;
    KX_MEMORY_REGION tagRegion{};
    tagRegion.Size = KX_CACHE_TAG_REGION_BYTES_PER_TAG * (tags + KX_CACHE_TAG_SPARE);
    tagRegion.Address = reinterpret_cast<uintptr_t>(tagRegion_.data());
    tagRegion.MemoryId = kCpuMemoryId;
    KX_BufferPoolSize = options.buffers;
    KX_DataBufferFirst = KX_DataBufferBase(&data, tags);
    bufferOnStack_.assign(tags, 0);
    KX_DataBufferOnStack = bufferOnStack_.data();
    // Comes after the pool size, the first buffer's address and the on-stack marks, all of which
    // describe the buffers it sets up.
    KX_InitCacheTags(&data, &tagRegion);

    // Rounded down to a multiple of 8: 1003 bytes become 1000.
    mallocRegion_ = ClearedRegion(options.mallocBytes / 8 * 8);
    KX_PoolInit(&KX_MallocPool, mallocRegion_.data(), mallocRegion_.size());
    lockedRegion_ = ClearedRegion(options.lockedBytes / 8 * 8);
    KX_PoolInit(&KX_MallocPoolLocked, lockedRegion_.data(), lockedRegion_.size());
}

bool CoreFixture::IsPoolBlock(const KX_IOC* ioc) const
{
    return std::find(iocs_.begin(), iocs_.end(), ioc) != iocs_.end();
}

bool CoreFixture::IsPoolBuffer(uint64_t address) const
{
    // Measured from the address the core worked out for the first buffer, so it holds for a
    // shifted region too.
    uint64_t base = KX_DataBufferFirst;
    return address >= base &&
           address < base + static_cast<uint64_t>(KX_DATA_BUFFER_SIZE) * bufferCount_ &&
           (address - base) % KX_DATA_BUFFER_SIZE == 0;
}

uint64_t CoreFixture::MallocPoolFreeBytes() const
{
    // What a pool without allocations has to give, its size less the one header; it does not go
    // down as memory is taken.
    return KX_MallocPool.Size - sizeof(KX_POOL_BLOCK_HEADER);
}

void CoreFixture::CheckGuards()
{
    for (KX_IOC* ioc : iocs_) {
        if (ioc->GuardHead != KX_IOC_GUARD_HEAD || ioc->Signature != KX_IOC_SIGNATURE ||
            ioc->pExtension != KX_IocPlatformArea(ioc) ||
            *KX_IocTailGuard(ioc, extensionSize_) != KX_IOC_GUARD_TAIL) {
            Fault("a block's guard, signature or extension pointer was overwritten");
            // Stops at the first damaged block, so one overrun does not fill the fault list.
            return;
        }
    }
}

bool PoolIsWhole(const KX_MALLOC_POOL& pool)
{
    if (pool.pBase == nullptr) {
        return true;
    }
    // A whole pool is one free block that spans everything behind its header. Free blocks that
    // were not joined again therefore count as not whole, even if nothing is allocated.
    const KX_POOL_BLOCK_HEADER* first = reinterpret_cast<const KX_POOL_BLOCK_HEADER*>(pool.pBase);
    return first->Free == 1 && first->pNext == nullptr &&
           first->Size == pool.Size - sizeof(KX_POOL_BLOCK_HEADER);
}

static void ExpectWholePool(const KX_MALLOC_POOL& pool, const char* name)
{
    EXPECT_TRUE(PoolIsWhole(pool)) << name << " still holds allocations";
}

// Checks that the core has come to rest: queues empty, locks free, pools full and every bus
// request completed. It reclaims clean cache lines on the way, so it changes the cache and fits
// the end of a test.
void CoreFixture::ExpectQuiet()
{
    CheckGuards();
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr) << "ready queue not empty";
    EXPECT_EQ(KX_InCallbackLoop, 0u);
    EXPECT_EQ(pCompletionQueueHead, nullptr) << "completion queue not empty";
    EXPECT_EQ(pIocWaitingQueueHead, nullptr) << "a requester still waits for blocks";
    EXPECT_EQ(pIocWaitingQueueHeadReserved, nullptr) << "a request still waits for admission";
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr) << "a requester still waits for buffers";
    EXPECT_EQ(pConfigWriteLockQueueHead, nullptr) << "the configuration write lock is held";
    EXPECT_EQ(pCoreLockQueueHead, nullptr);
    EXPECT_TRUE(events_.empty()) << events_.size() << " timers or completions still pending";
    EXPECT_EQ(KX_FreeIocCount, iocCount()) << "blocks not returned";
    EXPECT_EQ(KX_ReservedIocsInUse, 0u);
    for (KX_IOC* ioc : iocs_) {
        EXPECT_EQ(ioc->InUse, 0u) << "block " << ioc << " still in use";
    }
    // Clean lines keep their buffers; they are the cache's, not leaked.
    while (KX_CleanLru.Entries != 0) {
        // Must run before the free buffers are counted below, or each clean line would show up as
        // a missing buffer.
        KX_ReclaimCleanTagBuffers();
    }
    EXPECT_EQ(KX_DirtyLru.Entries, 0u) << "dirty lines never flushed";
    EXPECT_EQ(KX_FreeBufferCount, bufferCount()) << "buffers not returned";
    EXPECT_EQ(KX_StrayReturns, 0u) << "a block or buffer came back that was not out";
    ExpectWholePool(KX_MallocPool, "the allocation pool");
    ExpectWholePool(KX_MallocPoolLocked, "the locked pool");
    EXPECT_EQ(KX_BusIoOutstanding, 0u);
    EXPECT_EQ(KX_DirectIoOutstanding, 0u);
    EXPECT_EQ(KX_SimpleIoOutstanding, 0u);
    for (const BusIssue& issue : busIssues) {
        EXPECT_TRUE(issue.completed) << "bus I/O at LBA " << issue.lba << " never completed";
    }
    for (const std::string& fault : faults) {
        ADD_FAILURE() << "fault: " << fault;
    }
    // Emptied once reported, so that a second call names only new faults.
    faults.clear();
}

// ---------------------------------------------------------------------------------------
// Clock

void CoreFixture::Schedule(uint64_t delayMs, std::function<void()> fire)
{
    // The key is the due time and then a running number, so events due at the same moment fire in
    // the order they were scheduled.
    events_.emplace(std::make_pair(now_ + delayMs, sequence_++), std::move(fire));
}

void CoreFixture::AdvanceMs(uint64_t ms)
{
    uint64_t target = now_ + ms;
    for (;;) {
        // Looked up afresh each time round, because a callback may schedule more events, some of
        // them due before the target. A 30 ms timer that starts itself again fires at 30, 60 and
        // 90 within an advance of 100.
        auto next = events_.begin();
        if (next == events_.end() || next->first.first > target) {
            break;
        }
        // The clock stands at the event's due time while it fires, so a delay started by the
        // callback counts from there and not from the target.
        now_ = next->first.first;
        // Taken out and erased before the call: the callback may change the map, and the event
        // must not be found again.
        std::function<void()> fire = std::move(next->second);
        events_.erase(next);
        fire();
    }
    now_ = target;
}

void CoreFixture::RunPendingTimers()
{
    if (!events_.empty()) {
        // Runs up to the latest event pending now. Events the callbacks schedule beyond that time
        // stay pending.
        AdvanceMs(events_.rbegin()->first.first - now_);
    }
}

void CoreFixture::RunAllTimers()
{
    // Goes on until nothing is pending, so it does not return while a timer keeps starting itself
    // again.
    while (!events_.empty()) {
        AdvanceMs(events_.rbegin()->first.first - now_);
    }
}

// ---------------------------------------------------------------------------------------
// Bus

FakeDisk& CoreFixture::AddDisk(uint16_t device, uint32_t sectorSize, uint64_t sectors)
{
    auto disk = std::make_unique<FakeDisk>();
    disk->device = device;
    disk->sectorSize = sectorSize;
    disk->sectors = sectors;
    // With clearRecycledDisks off, a reused disk may hold an earlier test's data.
    disk->bytes = ClearedRegion(size_t(sectorSize) * sectors, clearRecycledDisks);
    if (diskById_.size() <= device) {
        diskById_.resize(size_t(device) + 1, nullptr);
    }
    // The first disk of an id is the one found, as before.
    if (diskById_[device] == nullptr) {
        diskById_[device] = disk.get();
    }
    // The disk is allocated on its own, so the returned reference and the pointer in diskById_
    // stay valid as more disks are added.
    disks_.push_back(std::move(disk));
    return *disks_.back();
}

FakeDisk* CoreFixture::Disk(uint16_t device)
{
    return device < diskById_.size() ? diskById_[device] : nullptr;
}

void CoreFixture::StartIo(KX_IOC* ioc)
{
    // Copies the request's fields as they are at issue, so the record holds even if the block is
    // reused later.
    busIssues.push_back(
        {ioc, ioc->Device, ioc->Route, ioc->Lba, ioc->SectorCount, ioc->Flags, 0, false});
    size_t issue = busIssues.size() - 1;
    if (onIssue) {
        // Runs before the disk is looked up, so a hook can still add a disk, an error or a delay
        // that affects this very request.
        onIssue(busIssues[issue]);
    }
    FakeDisk* disk = Disk(ioc->Device);
    // Without a delay the request completes, callback included, before StartIo returns; a missing
    // disk takes the same way and gets its error from Complete.
    if (disk == nullptr || disk->delayMs == 0) {
        Complete(issue, 0);
        return;
    }
    // Holds the index and not a reference, since busIssues may grow and move before the event
    // fires.
    Schedule(disk->delayMs, [this, issue] { Complete(issue, 0); });
}

// An UNMAP as the hardware layer takes it (kx_hw_services.h): a TRIM list of SectorCount
// 512-byte blocks at entry 0, LBA 0, every range on the drive, which deallocates them (they
// read back as zeros). Anything else is refused, with nothing changed.
uint32_t CoreFixture::Trim(KX_IOC* ioc, FakeDisk& disk)
{
    const KX_SG_CHUNK* chunk = ioc->pCurrentChunk != nullptr ? ioc->pCurrentChunk : &ioc->Chunk;
    const uint64_t bytes = static_cast<uint64_t>(ioc->SectorCount) * KX_TRIM_LIST_BLOCK;
    if ((ioc->Flags & (KX_IOC_FLAG_READ | KX_IOC_FLAG_WRITE)) != 0 || ioc->Lba != 0 ||
        ioc->SectorCount == 0 || chunk->EntryCount == 0 || chunk->Entry[0].Address == 0 ||
        chunk->Entry[0].Length < bytes) {
        Fault("UNMAP: not a TRIM list the hardware layer takes");
        return KX_STATUS_INVALID_PARAMETER;
    }
    // The 4K flag and the disk's sector size must agree, because the ranges below are counted in
    // the disk's sectors.
    if (((ioc->Flags & KX_IOC_FLAG_4K) != 0) != (disk.sectorSize == 4096)) {
        Fault("UNMAP: counted in the other sector size");
        return KX_STATUS_INVALID_PARAMETER;
    }
    const auto* list =
        reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(chunk->Entry[0].Address));
    const uint64_t entries = bytes / 8;
    // All ranges are checked before the first is cleared, so a refused list leaves the disk
    // untouched.
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t lba = KX_TrimRangeLba(list[i]);
        const uint64_t count = KX_TrimRangeBlocks(list[i]);
        // Compared by subtraction, which cannot wrap because lba is known to be below the end by
        // then. On a disk of 100 sectors, a range at 90 may have 10 blocks but not 11. Entries
        // without blocks are skipped.
        if (count != 0 && (lba >= disk.sectors || count > disk.sectors - lba)) {
            Fault("UNMAP: a range past the drive");
            return KX_STATUS_OUT_OF_RANGE;
        }
    }
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t count = KX_TrimRangeBlocks(list[i]);
        if (count != 0) {
            std::memset(disk.Sector(KX_TrimRangeLba(list[i])), 0,
                        static_cast<size_t>(count) * disk.sectorSize);
            trimmed.push_back({disk.device, KX_TrimRangeLba(list[i]), count});
        }
    }
    return KX_STATUS_SUCCESS;
}

// The transfer happens at completion, so that a delayed read sees what was written meanwhile.
void CoreFixture::Complete(size_t issue, uint32_t)
{
    // The reference holds until the callback, which may issue new requests and so move the
    // records; nothing here uses it after that.
    BusIssue& r = busIssues[issue];
    KX_IOC* ioc = r.ioc;
    if (r.completed) {
        Fault("a bus I/O completed twice");
        return;
    }
    FakeDisk* disk = Disk(r.device);
    uint32_t status = KX_STATUS_SUCCESS;
    if (r.path != 0) {
        status = KX_STATUS_BAD_ROUTE;
    } else if (disk == nullptr) {
        status = KX_STATUS_DEVICE_OFFLINE;
    } else if (r.lba + r.sectors > disk->sectors) {
        // Past the end of the disk no data moves. With absorbBeyondDisk the request still
        // succeeds, and a read leaves its memory as it was.
        status = absorbBeyondDisk ? KX_STATUS_SUCCESS : KX_STATUS_OUT_OF_RANGE;
        r.completed = true;
        r.status = status;
        ioc->Status = status;
        ioc->Callback(ioc);
        return;
    } else {
        // A write clears the errors that lie wholly inside it, before errors are looked for. With
        // an error on sectors 10 to 13, a write of 8 to 15 heals it and succeeds, while one of 12
        // to 19 leaves it and fails. An UNMAP counts as a write here, as it lacks the read flag.
        if (disk->healOnWrite && (r.flags & KX_IOC_FLAG_READ) == 0) {
            std::erase_if(disk->errors, [&r](const FakeDisk::Error& e) {
                return e.first >= r.lba && e.first + e.count <= r.lba + r.sectors;
            });
        }
        for (const FakeDisk::Error& e : disk->errors) {
            // Both ranges exclude their end, so an error on sectors 10 to 13 does not touch a
            // request that starts at 14.
            if (r.lba < e.first + e.count && e.first < r.lba + r.sectors) {
                status = e.status;
                break;
            }
        }
    }
    // Tested before moveData, so an UNMAP clears its ranges even on a disk that moves no data.
    if (status == KX_STATUS_SUCCESS && (r.flags & KX_IOC_FLAG_UNMAP) != 0) {
        status = Trim(ioc, *disk);
    } else if (status == KX_STATUS_SUCCESS && disk->moveData) {
        uint32_t bytes = r.sectors * disk->sectorSize;
        uint8_t* at = disk->Sector(r.lba);
        // A read scatters the disk's bytes into the chain and a write gathers the chain onto the
        // disk. The chain is the block's at this moment, so it must stay in place until the
        // callback.
        bool ok = (r.flags & KX_IOC_FLAG_READ) != 0
                      ? Scatter(ioc->pCurrentChunk, ioc->ChunkIndex, ioc->ChunkOffset, at, bytes)
                      : Gather(ioc->pCurrentChunk, ioc->ChunkIndex, ioc->ChunkOffset, at, bytes);
        if (!ok) {
            Fault("bus I/O: the data chain ends before the transfer");
            status = KX_STATUS_ERROR;
        }
    }
    // Recorded before the callback, so that code run from it sees the request as done and a second
    // completion is caught at the top.
    r.completed = true;
    r.status = status;
    ioc->Status = status;
    ioc->Callback(ioc);
}

} // namespace kxtest
