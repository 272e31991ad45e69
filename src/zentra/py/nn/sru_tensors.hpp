// The tensors of a Python SruRecurrentNet (a torch.nn.Module) as the C++ SRU step reads and
// writes them: its four layers' weights and the step attributes a step leaves on the module.
// Header-only, for the modules that link LibTorch through the tensor bridge.
#pragma once

#include <string>

#include "zentra/py/nn/tensor_bridge.hpp"
#include "zentra/nn/sru.hpp"

namespace zentra::nn::python {

inline py::object sru_attr(py::handle obj, const char *name) {
    return py::reinterpret_borrow<py::object>(obj).attr(name);
}

// A plain instance attribute (none of the names is a parameter, buffer or submodule).
inline void set_plain(py::handle self, const char *name, const at::Tensor &t) {
    py::object value = to_python(t);
    py::str key(name);
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The weights and biases of lin_xr2phi, lin_r, lin_o and lin_y (no copy).
inline SruWeights sru_weights_of(py::handle self) {
    auto layer = [&](const char *name, SruWeights &w, at::Tensor SruWeights::*weight, at::Tensor SruWeights::*bias) {
        py::object lin = sru_attr(self, name);
        w.*weight = to_tensor(sru_attr(lin, "weight"), std::string(name) + ".weight");
        w.*bias = to_tensor(sru_attr(lin, "bias"), std::string(name) + ".bias");
    };
    SruWeights w;
    layer("lin_xr2phi", w, &SruWeights::w_xr2phi, &SruWeights::b_xr2phi);
    layer("lin_r", w, &SruWeights::w_r, &SruWeights::b_r);
    layer("lin_o", w, &SruWeights::w_o, &SruWeights::b_o);
    layer("lin_y", w, &SruWeights::w_y, &SruWeights::b_y);
    return w;
}

// The step attributes r_t, phi_t, phi_tile, u_t, o_t and y_t, as forward leaves them.
inline void store_sru_step(py::handle self, const SruStep &s) {
    set_plain(self, "r_t", s.r_t);
    set_plain(self, "phi_t", s.phi_t);
    set_plain(self, "phi_tile", s.phi_tile);
    set_plain(self, "u_t", s.u_t);
    set_plain(self, "o_t", s.o_t);
    set_plain(self, "y_t", s.y_t);
}

}  // namespace zentra::nn::python
