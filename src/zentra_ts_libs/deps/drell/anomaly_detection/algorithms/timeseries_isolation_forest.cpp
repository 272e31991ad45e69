// An isolation forest over the rows of a series table, fitted once on all training rows.  The
// forest builds its trees on one thread: its trees of at most 256 rows spend most of their build
// under the interpreter's lock, so joblib threads only queue for it and take longer together
// (a quarter to a half longer on 4 threads, at 20,000 to 200,000 rows, 10 to 100 columns and
// 200 to 1,000 trees) than one thread alone.  Its trees come from seeds drawn before any tree is
// built, so the forest is the one scikit-learn builds on any number of threads.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};

struct ForestParams {
    py::object random_state;
    std::int64_t n_extra_estimators = 100;
    std::string fit_mode = "offline";
    template <class D>
    static void declare(D &d) {
        d.param("random_state", &ForestParams::random_state, nullptr, "Seed of the forest, or None.");
        d.param("n_extra_estimators", &ForestParams::n_extra_estimators, 100, "Trees of the forest.");
        d.param("fit_mode", &ForestParams::fit_mode, "offline", "\"offline\": one fit on all training rows.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "An isolation forest over the rows of a series table.";
    zp::ClassBuilder c(m, "TSIsolationForest", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "An isolation forest of `n_extra_estimators` trees seeded with `random_state`, fitted once "
                       "on all training rows (`fit_mode` \"offline\") on one thread (its small trees build faster so "
                       "than on several); `decision_function` is higher for more normal rows.");
    c.init<ForestParams>();
    c.def("fit", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              const auto p = zp::read<ForestParams>(self);
              if (p.fit_mode != "offline")
                  zp::raise(PyExc_ValueError, "fit_mode must be \"offline\", got \"" + p.fit_mode + "\".");
              if (p.n_extra_estimators < 1)
                  zp::raise(PyExc_ValueError, "n_extra_estimators must be at least 1, got " +
                                                  std::to_string(p.n_extra_estimators) + ".");
              self.attr("forest_") = kIsolationForest()(py::arg("n_estimators") = p.n_extra_estimators,
                                                        py::arg("random_state") = p.random_state,
                                                        py::arg("n_jobs") = 1)
                                         .attr("fit")(X);
              self.attr("n_features_in_") = self.attr("forest_").attr("n_features_in_");
              return self;
          },
          "Fits the forest on all rows of `X`; returns the estimator.");
    c.def("decision_function", "(self, X)",
          [](py::object self, py::object X) {
              zp::import_attr("sklearn.utils.validation", "check_is_fitted")(self, "forest_");
              return self.attr("forest_").attr("decision_function")(X);
          },
          "One value per row, higher for more normal rows (negative for outliers).");
    c.finish();
}
