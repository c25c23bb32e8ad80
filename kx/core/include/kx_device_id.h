// Identities of disks and arrays as the core and the management packets carry them.
#pragma once

#include <cstddef>
#include <cstdint>

// The two halves of a device handle: the device number and the route word.
// An IOC's DeviceKey has the same shape (bit 15 of Internal marks a parity-lock key).
struct KX_DEVICE_HANDLE {
    uint16_t Internal; // logical handle 1..255, or a physical device handle
    uint16_t Route;    // route word of a physical device (bus kind and path); 0 for arrays
};
static_assert(sizeof(KX_DEVICE_HANDLE) == 4);

// The identity records sit inside packed configuration records at 4-byte offsets, so
// they are packed to 4: the 64-bit id is never read through an 8-aligned pointer.
#pragma pack(push, 4)

// The core's 20-byte identity of a disk or array. Two ids name the same device when
// DeviceID and both handle halves are equal; the all-zero id marks an empty slot.
struct KX_CORE_DEVICE_ID {
    uint64_t DeviceID; // unique id; 0 = none
    KX_DEVICE_HANDLE DeviceHandle;
    uint32_t Reserved; // always 0
    uint8_t Flags;     // only bit 0 is stored with the id
    uint8_t SubFlags;  // carried
    uint16_t Carried;  // carried
};

// The 16-byte form carried by management packets and configuration records: the same
// fields without the reserved word. Widened to KX_CORE_DEVICE_ID on entry.
struct KX_MGMT_DEVICE_ID {
    uint64_t DeviceID;
    KX_DEVICE_HANDLE DeviceHandle;
    uint8_t Flags;
    uint8_t SubFlags;
    uint16_t Carried; // 0 on the wire
};

#pragma pack(pop)

static_assert(sizeof(KX_CORE_DEVICE_ID) == 20);
static_assert(offsetof(KX_CORE_DEVICE_ID, DeviceHandle) == 8);
static_assert(offsetof(KX_CORE_DEVICE_ID, Reserved) == 12);
static_assert(offsetof(KX_CORE_DEVICE_ID, Flags) == 16);
static_assert(offsetof(KX_CORE_DEVICE_ID, SubFlags) == 17);
static_assert(offsetof(KX_CORE_DEVICE_ID, Carried) == 18);
static_assert(sizeof(KX_MGMT_DEVICE_ID) == 16);
static_assert(offsetof(KX_MGMT_DEVICE_ID, DeviceHandle) == 8);
static_assert(offsetof(KX_MGMT_DEVICE_ID, Flags) == 12);
static_assert(offsetof(KX_MGMT_DEVICE_ID, SubFlags) == 13);
static_assert(offsetof(KX_MGMT_DEVICE_ID, Carried) == 14);

// The core's one null id, zeroed at start-up and written into every emptied slot.
extern KX_CORE_DEVICE_ID KX_NullDeviceRef;
