// AssetScaler: the rows of each asset (one column names the asset of a row) scaled by a
// copy of one scaler fitted on that asset's rows alone.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

zp::Globals G;

py::object deepcopy(py::handle obj) { return zentra::py::import_module("copy").attr("deepcopy")(obj); }

// The None test comes first because taking the length of None would raise a TypeError.
bool none_or_empty(py::handle v) { return v.is_none() || py::len(v) == 0; }

// Walks the groups of X once and fills two parallel lists: entry i of _fitted_scalers belongs to
// the asset in entry i of _scaled_asset_ids, a pairing that transform relies on. A second fit
// starts from new lists, so nothing of an earlier fit remains.
py::object fit(py::object self, py::object X) {
    py::list ids, scalers;
    self.attr("_scaled_asset_ids") = ids;
    self.attr("_fitted_scalers") = scalers;
    py::list columns = py::list(X.attr("columns"));
    // The attribute and the local name share one list, so the removals below also shape what
    // transform reads later. A label that is not among the columns makes remove raise a
    // ValueError.
    self.attr("_scale_clms") = columns;
    columns.attr("remove")(self.attr("_asset_id"));
    for (py::handle c : self.attr("_columns_to_ignored")) columns.attr("remove")(c);
    for (py::handle item : X.attr("groupby")(self.attr("_asset_id"))) {
        // Copying before fitting leaves the template in _scaler untouched; without the copy, each
        // entry would be the same scaler, holding the statistics of the last asset.
        py::object scaler = deepcopy(self.attr("_scaler"));
        scaler.attr("fit")(item[py::int_(1)][columns]);
        ids.append(item[py::int_(0)]);
        scalers.append(scaler);
    }
    return self;
}

py::object transform(py::object self, py::object X) {
    if (none_or_empty(self.attr("_scaled_asset_ids")) && none_or_empty(self.attr("_fitted_scalers")) &&
        none_or_empty(self.attr("_scale_clms")))
        zp::raise(PyExc_Exception, "Please call fit method first");
    py::object pd = G("pd");
    py::object asset_id = self.attr("_asset_id");
    py::list columns = py::list(self.attr("_scale_clms"));
    py::list frames;
    for (py::handle item : X.attr("groupby")(asset_id)) {
        py::object key = item[py::int_(0)];
        py::object group = item[py::int_(1)];
        py::object labels = group.attr("index");
        // With fitted ids [A, B], the group of B is found at position 1 and goes to the second
        // scaler. An asset absent from the fit makes index raise a ValueError. The columns are
        // picked by label, so their order in X may differ from the one fit saw.
        py::object position = self.attr("_scaled_asset_ids").attr("index")(key);
        py::object scaled = self.attr("_fitted_scalers")[position].attr("transform")(group[columns]);
        // A scaler may return a bare array, so the row labels, and then the column labels, are put
        // back by position. This needs one output row per input row, in the same order.
        py::object frame = pd.attr("DataFrame")(scaled).attr("set_index")(labels);
        frame.attr("columns") = columns;
        frame[asset_id] = key;
        // Taking the bare values assigns by row position and keeps index alignment out of the
        // copy.
        for (py::handle c : self.attr("_columns_to_ignored")) frame[c] = group[c].attr("values");
        frames.append(frame);
    }
    py::object result = pd.attr("concat")(frames);
    // The concatenated frame runs asset by asset; sorting orders it by index label, not by the row
    // order of X: labels 3, 1, 2 come back as 1, 2, 3.
    result.attr("sort_index")("inplace"_a = true);
    return result;
}

// The constructor's arguments as given, so that printing and cloning work although the
// scaler is kept as a deep copy under `_scaler`.
py::object get_params(py::object self, py::object /*deep*/) {
    py::dict out;
    out["asset_id"] = self.attr("_asset_id");
    out["columns_to_be_ignored"] = self.attr("_given_columns_to_be_ignored");
    out["scaler"] = self.attr("_given_scaler");
    return out;
}

struct AssetScalerParams {
    template <class D>
    static void declare(D &d) {
        d.param("asset_id", nullptr, "Label of the asset column.").stored_as("_asset_id");
        d.param("columns_to_be_ignored", nullptr, "Labels of the columns passed through unscaled.").not_stored();
        d.param("scaler", G("_DEFAULT_SCALER"), "Template scaler; the constructor keeps a deep copy.").not_stored();
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Per-asset scaling of stacked data frames.";
    G.bind(m);
    py::object standard = zp::import_attr("sklearn.preprocessing", "StandardScaler");
    m.attr("StandardScaler") = standard;
    m.attr("_DEFAULT_SCALER") = standard();
    zp::lazy_globals(m, {{"pd", "pandas"}});
    zp::ClassBuilder c(m, "AssetScaler",
                       {zp::import_attr("sklearn.base", "BaseEstimator"), zp::import_attr("sklearn.base", "TransformerMixin")},
                       "Scales the rows of each asset with its own copy of `scaler`, fitted on that asset alone; "
                       "ignored columns pass through and the asset column is carried into the result.");
    c.init<AssetScalerParams>([](zp::Args &a) {
        py::object self = a.self();
        py::object scaler = a["scaler"];
        py::object ignored = a["columns_to_be_ignored"];
        self.attr("_scaler") = deepcopy(scaler);
        // None and an empty collection both become a new empty list, so fit and transform can loop
        // over the attribute without a test.
        self.attr("_columns_to_ignored") = zp::py_truth(ignored) ? ignored : py::object(py::list());
        self.attr("_scaled_asset_ids") = py::none();
        self.attr("_fitted_scalers") = py::none();
        self.attr("_scale_clms") = py::none();
        // These two stay the very objects passed in: scikit-learn's clone compares the
        // constructor's arguments with get_params by identity, which the deep copy in _scaler
        // would fail.
        self.attr("_given_columns_to_be_ignored") = ignored;
        self.attr("_given_scaler") = scaler;
    });
    c.def("fit", "(self, X)", fit, "Fits one copy of the scaler per asset; returns the instance.");
    c.def("transform", "(self, X)", transform,
          "A new frame: the scaled columns, the asset column, then the ignored columns, rows sorted by index.");
    c.def("get_params", "(self, deep=True)", get_params,
          "The constructor's arguments: asset_id, columns_to_be_ignored and scaler.");
    c.finish();
}
