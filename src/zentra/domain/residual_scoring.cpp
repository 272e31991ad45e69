/*
 * Picks and runs the score function for a scoring method, spreads scored segments over rows,
 * derives a label threshold from scores and manages the look-back rows of a pipeline. Score
 * functions come from the caller's module globals and threshold formulas from methods of the
 * pipeline class, so this code mostly prepares, checks and routes values. The look-back functions
 * work as a pair through one attribute of `self`: store_lookback_rows must have set it before
 * add_lookback_rows reads it.
 */
#include "zentra/domain/residual_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {


py::object apply_score_method(const Globals &G, py::handle method, py::handle scores, py::handle window,
                              py::handle threshold, bool return_threshold) {
    const char *names[][2] = {{"Chi-Square", "chi_square_score"},
                              {"Q-Score", "q_score"},
                              {"Sliding-Window", "window_score"},
                              {"Adaptive-Sliding-Window", "adaptive_window_score"}};
    for (auto &pair : names) {
        if (!text_is(method, pair[0])) continue;
        // These four share one call shape and return an indexable result whose item 0 is the
        // scores.
        py::object result = G(pair[1])(scores, window, threshold);
        return return_threshold ? result : py::object(result[py::int_(0)]);
    }
    // `return_threshold` has no effect on this method: the result is handed back whole either way.
    if (text_is(method, "Contextual-Anomaly"))
        return G("contextual_score")(scores, py::arg("scoring_threshold") = threshold,
                                     py::arg("observation_window") = window);
    raise(PyExc_Exception, "Wrong option for scoring method");
}

py::object paint_segments(py::object segments, py::ssize_t m) {
    // Iterating a data frame yields its column names, so its values are taken to make the loop
    // below see rows.
    if (lib::is_data_frame(segments)) segments = segments.attr("values");
    std::vector<double> first, last, value;
    for (py::handle entry : segments) {
        first.push_back(as_real(entry[py::int_(0)], "a segment's first row"));
        last.push_back(as_real(entry[py::int_(1)], "a segment's last row"));
        value.push_back(as_real(entry[py::int_(2)], "a segment's score"));
    }
    // Rows that no segment covers keep the 0.0 written here, so the fill has to come before the
    // painting.
    f64_array out = new_f64({m});
    std::fill(out.mutable_data(), out.mutable_data() + m, 0.0);
    zentra::anomaly::paint_segments(first, last, value, out.mutable_data(), static_cast<std::size_t>(m));
    return out;
}

py::object family_threshold(py::object pipeline_class, py::handle anomaly_scores,
                            std::optional<zentra::anomaly::ThresholdFamily> family, py::object setting) {
    using zentra::anomaly::ThresholdFamily;
    py::object np = lib::numpy();
    // Scores of whatever shape are flattened first, so a one-column table and a plain vector give
    // the same threshold.
    f64_array all = as_f64(np.attr("ravel")(np.attr("asarray")(anomaly_scores)));
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(all.size()));
    for (py::ssize_t i = 0; i < all.size(); ++i)
        if (!std::isnan(all.data()[i])) kept.push_back(all.data()[i]);
    // max_element on an empty range returns its end, which must not be dereferenced; scores that
    // are all NaN end here too.
    if (kept.empty()) raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    f64_array values = new_f64({static_cast<py::ssize_t>(kept.size())});
    std::copy(kept.begin(), kept.end(), values.mutable_data());
    py::object threshold = np.attr("float64")(*std::max_element(kept.begin(), kept.end()));
    // The pipeline is built before the family is looked at, so a constructor that raises does so
    // even when the largest score is the answer.
    py::object pipeline = pipeline_class();
    if (!family) return threshold;
    switch (*family) {
        // Otsu's method is the one family that takes no setting; `setting` is ignored here.
        case ThresholdFamily::otsu: return pipeline.attr("_otsu_threshold")(values);
        case ThresholdFamily::contamination: return pipeline.attr("_contamination_threshold")(values, setting);
        case ThresholdFamily::adaptive_contamination:
            return pipeline.attr("_adaptive_contamination_threshold")(values, setting);
        case ThresholdFamily::qfunction:
            // a tail probability outside (0, 1) has no finite quantile: every row would stay normal
            if (!(py_gt(setting, py::int_(0)) && py_lt(setting, py::int_(1))))
                raise(PyExc_ValueError, "scoring_threshold of a qfunction label method is a tail probability "
                                        "and must lie strictly between 0 and 1, got " +
                                            py::repr(setting).cast<std::string>());
            return pipeline.attr("_qfunction_threshold")(values, setting);
        case ThresholdFamily::mad: return pipeline.attr("_medianabsolutedev_threshold")(values, setting);
        case ThresholdFamily::std: return pipeline.attr("_std_threshold")(values, setting);
        case ThresholdFamily::max: return pipeline.attr("_max_threshold")(values, setting);
        // Leaves the switch for the return below, giving the same answer as no family at all: the
        // largest score that is not NaN.
        case ThresholdFamily::largest: break;
    }
    return threshold;
}

namespace {
constexpr const char *kNoHistory = "Lookback information is not stored inside model";
}  // namespace

void store_lookback_rows(py::object self, py::object X, const char *attr) {
    if (!py_truth(self.attr("store_lookback_history"))) raise(PyExc_Exception, kNoHistory);
    py::object lw = self.attr("lookback_win");
    // Zero needs its own branch: a slice from -0 would keep every row instead of none.
    if (py_gt(lw, py::int_(0))) {
        py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(lw.ptr()));
        if (!start) throw py::error_already_set();
        // Slices X[-lookback_win:]: with a look-back of 3, ten rows leave the last three, and two
        // rows are both kept.
        self.attr(attr) = X[py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), Py_None, Py_None))];
    } else {
        self.attr(attr) = py::none();
    }
}

// The stored rows go in front along axis 0, so X needs the same column count as the history. With
// a history of 3 rows, row 0 of X becomes row 3 of the result. For X None the history is
// deep-copied, so changes to the result do not reach the stored rows.
py::object add_lookback_rows(py::object self, py::object X, const char *attr) {
    if (!py_truth(self.attr("store_lookback_history"))) raise(PyExc_Exception, kNoHistory);
    const bool positive = py_gt(self.attr("lookback_win"), py::int_(0));
    if (X.is_none())
        return positive ? zentra::py::import_module("copy").attr("deepcopy")(self.attr(attr)) : py::object(py::none());
    if (!positive) return X;
    return lib::numpy().attr("concatenate")(py::make_tuple(self.attr(attr), X), py::arg("axis") = 0);
}

}  // namespace zentra::py
