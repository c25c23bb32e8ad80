// Status numbers carried in KX_IOC.Status and returned by the core's services.
// 1 is success; every other value names one failure. All layers share them.
#pragma once

#include <cstdint>

constexpr uint32_t KX_STATUS_SUCCESS = 1;
constexpr uint32_t KX_STATUS_ERROR = 3;
constexpr uint32_t KX_STATUS_ZERO_LENGTH = 6;
constexpr uint32_t KX_STATUS_INVALID_PARAMETER = 7;
constexpr uint32_t KX_STATUS_DEVICE_MISSING = 10;
constexpr uint32_t KX_STATUS_UNSUPPORTED = 11;
constexpr uint32_t KX_STATUS_UNKNOWN_COMMAND = 20;
constexpr uint32_t KX_STATUS_NO_BUFFER = 21;
constexpr uint32_t KX_STATUS_BAD_OFFSET = 22;
constexpr uint32_t KX_STATUS_KEY_EXISTS = 23;
// The keyed buffer tables call the same answer a duplicate key.
constexpr uint32_t KX_STATUS_DUPLICATE_KEY = KX_STATUS_KEY_EXISTS;
constexpr uint32_t KX_STATUS_NOT_FOUND = 24;
constexpr uint32_t KX_STATUS_IO_ERROR = 25;
constexpr uint32_t KX_STATUS_BUFFER_TOO_SMALL = 26;
constexpr uint32_t KX_STATUS_OUT_OF_RANGE = 27;
constexpr uint32_t KX_STATUS_NO_DEVICE = 29;
constexpr uint32_t KX_STATUS_XOR_ERROR = 32;
constexpr uint32_t KX_STATUS_COMPARE_MISMATCH = 33;
constexpr uint32_t KX_STATUS_TIMEOUT = 35;
constexpr uint32_t KX_STATUS_BAD_ROUTE = 36;
constexpr uint32_t KX_STATUS_MEDIUM_ERROR = 37;
constexpr uint32_t KX_STATUS_WRONG_GENERATION = 38;
constexpr uint32_t KX_STATUS_UPDATE_PENDING = 39;
constexpr uint32_t KX_STATUS_BUSY = 40;
constexpr uint32_t KX_STATUS_DEGRADED = 41;
constexpr uint32_t KX_STATUS_DEVICE_OFFLINE = 42;
constexpr uint32_t KX_STATUS_NOT_ALLOWED = 43;
constexpr uint32_t KX_STATUS_DUPLICATE_DEVICE = 44;
constexpr uint32_t KX_STATUS_NO_SPACE = 45;
constexpr uint32_t KX_STATUS_NO_FREE_HANDLE = 46;
constexpr uint32_t KX_STATUS_NO_SPARE = 47; // a Restore with no spare configured at all
constexpr uint32_t KX_STATUS_NO_MEMORY = 48;
constexpr uint32_t KX_STATUS_NO_CHANGE = 49;
constexpr uint32_t KX_STATUS_NOT_INITIALIZED = 55;
constexpr uint32_t KX_STATUS_INVALID_SUBCODE = 56;
// Stripe operation abandoned: passed up unchanged, parity work skipped.
constexpr uint32_t KX_STATUS_ABORTED = 58;
constexpr uint32_t KX_STATUS_ONE_SHOT = 59;
constexpr uint32_t KX_STATUS_SHUTDOWN = 60;
constexpr uint32_t KX_STATUS_WRONG_API_VERSION = 61;
constexpr uint32_t KX_STATUS_NO_PARTNER = 63; // a task's device or partner is missing
constexpr uint32_t KX_STATUS_CONTROLLER_NOT_FOUND = 65;
// Firmware download results (controller flash and drive microcode).
constexpr uint32_t KX_STATUS_FW_CRC_MISMATCH = 66;
constexpr uint32_t KX_STATUS_FW_BAD_SEQUENCE = 67;
constexpr uint32_t KX_STATUS_FW_UNALIGNED_OFFSET = 68;
constexpr uint32_t KX_STATUS_FW_IMAGE_TOO_SMALL = 69;
constexpr uint32_t KX_STATUS_FW_WRITE_FAILED = 71;
constexpr uint32_t KX_STATUS_TRANSFER_TOO_LARGE = 72;
constexpr uint32_t KX_STATUS_FW_ID_MISMATCH = 74;
constexpr uint32_t KX_STATUS_STATE_UNKNOWN = 75;
constexpr uint32_t KX_STATUS_SMART_ERROR = 76;
constexpr uint32_t KX_STATUS_FW_UNALIGNED_SIZE = 77;
// Two failures in one stripe (or one sector): the data cannot be rebuilt.
constexpr uint32_t KX_STATUS_UNRECOVERABLE = 80;
// Medium error met while remapping or during a rebuild read; handled like 37.
constexpr uint32_t KX_STATUS_MEDIUM_ERROR_BBR = 81;

inline bool KX_IsMedium(uint32_t status)
{
    return status == KX_STATUS_MEDIUM_ERROR || status == KX_STATUS_MEDIUM_ERROR_BBR;
}
