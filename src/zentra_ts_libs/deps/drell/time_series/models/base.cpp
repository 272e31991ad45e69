// StateSpaceEstimator: the marker of forecasters that carry their own state over time.
// It derives from object only, so that it can stand on either side of BaseEstimator in
// a class's bases; the windowed pipelines recognise such steps by isinstance.
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Marker bases of the time-series models.";
    zp::ClassBuilder c(m, "StateSpaceEstimator", {},
                       "Marker of state-space forecasters; it has no operations and no parameters.");
    c.finish();
}
