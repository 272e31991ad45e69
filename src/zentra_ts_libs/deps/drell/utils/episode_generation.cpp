// Regrouping of a long sensor table into one row per episode.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Groups the table, collects identifiers and episodes in two parallel lists, then builds the
// output from them; entry i of one list must belong to entry i of the other.
py::object generate_episode_data(py::object input_df, py::object episode_id, py::object sensor_columns,
                                 py::object time_column, py::object episode_data_type) {
    if (sensor_columns.is_none()) sensor_columns = py::list();
    py::object selected = sensor_columns;
    if (!time_column.is_none()) {
        py::list head;
        head.append(time_column);
        // Puts the time column first: "t" and ["a", "b"] give ["t", "a", "b"]. The sum is a new
        // list, so the caller's stays unchanged; a tuple of sensor columns raises TypeError here.
        PyObject *joined = PyNumber_Add(head.ptr(), sensor_columns.ptr());
        if (!joined) throw py::error_already_set();
        selected = py::reinterpret_steal<py::object>(joined);
    }
    py::list ids, episodes;
    // By default groupby leaves out rows whose identifier is missing, so they appear in no
    // episode.
    for (py::handle group : input_df.attr("groupby")(episode_id)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
        ids.append(pair[0]);
        // Selecting with a list keeps a table even for one column. With neither sensor nor time
        // columns, it has no columns.
        py::object rows = pair[1][selected];
        if (zp::py_eq(episode_data_type, py::int_(1)))
            episodes.append(rows.attr("to_dict")());
        else if (zp::py_eq(episode_data_type, py::int_(0)))
            episodes.append(rows);
        else
            zp::raise(PyExc_Exception, "`episode_data_type` value is invalid. Provide value of either 0 or 1.");
    }
    py::object out = zp::lib::pandas().attr("DataFrame")(ids);
    py::list names;
    names.append(episode_id);
    out.attr("columns") = names;
    // An object array keeps each sub-table or dictionary as one cell.
    py::object cells = zp::lib::numpy().attr("empty")(episodes.size(), py::arg("dtype") = "object");
    for (std::size_t i = 0; i < episodes.size(); ++i) cells[py::int_(i)] = episodes[i];
    out["episode_data"] = cells;
    // Sorting comes after the cells are attached, so each episode moves with its identifier; the
    // index is then renumbered from 0.
    return out.attr("sort_values")(py::arg("by") = episode_id).attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Regrouping of a long sensor table into one row per episode.";
    zp::def(m, "generate_episode_data",
            "(input_df, episode_id=None, sensor_columns=None, time_column=None, episode_data_type=0)",
            generate_episode_data,
            "One row per episode identifier (ascending) with the episode's readings of the time column "
            "and the sensor columns in the column \"episode_data\": a sub-table (`episode_data_type` 0) "
            "or its dictionary (1).");
}
