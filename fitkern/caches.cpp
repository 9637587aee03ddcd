// This CPU's data cache sizes, for the plan of a chi2 call: from Linux's
// sysfs where there is one, else from CPUID's cache leaves on x86-64, else
// as assumed. Compiled once, with the baseline flags.
#include "chi2_plan.h"
#include "compiler.h"

#include <cstdio>

#if (defined(__x86_64__) || defined(_M_X64))
#if defined(FITKERN_MSVC)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace fitkern {
namespace {

// Level 1 to 3 of the data (or unified) caches, 0 where not told.
struct Levels {
    std::int64_t size[4] = {};
    void note(int level, std::int64_t bytes) {
        if (level >= 1 && level <= 3 && size[level] == 0) size[level] = bytes;
    }
};

#if defined(__linux__)
// /sys/devices/system/cpu/cpu0/cache/indexN: level, type and size ("32K").
bool read_sysfs(Levels &levels) {
    bool any = false;
    for (int n = 0; n < 8; ++n) {
        char path[96];
        auto open = [&](const char *file) {
            std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s", n,
                          file);
            return std::fopen(path, "r");
        };
        int level = 0;
        char type[16] = {}, unit = 0;
        long long size = 0;
        std::FILE *f = open("level");
        if (!f) break;
        const bool got_level = std::fscanf(f, "%d", &level) == 1;
        std::fclose(f);
        f = open("type");
        const bool got_type = f && std::fscanf(f, "%15s", type) == 1;
        if (f) std::fclose(f);
        f = open("size");
        const bool got_size = f && std::fscanf(f, "%lld%c", &size, &unit) >= 1;
        if (f) std::fclose(f);
        if (!got_level || !got_type || !got_size || type[0] == 'I') continue;  // Instruction
        const std::int64_t scale = unit == 'K' ? 1 << 10 : unit == 'M' ? 1 << 20 : 1;
        levels.note(level, size * scale);
        any = true;
    }
    return any;
}
#else
bool read_sysfs(Levels &) { return false; }
#endif

#if (defined(__x86_64__) || defined(_M_X64))
void cpuid(unsigned leaf, unsigned sub, unsigned (&r)[4]) {
#if defined(FITKERN_MSVC)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(sub));
    for (int k = 0; k < 4; ++k) r[k] = static_cast<unsigned>(v[k]);
#else
    __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
#endif
}

// The deterministic cache parameters: leaf 4 on Intel, 0x8000001D on AMD,
// the same layout. Each subleaf one cache, type 0 after the last.
bool read_cpuid(Levels &levels) {
    unsigned r[4];
    cpuid(0, 0, r);
    const bool amd = r[1] == 0x68747541;  // "Auth"
    const unsigned max_basic = r[0];
    cpuid(0x80000000u, 0, r);
    const unsigned leaf = amd ? 0x8000001Du : 4u;
    if (amd ? r[0] < leaf : max_basic < leaf) return false;
    bool any = false;
    for (unsigned sub = 0; sub < 8; ++sub) {
        cpuid(leaf, sub, r);
        const unsigned type = r[0] & 0x1F;
        if (type == 0) break;
        if (type == 2) continue;  // instruction cache
        const std::int64_t ways = ((r[1] >> 22) & 0x3FF) + 1, parts = ((r[1] >> 12) & 0x3FF) + 1,
                           line = (r[1] & 0xFFF) + 1, sets = std::int64_t{r[2]} + 1;
        levels.note(static_cast<int>((r[0] >> 5) & 0x7), ways * parts * line * sets);
        any = true;
    }
    return any;
}
#else
bool read_cpuid(Levels &) { return false; }
#endif

CacheSizes read_caches() {
    Levels levels;
    if (!read_sysfs(levels)) read_cpuid(levels);
    const std::int64_t assumed[4] = {0, kAssumedCaches.l1d, kAssumedCaches.l2, kAssumedCaches.l3};
    for (int k = 1; k <= 3; ++k)
        if (levels.size[k] <= 0) levels.size[k] = assumed[k];
    return {levels.size[1], levels.size[2], levels.size[3]};
}

}  // namespace

const CacheSizes &this_cpu_caches() noexcept {
    static const CacheSizes caches = read_caches();
    return caches;
}

}  // namespace fitkern
