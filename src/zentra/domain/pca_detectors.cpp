#include "zentra/domain/pca_detectors.hpp"

#include <cmath>
#include <string>

#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py {

PcaStart fit_components(py::object self, py::object X) {
    X = lib::numpy().attr("asarray")(X, py::arg("dtype") = "float64");
    if (py::bool_(self.attr("scale"))) {
        py::object scaler = import_attr("sklearn.preprocessing", "StandardScaler")();
        self.attr("scaler") = scaler;
        X = scaler.attr("fit_transform")(X);
    }
    py::object full = import_attr("sklearn.decomposition", "PCA")();
    self.attr("pca") = full;
    full.attr("fit")(X);
    f64_array ratio = as_f64(full.attr("explained_variance_ratio_"));
    const double thr = read_param<double>(self, "variance_threshold");
    // The ratios of the full analysis are its variances over their own total, so every
    // component together holds all of it: the last cumulative ratio is 1 exactly, not the
    // rounded sum (which may end just below and miss a threshold of 1).  Ratios that are not
    // numbers (no variance at all) stay so.
    double cum = 0.0;
    for (py::ssize_t i = 0; i < ratio.size(); ++i) {
        cum += ratio.data()[i];
        if (i + 1 == ratio.size() && std::isfinite(cum)) cum = 1.0;
        if (cum >= thr) return {X, full, i + 1};
    }
    raise(PyExc_ValueError,
          "variance_threshold " + std::to_string(thr) + " is not reached by the cumulative explained-variance ratio");
}

py::object labels_at_control_limit(py::handle self, py::handle scores) {
    f64_array s = as_f64(scores);
    const double ucl = py::float_(self.attr("ucl")).cast<double>();
    f64_array out = new_f64({s.size()});
    for (py::ssize_t i = 0; i < s.size(); ++i) {
        const double v = s.data()[i];
        out.mutable_data()[i] = v >= ucl ? -1.0 : (v < ucl ? 1.0 : v);
    }
    return std::move(out);
}

py::object set_pca_params(py::object self, py::kwargs kw) {
    for (const char *name : {"scale", "variance_threshold", "alpha"})
        if (kw.contains(name)) self.attr(name) = kw[name];
    return self;
}

}  // namespace zentra::py
