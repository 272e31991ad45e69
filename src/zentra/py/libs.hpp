// Libraries and their attributes, imported on first use and kept for the process.
//
//   const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
//   kCheckArray()(X, py::arg("dtype") = py::none());
//   zp::np().attr("asarray")(X);               // numpy: zp::lib::numpy(), or zp::np() for short
//
// Heavy libraries (pandas, scikit-learn, joblib, xgboost, SciPy) load when a call first
// needs them, never at module import.  The handles are namespace-scope constants; they
// hold no Python object until first use and never release one (no destructor touches a
// finalized interpreter).
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

class LazyModule {
public:
    constexpr explicit LazyModule(const char *name) : name_(name) {}
    // The module (imported on the first call).
    py::object operator()() const;
    py::object attr(const char *name) const { return (*this)().attr(name); }
    const char *name() const { return name_; }

private:
    const char *name_;
    mutable PyObject *module_ = nullptr;
};

class LazyAttr {
public:
    constexpr LazyAttr(const char *module, const char *name) : module_(module), name_(name) {}
    // The attribute (imported on the first call).
    py::object operator()() const;
    // The attribute is `obj`'s class or one of its bases.  Imports nothing while the module is
    // not loaded and no base of `obj`'s class bears the name (cannot_derive_unloaded).
    bool is_instance(py::handle obj) const;

private:
    const char *module_;
    const char *name_;
    mutable PyObject *value_ = nullptr;
};

// True when `obj`'s class cannot derive from the class `name` of `module` without an import for
// the answer: the module is not loaded and no base of `obj`'s class bears the name (a class made
// from it, or from a module that takes it from there, would have loaded the module).  A type check
// that heeds it loads no shared object in a call that was only given objects of other classes: such
// a load could hang beside another thread that scans the loaded libraries (threadpoolctl holds the
// loader's lock through callbacks that wait for the GIL).  For classes that are bases of their
// instances' classes, or that classes register with (which loads the module); not for an abstract
// class whose subclass hook takes classes unrelated to it.
bool cannot_derive_unloaded(py::handle obj, const char *module, const char *name);

// isinstance(obj, <module>.<name>) under that rule: false, with nothing imported, when
// cannot_derive_unloaded; false too when the module or the name cannot be imported (an optional
// library that is missing); else the import and the check.
bool is_instance_of(py::handle obj, const char *module, const char *name);

// The libraries most modules use.
namespace lib {
py::object numpy();
// numpy's submodules, through their own imports (never numpy's attribute: imports.hpp, submodule).
py::object numpy_random();  // numpy.random
py::object numpy_linalg();  // numpy.linalg
py::object pandas();
py::object joblib();
py::object sklearn_base();  // sklearn.base
py::object builtins();
py::object data_frame_type();  // pandas.DataFrame
py::object series_type();      // pandas.Series
// True when obj is a pandas DataFrame / Series; pandas is not imported for the answer
// when no pandas object can exist yet.
bool is_data_frame(py::handle obj);
bool is_series(py::handle obj);
}  // namespace lib

// numpy, the library nearly every method uses: zp::np().attr("asarray")(X).
inline py::object np() { return lib::numpy(); }

}  // namespace zentra::py
