"""The anomaly job's option members, command-line actions and look-back conversion."""
import argparse
import copy
import pickle

import pytest

from zentra_ts_libs.deps.drell.time_series.utils import types as T
from zentra_ts_libs.deps.drell.utils import forecaster_stage_graph as graphs


@pytest.mark.parametrize("enum, members", [
    (T.AnomalyExecutionModeType, {"STREAM": "Stream", "BATCH": "Batch"}),
    (T.AnomalyScoringAlgorithmType, {"CHISQUARE": "Chi-Square", "IID": "iid", "QSCORE": "Q-Score",
                                     "SLIDING_WINDOW": "Sliding-Window",
                                     "ADAPTIVE_SLIDING_WINDOW": "Adaptive-Sliding-Window",
                                     "CONTEXTUAL_ANOMALY": "Contextual-Anomaly"}),
    (T.AnomalyScoringPredictionType, {"TRAINING": "training", "RECENT": "recent", "BATCH": "batch",
                                      "SLIDING": "sliding"}),
    (T.WindowADAlgorithmType, {"ISOLATION_FOREST": "IsolationForest", "NEIGHBOUR_DISTANCE_DETECTOR": "NearestNeighbor",
                               "ELLIPTIC_ENVELOPE": "EllipticEnvelope", "MIN_COV_DET": "MinCovDet",
                               "SCORE_ENSEMBLER": "AnomalyEnsembler"}),
    (T.ReconstructADAlgorithmType, {"DNN_AE": "DNN_AutoEncoder", "CNN": "CNN_AutoEncoder"}),
    (T.RelationshipADAlgorithmType, {"GMM_L1": "GMM_L1"}),
])
def test_text_members_in_order(enum, members):
    assert {m.name: m.value for m in enum} == members
    assert [m.name for m in enum] == list(members)


def test_stage_graph_members_hold_the_stage_lists_and_never_merge():
    expected = {"EXT_ML": graphs.Extended_ML_Forecast_DAG, "STATS": graphs.STATS_FORECAST_DAG,
                "BENCHMARK_ML": graphs.BENCHMARK_ML_Forecaster_DAG, "DL": graphs.DL_FORECAST_DAG,
                "TS_DL": graphs.TS_DL_FORECAST_DAG,
                "BENCHMARK_ML_MULTI_OUTPUT": graphs.BENCHMARK_ML_Forecaster_Multi_Output_DAG,
                "STATS_MULTI_OUTPUT": graphs.STATS_FORECAST_DAG_Multi_Output_DAG}
    assert list(T.TSPDAGType.__members__) == list(expected)
    assert len(T.TSPDAGType) == 7  # no aliases
    for name, graph in expected.items():
        assert T.TSPDAGType[name].value is graph
    assert T.TSPDAGType.STATS != T.TSPDAGType.STATS_MULTI_OUTPUT
    assert [m.name for m in T.AnomalyAlgorithmType] == ["DEEPAD", "PREDAD", "WINDOWAD", "RECONSTRUCTAD",
                                                        "RELATIONSHIPAD"]


@pytest.mark.parametrize("member", [T.TSPDAGType.EXT_ML, T.AnomalyScoringPredictionType.RECENT,
                                    T.WindowADAlgorithmType.MIN_COV_DET])
def test_members_print_short_and_pickle_by_name(member):
    text = f"{type(member).__name__}.{member.name}"
    assert str(member) == text and repr(member) == text
    assert pickle.loads(pickle.dumps(member)) is member
    assert copy.deepcopy(member) is member


@pytest.mark.parametrize("action, enum, text", [
    (T.AnomalyExecutionModeAction, T.AnomalyExecutionModeType, "BATCH"),
    (T.AnomalyAlgoAction, T.AnomalyAlgorithmType, "WINDOWAD"),
    (T.DagAction, T.TSPDAGType, "STATS"),
    (T.AnomalyScoringAlgoAction, T.AnomalyScoringAlgorithmType, "CONTEXTUAL_ANOMALY"),
    (T.PredTypeAction, T.AnomalyScoringPredictionType, "SLIDING"),
    (T.AnomalyEstimatorAction, T.WindowADAlgorithmType, "MIN_COV_DET"),
])
def test_actions_store_the_named_member(action, enum, text):
    parser = argparse.ArgumentParser()
    parser.add_argument("-o", "--option", action=action, choices=list(enum.__members__), default=list(enum)[0])
    assert parser.parse_args(["-o", text]).option is enum[text]
    assert parser.parse_args([]).option is list(enum)[0]
    with pytest.raises(SystemExit):
        parser.parse_args(["-o", "NOT_A_MEMBER"])  # refused by the choices


def test_lookback_option():
    parser = argparse.ArgumentParser()
    parser.add_argument("-w", type=T.lookback_win_type)
    assert parser.parse_args(["-w", "auto"]).w == "auto"
    assert parser.parse_args(["-w", "12"]).w == 12
    assert T.lookback_win_type("+7") == 7
    for bad in ["Auto", "1.5", "", "1_0", "ten", " 3"]:
        with pytest.raises(argparse.ArgumentTypeError):
            T.lookback_win_type(bad)
    with pytest.raises(SystemExit):
        parser.parse_args(["-w", "x"])
