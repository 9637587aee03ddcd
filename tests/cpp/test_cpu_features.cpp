// Checks the project's own query of this CPU (fitkern/cpu.h), which every
// build's choice of target rests on, against GCC's or Clang's feature
// queries as a second opinion: both read the same CPU, so they must agree on
// every feature. Then the decoding on described words: the features as the
// OS's saving of their registers allows, and the table of CPU families
// (fitkern/families.h) on CPUs described by their CPUID signature and the
// targets they run, none of them this one.
#include "../../fitkern/families.h"
#include "../../fitkern/cpu.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace cpu = fitkern::cpu;

int failures = 0;

void expect(const char *feature, bool decoded, bool builtin) {
    std::printf("%-15s decoded %d, compiler %d\n", feature, decoded, builtin);
    if (decoded == builtin) return;
    std::printf("FAIL %s: the decoding disagrees with the compiler's query\n", feature);
    ++failures;
}

// ---- the features, on described words -------------------------------------

constexpr unsigned kOsxsave = 1u << 27, kAvxBit = 1u << 28, kFmaBit = 1u << 12;
constexpr unsigned kAvx2Bit = 1u << 5;
// AVX-512 F, DQ, CD, BW and VL in leaf 7's ebx.
constexpr unsigned kAvx512Bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
constexpr unsigned long long kYmmState = 0x7, kZmmState = 0xE7;

struct FeatureCase {
    const char *words;
    unsigned leaf1_ecx, leaf7_ebx;
    unsigned long long xcr0;
    unsigned expected;
};

// A reader that ran XGETBV without OSXSAVE would fault; one that ignored
// XCR0 would take vectors whose registers the OS does not save.
const FeatureCase kFeatureCases[] = {
    {"every bit, ZMM state saved", kOsxsave | kAvxBit | kFmaBit, kAvx2Bit | kAvx512Bits, kZmmState,
     cpu::avx2 | cpu::fma | cpu::avx512f | cpu::avx512cd | cpu::avx512bw | cpu::avx512dq |
         cpu::avx512vl},
    {"every bit, YMM state alone", kOsxsave | kAvxBit | kFmaBit, kAvx2Bit | kAvx512Bits, kYmmState,
     cpu::avx2 | cpu::fma},
    {"every bit, no OSXSAVE", kAvxBit | kFmaBit, kAvx2Bit | kAvx512Bits, kZmmState, 0},
    {"every bit, SSE state alone", kOsxsave | kAvxBit | kFmaBit, kAvx2Bit | kAvx512Bits, 0x3, 0},
    {"ZMM state without opmask", kOsxsave | kAvxBit | kFmaBit, kAvx2Bit | kAvx512Bits, 0xC7,
     cpu::avx2 | cpu::fma},
    {"no AVX bit", kOsxsave | kFmaBit, kAvx2Bit, kYmmState, 0},
    {"AVX2 without FMA", kOsxsave | kAvxBit, kAvx2Bit, kYmmState, cpu::avx2},
    {"FMA without AVX2", kOsxsave | kAvxBit | kFmaBit, 0, kYmmState, cpu::fma},
};

void check_feature_case(const FeatureCase &c) {
    cpu::CpuidWords w{};
    w.max_leaf = 0xD;
    w.leaf1_ecx = c.leaf1_ecx;
    w.leaf7_ebx = c.leaf7_ebx;
    w.xcr0 = c.xcr0;
    const unsigned decoded = cpu::decode_features(w);
    if (decoded == c.expected) return;
    std::printf("FAIL %s: decoded features 0x%X, expected 0x%X\n", c.words, decoded, c.expected);
    ++failures;
}

// ---- the family table, on described CPUs ----------------------------------

using fitkern::Isa;

// Leaf 0's vendor string as its three words, in the order ebx, edx, ecx.
cpu::CpuidWords signature(const char *vendor, unsigned leaf1_eax) {
    cpu::CpuidWords w{};
    std::memcpy(&w.vendor_ebx, vendor, 4);
    std::memcpy(&w.vendor_edx, vendor + 4, 4);
    std::memcpy(&w.vendor_ecx, vendor + 8, 4);
    w.max_leaf = 0xD;
    w.leaf1_eax = leaf1_eax;
    return w;
}

using fitkern::Kernel;
using fitkern::kBuiltTargets;
using fitkern::kTargetCount;

// What a CPU runs, by its features (as the system's saving of their
// registers allows).
constexpr unsigned kAvx2Only = cpu::avx2 | cpu::fma;
constexpr unsigned kAvx512 =
    kAvx2Only | cpu::avx512f | cpu::avx512cd | cpu::avx512bw | cpu::avx512dq | cpu::avx512vl;
constexpr unsigned kScalarOnly = 0;

struct FamilyCase {
    const char *cpu;
    const char *vendor;
    unsigned leaf1_eax;  // stepping, model, family fields as CPUID gives them
    unsigned features;
    Kernel kernel;
    Isa expected;
};

// Signatures are those of released parts (the stepping is immaterial).
const FamilyCase kFamilyCases[] = {
    {"Skylake-SP", "GenuineIntel", 0x00050654, kAvx512, Kernel::matsum, Isa::avx512vl128},
    {"Skylake-SP", "GenuineIntel", 0x00050654, kAvx512, Kernel::kramskron, Isa::avx512vl128},
    {"Skylake-SP", "GenuineIntel", 0x00050654, kAvx512, Kernel::chi2, Isa::avx2},
    {"Cascade Lake", "GenuineIntel", 0x00050657, kAvx512, Kernel::matsum, Isa::avx512vl128},
    // Without the OS saving the AVX-512 state, AVX2 is the widest it runs.
    {"Skylake-SP, no ZMM state", "GenuineIntel", 0x00050654, kAvx2Only, Kernel::matsum, Isa::avx2},
    {"Ice Lake-SP", "GenuineIntel", 0x000606A6, kAvx512, Kernel::matsum, Isa::avx512},
    {"Ice Lake-SP", "GenuineIntel", 0x000606A6, kAvx512, Kernel::chi2, Isa::avx512},
    {"Sapphire Rapids", "GenuineIntel", 0x000806F8, kAvx512, Kernel::kramskron, Isa::avx512},
    {"Zen 4 (Genoa)", "AuthenticAMD", 0x00A10F11, kAvx512, Kernel::matsum, Isa::avx512},
    {"Zen 4 (Genoa)", "AuthenticAMD", 0x00A10F11, kAvx512, Kernel::kramskron, Isa::avx512},
    {"Zen 4 (Genoa)", "AuthenticAMD", 0x00A10F11, kAvx512, Kernel::chi2, Isa::avx512},
    {"Zen 3 (Vermeer)", "AuthenticAMD", 0x00A20F10, kAvx2Only, Kernel::matsum, Isa::avx2},
    {"Zen 5 (Turin)", "AuthenticAMD", 0x00B00F21, kAvx512, Kernel::kramskron, Isa::avx512},
    // Families not in the table: the widest target they run.
    {"Alder Lake", "GenuineIntel", 0x00090672, kAvx2Only, Kernel::matsum, Isa::avx2},
    {"Intel family 6 model 0x55 under another vendor", "HygonGenuine", 0x00050654, kAvx512,
     Kernel::matsum, Isa::avx512},
    {"Hygon Dhyana", "HygonGenuine", 0x00900F01, kAvx2Only, Kernel::kramskron, Isa::avx2},
    {"no vector unit", "GenuineIntel", 0x000006F6, kScalarOnly, Kernel::matsum, Isa::scalar},
};

void check_family_case(const FamilyCase &c) {
    bool run[kTargetCount];
    for (std::size_t k = 0; k < kTargetCount; ++k)
        run[k] = fitkern::features_run(c.features, kBuiltTargets[k]);
    const cpu::Model model = cpu::decode_model(signature(c.vendor, c.leaf1_eax));
    const Isa chosen =
        kBuiltTargets[fitkern::choose_target(c.kernel, model, kBuiltTargets, run, kTargetCount)];
    const fitkern::FamilyRule *rule = fitkern::family_rule(model);
    std::printf("%-48s %-10s family 0x%X model 0x%02X (%s): %s\n", c.cpu,
                fitkern::kernel_name(c.kernel), model.family, model.model,
                rule ? rule->name : "no row", fitkern::isa_name(chosen));
    if (chosen == c.expected) return;
    std::printf("FAIL %s, %s: expected %s\n", c.cpu, fitkern::kernel_name(c.kernel),
                fitkern::isa_name(c.expected));
    ++failures;
}

// The display family and model that the table is keyed on, from signatures
// whose decoding the vendors' manuals give.
void check_model_decoding() {
    struct Decoded {
        const char *vendor;
        unsigned eax;
        cpu::Vendor v;
        unsigned family, model;
    };
    const Decoded cases[] = {
        {"GenuineIntel", 0x00050654, cpu::Vendor::intel, 0x6, 0x55},
        {"GenuineIntel", 0x000806F8, cpu::Vendor::intel, 0x6, 0x8F},
        {"AuthenticAMD", 0x00A10F11, cpu::Vendor::amd, 0x19, 0x11},
        {"AuthenticAMD", 0x00B00F21, cpu::Vendor::amd, 0x1A, 0x02},
        // Base family 5: the extended model field is not part of the model.
        {"GenuineIntel", 0x00010543, cpu::Vendor::intel, 0x5, 0x4},
        {"CentaurHauls", 0x000006F6, cpu::Vendor::other, 0x6, 0x0F},
    };
    for (const Decoded &d : cases) {
        const auto m = cpu::decode_model(signature(d.vendor, d.eax));
        if (m.vendor == d.v && m.family == d.family && m.model == d.model) continue;
        std::printf("FAIL %s 0x%08X: decoded family 0x%X model 0x%X\n", d.vendor, d.eax, m.family,
                    m.model);
        ++failures;
    }
}

// This CPU's features and model as the project reads them, against the
// compiler's own queries.
void check_this_cpu() {
    __builtin_cpu_init();
    // What the choice of target is told.
    const unsigned f = cpu::features();
    const cpu::Model decoded = cpu::model();
    const fitkern::FamilyRule *rule = fitkern::family_rule(decoded);
    std::printf("this CPU: family 0x%X model 0x%02X, %s; features 0x%X\n", decoded.family,
                decoded.model, rule ? rule->name : "no row of the family table", f);
    // SSE2 is part of x86-64: a query that denies it does not read this CPU
    // (zig's runtime for Windows answers no to every feature), and is no
    // second opinion.
    if (!__builtin_cpu_supports("sse2")) {
        std::printf("the compiler's query denies SSE2: it gives no second opinion here\n");
        return;
    }
    expect("avx2", (f & cpu::avx2) != 0, __builtin_cpu_supports("avx2"));
    expect("fma", (f & cpu::fma) != 0, __builtin_cpu_supports("fma"));
    expect("avx512f", (f & cpu::avx512f) != 0, __builtin_cpu_supports("avx512f"));
    expect("avx512cd", (f & cpu::avx512cd) != 0, __builtin_cpu_supports("avx512cd"));
    expect("avx512bw", (f & cpu::avx512bw) != 0, __builtin_cpu_supports("avx512bw"));
    expect("avx512dq", (f & cpu::avx512dq) != 0, __builtin_cpu_supports("avx512dq"));
    expect("avx512vl", (f & cpu::avx512vl) != 0, __builtin_cpu_supports("avx512vl"));
    expect("intel", decoded.vendor == cpu::Vendor::intel, __builtin_cpu_is("intel"));
    expect("amd", decoded.vendor == cpu::Vendor::amd, __builtin_cpu_is("amd"));
    const bool skylake_row =
        rule && std::string(rule->name) == "Skylake-SP, Cascade Lake, Cooper Lake";
    expect("skylake server", skylake_row,
           __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
               __builtin_cpu_is("cooperlake"));
}

}  // namespace

int main() {
    check_this_cpu();
    check_model_decoding();
    for (const FeatureCase &c : kFeatureCases) check_feature_case(c);
    for (const FamilyCase &c : kFamilyCases) check_family_case(c);
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
