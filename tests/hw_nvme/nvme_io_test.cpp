#include "hw_nvme/nvme_rig.h"
