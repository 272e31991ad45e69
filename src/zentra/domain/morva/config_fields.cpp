/*
 * Converts configuration fields between C++ and Python, with one field_value and one assign_field
 * overload per field type. The header's templates pick the overload by the member's type, so a
 * field of a new type needs the overload for each template that handles it.
 */
#include "zentra/domain/morva/config_fields.hpp"

#include <memory>

#include "zentra/engine/core/error.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace zentra::py::morva {

namespace eng = zentra::engine;

py::object field_value(bool v) { return py::bool_(v); }
py::object field_value(std::int64_t v) { return py::int_(v); }
py::object field_value(double v) { return py::float_(v); }
py::object field_value(eng::ErrorMetric v) { return py::cast(v); }
// Python receives a copy of the selector, so changing it there leaves the configuration as it was.
py::object field_value(const std::optional<eng::FFTSeasonSelector> &v) {
    if (!v) return py::none();
    return py::cast(std::make_shared<eng::FFTSeasonSelector>(*v));
}

void assign_field(py::handle value, const char *, bool &out) { out = to_bool(value); }
void assign_field(py::handle value, const char *name, std::int64_t &out) { out = to_int64(value, name); }
void assign_field(py::handle value, const char *name, double &out) { out = to_real(value, name); }

void assign_field(py::handle value, const char *, eng::ErrorMetric &out) {
    // Tested before the cast so that a wrong type gives the engine's error and not pybind11's cast
    // error.
    if (!py::isinstance<eng::ErrorMetric>(value))
        throw eng::EngineError("training error metric must be a member of ErrorMetric");
    out = value.cast<eng::ErrorMetric>();
}

void assign_field(py::handle value, const char *name, std::optional<eng::FFTSeasonSelector> &out) {
    if (value.is_none())
        out.reset();
    else if (py::isinstance<eng::FFTSeasonSelector>(value))
        out = value.cast<const eng::FFTSeasonSelector &>();
    else
        type_error(name, "an engine season selector or None", value);
}

}  // namespace zentra::py::morva
