// A replay of the Jenks library's JenksBreakValues (jenkspy 0.2.4): its breaks, computed here
// instead of by the library, or the answer that its back-tracking would leave its tables.
//
// The library sorts the n values with the C library's qsort and its three-way comparator (glibc's
// merges, keeping equal values, -0.0 and 0.0 among them, in their order: so does the stable sort
// here), then, for k classes, fills two n x k tables row by row. Row r (the first l = r + 1
// values), column j - 1 (j classes) holds in V the smallest cost found and in L the lower bound b
// of the last class, found by trying b = l, l - 1, ..., 2 in that order:
//     candidate(b) = variance(b, l) + V[b - 2][j - 2]
//     taken when |best - candidate| < DBL_EPSILON or best > candidate (best starts at DBL_MAX)
// where variance(b, l) = sum_squares - sum * sum / w over values b..l (1-based), the sums run from
// value l down to value b. Row 0 is never written: V holds 0 there and L the 0x01010101 that the
// library's memset(..., 1, ...) leaves. Column 0 holds the variance of the first l values and 1.
// Back-tracking starts at (n, k) and goes to (b - 1, j - 1), b = L there, taking value b - 1 as
// break j - 1, until j = 1; reaching row 0 with j >= 2 sends it far outside the tables. Breaks 0
// and k are values 1 and n.
//
// Every floating-point operation below is the library's, in its order and form: this file is built
// without contraction into fused multiply-adds, and vector code only does the same IEEE operations
// lane by lane. The library computes on the caller's thread with SSE arithmetic, so under that
// thread's MXCSR (rounding, flush-to-zero, denormals-are-zero); so does everything here, the sort
// included (see the worker threads): each value and comparison is the library's in every mode.
//
// THE EARLY ANSWER (for the crash test alone). Call (l, j) an entry, its candidates with
// b <= j - 1 its short ones (they leave b - 1 < j - 1 values for the j - 1 classes before the
// last), and b = j its last full one.
//  1. If every entry the back-tracking reaches takes a lower bound b >= j, it stays in the tables:
//     it starts at (n, k) with n > k; from (m, j) with m >= j >= 2 it goes to (b - 1, j - 1) with
//     b - 1 >= j - 1, and a row m >= 2 has L in [2, m] (its first candidate, b = m, is always
//     taken from DBL_MAX), so every read is inside the tables. Reached entries are (n, k) and
//     entries (m, j) with j <= m and j <= k - 1.
//  2. An entry takes no short candidate when each short candidate c_b satisfies
//     fl(c_b - c_j) >= DBL_EPSILON, with c_j its last full candidate, both as the library computes
//     them. Proof: the short candidates come last (b = j - 1, ..., 2). After c_j was tried the best
//     B is <= c_j (c_j was taken, or it was refused, which needs B <= c_j). For the first short
//     candidate, c_b - B >= c_b - c_j as real numbers, so by monotone rounding
//     fl(c_b - B) >= fl(c_b - c_j) >= DBL_EPSILON; rounding to nearest is symmetric, so
//     fl(B - c_b) = -fl(c_b - B) <= -DBL_EPSILON: neither |B - c_b| < DBL_EPSILON nor B > c_b, it
//     is refused and B stays. By induction every short candidate is refused, and the entry keeps a
//     b >= j. Symmetry fails under directed rounding, so the early answer is taken only when the
//     caller's MXCSR (read with _mm_getcsr before any work is handed out) rounds to nearest and
//     flushes nothing (FTZ and DAZ off); else the full replay answers.
//  3. A short candidate of (l, j) reads V[b - 2][j - 2] with b - 2 <= j - 3 and c_j reads
//     V[j - 2][j - 2]: only rows 0 to k - 2, a corner replayed here exactly. variance(b, l) for
//     b <= k needs the running sums of row l to their end: additions only, no division and no
//     loop over classes, and consecutive rows read consecutive values, so rows run in vector lanes.
// So if 2 holds for every entry named in 1, the library does not crash. Where it cannot decide
// (ties at the bottom make short and full candidates equal), the full replay answers.
//
// THE FULL REPLAY goes column by column: column c needs only column c - 1 of earlier rows, so the
// rows of a column are independent and run in vector lanes and on worker threads. The last column
// is needed at row n - 1 only. The back-tracking then reads L as the library does.
//
// WORKER THREADS stay inside one call: they compute on a private copy of the values, touch no
// interpreter object, run while the interpreter lock is released around that computation only, and
// are all joined before the call returns; a thread that cannot be started leaves its share to the
// caller's thread. Each first sets the caller's MXCSR and x87 control word, read in the caller's
// thread as the work is handed out. Their number is the count of processors the process may run
// on, capped by OMP_NUM_THREADS when that is set, and by the work: each gets a few ms of it at least.

#include "jenks.h"

#include <pybind11/numpy.h>
#include <sched.h>
#include <sys/platform/x86.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace jenks {

namespace {

constexpr int kUnset = 0x01010101;  // what the library's memset(..., 1, ...) leaves in an int
constexpr size_t kLanes = 32;       // rows computed together, in four to sixteen vector registers
constexpr unsigned kMaxEarlyClasses = 64;  // beyond, the corner and the checks cost too much

typedef double D8 __attribute__((vector_size(64)));
typedef long long M8 __attribute__((vector_size(64)));
typedef double D4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));
typedef double D2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

// kLanes rows at once, in vectors V of doubles (M: their lane masks). Lane i of a block that
// starts at row r0 is row r0 + i; at step p it reads value p + i, so a step loads consecutive
// values.
template <class V, class M>
struct Block {
    static constexpr size_t width = sizeof(V) / sizeof(double);
    static constexpr size_t groups = kLanes / width;

    __attribute__((always_inline)) static inline V load(const double *p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    __attribute__((always_inline)) static inline V splat(double d) { return V{} + d; }
    __attribute__((always_inline)) static inline void store(double *p, V v) { std::memcpy(p, &v, sizeof v); }

    // The running sums of each row from its value r0 + i down to value p_lo + i.
    __attribute__((always_inline)) static inline void sums(const double *x, size_t r0, size_t p_lo,
                                                          double *sum_out, double *squares_out) {
        V sum[groups], squares[groups];
        for (size_t g = 0; g < groups; ++g) sum[g] = squares[g] = splat(0.0);
        for (size_t p = r0 + 1; p-- > p_lo;) {
            for (size_t g = 0; g < groups; ++g) {
                const V v = load(x + p + g * width);
                sum[g] += v;
                squares[g] += v * v;
            }
        }
        for (size_t g = 0; g < groups; ++g) {
            store(sum_out + g * width, sum[g]);
            store(squares_out + g * width, squares[g]);
        }
    }

    // One column of each row over the lower bounds b = p + i + 1 for p from r0 down to 1, from the
    // previous column `prev`; `at_out` gets the p of the last candidate taken (-1: none).
    __attribute__((always_inline)) static inline void column(const double *x, const double *prev, size_t r0,
                                                            double *sum_out, double *squares_out,
                                                            double *best_out, double *at_out) {
        V sum[groups], squares[groups], best[groups], at[groups];
        for (size_t g = 0; g < groups; ++g) {
            sum[g] = squares[g] = splat(0.0);
            best[g] = splat(DBL_MAX);
            at[g] = splat(-1.0);
        }
        const V minus_eps = splat(-DBL_EPSILON);
        double w = 0.0;
        for (size_t p = r0; p >= 1; --p) {
            w += 1.0;
            const V position = splat(static_cast<double>(p));
            for (size_t g = 0; g < groups; ++g) {
                const V v = load(x + p + g * width);
                sum[g] += v;
                squares[g] += v * v;
                const V variance = squares[g] - (sum[g] * sum[g]) / w;
                const V candidate = variance + load(prev + p - 1 + g * width);
                // |best - candidate| < eps or best > candidate, in one test: best - candidate > -eps.
                const M take = (best[g] - candidate) > minus_eps;
                best[g] = reinterpret_cast<V>((reinterpret_cast<M>(candidate) & take) |
                                              (reinterpret_cast<M>(best[g]) & ~take));
                at[g] = reinterpret_cast<V>((reinterpret_cast<M>(position) & take) |
                                            (reinterpret_cast<M>(at[g]) & ~take));
            }
        }
        for (size_t g = 0; g < groups; ++g) {
            store(sum_out + g * width, sum[g]);
            store(squares_out + g * width, squares[g]);
            store(best_out + g * width, best[g]);
            store(at_out + g * width, at[g]);
        }
    }
};

typedef void SumsKernel(const double *, size_t, size_t, double *, double *);
typedef void ColumnKernel(const double *, const double *, size_t, double *, double *, double *, double *);

__attribute__((target("avx512f"))) void sums_avx512(const double *x, size_t r0, size_t p_lo, double *s, double *q) {
    Block<D8, M8>::sums(x, r0, p_lo, s, q);
}
__attribute__((target("avx2"))) void sums_avx2(const double *x, size_t r0, size_t p_lo, double *s, double *q) {
    Block<D4, M4>::sums(x, r0, p_lo, s, q);
}
void sums_sse2(const double *x, size_t r0, size_t p_lo, double *s, double *q) {
    Block<D2, M2>::sums(x, r0, p_lo, s, q);
}
__attribute__((target("avx512f"))) void column_avx512(const double *x, const double *prev, size_t r0, double *s,
                                                      double *q, double *b, double *a) {
    Block<D8, M8>::column(x, prev, r0, s, q, b, a);
}
__attribute__((target("avx2"))) void column_avx2(const double *x, const double *prev, size_t r0, double *s,
                                                 double *q, double *b, double *a) {
    Block<D4, M4>::column(x, prev, r0, s, q, b, a);
}
void column_sse2(const double *x, const double *prev, size_t r0, double *s, double *q, double *b, double *a) {
    Block<D2, M2>::column(x, prev, r0, s, q, b, a);
}

// The widest vectors this processor has, as the C library reports it (so GLIBC_TUNABLES'
// glibc.cpu.hwcaps can narrow them); every x86-64 processor has SSE2.
struct Kernels {
    SumsKernel *sums;
    ColumnKernel *column;
};

const Kernels &kernels() {
    static const Kernels chosen = [] {
        if (CPU_FEATURE_ACTIVE(AVX512F)) return Kernels{sums_avx512, column_avx512};
        if (CPU_FEATURE_ACTIVE(AVX2)) return Kernels{sums_avx2, column_avx2};
        return Kernels{sums_sse2, column_sse2};
    }();
    return chosen;
}

// How many threads the guard may use: the processors of the process's affinity, capped by a
// positive OMP_NUM_THREADS (its first entry, as OpenMP reads a list).
unsigned thread_count() {
    unsigned count = 1;
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int found = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) {
            count = found > 0 ? static_cast<unsigned>(found) : 1;
            break;
        }
        if (error != EINVAL) break;
    }
    if (const char *omp = std::getenv("OMP_NUM_THREADS")) {
        char *end = nullptr;
        errno = 0;
        const unsigned long cap = std::strtoul(omp, &end, 10);
        if (end != omp && errno == 0 && cap > 0 && cap < count) count = static_cast<unsigned>(cap);
    }
    return count;
}

// The floating-point control state of a thread: SSE's MXCSR and the x87 control word.
struct FloatingPointControl {
    unsigned mxcsr;
    unsigned short x87;

    static FloatingPointControl of_this_thread() {
        FloatingPointControl state;
        state.mxcsr = _mm_getcsr();
        __asm__ volatile("fnstcw %0" : "=m"(state.x87));
        return state;
    }
    void set() const {
        _mm_setcsr(mxcsr);
        __asm__ volatile("fldcw %0" : : "m"(x87));
    }
};

// MXCSR's rounding field, flush-to-zero and denormals-are-zero: all clear when it rounds to
// nearest and flushes nothing.
constexpr unsigned kRoundingAndFlushing = 0x6000 | 0x8000 | 0x0040;

// Runs phases 0, 1, ..., each as `tasks` calls work(phase, task) spread over up to `threads`
// threads, the caller's among them, all in the caller's floating-point control state; a phase
// starts only when the one before is done. Returns once all is done and every started thread is
// joined. `work` must not throw.
template <class Work>
void run_phases(size_t phases, size_t tasks, unsigned threads, const Work &work) {
    const FloatingPointControl caller = FloatingPointControl::of_this_thread();
    std::vector<std::atomic<size_t>> next(phases);
    std::mutex mutex;
    std::condition_variable changed;
    unsigned members = 1, arrived = 0;
    size_t generation = 0;
    bool ready = false;
    auto wait_for_all = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const size_t mine = generation;
        if (++arrived == members) {
            arrived = 0;
            ++generation;
            changed.notify_all();
        } else {
            changed.wait(lock, [&] { return generation != mine; });
        }
    };
    auto crew = [&]() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return ready; });
        }
        for (size_t phase = 0; phase < phases; ++phase) {
            for (size_t t; (t = next[phase].fetch_add(1, std::memory_order_relaxed)) < tasks;) work(phase, t);
            if (members > 1 && phase + 1 < phases) wait_for_all();
        }
    };
    std::vector<std::thread> started;
    struct Join {
        std::vector<std::thread> &threads;
        ~Join() {
            for (std::thread &t : threads) t.join();
        }
    } join{started};
    if (threads > 1) {
        try {
            started.reserve(threads - 1);
            for (unsigned i = 1; i < threads; ++i)
                started.emplace_back([&]() noexcept {
                    caller.set();
                    crew();
                });
        } catch (...) {
            // What the threads that could not start would have done, the others do.
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        members = static_cast<unsigned>(started.size()) + 1;
        ready = true;
    }
    changed.notify_all();
    crew();
}

struct Replay {
    const std::vector<double> &x;  // sorted, with kLanes zeros after the n values
    size_t n;
    unsigned k;
    unsigned threads;
    std::vector<double> corner;  // V of rows 0 .. k - 2, columns 0 .. k - 2, row by row
    std::vector<double> columns[2];  // columns c - 1 and c of V while column c is made, padded
    std::atomic<bool> undecided{false};

    Replay(const std::vector<double> &values, size_t count, unsigned classes, unsigned thread_limit)
        : x(values), n(count), k(classes), threads(thread_limit) {}

    double corner_at(size_t row, size_t col) const { return corner[row * (k - 1) + col]; }

    // The library's own loop for rows 0 .. k - 2 (they read only the first k - 1 values).
    void fill_corner() {
        const size_t rows = k - 1, cols = k - 1;
        corner.assign(rows * cols, 0.0);
        for (size_t r = 1; r < rows; ++r) {
            for (size_t c = 1; c < cols; ++c) corner[r * cols + c] = DBL_MAX;
            double sum = 0.0, squares = 0.0, w = 0.0, variance = 0.0;
            for (size_t q = r + 1; q-- > 0;) {
                const double v = x[q];
                w += 1.0;
                sum += v;
                squares += v * v;
                variance = variance_of(squares, sum, w);
                if (q == 0) continue;
                for (size_t c = 1; c < cols; ++c) {
                    const double candidate = variance + corner[(q - 1) * cols + c - 1];
                    double &best = corner[r * cols + c];
                    if (std::fabs(best - candidate) < DBL_EPSILON || best > candidate) best = candidate;
                }
            }
            corner[r * cols] = variance;
        }
    }

    // The library's variance of w values from their sums.
    static double variance_of(double squares, double sum, double w) { return squares - (sum * sum) / w; }

    // Whether row r (its variances variance_at[q] for the lower bounds b = q + 1 <= k) shows, for
    // each entry the back-tracking can reach, every short candidate DBL_EPSILON above the last
    // full one.
    bool row_decided(size_t r, const double *variance_at) const {
        const size_t l = r + 1;
        const size_t top = std::min<size_t>(r == n - 1 ? k : k - 1, l);
        for (size_t j = 2; j <= top; ++j) {
            const double full = variance_at[j - 1] + corner_at(j - 2, j - 2);
            for (size_t b = 2; b < j; ++b) {
                const double shorter = variance_at[b - 1] + corner_at(b - 2, j - 2);
                if (!(shorter - full >= DBL_EPSILON)) return false;
            }
        }
        return true;
    }

    // The running sums of the rows of one block to their end: column 0 of V and, when `check`,
    // the early answer's test of each row.
    void sums_block(size_t block, bool check) {
        const size_t r0 = block * kLanes;
        const size_t p_lo = std::max<size_t>(k, 1);
        double sum[kLanes] = {}, squares[kLanes] = {};
        size_t done = 0;  // values summed by the lanes so far
        if (r0 >= p_lo) {
            kernels().sums(x.data(), r0, p_lo, sum, squares);
            done = r0 - p_lo + 1;
        }
        double variance_at[kMaxEarlyClasses];
        for (size_t i = 0; i < kLanes; ++i) {
            const size_t r = r0 + i;
            if (r >= n) break;
            double s = sum[i], ss = squares[i], w = static_cast<double>(done), variance = 0.0;
            for (size_t q = r - done + 1; q-- > 0;) {
                const double v = x[q];
                w += 1.0;
                s += v;
                ss += v * v;
                variance = variance_of(ss, s, w);
                if (check && q < k) variance_at[q] = variance;
            }
            columns[0][r] = r == 0 ? 0.0 : variance;
            if (check && r >= 1 && !row_decided(r, variance_at)) undecided.store(true, std::memory_order_relaxed);
        }
    }

    // Column c of the rows of one block, from column c - 1 in `prev`.
    void column_block(size_t block, const double *prev, double *cur, int *limits) const {
        const size_t r0 = block * kLanes;
        double sum[kLanes], squares[kLanes], best[kLanes], at[kLanes];
        kernels().column(x.data(), prev, r0, sum, squares, best, at);
        for (size_t i = 0; i < kLanes; ++i) {
            const size_t r = r0 + i;
            if (r >= n) break;
            if (r == 0) {
                cur[0] = 0.0;
                limits[0] = kUnset;
                continue;
            }
            Row row{sum[i], squares[i], static_cast<double>(r0), best[i],
                    at[i] >= 0 ? static_cast<int>(at[i]) + static_cast<int>(i) + 1 : kUnset};
            fold(row, i, prev);
            cur[r] = row.best;
            limits[r] = row.lower;
        }
    }

    // One row of a column part way: its running sums over w values, the best candidate so far
    // and its lower bound.
    struct Row {
        double sum, squares, w, best;
        int lower;
    };

    // Goes on with a row over the lower bounds b = q + 1 for q from `from` down to 1.
    void fold(Row &row, size_t from, const double *prev) const {
        for (size_t q = from; q >= 1; --q) {
            const double v = x[q];
            row.w += 1.0;
            row.sum += v;
            row.squares += v * v;
            const double candidate = variance_of(row.squares, row.sum, row.w) + prev[q - 1];
            if (std::fabs(row.best - candidate) < DBL_EPSILON || row.best > candidate) {
                row.best = candidate;
                row.lower = static_cast<int>(q + 1);
            }
        }
    }

    // The last column at row n - 1 only.
    int last_limit(const double *prev) const {
        Row row{0.0, 0.0, 0.0, DBL_MAX, kUnset};
        fold(row, n - 1, prev);
        return row.lower;
    }

    size_t blocks() const { return (n + kLanes - 1) / kLanes; }

    // Threads for work of about `seconds` on one thread: only as many as get a few milliseconds
    // each (starting one costs up to a tenth of one) and a few blocks each.
    unsigned threads_for(double seconds) const {
        const double wanted = std::floor(seconds / 2e-3);
        const size_t cap = std::min<size_t>(threads, std::max<size_t>(blocks() / 2, 1));
        return wanted < 1 ? 1 : static_cast<unsigned>(std::min<double>(wanted, static_cast<double>(cap)));
    }

    // Whether the back-tracking leaves the tables; if not, with `breaks` given, breaks 1 .. k - 1
    // written there. Without `breaks`, the early answer first. The library's tables go column by
    // column: first the running sums of every row (column 0 of V and the early answer's test),
    // then column c for c = 1 .. k - 2, each after the one before. Blocks are handed out from the
    // last (the longest rows) to balance the threads.
    bool leaves_tables(double *breaks) {
        const size_t count = blocks();
        const double row_steps = static_cast<double>(n) * static_cast<double>(n) / 2;
        // The early answer's proof needs rounding to nearest; the caller's thread runs this part.
        const bool check = !breaks && k <= kMaxEarlyClasses && (_mm_getcsr() & kRoundingAndFlushing) == 0;
        columns[0].assign(n + kLanes, 0.0);
        if (check) fill_corner();
        run_phases(1, count, threads_for(row_steps * 0.1e-9),
                   [&](size_t, size_t t) { sums_block(count - 1 - t, check); });
        if (check && !undecided.load()) return false;

        columns[1].assign(n + kLanes, 0.0);
        // L of column c, 1 <= c <= k - 2, at (c - 1) * n + r; each is written before it is read.
        std::unique_ptr<int[]> limits(new int[static_cast<size_t>(k - 2) * n + 1]);
        run_phases(k - 2, count, threads_for(row_steps * (k - 2) * 0.25e-9), [&](size_t phase, size_t t) {
            const size_t c = phase + 1;
            column_block(count - 1 - t, columns[(c - 1) % 2].data(), columns[c % 2].data(),
                         limits.get() + (c - 1) * n);
        });

        // The last column is needed at row n - 1 only.
        const int last = last_limit(columns[(k - 2) % 2].data());
        auto limit_at = [&](size_t row, unsigned col) -> long long {
            return col + 1 == k ? last : limits[static_cast<size_t>(col - 1) * n + row];
        };
        long long m = static_cast<long long>(n);
        for (unsigned j = k; j > 1; --j) {
            if (m < 1 || m > static_cast<long long>(n)) return true;
            const long long lower = limit_at(static_cast<size_t>(m - 1), j - 1);
            if (lower < 2 || lower - 2 >= static_cast<long long>(n)) return true;
            if (breaks) breaks[j - 1] = x[static_cast<size_t>(lower - 2)];
            m = lower - 1;
        }
        return false;
    }
};

// The library's computation on nb_class < values.size() classes: whether its back-tracking would
// leave its tables; if not, with `breaks` given, its nb_class + 1 breaks there. `values` holds
// kLanes more doubles of room.
bool library_run(std::vector<double> values, unsigned nb_class, std::vector<double> *breaks) {
    const size_t n = values.size();
    std::stable_sort(values.begin(), values.end());
    if (breaks) {
        breaks->assign(nb_class + 1, 0.0);
        breaks->front() = values[0];
        breaks->back() = values[n - 1];
    }
    if (nb_class < 2) return false;  // no back-tracking step at all
    values.resize(n + kLanes, 0.0);
    Replay replay(values, n, nb_class, thread_count());
    return replay.leaves_tables(breaks ? breaks->data() : nullptr);
}

constexpr long long kBigInteger = 1LL << 53;  // the library refuses values beyond it in magnitude

// Signed integers as doubles in one pass, or false when one lies beyond 2 ** 53 in magnitude,
// compared as an integer: 2 ** 53 + 1, whose double is 2 ** 53, is refused. The doubles of the
// others are exact, numpy's own.
bool integers_as_doubles(const py::object &values, std::vector<double> &out) {
    py::array_t<long long, py::array::c_style | py::array::forcecast> ints(values);
    const long long *data = ints.data();
    const size_t n = static_cast<size_t>(ints.size());
    out.reserve(n + kLanes);
    out.resize(n);
    bool big = false;
    for (size_t i = 0; i < n; ++i) {
        // Modulo 2 ** 64, v + 2 ** 53 is at most 2 ** 54 exactly when |v| <= 2 ** 53.
        big |= static_cast<unsigned long long>(data[i]) + kBigInteger > 2 * kBigInteger;
        out[i] = static_cast<double>(data[i]);
    }
    return !big;
}

// The values converted by numpy as an array of float64 would be, or false when that array has
// more than one dimension or a value that is not finite or lies beyond 2 ** 53 in magnitude.
bool doubles_within_bounds(const py::object &values, std::vector<double> &out) {
    py::array_t<double, py::array::c_style | py::array::forcecast> as_doubles(values);
    if (as_doubles.ndim() != 1) return false;
    const double *data = as_doubles.data();
    const size_t n = static_cast<size_t>(as_doubles.size());
    const double big = static_cast<double>(kBigInteger);  // exact: 2 ** 53
    out.reserve(n + kLanes);
    for (size_t i = 0; i < n; ++i) {
        if (!(std::fabs(data[i]) <= big)) return false;  // NaN fails too
        out.push_back(data[i]);
    }
    return true;
}

// The library's own test, `any(v > 2 ** 53 or v < -2 ** 53 for v in values)`, with the
// interpreter's comparisons. A comparison that fails here fails in the library too, which then
// raises: such values count as refused.
bool library_finds_big_value(const py::object &values) {
    const py::int_ top(kBigInteger), bottom(-kBigInteger);
    try {
        for (py::handle v : values)
            if (tk::gt(v, top) || tk::lt(v, bottom)) return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return false;
}

// Whether `jenks_breaks(values, nb_class)` would crash the process, for any input. Input the
// library refuses with an error of its own (non-finite values, integers beyond doubles, too few
// values) is left to it: this answers false there.
bool would_crash(const py::object &values, const py::object &nb_class_object) {
    // The class count as the library reads it: a whole float, or a value of any int type (bool
    // or an int enumeration included), is taken as that int. Any other count, and one no smaller
    // than the number of values, the library refuses with its own error.
    py::object as_int = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object count = nb_class_object;
    if (PyFloat_Check(count.ptr()) && tk::truth(count.attr("is_integer")())) count = as_int(count);
    if (!PyLong_Check(count.ptr())) return false;
    count = as_int(count);
    if (!tk::gt(py::int_(py::len(values)), count)) return false;
    const long nb_class = PyLong_AsLong(count.ptr());
    if (nb_class == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (nb_class < 1) return false;
    // The values as doubles, unless the library refuses them itself: an array of more than one
    // dimension, a value that is not finite, or one beyond 2 ** 53 in magnitude, which it tests
    // as iterating the values gives them, before any conversion to double.
    char kind = 'O';  // how the values compare with a Python int: numpy's kind, else as objects
    size_t width = 0;
    if (py::isinstance<py::array>(values)) {
        const py::array array = py::reinterpret_borrow<py::array>(values);
        if (array.ndim() != 1) return false;
        kind = array.dtype().kind();
        width = static_cast<size_t>(array.itemsize());
        // numpy has no finiteness test for an array of objects: the library's raises TypeError.
        if (kind == 'O') return false;
    }
    std::vector<double> copy;
    if (kind == 'i') {
        // numpy compares signed integers with a Python int exactly.
        if (!integers_as_doubles(values, copy)) return false;
    } else {
        // Booleans, unsigned integers and floats of up to 64 bits compare as their doubles: numpy
        // compares a uint64 with a Python int through its double, rounded in the running mode as
        // the conversion below rounds it. Other values are asked the library's own question.
        const bool compared_as_doubles = kind == 'b' || kind == 'u' || (kind == 'f' && width <= 8);
        if (!compared_as_doubles && library_finds_big_value(values)) return false;
        if (!doubles_within_bounds(values, copy)) return false;
    }
    if (copy.size() <= static_cast<size_t>(nb_class)) return false;
    tk::Unlocked unlocked;  // the sort and the replay touch no interpreter object
    return library_run(std::move(copy), static_cast<unsigned>(nb_class), nullptr);
}

// The class count as the library reads it, where it is an int, a bool or a whole float of the
// built-in types (their conversions and comparisons run no code of their own).
bool class_count_exactly(const py::object &nb_class, long long &count) {
    PyObject *raw = nb_class.ptr();
    if (PyLong_CheckExact(raw) || PyBool_Check(raw)) {
        int overflow = 0;
        count = PyLong_AsLongLongAndOverflow(raw, &overflow);
        return !overflow;
    }
    if (!PyFloat_CheckExact(raw)) return false;
    const double d = PyFloat_AS_DOUBLE(raw);
    if (!(std::fabs(d) < 0x1p62) || std::floor(d) != d) return false;
    count = static_cast<long long>(d);
    return true;
}

// The values as the library's C code reads them (value i as float(values[i])), where that is
// certain and the library's own checks pass: an ndarray itself (a subclass may index otherwise)
// of one dimension holding booleans, integers or floats of up to 64 bits, every value finite and
// at most 2 ** 53 in magnitude as a number (2 ** 53 + 1 as a uint64 is left to the library), so
// that each converts to its double exactly, here as there. False: not read so.
bool read_exactly(const py::object &values, std::vector<double> &out) {
    if (Py_TYPE(values.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
    const py::array array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return false;
    const char kind = array.dtype().kind();
    if (kind == 'i') return integers_as_doubles(values, out);
    if (kind == 'u' || kind == 'b') {
        py::array_t<unsigned long long, py::array::c_style | py::array::forcecast> whole(values);
        const unsigned long long *data = whole.data();
        const size_t n = static_cast<size_t>(whole.size());
        out.reserve(n + kLanes);
        for (size_t i = 0; i < n; ++i) {
            if (data[i] > static_cast<unsigned long long>(kBigInteger)) return false;
            out.push_back(static_cast<double>(data[i]));
        }
        return true;
    }
    if (kind != 'f' || array.itemsize() > 8) return false;
    return doubles_within_bounds(values, out);
}

}  // namespace

Replayed replay(const py::object &values, const py::object &nb_class, bool breaks_wanted) {
    Replayed result;
    if (breaks_wanted) {
        long long count = 0;
        std::vector<double> x;
        if (class_count_exactly(nb_class, count) && count >= 1 && read_exactly(values, x) &&
            static_cast<unsigned long long>(count) < x.size()) {
            std::vector<double> breaks;
            {
                tk::Unlocked unlocked;  // the sort and the replay touch no interpreter object
                result.crashes = library_run(std::move(x), static_cast<unsigned>(count), &breaks);
            }
            if (!result.crashes) {
                py::list list;
                for (double b : breaks) list.append(py::float_(b));
                result.breaks = std::move(list);
            }
            return result;
        }
    }
    result.crashes = would_crash(values, nb_class);
    return result;
}

}  // namespace jenks
