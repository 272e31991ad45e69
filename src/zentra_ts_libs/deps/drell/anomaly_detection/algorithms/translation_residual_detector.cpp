// The translation-residual detector: every target column is predicted from the other
// target columns of the same row, and a row scores the mean squared miss of those
// predictions.
#include <string>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/sklearn_calls.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

// Trains one regressor per target column and keeps them in a dictionary keyed by column position;
// scoring looks each one up, predicts its column and averages the squared misses per row. Both
// steps read the target list from the detector and derive the source columns from it in the same
// way, so the list must not change between them. X is indexed in numpy style, by position. The
// regressor is a neural network of the package where that can be built, otherwise scikit-learn's
// perceptron.
const zp::LazyAttr kMLPRegressor{"sklearn.neural_network", "MLPRegressor"};


py::list targets_of(py::object self, const char *what) {
    py::object targets = self.attr("target_columns");
    // A real list is needed because sources_of calls its copy and remove methods.
    if (!py::isinstance<py::list>(targets))
        zp::raise(PyExc_TypeError, std::string("Translation_residual_detector.") + what +
                                       "(): target_columns must be a list of column positions, not " +
                                       py::str(py::type::of(targets).attr("__name__")).cast<std::string>());
    py::list list = targets;
    // A single target would leave its regressor without any input column.
    if (py::len(list) < 2)
        zp::raise(PyExc_ValueError,
                  "Translation_residual_detector needs at least two target_columns: each is predicted from the "
                  "others, got " + py::repr(list).cast<std::string>());
    zp::require_no_bool_position(list);  // read as X[:, ...]: bools are no positions
    return list;
}

// A copy of the targets without the first entry equal to `item`.
py::list sources_of(const py::list &targets, py::handle item) {
    // remove works in place, so without the copy it would shrink the detector's own target_columns
    // while the callers are looping over it. For targets [2, 5, 7] and item 5 the result is [2,
    // 7].
    py::list sources(targets.attr("copy")());
    sources.attr("remove")(item);
    return sources;
}

// A list of positions gives a two-dimensional table, a bare position a vector; fit therefore
// reshapes its target.
py::object columns(py::object X, py::object cols) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

// The fallback is built first and replaced if the network can be constructed. Training happens
// after the try block, so an error while fitting reaches the caller and does not switch
// regressors.
py::object covariate_model(py::object self, py::object src, py::object tgt) {
    py::object regressor = kMLPRegressor()();
    try {
        py::object dnn = zp::import_attr("zentra_ts_libs.deps.drell.deep_learning.regressor", "DNNRegressor");
        // The input width is the number of source columns, one less than the number of targets.
        const auto k = py::cast<py::ssize_t>(py::tuple(src.attr("shape"))[1]);
        regressor = dnn(py::arg("input_dimension") = py::make_tuple(k), py::arg("output_dimension") = 1);
    } catch (py::error_already_set &e) {
        // Errors that is_exception does not accept are passed on, not turned into the fallback.
        if (!zp::is_exception(e)) throw;
        py::print(py::str(e.value()));
    }
    // the target is one column (rows by 1) by design; the fallback perceptron makes a vector of it
    zp::IgnoredColumnTargetWarning quiet;
    py::object history = regressor.attr("fit")(src, tgt);
    return py::make_tuple(regressor, history);
}
const zp::Method kCovariateModel{
    "_covariate_model", "(self, src, tgt)", covariate_model,
    "Trains one regressor of `tgt` on `src` and returns (regressor, what its fit returned): a DNNRegressor when "
    "it can be imported and built, else (its error printed) an MLPRegressor()."};

py::object fit(py::object self, py::object X, py::object y) {
    py::list targets = targets_of(self, "fit");
    py::dict graph;
    // Targets [0, 1, 2] train three regressors: 0 from [1, 2], 1 from [0, 2] and 2 from [0, 1].
    for (py::handle item : targets) {
        py::object src = columns(X, sources_of(targets, item));
        py::object tgt = columns(X, py::reinterpret_borrow<py::object>(item)).attr("reshape")(-1, 1);
        graph[item] = kCovariateModel(self, src, tgt);
    }
    // Stored after the loop, so an error in any training leaves an earlier graph in place.
    self.attr("graph") = graph;
    return self;
}

py::object predict(py::object self, py::object X) {
    // Needs the same positions in the same order as at fit: the order fixes which source column
    // feeds which input, and a position without a regressor has no entry in graph.
    py::list targets = targets_of(self, "predict");
    py::dict graph = self.attr("graph");
    zp::f64_array observed = zp::as_f64(columns(X, targets));
    zp::require_ndim(observed, 2, "the target columns of X");
    const auto n = observed.shape(0), k = observed.shape(1);
    py::object predicted = zp::np().attr("zeros")(py::make_tuple(n, k), py::arg("dtype") = zp::np().attr("float64"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    std::int64_t i = 0;
    for (py::handle item : targets) {
        py::object regressor = py::tuple(graph[item])[0];
        py::object preds = zp::np().attr("asarray")(regressor.attr("predict")(columns(X, sources_of(targets, item))));
        // A prediction of shape (n, 1) does not fit a column slot of shape (n,), so it is
        // flattened; a vector passes through unchanged.
        if (py::cast<int>(preds.attr("ndim")) > 1 && py::cast<py::ssize_t>(py::tuple(preds.attr("shape"))[1]) == 1)
            preds = preds.attr("flatten")();
        // i counts places in the target list, not columns of X: targets [2, 5] fill columns 0 and
        // 1, the same layout as observed.
        predicted[py::make_tuple(all, i++)] = preds;
    }
    zp::f64_array p = zp::as_f64(predicted);
    zp::f64_array out = zp::new_f64({n});
    {
        ::zentra::py::WithoutGil release;
        // Misses of 1 and 3 on two targets give (1 + 9) / 2 = 5.
        za::residual_scores(observed.data(), p.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(k),
                            out.mutable_data());
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The translation-residual detector.";
    zp::ClassBuilder c(m, "Translation_residual_detector", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Predicts every column of `target_columns` from the other target columns of the same row "
                       "and scores a row by the mean over the targets of its squared prediction error (higher is "
                       "more anomalous). `feature_columns` is stored and not read.");
    c.init("(self, feature_columns=None, target_columns=None)");
    c.def("fit", "(self, X, y=None)", fit,
          "Trains one regressor per target column (at least two) on the other target columns of `X`; `y` is "
          "ignored. Returns the detector.");
    c.def(kCovariateModel);
    c.def("predict", "(self, X)", predict,
          "One score per row of `X`: the mean over the target columns of (observed - predicted)^2.");
    // Looks predict up on the object, so a subclass that overrides it changes this score as well.
    c.def(
        "anomaly_score", "(self, X)", [](py::object self, py::object X) { return self.attr("predict")(X); },
        "What `predict` returns for `X`.");
    c.finish();
}
