// Error-injection points: named rows that a management command arms with a count and a device
// filter; while armed, the stage that owns a row turns its successful completions into
// KX_STATUS_IO_ERROR. The rows are copied to the management application as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_ioc.h"

constexpr uint32_t KX_INJECTION_TABLE_ROWS = 50;
constexpr uint32_t KX_INJECTION_NAME_BYTES = 64;
constexpr uint32_t KX_INJECTION_NAME_MAX = 59;
// The device filter that fails completions of any device.
constexpr uint32_t KX_INJECTION_ANY_DEVICE = 0xFFFF;

#pragma pack(push, 1)
struct KX_ERROR_INJECTION_POINT {
    uint64_t Generation; // 0 in a row; the configuration generation in row 0 of a host copy
    char Name[KX_INJECTION_NAME_BYTES];
    uint32_t RowId;
    uint32_t Reserved;
    uint32_t ArmedCount;   // completions still to fail; in row 0 of a host copy, the row count
    uint32_t DeviceFilter; // Device number to fail, or KX_INJECTION_ANY_DEVICE
    uint64_t Stage;        // the owning stage's routine; 0 while that stage is not built
};
#pragma pack(pop)
static_assert(sizeof(KX_ERROR_INJECTION_POINT) == 96);
static_assert(offsetof(KX_ERROR_INJECTION_POINT, Name) == 8);
static_assert(offsetof(KX_ERROR_INJECTION_POINT, RowId) == 72);
static_assert(offsetof(KX_ERROR_INJECTION_POINT, ArmedCount) == 80);
static_assert(offsetof(KX_ERROR_INJECTION_POINT, DeviceFilter) == 84);
static_assert(offsetof(KX_ERROR_INJECTION_POINT, Stage) == 88);

struct KX_ERROR_INJECTION_TABLE {
    KX_ERROR_INJECTION_POINT Row[KX_INJECTION_TABLE_ROWS];
    uint32_t Count; // rows in use, row 0 included
};

// The points table, and the BBR_ and MEM_ tables, which are kept and listed but fail nothing.
extern KX_ERROR_INJECTION_TABLE KX_InjectionPoints;
extern KX_ERROR_INJECTION_TABLE KX_InjectionBbr;
extern KX_ERROR_INJECTION_TABLE KX_InjectionMem;

// Fills the three tables (their counts end at 26, 12 and 22).
void KX_InitErrorInjection(void);
// Row of the points table named name, or 0.
uint32_t KX_FindInjectionRow(const char* name);
