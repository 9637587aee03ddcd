// Every instruction-set target, the one list of them. The target enum, the
// targets a build compiles, their names, the kernels' declarations in each
// target's namespace, the kernels' tables (entry_points.cpp) and the
// CPU check (dispatch.cpp) are made from these rows; CMakeLists.txt reads
// the rows for the units to compile and their flags.
//
// One row a target, on one line (CMakeLists.txt reads it so):
//   X(name, GCC and Clang flags, CPU features they need, MSVC flags, CPU features they need)
// The features are cpu::Feature bits (cpu.h). Each list goes narrowest
// vectors first: where a CPU family prefers no target, a kernel takes the
// last one the CPU runs. Adding a target: its row here, its Lanes in
// lanes.h, and its preferences in families.h where they differ from that.
#ifndef FITKERN_TARGET_LIST_H
#define FITKERN_TARGET_LIST_H

// clang-format off: one row a line, as CMakeLists.txt reads them

// Built everywhere, with the compiler's baseline flags.
#define FITKERN_BASELINE_TARGETS(X) \
    X(scalar, "", 0, "", 0)

// Advanced SIMD is part of the AArch64 baseline: no flags, and no -march
// that would let the compiler reach for anything newer. 32-bit Arm's NEON
// has no vectors of doubles.
#define FITKERN_AARCH64_TARGETS(X) \
    X(neon, "", 0, "", 0)

// Each unit gets exactly its instruction set where the compiler can say so.
// FMA is never asked for: results must match the scalar target, which has
// no fused operations. Never -march=native: the wheel runs on other CPUs
// than the build's. MSVC's /arch:AVX2 lets it use FMA as well, and
// /arch:AVX512 the CD, BW, DQ and VL extensions besides F, so its builds
// need them too. avx512vl128 is two-double vectors in the AVX-512VL
// encoding, with the 32 registers and the write masks of AVX-512; it comes
// before AVX2, whose CPUs it does not run on.
#define FITKERN_X86_64_TARGETS(X)                                                                \
    X(avx512vl128, "-mavx512f -mavx512vl", cpu::avx512f | cpu::avx512vl, "/arch:AVX512", FITKERN_AVX512_ALL) \
    X(avx2, "-mavx2", cpu::avx2, "/arch:AVX2", cpu::avx2 | cpu::fma)                               \
    X(avx512, "-mavx512f", cpu::avx512f, "/arch:AVX512", FITKERN_AVX512_ALL)
// clang-format on

#define FITKERN_AVX512_ALL \
    (cpu::avx512f | cpu::avx512cd | cpu::avx512bw | cpu::avx512dq | cpu::avx512vl)

// Every target there is, built or not.
#define FITKERN_ALL_TARGETS(X) \
    FITKERN_BASELINE_TARGETS(X) FITKERN_AARCH64_TARGETS(X) FITKERN_X86_64_TARGETS(X)

// The targets this build compiles, as CMakeLists.txt chose them for the
// processor it builds for.
#if defined(FITKERN_HAVE_X86_TARGETS)
#define FITKERN_BUILT_TARGETS(X) FITKERN_BASELINE_TARGETS(X) FITKERN_X86_64_TARGETS(X)
#elif defined(FITKERN_HAVE_ARM_TARGETS)
#define FITKERN_BUILT_TARGETS(X) FITKERN_BASELINE_TARGETS(X) FITKERN_AARCH64_TARGETS(X)
#else
#define FITKERN_BUILT_TARGETS(X) FITKERN_BASELINE_TARGETS(X)
#endif

#endif
