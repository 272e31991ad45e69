// A stack of recurrent cells used as one cell: layer 0 reads the step's input, every
// later layer the output of the one below.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

// Chains cells within a single step: each cell's output becomes the next one's input, while each
// cell reads and replaces its own state. The object keeps no recurrent state between steps, so the
// caller passes the returned tuple back in. The constructor's refusal of an empty list is what
// lets the other members rely on a top layer.
ZENTRA_MODULE(m) {
    m.doc() = "A stack of recurrent cells used as one cell.";
    zp::ClassBuilder c(m, "MultiRNNCell", {},
                       "Stack of the cells `cells`, layer 0 first. Called with (input, state), where the state "
                       "holds one state per layer in layer order, it returns (the top layer's output, the new "
                       "states as a tuple). `output_is_tuple` is stored; the output is the top layer's either way.");
    c.init("(self, cells, output_is_tuple=False)", {}, [](zp::Args &a) {
        py::list cells(a["cells"]);
        if (py::len(cells) == 0) zp::raise(PyExc_ValueError, "MultiRNNCell needs at least one cell");
        a.self().attr("cells") = cells;
    });
    c.def(
        "__call__", "(self, inputs, state)",
        [](py::object self, py::object inputs, py::object state) {
            py::list cells = self.attr("cells");
            py::tuple states(state);
            // Checked before any cell runs, so a state of the wrong length fails without a partly
            // executed step.
            if (py::len(states) != py::len(cells))
                zp::raise(PyExc_ValueError, "the state holds " + std::to_string(py::len(states)) +
                                                " layer states for " + std::to_string(py::len(cells)) + " layers");
            py::object x = inputs;
            py::list out;
            for (std::size_t i = 0; i < py::len(cells); ++i) {
                // Each cell must return a pair. With two cells, cell 0 maps (inputs, s0) to (y0,
                // t0) and cell 1 maps (y0, s1) to (y1, t1); the step returns (y1, (t0, t1)).
                auto [y, s] = zp::unpack_pair(cells[i](x, states[i]));
                out.append(s);
                x = y;
            }
            return py::make_tuple(x, py::tuple(out));
        },
        "One step of the stack: (top output, tuple of the layers' new states).");
    c.property(
        "state_size", [](py::object self) {
            py::list sizes;
            for (py::handle cell : py::list(self.attr("cells"))) sizes.append(cell.attr("state_size"));
            return py::tuple(sizes);
        },
        "The layers' state sizes, layer 0 first.");
    // The index is the cell count minus one, which needs at least one cell.
    c.property(
        "output_size", [](py::object self) { return py::list(self.attr("cells"))[py::len(self.attr("cells")) - 1].attr("output_size"); },
        "The top layer's output size.");
    c.finish();
}
