// A small HTML and grid table writer.
#include "zentra/py/module.hpp"
#include "zentra/text/table_text.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zt = zentra::text;

namespace {

constexpr const char *kKeys[] = {"tablestart", "headingstart", "rowstart",      "headingpreamble",
                                 "headingpostamble", "rowend", "headingend", "datapreamble",
                                 "datapostamble", "rowend1", "bodyend",    "tableend"};

constexpr const char *kHtml[] = {"<table>", "<thead>", "<tr>", "<th style=\"text-align: right;\">", "</th>",
                                 "</tr>", "</thead><tbody>", "<td style=\"text-align: right;\">", "</td>", "</tr>",
                                 "</tbody></table>", "</table>"};
constexpr const char *kGrid[] = {"", "+--------", "", "|", "|", "", "+========", "|", "|", "+---------", "", ""};

// UTF-8 bytes of a str (lone surrogates kept, so every str round-trips).
std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("string argument expected, got '" +
                             std::string(Py_TYPE(text.ptr())->tp_name) + "'");
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

py::object from_utf8(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// The plain string form of a value, str(value).
std::string text_of(py::handle value) { return utf8(py::str(value)); }

py::dict pieces_dict(const char *const (&values)[12]) {
    py::dict d;
    for (size_t i = 0; i < 12; ++i) d[kKeys[i]] = values[i];
    return d;
}

zt::TablePieces read_pieces(py::handle d) {
    auto get = [&](const char *key) { return utf8(d[py::str(key)]); };
    return zt::TablePieces{get("tablestart"),   get("headingstart"),    get("rowstart"),
                           get("headingpreamble"), get("headingpostamble"), get("rowend"),
                           get("headingend"),   get("datapreamble"),    get("datapostamble"),
                           get("rowend1"),      get("bodyend")};
}

py::object render(const py::module_ &m, py::object data, py::object headers, py::object tablefmt) {
    py::object formats = m.attr("MAPPING_DICT");
    zt::TablePieces pieces = read_pieces(formats[tablefmt]);
    std::vector<std::string> heads;
    for (py::handle h : headers) heads.push_back(text_of(h));
    std::vector<zt::Row> rows;
    for (py::handle row : data) {
        zt::Row cells;
        for (py::handle cell : row) cells.push_back(text_of(cell));
        rows.push_back(std::move(cells));
    }
    std::string out = zt::render_table(pieces, heads, rows);
    if (tablefmt.equal(py::str("grid"))) out = zt::finish_grid(out, pieces, heads.size());
    return from_utf8(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`tabulate`: headers and rows as an HTML table or a plain-text grid.";
    py::dict formats;
    formats["html"] = pieces_dict(kHtml);
    formats["grid"] = pieces_dict(kGrid);
    m.attr("MAPPING_DICT") = formats;
    py::module_ module = m;

    zp::def(
        m, "_generic", "(data, headers, tablefmt='html')",
        [module](py::object data, py::object headers, py::object tablefmt) {
            return render(module, data, headers, tablefmt);
        },
        "Renders the table with the pieces of MAPPING_DICT[tablefmt]; no checks.");
    zp::def(
        m, "tabulate", "(data, headers=None, tablefmt='html', stralign='notused_legacy')",
        [module](py::object data, py::object headers, py::object tablefmt, py::object) -> py::object {
            if (headers.is_none())
                throw py::type_error(
                    "tabulate() missing 1 required positional argument: 'headers'. Provide 'header' argument as a "
                    "list of strings and length equal to the number of columns with unique column names in "
                    "resulting table.");
            size_t n_headers = py::len(headers);
            size_t n_cells = py::len(data[py::int_(0)]);
            if (n_headers != n_cells)
                throw py::value_error("Length of 'headers' and 'data' is not matching. Length of 'headers' is " +
                                      std::to_string(n_headers) + " whereas length of 'data' (1st row) is " +
                                      std::to_string(n_cells) + ".");
            if (tablefmt.equal(py::str("html")) || tablefmt.equal(py::str("grid")))
                return render(module, data, headers, tablefmt);
            py::object text = py::str("{} format is currently not supported").format(tablefmt);
            PyErr_SetObject(PyExc_Exception, text.ptr());
            throw py::error_already_set();
        },
        "The table as an HTML (tablefmt='html') or grid ('grid') string; stralign is accepted and ignored.");
}
