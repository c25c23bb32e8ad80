// The dirty-tag merge: overlays an IOC's freshly read buffers with the dirty sectors of its
// tag, so that data read from a member never hides newer cached data. One merge runs at a
// time over two fixed chains (tag buffers as source, the IOC's buffers as destination); the
// rest wait in arrival order.
#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"

namespace {

constexpr uint32_t KX_MERGE_CHUNKS = 8;
// A mask bit stands for 512 bytes: one sector of 512, or an eighth of a 4096-byte sector.
constexpr uint32_t KX_MERGE_BIT_BYTES = 512;

// Entry n of the source chain and entry n of the destination chain describe one copy of equal
// length, so both are always filled and counted together.
KX_SG_CHUNK KX_MergeSource[KX_MERGE_CHUNKS];
KX_SG_CHUNK KX_MergeDestination[KX_MERGE_CHUNKS];
uint32_t KX_MergeBusy;
KX_IOC* KX_MergeWaitHead;
KX_IOC* KX_MergeWaitTail;

// Links the first used chunks and ends the chain there: with used = 2, chunk 0 points to chunk 1
// and all the others hold nullptr.
void KX_LinkChain(KX_SG_CHUNK* chain, uint32_t used)
{
    for (uint32_t i = 0; i < KX_MERGE_CHUNKS; ++i) {
        chain[i].pNext = i + 1 < used ? &chain[i + 1] : nullptr;
    }
}

} // namespace

// Must run after KX_DataMemoryId is set, as KX_InitCacheTags does, because every chunk takes its
// memory id here and later merges fill in only entries, counts and links.
void KX_MergeInit(void)
{
    KX_MergeBusy = 0;
    KX_MergeWaitHead = nullptr;
    KX_MergeWaitTail = nullptr;
    for (uint32_t i = 0; i < KX_MERGE_CHUNKS; ++i) {
        KX_MergeSource[i] = KX_SG_CHUNK{};
        KX_MergeDestination[i] = KX_SG_CHUNK{};
        KX_MergeSource[i].MemoryId = KX_DataMemoryId;
        KX_MergeDestination[i].MemoryId = KX_DataMemoryId;
    }
    KX_LinkChain(KX_MergeSource, KX_MERGE_CHUNKS);
    KX_LinkChain(KX_MergeDestination, KX_MERGE_CHUNKS);
}

void KX_MergeDirtyTag(KX_IOC* ioc)
{
    if (KX_MergeBusy != 0) {
        KX_CacheStats.MergesWaited += 1;
        KX_IocQueueAppend(&KX_MergeWaitHead, &KX_MergeWaitTail, ioc, &KX_IOC::pWaitNext);
        return;
    }
    KX_CacheStats.MergesStarted += 1;
    const KX_CACHE_TAG* tag = ioc->pTag;
    // Sectors per 16 KB buffer: 4 of 4096 bytes or 32 of 512, so the 32 mask bits cover one buffer
    // in both formats.
    const uint64_t spb = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4 : 32;
    const uint32_t first = static_cast<uint32_t>((ioc->Lba / spb) % KX_TAG_SUB_BLOCKS);
    // Buffers touched, rounded up. With 512-byte sectors, Lba 40 and 32 sectors start 8 sectors
    // into buffer 1: (31 + 8 + 32) / 32 = 2, so buffers 1 and 2 are visited.
    const uint64_t span = (ioc->SectorCount - 1 + ioc->Lba % spb + spb) / spb;
    const uint32_t end =
        static_cast<uint32_t>(first + span < KX_TAG_SUB_BLOCKS ? first + span : KX_TAG_SUB_BLOCKS);
    uint32_t pairs = 0;
    uint64_t bytes = 0;
    KX_SG_CHUNK* destinationChunk = ioc->pCurrentChunk;
    uint32_t j = ioc->ChunkIndex;
    for (uint32_t i = first; i < end && destinationChunk != nullptr && tag != nullptr; ++i) {
        const uint32_t dirty = tag->Image.DirtyMask[i];
        const uint64_t destination = destinationChunk->Entry[j].Address;
        // Each run of set bits becomes one pair. Bits 2 and 3 alone give b = 2 and e = 4: 1024
        // bytes at offset 1024 of both buffers.
        for (uint32_t b = 0; b < 32 && dirty != 0;) {
            if ((dirty >> b & 1) == 0) {
                b += 1;
                continue;
            }
            uint32_t e = b;
            // The bound is tested before the shift, since shifting a 32-bit value by 32 is
            // undefined.
            while (e < 32 && (dirty >> e & 1) != 0) {
                e += 1;
            }
            if (pairs < KX_MERGE_CHUNKS * KX_SG_CHUNK_ENTRIES && tag->Image.Buffer[i] != 0 &&
                destination != 0) {
                KX_SG_ENTRY& source =
                    KX_MergeSource[pairs / KX_SG_CHUNK_ENTRIES].Entry[pairs % KX_SG_CHUNK_ENTRIES];
                KX_SG_ENTRY& target = KX_MergeDestination[pairs / KX_SG_CHUNK_ENTRIES]
                                          .Entry[pairs % KX_SG_CHUNK_ENTRIES];
                source.Address = tag->Image.Buffer[i] + uint64_t(b) * KX_MERGE_BIT_BYTES;
                source.Length = (e - b) * KX_MERGE_BIT_BYTES;
                target.Address = destination + uint64_t(b) * KX_MERGE_BIT_BYTES;
                target.Length = source.Length;
                pairs += 1;
                bytes += source.Length;
            }
            b = e;
        }
        // The destination advances for a clean sub-block too, which keeps its entries in step with
        // the tag's buffers.
        j += 1;
        if (j >= KX_SG_CHUNK_ENTRIES) {
            j = 0;
            destinationChunk = destinationChunk->pNext;
        }
    }
    // The copy's completion sets the status: the caller's own is kept for its next stage.
    ioc->ReturnState = ioc->Status;
    // Saved before either way out below, because KX_MergeDirtyTagDone restores the callback from
    // here even when nothing is copied.
    ioc->pRemapCallback = ioc->Callback;
    ioc->Callback = KX_MergeDirtyTagDone;
    KX_MergeBusy = 1;
    if (pairs == 0 || ioc->BbrState != 0) {
        ioc->BbrState = 1;
        KX_MergeDirtyTagDone(ioc);
        return;
    }
    const uint32_t used = (pairs + KX_SG_CHUNK_ENTRIES - 1) / KX_SG_CHUNK_ENTRIES;
    for (uint32_t c = 0; c < used; ++c) {
        const uint32_t left = pairs - c * KX_SG_CHUNK_ENTRIES;
        const uint32_t count = left < KX_SG_CHUNK_ENTRIES ? left : KX_SG_CHUNK_ENTRIES;
        KX_MergeSource[c].EntryCount = static_cast<uint8_t>(count);
        KX_MergeDestination[c].EntryCount = static_cast<uint8_t>(count);
    }
    // Relinked for every merge, as the previous one may have left the chain shorter or longer.
    KX_LinkChain(KX_MergeSource, used);
    KX_LinkChain(KX_MergeDestination, used);
    const uint32_t sectorBytes = (ioc->Flags & KX_IOC_FLAG_4K) != 0 ? 4096 : 512;
    // The length is passed in the request's own sectors; the division drops a remainder, so a
    // 4096-byte count is exact only if the dirty bits total a multiple of eight.
    KX_MemMoveList(ioc, KX_MergeDestination, 0, 0, KX_MergeSource, 0, 0,
                   static_cast<uint32_t>(bytes / sectorBytes));
}

void KX_MergeDirtyTagDone(KX_IOC* ioc)
{
    // Cleared before the next waiter is started, or KX_MergeDirtyTag would put it back in the
    // queue.
    KX_MergeBusy = 0;
    ioc->Callback = ioc->pRemapCallback;
    ioc->Status = ioc->ReturnState;
    KX_ScheduleCallback(ioc);
    if (KX_MergeWaitHead != nullptr) {
        // One waiter is enough: its own completion takes the one after it.
        KX_IOC* next = KX_IocQueueTake(&KX_MergeWaitHead, &KX_MergeWaitTail, &KX_IOC::pWaitNext);
        KX_MergeDirtyTag(next);
    }
}
