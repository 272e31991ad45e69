// Estimator adapters for a user function and for a pipeline made only of transformers.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kColumnSizeError = "Size of column_names must be equal to n_features in the input";

// A list or an array becomes a data frame (labels 0, 1, ... or `column_names`);
// anything else is passed on unchanged.
py::object frame_input(py::object X, py::handle column_names) {
    // Tuples, series and data frames are handed on as they are, and `column_names` is then not
    // looked at.
    if (!py::isinstance<py::list>(X) && !zp::is_instance(X, zp::lib::numpy().attr("ndarray"))) return X;
    py::object frame = zp::lib::data_frame_type()(X);
    // Tested by truth value, so None and an empty list both keep the labels 0, 1, ...
    if (zp::py_truth(column_names)) {
        // Two names for a three-column array raise here, before a label is assigned.
        if (zp::length(column_names) != zp::length(frame.attr("columns"))) zp::raise(PyExc_Exception, kColumnSizeError);
        frame.attr("columns") = column_names;
    }
    return frame;
}

// A data-frame result becomes an array whose row 0 holds its column labels.
py::object frame_output(py::object result) {
    if (!zp::lib::is_data_frame(result)) return result;
    py::object columns = result.attr("columns");
    // A list holding one list, so the frame made from it has a single row with the labels as its
    // values.
    py::list header_row;
    header_row.append(py::list(columns));
    py::object header = zp::lib::data_frame_type()(header_row, py::arg("columns") = columns);
    // Both frames carry the same column labels, so concat stacks them without adding columns. A
    // result with columns a, b and the row (1, 2) comes back as [["a", "b"], [1, 2]], one row
    // longer than the result.
    py::object joined = zp::lib::pandas().attr("concat")(py::make_tuple(header, result), py::arg("ignore_index") = true);
    return joined.attr("values");
}

// Calls `callee(framed)` with the entries of `kwargs` (none when it tests false).
py::object call_with(py::handle callee, py::object framed, py::handle kwargs) {
    if (!zp::py_truth(kwargs)) return callee(framed);
    return callee(framed, **kwargs);
}

// The caller's dictionary is kept as the very object (clone checks identity); None
// gives a new empty one.
zp::InitHook keep_or_new_dict(const char *attr) {
    // Captures the pointer, so `attr` must outlive the hook; both callers pass literals. Each
    // instance given None gets a dictionary of its own, so instances do not share one.
    return [attr](zp::Args &a) {
        if (a[attr].is_none()) a.self().attr(attr) = py::dict();
    };
}

py::object fitted_self(py::object self, py::object) { return self; }

// ---- CustomFunctionEstimator

struct FunctionParams {
    py::object custom_function;
    py::object custom_function_args;
    py::object column_names;

    template <class D>
    static void declare(D &d) {
        d.param("custom_function", &FunctionParams::custom_function, zp::required,
                "Called with the (framed) input table as its first argument.");
        d.param("custom_function_args", &FunctionParams::custom_function_args, nullptr,
                "Keyword arguments of the call; None stores a new empty dict.");
        d.param("column_names", &FunctionParams::column_names, nullptr,
                "Column labels given to a list or array input.");
    }
};

py::object function_predict(py::object self, py::object X) {
    // Read from the instance at each call, so a parameter changed after construction takes effect
    // at the next predict.
    const auto p = zp::read<FunctionParams>(self);
    return frame_output(call_with(p.custom_function, frame_input(X, p.column_names), p.custom_function_args));
}

// ---- TransformerPipelineDeployer

struct DeployerParams {
    py::object sk_pipeline;
    py::object predict_params;
    py::object column_names;

    template <class D>
    static void declare(D &d) {
        // Reads `sk_pipeline` through the property defined in the module body, which hands back
        // the attribute `pipeline`.
        d.param("sk_pipeline", &DeployerParams::sk_pipeline, zp::required,
                "The pipeline of transformers (stored as `pipeline`).");
        d.param("predict_params", &DeployerParams::predict_params, nullptr,
                "Keyword arguments of fit_transform; None stores a new empty dict.");
        d.param("column_names", &DeployerParams::column_names, nullptr,
                "Column labels given to a list or array input.");
    }
};

py::object deployer_score(py::object self, py::object X) {
    try {
        // Inside the try, so a wrong number of column names comes back as a dictionary too, just
        // like a failure of the pipeline.
        const auto p = zp::read<DeployerParams>(self);
        // Calls fit_transform, so the pipeline is fitted anew on the X of each call.
        py::object result = call_with(p.sk_pipeline.attr("fit_transform"), frame_input(X, p.column_names),
                                      p.predict_params);
        // For a tuple the first element is returned untouched: even a data frame gets no label row
        // here.
        if (py::isinstance<py::tuple>(result)) return result[py::int_(0)];
        return frame_output(result);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        py::dict out;
        // ValueError("bad") gives {"bad": "ValueError('bad')"}, so a caller has to tell a result
        // from an error by its type.
        out[py::str(e.value())] = py::repr(e.value());
        return out;
    }
}

const zp::Method kScore{"score", "(self, X)", deployer_score,
                        "The pipeline's fit_transform output on X (framed as in predict), or {message: repr} of "
                        "the error."};

// Inherits score's handling of errors: a failing pipeline makes predict return a dictionary
// instead of raising.
py::object deployer_predict(py::object self, py::object X) { return kScore(self, X); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Estimator adapters: a user function as an estimator, a transformer pipeline as a deployable model.";
    py::object BaseEstimator = zp::lib::sklearn_base().attr("BaseEstimator");

    zp::ClassBuilder f(m, "CustomFunctionEstimator", {BaseEstimator},
                       "Estimator whose predict calls a user function on the input table.");
    f.init<FunctionParams>(keep_or_new_dict("custom_function_args"));
    f.def("fit", "(self, X)", fitted_self, "Does nothing and returns the estimator itself.");
    f.def("predict", "(self, X)", function_predict,
          "The function's result on X (lists and arrays framed as a data frame first); a data-frame result "
          "comes back as an array whose first row holds its column labels.");
    f.finish();

    zp::ClassBuilder d(m, "TransformerPipelineDeployer", {BaseEstimator},
                       "Deploys a pipeline of transformers as a model: predict returns the pipeline's output.");
    // `sk_pipeline` is a property over the attribute `pipeline`, so storing the
    // argument fills `pipeline` and the parameter listing still finds `sk_pipeline`.
    d.init<DeployerParams>(keep_or_new_dict("predict_params"));
    d.property(
        "sk_pipeline", [](py::object self) { return self.attr("pipeline"); },
        [](py::object self, py::object value) { self.attr("pipeline") = value; },
        "The deployed pipeline (stored as `pipeline`).");
    // The pipeline is fitted in score, so calling fit first changes nothing.
    d.def("fit", "(self, X)", fitted_self, "Does nothing and returns the deployer itself.");
    d.def(kScore);
    d.def("predict", "(self, X)", deployer_predict, "The result of score on X.");
    d.finish();
}
