/*
 * Small helpers over Python objects for text tests, slices, array shapes and scoring settings,
 * along with the step that turns scores into labels and the dispatch of a prediction call to one
 * of several supplied handlers.
 */
#include "zentra/domain/anomaly_family.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py::family {

// An object that is not a Python string is not converted with str(); it yields the fallback, so
// contains_text needs no type check by its caller.
std::string text_or_empty(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::str(v).cast<std::string>() : ""; }

bool contains_text(py::handle v, const char *part) { return text_or_empty(v).find(part) != std::string::npos; }

py::object rows_from(py::ssize_t start) {
    py::int_ s(start);
    return py::reinterpret_steal<py::object>(PySlice_New(s.ptr(), Py_None, Py_None));
}

py::object rows_to(py::ssize_t stop) {
    py::int_ s(stop);
    return py::reinterpret_steal<py::object>(PySlice_New(Py_None, s.ptr(), Py_None));
}

int ndim_of(py::handle a) { return a.attr("ndim").cast<int>(); }

double number(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

bool more_than_one_dim(py::handle v) { return has_attr(v, "ndim") && v.attr("ndim").cast<int>() > 1; }

py::object deep_copy(py::handle v) { return zentra::py::import_module("copy").attr("deepcopy")(v); }

py::object flat(py::object a) { return a.attr("reshape")(-1); }

py::object final_step(py::object self) {
    py::list steps(self.attr("steps"));
    return steps[steps.size() - 1][py::int_(1)];
}

// The mask is taken before the first write, since the labels overwrite the scores in the same
// array. With a threshold of 0.5, scores 0.2, 0.5 and 0.9 become 1, 1 and -1; a NaN score compares
// false and becomes 1.
py::object label_in_place(py::object s, py::object threshold) {
    py::object above = np().attr("greater")(s, threshold);
    s[above] = py::int_(-1);
    s[np().attr("logical_not")(above)] = py::int_(1);
    return s;
}

py::object set_scoring(py::object self, py::object scoring_method, py::object scoring_threshold) {
    self.attr("scoring_method") = scoring_method;
    self.attr("scoring_threshold") = scoring_threshold;
    return py::none();
}

py::object route_prediction(const PredictionRoutes &routes, py::object self, py::object X,
                            py::object prediction_type) {
    // Tested first, so when a label route is set, a matching scoring method takes it whatever the
    // prediction type is, even one that would raise below.
    if (routes.label && contains_text(self.attr("scoring_method"), "_label"))
        return (*routes.label)(self, X, prediction_type);
    if (text_is(prediction_type, "recent")) return routes.recent(self, X, prediction_type);
    if (text_is(prediction_type, "sliding")) return routes.sliding(self, X, prediction_type);
    if (text_is(prediction_type, "batch") || text_is(prediction_type, "training"))
        return routes.batch(self, X, prediction_type);
    raise(PyExc_Exception, "Unsupported prediction type");
}

}  // namespace zentra::py::family
