/*
 * Turns array-likes into a SmallTable and expands it into lag or lead layouts. The kernels work
 * purely in float64; the element type recorded by small_table is applied only at the end, by
 * in_type.
 */
#include "zentra/domain/small_windows.hpp"
#include "zentra/py/gil.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/smalldata/kernels.hpp"

namespace zentra::py {

namespace sd = zentra::smalldata;

SmallTable small_table(py::handle X) {
    py::object np = lib::numpy();
    py::array a = np.attr("asarray")(X);
    // A scalar becomes 1 x 1 and a length-n array n x 1.
    if (a.ndim() == 0 || a.ndim() == 1) a = a.attr("reshape")(-1, 1);
    if (a.ndim() != 2) raise(PyExc_ValueError, "Must pass 2-d input. shape=" + py::str(a.attr("shape")).cast<std::string>());
    SmallTable t;
    t.source = a;
    t.values = as_f64(a);
    t.rows = a.shape(0);
    t.cols = a.shape(1);
    const bool floating = np.attr("issubdtype")(a.dtype(), np.attr("floating")).cast<bool>();
    // A float32 input gives float32 layouts; integers and booleans give float64, since they cannot
    // hold NaN.
    t.result = floating ? a.dtype() : py::dtype::of<double>();
    return t;
}

f64_array f64_matrix(py::ssize_t rows, py::ssize_t cols) { return new_f64({rows, cols}); }

f64_array f64_2d(py::handle a) {
    f64_array v = as_f64(a);
    if (v.ndim() == 1) return f64_array(v.attr("reshape")(-1, 1));
    if (v.ndim() != 2) raise(PyExc_ValueError, "expected a one- or two-dimensional array");
    return v;
}

namespace {
// Returns `out` itself when the type is already float64, and a converted copy otherwise.
py::array in_type(f64_array out, const py::dtype &dtype) {
    if (dtype.is(py::dtype::of<double>())) return out;
    if (dtype.equal(py::dtype::of<double>())) return out;
    return out.attr("astype")(dtype);
}
}  // namespace

py::array lag_layout(const SmallTable &t, std::int64_t L) {
    // numpy's array copies by default, so writing to the result leaves t.source unchanged.
    if (L <= 1) return lib::numpy().attr("array")(t.source);
    // For example, a 5 x 2 table with L = 3 gives 5 x 6.
    f64_array out = f64_matrix(t.rows, t.cols * L);
    {
        ::zentra::py::WithoutGil nogil;
        // The GIL is released here, so the kernel gets only raw pointers and counts.
        sd::lag_blocks(t.values.data(), t.rows, t.cols, L, out.mutable_data());
    }
    return in_type(out, t.result);
}

py::array lead_layout(const SmallTable &t, std::int64_t H) {
    // With no steps there is nothing to lay out, unlike the lag case, which falls back to the
    // table.
    if (H <= 0) raise(PyExc_ValueError, "No objects to concatenate");
    f64_array out = f64_matrix(t.rows, t.cols * H);
    {
        ::zentra::py::WithoutGil nogil;
        sd::lead_blocks(t.values.data(), t.rows, t.cols, H, out.mutable_data());
    }
    return in_type(out, t.result);
}

py::list int_list(const std::vector<std::int64_t> &v) {
    py::list l;
    for (auto x : v) l.append(x);
    return l;
}

}  // namespace zentra::py
