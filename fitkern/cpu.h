// What the choice of target asks of the CPU: its instruction-set features,
// as the operating system lets them be used, and its vendor, family and
// model, which the table of CPU families (families.h) is keyed on.
#ifndef FITKERN_CPU_H
#define FITKERN_CPU_H

#include "compiler.h"

namespace fitkern {
namespace cpu {

// The x86-64 features that the vector targets' flags enable, one bit each;
// a target names those it needs in target_list.h. AVX and AVX-512 count only
// where the OS saves their registers.
enum Feature : unsigned {
    avx2 = 1u << 0,
    fma = 1u << 1,
    avx512f = 1u << 2,
    avx512cd = 1u << 3,
    avx512bw = 1u << 4,
    avx512dq = 1u << 5,
    avx512vl = 1u << 6,
};

enum class Vendor { other, intel, amd };

// CPUID's vendor, display family and display model.
struct Model {
    Vendor vendor;
    unsigned family, model;
};

// The words that CPUID and XGETBV return, as far as the features above and
// the model need them.
struct CpuidWords {
    unsigned max_leaf;                            // leaf 0, eax
    unsigned vendor_ebx, vendor_edx, vendor_ecx;  // leaf 0: "Genu" "ineI" "ntel"
    unsigned leaf1_eax, leaf1_ecx;                // leaf 1
    unsigned leaf7_ebx;                           // leaf 7, subleaf 0; 0 past max_leaf
    unsigned long long xcr0;                      // XGETBV(0); 0 unless leaf 1 has OSXSAVE
};

constexpr bool bit(unsigned long long word, int n) { return (word >> n) & 1u; }

// Vendor from leaf 0's string, family and model as the vendors' manuals
// combine the base and extended fields of leaf 1's eax.
constexpr Model decode_model(const CpuidWords &w) {
    const unsigned base_family = (w.leaf1_eax >> 8) & 0xF;
    const unsigned base_model = (w.leaf1_eax >> 4) & 0xF;
    const unsigned family =
        base_family == 0xF ? base_family + ((w.leaf1_eax >> 20) & 0xFF) : base_family;
    const bool extended_model = base_family == 0x6 || base_family == 0xF;
    const unsigned model =
        extended_model ? base_model | (((w.leaf1_eax >> 16) & 0xF) << 4) : base_model;
    Vendor vendor = Vendor::other;
    if (w.vendor_ebx == 0x756E6547 && w.vendor_edx == 0x49656E69 && w.vendor_ecx == 0x6C65746E)
        vendor = Vendor::intel;  // "GenuineIntel"
    if (w.vendor_ebx == 0x68747541 && w.vendor_edx == 0x69746E65 && w.vendor_ecx == 0x444D4163)
        vendor = Vendor::amd;  // "AuthenticAMD"
    return Model{vendor, family, model};
}

// The Feature bits of the words. Plain bit logic, so that the tests can
// decode words described to them; read_words below reads this CPU's.
constexpr unsigned decode_features(const CpuidWords &w) {
    const bool ymm = bit(w.leaf1_ecx, 27) && (w.xcr0 & 0x6) == 0x6;  // OSXSAVE; SSE and AVX state
    const bool zmm = ymm && (w.xcr0 & 0xE0) == 0xE0;                 // opmask, ZMM_Hi256, Hi16_ZMM
    const bool avx = ymm && bit(w.leaf1_ecx, 28);
    unsigned f = 0;
    if (avx && bit(w.leaf7_ebx, 5)) f |= avx2;
    if (avx && bit(w.leaf1_ecx, 12)) f |= fma;
    if (zmm && bit(w.leaf7_ebx, 16)) f |= avx512f;
    if (zmm && bit(w.leaf7_ebx, 17)) f |= avx512dq;
    if (zmm && bit(w.leaf7_ebx, 28)) f |= avx512cd;
    if (zmm && bit(w.leaf7_ebx, 30)) f |= avx512bw;
    if (zmm && bit(w.leaf7_ebx, 31)) f |= avx512vl;
    return f;
}

}  // namespace cpu
}  // namespace fitkern

// The queries of this CPU. Not seen by the kernel units: they are compiled
// with their target's flags, and a copy of these inline functions made
// there could be the one that the linker keeps for a baseline unit.
#if !defined(FITKERN_TARGET_NS)

#if defined(__x86_64__) || defined(_M_X64)
#if defined(FITKERN_MSVC)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace fitkern {
namespace cpu {

#if defined(__x86_64__) || defined(_M_X64)

// The one reader of CPUID and XGETBV, on every compiler: the choice of
// target and the cache sizes (caches.cpp) both read the CPU through it.
struct CpuidLeaf {
    unsigned eax, ebx, ecx, edx;
};

// CPUID of `leaf` and `sub`leaf. Leaves past the maximum that leaf 0 (or
// 0x80000000 for the extended ones) gives return what the vendor pleases:
// callers check the maximum first.
inline CpuidLeaf cpuid(unsigned leaf, unsigned sub) {
#if defined(FITKERN_MSVC)
    int r[4];
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(sub));
    return {static_cast<unsigned>(r[0]), static_cast<unsigned>(r[1]), static_cast<unsigned>(r[2]),
            static_cast<unsigned>(r[3])};
#else
    CpuidLeaf r{};
    __cpuid_count(leaf, sub, r.eax, r.ebx, r.ecx, r.edx);
    return r;
#endif
}

// XGETBV(0): the register states the OS saves. The instruction faults
// unless the OS has enabled it, which leaf 1's OSXSAVE bit tells; plain
// asm needs no target attribute, as the intrinsic would.
inline unsigned long long xcr0() {
#if defined(FITKERN_MSVC)
    return _xgetbv(0);
#else
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
}

inline CpuidWords read_words() {
    CpuidWords w{};
    CpuidLeaf r = cpuid(0, 0);
    w.max_leaf = r.eax;
    w.vendor_ebx = r.ebx;
    w.vendor_ecx = r.ecx;
    w.vendor_edx = r.edx;
    r = cpuid(1, 0);
    w.leaf1_eax = r.eax;
    w.leaf1_ecx = r.ecx;
    if (w.max_leaf >= 7) w.leaf7_ebx = cpuid(7, 0).ebx;
    if (bit(w.leaf1_ecx, 27)) w.xcr0 = xcr0();  // OSXSAVE
    return w;
}

inline unsigned features() { return decode_features(read_words()); }
inline Model model() { return decode_model(read_words()); }

#else

// No x86-64 feature here; the targets of other processors need none that a
// build for them may lack.
inline unsigned features() { return 0; }
inline Model model() { return Model{Vendor::other, 0, 0}; }

#endif

}  // namespace cpu
}  // namespace fitkern

#endif  // !FITKERN_TARGET_NS

#endif
