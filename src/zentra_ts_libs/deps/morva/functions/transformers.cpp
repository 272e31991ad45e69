// Series transformers for TimeSeries.transform.
#include "zentra/engine/transform/transformer.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// The parameters are checked before the object is shared with Python, so a bad one raises at the
// builder's call and not in transform. Difference and z-score take no parameters and keep the
// zeros.
py::object make(eng::TransformerKind kind, double mean = 0.0, double sd = 0.0) {
    eng::SeriesTransformer t{kind, mean, sd};
    t.check();
    return py::cast(std::make_shared<eng::SeriesTransformer>(t));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Batch operations on whole series: noise, differencing, z-score.";
    zm::use_engine(m);
    zp::def(m, "awgn", "(mean=0.0, sd=1.0)",
            [](double mean, double sd) { return make(eng::TransformerKind::AdditiveNoise, mean, sd); },
            "Additive white Gaussian noise: y + N(mean, sd^2), drawn from the process generator (seeded, so a process "
            "that makes the same calls gets the same noise).");
    zp::def(m, "mwgn", "(mean=1.0, sd=0.1)",
            [](double mean, double sd) { return make(eng::TransformerKind::MultiplicativeNoise, mean, sd); },
            "Multiplicative white Gaussian noise: y * N(mean, sd^2).");
    // 3, 5, 4 becomes 2, -1: one entry fewer, each at the tick of the later value.
    zp::def(m, "difference", "()", [] { return make(eng::TransformerKind::Difference); },
            "y_i - y_{i-1} at tick i; the first tick is dropped.");
    // 1, 2, 3 becomes -1, 0, 1. The mean and deviation come from the series being transformed, so
    // they are not arguments here.
    zp::def(m, "z_score", "()", [] { return make(eng::TransformerKind::ZScore); },
            "(y - mean) / sd with NaN ignored (sample deviation, ddof 1); a deviation of 0 gives 0.");
}
