// SequencePatternMatcher: the client handle of an engine sequence matcher.  Each call
// picks the engine matcher class for the series (list values or single values), binds a
// new engine matcher to the series and wraps the match, if any, in a BoundTimeSeries of
// the matcher's context.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

struct MatcherParams {
    template <class D>
    static void declare(D &d) {
        d.param("tsc", zp::required, "The engine context (kept as `_tsc`).");
        d.param("j_matcher", zp::required, "The engine-side matcher (kept as `_j_matcher`).");
    }
};

void init(py::object self, py::object tsc, py::object j_matcher) {
    self.attr("_tsc") = tsc;
    self.attr("_j_matcher") = j_matcher;
}

py::object matches(py::object self, py::object py_itemset_sequence, py::object series) {
    py::object tsc = self.attr("_tsc");
    py::object functions = tsc.attr("packages").attr("time_series").attr("ml").attr("sequence_mining").attr("functions");
    // the length first: an empty series never reaches `first` nor the bridge
    const bool lists =
        py::len(series) != 0 &&
        zp::py_truth(tsc.attr("java_bridge").attr("is_instance_of_java_class")(series.attr("first")().attr("value"),
                                                                               "java.util.List"));
    py::object matcher_class = functions.attr(lists ? "PythonListMatcher" : "PythonSingletonMatcher");
    py::object j_matcher = matcher_class(self.attr("_j_matcher"), series.attr("_j_observations"));
    py::object found = j_matcher.attr("matches")(py_itemset_sequence.attr("_j_itemset_sequence"));
    if (found.is_none()) return py::none();
    return G("BoundTimeSeries")(tsc, found);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client handle of an engine sequence matcher.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries", {"BoundTimeSeries"});
    zp::ClassBuilder c(m, "SequencePatternMatcher", {},
                       "A function that matches an ItemSetSequence to an ObservationCollection.");
    c.init_custom<MatcherParams>(init, "Keeps the context and the engine-side matcher.");
    c.def("matches", "(self, py_itemset_sequence, series)", matches,
          "Given an ItemSetSequence (a sequence of item-sets) and an ObservationCollection (the series to test), "
          "determines whether they match and, if they do, returns the match as a series (a BoundTimeSeries); "
          "None when they do not.");
    c.finish();
}
