// Analyst plots through pyplot: a confusion matrix twice (counts, rates per true class)
// and one feature of a series split into training and test parts with predictions.
// Each call leaves its figure open as pyplot's current figure.
#include <algorithm>
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Draws through Python's pyplot by building Python objects and calling their attributes, so the
// figures live in pyplot's own state and the callers get None back. The confusion matrix path
// divides the counts by their row sums, then hands both matrices to one panel routine that draws
// the image, colour bar, ticks and cell text. The series path turns its data arguments into Python
// lists, draws the optional parts only where they have data and puts a divider after the training
// part. The module block at the end binds both functions and sets their defaults.
const zp::LazyAttr kProduct{"itertools", "product"};

// Importing inside the call means that loading this module does not itself need matplotlib.
py::object pyplot() { return zentra::py::import_module("matplotlib.pyplot"); }

bool greater(py::handle a, py::handle b) { return zp::py_gt(a, b); }

// Serves both panels, so `fmt` has to suit the element type of `matrix`: "d" works for integer
// counts and raises for floats, which take ".2f".
void draw_panel(py::object plt, py::object ax, py::object matrix, py::object classes, py::object cmap,
                const char *title, const char *fmt) {
    py::object img = ax.attr("imshow")(matrix, py::arg("interpolation") = "nearest", py::arg("cmap") = cmap);
    ax.attr("set_title")(title);
    plt.attr("colorbar")(img, py::arg("ax") = ax, py::arg("fraction") = 0.046, py::arg("pad") = 0.04);
    // One tick per class at 0, 1, 2 and so on, which is where imshow centres its cells.
    py::object tick_marks = zp::lib::numpy().attr("arange")(py::len(classes));
    ax.attr("set_xticks")(tick_marks);
    ax.attr("set_xticklabels")(classes);
    ax.attr("set_yticks")(tick_marks);
    ax.attr("set_yticklabels")(classes);
    plt.attr("setp")(ax.attr("get_xticklabels")(), py::arg("rotation") = -45);
    // Half of this panel's own maximum: with a largest count of 50 the threshold is 25, so 26 is
    // written in white and 25 itself in black.
    py::object thresh = matrix.attr("max")() / py::float_(2.0);
    py::tuple shape = matrix.attr("shape");
    py::object builtins = zp::lib::builtins();
    for (py::handle ij : kProduct()(builtins.attr("range")(shape[0]), builtins.attr("range")(shape[1]))) {
        py::object i = ij[py::int_(0)], j = ij[py::int_(1)];
        py::object value = matrix[py::make_tuple(i, j)];
        // Text takes x before y, so the column j comes first and the row i second; swapping them
        // would transpose the numbers against the image.
        ax.attr("text")(j, i, builtins.attr("format")(value, fmt), py::arg("horizontalalignment") = "center",
                        py::arg("color") = greater(value, thresh) ? "white" : "black");
    }
    ax.attr("set_ylabel")("True label");
    ax.attr("set_xlabel")("Predicted label");
}

void plot_confusion_matrix(py::object cm, py::object classes, py::object title, py::object cmap) {
    py::object plt = pyplot();
    // None, the default, tests false and selects Blues.
    if (!zp::py_truth(cmap)) cmap = plt.attr("cm").attr("Blues");
    py::object np = zp::lib::numpy();
    py::object as_float = cm.attr("astype")("float");
    py::object sums = cm.attr("sum")(py::arg("axis") = 1);
    // The index [:, newaxis] makes the row sums a column, so that each row is divided by its own
    // sum; without it broadcasting would divide by column position. For [[8, 2], [1, 4]] the sums
    // are 10 and 5 and the rates [[0.8, 0.2], [0.2, 0.8]].
    py::object cm_norm = as_float / sums[py::make_tuple(py::slice(py::none(), py::none(), py::none()), np.attr("newaxis"))];
    py::tuple made = plt.attr("subplots")(1, 2, py::arg("figsize") = py::make_tuple(10, 7));
    py::object fig = made[0];
    py::object axes = made[1];
    py::object ax1 = axes[py::int_(0)], ax2 = axes[py::int_(1)];
    draw_panel(plt, ax1, cm, classes, cmap, "Confusion matrix, without normalization", "d");
    draw_panel(plt, ax2, cm_norm, classes, cmap, "Normalized confusion matrix", ".2f");
    // `title` names the whole figure; the panels keep their own titles
    fig.attr("suptitle")(title);
    plt.attr("tight_layout")();
}

// Arguments are read by position, a[0] to a[10], in the order of the signature string in the
// module block; a change of order there has to be made here too.
void plot_ts_train_test(zp::Args &a) {
    py::object plt = pyplot();
    // Real lists are needed because `+` below must concatenate; on numpy arrays it would add
    // element by element.
    py::object list = zp::lib::builtins().attr("list");
    py::list train_time = list(a[0]), y_train = list(a[1]), y_pred_train = list(a[2]), test_time = list(a[3]),
             y_test = list(a[4]), y_pred_test = list(a[5]);
    py::object pred_col = a[6], org_col = a[7], divide_col = a[8];
    plt.attr("figure")(py::arg("figsize") = py::make_tuple(20, 3));
    plt.attr("plot")(train_time, y_train, py::arg("c") = org_col);
    if (y_pred_train.size() > 0) plt.attr("plot")(train_time, y_pred_train, py::arg("c") = pred_col);
    if (test_time.size() > 0 && y_test.size() > 0) plt.attr("plot")(test_time, y_test, py::arg("c") = org_col);
    if (test_time.size() > 0 && y_pred_test.size() > 0) plt.attr("plot")(test_time, y_pred_test, py::arg("c") = pred_col);
    py::object builtins = zp::lib::builtins();
    if (test_time.size() > 0) {
        py::object all_points = y_train + y_pred_train + y_test + y_pred_test;
        py::object max_val = builtins.attr("max")(all_points);
        py::object min_val = builtins.attr("min")(all_points);
        // Linspace gives its default of 50 heights from the largest to the smallest value; ravel
        // flattens them when the values are themselves one-element arrays.
        py::list plot_height = zp::lib::numpy().attr("linspace")(max_val, min_val).attr("ravel")().attr("tolist")();
        py::list train_partition_array;
        // The same x for each height makes the line vertical. Python's max raises on an empty
        // list, so test times need at least one training time.
        for (size_t k = 0; k < plot_height.size(); ++k) train_partition_array.append(builtins.attr("max")(train_time));
        plt.attr("plot")(train_partition_array, plot_height, py::arg("c") = divide_col);
    }
    plt.attr("title")(a[9]);
    plt.attr("xlabel")("Distribution over time");
    plt.attr("ylabel")(a[10]);
    py::list times = train_time + test_time;
    const size_t t = times.size();
    // fewer than five time values: a tick at every one
    const size_t step = std::max<size_t>(1, t / 5);
    py::list ticks;
    // With 23 time values the step is 4 and the ticks fall on positions 0, 4, 8, 12, 16 and 20.
    // The lower limit of 1 on the step keeps this loop moving when there are fewer than five.
    for (size_t k = 0; k < t; k += step) ticks.append(times[k]);
    plt.attr("xticks")(ticks);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Analyst plots: confusion matrices and train/test series with predictions (pyplot, loaded per call).";
    zp::lazy_globals(m, {{"np", "numpy"}, {"itertools", "itertools"}});
    zp::def(m, "plot_confusion_matrix", "(cm, classes, title='Confusion matrix', cmap=None)",
            [](py::object cm, py::object classes, py::object title, py::object cmap) {
                plot_confusion_matrix(cm, classes, title, cmap);
                return py::none();
            },
            "Draws the integer confusion matrix `cm` (rows: true classes, columns: predicted) twice in one "
            "10 x 7 inch figure: counts on the left, rates per true class on the right, each cell written "
            "(white above half the panel's maximum), each panel with its colour bar; `classes` label the "
            "ticks, `cmap` (default Blues) colours both panels and `title` names the whole figure. The figure "
            "stays open as pyplot's current figure.");
    zp::def(m, "plot_ts_train_test",
            "(train_time, y_train, y_pred_train=[], test_time=[], y_test=[], y_pred_test=[], pred_col='red', "
            "org_col='black', divide_col='orange', title='Timeseries Plot', ylabel='Feature')",
            [](zp::Args &a) {
                plot_ts_train_test(a);
                return py::none();
            },
            "Draws the observed values (`org_col`) and predictions (`pred_col`) of the training and test parts "
            "in a new 20 x 3 inch figure, with a vertical divider (`divide_col`) at the largest training time "
            "when there are test times; x ticks at every fifth of the time values (every value when fewer than "
            "five). The figure stays open as pyplot's current figure.");
}
