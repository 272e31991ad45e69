/*
 * Puts a time axis, gap handling, error tracking and cached forecasts around a single online
 * model. An update turns its time stamp into a number of ticks; values then go straight to step()
 * or, with an interpolator, may wait in a queue until enough later values exist to fill the gap
 * before them. step() collects values until the model can be fitted, and from then on predicts
 * each value before absorbing it, which yields the one-step errors. Queries first close open gaps,
 * then convert the asked time to a horizon and read forecasts and variance sums that grow on
 * demand and are cleared at each step.
 */
#include "zentra/engine/forecasting/forecasting_model.hpp"

#include <cmath>
#include <cstdio>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

namespace zentra::engine {

namespace {

// Prints whole numbers without a fraction. The magnitude limit keeps the cast inside the range of
// long long; NaN and infinities fail the test and take the general format.
std::string show(double t) {
    char buf[64];
    if (std::nearbyint(t) == t && std::fabs(t) < 9.2e18)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
    else
        std::snprintf(buf, sizeof buf, "%.17g", t);
    return buf;
}

}  // namespace

ForecastingModel::ForecastingModel(std::unique_ptr<OnlineModel> model,
                                   std::shared_ptr<const OnlineInterpolator> interpolator)
    : model_(std::move(model)) {
    // Must precede the next line, which already calls into the model.
    if (!model_) throw EngineError("a forecasting model needs an algorithm");
    next_fit_ = model_->required_count();
    set_interpolator(std::move(interpolator));
}

// The model is cloned while the constant interpolator is shared. The forecast caches are not
// copied; they fill again when asked for.
ForecastingModel::ForecastingModel(const ForecastingModel &o)
    : model_(o.model_->clone()),
      has_time_(o.has_time_),
      first_t_(o.first_t_),
      last_t_(o.last_t_),
      count_(o.count_),
      buffer_(o.buffer_),
      next_fit_(o.next_fit_),
      initialized_(o.initialized_),
      last_prediction_(o.last_prediction_),
      err_sum_(o.err_sum_),
      err_count_(o.err_count_),
      ring_(o.ring_),
      ring_pos_(o.ring_pos_),
      interp_(o.interp_),
      ticks_(o.ticks_),
      recent_(o.recent_),
      recent_pos_(o.recent_pos_),
      held_(o.held_),
      recv_last_t_(o.recv_last_t_),
      recv_count_(o.recv_count_),
      scratch_(o.scratch_) {
    // Copying a vector does not carry over its spare capacity, so the room reserved for an open
    // gap is reserved again.
    held_.reserve(o.held_.capacity());
}

void ForecastingModel::set_interpolator(std::shared_ptr<const OnlineInterpolator> interpolator) {
    // Values still waiting belong to the old interpolator, so they are resolved with it before it
    // is replaced.
    close_gaps();
    interp_ = std::move(interpolator);
    // The recent valid values, oldest first, as many as the interpolator looks at.
    std::vector<std::pair<std::int64_t, double>> ordered;
    ordered.reserve(recent_.size());
    // Unrolls the ring, whose oldest entry sits at the write position: stored 7, 5, 6 with
    // position 1 becomes 5, 6, 7.
    for (std::size_t i = 0; i < recent_.size(); ++i) ordered.push_back(recent_[(recent_pos_ + i) % recent_.size()]);
    const std::size_t before = interp_ ? interp_->before_used() : 0;
    const std::size_t after = interp_ ? interp_->after_needed() : 0;
    // Drops the oldest entries when the new interpolator looks at fewer; with none, nothing is
    // kept.
    if (ordered.size() > before) ordered.erase(ordered.begin(), ordered.end() - static_cast<std::ptrdiff_t>(before));
    recent_ = std::move(ordered);
    recent_.reserve(before);
    recent_pos_ = 0;
    held_.clear();
    // Behind an open gap: blocks of missing ticks and at most `after` valid
    // observations between them.
    held_.reserve(interp_ ? 2 * after + 4 : 0);
    // fill_gap carves this up: one part of before + after for positions, one for values, and the
    // remaining three parts plus 5 as the interpolator's work area.
    scratch_.assign(interp_ ? 5 * (before + after) + 5 : 0, 0.0);
}

// Counts observations, not queue entries: a block made only of skipped ticks adds 0, and one with
// several missing observations adds each of them.
std::size_t ForecastingModel::held_back() const {
    std::size_t n = 0;
    for (const Held &e : held_) n += static_cast<std::size_t>(e.obs);
    return n;
}

// Covers the points already passed on to the model; those still held back do not count here,
// unlike in check_time.
double ForecastingModel::average_interval() const {
    if (count_ < 2) return 0.0;
    return static_cast<double>(last_t_ - first_t_) / static_cast<double>(count_ - 1);
}

// Returns how many ticks the new time lies after the last received one: after times 0, 10 and 20,
// a time of 50 gives 3. The first point, or a still unknown spacing, gives 1.
std::int64_t ForecastingModel::check_time(std::int64_t t) const {
    if (!has_time_) return 1;
    if (t <= recv_last_t_)
        throw EngineError("time stamp " + std::to_string(t) + " is not after the last update " +
                          std::to_string(recv_last_t_));
    // Uses the received times, including held-back ones, so whether a time is accepted does not
    // depend on an open gap.
    const double avg = recv_count_ < 2 ? 0.0
                                       : static_cast<double>(recv_last_t_ - first_t_) /
                                             static_cast<double>(recv_count_ - 1);
    if (!(avg > 0.0)) return 1;
    const double steps = std::nearbyint(static_cast<double>(t - recv_last_t_) / avg);
    if (steps > static_cast<double>(kMaxStep))
        throw EngineError("time stamp " + std::to_string(t) + " skips more than " + std::to_string(kMaxStep) +
                          " intervals after the last update " + std::to_string(recv_last_t_));
    // A point much closer than the average rounds to 0 steps, yet it still takes up one tick.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(steps));
}

void ForecastingModel::update(std::int64_t t, double y) {
    // Read before the received time is overwritten; a gap entry needs the time it started from.
    const std::int64_t t_from = recv_last_t_;
    const std::int64_t k = check_time(t);
    // The time advances first: a model error raised while fitting leaves the
    // observation taken, so the caller can go on with later points.
    if (!has_time_) {
        first_t_ = t;
        has_time_ = true;
    }
    recv_last_t_ = t;
    ++recv_count_;
    if (!interp_) {
        last_t_ = t;
        ++count_;
        ticks_ += k;
        // Without an interpolator the model itself sees each skipped tick as a missing value: k =
        // 3 means two NaN steps, then the value.
        for (std::int64_t i = 1; i < k; ++i) step(kNaN);
        step(y);
        return;
    }
    // The shortcut is valid only while the queue is empty; otherwise this value would overtake
    // earlier ones.
    if (held_.empty() && k == 1 && std::isfinite(y)) {
        take(t, y);
        return;
    }
    const bool missing = !std::isfinite(y);
    // A missing observation is itself a tick to fill: with k = 3 a NaN makes 3 gap ticks, a finite
    // value makes 2 and is queued after them.
    const std::int64_t gap_ticks = k - 1 + (missing ? 1 : 0);
    if (gap_ticks > 0) {
        // Missing ticks that follow each other are merged into one block, so the whole run is
        // filled from the same surrounding points and the queue stays short.
        if (!held_.empty() && !std::isfinite(held_.back().y)) {
            Held &block = held_.back();
            block.ticks += gap_ticks;
            if (missing) {
                ++block.obs;
                block.t_obs = t;
            }
        } else {
            held_.push_back({kNaN, gap_ticks, missing ? 1 : 0, t, t_from, t, k});
        }
    }
    if (!missing) held_.push_back({y, 1, 1, t, t_from, t, k});
    resolve(false);
}

void ForecastingModel::update_batch(const std::int64_t *t, const double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) update(t[i], y[i]);
}

// The counters move before the step, so they hold even if a fit raises; remember() also relies on
// the tick already being counted.
void ForecastingModel::take(std::int64_t t, double y) {
    last_t_ = t;
    ++count_;
    ++ticks_;
    remember(y);
    step(y);
}

// Keeps the latest valid values with their ticks in a ring of the size the interpolator looks
// back. It needs an interpolator to be set, and the tick of the value just taken is ticks_ - 1.
void ForecastingModel::remember(double y) {
    const std::size_t cap = interp_->before_used();
    if (cap == 0) return;
    if (recent_.size() < cap) {
        recent_.emplace_back(ticks_ - 1, y);
    } else {
        recent_[recent_pos_] = {ticks_ - 1, y};
        recent_pos_ = (recent_pos_ + 1) % cap;
    }
}

// Fills whatever is waiting with the points at hand, even if the interpolator would like more.
// Since queries call this, asking for a forecast during an open gap settles its values for good,
// and later points no longer affect them.
void ForecastingModel::close_gaps() {
    if (interp_ && !held_.empty()) resolve(true);
}

void ForecastingModel::resolve(bool force) {
    // A nested call returns at once, because the outer loop is walking the queue by index and its
    // guard will erase the front entries by count.
    if (resolving_) return;
    // Entries before `done` are consumed, also when a fit raises half-way.
    struct Guard {
        ForecastingModel &m;
        std::size_t done = 0;
        ~Guard() {
            m.held_.erase(m.held_.begin(), m.held_.begin() + static_cast<std::ptrdiff_t>(done));
            m.resolving_ = false;
        }
    } guard{*this};
    resolving_ = true;
    const std::size_t need = interp_->after_needed();
    while (guard.done < held_.size()) {
        const Held e = held_[guard.done];
        if (std::isfinite(e.y)) {
            // Advanced before the value is taken, so the guard also removes this entry when the
            // step raises.
            ++guard.done;
            take(e.t_to, e.y);
            continue;
        }
        // Counts the valid values behind the gap, looking past later gaps too. With a need of 2, a
        // gap followed by one value waits; the second value lets the gap be filled and then both
        // values be taken.
        std::size_t found = 0;
        for (std::size_t i = guard.done + 1; i < held_.size() && found < need; ++i)
            if (std::isfinite(held_[i].y)) ++found;
        if (found < need && !force) break;
        ++guard.done;
        fill_gap(e, guard.done);
    }
}

void ForecastingModel::fill_gap(const Held &gap, std::size_t first_after) {
    const OnlineInterpolator &ip = *interp_;
    // The time advances first, as for an observation taken directly.
    if (gap.obs > 0) {
        last_t_ = gap.t_obs;
        count_ += gap.obs;
    }
    if (ip.method() == OnlineInterpolator::Method::Forecasting) {
        // A forecasting gap closes at once: the block is the k steps of one update,
        // and tick j of them lies at t_from + j (t_to - t_from) / k.
        for (std::int64_t j = 1; j <= gap.ticks; ++j) {
            // With t_from 100, t_to 130 and a span of 3, the ticks lie at 110, 120 and 130; the
            // last is filled only if the observation itself was missing.
            const double when = static_cast<double>(gap.t_from) +
                                std::nearbyint(static_cast<double>(j) * static_cast<double>(gap.t_to - gap.t_from) /
                                               static_cast<double>(gap.span));
            const double v = ip.forecast_fill(when);
            ++ticks_;
            // The filled value feeds the model but is not scored, as it is not a real observation.
            step(v, false);
        }
        return;
    }
    // The points: the recent valid values (oldest first), then the valid values held
    // back after the gap, at their tick positions.
    const std::size_t cap = ip.before_used() + ip.after_needed();
    // Three consecutive areas in the one preallocated buffer: positions, values, work space.
    double *x = scratch_.data(), *yv = x + cap, *work = yv + cap;
    std::size_t n = 0;
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const auto &[tick, v] = recent_[(recent_pos_ + i) % recent_.size()];
        x[n] = static_cast<double>(tick);
        yv[n++] = v;
    }
    const std::size_t n_before = n;
    // ticks_ is still the first missing tick, so with ticks_ at 10 and a gap of 3 the gap covers
    // 10 to 12 and the next queued entry starts at 13. Later gap blocks move the position on but
    // give no point.
    std::int64_t pos = ticks_ + gap.ticks;
    for (std::size_t i = first_after; i < held_.size() && n - n_before < ip.after_needed(); ++i) {
        const Held &e = held_[i];
        if (std::isfinite(e.y)) {
            x[n] = static_cast<double>(pos);
            yv[n++] = e.y;
        }
        pos += e.ticks;
    }
    ip.prepare(x, yv, n, work);
    // Fixed before the loop, because ticks_ itself advances with each filled value.
    const std::int64_t start = ticks_;
    for (std::int64_t j = 0; j < gap.ticks; ++j) {
        const double v = ip.fill(x, yv, n, n_before, static_cast<double>(start + j), work);
        ++ticks_;
        step(v);
    }
}

// Any change of the model outdates the cached forecasts and weights, so they go first. Before the
// fit, values are only buffered, missing ones included; afterwards the prediction is taken before
// the value is absorbed, or the error would measure a value already seen.
void ForecastingModel::step(double y, bool observed) {
    invalidate();
    if (!initialized_) {
        buffer_.push_back(y);
        if (buffer_.size() >= next_fit_) try_fit();
        return;
    }
    const double p = model_->predict_next();
    last_prediction_ = p;
    if (std::isfinite(y)) {
        if (observed) record_error(y, p);
        model_->absorb(y);
    } else {
        // Infinite values reach the model as NaN too, so it has a single form of missing value to
        // handle.
        model_->absorb(kNaN);
    }
}

void ForecastingModel::try_fit() {
    const std::size_t R = std::max<std::size_t>(1, model_->required_count());
    // Moved on before the attempt, so a fit that fails or raises is retried only after another R
    // values: with R = 8 at 8, 16, 24 and so on. The lower limit of 1 keeps the target moving.
    next_fit_ = buffer_.size() + R;
    // The fit gets a copy with the gaps filled; buffer_ keeps its missing marks, so that below
    // only real observations add to the error statistics.
    std::vector<double> filled = buffer_;
    if (!fill_linear(filled)) return;
    std::vector<double> in_sample(filled.size(), kNaN);
    if (!model_->fit(filled, in_sample)) return;
    initialized_ = true;
    const std::size_t window = model_->error_window();
    ring_.clear();
    ring_.reserve(window);
    ring_pos_ = 0;
    err_sum_ = 0.0;
    err_count_ = 0;
    for (std::size_t i = 0; i < buffer_.size(); ++i)
        if (std::isfinite(buffer_[i]) && std::isfinite(in_sample[i])) record_error(buffer_[i], in_sample[i]);
    last_prediction_ = in_sample.empty() ? kNaN : in_sample.back();
    // Swapping with an empty vector releases the memory, which clear() would keep. An initialised
    // model must have an empty buffer, as from_bytes checks.
    std::vector<double>().swap(buffer_);
}

// Relative errors are taken against the prediction: 110 against 100 gives 0.1, and a prediction of
// 0 is skipped. Other models compare both values on their own error scale, and a value without a
// finite counterpart there is left out.
void ForecastingModel::record_error(double actual, double predicted) {
    double e;
    if (model_->relative_errors()) {
        if (predicted == 0.0 || !std::isfinite(predicted)) return;
        e = (actual - predicted) / predicted;
    } else {
        e = model_->to_error_scale(actual) - model_->to_error_scale(predicted);
    }
    if (!std::isfinite(e)) return;
    const double e2 = e * e;
    const std::size_t window = model_->error_window();
    // A window of 0 means all errors count, for which a sum and a count are enough; otherwise a
    // ring keeps the last `window` squares.
    if (window == 0) {
        err_sum_ += e2;
        ++err_count_;
        return;
    }
    if (ring_.size() < window) {
        ring_.push_back(e2);
    } else {
        ring_[ring_pos_] = e2;
        ring_pos_ = (ring_pos_ + 1) % window;
    }
}

// Mean square of the recorded errors, without subtracting their mean; NaN while there are none.
double ForecastingModel::error_variance() const {
    if (model_->error_window() == 0) return err_count_ > 0 ? err_sum_ / static_cast<double>(err_count_) : kNaN;
    if (ring_.empty()) return kNaN;
    double s = 0.0;
    for (double v : ring_) s += v;
    return s / static_cast<double>(ring_.size());
}

void ForecastingModel::invalidate() const {
    forecasts_.clear();
    psi_.clear();
    variance_.clear();
}

// Converts a time to a number of steps: with the last update at 100 and an average interval of 10,
// 126 gives 3 and 104 gives 0. With fewer than two points one time unit counts as one step.
std::int64_t ForecastingModel::horizon(double t) const {
    if (!std::isfinite(t)) throw EngineError("forecast time " + show(t) + " is not a finite number");
    const double last = static_cast<double>(last_t_);
    if (t < last) throw EngineError("forecast time " + show(t) + " precedes the last update " + std::to_string(last_t_));
    const double avg = average_interval();
    const double h = std::nearbyint(avg > 0.0 ? (t - last) / avg : (t - last));
    if (h > static_cast<double>(kMaxStep))
        throw EngineError("forecast time " + show(t) + " lies more than " + std::to_string(kMaxStep) +
                          " intervals after the last update " + std::to_string(last_t_));
    return static_cast<std::int64_t>(h);
}

// Horizon 0 is the prediction made for the last value. Longer horizons extend the cache only as
// far as needed, with horizon h at index h - 1.
double ForecastingModel::forecast_h(std::int64_t h) const {
    if (h == 0) return last_prediction_;
    const auto need = static_cast<std::size_t>(h);
    if (forecasts_.size() < need) model_->extend_forecasts(forecasts_, need);
    return forecasts_[need - 1];
}

// Running sum of 1 and the squared weights, to be multiplied by the one-step variance. Weights of
// 0.5 at positions 1 and 2 give 1, 1.25 and 1.5 for horizons 1 to 3; horizon 0 is treated as 1.
double ForecastingModel::variance_h(std::int64_t h) const {
    const auto need = static_cast<std::size_t>(std::max<std::int64_t>(h, 1));
    if (variance_.size() < need) {
        if (psi_.size() < need) model_->extend_psi(psi_, need);
        if (variance_.empty()) variance_.push_back(1.0);
        while (variance_.size() < need) {
            const double c = psi_[variance_.size()];
            variance_.push_back(variance_.back() + c * c);
        }
    }
    return variance_[need - 1];
}

double ForecastingModel::forecast_at(double t) const {
    // Closing gaps changes the model although this method is const. It has to come before
    // horizon(), because it moves the last update time.
    const_cast<ForecastingModel *>(this)->close_gaps();
    if (!initialized_) return kNaN;
    return forecast_h(horizon(t));
}

std::pair<double, double> ForecastingModel::bounds_at(double t, double confidence) const {
    // Computed first, so the confidence is looked at even when the model is not ready yet.
    const double z = two_sided_normal_quantile(confidence);
    const_cast<ForecastingModel *>(this)->close_gaps();
    if (!initialized_) return {-kInf, kInf};
    const std::int64_t h = horizon(t);
    const double point = forecast_h(h);
    const double sigma2 = error_variance();
    if (!std::isfinite(sigma2)) return {-kInf, kInf};
    double sd = std::sqrt(sigma2 * variance_h(h));
    // Relative errors are fractions of the prediction, so the deviation is scaled back by the size
    // of the point forecast.
    if (model_->relative_errors()) sd *= std::fabs(point);
    // A zero deviation gives zero width directly, since an infinite quantile times 0 would be NaN.
    const double width = sd == 0.0 ? 0.0 : z * sd;
    if (model_->relative_errors()) return {point - width, point + width};
    // The interval is symmetric in the error scale, around the point forecast there.
    const double centre = model_->to_error_scale(point);
    if (!std::isfinite(centre)) return {point - width, point + width};  // a point without a transform
    return {model_->from_error_scale(centre - width), model_->from_error_scale(centre + width)};
}

// Forgets the data, including gaps still waiting, but keeps the interpolator and its buffers. The
// fit target is set afresh from the model.
void ForecastingModel::reset() {
    model_->reset();
    has_time_ = false;
    first_t_ = last_t_ = 0;
    count_ = 0;
    std::vector<double>().swap(buffer_);
    next_fit_ = model_->required_count();
    initialized_ = false;
    last_prediction_ = 0.0;
    err_sum_ = 0.0;
    err_count_ = 0;
    ring_.clear();
    ring_pos_ = 0;
    ticks_ = 0;
    recent_.clear();
    recent_pos_ = 0;
    held_.clear();
    recv_last_t_ = 0;
    recv_count_ = 0;
    invalidate();
}

// Does not close gaps, so observations still held back are not reflected in these figures.
Description ForecastingModel::describe() const {
    Description d = model_->describe();
    d.emplace_back("required_count", std::vector<double>{static_cast<double>(model_->required_count())});
    d.emplace_back("error_variance", std::vector<double>{error_variance()});
    return d;
}

std::string ForecastingModel::to_bytes(bool with_interpolator) const {
    // Empties the queue, so held entries need no place in the format, and the received time and
    // count equal the consumed ones that are written.
    const_cast<ForecastingModel *>(this)->close_gaps();
    // A model with an online interpolator has a tag of its own: its payload goes on
    // with the interpolator section.  The states of other models are unchanged.
    StateWriter w(interp_ ? StateTag::ForecastingModelWithInterpolator : StateTag::ForecastingModel);
    w.u16(static_cast<std::uint16_t>(model_->kind()));
    model_->write(w);
    w.boolean(has_time_);
    w.i64(first_t_);
    w.i64(last_t_);
    w.i64(count_);
    w.f64s(buffer_);
    w.i64(static_cast<std::int64_t>(next_fit_));
    w.boolean(initialized_);
    w.f64(last_prediction_);
    w.f64(err_sum_);
    w.i64(err_count_);
    w.f64s(ring_);
    w.i64(static_cast<std::int64_t>(ring_pos_));
    // The interpolator section: the interpolator (unless it is passed on as an
    // object of its own) and the gap bookkeeping.
    if (!interp_) return w.take();
    // The flag tells the reader whether an interpolator follows; the tick count and recent values
    // are written either way.
    w.boolean(with_interpolator);
    if (with_interpolator) interp_->write(w, true);
    w.i64(ticks_);
    // the recent values oldest first (ring position 0), the order a restored model keeps
    w.u32(static_cast<std::uint32_t>(recent_.size()));
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const auto &[tick, v] = recent_[(recent_pos_ + i) % recent_.size()];
        w.i64(tick);
        w.f64(v);
    }
    w.i64(0);
    return w.take();
}

std::unique_ptr<ForecastingModel> ForecastingModel::from_bytes(std::string_view bytes) {
    auto tag = StateTag::ForecastingModel;
    // Peeks at the two tag bytes, low byte first, to choose the layout before the reader is built.
    // Input too short for that is read under the plain tag.
    if (bytes.size() >= 8 && static_cast<unsigned char>(bytes[6]) ==
                                 static_cast<std::uint16_t>(StateTag::ForecastingModelWithInterpolator) &&
        bytes[7] == 0)
        tag = StateTag::ForecastingModelWithInterpolator;
    StateReader r(bytes, tag);
    std::unique_ptr<ForecastingModel> m(new ForecastingModel());
    const auto kind = static_cast<ModelKind>(r.u16());
    m->model_ = read_online_model(kind, r);
    m->has_time_ = r.boolean();
    m->first_t_ = r.i64();
    m->last_t_ = r.i64();
    m->count_ = r.i64();
    m->buffer_ = r.f64s();
    const std::int64_t next_fit = r.i64();
    m->initialized_ = r.boolean();
    m->last_prediction_ = r.f64();
    m->err_sum_ = r.f64();
    m->err_count_ = r.i64();
    m->ring_ = r.f64s();
    const std::int64_t ring_pos = r.i64();
    std::shared_ptr<const OnlineInterpolator> interp;
    std::int64_t recent_pos = 0;
    if (tag == StateTag::ForecastingModelWithInterpolator) {
        if (r.boolean()) interp = OnlineInterpolator::read(r);
        m->ticks_ = r.i64();
        const std::size_t n = r.count(static_cast<std::size_t>(OnlineInterpolator::kMaxCursors));
        m->recent_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t tick = r.i64();
            const double v = r.f64();
            // Each remembered value must be finite and lie before the current tick, as remember()
            // stores them.
            if (tick < 0 || tick >= m->ticks_ || !std::isfinite(v))
                throw EngineError("corrupt engine state (forecasting model)");
            m->recent_.emplace_back(tick, v);
        }
        recent_pos = r.i64();
        if (recent_pos < 0 || (n > 0 && static_cast<std::size_t>(recent_pos) >= n) || (n == 0 && recent_pos != 0) ||
            m->ticks_ < 0)
            throw EngineError("corrupt engine state (forecasting model)");
    }
    r.finish();
    const std::size_t window = m->model_->error_window();
    // The ring must fit the error window of the model just read, and a model with a window of 0
    // has no ring at all. The positions are converted to unsigned only after these checks have
    // ruled out negative ones.
    if (next_fit < 0 || m->count_ < 0 || m->err_count_ < 0 || (m->has_time_ && m->last_t_ < m->first_t_) ||
        ring_pos < 0 || (window > 0 && (m->ring_.size() > window || static_cast<std::size_t>(ring_pos) >= window)) ||
        (window == 0 && !m->ring_.empty()) || (m->initialized_ && !m->buffer_.empty()))
        throw EngineError("corrupt engine state (forecasting model)");
    m->next_fit_ = static_cast<std::size_t>(next_fit);
    m->ring_pos_ = static_cast<std::size_t>(ring_pos);
    m->recent_pos_ = static_cast<std::size_t>(recent_pos);
    // Saving closed all gaps, so the received time and count can be restored from the consumed
    // ones.
    m->recv_last_t_ = m->last_t_;
    m->recv_count_ = m->count_;
    // Without its interpolator (pickling attaches it next) the bookkeeping stays as read.
    if (interp) m->set_interpolator(std::move(interp));
    return m;
}

}  // namespace zentra::engine
