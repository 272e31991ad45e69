// Engine expressions for a series' map.
#include "zentra/engine/transform/expressions.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/multi_series_py.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

ZENTRA_MODULE(m) {
    m.doc() = "Expressions: functions of one observation value that a series' map runs in the engine.";
    zm::use_engine(m);
    zp::def(
        m, "id", "(key=0)",
        [](py::handle key) {
            // The key is converted to a whole number first; "id" and "key" name the function and
            // argument for that conversion.
            eng::SeriesExpression e{eng::ExpressionKind::Id, zm::whole_ticks(key, "id", "key")};
            // Checked before the object is handed to Python, so a rejected key raises here and not
            // later inside a series' map.
            e.check();
            return py::cast(std::make_shared<eng::SeriesExpression>(e));
        },
        "Element key of each list value (component key of vector values).");
}
