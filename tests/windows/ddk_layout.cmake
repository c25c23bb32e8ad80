# cmake -DASM=<ddk_layout.s> -DOUT=<ddk_layout.h> -P ddk_layout.cmake: the measures that
# ddk_layout.c left in its assembly, as KX_DDK_<type>_<field> constants.
file(STRINGS "${ASM}" lines REGEX "#KXLAYOUT ")
set(text "// Generated from MinGW-w64's DDK headers by tests/windows/ddk_layout.cmake.\n#pragma once\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "#KXLAYOUT ([A-Za-z0-9_]+) ([0-9]+)" found "${line}")
  if(found)
    string(APPEND text "#define KX_DDK_${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
