// The platform-service record: the one door through which the core reaches memory, time,
// notifications, printing, the parity engines and physical I/O. The miniport fills it once
// and hands it to KX_Initialize; the core keeps its address for its whole life.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

struct KX_LOGICAL_DEVICE_SUMMARY;

// Memory ids the core passes to the copy and zero services and tags its regions with.
constexpr uint16_t KX_MEMORY_ID_STACK = 10;
constexpr uint16_t KX_MEMORY_ID_GLOBAL = 20;
constexpr uint16_t KX_MEMORY_ID_OTHER = 30;
constexpr uint16_t KX_MEMORY_ID_CPU = 40;
constexpr uint16_t KX_MEMORY_ID_DATA = 50;

// Memory kinds of the four descriptors.
constexpr uint32_t KX_MEMORY_KIND_CPU = 0;
constexpr uint32_t KX_MEMORY_KIND_DATA = 1;
constexpr uint32_t KX_MEMORY_KIND_FLASH = 2;
constexpr uint32_t KX_MEMORY_KIND_STATIC = 3;

constexpr uint32_t KX_OS_BUS_SLOTS = 7;
constexpr uint32_t KX_OS_LIMITS_TABLE_ENTRIES = 20;
constexpr uint32_t KX_OS_TUNABLE_OVERRIDES = 32;
constexpr uint32_t KX_OS_CONTROLLER_NAME_SIZE = 32;

struct KX_MEMORY_DESCRIPTOR {
    uint16_t MemoryId;
    uint64_t Address; // base address of the area
    uint32_t Size;    // bytes
};

// Housekeeping limits: five outputs (the third is left as it is) and a 20-word table.
typedef void (*KX_OS_GET_LIMITS)(uint32_t* batteryOk, uint32_t* second, uint32_t* third,
                                 uint32_t* fourth, uint32_t* fifth,
                                 uint32_t table[KX_OS_LIMITS_TABLE_ENTRIES]);
// List services (copy, compare, XOR) and bus start routines: they take a block whose
// pServiceArgs (list services) or request fields (bus) describe the work, set Status and
// call the block's callback exactly once.
typedef void (*KX_OS_IOC_SERVICE)(KX_IOC* ioc);
typedef void (*KX_OS_COPY_MEMORY)(void* destination, const void* source, uint16_t destinationId,
                                  uint16_t sourceId, uint32_t length);
typedef void (*KX_OS_ZERO_MEMORY)(void* address, uint16_t memoryId, uint32_t length);
// Runs the block's callback on the core's serialised context after the delay; exactly once.
typedef void (*KX_OS_START_TIMER)(KX_IOC* ioc, uint32_t milliseconds);
// Alarm notification: (alarm bits, 0, alarm bits).
typedef void (*KX_OS_NOTIFY)(uint32_t alarmBits, uint32_t zero, uint32_t alarmBitsAgain);
// Event hook: event code and a pointer to its eight 32-bit arguments.
typedef void (*KX_OS_POST_EVENT)(uint16_t eventCode, uint32_t* arguments);
typedef uint32_t (*KX_OS_DEBUG_PRINT)(const char* format, ...);

struct KX_OS_SERVICES {
    KX_MEMORY_DESCRIPTOR CpuMemory;    // kind 0: cached block the core carves its regions from
    KX_MEMORY_DESCRIPTOR DataMemory;   // kind 1: DMA-capable buffers
    uint32_t DeferWriteFlush;          // 1: a completed host write starts the flush-data request
    KX_MEMORY_DESCRIPTOR FlashMemory;  // kind 2; absent (zero)
    KX_MEMORY_DESCRIPTOR StaticMemory; // kind 3; absent (zero)
    uint16_t StackMemoryId;            // 10
    uint16_t GlobalMemoryId;           // 20
    uint16_t OtherMemoryId;            // 30; unused by the core
    KX_OS_GET_LIMITS GetLimits;
    KX_OS_IOC_SERVICE MemMoveList;
    KX_OS_IOC_SERVICE CompareList;
    KX_OS_IOC_SERVICE XorList;
    KX_OS_COPY_MEMORY CopyMemory;
    KX_OS_ZERO_MEMORY ZeroMemory;
    KX_OS_START_TIMER StartTimer;
    KX_OS_NOTIFY Notify;
    KX_OS_POST_EVENT PostEvent; // may be null
    KX_OS_DEBUG_PRINT DebugPrint;
    uint32_t BusCount;
    KX_OS_IOC_SERVICE BusStartIo[KX_OS_BUS_SLOTS]; // entry k serves route kind k + 1
    uint32_t BusValue[KX_OS_BUS_SLOTS];            // per bus: the management channel id
    uint32_t IocExtensionSize; // bytes of platform area behind every block, at least 28
    uint64_t HostSerialNumber; // 0 turns configuration writes off for the run
    uint32_t RandomSeed;
    uint32_t OrderedMemMove;      // 1: list copies of one owner run in sequence order
    uint32_t IoPathMode;          // 0: KX_PerformIo never splits a request
    uint32_t ConfigWritesEnabled; // configuration updates reach the disks only while 1
    uint32_t DeviceChangeMode;    // threshold of the disk change level; 5 disables it
    char ControllerName[KX_OS_CONTROLLER_NAME_SIZE];
    KX_OS_IOC_SERVICE PerformIo; // written by KX_Initialize with KX_PerformIo
    uint32_t AlarmState;         // current alarm level, owned by the core
    uint32_t AlarmStateReserved; // cleared with AlarmState
    uint32_t TunableOverrideMask;
    uint32_t TunableOverrides[KX_OS_TUNABLE_OVERRIDES];
    KX_LOGICAL_DEVICE_SUMMARY* LogicalDeviceSummaryList; // owned by the core
};
