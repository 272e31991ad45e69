/*
 * Converts time stamps and values between Python objects and engine series. On the way in, a tick
 * column becomes 64-bit integers and a value column becomes either a numeric or a general series;
 * series_from_python combines the two for plain sequences and data frames. On the way out,
 * series_to_frame builds the columns again. Values of general series pass through a recursive
 * converter in either direction. Python objects are read while the GIL is held, and where it is
 * released the engine works on C++ data alone.
 */
#include "zentra/domain/morva/series_py.hpp"
#include "zentra/py/gil.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace zentra::py::morva {

namespace eng = zentra::engine;

namespace {

const LazyAttr kTimeSeries{"zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries", "TimeSeries"};
const LazyAttr kNoiseGenerator{"zentra_ts_libs.deps.morva._engine", "_noise_generator"};

std::vector<std::int64_t> positions(std::size_t n) {
    std::vector<std::int64_t> t(n);
    std::iota(t.begin(), t.end(), std::int64_t{0});
    return t;
}

// Copies the numbers out of the Python array, so the result can be used later without the GIL.
std::vector<double> flat_values(py::handle column, const char *name) {
    auto a = to_values(column, name);
    return std::vector<double>(a.data(), a.data() + a.size());
}

std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }

// A tick from a real number: whole numbers convert exactly, anything else is refused
// (a fraction would otherwise merge distinct time stamps).
std::int64_t whole_tick(double x, const std::string &column) {
    // This test comes first because infinity equals its own floor and NaN would be reported as a
    // fraction.
    if (!std::isfinite(x)) throw eng::EngineError(column + " must hold finite time stamps, got " + shown(py::float_(x)));
    if (x != std::floor(x))
        throw eng::EngineError(column + " holds a fractional time stamp (" + shown(py::float_(x)) +
                               "); time ticks are whole numbers");
    // The limit lies just under 2^63 (about 9.223e18), since casting a double outside the 64-bit
    // range is undefined behaviour.
    if (std::fabs(x) >= 9.2e18) throw eng::EngineError(column + " is out of the 64-bit integer range");
    return static_cast<std::int64_t>(x);
}

// Arrays, lists and tuples pass unchanged, and objects such as a pandas Series are turned into
// arrays by to_numpy. Anything else is returned as it is, for the caller to convert or refuse.
py::object as_array_or_list(py::handle v) {
    py::object src = py::reinterpret_borrow<py::object>(v);
    if (!py::isinstance<py::array>(src) && !PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()) &&
        has_attr(src, "to_numpy"))
        src = src.attr("to_numpy")();
    return src;
}

// None, a float, or a numpy floating scalar (float64 is a float already).
bool is_float_or_missing(py::handle x) {
    if (x.is_none() || PyFloat_Check(x.ptr())) return true;
    static const LazyAttr floating{"numpy", "floating"};
    return floating.is_instance(x);
}

// The stable tick sort of a numeric or integer series runs without the GIL.
eng::Series numeric_series(std::vector<std::int64_t> ticks, std::vector<double> v, bool dates) {
    ::zentra::py::WithoutGil unlocked;
    // Both vectors are owned here, so no Python object is touched while the GIL is released. The 1
    // is the number of components per tick.
    return eng::make_series(std::move(ticks), std::move(v), 1, {}, dates);
}

}  // namespace

// The branch is chosen by the array's dtype kind: integers and bools, floats, or objects taken one
// by one. Datetimes and texts are refused at the end, which is why time_column turns dates into
// int64 before calling this.
std::vector<std::int64_t> series_ticks(py::handle column, const std::string &what) {
    py::object src = as_array_or_list(column);
    py::array a;
    try {
        a = py::array(src);  // numpy's conversion, its error kept (array::ensure clears it)
    } catch (py::error_already_set &e) {
        pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
        type_error(what.c_str(), "a sequence of time stamps", column);
    }
    if (a.ndim() != 1) raise(PyExc_ValueError, what + " must be one-dimensional");
    const char kind = a.dtype().kind();
    std::vector<std::int64_t> out(static_cast<std::size_t>(a.size()));
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        // Unsigned 64-bit is the one integer dtype handled here that can exceed the signed range;
        // without this check 2^63 could wrap to a negative tick.
        if (kind == 'u' && a.itemsize() == 8) {
            auto big = array_from<std::uint64_t>(a);
            for (std::size_t i = 0; i < out.size(); ++i)
                if (big.data()[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw eng::EngineError(what + " is out of the 64-bit integer range");
        }
        const auto ints = array_from<std::int64_t>(a);
        std::copy(ints.data(), ints.data() + out.size(), out.begin());
        return out;
    }
    if (kind == 'f') {
        const auto reals = array_from<double>(a);
        const double *p = reals.data();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = whole_tick(p[i], what);
        return out;
    }
    if (kind == 'O') {
        py::list items(a);
        for (std::size_t i = 0; i < out.size(); ++i) {
            py::handle x = items[i];
            // Integers are converted directly and not through a double, which cannot hold every
            // integer above 2^53.
            if (PyIndex_Check(x.ptr()) && !PyBool_Check(x.ptr()))
                out[i] = to_int64(x, what.c_str());
            else if (is_real_number(x))
                out[i] = whole_tick(to_real(x, what.c_str()), what);
            else
                type_error(what.c_str(), "a sequence of time stamps", column);
        }
        return out;
    }
    type_error(what.c_str(), "a sequence of time stamps", column);
}

// Decides between a numeric and a general series. The list [1, None, 2.5] is numeric and [1, "a"]
// is general. The list [1, 2] becomes doubles, whereas an integer array with the same numbers
// gives a general series of integers. An object array stays numeric only if its elements are
// floats or None, so a single Python int in it makes the series general.
eng::Series column_series(std::vector<std::int64_t> ticks, py::handle column, const char *name, bool dates) {
    py::object src = as_array_or_list(column);
    bool numeric = true;
    std::vector<py::object> items;
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
        // The list form: numbers (None missing) stay numbers; texts or lists make it general.
        for (py::handle x : src) {
            items.push_back(py::reinterpret_borrow<py::object>(x));
            // A bool counts as non-numeric here, so one True makes the whole list general and is
            // kept as a bool instead of becoming 1.0.
            if (!x.is_none() && (PyBool_Check(x.ptr()) || !is_real_number(x))) numeric = false;
        }
    } else {
        py::array a;
        try {
            a = py::array(src);  // numpy's conversion, its error kept (array::ensure clears it)
        } catch (py::error_already_set &e) {
            pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
            type_error(name, "a sequence of values", column);
        }
        if (a.ndim() != 1) raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
        const char kind = a.dtype().kind();
        if (kind == 'i' || kind == 'u') {
            // integers stay integers
            std::vector<std::int64_t> ints = series_ticks(a, name);
            // series_ticks served as the range-checked integer conversion, so its errors name the
            // value column.
            std::vector<eng::Value> values(ints.size());
            for (std::size_t i = 0; i < ints.size(); ++i) values[i].v = ints[i];
            if (values.size() != ticks.size())
                throw eng::EngineError("time stamps and values differ in length (" + std::to_string(ticks.size()) +
                                       " != " + std::to_string(values.size()) + ")");
            ::zentra::py::WithoutGil unlocked;
            return eng::make_general_series(std::move(ticks), std::move(values), dates);
        }
        // Only text and object arrays are inspected element by element. A float or bool array
        // leaves items empty and takes the numeric path below.
        if (kind == 'U' || kind == 'S' || kind == 'O') {
            for (py::handle x : py::list(a)) {
                items.push_back(py::reinterpret_borrow<py::object>(x));
                if (!is_float_or_missing(x)) numeric = false;
            }
        }
    }
    if (numeric) {
        std::vector<double> v = flat_values(src, name);
        if (v.size() != ticks.size())
            throw eng::EngineError("time stamps and values differ in length (" + std::to_string(ticks.size()) +
                                   " != " + std::to_string(v.size()) + ")");
        return numeric_series(std::move(ticks), std::move(v), dates);
    }
    std::vector<eng::Value> values;
    values.reserve(items.size());
    // Each element becomes an engine value of its own type, so numbers and texts can stand side by
    // side.
    for (const py::object &x : items) values.push_back(value_from_python(x));
    if (values.size() != ticks.size())
        throw eng::EngineError("time stamps and values differ in length (" + std::to_string(ticks.size()) + " != " +
                               std::to_string(values.size()) + ")");
    return eng::make_general_series(std::move(ticks), std::move(values), dates);
}

namespace {

// Ticks of a time column: integers as they are, whole-number floats exactly (a
// fractional one is refused), dates as epoch milliseconds.
std::vector<std::int64_t> time_column(py::handle column, py::handle label, bool &dates) {
    py::object dtype = column.attr("dtype");
    // Kind "M" is datetime64, with or without a time zone.
    dates = has_attr(dtype, "kind") && dtype.attr("kind").cast<std::string>() == "M";
    const std::string what = "the time column " + shown(label);
    if (!dates) return series_ticks(column, what);
    // `.values` of a zone-aware column is UTC datetime64.
    py::object ms = column.attr("values").attr("astype")("datetime64[ms]").attr("astype")("int64");
    // The step to milliseconds drops finer parts, so two dates within the same millisecond get
    // equal ticks. The array is int64 by now and takes the integer branch.
    std::vector<std::int64_t> t = series_ticks(ms, what);
    // numpy stores a missing date (NaT) as the smallest int64, which would otherwise pass as a
    // very early tick.
    for (std::int64_t v : t)
        if (v == std::numeric_limits<std::int64_t>::min()) throw eng::EngineError("the time column holds missing dates");
    return t;
}

// Goes by dtype alone: a bool column counts as numeric, while an object column does not, even if
// it holds only numbers.
bool numeric_column(py::handle column) {
    py::object dtype = column.attr("dtype");
    const std::string kind = dtype.attr("kind").cast<std::string>();
    return kind == "f" || kind == "i" || kind == "u" || kind == "b";
}

}  // namespace

// Take a frame with columns t, a and b, and ts_column "t". If a and b are numeric, the result has
// two components per tick, named "a" and "b"; if either is not, each tick holds a list such as
// [1.5, "x"]. A named value_column, or a single remaining column, goes to column_series instead.
eng::Series series_from_python(py::handle data, py::handle ts_column, py::handle value_column) {
    if (!lib::is_data_frame(data)) {
        if (!ts_column.is_none() || !value_column.is_none())
            raise(PyExc_TypeError,
                  std::string("ts_column and value_column need a data frame, not ") + Py_TYPE(data.ptr())->tp_name);
        const std::size_t n = static_cast<std::size_t>(length(data));
        return column_series(positions(n), data, "values", false);
    }
    const std::size_t rows = length(data);
    bool dates = false;
    std::vector<std::int64_t> ticks =
        ts_column.is_none() ? positions(rows) : time_column(data[ts_column], ts_column, dates);
    if (!value_column.is_none()) return column_series(std::move(ticks), data[value_column], "value_column", dates);
    // The time column is removed so that its stamps do not become a component. Its label is
    // wrapped in a one-element list, so a label that is itself a tuple still counts as one label.
    py::object rest = ts_column.is_none() ? py::reinterpret_borrow<py::object>(data)
                                          : data.attr("drop")(py::arg("columns") = py::list(py::make_tuple(ts_column)));
    py::list columns(rest.attr("columns"));
    if (columns.empty()) throw eng::EngineError("the data frame has no value column");
    // A lone integer column therefore keeps its integers, while two integer columns become doubles
    // in the matrix below.
    if (columns.size() == 1) return column_series(std::move(ticks), rest[columns[0]], "value", dates);
    bool all_numeric = true;
    for (py::handle c : columns) all_numeric = all_numeric && numeric_column(rest[c]);
    if (!all_numeric) {
        // several columns of any kind: one list per tick
        py::list rows_list(rest.attr("to_numpy")(py::arg("dtype") = "object").attr("tolist")());
        std::vector<eng::Value> values;
        values.reserve(rows_list.size());
        for (py::handle row : rows_list) values.push_back(value_from_python(row));
        return eng::make_general_series(std::move(ticks), std::move(values), dates);
    }
    const auto matrix = array_from<double>(rest.attr("to_numpy")(py::arg("dtype") = "float64"));
    // Three rows of two columns give six values here, and columns.size() tells the engine how to
    // divide them.
    std::vector<double> v(matrix.data(), matrix.data() + matrix.size());
    std::vector<std::string> names;
    // Labels become text, so a column labelled 0 is named "0". This needs Python and so has to
    // precede the release of the GIL.
    for (py::handle c : columns) names.push_back(py::str(c).cast<std::string>());
    ::zentra::py::WithoutGil unlocked;
    return eng::make_series(std::move(ticks), std::move(v), columns.size(), std::move(names), dates);
}

// One item that is not an integer, a missing one included, turns the column into objects. An empty
// series yields an empty int64 column.
py::object general_column(const eng::Series &s) {
    bool integers = true;
    for (const eng::Value &v : s.items) integers = integers && std::holds_alternative<std::int64_t>(v.v);
    if (integers) {
        py::array_t<std::int64_t> col(static_cast<py::ssize_t>(s.size()));
        for (std::size_t i = 0; i < s.size(); ++i) col.mutable_data()[i] = std::get<std::int64_t>(s.items[i].v);
        return col;
    }
    // The object array is created first and filled by position, because numpy would turn a list of
    // equally long lists into a two-dimensional array.
    py::array col = lib::numpy().attr("empty")(static_cast<py::ssize_t>(s.size()), py::arg("dtype") = "object");
    for (std::size_t i = 0; i < s.size(); ++i) col[py::int_(i)] = value_to_python(s.items[i]);
    return col;
}

py::object series_to_frame(const eng::Series &s, bool convert_dates) {
    py::object pd = lib::pandas();
    py::array_t<std::int64_t> ticks(static_cast<py::ssize_t>(s.size()));
    std::copy(s.ticks.begin(), s.ticks.end(), ticks.mutable_data());
    py::dict columns;
    // Without convert_dates, a series of dates shows its raw epoch milliseconds.
    if (s.dates && convert_dates)
        columns["timestamp"] = pd.attr("to_datetime")(ticks, py::arg("unit") = "ms");
    else
        columns["timestamp"] = ticks;
    if (s.general) {
        columns["value"] = general_column(s);
        return lib::data_frame_type()(columns);
    }
    for (std::size_t c = 0; c < s.dim; ++c) {
        py::array_t<double> col(static_cast<py::ssize_t>(s.size()));
        double *out = col.mutable_data();
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = s.value(i, c);
        // Scalar values use "value"; vector components use their stored names or, without names,
        // "value_0", "value_1" and so on.
        std::string name = !s.vector_values() ? "value" : !s.names.empty() ? s.names[c] : "value_" + std::to_string(c);
        columns[py::str(name)] = col;
    }
    return lib::data_frame_type()(columns);
}

// The pointer refers to data inside the Python object, so it is valid only while obj is alive.
const eng::Series *collection_engine_series(py::handle obj) {
    if (py::isinstance<eng::Series>(obj)) return &obj.cast<eng::Series &>();
    if (py::isinstance<eng::BoundTimeSeries>(obj)) return &obj.cast<eng::BoundTimeSeries &>().series;
    return nullptr;
}

namespace {

// Each level of nesting is one recursive call, so the limit protects the stack. A list that
// contains itself also ends in this error.
constexpr std::size_t kMaxValueNesting = 1000;

eng::Value value_from(py::handle obj, std::size_t depth) {
    eng::Value v;
    if (obj.is_none()) return v;
    PyObject *p = obj.ptr();
    // Tested before int because Python's bool is a subclass of int, and True would otherwise
    // become 1.
    if (PyBool_Check(p)) {
        v.v = p == Py_True;
    } else if (PyLong_Check(p)) {
        v.v = to_int64(obj, "value");
    } else if (PyFloat_Check(p)) {
        v.v = PyFloat_AS_DOUBLE(p);
    } else if (PyUnicode_Check(p)) {
        v.v = obj.cast<std::string>();
    } else if (PyList_Check(p) || PyTuple_Check(p) || (py::isinstance<py::array>(obj) &&
                                                        py::reinterpret_borrow<py::array>(obj).ndim() > 0)) {
        // The outermost list has depth 0, so 1000 nested lists pass and the next one is refused.
        if (depth >= kMaxValueNesting)
            throw eng::EngineError("values nested more than " + std::to_string(kMaxValueNesting) + " levels deep");
        // tolist turns a two-dimensional array into nested lists, which the recursion handles. An
        // array without dimensions does not come here and is read as a number further down.
        py::object items = PyList_Check(p) || PyTuple_Check(p) ? py::reinterpret_borrow<py::object>(obj)
                                                               : py::object(obj.attr("tolist")());
        auto list = std::make_shared<eng::ValueList>();
        for (py::handle x : items) {
            list->items.push_back(value_from(x, depth + 1));
            // A list lies one level above its deepest inner list: in [1, [2, 3]] the 1 changes
            // nothing, and the inner list lifts the outer depth to its own plus one.
            if (auto *inner = std::get_if<std::shared_ptr<eng::ValueList>>(&list->items.back().v))
                list->depth = std::max(list->depth, (*inner)->depth + 1);
        }
        v.v = std::move(list);
    } else if (py::isinstance<eng::ValueList>(obj)) {
        // The engine list is shared, not copied, and its items are not walked again.
        v.v = obj.cast<std::shared_ptr<eng::ValueList>>();
    } else {
        // numpy scalars such as int32 and float32 arrive here. nb_index is asked first, so an
        // integer type that also offers nb_float stays an integer.
        PyNumberMethods *nb = Py_TYPE(p)->tp_as_number;
        if (nb && nb->nb_index && !PyFloat_Check(p))
            v.v = to_int64(obj, "value");
        else if (nb && nb->nb_float)
            v.v = to_real(obj, "value");
        else
            throw eng::EngineError(std::string("a series value must be a number, a text or a list, not ") +
                                   Py_TYPE(p)->tp_name);
    }
    return v;
}

}  // namespace

eng::Value value_from_python(py::handle obj) { return value_from(obj, 0); }

py::object value_to_python(const eng::Value &v) {
    return std::visit(
        [](const auto &x) -> py::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return py::none();
            } else if constexpr (std::is_same_v<T, std::shared_ptr<eng::ValueList>>) {
                // A null list pointer comes back as an empty list, not as None.
                py::list out(x ? static_cast<py::ssize_t>(x->items.size()) : 0);
                if (x)
                    for (std::size_t i = 0; i < x->items.size(); ++i)
                        out[static_cast<py::ssize_t>(i)] = value_to_python(x->items[i]);
                return out;
            } else {
                return py::cast(x);
            }
        },
        v.v);
}

eng::Series &engine_series_of(py::handle wrapper) { return held<eng::Series>(wrapper, "_j_ts"); }

py::object time_series_class() { return kTimeSeries(); }

py::object wrap_series(eng::Series s) {
    // The series is moved into a shared pointer, so the Python object owns it and the wrapper can
    // keep it alive.
    py::object engine_series = py::cast(std::make_shared<eng::Series>(std::move(s)));
    return kTimeSeries()(process_context(), engine_series);
}

eng::NormalGenerator &process_noise_generator() {
    py::object gen = kNoiseGenerator()();
    return gen.cast<eng::NormalGenerator &>();  // the engine module keeps the generator
}

}  // namespace zentra::py::morva
