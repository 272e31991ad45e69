// The imputer stage list of the pipeline search: one stage of seven interpolating imputers.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Resolves a class by text at call time; bind(m) in the module body has to come first.
zp::Globals G;

struct Candidate {
    const char *name;
    const char *cls;
};

// The labels are not derived from the class names: the last one keeps a capital I. The order here
// is the order of the stage.
const Candidate kImputers[] = {
    {"akimaimputer", "AkimaImputer"},         {"barycentricimputer", "BaryCentricImputer"},
    {"cubicimputer", "CubicImputer"},         {"quadraticimputer", "QuadraticImputer"},
    {"linearimputer", "LinearImputer"},       {"polynomialimputer", "PolynomialImputer"},
    {"splineImputer", "SplineImputer"},
};

py::list get_timeseries_imputers_dag() {
    py::list stage;
    // Constructs a new imputer on each call, so callers do not share one.
    for (const Candidate &c : kImputers) stage.append(py::make_tuple(c.name, G(c.cls)()));
    py::list stages;
    stages.append(stage);
    return stages;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The imputer stage list of the pipeline search.";
    G.bind(m);
    // Imported at load; each class in kImputers needs its name in this list, or the builder cannot
    // find it.
    zp::import_names(m, "zentra_ts_libs.deps.drell.imputation.interpolators",
                     {"AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
                      "PolynomialImputer", "SplineImputer"});
    zp::def(m, "get_timeseries_imputers_dag", "()", get_timeseries_imputers_dag,
            "A new stage list of one stage: the Akima, barycentric, cubic, quadratic, linear, polynomial and "
            "spline imputers, each new and built with its defaults, named \"akimaimputer\" ... \"splineImputer\".");
}
