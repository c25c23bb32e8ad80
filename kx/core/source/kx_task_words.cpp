// The task words as the engine prints and reports them: the text of each kind and the events
// a kind posts at each end.
#include "kx_task.h"

const char* KX_TaskKindText(uint32_t kind)
{
    switch (kind) {
    case KX_TASK_NOT_ACTIVE:
        return " Not Active \n";
    case KX_TASK_TRANSFORM:
        return " Transform \n";
    case KX_TASK_CREATE:
        return " Create \n";
    case KX_TASK_CHECK:
        return " Check \n";
    case KX_TASK_COPY:
        return " Copy \n";
    case KX_TASK_RESTORE:
        return " Restore \n";
    case KX_TASK_CHECK_BITMAP:
        return " Check Bitmap \n";
    case KX_TASK_FLUSH_BITMAP:
        return " Flush Bitmap \n";
    case KX_TASK_ZERO:
        return " Zero \n";
    default:
        return " unknown \n";
    }
}

KX_TASK_EVENTS KX_TaskEvents(uint32_t kind)
{
    switch (kind) {
    case KX_TASK_TRANSFORM:
        return {1020, 1021, 1022, 1097, 1107, 1102};
    case KX_TASK_CREATE:
    case KX_TASK_ZERO:
        return {1026, 1027, 1028, 1100, 1110, 1105};
    case KX_TASK_CHECK:
    case KX_TASK_CHECK_BITMAP:
        return {1023, 1024, 1025, 1098, 1108, 1103};
    case KX_TASK_COPY:
        return {1053, 1054, 1055, 1101, 1111, 1106};
    case KX_TASK_RESTORE:
        return {1017, 1018, 1019, 1099, 1109, 1104};
    default:
        return {0, 0, 0, 0, 0, 0};
    }
}
