// Which targets this CPU runs, and which of a kernel's targets it takes.
#include "platform.h"
#include "targets.h"

namespace fitkern {
namespace {

struct Cpu {
    bool avx2, avx512;
    bool wide_vectors_slower;
};

// Read once: the answers cannot change while the process runs.
const Cpu &cpu() noexcept {
    static const Cpu features = [] {
        Cpu c{false, false, false};
#if defined(FITKERN_HAVE_X86_TARGETS)
        c.avx2 = platform::cpu_runs_avx2();
        c.avx512 = platform::cpu_runs_avx512();
        // Skylake-SP and its Cascade Lake and Cooper Lake successors lower the
        // clock for 512-bit work and divide 512-bit vectors at half the
        // 256-bit rate per element; every kernel measured faster on the AVX2
        // target there (on Skylake-SP: matsum 0.93 against 0.83 terms/ns,
        // kramskron 1.03 against 0.84, chi2 1.2x to 1.7x), so AVX-512 is left
        // to later cores.
        c.wide_vectors_slower = platform::cpu_is_skylake_server();
#endif
        return c;
    }();
    return features;
}

}  // namespace

bool cpu_runs(Isa isa) noexcept {
    switch (isa) {
    case Isa::scalar: return true;
    // Advanced SIMD is mandatory in AArch64: every CPU that runs this build
    // runs the NEON target.
    case Isa::neon: return is_built(Isa::neon);
    case Isa::avx2: return cpu().avx2;
    case Isa::avx512: return cpu().avx512;
    }
    return false;
}

std::size_t preferred_target(const Isa *targets, std::size_t count) noexcept {
    std::size_t widest = 0, avx2 = count;
    for (std::size_t k = 0; k < count; ++k) {
        if (!cpu_runs(targets[k])) continue;
        widest = k;
        if (targets[k] == Isa::avx2) avx2 = k;
    }
    if (targets[widest] == Isa::avx512 && avx2 < count && cpu().wide_vectors_slower) return avx2;
    return widest;
}

}  // namespace fitkern
