/*
 * Supplies what change point detectors on page matrices have in common: estimates of how far a
 * base matrix shifts, conversions between numpy arrays and C++ matrices, and the Python methods
 * wrapped around a scan. fit, fit_predict and anomaly_score store the series in ts_; predict and
 * anomaly_score run the scan handed to def_scan_methods, which leaves its results on the detector
 * as attributes. rebuild gathers the rank, singular values, basis and shifts of one base matrix.
 * The fixed and moving variants call the same kernels and differ in the ShiftRules they pass.
 */
#include "zentra/domain/changepoint.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/shared_errors.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py::changepoint {

namespace {

py::object linalg_error() { return zentra::py::import_module("numpy.linalg").attr("LinAlgError"); }

// Runs a kernel call, turning its exceptions into the errors the callers see.
template <class F>
auto guarded(F &&f) -> decltype(f()) {
    // Needs the GIL, since the handlers create Python exceptions. An exception of another type
    // passes through unchanged.
    try {
        return f();
    } catch (const zc::NotConverged &e) {
        raise(linalg_error().ptr(), e.what());
    } catch (const zc::RankTooLarge &e) {
        raise(PyExc_RuntimeError, e.what());
    } catch (const std::length_error &e) {
        raise(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    }
}

// Takes Python and numpy integers; 3.0 is refused although it is whole, and True is refused rather
// than read as rank 1.
std::size_t rank_of(py::handle r) {
    if (!PyIndex_Check(r.ptr()) || PyBool_Check(r.ptr()))
        raise(PyExc_TypeError, "the rank must be an integer, got " + py::repr(r).cast<std::string>());
    const auto v = py::int_(py::reinterpret_borrow<py::object>(r)).cast<long long>();
    // Has to precede the cast, which would turn -1 into an enormous unsigned rank.
    if (v < 0) raise(PyExc_ValueError, "the rank must not be negative, got " + std::to_string(v));
    return static_cast<std::size_t>(v);
}

// int(x) of a training width: none when not positive; one beyond any page matrix (2**32
// columns or more) as 2**32, so that the page width times the series stays within 64 bits.
std::size_t truncated(double x) {
    // Written as a negation so that NaN, which fails each comparison, also gives 0.
    if (!(x > 0)) return 0;
    // The bound is tested before the cast because converting a double beyond the integer's range
    // is undefined. For example 7.5 gives 7.
    return x < 0x1p32 ? static_cast<std::size_t>(std::trunc(x)) : std::size_t{1} << 32;
}

// The training share; an infinite or NaN one, whose width int() cannot take, is refused naming it
// (infinite as the OverflowError of int(), NaN as its ValueError).
double training_ratio(py::handle self) {
    // The original object is kept beside the converted number so that the refusal can show what
    // was given. A zero or negative share is finite, passes, and becomes a width of 0 in
    // truncated.
    py::object given = self.attr("training_ratio");
    const double ratio = py::float_(given).cast<double>();
    const std::string owner = py::str(py::type::handle_of(self).attr("__name__"));
    require_finite(ratio, Where::parameter_of(owner, "training_ratio"), given, "a finite float", PyExc_OverflowError);
    return ratio;
}

// Pages are truncated before multiplying, so the training part ends on a page boundary: 3 series,
// 10 pages and a share of 0.75 give 3 x 7 = 21 columns, where truncating 30 x 0.75 would give 22
// and split a page. The window then moves by one page of 3 columns.
zc::ShiftRules fixed_rules(py::object self) {
    const double ratio = training_ratio(self);
    const auto series = self.attr("no_ts_").cast<std::size_t>();
    const auto pages = self.attr("cols_ts_").cast<std::size_t>();
    return {series * truncated(static_cast<double>(pages) * ratio), series, series, 1e-10,
            "Training matrix size is less than the rank"};
}

// Here the width comes from the matrix itself and each column counts alone: 10 columns and a share
// of 0.75 give a width of 7, moved by 1, with nothing added to the result.
zc::ShiftRules moving_rules(py::object self, const zc::Matrix &m) {
    const double ratio = training_ratio(self);
    return {truncated(static_cast<double>(m.cols()) * ratio), 1, 1, 0.0,
            "training matrix size is less than the rank"};
}

// Matrix and rank are converted outside guarded, so their own Python errors arrive as they are and
// only kernel failures are translated.
py::object singular(const zc::ShiftRules &rules, py::object matrix, py::object r) {
    const zc::Matrix m = as_matrix(matrix);
    const std::size_t rank = rank_of(r);
    return py::float_(guarded([&] { return zc::singular_shift(m, rank, rules); }));
}

py::object distance(py::object self, const zc::ShiftRules &rules, py::object matrix, py::object r) {
    const zc::Matrix m = as_matrix(matrix);
    const std::size_t rank = rank_of(r);
    // The row count is read from the detector's attribute and not from the matrix, so rows has to
    // be set before this is called.
    const auto rows = self.attr("rows").cast<std::size_t>();
    auto [shift, eps] = guarded([&] { return zc::distance_shift(m, rank, rows, rules); });
    return py::make_tuple(shift, eps);
}

// The rules are built first, so a bad training share is reported before the matrix is looked at.
py::object fixed_singular(py::object self, py::object matrix, py::object r) { return singular(fixed_rules(self), matrix, r); }
py::object fixed_distance(py::object self, py::object matrix, py::object r) {
    return distance(self, fixed_rules(self), matrix, r);
}
py::object moving_singular(py::object self, py::object matrix, py::object r) {
    // The rules need the column count, so the matrix is converted here first and a wrong shape is
    // reported before a bad training share.
    return singular(moving_rules(self, as_matrix(matrix)), matrix, r);
}
py::object moving_distance(py::object self, py::object matrix, py::object r) {
    return distance(self, moving_rules(self, as_matrix(matrix)), matrix, r);
}

}  // namespace

// The moving pair further down has the same Python names, so a class can carry one pair or the
// other; rebuild picks the pair by its moving flag.
const Method<py::object(py::object, py::object, py::object)> kFixedSingularShift{
    "_estimate_singular_shift_c", "(self, matrix, r)", fixed_singular,
    "The largest distance of the leading r singular values of a training-width window, moved one page "
    "(all series) at a time, from those of the training part (the first int(cols_ts_ x training_ratio) "
    "pages), plus 1e-10. RuntimeError when the training part has fewer than r columns."};
// With eps = 0.4, 5 rows, r = 2 and a noise variance of 0.1 the pair is 0.4 + 3 x 0.1 = 0.7 and
// 0.4 + 1e-10. A page whose two series have norms 3 and 4 counts as 7 and would give eps = 49.
const Method<py::object(py::object, py::object, py::object)> kFixedDistanceShift{
    "_estimate_distance_shift_c", "(self, matrix, r)", fixed_distance,
    "(eps + (rows - r) x noise variance, eps + 1e-10): eps is the square of the largest per-page sum of "
    "the series' norms of the test columns projected off the training part's leading r directions; the "
    "noise is the matrix less its best rank-r approximation."};
const Method<py::object(py::object, py::object, py::object)> kMovingSingularShift{
    "_estimate_singular_shift_c", "(self, matrix, r)", moving_singular,
    "The largest distance of the leading r singular values of a training-width window, moved one column at "
    "a time, from those of the training part (the first int(columns x training_ratio) columns). "
    "RuntimeError when the training part has fewer than r columns."};
// Columns are not summed by page here: norms of 3 and 4 give a largest norm of 4 and eps = 16.
const Method<py::object(py::object, py::object, py::object)> kMovingDistanceShift{
    "_estimate_distance_shift_c", "(self, matrix, r)", moving_distance,
    "(eps + (rows - r) x noise variance, eps): eps is the square of the largest norm of a test column "
    "projected off the training part's leading r directions; the noise is the matrix less its best rank-r "
    "approximation."};

// Copies the values, so later changes to the array do not reach the matrix.
zc::Matrix as_matrix(py::handle a) {
    const f64_array arr = array_from<double>(a);
    if (arr.ndim() != 2)
        raise(PyExc_ValueError, "expected a 2-D page matrix, got " + std::to_string(arr.ndim()) + " dimension(s)");
    zc::Matrix m(arr.shape(0), arr.shape(1));
    // The index assumes row order without gaps: in a 2 x 3 array, element (1, 2) is read at 1 x 3
    // + 2 = 5. Writing through m(i, j) keeps this independent of how the matrix stores its
    // elements.
    for (py::ssize_t i = 0; i < arr.shape(0); ++i)
        for (py::ssize_t j = 0; j < arr.shape(1); ++j) m(i, j) = arr.data()[i * arr.shape(1) + j];
    return m;
}

py::array_t<double> to_array(const zc::Matrix &m) {
    py::array_t<double> a({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
    double *p = a.mutable_data();
    // array_t lays out a new array in row order, hence the same index formula as in as_matrix.
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) p[i * m.cols() + j] = m(i, j);
    return a;
}

// Hands out a pointer into values without copying, so the Series must outlive the table.
zc::Table Series::table() const {
    return {values.data(), static_cast<std::size_t>(values.shape(0)), static_cast<std::size_t>(values.shape(1))};
}

Series read_series(py::object ts) {
    Series s{array_from<double>(ts)};
    // A single series has to come as one column; a 1-D array is refused rather than reshaped.
    if (s.values.ndim() != 2)
        raise(PyExc_ValueError, "the series must be a 2-D table (one row per time step, one column per series), "
                                "got " + std::to_string(s.values.ndim()) + " dimension(s)");
    return s;
}

// Computes everything a scan needs to know about one base matrix. The decomposition comes first,
// so a failure to converge is raised before any rank is estimated.
Base rebuild(py::object self, const zc::Matrix &base_matrix, py::object rank, py::handle module, bool moving) {
    Base b;
    const zc::Thin svd = guarded([&] { return zc::thin_svd(base_matrix, true); });
    py::object base = to_array(base_matrix);
    py::object r = rank;
    // None and 0 both count as no rank given and lead to an estimate from the matrix.
    if (!py_truth(rank)) r = module.attr("utils").attr("estimate_rank")(base, 0.95);
    b.r = rank_of(r);
    b.singular_values = zc::head(svd.S, b.r);
    b.perp_basis = zc::tail_columns(svd.U, b.r);
    // The resolved rank is passed on, not the argument, so both shifts use the same r as the
    // stored singular values and basis.
    py::object rr = py::int_(b.r);
    b.singular_shift = py::float_((moving ? kMovingSingularShift : kFixedSingularShift)(self, base, rr)).cast<double>();
    // The order matters: the first value is the shift with the noise term, the second the eps part
    // alone.
    py::tuple pair = (moving ? kMovingDistanceShift : kFixedDistanceShift)(self, base, rr);
    b.distance_shift = py::float_(pair[0]).cast<double>();
    b.eps = py::float_(pair[1]).cast<double>();
    return b;
}

// Accepts what Python's float() accepts, which includes a text such as "0.5".
double number_param(py::handle value, const char *name) {
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        drop_error();  // a KeyboardInterrupt of a __float__ goes on as itself
        raise(PyExc_TypeError, std::string(name) + " must be a number, got " + py::repr(value).cast<std::string>());
    }
    return py::reinterpret_steal<py::float_>(f).cast<double>();
}

namespace {

constexpr std::string_view kNumbers = "a series or a table of numbers";

// The series as fit stores it: numpy's array of the signal (a data frame gives its values), its
// dtype kept.  fit converts and checks nothing more.
py::object series_of(py::object signal) {
    // asarray does not copy an existing array, so ts_ may share memory with the caller's signal,
    // and a change made in place before predict is then scanned.
    return zentra::py::import_module("numpy").attr("asarray")(lib::is_data_frame(signal) ? signal.attr("values") : signal);
}

// The methods that scan a series given to them (anomaly_score, fit_predict) refuse one whose
// values are no numbers before they store it, naming their argument (`where`) and showing the
// signal as the caller gave it: numpy's ValueError (a text among numbers), or its TypeError (a
// dict, a None), which is also a ValueError, the class the scan's refusal of a value that is no
// table (a dict is a 0-d array) has always had.
py::object scanned_series(py::object signal, const Where &where) {
    py::object values = series_of(signal);
    try {
        // A trial conversion whose result is dropped; the values are returned in their own dtype,
        // as fit would store them.
        array_from<double>(values);
    } catch (py::error_already_set &e) {
        pass_interrupts(e);
        if (!e.matches(PyExc_TypeError)) raise_unconvertible(e, where, kNumbers, signal);
        raise_from(e, value_error_class({PyExc_TypeError}).ptr(), wrong_value_text(where, kNumbers, signal));
    }
    return values;
}

// Relies on ts_ being present and None until a series is stored.
void check_fitted(py::object self) {
    if (self.attr("ts_").is_none())
        raise(PyExc_AttributeError,
              "ts_ is None. This exception is usually raised since predict() was called before fit().");
}

}  // namespace

// Both closures that need the names share one immutable copy through the shared pointer, so the
// strings live as long as either method does.
void def_scan_methods(ClassBuilder &c, ScanFn scan) {
    // the qualified names the refusals of a scanned series name, kept for the life of the class
    struct Names {
        std::string fit_predict, anomaly_score;
    };
    auto names = std::make_shared<const Names>(Names{c.name() + ".fit_predict", c.name() + ".anomaly_score"});
    c.def("fit", "(self, signal)",
          [](py::object self, py::object signal) {
              self.attr("ts_") = series_of(signal);
              return self;
          },
          "Stores the series as the array ts_ (a data frame gives its values); returns self. Nothing is checked "
          "here: the scan reads the values.");
    c.def("predict", "(self)",
          [scan](py::object self) {
              check_fitted(self);
              // The scan has to run first, as it is what writes the cp_ returned next.
              scan(self);
              return self.attr("cp_");
          },
          "Scans the stored series and returns cp_: -1 at change points, 1 elsewhere.");
    c.def("fit_predict", "(self, signal)",
          [names](py::object self, py::object signal) {
              // The check runs before the assignment, so a refused signal leaves the earlier ts_
              // in place.
              self.attr("ts_") = scanned_series(signal, Where::argument(names->fit_predict, "signal"));
              // Goes through the attribute, so a subclass that overrides predict has its own
              // version called.
              return self.attr("predict")();
          },
          "fit, then predict; a series whose values are no numbers is refused before it is stored.");
    c.def("anomaly_score", "(self, X)",
          [scan, names](py::object self, py::object X) {
              // Replaces the stored series as well, so a later predict scans X.
              self.attr("ts_") = scanned_series(X, Where::argument(names->anomaly_score, "X"));
              scan(self);
              // For 100 scores the result has 200 values: 0..99 are the distance sums and 100..199
              // the singular ones.
              return zentra::py::import_module("numpy").attr("hstack")(
                  py::make_tuple(self.attr("distance_cusum_score_"), self.attr("singular_cusum_score_")));
          },
          "Fits X, scans it and returns the distance cumulative sums followed by the singular ones (2n values); "
          "a series whose values are no numbers is refused before it is stored.");
    // predict and anomaly_score call the captured scan directly and not through this attribute.
    c.def("_calculate_anomalies", "(self)", scan, "The scan: writes the scores, the sums and cp_.");
}

// A new array_t has uninitialised memory, so it is cleared here; all zero bytes are 0.0 as a
// double.
py::array_t<double> zero_scores(std::size_t n) {
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    std::memset(a.mutable_data(), 0, n * sizeof(double));
    return a;
}

// Asks the stored object for its ndim without converting any values, so it must be given an array.
void require_table(py::handle raw, const char *cls) {
    const int ndim = raw.attr("ndim").cast<int>();
    if (ndim != 2)
        raise(PyExc_ValueError, std::string(cls) +
                                    " scans a 2-D table (one row per time step, one column per series); got " +
                                    std::to_string(ndim) + " dimension(s)");
}

// The arrays are put on the detector before they are filled. The raw pointers write into those
// same arrays, so each score is visible from Python at once, and a scan that stops midway leaves
// its partial scores there. The pointers stay valid because the returned struct holds the arrays
// too.
ScanScores scan_scores(py::handle self, std::size_t n) {
    ScanScores s{zero_scores(n), zero_scores(n), zero_scores(n), zero_scores(n)};
    self.attr("distance_score_") = s.distance;
    self.attr("singular_score_") = s.singular;
    self.attr("distance_cusum_score_") = s.distance_cusum;
    self.attr("singular_cusum_score_") = s.singular_cusum;
    s.d = s.distance.mutable_data();
    s.g = s.singular.mutable_data();
    s.dc = s.distance_cusum.mutable_data();
    s.sc = s.singular_cusum.mutable_data();
    return s;
}

// Translates only a failure to converge; unlike guarded, it lets rank and argument errors pass as
// C++ exceptions.
zc::Vector leading_singular_values(const zc::Matrix &page, std::size_t r) {
    try {
        return zc::head(zc::singular_values(page), r);
    } catch (const zc::NotConverged &e) {
        raise(linalg_error().ptr(), e.what());
    }
}

}  // namespace zentra::py::changepoint
