import math

import pandas as pd
import pytest

pytest.importorskip("nltk")

from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    incident_similarity_runner as isr,
)


# ---------------------------------------------------------------- hostname components

@pytest.mark.parametrize("hostnames, expected", [
    (["node12.dal10"], ["ode", "12", "dal", "10"]),          # "ode12" is a code too
    (["abdal10x.wdc04"], ["dal", "10", "wdc", "04"]),      # leftmost code, not the part's first letters
    (["sjc0312"], ["sjc", "03"]),                          # no dots: one part, same tests
    (["1234.abcd"], ["12", "34", "ab", "cd"]),             # four characters, digits or not
    (["node.dal10", "x.dal10"], ["no", "de", "dal", "10", "dal", "10"]),  # repeats kept
    (["DAL10.ab"], ["DAL", "10"]),                         # case kept; two characters add nothing
    ([], []),
    (["dal1"], ["da", "l1"]),
])
def test_listify_hostname(hostnames, expected):
    assert isr.listify_hostname(0, [hostnames]) == expected


def test_distance_hostnames_jaccard_prints_and_zero_division(capsys):
    hosts = [["a.dal10"], ["b.dal10.wdc04"], ["plain"], ["other"]]
    assert isr.distance_hostnames(0, 1, hosts) == pytest.approx(2 / 4)
    assert capsys.readouterr().out == "['dal', '10']\n['dal', '10', 'wdc', '04']\n"
    assert isr.distance_hostnames(index_1=1, index_2=1, hostnames_list=hosts) == 1.0
    capsys.readouterr()
    with pytest.raises(ZeroDivisionError):
        isr.distance_hostnames(2, 3, hosts)
    assert capsys.readouterr().out == "[]\n[]\n"          # printed before the division fails
    with pytest.raises(IndexError):
        isr.listify_hostname(9, hosts)


# ---------------------------------------------------------------- BLEU scores

DESCR = [
    "Network outage on the storage cluster",
    "Storage cluster outage affecting network",
    "1234 --- 99",
    "Completely unrelated login failure",
]
HOSTS = [["node1.dal10"], ["node2.dal10"], [], ["web.wdc04"]]


def test_desconly_bleu(capsys):
    assert isr.incident_desconly_pairwise_bleu([1, 0], 0, DESCR) == pytest.approx(1.0)
    out = capsys.readouterr().out.splitlines()
    assert out == ["['network', 'outag', 'on', 'the', 'storag', 'cluster']"] * 2
    empty = isr.incident_desconly_pairwise_bleu(iter([]), 0, DESCR)
    assert empty == 0 and type(empty) is int and capsys.readouterr().out == ""
    assert isr.incident_desconly_pairwise_bleu([0], 2, DESCR) == 0          # no alphabetic token
    assert isr.incident_desconly_pairwise_bleu([3], 0, DESCR) == 0          # no shared token
    s = isr.incident_desconly_pairwise_bleu([1], 0, DESCR)
    assert 0 < s < 1


def test_descandhostnames_bleu_and_verbose(capsys):
    assert isr.incident_descandhostnames_pairwise_bleu([0], 0, DESCR, HOSTS, verbose=False) == pytest.approx(1.0)
    assert capsys.readouterr().out == ""
    # the query's hostname components alone make its hypothesis
    s = isr.incident_descandhostnames_pairwise_bleu([0], 2, DESCR, [[], [], ["x.dal10"], []], 1)
    out = capsys.readouterr().out.splitlines()
    assert out == ["[['network', 'outag', 'on', 'the', 'storag', 'cluster']]", "['dal', '10']"]
    assert s == 0
    for quiet in (2, "yes", False, 0):
        isr.incident_descandhostnames_pairwise_bleu([0], 1, DESCR, HOSTS, quiet)
        assert capsys.readouterr().out == ""
    empty = isr.incident_descandhostnames_pairwise_bleu([], 1, DESCR, HOSTS)
    assert empty == 0 and type(empty) is int
    assert capsys.readouterr().out.splitlines() == ["[]", "['storag', 'cluster', 'outag', 'affect', 'network', 'dal', '10']"]


def test_bleu_matches_nltk_directly():
    from nltk.translate.bleu_score import sentence_bleu
    got = isr.incident_descandhostnames_pairwise_bleu([1, 3], 0, DESCR, HOSTS, False)
    refs = [["storag", "cluster", "outag", "affect", "network", "dal", "10"],
            ["complet", "unrel", "login", "failur", "wdc", "04"]]
    hyp = ["network", "outag", "on", "the", "storag", "cluster", "dal", "10"]
    assert got == sentence_bleu(refs, hyp, weights=(1, 0, 0, 0))


# ---------------------------------------------------------------- intervals and weighted scores

def table(starts, descr=None, hosts=None):
    n = len(starts)
    return pd.DataFrame({
        "Outage Start": pd.to_datetime(starts),
        "hostnames": hosts if hosts is not None else [["node.dal10"]] * n,
        "Description w/o hostnames": descr if descr is not None else ["storage cluster outage"] * n,
    }, index=[10 * i + 3 for i in range(n)])        # labels differ from positions


T0 = 1_600_000_000.0     # 2020-09-13 12:26:40 UTC


def test_find_incident_indices_inclusive_bounds_in_utc():
    stamps = [pd.Timestamp(T0, unit="s"), pd.Timestamp(T0 + 100.7, unit="s"), pd.Timestamp(T0 + 201, unit="s")]
    col = pd.Series(stamps, index=[5, 7, 9])
    assert isr.find_incident_indices(col, T0, T0 + 100) == [0, 1]     # fraction dropped: 100.7 -> 100
    assert isr.find_incident_indices(col, T0 + 1, T0 + 200) == [1]
    assert isr.find_incident_indices(col, T0 - 10, T0 - 1) == []
    with pytest.raises(ValueError):
        isr.find_incident_indices(pd.Series([pd.NaT, stamps[0]]), 0, 1)


def test_return_similarity_scores_excludes_incident_of_interest():
    df = table([pd.Timestamp(T0, unit="s"), pd.Timestamp(T0 + 3600, unit="s"), pd.Timestamp(T0 + 99999, unit="s")],
               descr=["storage cluster outage", "storage cluster outage", "login failure"], hosts=[[], [], []])
    cols = (df["Outage Start"], df["hostnames"], df["Description w/o hostnames"])
    # around T0: incidents 0 and 1; 0 is the incident of interest, 1 has the same text -> 1.0
    assert isr.return_similarity_scores(0, [T0, T0 + 99999], 0, 3600, *cols, verbose=False) == [1.0, 0]
    assert isr.return_similarity_scores(0, [], 3600, 0, *cols, verbose=False) == []
    # only itself inside the interval -> 0
    assert isr.return_similarity_scores(2, [T0 + 99999], 10, 10, *cols, False) == [0]


def test_compute_dropped_score_weights(capsys):
    df = table([pd.Timestamp(T0, unit="s"), pd.Timestamp(T0 + 60, unit="s")],
               descr=["storage cluster outage", "storage cluster outage"])
    # one entry gives its interval score, whatever its distance
    assert isr.compute_dropped_score([(0.37, "k", T0, T0 + 5)], 0, 100, 100, df, False) == pytest.approx(1.0)
    # a window without neighbours scores 0 with its full weight; -0.2 and 0.2 weigh alike
    far = T0 + 10 ** 6
    a = isr.compute_dropped_score([(0.2, "k", T0, 0), (0.5, "k", far, 0)], 0, 100, 100, df, False)
    b = isr.compute_dropped_score([(-0.2, "k", T0, 0), (0.5, "k", far, 0)], 0, 100, 100, df, False)
    assert a == b == pytest.approx(0.8 / 1.3)
    assert capsys.readouterr().out == ""
    isr.compute_dropped_score([(0.0, "k", T0, 0), (0.5, "k", far, 0)], 0, 100, 100, df, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert out[-6:] == ["Scores of various intervals", "[1.0, 0]",
                        "Distances of corresponding intervals in the embedding space", "[0.0, 0.5]",
                        "Weighted Similarity score after dropping", repr(1.0 / 1.5)]


def test_compute_dropped_score_zero_weight_sum_is_nan(capsys):
    df = table([pd.Timestamp(T0, unit="s"), pd.Timestamp(T0 + 60, unit="s")])
    got = isr.compute_dropped_score([(1.0, "k", T0, 0)], 0, 100, 100, df, False)
    assert math.isnan(got)
    assert capsys.readouterr().out.startswith("WARN:")
    assert math.isnan(isr.compute_dropped_score([(0.5, "k", T0, 0), (1.5, "k", T0, 0)], 0, 100, 100, df, False))


@pytest.mark.parametrize("hosts, expected", [
    (["node1.dal10", "node2.dal10"], ["dal10"]),
    (["plain", "node.wdc04"], ["wdc04"]),                     # no dot: nothing
    (["a.xxdal10yy", "b.dal10wdc04"], ["dal10", "dal10"]),    # code alone; first of two; same code twice
    (["a.nocode"], []),
    ([], []),
])
def test_obtain_datacenter(hosts, expected, capsys):
    df = pd.DataFrame({"hostnames": [["z.abc99"], hosts]}, index=[7, 3])
    assert isr.obtain_datacenter(1, df, False) == expected
    assert capsys.readouterr().out == repr(hosts) + "\n"           # printed whatever verbose says
    isr.obtain_datacenter(1, df, verbose=True)
    assert capsys.readouterr().out == repr(hosts) + "\n" + repr(expected) + "\n"


# ---------------------------------------------------------------- task file and row selection

def test_read_task_file(tmp_path, capsys):
    fn = tmp_path / "tasks.txt"
    fn.write_text("INC1 dal10\n\n  INC2\twdc04  \r\nINC1 dal10\n")
    assert isr.read_task_file(str(fn)) == [["INC1", "dal10"], ["INC2", "wdc04"], ["INC1", "dal10"]]
    assert capsys.readouterr().out == f"INFO: Read 3 tasks from file {fn}\n"
    fn.write_text("a b\nc d\n\n\nsingle\n")
    with pytest.raises(RuntimeError) as e:
        isr.read_task_file(str(fn))
    assert str(e.value) == f"ERROR: expecting 2 entries on line 5 of file {fn} (but found 1)"
    assert capsys.readouterr().out == ""
    fn.write_text("a b c\n")
    with pytest.raises(RuntimeError, match=r"line 1 .*found 3\)$"):
        isr.read_task_file(str(fn))
    fn.write_text("\n \n")
    assert isr.read_task_file(str(fn)) == []
    with pytest.raises(FileNotFoundError):
        isr.read_task_file(str(tmp_path / "missing"))


def test_sub_select_uses_positions_and_text_form():
    s = pd.Series([pd.Timestamp("2021-01-01"), pd.NaT, "NaT", pd.Timestamp("2021-01-02")], index=[4, 5, 6, 7],
                  dtype=object)
    assert isr.sub_select("NaT", s) == [0, 3]
    assert isr.sub_select(string="x", dataseries=["x", "y", 1]) == [1, 2]



def test_compute_dropped_score_refusals():
    df = table([pd.Timestamp(T0, unit="s")])
    with pytest.raises(TypeError, match="distance"):
        isr.compute_dropped_score([("near", "k", T0, 0)], 0, 100, 100, df, False)
    with pytest.raises(IndexError):
        isr.compute_dropped_score([(0.1, "k")], 0, 100, 100, df, False)
