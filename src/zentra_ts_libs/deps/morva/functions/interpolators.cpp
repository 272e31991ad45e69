// Batch interpolators for TimeSeries.fillna (the tick is the abscissa).
#include "zentra/engine/transform/batch_interpolate.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/engine_args.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Each call creates a new object, shared with Python through a shared_ptr. Linear and nearest take
// no number and leave `value` at 0.0; for the other kinds it is the caller's number.
py::object make(eng::InterpolatorKind kind, double value = 0.0) {
    return py::cast(std::make_shared<eng::BatchInterpolator>(eng::BatchInterpolator{kind, value}));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Batch interpolators that fill the missing entries of a whole series.";
    zm::use_engine(m);
    zp::def(m, "linear", "()", [] { return make(eng::InterpolatorKind::Linear); },
            "Straight lines between the nearest valid entries before and after; the nearest valid value at the ends.");
    zp::def(m, "nearest", "()", [] { return make(eng::InterpolatorKind::Nearest); },
            "The valid entry nearest in ticks (the earlier one on a tie).");
    // fill_value serves only where the spline does not reach: before the first valid entry, after
    // the last, or everywhere when fewer than two exist.
    zp::def(m, "cubic", "(fill_value=0.0)",
            [](zm::Value fill_value) { return make(eng::InterpolatorKind::Cubic, fill_value); },
            "A natural cubic spline through the valid entries; fill_value outside them, and when fewer than two exist.");
    // For the entries NaN, 2, NaN, prev(5.0) gives 5, 2, 2, while next(5.0) gives 2, 2, 5.
    zp::def(m, "prev", "(default_value=0.0)",
            [](zm::Value default_value) { return make(eng::InterpolatorKind::Prev, default_value); },
            "The last valid entry before; default_value where there is none.");
    zp::def(m, "next", "(default_value=0.0)",
            [](zm::Value default_value) { return make(eng::InterpolatorKind::Next, default_value); },
            "The next valid entry after; default_value where there is none.");
    // The value has no default, unlike in cubic, prev and next, so it must be given.
    zp::def(m, "fill", "(value)", [](zm::Value value) { return make(eng::InterpolatorKind::Fill, value); },
            "The given value in every missing entry.");
}
