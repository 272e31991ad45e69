// The tensor transformers: every window as one row of its raw values, or of summary
// statistics per feature column; the targets raveled into one vector.
#include "window_tensor_transforms.hpp"
#include "zentra/py/gil.hpp"

namespace window_transforms {

namespace {

// Turns look-back windows into flat rows for estimators that take two-dimensional input, with the
// targets as one vector. Both transforms first ask kernel_windowing whether the windows may be cut
// straight from the table; if not, they rearrange what base_transform returns with numpy. The
// aggregate transform hands over to the flatten transform unless summary statistics are selected,
// and uses window_statistics whenever the kernels cannot compute them. define_tensor registers
// both classes on top of TimeTensorTransformer.
const zp::LazyAttr kCatchWarnings{"warnings", "catch_warnings"};
const zp::LazyAttr kSimpleFilter{"warnings", "simplefilter"};

struct AggregateParams : Window {
    py::object flatten_type;  // only "summary_statistics" has a meaning; any other value selects the raw rows

    template <class D>
    static void declare(D &d) {
        Window::declare(d);
        d.param("flatten_type", &AggregateParams::flatten_type, "summary_statistics",
                "'summary_statistics', or any other value for the raw window values.")
            .shown_as("str");
    }
};

py::object tensor_flatten_transform(py::object self, py::object X, py::object y) {
    py::object np = zp::lib::numpy();
    if (!kernel_windowing(self)) {
        py::tuple r = base_transform(self, X);
        py::object w = np.attr("asarray")(r[0]);
        // A (5, 3, 2) tensor becomes (5, 6), with each window's rows laid end to end. Anything
        // that is not three-dimensional becomes a single column.
        py::object rows = ndim(w) == 3 ? w.attr("reshape")(zp::length(w), -1) : column_vector(w);
        return py::make_tuple(rows, np.attr("asarray")(r[1]).attr("ravel")());
    }
    Cut c = cut_for(self, X);
    if (c.flat) {
        py::array v = flat_vector(c);
        // The reshaped rows can share memory with v, so the targets are a separate copy that
        // callers may change independently.
        return py::make_tuple(column_vector(v), v.attr("copy")());
    }
    py::array rows = window_rows(c, {c.W, c.L * static_cast<Index>(c.fcols.size())});
    return py::make_tuple(rows, base_targets(c).attr("ravel")());
}

// The nan-skipping statistics of every window column, statistic by statistic.
py::object window_statistics(py::object windows) {
    py::object np = zp::lib::numpy();
    const py::ssize_t L = py::tuple(windows.attr("shape"))[1].cast<py::ssize_t>();
    py::list parts;
    // numpy's nan functions emit RuntimeWarning for columns such as all-nan ones. The filter
    // change is confined to this block, so __exit__ has to run on the error path as well as on the
    // normal one.
    py::object quiet = kCatchWarnings()();
    quiet.attr("__enter__")();
    try {
        kSimpleFilter()("ignore", py::handle(PyExc_RuntimeWarning));
        for (const char *stat : {"nanmean", "nanmedian", "nanprod", "nansum"})
            parts.append(np.attr(stat)(windows, py::arg("axis") = 1));
        // With ddof=1 the divisor is the count minus one, which is zero for a one-row window, so
        // both spreads are left out there. For the values 1, 2, 3 they are 1 and 1.
        if (L >= 2) {
            parts.append(np.attr("nanstd")(windows, py::arg("axis") = 1, py::arg("ddof") = 1));
            parts.append(np.attr("nanvar")(windows, py::arg("axis") = 1, py::arg("ddof") = 1));
        }
    } catch (py::error_already_set &) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    // Each part is (W, F), so statistic s of feature f lands in column s * F + f. With two
    // features, the median of the second one is column 3.
    return np.attr("concatenate")(parts, py::arg("axis") = 1);
}

py::object tensor_aggregate_transform(py::object self, py::object X, py::object y) {
    if (!zp::read<AggregateParams>(self).flatten_type.equal(py::str("summary_statistics")))
        return tensor_flatten_transform(self, X, y);
    py::tuple r;
    if (kernel_windowing(self)) {
        Cut c = cut_for(self, X);
        // A flat cut, or elements without a numeric kind, cannot go through the aggregate kernel
        // and falls through to windows_of below.
        if (!c.flat && c.kind) {
            const Index F = static_cast<Index>(c.fcols.size());
            const bool spread = c.L >= 2;
            // The array is allocated while the GIL is still held; only the kernel work in the
            // inner block runs without it. The width must agree with spread: three features give
            // 18 columns, or 12 when L is 1.
            zp::Output out = zp::new_output(py::dtype::of<double>(), {c.W, (spread ? 6 : 4) * F});
            {
                ::zentra::py::WithoutGil nogil;
                unsigned t = threads_for(static_cast<std::size_t>(c.W * c.L * F) * sizeof(double));
                auto f = zw::double_columns(c.table, *c.kind, c.fcols, c.S, span(c, c.L), t);
                zw::aggregate(f, 0, c.L, c.W, spread, out.dest, t);
            }
            return py::make_tuple(out.array, base_targets(c).attr("ravel")());
        }
        // Reuses the cut already made, so X is not validated a second time.
        r = windows_of(c);
    } else {
        r = base_transform(self, X);
    }
    py::object w = zp::lib::numpy().attr("asarray")(r[0]);
    // A flat cut yields a one-dimensional vector with no window axis to aggregate over, so it ends
    // here with a ValueError.
    if (ndim(w) != 3) zp::raise(PyExc_ValueError, "DataFrame constructor not properly called!");
    return py::make_tuple(window_statistics(w.attr("astype")("float64")),
                          zp::lib::numpy().attr("asarray")(r[1]).attr("ravel")());
}

}  // namespace

void define_tensor(py::module_ &m) {
    // The base class is looked up on the module, so TimeTensorTransformer must be defined before
    // this runs.
    const py::object base = m.attr("TimeTensorTransformer");
    zp::ClassBuilder aggregate(
        m, "TensorAggregateTransformer", {base},
        "One row per window: with flatten_type 'summary_statistics' the mean, median, product, sum, sample "
        "standard deviation and variance of every feature column over the window (missing values skipped), "
        "statistic by statistic; the deviation and variance are left out for one-row windows.  Any other "
        "flatten_type gives the raw window values, row by row.  Targets raveled into one vector.");
    aggregate.init<AggregateParams>(base_defaults(true));
    aggregate.def("transform", "(self, X, y=None)", tensor_aggregate_transform, "(rows, targets as one vector).");
    aggregate.finish();

    zp::ClassBuilder flatten(
        m, "TensorFlattenTransformer", {base},
        "One row per window holding every value of the window row by row (all look-back rows of every feature "
        "column, whatever the form of lookback_win); targets raveled into one vector.");
    flatten.init<Window>(base_defaults(true));
    flatten.def("transform", "(self, X, y=None)", tensor_flatten_transform, "(rows, targets as one vector).");
    flatten.finish();
}

}  // namespace window_transforms
