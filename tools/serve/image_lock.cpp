/*
 * Collects the settings' drive image paths and NV folder, then tries a non-blocking flock on each,
 * stopping at the first conflict.
 */
#include "image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace kxtool {

bool LockImages(const host::MachineSettings& settings, std::string* error) {
  std::vector<std::string> paths;
  for (const host::ControllerSpec& c : settings.controllers) {
    for (const host::DriveSpec& d : c.drives) {
      if (!d.Get("image").empty()) paths.push_back(settings.Path(d.Get("image")));
    }
  }
  if (!settings.platform.nv_dir.empty()) paths.push_back(settings.platform.nv_dir);
  for (const std::string& path : paths) {
    // Held open, and so locked, until the process ends.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // not there yet: nothing to share
    // A flock belongs to one open of the file, so two drives naming the same image conflict here
    // even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *error = path + " is in use by another machine (a kx serve, or an NBD export of it)";
      ::close(fd);
      // Locks taken on earlier paths stay held after this failure.
      return false;
    }
  }
  return true;
}

}  // namespace kxtool
