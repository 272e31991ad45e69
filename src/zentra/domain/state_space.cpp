/*
 * Supplies the base classes of the state-space forecasters and cuts their target columns out of an
 * input table as float64. A data frame is reduced to its values first, so columns are picked by
 * position and labels play no part.
 */
#include "zentra/domain/state_space.hpp"

#include "zentra/py/builder.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

py::object state_space_marker() {
    return import_attr("zentra_ts_libs.deps.drell.time_series.models.base", "StateSpaceEstimator");
}

std::vector<py::object> state_space_bases(bool marker_first) {
    py::object marker = state_space_marker(), base = lib::sklearn_base().attr("BaseEstimator");
    if (marker_first) return {marker, base};
    return {base, marker};
}

py::object table_values(py::object X) { return lib::is_data_frame(X) ? X.attr("values") : X; }

py::object target_selection(py::object X, py::object columns) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object values = table_values(X);
    // Must come before the indexing: numpy reads a list of booleans as a mask, not as positions.
    require_no_bool_position(columns);
    return values[py::make_tuple(all, columns)].attr("astype")(lib::numpy().attr("float64"));
}

// A subclass of str goes through str() before the comparison; a value that is not a str gives
// false without being compared.
bool is_prediction_type(py::handle prediction_type, const char *text) {
    return PyUnicode_CheckExact(prediction_type.ptr()) ? prediction_type.cast<std::string>() == text
                                                       : (PyUnicode_Check(prediction_type.ptr()) &&
                                                          py::str(prediction_type).cast<std::string>() == text);
}

}  // namespace zentra::py
