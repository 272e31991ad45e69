// The tensor bridge of the neural layer: Python torch tensors handed to C++ as LibTorch
// tensors and back, without a copy (the same TensorImpl, so its autograd graph, its gradient
// and its version counter are shared), and LibTorch's errors raised in Python as torch raises
// them (torch's exception types, its message without the C++ backtrace).
//
// Header-only, for the modules that link LibTorch and torch's Python layer (libtorch_python)
// themselves; they import torch before the first call.  Python's torch and the LibTorch the
// module links must be one library: same_torch_library() checks that at import.
#pragma once

#include <dlfcn.h>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/autograd/python_variable.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "zentra/py/errors.hpp"

namespace zentra::nn::python {

namespace py = pybind11;

// The LibTorch tensor of a Python tensor (Parameter included); TypeError naming `what` otherwise.
inline at::Tensor to_tensor(py::handle obj, const std::string &what) {
    if (!THPVariable_Check(obj.ptr())) {
        const std::string type = py::str(py::type::handle_of(obj).attr("__name__"));
        zentra::py::raise(PyExc_TypeError, what + " must be a torch.Tensor, not " + type);
    }
    return THPVariable_Unpack(obj.ptr());
}

// The Python tensor of a LibTorch tensor: the existing Python object when there is one.
inline py::object to_python(const at::Tensor &t) {
    return py::reinterpret_steal<py::object>(THPVariable_Wrap(t));
}

// Runs f, turning LibTorch's errors into Python's exceptions as torch's Python layer does.
template <class F>
auto torch_errors(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const c10::IndexError &e) {
        zentra::py::raise(PyExc_IndexError, e.what_without_backtrace());
    } catch (const c10::ValueError &e) {
        zentra::py::raise(PyExc_ValueError, e.what_without_backtrace());
    } catch (const c10::TypeError &e) {
        zentra::py::raise(PyExc_TypeError, e.what_without_backtrace());
    } catch (const c10::NotImplementedError &e) {
        zentra::py::raise(PyExc_NotImplementedError, e.what_without_backtrace());
    } catch (const c10::Error &e) {
        zentra::py::raise(PyExc_RuntimeError, e.what_without_backtrace());
    }
}

// The real paths of the LibTorch CPU libraries mapped into this process.
inline std::set<std::string> mapped_torch_libraries() {
    std::set<std::string> paths;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const auto name = std::filesystem::path(path).filename().string();
        if (name.rfind("libtorch_cpu.so", 0) != 0) continue;
        std::error_code ec;
        const auto real = std::filesystem::canonical(path, ec);
        paths.insert(ec ? path : real.string());
    }
    return paths;
}

// ImportError unless Python's torch (imported before) and the LibTorch this module links
// resolve the same library.
inline void same_torch_library(const std::string &module) {
    Dl_info info{};
    std::string ours = "(unknown)";
    if (dladdr(reinterpret_cast<void *>(&at::globalContext), &info) && info.dli_fname) {
        std::error_code ec;
        const auto real = std::filesystem::canonical(info.dli_fname, ec);
        ours = ec ? std::string(info.dli_fname) : real.string();
    }
    const std::set<std::string> mapped = mapped_torch_libraries();
    for (const auto &path : mapped) {
        if (path != ours)
            zentra::py::raise(PyExc_ImportError, module + " needs PyTorch and the LibTorch it was built with to be one "
                                                 "library, but Python's torch uses " + path +
                                                 " and the module links " + ours);
    }
}

}  // namespace zentra::nn::python
