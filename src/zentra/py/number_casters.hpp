// pybind11's casters of numbers -- `h.cast<double>()`, `py::cast<std::int64_t>(h)`, an element of a
// std::vector<int> -- with one rule added: a conversion that fails on an error that is not an
// Exception (a KeyboardInterrupt or a SystemExit that the value's __index__, __int__ or __float__
// raised: a Ctrl-C landing there) throws it on as py::error_already_set, where pybind11 would clear
// it and answer "cannot convert" (a cast_error, or a value that no overload takes).  Every other
// failure is pybind11's as it was, with the same texts.
//
// pch.hpp includes this right after pybind11 itself, so every translation unit of libzentra and of
// the modules sees these casters and no other; convert.hpp includes it for the few sources built
// without the precompiled header.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace zentra::py {
// interrupts.hpp: clears the pending error, unless it is no Exception, which is thrown on.
void drop_error();
}  // namespace zentra::py

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

// pybind11's arithmetic caster (cast.h, 2.10) with zentra::py::drop_error where it clears the error.
template <typename T>
class zentra_number_caster {
    using py_type_0 = conditional_t<sizeof(T) <= sizeof(long), long, long long>;
    using py_type_1 = conditional_t<std::is_signed<T>::value, py_type_0, typename std::make_unsigned<py_type_0>::type>;
    using py_type = conditional_t<std::is_floating_point<T>::value, double, py_type_1>;

public:
    bool load(handle src, bool convert) {
        py_type py_value;
        if (!src) return false;
        if (std::is_floating_point<T>::value) {
            if (!convert && !PyFloat_Check(src.ptr())) return false;
            py_value = (py_type)PyFloat_AsDouble(src.ptr());
        } else if (PyFloat_Check(src.ptr()) ||
                   (!convert && !PYBIND11_LONG_CHECK(src.ptr()) && !PyIndex_Check(src.ptr()))) {
            return false;
        } else if (std::is_unsigned<py_type>::value) {
            py_value = as_unsigned<py_type>(src.ptr());
        } else {
            py_value = sizeof(T) <= sizeof(long) ? (py_type)PyLong_AsLong(src.ptr())
                                                 : (py_type)PYBIND11_LONG_AS_LONGLONG(src.ptr());
        }
        const bool py_err = py_value == (py_type)-1 && PyErr_Occurred();
        if (py_err ||
            (std::is_integral<T>::value && sizeof(py_type) != sizeof(T) && py_value != (py_type)(T)py_value)) {
            ::zentra::py::drop_error();
            if (py_err && convert && PyNumber_Check(src.ptr()) != 0) {
                auto tmp = reinterpret_steal<object>(std::is_floating_point<T>::value ? PyNumber_Float(src.ptr())
                                                                                       : PyNumber_Long(src.ptr()));
                ::zentra::py::drop_error();
                return load(tmp, false);
            }
            return false;
        }
        value = (T)py_value;
        return true;
    }

    template <typename U = T>
    static typename std::enable_if<std::is_floating_point<U>::value, handle>::type cast(U src, return_value_policy,
                                                                                        handle) {
        return PyFloat_FromDouble((double)src);
    }
    template <typename U = T>
    static typename std::enable_if<!std::is_floating_point<U>::value && std::is_signed<U>::value &&
                                       (sizeof(U) <= sizeof(long)),
                                   handle>::type
    cast(U src, return_value_policy, handle) {
        return PYBIND11_LONG_FROM_SIGNED((long)src);
    }
    template <typename U = T>
    static typename std::enable_if<!std::is_floating_point<U>::value && std::is_unsigned<U>::value &&
                                       (sizeof(U) <= sizeof(unsigned long)),
                                   handle>::type
    cast(U src, return_value_policy, handle) {
        return PYBIND11_LONG_FROM_UNSIGNED((unsigned long)src);
    }
    template <typename U = T>
    static typename std::enable_if<!std::is_floating_point<U>::value && std::is_signed<U>::value &&
                                       (sizeof(U) > sizeof(long)),
                                   handle>::type
    cast(U src, return_value_policy, handle) {
        return PyLong_FromLongLong((long long)src);
    }
    template <typename U = T>
    static typename std::enable_if<!std::is_floating_point<U>::value && std::is_unsigned<U>::value &&
                                       (sizeof(U) > sizeof(unsigned long)),
                                   handle>::type
    cast(U src, return_value_policy, handle) {
        return PyLong_FromUnsignedLongLong((unsigned long long)src);
    }

    PYBIND11_TYPE_CASTER(T, const_name<std::is_integral<T>::value>("int", "float"));
};

#define ZENTRA_NUMBER_CASTER(T) \
    template <>                 \
    class type_caster<T> : public zentra_number_caster<T> {}
ZENTRA_NUMBER_CASTER(signed char);
ZENTRA_NUMBER_CASTER(unsigned char);
ZENTRA_NUMBER_CASTER(short);
ZENTRA_NUMBER_CASTER(unsigned short);
ZENTRA_NUMBER_CASTER(int);
ZENTRA_NUMBER_CASTER(unsigned int);
ZENTRA_NUMBER_CASTER(long);
ZENTRA_NUMBER_CASTER(unsigned long);
ZENTRA_NUMBER_CASTER(long long);
ZENTRA_NUMBER_CASTER(unsigned long long);
ZENTRA_NUMBER_CASTER(float);
ZENTRA_NUMBER_CASTER(double);
ZENTRA_NUMBER_CASTER(long double);
#undef ZENTRA_NUMBER_CASTER

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
