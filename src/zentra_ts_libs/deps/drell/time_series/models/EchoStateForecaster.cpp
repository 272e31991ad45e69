// EchoStateForecaster: a fixed random reservoir driven by the rows of a series, with a
// linear readout from the reservoir state to the next row.  The weights are drawn from
// the estimator's own seeded generator; the recurrences run on the array buffers.
#include <cmath>

#include "zentra/baseline/baseline.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/domain/state_space.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zb = zentra::baseline;

namespace {

// The objects declared here are used with two pairs of calls: the first yields the Python object
// and the second calls it, as in kRandomState()(seed) or kLinearRegression()().
const zp::LazyAttr kRandomState{"numpy.random", "RandomState"};
const zp::LazyAttr kSparseRand{"scipy.sparse", "rand"};
const zp::LazyAttr kEig{"numpy.linalg", "eig"};
const zp::LazyAttr kLinearRegression{"sklearn.linear_model", "LinearRegression"};

// The reservoir's size, density and seed go to numpy and SciPy as given.
struct EchoParams {
    // These four stay Python objects because they are handed on to Python calls or compared with a
    // name. Only the two numbers below are converted, since the scaling and the window arithmetic
    // are done in C++.
    py::object hidden_units, connectivity, activation, random_state;
    double spectral_radius = 0.6;
    std::int64_t lookback_win = 10;

    // A parameter given with a member pointer is filled into the struct by zp::read. Those given
    // with a default alone have no field, so the code below cannot reach them through EchoParams.
    template <class D>
    static void declare(D &d) {
        using P = EchoParams;
        d.param("hidden_units", &P::hidden_units, 500, "Number of reservoir units.");
        d.param("connectivity", &P::connectivity, 0.25, "Fraction of the reservoir entries that are nonzero.");
        d.param("spectral_radius", &P::spectral_radius, 0.6, "Largest eigenvalue modulus of the scaled reservoir.");
        d.param("activation", &P::activation, "tanh", "Name of the activation; 'tanh' is the only one.");
        d.param("time_column", -1, "Stored only.");
        d.param("feature_columns", zp::fresh_list({0}), "Stored only.");
        d.param("target_columns", zp::fresh_list({0}), "Stored only.");
        d.param("lookback_win", &P::lookback_win, 10, "Rows kept from training; the window length of predict.");
        d.param("pred_win", 1, "Stored only.");
        d.param("random_state", &P::random_state, 42, "Seed of the weight draws (None: fresh entropy).");
    }
};

py::object numpy_fn(const char *name) { return zp::lib::numpy().attr(name); }

// SciPy refuses a density outside [0, 1] with its own error, but a NaN passes its range check and
// fails its int() of the entry count raw: refused here, before any weight is drawn.
void require_density(const EchoParams &p) {
    if (zp::is_nan_number(p.connectivity))
        zp::raise_wrong_value(zp::Where::parameter_of("EchoStateForecaster", "connectivity"),
                              "a fraction in [0, 1] of nonzero reservoir entries", p.connectivity);
}

// All three weight matrices come from one RandomState, so the order of the draws is part of the
// result: swapping two of them, or adding one in between, gives other weights for the same seed.
// fit calls this with the column count of X for both sizes.
void pre_fit_initialize(py::object self, py::object input_size, py::object output_size) {
    const auto p = zp::read<EchoParams>(self);
    require_density(p);
    py::object rs = kRandomState()(p.random_state);
    const py::object &hidden = p.hidden_units;
    self.attr("W_in_") = rs.attr("uniform")(-0.1, 0.1, py::make_tuple(input_size, hidden));
    // The generator object is passed on, not the seed. SciPy therefore continues the stream after
    // the W_in_ draw, where the seed would start the same stream again.
    py::object sparse = kSparseRand()(hidden, hidden, py::arg("density") = p.connectivity,
                                      py::arg("random_state") = rs);
    zp::f64_array w = zp::as_f64(sparse.attr("toarray")());
    // d points into the buffer of w, so the shift and the scaling below edit w in place and w must
    // stay alive until both are done.
    double *d = w.mutable_data();
    // The test for a positive value leaves the empty entries at zero and so keeps the reservoir
    // sparse. SciPy draws the filled entries from [0, 1): 0.7 becomes 0.2 and 0.1 becomes -0.4.
    for (py::ssize_t i = 0; i < w.size(); ++i)
        if (d[i] > 0) d[i] -= 0.5;  // nonzero entries uniform on [-0.5, 0.5)
    // numpy's eig returns the eigenvalues first and the eigenvectors second. The matrix is not
    // symmetric, so eigenvalues may be complex; abs turns them into moduli before the largest is
    // taken.
    py::object eigenvalues = py::tuple(kEig()(w))[0];
    const double e_max = numpy_fn("max")(numpy_fn("abs")(eigenvalues)).cast<double>();
    // A matrix without cycles, such as a 2 x 2 one whose single nonzero entry is off the diagonal,
    // has only zero eigenvalues. The divisor below would then be zero, so the case is refused
    // before any entry is divided.
    if (e_max == 0.0)
        zp::raise(PyExc_ValueError,
                  "the reservoir has no nonzero eigenvalue (connectivity " +
                      py::repr(p.connectivity).cast<std::string>() +
                      " leaves it without cycles), so it cannot be scaled to the spectral radius");
    // Dividing a matrix by a number divides its eigenvalues by the same number. With a largest
    // modulus of 3 and a spectral_radius of 0.6 the divisor is 5, and the largest modulus becomes
    // 0.6.
    const double divisor = std::fabs(e_max) / p.spectral_radius;
    for (py::ssize_t i = 0; i < w.size(); ++i) d[i] /= divisor;
    self.attr("W_s_") = w;
    // The feedback weights have one row per output column, the same layout as W_in_. weights_of
    // relies on both having the same number of rows.
    self.attr("W_fb_") = rs.attr("uniform")(-0.1, 0.1, py::make_tuple(output_size, hidden));
    // Another activation leaves activation_fun_ unset. fit has refused such a name before it gets
    // here, so this matters only when the method is called by itself.
    if (zp::is_prediction_type(p.activation, "tanh")) self.attr("activation_fun_") = numpy_fn("tanh");
}

const zp::Method kPreFitInitialize{"_pre_fit_initialize", "(self, input_size, output_size)", pre_fit_initialize,
                                   "Draws the fixed weights from a RandomState(random_state) of the estimator's own, "
                                   "in this order: `W_in_` (input_size x H, uniform on [-0.1, 0.1)), the sparse "
                                   "reservoir (density `connectivity`, nonzero entries shifted to [-0.5, 0.5)) "
                                   "scaled to `spectral_radius` as `W_s_`, and `W_fb_` (output_size x H); sets "
                                   "`activation_fun_` for 'tanh'."};

// Runs as the first step of fit, so an unsupported activation is refused before any weight is
// drawn or any fitted attribute is set.
void require_activation(py::handle self) {
    py::object activation = zp::read<EchoParams>(self).activation;
    if (!zp::is_prediction_type(activation, "tanh"))
        zp::raise(PyExc_ValueError,
                  "activation must be 'tanh', the only activation, got " + py::repr(activation).cast<std::string>());
}

// Zero is a valid look-back: fit then keeps an empty table and predict starts from a zero state. A
// negative value is refused because predict casts the result to an unsigned size and fit uses it
// to compute a slice start.
std::int64_t lookback_of(py::handle self) {
    const auto L = zp::read<EchoParams>(self).lookback_win;
    if (L < 0) zp::raise(PyExc_ValueError, "lookback_win must not be negative, got " + std::to_string(L));
    return L;
}

// The fixed weights as buffers, checked against the column count k.
struct Weights {
    zp::f64_array w_in, w_s, w_fb;
    // The Reservoir holds bare pointers into the three arrays, so the Weights object must outlive
    // it; fit and predict both keep it in a local for that reason. The two sizes are the column
    // count, from the rows of W_in_, and the unit count, from W_s_.
    zb::Reservoir reservoir() const {
        return {w_in.data(), w_s.data(), w_fb.data(), static_cast<std::size_t>(w_in.shape(0)),
                static_cast<std::size_t>(w_s.shape(0))};
    }
};

// Reads the weights back from the estimator's attributes, which Python code can replace at any
// time. The shapes are checked here because the recurrences then work on plain pointers and two
// sizes.
Weights weights_of(py::handle self, py::ssize_t k) {
    Weights w{zp::as_f64(self.attr("W_in_")), zp::as_f64(self.attr("W_s_")), zp::as_f64(self.attr("W_fb_"))};
    zp::require_ndim(w.w_in, 2, "W_in_");
    zp::require_ndim(w.w_s, 2, "W_s_");
    zp::require_ndim(w.w_fb, 2, "W_fb_");
    const py::ssize_t H = w.w_s.shape(0);
    // With 3 columns and 500 units, W_in_ and W_fb_ must both be 3 x 500 and W_s_ must be 500 x
    // 500.
    if (w.w_s.shape(1) != H || w.w_in.shape(1) != H || w.w_fb.shape(1) != H || w.w_fb.shape(0) != w.w_in.shape(0))
        zp::raise(PyExc_ValueError, "the reservoir weights do not fit together");
    // This comes after the check of the weights against each other, so the row count of W_in_ can
    // be reported as the fitted column count.
    if (w.w_in.shape(0) != k)
        zp::raise(PyExc_ValueError, "X has " + std::to_string(k) + " columns, the model was fitted on " +
                                        std::to_string(w.w_in.shape(0)));
    return w;
}

// The recurrence yields one state for each row that has a successor, and the readout learns to map
// such a state to the next row. What predict needs to carry on is stored too: the last rows, the
// last state and the last output.
py::object fit(py::object self, py::object X, py::object) {
    require_activation(self);
    py::array x = numpy_fn("asarray")(X);
    zp::require_ndim(x, 2, "X");
    const py::ssize_t n = x.shape(0), k = x.shape(1);
    // Each column is both an input and a predicted output, so the two sizes are equal.
    kPreFitInitialize(self, py::int_(k), py::int_(k));
    const std::int64_t L = lookback_of(self);
    // With 100 rows and a look-back of 10 this keeps rows 90 to 99; a look-back above the row
    // count starts at 0 and keeps them all. Zero needs a start of n, which gives an empty table
    // that still has k columns. The copy detaches the stored rows from the caller's array.
    self.attr("lookback_data_X_") = x[py::slice(L == 0 ? n : std::max<py::ssize_t>(n - L, 0), n, 1)].attr("copy")();
    // A single row has no next row to learn from, and an empty table would ask for -1 state rows
    // below.
    if (n < 2) zp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    const Weights w = weights_of(self, k);
    const zb::Reservoir r = w.reservoir();
    zp::f64_array values = zp::as_f64(x);
    // The output arrays are created before the interpreter lock is released, because making a
    // Python object needs the lock. The recurrence itself touches only their raw buffers.
    zp::f64_array states = zp::new_f64({n - 1, static_cast<py::ssize_t>(r.hidden)});
    zp::f64_array last_state = zp::new_f64({1, static_cast<py::ssize_t>(r.hidden)});
    {
        ::zentra::py::WithoutGil nogil;
        zb::esn_training_states(r, values.data(), static_cast<std::size_t>(n), states.mutable_data(),
                                last_state.mutable_data());
    }
    py::object readout = kLinearRegression()();
    // State i is paired with row i + 1: five rows give four states, fitted against rows 1 to 4.
    readout.attr("fit")(states, x[py::slice(1, n, 1)]);
    self.attr("w_out_") = readout;
    self.attr("last_state_") = last_state;
    // The last training row is the feedback for the first step of a later predict. Slicing, not
    // indexing, keeps it a 1 x k table, and the copy keeps it apart from X.
    self.attr("last_output_") = x[py::slice(n - 1, n, 1)].attr("copy")();
    return self;
}

// Either continues from the state left by fit, with the kept training rows put in front of X, or
// starts from zeros over X alone. Both ways then share the same window count, recurrence and
// readout.
py::object predict(py::object self, py::object X, py::object prediction_type) {
    py::array x = numpy_fn("asarray")(X);
    zp::require_ndim(x, 2, "X");
    const py::ssize_t forecast_len = x.shape(0);
    const std::int64_t L = lookback_of(self);
    py::array working;
    zp::f64_array state, output;
    // A look-back of 0 takes the zero-state branch whatever the prediction type, as there are no
    // kept rows to put in front of X.
    if (L > 0 && !zp::is_prediction_type(prediction_type, "training")) {
        // With the full look-back of L kept rows and m new ones this gives L + m rows and so m
        // windows. When training had fewer than L rows, fewer windows come out: 6 kept rows, a
        // look-back of 10 and 8 new rows give 4.
        working = numpy_fn("concatenate")(py::make_tuple(self.attr("lookback_data_X_"), x));
        // numpy's array() makes a copy, and that is needed here: the recurrence writes into state
        // and output. Working on the stored attributes would make a second predict start where the
        // first one ended.
        state = zp::as_f64(numpy_fn("array")(self.attr("last_state_"), py::arg("dtype") = numpy_fn("float64")));
        output = zp::as_f64(numpy_fn("array")(self.attr("last_output_"), py::arg("dtype") = numpy_fn("float64")));
    } else {
        working = x;
        if (forecast_len == 0) zp::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        // Only the unit count is read from W_s_ at this point; its full shape is checked by
        // weights_of below.
        state = zp::new_f64({1, py::array(self.attr("W_s_")).shape(0)});
        std::fill_n(state.mutable_data(), state.size(), 0.0);
        output = zp::new_f64({1, x.shape(1)});
        std::fill_n(output.mutable_data(), output.size(), 0.0);
    }
    const Weights w = weights_of(self, working.shape(1));
    const zb::Reservoir r = w.reservoir();
    // The recurrence writes through both pointers, so their sizes must match the reservoir
    // exactly. This catches stored attributes that were replaced, or that belong to weights of
    // another size.
    if (static_cast<std::size_t>(state.size()) != r.hidden || static_cast<std::size_t>(output.size()) != r.k)
        zp::raise(PyExc_ValueError, "last_state_ or last_output_ does not fit the reservoir");
    const py::ssize_t rows = working.shape(0);
    // 12 rows with a look-back of 10 give 2 windows. The comparison comes first so that too few
    // rows give 0 and not a negative count.
    const py::ssize_t windows = rows > L ? rows - L : 0;
    if (windows == 0) zp::raise(PyExc_ValueError, "need at least one array to concatenate");
    zp::f64_array values = zp::as_f64(working);
    zp::f64_array states = zp::new_f64({windows, static_cast<py::ssize_t>(r.hidden)});
    {
        ::zentra::py::WithoutGil nogil;
        // state and output are read and overwritten: they enter as the starting point and carry
        // the reservoir from one window to the next. The states array receives one row per window
        // for the readout.
        zb::esn_lookback_states(r, values.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(L),
                                state.mutable_data(), output.mutable_data(), states.mutable_data());
    }
    py::object outputs = self.attr("w_out_").attr("predict")(states).attr("astype")(numpy_fn("float64"));
    // More windows than rows of X can arise when lookback_win is lowered after fit. With 10 kept
    // rows, a look-back now of 4 and 3 new rows there are 13 rows and 9 windows; the last 3 are
    // the ones that belong to X.
    if (forecast_len < windows) outputs = outputs[py::slice(windows - forecast_len, windows, 1)];
    return outputs;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "An echo-state (reservoir) network forecaster of multivariate series, one row ahead.";
    zp::ClassBuilder c(m, "EchoStateForecaster", zp::state_space_bases(false),
                       "Predicts every column of a series one row ahead: a fixed random reservoir of "
                       "`hidden_units` tanh units is driven by the rows, with output feedback, and a linear "
                       "readout maps the state after a row to the next row.");
    c.init<EchoParams>();
    // The same Method object is called directly by fit and registered here, so its name, signature
    // and documentation are kept in one place.
    c.def(kPreFitInitialize);
    c.def("fit", "(self, X, y=None)", fit,
          "Draws the weights, keeps the last `lookback_win` rows, runs the reservoir over the rows of X (each "
          "step's feedback the row before) and fits the readout (`w_out_`, a LinearRegression) from the n - 1 "
          "states to rows 1 .. n-1. y is not read. An activation other than 'tanh' raises ValueError.");
    c.def("predict", "(self, X, prediction_type='sliding')", predict,
          "One prediction per row of X: each from the `lookback_win` rows before it (the kept training rows "
          "followed by X), the reservoir carried on from window to window from the state and feedback left by "
          "training. With 'training', from a zero state over X alone: rows(X) - lookback_win predictions.");
    c.finish();
}
