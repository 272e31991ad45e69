// Arithmetic of the distances between Gaussian models given by covariance and precision
// matrices (n x n, row-major): the parts around the linear-algebra calls, shared by
// the distance functions and the window loops of the detectors.  IEEE results
// throughout: nothing is clamped, NaN and infinities are returned as values.
#pragma once

#include <cstddef>

namespace zentra::distances {

// out = a - b, entry by entry (n values).
void subtract(const double *a, const double *b, std::size_t n, double *out);
// out = (a + b) / 2.0, entry by entry.
void midpoint(const double *a, const double *b, std::size_t n, double *out);
// Sum of the squares of n values.
double sum_squares(const double *x, std::size_t n);
// sqrt of the sum of (a - b)^2 over n values.
double frobenius_distance(const double *a, const double *b, std::size_t n);
// Sum over all entries of a * b (the trace of a b^T).
double entrywise_dot(const double *a, const double *b, std::size_t n);
// trace(A B) of two n x n matrices: sum over i, j of A[i, j] B[j, i].
double trace_of_product(const double *A, const double *B, std::size_t n);
// d . M . d for an n x n matrix M.
double quadratic_form(const double *M, const double *d, std::size_t n);
// sqrt(sum of ln(l)^2) over n eigenvalues.
double log_eigen_norm(const double *eigenvalues, std::size_t n);

// Squared Mahalanobis distances: out[r] = c_r . P . c_r^T for the rows of C (rows x n).
void row_quadratic_forms(const double *C, std::size_t rows, const double *P, std::size_t n, double *out);

// Logarithms of determinant products and ratios.  The plain product or ratio of the
// determinants is used where both determinants and the result are finite normal
// numbers; elsewhere (tens of features: determinants that underflow or overflow) the
// signs and log-magnitudes are combined, which changes no value where the plain result
// is finite.  A singular matrix (sign 0) gives the IEEE value of ln 0, x / 0 or 0 / 0.
struct Determinant {
    double det = 0;
    bool plain = false;  // det is a finite normal number
    double sign = 0;     // -1, 0 or 1; NaN when the determinant is NaN
    double logabs = 0;
};
// A finite, normal (nonzero, not subnormal) number.
bool finite_normal(double value);
// From a determinant that is a finite normal number (or NaN).
Determinant plain_determinant(double det);
// ln(det) of one determinant.
double log_det(const Determinant &d);
// ln(a.det * b.det).
double log_det_product(const Determinant &a, const Determinant &b);
// ln(num.det / den.det).
double log_det_ratio(const Determinant &num, const Determinant &den);
// num.det / den.det.
double det_ratio(const Determinant &num, const Determinant &den);

// The directed conditional divergence of feature i (five terms, left to right) of a
// reference model (covariance CR, precision PR) against a compared precision PQ.
double conditional_divergence(const double *CR, const double *PR, const double *PQ, std::size_t n, std::size_t i);

// The neighbourhood score of one direction: the indicator of |prec_row| >= threshold
// (NaN entries stay NaN), then |I.(a - b)| / |(1 + I.a)(1 + I.b)|.  `prec_row`, `a`
// and `b` are read `stride` doubles apart (a matrix column).
double neighbour_score(const double *prec_row, const double *a, const double *b, std::ptrdiff_t ab_stride,
                       std::size_t n, double threshold);

// numpy's maximum of two values: NaN when either is NaN.
double nan_max(double a, double b);

}  // namespace zentra::distances
