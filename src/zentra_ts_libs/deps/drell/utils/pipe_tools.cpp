// Helpers of the search pipeline: the graph types, the verbosity of base learners,
// pipeline ids, the printed reports and the per-path parameter grids.
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kUuid4{"uuid", "uuid4"};

// The steps of a path: (name, estimator) pairs.
py::list path_steps(py::handle path) {
    // Builds a new list from whatever iterable the path is. The step objects in it are shared with
    // the path, not copied.
    py::list steps;
    for (py::handle step : path) steps.append(step);
    return steps;
}

std::string step_name(py::handle step) { return py::str(py::reinterpret_borrow<py::object>(step)[py::int_(0)]); }

// The part of a grid that concerns one path: the keys whose part before "__" names
// one of its steps.
py::dict path_grid(py::handle path, py::handle grid) {
    // Step names are collected as text in a set, so each grid key needs a single lookup.
    py::set names;
    for (py::handle step : path) zp::set_add(names, py::str(step_name(step)));
    py::dict sub;
    if (grid.is_none()) return sub;
    for (auto item : py::reinterpret_borrow<py::dict>(grid)) {
        std::string key = py::str(item.first);
        // Cuts at the first "__": "clf__estimator__C" gives "clf". A key without "__", such as
        // "verbose", belongs to no step and is skipped.
        auto cut = key.find("__");
        if (cut == std::string::npos) continue;
        // The whole prefix has to match, so "pca2__k" does not go to a step named "pca". The key
        // is kept in full and its value is shared with the original grid.
        if (names.contains(py::str(key.substr(0, cut)))) sub[item.first] = item.second;
    }
    return sub;
}

// The order of the tests matters: a dict, subclasses included, is returned as it is, without a
// copy and without being asked for get_param_grid. The result is never None; a grid of None
// becomes an empty dict.
py::object grid_dict(py::handle param_grid) {
    if (param_grid.is_none()) return py::dict();
    if (PyDict_Check(param_grid.ptr())) return py::reinterpret_borrow<py::object>(param_grid);
    if (zp::has_attr(param_grid, "get_param_grid")) {
        py::object g = py::reinterpret_borrow<py::object>(param_grid).attr("get_param_grid")();
        if (g.is_none()) return py::dict();
        return py::dict(g);
    }
    // Takes other mappings and iterables of pairs, such as [("pca__k", [1, 2])]; a value that
    // dict() cannot convert raises.
    return py::dict(py::reinterpret_borrow<py::object>(param_grid));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Helpers of the search pipeline: graph types, verbosity levels, pipeline ids, reports and per-path grids.";
    py::object enum_cls = zentra::py::import_module("enum").attr("IntEnum");
    py::list members;
    members.append(py::make_tuple("Default", 1));
    members.append(py::make_tuple("FunctionalDAG", 2));
    // The module argument records where the class lives, which pickle needs to find it again. As
    // IntEnum members, the values compare equal to plain integers: GraphType.Default == 1.
    m.attr("GraphType") = enum_cls("GraphType", members, py::arg("module") = m.attr("__name__"));

    zp::def(
        m, "verbosity_to_verbose_mapping", "(verbosity)",
        [](py::object verbosity) -> py::object {
            // Words are matched exactly, so "High" gives 0. A value that is not a str is not
            // examined, so the integer 2 also gives 0.
            if (PyUnicode_Check(verbosity.ptr())) {
                std::string v = verbosity.cast<std::string>();
                if (v == "medium") return py::int_(1);
                if (v == "high") return py::int_(2);
            }
            return py::int_(0);
        },
        "The `verbose` level a base learner is given for a verbosity word: \"low\" 0, \"medium\" 1, \"high\" 2 "
        "(any other value 0).");
    zp::def(
        m, "create_pipeline_id", "()", []() { return py::str(kUuid4()()); }, "A new pipeline id: the text of a UUID.");
    zp::def(
        m, "get_pipeline_str", "(estimator)",
        [](py::object est) -> py::object {
            // Recognised by its `steps` attribute, not by type. Steps ("a", X) and ("b", Y) give
            // "a: X -> b: Y", with X and Y in their str form; an empty step list gives "".
            if (zp::has_attr(est, "steps")) {
                std::string out;
                for (py::handle step : est.attr("steps")) {
                    if (!out.empty()) out += " -> ";
                    py::object s = py::reinterpret_borrow<py::object>(step);
                    out += step_name(step) + ": " + py::str(s[py::int_(1)]).cast<std::string>();
                }
                return py::str(out);
            }
            return py::str(est);
        },
        "The text of a pipeline: its steps as 'name: estimator' joined by ' -> ', or the estimator's own text.");
    zp::def(
        m, "print_paths", "(paths)",
        [](py::object paths) {
            // Python's print writes to sys.stdout, so output redirected or captured in Python
            // includes these lines.
            py::object print = zentra::py::import_module("builtins").attr("print");
            std::size_t k = 0;
            for (py::handle path : paths) {
                std::string line;
                for (py::handle step : path) line += (line.empty() ? "" : " -> ") + step_name(step);
                // Numbering starts at 0: a first path with steps pca and clf prints "path 0: pca
                // -> clf".
                print("path " + std::to_string(k++) + ": " + line);
            }
        },
        "Prints every path as its step names, one line per path.");
    zp::def(
        m, "print_estimators_and_scores", "(best_estimators, best_scores)",
        [](py::object estimators, py::object scores) {
            py::object print = zentra::py::import_module("builtins").attr("print");
            py::object get_str = zentra::py::import_module("zentra_ts_libs.deps.drell.utils.pipe_tools").attr("get_pipeline_str");
            py::list e(estimators), s(scores);
            // Stops at the end of the shorter list: three estimators with two scores print two
            // lines.
            for (std::size_t k = 0; k < e.size() && k < s.size(); ++k)
                print(py::str("{}: score {}").format(get_str(e[k]), s[k]));
        },
        "Prints every path's pipeline with its score, one line per path.");
    zp::def(
        m, "gen_pipeline_and_grid", "(paths, param_grid)",
        [](py::object paths, py::object param_grid) {
            // Converted once, before the loop, so a get_param_grid method is called a single time
            // however many paths follow.
            py::object grid = grid_dict(param_grid);
            py::list pipelines, grids;
            // Both lists grow together, so pipelines[i] and grids[i] describe the same path. A
            // path without matching keys gets an empty grid, which keeps the positions aligned.
            for (py::handle path : paths) {
                pipelines.append(path_steps(path));
                grids.append(path_grid(path, grid));
            }
            return py::make_tuple(pipelines, grids);
        },
        "The steps of every path and its own grid: the keys of `param_grid` (a DRELLParamGrid, a dict or None) "
        "whose part before '__' names one of the path's steps.");
    zp::def(
        m, "check_custom_stage_random_state", "(stages)",
        [](py::object stages) {
            for (py::handle stage : stages) {
                for (py::handle cand : stage) {
                    py::object c = py::reinterpret_borrow<py::object>(cand);
                    // A tuple or list of length two is read as (name, estimator); anything else is
                    // tested itself. A three-element tuple is therefore refused, because a tuple
                    // has no get_params.
                    py::object est = (PyTuple_Check(c.ptr()) || PyList_Check(c.ptr())) && zp::length(c) == 2
                                         ? py::object(c[py::int_(1)])
                                         : c;
                    // The test covers the presence of get_params alone; no random state is read or
                    // set. The first bad candidate ends the check.
                    if (!zp::has_attr(est, "get_params"))
                        zp::raise(PyExc_TypeError, "stage candidate " + py::repr(c).cast<std::string>() +
                                                       " is not an estimator with get_params");
                }
            }
        },
        "Checks that every stage candidate is an estimator (has get_params); TypeError naming a bad candidate.");
}
