/*
 * Resolves library modules and attributes on first use, and answers type checks with an import
 * only where one is needed. Each lazy handle fills its pointer after a successful import and keeps
 * that reference; later calls skip the import and return a new reference to the same object. The
 * type checks consult sys.modules and the names in the class's MRO first. The accessors in lib
 * wrap handles shared by all callers.
 */
#include "zentra/py/libs.hpp"

#include <string_view>

#include "zentra/parallel/blas_threads.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace {

// A None entry in sys.modules, which blocks the import of that name, counts as not loaded. The
// reference is dropped before the return, which compares the pointer but never follows it.
bool module_loaded(const char *name) {
    PyObject *loaded = PyImport_GetModule(py::str(name).ptr());
    if (!loaded && PyErr_Occurred()) throw py::error_already_set();
    Py_XDECREF(loaded);
    return loaded != nullptr && loaded != Py_None;
}

bool named_in_bases(py::handle obj, const char *name) {
    // tp_name may be dotted ("numpy.ndarray") or bare ("DataFrame"), so the suffix is compared. A
    // longer name with the same ending matches too; that only leads on to the real isinstance
    // check.
    for (py::handle base : py::reinterpret_borrow<py::tuple>(Py_TYPE(obj.ptr())->tp_mro))
        if (std::string_view(reinterpret_cast<PyTypeObject *>(base.ptr())->tp_name).ends_with(name)) return true;
    return false;
}

}  // namespace

bool cannot_derive_unloaded(py::handle obj, const char *module, const char *name) {
    return !module_loaded(module) && !named_in_bases(obj, name);
}

bool is_instance_of(py::handle obj, const char *module, const char *name) {
    if (cannot_derive_unloaded(obj, module, name)) return false;
    const std::optional<py::object> cls = try_import_attr(module, name);
    return cls && is_instance(obj, *cls);
}

// A first import may have loaded the BLAS (numpy's, SciPy's, LibTorch's): its threads are
// brought inside the package's cap at once.
py::object LazyModule::operator()() const {
    if (!module_) {
        module_ = zentra::py::import_module(name_).release().ptr();
        zentra::parallel::follow_cap_in_blas();
    }
    return py::reinterpret_borrow<py::object>(module_);
}

py::object LazyAttr::operator()() const {
    if (!value_) {
        value_ = py::object(zentra::py::import_module(module_).attr(name_)).release().ptr();
        zentra::parallel::follow_cap_in_blas();
    }
    return py::reinterpret_borrow<py::object>(value_);
}

bool LazyAttr::is_instance(py::handle obj) const {
    // Once value_ is set the real class is at hand, so the look at names is skipped.
    if (!value_ && cannot_derive_unloaded(obj, module_, name_)) return false;
    int r = PyObject_IsInstance(obj.ptr(), (*this)().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace lib {

namespace {
const LazyModule kNumpy{"numpy"};
const LazyModule kNumpyRandom{"numpy.random"};
const LazyModule kNumpyLinalg{"numpy.linalg"};
const LazyModule kPandas{"pandas"};
const LazyModule kJoblib{"joblib"};
const LazyModule kSklearnBase{"sklearn.base"};
const LazyModule kBuiltins{"builtins"};
const LazyAttr kDataFrame{"pandas", "DataFrame"};
const LazyAttr kSeries{"pandas", "Series"};

// Tested before is_instance below because a class of another library that is also named DataFrame
// would pass the name test and import pandas.
bool pandas_loaded() { return module_loaded("pandas"); }
}  // namespace

py::object numpy() { return kNumpy(); }
py::object numpy_random() { return kNumpyRandom(); }
py::object numpy_linalg() { return kNumpyLinalg(); }
py::object pandas() { return kPandas(); }
py::object joblib() { return kJoblib(); }
py::object sklearn_base() { return kSklearnBase(); }
py::object builtins() { return kBuiltins(); }
py::object data_frame_type() { return kDataFrame(); }
py::object series_type() { return kSeries(); }
bool is_data_frame(py::handle obj) { return pandas_loaded() && kDataFrame.is_instance(obj); }
bool is_series(py::handle obj) { return pandas_loaded() && kSeries.is_instance(obj); }

}  // namespace lib

}  // namespace zentra::py
