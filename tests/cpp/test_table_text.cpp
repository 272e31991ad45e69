/*
 * Checks a two-stage table writer: render_table joins fixed pieces and cells into one raw string,
 * and finish_grid turns that string into a text grid by widening the rule markers and merging
 * doubled bars. The two steps inside finish_grid, expand_markers and collapse_bars, are also
 * tested alone. HTML output needs the first stage only.
 */
#include <gtest/gtest.h>

#include "zentra/text/table_text.hpp"

namespace zt = zentra::text;

namespace {

// Pieces not set here add nothing to the output. The eight-hyphen marker is a prefix of the
// nine-hyphen one, so the order in which markers are tried matters.
zt::TablePieces grid() {
    zt::TablePieces p;
    p.headingstart = "+--------";
    p.headingpreamble = p.headingpostamble = p.datapreamble = p.datapostamble = "|";
    p.headingend = "+========";
    p.rowend1 = "+---------";
    return p;
}

}  // namespace

TEST(TableText, GridOfTwoColumns) {
    auto p = grid();
    std::string raw = zt::render_table(p, {"a", "b"}, {{"1", "2"}, {"3", "4"}});
    EXPECT_EQ(raw, "+--------|a||b|+========|1||2|+---------|3||4|+---------");
    // With two columns each marker is written twice and closed by a plus and a newline, while the
    // doubled bar between neighbouring cells becomes one.
    EXPECT_EQ(zt::finish_grid(raw, p, 2),
              "+--------+--------+\n"
              "|a|b|+========+========+\n"
              "|1|2|+---------+---------+\n"
              "|3|4|+---------+---------+\n");
}

TEST(TableText, RowsKeepTheirOwnCellCount) {
    auto p = grid();
    // The rule width comes from the column count passed in, not from the cells: the third cell is
    // kept under two-column rules, and the empty row leaves just its end marker.
    EXPECT_EQ(zt::finish_grid(zt::render_table(p, {"a", "b"}, {{"1", "2", "3"}, {}}), p, 2),
              "+--------+--------+\n|a|b|+========+========+\n|1|2|3|+---------+---------+\n"
              "+---------+---------+\n");
    EXPECT_EQ(zt::render_table(p, {}, {}), "+--------+========");
}

struct CollapseCase {
    const char *in;
    const char *out;
};

class Collapse : public ::testing::TestWithParam<CollapseCase> {};

// Each pair of bars becomes one and the scan moves on past the pair, so four bars give two, not
// one.
TEST_P(Collapse, LeftToRightWithoutOverlap) { EXPECT_EQ(zt::collapse_bars(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Bars, Collapse,
                         ::testing::Values(CollapseCase{"", ""}, CollapseCase{"|", "|"}, CollapseCase{"||", "|"},
                                           CollapseCase{"|||x|", "||x|"}, CollapseCase{"||||", "||"},
                                           CollapseCase{"a||b||", "a|b|"}));

TEST(TableText, MarkersExpandOnceLongestFirst) {
    std::vector<std::string> markers{"+--------", "+========", "+---------"};
    // The nine-hyphen marker is taken whole, never as the eight-hyphen one plus '-'.
    EXPECT_EQ(zt::expand_markers("+---------", markers, 2), "+---------+---------+\n");
    EXPECT_EQ(zt::expand_markers("x+--------y", markers, 1), "x+--------+\ny");
    // Inserted text is not scanned again; text between markers is kept.
    EXPECT_EQ(zt::expand_markers("+========+========", markers, 3),
              "+========+========+========+\n+========+========+========+\n");
    // Nine of the ten hyphens match the marker; the tenth is ordinary text and lands after the
    // newline.
    EXPECT_EQ(zt::expand_markers("+----------", markers, 1), "+---------+\n-");
    // An empty marker is skipped, as it would otherwise match at any position. A count of 0 leaves
    // only the closing plus and newline in place of the match.
    EXPECT_EQ(zt::expand_markers("abc", {"", "b"}, 0), "a+\nc");
}

TEST(TableText, HtmlPiecesRunTogether) {
    zt::TablePieces p{"<table>", "<thead>", "<tr>", "<th>", "</th>", "</tr>", "</thead><tbody>",
                      "<td>",    "</td>",   "</tr>", "</tbody></table>"};
    // Cell text goes in as it is, with no HTML escaping.
    EXPECT_EQ(zt::render_table(p, {"a"}, {{"<&"}}),
              "<table><thead><tr><th>a</th></tr></thead><tbody><tr><td><&</td></tr></tbody></table>");
}
