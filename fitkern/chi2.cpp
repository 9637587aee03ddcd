// chi2: data misfit, total weight and expansion misfit of a weighted basis
// model, compiled once per target. Each lane holds one data point (or one
// expansion quantity) and adds the model's entries for it in list order;
// how the points are taken through the entries is the call's plan
// (chi2_plan.h), decided once per call.
#include "chi2_plan.h"
#include "chi2_rule.h"
#include "lanes.h"
#include "parameters.h"
#include "targets.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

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
    std::int64_t entries() const { return std::int64_t{vary.count} + fixed.count; }
};

// The four columns of sqmc, the tables and the error scale.
template <typename L>
struct DataTable {
    const double *re, *im, *sig_re, *sig_im;
    const double *ifunr, *ifuni;
    std::int64_t nal, nom;
    double z;
};

// Adds the first n lanes of v to sum, in lane order.
template <typename L>
double add_lanes(double sum, typename L::V v, int n) {
    double lanes[L::W];
    L::spill(lanes, v);
    for (int t = 0; t < n; ++t) sum = sum + lanes[t];
    return sum;
}

// Adds the misfit terms of the vector of data points from point k on, whose
// model values are gr and gi, in point order; n of its lanes are live.
template <typename L>
FITKERN_ALWAYS_INLINE double add_misfits(double chi, const DataTable<L> &d, typename L::V gr,
                                         typename L::V gi, std::int64_t k, typename L::M live,
                                         int n) {
    using V = typename L::V;
    const V z = L::set1(d.z);
    const V a = ((L::load(d.im + k, live) - gi) * z) / L::load(d.sig_im + k, live);
    const V b = ((L::load(d.re + k, live) - gr) * z) / L::load(d.sig_re + k, live);
    return add_lanes<L>(chi, a * a + b * b, n);
}

// ---- passes that read the tables' columns in place -----------------------

// Adds the weighted table values of one entry list to the model values of up
// to W consecutive columns (of nal rows) of each of N tables at once; nothing
// past the live columns is read. Each product is rounded before it is added.
// Always inlined: as a call, it kept the sums in memory and tested the mask
// on every entry, even for full vectors.
template <typename L, int N>
FITKERN_ALWAYS_INLINE void add_entries(typename L::V (&g)[N], const double *const (&table)[N],
                                       const EntryList &list, std::int64_t nal,
                                       typename L::M live) {
    for (int l = 0; l < list.count; ++l) {
        const std::int64_t row = basis_row(list.index[l]);
        const typename L::V w = L::set1(list.weight[l]);
        for (int t = 0; t < N; ++t) g[t] = g[t] + w * L::load_strided(table[t] + row, nal, live);
    }
}

// The model values of the columns starting at each table's given address.
template <typename L, int N>
FITKERN_ALWAYS_INLINE void model_values(typename L::V (&g)[N], const double *const (&table)[N],
                                        const Model &model, std::int64_t nal, typename L::M live) {
    for (int t = 0; t < N; ++t) g[t] = L::zero();
    add_entries<L>(g, table, model.vary, nal, live);
    add_entries<L>(g, table, model.fixed, nal, live);
}

// Adds the misfit terms of U vectors of data points from point i on, in
// point order; the last vector has n live lanes. All 2U model sums advance
// together over the entries, so their loads are independent.
template <typename L, int U>
FITKERN_ALWAYS_INLINE double data_block(double chi, const DataTable<L> &d, const Model &model,
                                        std::int64_t i, int n) {
    const typename L::M last = n == L::W ? L::all() : L::first(n);
    const double *columns[2 * U];
    for (int u = 0; u < U; ++u) {
        columns[u] = d.ifunr + (i + u * L::W) * d.nal;
        columns[U + u] = d.ifuni + (i + u * L::W) * d.nal;
    }
    typename L::V g[2 * U];
    model_values<L>(g, columns, model, d.nal, last);
    for (int u = 0; u < U; ++u) {
        const bool final = u == U - 1;
        chi = add_misfits<L>(chi, d, g[u], g[U + u], i + u * L::W, final ? last : L::all(),
                             final ? n : L::W);
    }
    return chi;
}

// Full blocks of U vectors of points from point i on; returns where they
// stopped. Inlined, as the tail below: as calls, they cost a call without
// points 30 more instructions.
template <typename L, int U>
FITKERN_ALWAYS_INLINE std::int64_t column_passes(double &chi, const DataTable<L> &d,
                                                 const Model &model, std::int64_t i) {
    for (; i + U * L::W <= d.nom; i += U * L::W) chi = data_block<L, U>(chi, d, model, i, L::W);
    return i;
}

// ---- passes through rows -------------------------------------------------
//
// A pass copies the U x W columns of its points, of both tables, into rows
// of W elements, one vector per basis row (rows) or per row that an entry
// names (gathered), in address order; each entry then loads one whole
// vector per table and vector of points. The sums and their order are those
// of the column passes, so are the results.

// The copy hints the lines kAheadLines on in each column before it reads
// them: the hardware's prefetchers stop at page boundaries.
constexpr std::int64_t kAheadLines = 8;
constexpr std::int64_t kLineDoubles = 64 / sizeof(double);
constexpr std::size_t kLine = 64;

// Whether this target's lanes transpose W x W blocks; those of a target
// without copy a row at a time.
template <typename T, typename = void>
struct HasTranspose : std::false_type {};
template <typename T>
struct HasTranspose<T, decltype(T::transpose(static_cast<const double *>(nullptr), std::int64_t{},
                                             static_cast<double *>(nullptr)))> : std::true_type {};

// Copies row `row` of the live columns of the W at `column` (nal rows each)
// to `out`, as one vector whose dead lanes repeat the first column: a row
// written element by element made the entries' vector loads of it wait for
// the stores, which the CPU cannot forward to a wider load (on Zen 5, rows
// of 13-row tables took 1.5x the column passes).
template <typename L>
FITKERN_ALWAYS_INLINE void copy_row(const double *column, std::int64_t nal, std::int64_t row,
                                    double *out, typename L::M live = L::all()) {
    L::store(out, L::load_strided(column + row, nal, live), L::all());
}

template <typename L>
FITKERN_ALWAYS_INLINE void transpose_block(const double *p, std::int64_t s, double *out) {
    if constexpr (HasTranspose<L>::value) {
        L::transpose(p, s, out);
    } else {
        for (int k = 0; k < L::W; ++k) copy_row<L>(p, s, k, out + k * L::W);
    }
}

// Hints element `at` of each of the W columns at `column`, never past the
// table's element `last` (counted from `column`).
template <typename L>
FITKERN_ALWAYS_INLINE void hint_columns(const double *column, std::int64_t nal, std::int64_t at,
                                        std::int64_t last) {
    for (int t = 0; t < L::W; ++t) {
        const std::int64_t k = t * nal + at;
        FITKERN_PREFETCH(column + (k < last ? k : last));
    }
}

// What a pass through rows reads, made once per call: each entry's offset
// into a vector of rows (vary, then fixed), and for gathered passes the
// rows that the entries name, ascending.
struct RowIndex {
    const std::int32_t *offset;
    const std::int32_t *rows;  // gathered passes only
    std::int64_t count;        // rows copied per column
};

// Copies the W columns of nal rows at `column` into rows[r*W + t], every
// row.
template <typename L, bool kHints>
void copy_all_rows(const double *column, std::int64_t nal, std::int64_t last, double *rows) {
    std::int64_t r = 0;
    for (; r + L::W <= nal; r += L::W) {
        if (kHints) {
            std::int64_t at = r + kAheadLines * kLineDoubles;
            if (at >= nal) at += (L::W - 1) * nal;  // the next columns' first lines
            hint_columns<L>(column, nal, at, last);
        }
        transpose_block<L>(column + r, nal, rows + r * L::W);
    }
    for (; r < nal; ++r) copy_row<L>(column, nal, r, rows + r * L::W);
}

// Copies the named rows of the W columns at `column` into rows[k*W + t]. The
// hints run kAheadLines named rows ahead; past the last, into the next
// columns' first named rows.
template <typename L, bool kHints>
void copy_named_rows(const double *column, std::int64_t nal, std::int64_t last,
                     const RowIndex &index, double *rows) {
    for (std::int64_t k = 0; k < index.count; ++k) {
        if (kHints) {
            const std::int64_t n = k + kAheadLines;
            if (n < index.count)
                hint_columns<L>(column, nal, index.rows[n], last);
            else if (n - index.count < index.count)
                hint_columns<L>(column, nal, L::W * nal + index.rows[n - index.count], last);
        }
        copy_row<L>(column, nal, index.rows[k], rows + k * L::W);
    }
}

// Copies the rows named by `index` (every row, or the gathered ones) of the
// live columns at `column` into rows[k*W + t].
template <typename L, bool kGathered>
void copy_partial_rows(const double *column, std::int64_t nal, const RowIndex &index,
                       typename L::M live, double *rows) {
    for (std::int64_t k = 0; k < index.count; ++k)
        copy_row<L>(column, nal, kGathered ? index.rows[k] : k, rows + k * L::W, live);
}

template <typename L, int U>
FITKERN_ALWAYS_INLINE void add_row_entries(typename L::V (&g)[2 * U], const double *re,
                                           const double *im, std::int64_t span,
                                           const double *weight, const std::int32_t *offset,
                                           int count) {
    for (int l = 0; l < count; ++l) {
        const typename L::V w = L::set1(weight[l]);
        for (int u = 0; u < U; ++u) {
            g[u] = g[u] + w * L::load(re + u * span + offset[l], L::all());
            g[U + u] = g[U + u] + w * L::load(im + u * span + offset[l], L::all());
        }
    }
}

// Adds the misfit terms of the U vectors of points from point i on, whose
// columns' rows are at re and im (U vectors of span elements each); the
// last vector has n live lanes.
template <typename L, int U>
FITKERN_ALWAYS_INLINE double row_misfits(double chi, const DataTable<L> &d, const Model &model,
                                         const RowIndex &index, std::int64_t i, const double *re,
                                         const double *im, std::int64_t span, int n) {
    typename L::V g[2 * U];
    for (auto &v : g) v = L::zero();
    add_row_entries<L, U>(g, re, im, span, model.vary.weight, index.offset, model.vary.count);
    add_row_entries<L, U>(g, re, im, span, model.fixed.weight, index.offset + model.vary.count,
                          model.fixed.count);
    const typename L::M last = n == L::W ? L::all() : L::first(n);
    for (int u = 0; u < U; ++u) {
        const bool final = u == U - 1;
        chi = add_misfits<L>(chi, d, g[u], g[U + u], i + u * L::W, final ? last : L::all(),
                             final ? n : L::W);
    }
    return chi;
}

// Adds the misfit terms of the U full vectors of points from point i on,
// their columns copied into `rows` (2 U span elements) first. A call of its
// own: inlined into the data loop, its entries' loop found too few
// registers for its pointers and reloaded them, from the stack and from
// vector registers, on every entry.
template <typename L, int U, bool kGathered, bool kHints>
FITKERN_NEVER_INLINE double rows_pass(double chi, const DataTable<L> &d, const Model &model,
                                      const RowIndex &index, std::int64_t i, double *rows) {
    const std::int64_t nal = d.nal, span = nal * L::W, last = (d.nom - i) * nal - 1;
    double *re = rows, *im = rows + U * span;
    for (int u = 0; u < U; ++u) {
        const std::int64_t column = (i + u * L::W) * nal, from = u * L::W * nal;
        if (kGathered) {
            copy_named_rows<L, kHints>(d.ifunr + column, nal, last - from, index, re + u * span);
            copy_named_rows<L, kHints>(d.ifuni + column, nal, last - from, index, im + u * span);
        } else {
            copy_all_rows<L, kHints>(d.ifunr + column, nal, last - from, re + u * span);
            copy_all_rows<L, kHints>(d.ifuni + column, nal, last - from, im + u * span);
        }
    }
    return row_misfits<L, U>(chi, d, model, index, i, re, im, span, L::W);
}

// The same for the last, partial vector of points from point i on: its rows
// hold the live columns and, in the dead lanes, the first again. Through
// rows as the full vectors before it, since a column pass over it reads W
// strided elements an entry where the rows' passes read one vector.
template <typename L, bool kGathered>
FITKERN_NEVER_INLINE double partial_rows_pass(double chi, const DataTable<L> &d, const Model &model,
                                              const RowIndex &index, std::int64_t i, double *rows) {
    const int n = static_cast<int>(d.nom - i);
    const std::int64_t span = d.nal * L::W, column = i * d.nal;
    double *re = rows, *im = rows + span;
    copy_partial_rows<L, kGathered>(d.ifunr + column, d.nal, index, L::first(n), re);
    copy_partial_rows<L, kGathered>(d.ifuni + column, d.nal, index, L::first(n), im);
    return row_misfits<L, 1>(chi, d, model, index, i, re, im, span, n);
}

// Storage of a call's passes through rows, in one allocation: the rows of
// one pass and the row index. Empty where it cannot be had: the column
// passes then take the points instead.
//
// The rows start on a cache line. malloc promises 16 bytes, and where a
// block fell decided, from process to process, whether every other 256-bit
// load of a row and every 512-bit one straddled two lines: on Zen 5 the
// same plan's time moved by up to 1.2x with it.
class RowStorage {
public:
    RowStorage(std::int64_t nal, std::int64_t entries, int width, int unroll, bool gathered) {
        const std::uint64_t doubles = std::uint64_t{2} * static_cast<std::uint64_t>(unroll) *
                                      static_cast<std::uint64_t>(width) *
                                      static_cast<std::uint64_t>(nal);
        const std::uint64_t ints = static_cast<std::uint64_t>(entries) +
                                   (gathered ? 2 * static_cast<std::uint64_t>(nal) : 0);
        const std::uint64_t most = std::numeric_limits<std::size_t>::max() / 16;
        if (doubles > most || ints > most) return;
        const std::size_t bytes = static_cast<std::size_t>(doubles) * sizeof(double) +
                                  static_cast<std::size_t>(ints) * sizeof(std::int32_t) + kLine;
        storage_ = std::malloc(bytes);
        if (!storage_) return;
        const std::size_t past_line = reinterpret_cast<std::uintptr_t>(storage_) % kLine;
        const std::size_t skip = past_line ? kLine - past_line : 0;
        rows_ = reinterpret_cast<double *>(static_cast<char *>(storage_) + skip);
        ints_ = reinterpret_cast<std::int32_t *>(rows_ + doubles);
    }
    ~RowStorage() { std::free(storage_); }
    RowStorage(const RowStorage &) = delete;
    RowStorage &operator=(const RowStorage &) = delete;
    double *rows() const { return rows_; }
    std::int32_t *ints() const { return ints_; }

private:
    void *storage_ = nullptr;
    double *rows_ = nullptr;
    std::int32_t *ints_ = nullptr;
};

// Each entry's offset into a vector of rows: its basis row's (rows), or its
// row's place among the named rows, ascending (gathered).
template <typename L>
RowIndex index_rows(const Model &model, std::int64_t nal, bool gathered, std::int32_t *ints) {
    std::int32_t *offset = ints, *slot = ints + model.entries(), *rows = slot + nal;
    std::int64_t l = 0;
    for (int k = 0; k < model.vary.count; ++k, ++l)
        offset[l] = static_cast<std::int32_t>(basis_row(model.vary.index[k]));
    for (int k = 0; k < model.fixed.count; ++k, ++l)
        offset[l] = static_cast<std::int32_t>(basis_row(model.fixed.index[k]));
    if (!gathered) {
        for (std::int64_t k = 0; k < l; ++k) offset[k] *= L::W;
        return {offset, nullptr, nal};
    }
    std::memset(slot, 0, static_cast<std::size_t>(nal) * sizeof(std::int32_t));
    for (std::int64_t k = 0; k < l; ++k) slot[offset[k]] = 1;
    std::int32_t count = 0;
    for (std::int32_t r = 0; r < nal; ++r)
        if (slot[r]) {
            rows[count] = r;
            slot[r] = count++;
        }
    for (std::int64_t k = 0; k < l; ++k) offset[k] = slot[offset[k]] * L::W;
    return {offset, rows, count};
}

// Passes through rows over every point from point i on: blocks of U
// vectors, then single vectors, then the partial one. Returns where they
// stopped: at the last point, or at i when no storage could be had or the
// rows' offsets would not be 32-bit integers.
template <typename L, int U, bool kGathered, bool kHints>
std::int64_t row_passes(double &chi, const DataTable<L> &d, const Model &model, std::int64_t i) {
    if (i >= d.nom || !rows_addressable(d.nal, L::W)) return i;
    const RowStorage storage(d.nal, model.entries(), L::W, U, kGathered);
    if (!storage.rows()) return i;
    const RowIndex index = index_rows<L>(model, d.nal, kGathered, storage.ints());
    for (; i + U * L::W <= d.nom; i += U * L::W)
        chi = rows_pass<L, U, kGathered, kHints>(chi, d, model, index, i, storage.rows());
    if constexpr (U > 1)
        for (; i + L::W <= d.nom; i += L::W)
            chi = rows_pass<L, 1, kGathered, kHints>(chi, d, model, index, i, storage.rows());
    if (i < d.nom) chi = partial_rows_pass<L, kGathered>(chi, d, model, index, i, storage.rows());
    return d.nom;
}

template <typename L, int U, bool kGathered>
std::int64_t row_passes(double &chi, const DataTable<L> &d, const Model &model, std::int64_t i,
                        bool hints) {
    return hints ? row_passes<L, U, kGathered, true>(chi, d, model, i)
                 : row_passes<L, U, kGathered, false>(chi, d, model, i);
}

// ---- the plan's passes ---------------------------------------------------

// The plan's passes over lanes L from the first point; returns where they
// stopped.
template <typename L>
std::int64_t planned_passes(double &chi, const Chi2Plan &plan, const DataTable<L> &d,
                            const Model &model) {
    const bool gathered = plan.pass == Chi2Pass::gathered;
    switch (plan.pass) {
    case Chi2Pass::blocked:
        return plan.unroll == 4 ? column_passes<L, 4>(chi, d, model, 0)
                                : column_passes<L, 2>(chi, d, model, 0);
    case Chi2Pass::strided: return 0;
    case Chi2Pass::rows:
    case Chi2Pass::gathered:
        if constexpr (L::W > 1) {
            if (plan.unroll == 2)
                return gathered ? row_passes<L, 2, true>(chi, d, model, 0, plan.read_ahead)
                                : row_passes<L, 2, false>(chi, d, model, 0, plan.read_ahead);
            return gathered ? row_passes<L, 1, true>(chi, d, model, 0, plan.read_ahead)
                            : row_passes<L, 1, false>(chi, d, model, 0, plan.read_ahead);
        }
        return 0;
    }
    return 0;
}

// The last, partial vector of points, on a path of its own so that only its
// loads test which lanes are live. One or two points of a vector of four or
// more take one lane each: a vector of them costs the loads of a full one.
template <typename L>
FITKERN_ALWAYS_INLINE double data_tail(double chi, const DataTable<L> &d, const Model &model,
                                       std::int64_t i) {
    if (i >= d.nom) return chi;
    const int n = static_cast<int>(d.nom - i);
    if constexpr (L::W >= 4) {
        const DataTable<Lanes64> one{d.re,    d.im,  d.sig_re, d.sig_im, d.ifunr,
                                     d.ifuni, d.nal, d.nom,    d.z};
        if (n == 1) return data_block<Lanes64, 1>(chi, one, model, i, 1);
        if (n == 2) return data_block<Lanes64, 2>(chi, one, model, i, 1);
    }
    return data_block<L, 1>(chi, d, model, i, n);
}

// The loops are calls of their own (FITKERN_NEVER_INLINE), so that the
// frame of chi2 stays small: the loops' aligned vector temporaries would
// realign it, and a realigned frame copies every stack argument first.

// Of at least one data point.
template <typename L>
FITKERN_NEVER_INLINE double data_misfit(const Chi2Plan &plan, const double *sqmc,
                                        const double *ifunr, const double *ifuni,
                                        const Model &model, std::int64_t nal, std::int64_t nom) {
    const double *sig_re = sqmc + 2 * nom, *sig_im = sqmc + 3 * nom;
    // The error scale adds the fourth column of the first row unsquared.
    const double z = std::sqrt((sig_re[0] * sig_re[0] + sig_im[0]) * 0.5);
    const DataTable<L> d{sqmc, sqmc + nom, sig_re, sig_im, ifunr, ifuni, nal, nom, z};
    double chi = 0.0;
    std::int64_t i = planned_passes<L>(chi, plan, d, model);
    i = column_passes<L, 1>(chi, d, model, i);
    return data_tail<L>(chi, d, model, i);
}

// Each expansion quantity collects its terms in the same order as the data
// model, so it needs no storage beyond its own lane.
template <typename L>
FITKERN_NEVER_INLINE double expansion_misfit(const double *ders, const double *expand,
                                             const double *expand_sig, const Model &model,
                                             std::int64_t nal, std::int64_t nds) {
    double chi4 = 0.0;
    for (std::int64_t j = 0; j < nds; j += L::W) {
        const int n = live_lanes<L>(nds - j);
        const typename L::M live = L::first(n);
        const double *const columns[1] = {ders + j * nal};
        typename L::V e[1];
        model_values<L>(e, columns, model, nal, live);
        const typename L::V t = (e[0] - L::load(expand + j, live)) / L::load(expand_sig + j, live);
        chi4 = add_lanes<L>(chi4, t * t, n);
    }
    return chi4;
}

// ---- the widths of this unit ---------------------------------------------

// This unit's lanes of width W: one lane, its target's own vectors, or, on
// AVX-512, 256-bit ones.
template <int W>
struct LanesOfWidth {
    using type = Lanes;
};
template <>
struct LanesOfWidth<1> {
    using type = Lanes64;
};
#if defined(FITKERN_TARGET_AVX512)
template <>
struct LanesOfWidth<4> {
    using type = Lanes256;
};
#endif

// The lane widths of the data loop in this unit, as chi2_widths gives them;
// the expansion loop reads columns in place, with the column passes' lanes.
constexpr unsigned kDataWidths = chi2_widths(Isa::FITKERN_TARGET_NS);
using ExpansionLanes = typename LanesOfWidth<column_lanes(kDataWidths)>::type;

template <int W>
constexpr bool lanes_of_width() {
    return !(kDataWidths & width_bit(W)) || LanesOfWidth<W>::type::W == W;
}
static_assert(lanes_of_width<1>() && lanes_of_width<2>() && lanes_of_width<4>() &&
                  lanes_of_width<8>(),
              "chi2_widths must name only lane widths that this unit holds");

// Calls f with this unit's lanes of the given width, which must be one of
// kDataWidths: the widest is what no test took.
template <typename F>
FITKERN_ALWAYS_INLINE double with_width(int width, F &&f) {
    constexpr int kWidest = widest(kDataWidths);
    if constexpr (kWidest > 1)
        if (width == 1) return f(Lanes64{});
    if constexpr (kWidest > 2 && (kDataWidths & 2u) != 0)
        if (width == 2) return f(typename LanesOfWidth<2>::type{});
    if constexpr (kWidest > 4 && (kDataWidths & 4u) != 0)
        if (width == 4) return f(typename LanesOfWidth<4>::type{});
    return f(typename LanesOfWidth<kWidest>::type{});
}

// This CPU's caches, as this_cpu_caches tells them; held here so that a call
// tests a guard instead of calling out, which would spill what it holds.
const CacheSizes &caches() {
    static const CacheSizes &sizes = this_cpu_caches();
    return sizes;
}

// ---- a call --------------------------------------------------------------

// chi2's arguments, by the names this unit gives them; their types and
// order are those of the exported entry point (fitkern.h).
using Chi2Fn = decltype(::chi2_);
template <std::size_t I>
using Arg = Parameter<Chi2Fn, I>;
struct Arguments {
    Arg<0> chi;
    Arg<1> nrm;
    Arg<2> chi4;
    Arg<3> gweigh;
    Arg<4> vary;
    Arg<5> gwfix;
    Arg<6> fixed;
    Arg<7> sqmc;
    Arg<8> ifunr;
    Arg<9> ifuni;
    Arg<10> ders;
    Arg<11> expand;
    Arg<12> expand_sig;
    Arg<13> nvary;
    Arg<14> nfix;
    Arg<15> nal;
    Arg<16> nom;
    Arg<17> nds;
};
static_assert(sizeof(Arguments) == Signature<Chi2Fn>::count * sizeof(void *),
              "Arguments must name each of chi2_'s parameters once");

// A call's extents, read once: to the compiler, any call made after reading
// them could have changed them.
struct Extents {
    int nvary, nfix;
    std::int64_t nal, nom, nds;
};

Extents extents_of(const Arguments &a) { return {*a.nvary, *a.nfix, *a.nal, *a.nom, *a.nds}; }

// Inlined into chi2 and chi2_planned: as a call of its own, it took the
// nineteen arguments through the stack once more.
FITKERN_ALWAYS_INLINE void run_plan(const Chi2Plan &plan, const Extents &n, const Arguments &a) {
    const Model model{{a.gweigh, a.vary, n.nvary}, {a.gwfix, a.fixed, n.nfix}};
    *a.chi = n.nom < 1 ? 0.0
                       : with_width(
                             plan.width,
                             [&](auto lanes) {
                                 return data_misfit<decltype(lanes)>(plan, a.sqmc, a.ifunr, a.ifuni,
                                                                     model, n.nal, n.nom);
                             });
    *a.nrm = plain_sum(a.gwfix, n.nfix) + plain_sum(a.gweigh, n.nvary);
    *a.chi4 = n.nds < 1 ? 0.0
                        : expansion_misfit<ExpansionLanes>(a.ders, a.expand, a.expand_sig, model,
                                                           n.nal, n.nds);
}

}  // namespace

void chi2_planned(const Chi2Plan *plan, FITKERN_PARAMETER_LIST(chi2, 18)) {
    const Arguments a{FITKERN_ARGUMENT_LIST(chi2, 18)};
    run_plan(chi2_plan_runs(*plan, kDataWidths) ? *plan : kPlainPlan, extents_of(a), a);
}

static_assert(std::is_same<decltype(chi2_planned), Chi2PlannedFn>::value,
              "chi2_planned must have the type Chi2PlannedFn");

void chi2(FITKERN_PARAMETER_LIST(chi2, 18)) {
    // A call without data points has no data loop to plan. The rule is
    // inlined, with this unit's widths folded in.
    const Arguments a{FITKERN_ARGUMENT_LIST(chi2, 18)};
    const Extents n = extents_of(a);
    const Chi2Plan plan = n.nom > 0 ? plan_by_rule({n.nom, n.nal, std::int64_t{n.nvary} + n.nfix},
                                                   caches(), kDataWidths)
                                    : kPlainPlan;
    run_plan(plan, n, a);
}

FITKERN_CHECK_KERNEL_TYPE(chi2);

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
