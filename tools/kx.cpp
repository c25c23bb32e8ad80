// kx: describe the simulated machine kx runs on.
#include <cstdio>

#include "sim/machine.h"

int main() {
  sim::Machine machine;
  std::printf("kx simulated machine: %u processor(s), %zu PCI function(s), clock at %llu ns\n",
              machine.processors(), machine.functions().size(),
              static_cast<unsigned long long>(machine.events().Now()));
  return 0;
}
