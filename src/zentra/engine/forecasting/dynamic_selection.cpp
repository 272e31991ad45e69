/*
 * Runs four forecasting models side by side and answers from whichever has the lowest recent
 * squared error. An update asks each running candidate for its forecast at the new time, then
 * hands it the point and stores the squared miss in that candidate's ring. The ratings are
 * recomputed from the rings after each point to pick the best index, while the index that was best
 * before the point is kept for queries at the point's own time. The saved state nests the
 * candidates' own states in list order, so that order is part of the format.
 */
#include "zentra/engine/forecasting/dynamic_selection.hpp"

#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/bats.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

namespace zentra::engine {

namespace {

// Index of the multiplicative Holt-Winters candidate; make_candidate also relies on it being 1,
// with the additive form just below it at 0.
constexpr std::size_t kMultiplicative = 1;

// Maps a list position to a model: 0 additive and 1 multiplicative Holt-Winters, 2 ARIMA, anything
// above BATS. Reordering them changes which one wins a tie and which model a saved candidate state
// is taken for.
std::unique_ptr<ForecastingModel> make_candidate(std::size_t i, std::int64_t n,
                                                 const std::shared_ptr<const OnlineInterpolator> &ip) {
    if (i <= kMultiplicative) {
        HWConfig c;
        c.multiplicative = i == kMultiplicative;
        c.selector.emplace(0.0, 0);
        c.max_samples_per_season = 0;
        c.training_sample_count = n;
        return std::make_unique<ForecastingModel>(std::make_unique<HWModel>(c), ip);
    }
    if (i == 2)
        return std::make_unique<ForecastingModel>(
            std::make_unique<ARIMAModel>(ARIMAConfig::arima(1, true, false, n, 0, -1, -1, 0, -1)), ip);
    BATSConfig c;
    c.training_sample_size = n;
    c.box_cox = false;
    return std::make_unique<ForecastingModel>(std::make_unique<BATSModel>(c), ip);
}

}  // namespace

DynamicSelection::DynamicSelection(std::int64_t error_history_length, std::int64_t min_training_data,
                                   std::shared_ptr<const OnlineInterpolator> interpolator)
    : ehl_(error_history_length), mtd_(min_training_data) {
    // The check stands before the loop, so a refused interpolator costs no model construction. A
    // null pointer passes and means no gap filling.
    if (interpolator && interpolator->method() == OnlineInterpolator::Method::Forecasting)
        throw EngineError("a dynamic selection takes no forecasting interpolator");
    for (std::size_t i = 0; i < kCandidates; ++i) {
        candidates_[i] = make_candidate(i, mtd_, interpolator);
        active_[i] = true;
    }
}

DynamicSelection::DynamicSelection(const DynamicSelection &o)
    : ehl_(o.ehl_),
      mtd_(o.mtd_),
      active_(o.active_),
      errors_(o.errors_),
      error_pos_(o.error_pos_),
      best_(o.best_),
      judged_(o.judged_),
      first_t_(o.first_t_),
      last_t_(o.last_t_),
      count_(o.count_) {
    // The candidates are held by unique_ptr, so each is copied through its own copy constructor;
    // afterwards the two selections learn independently.
    for (std::size_t i = 0; i < kCandidates; ++i) candidates_[i] = std::make_unique<ForecastingModel>(*o.candidates_[i]);
}

// Mean spacing of the points: times 10, 20 and 40 give 30 / 2 = 15. With fewer than two points it
// returns 0, which check_time reads as unknown spacing.
double DynamicSelection::average_interval() const {
    if (count_ < 2) return 0.0;
    return static_cast<double>(last_t_ - first_t_) / static_cast<double>(count_ - 1);
}

// The time is checked before anything is touched, so a refused time leaves every candidate and
// counter as it was.
void DynamicSelection::update(std::int64_t t, double y) {
    check_time(t);
    // Saved now because choose() overwrites best_ further down.
    const int judged = best_;
    for (std::size_t i = 0; i < kCandidates; ++i) {
        if (!active_[i]) continue;
        // Only a finite value of 0 or less drops the candidate; a NaN or infinite value is a
        // missing point and goes through to the update.
        if (i == kMultiplicative && std::isfinite(y) && !(y > 0.0)) {
            active_[i] = false;
            continue;
        }
        ForecastingModel &c = *candidates_[i];
        const bool was = c.is_initialized();
        double predicted = kNaN;
        try {
            // The forecast has to come before the update: once the candidate has absorbed y, its
            // answer for a later point would no longer be a blind prediction.
            if (was) predicted = c.forecast_at(static_cast<double>(t));
            c.update(t, y);
        } catch (const EngineError &) {
            active_[i] = false;  // e.g. a time too far ahead for the model, or a failed fit
            continue;
        }
        // A candidate that became ready during this very update had no forecast to judge, and a
        // missing value gives nothing to compare with, so neither adds an error.
        if (!was || !std::isfinite(y) || !std::isfinite(predicted)) continue;
        const double e2 = (y - predicted) * (y - predicted);
        std::vector<double> &ring = errors_[i];
        if (ring.size() < window()) {
            ring.push_back(e2);
        } else {
            // The ring is full, so the oldest error is replaced. With a window of 3 the fourth
            // error lands in slot 0 and the position moves to 1, now the oldest.
            ring[error_pos_[i]] = e2;
            error_pos_[i] = (error_pos_[i] + 1) % window();
        }
    }
    // Must run before the count is raised, since a count of 0 is what marks the first point.
    if (count_ == 0) first_t_ = t;
    last_t_ = t;
    ++count_;
    choose();
    // When no candidate was ready before this point there is no earlier best, so the one just
    // chosen stands in for it.
    judged_ = judged >= 0 ? judged : best_;
}

void DynamicSelection::check_time(std::int64_t t) const {
    if (count_ > 0 && t <= last_t_)
        throw EngineError("time stamp " + std::to_string(t) + " is not after the last update " +
                          std::to_string(last_t_));
    const double avg = average_interval();
    // The gap is measured in average intervals, rounded: after times 0, 10 and 20, a time of 47 is
    // 2.7 intervals away and counts as 3. After a single point the average is 0 and no upper limit
    // applies.
    if (count_ > 0 && avg > 0.0 &&
        std::nearbyint(static_cast<double>(t - last_t_) / avg) > static_cast<double>(ForecastingModel::kMaxStep))
        throw EngineError("time stamp " + std::to_string(t) + " skips more than " +
                          std::to_string(ForecastingModel::kMaxStep) + " intervals after the last update " +
                          std::to_string(last_t_));
}

void DynamicSelection::update_batch(const std::int64_t *t, const double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) update(t[i], y[i]);
}

// Mean of the stored squared errors. NaN marks a candidate that cannot be chosen; an empty ring
// falls back to the variance of the fit.
double DynamicSelection::rating(std::size_t i) const {
    if (!active_[i] || !candidates_[i]->is_initialized()) return kNaN;
    const std::vector<double> &ring = errors_[i];
    if (ring.empty()) return candidates_[i]->error_variance();
    double s = 0.0;
    for (double v : ring) s += v;
    return s / static_cast<double>(ring.size());
}

// The strict comparison keeps the earlier candidate on a tie: ratings 2.0, 1.5, 1.5, 3.0 choose
// index 1. If candidates are ready but none has a finite rating, the first ready one is taken, so
// the selection still counts as initialised.
void DynamicSelection::choose() {
    int best = -1;
    double best_rating = kInf;
    int first_ready = -1;
    for (std::size_t i = 0; i < kCandidates; ++i) {
        if (!active_[i] || !candidates_[i]->is_initialized()) continue;
        if (first_ready < 0) first_ready = static_cast<int>(i);
        const double r = rating(i);
        if (std::isfinite(r) && r < best_rating) {
            best_rating = r;
            best = static_cast<int>(i);
        }
    }
    best_ = best >= 0 ? best : first_ready;
}

std::array<double, DynamicSelection::kCandidates> DynamicSelection::ratings() const {
    std::array<double, kCandidates> r{};
    for (std::size_t i = 0; i < kCandidates; ++i) r[i] = rating(i);
    return r;
}

bool DynamicSelection::is_initialized() const { return best_ >= 0; }

double DynamicSelection::forecast_at(double t) const {
    if (best_ < 0) return kNaN;
    // At the last update time the judged candidate answers with the prediction it made before
    // absorbing that point.
    const int who = t == static_cast<double>(last_t_) ? judged_ : best_;
    return candidates_[static_cast<std::size_t>(who)]->forecast_at(t);
}

std::pair<double, double> DynamicSelection::bounds_at(double t, double confidence) const {
    if (best_ < 0) {
        two_sided_normal_quantile(confidence);  // the confidence is checked all the same
        return {-kInf, kInf};
    }
    // Same choice as in forecast_at, so a point forecast and its bounds come from one model.
    const int who = t == static_cast<double>(last_t_) ? judged_ : best_;
    return candidates_[static_cast<std::size_t>(who)]->bounds_at(t, confidence);
}

// Dropped candidates return to the race; the two settings and the candidates' interpolators stay.
void DynamicSelection::reset() {
    for (std::size_t i = 0; i < kCandidates; ++i) {
        candidates_[i]->reset();
        active_[i] = true;
        errors_[i].clear();
        error_pos_[i] = 0;
    }
    best_ = judged_ = -1;
    first_t_ = last_t_ = count_ = 0;
}

Description DynamicSelection::describe() const {
    Description d;
    const auto r = ratings();
    d.emplace_back("ratings", std::vector<double>(r.begin(), r.end()));
    std::vector<double> act;
    for (bool a : active_) act.push_back(a ? 1.0 : 0.0);
    d.emplace_back("active", act);
    d.emplace_back("best", std::vector<double>{static_cast<double>(best_)});
    d.emplace_back("judged", std::vector<double>{static_cast<double>(judged_)});
    d.emplace_back("error_history_length", std::vector<double>{static_cast<double>(ehl_)});
    d.emplace_back("min_training_data", std::vector<double>{static_cast<double>(mtd_)});
    return d;
}

// from_bytes reads the fields in exactly this order, so a change here needs the same change there.
std::string DynamicSelection::to_bytes() const {
    StateWriter w(StateTag::DynamicSelection);
    w.i64(ehl_);
    w.i64(mtd_);
    for (std::size_t i = 0; i < kCandidates; ++i) {
        w.text(candidates_[i]->to_bytes());
        w.boolean(active_[i]);
        w.f64s(errors_[i]);
        w.i64(static_cast<std::int64_t>(error_pos_[i]));
    }
    w.i64(best_);
    w.i64(judged_);
    w.i64(first_t_);
    w.i64(last_t_);
    w.i64(count_);
    return w.take();
}

std::unique_ptr<DynamicSelection> DynamicSelection::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::DynamicSelection);
    std::unique_ptr<DynamicSelection> s(new DynamicSelection());
    s->ehl_ = r.i64();
    s->mtd_ = r.i64();
    // Depends on the history length just read, and bounds the ring sizes and positions checked
    // below.
    const std::size_t window = s->window();
    bool bad = false;
    for (std::size_t i = 0; i < kCandidates; ++i) {
        s->candidates_[i] = ForecastingModel::from_bytes(r.text());
        s->active_[i] = r.boolean();
        s->errors_[i] = r.f64s();
        const std::int64_t pos = r.i64();
        bad = bad || s->errors_[i].size() > window || pos < 0 || static_cast<std::size_t>(pos) >= window;
        // Clamped so that a negative position is not converted to a huge unsigned one; such a
        // state is rejected below anyway.
        s->error_pos_[i] = static_cast<std::size_t>(std::max<std::int64_t>(pos, 0));
    }
    const std::int64_t best = r.i64(), judged = r.i64();
    s->first_t_ = r.i64();
    s->last_t_ = r.i64();
    s->count_ = r.i64();
    r.finish();
    auto bad_index = [](std::int64_t k) { return k < -1 || k >= static_cast<std::int64_t>(kCandidates); };
    // A usable state has best and judged both set or both -1, and a best candidate that is itself
    // initialised, because forecasts go to it without further checks.
    if (bad || bad_index(best) || bad_index(judged) || (best < 0) != (judged < 0) || s->count_ < 0 ||
        (s->count_ > 0 && s->last_t_ < s->first_t_) ||
        (best >= 0 && !s->candidates_[static_cast<std::size_t>(best)]->is_initialized()))
        throw EngineError("corrupt engine state (dynamic selection)");
    s->best_ = static_cast<int>(best);
    s->judged_ = static_cast<int>(judged);
    return s;
}

std::unique_ptr<OnlineModel> DynamicSelectionAlgorithm::create_model() const {
    throw EngineError("a dynamic selection is not a single model: build it through a forecasting model");
}

// Decodes a whole selection and keeps just its two settings; a state that has already taken points
// is refused.
std::shared_ptr<DynamicSelectionAlgorithm> DynamicSelectionAlgorithm::from_bytes(const std::string &bytes) {
    const auto s = DynamicSelection::from_bytes(bytes);
    if (s->last_time_updated() >= 0)
        throw EngineError("engine state of another type (a trained dynamic selection, not its algorithm)");
    return std::make_shared<DynamicSelectionAlgorithm>(s->error_history_length(), s->min_training_data());
}

}  // namespace zentra::engine
