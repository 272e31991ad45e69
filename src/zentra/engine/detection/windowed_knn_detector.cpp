/*
 * Flags a point when the window of values ending at it lies further from its nearest past windows
 * than a chosen quantile of past scores. is_anomaly places the point on a regular grid with push,
 * advance fills gaps once enough later values are known, and take scores each grid point in order.
 * Grid points and windows are numbered from the start of the series, and gbase_ and wbase_ are the
 * numbers of the first ones still stored. Windows from head_ to elig_ are the candidates; the tree
 * covers those before built_, and later ones are scanned directly.
 */
#include "zentra/engine/detection/windowed_knn_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

namespace zentra::engine {

namespace {

constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();
// Dead entries at the front are erased only when there are more than this many, so short series
// are never shifted.
constexpr std::size_t kCompactSlack = 4096;

[[noreturn]] void corrupt() { throw EngineError("corrupt engine state (windowed KNN detector)"); }

const OnlineInterpolator &linear_filler() {
    static const OnlineLinearInterpolator linear(1, 1);
    return linear;
}

}  // namespace

KNNConfig KNNConfig::normalized() const {
    KNNConfig c = *this;
    // Written as a negated range test so that NaN is refused too.
    if (!(confidence >= 0.0 && confidence <= 1.0))
        throw EngineError("confidence must lie between 0 and 1, got " + std::to_string(confidence));
    if (!std::isfinite(regular_interval))
        throw EngineError("regular_interval must be a finite number");
    // Values that are not positive select defaults, and a history length of -1 means unbounded.
    // Applying this twice changes nothing, which from_bytes relies on to check stored settings.
    if (c.k <= 0) c.k = 1;
    if (c.window_size <= 0) c.window_size = 4;
    if (!(c.regular_interval > 0.0)) c.regular_interval = 1.0;
    if (c.min_windows < 0) c.min_windows = 0;
    if (c.history_length <= 0) c.history_length = -1;
    if (c.k > WindowedKNNDetector::kMaxK)
        throw EngineError("k must be at most " + std::to_string(WindowedKNNDetector::kMaxK) + " (got " +
                          std::to_string(c.k) + ")");
    if (c.window_size > WindowedKNNDetector::kMaxWindowSize)
        throw EngineError("window_size must be at most " + std::to_string(WindowedKNNDetector::kMaxWindowSize) +
                          " (got " + std::to_string(c.window_size) + ")");
    return c;
}

WindowedKNNDetector::WindowedKNNDetector(const KNNConfig &config, std::shared_ptr<const OnlineInterpolator> interpolator)
    : cfg_(config.normalized()), interp_(std::move(interpolator)), w_(static_cast<std::size_t>(cfg_.window_size)),
      last_score_(kNaN) {
    prepare_buffers();
}

const OnlineInterpolator &WindowedKNNDetector::filler() const { return interp_ ? *interp_ : linear_filler(); }

void WindowedKNNDetector::prepare_buffers() {
    const OnlineInterpolator &ip = filler();
    // The most values fill_run can collect for one gap, so the scratch arrays must be sized again
    // whenever the interpolator changes.
    const std::size_t cap = ip.before_used() + ip.after_needed();
    fx_.assign(cap + 1, 0.0);
    fy_.assign(cap + 1, 0.0);
    fwork_.assign(3 * cap + 3, 0.0);
}

void WindowedKNNDetector::set_interpolator(std::shared_ptr<const OnlineInterpolator> interpolator) {
    interp_ = std::move(interpolator);
    prepare_buffers();
}

std::int64_t WindowedKNNDetector::steps(std::int64_t t) const {
    if (!has_time_) return 1;
    if (t <= last_t_)
        throw EngineError("time stamp " + std::to_string(t) + " is not after the last update " +
                          std::to_string(last_t_));
    // With interval 10 and last time 100, time 126 gives 2.6 and so 3 steps, while 103 rounds to 0
    // and is raised to 1: each accepted point gets a grid place of its own. The limit is checked
    // on the double, before the conversion to an integer.
    const double s = std::nearbyint(static_cast<double>(t - last_t_) / cfg_.regular_interval);
    if (s > static_cast<double>(kMaxGridStep))
        throw EngineError("time stamp " + std::to_string(t) + " skips more than " + std::to_string(kMaxGridStep) +
                          " grid steps after the last update " + std::to_string(last_t_));
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(s));
}

bool WindowedKNNDetector::is_anomaly(std::int64_t t, double v) {
    // Comes first because it can throw; a refused time stamp then leaves the detector as it was.
    const std::int64_t k = steps(t);
    const std::int64_t t_prev = last_t_;
    has_time_ = true;
    last_t_ = t;
    const bool finite = std::isfinite(v);
    if (!started_) {
        // The time is still recorded, so later stamps must come after it.
        if (!finite) return false;  // the grid starts at the first finite value
        started_ = true;
        push(v, static_cast<double>(t));
        return advance(gend() - 1);
    }
    const double span = static_cast<double>(t - t_prev);
    // Skipped steps become missing points with evenly spaced times: from 100 to 130 in 3 steps
    // they get 110 and 120, and the value itself follows at 130.
    for (std::int64_t s = 1; s < k; ++s)
        push(kNaN, static_cast<double>(t_prev) + static_cast<double>(s) * span / static_cast<double>(k));
    push(finite ? v : kNaN, static_cast<double>(t));
    return advance(gend() - 1);
}

void WindowedKNNDetector::push(double v, double t) {
    const std::int64_t pos = gend();
    g_.push_back(v);
    gt_.push_back(t);
    if (std::isnan(v)) {
        // A run is a stretch of adjacent missing points; one that follows directly extends the
        // last run instead of opening another.
        if (!runs_.empty() && runs_.back().end == pos - 1)
            runs_.back().end = pos;
        else
            runs_.push_back(Run{pos, pos, 0});
    } else {
        // Every waiting run counts this value, because a gap may use values that lie beyond a
        // later gap.
        for (Run &r : runs_) ++r.valid_after;
    }
}

bool WindowedKNNDetector::advance(std::int64_t p) {
    bool flag = false;
    const auto need = static_cast<std::int64_t>(filler().after_needed());
    while (next_ < gend()) {
        if (!runs_.empty() && runs_.front().start == next_) {
            // Points are taken strictly in order, so everything behind an unfilled gap waits as
            // well. A new point held up this way is reported as normal, and its own flag is
            // dropped when it is taken later.
            if (runs_.front().valid_after < need) break;  // waits for the values after the gap
            const Run r = runs_.front();
            runs_.erase(runs_.begin());
            fill_run(r);
        }
        const bool f = take(next_);
        if (next_ == p) flag = f;
        ++next_;
    }
    compact();
    return flag;
}

void WindowedKNNDetector::fill_run(const Run &r) {
    const OnlineInterpolator &ip = filler();
    if (ip.method() == OnlineInterpolator::Method::Forecasting) {
        // This kind of interpolator works from the time of each point, not from neighbouring
        // values.
        for (std::int64_t pos = r.start; pos <= r.end; ++pos)
            g(pos) = ip.forecast_fill(gt_[static_cast<std::size_t>(pos - gbase_)]);
        return;
    }
    std::size_t n = 0;
    // Starts with up to before_used() of the latest taken values, which may themselves have been
    // filled in.
    for (std::size_t i = recent_pos_.size() - std::min(recent_pos_.size(), ip.before_used()); i < recent_pos_.size(); ++i) {
        fx_[n] = static_cast<double>(recent_pos_[i]);
        fy_[n++] = recent_val_[i];
    }
    const std::size_t n_before = n;
    const std::size_t need = ip.after_needed();
    // Adds the first finite values after the gap, passing over later gaps. With values at 4 and 7
    // around a gap at 5 and 6, and one needed on each side, fx_ holds 4 and 7 and n_before is 1.
    for (std::int64_t pos = r.end + 1; pos < gend() && n - n_before < need; ++pos) {
        const double v = g(pos);
        if (std::isfinite(v)) {
            fx_[n] = static_cast<double>(pos);
            fy_[n++] = v;
        }
    }
    if (n == 0) return;  // nothing to fill from: the points stay missing
    ip.prepare(fx_.data(), fy_.data(), n, fwork_.data());
    for (std::int64_t pos = r.start; pos <= r.end; ++pos)
        g(pos) = ip.fill(fx_.data(), fy_.data(), n, n_before, static_cast<double>(pos), fwork_.data());
}

bool WindowedKNNDetector::take(std::int64_t pos) {
    const double v = g(pos);
    if (!std::isfinite(v)) {
        last_missing_ = pos;
        return false;
    }
    const std::size_t keep = filler().before_used();
    if (keep > 0) {
        if (recent_pos_.size() >= keep) {
            // Leaves keep - 1 entries so that the push makes it keep; it also trims a longer list
            // after a change of interpolator.
            const auto cut = static_cast<std::ptrdiff_t>(recent_pos_.size() - keep + 1);
            recent_pos_.erase(recent_pos_.begin(), recent_pos_.begin() + cut);
            recent_val_.erase(recent_val_.begin(), recent_val_.begin() + cut);
        }
        recent_pos_.push_back(pos);
        recent_val_.push_back(v);
    }
    const auto w = static_cast<std::int64_t>(w_);
    // The window covers pos - w + 1 to pos. For w = 4 and pos = 10, a missing point at 7 spoils it
    // and one at 6 does not.
    if (pos < w - 1 || last_missing_ > pos - w) return false;  // the window is not complete

    const bool bounded = cfg_.history_length > 0;
    const std::int64_t lo = bounded ? pos - cfg_.history_length : kNoBound;
    // Only windows ending at or before hi share no point with this one; an overlapping window
    // would look close merely because it holds the same values. With w = 4, history 100 and pos
    // 200, the candidates end at 100 to 196.
    const std::int64_t hi = pos - w;
    auto wpos = [this](std::int64_t i) { return wpos_[static_cast<std::size_t>(i - wbase_)]; };
    auto wscore = [this](std::int64_t i) { return wscore_[static_cast<std::size_t>(i - wbase_)]; };
    while (elig_ < wend() && wpos(elig_) <= hi) {
        // A score joins the quantile only when its window becomes a candidate. Windows that had no
        // neighbours have a NaN score and are left out, since NaN would break the ordering.
        if (std::isfinite(wscore(elig_))) scores_.insert(wscore(elig_), wpos(elig_));
        ++elig_;
    }
    if (bounded) {
        while (head_ < wend() && wpos(head_) < lo) {
            // Erases only what the loop above inserted: windows at or past elig_ were never added.
            if (head_ < elig_ && std::isfinite(wscore(head_))) scores_.erase(wscore(head_), wpos(head_));
            ++head_;
        }
        // With a history shorter than the window, eviction can overtake elig_; this keeps the
        // count from going negative, and no candidates remain.
        elig_ = std::max(elig_, head_);
    }
    const std::int64_t count = elig_ - head_;
    double s = kNaN;
    const double *q = window_at(pos);
    if (count > 0) {
        best_.start(static_cast<std::size_t>(cfg_.k));
        // The tree may still hold evicted windows and ones overlapping this point; lo and hi mask
        // both.
        tree_.search(series(), q, lo, hi, best_);
        // Windows added since the last build are not in the tree. Starting at built_ means none is
        // offered twice.
        for (std::int64_t i = std::max(built_, head_); i < elig_; ++i)
            best_.offer(squared_distance(q, window_at(wpos(i)), w_));
        s = best_.mean_distance();
    }
    bool flag = false;
    // The threshold comes from earlier scores only, as this one is stored below. The comparison is
    // strict, so at confidence 1 a score must exceed the largest past score.
    if (count >= cfg_.min_windows && scores_.size() > 0 && std::isfinite(s))
        flag = s > scores_.quantile(cfg_.confidence);
    wpos_.push_back(pos);
    wscore_.push_back(s);
    last_score_ = s;
    // Trades the scan of unindexed windows against the cost of building. A history of 1000 gives
    // 32, so the tree is rebuilt after every 32 complete windows; without a bound the interval
    // grows with the number kept.
    const double every = std::ceil(std::sqrt(
        static_cast<double>(bounded ? cfg_.history_length : std::max<std::int64_t>(1, wend() - head_))));
    if (static_cast<double>(++since_build_) >= every) rebuild();
    return flag;
}

void WindowedKNNDetector::rebuild() {
    load_tree(head_, wend());
    built_ = wend();
    since_build_ = 0;
}

// An empty range is normal here: after loading, built_ may lie behind head_ when every indexed
// window has been evicted.
void WindowedKNNDetector::load_tree(std::int64_t from, std::int64_t to) {
    if (to <= from) {
        tree_.clear();
        return;
    }
    tree_.build(series(), wpos_.data() + (from - wbase_), static_cast<std::size_t>(to - from), w_);
}

void WindowedKNNDetector::compact() {
    const auto w = static_cast<std::int64_t>(w_);
    // The lowest grid position still needed: the start of the window for the next point or of the
    // oldest kept window, whichever is lower. At least one grid point always stays.
    std::int64_t low = next_ - w + 1;
    if (head_ < wend()) low = std::min(low, wpos_[static_cast<std::size_t>(head_ - wbase_)] - w + 1);
    low = std::min(low, gend() - 1);
    // Erasing only when more than half would go means fewer entries are moved than removed, so the
    // cost per point stays constant on average.
    if (low > gbase_ + static_cast<std::int64_t>(kCompactSlack) && low - gbase_ > static_cast<std::int64_t>(g_.size() / 2)) {
        const auto cut = static_cast<std::ptrdiff_t>(low - gbase_);
        g_.erase(g_.begin(), g_.begin() + cut);
        gt_.erase(gt_.begin(), gt_.begin() + cut);
        gbase_ = low;
    }
    const std::int64_t wcut = head_ - wbase_;
    if (wcut > static_cast<std::int64_t>(kCompactSlack) && wcut > static_cast<std::int64_t>(wpos_.size() / 2)) {
        wpos_.erase(wpos_.begin(), wpos_.begin() + static_cast<std::ptrdiff_t>(wcut));
        wscore_.erase(wscore_.begin(), wscore_.begin() + static_cast<std::ptrdiff_t>(wcut));
        wbase_ = head_;
    }
}

void WindowedKNNDetector::reset() {
    has_time_ = started_ = false;
    last_t_ = 0;
    gbase_ = next_ = 0;
    g_.clear();
    gt_.clear();
    // Just before the grid, so the first window, ending at w - 1, counts as complete.
    last_missing_ = -1;
    runs_.clear();
    recent_pos_.clear();
    recent_val_.clear();
    wbase_ = head_ = elig_ = built_ = since_build_ = 0;
    wpos_.clear();
    wscore_.clear();
    last_score_ = kNaN;
    tree_.clear();
    scores_.clear();
}

std::string WindowedKNNDetector::to_bytes(bool with_interpolator) const {
    StateWriter w(StateTag::WindowedKNNAnomalyDetector);
    write_fields(w, cfg_);
    // Without the interpolator only a false flag is written, and the loaded detector uses the
    // linear filler until one is set.
    const bool has = with_interpolator && interp_;
    w.boolean(has);
    if (has) interp_->write(w, true);
    w.boolean(has_time_);
    w.i64(last_t_);
    w.boolean(started_);
    w.i64(gbase_);
    w.f64s(g_);
    w.f64s(gt_);
    w.i64(next_);
    w.i64(last_missing_);
    w.u32(static_cast<std::uint32_t>(runs_.size()));
    for (const Run &r : runs_) {
        w.i64(r.start);
        w.i64(r.end);
        w.i64(r.valid_after);
    }
    w.u32(static_cast<std::uint32_t>(recent_pos_.size()));
    for (std::size_t i = 0; i < recent_pos_.size(); ++i) {
        w.i64(recent_pos_[i]);
        w.f64(recent_val_[i]);
    }
    // The windows that are still in the history.
    w.i64(head_);
    // Evicted windows that compact has not yet dropped are left out; the reader therefore sets
    // wbase_ to head_.
    const auto first = static_cast<std::size_t>(head_ - wbase_);
    w.u32(static_cast<std::uint32_t>(wpos_.size() - first));
    for (std::size_t i = first; i < wpos_.size(); ++i) {
        w.i64(wpos_[i]);
        w.f64(wscore_[i]);
    }
    w.i64(elig_);
    w.i64(built_);
    w.i64(since_build_);
    w.f64(last_score_);
    return w.take();
}

std::unique_ptr<WindowedKNNDetector> WindowedKNNDetector::from_bytes(std::string_view bytes) {
    StateReader r(bytes, StateTag::WindowedKNNAnomalyDetector);
    KNNConfig c;
    read_fields(r, c);
    std::shared_ptr<const OnlineInterpolator> ip;
    if (r.boolean()) ip = OnlineInterpolator::read(r);
    KNNConfig checked = c.normalized();
    // to_bytes writes settings that are already normalised, so a difference means the bytes are
    // damaged. A bad confidence has already thrown inside normalized.
    if (checked.k != c.k || checked.window_size != c.window_size || checked.min_windows != c.min_windows ||
        checked.history_length != c.history_length || checked.regular_interval != c.regular_interval)
        corrupt();
    auto d = std::make_unique<WindowedKNNDetector>(c, std::move(ip));
    d->has_time_ = r.boolean();
    d->last_t_ = r.i64();
    d->started_ = r.boolean();
    d->gbase_ = r.i64();
    d->g_ = r.f64s();
    d->gt_ = r.f64s();
    d->next_ = r.i64();
    d->last_missing_ = r.i64();
    if (d->g_.size() != d->gt_.size() || d->gbase_ < 0 || d->next_ < d->gbase_ || d->next_ > d->gend()) corrupt();
    const std::size_t runs = r.count(std::numeric_limits<std::uint32_t>::max());
    std::int64_t prev_end = d->next_ - 1;
    for (std::size_t i = 0; i < runs; ++i) {
        Run run{r.i64(), r.i64(), r.i64()};
        // Runs must be in order, apart, and not yet taken, because advance compares only the first
        // run with next_.
        if (run.start <= prev_end || run.end < run.start || run.end >= d->gend() || run.valid_after < 0) corrupt();
        prev_end = run.end;
        d->runs_.push_back(run);
    }
    const std::size_t recent = r.count(OnlineInterpolator::kMaxCursors);
    for (std::size_t i = 0; i < recent; ++i) {
        d->recent_pos_.push_back(r.i64());
        d->recent_val_.push_back(r.f64());
    }
    d->head_ = r.i64();
    d->wbase_ = d->head_;
    const std::size_t windows = r.count(std::numeric_limits<std::uint32_t>::max());
    const auto w = static_cast<std::int64_t>(d->w_);
    std::int64_t prev = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < windows; ++i) {
        const std::int64_t pos = r.i64();
        const double score = r.f64();
        // Windows must increase, end before next_ and have all their values in the stored grid,
        // since distances are read from there.
        if (pos <= prev || pos - w + 1 < d->gbase_ || pos >= d->next_) corrupt();
        prev = pos;
        d->wpos_.push_back(pos);
        d->wscore_.push_back(score);
    }
    d->elig_ = r.i64();
    d->built_ = r.i64();
    d->since_build_ = r.i64();
    d->last_score_ = r.f64();
    r.finish();
    // built_ may be below head_ but not beyond the stored windows; elig_ must lie between head_
    // and the end.
    if (d->head_ < 0 || d->elig_ < d->head_ || d->elig_ > d->wend() || d->built_ < 0 || d->built_ > d->wend() ||
        d->since_build_ < 0)
        corrupt();
    d->prepare_buffers();
    // The tree over the windows it held that are still in the history; the scores of
    // the windows that no longer overlap the newest point.
    d->load_tree(d->head_, d->built_);
    for (std::int64_t i = d->head_; i < d->elig_; ++i) {
        const double s = d->wscore_[static_cast<std::size_t>(i - d->wbase_)];
        // The treap is rebuilt rather than stored, with the same finite-only rule as take; its
        // ranks depend only on the keys it holds.
        if (std::isfinite(s)) d->scores_.insert(s, d->wpos_[static_cast<std::size_t>(i - d->wbase_)]);
    }
    return d;
}

}  // namespace zentra::engine
