// Haar wavelet band features: the bands of PyWavelets' `wavedec` (Haar wavelet, its
// defaults) and twelve statistics of every band, computed by the band kernel of the window
// feature functions.  Bands of float32 signals stay float32 as PyWavelets gives them; their
// statistics are computed in double precision.
#include <cmath>
#include <string>
#include <vector>

#include "zentra/features/catalogue.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace fe = zentra::features;

namespace {

// Turns a signal into a flat list of numbers by splitting it into Haar bands and appending the
// statistics of each band in turn. PyWavelets does the decomposition, band_features checks and
// converts one band, and the shared kernel computes the numbers in double precision. The per-band
// function is also exposed to Python on its own, which is why it checks its input itself.
const zp::LazyAttr kWavedec{"pywt", "wavedec"};

std::string type_name(py::handle v) { return py::str(py::type::of(v).attr("__name__")).cast<std::string>(); }

// The twelve statistics of one band, crossing counts as integers.
py::list band_features(py::handle band) {
    if (!py::isinstance<py::array>(band))
        zp::raise(PyExc_TypeError, "unsupported operand type(s) for ** or pow(): '" + type_name(band) + "' and 'int'");
    py::array arr = py::reinterpret_borrow<py::array>(band);
    if (arr.ndim() == 0) zp::raise(PyExc_TypeError, "iteration over a 0-d array");
    if (arr.ndim() > 1) zp::raise(PyExc_TypeError, "unhashable type: 'numpy.ndarray'");
    // Converts other element types and strided views to contiguous doubles, so the pointer range
    // below covers exactly the band's values.
    py::array_t<double, py::array::c_style | py::array::forcecast> values(arr);
    // The plain C++ copy lets the kernel run with the interpreter lock released, since it then
    // touches no Python object.
    std::vector<double> v(values.data(), values.data() + values.size());
    std::vector<double> f;
    bool any_finite = false;
    {
        ::zentra::py::WithoutGil release;
        // Only NaN is tested, so an infinite value also sets the flag; an empty band leaves it
        // false.
        for (double x : v) any_finite = any_finite || !std::isnan(x);
        f = fe::haar_band_statistics(v);
    }
    // Issued after the lock is held again, because warn is a Python call. If a filter turns
    // warnings into errors, the first one raises and no list is returned.
    if (!any_finite) {
        py::object warn = zentra::py::import_module("warnings").attr("warn");
        py::handle category(PyExc_RuntimeWarning);
        warn("All-NaN slice encountered", category);
        warn("Mean of empty slice", category);
        warn("Degrees of freedom <= 0 for slice.", category);
    }
    py::list out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Positions 1 and 2 are the zero and mean crossing counts.
        if (i == 1 || i == 2) out.append(py::int_(static_cast<std::int64_t>(f[i])));
        else out.append(py::float_(f[i]));
    }
    return out;
}

py::list haar_wavelet(py::object x) {
    py::object bands = kWavedec()(x, "haar");
    py::list features;
    // A signal of 8 samples decomposes to level 3, giving 4 bands and so 48 numbers.
    for (py::handle band : bands) {
        py::list f = band_features(band);
        for (py::handle v : f) features.append(v);
    }
    return features;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Haar wavelet band features: twelve statistics of every band of a signal's Haar decomposition.";
    zp::def(m, "get_Haar_Wavelet", "(x)", haar_wavelet,
            "The band features of every band of PyWavelets' `wavedec(x, 'haar')` (deepest approximation first, "
            "then the details from the deepest level up), concatenated: 12 numbers per band.");
    zp::def(m, "calculate_haar_band_features_for_band", "(list_values)", band_features,
            "Twelve statistics of one band (a one-dimensional numpy array): [entropy of the distinct values, zero "
            "crossings, mean crossings, 5th, 25th, 75th and 95th percentiles, median, mean, std, var, mean "
            "absolute value]; positions 4 to 12 skip NaN.  A plain list or a two-dimensional array raises "
            "TypeError.");
}
