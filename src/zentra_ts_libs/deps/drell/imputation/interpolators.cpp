// The interpolating series imputers under a second path: the very classes of
// zentra_ts_libs.drell.imputers.interpolators.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The interpolating series imputers and the curve imputer under a second path.";
    zp::import_names(m, "zentra_ts_libs.drell.imputers.interpolators",
                     {"InterpolateImputer", "BaryCentricImputer", "LinearImputer", "AkimaImputer", "QuadraticImputer",
                      "CubicImputer", "SplineImputer", "PolynomialImputer", "PreMLImputer"});
}
