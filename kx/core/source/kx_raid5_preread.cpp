// Stripe pre-read: when a streamed read reaches the first data unit of a stripe, the stripe's
// parity unit is read beside it, so that the parity member streams along with the data
// members. Nobody waits for it and its data is not used; it never waits for anything either,
// and is skipped when its block or buffers are not free at that moment.

#include "kx_cache_tag.h"
#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_raid5_stripe.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"

namespace {

constexpr uint32_t KX_PRE_READ_BUFFERS = 4;

// The child starts a stripe: the pre-read's unit and stripe start, or false.
bool KX_PreReadStart(const KX_IOC* child, uint32_t* unit, uint64_t* start)
{
    const KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    if (device == nullptr || device->second_count < 3) {
        return false;
    }
    *unit = (child->Flags & KX_IOC_FLAG_4K) != 0 ? 16 : 128;
    const uint64_t stripe = uint64_t{device->second_count - 1} * *unit;
    *start = child->WorkLba;
    return child->WorkLba % stripe == 0;
}

void KX_PreReadInit(KX_IOC* preRead, KX_IOC* child, uint32_t unit, uint64_t start)
{
    preRead->InUse = 1;
    KX_AimChildAt(preRead, child, child->DeviceKey, child->pLogicalDevice);
    preRead->DeviceKey.Internal |= KX_DEVICE_KEY_PARITY;
    preRead->Flags = child->Flags & ~KX_IOC_FLAG_ABSENT;
    preRead->Flags3 = child->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK;
    preRead->SectorCount = unit;
    preRead->WorkLba = start;
    preRead->Lba = start;
    preRead->pRequest = nullptr;
    preRead->pCurrentChunk = &preRead->Chunk;
    preRead->ChunkIndex = 0;
    preRead->ChunkOffset = 0;
    preRead->Chunk.pNext = nullptr;
    preRead->Chunk.EntryCount = 0;
    preRead->Chunk.MemoryId = KX_DataMemoryId;
}

} // namespace

void KX_StartStripePreRead(KX_IOC* child)
{
    uint32_t unit = 0;
    uint64_t start = 0;
    if (!KX_PreReadStart(child, &unit, &start) || KX_FreeIocCount == 0) {
        return;
    }
    while (KX_FreeBufferCount < KX_PRE_READ_BUFFERS && KX_CleanLru.Entries != 0) {
        KX_ReclaimCleanTagBuffers();
    }
    if (KX_FreeBufferCount < KX_PRE_READ_BUFFERS) {
        return;
    }
    KX_IOC* preRead = KX_GetIoc(nullptr);
    KX_PreReadInit(preRead, child, unit, start);
    KX_FillBufferList(&preRead->Chunk, KX_PRE_READ_BUFFERS, 0);
    preRead->Chunk.Kind = KX_SG_KIND_POOL;
    preRead->Callback = KX_StripePreReadDone;
    if (preRead->pLogicalDevice->MapIo(preRead) != 0) {
        preRead->Flags |= KX_IOC_FLAG_ABSENT;
        KX_StripePreReadDone(preRead);
        return;
    }
    KX_DoBusIo(preRead);
}

void KX_StripePreReadDone(KX_IOC* preRead)
{
    const bool returned = preRead->Chunk.EntryCount != 0;
    for (uint32_t i = 0; i < KX_PRE_READ_BUFFERS && i < preRead->Chunk.EntryCount; ++i) {
        KX_PushDataBuffer(preRead->Chunk.Entry[i].Address);
        preRead->Chunk.Entry[i].Address = 0;
    }
    preRead->Chunk.EntryCount = 0;
    KX_FreeIoc(preRead);
    // A request may be waiting for these buffers: it goes on now, not at the next throttle
    // tick.
    if (returned) {
        KX_WakeDataMemoryWaiters();
    }
}

void KX_StartStripePreReadNVMe(KX_IOC* child)
{
    uint32_t unit = 0;
    uint64_t start = 0;
    KX_IOC* preRead = nullptr;
    if (!KX_PreReadStart(child, &unit, &start) ||
        KX_InterlockedNVMeCoreIocPop(child, &preRead, 1) == 0) {
        return;
    }
    KX_PreReadInit(preRead, child, unit, start);
    preRead->Chunk.EntryCount = KX_PRE_READ_BUFFERS;
    for (uint32_t i = 0; i < KX_PRE_READ_BUFFERS; ++i) {
        preRead->Chunk.Entry[i].Address = 0;
    }
    if (KX_AllocBufferList(&preRead->Chunk, KX_PRE_READ_BUFFERS, 0) == 0) {
        KX_FreeNVMeCoreIocAny(preRead);
        return;
    }
    if (preRead->pLogicalDevice->MapIo(preRead) != 0) {
        preRead->Flags |= KX_IOC_FLAG_ABSENT;
        KX_FreeBufferList(&preRead->Chunk, nullptr);
        KX_FreeNVMeCoreIocAny(preRead);
        return;
    }
    preRead->Callback = KX_StripePreReadDoneNVMe;
    KX_DoBusIoNVMe(preRead);
}

void KX_StripePreReadDoneNVMe(KX_IOC* preRead)
{
    KX_FreeBufferList(&preRead->Chunk, nullptr);
    KX_FreeNVMeCoreIocAny(preRead);
}
