/*
 * A table is turned into overlapping windows of rows and such windows are averaged back into a
 * table. lag_table validates the input and records its shape on the imputer; both inverse
 * functions read that record, so it must be set before they run. Arguments and sizes are checked
 * with the GIL held, and the kernels then work on raw pointers without it.
 */
#include "zentra/domain/lag_views.hpp"
#include "zentra/py/gil.hpp"

#include <cstring>

#include "zentra/imputation/lag_views.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {

const LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const LazyAttr kIsSparse{"scipy.sparse", "issparse"};

std::int64_t window_length(py::handle order) {
    // Python's bool is a subclass of int and would pass as order 1, so it is refused by name;
    // numpy integers pass through __index__.
    if (!PyIndex_Check(order.ptr()) || PyBool_Check(order.ptr()))
        raise(PyExc_TypeError, "order must be a positive integer, not " +
                                   std::string(Py_TYPE(order.ptr())->tp_name));
    const std::int64_t k = py::cast<std::int64_t>(py::reinterpret_borrow<py::object>(order).attr("__index__")());
    if (k < 1) raise(PyExc_ValueError, "order must be a positive integer, got " + std::to_string(k));
    return k;
}

// Rows and columns of the table that `self.original_shape` records.
std::pair<std::size_t, std::size_t> recorded_shape(py::handle self) {
    py::tuple shape = py::tuple(py::reinterpret_borrow<py::object>(self).attr("original_shape"));
    const auto n = py::cast<std::int64_t>(shape[0]);
    // A recorded shape of one dimension counts as a single column: (50,) is read as 50 rows of 1.
    const std::int64_t c = shape.size() >= 2 ? py::cast<std::int64_t>(shape[1]) : 1;
    if (n < 0 || c < 1) raise(PyExc_ValueError, "original_shape does not describe a table");
    return {static_cast<std::size_t>(n), static_cast<std::size_t>(c)};
}

f64_array lag_input(py::handle lags) {
    f64_array L = as_f64(lags);
    if (L.ndim() != 2)
        raise(PyExc_ValueError, "the lag matrix must be two-dimensional, got " + std::to_string(L.ndim()) +
                                    " dimension(s)");
    return L;
}

}  // namespace

py::object lag_table(py::handle self, py::handle X) {
    py::object table = kCheckArray()(X, py::arg("accept_sparse") = true, py::arg("force_all_finite") = "allow-nan");
    if (kIsSparse()(table).cast<bool>()) table = table.attr("toarray")();
    // The shape is taken after a sparse matrix has been made dense, and each call overwrites the
    // one recorded before.
    py::array a = py::array(table);
    py::reinterpret_borrow<py::object>(self).attr("original_shape") =
        py::make_tuple(a.shape(0), a.ndim() >= 2 ? a.shape(1) : 1);
    return table;
}

py::object lag_matrix_of(py::handle table, py::handle order) {
    const std::int64_t k = window_length(order);
    // The kernel gets one pointer and a row size in bytes, with no strides, so a sliced or
    // transposed table must be made contiguous first. For n = 5, c = 2 and k = 3 the result has 3
    // rows of 6 values.
    py::array a = lib::numpy().attr("ascontiguousarray")(table);
    if (a.ndim() != 2) raise(PyExc_ValueError, "the table must be two-dimensional");
    const auto n = static_cast<std::int64_t>(a.shape(0)), c = static_cast<std::int64_t>(a.shape(1));
    // Returns before the output is shaped, because n - k + 1 would be zero or negative here.
    if (n < k) return lib::numpy().attr("array")(py::list(), py::arg("dtype") = a.dtype());
    py::array out(a.dtype(), std::vector<py::ssize_t>{n - k + 1, k * c});
    const std::size_t row_bytes = static_cast<std::size_t>(c) * static_cast<std::size_t>(a.itemsize());
    const auto *src = static_cast<const std::byte *>(a.data());
    auto *dst = static_cast<std::byte *>(out.mutable_data());
    {
        ::zentra::py::WithoutGil unlocked;
        imputation::lag_matrix(src, static_cast<std::size_t>(n), row_bytes, static_cast<std::size_t>(k), dst);
    }
    return std::move(out);
}

py::object lag_series(py::handle self, py::handle lags) {
    const auto [n, c] = recorded_shape(self);
    f64_array L = lag_input(lags);
    const auto rows = static_cast<std::size_t>(L.shape(0)), width = static_cast<std::size_t>(L.shape(1));
    // The window length comes from the matrix, not from the imputer's order: a width of 6 over 2
    // columns gives k = 3, and a table of 5 rows then needs at least 3 matrix rows.
    const std::size_t k = width / c;
    // k > n must be tested before n - k + 1, which is unsigned. With n = 2 and k = 3 the sum is 0,
    // so any row count would satisfy the last test.
    if (k == 0 || k > n || rows < n - k + 1)
        raise(PyExc_IndexError, "a lag matrix of " + std::to_string(rows) + " x " + std::to_string(width) +
                                    " does not hold the copies of a table of " + std::to_string(n) + " rows and " +
                                    std::to_string(c) + " columns");
    f64_array out = new_f64({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(c)});
    const double *src = L.data();
    double *dst = out.mutable_data();
    {
        ::zentra::py::WithoutGil unlocked;
        imputation::antidiagonal_mean(src, width, n, c, k, dst);
    }
    return std::move(out);
}

py::object lag_series_skipping_nan(py::handle self, py::handle lags) {
    // Only the column count is taken from the record; the number of rows follows from the matrix.
    const std::size_t c = recorded_shape(self).second;
    f64_array L = lag_input(lags);
    const auto R = static_cast<std::size_t>(L.shape(0)), W = static_cast<std::size_t>(L.shape(1));
    // An empty matrix has to be refused first, since R - 1 would wrap round for R = 0.
    if (R == 0 || W == 0) raise(PyExc_ValueError, "the lag matrix is empty");
    // Each matrix row starts c values after the one before, so the last ends at (R - 1) * c + W. R
    // = 3, c = 2 and W = 6 place 10 values, giving 5 table rows; W = 7 would place 11 and raise.
    const std::size_t total = (R - 1) * c + W;
    if (total % c != 0)
        raise(PyExc_ValueError, "cannot cut " + std::to_string(total) + " placed values into rows of " +
                                    std::to_string(c) + " columns");
    f64_array out = new_f64({static_cast<py::ssize_t>(total / c), static_cast<py::ssize_t>(c)});
    const double *src = L.data();
    double *dst = out.mutable_data();
    {
        ::zentra::py::WithoutGil unlocked;
        imputation::nan_skipping_mean(src, R, W, W, c, dst);
    }
    return std::move(out);
}

}  // namespace zentra::py
