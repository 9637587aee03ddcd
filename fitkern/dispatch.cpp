// Which targets this CPU runs, and which of a kernel's targets it takes.
#include "cpu.h"
#include "families.h"
#include "targets.h"

namespace fitkern {
namespace {

struct Cpu {
    unsigned features;
    cpu::Model model;
};

// Read once: the answers cannot change while the process runs.
const Cpu &this_cpu() noexcept {
    static const Cpu answers{cpu::features(), cpu::model()};
    return answers;
}

}  // namespace

bool cpu_runs(Isa isa) noexcept { return is_built(isa) && features_run(this_cpu().features, isa); }

std::size_t preferred_target(Kernel kernel, const Isa *targets, std::size_t count) noexcept {
    if (count > kTargetCount) count = kTargetCount;
    bool runs[kTargetCount] = {};
    for (std::size_t k = 0; k < count; ++k) runs[k] = cpu_runs(targets[k]);
    return choose_target(kernel, this_cpu().model, targets, runs, count);
}

}  // namespace fitkern
