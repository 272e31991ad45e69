// Deep isolation forest: members that project the table through a random bias-free linear
// network of 20 outputs (LibTorch, float32, weights of a generator of the member's own), then
// standardise, squash with tanh and fit scikit-learn's IsolationForest.  Member seeds come from
// numpy's global legacy generator, seeded with random_state at fit.

#include <string>

#include "zentra/nn/projection_network.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/package_library.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zd = zentra::dif;

namespace {

using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Registers two Python classes, a lazily initialised linear projection and the ensemble detector
// that owns many of them. Fitting resets the member lists, draws one seed per member, and for each
// seed builds a network, computes its representation of the table and fits a forest on it. Scoring
// sends new rows through the stored networks and averages the forests' decision values, and
// prediction thresholds that average at zero. Index i means the same member in the network, forest
// and representation lists, so they must stay in step. Fitting has to come before scoring.
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

constexpr std::int64_t kUnits = 20;
// Combined with each member's seed when a kernel is drawn. Another value would change the weights
// a given seed yields, while kernels already stored stay as they are.
constexpr std::uint64_t kFixedSeed = 4;

// Filled when the module is initialised; fit creates its members through it.
zp::Persistent g_network_cls;

// The projection library of the package's _lib folder, opened once (and never closed).
constinit const zp::LibrarySymbol<zd::GetProjectionOps> projection_ops{zd::kProjectionLibrary,
                                                                         zd::kProjectionOpsSymbol, "projection"};

// The first call yields the library's exported function, the second runs it to get a pointer to
// the table of operations.
const zd::ProjectionOps &ops() { return *projection_ops()(); }

// Runs a native call without the GIL and turns a false result into a Python RuntimeError. The
// callable must not touch Python objects, so callers fetch raw array pointers beforehand.
template <class F>
void checked(F &&f) {
    // Zero-filled, so the message is a valid empty string if the callee fails without writing one.
    char error[512] = {0};
    bool ok;
    {
        ::zentra::py::WithoutGil nogil;
        ok = f(error, static_cast<std::int64_t>(sizeof error));
    }
    // Raised only after the inner scope has ended, because creating a Python exception needs the
    // GIL.
    if (!ok) zp::raise(PyExc_RuntimeError, std::string("the projection network failed: ") + error);
}

// ---------------------------------------------------------------- the member network

py::object network_call(py::object self, py::object x) {
    py::object np = zp::lib::numpy();
    f32_array rows = np.attr("asarray")(x, py::arg("dtype") = np.attr("float32"));
    if (rows.ndim() != 2)
        zp::raise(PyExc_ValueError, "the projection network takes a two-dimensional table, got " +
                                        std::to_string(rows.ndim()) + " dimension(s)");
    const std::int64_t n = rows.shape(0), in = rows.shape(1);
    const std::int64_t units = zp::as_integer(self.attr("units"), "units");
    const zd::ProjectionOps &lib = ops();  // opened with the GIL held
    // The first table fixes the input width: 8 columns give an 8 x 20 kernel with the default
    // units. Later calls skip the draw and reuse the stored kernel, which is what makes scoring
    // apply the same projection as fitting.
    if (self.attr("kernel").is_none()) {
        f32_array W({in, units});
        const auto seed = zd::weight_seed(static_cast<std::uint64_t>(zp::as_integer(self.attr("seed"), "seed")),
                                          kFixedSeed);
        float *w = W.mutable_data();
        checked([&](char *e, std::int64_t size) { return lib.draw_weights(seed, in, units, w, e, size); });
        self.attr("kernel") = W;
    }
    f32_array W(self.attr("kernel"));
    // Stops a table whose width differs from the kernel's before raw pointers reach native code,
    // which is given only the sizes passed here.
    if (W.ndim() != 2 || W.shape(0) != in || W.shape(1) != units)
        zp::raise(PyExc_ValueError, "the projection network takes rows of " + std::to_string(W.shape(0)) +
                                        " values, got " + std::to_string(in));
    f32_array y({n, units});
    const float *xp = rows.data(), *wp = W.data();
    float *yp = y.mutable_data();
    // An empty table skips the native call and returns an array of shape 0 x units.
    if (n > 0) checked([&](char *e, std::int64_t size) { return lib.project(xp, n, in, wp, units, yp, e, size); });
    return std::move(y);
}

// ---------------------------------------------------------------- the detector

struct Params {
    py::object max_samples, n_ensemble, n_estimators, n_jobs, random_state;
    template <class D>
    static void declare(D &d) {
        d.param("network", nullptr, "Stored; no effect.");
        d.param("n_ensemble", &Params::n_ensemble, 50, "Number of members.");
        d.param("n_estimators", &Params::n_estimators, 6, "Trees of each member's isolation forest.");
        d.param("max_samples", &Params::max_samples, 256, "Rows drawn per tree.");
        d.param("n_jobs", &Params::n_jobs, 1, "Workers of each member's isolation forest.");
        d.param("random_state", &Params::random_state, 42, "Seed of numpy's global generator at fit (None leaves it unseeded).");
        d.param("n_processes", 15, "Stored; no effect.");
        d.param("batch_size", 10000, "Stored; no effect (the whole table passes in one call).");
        d.param("device", "cuda", "Stored; no effect.");
        d.param("verbose", 1, "Stored; no effect.");
        d.var_keyword("network_args");
    }
};

// Turns a table into one member's forest input, for fitting and scoring alike. The scaler is new
// on each call, so a row's result depends on the rows passed with it. A projected column that is
// constant over the table, as with a single row, becomes 0; a standardised value of 2 becomes
// about 0.964.
py::object representation(py::object net, py::object X) {
    py::object np = zp::lib::numpy();
    py::object r = net(X);
    r = kStandardScaler()().attr("fit_transform")(r);
    return np.attr("tanh")(r);
}

// Replaces the lists with new ones, so a second fit does not append to the members of the first.
py::none pre_fit(py::object self) {
    for (const char *name : {"net_lst_", "iForest_lst_", "x_reduced_lst_", "score_lst_"}) self.attr(name) = py::list();
    self.attr("decision_scores_") = py::none();
    py::object state = zp::read<Params>(self).random_state;
    // Seeding here, before fit draws the member seeds, makes repeated fits use the same seeds. It
    // also resets the stream for other code that uses numpy's global generator.
    if (!state.is_none()) zp::lib::numpy_random().attr("seed")(state);
    return py::none();
}

const zp::Method kPreFit{"_pre_fit", "(self)", pre_fit,
                         "Resets the members and seeds numpy's global generator with random_state."};

py::object fit(py::object self, py::object X, py::object) {
    const zp::Where jobs = zp::Where::parameter_of("DeepIsolationForest", "n_jobs");
    // Checked before the reset, so a rejected worker count leaves an earlier fit in place.
    zp::require_worker_count(zp::read<Params>(self).n_jobs, jobs);
    kPreFit(self);
    py::object np = zp::lib::numpy();
    const auto p = zp::read<Params>(self);
    py::object size = p.n_ensemble;
    // Seeds run from 0 to 99999, as the upper bound is exclusive. Repeats are possible and give
    // members with equal weights and equal forest seeds.
    py::object seeds = zp::lib::numpy_random().attr("randint")(0, 100000, py::arg("size") = size);
    // Fetched after the reset, since these handles must refer to the new lists; appending to them
    // updates the attributes in place.
    py::list nets = self.attr("net_lst_"), forests = self.attr("iForest_lst_"), reduced = self.attr("x_reduced_lst_");
    py::object rows = np.attr("asarray")(zp::lib::is_data_frame(X) ? py::object(X.attr("to_numpy")()) : X,
                                         py::arg("dtype") = np.attr("float32"));
    const auto members = zp::as_integer(size, "n_ensemble");
    for (std::int64_t i = 0; i < members; ++i) {
        py::object seed = py::int_(seeds[py::int_(i)]);
        py::object net = g_network_cls.obj()(seed);
        // This first call also draws the network's kernel.
        py::object r = representation(net, rows);
        reduced.append(r);
        nets.append(net);
        py::object forest = kIsolationForest()(py::arg("n_estimators") = p.n_estimators,
                                               py::arg("max_samples") = p.max_samples,
                                               py::arg("n_jobs") = zp::capped_workers(p.n_jobs, jobs),
                                               py::arg("random_state") = seed);
        forests.append(forest);
        forest.attr("fit")(r);
    }
    return self;
}

py::object decision_function(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    py::list nets = self.attr("net_lst_"), forests = self.attr("iForest_lst_");
    // Read at scoring time, not remembered from fit. A value lowered since then uses only the
    // first members, and a raised one runs past the end of the lists and raises IndexError.
    const auto members = zp::as_integer(zp::read<Params>(self).n_ensemble, "n_ensemble");
    py::object rows = np.attr("asarray")(zp::lib::is_data_frame(X) ? py::object(X.attr("to_numpy")()) : X,
                                         py::arg("dtype") = np.attr("float32"));
    py::list reps;
    for (std::int64_t i = 0; i < members; ++i) reps.append(representation(nets[py::int_(i)], rows));
    // Without this check, reading the first representation below would fail on an empty list.
    if (members < 1) zp::raise(PyExc_IndexError, "DeepIsolationForest has no member to score with (n_ensemble 0)");
    const py::ssize_t n = py::tuple(reps[0].attr("shape"))[0].cast<py::ssize_t>();
    py::object scores = np.attr("zeros")(py::make_tuple(members, n));
    self.attr("score_lst") = scores;
    // Each member fills one row of the members x n array, which the attribute set above shares.
    // Averaging over axis 0 leaves one value per table row: members scoring [0.1, -0.2] and [-0.3,
    // 0.0] give [-0.1, -0.1].
    for (std::int64_t i = 0; i < members; ++i)
        scores.attr("__setitem__")(py::int_(i), forests[py::int_(i)].attr("decision_function")(reps[py::int_(i)]));
    return np.attr("average")(scores, py::arg("axis") = 0);
}

const zp::Method kDecision{"decision_function", "(self, X)", decision_function,
                           "Mean over the members of their isolation forests' decision values (negative marks "
                           "anomalies; higher is more normal)."};

py::object predict(py::object self, py::object X) {
    // Relies on the trailing-underscore attributes set during fit, so an unfitted detector raises
    // NotFittedError here.
    kCheckIsFitted()(self);
    py::object np = zp::lib::numpy();
    py::object d = kDecision(self, X);
    // The explicit dtype keeps labels integral; otherwise they would take the float type of the
    // scores.
    py::object labels = np.attr("ones_like")(d, py::arg("dtype") = np.attr("int64"));
    // The comparison is strict, so a value of exactly 0 counts as normal: [-0.1, 0, 0.2] gives
    // [-1, 1, 1].
    labels.attr("__setitem__")(np.attr("less")(d, 0), -1);
    return labels;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Deep isolation forest.";
    {
        zp::ClassBuilder c(m, "ProjectionNetwork", {},
                           "Member network: one bias-free linear map to `units` outputs in float32.  Its kernel "
                           "(inputs x units) is drawn N(0, 1) when it first receives input, from a LibTorch "
                           "generator of its own seeded from `seed` and the fixed seed 4 (LibTorch's global seed "
                           "is not touched); equal seeds give equal weights.  Pickles as its weights.");
        // A None kernel is the mark that makes the first call draw the weights.
        c.init("(self, seed, units=20)", {}, [](zp::Args &a) { a.self().attr("kernel") = py::none(); });
        c.def("__call__", "(self, x)", network_call, "x (rows x inputs) times the kernel, as float32.");
        g_network_cls = c.finish();
    }
    zp::ClassBuilder c(m, "DeepIsolationForest", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Ensemble of isolation forests over random linear projections.  fit seeds numpy's global "
                       "generator with random_state (when not None) and draws the member seeds from it.  "
                       "decision_function is higher for more normal rows; predict gives -1 below 0, else 1.  "
                       "Scoring standardises each projection on the scored table itself.");
    c.init<Params>([](zp::Args &a) { a.self().attr("network_args") = py::dict(a["network_args"]); });
    c.def(kPreFit);
    c.def("fit", "(self, X, y=None)", fit, "Builds and fits the members; returns the detector.");
    c.def(kDecision);
    c.def("predict", "(self, X)", predict, "-1 where the decision value is below 0, 1 elsewhere.");
    c.finish();
}
