// Runs every target of every kernel that this CPU supports, and each exported
// entry point, from many threads at once: the inputs of each case shared and
// only read, each call's outputs its own. Every result must be bit for bit
// the one that a single thread computed before. The entry points are first
// called from the threads, so that their one-time choice of target races as
// it would in a program. Built with -DFITKERN_SANITIZE=thread, the same run
// lets ThreadSanitizer report any data that the kernels share.
//
//   test_kernel_threads [threads [rounds]]   (default 8 threads, 10 rounds)
#include "kernel_tables.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using fitkern::KernelTable;
using fitkern_test::Chi2Case;
using fitkern_test::KramskronCase;
using fitkern_test::MatsumCase;
using fitkern_test::Rng;

using Output = std::vector<double>;

// One kernel call on one case: `run` is what the threads call, `reference`
// the same computation for the single thread (the chosen target itself,
// where `run` is the entry point).
struct Job {
    std::string name;
    std::size_t outputs;
    std::function<void(double *)> run, reference;
    Output expected;
};

void run_matsum(const MatsumCase &c, decltype(::matsum_) *fn, double *out) {
    c.call(fn, out, out + c.nom);
}
void run_kramskron(const KramskronCase &c, decltype(::kramskron_) *fn, double *out) {
    c.call(fn, out);
}
void run_chi2(const Chi2Case &c, decltype(::chi2_) *fn, double *out) { c.call(fn, out); }

// The jobs of one case: each target that this CPU runs, then the entry point.
template <typename Fn, typename Case>
void add_jobs(std::vector<Job> &jobs, const KernelTable<Fn> &table, Fn *entry,
              std::shared_ptr<const Case> c, std::size_t outputs,
              void (*run)(const Case &, Fn *, double *)) {
    const std::string name = std::string(fitkern::kernel_name(table.kernel)) + " " + c->name();
    for (const auto &impl : table.impl) {
        if (!fitkern::cpu_runs(impl.isa)) continue;
        auto call = [c, run, fn = impl.fn](double *out) { run(*c, fn, out); };
        jobs.push_back({name + " [" + fitkern::isa_name(impl.isa) + "]", outputs, call, call, {}});
    }
    Fn *chosen = fitkern::choose(table).fn;
    jobs.push_back({name + " [entry point]",
                    outputs,
                    [c, run, entry](double *out) { run(*c, entry, out); },
                    [c, run, chosen](double *out) { run(*c, chosen, out); },
                    {}});
}

template <typename Case, typename... Args>
std::shared_ptr<const Case> make_case(Rng &rng, Args... args) {
    return std::make_shared<const Case>(rng, args...);
}

// Cases around the lane widths and each of chi2's loops: blocks of points,
// strided passes past the blocking limit, passes through rows (with their
// per-call storage), and through rows with read hints past 6 MiB of tables.
std::vector<Job> all_jobs() {
    Rng rng(20261221);
    std::vector<Job> jobs;
    for (auto [nom, nx] : {std::pair{1, 1}, {7, 33}, {33, 7}, {17, 200}, {1000, 64}}) {
        auto c = make_case<MatsumCase>(rng, nom, nx);
        add_jobs(jobs, fitkern::matsum_targets(), &::matsum_, c, 2 * std::size_t(nom), run_matsum);
    }
    for (auto [nom, nx] : {std::pair{1, 1}, {9, 33}, {33, 2}, {1000, 64}}) {
        auto c = make_case<KramskronCase>(rng, nom, nx);
        add_jobs(jobs, fitkern::kramskron_targets(), &::kramskron_, c, 2 * std::size_t(nom),
                 run_kramskron);
    }
    const auto ordinary = fitkern_test::Draw::ordinary;
    const std::shared_ptr<const Chi2Case> chi2_cases[] = {
        make_case<Chi2Case>(rng, 9, 3, 5, 4, 9),
        make_case<Chi2Case>(rng, 33, 40, 20, 20, 12),
        make_case<Chi2Case>(rng, 47, 513, 100, 100, 3, ordinary),
        make_case<Chi2Case>(rng, 47, 513, 129, 128, 3, ordinary),
        make_case<Chi2Case>(rng, 767, 513, 129, 128, 3, ordinary),
    };
    for (const auto &c : chi2_cases)
        add_jobs(jobs, fitkern::chi2_targets(), &::chi2_, c, 3, run_chi2);
    return jobs;
}

// Lets every thread through at once, when the last one has arrived.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    int waiting_;
};

struct Failures {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
};

// How many calls ran at once, at most.
struct Overlap {
    std::atomic<int> now{0}, most{0};
    void enter() {
        const int n = now.fetch_add(1) + 1;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {}
    }
    void leave() { now.fetch_sub(1); }
};

// Every job `rounds` times, in an order of the thread's own.
void worker(int thread, int rounds, const std::vector<Job> &jobs, StartLine &start,
            Failures &failures, Overlap &overlap) {
    std::vector<std::size_t> order;
    for (int r = 0; r < rounds; ++r)
        for (std::size_t j = 0; j < jobs.size(); ++j) order.push_back(j);
    Rng rng(std::uint64_t(thread) + 1);
    for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.next() % k]);
    start.arrive_and_wait();
    for (std::size_t j : order) {
        const Job &job = jobs[j];
        Output out(job.outputs);
        overlap.enter();
        job.run(out.data());
        overlap.leave();
        if (std::memcmp(out.data(), job.expected.data(), out.size() * sizeof(double)) != 0)
            failures.add("thread " + std::to_string(thread) + ": " + job.name);
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: test_kernel_threads [threads [rounds]]\n");
    std::exit(2);
}

int positive_argument(const char *text) {
    const int n = std::atoi(text);
    if (n < 1) usage();
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 3) usage();
    const int threads = argc > 1 ? positive_argument(argv[1]) : 8;
    const int rounds = argc > 2 ? positive_argument(argv[2]) : 10;

    std::vector<Job> jobs = all_jobs();
    // Outputs start as different bits here and in the threads, so that an
    // output that a kernel leaves unwritten shows as a difference.
    for (Job &job : jobs) {
        job.expected.assign(job.outputs, std::numeric_limits<double>::quiet_NaN());
        job.reference(job.expected.data());
    }

    StartLine start(threads);
    Failures failures;
    Overlap overlap;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker, t, rounds, std::cref(jobs), std::ref(start), std::ref(failures),
                          std::ref(overlap));
    for (std::thread &t : pool) t.join();

    for (std::size_t k = 0; k < failures.lines.size() && k < 20; ++k)
        std::printf("FAIL %s differs from the single thread's result\n", failures.lines[k].c_str());
    const std::size_t calls = jobs.size() * std::size_t(threads) * std::size_t(rounds);
    std::printf("%zu jobs, %d threads, %d rounds: %zu calls, at most %d at once, %zu differed\n",
                jobs.size(), threads, rounds, calls, overlap.most.load(), failures.lines.size());
    // Calls one after another would prove nothing; with two or more cores
    // and threads they overlap.
    const bool overlapped =
        overlap.most >= 2 || threads < 2 || std::thread::hardware_concurrency() < 2;
    if (!overlapped) std::printf("FAIL no two calls ran at once\n");
    return failures.lines.empty() && overlapped ? 0 : 1;
}
