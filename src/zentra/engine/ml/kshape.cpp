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
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::engine::kshape {

namespace {

using Complex = std::complex<double>;
using Spectrum = std::vector<Complex>;

constexpr double kConstantRelativeSd = 1e-10;
// State tag of a k-shape result (tags 50 to 52 belong to the analytics objects).
constexpr auto kResultTag = static_cast<StateTag>(50);

std::vector<double> znorm(const std::vector<double> &x) {
    const std::size_t m = x.size();
    double s = 0.0;
    for (double v : x) s += v;
    const double mu = s / static_cast<double>(m);
    double ss = 0.0;
    for (double v : x) ss += (v - mu) * (v - mu);
    const double sd = std::sqrt(ss / static_cast<double>(m));
    std::vector<double> out(m, 0.0);
    if (!(sd > kConstantRelativeSd * std::max(1.0, std::fabs(mu)))) return out;
    for (std::size_t i = 0; i < m; ++i) out[i] = (x[i] - mu) / sd;
    return out;
}

double norm2(const std::vector<double> &x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s);
}

bool all_zero(const std::vector<double> &x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
}

// Circular cross-correlations of rows of length m by FFT (the engine's real FFT for
// power-of-two lengths, Eigen's mixed-radix one otherwise): one per thread.
class Correlator {
public:
    explicit Correlator(std::size_t m) : m_(m) {
        if (fft::RealFFT::supports(m)) {
            own_ = std::make_unique<fft::RealFFT>(m);
        } else {
            engine_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        }
        padded_.assign(m, 0.0);
        cc_.assign(m, 0.0);
    }
    Spectrum spectrum(const std::vector<double> &x) {
        Spectrum out;
        if (own_) {
            out.resize(m_ / 2 + 1);
            own_->forward(x.data(), out.data());
            return out;
        }
        std::copy(x.begin(), x.end(), padded_.begin());
        engine_.fwd(out, padded_);
        return out;
    }
    // max over the circular shifts s = 0..m-1 of sum_t x[t] y[(t - s) mod m] / (|x| |y|) and
    // the first s reaching the largest sum; 0 and shift 0 when a norm is 0.
    std::pair<double, std::size_t> best(const Spectrum &X, double nx, const Spectrum &Y, double ny) {
        const double den = nx * ny;
        if (!(den > 0.0)) return {0.0, 0};
        product_.resize(X.size());
        for (std::size_t k = 0; k < X.size(); ++k) {
            const double ar = X[k].real(), ai = X[k].imag(), br = Y[k].real(), bi = -Y[k].imag();
            product_[k] = {ar * br - ai * bi, ar * bi + ai * br};
        }
        if (own_)
            own_->inverse(product_.data(), cc_.data());
        else
            engine_.inv(cc_, product_, m_);
        // the largest correlation (four running maxima, no branches), then its first shift
        double lanes[4] = {cc_[0], cc_[0], cc_[0], cc_[0]};
        std::size_t s = 0;
        for (; s + 4 <= m_; s += 4)
            for (std::size_t l = 0; l < 4; ++l) lanes[l] = cc_[s + l] > lanes[l] ? cc_[s + l] : lanes[l];
        double top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        for (; s < m_; ++s) top = cc_[s] > top ? cc_[s] : top;
        std::size_t at = 0;
        while (cc_[at] != top) ++at;
        return {top / den, at};
    }

private:
    std::size_t m_;
    std::unique_ptr<fft::RealFFT> own_;
    Eigen::FFT<double> engine_;
    std::vector<double> padded_, cc_;
    Spectrum product_;
};

// y moved s places to the right, circularly.
std::vector<double> shifted(const std::vector<double> &y, std::size_t s) {
    const std::size_t m = y.size();
    std::vector<double> out(m);
    for (std::size_t t = 0; t < m; ++t) out[t] = y[(t + m - s) % m];
    return out;
}

std::vector<double> top_eigenvector(const Eigen::MatrixXd &M, bool use_eigen) {
    const auto m = M.rows();
    Eigen::VectorXd v;
    bool done = false;
    if (!use_eigen) {
        Eigen::VectorXd x(m);
        for (Eigen::Index i = 0; i < m; ++i) x[i] = std::sin(static_cast<double>(i) + 1.0);
        x.normalize();
        for (int it = 0; it < kPowerIterations; ++it) {
            Eigen::VectorXd y = M * x;
            const double n = y.norm();
            if (!(n > 0.0)) break;
            y /= n;
            if ((y - x).norm() < kPowerTolerance) {
                v = y;
                done = true;
                break;
            }
            x = y;
        }
    }
    if (!done) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(M);
        v = solver.eigenvectors().col(m - 1);
    }
    return std::vector<double>(v.data(), v.data() + m);
}

// The shape of rows already aligned.
std::vector<double> shape_of(const std::vector<std::vector<double>> &aligned, std::size_t m, bool use_eigen) {
    if (aligned.empty()) return std::vector<double>(m, 0.0);
    const auto mm = static_cast<Eigen::Index>(m);
    Eigen::MatrixXd A(static_cast<Eigen::Index>(aligned.size()), mm);
    for (std::size_t r = 0; r < aligned.size(); ++r)
        for (std::size_t c = 0; c < m; ++c) A(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = aligned[r][c];
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(mm, mm);
    S.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
    S = S.selfadjointView<Eigen::Lower>();
    // Q^T S Q with Q = I - 11^T/m: S with its row and column means taken out.
    const Eigen::VectorXd rows = S.rowwise().mean();
    const double total = rows.mean();
    Eigen::MatrixXd M(mm, mm);
    for (Eigen::Index j = 0; j < mm; ++j)
        for (Eigen::Index i = 0; i < mm; ++i) M(i, j) = S(i, j) - rows[i] - rows[j] + total;
    std::vector<double> v = top_eigenvector(M, use_eigen);
    double sum = 0.0;
    for (const auto &a : aligned)
        for (std::size_t c = 0; c < m; ++c) sum += v[c] * a[c];
    if (sum < 0.0)
        for (double &x : v) x = -x;
    return znorm(v);
}

struct Members {
    const std::vector<std::vector<double>> *rows;
    std::vector<Spectrum> spectra;
    std::vector<double> norms;
    std::size_t m;
};

Members prepare(const std::vector<std::vector<double>> &x) {
    Members p{&x, {}, {}, x.front().size()};
    Correlator corr(p.m);
    p.spectra.reserve(x.size());
    for (const auto &r : x) {
        p.spectra.push_back(corr.spectrum(r));
        p.norms.push_back(norm2(r));
    }
    return p;
}

struct RunResult {
    std::vector<std::int64_t> labels;
    std::vector<std::vector<double>> centroids;
    double inertia = 0.0;
};

double uniform01(std::mt19937_64 &gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

RunResult one_run(const Members &p, std::int64_t kk, bool use_eigen, Strategy strategy, std::uint64_t seed) {
    const auto &x = *p.rows;
    const std::size_t M = x.size(), m = p.m, k = static_cast<std::size_t>(kk);
    std::mt19937_64 gen(seed);
    Correlator corr(m);
    RunResult r;
    r.labels.assign(M, 0);
    r.centroids.assign(k, std::vector<double>(m, 0.0));
    std::vector<double> dist(M, 0.0);
    auto distance_to = [&](const Spectrum &C, double cn, std::size_t q) { return 1.0 - corr.best(C, cn, p.spectra[q], p.norms[q]).first; };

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
            --count[static_cast<std::size_t>(labels[static_cast<std::size_t>(far)])];
            labels[static_cast<std::size_t>(far)] = static_cast<std::int64_t>(j);
            ++count[j];
            const Spectrum C = corr.spectrum(r.centroids[j]);
            dist[static_cast<std::size_t>(far)] = distance_to(C, norm2(r.centroids[j]), static_cast<std::size_t>(far));
        }
    };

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
                double total = 0.0;
                for (std::size_t q = 0; q < M; ++q) {
                    d[q] = std::min(d[q], 1.0 - corr.best(p.spectra[c], p.norms[c], p.spectra[q], p.norms[q]).first);
                    if (taken[q]) d[q] = 0.0;
                    total += d[q] * d[q];
                }
                std::size_t next = M;
                if (total > 0.0) {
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
            for (std::size_t j = 0; j < k; ++j) r.centroids[j] = x[chosen[j]];
            for (std::size_t q = 0; q < M; ++q) {
                double bestd = std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < k; ++j) {
                    const std::size_t c = chosen[j];
                    const double dq = 1.0 - corr.best(p.spectra[c], p.norms[c], p.spectra[q], p.norms[q]).first;
                    if (dq < bestd) {
                        bestd = dq;
                        r.labels[q] = static_cast<std::int64_t>(j);
                    }
                }
                dist[q] = bestd;
            }
            fill_empty(r.labels);
            break;
        }
    }

    std::vector<Spectrum> cspec(k);
    std::vector<double> cnorm(k);
    for (int it = 0; it < kMaxIterations; ++it) {
        // refit every centroid from its members aligned to it
        for (std::size_t j = 0; j < k; ++j) {
            const std::vector<double> &ref = r.centroids[j];
            const bool zero = all_zero(ref);
            const Spectrum R = zero ? Spectrum{} : corr.spectrum(ref);
            const double rn = norm2(ref);
            std::vector<std::vector<double>> aligned;
            for (std::size_t q = 0; q < M; ++q) {
                if (r.labels[q] != static_cast<std::int64_t>(j)) continue;
                if (zero)
                    aligned.push_back(x[q]);
                else
                    aligned.push_back(shifted(x[q], corr.best(R, rn, p.spectra[q], p.norms[q]).second));
            }
            r.centroids[j] = shape_of(aligned, m, use_eigen);
            cspec[j] = corr.spectrum(r.centroids[j]);
            cnorm[j] = norm2(r.centroids[j]);
        }
        std::vector<std::int64_t> next(M, 0);
        for (std::size_t q = 0; q < M; ++q) {
            double bestd = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < k; ++j) {
                const double dq = distance_to(cspec[j], cnorm[j], q);
                if (dq < bestd) {
                    bestd = dq;
                    next[q] = static_cast<std::int64_t>(j);
                }
            }
            dist[q] = bestd;
        }
        fill_empty(next);
        const bool same = next == r.labels;
        r.labels = std::move(next);
        if (same) break;
    }
    r.inertia = 0.0;
    for (std::size_t q = 0; q < M; ++q) {
        const auto j = static_cast<std::size_t>(r.labels[q]);
        r.inertia += distance_to(cspec[j], cnorm[j], q);
    }
    return r;
}

void check_runs(std::int64_t num_runs) {
    if (num_runs < 1) throw EngineError("num_runs = " + std::to_string(num_runs) + " must be at least 1");
}

Result best_of_runs(const Members &p, std::int64_t k, std::int64_t num_runs, bool use_eigen, Strategy strategy) {
    std::vector<RunResult> runs(static_cast<std::size_t>(num_runs));
    parallel::parallel_for(runs.size(), parallel::num_threads(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) runs[i] = one_run(p, k, use_eigen, strategy, i);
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
    if (out[0].empty()) throw EngineError("k-shape needs members with at least one value");
    return out;
}

double sbd(const std::vector<double> &x, const std::vector<double> &y, std::vector<double> *aligned) {
    if (x.size() != y.size() || x.empty()) throw EngineError("SBD needs two rows of one length");
    Correlator corr(x.size());
    const auto [v, s] = corr.best(corr.spectrum(x), norm2(x), corr.spectrum(y), norm2(y));
    if (aligned) *aligned = shifted(y, s);
    return 1.0 - v;
}

std::vector<double> extract_shape(const std::vector<const std::vector<double> *> &rows,
                                  const std::vector<double> &reference, bool use_eigen) {
    const std::size_t m = reference.size();
    const bool zero = all_zero(reference);
    std::vector<std::vector<double>> aligned;
    for (const auto *r : rows) {
        if (zero) {
            aligned.push_back(*r);
        } else {
            std::vector<double> a;
            sbd(reference, *r, &a);
            aligned.push_back(std::move(a));
        }
    }
    return shape_of(aligned, m, use_eigen);
}

Result run(const std::vector<std::vector<double>> &x, std::int64_t k, std::int64_t num_runs, bool use_eigen,
           Strategy strategy) {
    if (k < 1 || static_cast<std::uint64_t>(k) > x.size())
        throw EngineError("k = " + std::to_string(k) + " must lie in 1.." + std::to_string(x.size()) +
                          " (the member count)");
    check_runs(num_runs);
    return best_of_runs(prepare(x), k, num_runs, use_eigen, strategy);
}

std::vector<double> sbd_matrix(const std::vector<std::vector<double>> &x) {
    const std::size_t M = x.size();
    std::vector<double> d(M * M, 0.0);
    if (M == 0) return d;
    const Members p = prepare(x);
    parallel::parallel_for(M, parallel::thread_count(M * M * p.m, std::size_t{1} << 18, 1u << 16),
                           [&](std::size_t b, std::size_t e) {
                               Correlator corr(p.m);
                               for (std::size_t i = b; i < e; ++i)
                                   for (std::size_t j = i + 1; j < M; ++j) {
                                       const double v =
                                           1.0 - corr.best(p.spectra[i], p.norms[i], p.spectra[j], p.norms[j]).first;
                                       d[i * M + j] = v;
                                       d[j * M + i] = v;
                                   }
                           });
    return d;
}

double silhouette(const std::vector<double> &d, const std::vector<std::int64_t> &labels, std::int64_t kk) {
    const std::size_t M = labels.size(), k = static_cast<std::size_t>(kk);
    std::vector<std::size_t> size(k, 0);
    for (auto l : labels) ++size[static_cast<std::size_t>(l)];
    double total = 0.0;
    std::vector<double> sums(k);
    for (std::size_t p = 0; p < M; ++p) {
        const auto own = static_cast<std::size_t>(labels[p]);
        if (size[own] <= 1) continue;
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t q = 0; q < M; ++q) sums[static_cast<std::size_t>(labels[q])] += d[p * M + q];
        const double a = sums[own] / static_cast<double>(size[own] - 1);
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < k; ++j)
            if (j != own && size[j] > 0) b = std::min(b, sums[j] / static_cast<double>(size[j]));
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
    const std::int64_t from = std::max<std::int64_t>(lo, 2), to = std::min(hi, count);
    if (from > to)
        throw EngineError("explore has no cluster count to try between " + std::to_string(lo) + " and " +
                          std::to_string(hi) + " for " + std::to_string(count) + " members (k must lie in 2.." +
                          std::to_string(count) + ")");
    const Members p = prepare(x);
    const std::vector<double> d = sbd_matrix(x);
    Result best;
    double best_score = -std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::int64_t, double>> scores;
    for (std::int64_t k = from; k <= to; ++k) {
        Result r = best_of_runs(p, k, num_runs, use_eigen, strategy);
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
    const std::size_t n = r.count(bytes.size() / 8);
    for (std::size_t i = 0; i < n; ++i) {
        out.labels.push_back(r.i64());
        if (out.labels.back() < 0 || out.labels.back() >= out.k) throw EngineError("corrupt k-shape state");
    }
    const std::size_t c = r.count(bytes.size());
    for (std::size_t i = 0; i < c; ++i) out.centroids.push_back(r.f64s());
    out.inertia = r.f64();
    out.explored = r.boolean();
    const std::size_t s = r.count(bytes.size() / 16);
    for (std::size_t i = 0; i < s; ++i) {
        const std::int64_t kk = r.i64();
        out.scores.emplace_back(kk, r.f64());
    }
    r.finish();
    if (out.k < 1 || static_cast<std::size_t>(out.k) != out.centroids.size()) throw EngineError("corrupt k-shape state");
    return out;
}

}  // namespace zentra::engine::kshape
