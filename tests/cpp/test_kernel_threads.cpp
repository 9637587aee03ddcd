// Runs every target of every kernel that this CPU supports, and each exported
// entry point, from many threads at once: the inputs of each case shared and
// only read, each call's outputs its own. Every result must be bit for bit
// the one that a single thread computed before. The entry points are first
// called from the threads, so that their one-time choice of target races as
// it would in a program. Built with -DFITKERN_SANITIZE=thread, the same run
// lets ThreadSanitizer report any data that the kernels share.
//
//   test_kernel_threads [threads [rounds]]   (default 8 threads, 10 rounds)
#include "kernel_cases.h"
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

using fitkern::Kernel;
using fitkern::KernelTable;
using fitkern_test::KernelCases;
using fitkern_test::KernelEntry;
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

// A case's outputs, one after the other in one buffer.
template <typename Case>
struct Laid {
    std::shared_ptr<const Case> c;
    std::vector<std::size_t> offsets;
    std::size_t total = 0;

    explicit Laid(std::shared_ptr<const Case> c_) : c(std::move(c_)) {
        for (const fitkern_test::Output &o : c->outputs()) {
            offsets.push_back(total);
            total += o.size;
        }
    }
    template <typename Fn>
    void run(Fn *fn, double *out) const {
        std::vector<double *> parts;
        for (std::size_t at : offsets) parts.push_back(out + at);
        c->call(fn, parts.data());
    }
};

// The jobs of one case: each target that this CPU runs, then the entry point.
template <Kernel K, typename Case>
void add_jobs(std::vector<Job> &jobs, std::shared_ptr<const Case> c) {
    using Fn = typename KernelEntry<K>::Fn;
    const KernelTable<Fn> &table = KernelEntry<K>::targets();
    const std::string name = std::string(fitkern::kernel_name(K)) + " " + c->name();
    const auto laid = std::make_shared<const Laid<Case>>(std::move(c));
    for (const auto &impl : table.impl) {
        if (!fitkern::cpu_runs(impl.isa)) continue;
        auto call = [laid, fn = impl.fn](double *out) { laid->run(fn, out); };
        jobs.push_back(
            {name + " [" + fitkern::isa_name(impl.isa) + "]", laid->total, call, call, {}});
    }
    Fn *chosen = fitkern::choose(table).fn;
    jobs.push_back({name + " [entry point]",
                    laid->total,
                    [laid](double *out) { laid->run(KernelEntry<K>::entry, out); },
                    [laid, chosen](double *out) { laid->run(chosen, out); },
                    {}});
}

// Every kernel's cases for the threads (kernel_cases.h).
std::vector<Job> all_jobs() {
    Rng rng(20261221);
    std::vector<Job> jobs;
    fitkern_test::each_kernel_in_draw_order([&](auto kernel) {
        constexpr Kernel K = decltype(kernel)::value;
        for (auto &c : KernelCases<K>::thread_cases(rng)) add_jobs<K>(jobs, std::move(c));
    });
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
