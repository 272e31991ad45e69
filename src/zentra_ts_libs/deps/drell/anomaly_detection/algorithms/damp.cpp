// Discords of a univariate series by the discord-aware matrix profile: every subsequence
// of lookback_win points scores its z-normalised distance to the nearest earlier one,
// found by a backward search over doubling stretches of the past that stops once the
// score cannot beat the best so far, while a forward pruning spares the later
// subsequences close to the current one.  The loops and the MASS profiles are the
// kernels of zentra/discord; fit and anomaly_score run them in one call without the GIL.
// The loops stop on Ctrl-C (KeyboardInterrupt), leaving the detector as before the call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "zentra/discord/damp.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/input_checks.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zd = zentra::discord;

namespace {

using i64_array = py::array_t<std::int64_t, py::array::c_style>;

const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};


// The settings stay Python objects because the sizes derived from them can exceed 64 bits;
// products and comparisons are done with Python integers and narrowed just where a kernel needs
// them.
struct Params {
    py::object handle_training, lookaback_factor, lookahead_factor, lookback_win;
    template <class D>
    static void declare(D &d) {
        d.param("lookback_win", &Params::lookback_win, 50, "Subsequence length w, in points.").shown_as("int");
        d.param("lookahead_factor", &Params::lookahead_factor, 32, "Multiplier of lookback_win sizing the forward look-ahead (lookahead_lag_).")
            .shown_as("number");
        d.param("lookaback_factor", &Params::lookaback_factor, 16, "Multiplier of lookback_win sizing the backward look-back (x_lag_).")
            .shown_as("number");
        d.param("handle_training", &Params::handle_training, true, "Whether fit first scores the training prefix exactly.").shown_as("bool");
    }
};

// Runs a kernel call without the GIL and turns its errors into Python's.
template <class F>
void run_released(F &&f) {
    // Holds the error until the block below has ended, because setting a Python exception needs
    // the GIL. The specific handlers come before std::exception, which would otherwise take
    // out_of_range and bad_alloc and turn both into RuntimeError.
    std::optional<std::pair<PyObject *, std::string>> error;
    {
        ::zentra::py::WithoutGil nogil;
        try {
            f();
        } catch (const zd::WindowError &e) {
            error.emplace(PyExc_ValueError, e.what());
        } catch (const zd::EmptyProfile &e) {
            error.emplace(PyExc_ValueError, e.what());
        } catch (const std::out_of_range &e) {
            error.emplace(PyExc_IndexError, e.what());
        } catch (const std::bad_alloc &) {
            error.emplace(PyExc_MemoryError, "out of memory");
        } catch (const std::exception &e) {
            error.emplace(PyExc_RuntimeError, e.what());
        }
    }
    if (error) zp::raise(error->first, error->second);
}

// An integer value as a long long; `overflow` is set (as PyLong_AsLongLongAndOverflow sets it)
// when it lies beyond 64 bits.
long long index_value(py::handle v, const char *what, int &overflow) {
    // The test is for an index type, so 3.0 is refused although its value is whole, while NumPy
    // integers are accepted.
    if (!PyIndex_Check(v.ptr()))
        zp::raise(PyExc_TypeError, std::string(what) + " must be an integer, got " + py::repr(v).cast<std::string>());
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a valid value and the error mark, so the pending exception decides. A value
    // beyond 64 bits also returns -1 but sets overflow to 1 or -1 without an exception; callers
    // have to look at overflow before using the result.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The strict reading: beyond 64 bits is an error. Use lag_value where a huge number may simply
// mean "as far as the series goes".
std::int64_t as_int(py::handle v, const char *what) {
    int overflow = 0;
    const long long value = index_value(v, what, overflow);
    if (overflow != 0)
        zp::raise(PyExc_OverflowError, std::string(what) + " must be an integer that fits in 64 bits, got " +
                                           py::repr(v).cast<std::string>());
    return static_cast<std::int64_t>(value);
}

double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// A look-back or look-ahead length: an integer, where one beyond 64 bits reaches past any
// series and counts as the largest length.
std::int64_t lag_value(py::handle v, const char *what) {
    int overflow = 0;
    const long long value = index_value(v, what, overflow);
    // A huge positive length becomes the largest 64-bit value and a huge negative one becomes -1,
    // which state_of then raises to 0.
    if (overflow != 0) return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : -1;
    return static_cast<std::int64_t>(value);
}

// The subsequence length, converted as the parameter it is.
std::int64_t window_of(py::handle self) { return zp::read_param<std::int64_t>(self, "lookback_win"); }

// True when no position of a series of n points is searched: sp_index_ + lookback_win > n,
// compared as Python integers (a long window gives sizes beyond 64 bits).
bool nothing_searched(py::handle self, std::int64_t n) {
    window_of(self);  // a window that is no int, or none of 64 bits, is refused first
    // With lookback_win 50, sp_index_ is 200. A series of 249 points has no room for a window
    // there (250 > 249), while one of 250 points has exactly one position to search.
    return zp::py_gt(zp::py_add(self.attr("sp_index_"), zp::read<Params>(self).lookback_win), py::int_(n));
}

// ------------------------------------------------------------------ input checks

py::object transpose_dataframe(py::object, py::object df) {
    // The test goes by the name of the type, not by an import, so a class called DataFrame from
    // another library is transposed as well.
    if (py::str(py::type::of(df).attr("__name__")).cast<std::string>() == "DataFrame") return df.attr("T");
    return df;
}
const zp::Method kTranspose{"transpose_dataframe", "(self, df)", transpose_dataframe,
                            "The transpose of a data frame (its `T`); any other value unchanged, the same object."};

bool check_dtype(py::object, py::object a, py::object dtype) {
    py::object builtins = zentra::py::import_module("builtins");
    // The builtins are replaced by fixed 64-bit types before the test. The relation is "is a kind
    // of", not "can be converted to": a float32 array fails against float64 and raises TypeError.
    if (dtype.is(builtins.attr("int")))
        dtype = zp::np().attr("int64");
    else if (dtype.is(builtins.attr("float")))
        dtype = zp::np().attr("float64");
    py::object array_dtype = a.attr("dtype");
    if (!zp::py_truth(zp::np().attr("issubdtype")(array_dtype, dtype)))
        zp::raise(PyExc_TypeError, py::str(dtype).cast<std::string>() + " dtype expected but found " +
                                       py::str(array_dtype).cast<std::string>() +
                                       " in input array\nPlease change your input `dtype` with `.astype(dtype)`");
    return true;
}
const zp::Method kCheckDtype{"check_dtype", "(self, a, dtype=@0)", check_dtype,
                             "True when the element type of `a` is a kind of `dtype` (the builtin int and float "
                             "stand for int64 and float64); TypeError otherwise.",
                             [] { return zp::Defaults{zp::np().attr("float64")}; }};

// The comparisons are Python's, so a window beyond 64 bits is judged correctly. Without max_size
// just the lower bound of 3 applies; preprocess passes the length of T as the upper one.
py::object check_window_size(py::object, py::object m, py::object max_size) {
    if (zp::py_le(m, py::int_(2))) zp::raise(PyExc_ValueError, "All window sizes must be greater than or equal to three");
    if (!max_size.is_none() && zp::py_gt(m, max_size))
        zp::raise(PyExc_ValueError, "The window size must be less than or equal to " + py::str(max_size).cast<std::string>());
    return py::none();
}
const zp::Method kCheckWindow{"check_window_size", "(self, m, max_size=None)", check_window_size,
                              "ValueError for a window of 2 points or less, or longer than max_size."};

// ------------------------------------------------------------------ MASS steps

py::object preprocess_copy(py::object self, py::object T) {
    // Copied first because preprocess later writes zeros into the array it gets from here, and the
    // caller's data must not change. The type check comes last, once a data frame has become an
    // array.
    T = T.attr("copy")();
    T = kTranspose(self, T);
    T = zp::np().attr("asarray")(T);
    kCheckDtype(self, T, zp::np().attr("float64"));
    return T;
}
const zp::Method kPreprocessCopy{"_preprocess", "(self, T)", preprocess_copy,
                                 "A new float64 array: a copy of T (a data frame transposed); TypeError for another "
                                 "element type."};

// A one-dimensional float64 view of an array of the given role (2-D arrays are read flat).
zp::f64_array flat(py::handle a) { return zp::f64_array(zp::np().attr("ravel")(a)); }

// A zero-dimensional array has an empty shape, which gives the same IndexError as indexing an
// empty tuple in Python.
std::size_t first_dim(py::handle a) {
    py::object shape = a.attr("shape");
    if (py::len(shape) == 0) zp::raise(PyExc_IndexError, "tuple index out of range");
    return shape[py::int_(0)].cast<std::size_t>();
}

py::object sliding_dot_product(py::object, py::object Q, py::object T) {
    const std::size_t n = first_dim(T), m = first_dim(Q);
    zp::f64_array q = flat(Q), t = flat(T);
    // The lengths are unsigned, so n - m would wrap to a huge number for a longer query. n = 5 and
    // m = 3 give 3 windows; m = 7 gives 0 and an empty result.
    const std::size_t k = m > n ? 0 : n - m + 1;
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(k)});
    if (k > 0 && static_cast<std::size_t>(q.size()) >= m && static_cast<std::size_t>(t.size()) >= n) {
        const double *qp = q.data(), *tp = t.data();
        double *op = out.mutable_data();
        run_released([&] { zd::sliding_dot(qp, m, tp, n, op); });
    }
    return out;
}
const zp::Method kSlidingDot{"slidingDotProduct", "(self, Q, T)", sliding_dot_product,
                             "QT[i] = sum_k Q[k] T[i + k] for every window of T of Q's length (empty when Q is "
                             "longer): direct sums for short series, an FFT for long ones."};

py::tuple compute_mean_std(py::object, py::object ts, py::object m) {
    if (zp::py_le(m, py::int_(1))) zp::raise(PyExc_ValueError, "Query length must be longer than one");
    // Makes a float64 copy, so integer input is accepted here, unlike in _preprocess.
    py::object values = zp::np().attr("array")(ts, py::arg("dtype") = "float");
    zp::f64_array v = flat(values);
    const std::size_t n = static_cast<std::size_t>(v.size());
    const std::int64_t mm = as_int(m, "m");
    // m is at least 2 at this point, so the change to an unsigned type keeps its value. A window
    // longer than the series gives two empty arrays, not an error.
    const std::size_t w = static_cast<std::size_t>(mm);
    const std::size_t k = w > n ? 0 : n - w + 1;
    zp::f64_array mean = zp::new_f64({static_cast<py::ssize_t>(k)}), stdev = zp::new_f64({static_cast<py::ssize_t>(k)});
    if (k > 0) {
        const double *vp = v.data();
        double *mp = mean.mutable_data(), *sp = stdev.mutable_data();
        run_released([&] { zd::moving_mean_std(vp, n, w, mp, sp); });
    }
    return py::make_tuple(mean, stdev);
}
const zp::Method kMeanStd{"compute_mean_std", "(self, ts, m)", compute_mean_std,
                          "Moving mean and population standard deviation of every window of m points (from "
                          "cumulative sums); a window holding a NaN or an infinity gets NaN. ValueError for m <= 1."};

py::tuple preprocess(py::object self, py::object T, py::object m) {
    T = kPreprocessCopy(self, T);
    kCheckWindow(self, m, T.attr("shape")[py::int_(0)]);
    // Taken while the NaN and infinite points are still in place. Once they are 0 their windows
    // would look ordinary and get finite statistics.
    py::object stats = kMeanStd(self, T, m);
    // non-finite points count as 0 in the dot products; their windows keep NaN statistics
    T[zp::np().attr("logical_not")(zp::np().attr("isfinite")(T))] = 0.0;
    return py::make_tuple(T, stats[py::int_(0)], stats[py::int_(1)]);
}
const zp::Method kPreprocess{"preprocess", "(self, T, m)", preprocess,
                             "(T, M_T, _T): a copy of T with its NaN and infinite points set to 0, and the moving "
                             "mean and standard deviation of its windows of m points (NaN for the windows that hold "
                             "such a point)."};

// For m = 4 with means 1 and deviations 2 on both sides, an identical window has QT = 20, so the
// fraction is (20 - 4) / 16 = 1 and the distance is 0; QT = 4 means no correlation and gives 8.
// The absolute value absorbs a slightly negative rounding result, whose square root would be NaN.
double squared_distance(py::object, double m, double QT, double Q1, double Q_, double M_T, double T_) {
    return zd::squared_distance(m, QT, Q1, Q_, M_T, T_);
}
const zp::Method kSquaredDistance{"_calculate_squared_distance", "(self, m, QT, Q1, _Q, M_T, _T)", squared_distance,
                                  "|2m (1 - (QT - m Q1 M_T) / (m _Q _T))| for one window."};

py::object squared_profile(py::object, py::object m, py::object QT, py::object Q1, py::object Q_, py::object M_T,
                           py::object T_) {
    zp::f64_array qt = flat(QT), mt = flat(M_T), st = flat(T_);
    const std::size_t k = first_dim(M_T);
    // The loop is governed by the length of M_T and reads the other two arrays at the same
    // positions, so shorter ones are refused before raw pointers are used. Longer ones are
    // accepted and their tail is ignored.
    if (static_cast<std::size_t>(qt.size()) < k || static_cast<std::size_t>(st.size()) < k)
        zp::raise(PyExc_IndexError, "QT and _T need one entry per window of M_T");
    // The scalars are converted here because the loop below runs without the GIL and cannot touch
    // Python objects.
    const double md = as_double(m), q1 = as_double(Q1), sq = as_double(Q_);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(k)});
    const double *a = qt.data(), *b = mt.data(), *c = st.data();
    double *o = out.mutable_data();
    run_released([&] {
        for (std::size_t i = 0; i < k; ++i) o[i] = zd::squared_distance(md, a[i], q1, sq, b[i], c[i]);
    });
    return out;
}
const zp::Method kSquaredProfile{"_calculate_squared_distance_profile", "(self, m, QT, Q1, _Q, M_T, _T)",
                                 squared_profile, "One squared distance per entry of M_T."};

py::object distance_profile(py::object self, py::object m, py::object QT, py::object Q1, py::object Q_, py::object M_T,
                            py::object T_) {
    return zp::np().attr("sqrt")(kSquaredProfile(self, m, QT, Q1, Q_, M_T, T_));
}
const zp::Method kDistanceProfile{"calculate_distance_profile", "(self, m, QT, Q1, _Q, M_T, _T)", distance_profile,
                                  "The square roots of the squared distance profile."};

// Q contributes just its length. Its values have already entered through QT, Q1 and Q_, which must
// therefore belong to the same query.
py::object final_mass(py::object self, py::object Q, py::object, py::object QT, py::object Q1, py::object Q_,
                      py::object M_T, py::object T_) {
    return kDistanceProfile(self, Q.attr("shape")[py::int_(0)], QT, Q1, Q_, M_T, T_);
}
const zp::Method kFinalMass{"_mass", "(self, Q, T, QT, Q1, _Q, M_T, _T)", final_mass,
                            "The distance profile from prepared statistics (T is not read)."};

// Chains the steps above: copy both inputs, prepare T, take the dot products and the query's own
// statistics, then turn them into distances. M_T and T_ let a caller reuse prepared statistics, in
// which case T should be the zeroed array that came with them.
py::object mass(py::object self, py::object Q, py::object T, py::object M_T, py::object T_, py::object, py::object) {
    Q = kPreprocessCopy(self, Q);
    const auto m = static_cast<std::int64_t>(first_dim(Q));
    T = kPreprocessCopy(self, T);
    const auto n = static_cast<std::int64_t>(first_dim(T));
    if (n - m + 1 < 0) zp::raise(PyExc_ValueError, "negative dimensions are not allowed");
    // A query with a NaN or infinite point is answered before its statistics are needed, since
    // those would be NaN and so would the whole profile.
    if (!zp::py_truth(zp::np().attr("all")(zp::np().attr("isfinite")(Q))))
        return zp::np().attr("full")(n - m + 1, zp::np().attr("inf"));
    // If either of the two statistics is missing, both are computed again. T is replaced as well,
    // because a single NaN left in it could spread to many dot products when an FFT is used.
    if (M_T.is_none() || T_.is_none()) {
        py::tuple prepared = kPreprocess(self, T, py::int_(m));
        T = prepared[0];
        M_T = prepared[1];
        T_ = prepared[2];
    }
    py::object QT = kSlidingDot(self, Q, T);
    py::tuple qstats = kMeanStd(self, Q, py::int_(m));
    // Q holds exactly one window of length m, so both arrays have one entry.
    py::object Q1 = qstats[0][py::int_(0)], Q_ = qstats[1][py::int_(0)];
    return kFinalMass(self, Q, T, QT, Q1, Q_, M_T, T_);
}
const zp::Method kMass{"mass", "(self, Q, T, M_T=None, _T=None, normalize=True, p=2.0)", mass,
                       "The z-normalised Euclidean distance of Q to every window of T of its length (all "
                       "+infinity for a query holding a NaN or an infinity). `normalize` and `p` are not read."};

// ------------------------------------------------------------------ distance dispatch

py::object naive_distance(py::object Q, py::object T) {
    // A single column of shape (n, 1) is read as a series. Other shapes are left alone, and the
    // size check further down decides on the number of values.
    auto flatten_column = [](py::object a) {
        py::object shape = a.attr("shape");
        if (py::len(shape) == 2 && shape[py::int_(1)].cast<py::ssize_t>() == 1) return a.attr("flatten")();
        return a;
    };
    const auto m = static_cast<std::int64_t>(first_dim(Q));
    Q = flatten_column(Q);
    const auto n = static_cast<std::int64_t>(first_dim(T));
    T = flatten_column(T);
    if (n - m + 1 < 0) zp::raise(PyExc_ValueError, "negative dimensions are not allowed");
    zp::f64_array q = flat(Q), t = flat(T);
    zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(n - m + 1)});
    const double *qp = q.data(), *tp = t.data();
    double *op = out.mutable_data();
    const std::size_t mm = static_cast<std::size_t>(m), k = static_cast<std::size_t>(n - m + 1);
    // The loops read through raw pointers up to these sizes, so the buffers are measured first.
    if (static_cast<std::size_t>(q.size()) < mm || static_cast<std::size_t>(t.size()) < k + mm - 1)
        zp::raise(PyExc_ValueError, "Q and T must be one-dimensional");
    run_released([&] {
        // Writes the z-normalised window into z and reports whether it is usable. When the points
        // all equal their mean, the deviation is 0 and 0 / 0 gives NaN, so a constant window
        // returns false just like one holding a NaN; the callers below answer both with infinity.
        auto normalised = [mm](const double *x, std::vector<double> &z) {
            double s = 0.0;
            for (std::size_t j = 0; j < mm; ++j) s += x[j];
            const double mu = s / static_cast<double>(mm);
            double v = 0.0;
            for (std::size_t j = 0; j < mm; ++j) v += (x[j] - mu) * (x[j] - mu);
            const double sd = std::sqrt(v / static_cast<double>(mm));
            bool finite = true;
            for (std::size_t j = 0; j < mm; ++j) {
                z[j] = (x[j] - mu) / sd;
                finite = finite && std::isfinite(z[j]);
            }
            return finite;
        };
        std::vector<double> zq(mm), zp_(mm);
        const double inf = std::numeric_limits<double>::infinity();
        if (!normalised(qp, zq)) {
            for (std::size_t i = 0; i < k; ++i) op[i] = inf;
            return;
        }
        // Puts roughly a million points of work between two interrupt checks: a window of 50
        // points gives a check every 20971 windows. The lower bound of 1 keeps the remainder below
        // from dividing by zero for windows above 2^20 points.
        const std::size_t per_check = std::max<std::size_t>(1, (std::size_t(1) << 20) / mm);
        for (std::size_t i = 0; i < k; ++i) {
            if (i % per_check == 0) zp::check_interrupt();
            if (!normalised(tp + i, zp_)) {
                op[i] = inf;
                continue;
            }
            double s = 0.0;
            for (std::size_t j = 0; j < mm; ++j) s += (zq[j] - zp_[j]) * (zq[j] - zp_[j]);
            op[i] = std::sqrt(s);
        }
    });
    return out;
}

// Both routes give z-normalised Euclidean distances, one per window of T. The naive one normalises
// window by window and gives infinity for constant windows; MASS gets no prepared statistics here
// and derives them from T.
py::object distance(py::object self, py::object Q, py::object T, py::object naive) {
    if (zp::py_truth(naive)) return naive_distance(zp::np().attr("asarray")(Q), zp::np().attr("asarray")(T));
    return kMass(self, Q, T, py::none(), py::none(), py::bool_(true), py::float_(2.0));
}
const zp::Method kDistance{"_distance", "(self, Q, T, naive=False)", distance,
                           "The distance profile of Q against T: by MASS, or window by window when naive."};

// ------------------------------------------------------------------ sizing and searches

// The real value of a size product, infinite when it lies beyond the range of a double.
double product_value(py::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (f == nullptr) {
        // A Python integer too large for a double raises OverflowError, which is swallowed and
        // answered with an infinity of the right sign. Other errors, such as a value that is no
        // number, are passed on.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        zp::drop_error();
        return zp::py_gt(v, py::int_(0)) ? HUGE_VAL : -HUGE_VAL;
    }
    return py::reinterpret_steal<py::float_>(f).cast<double>();
}

// 2**ceil(log2(factor * w)).  A product whose logarithm is not finite is refused naming the
// parameter that makes it so (lookback_win when it is no positive finite number, else the
// factor): a zero or infinite product as the OverflowError its conversion to an integer
// would raise, a negative or NaN one as its ValueError.
py::object lag_of(py::object factor, py::object w, const char *factor_name) {
    // With lookback_win 50, factor 16 gives 800, whose log2 is about 9.64, so the result is 2^10 =
    // 1024; factor 32 gives 1600 and 2048.
    const double p = product_value(zp::py_mul(factor, w));
    // Written as !(p > 0.0) so that NaN is caught along with zero and negative products.
    if (!(p > 0.0) || std::isinf(p)) {
        // Finds out which of the two values to name in the error: lookback_win if it is unusable
        // by itself, otherwise the factor. A window of 50 with factor 0 blames the factor.
        const double wv = product_value(w);
        const bool window = !(wv > 0.0) || std::isinf(wv);
        const zp::Where where = zp::Where::parameter_of("DAMP", window ? "lookback_win" : factor_name);
        const std::string expected = window ? std::string("a positive number of points")
                                            : std::string("a number whose product with lookback_win is positive and "
                                                          "finite");
        zp::raise_wrong_value_also(p == 0.0 || std::isinf(p) ? PyExc_OverflowError : nullptr, where, expected,
                                   window ? w : factor);
    }
    const double k = std::ceil(std::log2(p));
    // Exponents up to 61 fit a signed 64-bit integer with room to spare. Above that the shift is
    // done on Python integers, which have no upper limit.
    if (k < 62.0) return py::int_(zd::power_of_two_above(p));
    // 2**k as a Python integer, beyond 64 bits for a long window
    return py::reinterpret_steal<py::object>(
        PyNumber_Lshift(py::int_(1).ptr(), py::int_(static_cast<long long>(k)).ptr()));
}

// Starts the detector's state afresh, so a second fit does not inherit scores, pruning marks or
// the best score of the first. PV_ holds 1 for a position still to be searched and 0 for a pruned
// one.
py::object pre_fit(py::object self, std::int64_t lenX) {
    if (lenX < 0) zp::raise(PyExc_ValueError, "negative dimensions are not allowed");
    py::object w = zp::read<Params>(self).lookback_win;
    // the sizes first: a refused factor leaves the instance as it was
    py::object x_lag = lag_of(zp::read<Params>(self).lookaback_factor, w, "lookaback_factor");
    py::object lookahead_lag = lag_of(zp::read<Params>(self).lookahead_factor, w, "lookahead_factor");
    self.attr("train_size_") = lenX;
    self.attr("PV_") = zp::np().attr("ones")(lenX, py::arg("dtype") = zp::np().attr("int64"));
    self.attr("aMP_") = zp::np().attr("zeros")(lenX, py::arg("dtype") = zp::np().attr("float64"));
    self.attr("x_lag_") = x_lag;
    self.attr("lookahead_lag_") = lookahead_lag;
    // The first searched position lies four windows in, so its backward search has a past to look
    // at. The product is Python's, as it may exceed 64 bits.
    self.attr("sp_index_") = zp::py_mul(py::int_(4), w);
    self.attr("bsf_") = py::int_(0);
    return py::none();
}
const zp::Method kPreFit{"_pre_fit", "(self, lenX)", pre_fit,
                         "Sizing: train_size_, PV_ (ones), aMP_ (zeros), x_lag_ and lookahead_lag_ (powers of two), "
                         "sp_index_ = 4 * lookback_win and bsf_ = 0."};

// A series the kernels read: a one-dimensional float64 array (an (n, 1) column is read
// flat). Other element types raise the dtype error of the distance computation.
zp::f64_array series_of(py::object self, py::object X, std::size_t w) {
    // A data frame does not become a series here even when it has one column. The distance call is
    // made for the error it may raise; if it returns, the TypeError below follows.
    if (zp::lib::is_data_frame(X)) {
        // the first distance computation decides, as it does for any data frame
        kDistance(self, X[py::slice(0, static_cast<py::ssize_t>(w), 1)], X, py::bool_(false));
        zp::raise(PyExc_TypeError, "DAMP searches one series: give a one-dimensional float64 array, not a DataFrame");
    }
    py::object arr = py::isinstance<py::array>(X) ? X : zp::np().attr("asarray")(X);
    kCheckDtype(self, arr, zp::np().attr("float64"));
    py::object shape = arr.attr("shape");
    const auto ndim = py::len(shape);
    // Accepts shapes (n,) and (n, 1). A single row of shape (1, n) is refused rather than
    // flattened, because its length would count as 1 elsewhere.
    if (!(ndim == 1 || (ndim == 2 && shape[py::int_(1)].cast<py::ssize_t>() == 1)))
        zp::raise(PyExc_ValueError, "DAMP searches one series: X must be one-dimensional, got shape " +
                                        py::str(shape).cast<std::string>());
    return flat(arr);
}

// Builds the kernel's view of the detector from its attributes on each call; the attributes remain
// the lasting record. Whatever the kernel changes in the returned struct is lost unless store_bsf
// writes it back.
zd::SearchState state_of(py::object self) {
    zd::SearchState s;
    const std::int64_t w = window_of(self);
    if (w <= 2) zp::raise(PyExc_ValueError, "All window sizes must be greater than or equal to three");
    s.w = static_cast<std::size_t>(w);
    const std::int64_t xl = lag_value(self.attr("x_lag_"), "x_lag_");
    const std::int64_t la = lag_value(self.attr("lookahead_lag_"), "lookahead_lag_");
    // Raised to 0 before the change to an unsigned type, where -1 would turn into the longest
    // possible reach.
    s.x_lag = static_cast<std::size_t>(std::max<std::int64_t>(xl, 0));
    s.lookahead_lag = static_cast<std::size_t>(std::max<std::int64_t>(la, 0));
    s.bsf = as_double(self.attr("bsf_"));
    return s;
}

// Skips the write when no new best was taken, so bsf_ keeps the very object it had, such as the
// integer 0 set by _pre_fit.
void store_bsf(py::object self, const zd::SearchState &s) {
    if (s.bsf_taken) self.attr("bsf_") = py::float_(s.bsf);
}

// Refuses an unsuitable array instead of converting it, because the kernels write through the
// pointer: a converted copy would take the marks and the detector's own array would stay
// unchanged.
i64_array writable_i64(py::object v, const char *what) {
    if (!py::isinstance<i64_array>(v) || !py::array(v).writeable() ||
        !(py::array(v).flags() & py::array::c_style))
        zp::raise(PyExc_TypeError, std::string(what) + " must be a writable contiguous int64 array");
    return py::reinterpret_borrow<i64_array>(v);
}
// The same rule for the score arrays, which the kernels fill in place.
py::array_t<double, py::array::c_style> writable_f64(py::object v, const char *what) {
    using A = py::array_t<double, py::array::c_style>;
    if (!py::isinstance<A>(v) || !py::array(v).writeable() || !(py::array(v).flags() & py::array::c_style))
        zp::raise(PyExc_TypeError, std::string(what) + " must be a writable contiguous float64 array");
    return py::reinterpret_borrow<A>(v);
}

void check_position(std::int64_t i, std::size_t w, std::size_t len) {
    // The sign is tested first, as a negative i would become huge once unsigned. With 250 points
    // and a window of 50, position 200 is the last one accepted.
    if (i < 0 || static_cast<std::size_t>(i) + w > len)
        zp::raise(PyExc_ValueError, "position " + std::to_string(i) + " needs lookback_win points from it on in a series of " +
                                        std::to_string(len));
}

// The single-position form of the search, used when it is called directly or when fit takes its
// step-by-step loop. It reads the state and the series again for each position, which the one-call
// route in fit_steps avoids.
double backward_processing(py::object self, py::object X, std::int64_t i) {
    zd::SearchState s = state_of(self);
    zp::f64_array x = series_of(self, X, s.w);
    const std::size_t len = static_cast<std::size_t>(x.size());
    check_position(i, s.w, len);
    double score = 0.0;
    const double *xp = x.data();
    run_released([&] {
        zd::Workspace ws;
        score = zd::backward(xp, len, static_cast<std::size_t>(i), s, ws);
    });
    // Written back before returning, because _forward_processing reads bsf_ from the attribute and
    // has to prune against the new best.
    store_bsf(self, s);
    return score;
}
const zp::Method kBackward{"_backward_processing", "(self, X, i)", backward_processing,
                           "Discord score of X[i : i + w] among the subsequences before i, at most x_lag_ back, by "
                           "doubling segments that stop once the score is below bsf_; a finite full look-back score "
                           "above bsf_ raises it."};

// Leaves its result in PV_ itself and returns None. It reads bsf_ but does not store it, so it
// should run after the backward search of the same position.
py::object forward_processing(py::object self, py::object X, std::int64_t i) {
    zd::SearchState s = state_of(self);
    zp::f64_array x = series_of(self, X, s.w);
    const std::size_t len = static_cast<std::size_t>(x.size());
    check_position(i, s.w, len);
    i64_array pv = writable_i64(self.attr("PV_"), "PV_");
    std::int64_t *pvp = pv.mutable_data();
    const std::size_t pv_len = static_cast<std::size_t>(pv.size());
    const double *xp = x.data();
    run_released([&] {
        zd::Workspace ws;
        zd::forward(xp, len, static_cast<std::size_t>(i), s, pvp, pv_len, ws);
    });
    return py::none();
}
const zp::Method kForward{"_forward_processing", "(self, X, i)", forward_processing,
                          "Sets to 0 the PV_ entries of the subsequences from i + w on, at most lookahead_lag_ "
                          "ahead, closer than bsf_ to X[i : i + w] (or at distance 0)."};

// Needs the arrays and sizes that _pre_fit sets. The scores go into aMP_ and the pruning marks
// into PV_ in place, and the best score is stored at the end for the loop that follows.
py::object handle_training(py::object self, py::object X) {
    zd::SearchState s = state_of(self);
    const std::int64_t sp = lag_value(self.attr("sp_index_"), "sp_index_");
    i64_array pv = writable_i64(self.attr("PV_"), "PV_");
    auto amp = writable_f64(self.attr("aMP_"), "aMP_");
    const std::size_t n = first_dim(X);
    if (static_cast<std::size_t>(amp.size()) < static_cast<std::size_t>(pv.size()))
        zp::raise(PyExc_ValueError, "aMP_ and PV_ must have one entry per point");
    // Returns before the series itself is examined, so a short series of an unsuitable type passes
    // without an error here. The first comparison also guards the changes to unsigned types that
    // follow it.
    if (sp < 1 || static_cast<std::size_t>(sp) >= static_cast<std::size_t>(pv.size()) ||
        static_cast<std::size_t>(sp) + s.w > n)
        return py::none();  // no position of the prefix holds a whole subsequence
    zp::f64_array x = series_of(self, X, s.w);
    const std::size_t len = static_cast<std::size_t>(x.size());
    const double *xp = x.data();
    double *ap = amp.mutable_data();
    std::int64_t *pvp = pv.mutable_data();
    const std::size_t pv_len = static_cast<std::size_t>(pv.size());
    run_released([&] {
        zd::Workspace ws;
        zd::training_prefix(xp, len, static_cast<std::size_t>(sp), s, ap, pvp, pv_len, ws);
    });
    store_bsf(self, s);
    return py::none();
}
const zp::Method kHandleTraining{"_handle_training", "(self, X)", handle_training,
                                 "Exact scores of the positions sp_index_ .. sp_index_ + 16 w - 1 against their whole "
                                 "past, bsf_ the largest finite score, and the look-ahead pruning."};

// ------------------------------------------------------------------ fit, score

// scikit-learn's checks of a series, where they agree with the search: NaN and infinite
// points are the search's own business (their subsequences score infinity), a short series
// of any element type is passed over unsearched, but an empty, complex or more than
// two-dimensional series is refused with check_array's ValueError.
void check_series(py::object self, py::object X) {
    zp::check_table(X, self, {.allow_nan = true, .series = true});
}

// Checks come before _pre_fit, so refused input leaves an earlier fit as it was. Afterwards two
// routes lead to the same attributes: a loop over the three step methods, or one kernel call for
// everything.
py::object fit_steps(py::object self, py::object X) {
    window_of(self);
    check_series(self, X);
    kPreFit(self, static_cast<std::int64_t>(zp::length(X)));
    const auto n = static_cast<std::int64_t>(zp::length(X));
    // The detector still counts as fitted: its sizes are set, PV_ stays at ones and aMP_ at zeros.
    if (nothing_searched(self, n)) return self;  // no subsequence is searched
    const std::int64_t w = window_of(self);
    const std::int64_t sp = as_int(self.attr("sp_index_"), "sp_index_");
    const auto p = zp::read<Params>(self);
    // Asks whether the three steps are still this class's own. If a subclass has replaced one of
    // them, the loop below calls them through the instance; otherwise the kernels do the same work
    // without returning to Python for each position.
    const bool own = kHandleTraining.runs_own(self) && kBackward.runs_own(self) && kForward.runs_own(self);
    if (!own) {
        if (zp::py_truth(p.handle_training)) kHandleTraining(self, X);
        for (std::int64_t i = sp; i <= n - w; ++i) {
            zp::check_interrupt();
            // PV_ is read afresh at each position because an earlier _forward_processing may have
            // cleared this entry. A pruned position keeps what aMP_ already holds.
            if (py::int_(self.attr("PV_")[py::int_(i)]).cast<std::int64_t>() == 0) continue;
            // Backward comes before forward: it may raise bsf_, and the forward step prunes
            // against that value.
            self.attr("aMP_")[py::int_(i)] = py::float_(kBackward(self, X, i));
            kForward(self, X, i);
        }
        return self;
    }
    zd::SearchState s = state_of(self);
    zp::f64_array x = series_of(self, X, s.w);
    i64_array pv = writable_i64(self.attr("PV_"), "PV_");
    auto amp = writable_f64(self.attr("aMP_"), "aMP_");
    // Settled before the GIL is released, since the truth of a Python object cannot be asked for
    // inside the kernel call.
    const bool training = zp::py_truth(p.handle_training);
    const std::size_t len = static_cast<std::size_t>(x.size());
    const double *xp = x.data();
    double *ap = amp.mutable_data();
    std::int64_t *pvp = pv.mutable_data();
    try {
        run_released([&] {
            zd::Workspace ws;
            zd::SeriesStats st;
            // The window statistics are computed once and shared by the training pass and the main
            // loop, which read the same series.
            zd::series_stats(xp, len, s.w, st);
            if (training) zd::training_prefix(xp, len, static_cast<std::size_t>(sp), st, s, ap, pvp, len, ws);
            zd::fit_loop(xp, len, static_cast<std::size_t>(sp), st, s, ap, pvp, ws);
        });
    } catch (py::error_already_set &) {
        // The kernels write scores in place, so on failure the best score reached so far is stored
        // to match them before the error goes on. The wrapper in fit then takes care of an
        // interruption.
        store_bsf(self, s);
        throw;
    }
    store_bsf(self, s);
    return self;
}

// An interrupted fit or scoring leaves the detector as the call found it.
py::object fit(py::object self, py::object X, py::object) {
    return zp::undo_on_interrupt(self, [&] { return fit_steps(self, X); });
}

py::object score_steps(py::object self, py::object X) {
    py::list fitted;
    // These four come from fit and are all that scoring takes from it. The fitted arrays are not
    // needed, so the scored series may have a different length.
    for (const char *name : {"x_lag_", "lookahead_lag_", "sp_index_", "bsf_"}) fitted.append(name);
    kCheckIsFitted()(self, fitted);
    check_series(self, X);
    const auto n = static_cast<std::int64_t>(zp::length(X));
    py::object test_pv = zp::np().attr("ones")(n, py::arg("dtype") = zp::np().attr("int64"));
    py::object test_amp = zp::np().attr("zeros")(n, py::arg("dtype") = zp::np().attr("float64"));
    // The attribute and the returned array are the same object, so a caller who changes the result
    // changes test_aMP_ too. The next call makes new arrays and leaves the old result alone.
    self.attr("test_PV_") = test_pv;
    self.attr("test_aMP_") = test_amp;
    // A series too short to be searched scores 0 throughout, not NaN.
    if (nothing_searched(self, n)) return test_amp;  // no position is searched
    const std::int64_t sp = as_int(self.attr("sp_index_"), "sp_index_");
    // Starts from the bsf_ left by fit or by the previous scoring. Because a call may raise it,
    // scoring the same series twice can prune more the second time and give different scores.
    zd::SearchState s = state_of(self);
    zp::f64_array x = series_of(self, X, s.w);
    i64_array pv = writable_i64(test_pv, "test_PV_");
    auto amp = writable_f64(test_amp, "test_aMP_");
    const std::size_t len = static_cast<std::size_t>(x.size());
    const double *xp = x.data();
    double *ap = amp.mutable_data();
    std::int64_t *pvp = pv.mutable_data();
    try {
        run_released([&] {
            zd::Workspace ws;
            // Position 0 has no earlier subsequence to be compared with, so the loop starts at 1
            // at the earliest.
            zd::score_loop(xp, len, static_cast<std::size_t>(std::max<std::int64_t>(sp, 1)), s, ap, pvp, ws);
        });
    } catch (py::error_already_set &) {
        store_bsf(self, s);
        throw;
    }
    store_bsf(self, s);
    return test_amp;
}

py::object anomaly_score(py::object self, py::object X) {
    return zp::undo_on_interrupt(self, [&] { return score_steps(self, X); });
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Discord aware matrix profile detector of a univariate series.";
    zp::ClassBuilder c(m, "DAMP", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Discord aware Matrix Profile for Time Series");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit,
          "Sizes the state, scores the training prefix exactly (handle_training), then scores every unpruned "
          "position from sp_index_ to len(X) - w into aMP_; returns self. X: a one-dimensional float64 array; "
          "NaN and infinite points are searched (their subsequences score infinity), while an empty, complex or "
          "more than two-dimensional X raises scikit-learn's ValueError. A lookback_win longer than a fifth of "
          "the series searches nothing, also one whose sizes exceed 64 bits.");
    c.def("predict", "(self, X)", [](py::object, py::object) { return py::none(); },
          "None: this detector gives scores, not labels.");
    c.def("anomaly_score", "(self, X)", anomaly_score,
          "Scores a series into test_aMP_ (returned) with test_PV_ as its pruning vector: the backward search "
          "looks into the series' own past (the positions before sp_index_ get no search and score 0, as in fit), the forward pruning "
          "marks test_PV_, a pruned position scores the previous score less 1e-5 (at least 0); bsf_ carries over "
          "and may rise. The fitted aMP_ and PV_ are not touched.");
    // The steps are published as methods so that a subclass can replace them. fit notices a
    // replaced training, backward or forward step, whereas anomaly_score runs its search loop in
    // the kernel and does not call those methods.
    c.def(kPreFit);
    c.def(kHandleTraining);
    c.def(kTranspose);
    c.def(kCheckDtype);
    c.def(kCheckWindow);
    c.def(kBackward);
    c.def(kForward);
    c.def(kDistance);
    c.def(kPreprocessCopy);
    c.def(kFinalMass);
    c.def(kSquaredProfile);
    c.def(kSquaredDistance);
    c.def(kSlidingDot);
    c.def(kMeanStd);
    c.def(kPreprocess);
    c.def(kDistanceProfile);
    c.def(kMass);
    c.finish();
}
