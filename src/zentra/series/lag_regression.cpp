/*
 * Fits linear regressions of a series' coming rows on its lagged rows from running sums, so that a
 * scan over look-backs need not rebuild them. A LagGram holds the sums for one lag count and one
 * range of target times: reset builds them, move_to shifts the range and extend adds a lag, both
 * working on what the last call left. solve reads the sums, centres them and returns a LagFit.
 * residual_squares and mean_absolute_error then take that fit back to the series itself, summing
 * in parallel over fixed chunks of target times.
 */
#include "zentra/series/lag_regression.hpp"

#include <cmath>
#include <limits>

#include "zentra/parallel/parallel_for.hpp"

namespace zentra::series {

namespace {

constexpr std::size_t kChunk = 2048;  // fixed chunks: sums do not depend on the thread count

}  // namespace

// Storage is sized once for max_lags, and later calls use only the leading p() rows and columns,
// so the lag count must never go above it. The series is held by reference and must outlive this
// object. Until reset is called the range is empty (lo_ = 1, hi_ = 0).
LagGram::LagGram(const LagSeries &s, std::size_t max_lags) : s_(s) {
    const auto P = static_cast<Eigen::Index>(max_lags * s.m);
    G = Eigen::MatrixXd::Zero(P, P);
    C = Eigen::MatrixXd::Zero(P, static_cast<Eigen::Index>(s.q()));
    xs = Eigen::VectorXd::Zero(P);
    ys = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(s.q()));
}

// Fills x with the newest lag first: with m = 2, feature 1 of lag 2 lands at (2 - 1) * 2 + 1 = 3.
// tau must be at least lags, because tau - l is unsigned and would wrap below row 0.
void LagGram::lagged(std::size_t tau, std::size_t lags, Eigen::VectorXd &x) const {
    x.resize(static_cast<Eigen::Index>(lags * s_.m));
    for (std::size_t l = 1; l <= lags; ++l)
        for (std::size_t f = 0; f < s_.m; ++f) x[static_cast<Eigen::Index>((l - 1) * s_.m + f)] = s_.F[(tau - l) * s_.m + f];
}

// Adds (sign +1) or takes away (sign -1) the share of one target time in all four sums, for the
// current lag count. Rows tau to tau + h - 1 of the targets are read, so tau + h must not exceed
// n. The range bounds are left to the caller, move_to.
void LagGram::add_row(std::size_t tau, double sign) {
    Eigen::VectorXd x, y(static_cast<Eigen::Index>(s_.q()));
    lagged(tau, lags_, x);
    for (std::size_t k = 0; k < s_.h; ++k)
        for (std::size_t t = 0; t < s_.T; ++t) y[static_cast<Eigen::Index>(k * s_.T + t)] = s_.Y[(tau + k) * s_.T + t];
    const auto P = static_cast<Eigen::Index>(p());
    G.topLeftCorner(P, P).noalias() += sign * x * x.transpose();
    C.topRows(P).noalias() += sign * x * y.transpose();
    xs.head(P) += sign * x;
    ys += sign * y;
}

// Only the leading block for this lag count is cleared and rebuilt; entries beyond it may be
// stale, and extend overwrites them before they come into use.
void LagGram::reset(std::size_t lags, std::size_t lo, std::size_t hi) {
    lags_ = lags;
    lo_ = lo;
    hi_ = hi;
    const auto P = static_cast<Eigen::Index>(p());
    G.topLeftCorner(P, P).setZero();
    C.topRows(P).setZero();
    xs.head(P).setZero();
    ys.setZero();
    // An empty range leaves zero sums and must return before count() is used for sizes. move_to
    // sees lo_ > hi_ later and builds directly.
    if (lo > hi) return;
    // X (count x p) and Y (count x q) of the range, then their products
    const auto N = static_cast<Eigen::Index>(count());
    Eigen::MatrixXd X(N, P), Yr(N, static_cast<Eigen::Index>(s_.q()));
    Eigen::VectorXd x;
    for (std::size_t tau = lo; tau <= hi; ++tau) {
        lagged(tau, lags, x);
        X.row(static_cast<Eigen::Index>(tau - lo)) = x.transpose();
        for (std::size_t k = 0; k < s_.h; ++k)
            for (std::size_t t = 0; t < s_.T; ++t)
                Yr(static_cast<Eigen::Index>(tau - lo), static_cast<Eigen::Index>(k * s_.T + t)) = s_.Y[(tau + k) * s_.T + t];
    }
    G.topLeftCorner(P, P).noalias() = X.transpose() * X;
    C.topRows(P).noalias() = X.transpose() * Yr;
    xs.head(P) = X.colwise().sum().transpose();
    ys = Yr.colwise().sum().transpose();
}

// Overlapping ranges are updated row by row at their ends: going from [10, 50] to [12, 53] drops
// rows 10 and 11 and adds 51 to 53, five updates instead of a build over 42 rows. A range that
// does not overlap, or an empty current one, is built afresh. Rounding errors of the updates stay
// in the sums until the next reset.
void LagGram::move_to(std::size_t lo, std::size_t hi) {
    if (lo > hi_ || hi < lo_ || lo_ > hi_) {
        reset(lags_, lo, hi);
        return;
    }
    while (lo_ < lo) add_row(lo_++, -1.0);
    while (lo_ > lo) add_row(--lo_, 1.0);
    while (hi_ > hi) add_row(hi_--, -1.0);
    while (hi_ < hi) add_row(++hi_, 1.0);
}

// Grows the sums from L to L + 1 lags. It needs L of at least 1, a non-empty range, room for L + 1
// lags in the storage, and lo_ > L, since the new lag reads row lo_ - L - 1. ys stays as it is
// because the target times do not change.
void LagGram::extend() {
    const std::size_t L = lags_, m = s_.m, q = s_.q();
    const auto Lm = static_cast<Eigen::Index>(L * m), M = static_cast<Eigen::Index>(m);
    // the block row of the new lag: against lags 2..L+1 from lag L's block row over the range
    // shifted one row back (add row lo-1, drop row hi); against lag 1 directly
    Eigen::MatrixXd B(M, Lm + M);
    Eigen::VectorXd first, last;
    lagged(lo_ - 1, L, first);
    lagged(hi_, L, last);
    const auto Lrow = static_cast<Eigen::Index>((L - 1) * m);
    // Lag L + 1 at time tau is lag L at time tau - 1. For the range [10, 50] the wanted sum
    // therefore runs over times 9 to 49 of the old block row, which is the stored sum plus time 9
    // less time 50.
    B.rightCols(Lm) = G.block(Lrow, 0, M, Lm) + first.segment(Lrow, M) * first.transpose() -
                      last.segment(Lrow, M) * last.transpose();
    Eigen::VectorXd new_xs = xs.segment(Lrow, M) + first.segment(Lrow, M) - last.segment(Lrow, M);
    // products over the range as matrix products of the series' row blocks
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const auto count = static_cast<Eigen::Index>(hi_ + 1 - lo_);
    // Row i of both maps belongs to target time lo_ + i. With lo_ = 10 and L = 3, oldest starts at
    // series row 6 (lag 4) and newest at row 9 (lag 1).
    const Eigen::Map<const RowMajor> oldest(s_.F + (lo_ - L - 1) * m, count, M);
    const Eigen::Map<const RowMajor> newest(s_.F + (lo_ - 1) * m, count, M);
    const Eigen::MatrixXd lag1 = oldest.transpose() * newest;
    Eigen::MatrixXd cross(M, static_cast<Eigen::Index>(q));
    const auto T = static_cast<Eigen::Index>(s_.T);
    for (std::size_t k = 0; k < s_.h; ++k) {
        const Eigen::Map<const RowMajor> targets(s_.Y + (lo_ + k) * s_.T, count, T);
        cross.middleCols(static_cast<Eigen::Index>(k) * T, T).noalias() = oldest.transpose() * targets;
    }
    B.leftCols(M) = lag1;
    G.block(Lm, 0, M, Lm + M) = B;
    // The mirrored block keeps G symmetric; the next extend reads full block rows, and solve takes
    // the whole leading square.
    G.block(0, Lm, Lm + M, M) = B.transpose();
    xs.segment(Lm, M) = new_xs;
    C.block(Lm, 0, M, static_cast<Eigen::Index>(q)) = cross;
    // Raised last, since the sizes and offsets above are all taken from the old lag count.
    ++lags_;
}

// Solves for all outputs at once. The range must hold at least one row, as N is a divisor. work is
// the caller's scratch matrix, resized here and left holding the factor, so a scan can reuse its
// memory.
LagFit solve(const LagGram &g, long diag_of, Eigen::MatrixXd &work) {
    const auto P = static_cast<Eigen::Index>(g.p());
    const double N = static_cast<double>(g.count());
    LagFit fit;
    const Eigen::VectorXd mx = g.xs.head(P) / N;
    const Eigen::VectorXd my = g.ys / N;
    work.resize(P, P);
    work.noalias() = g.G.topLeftCorner(P, P) - N * mx * mx.transpose();
    const Eigen::MatrixXd rhs = g.C.topRows(P) - N * mx * my.transpose();
    // The largest centred sum of squares has to be read now, because the factorization below runs
    // in place and overwrites work.
    double scale = 0;
    for (Eigen::Index i = 0; i < P; ++i) scale = std::max(scale, work(i, i));
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(work);
    bool ok = llt.info() == Eigen::Success;
    if (ok) {
        double low = std::numeric_limits<double>::infinity();
        // A squared pivot is what remains of a variable's centred sum of squares once the
        // variables before it are accounted for. If scale is 400, the smallest must exceed 4e-10,
        // else the variables count as linearly dependent even though Cholesky succeeded.
        for (Eigen::Index i = 0; i < P; ++i) low = std::min(low, work(i, i) * work(i, i));
        ok = scale > 0 && low > 1e-12 * scale;
    }
    Eigen::VectorXd e, w;
    if (ok) {
        fit.beta = llt.solve(rhs);
        if (diag_of >= 0) {
            // e becomes column diag_of of the inverse centred products, and w that inverse times
            // the column sums; both feed the correction for the uncentred inverse below.
            e = Eigen::VectorXd::Unit(P, diag_of);
            e = llt.solve(e);
            w = llt.solve(g.xs.head(P));
        }
    } else {
        // singular products: the minimum-norm least-squares solution, as a least-squares solver gives
        fit.full_rank = false;
        // Computed again because the attempted Cholesky has overwritten work.
        Eigen::MatrixXd centred = g.G.topLeftCorner(P, P) - N * mx * mx.transpose();
        Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
        cod.setThreshold(1e-12);
        cod.compute(centred);
        fit.beta = cod.solve(rhs);
    }
    // Centring took the intercept out of the system; this value makes the fit pass through the
    // means of inputs and outputs.
    fit.intercept = my - fit.beta.transpose() * mx;
    if (diag_of >= 0) {
        if (!ok) {
            fit.inverse_diagonal = std::numeric_limits<double>::quiet_NaN();
        } else {
            // (Gc + s sᵀ/N)⁻¹ at (j, j) by Sherman-Morrison, s the column sums
            const double denom = N + g.xs.head(P).dot(w);
            // One variable with values 1, 2, 3 has N = 3, sum 6 and centred square sum 2, so e =
            // 0.5, w = 3 and denom = 3 + 18 = 21. The result 0.5 - 9 / 21 = 1 / 14 is the inverse
            // of 1 + 4 + 9.
            fit.inverse_diagonal = e[diag_of] - w[diag_of] * w[diag_of] / denom;
        }
    }
    return fit;
}

namespace {

// Each chunk adds into its own slice of part, so threads share no accumulator, and the slices are
// added in chunk order afterwards. 5000 rows make chunks of 2048, 2048 and 904. row_fn must add to
// the slice it is given, not assign; an empty range gives zeros.
template <class Row>
void over_rows(std::size_t lo, std::size_t hi, std::size_t work_per_row, Row &&row_fn, std::size_t width,
               std::vector<double> &total) {
    const std::size_t rows = hi >= lo ? hi + 1 - lo : 0;
    const std::size_t chunks = (rows + kChunk - 1) / kChunk;
    std::vector<double> part(chunks * width, 0.0);
    const unsigned threads = zentra::parallel::thread_count(rows * work_per_row, 1 << 20);
    zentra::parallel::parallel_for(chunks, threads, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            const std::size_t from = lo + c * kChunk, to = std::min(hi + 1, from + kChunk);
            for (std::size_t tau = from; tau < to; ++tau) row_fn(tau, part.data() + c * width);
        }
    });
    total.assign(width, 0.0);
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t k = 0; k < width; ++k) total[k] += part[c * width + k];
}

// Prediction of output o at target time tau.
double predicted(const LagSeries &s, std::size_t lags, const LagFit &fit, std::size_t tau, Eigen::Index o) {
    double v = fit.intercept[o];
    for (std::size_t l = 1; l <= lags; ++l) {
        const double *row = s.F + (tau - l) * s.m;
        const auto base = static_cast<Eigen::Index>((l - 1) * s.m);
        for (std::size_t f = 0; f < s.m; ++f) v += row[f] * fit.beta(base + static_cast<Eigen::Index>(f), o);
    }
    return v;
}

}  // namespace

// Predicts straight from the series without building windows, at a cost of lags * m per output and
// target time. lags must be the count the fit was solved for, as it sets which rows of beta are
// read.
Eigen::VectorXd residual_squares(const LagSeries &s, std::size_t lags, std::size_t lo, std::size_t hi,
                                 const LagFit &fit) {
    const std::size_t q = s.q();
    std::vector<double> total;
    over_rows(lo, hi, lags * s.m * q, [&](std::size_t tau, double *acc) {
        for (std::size_t k = 0; k < s.h; ++k)
            for (std::size_t t = 0; t < s.T; ++t) {
                const auto o = static_cast<Eigen::Index>(k * s.T + t);
                const double r = predicted(s, lags, fit, tau, o) - s.Y[(tau + k) * s.T + t];
                acc[o] += r * r;
            }
    }, q, total);
    return Eigen::Map<Eigen::VectorXd>(total.data(), static_cast<Eigen::Index>(q));
}

// The range must not be empty, since its row count is a divisor. Absolute sums of 30 and 50 for
// two outputs over 10 rows give (3 + 5) / 2 = 4.
double mean_absolute_error(const LagSeries &s, std::size_t lags, std::size_t lo, std::size_t hi, const LagFit &fit) {
    const std::size_t q = s.q();
    std::vector<double> total;
    over_rows(lo, hi, lags * s.m * q, [&](std::size_t tau, double *acc) {
        for (std::size_t k = 0; k < s.h; ++k)
            for (std::size_t t = 0; t < s.T; ++t) {
                const auto o = static_cast<Eigen::Index>(k * s.T + t);
                acc[o] += std::abs(predicted(s, lags, fit, tau, o) - s.Y[(tau + k) * s.T + t]);
            }
    }, q, total);
    double sum = 0;
    const double rows = static_cast<double>(hi + 1 - lo);
    for (double v : total) sum += v / rows;
    return sum / static_cast<double>(q);
}

}  // namespace zentra::series
