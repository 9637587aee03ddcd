// Runs every target this CPU supports against the scalar target and requires
// bit-identical results, over sizes around every lane width and with each
// array ending right before an inaccessible page, so that a read or write
// past any array's end stops the test.
#include "../../fitkern/fitkern.h"
#include "../../fitkern/targets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using fitkern::Target;

// n doubles whose last element is the last one before a PROT_NONE page.
class GuardedArray {
public:
    explicit GuardedArray(std::size_t n) : n_(n) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = n * sizeof(double);
        span_ = (bytes + page - 1) / page * page + page;
        void *base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::perror("mmap");
            std::exit(2);
        }
        base_ = static_cast<char *>(base);
        mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = reinterpret_cast<double *>(base_ + span_ - page - bytes);
    }
    GuardedArray(const GuardedArray &) = delete;
    GuardedArray &operator=(const GuardedArray &) = delete;
    ~GuardedArray() { munmap(base_, span_); }

    double *data() { return data_; }
    std::size_t size() const { return n_; }
    void fill(const std::vector<double> &values) {
        if (n_) std::memcpy(data_, values.data(), n_ * sizeof(double));
    }

private:
    std::size_t n_, span_ = 0;
    char *base_ = nullptr;
    double *data_ = nullptr;
};

int failures = 0, checks = 0;

// Bit-identical, except that any NaN matches any NaN: the payload of a NaN
// carries no value.
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

void expect_same(const std::string &what, const double *got, const double *want, std::size_t n) {
    ++checks;
    for (std::size_t i = 0; i < n; ++i) {
        if (same(got[i], want[i])) continue;
        ++failures;
        std::printf("FAIL %s: element %zu is %.17g, scalar gives %.17g\n", what.c_str(), i,
                    got[i], want[i]);
        return;
    }
}

std::mt19937_64 rng(20261220);

// Mostly ordinary values, with zeros, repeats, signed zeros, subnormals and
// large magnitudes mixed in, so that special cases meet every lane position.
std::vector<double> values(std::size_t n, double lo, double hi, bool specials = true) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::uniform_int_distribution<int> pick(0, 31);
    std::vector<double> v(n);
    for (auto &x : v) {
        x = u(rng);
        if (!specials) continue;
        switch (pick(rng)) {
        case 0: x = 0.0; break;
        case 1: x = -0.0; break;
        case 2: x = 4.9e-320; break;
        case 3: x = x * 1e200; break;
        default: break;
        }
    }
    return v;
}

// Sizes at and around each lane width and unroll block, plus random ones.
std::vector<int> sizes() {
    std::vector<int> s = {0, 1, 2, 3};
    for (int w : {4, 8, 16, 32})
        for (int d : {-1, 0, 1}) s.push_back(w + d);
    std::uniform_int_distribution<int> r(1, 200);
    for (int k = 0; k < 6; ++k) s.push_back(r(rng));
    return s;
}

std::string label(const char *routine, const Target &t, const std::string &case_name) {
    return std::string(routine) + "[" + t.name + "] " + case_name;
}

void check_matsum(const Target &t, int nom, int nx) {
    GuardedArray iom(nom), x0(nx), dh(nx), wb(nx);
    iom.fill(values(nom, -3, 3));
    x0.fill(values(nx, -2, 2));
    dh.fill(values(nx, 0, 1));
    wb.fill(values(nx, -1, 1));
    // A pole at zero meets a zero frequency here and there: D = 0.
    const double en = nx > 0 ? -x0.data()[0] : 0.25;
    GuardedArray gr(nom), gi(nom), rr(nom), ri(nom);
    fitkern::scalar::matsum(rr.data(), ri.data(), &en, iom.data(), x0.data(), dh.data(),
                            wb.data(), &nom, &nx);
    t.matsum(gr.data(), gi.data(), &en, iom.data(), x0.data(), dh.data(), wb.data(), &nom, &nx);
    const std::string c = "nom=" + std::to_string(nom) + " nx=" + std::to_string(nx);
    expect_same(label("matsum", t, c) + " gr", gr.data(), rr.data(), nom);
    expect_same(label("matsum", t, c) + " gi", gi.data(), ri.data(), nom);
}

void check_kramskron(const Target &t, int nom, int nx) {
    GuardedArray om(nom), f0(nom), wb(nx), x0(nx), dhx(nx);
    std::vector<double> grid = values(nx, -2, 2);
    std::vector<double> freq = values(nom, -3, 3);
    // Some frequencies sit on a grid point: a zero divisor in that lane.
    for (int i = 0; i < nom; i += 5) freq[i] = grid[static_cast<std::size_t>(i) % grid.size()];
    om.fill(freq);
    f0.fill(values(nom, -1, 1));
    wb.fill(values(nx, -1, 1));
    x0.fill(grid);
    dhx.fill(values(nx, 0, 1));
    const double en = 0.0;
    GuardedArray frc(2 * static_cast<std::size_t>(nom)), ref(2 * static_cast<std::size_t>(nom));
    fitkern::scalar::kramskron(ref.data(), om.data(), f0.data(), wb.data(), x0.data(), dhx.data(),
                               &en, &nom, &nx);
    t.kramskron(frc.data(), om.data(), f0.data(), wb.data(), x0.data(), dhx.data(), &en, &nom,
                &nx);
    const std::string c = "nom=" + std::to_string(nom) + " nx=" + std::to_string(nx);
    expect_same(label("kramskron", t, c), frc.data(), ref.data(), 2 * static_cast<std::size_t>(nom));
}

void check_chi2(const Target &t, int nom, int nal, int nvary, int nfix, int nds) {
    std::uniform_int_distribution<int> basis(1, nal);
    std::uniform_real_distribution<double> fraction(0.0, 0.99);
    auto indices = [&](int n) {
        std::vector<double> v(n);
        for (auto &x : v) x = basis(rng) + fraction(rng);
        return v;
    };
    const std::size_t table = static_cast<std::size_t>(nal) * nom;
    GuardedArray gweigh(nvary), vary(nvary), gwfix(nfix), fixed(nfix), sqmc(4 * static_cast<std::size_t>(nom)),
        ifunr(table), ifuni(table), ders(static_cast<std::size_t>(nal) * nds), expand(nds),
        expand_sig(nds);
    gweigh.fill(values(nvary, -1, 1));
    vary.fill(indices(nvary));
    gwfix.fill(values(nfix, -1, 1));
    fixed.fill(indices(nfix));
    std::vector<double> data = values(4 * static_cast<std::size_t>(nom), -1, 1);
    if (nom > 0) data[2 * static_cast<std::size_t>(nom)] = 0.5;  // a finite error scale
    sqmc.fill(data);
    ifunr.fill(values(table, -1, 1));
    ifuni.fill(values(table, -1, 1));
    ders.fill(values(static_cast<std::size_t>(nal) * nds, -1, 1));
    expand.fill(values(nds, -1, 1));
    expand_sig.fill(values(nds, 0.5, 1.5));
    double want[3], got[3];
    fitkern::scalar::chi2(&want[0], &want[1], &want[2], gweigh.data(), vary.data(), gwfix.data(),
                          fixed.data(), sqmc.data(), ifunr.data(), ifuni.data(), ders.data(),
                          expand.data(), expand_sig.data(), &nvary, &nfix, &nal, &nom, &nds);
    t.chi2(&got[0], &got[1], &got[2], gweigh.data(), vary.data(), gwfix.data(), fixed.data(),
           sqmc.data(), ifunr.data(), ifuni.data(), ders.data(), expand.data(), expand_sig.data(),
           &nvary, &nfix, &nal, &nom, &nds);
    const std::string c = "nom=" + std::to_string(nom) + " nal=" + std::to_string(nal) +
                          " nvary=" + std::to_string(nvary) + " nfix=" + std::to_string(nfix) +
                          " nds=" + std::to_string(nds);
    expect_same(label("chi2", t, c) + " chi,nrm,chi4", got, want, 3);
}

}  // namespace

int main() {
    const Target *targets[8];
    const int n = fitkern::usable_targets(targets, 8);
    std::printf("targets on this CPU:");
    for (int k = 0; k < n; ++k) std::printf(" %s", targets[k]->name);
    std::printf("; entry points use %s\n", fitkern::active_target().name);
    bool active_usable = false;
    for (int k = 0; k < n; ++k) active_usable = active_usable || &fitkern::active_target() == targets[k];
    if (!active_usable) {
        std::printf("FAIL the entry points use a target this CPU cannot run\n");
        ++failures;
    }
    std::uniform_int_distribution<int> small(0, 40), positive(1, 40);
    for (int k = 0; k < n; ++k) {
        const Target &t = *targets[k];
        for (int nom : sizes()) {
            for (int nx : {0, 1, 2, 7, 33}) check_matsum(t, nom, nx);
            for (int nx : {1, 2, 7, 33}) check_kramskron(t, nom, nx);
            check_chi2(t, nom, positive(rng), small(rng), small(rng), 0);
        }
        for (int nds : sizes()) check_chi2(t, positive(rng), positive(rng), small(rng), small(rng), nds);
        check_chi2(t, 9, 3, 0, 0, 9);  // no entries: every model value is 0
    }
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
