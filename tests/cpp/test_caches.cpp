// The readers of this CPU's cache sizes (fitkern/caches.h) on canned answers
// of every operating system, whichever this one is: sysfs texts, good and
// hostile; CPUID's cache leaves; the sysctl values of Apple and Intel Macs;
// a Windows relation buffer built here. Then what chi2's plan makes of
// sizes no reader lets through.
#include "../../fitkern/caches.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
// The structures as the Windows SDK's winnt.h lays them out on x64, as far
// as the records of caches and processor cores need them.
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using KAFFINITY = std::uint64_t;
enum LOGICAL_PROCESSOR_RELATIONSHIP { RelationProcessorCore = 0, RelationCache = 2 };
enum PROCESSOR_CACHE_TYPE { CacheUnified, CacheInstruction, CacheData, CacheTrace };
struct GROUP_AFFINITY {
    KAFFINITY Mask;
    WORD Group;
    WORD Reserved[3];
};
struct PROCESSOR_RELATIONSHIP {
    BYTE Flags;
    BYTE EfficiencyClass;
    BYTE Reserved[20];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask[1];
};
struct CACHE_RELATIONSHIP {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD CacheSize;
    PROCESSOR_CACHE_TYPE Type;
    BYTE Reserved[18];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask;
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    DWORD Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        CACHE_RELATIONSHIP Cache;
    };
};
static_assert(sizeof(CACHE_RELATIONSHIP) == 48 && sizeof(PROCESSOR_RELATIONSHIP) == 40);
#endif

namespace {

namespace caches = fitkern::caches;
using fitkern::CacheSizes;

constexpr std::int64_t KiB = std::int64_t{1} << 10, MiB = std::int64_t{1} << 20;

int failures = 0;

bool same(const CacheSizes &a, const CacheSizes &b) {
    return a.l1d == b.l1d && a.l2 == b.l2 && a.l3 == b.l3;
}

void expect_sizes(const char *what, const CacheSizes &got, const CacheSizes &expected) {
    std::printf("%-44s L1d %lld, L2 %lld, L3 %lld\n", what, static_cast<long long>(got.l1d),
                static_cast<long long>(got.l2), static_cast<long long>(got.l3));
    if (same(got, expected)) return;
    std::printf("FAIL %s: expected L1d %lld, L2 %lld, L3 %lld\n", what,
                static_cast<long long>(expected.l1d), static_cast<long long>(expected.l2),
                static_cast<long long>(expected.l3));
    ++failures;
}

// ---- sysfs -----------------------------------------------------------------

struct SizeText {
    std::string_view text;
    std::int64_t bytes;  // 0: not told
};

const SizeText kSizeTexts[] = {
    {"32K\n", 32 * KiB},
    {"512K\n", 512 * KiB},
    {"32768K\n", 32 * MiB},
    {"1M", MiB},
    {"16G", 16 * 1024 * MiB},
    {"\t 48K \n", 48 * KiB},
    {"4096", 4096},
    {"48k\n", 48 * KiB},
    // The believable range, at its ends: 1 KiB to 16 GiB.
    {"1024", KiB},
    {"1K", KiB},
    {"1023", 0},
    {"16777216K", 16 * 1024 * MiB},
    {"16777217K", 0},
    {"17G", 0},
    // Absurd but well formed: 1 B, 1 TiB, and far past.
    {"1", 0},
    {"0K", 0},
    {"1073741824K", 0},
    {"9007199254740992K\n", 0},  // 2^63 bytes
    {"18014398509481984M", 0},   // 2^74
    {"9223372036854775807K", 0},
    {"18446744073709551616", 0},
    {"999999999999999999999999999999999999999999999999K", 0},
    // Not a size.
    {"-32K", 0},
    {"-9223372036854775808K", 0},
    {"+32K", 0},
    {"", 0},
    {" \n", 0},
    {"K", 0},
    {"32X", 0},
    {"32KB", 0},
    {"32 K", 0},
    {"32K32", 0},
    {"0x20K", 0},
    {"3.5M", 0},
    {"garbage", 0},
    {std::string_view("32\0K", 4), 0},
};

void check_sysfs_sizes() {
    for (const SizeText &c : kSizeTexts) {
        const std::int64_t got = caches::parse_sysfs_size(c.text);
        if (got == c.bytes) continue;
        std::printf("FAIL size text \"%.*s\": %lld, expected %lld\n",
                    static_cast<int>(c.text.size()), c.text.data(), static_cast<long long>(got),
                    static_cast<long long>(c.bytes));
        ++failures;
    }
}

struct SysfsIndex {
    std::string_view level, type, size;
};

struct SysfsCase {
    const char *cpu;
    std::vector<SysfsIndex> indices;
    CacheSizes expected;
};

void check_sysfs_folders() {
    const CacheSizes assumed = fitkern::kAssumedCaches;
    const SysfsCase cases[] = {
        {"Zen 3",
         {{"1\n", "Data\n", "32K\n"},
          {"1\n", "Instruction\n", "32K\n"},
          {"2\n", "Unified\n", "512K\n"},
          {"3\n", "Unified\n", "32768K\n"}},
         {32 * KiB, 512 * KiB, 32 * MiB}},
        // No L3: L2 is the last level.
        {"Cortex-A72, 1 MiB L2",
         {{"1\n", "Data\n", "32K\n"},
          {"1\n", "Instruction\n", "48K\n"},
          {"2\n", "Unified\n", "1024K\n"}},
         {32 * KiB, MiB, MiB}},
        // A level's first believable size stands; what is not one is passed.
        {"an L2 told twice, first absurdly",
         {{"2\n", "Unified\n", "1073741824K\n"},
          {"2\n", "Unified\n", "1024K\n"},
          {"2\n", "Unified\n", "2048K\n"}},
         {assumed.l1d, MiB, MiB}},
        {"levels and types that are not",
         {{"0\n", "Data\n", "40K\n"},
          {"4\n", "Unified\n", "64M\n"},
          {"-1\n", "Data\n", "40K\n"},
          {"1x\n", "Data\n", "40K\n"},
          {"99999999999999999999\n", "Data\n", "40K\n"},
          {"", "Data\n", "40K\n"},
          {"1\n", "data\n", "40K\n"},
          {"1\n", "", "40K\n"},
          {"3\n", "Unified\n", "garbage\n"}},
         assumed},
    };
    for (const SysfsCase &c : cases) {
        caches::Told told;
        for (const SysfsIndex &i : c.indices)
            caches::note_sysfs_index(told, i.level, i.type, i.size);
        expect_sizes(c.cpu, caches::complete(told), c.expected);
    }
}

// ---- CPUID -----------------------------------------------------------------

struct CpuidSubleaf {
    unsigned eax, ebx, ecx;
};

// ebx: ways, partitions and line size less one; ecx: sets less one.
constexpr unsigned layout(unsigned ways, unsigned line) { return (ways - 1) << 22 | (line - 1); }

void check_cpuid_leaves() {
    const struct {
        const char *cpu;
        std::vector<CpuidSubleaf> subleaves;
        CacheSizes expected;
    } cases[] = {
        // Zen 3's 0x8000001D: 8-way 32 KiB L1d and L1i, 8-way 512 KiB L2,
        // 16-way 32 MiB L3, lines of 64 bytes; then type 0.
        {"Zen 3, leaf 0x8000001D",
         {{0x00004121, layout(8, 64), 63},
          {0x00004122, layout(8, 64), 63},
          {0x00004143, layout(8, 64), 1023},
          {0x0003C163, layout(16, 64), 32767},
          {0, 0, 0},
          {0x00004143, layout(8, 64), 4095}},
         {32 * KiB, 512 * KiB, 32 * MiB}},
        // Every field at its largest: 2^64 bytes, not told (and no overflow).
        {"every field at its largest",
         {{0x21, 0xFFFFFFFFu, 0xFFFFFFFFu},
          {0x43, layout(1, 64), 0xFFFFFFFFu},
          {0x63, 0xFFFFFFFFu, 4}},
         {fitkern::kAssumedCaches.l1d, fitkern::kAssumedCaches.l2, fitkern::kAssumedCaches.l3}},
        // Levels 0 and 4 to 7 are no level the plan knows.
        {"levels past three",
         {{0x01, layout(8, 64), 79}, {0x83, layout(16, 64), 65535}},
         fitkern::kAssumedCaches},
    };
    for (const auto &c : cases) {
        caches::Told told;
        for (const CpuidSubleaf &s : c.subleaves)
            if (!caches::note_cpuid_cache(told, s.eax, s.ebx, s.ecx)) break;
        expect_sizes(c.cpu, caches::complete(told), c.expected);
    }
}

// ---- macOS -----------------------------------------------------------------

struct SysctlValue {
    const char *name;
    int width;  // bytes of the integer
    std::int64_t value;
};

// The sysctl values of each Mac; the parser takes integers of 4 and 8 bytes.
// Names that a machine does not have are absent (sysctlbyname fails).
const SysctlValue kM1[] = {
    {"hw.nperflevels", 4, 2},
    {"hw.perflevel0.l1dcachesize", 4, 131072},
    {"hw.perflevel0.l2cachesize", 4, 12582912},
    {"hw.perflevel0.cpusperl2", 4, 4},
    {"hw.perflevel1.l1dcachesize", 4, 65536},
    {"hw.perflevel1.l2cachesize", 4, 4194304},
    {"hw.l1dcachesize", 8, 65536},
    {"hw.l2cachesize", 8, 4194304},
    {nullptr, 0, 0},
};
const SysctlValue kM3[] = {
    {"hw.nperflevels", 8, 2},
    {"hw.perflevel0.l1dcachesize", 8, 131072},
    {"hw.perflevel0.l2cachesize", 8, 16777216},
    {"hw.perflevel1.l1dcachesize", 8, 65536},
    {"hw.perflevel1.l2cachesize", 8, 4194304},
    {"hw.l1dcachesize", 8, 65536},
    {"hw.l2cachesize", 8, 4194304},
    {nullptr, 0, 0},
};
// An Intel Mac (Core i5-8500B) on a system with performance levels, and one
// on a system without.
const SysctlValue kIntelLevels[] = {
    {"hw.nperflevels", 4, 1},
    {"hw.perflevel0.l1dcachesize", 4, 32768},
    {"hw.perflevel0.l2cachesize", 4, 262144},
    {"hw.perflevel0.l3cachesize", 4, 9437184},
    {"hw.l1dcachesize", 8, 32768},
    {"hw.l2cachesize", 8, 262144},
    {"hw.l3cachesize", 8, 9437184},
    {nullptr, 0, 0},
};
const SysctlValue kIntelPlain[] = {
    {"hw.l1dcachesize", 8, 32768},
    {"hw.l2cachesize", 8, 262144},
    {"hw.l3cachesize", 8, 6291456},
    {nullptr, 0, 0},
};
// Performance levels that do not tell L3, on a system whose plain name does.
const SysctlValue kLevelsWithoutL3[] = {
    {"hw.perflevel0.l1dcachesize", 8, 49152},
    {"hw.perflevel0.l2cachesize", 8, 1310720},
    {"hw.l1dcachesize", 8, 32768},
    {"hw.l2cachesize", 8, 2097152},
    {"hw.l3cachesize", 8, 25165824},
    {nullptr, 0, 0},
};
// Performance levels that answer nothing believable: the plain names count.
const SysctlValue kHostileLevels[] = {
    {"hw.perflevel0.l1dcachesize", 2, 40960},
    {"hw.perflevel0.l2cachesize", 8, -1},
    {"hw.perflevel0.l3cachesize", 8, std::int64_t{1} << 40},
    {"hw.l1dcachesize", 4, 49152},
    {"hw.l2cachesize", 3, 1048576},
    {"hw.l3cachesize", 8, std::numeric_limits<std::int64_t>::min()},
    {nullptr, 0, 0},
};

std::size_t canned_sysctl(const char *name, void *value, std::size_t capacity,
                          const void *context) {
    for (auto *v = static_cast<const SysctlValue *>(context); v->name; ++v) {
        if (std::strcmp(v->name, name) != 0) continue;
        const auto width = static_cast<std::size_t>(v->width);
        if (width > capacity) return 0;
        // An integer of `width` bytes as this host stores it.
        unsigned char bytes[8];
        std::memcpy(bytes, &v->value, sizeof bytes);
        std::int32_t narrow = static_cast<std::int32_t>(v->value);
        std::memcpy(value, width == 4 ? static_cast<const void *>(&narrow) : bytes, width);
        return width;
    }
    return 0;
}

void check_sysctl() {
    const struct {
        const char *mac;
        const SysctlValue *values;
        CacheSizes expected;
    } cases[] = {
        // The performance cores' L1d and their cluster's L2, which is also
        // the last level (the system cache is not told).
        {"Apple M1", kM1, {128 * KiB, 12 * MiB, 12 * MiB}},
        {"Apple M3", kM3, {128 * KiB, 16 * MiB, 16 * MiB}},
        {"Intel Mac, performance levels", kIntelLevels, {32 * KiB, 256 * KiB, 9 * MiB}},
        {"Intel Mac, plain names", kIntelPlain, {32 * KiB, 256 * KiB, 6 * MiB}},
        {"performance levels without L3", kLevelsWithoutL3, {48 * KiB, 1280 * KiB, 24 * MiB}},
        {"levels and names that tell little",
         kHostileLevels,
         {48 * KiB, fitkern::kAssumedCaches.l2, fitkern::kAssumedCaches.l3}},
    };
    for (const auto &c : cases) {
        caches::Told told;
        caches::note_sysctl(told, canned_sysctl, c.values);
        expect_sizes(c.mac, caches::complete(told), c.expected);
    }
}

// ---- Windows ---------------------------------------------------------------

using Record = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// A buffer of records as GetLogicalProcessorInformationEx writes them: each
// as long as its relation's structure, one after the other.
class Records {
public:
    Records &cache(BYTE level, PROCESSOR_CACHE_TYPE type, DWORD bytes, KAFFINITY mask,
                   WORD group = 0) {
        Record r;
        std::memset(&r, 0, sizeof r);
        r.Relationship = RelationCache;
        r.Size = static_cast<DWORD>(offsetof(Record, Cache) + sizeof(CACHE_RELATIONSHIP));
        r.Cache.Level = level;
        r.Cache.Associativity = 8;
        r.Cache.LineSize = 64;
        r.Cache.CacheSize = bytes;
        r.Cache.Type = type;
        r.Cache.GroupMask.Mask = mask;
        r.Cache.GroupMask.Group = group;
        return add(r);
    }
    Records &core(KAFFINITY mask) {
        Record r;
        std::memset(&r, 0, sizeof r);
        r.Relationship = RelationProcessorCore;
        r.Size = static_cast<DWORD>(offsetof(Record, Processor) + sizeof(PROCESSOR_RELATIONSHIP));
        r.Processor.GroupCount = 1;
        r.Processor.GroupMask[0].Mask = mask;
        return add(r);
    }
    // A record's header alone, whose Size field says `size`, for the walk's
    // guards.
    Records &sized(DWORD size) {
        const DWORD header[2] = {RelationCache, size};
        const auto *p = reinterpret_cast<const unsigned char *>(header);
        bytes_.insert(bytes_.end(), p, p + sizeof header);
        return *this;
    }
    const std::vector<unsigned char> &bytes() const { return bytes_; }

private:
    Records &add(const Record &r) {
        const auto *p = reinterpret_cast<const unsigned char *>(&r);
        bytes_.insert(bytes_.end(), p, p + r.Size);
        return *this;
    }
    std::vector<unsigned char> bytes_;
};

// A desktop of four cores, two threads each: per core 48 KiB L1d, 32 KiB
// L1i and 1.25 MiB L2, 12 MiB L3 for all; a core record before each core's
// caches, which the walk passes by its size.
Records four_cores() {
    Records r;
    for (int c = 0; c < 4; ++c) {
        const KAFFINITY threads = KAFFINITY{3} << (2 * c);
        r.core(threads)
            .cache(1, CacheData, 48 << 10, threads)
            .cache(1, CacheInstruction, 32 << 10, threads)
            .cache(2, CacheUnified, 1280 << 10, threads);
    }
    r.cache(3, CacheUnified, 12 << 20, 0xFF);
    return r;
}

void check_windows() {
    const std::int64_t L1 = 48 * KiB, L2 = 1280 * KiB, L3 = 12 * MiB;
    const CacheSizes assumed = fitkern::kAssumedCaches;
    const std::vector<unsigned char> desktop = four_cores().bytes();
    // Processor 0's caches before those listed first: efficient cores of
    // another group, then of group 0, then processor 0's.
    Records hybrid;
    hybrid.cache(1, CacheData, 32 << 10, 0x1, 1)
        .cache(2, CacheUnified, 4 << 20, 0xF00)
        .cache(1, CacheData, 48 << 10, 0x3)
        .cache(2, CacheUnified, 2 << 20, 0x3)
        .cache(3, CacheUnified, 30 << 20, 0xFFF);
    Records absurd;
    absurd.cache(1, CacheData, 1, 0x1)
        .cache(0, CacheData, 48 << 10, 0x1)
        .cache(4, CacheUnified, 64 << 20, 0x1)
        .cache(2, CacheTrace, 1 << 20, 0x1)
        .cache(1, CacheData, 0xFFFFFFFFu, 0x2);
    Records stops_at_zero, stops_past_end;
    stops_at_zero.cache(1, CacheData, 40 << 10, 0x1).sized(0).cache(2, CacheUnified, 1 << 20, 0x1);
    stops_past_end.cache(1, CacheData, 40 << 10, 0x1).sized(1 << 20);
    const std::size_t one =
        static_cast<std::size_t>(offsetof(Record, Cache) + sizeof(CACHE_RELATIONSHIP));

    const struct {
        const char *buffer;
        std::vector<unsigned char> bytes;
        CacheSizes expected;
    } cases[] = {
        {"four cores", desktop, {L1, L2, L3}},
        {"processor 0's caches first", hybrid.bytes(), {48 * KiB, 2 * MiB, 30 * MiB}},
        // Told sizes outside the range, levels past three, trace caches;
        // a 4 GiB L1d is believable as a size, absurd as it is.
        {"absurd records", absurd.bytes(), {0xFFFFFFFFll, assumed.l2, assumed.l3}},
        {"a record of size 0 ends the walk",
         stops_at_zero.bytes(),
         {40 * KiB, assumed.l2, assumed.l3}},
        {"a record past the end ends it",
         stops_past_end.bytes(),
         {40 * KiB, assumed.l2, assumed.l3}},
        {"cut inside a record",
         std::vector<unsigned char>(desktop.begin(), desktop.begin() + 48 + one + 20),
         {L1, assumed.l2, assumed.l3}},
        {"cut inside a header",
         std::vector<unsigned char>(desktop.begin(), desktop.begin() + 48 + one + 6),
         {L1, assumed.l2, assumed.l3}},
        {"empty", {}, assumed},
    };
    for (const auto &c : cases) {
        caches::Told told;
        // Exactly as long as the answer, so that a read past it is caught
        // under AddressSanitizer.
        std::vector<unsigned char> exact(c.bytes);
        caches::note_windows_caches(told, exact.data(), exact.size());
        expect_sizes(c.buffer, caches::complete(told), c.expected);
    }
}

// ---- what the plan makes of any sizes --------------------------------------

// Every plan rule's bound on caches of 0 and 1 byte, the believable range's
// ends and the largest integer: a plan the unit runs (results never depend
// on the plan, only speed does), and under UBSan no overflow.
void check_plans_on_absurd_caches() {
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const CacheSizes sizes[] = {{0, 0, 0},
                                {1, 1, 1},
                                {caches::kMinBytes, caches::kMinBytes, caches::kMinBytes},
                                {caches::kMaxBytes, caches::kMaxBytes, caches::kMaxBytes},
                                {top, top, top},
                                {1, top, 1},
                                {top, 1, top}};
    const fitkern::Chi2Sizes calls[] = {
        {1, 1, 0}, {1, 1, 1}, {64, 200, 400}, {1024, 2000, 200}, {8, 1073741823, 2147483646}};
    for (const unsigned widths : {1u, 1u | 2u, 1u | 4u, 1u | 4u | 8u})
        for (const CacheSizes &c : sizes)
            for (const fitkern::Chi2Sizes &s : calls) {
                const fitkern::Chi2Plan plan = fitkern::chi2_plan(s, c, widths);
                if (fitkern::chi2_plan_runs(plan, widths)) continue;
                std::printf("FAIL caches %lld %lld %lld, widths 0x%X: a plan the unit cannot run\n",
                            static_cast<long long>(c.l1d), static_cast<long long>(c.l2),
                            static_cast<long long>(c.l3), widths);
                ++failures;
            }
}

void check_completion() {
    const CacheSizes assumed = fitkern::kAssumedCaches;
    caches::Told nothing, l3_only, l1_only;
    l3_only.note(3, 32 * MiB);
    l1_only.note(1, 64 * KiB);
    expect_sizes("nothing told", caches::complete(nothing), assumed);
    expect_sizes("L3 alone told", caches::complete(l3_only), {assumed.l1d, assumed.l2, 32 * MiB});
    expect_sizes("L1d alone told", caches::complete(l1_only), {64 * KiB, assumed.l2, assumed.l3});
}

}  // namespace

int main() {
    check_sysfs_sizes();
    check_sysfs_folders();
    check_cpuid_leaves();
    check_sysctl();
    check_windows();
    check_completion();
    check_plans_on_absurd_caches();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
