// Bindings of the exogenous family (ARIMAX and its variants).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/forecasting/arimax.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;
using Base = eng::ExogenousAlgorithm;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

[[noreturn]] void wrong_row(std::size_t got, std::size_t expected) {
    throw eng::EngineError("exogenous row has " + std::to_string(got) + " values, the model was trained with " +
                           std::to_string(expected));
}

// The regressor rows as one row-major block; returns the row count and sets `width`.
std::size_t read_rows(py::handle rows, std::int64_t known, std::vector<double> &flat, std::size_t &width) {
    // None and an empty list both end as zero rows of width zero, which update_model takes to mean
    // that there are no regressors.
    width = 0;
    if (rows.is_none()) return 0;
    // rows is a handle and owns nothing. frame is declared out here so that the converted array
    // stays alive after the if block that makes it; inside the block, rows would be left dangling.
    py::object frame;
    py::object to_numpy = py::isinstance<py::array>(rows) ? py::object() : callable_attr_or_null(rows, "to_numpy");
    if (to_numpy) {  // a data frame: its rows
        frame = to_numpy();
        rows = frame;
    }
    // Two-dimensional arrays are copied whole. Arrays of another shape go on to the sequence test
    // below, where the rows are converted one at a time.
    if (py::isinstance<py::array>(rows) && py::reinterpret_borrow<py::array>(rows).ndim() == 2) {
        Array a;
        try {
            a = Array(py::reinterpret_borrow<py::object>(rows));  // numpy's conversion, its error kept
        } catch (py::error_already_set &e) {
            pass_interrupts(e);  // a Ctrl-C in the conversion of an element goes on as itself
            type_error("exog_rows", "a table of numbers", rows);
        }
        width = static_cast<std::size_t>(a.shape(1));
        const auto r = static_cast<std::size_t>(a.shape(0));
        // Array is declared c_style, so its data is contiguous and row-major whatever the layout
        // of the input. A 3 by 2 table gives six doubles, with row i starting at flat[2 * i].
        flat.assign(a.data(), a.data() + r * width);
        return r;
    }
    if (!is_sequence(rows)) type_error("exog_rows", "a list of rows", rows);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(rows);
    const std::size_t r = py::len(seq);
    for (std::size_t i = 0; i < r; ++i) {
        const Array row = to_values(seq[i], "exog_rows");
        const auto w = static_cast<std::size_t>(row.size());
        if (i == 0) {
            // The first row fixes the width that the later ones are compared with, and with it the
            // full size of the block is known, so the appends below need no reallocation.
            width = w;
            flat.reserve(r * w);
        } else if (w != width) {
            // A negative known gives no width to report, so the first row's is used: with rows [1,
            // 2] and [3] and known at -1, the call is wrong_row(1, 2).
            wrong_row(w, known >= 0 ? static_cast<std::size_t>(known) : width);
        }
        flat.insert(flat.end(), row.data(), row.data() + w);
    }
    return r;
}

// Appends to the model in two phases. Everything that touches Python objects, the conversion of
// values and rows, is done first with the GIL held; the refit then works on plain double pointers
// without it. A failed conversion or length check throws before the model is changed.
void update_model(Base &a, py::handle values, py::handle rows) {
    const Array v = to_values(values, "values");
    const auto n = static_cast<std::size_t>(v.size());
    std::vector<double> flat;
    std::size_t width = 0;
    const std::size_t r = read_rows(rows, a.width(), flat, width);
    // Zero rows pass with any number of values. Otherwise there must be one row per value: 4 rows
    // for 5 values throw with "4 != 5" in the message.
    if (r != 0 && r != n)
        throw eng::EngineError("exogenous rows and values differ in length (" + std::to_string(r) +
                               " != " + std::to_string(n) + ")");
    // Taken while the GIL is still held. unlocked is declared after v and so is destroyed before
    // it, which means the GIL is back when v drops its reference to the array, also when update
    // throws.
    const double *data = v.data();
    ::zentra::py::WithoutGil unlocked;
    a.update(data, n, r == 0 ? nullptr : flat.data(), r == 0 ? 0 : width);
}

// Steps are converted before the row, so if both are bad the error is about steps. None reaches
// the engine as a null pointer with length 0, an empty list as length 0 through to_values. The GIL
// stays held here, unlike in update_model.
double forecast_ahead(Base &a, py::handle steps, py::handle row) {
    const std::int64_t h = to_int64(steps, "steps");
    if (row.is_none()) return a.forecast_ahead(h, nullptr, 0);
    const Array v = to_values(row, "exog_row");
    return a.forecast_ahead(h, v.data(), static_cast<std::size_t>(v.size()));
}

// The first three entries are copies of configuration fields; differences_data is the result of a
// method call on the configuration, not a setting that a constructor takes.
py::dict exogenous_settings(const eng::ExogenousConfig &c) {
    py::dict d;
    d["disable_difference"] = c.disable_difference;
    d["difference_all_data"] = c.difference_all_data;
    d["diff_eta"] = c.diff_eta;
    d["differences_data"] = c.differences_data();
    return d;
}

template <class T>
void bind_variant(py::module_ &m, const char *name, const char *doc) {
    py::class_<T, Base, std::shared_ptr<T>> cls(m, name, doc);
    // Both constructors take plain handles, which accept any object, so pybind11 tells them apart
    // by the number and names of the arguments and not by type.
    cls.def(py::init([](py::handle disable_difference) {
                (void)disable_difference;  // the one-argument form means no differencing at all
                eng::ExogenousConfig c;
                c.disable_difference = true;
                return std::make_shared<T>(c);
            }),
            py::arg("disable_difference"))
        .def(py::init([](py::handle difference_all_data, py::handle diff_eta) {
                 eng::ExogenousConfig c;
                 c.difference_all_data = to_bool(difference_all_data);
                 c.diff_eta = to_bool(diff_eta);
                 return std::make_shared<T>(c);
             }),
             py::arg("difference_all_data"), py::arg("diff_eta"));
    def_engine_state(cls);
    register_engine_path(std::string("time_series.forecasting.algorithms.arimax.") + name, cls);
}

}  // namespace

void bind_exogenous(py::module_ &m) {
    // This has to be bound before the bind_variant calls below, since each variant names it as its
    // base. It has no constructor of its own, so Python code creates one of the variants.
    py::class_<Base, std::shared_ptr<Base>> base(
        m, "ExogenousAlgorithm",
        "An engine forecasting algorithm with exogenous regressors, trained on whole series.");
    base.def("update_model", &update_model, py::arg("values"), py::arg("exog_rows"),
             "Appends the values and their regressor rows (one per value, or [] for none) and refits on "
             "everything so far; complete rows only, at least k + 10 of them for k regressors.")
        .def("forecast_ahead", &forecast_ahead, py::arg("steps"), py::arg("exog_row"),
             "The forecast steps after the last value with the given regressor row for every step (None or [] "
             "without regressors); NaN before initialisation.")
        .def("is_initialized", &Base::is_initialized)
        .def("reset_model", &Base::reset, "Back to untrained; the configuration is kept.")
        .def_property_readonly("last_time_updated", &Base::last_time_updated,
                               "Index of the last value taken, -1 before any.")
        .def_property_readonly("average_interval", &Base::average_interval, "Always 1.0 (one value per step).")
        .def("settings", [](const Base &a) { return exogenous_settings(a.config()); },
             "The algorithm's settings, for inspection.")
        .def("describe", [](const Base &a) { return description_dict(a.describe()); },
             "The fitted coefficients, for inspection.");
    // The variants inherit the methods bound above, which work through Base references. A new
    // variant therefore needs just one more bind_variant call, which adds its constructors, its
    // state functions and its path.
    bind_variant<eng::ARIMAXAlgorithm>(m, "ARIMAXAlgorithm",
                                       "Regression on the regressors with ARIMA(p, d, q) errors, p, q <= 2.");
    bind_variant<eng::ARIMAXPALRAlgorithm>(m, "ARIMAXPALRAlgorithm",
                                           "ARX: the target on its own lags (p <= 5) and the current regressors.");
    bind_variant<eng::ARIMAXRARAlgorithm>(m, "ARIMAXRARAlgorithm",
                                          "Least squares on the regressors, then AR(p <= 5) on the residuals.");
    bind_variant<eng::ARIMAXRSARAlgorithm>(
        m, "ARIMAXRSARAlgorithm", "As the RAR algorithm, plus a seasonal AR(1) term at the residuals' season.");
    bind_variant<eng::DMLRAlgorithm>(m, "DMLRAlgorithm",
                                     "Multiple linear regression (in differences when differencing is on).");
}

}  // namespace zentra::py::morva
