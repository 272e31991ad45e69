// BoundTimeSeries: an observation collection bound to the engine, optionally with the
// host collection it was copied from.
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

// Extends the observation collection class with one more attribute, the host collection. The
// constructor lets the base class set up the engine collection and then keeps the host collection
// as passed; no other method is added here.
struct BoundParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_observations", nullptr,
                "The engine collection (kept as `_j_observations`), or None for an empty collection.");
        d.param("py_observations", nullptr, "The host collection it was copied from, or None (kept as `_py_observations`).");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Observation collections bound to the engine.";
    zm::use_engine(m);
    // Fetched while the module is being initialised, so the base class must be obtainable before
    // this class can be built.
    py::object base = zm::collection_class();
    zp::ClassBuilder c(m, "BoundTimeSeries", {base},
                       "An observation collection bound to the engine: BoundTimeSeries(ctx) is empty; "
                       "BoundTimeSeries(ctx, j_collection[, py_collection]) wraps an engine collection.");
    c.init_custom<BoundParams>(
        [](py::object self, py::object tsc, py::object j_observations, py::object py_observations) {
            // A Python subclass initialiser does not run its base's by itself, so the call is
            // explicit. None is passed on for the base to handle, and an exception raised there
            // leaves _py_observations unset.
            zm::collection_class().attr("__init__")(self, tsc, j_observations);
            self.attr("_py_observations") = py_observations;
        },
        "Wraps the engine collection (empty when None) and keeps the host collection as given.");
    c.finish();
}
