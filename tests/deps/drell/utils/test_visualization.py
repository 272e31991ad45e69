import matplotlib

matplotlib.use("Agg")

import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from zentra_ts_libs.deps.drell.utils.visualization import plot_confusion_matrix, plot_ts_train_test  # noqa: E402


@pytest.fixture(autouse=True)
def close_all():
    plt.close("all")
    yield
    plt.close("all")


def texts(ax):
    return [(t.get_position(), t.get_text(), t.get_color()) for t in ax.texts]


def png(fig, tmp_path, **kw):
    path = tmp_path / "f.png"
    fig.savefig(path, dpi=100, **kw)
    return plt.imread(path)


def test_confusion_matrix_artists_and_image(tmp_path):
    assert plot_confusion_matrix(np.array([[2, 1], [0, 4]]), [0, 1]) is None
    fig = plt.gcf()
    ax1, ax2 = fig.axes[:2]
    assert len(fig.axes) == 4  # two panels, two colour bars
    assert ax1.get_title() == "Confusion matrix, without normalization"
    assert ax2.get_title() == "Normalized confusion matrix"
    assert fig._suptitle.get_text() == "Confusion matrix"
    for ax in (ax1, ax2):
        assert ax.get_xlabel() == "Predicted label" and ax.get_ylabel() == "True label"
        assert list(ax.get_xticks()) == [0, 1] and list(ax.get_yticks()) == [0, 1]
        assert [t.get_text() for t in ax.get_xticklabels()] == ["0", "1"]
        assert [t.get_rotation() for t in ax.get_xticklabels()] == [315.0, 315.0]
        assert ax.images[0].get_cmap().name == "Blues"
    assert texts(ax1) == [((0, 0), "2", "black"), ((1, 0), "1", "black"), ((0, 1), "0", "black"),
                          ((1, 1), "4", "white")]
    assert texts(ax2) == [((0, 0), "0.67", "white"), ((1, 0), "0.33", "black"), ((0, 1), "0.00", "black"),
                          ((1, 1), "1.00", "white")]
    assert all(t.get_horizontalalignment() == "center" for t in ax1.texts)
    img = png(fig, tmp_path)
    assert img.shape[:2] == (700, 1000)
    # white text pixels on the darkest cell (row 1, column 1 of the left panel)
    def cell(i, j):
        x, y = ax1.transData.transform((j, i))
        return img[700 - int(y) - 7:700 - int(y) + 7, int(x) - 7:int(x) + 7, :3]
    dark = cell(1, 1)
    assert (dark.min(axis=2) > 0.85).any() and np.median(dark.max(axis=2)) < 0.5
    light = cell(0, 1)  # the black 1 on a light cell
    assert (light.max(axis=2) < 0.2).any() and np.median(light.min(axis=2)) > 0.5


def test_confusion_matrix_zero_row_and_cmaps():
    with np.errstate(invalid="ignore", divide="ignore"):
        plot_confusion_matrix(np.array([[0, 0], [1, 3]]), ["a", "b"], "t", "viridis")
    ax1, ax2 = plt.gcf().axes[:2]
    assert [t[1:] for t in texts(ax2)][:2] == [("nan", "black"), ("nan", "black")]
    assert all(c == "black" for _, _, c in texts(ax2))
    assert ax1.images[0].get_cmap().name == "viridis"
    for false in (False, ""):
        plot_confusion_matrix(np.array([[5]]), ["only"], cmap=false)
        ax1, ax2 = plt.gcf().axes[:2]
        assert ax1.images[0].get_cmap().name == "Blues"
        assert texts(ax1)[0][1:] == ("5", "white") and texts(ax2)[0][1:] == ("1.00", "white")


def test_float_counts_fail_at_the_first_text():
    with pytest.raises(ValueError):
        plot_confusion_matrix(np.array([[1.5, 2.0], [0.0, 1.0]]), [0, 1])


def line_data(ax):
    return [(list(l.get_xdata()), list(l.get_ydata()), l.get_color()) for l in ax.lines]


def test_series_train_only():
    train = list(range(10))
    y = [float(v % 3) for v in train]
    assert plot_ts_train_test(train, y) is None
    ax = plt.gca()
    assert line_data(ax) == [(train, y, "black")]
    assert ax.get_title() == "Timeseries Plot" and ax.get_xlabel() == "Distribution over time"
    assert ax.get_ylabel() == "Feature" and list(ax.get_xticks()) == [0, 2, 4, 6, 8]


def test_series_split_with_divider(tmp_path):
    train, test = np.arange(8), [8, 9]
    y_train, y_pred_train = [1.0] * 8, [1.5] * 8
    y_test, y_pred_test = [5.0, 6.0], [-2.0, 0.0]
    plot_ts_train_test(train, y_train, y_pred_train, test, y_test, y_pred_test)
    fig, ax = plt.gcf(), plt.gca()
    lines = line_data(ax)
    assert [c for _, _, c in lines] == ["black", "red", "black", "red", "orange"]
    div_x, div_y, _ = lines[-1]
    assert div_x == [7] * 50 and div_y[0] == 6.0 and div_y[-1] == -2.0 and len(div_y) == 50
    assert list(ax.get_xticks()) == [0, 2, 4, 6, 8]
    img = png(fig, tmp_path)
    assert img.shape[:2] == (300, 2000)
    x = int(round(ax.transData.transform((7, 0))[0]))
    _, y_top = ax.transData.transform((7, 6.0))
    _, y_bot = ax.transData.transform((7, -2.0))
    column = img[300 - int(y_top) + 2:300 - int(y_bot) - 2, x - 1:x + 2, :3]
    orange = np.array(mcolors.to_rgb("orange"))
    close = (np.abs(column - orange).max(axis=2) < 0.15).any(axis=1)
    assert close.mean() > 0.9
    red = np.array(mcolors.to_rgb("red"))
    assert (np.abs(img[..., :3] - red).max(axis=2) < 0.1).sum() > 50
    assert (img[..., :3].max(axis=2) < 0.1).sum() > 50


@pytest.mark.parametrize("n, ticks", [(12, [0, 2, 4, 6, 8, 10]), (7, list(range(7))), (3, [0, 1, 2]), (1, [0])])
def test_series_tick_steps(n, ticks):
    plot_ts_train_test(list(range(n)), [1.0] * n)
    assert list(plt.gca().get_xticks()) == ticks


def test_series_inputs_unchanged_and_edge_cases():
    train, y = (5, 1, 3), iter([1.0, 2.0, 3.0])
    plot_ts_train_test(train, y, [], [6], [], [], pred_col="g", title="T", ylabel="v")
    lines = line_data(plt.gca())
    assert len(lines) == 2 and lines[1][0] == [5] * 50 and lines[1][2] == "orange"
    assert plt.gca().get_title() == "T" and plt.gca().get_ylabel() == "v"
    assert plot_ts_train_test.__signature__.parameters["y_pred_train"].default == []
    with pytest.raises(ValueError):
        plot_ts_train_test([], [], test_time=[1], y_test=[2.0])
