// Reading the configuration: the values of the configuration group being read, which the
// element validation compares each member disk's commit with.
#include "kx_config_discovery.h"

uint64_t KX_ReadConfigGeneration;
uint64_t KX_ReadConfigSerial;
uint64_t KX_ReadConfigChecksum512;
uint64_t KX_ReadConfigChecksum4K;
