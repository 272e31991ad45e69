// Preparation of the validation of anomaly pipelines with synthetic anomalies: one
// synthetic-anomaly generator per (fold type, anomaly type) pattern.
#include <cmath>
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Builds a new table on each call, so a caller that edits the result of get_anomaly_parameters
// does not change the parameters cv_based_on_type picks later. The rows differ in their keys:
// Variance and FlatLine have no anomaly_factor, and looking that key up there raises KeyError.
py::dict anomaly_parameters() {
    auto ints = [](std::initializer_list<int> xs) {
        py::list out;
        for (int x : xs) out.append(py::int_(x));
        return out;
    };
    auto floats = [](std::initializer_list<double> xs) {
        py::list out;
        for (double x : xs) out.append(py::float_(x));
        return out;
    };
    py::dict table;
    auto row = [&](const char *name, std::initializer_list<std::pair<const char *, py::list>> cells) {
        py::dict r;
        for (const auto &[k, v] : cells) r[k] = v;
        table[name] = r;
    };
    row("Extreme", {{"anomaly_factor", ints({2, 4, 5})}});
    row("LocalizedExtreme", {{"anomaly_factor", ints({2, 3})}});
    row("LevelShift", {{"anomaly_factor", ints({2, 3})}});
    row("Deviation", {{"anomaly_factor", ints({2, 3})}});
    row("Jitter", {{"outlier_factor", ints({2, 3})}, {"n_consecutive", floats({0.07, 0.09, 0.1})}});
    row("Trend", {{"anomaly_factor", ints({2, 3})}, {"n_consecutive", floats({0.07, 0.1, 0.11})}});
    row("Variance", {{"n_consecutive", floats({0.07, 0.1, 0.11})}});
    row("FlatLine", {{"n_consecutive", floats({0.07, 0.09, 0.1})}});
    return table;
}

// Goes through Python's str(), so None and numbers can be put into log and error messages as well
// as strings.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Checks run in a fixed order: length of data, holdout size, then the pattern. An unsupported
// pattern with a short holdout is therefore reported as a size problem. Logger and generator
// classes are read from the module at call time, so a replaced module attribute takes effect.
py::object cv_based_on_type(const py::module_ &m, py::object data, py::object fold_type, py::object anomaly_type,
                            py::object n_iteration, py::object random_state, py::object columns_to_ignore,
                            py::object anomaly_size, bool verbose) {
    // The length is what gets tested, not the type, so a list of two items passes as well as a
    // tuple.
    if (zp::length(data) != 2)
        zp::raise(PyExc_ValueError, "Data is expected to be a tuple of length two, containing train and test data.");
    py::object log = m.attr("tslogger");
    if (verbose)
        log.attr("info")("== Perform " + text(zp::py_int(n_iteration)) + " times of " + text(fold_type) +
                         " cross validation for anomaly type: " + text(anomaly_type) + " ");
    // The holdout is the second item. Its length decides whether generation is possible and scales
    // n_consecutive; the training part is not inspected here.
    const py::ssize_t h = zp::length(data[py::int_(1)]);
    if (h < 10)
        zp::raise(PyExc_ValueError, "To generate anomalous for validation, the holdout data size : (" +
                                        std::to_string(h) + ") should be more than 9 data points.");
    py::dict table = anomaly_parameters();
    if (verbose) log.attr("info")("\tIgnoring these columns " + text(columns_to_ignore));

    // A value that is not a string compares as false instead of failing in the cast, so it ends in
    // the ValueError for unsupported patterns.
    auto is = [](py::handle v, const char *s) { return py::isinstance<py::str>(v) && v.cast<std::string>() == s; };
    // Takes the first candidate of the row, which is 2 for LocalizedExtreme, LevelShift and Trend.
    // The type must have an anomaly_factor cell.
    auto factor = [&](const char *type) { return table[type]["anomaly_factor"][py::int_(0)]; };
    auto consecutive = [&](const char *type) {
        // Index 2 is the third candidate, 0.11 for both Variance and Trend. The share of the
        // holdout is rounded up to whole points: 50 rows give 5.5 and so 6, and the minimum of 10
        // rows gives 1.1 and so 2.
        const double share = table[type]["n_consecutive"][py::int_(2)].cast<double>();
        return py::int_(static_cast<long long>(std::ceil(static_cast<double>(h) * share)));
    };
    // Collects the arguments shared by the four generators, then adds the pattern's own. Because
    // extra is written last, it would win over a shared argument of the same name.
    auto build = [&](const char *cls, py::dict extra) {
        py::dict kw;
        kw["n_iteration"] = n_iteration;
        kw["random_state"] = random_state;
        kw["columns_to_ignore"] = columns_to_ignore;
        kw["anomaly_size"] = anomaly_size;
        for (auto item : extra) kw[item.first] = item.second;
        return m.attr(cls)(**kw);
    };
    if (is(fold_type, "Point") && is(anomaly_type, "LocalizedExtreme")) {
        py::dict e;
        e["anomaly_factor"] = factor("LocalizedExtreme");
        return build("LocalizedExtremeOutlier", e);
    }
    if (is(fold_type, "Segment") && is(anomaly_type, "LevelShift")) {
        py::dict e;
        e["anomaly_factor"] = factor("LevelShift");
        return build("LevelShiftOutlier", e);
    }
    if (is(fold_type, "Segment") && is(anomaly_type, "Variance")) {
        py::dict e;
        e["n_consecutive"] = consecutive("Variance");
        return build("VarianceOutlier", e);
    }
    if (is(fold_type, "Segment") && is(anomaly_type, "Trend")) {
        py::dict e;
        e["anomaly_factor"] = factor("Trend");
        e["n_consecutive"] = consecutive("Trend");
        return build("TrendOutlier", e);
    }
    // The exception type matters to recommend: it skips a pattern on ValueError and lets other
    // errors through, so a different type here would stop the whole recommendation at the first
    // unsupported pattern.
    zp::raise(PyExc_ValueError, "Unsupported cross-validation type " + text(fold_type) + " " + text(anomaly_type));
}

// The mode is checked before the loop, outside the try block, so an unknown mode reaches the
// caller as an error even though a ValueError inside the loop is swallowed.
py::list recommend(const py::module_ &m, py::object data, py::object mode, py::object verbose, py::dict kwargs) {
    py::list out;
    const bool with_verbose = zp::py_eq(mode, py::str("default"));
    if (!with_verbose) {
        if (zp::py_eq(mode, py::str("intelligent")))
            zp::raise(PyExc_NotImplementedError, "The `intelligent` recommendation mode is not yet implemented.");
        if (!zp::py_eq(mode, py::str("empirical"))) zp::raise(PyExc_ValueError, "Unknown mode: " + text(mode));
    }
    // Fetched from the module instead of calling cv_based_on_type directly, so the Python
    // signature fills in the defaults for whatever kwargs leaves out.
    py::object fn = m.attr("get_cv_based_on_type");
    for (py::handle entry : m.attr("SYNTHESIZED_ANOMALY")) {
        try {
            py::dict kw;
            kw["fold_type"] = entry[py::str("pattern")];
            kw["anomaly_type"] = entry[py::str("type")];
            for (auto item : kwargs) {
                // Repeats Python's own rule for duplicate keywords. The pattern fixes fold_type
                // and anomaly_type, so passing either in kwargs is a TypeError, which the handler
                // below does not swallow.
                if (kw.contains(item.first))
                    zp::raise(PyExc_TypeError, "get_cv_based_on_type() got multiple values for keyword argument '" +
                                                   text(item.first) + "'");
                kw[item.first] = item.second;
            }
            // In "empirical" mode the argument is left out, and the callee's default of False
            // applies whatever the caller passed as verbose.
            if (with_verbose) kw["verbose"] = verbose;
            out.append(fn(data, **kw));
        } catch (py::error_already_set &e) {
            // This covers a ValueError from the checks as well as one from a generator's
            // constructor. With a holdout of 5 rows the size check fails for each pattern, and the
            // result is an empty list.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Synthetic-anomaly cross-validation generators for anomaly pipelines.";
    m.attr("math") = zentra::py::import_module("math");
    // The generator classes become module attributes because build looks them up there by class
    // name.
    for (const char *name : {"DeviationbasedExtremeOutlier", "LocalizedExtremeOutlier", "TrendOutlier", "VarianceOutlier",
                             "FlatLineOutlier", "ExtremeOutlier", "JitterOutlier", "LevelShiftOutlier"})
        m.attr(name) = zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.pipe_tools", name);
    m.attr("SYNTHESIZED_ANOMALY") =
        zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.constants", "SYNTHESIZED_ANOMALY");
    m.attr("tslogger") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // The lambdas below outlive this body, so they capture a module object of their own by value
    // instead of a reference to m.
    py::module_ mod = m;

    zp::def(m, "get_anomaly_parameters", "()", [] { return anomaly_parameters(); },
            "A new table from anomaly type name to its parameters' candidate values.");
    zp::def(m, "get_cv_based_on_type",
            "(data, fold_type='Point', anomaly_type='Extreme', n_iteration=5, random_state=None, "
            "columns_to_ignore=None, anomaly_size=0.01, verbose=False)",
            [mod](py::object data, py::object fold_type, py::object anomaly_type, py::object n_iteration,
                  py::object random_state, py::object columns_to_ignore, py::object anomaly_size, zp::Truth verbose) {
                return cv_based_on_type(mod, data, fold_type, anomaly_type, n_iteration, random_state,
                                        columns_to_ignore, anomaly_size, verbose);
            },
            "One synthetic-anomaly generator for a (train, holdout) pair and a (fold type, anomaly type) "
            "combination: (\"Point\", \"LocalizedExtreme\"), (\"Segment\", \"LevelShift\"), (\"Segment\", "
            "\"Variance\") or (\"Segment\", \"Trend\"). The defaults (\"Point\", \"Extreme\") name no supported "
            "combination and raise ValueError.");
    zp::def(m, "recommend_cv", "(data, mode='default', verbose=False, **kwargs)",
            [mod](zp::Args &a) {
                return recommend(mod, a[0], a[1], a[2], a.var_kwargs());
            },
            "The generators of every pattern of SYNTHESIZED_ANOMALY, in its order (modes \"default\" and "
            "\"empirical\"; the latter writes no log lines). A pattern whose generator cannot be built with a "
            "ValueError is left out without a word.");
}
