// The per-column target flatteners: one row per window and column, the targets
// transformed relative to the window (localized, normalized, differenced, divided) and
// mapped back by inverse_transform; and the definer that creates the whole flatten family
// in the module's order.
#include "window_tensor_transforms.hpp"
#include "zentra/domain/window_values.hpp"
#include "zentra/py/gil.hpp"

namespace window_transforms {

namespace {

// The base check, then the column lists entry by entry.
void check_columns_match(py::object self, py::object data_shape) {
    // The base function is called through impl() because this function is itself registered as
    // `_check_meta_data`; looking the name up on self would come back here.
    kCheckMetaData.impl()(self, data_shape);  // TimeTensorTransformer's own check
    const auto p = zp::read<Window>(self);
    const py::object &f = p.feature_columns, &t = p.target_columns;
    // Equal lengths and equal sets are not enough, as order matters too: [0, 1] against [1, 0]
    // passes this line and fails in the loop at k = 0. The flatteners pair input row and target
    // row by position, so a swapped order would combine a target with another column's statistics.
    bool match = zp::length(f) == zp::length(t) && py::set(f).equal(py::set(t));
    for (py::ssize_t k = 0; match && k < zp::length(f); ++k) match = f[py::int_(k)].equal(t[py::int_(k)]);
    if (!match) zp::raise(PyExc_Exception, "Value of feature_columns and target_columns must match");
}

// Kinds whose scaled values (ratios, standardised values) the kernels compute: float32
// keeps numpy's float32 results on the numpy path.
bool scaled_kind(const Cut &c) { return c.kind && *c.kind != zw::Kind::f32; }

// The kernel windowing of a flattener when it applies to this call: the class keeps the
// base windowing and the cut satisfies `usable`; otherwise the caller builds its layout
// from the window tensor of the base transform.
template <class Usable>
std::optional<Cut> kernel_cut(py::object self, py::object X, Usable usable) {
    // Tested before the table is cut, so a class with its own windowing goes straight to the
    // fallback. When the cut is made but not usable it is dropped, and the caller's fallback does
    // the windowing again through the base transform.
    if (!kernel_windowing(self)) return std::nullopt;
    Cut c = cut_for(self, X);
    if (!usable(c)) return std::nullopt;
    return c;
}

// Per-column rows that the kernels scale (standardise, divide) in double precision.
bool scaled_rows(const Cut &c) { return !c.flat && c.P >= 1 && scaled_kind(c) && c.fcols.size() == c.tcols.size(); }
// Per-column rows that the kernels difference in the element type.
bool differenced_rows(const Cut &c) {
    // Booleans are left to the numpy path, where numpy's own rules for them apply: its diff
    // compares neighbours, and its subtraction of booleans raises a TypeError. Unlike the scaled
    // case, float32 is accepted, as the result keeps the element type.
    return !c.flat && c.P >= 1 && c.kind && *c.kind != zw::Kind::boolean && c.fcols.size() == c.tcols.size();
}

// The base windowing's result laid out per column: (rows, targets).
std::pair<py::object, py::object> per_column_from_base(py::object self, py::object X, py::object y) {
    py::tuple r = base_transform(self, X, y);
    const auto p = zp::read<Window>(self);
    return {rows_per_column(r[0]), targets_per_column(r[1], p.pred_win, zp::length(p.target_columns))};
}

// The last value of every row, as a column.
py::object last_column(py::handle rows) {
    // The result has shape (rows, 1), so it broadcasts across the pred_win values of each target
    // row. A flat vector would be matched against the target columns instead.
    const py::ssize_t L = py::tuple(rows.attr("shape"))[1].cast<py::ssize_t>();
    return column_vector(rows[py::make_tuple(every(), L - 1)]);
}

// ValueError when a feature column holds 0 in table rows [first, first + rows).
void refuse_zero_divisors(py::object self, const Cut &c, Index first, Index rows) {
    // The position is declared outside the inner block so that the search can run without the GIL
    // and the error can be raised once it is held again. A negative row means that no zero was
    // found.
    zw::Position at;
    {
        ::zentra::py::WithoutGil nogil;
        auto f = zw::double_columns(c.table, *c.kind, c.fcols, first, rows);
        at = zw::find_zero(f, 0, rows);
    }
    if (at.row < 0) return;
    // The search reports positions relative to what it was given: the column is an index into
    // `fcols`, the row an offset from `first`. The message needs table positions, so with first =
    // 4 a hit at row 2 is reported as row 6.
    const Index column = c.fcols[static_cast<size_t>(at.col)];
    zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0403E",
                           py::make_tuple(zp::class_name_of(self), column, first + at.row));
}

// The same on the numpy path, for any 0 among `values`.
void refuse_zero_values(py::object self, py::handle values) {
    // `__eq__` is called by name to get an elementwise array; pybind11's `equal` would ask for a
    // single truth value, which numpy refuses for arrays of several elements.
    if (zp::lib::numpy().attr("any")(values.attr("__eq__")(0)).cast<bool>())
        zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0407E", py::make_tuple(zp::class_name_of(self)));
}

// Target rows divided by the last look-back value of the feature column at the same position.
py::array targets_over_last(const Cut &c) {
    // One row per window and feature column. The cut must have as many target columns as feature
    // columns, because the kernel pairs them by position.
    const Index R = c.W * static_cast<Index>(c.fcols.size());
    zp::Output out = zp::new_output(py::dtype::of<double>(), {R, c.P});
    ::zentra::py::WithoutGil nogil;
    unsigned t = threads_for(static_cast<std::size_t>(R * c.P) * sizeof(double));
    // Both column sets start at their own first table row, S for the features and S + L for the
    // targets, which is why the kernel gets offset 0 for each. Window w then divides target rows w
    // to w + P - 1 of `g` by row w + L - 1 of `f`.
    auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
    auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), t);
    zw::divide_by_last(f, 0, c.L, g, 0, c.P, c.W, out.dest, t);
    return out.array;
}

// The predictions as rows of pred_win values.
py::object inverse_reshape(py::object self, py::object y) {
    // The row count is inferred from the number of predictions, which must be a multiple of
    // pred_win: six predictions with pred_win 2 become three rows, and seven make numpy raise.
    return reshape(zp::lib::numpy().attr("asarray")(y), -1, zp::read<Window>(self).pred_win);
}

// Mean / population std of each row, exact zeros of the std replaced by 1 (numpy form).
std::pair<py::object, py::object> row_stats(py::object rows) {
    // Both results have shape (rows, 1), so they broadcast over the look-back values and over the
    // targets alike.
    py::object mean = column_vector(rows.attr("mean")(py::arg("axis") = 1));
    py::object sd = column_vector(rows.attr("std")(py::arg("axis") = 1));
    // A constant row has deviation 0 and would otherwise divide 0 by 0. With 1 in its place the
    // row [5, 5, 5] becomes zeros, a target of 7 becomes 2, and the inverse gives 2 * 1 + 5 = 7
    // again.
    sd[sd.attr("__eq__")(0)] = 1.0;
    return {mean, sd};
}

// Per-column rows (their first differences when `differenced`) standardised by their own
// mean and population deviation, and the targets (offsets from the window's last value
// when differenced) standardised alike; stores `_x_mean` and `_x_std`.
py::tuple standardised_rows(py::object self, const Cut &c, bool differenced) {
    // Differencing L values leaves L - 1, so the rows are one column narrower in that case while
    // the targets keep P columns.
    const Index R = c.W * static_cast<Index>(c.fcols.size()), width = differenced ? c.L - 1 : c.L;
    // A look-back of 1 has no differences, so each row is empty. numpy would warn about the mean
    // of an empty row, and this line gives the kernel path the same warning.
    if (width == 0 && R > 0) zp::warn_mean_of_empty();
    zp::Output rows = zp::new_output(py::dtype::of<double>(), {R, width});
    zp::Output targets = zp::new_output(py::dtype::of<double>(), {R, c.P});
    zp::Output mean = zp::new_output(py::dtype::of<double>(), {R, 1});
    zp::Output sd = zp::new_output(py::dtype::of<double>(), {R, 1});
    {
        ::zentra::py::WithoutGil nogil;
        unsigned t = threads_for(static_cast<std::size_t>(R * (c.L + c.P)) * sizeof(double));
        standardised_kernel(c, differenced, rows.dest, targets.dest, reinterpret_cast<double *>(mean.dest.data),
                            reinterpret_cast<double *>(sd.dest.data), t);
    }
    // The statistics are stored only after the kernel has finished, one line per row of this
    // result. A later inverse_transform relies on them, so its predictions must belong to the
    // windows of the latest transform, in the same order.
    self.attr("_x_mean") = mean.array;
    self.attr("_x_std") = sd.array;
    return py::make_tuple(rows.array, targets.array);
}

// ---------------------------------------------------------------- the transforms and their inverses

py::object localized_transform(py::object self, py::object X, py::object y) {
    // This transform tests the windowing itself instead of using kernel_cut, because a flat cut or
    // one without target steps can still be turned into windows here without cutting the table
    // again.
    if (!kernel_windowing(self)) {
        auto [rows, targets] = per_column_from_base(self, X, py::none());
        return py::make_tuple(rows, targets);
    }
    Cut c = cut_for(self, X);
    if (c.flat || c.P < 1) {
        py::tuple r = windows_of(c);
        return py::make_tuple(rows_per_column(r[0]), targets_per_column(r[1], c.P, c.tcols.size()));
    }
    // The rows begin at table row S and the targets L rows later, so each target row continues its
    // window without a gap. Nothing is stored, as the inverse only has to restore the shape.
    return py::make_tuple(column_rows(c, c.fcols, c.S, c.L), column_rows(c, c.tcols, c.S + c.L, c.P));
}

py::object localized_inverse(py::object self, py::object y) { return inverse_reshape(self, y); }

py::object normalized_transform(py::object self, py::object X, py::object y) {
    // Without a usable cut the same formulas run in numpy on the base transform's windows. For the
    // row [1, 2, 3] the mean is 2 and the deviation about 0.816, so a target of 4 becomes about
    // 2.449.
    std::optional<Cut> cut = kernel_cut(self, X, scaled_rows);
    if (cut) return standardised_rows(self, *cut, false);
    auto [rows, targets] = per_column_from_base(self, X, py::none());
    auto [mean, sd] = row_stats(rows);
    self.attr("_x_mean") = mean;
    self.attr("_x_std") = sd;
    return py::make_tuple((rows - mean) / sd, (targets - mean) / sd);
}

py::object normalized_inverse(py::object self, py::object y) {
    // The steps of the transform are undone in reverse order, first the scale and then the mean:
    // 2.449 * 0.816 + 2 gives back 4. A transform must have run before, since it creates both
    // attributes.
    return inverse_reshape(self, y) * self.attr("_x_std") + self.attr("_x_mean");
}

// Difference rows in the element type when the kernels compute with it.
py::object difference_transform(py::object self, py::object X, py::object y) {
    // The row [3, 5, 4] with target 9 becomes the differences [2, -1] and the offset 9 - 4 = 5;
    // the inverse adds the stored 4 to get 9.
    std::optional<Cut> cut = kernel_cut(self, X, differenced_rows);
    if (!cut) {
        auto [rows, targets] = per_column_from_base(self, X, py::none());
        py::object last = last_column(rows);
        self.attr("_x_last") = last;
        return py::make_tuple(zp::lib::numpy().attr("diff")(rows, py::arg("axis") = 1), targets - last);
    }
    const Cut &c = *cut;
    const Index R = c.W * static_cast<Index>(c.fcols.size());
    py::array last = last_values(c);
    // The outputs take the table's own dtype instead of double, and the thread count below is
    // based on that element size.
    zp::Output rows = zp::new_output(c.dtype, {R, c.L - 1});
    zp::Output targets = zp::new_output(c.dtype, {R, c.P});
    {
        ::zentra::py::WithoutGil nogil;
        const std::size_t bytes = static_cast<std::size_t>(R * (c.L + c.P)) * c.table.itemsize;
        difference_kernel(c, rows.dest, targets.dest, threads_for(bytes));
    }
    self.attr("_x_last") = last;
    return py::make_tuple(rows.array, targets.array);
}

py::object difference_inverse(py::object self, py::object y) { return inverse_reshape(self, y) + self.attr("_x_last"); }

py::object difference_normalized_transform(py::object self, py::object X, py::object y) {
    // Both conditions are needed: the differences must be computable by the kernels, which
    // excludes booleans, and the scaling must be done in double, which excludes float32.
    std::optional<Cut> cut = kernel_cut(self, X, [](const Cut &c) { return scaled_rows(c) && differenced_rows(c); });
    if (cut) {
        // standardised_rows stores the mean and the deviation but not the last value, which is
        // saved here; the inverse needs all three.
        self.attr("_x_last") = last_values(*cut);
        return standardised_rows(self, *cut, true);
    }
    // Besides returning differences and offsets, this call stores `_x_last` on self, so the
    // fallback leaves the same three attributes as the kernel path.
    py::tuple r = kDifferenceTransform.impl()(self, X, py::none());  // DifferenceFlatten's own transform
    py::object d = zp::lib::numpy().attr("asarray")(r[0]);
    auto [mean, sd] = row_stats(d);
    self.attr("_x_mean") = mean;
    self.attr("_x_std") = sd;
    return py::make_tuple((d - mean) / sd, (zp::lib::numpy().attr("asarray")(r[1]) - mean) / sd);
}

py::object difference_normalized_inverse(py::object self, py::object y) {
    // Undoing the scale yields offsets from the last value, and DifferenceFlatten's inverse turns
    // them into levels. The window [1, 3, 4] has differences with mean 1.5 and deviation 0.5, so
    // target 6 is offset 2 and becomes 1; back again, 1 * 0.5 + 1.5 + 4 = 6. The second reshape
    // inside that inverse changes nothing.
    py::object levels = inverse_reshape(self, y) * self.attr("_x_std") + self.attr("_x_mean");
    return kDifferenceInverse.impl()(self, levels);  // DifferenceFlatten's own inverse
}

py::object division_transform(py::object self, py::object X, py::object y) {
    std::optional<Cut> cut = kernel_cut(self, X, scaled_rows);
    if (!cut) {
        auto [rows, targets] = per_column_from_base(self, X, py::none());
        py::object last = last_column(rows);
        // The check comes before `_x_last` is assigned, so a refused table leaves the values of an
        // earlier transform in place.
        refuse_zero_values(self, last);
        self.attr("_x_last") = last;
        return py::make_tuple(rows, zp::lib::numpy().attr("true_divide")(targets, last));
    }
    const Cut &c = *cut;
    // Only last values are divisors here. The windows advance by one row, so their last values
    // fill W consecutive rows starting at S + L - 1: with S = 0, L = 3 and W = 4 these are rows 2
    // to 5, and a 0 in row 0 or 1 is accepted.
    refuse_zero_divisors(self, c, c.S + c.L - 1, c.W);
    py::array last = last_values(c);
    py::array rows = column_rows(c, c.fcols, c.S, c.L);
    py::array targets = targets_over_last(c);
    self.attr("_x_last") = last;
    return py::make_tuple(rows, targets);
}

py::object division_inverse(py::object self, py::object y) {
    // The window [2, 4, 8] with target 12 gives 1.5, and 1.5 * 8 restores 12. DivisionFlattenX
    // uses this inverse as well, because it stores the same kind of divisor under the same name.
    return zp::lib::numpy().attr("multiply")(inverse_reshape(self, y), self.attr("_x_last"));
}

py::object division_x_transform(py::object self, py::object X, py::object y) {
    // Equal numbers of feature and target columns are not required here, as the class does without
    // the column check; the target step below handles the difference.
    std::optional<Cut> cut = kernel_cut(self, X, [](const Cut &c) { return !c.flat && c.P >= 1 && scaled_kind(c); });
    if (!cut) {
        auto [columns, targets] = per_column_from_base(self, X, y);
        py::object last = last_column(columns);
        // The whole window is checked, not just its last value, because every earlier value is the
        // divisor of the ratio that follows it.
        refuse_zero_values(self, columns);
        self.attr("_x_last") = last;
        py::object divide = zp::lib::numpy().attr("true_divide");
        // Values from the second on are divided by the values up to the last but one, so [2, 4, 8]
        // gives [2, 2], one column fewer than the look-back.
        py::object ratios = divide(columns[py::make_tuple(every(), py::slice(1, std::nullopt, std::nullopt))],
                                   columns[py::make_tuple(every(), py::slice(std::nullopt, -1, std::nullopt))]);
        return py::make_tuple(ratios, divide(targets, last));
    }
    const Cut &c = *cut;
    const Index F = static_cast<Index>(c.fcols.size()), K = static_cast<Index>(c.tcols.size()), R = c.W * F;
    // Covers all rows the windows touch, the last values included, since those divide the targets.
    refuse_zero_divisors(self, c, c.S, span(c, c.L));
    py::array last = last_values(c);
    zp::Output rows = zp::new_output(py::dtype::of<double>(), {R, c.L - 1});
    {
        ::zentra::py::WithoutGil nogil;
        unsigned t = threads_for(static_cast<std::size_t>(R * c.L) * sizeof(double));
        auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
        zw::ratios(f, 0, c.L, c.W, rows.dest, t);
    }
    // with other row counts than the feature rows: numpy's broadcasting rules (or its shape error)
    py::object targets = K == F ? py::object(targets_over_last(c))
                                : zp::lib::numpy().attr("true_divide")(column_rows(c, c.tcols, c.S + c.L, c.P), last);
    // Stored last, so an error while the targets are divided, such as numpy's shape error, leaves
    // the earlier value untouched.
    self.attr("_x_last") = last;
    return py::make_tuple(rows.array, targets);
}

// ---------------------------------------------------------------- classes

const TransformHandle kDifferenceNormalizedTransform{
    "transform", "(self, X, y=None)", difference_normalized_transform,
    "(standardised difference rows, standardised targets); stores `_x_last`, `_x_mean`, `_x_std`."};
const TransformHandle kDivisionTransform{"transform", "(self, X, y=None)", division_transform,
                                         "(rows, targets divided by the last value); stores `_x_last`."};
const TransformHandle kDivisionXTransform{"transform", "(self, X, y=None)", division_x_transform,
                                          "(ratio rows, targets divided by the last value); stores `_x_last`."};
const InverseHandle kDifferenceNormalizedInverse{"inverse_transform", "(self, y)", difference_normalized_inverse,
                                                 kInverseDoc};
const InverseHandle kDivisionInverse{"inverse_transform", "(self, y)", division_inverse, kInverseDoc};

// A per-column target flattener: the parameters P, the optional column-match check,
// transform and inverse_transform.
template <class P>
py::object per_column_class(py::module_ &m, const char *name, std::vector<py::object> bases, const char *doc,
                            zp::InitHook hook, bool column_check, const TransformHandle &transform,
                            const InverseHandle &inverse) {
    zp::ClassBuilder c(m, name, std::move(bases), doc);
    c.init<P>(std::move(hook));
    // Without its own check a class inherits the one of its base. DifferenceNormalizedFlatten thus
    // still gets the column match from DifferenceFlatten, while DivisionFlattenX gets the plain
    // base check and may have target columns that differ from its feature columns.
    if (column_check)
        c.def("_check_meta_data", "(self, data_shape)", check_columns_match,
              "The base check, then: target_columns must equal feature_columns entry by entry.");
    c.def(transform);
    c.def(inverse);
    return c.finish();
}

}  // namespace

void standardised_kernel(const Cut &c, bool differenced, zw::Dest rows, zw::Dest targets, double *mean, double *sd,
                         unsigned threads) {
    // The cut must have a numeric kind, as it is dereferenced unchecked. The caller sizes the
    // outputs: `rows` needs L - 1 columns when differenced and L otherwise, while `mean` and `sd`
    // need one double per output row.
    auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), threads);
    auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), threads);
    if (differenced) zw::difference_normalized(f, 0, c.L, g, 0, c.P, c.W, rows, targets, mean, sd, threads);
    else zw::normalized(f, 0, c.L, g, 0, c.P, c.W, rows, targets, mean, sd, threads);
}

void difference_kernel(const Cut &c, zw::Dest rows, zw::Dest targets, unsigned threads) {
    // Integers are differenced as integers because a double holds whole numbers exactly only up to
    // 2^53; beyond that, neighbouring int64 values could give a wrong difference. The other kinds
    // are read as double, and the kind is passed along so that the kernel knows the element type
    // of the output.
    if (zw::is_integer(*c.kind)) {
        auto f = zw::int_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), threads);
        auto g = zw::int_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), threads);
        zw::difference(f, 0, c.L, g, 0, c.P, c.W, *c.kind, rows, targets, threads);
    } else {
        auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), threads);
        auto g = zw::double_columns(c.table, *c.kind, c.tcols, c.S + c.L, span(c, c.P), threads);
        zw::difference(f, 0, c.L, g, 0, c.P, c.W, *c.kind, rows, targets, threads);
    }
}

const TransformHandle kLocalizedTransform{"transform", "(self, X, y=None)", localized_transform,
                                          "(rows, targets), values unchanged."};
const TransformHandle kNormalizedTransform{"transform", "(self, X, y=None)", normalized_transform,
                                           "(standardised rows, standardised targets); stores `_x_mean` and "
                                           "`_x_std`."};
const TransformHandle kDifferenceTransform{"transform", "(self, X, y=None)", difference_transform,
                                           "(difference rows, targets minus the last value); stores `_x_last`."};
const InverseHandle kLocalizedInverse{"inverse_transform", "(self, y)", localized_inverse,
                                      "The predictions reshaped to one column (pred_win 1) or to rows of pred_win "
                                      "values."};
const InverseHandle kNormalizedInverse{"inverse_transform", "(self, y)", normalized_inverse, kInverseDoc};
const InverseHandle kDifferenceInverse{"inverse_transform", "(self, y)", difference_inverse, kInverseDoc};

void define_flatteners(py::module_ &m) {
    // Both classes are looked up in the module, so they must have been defined before this
    // function runs.
    const py::object base = m.attr("TimeTensorTransformer"), marker = m.attr("TargetTransformer");
    const zp::InitHook own = base_defaults(false);

    per_column_class<Cutting>(
        m, "NormalizedFlatten", {base, marker},
        "One row per window and column, standardised by the row's own mean and population standard deviation "
        "(0 becomes 1); the row's targets are standardised with the same two numbers, kept in `_x_mean` and "
        "`_x_std` for inverse_transform.  target_columns must equal feature_columns entry by entry (each target "
        "row is standardised with the statistics of the input row of the same column).",
        own, true, kNormalizedTransform, kNormalizedInverse);
    // The class object is kept because DifferenceNormalizedFlatten derives from it further down,
    // so this definition has to come first.
    py::object difference = per_column_class<Cutting>(
        m, "DifferenceFlatten", {base, marker},
        "One row per window and column holding the first differences of the look-back values; the targets are "
        "offsets from the window's last value, kept in `_x_last` for inverse_transform.  target_columns must equal "
        "feature_columns entry by entry.",
        own, true, kDifferenceTransform, kDifferenceInverse);
    define_exogenous(m, Exogenous::difference);
    // The column check is switched off because it is inherited. The fallback of its transform and
    // its inverse also call DifferenceFlatten's functions, so a change to how `_x_last` is stored
    // there affects this class as well.
    per_column_class<Window>(
        m, "DifferenceNormalizedFlatten", {difference},
        "DifferenceFlatten whose difference rows are standardised by their own mean and population standard "
        "deviation; the targets (offsets from the last value) are standardised with the same numbers.",
        base_defaults(true), false, kDifferenceNormalizedTransform, kDifferenceNormalizedInverse);
    per_column_class<Cutting>(
        m, "LocalizedFlatten", {base, marker},
        "One row per window and column: the look-back values of that column, and as targets the next pred_win "
        "values of the same column.  target_columns must equal feature_columns entry by entry.",
        own, true, kLocalizedTransform, kLocalizedInverse);
    define_tensor(m);
    per_column_class<Cutting>(
        m, "DivisionFlatten", {base, marker},
        "One row per window and column with the look-back values unchanged; the targets are divided by the "
        "window's last value (kept in `_x_last`).  A last value of 0 is refused with a ValueError.  "
        "target_columns must equal feature_columns entry by entry.",
        own, true, kDivisionTransform, kDivisionInverse);
    per_column_class<Cutting>(
        m, "DivisionFlattenX", {base, marker},
        "One row per window and feature column holding the ratios x[k] / x[k-1] of its look-back values; the "
        "targets are divided by the window's last value of the feature column at the same position (kept in "
        "`_x_last`).  A window value of 0 is refused with a ValueError.",
        own, false, kDivisionXTransform, kDivisionInverse);
    define_exogenous(m, Exogenous::localized);
    define_exogenous(m, Exogenous::normalized);
}

}  // namespace window_transforms
