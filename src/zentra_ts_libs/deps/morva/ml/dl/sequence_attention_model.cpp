// A two-class classifier of item sequences (embedding, recurrent layers, attention, softmax;
// LibTorch through zentra_ts_libs._nn) that reports the items its attention rests on most.
#include "zentra/domain/attention_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Resolves the class, `pad_sequences` and the other module names at call time; the module
// initialiser binds it before any of them can be used.
zp::Globals G;

py::object nn(const char *name) { return zentra::py::import_module("zentra_ts_libs._nn").attr(name); }
py::object cls() { return G("LSTMSequenceAttention"); }

// The result becomes the embedding's input length in train_and_predict. Items are only counted, so
// each sequence needs a length but no particular item type.
std::int64_t max_seq_len(py::object sequence) {
    std::int64_t longest = 0;
    for (py::handle s : sequence) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(py::len(s)));
    return longest;
}

// Numbers each distinct item when it is first met: [["a", "b"], ["b", "c"]] gives a = 1, b = 2, c
// = 3. Numbering starts at 1 because 0 is the padding value that the embedding masks. Items serve
// as dict keys, so they must be hashable, and items that compare equal share one id.
py::tuple sequence_index(py::object sequence_list) {
    py::dict idx, rev_idx;
    std::int64_t next = 1;
    for (py::handle seq : sequence_list)
        for (py::handle item : seq)
            if (!idx.contains(item)) {
                idx[item] = py::int_(next);
                rev_idx[py::int_(next)] = item;
                ++next;
            }
    return py::make_tuple(idx, rev_idx);
}

// Replaces each item by its id from `idx`; an item without an id raises KeyError. The rows keep
// their own lengths here, and padding is left to the caller.
py::object sequence_array(py::object seqs, py::object idx) {
    py::list rows;
    bool equal = true;
    py::ssize_t width = -1;
    for (py::handle seq : seqs) {
        py::list row;
        for (py::handle item : seq) row.append(idx[item]);
        const auto n = static_cast<py::ssize_t>(py::len(row));
        // Each row is compared with the one before it, which is enough because equality carries
        // over. Once a difference is found `equal` stays false: lengths 2, 3, 3 are still reported
        // as unequal. A width of -1 lets the first row pass.
        equal = equal && (width < 0 || n == width);
        width = n;
        rows.append(row);
    }
    if (equal) return zp::np().attr("array")(rows);
    // rows of different lengths: one object per sequence, each its list of ids
    py::object out = zp::np().attr("empty")(py::len(rows), py::arg("dtype") = zentra::py::import_module("builtins").attr("object"));
    // The slots are filled one by one so that NumPy stores every list as a single object and does
    // not try to build a regular array from uneven rows.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(rows)); ++i) out[py::int_(i)] = rows[i];
    return out;
}


const zp::StaticMethod kGetMaxSeqLen{"__get_max_seq_len__", "(sequence)", max_seq_len,
                                     "The greatest length of the sequences, 0 for none."};
const zp::StaticMethod kGetSequenceIndex{"__get_sequence_index__", "(sequence_list)", sequence_index,
                                         "(idx, rev_idx): ids from 1 in order of first appearance, and their inverse."};
const zp::StaticMethod kGetSequenceArray{
    "__get_sequence_array__", "(seqs, idx)", sequence_array,
    "Every sequence as its row of ids: a 2-D integer array when the rows are equally long, else an array of one "
    "list per sequence."};

// The attention layer must stay third from the end, followed by Dropout and Dense, because
// attention_map reads it at that position. The softmax gives two probabilities per sequence.
py::object build_model(py::object config, py::object emb_dim, py::object seq_len) {
    py::object configs = config.attr("configs");
    py::object op_dim = py::int_(128);
    // The setting is read from `configs`, where Config puts the top-level members other than
    // "layers"; it is not available as an attribute.
    if (zp::contains(configs, py::str("embedding_output_dim"))) op_dim = configs[py::str("embedding_output_dim")];
    py::list layers;
    // The step dimension is None, so the input layer itself does not tie the network to one
    // sequence length.
    layers.append(nn("Input")(py::arg("shape") = py::make_tuple(py::none()), py::arg("dtype") = "int64"));
    // `emb_dim` must be greater than the largest id, since ids index the embedding table and 0
    // takes a row as well. With mask_zero the padded positions are marked, so the later layers can
    // ignore them.
    layers.append(nn("Embedding")(py::arg("input_dim") = emb_dim, py::arg("output_dim") = op_dim,
                                  py::arg("input_length") = seq_len, py::arg("mask_zero") = true));
    layers.append(nn("SpatialDropout1D")(0.5));
    zp::append_recurrent_stack(cls(), config, layers);
    layers.append(zp::attention_layer(config));
    layers.append(nn("Dropout")(0.5));
    layers.append(nn("Dense")(2, py::arg("activation") = "softmax"));
    return nn("Network")(layers);
}
const zp::StaticMethod kBuildModel{
    "__build_model__", "(config, emb_dim, seq_len)", build_model,
    "A new untrained Network: id input, Embedding(emb_dim, embedding_output_dim or 128, mask_zero), "
    "SpatialDropout1D 0.5, the configured recurrent layers, the attention layer, Dropout 0.5, Dense(2, softmax). "
    "An entry of unknown type raises TypeError."};

// Trains `model` on the dataset: a pair (rows, labels) in shuffled batches of 32, or a
// re-iterable of (rows, labels) batches.
void train_on(py::object model, py::object dataset, py::object epochs) {
    // Only a tuple of exactly two elements counts as (rows, labels). A list is always treated as a
    // sequence of batches, so two ready-made batches belong in a list, not in a tuple.
    if (py::isinstance<py::tuple>(dataset) && py::len(dataset) == 2) {
        py::tuple pair = dataset;
        model.attr("fit")(pair[0], pair[1], py::arg("batch_size") = 32, py::arg("epochs") = epochs,
                          py::arg("shuffle") = true);
    } else {
        // The batches arrive ready-made, so neither a batch size nor shuffling is passed on.
        model.attr("fit")(dataset, py::arg("epochs") = epochs);
    }
}

py::object fit(py::object self, py::object config, py::object dataset, py::object max_input_sequence_len,
               py::object embedding_input_dim, py::object epochs) {
    py::object model = kBuildModel(cls(), config, embedding_input_dim, max_input_sequence_len);
    // The sparse form of the loss takes the labels as class numbers, 0 or 1, not as one-hot rows.
    model.attr("compile")(py::arg("loss") = "sparse_categorical_crossentropy");
    train_on(model, dataset, epochs.is_none() ? py::int_(1) : epochs);
    // only a trained network replaces the one held
    self.attr("max_sequence_len") = max_input_sequence_len;
    self.attr("model") = model;
    return model;
}

// Needs a held model: before the first training `model` is None and the attribute access raises.
// Counting back three skips Dropout and Dense, so a `layers` of length 7 reads index 4. Output 1
// is the layer's second output, the weights.
py::object attention_map(py::object self, py::object input) {
    py::object model = self.attr("model");
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(model.attr("layers")));
    return model.attr("read_out")(n - 3, input, py::arg("output") = 1);
}

// Both callers run this before their costly work, so a zero or negative count fails at once and
// not after a full training run.
std::int64_t checked_k(py::object k, const char *name) {
    const std::int64_t v = zp::as_integer(k, name);
    if (v < 1) zp::raise(PyExc_ValueError, std::string(name) + " must be a positive integer, got " + std::to_string(v));
    return v;
}

// Row i of `rows` is paired with row i of `attentions`, so both must come from the same input in
// the same order. `rev_idx` decides what is reported: None leaves the ids as they are, a dict
// turns them back into the original items.
py::list selection(py::object rows, py::object attentions, std::int64_t k, py::handle rev_idx) {
    py::list res;
    const auto n = static_cast<py::ssize_t>(py::len(attentions));
    for (py::ssize_t i = 0; i < n; ++i)
        res.append(zp::most_attended(rows[py::int_(i)], attentions[py::int_(i)], k, rev_idx));
    return res;
}

// Expects rows that already hold ids of equal length, since nothing is indexed or padded here. The
// ids must come from the numbering the model was trained with, and the answer is given in ids
// because no inverse index is kept on the object.
py::tuple predict_attended(py::object self, py::object seqs, py::object max_attn_len) {
    const std::int64_t k = checked_k(max_attn_len, "max_attn_len");
    py::object rows = zp::np().attr("asarray")(seqs);
    py::object prediction = self.attr("model").attr("predict")(rows);
    py::object attentions = self.attr("get_attention_map")(rows);
    return py::make_tuple(prediction, selection(rows, attentions, k, py::none()));
}

py::tuple train_and_predict(py::object self, py::object config, py::object sequences, py::object labels,
                            py::object max_len, py::object batch_size, py::object epochs) {
    const std::int64_t k = checked_k(max_len, "max_len");
    py::object c = cls();
    auto [idx, rev_idx] = zp::unpack_pair(kGetSequenceIndex(c, sequences));
    py::object seq_len = py::int_(kGetMaxSeqLen(c, sequences));
    py::object seqs = kGetSequenceArray(c, sequences, idx);
    // Zeros go after the ids: [[1, 2], [2, 3, 1]] becomes [[1, 2, 0], [2, 3, 1]]. The items thus
    // keep their original positions, and all rows reach the length of the longest one.
    py::object padded = G("pad_sequences")(seqs, py::arg("padding") = "post");
    // The extra one is for the padding id: three distinct items use ids 1 to 3, so the embedding
    // needs four rows, 0 to 3.
    py::object model = kBuildModel(c, config, py::int_(py::len(idx) + 1), seq_len);
    model.attr("compile")(py::arg("loss") = "sparse_categorical_crossentropy");
    // The quotient is cut to an integer, so 250 sequences train in batches of 2 and 60 give 0.
    if (batch_size.is_none()) batch_size = zp::py_int(zp::py_div(py::tuple(padded.attr("shape"))[0], py::int_(100)));
    if (epochs.is_none()) epochs = py::int_(100);
    model.attr("fit")(padded, zp::np().attr("array")(labels), py::arg("batch_size") = batch_size,
                      py::arg("epochs") = epochs, py::arg("shuffle") = true);
    self.attr("model") = model;  // only once trained
    py::object predictions = model.attr("predict")(padded);
    // get_attention_map reads the model from `self`, so the assignment above has to come first;
    // otherwise the weights would come from the previous model, or the call would fail on None.
    py::object attentions = self.attr("get_attention_map")(padded);
    // The inverse index is passed along, so the caller gets the original items back and never
    // needs to know the ids.
    return py::make_tuple(predictions, selection(padded, attentions, k, rev_idx));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A recurrent attention classifier of item sequences.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}});
    // Set as a module attribute because train_and_predict looks the padding function up by this
    // name.
    m.attr("pad_sequences") = zp::import_attr("zentra_ts_libs._nn", "pad_sequences");
    m.attr("LSTMAttention") = zp::import_attr("zentra_ts_libs.deps.morva.ml.dl.attention", "LSTMAttention");
    m.attr("BiLSTMAttention") = zp::import_attr("zentra_ts_libs.deps.morva.ml.dl.attention", "BiLSTMAttention");

    zp::ClassBuilder c(m, "LSTMSequenceAttention", {},
                       "Classifies sequences of items into two classes: item ids (from 1; 0 pads) are embedded "
                       "with a zero mask, read by the configured recurrent layers, pooled by an attention layer "
                       "and classified by a two-way softmax; the attention weights show the items the model "
                       "rests on. Networks draw their seeds from numpy's global generator.");
    c.def(
        "__init__", "(self)",
        [](py::object self) {
            // Both attributes exist from the start, so code can test `model` for None to see
            // whether a network has been trained.
            self.attr("model") = py::none();
            self.attr("max_sequence_len") = py::none();
        },
        "No model yet.");
    c.def(kGetMaxSeqLen);
    c.def(kGetSequenceIndex);
    c.def(kGetSequenceArray);
    c.def(zp::kGetRecurrentLayer);
    c.def(kBuildModel);
    c.def("fit", "(self, config, dataset, max_input_sequence_len, embedding_input_dim, epochs=None)", fit,
          "Builds a new network and trains it (sparse categorical cross-entropy, Adam) on `dataset`: a pair "
          "(rows, labels), in shuffled batches of 32, or a re-iterable of (rows, labels) batches; `epochs` None "
          "trains one epoch. `model` and `max_sequence_len` are replaced once training succeeded. Returns the "
          "network.");
    c.def("get_attention_map", "(self, input)", attention_map,
          "The attention weights of the held model for the id rows `input`: (rows, length) with "
          "BiLSTMAttention or with LSTMAttention under the padding mask; padding weighs exactly 0.");
    c.def("get_prediction_with_highest_attention_states", "(self, seqs, max_attn_len)", predict_attended,
          "(class probabilities (rows, 2), per row the ids (Python ints) of the `max_attn_len` most attended "
          "positions, in argpartition order, or all ids in order when the row holds fewer).");
    c.def("get_predictions_with_highest_attention_states",
          "(self, config, sequences, labels, max_len, batch_size=None, epochs=None)", train_and_predict,
          "Indexes and post-pads `sequences`, trains a new model (batch_size None: rows // 100, 0 meaning "
          "batches of one; epochs None: 100), keeps it in `model`, and returns (class probabilities, per "
          "sequence its `max_len` most attended items).");
    c.finish();
}
