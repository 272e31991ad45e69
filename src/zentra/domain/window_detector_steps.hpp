// The default steps of the two windowed anomaly detectors, declared once: their operators
// (zentra_ts_libs.fenna.windowed_neighbours_op and windowed_isolation_op) build them at a
// construction that gives no steps and show them in the `steps` schema, and the detectors of
// window_ad build the same steps at a fit whose `steps` is None.  The classes are read from
// the module that builds them (od::build_steps): Flatten, GeneralizedAnomalyModel,
// NearestNeighborAnomalyModel, IsolationForest and RANDOM_STATE.
#pragma once

#include "zentra/domain/operator_steps.hpp"

namespace zentra::py::opdoc {

// [("Flatten", Flatten()), ("NN", GeneralizedAnomalyModel(base_learner=NearestNeighborAnomalyModel(
// n_neighbors=1), fit_function="fit", predict_function="decision_function", score_sign=1))]
inline const Steps &windowed_nn_steps() {
    static const Steps steps{
        {"Flatten", call("Flatten"), Layout::split},
        {"NN",
         split_call("GeneralizedAnomalyModel",
                    {{"base_learner", call("NearestNeighborAnomalyModel", {{"n_neighbors", integer(1)}})},
                     {"fit_function", quoted("fit")},
                     {"predict_function", quoted("decision_function")},
                     {"score_sign", integer(1)}}),
         Layout::split},
    };
    return steps;
}

// [("Flatten", Flatten()), ("IsolationForest", GeneralizedAnomalyModel(base_learner=IsolationForest(
// random_state=RANDOM_STATE), fit_function="fit", predict_function="decision_function", score_sign=-1))]
inline const Steps &windowed_isolation_steps() {
    static const Steps steps{
        {"Flatten", call("Flatten"), Layout::split},
        {"IsolationForest",
         split_call("GeneralizedAnomalyModel",
                    {{"base_learner", call("IsolationForest", {{"random_state", global("RANDOM_STATE")}})},
                     {"fit_function", quoted("fit")},
                     {"predict_function", quoted("decision_function")},
                     {"score_sign", integer(-1)}}),
         Layout::split},
    };
    return steps;
}

}  // namespace zentra::py::opdoc
