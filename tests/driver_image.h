// The driver image the system tests boot: the shared object of this build, or the image the
// environment names in KX_DRIVER_IMAGE (CI runs the system tests again with kx.sys).
#pragma once

#include <memory>
#include <string>

#include "host/driver_image.h"

namespace kxtest {

inline std::string DriverImagePath()
{
    return host::DefaultDriverImagePath(KX_DRIVER_IMAGE);
}

inline std::shared_ptr<host::FileDriverImage> OpenDriverImage()
{
    return host::OpenDriverImage(DriverImagePath());
}

// Calls the driver's function `name` of no arguments that returns a count. In the Windows
// image every function has the Microsoft convention, in the shared object the compiler's.
inline uint32_t CallDriverCount(const host::FileDriverImage& image, const char* name)
{
    void* routine = image.Symbol(name);
    if (dynamic_cast<const host::PeDriverImage*>(&image) != nullptr)
        return reinterpret_cast<uint32_t(NTAPI*)()>(routine)();
    return reinterpret_cast<uint32_t (*)()>(routine)();
}

} // namespace kxtest
