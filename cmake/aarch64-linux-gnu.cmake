# Cross build for 64-bit Arm with Debian's aarch64-linux-gnu toolchain
# (package g++-aarch64-linux-gnu). Every program is linked fully static, so
# that diaglog runs on an Android device as it is (adb push, run as root).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The programs and tests of that tree run here under qemu-aarch64 (package
# qemu-user); ctest and the end-to-end harness put it in front of them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: no loader and no shared C library are needed on the device.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# No -L /usr/aarch64-linux-gnu: static programs need no loader, and the
# program's path stays the emulator's first argument (diaglog -stop looks
# for "diaglog" there in the command line of the capture it stops).
find_program(DIAGLOG_QEMU qemu-aarch64)
if(DIAGLOG_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DIAGLOG_QEMU})
endif()
