import importlib
import io
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from isolated_calls import raised_in_child

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
afa = importlib.import_module(PKG + ".alert_feature_adapter")
A = afa.appAdapterViskFeatures
BASE = importlib.import_module("zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters")
UNSUPPORTED = "(supported versions: v4,v3,v2,v1)"


def words(s):
    return s.split()


def alert(i, **over):
    """A v2-v4 record (also usable for v1) whose fields repeat with period 2 or 3."""
    a = {"id": f"a{i}", "service": [f"svc{i % 2}", "other"], "event": f"ev{i % 3}", "severity": i % 2,
         "region": "us", "datacenter": f"dc{i % 2}", "resource": f"net{i % 2}.sw0{i % 3}.port{i % 2}",
         "text": f"link down on port {i}", "lastReceiveTime": {"epoch_time": i}}
    a.update(over)
    return a


def sized(n, tag):
    return {f"{tag}{i:02d}": i for i in range(n)}


# ----------------------------------------------------------------------------- class frame

def test_module_constants_and_bare_name():
    import alert_feature_adapter as bare

    assert bare is afa
    assert (afa.SERVICE_KEY, afa.RESOURCE_KEY, afa.EVENT_KEY, afa.TEXT_KEY, afa.REGION_KEY, afa.DATACENTER_KEY,
            afa.SEVERITY_KEY, afa.TIMEDELTA_KEY) == ("service", "resource", "event", "text", "region",
                                                     "datacenter", "severity", "timedelta")
    assert (afa.RESOURCEFIELD_TAKE_NCHARS, afa.TEXTFIELD_TAKE_NCHARS) == (3, 30)
    assert callable(afa.word_tokenize)


def test_defaults_and_version_map():
    a = A()
    assert isinstance(a, BASE.InputAdapterRawToEncoded)
    assert (a.feature_version, a.verbose, a.verbose_prefix, a.encoder_dicts) == ("v4", True, "appAdapterViskFeatures", None)
    assert list(a.version_to_func_map) == ["v4", "v3", "v2", "v1"]
    assert a.version_to_func_map["v4"] is A.encode_one_visk_alert_v4
    assert a.version_to_func_map is not A().version_to_func_map
    # further arguments go to the base constructor, which ignores them
    b = A("v1", False, {"x": {}}, 1, 2, extra=3)
    assert (b.feature_version, b.verbose, b.encoder_dicts) == ("v1", False, {"x": {}})

    class Sub(A):
        pass

    assert Sub().verbose_prefix == "Sub"


@pytest.mark.parametrize("version", ["v5", "V4", 4])
def test_unsupported_version(version):
    with pytest.raises(ValueError) as e:
        A(version)
    assert str(e.value) == f"ERROR: requested feature version {version} is not supported {UNSUPPORTED}"


def test_encode_via_dict():
    assert A.encode_via_dict("x", {}) == 0
    d = {"a": 0, "b": 1}
    assert [A.encode_via_dict(v, d) for v in ("a", "b", "c")] == [0, 1, 2]
    # Python's equality: a number never matches its digits as text
    assert A.encode_via_dict(1, {"1": 0}) == 1
    assert A.encode_via_dict(entry="1", d={"1": 0}) == 0


@pytest.mark.parametrize("text, tokens", [
    ("Link eth0 is DOWN", ["Link", "$NUM", "is", "DOWN"]),
    ("port 42 and x²", ["port", "$NUM", "and", "$NUM"]),
    ("", []),
])
def test_my_tokenize(text, tokens):
    assert A.my_tokenize(text) == tokens
    assert A.my_tokenize(s=text) == tokens


def test_word_tokenize_without_punkt_warns_once():
    code = ("import warnings, importlib; warnings.simplefilter('always'); "
            f"m = importlib.import_module('{PKG}.alert_feature_adapter'); import sys; "
            "print('nltk' in sys.modules); "
            "with_w = []\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    print(m.word_tokenize('Link down. Port up'))\n"
            "    print(m.word_tokenize('again'))\n"
            "    print(len(w), w[0].category.__name__ if w else '')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    # loading the module does not load NLTK
    assert out[0] == "False"
    import nltk

    try:
        nltk.data.find("tokenizers/punkt")
        has_punkt = True
    except LookupError:
        has_punkt = False
    if has_punkt:
        assert out[3] == "0 "
    else:
        assert out[1] == "['Link', 'down.', 'Port', 'up']"
        assert out[3] == "1 RuntimeWarning"


@pytest.mark.parametrize("language, outcome", [
    ("np.ones((20, 3))", ("TypeError", "word_tokenize(): language must be a str, got numpy.ndarray")),
    ("np.array(['english'])", ("TypeError", "word_tokenize(): language must be a str, got numpy.ndarray")),
    ("None", ("TypeError", "word_tokenize(): language must be a str, got NoneType")),
    ("b'english'", ("TypeError", "word_tokenize(): language must be a str, got bytes")),
    ("str(np.ones((20, 3)))[:20]", ("ValueError", "word_tokenize(): language must be a language name such as "
                                                  "'english', got '[[1. 1. 1.]\\n [1. 1. '")),
    ("'english'", None),
])
def test_word_tokenize_language(language, outcome):
    # NLTK's data search never returned for the text of an array: run in a child
    assert raised_in_child(f"import numpy as np\nimport {PKG}.alert_feature_adapter as m\n"
                           f"assert m.word_tokenize('Link down', language={language}) == ['Link', 'down']\n"
                           ) == outcome


# ----------------------------------------------------------------------------- dictionaries

@pytest.mark.parametrize("floor, expected", [(0, {"a": 0, "b": 1, "c": 2}), (1, {"a": 0, "b": 1}), (2, {})])
def test_capped_dict(floor, expected, capsys):
    d = A.generate_capped_dict(list("abbac"), floor)
    assert d == expected and list(d) == list(expected)
    assert capsys.readouterr().out == f"INFO: generate_capped_dict: created a dict with {len(expected)} entries\n"


def test_capped_dict_floor_edge_and_errors(capsys):
    assert A.generate_capped_dict(["x"] * 3 + ["y"] * 4, 3, verbose=False) == {"y": 0}
    assert A.generate_capped_dict(["x"] * 4 + ["y"] * 4, 3, False) == {"x": 0, "y": 1}
    assert A.generate_capped_dict([], 0, True) == {}
    assert capsys.readouterr().out == "INFO: generate_capped_dict: created a dict with 0 entries\n"
    with pytest.raises(AssertionError) as e:
        A.generate_capped_dict(["a"], -1)
    assert e.value.args == ()
    with pytest.raises(TypeError):
        A.generate_capped_dict([["unhashable"]], 0)


def test_lookup_dict_structure_per_version(capsys):
    alerts = [alert(i) for i in range(12)]
    v1 = A.generate_lookup_dicts(alerts, count_floor=0, verbose=False)
    assert list(v1) == ["service", "event", "resource", "text"]
    # v1's two version-step builds print whatever verbose says
    assert capsys.readouterr().out.count("INFO: generate_capped_dict") == 2
    sets = [A.generate_lookup_dicts(alerts, v, 0, verbose=True) for v in ("v2", "v3", "v4")]
    assert sets[0] == sets[1] == sets[2]
    assert list(sets[0]) == ["region", "datacenter", "service", "event", "severity", "resource", "text"]
    assert capsys.readouterr().out.count("INFO: generate_capped_dict") == 3 * 12
    assert sets[0]["service"] == {"svc0": 0, "svc1": 1}
    assert sets[0]["event"] == {"ev0": 0, "ev1": 1, "ev2": 2}
    # texts with digits share "$NUM": one text key seen 12 times
    assert sets[0]["text"] == {"link down on port $NUM": 0}
    # the floor applies to region..severity but never to the final event dictionary
    floored = A.generate_lookup_dicts(alerts, "v4", count_floor=5, verbose=False)
    assert floored["region"] == {"us": 0} and floored["severity"] == {0: 0, 1: 1}
    floored = A.generate_lookup_dicts(alerts, "v4", count_floor=12, verbose=False)
    assert floored["region"] == {} and floored["event"] == {"ev0": 0, "ev1": 1, "ev2": 2}


def test_timedelta_decided_by_first_alert(capsys):
    with_td = [alert(i, timedelta=i % 2) for i in range(6)]
    d = A.generate_lookup_dicts(with_td, "v2", count_floor=100, verbose=True)
    assert list(d)[:6] == ["region", "datacenter", "service", "event", "severity", "timedelta"]
    assert d["timedelta"] == {0: 0, 1: 1}  # rebuilt with floor 1
    assert capsys.readouterr().out.count("INFO: generate_capped_dict") == 14
    later_only = [alert(0)] + [alert(i, timedelta=1) for i in range(1, 6)]
    assert "timedelta" not in A.generate_lookup_dicts(later_only, "v3", 0, False)


def test_resource_split_table():
    alerts = [alert(i, resource="net.sw01.port7.x") for i in range(6)] + [alert(i, resource="ab") for i in range(6)]
    r = A.generate_lookup_dicts(alerts, "v1", verbose=False)["resource"]
    assert r == [{"net": 0, "ab": 1}, {"sw01": 0}, {"sw0": 0}, {"port7": 0}, {"por": 0}]


def test_lookup_dict_errors():
    with pytest.raises(ValueError, match=r"^ERROR: unsupported encoder format v5$"):
        A.generate_lookup_dicts([alert(0)], "v5")
    with pytest.raises(KeyError, match="severity"):
        A.generate_lookup_dicts([{k: v for k, v in alert(0).items() if k != "severity"}], "v4", verbose=False)
    with pytest.raises(IndexError):
        A.generate_lookup_dicts([], "v4", verbose=False)
    empty = A.generate_lookup_dicts([], "v1", verbose=False)
    assert empty == {"service": {}, "event": {}, "resource": [{}] * 5, "text": {}}


# ----------------------------------------------------------------------------- encodings

def v4_master():
    return {"event": sized(40, "e"), "severity": sized(5, "s"),
            "resource": [sized(12, "a"), sized(30, "w"), sized(20, "b"), sized(50, "x"), sized(25, "y")]}


def test_v4_worked_example():
    rec = {"event": "e07", "severity": "unknown", "resource": "a04xyz.b09zzz"}
    codes, descr = A.encode_one_visk_alert_v4(rec, master_dict=v4_master(), generate_descr=True)
    assert codes == [7, 5, 4, 30, 9, 50, 25]
    assert descr == [("discrete", n) for n in (41, 6, 13, 31, 21, 51, 26)]
    assert A.encode_one_visk_alert_v4(rec, v4_master()) == codes
    v3_codes, v3_descr = A.encode_one_visk_alert_v3(rec, v4_master(), None, 1)
    assert v3_codes == [7, 4, 30, 9] and [n for _, n in v3_descr] == [41, 13, 31, 21]


@pytest.mark.parametrize("resource, resource_codes", [
    ("a01", [1, 30, 20, 50, 25]),                # one piece: null codes for pieces 2 and 3
    ("a01.w03", [1, 3, 20, 50, 25]),             # piece 2 known whole, its prefix "w03" not in [2]
    ("a01..x07.y00.more", [1, 30, 20, 7, 25]),   # empty piece 2; pieces after the third ignored
    ("", [12, 30, 20, 50, 25]),                  # the empty text is one empty piece
    ("a0123.b05", [1, 30, 5, 50, 25]),           # prefixes are the first three characters
])
def test_v4_resource_pieces(resource, resource_codes):
    codes = A.encode_one_visk_alert_v4({"event": "e00", "severity": "s00", "resource": resource}, v4_master())
    assert codes == [0, 0] + resource_codes


def test_v3_v4_errors():
    m = v4_master()
    with pytest.raises(RuntimeError) as e:
        A.encode_one_visk_alert_v3({"resource": "a"}, m)
    assert str(e.value) == "ERROR: the key 'event' (needed for format v3) not found in the alert object"
    with pytest.raises(RuntimeError, match="'severity'"):
        A.encode_one_visk_alert_v4({"event": "e00", "resource": "a"}, m)
    # a missing dictionary fails before the alert is examined
    with pytest.raises(KeyError):
        A.encode_one_visk_alert_v4({"event": "e00"}, {"event": {}})
    for bad_master, rec in (({**m, "resource": m["resource"][:4]}, {"event": "e00", "resource": "a"}),
                            (m, {"event": "e00", "severity": "s00"})):
        with pytest.raises(AssertionError) as e:
            A.encode_one_visk_alert_v3(rec, bad_master)
        assert e.value.args == ()


def test_empty_dictionaries_give_null_code_zero():
    master = {"event": {}, "severity": {}, "resource": [{}] * 5}
    codes, descr = A.encode_one_visk_alert_v4({"event": "e", "severity": 1, "resource": "a.b.c"}, master, None, True)
    assert codes == [0] * 7 and descr == [("discrete", 1)] * 7


def v1_master():
    return {"service": sized(10, "svc"), "resource": [sized(12, "a"), sized(30, "w"), sized(20, "b"),
                                                     sized(50, "x"), sized(25, "y")],
            "event": sized(40, "e"), "text": {f"key number {i}": i for i in range(100)}}


def test_v1_worked_example():
    rec = {"service": ["svc03", "svc01"], "resource": "a04", "event": "nope", "text": "key   number 17"}
    codes, descr = A.encode_one_visk_alert_v1(rec, v1_master(), words, True)
    assert codes == [3, 4, 30, 20, 50, 25, 40, 17]
    assert [n for _, n in descr] == [11, 13, 31, 21, 51, 26, 41, 101]


def v2_master(timedelta):
    m = {"region": sized(3, "r"), "datacenter": sized(4, "d"), "service": sized(10, "svc"),
         "event": sized(40, "e"), "severity": {"1": 0}}
    if timedelta:
        m["timedelta"] = {0: 0}
    m.update(resource=v1_master()["resource"], text={"a b": 0})
    return m


@pytest.mark.parametrize("timedelta, expected", [
    (False, [1, 4, 0, 2, 1, 1, 5, 20, 50, 25, 0]),
    (True, [1, 4, 0, 2, 1, 0, 1, 5, 20, 50, 25, 0]),
])
def test_v2_segments(timedelta, expected):
    rec = {"region": "r01", "datacenter": "elsewhere", "service": ["svc00", "x"], "event": "e02", "severity": 1,
           "timedelta": 0, "resource": "a01.w05.b", "text": "a b c"}
    # the numeric severity 1 never matches the text "1": null code
    codes, descr = A.encode_one_visk_alert_v2(rec, v2_master(timedelta), text_preproc_fct=lambda s: s.split()[:2],
                                              generate_descr=True)
    assert codes == expected and len(descr) == len(expected)


def test_v1_v2_errors():
    with pytest.raises(RuntimeError) as e:
        A.encode_one_visk_alert_v2({"region": "r00"}, v2_master(True))
    assert str(e.value) == "ERROR: the key 'datacenter' (needed for format v2) not found in the alert object"
    rec = {"region": "r", "datacenter": "d", "service": ["s"], "event": "e", "severity": 1, "resource": "a",
           "text": "t"}
    with pytest.raises(RuntimeError, match="'timedelta'"):
        A.encode_one_visk_alert_v2(rec, v2_master(True))
    for missing in ("service", "resource", "text"):
        with pytest.raises(AssertionError):
            A.encode_one_visk_alert_v1({k: v for k, v in rec.items() if k != missing}, v1_master(), words)
    with pytest.raises(IndexError):
        A.encode_one_visk_alert_v1({**rec, "service": []}, v1_master(), words)
    with pytest.raises(AttributeError):
        A.encode_one_visk_alert_v1({**rec, "resource": 5}, v1_master(), words)
    with pytest.raises(TypeError):
        A.encode_one_visk_alert_v1(rec, v1_master(), lambda s: [1, 2])


def test_checks_skipped_under_optimisation():
    code = (f"import importlib; A = importlib.import_module('{PKG}.alert_feature_adapter').appAdapterViskFeatures\n"
            "m = {'event': {'e': 0}, 'resource': [{}] * 4}\n"
            "print(A.encode_one_visk_alert_v3({'event': 'e', 'resource': 'a.b'}, m))\n"
            "try:\n    A.encode_one_visk_alert_v4({'event': 'e', 'severity': 1}, {**m, 'severity': {}})\n"
            "except KeyError as e:\n    print('KeyError', e)\n"
            "print(A.generate_static_features)\n")
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["[0, 0, 0, 0]", "KeyError 'resource'"]


# ----------------------------------------------------------------------------- feature matrix

def fitted(version="v4", n=12, **kw):
    a = A(version, verbose=False)
    alerts = [alert(i, **kw) for i in range(n)]
    a.encoder_dicts = A.generate_lookup_dicts(alerts, version, count_floor=0, verbose=False)
    return a, alerts


def test_encode_triple(capsys):
    a, alerts = fitted()
    a.verbose = True
    X, ids, descr = a.encode(alerts=alerts[:3])
    assert capsys.readouterr().out == "appAdapterViskFeatures (INFO): Processed 3 original alerts\n"
    assert X.dtype == np.int64 and X.shape == (3, 7)
    assert X.tolist() == [A.encode_one_visk_alert_v4(r, a.encoder_dicts) for r in alerts[:3]]
    assert ids.tolist() == ["a0", "a1", "a2"] and ids.dtype.kind == "U"
    assert descr == A.encode_one_visk_alert_v4(alerts[0], a.encoder_dicts, None, True)[1]
    X2, ids2, _ = a.encode(alerts[:1] * 2, id_field="severity")
    assert X2.shape == (2, 7) and ids2.dtype == np.int64 and ids2.tolist() == [0, 0]


def test_encode_errors():
    a, alerts = fitted()
    for bad in (tuple(alerts), []):
        with pytest.raises(AssertionError):
            a.encode(bad)
    with pytest.raises(KeyError, match="nope"):
        a.encode(alerts, "nope")
    with pytest.raises(TypeError):
        A(verbose=False).encode(alerts)  # no dictionary set: the first lookup fails
    a.version_to_func_map["v4"] = lambda alert, master_dict, text_preproc_fct, generate_descr: (
        ([1, 2], []) if generate_descr else [1] * (1 + (alert["id"] == "a1")))
    with pytest.raises(ValueError, match="position 1"):
        a.encode(alerts[:2])


def test_fit_replaces_and_hands_out_the_set(capsys):
    a = A("v3")
    first = a.fit([alert(i) for i in range(3)])
    second = a.fit(alerts=[alert(i) for i in range(4)])
    assert a.encoder_dicts is second and a.get_encoder_params() is second and first is not second
    assert "INFO: generate_capped_dict" in capsys.readouterr().out
    # fit uses count floor 200: nothing of region..severity survives, every event does
    assert second["region"] == {} and len(second["event"]) == 3


# ----------------------------------------------------------------------------- dictionary file

def test_save_load_round_trip(tmp_path):
    a, alerts = fitted("v1", text="çafé ünïcode 😀")
    path = str(tmp_path / "d.dicts.json")
    a.save(path)
    raw = open(path, "rb").read()
    assert raw.isascii() and b"\\ud83d\\ude00" in raw and raw.startswith(b"{\n    \"service\": {")
    b = A("v1", verbose=False)
    b.load(path)
    assert b.encoder_dicts == a.encoder_dicts
    np.testing.assert_array_equal(b.encode(alerts)[0], a.encode(alerts)[0])
    # handles: JSON both ways, never pickle, nothing printed
    buf = io.StringIO()
    a.save(buf)
    c = A("v1")
    c.load(io.StringIO(buf.getvalue()))
    assert c.encoder_dicts == a.encoder_dicts


def test_save_errors_and_atomic_replace(tmp_path, capsys):
    path = tmp_path / "d.json"
    with pytest.raises(RuntimeError) as e:
        A().save(str(path))
    assert str(e.value) == "appAdapterViskFeatures (ERROR): Save request failed. Encoder parameters not set."
    assert not path.exists()
    a = A(encoder_dicts={"event": {"x": 0}})
    for bad in (4, None):
        with pytest.raises(ValueError) as e:
            a.save(bad)
        assert str(e.value) == f"appAdapterViskFeatures (ERROR): unsupported handle type {type(bad)}"
        with pytest.raises(ValueError, match="unsupported handle type"):
            a.load(bad)
    a.save(str(path))
    a.encoder_dicts = {"event": {"x": object()}}
    with pytest.raises(TypeError):
        a.save(str(path))
    assert json.loads(path.read_text()) == {"event": {"x": 0}}
    assert os.listdir(tmp_path) == ["d.json"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name, as_json", [("dicts.json", True), ("dictsjson", True), ("dicts.JSON", False),
                                           ("dicts.pkl", False)])
def test_load_ending_rule(tmp_path, name, as_json, capsys):
    d = {"event": {"x": 0}, "resource": [{}] * 5}
    path = tmp_path / name
    path.write_bytes(json.dumps(d).encode() if as_json else pickle.dumps(d))
    for verbose in (True, False):
        a = A(verbose=verbose)
        a.load(str(path))
        assert a.encoder_dicts == d
    out = capsys.readouterr().out
    assert out == ("" if as_json else "WARN: Pickle encoder dict format is obsolete!\n")


def test_legacy_pickle_is_plain_data_only(tmp_path):
    path = tmp_path / "dicts.pkl"
    path.write_bytes(pickle.dumps({"event": {"x": 0}, "s": {1, 2}, "b": b"raw", "t": (1.5, None)}, protocol=2))
    a = A(verbose=False)
    a.load(str(path))
    assert a.encoder_dicts["s"] == {1, 2} and a.encoder_dicts["b"] == b"raw"
    path.write_bytes(pickle.dumps({"event": np.arange(2)}))
    a.encoder_dicts = keep = {"kept": {}}
    with pytest.raises(pickle.UnpicklingError, match="only plain containers"):
        a.load(str(path))
    assert a.encoder_dicts is keep
    (tmp_path / "bad.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        a.load(str(tmp_path / "bad.json"))
    assert a.encoder_dicts is keep


def test_encode_refuses_codes_that_are_not_integers():
    a, alerts = fitted()
    a.version_to_func_map["v4"] = lambda alert, master_dict, text_preproc_fct, generate_descr: (
        ([1], []) if generate_descr else ["x"])
    with pytest.raises(TypeError):
        a.encode(alerts[:1])
