// Histogram-based outlier score: one numpy density histogram per training column; a row scores
// the sum over its columns of -ln(the training fraction of its value's bin).  The bin lookups
// are the shared density lookup of zentra/anomaly/histogram_bins, without the GIL.
#include <string>
#include <vector>

#include "zentra/anomaly/histogram_bins.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zh = zentra::anomaly::histogram;

namespace {

const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct Params {
    py::object bins;
    template <class D>
    static void declare(D &d) {
        d.param("bins", &Params::bins, "auto",
                "numpy histogram bins of every column: a count, a bin-width rule name or ascending edges.");
        d.param("contamination", 0.1, "Stored for the parameter protocol; no effect.");
        d.param("novelty", false, "Stored for the parameter protocol; no effect.");
    }
};

// The table as an array (a data frame through its values); two dimensions required.
py::array table(py::object X, const char *fn) {
    py::array a = zp::lib::numpy().attr("asarray")(X);
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string("HBOS.") + fn + "(): X must be two-dimensional (rows x columns), got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

py::object fit_impl(py::object self, py::object X) {
    // scikit-learn's checks first: an empty, complex or non-finite table is refused before
    // anything is set
    zp::check_table(X, self, {.numeric = true});
    py::object np = zp::lib::numpy();
    py::array a = table(X, "fit");
    const py::ssize_t p = a.shape(1);
    self.attr("data_max_") = np.attr("max")(a, py::arg("axis") = 0);
    self.attr("data_min_") = np.attr("min")(a, py::arg("axis") = 0);
    py::list hist, edges;
    for (py::ssize_t j = 0; j < p; ++j) {
        hist.append(np.attr("empty")(0));
        edges.append(np.attr("empty")(0));
    }
    self.attr("hist_") = hist;
    self.attr("bin_edges_") = edges;
    py::object bins = zp::read<Params>(self).bins;
    const py::object all = zentra::py::import_module("builtins").attr("slice")(py::none());
    for (py::ssize_t j = 0; j < p; ++j) {
        py::tuple r = np.attr("histogram")(a[py::make_tuple(all, j)], py::arg("bins") = bins,
                                           py::arg("density") = true);
        hist[static_cast<std::size_t>(j)] = r[0];
        edges[static_cast<std::size_t>(j)] = r[1];
    }
    return self;
}

const zp::Method kFit{"_fit", "(self, X)", fit_impl, "Learns one density histogram per column; returns the detector."};

py::array anomaly_score(py::object self, py::object X) {
    py::array raw = table(X, "anomaly_score");
    const py::ssize_t n = raw.shape(0), p = raw.shape(1);
    zp::f64_array out = zp::new_f64({n});
    if (p == 0) {
        std::fill(out.mutable_data(), out.mutable_data() + n, 0.0);
        return std::move(out);
    }
    py::list hist = self.attr("hist_");
    py::list edges = self.attr("bin_edges_");
    if (static_cast<py::ssize_t>(py::len(hist)) != p || static_cast<py::ssize_t>(py::len(edges)) != p)
        zp::raise(PyExc_ValueError, "HBOS was fitted on " + std::to_string(py::len(hist)) +
                                        " columns; X has " + std::to_string(p));
    zp::f64_array lo = zp::as_f64(self.attr("data_min_")), hi = zp::as_f64(self.attr("data_max_"));
    std::vector<zp::f64_array> keep;
    std::vector<zh::Bins> cols(static_cast<std::size_t>(p));
    for (py::ssize_t j = 0; j < p; ++j) {
        zp::f64_array e = zp::as_f64(edges[static_cast<std::size_t>(j)]);
        zp::f64_array h = zp::as_f64(hist[static_cast<std::size_t>(j)]);
        if (h.ndim() != 1 || e.ndim() != 1 || h.size() < 1 || e.size() != h.size() + 1)
            zp::raise(PyExc_ValueError, "HBOS: the histogram of column " + std::to_string(j) +
                                            " is incomplete (its fit failed); fit the detector again");
        auto &b = cols[static_cast<std::size_t>(j)];
        b.edges = e.data();
        b.values = h.data();
        b.k = static_cast<std::size_t>(h.size());
        b.data_min = lo.data()[j];
        b.data_max = hi.data()[j];
        keep.push_back(std::move(e));
        keep.push_back(std::move(h));
    }
    zp::f64_array x = zp::as_f64(raw);
    const zh::Table t{x.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), p, 1};
    {
        ::zentra::py::WithoutGil nogil;
        zh::density_scores(t, cols, out.mutable_data());
    }
    return std::move(out);
}

const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "Per row, the sum over the columns of -ln(training fraction of the value's bin); values "
                        "outside the training range, NaN and empty bins add 0."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Histogram-based outlier score.";
    zp::ClassBuilder c(m, "HBOS", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Unsupervised row detector: one numpy histogram per training column; higher scores are more "
                       "anomalous.  No threshold and no labels: decision_function is the score.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object X, py::object) { return kFit(self, X); },
          "Learns the histograms (y is ignored); returns the detector.");
    c.def(kFit);
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The anomaly score itself.");
    c.def("_check_is_fitted", "(self)",
          [](py::object self) {
              kCheckIsFitted()(self, py::make_tuple("bin_edges_", "hist_"));
              return py::none();
          },
          "Raises scikit-learn's NotFittedError unless bin_edges_ and hist_ are set.");
    c.finish();
}
