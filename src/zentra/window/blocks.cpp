/*
 * Brings selected table columns into contiguous memory, as rows or as one run per column, before
 * windows are cut from them. Each builder first handles an empty selection, then tries to return
 * pointers into the table, and copies or converts only when the layout does not allow that. A view
 * leaves `storage` empty and is valid only as long as the table's memory; a copy owns its bytes.
 * Column positions and the row range are not checked here.
 */
#include "zentra/window/blocks.hpp"

#include <cstring>
#include <stdexcept>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/window/kinds.hpp"

namespace zentra::window {

// Booleans count as integers, so int_columns accepts them.
bool is_integer(Kind k) { return k != Kind::f64 && k != Kind::f32; }

std::size_t size_of(Kind k) {
    return visit_kind(k, [](auto tag) { return sizeof(typename decltype(tag)::type); });
}

// At least one byte is allocated so that data() points to real storage even for a size of 0. The
// bytes are not initialised.
Buffer::Buffer(std::size_t bytes) : data_(new std::byte[bytes == 0 ? 1 : bytes]) {}

namespace {

// Empty and single-column selections count as consecutive; row_block handles the empty one before
// asking.
bool consecutive(std::span<const Index> cols) {
    for (std::size_t j = 1; j < cols.size(); ++j)
        if (cols[j] != cols[j - 1] + 1) return false;
    return true;
}

bool aligned(const void *p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

}  // namespace

RowBlock row_block(const Table &t, std::span<const Index> cols, Index first, Index rows, unsigned threads) {
    RowBlock b;
    b.rows = rows;
    b.width = static_cast<Index>(cols.size());
    b.itemsize = t.itemsize;
    const Index isz = static_cast<Index>(t.itemsize);
    if (rows <= 0 || cols.empty()) {
        b.pitch = b.width * isz;
        b.storage = Buffer(1);
        b.data = b.storage.data();
        return b;
    }
    // Column stride does not matter for a single column. For several, neighbouring elements must
    // touch, so a reversed or column-major table is normally copied. The view keeps the table's
    // row stride as pitch: columns 2 to 4 of a ten-column float64 table with packed rows give
    // width 3 and pitch 80, and dense() is false.
    if (consecutive(cols) && (cols.size() == 1 || t.col_stride == isz) && t.row_stride > 0) {
        b.data = t.at(first, cols[0]);
        b.pitch = t.row_stride;
        return b;
    }
    b.pitch = b.width * isz;
    b.storage = Buffer(static_cast<std::size_t>(rows * b.pitch));
    // Points into the heap allocation, so it stays valid when the block is moved.
    b.data = b.storage.data();
    std::byte *out = b.storage.data();
    parallel::parallel_for(static_cast<std::size_t>(rows), threads, [&](std::size_t r0, std::size_t r1) {
        for (Index r = static_cast<Index>(r0); r < static_cast<Index>(r1); ++r) {
            std::byte *dst = out + r * b.pitch;
            for (std::size_t j = 0; j < cols.size(); ++j)
                std::memcpy(dst + static_cast<Index>(j) * isz, t.at(first + r, cols[j]), t.itemsize);
        }
    });
    return b;
}

Columns<std::byte> byte_columns(const Table &t, std::span<const Index> cols, Index first, Index rows,
                                unsigned threads) {
    Columns<std::byte> c;
    // A negative row count becomes 0 here, whereas row_block stores the count as given.
    c.length = rows < 0 ? 0 : rows;
    // The default would be sizeof(std::byte), which is 1; the real element size has to come from
    // the table.
    c.itemsize = t.itemsize;
    const Index isz = static_cast<Index>(t.itemsize);
    c.columns.resize(cols.size());
    if (c.length == 0 || cols.empty()) {
        c.storage = Buffer(1);
        // All columns share one placeholder byte, so the pointers are not null but must not be
        // read with length 0.
        for (auto &p : c.columns) p = c.storage.data();
        return c;
    }
    // A column is contiguous when consecutive rows are one element apart. With a single row the
    // stride is never used.
    if (t.row_stride == isz || c.length == 1) {
        for (std::size_t j = 0; j < cols.size(); ++j) c.columns[j] = t.at(first, cols[j]);
        return c;
    }
    c.storage = Buffer(static_cast<std::size_t>(c.length * isz) * cols.size());
    // Column j starts j * length elements in: with 100 rows of 8-byte elements, column 2 begins at
    // byte 1600.
    for (std::size_t j = 0; j < cols.size(); ++j) c.columns[j] = c.storage.data() + static_cast<Index>(j) * c.length * isz;
    std::byte *base = c.storage.data();
    // Row-wise walk so that each source row is read once for all selected columns.
    parallel::parallel_for(static_cast<std::size_t>(c.length), threads, [&](std::size_t r0, std::size_t r1) {
        for (Index r = static_cast<Index>(r0); r < static_cast<Index>(r1); ++r)
            for (std::size_t j = 0; j < cols.size(); ++j)
                std::memcpy(base + (static_cast<Index>(j) * c.length + r) * isz, t.at(first + r, cols[j]),
                            t.itemsize);
    });
    return c;
}

namespace {

template <class Out>
Columns<Out> converted_columns(const Table &t, Kind kind, std::span<const Index> cols, Index first, Index rows,
                               unsigned threads) {
    Columns<Out> c;
    c.length = rows < 0 ? 0 : rows;
    c.columns.resize(cols.size());
    const bool same = kind == kind_of<Out>();
    if (c.length == 0 || cols.empty()) {
        c.storage = Buffer(sizeof(Out));
        for (auto &p : c.columns) p = reinterpret_cast<const Out *>(c.storage.data());
        return c;
    }
    if (same && (t.row_stride == static_cast<Index>(sizeof(Out)) || c.length == 1)) {
        bool ok = true;
        // A table may start at any byte address, and reading through a misaligned Out pointer is
        // undefined. Checking the first row is enough, because later rows follow at steps of
        // sizeof(Out). One misaligned column sends the whole selection to the copy.
        for (Index col : cols) ok = ok && aligned(t.at(first, col), alignof(Out));
        if (ok) {
            for (std::size_t j = 0; j < cols.size(); ++j) c.columns[j] = reinterpret_cast<const Out *>(t.at(first, cols[j]));
            return c;
        }
    }
    c.storage = Buffer(static_cast<std::size_t>(c.length) * sizeof(Out) * cols.size());
    Out *base = reinterpret_cast<Out *>(c.storage.data());
    for (std::size_t j = 0; j < cols.size(); ++j) c.columns[j] = base + static_cast<Index>(j) * c.length;
    // The element type is resolved once, outside the loops, so each kind gets its own typed loop.
    // Conversion follows static_cast: 64-bit integers beyond 2^53 may be rounded in a double.
    visit_kind(kind, [&](auto tag) {
        using In = typename decltype(tag)::type;
        parallel::parallel_for(static_cast<std::size_t>(c.length), threads, [&](std::size_t r0, std::size_t r1) {
            for (Index r = static_cast<Index>(r0); r < static_cast<Index>(r1); ++r)
                for (std::size_t j = 0; j < cols.size(); ++j)
                    base[static_cast<Index>(j) * c.length + r] = static_cast<Out>(load<In>(t.at(first + r, cols[j])));
        });
    });
    return c;
}

}  // namespace

Columns<double> double_columns(const Table &t, Kind kind, std::span<const Index> cols, Index first, Index rows,
                               unsigned threads) {
    return converted_columns<double>(t, kind, cols, first, rows, threads);
}

Columns<std::int64_t> int_columns(const Table &t, Kind kind, std::span<const Index> cols, Index first, Index rows,
                                  unsigned threads) {
    // Rejected before any work, even for an empty selection: casting floating values would drop
    // fractions and is undefined for NaN.
    if (!is_integer(kind)) throw std::invalid_argument("int_columns needs an integer element type");
    return converted_columns<std::int64_t>(t, kind, cols, first, rows, threads);
}

}  // namespace zentra::window
