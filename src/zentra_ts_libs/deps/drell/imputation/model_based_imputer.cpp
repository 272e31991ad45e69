// The model-based series imputer: per-column regression models refined over several
// iterations, on the table or on a base imputer's lag matrix.
#include <cmath>
#include <limits>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Fills gaps by regressing each column of a working matrix on all the others. prepared turns
// marker cells into NaN, so that from there on NaN alone means missing; fit and transform then
// take a mask of the gaps, let the base imputer fill them, and overwrite the filled cells with
// model predictions. The mask is taken before the base fill, as afterwards the gaps can no longer
// be told from known values. fit leaves its models in estimators_, in column order, and transform
// needs that list.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kSimpleImputer{"sklearn.impute", "SimpleImputer"};
const zp::LazyAttr kForest{"sklearn.ensemble", "RandomForestRegressor"};
const zp::LazyAttr kLagImputer{"zentra_ts_libs.deps.drell.imputation.base", "TSImputer"};

using Mask = py::array_t<bool, py::array::c_style | py::array::forcecast>;

struct PredictiveParams {
    py::object base_imputer, base_model, missing_values, order;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", -1, "Stored only.");
        d.param("missing_values", &PredictiveParams::missing_values, kNaN, "The marker of a missing cell (NaN cells are missing too).");
        d.param("enable_fillna", true, "Stored only.");
        d.param("order", &PredictiveParams::order, -1, "Window length of the base imputer's lag matrix (a TSImputer base imputer only).");
        d.param("max_iter", 10, "Largest number of refining iterations of fit.");
        d.param("tol", 0.001, "fit stops once two successive change measures differ by less than tol.");
        d.param("base_imputer", &PredictiveParams::base_imputer, zp::fresh([] { return kSimpleImputer()(); }, py::str("SimpleImputer()")),
                "The first fill; a TSImputer base imputer makes the working matrix its lag matrix.");
        d.param("base_model", &PredictiveParams::base_model, zp::fresh([] {
                    return kForest()(py::arg("n_estimators") = 10, py::arg("n_jobs") = -1,
                                     py::arg("random_state") = 33);
                }, py::str("RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)")),
                "The regression model cloned for every column of the working matrix.");
    }
};

// The table as a float64 copy with the marker's cells set to NaN.
zp::f64_array prepared(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    // Switching off the finiteness check lets NaN cells through, which are the very input this
    // imputer exists for.
    py::object checked = kCheckArray()(X, py::arg("dtype") = np.attr("float64"), py::arg("force_all_finite") = false);
    // np.array copies, so that writing NaN over marker cells below does not change the caller's
    // table.
    zp::f64_array table(np.attr("array")(checked, py::arg("dtype") = np.attr("float64")));
    py::object marker = zp::read<PredictiveParams>(self).missing_values;
    // A NaN marker needs no replacing: its cells are NaN already, and an equality test with NaN
    // would never match. With a marker of -1, the row 4, -1, 7 becomes 4, NaN, 7.
    if (!py::bool_(np.attr("isnan")(marker))) {
        const double mv = py::float_(marker).cast<double>();
        double *v = table.mutable_data();
        for (py::ssize_t i = 0; i < table.size(); ++i)
            if (v[i] == mv) v[i] = kNaN;
    }
    return table;
}

// Decides between the two working matrices. fit and transform both ask here, so they agree as long
// as base_imputer stays the same between them.
bool lag_path(py::object self) { return kLagImputer.is_instance(zp::read<PredictiveParams>(self).base_imputer); }

Mask missing_of(py::handle matrix) { return Mask(zp::lib::numpy().attr("isnan")(matrix)); }

zp::f64_array lag_matrix(py::object self, py::handle table) {
    // Used for the unfilled and the filled table alike with the same order, so that the mask and
    // the values line up cell by cell.
    const auto p = zp::read<PredictiveParams>(self);
    return zp::f64_array(p.base_imputer.attr("get_X")(table, py::arg("order") = p.order));
}

// Features (every other column) of the rows whose mask entry equals `missing`.
zp::f64_array others(const zp::f64_array &W, const bool *mask, py::ssize_t col, py::ssize_t mask_stride, bool missing) {
    // The rows keep their order, which fit relies on to pair them with targets and predict_missing
    // to pair them with predictions. With W of rows (1, 2, 3) and (4, 5, 6), col 1 and only the
    // second row missing there, missing=true gives the single row (4, 6).
    const py::ssize_t n = W.shape(0), w = W.shape(1);
    py::ssize_t rows = 0;
    // Counting first gives the exact height of the result, so the copy loop below can write
    // through a bare pointer without bounds checks.
    for (py::ssize_t r = 0; r < n; ++r) rows += mask[r * mask_stride + col] == missing;
    zp::f64_array out = zp::new_f64({rows, w - 1});
    const double *src = W.data();
    double *dst = out.mutable_data();
    for (py::ssize_t r = 0; r < n; ++r) {
        if (mask[r * mask_stride + col] != missing) continue;
        for (py::ssize_t j = 0; j < w; ++j)
            if (j != col) *dst++ = src[r * w + j];
    }
    return out;
}

// Writes the model's predictions for the missing rows of column `col` of W.
void predict_missing(const py::object &model, zp::f64_array &W, const Mask &nan, py::ssize_t col) {
    const py::ssize_t w = W.shape(1);
    zp::f64_array unknown = others(W, nan.data(), col, nan.shape(1), true);
    // A column without gaps is left alone; scikit-learn models refuse to predict on zero rows.
    if (unknown.shape(0) == 0) return;
    zp::f64_array predicted(model.attr("predict")(unknown));
    // The copy loop reads one prediction per missing row through a raw pointer, so a model that
    // returned fewer would make it read past the end.
    if (predicted.size() != unknown.shape(0))
        zp::raise(PyExc_ValueError, "the model of column " + std::to_string(col) + " gave " +
                                        std::to_string(predicted.size()) + " predictions for " +
                                        std::to_string(unknown.shape(0)) + " rows");
    const bool *m = nan.data();
    const double *p = predicted.data();
    double *d = W.mutable_data();
    for (py::ssize_t r = 0; r < W.shape(0); ++r)
        if (m[r * nan.shape(1) + col]) d[r * w + col] = *p++;
}

// Sum over the cells of (current - first)^2 / (1e-6 + population variance of the
// current column), over (1e-6 + number of missing cells).
double change_measure(const zp::f64_array &current, const zp::f64_array &first, const Mask &nan) {
    // The comparison is with the base imputer's first fill, not with the previous iteration. For
    // one column with current values 1 and 3, first values 1 and 2 and one missing cell, the
    // variance is 1 and the squared difference 1, so the measure is about 1. The small constants
    // keep a constant column and a table without gaps from dividing by zero.
    const py::ssize_t n = current.shape(0), w = current.shape(1);
    const double *c = current.data(), *f = first.data();
    std::vector<double> mean(w, 0.0), var(w, 0.0);
    for (py::ssize_t r = 0; r < n; ++r)
        for (py::ssize_t j = 0; j < w; ++j) mean[j] += c[r * w + j];
    for (auto &m : mean) m /= static_cast<double>(n);
    for (py::ssize_t r = 0; r < n; ++r)
        for (py::ssize_t j = 0; j < w; ++j) var[j] += (c[r * w + j] - mean[j]) * (c[r * w + j] - mean[j]);
    for (auto &v : var) v /= static_cast<double>(n);
    double sum = 0.0, missing = 0.0;
    const bool *m = nan.data();
    for (py::ssize_t r = 0; r < n; ++r)
        for (py::ssize_t j = 0; j < w; ++j) {
            const double d = c[r * w + j] - f[r * w + j];
            sum += d * d / (0.000001 + var[j]);
            missing += m[r * w + j];
        }
    return sum / (0.000001 + missing);
}

py::object fit(py::object self, py::object X, py::object, py::dict fit_params) {
    // With skip_fit the call returns before estimators_ is touched, so models from an earlier fit
    // stay in use.
    if (fit_params.contains("skip_fit") && py::bool_(fit_params["skip_fit"])) return self;
    py::object np = zp::lib::numpy();
    zp::f64_array table = prepared(self, X);
    py::object base = zp::read<PredictiveParams>(self).base_imputer;
    Mask nan;
    zp::f64_array imputed;
    if (lag_path(self)) {
        nan = missing_of(lag_matrix(self, table));
        // The base imputer fills the series itself, and the lag matrix is then rebuilt from the
        // filled series; the mask above comes from the same series with its gaps.
        imputed = lag_matrix(self, base.attr("fit_transform")(table));
    } else {
        nan = missing_of(table);
        imputed = zp::f64_array(base.attr("fit_transform")(table));
    }
    // All later loops index the fill and the mask with the same row and column through raw
    // pointers, so differing shapes must be stopped here, for instance a base imputer that drops
    // an empty column.
    if (imputed.ndim() != 2 || imputed.shape(0) != nan.shape(0) || imputed.shape(1) != nan.shape(1))
        zp::raise(PyExc_ValueError, "the base imputer's fill does not have the shape of the working matrix");
    // the column with the most missing cells first
    py::object order = np.attr("argsort")(np.attr("sum")(nan, py::arg("axis") = 0));
    // Slicing with step -1 reverses the ascending order. Missing counts of 0, 5 and 2 sort to
    // columns 0, 2, 1 and so are visited as 1, 2, 0.
    py::object most = order[py::reinterpret_steal<py::object>(PySlice_New(Py_None, Py_None, py::int_(-1).ptr()))];
    self.attr("most_by_nan") = most;
    // A second copy, since current is overwritten in place while imputed must stay as the
    // reference of change_measure.
    zp::f64_array current(np.attr("array")(imputed));
    py::list gammas;
    py::list models;
    const py::ssize_t w = current.shape(1);
    py::object base_model = zp::read<PredictiveParams>(self).base_model;
    // The clones are stored by column position, not by visiting order, because transform picks
    // them by position. Cloning also keeps the base_model parameter itself unfitted.
    for (py::ssize_t j = 0; j < w; ++j) models.append(kClone()(base_model));
    self.attr("estimators_") = models;
    const auto max_iter = zp::read_param<std::int64_t>(self, "max_iter");
    const auto tol = zp::read_param<double>(self, "tol");
    std::vector<py::ssize_t> columns;
    for (py::handle c : most) columns.push_back(c.cast<py::ssize_t>());
    // A max_iter of 0 skips the loop and leaves the clones unfitted.
    for (std::int64_t it = 0; it < max_iter; ++it) {
        zp::check_interrupt();  // the column models may be the package's own, which run no Python code
        for (py::ssize_t i : columns) {
            py::object model = models[i];
            // Training uses the rows in which this column was known from the start. The other
            // columns may hold filled values there, which improve from one iteration to the next.
            zp::f64_array features = others(current, nan.data(), i, w, false);
            zp::f64_array target = zp::new_f64({features.shape(0)});
            {
                const bool *m = nan.data();
                const double *c = current.data();
                double *t = target.mutable_data();
                for (py::ssize_t r = 0; r < current.shape(0); ++r)
                    if (!m[r * w + i]) *t++ = c[r * w + i];
            }
            model.attr("fit")(features, target);
            // The predictions go into current at once, so the columns visited later in the same
            // iteration already train on them. This is why the visiting order affects the result.
            predict_missing(model, current, nan, i);
        }
        gammas.append(change_measure(current, imputed, nan));
        const auto g = gammas.size();
        // Two measures are needed, so the earliest stop is after the second iteration. With tol
        // 0.001, measures of 0.5000 and then 0.4995 end the loop.
        if (g >= 2 && std::fabs(gammas[g - 1].cast<double>() - gammas[g - 2].cast<double>()) < tol) break;
    }
    return self;
}

py::object transform(py::object self, py::object X) {
    if (X.is_none()) return X;
    zp::f64_array table = prepared(self, X);
    const auto p = zp::read<PredictiveParams>(self);
    py::object base = p.base_imputer;
    const bool lags = lag_path(self);
    Mask nan;
    zp::f64_array work;
    if (lags) {
        // A series shorter than the window cannot fill one lag row. It is passed through when it
        // has no gaps and refused otherwise.
        if (table.shape(0) < zp::read_param<std::int64_t>(self, "order")) {
            if (py::bool_(zp::lib::numpy().attr("isnan")(table).attr("any")()))
                zp::raise(PyExc_Exception, "imputation transformation is not supported");
            return std::move(table);
        }
        nan = missing_of(lag_matrix(self, table));
        work = zp::f64_array(zp::lib::numpy().attr("array")(lag_matrix(self, base.attr("fit_transform")(table))));
    } else {
        nan = missing_of(table);
        // The copy matters because predict_missing writes into work. Unlike the lag branch, this
        // one uses the base imputer as fit left it.
        work = zp::f64_array(zp::lib::numpy().attr("array")(base.attr("transform")(table), py::arg("dtype") = "float64"));
    }
    py::list models = self.attr("estimators_");
    // Guards the model lookup and the raw indexing below: one model per column, and a mask of the
    // same shape as the values.
    if (work.ndim() != 2 || work.shape(1) != static_cast<py::ssize_t>(models.size()) ||
        nan.ndim() != 2 || nan.shape(0) != work.shape(0) || nan.shape(1) != work.shape(1))
        zp::raise(PyExc_ValueError, "the working matrix has " + std::to_string(work.ndim() == 2 ? work.shape(1) : 0) +
                                        " columns; the imputer was fitted with " + std::to_string(models.size()));
    // A single pass in plain column order, not in the most-missing-first order of fit. Predictions
    // for column 0 are already among the features when column 1 is predicted.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(models.size()); ++i)
        predict_missing(models[i], work, nan, i);
    if (lags) return base.attr("get_TS")(work, py::arg("order") = p.order);
    return std::move(work);
}

// The class derives from scikit-learn's imputer base, so it is made on the first read of
// `PredictiveImputer` (scikit-learn's imputers load then).
py::object define(py::module_ m) {
    py::object base = zp::import_attr("sklearn.impute._base", "_BaseImputer");
    zp::ClassBuilder c(m, "PredictiveImputer", {base},
                       "Fills the missing cells of a series table by regression: every column of the working "
                       "matrix gets a clone of `base_model` that predicts it from all other columns. `fit` starts "
                       "from the base imputer's fill and refits the models column after column (most missing "
                       "cells first), writing their predictions into the missing cells, for at most `max_iter` "
                       "iterations, until two successive change measures differ by less than `tol`; `transform` "
                       "fills a table in one pass. With a TSImputer base imputer the working matrix is its lag "
                       "matrix of window `order` (and `transform` refits the base imputer on the table it "
                       "transforms before rebuilding the table with its get_TS).");
    c.init<PredictiveParams>();
    c.def("fit", "(self, X, y=None, **fit_params)", fit,
          "Fits one model per column of the working matrix; returns the imputer (at once when skip_fit is true).");
    c.def("transform", "(self, X)", transform, "The table with its gaps filled (None for None).");
    return c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The model-based series imputer: per-column regression refined over several iterations.";
    py::module_ mod = m;
    // The builder captures its own module handle, because it runs at the first read of the name,
    // after this initialiser has returned.
    zp::lazy_globals(m, {{"PredictiveImputer", [mod] { return define(mod); }}});
}
