/*
 * Holt-Winters smoothing with an additive or multiplicative season and an optionally damped trend,
 * from the choice of a season length to forecasts and stored state. A fit derives starting states
 * from the training series, scores parameter sets by one-step errors, and filters the series once
 * more with the chosen set. The level, trend, seasonal indices and season position left by that
 * pass are what later predictions read and each absorbed value advances. Predictions, forecasts
 * and absorbing need a fitted model, since the seasonal indices are empty before that. Readers
 * take fields in exactly the order the writers put them.
 */
#include "zentra/engine/forecasting/holt_winters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/optimize.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::engine {

// ------------------------------------------------------------------ configuration

std::size_t HWConfig::required_count() const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    std::int64_t r;
    // An explicit sample count wins over the season-based size, which asks for at least two
    // seasons because the starting states compare two season means.
    if (training_sample_count != 0) {
        r = training_sample_count;
    } else {
        const std::int64_t len = selector ? max_samples_per_season : samples_per_season;
        const std::int64_t k = std::max<std::int64_t>(training_season_count, 2);
        // Dividing before multiplying keeps the product from overflowing: with len 1,000,000,000
        // and k 3, kMax / k is 715,827,882, so the result is kMax. A length of zero or less gives
        // 0 and ends up at the default below, as does a negative explicit count.
        r = len <= 0 ? 0 : (len > kMax / k ? kMax : len * k);
    }
    if (r <= 0) r = kDefaultTrainingSampleCount;
    return static_cast<std::size_t>(std::min(r, kMax));
}

// The presence flag goes first so that the reader knows whether the two selector fields follow; an
// empty optional takes up just the flag.
void write_field(StateWriter &w, const std::optional<FFTSeasonSelector> &s) {
    w.boolean(s.has_value());
    if (!s) return;
    w.f64(s->sub_season_percent_delta());
    w.i64(s->max_season_length());
}

void read_field(StateReader &r, std::optional<FFTSeasonSelector> &s) {
    s.reset();
    if (!r.boolean()) return;
    const double delta = r.f64();
    const std::int64_t max_len = r.i64();
    s.emplace(delta, max_len);
}

// The metric's numeric value is part of the stored format, so renumbering the enum would change
// the meaning of existing states.
void write_field(StateWriter &w, ErrorMetric m) { w.u8(static_cast<std::uint8_t>(m)); }
void read_field(StateReader &r, ErrorMetric &m) { m = error_metric_from_index(r.u8()); }

void HWConfig::write(StateWriter &w) const { write_fields(w, *this); }

HWConfig HWConfig::read(StateReader &r) {
    HWConfig c;
    read_fields(r, c);
    return c;
}

void HWConfig::write_added(StateWriter &w) const { write_added_fields(w, *this); }

void HWConfig::read_added(StateReader &r) {
    refine_fit = false;  // a state older than the refinement was fitted by the grid alone
    read_added_fields(r, *this);
}

// ------------------------------------------------------------------ initial states

namespace {

// Seasonal indices of y against the line a + b*i (i counted from 1), averaged by
// season position over the complete seasons and normalised to mean 0 (or 1).  With
// `least_squares` a multiplicative index is sum y * line / sum line^2.
std::vector<double> seasonal_indices(const std::vector<double> &y, std::size_t m, bool mult, double a, double b,
                                     bool least_squares = false) {
    // Integer division drops an incomplete last season, so each position is averaged over the same
    // number of seasons.
    const std::size_t seasons = y.size() / m;
    std::vector<double> acc(m, 0.0);
    std::vector<double> cnt(m, 0.0);
    for (std::size_t q = 0; q < seasons; ++q)
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t k = q * m + j;
            const double line = a + b * static_cast<double>(k + 1);
            if (mult) {
                // A ratio to a line at or below zero has no meaning as an index. The negated test
                // also skips a NaN line, and a position with nothing left falls back to the
                // neutral 1 below.
                if (!(line > 0.0)) continue;
                // Minimising the sum of (y - s * line)^2 for one position gives s = sum y * line /
                // sum line^2. The denominator is gathered in cnt, so both variants share the
                // division after the loop.
                if (least_squares) {
                    acc[j] += y[k] * line;
                    cnt[j] += line * line;
                    continue;
                }
                acc[j] += y[k] / line;
            } else {
                acc[j] += y[k] - line;
            }
            cnt[j] += 1.0;
        }
    double mean = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        acc[j] = cnt[j] > 0.0 ? acc[j] / cnt[j] : (mult ? 1.0 : 0.0);
        mean += acc[j];
    }
    // Normalising leaves the overall height of the series to the line alone; otherwise a constant
    // could move freely between level and indices.
    mean /= static_cast<double>(m);
    for (double &s : acc) {
        if (mult)
            s = mean > 0.0 ? s / mean : 1.0;
        else
            s -= mean;
    }
    return acc;
}

}  // namespace

HWStates hw_initial_states(const std::vector<double> &y, std::size_t m, bool mult, bool every_season) {
    HWStates st;
    const std::size_t n = y.size();
    // Without two complete seasons, one neutral index is returned, so such states suit a filter
    // with m = 1 only. The level lies one step before the first value: for 5, 7 the trend is 2 and
    // the level 3, so the undamped first forecast is 5.
    if (m <= 1 || n < 2 * m) {
        st.seasonal = {mult ? 1.0 : 0.0};
        if (n >= 2) {
            st.trend = y[1] - y[0];
            st.level = y[0] - st.trend;
        } else if (n == 1) {
            st.level = y[0];
        }
        return st;
    }
    const double md = static_cast<double>(m);
    double mean1 = 0.0, mean2 = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        mean1 += y[j];
        mean2 += y[m + j];
    }
    mean1 /= md;
    mean2 /= md;
    // The season means belong to the points i = (m + 1) / 2 and m steps later. With m = 4 and
    // means 10 and 18, b is 2 and a is 10 - 2 * 5 / 2 = 5, and the line gives 10 again at i = 2.5.
    double b = (mean2 - mean1) / md;
    double a = mean1 - b * (md + 1.0) / 2.0;
    std::vector<double> s = seasonal_indices(y, m, mult, a, b, every_season);
    // Refinement: the line through the deseasonalised first two seasons (or every
    // complete season), then the indices again, until they settle.  A noise-free
    // series is recovered exactly.
    std::vector<double> d(every_season ? n / m * m : 2 * m);
    for (int iter = 0; iter < 100; ++iter) {
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = mult ? y[k] / s[k % m] : y[k] - s[k % m];
        const Line line = fit_line(d.data(), d.size());
        const double b2 = line.slope;
        const double a2 = line.intercept - line.slope;  // the line at i = 0 (k = -1)
        std::vector<double> s2 = seasonal_indices(y, m, mult, a2, b2, every_season);
        double delta = 0.0, scale = 1.0;
        for (std::size_t j = 0; j < m; ++j) {
            delta = std::max(delta, std::fabs(s2[j] - s[j]));
            scale = std::max(scale, std::fabs(s2[j]));
        }
        // Leaving before the assignments keeps the line and indices of the previous round when the
        // new line is not finite.
        if (!std::isfinite(a2) || !std::isfinite(b2) || !std::isfinite(delta)) break;
        a = a2;
        b = b2;
        s = std::move(s2);
        // The tolerance is relative to the largest index but never below 1e-15, since scale starts
        // at 1; additive indices near zero would otherwise ask for needless rounds.
        if (delta <= 1e-15 * scale) break;
    }
    st.level = a;
    st.trend = b;
    st.seasonal = std::move(s);
    return st;
}

// Weight of an error in the forecast j steps after it, for j >= 1. The error moves the level by
// alpha, the trend by alpha * beta, and its own season position by (1 - alpha) * gamma, which
// returns when j is a multiple of m. With alpha 0.5, beta 0.2, gamma 0.5, phi 1, m 4 and j 4 this
// is 0.5 + 0.1 * 4 + 0.25 = 1.15.
double hw_psi(const HWParams &p, std::size_t m, std::size_t j) {
    double damp_sum;
    // The sum phi + phi^2 + ... + phi^j has a closed form that is 0 / 0 at phi = 1, so the
    // undamped case is kept apart.
    if (p.phi == 1.0)
        damp_sum = static_cast<double>(j);
    else
        damp_sum = p.phi * (1.0 - std::pow(p.phi, static_cast<double>(j))) / (1.0 - p.phi);
    double c = p.alpha + p.alpha * p.beta * damp_sum;
    if (m > 1 && j % m == 0) c += (1.0 - p.alpha) * p.gamma;
    return c;
}

// Order matters, because hw_search settles ties in favour of the earlier entry: alpha varies
// slowest and phi fastest. The full seasonal, damped grid has 19 * 19 * 19 * 5 = 34,295 entries,
// the limited one 6 * 6 * 6 * 5 = 1,080.
std::vector<HWParams> hw_grid(bool limited, bool damped, bool seasonal) {
    std::vector<double> values;
    if (limited) {
        values = {0.1, 0.2, 0.3, 0.5, 0.7, 0.9};
    } else {
        for (int i = 1; i <= 19; ++i) values.push_back(0.05 * i);
    }
    std::vector<double> phis = damped ? std::vector<double>{0.80, 0.85, 0.90, 0.95, 0.98} : std::vector<double>{1.0};
    std::vector<double> gammas = seasonal ? values : std::vector<double>{0.0};
    std::vector<HWParams> grid;
    grid.reserve(values.size() * values.size() * gammas.size() * phis.size());
    for (double a : values)
        for (double b : values)
            for (double g : gammas)
                for (double f : phis) grid.push_back({a, b, g, f});
    return grid;
}

// ------------------------------------------------------------------ the filter

namespace {

// Smoothing state between two observations; pos is the season position of the next one, so
// seasonal[pos] is the index its forecast uses.
struct FilterState {
    double level;
    double trend;
    std::vector<double> seasonal;
    std::size_t pos;
};

// Holds the series by reference, so it must not outlive it. Errors are scored for t in
// [score_from, score_to), while values outside that range still pass through the filter.
struct FilterRun {
    const std::vector<double> &y;
    std::size_t m;
    std::size_t score_from;
    std::size_t score_to;
};

// Must run before absorb_value for the same observation, because absorbing advances pos to the
// next season position.
template <bool Mult>
inline double one_step(const FilterState &s, double phi) {
    if constexpr (Mult)
        return (s.level + phi * s.trend) * s.seasonal[s.pos];
    else
        return s.level + phi * s.trend + s.seasonal[s.pos];
}

// Moves the state past one observation. Additive example with level 10, trend 1, index 2, phi 1,
// alpha 0.5, beta 0.2, gamma 0.4 and y 15: the forecast is 13, the error 2, and the new level is
// 12, the trend 1.2 and the index 2.4.
template <bool Mult>
inline void absorb_value(FilterState &s, const HWParams &p, std::size_t m, double y) {
    const double base = s.level + p.phi * s.trend;
    const double sea = s.seasonal[s.pos];
    if constexpr (Mult) {
        const double level = p.alpha * y / sea + (1.0 - p.alpha) * base;
        // The trend needs the old level and the index the new one, hence the local variable and
        // the late store into s.level.
        s.trend = p.beta * (level - s.level) + (1.0 - p.beta) * p.phi * s.trend;
        if (m > 1) s.seasonal[s.pos] = p.gamma * y / level + (1.0 - p.gamma) * sea;
        s.level = level;
    } else {
        const double e = y - (base + sea);
        s.level = base + p.alpha * e;
        s.trend = p.phi * s.trend + p.alpha * p.beta * e;
        // The factor (1 - alpha) is the share of the error the level has not taken up. With m = 1
        // the index stays neutral, or it would compete with the level.
        if (m > 1) s.seasonal[s.pos] = sea + (1.0 - p.alpha) * p.gamma * e;
    }
    if (++s.pos == m) s.pos = 0;
}

// Filters the whole series from the given start, whose first seasonal index belongs to y[0]. Each
// forecast is made before its value is absorbed, so the scored errors are true one-step errors.
// in_sample is written by index and must already hold y.size() elements; its first m entries
// become NaN.
template <bool Mult>
ErrorAccumulator run_filter(const FilterRun &run, const HWStates &start, const HWParams &p, FilterState *final_state,
                            std::vector<double> *in_sample) {
    FilterState s{start.level, start.trend, start.seasonal, 0};
    ErrorAccumulator acc;
    const std::size_t n = run.y.size();
    for (std::size_t t = 0; t < n; ++t) {
        const double f = one_step<Mult>(s, p.phi);
        const double y = run.y[t];
        if (in_sample) (*in_sample)[t] = t >= run.m ? f : kNaN;
        if (t >= run.score_from && t < run.score_to) acc.add(y, f);
        absorb_value<Mult>(s, p, run.m, y);
    }
    if (final_state) *final_state = std::move(s);
    return acc;
}

}  // namespace

// ------------------------------------------------------------------ the search

HWSearch hw_search(const std::vector<double> &y, std::size_t m, const HWStates &start, const HWConfig &config) {
    const std::size_t n = y.size();
    const bool mult = config.multiplicative;
    // The last num_held_out values are left out of the score. With n 100, m 12 and 10 held out, t
    // runs from 12 to 89, which makes 78 scored errors; holding out n or more leaves none.
    const std::size_t held = static_cast<std::size_t>(std::max<std::int64_t>(0, config.num_held_out));
    const std::size_t score_to = held < n ? n - held : 0;
    const std::size_t score_from = m;
    const std::size_t scored = score_to > score_from ? score_to - score_from : 0;
    const FilterRun run{y, m, score_from, score_to};

    HWSearch out;
    out.grid.gamma = m > 1 ? 0.1 : 0.0;
    out.grid.phi = config.damped ? 0.98 : 1.0;
    out.grid_score = kNaN;
    out.params = out.grid;
    out.score = kNaN;
    // With too few scored errors the defaults set above are returned with a NaN score, and fit
    // still uses them as its parameters.
    if (scored < m + 2) return out;
    out.searched = true;

    // The mean absolute change over one season and the range of the series are handed to every
    // scoring, so they are computed once, over all n values including the held-out ones.
    double naive = 0.0;
    std::size_t naive_n = 0;
    double lo = y[0], hi = y[0];
    for (std::size_t t = 0; t < n; ++t) {
        lo = std::min(lo, y[t]);
        hi = std::max(hi, y[t]);
        if (t >= m) {
            naive += std::fabs(y[t] - y[t - m]);
            ++naive_n;
        }
    }
    naive = naive_n ? naive / static_cast<double>(naive_n) : 0.0;
    const double range = hi - lo;
    const ErrorMetric metric = config.training_error_metric;
    auto score = [&](const HWParams &p) {
        const ErrorAccumulator acc =
            mult ? run_filter<true>(run, start, p, nullptr, nullptr) : run_filter<false>(run, start, p, nullptr, nullptr);
        // An overflowing or undefined error sum turns into NaN, which the selection below passes
        // over.
        const bool finite = std::isfinite(acc.sq_error) && std::isfinite(acc.abs_pct) && std::isfinite(acc.sym_pct);
        return finite ? acc.value(metric, naive, range) : kNaN;
    };

    const std::vector<HWParams> grid = hw_grid(config.limit_parameter_search, config.damped, m > 1);
    std::vector<double> scores(grid.size(), kNaN);
    const double total = static_cast<double>(grid.size()) * static_cast<double>(n);
    // The work is counted in filter steps: 216 grid points on 1,000 values make 216,000 and go to
    // the pool, while on 900 values they make 194,400 and stay on one thread.
    const unsigned threads = total > 2e5 ? parallel::thread_count(grid.size(), 1, 8) : 1;
    // Each index writes its own slot and the selection runs afterwards in grid order, so the
    // result does not depend on the thread count.
    parallel::parallel_for(grid.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) scores[i] = score(grid[i]);
    });
    out.grid_evaluations = grid.size();

    double best = kInf;
    for (double v : scores)
        if (std::isfinite(v) && v < best) best = v;
    if (!std::isfinite(best)) return out;
    // The grid choice need not have the best score: among the sets within pct percent of it, the
    // one with the smallest forecast variance factor wins. With a best score of 2.0 and 5 percent,
    // scores up to 2.1 compete. The fabs keeps the limit at or above best when scores are
    // negative.
    const double pct = std::max(0.0, config.variance_scale_threshold_percent);
    const double limit = best + std::fabs(best) * pct / 100.0;
    const std::size_t hv = std::max<std::size_t>(m, 2);
    double best_v = kInf;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (!(std::isfinite(scores[i]) && scores[i] <= limit)) continue;
        double v = 1.0;
        // For a seasonal model j stays below m, so gamma never enters v. Sets that differ in gamma
        // alone therefore tie, and the strict comparison keeps the smallest gamma within the
        // limit. The minimum of 2 for hv lets a non-seasonal model compare at least one weight.
        for (std::size_t j = 1; j < hv; ++j) {
            const double c = hw_psi(grid[i], m, j);
            v += c * c;
        }
        if (v < best_v) {
            best_v = v;
            out.grid = grid[i];
            out.grid_score = scores[i];
        }
    }
    out.params = out.grid;
    out.score = out.grid_score;
    if (!config.refine_fit) return out;

    // The refinement: alpha, beta, then gamma (seasonal) and phi (damped) as free
    // coordinates, the others kept at the grid's values.
    const bool seasonal = m > 1;
    // alpha keeps the grid's smallest value as its floor: a level that is never
    // corrected (alpha 0) follows its trend without end on a long stream.
    const double alpha_floor = config.limit_parameter_search ? 0.1 : 0.05;
    std::vector<double> x0{out.grid.alpha, out.grid.beta}, lower{alpha_floor, 0.0}, upper{1.0, 1.0};
    if (seasonal) {
        x0.push_back(out.grid.gamma);
        lower.push_back(0.0);
        upper.push_back(1.0);
    }
    if (config.damped) {
        x0.push_back(out.grid.phi);
        lower.push_back(kHWPhiMin);
        upper.push_back(kHWPhiMax);
    }
    // The coordinates must be read in the order they were pushed into x0: phi sits at x[3] for a
    // seasonal model and at x[2] otherwise.
    auto params_of = [&](const std::vector<double> &x) {
        HWParams p = out.grid;
        p.alpha = x[0];
        p.beta = x[1];
        std::size_t k = 2;
        if (seasonal) p.gamma = x[k++];
        if (config.damped) p.phi = x[k];
        return p;
    };
    // The search is serial: scoring a step's candidates side by side on the pool was
    // measured slower than scoring the one or two a step uses.  It stops when the
    // simplex spans less than 0.001 in every parameter and 1e-6 relative in score.
    const std::size_t budget = std::min<std::size_t>(grid.size(), 100 * (x0.size() + 1));
    constexpr double kStep = 0.1, kParamTol = 1e-3, kScoreTol = 1e-6;
    const BoxMinimum found = nelder_mead_box([&](const std::vector<double> &x) { return score(params_of(x)); }, x0,
                                             lower, upper, budget, out.grid_score, kStep, kParamTol, kScoreTol);
    out.refine_evaluations = found.evaluations;
    // A refined point replaces the grid's choice on a strictly lower score alone; a tie or a NaN
    // keeps the grid parameters.
    if (found.value < out.grid_score) {
        out.params = params_of(found.x);
        out.score = found.value;
    }
    return out;
}

// ------------------------------------------------------------------ the model

std::size_t HWModel::error_window() const {
    // Zero stands for the full history, so a finite window is raised to at least 1 and cannot be
    // mistaken for it.
    if (config_.use_full_error_history) return 0;
    return static_cast<std::size_t>(std::max<std::int64_t>(1, config_.error_horizon_length));
}

// Returns false when no usable season is found and initialisation is not forced; a forced fit goes
// on without a season. Members are assigned after the last filter pass, so a refusal or the
// exception for non-positive values leaves the previous state in place. in_sample must come in
// with y.size() elements.
bool HWModel::fit(const std::vector<double> &y, std::vector<double> &in_sample) {
    const std::size_t n = y.size();
    const bool mult = config_.multiplicative;
    std::size_t m = 1;
    if (config_.selector) {
        // Half the series is the longest season that still leaves the two complete seasons the
        // starting states need.
        std::int64_t limit = static_cast<std::int64_t>(n / 2);
        if (config_.max_samples_per_season > 0) limit = std::min(limit, config_.max_samples_per_season);
        std::vector<std::int64_t> found;
        if (limit >= 2) found = config_.selector->seasons(y, 1, limit);
        if (!found.empty())
            m = static_cast<std::size_t>(found[0]);
        else if (!config_.forced_initialization)
            return false;
    } else if (config_.samples_per_season >= 2) {
        m = static_cast<std::size_t>(config_.samples_per_season);
        if (2 * m > n) {
            if (!config_.forced_initialization) return false;
            m = 1;
        }
    }
    if (mult)
        for (double v : y)
            if (!(v > 0.0)) throw EngineError("multiplicative Holt-Winters needs positive values");

    // refine_fit also selects how the starting states are made: from every complete season with
    // least-squares multiplicative indices, or from the line through the first two seasons.
    const HWStates start = hw_initial_states(y, m, mult, config_.refine_fit);
    const HWParams chosen = hw_search(y, m, start, config_).params;
    const std::size_t held = static_cast<std::size_t>(std::max<std::int64_t>(0, config_.num_held_out));
    FilterRun run{y, m, m, held < n ? n - held : 0};

    // The search hands back parameters and scores but no filter state, so the series is run once
    // more. This pass absorbs the held-out values too, leaving pos at n % m: 4 for n 100 and m 12.
    FilterState final_state;
    if (mult)
        run_filter<true>(run, start, chosen, &final_state, &in_sample);
    else
        run_filter<false>(run, start, chosen, &final_state, &in_sample);
    fitted_ = true;
    m_ = m;
    params_ = chosen;
    start_ = start;
    level_ = final_state.level;
    trend_ = final_state.trend;
    seasonal_ = std::move(final_state.seasonal);
    pos_ = final_state.pos;
    return true;
}

double HWModel::predict_next() const {
    const double base = level_ + params_.phi * trend_;
    return config_.multiplicative ? base * seasonal_[pos_] : base + seasonal_[pos_];
}

void HWModel::absorb(double y) {
    // A missing value is replaced by the model's own prediction, so the error is zero: the level
    // follows the damped trend, the index keeps its value up to rounding, and the season position
    // still advances.
    if (!std::isfinite(y)) y = predict_next();
    // The indices are moved out and back to spare a copy per observation; seasonal_ must not be
    // read in between.
    FilterState s{level_, trend_, std::move(seasonal_), pos_};
    if (config_.multiplicative)
        absorb_value<true>(s, params_, m_, y);
    else
        absorb_value<false>(s, params_, m_, y);
    level_ = s.level;
    trend_ = s.trend;
    seasonal_ = std::move(s.seasonal);
    pos_ = s.pos;
}

void HWModel::extend_forecasts(std::vector<double> &f, std::size_t count) const {
    const double phi = params_.phi;
    // f[h - 1] is the forecast h steps ahead, and entries already present are kept, so the caller
    // must clear f once the state has changed.
    for (std::size_t h = f.size() + 1; h <= count; ++h) {
        const double hd = static_cast<double>(h);
        const double damp_sum = phi == 1.0 ? hd : phi * (1.0 - std::pow(phi, hd)) / (1.0 - phi);
        // The next observation uses index pos_, hence h - 1: with pos_ 3, m_ 4 and h 2 this is
        // index 0.
        const double sea = seasonal_[(pos_ + h - 1) % m_];
        const double base = level_ + damp_sum * trend_;
        f.push_back(config_.multiplicative ? base * sea : base + sea);
    }
}

void HWModel::extend_psi(std::vector<double> &c, std::size_t count) const {
    // The first weight is the error of the forecasted step itself, always 1; hw_psi does not give
    // that value for j = 0. Later entries sit at their own lag, so the current size is the next j.
    if (c.empty() && count > 0) c.push_back(1.0);
    while (c.size() < count) c.push_back(hw_psi(params_, m_, c.size()));
}

// The configuration stays, so the model can be fitted again.
void HWModel::reset() {
    fitted_ = false;
    m_ = 1;
    params_ = HWParams{};
    start_ = HWStates{};
    level_ = trend_ = 0.0;
    seasonal_.clear();
    pos_ = 0;
}

void HWModel::write(StateWriter &w) const {
    config_.write(w);
    w.boolean(fitted_);
    if (fitted_) write_fitted(w);
    // Added settings come after the fitted block, which leaves the layout of everything before
    // them unchanged; read follows the same order.
    config_.write_added(w);
}

void HWModel::write_fitted(StateWriter &w) const {
    w.i64(static_cast<std::int64_t>(m_));
    w.f64(params_.alpha);
    w.f64(params_.beta);
    w.f64(params_.gamma);
    w.f64(params_.phi);
    w.f64(start_.level);
    w.f64(start_.trend);
    w.f64s(start_.seasonal);
    w.f64(level_);
    w.f64(trend_);
    w.f64s(seasonal_);
    w.i64(static_cast<std::int64_t>(pos_));
}

std::unique_ptr<HWModel> HWModel::read(StateReader &r) {
    auto model = std::make_unique<HWModel>(HWConfig::read(r));
    model->fitted_ = r.boolean();
    if (model->fitted_) model->read_fitted(r);
    model->config_.read_added(r);
    return model;
}

void HWModel::read_fitted(StateReader &r) {
    HWModel *model = this;
    const std::int64_t m = r.i64();
    model->params_.alpha = r.f64();
    model->params_.beta = r.f64();
    model->params_.gamma = r.f64();
    model->params_.phi = r.f64();
    model->start_.level = r.f64();
    model->start_.trend = r.f64();
    model->start_.seasonal = r.f64s();
    model->level_ = r.f64();
    model->trend_ = r.f64();
    model->seasonal_ = r.f64s();
    const std::int64_t pos = r.i64();
    // m_ serves as a divisor and pos_ as an unchecked index into seasonal_, so both are tested
    // before they are stored. Testing m < 1 first keeps a negative count from being cast to an
    // unsigned one.
    if (m < 1 || static_cast<std::size_t>(m) != model->seasonal_.size() || pos < 0 || pos >= m)
        throw EngineError("corrupt engine state (Holt-Winters seasons)");
    model->m_ = static_cast<std::size_t>(m);
    model->pos_ = static_cast<std::size_t>(pos);
}

Description HWModel::describe() const {
    Description d;
    d.emplace_back("multiplicative", std::vector<double>{config_.multiplicative ? 1.0 : 0.0});
    if (!fitted_) return d;
    d.emplace_back("alpha", std::vector<double>{params_.alpha});
    d.emplace_back("beta", std::vector<double>{params_.beta});
    d.emplace_back("gamma", std::vector<double>{params_.gamma});
    d.emplace_back("phi", std::vector<double>{params_.phi});
    d.emplace_back("season_length", std::vector<double>{static_cast<double>(m_)});
    d.emplace_back("initial_level", std::vector<double>{start_.level});
    d.emplace_back("initial_trend", std::vector<double>{start_.trend});
    d.emplace_back("initial_seasonal", start_.seasonal);
    d.emplace_back("level", std::vector<double>{level_});
    d.emplace_back("trend", std::vector<double>{trend_});
    // Rotated so that the first entry belongs to the next observation: with m_ 4 and pos_ 3 the
    // order is 3, 0, 1, 2. The initial indices above start at the first training value instead.
    std::vector<double> rotated(m_);
    for (std::size_t j = 0; j < m_; ++j) rotated[j] = seasonal_[(pos_ + j) % m_];
    d.emplace_back("seasonal", std::move(rotated));
    return d;
}

std::string HWSAlgorithm::to_bytes() const {
    StateWriter w(StateTag::HoltWintersAlgorithm);
    config_.write(w);
    config_.write_added(w);
    return w.take();
}

std::shared_ptr<HWSAlgorithm> HWSAlgorithm::from_bytes(const std::string &bytes) {
    StateReader r(bytes, StateTag::HoltWintersAlgorithm);
    HWConfig c = HWConfig::read(r);
    c.read_added(r);
    r.finish();
    return std::make_shared<HWSAlgorithm>(std::move(c));
}

}  // namespace zentra::engine
