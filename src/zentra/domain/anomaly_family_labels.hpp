// The label paths that the anomaly pipeline families' label methods ("..._label") share:
// the noise floor, the labels against one threshold, and the expanding labels (row i against
// the threshold of the reference rows up to it, on the threshold kernel when the family's
// own threshold method runs and the family's conditions hold).  Header-only beside
// anomaly_family.hpp: only the family modules include it.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <functional>

#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/anomaly/thresholds.hpp"
#include "zentra/domain/anomaly_family.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py::family {

namespace py = pybind11;
namespace za = zentra::anomaly;

using ThresholdMethod = Method<py::object(py::object, py::object)>;

// Whether the largest non-NaN score is above the noise floor `floor` (None: no floor, so
// true); `nan_is_below`: scores without any non-NaN value are below it without a comparison.
inline bool above_noise_floor(const f64_array &scores, py::handle floor, bool nan_is_below) {
    if (floor.is_none()) return true;
    const double top = za::nan_max(za::Scores(scores.data(), static_cast<std::size_t>(scores.size())));
    if (nan_is_below && std::isnan(top)) return false;
    return py_gt(py::float_(top), floor);
}

// numpy's refusal of the truth of a comparison with more than one element.
inline constexpr const char *kAmbiguousTruth =
    "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()";

// Labels of the first `count` score rows against one threshold: -1 where threshold < score.
inline void label_against(double threshold, const f64_array &scores, py::ssize_t count, double *labels) {
    if (count > 0 && scores.shape(1) != 1) raise(PyExc_ValueError, kAmbiguousTruth);
    for (py::ssize_t i = 0; i < count; ++i)
        if (threshold < scores.data()[i]) labels[i] = -1.0;
}

// How a family labels its rows by expanding thresholds.
struct Expanding {
    const ThresholdMethod &threshold;  // the family's _get_threshold
    za::ThresholdFamily family;        // of scoring_method (the largest score outside the families)
    bool fast;                         // the kernel may run (the family's own conditions)
    std::function<py::object()> setting;  // scoring_threshold, read when the kernel uses it
    double (*row_top)(const double *row, std::size_t cols);  // the value a row's threshold is compared with
};

// The labels of the last `test` rows of `reference` (`ref` its float64 table): row i is -1
// when the threshold of the reference rows up to it is below the row's top value.  On the
// kernel, the first prefix goes through the threshold method itself, so its settings and
// reference are checked once.
inline void expanding_labels(py::object self, py::object reference, const f64_array &ref, py::ssize_t test,
                             double *labels, const Expanding &e) {
    const py::ssize_t R = py::len(ref), k = ref.shape(1);
    if (e.fast) {
        (void)e.threshold(self, reference[rows_to(R - test + 1)]);
        const bool uses_setting = e.family != za::ThresholdFamily::largest && e.family != za::ThresholdFamily::otsu;
        const double setting = uses_setting ? number(e.setting()) : 0.0;
        ::zentra::py::WithoutGil release;
        za::expanding_labels(ref.data(), static_cast<std::size_t>(R), static_cast<std::size_t>(k),
                             static_cast<std::size_t>(test), e.family, setting, labels);
        return;
    }
    for (py::ssize_t i = 0; i < test; ++i) {
        const py::ssize_t cut = R - test + i + 1;
        const double threshold = number(e.threshold(self, reference[rows_to(cut)]));
        const double top = e.row_top(ref.data() + (cut - 1) * k, static_cast<std::size_t>(k));
        labels[i] = threshold < top ? -1.0 : 1.0;
    }
}

}  // namespace zentra::py::family
