// The settings dictionary and the builder setters of an engine configuration, made
// from its field list (zentra/engine/core/fields.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "zentra/engine/core/fields.hpp"
#include "zentra/engine/forecasting/error_metric.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// A field's value for the settings, and a setter's argument into a field (the
// conversions of convert.hpp; `name` is the one errors give).
py::object field_value(bool v);
py::object field_value(std::int64_t v);
py::object field_value(double v);
py::object field_value(engine::ErrorMetric v);
py::object field_value(const std::optional<engine::FFTSeasonSelector> &v);
void assign_field(py::handle value, const char *name, bool &out);
void assign_field(py::handle value, const char *name, std::int64_t &out);
void assign_field(py::handle value, const char *name, double &out);
void assign_field(py::handle value, const char *name, engine::ErrorMetric &out);
void assign_field(py::handle value, const char *name, std::optional<engine::FFTSeasonSelector> &out);

// The listed fields of `c` by name, in field order.
template <class C>
py::dict settings_dict(const C &c) {
    py::dict d;
    C::fields([&](const engine::Field &f, auto member) {
        if (f.listed) d[f.name] = field_value(c.*member);
    });
    return d;
}

// One method per field with a setter: it takes `value`, stores it in the builder's
// `config` and returns the builder.
template <class Builder, class Cls>
void def_field_setters(Cls &cls) {
    using Config = decltype(Builder::config);
    Config::fields([&](const engine::Field &f, auto member) {
        if (!f.setter) return;
        cls.def(
            f.setter,
            [member, name = f.error_name()](py::object self, py::handle value) {
                assign_field(value, name, self.cast<Builder &>().config.*member);
                return self;
            },
            py::arg("value"));
    });
}

}  // namespace zentra::py::morva
