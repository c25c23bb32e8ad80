// The common layer with the real AHCI family on the simulated machine: a small harness in the
// miniport's place (discovery per adapter, final initialisation once the last adapter is found,
// the shared interrupt routine, the housekeeping timer). The machine tests and the device
// report's fuzz target boot through it.
#pragma once

#include <cstring>

#include "cmn/kx_hw_cmn.h"
#include "core_fixture.h"
#include "ich6/kx_hw_ich6.h"
#include "machine_rig.h"
#include "platform/machine_glue.h"

namespace cmn_harness {

struct Extension {
    KX_HW_CommonCtrlInfo common;
    KX_HW_ADAPTER_DESC desc;
};

inline uint32_t g_adapters = 0;
inline uint32_t g_expected = 0;
inline uint8_t* g_dma = nullptr;
inline uint32_t g_dmaBytes = 0;
inline Extension* g_first = nullptr;
// The core's timers run on the fixture's clock; the housekeeping pass moves it with the
// machine's.
inline kxtest::CoreFixture* g_core = nullptr;

inline VOID NTAPI HarnessTimer(PVOID extension)
{
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(extension, InterruptLock, nullptr, &lock);
    if (g_core != nullptr) {
        g_core->AdvanceMs(30);
    }
    KX_HW_CMN_RunDeviceTimers(30000, 1);
    // The hot-plug rescan is sent from the device timer's tick.
    KX_HotPlugQueueConfig();
    // The housekeeping pass serves interrupts another adapter handed over.
    if (KX_HW_InterruptPending != 0) {
        KX_HW_CMN_MaskInterrupts();
        KX_HW_CMN_UnmaskInterrupts(KX_HW_PrimaryIndex);
    }
    KX_RunDeferredIocs();
    StorPortReleaseSpinLock(extension, &lock);
    StorPortNotification(RequestTimerCall, extension, HarnessTimer, 30000u);
}

inline BOOLEAN NTAPI HarnessInterrupt(PVOID extension)
{
    return KX_HW_CMN_InterruptAll(&static_cast<Extension*>(extension)->common) ? TRUE : FALSE;
}

inline ULONG NTAPI HarnessFindAdapter(PVOID extension, PVOID, PVOID, PCHAR,
                                      PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN)
{
    auto* ext = static_cast<Extension*>(extension);
    uint8_t pci[256] = {};
    if (StorPortGetBusData(ext, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber,
                           pci, sizeof(pci)) < 64) {
        return SP_RETURN_NOT_FOUND;
    }
    KX_HW_ADAPTER_DESC& a = ext->desc;
    std::memset(&a, 0, sizeof(a));
    a.VendorId = static_cast<uint16_t>(pci[0] | pci[1] << 8);
    a.DeviceId = static_cast<uint16_t>(pci[2] | pci[3] << 8);
    a.SubsystemVendorId = static_cast<uint16_t>(pci[0x2C] | pci[0x2D] << 8);
    a.SubsystemId = static_cast<uint16_t>(pci[0x2E] | pci[0x2F] << 8);
    a.BusNumber = config->SystemIoBusNumber;
    a.SlotNumber = config->SlotNumber;
    a.RangeAddress[5] = StorPortGetDeviceBase(
        ext, config->AdapterInterfaceType, config->SystemIoBusNumber,
        (*config->AccessRanges)[0].RangeStart, (*config->AccessRanges)[0].RangeLength, FALSE);
    a.Common = &ext->common;
    a.DeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(ext);
    a.AdapterKind = KX_HW_ADAPTER_SATA;
    a.FamilyCode = KX_HW_FAMILY_CODE_AHCI;
    a.SecondCode = 6;
    a.MatchRow = KX_HW_NO_MATCH_ROW;
    a.Flags = g_adapters == 0 ? KX_HW_ADAPTER_FLAG_PRIMARY : 0;
    std::memcpy(a.PciConfig, pci, sizeof(pci));
    KX_SataVendorId = a.VendorId;
    uint32_t size = KX_HW_CMN_DiscoverAdapter(&a);
    if (size == 0) {
        return SP_RETURN_ERROR;
    }
    if (g_adapters == 0) {
        g_first = ext;
        g_dmaBytes = g_expected * size + 0x2000;
        g_dma = static_cast<uint8_t*>(StorPortGetUncachedExtension(ext, config, g_dmaBytes));
        if (g_dma == nullptr) {
            return SP_RETURN_ERROR;
        }
        KX_ControllerDmaBase = reinterpret_cast<uintptr_t>(g_dma);
        KX_ControllerDmaEnd = KX_ControllerDmaBase + g_dmaBytes;
        KX_GlobalDeviceExtension = reinterpret_cast<KX_DEVICE_EXTENSION*>(ext);
    }
    g_adapters += 1;
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    config->ScatterGather = TRUE;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 8;
    return SP_RETURN_FOUND;
}

inline BOOLEAN NTAPI HarnessInitialize(PVOID extension)
{
    // The last adapter finishes the layer's start-up for all of them (a lone one, its own).
    if ((static_cast<Extension*>(extension) != g_first || g_expected == 1) &&
        g_adapters == g_expected) {
        KX_HW_CMN_FinalInitialization();
        StorPortNotification(RequestTimerCall, g_first, HarnessTimer, 30000u);
    }
    return TRUE;
}

inline ULONG NTAPI HarnessDriverEntry(PVOID a, PVOID b)
{
    KX_HW_CMN_ResetLayer();
    KX_HW_ICH6_SlotsPerPort = 32;
    KX_HW_ICH6_Register(&KX_HW_FamilyTable[0]);
    return machine_rig::RegisterMiniport(a, b, HarnessInitialize, HarnessInterrupt,
                                         HarnessFindAdapter, sizeof(Extension));
}

} // namespace cmn_harness
