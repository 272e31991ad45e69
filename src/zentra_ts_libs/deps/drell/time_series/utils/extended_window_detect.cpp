// ExtendedWindowAD: a WindowAD that scores new rows in the context of the training data by
// fitting the whole pipeline afresh on the training table followed by the new rows and
// reading the training error of the appended rows.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

zp::Globals G;

py::ssize_t rows_of(py::handle a) { return a.attr("shape")[py::int_(0)].cast<py::ssize_t>(); }

// The third argument, y, is ignored. X is stored as given, without a copy made here, and
// anomaly_score reads it back, so fit must come first.
py::object fit(py::object self, py::object X, py::object) {
    self.attr("_validate_estimator")();
    self.attr("_set_steps_for_fit")();
    self.attr("trainX_") = X;
    return self;
}

py::object anomaly_score(py::object self, py::object X, py::object) {
    py::object train = self.attr("trainX_");
    // The training rows go first, since the slices below find the new rows at the end of the
    // error.
    py::object newX = G("np").attr("concatenate")(py::make_tuple(train, X), "axis"_a = 0);
    // Called on the base class with self passed explicitly: self.fit would reach the override
    // above, which only stores its input and computes no error.
    G("WindowAD").attr("fit")(self, newX);
    py::object error = self.attr("training_error_");
    // Positions are counted from the length of the error itself. With 100 training rows, 20 new
    // ones and 120 errors, the result is rows 100 to 119 and rows 0 to 99 are kept.
    const py::ssize_t total = rows_of(error), m = rows_of(X), kept = rows_of(train);
    py::object result = error[py::slice(total - m, total, 1)];
    // Trimmed only after the new rows' part has been taken. trainX_ is not reassigned here, so new
    // rows do not pile up in it from call to call.
    self.attr("training_error_") = error[py::slice(0, kept, 1)];
    return result;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The extended window anomaly pipeline ExtendedWindowAD.";
    G.bind(m);
    py::object base = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "WindowAD");
    // anomaly_score looks the base class up by this name through G.
    m.attr("WindowAD") = base;
    zp::lazy_globals(m, {{"np", "numpy"}});
    zp::ClassBuilder c(m, "ExtendedWindowAD", {base},
                       "A WindowAD that refits on the training table followed by the new rows at every "
                       "anomaly_score and returns the training error of the new rows.\n\nIts anomaly_score takes "
                       "no return_threshold, so it labels through the label methods (scoring_method containing "
                       "\"_label\") only: the other prediction routes ask for thresholds and fail on the "
                       "unexpected keyword.");
    c.def("fit", "(self, X, y=None)", fit,
          "Binds the detector's scoring method, pushes the window parameters into the steps and keeps X as "
          "trainX_; nothing is fitted. Returns the pipeline.");
    c.def("anomaly_score", "(self, X, prediction_type='training')", anomaly_score,
          "Fits the pipeline (WindowAD.fit) on trainX_ followed by X and returns the training error of the rows "
          "of X; training_error_ keeps the rows of trainX_, train_shape_ the full count. prediction_type is not "
          "used.");
    c.finish();
}
