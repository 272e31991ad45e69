/*
 * Fits ARIMA models by conditional least squares, picks their orders by AICc and runs the chosen
 * model online, one value at a time. arima_select settles d, differences the series and lets
 * OrderSearch fit candidate (p, q) pairs; each fit takes start values from a long autoregression
 * and refines them by Levenberg-Marquardt on the residuals. ARIMAModel::fit keeps the winner and
 * folds the differencing into its autoregression, so that prediction works on the undifferenced
 * values. After that absorb moves the lag buffers, and the forecasts and psi weights are read from
 * the same state. AR coefficients carry a plus sign on the right-hand side of the model, so they
 * are negated before a root test, while MA coefficients are passed as they are.
 */
#include "zentra/engine/forecasting/arima.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/kpss.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::engine {

// ------------------------------------------------------------------ configuration

ARIMAConfig ARIMAConfig::arima(std::int64_t error_horizon_length, bool use_full_error_history, bool force_model,
                               std::int64_t min_training_data, std::int64_t p_min, std::int64_t p_max, std::int64_t d,
                               std::int64_t q_min, std::int64_t q_max) {
    ARIMAConfig c;
    c.error_horizon_length = error_horizon_length;
    c.use_full_error_history = use_full_error_history;
    c.force_model = force_model;
    c.min_training_data = min_training_data;
    c.p_min = p_min;
    c.p_max = p_max;
    c.d = d;
    c.q_min = q_min;
    c.q_max = q_max;
    return c;
}

ARIMAConfig ARIMAConfig::arma_model(std::int64_t min_training_data, std::int64_t p_min, std::int64_t p_max,
                                    std::int64_t q_min, std::int64_t q_max) {
    // An ARMA model is an ARIMA one with d fixed at 0, the full error history and no forced model.
    // The flag set below also keeps arima_select from running the KPSS test.
    ARIMAConfig c = arima(1, true, false, min_training_data, p_min, p_max, 0, q_min, q_max);
    c.arma = true;
    return c;
}

namespace {
// A negative maximum means "no limit given" and becomes kMaxOrder; larger values are cut to it.
int bounded_max(std::int64_t v) {
    return v < 0 ? ARIMAConfig::kMaxOrder : static_cast<int>(std::min<std::int64_t>(v, ARIMAConfig::kMaxOrder));
}
// The upper clamp is one above kMaxOrder on purpose: a minimum beyond the limit stays above every
// possible maximum, so the range is empty instead of being pulled back to kMaxOrder.
int bounded_min(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, 0, ARIMAConfig::kMaxOrder + 1));
}
}  // namespace

int ARIMAConfig::max_p() const { return bounded_max(p_max); }
int ARIMAConfig::max_q() const { return bounded_max(q_max); }
int ARIMAConfig::min_p() const { return bounded_min(p_min); }
int ARIMAConfig::min_q() const { return bounded_min(q_min); }

// An explicit positive minimum wins, cut to the 32-bit range. Otherwise the count grows with the
// largest orders: max_p = 2, max_q = 1 and d = 1 give 10 + 2 * 3 + 1 = 17. With automatic
// differencing the largest d that could be chosen is counted.
std::size_t ARIMAConfig::required_count() const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (min_training_data > 0) return static_cast<std::size_t>(std::min(min_training_data, kMax));
    const std::int64_t dd = automatic_d() ? kMaxAutoDifferences : std::min<std::int64_t>(d, kMax / 2);
    return static_cast<std::size_t>(10 + 2 * (max_p() + max_q()) + dd);
}

// At least three observations per coefficient (the mean counted as one), plus the d lost to
// differencing and five to spare: p = 2, d = 1, q = 1 needs 3 * 4 + 1 + 5 = 18.
bool ARIMAConfig::order_fits(std::size_t n, int p, int d, int q) {
    return n >= static_cast<std::size_t>(3 * (p + q + 1) + d + 5);
}

// write_fields and read_fields take the same field list from the configuration, so the two
// directions go through it alike.
void ARIMAConfig::write(StateWriter &w) const { write_fields(w, *this); }

ARIMAConfig ARIMAConfig::read(StateReader &r) {
    ARIMAConfig c;
    read_fields(r, c);
    return c;
}

// ------------------------------------------------------------------ polynomials

bool roots_outside(const std::vector<double> &c, double radius) {
    // Trailing zeros only lower the degree, so they are dropped first. If nothing is left, the
    // polynomial is the constant 1, which has no roots, and the test passes.
    std::size_t k = c.size();
    while (k > 0 && c[k - 1] == 0.0) --k;
    if (k == 0) return true;
    // Checked before the eigenvalue solver sees the matrix; a NaN or infinite coefficient counts
    // as not admissible.
    for (std::size_t i = 0; i < k; ++i)
        if (!std::isfinite(c[i])) return false;
    // The roots z of 1 + c_1 z + ... + c_k z^k are the reciprocals of the
    // eigenvalues of the companion matrix of x^k + c_1 x^(k-1) + ... + c_k.
    if (k == 1) return std::fabs(c[0]) * radius < 1.0;
    // Companion matrix: the negated coefficients in the first row, ones just below the diagonal.
    Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    for (std::size_t i = 0; i < k; ++i) companion(0, static_cast<Eigen::Index>(i)) = -c[i];
    for (std::size_t i = 1; i < k; ++i) companion(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i - 1)) = 1.0;
    Eigen::EigenSolver<Eigen::MatrixXd> solver(companion, false);
    // A solver that did not converge proves nothing about the roots, so the answer is the cautious
    // one.
    if (solver.info() != Eigen::Success) return false;
    // A root z is 1 / eigenvalue, so |z| > radius is the same as |eigenvalue| * radius < 1. For c
    // = {-0.5} the root is 2, and the test passes for radius 1. A root exactly on the circle
    // fails.
    for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i)
        if (std::abs(solver.eigenvalues()[i]) * radius >= 1.0) return false;
    return true;
}

// Shrinks the coefficients in place until the largest companion eigenvalue is 1 / 1.01, just
// inside the unit circle. For c = {-2} the eigenvalue is 2, r = 1 / 2.02 and the result is about
// -0.99. Coefficients that already pass are left alone, except that non-finite ones become 0
// first.
void scale_into_admissible(std::vector<double> &c) {
    for (double &v : c)
        if (!std::isfinite(v)) v = 0.0;
    if (roots_outside(c)) return;
    // k is at least 1 from here on: an all-zero polynomial has already passed the test above. So
    // c[0] exists and the matrix is not empty.
    std::size_t k = c.size();
    while (k > 0 && c[k - 1] == 0.0) --k;
    double largest;
    if (k == 1) {
        largest = std::fabs(c[0]);
    } else {
        Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
        for (std::size_t i = 0; i < k; ++i) companion(0, static_cast<Eigen::Index>(i)) = -c[i];
        for (std::size_t i = 1; i < k; ++i)
            companion(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i - 1)) = 1.0;
        Eigen::EigenSolver<Eigen::MatrixXd> solver(companion, false);
        largest = 0.0;
        for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i)
            largest = std::max(largest, std::abs(solver.eigenvalues()[i]));
        // With an infinite eigenvalue no scale factor can be formed; all zeros is the admissible
        // choice that remains.
        if (!std::isfinite(largest)) {
            std::fill(c.begin(), c.end(), 0.0);
            return;
        }
    }
    // Multiplying c_i by r^i multiplies every eigenvalue by r.
    const double r = 1.0 / (1.01 * largest);
    // f runs through r, r^2, r^3, ..., so the i-th coefficient gets the i-th power. With r = 0.5,
    // {4, 8} becomes {2, 2}.
    double f = 1.0;
    for (double &v : c) {
        f *= r;
        v *= f;
    }
}

// Turns the AR part of the differenced series into one on the original values, with p + d
// coefficients. For ar = {0.5} and d = 1: (1 - 0.5 B)(1 - B) = 1 - 1.5 B + 0.5 B^2, so a = {1.5,
// -0.5}.
std::vector<double> integrated_ar(const std::vector<double> &ar, int d) {
    // a(B) = 1 - sum a_i B^i = (1 - sum ar_i B^i)(1 - B)^d
    std::vector<double> poly(ar.size() + 1);
    poly[0] = 1.0;
    for (std::size_t i = 0; i < ar.size(); ++i) poly[i + 1] = -ar[i];
    for (int k = 0; k < d; ++k) {
        poly.push_back(0.0);
        // Multiplies by (1 - B) in place. It runs from the highest power down so that poly[i - 1]
        // still holds its value from before this pass.
        for (std::size_t i = poly.size() - 1; i > 0; --i) poly[i] -= poly[i - 1];
    }
    std::vector<double> a(poly.size() - 1);
    // Drops the leading 1 and flips the signs back to the plus convention of ar.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = -poly[i + 1];
    return a;
}

// Appends weights by psi_j = ma_j + sum_i ar_i psi_{j-i}, starting from psi_0 = 1. For ar = {0.5}
// and ma = {0.3} they are 1, 0.8, 0.4, 0.2. Weights already in psi are reused, so they must come
// from the same ar and ma; a count below the present size changes nothing.
void extend_psi_weights(const std::vector<double> &ar, const std::vector<double> &ma, std::vector<double> &psi,
                        std::size_t count) {
    if (psi.empty() && count > 0) psi.push_back(1.0);
    while (psi.size() < count) {
        const std::size_t j = psi.size();
        double v = j <= ma.size() ? ma[j - 1] : 0.0;
        // Only lags back to psi_0 exist, hence the cut at j.
        const std::size_t top = std::min(j, ar.size());
        for (std::size_t i = 1; i <= top; ++i) v += ar[i - 1] * psi[j - i];
        psi.push_back(v);
    }
}

// ------------------------------------------------------------------ conditional sum of squares

namespace {

// Parameter vector: [mean], ar_1..ar_p, ma_1..ma_q.
struct CssProblem {
    // Borrowed, not owned: the series must outlive the problem.
    const double *w;
    std::size_t m;
    int p;
    int q;
    bool mean;
    // The number of free coefficients; the variance is not among them.
    std::size_t k() const { return static_cast<std::size_t>(p + q + (mean ? 1 : 0)); }
};

// A view into a parameter vector: ar and ma point into beta and are valid only while it is neither
// resized nor freed. Without a mean term mean stays 0, so the residual formula needs no separate
// case.
struct Params {
    double mean = 0.0;
    const double *ar = nullptr;
    const double *ma = nullptr;
};

// This order of mean, AR and MA is relied on by start_values, css_fit_with, css_residuals and the
// column offsets of the normal equations.
Params unpack(const CssProblem &pr, const double *beta) {
    Params out;
    std::size_t off = 0;
    if (pr.mean) out.mean = beta[off++];
    out.ar = beta + off;
    out.ma = beta + off + static_cast<std::size_t>(pr.p);
    return out;
}

// Residuals e (size m, zero before p) and their sum of squares, for orders fixed at
// compile time (the loops over the lags unrolled, the same operations in the same order
// as the general form below).
template <int P, int Q>
double css_sse_fixed(const CssProblem &pr, const Params &par, double *e) {
    // Local copies let the compiler keep the coefficients in registers, since writes through e
    // could otherwise alias them. The array bounds are at least 1 because C++ has no zero-length
    // arrays.
    const double mean = par.mean;
    double ar[P > 0 ? P : 1], ma[Q > 0 ? Q : 1];
    for (int i = 0; i < P; ++i) ar[i] = par.ar[i];
    for (int j = 0; j < Q; ++j) ma[j] = par.ma[j];
    const double *w = pr.w;
    double sse = 0.0;
    // The first P values serve only as lags and give no residual.
    std::size_t t = static_cast<std::size_t>(P);
    // the first steps, where an error lag reaches before the series
    for (; t < pr.m && t < static_cast<std::size_t>(Q); ++t) {
        double v = w[t] - mean;
        for (int i = 1; i <= P; ++i) v -= ar[i - 1] * (w[t - static_cast<std::size_t>(i)] - mean);
        for (std::size_t j = 1; j <= static_cast<std::size_t>(Q) && j <= t; ++j) v -= ma[j - 1] * e[t - j];
        e[t] = v;
        sse += v * v;
        // Once the sum overflows or turns NaN it cannot recover. The infinite result makes the
        // optimizer reject these parameters; the rest of e keeps the zeros css_sse put there.
        if (!std::isfinite(sse)) return kInf;
    }
    // From here on t >= Q, so every error lag lies inside the series and needs no bounds check.
    for (; t < pr.m; ++t) {
        double v = w[t] - mean;
        for (int i = 1; i <= P; ++i) v -= ar[i - 1] * (w[t - static_cast<std::size_t>(i)] - mean);
        for (int j = 1; j <= Q; ++j) v -= ma[j - 1] * e[t - static_cast<std::size_t>(j)];
        e[t] = v;
        sse += v * v;
        if (!std::isfinite(sse)) return kInf;
    }
    return sse;
}

// J^T J (upper triangle, row-major k x k) and J^T e for orders fixed at compile time; the
// same operations in the same order as the general form.
template <int P, int Q, bool M>
void css_normal_fixed(const CssProblem &pr, const Params &par, const double *e, double *A, double *g) {
    // Each row holds the derivatives of e_t by the parameters. Because e_t contains -ma_j e_{t-j},
    // its derivative contains -ma_j times the row of t - j; hist keeps the last Q rows for that.
    // The rows go straight into the sums, so the full Jacobian is not stored.
    constexpr int K = P + Q + (M ? 1 : 0);
    constexpr int ar_off = M ? 1 : 0, ma_off = ar_off + P;
    const double mean = par.mean;
    double ar[P > 0 ? P : 1], ma[Q > 0 ? Q : 1];
    for (int i = 0; i < P; ++i) ar[i] = par.ar[i];
    for (int j = 0; j < Q; ++j) ma[j] = par.ma[j];
    double sum_ar = 0.0;
    for (int i = 0; i < P; ++i) sum_ar += ar[i];
    // hist[j - 1]: the derivative row of t - j (zeros before p)
    double hist[Q > 0 ? Q : 1][K > 0 ? K : 1] = {};
    double acc[K > 0 ? K : 1][K > 0 ? K : 1] = {}, grad[K > 0 ? K : 1] = {};
    double row[K > 0 ? K : 1];
    const double *w = pr.w;
    for (std::size_t t = static_cast<std::size_t>(P); t < pr.m; ++t) {
        // The mean enters e_t as -mean + sum_i ar_i mean, so its direct derivative is -1 + sum_ar:
        // -0.5 for ar = {0.5}. The part that comes through earlier errors is added below.
        if constexpr (M) row[0] = -1.0 + sum_ar;
        for (int i = 1; i <= P; ++i) row[ar_off + i - 1] = -(w[t - static_cast<std::size_t>(i)] - mean);
        for (int j = 1; j <= Q; ++j)
            row[ma_off + j - 1] = t >= static_cast<std::size_t>(j) ? -e[t - static_cast<std::size_t>(j)] : 0.0;
        // Has to follow the filling of the whole row, since it adds the recursive part to every
        // column.
        for (int j = 1; j <= Q; ++j) {
            const double th = ma[j - 1];
            if (th == 0.0) continue;
            for (int c = 0; c < K; ++c) row[c] -= th * hist[j - 1][c];
        }
        const double et = e[t];
        for (int a = 0; a < K; ++a) {
            const double ra = row[a];
            grad[a] += ra * et;
            for (int b = a; b < K; ++b) acc[a][b] += ra * row[b];
        }
        if constexpr (Q > 0) {
            // Shifts from the oldest slot, so that no row is overwritten before it has been moved.
            for (int j = Q - 1; j > 0; --j)
                for (int c = 0; c < K; ++c) hist[j][c] = hist[j - 1][c];
            for (int c = 0; c < K; ++c) hist[0][c] = row[c];
        }
    }
    // The lower triangle is written as zeros; css_normal_equations mirrors the upper one.
    for (int a = 0; a < K; ++a) {
        g[a] = grad[a];
        for (int b = 0; b < K; ++b) A[a * K + b] = b >= a ? acc[a][b] : 0.0;
    }
}

// Orders 0 to kMaxOrder, both included.
constexpr int kFixedOrders = ARIMAConfig::kMaxOrder + 1;
using SseFn = double (*)(const CssProblem &, const Params &, double *);
using NormalFn = void (*)(const CssProblem &, const Params &, const double *, double *, double *);

template <std::size_t... I>
constexpr std::array<SseFn, sizeof...(I)> sse_table(std::index_sequence<I...>) {
    return {&css_sse_fixed<static_cast<int>(I / kFixedOrders), static_cast<int>(I % kFixedOrders)>...};
}
// As above with the mean flag as the lowest digit: the index is (p * kFixedOrders + q) * 2 + mean.
// If kFixedOrders were 6, then p = 2, q = 1 with a mean would be 27, which decodes as 27 / 12 = 2,
// 13 % 6 = 1 and 27 % 2 = 1.
template <std::size_t... I>
constexpr std::array<NormalFn, sizeof...(I)> normal_table(std::index_sequence<I...>) {
    return {&css_normal_fixed<static_cast<int>(I / (2 * kFixedOrders)), static_cast<int>(I / 2 % kFixedOrders),
                              I % 2 == 1>...};
}
// Both tables instantiate a function for every entry, so compile time and code size grow with the
// square of kMaxOrder.
constexpr auto kSseFixed = sse_table(std::make_index_sequence<kFixedOrders * kFixedOrders>{});
constexpr auto kNormalFixed = normal_table(std::make_index_sequence<kFixedOrders * kFixedOrders * 2>{});

// Guards the table lookups; css_fit accepts any orders, and larger ones take the general loops.
bool fixed_order(const CssProblem &pr) { return pr.p < kFixedOrders && pr.q < kFixedOrders; }

// Residuals e (size m, zero before p) and their sum of squares.
double css_sse(const CssProblem &pr, const double *beta, std::vector<double> &e) {
    const Params par = unpack(pr, beta);
    const std::size_t p = static_cast<std::size_t>(pr.p), q = static_cast<std::size_t>(pr.q);
    // Clears the whole vector, whatever its earlier size: the entries before p must be 0, as later
    // residuals may read them as error lags.
    e.assign(pr.m, 0.0);
    if (fixed_order(pr)) return kSseFixed[static_cast<std::size_t>(pr.p * kFixedOrders + pr.q)](pr, par, e.data());
    double sse = 0.0;
    for (std::size_t t = p; t < pr.m; ++t) {
        double v = pr.w[t] - par.mean;
        for (std::size_t i = 1; i <= p; ++i) v -= par.ar[i - 1] * (pr.w[t - i] - par.mean);
        for (std::size_t j = 1; j <= q && j <= t; ++j) v -= par.ma[j - 1] * e[t - j];
        e[t] = v;
        sse += v * v;
        if (!std::isfinite(sse)) return kInf;
    }
    return sse;
}

// J^T J and J^T e of the residual vector at beta (e from css_sse at beta).
void css_normal_equations(const CssProblem &pr, const double *beta, const std::vector<double> &e, Eigen::MatrixXd &A,
                          Eigen::VectorXd &g) {
    // e must be the complete residual vector for this same beta; the derivative rows read it as
    // their error lags.
    const Params par = unpack(pr, beta);
    const std::size_t p = static_cast<std::size_t>(pr.p), q = static_cast<std::size_t>(pr.q);
    const std::size_t k = pr.k();
    const std::size_t ar_off = pr.mean ? 1 : 0, ma_off = ar_off + p;
    A.setZero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    g.setZero(static_cast<Eigen::Index>(k));
    if (fixed_order(pr)) {
        // Sized for the largest table orders, but filled with the actual k as row length, hence a
        // * k + b below.
        double upper[(2 * kFixedOrders + 1) * (2 * kFixedOrders + 1)], grad[2 * kFixedOrders + 1];
        kNormalFixed[static_cast<std::size_t>((pr.p * kFixedOrders + pr.q) * 2 + (pr.mean ? 1 : 0))](pr, par, e.data(),
                                                                                                   upper, grad);
        for (std::size_t a = 0; a < k; ++a) {
            g[static_cast<Eigen::Index>(a)] = grad[a];
            for (std::size_t b = a; b < k; ++b)
                A(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
                    A(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) = upper[a * k + b];
        }
        return;
    }
    double sum_ar = 0.0;
    // General form for orders outside the tables; the derivation is that of css_normal_fixed.
    for (std::size_t i = 0; i < p; ++i) sum_ar += par.ar[i];
    // Ring of the last q derivative rows (rows of zeros before p).
    std::vector<double> ring(std::max<std::size_t>(q, 1) * k, 0.0);
    std::vector<double> row(k);
    std::size_t head = 0;  // slot of D_{t-1}
    for (std::size_t t = p; t < pr.m; ++t) {
        if (pr.mean) row[0] = -1.0 + sum_ar;
        for (std::size_t i = 1; i <= p; ++i) row[ar_off + i - 1] = -(pr.w[t - i] - par.mean);
        for (std::size_t j = 1; j <= q; ++j) row[ma_off + j - 1] = t >= j ? -e[t - j] : 0.0;
        for (std::size_t j = 1; j <= q; ++j) {
            const double th = par.ma[j - 1];
            if (th == 0.0) continue;
            // The row of t - j lies j - 1 slots behind head. Adding q first keeps the unsigned
            // subtraction from wrapping: q = 3, head = 0, j = 3 gives (0 + 3 - 2) % 3 = 1.
            const double *prev = ring.data() + ((head + q - (j - 1)) % q) * k;
            for (std::size_t c = 0; c < k; ++c) row[c] -= th * prev[c];
        }
        const double et = e[t];
        for (std::size_t a = 0; a < k; ++a) {
            const double ra = row[a];
            g[static_cast<Eigen::Index>(a)] += ra * et;
            for (std::size_t b = a; b < k; ++b) A(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += ra * row[b];
        }
        // Without MA terms there is nothing to remember, and % q would divide by zero.
        if (q > 0) {
            head = (head + 1) % q;
            std::copy(row.begin(), row.end(), ring.begin() + static_cast<std::ptrdiff_t>(head * k));
        }
    }
    // Only the upper triangle was summed; the solver and its diagonal shift work on the full
    // symmetric matrix.
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < a; ++b)
            A(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
                A(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a));
}

// Least squares of target rows on a design; column-pivoting QR copes with a
// rank-deficient design (a constant series) by zeroing the free coefficients.
Eigen::VectorXd least_squares(const Eigen::MatrixXd &X, const Eigen::VectorXd &y) {
    return X.colPivHouseholderQr().solve(y);
}

// Regression of w_t on [1], w_{t-1..p} and z_{t-1..q} over t = from..m-1.
bool lagged_regression(const double *w, std::size_t m, int p, const double *z, int q, bool intercept,
                       std::size_t from, Eigen::VectorXd &coef) {
    // Needs more rows than columns, or it returns false and leaves coef alone. from must be at
    // least p and q, or the lags would reach before the series; z may be null when q is 0. The
    // coefficients come back as [intercept], AR, MA.
    const std::size_t cols = static_cast<std::size_t>(p + q + (intercept ? 1 : 0));
    if (from >= m || m - from <= cols) return false;
    const std::size_t rows = m - from;
    Eigen::MatrixXd X(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    Eigen::VectorXd y(static_cast<Eigen::Index>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t t = from + r;
        Eigen::Index c = 0;
        if (intercept) X(static_cast<Eigen::Index>(r), c++) = 1.0;
        for (int i = 1; i <= p; ++i) X(static_cast<Eigen::Index>(r), c++) = w[t - static_cast<std::size_t>(i)];
        for (int j = 1; j <= q; ++j) X(static_cast<Eigen::Index>(r), c++) = z[t - static_cast<std::size_t>(j)];
        y[static_cast<Eigen::Index>(r)] = w[t];
    }
    coef = least_squares(X, y);
    return coef.allFinite();
}

double mean_of(const double *w, std::size_t m) {
    if (m == 0) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += w[i];
    return s / static_cast<double>(m);
}

// Mean from an intercept c of the regression form: c = mean (1 - sum ar).
double mean_from_intercept(double c, const double *ar, int p, const double *w, std::size_t m) {
    // For c = 1 and ar = {0.5} the mean is 1 / 0.5 = 2. When the AR coefficients sum to almost 1
    // the intercept no longer fixes a mean, so the sample mean is used.
    double s = 1.0;
    for (int i = 0; i < p; ++i) s -= ar[i];
    if (std::fabs(s) > 1e-10) return c / s;
    return mean_of(w, m);
}

// Yule-Walker autoregression of order L (Levinson-Durbin on the sample
// autocovariances): coefficients of the deviations from the mean.
bool yule_walker(const double *w, std::size_t m, int L, double mean, std::vector<double> &phi) {
    // Divides every lag by m, not by the number of its products: this keeps the autocovariances
    // positive semidefinite, and the recursion relies on that to hold |kappa| at or below 1.
    std::vector<double> gamma(static_cast<std::size_t>(L) + 1, 0.0);
    for (std::size_t k = 0; k <= static_cast<std::size_t>(L); ++k) {
        double s = 0.0;
        for (std::size_t t = k; t < m; ++t) s += (w[t] - mean) * (w[t - k] - mean);
        gamma[k] = s / static_cast<double>(m);
    }
    // Fails for a constant series; written as a negation so that NaN fails too.
    if (!(gamma[0] > 0.0)) return false;
    phi.assign(static_cast<std::size_t>(L), 0.0);
    std::vector<double> prev(static_cast<std::size_t>(L), 0.0);
    double v = gamma[0];
    // Step k extends the solution of order k - 1. With gamma = {1, 0.5, 0.4}: kappa = 0.5 and v =
    // 0.75, then kappa = (0.4 - 0.25) / 0.75 = 0.2, so phi = {0.4, 0.2} and v = 0.72.
    for (int k = 1; k <= L; ++k) {
        double acc = gamma[static_cast<std::size_t>(k)];
        for (int j = 1; j < k; ++j) acc -= prev[static_cast<std::size_t>(j - 1)] * gamma[static_cast<std::size_t>(k - j)];
        const double kappa = acc / v;
        if (!std::isfinite(kappa)) return false;
        phi[static_cast<std::size_t>(k - 1)] = kappa;
        // Reads from prev, because phi is being overwritten and the update needs the old
        // coefficients from both ends.
        for (int j = 1; j < k; ++j)
            phi[static_cast<std::size_t>(j - 1)] = prev[static_cast<std::size_t>(j - 1)] - kappa * prev[static_cast<std::size_t>(k - j - 1)];
        v *= 1.0 - kappa * kappa;
        // v is the remaining prediction variance and the next divisor; at 0 the series is already
        // predicted exactly and the recursion cannot go on.
        if (!(v > 0.0)) return false;
        prev = phi;
    }
    return true;
}

// The residuals of the long autoregression of the start values, by order and level: the
// same for every candidate of an order search (computed once, before the candidates run).
struct LongAR {
    // ok = false records that the autoregression failed, so the candidates that share the entry
    // fall back at once instead of trying it again. resid is zero before L.
    int L = 0;
    bool mean = false;
    bool ok = false;
    std::vector<double> resid;
};
// find returns a pointer into entries, so it is valid only until the next entry is added.
struct StartCache {
    std::vector<LongAR> entries;
    const LongAR *find(int L, bool mean) const {
        for (const LongAR &e : entries)
            if (e.L == L && e.mean == mean) return &e;
        return nullptr;
    }
};

// The order of the long autoregression of a problem (0 when the series is too short).
int long_ar_order(const CssProblem &pr) {
    // About 10 log10(m) lags, at least p + q + 1 and at most a third of m - 1. For m = 100 that is
    // 20; for m = 30 it would be 15, cut to 29 / 3 = 9. If the cut leaves fewer lags than the
    // problem needs, the result is 0.
    const std::size_t m = pr.m;
    const int need = pr.p + pr.q + 1;
    int L = static_cast<int>(std::ceil(10.0 * std::log10(std::max<double>(static_cast<double>(m), 10.0))));
    L = std::max(L, need);
    L = std::min<int>(L, static_cast<int>((m > 1 ? m - 1 : 0) / 3));
    return L < std::max(need, 1) ? 0 : L;
}

// Depends on the series, L and the mean flag but not on p and q, which is what lets candidates
// share the result.
LongAR long_ar(const CssProblem &pr, int L) {
    LongAR out;
    out.L = L;
    out.mean = pr.mean;
    const std::size_t m = pr.m;
    // Without a mean term the series is taken around 0, as the model takes it.
    const double level = pr.mean ? mean_of(pr.w, m) : 0.0;
    std::vector<double> phi;
    if (!yule_walker(pr.w, m, L, level, phi)) return out;
    out.resid.assign(m, 0.0);
    for (std::size_t t = static_cast<std::size_t>(L); t < m; ++t) {
        double v = pr.w[t] - level;
        for (int i = 1; i <= L; ++i) v -= phi[static_cast<std::size_t>(i - 1)] * (pr.w[t - static_cast<std::size_t>(i)] - level);
        out.resid[t] = v;
    }
    out.ok = true;
    return out;
}

// Two-stage start values: a long autoregression gives residuals that stand in for
// the errors, then w_t is regressed on its lags and the lagged residuals.
std::vector<double> start_values(const CssProblem &pr, const StartCache *cache) {
    // Every early return gives the same fallback: white noise around the sample mean, with all
    // coefficients 0.
    const std::size_t k = pr.k();
    std::vector<double> beta(k, 0.0);
    const std::size_t ar_off = pr.mean ? 1 : 0, ma_off = ar_off + static_cast<std::size_t>(pr.p);
    const std::size_t m = pr.m;
    const double centre = mean_of(pr.w, m);
    if (pr.mean) beta[0] = centre;
    const int L = long_ar_order(pr);
    if (L == 0) return beta;
    const LongAR *stage = cache ? cache->find(L, pr.mean) : nullptr;
    // Declared outside the branch because stage may point to it until the end of the function.
    LongAR own;
    if (!stage) {
        own = long_ar(pr, L);
        stage = &own;
    }
    if (!stage->ok) return beta;
    Eigen::VectorXd coef;
    const std::size_t from = static_cast<std::size_t>(L + std::max(pr.p, pr.q));
    if (!lagged_regression(pr.w, m, pr.p, stage->resid.data(), pr.q, pr.mean, from, coef)) return beta;
    Eigen::Index c = 0;
    double intercept = pr.mean ? coef[c++] : 0.0;
    std::vector<double> ar(static_cast<std::size_t>(pr.p)), ma(static_cast<std::size_t>(pr.q));
    for (auto &v : ar) v = coef[c++];
    for (auto &v : ma) v = coef[c++];
    // An MA part with roots inside the circle would make the residual recursion grow without bound
    // from the very first evaluation.
    scale_into_admissible(ma);
    std::vector<double> neg_ar(ar.size());
    // The root test takes 1 + c_1 z + ..., while the AR polynomial is 1 - ar_1 z - ..., hence the
    // change of sign here and back again below.
    for (std::size_t i = 0; i < ar.size(); ++i) neg_ar[i] = -ar[i];
    if (!roots_outside(neg_ar)) {
        scale_into_admissible(neg_ar);
        for (std::size_t i = 0; i < ar.size(); ++i) ar[i] = -neg_ar[i];
    }
    // Comes after the scaling, so the mean is derived from the AR coefficients that are really
    // used.
    if (pr.mean) beta[0] = mean_from_intercept(intercept, ar.data(), pr.p, pr.w, m);
    std::copy(ar.begin(), ar.end(), beta.begin() + static_cast<std::ptrdiff_t>(ar_off));
    std::copy(ma.begin(), ma.end(), beta.begin() + static_cast<std::ptrdiff_t>(ma_off));
    return beta;
}

// Levenberg-Marquardt on the residual vector, with Marquardt's diagonal scaling.
bool levenberg_marquardt(const CssProblem &pr, std::vector<double> &beta, std::size_t &iterations) {
    // Each round solves (A + lambda diag) delta = -g and takes the step only if the sum of squares
    // does not rise, so beta is at every moment the best point reached. It returns true when a
    // stopping rule holds, false when 200 rounds were not enough or no finite start was found.
    const std::size_t k = pr.k();
    std::vector<double> e, e_new;
    double sse = css_sse(pr, beta.data(), e);
    if (!std::isfinite(sse)) {
        // Start from white noise around the mean instead.
        std::fill(beta.begin(), beta.end(), 0.0);
        if (pr.mean) beta[0] = mean_of(pr.w, pr.m);
        sse = css_sse(pr, beta.data(), e);
        if (!std::isfinite(sse)) return false;
    }
    Eigen::MatrixXd A;
    Eigen::VectorXd g;
    double lambda = 1e-3;
    std::vector<double> trial(k);
    constexpr int kMaxIterations = 200;
    for (int it = 0; it < kMaxIterations; ++it) {
        iterations = static_cast<std::size_t>(it + 1);
        // A perfect fit cannot improve, and the divisions by sse below would fail.
        if (sse == 0.0) return true;
        css_normal_equations(pr, beta.data(), e, A, g);
        // Scaled gradient: the cosine between the residuals and each Jacobian column.
        double gmax = 0.0;
        for (std::size_t a = 0; a < k; ++a) {
            const double aa = A(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(a));
            if (aa > 0.0) gmax = std::max(gmax, std::fabs(g[static_cast<Eigen::Index>(a)]) / std::sqrt(aa * sse));
        }
        // All columns are practically orthogonal to the residuals: a stationary point, whatever
        // the scale of the data.
        if (gmax < 1e-10) return true;
        Eigen::VectorXd diag = A.diagonal();
        // A parameter without influence has a zero column; the small floor lets lambda still make
        // the matrix solvable.
        for (Eigen::Index a = 0; a < diag.size(); ++a)
            if (!(diag[a] > 0.0)) diag[a] = 1e-12;
        bool accepted = false;
        double new_sse = sse;
        Eigen::VectorXd delta;
        // A larger lambda gives a shorter step, closer to the scaled downhill direction. Every
        // rejected or non-finite step raises it tenfold.
        while (lambda < 1e16) {
            Eigen::MatrixXd M = A;
            M.diagonal() += lambda * diag;
            delta = M.ldlt().solve(-g);
            if (delta.allFinite()) {
                for (std::size_t a = 0; a < k; ++a) trial[a] = beta[a] + delta[static_cast<Eigen::Index>(a)];
                new_sse = css_sse(pr, trial.data(), e_new);
                if (std::isfinite(new_sse) && new_sse <= sse) {
                    accepted = true;
                    break;
                }
            }
            lambda *= 10.0;
        }
        // Not even a tiny step helps: rounding has been reached. That counts as convergence only
        // if the gradient is small as well.
        if (!accepted) return gmax < 1e-6;
        const double decrease = (sse - new_sse) / sse;
        double step = 0.0, size = 0.0;
        for (std::size_t a = 0; a < k; ++a) {
            step += delta[static_cast<Eigen::Index>(a)] * delta[static_cast<Eigen::Index>(a)];
            size += beta[a] * beta[a];
        }
        beta = trial;
        // e has to stay the residual vector of beta, since the next round builds its derivatives
        // from it.
        std::swap(e, e_new);
        sse = new_sse;
        // Moves towards the plain Gauss-Newton step after a success. The floor keeps lambda
        // positive, so that multiplying by 10 can raise it again.
        lambda = std::max(lambda * 0.1, 1e-12);
        // Stops when the sum of squares hardly falls or the step is tiny next to the parameters;
        // the 1.0 keeps this test usable when they are near zero.
        if (decrease < 1e-13 || std::sqrt(step) < 1e-10 * (1.0 + std::sqrt(size))) return true;
    }
    return false;
}

}  // namespace

// Stationary and invertible: both polynomials have their roots outside the circle.
// OrderSearch::best considers no other fits.
bool ARIMAFit::admissible() const {
    if (!converged || !std::isfinite(sigma2) || !std::isfinite(mean)) return false;
    std::vector<double> neg_ar(ar.size());
    for (std::size_t i = 0; i < ar.size(); ++i) neg_ar[i] = -ar[i];
    return roots_outside(neg_ar) && roots_outside(ma);
}

namespace {
// Declared ahead because the two functions call each other: css_fit forwards here, and this one
// calls css_fit for the nested autoregression.
ARIMAFit css_fit_with(const std::vector<double> &w, int p, int q, bool with_mean, const StartCache *cache);
}  // namespace

ARIMAFit css_fit(const std::vector<double> &w, int p, int q, bool with_mean) {
    return css_fit_with(w, p, q, with_mean, nullptr);
}

namespace {

ARIMAFit css_fit_with(const std::vector<double> &w, int p, int q, bool with_mean, const StartCache *cache) {
    ARIMAFit fit;
    fit.p = p;
    fit.q = q;
    fit.has_mean = with_mean;
    fit.ar.assign(static_cast<std::size_t>(p), 0.0);
    fit.ma.assign(static_cast<std::size_t>(q), 0.0);
    const std::size_t m = w.size();
    const CssProblem pr{w.data(), m, p, q, with_mean};
    const std::size_t k = pr.k();
    // There are m - p residuals and they must outnumber the k coefficients. The early return
    // leaves converged as ARIMAFit sets it and all coefficients 0.
    if (m <= static_cast<std::size_t>(p) + k) return fit;  // not enough residuals
    std::vector<double> beta(k, 0.0);
    if (q == 0) {
        // Exact: the regression of w_t on an intercept and its p lags.
        if (p == 0) {
            if (with_mean) beta[0] = mean_of(w.data(), m);
            fit.converged = true;
        } else {
            Eigen::VectorXd coef;
            fit.converged = lagged_regression(w.data(), m, p, nullptr, 0, with_mean, static_cast<std::size_t>(p), coef);
            if (fit.converged) {
                Eigen::Index c = 0;
                const double intercept = with_mean ? coef[c++] : 0.0;
                for (int i = 0; i < p; ++i) fit.ar[static_cast<std::size_t>(i)] = coef[c++];
                if (with_mean) beta[0] = mean_from_intercept(intercept, fit.ar.data(), p, w.data(), m);
                std::copy(fit.ar.begin(), fit.ar.end(), beta.begin() + (with_mean ? 1 : 0));
            }
        }
        fit.iterations = 1;
    } else {
        beta = start_values(pr, cache);
        fit.converged = levenberg_marquardt(pr, beta, fit.iterations);
        // The model nests the pure autoregression of order p, whose least-squares
        // fit is exact: a solution worse than it is a local minimum, so start again
        // from that autoregression.
        const ARIMAFit nested = css_fit(w, p, 0, with_mean);
        if (nested.converged) {
            std::vector<double> e;
            const double sse = fit.converged ? css_sse(pr, beta.data(), e) : kInf;
            // Multiplies sigma2 by its divisor to get the sum of squares back.
            const double nested_sse = nested.sigma2 * static_cast<double>(m - static_cast<std::size_t>(p));
            // Negated so that a NaN also leads to the second start; the small tolerance ignores
            // mere rounding differences.
            if (!(sse <= nested_sse * (1.0 + 1e-9))) {
                // The MA entries stay 0, where the model equals the autoregression. As accepted
                // steps do not raise the sum of squares, the second run cannot end above that fit.
                std::vector<double> again(k, 0.0);
                std::size_t off = 0;
                if (with_mean) again[off++] = nested.mean;
                for (int i = 0; i < p; ++i) again[off++] = nested.ar[static_cast<std::size_t>(i)];
                std::size_t iterations = 0;
                const bool ok = levenberg_marquardt(pr, again, iterations);
                fit.iterations += iterations;
                // Compared with the first result, which is infinite when that run failed; the
                // second one replaces it only if strictly better.
                if (ok && css_sse(pr, again.data(), e) < sse) {
                    beta = std::move(again);
                    fit.converged = true;
                }
            }
        }
    }
    std::size_t off = 0;
    if (with_mean) fit.mean = beta[off++];
    for (int i = 0; i < p; ++i) fit.ar[static_cast<std::size_t>(i)] = beta[off++];
    for (int j = 0; j < q; ++j) fit.ma[static_cast<std::size_t>(j)] = beta[off++];
    std::vector<double> e;
    // Evaluated at the final parameters, also for a fit that did not converge. The divisor is the
    // number of residuals, not the degrees of freedom.
    const double sse = css_sse(pr, beta.data(), e);
    fit.sigma2 = sse / static_cast<double>(m - static_cast<std::size_t>(p));
    return fit;
}

}  // namespace

std::vector<double> css_residuals(const std::vector<double> &w, const ARIMAFit &fit) {
    // Packs the coefficients in the order unpack expects; the result is as long as w and is zero
    // before p.
    const CssProblem pr{w.data(), w.size(), fit.p, fit.q, fit.has_mean};
    std::vector<double> beta;
    if (fit.has_mean) beta.push_back(fit.mean);
    beta.insert(beta.end(), fit.ar.begin(), fit.ar.end());
    beta.insert(beta.end(), fit.ma.begin(), fit.ma.end());
    std::vector<double> e;
    if (w.size() > static_cast<std::size_t>(fit.p)) css_sse(pr, beta.data(), e);
    else e.assign(w.size(), 0.0);
    return e;
}

// ------------------------------------------------------------------ order search

namespace {

struct Candidate {
    int p;
    int q;
};

// Collects fits over the order ranges and ranks them by AICc. It refers to w without copying it,
// so the series must outlive the search. A mean is fitted only for d = 0.
class OrderSearch {
public:
    OrderSearch(const std::vector<double> &w, int d, std::size_t n, const ARIMAConfig &c)
        : w_(w), d_(d), n_(n), mean_(d == 0), pmin_(c.min_p()), pmax_(c.max_p()), qmin_(c.min_q()), qmax_(c.max_q()) {
        // Every candidate's AICc is taken over the same residuals: from the largest p on.
        t0_ = static_cast<std::size_t>(std::max(pmax_, 0));
    }

    // k counts the coefficients and the variance. The last test keeps the AICc divisor n - k - 1
    // positive: p = q = 1 with a mean has k = 4 and needs at least 6 residuals.
    bool eligible(int p, int q) const {
        if (p < pmin_ || p > pmax_ || q < qmin_ || q > qmax_) return false;
        if (!ARIMAConfig::order_fits(n_, p, d_, q)) return false;
        const std::size_t k = static_cast<std::size_t>(p + q + (mean_ ? 1 : 0) + 1);
        return w_.size() > t0_ && w_.size() - t0_ > k + 1;
    }
    bool tried(int p, int q) const {
        for (const auto &f : fits_)
            if (f.p == p && f.q == q) return true;
        return false;
    }
    std::size_t fit_count() const { return fits_.size(); }

    // Fits the candidates not tried yet (in parallel when the series is long).
    void fit(std::vector<Candidate> batch) {
        // Also drops repeats within the batch, which stepwise can produce: with pmax = 1, qmax = 0
        // and minima of 0 its start list holds (1, 0) twice.
        std::vector<Candidate> todo;
        for (const auto &c : batch)
            if (eligible(c.p, c.q) && !tried(c.p, c.q) &&
                std::none_of(todo.begin(), todo.end(), [&](const Candidate &o) { return o.p == c.p && o.q == c.q; }))
                todo.push_back(c);
        // the long autoregressions of the start values, shared by the candidates
        for (const auto &c : todo) {
            if (c.q == 0) continue;
            const CssProblem pr{w_.data(), w_.size(), c.p, c.q, mean_};
            const int L = long_ar_order(pr);
            // The cache must be complete before the parallel part starts: the workers read it
            // without a lock, and adding entries would move the others.
            if (L > 0 && !start_.find(L, mean_)) start_.entries.push_back(long_ar(pr, L));
        }
        std::vector<ARIMAFit> out(todo.size());
        // Counts points times candidates: 2000 values and 10 candidates are enough to leave the
        // single thread.
        const unsigned threads = w_.size() * todo.size() >= 20000 ? parallel::thread_count(todo.size(), 1, 8) : 1;
        // Each worker writes only its own slots of out. The fits are appended afterwards in
        // candidate order, so ties in best() do not depend on the threads.
        parallel::parallel_for(todo.size(), threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) out[i] = score(todo[i].p, todo[i].q);
        });
        for (auto &f : out) fits_.push_back(std::move(f));
    }

    // The admissible fit with the lowest AICc (the first tried among equals).
    const ARIMAFit *best() const {
        // The pointer leads into fits_ and must be fetched again after each call of fit(). A
        // perfect fit has an AICc of minus infinity and wins.
        const ARIMAFit *b = nullptr;
        for (const auto &f : fits_)
            if (f.admissible() && (!b || f.aicc < b->aicc)) b = &f;
        return b;
    }

    void full_grid() {
        std::vector<Candidate> all;
        for (int p = pmin_; p <= pmax_; ++p)
            for (int q = qmin_; q <= qmax_; ++q) all.push_back({p, q});
        fit(all);
    }

    // Climbs from a few simple starts to the best neighbour, one step in p and q at a time, within
    // a budget of kMaxStepwiseFits. The ranges must not be empty; arima_select sends those to
    // full_grid, whose loops then do nothing.
    void stepwise() {
        // Starts at order 2 where the range allows it: 0 to 5 gives 2, 3 to 5 gives 3, 0 to 1
        // gives 1.
        const int sp = std::clamp(std::min(2, pmax_), pmin_, pmax_);
        const int sq = std::clamp(std::min(2, qmax_), qmin_, qmax_);
        fit({{sp, sq}, {pmin_, qmin_}, {pmin_ + 1, qmin_}, {pmin_, qmin_ + 1}});
        const ARIMAFit *b = best();
        while (b && fit_count() < ARIMAConfig::kMaxStepwiseFits) {
            // Copied out because fit() below can reallocate fits_ and leave b dangling.
            const int p = b->p, q = b->q;
            const double score = b->aicc;
            std::vector<Candidate> moves;
            for (int dp = -1; dp <= 1; ++dp)
                for (int dq = -1; dq <= 1; ++dq)
                    if ((dp || dq) && eligible(p + dp, q + dq) && !tried(p + dp, q + dq)) moves.push_back({p + dp, q + dq});
            if (moves.empty()) break;
            // The four starting fits count towards the budget too. When too few places are left,
            // the moves with the smaller p are kept.
            const std::size_t room = ARIMAConfig::kMaxStepwiseFits - fit_count();
            if (moves.size() > room) moves.resize(room);
            fit(moves);
            b = best();
            // b is not null here, since an admissible fit existed before and fits are never
            // removed. No gain among the neighbours ends the climb.
            if (!(b->aicc < score)) break;
        }
        if (best()) return;
        // Nothing admissible near the start: the remaining candidates, simplest first.
        std::vector<Candidate> rest;
        // Goes through the orders by their sum p + q, and by p within each sum.
        for (int s = pmin_ + qmin_; s <= pmax_ + qmax_; ++s)
            for (int p = pmin_; p <= pmax_; ++p) {
                const int q = s - p;
                if (q >= qmin_ && q <= qmax_ && eligible(p, q) && !tried(p, q)) rest.push_back({p, q});
            }
        // One at a time, so that the search ends with the first admissible fit.
        for (const auto &c : rest) {
            if (fit_count() >= ARIMAConfig::kMaxStepwiseFits || best()) break;
            fit({c});
        }
    }

    // Returns 0 for an empty range, before the differences below could go negative.
    std::size_t grid_size() const {
        if (pmin_ > pmax_ || qmin_ > qmax_) return 0;
        return static_cast<std::size_t>(pmax_ - pmin_ + 1) * static_cast<std::size_t>(qmax_ - qmin_ + 1);
    }

private:
    // Const and run from several threads: it only reads the series and the finished start_ cache.
    ARIMAFit score(int p, int q) const {
        ARIMAFit f = css_fit_with(w_, p, q, mean_, &start_);
        f.d = d_;
        if (!f.converged) return f;
        const std::vector<double> e = css_residuals(w_, f);
        double sse = 0.0;
        for (std::size_t t = t0_; t < e.size(); ++t) sse += e[t] * e[t];
        const double n = static_cast<double>(w_.size() - t0_);
        const double k = static_cast<double>(p + q + (mean_ ? 1 : 0) + 1);
        // The last term is the small-sample correction. With n = 50 and k = 4 the penalty is 8 +
        // 40 / 45, about 8.89.
        f.aicc = n * std::log(sse / n) + 2.0 * k + 2.0 * k * (k + 1.0) / (n - k - 1.0);
        // A NaN score must not reach best(): compared with NaN nothing is smaller, so such a fit
        // would keep its place once chosen.
        if (std::isnan(f.aicc)) f.converged = false;
        return f;
    }

    const std::vector<double> &w_;
    int d_;
    std::size_t n_;
    bool mean_;
    int pmin_, pmax_, qmin_, qmax_;
    std::size_t t0_ = 0;
    std::vector<ARIMAFit> fits_;
    StartCache start_;
};

}  // namespace

ARIMASelection arima_select(const std::vector<double> &y, const ARIMAConfig &config) {
    // Returns found = false for an empty series, and when no candidate is admissible and no model
    // is forced.
    ARIMASelection sel;
    const std::size_t n = y.size();
    if (n == 0) return sel;
    int d;
    if (config.arma) {
        d = 0;
    } else if (config.automatic_d()) {
        sel.kpss = kpss_level_statistic(y);
        d = kpss_differencing_order(y, ARIMAConfig::kMaxAutoDifferences);
    } else {
        d = static_cast<int>(std::min<std::int64_t>(config.d, std::numeric_limits<int>::max()));
    }
    // With d >= n differencing would leave nothing to fit, so the search is skipped.
    if (static_cast<std::size_t>(d) < n) {
        const std::vector<double> w = difference(y, d);
        OrderSearch search(w, d, n, config);
        if (search.grid_size() <= ARIMAConfig::kFullGridLimit)
            search.full_grid();
        else
            search.stepwise();
        sel.fits = search.fit_count();
        if (const ARIMAFit *b = search.best()) {
            sel.found = true;
            sel.fit = *b;
            return sel;
        }
    }
    if (!config.force_model) return sel;
    // The largest orders, with their coefficients moved into the admissible region.
    d = std::min<int>(d, static_cast<int>(n) - 1);
    const std::vector<double> w = difference(y, d);
    const int p = config.max_p(), q = config.max_q();
    // Its convergence is not asked for: whatever coefficients come back are moved into the
    // admissible region and used.
    ARIMAFit f = css_fit(w, p, q, d == 0);
    f.d = d;
    std::vector<double> neg_ar(f.ar.size());
    for (std::size_t i = 0; i < f.ar.size(); ++i) neg_ar[i] = -f.ar[i];
    scale_into_admissible(neg_ar);
    for (std::size_t i = 0; i < f.ar.size(); ++i) f.ar[i] = -neg_ar[i];
    scale_into_admissible(f.ma);
    // iterations is 0 when css_fit gave up before estimating anything; the sample mean then takes
    // the place of the unset one.
    if (f.has_mean && (f.iterations == 0 || !std::isfinite(f.mean))) f.mean = mean_of(w.data(), w.size());
    // The scaling changed the coefficients, so the variance has to be computed anew from their
    // residuals; it is 0 when there are none.
    const std::vector<double> e = css_residuals(w, f);
    double sse = 0.0;
    std::size_t cnt = 0;
    for (std::size_t t = static_cast<std::size_t>(p); t < e.size(); ++t, ++cnt) sse += e[t] * e[t];
    f.sigma2 = cnt ? sse / static_cast<double>(cnt) : 0.0;
    f.converged = true;
    sel.found = true;
    sel.forced = true;
    sel.fit = std::move(f);
    ++sel.fits;
    return sel;
}

// ------------------------------------------------------------------ the online model

std::size_t ARIMAModel::error_window() const {
    // 0 stands for the whole history; any other window is at least 1.
    if (config_.use_full_error_history) return 0;
    return static_cast<std::size_t>(std::max<std::int64_t>(1, config_.error_horizon_length));
}

// Derives integrated_ and constant_ from fit_, so it must run after every change of fit_. The
// constant is mean (1 - sum ar): mean 10 and ar = {0.5} give 5.
void ARIMAModel::prepare() {
    integrated_ = integrated_ar(fit_.ar, fit_.d);
    double s = 1.0;
    for (double a : fit_.ar) s -= a;
    constant_ = fit_.has_mean ? fit_.mean * s : 0.0;
}

bool ARIMAModel::fit(const std::vector<double> &y, std::vector<double> &in_sample) {
    // Only the last kMaxBuffer values are used. offset maps window positions back to those of y,
    // so in_sample must be at least as long as y.
    const std::size_t offset = y.size() > ARIMAConfig::kMaxBuffer ? y.size() - ARIMAConfig::kMaxBuffer : 0;
    const std::vector<double> window(y.begin() + static_cast<std::ptrdiff_t>(offset), y.end());
    ARIMASelection sel = arima_select(window, config_);
    // Returns before any member is changed, so a failed refit keeps the earlier model.
    if (!sel.found) return false;
    fit_ = std::move(sel.fit);
    forced_ = sel.forced;
    kpss_ = sel.kpss;
    fits_ = sel.fits;
    prepare();
    // Run the recursion through the buffer: one-step predictions from p + d on.
    const std::size_t r = integrated_.size(), q = fit_.ma.size(), n = window.size();
    std::vector<double> e(n, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        // The first r values have no full set of lags: their in_sample entries are left as they
        // were and their errors stay 0.
        if (t < r) continue;
        double f = constant_;
        for (std::size_t i = 1; i <= r; ++i) f += integrated_[i - 1] * window[t - i];
        for (std::size_t j = 1; j <= q && j <= t; ++j) f += fit_.ma[j - 1] * e[t - j];
        in_sample[offset + t] = f;
        e[t] = window[t] - f;
    }
    // Both buffers run from oldest to newest, with the latest value at the back. Should the window
    // be shorter than r, the front keeps zeros.
    recent_y_.assign(r, 0.0);
    for (std::size_t i = 0; i < r && i < n; ++i) recent_y_[r - 1 - i] = window[n - 1 - i];
    recent_e_.assign(q, 0.0);
    for (std::size_t j = 0; j < q && j < n; ++j) recent_e_[q - 1 - j] = e[n - 1 - j];
    fitted_ = true;
    return true;
}

// One step ahead from the buffers, lag i being the i-th entry from the back. With integrated_ =
// {1.5, -0.5}, recent values {10, 12}, no constant and no MA part it gives 18 - 5 = 13.
double ARIMAModel::predict_next() const {
    const std::size_t r = integrated_.size(), q = fit_.ma.size();
    double f = constant_;
    for (std::size_t i = 1; i <= r; ++i) f += integrated_[i - 1] * recent_y_[r - i];
    for (std::size_t j = 1; j <= q; ++j) f += fit_.ma[j - 1] * recent_e_[q - j];
    return f;
}

void ARIMAModel::absorb(double y) {
    // Must come before the buffers move, as the error is measured against the forecast made
    // without y.
    const double f = predict_next();
    double e = 0.0;
    // A missing or infinite value is replaced by its own forecast with error 0, so the buffers
    // stay finite and the time step still counts.
    if (std::isfinite(y))
        e = y - f;
    else
        y = f;
    if (!recent_y_.empty()) {
        // Brings the oldest entry to the back, where it is overwritten; the length does not
        // change.
        std::rotate(recent_y_.begin(), recent_y_.begin() + 1, recent_y_.end());
        recent_y_.back() = y;
    }
    if (!recent_e_.empty()) {
        std::rotate(recent_e_.begin(), recent_e_.begin() + 1, recent_e_.end());
        recent_e_.back() = e;
    }
}

// Appends to f until it holds count steps. Values already there are taken as the forecasts for
// steps 1 to f.size() from the present state, so f must be emptied after each absorb or fit.
void ARIMAModel::extend_forecasts(std::vector<double> &f, std::size_t count) const {
    if (f.size() >= count) return;
    const std::size_t r = integrated_.size(), q = fit_.ma.size();
    // History: the last r values followed by the forecasts so far; future errors are 0.
    std::vector<double> ys(recent_y_);
    ys.insert(ys.end(), f.begin(), f.end());
    for (std::size_t h = f.size() + 1; h <= count; ++h) {
        double v = constant_;
        const std::size_t top = ys.size();
        for (std::size_t i = 1; i <= r; ++i) v += integrated_[i - 1] * ys[top - i];
        // At step h only lags j >= h reach errors already seen. With q = 2, step 1 uses both
        // recent errors, step 2 only the newest one with ma_2, and step 3 none.
        for (std::size_t j = h; j <= q; ++j) v += fit_.ma[j - 1] * recent_e_[q - (j - h) - 1];
        ys.push_back(v);
        f.push_back(v);
    }
}

// Uses the integrated coefficients, so the weights include the differencing: for a random walk,
// integrated_ = {1}, they are all 1. The same c may be passed again only while the fit is
// unchanged.
void ARIMAModel::extend_psi(std::vector<double> &c, std::size_t count) const {
    extend_psi_weights(integrated_, fit_.ma, c, count);
}

// Back to the unfitted state; only the configuration is kept.
void ARIMAModel::reset() {
    fitted_ = false;
    forced_ = false;
    kpss_ = kNaN;
    fits_ = 0;
    fit_ = ARIMAFit{};
    integrated_.clear();
    constant_ = 0.0;
    recent_y_.clear();
    recent_e_.clear();
}

// The order of the fields is the format, and read must follow it exactly. Orders p and q are not
// written, as the lengths of ar and ma give them; integrated_ and constant_ are derived again by
// prepare.
void ARIMAModel::write(StateWriter &w) const {
    config_.write(w);
    w.boolean(fitted_);
    if (!fitted_) return;
    w.boolean(forced_);
    w.f64(kpss_);
    w.i64(static_cast<std::int64_t>(fits_));
    w.i64(fit_.d);
    w.boolean(fit_.has_mean);
    w.f64(fit_.mean);
    w.f64s(fit_.ar);
    w.f64s(fit_.ma);
    w.f64(fit_.sigma2);
    w.f64(fit_.aicc);
    w.f64s(recent_y_);
    w.f64s(recent_e_);
}

std::unique_ptr<ARIMAModel> ARIMAModel::read(StateReader &r) {
    auto model = std::make_unique<ARIMAModel>(ARIMAConfig::read(r));
    model->fitted_ = r.boolean();
    if (!model->fitted_) return model;
    model->forced_ = r.boolean();
    model->kpss_ = r.f64();
    const std::int64_t fits = r.i64();
    const std::int64_t d = r.i64();
    ARIMAFit &f = model->fit_;
    f.has_mean = r.boolean();
    f.mean = r.f64();
    f.ar = r.f64s();
    f.ma = r.f64s();
    f.sigma2 = r.f64();
    f.aicc = r.f64();
    model->recent_y_ = r.f64s();
    model->recent_e_ = r.f64s();
    constexpr std::size_t kLimit = 64;
    // The buffer lengths must match p + d and q, because the predictions index them by the
    // coefficient counts without further checks. d < 0 is tested earlier in the chain, before the
    // cast to an unsigned type.
    if (fits < 0 || d < 0 || d > static_cast<std::int64_t>(kLimit) || f.ar.size() > kLimit || f.ma.size() > kLimit ||
        model->recent_y_.size() != f.ar.size() + static_cast<std::size_t>(d) || model->recent_e_.size() != f.ma.size())
        throw EngineError("corrupt engine state (ARIMA model)");
    f.p = static_cast<int>(f.ar.size());
    f.q = static_cast<int>(f.ma.size());
    f.d = static_cast<int>(d);
    // Not part of the state, but implied: a model becomes fitted only with a fit that was marked
    // converged.
    f.converged = true;
    model->fits_ = static_cast<std::size_t>(fits);
    model->prepare();
    return model;
}

// An unfitted model reports only the arma flag, so a reader must not expect the other keys.
Description ARIMAModel::describe() const {
    Description d;
    d.emplace_back("arma", std::vector<double>{config_.arma ? 1.0 : 0.0});
    if (!fitted_) return d;
    d.emplace_back("p", std::vector<double>{static_cast<double>(fit_.p)});
    d.emplace_back("d", std::vector<double>{static_cast<double>(fit_.d)});
    d.emplace_back("q", std::vector<double>{static_cast<double>(fit_.q)});
    d.emplace_back("mean", std::vector<double>{fit_.has_mean ? fit_.mean : 0.0});
    d.emplace_back("ar", fit_.ar);
    d.emplace_back("ma", fit_.ma);
    d.emplace_back("sigma2", std::vector<double>{fit_.sigma2});
    d.emplace_back("aicc", std::vector<double>{fit_.aicc});
    d.emplace_back("kpss", std::vector<double>{kpss_});
    d.emplace_back("forced", std::vector<double>{forced_ ? 1.0 : 0.0});
    d.emplace_back("fits", std::vector<double>{static_cast<double>(fits_)});
    d.emplace_back("integrated_ar", integrated_);
    d.emplace_back("constant", std::vector<double>{constant_});
    d.emplace_back("recent_values", recent_y_);
    d.emplace_back("recent_errors", recent_e_);
    return d;
}

// ------------------------------------------------------------------ algorithms

std::string RegularARIMAAlgorithm::to_bytes() const { return config_state(StateTag::ARIMAAlgorithm, config_); }

// The arma flag in the stored configuration decides the class, so an ARMA algorithm comes back as
// its own type although both share one state tag.
std::shared_ptr<RegularARIMAAlgorithm> RegularARIMAAlgorithm::from_bytes(const std::string &bytes) {
    const auto c = read_config_state<ARIMAConfig>(bytes, StateTag::ARIMAAlgorithm);
    if (c.arma) return std::make_shared<RegularARMAAlgorithm>(c);
    return std::make_shared<RegularARIMAAlgorithm>(c);
}

}  // namespace zentra::engine
