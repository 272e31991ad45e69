/*
 * Tests two lagged series for independence by partial correlation on a two-dimensional data array,
 * called from Python or straight from C++. set_data stores the array on the tester, and run_test
 * then takes one of two routes. With the tester's own statistic it goes through view_of and
 * lagged_pvalue, which point at the lagged columns in place. With a replaced statistic it goes
 * through table_route, which builds a real table and shuffles it. Both routes advance numpy's
 * global generator by a shuffle of the same number of rows, so later random draws do not depend on
 * the route taken.
 */
#include "zentra/domain/causal_tests.hpp"
#include "zentra/py/gil.hpp"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "zentra/causal/partial_correlation.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py::causal {

namespace zc = zentra::causal;
using namespace pybind11::literals;

namespace {

[[noreturn]] void fail_assert(const char *text) { raise(PyExc_AssertionError, text); }


// Maps a position counted from the end onto 0..n-1: with n = 5, -2 becomes 3, while 5 and -6 are
// refused. The 1 in the error call is the axis, as columns lie on axis 1.
std::int64_t normalised(std::int64_t v, std::int64_t n) {
    if (v < -n || v >= n) raise_index_out_of_bounds(v, 1, n);
    return v < 0 ? v + n : v;
}

std::int64_t index_of(py::handle v) {
    // numpy's column indexing: integers and numpy integers (no bools, no floats)
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        raise(PyExc_IndexError,
              "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
              "are valid indices");
    // PyNumber_Index returns a new reference, so it is stolen rather than borrowed; an exception
    // from a custom __index__ goes on unchanged.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    const long long value = PyLong_AsLongLong(i.ptr());
    // -1 is both a valid position and the failure mark, so the error indicator decides which one
    // it is.
    if (value == -1 && PyErr_Occurred()) {
        drop_error();
        raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
    }
    return value;
}

// numpy's legacy global generator (the one numpy.random.shuffle draws from) as a raw
// bit generator, with its lock; empty when it is not the usual Mersenne Twister.
struct GlobalGenerator {
    // Holds a reference to the owner of the raw pointer below, so bg stays valid as long as this
    // struct lives.
    py::object bit_generator;
    zc::BitGenerator *bg = nullptr;
};

GlobalGenerator global_generator() {
    GlobalGenerator g;
    // kept for the process (no destructor may run after the interpreter is gone)
    static PyObject *mtrand = nullptr, *mt19937 = nullptr;
    if (!mtrand) {
        // mt19937 is set before mtrand because mtrand is the flag tested above: if the second
        // import throws, the next call tries both again.
        mt19937 = py::object(zentra::py::import_module("numpy.random").attr("MT19937")).release().ptr();
        mtrand = zentra::py::import_module("numpy.random.mtrand").release().ptr();
    }
    // Looked up on each call rather than cached, so a bit generator exchanged at run time is
    // noticed.
    py::object rand = py::handle(mtrand).attr("_rand");
    py::object bitgen = rand.attr("_bit_generator");
    // Compares the exact type, so a subclass of MT19937 also gets the empty result and takes the
    // numpy fallback.
    if (!py::type::of(bitgen).is(py::handle(mt19937))) return g;
    py::object capsule = bitgen.attr("capsule");
    if (!PyCapsule_IsValid(capsule.ptr(), "BitGenerator")) return g;
    g.bg = static_cast<zc::BitGenerator *>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
    g.bit_generator = bitgen;
    return g;
}

// Whether numpy's MT19937 keeps its state as zc::MT19937State and draws as
// zc::mt19937_next32 does: checked once, on a generator of its own (its state read through
// the public `state` property, then 2,000 draws of each side compared, a refill included).
bool mt19937_layout_known() {
    // -1 means not checked yet, 0 means no, 1 means yes.
    static int verdict = -1;  // read and written with the GIL held
    if (verdict >= 0) return verdict == 1;
    // Set ahead of the checks so that each early return below leaves a no behind and the
    // comparison is not repeated.
    verdict = 0;
    try {
        py::object np = lib::numpy();
        py::object gen = lib::numpy_random().attr("MT19937")(py::int_(20240601));
        py::object capsule = gen.attr("capsule");
        if (!PyCapsule_IsValid(capsule.ptr(), "BitGenerator")) return false;
        auto *bg = static_cast<zc::BitGenerator *>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
        py::dict outer = gen.attr("state").cast<py::dict>();
        py::dict inner = outer["state"].cast<py::dict>();
        py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast> key(inner["key"]);
        const long long pos = inner["pos"].cast<long long>();
        if (key.size() != 624 || !bg || !bg->state) return false;
        const auto *st = static_cast<const zc::MT19937State *>(bg->state);
        if (std::memcmp(st->key, key.data(), sizeof st->key) != 0 || st->pos != pos) return false;
        // The C++ side draws from a copy while numpy advances the original, so both sequences
        // start from the same state.
        zc::MT19937State copy = *st;
        // The state holds 624 words, so 2000 draws force at least three refills and compare the
        // refill code as well as the output step.
        for (int i = 0; i < 2000; ++i)
            if (zc::mt19937_next32(copy) != bg->next_uint32(bg->state)) return false;
        verdict = 1;
    } catch (const py::error_already_set &e) {
        if (!is_exception(e)) throw;  // a Ctrl-C is no verdict
    }
    return verdict == 1;
}

// The draws of a shuffle of n rows on the usual generator (its lock held by the caller).
void draws_on(const GlobalGenerator &g, std::size_t n, bool direct) {
    // The cast reads numpy's private state directly, so direct may be true only when
    // mt19937_layout_known has confirmed the layout. Otherwise the draws go through the
    // generator's own function pointers.
    if (direct)
        zc::legacy_shuffle_draws_mt19937(*static_cast<zc::MT19937State *>(g.bg->state), *g.bg, n);
    else
        zc::legacy_shuffle(*g.bg, nullptr, n);
}

// The draws numpy.random.shuffle makes for a table of n rows.
void shuffle_draws(std::size_t n) {
    // Without a raw generator numpy shuffles a throwaway array of n numbers: its order is dropped
    // and only the advance of the global generator counts.
    GlobalGenerator g = global_generator();
    if (!g.bg) {
        lib::numpy_random().attr("shuffle")(lib::numpy().attr("arange")(n));
        return;
    }
    const bool direct = mt19937_layout_known();
    py::object lock = g.bit_generator.attr("lock");
    // The GIL is given up below, so this lock is what keeps other threads from drawing from the
    // generator in the middle of the sequence.
    lock.attr("acquire")();
    {
        ::zentra::py::WithoutGil nogil;
        draws_on(g, n, direct);
    }
    lock.attr("release")();
}

// Runs the kernel without touching the random generator. The error text is carried out of the
// block because a Python exception can be raised only once the GIL is held again.
double run_kernel(const std::vector<zc::ColumnRef> &cols, std::size_t n) {
    zc::PartialCorrelation res;
    std::string error;
    {
        ::zentra::py::WithoutGil nogil;
        try {
            res = zc::partial_correlation_test(cols, n);
        } catch (const zc::TestError &e) {
            error = e.what();
        }
    }
    if (!error.empty()) raise(PyExc_ValueError, error);
    return res.pvalue;
}

// The shuffle draws for a table of n rows, then the test on it: with the usual generator
// both run in one release of the GIL, the generator's lock held throughout.
double shuffled_test(const std::vector<zc::ColumnRef> &cols, std::size_t n) {
    // The rows themselves are not reordered here: the draws only move the generator on, and the
    // kernel reads the columns in time order. The least-squares statistic does not depend on row
    // order beyond rounding.
    GlobalGenerator g = global_generator();
    if (!g.bg) {
        shuffle_draws(n);
        return run_kernel(cols, n);
    }
    zc::PartialCorrelation res;
    std::string error;
    std::exception_ptr other;  // anything else (memory) is raised once the lock is free again
    const bool direct = mt19937_layout_known();
    py::object lock = g.bit_generator.attr("lock");
    lock.attr("acquire")();
    {
        ::zentra::py::WithoutGil nogil;
        // Drawn before the test, so a test that fails has still advanced the generator by one
        // shuffle.
        draws_on(g, n, direct);
        try {
            res = zc::partial_correlation_test(cols, n);
        } catch (const zc::TestError &e) {
            error = e.what();
        } catch (...) {
            other = std::current_exception();
        }
    }
    // Released before either error is raised; an exception leaving earlier would keep the
    // generator locked for the rest of the process.
    lock.attr("release")();
    if (other) std::rethrow_exception(other);
    if (!error.empty()) raise(PyExc_ValueError, error);
    return res.pvalue;
}

// Checks the upper end only. A negative position passes and is resolved or refused later, by
// normalised on the C++ route or by numpy's indexing on the table route.
void check_xy_bounds(py::handle x, py::handle y, py::handle N) {
    if (!py_lt(x, N)) fail_assert("x should be an integer index less than total number of vars");
    if (!py_lt(y, N)) fail_assert("y should be an integer index less than total number of vars");
}

void set_data(py::object self, py::object data_array) {
    if (!is_instance(data_array, lib::numpy().attr("ndarray")))
        fail_assert("PartialCorrelationTest class can be initialized only with a numpy ndarray");
    py::tuple shape = data_array.attr("shape");
    if (shape.size() != 2) fail_assert("PartialCorrelationTest class needs a 2-D array");
    // run_test checks x and y against N and table_route slices with T, whereas the C++ route takes
    // its dimensions from data itself.
    self.attr("T") = shape[0];
    self.attr("N") = shape[1];
    self.attr("data") = data_array;
}

// The tested table exactly as the tester lays it out, in the data's element type, rows
// shuffled on numpy's global generator: for a replaced statistic.
py::object table_route(py::object self, py::object data, py::object T, py::object x, py::object y, py::list z,
                       py::object tau) {
    // With T = 10 and tau = 2 the table has 8 rows: x from rows 0..7, y from 2..9, lag 1 from 1..8
    // and lag 2 from 0..7. Each table row thus belongs to one present step of y.
    py::object np = lib::numpy();
    py::object n_rows = py_sub(T, tau);
    py::list cols;
    auto col = [&](py::object start, py::object stop, py::handle c) {
        cols.append(data[py::make_tuple(py::slice(start, stop, py::none()), c)]);
    };
    col(py::int_(0), n_rows, x);
    col(tau, T, y);
    const std::int64_t L = as_integer(tau, "tau_max");
    auto lags = [&](py::handle c) {
        for (std::int64_t i = 1; i <= L; ++i) {
            py::int_ pi(i);
            col(py_sub(tau, pi), py_sub(T, pi), c);
        }
    };
    // The lags of y come before those of z, the same column order that lagged_pvalue uses.
    lags(y);
    for (py::handle c : z) lags(c);
    // column_stack copies, so the shuffle below, which works in place, leaves the tester's data
    // untouched.
    py::object table = np.attr("column_stack")(cols);
    const std::int64_t width = py::tuple(table.attr("shape"))[1].cast<std::int64_t>();
    py::list names;
    // Names count on from the two tested columns: two lags and one series in z give a width of 6
    // and the names "2" to "5".
    for (std::int64_t c = 2; c < width; ++c) names.append(py::str(std::to_string(c)));
    lib::numpy_random().attr("shuffle")(table);
    return kCallLinearCorrelation(self, table, py::str("0"), py::str("1"), names);
}

// Checks the arguments, then picks the route. The checks compare Python objects, so a tau_max of
// 1.5 passes here and is refused by index_of on the C++ route.
py::object run_test(py::object self, py::object x, py::object y, py::object z, py::object tau_max) {
    py::object N = self.attr("N");
    check_xy_bounds(x, y, N);
    if (PyTuple_Check(z.ptr())) z = py::list(z);
    if (!PyList_Check(z.ptr())) fail_assert("z should be a list of integers");
    if (!py_gt(tau_max, py::int_(0))) fail_assert("tau_max should be at least 1");
    py::object data = self.attr("data");
    // A replaced statistic expects a table with column names, so it cannot be served by the
    // in-place columns used below.
    if (!kCallLinearCorrelation.runs_own(self))
        return table_route(self, data, self.attr("T"), x, y, py::reinterpret_borrow<py::list>(z), tau_max);
    DataView view = view_of(data);
    const std::int64_t xi = index_of(x), yi = index_of(y);
    std::vector<std::int64_t> zi;
    for (py::handle c : z) zi.push_back(index_of(c));
    const std::int64_t L = index_of(tau_max);
    return py::float_(lagged_pvalue(view, xi, yi, zi, L));
}

// Accepts plain decimal names only: "0" and "12" are positions, while "07", "-1" and a number not
// below cols end in the KeyError.
std::int64_t name_position(py::handle name, std::int64_t cols) {
    if (PyUnicode_Check(name.ptr())) {
        const std::string s = name.cast<std::string>();
        // At most 18 digits are let through, which fit in 64 bits, so stoll cannot overflow.
        if (!s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos &&
            (s == "0" || s[0] != '0')) {
            const std::int64_t v = std::stoll(s);
            if (v < cols) return v;
        }
    }
    raise(PyExc_KeyError, std::string(py::repr(name)) + " is not a column name of the tested table");
}

// Works on a table as it is given and draws nothing: any shuffling has been done by the caller.
py::object call_linear_correlation(py::object self, py::object array_tested, py::object x, py::object y,
                                   py::object z) {
    (void)self;
    py::object np = lib::numpy();
    if (!is_instance(array_tested, np.attr("ndarray"))) fail_assert("Expects a numpy ndarray");
    py::tuple shape = array_tested.attr("shape");
    if (shape.size() != 2)
        raise(PyExc_ValueError, "the tested table must have two dimensions, not " + std::to_string(shape.size()));
    py::object arr = np.attr("asarray")(array_tested, "dtype"_a = np.attr("float64"));
    DataView view = view_of(arr);
    // the three forms of the conditioning argument: one name, a list of names, none
    std::vector<py::object> cond;
    // A string is one name, so "12" means column 12 and not columns 1 and 2.
    if (PyUnicode_Check(z.ptr())) {
        cond.push_back(z);
    } else if (PyList_Check(z.ptr()) || PyTuple_Check(z.ptr())) {
        for (py::handle c : z) cond.push_back(py::reinterpret_borrow<py::object>(c));
    } else {
        raise(PyExc_TypeError, "z must be a list of column names, not " + type_name(z));
    }
    std::vector<zc::ColumnRef> cols;
    auto add = [&](py::handle name) {
        const std::int64_t c = name_position(name, view.N);
        // Points into the memory of view, so view has to outlive the kernel call below.
        cols.push_back({view.base + c * view.cs, view.rs});
    };
    // The kernel takes columns by position: the two tested ones first, then the conditioning ones.
    add(x);
    add(y);
    for (const py::object &c : cond) add(c);
    const double p = run_kernel(cols, static_cast<std::size_t>(view.T));
    return py::float_(p);
}

}  // namespace

const Method<SetDataFn> kSetData{
    "set_data", "(self, data_array)", set_data,
    "Hands the tester the data array of one search (T rows of time steps by N columns of series), kept "
    "by reference; sets `T`, `N` and `data`, in that order. A value that is not a numpy array, or an array "
    "without exactly two dimensions, raises AssertionError and leaves the earlier data in place."};

const Method<RunTestFn> kRunTest{
    "run_test", "(self, x, y, z, tau_max=1)", run_test,
    "The p-value of the test that series x, `tau_max` steps back, is independent of series y at the "
    "present step given y's lags 1..tau_max and the lags 1..tau_max of every series of z (a list or "
    "tuple of column positions, in order). Positions follow numpy's indexing. Advances numpy's global "
    "generator by one shuffle of T - tau_max rows. Too few rows, or a residual without variance, raise "
    "ValueError."};

// For example, 20 rows with 6 conditioning columns leave df = 12, and r = 0.5 then gives 0.5 x
// sqrt(12 / 0.75) = 2 as the t value.
const Method<CallTestFn> kCallLinearCorrelation{
    "call_pnb_linear_correlation", "(self, array_tested, x, y, z)", call_linear_correlation,
    "The linear partial-correlation test of the columns named x and y of `array_tested` (named \"0\", "
    "\"1\", ... by position) given the columns named in z (one name, a list of names, or an empty list for "
    "the unconditional test): least squares with intercept of both on the conditioning columns, the "
    "correlation r of the residuals, and the two-sided Student-t p-value of r sqrt(df / (1 - r^2)) with "
    "df = rows - 2 - conditioning columns."};

// Both are asked because an own run_test still hands its table to the statistic, which may have
// been replaced alone.
bool is_own_tester(py::handle tester) { return kRunTest.runs_own(tester) && kCallLinearCorrelation.runs_own(tester); }

// Turns numpy's byte strides into steps of whole doubles. A row-ordered 100 x 5 array gives rs = 5
// and cs = 1, a column-ordered one rs = 1 and cs = 100, and neither is copied.
DataView view_of(py::handle data) {
    py::object np = lib::numpy();
    py::object arr = py::reinterpret_borrow<py::object>(data);
    auto usable = [](const py::array &a) {
        // Strides that are no multiple of the element size, as a field of a packed record can
        // have, cannot be written as steps of doubles and lead to a copy.
        return a.ndim() == 2 && a.dtype().is(py::dtype::of<double>()) && a.strides(0) % sizeof(double) == 0 &&
               a.strides(1) % sizeof(double) == 0;
    };
    py::array a;
    if (py::isinstance<py::array>(arr)) a = py::reinterpret_borrow<py::array>(arr);
    if (!a || !usable(a)) {
        a = np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("float64"));
        // A one-dimensional or three-dimensional input also fails usable, so the conversion comes
        // first and the refusal here.
        if (a.ndim() != 2) raise(PyExc_ValueError, "the data array must have two dimensions");
    }
    DataView v;
    v.base = static_cast<const double *>(a.data());
    // The size is cast to a signed type because a reversed array has a negative stride, which an
    // unsigned division would turn into a huge step.
    v.rs = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    v.cs = a.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    v.T = a.shape(0);
    v.N = a.shape(1);
    v.keep = a;
    return v;
}

// Repeats the tester's checks because C++ callers arrive here without passing through run_test. A
// position that is too large fails the assertion, one that is too negative gets the IndexError of
// normalised.
double lagged_pvalue(const DataView &data, std::int64_t x, std::int64_t y, std::span<const std::int64_t> z,
                     std::int64_t L) {
    if (x >= data.N) fail_assert("x should be an integer index less than total number of vars");
    if (y >= data.N) fail_assert("y should be an integer index less than total number of vars");
    if (L <= 0) fail_assert("tau_max should be at least 1");
    x = normalised(x, data.N);
    y = normalised(y, data.N);
    std::vector<zc::ColumnRef> cols;
    const std::int64_t n = data.T - L;
    // A column is a start address and a row step, so a lag costs no copy; start + n must not
    // exceed data.T.
    auto col = [&](std::int64_t start, std::int64_t c) {
        cols.push_back({data.base + start * data.rs + c * data.cs, data.rs});
    };
    std::vector<std::int64_t> zn;
    // Resolved before the check on the row count, so a bad position in z raises without any draws.
    for (std::int64_t c : z) zn.push_back(normalised(c, data.N));
    const std::size_t k = static_cast<std::size_t>(L) * (zn.size() + 1);
    // With T = 30, L = 2 and two series in z, n = 28 and k = 2 x 3 = 6, leaving 28 - 2 - 6 = 20
    // degrees of freedom. The smallest n that passes is k + 3.
    if (n <= 0 || static_cast<double>(n) - 2.0 - static_cast<double>(k) < 1.0) {
        // The draws are made even though the test is refused, as table_route also shuffles before
        // its statistic can fail.
        if (n > 0) shuffle_draws(static_cast<std::size_t>(n));
        raise(PyExc_ValueError, "the partial correlation test needs at least one degree of freedom: " +
                                    std::to_string(n > 0 ? n : 0) + " rows for " + std::to_string(k) +
                                    " conditioning columns");
    }
    // Row r stands for the present step r + L, so x starts at row 0 and y at row L.
    col(0, x);
    col(L, y);
    // Lag i starts i rows before y: with L = 3 the starts are 2, 1 and 0.
    for (std::int64_t i = 1; i <= L; ++i) col(L - i, y);
    for (std::int64_t c : zn)
        for (std::int64_t i = 1; i <= L; ++i) col(L - i, c);
    return shuffled_test(cols, static_cast<std::size_t>(n));
}

}  // namespace zentra::py::causal
