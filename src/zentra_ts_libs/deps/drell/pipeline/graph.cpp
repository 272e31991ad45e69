// The stage graph of the search pipeline: the stages as given and the paths through
// them, one candidate per stage (the last stage varying fastest).  The paths hold the
// stage objects themselves: nothing is copied or fitted here.
#include "zentra/py/module.hpp"
#include "zentra/search/paths.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

bool is_pair(py::handle c) {
    return PyTuple_Check(c.ptr()) && zp::length(c) == 2 &&
           PyUnicode_Check(py::reinterpret_borrow<py::object>(c)[py::int_(0)].ptr());
}

// The steps one candidate adds to a path: a (name, estimator) pair itself, the pairs of
// a list candidate in order, or a bare estimator named by its class.
void add_steps(py::list &steps, py::handle cand, std::size_t stage, std::size_t pos) {
    py::object c = py::reinterpret_borrow<py::object>(cand);
    if (is_pair(c)) {
        steps.append(c);
    } else if (PyList_Check(c.ptr()) && zp::length(c) == 2 && PyUnicode_Check(c[py::int_(0)].ptr())) {
        steps.append(py::make_tuple(c[py::int_(0)], c[py::int_(1)]));
    } else if (PyList_Check(c.ptr())) {
        for (py::handle inner : c) {
            if (!is_pair(inner) && !(PyList_Check(inner.ptr()) && zp::length(inner) == 2))
                zp::raise(PyExc_TypeError, "candidate " + std::to_string(pos) + " of stage " + std::to_string(stage) +
                                               " is a list whose entries are not (name, estimator) pairs");
            py::object p = py::reinterpret_borrow<py::object>(inner);
            steps.append(py::make_tuple(p[py::int_(0)], p[py::int_(1)]));
        }
    } else {
        steps.append(py::make_tuple(c.attr("__class__").attr("__name__"), c));
    }
}

void set_stages(py::object self, py::object stages) {
    py::list held;
    std::vector<std::size_t> sizes;
    std::size_t k = 0;
    for (py::handle stage : stages) {
        py::object s = py::reinterpret_borrow<py::object>(stage);
        if (!PyList_Check(s.ptr()) && !PyTuple_Check(s.ptr())) s = py::list(py::make_tuple(s));
        if (zp::length(s) == 0)
            zp::raise(PyExc_ValueError, "stage " + std::to_string(k) + " of the stage list has no candidates");
        held.append(s);
        sizes.push_back(static_cast<std::size_t>(zp::length(s)));
        ++k;
    }
    py::list paths;
    if (!sizes.empty()) {
        const std::size_t n = zentra::search::path_count(sizes);
        for (std::size_t i = 0; i < n; ++i) {
            auto choice = zentra::search::path_at(sizes, i);
            py::list steps;
            for (std::size_t st = 0; st < choice.size(); ++st)
                add_steps(steps, py::object(held[st])[py::int_(choice[st])], st, choice[st]);
            paths.append(steps);
        }
    }
    self.attr("stages") = held;
    self.attr("paths") = paths;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The stage graph of the search pipeline: stages of candidate techniques and the paths through them.";
    zp::ClassBuilder c(m, "DRELLGraph", {}, "Stages of alternative (name, estimator) candidates and every path "
                                            "that takes one candidate from each stage, the last stage varying "
                                            "fastest. Paths hold the stage objects themselves.");
    c.init("(self, graphtype=1)", {}, [](zp::Args &a) {
        py::object self = a["self"];
        self.attr("stages") = py::list();
        self.attr("paths") = py::list();
    });
    c.def("set_stages", "(self, stages)", &set_stages,
          "Replaces the stages (a list of stages, each a list of candidates: (name, estimator) pairs, lists of "
          "such pairs, or bare estimators named by their class) and rebuilds the paths. A stage without "
          "candidates raises ValueError naming it.");
    c.def("add_stages", "(self, stages)",
          [](py::object self, py::object stages) {
              py::list all;
              for (py::handle s : self.attr("stages")) all.append(s);
              for (py::handle s : stages) all.append(s);
              set_stages(self, all);
          },
          "Appends stages after the current ones and rebuilds the paths.");
    c.def("asimage", "(self)",
          [](py::object self) {
              std::string dot = "digraph pipeline {\n  \"Start\";\n";
              std::vector<std::string> prev{"Start"};
              std::size_t k = 0;
              for (py::handle stage : self.attr("stages")) {
                  std::vector<std::string> cur;
                  std::size_t j = 0;
                  for (py::handle cand : stage) {
                      py::list steps;
                      add_steps(steps, cand, k, j++);
                      std::string label;
                      for (py::handle st : steps)
                          label += (label.empty() ? "" : "+") + py::str(py::reinterpret_borrow<py::object>(st)[py::int_(0)]).cast<std::string>();
                      std::string node = std::to_string(k) + ":" + label;
                      dot += "  \"" + node + "\";\n";
                      for (const auto &p : prev) dot += "  \"" + p + "\" -> \"" + node + "\";\n";
                      cur.push_back(node);
                  }
                  prev = cur;
                  ++k;
              }
              return py::str(dot + "}\n");
          },
          "The graph as DOT text: a Start node, one node per candidate, edges between consecutive stages.");
    c.finish();
}
