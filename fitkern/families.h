// Which target each kernel takes on which CPU family: the one table of it,
// and the choice it makes, as plain functions of the CPU's vendor, family,
// model and the targets it runs, so that the C++ tests can ask them about
// any CPU. fitkern/dispatch.cpp asks them about this one.
#ifndef FITKERN_FAMILIES_H
#define FITKERN_FAMILIES_H

#include "platform.h"
#include "targets.h"

#include <cstddef>

namespace fitkern {

// One CPU family's preferred target for each kernel. Models are CPUID's
// display models, from first_model to last_model inclusive.
struct FamilyRule {
    const char *name;
    platform::Vendor vendor;
    unsigned family, first_model, last_model;
    Isa matsum, kramskron, chi2;
};

// Families not listed take the widest target they run.
//
// Skylake-SP, Cascade Lake, Cooper Lake (measured on Skylake-SP): the divider
// gives 1.18 doubles/ns at 128 and 256 bits but 0.87 at 512, where the core
// also lowers its clock. With the kernels' adds and multiplies around each
// division, 256-bit vectors fall to about 0.88/ns while 128-bit ones hold
// 1.04-1.17/ns; matsum and kramskron ran 0.82-0.87 terms/ns there. The
// 128-bit target in the AVX-512VL encoding has 32 registers, where the
// kernels' unrolled loops spill out of the 16 of SSE and AVX2 (it is not
// yet measured on these cores itself). chi2 is bound by loads, and
// measured 1.2x to 1.7x faster on AVX2 than on AVX-512.
//
// Zen 4 (measured on an EPYC, family 0x19 model 0x11; medians of 21 rounds):
// pure division runs 1.25 doubles/ns at 128 bits, 2.63 at 256 and 2.77 at
// 512; with matsum's operations 2.55 at 256 and 2.64 at 512, with
// kramskron's 2.67 and 2.75. The AVX-512 target reaches 1.00 of that
// 512-bit limit in matsum and 0.96-0.98 in kramskron (AVX2: 0.96-0.97 and
// 0.92-0.95); the 128-bit target is held to about half by the divider.
// AMD's documents have Zen 4 execute a 512-bit operation as two 256-bit
// halves, so 512-bit vectors divide no faster per element than 256-bit
// ones and win by the fewer instructions. chi2 has no target that wins
// across its cases there (AVX2 took 0.90-1.01x the time of AVX-512 on 64
// data points, 1.09x on 512 with 2000 basis rows and 1000 entries), so it
// keeps AVX-512. The family also holds Zen 3, which has no AVX-512 and so
// takes AVX2 whatever the row says.
//
// Zen 5 and Intel's cores from Ice Lake on: not measured here. As published
// (AMD's and Intel's documents and instruction tables, not our figures),
// Zen 5 has full-width 512-bit data paths, and Ice Lake and its successors
// divide 512-bit vectors at the same rate per element as 256-bit ones.
// Nothing known speaks against the widest target, which they keep.
inline constexpr FamilyRule kFamilyRules[] = {
    {"Skylake-SP, Cascade Lake, Cooper Lake", platform::Vendor::intel, 0x6, 0x55, 0x55,
     Isa::avx512vl128, Isa::avx512vl128, Isa::avx2},
    {"Ice Lake server", platform::Vendor::intel, 0x6, 0x6A, 0x6C,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Ice Lake client", platform::Vendor::intel, 0x6, 0x7D, 0x7E,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Tiger Lake", platform::Vendor::intel, 0x6, 0x8C, 0x8D,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Rocket Lake", platform::Vendor::intel, 0x6, 0xA7, 0xA7,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Sapphire Rapids", platform::Vendor::intel, 0x6, 0x8F, 0x8F,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Emerald Rapids", platform::Vendor::intel, 0x6, 0xCF, 0xCF,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Granite Rapids", platform::Vendor::intel, 0x6, 0xAD, 0xAE,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Zen 4 (and Zen 3)", platform::Vendor::amd, 0x19, 0x00, 0xFF,
     Isa::avx512, Isa::avx512, Isa::avx512},
    {"Zen 5", platform::Vendor::amd, 0x1A, 0x00, 0xFF,
     Isa::avx512, Isa::avx512, Isa::avx512},
};

constexpr bool same_name(const char *a, const char *b) {
    for (; *a && *a == *b; ++a, ++b) {}
    return *a == *b;
}

// The row of a CPU's family, or null for a family not in the table.
constexpr const FamilyRule *family_rule(const platform::CpuModel &cpu) {
    for (const FamilyRule &r : kFamilyRules)
        if (r.vendor == cpu.vendor && r.family == cpu.family && r.first_model <= cpu.model &&
            cpu.model <= r.last_model)
            return &r;
    return nullptr;
}

// The target a family's row names for a kernel; `fallback` for a kernel
// the table has no column for.
constexpr Isa rule_target(const FamilyRule &r, const char *kernel, Isa fallback) {
    if (same_name(kernel, "matsum")) return r.matsum;
    if (same_name(kernel, "kramskron")) return r.kramskron;
    if (same_name(kernel, "chi2")) return r.chi2;
    return fallback;
}

// Of `count` targets listed narrowest first, and whether the CPU runs each,
// the index of the one a kernel takes: its family's preference where that
// is among them and runs, else the widest that runs (the first, scalar, at
// least).
constexpr std::size_t choose_target(const char *kernel, const platform::CpuModel &cpu,
                                    const Isa *targets, const bool *runs, std::size_t count) {
    std::size_t widest = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (runs[k]) widest = k;
    const FamilyRule *rule = family_rule(cpu);
    if (!rule) return widest;
    const Isa preferred = rule_target(*rule, kernel, targets[widest]);
    for (std::size_t k = 0; k < count; ++k)
        if (targets[k] == preferred && runs[k]) return k;
    return widest;
}

}  // namespace fitkern

#endif
