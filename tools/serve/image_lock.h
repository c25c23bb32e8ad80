// Two machines must never write one disk: every program that boots a machine over image files
// (kx, kx serve, the nbdkit plugin) locks them first.
#pragma once

#include <string>

#include "host/settings.h"

namespace kxtool {

// Takes an exclusive lock on every image file and on the NV folder of `settings` for as long as
// the process lives. False, naming the image that another process holds, when one is taken.
// Call once per process: a second call finds the first one's locks.
bool LockImages(const host::MachineSettings& settings, std::string* error);

}  // namespace kxtool
