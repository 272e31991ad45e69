// The parts of zentra_ts_libs._nn_graph.
#pragma once

#include <pybind11/pybind11.h>

// ModelGraph, OutputRef and ModelWrapper (model_graph.cpp).
void define_model_graph(pybind11::module_ &m);
