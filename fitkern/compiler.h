// What the kernels need of the compiler and the C library beyond C++17, in
// one place, so that other toolchains meet it only here. (What they need of
// the CPU is in cpu.h.)
#ifndef FITKERN_COMPILER_H
#define FITKERN_COMPILER_H

#include <cmath>

#if defined(_MSC_VER) && !defined(__clang__)
#define FITKERN_MSVC 1
#endif

#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(FITKERN_MSVC)
#define FITKERN_ALWAYS_INLINE __forceinline
#else
#define FITKERN_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_NEVER_INLINE [[gnu::noinline]]
#elif defined(FITKERN_MSVC)
#define FITKERN_NEVER_INLINE __declspec(noinline)
#else
#define FITKERN_NEVER_INLINE
#endif

// A hint that the cache line holding *address will be read soon. It never
// faults and changes no result; the address must still lie inside an array.
#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_PREFETCH(address) __builtin_prefetch((address), 0, 3)
#elif defined(FITKERN_MSVC) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#define FITKERN_PREFETCH(address) _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_T0)
#elif defined(FITKERN_MSVC) && defined(_M_ARM64)
#include <intrin.h>
#define FITKERN_PREFETCH(address) __prefetch(address)
#else
#define FITKERN_PREFETCH(address) static_cast<void>(address)
#endif

// MSVC before Visual Studio 2022 contracts a * b + c into a fused multiply-add
// under /fp:precise once /arch allows FMA; later versions do so only under
// /fp:contract or /fp:fast. Contraction is off for every unit either way.
#if defined(FITKERN_MSVC)
#pragma fp_contract(off)
#endif

// glibc 2.29 gave log a new symbol version (the same function without the
// old error-handling wrapper); binding to the version that every x86-64
// glibc has keeps the wheel installable on older systems (manylinux_2_28)
// and gives the same values.
#if defined(__GLIBC__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__asm__(".symver log,log@GLIBC_2.2.5");
#endif

#endif
