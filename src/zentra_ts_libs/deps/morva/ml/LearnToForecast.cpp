// LearnToForecastEstimator: forecasts a series of equal-length lists of numbers with a
// wrapped estimator that sees only the standardised first differences of every
// component.  The series work is the engine client's; the class itself computes the
// standardisation of predict's input with the statistics stored at fit, and the two
// reverse steps (de-standardising, then the running sum from the last observed levels).
#include <cstdint>
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};

constexpr const char *kAvgMap = "_LearnToForecastEstimator__avg_diff_map";
constexpr const char *kSdMap = "_LearnToForecastEstimator__sd_diff_map";

struct LearnToForecastParams {
    py::object estimator;
    template <class D>
    static void declare(D &d) {
        d.param("estimator", &LearnToForecastParams::estimator, zp::required,
                "The wrapped estimator: `fit(ts)` and `predict(ts, num_predictions)` on series of lists of "
                "standardised differences; stored unchanged.");
    }
};

py::object identity() {
    static zp::Persistent fn;
    if (!fn) fn = py::cpp_function([](py::object values) { return values; });
    return fn.obj();
}

std::size_t components_of(py::handle collected) { return py::len(collected.attr("first")().attr("value")); }

// The members of `ts`, one per component (element i of every value), under key_of(i),
// in component order.
template <class Key>
py::object split(py::handle ts, std::size_t n, Key key_of) {
    py::object id = G("expressions").attr("id");
    py::dict members;
    for (std::size_t i = 0; i < n; ++i) {
        py::dict kw;
        kw["key"] = py::int_(i);
        members[key_of(i)] = ts.attr("map")(id(**kw));
    }
    return G("morva").attr("multi_time_series")(members);
}

py::object int_key(std::size_t i) { return py::int_(i); }

double number(py::handle value, const char *what) { return zp::as_real(value, what); }

// A new collection, through the engine client's builder, of f(tick, value) over the
// observations of `member` in order.
template <class F>
py::object rebuilt(py::handle member, F &&f) {
    py::object b = G("morva").attr("builder")();
    py::object add = b.attr("add");
    for (py::handle o : member) {
        py::object tick = o.attr("time_tick");
        add(py::make_tuple(tick, py::float_(f(number(o.attr("value"), "an observation value")))));
    }
    return b.attr("result")();
}

py::object fit(py::object self, py::object ts) {
    py::object collected = ts.attr("materialize")();
    const std::size_t n = components_of(collected);
    py::object mts = split(ts, n, int_key);
    py::object transformers = G("transformers"), reducers = G("reducers");
    py::object diff_mts = mts.attr("transform")(transformers.attr("difference")());
    self.attr(kAvgMap) = diff_mts.attr("reduce")(reducers.attr("average")());
    self.attr(kSdMap) = diff_mts.attr("reduce")(reducers.attr("standard_deviation")());
    py::object z_score_mts = diff_mts.attr("transform")(transformers.attr("z_score")());
    py::object zscore_vector_ts = z_score_mts.attr("aggregate_series")(identity());
    zp::read<LearnToForecastParams>(self).estimator.attr("fit")(zscore_vector_ts);
    return py::none();
}

// The stored (average, standard deviation) of component i.
std::pair<double, double> statistics(const py::dict &avg, const py::dict &sd, py::handle key) {
    return {number(avg[key], "a stored average"), number(sd[key], "a stored standard deviation")};
}

py::object predict(py::object self, py::object ts, py::object num_predictions) {
    py::dict state = self.attr("__dict__");
    if (!state.contains(kAvgMap) || !state.contains(kSdMap))
        zp::raise(kNotFittedError().ptr(),
                  "This LearnToForecastEstimator instance is not fitted yet. Call 'fit' with appropriate arguments "
                  "before using this estimator.");
    py::dict avg_map = state[kAvgMap], sd_map = state[kSdMap];

    py::object collected = ts.attr("materialize")();
    const std::size_t n = components_of(collected);
    if (n != py::len(sd_map) || n != py::len(avg_map))
        zp::raise(PyExc_ValueError, "LearnToForecastEstimator was fitted on series of " +
                                        std::to_string(py::len(sd_map)) + " components; predict was given " +
                                        std::to_string(n));

    // predict's members are keyed by the text of the component index; the multi-series
    // keeps them in insertion order, so the components stay in order
    py::dict index_of;
    py::object mts = split(ts, n, [&](std::size_t i) {
        py::str key(std::to_string(i));
        index_of[key] = py::int_(i);
        return key;
    });
    py::object diff_mts = mts.attr("transform")(G("transformers").attr("difference")());
    // standardised with fit's statistics, so a history on another scale is read on the
    // scale the wrapped estimator learnt; a deviation of 0 gives 0
    py::object z_score_mts = diff_mts.attr("map_series_with_key")(py::cpp_function([&](py::object key, py::object member) {
        const auto [avg, sd] = statistics(avg_map, sd_map, index_of[key]);
        return rebuilt(member, [avg = avg, sd = sd](double d) { return sd == 0.0 ? 0.0 : (d - avg) / sd; });
    }));
    py::object zscore_vector_ts = z_score_mts.attr("aggregate_series")(identity());

    py::object estimator = zp::read<LearnToForecastParams>(self).estimator;
    py::object predictions_ts = estimator.attr("predict")(zscore_vector_ts, num_predictions).attr("to_time_series")();
    py::object z_score_prediction_mts = split(predictions_ts, n, int_key);

    py::object reverse_z_score = py::cpp_function([&](py::object key, py::object member) {
        const auto [avg, sd] = statistics(avg_map, sd_map, key);
        return rebuilt(member, [avg = avg, sd = sd](double d) { return d * sd + avg; });
    });
    py::object last_value = collected.attr("last")().attr("value");
    py::object reverse_diff = py::cpp_function([&](py::object key, py::object member) {
        double agg_sum = number(last_value[key], "a last observed level");
        return rebuilt(member, [&agg_sum](double v) { return agg_sum = agg_sum + v; });
    });
    py::object raw_predictions =
        z_score_prediction_mts.attr("map_series_with_key")(reverse_z_score).attr("map_series_with_key")(reverse_diff);
    return raw_predictions.attr("aggregate_series")(identity()).attr("materialize")();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The learn-to-forecast estimator over engine series.";
    G.bind(m);
    m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    // from zentra_ts_libs.deps.morva.functions import expressions, transformers, reducers
    for (const char *name : {"expressions", "transformers", "reducers"})
        m.attr(name) = zentra::py::import_module(("zentra_ts_libs.deps.morva.functions." + std::string(name)).c_str());

    zp::ClassBuilder c(m, "LearnToForecastEstimator", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Forecasts a series whose values are lists of n numbers (one per component) with a wrapped "
                       "estimator fitted on the standardised first differences of the components. predict "
                       "standardises its input's differences with the averages and deviations stored at fit, and "
                       "turns the wrapped estimator's forecast back into levels: d * sd + average, then the running "
                       "sum from the last observed levels of predict's input.");
    c.init<LearnToForecastParams>();
    c.def("fit", "(self, ts)", fit,
          "Stores every component's average and standard deviation of its first differences and fits the wrapped "
          "estimator on the series of lists of standardised differences. Returns None.");
    c.def("predict", "(self, ts, num_predictions)", predict,
          "The forecast from the history ts: an observation collection, at the wrapped estimator's time ticks, of "
          "lists of the n forecast levels in component order. NotFittedError before fit; ValueError when ts has "
          "another number of components than the series given to fit.");
    c.finish();
}
