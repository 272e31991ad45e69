// A cross-validation splitter for series in time order: one split whose test part is
// the tail of the series.
#include "zentra/py/iterator.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::ssize_t integer_setting(py::handle v, const char *name) { return static_cast<py::ssize_t>(zp::as_integer(v, name)); }

py::tuple tail_split(py::object self, py::object X, py::object y, py::object groups, py::object logger) {
    py::tuple indexed = zp::import_attr("sklearn.utils", "indexable")(X, y, groups);
    X = indexed[0];
    py::ssize_t n_samples = zp::import_attr("sklearn.utils.validation", "_num_samples")(X).cast<py::ssize_t>();
    py::object test_size_obj = self.attr("n_test_size");
    py::ssize_t test_size = integer_setting(test_size_obj, "n_test_size");
    py::ssize_t overlap = integer_setting(self.attr("overlap_len"), "overlap_len");
    if (test_size < 0) throw py::value_error("n_test_size must not be negative, got " + std::to_string(test_size));
    if (overlap < 0) throw py::value_error("overlap_len must not be negative, got " + std::to_string(overlap));
    if (test_size > n_samples)
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0018E", py::make_tuple(test_size_obj, n_samples));
    if (n_samples - test_size < test_size) logger.attr("warning")(zp::catalogue_text("VERERIVEZIRU0001W"));
    py::object indices = py::module_::import("numpy").attr("arange")(n_samples);
    const py::ssize_t test_start = n_samples - test_size;
    // the overlap reaches back at most to the first row
    const py::ssize_t overlap_start = std::max<py::ssize_t>(0, test_start - overlap);
    return py::make_tuple(indices[py::slice(0, test_start, 1)], indices[py::slice(overlap_start, n_samples, 1)]);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A cross-validation splitter for series in time order: the test part is the tail of the series.";
    py::module_::import("zentra_ts_libs.utils.messages.messages");
    py::object logger = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    py::object base = zp::import_attr("sklearn.model_selection._split", "_BaseKFold");
    py::module_ mod = m;

    zp::ClassBuilder c(m, "TimeSeriesTrainTestSplit", {base},
                       "One split of a series in time order: the training part is every row before the last "
                       "`n_test_size` rows; the test part is those rows extended backwards by `overlap_len` "
                       "rows (at most back to the first row), which stay in the training part too. "
                       "`get_n_splits` reports `n_splits`.");
    c.def("__init__", "(self, n_test_size=10, n_splits=1, overlap_len=0)", [](zp::Args &a) {
        py::object self = a.self();
        self.attr("n_splits") = a["n_splits"];
        self.attr("n_test_size") = a["n_test_size"];
        self.attr("overlap_len") = a["overlap_len"];
    });
    c.def(
        "split", "(self, X, y=None, groups=None)",
        [mod, logger](py::object self, py::object X, py::object y, py::object groups) {
            return zp::lazy_iterator(mod, "split", [self, X, y, groups, logger, done = false]() mutable -> py::object {
                if (done) return py::object();
                done = true;
                return tail_split(self, X, y, groups, logger);
            });
        },
        "A lazy sequence of one (training indices, test indices) pair; the checks run when the pair is "
        "requested. A test size above the number of rows raises ValueError; a training part shorter than "
        "the test tail logs a warning; negative sizes raise ValueError.");
    c.finish();
}
