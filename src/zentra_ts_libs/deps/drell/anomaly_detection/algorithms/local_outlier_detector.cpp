// The local-outlier detector: novelty-mode local outlier factors against the training
// rows, labelled by a two-sided standard-score rule against the training rows' scores.
// The neighbour searches of plain float64 rows may come from the novelty kernel
// (zentra/anomaly/novelty_factor.hpp), a brute-force search on the package's threads with the
// same values as the model's tree: the fit's search of the training rows' neighbours, the
// training rows' scores right after it, and the scores of new rows.  It takes the rows when it
// searches them faster than the model's tree (in few dimensions, or on many training rows, the
// tree is the faster).  The model's own searches run on one thread when they use its tree and
// on the package's thread cap when they are brute force.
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
#include "zentra/py/gil.hpp"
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

// The model's search method: its fitted one, else what its `algorithm` asks for ("auto" takes a
// tree for the tables the kernel takes: few features against many rows).
bool searches_by_tree(py::handle model) {
    if (auto method = zp::try_getattr(model, "_fit_method")) return !zp::text_is(*method, "brute");
    const auto algorithm = zp::try_getattr(model, "algorithm");
    return !(algorithm && zp::text_is(*algorithm, "brute"));
}

// For the length of a call, the library's model with n_jobs at its default (None) searches its
// neighbours on one thread when it searches its tree, and on as many threads as the package's
// thread cap allows (one inside pool work) when it searches by brute force; n_jobs is put back
// afterwards, so the model's settings stay the library's defaults.  One tree, one thread: the
// tree counts its distance evaluations in itself, so threads that search it together write the
// same memory at every step and take longer than one thread alone (two threads about twice
// their one-thread time, four threads four times).
class SearchJobs {
public:
    explicit SearchJobs(py::handle model) {
        if (!library_model(model)) return;
        const auto jobs = zp::try_getattr(model, "n_jobs");
        if (!jobs || !jobs->is_none()) return;
        const unsigned threads = searches_by_tree(model) ? 1u : zentra::parallel::library_call_threads();
        scope_.emplace(model, "n_jobs", py::int_(threads));
    }

private:
    std::optional<zp::AttrScope> scope_;  // n_jobs None again when the call ends
};

py::object decision_scores(py::handle model, py::handle X) {
    SearchJobs jobs(model);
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

// The model's fitted rows when its tree finds their neighbours by Euclidean distance, they are
// float64 and it was fitted without feature names (a model fitted with names checks, and warns
// about, the names of what it searches): the rows whose searches the kernel can answer.
std::optional<py::array> searchable_rows(py::handle model) {
    if (!library_model(model)) return std::nullopt;
    const auto method = zp::try_getattr(model, "_fit_method");
    const auto metric = zp::try_getattr(model, "effective_metric_");
    if (!method || !metric) return std::nullopt;
    if (!(zp::text_is(*method, "kd_tree") || zp::text_is(*method, "ball_tree")) || !zp::text_is(*metric, "euclidean"))
        return std::nullopt;
    if (zp::try_getattr(model, "feature_names_in_")) return std::nullopt;
    auto rows = f64_of(zp::try_getattr(model, "_fit_X").value_or(py::object()), 2);
    if (!rows || rows->shape(0) < 1 || rows->shape(1) < 1) return std::nullopt;
    return rows;
}

// A count the model holds or is given: an exact integer (no bool), else nullopt.
std::optional<py::ssize_t> count_of(py::handle value) {
    if (!value || !PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
    return py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())).cast<py::ssize_t>();
}

// What the novelty kernel (zentra/anomaly/novelty_factor.hpp) needs of a fitted model, and the
// rows to score: when the model is the library's novelty-mode estimator on rows the kernel can
// search (searchable_rows) and (unless training: the rows it was just fitted on) X is a plain
// float64 table the model takes without a warning.  The kernel's scores are then the model's
// own, bit for bit.
struct KernelInputs {
    zp::f64_array rows, density, k_distance, queries;
    std::size_t m = 0, d = 0;
    za::NoveltyModel model{};
    std::optional<za::NoveltyScorer> scorer;  // made when the kernel first scores

    void score(std::size_t first, std::size_t count, double *out, std::uint8_t *settled) {
        ::zentra::py::WithoutGil nogil;
        if (!scorer) scorer.emplace(model);
        scorer->score(queries.data() + first * d, count, d, out + first, settled + first,
                      zentra::parallel::num_threads());
    }
};

std::unique_ptr<KernelInputs> kernel_inputs(py::handle model, py::handle X, bool training) {
    if (!library_model(model) || !zp::py_truth(model.attr("novelty"))) return nullptr;
    const auto fit_X = searchable_rows(model);
    const auto lrd = f64_of(zp::try_getattr(model, "_lrd").value_or(py::object()), 1);
    const auto dist = f64_of(zp::try_getattr(model, "_distances_fit_X_").value_or(py::object()), 2);
    const auto k_obj = count_of(zp::try_getattr(model, "n_neighbors_").value_or(py::object()));
    const auto offset = zp::try_getattr(model, "offset_");
    if (!fit_X || !lrd || !dist || !k_obj || !offset) return nullptr;
    const py::ssize_t n = fit_X->shape(0), d = fit_X->shape(1), k = *k_obj;
    if (k < 1 || k > n || lrd->shape(0) != n || dist->shape(0) != n || dist->shape(1) != k) return nullptr;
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

// Rows the kernel and the tree search first, in two timed runs each (the faster run counts: a run
// the machine held up says nothing about the other): enough rows for the call overhead of the
// model's search to weigh little on its cost per row (the tree's runs take at most a quarter of
// the rows left; below 64 rows an estimate of the kernel's cost decides).  The tree's cost per
// row leaves out the cost of a call, timed on one-row calls.
constexpr std::size_t kKernelProbe = 32, kTreeProbe = 96;

// Rows [0, m) of a search over n training rows of d features, each row by whichever of the
// kernel (by_kernel(first, count)) and the model's tree (by_tree(first, count)) searches rows
// faster here (both give the same values): the kernel's cost per row from its first rows, the
// tree's from `tree_per_row` (seconds; NaN: timed on the next rows).  Returns the tree's cost per
// row as far as known (NaN: not timed).
template <class Kernel, class Tree>
double by_the_faster(std::size_t m, std::size_t n, std::size_t d, double tree_per_row, Kernel &&by_kernel,
                     Tree &&by_tree) {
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
    const double brute_per_row = static_cast<double>(n) * (0.2 + 0.12 * static_cast<double>(d)) * 1e-9 /
                                 static_cast<double>(std::max(1u, zentra::parallel::num_threads()));
    if (m < 2 * kKernelProbe) {
        // too few rows to time both: the kernel where its search is short, else the tree
        if (brute_per_row <= 1e-5) by_kernel(0, m);
        else by_tree(0, m);
        return tree_per_row;
    }
    const std::size_t tree_rows = std::min(kTreeProbe, (m - 2 * kKernelProbe) / 4);
    double doubt = 0.0;  // how far off the tree's timed cost per row may be
    if (std::isnan(tree_per_row) && tree_rows >= 8) {
        // the cost of a call of the model's search, less that of a one-row call: its cost per row,
        // uncertain by about twice a call's cost spread over the rows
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
    return tree_per_row;
}

// The scores of the rows of `in`, each row by whichever of the kernel and the model's tree
// scores rows faster here (by_the_faster).  The rows whose neighbours tie are scored by the
// model itself.
zp::f64_array faster_scores(py::handle model, KernelInputs &in, double tree_per_row) {
    const std::size_t m = in.m;
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(m)});
    double *o = out.mutable_data();
    std::vector<std::uint8_t> settled(m, 1);
    auto by_kernel = [&](std::size_t first, std::size_t count) { in.score(first, count, o, settled.data()); };
    auto by_tree = [&](std::size_t first, std::size_t count) {
        py::slice part(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(first + count), 1);
        out[part] = decision_scores(model, in.queries[part]);
    };
    by_the_faster(m, in.model.n, in.d, tree_per_row, by_kernel, by_tree);
    py::list left;
    for (std::size_t i = 0; i < m; ++i)
        if (!settled[i]) left.append(i);
    if (py::len(left) > 0) out[left] = decision_scores(model, in.queries[left]);
    return out;
}

// ---------------------------------------------------------------- the fit's neighbour search

// What the fit's search of the training rows leaves for the scores that follow it: its result
// (each row's k nearest other rows), the rows whose neighbours the kernel found with distinct
// distances (their scores need no search), and the tree's cost per row where it was timed.
struct FitSearch {
    bool ran = false;
    zp::f64_array dist;
    py::array_t<std::int64_t> index;
    std::vector<std::uint8_t> exact;
    double tree_per_row = std::numeric_limits<double>::quiet_NaN();
};

// The tree's search of training rows `which` (indices into the fitted rows `rows`, d features)
// for their k nearest others, as the model's search of its own training rows gives them: the
// k + 1 nearest of each, the row itself left out (or, where k + 1 copies of it tie, the first of
// them); written to rows which[i] of dist / index (k values a row).
void tree_search(py::handle model, const zp::f64_array &rows, const std::vector<std::int64_t> &which, std::size_t k,
                 double *dist, std::int64_t *index) {
    if (which.empty()) return;
    const std::size_t d = static_cast<std::size_t>(rows.shape(1));
    zp::f64_array queries = zp::new_f64({static_cast<py::ssize_t>(which.size()), static_cast<py::ssize_t>(d)});
    for (std::size_t i = 0; i < which.size(); ++i)
        std::copy_n(rows.data() + which[i] * d, d, queries.mutable_data() + i * d);
    py::tuple found;
    {
        SearchJobs jobs(model);
        found = kLocalOutlierFactor().attr("kneighbors")(model, queries, py::int_(k + 1));
    }
    const auto found_dist = zp::as_f64(found[0]);
    const auto found_index = zp::array_or_null<std::int64_t>(found[1]);
    if (!found_index || found_dist.ndim() != 2 || found_dist.shape(1) != static_cast<py::ssize_t>(k + 1))
        throw std::runtime_error("the model's neighbour search gave an unexpected result");
    for (std::size_t i = 0; i < which.size(); ++i) {
        const double *fd = found_dist.data() + i * (k + 1);
        const std::int64_t *fi = found_index.data() + i * (k + 1);
        std::size_t self = 0;
        for (std::size_t j = 0; j <= k; ++j)
            if (fi[j] == which[i]) {
                self = j;
                break;
            }
        double *od = dist + which[i] * k;
        std::int64_t *oi = index + which[i] * k;
        for (std::size_t j = 0, o = 0; j <= k; ++j)
            if (j != self) {
                od[o] = fd[j];
                oi[o++] = fi[j];
            }
    }
}

// The model's search of its own training rows (its kneighbors() with no query rows) when the
// kernel can answer it: their k nearest other rows (distances and indices, n x k), each row by the
// faster of the kernel and the tree, the rows whose neighbours tie by the tree.  nullopt: a
// search the model makes itself.
std::optional<py::tuple> search_training_rows(py::handle model, py::handle k_obj, FitSearch &state) {
    const auto fit_X = searchable_rows(model);
    const auto k_given = count_of(k_obj);
    if (!fit_X || !k_given) return std::nullopt;
    const zp::f64_array rows = zp::as_f64(*fit_X);
    const std::size_t n = static_cast<std::size_t>(rows.shape(0)), d = static_cast<std::size_t>(rows.shape(1));
    if (*k_given < 1 || static_cast<std::size_t>(*k_given) + 1 > n ||
        !zentra::window::all_finite(rows.data(), n * d))
        return std::nullopt;
    const std::size_t k = static_cast<std::size_t>(*k_given);
    zp::f64_array dist = zp::new_f64({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> index({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double *od = dist.mutable_data();
    std::int64_t *oi = index.mutable_data();
    state.exact.assign(n, 0);
    std::optional<za::NearestRows> scan;
    std::vector<double> found_dist;
    std::vector<std::int64_t> found_row, left;
    std::vector<std::uint8_t> settled;
    auto by_kernel = [&](std::size_t first, std::size_t count) {
        found_dist.resize(count * (k + 1));
        found_row.resize(count * (k + 1));
        settled.resize(count);
        {
            ::zentra::py::WithoutGil nogil;
            if (!scan) scan.emplace(rows.data(), n, d, d);
            // each row's k + 1 nearest: itself first (distance 0, the others distinct and above it)
            scan->nearest(rows.data() + first * d, count, d, k + 1, found_dist.data(), found_row.data(),
                          settled.data(), zentra::parallel::num_threads());
        }
        for (std::size_t q = 0; q < count; ++q) {
            const std::size_t i = first + q;
            const double *fd = found_dist.data() + q * (k + 1);
            const std::int64_t *fr = found_row.data() + q * (k + 1);
            if (!settled[q] || fr[0] != static_cast<std::int64_t>(i)) {
                left.push_back(static_cast<std::int64_t>(i));
                continue;
            }
            std::copy_n(fd + 1, k, od + i * k);
            std::copy_n(fr + 1, k, oi + i * k);
            state.exact[i] = 1;
        }
    };
    auto by_tree = [&](std::size_t first, std::size_t count) {
        std::vector<std::int64_t> which(count);
        for (std::size_t q = 0; q < count; ++q) which[q] = static_cast<std::int64_t>(first + q);
        tree_search(model, rows, which, k, od, oi);
    };
    state.ran = false;
    state.tree_per_row = by_the_faster(n, n, d, state.tree_per_row, by_kernel, by_tree);
    tree_search(model, rows, left, k, od, oi);
    state.dist = dist;
    state.index = index;
    state.ran = true;
    return py::make_tuple(dist, index);
}

// For the length of the model's fit, its kneighbors() in the model itself: the fit's search of the
// training rows through search_training_rows, any other search as the model's own method makes
// it (with the threads of SearchJobs).  Only on the library's model, and not where the model
// holds a kneighbors of its own already.
class FitHook {
public:
    FitHook(py::handle model, std::shared_ptr<FitSearch> state) : model_(py::reinterpret_borrow<py::object>(model)) {
        if (!library_model(model)) return;
        const auto own = zp::try_getattr(model, "__dict__");
        if (!own || !PyDict_Check(own->ptr()) || PyDict_GetItemString(own->ptr(), "kneighbors")) return;
        py::object m = model_;  // a cycle through the model's own attributes only while the fit runs
        py::cpp_function hook([m, state](py::args args, py::kwargs kwargs) -> py::object {
            if (args.empty() && kwargs.size() == 1 && kwargs.contains("n_neighbors"))
                if (auto out = search_training_rows(m, kwargs["n_neighbors"], *state)) return *out;
            SearchJobs jobs(m);
            return kLocalOutlierFactor().attr("kneighbors")(m, *args, **kwargs);
        });
        model_.attr("kneighbors") = hook;
        installed_ = true;
    }
    ~FitHook() {
        if (!installed_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject_DelAttrString(model_.ptr(), "kneighbors") != 0) zp::drop_error_in_cleanup();
        PyErr_Restore(type, value, trace);
    }
    FitHook(const FitHook &) = delete;
    FitHook &operator=(const FitHook &) = delete;
    bool installed() const { return installed_; }

private:
    py::object model_;
    bool installed_ = false;
};

// The training rows' scores right after the fit: those whose neighbours the fit's kernel search
// found with distinct distances from those neighbours (no search), the others by the faster of
// the kernel and the tree (as scores of new rows).
zp::f64_array fitted_scores(py::handle model, KernelInputs &in, const FitSearch &search, double tree_per_row) {
    const std::size_t n = in.m;
    const bool from_search = search.ran && search.exact.size() == n && search.dist.ndim() == 2 &&
                             search.dist.shape(0) == static_cast<py::ssize_t>(n) &&
                             search.dist.shape(1) == static_cast<py::ssize_t>(in.model.k);
    if (!from_search) return faster_scores(model, in, tree_per_row);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n)});
    double *o = out.mutable_data();
    std::vector<std::int64_t> left;
    for (std::size_t i = 0; i < n; ++i)
        if (!search.exact[i]) left.push_back(static_cast<std::int64_t>(i));
    {
        ::zentra::py::WithoutGil nogil;
        za::training_scores(in.model, search.dist.data(), search.index.data(), search.exact.data(), o);
    }
    if (left.empty()) return out;
    // the other rows as new rows of the same model
    KernelInputs rest;
    rest.rows = in.rows;
    rest.density = in.density;
    rest.k_distance = in.k_distance;
    rest.model = in.model;
    rest.d = in.d;
    rest.m = left.size();
    rest.queries = zp::new_f64({static_cast<py::ssize_t>(left.size()), static_cast<py::ssize_t>(in.d)});
    for (std::size_t i = 0; i < left.size(); ++i)
        std::copy_n(in.queries.data() + left[i] * in.d, in.d, rest.queries.mutable_data() + i * in.d);
    const zp::f64_array part = faster_scores(model, rest, tree_per_row);
    for (std::size_t i = 0; i < left.size(); ++i) o[left[i]] = part.data()[i];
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
    auto search = std::make_shared<FitSearch>();
    const auto t0 = std::chrono::steady_clock::now();
    {
        // the hooked search sets the threads of the model's searches once it knows their method
        FitHook hook(*model, search);
        std::optional<SearchJobs> jobs;
        if (!hook.installed()) jobs.emplace(*model);
        model->attr("fit")(X);
    }
    // the tree's cost per row: timed in the fit's search, else the fit's own search of every
    // training row's neighbours gives it
    std::unique_ptr<KernelInputs> in;
    if (kAnomalyScore.runs_own(self)) in = kernel_inputs(*model, X, true);
    const double tree_per_row = !std::isnan(search->tree_per_row) ? search->tree_per_row
                                : in                              ? seconds_since(t0) / static_cast<double>(in->m)
                                                                  : 0.0;
    py::object scores = in ? py::object(fitted_scores(*model, *in, *search, tree_per_row)) : kAnomalyScore(self, X);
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
        ::zentra::py::WithoutGil release;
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
