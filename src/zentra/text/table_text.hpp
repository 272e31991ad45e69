// Text tables: header and cell texts written between fixed pieces (HTML or a grid).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zentra::text {

// The pieces written around the header and cell texts, in the order they appear.
struct TablePieces {
    std::string tablestart;
    std::string headingstart;
    std::string rowstart;
    std::string headingpreamble;
    std::string headingpostamble;
    std::string rowend;
    std::string headingend;
    std::string datapreamble;
    std::string datapostamble;
    std::string rowend1;
    std::string bodyend;
};

using Row = std::vector<std::string>;

// tablestart, headingstart, rowstart, each header between its pre- and postamble,
// rowend, headingend; per row: rowstart, each cell between its pre- and postamble,
// rowend1; bodyend.  A row is written with exactly the cells it has.
std::string render_table(const TablePieces &pieces, const std::vector<std::string> &headers,
                         const std::vector<Row> &rows);

// Replaces "||" by "|" scanning left to right without overlap.
std::string collapse_bars(std::string_view text);

// Replaces every occurrence of a marker by the marker written `times` times followed
// by "+\n".  One left-to-right scan: at each position the longest matching marker
// wins (equal lengths: the earlier one in `markers`), the inserted text is not scanned
// again, and empty markers are ignored.
std::string expand_markers(std::string_view text, const std::vector<std::string> &markers, size_t times);

// The grid finishing of a rendered table: collapse_bars, then expand_markers of
// headingstart, headingend and rowend1 by the number of headers.
std::string finish_grid(std::string_view text, const TablePieces &pieces, size_t n_headers);

}  // namespace zentra::text
