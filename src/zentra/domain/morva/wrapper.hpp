// Shared parts of the client's wrapper classes (ForecastingModel, TimeSeries, the
// detectors, SeasonSelector, ForecastingAlgorithm): class-builder classes that hold an
// engine object (`_j_fm`, `_j_ts`, ...) and the process context (`_tsc`, never pickled).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "zentra/py/builder.hpp"
#include "zentra/domain/morva/engine_args.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

// The first parameter of every wrapper constructor, for a declaration:
// `declare_context(d);` then the wrapper's own parameters.
template <class D>
void declare_context(D &d) {
    d.param("tsc", required, "The engine context (kept as `_tsc`, never pickled).");
}

// __getstate__ (the instance dict without `_tsc`) and __setstate__ (restores the dict
// and takes the process context back).
void add_context_free_pickling(ClassBuilder &c);

// A wrapper class whose constructor has the declared parameters of P (signature,
// defaults and the "Parameters" section of the class doc) and runs `init`, typed as any
// method (self, then one argument per parameter).  `init` keeps what the wrapper holds
// under the wrapper's own names (`keep_context`, the engine object as `_j_...`), so the
// pickled state is the wrapper's and not its arguments.  The class pickles without the
// context.
template <class P, class F>
ClassBuilder wrapper_class(py::module_ &m, const char *name, const std::string &doc, F &&init,
                           const std::string &init_doc = {}) {
    ClassBuilder c(m, name, {}, doc);
    c.init_custom<P>(std::forward<F>(init), init_doc);
    add_context_free_pickling(c);
    return c;
}

// self._tsc = tsc
void keep_context(py::handle self, py::handle tsc);

[[noreturn]] void raise_not_held(const char *attr, const char *kind, py::handle held);

// The engine object T that a wrapper holds as `attr` (TypeError when it holds anything
// else).
template <class T>
T &held(py::handle wrapper, const char *attr) {
    py::object obj = wrapper.attr(attr);
    if (!py::isinstance<T>(obj)) raise_not_held(attr, engine_kind<T>(), obj);
    return obj.cast<T &>();  // the wrapper keeps the object alive
}

// The engine forecasting model of a ForecastingModel wrapper (`_j_fm`).
engine::ForecastingModel &engine_model_of(py::handle wrapper);

}  // namespace zentra::py::morva
