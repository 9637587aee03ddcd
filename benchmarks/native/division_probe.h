// The division probes of bench_kernels: pure divisions, and divisions with
// the adds and multiplies that matsum's and kramskron's inner loops put
// around each one, at one vector width per unit. division_probe.cpp is
// compiled once per width with that width's flags (CMakeLists.txt), into a
// namespace of the width's name.
#ifndef FITKERN_BENCH_DIVISION_PROBE_H
#define FITKERN_BENCH_DIVISION_PROBE_H

#include "../../fitkern/targets.h"

#include <cstddef>

namespace fitkern_probe {

struct Probe {
    const char *width;     // the unit's name, e.g. "avx512vl-128"
    const char *encoding;  // "scalar", "SSE", "VEX" or "EVEX"
    int bits;
    fitkern::Isa needs;  // the target whose CPU support this unit needs
    const char *mix;     // "divide", "matsum" or "kramskron"
    int vectors;         // independent vectors in flight
    double doubles;      // divisions (counted in doubles) per call
    double (*run)();     // one call; its result keeps the work live
};

struct Probes {
    const Probe *probe;
    std::size_t count;
};

}  // namespace fitkern_probe

#define FITKERN_DECLARE_PROBE_UNIT(ns) \
    namespace fitkern_probe {          \
    namespace ns { Probes probes(); }  \
    }

FITKERN_DECLARE_PROBE_UNIT(scalar)
#if defined(FITKERN_HAVE_X86_TARGETS)
FITKERN_DECLARE_PROBE_UNIT(sse2_128)
FITKERN_DECLARE_PROBE_UNIT(avx2_128)
FITKERN_DECLARE_PROBE_UNIT(avx512vl_128)
FITKERN_DECLARE_PROBE_UNIT(avx2_256)
FITKERN_DECLARE_PROBE_UNIT(avx512vl_256)
FITKERN_DECLARE_PROBE_UNIT(avx512_512)
#elif defined(FITKERN_HAVE_ARM_TARGETS)
FITKERN_DECLARE_PROBE_UNIT(neon_128)
#endif

#endif
