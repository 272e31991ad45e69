// PythonObservationCollection: a host collection (time ticks, values) as the caller gave it.
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Holds a caller's time ticks and values as two attributes, with an optional `iat` pair beside
// them. The constructor checks the form of its arguments and stores references, so later changes
// inside the caller's arrays show here too. The length is that of the time ticks; it is never
// compared with the number of values.
struct HostParams {
    template <class D>
    static void declare(D &d) {
        d.param("data", zp::required, "The pair (time ticks, values), kept as `time_ticks` and `values` unchanged.");
        d.keyword_only();
        d.param("iat", nullptr, "The pair of int64 markers of the host, kept as given (never computed with).");
    }
};

void init(py::object self, py::object data, py::object iat) {
    // The type test comes first, so len is not asked of an object that may have none.
    if (!(PyTuple_Check(data.ptr()) || PyList_Check(data.ptr())) || py::len(data) != 2)
        zp::raise(PyExc_TypeError, std::string("PythonObservationCollection(): argument 'data' must be a pair "
                                               "(time ticks, values), not ") + Py_TYPE(data.ptr())->tp_name);
    // Both checks stand before the first assignment, so a refused argument sets none of the
    // attributes.
    if (!iat.is_none() && (!(PyTuple_Check(iat.ptr()) || PyList_Check(iat.ptr())) || py::len(iat) != 2))
        zp::raise(PyExc_TypeError, std::string("PythonObservationCollection(): argument 'iat' must be a pair or None, not ") +
                                       Py_TYPE(iat.ptr())->tp_name);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(data);
    self.attr("time_ticks") = pair[0];
    self.attr("values") = pair[1];
    self.attr("iat") = iat;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Host-side observation collections.";
    zp::ClassBuilder c(m, "PythonObservationCollection", {},
                       "A host collection: the caller's time ticks and values, unchanged, and its `iat` pair.");
    c.init_custom<HostParams>(init, "Keeps the caller's arrays and the iat pair as given.");
    c.def("__len__", "(self)", [](py::object self) { return py::len(self.attr("time_ticks")); });
    c.finish();
}
