# Cross build for 64-bit Arm Linux with Debian's GNU cross toolchain
# (g++-aarch64-linux-gnu); ctest runs the test programs under qemu-user.
# The Python module is not cross-built: configure with -DFITKERN_BUILD_MODULE=OFF.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Where Debian's cross packages put the target's C library and headers.
set(FITKERN_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH
    "The aarch64 C library's root, for the loader that qemu-user runs programs with")
set(CMAKE_FIND_ROOT_PATH ${FITKERN_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${FITKERN_AARCH64_SYSROOT})
