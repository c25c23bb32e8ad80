// Dirty-region bitmap (touched map) of a redundant device: one bit per region, set before a
// write goes out and cleared once the region is consistent on all members. It lives in core
// memory and is written whole to the first element's reserved head whenever it changes;
// the configuration load reads it back.
//
// Bit i covers [i x BitmapRegionSectors, (i + 1) x BitmapRegionSectors), cut at Capacity;
// it is bit (i mod 8) of byte i / 8.

#include <atomic>
#include <cstring>

#include "kx_io_engine.h"
#include "kx_io_route.h"
#include "kx_logical_device.h"
#include "kx_runtime.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task_control.h"
#include "kx_task_services.h"

namespace {

constexpr uint32_t KX_BITMAP_STATE_GET_IOC = 1;
constexpr uint32_t KX_BITMAP_STATE_GET_BUFFERS = 2;
constexpr uint32_t KX_BITMAP_STATE_IO = 3;

// 2^40 bytes in sectors.
constexpr uint64_t KX_TERABYTE_SECTORS_512 = 1ull << 31;
constexpr uint64_t KX_TERABYTE_SECTORS_4K = 1ull << 28;

bool KX_HasBitmap(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device != nullptr && (device->Options & KX_OPTION_BITMAP_VALID) != 0 &&
           device->Bitmap != nullptr && device->BitmapRegionSectors != 0;
}

uint32_t KX_BitCount(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->BitmapBytes * 8;
}

// The bits [first, first + count) that lie inside the bitmap; true when one changed.
bool KX_ChangeBits(KX_CORE_LOGICAL_DEVICE* device, uint64_t first, uint64_t count, bool set)
{
    const uint64_t bits = KX_BitCount(device);
    bool changed = false;
    for (uint64_t bit = first; bit < first + count && bit < bits; ++bit) {
        uint8_t* byte = &device->Bitmap[bit / 8];
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        const uint8_t before = *byte;
        *byte = set ? static_cast<uint8_t>(before | mask) : static_cast<uint8_t>(before & ~mask);
        changed = changed || *byte != before;
    }
    return changed;
}

bool KX_SetRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    const uint64_t capacity = device->Capacity;
    if (!KX_HasBitmap(device) || lba >= capacity || sectors == 0) {
        return false;
    }
    const uint64_t end = sectors > capacity - lba ? capacity : lba + sectors;
    const uint64_t d = device->BitmapRegionSectors;
    const uint64_t first = lba / d;
    const uint64_t last = (end - 1) / d;
    return KX_ChangeBits(device, first, last - first + 1, true);
}

bool KX_ClearRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t a, uint64_t b)
{
    const uint64_t c = device->Capacity;
    if (!KX_HasBitmap(device) || a >= c || b == 0) {
        return false;
    }
    const uint64_t d = device->BitmapRegionSectors;
    uint64_t e = a / d;
    if (a % d != 0) {
        // A partial region at the start is never cleared.
        const uint64_t f = (e + 1) * d;
        if (f >= c || b <= f - a) {
            return false;
        }
        e += 1;
        b -= f - a;
        a = f;
    }
    const uint64_t m = b > c - a ? c : a + b;
    if (m < c && m - a < d) {
        return false;
    }
    // Whole regions inside [a, m); the device's last, shorter region counts when the range
    // reaches the capacity exactly.
    uint64_t count = (m - a) / d;
    if (m == c && (m - a) % d != 0) {
        count += 1;
    }
    return KX_ChangeBits(device, e, count, false);
}

uint64_t KX_TerabyteSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K != 0 ? KX_TERABYTE_SECTORS_4K : KX_TERABYTE_SECTORS_512;
}

KX_CORE_LOGICAL_DEVICE* KX_BitmapDevice(KX_IOC* ioc)
{
    if (ioc->pLogicalDevice != nullptr) {
        return ioc->pLogicalDevice;
    }
    const uint32_t handle = ioc->DeviceKey.Internal & KX_DEVICE_KEY_HANDLE_MASK;
    return handle != 0 && handle < KX_LOGICAL_DEVICE_SLOTS ? KX_LogicalDevices[handle] : nullptr;
}

uint32_t KX_SectorBytesOf(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->SectorIs4K != 0 ? 4096u : 512u;
}

uint32_t KX_BitmapSectors(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->BitmapBytes / KX_SectorBytesOf(device);
}

// Applies the IOC's change to the bits in memory; true when a bit changed.
bool KX_ApplyChange(KX_IOC* ioc, KX_CORE_LOGICAL_DEVICE* device)
{
    const bool clear = (ioc->Flags3 & KX_IOC_FLAG3_CLEAR_BITMAP) != 0;
    const bool terabytes = (ioc->Flags3 & KX_IOC_FLAG3_TERABYTE_UNITS) != 0;
    const uint64_t lba = ioc->WorkLba;
    uint64_t count = ioc->SectorCount;
    if (terabytes) {
        count *= KX_TerabyteSectors(device);
    } else if (ioc->SectorCount == KX_IOC_WHOLE_DEVICE) {
        count = device->Capacity;
        if (clear) {
            bool changed = false;
            for (uint32_t n = 0; n < device->BitmapBytes; ++n) {
                changed = changed || device->Bitmap[n] != 0;
            }
            std::memset(device->Bitmap, 0, device->BitmapBytes);
            return changed;
        }
    }
    if (clear) {
        if (!terabytes && count < device->BitmapRegionSectors) {
            return false;
        }
        return KX_ClearRange(device, lba, count);
    }
    return KX_SetRange(device, lba, count);
}

void KX_BitmapResumeCaller(KX_IOC* ioc)
{
    ioc->WorkLba = ioc->SavedWorkLba;
    ioc->SectorCount = ioc->SavedCount;
    KX_ResumeTaskCaller(ioc);
}

// A bitmap that cannot be trusted tells nothing about which regions are consistent: every
// region is taken as dirty, so that the next check covers them all. Nothing past the last
// region is set, so that the image written next is one this device reads back as its own.
void KX_MarkEveryRegionDirty(KX_CORE_LOGICAL_DEVICE* device)
{
    std::memset(device->Bitmap, 0, device->BitmapBytes);
    KX_SetRange(device, 0, device->Capacity);
}

// The image read from disk is this device's only when no bit past its last region is set:
// the writer never sets one, so such a bit means a damaged image or one of another geometry.
bool KX_ImageFitsDevice(const KX_CORE_LOGICAL_DEVICE* device)
{
    const uint64_t d = device->BitmapRegionSectors;
    const uint64_t regions = (device->Capacity + d - 1) / d;
    for (uint64_t bit = regions; bit < KX_BitCount(device); ++bit) {
        if ((device->Bitmap[bit / 8] & (1u << (bit % 8))) != 0) {
            return false;
        }
    }
    return true;
}

// A read of the bitmap that could not be made at all counts as a failed one.
void KX_BitmapReadNotMade(uint32_t flags, KX_CORE_LOGICAL_DEVICE* device)
{
    if ((flags & KX_IOC_FLAG_READ) != 0 && KX_HasBitmap(device)) {
        KX_MarkEveryRegionDirty(device);
    }
}

// Image numbers wrap; 0 stands for none.
bool KX_ImageNewer(uint32_t image, uint32_t than)
{
    return static_cast<int32_t>(image - than) > 0;
}

uint32_t KX_NextBitmapImage(KX_CORE_LOGICAL_DEVICE* device)
{
    device->BitmapImagesCopied += 1;
    if (device->BitmapImagesCopied == 0) {
        device->BitmapImagesCopied = 1;
    }
    return device->BitmapImagesCopied;
}

// A write that did not reach the disk leaves the image there short of the bits it carried,
// until a later image is written.
void KX_BitmapImageLost(KX_CORE_LOGICAL_DEVICE* device, uint32_t image, uint32_t status)
{
    KX_Trace("KX_SetLogicalBitmap: Logical Device %d bitmap write failed, status %d\n",
             device->Id.DeviceHandle.Internal, status);
    if (device->BitmapImageFailed == 0 || KX_ImageNewer(image, device->BitmapImageFailed)) {
        device->BitmapImageFailed = image;
    }
}

void KX_BitmapImageStored(KX_CORE_LOGICAL_DEVICE* device, uint32_t image)
{
    if (device->BitmapImageWritten == 0 || KX_ImageNewer(image, device->BitmapImageWritten)) {
        device->BitmapImageWritten = image;
    }
}

void KX_BitmapWriteDoneGetIoc(KX_IOC* ioc);
void KX_BitmapReadDoneGetIoc(KX_IOC* ioc);
void KX_BitmapIoDoneGetBuffers(KX_IOC* child);
void KX_BitmapIoDone(KX_IOC* child);

// Both machines: one child with enough pool buffers for the whole bitmap, direct I/O to the
// bitmap area of the first element.
void KX_BitmapIoStart(KX_IOC* ioc, KX_IOC_CALLBACK granted)
{
    ioc->ReturnState = ioc->State;
    ioc->pSavedCallback = ioc->Callback;
    ioc->State = KX_BITMAP_STATE_GET_IOC;
    ioc->Callback = granted;
    KX_AllocIocs(ioc, &ioc->pChildSlot, 1);
}

void KX_BitmapIoAimChild(KX_IOC* ioc, uint32_t flags)
{
    KX_IOC* child = ioc->pChildSlot;
    ioc->pChildSlot = nullptr;
    KX_CORE_LOGICAL_DEVICE* device = KX_BitmapDevice(ioc);
    if (!KX_HasBitmap(device) || KX_BitmapSectors(device) == 0) {
        KX_FreeIoc(child);
        KX_BitmapResumeCaller(ioc);
        return;
    }
    const uint32_t perBuffer = KX_DATA_BUFFER_SIZE / KX_SectorBytesOf(device);
    const uint32_t buffers = (KX_BitmapSectors(device) + perBuffer - 1) / perBuffer;
    if (buffers > KX_SG_CHUNK_ENTRIES) {
        // The largest bitmap (0xE0002 bytes) does not fit one chunk of buffers; such a device
        // keeps its bitmap in memory only.
        KX_BitmapReadNotMade(flags, device);
        KX_FreeIoc(child);
        ioc->Status = KX_STATUS_TRANSFER_TOO_LARGE;
        KX_BitmapResumeCaller(ioc);
        return;
    }
    KX_AimChildAt(child, ioc, device->Id.DeviceHandle, device);
    child->Flags = flags | (device->SectorIs4K != 0 ? KX_IOC_FLAG_4K : 0);
    child->Flags3 = (ioc->Flags3 & ~KX_IOC_FLAG3_MEMBER_MASK) | KX_IOC_FLAG3_OWNS_BUFFERS |
                    KX_IOC_FLAG3_BITMAP_AREA | KX_IOC_FLAG3_CACHED_DEVICE;
    child->WorkLba = 0;
    child->SectorCount = KX_BitmapSectors(device);
    child->Chunk.EntryCount = static_cast<uint8_t>(buffers);
    child->Chunk.pNext = nullptr;
    child->pCurrentChunk = &child->Chunk;
    child->ChunkIndex = 0;
    child->ChunkOffset = 0;
    child->State = KX_BITMAP_STATE_GET_BUFFERS;
    child->Callback = KX_BitmapIoDoneGetBuffers;
    KX_GetDataMemoryBlocking(child, &child->Chunk, buffers, 0, nullptr);
}

void KX_BitmapWriteDoneGetIoc(KX_IOC* ioc)
{
    KX_BitmapIoAimChild(ioc, KX_IOC_FLAG_WRITE);
}

void KX_BitmapReadDoneGetIoc(KX_IOC* ioc)
{
    KX_BitmapIoAimChild(ioc, KX_IOC_FLAG_READ);
}

// Copies between the bitmap and the child's buffers, buffer by buffer; the bytes copied.
uint32_t KX_BitmapCopy(KX_IOC* child, KX_CORE_LOGICAL_DEVICE* device, bool toBuffers)
{
    uint32_t done = 0;
    for (uint32_t n = 0; n < KX_ChunkEntries(&child->Chunk) && done < device->BitmapBytes; ++n) {
        const uint32_t length = device->BitmapBytes - done < child->Chunk.Entry[n].Length
                                    ? device->BitmapBytes - done
                                    : child->Chunk.Entry[n].Length;
        void* buffer = reinterpret_cast<void*>(child->Chunk.Entry[n].Address);
        if (toBuffers) {
            KX_OsServices->CopyMemory(buffer, device->Bitmap + done, child->Chunk.MemoryId,
                                      KX_OsServices->GlobalMemoryId, length);
        } else {
            KX_OsServices->CopyMemory(device->Bitmap + done, buffer, KX_OsServices->GlobalMemoryId,
                                      child->Chunk.MemoryId, length);
        }
        done += length;
    }
    return done;
}

void KX_BitmapIoDoneGetBuffers(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    if (child->Status != KX_STATUS_SUCCESS) {
        KX_BitmapReadNotMade(child->Flags, child->pLogicalDevice);
        if ((child->Flags & KX_IOC_FLAG_WRITE) != 0) {
            KX_BitmapImageLost(child->pLogicalDevice, KX_NextBitmapImage(child->pLogicalDevice),
                               child->Status);
        }
        KX_FreeIoc(child);
        KX_BitmapResumeCaller(ioc);
        return;
    }
    if ((child->Flags & KX_IOC_FLAG_WRITE) != 0) {
        // The fast path sets bits from other processors meanwhile, under the device's flag.
        KX_NVMeLockMarks(child->pLogicalDevice);
        KX_BitmapCopy(child, child->pLogicalDevice, true);
        child->BitmapImage = KX_NextBitmapImage(child->pLogicalDevice);
        KX_NVMeUnlockMarks(child->pLogicalDevice);
    }
    child->State = KX_BITMAP_STATE_IO;
    child->Callback = KX_BitmapIoDone;
    KX_StartDirectIo(child);
}

void KX_BitmapIoDone(KX_IOC* child)
{
    KX_IOC* ioc = child->pParent;
    KX_CORE_LOGICAL_DEVICE* device = child->pLogicalDevice;
    if ((child->Flags & KX_IOC_FLAG_READ) != 0 && KX_HasBitmap(device)) {
        const bool whole = child->Status == KX_STATUS_SUCCESS &&
                           KX_BitmapCopy(child, device, false) == device->BitmapBytes;
        if (!whole || !KX_ImageFitsDevice(device)) {
            KX_Trace("KX_ReadLogicalBitmap: Logical Device %d bitmap not usable, status %d\n",
                     device->Id.DeviceHandle.Internal, child->Status);
            KX_MarkEveryRegionDirty(device);
        }
    }
    if ((child->Flags & KX_IOC_FLAG_WRITE) != 0 && device != nullptr) {
        if (child->Status == KX_STATUS_SUCCESS) {
            KX_BitmapImageStored(device, child->BitmapImage);
        } else {
            KX_BitmapImageLost(device, child->BitmapImage, child->Status);
        }
    }
    KX_FreeIocBuffers(child);
    KX_FreeIoc(child);
    KX_BitmapResumeCaller(ioc);
}

} // namespace

// True while the disk may lack bits that memory holds: then every set or clear writes the
// image, changed or not.
bool KX_BitmapImageBehind(const KX_CORE_LOGICAL_DEVICE* device)
{
    return device->BitmapImageFailed != 0 &&
           (device->BitmapImageWritten == 0 ||
            KX_ImageNewer(device->BitmapImageFailed, device->BitmapImageWritten));
}

void KX_BitmapSetRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    KX_SetRange(device, lba, sectors);
}

void KX_BitmapClearRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    KX_ClearRange(device, lba, sectors);
}

uint32_t KX_BitmapTestRange(KX_IOC* ioc)
{
    const KX_CORE_LOGICAL_DEVICE* device = KX_BitmapDevice(ioc);
    if (!KX_HasBitmap(device) || ioc->WorkLba >= device->Capacity) {
        return 0;
    }
    const uint64_t left = device->Capacity - ioc->WorkLba;
    const uint64_t count = ioc->SectorCount == KX_IOC_WHOLE_DEVICE || ioc->SectorCount > left
                               ? left
                               : ioc->SectorCount;
    if (count == 0) {
        return 0;
    }
    const uint64_t d = device->BitmapRegionSectors;
    const uint64_t bits = KX_BitCount(device);
    for (uint64_t bit = ioc->WorkLba / d; bit <= (ioc->WorkLba + count - 1) / d && bit < bits;
         ++bit) {
        if ((device->Bitmap[bit / 8] & (1u << (bit % 8))) != 0) {
            return 1;
        }
    }
    return 0;
}

namespace {

// The bits of [lba, lba + sectors), cut at Capacity, as the fast path reads and sets them on
// many processors at once; the range past the last bit of a short bitmap has none.
template <typename Visit>
bool KX_VisitBits(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors, Visit visit)
{
    const uint64_t capacity = device->Capacity;
    if (!KX_HasBitmap(device) || lba >= capacity || sectors == 0) {
        return true;
    }
    const uint64_t end = sectors > capacity - lba ? capacity : lba + sectors;
    const uint64_t d = device->BitmapRegionSectors;
    const uint64_t bits = KX_BitCount(device);
    for (uint64_t bit = lba / d; bit <= (end - 1) / d && bit < bits; ++bit) {
        if (!visit(std::atomic_ref<uint8_t>(device->Bitmap[bit / 8]),
                   static_cast<uint8_t>(1u << (bit % 8)))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool KX_BitmapRangeSet(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    return KX_VisitBits(device, lba, sectors, [](std::atomic_ref<uint8_t> byte, uint8_t mask) {
        return (byte.load(std::memory_order_acquire) & mask) != 0;
    });
}

bool KX_MirrorReadsCheckedCopy(const KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    // A read piece lies inside one region (regions are whole rows), so all set is any set.
    return device->TaskKind == KX_TASK_CHECK_BITMAP && device->Bitmap != nullptr &&
           KX_BitmapRangeSet(device, lba, sectors);
}

void KX_BitmapMarkRange(KX_CORE_LOGICAL_DEVICE* device, uint64_t lba, uint64_t sectors)
{
    KX_VisitBits(device, lba, sectors, [](std::atomic_ref<uint8_t> byte, uint8_t mask) {
        byte.fetch_or(mask, std::memory_order_release);
        return true;
    });
}

namespace {

// A clear takes away the marks that writes in flight rely on: the fast path's writes are
// drained before any clear, and a clear that finds one in flight is not made.
bool KX_ClearWithFastWritesInFlight(const KX_IOC* ioc, const KX_CORE_LOGICAL_DEVICE* device)
{
    return (ioc->Flags3 & KX_IOC_FLAG3_CLEAR_BITMAP) != 0 &&
           KX_NVMeFastIosInFlight(device->Id.DeviceHandle.Internal) != 0;
}

} // namespace

void KX_SetLogicalBitmap(KX_IOC* ioc)
{
    KX_CORE_LOGICAL_DEVICE* device = KX_BitmapDevice(ioc);
    // Nothing to keep, or nothing changed and the image on disk already says the same.
    const bool kept = KX_HasBitmap(device) && !KX_ClearWithFastWritesInFlight(ioc, device);
    const bool changed = kept && KX_ApplyChange(ioc, device);
    if (!kept || (!changed && !KX_BitmapImageBehind(device))) {
        ioc->WorkLba = ioc->SavedWorkLba;
        ioc->SectorCount = ioc->SavedCount;
        KX_ScheduleCallback(ioc);
        return;
    }
    KX_BitmapIoStart(ioc, KX_BitmapWriteDoneGetIoc);
}

void KX_WriteLogicalBitmap(KX_IOC* ioc)
{
    ioc->SavedWorkLba = ioc->WorkLba;
    ioc->SavedCount = ioc->SectorCount;
    KX_BitmapIoStart(ioc, KX_BitmapWriteDoneGetIoc);
}

void KX_ReadLogicalBitmap(KX_IOC* ioc)
{
    ioc->SavedWorkLba = ioc->WorkLba;
    ioc->SavedCount = ioc->SectorCount;
    KX_BitmapIoStart(ioc, KX_BitmapReadDoneGetIoc);
}

void KX_SetupLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device, uint64_t capacity)
{
    if (device->Bitmap != nullptr) {
        KX_Trace("KX_SetupLogicalBitmap: Logical Device %d Free old bitmap 0x%x\n",
                 device->Id.DeviceHandle.Internal, device->Bitmap);
        KX_FreeLogicalBitmap(device);
    }
    const uint32_t size = KX_BitmapSize(capacity, device->SectorIs4K);
    device->Bitmap = static_cast<uint8_t*>(KX_MALLOC(size));
    device->BitmapRegionSectors = KX_BitmapRegionSectors(device);
    device->BitmapBytes = size;
    if (device->Bitmap != nullptr) {
        std::memset(device->Bitmap, 0, size);
        device->Options |= KX_OPTION_BITMAP_VALID;
    } else {
        device->Options &= ~KX_OPTION_BITMAP_VALID;
    }
}

// How many links of the device table (devices, their partners, copy partners and held devices)
// name `bitmap`, leaving `except` out.
static uint32_t KX_BitmapReferences(const uint8_t* bitmap, const KX_CORE_LOGICAL_DEVICE* except)
{
    uint32_t references = 0;
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[h];
        if (other == nullptr) {
            continue;
        }
        const KX_CORE_LOGICAL_DEVICE* links[] = {other, other->Partner, other->CopyPartner,
                                                 other->HeldDevice};
        for (const KX_CORE_LOGICAL_DEVICE* link : links) {
            references += link != nullptr && link != except && link->Bitmap == bitmap ? 1 : 0;
        }
    }
    return references;
}

void KX_ReleaseLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device)
{
    uint8_t* bitmap = device->Bitmap;
    if (bitmap == nullptr) {
        return;
    }
    if (KX_BitmapReferences(bitmap, device) == 0) {
        KX_FREE(bitmap);
    }
    device->Bitmap = nullptr;
    device->BitmapRegionSectors = 0;
    device->BitmapBytes = 0;
    device->Options &= ~KX_OPTION_BITMAP_VALID;
}

void KX_FreeLogicalBitmap(KX_CORE_LOGICAL_DEVICE* device)
{
    uint8_t* bitmap = device != nullptr ? device->Bitmap : nullptr;
    if (bitmap == nullptr) {
        return;
    }
    const uint32_t references = KX_BitmapReferences(bitmap, nullptr);
    const uint32_t handle = device->Id.DeviceHandle.Internal;
    auto clear = [](KX_CORE_LOGICAL_DEVICE* d) {
        d->Options &= ~KX_OPTION_BITMAP_VALID;
        d->Bitmap = nullptr;
        d->BitmapRegionSectors = 0;
        d->BitmapBytes = 0;
    };
    if (references <= 1) {
        KX_Trace("KX_FreeLogicalBitmap: Logical Device %d Free old bitmap 0x%x\n", handle, bitmap);
        KX_FREE(bitmap);
        clear(device);
        return;
    }
    // Devices of a pair share one bitmap: freed once, and no reference outlives it.
    KX_Trace("KX_FreeLogicalDeviceBitmapInstance: Logical Device %d FREE old bitmap 0x%x\n", handle,
             bitmap);
    KX_FREE(bitmap);
    clear(device);
    for (uint32_t h = 1; h < KX_LOGICAL_DEVICE_SLOTS; ++h) {
        KX_CORE_LOGICAL_DEVICE* other = KX_LogicalDevices[h];
        if (other == nullptr) {
            continue;
        }
        KX_CORE_LOGICAL_DEVICE* links[] = {other, other->Partner, other->CopyPartner,
                                           other->HeldDevice};
        for (KX_CORE_LOGICAL_DEVICE* link : links) {
            if (link != nullptr && link->Bitmap == bitmap) {
                KX_Trace("KX_FreeLogicalDeviceBitmapInstance: Logical Device %d CLEAR old "
                         "bitmap 0x%x\n",
                         link->Id.DeviceHandle.Internal, bitmap);
                clear(link);
            }
        }
    }
}
