// The max-min parents-and-children causal-graph estimator over the columns of a data
// frame, its input adapter, and the exports of the learned graph.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

// Filled once by the module initialiser below and read by every fit. Rebinding the module
// attribute mmpcBase later does not change the class that fit builds its cores from.
zp::Persistent g_core_class;  // mmpcBase

// Works in two passes over the targets: the first runs both phases per column and merges their
// results into dictionaries on self, the second turns the phase-2 results into the matrix.
// Attributes are written as the run goes on, so when a core throws, vars, targets and the partly
// filled dictionaries are already those of the new data, while A_pred is not yet assigned.
py::object fit(py::object self, py::object data, py::object cond_ind_test, py::object K, py::object verbosity,
               py::object phase1_alpha, py::object beta, py::object tau_max, py::object seed) {
    py::object np = zp::lib::numpy();
    // The labels are kept here because everything after this works on a bare array by position.
    // Input without a columns attribute stops at this line with AttributeError.
    self.attr("vars") = data.attr("columns");
    // one float64 array, handed to every search core
    py::object dataset = data.attr("values").attr("astype")(np.attr("float64"));
    py::tuple shape = dataset.attr("shape");
    // Has to come before shape[1] is read, which a one-dimensional shape does not have.
    if (shape.size() != 2) zp::raise(PyExc_ValueError, "the data must be two-dimensional");
    const py::ssize_t N = shape[1].cast<py::ssize_t>();
    // Targets are the positions 0 .. N - 1, not labels. The same numbers key the phase
    // dictionaries and index both axes of A_pred, and vars turns them back into labels on export.
    self.attr("targets") = np.attr("arange")(N);
    // New dictionaries for each fit: the loop below merges with update, so reusing the old ones
    // would leave entries of an earlier data set among the new.
    py::dict phase1_results, phase2_results;
    phase1_results["CPC"] = py::dict();
    phase1_results["minassocs"] = py::dict();
    phase2_results["trimmed_CPC"] = py::dict();
    phase2_results["pvalues"] = py::dict();
    self.attr("mmpc_parcorr_phase1_results") = phase1_results;
    self.attr("mmpc_parcorr_phase2_results") = phase2_results;
    py::object core_class = g_core_class.obj();
    for (py::handle t : self.attr("targets")) {
        // A new one-element list per target, so no two cores hold the same list object.
        py::list selected;
        selected.append(t);
        py::object core = core_class("dataset"_a = dataset, "cond_ind_test"_a = cond_ind_test, "K"_a = K,
                                     "verbosity"_a = verbosity, "phase1_alpha"_a = phase1_alpha,
                                     "selected_variables"_a = selected, "selected_parents"_a = py::none(),
                                     "seed"_a = seed);
        self.attr("mmpc") = core;
        // The threshold is read back from the core instead of being passed on from the argument,
        // so the value the core holds is the one used. Phase 2 receives only tau_max, so whatever
        // it uses of phase 1 it must find in the core: both calls need the same core, in this
        // order.
        py::object phase1 = core.attr("run_phase1")(core.attr("phase1_alpha"), "tau_max"_a = tau_max);
        self.attr("mmpc_parcorr_phase1_results")["CPC"].attr("update")(phase1["parents"]);
        self.attr("mmpc_parcorr_phase1_results")["minassocs"].attr("update")(phase1["minassocs"]);
        py::object phase2 = core.attr("run_phase2")("tau_max"_a = tau_max);
        // The second pass looks up trimmed_CPC and pvalues by target, so each core must key its
        // phase-2 results by its own target position. A missing key ends the fit before A_pred is
        // set.
        self.attr("mmpc_parcorr_phase2_results")["trimmed_CPC"].attr("update")(phase2["parents"]);
        self.attr("mmpc_parcorr_phase2_results")["pvalues"].attr("update")(phase2["pvalues"]);
    }
    // A cell that is never written stays 0, meaning no edge. With N = 0 this is a 0 x 0 matrix and
    // neither loop runs.
    py::object A = np.attr("zeros")(py::make_tuple(N, N), "dtype"_a = np.attr("int64"));
    py::object trimmed = self.attr("mmpc_parcorr_phase2_results")["trimmed_CPC"];
    py::object pvalues = self.attr("mmpc_parcorr_phase2_results")["pvalues"];
    // The targets are numpy integers here. They hash and compare like Python ints, so the lookups
    // work with dictionary keys of either kind.
    for (py::handle t : self.attr("targets")) {
        py::object parents = trimmed[t];
        py::object pv = pvalues[t];
        // The threshold is inclusive: with beta 0.05 a parent at exactly 0.05 is kept and one at
        // 0.051 is not. Every parent needs an entry in pv, or the lookup raises.
        py::list keep;
        for (py::handle p : parents)
            if (zp::py_le(pv[p], beta)) keep.append(p);
        // Each target writes only its own row: if target 2 keeps parents 0 and 3, A[2, 0] and A[2,
        // 3] become 1. Nothing compares the rows with each other, so A[0, 2] may be 1 as well and
        // the graph can hold both directions of a pair.
        for (py::handle p : keep) A[py::make_tuple(t, p)] = py::int_(1);
    }
    self.attr("A_pred") = A;
    return self;
}

// The edges cause -> effect of A_pred: targets in order, parents by increasing position.
template <class Edge>
void for_each_edge(py::handle self, Edge &&edge) {
    py::object vars = self.attr("vars");
    py::object A = self.attr("A_pred");
    py::list targets(self.attr("targets"));
    // The outer loop is the effect, so edges come out grouped by effect. With vars a, b, c and
    // A[2, 0] = 1 the call is edge(a, c). The diagonal is visited too, so a 1 there would be
    // reported as an edge from a variable to itself.
    for (py::handle t : targets)
        for (py::handle p : targets)
            if (zp::py_eq(A[py::make_tuple(t, p)], py::int_(1))) edge(vars[p], vars[t]);
}

py::object as_networkx(py::object self) {
    // read before the library is loaded, so a call before fit is the attribute error
    py::object vars = self.attr("vars");
    self.attr("targets");
    self.attr("A_pred");
    py::object digraph = zp::require_import_attr("networkx", "DiGraph", "networkx", "causalgraph_as_networkx");
    py::object g = digraph();
    // Adding the nodes first keeps variables without edges in the graph and fixes the column
    // order; add_edge alone would create nodes in the order the edges mention them. Equal labels
    // fall together into one node.
    g.attr("add_nodes_from")(vars);
    py::object add_edge = g.attr("add_edge");
    for_each_edge(self, [&](py::object cause, py::object effect) { add_edge(cause, effect); });
    return g;
}

py::object as_graphviz(py::object self) {
    py::object vars = self.attr("vars");
    self.attr("targets");
    self.attr("A_pred");
    py::object digraph = zp::require_import_attr("graphviz", "Digraph", "graphviz", "causalgraph_as_graphviz");
    py::object g = digraph();
    py::object node = g.attr("node");
    // Declared before the edges, so a variable without any edge still appears and the statements
    // follow the column order.
    for (py::handle label : vars) node(label);
    py::object edge = g.attr("edge");
    for_each_edge(self, [&](py::object cause, py::object effect) { edge(cause, effect); });
    return g;
}

// ---------------------------------------------------------------- input adapter

py::object from_dataframe(py::object data, py::object ts_column) {
    if (ts_column.is_none()) return data;
    // The deletion below works in place, so it needs a copy of its own; otherwise the caller's
    // frame would lose the column.
    py::object copy = data.attr("copy")("deep"_a = true);
    // The C call reports failure by its return value with the Python error already set, and the
    // throw hands that error on. An unknown column thus surfaces as pandas' KeyError.
    if (PyObject_DelItem(copy.ptr(), ts_column.ptr()) != 0) throw py::error_already_set();
    return copy;
}

py::object from_timeseries(py::object data, py::object ts_column) {
    return from_dataframe(data.attr("to_df")(), ts_column);
}

py::object from_array(py::object data, py::object ts_column) {
    py::object np = zp::lib::numpy();
    // Copied even when no column is removed, so the new frame does not share memory with the
    // caller's array. For three columns, ts_column = -1 removes position 2 and leaves the labels 0
    // and 1.
    py::object copy = np.attr("copy")(data);
    if (!ts_column.is_none()) copy = np.attr("delete")(copy, zp::py_int(ts_column), "axis"_a = 1);
    return zp::lib::pandas().attr("DataFrame")(copy);
}

py::object from_data(py::object data, py::object ts_column) {
    if (zp::is_instance(data, zp::lib::pandas().attr("DataFrame"))) return from_dataframe(data, ts_column);
    // the engine's series module is not imported for data it cannot have made
    if (zp::is_instance_of(data, "zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries", "TimeSeries")) {
        // Only a series gets this default. A frame or array passed with None keeps all its
        // columns, so a time column left in it would be treated by fit as one more variable.
        if (ts_column.is_none()) ts_column = py::str("timestamp");
        return from_timeseries(data, ts_column);
    }
    if (zp::is_instance(data, zp::lib::numpy().attr("ndarray"))) return from_array(data, ts_column);
    zp::raise(PyExc_TypeError, "MMPCInputDatatypeAdapter.from_data takes a pandas DataFrame, an engine TimeSeries "
                               "or a numpy ndarray, not " +
                                   zp::type_name(data));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The MMPC causal-graph estimator, its input adapter and the exports of the learned graph.";
    py::object core_class = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.mmpc_phases",
                                            "mmpcBase");
    g_core_class = core_class;
    m.attr("mmpcBase") = core_class;
    py::object tester_class = zp::import_attr(
        "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest", "PartialCorrelationTest");
    m.attr("PartialCorrelationTest") = tester_class;
    py::object base = zp::import_attr("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.estimators",
                                      "CausalityEstimator");
    m.attr("CausalityEstimator") = base;
    // the engine client package and its series constructor (the adapter's engine series)
    m.attr("morva") = zentra::py::import_module("zentra_ts_libs.deps.morva");
    m.attr("time_series") = zp::import_attr("zentra_ts_libs.deps.morva", "time_series");

    // one tester for every fit that does not pass its own
    py::object default_tester = tester_class();

    zp::ClassBuilder c(
        m, "MMPC", {base},
        "Causal graph between the columns of a data frame (rows time steps in order, one numeric column per "
        "variable) by the max-min parents-and-children search: one search core per target, phase 1 and phase 2, "
        "and the surviving parents with a phase-2 p-value of at most `beta` in `A_pred` (row the effect, column "
        "the cause). The default tester is one PartialCorrelationTest shared by every fit that does not pass a "
        "tester; each search core tests on its own data set, so concurrent fits stay correct with it, while a "
        "foreign tester shared by concurrent fits sees each other's data. Every core reseeds numpy's global "
        "generator with `seed`.");
    c.init("(self)", {}, [](zp::Args &args) {
        zp::super(args.self().get_type(), args.self()).attr("__init__")();
    }, "No parameters; every setting is an argument of fit.");
    c.def("fit",
          "(self, data, cond_ind_test=@0, K=2, verbosity=0, phase1_alpha=0.2, beta=0.05, tau_max=1, seed=0)", fit,
          "Learns the graph of the data frame `data` (variables only; see MMPCInputDatatypeAdapter) and returns "
          "the estimator. Sets vars, targets, mmpc_parcorr_phase1_results, mmpc_parcorr_phase2_results, mmpc (the "
          "last target's core) and, after every target, A_pred (N x N int64).",
          {default_tester});
    c.def("get_weighted_causes", "(self, *argv, **kwargs)", [](zp::Args &) { return py::object(py::none()); },
          "Returns None, whatever the arguments.");
    // Since the exports read A_pred anew on each call, a change made to the returned matrix shows
    // up in graphs exported afterwards.
    c.def("causalgraph_as_adjmatrix", "(self)", [](py::object self) { return py::object(self.attr("A_pred")); },
          "The learned adjacency matrix A_pred itself (not a copy).");
    c.def("causalgraph_as_networkx", "(self)", as_networkx,
          "A new networkx DiGraph: one node per label of vars, in column order, and an edge cause -> effect for "
          "every 1 of A_pred (targets in order, parents by increasing position). networkx loads on first call.");
    c.def("causalgraph_as_graphviz", "(self)", as_graphviz,
          "A new graphviz Digraph with the same nodes and edges, in the same order; nothing is rendered. graphviz "
          "loads on first call.");
    c.finish();

    // All four methods are static, so the adapter keeps no state and needs no instance.
    zp::ClassBuilder a(m, "MMPCInputDatatypeAdapter", {},
                       "Turns a data frame, an engine series or a two-dimensional array into the data frame of "
                       "variables that MMPC.fit takes, without the time-stamp column named by `ts_column`.");
    a.def_static("from_dataframe", "(data, ts_column=None)", from_dataframe,
                 "With ts_column None the very frame given; otherwise a copy without the column ts_column.");
    a.def_static("from_timeseries", "(data, ts_column)", from_timeseries,
                 "The engine series' to_df(), passed through from_dataframe with ts_column.");
    a.def_static("from_array", "(data, ts_column=None)", from_array,
                 "A new data frame of a copy of the array, without the column at position ts_column when one is "
                 "given (negative from the end); columns labelled 0, 1, ... in their new order.");
    a.def_static("from_data", "(data, ts_column=None)", from_data,
                 "Dispatches on the type of data: a data frame to from_dataframe; an engine series to "
                 "from_timeseries, ts_column defaulting to \"timestamp\"; a numpy array to from_array; anything "
                 "else raises TypeError naming its type.");
    a.finish();
}
