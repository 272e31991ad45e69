/*
 * Turns Python values into engine series, and engine series back into Python observations and
 * collection wrappers. On the way in, float and boolean 1-D arrays and numeric 2-D arrays are
 * copied straight to doubles; other sequences are gathered as objects, whose common kind is
 * inferred in one pass and converted in a second. On the way out, a tick's value becomes a float,
 * a list or a general value, and the lazily imported client classes wrap it with the process
 * context. Time stamps and values must agree in number on every inbound path.
 */
#include "zentra/domain/morva/collections_py.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <string>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/observations.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/array.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"

namespace zentra::py::morva {

namespace eng = zentra::engine;

namespace {

const LazyAttr kObservation{"zentra_ts_libs.deps.morva.data_structures.observations.Observation", "Observation"};
const LazyAttr kCollection{"zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection",
                           "ObservationCollection"};
const LazyAttr kBoundSeries{"zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries",
                            "BoundTimeSeries"};

// Python's bool is a subclass of int, so it is excluded by name. A list such as [True, 2.0]
// therefore becomes a general series and True is not read as 1.
bool is_number(py::handle x) { return !PyBool_Check(x.ptr()) && is_real_number(x); }
// PyIndex_Check holds for types with __index__, such as int and numpy's integers, and not for
// float.
bool is_integer(py::handle x) { return is_number(x) && PyIndex_Check(x.ptr()); }
bool is_vector_like(py::handle x) {
    return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()) ||
           (py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 1);
}

void check_counts(std::size_t ticks, std::size_t values) {
    if (ticks != values)
        throw eng::EngineError("time stamps and values differ in length (" + std::to_string(ticks) + " != " +
                               std::to_string(values) + ")");
}

}  // namespace

eng::Series series_from_values(std::vector<std::int64_t> ticks, const std::vector<py::object> &values) {
    check_counts(ticks.size(), values.size());
    // Each kind starts as possible and values strike kinds out. [1, None, 2.5] leaves only
    // numbers, giving doubles with NaN in the middle. [1, 2] leaves numbers and integers, and
    // takes the general branch so the integers stay integers. [[1, 2], [3]] leaves none and also
    // ends up general.
    bool numbers = true, integers = true, vectors = true;
    std::size_t dim = 0;
    for (const py::object &x : values) {
        if (x.is_none()) {
            integers = false;
            vectors = false;
            continue;
        }
        if (is_number(x)) {
            integers = integers && is_integer(x);
            vectors = false;
            continue;
        }
        numbers = integers = false;
        // Once vectors is out the result can only be general, so the elements need no look.
        if (!vectors) continue;
        if (!is_vector_like(x)) {
            vectors = false;
            continue;
        }
        py::sequence seq = py::reinterpret_borrow<py::sequence>(x);
        const std::size_t n = static_cast<std::size_t>(py::len(x));
        // dim == 0 means that no vector has been seen yet. Refusing empty vectors keeps 0 free for
        // that meaning.
        if (n == 0 || (dim != 0 && n != dim)) {
            vectors = false;
            continue;
        }
        dim = n;
        for (py::handle e : seq)
            if (!e.is_none() && !is_number(e)) {
                vectors = false;
                break;
            }
    }
    // Without this return, no value would have struck out a kind, and an empty input would become
    // a general series.
    if (values.empty()) return eng::make_series(std::move(ticks), {});
    if (numbers && !integers) {
        std::vector<double> v(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) v[i] = values[i].is_none() ? eng::kNaN : to_real(values[i], "value");
        return eng::make_series(std::move(ticks), std::move(v));
    }
    // Vectors are stored row after row, element c of tick i at i * dim + c. [[1, 2], [3, None]]
    // becomes 1, 2, 3, NaN with dim 2.
    if (vectors && dim > 0) {
        std::vector<double> v;
        v.reserve(values.size() * dim);
        for (const py::object &x : values)
            for (py::handle e : x) v.push_back(e.is_none() ? eng::kNaN : to_real(e, "value"));
        eng::Series out = eng::make_series(std::move(ticks), std::move(v), dim);
        // [[1], [2]] has dim 1 just like plain numbers, so this flag records that the values came
        // as lists.
        out.lists = true;
        return out;
    }
    std::vector<eng::Value> items;
    items.reserve(values.size());
    for (const py::object &x : values) items.push_back(value_from_python(x));
    return eng::make_general_series(std::move(ticks), std::move(items));
}

eng::Series series_from_value_array(std::vector<std::int64_t> ticks, py::handle values) {
    if (py::isinstance<py::array>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        const char kind = a.dtype().kind();
        // 1-D integer arrays are left out on purpose of this branch: they go through
        // series_from_values, which keeps them integers. Boolean arrays become 0.0 and 1.0 here,
        // unlike a list of bools.
        if ((kind == 'f' || kind == 'b') && a.ndim() == 1) {
            auto f = array_from<double>(a);
            check_counts(ticks.size(), static_cast<std::size_t>(f.size()));
            return eng::make_series(std::move(ticks), std::vector<double>(f.data(), f.data() + f.size()));
        }
        if ((kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') && a.ndim() == 2 && a.shape(1) > 0) {
            auto f = array_from<double>(a);
            // f.size() counts all the elements, so the rows are counted from shape(0).
            check_counts(ticks.size(), static_cast<std::size_t>(a.shape(0)));
            eng::Series out = eng::make_series(std::move(ticks), std::vector<double>(f.data(), f.data() + f.size()),
                                               static_cast<std::size_t>(a.shape(1)));
            out.lists = true;
            return out;
        }
        if (a.ndim() == 0) zentra::py::raise(PyExc_ValueError, "the values must be a sequence, not a 0-dimensional array");
    }
    if (!is_sequence(values))
        zentra::py::raise(PyExc_TypeError, std::string("the values must be a sequence, not ") + Py_TYPE(values.ptr())->tp_name);
    std::vector<py::object> items;
    for (py::handle x : values) items.push_back(py::reinterpret_borrow<py::object>(x));
    return series_from_values(std::move(ticks), items);
}

py::object observation_class() { return kObservation(); }
py::object collection_class() { return kCollection(); }
py::object bound_series_class() { return kBoundSeries(); }

py::object observation_value(const eng::Series &s, std::size_t i) {
    if (s.general) return value_to_python(s.items[i]);
    if (!s.vector_values()) return py::float_(s.values[i]);
    py::list row(static_cast<py::ssize_t>(s.dim));
    for (std::size_t c = 0; c < s.dim; ++c) row[c] = py::float_(s.value(i, c));
    return row;
}

py::object observation_of(const eng::Series &s, std::size_t i) {
    return kObservation()(process_context(), py::int_(s.ticks[i]), observation_value(s, i));
}

py::object wrap_collection(eng::Series s) {
    // The series is moved into a shared_ptr, so the wrapper holds it without a copy of its values.
    return kBoundSeries()(process_context(), py::cast(std::make_shared<eng::Series>(std::move(s))));
}

const eng::Series &collection_series_of(py::handle wrapper) {
    // held is released on return, so the reference given back relies on the wrapper to keep its
    // collection alive. Use it only while the wrapper still holds the same _j_observations.
    py::object held = wrapper.attr("_j_observations");
    if (const eng::Series *s = collection_engine_series(held)) return *s;
    zentra::py::raise(PyExc_TypeError, std::string("_j_observations must be an engine collection, not ") +
                                           Py_TYPE(held.ptr())->tp_name);
}

}  // namespace zentra::py::morva
