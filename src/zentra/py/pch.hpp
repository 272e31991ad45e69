// Precompiled header shared by every extension module and by the Python-object helpers.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>
// before anything that converts a number (see the header)
#include "zentra/py/number_casters.hpp"
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The class builder and its vocabulary: every module includes them.
#include "zentra/py/builder.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/convert.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/function.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/method.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/params.hpp"
#include "zentra/py/values.hpp"
