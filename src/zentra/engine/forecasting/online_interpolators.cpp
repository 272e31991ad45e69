/*
 * Fills missing ticks from the valid values around a gap, or from another model's forecast, and
 * saves and restores the interpolator's configuration. For a gap, prepare writes shared work
 * values that fill then reads, so both must get the same points and the same buffer. The
 * forecasting method bypasses that pair and goes through forecast_fill. In saved states the method
 * number doubles as the state tag, which lets from_bytes pick the right reader before it parses
 * the record.
 */
#include "zentra/engine/forecasting/online_interpolators.hpp"

#include <algorithm>
#include <cmath>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"

namespace zentra::engine {

namespace {

// Zero and negative values select the fallback, so a spline given 0 gets 3 cursors; a value above
// kMaxCursors throws rather than being clamped.
std::size_t cursors(std::int64_t given, std::size_t fallback, const char *name) {
    if (given <= 0) return fallback;
    if (given > OnlineInterpolator::kMaxCursors)
        throw EngineError(std::string("online interpolator ") + name + " must be at most " +
                          std::to_string(OnlineInterpolator::kMaxCursors) + " (got " + std::to_string(given) + ")");
    return static_cast<std::size_t>(given);
}

std::size_t default_cursors(OnlineInterpolator::Method m) {
    return m == OnlineInterpolator::Method::Spline ? 3 : 1;
}

// Second derivatives m of the natural cubic spline through (x[i], y[i]), i < n
// (n >= 3); `work` holds 3n values, m in the first n.
void natural_spline(const double *x, const double *y, std::size_t n, double *work) {
    double *m = work, *c = work + n, *d = work + 2 * n;
    // Tridiagonal system for m[1..n-2]; m[0] = m[n-1] = 0.
    m[0] = m[n - 1] = 0.0;
    c[0] = d[0] = 0.0;
    // Forward elimination without pivoting. With increasing x, denom stays above 2 * h1, so each
    // c[i] lies below 0.5 and no division by zero can occur. For x = 0, 1, 2 and y = 0, 1, 0: rhs
    // = -12, denom = 4, d[1] = -3, hence m[1] = -3.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
        const double rhs = 6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
        const double denom = 2.0 * (h0 + h1) - h0 * c[i - 1];
        c[i] = h1 / denom;
        d[i] = (rhs - h0 * d[i - 1]) / denom;
    }
    // Back substitution needs m[i + 1] first, so it runs downwards; stopping at 1 keeps m[0] zero
    // and the unsigned index from wrapping.
    for (std::size_t i = n - 2; i >= 1; --i) m[i] = d[i] - c[i] * m[i + 1];
}

// The spline of second derivatives m at `at` (the end pieces extend outside [x0, x_{n-1}]).
double spline_at(const double *x, const double *y, const double *m, std::size_t n, double at) {
    // Searching just the interior knots keeps k within 0..n-2, so a point outside the range uses
    // the first or last piece and x[k + 1] exists. A point exactly on an interior knot takes the
    // piece to its right.
    std::size_t k = static_cast<std::size_t>(std::upper_bound(x + 1, x + n - 1, at) - x) - 1;
    const double h = x[k + 1] - x[k];
    const double a = (x[k + 1] - at) / h, b = (at - x[k]) / h;
    return a * y[k] + b * y[k + 1] + ((a * a * a - a) * m[k] + (b * b * b - b) * m[k + 1]) * h * h / 6.0;
}

// Nesting of forecasting interpolators inside one state being read.
thread_local int read_depth = 0;
// A stored model may itself carry a forecasting interpolator, so reading recurses; this bound
// stops a crafted or damaged state from exhausting the stack.
constexpr int kMaxReadDepth = 32;

}  // namespace

OnlineInterpolator::OnlineInterpolator(Method method, std::int64_t pre, std::int64_t post)
    : method_(method),
      pre_(cursors(pre, default_cursors(method), "pre_cursors")),
      post_(cursors(post, default_cursors(method), "post_cursors")) {}

OnlineInterpolator::OnlineInterpolator(std::shared_ptr<ForecastingModel> model)
    : method_(Method::Forecasting), model_(std::move(model)) {}

std::size_t OnlineInterpolator::before_used() const {
    switch (method_) {
        // Linear ignores the configured pre_, which still gets stored and written.
        case Method::Linear: return 1;
        case Method::Forecasting: return 0;
        default: return pre_;
    }
}

std::size_t OnlineInterpolator::after_needed() const {
    switch (method_) {
        case Method::Linear: return 1;
        case Method::Forecasting: return 0;
        default: return post_;
    }
}

void OnlineInterpolator::prepare(const double *x, const double *y, std::size_t n, double *work) const {
    // Below three points work stays unwritten for a spline, and fill handles those sizes without
    // reading it.
    if (method_ == Method::Spline && n >= 3) natural_spline(x, y, n, work);
    if (method_ == Method::Averaging) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += y[i];
        // This slot is written even for n = 0, which is why the buffer needs one value beyond 3n.
        work[0] = n > 0 ? sum / static_cast<double>(n) : kNaN;
    }
}

double OnlineInterpolator::fill(const double *x, const double *y, std::size_t n, std::size_t n_before, double at,
                                const double *work) const {
    if (n == 0) return kNaN;
    switch (method_) {
        case Method::Linear: {
            // With values on one side, the nearest one is repeated. Otherwise x = 4, 7 with y =
            // 10, 16 and at = 5 gives 10 + 6 * 1 / 3 = 12.
            if (n_before == 0) return y[0];
            if (n_before == n) return y[n - 1];
            const std::size_t i = n_before - 1;
            return y[i] + (y[i + 1] - y[i]) * (at - x[i]) / (x[i + 1] - x[i]);
        }
        case Method::Averaging: return work[0];
        case Method::Spline: {
            if (n == 1) return y[0];
            // The line also runs on beyond its two points, so two values on the same side of the
            // gap extrapolate.
            if (n == 2) return y[0] + (y[1] - y[0]) * (at - x[0]) / (x[1] - x[0]);
            return spline_at(x, y, work, n, at);
        }
        case Method::Forecasting: break;
    }
    return kNaN;
}

double OnlineInterpolator::forecast_fill(double t) const {
    if (!model_ || !model_->is_initialized()) return kNaN;
    try {
        model_->close_gaps();
        // A time equal to the last update is still passed on to forecast_at; strictly earlier
        // times have no forecast.
        if (t < static_cast<double>(model_->last_time_updated())) return kNaN;
        return model_->forecast_at(t);
    } catch (const EngineError &) {
        return kNaN;  // beyond the longest horizon served
    }
}

void OnlineInterpolator::write(StateWriter &w, bool with_model) const {
    w.u16(static_cast<std::uint16_t>(method_));
    w.i64(static_cast<std::int64_t>(pre_));
    w.i64(static_cast<std::int64_t>(post_));
    if (method_ == Method::Forecasting) {
        const bool has = with_model && model_;
        // The flag is written even without a model, so that read knows whether a model state
        // follows.
        w.boolean(has);
        if (has) w.text(model_->to_bytes());
    }
}

std::unique_ptr<OnlineInterpolator> OnlineInterpolator::read(StateReader &r) {
    // The fields must be read in the order write emits them. The cast accepts any number; an
    // unknown one matches no case and ends in the throw below.
    const auto method = static_cast<Method>(r.u16());
    const std::int64_t pre = r.i64();
    const std::int64_t post = r.i64();
    switch (method) {
        case Method::Linear: return std::make_unique<OnlineLinearInterpolator>(pre, post);
        case Method::Spline: return std::make_unique<OnlineSplineInterpolator>(pre, post);
        case Method::Averaging: return std::make_unique<OnlineAveragingInterpolator>(pre, post);
        case Method::Forecasting: {
            std::shared_ptr<ForecastingModel> model;
            if (r.boolean()) {
                if (read_depth >= kMaxReadDepth) throw EngineError("corrupt engine state (interpolators nest too deeply)");
                ++read_depth;
                try {
                    model = ForecastingModel::from_bytes(r.text());
                } catch (...) {
                    // The depth must drop on failure too, or failed reads would use up the limit
                    // for later reads on this thread.
                    --read_depth;
                    throw;
                }
                --read_depth;
            }
            return std::make_unique<OnlineForecastingInterpolator>(std::move(model));
        }
    }
    throw EngineError("corrupt engine state (unknown online interpolator)");
}

std::string OnlineInterpolator::to_bytes() const {
    StateWriter w(static_cast<StateTag>(method_));
    write(w, true);
    return w.take();
}

std::unique_ptr<OnlineInterpolator> OnlineInterpolator::from_bytes(std::string_view bytes) {
    // The tag names the method (the record repeats it); a tag outside the four is
    // refused by the reader as a state of another type.
    std::uint16_t tag = static_cast<std::uint16_t>(StateTag::OnlineLinearInterpolator);
    // The tag sits in bytes 6 and 7, low byte first; shorter input keeps the linear tag and is
    // left to the reader to judge.
    if (bytes.size() >= 8) {
        const auto given = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[6]) |
                                                      (static_cast<unsigned char>(bytes[7]) << 8));
        if (given >= static_cast<std::uint16_t>(StateTag::OnlineLinearInterpolator) &&
            given <= static_cast<std::uint16_t>(StateTag::OnlineForecastingInterpolator))
            tag = given;
    }
    StateReader r(bytes, static_cast<StateTag>(tag));
    auto out = read(r);
    r.finish();
    // The header tag and the method inside the record are separate copies, so a state in which
    // they disagree is rejected.
    if (static_cast<std::uint16_t>(out->method()) != tag) throw EngineError("corrupt engine state (online interpolator)");
    return out;
}

}  // namespace zentra::engine
