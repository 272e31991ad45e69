// What the two autoencoder models of the incident example share: the one-hot feed lists
// made from arrays of symbol codes, the per-step losses on arrays, the assertion without
// message, and the module alias that makes a bare-name import of a model module give the
// module already loaded under its package path.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py {

namespace py = pybind11;

inline constexpr const char *kDiscreteKeyword = "discrete";

// AssertionError() without message, raised whatever the interpreter's -O setting.
[[noreturn]] void raise_assertion();

// The feed list of the sequence model: one float64 array (samples, steps, cardinality)
// per segment of `input_descr`, from the (samples, steps, segments) codes of `X`.
py::list sequence_feed_list(py::handle input_descr, py::handle X);
// The feed list of the static model: one float64 array (samples, cardinality) per
// segment, from column k of the (samples, columns) codes of `X`.
py::list static_feed_list(py::handle input_descr, py::handle X);

// Mean over every element of (preds - targets)^2.
double mean_square(py::handle targets, py::handle preds);
// Mean over the rows (last axis) of -sum(labels * log_softmax(logits)).
double softmax_cross_entropy(py::handle labels, py::handle logits);
// Mean over every element of (preds - targets)^2 / exp(lvariance) + lvariance.
double mean_loglikelihood(py::handle targets, py::handle preds, py::handle lvariance);

// start:stop with None for an open end (Python's slice object).
py::object slice_of(py::handle start, py::handle stop);

// The example's callers import the model modules by their file names, from the example
// folder.  Loaded under its package path `full`, the module also becomes sys.modules[bare]
// (unless that name is taken), so a later bare-name import gives this very module.
// Loaded under the bare name first, the module imports `full` and takes over its names
// (the classes, functions and constants are then the same objects); the answer is true
// and the caller's module body stops there.
bool alias_bare_name(py::module_ &m, const std::string &bare, const std::string &full);

}  // namespace zentra::py
