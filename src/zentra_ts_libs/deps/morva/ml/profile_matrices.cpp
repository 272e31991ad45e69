// Matrix profile functions: STAMP, STOMP and SCRIMP++ profiles of an engine series, and
// the discords, motifs and segmentation found from a profile.  The engine does the
// numeric work; every answer is turned into new lists, tuples and observations in one
// pass over each engine collection, and no engine object is kept.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Each function takes the engine handle (`_j_ts`) off a Python series, makes one engine call and
// copies the answer into new Python lists. The engine context comes from the series' `_tsc`,
// except in fluss, which is given no series and asks for the process-wide one. G serves discords
// with the Observation class, so the module body has to bind G and import that name before a call
// can succeed.
zp::Globals G;

py::object matrix_profile_package(py::handle tsc) {
    return tsc.attr("packages").attr("time_series").attr("ml").attr("matrix_profile");
}

// Works on whatever Python can iterate and keeps the order of the items; an empty collection gives
// an empty list.
py::list items_of(py::handle collection) {
    py::list out;
    for (py::handle item : collection) out.append(item);
    return out;
}

// left and right are methods of the engine pair, hence the call after each attribute. For the
// profile functions they carry the profile and the index, in that order.
py::tuple py_result(py::object j_pair) {
    py::list left = items_of(j_pair.attr("left")());
    py::list right = items_of(j_pair.attr("right")());
    return py::make_tuple(left, right);
}

py::object profiles_class(py::handle ts) { return matrix_profile_package(ts.attr("_tsc")).attr("MatrixProfiles"); }

py::tuple stamp(py::object ts, py::object m, py::object sampling, py::object num_threads) {
    py::object op = profiles_class(ts).attr("stamp");
    py::object handle = ts.attr("_j_ts");
    // The engine operation is called in two forms: three arguments without a thread count, five
    // with one. In the longer form None takes the third place and sampling moves to the fourth.
    if (num_threads.is_none()) return py_result(op(handle, m, sampling));
    return py_result(op(handle, m, py::none(), sampling, num_threads));
}

py::tuple stomp(py::object ts, py::object m) {
    py::object op = profiles_class(ts).attr("stomp");
    return py_result(op(ts.attr("_j_ts"), m));
}

py::tuple scrimp_plus_plus(py::object ts, py::object m, py::object relative_step_size, py::object runtime) {
    py::object op = profiles_class(ts).attr("scrimpPlusPlus");
    return py_result(op(ts.attr("_j_ts"), m, relative_step_size, runtime));
}

py::list discords(py::object ts, py::object mp, py::object exclusion_zone, py::object k) {
    py::object tsc = ts.attr("_tsc");
    py::object op = matrix_profile_package(tsc).attr("PythonConnector").attr("discords");
    py::object handle = ts.attr("_j_ts");
    // The profile comes in as a Python value and has to become an engine list, made in the context
    // of ts, before the engine can take it.
    py::object j_mp = tsc.attr("java_bridge").attr("convert_to_java_list")(tsc, mp);
    py::object answer = op(handle, j_mp, exclusion_zone, k);
    py::object observation = G("Observation");
    py::list out;
    // Each engine item becomes one new Observation in the order of the answer; its value is a
    // profile value, not a value of the series.
    for (py::handle o : answer) out.append(observation(tsc, o.attr("getTimeTick")(), o.attr("getValue")()));
    return out;
}

py::tuple motifs(py::object ts, py::object mp_and_index, py::object max_motifs, py::object radius,
                 py::object n_neighbors, py::object exclusion_zone) {
    py::object tsc = ts.attr("_tsc");
    py::object op = matrix_profile_package(tsc).attr("PythonConnector").attr("motifs");
    py::object handle = ts.attr("_j_ts");
    py::object convert = tsc.attr("java_bridge").attr("convert_to_java_list");
    // Item 0 is the profile and item 1 the index, the order in which stamp, stomp and
    // scrimp_plus_plus return them, so their result can be passed in as it is.
    py::object j_mp = convert(tsc, mp_and_index[py::int_(0)]);
    py::object j_index = convert(tsc, mp_and_index[py::int_(1)]);
    py::object j_pair = op(handle, j_mp, j_index, max_motifs, radius, n_neighbors, exclusion_zone);
    py::list groups;
    // The left side is a collection of collections, so each group is copied by itself: groups (3,
    // 17) and (5, 40) become [[3, 17], [5, 40]].
    for (py::handle group : j_pair.attr("left")()) groups.append(items_of(group));
    return py::make_tuple(groups, items_of(j_pair.attr("right")()));
}

py::list fluss(py::object mp_index, py::object m) {
    py::object tsc =
        zentra::py::import_module("zentra_ts_libs.deps.morva.data_structures.context").attr("get_or_create")();
    py::object op = matrix_profile_package(tsc).attr("PythonConnector").attr("fluss");
    py::object j_index = tsc.attr("java_bridge").attr("convert_to_java_list")(mp_index);
    return items_of(op(j_index, m));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Matrix profiles of engine series, with their discords, motifs and segmentation.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.morva.data_structures", {"Observation"});

    zp::def(m, "stamp", "(ts, m, sampling=0.2, num_threads=None)", stamp,
            "The STAMP matrix profile of ts for subsequences of length m: (profile, index) lists. With "
            "num_threads the engine runs on at most that many threads.");
    zp::def(m, "stomp", "(ts, m)", stomp, "The STOMP matrix profile of ts: (profile, index) lists.");
    zp::def(m, "scrimp_plus_plus", "(ts, m, relative_step_size=0.25, runtime=-1)", scrimp_plus_plus,
            "The SCRIMP++ matrix profile of ts: (profile, index) lists; a negative runtime runs to completion.");
    zp::def(m, "discords", "(ts, mp, exclusion_zone, k)", discords,
            "The discords of ts from its profile mp: a list of Observations (tick, profile value).");
    zp::def(m, "motifs", "(ts, mp_and_index, max_motifs=3, radius=2.0, n_neighbors=-1, exclusion_zone=-1.0)",
            motifs,
            "The motifs of ts from its (profile, index) pair: (a list of motif groups, each a list of positions; "
            "a list of their distances).");
    zp::def(m, "fluss", "(mp_index, m=-1)", fluss,
            "The segmentation curve of a profile index, computed in the process-wide context: a list of floats.");
    zp::def(m, "__py_result", "(j_pair)", py_result,
            "The (left items, right items) lists of an engine pair.");
}
