// The core's verbose trace entry. It is called from everywhere in the core, so it lives
// apart from the dumps and drags none of their tables into what uses it.

#include "kx_runtime_services.h"

void KX_VerboseTrace(const char*, ...) {}
