// What the kernels need of the compiler and the C library beyond C++17,
// in one place, so that other toolchains meet it only here.
#ifndef FITKERN_PLATFORM_H
#define FITKERN_PLATFORM_H

#include <cmath>

#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define FITKERN_ALWAYS_INLINE __forceinline
#else
#define FITKERN_ALWAYS_INLINE inline
#endif

// glibc 2.29 gave log a new symbol version (the same function without the
// old error-handling wrapper); binding to the version that every x86-64
// glibc has keeps the wheel installable on older systems (manylinux_2_28)
// and gives the same values.
#if defined(__GLIBC__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__asm__(".symver log,log@GLIBC_2.2.5");
#endif

#endif
