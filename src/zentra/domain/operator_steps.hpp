// The default steps of the windowed anomaly-detector operators, declared once as data: the
// constructor builds them from the declaration (new components at every construction, the
// classes read from the operator module), and the `steps` schema shows them as the Python
// code that builds them, laid out as a formatter lays out the operator's source.
//
//   const od::Steps kSteps{
//       {"Flatten", od::call("Flatten"), od::Layout::split},
//       {"NN", od::split_call("GeneralizedAnomalyModel",
//                             {{"base_learner", od::call("NearestNeighborAnomalyModel",
//                                                        {{"n_neighbors", od::integer(1)}})},
//                              {"score_sign", od::integer(1)}}),
//        od::Layout::split}};
//   od::steps_text(kSteps);     // "\n" + 28 blanks + "[" ... "]" + "\n" + 28 blanks
//   od::build_steps(m, kSteps); // [("Flatten", m.Flatten()), ("NN", m.GeneralizedAnomalyModel(...))]
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "zentra/domain/operator_docs.hpp"

namespace zentra::py::opdoc {

namespace py = pybind11;

// How a step or a call is written: on one line, or one item a line between its brackets.
enum class Layout { one_line, split };

struct Keyword;

// A value in a default step: a literal, a name of the operator module, or a call of a class
// of the operator module with keyword arguments.
struct Code {
    enum class Kind { string, integer, boolean, global, call };
    Kind kind = Kind::global;
    std::string text;  // the string; the module attribute's name; the called class's name
    long long number = 0;
    std::vector<Keyword> keywords;  // of a call, in the order written and passed
    Layout layout = Layout::one_line;
};

struct Keyword {
    std::string name;
    Code value;
};

Code quoted(std::string value);   // "value" (no quote or backslash inside)
Code integer(long long value);
Code boolean(bool value);         // True / False
Code global(std::string name);    // the operator module's attribute `name`
Code call(std::string cls, std::vector<Keyword> keywords = {});
Code split_call(std::string cls, std::vector<Keyword> keywords);

// One (name, component) pair of the steps.
struct Step {
    std::string name;
    Code component;
    Layout layout = Layout::one_line;
};
using Steps = std::vector<Step>;

// The Python code of the steps list as the `steps` schema's description ends with it.
std::string steps_text(const Steps &steps);
// A new steps list: every component built anew from the classes the module holds now.
py::list build_steps(py::module_ &m, const Steps &steps);
// The `convert` of an anomaly operator's implementation class: the anomaly settings, with
// `steps` None replaced by a new list of the default steps (`steps` is kept by reference: a
// constant of the module's namespace).
Convert anomaly_convert(const Steps &steps);

}  // namespace zentra::py::opdoc
