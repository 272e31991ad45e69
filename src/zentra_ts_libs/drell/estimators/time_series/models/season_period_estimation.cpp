// Season-period estimation of a one-dimensional series: the periodogram and its peaks,
// robust trends (running median, spline) and the leave-one-out error of per-phase means,
// combined by guess_period.  The spectrum, the Theil-Sen slopes and the spline fit are
// SciPy's; the running median and the per-phase sums are kernels of zentra/series.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/series/season_period.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zs = zentra::series;

namespace {

// Calling one of these objects gives the SciPy function itself, which is why the uses below have
// two pairs of parentheses.
const zp::LazyAttr kWelch{"scipy.signal", "welch"};
const zp::LazyAttr kTheilSlopes{"scipy.stats", "theilslopes"};
const zp::LazyAttr kSpline{"scipy.interpolate", "LSQUnivariateSpline"};

// numpy's isclose(value, 0.0) with its default tolerances.
bool close_to_zero(double value) {
    // With 0.0 as the reference the relative tolerance drops out, so this tests |value| <= 1e-8.
    // NaN is not close.
    return zp::lib::numpy().attr("isclose")(value, 0.0).cast<bool>();
}

// An integer argument as a window size or period: ints and numpy integers (a float,
// also 5.0, is refused as the array functions refuse it).
std::int64_t strict_int(py::handle h, const char *func, const char *arg) {
    // The index protocol admits Python and numpy integers, and also bool, but no float.
    if (!PyIndex_Check(h.ptr()))
        zp::raise(PyExc_TypeError, std::string(func) + "(): argument '" + arg + "' must be an integer, not " +
                                       zp::type_name(h));
    return zp::convert<std::int64_t>(h, zp::Where::argument(func, arg));
}

// C++ division truncates towards zero, so a remainder with operands of opposite sign needs one
// step down: -7 / 2 gives -3 and becomes -4, as in Python. The divisor must not be 0.
std::int64_t floordiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The series as a one-dimensional float64 array (a copy when it is not one already).
zp::f64_array series_values(py::handle data, const char *func) {
    zp::f64_array a = zp::as_f64(data);
    if (a.ndim() != 1)
        zp::raise(PyExc_ValueError, std::string(func) + "(): the series must be one-dimensional, got " +
                                        std::to_string(a.ndim()) + " dimensions");
    return a;
}

// Scores one candidate season length, using the same kernel that guess_period runs over its
// candidates. An empty series with period 0 passes the checks and gives NaN with no means.
py::tuple gcv_error(py::object data, py::object period_obj) {
    const std::int64_t period = strict_int(period_obj, "generalized_cross_validation_error", "period");
    // Must come before the cast to an unsigned size, which would turn a negative period into a
    // huge one.
    if (period < 0) zp::raise(PyExc_ValueError, "negative dimensions are not allowed");
    zp::f64_array x = series_values(data, "generalized_cross_validation_error");
    const std::size_t n = static_cast<std::size_t>(x.size());
    if (period == 0 && n > 0) zp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    std::vector<double> seasons;
    double cv;
    {
        ::zentra::py::WithoutGil nogil;
        // Inside this block only raw doubles and a C++ vector are touched, because the interpreter
        // lock is released; the numpy result is built after it is held again.
        cv = period == 0 ? std::numeric_limits<double>::quiet_NaN()
                         : zs::seasonal_means_cv_error(x.data(), n, static_cast<std::size_t>(period), seasons);
    }
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(seasons.size())});
    std::copy(seasons.begin(), seasons.end(), out.mutable_data());
    return py::make_tuple(py::float_(cv), out);
}

// Since half = window / 2, windows 4 and 5 both take medians of 5 values. For 10 values and window
// 5, half is 2, positions 2 to 7 are replaced, and two values at each end stay as they were.
py::object median_outlier_filter(py::object data, py::object window_obj) {
    const std::int64_t window = strict_int(window_obj, "median_outlier_filter", "window");
    if (window < 0) zp::raise(PyExc_ValueError, "median_outlier_filter(): the window must not be negative");
    py::object np = zp::lib::numpy();
    // The copy keeps the caller's series unchanged and carries its element type into the result.
    py::array filtered = np.attr("copy")(data);
    zp::f64_array x = series_values(filtered, "median_outlier_filter");
    const std::size_t n = static_cast<std::size_t>(x.size());
    const std::size_t half = static_cast<std::size_t>(window / 2);
    std::vector<double> med;
    {
        ::zentra::py::WithoutGil nogil;
        // The medians go to a separate vector because x may share memory with `filtered`; writing
        // in place would feed finished medians into later windows.
        zs::running_median(x.data(), n, half, med);
    }
    // With no medians the copy is returned unchanged.
    if (!med.empty()) {
        zp::f64_array values = zp::new_f64({static_cast<py::ssize_t>(med.size())});
        std::copy(med.begin(), med.end(), values.mutable_data());
        // numpy stores the medians in the copy's own element type (an integer series stays integer)
        filtered[py::slice(static_cast<py::ssize_t>(half), static_cast<py::ssize_t>(n - half), 1)] = values;
    }
    return filtered;
}

// Slopes and anchors are read from `src`, while the lines are written into `dst`. A `dst` passed
// by the caller is modified in place and returned; the callers in this file pass None and get a
// new array.
py::object aglet(py::object src, py::object window_obj, py::object dst) {
    const std::int64_t window = strict_int(window_obj, "aglet", "window");
    if (window < 0) zp::raise(PyExc_ValueError, "aglet(): the window must not be negative");
    py::object np = zp::lib::numpy();
    if (dst.is_none()) dst = np.attr("array")(src);
    py::object s = np.attr("asarray")(src);
    const std::int64_t n = zp::length(s);
    const std::int64_t half = window / 2;
    // Both anchors, at half and n - half - 1, must exist, which requires n > half. A series
    // shorter than the window but longer than half is still accepted.
    if (n <= half)
        zp::raise(PyExc_IndexError, "aglet(): the series of " + std::to_string(n) +
                                        " values is too short for a window of " + std::to_string(window));
    // Windows 0 and 1 have no end positions to fill.
    if (half == 0) return dst;
    // Capping at n keeps n - w from going negative, which a Python slice would count from the end.
    const std::int64_t w = std::min(window, n);
    // theilslopes returns the slope as its first item, followed by the intercept and the
    // confidence bounds.
    py::object left = kTheilSlopes()(s[py::slice(0, w, 1)])[py::int_(0)];
    py::object right = kTheilSlopes()(s[py::slice(n - w, n, 1)])[py::int_(0)];
    py::object left_anchor = s[py::int_(half)];
    py::object right_anchor = s[py::int_(n - half - 1)];
    // The offsets run from -half to -1 relative to the anchor, so the line meets it without a
    // jump. With half = 2, slope 0.5 and anchor 10, positions 0 and 1 become 9.0 and 9.5.
    py::object lhs = np.attr("arange")(-half, 0) * left + left_anchor;
    py::object rhs = np.attr("arange")(1, half + 1) * right + right_anchor;
    // The right end is placed by the length of `dst`, which may differ from that of `src`.
    const std::int64_t m = zp::length(dst);
    dst[py::slice(0, half, 1)] = lhs;
    dst[py::slice(m - half, m, 1)] = rhs;
    return dst;
}

// Turns a period into an odd window, so that a centre value has equally many neighbours on both
// sides. Period 7 gives 14, then 7 * 2 - 1 = 13; period 7.5 gives 15, then 7, and again 13. Period
// 0 gives -1, which median_outlier_filter refuses as negative.
std::int64_t median_window(py::object period, const char *func) {
    const zp::Where w = zp::Where::argument(func, "period");
    constexpr std::string_view expected = "a finite number of magnitude below 2**62";
    const std::optional<double> given = zp::read_finite_number(period, w, expected);
    // a float whose double is infinite meets int() as an infinity does
    if (given && zp::float_value(period)) zp::require_finite(*given * 2.0, w, period, expected, PyExc_OverflowError);
    // (int(period * 2) // 2) * 2 - 1
    py::object twice = period * py::int_(2);
    // Doubling and truncation are done on Python objects, so a large integer cannot wrap before
    // its size is checked.
    py::object t = zp::lib::builtins().attr("int")(twice);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
    // -1 is both a valid result and the error mark of the conversion, so the pending exception
    // decides which it is.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // the window, about twice the period, must fit in 64 bits
    if (overflow != 0 || v == std::numeric_limits<long long>::min())
        zp::raise(PyExc_OverflowError, std::string(func) + "(): argument 'period' must be a number of magnitude below "
                                       "2**62, not " + py::repr(period).cast<std::string>());
    // Floor division keeps negative inputs consistent with Python. The smallest 64-bit value was
    // refused above because 2 * q - 1 would overflow for it.
    return floordiv(static_cast<std::int64_t>(v), 2) * 2 - 1;
}

// Both steps must get the same window: the filter leaves half values untouched at each end, and
// aglet replaces exactly those. Its anchors are then the first and last true medians.
py::object fit_median_trend(py::object data, py::object period) {
    py::int_ window(median_window(period, "fit_median_trend"));
    return aglet(median_outlier_filter(data, window), window, py::none());
}

// Fits against the positions 0 .. n - 1 and evaluates at the same positions, so the result has the
// length of the input. More segments mean more knots and a trend that follows the data more
// closely.
py::object spline_filter(py::object data, py::object nsegs) {
    py::object np = zp::lib::numpy();
    const std::int64_t n = zp::length(data);
    // The first and last positions are read below, so an empty series is refused here with a clear
    // message.
    if (n == 0) zp::raise(PyExc_IndexError, "spline_filter(): the series is empty");
    py::object index = np.attr("arange")(n);
    py::object nknots = zp::lib::builtins().attr("max")(2, nsegs + py::int_(1));
    py::object knots = np.attr("linspace")(index[py::int_(0)], index[py::int_(-1)], nknots + py::int_(2));
    // Interior knots have to lie strictly inside the data range, so the end points must go. For n
    // = 61 and nsegs = 4, linspace gives 0, 10, .. 60 and the slice keeps 10, 20, 30 and 40.
    knots = knots[py::slice(py::int_(1), py::int_(-2), py::none())];
    py::object spline = kSpline()(index, data, knots);
    return spline(index);
}

// True for +infinity given as a float or a numpy floating scalar.
bool is_plus_infinity(py::handle value) {
    const std::optional<double> v = zp::float_value(value);
    return v && std::isinf(*v) && *v > 0;
}

// The periods (int64, longest first, unique) and their power; `func` names the function called.
std::pair<std::vector<std::int64_t>, std::vector<double>> periodogram_values(const char *func, py::object data,
                                                                             py::object min_period,
                                                                             py::object max_period,
                                                                             py::object max_fft_period,
                                                                             py::object min_fft_cycles) {
    // Python's own min and int are used below so that ints, floats and numpy scalars mix as they
    // would in Python, infinity included.
    py::object builtins = zp::lib::builtins();
    // An infinite max_period lies above every period, so every period stays; a NaN or minus
    // infinity gives no segment length (the spectrum's int() would refuse it raw).
    if (!max_period.is_none() && !is_plus_infinity(max_period))
        zp::read_finite_number(max_period, zp::Where::argument(func, "max_period"),
                               "a longest period (a number other than NaN and -inf) or None");
    // min_fft_cycles derives the longest period: an infinity gives 0 (the spectrum's own error
    // on the segment length), a NaN none
    if (max_period.is_none() && zp::is_nan_number(min_fft_cycles))
        zp::raise_wrong_value(zp::Where::argument(func, "min_fft_cycles"), "a number of cycles other than NaN",
                              min_fft_cycles);
    // max_fft_period caps that longest period: an infinity above it leaves it, a NaN or minus
    // infinity gives no integer period (int() would refuse it raw)
    if (max_period.is_none() && !is_plus_infinity(max_fft_period))
        zp::read_finite_number(max_fft_period, zp::Where::argument(func, "max_fft_period"),
                               "a longest period of the spectrum (a number other than NaN and -inf)");
    const std::int64_t n = zp::length(data);
    if (max_period.is_none()) {
        py::object ratio;
        try {
            // The longest period is the one that still fits min_fft_cycles times into the series:
            // 300 values and 3 cycles give 100, which the cap of 512 leaves alone.
            ratio = py::float_(static_cast<double>(n)) / min_fft_cycles;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ZeroDivisionError)) throw;
            zp::raise_value_error_also(PyExc_ZeroDivisionError,
                                       "periodogram(): min_fft_cycles must not be 0 when max_period is None (it "
                                       "divides the series length), got " +
                                           py::repr(min_fft_cycles).cast<std::string>());
        }
        max_period = builtins.attr("int")(builtins.attr("min")(ratio, max_fft_period));
    }
    // A segment spans two of the longest periods but at most half the series. With 300 values, a
    // longest period of 100 gives min(200, 150) = 150, and an infinite one gives 150 as well.
    py::object nperseg = builtins.attr("min")(max_period * py::int_(2), py::int_(n / 2));
    py::tuple spectrum = kWelch()(data, 1.0, py::arg("scaling") = "spectrum", py::arg("nperseg") = nperseg);
    zp::f64_array freqs = zp::as_f64(spectrum[0]);
    zp::f64_array power = zp::as_f64(spectrum[1]);
    std::vector<std::int64_t> periods;
    std::vector<double> pw;
    // Bin 0 is the constant part; its frequency is 0 and has no period, so the loop starts at 1.
    for (py::ssize_t k = 1; k < freqs.size(); ++k) {
        // Bin k stands for a period of nperseg / k samples, so rising frequencies give falling
        // periods, and the merge and the cut below rely on that order.
        periods.push_back(static_cast<std::int64_t>(std::nearbyint(1.0 / freqs.data()[k])));
        pw.push_back(power.data()[k]);
    }
    // merge equal periods, keeping the power of larger absolute value (the later one on ties)
    std::vector<std::int64_t> mp;
    // Neighbouring high frequencies often round to the same whole period: with a segment of 20,
    // bins 6 and 7 give 3.33 and 2.86, both period 3. Because periods fall, equal ones are
    // adjacent and comparing with the last entry is enough.
    std::vector<double> mw;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        if (!mp.empty() && mp.back() == periods[i]) {
            if (!(std::fabs(mw.back()) > std::fabs(pw[i]))) mw.back() = pw[i];
        } else {
            mp.push_back(periods[i]);
            mw.push_back(pw[i]);
        }
    }
    // A period as long as the segment completes just one cycle in it. Its power is set to 0 but
    // the entry stays, so it can still serve as the upper neighbour of a peak.
    const std::int64_t seg = nperseg.cast<std::int64_t>();
    for (std::size_t i = 0; i < mp.size(); ++i)
        if (mp[i] == seg) mw[i] = 0.0;
    const double maxp = py::float_(max_period).cast<double>();
    const double minp = py::float_(min_period).cast<double>();
    // The periods fall, so those at or above the maximum are at the front, counted by a, and those
    // below the minimum are at the back, counted by b.
    std::size_t a = 0, b = 0;
    for (std::int64_t p : mp) {
        if (static_cast<double>(p) >= maxp) ++a;
        if (static_cast<double>(p) < minp) ++b;
    }
    // Keeps the last period that is not below the maximum, and the test on a prevents unsigned
    // wrap-around. With periods 120, 60, 40, 30, 24 .. and the range 30 to 60, a is 2, so the
    // result starts at 60 and ends at 30.
    const std::size_t from = a ? a - 1 : 0;
    const std::size_t to = mp.size() - b;
    std::vector<std::int64_t> rp;
    std::vector<double> rw;
    // If the two cuts overlap, from is not below `to` and the result is empty.
    for (std::size_t i = from; i < to; ++i) {
        rp.push_back(mp[i]);
        rw.push_back(mw[i]);
    }
    return {std::move(rp), std::move(rw)};
}

py::tuple periodogram(py::object data, py::object min_period, py::object max_period, py::object max_fft_period,
                      py::object min_fft_cycles) {
    auto [p, w] = periodogram_values("periodogram", data, min_period, max_period, max_fft_period, min_fft_cycles);
    py::array_t<std::int64_t> periods(static_cast<py::ssize_t>(p.size()));
    std::copy(p.begin(), p.end(), periods.mutable_data());
    zp::f64_array power = zp::new_f64({static_cast<py::ssize_t>(w.size())});
    std::copy(w.begin(), w.end(), power.mutable_data());
    return py::make_tuple(periods, power);
}

// One selected period with its neighbours in the periodogram. The true period may lie between two
// whole-period bins, so lower and upper bound the range that guess_period searches.
struct Peak {
    std::int64_t period;
    double power;
    std::int64_t lower, upper;
};

// The peak records in decreasing order of power; empty when nothing qualifies.  Each
// period is reported at most once, and a power holding NaN gives no peak, so the
// selection always ends.
std::vector<Peak> peaks_of(py::object data, py::object min_period, py::object max_period, double thresh) {
    // The two constants equal the defaults of periodogram and matter only when max_period is None.
    auto [p, w] = periodogram_values("periodogram_peaks", data, min_period, max_period, py::int_(512),
                                     py::float_(3.0));
    std::vector<Peak> out;
    if (p.empty()) return out;
    bool any_nan = false;
    double top = 0.0;
    for (double v : w) {
        if (std::isnan(v)) any_nan = true;
        top = std::max(top, std::fabs(v));
    }
    if (any_nan) return out;
    zp::f64_array power = zp::new_f64({static_cast<py::ssize_t>(w.size())});
    std::copy(w.begin(), w.end(), power.mutable_data());
    // A spectrum that is zero within 1e-8 would otherwise make its largest rounding error a peak.
    if (zp::lib::numpy().attr("all")(zp::lib::numpy().attr("isclose")(power, 0.0)).cast<bool>()) return out;
    // The threshold is relative: with a largest power of 8 and thresh 0.5, powers from 4 up
    // qualify.
    const double keep = top * thresh;
    std::vector<double> work(w.begin(), w.end());
    std::vector<bool> taken(w.size(), false);
    const std::size_t last = p.size() - 1;
    // Each round takes the strongest remaining period, so the records come out in decreasing order
    // and the first one below the threshold ends the search. The strict comparison gives ties to
    // the longer period.
    for (std::size_t round = 0; round < p.size(); ++round) {
        std::size_t best = p.size();
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!taken[i] && (best == p.size() || std::fabs(work[i]) > std::fabs(work[best]))) best = i;
        if (best == p.size() || std::fabs(work[best]) < keep) break;
        // As periods fall along the index, the next entry is the lower neighbour and the previous
        // one the upper. For 60, 40, 30 with the peak at 40 the bounds are 30 and 60; at either
        // end of the list the missing bound is the peak's own period.
        out.push_back({p[best], work[best], p[std::min(best + 1, last)], p[best == 0 ? 0 : best - 1]});
        work[best] = 0.0;
        // With a threshold of 0 a zeroed power would still qualify, so this flag is what excludes
        // a period from later rounds.
        taken[best] = true;
    }
    return out;
}

py::object peaks_list(const std::vector<Peak> &peaks) {
    if (peaks.empty()) return py::none();
    py::list records;
    for (const Peak &k : peaks) {
        py::list r;
        r.append(k.period);
        r.append(k.power);
        r.append(k.lower);
        r.append(k.upper);
        records.append(r);
    }
    return records;
}

py::object periodogram_peaks(py::object data, py::object min_period, py::object max_period, py::object thresh) {
    return peaks_list(peaks_of(data, min_period, max_period, zp::as_real(thresh, "thresh")));
}

// ndarray.var of the residual; a pandas series gives its own (sample) variance.
double residual_variance(py::object resid) { return py::float_(resid.attr("var")()).cast<double>(); }

// Works in two passes. A rough median trend is removed and the strongest peaks give a typical
// period, which sizes a smoother spline trend. Peaks of the residual from that trend then bound
// the candidate periods, and the one with the smallest leave-one-out error is returned if it
// explains enough of the variance. Each early return of 0 means no season was found.
py::int_ guess_period(py::object data, py::object periodogram_thresh, py::object max_period) {
    py::object np = zp::lib::numpy();
    const std::int64_t n = zp::length(data);
    // The first trend uses a third of the series length or max_period, whichever is smaller: 300
    // values with the default 512 give 100, hence a median window of 199.
    py::object adj = py::int_(n / 3);
    if (zp::py_lt(max_period, adj)) adj = max_period;
    py::object trend_s = fit_median_trend(data, adj);
    const bool series = zp::lib::is_series(data);
    // A pandas series stays one, so the subtraction and the variance below follow pandas; other
    // input becomes an array.
    py::object values = series ? data : np.attr("asarray")(data);
    std::vector<Peak> first = peaks_of(values - trend_s, py::int_(4), py::none(), 0.90);
    if (first.empty()) return py::int_(0);
    py::list periods, powers;
    for (const Peak &k : first) {
        periods.append(k.period);
        powers.append(k.power);
    }
    // Stronger peaks pull the average: periods 24 and 20 with powers 10 and 9 give 22.1, rounded
    // to 22.
    const double avg = py::float_(np.attr("average")(periods, py::arg("weights") = powers)).cast<double>();
    const std::int64_t period = static_cast<std::int64_t>(std::nearbyint(avg));
    const std::int64_t window = 2 * period - 1;
    // Continuing with period 22, the window is 43, and 300 values give 300 / 86 = 3, plus 1, so 4
    // segments. The divisor cannot be 0, because the peaks were limited to periods of at least 4.
    const std::int64_t nsegs = floordiv(n, 2 * window) + 1;
    py::object trend = aglet(spline_filter(data, py::int_(nsegs)), py::int_(window), py::none());
    py::object resid = values - trend;
    const double var = residual_variance(resid);
    // A residual without variance has no season left in it, and var is the divisor in the final
    // test.
    if (close_to_zero(var)) return py::int_(0);
    std::vector<Peak> second = peaks_of(resid, py::int_(4), py::none(), zp::as_real(periodogram_thresh, "periodogram_thresh"));
    if (second.empty()) return py::int_(0);
    // The peaks arrive ordered by power; the sweep below needs them by period so that its
    // candidate only moves forward.
    std::sort(second.begin(), second.end(), [](const Peak &a, const Peak &b) { return a.period < b.period; });
    zp::f64_array r = series_values(resid, "guess_period");
    double cv_mse = std::numeric_limits<double>::infinity();
    std::int64_t cv_period = 0;
    {
        ::zentra::py::WithoutGil nogil;
        std::int64_t cand = 0;
        std::vector<double> seasons;
        for (const Peak &k : second) {
            // Jumps to the start of the next range but not backwards, so overlapping ranges are
            // tested once: after 20 to 30, the range 24 to 40 continues at 31.
            if (k.lower > cand) cand = k.lower;
            for (; cand <= k.upper; ++cand) {
                if (cand < 1) continue;
                const double e = zs::seasonal_means_cv_error(r.data(), static_cast<std::size_t>(r.size()),
                                                             static_cast<std::size_t>(cand), seasons);
                // The strict comparison keeps the shortest period among equal errors, and a NaN
                // error cannot win.
                if (e < cv_mse) {
                    cv_mse = e;
                    cv_period = cand;
                }
            }
        }
    }
    // The season must remove at least 5% of the residual variance: with var = 4, an error of 3.0
    // passes (0.25) and 3.9 fails (0.025). If no candidate gave a usable error, cv_mse is still
    // infinite, both tests fail and the result is 0.
    if (1.0 - cv_mse / var >= 0.05 || close_to_zero(cv_mse)) return py::int_(cv_period);
    return py::int_(0);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Season-period estimation of one-dimensional series.";
    zp::def(m, "generalized_cross_validation_error", "(data, period)", gcv_error,
            "Leave-one-out mean squared error of the per-phase means of `data` for a season of `period` values, "
            "and the per-phase means: the pair (error, means). An error of at most 1e-8 is exactly 0.0; fewer "
            "than two values in a phase give NaN.");
    zp::def(m, "guess_period", "(data, periodogram_thresh=0.5, max_period=512)", guess_period,
            "The dominant seasonal period of a one-dimensional series in samples, as a plain int; 0 when none "
            "is found.");
    zp::def(m, "fit_median_trend", "(data, period)", fit_median_trend,
            "The running median over 2 * int(period) - 1 values with straight-line ends (aglet).");
    zp::def(m, "median_outlier_filter", "(data, window)", median_outlier_filter,
            "A copy of `data` whose positions half .. n - half - 1 (half = window // 2) hold the median of the "
            "2 * half + 1 values centred on them; the ends keep their values.");
    zp::def(m, "spline_filter", "(data, nsegs)", spline_filter,
            "The least-squares cubic spline of `data` over evenly spaced interior knots, at every position.");
    zp::def(m, "aglet", "(src, window, dst=None)", aglet,
            "`dst` (a new copy of `src` when None) with its first and last window // 2 positions replaced by "
            "straight lines through the first and last centred-window anchors of `src`, sloped by the "
            "Theil-Sen slopes of the first and last `window` values.");
    // This entry has no spectrum limits of its own; peaks_of supplies them.
    zp::def(m, "periodogram_peaks", "(data, min_period=4, max_period=None, thresh=0.9)", periodogram_peaks,
            "Records [period, power, lower period, upper period] of every period whose power reaches `thresh` "
            "times the largest, in decreasing order of power; None when none qualifies. Each period is "
            "reported at most once; a spectrum holding NaN has no peak.");
    zp::def(m, "periodogram", "(data, min_period=4, max_period=None, max_fft_period=512, min_fft_cycles=3.0)",
            periodogram,
            "Welch power spectrum of `data` as (periods, power): whole periods, longest first, each with the "
            "largest power of the frequencies that give it, cut to the period range.");
}
