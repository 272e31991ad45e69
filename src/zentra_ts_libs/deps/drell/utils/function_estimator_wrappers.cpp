// Estimator adapters for a user function and for a pipeline made only of transformers.
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kColumnSizeError = "Size of column_names must be equal to n_features in the input";

struct Libraries {
    py::object DataFrame;
    py::object ndarray;
    py::object concat;
};

// A list or an array becomes a data frame (labels 0, 1, ... or `column_names`);
// anything else is passed on unchanged.
py::object frame_input(const Libraries &lib, py::object X, py::object column_names) {
    if (!py::isinstance<py::list>(X) && !py::isinstance(X, lib.ndarray)) return X;
    py::object frame = lib.DataFrame(X);
    if (zp::py_truth(column_names)) {
        if (py::len(column_names) != py::len(frame.attr("columns"))) {
            PyErr_SetString(PyExc_Exception, kColumnSizeError);
            throw py::error_already_set();
        }
        frame.attr("columns") = column_names;
    }
    return frame;
}

// A data-frame result becomes an array whose row 0 holds its column labels.
py::object frame_output(const Libraries &lib, py::object result) {
    if (!py::isinstance(result, lib.DataFrame)) return result;
    py::object columns = result.attr("columns");
    py::list header_row;
    header_row.append(py::list(columns));
    py::object header = lib.DataFrame(header_row, py::arg("columns") = columns);
    py::object joined = lib.concat(py::make_tuple(header, result), py::arg("ignore_index") = true);
    return joined.attr("values");
}

// Calls `callee(framed)` with the entries of `kwargs` (none when it tests false).
py::object call_with(py::object callee, py::object framed, py::object kwargs) {
    if (!zp::py_truth(kwargs)) return callee(framed);
    return callee(framed, **kwargs);
}

// The caller's dictionary is kept as the very object (clone checks identity); None
// gives a new empty one.
zp::InitHook keep_or_new_dict(const char *attr) {
    return [attr](zp::Args &a) {
        if (a[attr].is_none()) a.self().attr(attr) = py::dict();
    };
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Estimator adapters: a user function as an estimator, a transformer pipeline as a deployable model.";
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    Libraries lib{pd.attr("DataFrame"), np.attr("ndarray"), pd.attr("concat")};
    py::object BaseEstimator = zp::import_attr("sklearn.base", "BaseEstimator");

    zp::ClassBuilder f(m, "CustomFunctionEstimator", {BaseEstimator},
                       "Estimator whose predict calls a user function on the input table.");
    f.init("(self, custom_function, custom_function_args=None, column_names=None)", {},
           keep_or_new_dict("custom_function_args"));
    f.def("fit", "(self, X)", [](py::object self, py::object) { return self; },
          "Does nothing and returns the estimator itself.");
    f.def(
        "predict", "(self, X)",
        [lib](py::object self, py::object X) {
            py::object framed = frame_input(lib, X, self.attr("column_names"));
            py::object result =
                call_with(self.attr("custom_function"), framed, self.attr("custom_function_args"));
            return frame_output(lib, result);
        },
        "The function's result on X (lists and arrays framed as a data frame first); a data-frame result "
        "comes back as an array whose first row holds its column labels.");
    f.finish();

    zp::ClassBuilder d(m, "TransformerPipelineDeployer", {BaseEstimator},
                       "Deploys a pipeline of transformers as a model: predict returns the pipeline's output.");
    // `sk_pipeline` is a property over the attribute `pipeline`, so storing the
    // argument fills `pipeline` and the parameter listing still finds `sk_pipeline`.
    d.init("(self, sk_pipeline, predict_params=None, column_names=None)", {}, keep_or_new_dict("predict_params"));
    d.property(
        "sk_pipeline", [](py::object self) { return self.attr("pipeline"); },
        [](py::object self, py::object value) { self.attr("pipeline") = value; },
        "The deployed pipeline (stored as `pipeline`).");
    d.def("fit", "(self, X)", [](py::object self, py::object) { return self; },
          "Does nothing and returns the deployer itself.");
    d.def(
        "score", "(self, X)",
        [lib](py::object self, py::object X) -> py::object {
            try {
                py::object framed = frame_input(lib, X, self.attr("column_names"));
                py::object result =
                    call_with(self.attr("pipeline").attr("fit_transform"), framed, self.attr("predict_params"));
                if (py::isinstance<py::tuple>(result)) return result[py::int_(0)];
                return frame_output(lib, result);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::dict out;
                out[py::str(e.value())] = py::repr(e.value());
                return out;
            }
        },
        "The pipeline's fit_transform output on X (framed as in predict), or {message: repr} of the error.");
    d.def("predict", "(self, X)", [](py::object self, py::object X) { return self.attr("score")(X); },
          "The result of score on X.");
    d.finish();
}
