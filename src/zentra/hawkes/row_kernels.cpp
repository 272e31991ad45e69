/*
 * Runs element-by-element arithmetic over caller-owned buffers of m doubles, four entries per step
 * with a scalar loop for what is left. Each formula is written once as an always-inline body,
 * which is compiled a second time inside an AVX2 / FMA wrapper, and the exported function picks
 * one of the two on each call. No state is kept between calls, but several kernels add to their
 * output buffers, so those carry totals from row to row until the caller clears them. The share
 * kernels take values of the form weighted_entries writes and overwrite them with scaled ones.
 */
#include "zentra/hawkes/row_kernels.hpp"

#include <cstring>

#include "zentra/simd/dispatch.hpp"

// The four-lane type is passed only between always-inline functions: no call ever uses
// the ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zentra::hawkes {

namespace {

// Four lanes: two SSE2 registers in the portable body, one AVX2 register in the other.
using V4 = double __attribute__((vector_size(32)));

// The memcpy makes this an unaligned load, so p may point at any double; dereferencing a V4
// pointer would promise 32-byte alignment. Four doubles starting at p must be readable.
[[gnu::always_inline]] inline V4 load(const double *p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double *p, const V4 &v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V4 splat(double x) { return V4{x, x, x, x}; }

[[gnu::always_inline]] inline void lag_exponents_body(std::size_t m, double tn, const double *t, const double *b,
                                                      double *D, double *x) {
    std::size_t j = 0;
    const V4 t4 = splat(tn);
    // The test adds to j instead of subtracting from m because m is unsigned and m - 4 would wrap
    // for m below 4. With m = 10 the blocks start at 0 and 4, and entries 8 and 9 go to the scalar
    // loop.
    for (; j + 4 <= m; j += 4) {
        const V4 d = t4 - load(t + j);
        // D is written before b is read for the same block, so D must not overlap b.
        store(D + j, d);
        store(x + j, -load(b + j) * d);
    }
    for (; j < m; ++j) {
        const double d = tn - t[j];
        D[j] = d;
        x[j] = -b[j] * d;
    }
}

// The power is built by repeated multiplication, which is why eta is an integer: p starts at v and
// is multiplied eta - 1 times. With b = 0.5, lag 2 and eta = 3, y is 1 / (1 + 1) = 0.5 and yp is
// 0.125. A product b[j] * d of -1 would divide by zero; non-negative rates and lags keep y between
// 0 and 1.
[[gnu::always_inline]] inline void lag_powers_body(std::size_t m, double tn, const double *t, const double *b,
                                                   int eta, double *D, double *y, double *yp) {
    std::size_t j = 0;
    const V4 t4 = splat(tn), one = splat(1.0);
    for (; j + 4 <= m; j += 4) {
        const V4 d = t4 - load(t + j);
        const V4 v = one / (one + load(b + j) * d);
        V4 p = v;
        for (int e = 1; e < eta; ++e) p *= v;
        store(D + j, d);
        store(y + j, v);
        store(yp + j, p);
    }
    for (; j < m; ++j) {
        const double d = tn - t[j];
        const double v = 1.0 / (1.0 + b[j] * d);
        double p = v;
        for (int e = 1; e < eta; ++e) p *= v;
        D[j] = d;
        y[j] = v;
        yp[j] = p;
    }
}

// Every type[j] must be a valid index into A_row. The entries are both stored in v and summed, so
// a caller can scale them by a factor derived from the returned total without computing them
// again.
[[gnu::always_inline]] inline double weighted_entries_body(std::size_t m, const double *A_row,
                                                           const std::int64_t *type, double scale, const double *b,
                                                           const double *k, double *v) {
    V4 sum = splat(0.0);
    const V4 s4 = splat(scale);
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        // The lanes are filled one by one because the types may point at scattered places in
        // A_row, unlike b and k, which are read in order.
        const V4 a{A_row[type[j]], A_row[type[j + 1]], A_row[type[j + 2]], A_row[type[j + 3]]};
        // The factors are grouped as in the scalar loop, so in the portable body an entry gets the
        // same rounding whichever loop handles it.
        const V4 e = a * (s4 * load(b + j) * load(k + j));
        store(v + j, e);
        sum += e;
    }
    double tail = 0.0;
    for (; j < m; ++j) {
        const double e = A_row[type[j]] * (scale * b[j] * k[j]);
        v[j] = e;
        tail += e;
    }
    // Changing this order of additions can change the last bits of the result. For six entries 1
    // to 6 the lanes hold 1, 2, 3, 4 and the tail 11, giving (3 + 7) + 11 = 21. With m = 0 the
    // result is 0.
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + tail;
}

// A second call on the same v would apply inv twice, since v is replaced by its scaled values.
// With v = 1, 3 and inv = 0.25, the reciprocal of their sum, v becomes 0.25, 0.75 and wa grows by
// those shares times the lags.
[[gnu::always_inline]] inline void exponential_shares_body(std::size_t m, double inv, double *v, const double *D,
                                                           double *wa) {
    std::size_t j = 0;
    const V4 i4 = splat(inv);
    for (; j + 4 <= m; j += 4) {
        const V4 q = load(v + j) * i4;
        store(v + j, q);
        store(wa + j, load(wa + j) + q * load(D + j));
    }
    for (; j < m; ++j) {
        const double q = v[j] * inv;
        v[j] = q;
        wa[j] += q * D[j];
    }
}

// When y comes from lag_powers with the same b and D, r equals bD / (1 + bD) and needs no new
// division. For bD = 3, y is 0.25 and r is 0.75, so wb gains 0.75 q and wc gains 0.1875 q. The
// buffers wb and wc must be distinct, as wb is stored before wc is loaded.
[[gnu::always_inline]] inline void power_shares_body(std::size_t m, double inv, double *v, const double *b,
                                                     const double *D, const double *y, double *wb, double *wc) {
    std::size_t j = 0;
    const V4 i4 = splat(inv), one = splat(1.0);
    for (; j + 4 <= m; j += 4) {
        const V4 q = load(v + j) * i4;
        store(v + j, q);
        const V4 r = load(b + j) * load(D + j) * load(y + j);
        const V4 qr = q * r;
        store(wb + j, load(wb + j) + qr);
        store(wc + j, load(wc + j) + qr * (one - r));
    }
    for (; j < m; ++j) {
        const double q = v[j] * inv;
        v[j] = q;
        const double r = b[j] * D[j] * y[j];
        wb[j] += q * r;
        wc[j] += q * r * (1.0 - r);
    }
}

// Algebraically 1 + arg[j] is (1 + (b + db) D) / (1 + b D), the ratio of the decay denominators
// after and before adding db to b. With b = 1, db = 0.5 and D = 2, arg is 1 / 3 and the ratio is 4
// / 3.
[[gnu::always_inline]] inline void step_arguments_body(std::size_t m, double tn, const double *t, const double *b,
                                                       const double *db, double *arg) {
    std::size_t j = 0;
    const V4 t4 = splat(tn), one = splat(1.0);
    for (; j + 4 <= m; j += 4) {
        const V4 d = t4 - load(t + j);
        store(arg + j, load(db + j) * d / (one + load(b + j) * d));
    }
    for (; j < m; ++j) {
        const double d = tn - t[j];
        arg[j] = db[j] * d / (1.0 + b[j] * d);
    }
}

// Lags are recomputed from tn and t, and r comes from a division by 1 + x, so this kernel needs no
// D or y buffer. At x = 1, r is 0.5, so w1 gains 0.5 q and w2 gains 0.25 q. Here q is only read,
// unlike v in the share kernels.
[[gnu::always_inline]] inline void step_sums_body(std::size_t m, double tn, const double *t, const double *bt,
                                                  const double *q, const double *l, double *wv, double *w1,
                                                  double *w2) {
    std::size_t j = 0;
    const V4 t4 = splat(tn), one = splat(1.0);
    for (; j + 4 <= m; j += 4) {
        const V4 x = load(bt + j) * (t4 - load(t + j));
        const V4 r = x / (one + x);
        const V4 qv = load(q + j), qr = qv * r;
        store(wv + j, load(wv + j) + qv * load(l + j));
        store(w1 + j, load(w1 + j) + qr);
        store(w2 + j, load(w2 + j) + qr * (one - r));
    }
    for (; j < m; ++j) {
        const double x = bt[j] * (tn - t[j]), r = x / (1.0 + x);
        wv[j] += q[j] * l[j];
        w1[j] += q[j] * r;
        w2[j] += q[j] * r * (1.0 - r);
    }
}

#ifdef ZENTRA_SIMD_X86
// Inlining the body here lets its V4 arithmetic be generated for the wrapper's instruction set.
// The wrappers are entered only through the check in ZENTRA_HAWKES_VECTOR, because a processor
// without AVX2 cannot execute them.
ZENTRA_AVX2_FMA void lag_exponents_avx2(std::size_t m, double tn, const double *t, const double *b, double *D,
                                        double *x) {
    lag_exponents_body(m, tn, t, b, D, x);
}
ZENTRA_AVX2_FMA void lag_powers_avx2(std::size_t m, double tn, const double *t, const double *b, int eta, double *D,
                                     double *y, double *yp) {
    lag_powers_body(m, tn, t, b, eta, D, y, yp);
}
ZENTRA_AVX2_FMA double weighted_entries_avx2(std::size_t m, const double *A_row, const std::int64_t *type,
                                             double scale, const double *b, const double *k, double *v) {
    return weighted_entries_body(m, A_row, type, scale, b, k, v);
}
ZENTRA_AVX2_FMA void exponential_shares_avx2(std::size_t m, double inv, double *v, const double *D, double *wa) {
    exponential_shares_body(m, inv, v, D, wa);
}
ZENTRA_AVX2_FMA void power_shares_avx2(std::size_t m, double inv, double *v, const double *b, const double *D,
                                       const double *y, double *wb, double *wc) {
    power_shares_body(m, inv, v, b, D, y, wb, wc);
}
ZENTRA_AVX2_FMA void step_arguments_avx2(std::size_t m, double tn, const double *t, const double *b,
                                         const double *db, double *arg) {
    step_arguments_body(m, tn, t, b, db, arg);
}
ZENTRA_AVX2_FMA void step_sums_avx2(std::size_t m, double tn, const double *t, const double *bt, const double *q,
                                    const double *l, double *wv, double *w1, double *w2) {
    step_sums_body(m, tn, t, bt, q, l, wv, w1, w2);
}
// One macro serves every kernel because C++ lets a void function return a void expression. When
// the check fails, control falls through to the portable body on the next line.
#define ZENTRA_HAWKES_VECTOR(call) \
    if (simd::use_vector_body()) return call
#else
// The argument is dropped unexpanded, so the wrapper names, which do not exist in this build,
// never reach the compiler; an empty statement remains.
#define ZENTRA_HAWKES_VECTOR(call)
#endif

}  // namespace

void lag_exponents(std::size_t m, double tn, const double *t, const double *b, double *D, double *x) {
    ZENTRA_HAWKES_VECTOR(lag_exponents_avx2(m, tn, t, b, D, x));
    lag_exponents_body(m, tn, t, b, D, x);
}

void lag_powers(std::size_t m, double tn, const double *t, const double *b, int eta, double *D, double *y,
                double *yp) {
    ZENTRA_HAWKES_VECTOR(lag_powers_avx2(m, tn, t, b, eta, D, y, yp));
    lag_powers_body(m, tn, t, b, eta, D, y, yp);
}

double weighted_entries(std::size_t m, const double *A_row, const std::int64_t *type, double scale, const double *b,
                        const double *k, double *v) {
    ZENTRA_HAWKES_VECTOR(weighted_entries_avx2(m, A_row, type, scale, b, k, v));
    return weighted_entries_body(m, A_row, type, scale, b, k, v);
}

void exponential_shares(std::size_t m, double inv, double *v, const double *D, double *wa) {
    ZENTRA_HAWKES_VECTOR(exponential_shares_avx2(m, inv, v, D, wa));
    exponential_shares_body(m, inv, v, D, wa);
}

void power_shares(std::size_t m, double inv, double *v, const double *b, const double *D, const double *y,
                  double *wb, double *wc) {
    ZENTRA_HAWKES_VECTOR(power_shares_avx2(m, inv, v, b, D, y, wb, wc));
    power_shares_body(m, inv, v, b, D, y, wb, wc);
}

void step_arguments(std::size_t m, double tn, const double *t, const double *b, const double *db, double *arg) {
    ZENTRA_HAWKES_VECTOR(step_arguments_avx2(m, tn, t, b, db, arg));
    step_arguments_body(m, tn, t, b, db, arg);
}

void step_sums(std::size_t m, double tn, const double *t, const double *bt, const double *q, const double *l,
               double *wv, double *w1, double *w2) {
    ZENTRA_HAWKES_VECTOR(step_sums_avx2(m, tn, t, bt, q, l, wv, w1, w2));
    step_sums_body(m, tn, t, bt, q, l, wv, w1, w2);
}

}  // namespace zentra::hawkes
