// Series reducers for the multi-series' reduce.
#include "zentra/engine/transform/reducers.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// A reducer is only its kind and carries no parameters, so two calls give separate but equivalent
// objects.
py::object make(eng::ReducerKind kind) { return py::cast(std::make_shared<eng::SeriesReducer>(eng::SeriesReducer{kind})); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Reducers: one number from the values of a whole series.";
    zm::use_engine(m);
    zp::def(m, "average", "()", [] { return make(eng::ReducerKind::Average); },
            "The mean of the values, NaN ignored.");
    // The values 1, 2, 3 give 1, not 0.816. The divisor must stay the one z_score uses:
    // LearnToForecastEstimator trains on z_score output and scales its forecasts back with this
    // number.
    zp::def(m, "standard_deviation", "()", [] { return make(eng::ReducerKind::StandardDeviation); },
            "The sample standard deviation (ddof 1) of the values, NaN ignored, as z_score uses.");
}
