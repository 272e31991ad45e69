// The negative-sampling detector: a dense network (the shared neural layer, on LibTorch) learns to tell the real
// rows from rows drawn uniformly in a box around them; its output is the probability that
// a row is real (higher is more normal).
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "zentra/py/array.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Trains a binary classifier to tell the given rows from synthetic ones and uses its output as a
// score. `fit` optionally standardises the table, has `training_samples` add and shuffle in the
// synthetic rows, and trains the classifier held in `base_model`; `anomaly_score` repeats the
// scaling with the stored scaler and takes the first output column, which `predict` compares with
// the threshold. `fit` leaves the classifier, `scaler` and `data_col` on the Python object for
// later scoring. Sampling, shuffling and the seed of an unseeded network draw from numpy's global
// generator, so the order of those steps affects the result.
const zp::LazyAttr kStandardScaler{"sklearn.preprocessing", "StandardScaler"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};

py::object pd() { return zp::lib::pandas(); }

using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------- the network

// The optimizer names the network knows.
const std::vector<std::string> &optimizer_names() {
    // One list serves both the membership test and the error message in `network_init`, so the two
    // cannot disagree; the message names the optimizers in this order.
    static const std::vector<std::string> names{"adam", "sgd", "rmsprop", "adagrad"};
    return names;
}

py::object nn(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }

// Dense(relu) + Dropout, then n_hidden_layers more such pairs, then Dense(1, sigmoid), on the
// shared neural layer (which opens LibTorch at the first network).
// The most weights the network may hold (input_dim * layer_width + n_hidden_layers *
// (layer_width**2 + layer_width) + 2 * layer_width + 1, the biases included): 2**28, a
// gigabyte of float32.
constexpr double kMaxWeights = 268435456.0;

py::object build_network(py::handle self) {
    py::object s = py::reinterpret_borrow<py::object>(self);
    const auto input_dim = zp::read_param<std::int64_t>(s, "input_dim");
    const auto width = zp::read_param<std::int64_t>(s, "layer_width");
    const auto hidden = zp::read_param<std::int64_t>(s, "n_hidden_layers");
    const double dropout = zp::read_param<double>(s, "dropout");
    // Zero extra hidden layers is allowed and leaves one Dense and Dropout pair before the output.
    // `input_dim` is checked by `network_init` before it calls this function.
    if (width < 1 || hidden < 0) zp::raise(PyExc_ValueError, "the network needs at least one unit per layer");
    // sizes checked before LibTorch allocates anything (counted in double: no overflow)
    const double w = static_cast<double>(width);
    // The terms are the first layer, the further hidden layers and the output unit, each with its
    // biases. For `input_dim` 4, width 8 and 10 further layers that is 4 * 8 + 8 = 40, then 10 *
    // (64 + 8) = 720, then 8 + 1 = 9, in total 769. Doubles hold whole numbers exactly up to
    // 2**53, far above the cap, so rounding cannot change the comparison near it.
    const double weights = static_cast<double>(input_dim) * w + w + static_cast<double>(hidden) * (w * w + w) + w + 1.0;
    if (weights > kMaxWeights) {
        // the exact count, in Python integers
        const py::int_ d(input_dim), u(width), h(hidden), one(1);
        // The refused count can exceed 64 bits, and a double would lose its last digits, so the
        // figure for the message is built again from Python integers with the same terms as
        // `weights`. A change to the layer layout has to be made in both sums.
        py::object count = zp::py_add(zp::py_add(zp::py_mul(d, u), u),
                                      zp::py_add(zp::py_mul(h, zp::py_add(zp::py_mul(u, u), u)), zp::py_add(u, one)));
        zp::raise(PyExc_ValueError, zp::class_name_of(s) + ": a network of input_dim=" + std::to_string(input_dim) +
                                        ", layer_width=" + std::to_string(width) + " and n_hidden_layers=" +
                                        std::to_string(hidden) + " would hold " + py::str(count).cast<std::string>() +
                                        " weights, more than the cap of 2**28 (268435456): lower input_dim, "
                                        "layer_width or n_hidden_layers");
    }
    py::list layers;
    layers.append(nn("Input")(py::make_tuple(input_dim)));
    // The bound is inclusive: the first pair plus `hidden` more. The default of 10 gives 11 relu
    // layers, and the sigmoid layer after the loop is the twelfth Dense.
    for (std::int64_t i = 0; i <= hidden; ++i) {
        layers.append(nn("Dense")(width, py::arg("activation") = "relu"));
        layers.append(nn("Dropout")(dropout));
    }
    layers.append(nn("Dense")(1, py::arg("activation") = "sigmoid"));
    // The network receives `_seed`, the number settled in `network_init`, because `seed` itself
    // may be None.
    py::object net = nn("Network")(layers, py::arg("seed") = s.attr("_seed"));
    net.attr("compile")(py::arg("loss") = "binary_crossentropy", py::arg("optimizer") = s.attr("optimizer"));
    return net;
}

void network_init(zp::Args &a) {
    py::object self = a.self();
    py::object optimizer = self.attr("optimizer");
    bool known = false;
    // The string test guards the cast inside the loop; a value of another type leaves `known`
    // false and is reported through its repr like an unknown name.
    if (PyUnicode_Check(optimizer.ptr()))
        for (const auto &name : optimizer_names()) known = known || py::cast<std::string>(optimizer) == name;
    if (!known) {
        std::string names;
        for (const auto &name : optimizer_names()) names += (names.empty() ? "'" : ", '") + name + "'";
        zp::raise(PyExc_ValueError, "optimizer must be one of " + names + ", got " + py::repr(optimizer).cast<std::string>());
    }
    if (zp::read_param<std::int64_t>(self, "input_dim") < 1) zp::raise(PyExc_ValueError, "input_dim must be at least 1");
    py::object seed = self.attr("seed");
    // A missing seed is replaced by a draw from 0 to 2147483646, as the upper bound of `randint`
    // is exclusive. The draw advances numpy's global generator, so it comes after the optimizer
    // and input checks: a call they refuse leaves that generator untouched. `seed` keeps the
    // caller's None.
    self.attr("_seed") = seed.is_none() ? zp::lib::numpy_random().attr("randint")(0, py::int_(2147483647)) : seed;
    self.attr("_network") = build_network(self);
}

// The rows as a float32 table of the network's width.
f32_array network_rows(py::handle self, py::object x) {
    // Going through `asarray` lets a data frame in as well as an array or nested list; the
    // `f32_array` type then guarantees a C-contiguous float32 buffer.
    f32_array rows = zp::np().attr("asarray")(x, py::arg("dtype") = zp::np().attr("float32"));
    const auto width = zp::as_integer(py::reinterpret_borrow<py::object>(self).attr("input_dim"), "input_dim");
    // A single row must still be a table: with `input_dim` 4, shape (1, 4) passes and shape (4,)
    // is refused.
    if (rows.ndim() != 2 || rows.shape(1) != width)
        zp::raise(PyExc_ValueError, "the network takes rows of " + std::to_string(width) + " values, got shape " +
                                        py::str(py::tuple(rows.attr("shape"))).cast<std::string>());
    return rows;
}

py::object network_fit(py::object self, py::object x, py::object y, std::int64_t epochs, std::int64_t batch_size,
                       py::object verbose) {
    f32_array rows = network_rows(self, x);
    // Flattening accepts labels given as a column of shape (n, 1) as well as (n,); the size test
    // below then compares the number of values with the number of rows.
    f32_array labels = zp::np().attr("ravel")(zp::np().attr("asarray")(y, py::arg("dtype") = zp::np().attr("float32")));
    const py::ssize_t n = rows.shape(0);
    if (labels.size() != n)
        zp::raise(PyExc_ValueError, "y must hold one label per row: " + std::to_string(n) + " rows, " +
                                        std::to_string(labels.size()) + " labels");
    if (batch_size < 1) zp::raise(PyExc_ValueError, "batch_size must be at least 1, got " + std::to_string(batch_size));
    // Training acts on the network built at construction, so a second call continues from the
    // current weights rather than starting again. `verbose` is reduced to true or false here, so
    // the detector's default of 3 has the same effect as 1.
    self.attr("_network").attr("fit")(rows, labels, py::arg("batch_size") = batch_size, py::arg("epochs") = epochs,
                                      py::arg("shuffle") = true, py::arg("verbose") = zp::py_truth(verbose));
    return self;
}

py::object network_predict(py::object self, py::object x, py::object verbose) {
    f32_array rows = network_rows(self, x);
    // The whole table goes through as one batch, so memory use grows with the number of rows. The
    // lower bound of 1 keeps the batch size positive when the table is empty.
    return self.attr("_network").attr("predict")(rows, py::arg("batch_size") = std::max<py::ssize_t>(rows.shape(0), 1));
}

void define_network(py::module_ &m) {
    zp::ClassBuilder c(m, "DenseBinaryClassifier", {},
                       "A dense binary classifier: Dense(relu) then Dropout, `n_hidden_layers` more such pairs, "
                       "then Dense(1, sigmoid); Glorot-uniform weights, zero biases, binary cross-entropy, and the "
                       "optimizer `optimizer` (\"adam\", \"sgd\", \"rmsprop\" or \"adagrad\", with their usual "
                       "settings), on the shared neural layer (zentra_ts_libs._nn). Its own random generator "
                       "(weights, dropout, batch order) is seeded by `seed`, or, when None, by a number drawn from "
                       "numpy's global generator. Copies and pickles with its weights, optimizer and generator "
                       "state. The network holds at most 2**28 weights (input_dim * layer_width + "
                       "n_hidden_layers * (layer_width**2 + layer_width) + 2 * layer_width + 1): a larger one is "
                       "refused with ValueError before anything is allocated.");
    c.init("(self, input_dim, dropout=0.5, layer_width=8, n_hidden_layers=10, optimizer='adam', seed=None)", {},
           network_init);
    c.def("fit", "(self, x, y, epochs=1, batch_size=32, verbose=1)", network_fit,
          "Trains on the rows `x` with the 0/1 labels `y` for `epochs` passes in shuffled batches of `batch_size`; "
          "with `verbose` other than 0 it prints one line per epoch. Returns the network.");
    c.def("predict", "(self, x, verbose=0)", network_predict,
          "The probability of label 1 for every row of `x` (an array or data frame): an (n, 1) float32 array.");
    c.def(
        "count_params", "(self)", [](py::object self) { return self.attr("_network").attr("count_params")(); },
        "The number of weights and biases.");
    c.def(
        "__eq__", "(self, other)",
        [](py::object self, py::object other) -> py::object {
            // For an object of another class, NotImplemented lets Python try the other operand's
            // comparison and then fall back to identity, instead of deciding the answer here.
            if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // The cheap configuration comparison comes first and can end the test before any
            // network state is fetched. `seed` is not in the list, so two networks that differ
            // just in that attribute can still be equal when their states are.
            for (const char *k : {"input_dim", "dropout", "layer_width", "n_hidden_layers", "optimizer"})
                if (!zp::py_eq(self.attr(k), other.attr(k))) return py::bool_(false);
            py::object a = self.attr("_network").attr("__getstate__")()[py::str("_network")];
            py::object b = other.attr("_network").attr("__getstate__")()[py::str("_network")];
            return py::bool_(zp::py_eq(a, b));
        },
        "Networks are equal when their configuration, weights, optimizer and random generator state are.");
    // Equality depends on weights that training changes, so a hash could not stay consistent with
    // it; instances cannot be dictionary keys or set members.
    c.attr("__hash__", py::none());
    c.finish();
}

// ---------------------------------------------------------------- the detector

struct NSAParams {
    // The values stay Python objects and are converted or tested where they are used: `scale` by
    // its truth value, `sample_ratio` in a Python multiplication, `anomaly_threshold` in a Python
    // comparison. `base_model` has two roles, a constructor argument and the place where `fit`
    // keeps the network it builds.
    py::object anomaly_threshold, base_model, batch_size, dropout, epochs, layer_width, n_hidden_layers, optimizer, sample_delta, sample_ratio, scale, score_sign, seed, verbose;
    template <class D>
    static void declare(D &d) {
        d.param("scale", &NSAParams::scale, zp::required, "Standardise the columns before sampling, training and scoring.");
        d.param("sample_ratio", &NSAParams::sample_ratio, zp::required, "Synthetic rows per real row (the count is truncated).");
        d.param("sample_delta", &NSAParams::sample_delta, zp::required, "Widening of each column's sampling interval, as a share of its range.");
        d.param("anomaly_threshold", &NSAParams::anomaly_threshold, 0.8, "Score threshold of `predict`.");
        d.param("base_model", &NSAParams::base_model, nullptr,
                "The classifier; None: `fit` builds the network with `_get_model` and keeps it here.");
        // Just the sign matters: `predict` asks whether the value is below 0, so -1 and -5 behave
        // alike, and 0 counts with the positive values.
        d.param("score_sign", &NSAParams::score_sign, -1, "Negative: a high score is normal (the anomalous side of the threshold is below).");
        d.param("dropout", &NSAParams::dropout, 0.5, "Dropout rate after every hidden layer.");
        d.param("layer_width", &NSAParams::layer_width, 8, "Units of every hidden layer.");
        d.param("n_hidden_layers", &NSAParams::n_hidden_layers, 10, "Hidden layers after the first one.");
        d.param("epochs", &NSAParams::epochs, 1000, "Training epochs.");
        d.param("batch_size", &NSAParams::batch_size, 10, "Training batch size.");
        d.param("verbose", &NSAParams::verbose, 3, "Verbosity handed to the network's training and prediction.");
        d.param("seed", &NSAParams::seed, 42, "Seed of numpy's global generator and of the network; None leaves both unseeded.");
        d.param("optimizer", &NSAParams::optimizer, "adam", "Name of the network's optimizer.");
    }
};

py::object get_model(py::object self, py::object input_dim, py::object dropout, py::object layer_width,
                     py::object n_hidden_layers) {
    // The class is looked up by name in the imported module when a network is needed. The four
    // leading arguments of the call are positional, so their order must stay that of the
    // `DenseBinaryClassifier` constructor.
    py::object cls = zentra::py::import_module("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling")
                         .attr("DenseBinaryClassifier");
    return cls(input_dim, dropout, layer_width, n_hidden_layers, py::arg("optimizer") = zp::read<NSAParams>(self).optimizer,
               py::arg("seed") = zp::read<NSAParams>(self).seed);
}
const zp::Method kGetModel{"_get_model", "(self, input_dim, dropout, layer_width, n_hidden_layers)", get_model,
                           "A new dense binary classifier of `input_dim` inputs (see DenseBinaryClassifier), "
                           "with the estimator's optimizer and seed."};

py::object neg_sample(py::object self, py::object pos_sample, py::object n_points) {
    py::object frame = pd().attr("DataFrame")();
    py::object delta = zp::read<NSAParams>(self).sample_delta;
    py::object uniform = zp::lib::numpy_random().attr("uniform");
    // Columns are drawn one after another and independently, so the synthetic rows keep the range
    // of each column but not the relations between columns. The column order decides which draws
    // of the global generator a column receives.
    for (py::handle col : pos_sample.attr("columns")) {
        py::object values = pos_sample[col];
        py::object lo = zp::np().attr("min")(values), hi = zp::np().attr("max")(values);
        py::object r = hi - lo;
        // For a column running from 2 to 6 with `sample_delta` 0.5, r is 4 and the interval goes
        // from 2 - 2 = 0 to 6 + 2 = 8. A constant column has r = 0, so both bounds are equal and
        // its synthetic values repeat the constant.
        frame[col] = uniform(py::arg("low") = lo - delta * r, py::arg("high") = hi + delta * r,
                             py::arg("size") = n_points);
    }
    return frame;
}
const zp::Method kNegSample{"_get_neg_sample", "(self, pos_sample, n_points)", neg_sample,
                            "`n_points` synthetic rows with the columns of `pos_sample`, each column drawn from "
                            "numpy's global generator uniformly on [lo - delta * r, hi + delta * r) around its "
                            "range."};

// The synthetic row count is int(rows * sample_ratio), for the rows of `table`: a NaN or an
// infinite ratio gives none, nor does one whose product is infinite or reaches 2**63; each is
// refused naming the parameter (where int() meets an infinity, also as its OverflowError).  A
// table without a length is left to the steps that read it.
void require_synthetic_count(py::handle self, py::handle table) {
    py::handle ratio = zp::read<NSAParams>(self).sample_ratio;
    const zp::Where w = zp::Where::parameter_of("NeuralNetworkNSA", "sample_ratio");
    const std::optional<double> r = zp::read_finite_number(ratio, w, "a finite float");
    const Py_ssize_t rows = PyObject_Length(table.ptr());
    // A failed length call leaves a Python error pending; it has to be cleared before control
    // returns, or it would surface in a later, unrelated call.
    if (rows < 0) zp::drop_error();
    if (!r || rows < 0) return;
    const double count = *r * static_cast<double>(rows);  // as Python's float product gives it
    if (!(std::isfinite(count) && count < 0x1p63))
        zp::raise_wrong_value_also(std::isinf(count) ? PyExc_OverflowError : nullptr, w,
                                   "a ratio giving fewer than 2**63 synthetic rows for " + std::to_string(rows) + " rows",
                                   ratio);
}

py::object training_samples(py::object self, py::object positive_sample) {
    require_synthetic_count(self, positive_sample);
    const double rows = static_cast<double>(py::len(positive_sample));
    // The product follows Python's own arithmetic for whatever number type the ratio has, and the
    // conversion to int truncates: 3 rows with ratio 1.5 give 4.5, hence 4 synthetic rows.
    py::object count = py::int_(py::reinterpret_steal<py::object>(
        PyNumber_Multiply(py::float_(rows).ptr(), zp::read<NSAParams>(self).sample_ratio.ptr())));
    py::object negative = kNegSample(self, positive_sample, count);
    // `assign` returns a new frame with the label column added, which is why the caller's frame
    // does not gain one.
    py::object real = positive_sample.attr("assign")(py::arg("class_label") = 1);
    negative = negative.attr("assign")(py::arg("class_label") = 0);
    // Both frames number their rows from 0, so joining them as they are could repeat index labels.
    // `ignore_index` renumbers them: 3 real and 4 synthetic rows become 0 to 6.
    py::object data = pd().attr("concat")(py::make_tuple(real, negative), py::arg("ignore_index") = true,
                                          py::arg("sort") = true);
    // Shuffling works by asking for the rows in a permuted index order, which needs unique labels.
    // Features and label move together because they are columns of the same frame.
    return data.attr("reindex")(zp::lib::numpy_random().attr("permutation")(data.attr("index")));
}
const zp::Method kTrainingSamples{"_generate_training_samples", "(self, positive_sample)", training_samples,
                                  "The real rows (class_label 1) and int(rows * sample_ratio) synthetic rows "
                                  "(class_label 0), in one random order; the given frame is left unchanged."};

py::object as_plain_table(py::object X) {
    // Values become float64 and a data frame loses its column names, so training and scoring match
    // columns by position, not by name. A table whose columns come in another order at scoring
    // time would be read as if they were in the training order.
    X = X.attr("astype")(zp::np().attr("float64"));
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    return X;
}

py::object framed(py::object values, py::object columns) {
    return pd().attr("DataFrame")(values, py::arg("columns") = columns);
}

py::object fit(py::object self, py::object X, py::object y) {
    require_synthetic_count(self, X);  // before the generators are reseeded and the network is built
    py::object seed = zp::read<NSAParams>(self).seed;
    // Reseeding affects numpy's global generator for the whole process, not just this detector. It
    // precedes the sampling and shuffling below, so a fixed seed makes both repeatable for the
    // same table.
    if (!seed.is_none()) zp::lib::numpy_random().attr("seed")(seed);
    X = X.attr("copy")();
    const py::ssize_t d = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
    // A classifier already present is kept, whether the caller supplied it or an earlier `fit`
    // built it. A network built for 4 columns therefore refuses a later `fit` on 5; `base_model`
    // has to be set back to None to get a new one.
    if (zp::read<NSAParams>(self).base_model.is_none())
        self.attr("base_model") = kGetModel(self, py::int_(d), zp::read<NSAParams>(self).dropout, zp::read<NSAParams>(self).layer_width,
                                            zp::read<NSAParams>(self).n_hidden_layers);
    X = as_plain_table(X);
    // The integer names 0 to d - 1 replace the caller's, so `class_label` cannot collide with a
    // feature column. They are kept in `data_col` for selecting the features below and for naming
    // scaled columns when scoring.
    py::object data_col = py::list(zentra::py::import_module("builtins").attr("range")(d));
    py::object frame = framed(X, data_col);
    self.attr("data_col") = data_col;
    if (zp::py_truth(zp::read<NSAParams>(self).scale)) {
        // The scaler is new at every `fit` with `scale` on, even when the network carries on from
        // earlier training. Scaling comes before sampling, so the synthetic intervals are measured
        // on the standardised columns and both kinds of row share one scale.
        py::object scaler = kStandardScaler()();
        self.attr("scaler") = scaler;
        frame = scaler.attr("fit_transform")(frame);
        // `fit_transform` usually returns a bare array, while the sampling and the selection by
        // `data_col` need named columns, so the names are put back here.
        if (!zp::lib::is_data_frame(frame)) frame = framed(frame, data_col);
    }
    py::object train = kTrainingSamples(self, frame);
    // Selecting by `data_col` fixes the feature order and keeps `class_label` out of the inputs;
    // otherwise the network would be handed the answer.
    py::object features = train[data_col].attr("values");
    py::object labels = train[py::str("class_label")].attr("values");
    // The parameters are read again at this point, so `base_model` is the network stored a few
    // lines above when the detector started without one.
    zp::read<NSAParams>(self).base_model.attr("fit")(features, labels, py::arg("epochs") = zp::read<NSAParams>(self).epochs,
                                        py::arg("batch_size") = zp::read<NSAParams>(self).batch_size,
                                        py::arg("verbose") = zp::read<NSAParams>(self).verbose);
    return self;
}

py::object anomaly_score(py::object self, py::object X) {
    const auto p = zp::read<NSAParams>(self);
    py::object model = p.base_model;
    // A present `base_model` is what counts as ready to score, so a detector constructed with a
    // classifier does not raise here before its own `fit`.
    if (model.is_none())
        zp::raise(kNotFittedError().ptr(), "This NeuralNetworkNSA is not fitted yet: call fit before scoring.");
    X = as_plain_table(X);
    const py::ssize_t d = py::cast<py::ssize_t>(py::tuple(X.attr("shape"))[1]);
    py::object frame = framed(X, py::list(zentra::py::import_module("builtins").attr("range")(d)));
    py::object scaler = self.attr("scaler");
    // Both conditions are needed: the scaler stays None until a `fit` with `scale` on, and one
    // left from such a `fit` is ignored once `scale` is switched off.
    if (zp::py_truth(p.scale) && !scaler.is_none()) {
        frame = scaler.attr("transform")(frame);
        if (!zp::lib::is_data_frame(frame)) frame = framed(frame, self.attr("data_col"));
    }
    py::object out = model.attr("predict")(frame, py::arg("verbose") = p.verbose);
    py::object all = py::slice(py::none(), py::none(), py::none());
    // The classifier is expected to return a two-dimensional array with the probability of label 1
    // in column 0, as `DenseBinaryClassifier` does with its (n, 1) result. A replacement for
    // `base_model` must accept `verbose` in `predict` and return that shape.
    return out[py::make_tuple(all, 0)];
}
const zp::Method kAnomalyScore{"anomaly_score", "(self, X)", anomaly_score,
                               "One score per row: the network's probability that the row is real (higher is "
                               "more normal)."};

py::object predict(py::object self, py::object X) {
    py::object s = kAnomalyScore(self, X);
    const auto p = zp::read<NSAParams>(self);
    py::object threshold = p.anomaly_threshold;
    auto cmp = [&](int op) { return zp::py_compare_object(s, threshold, op); };
    const bool high_is_normal = zp::py_lt(p.score_sign, py::int_(0));
    // With a threshold of 0.8 and the default sign, a score of 0.7 is an anomaly and 0.9 is
    // normal; with a sign of 0 or more the two swap. The normal side has its own comparison
    // instead of a negated mask, because NaN fails both comparisons and so is left as it is.
    py::object anomalous = high_is_normal ? cmp(Py_LE) : cmp(Py_GE);
    py::object normal = high_is_normal ? cmp(Py_GT) : cmp(Py_LT);
    // Both masks must exist before the scores are overwritten. With a sign of 0 or more, a score
    // of 0.9 becomes -1 here, and a mask for values below 0.8 taken afterwards would match that -1
    // and turn it into 1. The labels keep the element type of the score array.
    s[anomalous] = py::int_(-1);
    s[normal] = py::int_(1);
    return s;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The negative-sampling detector and its dense binary classifier on LibTorch.";
    // The network class must be registered in this module, since `get_model` finds it there by
    // name.
    define_network(m);

    zp::ClassBuilder c(m, "NeuralNetworkNSA", {zp::lib::sklearn_base().attr("BaseEstimator")});
    // `anomaly_score` reads `scaler` even when `scale` is off, and `fit` sets it just when
    // scaling, so the attribute has to exist from construction.
    c.init<NSAParams>([](zp::Args &a) { a.self().attr("scaler") = py::none(); });
    c.def(kNegSample);
    c.def(kTrainingSamples);
    c.def(kGetModel);
    c.def("fit", "(self, X, y=None)", fit,
          "Seeds numpy's global generator with `seed` (when not None), builds the network when `base_model` is "
          "None (a network already held goes on training), standardises the rows when `scale`, draws "
          "int(rows * sample_ratio) synthetic rows and trains the network to tell them apart. The trained "
          "network is kept in the parameter `base_model`, so a clone of a fitted detector holds a copy of it. "
          "`y` is ignored; the caller's table is left unchanged. Returns the detector.");
    c.def(kAnomalyScore);
    c.def(
        "decision_function", "(self, X)", [](py::object self, py::object X) { return kAnomalyScore(self, X); },
        "The same values as `anomaly_score`.");
    c.def("predict", "(self, X)", predict,
          "-1 (anomaly) or 1 (normal) per row, written over the scores: with a negative `score_sign` a score at or "
          "below `anomaly_threshold` is an anomaly, otherwise a score at or above it; NaN scores stay NaN.");
    py::object cls = c.finish();
    cls.attr("__doc__") = py::str("Anomaly detection using negative sample selection.");
}
