// The six fold splitters.  Each `split` returns a new lazy iterator: nothing is read,
// checked, seeded or drawn before the first fold is asked for, and an error ends the pass.
// Cells are found, filtered, expanded and written in C++ on the array buffers; the draws
// stay with the generators the folds are defined by (`random.sample` over the positions
// of the eligible cells, numpy's global generator, a per-fold `default_rng`).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pipe_tools.hpp"
#include "zentra/imputation/fold_cells.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/compare.hpp"
#include "zentra/py/iterator.hpp"

namespace pipe_tools {

namespace im = zentra::imputation;

namespace {

// Hides cells of a numpy matrix fold by fold and hands out the result beside the truth. Each split
// function gives iterate two closures that share a Pass: one checks, seeds and counts the folds at
// the first request, the other makes a fold. The single-cell and gap splitters find known cells,
// filter them, draw positions, turn these into cells and end in fold_of; the rank-band splitters
// build a mask and write it themselves. Some parameters are copied into the Pass at the start and
// others read from the splitter for each fold, so changing an attribute in mid-pass affects only
// the latter.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object builtins() { return zp::lib::builtins(); }

// Equality rather than truth: False, 0 and 0.0 match, while None does not. A first_nullable of
// None therefore leaves the first row open to hiding.
bool equals_false(py::handle v) { return zp::py_eq(v, Py_False); }
bool less_than(py::handle a, long b) { return zp::py_lt(a, py::int_(b)); }
// The number of folds, as `range` takes it (TypeError for a non-integer).
std::int64_t fold_count(py::handle n) {
    // Goes through __index__, so numpy integers are accepted and 10.0 is refused. A negative count
    // gives no folds, as range(-3) is empty.
    PyObject *i = PyNumber_Index(n.ptr());
    if (!i) throw py::error_already_set();
    py::object idx = py::reinterpret_steal<py::object>(i);
    const long long v = PyLong_AsLongLong(idx.ptr());
    // -1 is both a valid result and the error signal of PyLong_AsLongLong; the pending exception
    // tells them apart. Integers beyond 64 bits end up here as OverflowError.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v < 0 ? 0 : v;
}
std::int64_t as_int64(py::handle v) {
    // The same conversion as in fold_count, except that negative values are kept.
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    py::object idx = py::reinterpret_steal<py::object>(i);
    const long long out = PyLong_AsLongLong(idx.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}
// Decides whether impute_size is a count or a share. Python's bool is registered as Integral too,
// so True counts as 1.
bool is_integral(py::handle v) { return py::isinstance(v, G("numbers").attr("Integral")); }

void seed_random(py::handle random_state) { G("random").attr("seed")(random_state); }

std::string class_of(py::handle self) { return zp::class_name_of(self); }

// Folds are cut from numpy arrays only: hidden cells are written by position, and a data
// frame would take a (row, column) pair as a new column label.
void require_array(py::handle self, py::handle X) {
    // Runs before anything reads the raw buffer, since the later reinterpret_borrow calls do not
    // check the type themselves.
    if (!py::isinstance<py::array>(X))
        zp::raise(PyExc_TypeError, class_of(self) + ".split expects a numpy array, got " +
                                       py::str(py::type::of(X).attr("__name__")).cast<std::string>() +
                                       " (convert a data frame with to_numpy())");
}
// A two-dimensional array (as the splitters without a check of their own fail on another).
void require_matrix(py::handle self, py::handle X) {
    require_array(self, X);
    const int nd = py::reinterpret_borrow<py::array>(X).ndim();
    if (nd < 2) zp::raise(PyExc_IndexError, "tuple index out of range");
    if (nd > 2)
        zp::raise(PyExc_ValueError,
                  class_of(self) + ".split expects a two-dimensional array, got " + std::to_string(nd) + " dimensions");
}

template <class T>
im::Grid<T> grid_of(const py::array &a) {
    // The caller must have made sure of two dimensions and of double elements. Numpy's strides are
    // in bytes and are turned into elements here: a C-ordered 3 by 4 array has strides 32 and 8,
    // giving 4 and 1. The grid holds a bare pointer, so the array has to outlive it.
    im::Grid<T> g;
    g.data = static_cast<T *>(const_cast<void *>(a.data()));
    g.rows = a.shape(0);
    g.cols = a.shape(1);
    g.row_stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    g.col_stride = a.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    return g;
}
bool strided_doubles(const py::array &a) {
    // The element type must be the native double, both strides must be whole multiples of its size
    // and the data must be aligned; otherwise the pointer arithmetic of grid_of would not reach
    // the elements. Transposed arrays and slices of double arrays still pass.
    return a.dtype().is(py::dtype::of<double>()) && a.strides(0) % 8 == 0 && a.strides(1) % 8 == 0 &&
           reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}
// A marker compared in double precision as numpy compares it with a float64 array.
bool plain_number(py::handle v) { return PyFloat_CheckExact(v.ptr()) || PyLong_Check(v.ptr()); }

// Known cells of `data` (not NaN, unequal to `missing` elementwise), one flag per cell in
// row-major order.
std::vector<std::uint8_t> known_cells(const py::array &data, py::handle missing) {
    // The direct path needs both a double buffer and a plain Python number as marker. For anything
    // else, such as an integer table or a marker that is itself an array, numpy's comparison rules
    // decide.
    if (strided_doubles(data) && plain_number(missing)) {
        const double mv = PyFloat_AsDouble(missing.ptr());
        // PyFloat_AsDouble reports failure as -1.0 with an exception set, for example for an
        // integer too large for a double. A genuine marker of -1 sets none and stays on this path.
        if (!(mv == -1.0 && PyErr_Occurred())) {
            const auto g = grid_of<const double>(data);
            ::zentra::py::WithoutGil release;
            return im::known_cells(g, mv);
        }
        // The pending exception has to be cleared before any further Python call; the numpy path
        // then handles the marker.
        zp::drop_error();
    }
    // numpy's own elementwise tests for any other element type or marker
    py::object n = zp::np();
    py::object unequal = zp::py_compare_object(data, missing, Py_NE);
    py::object known = n.attr("logical_and")(n.attr("logical_not")(n.attr("isnan")(data)), unequal);
    // The comparison may give a shape smaller than the table, for instance a single truth value.
    // Broadcasting restores one flag per cell, which the filters index by position.
    known = n.attr("broadcast_to")(known, data.attr("shape"));
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> flags(known);
    return std::vector<std::uint8_t>(flags.data(), flags.data() + flags.size());
}

// Flags of the ignored columns: `columns_to_ignore` truthy and the column (a numpy
// integer, as numpy's where gives it) in it.
std::vector<std::uint8_t> ignored_columns(py::handle columns_to_ignore, std::int64_t cols) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(cols), 0);
    // None and an empty list mean that no column is ignored. For three columns and
    // columns_to_ignore [0, 2] the flags are 1, 0, 1.
    if (!zp::py_truth(columns_to_ignore)) return out;
    py::object intp = zp::np().attr("intp");
    for (std::int64_t c = 0; c < cols; ++c) out[static_cast<std::size_t>(c)] = zp::contains(columns_to_ignore, intp(c));
    return out;
}

std::vector<std::uint8_t> excluded_rows(std::int64_t rows, const std::vector<std::int64_t> &removed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rows), 0);
    // Positions outside the table are skipped, not counted from the end. The fixed-gap splitter
    // can pass such values: with 3 rows and a gap length of 5, its row numbers run down to -2.
    for (std::int64_t r : removed)
        if (r >= 0 && r < rows) out[static_cast<std::size_t>(r)] = 1;
    return out;
}

std::vector<std::int64_t> int_list(py::handle list) {
    std::vector<std::int64_t> out;
    // The borrow does not convert, so the argument has to be a real list, as the result of
    // random.sample is.
    py::list l = py::reinterpret_borrow<py::list>(list);
    out.reserve(l.size());
    for (py::handle v : l) out.push_back(as_int64(v));
    return out;
}

// `sample(range(m), k)`: the positions that sampling an m-long list draws.
std::vector<std::int64_t> draw_positions(std::size_t m, py::handle k) {
    // The draw is without replacement, so the positions are distinct, and asking for more than m
    // raises ValueError. The results index the list of eligible cells, not the table: of 50
    // eligible cells with k 5, five different numbers from 0 to 49 come back.
    py::object picks = G("sample")(builtins().attr("range")(m), k);
    return int_list(picks);
}

// The hidden positions as numpy's where pairs them: a list of (numpy int, numpy int).
py::list position_list(const std::vector<im::Cell> &cells) {
    // Building two arrays first makes the zipped pairs hold numpy integers; a list built directly
    // from the C++ values would hold Python ones.
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(cells.size()));
    py::array_t<std::int64_t> cols(static_cast<py::ssize_t>(cells.size()));
    auto r = rows.mutable_unchecked<1>();
    auto c = cols.mutable_unchecked<1>();
    for (std::size_t k = 0; k < cells.size(); ++k) {
        r(static_cast<py::ssize_t>(k)) = cells[k].row;
        c(static_cast<py::ssize_t>(k)) = cells[k].col;
    }
    return py::list(builtins().attr("zip")(rows, cols));
}

// The masked table: a float copy of `data` with `missing` written into `cells`.
py::object masked_table(py::handle data, const std::vector<im::Cell> &cells, py::handle missing) {
    // astype copies by default, so data keeps the hidden values and can be handed out as the
    // truth.
    py::array out = data.attr("astype")(builtins().attr("float"));
    // Returns before the marker is converted, so a marker that is not a number raises only when
    // there is a cell to write.
    if (cells.empty()) return out;
    const double mv = py::float_(py::reinterpret_borrow<py::object>(missing)).cast<double>();
    if (!strided_doubles(out)) {  // not expected from astype; numpy writes then
        for (const auto &c : cells) out[py::make_tuple(c.row, c.col)] = missing;
        return out;
    }
    // The grid and the marker are made ready while the interpreter lock is still held, because the
    // block below must not touch Python objects.
    const auto g = grid_of<double>(out);
    {
        ::zentra::py::WithoutGil release;
        im::write_cells(g, cells, mv);
    }
    return out;
}

// ---- parameters ---------------------------------------------------------------------------------

constexpr const char *kNSplitsDoc = "Number of folds of one pass of `split` (what `get_n_splits` returns).";
constexpr const char *kSeedDoc = "Seed of the host's `random` generator, applied when a pass starts; None: fresh entropy.";
constexpr const char *kMissingDoc = "Marker written into the hidden cells; cells equal to it (or NaN) count as missing.";
constexpr const char *kIndexDoc = "When true, a fold is the hidden positions given twice instead of two tables.";

// The parameters every splitter has.  All are kept as given: the folds test the flags by
// truth or by equality with False, count with `range` and hand the rest to the host's
// arithmetic and generators.  `declare` gives the four leading ones of the cell splitters;
// each splitter places `return_index` and `columns_to_ignore` itself.
struct CellParams {
    py::object n_splits, random_state, impute_size, missing_value, return_index, columns_to_ignore;
    template <class D>
    static void declare(D &d) {
        // The constructor keyword is n_iteration while the attribute is n_splits; code that reads
        // or changes the value on an instance needs the second name, and so do the store_order
        // lists.
        d.param("n_iteration", &CellParams::n_splits, 10, kNSplitsDoc).stored_as("n_splits");
        d.param("random_state", &CellParams::random_state, nullptr, kSeedDoc);
        d.param("impute_size", &CellParams::impute_size, 0.1,
                "Cells to hide per fold: an integer is a count, another number a share.");
        d.param("missing_value", &CellParams::missing_value, kNaN, kMissingDoc);
    }
};

struct ImputationParams : CellParams {
    py::object first_nullable, last_nullable, enable_debug;
    template <class D>
    static void declare(D &d) {
        CellParams::declare(d);
        d.param("first_nullable", &ImputationParams::first_nullable, false,
                "Whether cells of the first row may be hidden (False and 0 spare it).");
        d.param("last_nullable", &ImputationParams::last_nullable, false,
                "Whether cells of the last row may be hidden (False and 0 spare it).");
        d.param("enable_debug", &ImputationParams::enable_debug, false, "Print intermediate values to standard output.");
        d.param("return_index", &CellParams::return_index, false, kIndexDoc);
        d.param("columns_to_ignore", &CellParams::columns_to_ignore, nullptr,
                "Column positions whose cells are never hidden.");
        d.store_order({"impute_size", "missing_value", "random_state", "n_splits", "first_nullable", "last_nullable",
                       "enable_debug", "return_index", "columns_to_ignore"});
    }
};

struct McarParams : CellParams {
    template <class D>
    static void declare(D &d) {
        CellParams::declare(d);
        d.param("return_index", &CellParams::return_index, false, kIndexDoc);
        d.param("columns_to_ignore", &CellParams::columns_to_ignore, nullptr,
                "Column positions whose cells are never hidden.");
        d.store_order({"impute_size", "missing_value", "random_state", "n_splits", "return_index", "columns_to_ignore"});
    }
};

struct BandParams : CellParams {
    template <class D>
    static void declare(D &d) {
        // Spelled out instead of calling CellParams::declare, because several descriptions differ
        // for the rank-band splitters. The keywords, order and defaults match those of the shared
        // version and have to be kept in step by hand.
        d.param("n_iteration", &CellParams::n_splits, 10, kNSplitsDoc).stored_as("n_splits");
        d.param("random_state", &CellParams::random_state, nullptr,
                "Seed of the host's `random` and of numpy's global generator, applied when "
                "a pass starts; None: fresh entropy.");
        d.param("impute_size", &CellParams::impute_size, 0.1,
                "Stored with the shared parameters; the share hidden is a tenth of the rows.");
        d.param("missing_value", &CellParams::missing_value, kNaN, "Marker written into the hidden cells.");
        d.param("return_index", &CellParams::return_index, false, "When true, a fold is its missing mask given twice.");
        d.param("columns_to_ignore", &CellParams::columns_to_ignore, nullptr,
                "Stored with the shared parameters; every column is masked.");
        d.store_order({"impute_size", "missing_value", "random_state", "n_splits", "return_index", "columns_to_ignore"});
    }
};

// The two gap splitters; `enable_debug` is a constructor argument only (not stored).
struct FixedGapParams : CellParams {
    py::object n_consecutive, first_nullable, last_nullable;
    template <class D>
    static void declare(D &d) {
        CellParams::declare(d);
        d.param("n_consecutive", &FixedGapParams::n_consecutive, 2, "Length of every gap (at least 2).");
        d.param("first_nullable", &FixedGapParams::first_nullable, false, "Whether a gap may start in the first row.");
        d.param("last_nullable", &FixedGapParams::last_nullable, false, "Whether gaps may reach the last row.");
        // Since no attribute exists, the constructor hooks in define_splitters take this flag from
        // the arguments and not from the instance.
        d.param("enable_debug", false, "Print the stored values at construction.").not_stored();
        d.param("return_index", &CellParams::return_index, false, kIndexDoc);
        d.param("columns_to_ignore", &CellParams::columns_to_ignore, nullptr, "Column positions in which no gap starts.");
        d.store_order({"impute_size", "missing_value", "random_state", "n_splits", "n_consecutive", "first_nullable",
                       "last_nullable", "return_index", "columns_to_ignore"});
    }
};

struct VariableGapParams : CellParams {
    py::object consecutive_dist, first_nullable, last_nullable;
    template <class D>
    static void declare(D &d) {
        CellParams::declare(d);
        // The None default is replaced by the constructor hook in define_splitters, so the
        // splitting code can index the table without a check, unless the attribute is set back to
        // None.
        d.param("consecutive_dist", &VariableGapParams::consecutive_dist, nullptr,
                "Gap-length table (columns 'length' and 'percentage'); None: a new "
                "_missing_pattern_zipf_trunc(1.5, 3) table per construction.");
        d.param("first_nullable", &VariableGapParams::first_nullable, false, "Whether a gap may start in the first row.");
        d.param("last_nullable", &VariableGapParams::last_nullable, false, "Whether gaps may reach the last row.");
        d.param("enable_debug", false, "Print the stored values at construction.").not_stored();
        d.param("return_index", &CellParams::return_index, false, kIndexDoc);
        d.param("columns_to_ignore", &CellParams::columns_to_ignore, nullptr,
                "Column positions in which no gap starts; naming column 0, the only column, hides nothing.");
        d.store_order({"impute_size", "missing_value", "random_state", "n_splits", "first_nullable", "last_nullable",
                       "return_index", "columns_to_ignore", "consecutive_dist"});
    }
};

// One fold: the hidden positions twice when `return_index` (as read for this fold) is truthy,
// else (masked table, truth table).
py::object fold_of(py::handle return_index, py::handle data, const std::vector<im::Cell> &cells, py::handle missing) {
    if (zp::py_truth(return_index)) {
        // Both elements are the same list object, so a change made through one shows in the other.
        py::list positions = position_list(cells);
        return py::make_tuple(positions, positions);
    }
    // The truth is the fold's own copy of the input, not the caller's array.
    return py::make_tuple(masked_table(data, cells, missing), data);
}

void print(py::handle v) { builtins().attr("print")(v); }
void print(const char *label, py::handle v) { builtins().attr("print")(label, v); }

// The state of one pass, shared by the closure of its iterator.
struct Pass {
    // The object fields are filled by the splitters that freeze parameters when a pass starts. The
    // completely-at-random single-cell splitter and the rank-band splitters leave them null and
    // use just the fold counters, so their fold closures must not read them.
    bool started = false;
    std::int64_t fold = 0, folds = 0;
    py::object impute_size, missing, random_state, first_nullable, last_nullable, n_consecutive, dist;
};

// Returning a null object ends the iteration. With folds set to 2, the first call runs start and
// makes a fold, the second makes another, and the third returns null.
py::object iterate(const py::module_ &m, std::function<py::object(Pass &)> start,
                   std::function<py::object(Pass &)> fold) {
    auto pass = std::make_shared<Pass>();
    return zp::lazy_iterator(m, "split", [pass, start = std::move(start), fold = std::move(fold)]() -> py::object {
        if (!pass->started) {
            // Set before start runs: if a check there raises, folds is still 0, so a further
            // request ends the iteration and does not repeat the setup.
            pass->started = true;
            start(*pass);
        }
        if (pass->fold >= pass->folds) return py::object();
        // Counted before the fold is made, so a fold that raises is used up and not tried again.
        ++pass->fold;
        return fold(*pass);
    });
}

// ---- ImputationKFold and MCARImputationKFold --------------------------------------------------

py::object count_for_cells(py::handle impute_size, std::size_t eligible) {
    // An integer is taken as it is, any other number as a share rounded up: 0.1 of 95 eligible
    // cells is 9.5 and gives 10. So 1 hides one cell while 1.0 hides all eligible ones. An integer
    // above the number of eligible cells is not capped and makes the draw raise ValueError.
    if (is_integral(impute_size)) return py::reinterpret_borrow<py::object>(impute_size);
    py::object product = py::reinterpret_borrow<py::object>(impute_size) * py::int_(eligible);
    return builtins().attr("int")(G("math").attr("ceil")(product));
}

py::object imputation_split(const py::module_ &m, py::object self, py::object X) {
    auto start = [self, X](Pass &p) -> py::object {
        py::object nd = X.attr("ndim");
        // The shape is tested before the type, so an object with the wrong shape gets the matrix
        // message, while a two-dimensional data frame passes and is then refused by require_array.
        bool ok = nd.equal(py::int_(2));
        if (ok) ok = !less_than(X.attr("shape")[py::int_(1)], 1);
        if (!ok) zp::raise(PyExc_ValueError, "Expects a matrix as an input");
        require_array(self, X);
        const auto params = zp::read<ImputationParams>(self);
        p.impute_size = params.impute_size;
        p.missing = params.missing_value;
        p.random_state = params.random_state;
        p.first_nullable = params.first_nullable;
        p.last_nullable = params.last_nullable;
        // Seeding follows the checks, so a rejected input leaves the shared generator where it
        // was. Folds after the first continue the same stream, which is why they differ from one
        // another.
        seed_random(p.random_state);
        p.folds = fold_count(params.n_splits);
        return py::none();
    };
    return iterate(
        m, start, [self, X](Pass &p) -> py::object {
            // enable_debug, columns_to_ignore and return_index are read again for every fold
            const auto params = zp::read<ImputationParams>(self);
            // A fresh copy per fold: changes a caller makes to one fold's truth reach neither X
            // nor the next fold.
            py::object data = X.attr("copy")();
            py::array arr = py::reinterpret_borrow<py::array>(data);
            const std::int64_t length = arr.shape(0), cols = arr.shape(1);
            std::vector<std::int64_t> removed;
            // Excluding a row removes its cells from the candidates before the share is worked
            // out, so impute_size refers to what is left. With 10 complete rows of 2 columns and
            // both ends spared, 0.1 means 0.1 of 16 cells, rounded up to 2.
            if (equals_false(p.first_nullable)) removed.push_back(0);
            if (equals_false(p.last_nullable)) removed.push_back(length - 1);
            std::vector<std::uint8_t> known = known_cells(arr, p.missing);
            const bool debug = zp::py_truth(params.enable_debug);
            if (debug) {
                py::object n = zp::np();
                // The flags are put back into table shape so that numpy's where can list the known
                // cells as row and column arrays for printing.
                py::array_t<std::uint8_t> flags({static_cast<py::ssize_t>(length), static_cast<py::ssize_t>(cols)});
                std::copy(known.begin(), known.end(), flags.mutable_data());
                py::object xy = n.attr("where")(flags);
                py::list removed_list;
                for (std::int64_t r : removed) removed_list.append(r);
                print("data:\n", data);
                print("removed index list: \n", removed_list);
                print("xy:\n", xy);
                print("xy[0]:\n", xy[py::int_(0)]);
                print("xy[1]:\n", xy[py::int_(1)]);
                print("init_idx:\n", py::list(builtins().attr("zip")(xy[py::int_(0)], xy[py::int_(1)])));
            }
            std::vector<std::uint8_t> ignored = ignored_columns(params.columns_to_ignore, cols);
            std::vector<std::uint8_t> excluded = excluded_rows(length, removed);
            std::vector<std::int64_t> eligible;
            {
                ::zentra::py::WithoutGil release;
                // The filter works on C++ vectors alone, so it can run without the interpreter
                // lock; the draw after this block needs the lock again.
                eligible = im::eligible_cells(known, length, cols, excluded, ignored);
            }
            py::object k = count_for_cells(p.impute_size, eligible.size());
            std::vector<std::int64_t> picks = draw_positions(eligible.size(), k);
            // Each pick is an index into eligible; the number of columns is needed to get from the
            // entry found there back to a row and a column.
            std::vector<im::Cell> cells = im::picked_cells(eligible, picks, cols);
            if (debug) {
                print(position_list(cells));
                print(py::int_(length));
            }
            return fold_of(params.return_index, data, cells, p.missing);
        });
}

py::object mcar_split(const py::module_ &m, py::object self, py::object X) {
    auto start = [self, X](Pass &p) -> py::object {
        require_matrix(self, X);
        const auto params = zp::read<McarParams>(self);
        // The parameters are not kept in the Pass here. Changing impute_size or missing_value
        // during a pass therefore takes effect at the next fold, while the seed and the fold count
        // are settled now.
        seed_random(params.random_state);
        p.folds = fold_count(params.n_splits);
        return py::none();
    };
    return iterate(m, start, [self, X](Pass &) -> py::object {
        // missing_value, columns_to_ignore, impute_size and return_index: read for every fold
        const auto params = zp::read<McarParams>(self);
        py::object data = X.attr("copy")();
        py::array arr = py::reinterpret_borrow<py::array>(data);
        const std::int64_t rows = arr.shape(0), cols = arr.shape(1);
        const py::object &missing = params.missing_value;
        std::vector<std::uint8_t> known = known_cells(arr, missing);
        std::vector<std::uint8_t> ignored = ignored_columns(params.columns_to_ignore, cols);
        // No row is excluded: this splitter has no first_nullable or last_nullable, and the shared
        // filter still expects a flag per row.
        std::vector<std::uint8_t> excluded(static_cast<std::size_t>(rows), 0);
        std::vector<std::int64_t> eligible;
        {
            ::zentra::py::WithoutGil release;
            eligible = im::eligible_cells(known, rows, cols, excluded, ignored);
        }
        py::object k = count_for_cells(params.impute_size, eligible.size());
        std::vector<std::int64_t> picks = draw_positions(eligible.size(), k);
        return fold_of(params.return_index, data, im::picked_cells(eligible, picks, cols), missing);
    });
}

// ---- MARImputationKFold and MNARImputationKFold ------------------------------------------------

py::object missing_mask(py::object X, py::object percent_missing, bool own_column) {
    // Marks one band of ranks per column. With 50 rows and 10 percent, discard is 5; a start rank
    // of 12 marks the rows that hold ranks 12 to 16 of the deciding column. The product is cut
    // down to an integer, so 9 rows at 10 percent give a discard of 0.
    py::object n = zp::np();
    py::object shape = X.attr("shape");
    const std::int64_t r = as_int64(shape[py::int_(0)]);
    const std::int64_t c = as_int64(shape[py::int_(1)]);
    // numpy's zeros gives doubles by default, which the grid below needs in order to write into
    // this array directly.
    py::array mask = n.attr("zeros")(shape);
    py::object hundred = py::int_(100);
    py::object count = builtins().attr("int")((percent_missing / hundred) * py::int_(r));
    const std::int64_t discard = as_int64(count);
    py::object random = zp::lib::numpy_random();
    const auto g = grid_of<double>(mask);
    for (std::int64_t col = 0; col < c; ++col) {
        py::object depends_on = py::int_(col);
        // At random means that another column decides, so the table needs at least two columns;
        // with one, numpy's choice gets an empty list and raises.
        if (!own_column) {
            py::list others;
            for (std::int64_t j = 0; j < c; ++j)
                if (j != col) others.append(j);
            depends_on = random.attr("choice")(others);
        }
        py::object lower = py::int_(0);
        // The upper bound of randint is exclusive and must lie above the lower one. When the band
        // covers all rows there is nothing to draw, and the band starts at rank 0.
        if (discard < r) lower = random.attr("randint")(0, r - discard);
        const std::int64_t low = as_int64(lower);
        // argsort lists row numbers by ascending value, so a slice of it is a band of ranks:
        // values 30, 10, 20 give rows 1, 2, 0, and rank 0 is row 1. NaN sorts last, so missing
        // cells take the highest ranks.
        py::object order = n.attr("argsort")(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), depends_on)]);
        py::object rows = order[builtins().attr("range")(low, low + discard)];
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> picked(rows);
        std::vector<std::int64_t> marked(picked.data(), picked.data() + picked.size());
        for (std::int64_t &v : marked)  // numpy's negative positions count from the end
            if (v < 0) v += r;
        im::mark_rows(g, marked, col);
    }
    return mask;
}

py::object mask_mar(py::object self, py::object X, py::object percent_missing) {
    (void)self;
    return missing_mask(X, percent_missing, false);
}
py::object mask_mnar(py::object self, py::object X, py::object percent_missing) {
    (void)self;
    return missing_mask(X, percent_missing, true);
}

// One object serves twice: define_splitters registers it as a method of the class, and
// rank_band_split calls it on the instance for each fold. The same holds for the variant below.
const zp::Method kMaskMAR{"_generate_missing_mask_MAR", "(self, X, percent_missing=10)", mask_mar,
                          "The missing mask of one fold: for every column in turn, one other column drawn with "
                          "numpy's `choice`, a start rank drawn with `randint`, and the rows whose values in the "
                          "drawn column hold the band of int(percent_missing / 100 * rows) ranks from there "
                          "marked 1.0 (ranks by numpy's argsort)."};
const zp::Method kMaskMNAR{"_generate_missing_mask_MNAR", "(self, X, percent_missing=10)", mask_mnar,
                           "The missing mask of one fold: for every column in turn, a start rank drawn with "
                           "`randint` and the rows whose own values hold the band of "
                           "int(percent_missing / 100 * rows) ranks from there marked 1.0 (ranks by numpy's "
                           "argsort)."};

py::object rank_band_split(const py::module_ &m, py::object self, py::object X, bool own_column) {
    auto start = [self, X](Pass &p) -> py::object {
        require_matrix(self, X);
        const auto params = zp::read<BandParams>(self);
        seed_random(params.random_state);
        // The mask draws come from numpy's global generator, so seeding the host's random alone
        // would not make a pass repeat. The draws are made lazily, so other code that uses that
        // generator between two folds shifts the later ones.
        zp::lib::numpy_random().attr("seed")(params.random_state);
        p.folds = fold_count(params.n_splits);
        return py::none();
    };
    return iterate(m, start, [self, X, own_column](Pass &) -> py::object {
        py::object data = X.attr("copy")();
        // The share is fixed at 10 percent here. The mask is made from the fold's copy, so a mask
        // method that changes its argument cannot alter X.
        py::object mask = own_column ? kMaskMNAR(self, data, py::int_(10)) : kMaskMAR(self, data, py::int_(10));
        // read after the mask, which an override of the mask method may make from them
        const auto params = zp::read<BandParams>(self);
        if (zp::py_truth(params.return_index)) return py::make_tuple(mask, mask);
        const py::object &missing = params.missing_value;
        py::array out = data.attr("astype")(builtins().attr("float"));
        py::array m_arr = py::reinterpret_borrow<py::array>(mask);
        // An empty mask skips both the marker conversion and the writing, as masked_table does for
        // an empty cell list.
        py::object hidden = zp::np().attr("any")(m_arr.attr("__eq__")(1));
        if (zp::py_truth(hidden)) {
            const double mv = py::float_(missing).cast<double>();
            // A mask method may return integers or booleans; the conversion to double gives the
            // grid the element type it needs.
            py::array_t<double, py::array::forcecast> mk(mask);
            const auto g = grid_of<double>(out);
            const auto gm = grid_of<const double>(mk);
            ::zentra::py::WithoutGil release;
            im::write_masked(g, gm, mv);
        }
        return py::make_tuple(out, data);
    });
}

// ---- TsIIDConsecutiveKFold and TsVariableConsecutiveKFold --------------------------------------

// Start candidates of the gap splitters: known cells outside the excluded rows and the
// ignored columns, in row-major order.
std::vector<std::int64_t> start_candidates(const py::array &arr, py::handle missing, const std::vector<std::int64_t> &removed,
                                           py::handle columns_to_ignore) {
    // The flags of rows and columns are prepared with the interpreter lock held, because the
    // column test runs Python's membership check.
    const std::int64_t rows = arr.shape(0), cols = arr.shape(1);
    std::vector<std::uint8_t> known = known_cells(arr, missing);
    std::vector<std::uint8_t> ignored = ignored_columns(columns_to_ignore, cols);
    std::vector<std::uint8_t> excluded = excluded_rows(rows, removed);
    ::zentra::py::WithoutGil release;
    return im::eligible_cells(known, rows, cols, excluded, ignored);
}

py::object gap_count(py::handle impute_size, std::size_t candidates, py::handle per_gap) {
    py::object math = G("math");
    py::object b = builtins();
    py::object gap = py::reinterpret_borrow<py::object>(per_gap);
    if (is_integral(impute_size))
        return math.attr("ceil")(b.attr("float")(impute_size) / gap);
    py::object product = py::int_(candidates) * py::reinterpret_borrow<py::object>(impute_size);
    return b.attr("int")(math.attr("ceil")(product / gap));
}

py::object fixed_gap_split(const py::module_ &m, py::object self, py::object X) {
    auto start = [self, X](Pass &p) -> py::object {
        const auto params = zp::read<FixedGapParams>(self);
        p.impute_size = params.impute_size;
        p.missing = params.missing_value;
        p.random_state = params.random_state;
        p.n_consecutive = params.n_consecutive;
        p.first_nullable = params.first_nullable;
        p.last_nullable = params.last_nullable;
        // Checked before the array itself and before seeding, so a bad length is reported first
        // and leaves the generator alone.
        if (less_than(p.n_consecutive, 2)) zp::raise(PyExc_ValueError, "Expect the consecutive length at least 2");
        require_matrix(self, X);
        seed_random(p.random_state);
        p.folds = fold_count(params.n_splits);
        return py::none();
    };
    return iterate(m, start, [self, X](Pass &p) -> py::object {
        // columns_to_ignore and return_index are read again for every fold
        const auto params = zp::read<FixedGapParams>(self);
        py::object data = X.attr("copy")();
        py::array arr = py::reinterpret_borrow<py::array>(data);
        const std::int64_t rows = arr.shape(0), cols = arr.shape(1);
        // Converted for each fold through __index__: a length of 2.5 passes the comparison at the
        // start but raises TypeError here.
        const std::int64_t length = as_int64(p.n_consecutive);
        std::vector<std::int64_t> removed;
        if (equals_false(p.first_nullable)) removed.push_back(0);
        const bool keep_last_out = equals_false(p.last_nullable);
        // Removes every start whose full gap would reach the last row. With 10 rows and length 3,
        // rows 9, 8 and 7 are out, so the latest start is row 6 and its gap covers rows 6 to 8.
        if (keep_last_out)
            for (std::int64_t i = 1; i <= length; ++i) removed.push_back(rows - i);
        std::vector<std::int64_t> idx = start_candidates(arr, p.missing, removed, params.columns_to_ignore);
        // The share is taken of the remaining start candidates, not of all known cells, so a
        // longer gap length also lowers the base of the percentage.
        py::object n_samples = gap_count(p.impute_size, idx.size(), p.n_consecutive);
        std::vector<std::int64_t> picks = draw_positions(idx.size(), n_samples);
        std::vector<im::Cell> starts = im::picked_cells(idx, picks, cols);
        std::vector<im::Cell> cells;
        {
            ::zentra::py::WithoutGil release;
            // The end bound follows the same flag as the removal above: rows - 1 when the last row
            // is spared, otherwise rows.
            cells = im::fixed_gaps(starts, length, keep_last_out ? rows - 1 : rows);
        }
        return fold_of(params.return_index, data, cells, p.missing);
    });
}

py::object variable_gap_split(const py::module_ &m, py::object self, py::object X) {
    auto start = [self, X](Pass &p) -> py::object {
        const auto params = zp::read<VariableGapParams>(self);
        p.impute_size = params.impute_size;
        p.missing = params.missing_value;
        p.random_state = params.random_state;
        p.dist = params.consecutive_dist;
        p.first_nullable = params.first_nullable;
        p.last_nullable = params.last_nullable;
        // Shape and column count are read through Python attributes, so that an object that is not
        // an array can still get the single-column message; require_array then settles the type.
        bool ok = py::object(X.attr("ndim")).equal(py::int_(2));
        if (ok) ok = py::object(X.attr("shape")[py::int_(1)]).equal(py::int_(1));
        if (!ok) zp::raise(PyExc_ValueError, "timeseries KFold expects a single-column matrix as an input");
        require_array(self, X);
        // Seeds the start positions alone. The gap lengths come from a separate generator made in
        // the fold closure.
        seed_random(p.random_state);
        p.folds = fold_count(params.n_splits);
        return py::none();
    };
    return iterate(m, start, [self, X](Pass &p) -> py::object {
        // columns_to_ignore and return_index are read again for every fold
        const auto params = zp::read<VariableGapParams>(self);
        py::object data = X.attr("copy")();
        py::array arr = py::reinterpret_borrow<py::array>(data);
        const std::int64_t rows = arr.shape(0), cols = arr.shape(1);
        std::vector<std::int64_t> removed;
        if (equals_false(p.first_nullable)) removed.push_back(0);
        const bool keep_last_out = equals_false(p.last_nullable);
        // Only the last row is removed, unlike in the fixed-gap splitter, because the lengths are
        // not drawn until after the starts. A gap that begins close to the end is kept off the
        // last row by the bound passed to variable_gaps.
        if (keep_last_out) removed.push_back(rows - 1);
        std::vector<std::int64_t> idx = start_candidates(arr, p.missing, removed, params.columns_to_ignore);
        py::object lengths_col = p.dist[py::str("length")];
        py::object percentages = p.dist[py::str("percentage")];
        // The expected gap length. The default table has lengths 1, 2 and 3 with shares of about
        // 0.647, 0.229 and 0.124, which gives about 1.48; a share of 0.1 over 100 candidates then
        // makes 10 / 1.48, rounded up to 7 gaps.
        py::object avg_length = (lengths_col * percentages).attr("sum")();
        const bool integral = is_integral(p.impute_size);
        py::object n_samples = gap_count(p.impute_size, idx.size(), avg_length);
        std::vector<std::int64_t> picks = draw_positions(idx.size(), n_samples);
        std::vector<im::Cell> starts = im::picked_cells(idx, picks, cols);
        // Made anew from the same seed in each fold: with an integer seed the lengths start from
        // the same point of the stream every time, and the folds differ through their starts. None
        // gives fresh entropy.
        py::object rng = zp::lib::numpy_random().attr("default_rng")(py::arg("seed") = p.random_state);
        // One length per start, paired by position. numpy requires the percentages to add up to 1
        // and raises ValueError otherwise, which matters for a table supplied by the caller.
        py::array lengths = rng.attr("choice")(lengths_col, py::arg("size") = n_samples, py::arg("p") = percentages);
        // The conversion on the next lines would silently cut fractions, turning 2.7 into 2, so
        // lengths that are not integers are refused first, even whole ones such as 2.0.
        if (!zp::py_truth(zp::np().attr("issubdtype")(lengths.dtype(), zp::np().attr("integer"))))
            zp::raise(PyExc_TypeError, "gap lengths must be integers, got " +
                                           py::str(lengths.dtype()).cast<std::string>() + " lengths");
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> len64(lengths);
        std::vector<std::int64_t> gap_lengths(len64.data(), len64.data() + len64.size());
        if (integral) {
            py::object n = zp::np();
            for (std::size_t no = 0; no < starts.size(); ++no)
                builtins().attr("print")("number: ", no,
                                         n.attr("array")(py::make_tuple(starts[no].row, starts[no].col)),
                                         lengths[py::int_(no)]);
        }
        std::vector<im::Cell> cells;
        {
            ::zentra::py::WithoutGil release;
            cells = im::variable_gaps(starts, gap_lengths, keep_last_out ? rows - 1 : rows);
        }
        return fold_of(params.return_index, data, cells, p.missing);
    });
}

py::object zipf_trunc(py::object power_decay_rate, py::object max_miss_duration) {
    py::object b = builtins();
    py::list weights;
    // For rate 1.5 and duration 3 the weights are 1, 0.354 and 0.192 with a sum of about 1.546;
    // dividing by it gives the shares 0.647, 0.229 and 0.124.
    for (py::handle x : b.attr("range")(1, max_miss_duration + py::int_(1))) {
        // 1 / x ** power_decay_rate, with the host's arithmetic
        PyObject *pw = PyNumber_Power(x.ptr(), power_decay_rate.ptr(), Py_None);
        if (!pw) throw py::error_already_set();
        weights.append(py::int_(1) / py::reinterpret_steal<py::object>(pw));
    }
    py::object total = b.attr("sum")(weights);
    py::list items;
    std::size_t i = 0;
    // The lengths are counted up alongside the weights as Python integers, so the length column
    // holds integers, as variable_gap_split demands of the lengths it draws.
    for (py::handle w : weights) items.append(py::make_tuple(py::int_(++i), py::reinterpret_borrow<py::object>(w) / total));
    py::list columns;
    columns.append("length");
    columns.append("percentage");
    py::object frame = G("pd").attr("DataFrame")(items, py::arg("columns") = columns);
    return frame.attr("sort_values")(py::arg("by") = "length");
}

// ---- class definitions -------------------------------------------------------------------------

std::vector<py::object> kfold_base() { return {G("_BaseKFold")}; }

// The constructors' debug output: each stored value printed bare, one print each.
void print_stored(std::initializer_list<py::handle> values) {
    for (py::handle v : values) print(v);
}

template <class F>
void def_split(zp::ClassBuilder &c, py::module_ m, F split, const std::string &doc) {
    // y and groups are there so that callers using scikit-learn's splitter signature work; their
    // values are ignored.
    c.def("split", "(self, X, y=None, groups=None)",
          [m, split](py::object self, py::object X, py::object y, py::object groups) {
              (void)y;
              (void)groups;
              return split(m, self, X);
          },
          doc);
}

}  // namespace

// Needs the module's globals filled beforehand: kfold_base reads _BaseKFold through G while the
// classes are being made, so the import of that name must come earlier in the module's
// initialiser.
void define_splitters(py::module_ &m) {
    {
        zp::ClassBuilder c(m, "ImputationKFold", kfold_base(),
                           "Imputation folds that hide single known cells completely at random.\n\n"
                           "Every fold hides a random share (or count) of the known cells of a two-dimensional "
                           "numpy array, each equally likely, sparing the first and the last row unless allowed "
                           "and the columns listed in `columns_to_ignore`.  A fold is (masked table, truth table): "
                           "a float copy with the hidden cells set to `missing_value`, beside a copy of the "
                           "input; with `return_index` the hidden (row, column) positions given twice.  Folds are "
                           "independent draws, not a partition.");
        c.init<ImputationParams>([](zp::Args &a) {
            // The hook reads the parameters back from the instance, so they must already be stored
            // when it runs. This class keeps enable_debug as an attribute, and imputation_split
            // looks at it again for each fold.
            const auto p = zp::read<ImputationParams>(a.self());
            if (zp::py_truth(p.enable_debug))
                print_stored({p.impute_size, p.missing_value, p.random_state, p.n_splits, p.first_nullable,
                              p.last_nullable});
        });
        def_split(c, m, imputation_split,
                  "A new lazy sequence of `n_splits` folds; the input check, the seeding and the draws happen "
                  "when the folds are requested.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "MCARImputationKFold", kfold_base(),
                           "Imputation folds that hide single known cells completely at random, first and last "
                           "row included.  A fold is (masked table, truth table), or the hidden positions given "
                           "twice with `return_index`.");
        c.init<McarParams>();
        def_split(c, m, mcar_split, "A new lazy sequence of `n_splits` folds, drawn when requested.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "MARImputationKFold", kfold_base(),
                           "Imputation folds that hide values at random: in every column, the rows whose values "
                           "in another, randomly drawn column hold a band of consecutive ranks (a tenth of the "
                           "rows) starting at a random rank.  `impute_size` and `columns_to_ignore` have no "
                           "effect; a cell already missing may be masked, and its truth is then missing too.  "
                           "With `return_index` a fold is its missing mask given twice.");
        c.init<BandParams>();
        c.def(kMaskMAR);
        // The two rank-band classes share one implementation; the flag bound here decides whether
        // another column or, as in the class below, the column itself supplies the ranks.
        def_split(c, m, [](const py::module_ &mm, py::object self, py::object X) { return rank_band_split(mm, self, X, false); },
                  "A new lazy sequence of `n_splits` folds, drawn when requested.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "MNARImputationKFold", kfold_base(),
                           "Imputation folds that hide values not at random: in every column, the cells whose own "
                           "values hold a band of consecutive ranks (a tenth of the rows) starting at a random "
                           "rank.  `impute_size` and `columns_to_ignore` have no effect; a cell already missing "
                           "may be masked.  With `return_index` a fold is its missing mask given twice.");
        c.init<BandParams>();
        c.def(kMaskMNAR);
        def_split(c, m, [](const py::module_ &mm, py::object self, py::object X) { return rank_band_split(mm, self, X, true); },
                  "A new lazy sequence of `n_splits` folds, drawn when requested.");
        c.finish();
    }
    {
        zp::ClassBuilder c(m, "TsIIDConsecutiveKFold", kfold_base(),
                           "Imputation folds of series that hide gaps of `n_consecutive` rows: gap starts drawn "
                           "uniformly among the known cells (missing completely at random, independent over time, "
                           "consecutive missing values of fixed length).  Gaps may run into cells already missing, "
                           "overlap and list cells twice; with `return_index` a fold is the hidden positions given "
                           "twice.");
        c.init<FixedGapParams>([](zp::Args &a) {
            // Taken from the arguments because the class does not store the flag; the values to
            // print are then read from the instance.
            if (zp::py_truth(a["enable_debug"])) {
                const auto p = zp::read<FixedGapParams>(a.self());
                print_stored({p.impute_size, p.missing_value, p.random_state, p.n_splits, p.n_consecutive,
                              p.first_nullable, p.last_nullable});
            }
        });
        def_split(c, m, fixed_gap_split, "A new lazy sequence of `n_splits` folds, drawn when requested.");
        c.finish();
    }
    zp::def(m, "_missing_pattern_zipf_trunc", "(power_decay_rate, max_miss_duration)", zipf_trunc,
            "Gap-length table of a truncated power law: the lengths 1 to `max_miss_duration` with the "
            "probabilities 1 / length ** `power_decay_rate`, normalised (a data frame with the columns 'length' "
            "and 'percentage').");
    {
        zp::ClassBuilder c(m, "TsVariableConsecutiveKFold", kfold_base(),
                           "Imputation folds of a single series that hide gaps of drawn lengths: gap starts drawn "
                           "uniformly among the known cells, lengths drawn from `consecutive_dist` by a numpy "
                           "`default_rng(random_state)` made anew in every fold.  Gaps may run into cells already "
                           "missing, overlap and list cells twice; with `return_index` a fold is the hidden "
                           "positions given twice.");
        c.init<VariableGapParams>([](zp::Args &a) {
            py::object self = a.self();
            // Building the table here and not as a default value gives each instance its own data
            // frame, so editing one splitter's table leaves the others alone.
            if (a["consecutive_dist"].is_none())
                self.attr("consecutive_dist") = zipf_trunc(py::float_(1.5), py::int_(3));
            if (zp::py_truth(a["enable_debug"])) {
                const auto p = zp::read<VariableGapParams>(self);  // after the table is stored
                print_stored({p.impute_size, p.missing_value, p.random_state, p.n_splits, p.consecutive_dist,
                              p.first_nullable, p.last_nullable});
            }
        });
        def_split(c, m, variable_gap_split, "A new lazy sequence of `n_splits` folds, drawn when requested.");
        c.finish();
    }
}

}  // namespace pipe_tools
