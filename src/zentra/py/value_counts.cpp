/*
 * Counts equal values with a Python dict that maps each distinct value to its slot in two parallel
 * vectors, and ranks those slots by count. It also tells, from the interpreter's optimize flag,
 * whether assert statements run.
 */
#include "zentra/py/value_counts.hpp"
#include "zentra/py/made_once.hpp"

#include <algorithm>
#include <numeric>

namespace zentra::py {

std::vector<std::size_t> ValueCounts::by_count() const {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Counts {1, 3, 3} give the order 1, 2, 0: the stable sort keeps equal counts in slot order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    return order;
}

ValueCounts count_values(py::handle values) {
    ValueCounts out;
    py::dict position;
    for (py::handle v : values) {
        // A miss and a failed hash or comparison both return null; only the pending error checked
        // below tells them apart.
        PyObject *at = PyDict_GetItemWithError(position.ptr(), v.ptr());
        if (at) {
            ++out.counts[static_cast<std::size_t>(PyLong_AsSsize_t(at))];
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::int_ index(out.values.size());
        if (PyDict_SetItem(position.ptr(), v.ptr(), index.ptr()) < 0) throw py::error_already_set();
        out.values.push_back(py::reinterpret_borrow<py::object>(v));
        out.counts.push_back(1);
    }
    return out;
}

bool assertions_enabled() {
    static constinit MadeOnce<bool> enabled;
    return enabled.get([] { return zentra::py::import_module("sys").attr("flags").attr("optimize").cast<int>() == 0; });
}

}  // namespace zentra::py
