// Read-ahead streams: 64 records of sequential host reads, matched by the generic start, and
// the read-ahead of whole lines into the cache once a stream is established. Read-ahead IOCs
// run through the generic child machine with the cached policy and leave clean lines behind.
#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"

// Recognises sequential host reads and has cache lines loaded ahead of them. KX_MatchReadStream
// finds the stream whose NextLba equals the start of a read, or takes over the least recently used
// one. KX_CacheReadAhead takes the stream from the parent IOC and, after enough hits, starts
// line-sized reads through KX_ReadAheadChild. A stream stands in both the hash and the LRU list,
// and its NextLba may change only while it is out of the hash. KX_InitReadStreams has to run
// first, since it links the streams in.
KX_READ_STREAM KX_ReadStreams[KX_READ_STREAMS];
KX_READ_STREAM* KX_ReadStreamHash[KX_READ_STREAM_HASH_BUCKETS];
KX_READ_STREAM* KX_ReadStreamMru;
KX_READ_STREAM* KX_ReadStreamLruEnd;

namespace {

constexpr uint64_t KX_STREAM_START_SPACING = 1ull << 20;
// A stream taken over starts at one hit, so the fifth read in a row is the first that can start
// read-ahead.
constexpr uint32_t KX_STREAM_ACTIVE_HITS = 5;

uint32_t KX_StreamBucket(uint64_t lba)
{
    // LBAs 0 to 127 share a bucket and 128 moves to the next. The mask needs a power-of-two bucket
    // count; collisions do no harm because the match compares the full LBA.
    return (static_cast<uint32_t>(lba) >> 7) & (KX_READ_STREAM_HASH_BUCKETS - 1);
}

void KX_StreamUnlinkLru(KX_READ_STREAM* s)
{
    if (s->Newer != nullptr) {
        s->Newer->Older = s->Older;
    } else {
        KX_ReadStreamMru = s->Older;
    }
    if (s->Older != nullptr) {
        s->Older->Newer = s->Newer;
    } else {
        KX_ReadStreamLruEnd = s->Newer;
    }
    s->Newer = nullptr;
    s->Older = nullptr;
}

void KX_StreamToMru(KX_READ_STREAM* s)
{
    s->Newer = nullptr;
    s->Older = KX_ReadStreamMru;
    if (KX_ReadStreamMru != nullptr) {
        KX_ReadStreamMru->Newer = s;
    } else {
        KX_ReadStreamLruEnd = s;
    }
    KX_ReadStreamMru = s;
}

} // namespace

void KX_ReadStreamHashInsert(KX_READ_STREAM* s)
{
    KX_READ_STREAM** bucket = &KX_ReadStreamHash[KX_StreamBucket(s->NextLba)];
    s->HashPrev = nullptr;
    s->HashNext = *bucket;
    if (*bucket != nullptr) {
        (*bucket)->HashPrev = s;
    }
    *bucket = s;
}

void KX_ReadStreamHashRemove(KX_READ_STREAM* s)
{
    if (s->HashPrev != nullptr) {
        s->HashPrev->HashNext = s->HashNext;
    } else {
        // The head's bucket is recomputed from NextLba, so NextLba must still hold the value the
        // stream was inserted under.
        KX_ReadStreamHash[KX_StreamBucket(s->NextLba)] = s->HashNext;
    }
    if (s->HashNext != nullptr) {
        s->HashNext->HashPrev = s->HashPrev;
    }
    s->HashNext = nullptr;
    s->HashPrev = nullptr;
}

void KX_InitReadStreams(void)
{
    for (uint32_t j = 0; j < KX_READ_STREAMS; ++j) {
        KX_ReadStreams[j] = KX_READ_STREAM{};
    }
    for (uint32_t b = 0; b < KX_READ_STREAM_HASH_BUCKETS; ++b) {
        KX_ReadStreamHash[b] = nullptr;
    }
    KX_ReadStreamMru = nullptr;
    KX_ReadStreamLruEnd = nullptr;
    KX_ReadAheadHold = 0;
    // Stream 0 ends at the LRU end and is the first to be taken over. From here on the list is
    // never empty.
    for (uint32_t j = 0; j < KX_READ_STREAMS; ++j) {
        KX_READ_STREAM* s = &KX_ReadStreams[j];
        s->NextLba = uint64_t(j) * KX_STREAM_START_SPACING;
        KX_ReadStreamHashInsert(s);
        KX_StreamToMru(s);
    }
}

KX_READ_STREAM* KX_MatchReadStream(uint64_t lba, uint32_t count)
{
    if (KX_ReadStreamLruEnd == nullptr) {
        return nullptr;
    }
    KX_CacheStats.StreamLookups += 1;
    for (KX_READ_STREAM* s = KX_ReadStreamHash[KX_StreamBucket(lba)]; s != nullptr;
         s = s->HashNext) {
        if (s->NextLba == lba) {
            KX_CacheStats.StreamHits += 1;
            KX_StreamUnlinkLru(s);
            KX_StreamToMru(s);
            // Out of the hash before NextLba changes, then in again: a read of 8 sectors at 1020
            // leaves 1028, which shifts to 8 instead of 7.
            KX_ReadStreamHashRemove(s);
            s->NextLba = lba + count;
            KX_ReadStreamHashInsert(s);
            s->Hits += 1;
            return s;
        }
    }
    // No stream continues here, so the oldest is reused. Clearing ReadAheadActive makes the new
    // reader set ReadAheadLba and Step afresh.
    KX_READ_STREAM* s = KX_ReadStreamLruEnd;
    KX_ReadStreamHashRemove(s);
    KX_StreamUnlinkLru(s);
    s->NextLba = lba + count;
    s->Hits = 1;
    s->ReadAheadActive = 0;
    s->ReadAheadEnd = 0;
    s->MirrorMember = 0;
    s->Reserved = 0;
    KX_StreamToMru(s);
    KX_ReadStreamHashInsert(s);
    return s;
}

// Starts the read of one line and returns 1, or returns 0 when no IOC is free or the device is
// offline.
uint32_t KX_ReadAheadChild(KX_IOC* parent, KX_READ_STREAM* s)
{
    if (KX_FreeIocCount == 0) {
        return 0;
    }
    KX_IOC* child = KX_GetIoc(nullptr);
    child->InUse = 1;
    child->Status = KX_STATUS_SUCCESS;
    child->pReadStream = s;
    child->CachePolicy = parent->CachePolicy;
    child->DeviceKey = parent->DeviceKey;
    child->Device = parent->Device;
    child->Route = parent->Route;
    const uint64_t line = s->ReadAheadLba - s->ReadAheadLba % s->Step;
    child->Lba = line;
    child->WorkLba = line;
    child->SectorCount = s->Step;
    child->RequestCount = s->Step;
    s->ReadAheadEnd = line + s->Step;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->Chunk.EntryCount = 1;
    child->Chunk.Entry[0].Address = 0;
    child->Chunk.Entry[0].Length = s->Step;
    child->Chunk.MemoryId = KX_DataMemoryId;
    child->Flags = KX_IOC_FLAG_READ | KX_IOC_FLAG_READ_AHEAD | (parent->Flags & KX_IOC_FLAG_4K);
    child->Callback = KX_GenericIoGenChild;
    child->ChildrenExpectedIo = 1;
    child->ChildrenCompletedIo = 0;
    child->pRequest = nullptr;
    child->pParent = nullptr;
    child->Signature = KX_IOC_SIGNATURE;
    child->Flags3 = 0;
    child->pLogicalDevice = parent->pLogicalDevice;
    if (KX_SetIocCachePolicy(child) == KX_LD_STATE_OFFLINE) {
        KX_FreeIoc(child);
        return 0;
    }
    child->PieceChildren = 1;
    KX_AddActiveIoc(child, KX_IOC_RELATION_PARENT);
    KX_CacheStats.ReadAheadLines += 1;
    KX_AllocIocs(child, child->Children, 1);
    return 1;
}

void KX_CacheReadAhead(KX_IOC* parent)
{
    KX_READ_STREAM* s = parent->pReadStream;
    const KX_CORE_LOGICAL_DEVICE* device = parent->pLogicalDevice;
    if (s == nullptr || device == nullptr) {
        return;
    }
    const uint64_t u = (parent->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint64_t n = parent->SectorCount / u;
    // The window in lines grows with the request: n of 1, 2, 3 and 4 gives w of 2, 3, 6 and 9.
    const uint64_t w = n + 1 <= 3 ? n + 1 : 3 * n - 3;
    // A start issues up to w + 8 lines, each using one IOC and asking for one more, hence 2 * w +
    // 16.
    if (s->Hits < KX_STREAM_ACTIVE_HITS || KX_FreeIocCount < 2 * w + 16) {
        return;
    }
    if (s->ReadAheadActive != 0 && s->ReadAheadLba + u * (w + 1) >= device->Capacity) {
        return;
    }
    if (s->ReadAheadActive == 0) {
        if (parent->Lba + u * (w + 9) >= device->Capacity) {
            return;
        }
        s->ReadAheadLba = parent->Lba;
        s->ReadAheadActive = 1;
        KX_ReadAheadHold = 1;
        // Step must be set before the first child, which divides by it.
        s->Step = static_cast<uint32_t>(u);
        s->ReadAheadEnd = 0;
        if (KX_ReadAheadChild(parent, s) == 0) {
            KX_ReadAheadHold = 0;
            return;
        }
        for (uint64_t i = 0; i < w + 7; ++i) {
            s->ReadAheadLba += s->Step;
            if (KX_ReadAheadChild(parent, s) == 0) {
                return;
            }
        }
        return;
    }
    // The signed 32-bit difference stays usable when LBAs pass 32 bits, and goes negative once the
    // reader overtakes ReadAheadEnd.
    const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(s->ReadAheadEnd) -
                                               static_cast<uint32_t>(parent->Lba));
    // With 128-sector reads w is 2 and the threshold 1152. A start at 1280 reaches 2560; the read
    // at 1536 gives exactly 1152 and waits, the one at 1664 gives 1024 and adds three lines.
    if (static_cast<int64_t>(parent->SectorCount) + ahead < static_cast<int64_t>(u * (w + 7))) {
        KX_ReadAheadHold = 0;
        for (uint64_t i = 0; i < w + 1; ++i) {
            if (s->ReadAheadLba + s->Step >= device->Capacity) {
                return;
            }
            s->ReadAheadLba += s->Step;
            if (KX_ReadAheadChild(parent, s) == 0) {
                return;
            }
        }
    }
}
