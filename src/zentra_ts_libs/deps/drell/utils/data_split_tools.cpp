// Operations over tables: label split, ordered and random train/test splits, name
// membership and the built-in seasonal sample series.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

py::object column(py::handle values, std::size_t position) { return values[py::make_tuple(all_rows(), position)]; }

// A float count converted as int() converts it (truncation toward zero), of any size.  A
// count that is not finite is refused naming the argument it came from: infinite as the
// OverflowError int() raises, NaN as its ValueError.
py::int_ to_count(double v, const char *arg, py::handle given) {
    zp::require_finite(v, zp::Where::argument("train_test_split", arg), given, "a number giving a finite row count",
                       PyExc_OverflowError);
    return py::reinterpret_steal<py::int_>(PyLong_FromDouble(std::trunc(v)));
}

// Data columns are every column that is not a label column; with a row-wise label
// column its values label every row, otherwise each data column takes the label
// column that names its position (NaN labels where none does).
py::tuple data_label_split(py::object test_data, py::object label_prefix) {
    py::object V = zp::lib::is_data_frame(test_data) ? test_data.attr("values") : test_data;
    py::list names(test_data.attr("columns"));
    std::optional<std::string> prefix;
    if (!label_prefix.is_none()) {
        if (!PyUnicode_Check(label_prefix.ptr()))
            zp::raise(PyExc_TypeError, "label_prefix must be a string or None, got " + zp::type_name(label_prefix));
        if (zp::length(label_prefix) > 0) prefix = label_prefix.attr("strip")().cast<std::string>();
    }

    std::vector<bool> is_label(names.size(), false);
    std::optional<std::size_t> row_label;
    py::dict by_position;
    if (prefix) {
        const py::str P(*prefix);
        for (std::size_t p = 0; p < names.size(); ++p) {
            py::handle c = names[p];
            if (!PyUnicode_Check(c.ptr()))
                zp::raise(PyExc_TypeError, "column names must be strings, got " + zp::type_name(c) + " " +
                                               py::repr(c).cast<std::string>());
            if (!zp::py_truth(c.attr("startswith")(P))) continue;
            py::object suffix = c[py::slice(py::int_(zp::length(P)), py::none(), py::none())];
            if (zp::length(suffix) == 0) {
                row_label = p;
            } else {
                PyObject *k = PyLong_FromUnicodeObject(suffix.ptr(), 10);
                if (!k) throw py::error_already_set();
                by_position[py::reinterpret_steal<py::object>(k)] = column(V, p);
            }
            is_label[p] = true;
        }
    }
    std::vector<std::size_t> data_positions;
    for (std::size_t p = 0; p < names.size(); ++p)
        if (!is_label[p]) data_positions.push_back(p);
    if (data_positions.empty())
        zp::raise(PyExc_ValueError, "every column of the table is a label column: no data column is left");

    py::object data = data_positions.size() == 1 ? column(V, data_positions[0])
                                                 : V[py::make_tuple(all_rows(), py::cast(data_positions))];
    if (!prefix) return py::make_tuple(data, py::none());
    if (row_label) return py::make_tuple(data, column(V, *row_label));
    py::object np = zp::lib::numpy();
    const py::ssize_t n = zp::length(V);
    py::list labels;
    for (std::size_t q : data_positions) {
        py::int_ key(q);
        labels.append(by_position.contains(key) ? py::object(by_position[key])
                                                : np.attr("full")(n, np.attr("nan")));
    }
    if (labels.size() == 1) return py::make_tuple(data, labels[0]);
    return py::make_tuple(data, np.attr("column_stack")(labels));
}

py::tuple train_test_split(py::object df, py::object test_size, py::object test_rows) {
    py::object n_rows = df.attr("shape")[py::int_(0)];
    const double rows = zp::as_real(n_rows, "the row count");
    // an integer count is subtracted exactly, whatever its size
    const bool whole = !test_rows.is_none() && PyIndex_Check(test_rows.ptr()) && PyIndex_Check(n_rows.ptr()) &&
                       !py::isinstance<py::array>(test_rows);
    const py::int_ cut = whole ? py::int_(zp::py_int(zp::py_sub(n_rows, test_rows)))
                         : test_rows.is_none()
                             ? to_count(std::floor(rows * (1.0 - zp::as_real(test_size, "test_size"))), "test_size",
                                        test_size)
                             : to_count(rows - zp::as_real(test_rows, "test_rows"), "test_rows", test_rows);
    return py::make_tuple(df[py::slice(py::none(), cut, py::none())], df[py::slice(cut, py::none(), py::none())]);
}

// The test rows are drawn from the global numpy generator.  The training part is
// every row not drawn, by position, so that rows sharing an index label with a
// drawn row stay in the training part.
py::tuple random_train_test_split(py::object df, py::object test_size) {
    // the sampling answers a fraction outside [0, 1] itself, but a NaN passes its range check and
    // fails its row count's int() raw
    if (zp::is_nan_number(test_size))
        zp::raise_wrong_value(zp::Where::argument("random_train_test_split", "test_size"),
                              "a fraction of the rows in [0, 1]", test_size);
    py::object pd = zp::lib::pandas();
    if (zp::is_instance(df, zp::lib::numpy().attr("ndarray"))) df = pd.attr("DataFrame")(df);
    if (!zp::has_attr(df, "index") || zp::py_truth(df.attr("index").attr("is_unique"))) {
        py::object test = df.attr("sample")(py::arg("frac") = test_size);
        return py::make_tuple(df.attr("drop")(test.attr("index")), test);
    }
    const py::ssize_t n = zp::length(df);
    py::object positions = pd.attr("RangeIndex")(n).attr("to_series")().attr("sample")(py::arg("frac") = test_size);
    py::array_t<std::int64_t> drawn = positions.attr("to_numpy")();
    py::array_t<bool> keep(n);
    std::fill(keep.mutable_data(), keep.mutable_data() + n, true);
    for (py::ssize_t i = 0; i < drawn.size(); ++i) keep.mutable_data()[drawn.data()[i]] = false;
    return py::make_tuple(df.attr("iloc")[keep], df.attr("take")(drawn));
}

bool is_present(py::object source, py::object target) {
    py::object ndarray = zp::lib::numpy().attr("ndarray");
    const bool target_ok = PyUnicode_Check(target.ptr()) || PyList_Check(target.ptr()) || zp::is_instance(target, ndarray);
    const bool source_ok = PyList_Check(source.ptr()) || zp::is_instance(source, ndarray);
    if (!target_ok || !source_ok)
        zp::raise(PyExc_Exception, "Comparison of source type " + py::str(py::type::of(source)).cast<std::string>() +
                                       " with target type " + py::str(py::type::of(target)).cast<std::string>() +
                                       " is not supported.");
    if (PyUnicode_Check(target.ptr())) return zp::contains(source, target);
    py::set missing(target);
    return zp::length(missing.attr("difference")(py::set(source))) == 0;
}

// 100 weekly values from 2017-05-07: cycles of 7 weeks climbing 1.2 a week from
// 1.4 times the cycle number, with one value (row 30) off the pattern.
py::object load_seasonal_trend() {
    using namespace std::chrono;
    constexpr int kRows = 100;
    const sys_days first = sys_days{year{2017} / May / 7};
    py::list rows;
    for (int k = 0; k < kRows; ++k) {
        const year_month_day d{first + days{7 * k}};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
        const double value = k == 30 ? 13.0 : (14.0 * (k / 7) + 12.0 * (k % 7)) / 10.0;
        rows.append(py::make_tuple(py::str(text), value));
    }
    py::object pd = zp::lib::pandas();
    py::object frame = pd.attr("DataFrame")(rows, py::arg("columns") = py::make_tuple("Time", "Value"));
    frame["Time"] = pd.attr("to_datetime")(frame["Time"]);
    return frame;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Contains methods to perform operations over data";
    // The names the module binds, as its namespace offers them to callers; pandas loads
    // when first read.
    m.attr("os") = zentra::py::import_module("os");
    m.attr("np") = zp::lib::numpy();
    zp::lazy_globals(m, {{"pd", "pandas"}});

    zp::def(m, "data_label_split", "(test_data, label_prefix)", data_label_split,
            "Separates the label columns of a labelled table from its data columns.\n\n"
            "The column named exactly `label_prefix` (trimmed) labels every row; columns named by the "
            "prefix and a column position label that column. Returns (data, labels); with no prefix the "
            "labels are None and every column is data.");
    zp::def(m, "train_test_split", "(df, test_size=0.2, test_rows=None)", train_test_split,
            "Split the data into train and test keeping the order.\n"
            "Args:\n"
            "test_size (float:optional): Fraction of axis items to return.\n"
            "test_rows (integer:optional): Represents the absolute number of test samples.\n"
            "Returns train and test dataframes");
    zp::def(m, "random_train_test_split", "(df, test_size=0.2)", random_train_test_split,
            "Split the data into train and test randomly.\n"
            "Args:\n"
            "test_size (float): Fraction of axis items to return.\n"
            "Returns train and test dataframes");
    zp::def(m, "is_present", "(source, target)", is_present,
            "Whether the name `target`, or every name of the list `target`, occurs in `source`.");
    zp::def(m, "load_seasonal_trend", "()", load_seasonal_trend,
            "A sample series of 100 weekly values (columns \"Time\" and \"Value\") with a rising trend "
            "and a season of 7 weeks.");
}
