// What the graph-shaped models of the neural layer share: the collection keys, the
// (c, h) state pair of the LSTM cells and the L2 weight penalty.
#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

#include "_nn_graph/_nn_graph.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

using f64c = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An input of 0 gives 0.5. For a very negative v the exponential overflows to infinity and the
// result is 0, not NaN.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One step of the basic LSTM cell: z = [x, h] K + b, gates (i, j, f, o) in that order,
// c' = c * sigmoid(f + 1) + sigmoid(i) * tanh(j), h' = tanh(c') * sigmoid(o).
py::tuple lstm_step(py::object self, py::object inputs, py::object state) {
    py::object np = zp::lib::numpy();
    const auto u = static_cast<py::ssize_t>(zp::read_param<std::int64_t>(self, "num_units"));
    // The casts give contiguous float64 arrays, so the loops below can walk raw pointers whatever
    // dtype or layout came in.
    f64c x = np.attr("asarray")(inputs, "float64");
    if (x.ndim() != 2) zp::raise(PyExc_ValueError, "BasicLSTMCell: the input must be (batch, width)");
    auto [c_obj, h_obj] = zp::unpack_pair(state);
    f64c c = np.attr("asarray")(c_obj, "float64"), h = np.attr("asarray")(h_obj, "float64");
    const py::ssize_t B = x.shape(0), D = x.shape(1);
    // The loops index c and h by B and u without bounds checks, so a state of another shape has to
    // stop here.
    if (c.ndim() != 2 || h.ndim() != 2 || c.shape(0) != B || h.shape(0) != B || c.shape(1) != u || h.shape(1) != u)
        zp::raise(PyExc_ValueError, "BasicLSTMCell: the state must be two (batch, " + std::to_string(u) + ") arrays");
    // The weights are made lazily because their shape needs the input width D, known only from the
    // first call. Reading the instance dictionary gives None until then.
    py::object kernel = self.attr("__dict__").attr("get")("kernel");
    if (kernel.is_none()) {
        // Glorot limit with fan-in D + u and fan-out 4u. For D = 3 and u = 2 it is sqrt(6 / 13),
        // about 0.679, and the kernel is (5, 8).
        const double limit = std::sqrt(6.0 / static_cast<double>(D + u + 4 * u));
        kernel = zp::lib::numpy_random().attr("uniform")(-limit, limit, py::make_tuple(D + u, 4 * u));
        self.attr("kernel") = kernel;
        self.attr("bias") = np.attr("zeros")(4 * u);
    }
    // numpy's error for weights of no numbers (ensure's null array would be read)
    f64c K = zp::array_from<double>(kernel), b = zp::array_from<double>(self.attr("bias"));
    // The kernel stays from the first call, so a later input of another width ends here instead of
    // reading past its rows.
    if (K.ndim() != 2 || K.shape(0) != D + u || K.shape(1) != 4 * u)
        zp::raise(PyExc_ValueError, "BasicLSTMCell: an input of width " + std::to_string(D) +
                                        " does not fit the kernel built for another width");
    // The results go to new arrays; the caller's state is left unchanged.
    py::array_t<double> c2(std::vector<py::ssize_t>{B, u}), h2(std::vector<py::ssize_t>{B, u});
    const double *px = x.data(), *pc = c.data(), *ph = h.data(), *pk = K.data(), *pb = b.data();
    double *oc = c2.mutable_data(), *oh = h2.mutable_data();
    {
        ::zentra::py::WithoutGil nogil;
        // One buffer serves the whole batch, and each row starts again from the bias.
        std::vector<double> z(4 * u);
        for (py::ssize_t r = 0; r < B; ++r) {
            for (py::ssize_t g = 0; g < 4 * u; ++g) z[g] = pb[g];
            for (py::ssize_t k = 0; k < D + u; ++k) {
                // Walks the joined row [x, h] without building it. With D = 3 and u = 2, k = 4
                // reads the second value of h.
                const double v = k < D ? px[r * D + k] : ph[r * u + (k - D)];
                const double *row = pk + k * 4 * u;
                for (py::ssize_t g = 0; g < 4 * u; ++g) z[g] += v * row[g];
            }
            for (py::ssize_t j = 0; j < u; ++j) {
                // z holds four blocks of u values: i at 0, j at u, f at 2u, o at 3u. If z is all
                // zero and c = 1, then cn = sigmoid(1) = 0.731 and h = tanh(0.731) * 0.5 = 0.312.
                const double cn = pc[r * u + j] * sigmoid(z[2 * u + j] + 1.0) + sigmoid(z[j]) * std::tanh(z[u + j]);
                oc[r * u + j] = cn;
                oh[r * u + j] = std::tanh(cn) * sigmoid(z[3 * u + j]);
            }
        }
    }
    // Python objects are touched again only after the GIL is back. The same h2 array is both the
    // output and the state's h, so an in-place change to one shows in the other.
    py::object state_type = zentra::py::import_module("zentra_ts_libs._nn_graph").attr("LSTMStateTuple");
    return py::make_tuple(h2, state_type(c2, h2));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Collection keys, the LSTM state pair and the L2 weight penalty of the graph-shaped neural models.";

    zp::ClassBuilder keys(m, "GraphKeys", {},
                          "Names of the collections of a model graph. The model modules add their own keys "
                          "to this one namespace when they are imported.");
    // ModelWrapper asks for this collection by the literal "inputs", so the two strings must stay
    // equal.
    keys.attr("INPUTS", py::str("inputs"));
    keys.attr("REGULARIZATION_LOSSES", py::str("regularization_losses"));
    keys.attr("LAYER_VARIABLES", py::str("layer_variables"));
    keys.finish();

    // Pickle finds the class by module and name, so `module` is given explicitly and the type name
    // must match the attribute set below.
    py::object state = zentra::py::import_module("collections")
                           .attr("namedtuple")("LSTMStateTuple", py::make_tuple("c", "h"),
                                               py::arg("module") = m.attr("__name__"));
    state.attr("__doc__") = "State of an LSTM cell: the cell state `c` and the output `h`, in that order.";
    m.attr("LSTMStateTuple") = state;

    zp::ClassBuilder cell(m, "BasicLSTMCell", {},
                          "LSTM cell of `num_units` units: one kernel over [input, h] (Glorot-uniform from numpy's "
                          "global generator, made at the first call), one zero bias, gates (i, j, f, o) and a "
                          "constant forget bias 1.0; the state is LSTMStateTuple(c, h).");
    // Only the unit count is checked here; the kernel has to wait for the first input.
    cell.init("(self, num_units)", {}, [](zp::Args &a) {
        const auto u = zp::convert<std::int64_t>(a["num_units"], zp::Where::parameter_of("BasicLSTMCell", "num_units"));
        if (u < 1) zp::raise(PyExc_ValueError, "BasicLSTMCell needs at least one unit");
    });
    cell.def("__call__", "(self, inputs, state)", lstm_step, "One step: (h, LSTMStateTuple(c, h)).");
    cell.property(
        "state_size", [state](py::object self) { return state(self.attr("num_units"), self.attr("num_units")); },
        "LSTMStateTuple(num_units, num_units).");
    cell.property("output_size", [](py::object self) { return self.attr("num_units"); }, "num_units.");
    cell.def(
        "zero_state", "(self, batch_size, dtype=None)",
        [state](py::object self, py::object batch, py::object) {
            py::object np = zp::lib::numpy();
            py::tuple shape = py::make_tuple(batch, self.attr("num_units"));
            return state(np.attr("zeros")(shape), np.attr("zeros")(shape));
        },
        "The zero state for `batch_size` rows.");
    cell.finish();

    zp::ClassBuilder l2(m, "L2", {}, "L2 weight penalty: `l` times the sum of the squared weights.");
    l2.init("(self, l=0.01)", {}, [](zp::Args &a) { a.self().attr("l") = py::float_(a["l"]); });
    l2.def(
        "__call__", "(self, x)",
        [](py::object self, py::object x) {
            // The contiguous cast lets one flat loop cover weights of whatever shape. For [[1, 2],
            // [3, 0]] and l = 0.01 the sum is 14 and the penalty 0.14; an empty array gives 0.
            py::array_t<double, py::array::c_style | py::array::forcecast> a =
                zp::lib::numpy().attr("asarray")(x, "float64");
            const double *p = a.data();
            double s = 0.0;
            for (py::ssize_t i = 0; i < a.size(); ++i) s += p[i] * p[i];
            return self.attr("l").cast<double>() * s;
        },
        "The penalty of the weights `x`.");
    l2.def(
        "get_config", "(self)", [](py::object self) { return py::dict(py::arg("l") = self.attr("l")); },
        "{'l': l}.");
    l2.finish();

    // Adds the graph classes to this same module, where ref_type() looks up OutputRef by name.
    define_model_graph(m);
}
