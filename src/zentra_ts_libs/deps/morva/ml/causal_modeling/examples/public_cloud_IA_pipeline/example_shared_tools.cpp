// Shared tools of the incident example: the key names of the feature files, the data
// definition of a feature descriptor and three-dimensional scatter plots.  Matplotlib is
// required (the module refuses to load without it) but imported only at the first plot,
// with numpy: `matplotlib`, `plt` and `np` are module names made on their first read.
#include <optional>
#include <string>
#include <vector>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/value_counts.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Dotted name of this module inside the package, given to alias_bare_name together with the bare
// name when the module loads.
constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.example_shared_tools";

// Bound to the module during set-up. The plot functions fetch plt, np and matplotlib through it at
// call time, so it must be bound before either of them runs.
zp::Globals G;

const zp::LazyModule kBuiltins{"builtins"};

// Each pair is a module attribute name and its string value; the loop in the module set-up
// publishes them. The feature file merger spells X_train, Y_dev and the other four row dataset
// names in its own table, so a value changed here does not reach it.
const std::pair<const char *, const char *> kKeys[] = {
    {"TRAINSET_X_KEY", "X_train"},
    {"TRAINSET_Y_KEY", "Y_train"},
    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"},
    {"TRAINSET_FILENAMES", "trainset_filenames"},
    {"TRAINSET_DESCR_KEY", "X_train_descr"},
    {"TRAINSET_Y_DESCR_KEY", "Y_train_descr"},
    {"TRAINSET_SIMID", "trainset_simid"},
    {"TRAINSET_JID", "trainset_jrnlid"},
    {"DEVSET_X_KEY", "X_dev"},
    {"DEVSET_Y_KEY", "Y_dev"},
    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"},
    {"DEVSET_FILENAMES", "devset_filenames"},
    {"DEVSET_SIMID", "devset_simid"},
    {"DEVSET_JID", "devset_jrnlid"},
    {"METASET_X_KEY", "X_meta"},
    {"METASET_Y_KEY", "Y_meta"},
    {"METASET_Y_ORIG_KEY", "Y_meta_original"},
    {"METASET_FILENAMES", "metaset_filenames"},
    {"METASET_SIMID", "metaset_simid"},
    {"METASET_JID", "metaset_jrnlid"},
    {"TESTSET_X_KEY", "X_test"},
    {"TESTSET_Y_KEY", "Y_test"},
    {"TESTSET_Y_ORIG_KEY", "Y_test_original"},
    {"TESTSET_FILENAMES", "testset_filenames"},
    {"TESTSET_SIMID", "testset_simid"},
    {"TESTSET_JID", "testset_jrnlid"},
    {"X_STDSCALER", "x_stdscalerobj"},
    {"INP_STDSCALER", "inp_stdscalerobj"},
    {"INP_STDDIMS", "inp_stddims"},
    {"WORD_EMBED_LOOKUP", "word_embed_lookup"},
    {"W2V_WEMB_INDEX", "w2v_index"},
    {"W2V_WEMB_DATA", "w2v_data"},
};

// Acts like a Python assert statement: a false condition raises only while assertions are enabled.
// With assertions off the caller carries on with the bad value, so nothing after a check may rely
// on it for memory safety.
void check(bool ok) {
    if (!ok && zp::assertions_enabled()) zp::raise_assertion();
}

// Python's container[k] for any kind of key: an int, a tuple with slices or an index array.
// PyObject_GetItem hands back a new reference, which the steal takes over so that it is released
// exactly once; a null result means a Python error is set, and that error is thrown.
py::object item(py::handle container, py::handle k) {
    PyObject *v = PyObject_GetItem(container.ptr(), k.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Python's len(). PyObject_Size reports an object without a length as -1 with the error set, so
// the negative value has to be tested before the number is used.
py::ssize_t size_of(py::handle obj) {
    py::ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The next value of an iterator, or nothing when it is used up.
std::optional<py::object> next_of(py::handle it) {
    PyObject *v = PyIter_Next(it.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    // PyIter_Next gives null both at the end and on a failure. Only a pending Python error tells
    // the two apart; without this test a failing iterator would look like a short one.
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
}

// Joins the str() of each value, so the dims 16 and 4 with "," become "16,4". No separator is
// written before the first value, and no values give an empty string.
std::string join_text(py::handle values, const char *sep) {
    std::string out;
    bool first = true;
    for (py::handle v : values) {
        if (!first) out += sep;
        out += py::str(v).cast<std::string>();
        first = false;
    }
    return out;
}

// Walks the descriptor once while two separate iterators hand out the dims: "discrete" entries
// advance the embedding one, "vector" entries the projection one. For ("discrete", 50), ("vector",
// 8), ("discrete", 20) with embedding dims 16, 4 and no projection dims, the result is ("emb", 50,
// 16), ("vec", 8, None), ("emb", 20, 4). Dims left over at the end are not reported.
py::list generate_data_definition(py::object descr, py::object embed_dims, py::object proj_dims) {
    // None cannot be iterated, so None and other false values become an empty list, and each
    // vector entry then gets None as its dim.
    py::object proj = zp::py_truth(proj_dims) ? proj_dims : py::list();
    py::object embed_it = py::iter(embed_dims), proj_it = py::iter(proj);
    py::list out;
    for (py::handle entry : descr) {
        const py::ssize_t n = size_of(entry);
        // A third item is allowed but not read here; the kind and the size are items 0 and 1.
        check(n == 2 || n == 3);
        py::object kind = item(entry, py::int_(0)), size = item(entry, py::int_(1));
        // The size must be a Python int. A numpy integer is not a PyLong and fails this check,
        // while a bool passes because it is a subclass of int.
        check(PyUnicode_Check(kind.ptr()) && PyLong_Check(size.ptr()));
        // An entry of neither kind adds nothing to the result and takes no dim from either
        // iterator, so the dims stay in step with the entries they belong to.
        if (zp::py_eq(kind, py::str("discrete"))) {
            auto dim = next_of(embed_it);
            // A None in the embedding dims counts as missing, just as a list that is too short
            // does. The vector branch differs: there None is a valid outcome.
            if (!dim || dim->is_none()) {
                std::vector<std::string> parts;
                std::string source;
                bool first = true;
                for (py::handle e : descr) {
                    if (!first) source += ", ";
                    // Builds the text "kind/size" for each entry, such as "discrete/50, vector/8",
                    // so the message shows the descriptor next to the dims it was given.
                    source += py::str(item(e, py::int_(0))).cast<std::string>() + "/" +
                              py::str(item(e, py::int_(1))).cast<std::string>();
                    first = false;
                }
                zp::raise(PyExc_RuntimeError, "ERROR: count of embedding dims (" + join_text(embed_dims, ",") +
                                                  ") does not match source data '" + source + "'");
            }
            out.append(py::make_tuple("emb", size, *dim));
        } else if (zp::py_eq(kind, py::str("vector"))) {
            auto dim = next_of(proj_it);
            out.append(py::make_tuple("vec", size, dim ? *dim : py::none()));
        }
    }
    return out;
}

// Adds up the third items of triples such as those generate_data_definition returns: ("emb", 50,
// 16) and ("vec", 8, 4) give 20. Each third item must be a value that can be added to a number.
py::object get_total_input_dim(py::object raw_input_def) {
    py::object total = py::int_(0);
    for (py::handle entry : raw_input_def) {
        // Going through a list lets any iterable of three items serve as an entry. The length
        // tests below then raise the same messages as Python's own tuple unpacking.
        py::list items(py::reinterpret_borrow<py::object>(entry));  // a, b, c = entry
        const py::ssize_t n = size_of(items);
        if (n > 3) zp::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        if (n < 3)
            zp::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
        total = zp::py_add(total, items[2]);
    }
    return total;
}

// Python's X[:, j]. The tuple key needs a two-dimensional numpy-style array; a list of lists does
// not accept it.
py::object column(py::handle X, int j) { return item(X, py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)); }

// Figure size, a new figure, cleared, and its 3-D axes.
py::object new_axes(py::object plt) {
    // The size has to be set before figure() is called, since a figure takes its default size when
    // it is created. The setting is process-wide and stays in force for later figures.
    plt.attr("rcParams")[py::str("figure.figsize")] = py::make_tuple(10, 8);
    py::object fig = plt.attr("figure")();
    plt.attr("clf")();
    return fig.attr("add_subplot")(111, py::arg("projection") = "3d");
}

py::object show_3D_scatter(py::object X, py::object title, py::object which_norm, py::object dotsize) {
    py::object plt = G("plt"), colors = G("matplotlib").attr("colors");
    py::object ax = new_axes(plt);
    plt.attr("gca")().attr("patch").attr("set_facecolor")("white");
    py::object norm = zp::py_eq(which_norm, py::str("log")) ? colors.attr("LogNorm") : colors.attr("Normalize");
    py::object x = column(X, 2), y = column(X, 1), z = column(X, 0);
    ax.attr("scatter")(x, y, z, py::arg("cmap") = plt.attr("jet")(), py::arg("marker") = "s", py::arg("s") = dotsize,
                       py::arg("norm") = norm);
    // the panes of the three axes (reached by their current names)
    py::tuple grey = py::make_tuple(0.8, 0.8, 0.8, 1.0);
    for (const char *axis : {"xaxis", "yaxis", "zaxis"}) ax.attr(axis).attr("set_pane_color")(grey);
    plt.attr("title")(title);
    plt.attr("show")();
    return py::none();
}

// Draws the points in one scatter call per label value, so each label gets a single colour.
// `labels` must be a numpy array with one integer per row of `X`: the comparison below has to work
// element by element, and range() refuses floats.
py::object show_3D_scatter_color(py::object X, py::object labels, py::object title, py::object dotsize) {
    py::object plt = G("plt"), np = G("np");
    py::object ax = new_axes(plt);
    // Turns the property cycle into its plain list of colours. Label i takes colour i without
    // wrapping round, so the cycle needs at least max(labels) + 1 colours.
    py::object palette = item(item(plt.attr("rcParams"), py::str("axes.prop_cycle")).attr("by_key")(), py::str("color"));
    // Labels 0, 2, 2 give a maximum of 2 and so the values 0, 1, 2. Value 1 then selects no rows
    // but still uses up its colour, which keeps colours tied to label values. An empty label array
    // has no maximum, and numpy raises ValueError.
    py::object m = np.attr("max")(labels);
    // every label value from 0 to the largest one included
    py::object values = kBuiltins().attr("range")(zp::py_add(m, py::int_(1)));
    py::ssize_t i = 0;
    for (py::handle k : values) {
        // np.where on a mask returns one index array per axis. Item 0 holds the matching row
        // positions, which pick the rows of `X` in the next step.
        py::object at = item(np.attr("where")(labels.attr("__eq__")(k)), py::int_(0));
        py::object rows = item(X, at);
        ax.attr("scatter")(column(rows, 2), column(rows, 1), column(rows, 0),
                           py::arg("color") = item(palette, py::int_(i)), py::arg("marker") = ".", py::arg("s") = dotsize);
        ++i;
    }
    plt.attr("title")(title);
    plt.attr("show")();
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = " Useful routines for the Incident-Alert Pipeline and Demo ";
    // A true result ends the set-up here, before G is bound and before any attribute or function
    // is added by the lines below.
    if (zp::alias_bare_name(m, "example_shared_tools", kFullName)) return;
    // Matplotlib must be there (looked up, not imported: it loads at the first plot)
    if (zentra::py::import_module("importlib.util").attr("find_spec")("matplotlib").is_none())
        zp::raise_instance(kBuiltins().attr("ModuleNotFoundError"), py::make_tuple("No module named 'matplotlib'"));
    G.bind(m);
    zp::lazy_globals(m, {{"matplotlib",
                          [] {
                              // show_3D_scatter reads matplotlib.colors as an attribute of the
                              // package. Importing the submodule first guarantees that the
                              // attribute is there.
                              zentra::py::import_module("matplotlib.colors");
                              return py::object(zentra::py::import_module("matplotlib"));
                          }},
                         {"plt", "matplotlib.pyplot"},
                         {"np", "numpy"}});
    for (const auto &[name, value] : kKeys) m.attr(name) = value;
    m.attr("ZEROPAD_TOKEN") = -1;

    zp::def(m, "generate_data_definition", "(descr, embed_dims, proj_dims=None)", generate_data_definition,
            "One triple per descriptor entry of a known kind: (\"emb\", size, next embedding dim) for "
            "\"discrete\", (\"vec\", size, next projection dim or None) for \"vector\". Too few embedding dims "
            "raise RuntimeError.");
    zp::def(m, "get_total_input_dim", "(raw_input_def)", get_total_input_dim,
            "The sum of item 2 of every (kind, size, dim) entry; 0 for none.");
    zp::def(m, "show_3D_scatter", "(X, title='', which_norm=None, dotsize=20)", show_3D_scatter,
            "3-D scatter of the rows of `X`: columns 2, 1, 0 as x, y, z; `which_norm` \"log\" passes the "
            "LogNorm class, anything else Normalize. Shows the figure.");
    zp::def(m, "show_3D_scatter_color", "(X, labels, title='', dotsize=20)", show_3D_scatter_color,
            "3-D scatter of the rows of `X` in one colour per label value 0 to max(labels), colour i of the "
            "property cycle for label i. Shows the figure.");
}
