/*
 * Builds engine models from keyword settings and publishes the class-level helpers of the anomaly
 * detectors as the Python class TarvoVADizer. generate_ad_models derives sizes from each target
 * column's season, stores them in the detector's `all_args` and calls create_model;
 * create_engine_model then picks a builder by algorithm name, and the Holt-Winters and counted
 * paths record the model's id and description on the detector. Helpers mostly reach one another
 * through the Python class, so an attribute replaced there takes effect. The options of one build
 * sit in a Utils object that the bound functions refer to.
 */
#include "zentra/domain/morva/engine_utils.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "zentra/forecast/engine_sizes.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/convert.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva {

namespace zf = zentra::forecast;

namespace {

// ---- Python value arithmetic (the values are the caller's, of any numeric type) ----

bool compare(py::handle a, py::handle b, int op) { return py_compare(a, b, op); }
bool compare(py::handle a, long b, int op) { return py_compare(a, py::int_(b), op); }
// Takes over the new reference a C API call returns; a null result becomes the pending Python
// exception.
py::object check(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object builtin(const char *name) { return zentra::py::import_module("builtins").attr(name); }

// The attribute, or None when it is missing or cannot be read.
py::object attr_or_none(py::handle obj, const char *name) {
    auto v = try_getattr(obj, name);
    return v ? *v : py::none();
}

// Runs `f`; an ordinary exception (not an interruption or an exit) is handed to
// `on_error`, whose result is returned.
template <class F, class E>
py::object guarded(F &&f, E &&on_error) {
    // Catches Python exceptions only; a C++ exception thrown straight out of `f` passes through.
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return on_error(e);
    }
}

// The fraction rule: a value below 1 is a share of the detector's sample count, rounded
// to 14 places (absorbing the representation error of the product) and truncated.
// `converted` tells whether the rule changed the value.
py::object fraction(py::handle v, py::handle total, bool *converted, bool cap_half = false) {
    *converted = false;
    // Negative values fall under the rule too: -1 with 200 samples becomes -200, which callers
    // then replace as a count of 0 or below. With an unknown total the value is returned as given.
    if (!compare(v, 1, Py_LT) || total.is_none()) return py::reinterpret_borrow<py::object>(v);
    py::object share = py::reinterpret_borrow<py::object>(v);
    // The cap works on the share, before the product: 0.8 of 100 samples counts as 0.5 and gives
    // 50.
    if (cap_half && compare(share, py::float_(0.5), Py_GT)) share = py::float_(0.5);
    *converted = true;
    // 0.29 * 100 is 28.999999999999996 in floating point; rounding makes it 29, where truncation
    // alone would give 28.
    return py_int(builtin("round")(py_mul(share, total), 14));
}


// One setting that `counted` passes on to a builder. `fraction` marks sizes that may be given as a
// share; the other settings are handed over unchanged.
struct CountedParam {
    const char *key;
    bool fraction = false;
    // The count that replaces a converted count of 0 or below (none when `replace` is false).
    long non_positive = 0;
    bool replace = false;
};

// The detector utilities, with the state of one build.
struct Utils {
    DetectorBuild build;
    ModelRules rules;
    Globals G;

    py::object cls() const { return G("TarvoVADizer"); }

    // Resolved at each call and not stored. The second build imports the module by its full name,
    // while the other goes through the module global `morva`, which define_detector_utils sets for
    // that build only.
    py::object forecasters() const {
        if (build.second_build)
            return zentra::py::import_module("zentra_ts_libs.deps.morva.forecasters");
        return submodule(G("morva"), "forecasters");
    }
};

// ---- engine model creation ----------------------------------------------------------

void name_model(py::handle owner, const py::dict &map, const ModelRules &rules) {
    py::str underscore("_");
    // Names that both hold an underscore are taken as extended already. With extend_algorithm,
    // "hw" becomes "hw_additive" for the first column's model, and later columns then leave both
    // names alone.
    const bool both = contains(owner.attr("algorithm"), underscore) && contains(owner.attr("model_name"), underscore);
    if (both) return;
    py::object type = map["algorithm_type"];
    if (rules.extend_algorithm)
        py::setattr(owner, "algorithm", py_add(py_add(owner.attr("algorithm"), underscore), type));
    // Read after the algorithm may have been extended above, so a forecaster's model name builds
    // on the extended name.
    py::object base = rules.forecaster ? owner.attr("algorithm") : owner.attr("model_name");
    py::setattr(owner, "model_name", py_add(py_add(base, underscore), type));
}

// Callers run this before they add the interpolator, so it enters neither the id nor the text. The
// id is made from the algorithm name as given, because model_id compares whole names and would not
// know "hw_additive"; the text uses the owner's possibly extended name.
void describe(py::handle id_class, py::handle owner, const py::object &algorithm, const py::dict &map) {
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(map.ptr()));
    py::setattr(owner, "model_id", id_class.attr("get_model_id")(algorithm, **copy));
    std::string text = py::str(owner.attr("algorithm")).cast<std::string>() + "_{";
    bool first = true;
    for (auto item : map) {
        if (!first) text += ", ";
        first = false;
        text += py::repr(item.first).cast<std::string>() + ": " + py::repr(item.second).cast<std::string>();
    }
    text += "}";
    py::setattr(owner, "model_description", py::str(text));
}

py::object call_builder(py::handle forecasters, const char *name, const py::dict &map) {
    py::dict call = py::reinterpret_steal<py::dict>(PyDict_Copy(map.ptr()));
    return forecasters.attr(name)(**call);
}

// Builds the models whose sizes are sample counts. Only settings listed for the algorithm reach
// the builder; other keywords are dropped. `kw` is the private copy made by create_engine_model,
// so defaults can be written into it.
py::object counted(py::handle owner, py::handle id_class, py::handle forecasters, const py::object &algorithm,
                   const std::string &name, py::dict kw, const py::object &interp, const ModelRules &rules) {
    const char *default_key = name == "bats" ? "training_sample_size" : "min_training_data";
    // A share just under 1, so that the fraction rule applies: 500 samples give 499.9995 and so
    // 499. A plain 1 would mean a single sample.
    if (!kw.contains(default_key)) kw[default_key] = py::float_(0.999999);
    std::vector<CountedParam> params;
    const char *builder = name.c_str();
    if (name == "arima") {
        // The third number replaces a share that comes to nothing: with 3 samples, an
        // error_horizon_length of 0.1 gives 0 and then 2, while min_training_data falls back to
        // -1.
        params = {{"error_horizon_length", true, 2, true},
                  {"use_full_error_history"},
                  {"force_model"},
                  {"min_training_data", true, -1, true},
                  {"p_min"},
                  {"p_max"},
                  {"d"},
                  {"q_min"},
                  {"q_max"}};
    } else if (name == "arma") {
        params = {{"min_training_data", true, -1, true}, {"p_min"}, {"p_max"}, {"q_min"}, {"q_max"}};
    } else if (name == "bats") {
        // Without `replace`, a share that comes to 0 stays 0 for this algorithm.
        params = {{"training_sample_size", true, 0, false}, {"box_cox_transform"}};
    } else {
        builder = "auto";
        params = {{"min_training_data", true, 2, true}, {"error_history_length", true, 2, true}};
    }
    py::object total = attr_or_none(owner, "_totalsamples");
    py::dict map;
    for (const auto &p : params) {
        // An explicit None counts as not given. It also gets past the default key set above, which
        // is why missing sizes are handled again further down.
        if (!kw.contains(p.key) || py::object(kw[p.key]).is_none()) continue;
        py::object v = kw[p.key];
        if (p.fraction) {
            bool converted = false;
            v = fraction(v, total, &converted);
            if (converted && p.replace && compare(v, 0, Py_LE)) v = py::int_(p.non_positive);
        }
        map[p.key] = v;
    }
    // Reached when the caller passed None for the size; the whole sample count is used, or 8 when
    // that is unknown.
    if (name == "bats" && !map.contains("training_sample_size"))
        map["training_sample_size"] = total.is_none() ? py::object(py::int_(8)) : total;
    if (name == "autoforecaster") {
        if (!map.contains("min_training_data")) {
            py::object fallback = rules.forecaster ? py::object(py::int_(8)) : total;
            map["min_training_data"] = fallback;
            // Written back so that the owner's settings show the size actually used.
            owner.attr("all_args")["min_training_data"] = fallback;
        } else if (compare(map["min_training_data"], 8, Py_LT)) {
            // The floor of 8 also catches the default share: 6 samples give 5 and then 8, and with
            // an unknown total the raw 0.999999 becomes 8 as well.
            map["min_training_data"] = py::int_(8);
        }
    }
    describe(id_class, owner, algorithm, map);
    if (rules.interpolator) map["interpolator"] = interp;
    return call_builder(forecasters, builder, map);
}

// Has two forms, chosen by whether min_training_data is present: one sized by a number of samples,
// the other by season length and season count. generate_ad_models puts that key into the settings
// itself, so detectors built through it take the sized form.
py::object holt_winters(py::handle owner, py::handle id_class, py::handle forecasters, const py::object &algorithm,
                        py::dict kw, const py::object &interp, const ModelRules &rules) {
    py::object total = attr_or_none(owner, "_totalsamples");
    py::dict map;
    if (kw.contains("min_training_data")) {
        // The sized build: a number of initial training samples.
        py::object value = kw["min_training_data"];
        py::object n = value;
        // The order of the steps matters. With 200 samples, 0.995 becomes the full 200 here, and
        // the next line then sees a count of 1 or more and leaves it; 0.5 skips this line and
        // becomes 100 there.
        if (compare(n, 1, Py_LT) && compare(value, py::float_(0.99), Py_GE)) n = total;
        if (compare(n, 1, Py_LT) && compare(value, py::float_(0.99), Py_LT)) n = py_int(py_mul(total, n));
        // An upper bound of one million samples, applied to given counts and to derived ones.
        if (compare(py::int_(1000000), n, Py_LT)) n = py::int_(1000000);
        // The default type. A forecaster also keeps it when algorithm_type is given but empty or
        // None; a detector takes whatever was given.
        py::object type = py::str("additive");
        if (kw.contains("algorithm_type") && (!rules.forecaster || py_truth(kw["algorithm_type"])))
            type = kw["algorithm_type"];
        map["algorithm_type"] = type;
        map["number_of_samples"] = n;
        // Kept in `map` for the id and the description only; the builder gets the separate `call`
        // dict below, which leaves it out.
        map["min_training_data"] = value;
        map["is_season_length"] = py::bool_(false);
        name_model(owner, map, rules);
        describe(id_class, owner, algorithm, map);
        py::dict call;
        call["is_season_length"] = py::bool_(false);
        call["number_of_samples"] = py_int(n);
        call["algorithm_type"] = map["algorithm_type"];
        if (rules.interpolator) call["interpolator"] = interp;
        return forecasters.attr("hws")(**call);
    }
    // The seasonal build.
    for (const char *key : {"samples_per_season", "initial_training_seasons", "algorithm_type", "compute_seasonality",
                            "error_history_length", "use_full_error_history"}) {
        if (!kw.contains(key) || py::object(kw[key]).is_none()) continue;
        py::object v = kw[key];
        const std::string k = key;
        if (k == "samples_per_season" || k == "error_history_length") {
            bool converted = false;
            // Capped at half the samples: a samples_per_season of 0.8 with 100 samples gives 50,
            // which leaves room for two seasons.
            v = fraction(v, total, &converted, true);
            if (converted && compare(v, 0, Py_LE)) v = py::int_(2);
        }
        map[key] = v;
    }
    py::object all_args = owner.attr("all_args");
    if (!map.contains("samples_per_season")) {
        // A quarter of the samples, so 100 samples give seasons of 25, from which the season count
        // below comes out as 4.
        py::object sps = total.is_none() ? py::object(py::int_(2)) : py_int(py_mul(total, py::float_(0.25)));
        map["samples_per_season"] = sps;
        all_args["samples_per_season"] = sps;
    }
    if (!map.contains("initial_training_seasons")) {
        py::object its = py::int_(2);
        if (!total.is_none()) {
            py::object per = py_int(map["samples_per_season"]);
            // With 3 samples the quarter truncates to 0, and the division below would fail; this
            // gives an error that explains the cause instead.
            if (rules.reject_small_series && !py_truth(per))
                raise(PyExc_ValueError, "a Holt-Winters model without samples_per_season needs at least 4 samples to "
                                        "derive its season length, got " +
                                            py::str(total).cast<std::string>());
            its = py_int(py_div(total, per));
        }
        map["initial_training_seasons"] = its;
        all_args["initial_training_seasons"] = its;
    }
    // A forecaster may choose the type by keyword, whereas for a detector its own `algorithm_type`
    // attribute wins over the keyword.
    if (rules.forecaster) {
        if (!map.contains("algorithm_type")) map["algorithm_type"] = py::str("additive");
    } else {
        map["algorithm_type"] = owner.attr("algorithm_type");
    }
    // The order is fixed: naming needs the final algorithm_type in `map`, and the description
    // reads the algorithm name that naming may have extended.
    name_model(owner, map, rules);
    describe(id_class, owner, algorithm, map);
    if (rules.interpolator) map["interpolator"] = interp;
    return call_builder(forecasters, "hws", map);
}

}  // namespace

py::object create_engine_model(py::handle owner, py::handle id_class, py::handle forecasters, py::dict kwargs,
                               const ModelRules &rules) {
    // A copy, since the builders add defaults to it and the caller's dict must stay as it was.
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    if (!kw.contains("algorithm")) {
        raise(PyExc_KeyError, "algorithm");
    }
    py::object algorithm = kw["algorithm"];
    py::object interp =
        rules.interpolator ? forecasters.attr("interpolators").attr("linear")(2, 2) : py::object(py::none());
    const char *flag_keys[3] = {"difference_all_data", "disable_difference", "diff_eta"};
    py::object flags[3];
    for (int i = 0; i < 3; ++i) {
        // The differencing flags are read from the owner only for forecasters; detectors start
        // from False. A keyword overrides either, and the flags are used only by the exogenous
        // algorithms below.
        flags[i] = rules.forecaster ? owner.attr(flag_keys[i]) : py::object(py::bool_(false));
        if (kw.contains(flag_keys[i])) flags[i] = kw[flag_keys[i]];
    }
    const std::string name = algorithm.attr("lower")().cast<std::string>();
    // These models take nothing but the three flags, and the return comes before any naming, so
    // the owner gets no model_id or description from this path.
    for (const char *exo : {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"})
        if (name == exo)
            return forecasters.attr(exo)(py::arg("disable_difference") = flags[1],
                                         py::arg("difference_all_data") = flags[0], py::arg("diff_eta") = flags[2]);
    if (name == "hw") return holt_winters(owner, id_class, forecasters, algorithm, kw, interp, rules);
    if (name == "arima" || name == "arma" || name == "bats" || name == "autoforecaster")
        return counted(owner, id_class, forecasters, algorithm, name, kw, interp, rules);
    raise(PyExc_ValueError, rules.unknown);
}

// Recognises fixed combinations of settings, each adding its digit after "st_"; a configuration
// that matches none keeps the bare prefix. A missing setting is None, which does not equal False,
// so a flag has to be given explicitly to count.
py::object model_id(py::handle algorithm_name, py::dict params) {
    auto get = [&](const char *k) { return params.contains(k) ? py::object(params[k]) : py::object(py::none()); };
    py::object type = get("algorithm_type"), compute = get("compute_seasonality"), box_cox = get("box_cox_transform"),
               full = get("use_full_error_history"), force = get("force_model"), min_data = get("min_training_data"),
               samples = get("number_of_samples"), is_length = get("is_season_length");
    const std::string name = py::reinterpret_borrow<py::object>(algorithm_name).attr("lower")().cast<std::string>();
    auto eq = [](const py::object &v, py::object w) { return compare(v, w, Py_EQ); };
    py::bool_ f(false), t(true);
    std::string id = "st_";
    if (name == "hw") {
        // For "hw" the type is required: None has no lower() and raises AttributeError.
        py::object lowered = type.attr("lower")();
        const bool additive = eq(lowered, py::str("additive")), multiplicative = eq(lowered, py::str("multiplicative"));
        if (additive && eq(compute, f) && eq(full, f)) id += "1";
        if (multiplicative && eq(compute, f) && full.is_none()) id += "2";
        // Matches the sized Holt-Winters form, whose map holds number_of_samples and
        // is_season_length False: an additive model gets "st_6".
        if (additive && eq(is_length, f) && !samples.is_none()) id += "6";
        if (multiplicative && eq(is_length, f) && !samples.is_none()) id += "7";
    }
    if (name == "bats" && eq(box_cox, f)) id += "3";
    // A min_training_data of -1 is what `counted` stores for an arima share that comes to 0 or
    // below.
    if (name == "arima" && eq(full, t) && eq(force, t) && eq(min_data, py::int_(-1))) id += "4";
    if (name == "autoforecaster") id += "5";
    return py::str(id);
}

namespace {

// ---- labels, votes, scores ---------------------------------------------------------

py::object fill_value(py::handle klass, py::handle vals, py::handle labels) {
    // Averages with Python arithmetic so that the caller's number types are kept. Values 1, 2 and
    // 90 with labels 1, 1 and -1 give 3 / 2 = 1.5. The loop follows the labels, so `vals` must be
    // at least as long.
    py::object anomaly = klass.attr("ANOMALY");
    const bool debug = py_truth(klass.attr("debug"));
    py::object sum = py::int_(0), count = py::int_(0);
    const py::ssize_t n = length(labels);
    for (py::ssize_t t = 0; t < n; ++t) {
        py::object label = labels[py::int_(t)];
        if (compare(label, anomaly, Py_EQ)) continue;
        py::object v = vals[py::int_(t)];
        sum = py_add(sum, v);
        count = py_add(count, py::int_(1));
        if (debug) py::print("Count=", count, " sum=", sum, " value ", v, " AnomalyFlag=", label);
    }
    if (debug) py::print(py::str("Mean Vaue ====== ") + py::str(check(PyNumber_TrueDivide(sum.ptr(), count.ptr()))));
    return py_div(sum, count);
}

py::object majority_vote(py::handle klass, py::handle labels) {
    if (labels.is_none() || length(labels) == 0) return py::none();
    py::object anomaly = klass.attr("ANOMALY"), normal = klass.attr("NON_ANOMALY"),
               unknown = klass.attr("UNKNOWN_ANOMALY");
    // `best` is the highest count so far and `winner` the label that reached it, so one pass is
    // enough.
    long counts[3] = {0, 0, 0}, best = 0;
    py::object winner = anomaly;
    for (py::handle label : labels) {
        if (compare(label, anomaly, Py_EQ)) {
            // `<=` here against `<` below is what lets ANOMALY win ties in any order: [1, -1] and
            // [-1, 1] both give -1. Between the other two labels, the first to reach the winning
            // count stays.
            if (best <= ++counts[0]) best = counts[0], winner = anomaly;
        } else if (compare(label, normal, Py_EQ)) {
            if (best < ++counts[1]) best = counts[1], winner = normal;
        } else if (compare(label, unknown, Py_EQ)) {
            if (best < ++counts[2]) best = counts[2], winner = unknown;
        } else {
            py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                "Unknown label label=", label, " in the input array");
            raise_object(error);
        }
    }
    py::list out;
    out.append(winner);
    return std::move(out);
}

py::object average_lists(py::handle lists) {
    std::vector<py::object> all;
    for (py::handle l : lists) all.push_back(py::reinterpret_borrow<py::object>(l));
    py::list out;
    if (all.empty()) return std::move(out);
    // Positions past the end of the shortest list are dropped: [1, 2, 3] and [3, 4] give [2.0,
    // 3.0].
    py::ssize_t shortest = length(all[0]);
    for (const auto &l : all) shortest = std::min(shortest, length(l));
    std::vector<double> values(all.size());
    for (py::ssize_t i = 0; i < shortest; ++i) {
        for (std::size_t k = 0; k < all.size(); ++k) values[k] = all[k][py::int_(i)].cast<double>();
        out.append(zf::mean_of(values));
    }
    return std::move(out);
}

py::object score_from_interval(py::handle klass, py::handle interval, py::handle truth_value, py::handle conf,
                               py::handle max_score) {
    py::object np = lib::numpy();
    // Runs before the length check, so an interval with an infinite bound scores 0 whatever its
    // length.
    for (py::handle v : interval)
        if (py_truth(np.attr("isinf")(v))) return py::int_(0);
    py::object arr = py::isinstance(interval, np.attr("ndarray")) ? py::reinterpret_borrow<py::object>(interval)
                                                                  : np.attr("array")(interval);
    if (length(arr) != 2) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            "Prediction Interval array should be lenght 2, provided prediction_interval=", arr);
        raise_object(error);
    }
    const double lo = arr[py::int_(0)].cast<double>(), hi = arr[py::int_(1)].cast<double>();
    // Asked of the class at call time, so a replaced compute_PI_multiplier is honoured. The
    // default confidence of 0.95 gives about 1.96.
    const double c = klass.attr("compute_PI_multiplier")(conf).cast<double>();
    const double value = py::reinterpret_borrow<py::object>(truth_value).cast<double>();
    bool at_max = false;
    const double score = zf::interval_score(lo, hi, value, c, &at_max);
    // Returns the class's maximum as the very object passed in, so it keeps its integer type,
    // whereas ordinary scores are floats.
    if (at_max) return py::reinterpret_borrow<py::object>(max_score);
    return py::float_(score);
}

// ---- time stamps -------------------------------------------------------------------

py::object unix_timestamp(py::handle value) {
    // Plain int() conversion goes first, so 3.7 gives 3 and the text "17" gives 17. Only a text
    // that int() refuses is tried as a date, and an interruption is not swallowed on the way.
    try {
        return py_int(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (py::isinstance<py::str>(value)) {
        if (auto ts = zf::parse_local_time(value.cast<std::string>())) return py::int_(*ts);
    }
    raise(PyExc_TypeError, "Data format conversion not supported");
}

// ---- per-target data -----------------------------------------------------------------

namespace {

// Column v of X with the points labelled ANOMALY set to the fill value when the detector
// asks for it: in a copy (an integer column becomes floating so that the fill value is kept
// exactly), or in place, in a view of X.
py::object with_anomalies_replaced(py::handle klass, py::handle caller, py::handle X, py::ssize_t v,
                                   py::handle labels, bool in_place) {
    py::object np = lib::numpy();
    // For a numpy table this is a view, so writing to it writes to X; the in-place form depends on
    // that. The early returns below hand out this view in either mode, so a copy exists only when
    // something is replaced.
    py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(v))];
    if (py_truth(caller.attr("update_with_anomaly")) || labels.is_none()) return col;
    py::object lab = py::reinterpret_borrow<py::object>(labels);
    // Sparse labels are made dense, since the column slice and the membership test below need an
    // ordinary array.
    if (has_attr(lab, "toarray")) lab = lab.attr("toarray")();
    if (!compare(lab.attr("shape")[py::int_(0)], 0, Py_GT)) return col;
    // Labels are laid out like X, with one label column for each table column, so the same index
    // serves both.
    py::object lbs = lab[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(v))];
    py::object anomaly = klass.attr("ANOMALY");
    if (!contains(lbs, anomaly)) return col;
    py::setattr(caller, "anomalies_replaced", py::bool_(true));
    // the mean leaves the replaced points out, so one value serves every one of them
    py::object fill = klass.attr("get_anomaly_fill_val")(col, lbs);
    // Integer columns go to float64 because an integer array would cut a fill value of 1.5 down to
    // 1. The in-place form keeps the table's type and accepts that cut.
    py::object out = in_place ? col
                     : py_truth(np.attr("issubdtype")(col.attr("dtype"), np.attr("floating")))
                         ? col.attr("copy")()
                         : col.attr("astype")(np.attr("float64"));
    // One comparison over the whole column; it needs the labels as a numpy array to give a mask
    // with an entry per row.
    py::object mask = check(PyObject_RichCompare(np.attr("asarray")(lbs).ptr(), anomaly.ptr(), Py_EQ));
    const py::ssize_t n = length(lbs);
    for (py::ssize_t t = 0; t < n; ++t)
        if (py_truth(mask[py::int_(t)])) out[py::int_(t)] = fill;
    return out;
}

}  // namespace

// Column v of X as the detector trains on it: a copy with the anomalies replaced (the
// caller's table is never written).
py::object target_column(py::handle klass, py::handle caller, py::handle X, py::ssize_t v, py::handle labels) {
    return with_anomalies_replaced(klass, caller, X, v, labels, false);
}

// Column v of X as a view, with the anomalies replaced in place (so in X).
py::object replaced_in_place(py::handle klass, py::handle caller, py::handle X, py::ssize_t v, py::handle labels) {
    return with_anomalies_replaced(klass, caller, X, v, labels, true);
}

// -1 stands for each column but the time stamp column. An explicit list is taken literally, so a
// time stamp column named in it does count as a target.
bool is_target(py::handle caller, py::ssize_t j, py::handle ts_col) {
    py::object targets = caller.attr("target_column_indices");
    if (compare(targets, -1, Py_EQ)) return !compare(py::int_(j), ts_col, Py_EQ);
    return contains(targets, py::int_(j));
}

py::ssize_t column_count(py::handle X) { return X.attr("shape")[py::int_(1)].cast<py::ssize_t>(); }

}  // namespace

// ---- shared sizing -------------------------------------------------------------------

py::object bats_init_samples(py::handle n_obj, py::handle seasons, std::int64_t up_base_limit, std::int64_t cap) {
    const double n = py::reinterpret_borrow<py::object>(n_obj).cast<double>();
    std::vector<double> sorted;
    const bool given = !seasons.is_none();
    if (given) {
        // Sorts the caller's own list, an effect callers can see; the sizing function is then
        // given the lengths in ascending order.
        seasons.attr("sort")();
        for (py::handle s : seasons) sorted.push_back(py::reinterpret_borrow<py::object>(s).cast<double>());
    }
    // None and an empty season list are told apart: a null pointer means that no list was given.
    const double r = zf::bats_init_samples(n, given ? &sorted : nullptr, double(up_base_limit), double(cap));
    // An unchanged count goes back as the caller's own object, with its type; otherwise a whole
    // result becomes an int and a fractional one a float.
    if (r == n) return py::reinterpret_borrow<py::object>(n_obj);
    return std::floor(r) == r ? py::object(py::int_(static_cast<long long>(r))) : py::object(py::float_(r));
}

py::object arima_init_size(py::handle trial_ind, py::handle data_len) {
    const double r = zf::arima_init_size(py::reinterpret_borrow<py::object>(trial_ind).cast<double>(),
                                         py::reinterpret_borrow<py::object>(data_len).cast<double>());
    return std::floor(r) == r ? py::object(py::int_(static_cast<long long>(r))) : py::object(py::float_(r));
}

// Gives (count, half of it, BATS count, season). With a season of 12 and a lower limit of 10, the
// count is 24 and the half 12; with a season of 1, the count of 2 is raised to 10 and the half is
// 5.
py::object init_samples(py::handle cls, py::handle X, py::handle kx_context, py::handle init_perc,
                        py::handle upper_limit, py::handle lower_limit) {
    const py::ssize_t n = length(X);
    auto [season, seasons] = unpack_pair(cls.attr("get_regular_season_periodicity")(X, py::arg("kx_context") = kx_context));
    py::object bats = cls.attr("get_bats_init_samples")(n, seasons);
    // BATS starts from no fewer than 8 samples, whatever the class method returns.
    if (compare(bats, 8, Py_LT)) bats = py::int_(8);
    py::object count;
    if (!compare(season, -1, Py_EQ)) {
        count = py_mul(py_int(season), py::int_(2));
        if (compare(lower_limit, count, Py_GT)) count = py::reinterpret_borrow<py::object>(lower_limit);
    } else {
        // Without a season the count is a share of the length: 1000 points at 0.25 give 250. The
        // upper limit is applied last and only in this branch, so it wins should the two limits
        // cross.
        count = py_int(py_mul(py::int_(n), init_perc));
        if (compare(lower_limit, count, Py_GT)) count = py::reinterpret_borrow<py::object>(lower_limit);
        if (compare(count, upper_limit, Py_GT)) count = py::reinterpret_borrow<py::object>(upper_limit);
    }
    return py::make_tuple(count, py_int(py_div(count, py::int_(2))), bats, season);
}

// Fills one module with the utilities for the given build. It may run for several modules: each
// call allocates its own Utils and binds it to that module's globals.
void define_detector_utils(py::module_ &m, const DetectorBuild &build) {
    ModelRules rules;
    rules.interpolator = build.interpolator;
    rules.extend_algorithm = build.extend_algorithm;
    // Makes holt_winters raise its explanatory error when the derived season length is 0.
    rules.reject_small_series = true;
    rules.unknown = "Unknown Algorithm";
    auto *u = new Utils{build, rules, {}};  // lives as long as the module's functions
    u->G.bind(m);
    lazy_globals(m, {{"np", "numpy"},
                     {"ndtri", "scipy.special", "ndtri"},
                     {"MinMaxScaler", "sklearn.preprocessing", "MinMaxScaler"},
                     {"pickle", "pickle"}});
    py::object logging = zentra::py::import_module("logging");
    py::object logger = logging.attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logging") = logging;
    m.attr("logger") = logger;
    py::set exogenous;
    for (const char *name : {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"})
        set_add(exogenous, name);
    m.attr("EXOGENOUS_MODELS") = exogenous;
    if (build.second_build) {
        m.attr("RUNMODE_BENCHMARK") = "benchmark";
        m.attr("RUNMODE_TEST") = "test";
        m.attr("RUNMODE_INTEGRATION") = "integration";
        // Importing the inner package first loads it; the next line then binds the top-level name,
        // as a Python `import` of the dotted path would.
        zentra::py::import_module("zentra_ts_libs.deps.morva");
        m.attr("zentra_ts_libs") = zentra::py::import_module("zentra_ts_libs");
    } else {
        // Utils::forecasters reads this global in this build, so it must exist before a model is
        // created.
        m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    }
    const Utils &U = *u;

    ClassBuilder c(m, "TarvoVADizer", {},
                   "Class-level utilities of the forecast-interval anomaly detectors: engine models per target "
                   "column, their sizes, interval scores, labels and votes.  Never instantiated.");
    // The attributes from here on are read from the class at each use, so setting `debug` or a
    // label value from Python changes later calls.
    c.attr("debug", py::bool_(false));
    c.attr("ANOMALY", py::int_(-1));
    c.attr("NON_ANOMALY", py::int_(1));
    c.attr("UNKNOWN_ANOMALY", py::int_(0));
    c.attr("MAX_ANOMALY_SCORE", py::int_(10000000000LL));
    c.attr("SCORE_NOISE", py::float_(1e-7));
    // get_bats_init_samples reads these two when the build has them and otherwise uses the same
    // numbers as constants. The capped sizing in generate_ad_models also reads MAX_BATS, so a
    // build with capped_sizes needs class_limits as well.
    if (build.class_limits) {
        c.attr("MAX_CAP", py::int_(300000));
        c.attr("MAX_BATS", py::int_(2200));
    }
    c.attr("INIT_SAMPLES_PER_MULTIPLIER", py::int_(build.init_multiplier));

    c.def_classmethod(
        "get_anomaly_label", "(cls, flag)",
        [](py::object cls, py::object flag) { return py_truth(flag) ? cls.attr("ANOMALY") : cls.attr("NON_ANOMALY"); },
        "ANOMALY for a flag that tests true, NON_ANOMALY otherwise.");
    c.def_classmethod(
        "create_model", "(cls, caller_self, **kwargs)",
        [&U](py::object cls, py::object caller, py::dict kwargs) {
            // `cls` is passed on to supply get_model_id, so a subclass that redefines that method
            // gives its own ids.
            return create_engine_model(caller, cls, U.forecasters(), kwargs, U.rules);
        },
        "A new, untrained engine model for the calling detector, from its keyword parameters (\"algorithm\" "
        "and the algorithm's settings; sizes below 1 are shares of the detector's sample count).  Records "
        "model_id and model_description on the detector (and for Holt-Winters extends its model name).");
    c.def(
        "get_last_updated", "(caller_self, inmodle_array=None)",
        [&U](py::object caller, py::object models) -> py::object {
            py::object result = py::int_(-1);
            py::object exo = U.cls().attr("get_exogenous_modelnames")();
            auto model_list = try_getattr(caller, "model");
            // Exogenous models, and detectors without a `model` attribute, are answered from the
            // detector's time stamps.
            if (contains(exo, caller.attr("model_name")) || !model_list) {
                py::object ts = caller.attr("_timestamps");
                if (length(ts) > 0) result = ts[py::int_(-1)];
                return result;
            }
            // Each initialised model overwrites the result, so the last one in the list decides;
            // models not yet initialised are skipped. A given `inmodle_array` takes the place of
            // the detector's own list.
            for (py::handle fm : models.is_none() ? *model_list : models)
                if (py_truth(fm.attr("is_initialized")())) result = fm.attr("last_time_updated");
            return result;
        },
        "The time stamp up to which the detector was trained (its last time stamp, or the last initialised "
        "model's last update), -1 when unknown.");
    c.def(
        "get_train_interval", "(caller_self)",
        [&U](py::object caller) -> py::object {
            py::object result = py::int_(-1);
            py::object exo = U.cls().attr("get_exogenous_modelnames")();
            auto model_list = try_getattr(caller, "model");
            if (contains(exo, caller.attr("model_name")) || !model_list) {
                py::object ts = caller.attr("_timestamps");
                // Only the last two stamps count: 10, 20, 35 gives 15. A single stamp leaves -1.
                if (length(ts) >= 2) {
                    py::object last = ts[py::int_(-1)], before = ts[py::int_(-2)];
                    result = check(PyNumber_Subtract(last.ptr(), before.ptr()));
                }
                return result;
            }
            for (py::handle fm : *model_list)
                if (py_truth(fm.attr("is_initialized")())) result = fm.attr("average_interval");
            return result;
        },
        "The spacing of the detector's time stamps, -1 when unknown.");
    c.def_classmethod("get_anomaly_fill_val", "(cls, vals, labels)", fill_value,
                      "The mean of the values whose label is not ANOMALY (ZeroDivisionError when there is none).");
    c.def(
        "generate_ad_models", "(caller_self, X, ts_col, vals_df_array, labels=None)",
        [&U](py::object caller, py::object X, py::object ts_col, py::list vals_df_array,
             py::object labels) -> py::object {
            py::object klass = U.cls();
            const py::ssize_t cols = column_count(X);
            for (py::ssize_t j = 0; j < cols; ++j) {
                if (!is_target(caller, j, ts_col)) continue;
                py::object vals = target_column(klass, caller, X, j, labels);
                // Happens before the model is built, so a failure further down leaves this
                // column's values in the list without a matching model.
                vals_df_array.append(vals);
                const py::ssize_t stamps = length(caller.attr("_timestamps"));
                py::object all_args = caller.attr("all_args");
                const std::string alg = caller.attr("algorithm").attr("lower")().cast<std::string>();
                // For these two algorithms the season settings are derived from the data and
                // overwrite what `all_args` held. The stamps are counted from the caller's
                // `_timestamps`, which must be filled before this call.
                if (alg == "autoforecaster" || alg == "bats") {
                    py::object init = klass.attr("get_init_samples")(vals.attr("tolist")(), py::arg("upper_limit") = 200,
                                                                    py::arg("lower_limit") = 8);
                    // Entry 1 is half the initial count, which equals the season length unless a
                    // limit applied: season 12 gives 24 and 12. The lower limit of 8 keeps it at 4
                    // or more, so the division below never meets 0. With 120 stamps, 12 gives 10
                    // seasons.
                    py::object s = init[py::int_(1)];
                    all_args["samples_per_season"] = s;
                    all_args["initial_training_seasons"] = py_int(py_div(py::int_(stamps), s));
                }
                // Defaults only: a length the user set stays. `all_args` belongs to the detector,
                // so the values persist for the following columns.
                if (!contains(all_args, py::str("error_history_length"))) all_args["error_history_length"] = 2;
                if (!contains(all_args, py::str("error_horizon_length"))) all_args["error_horizon_length"] = 2;
                // Sizing and model creation share one handler: an ordinary Python exception from
                // either is raised again as a plain Exception with the same text, so callers
                // cannot catch it by its first type.
                guarded(
                    [&]() -> py::object {
                        py::object p = unpack_pair(klass.attr("get_regular_season_periodicity")(vals)).first;
                        py::object multiplier = klass.attr("INIT_SAMPLES_PER_MULTIPLIER");
                        py::object size;
                        if (!U.build.capped_sizes) {
                            size = py_mul(multiplier, p);
                        } else {
                            const py::ssize_t points = length(vals);
                            py::object max_bats = klass.attr("MAX_BATS");
                            // A season of 1 means none was found. With a multiplier of 10, a
                            // season of 24 asks for 240 samples and is cut to the 150 points there
                            // are; without a season the size is the column's length, up to
                            // MAX_BATS.
                            if (!compare(p, 1, Py_EQ)) {
                                size = py_int(py_mul(multiplier, p));
                                if (compare(size, py::int_(points), Py_GT)) size = py::int_(points);
                            } else {
                                size = compare(py::int_(points), max_bats, Py_LE) ? py::object(py::int_(points))
                                                                                  : max_bats;
                            }
                        }
                        // Both keys get the size because bats reads training_sample_size and the
                        // others min_training_data. They are rewritten for each column, so
                        // afterwards `all_args` holds the last column's size.
                        all_args["min_training_data"] = size;
                        all_args["training_sample_size"] = size;
                        py::dict kwargs;
                        for (auto item : py::reinterpret_borrow<py::dict>(all_args)) {
                            // The detector is passed under this name already, so a second one is
                            // refused with the message Python gives for a repeated keyword.
                            if (py::str(item.first).cast<std::string>() == "caller_self")
                                raise(PyExc_TypeError,
                                      "create_model() got multiple values for keyword argument 'caller_self'");
                            kwargs[item.first] = item.second;
                        }
                        py::object model = klass.attr("create_model")(py::arg("caller_self") = caller, **kwargs);
                        caller.attr("model").attr("append")(model);
                        // Detectors that keep scalers get one for each model, so the two lists
                        // stay in step by index.
                        if (auto scalers = try_getattr(caller, "scalers"))
                            scalers->attr("append")(U.G("MinMaxScaler")());
                        return py::none();
                    },
                    [](py::error_already_set &e) -> py::object {
                        raise_from(e, PyExc_Exception, py::str(e.value()));
                    });
            }
            return py::none();
        },
        "Creates one engine model per target column of X for the calling detector (appended to its `model`), "
        "sized from the column's season, and appends each column's training values to vals_df_array.  "
        "Points labelled ANOMALY are replaced by the column's fill value in those values (not in X) when the "
        "detector does not update with anomalies.");
    c.def(
        "populate_data", "(caller_self, X, ts_col, vals_df_array, labels=None)",
        [&U](py::object caller, py::object X, py::object ts_col, py::list vals_df_array, py::object labels) {
            py::object klass = U.cls();
            const py::ssize_t cols = column_count(X);
            for (py::ssize_t v = 0; v < cols; ++v) {
                py::object targets = caller.attr("target_column_indices");
                // The same rule as is_target, with the attribute read again for each column.
                bool target = compare(targets, -1, Py_EQ) ? !compare(py::int_(v), ts_col, Py_EQ)
                                                          : contains(targets, py::int_(v));
                if (!target) continue;
                vals_df_array.append(replaced_in_place(klass, caller, X, v, labels));
            }
        },
        "Appends the target columns of X (views of X) to vals_df_array.  When the detector does not update "
        "with anomalies, the points labelled ANOMALY are replaced by the column's fill value in X itself, so "
        "the appended column and X agree (an integer table keeps the fill truncated toward zero).");
    c.def_classmethod("majority_vote", "(cls, anomaly_labels)", majority_vote,
                      "[the most frequent label] of the row's labels (ANOMALY wins its ties), None when there are "
                      "none.");
    c.def_classmethod(
        "get_exogenous_modelnames", "(cls)", [&U](py::object) { return U.G("EXOGENOUS_MODELS"); },
        "The module's set of exogenous algorithm names (the set itself).");
    c.def_classmethod(
        "get_arima_init_size", "(cls, trial_ind, data_len)",
        [](py::object, py::object trial, py::object len) { return arima_init_size(trial, len); },
        "The minimum training size of ARIMA attempt trial_ind (0 to 4) on data_len rows: the length capped at "
        "300000 less trial_ind quarters of it; -1 for attempt 4.");
    c.def_classmethod(
        "get_model_id", "(cls, algorithm_name, **params)",
        [](py::object, py::object name, py::dict params) { return model_id(name, params); },
        "The short id (\"st_\" and digits) of an algorithm configuration.");
    c.def_classmethod(
        "get_init_samples", "(cls, X, kx_context=None, init_perc=0.25, upper_limit=300, lower_limit=10)",
        [](py::object cls, py::object X, py::object kx, py::object perc, py::object upper, py::object lower) {
            return init_samples(cls, X, kx, perc, upper, lower);
        },
        "(initial samples, half of them, BATS count, season length) of the series X.");
    c.def_classmethod(
        "get_regular_season_periodicity",
        "(cls, X, kx_context=None, sub_season_percent_delta=0.0, max_num_seasons=2)",
        [&U](py::object, py::object X, py::object, py::object delta, py::object max_num) -> py::object {
            py::object season = py::int_(1), seasons = py::none();
            // The search hands its results out through `season` and `seasons`, and the return
            // value of `guarded` is not used. If the selector raises, both keep their starting
            // values of 1 and None, and only a warning is logged.
            guarded(
                [&]() -> py::object {
                    py::object sel = U.forecasters().attr("season_selector")(delta);
                    seasons = sel.attr("get_multi_season_length")(max_num, X);
                    if (length(seasons) > 0) {
                        // Sorted so that the last entry is the longest season; the caller receives
                        // the same sorted list.
                        seasons.attr("sort")();
                        season = seasons[py::int_(-1)];
                    }
                    return py::none();
                },
                [&](py::error_already_set &) -> py::object {
                    U.G("logger").attr("warning")("Cannot find seasons");
                    return py::none();
                });
            return py::make_tuple(season, seasons);
        },
        "(longest season length, sorted season list) of the engine's season selector; (1, list) when none is "
        "found, (1, None) with a warning when the search fails.");
    c.def_classmethod(
        "get_bats_init_samples", "(cls, num_data_samples, all_seasson_lens)",
        [&U](py::object, py::object n, py::object seasons) {
            std::int64_t up = 2200, cap = 300000;
            if (U.build.class_limits) {
                py::object klass = U.cls();
                up = klass.attr("MAX_BATS").cast<std::int64_t>();
                cap = klass.attr("MAX_CAP").cast<std::int64_t>();
            }
            return bats_init_samples(n, seasons, up, cap);
        },
        "The BATS initial-sample count of num_data_samples samples and the season list (sorted in place).");
    c.def_classmethod(
        "get_unixtimestamp", "(cls, datetime_timestamp)", [](py::object, py::object v) { return unix_timestamp(v); },
        "The whole-number time stamp of a number, a numeric text or a \"%Y-%m-%d %H:%M:%S\" text (read as local "
        "time of the process, as the C library's mktime does).");
    c.def_classmethod(
        "get_vectorize_unixts", "(cls)",
        [&U](py::object cls) {
            py::object np = U.G("np");
            // Naming the output type keeps numpy from working it out from a first call, which
            // would fail on empty input.
            return np.attr("vectorize")(cls.attr("get_unixtimestamp"), py::arg("otypes") = py::make_tuple(np.attr("int64")));
        },
        "The element-wise form of get_unixtimestamp.");
    c.def_classmethod(
        "compute_PI_multiplier", "(self, conf_interval=0.95)",
        [&U](py::object, py::object conf) {
            // Splits the remaining probability between the two tails: 0.95 becomes ndtri(0.975),
            // about 1.96.
            return U.G("ndtri")(py_div(py_add(py::int_(1), conf), py::int_(2)));
        },
        "The two-sided standard normal quantile of conf_interval.");
    c.def_classmethod("average_listoflists", "(cls, listoflist)", [](py::object, py::object l) { return average_lists(l); },
                      "The position-wise means of the lists (up to the shortest).");
    c.def_classmethod(
        "compute_score_from_interval", "(cls, prediction_interval, ground_truth, conf_interval=0.95)",
        [&U](py::object cls, py::object interval, py::object value, py::object conf) {
            // The multiplier comes from the class the method is called on, while the maximum score
            // comes from the module's TarvoVADizer, so a subclass can override only the first.
            return score_from_interval(cls, interval, value, conf, U.cls().attr("MAX_ANOMALY_SCORE"));
        },
        "|value - centre| / sigma, with sigma the interval's half-width over the normal quantile of "
        "conf_interval; 0 for an interval with an infinite bound; MAX_ANOMALY_SCORE off a zero-width interval.");
    c.def_classmethod(
        "get_models_copy", "(cls, model, verbose=False)",
        [&U](py::object, py::object model, py::object) -> py::object {
            py::object pickle = U.G("pickle");
            auto copy = [&](py::handle obj) { return pickle.attr("loads")(pickle.attr("dumps")(obj)); };
            if (model.is_none()) {
                U.G("logger").attr("error")("No model defined");
                return py::none();
            }
            // A list is copied model by model, and a failure there goes to the caller. A single
            // model that cannot be pickled is logged instead and gives None.
            if (py::isinstance<py::list>(model)) {
                py::list out;
                for (py::handle e : model) out.append(copy(e));
                return std::move(out);
            }
            return guarded([&]() -> py::object { return copy(model); },
                           [&](py::error_already_set &) -> py::object {
                               U.G("logger").attr("error")("Model Copy failed");
                               return py::none();
                           });
        },
        "Independent copies (pickled and read back) of an engine model or of each model of a list.");
    c.finish();
}

}  // namespace zentra::py::morva
