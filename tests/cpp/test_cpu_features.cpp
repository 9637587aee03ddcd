// Checks the CPUID decoding that the MSVC build's choice of target rests on
// (fitkern/platform.h) against GCC's or Clang's own feature queries, on the
// CPU at hand: both read the same words, so they must agree on every feature.
#include "../../fitkern/platform.h"

#include <cpuid.h>

#include <cstdio>

namespace {

fitkern::platform::CpuidWords read_words() {
    fitkern::platform::CpuidWords w{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(0, &a, &b, &c, &d);
    w.max_leaf = a;
    w.vendor_ebx = b;
    w.vendor_ecx = c;
    w.vendor_edx = d;
    __get_cpuid(1, &a, &b, &c, &d);
    w.leaf1_eax = a;
    w.leaf1_ecx = c;
    if (w.max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) w.leaf7_ebx = b;
    if ((w.leaf1_ecx >> 27) & 1u) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    return w;
}

int failures = 0;

void expect(const char *feature, bool decoded, bool builtin) {
    std::printf("%-15s decoded %d, compiler %d\n", feature, decoded, builtin);
    if (decoded == builtin) return;
    std::printf("FAIL %s: the decoding disagrees with the compiler's query\n", feature);
    ++failures;
}

}  // namespace

int main() {
    __builtin_cpu_init();
    const fitkern::platform::X86Features f = fitkern::platform::decode(read_words());
    expect("avx2", f.avx2, __builtin_cpu_supports("avx2"));
    expect("fma", f.fma, __builtin_cpu_supports("fma"));
    expect("avx512f", f.avx512f, __builtin_cpu_supports("avx512f"));
    expect("avx512cd", f.avx512cd, __builtin_cpu_supports("avx512cd"));
    expect("avx512bw", f.avx512bw, __builtin_cpu_supports("avx512bw"));
    expect("avx512dq", f.avx512dq, __builtin_cpu_supports("avx512dq"));
    expect("avx512vl", f.avx512vl, __builtin_cpu_supports("avx512vl"));
    expect("skylake server", f.skylake_server, fitkern::platform::cpu_is_skylake_server());
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
