/*
 * Turns a PresetTable into a Python class: the settings become a signature text with numbered
 * default placeholders, and the generated __init__ gathers its bound arguments into one keyword
 * dict for the base constructor. An unusable forward order raises while the class is being
 * defined, before any instance exists.
 */
#include "zentra/domain/presets.hpp"

#include <algorithm>
#include <memory>
#include "zentra/py/errors.hpp"

#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object define_preset(py::module_ &m, const PresetTable &preset) {
    Defaults defaults;
    defaults.add(preset.steps);
    // `@k` stands for entry k of `defaults`; steps holds entry 0, so setting i is `@i+1`. Settings
    // a and b give "(self, steps=@0, *, a=@1, b=@2, **kwargs)", and both loops must add in step.
    std::string sig = "(self, steps=@0, *";
    std::vector<std::string> names;
    for (std::size_t i = 0; i < preset.settings.size(); ++i) {
        sig += ", " + preset.settings[i].first + "=@" + std::to_string(i + 1);
        defaults.add(preset.settings[i].second);
        names.push_back(preset.settings[i].first);
    }
    sig += ", **kwargs)";
    // positions of the settings in the order they are handed on
    std::vector<std::size_t> order;
    if (preset.forward_order.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i) order.push_back(i);
    } else {
        for (const auto &name : preset.forward_order) {
            const auto at = std::find(names.begin(), names.end(), name);
            if (at == names.end()) raise(PyExc_RuntimeError, "preset forward order names an unknown setting: " + name);
            order.push_back(static_cast<std::size_t>(at - names.begin()));
        }
        if (order.size() != names.size()) raise(PyExc_RuntimeError, "preset forward order must list every setting");
    }
    // __init__ needs the class for super(), but the class exists only after finish(); the lambda
    // shares this cell, which is filled last.
    auto cls = std::make_shared<py::object>();
    ClassBuilder c(m, preset.name, {preset.base}, preset.doc);
    c.def(
        "__init__", sig,
        [cls, names, order, prepare = preset.prepare](Args &a) {
            py::dict kw;
            kw["steps"] = a[1];
            // Positions 0 and 1 are self and steps, hence i + 2. The dict keeps insertion order,
            // so `order` fixes the order the base sees.
            for (std::size_t i : order) kw[py::str(names[i])] = a[i + 2];
            for (auto item : a.var_kwargs()) kw[item.first] = item.second;
            if (prepare) prepare(kw);
            zentra::py::import_module("builtins").attr("super")(*cls, a.self()).attr("__init__")(**kw);
            return py::none();
        },
        "Hands `steps`, every setting and every further keyword, unchanged and by name, to the base "
        "constructor, once; stores nothing itself.",
        defaults);
    if (!preset.pipeline_name.empty()) {
        const std::string pipeline = preset.pipeline_name;
        c.def(
            "get_pipeline_name", "(self)", [pipeline](py::object) { return pipeline; }, "The fixed pipeline name.");
    }
    if (preset.extend) preset.extend(c);
    *cls = c.finish();
    return *cls;
}

}  // namespace zentra::py
