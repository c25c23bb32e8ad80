// Helpers shared by the files of the common controller layer only.
#pragma once

#include <cstdint>

#include "cmn/kx_hw_cmn.h"
#include "kx_init.h"
#include "kx_os_services.h"
#include "kx_status.h"

// Prints to the kernel debugger, as the rest of the hardware layer does.
void KX_HW_Print(const char* format, ...);

// Slot index of a drive number: 0 and 1 both name slot 0, n names slot n - 1.
inline uint32_t KX_HW_SlotOfDriveNumber(uint32_t driveNumber)
{
    return driveNumber <= 1 ? 0 : driveNumber - 1;
}

// The controller in the slot, or null (slot out of range or empty).
KX_HW_CommonCtrlInfo* KX_HW_Controller(uint32_t slot);
inline bool KX_HW_IsStarted(const KX_HW_CommonCtrlInfo* c)
{
    return c != nullptr && c->State == KX_CTRL_STARTED;
}
inline bool KX_HW_IsSata(const KX_HW_CommonCtrlInfo* c)
{
    return c != nullptr && c->Adapter.AdapterKind == KX_HW_ADAPTER_SATA;
}
inline bool KX_HW_IsNvme(const KX_HW_CommonCtrlInfo* c)
{
    return c != nullptr && c->Adapter.AdapterKind == KX_HW_ADAPTER_NVME;
}

// The word the family keeps for the port, or null.
uint32_t* KX_HW_PortWord(KX_HW_CommonCtrlInfo* c, uint32_t port, uint32_t which);

// First buffer of an IOC's request: the chunk at the data cursor, entry 0.
struct KX_HW_REQUEST_BUFFER {
    uint8_t* Address;
    uint32_t Length;
    uint16_t MemoryId;
    uint32_t EntryCount;
};
KX_HW_REQUEST_BUFFER KX_HW_RequestBuffer(KX_IOC* ioc);

// Completes the IOC with the status through its callback.
void KX_HW_Complete(KX_IOC* ioc, uint32_t status);

// Posts an event through the core, or into the early ring before the core is up.
void KX_HW_PostEvent(uint16_t code, uint32_t argument1, uint32_t argument2);

// The controller whose ControllerId equals the id (48 bits compared), or null.
KX_HW_CommonCtrlInfo* KX_HW_ControllerById(uint64_t id);

// Little-endian field access in packets.
inline uint16_t KX_HW_Get16(const uint8_t* p, uint32_t offset)
{
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}
inline uint32_t KX_HW_Get32(const uint8_t* p, uint32_t offset)
{
    return static_cast<uint32_t>(p[offset]) | (static_cast<uint32_t>(p[offset + 1]) << 8) |
           (static_cast<uint32_t>(p[offset + 2]) << 16) |
           (static_cast<uint32_t>(p[offset + 3]) << 24);
}
inline uint64_t KX_HW_Get64(const uint8_t* p, uint32_t offset)
{
    return KX_HW_Get32(p, offset) | (static_cast<uint64_t>(KX_HW_Get32(p, offset + 4)) << 32);
}
inline void KX_HW_Put16(uint8_t* p, uint32_t offset, uint16_t v)
{
    p[offset] = static_cast<uint8_t>(v);
    p[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline void KX_HW_Put32(uint8_t* p, uint32_t offset, uint32_t v)
{
    for (uint32_t i = 0; i < 4; ++i) {
        p[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void KX_HW_Put64(uint8_t* p, uint32_t offset, uint64_t v)
{
    KX_HW_Put32(p, offset, static_cast<uint32_t>(v));
    KX_HW_Put32(p, offset + 4, static_cast<uint32_t>(v >> 32));
}

// The report of an injected error (events 1047 or 1041, then 1052), kept with the AHCI
// family's drive events for the whole layer.
void KX_HW_ICH6_InjectError(KX_IOC* ioc, uint32_t port, uint32_t controllerIndex);

// Held pause of the global adapter and its end, as the rescan paths use them.
void KX_HW_HoldPause(void);
void KX_HW_EndHeldPause(void);

// Stage of the layer's management path for command 50 and command 9 type 8: the IOC went to
// the family, which completes it.
constexpr uint32_t KX_HW_HANDED_TO_FAMILY = 0xFFFFFFFF;
uint32_t KX_HW_CMN_ReassembleHDDFirmware(const uint8_t* packet, KX_IOC* ioc);
uint32_t KX_HW_CMN_UpdateControllerFirmware(const uint8_t* packet, const uint8_t* frameData);
// Fails every command in flight and queued on the SATA-family controller with the status.
void KX_HW_CMN_AbortController(KX_HW_CommonCtrlInfo* c, uint32_t status);
// Message 4117.
uint32_t KX_HW_CMN_ReadControllerFirmware(const uint8_t* record);
// Parts of KX_HW_CMN_ResetLayer, one per file.
void KX_HW_CMN_ResetFamilyState(void);
void KX_HW_CMN_ResetDispatchState(void);
void KX_HW_CMN_ResetRescanState(void);
void KX_HW_CMN_ResetDeferredState(void);
void KX_HW_CMN_ResetInterruptState(void);
void KX_HW_CMN_ResetMgmtState(void);
void KX_HW_CMN_ResetHotPlugState(void);

// ---------------------------------------------------------------------------------------
// Deferred-work lists (kx_hw_cmn_deferred.cpp, kx_hw_cmn_nvme_retry.cpp): a head, a tail and
// a spin flag taken by an atomic exchange.

// Which link a list threads its IOCs through.
enum KX_HW_LINK_KIND : uint32_t {
    KX_HW_LINK_QUEUE = 0,      // KX_IOC.pNext
    KX_HW_LINK_COMPLETION = 1, // KX_IOC.pNvmeCompletionNext
};

struct KX_HW_LIST {
    KX_IOC* pHead;
    KX_IOC* pTail;
    volatile uint32_t Flag;
    KX_HW_LINK_KIND Link;
};

inline KX_IOC*& KX_HW_Link(const KX_HW_LIST* list, KX_IOC* ioc)
{
    switch (list->Link) {
    case KX_HW_LINK_QUEUE:
        return ioc->pNext;
    case KX_HW_LINK_COMPLETION:
        return ioc->pNvmeCompletionNext;
    }
    return ioc->pNext;
}

inline void KX_HW_Lock(KX_HW_LIST* list)
{
    while (__atomic_exchange_n(&list->Flag, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&list->Flag, __ATOMIC_RELAXED) != 0) {
        }
    }
}

inline void KX_HW_Unlock(KX_HW_LIST* list)
{
    __atomic_store_n(&list->Flag, 0u, __ATOMIC_RELEASE);
}

// Under the list's flag. The head is also read without it (KX_HW_Empty), so it is stored as
// an atomic word.
inline void KX_HW_SetHead(KX_HW_LIST* list, KX_IOC* ioc)
{
    __atomic_store_n(&list->pHead, ioc, __ATOMIC_RELEASE);
}

inline void KX_HW_Append(KX_HW_LIST* list, KX_IOC* ioc)
{
    KX_HW_Link(list, ioc) = nullptr;
    KX_HW_Lock(list);
    if (list->pTail != nullptr) {
        KX_HW_Link(list, list->pTail) = ioc;
    } else {
        KX_HW_SetHead(list, ioc);
    }
    list->pTail = ioc;
    KX_HW_Unlock(list);
}

inline KX_IOC* KX_HW_Take(KX_HW_LIST* list)
{
    KX_HW_Lock(list);
    KX_IOC* ioc = list->pHead;
    if (ioc != nullptr) {
        KX_HW_SetHead(list, KX_HW_Link(list, ioc));
        if (list->pHead == nullptr) {
            list->pTail = nullptr;
        }
        KX_HW_Link(list, ioc) = nullptr;
    }
    KX_HW_Unlock(list);
    return ioc;
}

inline bool KX_HW_Empty(KX_HW_LIST* list)
{
    return __atomic_load_n(&list->pHead, __ATOMIC_ACQUIRE) == nullptr;
}

// Empties the NVMe retry lists (the layer's reset for a new start).
void KX_HW_CMN_ResetNvmeRetryLists(void);
