// Online interpolators: the gap fillers a forecasting model may carry for the
// missing values and skipped ticks of its input stream.
//
// An interpolator is an immutable configuration.  The model it is attached to keeps
// the gap bookkeeping (forecasting_model.hpp): the last `pre` valid values it took,
// the observations held back behind an open gap, and the tick positions.  Fills use
// the tick position as the abscissa:
//
//   linear       the nearest valid value before and after the gap (flat at an end)
//   spline       natural cubic spline through up to `pre` valid values before and
//                `post` after (one point: flat, two: a line)
//   averaging    mean of up to `pre` valid values before and `post` after
//   forecasting  the forecast of another forecasting model at the missing tick's time
//
// A gap closes once `post` valid values have followed it (one for linear, none for
// forecasting), or when the model is asked for a forecast, bounds or its state; it
// then fills with whatever values it has.  A fill that has no value to go on (no
// valid value on either side, a forecasting model that is not initialised or has
// moved past the tick) leaves the tick missing: the model absorbs its own forecast.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zentra/engine/core/state_io.hpp"

namespace zentra::engine {

class ForecastingModel;

class OnlineInterpolator {
public:
    enum class Method : std::uint16_t {
        Linear = static_cast<std::uint16_t>(StateTag::OnlineLinearInterpolator),
        Spline = static_cast<std::uint16_t>(StateTag::OnlineSplineInterpolator),
        Averaging = static_cast<std::uint16_t>(StateTag::OnlineAveragingInterpolator),
        Forecasting = static_cast<std::uint16_t>(StateTag::OnlineForecastingInterpolator),
    };
    // Largest `pre` / `post`: the per-point cost and the held-back values grow with them.
    static constexpr std::int64_t kMaxCursors = 1000;

    virtual ~OnlineInterpolator() = default;

    Method method() const { return method_; }
    // The configured cursors (non-positive values became the method's default).
    std::size_t pre() const { return pre_; }
    std::size_t post() const { return post_; }
    // Valid values a fill looks at before the gap, and that must follow it to close it.
    std::size_t before_used() const;
    std::size_t after_needed() const;
    // The model a forecasting interpolator forecasts from (null for the others, and
    // for a forecasting interpolator restored by pickling until its state is set).
    const std::shared_ptr<ForecastingModel> &model() const { return model_; }
    void set_model(std::shared_ptr<ForecastingModel> m) { model_ = std::move(m); }

    // Fills from the points (x[i], y[i]), i < n, in increasing x: `prepare` once per
    // gap (the spline's second derivatives, the mean) into `work` (3n + 1 values),
    // then `fill` at each abscissa `at` of the gap, with the first `n_before` points
    // before it, in O(1) (O(log n) for the spline).  NaN when there is nothing to
    // fill from.
    void prepare(const double *x, const double *y, std::size_t n, double *work) const;
    double fill(const double *x, const double *y, std::size_t n, std::size_t n_before, double at,
                const double *work) const;
    // The forecasting fill at time t (NaN when the model has no forecast for t).
    double forecast_fill(double t) const;

    // Standalone state (a forecasting interpolator carries its model's state).
    std::string to_bytes() const;
    static std::unique_ptr<OnlineInterpolator> from_bytes(std::string_view bytes);
    // The record inside a forecasting model's state: method, cursors and, for a
    // forecasting interpolator when `with_model`, its model.
    void write(StateWriter &w, bool with_model) const;
    static std::unique_ptr<OnlineInterpolator> read(StateReader &r);

protected:
    OnlineInterpolator(Method method, std::int64_t pre, std::int64_t post);
    explicit OnlineInterpolator(std::shared_ptr<ForecastingModel> model);

private:
    Method method_;
    std::size_t pre_ = 0;
    std::size_t post_ = 0;
    std::shared_ptr<ForecastingModel> model_;
};

struct OnlineLinearInterpolator : OnlineInterpolator {
    OnlineLinearInterpolator(std::int64_t pre, std::int64_t post) : OnlineInterpolator(Method::Linear, pre, post) {}
};
struct OnlineSplineInterpolator : OnlineInterpolator {
    OnlineSplineInterpolator(std::int64_t pre, std::int64_t post) : OnlineInterpolator(Method::Spline, pre, post) {}
};
struct OnlineAveragingInterpolator : OnlineInterpolator {
    OnlineAveragingInterpolator(std::int64_t pre, std::int64_t post)
        : OnlineInterpolator(Method::Averaging, pre, post) {}
};
struct OnlineForecastingInterpolator : OnlineInterpolator {
    explicit OnlineForecastingInterpolator(std::shared_ptr<ForecastingModel> model)
        : OnlineInterpolator(std::move(model)) {}
};

}  // namespace zentra::engine
