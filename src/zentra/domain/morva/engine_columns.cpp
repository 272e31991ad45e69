/*
 * Runs a per-column engine callback over a table and lays the results out as one float64 table.
 * The input is validated, made dense and copied; marker cells become NaN, the time stamps are
 * taken out, and each remaining column goes to `result` in its own buffer. Kept columns and
 * results are collected in `placed`, and the time stamps are slotted in while the output is
 * written. `_timestamps` and `n_features_` are set on the instance before the first callback, so
 * the callback can read them.
 */
#include "zentra/domain/morva/engine_columns.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/params.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py::morva {

namespace {

const LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const LazyAttr kIsSparse{"scipy.sparse", "issparse"};

// Uses Python equality, so -1.0 also means "no position", while the list [-1] does not.
bool is_minus_one(py::handle v) { return py::reinterpret_borrow<py::object>(v).equal(py::int_(-1)); }

// The position a position parameter (-1, or a list whose first entry is the position) names,
// or none for -1; any other value raises TypeError naming the class and the parameter.
std::optional<std::int64_t> position_param(py::handle self, const char *name, py::object &given) {
    py::object v = self.attr(name);
    if (is_minus_one(v)) return std::nullopt;
    const std::string owner = class_name_of(self);  // Where only views its texts
    const Where where = Where::parameter_of(owner, name);
    if (!detail::is_sequence_like(v) || length(v) == 0)
        raise_wrong_type(where, "-1 or a list holding one int position", v);
    // Stored before the conversion, so the caller can report the position in the form the user
    // gave.
    given = v[py::int_(0)];
    return convert<std::int64_t>(given, where.element(0));
}

std::int64_t truncated(double v) {
    if (std::isnan(v)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(v)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return static_cast<std::int64_t>(v);  // toward zero
}

}  // namespace

py::object engine_columns(py::handle self_h, py::handle X, const ColumnRules &rules, const ColumnResult &result) {
    py::object self = py::reinterpret_borrow<py::object>(self_h);
    py::object np = lib::numpy();
    // Non-finite cells are let through because NaN is how a missing value reaches the engine.
    py::object table = rules.as_float ? kCheckArray()(X, py::arg("accept_sparse") = true,
                                                      py::arg("force_all_finite") = false,
                                                      py::arg("dtype") = np.attr("float64"))
                                      : kCheckArray()(X, py::arg("accept_sparse") = true,
                                                      py::arg("force_all_finite") = false);
    if (kIsSparse()(table).cast<bool>()) table = table.attr("toarray")();
    if (rules.debug && py::bool_(self.attr("debug"))) rules.debug(self, table);

    // float64 copy of the validated table: the caller's table is never written
    column_array work(np.attr("array")(table, py::arg("dtype") = np.attr("float64")));
    const py::ssize_t n = work.shape(0), cols = work.shape(1);
    if (rules.marker_to_nan) {
        py::object marker = self.attr("input_missing_val_identifier");
        // A marker that is not a number, such as None or a text, leaves the table as it is.
        const std::optional<double> mv =
            PyFloat_Check(marker.ptr()) || PyLong_Check(marker.ptr()) || py::isinstance(marker, np.attr("number"))
                ? std::optional<double>(py::float_(marker).cast<double>())
                : std::nullopt;
        // A NaN marker needs no pass: NaN equals nothing, and such cells are NaN already.
        if (mv && !std::isnan(*mv)) {
            double *v = work.mutable_data();
            for (py::ssize_t i = 0; i < work.size(); ++i)
                if (v[i] == *mv) v[i] = std::nan("");
        }
    }

    // both positions are checked before any column is filled
    py::object position, out_position;
    const std::optional<std::int64_t> icol = position_param(self, "ts_icol_loc", position);
    const std::optional<std::int64_t> ocol = position_param(self, "ts_ocol_loc", out_position);

    py::list stamps;
    // The instance gets the list while it is still empty; the appends below fill that same list.
    self.attr("_timestamps") = stamps;
    py::ssize_t ts_col = -1;
    const double *w = work.data();
    if (!icol) {
        for (py::ssize_t i = 0; i < n; ++i) stamps.append(py::int_(i));
    } else {
        const std::int64_t p = *icol;
        // The callback has to raise, since the code goes on to index with `p`. Negative positions
        // do not count from the end: [-1] is refused, while a bare -1 means there is no time
        // column.
        if (p < 0 || p >= cols) rules.bad_time_column(self, position);
        ts_col = static_cast<py::ssize_t>(p);
        // Cells lie row by row: with 3 columns, row 2 of column 1 is w[7]. A stamp that is NaN,
        // even through the marker, raises ValueError.
        for (py::ssize_t i = 0; i < n; ++i) stamps.append(py::int_(truncated(w[i * cols + ts_col])));
    }
    self.attr("n_features_") = py::int_(cols);

    const bool append = py::bool_(self.attr("append_tranform"));
    std::vector<py::ssize_t> value_cols;
    for (py::ssize_t i = 0; i < cols; ++i)
        if (i != ts_col) value_cols.push_back(i);
    // the result columns in order: kept input columns, then one per value column
    std::vector<column_array> placed;
    // Copies the column out, so a callback that writes to its buffer changes neither `work` nor a
    // kept column.
    auto column_of = [&](py::ssize_t i) {
        column_array c(std::vector<py::ssize_t>{n});
        double *d = c.mutable_data();
        for (py::ssize_t r = 0; r < n; ++r) d[r] = w[r * cols + i];
        return c;
    };
    if (append)
        for (py::ssize_t i : value_cols) placed.push_back(column_of(i));
    for (py::ssize_t i : value_cols) {
        column_array values(np.attr("ravel")(result(self, column_of(i), i)));
        // The copy loop at the end reads n values from each placed column, so a shorter result
        // must stop here.
        if (values.size() != n)
            raise(PyExc_ValueError, "the engine gave " + std::to_string(values.size()) + " values for column " +
                                        std::to_string(i) + " of " + std::to_string(n) + " rows");
        placed.push_back(values);
    }

    py::ssize_t width = static_cast<py::ssize_t>(placed.size());
    std::optional<py::ssize_t> stamp_at;
    if (ocol) {
        const std::int64_t p = *ocol;
        // `p` counts result columns, and `width` itself is allowed: it puts the stamps after the
        // last one.
        if (p < 0 || p > width) {
            // This callback may return, and then the stamps go first.
            rules.out_of_range(out_position);
            stamp_at = 0;
        } else {
            stamp_at = static_cast<py::ssize_t>(p);
        }
    }
    const py::ssize_t out_cols = width + (stamp_at ? 1 : 0);
    column_array out(std::vector<py::ssize_t>{n, out_cols});
    double *o = out.mutable_data();
    py::ssize_t at = 0;
    // Runs one step past the last column so that stamps placed at the end are still written. With
    // width 2 and stamps at 1 the order is placed[0], stamps, placed[1].
    for (py::ssize_t j = 0; j <= width; ++j) {
        if (stamp_at && *stamp_at == j) {
            py::ssize_t r = 0;
            for (py::handle t : stamps) o[(r++) * out_cols + at] = static_cast<double>(t.cast<std::int64_t>());
            ++at;
        }
        if (j == width) break;
        const double *src = placed[j].data();
        for (py::ssize_t r = 0; r < n; ++r) o[r * out_cols + at] = src[r];
        ++at;
    }
    return std::move(out);
}

}  // namespace zentra::py::morva
