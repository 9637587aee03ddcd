// chi2: data misfit, total weight and expansion misfit of a weighted basis
// model, compiled once per target. Each lane holds one data point (or one
// expansion quantity) and adds the model's entries for it in list order.
#include "lanes.h"
#include "targets.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

constexpr std::int64_t kBlockBytes = 32 * 1024;

// Basis index of an entry: truncated toward zero, counted from 1.
inline std::int64_t basis_row(double index) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(index)) - 1;
}

double plain_sum(const double *x, int n) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) s = s + x[l];
    return s;
}

struct EntryList {
    const double *weight, *index;
    int count;
};

// The model: the varied entries, then the fixed ones, each in list order.
struct Model {
    EntryList vary, fixed;
};

// ---- passes through rows ------------------------------------------------
//
// Past the blocking limit a vector of points reads, for every entry, one
// element from each of W columns: W cache lines, nearly all of them missing
// the first-level cache. Where the entries read most lines of each column
// anyway, a pass first copies its W columns of each table into rows of W
// elements, one vector per basis row, in address order; each entry then
// loads one whole vector per table. The sums and their order are those of
// the strided passes, so are the results.

// Whether both tables together span more than `bytes`.
constexpr bool tables_exceed(std::int64_t nal, std::int64_t nom, std::int64_t bytes) {
    return nom * nal > bytes / (2 * std::int64_t{sizeof(double)});
}

// Whether passes go through rows: where the entries read most lines of each
// column anyway (1 - exp(-8 entries/nal) of them), at nal/4 only on tables
// past kMemoryTableBytes, as measured (docs/targets.md).
constexpr std::int64_t kMemoryTableBytes = std::int64_t{12} << 20;

bool passes_through_rows(std::int64_t nal, std::int64_t nom, std::int64_t entries) {
    return entries * 2 >= nal || (entries * 4 >= nal && tables_exceed(nal, nom, kMemoryTableBytes));
}

// The copy hints the lines kAheadLines on in each column before it reads a
// block: the hardware's prefetchers stop at page boundaries. On tables that
// stay cached the hints cost, so only past kCachedTableBytes (docs/targets.md).
constexpr std::int64_t kAheadLines = 8;
constexpr std::int64_t kCachedTableBytes = std::int64_t{6} << 20;
constexpr std::int64_t kLineDoubles = 64 / sizeof(double);

bool hints_ahead(std::int64_t nal, std::int64_t nom) {
    return tables_exceed(nal, nom, kCachedTableBytes);
}

// Whether this target's lanes transpose W x W blocks; those of a target
// without copy element by element.
template <typename T, typename = void>
struct HasTranspose : std::false_type {};
template <typename T>
struct HasTranspose<T, decltype(T::transpose(static_cast<const double *>(nullptr), std::int64_t{},
                                             static_cast<double *>(nullptr)))> : std::true_type {};

template <typename T>
FITKERN_ALWAYS_INLINE void transpose_block(const double *p, std::int64_t s, double *out) {
    if constexpr (HasTranspose<T>::value) {
        T::transpose(p, s, out);
    } else {
        for (int k = 0; k < T::W; ++k)
            for (int t = 0; t < T::W; ++t) out[k * T::W + t] = p[t * s + k];
    }
}

// The loops of chi2 over lanes L.
template <typename L>
struct Loops {
    using V = typename L::V;
    using M = typename L::M;

    // The data loop is bound by loads from the basis tables: eight data
    // points whose model sums advance together keep enough independent loads
    // in flight; blocks whose columns span more than kBlockBytes of each
    // table fall back to one vector, as does 512-bit lanes' (docs/targets.md).
    static constexpr int kUnroll = L::W == 1 ? 1 : (L::W < 8 ? 8 / L::W : 1);

    // Adds the weighted table values of one entry list to the model values
    // of up to W consecutive columns (of nal rows) of each of N tables at
    // once; nothing past the live columns is read. Each product is rounded
    // before it is added. Always inlined: as a call, it kept the sums in
    // memory and tested the mask on every entry, even for full vectors.
    template <int N>
    FITKERN_ALWAYS_INLINE static void add_entries(V (&g)[N], const double *const (&table)[N],
                                                  const EntryList &list, std::int64_t nal, M live) {
        for (int l = 0; l < list.count; ++l) {
            const std::int64_t row = basis_row(list.index[l]);
            const V w = L::set1(list.weight[l]);
            for (int t = 0; t < N; ++t)
                g[t] = g[t] + w * L::load_strided(table[t] + row, nal, live);
        }
    }

    // The model values of the columns starting at each table's given address.
    template <int N>
    FITKERN_ALWAYS_INLINE static void model_values(V (&g)[N], const double *const (&table)[N],
                                                   const Model &model, std::int64_t nal, M live) {
        for (int t = 0; t < N; ++t) g[t] = L::zero();
        add_entries(g, table, model.vary, nal, live);
        add_entries(g, table, model.fixed, nal, live);
    }

    // Adds the first n lanes of v to sum, in lane order.
    static double add_lanes(double sum, V v, int n) {
        double lanes[L::W];
        L::spill(lanes, v);
        for (int t = 0; t < n; ++t) sum = sum + lanes[t];
        return sum;
    }

    struct DataTable {
        const double *re, *im, *sig_re, *sig_im;  // the four columns of sqmc
        const double *ifunr, *ifuni;
        std::int64_t nal, nom;
        V z;
    };

    // Adds the misfit terms of the vector of data points from point k on,
    // whose model values are gr and gi, in point order; n of its lanes are
    // live.
    FITKERN_ALWAYS_INLINE static double add_misfits(double chi, const DataTable &d, V gr, V gi,
                                                    std::int64_t k, M live, int n) {
        const V a = ((L::load(d.im + k, live) - gi) * d.z) / L::load(d.sig_im + k, live);
        const V b = ((L::load(d.re + k, live) - gr) * d.z) / L::load(d.sig_re + k, live);
        return add_lanes(chi, a * a + b * b, n);
    }

    // Adds the misfit terms of U vectors of data points from point i on, in
    // point order; the last vector has n live lanes. All 2U model sums of a
    // block advance together over the entries, so their loads are
    // independent. Always inlined: the scalar target runs it once per data
    // point.
    template <int U>
    FITKERN_ALWAYS_INLINE static double data_block(double chi, const DataTable &d,
                                                   const Model &model, std::int64_t i, int n) {
        const M last = n == L::W ? L::all() : L::first(n);
        const double *columns[2 * U];
        for (int u = 0; u < U; ++u) {
            columns[u] = d.ifunr + (i + u * L::W) * d.nal;
            columns[U + u] = d.ifuni + (i + u * L::W) * d.nal;
        }
        V g[2 * U];
        model_values(g, columns, model, d.nal, last);
        for (int u = 0; u < U; ++u) {
            const bool final = u == U - 1;
            chi = add_misfits(chi, d, g[u], g[U + u], i + u * L::W, final ? last : L::all(),
                              final ? n : L::W);
        }
        return chi;
    }

    // Hints the lines kAheadLines on from row r of each of the W columns at
    // `column`; past a column's end, the same place in the next pass's
    // columns, never past the table's element `last` (counted from `column`).
    FITKERN_ALWAYS_INLINE static void hint_ahead(const double *column, std::int64_t nal,
                                                 std::int64_t r, std::int64_t last) {
        std::int64_t at = r + kAheadLines * kLineDoubles;
        if (at >= nal) at += (L::W - 1) * nal;
        for (int t = 0; t < L::W; ++t) {
            const std::int64_t k = t * nal + at;
            FITKERN_PREFETCH(column + (k < last ? k : last));
        }
    }

    // Copies the W columns of nal rows at `column` into rows[r*W + t].
    template <bool kHints>
    static void copy_rows(const double *column, std::int64_t nal, std::int64_t last, double *rows) {
        std::int64_t r = 0;
        for (; r + L::W <= nal; r += L::W) {
            if (kHints) hint_ahead(column, nal, r, last);
            transpose_block<L>(column + r, nal, rows + r * L::W);
        }
        for (; r < nal; ++r)
            for (int t = 0; t < L::W; ++t) rows[r * L::W + t] = column[t * nal + r];
    }

    FITKERN_ALWAYS_INLINE static void add_row_entries(V (&g)[2], const double *re, const double *im,
                                                      const EntryList &list) {
        for (int l = 0; l < list.count; ++l) {
            const std::int64_t row = basis_row(list.index[l]) * L::W;
            const V w = L::set1(list.weight[l]);
            g[0] = g[0] + w * L::load(re + row, L::all());
            g[1] = g[1] + w * L::load(im + row, L::all());
        }
    }

    // Adds the misfit terms of the full vector of points from point i on,
    // its columns copied into `rows` (2 nal W elements) first.
    template <bool kHints>
    static double rows_pass(double chi, const DataTable &d, const Model &model, std::int64_t i,
                            double *rows) {
        const std::int64_t nal = d.nal, last = (d.nom - i) * nal - 1;
        double *re = rows, *im = rows + nal * L::W;
        copy_rows<kHints>(d.ifunr + i * nal, nal, last, re);
        copy_rows<kHints>(d.ifuni + i * nal, nal, last, im);
        V g[2] = {L::zero(), L::zero()};
        add_row_entries(g, re, im, model.vary);
        add_row_entries(g, re, im, model.fixed);
        return add_misfits(chi, d, g[0], g[1], i, L::all(), L::W);
    }

    // Storage for the rows of one pass, or none where it cannot be had: the
    // strided passes then take the points instead.
    class RowStorage {
    public:
        explicit RowStorage(std::int64_t nal) {
            const std::uint64_t count = std::uint64_t{2} * L::W * static_cast<std::uint64_t>(nal);
            if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) return;
            const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
            rows_ = static_cast<double *>(std::malloc(bytes));
        }
        ~RowStorage() { std::free(rows_); }
        RowStorage(const RowStorage &) = delete;
        RowStorage &operator=(const RowStorage &) = delete;
        double *rows() const { return rows_; }

    private:
        double *rows_ = nullptr;
    };

    // Passes through rows over the full vectors of points from point i on;
    // returns where they stopped (at i when no storage could be had).
    static std::int64_t rows_passes(double &chi, const DataTable &d, const Model &model,
                                    std::int64_t i) {
        if (i + L::W > d.nom) return i;
        const RowStorage storage(d.nal);
        double *rows = storage.rows();
        if (!rows) return i;
        const bool hints = hints_ahead(d.nal, d.nom);
        for (; i + L::W <= d.nom; i += L::W)
            chi = hints ? rows_pass<true>(chi, d, model, i, rows)
                        : rows_pass<false>(chi, d, model, i, rows);
        return i;
    }

    // The last, partial vector of points, apart so that only its loads test
    // which lanes are live.
    static double data_tail(double chi, const DataTable &d, const Model &model, std::int64_t i,
                            int n) {
        return data_block<1>(chi, d, model, i, n);
    }

    static constexpr int kBlock = kUnroll * L::W;

    static bool blocks(std::int64_t nal) {
        return kBlock * nal * std::int64_t{sizeof(double)} <= kBlockBytes;
    }

    // Whether the data loop passes through rows.
    static bool through_rows(std::int64_t nal, std::int64_t nom, const Model &model) {
        const std::int64_t entries = std::int64_t{model.vary.count} + model.fixed.count;
        return L::W > 1 && !blocks(nal) && passes_through_rows(nal, nom, entries);
    }

    static double data_misfit(const double *sqmc, const double *ifunr, const double *ifuni,
                              const Model &model, std::int64_t nal, std::int64_t nom) {
        if (nom < 1) return 0.0;
        const double *sig_re = sqmc + 2 * nom, *sig_im = sqmc + 3 * nom;
        // The error scale adds the fourth column of the first row unsquared.
        const double z = std::sqrt((sig_re[0] * sig_re[0] + sig_im[0]) * 0.5);
        const DataTable d{sqmc, sqmc + nom, sig_re, sig_im, ifunr, ifuni, nal, nom, L::set1(z)};
        double chi = 0.0;
        std::int64_t i = 0;
        if (blocks(nal))
            for (; i + kBlock <= nom; i += kBlock)
                chi = data_block<kUnroll>(chi, d, model, i, L::W);
        else if (through_rows(nal, nom, model))
            i = rows_passes(chi, d, model, i);
        for (; i + L::W <= nom; i += L::W) chi = data_block<1>(chi, d, model, i, L::W);
        if (i < nom) chi = data_tail(chi, d, model, i, static_cast<int>(nom - i));
        return chi;
    }

    // Each expansion quantity collects its terms in the same order as the
    // data model, so it needs no storage beyond its own lane.
    static double expansion_misfit(const double *ders, const double *expand,
                                   const double *expand_sig, const Model &model, std::int64_t nal,
                                   std::int64_t nds) {
        double chi4 = 0.0;
        for (std::int64_t j = 0; j < nds; j += L::W) {
            const int n = live_lanes<L>(nds - j);
            const M live = L::first(n);
            const double *const columns[1] = {ders + j * nal};
            V e[1];
            model_values(e, columns, model, nal, live);
            const V t = (e[0] - L::load(expand + j, live)) / L::load(expand_sig + j, live);
            chi4 = add_lanes(chi4, t * t, n);
        }
        return chi4;
    }
};

}  // namespace

// The lanes of the loops. On AVX-512, 256-bit lanes but in passes through
// rows: 512-bit strided loads, assembled from eight elements, measured slower
// (docs/targets.md).
#if defined(FITKERN_TARGET_AVX512)
using NarrowLanes = Lanes256;
#else
using NarrowLanes = Lanes;
#endif

void chi2(double *chi, double *nrm, double *chi4, const double *gweigh, const double *vary,
          const double *gwfix, const double *fixed, const double *sqmc, const double *ifunr,
          const double *ifuni, const double *ders, const double *expand, const double *expand_sig,
          const int *nvary, const int *nfix, const int *nal_p, const int *nom, const int *nds) {
    const Model model{{gweigh, vary, *nvary}, {gwfix, fixed, *nfix}};
    const std::int64_t nal = *nal_p;
    *chi = Loops<Lanes>::through_rows(nal, *nom, model)
               ? Loops<Lanes>::data_misfit(sqmc, ifunr, ifuni, model, nal, *nom)
               : Loops<NarrowLanes>::data_misfit(sqmc, ifunr, ifuni, model, nal, *nom);
    *nrm = plain_sum(gwfix, *nfix) + plain_sum(gweigh, *nvary);
    *chi4 = Loops<NarrowLanes>::expansion_misfit(ders, expand, expand_sig, model, nal, *nds);
}

FITKERN_CHECK_KERNEL_TYPE(chi2);

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
