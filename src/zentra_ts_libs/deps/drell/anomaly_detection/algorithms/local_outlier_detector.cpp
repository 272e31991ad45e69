// The local-outlier detector: novelty-mode local outlier factors against the training
// rows, labelled by a two-sided standard-score rule against the training rows' scores.
// The model's own neighbour searches run on the package's thread cap.  The scores of plain
// float64 rows (and the training rows' scores right after the fit) may come from the novelty
// kernel (zentra/anomaly/novelty_factor.hpp), a brute-force search with the same values as the
// model's decision function: it takes the rows when it scores them faster than the model's tree
// (in few dimensions, or on many training rows, the tree is the faster).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zentra/anomaly/detector_kernels.hpp"
#include "zentra/anomaly/novelty_factor.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/window/kernels.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kLocalOutlierFactor{"sklearn.neighbors", "LocalOutlierFactor"};


bool present(py::object self) {
    auto model = zp::try_getattr(self, "model");
    return model && zp::py_truth(*model);
}

// ---------------------------------------------------------------- the model's threads and scores

bool library_model(py::handle model) {
    return reinterpret_cast<PyObject *>(Py_TYPE(model.ptr())) == kLocalOutlierFactor().ptr();
}

// For the length of a call, the library's model with n_jobs at its default (None) searches its
// neighbours on as many threads as the package's thread cap allows (one inside pool work);
// n_jobs is put back afterwards, so the model's settings stay the library's defaults.
class CappedJobs {
public:
    explicit CappedJobs(py::handle model) {
        if (!library_model(model)) return;
        const auto jobs = zp::try_getattr(model, "n_jobs");
        if (!jobs || !jobs->is_none()) return;
        scope_.emplace(model, "n_jobs", py::int_(zentra::parallel::library_call_threads()));
    }

private:
    std::optional<zp::AttrScope> scope_;  // n_jobs None again when the call ends
};

py::object decision_scores(py::handle model, py::handle X) {
    CappedJobs jobs(model);
    return py::float_(-1.0) * model.attr("decision_function")(X);
}

// `a` is exactly a numpy array of float64 values in native order with `ndim` dimensions.
std::optional<py::array> f64_of(py::handle a, int ndim) {
    if (!a || Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject *>(zp::np().attr("ndarray").ptr())) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(a);
    const py::dtype dt = arr.dtype();
    if (arr.ndim() != ndim || dt.num() != py::detail::npy_api::NPY_DOUBLE_ ||
        (dt.byteorder() != '=' && dt.byteorder() != '|'))
        return std::nullopt;
    return arr;
}

// What the novelty kernel (zentra/anomaly/novelty_factor.hpp) needs of a fitted model, and the
// rows to score: when the model is the library's novelty-mode estimator on float64 rows whose
// neighbours its tree finds by Euclidean distance, fitted without feature names, and (unless
// training: the rows it was just fitted on) X is a plain float64 table the model takes without
// a warning.  The kernel's scores are then the model's own, bit for bit.
struct KernelInputs {
    zp::f64_array rows, density, k_distance, queries;
    std::size_t m = 0, d = 0;
    za::NoveltyModel model{};
    std::optional<za::NoveltyScorer> scorer;  // made when the kernel first scores

    void score(std::size_t first, std::size_t count, double *out, std::uint8_t *settled) {
        py::gil_scoped_release nogil;
        if (!scorer) scorer.emplace(model);
        scorer->score(queries.data() + first * d, count, d, out + first, settled + first,
                      zentra::parallel::num_threads());
    }
};

std::unique_ptr<KernelInputs> kernel_inputs(py::handle model, py::handle X, bool training) {
    if (!library_model(model) || !zp::py_truth(model.attr("novelty"))) return nullptr;
    const auto fit_X = f64_of(zp::try_getattr(model, "_fit_X").value_or(py::object()), 2);
    const auto lrd = f64_of(zp::try_getattr(model, "_lrd").value_or(py::object()), 1);
    const auto dist = f64_of(zp::try_getattr(model, "_distances_fit_X_").value_or(py::object()), 2);
    const auto k_obj = zp::try_getattr(model, "n_neighbors_");
    const auto offset = zp::try_getattr(model, "offset_");
    const auto method = zp::try_getattr(model, "_fit_method");
    const auto metric = zp::try_getattr(model, "effective_metric_");
    if (!fit_X || !lrd || !dist || !k_obj || !offset || !method || !metric) return nullptr;
    if (!(zp::text_is(*method, "kd_tree") || zp::text_is(*method, "ball_tree")) || !zp::text_is(*metric, "euclidean"))
        return nullptr;
    if (!PyIndex_Check(k_obj->ptr()) || PyBool_Check(k_obj->ptr())) return nullptr;
    const py::ssize_t n = fit_X->shape(0), d = fit_X->shape(1);
    const py::ssize_t k = py::reinterpret_steal<py::object>(PyNumber_Index(k_obj->ptr())).cast<py::ssize_t>();
    if (n < 1 || d < 1 || k < 1 || k > n || lrd->shape(0) != n || dist->shape(0) != n || dist->shape(1) != k)
        return nullptr;
    // a model fitted with feature names checks (and warns about) the names of what it scores
    if (zp::try_getattr(model, "feature_names_in_")) return nullptr;
    py::object queries = *fit_X;
    if (!training) {
        const auto q = f64_of(X, 2);
        if (!q || q->shape(0) < 1 || q->shape(1) != d) return nullptr;
        queries = *q;
    }
    auto in = std::make_unique<KernelInputs>();
    in->queries = zp::as_f64(queries);
    if (!training && !zentra::window::all_finite(in->queries.data(), static_cast<std::size_t>(in->queries.size())))
        return nullptr;  // the model's own refusal
    in->rows = zp::as_f64(*fit_X);
    in->density = zp::as_f64(*lrd);
    in->k_distance = zp::as_f64((*dist)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k - 1))]);
    in->m = static_cast<std::size_t>(in->queries.shape(0));
    in->d = static_cast<std::size_t>(d);
    in->model = za::NoveltyModel{in->rows.data(),       static_cast<std::size_t>(n), in->d, in->d,
                                 static_cast<std::size_t>(k), in->k_distance.data(), in->density.data(),
                                 zp::as_real(*offset, "offset_")};
    return in;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rows the kernel and the tree score first, in two timed runs each (the faster run counts: a run
// the machine held up says nothing about the other): enough rows for the call overhead of the
// model's scoring to weigh little on its cost per row (the tree's runs take at most a quarter of
// the rows left; below 64 rows an estimate of the kernel's cost decides).  The tree's cost per
// row leaves out the cost of a call, timed on one-row calls.
constexpr std::size_t kKernelProbe = 32, kTreeProbe = 96;

// The scores of the rows of `in`, each row by whichever of the kernel and the model's tree
// scores rows faster here (both give the same values): the kernel's cost per row from its first
// rows, the tree's from `tree_per_row` (seconds; NaN: timed on the next rows).  The rows whose
// neighbours tie are scored by the model itself.
py::object faster_scores(py::handle model, KernelInputs &in, double tree_per_row) {
    const std::size_t m = in.m;
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(m)});
    double *o = out.mutable_data();
    std::vector<std::uint8_t> settled(m, 1);
    auto by_kernel = [&](std::size_t first, std::size_t count) { in.score(first, count, o, settled.data()); };
    auto by_tree = [&](std::size_t first, std::size_t count) {
        py::slice part(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(first + count), 1);
        out[part] = decision_scores(model, in.queries[part]);
    };
    std::size_t done = 0;
    // seconds of the faster of two runs of `rows` rows each
    auto timed = [&](auto &&by, std::size_t rows) {
        double best = std::numeric_limits<double>::infinity();
        for (int run = 0; run < 2; ++run, done += rows) {
            const auto t0 = std::chrono::steady_clock::now();
            by(done, rows);
            best = std::min(best, seconds_since(t0));
        }
        return best;
    };
    // a search of every training row: about n (0.2 + 0.12 d) ns a row on one thread
    const double brute_per_row = static_cast<double>(in.model.n) * (0.2 + 0.12 * static_cast<double>(in.d)) * 1e-9 /
                                 static_cast<double>(std::max(1u, zentra::parallel::num_threads()));
    if (m < 2 * kKernelProbe) {
        // too few rows to time both: the kernel where its search is short, else the tree
        if (brute_per_row <= 1e-5) by_kernel(0, m);
        else by_tree(0, m);
        done = m;
    } else {
        const std::size_t tree_rows = std::min(kTreeProbe, (m - 2 * kKernelProbe) / 4);
        double doubt = 0.0;  // how far off the tree's timed cost per row may be
        if (std::isnan(tree_per_row) && tree_rows >= 8) {
            // the cost of a call of the model's scoring, less that of a one-row call: its cost per
            // row, uncertain by about twice a call's cost spread over the rows
            const double call = timed(by_tree, 1);
            tree_per_row = std::max(0.0, timed(by_tree, tree_rows) - call) / static_cast<double>(tree_rows - 1);
            doubt = 2.0 * call / static_cast<double>(tree_rows - 1);
        }
        // the kernel is not even tried where its search would take several times the tree's cost
        const bool hopeless = brute_per_row > 4.0 * tree_per_row;
        const double kernel_per_row = hopeless ? std::numeric_limits<double>::infinity()
                                               : timed(by_kernel, kKernelProbe) / static_cast<double>(kKernelProbe);
        if (done < m) {
            if (std::isnan(tree_per_row) || kernel_per_row + doubt < tree_per_row) by_kernel(done, m - done);
            else by_tree(done, m - done);
        }
    }
    py::list left;
    for (std::size_t i = 0; i < m; ++i)
        if (!settled[i]) left.append(i);
    if (py::len(left) > 0) out[left] = decision_scores(model, in.queries[left]);
    return out;
}

py::object anomaly_score(py::object self, py::object X) {
    if (!present(self)) zp::raise(PyExc_RuntimeError, "You must have classifier.");
    // the input checks are the model's: what it refuses (a NaN or infinite cell among them, which
    // the kernel leaves to it) reaches the caller in its own words
    py::object model = self.attr("model");
    if (auto in = kernel_inputs(model, X, false)) return faster_scores(model, *in, std::nan(""));
    return decision_scores(model, X);
}
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "Minus the model's novelty decision function: one score per row, higher is more "
                               "anomalous."};

py::object fit(py::object self, py::object X, py::object y) {
    auto model = zp::try_getattr(self, "model");
    if (!model || model->is_none()) zp::raise(PyExc_RuntimeError, "You must have classifier for training!");
    const auto t0 = std::chrono::steady_clock::now();
    {
        CappedJobs jobs(*model);
        model->attr("fit")(X);
    }
    const double fit_seconds = seconds_since(t0);
    // the training rows' scores straight from the fit when this class's anomaly_score runs; the
    // fit's own search of every training row's neighbours gives the tree's cost per row
    std::unique_ptr<KernelInputs> in;
    if (kAnomalyScore.runs_own(self)) in = kernel_inputs(*model, X, true);
    py::object scores = in ? faster_scores(*model, *in, fit_seconds / static_cast<double>(in->m))
                           : kAnomalyScore(self, X);
    self.attr("train_mean") = zp::np().attr("mean")(scores);
    self.attr("train_std") = zp::np().attr("std")(scores);
    return self;
}

py::object predict(py::object self, py::object X, py::object y) {
    if (!present(self)) zp::raise(PyExc_RuntimeError, "You must have trained model!");
    zp::f64_array s = zp::as_f64(kAnomalyScore(self, X));
    const double mean = zp::as_real(self.attr("train_mean"), "train_mean");
    const double std = zp::as_real(self.attr("train_std"), "train_std");
    const double threshold = zp::as_real(self.attr("anomaly_threshold"), "anomaly_threshold");
    zp::f64_array out = zp::new_f64({s.shape(0)});
    {
        py::gil_scoped_release release;
        za::two_sided_labels(s.data(), static_cast<std::size_t>(s.shape(0)), mean, std, threshold,
                             out.mutable_data());
    }
    return out;
}

py::object set_params(py::object self, py::dict params) {
    for (auto item : params) {
        const std::string key = py::str(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (key == "n_neighbors") {
            self.attr("n_neighbors") = value;
            self.attr("model").attr("set_params")(py::arg("n_neighbors") = value);
        } else if (key == "anomaly_threshold") {
            // takes effect at the next predict, as the labels need no refit
            self.attr("anomaly_threshold") = value;
        }
    }
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The local-outlier detector.";
    py::object base = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "LOFNearestNeighborAnomalyModel", {base.attr("BaseEstimator"), base.attr("ClassifierMixin")},
                       "Scores rows by their local outlier factor against the training rows (a novelty-mode "
                       "LocalOutlierFactor in `model`; higher is more anomalous) and labels a row -1 when its score "
                       "lies at least `anomaly_threshold` training standard deviations from the training mean, "
                       "above or below.");
    c.init("(self, n_neighbors=10, anomaly_threshold=2.0)", {}, [](zp::Args &a) {
        a.self().attr("model") = kLocalOutlierFactor()(py::arg("n_neighbors") = a["n_neighbors"],
                                                       py::arg("novelty") = true);
    });
    c.def("set_params", "(self, **params)", set_params,
          "\"n_neighbors\" is stored and set on `model` (fit again before scoring); \"anomaly_threshold\" is "
          "stored; other keys are ignored. Returns the detector.");
    c.def("fit", "(self, X, y=None)", fit,
          "Fits `model` on `X` (`y` is ignored) and keeps the mean and population standard deviation of the "
          "training rows' scores in `train_mean` and `train_std`; returns the detector.");
    c.def("predict", "(self, X, y=None)", predict,
          "-1.0 where |z| >= `anomaly_threshold` and z != 0, 1.0 elsewhere, z being the standard score of a row's "
          "score against the training scores.");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score` (higher is more anomalous).");
    c.finish();
}
