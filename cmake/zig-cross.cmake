# Cross build with zig's bundled clang and C libraries, for the target that
# FITKERN_ZIG_TARGET names in zig's spelling: x86_64-windows-gnu,
# aarch64-macos, x86_64-macos, or x86_64-linux-musl (Linux with zig's own C
# library, whose log is the one that zig links into Windows programs). FITKERN_ZIG_BIN is a folder with three
# programs: zig, and zig-ar and zig-ranlib, which run `zig ar` and `zig ranlib`
# (.ci/lib.sh's zig_programs writes them for the ziglang package). The Python module is not built by
# this file: configure with -DFITKERN_BUILD_MODULE=OFF (.ci/macos-cross and
# .ci/windows-cross compile and link the module's units themselves).
set(FITKERN_ZIG_BIN "" CACHE PATH "The folder of zig, zig-ar and zig-ranlib")
set(FITKERN_ZIG_TARGET "" CACHE STRING "zig's target triple")
if(NOT FITKERN_ZIG_TARGET OR NOT EXISTS "${FITKERN_ZIG_BIN}/zig")
  message(FATAL_ERROR "FITKERN_ZIG_TARGET names the target (e.g. x86_64-windows-gnu) "
                      "and FITKERN_ZIG_BIN the folder of the zig programs")
endif()
# The compiler checks configure projects of their own, which see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FITKERN_ZIG_BIN FITKERN_ZIG_TARGET)

if(FITKERN_ZIG_TARGET MATCHES "windows")
  set(CMAKE_SYSTEM_NAME Windows)
elseif(FITKERN_ZIG_TARGET MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
elseif(FITKERN_ZIG_TARGET MATCHES "linux")
  set(CMAKE_SYSTEM_NAME Linux)
else()
  message(FATAL_ERROR "no system known for the zig target ${FITKERN_ZIG_TARGET}")
endif()
string(REGEX REPLACE "-.*" "" FITKERN_ZIG_ARCH "${FITKERN_ZIG_TARGET}")
if(FITKERN_ZIG_ARCH STREQUAL "aarch64" AND CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${FITKERN_ZIG_ARCH})
endif()

set(CMAKE_C_COMPILER ${FITKERN_ZIG_BIN}/zig cc -target ${FITKERN_ZIG_TARGET})
set(CMAKE_CXX_COMPILER ${FITKERN_ZIG_BIN}/zig c++ -target ${FITKERN_ZIG_TARGET})
# zig's archiver: the host's ar writes archives that the Mach-O linker
# refuses.
set(CMAKE_AR ${FITKERN_ZIG_BIN}/zig-ar CACHE FILEPATH "zig's ar" FORCE)
set(CMAKE_RANLIB ${FITKERN_ZIG_BIN}/zig-ranlib CACHE FILEPATH "zig's ranlib" FORCE)
