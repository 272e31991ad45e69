// Classifier: the windowed classification pipeline.  The window parameters are pushed
// into the steps before fitting; the leading steps (usually a window tensor transformer
// in classification mode) turn the table into windows and labels, the last step
// classifies them.  Nothing is stored between calls: prediction and scoring refit the
// leading steps on the data they are given.
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object set_scoring(py::object self, py::object scoring) {
    self.attr("scoring") = scoring;
    return py::none();
}

py::object check_X(py::object self, py::object X) { return zp::check_series_X(self, X); }

// Only `steps` and `scoring` are read back by the methods below. The window settings have no
// member because they are used solely by being pushed into the steps, by name.
struct ClassifierParams {
    py::object scoring, steps;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &ClassifierParams::steps, zp::required, "List of (name, estimator) pairs; the last one classifies.");
        // Everything declared after this point has to be passed by name, which leaves `steps` as
        // the single positional parameter.
        d.keyword_only();
        d.param("feature_columns", nullptr, "Positions of the input columns.");
        d.param("target_columns", nullptr, "Positions of the label column(s).");
        d.param("time_column", nullptr, "Position of the time column; pushed into the steps.");
        d.param("id_column", nullptr, "Position of the column that tells the series apart; pushed into the steps.");
        d.param("lookback_win", nullptr, "Look-back window; pushed into the steps.");
        d.param("pred_win", nullptr, "Prediction window; pushed into the steps.");
        d.param("skip_observation", 0, "Pushed into the steps that declare it.");
        d.param("scoring", &ClassifierParams::scoring, zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer"),
                "Scorer read by `score` (its _sign, _score_func and _kwargs).");
        d.store_order({"steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                       "scoring", "id_column", "skip_observation"});
    }
};

// Runs the leading steps as a chain, each fitted on what the one before it returned. The steps
// themselves are fitted, not clones, so a call from `predict` or `score` replaces the state that
// `fit` left in them.
py::object forward_fit_data_transformation(py::object self, py::object X, py::object y) {
    py::list steps = py::list(zp::read<ClassifierParams>(self).steps);
    // The bound p + 1 < len leaves out the final classifier; with a single step the loop does not
    // run and X and y come back as they were.
    for (py::ssize_t p = 0; p + 1 < py::len(steps); ++p) {
        py::object comp = steps[p][py::int_(1)];
        // `fit_transform` is preferred where a step has it. Otherwise the result of `fit` is used
        // for `transform`, so `fit` must return the fitted step.
        py::object result = zp::has_attr(comp, "fit_transform") ? comp.attr("fit_transform")(X, y)
                                                                : comp.attr("fit")(X, y).attr("transform")(X);
        // The target can change along with the table, as when rows become windows with labels, so
        // both parts replace the inputs of the next step.
        auto [Xn, yn] = zp::split_step_result(result, y);
        X = Xn;
        y = yn;
    }
    return py::make_tuple(X, y);
}

py::object set_steps_for_fit(py::object self) {
    // These names must match the constructor parameters above. `skip_observation` belongs to this
    // list but not to the one the Forecaster pushes.
    zp::push_window_params(self, {"feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                                  "id_column", "skip_observation"});
    return py::none();
}

// The same handles serve for registration in the module and for the calls made by `fit`, `predict`
// and `score`. A call such as kCheckX(self, X) goes through the instance, so a subclass override
// takes effect there.
const zp::Method kCheckX{"_check_X", "(self, X)", check_X,
                         "An array comes back as a copy of object elements whose feature and target columns "
                         "hold floats; any other input unchanged."};
const zp::Method kForwardFit{"_forward_fit_data_transformation", "(self, X, y=None)",
                             forward_fit_data_transformation,
                             "Fits and applies every step but the last, in order; returns (Xt, yt)."};
const zp::Method kSetSteps{"_set_steps_for_fit", "(self)", set_steps_for_fit,
                           "Pushes the window parameters into every step that declares them."};

// Any iterable of two items is accepted, so an override of the transformation method may return a
// list instead of a tuple.
std::pair<py::object, py::object> unpack2(py::object pair) {
    py::list items = py::list(pair);
    if (py::len(items) != 2) zp::raise(PyExc_ValueError, "expected the pair (transformed data, transformed target)");
    return {items[0], items[1]};
}

py::object fit(py::object self, py::object X, py::object y) {
    // The settings have to reach the steps before the leading ones are fitted, since those build
    // the windows from them. `predict` and `score` do not push again and rely on what was set
    // here.
    kSetSteps(self);
    auto [Xt, yt] = unpack2(kForwardFit(self, X, y));
    zp::final_step(self).attr("fit")(Xt, yt);
    return self;
}

py::object predict(py::object self, py::object X) {
    X = kCheckX(self, X);
    // No labels are known here, so the leading steps are fitted with None as the target, and the
    // second item of the pair is dropped.
    auto [Xt, ignored] = unpack2(kForwardFit(self, X, py::none()));
    (void)ignored;
    return zp::final_step(self).attr("predict")(Xt);
}

py::object score(py::object self, py::object X, py::object y, py::object sample_weight) {
    X = kCheckX(self, X);
    // The scorer compares against yt, the labels that come out of the leading steps, because the
    // predictions are per window and not per row of X.
    auto [Xt, yt] = unpack2(kForwardFit(self, X, y));
    py::object y_pred = zp::final_step(self).attr("predict")(Xt);
    py::object scoring = zp::read<ClassifierParams>(self).scoring;
    py::object fn = scoring.attr("_score_func");
    py::object sign = scoring.attr("_sign");
    // The scorer's keyword arguments are copied into a new dict, so adding `sample_weight` below
    // does not alter the scorer, which other code may share.
    py::dict kw;
    for (auto item : py::dict(scoring.attr("_kwargs"))) kw[item.first] = item.second;
    if (!sample_weight.is_none()) {
        if (kw.contains("sample_weight"))
            zp::raise(PyExc_TypeError, "score(): got multiple values for keyword argument 'sample_weight'");
        kw["sample_weight"] = sample_weight;
    }
    // The sign turns an error into a score where higher is better: an error of 0.25 with a sign of
    // -1 gives -0.25.
    return sign * fn(yt, y_pred, **kw);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed classification pipeline.";
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("Pipeline") = pipeline;
    m.attr("neg_mean_absolute_error_scorer") = zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer");
    zp::ClassBuilder c(m, "Classifier", {pipeline},
                       "A pipeline that classifies look-back windows of a series table: the window parameters are "
                       "pushed into the steps before fitting, the leading steps make windows and labels, the last "
                       "step classifies. `predict` and `score` refit the leading steps on the data given.");
    c.init<ClassifierParams>();
    c.def("set_scoring", "(self, scoring)", set_scoring, "Replaces the scorer used by `score`.");
    c.def(kCheckX);
    c.def(kForwardFit);
    c.def(kSetSteps);
    c.def("fit", "(self, X, y=None)", fit, "Pushes the window parameters, fits every step; returns the pipeline.");
    c.def("predict", "(self, X)", predict, "The last step's predictions of the windows of X.");
    c.def("score", "(self, X, y=None, sample_weight=None)", score,
          "The scorer's sign times its score function of the windows' labels and the predictions.");
    c.finish();
}
