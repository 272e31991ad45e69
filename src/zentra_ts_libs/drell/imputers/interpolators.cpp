// Interpolating series imputers (pandas interpolation with a five-row history), their
// presets, and the curve imputer that chooses among them by hiding known cells.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/input_checks.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/domain/lag_views.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Fills gaps in series tables by pandas interpolation and picks the best interpolator for a table
// by trial. One base class does the interpolating; the presets derive from it and differ only in
// the `method` and `kwargs` their constructors store, which the shared transform reads back from
// the instance. The curve imputer builds a list of presets, hides some known cells, scores each
// preset on restoring them and runs the winner on the whole table. State passes between calls as
// Python attributes: `X_last_` for the history, and `default_options`, `options_score` and
// `selected_options`, which are matched by position.
constexpr py::ssize_t kHistoryRows = 5;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lazy handles name Python objects that are reached through a call, as in `kRandom()` and
// `kWarnings()` below.
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyModule kRandom{"random"};
const zp::LazyModule kWarnings{"warnings"};

// Class objects kept for use after module setup. `interpolate_cls` must be set before a preset is
// defined, since it is their base, and `interpolate_fit` needs it to reach the parent's `fit`.
zp::Persistent interpolate_cls, preml_cls;

// The slice start: (start, None, None).
py::object from_row(py::ssize_t start) {
    // A negative start counts from the end, as in Python: -5 keeps the last five rows, and a table
    // of exactly five rows is kept whole. A start of 5 drops the first five rows.
    return py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), Py_None, Py_None));
}

// NaN equals nothing, itself included, so an equality test can't find this marker. Callers use the
// answer to skip the replacement step, because NaN cells already count as missing. A marker numpy
// can't test, such as text, raises a TypeError here.
bool is_nan_marker(py::handle marker) { return py::bool_(zp::lib::numpy().attr("isnan")(marker)); }

std::string class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

// ---------------------------------------------------------------- InterpolateImputer

// The parameters every interpolating imputer has, kept as given (the marker is compared
// with numpy, the flag tested by truth); `time_column` is stored, not read.
struct FillParams {
    py::object missing_values, enable_fillna;
    template <class D, class V>
    static void declare(D &d, V fillna_default) {
        // No member is bound to this parameter, so `read` has no field for it here.
        d.param("time_column", -1, "time column.");
        d.param("missing_values", &FillParams::missing_values, kNaN, "missing value to be imputed.");
        d.param("enable_fillna", &FillParams::enable_fillna, fillna_default, "fill na after interpolation if any.");
    }
};

// InterpolateImputer.  The presets hold `method` too (their constructors store it), so
// `transform` reads this view on every interpolating imputer.
struct InterpolateParams : FillParams {
    py::object method;
    template <class D>
    static void declare(D &d) {
        // The default is None, which tests as false: a plain interpolating imputer leaves edge
        // gaps in its result unless the caller turns the filling on. The presets default to true.
        FillParams::declare(d, nullptr);
        d.param("method", &InterpolateParams::method, "linear", "method.");
        d.var_keyword("kwargs");
    }
};

// Takes no `method` parameter: the preset's constructor fixes it. Filling is on by default, so a
// preset used as a candidate normally returns a table without gaps.
struct PresetParams : FillParams {
    template <class D>
    static void declare(D &d) { FillParams::declare(d, true); }
};

// Adds `order` for the two methods that need one. It has no member because the constructor reads
// it once from the arguments and moves it into `kwargs`.
struct OrderPresetParams : PresetParams {
    template <class D>
    static void declare(D &d) {
        PresetParams::declare(d);
        d.param("order", 1, "order.");
    }
};

// Runs the parent's fit first, so an error there leaves the earlier history untouched. A table of
// fewer than five rows doesn't replace the history either: after fits of 8 and then 3 rows,
// `X_last_` still holds the last five of the 8.
py::object interpolate_fit(py::object self, py::object X, py::object y, py::dict fit_params) {
    zp::super(interpolate_cls.get(), self).attr("fit")(X, y, **fit_params);
    if (zp::length(X) >= kHistoryRows) {
        py::object values = zp::lib::is_data_frame(X) ? X.attr("values") : X;
        // a copy: later changes to the caller's table leave the history as it was fitted
        self.attr("X_last_") = zp::lib::numpy().attr("array")(values[from_row(-kHistoryRows)]);
    }
    return self;
}

// Puts the five history rows above the table, so 3 rows become 8. Both parts need the same number
// of columns, or numpy's concatenate raises a ValueError. The new frame has default labels, which
// does no harm because `transform` returns bare values.
py::object with_history(py::handle self, py::handle frame) {
    py::object np = zp::lib::numpy();
    py::object stacked = np.attr("concatenate")(
        py::make_tuple(py::reinterpret_borrow<py::object>(self).attr("X_last_"), frame.attr("values")),
        py::arg("axis") = 0);
    return zp::lib::pandas().attr("DataFrame")(stacked);
}

// The history is kept by a fit of at least five rows; without one the table is
// interpolated on its own rows.
bool has_history(py::handle self) { return zp::has_attr(self, "X_last_"); }

// The positions of the frame's columns that hold no value at all, as text ("0, 2").
std::string empty_columns(py::handle frame) {
    // Reduces the frame to one flag per column, true when every row of it is missing. A frame with
    // no rows gives true for each column, since `all` over nothing is true.
    py::object empty = frame.attr("isnull")().attr("all")(py::arg("axis") = 0).attr("to_numpy")();
    std::string out;
    py::ssize_t j = 0;
    for (py::handle e : empty) {
        if (zp::py_truth(e)) out += (out.empty() ? "" : ", ") + std::to_string(j);
        ++j;
    }
    return out;
}

// Turns the marker into NaN, adds history when the table is short, interpolates with one retry,
// fills the rest if asked, and cuts the history off again. The result is the bare array, so a data
// frame's index and column names are not in it.
py::object interpolate_transform(py::object self, py::object X) {
    if (X.is_none()) return py::none();
    py::object np = zp::lib::numpy(), pd = zp::lib::pandas();
    py::object frame;
    // The imputer works on its own copy: the caller's table is never changed.
    if (py::isinstance(X, np.attr("ndarray")) || py::isinstance(X, np.attr("generic")))
        frame = pd.attr("DataFrame")(np.attr("array")(X));
    else if (zp::lib::is_data_frame(X))
        frame = X.attr("copy")();
    else
        frame = X;
    const auto p = zp::read<InterpolateParams>(self);
    const py::object &marker = p.missing_values;
    // With a marker of -999, cells equal to -999 become NaN, and from here on missing means NaN
    // alone. Cells that were NaN already count as missing too, whatever the marker is.
    if (!is_nan_marker(marker)) frame[frame.attr("__eq__")(marker)] = py::float_(kNaN);
    // A table without gaps leaves here, before the history and the filling steps, so its values
    // come back as they are, infinities included.
    if (!py::bool_(frame.attr("isnull")().attr("values").attr("any")())) return frame.attr("values");

    bool appended = false;
    // Short tables get the history at once rather than after a failure, because methods of higher
    // order need more known points than a few rows can hold.
    if (zp::length(frame) < kHistoryRows && has_history(self)) {
        frame = with_history(self, frame);
        appended = true;
    }
    // Works on a copy, so that `method` is not written into the imputer's own `kwargs`, which
    // later calls read again.
    py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(self.attr("kwargs")).ptr()));
    kwargs["method"] = p.method;
    const std::string failed = "Error in " + class_name(self) + " imputation. Please check data!";
    // `retry` is 1 on the first attempt, 0 on the second and -1 after a success, which ends the
    // loop. A second ValueError raises the final message, so the loop runs at most twice.
    for (int retry = 1; retry >= 0;) {
        try {
            // `frame` is replaced only when the call succeeds. After a throw it still holds the
            // table with its gaps, ready for the second attempt.
            frame = frame.attr("interpolate")(**kwargs);
            retry = -1;
        } catch (py::error_already_set &e) {
            // Only a ValueError is worth a second attempt. Other errors, such as a missing package
            // or a wrong argument type, go to the caller unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            // without a history there is nothing to add for a second attempt
            if (retry == 0 || (!appended && !has_history(self))) zp::raise(PyExc_Exception, failed);
            kWarnings().attr("warn")("Error in " + class_name(self) +
                                     " imputation. May be, there are not enough true values to compute imputed "
                                     "values. Adding history data");
            // The flag keeps the history from being added twice. The cut at the end removes
            // exactly five rows, so a second copy would leave five history rows in the result.
            if (!appended) frame = with_history(self, frame);
            appended = true;
            retry = 0;
        }
    }
    if (py::bool_(p.enable_fillna)) {
        // The order decides which neighbour wins: a gap takes the value above it, and only gaps at
        // the top take the one below. For example, a column of NaN, 3, NaN, 7 becomes 3, 3, 3, 7
        // if interpolation left both gaps.
        frame = frame.attr("ffill")().attr("bfill")();
        // What is still missing is a whole column without a value (history included).
        const std::string empty = empty_columns(frame);
        // The empty columns have to be found before the next step, since after it their zeros look
        // like observed values.
        if (!empty.empty())
            kWarnings().attr("warn")(class_name(self) + ": column(s) " + empty +
                                     " hold no observed value and are filled with 0.0");
        frame = frame.attr("fillna")(py::arg("value") = 0.0);
        py::list infinities;
        infinities.append(py::float_(std::numeric_limits<double>::infinity()));
        infinities.append(py::float_(-std::numeric_limits<double>::infinity()));
        // Runs after the filling and in place on `frame`, so infinities that were in the table and
        // those an interpolation produced both become 0.
        frame.attr("replace")(infinities, 0, py::arg("inplace") = true);
    }
    py::object values = frame.attr("values");
    // Drops the history rows from the top: 8 stacked rows give back the caller's 3. Every path
    // that adds history must set `appended`, or the result would have five rows too many.
    if (appended) values = values[from_row(kHistoryRows)];
    return values;
}

// Must run before the presets are defined, because it stores the class they derive from.
void define_interpolate(py::module_ &m) {
    py::object base = zp::import_attr("zentra_ts_libs.drell.imputers.base", "TSImputer");
    zp::ClassBuilder c(m, "InterpolateImputer", {base},
                       "InterpolateImputer using Panda's Extension: interpolates every column of the table with "
                       "the data frame's `interpolate` (keyword arguments `kwargs`), with the last 5 rows of the "
                       "last fit of at least 5 rows as history: put in front of a shorter table with gaps, and "
                       "of any table whose interpolation fails once with a ValueError (one retry). Without such "
                       "a fit a table is interpolated on its own rows, and a failure is final. With "
                       "`enable_fillna`, what is still missing is filled from the rows above, then below, then "
                       "with 0 (a column without any value, with a warning naming it), and infinities become 0.");
    c.init<InterpolateParams>([](zp::Args &a) {
        py::object self = a.self();
        // Keyword arguments the constructor doesn't name are kept here and handed to pandas at
        // each transform, so a misspelt one shows up there and not at construction.
        self.attr("kwargs") = a.var_kwargs();
        self.attr("selected_options") = py::none();
    });
    c.def("fit", "(self, X, y=None, **fit_params)", interpolate_fit,
          "Keeps the last 5 rows of X (when it has at least 5) as history; returns the imputer.");
    c.def("transform", "(self, X)", interpolate_transform,
          "The table with its gaps filled (an array; None for None). The caller's table is not changed.");
    interpolate_cls = c.finish();
}

// Creates one preset class. `P` decides which parameters the constructor accepts, and `with_order`
// must be true only for a `P` that declares `order`, since the constructor then looks it up.
template <class P>
void define_preset(py::module_ &m, const char *name, const char *method, bool with_order) {
    zp::ClassBuilder c(m, name, {interpolate_cls.obj()}, std::string(name) + " imputer: interpolation by the '" +
                                                             method + "' method of `InterpolateImputer`.");
    // The constructor runs long after this function has returned, so it captures its own copy of
    // the method name.
    std::string how = method;
    c.init<P>([how, with_order](zp::Args &a) {
        py::object self = a.self();
        // `interpolate_transform` reads `method` and `kwargs` from the instance, so both must be
        // set here. An order of 2 for the polynomial preset ends up as a pandas call with method
        // 'polynomial' and order 2.
        self.attr("method") = how;
        py::dict kwargs;
        if (with_order) kwargs["order"] = a["order"];
        self.attr("kwargs") = kwargs;
        self.attr("selected_options") = py::none();
    });
    c.finish();
}

// ---------------------------------------------------------------- PreMLImputer

struct PreMLParams {
    py::object time_column, missing_values, random_sample_size, random_state;
    template <class D>
    static void declare(D &d) {
        d.param("time_column", &PreMLParams::time_column, -1,
                "Time column, handed to every built-in candidate; not used by the selection.");
        d.param("missing_values", &PreMLParams::missing_values, kNaN, "The marker of a missing cell.");
        d.param("random_state", &PreMLParams::random_state, 0, "Seed of Python's `random` generator for the draw of the hidden cells.");
        d.param("random_sample_size", &PreMLParams::random_sample_size, nullptr,
                "Rows scored (the last ones): None for all, a float for a fraction of the rows (turned into a "
                "count at the first transform, kept for later ones), else a number of rows.");
    }
};

// Looks the preset classes up by name in the finished module at call time, and hands each one the
// time column and the marker. The order of the list matters: on equal scores the earliest
// candidate wins.
py::list prepare_options(py::object self) {
    py::module_ m = zentra::py::import_module("zentra_ts_libs.drell.imputers.interpolators");
    const auto p = zp::read<PreMLParams>(self);
    const py::object &tc = p.time_column, &mv = p.missing_values;
    py::list out;
    auto add = [&](const char *cls, py::object order) {
        py::dict kw;
        kw["time_column"] = tc;
        kw["missing_values"] = mv;
        // The order is passed only where one is given, because the other presets don't declare
        // that parameter.
        if (!order.is_none()) kw["order"] = order;
        out.append(m.attr(cls)(**kw));
    };
    for (int order : {1, 2, 3, 5}) add("PolynomialImputer", py::int_(order));
    for (int order : {3, 4, 5}) add("SplineImputer", py::int_(order));
    for (const char *cls : {"CubicImputer", "LinearImputer", "AkimaImputer", "QuadraticImputer"}) add(cls, py::none());
    return out;
}
// Serves both the C++ calls in `fit` and `transform` and the Python method registered on the
// class.
const zp::Method kPrepareOptions{"_prepare_options", "(self)", prepare_options,
                                 "A new list of the eleven built-in candidates: polynomial of orders 1, 2, 3 and "
                                 "5, spline of orders 3, 4 and 5, cubic, linear, Akima and quadratic."};

// The mean absolute error of a candidate's fill over the hidden cells: those that hold a
// value in `original` and are missing in `imputed`.  Cells missing on both sides are not
// scored (their true value is unknown), nor are the known cells the candidate keeps, so a
// candidate gains nothing by filling gaps with any particular constant.  A cell the
// candidate leaves missing counts as a fill of 0; a result of another shape or with an
// infinite value makes the candidate fail (NaN), as does any error of the candidate.
double score_candidate(py::object, py::object imputer, py::object original, py::object imputed) {
    try {
        py::object np = zp::lib::numpy();
        zp::f64_array truth(np.attr("asarray")(original, py::arg("dtype") = np.attr("float64")));
        zp::f64_array masked(np.attr("asarray")(imputed, py::arg("dtype") = np.attr("float64")));
        // The candidate is fitted on the masked table, never on the original, so the history it
        // keeps can't reveal a hidden value.
        zp::f64_array filled(np.attr("asarray")(imputer.attr("fit_transform")(imputed),
                                                py::arg("dtype") = np.attr("float64")));
        // a one-dimensional fill of a one-column table is that column
        const bool one_column = truth.ndim() == 2 && truth.shape(1) == 1 && filled.ndim() == 1;
        const bool same_shape =
            truth.ndim() == filled.ndim() &&
            std::equal(truth.shape(), truth.shape() + truth.ndim(), filled.shape());
        // The loop below reads all three buffers with one index, so their sizes must agree before
        // it starts.
        if ((!same_shape && !(one_column && filled.shape(0) == truth.shape(0))) || masked.size() != truth.size())
            return kNaN;
        const double *t = truth.data(), *m = masked.data(), *f = filled.data();
        double sum = 0.0;
        py::ssize_t hidden = 0;
        for (py::ssize_t i = 0; i < truth.size(); ++i) {
            // Tested before the hidden-cell check, so an infinity in any cell rules the candidate
            // out, even in a cell that isn't scored.
            if (std::isinf(f[i])) return kNaN;
            if (std::isnan(t[i]) || !std::isnan(m[i])) continue;
            sum += std::fabs(t[i] - (std::isnan(f[i]) ? 0.0 : f[i]));
            ++hidden;
        }
        // nothing hidden (a sample without a known cell): every working candidate ties
        return hidden == 0 ? 0.0 : sum / static_cast<double>(hidden);
    } catch (py::error_already_set &e) {
        // A failing candidate only loses its chance. Interrupts and exits don't derive from
        // Exception in Python, so they still stop the whole run.
        if (!e.matches(PyExc_Exception)) throw;
        return kNaN;
    }
}
const zp::Method kScore{"_score", "(self, imputer, X_original, X_imputed)", score_candidate,
                        "The mean absolute error of the candidate's fill of X_imputed over the hidden cells (known "
                        "in X_original, missing in X_imputed); a cell the fill leaves missing counts as 0.  0.0 "
                        "when no cell is hidden; NaN when the candidate fails, gives another shape or an infinite "
                        "value.  Neither table is changed."};

// Learns nothing from the values; it checks the table and renews the candidates. With a true
// `skip_fit` the existing list stays, and if there is none, `transform` builds it.
py::object preml_fit(py::object self, py::object X, py::object, py::dict fit_params) {
    // scikit-learn's refusal of an empty, complex or non-numeric table (missing cells are what
    // the imputer is for); a series of one dimension is a table too
    if (!X.is_none()) zp::check_table(X, self, {.allow_nan = true, .series = true, .numeric = true});
    if (fit_params.contains("skip_fit") && py::bool_(fit_params["skip_fit"])) return self;
    self.attr("default_options") = kPrepareOptions(self);
    return self;
}

// Rows of the scoring sample for a table of `rows` rows.
py::ssize_t scoring_rows(py::object self, py::object size, py::ssize_t rows) {
    if (size.is_none()) return rows;
    // A fraction becomes a row count at the first transform; the count is kept beside the
    // parameter, which stays as it was given.
    if (zp::attr_readable(self, "random_sample_rows_")) {
        // The stored count wins over the parameter. A size of 0.25 on a first table of 10 rows
        // gives ceil(2.5) = 3, and a later table of 100 rows is still scored on 3.
        size = self.attr("random_sample_rows_");
    } else if (py::isinstance<py::float_>(size) || py::isinstance(size, zp::lib::numpy().attr("floating"))) {
        size = py::int_(static_cast<std::int64_t>(std::ceil(size.cast<double>() * static_cast<double>(rows))));
        self.attr("random_sample_rows_") = size;
    }
    const auto limit = size.cast<std::int64_t>();
    // Clamps the count to the table: 20 for a table of 12 rows gives 12, and a negative count
    // gives 0.
    return rows < limit ? rows : static_cast<py::ssize_t>(std::max<std::int64_t>(limit, 0));
}

// Normalises the input to a float64 table with NaN for missing, hides cells in the sample, scores
// the candidates, records the selection and fills the full table with the winner. A
// one-dimensional series is handled, and returned, as a table of one column.
py::object preml_transform(py::object self, py::object X) {
    if (X.is_none()) return X;
    py::object np = zp::lib::numpy();
    if (zp::lib::is_data_frame(X)) X = X.attr("to_numpy")();
    // a float64 copy: the caller's table is never changed
    zp::f64_array work(np.attr("array")(X, py::arg("dtype") = np.attr("float64")));
    const auto p = zp::read<PreMLParams>(self);
    const py::object &marker = p.missing_values;
    if (!is_nan_marker(marker)) {
        const double mv = marker.cast<double>();
        double *v = work.mutable_data();
        for (py::ssize_t i = 0; i < work.size(); ++i)
            if (v[i] == mv) v[i] = kNaN;
    }
    if (work.ndim() == 1) work = zp::f64_array(work.attr("reshape")(-1, 1));
    if (work.ndim() != 2)
        zp::raise(PyExc_ValueError, "PreMLImputer needs a table of one or two dimensions, got " +
                                        std::to_string(work.ndim()) + " dimensions");
    // Builds the list only if there is none, so a list the caller has put in `default_options` is
    // the one that gets scored.
    if (!zp::attr_readable(self, "default_options")) self.attr("default_options") = kPrepareOptions(self);
    // Seeding on each call makes the draw repeatable: the same table and an integer state hide the
    // same cells again.
    kRandom().attr("seed")(p.random_state);

    const py::ssize_t rows = work.shape(0), cols = work.shape(1);
    const py::ssize_t kept = scoring_rows(self, p.random_sample_size, rows);
    // Takes the last `kept` rows as a separate copy: with 10 rows and 3 kept, rows 7 to 9.
    zp::f64_array sample(np.attr("array")(work[py::slice(rows - kept, rows, 1)]));

    // the known cells in row-major order, a tenth of them (rounded up) hidden
    std::vector<py::ssize_t> known;
    const double *s = sample.data();
    for (py::ssize_t i = 0; i < kept * cols; ++i)
        if (!std::isnan(s[i])) known.push_back(i);
    const auto hidden = static_cast<py::ssize_t>(std::ceil(0.1 * static_cast<double>(known.size())));
    // Draws positions in `known`, not cell numbers. If cells 0, 2 and 3 are known, one is hidden,
    // and a draw of 1 hides cell 2. With 25 known cells, ceil(2.5) = 3 are drawn; with none, the
    // draw is empty.
    py::list drawn = kRandom().attr("sample")(zentra::py::import_module("builtins").attr("range")(known.size()), hidden);
    // A second copy, because `sample` must keep the true values that the scores are measured
    // against.
    zp::f64_array masked(np.attr("array")(sample));
    double *mk = masked.mutable_data();
    for (py::handle j : drawn) mk[known.at(j.cast<std::size_t>())] = kNaN;

    py::list options = self.attr("default_options");
    py::list scores;
    // The attribute is set before the scoring and the list then grows in place, so position i
    // always belongs to candidate i.
    self.attr("options_score") = scores;
    for (py::handle candidate : options)
        scores.append(kScore(self, py::reinterpret_borrow<py::object>(candidate), sample, masked));

    double best = kNaN;
    for (py::handle v : scores) {
        const double d = v.cast<double>();
        // The first number replaces the NaN start value; a plain `d < best` would be false against
        // NaN for ever. Scores of NaN, 0.5, 0.3 and 0.3 give 0.3.
        if (!std::isnan(d) && (std::isnan(best) || d < best)) best = d;
    }
    if (scores.empty()) np.attr("nanmin")(scores);  // numpy's error for an empty candidate list
    // When every candidate failed, the first is selected anyway, and its own error, if it raises
    // one on the full table, reaches the caller.
    if (std::isnan(best)) {
        py::list first;
        first.append(0);
        self.attr("selected_options") = first;
    } else {
        py::object equal = np.attr("asarray")(scores).attr("__eq__")(best);
        // Holds the positions of all candidates tied for the lowest score, [2, 3] in the example
        // above, and the first is used. Exact comparison works because `best` is one of the listed
        // values.
        self.attr("selected_options") = np.attr("where")(equal)[py::int_(0)];
    }
    py::object chosen = options[py::int_(self.attr("selected_options")[py::int_(0)])];
    // Fits the winner again, now on the whole table with no cell hidden, so what it learned from
    // the masked sample is not used for the result.
    return chosen.attr("fit_transform")(work);
}

// Needs a completed selection. The one position indexes both lists, so they must come from the
// same transform.
py::object best_imputer(py::object self) {
    py::object selected = self.attr("selected_options");
    if (selected.is_none()) zp::raise_catalogue("VERERIVEZIRU0059E");
    py::object at = selected[py::int_(0)];
    return py::make_tuple(self.attr("default_options")[at], self.attr("options_score")[at]);
}

// Pairs the lists by position and stops at the shorter one, so candidates without a score yet are
// left out.
py::object performance_score(py::object self) {
    if (!zp::attr_readable(self, "default_options")) zp::raise_catalogue("VERERIVEZIRU0063E");
    py::list options = self.attr("default_options");
    py::list scores = self.attr("options_score");
    py::list out;
    for (std::size_t i = 0; i < options.size() && i < scores.size(); ++i) out.append(py::make_tuple(options[i], scores[i]));
    return std::move(out);
}

// Turns the table into lag form, with the gaps filled first if asked. That filling reuses the last
// selection without scoring again, but fits the chosen candidate on this table.
py::object preml_get_X(py::object self, py::object X, py::object order, zp::Truth is_imputed) {
    py::object table = zp::lag_table(self, X);
    if (is_imputed.value) {
        py::object selected = self.attr("selected_options");
        if (selected.is_none()) zp::raise_catalogue("VERERIVEZIRU0059E");
        py::object chosen = self.attr("default_options")[selected[py::int_(0)]];
        table = chosen.attr("fit_transform")(table);
    }
    return zp::lag_matrix_of(table, order);
}

void define_preml(py::module_ &m) {
    py::object base = zp::import_attr("zentra_ts_libs.drell.imputers.base", "TSImputer");
    zp::ClassBuilder c(m, "PreMLImputer", {base},
                       "Curve Imputer: chooses the interpolation imputer that best restores known cells it hides "
                       "itself, and fills the table with it. `transform` seeds Python's process-wide `random` "
                       "generator with `random_state`, hides a tenth (rounded up) of the known cells of the "
                       "scoring sample (the last `random_sample_size` rows), scores every candidate of "
                       "`default_options` by the mean absolute error of its fill of the hidden cells, and applies "
                       "the first of the lowest to the whole table. Also converts tables to lag matrices and back.");
    c.init<PreMLParams>([](zp::Args &a) { a.self().attr("selected_options") = py::none(); });
    c.def(kPrepareOptions);
    c.def("fit", "(self, X, y=None, **fit_params)", preml_fit,
          "Puts a new list of the built-in candidates in `default_options` (nothing when skip_fit is true).");
    c.def("transform", "(self, X)", preml_transform,
          "The table filled by the best candidate (None for None); sets options_score and selected_options.");
    c.def(kScore);
    c.def("get_best_imputer", "(self)", best_imputer, "(chosen candidate, its score).");
    c.def("get_performance_score", "(self)", performance_score, "[(candidate, score), ...] in candidate order.");
    c.def("get_X", "(self, X, order, is_imputed=False)", preml_get_X,
          "The lag matrix of X for window length `order` (rows r to r + order - 1 of the table side by side); "
          "with is_imputed, of the table filled by the candidate of the last selection. Records original_shape.");
    c.def(
        "get_TS", "(self, X, order=None)", [](py::object self, py::object X, py::object) { return zp::lag_series(self, X); },
        "The table of original_shape rebuilt from the lag matrix X, each cell the mean of its copies (a NaN copy "
        "gives NaN); `order` is not read.");
    c.def(
        "get_TS_old", "(self, X, order=None)",
        [](py::object self, py::object X, py::object) { return zp::lag_series_skipping_nan(self, X); },
        "The inverse of a lag matrix that skips NaN copies (a cell whose copies are all NaN stays NaN).");
    preml_cls = c.finish();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Interpolating series imputers, their presets and the curve imputer that chooses among them.";
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    // The order is fixed by the base class: the presets need `interpolate_cls` to exist. The curve
    // imputer finds its candidates by name only when it is used.
    define_interpolate(m);
    define_preset<PresetParams>(m, "BaryCentricImputer", "barycentric", false);
    define_preset<PresetParams>(m, "LinearImputer", "linear", false);
    define_preset<PresetParams>(m, "AkimaImputer", "akima", false);
    define_preset<PresetParams>(m, "QuadraticImputer", "quadratic", false);
    define_preset<PresetParams>(m, "CubicImputer", "cubic", false);
    define_preset<OrderPresetParams>(m, "SplineImputer", "spline", true);
    define_preset<OrderPresetParams>(m, "PolynomialImputer", "polynomial", true);
    define_preml(m);
}
