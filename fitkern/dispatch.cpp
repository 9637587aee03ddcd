// Which targets this CPU runs, and which of a kernel's targets it takes.
#include "families.h"
#include "platform.h"
#include "targets.h"

namespace fitkern {
namespace {

struct Cpu {
    bool avx2, avx512, avx512vl;
    platform::CpuModel model;
};

// Read once: the answers cannot change while the process runs.
const Cpu &cpu() noexcept {
    static const Cpu features = [] {
        Cpu c{false, false, false, {platform::Vendor::other, 0, 0}};
#if defined(FITKERN_HAVE_X86_TARGETS)
        c.avx2 = platform::cpu_runs_avx2();
        c.avx512 = platform::cpu_runs_avx512();
        c.avx512vl = platform::cpu_runs_avx512vl();
        c.model = platform::cpu_model();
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
    case Isa::avx512vl128: return cpu().avx512vl;
    }
    return false;
}

std::size_t preferred_target(const char *kernel, const Isa *targets, std::size_t count) noexcept {
    if (count > kTargetCount) count = kTargetCount;
    bool runs[kTargetCount] = {};
    for (std::size_t k = 0; k < count; ++k) runs[k] = cpu_runs(targets[k]);
    return choose_target(kernel, cpu().model, targets, runs, count);
}

}  // namespace fitkern
