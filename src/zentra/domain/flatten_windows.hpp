// Flatten's forecasting windowing on typed settings: the window geometry of one call, the
// layouts the kernels of zentra/window cut straight from a table, the positions a list
// look-back selects, and the typed road of a Flatten step (fit and transform without going
// through the step's Python methods).
//
// The look-back window transformers (deps/drell/preprocessing/window_tensor_transforms)
// cut their windows with these functions, and the windowed forecasters
// (drell/estimators/.../flatten_ensemble_estimators) take the typed road for a step that
// is exactly the Flatten of the second transformer tree, so both share one windowing.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zentra/py/lookback.hpp"
#include "zentra/window/kernels.hpp"

namespace zentra::py {

namespace py = pybind11;

// A validated table and the window geometry of one forecasting windowing.
struct WindowCut {
    py::array X;           // the validated two-dimensional array
    window::Table table;   // view of X
    std::optional<window::Kind> kind;
    py::dtype dtype;
    window::Index n = 0, L = 0, P = 0, S = 0, W = 0;
    bool flat = false;     // L <= -1: the feature values as one vector
    std::vector<window::Index> fcols, tcols;

    // First table row of window w's look-back, and of its targets (P > 1) / target row (P <= 1).
    window::Index first_window_row() const { return S; }
    window::Index first_target_row() const { return S + L + (P > 1 ? 0 : P - 1); }
    window::Index target_len() const { return P > 1 ? P : 1; }
    // Table rows that `len`-row blocks of every window span (none when there is no window).
    window::Index span(window::Index len) const { return W > 0 ? W + len - 1 : 0; }
};

// Threads for a copy of `bytes` bytes: one per kWindowBytesPerThread, up to the pool's cap.
inline constexpr std::size_t kWindowBytesPerThread = std::size_t(1) << 21;
unsigned window_threads(std::size_t bytes);

// X is a table check_array(X, accept_sparse=True, dtype=None) returns unchanged with no
// warning or error: exactly a numpy ndarray, two-dimensional with at least one row and one
// column, native float64, C-contiguous, every value finite.
bool plain_table(py::handle X);

// Layouts cut straight from the table (GIL released while the kernels run).
py::array window_rows(const WindowCut &c, std::vector<py::ssize_t> shape);  // (W, L, F) or (W, L*F)
py::array base_targets(const WindowCut &c);                                 // (W, P, K) for P > 1, else (W, K)

// The window positions a list look-back selects, entry by entry (entry j: window column j):
// an integer entry e the last e rows (0: all), a lag list the rows at those lags.  IndexError
// for an entry beyond the F columns or a lag outside the window, TypeError / IndexError for an
// entry or lag that is not an integer (numpy's texts).
std::vector<window::Pick> window_picks(const Lookback &lookback, window::Index L, window::Index F);

// Flatten's windowed layout (L > 0, a numeric element kind for a list look-back): one flat
// row per window (time-major for an integer look-back, the picked values as float64 for a
// list) and the targets, (W, K) for P <= 1, (W, P) for one target, else (W, P*K).
py::tuple flatten_windows(const WindowCut &c, const Lookback &lookback);

// ---------------------------------------------------------------- the typed road of a Flatten step

// The settings of a Flatten step, typed (column positions as given: they are resolved
// against the table).
struct FlattenSettings {
    py::object feature_columns;
    py::object target_columns;
    Lookback lookback;
    std::int64_t pred_win = 1;
    std::int64_t skip = 0;
};

// The second tree's module records its Flatten class when it loads, with the methods the
// typed road stands in for as the classes have them then: "fit", "transform",
// "fit_transform", "_check_meta_data" and "_transform_forecasting" of the class, and "fit"
// and "transform" of `parent` (the first tree's Flatten, whose methods the class calls).
void record_own_flatten(py::handle cls, py::handle parent);
// `step` is exactly that class, those methods are still the recorded ones (none replaced on
// the classes or their bases) and the instance shadows none of them: the typed road may
// stand in for its methods.
bool is_own_flatten(py::handle step);

// Whether the typed road serves these settings and this table: a typed look-back whose
// largest entry is at least 1, pred_win and skip not negative, both column lists set, and
// X a plain table.  Anything else takes the step's own methods (and their errors).
bool typed_road_serves(const FlattenSettings &s, py::handle X);

// Flatten.fit then Flatten.transform of `step` on X, as the step's methods do them: the
// window-size check (once: the transform's is the same on the same table; scikit-learn's table
// check passes a plain table unchanged), `n_features_` on the step, then the pair (rows,
// targets).  Only for settings typed_road_serves accepts.
py::tuple flatten_fit_transform(py::handle step, const FlattenSettings &s, py::handle X);
// Flatten.transform of a fitted `step` on X (the step's `n_features_` checked against X).
py::tuple flatten_transform(py::handle step, const FlattenSettings &s, py::handle X);

}  // namespace zentra::py
