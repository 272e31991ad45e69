#include "zentra/engine/forecasting/forecasting_model.hpp"

#include <cmath>
#include <cstdio>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

namespace {

std::string show(double t) {
    char buf[64];
    if (std::nearbyint(t) == t && std::fabs(t) < 9.2e18)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
    else
        std::snprintf(buf, sizeof buf, "%.17g", t);
    return buf;
}

}  // namespace

ForecastingModel::ForecastingModel(std::unique_ptr<OnlineModel> model) : model_(std::move(model)) {
    if (!model_) throw EngineError("a forecasting model needs an algorithm");
    next_fit_ = model_->required_count();
}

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
      ring_pos_(o.ring_pos_) {}

double ForecastingModel::average_interval() const {
    if (count_ < 2) return 0.0;
    return static_cast<double>(last_t_ - first_t_) / static_cast<double>(count_ - 1);
}

void ForecastingModel::update(std::int64_t t, double y) {
    std::int64_t k = 1;
    if (has_time_) {
        if (t <= last_t_)
            throw EngineError("time stamp " + std::to_string(t) + " is not after the last update " +
                              std::to_string(last_t_));
        const double avg = average_interval();
        if (avg > 0.0) {
            const double steps = std::nearbyint(static_cast<double>(t - last_t_) / avg);
            if (steps > static_cast<double>(kMaxStep))
                throw EngineError("time stamp " + std::to_string(t) + " skips more than " +
                                  std::to_string(kMaxStep) + " intervals after the last update " +
                                  std::to_string(last_t_));
            k = std::max<std::int64_t>(1, static_cast<std::int64_t>(steps));
        }
    }
    // The time advances first: a model error raised while fitting leaves the
    // observation taken, so the caller can go on with later points.
    if (!has_time_) {
        first_t_ = t;
        has_time_ = true;
    }
    last_t_ = t;
    ++count_;
    for (std::int64_t i = 1; i < k; ++i) step(kNaN);
    step(y);
}

void ForecastingModel::update_batch(const std::int64_t *t, const double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) update(t[i], y[i]);
}

void ForecastingModel::step(double y) {
    invalidate();
    if (!initialized_) {
        buffer_.push_back(y);
        if (buffer_.size() >= next_fit_) try_fit();
        return;
    }
    const double p = model_->predict_next();
    last_prediction_ = p;
    if (std::isfinite(y)) {
        record_error(y, p);
        model_->absorb(y);
    } else {
        model_->absorb(kNaN);
    }
}

void ForecastingModel::try_fit() {
    const std::size_t R = std::max<std::size_t>(1, model_->required_count());
    next_fit_ = buffer_.size() + R;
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
    std::vector<double>().swap(buffer_);
}

void ForecastingModel::record_error(double actual, double predicted) {
    double e;
    if (model_->relative_errors()) {
        if (predicted == 0.0 || !std::isfinite(predicted)) return;
        e = (actual - predicted) / predicted;
    } else {
        e = actual - predicted;
    }
    if (!std::isfinite(e)) return;
    const double e2 = e * e;
    const std::size_t window = model_->error_window();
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

double ForecastingModel::forecast_h(std::int64_t h) const {
    if (h == 0) return last_prediction_;
    const auto need = static_cast<std::size_t>(h);
    if (forecasts_.size() < need) model_->extend_forecasts(forecasts_, need);
    return forecasts_[need - 1];
}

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
    if (!initialized_) return kNaN;
    return forecast_h(horizon(t));
}

std::pair<double, double> ForecastingModel::bounds_at(double t, double confidence) const {
    const double z = two_sided_normal_quantile(confidence);
    if (!initialized_) return {-kInf, kInf};
    const std::int64_t h = horizon(t);
    const double point = forecast_h(h);
    const double sigma2 = error_variance();
    if (!std::isfinite(sigma2)) return {-kInf, kInf};
    double sd = std::sqrt(sigma2 * variance_h(h));
    if (model_->relative_errors()) sd *= std::fabs(point);
    const double width = sd == 0.0 ? 0.0 : z * sd;
    return {point - width, point + width};
}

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
    invalidate();
}

Description ForecastingModel::describe() const {
    Description d = model_->describe();
    d.emplace_back("required_count", std::vector<double>{static_cast<double>(model_->required_count())});
    d.emplace_back("error_variance", std::vector<double>{error_variance()});
    return d;
}

std::string ForecastingModel::to_bytes() const {
    StateWriter w(StateTag::ForecastingModel);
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
    return w.take();
}

std::unique_ptr<ForecastingModel> ForecastingModel::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::ForecastingModel);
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
    r.finish();
    const std::size_t window = m->model_->error_window();
    if (next_fit < 0 || m->count_ < 0 || m->err_count_ < 0 || (m->has_time_ && m->last_t_ < m->first_t_) ||
        ring_pos < 0 || (window > 0 && (m->ring_.size() > window || static_cast<std::size_t>(ring_pos) >= window)) ||
        (window == 0 && !m->ring_.empty()) || (m->initialized_ && !m->buffer_.empty()))
        throw EngineError("corrupt engine state (forecasting model)");
    m->next_fit_ = static_cast<std::size_t>(next_fit);
    m->ring_pos_ = static_cast<std::size_t>(ring_pos);
    return m;
}

}  // namespace zentra::engine
