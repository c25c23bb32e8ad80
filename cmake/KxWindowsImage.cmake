# The Windows build: the driver's sources as kx.sys, a native-subsystem x64 image entered at
# DriverEntry, with no C or C++ runtime, importing only from ntoskrnl.exe, hal.dll and
# storport.sys through import libraries made from platform/windows/*.def. Kernel-mode rules:
# no exceptions, RTTI, thread-safe statics (they call the runtime), stack protector or red zone;
# unwind data stays, for the kernel's stack walks.
set(kx_sys_dirs kx/core/source kx/hw/cmn kx/hw/ich6 kx/hw/nvme kx/win)
set(kx_sys_sources "")
foreach(dir IN LISTS kx_sys_dirs)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(APPEND kx_sys_sources ${found})
endforeach()
list(APPEND kx_sys_sources "${CMAKE_SOURCE_DIR}/platform/windows/kx_sys_runtime.cpp")

set(kx_import_libs "")
foreach(module IN ITEMS ntoskrnl hal storport)
  set(def "${CMAKE_SOURCE_DIR}/platform/windows/${module}.def")
  set(lib "${CMAKE_BINARY_DIR}/import/lib${module}.a")
  add_custom_command(OUTPUT "${lib}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/import"
                     COMMAND ${KX_MINGW_DLLTOOL} --input-def "${def}" --output-lib "${lib}"
                     DEPENDS "${def}" COMMENT "import library of ${module}" VERBATIM)
  list(APPEND kx_import_libs "${lib}")
endforeach()
add_custom_target(kx_import_libs DEPENDS ${kx_import_libs})

add_library(kx_sys SHARED ${kx_sys_sources})
add_dependencies(kx_sys kx_import_libs)
get_filename_component(kx_sys_stem "${KX_SYS_NAME}" NAME_WE)
set_target_properties(kx_sys PROPERTIES OUTPUT_NAME ${kx_sys_stem} PREFIX "" SUFFIX ".sys")
target_include_directories(kx_sys PRIVATE kx/core/include kx/hw kx/win platform/include)
target_compile_options(kx_sys PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics
                       -fno-stack-protector -mno-red-zone
                       -fno-ident)
target_link_options(kx_sys PRIVATE -nostdlib LINKER:--subsystem,native LINKER:--entry,DriverEntry
                    LINKER:--exclude-all-symbols LINKER:--dynamicbase LINKER:--nxcompat
                    LINKER:--high-entropy-va LINKER:--image-base,0x140000000
                    LINKER:--disable-auto-import LINKER:--disable-runtime-pseudo-reloc
                    LINKER:--no-insert-timestamp)
# libgcc only for the stack probe of large frames (___chkstk_ms), which calls nothing.
target_link_libraries(kx_sys PRIVATE ${kx_import_libs} gcc)

enable_testing()
add_subdirectory(tests/windows)
