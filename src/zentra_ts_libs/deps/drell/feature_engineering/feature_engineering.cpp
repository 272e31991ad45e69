// Trailing moving averages of chosen columns, appended to the table.
#include <cmath>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/params.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives transform access to numpy and pandas by name; the module body binds it and registers both
// names before the class is built.
zp::Globals G;

// min_periods is held as a Python object so that None stays distinct from any number; transform
// then replaces None with window_size.
struct Params {
    std::int64_t window_size = 1;
    py::object min_periods, column_names, columns_to_be_ignored;
    template <class D>
    static void declare(D &d) {
        d.param("window_size", &Params::window_size, 1, "Rows of each window (the row and the ones before it).");
        d.param("min_periods", &Params::min_periods, nullptr,
                "Present values a window needs to have a mean (None: window_size).");
        d.param("column_names", &Params::column_names, nullptr, "Columns whose moving averages are added.");
        d.param("columns_to_be_ignored", &Params::columns_to_be_ignored, nullptr,
                "Columns that get no moving average (every other column gets one).");
    }
};

// Trailing mean of every window of `w` rows (shorter at the start) with at least `need`
// present values, else NaN; each window summed directly, so no digits are lost on long columns.
std::vector<double> trailing_mean(const double *x, std::size_t n, std::size_t w, std::size_t need) {
    std::vector<double> out(n);
    for (std::size_t r = 0; r < n; ++r) {
        // Comparing before subtracting keeps the unsigned index from wrapping below zero. With w =
        // 3, row 1 starts at 0 and averages two rows, while row 4 starts at 2 and averages rows 2
        // to 4.
        const std::size_t from = r + 1 >= w ? r + 1 - w : 0;
        double sum = 0;
        std::size_t count = 0;
        // The work grows with n times w, the price of summing each window afresh.
        for (std::size_t i = from; i <= r; ++i)
            if (!std::isnan(x[i])) sum += x[i], ++count;
        // For 1, NaN, 3 with w = 2 and need = 1 the means are 1, 1, 3; with need = 2 all three are
        // NaN. The test on count keeps a window without present values at NaN even when need is 0.
        out[r] = count >= need && count > 0 ? sum / static_cast<double>(count) : NAN;
    }
    return out;
}

py::object transform(py::object self, py::object X, py::kwargs) {
    // An array becomes a frame whose columns are labelled 0, 1, 2 and so on, which is where a name
    // like 0_mavg_3 comes from.
    if (py::isinstance(X, G("np").attr("ndarray"))) X = G("pd").attr("DataFrame")(X);
    if (!zp::lib::is_data_frame(X)) zp::raise(PyExc_Exception, "Input data must be either pandas dataframe or numpy ndarray.");
    const auto p = zp::read<Params>(self);
    if (!p.column_names.is_none() && !p.columns_to_be_ignored.is_none())
        zp::raise(PyExc_ValueError, "Please specify either column_names or columns_to_be_ignored");
    // Has to precede the conversion to an unsigned size further down, where a negative window
    // would turn into a huge one. It also keeps the slice start at the end from being negative.
    if (p.window_size < 1) zp::raise(PyExc_ValueError, "window_size must be at least 1, got " + std::to_string(p.window_size));
    // By default a window needs all its rows present, so one missing value blanks the window_size
    // means that cover it. A min_periods above window_size can never be met and gives only NaN.
    std::int64_t need = p.window_size;
    if (!p.min_periods.is_none())
        need = zp::int_of(p.min_periods, zp::Where::parameter_of("MovingAverage", "min_periods"),
                          "a finite count of present values that fits in 64 bits, or None");
    py::list chosen;
    if (!p.column_names.is_none()) {
        for (py::handle c : p.column_names) chosen.append(c);
    } else if (!p.columns_to_be_ignored.is_none()) {
        py::object skip = zentra::py::import_module("builtins").attr("set")(p.columns_to_be_ignored);
        for (py::handle c : X.attr("columns"))
            if (!skip.contains(c)) chosen.append(c);
    } else {
        for (py::handle c : X.attr("columns")) chosen.append(c);
    }
    const auto w = static_cast<std::size_t>(p.window_size);
    // A negative min_periods is treated as 0, which in trailing_mean behaves like 1.
    const auto n_need = static_cast<std::size_t>(std::max<std::int64_t>(need, 0));
    py::object out = X.attr("copy")();
    py::list names, columns;
    for (py::handle c : chosen) {
        // Read from X, not from the copy, and converted to contiguous doubles for the pointer
        // loop. A value that cannot be turned into a float raises here, before anything has been
        // added.
        zp::f64_array v = zp::as_f64(G("np").attr("ascontiguousarray")(X[c].attr("to_numpy")(), "float64"));
        std::vector<double> mean;
        {
            ::zentra::py::WithoutGil nogil;
            // Runs with the interpreter lock released, so it may touch only the raw doubles and
            // C++ vectors; v stays in scope and keeps the buffer alive.
            mean = trailing_mean(v.data(), static_cast<std::size_t>(v.size()), w, n_need);
        }
        names.append(py::str(c).cast<std::string>() + "_mavg_" + std::to_string(p.window_size));
        columns.append(py::array_t<double>(static_cast<py::ssize_t>(mean.size()), mean.data()));
    }
    // Columns are added only once all the means exist. A label already in the table is
    // overwritten, and the shared index keeps the rows matched.
    for (std::size_t i = 0; i < py::len(names); ++i)
        out[names[i]] = G("pd").attr("Series")(columns[i], py::arg("index") = out.attr("index"));
    // With window_size 3 this is iloc[2:], dropping the two rows whose windows are short; with 1
    // nothing is dropped. A table with fewer rows than that comes back empty but with all its
    // columns.
    return out.attr("iloc")[py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(p.window_size - 1).ptr(), nullptr, nullptr))];
}

py::object fit(py::object self, py::object, py::object, py::kwargs) { return self; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Trailing moving averages of chosen columns of a table.";
    G.bind(m);
    zp::lazy_globals(m, {{"np", "numpy"}, {"pd", "pandas"}});
    zp::ClassBuilder c(m, "MovingAverage", {},
                       "Adds, for each chosen column, its trailing mean over window_size rows (the mean of the present "
                       "values when there are at least min_periods of them) as <label>_mavg_<window_size>, after all "
                       "columns of the table, and drops the first window_size - 1 rows by position (labels kept). The "
                       "columns are column_names, or every column but columns_to_be_ignored (in the table's order), or "
                       "all; giving both lists raises ValueError.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None, **kwargs)", fit, "Learns nothing; returns the object.");
    c.def("transform", "(self, X, **kwargs)", transform,
          "The table (an array becomes a frame with positional labels) with the moving-average columns appended and "
          "the first window_size - 1 rows dropped.");
    c.finish();
}
