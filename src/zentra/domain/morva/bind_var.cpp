// Bindings of the vector autoregression and of the model file reader, and the two
// class-level operation holders that reach them (Forecasters, PythonConnector).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/forecasting/model_file.hpp"
#include "zentra/engine/forecasting/var.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;
using VAR = eng::VectorAutoregression;
using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Empty tag types. pybind11 needs a C++ type behind each Python class, and since neither class is
// given a constructor, Python reaches only their static methods.
struct Forecasters {};
struct PythonConnector {};

// n rows of values as a C-contiguous 2-D float64 array.
Rows to_rows(py::handle v, std::size_t n) {
    py::object src = py::reinterpret_borrow<py::object>(v);
    // An array is taken directly. Another object that offers to_numpy, such as a pandas DataFrame,
    // is turned into its array first, so the sequence test below sees the array and not the table
    // object.
    if (!py::isinstance<py::array>(src))
        if (py::object to_numpy = callable_attr_or_null(src, "to_numpy")) src = to_numpy();
    if (!is_sequence(src)) type_error("rows", "a table of numbers", v);
    Rows a;
    try {
        // The c_style and forcecast flags of Rows make numpy cast and lay out the data as needed,
        // and update_batch depends on that when it passes a.data() as one flat block.
        a = Rows(src);  // numpy's conversion, its error kept (array_t::ensure clears it)
    } catch (py::error_already_set &e) {
        pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
        type_error("rows", "a table of numbers (rows of equal length)", v);
    }
    // A 0-dimensional array has no shape(0) to read, so it counts as length 0 and is refused below
    // unless n is 0 as well.
    const std::size_t len = a.ndim() == 0 ? 0 : static_cast<std::size_t>(a.shape(0));
    if (len != n)
        throw eng::EngineError("time stamps and values differ in length (" + std::to_string(n) +
                               " != " + std::to_string(len) + ")");
    // With n == 0 the dimension is left unchecked, because an empty list converts to a 1-D array.
    // A caller must therefore not read shape(1) when there are no rows.
    if (n > 0 && a.ndim() != 2) zentra::py::raise(PyExc_ValueError, "rows must be two-dimensional");
    return a;
}

// The engine hands out its fit by reference, and both numpy arrays are filled with copies of it,
// so Python can change them without touching the model.
py::tuple coefficients(const VAR &v) {
    const eng::VARFit *f;
    {
        ::zentra::py::WithoutGil unlocked;
        // Only the address is taken while the GIL is released. The numpy arrays are made after
        // this block, since creating Python objects needs the GIL.
        f = &v.coefficients();
    }
    const auto k = static_cast<py::ssize_t>(v.series_count()), p = static_cast<py::ssize_t>(f->order);
    py::array_t<double> intercept(k);
    std::copy(f->intercept.begin(), f->intercept.end(), intercept.mutable_data());
    // The flat lag values are read in C order: lags[i][r][c] is element (i * k + r) * k + c. With
    // k = 2, lags[1][0][1] is element 5. The copy below runs to the end of the source, so f->lags
    // must hold exactly p * k * k values.
    py::array_t<double> lags(std::vector<py::ssize_t>{p, k, k});
    std::copy(f->lags.begin(), f->lags.end(), lags.mutable_data());
    return py::make_tuple(intercept, lags);
}

// The path of a model file as the system takes it: bytes as they are, a str in the file system's
// encoding (so that a name that is no UTF-8, decoded with surrogate escapes, is found as well), an
// os.PathLike as what it gives.  Anything else is a TypeError, a str that cannot be encoded and a
// path holding a NUL a ValueError, each naming the model file as the engine's errors do.
std::string path_text(py::handle path) {
    std::string bytes;
    try {
        bytes = system_path(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError))
            raise_from(e, PyExc_TypeError, "model file path: " + py::str(e.value()).cast<std::string>());
        if (e.matches(PyExc_UnicodeEncodeError))
            raise_from(e, PyExc_ValueError, "model file path: " + py::str(e.value()).cast<std::string>());
        // Errors of other kinds, for instance one raised inside an object's __fspath__, go on
        // unchanged and without the model file prefix.
        throw;
    }
    // A std::string can hold a NUL, but a system call taking a C string would stop at it and open
    // a shorter name than the one given.
    if (bytes.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "model file '" + eng::shown_path(bytes) + "': embedded null byte");
    return bytes;
}

}  // namespace

// Every class bound here is also registered under its dotted engine path. The models that
// readForecastingModel returns are cast to types not bound in this function, so those must be
// bound with pybind11 before such a call can succeed.
void bind_var(py::module_ &m) {
    py::class_<VAR, std::shared_ptr<VAR>> var(
        m, "VectorAutoregression",
        "Vector autoregression over k series fed row by row: the lag order by AIC (at most 5), the intercept "
        "and lag matrices by least squares per equation on the last history_length rows (<= 0: all), "
        "initialised after 10 + 5k rows.");
    // Arguments arrive as plain handles so that to_int64 converts them and can name the argument
    // in its error. With std::int64_t parameters pybind11 would answer a bad value with its own
    // overload message.
    var.def(py::init([](py::handle h) { return std::make_shared<VAR>(to_int64(h, "history_length")); }),
            py::arg("history_length") = 0)
        .def("update",
             [](VAR &self, py::handle ts, py::handle values) {
                 // Both arguments are converted before the model is called, so a bad time stamp or
                 // row leaves it unchanged.
                 const std::int64_t t = to_int64(ts, "ts");
                 auto row = to_values(values, "values");
                 self.update(t, row.data(), static_cast<std::size_t>(row.size()));
             },
             py::arg("ts"), py::arg("values"), "Takes one row of values (one per series) at time ts.")
        .def("update_batch",
             [](VAR &self, py::handle ts_list, py::handle rows) {
                 // Both conversions can run Python code, so they are finished before the GIL is
                 // released.
                 const std::vector<std::int64_t> ts = to_time_stamps(ts_list, "ts_list");
                 Rows a = to_rows(rows, ts.size());
                 // This return has to come before shape(1) is read: an empty list of rows gives a
                 // 1-D array, which has no second dimension.
                 if (ts.empty()) return;
                 const auto k = static_cast<std::size_t>(a.shape(1));
                 ::zentra::py::WithoutGil unlocked;
                 // ts and a are locals that outlive the call, which keeps both buffers alive while
                 // the engine reads them without the GIL.
                 self.update_batch(ts.data(), a.data(), ts.size(), k);
             },
             py::arg("ts_list"), py::arg("rows"),
             "Takes one row per time stamp; nothing is taken when any row is refused.")
        .def("is_initialized", &VAR::is_initialized)
        .def("forecast",
             [](const VAR &self, py::handle h) {
                 const std::int64_t steps = to_int64(h, "h");
                 std::vector<std::vector<double>> out;
                 {
                     ::zentra::py::WithoutGil unlocked;
                     // The forecast goes into plain C++ vectors, so it can run without the GIL.
                     // The cast to nested Python lists waits until the GIL is held again.
                     out = self.forecast(steps);
                 }
                 return py::cast(out);
             },
             py::arg("h"), "The forecasts of the next h rows: a list of h lists of k values.")
        .def("coefficients", &coefficients,
             "(intercept, lags): the intercept (k values) and the lag matrices (order x k x k; lags[i][r][c] is "
             "the weight of series c at lag i + 1 in the equation of series r).")
        .def("lag_order", [](const VAR &self) { return self.coefficients().order; },
             "The lag order chosen by AIC.")
        .def("aic", [](const VAR &self) { return self.coefficients().aic; },
             "The criterion of every lag order compared, from 0.")
        .def_property_readonly("series_count", &VAR::series_count)
        .def_property_readonly("history_length", &VAR::history_length)
        .def_property_readonly("required_count", &VAR::required_count)
        .def_property_readonly("last_time_updated", &VAR::last_time_updated);
    def_engine_state(var);
    register_engine_path("time_series.transforms.forecastors.VectorAutoregression", var);

    py::class_<Forecasters> fc(m, "Forecasters", "Factories of engine forecasters.");
    // Two overloads share the name, told apart by the number of arguments. var() gives the same
    // model as var(0), as both pass 0 for the history length.
    fc.def_static("var", [] { return std::make_shared<VAR>(0); },
                  "A vector autoregression over all rows.")
        .def_static("var", [](py::handle h) { return std::make_shared<VAR>(to_int64(h, "history_length")); },
                    py::arg("history_length"),
                    "A vector autoregression over the last history_length rows (<= 0: all).");
    register_engine_path("time_series.transforms.forecastors.Forecasters", fc);

    py::class_<PythonConnector> pc(m, "PythonConnector", "Reading stored engine objects.");
    pc.def_static("readForecastingModel",
                  [](py::handle path) {
                      const std::string p = path_text(path);
                      // Declared outside the unlocked block so that the result is still there when
                      // the GIL is back and the cast to Python can be made.
                      eng::StoredModel stored;
                      {
                          ::zentra::py::WithoutGil unlocked;
                          stored = eng::read_stored_model(p);
                      }
                      // A stored file yields either a selection or a model. The selection is
                      // tested first, and the model is used only when there is none.
                      if (stored.selection)
                          return py::cast(std::shared_ptr<eng::DynamicSelection>(std::move(stored.selection)));
                      return py::cast(std::shared_ptr<eng::ForecastingModel>(std::move(stored.model)));
                  },
                  py::arg("path"), "The forecasting model stored in a file holding exactly its to_bytes().");
    register_engine_path("time_series.transforms.forecastors.PythonConnector", pc);
}

}  // namespace zentra::py::morva
