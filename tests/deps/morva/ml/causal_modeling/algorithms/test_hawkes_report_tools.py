"""hawkes_report_tools: the rounded time labels, the causal trigger chart, the model summary and the
event point strips (drawn on the Agg backend; every test closes what it draws)."""
import builtins
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from zentra_ts_libs.deps.morva.exceptions import TSError  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import hawkes_report_tools as hrt  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    plt.close("all")
    yield
    plt.close("all")


# ------------------------------------------------------------------ time labels

@pytest.mark.parametrize("dt, unit, label", [
    (62.3, "s", "1m"), (59.6, "s", "60s"), (90, "s", "2m"), (150, "s", "2m"), (120, "s", "2m"),
    (42.5, "", "42"), (3.5, "", "4"), (0.5, "", "0"), (-0.4, "", "0"), (-5, "m", "-5m"),
    (999.6, "ns", "1000ns"), (1500, "ns", "2us"), (2.5e6, "ns", "2ms"), (999.6e6, "ns", "1000ms"),
    (1.9e9, "ns", "1s"), (90e9, "ns", "2m"),
    (2500, "ms", "2s"), (999.4, "ms", "999ms"), (61.9e6, "us", "1m"), (1500, "us", "2ms"), (12, "us", "12us"),
    (23.4, "h", "23h"), (24, "h", "1D"), (8759, "h", "365D"), (8760, "h", "1y"),
    (729, "D", "729D"), (730, "D", "2y"), (1000, "D", "3y"),
    (1439, "m", "24h"), (1440, "m", "1D"), (59.7, "m", "60m"), (60, "m", "1h"),
    (400 * 86400, "s", "400D"), (3599, "s", "60m"),
])
def test_rounded_time_label_tables(dt, unit, label):
    assert hrt.rounded_time_label(dt, unit) == label
    assert hrt.rounded_time_label(dt_i=dt, time_unit=unit) == label


@pytest.mark.parametrize("dt, pair", [(86400, (1, "D")), (3600, (1, "h")), (59.5, (60, "s")), (59.6, (60, "s")),
                                      (3599, (60, "m")), (-30, (-30, "s")), (2.5, (2, "s")),
                                      (float(2**70 * 86400), (2**70, "D"))])
def test_rounded_time_label_second(dt, pair):
    value, unit = hrt.rounded_time_label_second(dt)
    assert type(value) is int and (value, unit) == pair


@pytest.mark.parametrize("dt, unit", [(1.0, "x"), (1.0, "S"), (1.0, "d"), (1.0, "H"), (1.0, None), (1.0, 3),
                                      (float("nan"), "s"), (float("nan"), ""), (float("inf"), "D"),
                                      (float("-inf"), "ns")])
def test_rounded_time_label_refusals(dt, unit):
    with pytest.raises(ValueError):
        hrt.rounded_time_label(dt, unit)


@pytest.mark.parametrize("dt", [float("nan"), float("inf")])
def test_rounded_time_label_second_refusals(dt):
    with pytest.raises(ValueError):
        hrt.rounded_time_label_second(dt)


def test_module_imports_nothing_at_load_and_holds_five_functions():
    names = [k for k in vars(hrt) if not k.startswith("_")]
    assert sorted(names) == sorted(["show_causal_triggers_of", "rounded_time_label", "rounded_time_label_second",
                                    "show_model", "show_multivariate_points"])


# ------------------------------------------------------------------ the trigger chart

def trigger_data():
    """8 events (N = 7), Nh = 3: qhist[n, j] = n + j / 10 (distinct, readable), qself[n] = n / 100."""
    n_events, nh = 8, 3
    qhist = np.array([[n + j / 10 for j in range(nh)] for n in range(n_events)], dtype=float)
    qself = np.arange(n_events) / 100.0
    timestamps = np.array([0.0, 1.0, 2.5, 4.0, 7.0, 12.34, 13.0, 20.0])
    types = np.array(["a-x", "b-y", "c-z", "app-db-latency", "d-w", "app-db-latency", "e", "f"])
    return qself, qhist, timestamps, types


def bar_heights(ax):
    return [p.get_height() for p in ax.patches]


def bar_colours(ax):
    return [matplotlib.colors.to_hex(p.get_facecolor()) for p in ax.patches]


@pytest.mark.parametrize("n, num_bars, heights, instances, message", [
    (5, 25, [5.0, 5.1, 5.2, 0.05], [2, 3, 4, 5], True),
    (2, 25, [2.0, 2.1, 0.02], [0, 1, 2], True),
    (5, 2, [5.2, 0.05], [4, 5], False),
    (5, 4, [5.0, 5.1, 5.2, 0.05], [2, 3, 4, 5], False),
])
def test_bar_selection_colours_and_tick_labels(capsys, n, num_bars, heights, instances, message):
    qself, qhist, ts, types = trigger_data()
    fig, ax = hrt.show_causal_triggers_of(n, qself, qhist, ts, types, num_bars=num_bars)
    out = capsys.readouterr().out
    assert ("num_bars has been adjusted to Nh=3\n" in out) is message
    assert bar_heights(ax) == pytest.approx(heights)
    assert bar_colours(ax) == ["#000000"] * (len(heights) - 1) + ["#ff0000"]
    ticks = ax.get_xticklabels()
    assert [t.get_text() for t in ticks] == list(types[instances])
    assert [t.get_rotation() for t in ticks] == [90.0] * len(ticks)
    assert matplotlib.colors.to_hex(ticks[-1].get_color()) == "#ff0000"
    assert all(matplotlib.colors.to_hex(t.get_color()) != "#ff0000" for t in ticks[:-1])
    assert list(ax.get_xticks()) == list(range(len(heights)))
    assert ax.get_ylim() == pytest.approx((0, max(heights) * 1.15))
    assert fig.get_size_inches() == pytest.approx((16, 4))
    assert plt.fignum_exists(fig.number)


def test_titles_in_both_time_forms_and_shortened_labels():
    qself, qhist, ts, types = trigger_data()
    _, ax = hrt.show_causal_triggers_of(5, qself, qhist, ts, types, short_event_type=True, num_bars=4)
    assert ax.get_title() == "n=5 (type:app-db-latency) t[n]=12.3"
    assert [t.get_text() for t in ax.get_xticklabels()] == ["z", "latency", "w", "latency"]
    assert types[5] == "app-db-latency"  # the caller's array is unchanged
    ts_days = ts.copy()
    ts_days[5] = 18262
    _, ax = hrt.show_causal_triggers_of(5, qself, qhist, ts_days, types, time_unit="D", num_bars=4)
    assert ax.get_title() == "n=5 (type:app-db-latency) t[n]=2020-01-01 00:00:00"


def annotations(ax):
    return [c for c in ax.get_children() if isinstance(c, matplotlib.text.Annotation)]


@pytest.mark.parametrize("num_annotated, labelled", [(2, [0]), (5, [0, 1]), (0, []), (-1, [0, 1]), (-3, [])])
def test_annotation_candidates(num_annotated, labelled):
    # shown probabilities 0.30, 0.05, 0.005, 0.60 (the last the self bar): instances 4, 5, 6 and 7
    qhist = np.zeros((8, 3))
    qhist[7] = [0.30, 0.05, 0.005]
    qself = np.full(8, 0.1)
    qself[7] = 0.60
    ts = np.array([0, 1, 2, 3, 0.0, 60.0, 100.0, 120.0])
    ts[:4] = -1.0
    types = np.array(list("abcdefgh"))
    _, ax = hrt.show_causal_triggers_of(7, qself, qhist, ts, types, time_unit="s",
                                        num_bars_annotated=num_annotated, num_bars=4)
    notes = annotations(ax)
    assert len(notes) == len(labelled)
    expected = {0: "2m", 1: "1m"}  # 120 s and 60 s before instance 7
    for note, bar in zip(notes, labelled):
        assert note.get_text() == expected[bar]
        patch = ax.patches[bar]
        assert note.xy == pytest.approx((patch.get_x() + patch.get_width() / 2, patch.get_height()))
        assert note.get_anncoords() == "offset points"
        assert note.xyann == pytest.approx((0, 15))
        assert note.get_ha() == "center" and note.get_va() == "top"
        assert note.get_fontsize() == 16
    assert ax.get_ylim()[1] == pytest.approx(0.69)


def test_threshold_is_strict_and_empty_unit_gives_plain_numbers():
    qhist = np.zeros((8, 3))
    qhist[7] = [0.01, 0.2, 0.3]
    qself = np.full(8, 0.1)
    ts = np.array([0, 0, 0, 0, 0.0, 42.5, 100.0, 120.0])
    types = np.array(list("abcdefgh"))
    _, ax = hrt.show_causal_triggers_of(7, qself, qhist, ts, types, num_bars=4, threshold_probability=0.01)
    assert sorted(a.get_text() for a in annotations(ax)) == ["20", "78"]  # 77.5 -> 78; the 0.01 bar is not labelled


@pytest.mark.parametrize("n", [0, 8, -1])
def test_invalid_instance_raises_after_the_adjustment_message(capsys, n):
    qself, qhist, ts, types = trigger_data()
    with pytest.raises(TSError, match=r"^n=%d is invalid\. Must be in \[1,N\]\.$" % n):
        hrt.show_causal_triggers_of(n, qself, qhist, ts, types)
    assert capsys.readouterr().out.startswith("num_bars has been adjusted to Nh=3\n")
    assert plt.get_fignums() == []


def test_last_instance_is_accepted_and_sizes_are_checked():
    qself, qhist, ts, types = trigger_data()
    hrt.show_causal_triggers_of(7, qself, qhist, ts, types)
    for bad in ((qself[:7], qhist), (qself, qhist[:7])):
        with pytest.raises(TSError, match="^qself or qhist size inconsistent with timestamps$"):
            hrt.show_causal_triggers_of(5, bad[0], bad[1], ts, types)


def test_time_unit_of_the_wrong_type_is_a_ts_error_and_other_failures_pass_through():
    qself, qhist, ts, types = trigger_data()
    with pytest.raises(TSError, match="^5: invalid time_unit$"):
        hrt.show_causal_triggers_of(5, qself, qhist, ts, types, time_unit=5)
    with pytest.raises(ValueError):
        hrt.show_causal_triggers_of(5, qself, qhist, ts, types, time_unit="not-a-unit")
    assert plt.get_fignums() == []


def test_failures_after_the_figure_close_it(capsys):
    qself, qhist, ts, types = trigger_data()
    with pytest.raises(ValueError):
        hrt.show_causal_triggers_of(5, qself, qhist, ts, types, num_bars=0)
    # a unit pandas accepts but the labels do not know ("W"): fails at the first labelled bar
    with pytest.raises(ValueError):
        hrt.show_causal_triggers_of(5, qself, qhist, ts, types, time_unit="W")
    assert plt.get_fignums() == []


@pytest.fixture
def hide(monkeypatch):
    def hide_modules(*names):
        real = builtins.__import__

        def fake(name, *args, **kwargs):
            if any(name == n or name.startswith(n + ".") for n in names):
                raise ImportError(f"No module named '{name}'")
            return real(name, *args, **kwargs)
        for n in list(sys.modules):
            if any(n == h or n.startswith(h + ".") for h in names):
                monkeypatch.setitem(sys.modules, n, None)
        for n in names:
            monkeypatch.setitem(sys.modules, n, None)
        monkeypatch.setattr(builtins, "__import__", fake)
    return hide_modules


HINT_MPL = "Install by running:\npip install matplotlib\n"
HINT_SNS = "Install by running:\npip install seaborn\n"


def test_trigger_chart_without_seaborn_is_drawn(capsys, hide):
    hide("seaborn")
    qself, qhist, ts, types = trigger_data()
    fig, ax = hrt.show_causal_triggers_of(5, qself, qhist, ts, types, num_bars=4)
    out = capsys.readouterr().out
    assert out.endswith(HINT_SNS) and ". Install by running:" in out
    assert len(ax.patches) == 4


def test_trigger_chart_without_pyplot(capsys, hide):
    hide("matplotlib.pyplot", "seaborn")
    qself, qhist, ts, types = trigger_data()
    with pytest.raises(TSError):
        hrt.show_causal_triggers_of(0, qself, qhist, ts, types, num_bars=4)
    out = capsys.readouterr().out
    assert out.index(HINT_MPL) < out.index(HINT_SNS)
    with pytest.raises(ImportError):
        hrt.show_causal_triggers_of(5, qself, qhist, ts, types, num_bars=4)


def test_seaborn_theme_is_applied_at_each_call():
    import seaborn as sns
    qself, qhist, ts, types = trigger_data()
    matplotlib.rcdefaults()
    hrt.show_causal_triggers_of(5, qself, qhist, ts, types, num_bars=4)
    assert matplotlib.rcParams["axes.facecolor"] == sns.axes_style("darkgrid")["axes.facecolor"]
    matplotlib.rcdefaults()


# ------------------------------------------------------------------ the model summary

def model_result(loglik=None, names=("app-db-latency", "web-latency", "cpu")):
    return {
        "event_list": list(names),
        "learned_params": {
            "mu": np.array([0.1, 0.2, 0.3]), "beta": np.array([1.0, 2.0, 3.0]),
            "loglik": list(range(1, 13)) if loglik is None else loglik,
            "A": np.array([[0.5, 0.2, 0.0], [0.1, 0.4, 0.3], [0.0, 0.7, 0.9]]),
        },
    }


@pytest.mark.parametrize("note", ["", " run 1"])
def test_show_model_titles_curve_bars_and_heat_map(note):
    res = model_result(loglik=[1.0] * 10 + [-1234.56789, -1000.123456])
    out = hrt.show_model(res, note=note)
    assert list(out) == ["loglik", "beta_mu", "A"]
    ax1 = out["loglik"]["ax"]
    assert ax1.get_title() == "log-likelihood (maximum=-1000.123)" + note
    line, = ax1.get_lines()
    assert list(line.get_xdata()) == [11, 12] and list(line.get_ydata()) == [-1234.56789, -1000.123456]
    assert matplotlib.colors.to_hex(line.get_color()) == "#000000"
    assert ax1.get_xlabel() == "Number of MM iterations" and ax1.get_ylabel() == ""
    beta_ax, mu_ax = out["beta_mu"]["ax"]
    assert (beta_ax.get_title(), mu_ax.get_title()) == ("beta", "mu")
    for ax, values in ((beta_ax, [1.0, 2.0, 3.0]), (mu_ax, [0.1, 0.2, 0.3])):
        bars = sorted(ax.patches, key=lambda p: -p.get_y())  # top first
        assert [b.get_width() for b in bars] == pytest.approx(values)
        assert all(matplotlib.colors.to_hex(b.get_facecolor()) == "#000000" for b in bars)
    top_first = sorted(beta_ax.get_yticklabels(), key=lambda t: -t.get_position()[1])
    assert [t.get_text() for t in top_first] == ["app-db-latency", "web-latency", "cpu"]
    ax3 = out["A"]["ax"]
    assert ax3.get_title() == "A " + note
    assert out["A"]["fig"].get_size_inches() == pytest.approx((6, 5))
    mesh = ax3.collections[0]
    assert mesh.get_cmap().name == "hot"
    drawn = np.asarray(mesh.get_array()).reshape(3, 3)
    assert drawn == pytest.approx(np.array([[0, 0.2, 0], [0.1, 0, 0.3], [0, 0.7, 0]]))
    assert [t.get_text() for t in ax3.get_yticklabels()] == ["app-db-latency", "web-latency", "cpu"]
    assert ax3.get_aspect() == 1.0
    assert len(plt.get_fignums()) == 3


def test_show_model_diagonal_and_short_curves():
    out = hrt.show_model(model_result(loglik=[5.0, 3.0]), show_diagonal=True)
    assert out["loglik"]["ax"].get_title() == "log-likelihood (maximum=3)"
    assert len(out["loglik"]["ax"].get_lines()[0].get_xdata()) == 0
    drawn = np.asarray(out["A"]["ax"].collections[0].get_array()).reshape(3, 3)
    assert drawn == pytest.approx(model_result()["learned_params"]["A"])
    out = hrt.show_model(model_result(loglik=[1e-7]))
    assert out["loglik"]["ax"].get_title() == "log-likelihood (maximum=1e-07)"


@pytest.mark.parametrize("names, mode, labels", [
    (("app-db-latency", "web-latency", "cpu-"), 1, ["latency", "latency", ""]),
    (("app-db-latency", "web-latency", "cpu"), 0, ["app-db-latency", "web-latency", "cpu"]),
    ((3, 7, 11), 1, ["3", "7", "11"]),
])
def test_show_model_shortening(names, mode, labels):
    out = hrt.show_model(model_result(names=names), shorten_mode=mode)
    assert [t.get_text() for t in out["A"]["ax"].get_xticklabels()] == labels


def test_show_model_keeps_numbers_as_labels_in_mode_0(monkeypatch):
    import pandas as pd
    seen = []

    class Spy(pd.DataFrame):
        def __init__(self, *args, **kwargs):
            if "index" in kwargs:
                seen.append(list(kwargs["index"]))
            super().__init__(*args, **kwargs)
    monkeypatch.setattr(pd, "DataFrame", Spy)
    hrt.show_model(model_result(names=(3, 7, 11)))
    assert seen[0] == [3, 7, 11] and all(type(v) is int for v in seen[0])


@pytest.mark.parametrize("result, kwargs, message", [
    ({}, {}, "^event_list or learned_params not found$"),
    ({"event_list": []}, {"shorten_mode": 2}, "^event_list or learned_params not found$"),
    ({"event_list": [], "learned_params": {"mu": 1, "beta": 1, "A": 1}}, {}, "^mu/beta/loglik/A not found$"),
    (model_result(), {"shorten_mode": 2}, "shorten_mode"),
])
def test_show_model_errors(result, kwargs, message):
    with pytest.raises(TSError, match=message):
        hrt.show_model(result, **kwargs)
    assert plt.get_fignums() == []


def test_show_model_failures_after_figures_close_them():
    with pytest.raises(TypeError):
        hrt.show_model(None)
    with pytest.raises(IndexError):
        hrt.show_model(model_result(loglik=[]))
    bad = model_result()
    bad["learned_params"]["mu"] = np.array([0.1, 0.2])
    with pytest.raises(ValueError):
        hrt.show_model(bad)
    assert plt.get_fignums() == []


def test_show_model_without_libraries(capsys, hide):
    hide("seaborn")
    with pytest.raises(ImportError):
        hrt.show_model(model_result())
    assert capsys.readouterr().out.endswith(HINT_SNS)
    assert plt.get_fignums() == []


def test_show_model_without_pyplot_still_checks_the_result(capsys, hide):
    hide("matplotlib.pyplot", "seaborn")
    with pytest.raises(TSError):
        hrt.show_model({})
    out = capsys.readouterr().out
    assert out.index(HINT_MPL) < out.index(HINT_SNS)


# ------------------------------------------------------------------ the event point strips

def test_show_multivariate_points_rows_and_marks():
    ts = np.array([1.0, 2.0, 3.0])
    types = np.array(["b", "a", "b"])
    event_list, mod, fig, axes = hrt.show_multivariate_points(ts, types)
    assert list(event_list) == ["a", "b"] and mod is plt
    assert len(axes) == 2 and fig.get_size_inches() == pytest.approx((12, 2))
    offsets = [ax.collections[0].get_offsets() for ax in axes]
    assert offsets[0].tolist() == [[2.0, 0.0]] and offsets[1].tolist() == [[1.0, 0.0], [3.0, 0.0]]
    for ax in axes:
        coll = ax.collections[0]
        assert matplotlib.colors.to_hex(coll.get_facecolor()[0]) == "#000000"
        assert coll.get_alpha() == 0.5 and list(coll.get_sizes()) == [100]
        assert not ax.axison and not ax.xaxis.get_visible() and not ax.yaxis.get_visible()
    assert axes[0].get_position().y0 > axes[1].get_position().y0  # row 0 on top
    assert axes[0].get_shared_x_axes().joined(axes[0], axes[1])


def test_show_multivariate_points_one_type_and_options():
    event_list, _, fig, axes = hrt.show_multivariate_points(np.array([1.0, 5.0]), np.array([3, 3]),
                                                            figsize=(4, 1), alpha=1.0, markersize=7)
    assert list(event_list) == [3] and type(axes) is list and len(axes) == 1
    assert axes[0].collections[0].get_alpha() == 1.0 and list(axes[0].collections[0].get_sizes()) == [7]
    assert fig.get_size_inches() == pytest.approx((4, 1))


def test_show_multivariate_points_failures():
    with pytest.raises(Exception):
        hrt.show_multivariate_points(np.array([], dtype=float), np.array([], dtype=str))
    with pytest.raises(Exception):
        hrt.show_multivariate_points(np.array([1.0, 2.0]), np.array(["a", "b", "a"]))
    assert plt.get_fignums() == []


def test_show_multivariate_points_without_pyplot(capsys, hide):
    hide("matplotlib.pyplot")
    with pytest.raises(ImportError):
        hrt.show_multivariate_points(np.array([1.0]), np.array(["a"]))
    assert capsys.readouterr().out.endswith(HINT_MPL)
