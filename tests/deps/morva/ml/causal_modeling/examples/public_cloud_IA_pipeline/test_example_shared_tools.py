import importlib
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
est = importlib.import_module(PKG + ".example_shared_tools")


def test_module_and_key_names():
    import example_shared_tools as bare

    assert bare is est
    assert est.__doc__ == " Useful routines for the Incident-Alert Pipeline and Demo "
    assert (est.TRAINSET_X_KEY, est.TRAINSET_DESCR_KEY, est.TRAINSET_Y_DESCR_KEY, est.METASET_JID,
            est.W2V_WEMB_DATA, est.INP_STDDIMS) == ("X_train", "X_train_descr", "Y_train_descr", "metaset_jrnlid",
                                                   "w2v_data", "inp_stddims")
    assert est.ZEROPAD_TOKEN == -1 and type(est.ZEROPAD_TOKEN) is int
    names = [n for n in dir(est) if n.isupper()]
    assert len(names) == 33  # with ZEROPAD_TOKEN


def test_matplotlib_loaded_at_first_plot_only():
    code = f"import importlib, sys; importlib.import_module('{PKG}.example_shared_tools'); " \
           "print('matplotlib' in sys.modules, 'numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


DESCR = [("discrete", 11), ("vector", 300), ("discrete", 6)]


@pytest.mark.parametrize("descr, embed, proj, expected", [
    (DESCR, [8, 4], [16], [("emb", 11, 8), ("vec", 300, 16), ("emb", 6, 4)]),
    (DESCR, [8, 4, 2], None, [("emb", 11, 8), ("vec", 300, None), ("emb", 6, 4)]),
    ([], [], None, []),
    ([("Discrete", 3), ("continuous", 2), ("discrete", 5, "extra")], (7,), [], [("emb", 5, 7)]),
])
def test_generate_data_definition(descr, embed, proj, expected):
    assert est.generate_data_definition(descr, embed, proj) == expected
    assert est.generate_data_definition(descr=descr, embed_dims=embed, proj_dims=proj) == expected


def test_total_input_dim():
    assert est.get_total_input_dim(est.generate_data_definition(DESCR, [8, 4], [16])) == 28
    assert est.get_total_input_dim([]) == 0 and type(est.get_total_input_dim([])) is int
    with pytest.raises(TypeError):
        est.get_total_input_dim(est.generate_data_definition(DESCR, [8, 4]))
    with pytest.raises(ValueError, match="expected 3"):
        est.get_total_input_dim([("emb", 1)])


@pytest.mark.parametrize("descr, embed, text", [
    ([("discrete", 5)], [], "ERROR: count of embedding dims () does not match source data 'discrete/5'"),
    ([("discrete", 11), ("discrete", 6), ("discrete", 3)], [8, 4],
     "ERROR: count of embedding dims (8,4) does not match source data 'discrete/11, discrete/6, discrete/3'"),
    ([("vector", 2), ("discrete", 6)], [None],
     "ERROR: count of embedding dims (None) does not match source data 'vector/2, discrete/6'"),
])
def test_data_definition_errors(descr, embed, text):
    with pytest.raises(RuntimeError) as e:
        est.generate_data_definition(descr, embed)
    assert str(e.value) == text


@pytest.mark.parametrize("entry", [("discrete",), ("discrete", 5, 1, 2), (3, 5), ("discrete", 5.0)])
def test_data_definition_entry_checks(entry):
    with pytest.raises(AssertionError):
        est.generate_data_definition([entry], [1])


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda: calls.append(plt.gcf()))
    yield calls
    plt.close("all")


@pytest.mark.filterwarnings("ignore:No data for colormapping")
@pytest.mark.parametrize("norm, cls", [("log", "LogNorm"), ("LOG", "Normalize"), (None, "Normalize")])
def test_show_3D_scatter(shown, norm, cls, monkeypatch):
    X = np.arange(300, dtype=float).reshape(100, 3)
    seen = {}
    from mpl_toolkits.mplot3d import Axes3D

    real = Axes3D.scatter

    def spy(self, *args, **kw):
        seen.update(args=args, kw=kw)
        return real(self, *args, **kw)

    monkeypatch.setattr(Axes3D, "scatter", spy)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", matplotlib.MatplotlibDeprecationWarning)
        est.show_3D_scatter(X, "t", which_norm=norm, dotsize=5)
    assert len(shown) == 1 and seen["kw"]["norm"] is getattr(matplotlib.colors, cls)
    np.testing.assert_array_equal(seen["args"][0], X[:, 2])
    np.testing.assert_array_equal(seen["args"][2], X[:, 0])
    assert seen["kw"]["marker"] == "s" and seen["kw"]["s"] == 5
    ax = shown[0].axes[0]
    assert ax.get_title() == "t" and tuple(plt.rcParams["figure.figsize"]) == (10, 8)
    for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
        assert tuple(axis.pane.get_facecolor()) == (0.8, 0.8, 0.8, 1.0)
    assert ax.patch.get_facecolor() == (1.0, 1.0, 1.0, 1.0)


def test_show_3D_scatter_color(shown):
    X = np.arange(30, dtype=float).reshape(10, 3)
    labels = np.array([0, 0, 2, 2, 2, -1, 0, 2, 2, 2])
    est.show_3D_scatter_color(X, labels)
    ax = shown[0].axes[0]
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    # labels 0, 1 (no rows) and 2 each drawn, the largest label included, in colours 0, 1, 2
    assert len(ax.collections) == 3
    sizes = [len(c.get_offsets()) for c in ax.collections]
    assert sizes == [3, 0, 6]
    assert [matplotlib.colors.to_hex(c.get_facecolor()[0]) for c in ax.collections if len(c.get_offsets())] == \
        [matplotlib.colors.to_hex(colours[0]), matplotlib.colors.to_hex(colours[2])]
    with pytest.raises(IndexError):
        est.show_3D_scatter_color(X, np.full(10, len(colours)))
    with pytest.raises(TypeError):
        est.show_3D_scatter_color(X, labels.astype(float))
