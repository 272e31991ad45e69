// The parameter grid of the search pipeline: a dictionary from "candidate__param" to the
// values to try, empty or deep-copied from one of the preset modules of `hyper_params`.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct Preset {
    const char *gridtype;
    const char *module;
};

constexpr Preset kPresets[] = {
    {"classification_fine_grid", "classification_fine_grid"},
    {"regression_fine_grid", "regression_fine_grid"},
    {"anomaly_detection_fine_grid", "anomaly_detection_fine_grid"},
    {"survival_analysis_fine_grid", "survival_analysis_fine_grid"},
    {"imbalanced_classification_fine_grid", "imbalanced_fine_grid"},
    {"imputation_iid_grid", "imputation_iid_grid"},
    {"series_imputation_methods_grid", "series_imputation_methods_grid"},
    {"series_prediction_pipeline_fine_grid", "series_prediction_pipeline_fine_grid"},
};

constexpr const char *kPackage = "zentra_ts_libs.deps.drell.pipeline";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The parameter grid of the search pipeline.";
    zentra::py::import_module("copy");
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = logger;
    py::module_ mod = m;

    zp::ClassBuilder c(m, "DRELLParamGrid", {},
                       "Parameter settings of the search: a dictionary from 'candidate__param' to the list of "
                       "values to try. `gridtype` \"empty\" gives an empty grid; a preset name gives a deep copy of "
                       "that preset's PARAM_GRID; any other value logs an error and gives an empty grid.");
    c.init("(self, gridtype='empty')", {}, [mod](zp::Args &a) {
        py::object self = a["self"];
        py::object gridtype = a["gridtype"];
        // the grid is the whole state: the type only chooses what fills it
        py::delattr(self, "gridtype");
        self.attr("default_param_grid") = py::dict();
        bool text = PyUnicode_Check(gridtype.ptr());
        std::string g = text ? gridtype.cast<std::string>() : std::string();
        if (text && g == "empty") return;
        if (text) {
            for (const auto &p : kPresets) {
                if (g != p.gridtype) continue;
                py::object preset = zentra::py::import_module((std::string(kPackage) + ".hyper_params." + p.module).c_str())
                                        .attr("PARAM_GRID");
                self.attr("default_param_grid") = zentra::py::import_module("copy").attr("deepcopy")(preset);
                return;
            }
        }
        mod.attr("LOGGER").attr("error")(
            "Wrong gridtype provided. Available types are \"classification_fine_grid\",\"regression_fine_grid\", "
            "\"anomaly_detection_fine_grid\" and \"empty\".");
    });
    c.def("get_param_grid", "(self)", [](py::object self) { return self.attr("default_param_grid"); },
          "The grid dictionary itself (not a copy).");
    c.def("get_param", "(self, key)",
          [](py::object self, py::object key) -> py::object {
              py::dict g = self.attr("default_param_grid");
              if (g.contains(key)) return g[key];
              return py::dict();
          },
          "The value list stored under `key`, or a new empty dictionary when there is none.");
    c.def("set_param", "(self, key, value)",
          [](py::object self, py::object key, py::object value) { self.attr("default_param_grid")[key] = value; },
          "Stores `value` under `key`.");
    c.def("set_param_grid", "(self, key_value_dict)",
          [](py::object self, py::object kv) {
              py::dict g;
              self.attr("default_param_grid") = g;
              g.attr("update")(kv);
          },
          "Replaces the grid by a new dictionary filled from `key_value_dict`.");
    c.def("__str__", "(self)",
          [](py::object self) {
              return py::str(py::str(self.attr("__class__").attr("__name__")).cast<std::string>() + "(Parameters=" +
                             py::str(self.attr("default_param_grid")).cast<std::string>() + ")");
          });
    c.def("__repr__", "(self)", [](py::object self) { return py::str(self); });
    c.finish();
}
