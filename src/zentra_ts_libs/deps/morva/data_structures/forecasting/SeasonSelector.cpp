// SeasonSelector: the client's wrapper of an engine season selector.
#include "zentra/engine/forecasting/season_selector.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine season selector.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "SeasonSelector", {}, "Finds the season lengths of a regular series.");
    c.def(
        "__init__", "(self, tsc, j_selector)",
        [](py::object self, py::object tsc, py::object j_selector) {
            if (!py::isinstance<eng::FFTSeasonSelector>(j_selector))
                zm::type_error("j_selector", "an engine season selector", j_selector);
            self.attr("_tsc") = tsc;
            self.attr("_j_season_selector") = j_selector;
        });
    c.def(
        "get_multi_season_length", "(self, max_num_seasons, values)",
        [](py::object self, py::handle max_num_seasons, py::handle values) {
            py::object j = self.attr("_j_season_selector");
            if (!py::isinstance<eng::FFTSeasonSelector>(j))
                zm::type_error("_j_season_selector", "an engine season selector", j);
            const auto &selector = j.cast<const eng::FFTSeasonSelector &>();
            const std::int64_t k = zm::to_int64(max_num_seasons, "max_num_seasons");
            const auto v = zm::to_values(values, "values");
            std::vector<double> series(v.data(), v.data() + v.size());
            std::vector<std::int64_t> found;
            {
                py::gil_scoped_release unlocked;
                found = selector.seasons(series, k);
            }
            py::list out;
            for (auto L : found) out.append(L);
            return out;
        },
        "Up to max_num_seasons season lengths of the values, strongest first; an empty list when none is "
        "found.");
    zm::add_context_free_pickling(c);
    c.finish();
}
