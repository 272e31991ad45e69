// Time-series model selection helpers: the sliding k-fold splitter.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Cuts time-ordered rows into consecutive blocks and yields neighbouring blocks as train and test
// indices. The splitter's state is its n_splits attribute, which the constructor and set_params
// store without a check. split and get_n_splits both read it through one helper that accepts
// integers, numpy's included, but refuses bool and values below 1, so a bad setting shows up on
// use. get_params and set_params give scikit-learn what it needs to clone the splitter.
std::int64_t splits_of(py::object self) {
    py::object k = self.attr("n_splits");
    if (!PyIndex_Check(k.ptr()) || PyBool_Check(k.ptr()))
        zp::raise(PyExc_TypeError, "n_splits must be an integer, got " + py::repr(k).cast<std::string>());
    const auto v = py::int_(k).cast<std::int64_t>();
    if (v < 1) zp::raise(PyExc_ValueError, "n_splits must be at least 1, got " + std::to_string(v));
    return v;
}

py::object split(py::object self, py::object X, py::object, py::object) {
    const std::int64_t k = splits_of(self);
    const auto n = static_cast<std::int64_t>(zp::length(X));
    // One more block than folds is needed, and a block may not be empty: 3 folds need at least 4
    // rows.
    if (n < k + 1)
        zp::raise(PyExc_ValueError, "Cannot have number of splits n_splits=" + std::to_string(k) +
                                        " with fewer than n_splits + 1 = " + std::to_string(k + 1) +
                                        " samples: n_samples=" + std::to_string(n) + ".");
    // n_splits + 1 consecutive blocks, the first n mod (n_splits + 1) of them one row larger
    std::vector<std::int64_t> start(static_cast<std::size_t>(k + 2));
    const std::int64_t size = n / (k + 1), extra = n % (k + 1);
    // For n = 10 and k = 3, size is 2 and extra is 2, so the boundaries are 0, 3, 6, 8, 10.
    for (std::int64_t b = 0; b <= k; ++b) start[b + 1] = start[b] + size + (b < extra ? 1 : 0);
    auto np = zp::lib::numpy();
    py::list folds;
    // With those boundaries the folds are rows 0-2 against 3-5, 3-5 against 6-7, and 6-7 against
    // 8-9.
    for (std::int64_t j = 0; j < k; ++j)
        folds.append(py::make_tuple(np.attr("arange")(start[j], start[j + 1]), np.attr("arange")(start[j + 1], start[j + 2])));
    return folds.attr("__iter__")();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Time-series model selection helpers.";
    // the train/test splitter of the joint optimizers, the very class
    m.attr("TimeSeriesTrainTestSplit") =
        zp::import_attr("zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split", "TimeSeriesTrainTestSplit");
    zp::ClassBuilder c(m, "TimeSeriesKFoldSlidingSplit",
                       {zp::import_attr("sklearn.model_selection", "BaseCrossValidator")},
                       "Sliding time-series folds: the rows are cut into n_splits + 1 consecutive blocks (the first "
                       "n mod (n_splits + 1) one row larger); fold k trains on block k and tests on block k + 1, so "
                       "every fold trains on the rows just before its test rows and folds do not share rows.");
    c.init("(self, n_splits=@0)", zp::Defaults().add(py::int_(3)));
    c.def("split", "(self, X, y=None, groups=None)", split,
          "Yields (train, test) index arrays in time order, one pair per fold.");
    c.def("get_n_splits", "(self, X=None, y=None, groups=None)",
          [](py::object self, py::object, py::object, py::object) { return py::int_(splits_of(self)); },
          "The number of folds, n_splits.");
    c.def("get_params", "(self, deep=True)",
          [](py::object self, py::object) {
              py::dict d;
              d["n_splits"] = self.attr("n_splits");
              return d;
          },
          "{'n_splits': n_splits}, so that the splitter clones.");
    c.def("set_params", "(self, **params)",
          [](py::object self, py::kwargs params) {
              // Names are checked one at a time as they are applied, and no keywords at all leaves
              // the splitter as it is.
              for (auto item : params) {
                  if (py::str(item.first).cast<std::string>() != "n_splits")
                      zp::raise(PyExc_ValueError, "Invalid parameter " + py::repr(item.first).cast<std::string>() +
                                                      " for TimeSeriesKFoldSlidingSplit.");
                  self.attr("n_splits") = item.second;
              }
              return self;
          },
          "Sets n_splits; returns self.");
    c.finish();
}
