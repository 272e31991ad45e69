// The autoencoders of reconstruction-based anomaly detection and the builder of their pipelines.
//
// The table is made once, on its first read: each name holds one autoencoder that every pipeline built for
// the name holds itself (never a copy), so a pipeline's fit re-trains the table's instance.
// Pipelines of one name share one autoencoder: fit and score them one at a time. The table is
// public and read at every call, so a name added later is built like the others.
#include <string>

#include <vector>

#include "zentra/domain/detector_catalogue.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

py::object get_reconstructad_anomaly_estimator(py::object anomaly_estimator, py::object lookback_win,
                                               py::object target_columns, py::object feature_columns,
                                               py::object time_column, py::object scoring_method,
                                               py::object observation_window, py::object scoring_threshold,
                                               py::object store_lookback_history) {
    py::object table = G("valid_reconstruct_algorithms");
    if (!zp::contains(table, anomaly_estimator)) zp::raise(PyExc_Exception, "Not a valid anomaly estimator");
    // flat windows for the dense autoencoders, window tensors for the others
    const bool dense = py::isinstance<py::str>(anomaly_estimator) &&
                       anomaly_estimator.cast<std::string>().rfind("DNN", 0) == 0;
    py::tuple windowing = dense ? py::make_tuple("flatten", G("Flatten")())
                                : py::make_tuple("TimeTensor", G("TimeTensorTransformer")());
    py::list steps;
    steps.append(windowing);
    steps.append(py::make_tuple(anomaly_estimator, table[anomaly_estimator]));
    return G("ReconstructAD")(py::arg("steps") = steps, py::arg("lookback_win") = lookback_win,
                              py::arg("target_columns") = target_columns, py::arg("feature_columns") = feature_columns,
                              py::arg("time_column") = time_column, py::arg("scoring_method") = scoring_method,
                              py::arg("observation_window") = observation_window,
                              py::arg("scoring_threshold") = scoring_threshold,
                              py::arg("store_lookback_history") = store_lookback_history);
}

// The autoencoders of `valid_reconstruct_algorithms`, by name (a name starting with "DNN"
// takes flat windows).
const std::vector<zp::DetectorSpec> &rows() {
    static const std::vector<zp::DetectorSpec> table = {
        {"DNN_AutoEncoder",
         [] {
             return G("DNNAutoEncoder")(py::arg("input_dimension") = 20, py::arg("encoding_dimension") = 10,
                                        py::arg("epochs") = 50);
         }},
        {"Seq2seq_AutoEncoder",
         [] {
             return G("LSTMAutoEncoder")(py::arg("input_dimension") = py::make_tuple(10, 2),
                                         py::arg("hidden_dimension") = 2, py::arg("epochs") = 50);
         }},
        {"CNN_AutoEncoder",
         [] { return G("CNNAutoEncoder")(py::arg("input_dimension") = py::make_tuple(20, 2), py::arg("epochs") = 50); }},
        {"DNN_VariationalAutoEncoder",
         [] { return G("DNNVariationalAutoEncoder")(py::arg("generator_dimension") = 3, py::arg("epochs") = 50); }},
    };
    return table;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Autoencoders of reconstruction-based anomaly detection by name, and the builder of their "
              "ReconstructAD pipelines.";
    G.bind(m);
    // The autoencoder classes and the table are made on their first read, so loading the module
    // loads no network library.
    zp::lazy_globals(
        m, {{"DNNAutoEncoder", "zentra_ts_libs.deps.drell.deep_learning.anomaly_detector", "DNNAutoEncoder"},
            {"LSTMAutoEncoder", "zentra_ts_libs.deps.drell.deep_learning.anomaly_detector", "LSTMAutoEncoder"},
            {"CNNAutoEncoder", "zentra_ts_libs.deps.drell.deep_learning.anomaly_detector", "CNNAutoEncoder"},
            {"DNNVariationalAutoEncoder", "zentra_ts_libs.deps.drell.deep_learning.anomaly_detector",
             "DNNVariationalAutoEncoder"},
            {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
            {"TimeTensorTransformer", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms",
             "TimeTensorTransformer"},
            {"ReconstructAD", "zentra_ts_libs.deps.drell.time_series.pipeline", "ReconstructAD"},
            {"valid_reconstruct_algorithms", [] { return py::object(zp::keyed_detectors(rows())); }}});

    zp::def(m, "get_reconstructad_anomaly_estimator",
            "(anomaly_estimator, lookback_win=None, target_columns=None, feature_columns=None, time_column=None, "
            "scoring_method=None, observation_window=None, scoring_threshold=None, store_lookback_history=False)",
            get_reconstructad_anomaly_estimator,
            "One unfitted ReconstructAD: a new windowing step (\"flatten\", Flatten()) for a name starting with "
            "\"DNN\", (\"TimeTensor\", TimeTensorTransformer()) otherwise, then (name, the table's autoencoder). "
            "Every other argument reaches the pipeline unchanged. A name not in `valid_reconstruct_algorithms` "
            "raises Exception \"Not a valid anomaly estimator\" before anything is built.");
}
