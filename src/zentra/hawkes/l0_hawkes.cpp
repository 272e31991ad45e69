#include "zentra/hawkes/l0_hawkes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "zentra/math/batch_math.hpp"
#include "zentra/hawkes/row_kernels.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::hawkes {

using namespace zentra::math;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool uses_gauss(Prior p) { return p == Prior::gauss || p == Prior::gg; }
bool uses_gamma(Prior p) { return p == Prior::gamma || p == Prior::gg; }

// Rows [0, n_events) cut into blocks that depend on the sizes only, never on the thread
// count, so that partial sums are always added in the same order.
struct Blocks {
    std::size_t rows = 1, count = 1;
    Blocks(std::size_t n_events, std::size_t K) {
        rows = std::max<std::size_t>(512, (n_events + 255) / 256);
        // keep the per-block K x K partials within about 256 MB in all
        const std::size_t per_block = 2 * K * K + 16 * K + 8;
        const std::size_t budget = std::size_t{1} << 25;
        const std::size_t max_blocks = std::max<std::size_t>(1, budget / std::max<std::size_t>(per_block, 1));
        count = (n_events + rows - 1) / rows;
        if (count > max_blocks) {
            rows = (n_events + max_blocks - 1) / max_blocks;
            count = (n_events + rows - 1) / rows;
        }
        if (count == 0) count = 1;
    }
    std::size_t begin(std::size_t b) const { return b * rows; }
    std::size_t end(std::size_t b, std::size_t n) const { return std::min(n, (b + 1) * rows); }
};

struct Stream {
    const double *t;
    const std::int64_t *d;
    std::size_t n_events, N, K, Nh;
    Decay decay;
    double eta;
    int int_eta;  // eta when it is a whole number from 1 to 16, else 0
    const double *stay = nullptr;  // stay[i] = t[leave(i)] - t[i], i < N: the time instance i spends in the history
    double span() const { return t[N] - t[0]; }
    // the instance whose arrival ends the time instance i spends in the history
    std::size_t leave(std::size_t i) const { return std::min(N, i + std::min(Nh, N)); }
};

// Compensator of one instance (Phi) and its first two derivatives with respect to log b.
struct CompTerms {
    double phi, d1, d2;
};

inline CompTerms compensator(Decay decay, double eta, double b, double D) {
    const double x = b * D;
    if (decay == Decay::exponential) {
        const double e = std::exp(-x);
        return {-std::expm1(-x), x * e, x * e * (1.0 - x)};
    }
    const double l = std::log1p(x);
    const double w = std::exp(-(eta - 1.0) * l);
    const double s = x / (1.0 + x);
    const double d1 = (eta - 1.0) * w * s;
    return {-std::expm1(-(eta - 1.0) * l), d1, d1 * (1.0 - eta * s)};
}

// Phi(bt D) - Phi(b D), from the difference of the decays.
inline double compensator_change(Decay decay, double eta, double b, double db, double D) {
    const double dx = db * D;
    if (decay == Decay::exponential) return -std::exp(-b * D) * std::expm1(-dx);
    const double x = b * D;
    const double w = std::exp(-(eta - 1.0) * std::log1p(x));
    return -w * std::expm1(-(eta - 1.0) * std::log1p(dx / (1.0 + x)));
}

// Sums of one E-step pass.
struct EStepSums {
    std::size_t K = 0;
    double ll = 0;                      // sum of log lambda_n, n >= 1
    std::vector<double> S, L0;          // K x K: sum over n of type d of Q[n, c], of log(1 - Q[n, c])
    std::vector<double> self;           // K: sum of qself over the events of each type
    std::vector<double> b1, b2, b3;     // K, per cause type: exponential sum q D; power sum q r, q r(1-r), r = bD/(1+bD)
    std::vector<double> C, Cd1, Cd2;    // K: compensator weight of each type and its derivatives in log b
    explicit EStepSums(std::size_t k = 0)
        : K(k), S(k * k), L0(k * k), self(k), b1(k), b2(k), b3(k), C(k), Cd1(k), Cd2(k) {}
    void add(const EStepSums &o) {
        ll += o.ll;
        auto acc = [](std::vector<double> &a, const std::vector<double> &b) {
            for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        };
        acc(S, o.S), acc(L0, o.L0), acc(self, o.self), acc(b1, o.b1), acc(b2, o.b2), acc(b3, o.b3);
        acc(C, o.C), acc(Cd1, o.Cd1), acc(Cd2, o.Cd2);
    }
};

unsigned threads_for(const Stream &s) {
    const std::size_t work = s.n_events * std::max<std::size_t>(1, std::min(s.Nh, s.N));
    return parallel::thread_count(work, 1 << 15, parallel::kMaxThreads);
}

// The decay of every instance's type, b[d_i], for contiguous reads in the row loops.
std::vector<double> by_instance(const Stream &s, const std::vector<double> &per_type) {
    std::vector<double> out(s.n_events);
    for (std::size_t i = 0; i < s.n_events; ++i) out[i] = per_type[static_cast<std::size_t>(s.d[i])];
    return out;
}

// The history window of row n: instances first(n) .. n - 1.
inline std::size_t first_in_window(std::size_t n, std::size_t Nh) { return n > Nh ? n - Nh : 0; }

// Per-instance sums of a block: the entries of instance i over the rows of the block, kept
// by instance (a contiguous add in the row loops) and added to the per-type sums at the end
// of the block, in instance order.
struct InstanceSums {
    std::size_t first = 0;
    std::vector<double> a, b, c;
    void reset(std::size_t lo, std::size_t hi, std::size_t Nh) {
        first = first_in_window(lo, Nh);
        a.assign(hi - first, 0.0);
        b.assign(hi - first, 0.0);
        c.assign(hi - first, 0.0);
    }
};

// The types present in a sliding history window, counted.
struct WindowTypes {
    std::vector<std::size_t> count;
    void start(const Stream &s, std::size_t n) {
        count.assign(s.K, 0);
        for (std::size_t i = first_in_window(n, s.Nh); i < n; ++i) ++count[static_cast<std::size_t>(s.d[i])];
    }
    // from the window of row n to that of row n + 1
    void advance(const Stream &s, std::size_t n) {
        ++count[static_cast<std::size_t>(s.d[n])];
        if (n + 1 > s.Nh) --count[static_cast<std::size_t>(s.d[n - s.Nh])];
    }
};

// The compensator terms of a run of instances (decays b, spans D), the transcendental
// functions taken over the whole run: the same formulas as compensator().
struct CompensatorRun {
    std::vector<double> x, e, em, phi, d1, d2;
    // with_phi false leaves phi out (a trial step needs the derivatives only)
    void compute(Decay decay, double eta, const double *b, const double *D, std::size_t n, bool with_phi = true) {
        x.resize(n), e.resize(n), em.resize(n), phi.resize(n), d1.resize(n), d2.resize(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = b[i] * D[i];
        if (decay == Decay::exponential) {
            for (std::size_t i = 0; i < n; ++i) em[i] = -x[i];
            exp_batch(em.data(), e.data(), n);
            if (with_phi) expm1_batch(em.data(), em.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                phi[i] = -em[i];
                d1[i] = x[i] * e[i];
                d2[i] = x[i] * e[i] * (1.0 - x[i]);
            }
            return;
        }
        log1p_batch(x.data(), em.data(), n);
        for (std::size_t i = 0; i < n; ++i) em[i] = -(eta - 1.0) * em[i];
        exp_batch(em.data(), e.data(), n);
        if (with_phi) expm1_batch(em.data(), em.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double si = x[i] / (1.0 + x[i]);
            phi[i] = -em[i];
            d1[i] = (eta - 1.0) * e[i] * si;
            d2[i] = d1[i] * (1.0 - eta * si);
        }
    }
    // Phi(bt D) - Phi(b D) from db = bt - b, as compensator_change(), into phi.
    void change(Decay decay, double eta, const double *b, const double *db, const double *D, std::size_t n) {
        x.resize(n), e.resize(n), em.resize(n), phi.resize(n);
        if (decay == Decay::exponential) {
            for (std::size_t i = 0; i < n; ++i) x[i] = -b[i] * D[i], em[i] = -(db[i] * D[i]);
            exp_batch(x.data(), e.data(), n);
            expm1_batch(em.data(), em.data(), n);
            for (std::size_t i = 0; i < n; ++i) phi[i] = -e[i] * em[i];
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double xb = b[i] * D[i];
            x[i] = xb;
            em[i] = db[i] * D[i] / (1.0 + xb);
        }
        log1p_batch(x.data(), x.data(), n);
        log1p_batch(em.data(), em.data(), n);
        for (std::size_t i = 0; i < n; ++i) x[i] = -(eta - 1.0) * x[i], em[i] = -(eta - 1.0) * em[i];
        exp_batch(x.data(), e.data(), n);
        expm1_batch(em.data(), em.data(), n);
        for (std::size_t i = 0; i < n; ++i) phi[i] = -e[i] * em[i];
    }
};

// One pass over the history: lambda_n, qself, qhist (in place) and the sums.  With
// `keep_rows` false the rows of qhist are left as they are (a pass whose probabilities
// nothing reads: the exponential decay's steps take the sums alone).
EStepSums e_step(const Stream &s, const Blocks &blocks, const std::vector<double> &A, const std::vector<double> &mu,
                 const std::vector<double> &beta, double *qself, double *qhist, bool keep_rows = true) {
    const std::size_t K = s.K, Nh = s.Nh, N = s.N;
    const std::vector<double> bd = by_instance(s, beta);
    std::vector<EStepSums> parts(blocks.count, EStepSums(K));
    parallel::parallel_for(blocks.count, threads_for(s), [&](std::size_t b0, std::size_t b1) {
        const std::size_t width = std::min(Nh, N) + 1;
        std::vector<double> aux(width), tmp(width), Dv(width), scratch(keep_rows ? 0 : width);
        std::vector<double> qrow(4 * K, 0.0);
        // the L0 shares of a run of rows, their log1p taken together: (entry of L0, share)
        constexpr std::size_t kShareRun = 4096;
        std::vector<std::size_t> share_at(kShareRun + K);
        std::vector<double> shares(kShareRun + K);
        std::size_t share_count = 0;
        InstanceSums inst;
        WindowTypes present;
        CompensatorRun comp;
        std::vector<double> lams(blocks.rows);
        std::size_t lam_count = 0;
        for (std::size_t blk = b0; blk < b1; ++blk) {
            parallel::check_interrupt();  // a block is rows x Nh of work
            EStepSums &p = parts[blk];
            const std::size_t lo = blocks.begin(blk), hi = blocks.end(blk, s.n_events);
            inst.reset(lo, hi, Nh);
            present.start(s, lo);
            {  // the compensators of the block's instances
                const std::size_t top = std::min(hi, N), count = top > lo ? top - lo : 0;
                comp.compute(s.decay, s.eta, bd.data() + lo, s.stay + lo, count);
                for (std::size_t n = lo; n < top; ++n) {
                    const std::size_t c = static_cast<std::size_t>(s.d[n]), r = n - lo;
                    p.C[c] += comp.phi[r], p.Cd1[c] += comp.d1[r], p.Cd2[c] += comp.d2[r];
                }
            }
            auto flush_shares = [&] {
                log1p_batch(shares.data(), shares.data(), share_count);
                for (std::size_t k = 0; k < share_count; ++k) p.L0[share_at[k]] += shares[k];
                share_count = 0;
            };
            for (std::size_t n = lo; n < hi; ++n) {
                double *row = keep_rows ? qhist + n * Nh : scratch.data();
                if (n == 0) {
                    qself[0] = kNaN;
                    if (keep_rows)
                        for (std::size_t j = 0; j < Nh; ++j) row[j] = kNaN;
                    present.advance(s, n);
                    continue;
                }
                const std::size_t i0 = first_in_window(n, Nh), m = n - i0;
                const std::size_t dn = static_cast<std::size_t>(s.d[n]);
                const double *Arow = A.data() + dn * K;
                const double tn = s.t[n];
                const double *ti = s.t + i0, *bi = bd.data() + i0;
                const std::int64_t *di = s.d + i0;
                // the kernel values phi_{d_i}(t_n - t_i) / b... into aux, the lags into Dv
                if (s.decay == Decay::exponential) {
                    lag_exponents(m, tn, ti, bi, Dv.data(), aux.data());
                    exp_batch(aux.data(), aux.data(), m);
                } else if (s.int_eta > 0) {
                    // a whole exponent: (1 + x)^(-eta) by multiplication
                    lag_powers(m, tn, ti, bi, s.int_eta, Dv.data(), aux.data(), tmp.data());
                } else {
                    for (std::size_t j = 0; j < m; ++j) {
                        const double D = tn - ti[j];
                        Dv[j] = D;
                        tmp[j] = bi[j] * D;
                        aux[j] = 1.0 / (1.0 + tmp[j]);
                    }
                    log1p_batch(tmp.data(), tmp.data(), m);
                    for (std::size_t j = 0; j < m; ++j) tmp[j] *= -s.eta;
                    exp_batch(tmp.data(), tmp.data(), m);
                }
                // the entries A[d_n, d_i] phi_{d_i}(t_n - t_i)
                const double scale = s.decay == Decay::exponential ? 1.0 : s.eta - 1.0;
                const double *kv = s.decay == Decay::exponential ? aux.data() : tmp.data();
                const double entries = weighted_entries(m, Arow, di, scale, bi, kv, row);
                {  // the entries by type, in four copies (j mod 4) so that no add waits for the one before
                    std::size_t k = 0;
                    for (; k + 4 <= m; k += 4) {
                        qrow[static_cast<std::size_t>(di[k])] += row[k];
                        qrow[K + static_cast<std::size_t>(di[k + 1])] += row[k + 1];
                        qrow[2 * K + static_cast<std::size_t>(di[k + 2])] += row[k + 2];
                        qrow[3 * K + static_cast<std::size_t>(di[k + 3])] += row[k + 3];
                    }
                    for (; k < m; ++k) qrow[static_cast<std::size_t>(di[k])] += row[k];
                }
                const double lam = mu[dn] + entries;
                lams[lam_count++] = lam;
                const double inv = 1.0 / lam;
                const double qs = mu[dn] * inv;
                qself[n] = qs;
                p.self[dn] += qs;
                double *wa = inst.a.data() + (i0 - inst.first), *wb = inst.b.data() + (i0 - inst.first),
                       *wc = inst.c.data() + (i0 - inst.first);
                if (s.decay == Decay::exponential)
                    exponential_shares(m, inv, row, Dv.data(), wa);
                else
                    power_shares(m, inv, row, bi, Dv.data(), aux.data(), wb, wc);
                if (keep_rows)
                    for (std::size_t k = m; k < Nh; ++k) row[k] = 0.0;
                for (std::size_t c = 0; c < K; ++c) {
                    // a zero entry of A contributes nothing to S and its L0 sum is never read
                    if (present.count[c] == 0 || Arow[c] == 0.0) {
                        qrow[c] = qrow[K + c] = qrow[2 * K + c] = qrow[3 * K + c] = 0.0;
                        continue;
                    }
                    const double Q = ((qrow[c] + qrow[K + c]) + (qrow[2 * K + c] + qrow[3 * K + c])) * inv;
                    qrow[c] = qrow[K + c] = qrow[2 * K + c] = qrow[3 * K + c] = 0.0;
                    p.S[dn * K + c] += Q;
                    if (Q < 1.0) {
                        share_at[share_count] = dn * K + c;
                        shares[share_count++] = -Q;
                    } else {
                        p.L0[dn * K + c] += -kInf;
                    }
                }
                if (share_count >= kShareRun) flush_shares();
                present.advance(s, n);
            }
            flush_shares();
            // sum of log lambda_n over the block's rows, in row order
            log_batch(lams.data(), lams.data(), lam_count);
            for (std::size_t k = 0; k < lam_count; ++k) p.ll += lams[k];
            lam_count = 0;
            for (std::size_t i = inst.first; i < hi; ++i) {
                const std::size_t c = static_cast<std::size_t>(s.d[i]), li = i - inst.first;
                if (s.decay == Decay::exponential) {
                    p.b1[c] += inst.a[li];
                } else {
                    p.b2[c] += inst.b[li];
                    p.b3[c] += inst.c[li];
                }
            }
        }
    });
    EStepSums total(K);
    for (const EStepSums &p : parts) total.add(p);
    return total;
}

// Sums of the beta surrogate at trial decays (types with active[c] only).
struct BetaSums {
    std::vector<double> V, R1, R2, C, Cd1, Cd2;
    explicit BetaSums(std::size_t K) : V(K), R1(K), R2(K), C(K), Cd1(K), Cd2(K) {}
};

// Changes of the beta surrogate's sums from the accepted decays `base` to the trial decays `bt`,
// taken as sums of small differences so that a step's gain is resolved far below the rounding of
// the sums themselves: V[c] = sum q log((1 + bt D) / (1 + base D)) over the entries of cause c
// (power decay), C[c] = sum Phi(bt D') - Phi(base D') over its instances, both from db = bt - base
// as the step's gain takes it; R1, R2, Cd1, Cd2 are the derivative sums at bt.
BetaSums beta_pass(const Stream &s, const Blocks &blocks, const std::vector<double> &bt, const std::vector<double> &base,
                   const std::vector<double> &db, const std::vector<char> &active, const double *qhist) {
    const std::size_t K = s.K, Nh = s.Nh, N = s.N;
    std::vector<BetaSums> parts(blocks.count, BetaSums(K));
    const bool power = s.decay == Decay::power;
    // per instance: the accepted decay, the step's change (0 for the types that do not move)
    // and the trial decay of its type
    std::vector<double> bi, dbi, bti;
    if (power) {
        bi = by_instance(s, base);
        std::vector<double> moving(K);
        for (std::size_t c = 0; c < K; ++c) moving[c] = active[c] ? db[c] : 0.0;
        dbi = by_instance(s, moving);
        bti = by_instance(s, bt);
    }
    parallel::parallel_for(blocks.count, threads_for(s), [&](std::size_t b0, std::size_t b1) {
        std::vector<double> arg(std::min(Nh, N) + 1);
        InstanceSums inst;
        CompensatorRun at_trial, step;
        std::vector<std::size_t> moving_at;
        std::vector<double> span, b_run, bt_run, db_run;
        for (std::size_t blk = b0; blk < b1; ++blk) {
            parallel::check_interrupt();
            BetaSums &p = parts[blk];
            const std::size_t lo = blocks.begin(blk), hi = blocks.end(blk, s.n_events);
            // the compensators of the block's instances of the moving types
            const std::size_t top = std::min(hi, N), room = top > lo ? top - lo : 0;
            moving_at.resize(room), span.resize(room), b_run.resize(room), bt_run.resize(room), db_run.resize(room);
            std::size_t count = 0;
            for (std::size_t n = lo; n < top; ++n) {  // written always, kept when the type moves
                const std::size_t c = static_cast<std::size_t>(s.d[n]);
                moving_at[count] = c;
                span[count] = s.stay[n];
                b_run[count] = base[c], bt_run[count] = bt[c], db_run[count] = db[c];
                count += active[c] ? 1 : 0;
            }
            at_trial.compute(s.decay, s.eta, bt_run.data(), span.data(), count, false);
            step.change(s.decay, s.eta, b_run.data(), db_run.data(), span.data(), count);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t c = moving_at[r];
                p.C[c] += step.phi[r];
                p.Cd1[c] += at_trial.d1[r], p.Cd2[c] += at_trial.d2[r];
            }
            if (!power) continue;
            inst.reset(lo, hi, Nh);
            for (std::size_t n = std::max<std::size_t>(lo, 1); n < hi; ++n) {
                const std::size_t i0 = first_in_window(n, Nh), m = n - i0;
                const double *row = qhist + n * Nh;
                const double tn = s.t[n];
                const double *ti = s.t + i0, *b = bi.data() + i0, *dbv = dbi.data() + i0, *btv = bti.data() + i0;
                step_arguments(m, tn, ti, b, dbv, arg.data());
                log1p_batch(arg.data(), arg.data(), m);
                const std::size_t off = i0 - inst.first;
                step_sums(m, tn, ti, btv, row, arg.data(), inst.a.data() + off, inst.b.data() + off,
                          inst.c.data() + off);
            }
            for (std::size_t i = inst.first; i < hi; ++i) {
                const std::size_t c = static_cast<std::size_t>(s.d[i]), li = i - inst.first;
                if (!active[c]) continue;
                p.V[c] += inst.a[li];
                p.R1[c] += inst.b[li];
                p.R2[c] += inst.c[li];
            }
        }
    });
    BetaSums total(K);
    for (const BetaSums &p : parts) {
        for (std::size_t c = 0; c < K; ++c) {
            total.V[c] += p.V[c], total.R1[c] += p.R1[c], total.R2[c] += p.R2[c];
            total.C[c] += p.C[c], total.Cd1[c] += p.Cd1[c], total.Cd2[c] += p.Cd2[c];
        }
    }
    return total;
}

// The derivatives in u = log b of the beta surrogate of one type at b (sums taken at b), and the
// gain of a step from b to bt = b e^delta (sums of changes from beta_pass).
struct Slope {
    double g1, g2;
};

Slope beta_slope(const Stream &s, const FitOptions &o, double b, double Sq, double SqD, double Acol, double R1,
                 double R2, double Cd1, double Cd2) {
    double pen1 = 0, pen2 = 0;
    if (uses_gauss(o.prior)) pen1 += o.nu_beta * b * b, pen2 += 2 * o.nu_beta * b * b;
    if (uses_gamma(o.prior)) pen1 += o.b_beta * b - (o.a_beta - 1.0), pen2 += o.b_beta * b;
    if (s.decay == Decay::exponential) return {Sq - b * SqD - Acol * Cd1 - pen1, -b * SqD - Acol * Cd2 - pen2};
    return {Sq - s.eta * R1 - Acol * Cd1 - pen1, -s.eta * R2 - Acol * Cd2 - pen2};
}

double beta_gain(const Stream &s, const FitOptions &o, double delta, double b, double db, double Sq, double SqD,
                 double Acol, double dV, double dC) {
    double dpen = 0;
    if (uses_gauss(o.prior)) dpen += 0.5 * o.nu_beta * db * (2.0 * b + db);
    if (uses_gamma(o.prior)) dpen += o.b_beta * db - (o.a_beta - 1.0) * delta;
    if (s.decay == Decay::exponential) return Sq * delta - SqD * db - Acol * dC - dpen;
    return Sq * delta - s.eta * dV - Acol * dC - dpen;
}

double rel_change(double now, double before) {
    if (before == now) return 0.0;
    if (before == 0.0) return 1.0;
    return std::abs(now - before) / std::abs(before);
}

double loglik_of(const Stream &s, const EStepSums &e, const std::vector<double> &A, const std::vector<double> &mu) {
    double mu_sum = 0, comp = 0;
    for (double v : mu) mu_sum += v;
    for (std::size_t c = 0; c < s.K; ++c) {
        double col = 0;
        for (std::size_t d = 0; d < s.K; ++d) col += A[d * s.K + c];
        comp += col * e.C[c];
    }
    return e.ll - s.span() * mu_sum - comp;
}

}  // namespace

void check_options(const FitOptions &o) {
    if (!(o.sparse_level > 0.0 && o.sparse_level < 1.0))
        throw std::invalid_argument("sparse_level must lie strictly between 0 and 1, got " + num(o.sparse_level));
    if (o.decay == Decay::power && !(o.eta > 1.0))
        throw std::invalid_argument("eta must be greater than 1 for the power decay, got " + num(o.eta));
    if (o.itr_max < 1) throw std::invalid_argument("itr_max must be at least 1, got " + std::to_string(o.itr_max));
    if (std::isnan(o.err_threshold)) throw std::invalid_argument("err_threshold must be a number, got nan");
    if (!(o.nu_A >= 0.0) || !std::isfinite(o.nu_A))
        throw std::invalid_argument("nu_A must be a finite number of at least 0, got " + num(o.nu_A));
    if (uses_gauss(o.prior)) {
        if (!(o.nu_mu >= 0.0) || !std::isfinite(o.nu_mu))
            throw std::invalid_argument("nu_mu must be a finite number of at least 0, got " + num(o.nu_mu));
        if (!(o.nu_beta >= 0.0) || !std::isfinite(o.nu_beta))
            throw std::invalid_argument("nu_beta must be a finite number of at least 0, got " + num(o.nu_beta));
    }
    if (uses_gamma(o.prior)) {
        if (!(o.a_mu > 1.0) || !std::isfinite(o.a_mu))
            throw std::invalid_argument("a_mu (a Gamma shape) must be greater than 1, got " + num(o.a_mu));
        if (!(o.b_mu > 0.0) || !std::isfinite(o.b_mu))
            throw std::invalid_argument("b_mu (a Gamma rate) must be positive, got " + num(o.b_mu));
        if (!(o.a_beta > 1.0) || !std::isfinite(o.a_beta))
            throw std::invalid_argument("a_beta (a Gamma shape) must be greater than 1, got " + num(o.a_beta));
        if (!(o.b_beta > 0.0) || !std::isfinite(o.b_beta))
            throw std::invalid_argument("b_beta (a Gamma rate) must be positive, got " + num(o.b_beta));
    }
}

void check_timestamps(const double *t, std::size_t n) {
    if (n < 2)
        throw std::invalid_argument("at least two events are needed (the genesis event and one more), got " +
                                    std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i]))
            throw std::invalid_argument("timestamps must be finite: position " + std::to_string(i) + " holds " +
                                        num(t[i]));
        if (i > 0 && t[i] < t[i - 1])
            throw std::invalid_argument("timestamps must not decrease: position " + std::to_string(i) + " (" +
                                        num(t[i]) + ") is earlier than position " + std::to_string(i - 1) + " (" +
                                        num(t[i - 1]) + ")");
    }
    if (!(t[n - 1] > t[0])) throw std::invalid_argument("the timestamps span no time: the first equals the last");
}

double penalised_objective(double loglik, const double *A, const double *mu, const double *beta, std::size_t K,
                           const FitOptions &o) {
    const double tau = std::log(o.sparse_level / (1.0 - o.sparse_level));
    double J = loglik;
    for (std::size_t i = 0; i < K * K; ++i) {
        J -= 0.5 * o.nu_A * A[i] * A[i];
        if (A[i] != 0.0) J -= tau;
    }
    auto gamma_logpdf = [](double x, double a, double rate) {
        return (a - 1.0) * std::log(x) - rate * x + a * std::log(rate) - std::lgamma(a);
    };
    for (std::size_t k = 0; k < K; ++k) {
        if (uses_gauss(o.prior)) J -= 0.5 * o.nu_mu * mu[k] * mu[k] + 0.5 * o.nu_beta * beta[k] * beta[k];
        if (uses_gamma(o.prior)) J += gamma_logpdf(mu[k], o.a_mu, o.b_mu) + gamma_logpdf(beta[k], o.a_beta, o.b_beta);
    }
    return J;
}

FitResult fit(const double *t, const std::int64_t *type, std::size_t n_events, std::size_t K, std::size_t Nh,
              const FitOptions &o, double *qself, double *qhist, const Reporter &report) {
    check_options(o);
    check_timestamps(t, n_events);
    for (std::size_t i = 0; i < n_events; ++i)
        if (type[i] < 0 || static_cast<std::size_t>(type[i]) >= K)
            throw std::invalid_argument("event type index out of range at position " + std::to_string(i));
    const int int_eta = (o.eta == std::floor(o.eta) && o.eta >= 1.0 && o.eta <= 16.0) ? static_cast<int>(o.eta) : 0;
    std::vector<double> spans(n_events - 1);
    Stream s{t, type, n_events, n_events - 1, K, Nh, o.decay, o.eta, int_eta};
    for (std::size_t i = 0; i < s.N; ++i) spans[i] = t[s.leave(i)] - t[i];
    s.stay = spans.data();
    const Blocks blocks(n_events, K);
    const double T = s.span();
    const double tau = std::log(o.sparse_level / (1.0 - o.sparse_level));

    std::vector<double> counts(K, 0.0);
    for (std::size_t n = 1; n < n_events; ++n) counts[static_cast<std::size_t>(type[n])] += 1.0;
    std::vector<double> mu(K), beta(K, static_cast<double>(s.N) / T), A(K * K, 0.5 / static_cast<double>(K));
    for (std::size_t k = 0; k < K; ++k) mu[k] = 0.5 * (counts[k] + 1.0) / T;

    FitResult res;
    res.K = K;
    const double P_extra = uses_gamma(o.prior) ? o.a_mu - 1.0 : 0.0;
    const double L_mu = T + (uses_gamma(o.prior) ? o.b_mu : 0.0);
    const double nu_mu = uses_gauss(o.prior) ? o.nu_mu : 0.0;

    for (std::int64_t itr = 1; itr <= o.itr_max; ++itr) {
        parallel::check_interrupt();
        // the power decay's steps read the probabilities; the exponential one's need the sums only
        const EStepSums e = e_step(s, blocks, A, mu, beta, qself, qhist, o.decay == Decay::power);
        if (itr > 1) res.loglik.push_back(loglik_of(s, e, A, mu));
        const std::vector<double> A_old = A, mu_old = mu, beta_old = beta;

        // L0 step: drop an entry when that alone raises the penalised objective
        std::int64_t dropped = 0;
        for (std::size_t d = 0; d < K; ++d)
            for (std::size_t c = 0; c < K; ++c) {
                double &a = A[d * K + c];
                if (a == 0.0) continue;
                const double change = e.L0[d * K + c] + a * e.C[c] + 0.5 * o.nu_A * a * a + tau;
                if (change > 0.0) a = 0.0, ++dropped;
            }
        res.drops.push_back(dropped);

        // base intensities: the positive root of nu mu^2 + L mu - P = 0
        for (std::size_t k = 0; k < K; ++k) {
            const double P = e.self[k] + P_extra;
            mu[k] = P > 0.0 ? 2.0 * P / (L_mu + std::sqrt(L_mu * L_mu + 4.0 * nu_mu * P)) : 0.0;
        }
        // impact matrix: the positive root of nu_A a^2 + C a - S = 0 (old decays)
        for (std::size_t d = 0; d < K; ++d)
            for (std::size_t c = 0; c < K; ++c) {
                double &a = A[d * K + c];
                if (a == 0.0) continue;
                const double S = e.S[d * K + c], C = e.C[c];
                const double den = C + std::sqrt(C * C + 4.0 * o.nu_A * S);
                if (S <= 0.0) a = 0.0;
                else if (den > 0.0) a = 2.0 * S / den;
            }

        // decays: Newton steps on u = log b, a step kept only when it raises the surrogate
        std::vector<double> Sq(K, 0.0), Acol(K, 0.0);
        for (std::size_t d = 0; d < K; ++d)
            for (std::size_t c = 0; c < K; ++c) Sq[c] += e.S[d * K + c], Acol[c] += A[d * K + c];
        std::vector<double> u(K), b(K), delta(K, 0.0), bt(K), db(K, 0.0);
        std::vector<Slope> cur(K);
        std::vector<char> active(K, 0);
        auto propose = [&](std::size_t c) {
            const Slope &g = cur[c];
            double step;
            if (g.g2 < 0.0) step = -g.g1 / g.g2;
            else if (g.g1 != 0.0) step = g.g1 > 0.0 ? 1.0 : -1.0;
            else step = 0.0;
            if (!std::isfinite(step)) step = 0.0;
            step = std::clamp(step, -2.0, 2.0);
            delta[c] = step;
            active[c] = std::abs(std::expm1(step)) > 1e-12;
        };
        for (std::size_t c = 0; c < K; ++c) {
            u[c] = std::log(beta[c]);
            b[c] = beta[c];
            // a type that triggers nothing keeps its decay (the decay is not identified)
            if (Sq[c] == 0.0 && Acol[c] == 0.0) continue;
            cur[c] = beta_slope(s, o, b[c], Sq[c], e.b1[c], Acol[c], e.b2[c], e.b3[c], e.Cd1[c], e.Cd2[c]);
            propose(c);
        }
        for (int step = 0; step < 50; ++step) {
            bool any = false;
            for (std::size_t c = 0; c < K; ++c) {
                // the step's change of the decay, once: the pass and the gain use the same value
                db[c] = active[c] ? b[c] * std::expm1(delta[c]) : 0.0;
                bt[c] = b[c] + db[c];
                any = any || active[c];
            }
            if (!any) break;
            const BetaSums bs = beta_pass(s, blocks, bt, b, db, active, qhist);
            for (std::size_t c = 0; c < K; ++c) {
                if (!active[c]) continue;
                if (beta_gain(s, o, delta[c], b[c], db[c], Sq[c], e.b1[c], Acol[c], bs.V[c], bs.C[c]) > 0.0) {
                    u[c] += delta[c];
                    b[c] = bt[c];
                    cur[c] = beta_slope(s, o, b[c], Sq[c], e.b1[c], Acol[c], bs.R1[c], bs.R2[c], bs.Cd1[c], bs.Cd2[c]);
                    propose(c);
                } else {
                    delta[c] *= 0.5;
                    active[c] = std::abs(std::expm1(delta[c])) > 1e-12;
                }
            }
        }
        beta = b;

        double residual = 0.0;
        for (std::size_t k = 0; k < K; ++k)
            residual = std::max({residual, rel_change(mu[k], mu_old[k]), rel_change(beta[k], beta_old[k])});
        for (std::size_t i = 0; i < K * K; ++i) residual = std::max(residual, rel_change(A[i], A_old[i]));
        res.iterations = itr;
        if (report && o.reporting_interval > 0 && itr % o.reporting_interval == 0) report(itr, residual);
        if (residual < o.err_threshold) break;
    }

    // the log-likelihood of the final iteration, then the probabilities of the final matrix
    res.A_epsilon = A;
    {
        const EStepSums e = e_step(s, blocks, A, mu, beta, qself, qhist);
        res.loglik.push_back(loglik_of(s, e, A, mu));
    }
    bool thresholded = false;
    for (double &a : A)
        if (a != 0.0 && a < o.epsilon) a = 0.0, thresholded = true;
    if (thresholded) e_step(s, blocks, A, mu, beta, qself, qhist);
    res.A = std::move(A);
    res.mu = std::move(mu);
    res.beta = std::move(beta);
    return res;
}

}  // namespace zentra::hawkes
