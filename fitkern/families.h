// Which target each kernel takes on which CPU family: the one table of it,
// and the choice it makes, as plain functions of the CPU's vendor, family,
// model and the targets it runs, so that the C++ tests can ask them about
// any CPU. fitkern/dispatch.cpp asks them about this one. The measurements
// behind each row are in docs/targets.md.
#ifndef FITKERN_FAMILIES_H
#define FITKERN_FAMILIES_H

#include "cpu.h"
#include "targets.h"

#include <cstddef>
#include <initializer_list>

namespace fitkern {

// One family's preferred target for every kernel, indexed by Kernel.
struct Preferences {
    Isa target[kKernelCount];
};

struct Preference {
    Kernel kernel;
    Isa target;
};

// A row's preferences, each kernel named once; a row that leaves a kernel
// out, or names one twice, does not compile.
constexpr Preferences prefer(std::initializer_list<Preference> list) {
    Preferences p{};
    bool named[kKernelCount] = {};
    for (const Preference &each : list) {
        if (named[index_of(each.kernel)]) throw "a family row names a kernel twice";
        named[index_of(each.kernel)] = true;
        p.target[index_of(each.kernel)] = each.target;
    }
    for (bool n : named)
        if (!n) throw "a family row must name a target for every kernel";
    return p;
}

// The same target for every kernel.
constexpr Preferences every_kernel(Isa isa) {
    Preferences p{};
    for (Isa &t : p.target) t = isa;
    return p;
}

// Models are CPUID's display models, from first_model to last_model inclusive.
struct FamilyRule {
    const char *name;
    cpu::Vendor vendor;
    unsigned family, first_model, last_model;
    Preferences prefers;
};

// Families not listed take the widest target they run. The rows that keep
// the widest for every kernel say so from what was measured or published.
// clang-format off: one family a row, its kernels' targets one a line
inline constexpr FamilyRule kFamilyRules[] = {
    // The divider is slower at 512 bits; 128-bit vectors keep it busiest.
    // chi2 is bound by loads and measured faster on AVX2.
    {"Skylake-SP, Cascade Lake, Cooper Lake", cpu::Vendor::intel, 0x6, 0x55, 0x55,
     prefer({{Kernel::matsum, Isa::avx512vl128},
             {Kernel::kramskron, Isa::avx512vl128},
             {Kernel::chi2, Isa::avx2}})},
    // Published: 512-bit division at the 256-bit rate per element.
    {"Ice Lake server", cpu::Vendor::intel, 0x6, 0x6A, 0x6C, every_kernel(Isa::avx512)},
    {"Ice Lake client", cpu::Vendor::intel, 0x6, 0x7D, 0x7E, every_kernel(Isa::avx512)},
    {"Tiger Lake", cpu::Vendor::intel, 0x6, 0x8C, 0x8D, every_kernel(Isa::avx512)},
    {"Rocket Lake", cpu::Vendor::intel, 0x6, 0xA7, 0xA7, every_kernel(Isa::avx512)},
    {"Sapphire Rapids", cpu::Vendor::intel, 0x6, 0x8F, 0x8F, every_kernel(Isa::avx512)},
    {"Emerald Rapids", cpu::Vendor::intel, 0x6, 0xCF, 0xCF, every_kernel(Isa::avx512)},
    {"Granite Rapids", cpu::Vendor::intel, 0x6, 0xAD, 0xAE, every_kernel(Isa::avx512)},
    // Measured: AVX-512 at or near the divider's 512-bit limit. Zen 3, in
    // the same family, has no AVX-512 and takes AVX2.
    {"Zen 4 (and Zen 3)", cpu::Vendor::amd, 0x19, 0x00, 0xFF, every_kernel(Isa::avx512)},
    // Published: full-width 512-bit data paths.
    {"Zen 5", cpu::Vendor::amd, 0x1A, 0x00, 0xFF, every_kernel(Isa::avx512)},
};
// clang-format on

// The row of a CPU's family, or null for a family not in the table.
constexpr const FamilyRule *family_rule(const cpu::Model &model) {
    for (const FamilyRule &r : kFamilyRules)
        if (r.vendor == model.vendor && r.family == model.family && r.first_model <= model.model &&
            model.model <= r.last_model)
            return &r;
    return nullptr;
}

// Of `count` targets listed narrowest first, and whether the CPU runs each,
// the index of the one a kernel takes: its family's preference where that
// is among them and runs, else the widest that runs (the first, scalar, at
// least).
constexpr std::size_t choose_target(Kernel kernel, const cpu::Model &model, const Isa *targets,
                                    const bool *runs, std::size_t count) {
    std::size_t widest = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (runs[k]) widest = k;
    const FamilyRule *rule = family_rule(model);
    if (!rule) return widest;
    const Isa preferred = rule->prefers.target[index_of(kernel)];
    for (std::size_t k = 0; k < count; ++k)
        if (targets[k] == preferred && runs[k]) return k;
    return widest;
}

}  // namespace fitkern

#endif
