// Frame scalers: standardisation of a data frame with statistics of its complete rows
// (reversible through the instance), and one-call min-max and standard scaling.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

zp::Globals G;

// A row counts as complete only if no column is missing, so one gap removes the whole row from the
// statistics.
py::object rows_to_learn(py::object frame, bool dropna) { return dropna ? frame.attr("dropna")() : frame; }

// Learns from the chosen rows but scales all rows, so incomplete ones stay in the result with
// their gaps. If the complete rows of a column hold 1 and 3, the mean is 2 and the deviation 1,
// giving -1 and 1.
py::object forward_transform(py::object self, py::object pdframe, zp::Truth dropna) {
    py::object impl = self.attr("_impl");
    // Called only for the statistics it leaves in `_impl`; the returned array is dropped because
    // it lacks the incomplete rows, the index and the labels. Each call overwrites the previous
    // statistics.
    impl.attr("fit_transform")(rows_to_learn(pdframe, dropna.value));
    py::object mean = impl.attr("mean_"), scale = impl.attr("scale_");
    // The statistics are arrays matched to columns by position. scikit-learn sets the scale of a
    // constant column to 1, so its values become 0 instead of dividing by zero.
    return (pdframe - mean) / scale;
}

// Needs an earlier forward_transform on the same instance, otherwise scikit-learn raises for an
// unfitted scaler. Columns must come in the fitted order. With dropna, 3 rows of which one has a
// gap come back as 2.
py::object reverse_transform(py::object self, py::object pdframe, zp::Truth dropna) {
    py::object values = self.attr("_impl").attr("inverse_transform")(rows_to_learn(pdframe, dropna.value));
    return G("pd").attr("DataFrame")(values, "columns"_a = pdframe.attr("columns"));
}

// The limits come from complete rows but apply to all rows, so results can leave the range 0 to 1.
// With limits 2 and 6, a 10 in an incomplete row becomes (10 - 2) / 4 = 2. A frame without a
// complete row makes the scaler's fit raise.
py::object min_max_scaler(py::object X) {
    py::object scaler = G("MinMaxScaler")();
    scaler.attr("fit_transform")(X.attr("dropna")());
    py::object low = scaler.attr("data_min_");
    py::object high = scaler.attr("data_max_");
    py::object range = high - low;
    // a column that is constant over the complete rows has no range: its cells come out
    // as not-a-number or infinite, which is reported rather than left silent
    py::object zero = range.attr("__eq__")(py::float_(0.0));
    if (zp::py_truth(G("np").attr("any")(zero))) {
        py::list names;
        py::list columns = py::list(X.attr("columns"));
        for (py::ssize_t i = 0; i < py::len(columns); ++i)
            if (zp::py_truth(zero[py::int_(i)])) names.append(columns[i]);
        zentra::py::import_module("warnings").attr("warn")(
            py::str("min_max_scaler: the columns {} are constant over the complete rows; their scaled cells are "
                    "not numbers or infinite").attr("format")(names),
            "category"_a = zentra::py::import_module("builtins").attr("RuntimeWarning"), "stacklevel"_a = 2);
    }
    return (X - low) / range;
}

py::object standard_scaler(py::object pdataframe, py::object dropna) {
    // The scaler instance is discarded after the call, so its statistics are lost; a caller who
    // needs reverse_transform has to create and keep a StandardScaler.
    return G("StandardScaler")().attr("forward_transform")(pdataframe, dropna);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Scalers of numeric data frames that hand back data frames.";
    G.bind(m);
    // scikit-learn's class is bound under its own alias because this module defines a
    // StandardScaler itself, which standard_scaler looks up by that name.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"pd", "pandas"},
                         {"SKLStandardScaler", "sklearn.preprocessing", "StandardScaler"},
                         {"MinMaxScaler", "sklearn.preprocessing", "MinMaxScaler"}});
    zp::ClassBuilder c(m, "StandardScaler", {},
                       "Standardises a data frame with the mean and population deviation of its complete rows "
                       "(a wrapped scikit-learn standard scaler in `_impl`) and maps standardised frames back.");
    c.def("__init__", "(self)", [](py::object self) -> py::object {
        // One wrapped scaler per instance, created unfitted; forward_transform fits it and
        // reverse_transform reads it.
        self.attr("_impl") = G("SKLStandardScaler")();
        return py::none();
    });
    c.def("forward_transform", "(self, pdframe, dropna=True)", forward_transform,
          "`pdframe` centred and scaled column by column; the statistics come from its complete rows (all rows "
          "with `dropna` false). Index and columns carry over.");
    c.def("reverse_transform", "(self, pdframe, dropna=True)", reverse_transform,
          "The rows of `pdframe` (without those holding a missing value when `dropna`) mapped back with the "
          "statistics of the latest `forward_transform`, as a new frame indexed 0 to n - 1.");
    c.finish();
    zp::def(m, "min_max_scaler", "(X)", min_max_scaler,
            "`X` scaled by the minimum and maximum of its complete rows; index and columns carry over.");
    zp::def(m, "standard_scaler", "(pdataframe, dropna=True)", standard_scaler,
            "`forward_transform` of a new `StandardScaler`.");
}
