# Cross-builds kestrom for one of Debian's architectures (cmake/targets.cmake)
# with Debian's own g++-TRIPLET, and runs what it built through user-mode
# QEMU, with no system-wide binfmt registration. The preset names the target:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DKESTROM_TARGET=armhf ...
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(KESTROM_TARGET "" CACHE STRING "The Debian architecture to build for, e.g. armhf")
kestrom_target(name "${KESTROM_TARGET}" target triplet emulator)
if(NOT triplet OR target STREQUAL amd64)
  message(FATAL_ERROR "cross.cmake: no target \"${KESTROM_TARGET}\" in cmake/targets.cmake")
endif()
# try_compile's own projects read this file again and need the target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROM_TARGET)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${triplet}")
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The test programs built for the target are its programs, linked against
# the cross C library: ctest starts them this way.
set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator} -L /usr/${triplet})
set(KESTROM_TARGET_EMULATOR ${emulator})
