// What the miniport layer calls in the hardware layer, with the shapes it relies on.
#pragma once

#include <cstdint>

#include "kx_hw_services.h"
#include "kx_win.h"

// Fills up to `room` optical-drive records into the buffer (zeroed by the caller); returns
// the number written.
uint32_t KX_ListOpticalDevices(KX_OPTICAL_DEVICE_RECORD* records, uint32_t room);
// Removes the controller of the adapter's embedded record from KX_AllControllerInfo.
void KX_HW_CMN_DeleteController(void* controllerContext);
void KX_HW_CMN_MaskInterrupts(void);
void KX_HW_CMN_UnmaskInterrupts(uint32_t controllerIndex);

// What discovery tells the controller layer of one controller, and what it learns back.
constexpr uint32_t KX_HW_ADAPTER_RANGES = 6;
constexpr uint32_t KX_HW_RANGE_IO_SPACE = 0x1;
constexpr uint32_t KX_HW_RANGE_64BIT = 0x2;
constexpr uint32_t KX_HW_FLAG_PRIMARY = 0x2;
constexpr uint32_t KX_HW_FLAG_HOT_PLUGGED = 0x200;

struct KX_HW_ADAPTER_DESC {
    void* DeviceExtension;
    void* Common; // the adapter's embedded controller record
    uint32_t Bus;
    uint32_t Slot;
    uint32_t Device;
    uint32_t Function;
    uint32_t MatchRow;
    uint8_t AdapterKind;
    uint32_t FamilyCode;
    uint32_t SecondCode;
    void* Ranges[KX_HW_ADAPTER_RANGES];
    uint32_t RangeFlags[KX_HW_ADAPTER_RANGES];
    uint8_t Config[256];
    uint32_t Flags; // in: KX_HW_FLAG_HOT_PLUGGED; out: KX_HW_FLAG_PRIMARY
    // Out.
    uint64_t ControllerId;
    uint32_t DmaSize;
    uint32_t ExtensionSize;
    uint32_t IocAreaOffset;
};

// 1 when the controller was entered in KX_AllControllerInfo.
uint32_t KX_HW_CMN_DiscoverAdapter(KX_HW_ADAPTER_DESC* desc);
// Registers the AHCI family (driver entry).
void KX_HW_ICH6_Register(void);
// Largest per-controller DMA memory and IOC area offset of the registered families.
uint32_t KX_HW_CMN_FamilyMemorySize(void);
uint32_t KX_HW_CMN_FamilyIocAreaOffset(void);
// The adapter extension of the primary controller, null when there is none.
void* KX_HW_CMN_PrimaryExtension(void);
// Number of controllers in KX_AllControllerInfo.
uint32_t KX_HW_CMN_ControllerCount(void);
// Records a logical-unit reset of the unit with this SCSI address key.
void KX_LogEvent1166(uint32_t key);
