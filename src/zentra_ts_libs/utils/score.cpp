// Access to trained forecasting pipelines: their settings and model type, and their
// storage as compressed files.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The module's globals: the classes it imports and its logger, read at call time.
zp::Globals G;

const zp::LazyModule kOs{"os"};
const zp::LazyModule kGzip{"gzip"};
const zp::LazyModule kPickle{"pickle"};

// `cls` is the name of a module global, so it must be one that the initialisation below binds,
// such as "Pipeline" or "ZentraTSPipeline".
bool is_instance(py::handle obj, const char *cls) { return zp::is_instance(obj, G(cls)); }

// The estimator of the last (name, estimator) pair of `steps`.
py::object last_step_estimator(py::object pipeline) { return pipeline.attr("steps")[py::int_(-1)][py::int_(1)]; }

// Goes one level down per pass. A Pipeline ending in another Pipeline that ends in a regressor
// yields the regressor; a Pipeline ending in a ZentraTSPipeline yields that ZentraTSPipeline,
// unless its own last step is one too.
py::object final_estimator(py::object obj) {
    for (;;) {
        // Tested before Pipeline, so an object that is an instance of both follows the
        // ZentraTSPipeline rule.
        const bool zentra = is_instance(obj, "ZentraTSPipeline");
        if (!zentra && !is_instance(obj, "Pipeline")) return obj;
        py::object last = obj[py::int_(-1)];
        // Stops at the container rather than its last step, because the getters below treat a
        // ZentraTSPipeline specially and take the last step themselves.
        if (zentra && !is_instance(last, "ZentraTSPipeline")) return obj;
        obj = last;
    }
}

// A getter on the final estimator (found through `cls.get_estimator`): the attribute
// `zentra_attr` of the last step of a ZentraTSPipeline, else the first present of
// `names`, else `fallback(est)`.
template <class Fallback>
py::object setting(py::object cls, py::object pipeline_obj, const char *zentra_attr,
                   std::initializer_list<const char *> names, Fallback fallback) {
    py::object est = cls.attr("get_estimator")(pipeline_obj);
    // There is no second name and no fallback on this path: a last step without `zentra_attr`
    // raises AttributeError.
    if (is_instance(est, "ZentraTSPipeline")) return last_step_estimator(est).attr(zentra_attr);
    // The order of `names` is the order of preference. The search asks whether the attribute
    // exists, not what it holds, so one set to None still ends it.
    for (const char *name : names)
        if (auto v = zp::try_getattr(est, name)) return *v;
    // Some callers pass a fallback that reads the last name again, so a missing setting surfaces
    // as the usual AttributeError for that name.
    return fallback(est);
}

py::object feature_columns(py::object cls, py::object pipeline_obj) {
    py::object est = cls.attr("get_estimator")(pipeline_obj);
    if (is_instance(est, "ZentraTSPipeline")) return last_step_estimator(est).attr("feature_columns");
    // When present, this attribute is the whole answer and look-ahead columns are not added to it.
    if (auto v = zp::try_getattr(est, "feature_column_indices")) return *v;
    if (auto features = zp::try_getattr(est, "feature_columns")) {
        if (auto look_ahead = zp::try_getattr(est, "look_ahead_fcolumns")) {
            // None means no look-ahead columns; adding it to a list would raise TypeError.
            if (look_ahead->is_none()) return *features;
            // Python's + on two lists, so [0, 1] and [2] give a new list [0, 1, 2] and the
            // estimator's own lists stay unchanged.
            PyObject *joined = PyNumber_Add(features->ptr(), look_ahead->ptr());
            if (!joined) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(joined);
        }
        return *features;
    }
    // Unlike the target columns, missing feature columns are no error. `look_ahead_fcolumns`
    // without `feature_columns` also ends here.
    return py::list();
}

py::str model_type(py::object cls, py::object pipeline_obj) {
    bool exogenous = false;
    py::object est = cls.attr("get_estimator")(pipeline_obj);
    // The estimator's own flag takes precedence; names are consulted only when it is absent.
    if (auto flag = zp::try_getattr(est, "is_exogenous_pipeline_")) {
        exogenous = zp::py_truth(*flag);
    } else if (py::type::handle_of(est).is(G("ZentraTSPipeline"))) {
        // Reached only when the type is exactly ZentraTSPipeline. A subclass without the flag is
        // reported as non-exogenous.
        py::object step = zp::has_attr(est, "steps") ? last_step_estimator(est) : est;
        // Any iterable result is accepted, but it must hold exactly two items; the errors below
        // use the wording of Python's own tuple unpacking.
        py::list names(G("ModelNamingTools").attr("get_names_from_zentra_estimator")(step));
        if (names.size() != 2)
            zp::raise(PyExc_ValueError, names.size() > 2 ? std::string("too many values to unpack (expected 2)")
                                                         : "not enough values to unpack (expected 2, got " +
                                                               std::to_string(names.size()) + ")");
        // Only the pipeline name counts: ("ExogenousSVM", "SVM") is exogenous, ("SVM", "SVM") is
        // not.
        exogenous = zp::contains(names[0], py::str("Exogenous"));
    }
    return py::str(exogenous ? "exogenous" : "non-exogenous");
}

// Writes `obj` as one gzip stream holding one pickle, whole or not at all.
void write_pipeline_file(py::handle obj, py::handle path) {
    // Accepts a string or a path object; anything else raises TypeError before a file is touched.
    py::object target = kOs().attr("fspath")(path);
    // Passed explicitly for the gzip header, since GzipFile would otherwise take the name from the
    // underlying file object.
    py::object base = kOs().attr("path").attr("basename")(target);
    zp::write_replacing(target, [&](py::handle raw) {
        // Closing a GzipFile that was given a `fileobj` leaves that object open, so `raw` stays
        // under the control of write_replacing.
        py::object stream = kGzip.attr("GzipFile")(py::arg("filename") = base, py::arg("mode") = "wb",
                                                   py::arg("compresslevel") = 9, py::arg("fileobj") = raw);
        try {
            kPickle.attr("dump")(obj, stream, py::arg("protocol") = kPickle.attr("HIGHEST_PROTOCOL"));
        } catch (...) {
            stream.attr("close")();
            // The exception has to leave the callback, or write_replacing would see a normal
            // return after an incomplete pickle.
            throw;
        }
        // Closing writes the last compressed block and the gzip trailer, so it must happen before
        // the callback returns and the file is put in place.
        stream.attr("close")();
    });
}

bool save(py::object obj, py::object file_path, py::object verbose) {
    try {
        write_pipeline_file(obj, file_path);
        if (zp::py_truth(verbose)) zp::lib::builtins().attr("print")("Saved model ", obj, " to file ", file_path);
    } catch (py::error_already_set &e) {
        // This handler must come before the one for std::exception, which is a base of
        // error_already_set and would otherwise also catch the errors that are meant to pass
        // through here.
        if (!zp::is_exception(e)) throw;
        G("logger").attr("warning")("Could not save pipeline");
        return false;
    } catch (const std::exception &) {
        // Covers failures raised on the C++ side, so they too end as a warning and a False result.
        G("logger").attr("warning")("Could not save pipeline");
        return false;
    }
    return true;
}

// Logs the catalogue text of `id` at error level (the caller raises it).
void log_failure(const char *id, py::handle path) { G("logger").attr("error")(zp::catalogue_text(id, path)); }

// Each of the three failures has its own catalogue id and is logged before it is raised: 0003E for
// a path that is no regular file, 0001E for a failed read or unpickle, 0002E for a stored None.
py::object load(py::object file_path, py::object verbose) {
    if (zp::py_truth(verbose)) zp::lib::builtins().attr("print")("Loading Model(s) from location ", file_path);
    // Checked first, so a wrong path gets its own message instead of the general read failure.
    if (!zp::py_truth(kOs().attr("path").attr("isfile")(file_path))) {
        log_failure("VERERIVEZIRU0003E", file_path);
        zp::raise_catalogue("VERERIVEZIRU0003E", file_path);
    }
    py::object restored;
    try {
        py::object stream = kGzip.attr("open")(file_path, "rb");
        try {
            restored = kPickle.attr("load")(stream);
        } catch (...) {
            // The stream is closed before the outer handler replaces the error with the catalogue
            // message.
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        log_failure("VERERIVEZIRU0001E", file_path);
        // The original error is handed over together with the new message, so its cause is not
        // lost.
        zp::raise_catalogue_from(e, PyExc_Exception, "VERERIVEZIRU0001E", py::make_tuple(file_path));
    }
    // A None result counts as a failure, so callers need not test the return value for it. `save`
    // does accept None, which then fails here.
    if (restored.is_none()) {
        log_failure("VERERIVEZIRU0002E", file_path);
        zp::raise_catalogue("VERERIVEZIRU0002E", file_path);
    }
    return restored;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Settings, model type and storage of trained forecasting pipelines.";
    // Must precede any call that reads G. The names imported below and `logger` are looked up
    // there by the methods when they run, so each of them has to exist in this module under
    // exactly this name.
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    zp::import_names(m, "sklearn.pipeline", {"Pipeline"});
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Lets the warnings of `save` and the errors of `load` through while dropping info and debug
    // records.
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;
    zp::import_names(m, "zentra_ts_libs.sklearn.forecast_pipeline_operator", {"ZentraTSPipeline"});
    zp::import_names(m, "zentra_ts_libs.utils.model_naming_tools", {"ModelNamingTools"});

    zp::ClassBuilder c(m, "Score", {},
                       "Settings, model type and storage of trained forecasting pipelines; class-level "
                       "operations only.");
    c.attr("PREDICT_SLIDING_WINDOW", py::str("sliding_window"));
    c.attr("PREDICT_FORECAST", py::str("forecast"));
    // The getters reach get_estimator through the class they are called on, so a subclass's
    // get_estimator is the one they use.
    c.def_classmethod("get_estimator", "(cls, pipeline_obj)",
                      [](py::object, py::object obj) { return final_estimator(obj); },
                      "The final estimator: scikit-learn pipelines are unwrapped down to their innermost last "
                      "step; a ZentraTSPipeline is unwrapped only along a chain of ZentraTSPipelines and the "
                      "innermost one is returned itself; any other object is returned unchanged.");
    c.def_classmethod("get_lookback_win", "(cls, pipeline_obj)",
                      [](py::object cls, py::object obj) {
                          // The first name is read from the last step of a ZentraTSPipeline; the
                          // list applies to every other estimator, with `lookback_win` preferred.
                          return setting(cls, obj, "lookback_window", {"lookback_win", "lookback_window"},
                                         [](py::object est) { return est.attr("lookback_window"); });
                      },
                      "The look-back window setting of the final estimator (`lookback_win`, then "
                      "`lookback_window`).");
    c.def_classmethod("get_target_columns", "(cls, pipeline_obj)",
                      [](py::object cls, py::object obj) {
                          return setting(cls, obj, "target_columns", {"target_column_indices", "target_columns"},
                                         [](py::object est) { return est.attr("target_columns"); });
                      },
                      "The target column positions of the final estimator (`target_column_indices`, then "
                      "`target_columns`).");
    c.def_classmethod("get_feature_columns", "(cls, pipeline_obj)", feature_columns,
                      "The feature column positions of the final estimator, followed by its look-ahead columns; "
                      "an empty list when it has none.");
    c.def_classmethod("get_prediction_win", "(cls, pipeline_obj)",
                      [](py::object cls, py::object obj) {
                          // The default of 1 applies only outside a ZentraTSPipeline, whose last
                          // step must have `prediction_horizon`.
                          return setting(cls, obj, "prediction_horizon",
                                         {"prediction_win", "pred_win", "prediction_horizon"},
                                         [](py::object) { return py::object(py::int_(1)); });
                      },
                      "The prediction window of the final estimator (`prediction_win`, `pred_win`, then "
                      "`prediction_horizon`), 1 when it has none.");
    c.def_classmethod("get_model_type", "(cls, pipeline_obj)", model_type,
                      "\"exogenous\" or \"non-exogenous\": the final estimator's `is_exogenous_pipeline_`, or "
                      "for a ZentraTSPipeline the pipeline name of its last step.");
    // The class argument is dropped here and in `load`, so neither goes through get_estimator: the
    // object is stored and restored whole, with its outer pipelines.
    c.def_classmethod(
        "save", "(cls, pipeline_obj, file_path, verbose=False)",
        [](py::object, py::object obj, py::object path, py::object verbose) { return save(obj, path, verbose); },
        "Stores `pipeline_obj` at `file_path` as one gzip stream (level 9) holding one pickle at the highest "
        "protocol. The file is written beside the target and moved over it only when complete, so a failed "
        "save never leaves a truncated file where a good one was. Returns True when stored; any failure logs "
        "the warning \"Could not save pipeline\" and returns False.");
    c.def_classmethod(
        "load", "(cls, file_path, verbose=False)",
        [](py::object, py::object path, py::object verbose) { return load(path, verbose); },
        "Restores the object stored at `file_path` by `save`.\n\n"
        "Security: loading unpickles the file, and unpickling can run arbitrary code. Load only files "
        "you trust (files you saved yourself or received from a trusted source); never load a file from "
        "an untrusted location.\n\n"
        "A missing path or a path that is not a regular file, a file that cannot be decompressed or "
        "unpickled, and a file holding None raise an Exception with a catalogue message naming the path.");
    c.finish();
}
