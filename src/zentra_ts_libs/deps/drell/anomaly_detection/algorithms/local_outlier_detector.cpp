// The local-outlier detector: novelty-mode local outlier factors against the training
// rows, labelled by a two-sided standard-score rule against the training rows' scores.
#include <string>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kLocalOutlierFactor{"sklearn.neighbors", "LocalOutlierFactor"};


bool present(py::object self) {
    auto model = zp::try_getattr(self, "model");
    return model && zp::py_truth(*model);
}

py::object anomaly_score(py::object self, py::object X) {
    if (!present(self)) zp::raise(PyExc_RuntimeError, "You must have classifier.");
    return py::float_(-1.0) * self.attr("model").attr("decision_function")(X);
}
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "Minus the model's novelty decision function: one score per row, higher is more "
                               "anomalous."};

py::object fit(py::object self, py::object X, py::object y) {
    auto model = zp::try_getattr(self, "model");
    if (!model || model->is_none()) zp::raise(PyExc_RuntimeError, "You must have classifier for training!");
    model->attr("fit")(X);
    py::object scores = kAnomalyScore(self, X);
    self.attr("train_mean") = zp::np().attr("mean")(scores);
    self.attr("train_std") = zp::np().attr("std")(scores);
    return self;
}

py::object predict(py::object self, py::object X, py::object y) {
    if (!present(self)) zp::raise(PyExc_RuntimeError, "You must have trained model!");
    zp::f64_array s = zp::as_f64(kAnomalyScore(self, X));
    const double mean = zp::as_real(self.attr("train_mean"), "train_mean");
    const double std = zp::as_real(self.attr("train_std"), "train_std");
    const double threshold = zp::as_real(self.attr("anomaly_threshold"), "anomaly_threshold");
    zp::f64_array out = zp::new_f64({s.shape(0)});
    {
        py::gil_scoped_release release;
        za::two_sided_labels(s.data(), static_cast<std::size_t>(s.shape(0)), mean, std, threshold,
                             out.mutable_data());
    }
    return out;
}

py::object set_params(py::object self, py::dict params) {
    for (auto item : params) {
        const std::string key = py::str(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (key == "n_neighbors") {
            self.attr("n_neighbors") = value;
            self.attr("model").attr("set_params")(py::arg("n_neighbors") = value);
        } else if (key == "anomaly_threshold") {
            // takes effect at the next predict, as the labels need no refit
            self.attr("anomaly_threshold") = value;
        }
    }
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The local-outlier detector.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "LOFNearestNeighborAnomalyModel", {base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "Scores rows by their local outlier factor against the training rows (a novelty-mode "
                       "LocalOutlierFactor in `model`; higher is more anomalous) and labels a row -1 when its score "
                       "lies at least `anomaly_threshold` training standard deviations from the training mean, "
                       "above or below.");
    c.init("(self, n_neighbors=10, anomaly_threshold=2.0)", {}, [](zp::Args &a) {
        a.self().attr("model") = kLocalOutlierFactor()(py::arg("n_neighbors") = a["n_neighbors"],
                                                       py::arg("novelty") = true);
    });
    c.def("set_params", "(self, **params)", set_params,
          "\"n_neighbors\" is stored and set on `model` (fit again before scoring); \"anomaly_threshold\" is "
          "stored; other keys are ignored. Returns the detector.");
    c.def("fit", "(self, X, y=None)", fit,
          "Fits `model` on `X` (`y` is ignored) and keeps the mean and population standard deviation of the "
          "training rows' scores in `train_mean` and `train_std`; returns the detector.");
    c.def("predict", "(self, X, y=None)", predict,
          "-1.0 where |z| >= `anomaly_threshold` and z != 0, 1.0 elsewhere, z being the standard score of a row's "
          "score against the training scores.");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score` (higher is more anomalous).");
    c.finish();
}
