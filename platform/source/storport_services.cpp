// The Storport services the miniport calls: initialisation, notifications, extended
// functions (pool, contiguous memory, lists, processors and NUMA, messages, performance
// options), bus data, device base, uncached extension, physical addresses, pausing, queue
// depth, registry, error log, time, stall and debug print.
#include <cstdio>
#include <cstdlib>

#include "platform_internal.h"

using platform::Adapter;
using platform::Platform;
using platform::PortHooks;
using platform::SpinLock;

namespace {

// Where an adapter's notifications go: its own hooks (the dump stack's), else the port's.
PortHooks* HooksOf(Platform& p, Adapter* a) {
  // A null adapter gives null hooks, so the callers' single test of the hooks also covers the
  // adapter and they may dereference it inside that branch.
  if (a == nullptr) return nullptr;
  return a->hooks != nullptr ? a->hooks : p.hooks();
}

// Returns a reference, so the services below use it without a test. StorPortInitialize asks
// Platform::Current() instead, because it can report a missing platform as a status.
Platform& P() { return platform::CurrentOrStop("Storport"); }

// Looks the adapter up by its device extension and records a fault naming the service when there
// is none. It still returns null then, so each caller must handle null itself.
Adapter* AdapterOrFault(Platform& p, PVOID extension, const char* what) {
  Adapter* a = p.AdapterOf(extension);
  if (a == nullptr) p.impl().AddFault(std::string(what) + " with an unknown device extension");
  return a;
}

// Marks a lock handle whose acquire was recursive and took nothing.
constexpr ULONG kRecursiveHandle = 0x52435253;

// Splits the first word of a list head: bits 0 to 47 hold the entry address and bits 48 to 63 the
// sequence, which therefore wraps after 65536 changes.
constexpr uint64_t kSeqShift = 48;
constexpr uint64_t kPointerMask = (1ull << kSeqShift) - 1;

// A list head is two words changed together by one 16-byte compare-and-swap: the first entry
// (48 bits) with an update sequence against ABA, and the depth. A push or pop is then a single
// atomic operation on the head, and the depth never disagrees with the entries.
struct ListWords {
  // Must be taken apart with kPointerMask before use as a pointer; the raw value is an address
  // only while the sequence is 0.
  uint64_t first_and_sequence;
  uint64_t depth;
};

// Puts the first word in the low half and the depth in the high half. This must match the order of
// Alignment and Region in the list header as memory holds them, since ExchangeList compares the
// header as one 128-bit number.
unsigned __int128 Pack(ListWords w) {
  return static_cast<unsigned __int128>(w.first_and_sequence) |
         (static_cast<unsigned __int128>(w.depth) << 64);
}

// A starting guess only: the exchange below fails and reloads both words if they were torn.
ListWords LoadList(PSLIST_HEADER head) {
  // Acquire order makes the contents of the entry, written before it was pushed, visible to a pop
  // that follows the pointer. The depth needs no order of its own, because the exchange compares
  // it as well.
  return {__atomic_load_n(&head->Alignment, __ATOMIC_ACQUIRE),
          __atomic_load_n(&head->Region, __ATOMIC_RELAXED)};
}

// On failure `old` holds the words the head held.
bool ExchangeList(PSLIST_HEADER head, ListWords* old, ListWords next) {
  // The 16-byte exchange needs a 16-byte aligned operand, so callers must have passed the head
  // through ListHeadValid first.
  auto* words = reinterpret_cast<unsigned __int128*>(head);
  const unsigned __int128 expected = Pack(*old);
  // The builtin is a full barrier and returns what memory held before. Equality with the expected
  // value therefore means that the new words were stored, and any other value is the fresh state
  // to retry from.
  const unsigned __int128 seen = __sync_val_compare_and_swap(words, expected, Pack(next));
  if (seen == expected) return true;
  *old = {static_cast<uint64_t>(seen), static_cast<uint64_t>(seen >> 64)};
  return false;
}

// Builds the next first word: the new entry with the old sequence plus one. With an entry at
// 0x1000 and an old sequence of 5 the result is 0x0006000000001000. A sequence of 0xFFFF becomes
// 0, as the carry is shifted out of the 64 bits.
uint64_t NextWord(PSLIST_ENTRY first, uint64_t old) {
  return reinterpret_cast<uintptr_t>(first) | (((old >> kSeqShift) + 1) << kSeqShift);
}

// The low four address bits must be clear; ExchangeList relies on that alignment.
bool ListHeadValid(PSLIST_HEADER head) {
  return head != nullptr && (reinterpret_cast<uintptr_t>(head) & 15) == 0;
}
// Besides alignment, the address must fit in 48 bits. Higher bits would run into the sequence in
// NextWord, and the entry read back through the mask would be a different address.
bool ListEntryValid(PSLIST_ENTRY entry) {
  uintptr_t v = reinterpret_cast<uintptr_t>(entry);
  return entry != nullptr && (v & 15) == 0 && (v & ~kPointerMask) == 0;
}

// Charges the size against the pool limit before allocating, so that two callers cannot both pass
// the test on the same remaining room. The lock is dropped for the allocation itself, and a failed
// allocation gives the charge back.
ULONG Pool(Platform& p, SIZE_T bytes, PVOID* buffer) {
  // The output pointer is cleared only after this test, so a request for zero bytes leaves the
  // caller's variable as it was.
  if (buffer == nullptr || bytes == 0) return STOR_STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  auto& impl = p.impl();
  {
    std::lock_guard<std::recursive_mutex> guard(impl.mu);
    // Reaching the limit exactly is allowed: with a limit of 1000 and 900 in use, 100 bytes pass
    // and 101 are refused.
    if (impl.pool_used + bytes > p.options().pool_limit) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    impl.pool_used += bytes;
  }
  *buffer = impl.AllocateBlock(bytes, 16, false, "", platform::BlockKind::Pool);
  // Takes back the charge made above; without this, each failed allocation would shrink the pool
  // for good.
  if (*buffer == nullptr) {
    std::lock_guard<std::recursive_mutex> guard(impl.mu);
    impl.pool_used -= bytes;
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  return STOR_STATUS_SUCCESS;
}

// Undoes Pool: takes the block's size off the usage count, then frees the block. A pointer that is
// no pool block is a fault and changes nothing.
ULONG FreePool(Platform& p, PVOID buffer) {
  auto& impl = p.impl();
  uint64_t size = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(impl.mu);
    // The lookup asks for the pool kind, so contiguous, uncached or registry memory passed here is
    // turned away and cannot upset the pool count.
    const platform::Block* block = impl.FindBlock(buffer, platform::BlockKind::Pool);
    if (buffer == nullptr || block == nullptr) {
      impl.AddFault("free of pool memory the pool did not give");
      return STOR_STATUS_INVALID_PARAMETER;
    }
    // The size comes from the block record and not from the caller, which keeps the count equal to
    // what Pool charged. It is read before FreeBlock, while the record still exists.
    size = block->size;
    impl.pool_used -= size;
  }
  impl.FreeBlock(buffer);
  return STOR_STATUS_SUCCESS;
}

// Allocates first and checks the placement afterwards: a block that ends above the highest address
// or crosses the boundary is freed again and the call fails. There is no second try at another
// place.
ULONG Contiguous(Platform& p, SIZE_T bytes, PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS boundary,
                 ULONG node, PVOID* buffer) {
  if (buffer == nullptr || bytes == 0) return STOR_STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  // A node number is checked only when the any-node flag is clear. The node is validated but does
  // not steer the allocation.
  if ((node & MM_ANY_NODE_OK) == 0 && node >= p.options().numa_nodes)
    return STOR_STATUS_INVALID_PARAMETER;
  // Zero is taken as no upper limit, both here and in the check after the allocation.
  uint64_t high = static_cast<uint64_t>(highest.QuadPart);
  // The highest acceptable address says which memory qualifies, as for any contiguous memory.
  bool low = high != 0 && high < sim::PhysicalMemory::kLowLimit;
  // The block is page aligned. The low flag only asks for memory under kLowLimit; a tighter limit
  // is enforced by the comparison with the last byte below.
  void* block = p.impl().AllocateBlock(bytes, 4096, true, "", platform::BlockKind::Contiguous, low);
  if (block == nullptr) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  uint64_t physical = p.machine().memory().PhysicalOf(block);
  // Address of the last byte, not one past it, so a block that ends right at the limit or right
  // before a boundary is accepted.
  uint64_t last = physical + bytes - 1;
  uint64_t multiple = static_cast<uint64_t>(boundary.QuadPart);
  // First and last byte must lie in the same multiple of the boundary. With a boundary of 0x10000,
  // a block of 0x2000 bytes at 0xF000 ends at 0x10FFF: the quotients are 0 and 1, so it crosses. A
  // boundary of zero means no restriction and also avoids the division.
  bool crosses = multiple != 0 && (physical / multiple) != (last / multiple);
  if ((high != 0 && last > high) || crosses) {
    p.impl().FreeBlock(block);
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  *buffer = block;
  return STOR_STATUS_SUCCESS;
}

// Records of the NUMA relationship: one per node, each with one group mask.
ULONG Relationship(Platform& p, PPROCESSOR_NUMBER processor, LOGICAL_PROCESSOR_RELATIONSHIP kind,
                   PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info, PULONG length) {
  if (length == nullptr) return STOR_STATUS_INVALID_PARAMETER;
  // Other relationships are reported as not implemented before the length is touched, so a caller
  // cannot mistake them for a sizing answer.
  if (kind != RelationNumaNode && kind != RelationNumaNodeEx) return STOR_STATUS_NOT_IMPLEMENTED;
  uint32_t nodes = p.options().numa_nodes;
  uint32_t cpus = p.machine().processors();
  uint32_t first = 0, count = nodes;
  if (processor != nullptr) {
    // There is a single processor group, number 0, and the processor must exist in it.
    if (processor->Group != 0 || processor->Number >= cpus) return STOR_STATUS_INVALID_PARAMETER;
    // Narrows the answer to the node of that processor. With 8 processors and 2 nodes, processor 5
    // gives 5 * 2 / 8 = 1. This must stay the same formula as the one that builds the masks.
    first = processor->Number * nodes / cpus;
    count = 1;
  }
  const ULONG record = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
  ULONG needed = record * count;
  // Serves the usual two-step use: a call without a buffer, or with one too small, learns the size
  // needed and writes no records. With two nodes that is two record sizes.
  if (info == nullptr || *length < needed) {
    *length = needed;
    return STOR_STATUS_BUFFER_TOO_SMALL;
  }
  auto* at = reinterpret_cast<uint8_t*>(info);
  // Clears the records so that reserved fields and unused parts of the union do not carry the
  // caller's old bytes.
  std::memset(at, 0, needed);
  for (uint32_t n = first; n < first + count; ++n) {
    // Records are indexed from the first node returned, so a query for the processor of node 1
    // writes its record at offset 0.
    auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(at + (n - first) * record);
    r->Relationship = kind;
    r->Size = record;
    r->NumaNode.NodeNumber = n;
    // Only the extended kind reports a group count. The mask itself is filled in for both kinds.
    r->NumaNode.GroupCount = kind == RelationNumaNodeEx ? 1 : 0;
    KAFFINITY mask = 0;
    for (uint32_t c = 0; c < cpus; ++c) {
      // Processors are spread over nodes in blocks of consecutive numbers: 8 processors on 2 nodes
      // give masks 0x0F and 0xF0. With more nodes than processors some nodes get an empty mask; 2
      // processors on 4 nodes occupy nodes 0 and 2.
      if (c * nodes / cpus == n) mask |= KAFFINITY(1) << c;
    }
    r->NumaNode.GroupMask.Mask = mask;
    r->NumaNode.GroupMask.Group = 0;
  }
  *length = needed;
  return STOR_STATUS_SUCCESS;
}

// Uses the same division as Relationship, so both queries agree on which node a processor belongs
// to. Nodes may differ in size: 6 processors on 4 nodes give 2, 1, 2 and 1.
KAFFINITY NodeMask(Platform& p, uint32_t node) {
  uint32_t nodes = p.options().numa_nodes, cpus = p.machine().processors();
  KAFFINITY mask = 0;
  for (uint32_t c = 0; c < cpus; ++c) {
    if (c * nodes / cpus == node) mask |= KAFFINITY(1) << c;
  }
  return mask;
}

PVOID SrbDataBuffer(PSCSI_REQUEST_BLOCK srb) {
  // The function code tells the two request layouts apart; it can be read through the older type
  // because both keep it at the same offset. The data buffer is at different offsets, so the
  // choice has to come first.
  if (srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK)
    return reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb)->DataBuffer;
  return srb->DataBuffer;
}

// Pauses the adapter (`key` -1) or one of its units for `timeout` seconds, or keeps it paused
// until the later of its deadline and the new one.
void Hold(Platform& p, Adapter* a, int64_t key, ULONG timeout) {
  // Covers the comparison, the replacement of the timer and the new serial as one step. The expiry
  // work takes the same lock, so it sees either the old pause or the new one complete.
  std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
  // Indexing the map creates an entry for a unit that was not paused. Its timer is then 0, which
  // is what marks it as not yet running.
  Adapter::Pause& pause = key < 0 ? a->pause : a->device_pauses[static_cast<uint32_t>(key)];
  platform::Nanoseconds until =
      p.Now() + static_cast<platform::Nanoseconds>(timeout) * 1'000'000'000ull;
  // A shorter pause never cuts a longer one: if the pause runs until second 10, a request ending
  // at 8 changes nothing, and one ending at 12 replaces the timer. A timer of 0 means not paused,
  // and then the old deadline is ignored.
  if (pause.timer != 0 && until <= pause.until) return;
  if (pause.timer != 0) p.impl().CancelTimer(pause.timer);
  pause.until = until;
  // Each pause gets a fresh number from the adapter-wide count, copied into the timer's work.
  // Expiry work left over from an earlier pause finds another number and does nothing.
  uint64_t serial = pause.serial = ++a->pause_serials;
  // The work keeps the platform by reference and the adapter by pointer, so both must outlive the
  // timer. It looks the pause up again by key, because a resume may have erased the map entry that
  // `pause` refers to.
  pause.timer = p.impl().AddTimer(until, [&p, a, key, serial] {
    {
      std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
      Adapter::Pause* due = &a->pause;
      // For an adapter pause the key is -1 and this lookup has no meaning; its result is used only
      // when the key is not negative.
      auto unit = a->device_pauses.find(static_cast<uint32_t>(key));
      if (key >= 0) due = unit == a->device_pauses.end() ? nullptr : &unit->second;
      // A resume (and perhaps a new pause) may have come between the expiry falling due and
      // this work running.
      if (due == nullptr || due->timer == 0 || due->serial != serial) return;
      // Marks the pause as over before the hooks run. A unit's entry is then erased, so the map
      // holds only units that are paused.
      due->timer = 0;
      if (key >= 0) a->device_pauses.erase(unit);
    }
    p.TraceEvent("pause expired adapter " + std::to_string(a->index) +
                 (key < 0 ? std::string() : " key " + std::to_string(key)));
    // Called after the lock scope has ended, so that this function does not hold the platform lock
    // while the port reacts to the change.
    if (PortHooks* h = HooksOf(p, a)) h->QueueStateChanged(*a);
  });
}

// Ends a pause; false when there was none.
bool Release(Platform& p, Adapter::Pause& pause) {
  // The callers hold the platform lock. Setting the timer to 0 matters as well as cancelling it:
  // expiry work already on its way tests the field and stops.
  if (pause.timer == 0) return false;
  p.impl().CancelTimer(pause.timer);
  pause.timer = 0;
  return true;
}

}  // namespace

extern "C" {

ULONG StorPortInitialize(PVOID, PVOID, PHW_INITIALIZATION_DATA data, PVOID hw_context) {
  Platform* p = Platform::Current();
  if (p == nullptr) return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
  // The size must match exactly; a structure of another revision is refused before any of its
  // other fields is read.
  if (data == nullptr || data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    return static_cast<ULONG>(STATUS_REVISION_MISMATCH);
  }
  // These three routines are required. Other callbacks are not checked here.
  if (data->HwFindAdapter == nullptr || data->HwInitialize == nullptr ||
      data->HwStartIo == nullptr) {
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  p->AcceptInitData(*data, hw_context);
  return static_cast<ULONG>(STATUS_SUCCESS);
}

// The arguments after the extension depend on the type. Each case must read them in the caller's
// order and with their promoted types, since nothing checks a mismatch.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID extension, ...) {
  Platform& p = P();
  auto& impl = p.impl();
  NT_VA_LIST args;
  NT_VA_START(args, extension);
  switch (type) {
    case RequestComplete: {
      auto* srb = va_arg(args, PSCSI_REQUEST_BLOCK);
      Adapter* a = AdapterOrFault(p, extension, "RequestComplete");
      // With an unknown extension the fault is recorded, the hooks are null and the completion is
      // dropped.
      if (PortHooks* h = HooksOf(p, a)) h->RequestCompleted(*a, srb);
      break;
    }
    case NextRequest:
    // Accepted without effect and without a fault, so miniports that still announce readiness for
    // more requests can do so.
    case NextLuRequest:
      break;
    case ResetDetected: {
      Adapter* a = AdapterOrFault(p, extension, "ResetDetected");
      p.TraceEvent("reset detected");
      if (PortHooks* h = HooksOf(p, a)) h->ResetDetected(*a);
      break;
    }
    case RequestTimerCall: {
      auto routine = va_arg(args, PHW_TIMER);
      // Both arguments are passed on as given; this case puts no meaning of its own on a zero time
      // or a null routine.
      ULONG microseconds = va_arg(args, ULONG);
      Adapter* a = AdapterOrFault(p, extension, "RequestTimerCall");
      if (a != nullptr) impl.SetMiniportTimer(a, routine, microseconds);
      break;
    }
    case BusChangeDetected: {
      // A UCHAR passed through variable arguments arrives as an int, so it must be read as one and
      // narrowed.
      auto path = static_cast<UCHAR>(va_arg(args, int));
      Adapter* a = AdapterOrFault(p, extension, "BusChangeDetected");
      if (a != nullptr) {
        p.TraceEvent("bus change adapter " + std::to_string(a->index));
        if (PortHooks* h = HooksOf(p, a)) h->BusChanged(*a, path);
      }
      break;
    }
    case EnablePassiveInitialization: {
      auto routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
      auto* result = va_arg(args, PBOOLEAN);
      Adapter* a = AdapterOrFault(p, extension, "EnablePassiveInitialization");
      // The routine is accepted only while the adapter is inside its initialise routine. A later
      // accepted call replaces the earlier routine.
      BOOLEAN ok = a != nullptr && a->in_initialize && routine != nullptr;
      if (ok) a->passive_routine = routine;
      // Only the wrong moment is a fault. A null routine at the right moment just gives FALSE.
      if (a != nullptr && !a->in_initialize)
        impl.AddFault("passive initialisation enabled outside HwInitialize");
      // Written on refusal as well, so the caller's variable always has an answer when it supplied
      // one.
      if (result != nullptr) *result = ok;
      break;
    }
    case InitializeDpc: {
      auto* dpc = va_arg(args, PSTOR_DPC);
      auto routine = va_arg(args, PHW_DPC_ROUTINE);
      if (dpc == nullptr) {
        impl.AddFault("InitializeDpc without a DPC");
        break;
      }
      // Wipes whatever the object held, so it must not be set up again while it is queued or its
      // lock is held.
      std::memset(dpc, 0, sizeof(*dpc));
      dpc->Routine = routine;
      dpc->DeviceExtension = extension;
      {
        // DPC objects live in the extension or in pool; the trace names them by the order in
        // which they were set up, which addresses would not keep from run to run.
        std::lock_guard<std::recursive_mutex> guard(impl.mu);
        dpc->Reserved = ++impl.dpc_serials;
      }
      break;
    }
    case IssueDpc: {
      auto* dpc = va_arg(args, PSTOR_DPC);
      PVOID arg1 = va_arg(args, PVOID);
      PVOID arg2 = va_arg(args, PVOID);
      auto* result = va_arg(args, PBOOLEAN);
      // The DPC is passed on as it came, and the outcome goes back through the optional result
      // pointer.
      BOOLEAN issued = impl.IssueDpc(dpc, arg1, arg2);
      if (result != nullptr) *result = issued;
      break;
    }
    case AcquireSpinLock: {
      auto lock = static_cast<STOR_SPINLOCK>(va_arg(args, int));
      PVOID context = va_arg(args, PVOID);
      auto* handle = va_arg(args, PSTOR_LOCK_HANDLE);
      Adapter* a = AdapterOrFault(p, extension, "AcquireSpinLock");
      // On this path the handle is not written at all.
      if (a == nullptr || handle == nullptr) break;
      // Leaves the lock pointer null until a lock is really taken. ReleaseSpinLock depends on this
      // to tell a held handle from an empty one.
      std::memset(handle, 0, sizeof(*handle));
      handle->Lock = lock;
      KIRQL old = 0;
      // A lock the caller holds already (the port's own, taken for the routine that runs, or
      // the miniport's) deadlocks on Windows. Here it is a fault, and the handle holds nothing,
      // so that its release leaves the outer holder's lock alone.
      SpinLock* port_lock = lock == InterruptLock ? &a->interrupt_lock
                            : lock == StartIoLock ? &a->StartIoSerialisation()
                                                  : nullptr;
      // The two port locks are tested through their lock object, a DPC lock through its DPC, which
      // comes in as the context. A DPC lock without context counts as not recursive and ends up in
      // the unsupported branch below.
      bool recursive = port_lock != nullptr ? impl.HeldByCaller(*port_lock)
                       : lock == DpcLock && context != nullptr
                           ? impl.DpcLockHeldByCaller(static_cast<PSTOR_DPC>(context))
                           : false;
      if (recursive) {
        impl.AddFault("recursive acquire of " +
                      (port_lock != nullptr ? port_lock->name : std::string("a DPC lock")) +
                      " (the caller holds it already; this deadlocks on Windows)");
        // The marker is set while the lock pointer is still null; the release checks for both, and
        // lets such a handle pass without a second fault.
        handle->Reserved = kRecursiveHandle;
        break;
      }
      if (lock == InterruptLock) {
        impl.Acquire(a->interrupt_lock, DEVICE_LEVEL, &old);
        handle->Context.LockPointer = &a->interrupt_lock;
      } else if (lock == StartIoLock) {
        // Lock and level are both asked of the adapter, so they suit each other. The same lock
        // goes into the handle for the release to find.
        impl.Acquire(a->StartIoSerialisation(), a->StartIoLevel(), &old);
        handle->Context.LockPointer = &a->StartIoSerialisation();
      } else if (lock == DpcLock && context != nullptr) {
        // For a DPC lock the handle keeps the DPC and not a lock object, so the release must look
        // at the lock kind before it casts the pointer.
        impl.AcquireDpcLock(static_cast<PSTOR_DPC>(context), &old);
        handle->Context.LockPointer = context;
      } else {
        // The handle stays empty and unmarked, so a release of it is reported as a second fault.
        impl.AddFault("AcquireSpinLock of an unsupported lock " + std::to_string(lock));
        break;
      }
      // The level from before the acquire travels in the handle; the release passes it back to be
      // restored.
      handle->Context.OldIrql = old;
      break;
    }
    case ReleaseSpinLock: {
      auto* handle = va_arg(args, PSTOR_LOCK_HANDLE);
      if (handle != nullptr && handle->Reserved == kRecursiveHandle &&
          handle->Context.LockPointer == nullptr) {
        handle->Reserved = 0;  // the acquire took nothing (reported there)
        break;
      }
      if (handle == nullptr || handle->Context.LockPointer == nullptr) {
        impl.AddFault("ReleaseSpinLock of a handle that holds no lock");
        break;
      }
      void* lock = handle->Context.LockPointer;
      // Cleared before the lock is released, so a second release of the same handle is reported
      // and does not release a lock somebody else has taken since.
      handle->Context.LockPointer = nullptr;
      // The kind stored at acquire time decides the type behind the pointer: a DPC here, a
      // SpinLock otherwise.
      if (handle->Lock == DpcLock) {
        impl.ReleaseDpcLock(static_cast<PSTOR_DPC>(lock), handle->Context.OldIrql);
      } else {
        impl.Release(*static_cast<platform::SpinLock*>(lock), handle->Context.OldIrql);
      }
      break;
    }
    default:
      impl.AddFault("unsupported notification " + std::to_string(type));
      break;
  }
  NT_VA_END(args);
}

ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE code, PVOID extension, ...) {
  Platform& p = P();
  auto& impl = p.impl();
  NT_VA_LIST args;
  NT_VA_START(args, extension);
  // Stays in force for any code without a case below, so an unsupported function is answered as
  // not implemented and not as a fault.
  ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
  switch (code) {
    case ExtFunctionAllocatePool: {
      SIZE_T bytes = va_arg(args, SIZE_T);
      (void)va_arg(args, ULONG);  // tag
      auto** buffer = va_arg(args, PVOID*);
      status = Pool(p, bytes, buffer);
      break;
    }
    case ExtFunctionFreePool:
      status = FreePool(p, va_arg(args, PVOID));
      break;
    case ExtFunctionAllocateContiguousMemorySpecifyCacheNode: {
      SIZE_T bytes = va_arg(args, SIZE_T);
      (void)va_arg(args, PHYSICAL_ADDRESS);  // lowest: every address of the map qualifies
      PHYSICAL_ADDRESS highest = va_arg(args, PHYSICAL_ADDRESS);
      PHYSICAL_ADDRESS boundary = va_arg(args, PHYSICAL_ADDRESS);
      (void)va_arg(args, int);  // caching type
      ULONG node = va_arg(args, ULONG);
      auto** buffer = va_arg(args, PVOID*);
      status = Contiguous(p, bytes, highest, boundary, node, buffer);
      break;
    }
    case ExtFunctionFreeContiguousMemorySpecifyCache: {
      PVOID base = va_arg(args, PVOID);
      SIZE_T bytes = va_arg(args, SIZE_T);
      // The kind is part of the lookup, so pool or uncached memory cannot be freed through this
      // function.
      const platform::Block* block = impl.FindBlock(base, platform::BlockKind::Contiguous);
      if (base == nullptr || block == nullptr) {
        impl.AddFault("free of contiguous memory that was not given");
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      // A wrong size is only reported. The whole block is freed all the same, and the caller sees
      // success.
      if (block->size != bytes) {
        impl.AddFault("free of " + std::to_string(bytes) + " bytes of contiguous memory given as " +
                      std::to_string(block->size));
      }
      impl.FreeBlock(base);
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionGetSystemAddress: {
      auto* srb = va_arg(args, PSCSI_REQUEST_BLOCK);
      auto** address = va_arg(args, PVOID*);
      if (srb == nullptr || address == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      // Buffers are mapped into system space already (MapBuffers).
      *address = SrbDataBuffer(srb);
      // A request without a data buffer is an error here, although the null address has been
      // stored for the caller.
      status = *address != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
      break;
    }
    case ExtFunctionInitializePerformanceOptimizations: {
      ULONG query = va_arg(args, ULONG);
      auto* data = va_arg(args, PPERF_CONFIGURATION_DATA);
      Adapter* a = AdapterOrFault(p, extension, "InitializePerformanceOptimizations");
      const ULONG supported = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                              STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;
      // The structure must reach at least up to the DeviceNode field, because the query below
      // writes the fields before it. Versions from 1 to STOR_PERF_VERSION are accepted.
      if (a == nullptr || data == nullptr || data->Version == 0 ||
          data->Version > STOR_PERF_VERSION ||
          data->Size < offsetof(PERF_CONFIGURATION_DATA, DeviceNode)) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else if (query) {
        data->Flags = supported;
        data->ConcurrentChannels = p.machine().processors();
        data->FirstRedirectionMessageNumber = 0;
        // Message numbers count from 0: with 9 messages granted the last is 8. With none granted
        // the answer is 0, which also avoids wrapping below zero.
        data->LastRedirectionMessageNumber = a->messages_granted == 0 ? 0 : a->messages_granted - 1;
        status = STOR_STATUS_SUCCESS;
      } else if (data->Flags & ~supported) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else {
        a->perf_flags = data->Flags;
        p.TraceEvent("performance options adapter " + std::to_string(a->index) + " " +
                     std::to_string(data->Flags));
        status = STOR_STATUS_SUCCESS;
      }
      break;
    }
    case ExtFunctionGetMessageInterruptInformation: {
      ULONG id = va_arg(args, ULONG);
      auto* info = va_arg(args, PMESSAGE_INTERRUPT_INFORMATION);
      Adapter* a = AdapterOrFault(p, extension, "GetMSIInfo");
      // Valid numbers run from 0 to one less than the number of messages; an adapter without
      // messages refuses every number.
      if (a == nullptr || info == nullptr || id >= a->messages.size()) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else {
        *info = a->messages[id];
        status = STOR_STATUS_SUCCESS;
      }
      break;
    }
    case ExtFunctionGetCurrentProcessorNumber: {
      auto* number = va_arg(args, PPROCESSOR_NUMBER);
      if (number == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      platform::Processor& self = impl.Self();
      number->Group = 0;
      // A thread that is not one of the simulated processors reports processor 0, so the caller
      // gets a number it can use as an index.
      number->Number = static_cast<UCHAR>(self.foreign ? 0 : self.index);
      number->Reserved = 0;
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionGetActiveGroupCount: {
      auto* count = va_arg(args, PUSHORT);
      if (count != nullptr) *count = 1;
      status = count != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
      break;
    }
    case ExtFunctionGetGroupAffinity: {
      ULONG group = va_arg(args, ULONG);
      auto* mask = va_arg(args, PKAFFINITY);
      // The mask has one bit per processor: 8 processors give 0xFF. From 64 on all bits are set
      // directly, since shifting a 64-bit value by 64 is undefined.
      uint32_t cpus = p.machine().processors();
      if (mask == nullptr || group != 0) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else {
        *mask = cpus >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << cpus) - 1;
        status = STOR_STATUS_SUCCESS;
      }
      break;
    }
    case ExtFunctionGetActiveNodeCount: {
      auto* count = va_arg(args, PULONG);
      // The count of nodes; the highest node number, asked for by another function, is one less.
      if (count != nullptr) *count = p.options().numa_nodes;
      status = count != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
      break;
    }
    case ExtFunctionGetNodeAffinity: {
      ULONG node = va_arg(args, ULONG);
      auto* affinity = va_arg(args, PGROUP_AFFINITY);
      if (affinity == nullptr || node >= p.options().numa_nodes) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else {
        // Clears the group number and the reserved fields; group 0 is the only group there is.
        std::memset(affinity, 0, sizeof(*affinity));
        affinity->Mask = NodeMask(p, node);
        status = STOR_STATUS_SUCCESS;
      }
      break;
    }
    case ExtFunctionGetHighestNodeNumber: {
      auto* node = va_arg(args, PULONG);
      if (node != nullptr) *node = p.options().numa_nodes - 1;
      status = node != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
      break;
    }
    case ExtFunctionGetLogicalProcessorRelationship: {
      auto* processor = va_arg(args, PPROCESSOR_NUMBER);
      auto kind = static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(va_arg(args, int));
      auto* info = va_arg(args, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
      auto* length = va_arg(args, PULONG);
      status = Relationship(p, processor, kind, info, length);
      break;
    }
    case ExtFunctionAcquireMSISpinLock:
    case ExtFunctionReleaseMSISpinLock: {
      ULONG id = va_arg(args, ULONG);
      Adapter* a = AdapterOrFault(p, extension, "MSI spin lock");
      // Each message has its own lock, found by message number. An unknown adapter or number fails
      // without reading the third argument.
      if (a == nullptr || id >= a->message_locks.size()) {
        status = STOR_STATUS_INVALID_PARAMETER;
      } else if (code == ExtFunctionAcquireMSISpinLock) {
        // The third argument differs between the two codes: acquire takes a pointer that receives
        // the old level, release takes the level itself. It may therefore be read only after the
        // code is known.
        auto* old = va_arg(args, PULONG);
        KIRQL level;
        impl.Acquire(*a->message_locks[id], DEVICE_LEVEL, &level);
        if (old != nullptr) *old = level;
        status = STOR_STATUS_SUCCESS;
      } else {
        ULONG old = va_arg(args, ULONG);
        // The caller supplies the level it got from the acquire; nothing here checks that it is
        // the same one.
        impl.Release(*a->message_locks[id], static_cast<KIRQL>(old));
        status = STOR_STATUS_SUCCESS;
      }
      break;
    }
    case ExtFunctionInitializeSListHead: {
      auto* head = va_arg(args, PSLIST_HEADER);
      if (!ListHeadValid(head)) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      // The two words are cleared by separate stores, so the head must not be in use by anyone
      // else yet. This also restarts the sequence at 0.
      __atomic_store_n(&head->Alignment, 0, __ATOMIC_SEQ_CST);
      __atomic_store_n(&head->Region, 0, __ATOMIC_SEQ_CST);
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionInterlockedPushEntrySList: {
      impl.TurnPoint(false);
      auto* head = va_arg(args, PSLIST_HEADER);
      auto* entry = va_arg(args, PSLIST_ENTRY);
      auto** previous = va_arg(args, PSLIST_ENTRY*);
      if (!ListHeadValid(head) || !ListEntryValid(entry)) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      // Read once; after a failed exchange `old` already holds the current words, so the loop does
      // not load again.
      ListWords old = LoadList(head);
      for (;;) {
        auto* first = reinterpret_cast<PSLIST_ENTRY>(old.first_and_sequence & kPointerMask);
        // The link must be in place before the exchange publishes the entry. A relaxed store is
        // enough, because the exchange is a full barrier. On a retry the link is written again
        // with the new first entry.
        __atomic_store_n(&entry->Next, first, __ATOMIC_RELAXED);
        if (ExchangeList(head, &old, {NextWord(entry, old.first_and_sequence), old.depth + 1})) {
          // Null tells the caller that the list was empty before this push. The pointer to receive
          // it is optional.
          if (previous != nullptr) *previous = first;
          break;
        }
      }
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionInterlockedPopEntrySList: {
      impl.TurnPoint(false);
      auto* head = va_arg(args, PSLIST_HEADER);
      auto** result = va_arg(args, PSLIST_ENTRY*);
      if (!ListHeadValid(head) || result == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      ListWords old = LoadList(head);
      for (;;) {
        auto* first = reinterpret_cast<PSLIST_ENTRY>(old.first_and_sequence & kPointerMask);
        // An empty list is no error: the call succeeds with a null entry and leaves the head and
        // its sequence alone.
        if (first == nullptr) {
          *result = nullptr;
          break;
        }
        // The entry may be popped and pushed again meanwhile: the sequence fails the exchange.
        PSLIST_ENTRY after = __atomic_load_n(&first->Next, __ATOMIC_RELAXED);
        // Reading the link of an entry that another processor may just have popped is allowed for,
        // but its memory must still be readable. Entries may be reused at once, yet not freed
        // while pops can be running.
        if (ExchangeList(head, &old, {NextWord(after, old.first_and_sequence), old.depth - 1})) {
          *result = first;
          break;
        }
      }
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionInterlockedFlushSList: {
      impl.TurnPoint(false);
      auto* head = va_arg(args, PSLIST_HEADER);
      auto** result = va_arg(args, PSLIST_ENTRY*);
      if (!ListHeadValid(head) || result == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      ListWords old = LoadList(head);
      // The body is empty because a failed exchange has reloaded `old`. The list is detached in
      // one step, and the sequence still advances, so a pop that read the head earlier fails its
      // exchange.
      while (!ExchangeList(head, &old, {NextWord(nullptr, old.first_and_sequence), 0})) {
      }
      *result = reinterpret_cast<PSLIST_ENTRY>(old.first_and_sequence & kPointerMask);
      status = STOR_STATUS_SUCCESS;
      break;
    }
    case ExtFunctionQueryDepthSList: {
      auto* head = va_arg(args, PSLIST_HEADER);
      auto* depth = va_arg(args, PUSHORT);
      // The depth returned is a snapshot that other processors may change at once. It is cut to 16
      // bits, so 65536 entries would read as 0.
      if (!ListHeadValid(head) || depth == nullptr) {
        status = STOR_STATUS_INVALID_PARAMETER;
        break;
      }
      *depth = static_cast<USHORT>(__atomic_load_n(&head->Region, __ATOMIC_RELAXED));
      status = STOR_STATUS_SUCCESS;
      break;
    }
  }
  // The cases leave by break and never return directly, so that the argument list is ended on
  // every path.
  NT_VA_END(args);
  return status;
}

// The return value has three meanings: 0 for a bus or data type that is not served, 2 for a slot
// without a device, and otherwise the number of bytes read.
ULONG StorPortGetBusData(PVOID, ULONG bus_data_type, ULONG bus, ULONG slot, PVOID buffer,
                         ULONG length) {
  Platform& p = P();
  if (bus_data_type != PCIConfiguration || bus != 0 || buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // The slot number carries the device in its low 5 bits and the function in the next 3: slot 0x23
  // is device 3, function 1.
  uint32_t device = slot & 0x1F, function = (slot >> 5) & 7;
  const auto& functions = p.machine().functions();
  if (length > 4096) length = 4096;
  // The device number is an index into the machine's functions, each of which answers as function
  // 0 only. An absent one reads as all ones, as on a real PCI bus.
  if (function != 0 || device >= functions.size()) {
    std::memset(out, 0xFF, length);
    return 2;
  }
  for (ULONG i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(functions[device]->ConfigRead(i, 1));
  // A vendor ID of 0xFFFF means that nobody answered, so a function that is listed but not
  // responding looks the same as an empty slot.
  if (length >= 2 && out[0] == 0xFF && out[1] == 0xFF) return 2;
  return length;
}

ULONG StorPortSetBusDataByOffset(PVOID, ULONG bus_data_type, ULONG bus, ULONG slot, PVOID buffer,
                                 ULONG offset, ULONG length) {
  Platform& p = P();
  uint32_t device = slot & 0x1F, function = (slot >> 5) & 7;
  const auto& functions = p.machine().functions();
  // Unlike the read, a write to an absent device returns 0. An offset of 4096 or more must be
  // refused here, or the subtraction below would wrap.
  if (bus_data_type != PCIConfiguration || bus != 0 || buffer == nullptr || function != 0 ||
      device >= functions.size() || offset >= 4096) {
    return 0;
  }
  // Cuts the write at the end of the 4096-byte configuration space: 16 bytes at offset 4090 become
  // 6, and the return value says so.
  if (length > 4096 - offset) length = 4096 - offset;
  auto* in = static_cast<const uint8_t*>(buffer);
  // Written as single bytes in rising order, so a register of several bytes is updated in steps
  // and not at once.
  for (ULONG i = 0; i < length; ++i) functions[device]->ConfigWrite(offset + i, 1, in[i]);
  return length;
}

PVOID StorPortGetDeviceBase(PVOID extension, INTERFACE_TYPE, ULONG,
                            STOR_PHYSICAL_ADDRESS io_address, ULONG number_of_bytes, BOOLEAN) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortGetDeviceBase");
  if (a == nullptr || number_of_bytes == 0) return nullptr;
  uint64_t address = static_cast<uint64_t>(io_address.QuadPart);
  // Looks for the one BAR that holds the whole range. A range that starts in one BAR and ends
  // beyond it matches none.
  for (uint32_t bar = 0; bar < 6; ++bar) {
    uint64_t base = a->bar_address[bar], size = a->function->BarSize(bar);
    // The base is subtracted before the length is added, so the test works on offsets and cannot
    // overflow at high addresses. In a BAR of 0x4000 bytes, 0x1000 bytes at offset 0x3000 fit
    // exactly; one more byte does not.
    if (size == 0 || address < base || address - base + number_of_bytes > size) continue;
    void* mapped = p.impl().MapRegisters(a, bar, address - base, number_of_bytes);
    p.TraceEvent("device base adapter " + std::to_string(a->index) + " bar " + std::to_string(bar));
    return mapped;
  }
  p.impl().AddFault("StorPortGetDeviceBase of a range no BAR of the adapter holds");
  return nullptr;
}

VOID StorPortFreeDeviceBase(PVOID extension, PVOID mapped) {
  Platform& p = P();
  std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
  // The range is found by the exact address that the mapping gave. An address inside it is not
  // recognised and is reported.
  if (p.impl().mappings.erase(reinterpret_cast<uintptr_t>(mapped)) == 0) {
    p.impl().AddFault("StorPortFreeDeviceBase of a range that is not mapped");
  }
  p.impl().MappingsChanged();
  (void)extension;
}

PVOID StorPortGetUncachedExtension(PVOID extension, PPORT_CONFIGURATION_INFORMATION config,
                                   ULONG bytes) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortGetUncachedExtension");
  if (a == nullptr || bytes == 0) return nullptr;
  // The configuration passed in is preferred to the adapter's stored one when deciding whether
  // memory must lie under the 4 GB that 32-bit DMA can reach.
  bool low = Adapter::Dma32(config != nullptr ? *config : a->config);
  if (a->uncached != nullptr) {
    // The start number recorded with the block tells a repeated call within one start from the
    // first call of a later start.
    if (a->uncached_start == a->starts) {
      // A second call of one start gets the extension the first obtained. One larger than
      // that would have the miniport run past its end: it gets none.
      if (bytes <= a->uncached_size) return a->uncached;
      p.impl().AddFault("a second uncached extension larger than the first (" +
                        std::to_string(bytes) + " bytes, " + std::to_string(a->uncached_size) +
                        " given)");
      return nullptr;
    }
    // A later start of the adapter: the extension of the earlier start serves when it is
    // large enough, else it is given back for a new one.
    uint64_t physical = p.machine().memory().PhysicalOf(a->uncached);
    // The settings may have changed since the earlier start: a block that was fine for 64-bit DMA
    // is kept for 32-bit DMA only if all of it ends at or below the low limit.
    bool reachable = !low || physical + a->uncached_size <= sim::PhysicalMemory::kLowLimit;
    // The recorded size stays that of the block and not of this request, so a later call may still
    // use all of it.
    if (bytes <= a->uncached_size && reachable) {
      a->uncached_start = a->starts;
      p.TraceEvent("uncached extension of " + std::to_string(bytes) + " bytes kept");
      return a->uncached;
    }
    // Tested before the old block is given back, so a refused request leaves the adapter with the
    // extension it had.
    if (bytes > p.options().uncached_limit) {
      p.TraceEvent("uncached extension of " + std::to_string(bytes) + " bytes refused");
      return nullptr;
    }
    // The pointer and size are cleared with the block; if the allocation below fails, the adapter
    // then has no extension rather than a freed one.
    p.impl().FreeBlock(a->uncached);
    a->uncached = nullptr;
    a->uncached_size = 0;
  }
  if (bytes > p.options().uncached_limit) {
    p.TraceEvent("uncached extension of " + std::to_string(bytes) + " bytes refused");
    return nullptr;
  }
  // With the option set, the name includes the slot, so adapters in different slots do not share a
  // name.
  std::string nv =
      p.options().nv_uncached_extension ? "uncached-slot" + std::to_string(a->slot) : "";
  void* block = p.impl().AllocateBlock(bytes, 4096, true, nv, platform::BlockKind::Uncached, low);
  if (block == nullptr) return nullptr;
  a->uncached = block;
  a->uncached_size = bytes;
  a->uncached_start = a->starts;
  p.TraceEvent("uncached extension of " + std::to_string(bytes) + " bytes");
  return block;
}

STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID, PSCSI_REQUEST_BLOCK srb,
                                                 PVOID virtual_address, ULONG* length) {
  Platform& p = P();
  // Storport maps a request's data buffer for that request: without it, an address inside
  // the buffer has no answer.
  if (srb == nullptr && virtual_address != nullptr && p.InRequestBuffer(virtual_address)) {
    // Answers with address 0 and length 0 besides the fault, so the caller has nothing to build a
    // transfer on.
    p.ReportFault("StorPortGetPhysicalAddress: a request's data buffer without its request");
    if (length != nullptr) *length = 0;
    STOR_PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
  }
  // Stays 0 for a null address, which is not looked up: both the address and the length come back
  // as 0.
  uint64_t contiguous = 0;
  uint64_t physical = virtual_address == nullptr
                          ? 0
                          : p.machine().memory().PhysicalOf(virtual_address, &contiguous);
  // The length counts the contiguous bytes from this address on. It is capped, not truncated, to
  // 32 bits: a run of exactly 4 GB gives 0xFFFFFFFF and not 0.
  if (length != nullptr) *length = static_cast<ULONG>(std::min<uint64_t>(contiguous, 0xFFFFFFFFu));
  STOR_PHYSICAL_ADDRESS result;
  result.QuadPart = static_cast<LONGLONG>(physical);
  return result;
}

PVOID StorPortGetLogicalUnit(PVOID extension, UCHAR path, UCHAR target, UCHAR lun) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortGetLogicalUnit");
  if (a == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
  auto it = a->lu_extensions.find(Adapter::Key(path, target, lun));
  // An unknown unit and a unit with an empty extension both give null. The pointer leads into the
  // adapter's own storage, so it is good only as long as that entry is neither resized nor
  // removed.
  return it == a->lu_extensions.end() || it->second.empty() ? nullptr : it->second.data();
}

BOOLEAN StorPortPause(PVOID extension, ULONG timeout) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortPause");
  if (a == nullptr) return FALSE;
  // Asked before anything changes, so a forced failure leaves the adapter's pause state as it was.
  if (p.impl().FailPause()) return FALSE;
  Hold(p, a, -1, timeout);
  p.TraceEvent("pause adapter " + std::to_string(a->index) + " " + std::to_string(timeout) + " s");
  // Told after Hold has stored the deadline, so the port sees the adapter as paused when it looks.
  if (PortHooks* h = HooksOf(p, a)) h->QueueStateChanged(*a);
  return TRUE;
}

BOOLEAN StorPortResume(PVOID extension) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortResume");
  if (a == nullptr) return FALSE;
  if (p.impl().FailResume()) return FALSE;
  bool resumed;
  {
    std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
    resumed = Release(p, a->pause);
  }
  p.TraceEvent("resume adapter " + std::to_string(a->index));
  // The port is told only when a pause really ended. Resuming an adapter that is not paused still
  // returns TRUE.
  if (PortHooks* h = HooksOf(p, a); resumed && h != nullptr) h->QueueStateChanged(*a);
  return TRUE;
}

BOOLEAN StorPortPauseDevice(PVOID extension, UCHAR path, UCHAR target, UCHAR lun, ULONG timeout) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortPauseDevice");
  if (a == nullptr) return FALSE;
  uint32_t key = Adapter::Key(path, target, lun);
  // The unsigned key widens to a non-negative 64-bit value, so no unit can be confused with the -1
  // that means the whole adapter.
  Hold(p, a, key, timeout);
  p.TraceEvent("pause device adapter " + std::to_string(a->index) + " key " + std::to_string(key));
  if (PortHooks* h = HooksOf(p, a)) h->QueueStateChanged(*a);
  return TRUE;
}

BOOLEAN StorPortResumeDevice(PVOID extension, UCHAR path, UCHAR target, UCHAR lun) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortResumeDevice");
  if (a == nullptr) return FALSE;
  uint32_t key = Adapter::Key(path, target, lun);
  bool resumed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
    auto it = a->device_pauses.find(key);
    // The timer is cancelled before the entry is erased. With the entry gone, expiry work already
    // under way finds no unit and stops.
    if (it != a->device_pauses.end()) {
      resumed = Release(p, it->second);
      a->device_pauses.erase(it);
    }
  }
  p.TraceEvent("resume device adapter " + std::to_string(a->index) + " key " + std::to_string(key));
  if (PortHooks* h = HooksOf(p, a); resumed && h != nullptr) h->QueueStateChanged(*a);
  return TRUE;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID extension, UCHAR path, UCHAR target, UCHAR lun,
                                    ULONG depth) {
  Platform& p = P();
  Adapter* a = AdapterOrFault(p, extension, "StorPortSetDeviceQueueDepth");
  // A depth of zero is refused, as it would let no request through to the unit.
  if (a == nullptr || depth == 0) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
    // Stored by address whether or not such a unit is known yet; a later call for the same unit
    // replaces the depth.
    a->queue_depth[Adapter::Key(path, target, lun)] = depth;
  }
  if (PortHooks* h = HooksOf(p, a)) h->QueueStateChanged(*a);
  return TRUE;
}

PUCHAR StorPortAllocateRegistryBuffer(PVOID, PULONG length) {
  Platform& p = P();
  // The length is only read: the block has exactly the size asked for.
  if (length == nullptr || *length == 0) return nullptr;
  return static_cast<PUCHAR>(
      p.impl().AllocateBlock(*length, 16, false, "", platform::BlockKind::Registry));
}

VOID StorPortFreeRegistryBuffer(PVOID, PUCHAR buffer) {
  Platform& p = P();
  // The kind check keeps memory from the other allocation services from being freed here; such a
  // pointer is a fault and stays allocated.
  if (buffer == nullptr || p.impl().FindBlock(buffer, platform::BlockKind::Registry) == nullptr) {
    p.impl().AddFault("free of a registry buffer that was not given");
    return;
  }
  p.impl().FreeBlock(buffer);
}

BOOLEAN StorPortRegistryRead(PVOID extension, PUCHAR value_name, ULONG global, ULONG type,
                             PUCHAR buffer, PULONG buffer_length) {
  Platform& p = P();
  if (value_name == nullptr || buffer == nullptr || buffer_length == nullptr) return FALSE;
  // The value goes only into a buffer of the registry buffer service, and no further than it.
  const platform::Block* room = p.impl().FindBlock(buffer, platform::BlockKind::Registry);
  if (room == nullptr) {
    p.impl().AddFault(
        "StorPortRegistryRead into a buffer StorPortAllocateRegistryBuffer did not give");
    return FALSE;
  }
  // The caller's length may only shrink the room, never enlarge it: a claim of 512 bytes on a
  // 256-byte block counts as 256.
  if (*buffer_length > room->size) *buffer_length = static_cast<ULONG>(room->size);
  std::string name(reinterpret_cast<const char*>(value_name));
  platform::RegistryValue value;
  {
    std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
    // Global values are found by name alone, the others by adapter index and name, so two adapters
    // can hold different values under one name.
    if (global) {
      auto it = p.impl().registry_global.find(name);
      if (it == p.impl().registry_global.end()) {
        *buffer_length = 0;
        return FALSE;
      }
      value = it->second;
    } else {
      Adapter* a = AdapterOrFault(p, extension, "StorPortRegistryRead");
      // An unknown extension is handled like a value that does not exist: the length becomes 0 and
      // the call fails.
      auto it = a == nullptr ? p.impl().registry_adapter.end()
                             : p.impl().registry_adapter.find({a->index, name});
      if (it == p.impl().registry_adapter.end()) {
        *buffer_length = 0;
        return FALSE;
      }
      value = it->second;
    }
  }
  // The type must match exactly; no conversion is tried. The length of 0 sets this failure apart
  // from a buffer that is too small.
  if (value.type != type) {
    *buffer_length = 0;
    return FALSE;
  }
  // Reports the size needed and copies nothing. A 4-byte room for a 10-byte value fails with the
  // length set to 10, so the caller can retry with a larger buffer.
  if (*buffer_length < value.data.size()) {
    *buffer_length = static_cast<ULONG>(value.data.size());
    return FALSE;
  }
  std::memcpy(buffer, value.data.data(), value.data.size());
  *buffer_length = static_cast<ULONG>(value.data.size());
  return TRUE;
}

BOOLEAN StorPortRegistryWrite(PVOID extension, PUCHAR value_name, ULONG global, ULONG type,
                              PUCHAR buffer, ULONG buffer_length) {
  Platform& p = P();
  // A null buffer is accepted only together with a length of 0, which stores an empty value.
  if (value_name == nullptr || (buffer == nullptr && buffer_length != 0)) return FALSE;
  platform::RegistryValue value;
  value.type = type;
  value.data.assign(buffer, buffer + buffer_length);
  // An index of -1 stands for the global values; it stays so unless the value belongs to an
  // adapter.
  int adapter = -1;
  if (!global) {
    Adapter* a = AdapterOrFault(p, extension, "StorPortRegistryWrite");
    if (a == nullptr) return FALSE;
    adapter = a->index;
  }
  p.SetRegistryValue(adapter, reinterpret_cast<const char*>(value_name), std::move(value));
  return TRUE;
}

VOID StorPortLogError(PVOID extension, PSCSI_REQUEST_BLOCK, UCHAR path, UCHAR target, UCHAR lun,
                      ULONG error_code, ULONG unique_id) {
  Platform& p = P();
  // Looked up without a fault: an entry from an unknown extension is still logged, with adapter
  // -1, so the error itself is not lost.
  Adapter* a = p.AdapterOf(extension);
  {
    std::lock_guard<std::recursive_mutex> guard(p.impl().mu);
    p.impl().error_log.push_back(platform::ErrorLogEntry{p.Now(), a == nullptr ? -1 : a->index,
                                                         path, target, lun, error_code, unique_id});
  }
  p.TraceEvent("error log code " + std::to_string(error_code) + " id " + std::to_string(unique_id));
}

VOID StorPortQuerySystemTime(PLARGE_INTEGER current_time) {
  // 1 January 2024 in 100 ns units since 1 January 1601, plus the virtual clock.
  constexpr LONGLONG kBoot = 133485408000000000LL;
  // The virtual clock counts nanoseconds, so dividing by 100 gives the units of system time. Being
  // virtual, it gives the same times in runs that advance it alike.
  if (current_time != nullptr)
    current_time->QuadPart = kBoot + static_cast<LONGLONG>(P().Now() / 100);
}

VOID StorPortStallExecution(ULONG delay) { P().impl().Stall(delay); }

VOID StorPortDebugPrint(ULONG level, PCCHAR format, ...) {
  // A null format prints nothing and is left before the argument list is started, so there is none
  // to end.
  if (format == nullptr) return;
  NT_VA_LIST args;
  NT_VA_START(args, format);
  // Formatted while the argument list is open; the text is then a string of its own and can be
  // logged after the list has ended.
  std::string text = platform::FormatKernel(format, args);
  NT_VA_END(args);
  (void)level;
  P().impl().AddLog(text);
}

VOID StorPortMoveMemory(PVOID destination, PVOID source, ULONG length) {
  // Source and destination may overlap, which a plain memcpy would not permit.
  std::memmove(destination, source, length);
}

}  // extern "C"
