/*
 * Calls numpy's histogram once per column and collects the results in two parallel lists, entry j
 * of each belonging to column j.
 */
#include "zentra/domain/column_histograms.hpp"

#include "zentra/py/libs.hpp"

namespace zentra::py {

std::pair<py::list, py::list> column_histograms(const py::array &a, py::handle bins, bool density) {
    py::object histogram = np().attr("histogram");
    // slice(None) is Python's ":", so indexing with (all, j) selects the whole column j.
    const py::object all = zentra::py::import_module("builtins").attr("slice")(py::none());
    py::list hist, edges;
    for (py::ssize_t j = 0; j < a.shape(1); ++j) {
        py::tuple r = histogram(a[py::make_tuple(all, j)], py::arg("bins") = bins, py::arg("density") = density);
        hist.append(r[0]);
        edges.append(r[1]);
    }
    return {hist, edges};
}

}  // namespace zentra::py
