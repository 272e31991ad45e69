/*
 * Fits and runs an exponential smoothing filter with a level, an optional damped trend, up to two
 * seasons and optional AR(1) errors, on data that may first go through a Box-Cox transform.
 * Fitting picks lambda, finds the seasons, tunes four candidate models and keeps the one with the
 * lowest AIC, together with the filter state after the last value. New values then move that state
 * with the parameters held fixed, and forecasts are read from it and mapped back to the original
 * scale. The cached responses depend on parameters and season lengths alone, so a refit or reset
 * empties them while absorbing a value does not.
 */
#include "zentra/engine/forecasting/bats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/optimize.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::engine {

// A sample size of zero or less selects the default; larger requests are capped at the int32
// maximum.
std::size_t BATSConfig::required_count() const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int64_t r = training_sample_size <= 0 ? kDefaultTrainingSampleSize : training_sample_size;
    return static_cast<std::size_t>(std::min(r, kMax));
}

// ------------------------------------------------------------------ Box-Cox

double box_cox(double y, double lambda) {
    // Lambda 1 is a plain shift and so accepts zero and negative values; with another lambda they
    // have no transform and give NaN. Example: y = 4, lambda = 0.5 gives (2 - 1) / 0.5 = 2.
    if (lambda == 1.0) return y - 1.0;
    if (!(y > 0.0)) return kNaN;
    if (lambda == 0.0) return std::log(y);
    return (std::pow(y, lambda) - 1.0) / lambda;
}

double inverse_box_cox(double z, double lambda) {
    if (lambda == 1.0) return z + 1.0;
    if (lambda == 0.0) return std::exp(z);
    const double base = lambda * z + 1.0;
    // For lambda > 0 the transform of a positive y stays above -1 / lambda. A z at or below that
    // bound maps to 0, the limit of the inverse there, while NaN stays NaN. With lambda 0.5, z =
    // -3 gives base -0.5 and hence 0.
    if (!(base > 0.0)) return std::isnan(base) ? kNaN : 0.0;
    return std::pow(base, 1.0 / lambda);
}

// Guerrero's method: cut y into blocks and take the lambda for which sd / mean^(1 - lambda) varies
// least between them. Values left over after the last whole block are ignored. Fewer than two
// blocks, or a value that is not positive and finite, gives 1, meaning no transform.
double box_cox_lambda(const std::vector<double> &y, std::size_t block) {
    block = std::max<std::size_t>(block, 2);
    const std::size_t blocks = y.size() / block;
    if (blocks < 2) return 1.0;
    for (double v : y)
        if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
    std::vector<double> mean(blocks), sd(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double s = 0.0;
        for (std::size_t i = 0; i < block; ++i) s += y[b * block + i];
        const double mu = s / static_cast<double>(block);
        double q = 0.0;
        for (std::size_t i = 0; i < block; ++i) q += (y[b * block + i] - mu) * (y[b * block + i] - mu);
        mean[b] = mu;
        sd[b] = std::sqrt(q / static_cast<double>(block - 1));
    }
    double best = 1.0, best_cv = kInf;
    for (int k = 0; k <= 20; ++k) {
        const double lambda = k / 20.0;
        double s = 0.0, q = 0.0;
        std::vector<double> ratio(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            // If the spread grows in proportion to the level, say means 10 and 100 with sds 1 and
            // 10, lambda 0 gives ratios 0.1 and 0.1, so the log is chosen.
            ratio[b] = sd[b] / std::pow(mean[b], 1.0 - lambda);
            s += ratio[b];
        }
        const double mu = s / static_cast<double>(blocks);
        for (double r : ratio) q += (r - mu) * (r - mu);
        // Blocks without any spread give mu = 0; the infinite score then never beats best_cv, and
        // lambda stays 1.
        const double cv = mu > 0.0 ? std::sqrt(q / static_cast<double>(blocks - 1)) / mu : kInf;
        // The strict comparison keeps the smaller lambda on a tie.
        if (cv < best_cv) {
            best_cv = cv;
            best = lambda;
        }
    }
    return best;
}

// ------------------------------------------------------------------ the filter

namespace {

// One-step prediction on the filter's scale. The slots at pos1 and pos2 belong to the next value,
// so this has to be called before step moves them on.
inline double predict(const BATSParams &p, const BATSState &s) {
    double v = s.level;
    if (p.trend) v += p.phi * s.trend;
    if (!s.s1.empty()) v += s.s1[s.pos1];
    if (!s.s2.empty()) v += s.s2[s.pos2];
    if (p.ar) v += p.rho * s.d;
    return v;
}

// Takes the one-step error e of the next value.
inline void step(const BATSParams &p, BATSState &s, double e) {
    // d is the AR(1) disturbance, the carried-over share of the old one plus the new error. It,
    // not e alone, corrects the level, trend and seasons.
    const double d = (p.ar ? p.rho * s.d : 0.0) + e;
    s.d = d;
    if (p.trend) {
        // The level has to be moved before the trend, because it needs the old slope, the one
        // predict used.
        s.level += p.phi * s.trend + p.alpha * d;
        s.trend = p.phi * s.trend + p.beta * d;
    } else {
        s.level += p.alpha * d;
    }
    if (!s.s1.empty()) {
        s.s1[s.pos1] += p.gamma1 * d;
        if (++s.pos1 == s.s1.size()) s.pos1 = 0;
    }
    if (!s.s2.empty()) {
        s.s2[s.pos2] += p.gamma2 * d;
        if (++s.pos2 == s.s2.size()) s.pos2 = 0;
    }
}

// Runs the filter through z from `start`; returns the SSE (inf when it diverges).
double run(const BATSParams &p, BATSState &s, const std::vector<double> &z, std::vector<double> *pred) {
    double sse = 0.0;
    for (std::size_t t = 0; t < z.size(); ++t) {
        const double f = predict(p, s);
        if (pred) (*pred)[t] = f;
        double e = z[t] - f;
        // A missing value counts as error 0: it adds nothing to the SSE, and the states move on
        // along their own prediction.
        if (!std::isfinite(z[t])) e = 0.0;
        sse += e * e;
        if (!std::isfinite(sse)) return kInf;
        step(p, s, e);
    }
    return sse;
}

// Seasonal indices of r for season m (mean 0), by position over complete cycles.
std::vector<double> indices(const std::vector<double> &r, std::size_t m) {
    // Each cycle is centred on its own mean before averaging, so a drift between cycles does not
    // leak into the indices. A trailing partial cycle is dropped. With m = 2, r = 1, 3, 2, 6 has
    // cycle means 2 and 4, which gives indices -1.5 and 1.5.
    std::vector<double> acc(m, 0.0);
    const std::size_t cycles = r.size() / m;
    for (std::size_t c = 0; c < cycles; ++c) {
        double mu = 0.0;
        for (std::size_t j = 0; j < m; ++j) mu += r[c * m + j];
        mu /= static_cast<double>(m);
        for (std::size_t j = 0; j < m; ++j) acc[j] += r[c * m + j] - mu;
    }
    for (double &a : acc) a /= static_cast<double>(std::max<std::size_t>(cycles, 1));
    return acc;
}

// Initial states: a least-squares line through the buffer, the seasonal indices of
// the shorter season against it, then those of the longer one on what remains.
BATSState initial_state(const std::vector<double> &z, std::size_t m1, std::size_t m2, bool trend) {
    const std::size_t n = z.size();
    double st = 0.0, sz = 0.0, stt = 0.0, stz = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double x = static_cast<double>(t);
        st += x;
        sz += z[t];
        stt += x * x;
        stz += x * z[t];
    }
    const double nn = static_cast<double>(n);
    const double den = nn * stt - st * st;
    // A single value leaves den at 0; the slope is then 0 and the line passes through that value.
    const double b = den > 0.0 ? (nn * stz - st * sz) / den : 0.0;
    const double a = (sz - b * st) / nn;
    std::vector<double> r(n);
    for (std::size_t t = 0; t < n; ++t) r[t] = z[t] - a - b * static_cast<double>(t);
    BATSState s;
    if (m1 >= 2) {
        s.s1 = indices(r, m1);
        // Index 0 is the slot of the first value. Taking the shorter season out first keeps its
        // pattern from being counted again in the longer one.
        for (std::size_t t = 0; t < n; ++t) r[t] -= s.s1[t % m1];
    }
    if (m2 >= 2) s.s2 = indices(r, m2);
    if (trend) {
        // The line is worth a at t = 0, and predict adds phi * b before the first value, so the
        // level starts one step earlier.
        s.level = a - b;
        s.trend = b;
    } else {
        // The level of the first stretch of the buffer.
        const std::size_t len = std::min(n, std::max<std::size_t>({m1, m2, 8}));
        double mu = 0.0;
        for (std::size_t t = 0; t < len; ++t) mu += z[t] - (m1 >= 2 ? s.s1[t % m1] : 0.0) - (m2 >= 2 ? s.s2[t % m2] : 0.0);
        s.level = mu / static_cast<double>(len);
    }
    return s;
}

// Says which parameters a candidate has, and so the length of its search vector. With trend, one
// season and AR that is 1 + 2 + 1 + 1 = 5.
struct Layout {
    bool trend, ar, s1, s2;
    std::size_t size() const { return 1 + (trend ? 2 : 0) + (s1 ? 1 : 0) + (s2 ? 1 : 0) + (ar ? 1 : 0); }
};

// Reads the search vector in the order alpha, beta, phi, gamma1, gamma2, rho, skipping absent
// parts. The add calls in fit must push in the same order.
BATSParams unpack(const Layout &l, const std::vector<double> &x) {
    BATSParams p;
    p.trend = l.trend;
    p.ar = l.ar;
    std::size_t i = 0;
    p.alpha = x[i++];
    if (l.trend) {
        p.beta = x[i++];
        p.phi = x[i++];
    }
    if (l.s1) p.gamma1 = x[i++];
    if (l.s2) p.gamma2 = x[i++];
    if (l.ar) p.rho = x[i++];
    return p;
}

}  // namespace

// ------------------------------------------------------------------ the model

bool BATSModel::fit(const std::vector<double> &y, std::vector<double> &in_sample) {
    // in_sample is written by index and must already hold n entries. When fit returns false, it
    // and the previous fit are left as they were.
    const std::size_t n = y.size();
    if (n == 0) return false;
    // Seasons longer than half the buffer are left out, so that each one has at least two complete
    // cycles to estimate its indices from.
    const std::int64_t half = static_cast<std::int64_t>(n / 2);
    const FFTSeasonSelector selector(0.0, 0);
    double lambda = 1.0;
    if (config_.box_cox) {
        std::vector<std::int64_t> raw;
        if (half >= 2) raw = selector.seasons(y, 2, half);
        std::size_t block = 8;
        // Blocks span at least the longest season found, so that seasonal swings count as spread
        // within a block and not as differences between block means. Without seasons the block is
        // 8, so 15 values make one block and lambda stays 1.
        for (std::int64_t m : raw) block = std::max(block, static_cast<std::size_t>(m));
        if (raw.empty()) block = 8;
        lambda = box_cox_lambda(y, block);
    }
    std::vector<double> z(n);
    // At lambda 1 the filter works on y itself, not on the y - 1 that box_cox returns. The later
    // conversions skip the transform at 1 too and must keep doing so.
    for (std::size_t t = 0; t < n; ++t) z[t] = lambda == 1.0 ? y[t] : box_cox(y[t], lambda);
    std::vector<std::int64_t> seasons;
    // Seasons are looked for again on the transformed values, since those are what the filter
    // sees.
    if (half >= 2) seasons = selector.seasons(z, 2, half);
    std::size_t m1 = 0, m2 = 0;
    for (std::int64_t m : seasons) {
        if (m < 2 || m > half) continue;
        if (m1 == 0)
            m1 = static_cast<std::size_t>(m);
        else if (static_cast<std::size_t>(m) != m1 && m2 == 0)
            m2 = static_cast<std::size_t>(m);
    }
    // initial_state expects the shorter season first.
    if (m2 != 0 && m2 < m1) std::swap(m1, m2);

    const bool has1 = m1 >= 2, has2 = m2 >= 2;
    // The four candidates are independent: fitted side by side, chosen in order.
    struct Candidate {
        BATSParams params;
        BATSState start;
        double aic = kInf;
    };
    std::array<Candidate, 4> cand;
    const unsigned threads = parallel::thread_count(4 * n, 4096);
    parallel::parallel_for(4, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            // Candidates 0 to 3 are: plain, AR, trend, trend with AR. Each writes only its own
            // slot of cand, so the threads need no lock.
            const Layout l{c >= 2, (c % 2) == 1, has1, has2};
            const BATSState start = initial_state(z, m1, m2, l.trend);
            std::vector<double> x0, lo, hi;
            auto add = [&](double v, double a, double b) {
                x0.push_back(v);
                lo.push_back(a);
                hi.push_back(b);
            };
            add(0.3, 0.0, 1.0);
            if (l.trend) {
                add(0.05, 0.0, 1.0);
                // Phi below 1 keeps long forecasts bounded: at 0.98 the damped sum tends to 0.98 /
                // 0.02 = 49 slopes.
                add(0.95, 0.8, 0.98);
            }
            if (l.s1) add(0.1, 0.0, 1.0);
            if (l.s2) add(0.1, 0.0, 1.0);
            if (l.ar) add(0.0, -0.95, 0.95);
            auto sse = [&](const std::vector<double> &x) {
                // run changes the state it is given, so each evaluation starts from a fresh copy.
                BATSState s = start;
                return run(unpack(l, x), s, z, nullptr);
            };
            const BoxMinimum found = nelder_mead_box(sse, x0, lo, hi, 80 * (l.size() + 1));
            if (!std::isfinite(found.value)) continue;
            // Smoothing parameters plus the initial level (and slope).
            const double k = static_cast<double>(l.size() + 1 + (l.trend ? 1 : 0));
            // The floor of 1e-300 keeps the logarithm finite when a model fits the data exactly.
            cand[c].aic = static_cast<double>(n) *
                              std::log(std::max(found.value, 1e-300) / static_cast<double>(n)) +
                          2.0 * k;
            cand[c].params = unpack(l, found.x);
            cand[c].start = start;
        }
    });
    bool have = false;
    BATSParams best;
    BATSState best_start;
    double best_aic = kInf;
    for (Candidate &c : cand)
        if (c.aic < best_aic) {
            have = true;
            best_aic = c.aic;
            best = c.params;
            best_start = std::move(c.start);
        }
    if (!have) return false;
    BATSState s = best_start;
    std::vector<double> pred(n);
    // The search kept only parameters, so the winner is run once more for its one-step predictions
    // and the state after the last value, from which forecasting goes on.
    run(best, s, z, &pred);
    for (std::size_t t = 0; t < n; ++t) in_sample[t] = lambda == 1.0 ? pred[t] : inverse_box_cox(pred[t], lambda);
    fitted_ = true;
    lambda_ = lambda;
    params_ = best;
    state_ = std::move(s);
    aic_ = best_aic;
    psi_.clear();
    ar_response_.clear();
    return true;
}

double BATSModel::predict_z() const { return predict(params_, state_); }

double BATSModel::predict_next() const {
    const double f = predict_z();
    return lambda_ == 1.0 ? f : inverse_box_cox(f, lambda_);
}

void BATSModel::absorb_z(double z) {
    // The error is taken against the prediction made before the state moves. A non-finite z gives
    // error 0, as in run.
    const double e = std::isfinite(z) ? z - predict_z() : 0.0;
    step(params_, state_, e);
}

void BATSModel::absorb(double y) {
    // A value without a transform (<= 0 when lambda < 1) is a missing observation.
    absorb_z(lambda_ == 1.0 ? y : box_cox(y, lambda_));
}

void BATSModel::extend_forecasts(std::vector<double> &f, std::size_t count) const {
    // f holds the forecasts for steps 1 to f.size() and is only appended to, so its entries must
    // come from the current state. The method is const but still fills the ar_response_ cache.
    const BATSParams &p = params_;
    const BATSState &s = state_;
    // The part without the error process in closed form (damped trend sum, seasonal
    // positions); the error process keeps feeding the states over the horizon, by a
    // response that depends on the parameters only.
    if (p.ar && ar_response_.size() < count) {
        if (ar_response_.empty()) {
            ar_sim_ = BATSState{};
            ar_sim_.s1.assign(s.s1.size(), 0.0);
            ar_sim_.s2.assign(s.s2.size(), 0.0);
            // Start with d = 1 and the other states at zero. The filter is linear, so this
            // response times the actual d is the AR part of the forecast. With alpha 0.2, rho 0.5
            // and no trend or season, it begins 0.5, then 0.1 + 0.25 = 0.35.
            ar_sim_.d = 1.0;
        }
        while (ar_response_.size() < count) {
            ar_response_.push_back(predict(p, ar_sim_));
            step(p, ar_sim_, 0.0);
        }
    }
    double damp = 0.0, phik = 1.0;
    // Rebuilds phi + phi^2 + ... up to the steps already in f. With phi 0.9, three steps give 0.9
    // + 0.81 + 0.729 = 2.439.
    for (std::size_t h = 1; h <= f.size(); ++h) {
        phik *= p.phi;
        damp += phik;
    }
    for (std::size_t h = f.size() + 1; h <= count; ++h) {
        phik *= p.phi;
        damp += phik;
        double v = s.level;
        if (p.trend) v += damp * s.trend;
        // Step 1 uses the slot at pos1, and later steps wrap round: pos1 = 5 in a season of 7
        // gives slot (5 + 3) % 7 = 1 for h = 4.
        if (!s.s1.empty()) v += s.s1[(s.pos1 + h - 1) % s.s1.size()];
        if (!s.s2.empty()) v += s.s2[(s.pos2 + h - 1) % s.s2.size()];
        if (p.ar) v += ar_response_[h - 1] * s.d;
        f.push_back(lambda_ == 1.0 ? v : inverse_box_cox(v, lambda_));
    }
}

void BATSModel::extend_psi(std::vector<double> &c, std::size_t count) const {
    // psi_j is the response of the j-step prediction to a unit error now: the filter
    // run from a zero state with one unit innovation, then none.
    if (psi_.empty()) {
        // The zeroed seasons need the right lengths but not the current positions, since a shock
        // returns to its slot one season later wherever it began.
        psi_sim_ = BATSState{};
        psi_sim_.s1.assign(state_.s1.size(), 0.0);
        psi_sim_.s2.assign(state_.s2.size(), 0.0);
        step(params_, psi_sim_, 1.0);
        // psi_0 is the unit error itself. With only a level and alpha 0.3 the sequence is 1, 0.3,
        // 0.3, and so on.
        psi_.push_back(1.0);
    }
    while (psi_.size() < count) {
        psi_.push_back(predict(params_, psi_sim_));
        step(params_, psi_sim_, 0.0);
    }
    while (c.size() < count) c.push_back(psi_[c.size()]);
}

// Drops the fit but keeps config_, so the model can be fitted again with the same settings.
void BATSModel::reset() {
    fitted_ = false;
    lambda_ = 1.0;
    params_ = BATSParams{};
    state_ = BATSState{};
    aic_ = 0.0;
    psi_.clear();
    ar_response_.clear();
}

// read takes the fields in exactly this order, and an unfitted model ends after its flag. The
// response caches are not stored, as they are rebuilt on demand.
void BATSModel::write(StateWriter &w) const {
    w.i64(config_.training_sample_size);
    w.boolean(config_.box_cox);
    w.boolean(fitted_);
    if (!fitted_) return;
    w.f64(lambda_);
    w.boolean(params_.trend);
    w.boolean(params_.ar);
    w.f64(params_.alpha);
    w.f64(params_.beta);
    w.f64(params_.phi);
    w.f64(params_.gamma1);
    w.f64(params_.gamma2);
    w.f64(params_.rho);
    w.f64(aic_);
    w.f64(state_.level);
    w.f64(state_.trend);
    w.f64(state_.d);
    w.f64s(state_.s1);
    w.i64(static_cast<std::int64_t>(state_.pos1));
    w.f64s(state_.s2);
    w.i64(static_cast<std::int64_t>(state_.pos2));
}

std::unique_ptr<BATSModel> BATSModel::read(StateReader &r) {
    BATSConfig c;
    c.training_sample_size = r.i64();
    c.box_cox = r.boolean();
    auto m = std::make_unique<BATSModel>(c);
    m->fitted_ = r.boolean();
    if (!m->fitted_) return m;
    m->lambda_ = r.f64();
    m->params_.trend = r.boolean();
    m->params_.ar = r.boolean();
    m->params_.alpha = r.f64();
    m->params_.beta = r.f64();
    m->params_.phi = r.f64();
    m->params_.gamma1 = r.f64();
    m->params_.gamma2 = r.f64();
    m->params_.rho = r.f64();
    m->aic_ = r.f64();
    m->state_.level = r.f64();
    m->state_.trend = r.f64();
    m->state_.d = r.f64();
    m->state_.s1 = r.f64s();
    const std::int64_t p1 = r.i64();
    m->state_.s2 = r.f64s();
    const std::int64_t p2 = r.i64();
    // Positions are checked while still signed, because a negative one would turn into a huge
    // index after the cast. A missing season must have position 0.
    auto bad_pos = [](std::int64_t p, std::size_t size) {
        return size == 0 ? p != 0 : (p < 0 || static_cast<std::size_t>(p) >= size);
    };
    // The negated range test refuses a NaN lambda as well. A season of length 1 is refused because
    // fit keeps only lengths of 2 or more.
    if (!(m->lambda_ >= 0.0 && m->lambda_ <= 1.0) || m->state_.s1.size() == 1 || m->state_.s2.size() == 1 ||
        bad_pos(p1, m->state_.s1.size()) || bad_pos(p2, m->state_.s2.size()))
        throw EngineError("corrupt engine state (BATS)");
    m->state_.pos1 = static_cast<std::size_t>(p1);
    m->state_.pos2 = static_cast<std::size_t>(p2);
    return m;
}

Description BATSModel::describe() const {
    Description d;
    d.emplace_back("box_cox_transform", std::vector<double>{config_.box_cox ? 1.0 : 0.0});
    if (!fitted_) return d;
    d.emplace_back("lambda", std::vector<double>{lambda_});
    d.emplace_back("trend", std::vector<double>{params_.trend ? 1.0 : 0.0});
    d.emplace_back("ar", std::vector<double>{params_.ar ? 1.0 : 0.0});
    d.emplace_back("alpha", std::vector<double>{params_.alpha});
    d.emplace_back("beta", std::vector<double>{params_.beta});
    d.emplace_back("phi", std::vector<double>{params_.phi});
    d.emplace_back("gamma1", std::vector<double>{params_.gamma1});
    d.emplace_back("gamma2", std::vector<double>{params_.gamma2});
    d.emplace_back("rho", std::vector<double>{params_.rho});
    d.emplace_back("aic", std::vector<double>{aic_});
    std::vector<double> seasons;
    if (!state_.s1.empty()) seasons.push_back(static_cast<double>(state_.s1.size()));
    if (!state_.s2.empty()) seasons.push_back(static_cast<double>(state_.s2.size()));
    d.emplace_back("season_lengths", seasons);
    d.emplace_back("level", std::vector<double>{state_.level});
    d.emplace_back("slope", std::vector<double>{state_.trend});
    d.emplace_back("ar_error", std::vector<double>{state_.d});
    // Turns the seasonal states so that the first entry belongs to the next value: 1, 2, 3 at
    // position 1 is listed as 2, 3, 1.
    auto rotated = [](const std::vector<double> &s, std::size_t pos) {
        std::vector<double> out(s.size());
        for (std::size_t j = 0; j < s.size(); ++j) out[j] = s[(pos + j) % s.size()];
        return out;
    };
    d.emplace_back("seasonal1", rotated(state_.s1, state_.pos1));
    d.emplace_back("seasonal2", rotated(state_.s2, state_.pos2));
    return d;
}

// Stores the two settings only; from_bytes reads them in the same order and builds a new algorithm
// from them.
std::string BATSAlgorithm::to_bytes() const {
    StateWriter w(StateTag::BATSAlgorithm);
    w.i64(config_.training_sample_size);
    w.boolean(config_.box_cox);
    return w.take();
}

std::shared_ptr<BATSAlgorithm> BATSAlgorithm::from_bytes(const std::string &bytes) {
    StateReader r(bytes, StateTag::BATSAlgorithm);
    BATSConfig c;
    c.training_sample_size = r.i64();
    c.box_cox = r.boolean();
    r.finish();
    return std::make_shared<BATSAlgorithm>(c);
}

}  // namespace zentra::engine
