// The per-row loops of the Hawkes fit over one history window (entries j = 0 .. m-1 of row
// n, instance i = i0 + j, lag D_j = t_n - t_i), on contiguous per-instance buffers.  Each has
// a portable body and an AVX2 / FMA one, chosen on every call by simd::use_vector_body();
// both work on four entries at a time and differ at most in the last bits (fused products).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentra::hawkes {

// D[j] = tn - t[j]; x[j] = -b[j] D[j] (the exponent of the exponential decay).
void lag_exponents(std::size_t m, double tn, const double *t, const double *b, double *D, double *x);

// D[j] = tn - t[j]; y[j] = 1 / (1 + b[j] D[j]); yp[j] = y[j]^eta for a whole eta >= 1.
void lag_powers(std::size_t m, double tn, const double *t, const double *b, int eta, double *D, double *y,
                double *yp);

// v[j] = A_row[type[j]] (scale b[j] k[j]); returns the sum of the v[j] (four running sums
// over j mod 4, added pairwise).
double weighted_entries(std::size_t m, const double *A_row, const std::int64_t *type, double scale, const double *b,
                        const double *k, double *v);

// q[j] = v[j] inv in place; wa[j] += q[j] D[j].
void exponential_shares(std::size_t m, double inv, double *v, const double *D, double *wa);

// q[j] = v[j] inv in place; with r = b[j] D[j] y[j]: wb[j] += q r, wc[j] += q r (1 - r).
void power_shares(std::size_t m, double inv, double *v, const double *b, const double *D, const double *y,
                  double *wb, double *wc);

// arg[j] = db[j] D_j / (1 + b[j] D_j).
void step_arguments(std::size_t m, double tn, const double *t, const double *b, const double *db, double *arg);

// With x = bt[j] D_j, r = x / (1 + x): wv[j] += q[j] l[j], w1[j] += q r, w2[j] += q r (1 - r).
void step_sums(std::size_t m, double tn, const double *t, const double *bt, const double *q, const double *l,
               double *wv, double *w1, double *w2);

}  // namespace zentra::hawkes
