/*
 * Describes numpy arrays to the window kernels as raw pointers with shapes and byte strides, maps
 * dtypes to the kernels' element kinds, and allocates result arrays. Neither description owns
 * memory: table_view points into its argument, while Output carries the array next to the pointer
 * into it, so the two must stay together.
 */
#include "zentra/py/tables.hpp"

#include <bit>

#include "zentra/py/errors.hpp"

namespace zentra::py {

window::Table table_view(const py::array &a) {
    if (a.ndim() != 2) raise(PyExc_ValueError, "table_view needs a two-dimensional array");
    window::Table t;
    t.data = static_cast<const std::byte *>(a.data());
    t.rows = a.shape(0);
    t.cols = a.shape(1);
    t.row_stride = a.strides(0);
    t.col_stride = a.strides(1);
    t.itemsize = static_cast<std::size_t>(a.itemsize());
    return t;
}

std::optional<window::Kind> numeric_kind(const py::array &a) {
    using window::Kind;
    const py::dtype dt = a.dtype();
    const char k = dt.kind();
    const auto size = a.itemsize();
    const char order = dt.byteorder();  // '=' native, '|' not applicable, '<' / '>' explicit
    const char foreign = std::endian::native == std::endian::big ? '<' : '>';
    // On a little-endian machine '>' is foreign, so a '>f8' array has no kind although its size
    // would match f64.
    if (order == foreign) return std::nullopt;  // the kernels read native values only
    if (k == 'f') {
        if (size == 8) return Kind::f64;
        if (size == 4) return Kind::f32;
        return std::nullopt;
    }
    if (k == 'i') {
        switch (size) {
            case 8: return Kind::i64;
            case 4: return Kind::i32;
            case 2: return Kind::i16;
            case 1: return Kind::i8;
        }
    }
    if (k == 'u') {
        switch (size) {
            case 8: return Kind::u64;
            case 4: return Kind::u32;
            case 2: return Kind::u16;
            case 1: return Kind::u8;
        }
    }
    if (k == 'b' && size == 1) return Kind::boolean;
    return std::nullopt;
}

Output new_output(const py::dtype &dtype, std::vector<py::ssize_t> shape) {
    Output o;
    o.array = py::array(dtype, shape);
    // Elements in one step of the first axis: float64 of shape {10, 3, 4} gives width 12 and a
    // pitch of 96 bytes; a one-dimensional shape keeps width 1.
    py::ssize_t width = 1;
    for (size_t i = 1; i < shape.size(); ++i) width *= shape[i];
    o.dest.data = static_cast<std::byte *>(o.array.mutable_data());
    o.dest.pitch = width * o.array.itemsize();
    return o;
}

}  // namespace zentra::py
