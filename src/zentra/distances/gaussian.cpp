/*
 * Dense kernels over raw row-major double arrays, together with arithmetic on determinants that
 * survives overflow and underflow. The array routines hold no state and allocate nothing, so the
 * caller owns each buffer and guarantees its length. A determinant is first wrapped with its sign
 * and the log of its magnitude. The log and ratio functions then work on the plain value while it
 * is a normal number and fall back to sign and log otherwise. NaN marks an undefined result and
 * infinities mark singular cases, so callers receive values rather than exceptions.
 */
#include "zentra/distances/gaussian.hpp"

#include <cmath>
#include <limits>

namespace zentra::distances {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Entry i is read before it is written, so out may be a or b itself.
void subtract(const double *a, const double *b, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void midpoint(const double *a, const double *b, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (a[i] + b[i]) / 2.0;
}

double sum_squares(const double *x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}

// Here n counts entries, not rows: a k by k matrix needs n = k * k.
double frobenius_distance(const double *a, const double *b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        s += d * d;
    }
    return std::sqrt(s);
}

double entrywise_dot(const double *a, const double *b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Sums the diagonal of A B without forming the product, in n * n steps; B is read down its
// columns, so neither matrix has to be symmetric.
double trace_of_product(const double *A, const double *B, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) s += A[i * n + j] * B[j * n + i];
    return s;
}

// Builds the row vector d M one column at a time and dots it with d, needing no scratch buffer and
// no symmetry of M.
double quadratic_form(const double *M, const double *d, std::size_t n) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double col = 0.0;  // (d . M)[j]
        for (std::size_t i = 0; i < n; ++i) col += d[i] * M[i * n + j];
        s += col * d[j];
    }
    return s;
}

// An eigenvalue of 1 adds nothing, and e and 1/e add 1 each, giving sqrt(2). A zero eigenvalue
// makes the result +infinity, a negative one NaN.
double log_eigen_norm(const double *eigenvalues, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double l = std::log(eigenvalues[i]);
        s += l * l;
    }
    return std::sqrt(s);
}

void row_quadratic_forms(const double *C, std::size_t rows, const double *P, std::size_t n, double *out) {
    for (std::size_t r = 0; r < rows; ++r) out[r] = quadratic_form(P, C + r * n, n);
}

// False for zero, subnormals, infinities and NaN; subnormals are refused because they have already
// lost digits.
bool finite_normal(double v) { return std::isnormal(v); }

Determinant plain_determinant(double det) {
    Determinant d;
    d.det = det;
    if (std::isnan(det)) {
        d.sign = kNaN;
        return d;
    }
    d.plain = finite_normal(det);
    d.sign = det > 0 ? 1.0 : (det < 0 ? -1.0 : 0.0);
    // A zero determinant stores -infinity here; readers test sign first, so it never enters a sum
    // or difference of logs.
    d.logabs = std::log(std::fabs(det));
    return d;
}

double log_det(const Determinant &d) {
    // A negative plain value gives NaN through the log, the same answer as the sign branch below.
    if (d.plain) return std::log(d.det);
    if (std::isnan(d.sign)) return kNaN;
    if (d.sign == 0.0) return -kInf;
    return d.sign < 0.0 ? kNaN : d.logabs;
}

double log_det_product(const Determinant &a, const Determinant &b) {
    if (a.plain && b.plain) {
        const double p = a.det * b.det;
        // The product can leave the normal range though both factors are in it: 1e200 * 1e200
        // overflows, and the fallback returns 460.5 + 460.5, about 921.
        if (finite_normal(p)) return std::log(p);
    }
    if (std::isnan(a.sign) || std::isnan(b.sign)) return kNaN;
    if (a.sign == 0.0 || b.sign == 0.0) return -kInf;
    return a.sign * b.sign < 0.0 ? kNaN : a.logabs + b.logabs;
}

double log_det_ratio(const Determinant &num, const Determinant &den) {
    if (num.plain && den.plain) {
        const double r = num.det / den.det;
        if (finite_normal(r)) return std::log(r);
    }
    if (std::isnan(num.sign) || std::isnan(den.sign)) return kNaN;
    // A zero denominator has to be settled before a zero numerator, so that 0 / 0 gives NaN and
    // not -infinity.
    if (den.sign == 0.0) return num.sign > 0.0 ? kInf : kNaN;  // ln(+inf); ln(0 / 0), ln(-inf)
    if (num.sign == 0.0) return -kInf;
    return num.sign * den.sign < 0.0 ? kNaN : num.logabs - den.logabs;
}

double det_ratio(const Determinant &num, const Determinant &den) {
    if (num.plain && den.plain) {
        const double r = num.det / den.det;
        if (finite_normal(r)) return r;
    }
    if (std::isnan(num.sign) || std::isnan(den.sign)) return kNaN;
    if (den.sign == 0.0) return num.sign == 0.0 ? kNaN : num.sign * kInf;
    if (num.sign == 0.0) return 0.0;
    // The exponential may still overflow to infinity or underflow to zero when the true ratio does
    // not fit a double.
    return num.sign * den.sign * std::exp(num.logabs - den.logabs);
}

// Adds a linear term, two quadratic forms and a log ratio for variable i, with row i of each
// matrix split into its diagonal entry and the rest. When PR and PQ share row i, t2 cancels t3 and
// the other terms vanish, so the result is 0. The diagonal entries pr_i[i] and pq_i[i] must be
// nonzero and of equal sign for the divisions and the log.
double conditional_divergence(const double *CR, const double *PR, const double *PQ, std::size_t n, std::size_t i) {
    const double *cr_i = CR + i * n, *pr_i = PR + i * n, *pq_i = PQ + i * n;
    double t1 = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        if (j != i) t1 += cr_i[j] * (pq_i[j] - pr_i[j]);
    // u . C[S, S] . u over the indices other than i
    auto form = [&](const double *u) {
        double s = 0.0;
        for (std::size_t b = 0; b < n; ++b) {
            if (b == i) continue;
            double col = 0.0;
            for (std::size_t a = 0; a < n; ++a)
                if (a != i) col += u[a] * CR[a * n + b];
            s += col * u[b];
        }
        return s;
    };
    const double t2 = form(pq_i) / (2 * pq_i[i]);
    const double t3 = form(pr_i) / (2 * pr_i[i]);
    const double t4 = std::log(pr_i[i] / pq_i[i]) / 2;
    const double t5 = cr_i[i] * (pq_i[i] - pr_i[i]) / 2;
    return t1 + t2 - t3 + t4 + t5;
}

// Turns the row into 0/1 weights by magnitude, the threshold itself counting as 1, and compares
// the weighted sums of a and b. With row {0.5, 0.05}, threshold 0.1, a = {3, 9} and b = {1, 9},
// only the first entry counts: 2 / (4 * 2) = 0.25. The stride applies to a and b alone, which lets
// them be columns of a row-major matrix.
double neighbour_score(const double *prec_row, const double *a, const double *b, std::ptrdiff_t ab_stride,
                       std::size_t n, double threshold) {
    double diff = 0.0, ia = 0.0, ib = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double p = prec_row[j];
        double ind = p;
        if (std::fabs(p) < threshold) ind = 0.0;
        else if (std::fabs(p) >= threshold) ind = 1.0;  // NaN matches neither and stays NaN
        const double av = a[static_cast<std::ptrdiff_t>(j) * ab_stride], bv = b[static_cast<std::ptrdiff_t>(j) * ab_stride];
        diff += ind * (av - bv);
        ia += ind * av;
        ib += ind * bv;
    }
    return std::fabs(diff) / std::fabs((1 + ia) * (1 + ib));
}

double nan_max(double a, double b) {
    // Without this test a > b would be false for a NaN in a, and b would be returned as if nothing
    // were wrong.
    if (std::isnan(a) || std::isnan(b)) return kNaN;
    return a > b ? a : b;
}

}  // namespace zentra::distances
