# Cross build of the driver as a Windows x64 kernel-mode image with MinGW-w64
# (g++-mingw-w64-x86-64-win32). Only the driver and its build-time checks are built so.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(KX_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool)
set(KX_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compiler check links a program against the C runtime, which a driver never has.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
