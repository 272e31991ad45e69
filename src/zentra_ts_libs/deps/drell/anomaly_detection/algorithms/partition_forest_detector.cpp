// Random partition trees and the forest over them.  Trees are built by the kernel of
// zentra/anomaly/partition_forest; each random draw is taken from the process generators
// (Python's random() for the split column, numpy's uniform for the split value, in pre-order;
// random.sample for the forest's sub-samples), so seeding both generators repeats a forest.
// While a forest or a tree is built the two generators' states are held in C++ (py/
// process_random.hpp) and the draws taken there, the same values in the same order, with the
// GIL kept; a generator replaced by the user is called through Python instead, draw by draw.  The finished tree becomes iTree /
// LeafNode objects holding their fields; scoring reads them back into flat trees and routes every
// row through every tree on the pool.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zentra/anomaly/partition_forest.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/process_random.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/sampling/mt19937_stream.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zf = zentra::anomaly::forest;

namespace {

zp::Persistent g_itree, g_leaf;

// A Python error taken while a kernel runs without the GIL: it stays set until rethrown.
struct PendingPythonError {};

std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

std::string range_text(const zf::NonFiniteRange &e) {
    return "autodetected range of [" + float_text(e.lo) + ", " + float_text(e.hi) + "] is not finite";
}

// Runs a kernel call without the GIL and turns its failures into Python's errors.
template <class F>
auto kernel(F &&f) {
    try {
        ::zentra::py::WithoutGil nogil;
        return f();
    } catch (const PendingPythonError &) {
        throw py::error_already_set();
    } catch (const zf::NonFiniteRange &e) {
        zp::raise(PyExc_ValueError, range_text(e));
    } catch (const zf::EmptyReduction &e) {
        zp::raise(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        zp::raise(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, e.what());
    }
}

zp::f64_array matrix(py::handle X, const char *fn, const char *what = "X") {
    zp::f64_array a = zp::as_f64(X);
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string(fn) + "(): " + what + " must be two-dimensional, got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

zp::f64_array vector(py::handle v, const char *fn, const char *what) {
    zp::f64_array a = zp::as_f64(v);
    if (a.ndim() != 1)
        zp::raise(PyExc_ValueError, std::string(fn) + "(): " + what + " must be one-dimensional, got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

py::array to_array(const double *v, std::size_t n) {
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n)});
    std::copy(v, v + n, out.mutable_data());
    return std::move(out);
}

// The draws of a construction: each takes the GIL and calls the process generator.  The split
// value is numpy's legacy uniform(lo, hi), which is lo + (hi - lo) * random_sample() on the same
// stream, refusing a range that is not finite; random_sample is called for it, a fraction of the
// cost of the full uniform call with its argument handling.
zf::Draws process_draws() {
    py::object random = zentra::py::import_module("random").attr("random");
    py::object sample = zp::lib::numpy_random().attr("random_sample");
    zf::Draws d;
    d.uniform01 = [random]() {
        ::zentra::py::WithGil gil;
        try {
            return random().cast<double>();
        } catch (py::error_already_set &e) {
            e.restore();
            throw PendingPythonError{};
        }
    };
    d.uniform = [sample](double lo, double hi) {
        ::zentra::py::WithGil gil;
        const double range = hi - lo;
        if (!std::isfinite(range)) {
            PyErr_SetString(PyExc_OverflowError, "Range exceeds valid bounds");
            throw PendingPythonError{};
        }
        try {
            return lo + range * sample().cast<double>();
        } catch (py::error_already_set &e) {
            e.restore();
            throw PendingPythonError{};
        }
    };
    return d;
}

// A split value drawn over a range that is not finite (numpy refuses it before drawing).
struct RangeOverflow {};

// The two process generators held in C++ for a construction (the GIL stays held, so nobody
// draws from them meanwhile): the same draws in the same order as process_draws, without a
// Python call per draw.  Destroying it hands the states back, after a failure too.
struct HeldDraws {
    zp::HeldGenerator python, numpy;
    zf::Draws draws() {
        zf::Draws d;
        d.uniform01 = [this]() { return python.stream.double01(); };
        d.uniform = [this](double lo, double hi) {
            const double range = hi - lo;
            if (!std::isfinite(range)) throw RangeOverflow{};
            return lo + range * numpy.stream.double01();
        };
        return d;
    }
};

std::optional<HeldDraws> hold_process_generators() {
    auto python = zp::HeldGenerator::python_random();
    if (!python) return std::nullopt;
    auto numpy = zp::HeldGenerator::numpy_global();
    if (!numpy) return std::nullopt;  // python's state goes back untouched
    return HeldDraws{std::move(*python), std::move(*numpy)};
}

// Builds a tree: with the generators held when they can be, else with a Python call per draw
// (the GIL released in between).
zf::Tree grow_tree(const double *X, std::size_t p, const std::size_t *rows, std::size_t count,
                   const std::vector<double> &given, std::int64_t max_depth, std::int64_t sample_size,
                   std::int64_t current_depth, HeldDraws *held) {
    if (!held) {
        const zf::Draws draws = process_draws();
        return kernel([&] {
            return zf::build_tree(X, p, rows, count, given, max_depth, sample_size, current_depth, draws);
        });
    }
    const zf::Draws draws = held->draws();
    try {
        return zf::build_tree(X, p, rows, count, given, max_depth, sample_size, current_depth, draws);
    } catch (const RangeOverflow &) {
        zp::raise(PyExc_OverflowError, "Range exceeds valid bounds");
    } catch (const zf::NonFiniteRange &e) {
        zp::raise(PyExc_ValueError, range_text(e));
    } catch (const zf::EmptyReduction &e) {
        zp::raise(PyExc_ValueError, e.what());
    }
}

// ------------------------------------------------------------------ Python nodes from a flat tree

// An instance without __init__ (object.__new__(cls)).
py::object new_instance(py::handle cls) {
    static PyObject *const no_args = PyTuple_New(0);
    PyObject *o = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls.ptr()), no_args, nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The node fields' names, interned once (a tree sets thousands of them).
struct FieldNames {
    PyObject *size, *depth, *n_nodes, *freq, *freqs, *M, *Mstd, *featureDistrib, *splitAtt, *splitValue, *left, *right;
};

const FieldNames &field_names() {
    static const FieldNames names{
        PyUnicode_InternFromString("size"),       PyUnicode_InternFromString("depth"),
        PyUnicode_InternFromString("n_nodes"),    PyUnicode_InternFromString("freq"),
        PyUnicode_InternFromString("freqs"),      PyUnicode_InternFromString("M"),
        PyUnicode_InternFromString("Mstd"),       PyUnicode_InternFromString("featureDistrib"),
        PyUnicode_InternFromString("splitAtt"),   PyUnicode_InternFromString("splitValue"),
        PyUnicode_InternFromString("left"),       PyUnicode_InternFromString("right")};
    return names;
}

void put(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object get(py::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_leaf_fields(py::object leaf, const zf::Tree &t, const zf::Node &n) {
    const FieldNames &k = field_names();
    put(leaf, k.depth, py::int_(n.depth));
    put(leaf, k.size, py::int_(n.size));
    put(leaf, k.n_nodes, py::int_(1));
    put(leaf, k.freq, py::float_(n.freq));
    put(leaf, k.freqs, py::int_(0));
    put(leaf, k.M, to_array(t.M.data() + n.stat * t.p, t.p));
    put(leaf, k.Mstd, to_array(t.Mstd.data() + n.stat * t.p, t.p));
}

struct Materialiser {
    const zf::Tree &t;
    std::vector<py::object> weights;

    py::object weight(std::int32_t i) {
        auto &w = weights[static_cast<std::size_t>(i)];
        if (!w) w = to_array(t.weights[static_cast<std::size_t>(i)].data(), t.weights[static_cast<std::size_t>(i)].size());
        return w;
    }

    py::object node(std::int32_t id, py::object target) {
        const zf::Node &n = t.nodes[static_cast<std::size_t>(id)];
        if (n.leaf) {
            py::object leaf = target ? target : new_instance(g_leaf.get());
            set_leaf_fields(leaf, t, n);
            return leaf;
        }
        py::object obj = target ? target : new_instance(g_itree.get());
        const FieldNames &k = field_names();
        put(obj, k.size, py::int_(n.size));
        put(obj, k.depth, py::int_(n.depth));
        put(obj, k.featureDistrib, weight(n.weights));
        put(obj, k.splitAtt, py::int_(n.split_att));
        put(obj, k.splitValue, py::float_(n.split_value));
        put(obj, k.left, node(n.left, py::object()));
        put(obj, k.right, node(n.right, py::object()));
        put(obj, k.n_nodes, py::int_(n.n_nodes));
        return obj;
    }
};

// The flat tree of the rows `rows` of X (all rows when empty), grown from the weight vector
// object `weights`.
zf::Tree grow_rows(const zp::f64_array &X, std::vector<std::size_t> rows, py::handle weights, std::int64_t max_depth,
                   std::int64_t sample_size, std::int64_t current_depth, HeldDraws *held) {
    const auto n = static_cast<std::size_t>(X.shape(0)), p = static_cast<std::size_t>(X.shape(1));
    zp::f64_array w = vector(py::reinterpret_borrow<py::object>(weights), "iTree", "featureDistrib");
    if (static_cast<std::size_t>(w.size()) != p)
        zp::raise(PyExc_ValueError, "iTree(): featureDistrib has " + std::to_string(w.size()) +
                                        " weights for a table of " + std::to_string(p) + " columns");
    const std::vector<double> given(w.data(), w.data() + w.size());
    if (rows.empty()) {
        rows.resize(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    }
    return grow_tree(X.data(), p, rows.data(), rows.size(), given, max_depth, sample_size, current_depth, held);
}

// Makes `root` (an iTree instance) and its subtree the nodes of `tree`; the nodes that keep the
// given weights share the object `weights` (as an array).
void materialise(py::object root, const zf::Tree &tree, py::object weights) {
    Materialiser mat{tree, std::vector<py::object>(tree.weights.size())};
    mat.weights[0] = py::isinstance<py::array_t<double>>(weights) ? weights : py::object(zp::as_f64(weights));
    mat.node(0, root);
}

// ------------------------------------------------------------------ flat trees from Python nodes

void flatten_into(py::handle node, zf::Tree &t, std::int64_t &leaves) {
    const FieldNames &k = field_names();
    const auto id = static_cast<std::int32_t>(t.nodes.size());
    t.nodes.emplace_back();
    if (py::isinstance(node, g_leaf.get())) {
        zf::Node n;
        n.leaf = true;
        n.size = get(node, k.size).cast<std::int64_t>();
        n.stat = leaves++;
        zp::f64_array M = zp::as_f64(get(node, k.M)), S = zp::as_f64(get(node, k.Mstd));
        if (static_cast<std::size_t>(M.size()) != t.p || static_cast<std::size_t>(S.size()) != t.p)
            zp::raise(PyExc_ValueError, "the leaf statistics have " + std::to_string(M.size()) +
                                            " columns; the scored table has " + std::to_string(t.p));
        t.M.insert(t.M.end(), M.data(), M.data() + M.size());
        t.Mstd.insert(t.Mstd.end(), S.data(), S.data() + S.size());
        t.nodes[static_cast<std::size_t>(id)] = n;
        return;
    }
    zf::Node n;
    n.split_att = get(node, k.splitAtt).cast<std::int64_t>();
    n.split_value = get(node, k.splitValue).cast<double>();
    n.left = static_cast<std::int32_t>(t.nodes.size());
    flatten_into(get(node, k.left), t, leaves);
    n.right = static_cast<std::int32_t>(t.nodes.size());
    flatten_into(get(node, k.right), t, leaves);
    t.nodes[static_cast<std::size_t>(id)] = n;
}

zf::Tree flatten(py::handle root, std::size_t p, bool with_stats) {
    zf::Tree t;
    t.p = p;
    std::int64_t leaves = 0;
    flatten_into(root, t, leaves);
    (void)with_stats;
    return t;
}

// The writable N x T float64 matrix `name` of the forest.
py::array_t<double> score_matrix(py::handle forest, const char *name) {
    py::object m = forest.attr(name);
    if (!py::isinstance<py::array_t<double>>(m) ||
        !(py::array(m).flags() & py::array::c_style) || py::array(m).ndim() != 2 || !py::array(m).writeable())
        zp::raise(PyExc_TypeError, std::string("the forest's ") + name +
                                       " must be a writable C-contiguous float64 matrix (as _traverse creates it)");
    return py::reinterpret_borrow<py::array_t<double>>(m);
}

// ------------------------------------------------------------------ module functions

py::object empirical_entropy(py::object hist) {
    zp::f64_array h = zp::as_f64(hist);
    bool degenerate = false;
    const double e = zf::empirical_entropy(h.data(), static_cast<std::size_t>(h.size()), &degenerate);
    if (degenerate) return py::int_(0);
    return py::float_(e);
}

double obtain_feature_weight(py::object s, std::int64_t nbins) {
    if (nbins < 1) zp::raise(PyExc_ValueError, "`bins` must be positive, when an integer");
    // the histogram's edges and counts: refused before they are allocated when they cannot fit
    const zp::Where where = zp::Where::argument("obtainFeatureWeight", "nbins");
    constexpr std::string_view kBinsFit = "a number of bins whose histogram fits in memory";
    zp::require_memory_for(2.0 * (static_cast<double>(nbins) + 1.0) * sizeof(double), where, py::int_(nbins), kBinsFit);
    zp::f64_array col = zp::as_f64(zp::lib::numpy().attr("ravel")(s));
    try {
        return kernel(
            [&] { return zf::feature_weight(zf::Column{col.data(), static_cast<std::size_t>(col.size()), 1}, nbins); });
    } catch (const std::bad_alloc &) {
        zp::raise_wrong_value(where, kBinsFit, py::int_(nbins));
    }
}

py::array generate_normalized_feature(py::object X) {
    zp::f64_array a = matrix(X, "generateNormalizedFeature");
    const auto n = static_cast<std::size_t>(a.shape(0)), p = static_cast<std::size_t>(a.shape(1));
    const std::vector<double> w = kernel([&] { return zf::normalized_weights(a.data(), p, nullptr, n); });
    return to_array(w.data(), w.size());
}

py::object get_split(py::object X) {
    py::object np = zp::lib::numpy();
    py::object lo = np.attr("min")(X), hi = np.attr("max")(X);
    // numpy's uniform refuses a range that is not finite with a bare OverflowError; the range of
    // values that are not real numbers is left to it
    if (zp::is_real_number(lo) && zp::is_real_number(hi)) {
        const double l = py::float_(lo).cast<double>(), h = py::float_(hi).cast<double>();
        if (!std::isfinite(h - l))
            zp::raise_value_error_also(PyExc_OverflowError,
                                       "getSplit(): X must hold finite values spanning a finite range, got [" +
                                           float_text(l) + ", " + float_text(h) + "]");
    }
    return zp::lib::numpy_random().attr("uniform")(lo, hi);
}

py::object similarity_score(py::object S, py::object node, double alpha) {
    zp::f64_array a = matrix(S, "similarityScore", "S");
    const auto n = static_cast<std::size_t>(a.shape(0)), d = static_cast<std::size_t>(a.shape(1));
    if (n == 0) return py::int_(0);
    zp::f64_array M = vector(node.attr("M"), "similarityScore", "node.M");
    zp::f64_array Sd = vector(node.attr("Mstd"), "similarityScore", "node.Mstd");
    if (static_cast<std::size_t>(M.size()) != d || static_cast<std::size_t>(Sd.size()) != d)
        zp::raise(PyExc_ValueError, "similarityScore(): the leaf has " + std::to_string(M.size()) +
                                        " columns; S has " + std::to_string(d));
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n)});
    {
        ::zentra::py::WithoutGil nogil;
        // the routing's own body, so the values equal the forest's LD of the rows that reach the leaf
        std::vector<double> stats(M.data(), M.data() + d);
        const std::vector<double> inv = zf::reciprocals(Sd.data(), d);
        stats.insert(stats.end(), inv.begin(), inv.end());
        const double *leaf_stats = stats.data();
        const std::vector<std::int32_t> leaf(n, 0);
        const std::vector<const double *> table(1, leaf_stats);
        zf::similarities(a.data(), d, leaf.data(), table.data(), n, alpha, out.mutable_data());
    }
    return std::move(out);
}

py::none itree_init(py::object self, py::object X, py::object featureDistrib, std::int64_t max_depth,
                    std::int64_t sample_size, std::int64_t current_depth) {
    zp::f64_array a = matrix(X, "iTree");
    std::optional<HeldDraws> held = hold_process_generators();
    const zf::Tree tree = grow_rows(a, {}, featureDistrib, max_depth, sample_size, current_depth, held ? &*held : nullptr);
    held.reset();  // the generators' states go back before any Python code runs
    materialise(self, tree, featureDistrib);
    return py::none();
}

py::none leaf_init(py::object self, py::object X, std::int64_t depth, py::object Xp, std::int64_t sample_size) {
    zp::f64_array a = matrix(X, "LeafNode");
    zp::f64_array b = matrix(Xp, "LeafNode", "Xp");
    const bool own = a.shape(0) > 0;
    const zp::f64_array &ref = own ? a : b;
    const auto count = static_cast<std::size_t>(ref.shape(0)), p = static_cast<std::size_t>(ref.shape(1));
    if (count == 0) zp::raise(PyExc_ValueError, "LeafNode(): neither X nor Xp has a row");
    if (sample_size == 0) zp::raise(PyExc_ZeroDivisionError, "division by zero");
    zf::Tree t;
    t.p = p;
    t.M.resize(p);
    t.Mstd.resize(p);
    std::vector<std::size_t> rows(count);
    for (std::size_t i = 0; i < count; ++i) rows[i] = i;
    zf::leaf_statistics(ref.data(), p, rows.data(), count, t.M.data(), t.Mstd.data());
    zf::Node n;
    n.leaf = true;
    n.depth = depth + 1;
    n.size = a.shape(0);
    n.freq = static_cast<double>(n.size) / static_cast<double>(sample_size);
    n.stat = 0;
    set_leaf_fields(self, t, n);
    return py::none();
}

// Routes the rows marked in obsIdx from `node` and writes column treeIdx of the forest's matrices.
py::none traverse_tree(py::object forest, py::object node, std::int64_t treeIdx, py::object obsIdx, py::object X,
                       py::object featureDistrib, std::int64_t depth, double alpha) {
    (void)featureDistrib;
    (void)depth;
    zp::f64_array a = matrix(X, "traverse_tree");
    const auto N = static_cast<std::size_t>(a.shape(0)), p = static_cast<std::size_t>(a.shape(1));
    py::array_t<bool, py::array::c_style | py::array::forcecast> mask(obsIdx);
    if (static_cast<std::size_t>(mask.size()) != N)
        zp::raise(PyExc_ValueError, "traverse_tree(): obsIdx has " + std::to_string(mask.size()) +
                                        " entries for a table of " + std::to_string(N) + " rows");
    auto LD = score_matrix(forest, "LD"), LF = score_matrix(forest, "LF"), LDF = score_matrix(forest, "LDF");
    const auto T = static_cast<std::size_t>(LD.shape(1));
    if (static_cast<std::size_t>(LD.shape(0)) != N || LF.shape(0) != LD.shape(0) || LDF.shape(0) != LD.shape(0) ||
        LF.shape(1) != LD.shape(1) || LDF.shape(1) != LD.shape(1))
        zp::raise(PyExc_ValueError, "traverse_tree(): the forest's matrices do not match the table");
    if (treeIdx < 0 || static_cast<std::size_t>(treeIdx) >= T)
        zp::raise(PyExc_IndexError, "traverse_tree(): treeIdx " + std::to_string(treeIdx) +
                                        " is out of bounds for " + std::to_string(T) + " trees");
    const zf::Tree t = flatten(node, p, alpha != 0.0);
    const double S = py::float_(forest.attr("max_samples_")).cast<double>();
    const double n_scored = py::float_(forest.attr("XtestSize")).cast<double>();
    const zf::Table table{a.data(), N, p, static_cast<std::ptrdiff_t>(p), 1};
    kernel([&] {
        zf::route_tree(t, 0, table, mask.data(), S, n_scored, alpha, LD.mutable_data(), LF.mutable_data(),
                       LDF.mutable_data(), T, static_cast<std::size_t>(treeIdx));
        return 0;
    });
    return py::none();
}

// ------------------------------------------------------------------ the forest

struct ForestParams {
    py::object alpha, anomaly_type, max_samples, n_estimators, threshold;
    template <class D>
    static void declare(D &d) {
        d.param("n_estimators", &ForestParams::n_estimators, 100, "Number of trees.");
        d.param("max_samples", &ForestParams::max_samples, "auto", "Rows drawn per tree: \"auto\" (min(256, rows)), a count, or a fraction in (0, 1].");
        d.param("anomaly_type", &ForestParams::anomaly_type, "visit_frequency",
                "Score returned: \"visit_frequency\", \"point_wise\" or \"collective_anomaly\".");
        d.param("alpha", &ForestParams::alpha, 1.0, "Decay rate of the leaf similarity; 0 switches it off.");
        d.param("threshold", &ForestParams::threshold, 0.1,
                "predict labels scores at or above it -1; in the units of anomaly_score (the default lies above "
                "every score of the three types with alpha > 0, which are at most 0).");
    }
};

py::object table_values(py::object X) { return zp::lib::is_data_frame(X) ? py::object(X.attr("values")) : X; }

const zp::Where kTreesWhere = zp::Where::parameter_of("RandomPartitionForest", "n_estimators");
constexpr std::string_view kTreesFit = "a number of trees whose forest fits in memory";

// The least memory a grown tree of p columns takes: a root and two leaves, their statistics and
// the root's weights.
double least_tree_bytes(std::size_t p) {
    return static_cast<double>(sizeof(zf::Tree) + 3 * sizeof(zf::Node) + 5 * p * sizeof(double));
}

// n_estimators as a count of trees (a real number truncated, as int() does), refused by name when
// it is not finite (an infinity also of int()'s OverflowError) or no forest of that many trees of p
// columns fits in memory.  A negative count grows no tree.
std::int64_t tree_count(py::handle self, std::size_t p) {
    py::object v = zp::read<ForestParams>(self).n_estimators;
    const auto count = zp::require_count_fits(v, least_tree_bytes(p), kTreesWhere, kTreesFit, PyExc_OverflowError);
    py::int_ n(v);  // anything else is refused by int() in its own words
    if (count && *count < -9.0e18) return -1;  // no tree, whatever the size of the negative count
    return n.cast<std::int64_t>();
}

py::object forest_fit_steps(py::object self, py::object X) {
    // scikit-learn's checks first: an empty, complex or non-finite table is refused
    zp::check_table(X, self, {.numeric = true});
    py::object np = zp::lib::numpy();
    X = np.attr("array")(table_values(X), py::arg("dtype") = np.attr("float64"));
    zp::f64_array a = matrix(X, "RandomPartitionForest.fit");
    const py::ssize_t n = a.shape(0);
    const std::int64_t n_estimators = tree_count(self, static_cast<std::size_t>(a.shape(1)));
    py::object ms = zp::read<ForestParams>(self).max_samples;
    py::object numbers_integral = zp::import_attr("numbers", "Integral");
    std::int64_t count = 0;
    if (py::isinstance<py::str>(ms)) {
        if (ms.cast<std::string>() != "auto")
            zp::raise(PyExc_ValueError, "max_samples (" + ms.cast<std::string>() +
                                            ") is not supported.Valid choices are: \"auto\", int orfloat");
        count = std::min<std::int64_t>(256, n);
    } else if (py::isinstance(ms, numbers_integral)) {
        if (zp::py_lt(ms, py::int_(0)))
            zp::raise_wrong_value(zp::Where::parameter_of("RandomPartitionForest", "max_samples"),
                                  "\"auto\", a count of rows of at least 0 or a fraction in (0, 1]", ms);
        if (zp::py_gt(ms, py::int_(n))) {
            zp::import_attr("warnings", "warn")(py::str("max_samples (" + py::str(ms).cast<std::string>() +
                                                        ") is greater than the total number of samples (" +
                                                        std::to_string(n) +
                                                        "). max_samples will be set to n_samples for estimation."));
            count = n;
        } else {
            count = py::int_(ms).cast<std::int64_t>();
        }
    } else {
        if (!(zp::py_lt(py::float_(0.0), ms) && zp::py_le(ms, py::float_(1.0))))
            zp::raise(PyExc_ValueError, "max_samples must be in (0, 1], got " + py::repr(ms).cast<std::string>());
        count = zp::py_int(zp::py_mul(ms, py::int_(n))).cast<std::int64_t>();
    }
    const std::int64_t max_depth =
        static_cast<std::int64_t>(std::ceil(std::log2(static_cast<double>(std::max<std::int64_t>(count, 2)))));
    self.attr("max_samples_") = py::int_(count);
    self.attr("max_depth_") = py::int_(max_depth);
    py::list trees;
    self.attr("Trees") = trees;
    py::object weights = generate_normalized_feature(X);
    self.attr("featureDistrib") = weights;
    const auto p = static_cast<std::size_t>(a.shape(1));
    // The sub-samples too come from the held generator when random.sample is the plain one (the
    // same rows in the same order); otherwise random.sample is called and the generators are held
    // for each construction only.
    std::optional<HeldDraws> held =
        static_cast<std::uint64_t>(n) < (std::uint64_t{1} << 32) && zp::HeldGenerator::python_sample_is_plain()
            ? hold_process_generators()
            : std::nullopt;
    const zp::f64_array empty = zp::new_f64({0, static_cast<py::ssize_t>(p)});
    if (held) {
        // Every tree is grown first, the generators held throughout; their states go back before
        // the nodes become Python objects (no Python code runs while they are held).  A failure
        // keeps the trees grown before it, as when the trees are made one by one.
        std::vector<zf::Tree> grown;
        grown.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n_estimators, 0)));
        try {
            for (std::int64_t t = 0; t < n_estimators; ++t) {
                const std::vector<std::uint64_t> picks = zentra::sampling::sample_range_like_python(
                    held->python.stream, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(count));
                std::vector<std::size_t> rows(picks.begin(), picks.end());
                // no rows: the construction fails as it does on an empty table
                grown.push_back(count == 0 ? grow_rows(empty, {}, weights, max_depth, count, 0, &*held)
                                           : grow_rows(a, std::move(rows), weights, max_depth, count, 0, &*held));
            }
        } catch (...) {
            held.reset();
            for (const zf::Tree &tree : grown) {
                py::object root = new_instance(g_itree.get());
                materialise(root, tree, weights);
                trees.append(root);
            }
            throw;
        }
        held.reset();
        for (const zf::Tree &tree : grown) {
            py::object root = new_instance(g_itree.get());
            materialise(root, tree, weights);
            trees.append(root);
        }
        return self;
    }
    py::object sample = zentra::py::import_module("random").attr("sample");
    for (std::int64_t t = 0; t < n_estimators; ++t) {
        py::list picks = sample(zp::import_attr("builtins", "range")(n), count);
        std::vector<std::size_t> rows(static_cast<std::size_t>(count));
        for (std::int64_t r = 0; r < count; ++r)
            rows[static_cast<std::size_t>(r)] = picks[static_cast<std::size_t>(r)].cast<std::size_t>();
        zf::Tree tree;
        {
            std::optional<HeldDraws> each = hold_process_generators();
            tree = count == 0 ? grow_rows(empty, {}, weights, max_depth, count, 0, each ? &*each : nullptr)
                              : grow_rows(a, std::move(rows), weights, max_depth, count, 0, each ? &*each : nullptr);
        }
        py::object root = new_instance(g_itree.get());
        materialise(root, tree, weights);
        trees.append(root);
    }
    return self;
}

py::object forest_fit(py::object self, py::object X, py::object) {
    try {
        return forest_fit_steps(self, X);
    } catch (const std::bad_alloc &) {
        // the growth ran out of memory: refused in the words of the bound
        zp::raise_wrong_value(kTreesWhere, kTreesFit, zp::read<ForestParams>(self).n_estimators);
    }
}

// The routing writes every cell, so the matrices are made without zeros (numpy's empty, whose
// large blocks the kernel may back with huge pages) and are zeroed only when the call fails
// before they are filled.
py::none forest_traverse(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    zp::f64_array a = matrix(X, "RandomPartitionForest._traverse");
    const auto N = static_cast<std::size_t>(a.shape(0)), p = static_cast<std::size_t>(a.shape(1));
    const std::int64_t wanted = tree_count(self, p);
    py::list trees = self.attr("Trees");
    if (wanted < 0)  // no matrices of a negative width
        zp::raise_wrong_value(kTreesWhere, "a number of trees of at least 0", zp::read<ForestParams>(self).n_estimators);
    const auto T = static_cast<std::size_t>(wanted);
    py::object shape = py::make_tuple(N, T);
    self.attr("LD") = np.attr("empty")(shape);
    self.attr("LF") = np.attr("empty")(shape);
    self.attr("LDF") = np.attr("empty")(shape);
    auto LD = score_matrix(self, "LD"), LF = score_matrix(self, "LF"), LDF = score_matrix(self, "LDF");
    double *ld = LD.mutable_data(), *lf = LF.mutable_data(), *ldf = LDF.mutable_data();
    try {
        if (py::len(trees) != T)
            zp::raise(PyExc_ValueError, "RandomPartitionForest holds " + std::to_string(py::len(trees)) +
                                            " trees but n_estimators is " + std::to_string(T) + "; fit it again");
        const double alpha = py::float_(zp::read<ForestParams>(self).alpha).cast<double>();
        std::vector<zf::Tree> flat;
        flat.reserve(T);
        for (py::handle root : trees) flat.push_back(flatten(root, p, alpha != 0.0));
        const double S = py::float_(self.attr("max_samples_")).cast<double>();
        const double n_scored = py::float_(self.attr("XtestSize")).cast<double>();
        const zf::Table table{a.data(), N, p, static_cast<std::ptrdiff_t>(p), 1};
        kernel([&] {
            zf::route_forest(flat, table, S, n_scored, alpha, ld, lf, ldf);
            return 0;
        });
    } catch (...) {
        std::fill(ld, ld + N * T, 0.0);
        std::fill(lf, lf + N * T, 0.0);
        std::fill(ldf, ldf + N * T, 0.0);
        throw;
    }
    return py::none();
}

const zp::Method kTraverse{"_traverse", "(self, X)", forest_traverse,
                           "Fills LD, LF and LDF (XtestSize rows x n_estimators) by routing X through every tree."};

py::object forest_score(py::object self, py::object X) {
    // the rows fit refuses are refused here too, in the same texts (a table without rows passes);
    // _traverse itself routes whatever it is given
    zp::check_scored_table(X, self, {.numeric = true});
    py::object np = zp::lib::numpy();
    X = table_values(X);
    py::tuple shape = np.attr("shape")(X);
    self.attr("XtestSize") = shape[0];
    kTraverse(self, X);
    py::object scD = np.attr("negative")(np.attr("mean")(self.attr("LD"), py::arg("axis") = 1));
    py::object scF = np.attr("mean")(self.attr("LF"), py::arg("axis") = 1);
    py::object scDF = np.attr("negative")(np.attr("mean")(self.attr("LDF"), py::arg("axis") = 1));
    py::object kind = zp::read<ForestParams>(self).anomaly_type;
    if (zp::py_eq(kind, py::str("visit_frequency"))) return scF;
    if (zp::py_eq(kind, py::str("point_wise"))) return scD;
    if (zp::py_eq(kind, py::str("collective_anomaly"))) return scDF;
    zp::raise(PyExc_Exception, "Unsupported Anomaly Type");
}

const zp::Method kForestScore{
    "anomaly_score", "(self, X)", forest_score,
    "One score per row of X, the mean over the trees of the score chosen by anomaly_type; the scores depend on "
    "the whole scored table. Which end is anomalous:\n\n"
    "- \"point_wise\" (minus the similarity of the row to its leaf's training rows) and \"collective_anomaly\" "
    "(minus the similarity times the leaf ratio f): higher is more anomalous; with alpha > 0 both are at most 0.\n"
    "- \"visit_frequency\" (the default; minus f, always below 0), where f = ((training rows of the leaf + 1) / "
    "max_samples_) / ((scored rows in the leaf + 1) / rows scored): its sense depends on how many rows are "
    "scored together. Scoring a table several times larger than max_samples_ (the training table itself, say), "
    "isolated rows reach leaves that few scored rows reach and get the LOWEST scores: rank by "
    "-anomaly_score(X). Scoring a batch of at most about half max_samples_ rows, they get the highest; in "
    "between, the order is mixed.\n\n"
    "With alpha 0, \"collective_anomaly\" is minus \"visit_frequency\" (the opposite sense) and \"point_wise\" "
    "is 0 for every row."};

// True when `threshold` lies above every score the forest's settings can give.
bool threshold_above_every_score(py::handle self, double threshold) {
    if (!(threshold > 0.0)) return false;
    py::object kind = py::reinterpret_borrow<py::object>(self).attr("anomaly_type");
    const double alpha = py::float_(py::reinterpret_borrow<py::object>(self).attr("alpha")).cast<double>();
    if (zp::py_eq(kind, py::str("visit_frequency"))) return true;
    if (zp::py_eq(kind, py::str("point_wise"))) return alpha >= 0.0;
    return alpha > 0.0;
}

py::object forest_predict(py::object self, py::object X) {
    zp::f64_array s = zp::as_f64(kForestScore(self, table_values(X)));
    const auto p = zp::read<ForestParams>(self);
    const double thr = py::float_(p.threshold).cast<double>();
    if (threshold_above_every_score(self, thr))
        zp::import_attr("warnings", "warn")(
            py::str("RandomPartitionForest.predict(): threshold " + float_text(thr) + " lies above every score of "
                    "anomaly_type " + py::repr(p.anomaly_type).cast<std::string>() + " with alpha " +
                    float_text(py::float_(p.alpha).cast<double>()) +
                    " (they are at most 0), so no row is labelled -1; choose threshold in the units of "
                    "anomaly_score"),
            py::handle(PyExc_UserWarning));
    py::array_t<std::int64_t> out(s.size());
    for (py::ssize_t i = 0; i < s.size(); ++i) out.mutable_data()[i] = s.data()[i] >= thr ? -1 : 1;
    return std::move(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Random partition trees and the random partition forest.";
    {
        zp::ClassBuilder c(m, "iTree", {},
                           "Internal node of a random partition tree, built with its whole subtree from the rows X: "
                           "size, depth, featureDistrib, splitAtt, splitValue, left, right, n_nodes.");
        c.def("__init__", "(self, X, featureDistrib, max_depth, sample_size, current_depth)", itree_init,
              "Builds the node and its subtree (draws from Python's random and numpy's global generator).");
        g_itree = c.finish();
    }
    {
        zp::ClassBuilder c(m, "LeafNode", {},
                           "Leaf of a random partition tree: depth, size, n_nodes, freq, freqs, M and Mstd of its "
                           "reference rows (its own rows, else its parent's).");
        c.def("__init__", "(self, X, depth, Xp, sample_size)", leaf_init, "Computes the leaf's fields.");
        g_leaf = c.finish();
    }
    zp::def(m, "getSplit", "(X)", get_split,
            "numpy.random.uniform between the minimum and the maximum of the column X.");
    zp::def(m, "empirical_entropy", "(hist)", empirical_entropy,
            "Entropy in bits of bin counts; the integer 0 when they sum to at most 0 or one is negative.");
    zp::def(m, "obtainFeatureWeight", "(s, nbins)", obtain_feature_weight,
            "max(1 - entropy / log2(nbins), 0.02) of the column s histogrammed in nbins bins.");
    zp::def(m, "generateNormalizedFeature", "(X)", generate_normalized_feature,
            "The feature weights of a table: per-column weights with floor(rows / 8) + 2 bins, divided by their "
            "sum plus 1e-5.");
    zp::def(m, "similarityScore", "(S, node, alpha)", similarity_score,
            "2 ** (-alpha * mean squared standardised distance) of each row of S to the leaf; the integer 0 for "
            "no rows.");
    zp::def(m, "traverse_tree", "(forest, node, treeIdx, obsIdx, X, featureDistrib, depth=0, alpha=0.01)",
            traverse_tree,
            "Routes the rows marked in obsIdx from node and writes column treeIdx of forest.LD, LF and LDF.");

    zp::ClassBuilder c(m, "RandomPartitionForest", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Forest of random partition trees with entropy-weighted split columns.  Sub-samples and split "
                       "columns come from Python's process-wide random generator, split values from numpy's global "
                       "generator; seed both (random.seed, numpy.random.seed) before fit to repeat a forest.  "
                       "Scores depend on the whole scored table; one scoring call at a time per instance (XtestSize, "
                       "LD, LF and LDF are kept on it).\n\n"
                       "Score direction: \"point_wise\" and \"collective_anomaly\" (alpha > 0) are higher-is-more-"
                       "anomalous. The default \"visit_frequency\" compares a leaf's share of the training rows with "
                       "its share of the scored rows, so its sense depends on the scored table: on a table several "
                       "times larger than max_samples_ (the training table itself, say) outliers score LOWEST, rank "
                       "by -anomaly_score(X); on at most about half max_samples_ rows they score highest (see "
                       "anomaly_score).");
    c.init<ForestParams>();
    c.def("fit", "(self, X, y=None)", forest_fit, "Grows n_estimators trees; returns the estimator.");
    c.def(kTraverse);
    c.def(kForestScore);
    c.def("decision_function", "(self, X)", [](py::object self, py::object X) { return kForestScore(self, X); },
          "The same as anomaly_score.");
    c.def("predict", "(self, X)", forest_predict,
          "-1 where anomaly_score is at or above threshold, 1 elsewhere (NaN included). This flags the high end: "
          "the anomalous one for \"point_wise\" and \"collective_anomaly\", and for \"visit_frequency\" only when "
          "at most about half max_samples_ rows are scored at once; on a table several times larger than "
          "max_samples_ flag the lowest visit_frequency scores yourself. A threshold above every score that the "
          "settings can give (the default 0.1 with alpha > 0: the scores are at most 0) labels every row 1, and "
          "predict warns (UserWarning).");
    c.finish();
}
