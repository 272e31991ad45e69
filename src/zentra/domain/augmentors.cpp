/*
 * Builds transformer classes whose transform copies a table, hands the chosen columns to a
 * perturbation kernel and returns the copy. A class is put together from a parameter struct, which
 * fixes the name of its seed parameter, and a perturbation kind captured by its transform. Fitting
 * stores nothing, so transform depends on the constructor parameters and its input alone, plus a
 * random seed when none is set. Data frames and arrays take separate paths because a frame must
 * keep its labels and its other columns.
 */
#include "zentra/domain/augmentors.hpp"
#include "zentra/py/gil.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "zentra/py/array.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/params.hpp"

namespace zentra::py {

namespace {

struct Columns {
    py::object feature_columns, target_columns;
    template <class D>
    static void declare(D &d) {
        d.param("feature_columns", &Columns::feature_columns, nullptr,
                "Positions of the feature columns perturbed (with the target columns); None with no target "
                "columns either means every column.");
        d.param("target_columns", &Columns::target_columns, nullptr, "Positions of the target columns perturbed.");
    }
};

// The column parameters are declared before the seed, which keeps them first in the constructor's
// signature.
struct SeededByState : Columns {
    std::optional<std::int64_t> seed;
    template <class D>
    static void declare(D &d) {
        Columns::declare(d);
        d.param("random_state", &SeededByState::seed, nullptr,
                "Seed of the perturbation: equal seeds give equal copies; None draws a new one per call.");
    }
};

// Differs from SeededByState in the parameter's name alone; perturbed reads `seed` from either
// struct.
struct SeededBySeed : Columns {
    std::optional<std::int64_t> seed;
    template <class D>
    static void declare(D &d) {
        Columns::declare(d);
        d.param("seed", &SeededBySeed::seed, nullptr,
                "Seed of the perturbation: equal seeds give equal copies; None draws a new one per call.");
    }
};

// The feature columns, then the target columns not among them.
std::vector<std::size_t> chosen(py::object features, py::object targets, std::int64_t ncols) {
    // Order matters and duplicates are dropped, so a column is not perturbed twice: features [2,
    // 0] with targets [0, 1] give 2, 0, 1. Two Nones select the whole table, whereas a list that
    // names no column selects nothing.
    std::vector<std::size_t> out;
    if (features.is_none() && targets.is_none()) {
        for (std::int64_t j = 0; j < ncols; ++j) out.push_back(static_cast<std::size_t>(j));
        return out;
    }
    for (py::object list : {features, targets}) {
        if (list.is_none()) continue;
        for (std::int64_t j : columns_of(list, ncols)) {
            const auto c = static_cast<std::size_t>(j);
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        }
    }
    return out;
}

template <class P>
py::object perturbed(py::object self, py::object x, augment::Perturbation kind) {
    const auto p = read<P>(self);
    // A negative seed wraps modulo 2^64, so -1 becomes the largest 64-bit value and stays
    // reproducible. Without a seed, two 32-bit draws fill the high and low halves.
    const std::uint64_t seed =
        p.seed ? static_cast<std::uint64_t>(*p.seed) : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    auto np = lib::numpy();
    if (lib::is_data_frame(x)) {
        py::object copy = x.attr("copy")();
        const auto ncols = length(copy.attr("columns"));
        const auto cols = chosen(p.feature_columns, p.target_columns, ncols);
        if (cols.empty()) return copy;
        py::list positions;
        for (auto c : cols) positions.append(c);
        // The selected columns are gathered into a new float64 block, so the remaining columns of
        // the frame, which may hold text or dates, are never converted.
        py::object block = np.attr("array")(
            copy.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)],
            py::arg("dtype") = np.attr("float64"), py::arg("order") = "C");
        f64_array values = as_f64(block);
        // The kernel sees the block, not the frame, so columns are renumbered: chosen columns 4
        // and 1 are block columns 0 and 1 here, and go back to 4 and 1 below.
        std::vector<std::size_t> all(cols.size());
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
        {
            ::zentra::py::WithoutGil nogil;
            augment::perturb(kind, values.mutable_data(), static_cast<std::size_t>(values.shape(0)), cols.size(), all,
                             seed);
        }
        // isetitem writes by position, so repeated column labels cause no mix-up, and it replaces
        // the column, so an integer column comes back as float64.
        for (std::size_t k = 0; k < cols.size(); ++k)
            copy.attr("isetitem")(cols[k], values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)]);
        return copy;
    }
    py::object arr = np.attr("array")(x, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C",
                                      py::arg("copy") = true);
    const int ndim = arr.attr("ndim").cast<int>();
    if (ndim != 1 && ndim != 2)
        raise(PyExc_ValueError, "x must be a table: a 1-D or 2-D array or a data frame, got " + std::to_string(ndim) +
                                    " dimensions.");
    f64_array values = as_f64(arr);
    const auto rows = static_cast<std::size_t>(values.shape(0));
    // A 1-D input counts as a single column, so 0 is its one column position; the result keeps the
    // 1-D shape.
    const auto ncols = ndim == 2 ? static_cast<std::size_t>(values.shape(1)) : std::size_t{1};
    const auto cols = chosen(p.feature_columns, p.target_columns, static_cast<std::int64_t>(ncols));
    {
        ::zentra::py::WithoutGil nogil;
        augment::perturb(kind, values.mutable_data(), rows, ncols, cols, seed);
    }
    return values;
}

template <class P>
void build(py::module_ &m, const char *name, augment::Perturbation kind, const char *doc) {
    ClassBuilder c(m, name, {lib::sklearn_base().attr("TransformerMixin"), lib::sklearn_base().attr("BaseEstimator")},
                   doc);
    c.init<P>();
    c.def("fit", "(self, x, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Learns nothing; returns the block itself.");
    // `kind` is captured by value because the lambda outlives this call.
    c.def("transform", "(self, x)", [kind](py::object self, py::object x) { return perturbed<P>(self, x, kind); },
          "A perturbed copy of x (a float64 array, or a data frame of the same labels); x itself is never "
          "changed.");
    c.finish();
}

}  // namespace

void define_augmentor(py::module_ &m, const char *name, augment::Perturbation kind, const char *doc) {
    if (kind == augment::Perturbation::noise)
        build<SeededBySeed>(m, name, kind, doc);
    else
        build<SeededByState>(m, name, kind, doc);
}

}  // namespace zentra::py
