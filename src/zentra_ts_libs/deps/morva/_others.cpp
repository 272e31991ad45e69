// builder: a series builder that collects observations and returns a BoundTimeSeries.
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/collections_py.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Collects observations on the Python object itself, in the parallel lists `_ticks` and `_values`,
// and builds an engine series from them on request. `add` checks an observation and appends to
// both lists, so equal indexes belong together. `result` copies the lists without clearing them,
// so the builder can take more observations and be asked again.
const zp::LazyAttr kSeriesBuilder{"zentra_ts_libs.deps.morva._others", "SeriesBuilder"};

struct BuilderParams {
    template <class D>
    static void declare(D &d) { zm::declare_context(d); }
};

void init(py::object self, py::object tsc) {
    zm::keep_context(self, tsc);
    self.attr("_ticks") = py::list();
    self.attr("_values") = py::list();
}

py::object add(py::object self, py::object observation) {
    py::object tick, value;
    if (py::isinstance(observation, zm::observation_class())) {
        tick = observation.attr("time_tick");
        value = observation.attr("value");
    } else if ((PyTuple_Check(observation.ptr()) || PyList_Check(observation.ptr())) && py::len(observation) == 2) {
        py::sequence pair = py::reinterpret_borrow<py::sequence>(observation);
        tick = pair[0];
        value = pair[1];
    } else {
        // Only tuples and lists count as pairs, so a two-character string or a two-element array
        // ends here.
        throw eng::EngineError("add needs an Observation or a (time tick, value) pair, got " +
                               py::repr(observation).cast<std::string>());
    }
    // The tick is converted before either append, so a refused tick leaves both lists at the same
    // length. The value is stored as given.
    const std::int64_t t = zm::whole_ticks(tick, "add", "time tick");
    self.attr("_ticks").attr("append")(t);
    self.attr("_values").attr("append")(value);
    // Returning the builder allows chains such as builder().add((1, 2.0)).add((2, 3.0)).
    return self;
}

py::object result(py::object self) {
    py::list ticks = self.attr("_ticks"), values = self.attr("_values");
    std::vector<std::int64_t> t;
    t.reserve(ticks.size());
    for (py::handle x : ticks) t.push_back(x.cast<std::int64_t>());
    std::vector<py::object> v;
    v.reserve(values.size());
    for (py::handle x : values) v.push_back(py::reinterpret_borrow<py::object>(x));
    // Ticks and values go over in the order they were added; no sorting happens in this function.
    return zm::wrap_collection(zm::series_from_values(std::move(t), v));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The series builder.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<BuilderParams>(
        m, "SeriesBuilder", "Collects observations; result() gives them as a BoundTimeSeries in stable tick order.",
        init, "An empty builder.");
    c.def("add", "(self, observation)", add,
          "Adds one observation: an Observation or a (time tick, value) pair; returns the builder.");
    c.def("result", "(self)", result,
          "A BoundTimeSeries of the observations added so far, stably sorted by tick (empty when none was added).");
    // Counting the ticks is enough, because the two lists grow together.
    c.def("__len__", "(self)", [](py::object self) { return py::len(self.attr("_ticks")); });
    c.finish();
    zp::def(
        m, "builder", "()", [] { return kSeriesBuilder()(zm::process_context()); },
        "A new, empty series builder.");
}
