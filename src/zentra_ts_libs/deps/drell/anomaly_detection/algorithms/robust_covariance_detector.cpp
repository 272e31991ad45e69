// Minimum covariance determinant fitted on at most num_cols columns and num_rows rows drawn
// from numpy's process-wide generator (columns first, then rows); scoring restricts every
// table to the drawn columns.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Looks the class up for unbound calls: fit, mahalanobis and score hand self over explicitly, so
// MinCovDet's own code runs on this instance instead of the override of the same name calling
// itself.
py::object parent() { return zp::import_attr("sklearn.covariance", "MinCovDet"); }

struct Params {
    template <class D>
    static void declare(D &d) {
        d.keyword_only();
        d.param("store_precision", true, "Given to MinCovDet.");
        d.param("assume_centered", false, "Given to MinCovDet.");
        d.param("support_fraction", nullptr, "Given to MinCovDet.");
        d.param("random_state", nullptr,
                "Given to MinCovDet only: the column and row draws of fit use numpy's global generator.");
        d.param("num_rows", 10000, "Largest number of training rows used by fit.");
        d.param("num_cols", 50, "Largest number of training columns used by fit.");
    }
};

// Draws distinct positions from 0 to from - 1, in random order: draw(200, 50) gives 50 different
// positions below 200. Without replacement numpy raises if count exceeds from, so fit draws only
// when the table is larger than the limit.
py::object draw(py::ssize_t from, std::int64_t count) {
    py::object np = zp::lib::numpy();
    return zp::lib::numpy_random().attr("choice")(np.attr("arange")(from), count, py::arg("replace") = false);
}

// Positions of a data frame are read through iloc.
py::object by_position(py::object X) { return zp::lib::is_data_frame(X) ? py::object(X.attr("iloc")) : X; }

// Indexes with [:, selected_columns_], so fit must have stored the positions first. They are
// positions, not labels: a scored table needs its columns in the training order.
py::object restrict(py::object self, py::object X) {
    py::object cols = self.attr("selected_columns_");
    return by_position(X).attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols));
}

py::object fit(py::object self, py::object X, py::object y) {
    py::object np = zp::lib::numpy();
    py::tuple shape = X.attr("shape");
    // Checked before shape[1] is read and before anything is drawn.
    if (py::len(shape) != 2)
        zp::raise(PyExc_ValueError, "ExtendedMinCovDet: X must be two-dimensional, got " +
                                        std::to_string(py::len(shape)) + " dimension(s)");
    const auto n = shape[0].cast<py::ssize_t>(), p = shape[1].cast<py::ssize_t>();
    const auto num_cols = zp::read_param<std::int64_t>(self, "num_cols");
    const auto num_rows = zp::read_param<std::int64_t>(self, "num_rows");
    // Stored before restrict, which reads it back. With num_cols 50, a table of 51 columns is
    // drawn from, while one of 50 keeps its columns in order and takes nothing from the generator.
    self.attr("selected_columns_") = p > num_cols ? draw(p, num_cols) : np.attr("arange")(p);
    py::object W = restrict(self, X);
    if (n > num_rows) {
        py::object rows = draw(n, num_rows);
        // W is still a data frame when X was one, so the row positions go through iloc again.
        W = by_position(W).attr("__getitem__")(rows);
        if (!y.is_none())
            y = by_position(y).attr("__getitem__")(py::make_tuple(rows, py::slice(py::none(), py::none(), py::none())));
    }
    // The parent fits self on the reduced table, so the fitted location and covariance have one
    // entry per drawn column. That is why scoring must restrict its tables too.
    return parent().attr("fit")(self, W, y);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Minimum covariance determinant on sampled rows and columns.";
    zp::ClassBuilder c(m, "ExtendedMinCovDet", {zp::import_attr("sklearn.covariance", "MinCovDet")},
                       "MinCovDet fitted on at most num_cols columns and num_rows rows drawn at random (numpy's "
                       "global generator, columns first; seed numpy to repeat the draws: random_state only seeds "
                       "MinCovDet itself). `mahalanobis` and `score` read the drawn columns (selected_columns_) of "
                       "their table.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Draws the columns and rows and fits MinCovDet on them.");
    c.def("mahalanobis", "(self, X)",
          [](py::object self, py::object X) { return parent().attr("mahalanobis")(self, restrict(self, X)); },
          "Squared Mahalanobis distance of each row (on the selected columns).");
    c.def("score", "(self, X_test, y=None)",
          [](py::object self, py::object X, py::object y) {
              return parent().attr("score")(self, restrict(self, X), y);
          },
          "Gaussian log-likelihood of the table (on the selected columns).");
    c.finish();
}
