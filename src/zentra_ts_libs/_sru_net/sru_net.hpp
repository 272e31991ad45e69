// The parts of module _sru_net (the LibTorch half of the SRU network module): the prediction-
// deviation loop of the SRU estimator, and the signatures and texts of the functions the public
// module SruRecurrentNet forwards here.
#pragma once

#include "zentra/py/module.hpp"

namespace zentra_sru {

namespace py = pybind11;

inline constexpr const char *kTrainSignature =
    "(model, trainingData, device, numBatches, batchSize, blk_size, predictedIdx, num_features, max_iter, "
    "lambda1, lambda2, lr, lr_gamma, lr_update_gap, staggerTrainWin, stoppingThresh, verbose)";
inline constexpr const char *kTrainDoc =
    "Trains `model` in place on trainingData (channels x time) with Adam and proximal sparsity steps "
    "(element-wise shrink of every parameter but the input columns, group shrink of the input columns "
    "per node); returns (model, lossVec), lossVec a float32 (max_iter, 2) record of the fit loss and the "
    "total loss per step (float32 although the network is float64). A block that would leave the "
    "series raises ValueError.";
inline constexpr const char *kDeviationsSignature = "(estimator, test_data, concurrent_lists, hidden_state)";
inline constexpr const char *kDeviationsDoc =
    "SRU.compute_prediction_deviations of `estimator`: the networks of this module's class whose "
    "`forward` is the class's own step through the C++ step, any other network through its `forward`.";

// SRU.compute_prediction_deviations (deviations.cpp): `net_class` is the network class whose own
// step runs in C++.
py::list prediction_deviations(py::object self, py::object test_data, py::object concurrent_lists,
                               py::object hidden_state, py::handle net_class);

}  // namespace zentra_sru
