// SeasonSelector: the client's wrapper of an engine season selector.
#include "zentra/engine/forecasting/season_selector.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Wraps an engine season selector in a Python class and asks it for the season lengths of a run of
// values. The constructor stores the context and the engine object on the instance, and each
// search reads the engine object back under this same attribute name, so the constructor must have
// run first. The values are copied into C++ storage, the search runs without the GIL, and the
// lengths found are turned into a Python list.
constexpr const char *kHeld = "_j_season_selector";

struct SelectorParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_selector", zp::required, "The engine season selector (kept as `_j_season_selector`).");
    }
};

py::list multi_season_length(py::object self, zm::Integer max_num_seasons, py::handle values) {
    const auto &selector = zm::held<eng::FFTSeasonSelector>(self, kHeld);
    const auto v = zm::to_values(values, "values");
    // A private copy, so the search below reads memory that Python code cannot change while the
    // GIL is released.
    const std::vector<double> series(v.data(), v.data() + v.size());
    std::vector<std::int64_t> found;
    {
        ::zentra::py::WithoutGil unlocked;
        found = selector.seasons(series, max_num_seasons);
    }
    // Python objects may be created only with the GIL held, so the list is built after the
    // unlocked block has ended.
    py::list out;
    for (auto length : found) out.append(length);
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine season selector.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<SelectorParams>(
        m, "SeasonSelector", "Finds the season lengths of a regular series.",
        [](py::object self, py::object tsc, zm::Engine<eng::FFTSeasonSelector> j_selector) {
            zm::keep_context(self, tsc);
            self.attr(kHeld) = j_selector.object;
        });
    c.def("get_multi_season_length", "(self, max_num_seasons, values)", multi_season_length,
          "Up to max_num_seasons season lengths of the values, strongest first; an empty list when none is "
          "found.");
    c.finish();
}
