// Strided tables and the compact blocks that the window kernels read.
//
// A `Table` is a view of a two-dimensional buffer of fixed-size elements (a numpy
// array of any layout).  Before windows are cut, the columns a transformer uses are
// brought into one of two compact forms, each built once per call (or taken as a view
// of the table when it already has that form):
//   - `RowBlock`: rows of the selected columns, each row contiguous (time-major layout);
//   - `Columns<T>`: one contiguous run per selected column (column-major layout),
//     holding raw bytes (T = std::byte) or values converted to double / int64.
// Windows then become straight copies or short loops over contiguous memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zentra::window {

using Index = std::ptrdiff_t;

// Element types the numeric kernels understand.
enum class Kind : std::uint8_t { f64, f32, i64, i32, i16, i8, u64, u32, u16, u8, boolean };

bool is_integer(Kind k);
std::size_t size_of(Kind k);

struct Table {
    const std::byte *data = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index row_stride = 0;  // bytes between consecutive rows (may be negative)
    Index col_stride = 0;  // bytes between consecutive columns (may be negative)
    std::size_t itemsize = 0;

    const std::byte *at(Index r, Index c) const { return data + r * row_stride + c * col_stride; }
};

// Uninitialised storage owned by a block.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t bytes);
    std::byte *data() const { return data_.get(); }

private:
    std::unique_ptr<std::byte[]> data_;
};

// Rows `first` .. `first + rows - 1` of the selected columns: row r starts at
// data + r * pitch and holds `width` contiguous elements.
struct RowBlock {
    const std::byte *data = nullptr;
    Index rows = 0;
    Index width = 0;
    Index pitch = 0;
    std::size_t itemsize = 0;
    Buffer storage;

    bool dense() const { return pitch == width * static_cast<Index>(itemsize); }
    const std::byte *row(Index r) const { return data + r * pitch; }
};

// Rows [first, first + rows) of `cols` (positions already validated) as a RowBlock;
// a view of the table when the columns are consecutive and contiguous, else a copy.
RowBlock row_block(const Table &t, std::span<const Index> cols, Index first, Index rows, unsigned threads = 1);

// One contiguous run of `length` elements per selected column.
template <class T>
struct Columns {
    std::vector<const T *> columns;
    Index length = 0;
    std::size_t itemsize = sizeof(T);  // element size of the raw-byte form
    Buffer storage;

    Index count() const { return static_cast<Index>(columns.size()); }
};

// Raw bytes (element type kept); a view when every column is contiguous.
Columns<std::byte> byte_columns(const Table &t, std::span<const Index> cols, Index first, Index rows,
                                unsigned threads = 1);
// Values converted to double (a view for contiguous float64 columns).
Columns<double> double_columns(const Table &t, Kind kind, std::span<const Index> cols, Index first, Index rows,
                               unsigned threads = 1);
// Values converted to int64, for integer kinds (a view for contiguous int64 columns).
Columns<std::int64_t> int_columns(const Table &t, Kind kind, std::span<const Index> cols, Index first, Index rows,
                                  unsigned threads = 1);

// Destination rows: row r starts at data + r * pitch.
struct Dest {
    std::byte *data = nullptr;
    Index pitch = 0;
    std::byte *row(Index r) const { return data + r * pitch; }
};

}  // namespace zentra::window
