/*
 * Picks the score function that a scoring method's name stands for, and spreads contextual
 * segments over rows. The choice runs through a table of display names and global names, with the
 * contextual method handled apart because its call and result differ. Segments, from a data frame
 * or any iterable of rows, are split into three parallel vectors for the numeric routine that
 * fills the array.
 */
#include "zentra/py/residual_scoring.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace {
// A method that is no str compares unequal instead of failing in the cast, so it ends at the
// wrong-option error.
bool text_is(py::handle v, const char *s) { return PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == s; }
}  // namespace

py::object apply_score_method(const Globals &G, py::handle method, py::handle scores, py::handle window,
                              py::handle threshold, bool return_threshold) {
    const char *names[][2] = {{"Chi-Square", "chi_square_score"},
                              {"Q-Score", "q_score"},
                              {"Sliding-Window", "window_score"},
                              {"Adaptive-Sliding-Window", "adaptive_window_score"}};
    for (auto &pair : names) {
        if (!text_is(method, pair[0])) continue;
        py::object result = G(pair[1])(scores, window, threshold);
        return return_threshold ? result : py::object(result[py::int_(0)]);
    }
    // This result has no thresholds to split off, so return_threshold has no effect here.
    if (text_is(method, "Contextual-Anomaly"))
        return G("contextual_score")(scores, py::arg("scoring_threshold") = threshold,
                                     py::arg("observation_window") = window);
    raise(PyExc_Exception, "Wrong option for scoring method");
}

py::object paint_segments(py::object segments, py::ssize_t m) {
    // Iterating a data frame gives its column labels; its values give the rows.
    if (lib::is_data_frame(segments)) segments = segments.attr("values");
    std::vector<double> first, last, value;
    for (py::handle entry : segments) {
        first.push_back(as_real(entry[py::int_(0)], "a segment's first row"));
        last.push_back(as_real(entry[py::int_(1)], "a segment's last row"));
        value.push_back(as_real(entry[py::int_(2)], "a segment's score"));
    }
    f64_array out = new_f64({m});
    // Rows outside every segment keep this 0.0: with m = 6, the segment (2, 4, 0.5) gives 0, 0,
    // 0.5, 0.5, 0.5, 0.
    std::fill(out.mutable_data(), out.mutable_data() + m, 0.0);
    zentra::anomaly::paint_segments(first, last, value, out.mutable_data(), static_cast<std::size_t>(m));
    return out;
}

}  // namespace zentra::py
