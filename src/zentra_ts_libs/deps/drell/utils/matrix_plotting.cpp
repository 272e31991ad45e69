// A square matrix of pairwise values drawn as a weighted graph (networkx), and the rows of
// a matrix as small line plots (pyplot).  Both libraries are looked for at load (a warning
// when one is missing) and imported on first use; a missing one shows as the name error
// of its alias when a function reaches it.
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_bounds.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Gives the drawing functions their plt and nx aliases. It is bound at load, and an alias is
// registered only if its library was found then.
zp::Globals G;
const zp::LazyAttr kFindModule{"importlib.util", "find_spec"};

// Asks whether a top-level module can be found without importing it, which keeps loading cheap.
// find_spec raises ValueError for an already loaded module whose spec is None, and that counts as
// absent here; other errors pass on.
bool present(const char *top) {
    try {
        return !kFindModule()(top).is_none();
    } catch (py::error_already_set &e) {
        if (!zp::module_missing(e) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The module alias `name` ("plt", "nx"), made on first read; NameError when its library was
// missing at load.
py::object alias(const char *name) { return G.global(name); }

bool equal(py::handle a, const char *text) { return zp::py_eq(a, py::str(text)); }

// The positions 0 to 3 follow the signature registered at the end of the file, so the two must
// change together. The names label rows and columns alike, so each row needs at least as many
// cells as there are rows; cells beyond that are ignored.
py::tuple draw_matrix(zp::Args &a) {
    py::object matrix = a[0], clm_name = a[1], pos = a[2], layout_type = a[3];
    py::dict kwargs = a.var_kwargs();
    if (py::len(matrix) != py::len(clm_name))
        zp::raise(PyExc_Exception, "Number of column does not match with column name");
    const size_t n = py::len(matrix);
    py::object builtins = zp::lib::builtins();
    py::object zero = py::int_(0);
    py::list r_set;
    for (size_t i = 0; i < n; ++i) {
        py::object row = matrix[py::int_(i)];
        for (size_t j = 0; j < n; ++j) {
            py::object cell = row[py::int_(j)];
            // Testing the absolute value keeps negative cells as edges. A NaN compares false and
            // gives no edge.
            if (zp::py_gt(builtins.attr("abs")(cell), zero))
                r_set.append(py::make_tuple(clm_name[py::int_(i)], clm_name[py::int_(j)], cell));
        }
    }
    py::object nx = alias("nx");
    // The graph is undirected, so cells (i, j) and (j, i) name the same edge and the one added
    // later sets the weight. With 0.2 at (0, 1) and 0.7 at (1, 0) the edge weighs 0.7; were the
    // second cell 0, the 0.2 would stay. A row and column of zeros leaves its name out of the
    // graph.
    py::object graph = nx.attr("Graph")();
    graph.attr("add_weighted_edges_from")(r_set);
    graph.attr("remove_edges_from")(nx.attr("selfloop_edges")(graph));
    // An empty pos is treated like None. If layout_type matches none of the five names, pos stays
    // as it was: networkx's draw then picks positions itself, and the returned tuple still holds
    // the original value.
    if (!zp::py_truth(pos)) {
        for (const char *layout : {"circular", "random", "spring", "spectral", "kamada_kawai"})
            if (equal(layout_type, layout)) {
                pos = nx.attr((std::string(layout) + "_layout").c_str())(graph);
                break;
            }
    }
    // The same edge view supplies the weights and is passed on as edgelist, so width k belongs to
    // edge k. By default a weight of 0.5 is drawn 2.0 wide.
    py::object edges = graph.attr("edges")();
    py::list weights;
    for (py::handle uv : edges) weights.append(graph[uv[py::int_(0)]][uv[py::int_(1)]][py::str("weight")]);
    py::object width;
    if (kwargs.contains("width")) {
        width = kwargs["width"];
        // The key must leave kwargs once it is read, or the merge loop below would reject it as a
        // duplicate of the width set there.
        if (PyDict_DelItemString(kwargs.ptr(), "width") != 0) throw py::error_already_set();
    } else {
        py::list widths;
        for (py::handle w : weights) widths.append(py::int_(4) * py::reinterpret_borrow<py::object>(w));
        width = widths;
    }
    py::object with_label = py::bool_(true);
    // The option is spelled with_label here and handed to networkx as with_labels. A caller who
    // passes with_labels directly gets the TypeError below.
    if (kwargs.contains("with_label")) {
        with_label = kwargs["with_label"];
        if (PyDict_DelItemString(kwargs.ptr(), "with_label") != 0) throw py::error_already_set();
    }
    py::object draw = nx.attr("draw");
    py::dict call;
    call["edgelist"] = edges;
    call["width"] = width;
    call["with_labels"] = with_label;
    // Plain dictionary assignment would silently replace edgelist, width or with_labels, so a
    // clash raises the error Python gives for a repeated keyword.
    for (auto item : kwargs) {
        if (call.contains(item.first))
            zp::raise(PyExc_TypeError, py::str("{}.{}() got multiple values for keyword argument '{}'")
                                           .format(draw.attr("__module__"), draw.attr("__qualname__"), item.first)
                                           .cast<std::string>());
        call[item.first] = item.second;
    }
    draw(graph, pos, **call);
    return py::make_tuple(graph, pos);
}

void plot_matrix(py::object matrix, py::object num_plots_row, py::object clm_name) {
    if (!clm_name.is_none() && py::len(matrix) != py::len(clm_name))
        zp::raise(PyExc_Exception, "Number of column does not match with column name");
    // a NaN or an infinity lays out no grid: refused before the figure is made
    zp::read_finite_number(num_plots_row, zp::Where::argument("plot_matrix", "num_plots_row"),
                           "a finite number of plots per grid row (an integer from 1 to 7)");
    py::object builtins = zp::lib::builtins();
    // The x axis comes from the length of row 0, so all rows must be that long. An empty matrix
    // already fails here, before a figure exists.
    py::object x = builtins.attr("range")(py::len(matrix[py::int_(0)]));
    // This is the top edge passed to subplots_adjust, whose bottom is 0: 7 plots a row give 3 and
    // 1 gives 21. With 8 it would be 0, and matplotlib refuses a top that is not above the bottom.
    py::object top = py::int_(24) - py::int_(3) * num_plots_row;
    py::object plt = alias("plt");
    py::object fig = plt.attr("figure")();
    plt.attr("subplots_adjust")(0.125, 0, 3, top, 0.3, 0.7);
    const size_t n = py::len(matrix);
    for (size_t i = 0; i < n; ++i) {
        // True division, cut to an integer, plus one always leaves enough rows: 10 plots at 7 a
        // row give 1 + 1 = 2, and 14 give 2 + 1 = 3, the last row staying empty. Subplot numbers
        // start at 1, hence i + 1 in the next call.
        py::object rows = builtins.attr("int")(py::int_(n) / num_plots_row) + py::int_(1);
        py::object ax = fig.attr("add_subplot")(rows, num_plots_row, i + 1);
        ax.attr("plot")(x, matrix[py::int_(i)]);
        ax.attr("set_title")(clm_name.is_none() ? py::object(py::str("x" + std::to_string(i)))
                                                : py::object(clm_name[py::int_(i)]));
    }
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Matrices drawn as weighted graphs (networkx) and their rows as line plots (pyplot).";
    G.bind(m);
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("LOGGER") = logger;
    // Presence is decided once, at load. A library installed later gets its alias only when this
    // module is loaded afresh.
    const bool have_plt = present("matplotlib");
    if (!have_plt) logger.attr("warning")("can't import matplotlib");
    const bool have_nx = present("networkx");
    if (!have_nx) logger.attr("warning")("can't import networkx");
    // Only aliases of libraries that were found are registered, so one missing library leaves the
    // function that uses the other working.
    if (have_plt && have_nx)
        zp::lazy_globals(m, {{"plt", "matplotlib.pyplot"}, {"nx", "networkx"}});
    else if (have_plt)
        zp::lazy_globals(m, {{"plt", "matplotlib.pyplot"}});
    else if (have_nx)
        zp::lazy_globals(m, {{"nx", "networkx"}});

    zp::def(m, "draw_matrix", "(matrix, clm_name, pos=None, layout_type='circular', **kwargs)", draw_matrix,
            "Creates a NetworkX graph for any matrix: one weighted edge per nonzero cell between the names of "
            "its row and column (self-loops removed), positions from `layout_type` (circular, random, spring, "
            "spectral, kamada_kawai) unless `pos` is given, drawn with widths four times the weights (or "
            "`width`) and names unless `with_label` is false; other keywords go to networkx's draw. Returns "
            "(graph, positions).");
    zp::def(m, "plot_matrix", "(matrix, num_plots_row=7, clm_name=None)",
            [](py::object matrix, py::object k, py::object names) {
                plot_matrix(matrix, k, names);
                return py::none();
            },
            "Plots multiple line plots for numpy array: each row in its own subplot of a new figure, "
            "`num_plots_row` a grid row, titled by `clm_name` or x0, x1, .... The grid is placed with "
            "subplots_adjust(0.125, 0, 3, 24 - 3 * num_plots_row, 0.3, 0.7), beyond the figure's own area: "
            "save or show it with a tight bounding box (bbox_inches=\"tight\") to see the whole grid.");
}
