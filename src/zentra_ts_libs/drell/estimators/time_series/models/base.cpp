// DRELLTimeSeriesForecaster: the marker base of the series forecasters of this tree.
// It derives from object only and defines no state methods, so that a forecaster listing
// it after BaseEstimator restores its state through BaseEstimator.
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Marker bases of the series forecasters.";
    zp::ClassBuilder c(m, "DRELLTimeSeriesForecaster", {},
                       "Marker of series forecasters; it has no operations and no parameters.");
    c.finish();
}
