// What the kernels and the module need of the compiler, the C library and the
// CPU beyond C++17, in one place, so that other toolchains meet it only here.
#ifndef FITKERN_PLATFORM_H
#define FITKERN_PLATFORM_H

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

// A function or variable that the built module exports by name.
#if defined(_WIN32)
#define FITKERN_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define FITKERN_EXPORT __attribute__((visibility("default")))
#else
#define FITKERN_EXPORT
#endif

// A hint that the cache line holding *address will be read soon. It never
// faults and changes no result; the address must still lie inside an array.
#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_PREFETCH(address) __builtin_prefetch((address), 0, 3)
#elif defined(FITKERN_MSVC) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#define FITKERN_PREFETCH(address) \
    _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_T0)
#elif defined(FITKERN_MSVC) && defined(_M_ARM64)
#include <intrin.h>
#define FITKERN_PREFETCH(address) __prefetch(address)
#else
#define FITKERN_PREFETCH(address) static_cast<void>(address)
#endif

// printf-style checking of a function's format argument (counted from 1, the
// object of a member function included) against the arguments from `first`.
#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_PRINTF_FORMAT(index, first) __attribute__((format(printf, index, first)))
#else
#define FITKERN_PRINTF_FORMAT(index, first)
#endif

// Lifts the warning for aggregates initialised in part, between PUSH and POP.
// MSVC has no such warning.
#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_DIAGNOSTIC_PUSH _Pragma("GCC diagnostic push")
#define FITKERN_DIAGNOSTIC_POP _Pragma("GCC diagnostic pop")
#define FITKERN_IGNORE_MISSING_FIELD_INITIALIZERS \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")
#else
#define FITKERN_DIAGNOSTIC_PUSH
#define FITKERN_DIAGNOSTIC_POP
#define FITKERN_IGNORE_MISSING_FIELD_INITIALIZERS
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

// ---- CPU features, for the choice of target --------------------------------

namespace fitkern {
namespace platform {

// A processor as the table of CPU families tells it apart (fitkern/families.h):
// CPUID's vendor, display family and display model.
enum class Vendor { other, intel, amd };
struct CpuModel {
    Vendor vendor;
    unsigned family, model;
};

}  // namespace platform
}  // namespace fitkern

//
// Not seen by the kernel units: they are compiled with their target's flags,
// and a copy of these inline functions made there could be the one that the
// linker keeps for a baseline unit.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(FITKERN_TARGET_NS)
#define FITKERN_X86_64_QUERIES 1

#if defined(FITKERN_MSVC)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif

namespace fitkern {
namespace platform {

// The x86-64 features behind the vector targets, from the words that CPUID
// and XGETBV return. Plain bit logic, compiled by every compiler; only MSVC's
// query below reads the words from the CPU itself.
struct CpuidWords {
    unsigned max_leaf;                        // leaf 0, eax
    unsigned vendor_ebx, vendor_edx, vendor_ecx;  // leaf 0: "Genu" "ineI" "ntel"
    unsigned leaf1_eax, leaf1_ecx;            // leaf 1
    unsigned leaf7_ebx;                       // leaf 7, subleaf 0; 0 past max_leaf
    unsigned long long xcr0;                  // XGETBV(0); 0 unless leaf 1 has OSXSAVE
};

struct X86Features {
    bool avx2, fma;                                   // with the YMM state saved by the OS
    bool avx512f, avx512cd, avx512bw, avx512dq, avx512vl;  // with the ZMM and mask state saved
    CpuModel cpu;
};

constexpr bool bit(unsigned long long word, int n) { return (word >> n) & 1u; }

// Vendor from leaf 0's string, family and model as the vendors' manuals
// combine the base and extended fields of leaf 1's eax.
constexpr CpuModel decode_model(const CpuidWords &w) {
    const unsigned base_family = (w.leaf1_eax >> 8) & 0xF;
    const unsigned base_model = (w.leaf1_eax >> 4) & 0xF;
    const unsigned family = base_family == 0xF ? base_family + ((w.leaf1_eax >> 20) & 0xFF)
                                               : base_family;
    const bool extended_model = base_family == 0x6 || base_family == 0xF;
    const unsigned model =
        extended_model ? base_model | (((w.leaf1_eax >> 16) & 0xF) << 4) : base_model;
    Vendor vendor = Vendor::other;
    if (w.vendor_ebx == 0x756E6547 && w.vendor_edx == 0x49656E69 && w.vendor_ecx == 0x6C65746E)
        vendor = Vendor::intel;  // "GenuineIntel"
    if (w.vendor_ebx == 0x68747541 && w.vendor_edx == 0x69746E65 && w.vendor_ecx == 0x444D4163)
        vendor = Vendor::amd;  // "AuthenticAMD"
    return CpuModel{vendor, family, model};
}

constexpr X86Features decode(const CpuidWords &w) {
    const bool ymm = bit(w.leaf1_ecx, 27) && (w.xcr0 & 0x6) == 0x6;  // OSXSAVE; SSE and AVX state
    const bool zmm = ymm && (w.xcr0 & 0xE0) == 0xE0;                 // opmask, ZMM_Hi256, Hi16_ZMM
    const bool avx = ymm && bit(w.leaf1_ecx, 28);
    X86Features f{};
    f.avx2 = avx && bit(w.leaf7_ebx, 5);
    f.fma = avx && bit(w.leaf1_ecx, 12);
    f.avx512f = zmm && bit(w.leaf7_ebx, 16);
    f.avx512dq = zmm && bit(w.leaf7_ebx, 17);
    f.avx512cd = zmm && bit(w.leaf7_ebx, 28);
    f.avx512bw = zmm && bit(w.leaf7_ebx, 30);
    f.avx512vl = zmm && bit(w.leaf7_ebx, 31);
    f.cpu = decode_model(w);
    return f;
}

#if defined(FITKERN_MSVC)

inline X86Features query_x86() {
    int r[4];
    CpuidWords w{};
    __cpuid(r, 0);
    w.max_leaf = static_cast<unsigned>(r[0]);
    w.vendor_ebx = static_cast<unsigned>(r[1]);
    w.vendor_ecx = static_cast<unsigned>(r[2]);
    w.vendor_edx = static_cast<unsigned>(r[3]);
    __cpuid(r, 1);
    w.leaf1_eax = static_cast<unsigned>(r[0]);
    w.leaf1_ecx = static_cast<unsigned>(r[2]);
    if (w.max_leaf >= 7) {
        __cpuidex(r, 7, 0);
        w.leaf7_ebx = static_cast<unsigned>(r[1]);
    }
    if (bit(w.leaf1_ecx, 27)) w.xcr0 = _xgetbv(0);
    return decode(w);
}

// /arch:AVX2 lets MSVC use FMA as well, and /arch:AVX512 the CD, BW, DQ and
// VL extensions besides F: a unit built so runs only where all of them do.
inline bool cpu_runs_avx2() {
    const X86Features f = query_x86();
    return f.avx2 && f.fma;
}
inline bool cpu_runs_avx512() {
    const X86Features f = query_x86();
    return f.avx512f && f.avx512cd && f.avx512bw && f.avx512dq && f.avx512vl;
}
inline bool cpu_runs_avx512vl() { return cpu_runs_avx512(); }
inline CpuModel cpu_model() { return query_x86().cpu; }

#else

// -mavx2 and -mavx512f enable exactly those sets (and what they imply).
inline bool cpu_runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
inline bool cpu_runs_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
// -mavx512f -mavx512vl, for the 128-bit AVX-512VL target.
inline bool cpu_runs_avx512vl() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
// Leaves 0 and 1 alone: the features come from the compiler's queries above.
inline CpuModel cpu_model() {
    CpuidWords w{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return CpuModel{Vendor::other, 0, 0};
    w.max_leaf = a;
    w.vendor_ebx = b;
    w.vendor_ecx = c;
    w.vendor_edx = d;
    if (__get_cpuid(1, &a, &b, &c, &d)) w.leaf1_eax = a;
    return decode_model(w);
}

#endif

}  // namespace platform
}  // namespace fitkern

#endif  // x86-64 CPU queries

#endif
