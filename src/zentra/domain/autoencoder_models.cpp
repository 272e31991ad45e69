/*
 * Prepares inputs and computes losses for two autoencoder models, and lets their modules be
 * imported under two names. The feed builders walk the input description segment by segment, check
 * the symbol codes of each against its cardinality, and only then write the one-hot entries. The
 * losses first broadcast their arguments to one shape, then sum over raw buffers with the GIL
 * released and return NaN when there is nothing to average.
 */
#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/gil.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/array.hpp"

namespace zentra::py {

namespace {

using i32_array = py::array_t<std::int32_t, py::array::c_style>;
using f64c = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One segment of an input description: its cardinality, after the pair and keyword checks.
std::int64_t discrete_cardinality(py::handle segment) {
    auto [kwd, cardinality] = unpack_pair(segment);
    if (!py_eq(kwd, py::str(kDiscreteKeyword)))
        raise(PyExc_RuntimeError, "ERROR: unsupported keyword in inp_def (" + py::str(kwd).cast<std::string>() + ")");
    return py::int_(cardinality).cast<std::int64_t>();
}

// numpy's astype(int32) of the codes (truncation toward zero; NaN and out-of-range values
// become numpy's own result, which the range check then refuses).
i32_array int_codes(py::object codes) {
    // A column picked out of a larger table is strided, while the callers index the codes as one
    // dense C-ordered buffer, so the contiguous copy is needed.
    py::object np = lib::numpy();
    py::object c = np.attr("ascontiguousarray")(codes.attr("astype")(np.attr("int32")));
    return c.cast<i32_array>();
}

// Stands in for numpy's own error on the minimum of an empty array, raised by both feed builders
// when codes must be range-checked but there are no samples.
[[noreturn]] void empty_reduction() {
    raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
}

// Broadcasting lets the losses walk both arrays with one index: shapes (3, 1) and (1, 4) both
// become 3 x 4, 12 elements each. Broadcast views may repeat memory through zero strides, so the
// dense array type of the result matters.
std::pair<f64c, f64c> broadcast_pair(py::handle a, py::handle b) {
    py::object np = lib::numpy();
    py::list both = np.attr("broadcast_arrays")(np.attr("asarray")(a, "float64"), np.attr("asarray")(b, "float64"));
    return {array_from<double>(both[0]), array_from<double>(both[1])};
}

}  // namespace

py::object slice_of(py::handle start, py::handle stop) {
    // PySlice_New returns a new reference, so it is stolen here; borrowing it would leak the
    // slice.
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

void raise_assertion() { raise_instance(PyExc_AssertionError, py::tuple()); }

py::list sequence_feed_list(py::handle input_descr, py::handle X) {
    py::object np = lib::numpy();
    py::object x = np.attr("asarray")(X);
    const auto ndim = x.attr("ndim").cast<std::int64_t>();
    if (ndim != 3) raise(PyExc_ValueError, "X must have three axes (samples, time steps, segments), got " +
                                               std::to_string(ndim));
    py::tuple shape = x.attr("shape");
    const auto ns = shape[0].cast<std::int64_t>(), nt = shape[1].cast<std::int64_t>();
    // Each segment takes exactly one position of the last axis, so the two counts must agree.
    if (shape[2].cast<std::int64_t>() != static_cast<std::int64_t>(py::len(input_descr))) raise_assertion();
    py::list out;
    std::int64_t c = 0;
    for (py::handle segment : input_descr) {
        const std::int64_t card = discrete_cardinality(segment);
        i32_array codes = int_codes(x[py::make_tuple(py::ellipsis(), c)]);
        // The clamp keeps a negative cardinality out of the array shape; the range check below
        // then refuses any code, since none is below such a cardinality.
        py::array_t<double> xoh(std::vector<py::ssize_t>{ns, nt, std::max<std::int64_t>(card, 0)});
        const std::int32_t *in = codes.data();
        double *o = xoh.mutable_data();
        std::fill(o, o + xoh.size(), 0.0);
        // The range is checked per time step, so the error reports the range of the first bad
        // step, not of the whole segment. With no time steps the loop is skipped and the array is
        // simply empty, even without samples.
        for (std::int64_t i = 0; i < nt; ++i) {
            if (ns == 0) empty_reduction();
            std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = std::numeric_limits<std::int32_t>::min();
            for (std::int64_t s = 0; s < ns; ++s) {
                lo = std::min(lo, in[s * nt + i]);
                hi = std::max(hi, in[s * nt + i]);
            }
            if (lo < 0 || hi >= card)
                raise(PyExc_RuntimeError, "ERROR: interpreting input data segment " + std::to_string(c) +
                                              " as discrete symbol seq.(range=[" + std::to_string(lo) + "," +
                                              std::to_string(hi) + "] but vocab is [0," + std::to_string(card - 1) +
                                              "])");
            // The check above keeps this index inside the buffer. With nt = 3 and card = 4, sample
            // 1 at step 2 with code 3 sets (1 * 3 + 2) * 4 + 3 = 23, the last entry for two
            // samples.
            for (std::int64_t s = 0; s < ns; ++s) o[(s * nt + i) * card + in[s * nt + i]] = 1.0;
        }
        out.append(xoh);
        ++c;
    }
    return out;
}

py::list static_feed_list(py::handle input_descr, py::handle X) {
    py::object np = lib::numpy();
    py::object x = np.attr("asarray")(X);
    const auto ndim = x.attr("ndim").cast<std::int64_t>();
    if (ndim != 2) raise(PyExc_ValueError, "X must have two axes (samples, columns), got " + std::to_string(ndim));
    py::tuple shape = x.attr("shape");
    const auto ns = shape[0].cast<std::int64_t>(), feadim = shape[1].cast<std::int64_t>();
    py::list out;
    // Column of X the next segment reads; it advances by one per segment. Too few columns raise
    // the assertion, while columns beyond the last segment are not read.
    std::int64_t fromdim = 0;
    for (py::handle segment : input_descr) {
        const std::int64_t card = discrete_cardinality(segment);
        const std::int64_t todim = fromdim + 1;
        if (todim > feadim) raise_assertion();
        i32_array codes = int_codes(x[py::make_tuple(slice_of(py::none(), py::none()), fromdim)]);
        const std::int32_t *in = codes.data();
        // Must come before the minimum and maximum are dereferenced, as an empty range has
        // neither.
        if (ns == 0) empty_reduction();
        const auto [lo_it, hi_it] = std::minmax_element(in, in + ns);
        if (*lo_it < 0 || *hi_it >= card)
            raise(PyExc_RuntimeError, "ERROR: interpreting input data segment (dims " + std::to_string(fromdim) + ":" +
                                          std::to_string(todim) + ") as discrete symbol seq.(range=" +
                                          std::to_string(*lo_it) + ":" + std::to_string(*hi_it) +
                                          ", but vocab is [0," + std::to_string(card - 1) + "])");
        // No clamp is needed here: at least one code has passed the check, so card is 1 or more.
        // Codes [2, 0] with card 3 give the rows [0, 0, 1] and [1, 0, 0].
        py::array_t<double> xoh(std::vector<py::ssize_t>{ns, card});
        double *o = xoh.mutable_data();
        std::fill(o, o + xoh.size(), 0.0);
        for (std::int64_t s = 0; s < ns; ++s) o[s * card + in[s]] = 1.0;
        out.append(xoh);
        fromdim = todim;
    }
    return out;
}

double mean_square(py::handle targets, py::handle preds) {
    auto [t, p] = broadcast_pair(targets, preds);
    const py::ssize_t n = t.size();
    const double *a = t.data(), *b = p.data();
    double sum = 0.0;
    {
        ::zentra::py::WithoutGil nogil;
        // Targets [1, 2] and predictions [1, 4] sum to 0 + 4, a mean of 2.
        for (py::ssize_t i = 0; i < n; ++i) sum += (b[i] - a[i]) * (b[i] - a[i]);
    }
    return n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

double softmax_cross_entropy(py::handle labels, py::handle logits) {
    auto [l, z] = broadcast_pair(labels, logits);
    if (l.ndim() == 0) raise(PyExc_ValueError, "labels and logits need at least one axis");
    const py::ssize_t w = l.shape(l.ndim() - 1);
    // All leading axes are flattened into rows: shape (2, 3, 4) gives 24 / 4 = 6 rows of width 4.
    // A zero-width last axis gives no rows, which avoids the division and ends in NaN.
    const py::ssize_t rows = w ? l.size() / w : 0;
    const double *a = l.data(), *b = z.data();
    double total = 0.0;
    {
        ::zentra::py::WithoutGil nogil;
        for (py::ssize_t r = 0; r < rows; ++r) {
            const double *lr = a + r * w, *zr = b + r * w;
            // The row's maximum is subtracted before exp and added back after log, because exp of
            // a large logit overflows. Logits [1000, 1000] give mx = 1000, se = 2 and lse =
            // 1000.693, so labels [1, 0] cost 0.693.
            double mx = -std::numeric_limits<double>::infinity();
            for (py::ssize_t j = 0; j < w; ++j) mx = std::max(mx, zr[j]);
            double se = 0.0;
            for (py::ssize_t j = 0; j < w; ++j) se += std::exp(zr[j] - mx);
            const double lse = mx + std::log(se);
            double row = 0.0;
            for (py::ssize_t j = 0; j < w; ++j) row -= lr[j] * (zr[j] - lse);
            total += row;
        }
    }
    return rows ? total / static_cast<double>(rows) : std::numeric_limits<double>::quiet_NaN();
}

double mean_loglikelihood(py::handle targets, py::handle preds, py::handle lvariance) {
    py::object np = lib::numpy();
    py::list all = np.attr("broadcast_arrays")(np.attr("asarray")(targets, "float64"),
                                              np.attr("asarray")(preds, "float64"),
                                              np.attr("asarray")(lvariance, "float64"));
    f64c t = array_from<double>(all[0]), p = array_from<double>(all[1]), v = array_from<double>(all[2]);
    const py::ssize_t n = t.size();
    const double *a = t.data(), *b = p.data(), *c = v.data();
    double sum = 0.0;
    {
        ::zentra::py::WithoutGil nogil;
        // c is the log of the variance, so exp keeps the divisor positive. The sum is a cost that
        // grows with the error, without the factor 1/2 or the constant of a Gaussian likelihood:
        // an error of 2 gives 4 at c = 0, and 4/4 + 1.386 = 2.386 at c = log 4.
        for (py::ssize_t i = 0; i < n; ++i) sum += (b[i] - a[i]) * (b[i] - a[i]) / std::exp(c[i]) + c[i];
    }
    return n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

bool alias_bare_name(py::module_ &m, const std::string &bare, const std::string &full) {
    if (m.attr("__name__").cast<std::string>() == bare) {
        py::module_ package_module = zentra::py::import_module(full.c_str());
        py::dict mine = m.attr("__dict__");
        for (auto [k, v] : py::dict(package_module.attr("__dict__"))) {
            const std::string name = py::str(k);
            // These names describe the module's own identity to the import system; copying them
            // would make the bare module claim to be the package one.
            if (name == "__name__" || name == "__spec__" || name == "__loader__" || name == "__file__" ||
                name == "__package__")
                continue;
            mine[k] = v;
        }
        return true;
    }
    py::dict modules = zentra::py::import_module("sys").attr("modules");
    // Registers the alias only when the name is free, so a module already loaded under it is not
    // displaced.
    if (!modules.contains(bare)) modules[py::str(bare)] = m;
    return false;
}

}  // namespace zentra::py
