// The engine forecasting pipeline: an optional engine gap filler in front of the
// engine forecaster, both built afresh from the stored arguments at every fit.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives the functions below access to this module's own names. `fit` looks up `logger`,
// `TarvoInterpolator` and `TarvoForecaster` through it, and `param_dist` the two classes, so these
// must remain attributes of the module.
zp::Globals G;
const zp::LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};
const zp::LazyAttr kNotFitted{"sklearn.exceptions", "NotFittedError"};

// The settings with a field are those that the code below reads back from the instance. The others
// are declared with a name and a default only.
struct PipelineParams {
    py::object debug, fill_missing_vals, optimize_interpolator, ts_icol_loc;
    template <class D>
    static void declare(D &d) {
        d.param("ts_icol_loc", &PipelineParams::ts_icol_loc, -1, "-1 (no time stamp column) or [position of the time stamp column].");
        d.param("fill_missing_vals", &PipelineParams::fill_missing_vals, false, "Put an engine gap filler (TarvoInterpolator) in front of the forecaster.");
        d.param("interpolator_type", "linear", "The gap filler's interpolator type (kept in kx_pipeline_args).");
        d.param("optimize_interpolator", &PipelineParams::optimize_interpolator, false, "get_param_dist also offers the gap filler's interpolator types.");
        // The constructor argument stays on the instance, because `construct` does not copy it
        // into kx_pipeline_args. By contrast, set_params(prediction_horizon=12) puts the key into
        // that dictionary, and the next fit hands it to the steps.
        d.param("prediction_horizon", 1, "Stored only: the forecaster's horizon comes from kx_pipeline_args.");
        d.param("log_transform", true, "Stored only: the forecaster's log transform comes from kx_pipeline_args.");
        d.param("lookback_win", 1, "Stored only: the forecaster's look-back comes from kx_pipeline_args.");
        d.param("debug", &PipelineParams::debug, false, "Log diagnostics.");
        d.var_keyword("kwargs");
    }
};

// Prepares the state that `fit` starts from: the extra keywords become kx_pipeline_args, with some
// of the named arguments written over them. No step is built here, so constructing a pipeline does
// not construct an engine forecaster.
void construct(zp::Args &a) {
    py::object self = a.self();
    self.attr("ts_ocol_loc") = a["ts_icol_loc"];
    // None is the mark of a pipeline without a fit; `fitted_pipeline` tests for it.
    self.attr("kx_pipeline") = py::none();
    py::dict args = a.var_kwargs();
    args["interpolator_type"] = a["interpolator_type"];
    args["ts_icol_loc"] = a["ts_icol_loc"];
    // The output position starts out equal to the input position: ts_icol_loc=[0] gives
    // ts_ocol_loc=[0] as well. The assignment also overwrites a ts_ocol_loc found among the extra
    // keywords.
    args["ts_ocol_loc"] = a["ts_icol_loc"];
    args["debug"] = a["debug"];
    self.attr("kx_pipeline_args") = args;
    self.attr("_estimator") = py::none();
}

// The construction keywords of a step: the stored arguments, with the column and
// debug settings of the pipeline's attributes.
py::dict step_keywords(py::object self, bool output_column) {
    // A shallow copy, so the keys set below do not leak into kx_pipeline_args, while the values
    // stay shared with it. Because ts_icol_loc and debug are taken from the attributes on each
    // call, they win over entries of the same name and are still supplied after `set_params` has
    // replaced the dictionary.
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(self.attr("kx_pipeline_args")).ptr()));
    const auto p = zp::read<PipelineParams>(self);
    kw["ts_icol_loc"] = p.ts_icol_loc;
    kw["debug"] = p.debug;
    // Asked for by the gap filler's call only. The forecaster receives whatever ts_ocol_loc
    // kx_pipeline_args holds, or none after a `set_params` without it.
    if (output_column) kw["ts_ocol_loc"] = self.attr("ts_ocol_loc");
    return kw;
}

// Builds new steps on each call and drops the earlier ones, so changed arguments take effect here
// and nowhere sooner. The gap filler must come first in the list: the inner pipeline passes its
// output on to the forecaster. The extra fit keywords are accepted but not used.
py::object fit(py::object self, py::object X, py::object y, py::dict) {
    py::object logger = G("logger");
    const auto p = zp::read<PipelineParams>(self);
    if (py::bool_(p.debug)) logger.attr("debug")(py::str("x==") + py::str(X));
    py::list steps;
    if (py::bool_(p.fill_missing_vals)) {
        self.attr("_interpolator") = G("TarvoInterpolator")(**step_keywords(self, true));
        self.attr("_estimator") = G("TarvoForecaster")(**step_keywords(self, false));
        steps.append(py::make_tuple("interpolator", self.attr("_interpolator")));
    } else {
        self.attr("_estimator") = G("TarvoForecaster")(**step_keywords(self, false));
    }
    steps.append(py::make_tuple("forecaster", self.attr("_estimator")));
    // The class derives from scikit-learn's Pipeline, whose inherited methods work on `steps`.
    // Storing the list here gives them the same step objects as the inner pipeline.
    self.attr("steps") = steps;
    self.attr("kx_pipeline") = kPipeline()(py::arg("steps") = steps);
    try {
        self.attr("kx_pipeline").attr("fit")(X, y);
    } catch (py::error_already_set &e) {
        // the failure is reported, and raised: a pipeline that did not fit never looks fitted
        if (e.matches(PyExc_Exception)) logger.attr("warning")("Model not Fitted!!,skipping");
        // Raises the same Python error again. Errors outside Exception, such as KeyboardInterrupt,
        // get here without the warning.
        throw;
    }
    return self;
}

// The shared gate of `predict` and `score`: it turns the None left by `construct` into
// scikit-learn's NotFittedError, and otherwise hands out the inner pipeline.
py::object fitted_pipeline(py::object self) {
    py::object inner = self.attr("kx_pipeline");
    if (inner.is_none()) {
        zp::raise(kNotFitted().ptr(), "This ForecastingPipeline instance is not fitted yet. Call 'fit' with "
                                      "appropriate arguments before using this estimator.");
    }
    return inner;
}

// Passes on X alone; the extra predict keywords are accepted but not used.
py::object predict(py::object self, py::object X, py::dict) { return fitted_pipeline(self).attr("predict")(X); }

// The first call is there for its check, and its result is dropped. The score is then asked of the
// forecaster itself, not of the inner pipeline, so X reaches it as given, without passing through
// the gap filler.
py::object score(py::object self, py::object X, py::object y, py::object sample_weight) {
    fitted_pipeline(self);
    py::object forecaster = self.attr("_estimator");
    py::object forecaster_score = zp::callable_attr_or_null(forecaster, "score");
    if (!forecaster_score)
        zp::raise(PyExc_NotImplementedError,
                  "ForecastingPipeline cannot score: its engine forecaster has no score operation");
    return forecaster_score(X, y, sample_weight);
}

// Works from the two classes, not from built steps, so it can be called before a fit. Where both
// distributions hold the same key, the gap filler's entry replaces the forecaster's. The size
// argument is not used.
py::object param_dist(py::object self, py::object) {
    py::dict dist = G("TarvoForecaster").attr("get_param_dist")();
    if (py::bool_(zp::read<PipelineParams>(self).optimize_interpolator))
        for (auto item : py::dict(G("TarvoInterpolator").attr("get_param_dist")())) dist[item.first] = item.second;
    return std::move(dist);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The engine forecasting pipeline: optional engine gap filling, then the engine forecaster.";
    G.bind(m);
    m.attr("logging") = zentra::py::import_module("logging");
    zp::import_names(m, "zentra_ts_libs.tarvo.engine_forecaster_wrappers", {"TarvoForecaster"});
    zp::import_names(m, "zentra_ts_libs.tarvo.engine_interpolator", {"TarvoInterpolator"});
    // the module's own logger: loading the module leaves the caller's logging as it was
    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // At this level the debug text of `fit` is filtered out; seeing it takes debug=True and also a
    // lower level on this logger.
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;

    zp::ClassBuilder c(m, "ForecastingPipeline", {zp::import_attr("sklearn.pipeline", "Pipeline")},
                       "An engine forecaster (TarvoForecaster), with an engine gap filler (TarvoInterpolator) in "
                       "front when fill_missing_vals is true. Both are built at every fit from kx_pipeline_args "
                       "(the extra keywords, or what set_params gave) with the pipeline's ts_icol_loc and debug; "
                       "predict runs the inner pipeline, so a given table is gap-filled first.");
    c.init<PipelineParams>(construct);
    // Goes to BaseEstimator and past the direct base class on purpose: Pipeline's own `get_params`
    // reads `steps`, an attribute that exists only once `fit` has run.
    c.def(
        "get_params", "(self, deep=True)",
        [](py::object self, py::object deep) {
            return zp::lib::sklearn_base().attr("BaseEstimator").attr("get_params")(self, deep);
        },
        "The constructor's named parameters (also before the first fit).");
    c.def("fit", "(self, X, y=None, **fit_params)", fit,
          "Builds the steps and the inner pipeline and fits it; a failure of the inner fit is logged as a warning "
          "and raised.");
    c.def("predict", "(self, X, **predict_params)", predict, "The inner pipeline's prediction for X (a forecast).");
    c.def("score", "(self, X, y, sample_weight=None)", score,
          "The forecaster's score, when it has one; the engine forecaster has none (NotImplementedError).");
    // Replaces where scikit-learn's usual `set_params` would merge. After
    // set_params(lookback_win=8) the dictionary holds that one key, and the interpolator_type
    // given to the constructor is gone from it. The instance's attributes, ts_icol_loc and debug
    // among them, keep their values.
    c.def(
        "set_params", "(self, **params)",
        [](py::object self, py::dict params) {
            self.attr("kx_pipeline_args") = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
            return self;
        },
        "Replaces kx_pipeline_args by exactly the given keywords (used at the next fit).");
    c.def("get_param_dist", "(self, size=None)", param_dist,
          "The forecaster's parameter distribution, with the interpolator types when optimize_interpolator is true.");
    // Since the caller gets the live dictionary, an edit made to it takes effect at the next fit.
    c.def("get_model_params", "(self)", [](py::object self) { return self.attr("kx_pipeline_args"); },
          "kx_pipeline_args itself (not a copy).");
    c.finish();
}
