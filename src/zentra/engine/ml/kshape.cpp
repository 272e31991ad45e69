/*
 * Clusters rows of equal length by shape. `members` checks and normalises the input, a
 * SpectrumBank is then built once over the rows, and `one_run` alternates refitting the centroids
 * with reassigning the members against that bank. `best_of_runs` repeats this for several seeds;
 * `run` calls it for one cluster count, while `explore` calls it for a range of counts that share
 * one bank and one distance matrix and scores each count with `silhouette`. Within a run the
 * labels, distances and shifts describe one and the same assignment and have to change together,
 * because the next refit rotates the members by the stored shifts. `run`, `explore` and
 * `sbd_matrix` take the rows as given, so `members` comes first.
 */
#include "zentra/engine/ml/kshape.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <unsupported/Eigen/FFT>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/state_io.hpp"
#include "zentra/engine/fft/real_fft.hpp"
#include "zentra/engine/ml/sbd_bank.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::engine::kshape {

namespace {

// Rounding in the mean can leave a constant series with a tiny non-zero deviation, hence a
// relative threshold. With a mean of 1e6, a deviation up to 1e-4 still counts as constant; with a
// mean below 1 in size the limit is 1e-10.
constexpr double kConstantRelativeSd = 1e-10;
// State tag of a k-shape result (tags 50 to 52 belong to the analytics objects).
constexpr auto kResultTag = static_cast<StateTag>(50);

// Uses the population deviation: {1, 2, 3} has mean 2 and deviation sqrt(2/3), about 0.816, and
// becomes about {-1.22, 0, 1.22}. Both the input rows and the extracted centroids pass through
// here, so a centroid is either normalised or exactly zero.
std::vector<double> znorm(const std::vector<double> &x) {
    const std::size_t m = x.size();
    double s = 0.0;
    for (double v : x) s += v;
    const double mu = s / static_cast<double>(m);
    double ss = 0.0;
    for (double v : x) ss += (v - mu) * (v - mu);
    const double sd = std::sqrt(ss / static_cast<double>(m));
    std::vector<double> out(m, 0.0);
    // The negated comparison also catches a NaN deviation, which an empty row produces through
    // 0/0; that row comes back empty rather than divided.
    if (!(sd > kConstantRelativeSd * std::max(1.0, std::fabs(mu)))) return out;
    for (std::size_t i = 0; i < m; ++i) out[i] = (x[i] - mu) / sd;
    return out;
}

double norm2(const std::vector<double> &x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s);
}

// The exact comparison is enough because znorm returns its untouched zero vector for a constant
// row, not small leftovers.
bool all_zero(const std::vector<double> &x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
}

// y moved s places to the right, circularly, into out[0..m).
void shift_into(const std::vector<double> &y, std::size_t s, double *out) {
    // Adding m before subtracting s keeps the unsigned index from wrapping, which needs s <= m.
    // For m = 4 and s = 1 the output is y[3], y[0], y[1], y[2].
    const std::size_t m = y.size();
    for (std::size_t t = 0; t < m; ++t) out[t] = y[(t + m - s) % m];
}

std::vector<double> shifted(const std::vector<double> &y, std::size_t s) {
    std::vector<double> out(y.size());
    shift_into(y, s, out.data());
    return out;
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Rows = Eigen::Map<const RowMatrix>;

// Q^T S Q with S = A^T A and Q = I - 11^T/m: S with its row and column means taken out.
Eigen::MatrixXd centred_scatter(const Rows &A) {
    const auto mm = A.cols();
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(mm, mm);
    // The rank update fills the lower triangle only, so the next statement mirrors it before any
    // row mean is taken over full rows.
    S.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
    S = S.selfadjointView<Eigen::Lower>();
    // S is symmetric, so its row means are its column means too. Subtracting both takes the
    // overall mean out twice, which is why `total` is added back below.
    const Eigen::VectorXd rows = S.rowwise().mean();
    const double total = rows.mean();
    Eigen::MatrixXd M(mm, mm);
    for (Eigen::Index j = 0; j < mm; ++j)
        for (Eigen::Index i = 0; i < mm; ++i) M(i, j) = S(i, j) - rows[i] - rows[j] + total;
    return M;
}

// A fixed start makes the result reproducible. It must not be constant: the centred matrix maps a
// constant vector to zero, and the iteration would end at its first step.
Eigen::VectorXd start_vector(Eigen::Index m) {
    Eigen::VectorXd x(m);
    for (Eigen::Index i = 0; i < m; ++i) x[i] = std::sin(static_cast<double>(i) + 1.0);
    return x.normalized();
}

// The solver returns eigenvalues in ascending order, so the last column belongs to the largest
// one.
Eigen::VectorXd full_solver_top(const Eigen::MatrixXd &M) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(M);
    return solver.eigenvectors().col(M.rows() - 1);
}

// The top eigenvector of the power iteration (the direct solver when it does not settle).
Eigen::VectorXd power_top(const Eigen::MatrixXd &M) {
    // The matrix is positive semidefinite, so successive iterates do not flip sign and their plain
    // difference can serve as the convergence test. Convergence is slow when the two largest
    // eigenvalues are close; such cases run into the iteration cap and go to the direct solver.
    Eigen::VectorXd x = start_vector(M.rows());
    for (int it = 0; it < kPowerIterations; ++it) {
        Eigen::VectorXd y = M * x;
        const double n = y.norm();
        // A zero product means that the matrix is zero or x lies in its null space. Normalising
        // would divide by zero, so the direct solver takes over.
        if (!(n > 0.0)) break;
        y /= n;
        if ((y - x).norm() < kPowerTolerance) return y;
        x = y;
    }
    return full_solver_top(M);
}

// The top eigenvector of Q^T A^T A Q by Lanczos steps with full reorthogonalisation, from
// `start` (the sine vector when null or zero), without forming the matrix: the product is
// Q (A^T (A (Q v))).  False when the Ritz pair does not reach a residual of kLanczosTolerance
// times the eigenvalue within kLanczosSteps steps, or when the matrix is 0.
constexpr int kLanczosSteps = 80;
constexpr double kLanczosTolerance = 1e-14;

bool lanczos_top(const Rows &A, const std::vector<double> *start, Eigen::VectorXd &out) {
    const Eigen::Index m = A.cols();
    auto apply = [&](const Eigen::VectorXd &v) {
        const Eigen::VectorXd c = v.array() - v.mean();
        const Eigen::VectorXd w = A * c;
        Eigen::VectorXd z = A.transpose() * w;
        z.array() -= z.mean();
        return z;
    };
    const Eigen::Index steps = std::min<Eigen::Index>(m, kLanczosSteps);
    // One column more than the number of steps, because each step that continues writes column j +
    // 1, the last one included.
    Eigen::MatrixXd V(m, steps + 1);
    Eigen::VectorXd alpha(steps), beta(steps);
    Eigen::VectorXd q = start ? Eigen::Map<const Eigen::VectorXd>(start->data(), m) : Eigen::VectorXd();
    if (!start || !(q.norm() > 0.0)) q = start_vector(m);
    V.col(0) = q.normalized();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> tri;
    for (Eigen::Index j = 0; j < steps; ++j) {
        Eigen::VectorXd w = apply(V.col(j));
        alpha[j] = V.col(j).dot(w);
        w -= alpha[j] * V.col(j);
        if (j > 0) w -= beta[j - 1] * V.col(j - 1);
        // Rounding lets w drift back towards earlier basis vectors, which would bring spurious
        // copies of eigenvalues already found. The second pass removes what the first leaves
        // behind.
        for (int pass = 0; pass < 2; ++pass) {
            const Eigen::VectorXd c = V.leftCols(j + 1).transpose() * w;
            w -= V.leftCols(j + 1) * c;
        }
        beta[j] = w.norm();
        // Solving the small tridiagonal problem gets dearer as j grows, so it is done at each of
        // the steps 0 to 15 and then at 19, 23, 27 and so on. The last step and a breakdown (beta
        // of 0) are always checked, since no later step could accept the pair.
        const bool check = j < 16 || j % 4 == 3 || j + 1 == steps || !(beta[j] > 0.0);
        if (check) {
            double theta;
            Eigen::VectorXd y;
            if (j == 0) {
                theta = alpha[0];
                y = Eigen::VectorXd::Ones(1);
            } else {
                tri.computeFromTridiagonal(alpha.head(j + 1), beta.head(j), Eigen::ComputeEigenvectors);
                if (tri.info() != Eigen::Success) return false;
                theta = tri.eigenvalues()[j];
                y = tri.eigenvectors().col(j);
            }
            // The largest eigenvalue found is not positive when the matrix is zero or the start
            // lies in its null space. Returning false sends `shape_of` to the full solver.
            if (!(theta > 0.0)) return false;
            // For a Lanczos basis the residual norm of the Ritz pair equals beta[j] times the last
            // component of y, so convergence is tested without building the vector of length m.
            // Only a pair that passes is expanded through V.
            if (beta[j] * std::fabs(y[j]) <= kLanczosTolerance * theta) {
                Eigen::VectorXd v = V.leftCols(j + 1) * y;
                v.normalize();
                // the residual of the vector itself, which rounding in the steps could hide
                if (!((apply(v) - theta * v).norm() <= 1e3 * kLanczosTolerance * theta)) return false;
                out = std::move(v);
                return true;
            }
        }
        // With beta at 0 the basis spans an invariant subspace and there is no next direction; the
        // division below would yield NaN.
        if (!(beta[j] > 0.0)) return false;
        V.col(j + 1) = w / beta[j];
    }
    return false;
}

// The shape of the n rows of length m at `aligned` (row-major, already aligned); `start`:
// where the eigenvector search starts (the reference the rows were aligned to).
std::vector<double> shape_of(const double *aligned, std::size_t n, std::size_t m, const std::vector<double> *start,
                             bool use_eigen) {
    // A cluster without members gets a zero centroid, which later refits treat as having no
    // direction to align to.
    if (n == 0) return std::vector<double>(m, 0.0);
    const Rows A(aligned, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
    Eigen::VectorXd v;
    if (!use_eigen)
        v = power_top(centred_scatter(A));
    else if (!lanczos_top(A, start, v))
        v = full_solver_top(centred_scatter(A));
    // An eigenvector is defined only up to sign, and the wrong sign would give the mirrored shape.
    // The sum of the inner products with the aligned rows settles it.
    if ((A * v).sum() < 0.0) v = -v;
    return znorm(std::vector<double>(v.data(), v.data() + m));
}

struct RunResult {
    std::vector<std::int64_t> labels;
    std::vector<std::vector<double>> centroids;
    double inertia = 0.0;
};

// Keeps the top 53 bits, the precision of a double, and scales by 2^-53, so the result lies in [0,
// 1) and never reaches 1. Unlike the standard distributions, it gives the same value under every
// standard library.
double uniform01(std::mt19937_64 &gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

RunResult one_run(const SpectrumBank &bank, const std::vector<std::vector<double>> &x, std::int64_t kk,
                  bool use_eigen, Strategy strategy, std::uint64_t seed) {
    const std::size_t M = x.size(), m = bank.m(), k = static_cast<std::size_t>(kk);
    // A group spans four consecutive member positions (member 9 is in group 2), so each row of
    // `value` is Mp wide. The stride is Mp, not M; slots from M upwards are padding and are never
    // read as members.
    const std::size_t G = bank.groups(), Mp = 4 * G;
    std::mt19937_64 gen(seed);
    RunResult r;
    r.labels.assign(M, 0);
    r.centroids.assign(k, std::vector<double>(m, 0.0));
    // dist[q], shift[q]: SBD of member q to the centroid of its label and the shift aligning
    // it there (kept for the next refit, whose references are those centroids)
    std::vector<double> dist(M, 0.0);
    std::vector<std::uint32_t> shift(M, 0);
    std::vector<double> value(k * Mp), pair_value(Mp);
    std::vector<std::uint32_t> value_shift(k * Mp), pair_shift(Mp);
    // probes[i] against every member into slot first + i of `value`, split across the package's
    // threads by probe and block of groups (inline inside pool work: the runs of best_of_runs);
    // every value is computed alone, so the split changes none
    auto against_all_of = [&](const Probe *probes, std::size_t count, std::size_t first) {
        constexpr std::size_t kBlock = 64;  // groups a task
        const std::size_t blocks = (G + kBlock - 1) / kBlock;
        const unsigned threads = parallel::thread_count(count * M * m, std::size_t{1} << 18, 1u << 16);
        parallel::parallel_for(count * blocks, threads, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                // Task t encodes a probe and a block of groups. With 150 groups there are 3 blocks
                // per probe, so task 4 is probe 1 on groups 64 to 127. Tasks cover disjoint slots
                // of `value` and need no lock.
                const std::size_t i = t / blocks, g0 = (t % blocks) * kBlock, g1 = std::min(G, g0 + kBlock);
                const std::size_t j = first + i;
                bank.against(probes[i], g0, g1, value.data() + j * Mp, value_shift.data() + j * Mp);
            }
        });
    };
    auto against_all = [&](const Probe &P, std::size_t j) { against_all_of(&P, 1, j); };
    // every member to the nearest of the k probes of `value` (ties to the lower cluster)
    auto assign = [&](std::vector<std::int64_t> &labels) {
        // All k rows of `value` must be filled before this runs. The shift is taken from the row
        // of the winning cluster, because the next refit rotates the member to that centroid.
        for (std::size_t q = 0; q < M; ++q) {
            double bestd = std::numeric_limits<double>::infinity();
            std::size_t at = 0;
            for (std::size_t j = 0; j < k; ++j) {
                const double dq = 1.0 - value[j * Mp + q];
                if (dq < bestd) {
                    bestd = dq;
                    at = j;
                }
            }
            labels[q] = static_cast<std::int64_t>(at);
            dist[q] = bestd;
            shift[q] = value_shift[at * Mp + q];
        }
    };

    // Runs after `assign`, since it reads `dist`. Donors must have at least two members, so
    // filling one cluster cannot empty another: counts {4, 0, 1} become {3, 1, 1}. With k no
    // larger than M, an empty cluster implies that such a donor exists.
    auto fill_empty = [&](std::vector<std::int64_t> &labels) {
        std::vector<std::size_t> count(k, 0);
        for (auto l : labels) ++count[static_cast<std::size_t>(l)];
        for (std::size_t j = 0; j < k; ++j) {
            if (count[j] > 0) continue;
            std::ptrdiff_t far = -1;
            for (std::size_t q = 0; q < M; ++q)
                if (count[static_cast<std::size_t>(labels[q])] >= 2 && (far < 0 || dist[q] > dist[static_cast<std::size_t>(far)]))
                    far = static_cast<std::ptrdiff_t>(q);
            if (far < 0) break;
            const auto f = static_cast<std::size_t>(far);
            --count[static_cast<std::size_t>(labels[f])];
            labels[f] = static_cast<std::int64_t>(j);
            ++count[j];
            // The moved member's distance and shift still refer to its old centroid, so they are
            // measured again against centroid j. Only its group is computed, and the result sits
            // at the member's own position f. `r.centroids[j]` must therefore be current when this
            // is called.
            bank.against(bank.probe(r.centroids[j]), f / 4, f / 4 + 1, pair_value.data(), pair_shift.data());
            dist[f] = 1.0 - pair_value[f];
            shift[f] = pair_shift[f];
        }
    };

    // Zero and Random set labels only and leave the centroids at zero, so the first refit uses the
    // members unrotated. Zero deals them out in turn: for k = 3 the labels run 0, 1, 2, 0, 1.
    // PlusPlus picks members as centroids and derives labels and shifts from them.
    switch (strategy) {
        case Strategy::Zero:
            for (std::size_t q = 0; q < M; ++q) r.labels[q] = static_cast<std::int64_t>(q % k);
            break;
        case Strategy::Random:
            for (std::size_t q = 0; q < M; ++q) r.labels[q] = static_cast<std::int64_t>(gen() % k);
            break;
        case Strategy::PlusPlus: {
            std::vector<std::size_t> chosen{static_cast<std::size_t>(gen() % M)};
            std::vector<double> d(M, std::numeric_limits<double>::infinity());
            std::vector<char> taken(M, 0);
            taken[chosen[0]] = 1;
            while (chosen.size() < k) {
                const std::size_t c = chosen.back();
                against_all(bank.member(c), chosen.size() - 1);
                const double *vc = value.data() + (chosen.size() - 1) * Mp;
                double total = 0.0;
                for (std::size_t q = 0; q < M; ++q) {
                    // d[q] is the distance to the nearest member chosen so far, so only the latest
                    // choice has to be compared. Chosen members are forced to 0 because rounding
                    // can leave a small distance to themselves.
                    d[q] = std::min(d[q], 1.0 - vc[q]);
                    if (taken[q]) d[q] = 0.0;
                    total += d[q] * d[q];
                }
                std::size_t next = M;
                if (total > 0.0) {
                    // Draws a member with probability proportional to its squared distance. For
                    // distances {0, 0.5, 1} the squares sum to 1.25; a draw of 0.1 gives u = 0.125
                    // and picks member 1, a draw of 0.5 gives u = 0.625 and picks member 2.
                    const double u = uniform01(gen) * total;
                    double acc = 0.0;
                    for (std::size_t q = 0; q < M; ++q) {
                        if (taken[q]) continue;
                        acc += d[q] * d[q];
                        if (u < acc) {
                            next = q;
                            break;
                        }
                    }
                    if (next == M)  // rounding at the top end: the last candidate with weight
                        for (std::size_t q = M; q-- > 0;)
                            if (!taken[q] && d[q] > 0.0) {
                                next = q;
                                break;
                            }
                } else {
                    // Every remaining member coincides with a chosen one, so there are no weights
                    // to draw by and the choice is uniform. `pick` counts down over untaken
                    // members only, because the test short-circuits on taken ones.
                    std::size_t pick = static_cast<std::size_t>(gen() % (M - chosen.size()));
                    for (std::size_t q = 0; q < M; ++q)
                        if (!taken[q] && pick-- == 0) {
                            next = q;
                            break;
                        }
                }
                chosen.push_back(next);
                taken[next] = 1;
            }
            // the distances to the first k - 1 chosen are in `value` already
            against_all(bank.member(chosen[k - 1]), k - 1);
            // Row j of `value` holds the distances to chosen[j], so `assign` can use it directly.
            // The centroids are set first because `fill_empty` probes them.
            for (std::size_t j = 0; j < k; ++j) r.centroids[j] = x[chosen[j]];
            assign(r.labels);
            fill_empty(r.labels);
            break;
        }
    }

    std::vector<std::vector<double>> aligned(k);
    for (int it = 0; it < kMaxIterations; ++it) {
        parallel::check_interrupt();
        // refit every centroid from its members aligned to it, the centroids split across the
        // package's threads (each from its own members alone, in a buffer of its own kept for
        // the next iterations)
        std::vector<Probe> probes(k);
        auto refit = [&](std::size_t j) {
            const std::vector<double> &ref = r.centroids[j];
            const bool zero = all_zero(ref);
            const auto label = static_cast<std::int64_t>(j);
            std::vector<double> &rows = aligned[j];
            rows.resize(static_cast<std::size_t>(std::count(r.labels.begin(), r.labels.end(), label)) * m);
            std::size_t n = 0;
            for (std::size_t q = 0; q < M; ++q) {
                if (r.labels[q] != label) continue;
                shift_into(x[q], zero ? 0 : shift[q], rows.data() + n * m);
                ++n;
            }
            // `ref` aliases this centroid and is the start of the eigenvector search; it is
            // overwritten only after `shape_of` has returned its new vector. The probe must be
            // taken afterwards so that it describes the new centroid.
            r.centroids[j] = shape_of(rows.data(), n, m, zero ? nullptr : &ref, use_eigen);
            probes[j] = bank.probe(r.centroids[j]);
        };
        parallel::parallel_for(k, parallel::thread_count(M * m, std::size_t{1} << 14, 1u << 16),
                               [&](std::size_t b, std::size_t e) {
                                   for (std::size_t j = b; j < e; ++j) refit(j);
                               });
        against_all_of(probes.data(), k, 0);
        std::vector<std::int64_t> next(M, 0);
        assign(next);
        fill_empty(next);
        // Compared after `fill_empty`, so the labels tested are the ones kept. Distances were just
        // measured against the refitted centroids, so labels, centroids and inertia agree even
        // when the loop ends at the iteration cap.
        const bool same = next == r.labels;
        r.labels = std::move(next);
        if (same) break;
    }
    r.inertia = 0.0;
    for (std::size_t q = 0; q < M; ++q) r.inertia += dist[q];
    return r;
}

void check_runs(std::int64_t num_runs) {
    if (num_runs < 1) throw EngineError("num_runs = " + std::to_string(num_runs) + " must be at least 1");
}

// Needs num_runs of at least 1, which both callers check, as run 0 is read unconditionally. The
// seed is the run index, not anything tied to a thread, so scheduling does not affect the result.
// All runs are held until the best is chosen, so memory grows with num_runs.
Result best_of_runs(const SpectrumBank &bank, const std::vector<std::vector<double>> &x, std::int64_t k,
                    std::int64_t num_runs, bool use_eigen, Strategy strategy) {
    std::vector<RunResult> runs(static_cast<std::size_t>(num_runs));
    parallel::parallel_for(runs.size(), parallel::num_threads(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            parallel::check_interrupt();  // num_runs is the caller's
            runs[i] = one_run(bank, x, k, use_eigen, strategy, i);
        }
    });
    std::size_t best = 0;
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i].inertia < runs[best].inertia) best = i;
    Result out;
    out.k = k;
    out.labels = std::move(runs[best].labels);
    out.centroids = std::move(runs[best].centroids);
    out.inertia = runs[best].inertia;
    return out;
}

std::vector<double> sbd_matrix_of(const SpectrumBank &bank) {
    const std::size_t M = bank.size(), G = bank.groups();
    std::vector<double> d(M * M, 0.0);
    if (M == 0) return d;
    parallel::parallel_for(M, parallel::thread_count(M * M * bank.m(), std::size_t{1} << 18, 1u << 16),
                           [&](std::size_t b, std::size_t e) {
                               std::vector<double> value(4 * G);
                               for (std::size_t i = b; i < e; ++i) {
                                   parallel::check_interrupt();
                                   if (i + 1 >= M) continue;
                                   // Starts at the group containing member i + 1. For i = 5 that
                                   // is group 1, members 4 to 7; slots 4 and 5 are computed but
                                   // not read. The diagonal keeps its initial exact 0.
                                   bank.against(bank.member(i), (i + 1) / 4, G, value.data(), nullptr);
                                   for (std::size_t j = i + 1; j < M; ++j) d[i * M + j] = 1.0 - value[j];
                               }
                           });
    // the lower triangle from the upper, by square blocks (a column walk of the whole matrix
    // would miss the cache at every entry)
    constexpr std::size_t B = 64;
    const std::size_t blocks = (M + B - 1) / B;
    parallel::parallel_for(blocks, parallel::thread_count(M * M, std::size_t{1} << 20),
                           [&](std::size_t b, std::size_t e) {
                               // Runs once the upper triangle is complete. Tasks read only entries
                               // above the diagonal and write only below it, each in its own band
                               // of rows, so they do not interfere. The bound min(i, ...) stops
                               // diagonal blocks short of the diagonal.
                               for (std::size_t bi = b; bi < e; ++bi)
                                   for (std::size_t bj = 0; bj <= bi; ++bj)
                                       for (std::size_t i = bi * B; i < std::min(M, (bi + 1) * B); ++i)
                                           for (std::size_t j = bj * B; j < std::min(i, (bj + 1) * B); ++j)
                                               d[i * M + j] = d[j * M + i];
                           });
    return d;
}

}  // namespace

std::vector<std::vector<double>> members(const MultiSeries &mts, const std::vector<std::string> &names) {
    auto name = [&](std::size_t i) { return i < names.size() ? names[i] : "member " + std::to_string(i); };
    if (mts.members.empty()) throw EngineError("k-shape needs at least one member series");
    std::vector<std::vector<double>> out;
    out.reserve(mts.size());
    for (std::size_t i = 0; i < mts.size(); ++i) {
        const Series &s = mts.members[i];
        if (s.general || s.vector_values())
            throw EngineError("k-shape needs one number per tick; member " + name(i) + " holds other values");
        if (s.size() != mts.members[0].size())
            throw EngineError("k-shape needs members of one length: " + name(0) + " has " +
                              std::to_string(mts.members[0].size()) + " values, " + name(i) + " has " +
                              std::to_string(s.size()));
        for (double v : s.values)
            if (!std::isfinite(v)) throw EngineError("k-shape needs finite values; member " + name(i) + " holds " + (std::isnan(v) ? "NaN" : "an infinity"));
        out.push_back(znorm(s.values));
    }
    // All lengths were found equal to the first, so testing the first row covers every member.
    if (out[0].empty()) throw EngineError("k-shape needs members with at least one value");
    return out;
}

double sbd(const std::vector<double> &x, const std::vector<double> &y, std::vector<double> *aligned) {
    if (x.size() != y.size() || x.empty()) throw EngineError("SBD needs two rows of one length");
    PairCorrelator corr(x.size());
    // The shift found is the one that rotates y onto x, so swapping the arguments changes
    // `aligned`.
    const auto [v, s] = corr.best(corr.spectrum(x.data()), norm2(x), corr.spectrum(y.data()), norm2(y));
    if (aligned) *aligned = shifted(y, s);
    return 1.0 - v;
}

// Does the refit of `one_run` for rows outside a bank, so the shifts are searched here instead of
// reused. The spectrum and norm of the reference are computed once for all rows.
std::vector<double> extract_shape(const std::vector<const std::vector<double> *> &rows,
                                  const std::vector<double> &reference, bool use_eigen) {
    const std::size_t m = reference.size();
    const bool zero = all_zero(reference);
    std::vector<double> aligned(rows.size() * m);
    PairCorrelator corr(m);
    const Spectrum R = corr.spectrum(reference.data());
    const double rn = norm2(reference);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> &r = *rows[i];
        if (r.size() != m) throw EngineError("SBD needs two rows of one length");
        const std::size_t s = zero ? 0 : corr.best(R, rn, corr.spectrum(r.data()), norm2(r)).second;
        shift_into(r, s, aligned.data() + i * m);
    }
    return shape_of(aligned.data(), rows.size(), m, zero ? nullptr : &reference, use_eigen);
}

Result run(const std::vector<std::vector<double>> &x, std::int64_t k, std::int64_t num_runs, bool use_eigen,
           Strategy strategy) {
    // The lower bound is tested first, which makes the unsigned cast valid. k <= M is also what
    // lets PlusPlus find k distinct members and `fill_empty` find a donor.
    if (k < 1 || static_cast<std::uint64_t>(k) > x.size())
        throw EngineError("k = " + std::to_string(k) + " must lie in 1.." + std::to_string(x.size()) +
                          " (the member count)");
    check_runs(num_runs);
    return best_of_runs(SpectrumBank(x), x, k, num_runs, use_eigen, strategy);
}

std::vector<double> sbd_matrix(const std::vector<std::vector<double>> &x) {
    if (x.empty()) return {};
    return sbd_matrix_of(SpectrumBank(x));
}

// Labels must lie in 0..k-1 and d must be M by M.
double silhouette(const std::vector<double> &d, const std::vector<std::int64_t> &labels, std::int64_t kk) {
    const std::size_t M = labels.size(), k = static_cast<std::size_t>(kk);
    std::vector<std::size_t> size(k, 0);
    for (auto l : labels) ++size[static_cast<std::size_t>(l)];
    double total = 0.0;
    std::vector<double> sums(k);
    for (std::size_t p = 0; p < M; ++p) {
        const auto own = static_cast<std::size_t>(labels[p]);
        // A singleton adds 0 but still counts in the final division by M.
        if (size[own] <= 1) continue;
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t q = 0; q < M; ++q) sums[static_cast<std::size_t>(labels[q])] += d[p * M + q];
        // The sum includes the member's zero distance to itself, hence size - 1. With distances
        // 0.1 and 0.3 to its two companions a is 0.2; if the nearest other cluster averages 0.8,
        // the member scores 0.6 / 0.8 = 0.75.
        const double a = sums[own] / static_cast<double>(size[own] - 1);
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < k; ++j)
            if (j != own && size[j] > 0) b = std::min(b, sums[j] / static_cast<double>(size[j]));
        // b stays infinite when no other cluster has members, as with k = 1; the member then adds
        // 0.
        if (!std::isfinite(b)) continue;
        const double top = std::max(a, b);
        if (top > 0.0) total += (b - a) / top;
    }
    return M == 0 ? 0.0 : total / static_cast<double>(M);
}

Result explore(const std::vector<std::vector<double>> &x, std::int64_t num_runs, std::int64_t k_a, std::int64_t k_b,
               bool use_eigen, Strategy strategy) {
    check_runs(num_runs);
    const std::int64_t lo = std::min(k_a, k_b), hi = std::max(k_a, k_b);
    const auto count = static_cast<std::int64_t>(x.size());
    // Clamps the range to what can be scored: counts 6 and 1 with 4 members give 2..4.
    const std::int64_t from = std::max<std::int64_t>(lo, 2), to = std::min(hi, count);
    if (from > to)
        throw EngineError("explore has no cluster count to try between " + std::to_string(lo) + " and " +
                          std::to_string(hi) + " for " + std::to_string(count) + " members (k must lie in 2.." +
                          std::to_string(count) + ")");
    const SpectrumBank bank(x);
    const std::vector<double> d = sbd_matrix_of(bank);
    Result best;
    double best_score = -std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::int64_t, double>> scores;
    for (std::int64_t k = from; k <= to; ++k) {
        Result r = best_of_runs(bank, x, k, num_runs, use_eigen, strategy);
        // Scored before r may be moved into `best`, which would leave its labels unusable.
        const double s = silhouette(d, r.labels, k);
        scores.emplace_back(k, s);
        if (s > best_score) {
            best_score = s;
            best = std::move(r);
        }
    }
    best.explored = true;
    best.scores = std::move(scores);
    return best;
}

// The order and widths of the fields are the format; `from_bytes` reads them back in the same
// sequence, so both must change together.
std::string Result::to_bytes() const {
    StateWriter w(kResultTag);
    w.i64(k);
    w.u32(static_cast<std::uint32_t>(labels.size()));
    for (auto l : labels) w.i64(l);
    w.u32(static_cast<std::uint32_t>(centroids.size()));
    for (const auto &c : centroids) w.f64s(c);
    w.f64(inertia);
    w.boolean(explored);
    w.u32(static_cast<std::uint32_t>(scores.size()));
    for (const auto &[kk, s] : scores) {
        w.i64(kk);
        w.f64(s);
    }
    return w.take();
}

Result Result::from_bytes(std::string_view bytes) {
    StateReader r(bytes, kResultTag);
    Result out;
    out.k = r.i64();
    // A label takes 8 bytes, so the input cannot hold more than size / 8 of them; the same
    // reasoning gives size / 16 for the score pairs.
    const std::size_t n = r.count(bytes.size() / 8);
    for (std::size_t i = 0; i < n; ++i) {
        // k itself is checked only at the end, but a k below 1 already fails here at the first
        // label, as no value lies in 0..k-1.
        out.labels.push_back(r.i64());
        if (out.labels.back() < 0 || out.labels.back() >= out.k) throw EngineError("corrupt k-shape state");
    }
    const std::size_t c = r.count(bytes.size());
    for (std::size_t i = 0; i < c; ++i) out.centroids.push_back(r.f64s());
    out.inertia = r.f64();
    out.explored = r.boolean();
    const std::size_t s = r.count(bytes.size() / 16);
    for (std::size_t i = 0; i < s; ++i) {
        // Read into a local first: the evaluation order of function arguments is unspecified, so
        // two reads inside one call could swap the count and its score.
        const std::int64_t kk = r.i64();
        out.scores.emplace_back(kk, r.f64());
    }
    r.finish();
    if (out.k < 1 || static_cast<std::size_t>(out.k) != out.centroids.size()) throw EngineError("corrupt k-shape state");
    return out;
}

}  // namespace zentra::engine::kshape
