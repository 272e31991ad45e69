/*
 * Builds a Python class from a PresetSpec: a subclass of the given base whose constructor has the
 * preset's steps and settings as defaults and forwards them all to the base constructor.
 */
#include "zentra/py/presets.hpp"

#include <memory>

#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object define_preset(py::module_ &m, const PresetSpec &spec) {
    Defaults defaults;
    defaults.add(spec.steps);
    std::string sig = "(self, steps=@0, *";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < spec.settings.size(); ++i) {
        // `steps` already took @0, so setting i is default i + 1.
        sig += ", " + spec.settings[i].first + "=@" + std::to_string(i + 1);
        defaults.add(spec.settings[i].second);
        names.push_back(spec.settings[i].first);
    }
    sig += ", **kwargs)";
    // The constructor's lambda exists before the class does, so both share this slot, filled after
    // finish(). super() needs this very class: with type(self), a further subclass would call this
    // constructor again without end.
    auto cls = std::make_shared<py::object>();
    ClassBuilder c(m, spec.name, {spec.base}, spec.doc);
    c.def(
        "__init__", sig,
        [cls, names](Args &a) {
            py::dict kw;
            kw["steps"] = a[1];
            for (std::size_t i = 0; i < names.size(); ++i) kw[py::str(names[i])] = a[i + 2];
            for (auto item : a.var_kwargs()) kw[item.first] = item.second;
            py::module_::import("builtins").attr("super")(*cls, a.self()).attr("__init__")(**kw);
            return py::none();
        },
        "Hands `steps`, every setting and every further keyword, unchanged and by name, to the base "
        "constructor, once; stores nothing itself.",
        defaults);
    const std::string pipeline = spec.pipeline_name;
    c.def(
        "get_pipeline_name", "(self)", [pipeline](py::object) { return pipeline; }, "The fixed pipeline name.");
    *cls = c.finish();
    return *cls;
}

}  // namespace zentra::py
