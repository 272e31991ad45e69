#include "zentra/covariance/quic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
}  // namespace

double fast_logdet(const Eigen::MatrixXd &A) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
    const Eigen::MatrixXd &LU = lu.matrixLU();
    double sign = lu.permutationP().determinant();
    double logabs = 0.0;
    for (Eigen::Index i = 0; i < LU.rows(); ++i) {
        const double d = LU(i, i);
        if (d == 0.0) return -kInf;
        if (d < 0.0) sign = -sign;
        logabs += std::log(std::abs(d));
    }
    if (!(sign > 0.0)) return -kInf;
    return logabs;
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
        logdet = fast_logdet(X);
    }
    return trace - logdet + lambda * X.cwiseAbs().sum();
}

ArmijoResult quic_armijo_step(const Eigen::MatrixXd &S, const Eigen::MatrixXd &X, const Eigen::MatrixXd &W,
                              const Eigen::MatrixXd &D, double current_cost, double lambda, double beta,
                              double sigma, const std::function<void(const std::string &)> &on_factor_error,
                              std::int64_t max_trials) {
    const double l1 = X.cwiseAbs().sum();
    const double delta = (S - W).cwiseProduct(D.transpose()).sum() + lambda * (X + D).cwiseAbs().sum() - lambda * l1;
    if (std::isnan(current_cost) || !std::isfinite(delta) || !D.allFinite())
        throw QuicNonFinite("armijo_step: the direction or the current cost is not finite");
    ArmijoResult r;
    for (std::int64_t i = 0; i < max_trials; ++i) {
        zentra::parallel::check_interrupt();  // a beta near 1 backtracks for long
        const double alpha = std::pow(beta, static_cast<double>(i));
        r.X = X + alpha * D;
        const bool at_start = (r.X.array() == X.array()).all();
        Eigen::LLT<Eigen::MatrixXd> llt(r.X);
        bool usable = llt.info() == Eigen::Success;
        if (!usable) {
            on_factor_error("Matrix is not positive definite");
        } else {
            r.L = llt.matrixL();
            for (Eigen::Index k = 0; k < r.L.rows(); ++k)
                if (!(r.L(k, k) > 0.0)) usable = false;
        }
        if (usable) {
            r.cost = quic_objective(S, r.X, &r.L, lambda);
            // Once the step no longer moves X, X itself (with its factor-based cost) is the
            // point of no increase: differences in the last digits between the two forms
            // of the log-determinant must not keep the search going.
            if (r.cost <= current_cost + (alpha * sigma) * delta || at_start) {
                // W = inv(L)' inv(L) from the same factor, exactly symmetric
                r.W = inverse_from_factor(r.L);
                return r;
            }
        }
        if (at_start) break;
    }
    throw QuicNonFinite("armijo_step: no positive definite step along the direction was accepted");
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

// The columns i and j of W D after a move mu of (i, j), i != j, and the bound sums of the
// rows (see quic_newton_direction): one pass over the two columns of W.
[[gnu::always_inline]] inline void pair_move_body(double *__restrict ui, double *__restrict uj,
                                                  double *__restrict reach, const double *__restrict wi,
                                                  const double *__restrict wj, double mu, Eigen::Index p) {
    const double amu = std::abs(mu);
    for (Eigen::Index t = 0; t < p; ++t) {
        uj[t] += mu * wi[t];
        ui[t] += mu * wj[t];
        reach[t] += amu * (std::abs(wi[t]) + std::abs(wj[t]));
    }
}

[[gnu::always_inline]] inline void diagonal_move_body(double *__restrict ui, double *__restrict reach,
                                                      const double *__restrict wi, double mu, Eigen::Index p) {
    const double amu = std::abs(mu);
    for (Eigen::Index t = 0; t < p; ++t) {
        ui[t] += mu * wi[t];
        reach[t] += amu * std::abs(wi[t]);
    }
}

double dot8_portable(const double *x, const double *y, Eigen::Index n) { return dot8_body(x, y, n); }
float sdot8_portable(const float *x, const float *y, Eigen::Index n) { return sdot8_body(x, y, n); }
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

Eigen::MatrixXd quic_newton_direction(const Eigen::MatrixXd &X, const Eigen::MatrixXd &W, const Eigen::MatrixXd &S,
                                      std::int64_t sweeps, double lambda, double inner_tolerance) {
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
    const bool symmetric = (W.array() == W.transpose().array()).all();
    const RowMat Wr = symmetric ? RowMat() : RowMat(W);  // rows of W, contiguous (general W)
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(p, p);      // D W, or W D for a symmetric W
    Eigen::MatrixXd R;
    struct Move {
        Eigen::Index i, j;
        double mu;
    };
    std::vector<Move> log;
    std::vector<std::size_t> replayed;  // moves applied to column i of R
    // A single-precision copy of W and of the current row of R, and the 2-norms of the columns
    // of the copy (see the screen below).
    Eigen::MatrixXf Wf;
    Eigen::VectorXf rf;
    Eigen::VectorXd wnorm;
    if (symmetric) {
        R = Eigen::MatrixXd::Zero(p, p);
        Wf = W.cast<float>();
        wnorm.resize(p);
        for (Eigen::Index k = 0; k < p; ++k) wnorm(k) = Wf.col(k).cast<double>().norm();
        rf.resize(p);
        replayed.assign(static_cast<std::size_t>(p), 0);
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
        // The coordinate is settled (see below) while reach(i) < row_below or reach(j) < col_below.
        double row_below = -kInf, col_below = -kInf;
        bool within_rounding = false;  // settled as a non-zero left in place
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
    std::vector<Coordinate> free;
    std::vector<std::size_t> row_start(static_cast<std::size_t>(p) + 1, 0);
    for (Eigen::Index i = 0; i < p; ++i) {
        row_start[static_cast<std::size_t>(i)] = free.size();
        for (Eigen::Index j = i; j < p; ++j) {
            const double g = S(i, j) - W(i, j);
            if (std::abs(g) > lambda - inner_tolerance || X(i, j) != 0.0) {
                Coordinate k{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), X(i, j)};
                k.a = W(i, j) * W(i, j);
                if (i != j) k.a += W(i, i) * W(j, j);
                k.g = g;
                free.push_back(k);
            }
        }
    }
    row_start[static_cast<std::size_t>(p)] = free.size();
    // A coordinate whose X + D is exactly zero stays zero (mu = 0) while |b| <= lambda; the
    // bound settles that without the dot product, with a margin for rounding in b.  One that its
    // last evaluation left in place elsewhere stays there while b cannot have moved its new
    // value by more than the rounding of that value.  Either way no dot product is taken while
    // the coordinate is settled.  The first is exact (its mu is zero); the second stands for an
    // update within the rounding of the value, so a sweep that skipped such a coordinate is no
    // proof that the next sweeps would change nothing: the sweeps go on (at the cost of the
    // bound tests alone while everything stays settled).
    const double settled = lambda * (1.0 - 1e-9);
    constexpr double kRounding = std::numeric_limits<double>::epsilon();
    double *rp = reach.data();
    // The bound on |b - bs| for the single-precision bs of a row of R with norm rn against column
    // j of W (see the screen in the sweeps).
    auto single_error = [&](double bs, double rn, Eigen::Index j) {
        return (static_cast<double>(p) + 3.0) * 0x1p-24 * 1.01 * rn * wnorm(j) +
               static_cast<double>(p) * 1e-30 * (rn + wnorm(j) + 1.0) + 1e-15 * std::abs(bs);
    };
    // The coordinates of each row in blocks of kSettleBlock: per block, the least row_below of
    // its coordinates and whether one of them is settled within rounding.  While reach(i) stays
    // below the former, every coordinate of the block is settled and the block is passed over
    // whole (late in the sweeps most are).
    constexpr std::size_t kSettleBlock = 16;
    std::vector<std::size_t> block_start, row_block(static_cast<std::size_t>(p) + 1, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(p); ++i) {
        row_block[i] = block_start.size();
        for (std::size_t n = row_start[i]; n < row_start[i + 1]; n += kSettleBlock) block_start.push_back(n);
    }
    row_block[static_cast<std::size_t>(p)] = block_start.size();
    block_start.push_back(free.size());
    std::vector<double> block_settled_below(block_start.size(), -kInf);
    std::vector<char> block_within_rounding(block_start.size(), 0);
    std::size_t visits = 0;
    for (std::int64_t s = 0; s < sweeps; ++s) {
        zentra::parallel::check_interrupt();
        bool moved = false, skipped_within_rounding = false;
        for (Eigen::Index i = 0; i < p; ++i) {
            const auto row = static_cast<std::size_t>(i);
            const double *wi = W.col(i).data();
            double *ri = symmetric ? R.col(i).data() : nullptr;
            bool current = false;  // column i of R up to date
            bool current_single = false;  // rf is column i of R, rounded, and rnorm its norm
            double rnorm = 0.0;
            for (std::size_t blk = row_block[row]; blk < row_block[row + 1]; ++blk) {
                if (rp[i] < block_settled_below[blk]) {
                    skipped_within_rounding |= block_within_rounding[blk] != 0;
                    continue;
                }
                const std::size_t first = block_start[blk], last = std::min(first + kSettleBlock, row_start[row + 1]);
                for (std::size_t n = first; n < last; ++n) {
                    Coordinate &k = free[n];
                    // a sweep of a large order is long itself: p^2 / 2 coordinates of O(p) each
                    if ((++visits & 1023) == 0) zentra::parallel::check_interrupt();
                    const Eigen::Index j = k.j;
                    if (rp[i] < k.row_below || rp[j] < k.col_below) {
                        skipped_within_rounding |= k.within_rounding;
                        continue;
                    }
                    const double d_old = k.d;
                    const double c = k.x + d_old;
                    double b;
                    if (symmetric) {
                        if (!current) {
                            std::size_t &done = replayed[static_cast<std::size_t>(i)];
                            if (log.size() - done > copy_above) {
                                // A row of U is strided, one cache line per entry, and a line holds
                                // the entries of the next rows too: they are copied in the same pass
                                // and replay only the moves from here to their own visit.
                                const Eigen::Index rows = std::min<Eigen::Index>(kCopyRows, p - i);
                                for (Eigen::Index c = 0; c < p; ++c) {
                                    const double *u = U.col(c).data() + i;
                                    // the columns are a page apart or more: no hardware prefetch
                                    if (c + kCopyAhead < p) __builtin_prefetch(u + kCopyAhead * p);
                                    for (Eigen::Index t = 0; t < rows; ++t) R(c, i + t) = u[t];
                                }
                                for (Eigen::Index t = 0; t < rows; ++t)
                                    replayed[static_cast<std::size_t>(i + t)] = log.size();
                            }
                            for (const std::size_t end = log.size(); done < end; ++done) {
                                const Move &m = log[done];
                                ri[m.j] += m.mu * wi[m.i];
                                if (m.i != m.j) ri[m.i] += m.mu * wi[m.j];
                            }
                            current = true;
                        }
                        // A zero of X + D stays zero while |b| <= lambda: a single-precision dot
                        // product with a bound on its error settles most of them for half the
                        // memory traffic.  With |e| <= u |v| (u = 2^-24) for every rounded entry,
                        // the products and the sum of p terms are off by at most about
                        // (p + 3) u sum |r_t w_t| <= (p + 3) u |r| |w|; the margin and the term for
                        // entries below the single-precision range cover the rest.  Where the bound
                        // does not settle it, the coordinate is evaluated exactly; where it does,
                        // its move is exactly zero either way, so the direction is the same.
                        if (c == 0.0 && i != j) {
                            if (!current_single) {
                                rf = R.col(i).cast<float>();
                                rnorm = rf.cast<double>().norm();
                                current_single = true;
                            }
                            const double bs = k.g + static_cast<double>(sdot8(rf.data(), Wf.col(j).data(), p));
                            const double allowed = settled - (std::abs(bs) + single_error(bs, rnorm, j));
                            if (allowed > 0.0) {
                                k.within_rounding = false;
                                k.row_below = rp[i] + allowed / maxabs(j);
                                k.col_below = rp[j] + allowed / maxabs(i);
                                continue;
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
                    k.within_rounding = false;
                    if (mu == 0.0 && c == 0.0 && i != j) {
                        allowed = settled - std::abs(b);
                    } else if (mu == 0.0) {
                        allowed = k.a * std::abs(c) * kRounding;
                        k.within_rounding = true;
                    }
                    if (allowed > 0.0) {
                        k.row_below = rp[i] + allowed / maxabs(j);
                        k.col_below = rp[j] + allowed / maxabs(i);
                    } else {
                        k.row_below = k.col_below = -kInf;
                    }
                    if (mu == 0.0) continue;
                    moved = true;
                    k.d = d_new;
                    if (symmetric) {
                        if (i != j) {
                            apply_pair_move(U.col(i).data(), U.col(j).data(), rp, wi, W.col(j).data(), mu, p);
                            ri[j] += mu * wi[i];
                            ri[i] += mu * wi[j];
                        } else {
                            apply_diagonal_move(U.col(i).data(), rp, wi, mu, p);
                            ri[i] += mu * wi[i];
                        }
                        log.push_back({i, j, mu});
                        current_single = false;
                        replayed[static_cast<std::size_t>(i)] = log.size();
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
                double least = kInf;
                bool rounding = false;
                for (std::size_t n = first; n < last; ++n) {
                    least = std::min(least, free[n].row_below);
                    rounding |= free[n].within_rounding;
                }
                block_settled_below[blk] = least;
                block_within_rounding[blk] = rounding ? 1 : 0;
            }
        }
        // A sweep that changed nothing (and skipped no coordinate on the rounding bound) leaves
        // D and U as they were, so every further sweep would repeat it exactly: the remaining
        // sweeps are done.
        if (!moved && !skipped_within_rounding) break;
    }
    for (const Coordinate &k : free) {
        D(k.i, k.j) = k.d;
        D(k.j, k.i) = k.d;
    }
    return D;
}

QuicResult quic_solve(const Eigen::MatrixXd &S, const Eigen::MatrixXd *init, double lambda, double beta, double sigma,
                      double tol, double inner_tol, std::int64_t max_iter, std::int64_t newton_sweeps, bool verbose,
                      const std::function<void(const QuicLine &)> &on_line) {
    const Eigen::Index p = S.cols();
    QuicResult r;
    Eigen::MatrixXd W = (init ? *init : S) * 0.95;
    W.diagonal() = S.diagonal();
    // A positive definite start covariance (always the case without `init` for a covariance
    // with a positive diagonal) is inverted from its Cholesky factor, for about a third of the
    // work of the general inverse that any other takes.
    Eigen::MatrixXd Theta;
    {
        const Eigen::LLT<Eigen::MatrixXd> llt(W);
        const Eigen::MatrixXd L = llt.matrixL();
        if (llt.info() == Eigen::Success && (L.diagonal().array() > 0.0).all())
            Theta = inverse_from_factor(L);
        else
            Theta = general_inverse(W);
    }
    // The inverse is symmetric only up to rounding; the directions are symmetric, so an
    // asymmetric start would leave its lower-triangle differences behind as residues where
    // the solution is zero.
    Theta = (0.5 * (Theta + Theta.transpose())).eval();
    double cost = quic_objective(S, Theta, nullptr, lambda);
    if (std::isnan(cost)) throw QuicNonFinite("graph_quic: the objective at the start point is not a number");
    r.costs.push_back(cost);
    auto factor_error = [&](const std::string &msg) {
        QuicLine l;
        l.message = msg;
        on_line(l);
    };
    std::int64_t iteration = 0;
    for (iteration = 0; iteration < max_iter; ++iteration) {
        zentra::parallel::check_interrupt();
        const Eigen::MatrixXd D = quic_newton_direction(Theta, W, S, newton_sweeps, lambda, inner_tol);
        if (!D.allFinite()) throw QuicNonFinite("graph_quic: the Newton direction is not finite");
        ArmijoResult step = quic_armijo_step(S, Theta, W, D, cost, lambda, beta, sigma, factor_error);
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
        if (std::abs(diff) < tol * std::abs(cost)) break;
    }
    if (iteration == max_iter) --iteration;
    (void)p;
    r.precision = std::move(Theta);
    r.covariance = std::move(W);
    r.iteration = iteration;
    return r;
}

}  // namespace zentra::covariance
