// The sliding-window outlier filters' class, written once: each filter module declares
// its parameters and names its window rule in a Rule struct, and define_filter<Rule>
// builds the class (BaseEstimator, TransformerMixin) with the frame's methods.
//
//   struct MedianRule {
//       static constexpr const char *kClass = "MedianFilter";
//       static constexpr const char *kRuleDoc = "...";
//       static constexpr bool kListResult = false;   // rule result: int64 array (true: list)
//       static constexpr bool kTruthTest = false;    // the scan skips a result that is None (true: falsy)
//       struct Params : zp::filters::FrameParams { double median_threshold; declare(d) ... };
//       struct Config { ... };                       // the parameters the kernel reads
//       static Config config(py::handle self);
//       static bool own(py::handle self);            // further methods of the fast path not overridden
//       static zo::Outcome judge(const Config &, zo::Values window, zo::Positions &, zo::Scratch &);
//       static py::object library(py::handle self, const Config &, zo::Values window);  // Outcome::library
//       static void define_extra(zp::ClassBuilder &c);   // methods beside the frame's (may be empty)
//   };
//
// Fast path: when `_transform`, `_find_outliers` and the rule (and Rule::own) are the
// built-in ones, an array or the numeric columns of a data frame are judged in C++ on
// their float64 values, the GIL released and the windows split over the shared pool; no
// data frame is built.  Otherwise the frame's calls are made as written: the data frame,
// `_find_outliers` on each column, the rule on positional slices (pandas Series).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "zentra/outliers/window_rules.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/outliers/window_scan.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py::filters {

namespace py = pybind11;
namespace zo = zentra::outliers;

struct FrameParams {
    py::object columns_to_be_ignored;
    py::object sliding_window_size;
    template <class D>
    static void declare(D &d) {
        d.param("columns_to_be_ignored", &FrameParams::columns_to_be_ignored, nullptr,
                "Labels of the columns whose mask column stays 0.0 (positions 0, 1, ... for an array); "
                "tested with `in`. None stands for a new empty list; a list given is stored as passed.");
        d.param("sliding_window_size", &FrameParams::sliding_window_size, 10,
                "w: the stride between windows and half their length (windows of rows k - w .. k + w - 1 "
                "for k = w, 2w, ... below the row count). 0 raises ValueError, a non-integer TypeError, "
                "a negative value forms no window.");
    }
};

// ---- shared pieces (outlier_filter.cpp) --------------------------------------------------

// The constructor's one replacement: a falsy value that is not a list becomes a new list.
void store_ignored_default(Args &a);
// set_params as the filters define it: the declared names, in order, taken from kwarg;
// other keys ignored.  Returns self.
py::object set_declared(py::object self, const py::dict &kwarg, const std::vector<std::string> &names);
// Raises the general exception when sliding_window_size >= n_samples (Python's >=).
void check_window_size(py::handle self, py::ssize_t n_samples);
// The window stride as range() takes it: TypeError for a non-integer, ValueError for 0.
std::int64_t window_step(py::handle sliding_window_size);
// Whether obj.dtype is float64 or an integer type (numpy dtypes only).
bool numeric_dtype(py::handle obj);
// The float64 values of a numeric (float64 or integer) array or Series, else nullopt.
std::optional<py::array_t<double>> numeric_values(py::handle obj);
// One window's values for the rule: numeric windows read directly, others value by value
// with numpy's isnan (its errors), then as floats.
std::vector<double> window_values(py::handle Xwin);
// Positions as the rule's result: an int64 array, or a list of ints.
py::object positions_result(const zo::Positions &p, bool as_list);
// Positions from a rule's Python result (None or falsy: none).
zo::Positions positions_of(py::handle result, bool truth_test);
// Whether `label` is one of the ignored columns (Python's `in`).
bool ignored(py::handle self, py::handle label);
// The general loop of `_find_outliers` over Series windows with the rule called through
// `rule(Xwin)`.
py::list generic_column_scan(py::handle self, py::handle Xclm, bool truth_test,
                             const std::function<py::object(py::object)> &rule);
// The frame's mask for a table the scan cannot read directly: the data frame built, each
// column judged by `column(i, Xclm, mask)`.
py::object frame_transform(py::handle self, py::object X,
                           const std::function<void(py::ssize_t, py::object, py::array_t<double> &)> &column);
// Marks rows `index` (numpy indexing) of column i.
void mark_rows(py::array_t<double> &mask, py::handle index, py::ssize_t i);

// The slice `:`.
py::object all_rows();

extern const char *const kNotTable;
extern const char *const kWindowTooLarge;

// ---- the class -----------------------------------------------------------------------------

template <class Rule>
struct Filter {
    using Config = typename Rule::Config;

    static py::object rule(py::object self, py::object Xwin);
    static py::object find_outliers(py::object self, py::object Xclm);
    static py::object transform_table(py::object self, py::object X);

    static inline const Method<py::object(py::object, py::object)> kRule{"_find_outlier_index_in_window",
                                                                           "(self, Xwin)", &Filter::rule,
                                                                           Rule::kRuleDoc};
    static inline const Method<py::object(py::object, py::object)> kFindOutliers{
        "_find_outliers", "(self, Xclm)", &Filter::find_outliers,
        "The distinct row positions of the outliers of one column (a Series, by its label): the window rule "
        "run on every window, its positions mapped to rows, the union over windows."};
    static inline const Method<py::object(py::object, py::object)> kTransform{
        "_transform", "(self, X)", &Filter::transform_table,
        "The outlier mask of a table (numpy array or pandas data frame): float64 of the frame's shape, 1.0 "
        "at outliers."};

    static bool fast(py::handle self) { return kRule.runs_own(self) && kFindOutliers.runs_own(self) && Rule::own(self); }

    // Judges the given float64 columns in C++ and marks them in `mask` at mask columns `at`.
    static void scan(py::handle self, std::vector<py::array_t<double>> &cols, const std::vector<std::size_t> &at,
                     std::size_t n, double *mask, std::ptrdiff_t mask_stride) {
        if (cols.empty()) return;  // every column ignored: no window is formed
        const std::int64_t w = window_step(self.attr("sliding_window_size"));
        if (w < 1) return;
        const Config cfg = Rule::config(self);
        std::vector<zo::Column> views;
        for (auto &c : cols) views.push_back({c.data(), c.strides(0) / static_cast<py::ssize_t>(sizeof(double))});
        std::vector<zo::LibraryWindow> rest;
        {
            ::zentra::py::WithoutGil nogil;
            rest = zo::scan_columns(views, at, n, static_cast<std::size_t>(w), mask, mask_stride,
                                    [&cfg](zo::Values win, zo::Positions &out, zo::Scratch &s) {
                                        return Rule::judge(cfg, win, out, s);
                                    });
        }
        std::vector<double> window;
        for (const auto &lw : rest) {
            const zo::Column &c = views[lw.column];
            window.resize(lw.end - lw.start);
            for (std::size_t r = lw.start; r < lw.end; ++r) window[r - lw.start] = c.data[static_cast<std::ptrdiff_t>(r) * c.stride];
            const zo::Positions p = positions_of(Rule::library(self, cfg, window), Rule::kTruthTest);
            for (auto q : p)
                mask[static_cast<std::ptrdiff_t>(lw.start + static_cast<std::size_t>(q)) * mask_stride +
                     static_cast<std::ptrdiff_t>(at[lw.column])] = 1.0;
        }
    }

    static py::object define(py::module_ &m, const std::string &doc) {
        py::object base = lib::sklearn_base();
        ClassBuilder c(m, Rule::kClass, {base.attr("BaseEstimator"), base.attr("TransformerMixin")}, doc);
        c.init<typename Rule::Params>(store_ignored_default);
        std::vector<std::string> names;
        for (const auto &e : declaration<typename Rule::Params>().entries()) names.push_back(e.name);
        c.def(
            "set_params", "(self, **kwarg)",
            [names](py::object self, py::dict kwarg) { return set_declared(self, kwarg, names); },
            "Stores the value of each constructor parameter named in kwarg, unchanged and in constructor "
            "order; other keys are ignored without a message. Returns the filter (so a search can use the "
            "result).");
        Rule::define_extra(c);
        c.def(kRule);
        c.def(kFindOutliers);
        c.def(
            "fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
            "Learns nothing; returns the filter.");
        c.def(kTransform);
        c.def(
            "fit_transform", "(self, X, y=None, **fit_params)",
            [](py::object self, py::object X, py::object, py::dict) { return kTransform(self, X); },
            "The outlier mask of X (`fit` is not called; y and fit_params are ignored).");
        c.def(
            "transform", "(self, X)", [](py::object self, py::object X) { return kTransform(self, X); },
            "The outlier mask of X: a new float64 array of the table's shape, 1.0 at outliers, 0.0 elsewhere.");
        return c.finish();
    }
};

template <class Rule>
py::object Filter<Rule>::rule(py::object self, py::object Xwin) {
    const std::vector<double> values = window_values(Xwin);
    const Config cfg = Rule::config(self);
    if (!Rule::own(self)) return Rule::library(self, cfg, values);
    zo::Scratch s;
    zo::Positions out;
    switch (Rule::judge(cfg, values, out, s)) {
        case zo::Outcome::none: return py::none();
        case zo::Outcome::library: return Rule::library(self, cfg, values);
        default: return positions_result(out, Rule::kListResult);
    }
}

template <class Rule>
py::object Filter<Rule>::find_outliers(py::object self, py::object Xclm) {
    if (kRule.runs_own(self) && Rule::own(self)) {
        if (auto values = numeric_values(Xclm)) {
            const std::size_t n = static_cast<std::size_t>(values->shape(0));
            std::vector<double> marks(n, 0.0);
            std::vector<py::array_t<double>> cols{*values};
            scan(self, cols, {0}, n, marks.data(), 1);
            py::list rows;
            for (std::size_t r = 0; r < n; ++r)
                if (marks[r] != 0.0) rows.append(py::int_(r));
            return rows;
        }
    }
    return generic_column_scan(self, Xclm, Rule::kTruthTest, [&self](py::object win) { return kRule(self, win); });
}

template <class Rule>
py::object Filter<Rule>::transform_table(py::object self, py::object X) {
    const bool own = fast(self);
    if (own && py::type::handle_of(X).is(lib::numpy().attr("ndarray"))) {
        py::array a = py::reinterpret_borrow<py::array>(X);
        if ((a.ndim() == 1 || a.ndim() == 2) && numeric_dtype(X)) {
            const py::ssize_t n = a.shape(0), m = a.ndim() == 2 ? a.shape(1) : 1;
            check_window_size(self, n);
            py::object np = lib::numpy();
            py::array_t<double> mask = np.attr("zeros")(py::make_tuple(n, m), py::arg("dtype") = np.attr("float64"));
            std::vector<py::array_t<double>> cols;
            std::vector<std::size_t> at;
            py::object whole = numeric_values(X).value();  // float64 (a view when X already is)
            for (py::ssize_t i = 0; i < m; ++i) {
                if (ignored(self, py::int_(i))) continue;
                py::object col = a.ndim() == 1 ? whole : whole[py::make_tuple(all_rows(), i)];
                cols.push_back(py::reinterpret_borrow<py::array_t<double>>(col));
                at.push_back(static_cast<std::size_t>(i));
            }
            scan(self, cols, at, static_cast<std::size_t>(n), mask.mutable_data(), m);
            return mask;
        }
    }
    return frame_transform(self, X, [&](py::ssize_t i, py::object col, py::array_t<double> &mask) {
        if (own) {
            if (auto values = numeric_values(col)) {
                std::vector<py::array_t<double>> cols{*values};
                scan(self, cols, {static_cast<std::size_t>(i)}, static_cast<std::size_t>(values->shape(0)),
                     mask.mutable_data(), mask.shape(1));
                return;
            }
        }
        mark_rows(mask, kFindOutliers(self, col), i);
    });
}

}  // namespace zentra::py::filters
