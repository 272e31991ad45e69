// The declared parameters of the look-back window transformers, shared by both trees:
// the first tree (deps/drell/preprocessing/window_tensor_transforms) declares them under
// `feature_columns` / `target_columns`, the second (drell/transformers/preprocessing/
// window_tensor_transforms) under `feature_col_index` / `target_col_index` through the
// rename table kIndexNames, with the same defaults, texts and order.
//
// LB is the C++ type of `lookback_win`: py::object where the value is handed on as
// given, zp::Lookback where C++ code windows with it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "zentra/py/lookback.hpp"
#include "zentra/py/params.hpp"
#include "zentra/py/renamed.hpp"

namespace zentra::py {

// What every window transformer reads: the column lists and the window sizes.
template <class LB>
struct WindowOf {
    py::object feature_columns;  // positions (labels of a data frame in mode "classification")
    py::object target_columns;
    LB lookback_win;             // an integer, or a list with one entry per feature column
    std::int64_t pred_win = 1;

    template <class D>
    static void declare(D &d) {
        columns(d);
        sizes(d);
    }
    template <class D>
    static void columns(D &d) {
        d.param("feature_columns", &WindowOf::feature_columns, fresh_list({0}),
                "The columns that form each window, in this order.")
            .shown_as("list");
        d.param("target_columns", &WindowOf::target_columns, fresh_list({0}), "The columns that form the targets.")
            .shown_as("list");
    }
    template <class D>
    static void sizes(D &d) {
        d.param("lookback_win", &WindowOf::lookback_win, 1,
                "The look-back: a row count, or a list with one entry (rows or lags) per feature column.")
            .shown_as("int or list");
        d.param("pred_win", &WindowOf::pred_win, 1, "The horizon: rows after each window that form its targets.");
    }
};

// The second tree's names of the first tree's parameters.
inline constexpr Rename kIndexNames[] = {{"feature_columns", "feature_col_index"},
                                         {"target_columns", "target_col_index"}};

// The window parameters under the second tree's names.
template <class LB>
struct IndexWindowOf : WindowOf<LB> {
    template <class D>
    static void declare(D &d) {
        Renamed r(d, kIndexNames);
        WindowOf<LB>::declare(r);
    }
};

// ... and the columns whose values on each window's horizon rows end the window's row.
template <class LB>
struct LookAheadWindowOf : IndexWindowOf<LB> {
    py::object look_ahead_fcol_index;  // column positions, or None

    template <class D>
    static void declare(D &d) {
        IndexWindowOf<LB>::declare(d);
        d.param("look_ahead_fcol_index", &LookAheadWindowOf::look_ahead_fcol_index, fresh_list({}),
                "Columns whose values on each window's horizon rows end the window's row.")
            .shown_as("list or None");
    }
};

}  // namespace zentra::py
