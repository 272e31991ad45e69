// Extended SPAD: per-column count histograms of the raw table and of a principal-component
// projection; a row scores the sum of the add-one smoothed log-probabilities of its values'
// bins (a log-likelihood: lower is more anomalous).  The bin lookups are the shared count
// lookup of zentra/anomaly/histogram_bins, without the GIL.
#include <string>
#include <vector>

#include "zentra/anomaly/histogram_bins.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/domain/column_histograms.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zh = zentra::anomaly::histogram;

namespace {

// Scores a row by two sets of histograms, one over the table's own columns and one over its
// projection, and adds the two sums. Fitting checks the table, fits the projection on it and
// passes both tables through the same histogram step; scoring repeats the check, applies the
// already fitted projection and runs one shared scoring routine twice. The projection object is
// therefore part of the fitted state and has to stay the one that produced the stored histograms.
// Changing a setting, of the bins or of the projection, calls for a new fit before scoring.
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kPCA{"sklearn.decomposition", "PCA"};

// PCA refuses more components than the smaller of rows and columns, so with this default the
// training table needs at least two of each. The fixed seed keeps repeated fits alike when the
// solver chosen by "auto" is a randomised one.
py::object default_pca() {
    return kPCA()(py::arg("n_components") = 2, py::arg("whiten") = false, py::arg("svd_solver") = "auto",
                  py::arg("tol") = 0.0, py::arg("iterated_power") = "auto", py::arg("random_state") = 42);
}

struct Params {
    py::object bins, pca_model;
    template <class D>
    static void declare(D &d) {
        d.param("bins", &Params::bins, "auto", "numpy histogram bins of every raw column and every projected component.");
        // Fitting changes the PCA in place, so one default object shared by several detectors
        // would let each fit overwrite the projection of the others.
        d.param("pca_model", &Params::pca_model, zp::fresh(default_pca, py::str("PCA(n_components=2, random_state=42)")),
                "The projection (fit_transform at fit, transform when scoring); a new PCA with two "
                "components per detector by default.");
    }
};

// Used by both fit and anomaly_score, so the projection and the raw histograms see tables
// converted and checked in the same way.
py::object prepare(py::object X) {
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    return kCheckArray()(X);
}

// (row count, counts per column, edges per column)
py::tuple train_x(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    // This function is also registered as a method, so X may arrive as a nested list that never
    // went through prepare; hence the conversion and the dimension check.
    py::array a = np.attr("asarray")(X);
    if (a.ndim() != 2) zp::raise(PyExc_ValueError, "ExtendedSPAD: the table must be two-dimensional");
    // The one bins setting serves both tables. Explicit edges are thus applied to the raw columns
    // and to the components alike, though their scales may differ.
    auto [hist, edges] = zp::column_histograms(a, zp::read<Params>(self).bins, false);
    return py::make_tuple(py::int_(a.shape(0)), hist, edges);
}

// Takes the histograms as arguments and ignores the detector, which lets one routine serve the raw
// and the projected table. With N = 100 and 10 bins, a value in a bin of count 9 adds ln(10 / 110)
// = -2.398, one in an empty bin ln(1 / 110) = -4.700.
py::array compute_scores(py::object, py::object X, py::object hist, py::object edges, py::object N) {
    zp::f64_array x = zp::as_f64(X);
    if (x.ndim() != 2) zp::raise(PyExc_ValueError, "ExtendedSPAD: the table must be two-dimensional");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    // Fewer histograms than columns would run the loop below past the end of a list; surplus ones
    // are not read.
    if (static_cast<py::ssize_t>(py::len(hist)) < p || static_cast<py::ssize_t>(py::len(edges)) < p)
        zp::raise(PyExc_ValueError, "ExtendedSPAD: the table has " + std::to_string(p) + " columns; the histograms "
                                    "cover " + std::to_string(py::len(hist)));
    // Owns the converted arrays until the function returns, because cols refers to their memory
    // without holding a reference.
    std::vector<zp::f64_array> keep;
    std::vector<zh::Bins> cols(static_cast<std::size_t>(p));
    for (py::ssize_t j = 0; j < p; ++j) {
        zp::f64_array c = zp::as_f64(hist[py::int_(j)]);
        zp::f64_array e = zp::as_f64(edges[py::int_(j)]);
        // Bin b lies between edges b and b + 1, so 10 counts need 11 edges.
        if (c.ndim() != 1 || e.ndim() != 1 || e.size() != c.size() + 1)
            zp::raise(PyExc_ValueError, "ExtendedSPAD: column " + std::to_string(j) +
                                            " needs one more bin edge than bin counts");
        cols[static_cast<std::size_t>(j)] = zh::Bins{e.data(), c.data(), static_cast<std::size_t>(c.size())};
        keep.push_back(std::move(c));
        keep.push_back(std::move(e));
    }
    // N may be any Python number; it is converted while the interpreter lock is still held.
    const double n_train = py::float_(N).cast<double>();
    zp::f64_array out = zp::new_f64({n});
    const zh::Table t{x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), p, 1};
    {
        ::zentra::py::WithoutGil nogil;
        zh::count_scores(t, cols, n_train, out.mutable_data());
    }
    return std::move(out);
}

py::object fit(py::object self, py::object X, py::object) {
    X = prepare(X);
    // The projection is fitted on the checked raw table, and pca_model itself keeps the result:
    // anomaly_score later calls transform on that same object.
    py::object X_tf = zp::read<Params>(self).pca_model.attr("fit_transform")(X);
    py::tuple raw = train_x(self, X);
    py::tuple tf = train_x(self, X_tf);
    // A table of 100 rows and 5 columns with the default projection gives 5 raw histograms and 2
    // projected ones, and both row counts are 100.
    self.attr("n_samples") = raw[0];
    self.attr("hist_") = raw[1];
    self.attr("bin_edges_") = raw[2];
    self.attr("n_samples_tf") = tf[0];
    self.attr("hist_tf_") = tf[1];
    self.attr("bin_edges_tf_") = tf[2];
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    // The constructor sets no histogram attributes here, and check_is_fitted looks for names
    // ending in an underscore, so an unfitted detector raises NotFittedError before X is touched.
    kCheckIsFitted()(self);
    X = prepare(X);
    py::object X_tf = zp::read<Params>(self).pca_model.attr("transform")(X);
    py::array raw = compute_scores(self, X, self.attr("hist_"), self.attr("bin_edges_"), self.attr("n_samples"));
    py::array tf =
        compute_scores(self, X_tf, self.attr("hist_tf_"), self.attr("bin_edges_tf_"), self.attr("n_samples_tf"));
    // Every column and every component weighs the same: 5 columns and 2 components make a sum of
    // seven logarithms per row.
    return zp::lib::numpy().attr("add")(raw, tf);
}

const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "Per row, the smoothed log-probabilities of its raw values plus those of its projection "
                        "(at most 0; lower is more anomalous)."};

// Replaces the method inherited from BaseEstimator. For example, set_params(bins=5,
// n_components=3) stores 5 on the detector and passes n_components=3 to the PCA; existing
// histograms stay as they are until the next fit.
py::object set_params(py::object self, py::kwargs kwarg) {
    if (kwarg.contains("bins")) {
        self.attr("bins") = kwarg["bins"];
        // PCA has no parameter of this name and would reject it, so it must be gone before the
        // rest is passed on. A nonzero return means a Python error is already set, which
        // error_already_set picks up.
        if (PyDict_DelItemString(kwarg.ptr(), "bins") != 0) throw py::error_already_set();
    }
    zp::read<Params>(self).pca_model.attr("set_params")(**kwarg);
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Extended SPAD detector.";
    zp::ClassBuilder c(m, "ExtendedSPAD", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Unsupervised row detector: count histograms of every raw column and of every component "
                       "of a principal-component projection; the score is a log-likelihood (at most 0, lower is "
                       "more anomalous), and decision_function returns it unchanged.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Fits the projection and the histograms (y is ignored).");
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The same values as anomaly_score.");
    c.def("set_params", "(self, **kwarg)", set_params,
          "Stores bins when given and hands every other keyword to the projection's set_params.");
    c.def("__train_x", "(self, X)", train_x, "(row count, bin counts per column, bin edges per column).");
    c.def("__compute_scores", "(self, X, hist, bin_edges, N)", compute_scores,
          "Row sums of ln((count + 1) / (N + bins)) over the columns of X.");
    c.finish();
}
