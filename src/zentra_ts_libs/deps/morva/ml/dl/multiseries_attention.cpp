// Attention maps of a multivariate series: recurrent attention networks (LibTorch, through
// zentra_ts_libs._nn) trained to predict the next value, whose attention weights over the
// time steps or over the series are read back for the training windows.
#include "zentra/domain/attention_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Module-level names such as "Config" or "StandardScaler" are looked up through this object when a
// function runs. It must be bound in the module initialiser first, and a name asked of it needs a
// matching entry there.
zp::Globals G;

py::object nn(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }
py::object cls() { return G("MTSAttention"); }

// Declared early because the two method constants below refer to these functions, while their
// definitions further down use the constants and the class lookup.
py::object default_config();
py::object build_model_layers(py::object config, py::object input, py::object pred_len, py::object num_features);

// This constant serves twice: it is registered on the class as a Python static method, and the
// constructor calls it from C++ with the class as first argument.
const zp::StaticMethod kGetDefaultConfig{
    "__get_default_config__", "()", default_config,
    "A new Config: LSTM 128, LSTM 240, LSTM 128, attention_units 20, prediction_type \"attention\"."};
const zp::StaticMethod kBuildModelLayers{
    "__build_model_layers__", "(config, input, pred_len, num_features)", build_model_layers,
    "A new untrained Network for inputs of shape `input` (T, C): input, the configured recurrent layers, the "
    "attention layer (LSTMAttention with attention_units when configured, else BiLSTMAttention), Dropout 0.5, "
    "Dense(pred_len * num_features, linear), Reshape((pred_len, num_features)). An entry of unknown type raises "
    "TypeError."};

// The text is parsed anew for each default configuration, so callers never share one Config. Its
// entries name no dropout, so both dropout attributes of each layer are None.
constexpr const char *kDefaultConfig = R"({
    "layers": [
        {"type": "LSTM", "units": 128},
        {"type": "LSTM", "units": 240},
        {"type": "LSTM", "units": 128}
    ],
    "attention_units": 20,
    "prediction_type": "attention"
})";

// The window geometry follows from T steps spaced s ticks apart. With s = 10 and T = 5, `back` is
// 40: features cover offsets 0 to 40, which is five samples, and the label is sought in 41 to 50,
// one step after the last feature. The windows are prepared once here and reused by all the
// attention methods, so changing `timesteps` or `sampling_rate` later does not rebuild them.
void init(py::object self, py::object mts, py::object num_timesteps, py::object mts_sampling_rate,
          py::object config) {
    self.attr("mts") = mts;
    self.attr("timesteps") = num_timesteps;
    self.attr("sampling_rate") = mts_sampling_rate;
    py::object s = self.attr("sampling_rate"), T = self.attr("timesteps");
    // The arithmetic goes through Python's operators, so the arguments stay Python numbers and are
    // not narrowed to a C++ type.
    py::object back = zp::py_mul(s, zp::py_sub(T, py::int_(1)));
    self.attr("prepared_features") = G("FeatureVectors").attr("prepare_predictions")(
        py::arg("data_time_series") = mts, py::arg("left_delta") = back, py::arg("right_delta") = s,
        py::arg("label_range") = py::make_tuple(zp::py_add(back, py::int_(1)), zp::py_mul(s, T)),
        py::arg("feature_range") = py::make_tuple(0, back));
    self.attr("config") = config.is_none() ? kGetDefaultConfig(cls()) : config;
}

py::object default_config() {
    py::object config = G("Config")();
    config.attr("from_json_dict")(G("json").attr("loads")(kDefaultConfig));
    return config;
}

// The order of the tail is a contract: exactly Dropout, Dense and Reshape follow the attention
// layer, and attention_map finds that layer by skipping three. Adding or removing a layer after
// the attention means changing that count too.
py::object build_model_layers(py::object config, py::object input, py::object pred_len, py::object num_features) {
    py::list layers;
    layers.append(nn("Input")(py::arg("shape") = input));
    zp::append_recurrent_stack(cls(), config, layers);
    layers.append(zp::attention_layer(config));
    layers.append(nn("Dropout")(0.5));
    // The unit count has to equal the product of the Reshape dimensions that follow: pred_len 1
    // and num_features 4 give 4 units, reshaped to (1, 4) per sample.
    layers.append(nn("Dense")(zp::py_mul(pred_len, num_features), py::arg("activation") = "linear"));
    layers.append(nn("Reshape")(py::make_tuple(pred_len, num_features)));
    return nn("Network")(layers);
}

// The kept windows of one item list: features (n, T) and labels (n, 1), float32.
std::pair<py::object, py::object> windows(const py::list &pairs, py::ssize_t T) {
    py::list feats, labels;
    for (py::handle p : pairs) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(p);
        // Each pair holds the labels first and the features second. A window with a gap, meaning
        // fewer or more than T feature values or anything but one label, is dropped whole, so
        // features and labels stay aligned by position.
        if (py::len(pair[1]) == static_cast<std::size_t>(T) && py::len(pair[0]) == 1) {
            feats.append(pair[1]);
            labels.append(pair[0]);
        }
    }
    py::object f32 = zp::np().attr("float32");
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(feats));
    // The row count is given explicitly so that an empty selection still works: an empty list
    // becomes an array of shape (0,), which reshapes to (0, T), keeping the second dimension for
    // the callers.
    py::object f = zp::np().attr("asarray")(feats, py::arg("dtype") = f32).attr("reshape")(n, T);
    py::object l = zp::np().attr("asarray")(labels, py::arg("dtype") = f32).attr("reshape")(n, 1);
    return {f, l};
}

// Groups the prepared windows by series key, filters each group through windows() and stacks the
// results. Series order is the order in which keys first appear in the prepared features, because
// a Python dict keeps insertion order.
py::object flatten_mts(py::object self) {
    const auto T = static_cast<py::ssize_t>(zp::as_integer(self.attr("timesteps"), "timesteps"));
    py::dict groups;  // key -> [(labels, features)], keys in order of first appearance
    for (py::handle item : self.attr("prepared_features")) {
        py::object key = item[py::int_(0)];
        if (!groups.contains(key)) groups[key] = py::list();
        // Wrapping an existing list in py::list takes a new reference to the same object instead
        // of copying it, so the append reaches the list stored in the dict.
        py::list(groups[key]).append(py::make_tuple(item[py::int_(1)], item[py::int_(2)]));
    }
    py::list feats, labels;
    // -1 means that no series has been seen yet; 0 could not serve, since a first series may
    // really have no complete window.
    py::ssize_t count = -1;
    py::object first_key;
    for (auto kv : groups) {
        auto [f, l] = windows(py::reinterpret_borrow<py::list>(kv.second), T);
        const auto n = py::cast<py::ssize_t>(py::tuple(f.attr("shape"))[0]);
        // np.stack needs arrays of equal shape. Checking here gives an error that names both
        // series and their counts, for example when one has 90 complete windows and the next 88
        // because of gaps.
        if (count >= 0 && n != count)
            zp::raise(PyExc_ValueError, "the series hold different numbers of complete windows: " +
                                            py::cast<std::string>(py::repr(first_key)) + " has " +
                                            std::to_string(count) + ", " +
                                            py::cast<std::string>(py::repr(kv.first)) + " has " + std::to_string(n));
        if (count < 0) {
            count = n;
            first_key = py::reinterpret_borrow<py::object>(kv.first);
        }
        feats.append(f);
        labels.append(l);
    }
    py::object f32 = zp::np().attr("float32");
    // np.stack raises on an empty list, so with no series at all the result is built directly,
    // with the usual three dimensions and a length of zero in the first two.
    if (py::len(feats) == 0)
        return py::make_tuple(zp::np().attr("empty")(py::make_tuple(0, 0, T), f32),
                              zp::np().attr("empty")(py::make_tuple(0, 0, 1), f32));
    return py::make_tuple(zp::np().attr("stack")(feats), zp::np().attr("stack")(labels));
}
const zp::Method kFlattenMts{
    "__flatten_mts__", "(self)", flatten_mts,
    "(features (S, N, T), labels (S, N, 1)), float32: the complete windows (T feature values, one label) of every "
    "series, series in order of first appearance. Series with different counts of complete windows raise "
    "ValueError."};

// Counts from the end of the network, so the number of recurrent layers does not matter: with 8
// entries in `layers`, `kept` is 5 and index 4 is read, the layer just before Dropout, Dense and
// Reshape. Output 1 is the second output of that layer, its weights; output 0 would be the first.
py::object attention_map(py::object self, py::object model, py::object input) {
    const py::ssize_t kept = static_cast<py::ssize_t>(py::len(model.attr("layers"))) - 3;
    if (kept < 1) zp::raise(PyExc_ValueError, "the model has no attention layer before its last three layers");
    return model.attr("read_out")(kept - 1, input, py::arg("output") = 1);
}

// The training recipe: a new network on the scaled windows, then its attention weights.
py::object train_and_map(py::object self, py::object x, py::object y, py::tuple input_shape, py::object num_features,
                         py::object batch_size, py::object epochs) {
    // The prediction length is fixed at 1, so the network's output is (samples, 1, num_features)
    // and `y` must arrive in that shape.
    py::object model = kBuildModelLayers(cls(), self.attr("config"), py::object(input_shape), py::int_(1), num_features);
    model.attr("compile")(py::arg("loss") = "mse");
    model.attr("fit")(x, y, py::arg("batch_size") = batch_size, py::arg("epochs") = epochs,
                      py::arg("shuffle") = true);
    // The map is read for the same windows the network was trained on. Going through the attribute
    // lets a subclass's own get_attention_map take effect.
    return self.attr("get_attention_map")(model, x);
}

// Both settings are references, so the caller's variables are filled in and keep the result. The
// quotient is cut to an integer: 57 samples give a batch size of 5, and 7 samples give 0.
void resolve_defaults(py::object &batch_size, py::object &epochs, py::object samples) {
    if (batch_size.is_none()) batch_size = zp::py_int(zp::py_div(samples, py::int_(10)));
    if (epochs.is_none()) epochs = py::int_(5);
}

// Trains one separate network per key and returns the weight arrays in the order of `mts.keys`.
// Series may have different numbers of complete windows here, since nothing is stacked across
// them.
py::list univariate(py::object self, py::object batch_size, py::object epochs) {
    py::list attentions;
    const auto T = static_cast<py::ssize_t>(zp::as_integer(self.attr("timesteps"), "timesteps"));
    py::object keys = self.attr("mts").attr("keys");
    for (py::handle key : keys) {
        py::list pairs;
        // The prepared list is scanned once per key and compared with Python equality; a key
        // without prepared windows gives an empty pair list.
        for (py::handle item : self.attr("prepared_features"))
            if (zp::py_eq(item[py::int_(0)], key)) pairs.append(py::make_tuple(item[py::int_(1)], item[py::int_(2)]));
        auto [feat, label] = windows(pairs, T);
        const py::object n = py::tuple(feat.attr("shape"))[0];
        // With 200 windows for the first key the batch size becomes 20 and is no longer None, so a
        // second key with 50 windows also trains in batches of 20.
        resolve_defaults(batch_size, epochs, n);  // the first key's batch size holds for the others
        // Each series gets its own scaler, fitted on all its feature values as one column. The
        // labels are only transformed with that mean and deviation, which keeps inputs and targets
        // on the same scale.
        py::object scaler = G("StandardScaler")();
        py::object x = scaler.attr("fit_transform")(feat.attr("reshape")(-1, 1)).attr("reshape")(-1, T, 1);
        py::object y = scaler.attr("transform")(label.attr("reshape")(n, 1)).attr("reshape")(n, 1, 1);
        attentions.append(train_and_map(self, x, y, py::make_tuple(T, 1), py::int_(1), batch_size, epochs));
    }
    return attentions;
}

// The multivariate windows, reshaped without moving an axis and scaled per series column.
std::pair<py::object, py::object> multivariate(py::object self, py::object &batch_size, py::object &epochs,
                                               py::ssize_t &S) {
    // `S` is an output parameter, and the two settings are updated in place, so the caller can
    // pass all three straight on to train_and_map.
    const auto T = static_cast<py::ssize_t>(zp::as_integer(self.attr("timesteps"), "timesteps"));
    S = static_cast<py::ssize_t>(py::len(self.attr("mts").attr("keys")));
    auto [features, labels] = zp::unpack_pair(kFlattenMts(self));
    features = features.attr("reshape")(-1, T, S);
    labels = labels.attr("reshape")(-1, 1, S);
    // The samples are counted after the reshape, where the first dimension is the sample count N;
    // before it, that dimension was the number of series.
    resolve_defaults(batch_size, epochs, py::tuple(features.attr("shape"))[0]);
    py::object scaler = G("StandardScaler")();
    // StandardScaler accepts only two-dimensional input, so samples and steps are merged into rows
    // of S columns, scaled, and folded back in the same element order. Labels reuse the fitted
    // scaler.
    py::object x = scaler.attr("fit_transform")(features.attr("reshape")(-1, S)).attr("reshape")(-1, T, S);
    py::object y = scaler.attr("transform")(labels.attr("reshape")(-1, S)).attr("reshape")(-1, 1, S);
    return {x, y};
}

py::object temporal(py::object self, py::object batch_size, py::object epochs) {
    py::ssize_t S = 0;
    auto [x, y] = multivariate(self, batch_size, epochs, S);
    const auto T = zp::as_integer(self.attr("timesteps"), "timesteps");
    // The samples stay (N, T, S), so the recurrent layers walk over the T time steps and the
    // attention has one weight per step.
    return train_and_map(self, x, y, py::make_tuple(T, S), py::int_(S), batch_size, epochs);
}

py::object spatial(py::object self, py::object batch_size, py::object epochs) {
    py::ssize_t S = 0;
    auto [x, y] = multivariate(self, batch_size, epochs, S);
    const auto T = zp::as_integer(self.attr("timesteps"), "timesteps");
    // Swapping the last two axes makes each series a step with T values as its features, so the
    // attention weighs series. It has to come after the scaling, which works on S columns. The
    // labels keep their shape (N, 1, S), because the network still predicts one value per series.
    x = x.attr("transpose")(0, 2, 1);
    return train_and_map(self, x, y, py::make_tuple(S, T), py::int_(S), batch_size, epochs);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Attention maps of a multivariate series from recurrent attention networks.";
    // Binding comes before the names are filled in; the functions above can resolve nothing
    // through `G` until it is done.
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"json", "json"},
                         {"StandardScaler", "sklearn.preprocessing", "StandardScaler"},
                         {"FeatureVectors", "zentra_ts_libs.deps.morva.data_structures.ml.data_preparation",
                          "FeatureVectors"}});
    // The default configuration is built through this module attribute, so the name must stay
    // "Config".
    m.attr("Config") = zp::import_attr("zentra_ts_libs.deps.morva.ml.dl.config", "Config");
    m.attr("LSTMAttention") = zp::import_attr("zentra_ts_libs.deps.morva.ml.dl.attention", "LSTMAttention");
    m.attr("BiLSTMAttention") = zp::import_attr("zentra_ts_libs.deps.morva.ml.dl.attention", "BiLSTMAttention");

    zp::ClassBuilder c(m, "MTSAttention", {},
                       "Attention of recurrent networks trained to predict the next value of a multivariate "
                       "series:\n"
                       "- get attention for each timestep for each of the individual univariate timeseries\n"
                       "- get attention for each timestep for all the multivariate timeseries\n"
                       "- get attention for each feature across all timesteps\n"
                       "Every network draws its seed from numpy's global generator, so numpy.random.seed makes "
                       "the maps repeatable. The multivariate samples fold consecutive windows of one series "
                       "(the stacked windows are reshaped without moving an axis).");
    c.def("__init__", "(self, mts, num_timesteps, mts_sampling_rate, config=None)", init,
          "Keeps the multi-series, the window length T and the sampling rate s, prepares the labelled windows "
          "once (FeatureVectors.prepare_predictions: features over s * (T - 1) ticks, the label s ticks after) "
          "and keeps `config` (None: the default configuration).");
    c.def(kGetDefaultConfig);
    // This method comes from the shared attention header and is also registered on the sequence
    // classifier, so a change to it affects both classes.
    c.def(zp::kGetRecurrentLayer);
    c.def(kBuildModelLayers);
    c.def(kFlattenMts);
    c.def("get_attention_map", "(self, model, input)", attention_map,
          "The attention weights of `model` (a network of __build_model_layers__) for the windows `input`: "
          "(windows, steps, 1) with LSTMAttention, (windows, steps) with BiLSTMAttention.");
    c.def("get_univariate_attention", "(self, batch_size=None, epochs=None)", univariate,
          "One weight array per key of mts.keys: a network per series on its own scaled windows. batch_size "
          "None: a tenth of the first key's windows (0 trains in batches of one); epochs None: 5.");
    c.def("get_mts_temporal_attention", "(self, batch_size=None, epochs=None)", temporal,
          "The attention over the T steps of the multivariate samples (N, T, S).");
    c.def("get_mts_spatial_attention", "(self, batch_size=None, epochs=None)", spatial,
          "The attention over the S series of the transposed samples (N, S, T).");
    c.finish();
}
