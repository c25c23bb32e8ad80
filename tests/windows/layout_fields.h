// The fields of the Windows structures that the driver shares with the port driver and the
// kernel, as X(type, our field, the DDK's name for it), for the structures MinGW-w64's DDK
// headers define. ddk_layout.c measures them there, layout_test.cpp here.
#pragma once

// Drives both sides of the layout comparison from one table, so the fields measured in the DDK and
// the fields asserted here can't drift apart. Each row becomes one use of the macro passed as X,
// with nothing between rows, so X must supply its own semicolon. The measure is keyed by the type
// and our field name; the third argument matters only where the DDK's own headers are read. For
// example, MiniportDumpData is measured at the DDK's Reserved but published as
// PORT_CONFIGURATION_INFORMATION_MiniportDumpData. A row needs a type spelled alike in both header
// sets and a field that offsetof accepts. Row order doesn't matter.
#define KX_DDK_FIELDS(X)                                                          \
  X(HW_INITIALIZATION_DATA, HwInitializationDataSize, HwInitializationDataSize)   \
  X(HW_INITIALIZATION_DATA, AdapterInterfaceType, AdapterInterfaceType)           \
  X(HW_INITIALIZATION_DATA, HwInitialize, HwInitialize)                           \
  X(HW_INITIALIZATION_DATA, HwStartIo, HwStartIo)                                 \
  X(HW_INITIALIZATION_DATA, HwInterrupt, HwInterrupt)                             \
  X(HW_INITIALIZATION_DATA, HwFindAdapter, HwFindAdapter)                         \
  X(HW_INITIALIZATION_DATA, HwResetBus, HwResetBus)                               \
  X(HW_INITIALIZATION_DATA, DeviceExtensionSize, DeviceExtensionSize)             \
  X(HW_INITIALIZATION_DATA, SpecificLuExtensionSize, SpecificLuExtensionSize)     \
  X(HW_INITIALIZATION_DATA, SrbExtensionSize, SrbExtensionSize)                   \
  X(HW_INITIALIZATION_DATA, NumberOfAccessRanges, NumberOfAccessRanges)           \
  X(HW_INITIALIZATION_DATA, MapBuffers, MapBuffers)                               \
  X(HW_INITIALIZATION_DATA, NeedPhysicalAddresses, NeedPhysicalAddresses)         \
  X(HW_INITIALIZATION_DATA, TaggedQueuing, TaggedQueuing)                         \
  X(HW_INITIALIZATION_DATA, AutoRequestSense, AutoRequestSense)                   \
  X(HW_INITIALIZATION_DATA, MultipleRequestPerLu, MultipleRequestPerLu)           \
  X(HW_INITIALIZATION_DATA, ReceiveEvent, ReceiveEvent)                           \
  X(HW_INITIALIZATION_DATA, VendorIdLength, VendorIdLength)                       \
  X(HW_INITIALIZATION_DATA, VendorId, VendorId)                                   \
  X(HW_INITIALIZATION_DATA, PortVersionFlags, PortVersionFlags)                   \
  X(HW_INITIALIZATION_DATA, DeviceIdLength, DeviceIdLength)                       \
  X(HW_INITIALIZATION_DATA, DeviceId, DeviceId)                                   \
  X(HW_INITIALIZATION_DATA, HwAdapterControl, HwAdapterControl)                   \
  X(PORT_CONFIGURATION_INFORMATION, Length, Length)                               \
  X(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber, SystemIoBusNumber)         \
  X(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType, AdapterInterfaceType)   \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel, BusInterruptLevel)         \
  X(PORT_CONFIGURATION_INFORMATION, BusInterruptVector, BusInterruptVector)       \
  X(PORT_CONFIGURATION_INFORMATION, InterruptMode, InterruptMode)                 \
  X(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength, MaximumTransferLength) \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks, NumberOfPhysicalBreaks) \
  X(PORT_CONFIGURATION_INFORMATION, AlignmentMask, AlignmentMask)                 \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges, NumberOfAccessRanges)   \
  X(PORT_CONFIGURATION_INFORMATION, AccessRanges, AccessRanges)                   \
  X(PORT_CONFIGURATION_INFORMATION, MiniportDumpData, Reserved)                   \
  X(PORT_CONFIGURATION_INFORMATION, NumberOfBuses, NumberOfBuses)                 \
  X(PORT_CONFIGURATION_INFORMATION, InitiatorBusId, InitiatorBusId)               \
  X(PORT_CONFIGURATION_INFORMATION, ScatterGather, ScatterGather)                 \
  X(PORT_CONFIGURATION_INFORMATION, Master, Master)                               \
  X(PORT_CONFIGURATION_INFORMATION, CachesData, CachesData)                       \
  X(PORT_CONFIGURATION_INFORMATION, AdapterScansDown, AdapterScansDown)           \
  X(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses, Dma32BitAddresses)         \
  X(PORT_CONFIGURATION_INFORMATION, DemandMode, DemandMode)                       \
  X(PORT_CONFIGURATION_INFORMATION, MapBuffers, MapBuffers)                       \
  X(PORT_CONFIGURATION_INFORMATION, NeedPhysicalAddresses, NeedPhysicalAddresses) \
  X(PORT_CONFIGURATION_INFORMATION, TaggedQueuing, TaggedQueuing)                 \
  X(PORT_CONFIGURATION_INFORMATION, AutoRequestSense, AutoRequestSense)           \
  X(PORT_CONFIGURATION_INFORMATION, MultipleRequestPerLu, MultipleRequestPerLu)   \
  X(PORT_CONFIGURATION_INFORMATION, ReceiveEvent, ReceiveEvent)                   \
  X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets, MaximumNumberOfTargets) \
  X(PORT_CONFIGURATION_INFORMATION, SlotNumber, SlotNumber)                       \
  X(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize, DeviceExtensionSize)     \
  X(PORT_CONFIGURATION_INFORMATION, SpecificLuExtensionSize, SpecificLuExtensionSize) \
  X(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize, SrbExtensionSize)           \
  X(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses, Dma64BitAddresses)         \
  X(PORT_CONFIGURATION_INFORMATION, ResetTargetSupported, ResetTargetSupported)   \
  X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits, MaximumNumberOfLogicalUnits) \
  X(PORT_CONFIGURATION_INFORMATION, WmiDataProvider, WmiDataProvider)             \
  X(ACCESS_RANGE, RangeStart, RangeStart)                                         \
  X(ACCESS_RANGE, RangeLength, RangeLength)                                       \
  X(ACCESS_RANGE, RangeInMemory, RangeInMemory)                                   \
  X(SCSI_REQUEST_BLOCK, Length, Length)                                           \
  X(SCSI_REQUEST_BLOCK, Function, Function)                                       \
  X(SCSI_REQUEST_BLOCK, SrbStatus, SrbStatus)                                     \
  X(SCSI_REQUEST_BLOCK, ScsiStatus, ScsiStatus)                                   \
  X(SCSI_REQUEST_BLOCK, PathId, PathId)                                           \
  X(SCSI_REQUEST_BLOCK, TargetId, TargetId)                                       \
  X(SCSI_REQUEST_BLOCK, Lun, Lun)                                                 \
  X(SCSI_REQUEST_BLOCK, QueueTag, QueueTag)                                       \
  X(SCSI_REQUEST_BLOCK, QueueAction, QueueAction)                                 \
  X(SCSI_REQUEST_BLOCK, CdbLength, CdbLength)                                     \
  X(SCSI_REQUEST_BLOCK, SenseInfoBufferLength, SenseInfoBufferLength)             \
  X(SCSI_REQUEST_BLOCK, SrbFlags, SrbFlags)                                       \
  X(SCSI_REQUEST_BLOCK, DataTransferLength, DataTransferLength)                   \
  X(SCSI_REQUEST_BLOCK, TimeOutValue, TimeOutValue)                               \
  X(SCSI_REQUEST_BLOCK, DataBuffer, DataBuffer)                                   \
  X(SCSI_REQUEST_BLOCK, SenseInfoBuffer, SenseInfoBuffer)                         \
  X(SCSI_REQUEST_BLOCK, NextSrb, NextSrb)                                         \
  X(SCSI_REQUEST_BLOCK, OriginalRequest, OriginalRequest)                         \
  X(SCSI_REQUEST_BLOCK, SrbExtension, SrbExtension)                               \
  X(SCSI_REQUEST_BLOCK, QueueSortKey, QueueSortKey)                               \
  X(SCSI_REQUEST_BLOCK, Cdb, Cdb)                                                 \
  X(SCSI_SUPPORTED_CONTROL_TYPE_LIST, MaxControlType, MaxControlType)             \
  X(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList, SupportedTypeList)       \
  X(UNICODE_STRING, Length, Length)                                               \
  X(UNICODE_STRING, MaximumLength, MaximumLength)                                 \
  X(UNICODE_STRING, Buffer, Buffer)                                               \
  X(GROUP_AFFINITY, Mask, Mask)                                                   \
  X(GROUP_AFFINITY, Group, Group)                                                 \
  X(PROCESSOR_NUMBER, Group, Group)                                               \
  X(PROCESSOR_NUMBER, Number, Number)                                             \
  X(PHYSICAL_ADDRESS, QuadPart, QuadPart)                                         \
  X(XSTATE_SAVE, Prev, Prev)                                                      \
  X(XSTATE_SAVE, Thread, Thread)                                                  \
  X(XSTATE_SAVE, Level, Level)                                                    \
  X(XSTATE_SAVE, XStateContext, XStateContext)                                    \
  X(XSTATE_CONTEXT, Mask, Mask)                                                   \
  X(XSTATE_CONTEXT, Length, Length)                                               \
  X(XSTATE_CONTEXT, Area, Area)                                                   \
  X(XSTATE_CONTEXT, Buffer, Buffer)

// Whole structures whose size MinGW's DDK gives in full.
#define KX_DDK_SIZES(X)  \
  X(ACCESS_RANGE)        \
  X(SCSI_REQUEST_BLOCK)  \
  X(STOR_DEVICE_CAPABILITIES) \
  X(UNICODE_STRING)      \
  X(GROUP_AFFINITY)      \
  X(PROCESSOR_NUMBER)    \
  X(PHYSICAL_ADDRESS)    \
  X(XSTATE_CONTEXT)      \
  X(XSTATE_SAVE)
