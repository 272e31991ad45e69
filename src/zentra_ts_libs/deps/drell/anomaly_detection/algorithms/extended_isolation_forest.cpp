// The extended isolation forest: isolation trees that split by random hyperplanes, grown and
// walked by zentra/anomaly/extended_isolation on the pool without the GIL.
#include <cmath>
#include <cstring>
#include <string>

#include "zentra/anomaly/extended_isolation.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct Params {
    py::object extension_level, max_samples, n_estimators, random_state;
    template <class D>
    static void declare(D &d) {
        d.param("n_estimators", &Params::n_estimators, 100, "Trees of the forest.").shown_as("int");
        d.param("max_samples", &Params::max_samples, 256, "Rows each tree is grown on (all rows when fewer).").shown_as("int");
        d.param("extension_level", &Params::extension_level, nullptr,
                "Non-zero components of each split normal less one: 0 splits along one axis, None (or any value "
                "of at least the column count less one) uses every column.")
            .shown_as("int or None");
        d.param("random_state", &Params::random_state, nullptr,
                "Seed of the trees; None draws one from numpy's global generator at every fit.")
            .shown_as("int or None");
    }
};

zp::f64_array finite_table(py::object X, const char *fn) {
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string("ExtendedIsolationForest.") + fn +
                                        "(): X must be two-dimensional (rows x columns), got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a.data()[i]))
            zp::raise(PyExc_ValueError, std::string("ExtendedIsolationForest.") + fn +
                                            "(): X holds NaN or infinite values");
    return a;
}

std::int64_t positive_int(py::object v, const char *name) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        zp::raise(PyExc_TypeError, std::string("The '") + name + "' parameter of ExtendedIsolationForest must be int. Got " +
                                       py::repr(v).cast<std::string>() + " instead.");
    const auto n = zp::convert<std::int64_t>(v, zp::Where::parameter_of("ExtendedIsolationForest", name));
    if (n < 1)
        zp::raise(PyExc_ValueError, std::string("The '") + name +
                                        "' parameter of ExtendedIsolationForest must be at least 1. Got " +
                                        std::to_string(n) + " instead.");
    return n;
}

template <class T>
py::array_t<T> to_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

template <class T>
std::vector<T> from_array(py::handle h) {
    auto a = zp::array_or_null<T>(h);
    if (!a) zp::raise(PyExc_ValueError, "ExtendedIsolationForest: the fitted trees are damaged");
    return std::vector<T>(a.data(), a.data() + a.size());
}

py::object fit(py::object self, py::object X, py::object) {
    // scikit-learn's texts for an empty, complex or non-finite table (the shape rule is the forest's own)
    zp::check_table(X, self, {.series = true, .numeric = true});
    zp::f64_array a = finite_table(X, "fit");
    const std::int64_t n_trees = positive_int(zp::read<Params>(self).n_estimators, "n_estimators");
    const std::int64_t psi = positive_int(zp::read<Params>(self).max_samples, "max_samples");
    py::object level = zp::read<Params>(self).extension_level;
    const std::int64_t d = a.shape(1);
    std::int64_t ext = d - 1;
    if (!level.is_none()) {
        if (PyBool_Check(level.ptr()) || !PyIndex_Check(level.ptr()))
            zp::raise(PyExc_TypeError, "The 'extension_level' parameter of ExtendedIsolationForest must be int or None.");
        ext = zp::convert<std::int64_t>(level, zp::Where::parameter_of("ExtendedIsolationForest", "extension_level"));
        if (ext < 0) zp::raise(PyExc_ValueError, "extension_level must be at least 0.");
    }
    py::object rs = zp::read<Params>(self).random_state;
    std::uint64_t seed;
    if (rs.is_none()) {
        seed = zp::lib::numpy_random().attr("randint")(0, 2147483647L).cast<std::uint64_t>();
    } else if (!PyBool_Check(rs.ptr()) && PyIndex_Check(rs.ptr())) {
        seed = static_cast<std::uint64_t>(
            zp::convert<std::int64_t>(rs, zp::Where::parameter_of("ExtendedIsolationForest", "random_state")));
    } else if (zp::has_attr(rs, "randint")) {  // a numpy RandomState
        seed = rs.attr("randint")(0, 2147483647L).cast<std::uint64_t>();
    } else {
        zp::raise(PyExc_TypeError, "random_state must be None, an int or a numpy RandomState, not " +
                                       py::repr(rs).cast<std::string>());
    }
    // a forest the memory cannot hold is refused before a tree is grown, and one whose growth
    // still runs out of memory is refused in the same words
    const zp::Where trees_where = zp::Where::parameter_of("ExtendedIsolationForest", "n_estimators");
    constexpr std::string_view kTreesFit = "a number of trees whose forest fits in memory";
    py::object n_trees_given = zp::read<Params>(self).n_estimators;
    zp::require_memory_for(za::least_forest_bytes(n_trees, d), trees_where, n_trees_given, kTreesFit);
    za::IsolationForest f;
    bool out_of_memory = false;
    {
        ::zentra::py::WithoutGil nogil;
        const unsigned threads = zentra::parallel::thread_count(static_cast<std::size_t>(n_trees), 4);
        try {
            f = za::grow_forest(a.data(), a.shape(0), d, n_trees, psi, ext, seed, threads);
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) zp::raise_wrong_value(trees_where, kTreesFit, n_trees_given);
    self.attr("tree_start_") = to_array(f.tree_start);
    zp::f64_array normals = to_array(f.normal);
    self.attr("node_normal_") = normals.attr("reshape")(-1, d);
    self.attr("node_offset_") = to_array(f.offset);
    self.attr("node_left_") = to_array(f.left);
    self.attr("node_right_") = to_array(f.right);
    self.attr("node_size_") = to_array(f.size);
    self.attr("max_samples_") = f.sample_size;
    self.attr("n_features_in_") = d;
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    kCheckIsFitted()(self, "tree_start_");
    zp::check_scored_table(X, self, {.series = true, .numeric = true});  // fit's refusals and texts
    zp::f64_array a = finite_table(X, "anomaly_score");
    za::IsolationForest f;
    f.n_features = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
    if (a.shape(1) != f.n_features)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(a.shape(1)) + " features, but ExtendedIsolationForest "
                                    "is expecting " + std::to_string(f.n_features) + " features as input.");
    f.sample_size = py::int_(self.attr("max_samples_")).cast<std::int64_t>();
    f.tree_start = from_array<std::int64_t>(self.attr("tree_start_"));
    f.normal = from_array<double>(self.attr("node_normal_"));
    f.offset = from_array<double>(self.attr("node_offset_"));
    f.left = from_array<std::int64_t>(self.attr("node_left_"));
    f.right = from_array<std::int64_t>(self.attr("node_right_"));
    f.size = from_array<std::int64_t>(self.attr("node_size_"));
    const auto nodes = static_cast<std::int64_t>(f.offset.size());
    bool sound = f.normal.size() == static_cast<std::size_t>(nodes * f.n_features) &&
                 f.left.size() == f.offset.size() && f.right.size() == f.offset.size() &&
                 f.size.size() == f.offset.size() && !f.tree_start.empty();
    for (std::size_t i = 0; sound && i < f.left.size(); ++i)
        sound = (f.left[i] < 0 && f.right[i] < 0) ||
                (f.left[i] > static_cast<std::int64_t>(i) && f.left[i] < nodes && f.right[i] > static_cast<std::int64_t>(i) &&
                 f.right[i] < nodes);
    for (std::int64_t s : f.tree_start) sound = sound && s >= 0 && s < nodes;
    if (!sound) zp::raise(PyExc_ValueError, "ExtendedIsolationForest: the fitted trees are damaged");
    zp::f64_array out = zp::new_f64({a.shape(0)});
    {
        ::zentra::py::WithoutGil nogil;
        const unsigned threads = zentra::parallel::thread_count(static_cast<std::size_t>(a.shape(0)), 256);
        za::score_rows(f, a.data(), a.shape(0), out.mutable_data(), threads);
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The extended isolation forest detector.";
    zp::ClassBuilder c(m, "ExtendedIsolationForest", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "An isolation forest whose trees split by random hyperplanes: at every node a normal vector "
                       "of standard-normal components through a point drawn uniformly in the node's bounding box. "
                       "`anomaly_score` is 2^(-E[h] / c(max_samples)), higher for more anomalous rows.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Grows the trees on the rows of X; returns self.");
    c.def("anomaly_score", "(self, X)", anomaly_score, "One score per row of X in (0, 1]; higher is more anomalous.");
    c.finish();
}
