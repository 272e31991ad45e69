// Operations over tables: label split, ordered and random train/test splits, name
// membership and the built-in seasonal sample series.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using zp::is_instance;

namespace {

py::object column(py::handle values, std::size_t position) {
    return values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// A float count converted as int() converts it (truncation toward zero).
py::ssize_t to_count(double v) {
    if (std::isnan(v)) throw py::value_error("cannot convert float NaN to integer");
    if (std::isinf(v)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
    return static_cast<py::ssize_t>(std::trunc(v));
}

struct SplitTools {
    py::module_ m;

    py::object np() const { return m.attr("np"); }
    py::object pd() const { return m.attr("pd"); }

    // Data columns are every column that is not a label column; with a row-wise label
    // column its values label every row, otherwise each data column takes the label
    // column that names its position (NaN labels where none does).
    py::tuple data_label_split(py::object test_data, py::object label_prefix) const {
        py::object V = is_instance(test_data, pd().attr("DataFrame")) ? test_data.attr("values") : test_data;
        py::list names(test_data.attr("columns"));
        std::optional<std::string> prefix;
        if (!label_prefix.is_none()) {
            if (!PyUnicode_Check(label_prefix.ptr()))
                throw py::type_error("label_prefix must be a string or None, got " + zp::type_name(label_prefix));
            if (py::len(label_prefix) > 0) prefix = label_prefix.attr("strip")().cast<std::string>();
        }

        std::vector<bool> is_label(names.size(), false);
        std::optional<std::size_t> row_label;
        py::dict by_position;
        if (prefix) {
            py::str P(*prefix);
            for (std::size_t p = 0; p < names.size(); ++p) {
                py::handle c = names[p];
                if (!PyUnicode_Check(c.ptr()))
                    throw py::type_error("column names must be strings, got " + zp::type_name(c) + " " +
                                         py::repr(c).cast<std::string>());
                if (!c.attr("startswith")(P).cast<bool>()) continue;
                py::object suffix = c[py::slice(py::int_(py::len(P)), py::none(), py::none())];
                if (py::len(suffix) == 0) {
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
            throw py::value_error("every column of the table is a label column: no data column is left");

        py::object data = data_positions.size() == 1
                              ? column(V, data_positions[0])
                              : V[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::cast(data_positions))];
        if (!prefix) return py::make_tuple(data, py::none());
        if (row_label) return py::make_tuple(data, column(V, *row_label));
        const py::ssize_t n = py::len(V);
        py::list labels;
        for (std::size_t q : data_positions) {
            py::int_ key(q);
            if (by_position.contains(key))
                labels.append(by_position[key]);
            else
                labels.append(np().attr("full")(n, np().attr("nan")));
        }
        if (labels.size() == 1) return py::make_tuple(data, labels[0]);
        return py::make_tuple(data, np().attr("column_stack")(labels));
    }

    static py::tuple slices(py::object df, py::ssize_t n_train) {
        py::object cut = py::int_(n_train);
        return py::make_tuple(df[py::slice(py::none(), cut, py::none())], df[py::slice(cut, py::none(), py::none())]);
    }

    py::tuple train_test_split(py::object df, py::object test_size, py::object test_rows) const {
        py::object n_rows = df.attr("shape")[py::int_(0)];
        double rows = zp::as_real(n_rows, "the row count");
        py::ssize_t n_train;
        if (test_rows.is_none())
            n_train = to_count(std::floor(rows * (1.0 - zp::as_real(test_size, "test_size"))));
        else
            n_train = to_count(rows - zp::as_real(test_rows, "test_rows"));
        return slices(df, n_train);
    }

    // The test rows are drawn from the global numpy generator.  The training part is
    // every row not drawn, by position, so that rows sharing an index label with a
    // drawn row stay in the training part.
    py::tuple random_train_test_split(py::object df, py::object test_size) const {
        if (is_instance(df, np().attr("ndarray"))) df = pd().attr("DataFrame")(df);
        py::object sample = df.attr("sample");
        if (!py::hasattr(df, "index") || df.attr("index").attr("is_unique").cast<bool>()) {
            py::object test = sample(py::arg("frac") = test_size);
            return py::make_tuple(df.attr("drop")(test.attr("index")), test);
        }
        const py::ssize_t n = py::len(df);
        py::object positions = pd().attr("RangeIndex")(n).attr("to_series")().attr("sample")(py::arg("frac") = test_size);
        py::array_t<std::int64_t> drawn = positions.attr("to_numpy")();
        py::array_t<bool> keep(n);
        std::fill(keep.mutable_data(), keep.mutable_data() + n, true);
        for (py::ssize_t i = 0; i < drawn.size(); ++i) keep.mutable_data()[drawn.data()[i]] = false;
        py::object rows = df.attr("iloc");
        return py::make_tuple(rows[keep], df.attr("take")(drawn));
    }

    bool is_present(py::object source, py::object target) const {
        py::object ndarray = np().attr("ndarray");
        bool target_ok = PyUnicode_Check(target.ptr()) || PyList_Check(target.ptr()) || is_instance(target, ndarray);
        bool source_ok = PyList_Check(source.ptr()) || is_instance(source, ndarray);
        if (!target_ok || !source_ok) {
            PyErr_SetString(PyExc_Exception,
                            ("Comparison of source type " + py::str(py::type::of(source)).cast<std::string>() +
                             " with target type " + py::str(py::type::of(target)).cast<std::string>() +
                             " is not supported.")
                                .c_str());
            throw py::error_already_set();
        }
        if (PyUnicode_Check(target.ptr())) {
            int r = PySequence_Contains(source.ptr(), target.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        py::set missing(target);
        return py::len(missing.attr("difference")(py::set(source))) == 0;
    }

    // 100 weekly values from 2017-05-07: cycles of 7 weeks climbing 1.2 a week from
    // 1.4 times the cycle number, with one value (row 30) off the pattern.
    py::object load_seasonal_trend() const {
        using namespace std::chrono;
        constexpr int kRows = 100;
        const sys_days first = sys_days{year{2017} / May / 7};
        py::list rows;
        for (int k = 0; k < kRows; ++k) {
            year_month_day d{first + days{7 * k}};
            char text[16];
            std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                          static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
            double value = k == 30 ? 13.0 : (14.0 * (k / 7) + 12.0 * (k % 7)) / 10.0;
            rows.append(py::make_tuple(py::str(text), value));
        }
        py::list names;
        names.append("Time");
        names.append("Value");
        py::object frame = pd().attr("DataFrame")(rows, py::arg("columns") = names);
        frame["Time"] = pd().attr("to_datetime")(frame["Time"]);
        return frame;
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Contains methods to perform operations over data";
    m.attr("os") = py::module_::import("os");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    SplitTools t{m};

    zp::def(m, "data_label_split", "(test_data, label_prefix)",
            [t](py::object data, py::object prefix) { return t.data_label_split(data, prefix); },
            "Separates the label columns of a labelled table from its data columns.\n\n"
            "The column named exactly `label_prefix` (trimmed) labels every row; columns named by the "
            "prefix and a column position label that column. Returns (data, labels); with no prefix the "
            "labels are None and every column is data.");
    zp::def(m, "train_test_split", "(df, test_size=0.2, test_rows=None)",
            [t](py::object df, py::object size, py::object rows) { return t.train_test_split(df, size, rows); },
            "Split the data into train and test keeping the order.\n"
            "Args:\n"
            "test_size (float:optional): Fraction of axis items to return.\n"
            "test_rows (integer:optional): Represents the absolute number of test samples.\n"
            "Returns train and test dataframes");
    zp::def(m, "random_train_test_split", "(df, test_size=0.2)",
            [t](py::object df, py::object size) { return t.random_train_test_split(df, size); },
            "Split the data into train and test randomly.\n"
            "Args:\n"
            "test_size (float): Fraction of axis items to return.\n"
            "Returns train and test dataframes");
    zp::def(m, "is_present", "(source, target)",
            [t](py::object source, py::object target) { return t.is_present(source, target); },
            "Whether the name `target`, or every name of the list `target`, occurs in `source`.");
    zp::def(m, "load_seasonal_trend", "()", [t]() { return t.load_seasonal_trend(); },
            "A sample series of 100 weekly values (columns \"Time\" and \"Value\") with a rising trend "
            "and a season of 7 weeks.");
}
