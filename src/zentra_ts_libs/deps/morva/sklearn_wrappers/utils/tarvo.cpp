// The engine's names: series transforms, forecasting algorithms and interpolators, each
// member its own name as text, and the save-file names that carry the engine's marker.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Publishes the engine's names as class attributes and builds save-file names that carry a marker.
// name_class makes the three name classes, where each listed attribute holds its own name as text.
// For a file name, Accessors uses ends_with to recognise a pickle extension and replace_all to
// take it out, then puts the marker between stem and extension. Despite its name, replace_all
// erases every occurrence and puts nothing in its place.
std::string replace_all(std::string text, const std::string &what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

// The length test must come first: the sizes are unsigned, so the subtraction would wrap around
// for a string shorter than the tail.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void name_class(py::module_ &m, const char *cls, const char *producer, std::initializer_list<const char *> names,
                const char *doc) {
    zp::ClassBuilder c(m, cls, {}, doc);
    c.def(producer, "(func)", [](py::object func) { return func(); },
          "Calls func without arguments and returns its result (the member's name).");
    for (const char *name : names) c.attr(name, py::str(name));
    c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Available transforms, interpolators and forecasters.";
    name_class(m, "Transforms", "_tarvo_transform",
               {"difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"},
               "Names of the engine's series transforms.");
    name_class(m, "Forecasters", "_tarvo_forecasters", {"bats", "arima", "arma", "hw", "autoforecaster"},
               "Names of the engine's forecasting algorithms.");
    name_class(m, "Interpolators", "_tarvo_interpolators", {"linear", "cubic", "nearest", "prev", "next", "fill"},
               "Names of the engine's interpolators.");
    zp::ClassBuilder c(m, "Accessors", {}, "Save-file names of engine models.");
    c.attr("TARVO_FILENAME_APPEND", py::str("_ZEMOKX"));
    c.def_classmethod(
        "make_tarvo_save_filename", "(cls, file_name)",
        [](py::object, py::object file_name) -> py::object {
            // The marker is read from the Accessors class at each call, so a changed attribute
            // takes effect at once. The cls argument is not consulted, so a subclass's own marker
            // has no effect.
            const std::string marker = zp::import_attr("zentra_ts_libs.deps.morva.sklearn_wrappers.utils.tarvo", "Accessors")
                                           .attr("TARVO_FILENAME_APPEND")
                                           .cast<std::string>();
            // The lower-case copy serves only the extension test; the result is built from the
            // original spelling.
            const std::string name = py::str(file_name.attr("lower")()).cast<std::string>(), original = file_name.cast<std::string>();
            if (ends_with(name, ".pkl") || ends_with(name, ".pickle")) {
                const std::string only = replace_all(replace_all(original, ".pkl"), ".pickle");
                // The last dot starts the extension, so "a.b.pkl" gives the stem "a.b" and the
                // extension "pkl", and the result is "a.b_ZEMOKX.pkl".
                const std::size_t dot = original.rfind('.');
                const std::string ext = dot == std::string::npos ? original : original.substr(dot + 1);
                return py::str(only + marker + "." + ext);
            }
            return py::str(original + marker);
        },
        "The save-file name of `file_name`: the marker just before a .pkl or .pickle extension (tested "
        "ignoring case; every exact-case occurrence of the two extensions is removed, also inside directory "
        "names), else at the end.  Touches no file.");
    c.finish();
}
