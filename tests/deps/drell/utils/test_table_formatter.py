import pytest
from joblib import Parallel, delayed

from zentra_ts_libs.deps.drell.utils.table_formatter import MAPPING_DICT, _generic, tabulate

TH = '<th style="text-align: right;">'
TD = '<td style="text-align: right;">'
HTML = (
    "<table><thead><tr>" + TH + "a</th>" + TH + "b</th></tr></thead><tbody>"
    "<tr>" + TD + "1</td>" + TD + "2</td></tr><tr>" + TD + "3</td>" + TD + "4</td></tr></tbody></table>"
)
GRID = "+--------+--------+\n|a|b|+========+========+\n|1|2|+---------+---------+\n|3|4|+---------+---------+\n"
HEADERS_TEXT = (
    "tabulate() missing 1 required positional argument: 'headers'. Provide 'header' argument as a list of "
    "strings and length equal to the number of columns with unique column names in resulting table."
)


def test_mapping_dict():
    keys = ["tablestart", "headingstart", "rowstart", "headingpreamble", "headingpostamble", "rowend",
            "headingend", "datapreamble", "datapostamble", "rowend1", "bodyend", "tableend"]
    assert list(MAPPING_DICT) == ["html", "grid"]
    assert list(MAPPING_DICT["html"]) == keys == list(MAPPING_DICT["grid"])
    assert len(MAPPING_DICT["html"]["headingpreamble"]) == 31 == len(MAPPING_DICT["html"]["datapreamble"])
    grid = MAPPING_DICT["grid"]
    assert (grid["headingstart"], grid["headingend"], grid["rowend1"]) == ("+" + "-" * 8, "+" + "=" * 8, "+" + "-" * 9)


@pytest.mark.parametrize("fmt, expected", [("html", HTML), ("grid", GRID)])
def test_worked_example(fmt, expected):
    rows = [(1, 2), (3, 4)]
    assert tabulate(rows, ["a", "b"], fmt) == expected
    assert tabulate(data=rows, headers=["a", "b"], tablefmt=fmt, stralign="center") == expected
    assert _generic(rows, ["a", "b"], fmt) == expected
    assert tabulate(rows, ["a", "b"]) == HTML


@pytest.mark.parametrize(
    "data, headers, fmt, expected",
    [
        ([["", "x"]], ["h", "k"], "grid", "+--------+--------+\n|h|k|+========+========+\n||x|+---------+---------+\n"),
        ([["a||b"]], ["h"], "grid", "+--------+\n|h|+========+\n|a|b|+---------+\n"),
        ([[1, 2], [3], [4, 5, 6]], ["a", "b"], "grid",
         "+--------+--------+\n|a|b|+========+========+\n|1|2|+---------+---------+\n|3|+---------+---------+\n"
         "|4|5|6|+---------+---------+\n"),
        ([[None, 1.5]], ["n", "f"], "grid", "+--------+--------+\n|n|f|+========+========+\n|None|1.5|+---------+---------+\n"),
        ([["+--------"]], ["h"], "grid", "+--------+\n|h|+========+\n|+--------+\n|+---------+\n"),
        ([["é ☃"]], ["ü"], "grid", "+--------+\n|ü|+========+\n|é ☃|+---------+\n"),
    ],
)
def test_grid_cases(data, headers, fmt, expected):
    assert tabulate(data, headers, fmt) == expected


def test_html_keeps_texts_unchanged():
    out = tabulate([["<b>&", "a||b"]], ["x", "y"])
    assert TD + "<b>&</td>" + TD + "a||b</td>" in out
    assert out.endswith("</tbody></table>") and out.count("</table>") == 1 and "\n" not in out
    assert tabulate([["\ud800"]], ["h"]).count("\ud800") == 1  # any str round-trips


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([[1]], None), TypeError, HEADERS_TEXT),
        (([[1, 2]], ["a", "b", "c"], "xml"), ValueError,
         "Length of 'headers' and 'data' is not matching. Length of 'headers' is 3 whereas length of 'data' (1st row) is 2."),
        (([[1]], ["a"], "HTML"), Exception, "HTML format is currently not supported"),
        (([[1]], ["a"], "Grid"), Exception, "Grid format is currently not supported"),
        (([[1]], ["a"], None), Exception, "None format is currently not supported"),
    ],
)
def test_checks(args, exc, text):
    with pytest.raises(exc) as got:
        tabulate(*args)
    assert type(got.value) is exc and str(got.value) == text


@pytest.mark.parametrize(
    "data, headers, exc",
    [([], ["a"], IndexError), ([[1]], iter(["a"]), TypeError), ([5], ["a"], TypeError)],
)
def test_counting_errors_are_the_hosts(data, headers, exc):
    with pytest.raises(exc):
        tabulate(data, headers)


def test_generic_and_value_errors():
    with pytest.raises(KeyError, match="xml"):
        _generic([[1]], ["a"], "xml")

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        tabulate([[Unprintable()]], ["a"])


def test_self_containing_cells_are_written_as_python_shows_them():
    box = [1]
    box.append(box)
    assert tabulate([[box]], ["h"], "grid") == "+--------+\n|h|+========+\n|[1, [...]]|+---------+\n"


def test_runs_in_a_process_pool():
    out = Parallel(n_jobs=2, backend="loky")(delayed(tabulate)([(1, 2), (3, 4)], ["a", "b"], f) for f in ("html", "grid"))
    assert out == [HTML, GRID]
