// The persistent log area (LOGGING region): its header places the I/O log (A), the task-log
// stack (B) and the third log region (C). A kept header is reused when it is sound; else
// the area is laid out afresh.
#include <cstring>

#include "kx_event_log.h"
#include "kx_init.h"
#include "kx_init_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_tunables.h"

KX_LOG_AREA_HEADER KX_LogAreaHeader;

namespace {

constexpr uint32_t kTaskLogsPerStep = 36;
constexpr uint32_t kRegionCPerStep = 128;
constexpr uint32_t kStepBytes = 8192;
constexpr uint32_t kReserveBehindA = 12 * 1024;

uint64_t RoundUpPage(uint64_t bytes)
{
    return (bytes + KX_LOG_AREA_PAGE - 1) / KX_LOG_AREA_PAGE * KX_LOG_AREA_PAGE;
}

void SetDescriptor(KX_LOG_REGION_DESCRIPTOR* d, uint32_t offset, uint32_t count, uint32_t entrySize,
                   uint32_t magic)
{
    d->Offset = offset;
    d->Address = 0;
    d->Bytes = count * entrySize;
    d->Count = count;
    d->EntrySize = entrySize;
    d->Magic = magic;
    d->Version = KX_LOG_REGION_DESCRIPTOR_VERSION;
}

// A kept descriptor is used only when it describes whole entries of its own size that lie
// inside the area and past the header: a damaged one would send its owner outside it.
bool DescriptorSound(const KX_LOG_REGION_DESCRIPTOR& d, uint32_t entrySize, uint32_t magic,
                     uint32_t areaBytes)
{
    return d.Magic == magic && d.Count != 0 && d.EntrySize == entrySize &&
           uint64_t(d.Count) * entrySize <= d.Bytes && d.Offset >= sizeof(KX_LOG_AREA_HEADER) &&
           uint64_t(d.Offset) + d.Bytes <= areaBytes;
}

bool Overlap(const KX_LOG_REGION_DESCRIPTOR& x, const KX_LOG_REGION_DESCRIPTOR& y)
{
    return uint64_t(x.Offset) < uint64_t(y.Offset) + y.Bytes &&
           uint64_t(y.Offset) < uint64_t(x.Offset) + x.Bytes;
}

// Fresh layout for an area of `areaBytes` and `iocs` blocks. False when the smallest
// layout does not fit.
bool LayOut(KX_LOG_AREA_HEADER* h, uint32_t areaBytes, uint32_t iocs)
{
    std::memset(h, 0, sizeof(*h));
    h->Magic = KX_LOG_AREA_MAGIC;
    h->Version = KX_LOG_AREA_VERSION;

    // A: at least one entry per block, in whole pages.
    const uint64_t aPages = uint64_t(iocs) * KX_IO_LOG_ENTRY_SIZE / KX_LOG_AREA_PAGE + 1;
    const uint64_t aCount = aPages * KX_LOG_AREA_PAGE / KX_IO_LOG_ENTRY_SIZE;
    const uint64_t a = RoundUpPage(aCount * KX_IO_LOG_ENTRY_SIZE);
    const uint64_t o = a + kReserveBehindA;
    uint64_t steps = 1;
    if (o < areaBytes) {
        steps = (areaBytes - o) / kStepBytes + 1;
    }
    // B in whole pages; at least one page of task logs, so that a small area still has a
    // task-log stack.
    uint64_t bCount = (steps * kTaskLogsPerStep * KX_TASK_LOG_ENTRY_SIZE) / KX_LOG_AREA_PAGE *
                      KX_LOG_AREA_PAGE / KX_TASK_LOG_ENTRY_SIZE;
    if (bCount == 0) {
        bCount = KX_LOG_AREA_PAGE / KX_TASK_LOG_ENTRY_SIZE;
    }
    const uint64_t cCount = steps * kRegionCPerStep;
    const uint64_t bOffset = KX_LOG_AREA_PAGE + a;
    const uint64_t cOffset = bOffset + RoundUpPage(bCount * KX_TASK_LOG_ENTRY_SIZE);
    const uint64_t end = cOffset + cCount * KX_REGION_C_ENTRY_SIZE;
    if (end > areaBytes) {
        return false;
    }
    SetDescriptor(&h->IoLog, KX_LOG_AREA_PAGE, uint32_t(aCount), KX_IO_LOG_ENTRY_SIZE,
                  KX_IO_LOG_MAGIC);
    SetDescriptor(&h->TaskLog, uint32_t(bOffset), uint32_t(bCount), KX_TASK_LOG_ENTRY_SIZE,
                  KX_TASK_LOG_MAGIC);
    SetDescriptor(&h->RegionC, uint32_t(cOffset), uint32_t(cCount), KX_REGION_C_ENTRY_SIZE,
                  KX_REGION_C_MAGIC);
    return true;
}

template <typename T>
T** AllocStack(const KX_LOG_REGION_DESCRIPTOR& d)
{
    return static_cast<T**>(KX_MALLOC(d.Count * uint32_t(sizeof(void*))));
}

} // namespace

uint32_t KX_InitIoLogArea(void)
{
    const KX_MEMORY_REGION& r = KX_MemoryRegion[KX_MEMCID_LOGGING];
    KX_LOG_AREA_HEADER& h = KX_LogAreaHeader;
    void* area = reinterpret_cast<void*>(r.Address);

    KX_DoLogIos = 1;
    KX_Trace("I/O Logging is ON\n");
    KX_OsServices->CopyMemory(&h, area, KX_OsServices->GlobalMemoryId, r.MemoryId, sizeof(h));

    // A and B must both be sound to keep the area; C is optional and ignored when it is not.
    bool keep = r.Size >= sizeof(h) && h.Magic == KX_LOG_AREA_MAGIC &&
                DescriptorSound(h.IoLog, KX_IO_LOG_ENTRY_SIZE, KX_IO_LOG_MAGIC, r.Size) &&
                DescriptorSound(h.TaskLog, KX_TASK_LOG_ENTRY_SIZE, KX_TASK_LOG_MAGIC, r.Size) &&
                !Overlap(h.IoLog, h.TaskLog);
    bool useC = keep &&
                DescriptorSound(h.RegionC, KX_REGION_C_ENTRY_SIZE, KX_REGION_C_MAGIC, r.Size) &&
                !Overlap(h.RegionC, h.IoLog) && !Overlap(h.RegionC, h.TaskLog);
    if (!keep) {
        if (!LayOut(&h, r.Size, KX_IocTotal)) {
            return KX_INIT_ERROR_LOG_AREA;
        }
        KX_OsServices->ZeroMemory(area, r.MemoryId, r.Size);
        useC = true;
    }
    h.IoLog.Address = r.Address + h.IoLog.Offset;
    h.TaskLog.Address = r.Address + h.TaskLog.Offset;
    if (useC) {
        h.RegionC.Address = r.Address + h.RegionC.Offset;
    }
    KX_OsServices->CopyMemory(area, &h, r.MemoryId, KX_OsServices->GlobalMemoryId, sizeof(h));

    KX_IoLogStack = AllocStack<KX_IO_LOG_ENTRY>(h.IoLog);
    KX_TaskLogStackPtr = AllocStack<KX_TASK_LOG>(h.TaskLog);
    KX_RegionCStack = useC ? AllocStack<void>(h.RegionC) : nullptr;
    if (KX_IoLogStack == nullptr || KX_TaskLogStackPtr == nullptr ||
        (useC && KX_RegionCStack == nullptr)) {
        return KX_INIT_ERROR_LOG_AREA;
    }
    KX_InitIoLogStack(&h.IoLog);
    KX_InitTaskLogStack(&h.TaskLog);
    if (useC) {
        KX_InitRegionCStack(&h.RegionC);
    }
    return 0;
}
