// numpy's histogram of every column of a two-dimensional array, with one `bins` setting for
// all columns: the histogram detectors (SPAD, ExtendedSPAD) learn their counts this way.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace zentra::py {

namespace py = pybind11;

// (counts per column, edges per column) of np.histogram(a[:, j], bins=bins, density=density).
std::pair<py::list, py::list> column_histograms(const py::array &a, py::handle bins, bool density);

}  // namespace zentra::py
