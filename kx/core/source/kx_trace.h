// The core's trace lines go to the platform's print service, which may be silent.
#pragma once

#include "kx_devmodel_neighbours.h"

#define KX_TRACE(...)                                                                      \
    do {                                                                                   \
        if (KX_OsServices != nullptr && KX_OsServices->DebugPrint != nullptr) {            \
            KX_OsServices->DebugPrint(__VA_ARGS__);                                        \
        }                                                                                  \
    } while (0)
