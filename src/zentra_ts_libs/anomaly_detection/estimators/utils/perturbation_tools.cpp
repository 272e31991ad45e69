// Perturbed copies of a series table made by the jitter, noise and trend-outlier augmentors.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Builds a list of altered versions of one table by running three imported augmentor classes in
// each repetition. Module initialisation stores the classes as names of this module and binds
// globals to it; the function then finds them through globals when called, so the binding must
// come first.
zp::Globals globals;

py::list perturbed_data(py::object x, py::object feature_columns, py::object target_columns, py::object repeatations,
                        py::object random_state) {
    py::list out;
    // the augmentors are the module's names at call time (a replaced name is the one used)
    const char *const order[] = {"Jitter", "Noise", "TrendOutlier"};
    // Python's own range sets the rules for repeatations: 0 or a negative number gives an empty
    // list, and a float raises TypeError.
    for (py::handle i : zentra::py::import_module("builtins").attr("range")(repeatations)) {
        for (const char *name : order) {
            // The three augmentors of a repetition share one seed. With random_state 5 and 2
            // repetitions, the list holds jitter, noise and trend-outlier copies for seed 5, then
            // the same three for seed 6.
            py::object seed = zp::py_add(random_state, i);
            py::object cls = globals(name);
            py::object augmentor =
                std::string_view(name) == "Noise"
                    ? cls(py::arg("feature_columns") = feature_columns, py::arg("target_columns") = target_columns,
                          py::arg("seed") = seed)
                    : cls(py::arg("feature_columns") = feature_columns, py::arg("target_columns") = target_columns,
                          py::arg("random_state") = seed);
            out.append(augmentor.attr("fit")(x).attr("transform")(x));
        }
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Perturbed copies of a series table.";
    m.attr("Jitter") = zp::import_attr("ombra_ts.blocks.augmentors.drell_jitter", "Jitter");
    m.attr("Noise") = zp::import_attr("ombra_ts.blocks.augmentors.drell_noise", "Noise");
    m.attr("TrendOutlier") = zp::import_attr("ombra_ts.blocks.augmentors.drell_trend_outlier", "TrendOutlier");
    globals.bind(m);
    zp::def(m, "get_perturbed_data", "(x, feature_columns, target_columns, repeatations=1, random_state=5)",
            perturbed_data,
            "3 x `repeatations` perturbed copies of `x`: for each repetition i, the jitter, noise and trend-outlier "
            "copies, each made from `x` itself by a new augmentor seeded with `random_state` + i (the noise "
            "augmentor takes the seed as `seed`, the others as `random_state`), fitted on `x` and transforming "
            "`x`. An error of an augmentor reaches the caller and the copies made before it are lost.");
}
