// A small HTML and grid table writer.
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"
#include "zentra/text/table_text.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zt = zentra::text;

namespace {

// The module's names, read at call time (MAPPING_DICT may be changed by a caller).
zp::Globals G;

// Position links this list to kHtml and kGrid: index 3, headingpreamble, is the right-aligned th
// tag in kHtml and "|" in kGrid. Reordering one array means reordering the other two.
constexpr const char *kKeys[] = {"tablestart", "headingstart", "rowstart",      "headingpreamble",
                                 "headingpostamble", "rowend", "headingend", "datapreamble",
                                 "datapostamble", "rowend1", "bodyend",    "tableend"};

constexpr const char *kHtml[] = {"<table>", "<thead>", "<tr>", "<th style=\"text-align: right;\">", "</th>",
                                 "</tr>", "</thead><tbody>", "<td style=\"text-align: right;\">", "</td>", "</tr>",
                                 "</tbody></table>", "</table>"};
constexpr const char *kGrid[] = {"", "+--------", "", "|", "|", "", "+========", "|", "|", "+---------", "", ""};

constexpr const char *kHeadersMissing =
    "tabulate() missing 1 required positional argument: 'headers'. Provide 'header' argument as a list of "
    "strings and length equal to the number of columns with unique column names in resulting table.";

// UTF-8 bytes of a str (lone surrogates kept, so every str round-trips).
std::string utf8(py::handle text) {
    // MAPPING_DICT can be edited from Python, so a piece may arrive as a non-string; it ends in
    // this TypeError.
    if (!PyUnicode_Check(text.ptr()))
        zp::raise(PyExc_TypeError, "string argument expected, got '" + zp::type_name(text) + "'");
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    // The encode call returned a new reference; owned releases it on return, after the bytes have
    // been copied into the std::string. The explicit size keeps embedded NUL characters.
    py::object owned = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str from_utf8(const std::string &text) {
    // The error handler must match the one in utf8(): a lone U+D800 is encoded as ED A0 80, which
    // strict decoding would reject.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The plain string form of a value, str(value).
std::string text_of(py::handle value) { return utf8(py::str(value)); }

py::dict pieces_dict(const char *const (&values)[12]) {
    py::dict d;
    for (size_t i = 0; i < 12; ++i) d[kKeys[i]] = values[i];
    return d;
}

// The braces fill TablePieces by position, so the order of the get calls matters. A key deleted
// from the format's dict raises KeyError here.
zt::TablePieces read_pieces(py::handle d) {
    auto get = [&](const char *key) { return utf8(d[py::str(key)]); };
    return zt::TablePieces{get("tablestart"),      get("headingstart"), get("rowstart"),     get("headingpreamble"),
                           get("headingpostamble"), get("rowend"),       get("headingend"),   get("datapreamble"),
                           get("datapostamble"),    get("rowend1"),      get("bodyend")};
}

py::str render(py::object data, py::object headers, py::object tablefmt) {
    // The format is looked up before headers or data are iterated, so an unknown name passed to
    // _generic fails without consuming an iterator.
    zt::TablePieces pieces = read_pieces(G("MAPPING_DICT")[tablefmt]);
    std::vector<std::string> heads;
    for (py::handle h : headers) heads.push_back(text_of(h));
    std::vector<zt::Row> rows;
    for (py::handle row : data) {
        zt::Row cells;
        // Cells go through str(), so None prints as "None" and the float 1.50 as "1.5".
        for (py::handle cell : row) cells.push_back(text_of(cell));
        rows.push_back(std::move(cells));
    }
    std::string out = zt::render_table(pieces, heads, rows);
    if (tablefmt.equal(py::str("grid"))) out = zt::finish_grid(out, pieces, heads.size());
    return from_utf8(out);
}

py::str tabulate(py::object data, py::object headers, py::object tablefmt, py::object /*stralign*/) {
    // None is also the declared default, so leaving headers out and passing None both end here.
    if (headers.is_none()) zp::raise(PyExc_TypeError, kHeadersMissing);
    const auto n_headers = zp::length(headers);
    // Data must support indexing and have a first row; an empty list raises IndexError. Only that
    // row is measured: 3 headers over a 2-cell first row give the ValueError below.
    const auto n_cells = zp::length(data[py::int_(0)]);
    if (n_headers != n_cells)
        zp::raise(PyExc_ValueError, "Length of 'headers' and 'data' is not matching. Length of 'headers' is " +
                                        std::to_string(n_headers) + " whereas length of 'data' (1st row) is " +
                                        std::to_string(n_cells) + ".");
    // The names are fixed here, so a format that a caller adds to MAPPING_DICT is reachable
    // through _generic but not through tabulate.
    if (!tablefmt.equal(py::str("html")) && !tablefmt.equal(py::str("grid")))
        zp::raise(PyExc_Exception, py::str(tablefmt).cast<std::string>() + " format is currently not supported");
    return render(data, headers, tablefmt);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`tabulate`: headers and rows as an HTML table or a plain-text grid.";
    // render finds MAPPING_DICT through G, so the binding and the attribute set below must both be
    // in place before the first call.
    G.bind(m);
    py::dict formats;
    formats["html"] = pieces_dict(kHtml);
    formats["grid"] = pieces_dict(kGrid);
    m.attr("MAPPING_DICT") = formats;

    zp::def(m, "_generic", "(data, headers, tablefmt='html')", render,
            "Renders the table with the pieces of MAPPING_DICT[tablefmt]; no checks.");
    zp::def(m, "tabulate", "(data, headers=None, tablefmt='html', stralign='notused_legacy')", tabulate,
            "The table as an HTML (tablefmt='html') or grid ('grid') string; stralign is accepted and ignored.");
}
