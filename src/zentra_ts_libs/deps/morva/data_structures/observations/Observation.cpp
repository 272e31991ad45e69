// Observation: one time tick and its value.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Both kept as objects: the constructor stores the tick as an int of any size, and the
// value is any object.
struct ObservationParams {
    // Each field is tied to its attribute name by a member pointer in declare, which lets repr and
    // equality read an instance back into this struct.
    py::object time_tick, value;
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("time_tick", &ObservationParams::time_tick, zp::required,
                "The time tick, a whole number (kept as `time_tick`, an int).");
        d.param("value", &ObservationParams::value, zp::required,
                "The value: a number, a list of numbers, or any value (kept as `value`).");
    }
};

void init(py::object self, py::object tsc, py::object time_tick, py::object value) {
    zm::keep_context(self, tsc);
    // The tick is turned into a Python int before it is stored, while the value is stored
    // untouched.
    self.attr("time_tick") = py::int_(zm::whole_ticks(time_tick, "Observation", "time_tick"));
    self.attr("value") = value;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Observations: a time tick and its value.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<ObservationParams>(m, "Observation", "One observation: `time_tick` and `value`.", init,
                                                  "An observation of value at time_tick.");
    c.def("__repr__", "(self)", [](py::object self) {
        const auto p = zp::read<ObservationParams>(self);
        return "Observation(" + py::repr(p.time_tick).cast<std::string>() + ", " + py::repr(p.value).cast<std::string>() +
               ")";
    });
    c.def("__eq__", "(self, other)", [](py::object self, py::object other) -> py::object {
        // NotImplemented rather than False lets Python try the other operand's comparison before
        // it falls back to identity. The test uses the type of self, so a subclass instance on the
        // right is accepted.
        if (!py::isinstance(other, self.get_type())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const auto a = zp::read<ObservationParams>(self), b = zp::read<ObservationParams>(other);
        // The context takes no part. Python's own equality is used, so a value of 1 matches 1.0
        // and lists compare element by element. Identity is tested first, so one shared NaN object
        // matches itself while two separate NaN objects do not.
        return py::bool_(a.time_tick.equal(b.time_tick) && a.value.equal(b.value));
    });
    // Equality goes by content, so hashing is switched off: an observation cannot be a dict key or
    // a set member.
    c.attr("__hash__", py::none());
    c.finish();
}
