// SPAD: one count histogram per feature (numpy's histogram at fit); a row scores the sum over
// its features of ln((count + 1) / (n_samples + bins)) of the training bin its value falls in (a
// log-probability: higher is more normal).  The bin lookups are the shared count lookup of
// zentra/anomaly/histogram_bins (the one ExtendedSPAD uses), without the GIL.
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

// Fitting turns a checked table into three attributes (row count, counts, edges), and scoring
// works from those alone, reading nothing else of the training data. The constructor hook seeds
// the two lists empty, which is how scoring recognises a detector that has not been fitted.
// Scoring first gathers what it needs from Python into plain pointers, then releases the
// interpreter lock and lets the shared kernel fill one value per row. Both public score methods go
// through the same function.
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};

struct Params {
    py::object bins;
    template <class D>
    static void declare(D &d) {
        d.param("bins", &Params::bins, "auto",
                "numpy histogram bins of every feature: an estimator name, a number of equal-width bins, or the "
                "edges used for every feature.");
    }
};

// Empty lists, not missing attributes, mark the unfitted state: anomaly_score tests their length
// and raises its own error.
void init_hook(zp::Args &a) {
    py::object self = a.self();
    self.attr("hist_") = py::list();
    self.attr("bin_edges_") = py::list();
}

// Column labels are lost here, so at scoring a column is matched to its histogram by position, not
// by name.
py::object values_of(py::object X) {
    if (zp::lib::is_data_frame(X)) return X.attr("to_numpy")();
    return X;
}

std::string num(std::size_t v) { return std::to_string(v); }

py::object fit(py::object self, py::object X, py::object) {
    // check_array rejects tables that are not two-dimensional, have no rows or hold NaN or
    // infinity, so shape(0) below is a row count.
    X = kCheckArray()(values_of(X));
    py::object np = zp::lib::numpy();
    py::array a = X;
    self.attr("n_samples") = py::int_(a.shape(0));
    // bins takes effect here and not when scoring, which uses the length of each stored histogram;
    // a changed setting needs a new fit.
    auto [hist, edges] = zp::column_histograms(a, zp::read<Params>(self).bins, false);
    self.attr("hist_") = hist;
    self.attr("bin_edges_") = edges;
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    X = values_of(X);
    py::object hist = self.attr("hist_"), edges = self.attr("bin_edges_");
    if (py::len(hist) == 0) zp::raise(PyExc_RuntimeError, "You must have trained model!");
    zp::f64_array x = zp::as_f64(kCheckArray()(X));
    const std::size_t n = static_cast<std::size_t>(x.shape(0)), p = static_cast<std::size_t>(x.shape(1));
    // a table of another width would be scored against the wrong features' histograms
    if (p != py::len(hist) || p != py::len(edges))
        zp::raise(PyExc_ValueError, "X has " + num(p) + " features, but SPAD was trained on " + num(py::len(hist)) +
                                        " features");
    // Bins holds bare pointers, and as_f64 may return a fresh array, so these handles must outlive
    // the kernel call. Moving a handle leaves its buffer in place, so the pointers taken before
    // the move stay valid.
    std::vector<zp::f64_array> keep;
    std::vector<zh::Bins> cols(p);
    for (std::size_t j = 0; j < p; ++j) {
        zp::f64_array c = zp::as_f64(hist[py::int_(j)]);
        zp::f64_array e = zp::as_f64(edges[py::int_(j)]);
        // Four bins have five edges; any other pairing would make the lookup read past one of the
        // arrays.
        if (c.ndim() != 1 || e.ndim() != 1 || e.size() != c.size() + 1)
            zp::raise(PyExc_ValueError, "SPAD: feature " + num(j) + " needs one more bin edge than bin counts");
        // One edge and no counts pass the check above (1 == 0 + 1), so the empty histogram needs
        // its own test.
        if (c.size() == 0) zp::raise(PyExc_ValueError, "SPAD: feature " + num(j) + " has no bin (bins gives one edge)");
        cols[j] = zh::Bins{e.data(), c.data(), static_cast<std::size_t>(c.size())};
        keep.push_back(std::move(c));
        keep.push_back(std::move(e));
    }
    const double n_train = py::float_(self.attr("n_samples")).cast<double>();
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n)});
    // Value (i, j) lies at i * p + j: with p = 3, row 2, column 1 is element 7.
    const zh::Table t{x.data(), n, p, static_cast<std::ptrdiff_t>(p), 1};
    {
        ::zentra::py::WithoutGil nogil;
        // With 8 training rows and 4 bins, a count of 3 adds ln(4 / 12) = -1.099 and an empty bin
        // ln(1 / 12) = -2.485; the added one keeps the logarithm finite. No Python object may be
        // created or released in this scope.
        zh::count_scores(t, cols, n_train, out.mutable_data());
    }
    return out;
}
const zp::Method kScore{"anomaly_score", "(self, X)", anomaly_score,
                        "Per row, the sum over its features of ln((count + 1) / (n_samples + bins)) of the training "
                        "bin holding its value (at most 0; lower is more anomalous)."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "SPAD detector.";
    zp::ClassBuilder c(m, "SPAD", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Unsupervised row detector: one count histogram per feature; the score is the row's "
                       "add-one smoothed log-probability (at most 0, lower is more anomalous), and "
                       "decision_function returns it unchanged.");
    c.init<Params>(init_hook);
    c.def("fit", "(self, X, y=None)", fit, "Learns n_samples and one histogram per feature (y is ignored).");
    c.def(kScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kScore(self, X); },
          "The same values as anomaly_score.");
    c.finish();
}
