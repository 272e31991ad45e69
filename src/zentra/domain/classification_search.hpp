// The automatic classification searches (`AutoClassification`, `AutoImbalancedClassification`):
// a capped number of paths of a classification stage list, the all-skip paths first and
// then paths drawn with a seeded generator, cross-validated through the path search, the
// best one refitted on all rows.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

struct ClassificationSearchClass {
    const char *name;          // the class name
    const char *default_list;  // the module list of classifier_stage_graph used when `stages` is None
    const char *doc;           // the class doc's first sentence
};

// Builds the class (also set as a module attribute of `m`).
py::object define_classification_search(py::module_ &m, const ClassificationSearchClass &what);

}  // namespace zentra::py
