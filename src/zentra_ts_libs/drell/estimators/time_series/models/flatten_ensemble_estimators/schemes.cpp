// The value-scale schemes: the forward transformation of a table before windowing and
// the inverse on predicted target values.
#include "flatten_ensemble_estimators.hpp"

#include <algorithm>

#include "zentra/forecast/schemes.hpp"

namespace flatten_ensemble_estimators {

namespace zf = zentra::forecast;

namespace {

// The feature and target columns, each once, in that order.
std::vector<std::size_t> transformed_columns(const ForecasterParams &p, std::int64_t ncols) {
    // The order matters: the mean at index i belongs to the column at index i of this list.
    // Feature positions 0, 2 and target positions 2, 3 give 0, 2, 3; a repeated column would be
    // transformed twice.
    std::vector<std::size_t> out;
    for (py::handle columns : {p.feature_columns, p.target_columns})
        for (std::size_t c : positions(columns, ncols))
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

// "auto": the logarithm when every cell is positive, no scheme otherwise.
void resolve_auto(py::handle self, py::handle X) {
    py::object arr = zp::lib::numpy().attr("asarray")(X);
    const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    bool non_positive = false;
    // Booleans, integers and floats are scanned as doubles. Every cell of the table counts,
    // including columns that will not be transformed.
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        non_positive = zf::any_non_positive(cells(zp::f64_array(arr)));
    } else {
        // other cells (objects) by Python's own `cell <= 0`
        const py::int_ zero(0);
        for (py::handle cell : arr.attr("flat")) {
            if (zp::py_le(cell, zero)) {
                non_positive = true;
                break;
            }
        }
    }
    // Overwrites "auto" on the forecaster, so the choice is made once and later tables, as well as
    // the inverse, follow the same scheme.
    self.attr("data_transformation_scheme") = non_positive ? py::object(py::none()) : py::object(py::str("log"));
}

// The forward transformation.  `refit` recomputes the column means of the mean schemes
// on X (fitting); otherwise the means kept from fitting are used, so predictions are
// mapped back with the statistics the regressor was trained with.
py::object input_transformation(py::object self, py::object X, bool refit) {
    auto p = zp::read<ForecasterParams>(self);
    if (p.data_transformation_scheme == "auto") {
        resolve_auto(self, X);
        // p is a snapshot taken before resolve_auto wrote the attribute, so it has to be read
        // again.
        p = zp::read<ForecasterParams>(self);
    }
    // With no scheme the caller's own object is returned, not a copy.
    if (!p.data_transformation_scheme) return X;
    const std::optional<zf::Scheme> scheme = zf::parse_scheme(*p.data_transformation_scheme);
    if (!scheme) zp::raise_catalogue("VERERIVEZIRU0042E");
    // The forward step rewrites this table in place, hence the work on a copy.
    zp::f64_array t = table_copy(zp::lib::numpy().attr("asarray")(X), "the table to transform");
    const std::int64_t ncols = t.shape(1);
    const std::vector<std::size_t> clm = transformed_columns(p, ncols);
    std::vector<double> means;
    if (zf::uses_means(*scheme)) {
        py::list index;
        for (std::size_t c : clm) index.append(c);
        auto stored_index = zp::try_getattr(self, "mean_clm_index");
        auto stored_means = zp::try_getattr(self, "mean_clm");
        // Stored means are reused only if they were computed for the same columns in the same
        // order; otherwise they would be applied to the wrong columns.
        if (!refit && stored_index && stored_means && zp::py_eq(*stored_index, index)) {
            zp::f64_array m = zp::as_f64(*stored_means);
            means.assign(m.data(), m.data() + m.size());
        }
        // One size test covers a refit, nothing stored yet and changed columns, since means is
        // still empty in each case. The means then come from X itself, even on a call that did not
        // ask for a refit.
        if (means.size() != clm.size()) {
            const bool division = *scheme == zf::Scheme::MeanDivision || *scheme == zf::Scheme::MeanDivisionLog;
            means.resize(clm.size());
            zf::column_means(cells(t), static_cast<std::size_t>(ncols), clm, division, means);
            zp::f64_array m = zp::new_f64({static_cast<py::ssize_t>(means.size())});
            std::copy(means.begin(), means.end(), m.mutable_data());
            // Index and means are written together as a pair; the inverse finds a target's mean
            // through its place in the index.
            self.attr("mean_clm_index") = index;
            self.attr("mean_clm") = m;
        }
    }
    // For schemes without means the last argument is an empty vector.
    zf::forward(cells(t), static_cast<std::size_t>(ncols), clm, *scheme, means);
    return t;
}

py::object output_transformation(py::object self, py::object y) {
    const auto p = zp::read<ForecasterParams>(self);
    if (!p.data_transformation_scheme) return y;
    const bool scalar = zp::is_instance(y, zp::lib::numpy().attr("generic"));
    // Anything other than a NumPy array or NumPy scalar, a list for instance, passes through
    // unchanged.
    if (!zp::is_instance(y, zp::lib::numpy().attr("ndarray")) && !scalar) return y;
    const std::optional<zf::Scheme> scheme = zf::parse_scheme(*p.data_transformation_scheme);
    // An unknown scheme name returns y as it is here, whereas the forward transformation raises an
    // error.
    if (!scheme) return y;
    // Noted before the copy so the result can be given back in the shape y came in.
    py::object shape = zp::lib::numpy().attr("shape")(y);
    zp::f64_array out = copy_of(y);
    std::vector<double> target_means;
    if (zf::uses_means(*scheme)) {
        py::list index = self.attr("mean_clm_index");
        zp::f64_array m = zp::as_f64(self.attr("mean_clm"));
        // Collects one mean per target, in target order. With a stored index of 0, 2, 3 and
        // targets 3, 2, the means at places 2 and 1 are taken.
        for (py::handle t : p.target_columns) {
            std::size_t pos = 0;
            while (pos < index.size() && !zp::py_eq(index[pos], t)) ++pos;
            if (pos == index.size())
                zp::raise(PyExc_ValueError, "target column " + py::repr(t).cast<std::string>() +
                                                " has no stored mean: fit the forecaster again after changing "
                                                "its columns");
            target_means.push_back(m.data()[pos]);
        }
    }
    zf::inverse(cells(out), *scheme, target_means);
    // Indexing with an empty tuple turns a zero-dimensional array back into a scalar, matching the
    // kind of input.
    if (scalar) return out[py::tuple()];
    return zp::lib::numpy().attr("reshape")(out, shape);
}

}  // namespace

const XMethod kInputTransformation{
    "_input_data_transformation", "(self, X)",
    [](py::object self, py::object X) { return input_transformation(std::move(self), std::move(X), false); },
    "X in the scale of the data transformation scheme (the column means of the mean schemes are those kept "
    "from fitting)."};
const XMethod kOutputTransformation{"_output_data_transformation", "(self, y)", output_transformation,
                                    "Predicted target values mapped back to the scale of the data."};

// The fitting counterpart of kInputTransformation, differing only in the refit flag. It is not
// registered on the class below, so it is reached from C++ alone.
py::object transform_for_fitting(py::object self, py::object X) {
    return input_transformation(std::move(self), std::move(X), true);
}

void define_schemes(zp::ClassBuilder &c) {
    c.def(kInputTransformation);
    c.def(kOutputTransformation);
}

}  // namespace flatten_ensemble_estimators
