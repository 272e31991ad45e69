// KShapeModel: the result of a k-shape clustering, under the multi-series' own keys.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Turns an engine k-shape result into a Python object with readable attributes. The constructor
// checks the type of the result, stores it beside the context, and relabels the cluster indices
// from member positions to member keys. The other attributes are read from the result once, at
// construction, and the repr uses those attributes rather than the result.
struct KShapeModelParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_result", zp::required, "The engine's k-shape result (kept as `_j_result`).");
    }
};

void init(py::object self, py::object tsc, py::object j_result) {
    // The class is looked up by name at run time, so this code needs no C++ declaration of the
    // result type.
    py::object type = zentra::py::import_module(zm::kEngineModule).attr("EngineKShapeResult");
    if (!py::isinstance(j_result, type))
        zp::raise(PyExc_TypeError, std::string("KShapeModel(): argument 'j_result' must be an engine k-shape result, not ") +
                                       Py_TYPE(j_result.ptr())->tp_name);
    zm::keep_context(self, tsc);
    self.attr("_j_result") = j_result;
    py::list positions = j_result.attr("labels");
    py::object keys = j_result.attr("keys");
    py::dict labels;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Without keys, the position itself serves as the key. Labels [1, 0] become {0: 1, 1: 0},
        // or {"a": 1, "b": 0} when the keys are ["a", "b"].
        py::object key = keys.is_none() ? py::object(py::int_(i)) : py::object(keys[py::int_(i)]);
        labels[key] = positions[i];
    }
    self.attr("k") = j_result.attr("k");
    self.attr("labels") = labels;
    self.attr("centroids") = j_result.attr("centroids");
    self.attr("inertia") = j_result.attr("inertia");
    self.attr("scores") = j_result.attr("scores");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's k-shape model.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<KShapeModelParams>(
        m, "KShapeModel",
        "A k-shape clustering: `k`; `labels` (each member key of the multi-series, in insertion order, to its "
        "cluster index); `centroids` (k lists of m floats, z-normalised); `inertia` (the sum of the shape-based "
        "distances of the members to their centroids); `scores` (k to mean silhouette after explore, None after "
        "run).",
        init, "The model of the engine result j_result.");
    c.def("__repr__", "(self)", [](py::object self) {
        // Python's own repr formats k and inertia, so a float is not cut to the six decimals
        // std::to_string would give.
        return "KShapeModel(k=" + py::repr(self.attr("k")).cast<std::string>() + ", " +
               std::to_string(py::len(self.attr("labels"))) + " members, inertia=" +
               py::repr(self.attr("inertia")).cast<std::string>() + ")";
    });
    c.finish();
}
