#include "zentra/covariance/quic.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zentra/math/lapack.hpp"
#include "zentra/parallel/blas_threads.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::covariance {

namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Columns per block of inverse_from_factor: the blocks do not depend on the thread count, so
// neither does the result.
constexpr Eigen::Index kInverseBlock = 32;
// Rows of U copied together into R, and the moves (per column of U) past which a row is copied
// rather than brought up to date by replaying them (see quic_newton_direction).
constexpr Eigen::Index kCopyRows = 8;
constexpr Eigen::Index kCopyAbove = 1;
constexpr Eigen::Index kCopyAhead = 8;  // columns of U read ahead by a block copy

// W = inv(L)' inv(L) = inv(L L') for the lower factor L, exactly symmetric, by blocks of
// columns on the pool: a block of columns of inv(L) is zero above the block and the trailing
// triangle of L solved on the identity below, and the lower part of the same block of columns
// of W is the trailing triangle of inv(L), transposed, times that block.  About 2 p^3 / 3
// operations, a third of a general inverse.
Eigen::MatrixXd inverse_from_factor(const Eigen::MatrixXd &L) {
    const Eigen::Index p = L.rows();
    const auto blocks = static_cast<std::size_t>((p + kInverseBlock - 1) / kInverseBlock);
    const std::size_t work = static_cast<std::size_t>(p) * static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    const unsigned threads = zentra::parallel::thread_count(work, std::size_t{1} << 21);
    Eigen::MatrixXd Linv = Eigen::MatrixXd::Zero(p, p);
    zentra::parallel::parallel_for(blocks, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const Eigen::Index c = static_cast<Eigen::Index>(k) * kInverseBlock, n = std::min(kInverseBlock, p - c);
            auto X = Linv.block(c, c, p - c, n);
            X.topRows(n).setIdentity();
            L.bottomRightCorner(p - c, p - c).triangularView<Eigen::Lower>().solveInPlace(X);
        }
    });
    Eigen::MatrixXd W(p, p);
    zentra::parallel::parallel_for(blocks, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const Eigen::Index c = static_cast<Eigen::Index>(k) * kInverseBlock, n = std::min(kInverseBlock, p - c);
            W.block(c, c, p - c, n).noalias() =
                Linv.bottomRightCorner(p - c, p - c).transpose().triangularView<Eigen::Upper>() *
                Linv.block(c, c, p - c, n);
        }
    });
    W.triangularView<Eigen::StrictlyUpper>() = W.transpose();
    return W;
}

// L (A's lower triangle, zeros above) factored in place into A's lower Cholesky factor: the
// process's LAPACK when installed, Eigen's otherwise.  False when A is not positive definite by
// the factorisation's own test.
bool factor_in_place(Eigen::MatrixXd &L, const Eigen::MatrixXd &A) {
    const Eigen::Index p = L.rows();
    int info = 0;
    if (p > 0 && zentra::math::lapack_cholesky_lower(L.data(), static_cast<long>(p), info)) return info == 0;
    const Eigen::LLT<Eigen::MatrixXd> llt(A);
    L = llt.matrixL();
    return llt.info() == Eigen::Success;
}

// The lower Cholesky factor of A into L (zero above the diagonal), as factor_in_place.
bool cholesky_lower(const Eigen::MatrixXd &A, Eigen::MatrixXd &L) {
    L = A;
    L.triangularView<Eigen::StrictlyUpper>().setZero();
    return factor_in_place(L, A);
}

bool exactly_symmetric(const Eigen::MatrixXd &A) { return (A.array() == A.transpose().array()).all(); }

double dot8(const double *x, const double *y, Eigen::Index n);  // below

// sum |x + y| (y null: sum |x|) in eight partial sums.
double abs_sum8(const double *x, const double *y, Eigen::Index n) {
    double a[8] = {};
    Eigen::Index k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; ++l) a[l] += std::abs(y ? x[k + l] + y[k + l] : x[k + l]);
    double tail = 0.0;
    for (; k < n; ++k) tail += std::abs(y ? x[k] + y[k] : x[k]);
    return (((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]))) + tail;
}

// inv(L L') for the lower factor L, exactly symmetric.
Eigen::MatrixXd inverse_from_lower(const Eigen::MatrixXd &L) {
    const Eigen::Index p = L.rows();
    Eigen::MatrixXd W = L;
    int info = 0;
    if (p > 0 && zentra::math::lapack_inverse_from_lower(W.data(), static_cast<long>(p), info) && info == 0) {
        W.triangularView<Eigen::StrictlyUpper>() = W.transpose();
        return W;
    }
    return inverse_from_factor(L);
}

// fast_logdet from the process's LAPACK when installed (see cholesky_lower).
// log|det| from LU factors and the sign of their row permutation: minus infinity unless the
// determinant is positive (an exact zero pivot included).
double logdet_of_lu(const Eigen::MatrixXd &LU, double sign) {
    double logabs = 0.0;
    for (Eigen::Index i = 0; i < LU.rows(); ++i) {
        const double d = LU(i, i);
        if (d == 0.0) return -kInf;
        if (d < 0.0) sign = -sign;
        logabs += std::log(std::abs(d));
    }
    return sign > 0.0 ? logabs : -kInf;
}

double lu_logdet(const Eigen::MatrixXd &A) {
    const Eigen::Index p = A.rows();
    if (p > 0) {
        Eigen::MatrixXd LU = A;
        std::vector<int> pivots(static_cast<std::size_t>(p));
        int info = 0;
        if (zentra::math::lapack_lu(LU.data(), static_cast<long>(p), pivots.data(), info)) {
            double sign = 1.0;
            for (Eigen::Index i = 0; i < p; ++i)
                if (pivots[static_cast<std::size_t>(i)] != i + 1) sign = -sign;
            return logdet_of_lu(LU, sign);
        }
    }
    return fast_logdet(A);
}
}  // namespace

double fast_logdet(const Eigen::MatrixXd &A) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
    return logdet_of_lu(lu.matrixLU(), lu.permutationP().determinant());
}

Eigen::MatrixXd general_inverse(const Eigen::MatrixXd &A) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
    for (Eigen::Index i = 0; i < A.rows(); ++i)
        if (lu.matrixLU()(i, i) == 0.0) throw QuicSingular("Singular matrix");
    return lu.inverse();
}

double quic_objective(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd *L, double lambda) {
    const double trace = X.cwiseProduct(S.transpose()).sum();
    double logdet;
    if (L) {
        logdet = 0.0;
        for (Eigen::Index i = 0; i < L->rows(); ++i) logdet += std::log((*L)(i, i));
        logdet *= 2.0;
    } else {
        logdet = lu_logdet(X);
    }
    return trace - logdet + lambda * X.cwiseAbs().sum();
}

namespace {
// quic_armijo_step, told whether S and D are exactly symmetric (the solver knows its own).
ArmijoResult armijo_step(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &W,
                         const Eigen::MatrixXd &D, double current_cost, double lambda, double beta, double sigma,
                         const std::function<void(const std::string &)> &on_factor_error, std::int64_t max_trials,
                         bool symmetric) {
    const Eigen::Index p = X.rows();
    // With S and D symmetric (as the solver's are) the transposes in the sums are the matrices
    // themselves, and each trial's point, its factor's input and the terms of its cost come from
    // one pass.
    double l1, delta;
    if (symmetric) {
        const Eigen::Index n = p * p;
        l1 = abs_sum8(X.data(), nullptr, n);
        delta = (dot8(S.data(), D.data(), n) - dot8(W.data(), D.data(), n)) + lambda * abs_sum8(X.data(), D.data(), n) -
                lambda * l1;
    } else {
        l1 = X.cwiseAbs().sum();
        delta = (S - W).cwiseProduct(D.transpose()).sum() + lambda * (X + D).cwiseAbs().sum() - lambda * l1;
    }
    if (std::isnan(current_cost) || !std::isfinite(delta) || !D.allFinite())
        throw QuicNonFinite("armijo_step: the direction or the current cost is not finite");
    ArmijoResult r;
    for (std::int64_t i = 0; i < max_trials; ++i) {
        zentra::parallel::check_interrupt();  // a beta near 1 backtracks for long
        const double alpha = std::pow(beta, static_cast<double>(i));
        bool at_start = true, usable;
        double trace = 0.0, trial_l1 = 0.0;
        if (symmetric) {
            r.X.resize(p, p);
            r.L.resize(p, p);
            const double *x = X.data(), *d = D.data();
            double *xn = r.X.data(), *l = r.L.data();
            const Eigen::Index n = p * p;
            for (Eigen::Index e = 0; e < n; ++e) xn[e] = x[e] + alpha * d[e];
            for (Eigen::Index e = 0; e < n && at_start; ++e) at_start = xn[e] == x[e];
            for (Eigen::Index col = 0; col < p; ++col) {
                std::fill(l + col * p, l + col * p + col, 0.0);
                std::copy(xn + col * p + col, xn + (col + 1) * p, l + col * p + col);
            }
            trial_l1 = abs_sum8(xn, nullptr, n);
            trace = dot8(xn, S.data(), n);
            usable = factor_in_place(r.L, r.X);
        } else {
            r.X = X + alpha * D;
            at_start = (r.X.array() == X.array()).all();
            usable = cholesky_lower(r.X, r.L);
        }
        if (!usable) {
            on_factor_error("Matrix is not positive definite");
        } else {
            for (Eigen::Index k = 0; k < r.L.rows(); ++k)
                if (!(r.L(k, k) > 0.0)) usable = false;
        }
        if (usable) {
            if (symmetric) {
                double logdet = 0.0;
                for (Eigen::Index k = 0; k < p; ++k) logdet += std::log(r.L(k, k));
                r.cost = trace - 2.0 * logdet + lambda * trial_l1;
            } else {
                r.cost = quic_objective(S, r.X, &r.L, lambda);
            }
            // Once the step no longer moves X, X itself (with its factor-based cost) is the
            // point of no increase: differences in the last digits between the two forms
            // of the log-determinant must not keep the search going.
            if (r.cost <= current_cost + (alpha * sigma) * delta || at_start) {
                // W = inv(L)' inv(L) from the same factor, exactly symmetric
                r.W = inverse_from_lower(r.L);
                return r;
            }
        }
        if (at_start) break;
    }
    throw QuicNonFinite("armijo_step: no positive definite step along the direction was accepted");
}
}  // namespace

ArmijoResult quic_armijo_step(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &W,
                              const Eigen::MatrixXd &D, double current_cost, double lambda, double beta,
                              double sigma, const std::function<void(const std::string &)> &on_factor_error,
                              std::int64_t max_trials) {
    const Eigen::Index p = X.rows();
    const bool symmetric = S.rows() == p && D.rows() == p && W.rows() == p && exactly_symmetric(S) && exactly_symmetric(D);
    return armijo_step(S, X, W, D, current_cost, lambda, beta, sigma, on_factor_error, max_trials, symmetric);
}

namespace {
// The three loops of the coordinate descent, each with a portable body and an AVX2 one (no
// fused multiply-add, every sum in a fixed order: the same bits), the latter run when
// simd::use_vector_body() says so.

// x' y in eight interleaved partial sums (a fixed order, whatever the vector unit), which
// keeps the adds of a long dot product independent of one another.
[[gnu::always_inline]] inline double dot8_body(const double *x, const double *y, Eigen::Index n) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    Eigen::Index k = 0;
    for (; k + 8 <= n; k += 8) {
        a0 += x[k] * y[k];
        a1 += x[k + 1] * y[k + 1];
        a2 += x[k + 2] * y[k + 2];
        a3 += x[k + 3] * y[k + 3];
        a4 += x[k + 4] * y[k + 4];
        a5 += x[k + 5] * y[k + 5];
        a6 += x[k + 6] * y[k + 6];
        a7 += x[k + 7] * y[k + 7];
    }
    double tail = 0.0;
    for (; k < n; ++k) tail += x[k] * y[k];
    return (((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7))) + tail;
}

// x' y in single precision, eight partial sums (a screen only: see quic_newton_direction).
[[gnu::always_inline]] inline float sdot8_body(const float *__restrict x, const float *__restrict y, Eigen::Index n) {
    float a[8] = {};
    Eigen::Index k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; ++l) a[l] += x[k + l] * y[k + l];
    float tail = 0.0f;
    for (; k < n; ++k) tail += x[k] * y[k];
    return (((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]))) + tail;
}

// The dots of eight single-precision rows (column t of g, n entries each) with w, each summed
// as sdot8_body sums it (the same bits as eight calls of it).
constexpr int kGroupRows = 8;
typedef float Float8 __attribute__((vector_size(32)));  // lane l holds partial sum l
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // inlined always: no call passes a vector
[[gnu::always_inline]] inline Float8 load8(const float *x) {
    Float8 v;
    std::memcpy(&v, x, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void sdot_group_body(const float *__restrict g, const float *__restrict w, Eigen::Index n,
                                                   float *__restrict out) {
    static_assert(kGroupRows == 8);
    Float8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    Eigen::Index k = 0;
    for (; k + 8 <= n; k += 8) {
        const Float8 v = load8(w + k);
        a0 += load8(g + k) * v;
        a1 += load8(g + n + k) * v;
        a2 += load8(g + 2 * n + k) * v;
        a3 += load8(g + 3 * n + k) * v;
        a4 += load8(g + 4 * n + k) * v;
        a5 += load8(g + 5 * n + k) * v;
        a6 += load8(g + 6 * n + k) * v;
        a7 += load8(g + 7 * n + k) * v;
    }
    const Float8 *acc[kGroupRows] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7};
    for (int t = 0; t < kGroupRows; ++t) {
        const Float8 &a = *acc[t];
        float tail = 0.0f;
        for (Eigen::Index q = k; q < n; ++q) tail += g[t * n + q] * w[q];
        out[t] = (((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]))) + tail;
    }
}
#pragma GCC diagnostic pop

// The columns i and j of W D after a move mu of (i, j), i != j, and the bound sums of the
// rows (see quic_newton_direction; none when reach is null): one pass over the two columns of W.
[[gnu::always_inline]] inline void pair_move_body(double *__restrict ui, double *__restrict uj,
                                                  double *__restrict reach, const double *__restrict wi,
                                                  const double *__restrict wj, double mu, Eigen::Index p) {
    const double amu = std::abs(mu);
    if (!reach) {
        for (Eigen::Index t = 0; t < p; ++t) {
            uj[t] += mu * wi[t];
            ui[t] += mu * wj[t];
        }
        return;
    }
    for (Eigen::Index t = 0; t < p; ++t) {
        uj[t] += mu * wi[t];
        ui[t] += mu * wj[t];
        reach[t] += amu * (std::abs(wi[t]) + std::abs(wj[t]));
    }
}

[[gnu::always_inline]] inline void diagonal_move_body(double *__restrict ui, double *__restrict reach,
                                                      const double *__restrict wi, double mu, Eigen::Index p) {
    const double amu = std::abs(mu);
    if (!reach) {
        for (Eigen::Index t = 0; t < p; ++t) ui[t] += mu * wi[t];
        return;
    }
    for (Eigen::Index t = 0; t < p; ++t) {
        ui[t] += mu * wi[t];
        reach[t] += amu * std::abs(wi[t]);
    }
}

double dot8_portable(const double *x, const double *y, Eigen::Index n) { return dot8_body(x, y, n); }
float sdot8_portable(const float *x, const float *y, Eigen::Index n) { return sdot8_body(x, y, n); }
void sdot_group_portable(const float *g, const float *w, Eigen::Index n, float *out) { sdot_group_body(g, w, n, out); }
void pair_move_portable(double *ui, double *uj, double *reach, const double *wi, const double *wj, double mu,
                        Eigen::Index p) {
    pair_move_body(ui, uj, reach, wi, wj, mu, p);
}
void diagonal_move_portable(double *ui, double *reach, const double *wi, double mu, Eigen::Index p) {
    diagonal_move_body(ui, reach, wi, mu, p);
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 double dot8_avx2(const double *x, const double *y, Eigen::Index n) { return dot8_body(x, y, n); }
ZENTRA_AVX2 float sdot8_avx2(const float *x, const float *y, Eigen::Index n) { return sdot8_body(x, y, n); }
ZENTRA_AVX2 void sdot_group_avx2(const float *g, const float *w, Eigen::Index n, float *out) {
    sdot_group_body(g, w, n, out);
}
ZENTRA_AVX2 void pair_move_avx2(double *ui, double *uj, double *reach, const double *wi, const double *wj, double mu,
                                Eigen::Index p) {
    pair_move_body(ui, uj, reach, wi, wj, mu, p);
}
ZENTRA_AVX2 void diagonal_move_avx2(double *ui, double *reach, const double *wi, double mu, Eigen::Index p) {
    diagonal_move_body(ui, reach, wi, mu, p);
}
#endif

float sdot8(const float *x, const float *y, Eigen::Index n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return sdot8_avx2(x, y, n);
#endif
    return sdot8_portable(x, y, n);
}

void sdot_group(const float *g, const float *w, Eigen::Index n, float *out) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return sdot_group_avx2(g, w, n, out);
#endif
    sdot_group_portable(g, w, n, out);
}

double dot8(const double *x, const double *y, Eigen::Index n) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return dot8_avx2(x, y, n);
#endif
    return dot8_portable(x, y, n);
}

void apply_pair_move(double *ui, double *uj, double *reach, const double *wi, const double *wj, double mu,
                     Eigen::Index p) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return pair_move_avx2(ui, uj, reach, wi, wj, mu, p);
#endif
    pair_move_portable(ui, uj, reach, wi, wj, mu, p);
}

void apply_diagonal_move(double *ui, double *reach, const double *wi, double mu, Eigen::Index p) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return diagonal_move_avx2(ui, reach, wi, mu, p);
#endif
    diagonal_move_portable(ui, reach, wi, mu, p);
}
}  // namespace

namespace {
// quic_newton_direction, told whether W is exactly symmetric.
Eigen::MatrixXd newton_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                 std::int64_t sweeps, double lambda, double inner_tolerance, bool symmetric) {
    const Eigen::Index p = S.cols();
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(p, p);
    if (sweeps <= 0) return D;
    // b of (i, j) is w_i' D w_j: column i of W against column j of U = D W, whose rows i and j
    // a move of (i, j) changes.  When W is symmetric (the inverse of a symmetric X, as the
    // solver keeps it), U' = W D is kept instead: a move changes two of its columns
    // (contiguous), and b is row i of it against column j of W.  The visits go row by row, so
    // one copy of that row serves every visit of the row; column i of R holds it as of the last
    // visit of row i, and bringing it up to date replays the moves since (two entries each, the
    // same operations as on U, so the copy is exact) or, past p moves, copies the row again
    // (with the next rows, see kCopyRows).
    const RowMat Wr = symmetric ? RowMat() : RowMat(W);  // rows of W, contiguous (general W)
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(p, p);      // D W, or W D for a symmetric W
    Eigen::MatrixXd R;
    struct Move {
        Eigen::Index i, j;
        double mu;
    };
    std::vector<Move> log;
    std::vector<std::size_t> replayed;  // moves applied to column i of R
    // The screen of the zeros (see the sweeps): a single-precision copy of W and the 2-norms of
    // its columns; per row of R a reference copy (Rref), the number of the copy and the sweep
    // it was taken in; the rows of a group screen, rounded, and their dots with columns of W;
    // and the correction of a row's screened values for the moves since its copy.
    Eigen::MatrixXf Wf, group_rows, group_dots;
    Eigen::VectorXf rf;
    Eigen::VectorXd wnorm, correction;
    Eigen::MatrixXd Rref;
    std::vector<std::uint32_t> ref_copy;
    std::vector<std::int64_t> ref_sweep;
    std::vector<std::uint8_t> group_column;
    std::vector<std::pair<std::size_t, int>> group_zeros;
    std::vector<Eigen::Index> changed;
    if (symmetric) {
        R = Eigen::MatrixXd::Zero(p, p);
        Wf = W.cast<float>();
        wnorm.resize(p);
        for (Eigen::Index k = 0; k < p; ++k) wnorm(k) = Wf.col(k).cast<double>().norm();
        rf.resize(p);
        replayed.assign(static_cast<std::size_t>(p), 0);
        Rref.resize(p, p);  // a column is read only once copied
        ref_copy.assign(static_cast<std::size_t>(p), 0);
        ref_sweep.assign(static_cast<std::size_t>(p), -1);
        group_rows.resize(p, kGroupRows);
        group_dots.resize(kGroupRows, p);
        group_column.assign(static_cast<std::size_t>(p), 0);
        correction = Eigen::VectorXd::Zero(p);
    }
    // Replaying a move touches two entries of a column that is in cache; a copy of a row misses
    // the cache once per entry: the copy pays from about p moves on.
    const std::size_t copy_above = static_cast<std::size_t>(kCopyAbove * p);
    struct Coordinate {
        std::int32_t i, j;
        double x;        // X(i, j)
        double d = 0.0;  // D(i, j)
        double a = 0.0;  // the curvature of the model along the coordinate
        double g = 0.0;  // the gradient S(i, j) - W(i, j)
        // The coordinate is settled (see below) while reach(i) has grown by less than row_room
        // since it was row_at, or reach(j) by less than col_room since col_at.  The growth is
        // the difference of two close values, exact, where a bound of the form reach + room
        // would lose a small room in the rounding of a large reach.
        double row_at = 0.0, col_at = 0.0, row_room = -1.0, col_room = -1.0;
        // A zero screened against its row's reference copy number `screened` (0: none): b
        // there, single precision, and the bound on its error (NaN: to be evaluated exactly).
        double screen_b = 0.0, screen_error = 0.0;
        std::uint32_t screened = 0;
    };
    // b of (i, j) can change between two evaluations only through the moves in between: a move
    // mu of (r, s) adds mu (W_ri W_sj + W_si W_rj), at most |mu| (|W_ri| + |W_si|) max_k |W_kj|.
    // reach(t) sums |mu| (|W_rt| + |W_st|) over every move so far, so the change of b since an
    // evaluation is at most the growth of reach(i) times max|w_j| (and the same with i and j
    // exchanged); moves far from i in W, most of them, hardly count against the entries of row i.
    // An evaluation that settles the coordinate turns the change it allows into the values of
    // reach(i) and reach(j) below which it stays settled.
    Eigen::VectorXd maxabs(p), reach = Eigen::VectorXd::Zero(p);
    for (Eigen::Index k = 0; k < p; ++k) maxabs(k) = W.col(k).cwiseAbs().maxCoeff();
    // The free set in row-major order, found by columns (the entries (i, j), i <= j, of column
    // j are contiguous): counted per row, then placed.
    auto is_free = [&](Eigen::Index i, Eigen::Index j) {
        return std::abs(S(i, j) - W(i, j)) > lambda - inner_tolerance || X(i, j) != 0.0;
    };
    std::vector<std::size_t> row_start(static_cast<std::size_t>(p) + 1, 0);
    std::vector<std::uint8_t> in_free(static_cast<std::size_t>(p) * static_cast<std::size_t>(p + 1) / 2);
    for (Eigen::Index j = 0, e = 0; j < p; ++j)
        for (Eigen::Index i = 0; i <= j; ++i, ++e)
            if ((in_free[static_cast<std::size_t>(e)] = is_free(i, j) ? 1 : 0)) ++row_start[static_cast<std::size_t>(i) + 1];
    for (std::size_t i = 0; i < static_cast<std::size_t>(p); ++i) row_start[i + 1] += row_start[i];
    std::vector<Coordinate> free(row_start[static_cast<std::size_t>(p)], Coordinate{0, 0, 0.0});
    {
        std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
        for (Eigen::Index j = 0, e = 0; j < p; ++j) {
            for (Eigen::Index i = 0; i <= j; ++i, ++e) {
                if (!in_free[static_cast<std::size_t>(e)]) continue;
                Coordinate &k = free[next[static_cast<std::size_t>(i)]++];
                k.i = static_cast<std::int32_t>(i);
                k.j = static_cast<std::int32_t>(j);
                k.x = X(i, j);
                k.a = W(i, j) * W(i, j);
                if (i != j) k.a += W(i, i) * W(j, j);
                k.g = S(i, j) - W(i, j);
            }
        }
    }
    // A coordinate whose X + D is exactly zero stays zero (mu = 0) while |b| <= lambda; the
    // bound settles that without the dot product, with a margin for rounding in b.  One that its
    // last evaluation left in place elsewhere (its move within the rounding of its own
    // arithmetic, see below) stays there while b cannot have moved by more than that rounding
    // allows.  Either way no dot product is taken while the coordinate is settled.
    const double settled = lambda * (1.0 - 1e-9);
    constexpr double kRounding = std::numeric_limits<double>::epsilon();
    constexpr double kMoveNoise = 64.0;  // in units of the rounding of z's terms
    double *rp = reach.data();
    // Only the growth of reach after a coordinate was settled counts: until the first is, the
    // moves leave reach alone (a dense first sweep settles none).
    bool any_settled = false;
    auto settle = [&](Coordinate &k, double allowed) {
        any_settled = true;
        k.row_at = rp[k.i];
        k.col_at = rp[k.j];
        k.row_room = allowed / maxabs(k.j);
        k.col_room = allowed / maxabs(k.i);
    };
    // The bound on |b - bs| for the single-precision bs of a row of R with norm rn against column
    // j of W (see the screen in the sweeps).
    auto single_error = [&](double bs, double rn, Eigen::Index j) {
        return (static_cast<double>(p) + 3.0) * 0x1p-24 * 1.01 * rn * wnorm(j) +
               static_cast<double>(p) * 1e-30 * (rn + wnorm(j) + 1.0) + 1e-15 * std::abs(bs);
    };
    // The coordinates of each row in blocks of kSettleBlock: per block, the least row_at +
    // row_room of its coordinates.  While reach(i) stays below it, every coordinate of the block
    // is settled and the block is passed over whole (late in the sweeps most are).
    constexpr std::size_t kSettleBlock = 16;
    std::vector<std::size_t> block_start, row_block(static_cast<std::size_t>(p) + 1, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(p); ++i) {
        row_block[i] = block_start.size();
        for (std::size_t n = row_start[i]; n < row_start[i + 1]; n += kSettleBlock) block_start.push_back(n);
    }
    row_block[static_cast<std::size_t>(p)] = block_start.size();
    block_start.push_back(free.size());
    std::vector<double> block_settled_below(block_start.size(), -kInf);
    // The bound of block blk (coordinates first to last) from its coordinates' bounds, rounded
    // down: the block is passed over only where each coordinate would be.
    auto bound_block = [&](std::size_t blk, std::size_t first, std::size_t last) {
        double least = kInf;
        for (std::size_t n = first; n < last; ++n) least = std::min(least, free[n].row_at + free[n].row_room);
        block_settled_below[blk] = std::nextafter(least, -kInf);
    };
    std::size_t visits = 0;
    // Brings column r of R up to date (see above).
    auto bring_current = [&](Eigen::Index r) {
        std::size_t &done = replayed[static_cast<std::size_t>(r)];
        if (log.size() - done > copy_above) {
            // A row of U is strided, one cache line per entry, and a line holds the entries of
            // the next rows too: they are copied in the same pass and replay only the moves from
            // here to their own visit.
            const Eigen::Index rows = std::min<Eigen::Index>(kCopyRows, p - r);
            for (Eigen::Index c = 0; c < p; ++c) {
                const double *u = U.col(c).data() + r;
                // the columns are a page apart or more: no hardware prefetch
                if (c + kCopyAhead < p) __builtin_prefetch(u + kCopyAhead * p);
                for (Eigen::Index t = 0; t < rows; ++t) R(c, r + t) = u[t];
            }
            for (Eigen::Index t = 0; t < rows; ++t) replayed[static_cast<std::size_t>(r + t)] = log.size();
        }
        double *rr = R.col(r).data();
        const double *wr = W.col(r).data();
        for (const std::size_t end = log.size(); done < end; ++done) {
            const Move &m = log[done];
            rr[m.j] += m.mu * wr[m.i];
            if (m.i != m.j) rr[m.i] += m.mu * wr[m.j];
        }
    };
    // The entries of (current) column r of R that differ from its reference copy, into
    // `changed`; false past `most` of them.
    auto changes_since_copy = [&](Eigen::Index r, std::size_t most) {
        changed.clear();
        const double *now = R.col(r).data(), *then = Rref.col(r).data();
        for (Eigen::Index t = 0; t < p; ++t) {
            if (now[t] != then[t]) {
                if (changed.size() == most) return false;
                changed.push_back(t);
            }
        }
        return true;
    };
    // Past this many changed entries a row is screened again rather than corrected, if it has
    // at least kGroupZeros zeros to screen (fewer are screened one by one).
    const std::size_t most_changes = static_cast<std::size_t>(std::max<Eigen::Index>(8, p / 16));
    constexpr std::size_t kGroupZeros = 16;
    // The zeros of row r from its coordinate `from` on that no bound settles now.
    auto pending_zero = [&](const Coordinate &k) {
        return k.x + k.d == 0.0 && k.i != k.j && !(rp[k.i] - k.row_at < k.row_room || rp[k.j] - k.col_at < k.col_room);
    };
    auto enough_zeros = [&](Eigen::Index r, std::size_t from) {
        std::size_t count = 0;
        for (std::size_t n = from; n < row_start[static_cast<std::size_t>(r) + 1]; ++n)
            if (pending_zero(free[n]) && ++count == kGroupZeros) return true;
        return false;
    };
    for (std::int64_t s = 0; s < sweeps; ++s) {
        zentra::parallel::check_interrupt();
        bool moved = false;
        // A zero of X + D stays zero while |b| <= lambda, and most zeros are far from lambda:
        // a single-precision value of b with a bound on its error settles them without the
        // exact dot product.  With |e| <= u |v| (u = 2^-24) for every rounded entry, the
        // products and the sum of p terms are off by at most about (p + 3) u sum |r_t w_t| <=
        // (p + 3) u |r| |w|; the margin and the term for entries below the single-precision range
        // cover the rest.  Where the bound does not settle a zero, it is evaluated exactly; where
        // it does, its move is exactly zero either way, so the direction is the same.
        //
        // The values come from a group screen: row i0 and those of its next rows that take a
        // new reference copy in this sweep are copied, rounded, and their zeros not settled
        // otherwise are screened by columns of W, one pass over a column for kGroupRows rows.
        // At a visit, b of a screened zero is its screened value plus the change of the row
        // since its copy against column j of W: the moves in between change few entries of the
        // row (two each), so the correction is that many columns of W, added up for the whole
        // row at once.  A row whose copy is older than this sweep and has changed in more than
        // most_changes entries (or that has no copy yet) takes a new one.  (Row i0's
        // coordinates before `from` are done.)
        auto group_screen = [&](Eigen::Index i0, std::size_t from) {
            Eigen::Index members[kGroupRows];
            int count = 0;
            for (Eigen::Index r = i0; r < std::min<Eigen::Index>(i0 + kGroupRows, p); ++r) {
                const auto rw = static_cast<std::size_t>(r);
                if (r != i0) {
                    if (ref_sweep[rw] == s || !enough_zeros(r, row_start[rw])) continue;
                    bring_current(r);
                    if (ref_copy[rw] != 0 && changes_since_copy(r, most_changes)) continue;
                }
                Rref.col(r) = R.col(r);
                ++ref_copy[rw];
                ref_sweep[rw] = s;
                group_rows.col(count) = R.col(r).cast<float>();
                members[count++] = r;
            }
            for (int t = count; t < kGroupRows; ++t) group_rows.col(t).setZero();
            double norms[kGroupRows];
            for (int t = 0; t < count; ++t) norms[t] = group_rows.col(t).cast<double>().norm();
            group_zeros.clear();
            for (int t = 0; t < count; ++t) {
                const Eigen::Index r = members[t];
                const auto rw = static_cast<std::size_t>(r);
                for (std::size_t n = t == 0 ? from : row_start[rw]; n < row_start[rw + 1]; ++n) {
                    if (!pending_zero(free[n])) continue;
                    const Coordinate &k = free[n];
                    group_zeros.emplace_back(n, t);
                    group_column[static_cast<std::size_t>(k.j)] = 1;
                }
            }
            for (Eigen::Index j = i0; j < p; ++j) {
                if (!group_column[static_cast<std::size_t>(j)]) continue;
                group_column[static_cast<std::size_t>(j)] = 0;
                sdot_group(group_rows.data(), Wf.col(j).data(), p, group_dots.col(j).data());
            }
            for (const auto &[n, t] : group_zeros) {
                Coordinate &k = free[n];
                k.screened = ref_copy[static_cast<std::size_t>(members[t])];
                k.screen_b = k.g + static_cast<double>(group_dots(t, k.j));
                k.screen_error = single_error(k.screen_b, norms[t], k.j);
                // settled as of now, for the bound tests and the blocks of the later rows
                const double allowed = settled - (std::abs(k.screen_b) + k.screen_error);
                if (allowed > 0.0) settle(k, allowed);
            }
            for (int t = 1; t < count; ++t) {
                const auto rw = static_cast<std::size_t>(members[t]);
                for (std::size_t blk = row_block[rw]; blk < row_block[rw + 1]; ++blk)
                    bound_block(blk, block_start[blk], std::min(block_start[blk] + kSettleBlock, row_start[rw + 1]));
            }
        };
        for (Eigen::Index i = 0; i < p; ++i) {
            const auto row = static_cast<std::size_t>(i);
            const double *wi = W.col(i).data();
            double *ri = symmetric ? R.col(i).data() : nullptr;
            bool current = false;         // column i of R up to date
            bool current_single = false;  // rf is column i of R, rounded, and rnorm its norm
            double rnorm = 0.0;
            // correction(j) (j past the coordinates done) is b of (i, j) now less b at the copy
            // of row i, up to correction_error times max|w_j|.
            bool corrected = false, one_by_one = false;
            double correction_error = 0.0;
            auto prepare_correction = [&](std::size_t n) {
                if (corrected) return;
                corrected = true;
                if (ref_sweep[row] != s && (ref_copy[row] == 0 || !changes_since_copy(i, most_changes))) {
                    if (!enough_zeros(i, n)) {
                        one_by_one = true;  // the copy is stale: each zero screened from the row itself
                        return;
                    }
                    group_screen(i, n);
                    changed.clear();
                } else if (ref_sweep[row] == s) {
                    changes_since_copy(i, static_cast<std::size_t>(p));
                }
                auto tail = correction.segment(i, p - i);
                tail.setZero();
                double spread = 0.0;
                for (const Eigen::Index t : changed) {
                    const double delta = R(t, i) - Rref(t, i);
                    tail += delta * W.col(t).segment(i, p - i);
                    spread += std::abs(delta);
                }
                correction_error = (static_cast<double>(changed.size()) + 2.0) * 0x1p-52 * spread;
            };
            for (std::size_t blk = row_block[row]; blk < row_block[row + 1]; ++blk) {
                if (rp[i] < block_settled_below[blk]) continue;
                const std::size_t first = block_start[blk], last = std::min(first + kSettleBlock, row_start[row + 1]);
                for (std::size_t n = first; n < last; ++n) {
                    Coordinate &k = free[n];
                    // a sweep of a large order is long itself: p^2 / 2 coordinates of O(p) each
                    if ((++visits & 1023) == 0) zentra::parallel::check_interrupt();
                    const Eigen::Index j = k.j;
                    if (rp[i] - k.row_at < k.row_room) continue;
                    if (rp[j] - k.col_at < k.col_room) {
                        // settled through column j alone: what is left of its room now, for
                        // both bounds, so that the block's own bound holds it again
                        settle(k, (k.col_room - (rp[j] - k.col_at)) * maxabs(i) * (1.0 - 1e-12));
                        continue;
                    }
                    const double d_old = k.d;
                    const double c = k.x + d_old;
                    double b;
                    if (symmetric) {
                        if (!current) {
                            bring_current(i);
                            current = true;
                        }
                        if (c == 0.0 && i != j) {
                            prepare_correction(n);
                            if (k.screened == ref_copy[row] && !one_by_one) {
                                const double estimate = k.screen_b + correction(j);
                                const double allowed =
                                    settled - (std::abs(estimate) + k.screen_error + correction_error * maxabs(j));
                                if (allowed > 0.0) {
                                    settle(k, allowed);
                                    continue;
                                }
                            } else {
                                if (!current_single) {
                                    rf = R.col(i).cast<float>();
                                    rnorm = rf.cast<double>().norm();
                                    current_single = true;
                                }
                                const double bs = k.g + static_cast<double>(sdot8(rf.data(), Wf.col(j).data(), p));
                                const double allowed = settled - (std::abs(bs) + single_error(bs, rnorm, j));
                                if (allowed > 0.0) {
                                    settle(k, allowed);
                                    continue;
                                }
                            }
                        }
                        b = k.g + dot8(ri, W.col(j).data(), p);
                    } else {
                        b = k.g + dot8(wi, U.col(j).data(), p);
                    }
                    // The new value of X + D along this coordinate; D is set from it rather than
                    // incremented, so that where it is thresholded to zero X + D is exactly zero
                    // (a full step then lands on an exact zero, and the entry leaves the next free set).
                    const double z = quic_soft_threshold(c - b / k.a, lambda / k.a);
                    const double d_new = z - k.x;
                    const double mu = d_new - d_old;
                    // the change of b this coordinate allows before it is evaluated again
                    double allowed = -1.0;
                    bool noise = false;
                    if (mu == 0.0 && c == 0.0 && i != j) {
                        allowed = settled - std::abs(b);
                    } else if (c != 0.0 && z != 0.0) {
                        // A non-zero that stays non-zero and moves by no more than the rounding of
                        // the arithmetic that gave z (its terms c, b / a and lambda / a) is left in
                        // place: late in the sweeps such moves go back and forth in the last bits,
                        // a cycle the sweeps never leave.  Zeros left or reached are always taken.
                        const double bound = kMoveNoise * kRounding * (std::abs(c) + (std::abs(b) + lambda) / k.a);
                        if (std::abs(mu) <= bound) {
                            allowed = k.a * (bound - std::abs(mu));
                            noise = true;
                        }
                    } else if (mu == 0.0) {
                        allowed = k.a * std::abs(c) * kRounding;
                    }
                    if (allowed > 0.0) {
                        settle(k, allowed);
                    } else {
                        k.row_room = k.col_room = -1.0;
                    }
                    if (mu == 0.0 || noise) continue;
                    moved = true;
                    k.d = d_new;
                    if (symmetric) {
                        if (i != j) {
                            apply_pair_move(U.col(i).data(), U.col(j).data(), any_settled ? rp : nullptr, wi,
                                            W.col(j).data(), mu, p);
                            ri[j] += mu * wi[i];
                            ri[i] += mu * wi[j];
                        } else {
                            apply_diagonal_move(U.col(i).data(), any_settled ? rp : nullptr, wi, mu, p);
                            ri[i] += mu * wi[i];
                        }
                        log.push_back({i, j, mu});
                        current_single = false;
                        replayed[static_cast<std::size_t>(i)] = log.size();
                        if (corrected && !one_by_one && j + 1 < p) {
                            // the entries j and i of the row changed: so did b of the coordinates
                            // after this one, through columns j and i of W
                            auto tail = correction.segment(j + 1, p - j - 1);
                            if (i != j) {
                                tail += (mu * wi[i]) * W.col(j).segment(j + 1, p - j - 1);
                                tail += (mu * wi[j]) * W.col(i).segment(j + 1, p - j - 1);
                                correction_error += 0x1p-51 * std::abs(mu) * (std::abs(wi[i]) + std::abs(wi[j]));
                            } else {
                                tail += (mu * wi[i]) * W.col(i).segment(j + 1, p - j - 1);
                                correction_error += 0x1p-51 * std::abs(mu) * std::abs(wi[i]);
                            }
                        }
                    } else {
                        const double amu = std::abs(mu);
                        U.row(i) += mu * Wr.row(j);
                        if (i != j) {
                            U.row(j) += mu * Wr.row(i);
                            reach += amu * (Wr.row(i).cwiseAbs() + Wr.row(j).cwiseAbs()).transpose();
                        } else {
                            reach += amu * Wr.row(i).cwiseAbs().transpose();
                        }
                    }
                }
                bound_block(blk, first, last);
            }
        }
        // A sweep that moved nothing leaves D, U and the bounds' reach as they were, so every
        // further sweep would repeat it exactly: the remaining sweeps are done.
        if (!moved) break;
    }
    for (const Coordinate &k : free) {
        D(k.i, k.j) = k.d;
        D(k.j, k.i) = k.d;
    }
    return D;
}
}  // namespace

Eigen::MatrixXd quic_newton_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                      std::int64_t sweeps, double lambda, double inner_tolerance) {
    return newton_direction(X, W, S, sweeps, lambda, inner_tolerance, exactly_symmetric(W));
}

QuicResult quic_solve(const Eigen::MatrixXd &S, const Eigen::MatrixXd *init, double lambda, double beta, double sigma,
                      double tol, double inner_tol, std::int64_t max_iter, std::int64_t newton_sweeps, bool verbose,
                      const std::function<void(const QuicLine &)> &on_line) {
    // The factorisations on one BLAS thread, at every order (see the declaration): woken for each,
    // the BLAS's threads would spin beside the coordinate sweeps that follow on this thread.
    const zentra::parallel::BlasOnOneThreadFor blas;
    QuicResult r;
    Eigen::MatrixXd W = (init ? *init : S) * 0.95;
    W.diagonal() = S.diagonal();
    const bool s_symmetric = exactly_symmetric(S), start_symmetric = exactly_symmetric(W);
    // A symmetric positive definite start covariance (always the case without `init` for a
    // symmetric covariance with a positive diagonal) is inverted from its Cholesky factor, for
    // about a third of the work of the general inverse that any other takes (the factor reads
    // one triangle only).
    Eigen::MatrixXd Theta;
    {
        Eigen::MatrixXd L;
        if (start_symmetric && cholesky_lower(W, L) && (L.diagonal().array() > 0.0).all())
            Theta = inverse_from_lower(L);
        else
            Theta = general_inverse(W);
    }
    // The general inverse of a symmetric W is symmetric only up to rounding; the directions are
    // symmetric, so its lower-triangle differences would stay behind as residues where the
    // solution is zero: it is made exactly symmetric.  (The one from the factor is symmetric
    // already.)  An asymmetric start's general inverse is kept as it is for the first cost.
    if (start_symmetric && !exactly_symmetric(Theta)) Theta = (0.5 * (Theta + Theta.transpose())).eval();
    double cost = quic_objective(S, Theta, nullptr, lambda);
    if (std::isnan(cost)) throw QuicNonFinite("graph_quic: the objective at the start point is not a number");
    r.costs.push_back(cost);
    if (!start_symmetric) {
        // The directions are symmetric, so an asymmetric iterate would keep its antisymmetric
        // part in every step (and the factor, which reads one triangle, would not be the
        // iterate's): the loop goes on from the symmetric part of that inverse, with its own
        // inverse as W and its own cost as the line search's current cost.  The symmetric part
        // has the same trace term and no larger L1 term.
        Theta = (0.5 * (Theta + Theta.transpose())).eval();
        Eigen::MatrixXd L;
        if (cholesky_lower(Theta, L) && (L.diagonal().array() > 0.0).all()) {
            W = inverse_from_lower(L);
            cost = quic_objective(S, Theta, &L, lambda);
        } else {
            W = general_inverse(Theta);
            W = (0.5 * (W + W.transpose())).eval();
            cost = quic_objective(S, Theta, nullptr, lambda);
        }
        if (std::isnan(cost)) throw QuicNonFinite("graph_quic: the objective at the start point is not a number");
    }
    auto factor_error = [&](const std::string &msg) {
        QuicLine l;
        l.message = msg;
        on_line(l);
    };
    std::int64_t iteration = 0;
    for (iteration = 0; iteration < max_iter; ++iteration) {
        zentra::parallel::check_interrupt();
        // W is the start's, the exactly symmetric inverse of an asymmetric start's symmetric
        // part, or that of a step
        const Eigen::MatrixXd D = newton_direction(Theta, W, S, newton_sweeps, lambda, inner_tol, true);
        if (!D.allFinite()) throw QuicNonFinite("graph_quic: the Newton direction is not finite");
        // the direction is symmetric by construction
        ArmijoResult step = armijo_step(S, Theta, W, D, cost, lambda, beta, sigma, factor_error, 10000, s_symmetric);
        Theta = std::move(step.X);
        W = std::move(step.W);
        cost = step.cost;
        r.costs.push_back(cost);
        const double diff = cost - r.costs[static_cast<std::size_t>(iteration)];
        if (verbose) {
            QuicLine l;
            l.progress = true;
            l.iteration = iteration;
            l.cost = cost;
            l.difference = diff;
            on_line(l);
        }
        r.last_change = std::abs(diff) / std::abs(cost);
        if (std::abs(diff) < tol * std::abs(cost)) {
            r.converged = true;
            break;
        }
    }
    if (iteration == max_iter) --iteration;
    r.precision = std::move(Theta);
    r.covariance = std::move(W);
    r.iteration = iteration;
    return r;
}

}  // namespace zentra::covariance
