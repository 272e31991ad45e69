// The time-series classification preset of the pipeline search: every path is a windowed
// Classifier, validated by groups.
#include "zentra/py/imports.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"
#include "zentra/domain/search_subclass.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Builds a Python subclass of DRELLPipeline that sets up the inherited search for windowed
// classification. Module setup binds G to the module and stores there the base class, path type,
// splitter and scorer that the hook later asks G for. The constructor takes the column roles and
// window settings and is given the name of the hook, _init_execution_params. The hook fills in a
// scorer and splitter where needed, then hands the path type and a dict of settings to the
// inherited setters.
zp::Globals G;

// Only the two column lists are required. The names must match the key list in
// init_execution_params, which reads each setting back from self by the same name.
struct Params {
    py::object feature_columns, target_columns, time_column, id_column, lookback_win, pred_win, skip_observation;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &Params::feature_columns, zp::required, "Positions of the feature columns.");
        d.param("target_columns", &Params::target_columns, zp::required, "Positions of the target columns.");
        d.param("time_column", &Params::time_column, nullptr, "Position of the time column.");
        d.param("id_column", &Params::id_column, nullptr, "Position of the id column.");
        d.param("lookback_win", &Params::lookback_win, nullptr, "Look-back of every path.");
        d.param("pred_win", &Params::pred_win, nullptr, "Horizon of every path.");
        d.param("skip_observation", &Params::skip_observation, 0, "Rows every path skips between windows.");
    }
};

void init_execution_params(py::object self) {
    // A scorer the caller chose is left alone. set_scoring is taken from the class with self
    // passed by hand, so an override in a subclass is bypassed. The measure depends on label
    // distance: true labels 0 and 2 predicted as 0 and 1 score -0.5.
    if (self.attr("scoring").is_none())
        G("DRELLPipeline").attr("set_scoring")(self, G("neg_mean_absolute_error_scorer"));
    py::object cv = self.attr("cv");
    // GroupKFold needs at least two folds, so 1 is replaced just like None, and self.cv then holds
    // the splitter instead of the number. Any other value, such as 3, stays as given. GroupKFold
    // raises when it splits without groups.
    if (cv.is_none() || zp::py_eq(cv, py::int_(1)))
        self.attr("cv") = G("GroupKFold")(py::arg("n_splits") = 2);
    self.attr("set_pipeline_type_for_path")(G("Classifier"));
    py::dict d;
    // Each string is both the attribute read and the key written. The values are the attribute
    // objects, not copies, and None is stored like any other value.
    for (const char *k : {"feature_columns", "target_columns", "lookback_win", "pred_win", "skip_observation",
                          "time_column", "id_column"})
        d[k] = self.attr(k);
    self.attr("set_pipeline_init_param_for_path")(d);
}
const zp::Method kInit{"_init_execution_params", "(self)", init_execution_params,
                       "Installs neg_mean_absolute_error_scorer where no scorer is set, GroupKFold(n_splits=2) when cv "
                       "is None or 1, the path type Classifier and the seven path settings."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The time-series classification preset of the pipeline search.";
    G.bind(m);
    // These attributes must be in place before the class is built, since the base is read back
    // from the module.
    m.attr("DRELLPipeline") = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.search_pipeline_core", "DRELLPipeline");
    m.attr("Classifier") = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "Classifier");
    m.attr("GroupKFold") = zp::import_attr("sklearn.model_selection", "GroupKFold");
    m.attr("neg_mean_absolute_error_scorer") =
        zp::import_attr("sklearn.metrics._scorer", "neg_mean_absolute_error_scorer");
    py::object base = m.attr("DRELLPipeline");
    zp::ClassBuilder c(m, "TimeSeriesClassificationPipeline", {base},
                       "Time-series classification search: every path is a Classifier built from the path's steps with "
                       "this preset's column roles and window settings, validated with GroupKFold(n_splits=2) over "
                       "the groups given with set_groups. The default scorer is scikit-learn's "
                       "neg_mean_absolute_error_scorer: a regression measure applied to the predicted labels, not an "
                       "accuracy. The path settings are taken when _init_execution_params runs.");
    c.init<Params>(zp::search_core_init(base, {"cv", "scoring", "best_estimator", "best_score"}, "_init_execution_params"));
    // _drellgraph is looked up at each call, so stages go to the graph the instance holds at that
    // moment.
    c.def(
        "add_stages", "(self, stages)",
        [](py::object self, py::object stages) { self.attr("_drellgraph").attr("add_stages")(stages); },
        "Hands the stage list itself to the search graph's add_stages; returns None.");
    c.def(kInit);
    c.finish();
}
