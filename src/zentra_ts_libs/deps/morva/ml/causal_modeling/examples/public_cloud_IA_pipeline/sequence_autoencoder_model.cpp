// The sequence encoder-decoder autoencoder of the incident example: its model object, the
// one-hot feed lists, the per-step and sequence losses on arrays and the decoder loop.
#include <pybind11/numpy.h>

#include <cmath>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Builds a Python module around a class that describes an LSTM encoder-decoder over sequences of
// one-hot segments. The constructor stores a checked configuration as Python attributes.
// get_model_graph reads them, registers named references in the collections of a new graph, hands
// a settings dict to the graph's _build and returns the graph with a model wrapper. The loss
// methods cut arrays into time steps, score each step with an exchangeable step loss, average the
// results and add the penalties found in the graph last stored on the object. A separate decoder
// loop runs a given cell step by step on numpy arrays.
const zp::LazyAttr kGraphKeys{"zentra_ts_libs._nn_graph", "GraphKeys"};
const zp::LazyAttr kL2{"zentra_ts_libs._nn_graph", "L2"};

// Names the constructor accepts, also published on the class as AVAILABLE_MODELS. Acceptance here
// does not mean a graph can be built: get_model_graph raises NotImplementedError for everything
// but "basic_rnn".
const char *const kAvailable[] = {"basic_rnn", "attention_rnn", "basic_rnn_with_variances",
                                  "basic_rnn_with_vardropout"};

// Python's `verbose > level` for the stored level (an int or a bool).
bool verbose_above(py::handle self, int level) { return zp::py_gt(self.attr("verbose"), py::int_(level)); }

// The steps of a (batch, steps, ...) array along axis 1: `tf.unstack(y, axis=1)`.
py::list unstack_steps(py::handle y) {
    py::object a = zp::lib::numpy().attr("asarray")(y);
    // The step count is read from shape[1] below, so an array with fewer than two axes is turned
    // away first.
    if (a.attr("ndim").cast<int>() < 2) zp::raise(PyExc_ValueError, "a sequence needs a batch and a step axis");
    const auto n = py::tuple(a.attr("shape"))[1].cast<py::ssize_t>();
    py::list steps;
    // Indexing with (full slice, t) keeps the batch axis and drops the step axis: an array of
    // shape (8, 5, 12) becomes five arrays of shape (8, 12). An array with zero steps gives an
    // empty list.
    for (py::ssize_t t = 0; t < n; ++t) steps.append(a[py::make_tuple(zp::slice_of(py::none(), py::none()), t)]);
    return steps;
}

// Both per-step loss functions walk the logits and use the same index on the targets, so equal
// counts are a precondition of their loops.
void check_lengths(py::handle logits, py::handle targets) {
    const auto nl = py::len(logits), nt = py::len(targets);
    if (nl != nt)
        zp::raise(PyExc_ValueError, "Lengths of logits, and targets must be the same " + std::to_string(nl) + ", " +
                                        std::to_string(nt) + ".");
}

// numpy averages the per-step losses with equal weight and item() turns the result into a plain
// Python number. An empty list gives nan.
py::object step_mean(const py::list &losses) { return zp::lib::numpy().attr("mean")(losses).attr("item")(); }

// Scores step i as loss_function(target, logit), target first, although this function itself takes
// the logits first. The parameter for the name is accepted and ignored. Without averaging, the
// caller gets the list of losses in step order.
py::object seq_loss_by_example(py::object logits, py::object targets, py::object average, py::object loss_function,
                               py::object /*name*/, py::object normfactor) {
    check_lengths(logits, targets);
    py::list L;
    py::list lg(logits), tg(targets);
    for (std::size_t i = 0; i < py::len(lg); ++i) {
        // The divisor applies to the target and not to the loss. With two segments a target row
        // holds two ones; dividing by 2 turns them into 0.5 and 0.5, which sum to 1 as a softmax
        // cross-entropy target should.
        py::object target = zp::py_div(zp::lib::numpy().attr("asarray")(tg[i], "float64"), normfactor);
        L.append(loss_function(target, lg[i]));
    }
    if (zp::py_truth(average)) return step_mean(L);
    return L;
}

// Works like seq_loss_by_example, but each prediction step is twice as wide as its target: the
// means come first, the log-variances after them. The step loss therefore takes three arguments,
// and there is no norm factor.
py::object seq_loss_with_variance_by_example(py::object logits, py::object targets, py::object average,
                                             py::object loss_function, py::object /*name*/) {
    check_lengths(logits, targets);
    py::list lg(logits), tg(targets);
    py::object np = zp::lib::numpy();
    // The widths are read from the first step, so an empty sequence raises here, whereas
    // seq_loss_by_example lets it through to the averaging.
    if (py::len(tg) == 0) zp::raise(PyExc_IndexError, "list index out of range");
    auto last_width = [&](py::handle a) {
        py::tuple shape = np.attr("asarray")(a).attr("shape");
        // A scalar has an empty shape, and the index len - 1 below would have no axis to point at.
        if (py::len(shape) == 0) zp::raise(PyExc_TypeError, "a step needs a last axis");
        return shape[py::len(shape) - 1].cast<py::ssize_t>();
    };
    const py::ssize_t targsdim = last_width(tg[0]);
    // A target width of 12 requires a prediction width of 24. The split column is fixed from this
    // first step and reused for every later one.
    if (2 * targsdim != last_width(lg[0])) zp::raise_assertion();
    py::list L;
    for (std::size_t i = 0; i < py::len(lg); ++i) {
        py::object logit = np.attr("asarray")(lg[i]);
        // For a target width of 3 this takes columns 0 to 2 as means, and the next line takes
        // columns 3 to 5 as log-variances. The ellipsis leaves any leading axes untouched.
        py::object mean = logit[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(0), py::int_(targsdim)))];
        py::object lvar = logit[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(targsdim), py::none()))];
        L.append(loss_function(tg[i], mean, lvar));
    }
    if (zp::py_truth(average)) return step_mean(L);
    return L;
}

// The current penalties of the model's graph, added to the cost when there are any.
py::object add_penalties(py::object self, py::object cost) {
    py::object graph = self.attr("graph");
    // The constructor sets the graph to None, so a loss can be computed before get_model_graph has
    // run; it then carries no penalty.
    if (graph.is_none()) return cost;
    py::object reg = graph.attr("get_collection")(kGraphKeys().attr("REGULARIZATION_LOSSES"));
    if (!py::isinstance<py::list>(reg) || py::len(reg) == 0) return cost;
    double l2 = 0.0;
    // Each entry is converted with float() during this call, so the sum reflects what the
    // references yield now and not what they held when the graph was built.
    for (py::handle r : reg) l2 += py::float_(py::reinterpret_borrow<py::object>(r)).cast<double>();
    return zp::py_add(cost, py::float_(l2));
}

void print_line(const std::string &text) { py::print(text); }

void construct(py::object self, py::object in_seq_len, py::object input_descr, py::object seq2seq_model,
               py::object verbose, py::object name, py::object data_dir, py::object go_value, py::object l2_weight,
               py::object num_att_heads, py::object att_look_at_all_layers, py::object nll_variance_mode,
               py::object hidden_state_ae_layers, py::object out_seq_len) {
    // None and the empty string both select "basic_rnn".
    py::object model = zp::py_truth(seq2seq_model) ? seq2seq_model : py::str("basic_rnn");
    self.attr("seq2seq_model") = model;
    bool known = false;
    // The type test comes first, so a value that is not a string never reaches the comparison and
    // ends in the assertion below.
    for (const char *k : kAvailable) known = known || (py::isinstance<py::str>(model) && zp::py_eq(model, py::str(k)));
    if (!known) zp::raise_assertion();
    self.attr("in_seq_len") = in_seq_len;
    // Without an output length the model reconstructs a sequence as long as its input.
    self.attr("out_seq_len") = out_seq_len.is_none() ? in_seq_len : out_seq_len;
    // Both widths stay None until get_model_graph has summed the segment cardinalities.
    self.attr("out_seq_dim") = py::none();
    self.attr("dec_inp_dim") = py::none();
    // None becomes 0 because verbose_above later compares this attribute with an integer, which
    // Python refuses for None.
    self.attr("verbose") = zp::py_truth(verbose) ? verbose : py::int_(0);
    self.attr("input_descr") = input_descr;
    // The list must hold at least one segment: the decoder width is the sum over its entries, and
    // _sequence_ae_loss_ce divides the targets by its length.
    if (!py::isinstance<py::list>(input_descr) || py::len(input_descr) == 0) zp::raise_assertion();
    self.attr("name") = name;
    self.attr("data_dir") = data_dir;
    self.attr("go_value") = go_value;
    py::object w = l2_weight.is_none() ? py::none() : py::object(py::float_(l2_weight));
    self.attr("l2_weight") = w;
    self.attr("regularizer") = py::none();
    // A weight of 0.01 gives l = 0.005. With None, zero or a negative weight the regularizer stays
    // None, which get_model_graph turns into an l2 setting of 0.0 and no penalty references.
    if (!w.is_none() && w.cast<double>() > 0.0)
        self.attr("regularizer") = kL2()(py::arg("l") = 0.5 * w.cast<double>());
    // None marks a model that has not been built; add_penalties tests for it.
    self.attr("graph") = py::none();
    self.attr("num_att_heads") = num_att_heads;
    self.attr("att_look_at_all_layers") = att_look_at_all_layers;
    self.attr("nll_variance_mode") = nll_variance_mode;
    self.attr("hidden_state_ae") = hidden_state_ae_layers;
    // Differing lengths mean the decoder no longer reproduces its input step for step, so a
    // verbose caller is told.
    if (zp::py_truth(self.attr("verbose")) && !zp::py_eq(self.attr("in_seq_len"), self.attr("out_seq_len")))
        print_line("WARN: AE re-configured for prediction!");
}

// Glorot-uniform kernel (fan_in, fan_out) from numpy's global generator, as float64.
py::object glorot_kernel(std::int64_t fan_in, std::int64_t fan_out) {
    // For fan_in 32 and fan_out 16 the limit is sqrt(6 / 48), about 0.354, and the values are
    // drawn between -0.354 and 0.354. Every call advances the shared generator, so results depend
    // on its seed and on earlier draws.
    const double limit = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
    return zp::lib::numpy_random().attr("uniform")(-limit, limit, py::make_tuple(fan_in, fan_out));
}

// Threads the state through the cell, one call per input. Step 0 reads its given input because no
// previous output exists yet. Without a loop_function none is ever remembered, so
// use_previous_from_t and the fusion range then change no input. With a fusion range the
// loop_function is not called; its presence merely switches the feedback on.
py::tuple rnn_decoder(py::object decoder_inputs, py::object initial_state, py::object cell, py::object projection_dim,
                      py::object loop_function, py::object use_previous_from_t, py::object loop_fuse_range,
                      py::object /*scope*/, py::object verbose) {
    py::object np = zp::lib::numpy();
    py::list inputs(decoder_inputs);
    auto width_of = [&](py::handle a) {
        py::tuple shape = np.attr("asarray")(a).attr("shape");
        return shape[py::len(shape) - 1].cast<std::int64_t>();
    };
    std::int64_t di = 0;
    if (!loop_fuse_range.is_none()) {
        // The range is checked against the width of the first input, so a range needs at least one
        // step. Without a range an empty input list simply returns two empty lists.
        if (py::len(inputs) == 0) zp::raise(PyExc_IndexError, "list index out of range");
        di = width_of(inputs[0]);
        if (zp::length(loop_fuse_range) != 2) zp::raise_assertion();
        // Both ends are inclusive column indices, hence the strict comparison: for a width of 10
        // the range (3, 9) passes and (3, 10) fails.
        if (!zp::py_lt(np.attr("max")(loop_fuse_range), py::int_(di))) zp::raise_assertion();
        if (!zp::py_ge(np.attr("min")(loop_fuse_range), py::int_(0))) zp::raise_assertion();
    }
    const bool talk = zp::py_truth(verbose);
    py::object state = initial_state;
    py::list outputs, states;
    py::object prev = py::none();
    py::object kernel, bias;  // the projection, made at step 0 and shared by every step
    for (std::size_t t = 0; t < py::len(inputs); ++t) {
        py::object inp = inputs[t];
        const py::int_ ti(t);
        if (!prev.is_none()) {
            // The step index is compared with the threshold, so a threshold of 3 means steps 1 and
            // 2 still read their given inputs and step 3 is the first to see the previous output.
            const bool use_prev = zp::py_ge(ti, use_previous_from_t);
            if (loop_fuse_range.is_none()) {
                if (use_prev) {
                    if (talk) print_line("INFO: using previous decoder output for time slot t=" + std::to_string(t));
                    // The given input of this step is dropped entirely; the cell sees what
                    // loop_function makes of the previous output.
                    inp = loop_function(prev, ti);
                } else if (talk) {
                    print_line("INFO: using decoder inputs (GT) for time slot t=" + std::to_string(t));
                }
            } else if (use_prev) {
                py::object fromi = loop_fuse_range[py::int_(0)], toi = loop_fuse_range[py::int_(1)];
                if (talk)
                    print_line("INFO: using masked FUSION (from/to=" + std::to_string(zp::py_int(fromi).cast<std::int64_t>()) +
                               "/" + std::to_string(zp::py_int(toi).cast<std::int64_t>()) +
                               ") of previous decoder output for time slot t=" + std::to_string(t));
                // The upper end is inclusive, which is why the slices below use e + 1. With width
                // 10 and the range (3, 5), columns 0 to 2 and 6 to 9 come from the given input and
                // columns 3 to 5 from the previous output.
                const std::int64_t f = zp::py_int(fromi).cast<std::int64_t>(), e = zp::py_int(toi).cast<std::int64_t>();
                py::object given = np.attr("asarray")(inp), p = np.attr("asarray")(prev);
                py::object fused = np.attr("concatenate")(
                    py::make_tuple(given[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(0), py::int_(f)))],
                                   p[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(f), py::int_(e + 1)))],
                                   given[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(e + 1), py::none()))]),
                    py::arg("axis") = -1);
                // Catches what slicing accepts silently. For width 10 the reversed range (6, 3)
                // takes 6 given columns, none from the previous output and 6 given again, 12 in
                // all. A previous output too narrow to fill the range is caught as well.
                if (width_of(fused) != width_of(given))
                    zp::raise(PyExc_ValueError, "the fusion range (" + std::to_string(f) + ", " + std::to_string(e) +
                                                    ") changes the decoder input width " +
                                                    std::to_string(width_of(given)) + " to " +
                                                    std::to_string(width_of(fused)));
                inp = fused;
            } else if (talk) {
                print_line("INFO: using decoder inputs (GT) for time slot t=" + std::to_string(t));
            }
        }
        // The cell returns a pair of output and next state. The state goes into the next call
        // unchanged, whatever happens to the output below.
        auto [output, new_state] = zp::unpack_pair(cell(inp, state));
        state = new_state;
        // The projected value replaces the output, so it is also what the next step receives as
        // the previous output. The states list keeps the cell's own, unprojected state.
        if (!projection_dim.is_none()) {
            py::object out = np.attr("asarray")(output, "float64");
            // The kernel's input width is known only after the cell has run once, so it is created
            // here and not before the loop. Later steps find it set and reuse it; a new call of
            // rnn_decoder draws a new one.
            if (!kernel) {
                const std::int64_t units = zp::py_int(projection_dim).cast<std::int64_t>();
                kernel = glorot_kernel(width_of(out), units);
                bias = np.attr("zeros")(units);
            }
            output = zp::py_add(np.attr("matmul")(out, kernel), bias);
        }
        outputs.append(output);
        states.append(state);
        // Remembering the output is what enables feedback; while prev stays None the whole input
        // replacement above is skipped.
        if (!loop_function.is_none()) prev = output;
    }
    return py::make_tuple(outputs, states);
}


// Calling such a handle yields the Python attribute, and a second pair of parentheses calls that
// attribute, as in kModelGraph()() below.
const zp::LazyAttr kModelGraph{"zentra_ts_libs._nn_graph", "ModelGraph"};
const zp::LazyAttr kModelWrapper{"zentra_ts_libs._nn_graph", "ModelWrapper"};
const zp::LazyAttr kStateTuple{"zentra_ts_libs._nn_graph", "LSTMStateTuple"};
const zp::LazyAttr kBasicLSTMCell{"zentra_ts_libs._nn_graph", "BasicLSTMCell"};

// Segment 0 with the family "_inputoh" becomes "seg0_inputoh". Numbering follows the order of
// input_descr.
std::string seg_name(std::int64_t k, const char *family) { return "seg" + std::to_string(k) + family; }

// The (c, h) references of one state: one LSTMStateTuple, or a tuple of one per layer.
py::object state_refs(py::object graph, const std::string &prefix, std::int64_t layers, py::object cell_size,
                      bool per_layer_suffix) {
    py::list per_layer;
    // The flag decides how the layer number joins the prefix: the encoder gets names such as
    // "encoder/state_1/c", while the decoder, whose prefix already ends in a step number, gets
    // "rnn_decoder/state_3_1/h" for step 3 and layer 1.
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string base = prefix + (per_layer_suffix ? "_" : "") + std::to_string(l);
        per_layer.append(kStateTuple()(graph.attr("_ref")(base + "/c", py::make_tuple(py::none(), cell_size)),
                                       graph.attr("_ref")(base + "/h", py::make_tuple(py::none(), cell_size))));
    }
    // One layer yields the bare state tuple and not a tuple of length one, so readers of these
    // collections have to handle two shapes.
    return layers == 1 ? py::object(per_layer[0]) : py::object(py::tuple(per_layer));
}

// The steps run in a fixed order: create the graph, register the one-hot inputs, derive the
// decoder width W from them, check cells and options, register the state and output references,
// pass the settings to _build, then add the penalties and wrap the graph. W is needed by most of
// what follows it. The keep-probability and dropout arguments are unnamed because nothing reads
// them.
py::tuple get_model_graph(py::object self, py::object mode, py::object num_layers, py::object cell_size,
                          py::object cell_type, py::object learning_rate, py::object tensorboard_verbose,
                          py::object tensorboard_dir, py::object checkpoint_path, py::object max_checkpoints,
                          py::object use_previous_from_t, py::object dec_fuse_previous_from_to, py::object /*input_keep_prob*/,
                          py::object /*output_keep_prob*/, py::object /*state_keep_prob*/,
                          py::object /*apply_encoder_dropout*/) {
    if (!zp::py_eq(mode, py::str("train")) && !zp::py_eq(mode, py::str("predict"))) zp::raise_assertion();
    // With a data_dir of "runs" the default is "runs/s2s_checkpoint.tfl"; without one it is the
    // bare file name, relative to the working directory.
    if (!zp::py_truth(checkpoint_path)) {
        std::string path = zp::py_truth(self.attr("data_dir")) ? py::str(self.attr("data_dir")).cast<std::string>() : "";
        path += zp::py_truth(self.attr("data_dir")) ? "/" : "";
        checkpoint_path = py::str(path + "s2s_checkpoint.tfl");
    }
    py::object go_value = self.attr("go_value");
    py::object np = zp::lib::numpy();
    py::object graph = kModelGraph()();
    // Replaces the graph of an earlier call, so from here on add_penalties reads its penalties
    // from the new one.
    self.attr("graph") = graph;
    py::object keys = kGraphKeys();
    py::object INPUTS = keys.attr("INPUTS");
    py::object in_len = self.attr("in_seq_len"), out_len = self.attr("out_seq_len");

    py::list cards;
    std::int64_t segc = 0;
    for (py::handle entry : py::iter(self.attr("input_descr"))) {
        auto [segtype, cardinality] = zp::unpack_pair(entry);
        // Each segment must be discrete, because its second value is used below as the width of a
        // one-hot block.
        if (!zp::py_eq(segtype, py::str(zp::kDiscreteKeyword)))
            zp::raise(PyExc_RuntimeError, "This implementation does not allow vector input.");
        graph.attr("add_to_collection")(INPUTS, graph.attr("_ref")(seg_name(segc, "_inputoh"),
                                                                   py::make_tuple(py::none(), in_len, cardinality)));
        cards.append(cardinality);
        ++segc;
    }
    // The families are registered one after the other, not segment by segment. Two segments give
    // seg0_inputoh, seg1_inputoh, seg0_decinoh, seg1_decinoh, seg0_outputoh, seg1_outputoh in the
    // INPUTS collection. The encoder family uses the input length, these two the output length.
    for (const char *family : {"_decinoh", "_outputoh"}) {
        segc = 0;
        for (py::handle entry : py::iter(self.attr("input_descr"))) {
            auto [segtype, cardinality] = zp::unpack_pair(entry);
            graph.attr("add_to_collection")(INPUTS, graph.attr("_ref")(seg_name(segc, family),
                                                                       py::make_tuple(py::none(), out_len, cardinality)));
            ++segc;
        }
    }
    std::vector<std::int64_t> widths;
    std::int64_t W = 0;
    for (py::handle c : cards) {
        widths.push_back(zp::py_int(c).cast<std::int64_t>());
        // One decoder step holds the one-hot blocks of all segments side by side: cardinalities 5
        // and 7 give W = 12.
        W += widths.back();
    }
    // Decoder input and output share the width W, so a previous output can stand in for the next
    // input, whole or by columns.
    self.attr("dec_inp_dim") = W;
    self.attr("out_seq_dim") = W;
    const std::int64_t T = zp::py_int(out_len).cast<std::int64_t>();
    py::list dec_inputs, dec_outputs;
    for (std::int64_t t = 0; t < T; ++t) {
        dec_inputs.append(graph.attr("_ref")("decoder_input_" + std::to_string(t), py::make_tuple(py::none(), W)));
        dec_outputs.append(graph.attr("_ref")("decoder_target_" + std::to_string(t), py::make_tuple(py::none(), W)));
    }
    self.attr("inputs") = dec_inputs;
    self.attr("outputs") = dec_outputs;

    // the cells: only the basic LSTM cell exists in our layer
    if (!py::isinstance<py::str>(cell_type))
        zp::raise(PyExc_TypeError, "attribute name must be string, not '" +
                                       py::str(py::type::of(cell_type).attr("__name__")).cast<std::string>() + "'");
    // The type test above comes first because the message here casts cell_type to a string.
    if (!zp::py_eq(cell_type, py::str("BasicLSTMCell")))
        zp::raise(PyExc_AttributeError, "module 'rnn_cell' has no attribute '" + cell_type.cast<std::string>() + "'");
    // Each call makes a new cell object, so stacked layers do not share one.
    auto get_a_cell = [&] { return kBasicLSTMCell()(cell_size); };
    const std::int64_t L = zp::py_int(num_layers).cast<std::int64_t>();
    py::object altrnn = zentra::py::import_module("modified_multi_rnn");
    py::object dec_cell;
    if (zp::py_eq(num_layers, py::int_(1))) {
        dec_cell = get_a_cell();
    } else {
        // A count of zero or less would leave the list of cells empty; a count of one has already
        // taken the branch above.
        if (L < 1) zp::raise(PyExc_ValueError, "num_layers must be at least 1");
        py::list cells;
        for (std::int64_t l = 0; l < L; ++l) cells.append(get_a_cell());
        if (zp::py_truth(self.attr("att_look_at_all_layers"))) {
            // Looks for the output_is_tuple parameter in the signature before passing it, so an
            // unsuitable MultiRNNCell gives a clear message and not an unexpected-keyword error.
            // The module's getargspec attribute is set at import.
            py::object listed = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.sequence_autoencoder_model", "getargspec")(altrnn.attr("MultiRNNCell"));
            if (!zp::contains(listed.attr("args"), py::str("output_is_tuple")))
                zp::raise(PyExc_RuntimeError,
                          "ERROR: the requested feature (attention from all layers) is not supported by the currently "
                          "installed TensorFlow version: its rnn_cell implementation would have to be patched.");
            dec_cell = altrnn.attr("MultiRNNCell")(cells, py::arg("output_is_tuple") = self.attr("att_look_at_all_layers"));
        } else {
            dec_cell = altrnn.attr("MultiRNNCell")(cells);
        }
    }
    // The constructor admits four names; this is where the three without a builder stop.
    if (!zp::py_eq(self.attr("seq2seq_model"), py::str("basic_rnn")))
        zp::raise(PyExc_NotImplementedError,
                  "Unknown seq2seq model requested " + py::str(self.attr("seq2seq_model")).cast<std::string>());
    py::object enc_cell = zentra::py::import_module("copy").attr("deepcopy")(dec_cell);
    (void)enc_cell;
    if (cell_size.is_none() || zp::py_int(cell_size).cast<std::int64_t>() < 1)
        zp::raise(PyExc_ValueError, "cell_size must be at least 1");
    keys = kGraphKeys();
    // The same collection key is stored as _encode_key further down, which ties the encoder's
    // final-state references to encoding.
    graph.attr("add_to_collection")(keys.attr("HIDDEN_STATE"), state_refs(graph, "encoder/state_", L, cell_size, false));

    // the hidden-state autoencoder
    std::vector<std::int64_t> hidden;
    py::object hidden_ae = self.attr("hidden_state_ae");
    if (!hidden_ae.is_none()) {
        if (!py::isinstance<py::list>(hidden_ae)) zp::raise_assertion();
        // The bottleneck is the narrowest layer, and the first one on a tie. For [64, 16, 64] the
        // index is 1, so a two-layer model registers "hidden_ae_h_1_0" and "hidden_ae_h_1_1", both
        // 16 wide. An empty list fails here, since numpy has no argmin for it.
        const auto bottleneck_id = py::int_(np.attr("argmin")(hidden_ae)).cast<std::int64_t>();
        for (py::handle w : hidden_ae) {
            const auto v = zp::py_int(w).cast<std::int64_t>();
            // Runs before any width is stored, so the list passed to _build under "hidden_ae"
            // holds positive numbers. It stays empty when no hidden-state layers were configured.
            if (v < 1) zp::raise(PyExc_ValueError, "every hidden-state layer needs at least one unit, got " + std::to_string(v));
            hidden.push_back(v);
        }
        for (std::int64_t l = 0; l < L; ++l)
            graph.attr("add_to_collection")(
                keys.attr("BOTTLENECK_FEATURES"),
                graph.attr("_ref")("hidden_ae_h_" + std::to_string(bottleneck_id) + "_" + std::to_string(l),
                                   py::make_tuple(py::none(), hidden[bottleneck_id])));
    }

    // the decoder: the range check and the step lines of rnn_decoder, at build
    const bool feedback = zp::py_eq(mode, py::str("predict"));
    bool fuse = false;
    std::int64_t fuse_from = 0, fuse_to = 0;
    if (!dec_fuse_previous_from_to.is_none()) {
        py::object range = dec_fuse_previous_from_to;
        if (zp::length(range) != 2) zp::raise_assertion();
        // Same inclusive limits as in rnn_decoder, but checked against W, since there are no
        // arrays to measure at this point.
        if (!zp::py_lt(np.attr("max")(range), py::int_(W))) zp::raise_assertion();
        if (!zp::py_ge(np.attr("min")(range), py::int_(0))) zp::raise_assertion();
        fuse = true;
        fuse_from = zp::py_int(range[py::int_(0)]).cast<std::int64_t>();
        fuse_to = zp::py_int(range[py::int_(1)]).cast<std::int64_t>();
        // With inclusive ends, (4, 3) is an empty range that leaves the width as it is and passes,
        // while (5, 3) would repeat a column and is rejected.
        if (fuse_from > fuse_to + 1)
            zp::raise(PyExc_ValueError, "the fusion range (" + std::to_string(fuse_from) + ", " + std::to_string(fuse_to) +
                                            ") changes the decoder input width " + std::to_string(W) + " to " +
                                            std::to_string(W - (fuse_from - fuse_to - 1)));
    }
    const std::int64_t use_prev = zp::py_int(use_previous_from_t).cast<std::int64_t>();
    if (feedback && zp::py_truth(self.attr("verbose"))) {
        // Starts at 1 because step 0 has no previous output. The loop only prints; the threshold
        // and the range take effect through the settings below.
        for (std::int64_t t = 1; t < T; ++t) {
            const bool use = t >= use_prev;
            if (!use)
                print_line("INFO: using decoder inputs (GT) for time slot t=" + std::to_string(t));
            else if (!fuse)
                print_line("INFO: using previous decoder output for time slot t=" + std::to_string(t));
            else
                print_line("INFO: using masked FUSION (from/to=" + std::to_string(fuse_from) + "/" +
                           std::to_string(fuse_to) + ") of previous decoder output for time slot t=" + std::to_string(t));
        }
    }
    py::list states, outputs;
    for (std::int64_t t = 0; t < T; ++t) {
        // Each step contributes one entry, itself a single state tuple or a tuple with one state
        // per layer, as state_refs decides.
        states.append(state_refs(graph, "rnn_decoder/state_" + std::to_string(t), L, cell_size, true));
        outputs.append(graph.attr("_ref")("rnn_decoder/output_" + std::to_string(t), py::make_tuple(py::none(), W)));
    }
    graph.attr("add_to_collection")(keys.attr("WHITEBOX_FEATURES"), states);
    // The key ends in the literal text "seq2seq_model", not in the value of the attribute with
    // that name.
    graph.attr("add_to_collection")(py::str(keys.attr("LAYER_VARIABLES")) + py::str("/") + py::str("seq2seq_model"),
                                    outputs);

    py::object reg = self.attr("regularizer");
    // The regularizer's l already contains the factor 0.5 applied in the constructor, so it is
    // passed on without further scaling.
    const double l2 = reg.is_none() ? 0.0 : py::float_(reg.attr("l")).cast<double>();
    // This dict is how the configuration reaches _build. Values are converted to plain numbers
    // first, so a go_value of None, for instance, fails here with a conversion error.
    py::dict settings;
    settings["kind"] = "sequence";
    settings["segments"] = py::cast(widths);
    settings["learning_rate"] = py::float_(learning_rate);
    settings["in_len"] = zp::py_int(in_len);
    settings["out_len"] = T;
    settings["cell"] = zp::py_int(cell_size);
    settings["layers"] = L;
    settings["feedback"] = py::bool_(feedback);
    settings["use_previous_from"] = use_prev;
    settings["fuse"] = py::bool_(fuse);
    settings["fuse_from"] = fuse_from;
    settings["fuse_to"] = fuse_to;
    settings["go_value"] = py::float_(go_value);
    settings["hidden_ae"] = py::cast(hidden);
    settings["l2"] = l2;
    graph.attr("_build")(settings);
    // Asked for after _build, which has the layer sizes by then.
    py::list names = graph.attr("_param_names")();
    // Each parameter name gets one scalar reference, "regularization/" plus the name. These are
    // the entries add_penalties sums; with l2 at zero none are added and the cost stays unchanged.
    if (l2 > 0.0)
        for (py::handle n : names)
            graph.attr("add_to_collection")(keys.attr("REGULARIZATION_LOSSES"),
                                            graph.attr("_ref")(py::str("regularization/") + py::str(n), py::tuple()));
    graph.attr("_encode_key") = keys.attr("HIDDEN_STATE");
    // A prediction covers the whole output sequence, (samples, out_len, W), the layout that
    // unstack_steps cuts along axis 1.
    graph.attr("_predict_ref") = graph.attr("_ref")("network", py::make_tuple(py::none(), out_len, W));

    if (verbose_above(self, 3)) print_line("INFO: all_vars = " + py::str(names).cast<std::string>());
    // Called through the object, so a subclass can hook in between building the graph and wrapping
    // it.
    self.attr("rectify_tf2_tflearn_issues")();
    py::object model = kModelWrapper()(graph, py::arg("tensorboard_verbose") = tensorboard_verbose,
                                       py::arg("tensorboard_dir") = tensorboard_dir,
                                       py::arg("checkpoint_path") = checkpoint_path,
                                       py::arg("max_checkpoints") = max_checkpoints);
    return py::make_tuple(model, graph);
}

// The module's step losses, the handles' default loss functions (made at import, kept
// for the process like the module functions they are).
PyObject *g_mse = nullptr;
// Both pointers are null until the module initialiser sets them, and the references it takes are
// never released, so the defaults outlive its local variables.
PyObject *g_nll = nullptr;

// The @0 in the signature stands for the first entry of the Defaults list. The lambda reads g_mse
// when it runs, not when this constant is constructed, at which time the pointer is still null.
const zp::StaticMethod kSeqLossByExample{
    "_seq_loss_by_example", "(logits, targets, average_across_timesteps=True, loss_function=@0, name=None, normfactor=1.0)",
    seq_loss_by_example, "loss_function(target / normfactor, logit) per step; their mean, or the list when not averaging.",
    [] { return zp::Defaults{py::reinterpret_borrow<py::object>(g_mse)}; }};
// Same scheme with g_nll. A replacement loss_function must accept three arguments: target, means
// and log-variances.
const zp::StaticMethod kSeqLossWithVarianceByExample{
    "_seq_loss_with_variance_by_example", "(logits, targets, average_across_timesteps=True, loss_function=@0, name=None)",
    seq_loss_with_variance_by_example,
    "loss_function(target, mean half, log-variance half) per step; their mean, or the list.",
    [] { return zp::Defaults{py::reinterpret_borrow<py::object>(g_nll)}; }};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Encoder-Decoder architecture definitions (Tensorflow) with multi-embedding input and regression output";
    // When this returns true, nothing below is defined on this module object.
    if (zp::alias_bare_name(m, "sequence_autoencoder_model",
                            "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.sequence_autoencoder_model"))
        return;
    py::object inspect = zentra::py::import_module("inspect");
    // Prefers getfullargspec, because newer Python versions no longer have getargspec. Both
    // results offer the args list that get_model_graph inspects.
    m.attr("getargspec") = zp::attr_readable(inspect, "getfullargspec") ? inspect.attr("getfullargspec")
                                                                   : inspect.attr("getargspec");
    m.attr("altrnn") = zentra::py::import_module("modified_multi_rnn");
    m.attr("DISCRETE_KEYWORD") = py::str(zp::kDiscreteKeyword);
    // These assignments extend the GraphKeys object of the graph module itself, so they are
    // visible to its other users too. They must precede any get_model_graph call, which reads the
    // hidden-state, whitebox and bottleneck keys.
    py::object keys = kGraphKeys();
    keys.attr("ATTENTION_MASKS") = "attention_masks";
    keys.attr("WHITEBOX_FEATURES") = "whitebox_features";
    keys.attr("HIDDEN_STATE") = "hidden_state";
    keys.attr("BOTTLENECK_FEATURES") = "bottleneck_features";
    m.attr("GraphKeys") = keys;

    zp::def(m, "rnn_decoder",
            "(decoder_inputs, initial_state, cell, projection_dim=None, loop_function=None, use_previous_from_t=0, "
            "loop_fuse_range=None, scope=None, verbose=True)",
            rnn_decoder,
            "Runs `cell` once per element of `decoder_inputs` from `initial_state`; returns (outputs, states). With "
            "a `loop_function`, steps from `use_previous_from_t` on read loop_function(previous output, t), or, with "
            "`loop_fuse_range` (from, to), the given input with those columns taken from the previous output. "
            "`projection_dim` adds one linear layer (Glorot-uniform kernel from numpy's global generator, zero "
            "bias) shared by every step.");

    const std::string q = "sequence_autoencoder_model.";
    // The step losses are created as module functions first, so the same objects can serve as
    // class attributes and as defaults of the per-example functions.
    py::object mse = zp::function(
        m, "_mean_square_loss", "(targets, preds)",
        [](py::object t, py::object p) { return zp::mean_square(t, p); },
        "Mean over every element of (preds - targets)^2.", {}, q + "_mean_square_loss");
    py::object ce = zp::function(
        m, "_cross_entropy", "(targets, preds)",
        [](py::object t, py::object p) { return zp::softmax_cross_entropy(t, p); },
        "Mean over the rows of the softmax cross-entropy of `preds` (logits, one softmax over the whole width) "
        "against the labels `targets`.",
        {}, q + "_cross_entropy");
    // The log-variance trades off against the error. For an error of 2, a log-variance of 0 costs
    // 4 / 1 + 0 = 4, while ln 4 costs 4 / 4 + 1.386 = 2.386; the added term keeps the variance
    // from growing for free.
    py::object nll = zp::function(
        m, "_mean_loglikelihood_loss", "(targets, preds, lvariance)",
        [](py::object t, py::object p, py::object v) { return zp::mean_loglikelihood(t, p, v); },
        "Mean over every element of (preds - targets)^2 / exp(lvariance) + lvariance.", {},
        q + "_mean_loglikelihood_loss");
    // Keeps the third parameter so that seq_loss_with_variance_by_example can call either
    // likelihood loss in the same way.
    py::object nll0 = zp::function(
        m, "_mean_loglikelihood_loss_no_variance", "(targets, preds, lvariance)",
        [](py::object t, py::object p, py::object) { return zp::mean_square(t, p); },
        "Mean over every element of (preds - targets)^2; `lvariance` is not read.", {},
        q + "_mean_loglikelihood_loss_no_variance");
    py::object builtins = zentra::py::import_module("builtins");
    // Without staticmethod, reading a loss from an instance would bind self as its first argument,
    // and the step loops pass just the target and the predictions.
    auto stat = [&](py::object f) { return builtins.attr("staticmethod")(f); };

    zp::ClassBuilder c(m, "sequence_autoencoder_model", {},
                       "Main class for an encoder-decoder regressor over sequences of segmented discrete symbols.");
    py::list available;
    for (const char *k : kAvailable) available.append(k);
    c.attr("AVAILABLE_MODELS", available);
    c.def("__init__",
          "(self, in_seq_len, input_descr, seq2seq_model=None, verbose=None, name=None, data_dir=None, go_value=-1, "
          "l2_weight=None, num_att_heads=1, att_look_at_all_layers=False, nll_variance_mode=0, "
          "hidden_state_ae_layers=None, out_seq_len=None)",
          construct,
          "Checks and stores the configuration; `out_seq_len` None is `in_seq_len`; a positive `l2_weight` makes "
          "the L2 regularizer with l = 0.5 * l2_weight (a negative or zero weight makes none).");
    c.attr("_mean_square_loss", stat(mse));
    c.attr("_cross_entropy", stat(ce));
    c.attr("_mean_loglikelihood_loss", stat(nll));
    c.attr("_mean_loglikelihood_loss_no_variance", stat(nll0));
    // The extra reference keeps the function alive after the local variable is gone. Both pointers
    // are set before the two handles that use them as defaults are registered.
    g_mse = mse.inc_ref().ptr();
    g_nll = nll.inc_ref().ptr();
    c.def(kSeqLossByExample);
    c.def(kSeqLossWithVarianceByExample);
    // Fits the loop_function parameter of rnn_decoder, which passes the previous output and the
    // step number; the number is ignored.
    c.def_static("_direct_loop_function", "(prev, _)", [](py::object prev, py::object) { return prev; },
                 "The previous output itself.");
    c.def_static(
        "_direct_loop_function_with_variances", "(prev, _)",
        [](py::object prev, py::object) {
            py::object a = zp::lib::numpy().attr("asarray")(prev);
            py::tuple shape = a.attr("shape");
            const auto w = shape[py::len(shape) - 1].cast<std::int64_t>();
            // An odd width cannot be split into means and log-variances. A width of 24 returns the
            // first 12 columns, so the next decoder input has the width of a target step again.
            if (w % 2 != 0) zp::raise_assertion();
            return a[py::make_tuple(py::ellipsis(), zp::slice_of(py::int_(0), py::int_(w / 2)))];
        },
        "The mean half (first half of the last axis) of the previous output.");
    c.def(
        "_sequence_loss", "(self, y_pred, y_true)",
        [](py::object self, py::object y_pred, py::object y_true) {
            if (verbose_above(self, 2))
                print_line("my_sequence_loss y_pred=" + py::str(y_pred).cast<std::string>() +
                           ", y_true=" + py::str(y_true).cast<std::string>());
            py::list logits = unstack_steps(y_pred), targets = unstack_steps(y_true);
            // The step loss is fetched from the object, so a subclass that overrides
            // _mean_square_loss changes this cost. A norm factor of 1.0 leaves the targets at
            // their values.
            py::object cost = kSeqLossByExample(self, logits, targets, py::bool_(true), self.attr("_mean_square_loss"),
                                                py::none(), py::float_(1.0));
            return add_penalties(self, cost);
        },
        "Mean over the steps of the mean-square step losses plus the graph's current penalties.");
    c.def(
        "_sequence_ae_loss_ce", "(self, y_pred, y_true)",
        [](py::object self, py::object y_pred, py::object y_true) {
            if (verbose_above(self, 2)) print_line("my_sequence_loss y_pred=" + py::str(y_pred).cast<std::string>());
            py::list logits = unstack_steps(y_pred), targets = unstack_steps(y_true);
            // Each segment contributes a single one to a target row, so with three segments the
            // divided row holds three entries of 1/3 and sums to 1.
            const double normfactor = static_cast<double>(py::len(self.attr("input_descr")));
            py::object cost = kSeqLossByExample(self, logits, targets, py::bool_(true), self.attr("_cross_entropy"),
                                                py::none(), py::float_(normfactor));
            return add_penalties(self, cost);
        },
        "Mean over the steps of the cross-entropy of each predicted step against the concatenated one-hot target "
        "step of `y_true` divided by the number of segments, plus the graph's current penalties.");
    c.def(
        "_sequence_loss_with_variances", "(self, y_pred, y_true)",
        [](py::object self, py::object y_pred, py::object y_true) {
            if (verbose_above(self, 2))
                print_line("_sequence_likelihood_loss y_pred=" + py::str(y_pred).cast<std::string>() +
                           ", y_true=" + py::str(y_true).cast<std::string>());
            py::list logits = unstack_steps(y_pred), targets = unstack_steps(y_true);
            // Mode 2 ignores the log-variances and every other value uses them. y_pred must be
            // twice as wide as y_true in both cases, since the split happens before the step loss
            // is called.
            py::object which = zp::py_eq(self.attr("nll_variance_mode"), py::int_(2))
                                   ? self.attr("_mean_loglikelihood_loss_no_variance")
                                   : self.attr("_mean_loglikelihood_loss");
            py::object cost =
                kSeqLossWithVarianceByExample(self, logits, targets, py::bool_(true), which, py::none());
            return add_penalties(self, cost);
        },
        "Mean over the steps of the log-likelihood step losses (means and log-variances side by side in `y_pred`) "
        "plus the graph's current penalties.");
    // get_model_graph calls this on the object just before it creates the wrapper.
    c.def_static("rectify_tf2_tflearn_issues", "()", []() { return py::none(); },
                 "Nothing to repair: the penalties of our graphs are ordinary references.");
    c.def("get_model_graph",
          "(self, mode='train', num_layers=1, cell_size=32, cell_type='BasicLSTMCell', learning_rate=0.0001, "
          "tensorboard_verbose=0, tensorboard_dir='/tmp/tensorboard_log', checkpoint_path=None, max_checkpoints=0, "
          "use_previous_from_t=0, dec_fuse_previous_from_to=None, input_keep_prob=1.0, output_keep_prob=1.0, "
          "state_keep_prob=1.0, apply_encoder_dropout=False)",
          get_model_graph,
          "Builds the encoder-decoder network anew and returns (ModelWrapper, ModelGraph). Mode 'train' feeds the "
          "decoder the given steps, 'predict' its own previous outputs from `use_previous_from_t` on (or their "
          "columns `dec_fuse_previous_from_to`). The keep-probability and encoder-dropout parameters are accepted "
          "and have no effect.");
    // Static, so feeds can be prepared without a model object. The array layout matches the (None,
    // length, cardinality) references that get_model_graph registers per segment.
    c.def_static("create_input_feed_list", "(input_descr, X)",
                 [](py::object d, py::object X) { return zp::sequence_feed_list(d, X); },
                 "One float64 one-hot array (samples, steps, cardinality) per segment of `input_descr`.");
    c.finish();
}
