// Two-sample Hotelling T^2 of a block of rows against the training rows: one value per block.
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kLinAlgError{"numpy.linalg", "LinAlgError"};

// A table of Python objects as float64 (None as NaN), so that the means and covariances are
// numpy's float arithmetic, as for a numeric table, not Python's on each object (a block of one
// row would divide by zero); a cell that is no number raises numpy's conversion error.  Numeric
// tables stay as they are.
py::object numeric(py::object values) {
    py::object np = zp::lib::numpy();
    py::object a = np.attr("asarray")(values);
    if (py::str(a.attr("dtype").attr("kind")).cast<std::string>() != "O") return values;
    return a.attr("astype")(np.attr("float64"));
}

py::object fit(py::object self, py::object X, py::object) {
    py::tuple shape = X.attr("shape");
    if (py::len(shape) != 2)
        zp::raise(PyExc_ValueError, "HotellingT2: X must be two-dimensional, got " + std::to_string(py::len(shape)) +
                                        " dimension(s)");
    self.attr("train_num_col") = shape[1];
    self.attr("train_num_rows") = shape[0];
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    X = numeric(X);
    py::object np = zp::lib::numpy();
    self.attr("train_mean") = np.attr("mean")(X, py::arg("axis") = 0);
    self.attr("train_cov") = np.attr("cov")(np.attr("transpose")(X));
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    py::tuple shape = X.attr("shape");
    if (py::len(shape) < 2 || py::object(self.attr("train_num_col")).not_equal(py::object(shape[1])))
        zp::raise(PyExc_Exception, "Column does not match");
    py::object np = zp::lib::numpy();
    py::object rows = numeric(zp::lib::pandas().attr("DataFrame")(X).attr("dropna")().attr("values"));
    const double n1 = py::float_(self.attr("train_num_rows")).cast<double>();
    const double n2 = static_cast<double>(py::len(rows));
    py::object d = py::object(self.attr("train_mean")) - np.attr("mean")(rows, py::arg("axis") = 0);
    py::object S2 = np.attr("cov")(np.attr("transpose")(rows));
    py::object V = (py::float_(n1 - 1.0) * py::object(self.attr("train_cov")) + py::float_(n2 - 1.0) * S2) /
                   py::float_(n1 + n2 - 1.0);
    py::object Vinv;
    try {
        Vinv = zp::lib::numpy_linalg().attr("inv")(V);
    } catch (py::error_already_set &e) {
        if (!e.matches(kLinAlgError().ptr())) throw;
        return py::none();
    }
    py::object q = np.attr("dot")(np.attr("dot")(d, Vinv), d);
    return py::float_(n1 * n2) * q / py::float_(n1 + n2);
}

py::object predict(py::object self, py::object X) {
    if (self.attr("train_cov").is_none() || self.attr("train_mean").is_none())
        zp::raise(PyExc_Exception, "You must call fit method");
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    return anomaly_score(self, X);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Two-sample Hotelling T2 detector.";
    zp::ClassBuilder c(m, "HotellingT2",
                       {zp::lib::sklearn_base().attr("BaseEstimator"), zp::lib::sklearn_base().attr("TransformerMixin")},
                       "Scores a whole block of rows by the two-sample Hotelling T2 statistic of its complete rows "
                       "against the training rows (pooled covariance divided by n1 + n2 - 1); one value per block, "
                       "None when the pooled covariance cannot be inverted (always for one column).");
    c.init("(self)", {}, [](zp::Args &a) {
        for (const char *name : {"train_num_col", "train_num_rows", "train_mean", "train_cov"})
            a.self().attr(name) = py::none();
    });
    c.def("fit", "(self, X, y=None)", fit, "Learns the column count, row count, means and covariance.");
    c.def("anomaly_score", "(self, X)", anomaly_score, "The T2 statistic of the block X (a float), or None.");
    c.def("predict", "(self, X)", predict, "The same statistic, after the fitted check.");
    c.def("decision_function", "(self, X)", anomaly_score, "The same as anomaly_score.");
    c.finish();
}
