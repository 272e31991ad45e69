import logging
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from zentra_ts_libs.deps.drell.utils import matrix_plotting as mp  # noqa: E402


@pytest.fixture(autouse=True)
def close_all():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture
def draws(monkeypatch):
    calls = []
    real = nx.draw

    def draw(G, pos, **kw):
        calls.append((G, pos, kw))
        return real(G, pos, **kw)
    monkeypatch.setattr(nx, "draw", draw)
    return calls


def test_symmetric_matrix_graph(draws):
    m = np.array([[0, 1.5, 0], [1.5, 0, -2], [0, -2, 0]])
    G, pos = mp.draw_matrix(m, ["a", "b", "c"])
    assert list(G.nodes) == ["a", "b", "c"]
    assert sorted((u, v, d["weight"]) for u, v, d in G.edges(data=True)) == [("a", "b", 1.5), ("b", "c", -2.0)]
    assert pos.keys() == nx.circular_layout(G).keys()
    np.testing.assert_allclose(np.array(list(pos.values())), np.array(list(nx.circular_layout(G).values())))
    (_, p, kw), = draws
    assert p is pos and kw["with_labels"] is True
    assert list(kw["edgelist"]) == list(G.edges())
    assert kw["width"] == [4 * G[u][v]["weight"] for u, v in G.edges()]


def test_cells_and_names():
    G, _ = mp.draw_matrix([[0, 2, 0], [5, 0, 0], [0, 0, 0]], ["a", "b", "c"])
    assert G["a"]["b"]["weight"] == 5 and "c" not in G
    G, _ = mp.draw_matrix([[0, 2], [0, 0]], ["a", "b"])
    assert G["a"]["b"]["weight"] == 2
    G, _ = mp.draw_matrix([[3, 0], [0, float("nan")]], ["a", "b"])
    assert list(G.nodes) == ["a"] and G.number_of_edges() == 0
    G, _ = mp.draw_matrix([[0, 1], [1, 0]], ["x", "x"])
    assert list(G.nodes) == ["x"]
    G, _ = mp.draw_matrix(np.zeros((2, 2)), ["a", "b"])
    assert G.number_of_nodes() == 0


def test_positions_and_layouts(draws):
    given = {"a": (0, 0), "b": (1, 1)}
    G, pos = mp.draw_matrix([[0, 1], [1, 0]], ["a", "b"], given, "nonsense")
    assert pos is given and draws[-1][1] is given
    np.random.seed(0)
    _, pos = mp.draw_matrix([[0, 1], [1, 0]], ["a", "b"], {}, "random")
    np.random.seed(0)
    expected = nx.random_layout(nx.Graph([("a", "b")]))
    np.testing.assert_allclose(pos["a"], expected["a"])
    G, pos = mp.draw_matrix([[0, 1], [1, 0]], ["a", "b"], None, "nonsense")
    assert pos is None and draws[-1][1] is None
    for layout in ("spring", "spectral", "kamada_kawai"):
        _, pos = mp.draw_matrix([[0, 1, 1], [1, 0, 1], [1, 1, 0]], ["a", "b", "c"], layout_type=layout)
        assert set(pos) == {"a", "b", "c"}


def test_keywords(draws):
    mp.draw_matrix([[0, 1], [1, 0]], ["a", "b"], width=1.5, with_label=False, node_color="red")
    kw = draws[-1][2]
    assert kw["width"] == 1.5 and kw["with_labels"] is False and kw["node_color"] == "red"
    assert "with_label" not in kw
    with pytest.raises(TypeError, match="multiple values for keyword argument 'with_labels'"):
        mp.draw_matrix([[0, 1], [1, 0]], ["a", "b"], with_labels=True)
    with pytest.raises(Exception, match="^Number of column does not match with column name$"):
        mp.draw_matrix([[0]], ["a", "b"])


@pytest.mark.parametrize("rows, k, grid", [(10, 7, (2, 7)), (14, 7, (3, 7)), (3, 7, (1, 7)), (4, 2, (3, 2))])
def test_plot_matrix_grid(rows, k, grid):
    before = len(plt.get_fignums())
    m = np.arange(rows * 5, dtype=float).reshape(rows, 5)
    assert mp.plot_matrix(m, k) is None
    assert len(plt.get_fignums()) == before + 1
    axes = plt.gcf().axes
    assert len(axes) == rows
    assert [a.get_subplotspec().get_geometry()[:3] for a in axes] == [grid + (i,) for i in range(rows)]
    assert [a.get_title() for a in axes] == [f"x{i}" for i in range(rows)]
    assert list(axes[1].lines[0].get_xdata()) == [0, 1, 2, 3, 4]
    assert list(axes[1].lines[0].get_ydata()) == list(m[1])
    sp = plt.gcf().subplotpars
    assert (sp.left, sp.bottom, sp.right, sp.top, sp.wspace, sp.hspace) == (0.125, 0, 3, 24 - 3 * k, 0.3, 0.7)


def test_plot_matrix_names_and_errors(tmp_path):
    mp.plot_matrix([[1, 2], [3, 4]], clm_name=["p", "q"])
    assert [a.get_title() for a in plt.gcf().axes] == ["p", "q"]
    plt.gcf().savefig(tmp_path / "m.png", bbox_inches="tight")
    n = len(plt.get_fignums())
    with pytest.raises(Exception, match="^Number of column does not match with column name$"):
        mp.plot_matrix([[1, 2]], clm_name=["p", "q"])
    assert len(plt.get_fignums()) == n
    for k in (float("nan"), float("inf"), -float("inf")):  # no grid at all: refused before the figure
        with pytest.raises(ValueError, match="argument 'num_plots_row' must be a finite number"):
            mp.plot_matrix([[1, 2]], k)
    assert len(plt.get_fignums()) == n
    with pytest.raises(ValueError):
        mp.plot_matrix([[1, 2]], 8)
    with pytest.raises(ZeroDivisionError):
        mp.plot_matrix([[1, 2]], 0)


MISSING = r'''
import logging, sys
logging.basicConfig(level=logging.WARNING, format="%(name)s:%(message)s")
for name in sys.argv[1:]:
    sys.modules[name] = None
import {module} as m
for call in {calls}:
    try:
        call(m)
        print("OK")
    except Exception as e:
        print(type(e).__name__, e)
'''


def run_missing(module, calls, *missing):
    code = MISSING.format(module=module, calls=calls)
    out = subprocess.run([sys.executable, "-c", code, *missing], capture_output=True, text=True,
                         env={**os.environ, "MPLBACKEND": "Agg"})
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines(), out.stderr


def test_loads_without_its_libraries():
    name = "zentra_ts_libs.deps.drell.utils.matrix_plotting"
    lines, err = run_missing(name, "[lambda m: m.plot_matrix([[1, 2]]), lambda m: m.draw_matrix([[0, 1], [1, 0]], 'ab')]",
                             "matplotlib", "networkx")
    assert f"{name}:can't import matplotlib" in err and f"{name}:can't import networkx" in err
    assert lines == ["NameError name 'plt' is not defined", "NameError name 'nx' is not defined"]


def test_libraries_load_on_first_use():
    code = ("import sys; import zentra_ts_libs.deps.drell.utils.matrix_plotting as m, "
            "zentra_ts_libs.deps.drell.utils.visualization as v, "
            "zentra_ts_libs.deps.drell.utils.object_storage_client as o, "
            "zentra_ts_libs.deps.drell.utils.archive_download as a, "
            "zentra_ts_libs.deps.drell.utils.pipeline_code_export as p; "
            "print(sorted(k for k in ('matplotlib', 'networkx', 'boto3', 'botocore', 'requests', 'pandas', "
            "'sklearn', 'nexo_boto3') if k in sys.modules)); m.nx; print('networkx' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["[]", "True"]


@pytest.mark.parametrize("module, calls, missing, expected", [
    ("zentra_ts_libs.deps.drell.utils.visualization", "[lambda m: m.plot_ts_train_test([0], [1])]",
     ["matplotlib"], "matplotlib"),
    ("zentra_ts_libs.deps.drell.utils.object_storage_client",
     "[lambda m: m.nexo_cos_s3_transfer_agent({'ENDPOINT': 'https://s.test', 'NEXO_API_KEY_ID': 'k', "
     "'IAM_SERVICE_ID': 'i', 'NEXO_AUTH_ENDPOINT': 'https://a.test'})]", ["boto3", "botocore"], "bo"),
])
def test_missing_library_fails_at_call_time(module, calls, missing, expected):
    lines, _ = run_missing(module, calls, *missing)
    assert len(lines) == 1 and lines[0].startswith("ModuleNotFoundError") and expected in lines[0]
