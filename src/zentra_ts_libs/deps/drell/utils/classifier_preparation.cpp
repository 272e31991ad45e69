// prepare_classifier: the automatic classification search of a mode, with the module's
// stage list unless the caller brings one.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

py::object prepare_classifier(py::object mode, py::dict params) {
    const bool plain = zp::py_eq(mode, py::str("1"));
    if (!plain && !zp::py_eq(mode, py::str("2")))
        zp::raise(PyExc_NotImplementedError, "multi-class prediction is not supported");
    py::dict kw;  // this call's own keywords: the caller's mapping is never written
    for (auto item : params) kw[item.first] = item.second;
    if (!kw.contains("stages") || py::object(kw["stages"]).is_none())
        kw["stages"] = G(plain ? "auto_classifier_stage_graph" : "auto_imbalanced_classifier_stage_graph");
    return G(plain ? "AutoClassification" : "AutoImbalancedClassification")(**kw);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Preparation of the automatic classification searches with the package's stage lists. The default "
              "lists are the module lists of classifier_stage_graph, shared by every search that takes them (never "
              "copied): the searches clone their candidates.";
    G.bind(m);
    // The stage-graph module loads now (so does its check of the libraries it needs); the
    // searches and the two lists are taken from their modules on first read.
    constexpr const char *kStageGraph = "zentra_ts_libs.deps.drell.utils.classifier_stage_graph";
    zentra::py::import_module(kStageGraph);
    zp::lazy_globals(m, {{"AutoClassification", "zentra_ts_libs.deps.drell.auto.auto_classification",
                          "AutoClassification"},
                         {"AutoImbalancedClassification", "zentra_ts_libs.deps.drell.auto.auto_imbalanced_classification",
                          "AutoImbalancedClassification"},
                         {"auto_classifier_stage_graph", kStageGraph, "auto_classifier_stage_graph"},
                         {"auto_imbalanced_classifier_stage_graph", kStageGraph, "auto_imbalanced_classifier_stage_graph"}});
    zp::def(m, "prepare_classifier", "(mode='1', **params)", prepare_classifier,
            "A new, unfitted automatic classification search: mode \"1\" gives AutoClassification with "
            "`auto_classifier_stage_graph`, mode \"2\" AutoImbalancedClassification with "
            "`auto_imbalanced_classifier_stage_graph`, as the `stages` keyword when it is absent or None (the very "
            "list object, shared by every such search). Every other keyword reaches the search's constructor "
            "unchanged. Any other mode raises NotImplementedError.");
}
