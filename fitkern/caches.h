// How the cache sizes of this CPU are read (caches.cpp): each operating
// system's answer, and CPUID's, goes through a pure parser declared here, so
// that the C++ tests can hand every parser canned answers on any machine.
// Internal to the kernels' library.
#ifndef FITKERN_CACHES_H
#define FITKERN_CACHES_H

#include "chi2_plan.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fitkern {
namespace caches {

// The sizes a data cache is believed to have, from 1 KiB to 16 GiB: no
// 64-bit CPU has a data cache under 4 KiB, and the largest last levels are
// around 1 GiB. A size told outside them (a hypervisor's or a firmware's
// fancy, or a misread) counts as not told.
inline constexpr std::int64_t kMinBytes = std::int64_t{1} << 10;
inline constexpr std::int64_t kMaxBytes = std::int64_t{1} << 34;

constexpr bool believable(std::int64_t bytes) { return bytes >= kMinBytes && bytes <= kMaxBytes; }

// The sizes told of levels 1 to 3 of the data (or unified) caches, 0 where
// none was. The first believable size told of a level stands.
struct Told {
    std::int64_t size[4] = {};
    void note(int level, std::int64_t bytes) {
        if (level >= 1 && level <= 3 && size[level] == 0 && believable(bytes)) size[level] = bytes;
    }
    bool any() const { return size[1] || size[2] || size[3]; }
};

// The sizes the plan is given: those told; where L2 is told and L3 is not,
// L2 is the last level and stands for L3 as well; any other level not told
// as kAssumedCaches.
CacheSizes complete(const Told &told) noexcept;

// ---- Linux: /sys/devices/system/cpu/cpu0/cache/indexN/{level,type,size} ----

// A size file's text, such as "32K\n": digits and an optional unit K, M or
// G (any case), blanks around them. The bytes it tells if believable, else 0.
std::int64_t parse_sysfs_size(std::string_view text) noexcept;

// One indexN folder's three files; an instruction cache, or a file that
// does not read as its kind, tells nothing.
void note_sysfs_index(Told &told, std::string_view level, std::string_view type,
                      std::string_view size) noexcept;

// ---- x86-64: CPUID's deterministic cache leaf (4 on Intel, 0x8000001D on AMD)

// One subleaf's eax, ebx, ecx; false once its type is 0 (no more caches).
bool note_cpuid_cache(Told &told, unsigned eax, unsigned ebx, unsigned ecx) noexcept;

// ---- macOS: sysctlbyname ---------------------------------------------------

// Answers the sysctl `name` by writing its value's bytes to `value` (room
// for `capacity`), and returns how many it wrote, 0 if the name is unknown.
using SysctlQuery = std::size_t (*)(const char *name, void *value, std::size_t capacity,
                                    const void *context);

// Each level's size from the performance cores' name (hw.perflevel0.*)
// where it tells one, else from hw.l1dcachesize, hw.l2cachesize or
// hw.l3cachesize. A value is a 4- or 8-byte integer.
void note_sysctl(Told &told, SysctlQuery query, const void *context) noexcept;

// ---- Windows: GetLogicalProcessorInformationEx(RelationCache) -------------

// The records SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX that the call wrote,
// `length` bytes: per level, the caches of logical processor 0 of group 0
// first, then any other. A record that does not fit ends the walk.
void note_windows_caches(Told &told, const unsigned char *records, std::size_t length) noexcept;

// Offsets in the Windows SDK's layout of a record (caches.cpp checks them
// against the SDK's own structures where it has them).
namespace windows {
inline constexpr std::size_t kRelationship = 0, kSize = 4;           // DWORD each
inline constexpr std::size_t kCache = 8;                             // CACHE_RELATIONSHIP
inline constexpr std::size_t kLevel = 0, kCacheSize = 4, kType = 8;  // BYTE, DWORD, enum
inline constexpr std::size_t kGroupMask = 32;                        // GROUP_AFFINITY
inline constexpr std::size_t kMask = 0, kGroup = 8;                  // KAFFINITY, WORD
inline constexpr std::size_t kRecordBytes = kCache + kGroupMask + 16;
inline constexpr unsigned kRelationCache = 2;
inline constexpr unsigned kCacheUnified = 0, kCacheData = 2;
}  // namespace windows

}  // namespace caches
}  // namespace fitkern

#endif
