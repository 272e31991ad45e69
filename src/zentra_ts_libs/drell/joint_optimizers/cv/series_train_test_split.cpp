// A cross-validation splitter for series in time order: one split whose test part is
// the tail of the series.
#include <algorithm>

#include "zentra/py/iterator.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Yields one pair of index arrays that cuts a time-ordered series into a leading training part and
// a trailing test part. The class built at module load keeps the settings as attributes. Its split
// method returns a lazy iterator, and tail_split does the work when the first pair is requested:
// it counts the rows, reads and checks the settings, then slices one range of row numbers. The
// settings are therefore read at that request, not when split is called.
const zp::LazyAttr kIndexable{"sklearn.utils", "indexable"};
const zp::LazyAttr kNumSamples{"sklearn.utils.validation", "_num_samples"};

struct SplitParams {
    std::int64_t n_test_size = 10;
    // tail_split does not read this value, so n_splits=5 still yields a single pair.
    std::int64_t n_splits = 1;
    std::int64_t overlap_len = 0;

    template <class D>
    static void declare(D &d) {
        d.param("n_test_size", &SplitParams::n_test_size, 10, "Rows of the test tail.");
        d.param("n_splits", &SplitParams::n_splits, 1, "What `get_n_splits` reports.");
        d.param("overlap_len", &SplitParams::overlap_len, 0,
                "Rows before the tail that the test part also covers (they stay in the training part).");
    }
};

py::tuple tail_split(py::object self, py::object X, py::object y, py::object groups, py::object logger) {
    // scikit-learn's indexable also raises when X, y and groups differ in length; None entries are
    // skipped.
    py::tuple indexed = kIndexable()(X, y, groups);
    const py::ssize_t n_samples = kNumSamples()(indexed[0]).cast<py::ssize_t>();
    const auto p = zp::read<SplitParams>(self);
    if (p.n_test_size < 0)
        zp::raise(PyExc_ValueError, "n_test_size must not be negative, got " + std::to_string(p.n_test_size));
    if (p.overlap_len < 0)
        zp::raise(PyExc_ValueError, "overlap_len must not be negative, got " + std::to_string(p.overlap_len));
    // Without this check test_start would turn negative and the slice would count from the end: 5
    // rows with a tail of 8 give -3, and rows 0 and 1 would pass as training. A tail equal to the
    // row count passes and leaves the training part empty.
    if (p.n_test_size > n_samples)
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0018E",
                               py::make_tuple(self.attr("n_test_size"), n_samples));
    // Equal halves stay silent; 100 rows with a tail of 60 leave 40 for training and log the
    // warning.
    if (n_samples - p.n_test_size < p.n_test_size) logger.attr("warning")(zp::catalogue_text("VERERIVEZIRU0001W"));
    py::object indices = zp::lib::numpy().attr("arange")(n_samples);
    const py::ssize_t test_start = n_samples - p.n_test_size;
    // the overlap reaches back at most to the first row
    const py::ssize_t overlap_start = std::max<py::ssize_t>(0, test_start - p.overlap_len);
    // With 100 rows, a tail of 10 and an overlap of 5, training is 0 to 89 and test is 85 to 99.
    return py::make_tuple(indices[py::slice(0, test_start, 1)], indices[py::slice(overlap_start, n_samples, 1)]);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A cross-validation splitter for series in time order: the test part is the tail of the series.";
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    py::module_ mod = m;

    zp::ClassBuilder c(m, "TimeSeriesTrainTestSplit", {zp::import_attr("sklearn.model_selection._split", "_BaseKFold")},
                       "One split of a series in time order: the training part is every row before the last "
                       "`n_test_size` rows; the test part is those rows extended backwards by `overlap_len` "
                       "rows (at most back to the first row), which stay in the training part too. "
                       "`get_n_splits` reports `n_splits`.");
    c.init<SplitParams>();
    c.def(
        "split", "(self, X, y=None, groups=None)",
        [mod, logger](py::object self, py::object X, py::object y, py::object groups) {
            return zp::lazy_iterator(mod, "split", [self, X, y, groups, logger, done = false]() mutable -> py::object {
                if (done) return py::object();
                // Set before the work, so a request that raises is not repeated: the next one ends
                // the sequence.
                done = true;
                return tail_split(self, X, y, groups, logger);
            });
        },
        "A lazy sequence of one (training indices, test indices) pair; the checks run when the pair is "
        "requested. A test size above the number of rows raises ValueError; a training part shorter than "
        "the test tail logs a warning; negative sizes raise ValueError.");
    c.finish();
}
