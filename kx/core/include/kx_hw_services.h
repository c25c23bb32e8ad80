// Services of the hardware layer that the core calls: the physical I/O entry and the
// management channel behind it, drive commands, the NVMe-array test, the hand-over lists
// of the NVMe paths, and the controller table and drive tables the core reads.
#pragma once

#include <cstdint>

#include "kx_ioc.h"

struct KX_HW_CommonCtrlInfo;
struct KX_HW_DEVICE_SLOT;
// Row of the drive summary the system information report keeps (id, device number, ...).
struct KX_HW_DRIVE_SUMMARY;
// Row of the drive locations the system information report keeps.
struct KX_HW_DRIVE_LOCATION;

constexpr uint32_t KX_HW_MAX_CONTROLLERS = 67;
constexpr uint32_t KX_HW_MAX_DRIVE_SLOTS = 64;

// What one SATA member command may carry: the adapter's largest transfer and the PRD entries
// of an AHCI command table, one at least for every page of data memory a transfer touches.
constexpr uint32_t KX_HW_MAX_TRANSFER_BYTES = 0x37000;
constexpr uint32_t KX_HW_MAX_SG_ELEMENTS = 56;
constexpr uint32_t KX_HW_SG_PAGE_BYTES = 4096;

// Sub-codes of KX_HW_CMN_SetDriveWriteCache.
constexpr uint32_t KX_HW_WRITE_CACHE_ON = 0x4000;
constexpr uint32_t KX_HW_WRITE_CACHE_OFF = 0x4001;

// An UNMAP for one drive, as every caller hands it to the bus start routine: flag
// KX_IOC_FLAG_UNMAP (neither read nor write) and the 4K flag of the drive's sectors; Device
// names the drive as for every other I/O; Lba 0; chunk entry 0 holds an ATA TRIM range list of
// SectorCount blocks of KX_TRIM_LIST_BLOCK bytes (whatever the drive's sector size, as DATA SET
// MANAGEMENT counts them). Each 8-byte little-endian entry holds a drive LBA in bits 0-47 and a
// count of at most KX_TRIM_RANGE_BLOCKS drive sectors in bits 48-63; unused entries are 0.
constexpr uint32_t KX_TRIM_LIST_BLOCK = 512;
constexpr uint32_t KX_TRIM_RANGES_PER_BLOCK = KX_TRIM_LIST_BLOCK / 8;
constexpr uint32_t KX_TRIM_RANGE_BLOCKS = 65535;
constexpr uint64_t KX_TRIM_LBA_LIMIT = 1ull << 48;

inline uint64_t KX_TrimRange(uint64_t lba, uint32_t blocks)
{
    return (lba & (KX_TRIM_LBA_LIMIT - 1)) | static_cast<uint64_t>(blocks) << 48;
}

inline uint64_t KX_TrimRangeLba(uint64_t range)
{
    return range & (KX_TRIM_LBA_LIMIT - 1);
}

inline uint32_t KX_TrimRangeBlocks(uint64_t range)
{
    return static_cast<uint32_t>(range >> 48);
}

// Writes [lba, lba + blocks) as entries of at most KX_TRIM_RANGE_BLOCKS from `output`, no more
// than `room`; answers the entries written.
inline uint32_t KX_TrimRangesOf(uint64_t lba, uint64_t blocks, uint64_t* output, uint32_t room)
{
    uint32_t written = 0;
    while (blocks != 0 && written < room) {
        const uint32_t n =
            blocks > KX_TRIM_RANGE_BLOCKS ? KX_TRIM_RANGE_BLOCKS : static_cast<uint32_t>(blocks);
        output[written++] = KX_TrimRange(lba, n);
        lba += n;
        blocks -= n;
    }
    return written;
}

// The bus start routine in entry 0 of KX_OS_SERVICES.BusStartIo. The route word holds only
// the path; device 0xFFFF goes to the controller layer's management channel. Completes by
// calling the block's callback exactly once with Status set.
void KX_HW_CMN_DeviceIO(KX_IOC* ioc);
// Management channel of the controller families; completes the IOC through its callback.
void KX_HW_CMN_ManagementCommand(KX_IOC* ioc);
// Answers the system information report (message 4096) into the IOC's request buffer.
void KX_HW_CMN_GetSystemInfo(KX_IOC* ioc);
// ATA SET FEATURES write cache on or off: 1, 3 bad drive or command failed, 11 controller
// missing or not started, 56 NVMe drive.
uint32_t KX_HW_CMN_SetDriveWriteCache(uint32_t driveNumber, uint32_t subCode);
// Passes the value to every controller's broadcast routine (the alarm buzzer).
void KX_HW_CMN_BroadcastAll(uint32_t value);
// Finishes the initialisation of controllers found late.
void KX_HW_CMN_FinalInitialization(void);
// Rescans every controller's ports and rebuilds the drive table.
void KX_HW_CMN_RescanAll(void);
// Shared interrupt routine of the SATA-family controllers: true when claimed.
bool KX_HW_CMN_InterruptAll(KX_HW_CommonCtrlInfo* controller);
// Reports every array element on the slot's drive to KX_ReportMemberError.
void KX_HW_CMN_RemoveControllerDrives(KX_HW_DEVICE_SLOT* row);
// True when the logical device (low 8 bits of the handle) exists and its first element on a
// drive slot names an NVMe drive.
bool KX_IsNvmeArray(uint32_t handle);
// The drive of this number is an NVMe namespace.
bool KX_IsNvmeDrive(uint32_t driveNumber);

// Takes the spin flag of the core's NVMe pool waiting queue; the caller appends itself
// (KX_QueueNVMePoolWaiter) and releases the flag.
void KX_LockNvmePoolWaitQueue(void);
void KX_UnlockNvmePoolWaitQueue(void);
// NVMe array continuation list: the routine runs later, from the NVMe array callback DPC.
void KX_QueueCallback2(KX_IOC* ioc, KX_IOC_CALLBACK routine);
void KX_IssueDpc2(void);
// Device completion list: requests released from an NVMe array's hold queue start again
// through the array's NVMe route from the device completion DPC.
void KX_QueueDeviceCompletion(KX_IOC* ioc);
void KX_IssueDeviceCompletionDpc(void);
// NVMe bad-block list: the NVMe bad-block DPC runs the NVMe remapping on the IOC.
void KX_QueueCallback3(KX_IOC* ioc);
void KX_IssueDpc3(void);

// Controller n (a disk record's controller digit) is entry n - 1.
extern KX_HW_CommonCtrlInfo* KX_AllControllerInfo[KX_HW_MAX_CONTROLLERS];
extern KX_HW_DRIVE_SUMMARY KX_HW_DriveSummaryTable[KX_HW_MAX_DRIVE_SLOTS];
extern KX_HW_DRIVE_LOCATION KX_HW_DriveLocations[KX_HW_MAX_DRIVE_SLOTS];
// The location word and byte the hardware layer keeps for the drive with this id; false (and
// zeros) when it keeps none.
bool KX_HW_DriveLocation(uint64_t deviceId, uint16_t* word, uint8_t* byte);
// The same for the drive with this number: its own entry when that carries the id (drives that
// report one serial number share one id), else the first entry that carries it.
bool KX_HW_DriveLocation(uint64_t deviceId, uint32_t driveNumber, uint16_t* word, uint8_t* byte);
// Interrupts claimed and not claimed; seed material of KX_Random.
extern uint32_t KX_HW_InterruptClaimedCount;
extern uint32_t KX_HW_InterruptUnclaimedCount;
