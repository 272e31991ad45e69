/*
 * Builds a table as one string from fixed pieces and cell texts, then optionally tidies a grid.
 * render_table joins the pieces without escaping or padding the texts. finish_grid works on such a
 * string: it first collapses doubled bars and then repeats the rule pieces once per header.
 */
#include "zentra/text/table_text.hpp"

namespace zentra::text {

std::string render_table(const TablePieces &p, const std::vector<std::string> &headers,
                         const std::vector<Row> &rows) {
    // Counts the same pieces that are appended below, so the string grows without reallocating. A
    // piece added there should be counted here too.
    size_t size = p.tablestart.size() + p.headingstart.size() + p.rowstart.size() + p.rowend.size() +
                  p.headingend.size() + p.bodyend.size();
    for (const auto &h : headers) size += p.headingpreamble.size() + h.size() + p.headingpostamble.size();
    for (const auto &row : rows) {
        size += p.rowstart.size() + p.rowend1.size();
        for (const auto &cell : row) size += p.datapreamble.size() + cell.size() + p.datapostamble.size();
    }
    std::string out;
    out.reserve(size);
    out += p.tablestart;
    out += p.headingstart;
    out += p.rowstart;
    for (const auto &h : headers) {
        out += p.headingpreamble;
        out += h;
        out += p.headingpostamble;
    }
    out += p.rowend;
    out += p.headingend;
    for (const auto &row : rows) {
        out += p.rowstart;
        for (const auto &cell : row) {
            out += p.datapreamble;
            out += cell;
            out += p.datapostamble;
        }
        out += p.rowend1;
    }
    out += p.bodyend;
    return out;
}

std::string collapse_bars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skips the second bar of a pair, so "|||" becomes "||" and not "|".
        if (text[i] == '|' && i + 1 < text.size() && text[i + 1] == '|') ++i;
    }
    return out;
}

std::string expand_markers(std::string_view text, const std::vector<std::string> &markers, size_t times) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string *best = nullptr;
        for (const auto &m : markers) {
            // Strictly longer markers alone replace the current best, which keeps the earlier one
            // on a tie.
            if (m.empty() || (best && m.size() <= best->size())) continue;
            if (text.compare(i, m.size(), m) == 0) best = &m;
        }
        if (!best) {
            out += text[i++];
            continue;
        }
        // Marker "--" with times = 3 becomes "------+" and a newline; with times = 0 just the plus
        // sign and newline remain.
        for (size_t k = 0; k < times; ++k) out += *best;
        out += "+\n";
        i += best->size();
    }
    return out;
}

std::string finish_grid(std::string_view text, const TablePieces &pieces, size_t n_headers) {
    // Collapsing afterwards could also merge bars that meet between repeated markers.
    return expand_markers(collapse_bars(text), {pieces.headingstart, pieces.headingend, pieces.rowend1}, n_headers);
}

}  // namespace zentra::text
