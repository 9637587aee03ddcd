// This CPU's data cache sizes, for the plan of a chi2 call: as the operating
// system tells them (Linux's sysfs, macOS's sysctl, Windows's processor
// information), else from CPUID's cache leaves on x86-64, else as assumed.
// Each reader is the OS's call alone; what its answer means is decided by
// the parsers of caches.h. Compiled once, with the baseline flags.
#include "caches.h"
#include "cpu.h"

#include <cstdio>
#include <cstring>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(_WIN32)
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <new>
#include <vector>
#endif

namespace fitkern {
namespace caches {
namespace {

// ASCII blanks, as the files and answers end in a newline.
constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Leading decimal digits as a number, stopping once it passes `cap` (so
// that no digit string overflows); `digits` is how many there were.
std::uint64_t leading_number(std::string_view text, std::uint64_t cap, std::size_t &digits) {
    std::uint64_t value = 0;
    digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (value <= cap) value = value * 10 + static_cast<unsigned>(text[digits] - '0');
        ++digits;
    }
    return value;
}

int unit_shift(char unit) {
    switch (unit) {
    case 'K':
    case 'k': return 10;
    case 'M':
    case 'm': return 20;
    case 'G':
    case 'g': return 30;
    }
    return -1;
}

}  // namespace

CacheSizes complete(const Told &told) noexcept {
    const std::int64_t l1d = told.size[1] ? told.size[1] : kAssumedCaches.l1d;
    const std::int64_t l2 = told.size[2] ? told.size[2] : kAssumedCaches.l2;
    std::int64_t l3 = told.size[3];
    if (l3 == 0) l3 = told.size[2] ? told.size[2] : kAssumedCaches.l3;
    return {l1d, l2, l3};
}

// ---- Linux -----------------------------------------------------------------

std::int64_t parse_sysfs_size(std::string_view text) noexcept {
    text = trimmed(text);
    std::size_t digits = 0;
    const auto cap = static_cast<std::uint64_t>(kMaxBytes);
    const std::uint64_t number = leading_number(text, cap, digits);
    if (digits == 0) return 0;
    int shift = 0;
    if (digits < text.size()) {
        shift = unit_shift(text[digits]);
        if (shift < 0 || digits + 1 != text.size()) return 0;
    }
    // number is at most 10 cap + 9, and the test below keeps the shift
    // within 2^34 bytes.
    if (number > cap >> shift) return 0;
    const auto bytes = static_cast<std::int64_t>(number << shift);
    return believable(bytes) ? bytes : 0;
}

void note_sysfs_index(Told &told, std::string_view level, std::string_view type,
                      std::string_view size) noexcept {
    level = trimmed(level);
    type = trimmed(type);
    if (type != "Data" && type != "Unified") return;
    std::size_t digits = 0;
    const std::uint64_t n = leading_number(level, 9, digits);
    if (digits == 0 || digits != level.size() || n < 1 || n > 3) return;
    told.note(static_cast<int>(n), parse_sysfs_size(size));
}

// ---- CPUID -----------------------------------------------------------------

// The layout of leaf 4 and of AMD's 0x8000001D: ways, partitions and line
// size in ebx, sets in ecx, each stored less one.
bool note_cpuid_cache(Told &told, unsigned eax, unsigned ebx, unsigned ecx) noexcept {
    const unsigned type = eax & 0x1F;
    if (type == 0) return false;
    if (type == 2) return true;  // instruction cache
    const std::uint64_t ways = ((ebx >> 22) & 0x3FF) + 1, parts = ((ebx >> 12) & 0x3FF) + 1,
                        line = (ebx & 0xFFF) + 1, sets = std::uint64_t{ecx} + 1;
    const std::uint64_t per_set = ways * parts * line;  // at most 2^32
    const auto cap = static_cast<std::uint64_t>(kMaxBytes);
    if (per_set <= cap / sets)
        told.note(static_cast<int>((eax >> 5) & 0x7), static_cast<std::int64_t>(per_set * sets));
    return true;
}

// ---- macOS -----------------------------------------------------------------

namespace {

// A sysctl integer of 4 or 8 bytes, as the host stores it; -1 otherwise.
std::int64_t sysctl_integer(SysctlQuery query, const void *context, const char *name) {
    unsigned char value[8] = {};
    const std::size_t length = query(name, value, sizeof value, context);
    if (length == sizeof(std::int32_t)) {
        std::int32_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
    if (length == sizeof(std::int64_t)) {
        std::int64_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
    return -1;
}

}  // namespace

void note_sysctl(Told &told, SysctlQuery query, const void *context) noexcept {
    // Performance level 0 is the fastest cores'; the plain names are the
    // slowest cores' on a system with several levels, and stand in for a
    // level that the fastest cores' names do not tell.
    static const char *const kNames[][2] = {
        {"hw.perflevel0.l1dcachesize", "hw.l1dcachesize"},
        {"hw.perflevel0.l2cachesize", "hw.l2cachesize"},
        {"hw.perflevel0.l3cachesize", "hw.l3cachesize"},
    };
    for (int level = 1; level <= 3; ++level)
        for (const char *name : kNames[level - 1])
            told.note(level, sysctl_integer(query, context, name));
}

// ---- Windows ---------------------------------------------------------------

namespace {

template <typename T>
T field(const unsigned char *record, std::size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

// Notes one cache record; with `first_processor`, only if its group mask
// holds logical processor 0 of group 0.
void note_windows_record(Told &told, const unsigned char *record, bool first_processor) {
    using namespace windows;
    const unsigned char *cache = record + kCache;
    const auto type = field<std::uint32_t>(cache, kType);
    if (type != kCacheUnified && type != kCacheData) return;
    if (first_processor) {
        const unsigned char *mask = cache + kGroupMask;
        if (field<std::uint16_t>(mask, kGroup) != 0 || !(field<std::uint64_t>(mask, kMask) & 1u))
            return;
    }
    told.note(field<std::uint8_t>(cache, kLevel), field<std::uint32_t>(cache, kCacheSize));
}

}  // namespace

void note_windows_caches(Told &told, const unsigned char *records, std::size_t length) noexcept {
    using namespace windows;
    for (bool first_processor : {true, false}) {
        for (std::size_t at = 0; at <= length && length - at >= kSize + 4;) {
            const unsigned char *record = records + at;
            const auto size = field<std::uint32_t>(record, kSize);
            if (size < kSize + 4 || size > length - at) break;
            if (field<std::uint32_t>(record, kRelationship) == kRelationCache &&
                size >= kRecordBytes)
                note_windows_record(told, record, first_processor);
            at += size;
        }
    }
}

namespace {

// ---- the operating systems' calls -----------------------------------------

#if defined(__linux__)
// A small file's text, empty if it cannot be read.
std::string_view read_text(const char *path, char (&buffer)[64]) {
    std::FILE *f = std::fopen(path, "r");
    if (!f) return {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    return std::string_view(buffer, n);
}

void read_os(Told &told) {
    for (int n = 0; n < 16; ++n) {
        char path[96], level[64], type[64], size[64];
        auto text = [&](const char *file, char (&buffer)[64]) {
            std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s", n,
                          file);
            return read_text(path, buffer);
        };
        const std::string_view level_text = text("level", level);
        if (level_text.empty()) break;
        note_sysfs_index(told, level_text, text("type", type), text("size", size));
    }
}
#elif defined(__APPLE__)
std::size_t ask_sysctl(const char *name, void *value, std::size_t capacity, const void *) {
    std::size_t length = capacity;
    return sysctlbyname(name, value, &length, nullptr, 0) == 0 ? length : 0;
}

void read_os(Told &told) { note_sysctl(told, ask_sysctl, nullptr); }
#elif defined(_WIN32)
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Relationship) ==
                  windows::kRelationship &&
              offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Size) == windows::kSize &&
              offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Cache) == windows::kCache);
static_assert(offsetof(CACHE_RELATIONSHIP, Level) == windows::kLevel &&
              offsetof(CACHE_RELATIONSHIP, CacheSize) == windows::kCacheSize &&
              offsetof(CACHE_RELATIONSHIP, Type) == windows::kType &&
              offsetof(CACHE_RELATIONSHIP, GroupMask) == windows::kGroupMask);
static_assert(offsetof(GROUP_AFFINITY, Mask) == windows::kMask &&
              offsetof(GROUP_AFFINITY, Group) == windows::kGroup && sizeof(GROUP_AFFINITY) == 16);
static_assert(RelationCache == windows::kRelationCache && CacheUnified == windows::kCacheUnified &&
              CacheData == windows::kCacheData);

void read_os(Told &told) {
    DWORD length = 0;
    GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
    if (length == 0) return;
    // Held in 8-byte words: the records hold 8-byte masks.
    std::vector<std::uint64_t> words;
    try {
        words.resize((length + 7) / 8);
    } catch (const std::bad_alloc &) {
        return;
    }
    auto *records = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(words.data());
    if (!GetLogicalProcessorInformationEx(RelationCache, records, &length)) return;
    note_windows_caches(told, reinterpret_cast<const unsigned char *>(words.data()), length);
}
#else
void read_os(Told &) {}
#endif

#if defined(__x86_64__) || defined(_M_X64)
// The deterministic cache parameters: leaf 4 on Intel, 0x8000001D on AMD,
// one subleaf a cache until a type 0.
void read_cpuid(Told &told) {
    const cpu::CpuidLeaf basic = cpu::cpuid(0, 0);
    const bool amd = basic.ebx == 0x68747541;  // "Auth"
    const unsigned leaf = amd ? 0x8000001Du : 4u;
    const unsigned max = amd ? cpu::cpuid(0x80000000u, 0).eax : basic.eax;
    if (max < leaf) return;
    for (unsigned sub = 0; sub < 8; ++sub) {
        const cpu::CpuidLeaf r = cpu::cpuid(leaf, sub);
        if (!note_cpuid_cache(told, r.eax, r.ebx, r.ecx)) break;
    }
}
#else
void read_cpuid(Told &) {}
#endif

CacheSizes read_caches() {
    Told told;
    read_os(told);
    if (!told.any()) read_cpuid(told);
    return complete(told);
}

}  // namespace
}  // namespace caches

const CacheSizes &this_cpu_caches() noexcept {
    static const CacheSizes sizes = caches::read_caches();
    return sizes;
}

}  // namespace fitkern
