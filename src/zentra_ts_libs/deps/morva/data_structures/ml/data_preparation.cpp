// FeatureVectors: labelled windows cut from series, collections and multi-series.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

// Registers a class with one static operation, which hands its arguments to prepare_predictions
// and returns the windows; no instance state is involved.
ZENTRA_MODULE(m) {
    m.doc() = "Preparation of series for learning: labelled windows.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "FeatureVectors", {}, "Labelled windows of series (static operations only).");
    c.def_static(
        "prepare_predictions", "(data_time_series, left_delta, right_delta, label_range, feature_range)",
        [](py::handle data, py::handle left, py::handle right, py::handle labels, py::handle features) {
            // With ticks 0 to 5, left_delta 2 and right_delta 1, t runs from 2 to 4. For t = 2 the
            // window starts at s = 0, so a feature_range of (0, 1) takes ticks 0 and 1, and a
            // label_range of (2, 3) takes ticks 2 and 3.
            return zm::prepare_predictions(data, left, right, labels, features);
        },
        "The list of (key, labels, features) windows of every member (a TimeSeries or a collection is one member "
        "under the key None), members in key order. For each observation tick t such that [t - left_delta, "
        "t + right_delta] lies inside the member's tick range, with s = t - left_delta, the features are the values "
        "with ticks in [s + feature_range[0], s + feature_range[1]] and the labels those with ticks in "
        "[s + label_range[0], s + label_range[1]], both ends included; vector values are lists.");
    c.finish();
}
