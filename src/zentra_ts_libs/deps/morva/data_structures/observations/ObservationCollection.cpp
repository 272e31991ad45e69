// ObservationCollection: observations (time tick, value) in time order, held by the engine.
#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/observations.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/collections_py.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Presents an engine collection to Python as a sequence of observations. The constructor checks
// the engine object and stores it on the instance; the readers then fetch the underlying series
// through collection_series_of and build observations or text from it at the time of the call.
// Reading the first or last entry goes through nonempty, which turns an empty collection into an
// engine error.
struct CollectionParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_observations", nullptr,
                "The engine collection (an engine series or an engine BoundTimeSeries; kept as `_j_observations`), or "
                "None for an empty collection.");
    }
};

void init(py::object self, py::object tsc, py::object j_observations) {
    // None is replaced before the check below, so an empty collection still holds a real engine
    // series and the readers need no case for None.
    if (j_observations.is_none()) j_observations = py::cast(std::make_shared<eng::Series>());
    if (!zm::collection_engine_series(j_observations))
        zp::raise(PyExc_TypeError,
                  std::string("ObservationCollection(): argument 'j_observations' must be an engine collection, not ") +
                      Py_TYPE(j_observations.ptr())->tp_name);
    // Nothing is stored until the type check has passed.
    zm::keep_context(self, tsc);
    self.attr("_j_observations") = j_observations;
}

// Tests that there is at least one entry before handing out the series, which keeps size() - 1 in
// last from wrapping round below zero. The result is a reference, so it must not be kept beyond
// the life of the series.
const eng::Series &nonempty(py::handle self) {
    const eng::Series &s = zm::collection_series_of(self);
    if (s.size() == 0) throw eng::EngineError("the collection is empty");
    return s;
}

// Builds the complete list of Observation objects and returns that list's iterator. The whole cost
// is paid up front even if the caller stops early, and the iterator no longer depends on the C++
// reference.
py::object iterate(py::object self) {
    const eng::Series &s = zm::collection_series_of(self);
    py::list out(static_cast<py::ssize_t>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) out[static_cast<py::ssize_t>(i)] = zm::observation_of(s, i);
    return out.attr("__iter__")();
}

// The name is taken from the instance's type, so a subclass prints its own. Ticks 3, 5 and 9 give
// "ObservationCollection(3 observations, ticks 3 to 9)"; the tick part is left out when empty,
// because front() and back() need an element.
std::string repr(py::object self) {
    const eng::Series &s = zm::collection_series_of(self);
    std::string r = std::string(py::str(self.get_type().attr("__name__"))) + "(" + std::to_string(s.size()) + " observations";
    if (s.size() > 0) r += ", ticks " + std::to_string(s.ticks.front()) + " to " + std::to_string(s.ticks.back());
    return r + ")";
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Observation collections: observations in time order, held by the engine.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<CollectionParams>(
        m, "ObservationCollection",
        "Observations (time tick, value) in time order; iterating yields Observation objects.", init,
        "Wraps the engine collection j_observations (empty when None).");
    c.def("__iter__", "(self)", iterate, "The observations in time order.");
    c.def("__len__", "(self)", [](py::object self) { return zm::collection_series_of(self).size(); });
    c.def(
        "first", "(self)", [](py::object self) { return zm::observation_of(nonempty(self), 0); },
        "The first observation (TSErrorWithMessage for an empty collection).");
    c.def(
        "last", "(self)",
        [](py::object self) {
            const eng::Series &s = nonempty(self);
            return zm::observation_of(s, s.size() - 1);
        },
        "The last observation (TSErrorWithMessage for an empty collection).");
    // The series arrives as a const reference, so its storage cannot be moved into the new wrapper
    // and the collection keeps its observations.
    c.def(
        "to_time_series", "(self)",
        [](py::object self) { return zm::wrap_series(zm::collection_series_of(self)); },
        "A TimeSeries of these observations.");
    c.def("__repr__", "(self)", repr);
    c.finish();
}
