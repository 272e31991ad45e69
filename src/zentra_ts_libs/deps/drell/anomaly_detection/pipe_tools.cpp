// Synthetic-anomaly validation schemes: each repetition returns the training data, a copy
// of the holdout data with injected anomalies of one pattern, and the -1/1 labels of the
// altered rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "zentra/py/iterator.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The first three patterns alter single rows, the other five whole segments. A new segment pattern
// has to be added to is_segment, or pick_rows hands it ranges of one row, and it needs its own
// case in inject, or rows labelled -1 would come back unaltered.
enum class Pattern { Extreme, Deviation, LocalizedExtreme, LevelShift, Trend, Variance, Jitter, FlatLine };

bool is_segment(Pattern p) {
    return p == Pattern::LevelShift || p == Pattern::Trend || p == Pattern::Variance || p == Pattern::Jitter ||
           p == Pattern::FlatLine;
}

// The two flags decide only which parameters are declared; the fields exist in every
// instantiation. That lets read_settings copy the same six fields for each generator, with the
// in-class default behind a field that is not declared.
template <bool Factor, bool Consecutive>
struct GeneratorParams {
    std::int64_t n_iteration = 5;
    std::optional<std::int64_t> random_state;
    // A default-constructed py::object is a null handle and not None, so the is_none tests in
    // repetition rely on this field having been filled from the Python parameter.
    py::object columns_to_ignore;
    double anomaly_size = 0.01;
    double anomaly_factor = 2.0;
    std::int64_t n_consecutive = 5;

    template <class D>
    static void declare(D &d) {
        d.keyword_only();
        d.param("n_iteration", &GeneratorParams::n_iteration, 5, "Repetitions of the validation.");
        d.param("random_state", &GeneratorParams::random_state, nullptr,
                "Seed of the first repetition (repetition i uses random_state + i), or None.");
        d.param("columns_to_ignore", &GeneratorParams::columns_to_ignore, nullptr,
                "Columns left untouched (names for tables, positions for arrays), or None.");
        d.param("anomaly_size", &GeneratorParams::anomaly_size, 0.01, "Share of the holdout rows altered (at least one).");
        if constexpr (Factor)
            d.param("anomaly_factor", &GeneratorParams::anomaly_factor, 2, "Size of the anomaly in standard deviations.");
        if constexpr (Consecutive)
            d.param("n_consecutive", &GeneratorParams::n_consecutive, 5, "Rows of one anomalous segment.");
    }
};

// The parameters without the template flags, so that pick_rows, inject and repetition need no
// templates. The iterator made by split holds its own copy, so a parameter reassigned on the
// generator later does not reach a sequence already handed out.
struct Settings {
    std::int64_t n_iteration;
    std::optional<std::int64_t> random_state;
    py::object columns_to_ignore;
    double anomaly_size;
    double anomaly_factor;
    std::int64_t n_consecutive;
};

// Runs on each call of split and get_n_splits, so values changed after construction are checked as
// well.
template <bool F, bool C>
Settings read_settings(py::handle self) {
    const auto p = zp::read<GeneratorParams<F, C>>(self);
    Settings s{p.n_iteration, p.random_state, p.columns_to_ignore, p.anomaly_size, p.anomaly_factor, p.n_consecutive};
    if (s.n_iteration < 0) zp::raise(PyExc_ValueError, "n_iteration must not be negative, got " + std::to_string(s.n_iteration));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(s.anomaly_size > 0.0 && s.anomaly_size <= 1.0))
        zp::raise(PyExc_ValueError, "anomaly_size must lie in (0, 1], got " + std::to_string(s.anomaly_size));
    // pick_rows divides by the segment length, so it must not be zero. Generators without this
    // parameter skip the check.
    if (C && s.n_consecutive < 1)
        zp::raise(PyExc_ValueError, "n_consecutive must be at least 1, got " + std::to_string(s.n_consecutive));
    // An infinite or NaN factor would spread into the values that inject computes from it.
    if (!std::isfinite(s.anomaly_factor)) zp::raise(PyExc_ValueError, "anomaly_factor must be finite");
    return s;
}

// Rows to alter: distinct points, or non-overlapping segments of n_consecutive rows.
std::vector<std::size_t> pick_rows(Pattern p, const Settings &s, std::size_t h, std::mt19937_64 &rng,
                                   std::vector<std::pair<std::size_t, std::size_t>> &segments) {
    // Rounded up, so a small share still alters something: 0.01 of 250 rows gives 3. The table
    // must have at least one row, which repetition ensures by returning early; with h = 0 the
    // division by len below would be by zero.
    const auto wanted = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(s.anomaly_size * double(h))));
    std::vector<std::size_t> rows;
    if (!is_segment(p)) {
        std::vector<std::size_t> all(h);
        std::iota(all.begin(), all.end(), 0);
        // Shuffling all positions and taking the front gives distinct rows without any redrawing.
        std::shuffle(all.begin(), all.end(), rng);
        rows.assign(all.begin(), all.begin() + std::min(wanted, h));
        // Ascending order makes inject walk the table from top to bottom, which fixes the random
        // draw that each row receives.
        std::sort(rows.begin(), rows.end());
        for (auto r : rows) segments.emplace_back(r, r + 1);
        return rows;
    }
    // A segment longer than the table shrinks to the whole table, which keeps slots at 1 or more.
    const auto len = std::min<std::size_t>(static_cast<std::size_t>(s.n_consecutive), h);
    const std::size_t slots = h / len;
    // Rounded up to whole segments, so more rows than wanted may change. With h = 103, a share of
    // 0.06 and segments of 5, wanted is 7, slots is 20 and n_seg is (7 + 4) / 5 = 2, which alters
    // ten rows.
    const std::size_t n_seg = std::min(slots, std::max<std::size_t>(1, (wanted + len - 1) / len));
    std::vector<std::size_t> order(slots);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(n_seg);
    std::sort(order.begin(), order.end());
    for (auto slot : order) {
        // Starts are multiples of len, so distinct slots cannot overlap. The last h % len rows
        // belong to no slot and are never chosen: with h = 103 and len = 5 these are rows 100 to
        // 102.
        segments.emplace_back(slot * len, slot * len + len);
        for (std::size_t r = slot * len; r < slot * len + len; ++r) rows.push_back(r);
    }
    return rows;
}

// Alters one column in place over half-open row ranges. Mean, deviation and range are taken before
// the first change, so injected values do not inflate them. It is called without the interpreter
// lock and must therefore not touch Python objects.
void inject(Pattern p, const Settings &s, double *x, std::size_t h,
            const std::vector<std::pair<std::size_t, std::size_t>> &segments, std::mt19937_64 &rng) {
    double mean = 0.0, m2 = 0.0, lo = INFINITY, hi = -INFINITY;
    std::size_t n = 0;
    for (std::size_t i = 0; i < h; ++i) {
        // A single NaN or infinity would spoil the mean and deviation of the whole column.
        if (!std::isfinite(x[i])) continue;
        ++n;
        // Welford's running update: d uses the old mean and the m2 line the new one, so the order
        // of these lines matters. For the values 1 and 3, the second step has d = 2, mean = 2 and
        // m2 = 2 * (3 - 2) = 2, hence sd = sqrt(2 / 1), about 1.41.
        const double d = x[i] - mean;
        mean += d / double(n);
        m2 += d * (x[i] - mean);
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    // Without finite values lo and hi are still infinite and would be written into the column by
    // the Extreme pattern.
    if (n == 0) mean = 0.0, lo = hi = 0.0;
    double sd = n > 1 ? std::sqrt(m2 / double(n - 1)) : 0.0;
    // A constant column, or one with fewer than two finite values, has no spread; a unit of 1
    // still makes the anomaly differ from it.
    if (!(sd > 0.0)) sd = 1.0;
    std::bernoulli_distribution coin(0.5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double f = s.anomaly_factor;
    for (const auto &[a, b] : segments) {
        // Drawn for every segment, even for patterns that ignore the sign. Moving it into the
        // cases that need it would change the noise produced for a given seed.
        const double sign = coin(rng) ? 1.0 : -1.0;
        switch (p) {
            case Pattern::Extreme:  // beyond the observed range
                // With values from 0 to 10, sd = 3 and a factor of 2, the point becomes 16 or -6.
                x[a] = sign > 0 ? hi + f * sd : lo - f * sd;
                break;
            case Pattern::Deviation:  // far from the mean
                x[a] = mean + sign * f * sd;
                break;
            case Pattern::LocalizedExtreme: {  // far from the neighbourhood of the point
                // Up to five rows on each side, cut at the table's ends. The test on a keeps the
                // unsigned subtraction from wrapping: a = 2 gives rows 0 to 7.
                const std::size_t from = a >= 5 ? a - 5 : 0, to = std::min(h, a + 6);
                double lm = 0.0, lm2 = 0.0;
                std::size_t k = 0;
                for (std::size_t i = from; i < to; ++i)
                    if (i != a && std::isfinite(x[i])) {
                        ++k;
                        const double d = x[i] - lm;
                        lm += d / double(k);
                        lm2 += d * (x[i] - lm);
                    }
                double lsd = k > 1 ? std::sqrt(lm2 / double(k - 1)) : 0.0;
                if (!(lsd > 0.0)) lsd = sd;
                // The larger of the two deviations is used, so a quiet neighbourhood does not make
                // the jump smaller than one measured by the whole column. Without a finite
                // neighbour the column mean is the centre.
                x[a] = (k ? lm : mean) + sign * f * std::max(lsd, sd);
                break;
            }
            case Pattern::LevelShift:
                for (std::size_t i = a; i < b; ++i) x[i] += sign * f * sd;
                break;
            case Pattern::Trend:
                // The + 1 makes the ramp start above zero and reach the full size on the last row:
                // for five rows, f = 2 and sd = 1 the offsets are 0.4, 0.8, 1.2, 1.6 and 2.0.
                for (std::size_t i = a; i < b; ++i) x[i] += sign * f * sd * double(i - a + 1) / double(b - a);
                break;
            case Pattern::Variance:
                // The width is fixed at three deviations because VarianceOutlier declares no
                // anomaly_factor.
                for (std::size_t i = a; i < b; ++i) x[i] += 3.0 * sd * gauss(rng);
                break;
            case Pattern::Jitter:
                for (std::size_t i = a; i < b; ++i) x[i] += f * sd * gauss(rng);
                break;
            case Pattern::FlatLine:
                for (std::size_t i = a + 1; i < b; ++i) x[i] = x[a];
                break;
        }
    }
}

// One repetition: (train, altered holdout copy, labels).
py::tuple repetition(Pattern p, const Settings &s, py::object train, py::object holdout, std::int64_t i) {
    auto np = zp::lib::numpy();
    std::mt19937_64 rng;
    // Each repetition has its own generator, so its result does not depend on the ones before it:
    // with random_state 42, repetition 3 is seeded with 45. Without a seed, every run differs.
    if (s.random_state)
        rng.seed(static_cast<std::uint64_t>(*s.random_state + i));
    else
        rng.seed(std::random_device{}());
    const bool frame = zp::lib::is_data_frame(holdout);
    py::object out;
    std::size_t h = 0;
    std::vector<py::object> columns;  // per altered column: a float64 copy
    std::vector<py::object> keys;
    bool one_d = false;
    if (frame) {
        out = holdout.attr("copy")();
        h = static_cast<std::size_t>(zp::length(out));
        py::object is_numeric = zp::import_attr("pandas.api.types", "is_numeric_dtype");
        for (py::handle c : out.attr("columns")) {
            py::object key = py::reinterpret_borrow<py::object>(c);
            if (!s.columns_to_ignore.is_none() && zp::contains(s.columns_to_ignore, key)) continue;
            py::object col = out[key];
            if (!zp::py_truth(is_numeric(col))) continue;
            keys.push_back(key);
            // The altered copy later replaces the column, so an integer column comes back as
            // float64, while ignored and non-numeric columns keep their type.
            columns.push_back(col.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("copy") = true));
        }
    } else {
        py::object arr = np.attr("array")(holdout, py::arg("dtype") = np.attr("float64"), py::arg("copy") = true);
        const auto ndim = arr.attr("ndim").cast<int>();
        if (ndim != 1 && ndim != 2)
            zp::raise(PyExc_ValueError, "The holdout data must be a table or a 1-D or 2-D array, got " +
                                            std::to_string(ndim) + " dimensions.");
        // A 1-D array is handled as a table of one column; finish flattens it again.
        out = ndim == 1 ? arr.attr("reshape")(-1, 1) : arr;
        h = static_cast<std::size_t>(zp::length(out));
        const auto ncols = out.attr("shape")[py::int_(1)].cast<std::int64_t>();
        for (std::int64_t j = 0; j < ncols; ++j) {
            if (!s.columns_to_ignore.is_none() && zp::contains(s.columns_to_ignore, py::int_(j))) continue;
            keys.push_back(py::int_(j));
            // A column of a row-major array is strided, while inject walks a plain pointer. With a
            // single column this may be a view of out itself, and the later write-back then stores
            // values already there.
            columns.push_back(np.attr("ascontiguousarray")(out[py::make_tuple(py::slice(0, h, 1), j)]));
        }
        one_d = ndim == 1;
    }
    py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(h));
    std::fill(labels.mutable_data(), labels.mutable_data() + h, 1);
    // Captures by reference, so it returns the labels and columns as they stand when it is called.
    // The training data is passed through as the same object, not copied.
    auto finish = [&]() { return py::make_tuple(train, one_d ? out.attr("reshape")(-1) : out, labels); };
    if (h == 0) return finish();
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    // Rows are picked once for the whole table, so all altered columns are changed at the same
    // rows and one label per row is enough.
    const auto rows = pick_rows(p, s, h, rng, segments);
    for (auto r : rows) labels.mutable_data()[r] = -1;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        auto buf = columns[k].cast<py::array_t<double>>();
        {
            ::zentra::py::WithoutGil release;
            // One random stream runs on from column to column, so columns get their own signs and
            // noise. Ignoring a column therefore also changes the draws of those after it.
            inject(p, s, buf.mutable_data(), h, segments, rng);
        }
        if (frame)
            out[keys[k]] = buf;
        else
            out[py::make_tuple(py::slice(0, h, 1), keys[k])] = buf;
    }
    return finish();
}

template <bool F, bool C>
void define_generator(py::module_ &m, const char *name, Pattern p, const char *doc) {
    zp::ClassBuilder c(m, name, {zp::lib::sklearn_base().attr("BaseEstimator")}, doc);
    c.init<GeneratorParams<F, C>>();
    py::module_ mod = m;
    c.def(
        "split", "(self, data)",
        [mod, p](py::object self, py::object data) {
            // Read when split is called, not when the sequence is consumed, so a bad parameter
            // raises at the call.
            const Settings s = read_settings<F, C>(self);
            if (zp::length(data) != 2)
                zp::raise(PyExc_ValueError, "Data is expected to be a tuple of length two, containing train and test data.");
            auto [train, holdout] = zp::unpack_pair(data);
            return zp::lazy_iterator(mod, "split", [p, s, train, holdout, i = std::int64_t{0}]() mutable -> py::object {
                // An empty object marks the end of the sequence; with n_iteration = 0 it is the
                // first answer.
                if (i >= s.n_iteration) return py::object();
                return repetition(p, s, train, holdout, i++);
            });
        },
        "A lazy sequence of `n_iteration` triples (training data, a copy of the holdout data with injected "
        "anomalies, its labels: -1 for altered rows, 1 otherwise). Repetition i is seeded with "
        "`random_state` + i; the caller's tables are never changed.");
    c.def(
        "get_n_splits", "(self, X=None, y=None, groups=None)",
        [](py::object self, py::object, py::object, py::object) { return read_settings<F, C>(self).n_iteration; },
        "The number of repetitions.");
    c.finish();
}

}  // namespace

// The flags must agree with the pattern: the first is true where inject uses the factor f, the
// second for the patterns that is_segment accepts. A mismatch would hide a parameter that matters
// or offer one without effect.
ZENTRA_MODULE(m) {
    m.doc() = "Synthetic-anomaly validation schemes for anomaly pipelines.";
    define_generator<true, false>(m, "DeviationbasedExtremeOutlier", Pattern::Deviation,
                                  "Points set `anomaly_factor` standard deviations away from the column mean.");
    define_generator<true, false>(m, "LocalizedExtremeOutlier", Pattern::LocalizedExtreme,
                                  "Points set `anomaly_factor` standard deviations away from their neighbourhood.");
    define_generator<true, true>(m, "TrendOutlier", Pattern::Trend,
                                 "Segments with an added ramp reaching `anomaly_factor` standard deviations.");
    define_generator<false, true>(m, "VarianceOutlier", Pattern::Variance,
                                  "Segments with added noise of three standard deviations.");
    define_generator<false, true>(m, "FlatLineOutlier", Pattern::FlatLine, "Segments held at their first value.");
    define_generator<true, false>(m, "ExtremeOutlier", Pattern::Extreme,
                                  "Points set `anomaly_factor` standard deviations beyond the observed range.");
    define_generator<true, true>(m, "JitterOutlier", Pattern::Jitter,
                                 "Segments with added noise of `anomaly_factor` standard deviations.");
    define_generator<true, true>(m, "LevelShiftOutlier", Pattern::LevelShift,
                                 "Segments shifted by `anomaly_factor` standard deviations.");
}
