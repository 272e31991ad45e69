// The recurrent sequence estimator: a recurrent network (LSTMForecasting) trained on the
// windows of a resampled engine series and rolled forward one sample at a time.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Fits a recurrent network on windows of a series and rolls it forward to forecast. `fit` and
// `predict` cut their windows with the same helper, so the network is seeded with data shaped as
// in training. Both read the parameters from the estimator when called, and the `model` attribute
// carries the trained network from one to the other. `fit` therefore has to succeed before
// `predict`, and the sampling rate, window length and feature count should stay the same between
// them.
zp::Globals G;

const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};


// The fields hold the Python objects as given, with no conversion or range check here; `seq_len`
// is validated by `seq_len_of` when a method runs.
struct RecurrentParams {
    py::object config, interpolator, num_features, sampling_rate, seq_len;
    template <class D>
    static void declare(D &d) {
        d.param("num_features", &RecurrentParams::num_features, zp::required,
                "Values per sample (the width of a window row); also readable as `num_feats`.");
        d.param("sampling_rate", &RecurrentParams::sampling_rate, zp::required,
                "Sampling period of the resampled series, in time-tick units; also the distance between forecast "
                "ticks.");
        d.param("interpolator", &RecurrentParams::interpolator, zp::required, "Engine interpolator the series is resampled with, passed on unchanged.");
        d.param("seq_len", &RecurrentParams::seq_len, zp::required, "Samples in one input window.");
        d.param("config", &RecurrentParams::config, zp::required,
                "Network configuration (a Config of prediction type \"value\", prediction_length 1 and "
                "num_features equal to `num_features`), passed unchanged to LSTMForecasting.");
    }
};

// Parallel lists: `labels[i]` is the sample that follows the window `features[i]`, so both must
// grow together.
struct Windows {
    py::list features, labels;
};

// The windows of `ts`: resampled at the sampling rate and cut by prepare_predictions; an item
// is kept when it holds `seq_len` feature samples and one label sample.
Windows windows_of(py::object self, py::object ts, std::int64_t seq_len) {
    const auto p = zp::read<RecurrentParams>(self);
    py::object rate = p.sampling_rate;
    py::object resampled = ts.attr("resample")(rate, p.interpolator);
    const py::int_ pred_len(1);
    // Distance from the first to the last sample of a window. For a rate of 10 and `seq_len` 3 it
    // is 20: the features lie at offsets 0, 10 and 20, the label range is (21, 30), and the label
    // is the sample at 30. The added 1 keeps the last feature sample, at 20, out of the label
    // range.
    py::object back = zp::py_mul(rate, zp::py_sub(p.seq_len, py::int_(1)));
    py::object items = G("feature_vectors").attr("prepare_predictions")(
        py::arg("data_time_series") = resampled, py::arg("left_delta") = back, py::arg("right_delta") = rate,
        py::arg("label_range") =
            py::make_tuple(zp::py_add(zp::py_mul(rate, zp::py_sub(p.seq_len, pred_len)), py::int_(1)),
                           zp::py_mul(rate, p.seq_len)),
        py::arg("feature_range") = py::make_tuple(0, back));
    Windows w;
    for (py::handle item : items) {
        py::object label = item[py::int_(1)], feature = item[py::int_(2)];
        // Near the ends of the series an item can lack feature or label samples. Such items are
        // dropped here, because rows of unequal length could not be stacked into one array later.
        if (static_cast<std::int64_t>(py::len(feature)) == seq_len && py::len(label) == 1) {
            w.features.append(feature);
            w.labels.append(label);
        }
    }
    return w;
}

// The number of windows is inferred from the data. Five windows of 3 steps with 2 features become
// (5, 3, 2), and their labels, passed with `steps` 1, become (5, 1, 2). With one feature per
// sample the reshape also supplies the trailing axis of length 1.
py::object as_windows(const py::list &rows, std::int64_t steps, py::object num_feats) {
    return zp::np()
        .attr("array")(rows)
        .attr("astype")(zp::np().attr("float32"))
        .attr("reshape")(-1, steps, num_feats);
}

// Checking the features is enough, as the labels have the same length. `predict` depends on this
// check: without a window its seed index would be -1. A `seq_len` of 3 needs at least 4
// consecutive resampled samples.
void need_windows(const Windows &w, std::int64_t seq_len, const char *what) {
    if (py::len(w.features) == 0)
        zp::raise(PyExc_ValueError, std::string("the series is too short for ") + what +
                                        ": it gives 0 windows of seq_len=" + std::to_string(seq_len) +
                                        " samples followed by one label sample");
}

// Gives the window length as a C++ integer for comparisons and shapes. Both public methods call it
// before resampling, so a bad value fails early.
std::int64_t seq_len_of(py::object self) {
    const std::int64_t n = zp::as_integer(zp::read<RecurrentParams>(self).seq_len, "seq_len");
    if (n < 1) zp::raise(PyExc_ValueError, "seq_len must be at least 1, got " + std::to_string(n));
    return n;
}

py::object fit(py::object self, py::object ts) {
    const std::int64_t seq_len = seq_len_of(self);
    py::object num_feats = self.attr("num_feats");
    Windows w = windows_of(self, ts, seq_len);
    need_windows(w, seq_len, "training");
    py::object x = as_windows(w.features, seq_len, num_feats);
    // Labels get a time axis of length 1, so inputs and targets are both three-dimensional.
    py::object y = as_windows(w.labels, 1, num_feats);
    // a new, untrained network every time
    py::object model = G("LSTMForecasting")(zp::read<RecurrentParams>(self).config);
    model.attr("train")(x, y, py::arg("batch_size") = 100, py::arg("epochs") = 5, py::arg("shuffle") = true);
    // Assigned only once training has returned, so a failure on the way leaves the previous
    // network in place.
    self.attr("model") = model;
    return py::none();
}

py::object predict(py::object self, py::object ts, py::object num_predictions) {
    // Reading the instance dictionary with `get` treats a missing `model` like the None set by the
    // constructor; either way the not-fitted error is raised.
    py::object model = self.attr("__dict__").attr("get")("model");
    if (model.is_none())
        zp::raise(kNotFittedError().ptr(),
                  "This RecurrentSequenceEstimator instance is not fitted yet. Call 'fit' with appropriate arguments "
                  "before using this estimator.");
    const std::int64_t n = zp::as_integer(num_predictions, "num_predictions");
    const std::int64_t seq_len = seq_len_of(self);
    py::object num_feats = self.attr("num_feats");
    Windows w = windows_of(self, ts, seq_len);
    need_windows(w, seq_len, "a seed window");
    py::object x = as_windows(w.features, seq_len, num_feats);
    py::object rate = zp::read<RecurrentParams>(self).sampling_rate;
    // Time stamps continue from the last tick of the series as given, not of its resampled form.
    // With a last tick of 100 and a rate of 10 the forecasts are stamped 110, 120, 130.
    py::object tick = zp::py_add(ts.attr("materialize")().attr("last")().attr("time_tick"), rate);
    // Picks the last window and restores the batch axis that indexing removed: (seq_len, features)
    // becomes (1, seq_len, features).
    py::object seed = x[py::int_(py::len(w.features) - 1)].attr("reshape")(1, seq_len, num_feats);
    // one forward pass per forecast, all in the network layer without the GIL
    py::object forecasts = model.attr("get_model")().attr("_roll_forward")(seed, std::max<std::int64_t>(n, 1));
    py::object builder = G("morva").attr("builder")();
    py::object add = builder.attr("add");
    for (py::handle row : forecasts) {
        // The row is widened to float64 and turned into a list, so the collection receives plain
        // Python floats and not numpy scalars.
        add(py::make_tuple(tick, row.attr("astype")(zp::np().attr("float64")).attr("tolist")()));
        tick = zp::py_add(tick, rate);
    }
    return builder.attr("result")();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The recurrent sequence estimator: forecasts an engine series with a recurrent network.";
    // Must come before any `G(...)` lookup, because those names are resolved through this module.
    G.bind(m);
    zp::lazy_globals(m, {{"morva", "zentra_ts_libs.deps.morva"},
                         {"feature_vectors", "zentra_ts_libs.deps.morva.ml.feature_vectors"},
                         {"LSTMForecasting", "zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting",
                          "LSTMForecasting"}});

    zp::ClassBuilder c(m, "RecurrentSequenceEstimator", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Trains a recurrent network on an engine series and forecasts it ahead. `fit` resamples the "
                       "series every `sampling_rate` ticks, cuts windows of `seq_len` samples each labelled with the "
                       "sample after it, and trains a new LSTMForecasting of `config` on them (batches of 100, 5 "
                       "epochs, shuffled). `predict` seeds with the last complete window, forecasts one sample, "
                       "feeds it back and repeats; forecast k is stamped with the last tick of the given series plus "
                       "k * `sampling_rate` and holds a list of `num_features` floats. `num_predictions` of 1, 0 or "
                       "below gives one forecast. A fitted estimator pickles with its network.");
    // A new estimator starts with `model` set to None, which is what `predict` tests for.
    c.init<RecurrentParams>([](zp::Args &a) { a.self().attr("model") = py::none(); });
    // Computed from the parameter on every read, so it cannot drift from `num_features`.
    c.property(
        "num_feats", [](py::object self) { return zp::read<RecurrentParams>(self).num_features; },
        "The number of values per sample (the parameter `num_features`).");
    c.def("fit", "(self, ts)", fit,
          "Trains a new network on the windows of `ts` and keeps it in `model`. Returns None. A series too short "
          "for one window raises ValueError before any network is built.");
    c.def("predict", "(self, ts, num_predictions)", predict,
          "The observation collection of max(num_predictions, 1) forecasts after the last observation of `ts`. "
          "NotFittedError before fit; ValueError when `ts` gives no complete window.");
    c.finish();
}
