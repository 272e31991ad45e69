// What the two recurrent attention models share: the recurrent layer of a configuration
// entry, the stack of them, the attention layer a configuration selects, and the pick of
// the most attended ids of a sequence.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/py/method.hpp"

namespace zentra::py {

namespace py = pybind11;

// The layer of zentra_ts_libs._nn for one entry of a configuration's `layers`: an LSTM
// returning sequences for "LSTM", a Bidirectional around one for "BidirectionalLSTM"
// (exact, case-sensitive equality), None for any other type.
py::object recurrent_layer(py::handle entry);
// Both models' static method `__get_layer__`: recurrent_layer.
extern const StaticMethod<py::object(py::object)> kGetRecurrentLayer;

// Appends to `layers` the layer that owner's `__get_layer__` (owner a model class, called
// through kGetRecurrentLayer) gives for every entry of `config.layers`, in order; an entry
// it gives None for raises TypeError naming the entry's type.
void append_recurrent_stack(py::handle owner, py::handle config, py::list &layers);

// LSTMAttention(units=configs["attention_units"]) when the configuration's `configs` holds
// that key, else BiLSTMAttention(return_attention=True).
py::object attention_layer(py::handle config);

// The ids of `row` (an id row, 0 = padding) that the attention row `att` (one weight per
// position) weighs most: every id in sequence order when the row holds fewer than k ids,
// else the ids at the k largest weights, in the order of numpy's argpartition(-k).
// `numbers` gives the ids as Python ints; otherwise each is looked up in `rev_idx`.
py::list most_attended(py::handle row, py::handle att, std::int64_t k, py::handle rev_idx);

}  // namespace zentra::py
