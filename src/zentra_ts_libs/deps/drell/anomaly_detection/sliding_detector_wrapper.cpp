// The sliding-window anomaly wrapper: along the rows, a private copy of the learner is fitted
// on a training stretch and applied to the test stretch after a buffer; each window gives
// the mean of the copy's outputs.  Windows run as tasks on a pool of threads.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kDeepCopy{"copy", "deepcopy"};
const zp::LazyAttr kCpuCount{"os", "cpu_count"};


// A function and not a shared instance, because a forest kept as a common default would carry its
// fitted state from one model to another.
py::object default_forest() { return kIsolationForest()(); }

// a + b (b not negative), held at the largest int64 instead of overflowing: a row position
// past every table.
std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
    std::int64_t s;
    // The builtin reports overflow instead of causing undefined behaviour. As b is not negative,
    // the sum can only overflow upwards, so the largest value is the right bound.
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::int64_t>::max() : s;
}

// A window starting at row s covers train rows, then buffer rows that are skipped, then test rows.
// The default sizes give a width of 100 + 7 + 30 = 137.
struct Geometry {
    std::int64_t train, buffer, test, jump, min_size;
    std::int64_t width() const { return saturated_sum(saturated_sum(train, buffer), test); }
};

// Reads the parameters afresh on each call, once in predict and once again in every window, so
// they should not be changed while a prediction is running.
Geometry geometry(py::object self) {
    auto get = [&](const char *name) {
        const auto v = zp::read_param<std::int64_t>(self, name);
        // The suffix limits this check to the three window sizes. jump has its own stricter test
        // below, and a negative min_size merely never excludes a window.
        if (v < 0 && std::string_view(name).ends_with("_window_size"))
            zp::raise(PyExc_ValueError, std::string(name) + " must not be negative, got " + std::to_string(v));
        return v;
    };
    // Braced initialisers are evaluated from left to right, so with several bad values the first
    // in this order is the one reported.
    Geometry g{get("train_window_size"), get("buffer_window_size"), get("test_window_size"), get("jump"),
               get("min_size")};
    if (g.jump < 1) zp::raise(PyExc_ValueError, "jump must be a positive integer, got " + std::to_string(g.jump));
    return g;
}

// The order is the preference: a learner with both anomaly_score and decision_function is asked
// for anomaly_score.
const char *const kScoreMethods[] = {"anomaly_score", "decision_function", "predict_proba"};

// The first of the scoring methods the learner has, or nullptr.
const char *score_method(py::handle learner) {
    for (const char *name : kScoreMethods)
        if (zp::has_attr(learner, name)) return name;
    return nullptr;
}

// The rows [begin, end) of `data` as a column table without the rows holding a missing value.
zp::f64_array complete_stretch(py::object data, int ndim, std::int64_t begin, std::int64_t end) {
    // A slice past the last row is cut short instead of raising, so the saturated positions simply
    // give fewer rows or none.
    py::object rows = data[py::slice(begin, end, 1)];
    // A series becomes a table of one column, the shape scikit-learn estimators expect.
    if (ndim == 1) rows = rows.attr("reshape")(-1, 1);
    zp::f64_array values = zp::as_f64(rows);
    zp::require_ndim(values, 2, "a window stretch");
    const auto n = static_cast<std::size_t>(values.shape(0)), d = static_cast<std::size_t>(values.shape(1));
    // Sized for the case that no row is dropped; the number of rows kept is known only after the
    // copy.
    zp::f64_array out = zp::new_f64({values.shape(0), values.shape(1)});
    std::size_t kept;
    {
        ::zentra::py::WithoutGil release;
        kept = za::complete_rows(values.data(), n, d, out.mutable_data());
    }
    // Cuts the buffer down to the rows that were filled, so the learner never sees the unused
    // tail.
    return zp::as_f64(out[py::slice(0, static_cast<py::ssize_t>(kept), 1)]);
}

// The task for one window. It only reads from the model, and what it fits is a local copy, so
// several windows can be worked on at the same time.
py::object window_score(py::object self, std::int64_t arg) {
    const Geometry g = geometry(self);
    // With the default sizes and arg = 10, training takes rows 10 to 109, rows 110 to 116 are
    // skipped, and the test takes rows 117 to 146.
    const std::int64_t train_end = saturated_sum(arg, g.train), test_start = saturated_sum(train_end, g.buffer),
                       test_end = saturated_sum(test_start, g.test);
    py::object data = self.attr("DataP");
    const int ndim = py::cast<int>(data.attr("ndim"));
    if (ndim < 1) zp::raise(PyExc_Exception, "Error with number of column of Data");
    zp::f64_array train = complete_stretch(data, ndim, arg, train_end);
    zp::f64_array test = complete_stretch(data, ndim, test_start, test_end);
    // The counts are those left after dropping incomplete rows, so a full-length stretch with many
    // gaps can fall below min_size. Returning here also spares the deep copy of the learner.
    if (train.shape(0) == 0 || test.shape(0) == 0 || train.shape(0) < g.min_size) return py::none();
    py::object learner = self.attr("base_learner");
    // the switches are read outside the learner's errors: a value without a truth is the caller's error
    const bool fit_once = zp::py_truth(self.attr("fit_once"));
    const bool prediction_score = zp::py_truth(self.attr("prediction_score"));
    // a private copy, nested estimators included, so windows running together share nothing they fit
    py::object copy = kDeepCopy()(learner);
    try {
        // With fit_once the copy brings along the state learned in fit, and only the output step
        // runs here.
        if (!fit_once) copy.attr("fit")(train);
        py::object result;
        if (prediction_score) {
            result = copy.attr("predict")(test);
        } else {
            const char *name = score_method(learner);
            // predict has already ruled this out for its own windows; it matters when the method
            // is called directly.
            if (!name) return py::none();
            result = copy.attr(name)(test);
        }
        // Reduces all outputs of the test stretch to one number, leaving NaN outputs out of the
        // mean.
        return zp::np().attr("nanmean")(result);
    } catch (py::error_already_set &e) {
        // Errors that is_exception does not accept are passed on and are not turned into a None
        // entry.
        if (!zp::is_exception(e)) throw;
        // the window's entry is None; the warning (shown once per text) keeps the failure visible
        const std::string text = "SlidingWindowAnomalyModel: the learner failed on a window, whose entry is None: " +
                                 py::str(py::type::of(e.value()).attr("__name__")).cast<std::string>() + ": " +
                                 py::str(e.value()).cast<std::string>();
        // A nonzero result means that the warning filters turned the warning into an error, which
        // is already set in Python and must be raised here.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
        return py::none();
    }
}
const zp::Method kWindowScore{
    "train_and_get_anomaly_score", "(self, arg)", window_score,
    "The window starting at row `arg` of `DataP`: the mean output of a deep copy of the learner, fitted on the "
    "complete rows of the training stretch, over the complete rows of the test stretch; None when a stretch is "
    "empty, the training stretch has fewer than `min_size` rows, or the learner fails (with a RuntimeWarning "
    "naming the error)."};

// Without fit_once nothing is learned here and X and y go unused, since each window fits its own
// copy during predict.
py::object fit(py::object self, py::object X, py::object y) {
    py::object learner = self.attr("base_learner");
    if (learner.is_none()) zp::raise(PyExc_RuntimeError, "You must have model for training!");
    if (zp::py_truth(self.attr("fit_once"))) learner.attr("fit")(X, y);
    return self;
}

// Checks the learner, the worker count and the geometry before storing X and starting the pool, so
// a wrong setting raises once in the caller's thread.
py::object predict(py::object self, py::object X) {
    py::object learner = self.attr("base_learner");
    if (learner.is_none()) zp::raise(PyExc_RuntimeError, "You must have provided base learner for prediction!");
    // A missing method has to be caught here: inside a window it would only give a warning and a
    // None entry, and the caller would get a list without a single score.
    if (zp::py_truth(self.attr("prediction_score"))) {
        if (!zp::has_attr(learner, "predict")) zp::raise(PyExc_Exception, "Base learner does not have predict method");
    } else if (!score_method(learner)) {
        zp::raise(PyExc_Exception, "Base learner does not have required function for anomaly score");
    }
    const zp::Where jobs = zp::Where::parameter_of("SlidingWindowAnomalyModel", "n_jobs");
    zp::require_worker_count(self.attr("n_jobs"), jobs);
    const Geometry g = geometry(self);
    // The windows read the data from this attribute, so it must be set before the pool runs. It
    // stays on the model, and keeps X alive, until the next predict.
    self.attr("DataP") = X;
    const auto n = py::cast<std::int64_t>(py::tuple(X.attr("shape"))[0]);
    const auto starts = za::window_starts(n, g.width(), g.jump);
    py::object joblib = zp::lib::joblib();
    py::object delayed = joblib.attr("delayed");
    // Looked up on the model as a Python attribute, so a subclass that overrides the method has
    // its own version run for each window.
    py::object task = self.attr("train_and_get_anomaly_score");
    py::list tasks;
    for (std::int64_t s : starts) tasks.append(delayed(task)(s));
    // Threads share the model and its data directly, so nothing is pickled and the windows can
    // read DataP without copies of it per worker.
    py::object pool = joblib.attr("Parallel")(py::arg("n_jobs") = zp::capped_workers(self.attr("n_jobs"), jobs),
                                              py::arg("backend") = "threading", py::arg("verbose") = 1);
    py::list results(pool(tasks));
    // The padding comes first, then the window entries. With n = 200, width 137 and jump 10 there
    // are 14 NaN for 0, 10, ... 130, followed by 7 entries for the starts 0, 10, ... 60, which lie
    // below 200 - 137 = 63.
    py::list out;
    py::object nan = zp::np().attr("nan");
    // one NaN for each of 0, J, 2J, ... below the width, at most one for each row of X
    for (std::int64_t i = 0, lead = za::leading_entries(std::min(g.width(), n), g.jump); i < lead; ++i)
        out.append(nan);
    // joblib keeps the order of submission, so the entries follow the window starts even when
    // later windows finish first.
    for (py::handle r : results) out.append(r);
    return out;
}

// Changes the configured learner in place and leaves the wrapper's own parameters alone: a call
// with only jump=5 forwards an empty dict and has no effect on jump.
py::object set_params(py::object self, py::dict params) {
    py::dict forwarded;
    const std::string marker = "base_learner__";
    for (auto item : params) {
        const std::string key = py::str(item.first);
        const auto at = key.find(marker);
        if (at == std::string::npos) continue;
        // Skips the 14 characters of the marker, so base_learner__max_samples reaches the learner
        // as max_samples.
        const auto start = at + marker.size();
        const auto next = key.find(marker, start);
        forwarded[py::str(key.substr(start, next == std::string::npos ? std::string::npos : next - start))] =
            item.second;
    }
    // A name the learner does not know is refused by its own set_params when it is a scikit-learn
    // estimator.
    self.attr("base_learner").attr("set_params")(**forwarded);
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The sliding-window anomaly wrapper.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "SlidingWindowAnomalyModel", {base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "Scores a series window by window: at every start (step `jump`) a copy of `base_learner` is "
                       "fitted on `train_window_size` rows, `buffer_window_size` rows are skipped, and the mean of "
                       "the copy's outputs over the next `test_window_size` rows is the window's entry. Without "
                       "`base_learner` each model gets its own IsolationForest().");
    c.init("(self, base_learner=@0, train_window_size=100, buffer_window_size=7, test_window_size=30, jump=1, "
           "min_size=10, n_jobs=-1, prediction_score=True, fit_once=False)",
           zp::Defaults().add(zp::Factory{py::cpp_function(default_forest), py::none()}), [](zp::Args &a) {
               py::object jobs = a["n_jobs"];
               // the constructor compares the count with 0: None, which no comparison takes, is refused
               // here in the rule's words (any other value that does not compare fails the comparison)
               zp::require_worker_count(jobs, zp::Where::parameter_of("SlidingWindowAnomalyModel", "n_jobs"),
                                        zp::TakesNone::no);
               // The negative count is replaced in the stored attribute itself: on a machine with
               // 8 processors, the default -1 becomes 8, and get_params then reports 8.
               if (zp::py_lt(jobs, py::int_(0))) a.self().attr("n_jobs") = kCpuCount()();
           });
    // Must be registered under the name that predict looks up on the model when it builds its
    // tasks.
    c.def(kWindowScore);
    c.def("fit", "(self, X, y=None)", fit,
          "With `fit_once`, fits the configured learner on (X, y); otherwise only checks that there is one. "
          "Returns the model.");
    c.def("predict", "(self, X)", predict,
          "A list: one NaN for each of 0, jump, 2 jump, ... below the window width (below n, the row count of "
          "X, when the window is wider than X), then one entry per window start below n - width, in order (a "
          "float, or None for a skipped or failed window). Windows run on `n_jobs` threads. A negative window "
          "size or a jump below 1 raises ValueError.");
    c.def("set_params", "(self, **params)", set_params,
          "Forwards the keys holding \"base_learner__\" to the learner's `set_params`; other keys are ignored. "
          "Returns the model.");
    c.finish();
}
